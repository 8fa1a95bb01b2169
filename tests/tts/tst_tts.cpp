// Speech output with a recording speaker: the server-first order and its fallback to the local
// synthesiser, the stop rules, answers taking turns, bad server answers and awkward texts, and the voice
// lists. Real parts throughout: an HTTP server on 127.0.0.1, the development server, espeak-ng and
// libmpg123.
#include "fake_speech_player.h"
#include "speech_mp3.h"
#include "support/http_test_server.h"
#include "tone_analysis.h"

#include "core/log.h"
#include "core/timing.h"
#include "tts/tts.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <future>

using namespace quorax;
using namespace quorax::test;
using namespace std::chrono_literals;

namespace {

constexpr int kMP3Rate = 24000; // the server's MP3 in these tests; espeak-ng speaks at 22050 Hz
constexpr int kEspeakRate = 22050;

// A sine tone as mono MP3.
QByteArray toneMP3(double hz, int ms, int rate = kMP3Rate)
{
    std::vector<std::int16_t> pcm(std::size_t(rate) * std::size_t(ms) / 1000);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = std::int16_t(std::lround(9000 * std::sin(2 * M_PI * hz * double(i) / rate)));
    return devserver::encodeMP3(pcm.data(), pcm.size(), rate, 1);
}

Bytes toBytes(const QByteArray& b)
{
    return Bytes(b.begin(), b.end());
}

// The espeak-ng processes among this process's children.
int synthChildren()
{
    int count = 0;
    const QStringList tasks = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile children("/proc/self/task/" + task + "/children");
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& pid : children.readAll().split(' ')) {
            if (pid.trimmed().isEmpty())
                continue;
            QFile comm("/proc/" + pid.trimmed() + "/comm");
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "espeak-ng")
                ++count;
        }
    }
    return count;
}

// A server whose answer to "/api/tts" the test sets, optionally after a delay.
class TTSServer
{
public:
    TTSServer()
        : m_http([this](const HttpRequest& req) -> std::optional<HttpResponse> {
              std::chrono::milliseconds delay;
              HttpResponse resp;
              {
                  std::lock_guard lock(m_mutex);
                  delay = m_delay;
                  resp = m_answer;
              }
              std::this_thread::sleep_for(delay);
              if (req.path != "/api/tts")
                  return HttpResponse{404, {}, "text/plain"};
              return resp;
          })
    {}
    void answer(HttpResponse resp, std::chrono::milliseconds delay = 0ms)
    {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(resp);
        m_delay = delay;
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_http.port()) + "/ws"; }
    std::vector<HttpRequest> requests() const { return m_http.requests(); }

private:
    std::mutex m_mutex;
    HttpResponse m_answer{200, {}, "audio/mpeg"};
    std::chrono::milliseconds m_delay{0};
    HttpTestServer m_http;
};

template <typename Fn>
std::future<void> inBackground(Fn fn)
{
    return std::async(std::launch::async, fn);
}

bool doneWithin(std::future<void>& f, std::chrono::milliseconds limit)
{
    return f.wait_for(limit) == std::future_status::ready;
}

} // namespace

class TestTTS : public QObject
{
    Q_OBJECT

    std::shared_ptr<FakeSpeechPlayer> m_player;
    QByteArray m_mp3; // 500 ms of 440 Hz
    std::unique_ptr<TextToSpeech> m_tts;

private slots:
    void initTestCase()
    {
        m_mp3 = toneMP3(440, 500);
        QVERIFY(m_mp3.size() > 1000);
        QVERIFY2(!QStandardPaths::findExecutable("espeak-ng").isEmpty(), "espeak-ng is needed");
    }

    void init()
    {
        setTimeScaleForTesting(1.0);
        m_player = std::make_shared<FakeSpeechPlayer>();
        m_tts = std::make_unique<TextToSpeech>(nullptr, m_player);
    }

    void cleanup()
    {
        m_player->release();
        m_tts.reset();
        QCOMPARE(synthChildren(), 0);
    }

