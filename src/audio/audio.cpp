#include "audio/audio.h"

#include "audio/pcm_converter.h"
#include "core/log.h"
#include "core/timing.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace quorax {

// Shared by the playback data callback, the feeder task and the speech streams.
struct AudioManager::Playback
{
    // One speech stream's converted PCM waiting for the device.
    struct Speech
    {
        PendingBuffer pending;
    };

    std::mutex mu;
    PendingBuffer pending;
    std::vector<std::shared_ptr<Speech>> speech;
    std::vector<std::uint8_t> mix; // the callback's scratch buffer
    bool closed = false;           // the manager was closed: nothing plays any more
    // Set before the device starts, read by the data callback.
    std::unique_ptr<SoundActivity::Stream> sound;
    std::chrono::milliseconds latency{0};
    std::atomic<std::uint64_t> played{0};
    // Counts ClearPlayback calls: a chunk queued before one is not played after it.
    std::uint64_t clears = 0;
};

namespace {

// The microphone's periods (see CapturePeriod).
constexpr int kShortCaptureSamples = 160;
constexpr int kLongCaptureSamples = 320;

void sdlLog(void*, int, SDL_LogPriority, const char* message)
{
    std::string_view text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    logf("[audio] %.*s", static_cast<int>(text.size()), text.data());
}

// Adds 16-bit little-endian PCM from into to, clipping at the sample's range.
void mixPcm(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes)
{
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        const auto a = static_cast<std::int16_t>(std::uint16_t(to[i]) | std::uint16_t(to[i + 1]) << 8);
        const auto b = static_cast<std::int16_t>(std::uint16_t(from[i]) | std::uint16_t(from[i + 1]) << 8);
        const auto v = static_cast<std::uint16_t>(std::clamp(std::int32_t(a) + b, -32768, 32767));
        to[i] = static_cast<std::uint8_t>(v & 0xff);
        to[i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
}

Error sdlError()
{
    const char* text = SDL_GetError();
    return Error(text && *text ? text : "SDL-Audiofehler");
}

} // namespace

double frameLevel(const std::uint8_t* data, std::size_t size)
{
    const std::size_t n = size / 2;
    if (n == 0)
        return 0;
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t s =
            static_cast<std::int16_t>(std::uint16_t(data[2 * i]) | std::uint16_t(data[2 * i + 1]) << 8);
        sum += std::int64_t(s * s);
    }
    return std::sqrt(static_cast<double>(sum) / static_cast<double>(n));
}

bool PendingBuffer::append(const std::uint8_t* data, std::size_t size)
{
    if (size > m_limit - this->size())
        return false;
    if (m_head > 0 && (m_head == m_data.size() || m_data.size() + size > m_data.capacity() ||
                       2 * m_head >= m_data.size())) {
        // Drop the played front before the buffer grows or while it is the larger part.
        m_data.erase(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(m_head));
        m_head = 0;
    }
    m_data.insert(m_data.end(), data, data + size);
    return true;
}

void PendingBuffer::fill(std::uint8_t* out, std::size_t size)
{
    const std::size_t have = this->size();
    if (have < size) {
        if (have > 0)
            std::memcpy(out, m_data.data() + m_head, have);
        std::memset(out + have, 0, size - have);
        m_data.clear(); // keeps its storage
        m_head = 0;
        return;
    }
    std::memcpy(out, m_data.data() + m_head, size);
    m_head += size;
    if (m_head == m_data.size()) {
        m_data.clear();
        m_head = 0;
    }
}

std::chrono::milliseconds playbackLatency(int periodSamples, int rate)
{
    using namespace std::chrono_literals;
    if (rate <= 0)
        return 100ms;
    // Two periods in the device, and what the sound server keeps in front of the loudspeaker.
    return std::chrono::milliseconds(2000LL * periodSamples / rate) + 60ms;
}

