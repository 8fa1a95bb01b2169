#include "audio/speech_player.h"

#include "audio/audio.h"
#include "audio/devices.h"
#include "core/log.h"
#include "core/timing.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace quorax {
namespace {

using namespace std::chrono_literals;

constexpr int kFrameBytes = kPlaybackChannels * 2;
// Audio queued ahead of the speaker before write() waits.
constexpr std::uint32_t kQueueAhead = kPlaybackRate * kFrameBytes; // 1 s

// What waits for the speaker, handed to it by the device's callback on SDL's audio thread. The
// callback also hands every buffer it fills, silence included, to the echo canceller's reference:
// the moment a buffer is filled fixes when it plays, where the moment it is queued would not (the
// next callback may come at once or a period later).
struct SpeechFeed
{
    std::mutex mu;
    std::vector<std::uint8_t> bytes;
    std::size_t read = 0;
    std::unique_ptr<SoundActivity::Stream> sound;

    std::size_t waitingLocked() const { return bytes.size() - read; }

    static void fill(void* userdata, Uint8* out, int len)
    {
        auto* feed = static_cast<SpeechFeed*>(userdata);
        const auto size = static_cast<std::size_t>(len);
        std::lock_guard lock(feed->mu);
        const std::size_t n = std::min(size, feed->waitingLocked());
        std::memcpy(out, feed->bytes.data() + feed->read, n);
        std::memset(out + n, 0, size - n);
        feed->read += n;
        // What was played goes once it is most of what is kept: the vector holds about the second
        // queued ahead, however long the speech.
        if (feed->read == feed->bytes.size()) {
            feed->bytes.clear();
            feed->read = 0;
        } else if (feed->read > feed->waitingLocked()) {
            feed->bytes.erase(feed->bytes.begin(), feed->bytes.begin() + std::ptrdiff_t(feed->read));
            feed->read = 0;
        }
        if (feed->sound)
            feed->sound->samples(out, size, pcmDuration(size, kPlaybackRate, kPlaybackChannels));
    }
};

class SdlSpeechOutput final : public SpeechOutput
{
public:
    SdlSpeechOutput(SDL_AudioDeviceID dev, SDL_AudioStream* stream, std::unique_ptr<SpeechFeed> feed,
                    std::shared_ptr<DoneSignal> stop, int periodSamples)
        : m_dev(dev), m_stream(stream), m_feed(std::move(feed)), m_stop(std::move(stop)),
          m_latency(playbackLatency(periodSamples, kPlaybackRate))
    {
        // Runs on the stopping thread: the speaker falls silent and forgets what waits. finish() and the
        // destructor unsubscribe before the device goes away, which waits for a running listener.
        // Once paused, the callback no longer runs.
        const auto silence = [this] {
            SDL_PauseAudioDevice(m_dev, 1);
            {
                std::lock_guard lock(m_feed->mu);
                m_feed->bytes.clear();
                m_feed->read = 0;
            }
            if (m_feed->sound)
                m_feed->sound->cut(m_latency);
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
        while (size > 0) {
            const int part = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
            if (SDL_AudioStreamPut(m_stream, pcm, part) != 0) {
                logf("[tts] Audio-Umwandlung fehlgeschlagen: %s", SDL_GetError());
                return false;
            }
            pcm += part;
            size -= static_cast<std::size_t>(part);
            if (!queueConverted())
                return false;
            if (m_feed->sound)
                m_feed->sound->playing(pcmDuration(waiting(), kPlaybackRate, kPlaybackChannels) + m_latency);
            while (waiting() > kQueueAhead) {
                if (m_stop->waitFor(20ms))
                    return false;
            }
        }
        return !m_stop->fired();
    }

    void finish() override
    {
        if (!m_dev)
            return;
        if (!m_stop->fired() && SDL_AudioStreamFlush(m_stream) == 0 && queueConverted() && m_feed->sound)
            m_feed->sound->playing(pcmDuration(waiting(), kPlaybackRate, kPlaybackChannels) + m_latency);
        while (!m_stop->fired() && waiting() > 0)
            m_stop->waitFor(10ms);
        // What left the queue is still on its way through the device and the sound server.
        if (!m_stop->fired())
            m_stop->waitFor(m_latency);
        release();
    }

private:
    std::size_t waiting() const
    {
        std::lock_guard lock(m_feed->mu);
        return m_feed->waitingLocked();
    }

    bool queueConverted()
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
            if (m_stop->fired())
                return false;
            std::lock_guard lock(m_feed->mu);
            m_feed->bytes.insert(m_feed->bytes.end(), buf, buf + got);
        }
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
        SDL_FreeAudioStream(m_stream);
        m_stream = nullptr;
    }

    SDL_AudioDeviceID m_dev;
    SDL_AudioStream* m_stream;
    const std::unique_ptr<SpeechFeed> m_feed; // outlives the device: release() closes it first
    std::shared_ptr<DoneSignal> m_stop;
    const std::chrono::milliseconds m_latency;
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
        if (format.rate <= 0 || format.channels <= 0 || format.channels > 8)
            return nullptr;
        SDL_AudioStream* stream =
            SDL_NewAudioStream(AUDIO_S16LSB, static_cast<Uint8>(format.channels), format.rate, AUDIO_S16LSB,
                               kPlaybackChannels, kPlaybackRate);
        if (!stream) {
            logf("[tts] Audio-Umwandlung nicht möglich: %s", SDL_GetError());
            return nullptr;
        }
        const std::string name = audioDeviceName(DeviceKind::Playback, speakerID);
        auto feed = std::make_unique<SpeechFeed>();
        if (m_sound)
            feed->sound = m_sound->stream();
        SDL_AudioSpec want{};
        want.freq = kPlaybackRate;
        want.format = AUDIO_S16LSB;
        want.channels = kPlaybackChannels;
        want.samples = kPlaybackPeriodSamples;
        want.callback = &SpeechFeed::fill;
        want.userdata = feed.get();
        SDL_AudioSpec have{};
        const SDL_AudioDeviceID dev =
            SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 0, &want, &have, 0);
        if (dev == 0) {
            logf("[tts] Lautsprecher nicht verfügbar: %s", SDL_GetError());
            SDL_FreeAudioStream(stream);
            return nullptr;
        }
        SDL_PauseAudioDevice(dev, 0);
        return std::make_unique<SdlSpeechOutput>(dev, stream, std::move(feed), std::move(stop),
                                                 have.samples ? have.samples : kPlaybackPeriodSamples);
    }

private:
    const std::shared_ptr<SoundActivity> m_sound;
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

} // namespace quorax
