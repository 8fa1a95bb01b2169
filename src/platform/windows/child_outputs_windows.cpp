#include "platform/child_outputs.h"

#include <windows.h>

#include <io.h>

#include <algorithm>

namespace quorax::platform {

namespace {

using Clock = std::chrono::steady_clock;

HANDLE pipeOf(int fd)
{
    if (fd < 0)
        return nullptr;
    const intptr_t h = _get_osfhandle(fd);
    return h == -1 ? nullptr : reinterpret_cast<HANDLE>(h);
}

// The writers of the pipe are all gone and what they wrote has been read.
bool endOfPipe(DWORD err)
{
    return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED;
}

} // namespace

ChildOutputs::ChildOutputs(ChildProcess& child)
    : m_child(child), m_pipes{pipeOf(child.outputFd()), pipeOf(child.errorFd())}
{}

bool ChildOutputs::open(Stream stream) const
{
    return m_pipes[stream] != nullptr;
}

// An anonymous pipe cannot be waited on, and overlapped reading would need named pipes instead,
// which the descriptors of ChildProcess do not offer. So the pipes are looked into without reading,
// and between looks this waits on the process handle: a program that ends, or that a cancel kills,
// wakes the wait at once. Once the program has ended, what it started may still hold the pipes
// open; then the looks are paced alone. The pace begins at 1 ms and slows to 20 ms while nothing
// comes.
int ChildOutputs::wait(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            m_ready[i] = false;
            if (!m_pipes[i])
                continue;
            DWORD available = 0;
            if (PeekNamedPipe(m_pipes[i], nullptr, 0, nullptr, &available, nullptr)) {
                m_ready[i] = available > 0;
            } else {
                const DWORD err = GetLastError();
                if (!endOfPipe(err))
                    return static_cast<int>(err);
                m_ready[i] = true; // its end is read next
            }
            any = any || m_ready[i];
        }
        const auto now = Clock::now();
        if (any || now >= deadline)
            return 0;
        const auto step = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        if (!m_exited)
            m_exited = m_child.waitForExit(step);
        else
            Sleep(static_cast<DWORD>(step.count()));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

ChildOutputs::Chunk ChildOutputs::read(Stream stream, char* buf, std::size_t size)
{
    HANDLE& pipe = m_pipes[stream];
    if (!pipe || !m_ready[stream])
        return {};
    m_ready[stream] = false;
    // Only what the pipe holds, so that the read never waits.
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
        const DWORD err = GetLastError();
        if (!endOfPipe(err))
            return {0, static_cast<int>(err)};
        pipe = nullptr; // this output has ended; the handle stays the child's
        return {};
    }
    if (available == 0)
        return {};
    DWORD n = 0;
    if (!ReadFile(pipe, buf, static_cast<DWORD>(std::min<std::size_t>(size, available)), &n, nullptr)) {
        const DWORD err = GetLastError();
        if (!endOfPipe(err))
            return {0, static_cast<int>(err)};
        pipe = nullptr;
        return {};
    }
    return {n, 0};
}

} // namespace quorax::platform
