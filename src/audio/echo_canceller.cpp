#include "audio/echo_canceller.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#ifdef QUORAX_HAVE_WEBRTC_AEC
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#endif
#ifdef QUORAX_HAVE_SPEEXDSP
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#endif

namespace quorax {

EchoDelayEstimator::EchoDelayEstimator()
    : m_mic(std::size_t(kWindowSteps + kMaxLagSteps)), m_ref(std::size_t(kWindowSteps + kMaxLagSteps))
{}

void EchoDelayEstimator::assume(int delayMs)
{
    if (delayMs >= 0)
        m_delaySteps = std::min(kMaxLagSteps, delayMs * EchoCanceller::kRate / 1000 / kStepSamples);
}

void EchoDelayEstimator::add(const std::int16_t* mic, const std::int16_t* ref)
{
    for (int i = 0; i < EchoCanceller::kFrameSamples; ++i) {
        m_micAcc += double(mic[i]) * double(mic[i]);
        m_refAcc += double(ref[i]) * double(ref[i]);
        if (++m_accSamples < kStepSamples)
            continue;
        const std::size_t size = m_mic.size();
        const std::size_t at = (m_head + m_filled) % size;
        m_mic[at] = float(std::sqrt(m_micAcc / kStepSamples));
        m_ref[at] = float(std::sqrt(m_refAcc / kStepSamples));
        if (m_filled < size)
            ++m_filled;
        else
            m_head = (m_head + 1) % size;
        m_micAcc = m_refAcc = 0;
        m_accSamples = 0;
        // The first looks come before the whole range of delays has been heard: they search what
        // has.
        if (++m_sinceLook >= kLookSteps && m_filled >= std::size_t(kWindowSteps + kLookSteps)) {
            m_sinceLook = 0;
            estimate();
        }
    }
}

void EchoDelayEstimator::estimate()
{
    const std::size_t size = m_mic.size();
    // The envelopes' changes, not their levels: an onset of sound in both matches only where they
    // line up, while levels match broadly around it.
    const auto ref = [&](int i) {
        return double(m_ref[(m_head + std::size_t(i) + 1) % size]) -
               double(m_ref[(m_head + std::size_t(i)) % size]);
    };
    const auto mic = [&](int i) {
        return double(m_mic[(m_head + std::size_t(i) + 1) % size]) -
               double(m_mic[(m_head + std::size_t(i)) % size]);
    };
    // The reference's oldest stretch against the microphone that many steps later.
    constexpr int n = kWindowSteps - 1;
    double refLevel = 0, refVar = 0;
    for (int i = 0; i < kWindowSteps; ++i)
        refLevel += m_ref[(m_head + std::size_t(i)) % size];
    refLevel /= kWindowSteps;
    for (int i = 0; i < n; ++i)
        refVar += ref(i) * ref(i);
    // Too little sound to tell: what was known stays.
    if (refLevel < 30 || refVar <= 0)
        return;
    const int maxLag = std::min(kMaxLagSteps, int(m_filled) - kWindowSteps - 1);
    int best = -1;
    double bestScore = 0;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double cov = 0, micVar = 0;
        for (int i = 0; i < n; ++i) {
            const double m = mic(i + lag);
            cov += ref(i) * m;
            micVar += m * m;
        }
        if (micVar <= 0)
            continue;
        const double score = cov / std::sqrt(refVar * micVar);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    // The echo of speech follows its reference closely; a weak match is the user's voice or noise,
    // and a best match at the end of a range not yet fully heard may lie beyond it.
    if (best < 0 || bestScore < 0.5 || (maxLag < kMaxLagSteps && best > maxLag - 3)) {
        m_candidate = -1;
        return;
    }
    // Looks scatter by a few steps; the canceller follows small changes itself, and every change of
    // the delay it is told makes it adapt anew.
    constexpr int kAgree = 3;
    const bool agree = m_candidate >= 0 && std::abs(best - m_candidate) <= kAgree;
    if ((agree || bestScore >= 0.85) && (m_delaySteps < 0 || std::abs(best - m_delaySteps) > kAgree))
        m_delaySteps = agree ? (best + m_candidate) / 2 : best;
    m_candidate = best;
}

namespace {

// Whether a reference frame holds sound the filter can adapt to.
[[maybe_unused]] bool soundIn(const std::int16_t* ref)
{
    std::int64_t sum = 0;
    for (int i = 0; i < EchoCanceller::kFrameSamples; ++i)
        sum += std::int64_t(ref[i]) * ref[i];
    return sum > std::int64_t(EchoCanceller::kFrameSamples) * 100 * 100;
}

#ifdef QUORAX_HAVE_WEBRTC_AEC
double frameEnergy(const std::int16_t* s)
{
    double e = 0;
    for (int i = 0; i < EchoCanceller::kFrameSamples; ++i)
        e += double(s[i]) * s[i];
    return e;
}

// WebRTC's module at one delay. Its own delay search covers only a short range around the delay it
// is told, and it does not follow a large change of it: the canceller below does.
class WebRtcModule
{
public:
    explicit WebRtcModule(int toldMs) : m_toldMs(toldMs)
    {
        webrtc::Config config;
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        m_apm.reset(webrtc::AudioProcessing::Create(config));
        m_apm->echo_cancellation()->enable_drift_compensation(false);
        m_apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
        m_apm->echo_cancellation()->Enable(true);
        m_apm->high_pass_filter()->Enable(true);
        for (webrtc::AudioFrame* f : {&m_far, &m_near}) {
            f->sample_rate_hz_ = EchoCanceller::kRate;
            f->num_channels_ = 1;
            f->samples_per_channel_ = EchoCanceller::kFrameSamples;
        }
    }

