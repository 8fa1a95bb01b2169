#pragma once

#include <cstdint>
#include <vector>

namespace quorax {

using Bytes = std::vector<std::uint8_t>;

// The 44-byte header of a WAV file holding dataLength bytes of signed 16-bit mono PCM at 16 000 Hz.
// Both length fields keep the low 32 bits of their value.
Bytes BuildWAVHeader(std::uint64_t dataLength);

// The sample bytes of a WAV file: the bytes after the first "data" found at or after offset 12, as
// many as its size field names and the input holds. Input that is not a RIFF/WAVE file, or has no
// "data" before its last 9 bytes, is returned as it is.
Bytes extractWAVData(const Bytes& b);

} // namespace quorax
