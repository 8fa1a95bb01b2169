// The echo cancellers on a room whose microphone hears the loudspeaker: a private PulseAudio server
// whose speaker's monitor is played into a room 150 ms late (module-loopback); the room is the
// microphone. The program's audio manager plays German speech from espeak-ng and records the room
// with the echo reference on, as the voice dialog does. The recording (the microphone and the
// reference on one time line) is then cleaned by each canceller the program is built with.
// Reported per canceller:
//   ERLE    echo return loss enhancement: the microphone's energy over the cleaned signal's, in dB,
//           per second of the answer; the median over the whole run and over the run after its
//           first 3 s (the canceller converging)
//   cost    processing time per 10 ms frame, and as a share of one core
// the delay the canceller found and how long after the first sound it began to take the echo out,
// and the delay between the reference and its echo from their cross-correlation over the whole run.
// Then, over TURNS answers, the time from the first sound of the user's voice ("Stopp, warte mal" in
// a second espeak-ng voice, 2.5 s into each answer, into the room's microphone) until the playback
// is cleared, with the dialog controller interrupting as the program runs it (the device then plays
// out its own buffer).
// Needs pulseaudio, espeak-ng and sox: build/bench/bench_echo [SECONDS [TURNS]]   (default 20 20)
#include "audio/audio.h"
#include "audio/echo_canceller.h"
#include "audio/echo_reference.h"
#include "support/pulse_server.h"
#include "support/voice_room.h"
#include "voice/dialog.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace quorax;
using namespace quorax::test;

