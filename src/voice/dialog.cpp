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
    : m_audio(std::move(audio)), m_cfg(std::move(cfg)), m_app(std::move(app)),
      m_utteranceCh(std::move(utteranceCh))
{}

Error DialogController::Start()
{
    const bool wakeWord = m_cfg->read([](const Config& c) { return c.WakeWordEnabled; });
    std::lock_guard lock(m_mu);
    m_state = wakeWord ? DialogState::WaitingForWakeWord : DialogState::Listening;
    m_muted = false;
    return startLocked(wakeWord);
}

Error DialogController::StartListening()
{
    const bool wakeWord = m_cfg->read([](const Config& c) { return c.WakeWordEnabled; });
    std::lock_guard lock(m_mu);
    m_state = DialogState::Listening;
    return startLocked(wakeWord);
}

// Called with m_mu held. A capture callback that arrives meanwhile waits for m_mu.
Error DialogController::startLocked(bool wakeWordEnabled)
{
    if (!m_audio) {
        Error err("Audio nicht verfügbar");
        logf("[dialog] Mic-Start Fehler: %s", err.text().c_str());
        return err;
    }
    // The consumer holds the controller weakly: a frame that arrives after the owner let go of it is
    // dropped.
    std::weak_ptr<DialogController> self = weak_from_this();
    m_audio->SetOnMicData([self](Bytes frame) {
        if (auto c = self.lock())
            c->processMicFrame(frame);
    });
    if (!m_audio->IsRecording()) {
        const bool interruptible = m_makeCanceller && m_cfg->read([](const Config& c) { return c.BargeIn; });
        if (Error err = m_audio->StartRecording(interruptible ? AudioManager::CapturePeriod::Short
                                                              : AudioManager::CapturePeriod::Long)) {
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
        std::lock_guard lock(m_mu);
        m_state = DialogState::Stopped;
    }
    // A consumer waiting on the queue alone wakes up too.
    m_utteranceCh->close();
    m_doneCh.fire();
    if (m_audio) {
        m_audio->StopRecording(); // never under m_mu: it waits for a running capture callback
        switchReference(false);
    }
    logf("[dialog] Beendet");
}

void DialogController::FlushAndStop()
{
    const std::int64_t minSpeechMs = m_cfg->read([](const Config& c) { return c.MinSpeechMs; });
    utteranceData taken;
    {
        std::lock_guard lock(m_mu);
        taken.pcm = std::move(m_speechBuf);
        taken.durationMs = m_speechMs;
        taken.state = m_state;
        resetSegmenterLocked();
        m_state = DialogState::Stopped;
    }
    if (m_audio) {
        m_audio->StopRecording(); // after this no capture callback of this recording runs any more
        switchReference(false);
    }
    if (!taken.pcm.empty() && taken.durationMs >= minSpeechMs)
        m_utteranceCh->tryPush(taken); // dropped silently when the queue is full
    m_utteranceCh->close();
    // Only now: whoever wakes up on the signal finds the last utterance already queued.
    m_doneCh.fire();
    logf("[dialog] Beendet (flush)");
}

void DialogController::MuteWhileSpeaking(bool muted)
{
    const bool wakeWord = m_cfg->read([](const Config& c) { return c.WakeWordEnabled; });
    std::lock_guard lock(m_mu);
    // The user is speaking over the answer: that utterance is recorded to its end.
    if (m_interrupting)
        return;
    m_muted = muted;
    if (!muted && wakeWord) {
        m_state = DialogState::WaitingForWakeWord;
        resetSegmenterLocked();
    }
}

void DialogController::OnWakeWordDetected()
{
    {
        std::lock_guard lock(m_mu);
        m_state = DialogState::Listening;
        resetSegmenterLocked();
    }
    if (m_app.SetAvatarMode)
        m_app.SetAvatarMode(AvatarMode::Listening);
    if (m_app.AddChatMessage)
        m_app.AddChatMessage("status", "🎤 Quorax hört…");
    logf("[dialog] Wake-Word erkannt");
}

void DialogController::processMicFrame(const Bytes& input)
{
    struct Settings
    {
        std::int64_t silenceMs, minSpeechMs, threshold;
        bool bargeIn;
    };
    const Settings s = m_cfg->read([](const Config& c) {
        return Settings{c.SilenceMs, c.MinSpeechMs, c.VADThreshold, c.BargeIn};
    });

    // The program's own sound, or its echo, is in the room: what the microphone hears now is not the
    // user, and neither is an utterance that runs into it; unless the echo is taken out.
    const bool ownSound = m_audio && m_audio->soundActivity()->audible();
    const bool interruptible = s.bargeIn && m_makeCanceller && m_audio;
    switchReference(interruptible);
    Bytes cleaned;
    bool echoRemoved = false;
    if (interruptible) {
        cleaned = input;
        echoRemoved = cancelEcho(cleaned, ownSound);
    }
    const Bytes& frame = interruptible ? cleaned : input;

    const std::size_t samples = frame.size() / 2;
    std::int64_t d = static_cast<std::int64_t>(samples) * 1000 / 16000;
    if (d == 0)
        d = 10;
    const double level = frameLevel(frame.data(), frame.size());

    std::shared_ptr<const RMSLevelCallback> onLevel;
    bool interrupted = false;
    {
        std::lock_guard lock(m_mu);
        if (m_state == DialogState::Stopped)
            return;
        if (!ownSound) {
            m_overSoundMs = 0;
            Bytes().swap(m_preRoll);
        }
        if (!m_interrupting) {
            if (echoRemoved) {
                interrupted = detectInterruptionLocked(frame, level, frameLevel(input.data(), input.size()),
                                                       d, s.threshold);
                if (!interrupted)
                    return;
            } else if (m_muted) {
                return;
            } else if (ownSound) {
                if (m_inSpeech)
                    resetSegmenterLocked();
                return;
            }
        }
        onLevel = m_onRMSLevel;
    }
    if (interrupted) {
        logf("[dialog] Unterbrechung: Sprache über der eigenen Wiedergabe erkannt");
        if (m_canceller)
            m_canceller->verifyAgain();
        if (m_app.Interrupted)
            m_app.Interrupted();
        return; // the frame is part of the utterance already
    }

    if (onLevel)
        (*onLevel)(level, static_cast<int>(d));

    // Only whole samples enter an utterance: an odd byte would shift every later sample.
    const auto whole = frame.begin() + static_cast<std::ptrdiff_t>(samples * 2);
    bool cut = false, taken = false;
    std::int64_t cutMs = 0;
    std::size_t cutBytes = 0;
    {
        std::lock_guard lock(m_mu);
        // Stop or mute may have come while the level was measured.
        if (m_state == DialogState::Stopped || (m_muted && !m_interrupting))
            return;
        if (level > static_cast<double>(s.threshold)) {
            m_inSpeech = true;
            m_silenceMs = 0;
            m_speechMs += d;
            m_speechBuf.insert(m_speechBuf.end(), frame.begin(), whole);
            return;
        }
        if (!m_inSpeech)
            return; // no pre-roll: silence before the first voiced frame is not kept
        m_silenceMs += d;
        m_speechBuf.insert(m_speechBuf.end(), frame.begin(), whole);
        if (m_silenceMs < s.silenceMs)
            return;
        if (m_speechMs >= s.minSpeechMs) {
            utteranceData u{Bytes(m_speechBuf.begin(), m_speechBuf.end()), m_speechMs, m_state};
            cut = true;
            cutMs = m_speechMs;
            cutBytes = u.pcm.size();
            taken = m_utteranceCh->tryPush(u); // never waits
        }
        resetSegmenterLocked();
    }
    if (cut && taken)
        logf("[dialog] Äußerung erkannt: %lldms, %zu bytes", static_cast<long long>(cutMs), cutBytes);
    else if (cut)
        logf("[dialog] utteranceCh voll – Äußerung verworfen");
}

bool DialogController::cancelEcho(Bytes& frame, bool ownSound)
{
    const std::shared_ptr<EchoReference>& reference = m_audio->soundActivity()->reference();
    const std::size_t samples = frame.size() / 2;
    const std::int64_t at = m_captureClock.place(reference->now(), samples);
    if (!ownSound)
        return false;
    if (!m_canceller) {
        m_canceller = m_makeCanceller(reference->knownDelayMs());
        if (!m_canceller)
            return false;
        logf("[dialog] Echounterdrückung: %.*s", static_cast<int>(m_canceller->name().size()),
             m_canceller->name().data());
    }
    if (const std::uint32_t placements = reference->placements(); placements != m_placements) {
        m_placements = placements;
        m_canceller->verifyAgain();
    }
    constexpr std::size_t n = EchoCanceller::kFrameSamples;
    m_refFrame.resize(n);
    m_micFrame.resize(n);
    // A frame of another length leaves its last part as it was.
    for (std::size_t i = 0; i + n <= samples; i += n) {
        std::uint8_t* bytes = frame.data() + i * 2;
        for (std::size_t k = 0; k < n; ++k)
            m_micFrame[k] =
                static_cast<std::int16_t>(std::uint16_t(bytes[2 * k]) | std::uint16_t(bytes[2 * k + 1]) << 8);
        reference->read(at + std::int64_t(i), m_refFrame.data(), n);
        m_canceller->process(m_micFrame.data(), m_refFrame.data(), m_micFrame.data());
        for (std::size_t k = 0; k < n; ++k) {
            const auto v = static_cast<std::uint16_t>(m_micFrame[k]);
            bytes[2 * k] = static_cast<std::uint8_t>(v & 0xff);
            bytes[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
    // Until the canceller has found the echo and adapted to the room it lets it through.
    if (!m_canceller->ready())
        return false;
    const int delay = m_canceller->delayMs();
    if (reference->knownDelayMs() != delay) {
        logf("[dialog] Echo %d ms hinter der Wiedergabe", delay);
        reference->rememberDelay(delay);
    }
    return true;
}

bool DialogController::detectInterruptionLocked(const Bytes& cleaned, double level, double rawLevel,
                                                std::int64_t ms, std::int64_t threshold)
{
    // What was said just before the speech was recognised as such belongs to the utterance.
    constexpr std::size_t keep = std::size_t(kPreRollMs + kInterruptSpeechMs * 4) * 32;
    m_preRoll.insert(m_preRoll.end(), cleaned.begin(),
                     cleaned.begin() + std::ptrdiff_t(cleaned.size() / 2 * 2));
    if (m_preRoll.size() > keep)
        m_preRoll.erase(m_preRoll.begin(), m_preRoll.end() - std::ptrdiff_t(keep));
    // The user's voice is what the canceller leaves nearly as it came in; echo it could not remove
    // entirely still comes out far below the microphone's level (kUserShare).
    const bool voice = level > static_cast<double>(threshold) && level >= rawLevel * kUserShare;
    // Voice counts up, silence counts down at half the pace: a click does not add up, the short
    // pause between two words does not start again.
    if (voice)
        m_overSoundMs += ms;
    else
        m_overSoundMs = std::max<std::int64_t>(0, m_overSoundMs - ms / 2);
    if (m_overSoundMs < kInterruptSpeechMs)
        return false;
    m_interrupting = true;
    m_muted = false;
    m_state = DialogState::Listening;
    m_speechBuf = std::move(m_preRoll);
    m_preRoll = Bytes();
    m_inSpeech = true;
    m_speechMs = m_overSoundMs;
    m_silenceMs = 0;
    m_overSoundMs = 0;
    return true;
}

void DialogController::switchReference(bool on)
{
    std::lock_guard lock(m_refMu);
    if (on == m_referenceOn)
        return;
    m_referenceOn = on;
    m_audio->soundActivity()->reference()->setEnabled(on);
    // One placement of the program's sound for the whole dialog: a device opened anew places it a
    // little differently, and settles for a while.
    m_audio->KeepPlaybackOpen(on);
    if (!on) {
        m_captureClock.reset();
        m_canceller.reset();
    }
}

void DialogController::allowInterrupting(CancellerFactory makeCanceller)
{
    m_makeCanceller = std::move(makeCanceller);
}

bool DialogController::interrupting() const
{
    std::lock_guard lock(m_mu);
    return m_interrupting;
}

void DialogController::resetSegmenterLocked()
{
    Bytes().swap(m_speechBuf); // releases the storage
    m_silenceMs = 0;
    m_speechMs = 0;
    m_inSpeech = false;
    m_interrupting = false;
}

void DialogController::setState(DialogState state)
{
    std::lock_guard lock(m_mu);
    m_state = state;
}

DialogState DialogController::state() const
{
    std::lock_guard lock(m_mu);
    return m_state;
}

bool DialogController::muted() const
{
    std::lock_guard lock(m_mu);
    return m_muted;
}

void DialogController::SetOnRMSLevel(RMSLevelCallback callback)
{
    auto next = callback ? std::make_shared<const RMSLevelCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(m_mu);
    m_onRMSLevel = std::move(next);
}

DialogController::Segmenter DialogController::segmenter() const
{
    std::lock_guard lock(m_mu);
    return {m_speechBuf.size(), m_speechBuf.capacity(), m_silenceMs, m_speechMs, m_inSpeech};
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
