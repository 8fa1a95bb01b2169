#include "core/timing.h"
#include "platform/process.h"
#include "stt/stt_local.h"
#include "stt/stt_test_support.h"
#include "support/process_table.h"
#include "support/test_env.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

using namespace quorax;
using namespace quorax::test;

namespace {

// Limits in these tests: a short utterance with the small model has 50 s → 2.5 s, each step
// 45 s → 2.25 s.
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

QString fileText(const fs::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The small model, the command line and the server program.
void installWithServer(const SttInstall& inst)
{
    inst.put("ggml-small.bin");
    inst.link(FAKE_WHISPER_CLI, "whisper-cli");
    inst.link(FAKE_WHISPER_SERVER, "whisper-server");
}

// Starts the program's server and waits until it is ready.
bool serverStarted(const SttInstall& inst)
{
    inst.rec().StartWhisperServer(sttTasks());
    QElapsedTimer clock;
    clock.start();
    while (!inst.rec().whisperServerReady() && clock.elapsed() < 5000)
        QTest::qWait(10);
    return inst.rec().whisperServerReady();
}

// Bytes that are no WAV file.
std::vector<std::uint8_t> notAWav()
{
    const std::string text = "kein Klang";
    return {text.begin(), text.end()};
}

// A whisper-server stand-in that the test starts itself, on port, with a control file of its own (so
// that its answers and log differ from those of the program's server).
struct StrangerServer
{
    std::shared_ptr<platform::ChildProcess> process;
    fs::path log;
};
StrangerServer startStranger(const SttInstall& inst, const fs::path& program, int port)
{
    const fs::path control = inst.base() / "stranger.txt";
    StrangerServer s{nullptr, inst.base() / "stranger.log"};
    std::ofstream(control) << "log=" << s.log.string() << "\ntext=Fremder Server\n";
    const QByteArray own = qgetenv("QUORAX_FAKE_WHISPER");
    qputenv("QUORAX_FAKE_WHISPER", QByteArray::fromStdString(control.string()));
    auto started =
        platform::ChildProcess::start(program,
                                      {"-m", (inst.stt() / "ggml-small.bin").string(), "--language", "de",
                                       "--host", "127.0.0.1", "--port", std::to_string(port)},
                                      platform::ChildProcess::Output::Discard);
    qputenv("QUORAX_FAKE_WHISPER", own);
    if (started)
        s.process = *started;
    return s;
}

// The pid file the program writes for its server: "PID PORT STARTED".
void writeServerPidFile(const SttInstall& inst, qint64 pid, int port, quint64 started)
{
    std::ofstream(inst.stt() / "whisper-server.pid") << pid << ' ' << port << ' ' << started << '\n';
}

} // namespace

class TstSttLocal : public QObject
{
    Q_OBJECT

private slots:
    void init() { setTimeScaleForTesting(kScale); }
    void cleanup() { setTimeScaleForTesting(1.0); }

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
        LocalRecogniser rec;
        rec.SetActiveSTTModel(model.toStdString());
        QCOMPARE(rec.sttTimeoutForModel(), std::chrono::milliseconds(seconds * 1000));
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
        inst.rec().SetActiveSTTModel(active.toStdString());
        const WhisperFound found = inst.rec().findWhisper();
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
            QVERIFY(serverStarted(inst));
        }
        inst.control({{"server_mode", serverMode.toStdString()},
                      {"cli_mode", cliMode.toStdString()},
                      {"text", text.toStdString()}});
        const Result<std::string> got = inst.rec().TranscribeLocal(silentWav(300));
        if (result.startsWith('!')) {
            QVERIFY(!got.ok());
            QCOMPARE(q(got.error().text()), result.mid(1));
        } else {
            QVERIFY2(got.ok(), got.error().text().c_str());
            QCOMPARE(q(*got), result);
        }
        QVERIFY2(QRegularExpression(mode).match(q(inst.rec().getSttLastMode())).hasMatch(),
                 inst.rec().getSttLastMode().c_str());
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
            QVERIFY(inst.rec().whisperServerReady()); // a failed request does not change that
        }
        QVERIFY(inst.tmpLeftovers().empty());
    }

    void serverRequestsUseFreshBoundaries()
    {
        SttInstall inst;
        installWithServer(inst);
        QVERIFY(serverStarted(inst));
        QVERIFY(inst.rec().transcribeViaServer(silentWav(10)).ok());
        QVERIFY(inst.rec().transcribeViaServer(silentWav(10)).ok());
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
        inst.rec().SetActiveSTTModel("ggml-medium.bin");
        const Result<std::string> got = inst.rec().TranscribeLocal(silentWav(100));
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
        const Result<std::string> got = inst.rec().TranscribeLocal(silentWav(10));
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
        const Result<std::string> got = inst.rec().TranscribeLocal(silentWav(10));
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!got.ok());
        QCOMPARE(q(got.error().text()), QString("whisper-cli Timeout (>20s)"));
        QVERIFY2(elapsed >= 2250 && elapsed < 3750, QByteArray::number(elapsed)); // 45 s, scaled
        QVERIFY2(QRegularExpression("^cli-fehler \\(\\d+ms\\): whisper-cli Timeout \\(>20s\\)$")
                     .match(q(inst.rec().getSttLastMode()))
                     .hasMatch(),
                 inst.rec().getSttLastMode().c_str());
        const auto runs = inst.callsStartingWith("cli ");
        QCOMPARE(runs.size(), std::size_t(1));
        QVERIFY(processGone(pidOf(runs[0])));
        QVERIFY(inst.tmpLeftovers().empty());
    }

    // The command line reports its failures only through its exit status and standard error, where it
    // also logs its progress on success: a failure is an error that quotes its line, a silent utterance
    // is an empty transcript.
    void cliReportsFailures_data()
    {
        QTest::addColumn<QString>("model");   // content of the model file; empty: a real model
        QTest::addColumn<QString>("unknown"); // an argument this whisper-cli does not know
        QTest::addColumn<bool>("wav");        // a WAV file, or bytes that are none
        QTest::addColumn<int>("tmpDepth");    // a temporary folder named with that many "ü"
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QString>("result"); // the text, or "!" and a pattern of the error
        const QString none;
        QTest::newRow("not a model: exit status 3")
            << "kein Modell" << none << true << 0 << "Hallo"
            << "!^whisper-cli fehlgeschlagen \\(Exit-Code 3\\): error: failed to initialize whisper context$";
        QTest::newRow("unknown argument: usage and exit status 0")
            << none << "--no-timestamps" << true << 0 << "Hallo"
            << "!^whisper-cli fehlgeschlagen: error: unknown argument: --no-timestamps$";
        QTest::newRow("unreadable sound: exit status 0")
            << none << none << false << 0 << "Hallo"
            << "!^whisper-cli fehlgeschlagen: error: failed to read audio file '.+/quorax-stt-[^/]+\\.wav'$";
        QTest::newRow("a long line is cut at a character")
            << none << none << false << 120 << "Hallo"
            << "!^whisper-cli fehlgeschlagen: error: failed to read audio file '/[^']+…$";
        QTest::newRow("silence with the usual log: empty transcript") << none << none << true << 0 << ""
                                                                      << "";
        QTest::newRow("transcript with the usual log") << none << none << true << 0 << "Guten Tag"
                                                       << "Guten Tag";
    }
    void cliReportsFailures()
    {
        QFETCH(QString, model);
        QFETCH(QString, unknown);
        QFETCH(bool, wav);
        QFETCH(int, tmpDepth);
        QFETCH(QString, transcript);
        QFETCH(QString, result);
        SttInstall inst;
        if (model.isEmpty())
            inst.put("ggml-small.bin");
        else
            inst.put("ggml-small.bin", model.toStdString());
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        inst.control({{"cli_unknown", unknown.toStdString()}, {"text", transcript.toStdString()}});
        const fs::path tmp = inst.tmp() / QString(tmpDepth, QChar(0xfc)).toStdString();
        fs::create_directories(tmp);
        qputenv("TMPDIR", QByteArray::fromStdString(tmp.string()));

        const Result<std::string> got = inst.rec().TranscribeLocal(wav ? silentWav(300) : notAWav());
        if (result.startsWith('!')) {
            QVERIFY(!got.ok());
            const QString text = q(got.error().text());
            QVERIFY2(QRegularExpression(result.mid(1)).match(text).hasMatch(), qPrintable(text));
            // The quoted line is cut to a sane length, never inside a character.
            const std::string quoted = got.error().text().substr(got.error().text().find("error:"));
            QVERIFY2(quoted.size() <= 200 + std::string("…").size(), quoted.c_str());
            QVERIFY(isValidUtf8(got.error().text()));
            const QString mode = q(inst.rec().getSttLastMode());
            QVERIFY2(mode.startsWith("cli-fehler (") && mode.endsWith("ms): " + text), qPrintable(mode));
        } else {
            QVERIFY2(got.ok(), got.error().text().c_str());
            QCOMPARE(q(*got), result);
            QVERIFY2(q(inst.rec().getSttLastMode()).startsWith("cli ("), inst.rec().getSttLastMode().c_str());
        }
        QVERIFY(fs::is_empty(tmp)); // the temporary WAV file is gone
    }

    // A request the server cannot process is answered with another status than 200 and a short text;
    // the error carries both.
    void serverReportsRefusals_data()
    {
        QTest::addColumn<QString>("serverMode");
        QTest::addColumn<bool>("wav");
        QTest::addColumn<QString>("error");
        QTest::newRow("broken request: 400") << "ok" << false << "whisper-server: HTTP 400: Invalid request";
        QTest::newRow("server error: 500 with its body")
            << "status500" << true << "whisper-server: HTTP 500: {\"text\":\"nicht verwenden\"}";
    }
    void serverReportsRefusals()
    {
        QFETCH(QString, serverMode);
        QFETCH(bool, wav);
        QFETCH(QString, error);
        SttInstall inst;
        installWithServer(inst);
        QVERIFY(serverStarted(inst));
        inst.control({{"server_mode", serverMode.toStdString()}});
        const Result<std::string> got = inst.rec().transcribeViaServer(wav ? silentWav(100) : notAWav());
        QVERIFY(!got.ok());
        QCOMPARE(q(got.error().text()), error);
    }

    // Server and command line give the same text for the same utterance, although the server writes
    // its segments on lines of their own and the command line one after the other.
    void sameTextFromBothPaths_data()
    {
        QTest::addColumn<QString>("segments");
        QTest::addColumn<QString>("text");
        QTest::newRow("two sentences") << "Hallo.|Wie geht es?"
                                       << "Hallo. Wie geht es?";
        QTest::newRow("three, with umlauts") << "Grüß Gott.|Wie spät ist es?|Danke."
                                             << "Grüß Gott. Wie spät ist es? Danke.";
    }
    void sameTextFromBothPaths()
    {
        QFETCH(QString, segments);
        QFETCH(QString, text);
        SttInstall inst;
        installWithServer(inst);
        inst.control({{"segments", segments.toStdString()}});
        QVERIFY(serverStarted(inst));
        const Result<std::string> viaServer = inst.rec().TranscribeLocal(silentWav(300));
        QVERIFY(q(inst.rec().getSttLastMode()).startsWith("server ("));
        inst.rec().StopWhisperServer(test::sttTasks());
        const Result<std::string> viaCLI = inst.rec().TranscribeLocal(silentWav(300));
        QVERIFY(q(inst.rec().getSttLastMode()).startsWith("cli ("));
        QVERIFY(viaServer.ok() && viaCLI.ok());
        QCOMPARE(q(*viaServer), text);
        QCOMPARE(q(*viaCLI), text);
    }

    // A long utterance on a slow machine gets the time it needs: 2 s (scaled: 40 s) is longer than a
    // short utterance's limits allowed, and well within those of 10 s of speech (75 s, steps 70 s).
    void longUtteranceOnASlowRecogniser_data()
    {
        QTest::addColumn<bool>("server");
        QTest::newRow("server") << true;
        QTest::newRow("command line") << false;
    }
    void longUtteranceOnASlowRecogniser()
    {
        QFETCH(bool, server);
        SttInstall inst;
        inst.put("ggml-small.bin");
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        if (server) {
            inst.link(FAKE_WHISPER_SERVER, "whisper-server");
            QVERIFY(serverStarted(inst));
        }
        inst.control(
            {{"server_mode", "delay"}, {"cli_mode", "delay"}, {"delay_ms", "2000"}, {"text", "Endlich"}});
        QElapsedTimer clock;
        clock.start();
        const Result<std::string> got = inst.rec().TranscribeLocalSafe(test::sttTasks(), silentWav(10000));
        QVERIFY2(got.ok(), got.error().text().c_str());
        QCOMPARE(q(*got), QString("Endlich"));
        QVERIFY(clock.elapsed() >= 2000);
        QVERIFY2(q(inst.rec().getSttLastMode()).startsWith(server ? "server (" : "cli ("),
                 inst.rec().getSttLastMode().c_str());
    }

    // Programs of a shared whisper.cpp build find the library that lies beside them.
    void sharedBuildFindsItsLibrary_data()
    {
        QTest::addColumn<bool>("server");
        QTest::addColumn<bool>("library");
        QTest::addColumn<QString>("result");
        QTest::newRow("server") << true << true << "server";
        QTest::newRow("command line") << false << true << "cli";
        QTest::newRow("command line without its library")
            << false << false
            << "^whisper-cli fehlgeschlagen \\(Exit-Code 127\\): \\S*whisper-cli: error while loading shared "
               "libraries: " FAKE_WHISPER_LIBRARY_NAME ": cannot open shared object file";
    }
    void sharedBuildFindsItsLibrary()
    {
        QFETCH(bool, server);
        QFETCH(bool, library);
        QFETCH(QString, result);
        SttInstall inst;
        inst.put("ggml-small.bin");
        if (library)
            inst.link(FAKE_WHISPER_LIBRARY, FAKE_WHISPER_LIBRARY_NAME);
        inst.link(server ? FAKE_WHISPER_CLI : FAKE_WHISPER_CLI_SHARED, "whisper-cli");
        if (server) {
            inst.link(FAKE_WHISPER_SERVER_SHARED, "whisper-server");
            QVERIFY(serverStarted(inst));
        }
        const Result<std::string> got = inst.rec().TranscribeLocal(silentWav(100));
        if (result.startsWith('^')) {
            QVERIFY(!got.ok());
            QVERIFY2(QRegularExpression(result).match(q(got.error().text())).hasMatch(),
                     got.error().text().c_str());
        } else {
            QVERIFY2(got.ok(), got.error().text().c_str());
            QCOMPARE(q(*got), QString("Hallo Welt"));
            QVERIFY2(q(inst.rec().getSttLastMode()).startsWith(result + " ("),
                     inst.rec().getSttLastMode().c_str());
        }
    }

    // The chain as a whole ends after exactly its limit for the model and the utterance, while its
    // steps still run: a hung recogniser costs bounded time.
    void hardTimeout_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("utteranceMs");
        QTest::addColumn<int>("seconds");
        QTest::newRow("small, short") << "ggml-small.bin" << 10 << 50;
        QTest::newRow("base, short") << "ggml-base.bin" << 10 << 60;
        QTest::newRow("small, 20 s") << "ggml-small.bin" << 20000 << 100;
        QTest::newRow("medium, 5 minutes: the ceiling") << "ggml-medium.bin" << 300000 << 600;
    }
    void hardTimeout()
    {
        QFETCH(QString, model);
        QFETCH(int, utteranceMs);
        QFETCH(int, seconds);
        const double scale = 1.0 / seconds; // every limit ends within a second or two
        setTimeScaleForTesting(scale);
        SttInstall inst;
        inst.put(model.toStdString());
        inst.rec().SetActiveSTTModel(model.toStdString());
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        inst.link(FAKE_WHISPER_SERVER, "whisper-server");
        QVERIFY(serverStarted(inst));
        // The server outlasts its step limit, then the command line hangs until killed at its own.
        const int limitMs = static_cast<int>(seconds * 1000 * scale);
        inst.control({{"server_mode", "delay"}, {"delay_ms", std::to_string(limitMs)}, {"cli_mode", "hang"}});
        const std::vector<std::uint8_t> wav = silentWav(utteranceMs);
        QElapsedTimer clock;
        clock.start();
        const Result<std::string> got = inst.rec().TranscribeLocalSafe(test::sttTasks(), wav);
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!got.ok());
        QCOMPARE(q(got.error().text()), QString("STT Timeout nach %1s – whisper hängt").arg(seconds));
        QCOMPARE(q(inst.rec().getSttLastMode()), QString("hard-timeout (%1s)").arg(seconds));
        QVERIFY2(elapsed >= limitMs && elapsed < limitMs + 500, QByteArray::number(elapsed));
        QVERIFY(inst.rec().runningSTTTasks() > 0); // the abandoned transcription goes on

        // It ends on its own limits, may still record its way, and leaves no file behind.
        QVERIFY(inst.waitForTasks());
        QVERIFY2(QRegularExpression("^cli-fehler \\(\\d+ms\\): whisper-cli Timeout \\(>20s\\)$")
                     .match(q(inst.rec().getSttLastMode()))
                     .hasMatch(),
                 inst.rec().getSttLastMode().c_str());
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
        const Result<std::string> got = inst.rec().TranscribeLocalSafe(test::sttTasks(), silentWav(10));
        QVERIFY2(got.ok(), got.error().text().c_str());
        QCOMPARE(q(*got), QString("Schnell genug"));
        QVERIFY(q(inst.rec().getSttLastMode()).startsWith("cli ("));

        fs::remove(inst.stt() / "whisper-cli");
        const Result<std::string> none = inst.rec().TranscribeLocalSafe(test::sttTasks(), silentWav(10));
        QVERIFY(!none.ok());
        QVERIFY(q(inst.rec().getSttLastMode()).startsWith("sapi-fehler ("));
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
        inst.rec().StartWhisperServer(test::sttTasks());
        QVERIFY(inst.waitForTasks());
        QVERIFY(!inst.rec().whisperServerReady());
        QVERIFY(inst.callsStartingWith("server").empty());
        QVERIFY(!portAccepts(inst.rec().whisperServerPort()));
        if (!files.contains("whisper-cli")) {
            // Without a command line the chain goes straight to the last resort.
            QVERIFY(!inst.rec().TranscribeLocal(silentWav(10)).ok());
            QVERIFY(q(inst.rec().getSttLastMode()).startsWith("sapi-fehler ("));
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
        inst.rec().SetActiveSTTModel("ggml-medium.bin");
        inst.control({{"listen_delay_ms", "300"}});
        LogCapture log;
        inst.rec().StartWhisperServer(test::sttTasks());
        QVERIFY(!inst.rec().whisperServerReady()); // started, still loading
        QTRY_VERIFY_WITH_TIMEOUT(inst.rec().whisperServerReady(), 5000);
        const auto starts = inst.callsStartingWith("server ");
        QCOMPARE(starts.size(), std::size_t(1));
        const QStringList f = q(starts[0]).split(' ');
        QCOMPARE(f.value(2), q((inst.stt() / "ggml-medium.bin").string()));
        QCOMPARE(f.value(3), QString::number(inst.rec().whisperServerPort()));
        QVERIFY(portAccepts(inst.rec().whisperServerPort()));

        // A second start finds it ready and starts nothing.
        inst.rec().StartWhisperServer(test::sttTasks());
        QCOMPARE(inst.callsStartingWith("server ").size(), std::size_t(1));

        inst.rec().StopWhisperServer(test::sttTasks());
        QVERIFY(!inst.rec().whisperServerReady());
        QTRY_VERIFY_WITH_TIMEOUT(!portAccepts(inst.rec().whisperServerPort()), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(processGone(pidOf(starts[0])), 5000);
    }

    // Something on the preferred port that this program did not start is left alone: the program's
    // own server starts on another port, and the chain talks to that one only. The pid file counts only
    // for the very process of the server program it names.
    void portHeldByAStranger_data()
    {
        QTest::addColumn<QString>("stranger");
        QTest::newRow("a listening socket") << "socket";
        QTest::newRow("a server started by somebody else") << "server";
        QTest::newRow("pid file names it with another start time") << "server, pid file with another start";
        QTest::newRow("pid file names another program") << "socket, pid file names a sleep";
    }
    void portHeldByAStranger()
    {
        QFETCH(QString, stranger);
        SttInstall inst;
        installWithServer(inst);
        inst.control({{"text", "Eigener Server"}});
        const int preferred = inst.rec().whisperServerPort();

        QTcpServer socket;
        StrangerServer server;
        std::shared_ptr<platform::ChildProcess> sleeper;
        qint64 strangerPid = 0;
        if (stranger.startsWith("socket")) {
            QVERIFY(socket.listen(QHostAddress::LocalHost, static_cast<quint16>(preferred)));
        } else {
            server = startStranger(inst, inst.stt() / "whisper-server", preferred);
            QVERIFY(server.process);
            QTRY_VERIFY_WITH_TIMEOUT(portAccepts(preferred), 5000);
            strangerPid = server.process->pid();
        }
        if (stranger.endsWith("another start"))
            writeServerPidFile(inst, strangerPid, preferred, processStartTime(strangerPid) + 1);
        if (stranger.endsWith("a sleep")) {
            auto started =
                platform::ChildProcess::start("sleep", {"60"}, platform::ChildProcess::Output::Discard);
            QVERIFY(started.ok());
            sleeper = *started;
            strangerPid = sleeper->pid();
            QTRY_VERIFY(processCommand(strangerPid) == "sleep 60");
            writeServerPidFile(inst, strangerPid, preferred, processStartTime(strangerPid));
        }

        LogCapture log;
        QVERIFY(serverStarted(inst));
        const auto starts = inst.callsStartingWith("server ");
        QCOMPARE(starts.size(), std::size_t(1));
        const int port = q(starts[0]).split(' ').value(3).toInt();
        QVERIFY(port != preferred);
        QCOMPARE(inst.rec().whisperServerPort(), port);
        QVERIFY2(log.joined().find(
                     strformat("[stt] Port %d ist belegt, nicht von diesem Programm – whisper-server "
                               "startet auf Port %d",
                               preferred, port)) != std::string::npos,
                 log.joined().c_str());

        // The chain's answer comes from the program's own server.
        const Result<std::string> got = inst.rec().TranscribeLocal(silentWav(10));
        QVERIFY2(got.ok(), got.error().text().c_str());
        QCOMPARE(q(*got), QString("Eigener Server"));
        QVERIFY2(q(inst.rec().getSttLastMode()).startsWith("server ("), inst.rec().getSttLastMode().c_str());
        if (server.process)
            QVERIFY(!fileText(server.log).contains("request "));

        // Stopping the program's server leaves the stranger as it was.
        inst.rec().StopWhisperServer(test::sttTasks());
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(pidOf(starts[0])), 15000);
        QVERIFY(portAccepts(preferred));
        if (strangerPid)
            QVERIFY(processRuns(strangerPid));
    }

    // A server of ours that an earlier run left behind (named by the pid file, still that process of
    // the server program) is ended, and the new one takes the preferred port again.
    void staleServerOfOursIsEnded()
    {
        SttInstall inst;
        installWithServer(inst);
        inst.control({{"text", "Neuer Server"}});
        const int preferred = inst.rec().whisperServerPort();
        const StrangerServer old = startStranger(inst, inst.stt() / "whisper-server", preferred);
        QVERIFY(old.process);
        QTRY_VERIFY_WITH_TIMEOUT(portAccepts(preferred), 5000);
        const qint64 oldPid = old.process->pid();
        writeServerPidFile(inst, oldPid, preferred, processStartTime(oldPid));

        LogCapture log;
        QVERIFY(serverStarted(inst));
        QVERIFY(!old.process->running());
        QVERIFY2(
            log.joined().find(strformat("[stt] whisper-server eines früheren Laufs (PID %lld, Port %d) wird "
                                        "beendet",
                                        oldPid, preferred)) != std::string::npos,
            log.joined().c_str());
        const auto starts = inst.callsStartingWith("server ");
        QCOMPARE(starts.size(), std::size_t(1));
        QCOMPARE(q(starts[0]).split(' ').value(3), QString::number(preferred));
        QCOMPARE(inst.rec().whisperServerPort(), preferred);
        const Result<std::string> got = inst.rec().TranscribeLocal(silentWav(10));
        QVERIFY2(got.ok(), got.error().text().c_str());
        QCOMPARE(q(*got), QString("Neuer Server"));

        // The pid file names the new server while it runs, and goes with it.
        const QStringList record = fileText(inst.stt() / "whisper-server.pid").trimmed().split(' ');
        QCOMPARE(record.value(0).toLongLong(), qint64(pidOf(starts[0])));
        QCOMPARE(record.value(1).toInt(), preferred);
        QCOMPARE(record.value(2).toULongLong(), processStartTime(pidOf(starts[0])));
        inst.rec().StopWhisperServer(test::sttTasks());
        QVERIFY(!fs::exists(inst.stt() / "whisper-server.pid"));
    }

    // A restart waits for the old server to end, then starts one with the newly active model.
    void restartStartsANewServer()
    {
        SttInstall inst;
        inst.put("ggml-small.bin");
        inst.put("ggml-tiny.bin");
        inst.link(FAKE_WHISPER_CLI, "whisper-cli");
        inst.link(FAKE_WHISPER_SERVER, "whisper-server");
        QVERIFY(serverStarted(inst));
        inst.rec().SetActiveSTTModel("ggml-tiny.bin");
        inst.rec().RestartWhisperServer(test::sttTasks());
        QVERIFY(!inst.rec().whisperServerReady());
        QTRY_VERIFY_WITH_TIMEOUT(inst.rec().whisperServerReady(), 5000);
        const auto starts = inst.callsStartingWith("server ");
        QCOMPARE(starts.size(), std::size_t(2));
        QVERIFY(processGone(pidOf(starts[0])));
        QCOMPARE(q(starts[1]).split(' ').value(2), q((inst.stt() / "ggml-tiny.bin").string()));
        const Result<std::string> got = inst.rec().TranscribeLocal(silentWav(10));
        QVERIFY(got.ok());
        QVERIFY(q(inst.rec().getSttLastMode()).startsWith("server ("));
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
        installWithServer(inst);
        inst.control({{key.toStdString(), value.toStdString()}});
        LogCapture log;
        inst.rec().StartWhisperServer(test::sttTasks());
        QVERIFY(inst.waitForTasks(5000));
        QVERIFY2(log.joined().find(logLine.toStdString()) != std::string::npos, log.joined().c_str());
        QVERIFY(!inst.rec().whisperServerReady());
    }
};

QTEST_GUILESS_MAIN(TstSttLocal)
#include "tst_stt_local.moc"
