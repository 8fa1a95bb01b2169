#include "voice/dialog.h"

#include "core/log.h"
#include "core/text.h"

#include <QString>

namespace quorax {

std::shared_ptr<DialogController> DialogController::create(std::shared_ptr<AudioManager> audio,
                                                           std::shared_ptr<SharedConfig> cfg,
                                                           DialogObserver app,
                                                           std::shared_ptr<UtteranceQueue> utteranceCh)
{
    return std::shared_ptr<DialogController>(
        new DialogController(std::move(audio), std::move(cfg), std::move(app), std::move(utteranceCh)));
}

DialogController::DialogController(std::shared_ptr<AudioManager> audio, std::shared_ptr<SharedConfig> cfg,
                                   DialogObserver app, std::shared_ptr<UtteranceQueue> utteranceCh)
    : audio(std::move(audio)), cfg(std::move(cfg)), app(std::move(app)), utteranceCh(std::move(utteranceCh))
{}

Error DialogController::Start()
{
    const bool wakeWord = cfg->read([](const Config& c) { return c.WakeWordEnabled; });
    std::lock_guard lock(mu);
    m_state = wakeWord ? DialogState::WaitingForWakeWord : DialogState::Listening;
    m_muted = false;
    return startLocked(wakeWord);
}

Error DialogController::StartListening()
{
    const bool wakeWord = cfg->read([](const Config& c) { return c.WakeWordEnabled; });
    std::lock_guard lock(mu);
    m_state = DialogState::Listening;
    return startLocked(wakeWord);
}

// Called with mu held. A capture callback that arrives meanwhile waits for mu.
Error DialogController::startLocked(bool wakeWordEnabled)
{
    if (!audio) {
        Error err("Audio nicht verfügbar");
        logf("[dialog] Mic-Start Fehler: %s", err.text().c_str());
        return err;
    }
    // The consumer holds the controller weakly: a frame that arrives after the owner let go of it is
    // dropped.
    std::weak_ptr<DialogController> self = weak_from_this();
    audio->SetOnMicData([self](Bytes frame) {
        if (auto c = self.lock())
            c->processMicFrame(frame);
    });
    if (!audio->IsRecording()) {
        if (Error err = audio->StartRecording()) {
            logf("[dialog] Mic-Start Fehler: %s", err.text().c_str());
            return err;
        }
    }
    logf("[dialog] Gestartet (WakeWord=%s)", wakeWordEnabled ? "true" : "false");
    return {};
}

void DialogController::Stop()
{
    {
        std::lock_guard lock(mu);
        m_state = DialogState::Stopped;
    }
    doneCh.fire();
    if (audio)
        audio->StopRecording(); // never under mu: it waits for a running capture callback
    logf("[dialog] Beendet");
}

void DialogController::FlushAndStop()
{
    doneCh.fire();
    const std::int64_t minSpeechMs = cfg->read([](const Config& c) { return c.MinSpeechMs; });
    utteranceData taken;
    {
        std::lock_guard lock(mu);
        taken.pcm = std::move(speechBuf);
        taken.durationMs = speechMs;
        taken.state = m_state;
        resetSegmenterLocked();
        m_state = DialogState::Stopped;
    }
    if (audio)
        audio->StopRecording(); // after this no capture callback of this recording runs any more
    if (!taken.pcm.empty() && taken.durationMs >= minSpeechMs)
        utteranceCh->tryPush(taken); // dropped silently when the queue is full
    utteranceCh->close();
    logf("[dialog] Beendet (flush)");
}

void DialogController::MuteWhileSpeaking(bool muted)
{
    const bool wakeWord = cfg->read([](const Config& c) { return c.WakeWordEnabled; });
    std::lock_guard lock(mu);
    m_muted = muted;
    if (!muted && wakeWord) {
        m_state = DialogState::WaitingForWakeWord;
        resetSegmenterLocked();
    }
}

void DialogController::OnWakeWordDetected()
{
    {
        std::lock_guard lock(mu);
        m_state = DialogState::Listening;
        resetSegmenterLocked();
    }
    if (app.SetAvatarMode)
        app.SetAvatarMode(AvatarMode::Listening);
    if (app.AddChatMessage)
        app.AddChatMessage("status", "🎤 Quorax hört…");
    logf("[dialog] Wake-Word erkannt");
}

void DialogController::processMicFrame(const Bytes& frame)
{
    struct Settings
    {
        std::int64_t silenceMs, minSpeechMs, threshold;
    };
    const Settings s = cfg->read([](const Config& c) {
        return Settings{c.SilenceMs, c.MinSpeechMs, c.VADThreshold};
    });

    std::shared_ptr<const RMSLevelCallback> onLevel;
    {
        std::lock_guard lock(mu);
        if (m_muted || m_state == DialogState::Stopped)
            return;
        onLevel = OnRMSLevel;
    }

    const std::size_t samples = frame.size() / 2;
    const double level = frameLevel(frame.data(), frame.size());
    std::int64_t d = static_cast<std::int64_t>(samples) * 1000 / 16000;
    if (d == 0)
        d = 10;
    if (onLevel)
        (*onLevel)(level, static_cast<int>(d));

    // Only whole samples enter an utterance: an odd byte would shift every later sample.
    const auto whole = frame.begin() + static_cast<std::ptrdiff_t>(samples * 2);
    bool cut = false, taken = false;
    std::int64_t cutMs = 0;
    std::size_t cutBytes = 0;
    {
        std::lock_guard lock(mu);
        // Stop or mute may have come while the level was measured.
        if (m_muted || m_state == DialogState::Stopped)
            return;
        if (level > static_cast<double>(s.threshold)) {
            inSpeech = true;
            silenceMs = 0;
            speechMs += d;
            speechBuf.insert(speechBuf.end(), frame.begin(), whole);
            return;
        }
        if (!inSpeech)
            return; // no pre-roll: silence before the first voiced frame is not kept
        silenceMs += d;
        speechBuf.insert(speechBuf.end(), frame.begin(), whole);
        if (silenceMs < s.silenceMs)
            return;
        if (speechMs >= s.minSpeechMs) {
            utteranceData u{Bytes(speechBuf.begin(), speechBuf.end()), speechMs, m_state};
            cut = true;
            cutMs = speechMs;
            cutBytes = u.pcm.size();
            taken = utteranceCh->tryPush(u); // never waits
        }
        resetSegmenterLocked();
    }
    if (cut && taken)
        logf("[dialog] Äußerung erkannt: %lldms, %zu bytes", static_cast<long long>(cutMs), cutBytes);
    else if (cut)
        logf("[dialog] utteranceCh voll – Äußerung verworfen");
}

void DialogController::resetSegmenterLocked()
{
    Bytes().swap(speechBuf); // releases the storage
    silenceMs = 0;
    speechMs = 0;
    inSpeech = false;
}

void DialogController::setState(DialogState state)
{
    std::lock_guard lock(mu);
    m_state = state;
}

DialogState DialogController::state() const
{
    std::lock_guard lock(mu);
    return m_state;
}

bool DialogController::muted() const
{
    std::lock_guard lock(mu);
    return m_muted;
}

void DialogController::SetOnRMSLevel(RMSLevelCallback callback)
{
    auto next = callback ? std::make_shared<const RMSLevelCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(mu);
    OnRMSLevel = std::move(next);
}

DialogController::Segmenter DialogController::segmenter() const
{
    std::lock_guard lock(mu);
    return {speechBuf.size(), speechBuf.capacity(), silenceMs, speechMs, inSpeech};
}

bool containsWakeWord(std::string_view transcript, std::string_view wakeWord)
{
    const QString word = QString::fromStdString(trimSpace(wakeWord)).toLower();
    if (word.isEmpty())
        return true;
    const QString text = QString::fromStdString(trimSpace(transcript)).toLower();
    return text.contains(word);
}

} // namespace quorax
