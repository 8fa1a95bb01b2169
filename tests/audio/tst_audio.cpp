// The audio manager against SDL's disk driver: the microphone reads a file, the speaker writes one.
#include "audio/audio.h"
#include "support/audio_test_support.h"
#include "support/test_env.h"

#include "core/timing.h"

#include <QTest>

#include <mutex>
#include <thread>

using namespace quorax;
using namespace quorax::test;

Q_DECLARE_METATYPE(quorax::Bytes)
Q_DECLARE_METATYPE(quorax::AudioManager::CapturePeriod)

namespace {

std::shared_ptr<AudioManager> newManager()
{
    auto m = NewAudioManager();
    if (!m)
        qFatal("NewAudioManager: %s", m.error().text().c_str());
    return std::move(m).value();
}

// Collects frames handed to a consumer.
struct FrameLog
{
    std::mutex mu;
    std::vector<Bytes> frames;

    MicDataConsumer consumer()
    {
        return [this](Bytes f) {
            std::lock_guard lock(mu);
            frames.push_back(std::move(f));
        };
    }
    std::size_t count()
    {
        std::lock_guard lock(mu);
        return frames.size();
    }
    Bytes joined()
    {
        std::lock_guard lock(mu);
        Bytes all;
        for (const auto& f : frames)
            all.insert(all.end(), f.begin(), f.end());
        return all;
    }
};

} // namespace

class TestAudio : public QObject
{
    Q_OBJECT

private slots:
    void init() { setTimeScaleForTesting(1.0); }

    void noBackend()
    {
        ScopedEnv env;
        env.set("SDL_AUDIODRIVER", "no-such-driver");
        auto m = NewAudioManager();
        QVERIFY(!m.ok());
        QVERIFY2(m.error().text().find("no-such-driver") != std::string::npos, m.error().text().c_str());
    }

    void deviceIDs_data()
    {
        QTest::addColumn<Bytes>("raw");
        QTest::addColumn<QString>("id");
        Bytes padded{0x7B, 0x00, 0x31};
        padded.resize(256, 0);
        QTest::newRow("trailing zeros left off, inner zero kept") << padded << "7b0031";
        QTest::newRow("all zero: one byte") << Bytes(256, 0) << "00";
        QTest::newRow("nothing: one byte") << Bytes() << "00";
        QTest::newRow("lower case, two digits") << Bytes{0x0A, 0xFF, 0x10} << "0aff10";
    }
    void deviceIDs()
    {
        QFETCH(Bytes, raw);
        QFETCH(QString, id);
        QCOMPARE(QString::fromStdString(deviceIDHex(raw.data(), raw.size())), id);
    }

    void levels_data()
    {
        QTest::addColumn<Bytes>("frame");
        QTest::addColumn<double>("level");
        QTest::newRow("empty") << Bytes() << 0.0;
        QTest::newRow("one byte") << Bytes{0x7F} << 0.0;
        QTest::newRow("silence") << constantFrame(0) << 0.0;
        QTest::newRow("constant 150") << constantFrame(150) << 150.0;
        QTest::newRow("negative full scale") << constantFrame(-32768, 3) << 32768.0;
        Bytes odd = constantFrame(300, 2);
        odd.push_back(0x7F); // the odd byte is not a sample
        QTest::newRow("odd length") << odd << 300.0;
        Bytes mixed;
        appendSamples(mixed, 3, 1);
        appendSamples(mixed, -4, 1);
        QTest::newRow("3 and -4") << mixed << std::sqrt(12.5);
    }
    void levels()
    {
        QFETCH(Bytes, frame);
        QFETCH(double, level);
        QCOMPARE(frameLevel(frame.data(), frame.size()), level);
    }

    void pendingBuffer_data()
    {
        QTest::addColumn<int>("pending");
        QTest::addColumn<int>("asked");
        QTest::newRow("fewer than asked: padded with silence") << 100 << 400;
        QTest::newRow("more than asked: front taken") << 1000 << 400;
        QTest::newRow("exactly as asked") << 400 << 400;
        QTest::newRow("nothing pending") << 0 << 400;
    }
    void pendingBuffer()
    {
        QFETCH(int, pending);
        QFETCH(int, asked);
        const Bytes data = patternPCM(std::size_t(pending), 7);
        PendingBuffer buf;
        QVERIFY(buf.append(data.data(), data.size()));
        Bytes out(std::size_t(asked), 0xEE);
        buf.fill(out.data(), out.size());
        const int copied = std::min(pending, asked);
        QCOMPARE(Bytes(out.begin(), out.begin() + copied), Bytes(data.begin(), data.begin() + copied));
        QCOMPARE(Bytes(out.begin() + copied, out.end()), Bytes(std::size_t(asked - copied), 0));
        QCOMPARE(buf.contents(), Bytes(data.begin() + copied, data.end()));
    }

