#pragma once

#include "audio/audio.h"
#include "audio/wav.h"
#include "config/shared_config.h"
#include "core/bounded_queue.h"
#include "core/error.h"
#include "core/modes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorax {

enum class DialogState : int
{
    WaitingForWakeWord = 0,
    Listening = 1,
    Stopped = 2,
};

// One cut utterance: its PCM (16-bit mono, 16 000 Hz, a buffer of its own), its voiced milliseconds
// and the controller's state when it was cut.
struct utteranceData
{
    Bytes pcm;
    std::int64_t durationMs = 0;
    DialogState state = DialogState::WaitingForWakeWord;
};

using UtteranceQueue = BoundedQueue<utteranceData>;
inline constexpr std::size_t kUtteranceQueueCapacity = 4;

// What the controller changes in the rest of the program: the avatar and the chat. Unset members are
// skipped.
struct DialogObserver
{
    std::function<void(AvatarMode mode)> SetAvatarMode;
    // Adds a chat message with the given role ("status" for messages of the system).
    std::function<void(const std::string& role, const std::string& text)> AddChatMessage;
};

// Level of a processed frame and its duration in milliseconds, for a level meter.
using RMSLevelCallback = std::function<void(double level, int frameMs)>;

// Turns microphone frames into utterances: a frame is voice when its level is above the configured
// threshold; an utterance runs from its first voiced frame until SilenceMs of silence, and is kept
// when it holds at least MinSpeechMs of voice. Kept utterances go to a queue of 4 without waiting.
// Frames are ignored while muted, and while the program's own sound may be in the room (the audio
// manager's sound activity); an utterance that runs into that sound is dropped.
class DialogController : public std::enable_shared_from_this<DialogController>
{
public:
    // audio may be absent (nothing is recorded then). utteranceCh is owned together with the caller.
    static std::shared_ptr<DialogController> create(std::shared_ptr<AudioManager> audio,
                                                    std::shared_ptr<SharedConfig> cfg, DialogObserver app,
                                                    std::shared_ptr<UtteranceQueue> utteranceCh);

    // State 0 with the wake word enabled, else 1; unmuted; installs the frame consumer and starts
    // recording if needed.
    Error Start();
    // State 1; installs the frame consumer and starts recording if needed.
    Error StartListening();
    // Stops: the queue closes (utterances already in it can still be taken), the done signal fires,
    // the recording ends. The recording is shared: stop one controller before another starts.
    void Stop();
    // Stops, hands over the utterance in progress when it holds enough speech, and closes the queue;
    // the done signal fires after that.
    void FlushAndStop();
    void MuteWhileSpeaking(bool muted);
    void OnWakeWordDetected();

    // The segmenter step for one captured frame.
    void processMicFrame(const Bytes& frame);

    // Sets the state without touching the segmenter (the dialog loop returns to the wake word so).
    void setState(DialogState state);
    DialogState state() const;
    bool muted() const;

    void SetOnRMSLevel(RMSLevelCallback callback);

    DoneSignal& done() { return m_doneCh; }
    const std::shared_ptr<UtteranceQueue>& utterances() const { return m_utteranceCh; }

    // The segmenter as it stands, for tests and diagnostics.
    struct Segmenter
    {
        std::size_t bufferedBytes = 0;
        std::size_t bufferCapacity = 0;
        std::int64_t silenceMs = 0;
        std::int64_t speechMs = 0;
        bool inSpeech = false;
    };
    Segmenter segmenter() const;

private:
    DialogController(std::shared_ptr<AudioManager> audio, std::shared_ptr<SharedConfig> cfg,
                     DialogObserver app, std::shared_ptr<UtteranceQueue> utteranceCh);
    Error startLocked(bool wakeWordEnabled);
    void resetSegmenterLocked();

    mutable std::mutex
        m_mu; // m_state, m_muted, m_speechBuf, m_silenceMs, m_speechMs, m_inSpeech, m_onRMSLevel
    DialogState m_state = DialogState::WaitingForWakeWord;
    bool m_muted = false;
    Bytes m_speechBuf;
    std::int64_t m_silenceMs = 0;
    std::int64_t m_speechMs = 0;
    bool m_inSpeech = false;
    std::shared_ptr<const RMSLevelCallback> m_onRMSLevel;

    const std::shared_ptr<AudioManager> m_audio;
    const std::shared_ptr<SharedConfig> m_cfg;
    const DialogObserver m_app;
    const std::shared_ptr<UtteranceQueue> m_utteranceCh;
    DoneSignal m_doneCh; // fired once by Stop or FlushAndStop
};

// Whether the wake word occurs in the transcript, both trimmed and lower-cased (Unicode-aware), as a
// plain substring. An empty wake word matches every transcript.
bool containsWakeWord(std::string_view transcript, std::string_view wakeWord);

} // namespace quorax
