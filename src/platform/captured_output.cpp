#include "platform/captured_output.h"

#include <algorithm>

namespace quorax::platform {

void CapturedOutput::append(const char* data, std::size_t size)
{
    const std::size_t toHead = std::min(size, m_headBytes - m_head.size());
    m_head.append(data, toHead);
    data += toHead;
    size -= toHead;
    if (size == 0)
        return;
    if (m_tailBytes == 0) {
        m_dropped += size;
        return;
    }
    m_tail.append(data, size);
    if (m_tail.size() > 2 * m_tailBytes) {
        const std::size_t cut = m_tail.size() - m_tailBytes;
        m_tail.erase(0, cut);
        m_dropped += cut;
    }
}

std::string CapturedOutput::text() const
{
    std::string tail = m_tail;
    std::size_t dropped = m_dropped;
    if (tail.size() > m_tailBytes) {
        dropped += tail.size() - m_tailBytes;
        tail.erase(0, tail.size() - m_tailBytes);
    }
    if (dropped == 0 || m_tailBytes == 0)
        return m_head + tail;
    return m_head + "\n[…]\n" + tail;
}

} // namespace quorax::platform