std::chrono::microseconds pcmDuration(std::size_t bytes, int rate, int channels)
{
    if (rate <= 0 || channels <= 0)
        return {};
    const std::uint64_t frames = bytes / (2 * static_cast<std::size_t>(channels));
    return std::chrono::microseconds(frames * 1000000 / static_cast<std::uint64_t>(rate));
}

Result<std::shared_ptr<AudioManager>> NewAudioManager(std::shared_ptr<SoundActivity> sound)
{
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Quorax Desktop");
    SDL_LogSetOutputFunction(sdlLog, nullptr);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return sdlError();
    // Device hot-plug events would pile up in SDL's event queue, which nobody reads.
    SDL_EventState(SDL_AUDIODEVICEADDED, SDL_IGNORE);
    SDL_EventState(SDL_AUDIODEVICEREMOVED, SDL_IGNORE);
    if (!sound)
        sound = SoundActivity::create();
    return std::shared_ptr<AudioManager>(new AudioManager(std::move(sound)));
}

AudioManager::AudioManager(std::shared_ptr<SoundActivity> sound)
    : m_playback(std::make_shared<Playback>()), m_sound(std::move(sound))
{
    m_playback->sound = m_sound->stream();
}

AudioManager::~AudioManager()
{
    Close();
}

void AudioManager::SetOnMicData(MicDataConsumer consumer)
{
    auto next = consumer ? std::make_shared<const MicDataConsumer>(std::move(consumer)) : nullptr;
    std::unique_lock lock(m_micDataMu);
    m_onMicData = std::move(next);
}

std::vector<AudioDevice> AudioManager::listDevices(DeviceKind kind) const
{
    return listAudioDevices(kind);
}

std::uint32_t AudioManager::openDevice(DeviceKind kind, const std::string& chosenID, Error& err,
                                       int captureSamples, int* periodSamples)
{
    const bool capture = kind == DeviceKind::Capture;
    SDL_AudioSpec want{};
    want.format = AUDIO_S16LSB;
    if (capture) {
        want.freq = kCaptureRate;
        want.channels = kCaptureChannels;
        want.samples = static_cast<std::uint16_t>(captureSamples);
        want.callback = &AudioManager::captureCallback;
        want.userdata = this;
    } else {
        want.freq = kPlaybackRate;
        want.channels = kPlaybackChannels;
        want.samples = 0; // the audio layer's default period
        want.callback = &AudioManager::playbackCallback;
        want.userdata = m_playback.get();
    }

    const std::string name = audioDeviceName(kind, chosenID);
    if (!chosenID.empty() && name.empty())
        logf("[audio] Gewähltes Gerät nicht vorhanden – Standardgerät wird benutzt");

    SDL_AudioSpec have{};
    const SDL_AudioDeviceID dev =
        SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), capture ? 1 : 0, &want, &have, 0);
    if (dev == 0)
        err = sdlError();
    else if (periodSamples)
        *periodSamples = have.samples;
    return dev;
}

Error AudioManager::StartPlayback()
{
    // Opened once here, so that a missing or broken speaker is reported now; the feeder closes it
    // while nothing plays and opens it again for the next sound.
    if (Error err = openPlayback())
        return err;
    m_feeder = std::thread([this] { runFeeder(); });
    return {};
}

Error AudioManager::openPlayback()
{
    Error err;
    int period = 0;
    const std::uint32_t dev = openDevice(DeviceKind::Playback, SpeakerID(), err, 0, &period);
    if (!dev)
        return err;
    {
        std::lock_guard lock(m_playback->mu);
        m_playback->latency = playbackLatency(period, kPlaybackRate);
    }
    {
        std::lock_guard lock(m_mu);
        m_playDev = dev;
    }
    SDL_PauseAudioDevice(dev, 0);
    return {};
}

Error AudioManager::ensurePlaybackOpen()
{
    std::lock_guard open(m_openMu);
    if (m_stopCh.fired())
        return Error("Audio ist beendet");
    if (IsPlaybackOpen())
        return {};
    return openPlayback();
}

