// The dialog controller: segmentation of microphone frames into utterances, its states, and its work
// with a real capture device (SDL's disk driver).
#include "core/text.h"
#include "core/timing.h"
#include "support/audio_test_support.h"
#include "support/test_env.h"
#include "voice/dialog.h"
#include "voice/level_meter.h"

#include <QTest>

#include <atomic>
#include <future>
#include <thread>

using namespace quorax;
using namespace quorax::test;

Q_DECLARE_METATYPE(quorax::Bytes)

namespace {

// A run of frames: count frames of samples each, all with the same level.
struct Run
{
    int count;
    std::int16_t level;
    int samples = 160;
};
using Runs = std::vector<Run>;

struct Cut
{
    std::int64_t durationMs;
    int frames; // of 160 samples each
};
using Cuts = std::vector<Cut>;

constexpr std::int16_t kVoice = 1000;
constexpr std::int16_t kQuiet = 20;

// A controller without a device, fed by hand; records what it tells the rest of the program.
struct Fixture
{
    QTemporaryDir dir;
    std::shared_ptr<SharedConfig> cfg;
    std::shared_ptr<UtteranceQueue> queue = std::make_shared<UtteranceQueue>(kUtteranceQueueCapacity);
    std::shared_ptr<DialogController> ctrl;
    std::mutex mu;
    std::vector<AvatarMode> avatarModes;
    std::vector<std::pair<std::string, std::string>> chat;
    std::vector<std::pair<double, int>> levels;

    explicit Fixture(std::shared_ptr<AudioManager> audio = nullptr, Config c = Config())
    {
        cfg = std::make_shared<SharedConfig>(c, toPath(dir) / "config.json");
        DialogObserver obs;
        obs.SetAvatarMode = [this](AvatarMode m) {
            std::lock_guard lock(mu);
            avatarModes.push_back(m);
        };
        obs.AddChatMessage = [this](const std::string& role, const std::string& text) {
            std::lock_guard lock(mu);
            chat.emplace_back(role, text);
        };
        ctrl = DialogController::create(std::move(audio), cfg, obs, queue);
        ctrl->SetOnRMSLevel([this](double level, int ms) {
            std::lock_guard lock(mu);
            levels.emplace_back(level, ms);
        });
    }
    void feed(const Run& r)
    {
        const Bytes f = constantFrame(r.level, std::size_t(r.samples));
        for (int i = 0; i < r.count; ++i)
            ctrl->processMicFrame(f);
    }
    void feed(const Runs& runs)
    {
        for (const auto& r : runs)
            feed(r);
    }
    std::vector<utteranceData> drain()
    {
        std::vector<utteranceData> out;
        while (auto u = queue->tryPop())
            out.push_back(std::move(*u));
        return out;
    }
    std::size_t levelCount()
    {
        std::lock_guard lock(mu);
        return levels.size();
    }
};

Bytes framesPCM(const Runs& runs)
{
    Bytes out;
    for (const auto& r : runs)
        for (int i = 0; i < r.count; ++i)
            appendSamples(out, r.level, std::size_t(r.samples));
    return out;
}

} // namespace

Q_DECLARE_METATYPE(Runs)
Q_DECLARE_METATYPE(Cuts)

