#pragma once

#include "app/desktop_service.h"
#include "app/window_manager.h"
#include "audio/audio.h"
#include "config/shared_config.h"
#include "core/modes.h"
#include "core/task_runner.h"
#include "net/agent_events.h"
#include "net/desktop_protocol.h"
#include "platform/platform_facts.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QApplication;

namespace quorax {

class ChatWidget;
class ChatWindow;
class AvatarWindow;
class TrayIcon;
class SettingsWindow;
class ActivityWindow;
class ActivityLog;
class DesktopPermissions;
class QuestionWindow;
class TextToSpeech;
class LocalRecogniser;
class AgentSession;
class VoiceSession;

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
    // Executes one desktop command of the agent; a shell command ends early when cancel fires. ui is
    // the session's user-interface trees, which the desktop service owns.
    std::function<DesktopResult(const DesktopCommand& command, DoneSignal* cancel, UiElements& ui)>
        DesktopExecute;
    // The audio manager; absent when the audio layer is not available (the voice features say so).
    std::shared_ptr<AudioManager> Audio;
    // Transcribes a WAV file; by default the local recogniser under its time limit.
    std::function<Result<std::string>(const Bytes& wav)> Transcribe;
    // Reads the system's facts the server is told at registration (on the connection's thread).
    std::function<platform::PlatformFacts()> ReadPlatformFacts;
};

// The application object: owns the program's services and joins them. It reacts to the agent's
// events (AgentSession) by telling the chat, the voice (VoiceSession) and the desktop (DesktopService);
// the windows belong to the WindowManager. It and its services live on the GUI thread: their
// operations are called there, and their tasks report back by posting. Only shutdown(),
// waitForShutdown() and bringToForeground() may be called from any thread.
//
// Destruction, in this order: the connection ends, voice and desktop stop, the tasks end (waiting at
// most TaskRunner::kShutdownWait), then the services go (voice, desktop, agent session, windows).
class QuoraxApp : public QObject
{
public:
    QuoraxApp(QApplication& uiApp, std::shared_ptr<SharedConfig> cfg, std::shared_ptr<TaskRunner> tasks,
              AppServices services = {});
    ~QuoraxApp() override;

    // The start-up steps after the configuration: the connection (unless the first-start rule holds),
    // the chat widget and the tray, then the history and the settings window (first start) or the
    // history and the start window.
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
    // Opens the window "Aktivitäten", or brings the open one to the front.
    void showActivity();
    ActivityWindow* activityWindow() const;
    // The log of the desktop commands: activity.jsonl beside messages.json.
    ActivityLog& activityLog() const;
    // The rules over desktop commands and the questions they put to the user.
    DesktopPermissions& permissions() const;
    // The window of the question the user is asked now, if any.
    QuestionWindow* questionWindow() const;
    // The chat window's settings button.
    void onSettingsForTesting() { onSettings(); }
    // The activation request of a second start (any thread): brings the visible main window (the chat
    // window, else the avatar window) to the front; does nothing when both are hidden.
    void bringToForeground();
    // Orderly end (any thread): stops the client and speech, saves the window placement and the
    // configuration, quits the event loop. Runs once; later calls do nothing.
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

    static constexpr std::chrono::milliseconds kScrollAfterOpen = WindowManager::kScrollAfterOpen;

    void openChatWindow();
    void refreshChatWindow();
    void showAvatarWindow();
    AvatarWindow* avatarWindow() const;
    TrayIcon* tray() const;

    ChatWidget* chat() const;
    ChatWindow* chatWindow() const;
    bool debugMode() const { return m_debugMode; }
    bool connected() const;
    const std::shared_ptr<SharedConfig>& cfg() const { return m_cfg; }

    // The user's emergency stop of desktop automation (Ctrl+Alt+Shift+S, the tray's resume entry).
    bool desktopHalted() const;
    // Whether the stop key is taken (it may be held by another program).
    bool stopKeyTaken() const;
    void haltDesktop();
    void resumeDesktop();
    static constexpr const char* kDesktopHaltedStatus = DesktopService::kHaltedStatus;
    static constexpr std::chrono::milliseconds kActingLinger = DesktopService::kActingLinger;
    // The status line of the command that has run longest (from 10 s on), for tests.
    std::string longCommandsLine() const;

private:
    // Server events.
    void onConnected(bool state);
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

    // Chat events.
    void onSend(const std::string& text);
    void onMicButton();
    void onSettings();
    void onTTSStop();
    void onStopAgent();

    void status(const std::string& text);
    bool dialogMode() const;

    QApplication& m_uiApp;
    std::shared_ptr<SharedConfig> m_cfg;
    std::shared_ptr<TaskRunner> m_tasks;
    AppServices m_services;

    bool m_debugMode = false;
    std::atomic<bool> m_shutDown{false};
    DoneSignal m_shutdownDone;

    // The services, made in this order and destroyed in the reverse one (after the tasks ended).
    std::unique_ptr<WindowManager> m_windows;
    std::unique_ptr<AgentSession> m_agent;
    std::unique_ptr<DesktopService> m_desktop;
    std::unique_ptr<VoiceSession> m_voice;
};

} // namespace quorax
