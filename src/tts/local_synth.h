#pragma once

#include "audio/speech_player.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorax {

// Reads a WAV stream as it arrives: the header first, then the sample bytes. Accepts 16-bit PCM only;
// a data size of "unknown" (as written by a synthesiser that streams) is read to the end.
class WavStreamReader
{
public:
    enum class State
    {
        Header,
        Samples,
        Invalid,
    };

    // Takes the next bytes; returns the sample bytes among them (none while the header is incomplete
    // or when the stream is not 16-bit PCM WAV). An odd trailing byte is held back for the next call.
    std::vector<std::uint8_t> feed(const std::uint8_t* data, std::size_t size);
    State state() const { return m_state; }
    PcmFormat format() const { return m_format; }

private:
    State m_state = State::Header;
    std::vector<std::uint8_t> m_head;
    PcmFormat m_format;
    std::uint64_t m_remaining = 0; // sample bytes still to come per the data chunk's size
    bool m_haveFormat = false;
    std::vector<std::uint8_t> m_carry;
};

} // namespace quorax
