#pragma once

#include "audio/audio.h"
#include "audio/echo_canceller.h"
#include "audio/echo_reference.h"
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
    // The user began to speak over the program's own sound (interrupting is on): the answer is to
    // stop. The utterance is being recorded and comes through the queue as usual.
    std::function<void()> Interrupted;
};

// Level of a processed frame and its duration in milliseconds, for a level meter.
using RMSLevelCallback = std::function<void(double level, int frameMs)>;

// Turns microphone frames into utterances: a frame is voice when its level is above the configured
// threshold; an utterance runs from its first voiced frame until SilenceMs of silence, and is kept
// when it holds at least MinSpeechMs of voice. Kept utterances go to a queue of 4 without waiting.
// Frames are ignored while muted, and while the program's own sound may be in the room (the audio
// manager's sound activity); an utterance that runs into that sound is dropped.
//
// With interrupting allowed (allowInterrupting) and "barge_in" set, the program's sound is taken out
// of the microphone's signal instead: an echo canceller fed with what the speakers play cleans every
// frame while that sound may be heard, and speech on the cleaned signal, muted or not, interrupts:
// the observer is told, and the speech (with the cleaned audio just before it) becomes the next
// utterance, in the listening state.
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

    // Lets speech interrupt the program's sound, when the configuration asks for it and a canceller
    // can be made (none: the program has no echo cancellation). Call before Start.
    // The factory gets the delay an earlier canceller found (-1: none).
    using CancellerFactory = std::function<std::unique_ptr<EchoCanceller>(int knownDelayMs)>;
    void allowInterrupting(CancellerFactory makeCanceller);
    // Voiced milliseconds on the cleaned signal that make an interruption, and the cleaned audio kept
    // before they began.
    static constexpr std::int64_t kInterruptSpeechMs = 60;
    static constexpr std::int64_t kPreRollMs = 300;
    // The share of the microphone's level a cleaned frame keeps when it holds the user's voice
    // (16.5 dB): where only the program's echo was, the canceller takes out 22 dB and more.
    static constexpr double kUserShare = 0.15;
    // Whether an interrupting utterance is being recorded now.
    bool interrupting() const;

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
    // Takes the program's sound out of the frame while it plays; true when it did (the canceller
    // has found the echo). On the capture thread.
    bool cancelEcho(Bytes& frame, bool ownSound);
    // Looks for speech over the program's sound in a cleaned frame; true when it interrupts now.
    bool detectInterruptionLocked(const Bytes& cleaned, double level, double rawLevel, std::int64_t ms,
                                  std::int64_t threshold);
    void switchReference(bool on);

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

    // Interrupting. The factory is set before the recording starts; the canceller, the clock and the
    // buffers belong to the capture thread.
    CancellerFactory m_makeCanceller;
    std::unique_ptr<EchoCanceller> m_canceller;
    CaptureClock m_captureClock;
    std::vector<std::int16_t> m_refFrame, m_micFrame;
    std::uint32_t m_placements = 0; // of the reference, when the canceller last heard of them
    bool m_referenceOn = false;     // capture thread and Stop, under m_refMu
    std::mutex m_refMu;
    // Under m_mu: the cleaned audio of the last kPreRollMs, the voiced time over the program's sound,
    // and whether the utterance being recorded interrupted.
    Bytes m_preRoll;
    std::int64_t m_overSoundMs = 0;
    bool m_interrupting = false;
};

// Whether the wake word occurs in the transcript, both trimmed and lower-cased (Unicode-aware), as a
// plain substring. An empty wake word matches every transcript.
bool containsWakeWord(std::string_view transcript, std::string_view wakeWord);

} // namespace quorax
