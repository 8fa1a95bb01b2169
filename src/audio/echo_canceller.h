#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quorax {

// Removes the program's own sound from the microphone's signal. Works on frames of 10 ms at the
// capture rate (160 samples of 16-bit mono at 16 000 Hz): the microphone's frame and the reference,
// what the program handed to its speakers over the same 10 ms. The echo reaches the microphone later
// than its reference (the device's and the sound server's latency, the room, the capture path); the
// canceller finds and follows that delay itself, up to kMaxEchoDelayMs. One thread at a time.
class EchoCanceller
{
public:
    static constexpr int kFrameSamples = 160;
    static constexpr int kRate = 16000;
    static constexpr int kMaxEchoDelayMs = 500;

    virtual ~EchoCanceller() = default;

    // Writes the cleaned frame to out, which may be mic itself.
    virtual void process(const std::int16_t* mic, const std::int16_t* ref, std::int16_t* out) = 0;
    // The library behind it, for the log and the benchmark.
    virtual std::string_view name() const = 0;
    // The delay of the echo behind its reference as estimated now, in milliseconds; -1 before the
    // estimate is sure. Until then the echo is not taken out.
    virtual int delayMs() const = 0;
    // Whether the echo is being taken out: the delay is known and the filter has adapted to the
    // room (for kConvergeMs of sound, or until it measurably removes the echo).
    virtual bool ready() const = 0;
    static constexpr int kConvergeMs = 200;
    // Until the echo is shown to be taken out again, the canceller is not ready: after the reference's
    // sound was placed anew (see EchoReference::placements), or after the user spoke over the echo
    // (the filter may have adapted to the voice).
    virtual void verifyAgain() {}
};

// Finds how far the echo lags behind its reference, and follows it: the cross-correlation of the two
// signals' envelopes (4 ms steps) over half a second, looked at every 0.1 s from the start of sound on
// (the first looks search only the delays heard so far). A delay is taken when two looks in a row
// agree on it, or at once from a very clear match.
class EchoDelayEstimator
{
public:
    static constexpr int kStepSamples = 64;
    static constexpr int kWindowSteps = 125; // 0.5 s
    static constexpr int kLookSteps = 25;    // 0.1 s
    static constexpr int kMaxLagSteps =
        EchoCanceller::kMaxEchoDelayMs * EchoCanceller::kRate / 1000 / kStepSamples;

    EchoDelayEstimator();
    // Starts from a delay found before; the signals still correct it.
    void assume(int delayMs);
    // One frame of kFrameSamples of each.
    void add(const std::int16_t* mic, const std::int16_t* ref);
    // Milliseconds; -1 while unknown.
    int delayMs() const
    {
        return m_delaySteps < 0 ? -1 : m_delaySteps * kStepSamples * 1000 / EchoCanceller::kRate;
    }

private:
    void estimate();

    std::vector<float> m_mic, m_ref; // envelopes, a ring of kWindowSteps + kMaxLagSteps steps
    std::size_t m_head = 0;          // the oldest step
    std::size_t m_filled = 0;
    double m_micAcc = 0, m_refAcc = 0;
    int m_accSamples = 0;
    int m_sinceLook = 0;
    int m_candidate = -1;
    int m_delaySteps = -1;
};

enum class EchoCancellerKind
{
    WebRtc, // the WebRTC audio processing module's canceller (delay-agnostic, extended filter)
    Speex,  // speexdsp's multi-delay block canceller with its residual echo suppressor
};

// A canceller of the kind; none when the program was built without its library. knownDelayMs, the
// delay an earlier canceller found in the same room (-1: none), spares it the search.
std::unique_ptr<EchoCanceller> newEchoCanceller(EchoCancellerKind kind, int knownDelayMs = -1);
// The canceller the voice dialog uses; none when the program has none.
std::unique_ptr<EchoCanceller> newEchoCanceller(int knownDelayMs = -1);
// Whether the program can cancel its echo at all (a canceller and the reference's resampler).
bool echoCancellationAvailable();

} // namespace quorax
