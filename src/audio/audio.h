#pragma once

#include "audio/devices.h"
#include "audio/sound_activity.h"
#include "audio/speech_player.h"
#include "audio/wav.h"
#include "core/bounded_queue.h"
#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorax {

// Receives each captured microphone frame (16-bit little-endian mono, 16 000 Hz) as a buffer of its
// own, on the capture thread. It must return quickly and must not stop the recording.
using MicDataConsumer = std::function<void(Bytes frame)>;

// Stream formats.
inline constexpr int kCaptureRate = 16000;
inline constexpr int kCaptureChannels = 1;
inline constexpr int kPlaybackRate = 44100;
inline constexpr int kPlaybackChannels = 2;
inline constexpr std::size_t kPlayQueueCapacity = 32;
// Converted speech queued ahead of the speaker before a speech stream's write waits: about 1 s.
inline constexpr std::size_t kSpeechQueueAhead = std::size_t(kPlaybackRate) * kPlaybackChannels * 2;
// Audio waiting to be played is held for at most 60 s; chunks beyond that are dropped.
inline constexpr std::size_t kPendingPlaybackLimit = std::size_t(kPlaybackRate) * kPlaybackChannels * 2 * 60;

// Root mean square of a frame of signed 16-bit little-endian samples; 0 for fewer than 2 bytes. An odd
// last byte is not part of a sample.
double frameLevel(const std::uint8_t* data, std::size_t size);

// PCM handed to the playback device but not yet played. Filling never allocates; appending refuses
// what would take it beyond its limit. Not synchronised: its owner guards it.
class PendingBuffer
{
public:
    explicit PendingBuffer(std::size_t limit = kPendingPlaybackLimit) : m_limit(limit) {}

    // Appends the bytes; returns false, leaving the buffer as it was, when they do not fit the limit.
    bool append(const std::uint8_t* data, std::size_t size);
    // Fills out with the first size pending bytes, removing them; what is missing becomes silence.
    void fill(std::uint8_t* out, std::size_t size);
    // Drops everything pending, keeping the storage.
    void clear()
    {
        m_data.clear();
        m_head = 0;
    }

    std::size_t size() const { return m_data.size() - m_head; }
    std::size_t limit() const { return m_limit; }
    // The pending bytes, in order.
    Bytes contents() const
    {
        return Bytes(m_data.begin() + static_cast<std::ptrdiff_t>(m_head), m_data.end());
    }

private:
    Bytes m_data;
    std::size_t m_head = 0; // bytes at the front already played
    std::size_t m_limit;
};

// The program's contact with sound hardware: one audio-layer context (SDL's audio subsystem), a
// playback device opened by StartPlayback and afterwards whenever there is sound to play (closed
// again after kPlaybackIdleClose without any), and a capture device opened on demand. All operations
// may be called from any thread.
//
// Everything the program plays goes through the one playback device: the queued PCM and any number
// of speech streams, mixed in its data callback. So the echo canceller's reference is what that
// device plays, placed once, and its echo keeps one delay however the sound reaches the speaker.
class AudioManager : public std::enable_shared_from_this<AudioManager>
{
public:
    ~AudioManager();
    AudioManager(const AudioManager&) = delete;
    AudioManager& operator=(const AudioManager&) = delete;

    // Replaces the consumer of captured frames; an empty function drops them.
    void SetOnMicData(MicDataConsumer consumer);

    // "Standard" first, then the devices of the kind in the audio layer's order; empty when the
    // devices cannot be enumerated.
    std::vector<AudioDevice> listDevices(DeviceKind kind) const;

    // Opens and starts the playback device (16-bit stereo, 44 100 Hz) and the thread that feeds it.
    Error StartPlayback();
    // How long the playback device stays open with nothing to play (before scaling for tests).
    static constexpr std::chrono::milliseconds kPlaybackIdleClose{5000};
    // Whether the playback device is open now.
    bool IsPlaybackOpen() const;
    // While kept, the playback device stays open with nothing to play, also through ClearPlayback;
    // it is opened now if closed (by the feeder: this does not wait for it).
    void KeepPlaybackOpen(bool keep);
    // Queues PCM (16-bit stereo, 44 100 Hz) for playback without waiting. Empty buffers are ignored;
    // when 32 chunks are already waiting the buffer is dropped.
    void PlayPCM(Bytes pcm);
    void PlayWAV(const Bytes& wav);
    // Drops whatever waits to be played, and what the device holds: the speaker falls silent now (a
    // device kept open plays out its own buffer, some 100 ms). Speech streams keep playing.
    void ClearPlayback();
    // A stream of speech mixed into the playback device (see SpeechOutput), PCM in the given format;
    // none when the format is unusable or the device cannot be opened.
    std::unique_ptr<SpeechOutput> OpenSpeech(PcmFormat format, std::shared_ptr<DoneSignal> stop);
    // Bytes of PCM the playback device has taken so far (silence it played for lack of sound not
    // counted).
    std::uint64_t PlayedBytes() const;
    // What the program plays into the room: this manager's playback reports to it, and so should
    // every other path that plays sound.
    const std::shared_ptr<SoundActivity>& soundActivity() const { return m_sound; }