    // Cleans one frame; the result is out().
    void process(const std::int16_t* mic, const std::int16_t* ref, bool sound)
    {
        constexpr std::size_t bytes = EchoCanceller::kFrameSamples * sizeof(std::int16_t);
        std::memcpy(m_far.data_, ref, bytes);
        m_apm->ProcessReverseStream(&m_far);
        std::memcpy(m_near.data_, mic, bytes);
        m_apm->set_stream_delay_ms(m_toldMs);
        m_apm->ProcessStream(&m_near);
        if (!m_converged && sound)
            checkConverged(mic);
    }
    const std::int16_t* out() const { return m_near.data_; }
    int toldMs() const { return m_toldMs; }
    bool converged() const { return m_converged; }
    bool adapted() const { return m_adapted; }
    // The reference may now reach it at another delay: whether the echo is taken out is measured anew.
    void reverify()
    {
        m_converged = false;
        m_passedWindows = 0;
        m_micEnergy = m_outEnergy = 0;
        m_leakedFrame = false;
        m_measuredMs = 0;
    }

private:
    // The echo counts as taken out once three stretches of kConvergeMs of sound in a row come out at
    // least 18 dB below what went in.
    void checkConverged(const std::int16_t* mic)
    {
        const double micEnergy = frameEnergy(mic), outEnergy = frameEnergy(m_near.data_);
        m_micEnergy += micEnergy;
        m_outEnergy += outEnergy;
        // A stretch can pass on average while the echo of its loudest syllable comes through.
        if (micEnergy > kLoudFrame && outEnergy * kConvergedRatio > micEnergy)
            m_leakedFrame = true;
        if ((m_measuredMs += 10) < EchoCanceller::kConvergeMs)
            return;
        const bool passed = m_micEnergy >= m_outEnergy * kConvergedRatio && !m_leakedFrame;
        m_passedWindows = passed ? m_passedWindows + 1 : 0;
        m_leakedFrame = false;
        m_converged = m_passedWindows >= kConvergedWindows;
        m_adapted = m_adapted || m_converged;
        m_micEnergy = m_outEnergy = 0;
        m_measuredMs = 0;
    }
    static constexpr double kConvergedRatio = 63; // 18 dB
    static constexpr int kConvergedWindows = 3;   // in a row: the suppressor settles after the filter
    static constexpr double kLoudFrame = double(EchoCanceller::kFrameSamples) * 1000 * 1000;

    const int m_toldMs;
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    webrtc::AudioFrame m_far, m_near;
    bool m_converged = false;
    bool m_adapted = false;
    bool m_leakedFrame = false;
    int m_passedWindows = 0;
    double m_micEnergy = 0, m_outEnergy = 0;
    int m_measuredMs = 0;
};

// The module is told a little less than the echo's delay and the reference is held back by the
// rest, so that a later move of the delay, either way, is followed by holding it back more or less:
// the module keeps the filter it has adapted. Until it works, it starts anew at every delay the
// estimator finds. Once it has worked, a new delay is only tried: a fresh module runs beside it at
// that delay, and the delay is taken over when that one leaves clearly less of the microphone's
// signal than the working one. The user's voice over the echo moves the estimate now and then but
// never makes the trial better (the voice is in both); a real move of the echo makes the working
// module leak and the trial win. While the trial leaves clearly less, the working module is not
// trusted.
class WebRtcCanceller final : public EchoCanceller
{
public:
    explicit WebRtcCanceller(int knownDelayMs)
        : m_held(std::size_t(kMaxEchoDelayMs * kRate / 1000 + kFrameSamples)), m_heldFrame(kFrameSamples)
    {
        m_delay.assume(knownDelayMs);
    }

