#include "core/timing.h"
#include "stt/stt_local.h"
#include "stt/stt_test_support.h"
#include "support/test_env.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

using namespace quorax;
using namespace quorax::test;

namespace {

// Limits in these tests: 25 s model limit → 1.25 s, each step 20 s → 1 s.
constexpr double kScale = 0.05;

bool portAccepts(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    const bool ok = s.waitForConnected(500);
    s.abort();
    return ok;
}

bool processGone(pid_t pid)
{
    // A process that has ended and been collected no longer exists.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

pid_t pidOf(const std::string& logLine)
{
    return static_cast<pid_t>(std::stol(QString::fromStdString(logLine).split(' ').value(1).toStdString()));
}

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

class TstSttLocal : public QObject
{
    Q_OBJECT

private slots:
    void init() { setTimeScaleForTesting(kScale); }
    void cleanup()
    {
        QVERIFY(waitForSTTTasks());
        setTimeScaleForTesting(1.0);
    }

    void timeoutByModel_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("seconds");
        QTest::newRow("empty") << "" << 25;
        QTest::newRow("small") << "ggml-small.bin" << 25;
        QTest::newRow("tiny") << "ggml-tiny-q5_1.bin" << 25;
        QTest::newRow("base-q5_1") << "ggml-base-q5_1.bin" << 30;
        QTest::newRow("medium") << "ggml-medium.bin" << 90;
        QTest::newRow("large") << "ggml-large-v3.bin" << 120;
        QTest::newRow("large before medium") << "ggml-medium-large.bin" << 120;
        QTest::newRow("medium before base") << "ggml-base-medium.bin" << 90;
        QTest::newRow("letter case counts") << "ggml-Base.bin" << 25;
    }
    void timeoutByModel()
    {
        QFETCH(QString, model);
        QFETCH(int, seconds);
        SetActiveSTTModel(model.toStdString());
        QCOMPARE(sttTimeoutForModel(), std::chrono::milliseconds(seconds * 1000));
        SetActiveSTTModel("");
    }

    void findWhisperPicksProgramAndModel_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("model");
        const QString none;
        QTest::newRow("nothing") << QStringList{} << none << none << none;
        QTest::newRow("program without model") << QStringList{"whisper-cli"} << none << none << none;
        QTest::newRow("model without program") << QStringList{"ggml-small.bin"} << none << none << none;
        QTest::newRow("server is no command line")
            << QStringList{"whisper-server", "ggml-small.bin"} << none << none << none;
        QTest::newRow("cli and small")
            << QStringList{"whisper-cli", "ggml-small.bin"} << none << "whisper-cli"
            << "ggml-small.bin";
        QTest::newRow("program order") << QStringList{"main", "whisper", "ggml-tiny.bin"} << none << "whisper"
                                       << "ggml-tiny.bin";
        QTest::newRow("main last") << QStringList{"main", "ggml-tiny.bin"} << none << "main"
                                   << "ggml-tiny.bin";
        QTest::newRow("active medium beats small")
            << QStringList{"whisper-cli", "ggml-small.bin", "ggml-medium.bin"} << "ggml-medium.bin"
            << "whisper-cli"
            << "ggml-medium.bin";
        QTest::newRow("missing active falls back to small")
            << QStringList{"whisper-cli", "ggml-small.bin", "ggml-tiny.bin"} << "ggml-base.bin"
            << "whisper-cli"
            << "ggml-small.bin";
        QTest::newRow("fallback order: base before tiny")
            << QStringList{"whisper-cli", "ggml-tiny.bin", "ggml-base.bin"} << none << "whisper-cli"
            << "ggml-base.bin";
        QTest::newRow("fallback order: q8 small before base")
            << QStringList{"whisper-cli", "ggml-base.bin", "ggml-small-q8_0.bin"} << none << "whisper-cli"
            << "ggml-small-q8_0.bin";
        QTest::newRow("active model outside the fallback list")
            << QStringList{"whisper-cli", "ggml-large-v3.bin"} << "ggml-large-v3.bin"
            << "whisper-cli"
            << "ggml-large-v3.bin";
        QTest::newRow("unlisted model without being active")
            << QStringList{"whisper-cli", "ggml-large-v3.bin"} << none << none << none;
    }
    void findWhisperPicksProgramAndModel()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, active);
        QFETCH(QString, program);
        QFETCH(QString, model);
        SttInstall inst;
        for (const QString& f : files)
            inst.put(f.toStdString());
        SetActiveSTTModel(active.toStdString());
        const WhisperFound found = findWhisper();
        QCOMPARE(found.found, !program.isEmpty());
        if (found.found) {
            QCOMPARE(q(found.program.string()), q((inst.stt() / program.toStdString()).string()));
            QCOMPARE(q(found.model.string()), q((inst.stt() / model.toStdString()).string()));
        }
    }

    void foldersBesideTheExecutable()
    {
        SttInstall inst;
        QCOMPARE(q(appDataDir().string()), q(inst.app().string()));
        QCOMPARE(q(sttDir().string()), q((inst.app() / "speech-to-text").string()));
    }

    void listModelsFiltersAndSorts()
    {
        SttInstall inst;
        for (const char* name : {"ggml-tiny.bin", "ggml-small.bin", "ggml-base.bin.downloading",
                                 "my-ggml-x.bin", "ggml-notes.txt", "GGML-upper.bin", "whisper-cli"})
            inst.put(name);
        fs::create_directory(inst.stt() / "ggml-folder.bin");
        QCOMPARE(ListSTTModels(), (std::vector<std::string>{"ggml-small.bin", "ggml-tiny.bin"}));

        fs::remove_all(inst.stt());
        QVERIFY(ListSTTModels().empty());
    }

    // Every route of the chain, with the text and the recorded way it took.
    void chainRoutes_data()
    {
        QTest::addColumn<bool>("server");
        QTest::addColumn<bool>("cli");
        QTest::addColumn<QString>("serverMode");
        QTest::addColumn<QString>("cliMode");
        QTest::addColumn<QString>("text");   // the stand-ins' transcript
        QTest::addColumn<QString>("result"); // expected text, or the error after "!"
        QTest::addColumn<QString>("mode");   // pattern of sttLastMode
        QTest::addColumn<bool>("cliRuns");

        const QString ok = "ok";
        QTest::newRow("server answers") << true << true << ok << ok << "Hallo Welt"
                                        << "Hallo Welt"
                                        << "^server \\(\\d+ms\\)$" << false;
        QTest::newRow("server text trimmed") << true << true << ok << ok << "  \tGuten Morgen \t"
                                             << "Guten Morgen"
                                             << "^server \\(\\d+ms\\)$" << false;
        QTest::newRow("server white space only is an empty transcript") << true << true << ok << ok << " \t  "
                                                                        << ""
                                                                        << "^server \\(\\d+ms\\)$" << false;
        QTest::newRow("server refuses → cli") << true << true << "refuse" << ok << "Vom Programm"
                                              << "Vom Programm"
                                              << "^cli \\(\\d+ms\\)$" << true;
        QTest::newRow("server 500 → cli") << true << true << "status500" << ok << "Vom Programm"
                                          << "Vom Programm"
                                          << "^cli \\(\\d+ms\\)$" << true;
        QTest::newRow("server HTML → cli") << true << true << "html" << ok << "Vom Programm"
                                           << "Vom Programm"
                                           << "^cli \\(\\d+ms\\)$" << true;
        QTest::newRow("server garbage → cli") << true << true << "garbage" << ok << "Vom Programm"
                                              << "Vom Programm"
                                              << "^cli \\(\\d+ms\\)$" << true;
        QTest::newRow("server error member → cli") << true << true << "errorjson" << ok << "Vom Programm"
                                                   << "Vom Programm"
                                                   << "^cli \\(\\d+ms\\)$" << true;
        QTest::newRow("server crashes → cli") << true << true << "crash" << ok << "Vom Programm"
                                              << "Vom Programm"
                                              << "^cli \\(\\d+ms\\)$" << true;
        QTest::newRow("no server: cli") << false << true << ok << ok << "Nur das Programm"
                                        << "Nur das Programm"
                                        << "^cli \\(\\d+ms\\)$" << true;
        QTest::newRow("cli white space only") << false << true << ok << ok << "   "
                                              << ""
                                              << "^cli \\(\\d+ms\\)$" << true;
        QTest::newRow("cli crashes") << false << true << ok << "crash"
                                     << "x"
                                     << "!whisper-cli abgebrochen (Signal 6)"
                                     << "^cli-fehler \\(\\d+ms\\): whisper-cli abgebrochen \\(Signal 6\\)$"
                                     << true;
        QTest::newRow("nothing installed: last resort")
            << false << false << ok << ok << "x"
            << "!Keine lokale Spracherkennung verfügbar: whisper-cli und ein Modell fehlen im Ordner "
               "speech-to-text"
            << "^sapi-fehler \\(\\d+ms\\): Keine lokale Spracherkennung verfügbar" << false;
    }
    void chainRoutes()
    {
        QFETCH(bool, server);
        QFETCH(bool, cli);
        QFETCH(QString, serverMode);
        QFETCH(QString, cliMode);
        QFETCH(QString, text);
        QFETCH(QString, result);
        QFETCH(QString, mode);
        QFETCH(bool, cliRuns);

        SttInstall inst;
        inst.put("ggml-small.bin");
        if (cli)
            inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        if (server) {
            inst.link(FAKE_WHISPER_SERVER, "whisper-server");
            StartWhisperServer(test::sttTasks());
            QTRY_VERIFY_WITH_TIMEOUT(whisperServerReady(), 5000);
        }
        inst.control({{"server_mode", serverMode.toStdString()},
                      {"cli_mode", cliMode.toStdString()},
                      {"text", text.toStdString()}});
        const Result<std::string> got = TranscribeLocal(silentWav(300));
        if (result.startsWith('!')) {
            QVERIFY(!got.ok());
            QCOMPARE(q(got.error().text()), result.mid(1));
        } else {
            QVERIFY2(got.ok(), got.error().text().c_str());
            QCOMPARE(q(*got), result);
        }
        QVERIFY2(QRegularExpression(mode).match(q(getSttLastMode())).hasMatch(), getSttLastMode().c_str());
        QCOMPARE(!inst.callsStartingWith("cli ").empty(), cliRuns);
        if (server) {
            // Qt's HTTP client sends a request once more when the connection closes unanswered.
            const auto requests = inst.callsStartingWith("request ");
            QVERIFY(!requests.empty() && requests.size() <= 2);
            for (const std::string& r : requests) {
                // Random boundary, the file part "audio.wav" with the whole WAV, language and format.
                const QStringList f = q(r).split(' ');
                QCOMPARE(f.value(1).size(), 60);
                QCOMPARE(f.mid(2), (QStringList{"audio.wav", QString::number(44 + 300 * 32), "de", "json"}));
            }
            if (serverMode != "refuse")
                QCOMPARE(requests.size(), std::size_t(1));
            QVERIFY(whisperServerReady()); // a failed request does not change that
        }
        QVERIFY(inst.tmpLeftovers().empty());
    }

    void serverRequestsUseFreshBoundaries()
    {
        SttInstall inst;
        inst.put("ggml-small.bin");
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        inst.link(FAKE_WHISPER_SERVER, "whisper-server");
        StartWhisperServer(test::sttTasks());
        QTRY_VERIFY_WITH_TIMEOUT(whisperServerReady(), 5000);
        QVERIFY(transcribeViaServer(silentWav(10)).ok());
        QVERIFY(transcribeViaServer(silentWav(10)).ok());
        const auto requests = inst.callsStartingWith("request ");
        QCOMPARE(requests.size(), std::size_t(2));
        QVERIFY(q(requests[0]).split(' ').value(1) != q(requests[1]).split(' ').value(1));
    }

    // The command line gets the found model and a WAV in the temporary folder, deleted afterwards.
    void cliGetsModelAndTemporaryWav()
    {
        SttInstall inst;
        inst.put("ggml-small.bin");
        inst.put("ggml-medium.bin");
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        SetActiveSTTModel("ggml-medium.bin");
        const Result<std::string> got = TranscribeLocal(silentWav(100));
        QVERIFY2(got.ok(), got.error().text().c_str());
        QCOMPARE(q(*got), QString("Hallo Welt"));
        const auto runs = inst.callsStartingWith("cli ");
        QCOMPARE(runs.size(), std::size_t(1));
        const QStringList f = q(runs[0]).split(' ');
        QCOMPARE(f.value(2), q((inst.stt() / "ggml-medium.bin").string()));
        const fs::path wav = f.value(3).toStdString();
        QCOMPARE(q(wav.parent_path().string()), q(inst.tmp().string()));
        QVERIFY2(QRegularExpression("^quorax-stt-.+\\.wav$").match(q(wav.filename().string())).hasMatch(),
                 wav.c_str());
        QVERIFY(!fs::exists(wav));
        QVERIFY(inst.tmpLeftovers().empty());
    }

    void cliFloodIsBounded()
    {
        SttInstall inst;
        inst.put("ggml-small.bin");
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        inst.control({{"cli_mode", "flood"}, {"text", "Ende"}});
        LogCapture log;
        const Result<std::string> got = TranscribeLocal(silentWav(10));
        QVERIFY2(got.ok(), got.error().text().c_str());
        QCOMPARE(got->size(), std::size_t(1 << 20));
        QVERIFY(got->find_first_not_of('x') == std::string::npos);
        QVERIFY2(log.joined().find("[stt] whisper-cli: Ausgabe nach 1048576 Bytes abgeschnitten") !=
                     std::string::npos,
                 log.joined().c_str());
        QVERIFY(inst.tmpLeftovers().empty());
    }

    // A command line that never ends is killed at its limit; the last resort is not tried.
    void cliTimeoutKillsTheProgram()
    {
        SttInstall inst;
        inst.put("ggml-small.bin");
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        inst.control({{"cli_mode", "hang"}});
        QElapsedTimer clock;
        clock.start();
        const Result<std::string> got = TranscribeLocal(silentWav(10));
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!got.ok());
        QCOMPARE(q(got.error().text()), QString("whisper-cli Timeout (>20s)"));
        QVERIFY2(elapsed >= 1000 && elapsed < 2500, QByteArray::number(elapsed)); // 20 s, scaled
        QVERIFY2(QRegularExpression("^cli-fehler \\(\\d+ms\\): whisper-cli Timeout \\(>20s\\)$")
                     .match(q(getSttLastMode()))
                     .hasMatch(),
                 getSttLastMode().c_str());
        const auto runs = inst.callsStartingWith("cli ");
        QCOMPARE(runs.size(), std::size_t(1));
        QVERIFY(processGone(pidOf(runs[0])));
        QVERIFY(inst.tmpLeftovers().empty());
    }

    // The chain as a whole ends after exactly the model's limit, while its steps still run.
    void hardTimeout_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("seconds");
        QTest::newRow("small") << "ggml-small.bin" << 25;
        QTest::newRow("base") << "ggml-base.bin" << 30;
    }
    void hardTimeout()
    {
        QFETCH(QString, model);
        QFETCH(int, seconds);
        SttInstall inst;
        inst.put(model.toStdString());
        SetActiveSTTModel(model.toStdString());
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        inst.link(FAKE_WHISPER_SERVER, "whisper-server");
        StartWhisperServer(test::sttTasks());
        QTRY_VERIFY_WITH_TIMEOUT(whisperServerReady(), 5000);
        // The server outlasts its step limit, then the command line hangs until killed at its own.
        const int limitMs = static_cast<int>(seconds * 1000 * kScale);
        inst.control({{"server_mode", "delay"}, {"delay_ms", std::to_string(limitMs)}, {"cli_mode", "hang"}});
        QElapsedTimer clock;
        clock.start();
        const Result<std::string> got = TranscribeLocalSafe(test::sttTasks(), silentWav(10));
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!got.ok());
        QCOMPARE(q(got.error().text()), QString("STT Timeout nach %1s – whisper hängt").arg(seconds));
        QCOMPARE(q(getSttLastMode()), QString("hard-timeout (%1s)").arg(seconds));
        QVERIFY2(elapsed >= limitMs && elapsed < limitMs + 500, QByteArray::number(elapsed));
        QVERIFY(runningSTTTasks() > 0); // the abandoned transcription goes on

        // It ends on its own limits, may still record its way, and leaves no file behind.
        QVERIFY(waitForSTTTasks());
        QVERIFY2(QRegularExpression("^cli-fehler \\(\\d+ms\\): whisper-cli Timeout \\(>20s\\)$")
                     .match(q(getSttLastMode()))
                     .hasMatch(),
                 getSttLastMode().c_str());
        QVERIFY(inst.tmpLeftovers().empty());
        for (const std::string& run : inst.callsStartingWith("cli "))
            QVERIFY(processGone(pidOf(run)));
    }

    void safeReturnsTheChainsResult()
    {
        SttInstall inst;
        inst.put("ggml-small.bin");
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        inst.control({{"text", "Schnell genug"}});
        const Result<std::string> got = TranscribeLocalSafe(test::sttTasks(), silentWav(10));
        QVERIFY2(got.ok(), got.error().text().c_str());
        QCOMPARE(q(*got), QString("Schnell genug"));
        QVERIFY(q(getSttLastMode()).startsWith("cli ("));

        fs::remove(inst.stt() / "whisper-cli");
        const Result<std::string> none = TranscribeLocalSafe(test::sttTasks(), silentWav(10));
        QVERIFY(!none.ok());
        QVERIFY(q(getSttLastMode()).startsWith("sapi-fehler ("));
    }

    void serverNeedsProgramAndModel_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::newRow("no server program") << QStringList{"whisper-cli", "ggml-small.bin"};
        QTest::newRow("no model") << QStringList{"whisper-server", "whisper-cli"};
        QTest::newRow("no command line") << QStringList{"whisper-server", "ggml-small.bin"};
    }
    void serverNeedsProgramAndModel()
    {
        QFETCH(QStringList, files);
        SttInstall inst;
        for (const QString& f : files) {
            if (f == "whisper-server")
                inst.link(FAKE_WHISPER_SERVER, "whisper-server");
            else if (f == "whisper-cli")
                inst.link(FAKE_WHISPER_CLI, "whisper-cli");
            else
                inst.put(f.toStdString());
        }
        StartWhisperServer(test::sttTasks());
        QVERIFY(waitForSTTTasks());
        QVERIFY(!whisperServerReady());
        QVERIFY(inst.callsStartingWith("server").empty());
        QVERIFY(!portAccepts(whisperServerPort()));
        if (!files.contains("whisper-cli")) {
            // Without a command line the chain goes straight to the last resort.
            QVERIFY(!TranscribeLocal(silentWav(10)).ok());
            QVERIFY(q(getSttLastMode()).startsWith("sapi-fehler ("));
            QVERIFY(inst.callsStartingWith("request").empty());
        }
    }

    // Started with the contract's arguments, ready once it listens, gone after the stop.
    void serverStartAndStop()
    {
        SttInstall inst;
        inst.put("ggml-small.bin");
        inst.put("ggml-medium.bin");
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        inst.link(FAKE_WHISPER_SERVER, "whisper-server");
        SetActiveSTTModel("ggml-medium.bin");
        inst.control({{"listen_delay_ms", "300"}});
        LogCapture log;
        StartWhisperServer(test::sttTasks());
        QVERIFY(!whisperServerReady()); // started, still loading
        QTRY_VERIFY_WITH_TIMEOUT(whisperServerReady(), 5000);
        const auto starts = inst.callsStartingWith("server ");
        QCOMPARE(starts.size(), std::size_t(1));
        const QStringList f = q(starts[0]).split(' ');
        QCOMPARE(f.value(2), q((inst.stt() / "ggml-medium.bin").string()));
        QCOMPARE(f.value(3), QString::number(whisperServerPort()));
        QVERIFY(portAccepts(whisperServerPort()));

        // A second start finds it ready and starts nothing.
        StartWhisperServer(test::sttTasks());
        QCOMPARE(inst.callsStartingWith("server ").size(), std::size_t(1));

        StopWhisperServer(test::sttTasks());
        QVERIFY(!whisperServerReady());
        QTRY_VERIFY_WITH_TIMEOUT(!portAccepts(whisperServerPort()), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pidOf(starts[0])), 5000);
    }

    // Something already listening on the port is used as it is and never stopped.
    void serverFoundRunningIsUsed()
    {
        SttInstall inst;
        inst.put("ggml-small.bin");
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        inst.link(FAKE_WHISPER_SERVER, "whisper-server");
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, static_cast<quint16>(whisperServerPort())));
        StartWhisperServer(test::sttTasks());
        QVERIFY(whisperServerReady());
        QVERIFY(inst.callsStartingWith("server").empty());
        StopWhisperServer(test::sttTasks());
        QVERIFY(!whisperServerReady());
        QVERIFY(other.isListening());

        // The chain's own probe marks it ready as well; a listener that never answers costs the
        // server step its limit, then the command line answers.
        const Result<std::string> got = TranscribeLocal(silentWav(10));
        QVERIFY2(got.ok(), got.error().text().c_str());
        QCOMPARE(q(*got), QString("Hallo Welt"));
        QVERIFY(whisperServerReady());
        QVERIFY2(q(getSttLastMode()).startsWith("cli ("), getSttLastMode().c_str());
    }

    // A restart waits for the old server to end, then starts one with the newly active model.
    void restartStartsANewServer()
    {
        SttInstall inst;
        inst.put("ggml-small.bin");
        inst.put("ggml-tiny.bin");
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        inst.link(FAKE_WHISPER_SERVER, "whisper-server");
        StartWhisperServer(test::sttTasks());
        QTRY_VERIFY_WITH_TIMEOUT(whisperServerReady(), 5000);
        SetActiveSTTModel("ggml-tiny.bin");
        RestartWhisperServer(test::sttTasks());
        QVERIFY(!whisperServerReady());
        QTRY_VERIFY_WITH_TIMEOUT(whisperServerReady(), 5000);
        const auto starts = inst.callsStartingWith("server ");
        QCOMPARE(starts.size(), std::size_t(2));
        QVERIFY(processGone(pidOf(starts[0])));
        QCOMPARE(q(starts[1]).split(' ').value(2), q((inst.stt() / "ggml-tiny.bin").string()));
        const Result<std::string> got = TranscribeLocal(silentWav(10));
        QVERIFY(got.ok());
        QVERIFY(q(getSttLastMode()).startsWith("server ("));
    }

    void readinessTaskEnds_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("server ends") << "startup"
                                     << "exit"
                                     << "[stt] whisper-server beendet, bevor er Verbindungen annahm";
        QTest::newRow("server never listens")
            << "listen_delay_ms"
            << "600000"
            << "[stt] whisper-server nimmt nach 180 s keine Verbindungen an – Warten aufgegeben";
    }
    void readinessTaskEnds()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, logLine);
        setTimeScaleForTesting(0.005); // 180 s → 0.9 s
        SttInstall inst;
        inst.put("ggml-small.bin");
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        inst.link(FAKE_WHISPER_SERVER, "whisper-server");
        inst.control({{key.toStdString(), value.toStdString()}});
        LogCapture log;
        StartWhisperServer(test::sttTasks());
        QVERIFY(waitForSTTTasks(5000));
        QVERIFY2(log.joined().find(logLine.toStdString()) != std::string::npos, log.joined().c_str());
        QVERIFY(!whisperServerReady());
    }
};

QTEST_GUILESS_MAIN(TstSttLocal)
#include "tst_stt_local.moc"
