// The echo canceller's parts on signals whose echo is known: the delay estimator, the canceller
// itself, and the reference's time line under an injected clock.
#include "audio/echo_canceller.h"
#include "audio/echo_reference.h"

#include <QtTest>

#include <cmath>
#include <random>
#include <vector>

using namespace quorax;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = EchoCanceller::kRate;
constexpr int kFrame = EchoCanceller::kFrameSamples;

// Speech-like far-end sound: noise in syllables of 80 to 300 ms with pauses between them.
std::vector<std::int16_t> syllables(std::size_t samples, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0, 3000);
    std::uniform_int_distribution<int> length(80, 300), pause(30, 200);
    std::vector<std::int16_t> out(samples, 0);
    std::size_t at = 0;
    while (at < samples) {
        const std::size_t on = std::size_t(length(gen)) * kRate / 1000;
        for (std::size_t i = 0; i < on && at < samples; ++i, ++at) {
            const double shape = std::sin(M_PI * double(i) / double(on));
            out[at] = static_cast<std::int16_t>(std::clamp(noise(gen) * shape, -32000.0, 32000.0));
        }
        at += std::size_t(pause(gen)) * kRate / 1000;
    }
    return out;
}

// The room: the far end's sound, delayed and softened, plus a little noise of the microphone.
std::vector<std::int16_t> echoOf(const std::vector<std::int16_t>& far,
                                 const std::vector<int>& delayMsPerSecond, double gain)
{
    std::mt19937 gen(7);
    std::normal_distribution<double> hiss(0, 20);
    std::vector<std::int16_t> mic(far.size());
    for (std::size_t i = 0; i < far.size(); ++i) {
        const std::size_t second = std::min(i / kRate, delayMsPerSecond.size() - 1);
        const std::size_t lag = std::size_t(delayMsPerSecond[second]) * kRate / 1000;
        const double echo = i >= lag ? far[i - lag] * gain : 0;
        mic[i] = static_cast<std::int16_t>(std::clamp(echo + hiss(gen), -32000.0, 32000.0));
    }
    return mic;
}

double energy(const std::int16_t* s, std::size_t n)
{
    double e = 0;
    for (std::size_t i = 0; i < n; ++i)
        e += double(s[i]) * s[i];
    return e;
}

} // namespace

class TestEcho : public QObject
{
    Q_OBJECT

private slots:
    // The delay is found within a step of 4 ms (and the estimate's averaging) within 3 s of sound, at
    // short and long delays, and followed when it moves. (Speech is found sooner, within 1.1-1.7 s
    // in the room: the envelope of these noise syllables flickers from step to step.)
    void estimatorFindsAndFollowsTheDelay_data()
    {
        QTest::addColumn<int>("firstMs");
        QTest::addColumn<int>("laterMs");
        QTest::newRow("40 ms, staying") << 40 << 40;
        QTest::newRow("150 ms, to 260 ms") << 150 << 260;
        QTest::newRow("420 ms, to 90 ms") << 420 << 90;
    }
    void estimatorFindsAndFollowsTheDelay()
    {
        QFETCH(int, firstMs);
        QFETCH(int, laterMs);
        const auto far = syllables(std::size_t(kRate) * 8, 1);
        const auto mic = echoOf(far, {firstMs, firstMs, firstMs, firstMs, laterMs}, 0.6);
        EchoDelayEstimator est;
        QCOMPARE(est.delayMs(), -1);
        int knownAtMs = -1;
        for (std::size_t f = 0; f * kFrame + kFrame <= far.size(); ++f) {
            est.add(mic.data() + f * kFrame, far.data() + f * kFrame);
            const int ms = int(f) * 10;
            if (knownAtMs < 0 && est.delayMs() >= 0)
                knownAtMs = ms;
            if (ms == 3990)
                QVERIFY2(std::abs(est.delayMs() - firstMs) <= 8,
                         qPrintable(QString("found %1 ms").arg(est.delayMs())));
        }
        QVERIFY2(knownAtMs >= 0 && knownAtMs <= 3000,
                 qPrintable(QString("known after %1 ms").arg(knownAtMs)));
        QVERIFY2(std::abs(est.delayMs() - laterMs) <= 8,
                 qPrintable(QString("followed to %1 ms").arg(est.delayMs())));
    }

