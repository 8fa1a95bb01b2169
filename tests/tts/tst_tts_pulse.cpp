// Speech heard on a real PulseAudio speaker: a server voice with its length, a stop that cuts it, the
// local synthesiser when the server fails, and the test tone's two pitches. The speaker's monitor is
// recorded with parec and measured.
#include "speech_mp3.h"
#include "support/http_test_server.h"
#include "support/pulse_server.h"
#include "tone_analysis.h"

#include "core/timing.h"
#include "tts/tts.h"

#include <QTest>

#include <future>

using namespace quorax;
using namespace quorax::test;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 44100; // the monitor's rate

QByteArray toneMP3(double hz, int ms, int rate = 24000)
{
    std::vector<std::int16_t> pcm(std::size_t(rate) * std::size_t(ms) / 1000);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = std::int16_t(std::lround(9000 * std::sin(2 * M_PI * hz * double(i) / rate)));
    return devserver::encodeMP3(pcm.data(), pcm.size(), rate, 1);
}

double ms(std::size_t samples)
{
    return 1000.0 * double(samples) / kRate;
}

} // namespace

class TestTTSPulse : public QObject
{
    Q_OBJECT

    std::unique_ptr<PulseServer> m_pulse;
    std::unique_ptr<HttpTestServer> m_http;
    std::unique_ptr<TextToSpeech> m_tts;
    std::mutex m_mutex;
    HttpResponse m_answer;
    pid_t m_parec = -1;
    std::string m_recorded;

    void answer(HttpResponse resp)
    {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(resp);
    }

    // Starts recording the speaker's monitor; returns once audio arrives.
    bool startRecording()
    {
        m_recorded = m_pulse->dir() + "/monitor.raw";
        // Now and then a recorder started right after the previous one receives nothing; a fresh one
        // does.
        for (int attempt = 0; attempt < 4; ++attempt) {
            m_parec = m_pulse->startChild({"parec", "-d", "spk.monitor", "--raw", "--format=s16le",
                                           "--rate=44100", "--channels=2", "--latency-msec=20"},
                                          m_recorded);
            if (m_parec <= 0)
                return false;
            for (int i = 0; i < 200 && readFile(m_recorded).size() < 4410 * 4; ++i)
                std::this_thread::sleep_for(10ms);
            if (readFile(m_recorded).size() >= 4410 * 4)
                return true;
            m_pulse->stopChild(m_parec);
            m_parec = -1;
        }
        return false;
    }
    // Stops recording and returns the left channel.
    std::vector<double> stopRecording()
    {
        std::this_thread::sleep_for(300ms); // the tail of the sound reaches the monitor
        m_pulse->stopChild(m_parec);
        m_parec = -1;
        return channelSamples(readFile(m_recorded), 2, 0);
    }

private slots:
    void initTestCase()
    {
        if (!PulseServer::available())
            QSKIP("the pulseaudio program is not installed");
        m_pulse = std::make_unique<PulseServer>(1);
        QVERIFY2(m_pulse->ok(), m_pulse->error().c_str());
        // SDL connects to the sound server named in the environment, which the server has just set.
        std::shared_ptr<SpeechPlayer> player = newSdlSpeechPlayer();
        QVERIFY(player);
        m_tts = std::make_unique<TextToSpeech>(nullptr, player);
        m_http = std::make_unique<HttpTestServer>([this](const HttpRequest&) -> std::optional<HttpResponse> {
            std::lock_guard lock(m_mutex);
            return m_answer;
        });
    }
    void cleanupTestCase()
    {
        m_tts.reset();
        m_http.reset();
        m_pulse.reset();
    }
    void init()
    {
        setTimeScaleForTesting(1.0);
        m_tts->setSettings("", "ws://127.0.0.1:" + std::to_string(m_http->port()) + "/ws", "k", "");
    }
    void cleanup()
    {
        if (m_parec > 0)
            m_pulse->stopChild(m_parec);
        m_parec = -1;
    }

