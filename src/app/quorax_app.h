#pragma once

#include "audio/audio.h"
#include "config/shared_config.h"
#include "core/modes.h"
#include "core/task_runner.h"
#include "desktop/activity_log.h"
#include "net/agent_events.h"
#include "net/desktop_protocol.h"
#include "net/ws_client.h"
#include "voice/dialog.h"
#include "voice/level_meter.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QApplication;
class QTimer;

namespace quorax {

class ChatWidget;
class ChatWindow;
class AvatarWidget;
class AvatarWindow;
class TrayIcon;
class SettingsWindow;
class ActivityWindow;
class ActivityLog;
class DesktopPermissions;
class QuestionWindow;
class DesktopHalt;
class LongCommands;
class TextToSpeech;
class LocalRecogniser;

// Parts that other areas of the program plug into the application object. Each is absent until that
// area exists; the application then leaves out the step that would call it.
struct AppServices
{
    // The speech output, for the settings window's tests, and the local recogniser; their owner keeps
    // them until the tasks ended. Without a recogniser, voice input reports that none is available.
    TextToSpeech* Speech = nullptr;
    LocalRecogniser* Recogniser = nullptr;
    // Speaks a text; returns when speaking has ended or was stopped.
    std::function<void(const std::string& text)> SpeakText;
    std::function<void()> StopTTS;
    // Executes one desktop command of the agent; a shell command ends early when cancel fires.
    std::function<DesktopResult(const DesktopCommand& command, DoneSignal* cancel)> DesktopExecute;
    // The audio manager; absent when the audio layer is not available (the voice features say so).
    std::shared_ptr<AudioManager> Audio;
    // Transcribes a WAV file; by default the local recogniser under its time limit.
    std::function<Result<std::string>(const Bytes& wav)> Transcribe;
};

// The application object: owns the configuration, the server client, the chat and its window, and
// handles everything the server sends. Created once on the GUI thread; its operations may be called
// from any thread and run their window work on the GUI thread. Its background work runs on tasks,
// which it ends (waiting at most TaskRunner::kShutdownWait) before it goes.
class QuoraxApp : public QObject
{
public:
    QuoraxApp(QApplication& uiApp, std::shared_ptr<SharedConfig> cfg, std::shared_ptr<TaskRunner> tasks,
              AppServices services = {});
    ~QuoraxApp() override;

    // The start-up steps after the configuration: chat widget with history, then the first-start
    // rule or the connection and the start window.
    void start();

    void showStartUI();
    void reconnect();
    void switchToDialogMode();
    void switchToTextMode();
    // The tray's mode switch: to text mode when dialog mode is on, else to dialog mode.
    void toggleMode();
    void toggleDebug();
    // Opens the settings window, or brings the open one to the front; onSaved runs after a save.
    void showSettings(std::function<void()> onSaved);
    SettingsWindow* settingsWindow() const;
    // Opens the window "Aktivitäten" (reading the log in a task), or brings the open one to the front.
    void showActivity();
    ActivityWindow* activityWindow() const;
    // The log of the desktop commands: activity.jsonl beside messages.json.
    ActivityLog& activityLog() const { return *m_activityLog; }
    // How many entries the window "Aktivitäten" reads from the log when it opens.
    static constexpr std::size_t kActivityShown = 500;
    // The rules over desktop commands and the questions they put to the user.
    DesktopPermissions& permissions() const { return *m_permissions; }
    // The window of the question the user is asked now, if any.
    QuestionWindow* questionWindow() const;
    // The chat window's settings button.
    void onSettingsForTesting() { onSettings(); }
    // The activation request of a second start: brings the visible main window (the chat window,
    // else the avatar window) to the front; does nothing when both are hidden.
    void bringToForeground();
    // Orderly end: stops the client and speech, saves the window placement and the configuration,
    // quits the event loop. Runs once; later calls do nothing.
    void shutdown();
    // Waits up to limit until shutdown's steps on the GUI thread are done; returns at once on the GUI
    // thread, where they run before shutdown() returns. True when they are done.
    bool waitForShutdown(std::chrono::milliseconds limit);
    // After the event loop: cancels the background tasks and waits for them while the GUI thread
    // still answers their hand-offs. False when some did not end in time.
    bool endTasks();

    // Voice input: the continuous dialog of dialog mode, and dictation into the input field in text
    // mode (the chat's microphone button).
    void startDialogIfNeeded();
    void startTextDictation();
    void stopTextDictation();
    bool textDictating() const;
    AvatarMode avatarModeShown() const;

    // How long after the chat window is created it scrolls to the newest message.
    static constexpr std::chrono::milliseconds kScrollAfterOpen{300};

    void openChatWindow();
    void refreshChatWindow();
    void showAvatarWindow();
    AvatarWindow* avatarWindow() const;
    TrayIcon* tray() const { return m_tray; }

    ChatWidget* chat() const { return m_chat; }
    ChatWindow* chatWindow() const;
    std::shared_ptr<WSClient> ws() const;
    bool debugMode() const { return m_debugMode; }
    bool connected() const { return m_connected; }
    const std::shared_ptr<SharedConfig>& cfg() const { return m_cfg; }

    // The user's emergency stop of desktop automation (Ctrl+Alt+Shift+S, the tray's resume entry).
    bool desktopHalted() const;
    // Whether the stop key is taken (it may be held by another program).
    bool stopKeyTaken() const { return m_stopKeyTaken; }
    void haltDesktop();
    void resumeDesktop();
    static constexpr const char* kDesktopHaltedStatus =
        "⛔ Desktop-Steuerung angehalten – fortsetzen über das Tray-Menü oder Strg+Alt+Umschalt+S";
    // How long the tray shows that the agent acts after its last desktop command ended.
    static constexpr std::chrono::milliseconds kActingLinger{2000};
    // The status line of the command that has run longest (from 10 s on), for tests.
    std::string longCommandsLine() const { return m_longCommandsShown; }