    // Sound that does not come back (the microphone hears something else) gives no delay.
    void estimatorNeedsAnEcho()
    {
        const auto far = syllables(std::size_t(kRate) * 4, 1);
        const auto other = syllables(std::size_t(kRate) * 4, 2);
        EchoDelayEstimator est;
        for (std::size_t f = 0; f * kFrame + kFrame <= far.size(); ++f)
            est.add(other.data() + f * kFrame, far.data() + f * kFrame);
        QCOMPARE(est.delayMs(), -1);
    }

    // The kept canceller takes a delayed echo out by far more than the dialog needs, and says it is
    // ready only once it does; the same canceller given the delay of an earlier one is ready sooner.
    void cancellerTakesTheEchoOut()
    {
        QVERIFY(echoCancellationAvailable());
        const auto far = syllables(std::size_t(kRate) * 6, 3);
        const auto mic = echoOf(far, {180}, 0.8);
        const auto run = [&](int knownDelayMs, int* readyAtMs) {
            std::unique_ptr<EchoCanceller> aec = newEchoCanceller(knownDelayMs);
            std::vector<std::int16_t> out(mic.size());
            *readyAtMs = -1;
            for (std::size_t f = 0; f * kFrame + kFrame <= mic.size(); ++f) {
                aec->process(mic.data() + f * kFrame, far.data() + f * kFrame, out.data() + f * kFrame);
                if (*readyAtMs < 0 && aec->ready())
                    *readyAtMs = int(f) * 10;
            }
            const std::size_t from = std::size_t(kRate) * 3;
            return 10 * std::log10(energy(mic.data() + from, mic.size() - from) /
                                   std::max(1.0, energy(out.data() + from, out.size() - from)));
        };
        int readyAt = 0, readyAtKnown = 0;
        const double erle = run(-1, &readyAt);
        QVERIFY2(erle >= 25, qPrintable(QString("%1 dB").arg(erle)));
        QVERIFY2(readyAt > 0 && readyAt <= 2500, qPrintable(QString("ready after %1 ms").arg(readyAt)));
        run(180, &readyAtKnown);
        QVERIFY2(readyAtKnown >= 0 && readyAtKnown < readyAt,
                 qPrintable(QString("with the delay known ready after %1 ms").arg(readyAtKnown)));
    }

    // A working canceller follows a real move of the echo's delay and takes the echo out again at the
    // new one. Told that the sound was placed anew (a device opened again), it is not ready until it
    // has shown that, so no frame of leaking echo passes for the user's voice; untold, it finds out
    // by trying the new delay beside the old. The user's voice over the echo moves nothing: the
    // canceller stays ready at its delay throughout.
    void cancellerFollowsTheEchoNotTheVoice_data()
    {
        QTest::addColumn<int>("laterMs"); // the echo's delay from 6 s on
        QTest::addColumn<bool>("told");
        QTest::addColumn<bool>("userSpeaks");
        QTest::newRow("80 ms later, told") << 260 << true << false;
        QTest::newRow("60 ms earlier, told") << 120 << true << false;
        QTest::newRow("80 ms later, untold") << 260 << false << false;
        QTest::newRow("the user speaks over the echo") << 180 << false << true;
    }
    void cancellerFollowsTheEchoNotTheVoice()
    {
        QFETCH(int, laterMs);
        QFETCH(bool, told);
        QFETCH(bool, userSpeaks);
        QVERIFY(echoCancellationAvailable());
        const auto far = syllables(std::size_t(kRate) * 12, 5);
        auto mic = echoOf(far, {180, 180, 180, 180, 180, 180, laterMs}, 0.8);
        // The user: other syllables, as loud as the echo, from 6 s to 9 s.
        const std::size_t from = 6 * std::size_t(kRate), to = 9 * std::size_t(kRate);
        if (userSpeaks) {
            const auto voice = syllables(to - from, 9);
            for (std::size_t i = from; i < to; ++i)
                mic[i] =
                    static_cast<std::int16_t>(std::clamp(mic[i] + voice[i - from] * 0.8, -32000.0, 32000.0));
        }
        std::unique_ptr<EchoCanceller> aec = newEchoCanceller(-1);
        std::vector<std::int16_t> out(mic.size());
        const std::size_t move = from / kFrame;
        int unreadyFrames = 0, leaks = 0;
        for (std::size_t f = 0; f * kFrame + kFrame <= mic.size(); ++f) {
            if (f == move) {
                QVERIFY2(aec->ready(), "not ready before the move");
                if (told)
                    aec->verifyAgain();
            }
            const std::int16_t* in = mic.data() + f * kFrame;
            aec->process(in, far.data() + f * kFrame, out.data() + f * kFrame);
            unreadyFrames += f >= move && !aec->ready();
            // What the dialog would take for the user's voice: 15 % of the microphone's level.
            const double inE = energy(in, kFrame), outE = energy(out.data() + f * kFrame, kFrame);
            leaks += f >= move && aec->ready() && inE > kFrame * 1000.0 * 1000.0 && outE > inE * 0.15 * 0.15;
        }
        QVERIFY2(std::abs(aec->delayMs() - laterMs) <= 12,
                 qPrintable(QString("at %1 ms").arg(aec->delayMs())));
        if (userSpeaks)
            QCOMPARE(unreadyFrames, 0);
        if (told)
            QCOMPARE(leaks, 0);
        // The echo is out again by the end.
        const std::size_t last = 10 * std::size_t(kRate);
        const double erle = 10 * std::log10(energy(mic.data() + last, mic.size() - last) /
                                            std::max(1.0, energy(out.data() + last, out.size() - last)));
        QVERIFY2(erle >= 20, qPrintable(QString("%1 dB at the end").arg(erle)));
    }