void AudioManager::closePlayback()
{
    std::uint32_t dev;
    {
        std::lock_guard lock(m_mu);
        dev = std::exchange(m_playDev, 0);
    }
    if (dev)
        SDL_CloseAudioDevice(dev); // waits for a running data callback
}

void AudioManager::KeepPlaybackOpen(bool keep)
{
    {
        std::lock_guard open(m_openMu);
        m_keepOpen = keep;
    }
    if (keep && !IsPlaybackOpen())
        m_playQueue.tryPush(QueuedChunk{}); // wakes the feeder, which opens the device for it
}

bool AudioManager::IsPlaybackOpen() const
{
    std::lock_guard lock(m_mu);
    return m_playDev != 0;
}

void AudioManager::runFeeder()
{
    // An open device wakes the process a hundred times a second even when it plays silence: it is
    // closed once nothing has been queued or played for kPlaybackIdleClose.
    const auto idleClose = scaled(kPlaybackIdleClose);
    auto lastSound = std::chrono::steady_clock::now();
    while (!m_stopCh.fired()) {
        std::optional<QueuedChunk> chunk;
        if (IsPlaybackOpen()) {
            chunk =
                m_playQueue.popFor(std::min<std::chrono::milliseconds>(idleClose, std::chrono::seconds(1)));
            if (!chunk) {
                // A speech stream opened meanwhile keeps the device: it is looked at under the lock
                // that stream takes to open it.
                std::lock_guard open(m_openMu);
                bool quiet;
                {
                    std::lock_guard lock(m_playback->mu);
                    quiet = m_playback->pending.size() == 0 && m_playback->speech.empty() && !m_keepOpen;
                }
                const auto now = std::chrono::steady_clock::now();
                if (!quiet)
                    lastSound = now;
                else if (now - lastSound >= idleClose && !m_stopCh.fired())
                    closePlayback();
                continue;
            }
        } else {
            // ClearPlayback may have closed the device just after a chunk was taken for it: that
            // chunk waits in front of the device and opens it. A device kept open opens at once.
            bool waiting;
            {
                std::lock_guard open(m_openMu);
                std::lock_guard lock(m_playback->mu);
                waiting = m_playback->pending.size() > 0 || m_keepOpen;
            }
            if (!waiting) {
                chunk = m_playQueue.pop(&m_stopCh);
                if (!chunk)
                    return;
            }
            if (Error err = ensurePlaybackOpen()) {
                std::lock_guard lock(m_playback->mu);
                logf("[audio] Wiedergabegerät nicht geöffnet: %s – %zu Bytes verworfen", err.text().c_str(),
                     chunk ? chunk->pcm.size() : m_playback->pending.size());
                m_playback->pending.clear();
                if (!chunk)
                    m_stopCh.waitFor(idleClose); // kept open: tried again in a while
                continue;
            }
            if (!chunk)
                continue;
        }
        lastSound = std::chrono::steady_clock::now();
        bool taken;
        std::size_t limit;
        {
            std::lock_guard lock(m_playback->mu);
            if (m_playback->clears != chunk->clears)
                continue; // cleared while it was on its way
            taken = m_playback->pending.append(chunk->pcm.data(), chunk->pcm.size());
            limit = m_playback->pending.limit();
        }
        if (!taken)
            logf("[audio] Wiedergabepuffer voll (%zu Bytes) – %zu Bytes verworfen", limit, chunk->pcm.size());
    }
}