    // Many small takes and appends keep the order of the bytes, and the buffer stays within its limit.
    void pendingBuffer_orderAndLimit()
    {
        PendingBuffer buf(5000);
        Bytes in, out;
        for (std::uint32_t i = 0; i < 200; ++i) {
            const Bytes chunk = patternPCM(97 + i % 50, i);
            if (buf.append(chunk.data(), chunk.size()))
                in.insert(in.end(), chunk.begin(), chunk.end());
            QVERIFY(buf.size() <= 5000);
            Bytes o(64);
            if (i % 3 != 0) {
                const std::size_t had = buf.size();
                buf.fill(o.data(), o.size());
                out.insert(out.end(), o.begin(), o.begin() + std::min<std::size_t>(had, 64));
            }
        }
        const Bytes rest = buf.contents();
        out.insert(out.end(), rest.begin(), rest.end());
        QCOMPARE(out, in);

        PendingBuffer full(1000);
        const Bytes a = patternPCM(900, 1), b = patternPCM(101, 2), c = patternPCM(100, 3);
        QVERIFY(full.append(a.data(), a.size()));
        QVERIFY(!full.append(b.data(), b.size())); // would be 1001
        QCOMPARE(full.contents(), a);
        QVERIFY(full.append(c.data(), c.size())); // exactly 1000
        QCOMPARE(full.size(), std::size_t(1000));
    }

