#include "app/quorax_app.h"

#include "app/agent_session.h"
#include "app/chat_window.h"
#include "app/desktop_service.h"
#include "app/voice_session.h"
#include "app/window_manager.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "desktop/desktop_rules.h"
#include "stt/stt_local.h"
#include "ui/chat_widget.h"
#include "ui/settings_window.h"
#include "ui/tray_icon.h"

#include <QApplication>
#include <QThread>

namespace quorax {
namespace {

// A configuration save whose failure only the log can tell: the program goes on with its settings
// in memory.
void saved(const Error& err)
{
    if (err)
        logf("[config] Speichern fehlgeschlagen: %s", err.text().c_str());
}

std::filesystem::path besideConfig(const SharedConfig& cfg, const char* name)
{
    return std::filesystem::path(cfg.path()).replace_filename(name);
}

} // namespace

QuoraxApp::QuoraxApp(QApplication& uiApp, std::shared_ptr<SharedConfig> cfg,
                     std::shared_ptr<TaskRunner> tasks, AppServices services)
    : m_uiApp(uiApp), m_cfg(std::move(cfg)), m_tasks(std::move(tasks)), m_services(std::move(services))
{
    m_debugMode = m_cfg->read([](const Config& c) { return c.DebugMode; });
    // Whichever part saves, the chat tells the first of a run of failed saves.
    m_cfg->setSaveFailureHandler([this](const Error& err) {
        postToThreadOf(this, [this, text = configSaveFailedNotice(err)] {
            if (chat())
                status(text);
        });
    });

    m_windows = std::make_unique<WindowManager>(m_uiApp, m_cfg, [this] { shutdown(); });

    AgentSession::Handlers agent;
    agent.connected = [this](bool state) { onConnected(state); };
    agent.event = [this](agent::Event& event) { std::visit([this](auto& e) { onAgentEvent(e); }, event); };
    agent.audio = [this](const QByteArray& wav) { m_voice->playServerAudio(wav); };
    agent.platformFacts = m_services.ReadPlatformFacts;
    m_agent = std::make_unique<AgentSession>(m_cfg, std::move(agent));

    DesktopService::Hooks desktop;
    desktop.status = [this](const std::string& text) { status(text); };
    desktop.setStatusLine = [this](const std::string& text) { chat()->SetStatus(text); };
    desktop.statusLine = [this] { return chat()->statusText(); };
    desktop.setActing = [this](bool acting) {
        if (TrayIcon* t = tray())
            t->setActing(acting);
    };
    desktop.stopAgent = [this] { onStopAgent(); };
    desktop.sendResult = [this](const DesktopResult& result) { m_agent->sendDesktopResult(result); };
    desktop.speak = m_services.SpeakText;
    desktop.dialogMode = [this] { return dialogMode(); };
    m_desktop = std::make_unique<DesktopService>(m_cfg, *m_tasks, m_services.DesktopExecute,
                                                 std::move(desktop), besideConfig(*m_cfg, "activity.jsonl"));

    VoiceSession::Parts parts;
    parts.audio = m_services.Audio;
    parts.recogniser = m_services.Recogniser;
    parts.speak = m_services.SpeakText;
    parts.stopSpeaking = m_services.StopTTS;
    parts.transcribe = m_services.Transcribe;
    parts.permissions = &m_desktop->permissions();
    VoiceSession::Hooks voice;
    voice.status = [this](const std::string& text) { status(text); };
    voice.debugMode = [this] { return m_debugMode; };
    voice.setStatusLine = [this](const std::string& text) { chat()->SetStatus(text); };
    voice.avatarMode = [this](AvatarMode mode) { m_windows->setAvatarMode(mode); };
    voice.setInput = [this](const std::string& text) { chat()->SetInput(text); };
    voice.submitInput = [this] { chat()->submit(); };
    voice.send = [this](const std::string& text) { onSend(text); };
    voice.setMicActive = [this](bool active) { chat()->SetMicActive(active); };
    voice.setTTSSpeaking = [this](bool speaking) { chat()->SetTTSSpeaking(speaking); };
    voice.offerDownload = [this](const std::string& missing) {
        m_windows->offerWhisperDownload(*m_tasks, missing);
    };
    voice.showQuestion = [this] { m_desktop->showQuestion(); };
    voice.stopAgent = [this] { onStopAgent(); };
    m_voice = std::make_unique<VoiceSession>(m_cfg, *m_tasks, std::move(parts), std::move(voice));
}

QuoraxApp::~QuoraxApp()
{
    m_cfg->setSaveFailureHandler({});
    m_agent->stop();
    m_voice->stop();
    m_desktop->stop();
    // The tasks use the services: they end before the services go.
    if (!m_tasks->shutdown())
        logf("[app] Hintergrundaufgaben enden nicht – warte weiter");
    m_tasks.reset();
    m_voice.reset();
    m_desktop.reset();
    m_agent.reset();
    m_windows.reset();
}

void QuoraxApp::start()
{
    // Without the first-start rule the connection is made first, on its own thread, while the views
    // are built and the history is read here; what it reports is handled once start() has returned.
    const bool firstStart = m_cfg->IsFirstStart();
    if (!firstStart)
        reconnect();
    m_windows->createViews(besideConfig(*m_cfg, "messages.json"));
    ChatWidget* c = chat();
    c->OnSend = [this](const std::string& text) { onSend(text); };
    c->OnMicButton = [this] { onMicButton(); };
    c->OnSettings = [this] { onSettings(); };
    c->OnActivity = [this] { showActivity(); };
    c->OnTTSStop = [this] { onTTSStop(); };
    c->OnStopAgent = [this] { onStopAgent(); };

    TrayActions tray;
    tray.toggleMode = [this] { toggleMode(); };
    tray.openSettings = [this] { onSettings(); };
    tray.openActivity = [this] { showActivity(); };
    tray.toggleDebug = [this] {
        toggleDebug();
        if (!dialogMode())
            openChatWindow();
    };
    tray.quit = [this] { shutdown(); };
    tray.isDialogMode = [this] { return dialogMode(); };
    tray.isDebugMode = [this] { return m_debugMode; };
    tray.resumeDesktop = [this] { resumeDesktop(); };
    tray.isDesktopHalted = [this] { return desktopHalted(); };
    m_windows->createTray(std::move(tray));
    m_desktop->start();

    if (firstStart) {
        chat()->LoadHistory();
        // The settings window alone: no connection and no main window until the user saved.
        showSettings([this] {
            reconnect();
            showStartUI();
        });
        return;
    }
    chat()->LoadHistory();
    showStartUI();
}

bool QuoraxApp::dialogMode() const
{
    return m_cfg->read([](const Config& c) { return c.DialogMode; });
}

void QuoraxApp::status(const std::string& text)
{
    chat()->AddMessage(kRoleStatus, text);
}

void QuoraxApp::showStartUI()
{
    if (dialogMode())
        showAvatarWindow();
    else
        openChatWindow();
}

void QuoraxApp::reconnect()
{
    m_agent->connect();
}

void QuoraxApp::switchToDialogMode()
{
    saved(m_cfg->change([](Config& c) { c.DialogMode = true; }));
    // The recording is shared: a dictation still running ends before the dialog takes the microphone.
    m_voice->stopDictation();
    m_windows->showAvatarWindow();
    m_windows->hideChatWindow(); // its placement is not saved here
    m_voice->startDialogIfNeeded();
}

void QuoraxApp::switchToTextMode()
{
    saved(m_cfg->change([](Config& c) { c.DialogMode = false; }));
    m_voice->stopDialog();
    m_windows->setAvatarMode(AvatarMode::Idle);
    m_windows->openChatWindow();
    m_windows->hideAvatarWindow(); // its placement is not saved here
}

void QuoraxApp::toggleMode()
{
    if (dialogMode())
        switchToTextMode();
    else
        switchToDialogMode();
}

void QuoraxApp::bringToForeground()
{
    runOnThreadOf(this, [this] {
        if (!m_shutDown)
            m_windows->bringToForeground();
    });
}

void QuoraxApp::toggleDebug()
{
    const bool on = !m_debugMode;
    m_debugMode = on;
    saved(m_cfg->change([on](Config& c) { c.DebugMode = on; }));
    if (on) {
        status("🔍 Debug-Modus AN – alle Agent-Nachrichten sichtbar");
        status("Avatar-Farben: 🟡 Gold = Bereit  🟢 Grün = Hört  🔵 Cyan = Spricht");
    } else {
        status("🔍 Debug-Modus AUS");
    }
}

void QuoraxApp::shutdown()
{
    if (m_shutDown.exchange(true))
        return;
    if (m_services.StopTTS)
        m_services.StopTTS();
    runOnThreadOf(this, [this] {
        m_voice->stop();
        m_agent->stop();
        m_desktop->stop();
        if (m_services.Audio)
            m_services.Audio->Close();
        m_windows->keepPlacement(dialogMode());
        saved(m_cfg->save());
        if (ChatWidget* c = chat())
            c->flushHistory();
        if (m_services.Recogniser)
            m_services.Recogniser->StopWhisperServer(*m_tasks);
        // Not quit(): that first asks every window to close, and the chat window's refusal (it only
        // hides) would cancel it.
        QCoreApplication::exit(0);
        m_shutdownDone.fire();
    });
}

bool QuoraxApp::waitForShutdown(std::chrono::milliseconds limit)
{
    if (QThread::currentThread() == thread())
        return m_shutdownDone.fired();
    return m_shutdownDone.waitFor(limit);
}

bool QuoraxApp::endTasks()
{
    using Clock = std::chrono::steady_clock;
    m_tasks->shutdown(std::chrono::milliseconds(0));
    // A desktop command may wait for the GUI thread (the clipboard): it keeps answering meanwhile.
    const auto deadline = Clock::now() + TaskRunner::kShutdownWait;
    while (!m_tasks->waitIdle(std::chrono::milliseconds(10))) {
        if (Clock::now() >= deadline) {
            logf("[app] %zu Hintergrundaufgaben sind nach %lld ms nicht beendet", m_tasks->running(),
                 static_cast<long long>(TaskRunner::kShutdownWait.count()));
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// ---- windows ----

ChatWidget* QuoraxApp::chat() const
{
    return m_windows->chat();
}

ChatWindow* QuoraxApp::chatWindow() const
{
    return m_windows->chatWindow();
}

void QuoraxApp::openChatWindow()
{
    m_windows->openChatWindow();
}

void QuoraxApp::refreshChatWindow()
{
    m_windows->refreshChatWindow();
}

void QuoraxApp::showAvatarWindow()
{
    m_windows->showAvatarWindow();
}

AvatarWindow* QuoraxApp::avatarWindow() const
{
    return m_windows->avatarWindow();
}

TrayIcon* QuoraxApp::tray() const
{
    return m_windows->tray();
}

AvatarMode QuoraxApp::avatarModeShown() const
{
    return m_windows->avatarMode();
}

SettingsWindow* QuoraxApp::settingsWindow() const
{
    return m_windows->settingsWindow();
}

void QuoraxApp::showSettings(std::function<void()> onSaved)
{
    if (m_shutDown)
        return;
    SettingsContext ctx;
    ctx.cfg = m_cfg;
    ctx.audio = m_services.Audio;
    ctx.tasks = m_tasks.get();
    ctx.speech = m_services.Speech;
    ctx.debugMode = [this] { return m_debugMode; };
    ctx.toggleDebug = [this] { toggleDebug(); };
    ctx.switchMode = [this](bool dialog) {
        // Once the settings window's save has returned.
        postToThreadOf(this, [this, dialog] {
            if (dialog)
                switchToDialogMode();
            else
                switchToTextMode();
        });
    };
    ctx.setAvatarVisible = [this](bool visible) { chat()->SetAvatarVisible(visible); };
    ctx.recogniser = m_services.Recogniser;
    ctx.restartRecogniser = [this] {
        if (m_services.Recogniser)
            m_services.Recogniser->RestartWhisperServer(*m_tasks);
    };
    m_windows->showSettings(std::move(ctx), std::move(onSaved));
}

void QuoraxApp::onSettings()
{
    const DesktopRules rules = m_cfg->read([](const Config& c) { return c.Rules; });
    showSettings([this, rules] {
        // "Immer erlauben (diese Sitzung)" was given under the rules the user has now changed.
        if (m_cfg->read([](const Config& c) { return c.Rules; }) != rules)
            m_desktop->permissions().forgetSessionAllowances();
        reconnect();
        refreshChatWindow();
    });
}

// ---- desktop ----

void QuoraxApp::showActivity()
{
    if (!m_shutDown)
        m_desktop->showActivity();
}

ActivityWindow* QuoraxApp::activityWindow() const
{
    return m_desktop->activityWindow();
}

ActivityLog& QuoraxApp::activityLog() const
{
    return m_desktop->activityLog();
}

DesktopPermissions& QuoraxApp::permissions() const
{
    return m_desktop->permissions();
}

QuestionWindow* QuoraxApp::questionWindow() const
{
    return m_desktop->questionWindow();
}

bool QuoraxApp::desktopHalted() const
{
    return m_desktop->halted();
}

bool QuoraxApp::stopKeyTaken() const
{
    return m_desktop->stopKeyTaken();
}

void QuoraxApp::haltDesktop()
{
    m_desktop->halt();
}

void QuoraxApp::resumeDesktop()
{
    m_desktop->resume();
}

std::string QuoraxApp::longCommandsLine() const
{
    return m_desktop->longCommandsLine();
}

// ---- voice ----

void QuoraxApp::startDialogIfNeeded()
{
    m_voice->startDialogIfNeeded();
}

void QuoraxApp::startTextDictation()
{
    m_voice->startTextDictation();
}

void QuoraxApp::stopTextDictation()
{
    m_voice->stopTextDictation();
}

bool QuoraxApp::textDictating() const
{
    return m_voice->textDictating();
}

// ---- server events ----

bool QuoraxApp::connected() const
{
    return m_agent->connected();
}

void QuoraxApp::onConnected(bool state)
{
    ChatWidget* c = chat();
    if (state) {
        c->SetConnectionState(ConnectionState::Connected);
        c->SetInputEnabled(true);
        m_voice->startDialogIfNeeded();
        return;
    }
    c->SetConnectionState(ConnectionState::Disconnected);
    c->SetInputEnabled(false);
    if (m_debugMode)
        status("Verbindung getrennt – erneuter Versuch…");
    m_windows->setAvatarMode(AvatarMode::Idle);
    m_voice->muteDialog(true);
}

void QuoraxApp::onAgentEvent(agent::ServerError& e)
{
    status("⚠ " + e.message);
    m_windows->setAvatarMode(AvatarMode::Idle);
    m_voice->muteDialog(false);
}

void QuoraxApp::onAgentEvent(agent::Progress& e)
{
    m_voice->setStatusLine(e.text);
}

void QuoraxApp::onAgentEvent(agent::Thought& e)
{
    m_voice->setStatusLine("");
    if (m_debugMode)
        chat()->AddDebugMessage("💭 " + e.text);
}

void QuoraxApp::onAgentEvent(agent::AnswerText& e)
{
    m_voice->setStatusLine("");
    chat()->AppendToLast(e.text);
    m_windows->setAvatarMode(AvatarMode::Speaking);
    m_voice->muteDialog(true);
}

void QuoraxApp::onAgentEvent(agent::Notice& e)
{
    status(e.text);
}

void QuoraxApp::onAgentEvent(agent::DebugNote& e)
{
    if (m_debugMode)
        chat()->AddDebugMessage(e.text);
}

void QuoraxApp::onAgentEvent(agent::Stats& e)
{
    chat()->AddStatsMessage(e.line);
}

void QuoraxApp::onAgentEvent(agent::Started&)
{
    m_voice->stopSpeaking();
    m_voice->answerStarted();
    chat()->SetAgentRunning(true);
}

void QuoraxApp::onAgentEvent(agent::Finished&)
{
    chat()->SetAgentRunning(false);
    m_voice->setStatusLine("");
    // The server's audio still playing is the agent speaking.
    if (!m_voice->serverAudioPlaying())
        m_windows->setAvatarMode(AvatarMode::Idle);
    m_voice->speakAnswer(m_agent->takeAnswer());
}

void QuoraxApp::onAgentEvent(agent::WakeWord& e)
{
    m_voice->wakeWordResult(e.text, e.detected);
}

void QuoraxApp::onAgentEvent(agent::VoiceTranscript& e)
{
    m_voice->voiceTranscript(e.text);
}

void QuoraxApp::onAgentEvent(agent::Command& e)
{
    m_desktop->execute(std::move(e.command));
}

// ---- chat events ----

void QuoraxApp::onSend(const std::string& text)
{
    chat()->AddMessage(kRoleUser, text);
    m_agent->sendTask(text);
}

void QuoraxApp::onMicButton()
{
    if (m_voice->textDictating())
        m_voice->stopTextDictation();
    else
        m_voice->startTextDictation();
}

void QuoraxApp::onTTSStop()
{
    m_voice->stopSpeaking();
    chat()->SetTTSSpeaking(false);
}

void QuoraxApp::onStopAgent()
{
    m_agent->sendStop();
    chat()->SetAgentRunning(false);
    m_voice->setStatusLine("");
}

} // namespace quorax
