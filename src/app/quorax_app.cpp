#include "app/quorax_app.h"

#include "app/chat_window.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "desktop/activity_log.h"
#include "desktop/command_runner.h"
#include "desktop/desktop_halt.h"
#include "desktop/desktop_rules.h"
#include "desktop/long_commands.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/window_activation.h"
#include "stt/stt_local.h"
#include "ui/activity_window.h"
#include "ui/avatar_widget.h"
#include "ui/avatar_window.h"
#include "ui/chat_widget.h"
#include "ui/controls.h"
#include "ui/question_window.h"
#include "ui/settings_window.h"
#include "ui/tray_icon.h"

#include <QApplication>
#include <QThread>
#include <QTimer>

#include <chrono>

namespace quorax {
namespace {

// A configuration save whose failure only the log can tell: the program goes on with its settings
// in memory.
void saved(const Error& err)
{
    if (err)
        logf("[config] Speichern fehlgeschlagen: %s", err.text().c_str());
}

// The progress, error and warning marks, compared byte-wise: U+23F3, U+274C, U+26A0.

} // namespace

QuoraxApp::QuoraxApp(QApplication& uiApp, std::shared_ptr<SharedConfig> cfg,
                     std::shared_ptr<TaskRunner> tasks, AppServices services)
    : m_uiApp(uiApp), m_cfg(std::move(cfg)), m_tasks(std::move(tasks)), m_services(std::move(services)),
      m_audio(m_services.Audio), m_levelMeter([this](const std::string& text) { m_chat->SetStatus(text); })
{
    m_debugMode = m_cfg->read([](const Config& c) { return c.DebugMode; });
    m_desktopHalt = std::make_unique<DesktopHalt>(platform::nativeDesktopPlatform().input,
                                                  [this](bool busy) { desktopBusyChanged(busy); });
    m_longCommands = std::make_unique<LongCommands>();
    m_activityLog = std::make_unique<ActivityLog>(
        std::filesystem::path(m_cfg->path()).replace_filename("activity.jsonl"));
    DesktopPermissions::Hooks hooks;
    hooks.rules = [this] { return m_cfg->read([](const Config& c) { return c.Rules; }); };
    hooks.ask = [this](const DesktopQuestion&) { postToThreadOf(this, [this] { showQuestion(); }); };
    hooks.withdraw = [this](std::uint64_t) { postToThreadOf(this, [this] { showQuestion(); }); };
    m_permissions = std::make_unique<DesktopPermissions>(std::move(hooks), scaled(kQuestionTime));
}

QuoraxApp::~QuoraxApp()
{
    std::shared_ptr<WSClient> ws;
    {
        std::lock_guard lock(m_wsMu);
        ws = std::move(m_ws);
    }
    if (ws)
        ws->Stop();
    stopVoiceInput();
    // The tasks use this object: they end before it goes.
    if (!m_tasks->shutdown())
        logf("[app] Hintergrundaufgaben enden nicht – warte weiter");
    m_tasks.reset();
    delete m_activityWin.data();
    delete m_questionWin.data();
    delete m_settingsWin.data();
    delete m_chatWin;
    delete m_chat;
    delete m_avatarWin;
    delete m_avatar;
}

void QuoraxApp::start()
{
    m_avatar = new AvatarWidget;
    m_chat = new ChatWidget(std::filesystem::path(m_cfg->path()).replace_filename("messages.json"));
    m_chat->SetInputEnabled(false);
    m_chat->LoadHistory();

    TrayActions tray;
    tray.toggleMode = [this] { toggleMode(); };
    tray.openSettings = [this] { onSettings(); };
    tray.openActivity = [this] { showActivity(); };
    tray.toggleDebug = [this] {
        toggleDebug();
        if (!m_cfg->read([](const Config& c) { return c.DialogMode; }))
            openChatWindow();
    };
    tray.quit = [this] { shutdown(); };
    tray.isDialogMode = [this] { return m_cfg->read([](const Config& c) { return c.DialogMode; }); };
    tray.isDebugMode = [this] { return m_debugMode.load(); };
    tray.resumeDesktop = [this] { resumeDesktop(); };
    tray.isDesktopHalted = [this] { return desktopHalted(); };
    m_tray = new TrayIcon(std::move(tray), this);
    m_tray->show();
    startStopKey();

    if (m_cfg->IsFirstStart()) {
        // The settings window alone: no connection and no main window until the user saved.
        showSettings([this] {
            reconnect();
            showStartUI();
        });
        return;
    }
    reconnect();
    showStartUI();
}

void QuoraxApp::showStartUI()
{
    if (m_cfg->read([](const Config& c) { return c.DialogMode; }))
        showAvatarWindow();
    else
        openChatWindow();
}

void QuoraxApp::reconnect()
{
    std::shared_ptr<WSClient> old;
    {
        std::lock_guard lock(m_wsMu);
        old = m_ws;
    }
    if (old)
        old->Stop();

    auto ws = std::make_shared<WSClient>(m_cfg);
    ws->OnConnected = [this](bool state) { onConnected(state); };
    ws->OnMessage = [this](const WSMessage& m) { onMessage(m); };
    ws->OnTTSAudio = [this](const QByteArray& audio) { onTTSAudio(audio); };
    ws->OnWakeWordResult = [this](const std::string& text, bool detected) {
        onWakeWordResult(text, detected);
    };
    ws->OnVoiceTranscript = [this](const std::string& text) { onVoiceTranscript(text); };
    ws->OnDesktopCommand = [this](DesktopCommand cmd) { onDesktopCommand(std::move(cmd)); };
    m_chat->OnSend = [this](const std::string& text) { onSend(text); };
    m_chat->OnMicButton = [this] { onMicButton(); };
    m_chat->OnSettings = [this] { onSettings(); };
    m_chat->OnActivity = [this] { showActivity(); };
    m_chat->OnTTSStop = [this] { onTTSStop(); };
    m_chat->OnStopAgent = [this] { onStopAgent(); };
    {
        std::lock_guard lock(m_wsMu);
        m_ws = ws;
    }
    ws->Start();
}

std::shared_ptr<WSClient> QuoraxApp::ws() const
{
    std::lock_guard lock(m_wsMu);
    return m_ws;
}

void QuoraxApp::switchToDialogMode()
{
    saved(m_cfg->change([](Config& c) { c.DialogMode = true; }));
    // The recording is shared: a dictation still running ends before the dialog takes the microphone.
    if (std::shared_ptr<DialogController> dictation = textDictationController())
        dictation->Stop();
    showAvatarWindow();
    hideChatWindow(); // its placement is not saved here
    startDialogIfNeeded();
}

void QuoraxApp::switchToTextMode()
{
    saved(m_cfg->change([](Config& c) { c.DialogMode = false; }));
    if (std::shared_ptr<DialogController> dialog = dialogController())
        dialog->Stop();
    avatarMode(AvatarMode::Idle);
    openChatWindow();
    runOnThreadOf(this, [this] {
        if (m_avatarWin)
            m_avatarWin->hide(); // its placement is not saved here
    });
}

void QuoraxApp::toggleMode()
{
    if (m_cfg->read([](const Config& c) { return c.DialogMode; }))
        switchToTextMode();
    else
        switchToDialogMode();
}

void QuoraxApp::bringToForeground()
{
    runOnThreadOf(this, [this] {
        if (m_shutDown)
            return;
        QWidget* target = nullptr;
        {
            std::lock_guard lock(m_chatMu);
            if (m_chatWin && m_chatWin->isVisible())
                target = m_chatWin;
        }
        if (target) {
            if (target->isMinimized())
                target->showNormal();
            target->raise();
            target->activateWindow();
            platform::activateWindow(static_cast<std::uintptr_t>(target->winId()));
            return;
        }
        // The avatar never takes the focus: it only comes to the top.
        if (m_avatarWin && m_avatarWin->isVisible())
            m_avatarWin->raise();
    });
}

void QuoraxApp::windowClosed()
{
    if (m_shutDown || TrayIcon::hostAvailable())
        return;
    {
        std::lock_guard lock(m_chatMu);
        if (m_chatWin && m_chatWin->isVisible())
            return;
    }
    if (m_avatarWin && m_avatarWin->isVisible())
        return;
    logf("[tray] Kein Infobereich für das Tray-Symbol vorhanden – das Schließen des letzten Fensters "
         "beendet das Programm");
    shutdown();
}

void QuoraxApp::toggleDebug()
{
    const bool on = !m_debugMode;
    m_debugMode = on;
    saved(m_cfg->change([on](Config& c) { c.DebugMode = on; }));
    if (on) {
        m_chat->AddMessage(kRoleStatus, "🔍 Debug-Modus AN – alle Agent-Nachrichten sichtbar");
        m_chat->AddMessage(kRoleStatus,
                           "Avatar-Farben: 🟡 Gold = Bereit  🟢 Grün = Hört  🔵 Cyan = Spricht");
    } else {
        m_chat->AddMessage(kRoleStatus, "🔍 Debug-Modus AUS");
    }
}

void QuoraxApp::shutdown()
{
    if (m_shutDown.exchange(true))
        return;
    if (m_services.StopTTS)
        m_services.StopTTS();
    runOnThreadOf(this, [this] {
        stopVoiceInput();
        if (std::shared_ptr<WSClient> ws = this->ws())
            ws->Stop();
        if (m_audio)
            m_audio->Close();
        if (m_avatar)
            m_avatar->Stop();
        const bool dialogMode = m_cfg->read([](const Config& c) { return c.DialogMode; });
        if (dialogMode && m_avatarWin) {
            const QPoint pos = m_avatarWin->GetAvatarPosition();
            if (!pos.isNull())
                m_cfg->update([&](Config& c) {
                    c.AvatarX = pos.x();
                    c.AvatarY = pos.y();
                });
        }
        if (!dialogMode) {
            std::lock_guard lock(m_chatMu);
            if (m_chatWin) {
                const QPoint pos = m_chatWin->outerTopLeft();
                const QSize size = m_chatWin->size();
                m_cfg->update([&](Config& c) {
                    c.WindowX = pos.x();
                    c.WindowY = pos.y();
                    c.WindowW = size.width();
                    c.WindowH = size.height();
                });
            }
        }
        saved(m_cfg->save());
        if (m_chat)
            m_chat->flushHistory();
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

ChatWindow* QuoraxApp::chatWindow() const
{
    std::lock_guard lock(m_chatMu);
    return m_chatWin;
}

void QuoraxApp::openChatWindow()
{
    runOnThreadOf(this, [this] {
        std::lock_guard lock(m_chatMu);
        if (m_chatWin) {
            m_chatWin->show();
            m_chatWin->raise();
            m_chatWin->activateWindow();
            return;
        }
        openChatWindowLocked();
    });
}

void QuoraxApp::openChatWindowLocked()
{
    const Config cfg = m_cfg->get();
    m_chat->Layout(cfg);
    m_chatWin = new ChatWindow(m_chat, [this](QPoint pos, bool found, QSize size) {
        m_cfg->update([&](Config& c) {
            if (found) {
                c.WindowX = pos.x();
                c.WindowY = pos.y();
            }
            c.WindowW = size.width();
            c.WindowH = size.height();
        });
        saved(m_cfg->save());
        windowClosed();
    });
    m_chatWin->resize(static_cast<int>(cfg.WindowW), static_cast<int>(cfg.WindowH));
    m_chatWin->show();
    m_chatWin->SetChatWindowPos(static_cast<int>(cfg.WindowX), static_cast<int>(cfg.WindowY));
    m_chatWin->activateWindow();
    m_chat->input()->setFocus();
    // The window manager activates the window a moment later; the input field keeps the focus.
    QTimer::singleShot(0, m_chat->input(), [input = m_chat->input()] { input->setFocus(); });
    m_chat->SetAvatarVisible(cfg.AvatarVisible);
    // Once the window manager has sized the window, the newest message is in view.
    QTimer::singleShot(kScrollAfterOpen, m_chat, [chat = m_chat] { chat->ScrollToBottomNow(); });
}

void QuoraxApp::refreshChatWindow()
{
    runOnThreadOf(this, [this] {
        std::lock_guard lock(m_chatMu);
        if (!m_chatWin)
            return;
        const Config cfg = m_cfg->get();
        m_chat->Layout(cfg);
        m_chat->SetAvatarVisible(cfg.AvatarVisible);
    });
}

void QuoraxApp::showAvatarWindow()
{
    runOnThreadOf(this, [this] {
        if (m_avatarWin) {
            m_avatarWin->show();
            return;
        }
        m_avatarWin = new AvatarWindow(m_avatar);
        connect(m_avatarWin, &AvatarWindow::closedByUser, this, [this] { windowClosed(); });
        m_avatarWin->show();
        const Config cfg = m_cfg->get();
        m_avatarWin->SetAvatarPosition(static_cast<int>(cfg.AvatarX), static_cast<int>(cfg.AvatarY));
    });
}

AvatarWindow* QuoraxApp::avatarWindow() const
{
    return m_avatarWin;
}

void QuoraxApp::hideChatWindow()
{
    runOnThreadOf(this, [this] {
        std::lock_guard lock(m_chatMu);
        if (m_chatWin)
            m_chatWin->hide();
    });
}

void QuoraxApp::avatarMode(AvatarMode mode)
{
    if (m_avatar)
        m_avatar->SetMode(mode);
}

void QuoraxApp::muteDialog(bool muted)
{
    if (std::shared_ptr<DialogController> dialog = dialogController())
        dialog->MuteWhileSpeaking(muted);
}

void QuoraxApp::onTTSAudio(const QByteArray& audio)
{
    if (!m_audio)
        return;
    Bytes pcm = extractWAVData(Bytes(audio.begin(), audio.end()));
    if (pcm.empty())
        return;
    m_audio->PlayPCM(std::move(pcm));
    if (m_cfg->read([](const Config& c) { return c.DialogMode; }))
        watchPushedSpeech();
}

void QuoraxApp::watchPushedSpeech()
{
    avatarMode(AvatarMode::Speaking);
    if (m_pushedSpeech.exchange(true))
        return; // a task already waits for the end of the sound
    const auto started = m_tasks->start(
        [this](DoneSignal& cancel) {
            const std::shared_ptr<SoundActivity>& sound = m_audio->soundActivity();
            for (;;) {
                const bool quiet = sound->waitQuiet(cancel);
                m_pushedSpeech = false;
                if (!quiet)
                    return;
                // Audio that came just before the flag was cleared found this task still waiting.
                if (!sound->audible() || m_pushedSpeech.exchange(true))
                    break;
            }
            // An answer whose text is still to be spoken keeps the avatar: its speak task sets it.
            const std::shared_ptr<DialogController> dialog = dialogController();
            if (dialog && !dialog->muted() && m_cfg->read([](const Config& c) { return c.DialogMode; }))
                avatarMode(AvatarMode::Listening);
        },
        "speech");
    if (!started)
        m_pushedSpeech = false;
}

// ---- server events ----

void QuoraxApp::onConnected(bool state)
{
    m_connected = state;
    if (state) {
        m_chat->SetConnectionState(ConnectionState::Connected);
        m_chat->SetInputEnabled(true);
        startDialogIfNeeded();
        return;
    }
    m_chat->SetConnectionState(ConnectionState::Disconnected);
    m_chat->SetInputEnabled(false);
    if (m_debugMode)
        m_chat->AddMessage(kRoleStatus, "Verbindung getrennt – erneuter Versuch…");
    avatarMode(AvatarMode::Idle);
    muteDialog(true);
}

std::string QuoraxApp::statsLine(const WSMessage& m)
{
    return agent::statsLine(m);
}

void QuoraxApp::onMessage(const WSMessage& m)
{
    if (std::optional<agent::Event> event = agent::interpret(m))
        std::visit([this](auto& e) { onAgentEvent(e); }, *event);
}

void QuoraxApp::onAgentEvent(agent::ServerError& e)
{
    {
        std::lock_guard lock(m_ttsBufMu);
        m_ttsBuf.clear();
    }
    m_chat->AddMessage(kRoleStatus, "⚠ " + e.message);
    avatarMode(AvatarMode::Idle);
    muteDialog(false);
}

void QuoraxApp::onAgentEvent(agent::Progress& e)
{
    setStatusLine(e.text);
}

void QuoraxApp::onAgentEvent(agent::Thought& e)
{
    setStatusLine("");
    if (m_debugMode)
        m_chat->AddDebugMessage("💭 " + e.text);
}

void QuoraxApp::onAgentEvent(agent::AnswerText& e)
{
    setStatusLine("");
    m_chat->AppendToLast(e.text);
    {
        std::lock_guard lock(m_ttsBufMu);
        m_ttsBuf += e.text;
        m_ttsBuf += ' ';
    }
    avatarMode(AvatarMode::Speaking);
    muteDialog(true);
}

void QuoraxApp::onAgentEvent(agent::Notice& e)
{
    m_chat->AddMessage(kRoleStatus, e.text);
}

void QuoraxApp::onAgentEvent(agent::DebugNote& e)
{
    if (m_debugMode)
        m_chat->AddDebugMessage(e.text);
}

void QuoraxApp::onAgentEvent(agent::Stats& e)
{
    m_chat->AddStatsMessage(e.line);
}

void QuoraxApp::onAgentEvent(agent::Started&)
{
    if (m_services.StopTTS)
        m_services.StopTTS();
    {
        std::lock_guard lock(m_ttsBufMu);
        m_ttsBuf.clear();
    }
    m_chat->SetAgentRunning(true);
}

void QuoraxApp::onAgentEvent(agent::Finished&)
{
    m_chat->SetAgentRunning(false);
    setStatusLine("");
    // The server's audio still playing is the agent speaking.
    if (!m_pushedSpeech)
        avatarMode(AvatarMode::Idle);
    std::string text;
    {
        std::lock_guard lock(m_ttsBufMu);
        text.swap(m_ttsBuf);
    }
    // A task of its own, so that reading goes on while it speaks.
    m_tasks->start(
        [this, text = std::move(text)](DoneSignal& cancel) mutable { speakTask(std::move(text), cancel); },
        "speech");
}

void QuoraxApp::onAgentEvent(agent::WakeWord& e)
{
    onWakeWordResult(e.text, e.detected);
}

void QuoraxApp::onAgentEvent(agent::VoiceTranscript& e)
{
    onVoiceTranscript(e.text);
}

void QuoraxApp::onAgentEvent(agent::Command& e)
{
    onDesktopCommand(std::move(e.command));
}

void QuoraxApp::speakTask(std::string text, DoneSignal& cancel)
{
    const Config cfg = m_cfg->get();
    if ((cfg.DialogMode || cfg.TTSInTextMode) && !text.empty() && m_services.SpeakText) {
        m_chat->SetTTSSpeaking(true);
        m_services.SpeakText(text);
        m_chat->SetTTSSpeaking(false);
    }
    if (dialogController()) {
        // The speak call returns when the last words went to the device, and the server's own audio
        // may still be queued: the microphone listens again only once the room is quiet.
        waitForSpeakerSilence(cancel);
        muteDialog(false);
        if (cfg.DialogMode)
            avatarMode(AvatarMode::Listening);
    }
}

void QuoraxApp::onWakeWordResult(const std::string& text, bool detected)
{
    logf("[wakeword] transcript=%s detected=%s", goQuote(text).c_str(), detected ? "true" : "false");
    setStatusLine("");
    std::shared_ptr<DialogController> dialog = dialogController();
    if (detected && dialog) {
        dialog->OnWakeWordDetected();
        return;
    }
    avatarMode(AvatarMode::Idle);
    if (!text.empty())
        m_chat->SetInput(text);
}

void QuoraxApp::onVoiceTranscript(const std::string& text)
{
    setStatusLine("");
    m_chat->SetMicActive(false);
    {
        std::lock_guard lock(m_voiceMu);
        m_textDictating = false;
        m_textDictCtrl.reset();
    }
    if (text.empty()) {
        m_chat->AddMessage(kRoleStatus, "🎤 Spracheingabe nicht erkannt");
        return;
    }
    m_chat->SetInput(text);
    if (m_cfg->read([](const Config& c) { return c.AutoSendVoice; }))
        m_chat->submit();
}

void QuoraxApp::onDesktopCommand(DesktopCommand cmd)
{
    DesktopExecutor execute = m_services.DesktopExecute;
    if (!execute)
        execute = [](const DesktopCommand& c, DoneSignal*) {
            DesktopResult result;
            result.Action = c.Action;
            result.RequestID = c.RequestID;
            result.Error = "Desktop-Steuerung nicht verfügbar";
            return result;
        };
    execute = [this, inner = std::move(execute)](const DesktopCommand& c, DoneSignal* cancel) {
        const auto began = std::chrono::system_clock::now();
        const auto start = std::chrono::steady_clock::now();
        std::string decision = kDecisionAllowed;
        // The user's rules come first: an asked command waits here, within the halt's reach.
        DesktopResult result =
            m_desktopHalt->run(c, cancel, [&](const DesktopCommand& command, DoneSignal* stop) {
                const RuleVerdict verdict = m_permissions->decide(command, stop);
                decision = verdict.Decision;
                if (!verdict.Run) {
                    DesktopResult refused;
                    refused.Action = command.Action;
                    refused.RequestID = command.RequestID;
                    refused.Error = verdict.Error.empty() ? kDesktopHaltedError : verdict.Error;
                    return refused;
                }
                const std::uint64_t ticket = m_longCommands->begin(command);
                postToThreadOf(this, [this] { showLongCommands(); });
                DesktopResult done = inner(command, stop);
                m_longCommands->end(ticket);
                postToThreadOf(this, [this] { showLongCommands(); });
                return done;
            });
        ActivityEntry entry = makeActivityEntry(
            c, result, began,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
        if (entry.Decision != kDecisionCancelled)
            entry.Decision = decision;
        recordActivity(std::move(entry));
        return result;
    };
    runDesktopCommand(
        *m_tasks, std::move(cmd),
        [this](DesktopResult result) {
            if (std::shared_ptr<WSClient> ws = this->ws())
                ws->SendDesktopResult(result);
        },
        std::move(execute));
}

// ---- chat events ----

void QuoraxApp::onSend(const std::string& text)
{
    m_chat->AddMessage(kRoleUser, text);
    if (std::shared_ptr<WSClient> ws = this->ws())
        ws->SendTask(text);
}

void QuoraxApp::onMicButton()
{
    if (textDictating())
        stopTextDictation();
    else
        startTextDictation();
}

void QuoraxApp::onSettings()
{
    const DesktopRules rules = m_cfg->read([](const Config& c) { return c.Rules; });
    showSettings([this, rules] {
        // "Immer erlauben (diese Sitzung)" was given under the rules the user has now changed.
        if (m_cfg->read([](const Config& c) { return c.Rules; }) != rules)
            m_permissions->forgetSessionAllowances();
        reconnect();
        refreshChatWindow();
    });
}

void QuoraxApp::showSettings(std::function<void()> onSaved)
{
    runOnThreadOf(this, [this, onSaved = std::move(onSaved)] {
        if (m_shutDown)
            return;
        std::unique_lock lock(m_chatMu);
        if (m_settingsWin) {
            SettingsWindow* open = m_settingsWin;
            lock.unlock();
            if (open->isMinimized())
                open->showNormal();
            open->raise();
            open->activateWindow();
            return;
        }
        SettingsContext ctx;
        ctx.cfg = m_cfg;
        ctx.audio = m_audio;
        ctx.tasks = m_tasks.get();
        ctx.speech = m_services.Speech;
        ctx.debugMode = [this] { return m_debugMode.load(); };
        ctx.toggleDebug = [this] { toggleDebug(); };
        ctx.switchMode = [this](bool dialog) {
            if (dialog)
                switchToDialogMode();
            else
                switchToTextMode();
        };
        ctx.setAvatarVisible = [this](bool visible) { m_chat->SetAvatarVisible(visible); };
        ctx.recogniser = m_services.Recogniser;
        ctx.restartRecogniser = [this] {
            if (m_services.Recogniser)
                m_services.Recogniser->RestartWhisperServer(*m_tasks);
        };
        auto* win = new SettingsWindow(std::move(ctx), onSaved);
        m_settingsWin = win;
        lock.unlock();
        win->show();
        win->activateWindow();
    });
}

void QuoraxApp::recordActivity(ActivityEntry entry)
{
    if (m_activityOpen)
        postToThreadOf(this, [this, entry] {
            if (m_activityWin)
                m_activityWin->addEntry(entry);
        });
    m_activityLog->record(std::move(entry));
}

QuestionWindow* QuoraxApp::questionWindow() const
{
    return m_questionWin;
}

void QuoraxApp::showQuestion()
{
    const std::optional<DesktopQuestion> q = m_shutDown ? std::nullopt : m_permissions->firstQuestion();
    if (m_questionWin && (!q || m_questionWin->questionId() != q->Id)) {
        m_questionWin->withdraw();
        m_questionWin = nullptr;
    }
    if (!q)
        return;
    if (!m_questionWin) {
        auto* win = new QuestionWindow(*q, [this, id = q->Id](QuestionAnswer a) {
            m_permissions->answer(id, a);
            showQuestion();
        });
        m_questionWin = win;
        win->show();
        if (m_cfg->read([](const Config& c) { return c.DialogMode; }) && m_services.SpeakText)
            (void)m_tasks->start([this, text = q->Spoken](DoneSignal&) { m_services.SpeakText(text); },
                                 "speak-question", 4);
    }
    m_questionWin->setWaitingBehind(static_cast<int>(m_permissions->questionsWaiting()) - 1);
}

ActivityWindow* QuoraxApp::activityWindow() const
{
    return m_activityWin;
}

void QuoraxApp::showActivity()
{
    runOnThreadOf(this, [this] {
        if (m_shutDown)
            return;
        if (m_activityWin) {
            if (m_activityWin->isMinimized())
                m_activityWin->showNormal();
            m_activityWin->raise();
            m_activityWin->activateWindow();
            return;
        }
        const std::filesystem::path folder = m_activityLog->path().parent_path();
        auto* win = new ActivityWindow([this, folder] {
            // The desktop's "open" may wait for its helper program: not on the GUI thread.
            (void)m_tasks->start([folder](DoneSignal&) {
                if (Error err = platform::nativeDesktopPlatform().shell.open(platform::pathText(folder)))
                    logf("[activity] Ordner nicht geöffnet: %s", err.text().c_str());
            });
        });
        m_activityWin = win;
        m_activityOpen = true;
        connect(win, &QObject::destroyed, this, [this] { m_activityOpen = false; });
        win->show();
        win->activateWindow();
        // Read after the window listens, so that no entry falls between the two.
        const StartedTask read = m_tasks->start([this](DoneSignal&) {
            std::vector<ActivityEntry> entries = m_activityLog->recent(kActivityShown);
            postToThreadOf(this, [this, entries = std::move(entries)] {
                if (m_activityWin)
                    m_activityWin->setEntries(entries);
            });
        });
        if (!read)
            win->setEntries({});
    });
}

SettingsWindow* QuoraxApp::settingsWindow() const
{
    std::lock_guard lock(m_chatMu);
    return m_settingsWin;
}

void QuoraxApp::onTTSStop()
{
    if (m_services.StopTTS)
        m_services.StopTTS();
    m_chat->SetTTSSpeaking(false);
}

void QuoraxApp::onStopAgent()
{
    if (std::shared_ptr<WSClient> ws = this->ws())
        ws->SendStop("");
    m_chat->SetAgentRunning(false);
    setStatusLine("");
}

} // namespace quorax
