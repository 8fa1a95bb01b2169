#include "platform/child_outputs.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace quorax::platform {

ChildOutputs::ChildOutputs(ChildProcess& child) : m_fds{child.outputFd(), child.errorFd()} {}

bool ChildOutputs::open(Stream stream) const
{
    return m_fds[stream] >= 0;
}

int ChildOutputs::wait(std::chrono::milliseconds limit)
{
    // An ended stream drops out of the poll (-1).
    pollfd fds[2] = {{m_fds[0], POLLIN, 0}, {m_fds[1], POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(limit.count(), 0, INT_MAX)));
    const int err = errno;
    for (int i = 0; i < 2; ++i)
        m_revents[i] = ready > 0 ? fds[i].revents : 0;
    if (ready < 0 && err != EINTR)
        return err;
    return 0;
}

ChildOutputs::Chunk ChildOutputs::read(Stream stream, char* buf, std::size_t size)
{
    int& fd = m_fds[stream];
    if (fd < 0 || m_revents[stream] == 0)
        return {};
    m_revents[stream] = 0;
    const ssize_t n = ::read(fd, buf, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return {};
    if (n < 0)
        return {0, errno};
    if (n == 0)
        fd = -1; // this output has ended; the descriptor stays the child's
    return {static_cast<std::size_t>(n), 0};
}

} // namespace quorax::platform