void AudioManager::playbackCallback(void* userdata, std::uint8_t* stream, int len)
{
    auto* playback = static_cast<Playback*>(userdata);
    const auto n = static_cast<std::size_t>(len);
    std::lock_guard lock(playback->mu);
    const std::size_t had = playback->pending.size();
    playback->pending.fill(stream, n);
    playback->played += std::min(had, n);
    bool sound = had > 0;
    std::size_t waiting = playback->pending.size();
    for (const std::shared_ptr<Playback::Speech>& speech : playback->speech) {
        if (speech->pending.size() == 0)
            continue;
        sound = true;
        if (playback->mix.size() < n)
            playback->mix.resize(n); // once: the device's buffer keeps its size
        speech->pending.fill(playback->mix.data(), n);
        mixPcm(stream, playback->mix.data(), n);
        waiting = std::max(waiting, speech->pending.size());
    }
    // Sound handed to the device: heard until what still waits and the device's latency have played.
    if (sound)
        playback->sound->playing(pcmDuration(waiting, kPlaybackRate, kPlaybackChannels) + playback->latency);
    // Silence included: the echo canceller's reference runs on without a gap. The buffer plays once
    // the one before it has.
    playback->sound->samples(stream, static_cast<std::size_t>(len),
                             pcmDuration(static_cast<std::size_t>(len), kPlaybackRate, kPlaybackChannels));
}

void AudioManager::ClearPlayback()
{
    while (m_playQueue.tryPop()) {
    }
    {
        std::lock_guard lock(m_playback->mu);
        ++m_playback->clears;
        m_playback->pending.clear();
    }
    // The device and the sound server hold a few hundred milliseconds more: closing the device drops
    // them too. The feeder opens it again for the next sound; speech that plays on needs it now. A
    // device kept open plays out what it holds: opened anew it would place the sound differently.
    bool speaking, keep;
    {
        std::lock_guard open(m_openMu);
        keep = m_keepOpen;
        if (!keep)
            closePlayback();
        std::lock_guard lock(m_playback->mu);
        speaking = !m_playback->speech.empty();
        if (!speaking && keep)
            m_playback->sound->heardUntil(m_playback->latency);
        else if (!speaking)
            m_playback->sound->cut({});
    }
    if (speaking && !keep) {
        if (Error err = ensurePlaybackOpen())
            logf("[audio] Wiedergabegerät nicht geöffnet: %s", err.text().c_str());
    }
}

void AudioManager::PlayPCM(Bytes pcm)
{
    if (pcm.empty())
        return;
    const std::size_t size = pcm.size();
    // Tagged and queued under the lock: a ClearPlayback either comes before and lets it play, or after
    // and drops it.
    std::lock_guard lock(m_playback->mu);
    if (!m_playQueue.tryPush(QueuedChunk{m_playback->clears, std::move(pcm)})) // a full queue drops it
        return;
    // Audible from now on, until everything in front of it and the chunk itself have been played. The
    // data callback refines this as it hands the sound to the device.
    const std::size_t ahead = m_playback->pending.size() + size;
    m_playback->sound->playing(pcmDuration(ahead, kPlaybackRate, kPlaybackChannels) + m_playback->latency);
}

std::uint64_t AudioManager::PlayedBytes() const
{
    return m_playback->played.load();
}

void AudioManager::PlayWAV(const Bytes& wav)
{
    PlayPCM(extractWAVData(wav));
}

// Converts a stream of speech to the device's format and hands it to the data callback, which mixes
// it in. Used by one thread; the stop signal drops what waits from any other.
class AudioManager::MixedSpeech final : public SpeechOutput
{
public:
    MixedSpeech(std::shared_ptr<AudioManager> owner, std::unique_ptr<PcmConverter> convert,
                std::shared_ptr<DoneSignal> stop)
        : m_owner(std::move(owner)), m_playback(m_owner->m_playback), m_convert(std::move(convert)),
          m_stop(std::move(stop)), m_speech(std::make_shared<Playback::Speech>())
    {
        {
            std::lock_guard lock(m_playback->mu);
            m_playback->speech.push_back(m_speech);
        }
        // On the stopping thread: what waits is dropped, the device plays out what it holds.
        const auto silence = [playback = m_playback, speech = m_speech] {
            std::lock_guard lock(playback->mu);
            speech->pending.clear();
            std::size_t waiting = playback->pending.size();
            for (const std::shared_ptr<Playback::Speech>& other : playback->speech)
                waiting = std::max(waiting, other->pending.size());
            playback->sound->heardUntil(pcmDuration(waiting, kPlaybackRate, kPlaybackChannels) +
                                        playback->latency);
        };
        m_listener = m_stop->subscribe(silence);
        if (m_stop->fired())
            silence();
    }
    ~MixedSpeech() override { release(); }
    MixedSpeech(const MixedSpeech&) = delete;
    MixedSpeech& operator=(const MixedSpeech&) = delete;

