// The audio manager and the dialog controller against a real PulseAudio server: a null sink as the
// speaker and pipe sources as microphones.
#include "audio/audio.h"
#include "support/audio_test_support.h"
#include "support/pulse_server.h"
#include "support/test_env.h"
#include "voice/dialog.h"

#include "core/timing.h"

#include <QProcess>
#include <QTest>

#include <future>

using namespace quorax;
using namespace quorax::test;

namespace {

std::shared_ptr<AudioManager> newManager()
{
    auto m = NewAudioManager();
    if (!m)
        qFatal("NewAudioManager: %s", m.error().text().c_str());
    return std::move(m).value();
}

// A German sentence spoken by espeak-ng, as 16-bit mono PCM at 16 kHz.
Bytes germanSentence(const std::string& dir)
{
    const QString wav = QString::fromStdString(dir + "/sentence.wav");
    const QString raw = QString::fromStdString(dir + "/sentence.raw");
    if (QProcess::execute("espeak-ng",
                          {"-v", "de", "-w", wav, "Guten Morgen, bitte öffne den Kalender für morgen."}) != 0)
        return {};
    if (QProcess::execute("sox", {wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t",
                                  "raw", raw}) != 0)
        return {};
    return readFile(raw.toStdString());
}

// Records what the speaker plays (16-bit stereo, 44 100 Hz) into file; the recorder's pid.
pid_t recordSpeaker(PulseServer& pulse, const std::string& file)
{
    return pulse.startChild({"parec", "-d", "spk.monitor", "--raw", "--format=s16le", "--rate=44100",
                             "--channels=2", "--latency-msec=20"},
                            file);
}

// Runs fn on another thread and reports whether it finished within the limit.
template <typename Fn>
bool finishes(Fn fn, std::chrono::seconds limit = std::chrono::seconds(20))
{
    auto f = std::async(std::launch::async, fn);
    return f.wait_for(limit) == std::future_status::ready;
}

} // namespace