    // The server is asked first whenever one is configured, with the voice as configured; any failure
    // falls back to the local synthesiser without a word.
    void serverFirstThenLocal_data()
    {
        QTest::addColumn<QString>("server"); // "ok", "500", "unreachable", "none"
        QTest::addColumn<QString>("voice");
        QTest::addColumn<int>("rate"); // of the one stream played
        QTest::newRow("server voice") << "ok"
                                      << "de-DE-KatjaNeural" << kMP3Rate;
        QTest::newRow("local voice still asks the server") << "ok"
                                                           << "sapi:German" << kMP3Rate;
        QTest::newRow("no voice") << "ok"
                                  << "" << kMP3Rate;
        QTest::newRow("HTTP 500: local voice") << "500"
                                               << "sapi:German" << kEspeakRate;
        QTest::newRow("HTTP 401: local default voice") << "401"
                                                       << "de-DE-KatjaNeural" << kEspeakRate;
        QTest::newRow("unreachable: local") << "unreachable"
                                            << "" << kEspeakRate;
        QTest::newRow("no server: local") << "none"
                                          << "de-DE-KatjaNeural" << kEspeakRate;
    }
    void serverFirstThenLocal()
    {
        QFETCH(QString, server);
        QFETCH(QString, voice);
        QFETCH(int, rate);
        TTSServer http;
        if (server == "ok")
            http.answer({200, m_mp3, "audio/mpeg"});
        else
            http.answer({server.toInt() ? server.toInt() : 500, "{\"error\":\"x\"}", "application/json"});
        const std::string url = server == "none"          ? std::string()
                                : server == "unreachable" ? std::string("ws://127.0.0.1:1/ws")
                                                          : http.url();
        m_tts->setSettings(voice.toStdString(), url, "k3y", "speaker-7");

        m_tts->SpeakText("**Hallo** Welt und snake_case.\n```\ncode\n``` https://x.de");

        const auto requests = http.requests();
        if (server == "none" || server == "unreachable") {
            QCOMPARE(requests.size(), std::size_t(0));
        } else {
            QCOMPARE(requests.size(), std::size_t(1));
            QCOMPARE(requests[0].method, QByteArray("POST"));
            QCOMPARE(requests[0].path, QByteArray("/api/tts"));
            QCOMPARE(requests[0].headers.value("x-api-key"), QByteArray("k3y"));
            QCOMPARE(requests[0].headers.value("content-type"), QByteArray("application/json"));
            QCOMPARE(requests[0].body,
                     "{\"text\":\"Hallo Welt und snake case.\",\"voice\":\"" + voice.toUtf8() + "\"}");
        }
        const auto streams = m_player->streams();
        QCOMPARE(streams.size(), std::size_t(1));
        QCOMPARE(streams[0].format, (PcmFormat{rate, 1}));
        QCOMPARE(streams[0].speakerID, std::string("speaker-7"));
        QVERIFY(streams[0].finished && !streams[0].stopped);
        const std::size_t samples = streams[0].pcm.size() / 2;
        if (rate == kMP3Rate) // the MP3's samples, exactly: the LAME tag marks delay and padding
            QCOMPARE(samples, std::size_t(kMP3Rate / 2));
        else // "Hallo Welt und snake case." takes more than a second
            QVERIFY2(samples > std::size_t(kEspeakRate), qPrintable(QString::number(samples)));
        const auto s = channelSamples(streams[0].pcm, 1);
        if (rate == kMP3Rate)
            QVERIFY(goertzel(s, 2000, 8000, 440, kMP3Rate) > 5000);
    }

    // A stop skips MP3 playback, also a server test voice, until the next answer begins.
    void stopSkipsMP3UntilNextAnswer()
    {
        TTSServer http;
        http.answer({200, m_mp3, "audio/mpeg"});
        m_tts->setSettings("de-DE-KatjaNeural", http.url(), "k", "");

        m_tts->StopTTS(); // nothing plays: only the flag is set
        m_tts->playMP3Bytes(toBytes(m_mp3));
        m_tts->PlayTestVoice("de-DE-KatjaNeural");
        QCOMPARE(m_player->streams().size(), std::size_t(0));
        QCOMPARE(http.requests().size(), std::size_t(1)); // the test voice asked, and stayed silent
        QCOMPARE(http.requests()[0].body,
                 QByteArray("{\"text\":\"Hallo, ich bin Quorax, dein persönlicher Assistent.\","
                            "\"voice\":\"de-DE-KatjaNeural\"}"));

        m_tts->SpeakText("Weiter."); // clears the stop
        QCOMPARE(m_player->streams().size(), std::size_t(1));
        m_tts->playMP3Bytes(toBytes(m_mp3));
        m_tts->PlayTestVoice("de-DE-KatjaNeural");
        QCOMPARE(m_player->streams().size(), std::size_t(3));
    }