    void process(const std::int16_t* mic, const std::int16_t* ref, std::int16_t* out) override
    {
        m_delay.add(mic, ref);
        hold(ref);
        follow(m_delay.delayMs());
        if (!m_main) {
            std::memmove(out, mic, kFrameSamples * sizeof(std::int16_t));
            return;
        }
        const bool sound = soundIn(ref);
        readHeld(m_heldFrame.data());
        m_main->process(mic, m_heldFrame.data(), sound);
        if (m_trial) {
            m_trial->process(mic, ref, sound);
            judgeTrial(sound);
        }
        std::memcpy(out, m_main->out(), kFrameSamples * sizeof(std::int16_t));
    }

    std::string_view name() const override { return "webrtc-audio-processing"; }
    int delayMs() const override { return m_main ? m_main->toldMs() + m_holdMs : -1; }
    void verifyAgain() override
    {
        if (m_main)
            m_main->reverify();
    }
    bool ready() const override { return m_main && m_main->converged() && !m_mainDoubted; }

private:
    // The module is told this much less than the delay found first.
    static constexpr int kSlackMs = 60;
    // Moves of the delay smaller than this the module follows itself.
    static constexpr int kFollowMs = 24;
    static constexpr int kJudgeMs = 200;
    static constexpr double kBetterRatio = 2; // 3 dB
    static constexpr int kWinsToTake = 2;     // stretches in a row
    static constexpr int kTrialMs = 4000;     // of sound; then the trial's delay is given up

    static bool near(int a, int b) { return b >= 0 && std::abs(a - b) <= kFollowMs; }

    void follow(int delay)
    {
        if (delay < 0)
            return;
        if (!m_main || (!m_main->adapted() && !near(delay, delayMs()))) {
            start(delay);
            return;
        }
        if (near(delay, delayMs())) {
            endTrial(); // the estimate came back
            return;
        }
        if ((!m_trial || !near(delay, m_trial->toldMs())) && !near(delay, m_rejectedMs)) {
            endTrial();
            m_trial = std::make_unique<WebRtcModule>(delay);
        }
    }

    void start(int delay)
    {
        m_main = std::make_unique<WebRtcModule>(std::max(0, delay - kSlackMs));
        m_holdMs = delay - m_main->toldMs();
        m_rejectedMs = -1;
        endTrial();
    }

    void endTrial()
    {
        m_trial.reset();
        m_mainDoubted = false;
        m_mainEnergy = m_trialEnergy = 0;
        m_judgedMs = m_trialMs = m_wins = 0;
    }

    void judgeTrial(bool sound)
    {
        if (!sound)
            return;
        m_mainEnergy += frameEnergy(m_main->out());
        m_trialEnergy += frameEnergy(m_trial->out());
        m_trialMs += 10;
        if ((m_judgedMs += 10) < kJudgeMs)
            return;
        const bool better = m_trialEnergy * kBetterRatio < m_mainEnergy;
        m_mainEnergy = m_trialEnergy = 0;
        m_judgedMs = 0;
        m_wins = better ? m_wins + 1 : 0;
        m_mainDoubted = better;
        if (m_wins >= kWinsToTake) {
            take();
            return;
        }
        if (m_trialMs >= kTrialMs) {
            m_rejectedMs = m_trial->toldMs();
            endTrial();
        }
    }

    // The trial's delay is the echo's now: the working module follows it by the reference's hold,
    // or the trial takes over where it has already taken the echo out or the hold cannot reach.
    void take()
    {
        const int delay = m_trial->toldMs();
        const int hold = delay - m_main->toldMs();
        if (m_trial->converged() || hold < 0 || hold > kMaxEchoDelayMs) {
            m_main = std::move(m_trial);
            m_holdMs = 0;
        } else {
            m_holdMs = hold;
            m_main->reverify();
        }
        m_rejectedMs = -1;
        endTrial();
    }