class TestAudioPulse : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        setTimeScaleForTesting(1.0);
        if (!PulseServer::available())
            QSKIP("the pulseaudio program is not installed");
    }

    // A sentence spoken into the microphone becomes exactly one utterance of about its length.
    void speechBecomesOneUtterance()
    {
        PulseServer pulse;
        QVERIFY2(pulse.ok(), pulse.error().c_str());
        const Bytes sentence = germanSentence(pulse.dir());
        QVERIFY2(sentence.size() > 32000, "espeak-ng and sox must make the sentence");
        const std::int64_t sentenceMs = std::int64_t(sentence.size()) / 32;

        // What the segmenter makes of the same audio read from the file, 10 ms at a time.
        QTemporaryDir dir;
        auto cfg = std::make_shared<SharedConfig>(Config(), toPath(dir) / "config.json");
        std::int64_t referenceMs = 0;
        {
            auto q = std::make_shared<UtteranceQueue>(kUtteranceQueueCapacity);
            auto offline = DialogController::create(nullptr, cfg, {}, q);
            offline->setState(DialogState::Listening);
            Bytes padded = sentence;
            padded.resize(padded.size() + 32000 * 2, 0);
            for (std::size_t i = 0; i + 320 <= padded.size(); i += 320)
                offline->processMicFrame(
                    Bytes(padded.begin() + std::ptrdiff_t(i), padded.begin() + std::ptrdiff_t(i + 320)));
            QCOMPARE(q->size(), std::size_t(1)); // the sentence has no pause of 900 ms
            referenceMs = q->tryPop()->durationMs;
        }

        auto audio = newManager();
        QVERIFY(audio->listDevices(DeviceKind::Capture).size() >= 2);
        auto queue = std::make_shared<UtteranceQueue>(kUtteranceQueueCapacity);
        auto ctrl = DialogController::create(audio, cfg, {}, queue);
        QVERIFY(!ctrl->Start());
        QTest::qWait(300);
        QCOMPARE(queue->size(), std::size_t(0)); // silence makes nothing
        pulse.speak(0, sentence);

        auto u = queue->popFor(std::chrono::milliseconds(sentenceMs + 5000));
        QVERIFY(u.has_value());
        QVERIFY(pulse.spoken(0));
        QCOMPARE(u->state, DialogState::Listening);
        QVERIFY2(std::llabs(u->durationMs - referenceMs) <= referenceMs / 10 + 50,
                 strformat("%lld ms, from the file %lld ms", (long long)u->durationMs, (long long)referenceMs)
                     .c_str());
        QVERIFY(u->durationMs <= sentenceMs);
        const std::int64_t pcmMs = std::int64_t(u->pcm.size()) / 32;
        QVERIFY(pcmMs >= u->durationMs + 900);
        QVERIFY(pcmMs <= sentenceMs + 900 + 100);

        // Nothing more comes.
        QVERIFY(!queue->popFor(std::chrono::milliseconds(1500)).has_value());
        QVERIFY(finishes([&] { ctrl->Stop(); }));
        audio->Close();
    }

    // PCM handed to PlayPCM arrives on the speaker, sample for sample and in order.
    void playbackReachesSpeaker()
    {
        PulseServer pulse;
        QVERIFY2(pulse.ok(), pulse.error().c_str());
        const std::string recorded = pulse.dir() + "/monitor.raw";
        const pid_t parec = recordSpeaker(pulse, recorded);
        QVERIFY(parec > 0);
        QTRY_VERIFY_WITH_TIMEOUT(readFile(recorded).size() > 4410 * 4, 10000); // recording runs

        auto audio = newManager();
        QVERIFY(!audio->StartPlayback());
        const Bytes a = stereoTone(440, 300, 8000);
        const Bytes b = stereoTone(1000, 300, 12000);
        audio->PlayPCM(a);
        Bytes wav = BuildWAVHeader(b.size());
        wav.insert(wav.end(), b.begin(), b.end());
        audio->PlayWAV(wav);
        Bytes both = a;
        both.insert(both.end(), b.begin(), b.end());

        // Both tones, one after the other, sample for sample.
        QTRY_VERIFY_WITH_TIMEOUT(findBytes(readFile(recorded), both) >= 0, 10000);
        pulse.stopChild(parec);
        const long long at = findBytes(readFile(recorded), both);
        QCOMPARE(at % 4, 0LL);
        audio->Close();
    }

    // Clearing the playback silences the speaker at once, also what the device already held, and the
    // next sound (a single chunk) still plays, sample for sample.
    void clearingSilencesTheSpeaker()
    {
        PulseServer pulse;
        QVERIFY2(pulse.ok(), pulse.error().c_str());
        auto audio = newManager();
        QVERIFY(!audio->StartPlayback());
        for (int i = 0; i < 10; ++i)
            audio->PlayPCM(stereoTone(440, 500, 8000));
        QTRY_VERIFY_WITH_TIMEOUT(audio->PlayedBytes() > 0, 5000);
        QTest::qWait(300);
        audio->ClearPlayback();
        QVERIFY(!audio->IsPlaybackOpen());
        const std::uint64_t played = audio->PlayedBytes();
        QVERIFY(played < std::uint64_t(kPlaybackRate) * 4 * 2);

        const std::string recorded = pulse.dir() + "/monitor.raw";
        const pid_t parec = recordSpeaker(pulse, recorded);
        QVERIFY(parec > 0);
        QTRY_VERIFY_WITH_TIMEOUT(readFile(recorded).size() > 4410 * 4, 10000);
        // Nothing of the cleared tones comes any more.
        QCOMPARE(audio->PlayedBytes(), played);
        const Bytes next = stereoTone(1000, 300, 12000);
        audio->PlayPCM(next);
        QTRY_VERIFY_WITH_TIMEOUT(findBytes(readFile(recorded), next) >= 0, 10000);
        QCOMPARE(audio->PlayedBytes(), played + next.size());
        pulse.stopChild(parec);
        audio->Close();
    }

    // Speech streams play through the manager's one device, mixed sample for sample with the queued
    // sound: the sound server sees one stream of the program's. Stopping a speech stream drops what
    // it still holds while the queued sound plays on; finishing waits until it was heard.
    void speechMixesIntoTheOneDevice()
    {
        PulseServer pulse;
        QVERIFY2(pulse.ok(), pulse.error().c_str());
        const std::string recorded = pulse.dir() + "/monitor.raw";
        const pid_t parec = recordSpeaker(pulse, recorded);
        QVERIFY(parec > 0);
        QTRY_VERIFY_WITH_TIMEOUT(readFile(recorded).size() > 4410 * 4, 10000);
        // Samples of one value: where both play, the speaker carries their sum however the two lie.
        const auto constant = [](std::int16_t value, int ms) {
            Bytes pcm(std::size_t(kPlaybackRate) * 4 * std::size_t(ms) / 1000);
            for (std::size_t i = 0; i < pcm.size(); i += 2) {
                pcm[i] = std::uint8_t(std::uint16_t(value) & 0xff);
                pcm[i + 1] = std::uint8_t(std::uint16_t(value) >> 8);
            }
            return pcm;
        };
        const auto samplesOf = [](const Bytes& pcm, std::int16_t value) {
            int n = 0;
            for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
                n += std::int16_t(std::uint16_t(pcm[i]) | std::uint16_t(pcm[i + 1]) << 8) == value;
            return n;
        };
        const int perSecond = kPlaybackRate * 2;

        auto audio = newManager();
        QVERIFY(!audio->StartPlayback());
        const std::shared_ptr<SpeechPlayer> player = newMixingSpeechPlayer(audio);
        auto stop = std::make_shared<DoneSignal>();
        std::unique_ptr<SpeechOutput> speech = player->open({kPlaybackRate, 2}, "", stop);
        QVERIFY(speech);
        audio->PlayPCM(constant(2000, 1500));
        const Bytes voice = constant(1000, 3000);
        QVERIFY(finishes([&] { return speech->write(voice.data(), voice.size()); }));

        QTRY_VERIFY_WITH_TIMEOUT(samplesOf(readFile(recorded), 3000) > perSecond, 10000);
        std::string inputs;
        QCOMPARE(pulse.pactl({"list", "short", "sink-inputs"}, &inputs), 0);
        const QStringList streams = QString::fromStdString(inputs).trimmed().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(streams.size(), 1);
        // The queued sound ends, the speech goes on alone.
        QTRY_VERIFY_WITH_TIMEOUT(samplesOf(readFile(recorded), 1000) > perSecond / 4, 10000);
        QVERIFY(audio->soundActivity()->audible());
        stop->fire();
        const int heard = samplesOf(readFile(recorded), 1000);
        QVERIFY(finishes([&] { speech->finish(); }, std::chrono::seconds(2)));
        // The device's own buffer still played, not the second and more that waited.
        QTest::qWait(1000);
        QVERIFY2(samplesOf(readFile(recorded), 1000) - heard < perSecond / 2,
                 qPrintable(QString::number(samplesOf(readFile(recorded), 1000) - heard)));
        QTRY_VERIFY_WITH_TIMEOUT(!audio->soundActivity()->audible(), 3000);

        // A stream heard to its end: finish() returns once it has been played.
        const std::size_t before = readFile(recorded).size();
        const auto since = [&] {
            const Bytes all = readFile(recorded);
            return Bytes(all.begin() + std::ptrdiff_t(before), all.end());
        };
        speech = player->open({kPlaybackRate, 2}, "", std::make_shared<DoneSignal>());
        QVERIFY(speech);
        const Bytes word = constant(-1500, 400);
        QVERIFY(speech->write(word.data(), word.size()));
        QVERIFY(finishes([&] { speech->finish(); }, std::chrono::seconds(3)));
        QTRY_COMPARE_WITH_TIMEOUT(samplesOf(since(), -1500), int(word.size() / 2), 1000);
        pulse.stopChild(parec);
        audio->Close();
        // After the manager was closed no speech opens, and nothing waits.
        QVERIFY(!player->open({kPlaybackRate, 2}, "", std::make_shared<DoneSignal>()));
    }

    // Devices are listed with their names; the chosen microphone is opened, a missing one is replaced
    // by the default; a microphone that disappears while recording does not hang the program.
    void chosenAndDisappearingDevices()
    {
        PulseServer pulse(2);
        QVERIFY2(pulse.ok(), pulse.error().c_str());
        pulse.setBackground(1, 700);
        setTimeScaleForTesting(0.5);
        auto audio = newManager();

        const auto mics = audio->listDevices(DeviceKind::Capture);
        QCOMPARE(mics.size(), std::size_t(3)); // "Standard" and two microphones; monitors are not listed
        QCOMPARE(mics[0], (AudioDevice{"", "Standard"}));
        std::string mic1;
        for (std::size_t i = 1; i < mics.size(); ++i) {
            const auto& d = mics[i];
            QCOMPARE(d.ID, deviceIDHex(reinterpret_cast<const std::uint8_t*>(d.Name.data()), d.Name.size()));
            if (d.Name == "QuoraxMic1")
                mic1 = d.ID;
        }
        QVERIFY(!mic1.empty());
        const auto speakers = audio->listDevices(DeviceKind::Playback);
        QCOMPARE(speakers.size(), std::size_t(2));
        QCOMPARE(speakers[1].Name, std::string("QuoraxSpeaker"));

        auto level = audio->TestMicLevel(1);
        QVERIFY(!level.error);
        QVERIFY(level.received);
        QCOMPARE(level.peak, 0.0); // the default microphone is silent

        audio->SetMicID(mic1);
        level = audio->TestMicLevel(1);
        QVERIFY(!level.error);
        QCOMPARE(level.peak, 700.0);

        // The chosen microphone goes away while recording.
        QVERIFY(!audio->StartRecording());
        std::string modules;
        QCOMPARE(pulse.pactl({"list", "short", "modules"}, &modules), 0);
        std::string moduleId;
        for (const auto& line : QString::fromStdString(modules).split('\n'))
            if (line.contains("source_name=mic1"))
                moduleId = line.section('\t', 0, 0).toStdString();
        QVERIFY(!moduleId.empty());
        QCOMPARE(pulse.pactl({"unload-module", moduleId}), 0);
        QTest::qWait(200);
        QVERIFY(finishes([&] { audio->StopRecording(); }));
        QVERIFY(!audio->IsRecording());

        LogCapture log;
        QTRY_COMPARE(audio->listDevices(DeviceKind::Capture).size(), std::size_t(2));
        QVERIFY(!audio->StartRecording()); // the default instead
        QVERIFY(log.joined().find("Standardgerät wird benutzt") != std::string::npos);
        QVERIFY(finishes([&] { audio->StopRecording(); }));
        audio->Close();
    }
};

QTEST_GUILESS_MAIN(TestAudioPulse)
#include "tst_audio_pulse.moc"