    bool write(const std::uint8_t* pcm, std::size_t size) override
    {
        if (m_stop->fired() || !m_convert)
            return false;
        if (Error err = m_owner->ensurePlaybackOpen()) {
            logf("[tts] Lautsprecher nicht verfügbar: %s", err.text().c_str());
            return false;
        }
        return m_convert->put(pcm, size, [this](const std::uint8_t* p, std::size_t n) {
            return append(p, n);
        }) && !m_stop->fired();
    }

    void finish() override
    {
        if (!m_convert)
            return;
        if (!m_stop->fired())
            m_convert->flush([this](const std::uint8_t* p, std::size_t n) { return append(p, n); });
        std::chrono::milliseconds latency{0};
        for (;;) {
            {
                std::lock_guard lock(m_playback->mu);
                latency = m_playback->latency;
                if (m_playback->closed || m_speech->pending.size() == 0)
                    break;
            }
            if (m_stop->waitFor(std::chrono::milliseconds(10)))
                break;
        }
        // What the device took is still on its way through it and the sound server.
        if (!m_stop->fired())
            m_stop->waitFor(latency);
        release();
    }

private:
    // Hands converted PCM to the data callback; waits while about a second waits already.
    bool append(const std::uint8_t* pcm, std::size_t size)
    {
        for (;;) {
            {
                std::lock_guard lock(m_playback->mu);
                if (m_playback->closed || m_stop->fired())
                    return false;
                if (m_speech->pending.size() < kSpeechQueueAhead) {
                    if (!m_speech->pending.append(pcm, size))
                        return false;
                    m_playback->sound->playing(
                        pcmDuration(m_speech->pending.size(), kPlaybackRate, kPlaybackChannels) +
                        m_playback->latency);
                    return true;
                }
            }
            if (m_stop->waitFor(std::chrono::milliseconds(20)))
                return false;
        }
    }

    void release()
    {
        if (!m_convert)
            return;
        if (m_listener)
            m_stop->unsubscribe(m_listener);
        m_listener = 0;
        {
            std::lock_guard lock(m_playback->mu);
            std::erase(m_playback->speech, m_speech);
        }
        m_convert.reset();
    }

    const std::shared_ptr<AudioManager> m_owner;
    const std::shared_ptr<Playback> m_playback;
    std::unique_ptr<PcmConverter> m_convert;
    const std::shared_ptr<DoneSignal> m_stop;
    const std::shared_ptr<Playback::Speech> m_speech;
    int m_listener = 0;
};

std::unique_ptr<SpeechOutput> AudioManager::OpenSpeech(PcmFormat format, std::shared_ptr<DoneSignal> stop)
{
    if (!stop || m_stopCh.fired())
        return nullptr;
    std::unique_ptr<PcmConverter> convert = PcmConverter::create(format);
    if (!convert)
        return nullptr;
    auto out = std::make_unique<MixedSpeech>(shared_from_this(), std::move(convert), std::move(stop));
    if (Error err = ensurePlaybackOpen()) {
        logf("[tts] Lautsprecher nicht verfügbar: %s", err.text().c_str());
        return nullptr;
    }
    return out;
}

