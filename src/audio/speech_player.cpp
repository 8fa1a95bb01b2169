#include "audio/speech_player.h"

#include "audio/audio.h"
#include "audio/devices.h"
#include "audio/pcm_converter.h"
#include "core/log.h"
#include "core/timing.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace quorax {
namespace {

using namespace std::chrono_literals;

constexpr Uint16 kPeriodSamples = 1024;

class SdlSpeechOutput final : public SpeechOutput
{
public:
    SdlSpeechOutput(SDL_AudioDeviceID dev, std::unique_ptr<PcmConverter> convert,
                    std::shared_ptr<DoneSignal> stop, int periodSamples,
                    std::unique_ptr<SoundActivity::Stream> sound)
        : m_dev(dev), m_convert(std::move(convert)), m_stop(std::move(stop)),
          m_latency(playbackLatency(periodSamples, kPlaybackRate)), m_sound(std::move(sound))
    {
        // Runs on the stopping thread: the speaker falls silent and forgets what waits. finish() and the
        // destructor unsubscribe before the device goes away, which waits for a running listener.
        const auto silence = [this] {
            SDL_PauseAudioDevice(m_dev, 1);
            SDL_ClearQueuedAudio(m_dev);
            if (m_sound)
                m_sound->cut(m_latency);
        };
        m_listener = m_stop->subscribe(silence);
        if (m_stop->fired())
            silence();
    }

    ~SdlSpeechOutput() override { release(); }

    bool write(const std::uint8_t* pcm, std::size_t size) override
    {
        if (m_stop->fired() || !m_dev)
            return false;
        return m_convert->put(pcm, size, [this](const std::uint8_t* p, std::size_t n) {
            return queue(p, n);
        }) && !m_stop->fired();
    }

    void finish() override
    {
        if (!m_dev)
            return;
        if (!m_stop->fired())
            m_convert->flush([this](const std::uint8_t* p, std::size_t n) { return queue(p, n); });
        while (!m_stop->fired() && SDL_GetQueuedAudioSize(m_dev) > 0)
            m_stop->waitFor(10ms);
        // What left the queue is still on its way through the device and the sound server.
        if (!m_stop->fired())
            m_stop->waitFor(m_latency);
        release();
    }

private:
    // Queues converted PCM on the device; waits while about a second is queued already.
    bool queue(const std::uint8_t* pcm, std::size_t bytes)
    {
        if (m_stop->fired())
            return false;
        if (m_sound)
            m_sound->samples(pcm, bytes,
                             pcmDuration(SDL_GetQueuedAudioSize(m_dev), kPlaybackRate, kPlaybackChannels));
        if (SDL_QueueAudio(m_dev, pcm, static_cast<Uint32>(bytes)) != 0) {
            logf("[tts] Wiedergabe fehlgeschlagen: %s", SDL_GetError());
            return false;
        }
        if (m_sound)
            m_sound->playing(pcmDuration(SDL_GetQueuedAudioSize(m_dev), kPlaybackRate, kPlaybackChannels) +
                             m_latency);
        while (SDL_GetQueuedAudioSize(m_dev) > kSpeechQueueAhead) {
            if (m_stop->waitFor(20ms))
                return false;
        }
        return true;
    }

    void release()
    {
        if (!m_dev)
            return;
        if (m_listener)
            m_stop->unsubscribe(m_listener);
        m_listener = 0;
        SDL_CloseAudioDevice(m_dev);
        m_dev = 0;
        m_convert.reset();
    }

    SDL_AudioDeviceID m_dev;
    std::unique_ptr<PcmConverter> m_convert;
    std::shared_ptr<DoneSignal> m_stop;
    const std::chrono::milliseconds m_latency;
    const std::unique_ptr<SoundActivity::Stream> m_sound;
    int m_listener = 0;
};

class SdlSpeechPlayer final : public SpeechPlayer
{
public:
    explicit SdlSpeechPlayer(std::shared_ptr<SoundActivity> sound) : m_sound(std::move(sound)) {}
    ~SdlSpeechPlayer() override { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

    std::unique_ptr<SpeechOutput> open(PcmFormat format, const std::string& speakerID,
                                       std::shared_ptr<DoneSignal> stop) override
    {
        std::unique_ptr<PcmConverter> convert = PcmConverter::create(format);
        if (!convert)
            return nullptr;
        const std::string name = audioDeviceName(DeviceKind::Playback, speakerID);
        SDL_AudioSpec want{};
        want.freq = kPlaybackRate;
        want.format = AUDIO_S16LSB;
        want.channels = kPlaybackChannels;
        want.samples = kPeriodSamples;
        SDL_AudioSpec have{};
        const SDL_AudioDeviceID dev =
            SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &want, &have, 0);
        if (dev == 0) {
            logf("[tts] Lautsprecher nicht verfügbar: %s", SDL_GetError());
            return nullptr;
        }
        SDL_PauseAudioDevice(dev, 0);
        return std::make_unique<SdlSpeechOutput>(dev, std::move(convert), std::move(stop),
                                                 have.samples ? have.samples : kPeriodSamples,
                                                 m_sound ? m_sound->stream() : nullptr);
    }

private:
    const std::shared_ptr<SoundActivity> m_sound;
};

class MixingSpeechPlayer final : public SpeechPlayer
{
public:
    explicit MixingSpeechPlayer(std::shared_ptr<AudioManager> audio)
        : m_audio(std::move(audio)), m_own(newSdlSpeechPlayer(m_audio->soundActivity()))
    {}

    std::unique_ptr<SpeechOutput> open(PcmFormat format, const std::string& speakerID,
                                       std::shared_ptr<DoneSignal> stop) override
    {
        if (speakerID == m_audio->SpeakerID())
            return m_audio->OpenSpeech(format, std::move(stop));
        return m_own ? m_own->open(format, speakerID, std::move(stop)) : nullptr;
    }

private:
    const std::shared_ptr<AudioManager> m_audio;
    const std::shared_ptr<SpeechPlayer> m_own;
};

} // namespace

std::shared_ptr<SpeechPlayer> newSdlSpeechPlayer(std::shared_ptr<SoundActivity> sound)
{
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Quorax Desktop");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        logf("[tts] Audio nicht verfügbar: %s", SDL_GetError());
        return nullptr;
    }
    SDL_EventState(SDL_AUDIODEVICEADDED, SDL_IGNORE);
    SDL_EventState(SDL_AUDIODEVICEREMOVED, SDL_IGNORE);
    return std::make_shared<SdlSpeechPlayer>(std::move(sound));
}

std::shared_ptr<SpeechPlayer> newMixingSpeechPlayer(std::shared_ptr<AudioManager> audio)
{
    if (!audio)
        return nullptr;
    return std::make_shared<MixingSpeechPlayer>(std::move(audio));
}

} // namespace quorax