    // StopTTS ends a playing server voice at once; the answer does not go on with the local voice.
    void stopEndsServerVoice()
    {
        TTSServer http;
        http.answer({200, m_mp3, "audio/mpeg"});
        m_tts->setSettings("", http.url(), "k", "");
        m_player->hold();
        auto speaking = inBackground([this] { m_tts->SpeakText("Eine lange Antwort."); });
        QVERIFY(m_player->waitForStreams(1));
        QVERIFY(!doneWithin(speaking, 200ms));
        m_tts->StopTTS();
        QVERIFY(doneWithin(speaking, 2000ms));
        const auto streams = m_player->streams();
        QCOMPARE(streams.size(), std::size_t(1));
        QVERIFY(streams[0].finished && streams[0].stopped);
    }

    // A stop while the server is still asked: its answer, or its failure, brings no sound.
    void stopDuringServerRequest_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("MP3 arrives after the stop") << 200;
        QTest::newRow("request fails after the stop") << 500;
    }
    void stopDuringServerRequest()
    {
        QFETCH(int, status);
        TTSServer http;
        http.answer({status, status == 200 ? m_mp3 : QByteArray("{}"), "audio/mpeg"}, 800ms);
        m_tts->setSettings("", http.url(), "k", "");
        auto speaking = inBackground([this] { m_tts->SpeakText("Antwort."); });
        QTRY_COMPARE_WITH_TIMEOUT(http.requests().size(), std::size_t(1), 5000);
        m_tts->StopTTS();
        QVERIFY(doneWithin(speaking, 5000ms));
        QCOMPARE(m_player->streams().size(), std::size_t(0));
        QCOMPARE(synthChildren(), 0);
    }

    // StopTTS kills the local synthesiser while it speaks and drops its audio.
    void stopKillsLocalSynthesiser()
    {
        m_player->hold();
        std::string text;
        while (text.size() < 780)
            text += "Dies ist ein langer Satz, der vorgelesen wird ";
        auto speaking = inBackground([this, text] { m_tts->SpeakText(text); });
        QVERIFY(m_player->waitForStreams(1));
        QCOMPARE(synthChildren(), 1); // still making speech: a held speaker takes no more
        m_tts->StopTTS();
        QVERIFY(doneWithin(speaking, 2000ms));
        QCOMPARE(synthChildren(), 0);
        const auto streams = m_player->streams();
        QCOMPARE(streams.size(), std::size_t(1));
        QVERIFY(streams[0].stopped);
        QVERIFY(streams[0].pcm.size() < std::size_t(kEspeakRate) * 2 * 20); // far from the whole text
    }

    // Answers are spoken one after the other; a stop ends the current one and drops those waiting.
    void answersTakeTurns()
    {
        TTSServer http;
        http.answer({200, m_mp3, "audio/mpeg"});
        m_tts->setSettings("", http.url(), "k", "");
        m_player->hold();
        auto first = inBackground([this] { m_tts->SpeakText("Erste."); });
        QVERIFY(m_player->waitForStreams(1));
        auto second = inBackground([this] { m_tts->SpeakText("Zweite."); });
        QVERIFY(!doneWithin(second, 300ms));
        QCOMPARE(http.requests().size(), std::size_t(1)); // the second waits before asking
        m_player->release();
        QVERIFY(doneWithin(first, 5000ms));
        QVERIFY(doneWithin(second, 5000ms));
        QCOMPARE(m_player->streams().size(), std::size_t(2));
        QCOMPARE(http.requests()[1].body, QByteArray("{\"text\":\"Zweite.\",\"voice\":\"\"}"));

        m_player->hold();
        auto third = inBackground([this] { m_tts->SpeakText("Dritte."); });
        QVERIFY(m_player->waitForStreams(3));
        auto fourth = inBackground([this] { m_tts->SpeakText("Vierte."); });
        auto fifth = inBackground([this] { m_tts->SpeakText("Fünfte."); });
        QVERIFY(!doneWithin(fourth, 200ms));
        m_tts->StopTTS(); // a new agent run
        QVERIFY(doneWithin(third, 2000ms));
        QVERIFY(doneWithin(fourth, 2000ms));
        QVERIFY(doneWithin(fifth, 2000ms));
        QCOMPARE(m_player->streams().size(), std::size_t(3));
        QCOMPARE(http.requests().size(), std::size_t(3));
        QVERIFY(m_player->streams()[2].stopped);

        m_player->release();
        m_tts->SpeakText("Neue Antwort."); // after the stop, answers are spoken again
        QCOMPARE(m_player->streams().size(), std::size_t(4));
    }

    // Whatever the server sends as MP3, speaking ends, nothing falls back and the next answer speaks.
    void badServerAnswers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("sound"); // some audio comes through
        const QByteArray good = toneMP3(440, 2000);
        QTest::newRow("truncated") << good.left(good.size() / 2) << true;
        // The same damage on every run, so that a failure can be reproduced.
        QByteArray corrupt = good;
        QRandomGenerator noise(20261215);
        for (qsizetype i = corrupt.size() / 3; i < corrupt.size() / 2; ++i)
            corrupt[i] = char(noise.bounded(256));
        QTest::newRow("corrupt middle") << corrupt << true;
        QTest::newRow("empty") << QByteArray() << false;
        QByteArray wav = QByteArray("RIFF\x24\x10\0\0WAVEfmt ", 16);
        wav += QByteArray("\x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x44\xac\0\0\x02\0\x10\0data\0\x10\0\0", 28);
        for (int i = 0; i < 2048; ++i)
            wav += char(i % 7 == 0 ? 0xff : 0x01);
        QTest::newRow("WAV") << wav << false;
        QTest::newRow("HTML page") << QByteArray(
                                          "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>")
                                   << false;
        QTest::newRow("50 MB of zeros") << QByteArray(50 * 1024 * 1024, '\0') << false;
    }
    void badServerAnswers()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, sound);
        TTSServer http;
        http.answer({200, body, "audio/mpeg"});
        m_tts->setSettings("", http.url(), "k", "");
        auto speaking = inBackground([this] { m_tts->SpeakText("Antwort."); });
        QVERIFY(doneWithin(speaking, 20000ms));
        QCOMPARE(synthChildren(), 0); // a bad MP3 is no reason for the local voice
        const auto streams = m_player->streams();
        QVERIFY(streams.size() <= 1);
        std::size_t samples = 0;
        for (const auto& s : streams)
            samples += s.pcm.size() / 2;
        if (sound) {
            QCOMPARE(streams.size(), std::size_t(1));
            QVERIFY(samples > 0 && samples < std::size_t(kMP3Rate) * 2 + 1152);
        }

        http.answer({200, m_mp3, "audio/mpeg"});
        auto next = inBackground([this] { m_tts->SpeakText("Nächste."); });
        QVERIFY(doneWithin(next, 10000ms));
        QCOMPARE(m_player->streams().size(), streams.size() + 1);
        QCOMPARE(m_player->streams().back().pcm.size(), std::size_t(kMP3Rate)); // 500 ms, 2 bytes each
    }

    // Awkward texts reach the local synthesiser as one argument; nothing of them is run.
    void awkwardTexts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("spoken");
        QTest::newRow("quotes") << QByteArray("Er sagte \"Hallo\" und 'Tschüss' und ‚so‘") << true;
        QTest::newRow("backslashes") << QByteArray("C:\\Programme\\Quorax \\\" \\n \\\\") << true;
        QTest::newRow("control characters") << QByteArray("Hallo\x01\x02\x1b[31m Welt\x7f\r\n\t!") << true;
        QTest::newRow("NUL byte") << QByteArray("Hallo\0Welt", 10) << true;
        QTest::newRow("emoji") << QByteArray("Super 😀👍🏽 gemacht 🇩🇪") << true;
        QTest::newRow("right-to-left") << QByteArray("שלום עולם \u202eGegenrichtung\u202c مرحبا") << true;
        QTest::newRow("looks like options") << QByteArray("-v en --stdout -w /tmp/x.wav") << true;
        QTest::newRow("shell syntax")
            << QByteArray("$(touch MARK) ; touch MARK | touch MARK && touch MARK") << true;
        QTest::newRow("invalid UTF-8") << QByteArray("Hallo \xff\xfe Welt \xc3") << true;
        QTest::newRow("only a code block") << QByteArray("```bash\ntouch MARK\n```") << false;
        QTest::newRow("only URLs") << QByteArray("https://example.com/a http://x.de/$(touch${IFS}MARK)")
                                   << false;
        QTest::newRow("only white space") << QByteArray(" \n\t ") << false;
    }
    void awkwardTexts()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, spoken);
        QTemporaryDir dir;
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path())); // a command that ran would leave MARK here
        auto speaking = inBackground([this, t = text.toStdString()] { m_tts->SpeakText(t); });
        const bool done = doneWithin(speaking, 20000ms);
        QDir::setCurrent(previous);
        QVERIFY(done);
        QVERIFY(!QFile::exists(dir.filePath("MARK")));
        const auto streams = m_player->streams();
        if (spoken) {
            QCOMPARE(streams.size(), std::size_t(1));
            QCOMPARE(streams[0].format, (PcmFormat{kEspeakRate, 1}));
            QVERIFY(streams[0].pcm.size() > std::size_t(kEspeakRate) / 5); // some speech
        } else {
            QCOMPARE(streams.size(), std::size_t(0));
        }
    }

    // The development server's voices and its spoken answers.
    void developmentServer()
    {
        QProcess server;
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.setStandardInputFile(QProcess::nullDevice());
        server.start(DEVSERVER_PROGRAM, {"--port", "0", "--api-key", "dev-key"});
        QVERIFY(server.waitForStarted());
        QVERIFY(server.waitForReadyRead(10000));
        const std::string url = QString::fromUtf8(server.readLine()).trimmed().section(' ', -1).toStdString();
        QVERIFY2(url.starts_with("ws://127.0.0.1:"), url.c_str());

        const auto [labels, names] = FetchBackendVoices(url, "dev-key");
        QCOMPARE(labels,
                 (std::vector<std::string>{"Katja (Deutsch)", "Conrad (Deutsch)", "en-US-JennyNeural"}));
        QCOMPARE(names,
                 (std::vector<std::string>{"de-DE-KatjaNeural", "de-DE-ConradNeural", "en-US-JennyNeural"}));
        const auto refused = FetchBackendVoices(url, "falsch");
        QVERIFY(refused.first.empty() && refused.second.empty());

        m_tts->setSettings("de-DE-KatjaNeural", url, "dev-key", "");
        m_tts->SpeakText("Guten Tag, hier spricht der Entwicklungsserver mit einer echten Stimme.");
        QCOMPARE(synthChildren(), 0); // the server's voice, not the local one
        const auto streams = m_player->streams();
        QCOMPARE(streams.size(), std::size_t(1));
        QCOMPARE(streams[0].format, (PcmFormat{kEspeakRate, 1})); // espeak-ng's rate, kept by the MP3
        const auto s = channelSamples(streams[0].pcm, 1);
        QVERIFY2(s.size() > std::size_t(kEspeakRate) * 2, qPrintable(QString::number(s.size())));
        QVERIFY(rms(s, 0, s.size()) > 500); // speech, not silence

        server.terminate();
        QVERIFY(server.waitForFinished(5000));
    }

    // The server's voice list as the client reads it; any failure gives two empty lists and one log line
    // with the reason.
    void voiceListDecoding_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("why"); // in the log line; none when empty
        QTest::newRow("display or name")
            << 200
            << QByteArray(R"j([{"name":"de-DE-A","display":"A (Deutsch)"},{"name":"en-US-B","display":""},)j"
                          R"j({"name":"fr-FR-C","gender":"Female","locale":"fr-FR","extra":[1]}])j")
            << QStringList{"A (Deutsch)", "en-US-B", "fr-FR-C"}
            << QStringList{"de-DE-A", "en-US-B", "fr-FR-C"} << QString::fromUtf8("");
        QTest::newRow("keys in any case")
            << 200 << QByteArray(R"j([{"NAME":"de-DE-A","Display":"A"}])j") << QStringList{"A"}
            << QStringList{"de-DE-A"} << QString::fromUtf8("");
        QTest::newRow("null values and entries")
            << 200 << QByteArray(R"j([{"name":"x-y-z","display":null},null])j") << QStringList{"x-y-z", ""}
            << QStringList{"x-y-z", ""} << QString::fromUtf8("");
        QTest::newRow("empty list") << 200 << QByteArray("[]") << QStringList{} << QStringList{}
                                    << QString::fromUtf8("");
        QTest::newRow("not a list") << 200 << QByteArray(R"j({"name":"a"})j") << QStringList{}
                                    << QStringList{} << QString::fromUtf8("keine JSON-Liste");
        QTest::newRow("entry not an object") << 200 << QByteArray(R"j([{"name":"a"},"b"])j") << QStringList{}
                                             << QStringList{} << QString::fromUtf8("kein JSON-Objekt");
        QTest::newRow("name of the wrong type")
            << 200 << QByteArray(R"j([{"name":5}])j") << QStringList{} << QStringList{}
            << QString::fromUtf8("„name“ hat den falschen Typ");
        QTest::newRow("locale of the wrong type")
            << 200 << QByteArray(R"j([{"name":"a","locale":1}])j") << QStringList{} << QStringList{}
            << QString::fromUtf8("„locale“ hat den falschen Typ");
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << QStringList{} << QStringList{}
                                  << QString::fromUtf8("keine JSON-Liste");
        QTest::newRow("HTTP 500") << 500 << QByteArray(R"j([{"name":"a"}])j") << QStringList{}
                                  << QStringList{} << QString::fromUtf8("500");
    }
    void voiceListDecoding()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, labels);
        QFETCH(QStringList, names);
        QFETCH(QString, why);
        std::mutex logMu;
        QStringList logged;
        setLogSinkForTesting([&](std::string_view line) {
            std::lock_guard lock(logMu);
            if (line.starts_with("[tts] Stimmenliste"))
                logged << QString::fromUtf8(line.data(), qsizetype(line.size()));
        });
        HttpTestServer http([&](const HttpRequest& req) -> std::optional<HttpResponse> {
            if (req.method != "GET" || req.path != "/api/tts/voices" ||
                req.headers.value("x-api-key") != "k" || req.headers.contains("content-type"))
                return HttpResponse{400, {}, "text/plain"};
            return HttpResponse{status, body, "application/json"};
        });
        const auto [gotLabels, gotNames] =
            FetchBackendVoices("ws://127.0.0.1:" + std::to_string(http.port()) + "/ws", "k");
        QStringList l, n;
        for (const auto& s : gotLabels)
            l << QString::fromStdString(s);
        for (const auto& s : gotNames)
            n << QString::fromStdString(s);
        QCOMPARE(l, labels);
        QCOMPARE(n, names);
        setLogSinkForTesting({});
        if (why.isEmpty()) {
            QCOMPARE(logged, QStringList());
        } else {
            QCOMPARE(logged.size(), 1);
            QVERIFY2(logged[0].startsWith(QStringLiteral("[tts] Stimmenliste des Servers nicht geladen: ")) &&
                         logged[0].contains(why),
                     qPrintable(logged[0]));
        }
        // The same reason, for a caller that shows it.
        const Result<BackendVoices> voices =
            fetchBackendVoiceList("ws://127.0.0.1:" + std::to_string(http.port()) + "/ws", "k");
        QCOMPARE(voices.ok(), why.isEmpty());
        if (voices.ok()) {
            QCOMPARE(voices->labels, gotLabels);
            QCOMPARE(voices->names, gotNames);
        } else {
            QVERIFY2(QString::fromStdString(voices.error().text()).contains(why),
                     voices.error().text().c_str());
            QVERIFY(logged[0].endsWith(QString::fromStdString(voices.error().text())));
        }
    }

    // The installed local voices, German first, each of them usable; an unknown one speaks with the
    // default voice.
    void localVoices()
    {
        const std::vector<std::string> voices = ListTTSVoices();
        QVERIFY(voices.size() > 10);
        QCOMPARE(voices[0], std::string("German"));
        for (const std::string& v : voices) {
            QVERIFY2(!v.empty() && v.find(' ') == std::string::npos && !v.starts_with("sapi:"), v.c_str());
            if (QStandardPaths::findExecutable("mbrola").isEmpty())
                QVERIFY2(v.find("mbrola") == std::string::npos, v.c_str());
        }

        m_tts->PlayTestVoice("sapi:" + voices[0]);
        m_tts->PlayTestVoice("sapi:" + voices.back());
        m_tts->PlayTestVoice("sapi:Gibt es nicht");
        m_tts->PlayTestVoice("de-DE-KatjaNeural"); // no server configured: the local default voice
        const auto streams = m_player->streams();
        QCOMPARE(streams.size(), std::size_t(4));
        for (const auto& s : streams) {
            QCOMPARE(s.format.channels, 1);
            QVERIFY(s.pcm.size() > std::size_t(s.format.rate) / 2); // "Hallo, ich bin Quorax." takes a while
        }
        // The default voice speaks the sample for the unknown and the server voice alike.
        QCOMPARE(streams[2].pcm, streams[3].pcm);
        QCOMPARE(streams[0].pcm, streams[3].pcm); // German is the default voice
    }

    void testTonePlays()
    {
        m_tts->StopTTS(); // the tone is no answer: a stop does not keep it silent
        m_tts->PlayTestTone();
        const auto streams = m_player->streams();
        QCOMPARE(streams.size(), std::size_t(1));
        QCOMPARE(streams[0].format, (PcmFormat{kTestToneRate, 1}));
        QCOMPARE(streams[0].pcm, testTonePCM());
        QVERIFY(streams[0].finished);
    }
};

QTEST_GUILESS_MAIN(TestTTS)
#include "tst_tts.moc"
