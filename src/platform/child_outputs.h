#pragma once

#include "platform/process.h"

#include <chrono>
#include <cstddef>

namespace quorax::platform {

// The captured standard output and error of a child started with Output::CaptureSeparately, read from
// the calling thread as they come, so that the child never blocks on a full pipe. The steps that
// runProcess is made of; one implementation per system. The descriptors stay the child's.
class ChildOutputs
{
public:
    enum Stream
    {
        Output = 0,
        Errors = 1,
    };

    // What one read brought: size bytes, or the system's error number.
    struct Chunk
    {
        std::size_t size = 0;
        int error = 0;
    };

    explicit ChildOutputs(ChildProcess& child);
    ChildOutputs(const ChildOutputs&) = delete;
    ChildOutputs& operator=(const ChildOutputs&) = delete;

    // Whether the stream may still bring something: it has not ended yet.
    bool open(Stream stream) const;

    // Waits up to limit until an open stream holds something to read or has ended. Returns 0, also
    // when the limit passed with nothing ready, or the system's error number when waiting failed.
    int wait(std::chrono::milliseconds limit);

    // Reads what the stream holds after wait(), without waiting: nothing when it had nothing ready;
    // a stream found at its end is closed.
    Chunk read(Stream stream, char* buf, std::size_t size);

private:
#ifdef _WIN32
    ChildProcess& m_child;
    void* m_pipes[2] = {nullptr, nullptr}; // the reading ends; nullptr once ended
    bool m_ready[2] = {false, false};
    bool m_exited = false; // the child itself has ended (what it started may still write)
#else
    int m_fds[2] = {-1, -1};     // -1 once ended
    short m_revents[2] = {0, 0}; // what the last wait found
#endif
};

} // namespace quorax::platform
