#pragma once

#include "audio/audio.h"
#include "core/error.h"
#include "core/modes.h"
#include "core/task_runner.h"
#include "voice/dialog.h"
#include "voice/level_meter.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>
#include <string>

namespace quorax {

class SharedConfig;
class DesktopPermissions;
class LocalRecogniser;

// The program's voice: the continuous dialog of dialog mode, dictation into the input field in text
// mode, the speaking of answers and of the server's audio, and the avatar's state that follows them.
// Lives on the GUI thread, like the hooks it calls. Listening, transcribing and speaking are tasks of
// the task runner that report back by posting to it.
class VoiceSession : public QObject
{
public:
    // What the voice asks of the rest of the program; called on the GUI thread.
    struct Hooks
    {
        // A status message in the chat (debugStatus: only in debug mode), and the chat's status line.
        std::function<void(const std::string& text)> status;
        std::function<bool()> debugMode;
        std::function<void(const std::string& text)> setStatusLine;
        std::function<void(AvatarMode mode)> avatarMode;
        // The chat's input field, its send action, and a task sent past the field.
        std::function<void(const std::string& text)> setInput;
        std::function<void()> submitInput;
        std::function<void(const std::string& text)> send;
        std::function<void(bool active)> setMicActive;
        std::function<void(bool speaking)> setTTSSpeaking;
        // Offers the recogniser's download when dictation finds it missing.
        std::function<void(const std::string& missing)> offerDownload;
        // Shows the current question of the desktop rules (after a spoken answer).
        std::function<void()> showQuestion;
        // Asks the server to stop the running answer, as the emergency stop does.
        std::function<void()> stopAgent;
    };
    // What the voice uses; each may be absent, and the steps that need it say so or are left out.
    struct Parts
    {
        std::shared_ptr<AudioManager> audio;
        LocalRecogniser* recogniser = nullptr;
        // Speaks a text; returns when speaking has ended or was stopped.
        std::function<void(const std::string& text)> speak;
        std::function<void()> stopSpeaking;
        // Transcribes a WAV file; by default the local recogniser under its time limit.
        std::function<Result<std::string>(const Bytes& wav)> transcribe;
        // The questions of the desktop rules, answered by "ja" or "nein".
        DesktopPermissions* permissions = nullptr;
    };

    VoiceSession(std::shared_ptr<SharedConfig> cfg, TaskRunner& tasks, Parts parts, Hooks hooks);
    ~VoiceSession() override;

    // Starts the dialog when dialog mode is on and it is not running; opening the microphone is a task.
    void startDialogIfNeeded();
    // Stops the dialog (mode switch, lost connection, end).
    void stopDialog();
    // Stops the dictation's recording (the dialog takes the microphone).
    void stopDictation();
    // Stops the dialog and a running dictation: the recording is shared. After stop() nothing starts.
    void stop();

    void startTextDictation();
    void stopTextDictation();
    bool textDictating() const { return m_textDictating; }

    // An answer is being spoken or shown: the dialog does not listen meanwhile.
    void muteDialog(bool muted);
    // The server started working on a task: what an interruption dropped ends with the answer before.
    void answerStarted();
    // Whether the user interrupted the running answer by speaking.
    bool answerInterrupted() const { return m_answerInterrupted; }
    // Speaks the finished answer (in dialog mode, or with speech in text mode on) as a task; the
    // dialog listens again once the room is quiet.
    void speakAnswer(std::string text);
    void stopSpeaking();
    // The server's audio: played, and in dialog mode the avatar speaks until it has been heard.
    void playServerAudio(const QByteArray& audio);
    // Whether the server's audio is still being played.
    bool serverAudioPlaying() const { return m_pushedSpeech; }

    // The server's answers to voice sent to it.
    void wakeWordResult(const std::string& text, bool detected);
    void voiceTranscript(const std::string& text);

    // Sets the status line; the level meter takes it over again with its next level.
    void setStatusLine(const std::string& text);

private:
    std::shared_ptr<DialogController> newController(bool dialog);
    void interrupted();
    void runDialogLoop(const std::shared_ptr<DialogController>& ctrl, DoneSignal& cancel);
    void dictationTask(const std::shared_ptr<DialogController>& ctrl, DoneSignal& cancel);
    void speakTask(const std::string& text, bool dialogMode, DoneSignal& cancel);
    void watchPushedSpeech();
    Result<std::string> transcribe(const Bytes& wav);
    void status(const std::string& text);
    void debugStatus(const std::string& text);
    bool dialogMode() const;
    // Runs fn on the GUI thread, later: for tasks and the capture thread.
    template <typename Fn>
    void post(Fn&& fn);

    std::shared_ptr<SharedConfig> m_cfg;
    TaskRunner& m_tasks;
    Parts m_parts;
    Hooks m_hooks;
    bool m_stopped = false;

    std::shared_ptr<DialogController> m_dialog;
    bool m_textDictating = false;
    std::shared_ptr<DialogController> m_textDictCtrl;
    // Set on the GUI thread, cleared by the task that waits for the end of the sound.
    std::atomic<bool> m_pushedSpeech{false};
    // The user spoke over the answer: the rest of it (its text, the server's audio) is not spoken.
    bool m_answerInterrupted = false;
    LevelMeter m_levelMeter;
};

} // namespace quorax