    // The reference's time line under a clock the test moves: a playback path's sound is kept where
    // it plays, contiguous across its pieces, behind the sound already queued in front of it; what
    // was never written reads as silence; a cut forgets the future; nothing is kept while off.
    void referenceKeepsSoundWherePlays()
    {
        EchoReference::Clock::time_point now{std::chrono::seconds(100)};
        auto ref = EchoReference::create([&] { return now; });
        // 16 kHz mono keeps the samples as they are (the resampler at equal rates passes them on
        // after its own short delay), so a constant level is checked, not single samples.
        EchoReference::Writer writer(ref, kRate, 1);
        std::vector<std::uint8_t> loud(std::size_t(kRate) / 10 * 2); // 100 ms at 8000
        for (std::size_t i = 0; i < loud.size(); i += 2) {
            loud[i] = 0x40;
            loud[i + 1] = 0x1f;
        }
        writer.played(loud.data(), loud.size());
        std::vector<std::int16_t> got(kRate / 10);
        ref->read(ref->now(), got.data(), got.size());
        QCOMPARE(*std::max_element(got.begin(), got.end()), std::int16_t(0)); // off: nothing kept

        ref->setEnabled(true);
        writer.played(loud.data(), loud.size());        // plays now
        writer.played(loud.data(), loud.size(), 100ms); // right after it
        const std::int64_t start = ref->now();
        const auto levelAt = [&](std::int64_t from, std::size_t n) {
            std::vector<std::int16_t> s(n);
            ref->read(from, s.data(), n);
            return std::sqrt(energy(s.data(), n) / double(n));
        };
        // 1600 samples each, the resampler holding back a few of the first.
        QVERIFY(levelAt(start, 1200) > 7000);        // the first piece
        QVERIFY(levelAt(start + 1200, 1600) > 7000); // across the seam into the second
        QCOMPARE(levelAt(start + 3400, 1600), 0.0);  // after both
        QCOMPARE(levelAt(start - 3200, 1600), 0.0);  // before them

        // Cut 50 ms from now: what was to play after that is gone.
        writer.cut(50ms);
        QVERIFY(levelAt(start + 200, 400) > 7000);
        QCOMPARE(levelAt(start + 800, 2400), 0.0);

        // Ten seconds later, after silence: the path starts again where it plays now.
        now += 10s;
        writer.played(loud.data(), loud.size());
        QVERIFY(levelAt(ref->now() + 400, 800) > 7000);
        QCOMPARE(levelAt(ref->now() - 3200, 1600), 0.0);
    }

    // A capture stream keeps a gapless count of its samples while frames arrive roughly on time, and
    // starts again from the clock after a stall.
    void captureClockStaysContiguous()
    {
        CaptureClock clock;
        QCOMPARE(clock.place(16000, 160), std::int64_t(15840));
        QCOMPARE(clock.place(16170, 160), std::int64_t(16000)); // 10 ms late: still the next frame
        QCOMPARE(clock.place(16200, 160), std::int64_t(16160)); // a burst: still the next frame
        QCOMPARE(clock.place(30000, 160), std::int64_t(29840)); // a stall of almost a second
    }
};

QTEST_MAIN(TestEcho)
#include "tst_echo.moc"