    void listDevices()
    {
        DiskAudio disk;
        auto m = newManager();
        for (DeviceKind kind : {DeviceKind::Playback, DeviceKind::Capture}) {
            const auto list = m->listDevices(kind);
            QCOMPARE(list.size(), std::size_t(2)); // the disk driver has one device of each kind
            QCOMPARE(list[0], (AudioDevice{"", "Standard"}));
            const std::string& name = list[1].Name;
            QVERIFY(!name.empty());
            QCOMPARE(list[1].ID,
                     deviceIDHex(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
        }
        m->Close();
        m->Close(); // a second Close does nothing
    }

    void layerLogLines()
    {
        DiskAudio disk(0);
        disk.setMic(Bytes(3200, 0));
        LogCapture log;
        auto m = newManager();
        QVERIFY(!m->StartRecording());
        m->Close();
        QVERIFY2(log.joined().find("[audio] You are using the SDL disk i/o audio driver!\n") !=
                     std::string::npos,
                 log.joined().c_str());
    }

    // An empty buffer takes no slot; of 33 chunks offered before the feeder runs the 33rd is dropped
    // and the first 32 play in order.
    void playback_queueOf32()
    {
        DiskAudio disk(5);
        auto m = newManager();
        m->PlayPCM({});
        Bytes expected;
        Bytes dropped;
        for (std::uint32_t i = 0; i < 33; ++i) {
            Bytes chunk = patternPCM(1000 + 4 * i, i + 1);
            if (i < 32)
                expected.insert(expected.end(), chunk.begin(), chunk.end());
            else
                dropped = chunk;
            m->PlayPCM(std::move(chunk));
        }
        QVERIFY(!m->StartPlayback());
        QTRY_VERIFY_WITH_TIMEOUT(findBytes(readFile(disk.speakerFile()), expected) >= 0, 10000);
        // Followed by silence only, once the device has played a little more.
        const long long at = findBytes(readFile(disk.speakerFile()), expected);
        const std::size_t end = std::size_t(at) + expected.size();
        QTRY_VERIFY_WITH_TIMEOUT(readFile(disk.speakerFile()).size() > end + 20000, 10000);
        m->Close();
        const Bytes out = readFile(disk.speakerFile());
        QVERIFY(std::all_of(out.begin(), out.begin() + at, [](std::uint8_t b) { return b == 0; }));
        QVERIFY(
            std::all_of(out.begin() + std::ptrdiff_t(end), out.end(), [](std::uint8_t b) { return b == 0; }));
        QCOMPARE(findBytes(out, Bytes(dropped.begin(), dropped.begin() + 64)), -1LL);
    }

    // Chunks played while the device runs arrive in order; a WAV file plays its samples only.
    void playback_whileRunning()
    {
        DiskAudio disk(5);
        auto m = newManager();
        QVERIFY(!m->StartPlayback());
        const Bytes first = patternPCM(20000, 11);
        const Bytes second = patternPCM(20000, 12);
        Bytes wav = BuildWAVHeader(second.size());
        wav.insert(wav.end(), second.begin(), second.end());
        m->PlayPCM(first);
        m->PlayWAV(wav);
        Bytes both = first;
        both.insert(both.end(), second.begin(), second.end());
        QTRY_VERIFY_WITH_TIMEOUT(findBytes(readFile(disk.speakerFile()), both) >= 0, 10000);
        m->Close();
    }

    // With nothing to play the device closes (an open one wakes the process all the time); the next
    // sound opens it again and plays in full, after which it closes again.
    void playback_closesWhileIdle()
    {
        DiskAudio disk(5);
        setTimeScaleForTesting(0.05); // 5 s become 250 ms
        auto m = newManager();
        QVERIFY(!m->StartPlayback());
        QVERIFY(m->IsPlaybackOpen());
        QTRY_VERIFY_WITH_TIMEOUT(!m->IsPlaybackOpen(), 5000);
        const Bytes sound = patternPCM(20000, 21);
        m->PlayPCM(sound);
        QTRY_VERIFY_WITH_TIMEOUT(findBytes(readFile(disk.speakerFile()), sound) >= 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!m->IsPlaybackOpen(), 5000);
        QVERIFY(m->PlayedBytes() >= sound.size());
        // Kept open (the voice dialog that may be interrupted), it opens at once and stays open in
        // silence, also after being cleared; let go, it closes again while idle.
        m->KeepPlaybackOpen(true);
        QTRY_VERIFY_WITH_TIMEOUT(m->IsPlaybackOpen(), 5000);
        QTest::qWait(1000);
        QVERIFY(m->IsPlaybackOpen());
        m->ClearPlayback();
        QTRY_VERIFY_WITH_TIMEOUT(m->IsPlaybackOpen(), 5000);
        QTest::qWait(1000);
        QVERIFY(m->IsPlaybackOpen());
        m->KeepPlaybackOpen(false);
        QTRY_VERIFY_WITH_TIMEOUT(!m->IsPlaybackOpen(), 5000);
        // Closing while the device is closed ends the feeder at once.
        QElapsedTimer closing;
        closing.start();
        m->Close();
        QVERIFY(closing.elapsed() < 500);
    }

    // Sound counts from the moment it is reported until its end plus the echo tail; a stream never
    // shortens its own report except by a cut, never another stream's, and a stream that goes keeps
    // its sound playing out.
    void soundActivity_followsWhatIsPlayed()
    {
        using namespace std::chrono_literals;
        SoundActivity::Clock::time_point t{10s};
        auto sound = SoundActivity::create(400ms, [&t] { return t; });
        const auto at = [&](std::chrono::milliseconds ms) {
            t = SoundActivity::Clock::time_point{10s} + ms;
            return sound->audible();
        };
        QVERIFY(!sound->audible());
        auto a = sound->stream();
        auto b = sound->stream();
        QVERIFY(!sound->audible()); // open streams alone are silent
        a->playing(1000ms);
        QVERIFY(at(0ms));
        QVERIFY(at(1399ms));
        QVERIFY(!at(1400ms));
        at(100ms);
        a->playing(200ms); // less than reported before: the earlier sound still plays
        QVERIFY(at(1399ms));
        at(0ms);
        b->playing(3000ms);
        QVERIFY(at(3399ms));
        at(500ms);
        b->cut(100ms); // stopped: only the device's buffer is still heard
        QVERIFY(at(1399ms));
        QVERIFY(!at(1400ms));
        at(1000ms);
        b->playing(600ms);
        a.reset(); // gone, its last report stands
        b.reset();
        QVERIFY(at(1999ms));
        QVERIFY(!at(2000ms));
    }

    // A wait for quiet follows sound reported while it waits, and ends early on its cancel signal.
    void soundActivity_waitQuiet()
    {
        using namespace std::chrono_literals;
        auto sound = SoundActivity::create(20ms);
        auto s = sound->stream();
        DoneSignal never;
        const auto start = SoundActivity::Clock::now();
        s->playing(50ms);
        std::thread more([&s] {
            std::this_thread::sleep_for(30ms);
            s->playing(100ms);
        });
        QVERIFY(sound->waitQuiet(never));
        more.join();
        QVERIFY(SoundActivity::Clock::now() - start >= 150ms);
        QVERIFY(!sound->audible());

        s->playing(10s);
        DoneSignal cancel;
        std::thread stop([&cancel] {
            std::this_thread::sleep_for(20ms);
            cancel.fire();
        });
        QVERIFY(!sound->waitQuiet(cancel));
        stop.join();
        QVERIFY(sound->audible());
    }

    // The manager's playback is audible from the moment it is handed over until it has played, and
    // each manager reports to the activity it was given.
    void playback_reportsItsSound()
    {
        using namespace std::chrono_literals;
        DiskAudio disk(5);
        auto sound = SoundActivity::create(0ms);
        auto made = NewAudioManager(sound);
        QVERIFY(made.ok());
        auto m = *made;
        QCOMPARE(m->soundActivity(), sound);
        QVERIFY(!m->StartPlayback());
        QVERIFY(!sound->audible());
        const auto before = SoundActivity::Clock::now();
        m->PlayPCM(Bytes(std::size_t(kPlaybackRate) * 4 / 2, 1)); // half a second
        QVERIFY(sound->audible());
        QVERIFY(sound->quietFrom() - before >= 500ms);
        QTRY_VERIFY_WITH_TIMEOUT(!sound->audible(), 10000);
        m->Close();
    }

    void playback_openFails()
    {
        DiskAudio disk(1);
        ScopedEnv env;
        env.set("SDL_DISKAUDIOFILE", "/nonexistent-dir/speaker.raw");
        auto m = newManager();
        const Error err = m->StartPlayback();
        QVERIFY(err);
        QVERIFY(!err.text().empty());
        m->PlayPCM(patternPCM(100, 1)); // queued, never played; no crash
        m->Close();
    }

    // Frames arrive in order, one period each, every one a buffer of its own.
    void capture_frames_data()
    {
        QTest::addColumn<AudioManager::CapturePeriod>("period");
        QTest::addColumn<int>("frameBytes");
        QTest::newRow("20 ms") << AudioManager::CapturePeriod::Long << 640;
        QTest::newRow("10 ms") << AudioManager::CapturePeriod::Short << 320;
    }
    void capture_frames()
    {
        QFETCH(AudioManager::CapturePeriod, period);
        QFETCH(int, frameBytes);
        DiskAudio disk(0);
        const Bytes mic = patternPCM(320 * 50, 3);
        disk.setMic(mic);
        auto m = newManager();
        FrameLog log;
        m->SetOnMicData(log.consumer());
        QVERIFY(!m->IsRecording());
        QVERIFY(!m->StartRecording(period));
        QVERIFY(m->IsRecording());
        QVERIFY(!m->StartRecording()); // already recording: nothing happens
        QTRY_VERIFY(log.count() >= 60);
        m->StopRecording();
        QVERIFY(!m->IsRecording());
        const std::size_t after = log.count();
        QTest::qWait(50);
        QCOMPARE(log.count(), after); // one device only, and it is released
        m->StopRecording();           // not recording: no effect

        std::lock_guard lock(log.mu);
        for (const auto& f : log.frames)
            QCOMPARE(f.size(), std::size_t(frameBytes));
        Bytes all;
        for (const auto& f : log.frames)
            all.insert(all.end(), f.begin(), f.end());
        QCOMPARE(Bytes(all.begin(), all.begin() + std::ptrdiff_t(mic.size())), mic);
        QVERIFY(std::all_of(all.begin() + std::ptrdiff_t(mic.size()), all.end(),
                            [](std::uint8_t b) { return b == 0; }));
    }

    void capture_openFails()
    {
        DiskAudio disk(0); // no microphone file
        auto m = newManager();
        const Error err = m->StartRecording();
        QVERIFY(err);
        QVERIFY2(err.text().find("mic.raw") != std::string::npos, err.text().c_str());
        QVERIFY(!m->IsRecording());
        m->StopRecording();
    }

    void capture_withoutConsumer()
    {
        DiskAudio disk(0);
        disk.setMic(patternPCM(3200, 5));
        auto m = newManager();
        FrameLog log;
        m->SetOnMicData(log.consumer());
        m->SetOnMicData({});
        QVERIFY(!m->StartRecording());
        QTest::qWait(30);
        m->StopRecording();
        QCOMPARE(log.count(), std::size_t(0));
    }

    // A chosen microphone that is not present is replaced by the default one, with a log line; a
    // present one is opened.
    void capture_chosenDevice()
    {
        DiskAudio disk(0);
        disk.setMic(constantFrame(500, 1600));
        auto m = newManager();
        LogCapture log;
        m->SetMicID("6e6f2d737563682d6d6963"); // "no-such-mic"
        QCOMPARE(m->MicID(), std::string("6e6f2d737563682d6d6963"));
        auto level = m->TestMicLevel(0);
        QVERIFY(!level.error);
        QVERIFY(log.joined().find("[audio] Gewähltes Gerät nicht vorhanden – Standardgerät wird benutzt") !=
                std::string::npos);

        m->SetMicID(m->listDevices(DeviceKind::Capture).at(1).ID);
        FrameLog frames;
        m->SetOnMicData(frames.consumer());
        QVERIFY(!m->StartRecording());
        QTRY_VERIFY(frames.count() > 0);
        m->StopRecording();
        QCOMPARE(frameLevel(frames.frames[0].data(), frames.frames[0].size()), 500.0);
    }

    void micLevel_data()
    {
        QTest::addColumn<Bytes>("mic");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<double>("peak");
        QTest::addColumn<bool>("received");
        Bytes loud = constantFrame(200, 1600);
        const Bytes louder = constantFrame(-900, 320); // one period
        loud.insert(loud.end(), louder.begin(), louder.end());
        QTest::newRow("silent frames") << Bytes(32000, 0) << 10 << 0.0 << true;
        QTest::newRow("peak of the frames") << loud << 1 << 900.0 << true;
        // The first period takes longer than the measurement.
        QTest::newRow("no frames at all") << Bytes(32000, 0) << 1000 << 0.0 << false;
    }
    void micLevel()
    {
        QFETCH(Bytes, mic);
        QFETCH(int, delayMs);
        QFETCH(double, peak);
        QFETCH(bool, received);
        DiskAudio disk(delayMs);
        disk.setMic(mic);
        setTimeScaleForTesting(0.2); // 1 s becomes 200 ms
        auto m = newManager();
        FrameLog previous;
        m->SetOnMicData(previous.consumer());

        const auto result = m->TestMicLevel(1);
        QVERIFY(!result.error);
        QCOMPARE(result.peak, peak);
        QCOMPARE(result.received, received);
        QVERIFY(!m->IsRecording()); // opened and closed again
        QCOMPARE(previous.count(), std::size_t(0));

        // The previous consumer is back.
        QVERIFY(!m->StartRecording());
        QTRY_VERIFY_WITH_TIMEOUT(previous.count() > 0, 5000);
        m->StopRecording();
    }

    // While recording, the device keeps running and the previous consumer gets nothing meanwhile.
    void micLevel_whileRecording()
    {
        DiskAudio disk(10);
        disk.setMic(constantFrame(321, 16000));
        setTimeScaleForTesting(0.1);
        auto m = newManager();
        FrameLog previous;
        m->SetOnMicData(previous.consumer());
        QVERIFY(!m->StartRecording());
        QTRY_VERIFY(previous.count() > 0);

        const std::size_t before = previous.count();
        const auto result = m->TestMicLevel(3);
        const std::size_t during = previous.count() - before;
        QVERIFY(!result.error);
        QVERIFY(result.received);
        QCOMPARE(result.peak, 321.0);
        QVERIFY(m->IsRecording());
        // About 30 frames came meanwhile; the previous consumer gets at most one already on its way when
        // the meter took over and one right after it was put back.
        QVERIFY2(during <= 2, std::to_string(during).c_str());
        const std::size_t after = previous.count();
        QTRY_VERIFY(previous.count() > after + 2); // frames flow to the previous consumer again
        m->StopRecording();
    }

    void micLevel_openFails()
    {
        DiskAudio disk(0); // no microphone file
        auto m = newManager();
        FrameLog previous;
        m->SetOnMicData(previous.consumer());
        const auto result = m->TestMicLevel(1);
        QVERIFY(result.error);
        QCOMPARE(result.peak, 0.0);
        QVERIFY(!result.received);

        disk.setMic(patternPCM(3200, 9));
        QVERIFY(!m->StartRecording());
        QTRY_VERIFY(previous.count() > 0); // the previous consumer was put back
        m->StopRecording();
    }

    void close_releasesDevices()
    {
        DiskAudio disk(1);
        disk.setMic(patternPCM(3200, 9));
        auto m = newManager();
        FrameLog frames;
        m->SetOnMicData(frames.consumer());
        QVERIFY(!m->StartPlayback());
        QVERIFY(!m->StartRecording());
        m->PlayPCM(patternPCM(4000, 1));
        QTRY_VERIFY(frames.count() > 0);
        m->Close();
        QVERIFY(!m->IsRecording());
        const std::size_t n = frames.count();
        QTest::qWait(30);
        QCOMPARE(frames.count(), n);
    }
};

QTEST_GUILESS_MAIN(TestAudio)
#include "tst_audio.moc"