    // The statistics line of an "llm_stats" message.
    static std::string statsLine(const WSMessage& m);

private:
    // Server events.
    void onConnected(bool state);
    void onMessage(const WSMessage& m);
    // What each event of the server's messages does.
    void onAgentEvent(agent::Progress& e);
    void onAgentEvent(agent::Thought& e);
    void onAgentEvent(agent::AnswerText& e);
    void onAgentEvent(agent::Notice& e);
    void onAgentEvent(agent::DebugNote& e);
    void onAgentEvent(agent::Stats& e);
    void onAgentEvent(agent::ServerError& e);
    void onAgentEvent(agent::Started& e);
    void onAgentEvent(agent::Finished& e);
    void onAgentEvent(agent::WakeWord& e);
    void onAgentEvent(agent::VoiceTranscript& e);
    void onAgentEvent(agent::Command& e);
    void onWakeWordResult(const std::string& text, bool detected);
    void onVoiceTranscript(const std::string& text);
    void onDesktopCommand(DesktopCommand cmd);
    // Writes a carried-out command's entry to the log and shows it in the open window.
    void recordActivity(ActivityEntry entry);
    // Shows the oldest waiting question of the desktop rules, or closes the window when none waits;
    // on the GUI thread. In dialog mode a new question is also spoken.
    void showQuestion();
    void speakTask(std::string text, DoneSignal& cancel);

    // Chat events.
    void onSend(const std::string& text);
    void onMicButton();
    void onSettings();
    void onTTSStop();
    void onStopAgent();

    // Emergency stop (desktop_stop.cpp): the global key's task, and the tray's sign of activity.
    void startStopKey();
    void desktopBusyChanged(bool busy);
    // The status line for commands that run long (desktop_stop.cpp); on the GUI thread.
    void showLongCommands();

    void openChatWindowLocked();
    // A window of the program was closed by the user. With no notification area to come back from,
    // closing the last visible window ends the program.
    void windowClosed();
    void hideChatWindow();
    void avatarMode(AvatarMode mode);
    void muteDialog(bool muted);
    void onTTSAudio(const QByteArray& audio);

    // Voice input.
    std::shared_ptr<DialogController> newController();
    void runDialogLoop(const std::shared_ptr<DialogController>& ctrl, DoneSignal& cancel);
    void dictationTask(const std::shared_ptr<DialogController>& ctrl, DoneSignal& cancel);
    // Sets the status line; the level meter takes it over again with its next level.
    void setStatusLine(const std::string& text);
    Result<std::string> transcribe(const Bytes& wav);
    void status(const std::string& text);
    void debugStatus(const std::string& text);
    // Waits until the program's own sound (and its echo) has left the room.
    void waitForSpeakerSilence(DoneSignal& cancel);
    // The server's audio is the agent's voice: the avatar speaks until it has been played.
    void watchPushedSpeech();
    std::shared_ptr<DialogController> dialogController() const;
    std::shared_ptr<DialogController> textDictationController() const;
    // Stops the dialog and a running dictation, in that order of need: the recording is shared.
    void stopVoiceInput();

    QApplication& m_uiApp;
    std::shared_ptr<SharedConfig> m_cfg;
    std::shared_ptr<TaskRunner> m_tasks;
    AppServices m_services;

    mutable std::mutex m_wsMu;
    std::shared_ptr<WSClient> m_ws;

    ChatWidget* m_chat = nullptr;
    mutable std::mutex m_chatMu; // chatWin
    ChatWindow* m_chatWin = nullptr;

    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_debugMode{false};
    std::mutex m_ttsBufMu;
    std::string m_ttsBuf;
    std::atomic<bool> m_shutDown{false};
    // A task waits for the server's audio to be played (watchPushedSpeech).
    std::atomic<bool> m_pushedSpeech{false};

    std::shared_ptr<AudioManager> m_audio;
    // The avatar and its window live on the GUI thread; SetMode may be called from any thread.
    AvatarWidget* m_avatar = nullptr;
    AvatarWindow* m_avatarWin = nullptr;
    TrayIcon* m_tray = nullptr;
    QPointer<SettingsWindow> m_settingsWin; // guarded by m_chatMu
    std::unique_ptr<DesktopHalt> m_desktopHalt;
    std::unique_ptr<ActivityLog> m_activityLog;
    std::unique_ptr<DesktopPermissions> m_permissions;
    QPointer<QuestionWindow> m_questionWin; // on the GUI thread
    QPointer<ActivityWindow> m_activityWin; // on the GUI thread
    // Whether the window is open: commands tell it of their entries only then.
    std::atomic<bool> m_activityOpen{false};
    QTimer* m_actingLinger = nullptr;
    std::unique_ptr<LongCommands> m_longCommands;
    QTimer* m_longCommandsTimer = nullptr; // runs only while a command runs
    std::string m_longCommandsShown;       // the status line showLongCommands set, if any
    std::atomic<bool> m_stopKeyTaken{false};
    mutable std::mutex m_voiceMu; // m_dialog, m_textDictating, m_textDictCtrl
    std::shared_ptr<DialogController> m_dialog;
    bool m_textDictating = false;
    std::shared_ptr<DialogController> m_textDictCtrl;
    LevelMeter m_levelMeter;
    DoneSignal m_shutdownDone;
};

} // namespace quorax
