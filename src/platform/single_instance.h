#pragma once

// One running instance per user session. The first instance holds a claim for as long as it runs
// and listens for activation requests; a second start finds the claim taken, sends the request
// "show\n" and ends without showing anything.

#include <chrono>
#include <functional>
#include <memory>

namespace quorax::platform {

// Claims the first instance for this process, for as long as it runs (a killed process gives the
// claim up with it). True when this process is the first instance, also when the claim could not
// be checked at all (the program then runs rather than not at all).
bool claimFirstInstance();

// Gives the claim up before the process ends (for a program that starts its successor).
void releaseFirstInstance();

// Sends the activation request to the first instance: up to tries attempts, pause apart (the first
// instance may still be starting). True when it was delivered.
bool requestActivation(int tries, std::chrono::milliseconds pause);

// Serves activation requests while it lives: every client that sends at least one byte runs action
// once. On some systems action runs on a thread of the server's own; the caller hands the work to
// its GUI thread. Only the holder of the first-instance claim starts it.
class ActivationServer
{
public:
    virtual ~ActivationServer() = default;
    static std::unique_ptr<ActivationServer> start(std::function<void()> action);
};

} // namespace quorax::platform