namespace {

double energy(const std::int16_t* s, std::size_t n)
{
    double e = 0;
    for (std::size_t i = 0; i < n; ++i)
        e += double(s[i]) * double(s[i]);
    return e;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The lag (in samples) at which the reference best matches the microphone, searched up to maxLag.
int echoDelay(const std::vector<std::int16_t>& mic, const std::vector<std::int16_t>& ref, int maxLag)
{
    // On 1 ms energy envelopes: cheap, and enough to place the echo within a millisecond.
    const auto envelope = [](const std::vector<std::int16_t>& s) {
        std::vector<double> e(s.size() / 16);
        for (std::size_t i = 0; i < e.size(); ++i)
            e[i] = std::sqrt(energy(s.data() + i * 16, 16));
        return e;
    };
    const std::vector<double> m = envelope(mic), r = envelope(ref);
    int best = 0;
    double bestScore = -1;
    for (int lag = 0; lag < maxLag / 16; ++lag) {
        double score = 0;
        for (std::size_t i = 0; i + std::size_t(lag) < m.size() && i < r.size(); ++i)
            score += r[i] * m[i + std::size_t(lag)];
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best * 16;
}

// Milliseconds from the first sound of the user's voice to the speaker's silence, per answer.
std::vector<double> interruptLatency(PulseServer& pulse, const Bytes& answer, int turns)
{
    using Clock = std::chrono::steady_clock;
    const Bytes stopp = espeakPcm("Stopp, warte mal", "de+f3", 16000, 1);
    std::size_t onset = 0;
    while (onset + 320 <= stopp.size() && frameLevel(stopp.data() + onset, 320) <= 300)
        onset += 320;
    // The test server's writer delivers the queued speech in real time, 32 bytes a millisecond.
    const auto onsetDelay = std::chrono::milliseconds(onset / 32);

    QTemporaryDir dir;
    Config c;
    c.BargeIn = true;
    c.SilenceMs = 500;
    c.MinSpeechMs = 300;
    auto cfg =
        std::make_shared<SharedConfig>(c, std::filesystem::path(dir.path().toStdString()) / "config.json");
    auto made = NewAudioManager();
    if (!made.ok())
        return {};
    std::shared_ptr<AudioManager> audio = *made;
    if (audio->StartPlayback())
        return {};
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Clock::time_point> silentAt;
    DialogObserver observer;
    // What the program does first on an interruption: the speaker falls silent.
    observer.Interrupted = [&] {
        audio->ClearPlayback();
        std::lock_guard lock(mu);
        silentAt = Clock::now();
        cv.notify_all();
    };
    auto queue = std::make_shared<UtteranceQueue>(kUtteranceQueueCapacity);
    auto ctrl = DialogController::create(audio, cfg, observer, queue);
    ctrl->allowInterrupting([](int knownDelayMs) { return newEchoCanceller(knownDelayMs); });
    if (ctrl->StartListening())
        return {};
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the room's loopbacks settle

    std::vector<double> out;
    const std::size_t piece = kPlaybackRate * 4 / 2,
                      bytes = std::min(answer.size(), std::size_t(kPlaybackRate) * 4 * 10);
    for (int turn = 0; turn < turns; ++turn) {
        {
            std::lock_guard lock(mu);
            silentAt.reset();
        }
        for (std::size_t at = 0; at < bytes; at += piece)
            audio->PlayPCM(Bytes(answer.begin() + std::ptrdiff_t(at),
                                 answer.begin() + std::ptrdiff_t(std::min(bytes, at + piece))));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        const Clock::time_point spoke = Clock::now() + onsetDelay;
        pulse.speak(0, stopp);
        {
            std::unique_lock lock(mu);
            cv.wait_for(lock, std::chrono::seconds(5), [&] { return silentAt.has_value(); });
            if (silentAt) {
                out.push_back(std::chrono::duration<double, std::milli>(*silentAt - spoke).count());
                std::printf("answer %d: silent %.0f ms after the user's first sound\n", turn + 1, out.back());
            } else
                std::printf("answer %d: not interrupted\n", turn + 1);
        }
        audio->ClearPlayback();
        queue->popFor(std::chrono::seconds(5)); // the interrupting utterance
        while (!pulse.spoken(0) || audio->soundActivity()->audible())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ctrl->Stop();
    audio->Close();
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
    const int turns = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;
    PulseServer pulse(1);
    if (!pulse.ok()) {
        std::fprintf(stderr, "bench_echo: %s\n", pulse.error().c_str());
        return 1;
    }
    VoiceRoom room(pulse);
    if (!room.ok()) {
        std::fprintf(stderr, "bench_echo: %s\n", room.error().c_str());
        return 1;
    }
    const Bytes answer = spokenAnswer(seconds);

    auto made = NewAudioManager();
    if (!made.ok()) {
        std::fprintf(stderr, "bench_echo: %s\n", made.error().text().c_str());
        return 1;
    }
    std::shared_ptr<AudioManager> audio = *made;
    const std::shared_ptr<EchoReference> reference = audio->soundActivity()->reference();
    reference->setEnabled(true);

    std::mutex mu;
    std::vector<std::int16_t> mic, ref;
    CaptureClock clock;
    audio->SetOnMicData([&](Bytes frame) {
        const std::size_t n = frame.size() / 2;
        std::vector<std::int16_t> r(n), m(n);
        reference->read(clock.place(reference->now(), n), r.data(), n);
        for (std::size_t i = 0; i < n; ++i)
            m[i] =
                static_cast<std::int16_t>(std::uint16_t(frame[2 * i]) | std::uint16_t(frame[2 * i + 1]) << 8);
        std::lock_guard lock(mu);
        mic.insert(mic.end(), m.begin(), m.end());
        ref.insert(ref.end(), r.begin(), r.end());
    });
    if (Error err = audio->StartPlayback(); err || (err = audio->StartRecording())) {
        std::fprintf(stderr, "bench_echo: %s\n", err.text().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Played as the server's audio arrives: in pieces of half a second.
    const std::size_t piece = kPlaybackRate * 4 / 2;
    for (std::size_t at = 0; at < answer.size(); at += piece)
        audio->PlayPCM(Bytes(answer.begin() + std::ptrdiff_t(at),
                             answer.begin() + std::ptrdiff_t(std::min(answer.size(), at + piece))));
    std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::milliseconds(1500));
    audio->Close();

    std::lock_guard lock(mu);
    const std::size_t frames = mic.size() / EchoCanceller::kFrameSamples;
    std::printf("room: %zu s recorded, echo %d ms after its reference\n", frames / 100,
                echoDelay(mic, ref, EchoReference::kRate) * 1000 / EchoReference::kRate);

    for (EchoCancellerKind kind : {EchoCancellerKind::WebRtc, EchoCancellerKind::Speex}) {
        std::unique_ptr<EchoCanceller> aec = newEchoCanceller(kind);
        if (!aec)
            continue;
        std::vector<std::int16_t> out(mic.size());
        const auto start = std::chrono::steady_clock::now();
        int firstDelayFrame = -1;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::size_t at = f * EchoCanceller::kFrameSamples;
            aec->process(mic.data() + at, ref.data() + at, out.data() + at);
            if (firstDelayFrame < 0 && aec->ready())
                firstDelayFrame = int(f);
        }
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<double> all, settled;
        for (std::size_t s = 0; (s + 1) * EchoReference::kRate <= frames * EchoCanceller::kFrameSamples;
             ++s) {
            const std::size_t at = s * EchoReference::kRate;
            const double in = energy(mic.data() + at, EchoReference::kRate);
            // Seconds in which the room is quiet say nothing about the canceller.
            if (in < double(EchoReference::kRate) * 200.0 * 200.0)
                continue;
            const double left = std::max(energy(out.data() + at, EchoReference::kRate), 1.0);
            const double erle = 10 * std::log10(in / left);
            all.push_back(erle);
            if (s >= 3)
                settled.push_back(erle);
        }
        std::printf(
            "%-24s ERLE median %5.1f dB (after 3 s %5.1f dB, %zu s of echo)   %6.1f us per 10 ms frame, "
            "%4.2f %% of a core   delay %d ms, cancelling after %.1f s\n",
            std::string(aec->name()).c_str(), median(all), median(settled), all.size(),
            spent * 1e6 / double(frames), spent * 100 / (double(frames) / 100), aec->delayMs(),
            firstDelayFrame / 100.0);
    }

    std::vector<double> latency = interruptLatency(pulse, answer, turns);
    if (!latency.empty()) {
        std::sort(latency.begin(), latency.end());
        std::printf(
            "user's voice -> speaker silent: median %.0f ms, worst %.0f ms, best %.0f ms (%zu of %d answers "
            "interrupted)\n",
            latency[latency.size() / 2], latency.back(), latency.front(), latency.size(), turns);
    }
    return 0;
}