    void hold(const std::int16_t* ref)
    {
        for (int i = 0; i < kFrameSamples; ++i) {
            m_held[m_heldAt] = ref[i];
            m_heldAt = (m_heldAt + 1) % m_held.size();
        }
    }
    // The reference frame that came m_holdMs ago.
    void readHeld(std::int16_t* frame) const
    {
        const std::size_t size = m_held.size();
        std::size_t from = (m_heldAt + size * 2 - std::size_t(kFrameSamples) -
                            std::size_t(m_holdMs) * std::size_t(kRate) / 1000) %
                           size;
        for (int i = 0; i < kFrameSamples; ++i) {
            frame[i] = m_held[from];
            from = (from + 1) % size;
        }
    }

    EchoDelayEstimator m_delay;
    std::vector<std::int16_t> m_held; // the reference of the last kMaxEchoDelayMs, a ring
    std::size_t m_heldAt = 0;
    std::vector<std::int16_t> m_heldFrame;
    int m_holdMs = 0;
    std::unique_ptr<WebRtcModule> m_main, m_trial;
    int m_rejectedMs = -1;
    bool m_mainDoubted = false;
    double m_mainEnergy = 0, m_trialEnergy = 0;
    int m_judgedMs = 0, m_trialMs = 0, m_wins = 0;
};
#endif

#ifdef QUORAX_HAVE_SPEEXDSP
class SpeexCanceller final : public EchoCanceller
{
public:
    explicit SpeexCanceller(int knownDelayMs)
        : m_echo(speex_echo_state_init(kFrameSamples, kRate * kMaxEchoDelayMs / 1000)),
          m_pre(speex_preprocess_state_init(kFrameSamples, kRate))
    {
        m_delay.assume(knownDelayMs);
        int rate = kRate;
        speex_echo_ctl(m_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        // The preprocessor removes the echo the adaptive filter leaves.
        speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_ECHO_STATE, m_echo);
        int off = 0;
        speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_AGC, &off);
        int on = 1;
        speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    }
    ~SpeexCanceller() override
    {
        speex_preprocess_state_destroy(m_pre);
        speex_echo_state_destroy(m_echo);
    }
    SpeexCanceller(const SpeexCanceller&) = delete;
    SpeexCanceller& operator=(const SpeexCanceller&) = delete;

    void process(const std::int16_t* mic, const std::int16_t* ref, std::int16_t* out) override
    {
        // The filter spans kMaxEchoDelayMs from the reference on; it finds the delay itself.
        m_delay.add(mic, ref);
        spx_int16_t cleaned[kFrameSamples];
        speex_echo_cancellation(m_echo, mic, ref, cleaned);
        speex_preprocess_run(m_pre, cleaned);
        std::memcpy(out, cleaned, sizeof cleaned);
        if (m_adaptedMs < kConvergeMs && soundIn(ref))
            m_adaptedMs += 10;
    }

    std::string_view name() const override { return "speexdsp"; }
    int delayMs() const override { return m_delay.delayMs(); }
    bool ready() const override { return m_delay.delayMs() >= 0 && m_adaptedMs >= kConvergeMs; }

private:
    EchoDelayEstimator m_delay;
    int m_adaptedMs = 0;
    SpeexEchoState* m_echo;
    SpeexPreprocessState* m_pre;
};
#endif

} // namespace

std::unique_ptr<EchoCanceller> newEchoCanceller(EchoCancellerKind kind, [[maybe_unused]] int knownDelayMs)
{
    switch (kind) {
    case EchoCancellerKind::WebRtc:
#ifdef QUORAX_HAVE_WEBRTC_AEC
        return std::make_unique<WebRtcCanceller>(knownDelayMs);
#else
        return nullptr;
#endif
    case EchoCancellerKind::Speex:
#ifdef QUORAX_HAVE_SPEEXDSP
        return std::make_unique<SpeexCanceller>(knownDelayMs);
#else
        return nullptr;
#endif
    }
    return nullptr;
}

std::unique_ptr<EchoCanceller> newEchoCanceller(int knownDelayMs)
{
    if (!echoCancellationAvailable())
        return nullptr;
    return newEchoCanceller(EchoCancellerKind::WebRtc, knownDelayMs);
}

bool echoCancellationAvailable()
{
#if defined(QUORAX_HAVE_SPEEXDSP) && defined(QUORAX_HAVE_WEBRTC_AEC)
    return true;
#else
    return false;
#endif
}

} // namespace quorax
