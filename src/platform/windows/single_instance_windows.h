#pragma once

// One running instance per logon session: a named mutex tells whether another instance runs, and a
// named pipe carries the second start's activation request to the first.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace quorax::platform {

inline constexpr const wchar_t* kInstanceMutexName = L"Local\\QuoraxDesktopApp_v1";
inline constexpr const wchar_t* kActivationPipeName = L"\\\\.\\pipe\\QuoraxDesktopApp_v1";

// Creates (or opens) the mutex without owning it and keeps it for the life of the process. True
// when it already existed, that is, when another instance runs.
bool instanceMutexExisted(const wchar_t* name);

// Writes "show\n" into the pipe, up to tries attempts with the pause between them. True when written.
bool sendActivationRequest(const wchar_t* pipeName, int tries, std::chrono::milliseconds pause);

// Serves the pipe while it lives, on one thread of its own: every connected client is read once (for
// at most kActivationReadTime), and a read of at least one byte runs action on that thread. The
// destructor ends the wait at once, joins the thread and leaves the pipe closed: no action runs after.
class ActivationPipeServer
{
public:
    static constexpr std::chrono::milliseconds kActivationReadTime{2000};

    ActivationPipeServer(const wchar_t* pipeName, std::function<void()> action);
    ~ActivationPipeServer();
    ActivationPipeServer(const ActivationPipeServer&) = delete;
    ActivationPipeServer& operator=(const ActivationPipeServer&) = delete;

private:
    void run();
    // Waits for an overlapped operation on pipe; false (the operation cancelled) when the stop event
    // is set or the time runs out first.
    bool finish(void* pipe, void* overlapped, unsigned long waitMs);

    const std::wstring m_name;
    const std::function<void()> m_action;
    void* m_stop; // a manual-reset event
    std::thread m_thread;
};

} // namespace quorax::platform
