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
class WebRtcCanceller final : public EchoCanceller
{
public:
    explicit WebRtcCanceller(int knownDelayMs)
    {
        m_delay.assume(knownDelayMs);
        for (webrtc::AudioFrame* f : {&m_far, &m_near}) {
            f->sample_rate_hz_ = kRate;
            f->num_channels_ = 1;
            f->samples_per_channel_ = kFrameSamples;
        }
    }

    void process(const std::int16_t* mic, const std::int16_t* ref, std::int16_t* out) override
    {
        m_delay.add(mic, ref);
        // The module's own delay search covers only a short range around the delay it starts with,
        // and it does not follow a large change of the delay it is told: it starts anew then.
        const int delay = m_delay.delayMs();
        if (delay >= 0 && (!m_apm || std::abs(delay - m_apmDelayMs) > kRestartMs))
            start(delay);
        if (!m_apm) {
            std::memmove(out, mic, kFrameSamples * sizeof(std::int16_t));
            return;
        }
        std::memcpy(m_far.data_, ref, kFrameSamples * sizeof(std::int16_t));
        m_apm->ProcessReverseStream(&m_far);
        std::memcpy(m_near.data_, mic, kFrameSamples * sizeof(std::int16_t));
        m_apm->set_stream_delay_ms(m_apmDelayMs);
        m_apm->ProcessStream(&m_near);
        // Measured before out is written: it may be mic itself.
        if (!m_converged && soundIn(ref))
            checkConverged(mic, m_near.data_);
        std::memcpy(out, m_near.data_, kFrameSamples * sizeof(std::int16_t));
    }

    std::string_view name() const override { return "webrtc-audio-processing"; }
    int delayMs() const override { return m_apm ? m_apmDelayMs : -1; }
    bool ready() const override { return m_converged; }

private:
    static constexpr int kRestartMs = 40;

    void start(int delayMs)
    {
        webrtc::Config config;
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        m_apm.reset(webrtc::AudioProcessing::Create(config));
        m_apm->echo_cancellation()->enable_drift_compensation(false);
        m_apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
        m_apm->echo_cancellation()->Enable(true);
        m_apm->high_pass_filter()->Enable(true);
        m_apmDelayMs = delayMs;
        m_converged = false;
        m_passedWindows = 0;
        m_micEnergy = m_outEnergy = 0;
        m_measuredMs = 0;
    }

    // The echo counts as taken out once three stretches of kConvergeMs of sound in a row come out at
    // least 18 dB below what went in.
    void checkConverged(const std::int16_t* mic, const std::int16_t* out)
    {
        for (int i = 0; i < kFrameSamples; ++i) {
            m_micEnergy += double(mic[i]) * mic[i];
            m_outEnergy += double(out[i]) * out[i];
        }
        if ((m_measuredMs += 10) < kConvergeMs)
            return;
        m_passedWindows = m_micEnergy >= m_outEnergy * kConvergedRatio ? m_passedWindows + 1 : 0;
        m_converged = m_passedWindows >= kConvergedWindows;
        m_micEnergy = m_outEnergy = 0;
        m_measuredMs = 0;
    }
    static constexpr double kConvergedRatio = 63; // 18 dB
    static constexpr int kConvergedWindows = 3;   // in a row: the suppressor settles after the filter

    EchoDelayEstimator m_delay;
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    webrtc::AudioFrame m_far, m_near;
    int m_apmDelayMs = -1;
    bool m_converged = false;
    int m_passedWindows = 0;
    double m_micEnergy = 0, m_outEnergy = 0;
    int m_measuredMs = 0;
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