    // The server's MP3 is heard for as long as it lasts, and SpeakText returns once it has been heard.
    void serverVoiceHeardWithItsLength()
    {
        answer({200, toneMP3(440, 1500), "audio/mpeg"});
        QVERIFY(startRecording());
        const auto start = std::chrono::steady_clock::now();
        m_tts->SpeakText("Eine Antwort.");
        const auto took = std::chrono::steady_clock::now() - start;
        const std::vector<double> s = stopRecording();

        QVERIFY2(
            took >= 1450ms && took < 3000ms,
            qPrintable(QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
        const Span span = loudSpan(s, kRate, 1000);
        QVERIFY2(std::abs(ms(span.length()) - 1500) <= 60, qPrintable(QString::number(ms(span.length()))));
        const std::size_t mid = span.begin + span.length() / 2;
        QVERIFY(goertzel(s, mid - 4410, 8820, 440, kRate) > 4000); // the tone, converted to 44.1 kHz
        QVERIFY(goertzel(s, mid - 4410, 8820, 550, kRate) < 500);
    }

    // StopTTS in the middle: speech, then silence at once.
    void stopCutsServerVoice()
    {
        answer({200, toneMP3(440, 4000), "audio/mpeg"});
        QVERIFY(startRecording());
        auto speaking = std::async(std::launch::async, [this] { m_tts->SpeakText("Eine lange Antwort."); });
        std::this_thread::sleep_for(1200ms);
        const auto stopAt = std::chrono::steady_clock::now();
        m_tts->StopTTS();
        QVERIFY(speaking.wait_for(500ms) == std::future_status::ready);
        const auto returned = std::chrono::steady_clock::now() - stopAt;
        std::this_thread::sleep_for(700ms);
        const std::vector<double> s = stopRecording();

        QVERIFY(returned < 300ms);
        const Span span = loudSpan(s, kRate, 1000);
        // About 1.2 s minus the time to fetch and start, nowhere near the 4 s of the whole answer.
        QVERIFY2(ms(span.length()) > 700 && ms(span.length()) < 1400,
                 qPrintable(QString::number(ms(span.length()))));
        QVERIFY(s.size() > span.end + 4410 * 5); // at least 0.5 s recorded after it: all silent
        QVERIFY(rms(s, span.end, s.size() - span.end) < 50);
    }

    // A failing server: the local synthesiser is heard instead.
    void localVoiceWhenServerFails()
    {
        answer({503, "{}", "application/json"});
        QVERIFY(startRecording());
        m_tts->SpeakText("Der Server ist nicht erreichbar, deshalb spricht die lokale Stimme.");
        const std::vector<double> s = stopRecording();
        const Span span = loudSpan(s, kRate, 300);
        QVERIFY2(ms(span.length()) > 1500, qPrintable(QString::number(ms(span.length()))));
        QVERIFY(rms(s, span.begin, span.length()) > 800);
    }

    // 440 Hz for 350 ms, a pause of 80 ms, 550 Hz for 200 ms.
    void testToneHasBothPitches()
    {
        QVERIFY(startRecording());
        m_tts->PlayTestTone();
        const std::vector<double> s = stopRecording();
        const Span span = loudSpan(s, kRate, 1000);
        QVERIFY2(std::abs(ms(span.length()) - 630) <= 40, qPrintable(QString::number(ms(span.length()))));
        const std::size_t at = span.begin;
        const auto samplesAt = [&](int msOffset) {
            return at + std::size_t(kRate) * std::size_t(msOffset) / 1000;
        };
        const std::size_t win = kRate / 10; // 100 ms
        const double a440 = goertzel(s, samplesAt(100), win, 440, kRate);
        const double a550 = goertzel(s, samplesAt(100), win, 550, kRate);
        const double b440 = goertzel(s, samplesAt(470), win, 440, kRate);
        const double b550 = goertzel(s, samplesAt(470), win, 550, kRate);
        QVERIFY2(a440 > 5000 && a440 > 10 * a550, qPrintable(QString("%1 %2").arg(a440).arg(a550)));
        QVERIFY2(b550 > 5000 && b550 > 10 * b440, qPrintable(QString("%1 %2").arg(b550).arg(b440)));
        QVERIFY(rms(s, samplesAt(365), kRate * 50 / 1000) < 200); // the pause
    }
};

QTEST_GUILESS_MAIN(TestTTSPulse)
#include "tst_tts_pulse.moc"