class TestDialog : public QObject
{
    Q_OBJECT

private slots:
    // Defaults: SilenceMs 900, MinSpeechMs 200, VADThreshold 150; 10 ms frames.
    void segmentation_data()
    {
        QTest::addColumn<Runs>("runs");
        QTest::addColumn<Cuts>("cuts");
        QTest::addColumn<int>("skipFrames"); // silent frames before the voice (not part of the PCM)

        QTest::newRow("30 voiced, 90 silent") << Runs{{30, kVoice}, {90, 0}} << Cuts{{300, 120}} << 0;
        QTest::newRow("19 voiced, 90 silent: too short") << Runs{{19, kVoice}, {90, 0}} << Cuts{} << 0;
        QTest::newRow("20 voiced: just enough") << Runs{{20, kVoice}, {90, kQuiet}} << Cuts{{200, 110}} << 0;
        QTest::newRow("30, 50 silent, 30, 90: one utterance")
            << Runs{{30, kVoice}, {50, 0}, {30, kVoice}, {90, 0}} << Cuts{{600, 200}} << 0;
        QTest::newRow("89 silent: not yet cut") << Runs{{30, kVoice}, {89, 0}} << Cuts{} << 0;
        QTest::newRow("silence before the voice is not kept")
            << Runs{{25, 0}, {30, kVoice}, {90, kQuiet}} << Cuts{{300, 120}} << 25;
        QTest::newRow("two utterances")
            << Runs{{30, kVoice}, {90, 0}, {40, kVoice}, {95, 0}} << Cuts{{300, 120}, {400, 130}} << 0;
        QTest::newRow("level exactly 150 is silence") << Runs{{30, 150}, {90, 0}} << Cuts{} << 0;
        QTest::newRow("level 151 is voice") << Runs{{30, 151}, {90, 0}} << Cuts{{300, 120}} << 0;
    }
    void segmentation()
    {
        QFETCH(Runs, runs);
        QFETCH(Cuts, cuts);
        QFETCH(int, skipFrames);
        Fixture fx;
        LogCapture log;
        fx.feed(runs);
        const auto got = fx.drain();
        QCOMPARE(got.size(), cuts.size());

        const Bytes all = framesPCM(runs);
        std::size_t offset = std::size_t(skipFrames) * 320;
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            QCOMPARE(got[i].durationMs, cuts[i].durationMs);
            QCOMPARE(got[i].pcm.size(), std::size_t(cuts[i].frames) * 320);
            QCOMPARE(got[i].state, DialogState::WaitingForWakeWord);
            QCOMPARE(got[i].pcm, Bytes(all.begin() + std::ptrdiff_t(offset),
                                       all.begin() + std::ptrdiff_t(offset + got[i].pcm.size())));
            QVERIFY(log.joined().find(strformat("[dialog] Äußerung erkannt: %lldms, %zu bytes\n",
                                                static_cast<long long>(cuts[i].durationMs),
                                                got[i].pcm.size())) != std::string::npos);
            offset += got[i].pcm.size();
            if (i + 1 < cuts.size()) // silent frames between two utterances are skipped too
                while (offset < all.size() && all[offset] == 0 && all[offset + 1] == 0)
                    offset += 320;
        }
    }

    // Delivery happens exactly at the frame that completes the silence.
    void segmentation_cutAtLastSilentFrame()
    {
        Fixture fx;
        fx.feed({{30, kVoice}, {89, 0}});
        QCOMPARE(fx.queue->size(), std::size_t(0));
        QCOMPARE(int(fx.ctrl->segmenter().silenceMs), 890);
        fx.feed(Run{1, 0});
        QCOMPARE(fx.queue->size(), std::size_t(1));
        const auto s = fx.ctrl->segmenter();
        QCOMPARE(s.bufferedBytes, std::size_t(0));
        QCOMPARE(s.bufferCapacity, std::size_t(0)); // storage released
        QCOMPARE(int(s.speechMs), 0);
        QVERIFY(!s.inSpeech);
    }

    // The threshold is compared as a real number: a level a little above 150 is voice.
    void thresholdIsReal()
    {
        Fixture fx;
        Bytes frame = constantFrame(150, 159);
        appendSamples(frame, 151, 1); // level 150.006
        QVERIFY(frameLevel(frame.data(), frame.size()) > 150.0);
        QVERIFY(frameLevel(frame.data(), frame.size()) < 150.01);
        for (int i = 0; i < 30; ++i)
            fx.ctrl->processMicFrame(frame);
        fx.feed(Run{90, 0});
        QCOMPARE(fx.drain().size(), std::size_t(1));
    }

    void settingsAreReadPerFrame()
    {
        Fixture fx;
        fx.cfg->update([](Config& c) {
            c.SilenceMs = 300;
            c.MinSpeechMs = 50;
            c.VADThreshold = 999;
        });
        fx.feed({{10, kVoice}, {40, 0}}); // 1000 is voice against 999
        QCOMPARE(fx.drain().size(), std::size_t(1));
        fx.cfg->update([](Config& c) { c.VADThreshold = 1000; });
        fx.feed({{10, kVoice}, {40, 0}});
        QCOMPARE(fx.drain().size(), std::size_t(0));
    }

    void frameDurations_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("ms");
        QTest::addColumn<int>("kept"); // bytes that enter the utterance
        QTest::newRow("160 samples") << 320 << 10 << 320;
        QTest::newRow("10 samples count as 10 ms") << 20 << 10 << 20;
        QTest::newRow("15 samples count as 10 ms") << 30 << 10 << 30;
        QTest::newRow("16 samples are 1 ms") << 32 << 1 << 32;
        QTest::newRow("20 samples are 1 ms") << 40 << 1 << 40;
        QTest::newRow("1024 samples are 64 ms") << 2048 << 64 << 2048;
        QTest::newRow("odd length: whole samples only") << 321 << 10 << 320;
        QTest::newRow("one byte") << 1 << 10 << 0;
        QTest::newRow("empty") << 0 << 10 << 0;
    }
    void frameDurations()
    {
        QFETCH(int, bytes);
        QFETCH(int, ms);
        QFETCH(int, kept);
        Fixture fx;
        fx.feed(Run{1, kVoice}); // an utterance is in progress
        Bytes frame(std::size_t(bytes), 0);
        for (int i = 0; i + 1 < bytes; i += 2) { // voice where there are samples
            frame[std::size_t(i)] = kVoice & 0xFF;
            frame[std::size_t(i) + 1] = kVoice >> 8;
        }
        fx.ctrl->processMicFrame(frame);
        QCOMPARE(fx.levelCount(), std::size_t(2));
        QCOMPARE(fx.levels.back().second, ms);
        const auto s = fx.ctrl->segmenter();
        QCOMPARE(s.bufferedBytes, std::size_t(320 + kept));
        if (bytes >= 2)
            QCOMPARE(int(s.speechMs), 10 + ms);
        else // no samples: level 0, a silent frame of 10 ms
            QCOMPARE(int(s.silenceMs), 10);
    }

    // The utterance keeps its samples aligned even when an odd frame came between.
    void oddFramesKeepSamplesAligned()
    {
        Fixture fx;
        fx.feed(Run{15, kVoice});
        Bytes odd = constantFrame(kVoice);
        odd.push_back(0x11);
        fx.ctrl->processMicFrame(odd);
        fx.ctrl->processMicFrame(Bytes{0x22});
        fx.feed({{15, kVoice}, {90, 0}});
        const auto got = fx.drain();
        QCOMPARE(got.size(), std::size_t(1));
        QCOMPARE(got[0].pcm.size() % 2, std::size_t(0));
        QCOMPARE(got[0].pcm, framesPCM({{31, kVoice}, {90, 0}}));
    }

    void queueFull()
    {
        Fixture fx;
        LogCapture log;
        for (int i = 0; i < 5; ++i)
            fx.feed({{30 + i, kVoice}, {90, 0}});
        QVERIFY(log.joined().find("[dialog] utteranceCh voll – Äußerung verworfen\n") != std::string::npos);
        QCOMPARE(fx.ctrl->segmenter().bufferedBytes, std::size_t(0)); // reset all the same
        const auto got = fx.drain();
        QCOMPARE(got.size(), std::size_t(4));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(int(got[std::size_t(i)].durationMs), 300 + 10 * i);
        // The next utterance starts clean.
        fx.feed({{25, kVoice}, {90, 0}});
        const auto next = fx.drain();
        QCOMPARE(next.size(), std::size_t(1));
        QCOMPARE(next[0].pcm.size(), std::size_t(115 * 320));
    }

    void mute_data()
    {
        QTest::addColumn<bool>("wakeWord");
        QTest::addColumn<int>("expectedMs"); // of the utterance after unmuting, 0 for none
        QTest::addColumn<int>("stateAfter");
        QTest::newRow("without wake word the utterance continues") << false << 300 << 1;
        QTest::newRow("with wake word it starts over, waiting") << true << 0 << 0;
    }
    void mute()
    {
        QFETCH(bool, wakeWord);
        QFETCH(int, expectedMs);
        QFETCH(int, stateAfter);
        Fixture fx;
        fx.cfg->update([&](Config& c) { c.WakeWordEnabled = wakeWord; });
        fx.ctrl->setState(DialogState::Listening);
        fx.feed(Run{15, kVoice});
        fx.ctrl->MuteWhileSpeaking(true);
        QVERIFY(fx.ctrl->muted());
        const std::size_t levels = fx.levelCount();
        const auto before = fx.ctrl->segmenter();
        fx.feed({{100, kVoice}, {100, 0}});
        QCOMPARE(fx.levelCount(), levels); // ignored, and no level reported
        QCOMPARE(fx.ctrl->segmenter().bufferedBytes, before.bufferedBytes);
        QCOMPARE(fx.queue->size(), std::size_t(0));

        fx.ctrl->MuteWhileSpeaking(false);
        QVERIFY(!fx.ctrl->muted());
        QCOMPARE(int(fx.ctrl->state()), stateAfter);
        fx.feed({{15, kVoice}, {90, 0}});
        const auto got = fx.drain();
        QCOMPARE(got.size(), std::size_t(expectedMs ? 1 : 0));
        if (expectedMs) {
            QCOMPARE(int(got[0].durationMs), expectedMs);
            QCOMPARE(got[0].state, DialogState::Listening);
        }
    }

    void wakeWordDetected()
    {
        Fixture fx;
        LogCapture log;
        fx.feed(Run{25, kVoice});
        fx.ctrl->OnWakeWordDetected();
        QCOMPARE(fx.ctrl->state(), DialogState::Listening);
        QCOMPARE(fx.ctrl->segmenter().bufferedBytes, std::size_t(0));
        QCOMPARE(fx.avatarModes, std::vector<AvatarMode>{AvatarMode::Listening});
        QCOMPARE(fx.chat.size(), std::size_t(1));
        QCOMPARE(fx.chat[0].first, std::string("status"));
        QCOMPARE(fx.chat[0].second, std::string("🎤 Quorax hört…"));
        QVERIFY(log.joined().find("[dialog] Wake-Word erkannt\n") != std::string::npos);
        fx.feed({{5, kVoice}, {90, 0}}); // only what came after: 50 ms, too short
        QCOMPARE(fx.queue->size(), std::size_t(0));
        fx.feed({{20, kVoice}, {90, 0}});
        const auto got = fx.drain();
        QCOMPARE(got.size(), std::size_t(1));
        QCOMPARE(got[0].state, DialogState::Listening);
    }

    void flush_data()
    {
        QTest::addColumn<int>("voicedFrames");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("150 ms: too little") << 15 << false;
        QTest::newRow("300 ms: delivered") << 30 << true;
        QTest::newRow("nothing collected") << 0 << false;
    }
    void flush()
    {
        QFETCH(int, voicedFrames);
        QFETCH(bool, delivered);
        Fixture fx;
        LogCapture log;
        fx.ctrl->setState(DialogState::Listening);
        fx.feed({{voicedFrames, kVoice}, {20, 0}});
        // Whoever wakes up on the done signal finds the flushed utterance already queued.
        std::optional<std::size_t> queuedAtDone;
        CancelListener atDone(&fx.ctrl->done(), [&] { queuedAtDone = fx.queue->size(); });
        fx.ctrl->FlushAndStop();
        QVERIFY(fx.ctrl->done().fired());
        QCOMPARE(queuedAtDone, std::optional<std::size_t>(delivered ? 1 : 0));
        QCOMPARE(fx.ctrl->state(), DialogState::Stopped);
        QVERIFY(fx.queue->closed());
        QVERIFY(log.joined().find("[dialog] Beendet (flush)\n") != std::string::npos);
        auto u = fx.queue->pop(); // a waiting consumer is released either way
        QCOMPARE(u.has_value(), delivered);
        if (delivered) {
            QCOMPARE(int(u->durationMs), 10 * voicedFrames);
            QCOMPARE(u->state, DialogState::Listening); // the state before stopping
            QCOMPARE(u->pcm.size(), std::size_t(voicedFrames + 20) * 320);
            QVERIFY(!fx.queue->pop().has_value());
        }
        fx.ctrl->FlushAndStop(); // a second flush and a Stop are harmless
        fx.ctrl->Stop();
    }

    // With a full queue the flushed utterance is dropped; what the queue holds can still be taken.
    void flush_fullQueue()
    {
        Fixture fx;
        for (int i = 0; i < 4; ++i)
            fx.feed({{30 + i, kVoice}, {90, 0}});
        fx.feed(Run{30, kVoice});
        fx.ctrl->FlushAndStop();
        QVERIFY(fx.queue->closed());
        QCOMPARE(fx.queue->size(), std::size_t(4));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(int(fx.queue->pop()->durationMs), 300 + 10 * i);
        QVERIFY(!fx.queue->pop().has_value());
    }

    // A consumer waiting on the queue alone for an utterance that will never come is released by a
    // flush and by a plain stop (a mode switch or the program's end).
    void flush_releasesWaitingConsumer_data()
    {
        QTest::addColumn<bool>("flush");
        QTest::newRow("FlushAndStop") << true;
        QTest::newRow("Stop") << false;
    }
    void flush_releasesWaitingConsumer()
    {
        QFETCH(bool, flush);
        Fixture fx;
        fx.feed(Run{15, kVoice});
        auto consumer = std::async(std::launch::async, [&] { return fx.queue->pop().has_value(); });
        QCOMPARE(consumer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        if (flush)
            fx.ctrl->FlushAndStop();
        else
            fx.ctrl->Stop();
        QCOMPARE(consumer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        QVERIFY(!consumer.get());
    }

    void framesAfterStop()
    {
        Fixture fx;
        LogCapture log;
        fx.feed(Run{10, kVoice});
        fx.ctrl->Stop();
        QVERIFY(fx.ctrl->done().fired());
        QCOMPARE(fx.ctrl->state(), DialogState::Stopped);
        QVERIFY(log.joined().find("[dialog] Beendet\n") != std::string::npos);
        const std::size_t levels = fx.levelCount();
        const auto before = fx.ctrl->segmenter();
        fx.feed({{50, kVoice}, {100, 0}});
        QCOMPARE(fx.levelCount(), levels);
        QCOMPARE(fx.ctrl->segmenter().bufferedBytes, before.bufferedBytes);
        QCOMPARE(fx.queue->size(), std::size_t(0));
    }

    // Ten minutes without a pause: one utterance of exactly that length; the buffer grows no more
    // than twice what it holds and is released after the cut.
    void tenMinutesOfSpeech()
    {
        Fixture fx;
        const Bytes frame = constantFrame(kVoice);
        for (int i = 0; i < 60000; ++i) {
            fx.ctrl->processMicFrame(frame);
            if (i % 5000 == 4999) {
                const auto s = fx.ctrl->segmenter();
                QCOMPARE(s.bufferedBytes, std::size_t(i + 1) * 320);
                QVERIFY(s.bufferCapacity <= 2 * s.bufferedBytes);
            }
        }
        fx.feed(Run{90, 0});
        const auto got = fx.drain();
        QCOMPARE(got.size(), std::size_t(1));
        QCOMPARE(int(got[0].durationMs), 600000);
        QCOMPARE(got[0].pcm.size(), std::size_t(60090) * 320);
        QCOMPARE(got[0].pcm.capacity(), got[0].pcm.size());
        QCOMPARE(fx.ctrl->segmenter().bufferCapacity, std::size_t(0));
    }

    void wakeWord_data()
    {
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QString>("word");
        QTest::addColumn<bool>("found");
        QTest::newRow("inside a sentence") << "Hey Computer, mach das Licht an."
                                           << "computer" << true;
        QTest::newRow("inside a word") << "Supercomputer"
                                       << "computer" << true;
        QTest::newRow("split by a blank") << "compute r"
                                          << "computer" << false;
        QTest::newRow("umlaut upper and lower") << "ÄPFEL und Birnen"
                                                << "äpfel" << true;
        QTest::newRow("sharp s and upper-case wake word") << "Straße frei"
                                                          << "STRASSE" << false;
        QTest::newRow("trimmed wake word") << "hallo quorax, wie spät"
                                           << "  Hallo Quorax\t" << true;
        QTest::newRow("empty wake word") << "irgendwas"
                                         << "" << true;
        QTest::newRow("blank wake word") << ""
                                         << " \n"
                                         << true;
        QTest::newRow("empty transcript") << ""
                                          << "quorax" << false;
        QTest::newRow("no-break space around") << "\u00a0Quorax\u00a0"
                                               << "quorax" << true;
    }
    void wakeWord()
    {
        QFETCH(QString, transcript);
        QFETCH(QString, word);
        QFETCH(bool, found);
        QCOMPARE(containsWakeWord(transcript.toStdString(), word.toStdString()), found);
    }

    // With a real capture device: Start installs the consumer and records; a file with speech
    // becomes one utterance.
    void startWithDevice_data()
    {
        QTest::addColumn<bool>("wakeWord");
        QTest::addColumn<bool>("listening"); // StartListening instead of Start
        QTest::addColumn<int>("state");
        QTest::newRow("Start without wake word") << false << false << 1;
        QTest::newRow("Start with wake word") << true << false << 0;
        QTest::newRow("StartListening with wake word") << true << true << 1;
    }
    void startWithDevice()
    {
        QFETCH(bool, wakeWord);
        QFETCH(bool, listening);
        QFETCH(int, state);
        DiskAudio disk(0);
        const Runs runs{{10, 0}, {30, kVoice}, {90, kQuiet}};
        disk.setMic(framesPCM(runs));
        auto audio = NewAudioManager();
        QVERIFY(audio.ok());
        Config c;
        c.WakeWordEnabled = wakeWord;
        Fixture fx(*audio, c);
        fx.ctrl->MuteWhileSpeaking(true);
        LogCapture log;
        QVERIFY(!(listening ? fx.ctrl->StartListening() : fx.ctrl->Start()));
        QVERIFY(log.joined().find(strformat("[dialog] Gestartet (WakeWord=%s)\n",
                                            wakeWord ? "true" : "false")) != std::string::npos);
        QCOMPARE(int(fx.ctrl->state()), state);
        QCOMPARE(fx.ctrl->muted(), listening); // only Start unmutes
        if (listening)
            fx.ctrl->MuteWhileSpeaking(false);
        QVERIFY((*audio)->IsRecording());
        if (!listening) {
            auto u = fx.queue->popFor(std::chrono::seconds(10));
            QVERIFY(u.has_value());
            QCOMPARE(int(u->durationMs), 300);
            QCOMPARE(u->pcm, framesPCM({{30, kVoice}, {90, kQuiet}}));
            QCOMPARE(int(u->state), state);
        }
        fx.ctrl->Stop();
        QVERIFY(!(*audio)->IsRecording());
    }

    // A microphone that cannot be opened: the error, its log line, the state stays, the consumer
    // stays installed.
    void startFails()
    {
        DiskAudio disk(0); // no microphone file
        auto audio = NewAudioManager();
        QVERIFY(audio.ok());
        Fixture fx(*audio);
        LogCapture log;
        const Error err = fx.ctrl->Start();
        QVERIFY(err);
        QVERIFY(log.joined().find("[dialog] Mic-Start Fehler: " + err.text() + "\n") != std::string::npos);
        QCOMPARE(fx.ctrl->state(), DialogState::Listening);
        QVERIFY(!(*audio)->IsRecording());

        disk.setMic(framesPCM({{30, kVoice}}));
        QVERIFY(!(*audio)->StartRecording());
        QTRY_VERIFY(fx.levelCount() > 0); // frames reach the controller
        (*audio)->StopRecording();
    }

    // Start, stop and flush controllers and the recording from several threads while frames flow,
    // together with microphone tests, mutes and frames fed by hand. It must finish, and leave no
    // capture device open.
    void noDeadlock()
    {
        DiskAudio disk(0);
        Runs speech;
        for (int i = 0; i < 100; ++i)
            speech.push_back(Run{i % 3 == 0 ? 5 : 25, i % 3 == 0 ? std::int16_t(0) : kVoice});
        disk.setMic(framesPCM(speech));
        auto made = NewAudioManager();
        QVERIFY(made.ok());
        std::shared_ptr<AudioManager> audio = *made;
        QTemporaryDir dir;
        auto cfg = std::make_shared<SharedConfig>(Config(), toPath(dir) / "config.json");
        cfg->update([](Config& c) {
            c.SilenceMs = 30;
            c.MinSpeechMs = 20;
        });
        setTimeScaleForTesting(0.001);

        std::atomic<int> rounds{0};
        auto worker = [&](int id) {
            for (int i = 0; i < 150; ++i) {
                auto queue = std::make_shared<UtteranceQueue>(kUtteranceQueueCapacity);
                auto ctrl = DialogController::create(audio, cfg, {}, queue);
                // A level meter that takes a moment widens the window in which a capture callback
                // sits between its two sections under the controller's lock.
                ctrl->SetOnRMSLevel(
                    [](double, int) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
                std::thread reader([queue] {
                    while (queue->pop())
                        ;
                });
                // Without audio there is nothing to fail; the state is what this test is about.
                static_cast<void>(i % 2 ? ctrl->Start() : ctrl->StartListening());
                ctrl->processMicFrame(constantFrame(kVoice));
                switch ((i + id) % 5) {
                case 0:
                    ctrl->MuteWhileSpeaking(true);
                    ctrl->MuteWhileSpeaking(false);
                    ctrl->Stop();
                    break;
                case 1:
                    ctrl->OnWakeWordDetected();
                    ctrl->FlushAndStop();
                    break;
                case 2:
                    audio->StopRecording();
                    ctrl->FlushAndStop();
                    break;
                case 3:
                    audio->TestMicLevel(1);
                    ctrl->Stop();
                    break;
                default:
                    ctrl->Stop();
                    ctrl->FlushAndStop();
                }
                queue->close();
                reader.join();
                ++rounds;
            }
        };
        auto all = std::async(std::launch::async, [&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t)
                threads.emplace_back(worker, t);
            for (auto& t : threads)
                t.join();
        });
        if (all.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            qFatal("dialog controllers deadlocked after %d rounds", rounds.load());
        all.get();
        setTimeScaleForTesting(1.0);
        QCOMPARE(rounds.load(), 600);

        audio->StopRecording();
        QVERIFY(!audio->IsRecording());
        std::atomic<int> frames{0};
        audio->SetOnMicData([&](Bytes) { ++frames; });
        QTest::qWait(50);
        QCOMPARE(frames.load(), 0); // no capture device was left behind
        audio->SetOnMicData({});
        audio->Close();
    }

    void levelMeterText_data()
    {
        QTest::addColumn<double>("level");
        QTest::addColumn<int>("bars");
        QTest::newRow("silence") << 0.0 << 0;
        QTest::newRow("below one bar") << 99.9 << 0;
        QTest::newRow("one bar") << 100.0 << 1;
        QTest::newRow("seven bars") << 799.0 << 7;
        QTest::newRow("twenty") << 2000.0 << 20;
        QTest::newRow("loud, still twenty") << 32767.0 << 20;
        QTest::newRow("negative") << -5.0 << 0;
    }

    void levelMeterText()
    {
        QFETCH(double, level);
        QFETCH(int, bars);
        std::string want = "🎤 ";
        for (int i = 0; i < bars; ++i)
            want += "█";
        QCOMPARE(LevelMeter::text(level), want);
    }

    // Levels every 10 ms reach the status line at most every 50 ms, and a level whose text is
    // already shown is not handed on again until something else took the line.
    void levelMeterThrottles()
    {
        std::int64_t now = 1000;
        std::vector<std::string> shown;
        LevelMeter meter([&](const std::string& t) { shown.push_back(t); }, [&] { return now; });

        for (int i = 0; i < 100; ++i, now += 10)
            meter.level(i % 2 ? 250 : 550); // alternating texts, one second of frames
        QCOMPARE(shown.size(), std::size_t(20));
        QCOMPARE(shown.front(), LevelMeter::text(550));
        QCOMPARE(shown[1], LevelMeter::text(250)); // five frames later
        QCOMPARE(shown[2], LevelMeter::text(550));

        shown.clear();
        for (int i = 0; i < 100; ++i, now += 10)
            meter.level(120);
        QCOMPARE(shown, std::vector<std::string>{LevelMeter::text(120)});

        // Another text took the line: the same level is shown again, once the interval has passed.
        meter.reset();
        meter.level(130);
        QCOMPARE(shown.size(), std::size_t(2));
        meter.reset();
        meter.level(130);
        QCOMPARE(shown.size(), std::size_t(2));
        now += 50;
        meter.level(130);
        QCOMPARE(shown.size(), std::size_t(3));
        QCOMPARE(shown.back(), LevelMeter::text(130));
    }
};

QTEST_GUILESS_MAIN(TestDialog)
#include "tst_dialog.moc"