    // The microphone's periods: 10 ms while the voice dialog may be interrupted by speaking (the
    // interruption is detected and the echo canceller judged in whole periods: longer ones made it
    // late now and then), 20 ms otherwise (each period wakes the program).
    enum class CapturePeriod
    {
        Short,
        Long,
    };
    // Opens and starts the capture device (16-bit mono, 16 000 Hz) with periods of that length. Does
    // nothing when already recording.
    Error StartRecording(CapturePeriod period = CapturePeriod::Long);
    // Releases the capture device; waits for a running frame consumer to return. Must not be called
    // from the consumer.
    void StopRecording();
    bool IsRecording() const;

    struct MicLevel
    {
        double peak = 0;
        bool received = false;
        Error error;
    };
    // Measures the microphone for the given number of seconds: the highest frame level and whether
    // any frame arrived. The current consumer gets no frames meanwhile.
    MicLevel TestMicLevel(int seconds);

    // Stops the feeder, releases both devices and the context. Runs once.
    void Close();

    // The chosen devices, as listed IDs; empty for the system default. A chosen device that is no
    // longer present is replaced by the default when it is opened.
    void SetSpeakerID(std::string id);
    void SetMicID(std::string id);
    std::string SpeakerID() const;
    std::string MicID() const;

private:
    friend Result<std::shared_ptr<AudioManager>> NewAudioManager(std::shared_ptr<SoundActivity>);
    struct Playback;
    class MixedSpeech;
    explicit AudioManager(std::shared_ptr<SoundActivity> sound);

    static void captureCallback(void* userdata, std::uint8_t* stream, int len);
    static void playbackCallback(void* userdata, std::uint8_t* stream, int len);
    // Opens the chosen device of the kind, or the default one. Returns 0 and sets err on failure;
    // captureSamples is the capture device's period; periodSamples (if given) receives the device's
    // period.
    std::uint32_t openDevice(DeviceKind kind, const std::string& chosenID, Error& err, int captureSamples,
                             int* periodSamples = nullptr);
    void runFeeder();
    Error openPlayback();
    // Opens the device unless it is open. Serialised with the feeder's closing for idleness.
    Error ensurePlaybackOpen();
    void closePlayback();

    mutable std::mutex m_mu;               // m_playDev, m_recDev, SpeakerID, MicID
    mutable std::shared_mutex m_micDataMu; // m_onMicData
    std::uint32_t m_playDev = 0;
    std::uint32_t m_recDev = 0;
    std::string m_speakerID;
    std::string m_micID;
    std::shared_ptr<const MicDataConsumer> m_onMicData;
    // Chunks waiting for the feeder, each with the number of ClearPlayback calls before it was queued.
    struct QueuedChunk
    {
        std::uint64_t clears = 0;
        Bytes pcm;
    };
    BoundedQueue<QueuedChunk> m_playQueue{kPlayQueueCapacity};
    DoneSignal m_stopCh;

    std::mutex m_recOpMu; // one StartRecording at a time
    std::mutex m_openMu;  // opening the playback device, and closing it for idleness; m_keepOpen
    bool m_keepOpen = false;
    std::shared_ptr<Playback> m_playback; // shared with the speech streams
    std::thread m_feeder;
    std::once_flag m_closeOnce;
    const std::shared_ptr<SoundActivity> m_sound;
};

// Initialises the audio layer. Fails with the layer's error when no audio backend works; the program
// then runs without audio. No device is opened. The manager reports its playback to sound (a new
// activity when none is given).
Result<std::shared_ptr<AudioManager>> NewAudioManager(std::shared_ptr<SoundActivity> sound = {});

// Plays speech through the manager's playback device, mixed with its other sound; a speaker other than
// the manager's gets a device of its own (as newSdlSpeechPlayer's streams do).
std::shared_ptr<SpeechPlayer> newMixingSpeechPlayer(std::shared_ptr<AudioManager> audio);
// How long a playback device with the given period takes from a sample handed to it until it has
// left the loudspeaker: the device's double buffer and the sound server's own buffering.
std::chrono::milliseconds playbackLatency(int periodSamples, int rate);
// The playing time of bytes of 16-bit PCM.
std::chrono::microseconds pcmDuration(std::size_t bytes, int rate, int channels);

} // namespace quorax
