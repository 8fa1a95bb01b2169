#pragma once

#include <cstddef>
#include <string>

namespace quorax::platform {

// What a child process writes to one of its outputs, kept within a bound: the first headBytes and, of
// what follows, the last tailBytes. A program that writes without end costs no more memory than that.
class CapturedOutput
{
public:
    CapturedOutput(std::size_t headBytes, std::size_t tailBytes)
        : m_headBytes(headBytes), m_tailBytes(tailBytes)
    {}

    void append(const char* data, std::size_t size);

    // More was written than is kept.
    bool truncated() const { return m_dropped > 0 || m_tail.size() > m_tailBytes; }
    // What is kept: the head, and where something between head and tail was dropped, a line "[…]"
    // before the tail.
    std::string text() const;

private:
    std::size_t m_headBytes;
    std::size_t m_tailBytes;
    std::string m_head;
    std::string m_tail; // at most twice m_tailBytes; its last m_tailBytes count
    std::size_t m_dropped = 0;
};

} // namespace quorax::platform
