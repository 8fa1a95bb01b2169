#pragma once

#include "audio/speech_player.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct _SDL_AudioStream;

namespace quorax {

// Converts PCM of one format to the playback devices' (16-bit stereo, 44 100 Hz) on SDL's audio
// stream, piece by piece, and hands what comes out to a sink. Used by one thread.
class PcmConverter
{
public:
    // Takes converted PCM; false stops the conversion.
    using Sink = std::function<bool(const std::uint8_t* pcm, std::size_t bytes)>;

    // None, logged, for a format SDL cannot convert.
    static std::unique_ptr<PcmConverter> create(PcmFormat format);
    ~PcmConverter();
    PcmConverter(const PcmConverter&) = delete;
    PcmConverter& operator=(const PcmConverter&) = delete;

    // Converts pcm and hands the result to take; false when the conversion fails or take refused.
    bool put(const std::uint8_t* pcm, std::size_t size, const Sink& take);
    // Hands over what the converter still holds back, at the end of a stream.
    bool flush(const Sink& take);

private:
    explicit PcmConverter(_SDL_AudioStream* stream) : m_stream(stream) {}
    bool drain(const Sink& take);

    _SDL_AudioStream* m_stream;
};

} // namespace quorax
