#include "app/voice_session.h"

#include "audio/echo_canceller.h"
#include "audio/wav.h"
#include "config/shared_config.h"
#include "core/chat_message.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/text.h"
#include "desktop/desktop_rules.h"
#include "platform/programs.h"
#include "stt/stt_download.h"
#include "stt/stt_local.h"

namespace quorax {
namespace {

Bytes wavOf(const utteranceData& u)
{
    Bytes wav = BuildWAVHeader(u.pcm.size());
    wav.insert(wav.end(), u.pcm.begin(), u.pcm.end());
    return wav;
}

} // namespace

template <typename Fn>
void VoiceSession::post(Fn&& fn)
{
    postToThreadOf(this, std::forward<Fn>(fn));
}

VoiceSession::VoiceSession(std::shared_ptr<SharedConfig> cfg, TaskRunner& tasks, Parts parts, Hooks hooks)
    : m_cfg(std::move(cfg)), m_tasks(tasks), m_parts(std::move(parts)), m_hooks(std::move(hooks)),
      m_levelMeter([this](const std::string& text) {
          // On the capture thread.
          post([this, text] { m_hooks.setStatusLine(text); });
      })
{}

VoiceSession::~VoiceSession()
{
    stop();
}

bool VoiceSession::dialogMode() const
{
    return m_cfg->read([](const Config& c) { return c.DialogMode; });
}

void VoiceSession::status(const std::string& text)
{
    m_hooks.status(text);
}

void VoiceSession::debugStatus(const std::string& text)
{
    if (m_hooks.debugMode())
        status(text);
}

void VoiceSession::setStatusLine(const std::string& text)
{
    m_levelMeter.reset();
    m_hooks.setStatusLine(text);
}

// On a task.
Result<std::string> VoiceSession::transcribe(const Bytes& wav)
{
    if (m_parts.transcribe)
        return m_parts.transcribe(wav);
    if (!m_parts.recogniser)
        return Error("Keine lokale Spracherkennung verfügbar");
    return m_parts.recogniser->TranscribeLocalSafe(m_tasks, wav);
}

std::shared_ptr<DialogController> VoiceSession::newController(bool dialog)
{
    DialogObserver observer;
    // The controller reports from the capture thread.
    observer.SetAvatarMode = [this](AvatarMode mode) { post([this, mode] { m_hooks.avatarMode(mode); }); };
    observer.AddChatMessage = [this](const std::string& role, const std::string& text) {
        post([this, role, text] {
            if (role == kRoleStatus)
                status(text);
        });
    };
    if (dialog)
        observer.Interrupted = [this] { post([this] { interrupted(); }); };
    auto ctrl = DialogController::create(m_parts.audio, m_cfg, std::move(observer),
                                         std::make_shared<UtteranceQueue>(kUtteranceQueueCapacity));
    ctrl->SetOnRMSLevel([this](double level, int) { m_levelMeter.level(level); });
    // Only the dialog listens while the program speaks; dictation waits for quiet as before.
    if (dialog && echoCancellationAvailable())
        ctrl->allowInterrupting([](int knownDelayMs) { return newEchoCanceller(knownDelayMs); });
    return ctrl;
}

void VoiceSession::stopDialog()
{
    if (m_dialog)
        m_dialog->Stop();
}

void VoiceSession::stopDictation()
{
    if (m_textDictCtrl)
        m_textDictCtrl->Stop();
}

void VoiceSession::stop()
{
    m_stopped = true;
    stopDialog();
    stopDictation();
}

void VoiceSession::muteDialog(bool muted)
{
    // What remains of an interrupted answer does not silence the user who interrupted it.
    if (muted && m_answerInterrupted)
        return;
    if (m_dialog)
        m_dialog->MuteWhileSpeaking(muted);
}

void VoiceSession::answerStarted()
{
    m_answerInterrupted = false;
}

// The user spoke over the program's sound: the answer stops here and now, and the server is asked to
// stop it too. The dialog records what is being said and sends it as the next task.
void VoiceSession::interrupted()
{
    if (m_stopped || !m_dialog)
        return;
    logf("[voice] Antwort durch Sprechen unterbrochen");
    m_answerInterrupted = true;
    stopSpeaking();
    if (m_parts.audio)
        m_parts.audio->ClearPlayback();
    if (m_hooks.stopAgent)
        m_hooks.stopAgent();
    m_hooks.avatarMode(AvatarMode::Listening);
}

// ---- the dialog ----

void VoiceSession::startDialogIfNeeded()
{
    if (m_stopped || !dialogMode())
        return;
    if (!m_parts.audio) {
        status("❌ Audio nicht verfügbar – Mikrofon konnte nicht initialisiert werden");
        return;
    }
    if (!m_dialog || m_dialog->done().fired())
        m_dialog = newController(true);
    const std::shared_ptr<DialogController> ctrl = m_dialog;
    const bool wakeWord = m_cfg->read([](const Config& c) { return c.WakeWordEnabled; });
    const auto started = m_tasks.start(
        [this, ctrl, wakeWord](DoneSignal& cancel) {
            // Opening the device may take a moment: here, not on the GUI thread.
            if (ctrl->done().fired())
                return;
            if (Error err = ctrl->Start()) {
                post([this, text = err.text()] {
                    status("❌ Mikrofon-Fehler: " + text + "\n→ " +
                           std::string(platform::kMicrophoneAccessHint));
                });
                return;
            }
            // Stopped while it opened: the recording it started ends too.
            if (ctrl->done().fired() || cancel.fired()) {
                ctrl->Stop();
                return;
            }
            post([this, wakeWord] {
                m_hooks.avatarMode(wakeWord ? AvatarMode::Idle : AvatarMode::Listening);
            });
            runDialogLoop(ctrl, cancel);
        },
        "voice");
    if (!started)
        ctrl->Stop();
}

// On a task.
void VoiceSession::runDialogLoop(const std::shared_ptr<DialogController>& ctrl, DoneSignal& cancel)
{
    // The program's end stops the controller, which ends this loop.
    CancelListener onCancel(&cancel, [ctrl] { ctrl->utterances()->close(); });
    while (std::optional<utteranceData> u = ctrl->utterances()->pop(&ctrl->done())) {
        const Bytes wav = wavOf(*u);
        // While the desktop rules ask the user, "ja" or "nein" answers them, without the wake word;
        // nothing said then goes to the agent.
        DesktopPermissions* rules = m_parts.permissions;
        if (std::optional<DesktopQuestion> q = rules ? rules->firstQuestion() : std::nullopt) {
            Result<std::string> text = transcribe(wav);
            if (!text.ok() || text->empty())
                continue;
            const std::optional<QuestionAnswer> answer = spokenAnswer(*text);
            if (answer)
                rules->answer(q->Id, *answer);
            post([this, answer] {
                if (answer) {
                    m_hooks.showQuestion();
                    setStatusLine(*answer == QuestionAnswer::Refuse ? "🛑 Abgelehnt" : "✅ Erlaubt");
                } else {
                    setStatusLine("❓ Bitte mit „ja“ oder „nein“ antworten");
                }
            });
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

        post([this] {
            m_hooks.avatarMode(AvatarMode::Idle);
            setStatusLine("🎤 Transkribiere…");
        });
        Result<std::string> text = transcribe(wav);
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
        post([this, said = recognised ? *text : std::string(), autoSend = s.autoSend] {
            setStatusLine("");
            if (said.empty())
                return;
            if (autoSend)
                m_hooks.send(said);
            else
                m_hooks.setInput(said);
        });
        // A controller stopped meanwhile (mode switch, end) keeps its state; the mode moved on.
        if (ctrl->done().fired())
            break;
        if (s.wakeWord) {
            ctrl->setState(DialogState::WaitingForWakeWord);
            post([this] { m_hooks.avatarMode(AvatarMode::Idle); });
        } else {
            if (recognised)
                ctrl->MuteWhileSpeaking(false);
            post([this] { m_hooks.avatarMode(AvatarMode::Listening); });
        }
    }
}

// ---- dictation ----

void VoiceSession::startTextDictation()
{
    if (!m_parts.audio) {
        status("❌ Audio nicht verfügbar");
        return;
    }
    if (m_stopped || dialogMode() || m_textDictating)
        return;
    if (!WhisperReady(m_parts.recogniser)) {
        const WhisperPresence has = WhisperStatus();
        const std::string program = platform::programFileName("whisper-cli");
        std::string missing;
        if (has.programPresent)
            missing = "ggml-small.bin (~466 MB)";
        else if (!has.modelPresent)
            missing = program + " und ggml-small.bin (~500 MB)";
        else
            missing = program;
        m_hooks.offerDownload(missing);
        return;
    }

    const std::shared_ptr<DialogController> ctrl = newController(false);
    m_textDictating = true;
    m_textDictCtrl = ctrl;
    m_hooks.setMicActive(true);
    debugStatus("🎤 [1] Mikrofon gestartet – sprechen Sie jetzt…");
    const auto started =
        m_tasks.start([this, ctrl](DoneSignal& cancel) { dictationTask(ctrl, cancel); }, "voice");
    if (!started) {
        ctrl->Stop();
        m_textDictating = false;
        m_textDictCtrl.reset();
        m_hooks.setMicActive(false);
    }
}

void VoiceSession::stopTextDictation()
{
    m_textDictating = false;
    if (m_textDictCtrl)
        m_textDictCtrl->FlushAndStop();
    m_hooks.setMicActive(false);
}

// On a task.
void VoiceSession::dictationTask(const std::shared_ptr<DialogController>& ctrl, DoneSignal& cancel)
{
    const auto release = [this, &ctrl] {
        ctrl->Stop();
        post([this, ctrl] {
            if (m_textDictCtrl == ctrl) {
                m_textDictCtrl.reset();
                m_textDictating = false;
            }
            m_hooks.setMicActive(false);
        });
    };
    const auto debug = [this](std::string text) {
        post([this, text = std::move(text)] { debugStatus(text); });
    };
    // Pressed again before the microphone opened: nothing to listen to.
    if (ctrl->done().fired()) {
        release();
        debug("❌ [3] utteranceCh geschlossen – kein Audio");
        return;
    }
    if (Error err = ctrl->StartListening()) {
        ctrl->Stop();
        post([this, ctrl, text = err.text()] {
            status("❌ Mikrofon-Fehler: " + text);
            if (m_textDictCtrl == ctrl) {
                m_textDictCtrl.reset();
                m_textDictating = false;
            }
            m_hooks.setMicActive(false);
        });
        return;
    }
    const Config cfg = m_cfg->get();
    debug(strformat("🎤 [2] VAD aktiv – SilenceMs=%lld MinSpeechMs=%lld VADThresh=%lld",
                    static_cast<long long>(cfg.SilenceMs), static_cast<long long>(cfg.MinSpeechMs),
                    static_cast<long long>(cfg.VADThreshold)));
    CancelListener onCancel(&cancel, [ctrl] { ctrl->utterances()->close(); });
    debug("🎤 [3] Warte auf Äußerung im Channel…");
    // The queue alone: a flush queues what was said before it closes the queue.
    std::optional<utteranceData> u = ctrl->utterances()->pop();
    if (!u) {
        release();
        debug("❌ [3] utteranceCh geschlossen – kein Audio");
        return;
    }
    debug(strformat("🎤 [4] Äußerung empfangen: %lldms, %zu Bytes, state=%d",
                    static_cast<long long>(u->durationMs), u->pcm.size(), static_cast<int>(u->state)));
    release();
    const Bytes wav = wavOf(*u);
    post([this, debugLine = strformat("🎤 [5] WAV gebaut: %zu Bytes – starte STT…", wav.size())] {
        setStatusLine("");
        m_hooks.avatarMode(AvatarMode::Idle);
        debugStatus(debugLine);
        setStatusLine("🎤 Transkribiere…");
    });
    Result<std::string> text = transcribe(wav);
    const bool autoSend = m_cfg->read([](const Config& c) { return c.AutoSendVoice; });
    const std::string mode = m_parts.recogniser ? m_parts.recogniser->getSttLastMode() : std::string();
    post([this, text = std::move(text), autoSend, mode] {
        setStatusLine("");
        debugStatus(strformat("🔍 [6] STT fertig: Modus=%s AutoSend=%s Fehler=%s", mode.c_str(),
                              autoSend ? "true" : "false",
                              text.ok() ? "<nil>" : text.error().text().c_str()));
        if (!text.ok()) {
            status("❌ STT-Fehler: " + text.error().text());
            return;
        }
        if (text->empty()) {
            status("🎤 Spracheingabe nicht erkannt");
            return;
        }
        debugStatus("✓ [7] Transkript: " + goQuote(*text));
        m_hooks.setInput(*text);
        debugStatus(autoSend ? "✓ [8/9] Text gesetzt, AutoSend aktiv" : "✓ [8] Text ins Eingabefeld gesetzt");
        if (autoSend)
            m_hooks.submitInput();
    });
}

// ---- the server's answers to voice ----

void VoiceSession::wakeWordResult(const std::string& text, bool detected)
{
    logf("[wakeword] transcript=%s detected=%s", goQuote(text).c_str(), detected ? "true" : "false");
    setStatusLine("");
    if (detected && m_dialog) {
        m_dialog->OnWakeWordDetected();
        return;
    }
    m_hooks.avatarMode(AvatarMode::Idle);
    if (!text.empty())
        m_hooks.setInput(text);
}

void VoiceSession::voiceTranscript(const std::string& text)
{
    setStatusLine("");
    m_hooks.setMicActive(false);
    m_textDictating = false;
    m_textDictCtrl.reset();
    if (text.empty()) {
        status("🎤 Spracheingabe nicht erkannt");
        return;
    }
    m_hooks.setInput(text);
    if (m_cfg->read([](const Config& c) { return c.AutoSendVoice; }))
        m_hooks.submitInput();
}

// ---- speaking ----

void VoiceSession::stopSpeaking()
{
    if (m_parts.stopSpeaking)
        m_parts.stopSpeaking();
}

void VoiceSession::speakAnswer(std::string text)
{
    const Config cfg = m_cfg->get();
    const bool speak =
        (cfg.DialogMode || cfg.TTSInTextMode) && !text.empty() && m_parts.speak && !m_answerInterrupted;
    if (!speak)
        text.clear();
    // A task of its own, so that reading goes on while it speaks.
    m_tasks.start([this, text = std::move(text),
                   dialog = cfg.DialogMode](DoneSignal& cancel) { speakTask(text, dialog, cancel); },
                  "speech");
}

// On a task.
void VoiceSession::speakTask(const std::string& text, bool dialogMode, DoneSignal& cancel)
{
    if (!text.empty()) {
        post([this] { m_hooks.setTTSSpeaking(true); });
        m_parts.speak(text);
        post([this] { m_hooks.setTTSSpeaking(false); });
    }
    // The speak call returns when the last words went to the device, and the server's own audio may
    // still be queued: the microphone listens again only once the room is quiet.
    if (m_parts.audio)
        m_parts.audio->soundActivity()->waitQuiet(cancel);
    post([this, dialogMode] {
        if (!m_dialog)
            return;
        m_dialog->MuteWhileSpeaking(false);
        if (dialogMode)
            m_hooks.avatarMode(AvatarMode::Listening);
    });
}

void VoiceSession::playServerAudio(const QByteArray& audio)
{
    if (!m_parts.audio || m_answerInterrupted)
        return;
    Bytes pcm = extractWAVData(Bytes(audio.begin(), audio.end()));
    if (pcm.empty())
        return;
    m_parts.audio->PlayPCM(std::move(pcm));
    if (dialogMode())
        watchPushedSpeech();
}

void VoiceSession::watchPushedSpeech()
{
    m_hooks.avatarMode(AvatarMode::Speaking);
    if (m_pushedSpeech.exchange(true))
        return; // a task already waits for the end of the sound
    const auto started = m_tasks.start(
        [this](DoneSignal& cancel) {
            const std::shared_ptr<SoundActivity>& sound = m_parts.audio->soundActivity();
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
            post([this] {
                if (m_dialog && !m_dialog->muted() && dialogMode())
                    m_hooks.avatarMode(AvatarMode::Listening);
            });
        },
        "speech");
    if (!started)
        m_pushedSpeech = false;
}

} // namespace quorax
