// Voice input of the application object: the continuous dialog of dialog mode and dictation in text
// mode.

#include "app/quorax_app.h"

#include "app/chat_window.h"
#include "audio/wav.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/text.h"
#include "desktop/desktop_rules.h"
#include "platform/programs.h"
#include "stt/stt_download.h"
#include "stt/stt_local.h"
#include "ui/avatar_widget.h"
#include "ui/chat_widget.h"
#include "ui/whisper_download_dialog.h"

#include <QApplication>

#include <algorithm>
#include <chrono>

namespace quorax {
namespace {

Bytes wavOf(const utteranceData& u)
{
    Bytes wav = BuildWAVHeader(u.pcm.size());
    wav.insert(wav.end(), u.pcm.begin(), u.pcm.end());
    return wav;
}

} // namespace

std::shared_ptr<DialogController> QuoraxApp::dialogController() const
{
    std::lock_guard lock(m_voiceMu);
    return m_dialog;
}

std::shared_ptr<DialogController> QuoraxApp::textDictationController() const
{
    std::lock_guard lock(m_voiceMu);
    return m_textDictCtrl;
}

AvatarMode QuoraxApp::avatarModeShown() const
{
    return m_avatar ? m_avatar->mode() : AvatarMode::Idle;
}

bool QuoraxApp::textDictating() const
{
    std::lock_guard lock(m_voiceMu);
    return m_textDictating;
}

void QuoraxApp::status(const std::string& text)
{
    m_chat->AddMessage(kRoleStatus, text);
}

void QuoraxApp::debugStatus(const std::string& text)
{
    if (m_debugMode)
        status(text);
}

Result<std::string> QuoraxApp::transcribe(const Bytes& wav)
{
    if (m_services.Transcribe)
        return m_services.Transcribe(wav);
    if (!m_services.Recogniser)
        return Error("Keine lokale Spracherkennung verfügbar");
    return m_services.Recogniser->TranscribeLocalSafe(*m_tasks, wav);
}

void QuoraxApp::setStatusLine(const std::string& text)
{
    m_levelMeter.reset();
    m_chat->SetStatus(text);
}

std::shared_ptr<DialogController> QuoraxApp::newController()
{
    DialogObserver observer;
    observer.SetAvatarMode = [this](AvatarMode mode) { avatarMode(mode); };
    observer.AddChatMessage = [this](const std::string& role, const std::string& text) {
        m_chat->AddMessage(role, text);
    };
    auto ctrl = DialogController::create(m_audio, m_cfg, std::move(observer),
                                         std::make_shared<UtteranceQueue>(kUtteranceQueueCapacity));
    ctrl->SetOnRMSLevel([this](double level, int) { m_levelMeter.level(level); });
    return ctrl;
}

void QuoraxApp::startDialogIfNeeded()
{
    if (m_shutDown || !m_cfg->read([](const Config& c) { return c.DialogMode; }))
        return;
    if (!m_audio) {
        status("❌ Audio nicht verfügbar – Mikrofon konnte nicht initialisiert werden");
        return;
    }
    std::shared_ptr<DialogController> ctrl;
    {
        std::lock_guard lock(m_voiceMu);
        if (!m_dialog || m_dialog->done().fired())
            m_dialog = newController();
        ctrl = m_dialog;
    }
    if (Error err = ctrl->Start()) {
        status("❌ Mikrofon-Fehler: " + err.text() + "\n→ " + std::string(platform::kMicrophoneAccessHint));
        return;
    }
    const auto started =
        m_tasks->start([this, ctrl](DoneSignal& cancel) { runDialogLoop(ctrl, cancel); }, "voice");
    if (!started) {
        ctrl->Stop();
        return;
    }
    const bool wakeWord = m_cfg->read([](const Config& c) { return c.WakeWordEnabled; });
    avatarMode(wakeWord ? AvatarMode::Idle : AvatarMode::Listening);
}

void QuoraxApp::runDialogLoop(const std::shared_ptr<DialogController>& ctrl, DoneSignal& cancel)
{
    // The program's end stops the controller, which ends this loop.
    CancelListener onCancel(&cancel, [ctrl] { ctrl->utterances()->close(); });
    while (std::optional<utteranceData> u = ctrl->utterances()->pop(&ctrl->done())) {
        const Bytes wav = wavOf(*u);
        // While the desktop rules ask the user, "ja" or "nein" answers them, without the wake word;
        // nothing said then goes to the agent.
        if (std::optional<DesktopQuestion> q = m_permissions->firstQuestion()) {
            Result<std::string> text = transcribe(wav);
            if (!text.ok() || text->empty())
                continue;
            if (const std::optional<QuestionAnswer> answer = spokenAnswer(*text)) {
                m_permissions->answer(q->Id, *answer);
                postToThreadOf(this, [this] { showQuestion(); });
                setStatusLine(*answer == QuestionAnswer::Refuse ? "🛑 Abgelehnt" : "✅ Erlaubt");
            } else {
                setStatusLine("❓ Bitte mit „ja“ oder „nein“ antworten");
            }
            continue;
        }
        if (u->state == DialogState::WaitingForWakeWord) {
            Result<std::string> text = transcribe(wav);
            if (!text.ok() || text->empty())
                continue;
            const std::string wakeWord = m_cfg->read([](const Config& c) { return c.WakeWord; });
            if (containsWakeWord(*text, wakeWord) && !ctrl->done().fired())
                ctrl->OnWakeWordDetected();
            continue;
        }

        avatarMode(AvatarMode::Idle);
        setStatusLine("🎤 Transkribiere…");
        Result<std::string> text = transcribe(wav);
        setStatusLine("");
        struct Settings
        {
            bool wakeWord, autoSend;
        };
        const Settings s = m_cfg->read([](const Config& c) {
            return Settings{c.WakeWordEnabled, c.AutoSendVoice};
        });
        const bool recognised = text.ok() && !text->empty();
        // Sent as it is, past the input field and whatever the user has typed there; only without
        // automatic sending does it wait in the field to be looked over.
        if (recognised) {
            if (s.autoSend)
                postToThreadOf(this, [this, said = *text] { onSend(said); });
            else
                m_chat->SetInput(*text);
        }
        // A controller stopped meanwhile (mode switch, end) keeps its state; the mode moved on.
        if (ctrl->done().fired())
            break;
        if (s.wakeWord) {
            ctrl->setState(DialogState::WaitingForWakeWord);
            avatarMode(AvatarMode::Idle);
        } else {
            if (recognised)
                ctrl->MuteWhileSpeaking(false);
            avatarMode(AvatarMode::Listening);
        }
    }
}

void QuoraxApp::startTextDictation()
{
    if (!m_audio) {
        status("❌ Audio nicht verfügbar");
        return;
    }
    if (m_shutDown || m_cfg->read([](const Config& c) { return c.DialogMode; }))
        return;
    if (!WhisperReady(m_services.Recogniser)) {
        const WhisperPresence has = WhisperStatus();
        const std::string program = platform::programFileName("whisper-cli");
        std::string missing;
        if (has.programPresent)
            missing = "ggml-small.bin (~466 MB)";
        else if (!has.modelPresent)
            missing = program + " und ggml-small.bin (~500 MB)";
        else
            missing = program;
        runOnThreadOf(
            this, [this, missing] { showWhisperDownloadDialog(m_uiApp, *m_tasks, missing, chatWindow()); });
        return;
    }

    std::shared_ptr<DialogController> ctrl = newController();
    {
        std::lock_guard lock(m_voiceMu);
        if (m_textDictating)
            return;
        m_textDictating = true;
        m_textDictCtrl = ctrl;
    }
    m_chat->SetMicActive(true);
    debugStatus("🎤 [1] Mikrofon gestartet – sprechen Sie jetzt…");
    if (Error err = ctrl->StartListening()) {
        status("❌ Mikrofon-Fehler: " + err.text());
        {
            std::lock_guard lock(m_voiceMu);
            m_textDictating = false;
            if (m_textDictCtrl == ctrl)
                m_textDictCtrl.reset();
        }
        m_chat->SetMicActive(false);
        return;
    }
    const Config cfg = m_cfg->get();
    debugStatus(strformat("🎤 [2] VAD aktiv – SilenceMs=%lld MinSpeechMs=%lld VADThresh=%lld",
                          static_cast<long long>(cfg.SilenceMs), static_cast<long long>(cfg.MinSpeechMs),
                          static_cast<long long>(cfg.VADThreshold)));
    const auto started =
        m_tasks->start([this, ctrl](DoneSignal& cancel) { dictationTask(ctrl, cancel); }, "voice");
    if (!started)
        ctrl->Stop();
}

void QuoraxApp::stopTextDictation()
{
    std::shared_ptr<DialogController> ctrl;
    {
        std::lock_guard lock(m_voiceMu);
        ctrl = m_textDictCtrl;
        m_textDictating = false;
    }
    if (ctrl)
        ctrl->FlushAndStop();
    m_chat->SetMicActive(false);
}

void QuoraxApp::dictationTask(const std::shared_ptr<DialogController>& ctrl, DoneSignal& cancel)
{
    const auto release = [this, &ctrl] {
        ctrl->Stop();
        {
            std::lock_guard lock(m_voiceMu);
            if (m_textDictCtrl == ctrl) {
                m_textDictCtrl.reset();
                m_textDictating = false;
            }
        }
        m_chat->SetMicActive(false);
    };
    CancelListener onCancel(&cancel, [ctrl] { ctrl->utterances()->close(); });
    debugStatus("🎤 [3] Warte auf Äußerung im Channel…");
    // The queue alone: a flush queues what was said before it closes the queue.
    std::optional<utteranceData> u = ctrl->utterances()->pop();
    if (!u) {
        release();
        debugStatus("❌ [3] utteranceCh geschlossen – kein Audio");
        return;
    }
    debugStatus(strformat("🎤 [4] Äußerung empfangen: %lldms, %zu Bytes, state=%d",
                          static_cast<long long>(u->durationMs), u->pcm.size(), static_cast<int>(u->state)));
    release();
    setStatusLine("");

    avatarMode(AvatarMode::Idle);
    const Bytes wav = wavOf(*u);
    debugStatus(strformat("🎤 [5] WAV gebaut: %zu Bytes – starte STT…", wav.size()));
    setStatusLine("🎤 Transkribiere…");
    Result<std::string> text = transcribe(wav);
    const bool autoSend = m_cfg->read([](const Config& c) { return c.AutoSendVoice; });
    setStatusLine("");
    debugStatus(
        strformat("🔍 [6] STT fertig: Modus=%s AutoSend=%s Fehler=%s",
                  (m_services.Recogniser ? m_services.Recogniser->getSttLastMode() : std::string()).c_str(),
                  autoSend ? "true" : "false", text.ok() ? "<nil>" : text.error().text().c_str()));
    if (!text.ok()) {
        status("❌ STT-Fehler: " + text.error().text());
        return;
    }
    if (text->empty()) {
        status("🎤 Spracheingabe nicht erkannt");
        return;
    }
    debugStatus("✓ [7] Transkript: " + goQuote(*text));
    m_chat->SetInput(*text);
    debugStatus(autoSend ? "✓ [8/9] Text gesetzt, AutoSend aktiv" : "✓ [8] Text ins Eingabefeld gesetzt");
    if (autoSend)
        m_chat->submit();
}

void QuoraxApp::stopVoiceInput()
{
    if (std::shared_ptr<DialogController> dialog = dialogController())
        dialog->Stop();
    if (std::shared_ptr<DialogController> dictation = textDictationController())
        dictation->Stop();
}

void QuoraxApp::waitForSpeakerSilence(DoneSignal& cancel)
{
    if (m_audio)
        m_audio->soundActivity()->waitQuiet(cancel);
}

} // namespace quorax
