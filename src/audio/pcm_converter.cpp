#include "audio/pcm_converter.h"

#include "audio/audio.h"
#include "core/log.h"

#include <SDL.h>

#include <algorithm>

namespace quorax {

std::unique_ptr<PcmConverter> PcmConverter::create(PcmFormat format)
{
    if (format.rate <= 0 || format.channels <= 0 || format.channels > 8)
        return nullptr;
    SDL_AudioStream* stream = SDL_NewAudioStream(AUDIO_S16LSB, static_cast<Uint8>(format.channels),
                                                 format.rate, AUDIO_S16LSB, kPlaybackChannels, kPlaybackRate);
    if (!stream) {
        logf("[tts] Audio-Umwandlung nicht möglich: %s", SDL_GetError());
        return nullptr;
    }
    return std::unique_ptr<PcmConverter>(new PcmConverter(stream));
}

PcmConverter::~PcmConverter()
{
    SDL_FreeAudioStream(m_stream);
}

bool PcmConverter::put(const std::uint8_t* pcm, std::size_t size, const Sink& take)
{
    while (size > 0) {
        const std::size_t part = std::min<std::size_t>(size, 1 << 16);
        if (SDL_AudioStreamPut(m_stream, pcm, static_cast<int>(part)) != 0) {
            logf("[tts] Audio-Umwandlung fehlgeschlagen: %s", SDL_GetError());
            return false;
        }
        pcm += part;
        size -= part;
        if (!drain(take))
            return false;
    }
    return true;
}

bool PcmConverter::flush(const Sink& take)
{
    return SDL_AudioStreamFlush(m_stream) == 0 && drain(take);
}

bool PcmConverter::drain(const Sink& take)
{
    std::uint8_t buf[16384];
    for (;;) {
        const int got = SDL_AudioStreamGet(m_stream, buf, sizeof buf);
        if (got < 0) {
            logf("[tts] Audio-Umwandlung fehlgeschlagen: %s", SDL_GetError());
            return false;
        }
        if (got == 0)
            return true;
        if (!take(buf, static_cast<std::size_t>(got)))
            return false;
    }
}

} // namespace quorax