Error AudioManager::StartRecording(CapturePeriod period)
{
    std::lock_guard op(m_recOpMu);
    if (IsRecording())
        return {};
    Error err;
    const std::uint32_t dev =
        openDevice(DeviceKind::Capture, MicID(), err,
                   period == CapturePeriod::Short ? kShortCaptureSamples : kLongCaptureSamples);
    if (!dev)
        return err;
    {
        std::lock_guard lock(m_mu);
        m_recDev = dev;
    }
    SDL_PauseAudioDevice(dev, 0);
    return {};
}

void AudioManager::StopRecording()
{
    std::uint32_t dev;
    {
        std::lock_guard lock(m_mu);
        dev = m_recDev;
        m_recDev = 0;
    }
    // Without the lock: closing waits for a running capture callback.
    if (dev)
        SDL_CloseAudioDevice(dev);
}

bool AudioManager::IsRecording() const
{
    std::lock_guard lock(m_mu);
    return m_recDev != 0;
}

void AudioManager::captureCallback(void* userdata, std::uint8_t* stream, int len)
{
    if (len <= 0)
        return;
    auto* self = static_cast<AudioManager*>(userdata);
    std::shared_ptr<const MicDataConsumer> consumer;
    {
        std::shared_lock lock(self->m_micDataMu);
        consumer = self->m_onMicData;
    }
    if (!consumer)
        return;
    (*consumer)(Bytes(stream, stream + len));
}

AudioManager::MicLevel AudioManager::TestMicLevel(int seconds)
{
    struct Level
    {
        std::mutex mu;
        double peak = 0;
        std::int64_t frames = 0;
    };
    auto level = std::make_shared<Level>();

    std::shared_ptr<const MicDataConsumer> previous;
    {
        auto meter = std::make_shared<const MicDataConsumer>([level](Bytes frame) {
            const double l = frameLevel(frame.data(), frame.size());
            std::lock_guard lock(level->mu);
            ++level->frames;
            if (l > level->peak)
                level->peak = l;
        });
        std::unique_lock lock(m_micDataMu);
        previous = std::exchange(m_onMicData, std::move(meter));
    }
    auto restore = [&] {
        std::unique_lock lock(m_micDataMu);
        m_onMicData = previous;
    };

    const bool wasRecording = IsRecording();
    if (!wasRecording) {
        if (Error err = StartRecording()) {
            restore();
            return {0, false, err};
        }
    }
    std::this_thread::sleep_for(scaled(std::chrono::seconds(seconds)));
    if (!wasRecording)
        StopRecording();
    restore();

    std::lock_guard lock(level->mu);
    return {level->peak, level->frames > 0, {}};
}

void AudioManager::Close()
{
    std::call_once(m_closeOnce, [this] {
        m_stopCh.fire();
        m_playQueue.close(); // wakes a feeder waiting with a time limit
        {
            std::lock_guard lock(m_playback->mu);
            m_playback->closed = true;
        }
        if (m_feeder.joinable())
            m_feeder.join();
        std::uint32_t play, rec;
        {
            std::lock_guard lock(m_mu);
            play = std::exchange(m_playDev, 0);
            rec = std::exchange(m_recDev, 0);
        }
        // Released without the lock: closing a capture device waits for its callback.
        if (play)
            SDL_CloseAudioDevice(play);
        if (rec)
            SDL_CloseAudioDevice(rec);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    });
}

void AudioManager::SetSpeakerID(std::string id)
{
    std::lock_guard lock(m_mu);
    m_speakerID = std::move(id);
}

void AudioManager::SetMicID(std::string id)
{
    std::lock_guard lock(m_mu);
    m_micID = std::move(id);
}

std::string AudioManager::SpeakerID() const
{
    std::lock_guard lock(m_mu);
    return m_speakerID;
}

std::string AudioManager::MicID() const
{
    std::lock_guard lock(m_mu);
    return m_micID;
}

} // namespace quorax
