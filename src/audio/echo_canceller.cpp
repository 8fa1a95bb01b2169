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
// The module is told one delay when it starts and keeps it: its filter holds the room's response
// around that delay, and its own delay search covers only a short range around it. Where the echo
// lies later, the reference is held back in front of the module by the difference. A change of the
// echo's delay (a playback path placing its sound a little differently, a device opened anew) then
// moves only that hold-back, and the filter's adaptation is kept: on test signals it removes the
// echo again within 2-3 s of sound, where a new start took longer than 6 s.
class WebRtcCanceller final : public EchoCanceller
{
public:
    explicit WebRtcCanceller(int knownDelayMs)
        : m_held(std::size_t(kMaxEchoDelayMs * kRate / 1000 + kFrameSamples))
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
        hold(ref);
        if (m_nearSpeechFrames > 0)
            --m_nearSpeechFrames;
        else
            follow(m_delay.delayMs());
        if (!m_apm) {
            std::memmove(out, mic, kFrameSamples * sizeof(std::int16_t));
            return;
        }
        readHeld(m_far.data_);
        m_apm->ProcessReverseStream(&m_far);
        std::memcpy(m_near.data_, mic, kFrameSamples * sizeof(std::int16_t));
        m_apm->set_stream_delay_ms(m_apmDelayMs);
        m_apm->ProcessStream(&m_near);
        // Measured before out is written: it may be mic itself.
        if (soundIn(m_far.data_))
            measure(mic, m_near.data_);
        std::memcpy(out, m_near.data_, kFrameSamples * sizeof(std::int16_t));
    }

    std::string_view name() const override { return "webrtc-audio-processing"; }
    int delayMs() const override { return m_apm ? m_apmDelayMs + m_holdMs : -1; }
    bool ready() const override { return m_converged; }

    void nearSpeech() override { m_nearSpeechFrames = kNearSpeechFrames; }

    void placementChanged() override
    {
        if (!m_apm)
            return;
        unverified();
        // A delay the estimate finds now is followed at once.
        m_failedWindows = kFailedWindowsToFollow;
    }

private:
    // The module starts this much short of the echo's delay, so that the echo may also come earlier
    // later on without a new start.
    static constexpr int kSlackMs = 60;
    // Moves of the delay smaller than this the module follows itself.
    static constexpr int kFollowMs = 24;

    void follow(int delay)
    {
        if (delay < 0)
            return;
        if (!m_apm) {
            start(std::max(0, delay - kSlackMs), delay);
            return;
        }
        if (std::abs(delay - delayMs()) <= kFollowMs)
            return;
        // A delay estimate scatters by a step or two and can be thrown off for a moment (the user's
        // voice, a rhythm of the speech); while the echo is removed well, the delay it is removed at
        // is the right one. An echo a few tens of milliseconds off is still removed by 20-25 dB,
        // much of it by the module's suppressor, which then also takes the user's voice out.
        if (m_converged && m_failedWindows < kFailedWindowsToFollow)
            return;
        const int hold = delay - m_apmDelayMs;
        if (hold < 0 || hold > kMaxEchoDelayMs) {
            start(std::max(0, delay - kSlackMs), delay);
            return;
        }
        m_holdMs = hold;
        unverified();
        m_failedWindows = 0;
    }

    // The filter still fits the room, but whether the echo is removed at the delay of now is to be
    // measured: one stretch that passes does, once the filter had adapted.
    void unverified()
    {
        m_converged = false;
        m_passedWindows = 0;
        m_micEnergy = m_outEnergy = 0;
        m_leakedFrame = false;
        m_measuredMs = 0;
    }

    void start(int toldMs, int delay)
    {
        webrtc::Config config;
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        m_apm.reset(webrtc::AudioProcessing::Create(config));
        m_apm->echo_cancellation()->enable_drift_compensation(false);
        m_apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
        m_apm->echo_cancellation()->Enable(true);
        m_apm->high_pass_filter()->Enable(true);
        m_apmDelayMs = toldMs;
        m_holdMs = delay - toldMs;
        m_adapted = false;
        unverified();
        m_failedWindows = 0;
    }

    void hold(const std::int16_t* ref)
    {
        for (int i = 0; i < kFrameSamples; ++i) {
            m_held[m_heldAt] = ref[i];
            m_heldAt = (m_heldAt + 1) % m_held.size();
        }
    }
    // The frame that entered m_holdMs ago.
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

    // The echo counts as taken out once three stretches of kConvergeMs of sound in a row come out at
    // least kConvergedRatio below what went in (one, once the filter has adapted); stretches that
    // keep coming out above kWellRatio afterwards let a new delay be followed.
    void measure(const std::int16_t* mic, const std::int16_t* out)
    {
        double micEnergy = 0, outEnergy = 0;
        for (int i = 0; i < kFrameSamples; ++i) {
            micEnergy += double(mic[i]) * mic[i];
            outEnergy += double(out[i]) * out[i];
        }
        m_micEnergy += micEnergy;
        m_outEnergy += outEnergy;
        // A stretch can pass on average while the echo of its loudest syllable comes through.
        if (micEnergy > kLoudFrame && outEnergy * kFrameRatio > micEnergy)
            m_leakedFrame = true;
        if ((m_measuredMs += 10) < kConvergeMs)
            return;
        const bool passed = m_micEnergy >= m_outEnergy * kConvergedRatio && !m_leakedFrame;
        m_leakedFrame = false;
        if (m_micEnergy >= m_outEnergy * kWellRatio)
            m_failedWindows = 0;
        else if (m_nearSpeechFrames == 0)
            ++m_failedWindows;
        if (!m_converged) {
            m_passedWindows = passed ? m_passedWindows + 1 : 0;
            m_converged = m_passedWindows >= (m_adapted ? 1 : kConvergedWindows);
            m_adapted = m_adapted || m_converged;
        }
        m_micEnergy = m_outEnergy = 0;
        m_measuredMs = 0;
    }
    // Ready at 24 dB: what is left of the echo then stays well under the share of the microphone's
    // level that counts as the user's voice. Aligned, the module removes 40 dB and more, though single
    // stretches (an onset, a pause) come out lower; below 20 dB the delay it works at is in doubt.
    // (Following the estimate below 30 dB moved the delay back and forth by its scatter and held
    // the module near 30 dB.)
    static constexpr double kConvergedRatio = 251; // 24 dB
    static constexpr double kWellRatio = 100;      // 20 dB
    // Every frame of sound in a passing stretch comes out at least 18 dB down.
    static constexpr double kFrameRatio = 63;
    static constexpr double kLoudFrame = double(kFrameSamples) * 300 * 300;
    static constexpr int kConvergedWindows = 3; // in a row: the suppressor settles after the filter
    // Two stretches in a row: the user's voice over the answer fails a stretch too, and is to be
    // heard within one.
    static constexpr int kFailedWindowsToFollow = 2;
    static constexpr int kNearSpeechFrames = 50; // 0.5 s

    EchoDelayEstimator m_delay;
    std::vector<std::int16_t> m_held;
    std::size_t m_heldAt = 0;
    int m_holdMs = 0;
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    webrtc::AudioFrame m_far, m_near;
    int m_apmDelayMs = -1;
    bool m_converged = false;
    bool m_adapted = false; // converged once since the module started
    int m_passedWindows = 0;
    int m_failedWindows = 0;
    int m_nearSpeechFrames = 0;
    double m_micEnergy = 0, m_outEnergy = 0;
    bool m_leakedFrame = false;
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
