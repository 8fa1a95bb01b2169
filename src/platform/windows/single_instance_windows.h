#pragma once

// One running instance per logon session: a named mutex tells whether another instance runs, and a
// named pipe carries the second start's activation request to the first.

#include <chrono>
#include <functional>
#include <string>

namespace quorax::platform {

inline constexpr const wchar_t* kInstanceMutexName = L"Local\\QuoraxDesktopApp_v1";
inline constexpr const wchar_t* kActivationPipeName = L"\\\\.\\pipe\\QuoraxDesktopApp_v1";

// Creates (or opens) the mutex without owning it and keeps it for the life of the process. True
// when it already existed, that is, when another instance runs.
bool instanceMutexExisted(const wchar_t* name);

// Writes "show\n" into the pipe, up to tries attempts with the pause between them. True when written.
bool sendActivationRequest(const wchar_t* pipeName, int tries, std::chrono::milliseconds pause);

// Serves the pipe on a background thread for the life of the process: every connected client is
// read once, on a thread of its own, and a read of at least one byte runs action.
void startActivationPipeServer(const wchar_t* pipeName, std::function<void()> action);

} // namespace quorax::platform
