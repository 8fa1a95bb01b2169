#include "core/timing.h"
#include "net/maker_server.h"
#include "net/release_signature.h"
#include "net/tls.h"
#include "platform/self_update.h"
#include "platform/windows/win_updater_script.h"
#include "stt/download_server.h"
#include "support/files.h"
#include "support/release_key.h"
#include "support/tls_fixture.h"
#include "update/update.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

using namespace quorax;
using namespace quorax::test;
namespace fs = std::filesystem;

namespace {

const QByteArray kManifestPath = "/downloads/version_linux.json";
const QByteArray kDefaultProgramPath = "/downloads/quorax-linux-x64";

QByteArray bytesOf(const fs::path& p)
{
    return fs::is_regular_file(p) ? QByteArray::fromStdString(readAll(p)) : QByteArray("<fehlt>");
}

QStringList names(const fs::path& dir)
{
    QStringList out;
    for (const auto& e : fs::directory_iterator(dir))
        out << QString::fromStdString(e.path().filename().string());
    out.sort();
    return out;
}

// A program that appends a word to a log beside it: the stand-in for a version of the program.
QByteArray scriptProgram(const char* word)
{
    return QByteArray("#!/bin/sh\necho ") + word + " >> \"$(dirname \"$0\")/run.log\"\n";
}

QByteArray pattern(int n)
{
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return b;
}

// A folder holding the "running program" the update replaces.
struct Install
{
    QTemporaryDir tmp;
    fs::path dir = fs::path(tmp.path().toStdString());
    fs::path exe = dir / "quorax";

    explicit Install(const QByteArray& program = scriptProgram("alt"))
    {
        writeAll(exe, program.toStdString());
        fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        setUpdateExecutableForTesting(exe);
    }
    ~Install() { setUpdateExecutableForTesting({}); }
    QStringList log() const
    {
        return QString::fromStdString(readAll(dir / "run.log")).split('\n', Qt::SkipEmptyParts);
    }
};

bool waitFor(const std::function<bool()>& done, int ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QTest::qWait(10);
    }
    return true;
}

} // namespace

class TstUpdate : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    TestPki m_pki;
    std::unique_ptr<DownloadServer> m_server;
    TestReleaseKey m_key;

    std::string url(const QByteArray& path) const { return (m_server->baseUrl() + path).toStdString(); }
    QByteArray manifest(int code, const std::string& name, const std::string& downloadUrl,
                        const std::string& signature) const
    {
        return QByteArray::fromStdString(strformatManifest(code, name, downloadUrl, signature));
    }
    static std::string strformatManifest(int code, const std::string& name, const std::string& downloadUrl,
                                         const std::string& signature)
    {
        return "{\"versionCode\": " + std::to_string(code) + ", \"versionName\": \"" + name +
               "\", \"downloadUrl\": \"" + downloadUrl + "\", \"signature\": \"" + signature + "\"}";
    }

private slots:
    void initTestCase()
    {
        m_pki = makeTestPki(m_dir.path(), "updates", "IP:127.0.0.1");
        QVERIFY(m_pki.ok);
        addTrustedCertificatesForTesting({m_pki.ca});
        m_server = std::make_unique<DownloadServer>(m_pki.serverConfiguration());
        setMakerDownloadServerForTesting(m_server->baseUrl().toStdString());
        m_key.install();
    }
    void init() { setTimeScaleForTesting(0.01); }
    void cleanupTestCase()
    {
        TestReleaseKey::reset();
        setMakerDownloadServerForTesting({});
        m_server.reset();
    }

    void buildNumber_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("build");
        QTest::newRow("0.866") << "0.866" << qint64(866);
        QTest::newRow("no point") << "1" << qint64(0);
        QTest::newRow("three parts") << "1.2.3" << qint64(3);
        QTest::newRow("not a number") << "0.abc" << qint64(0);
        QTest::newRow("trailing letters") << "0.866b" << qint64(0);
        QTest::newRow("empty last part") << "0." << qint64(0);
    }
    void buildNumber()
    {
        QFETCH(QString, version);
        QFETCH(qint64, build);
        QCOMPARE(currentBuildNum(version.toStdString()), build);
    }

    // The manifest is fetched with a cache-defeating time and offered only when it is newer; every
    // failure gives nothing.
    void check_data()
    {
        QTest::addColumn<QString>("appVersion");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("offered");
        const QByteArray m866 = manifest(866, "0.866", "", "x");
        const QByteArray m867 = manifest(867, "0.867", "", "x");
        QTest::newRow("same build") << "0.866" << 200 << m866 << false;
        QTest::newRow("newer build") << "0.866" << 200 << m867 << true;
        QTest::newRow("version without point") << "1" << 200 << manifest(1, "1.1", "", "x") << true;
        QTest::newRow("status not examined") << "0.866" << 404 << m867 << true;
        QTest::newRow("keys in another case")
            << "0.866" << 200 << QByteArray(R"({"VERSIONCODE": 900, "versionname": "0.900"})") << true;
        QTest::newRow("not JSON") << "0.866" << 200 << QByteArray("<html>Wartung</html>") << false;
        QTest::newRow("not an object") << "0.866" << 200 << QByteArray("[867]") << false;
        QTest::newRow("code as text") << "0.866" << 200 << QByteArray(R"({"versionCode": "867"})") << false;
        QTest::newRow("code negative") << "0.866" << 200 << QByteArray(R"({"versionCode": -867})") << false;
        QTest::newRow("code fractional")
            << "0.866" << 200 << QByteArray(R"({"versionCode": 867.5})") << false;
        QTest::newRow("name a number")
            << "0.866" << 200 << QByteArray(R"({"versionCode": 867, "versionName": 1})") << false;
        QTest::newRow("longer than 64 KiB") << "0.866" << 200 << QByteArray(70000, ' ') + m867 << false;
    }
    void check()
    {
        QFETCH(QString, appVersion);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, offered);
        m_server->setRoute(kManifestPath, {status, body});
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const std::optional<WindowsVersionInfo> info = CheckForUpdate(appVersion.toStdString());
        QCOMPARE(info.has_value(), offered);
        const QByteArray target = m_server->lastTarget();
        QVERIFY2(target.startsWith(kManifestPath + "?t="), target.constData());
        const qint64 t = target.mid(kManifestPath.size() + 3).toLongLong();
        QVERIFY(t >= before && t <= QDateTime::currentMSecsSinceEpoch());
        if (offered && status == 200 && body == manifest(867, "0.867", "", "x")) {
            QCOMPARE(info->VersionCode, std::int64_t(867));
            QCOMPARE(info->VersionName, std::string("0.867"));
            QCOMPARE(info->DownloadURL, std::string());
            QCOMPARE(info->Signature, std::string("x"));
        }
    }

    void checkGivesUpAfterTheLimit()
    {
        m_server->setRoute(kManifestPath, {200, manifest(867, "0.867", "", "x"), Route::Stall});
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!CheckForUpdate("0.866"));
        QVERIFY(clock.elapsed() >= 100 && clock.elapsed() < 5000); // 10 s scaled by 0.01
    }

    // Every refused download names its cause behind "Download fehlgeschlagen: " and leaves the
    // program and its folder as they were.
    void performFailures_data()
    {
        QTest::addColumn<QString>("downloadUrl"); // a path on the server, or a whole address
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("signature"); // "good": the test key's signature of body
        QTest::addColumn<QString>("error");
        const QByteArray program = pattern(200000);
        const QString prefix = "^Download fehlgeschlagen: ";
        QTest::newRow("404") << "/fehlt" << -1 << program << "good"
                             << prefix + "HTTP 404 von https://127\\.0\\.0\\.1:\\d+/fehlt$";
        QTest::newRow("http") << "http://127.0.0.1:9/quorax" << -1 << program << "good"
                              << prefix + "Nur https-Adressen werden heruntergeladen: http://";
        QTest::newRow("file") << "file:///bin/sh" << -1 << program << "good"
                              << prefix + "Nur https-Adressen werden heruntergeladen: file:///bin/sh$";
        QTest::newRow("foreign host")
            << "https://localhost:9/quorax" << -1 << program << "good"
            << prefix + "Adresse nicht auf dem Download-Server: https://localhost:9/";
        QTest::newRow("cut halfway") << "/p" << int(Route::CutHalf) << program << "good" << prefix + ".";
        QTest::newRow("stalls") << "/p" << int(Route::Stall) << program << "good"
                                << prefix + "Zeitüberschreitung: Download von https://";
        QTest::newRow("larger than announced")
            << "/p" << int(Route::Longer) << program << "good" << prefix + "Signatur ungültig$";
        QTest::newRow("empty file") << "/p" << int(Route::Whole) << QByteArray() << "good"
                                    << prefix + "leere Datei$";
        QTest::newRow("signature of other bytes")
            << "/p" << int(Route::Whole) << program << QString::fromStdString(m_key.sign("anderes"))
            << prefix + "Signatur ungültig$";
        QTest::newRow("signature by another key")
            << "/p" << int(Route::Whole) << program << QString::fromStdString(TestReleaseKey().sign(program))
            << prefix + "Signatur ungültig$";
        QTest::newRow("signature too short")
            << "/p" << int(Route::Whole) << program
            << QString::fromStdString(m_key.sign(program)).replace(QRegularExpression("....$"), "")
            << prefix + "Signatur ungültig$";
        QTest::newRow("signature not Base64")
            << "/p" << int(Route::Whole) << program << "§§§§" << prefix + "Signatur ungültig$";
        QTest::newRow("signature missing")
            << "/p" << int(Route::Whole) << program << "" << prefix + "Signatur fehlt$";
    }
    void performFailures()
    {
        QFETCH(QString, downloadUrl);
        QFETCH(int, mode);
        QFETCH(QByteArray, body);
        QFETCH(QString, signature);
        QFETCH(QString, error);
        if (QTest::currentDataTag() == QByteArray("stalls"))
            setTimeScaleForTesting(0.001); // 300 s → 0.3 s
        if (mode >= 0)
            m_server->setRoute("/p", {200, body, Route::Mode(mode)});
        const int hitsBefore = m_server->hits("/p");
        Install inst;
        const QByteArray before = bytesOf(inst.exe);
        WindowsVersionInfo info;
        info.VersionCode = 867;
        info.VersionName = "0.867";
        info.DownloadURL =
            downloadUrl.startsWith('/') ? url(downloadUrl.toUtf8()) : downloadUrl.toStdString();
        info.Signature = signature == "good" ? m_key.sign(body) : signature.toStdString();
        const Error err = PerformUpdate(info, nullptr);
        QVERIFY(err);
        QVERIFY2(QRegularExpression(error).match(QString::fromStdString(err.text())).hasMatch(),
                 err.text().c_str());
        QCOMPARE(names(inst.dir), QStringList{"quorax"});
        QCOMPARE(bytesOf(inst.exe), before);
        if (signature.isEmpty())
            QCOMPARE(m_server->hits("/p"), hitsBefore); // an unsigned program is not fetched
    }

    // A signed program from the default path replaces the running one; the old one stays beside it
    // until the new one has started and removes it.
    void performReplacesTheProgram()
    {
        const QByteArray program = scriptProgram("neu") + QByteArray(100000, '#');
        m_server->setRoute(kDefaultProgramPath, {200, program});
        Install inst;
        WindowsVersionInfo info;
        info.VersionCode = 867;
        info.Signature = m_key.sign(program);
        std::vector<double> steps;
        const Error err = PerformUpdate(info, [&](double f) { steps.push_back(f); });
        QVERIFY2(!err, err.text().c_str());
        QCOMPARE(bytesOf(inst.exe), program);
        QVERIFY(::access(inst.exe.c_str(), X_OK) == 0);
        QCOMPARE(bytesOf(inst.dir / "quorax_old"), scriptProgram("alt"));
        QCOMPARE(names(inst.dir), (QStringList{"quorax", "quorax_old"}));
        // Pieces of at most 32 KiB, each reported, and 1 at the end.
        QVERIFY(steps.size() >= 4);
        QCOMPARE(steps.back(), 1.0);
        for (std::size_t i = 1; i < steps.size(); ++i) {
            QVERIFY(steps[i] >= steps[i - 1]);
            QVERIFY(steps[i] - steps[i - 1] <= 32768.0 / program.size() + 1e-9);
        }

        StartHandedOverUpdate();
        QVERIFY(waitFor([&] { return inst.log() == QStringList{"neu"}; }));
        StartHandedOverUpdate(); // once only
        removeUpdateLeftovers(); // what the new version does at its start
        QCOMPARE(names(inst.dir), (QStringList{"quorax", "run.log"}));
    }

    // A program started under the kept name keeps its own file.
    void leftoversSpareTheRunningProgram()
    {
        Install inst;
        fs::copy_file(inst.exe, inst.dir / "quorax_old");
        writeAll(inst.dir / "quorax_update.downloading", "halb");
        setUpdateExecutableForTesting(inst.dir / "quorax_old");
        removeUpdateLeftovers();
        QCOMPARE(names(inst.dir), (QStringList{"quorax", "quorax_old"}));
        setUpdateExecutableForTesting(inst.exe);
        removeUpdateLeftovers();
        QCOMPARE(names(inst.dir), QStringList{"quorax"});
    }

    void progressWithoutLength()
    {
        const QByteArray program = pattern(100000);
        m_server->setRoute("/ohne", {200, program, Route::NoLength});
        Install inst;
        std::vector<double> steps;
        const Error err = downloadUpdateFile(url("/ohne"), inst.dir / "neu", m_key.sign(program),
                                             [&](double f) { steps.push_back(f); });
        QVERIFY2(!err, err.text().c_str());
        QCOMPARE(steps, std::vector<double>{1.0});
        QCOMPARE(bytesOf(inst.dir / "neu"), program);
    }

    // When the new program cannot be started, the previous one is put back and started.
    void failedStartPutsTheOldProgramBack()
    {
        Install inst;
        const fs::path update = inst.dir / "quorax_update";
        writeAll(update, std::string("\x7f"
                                     "ELF kaputt",
                                     10));
        QVERIFY(!platform::handOverUpdate(inst.exe, update));
        QCOMPARE(names(inst.dir), (QStringList{"quorax", "quorax_old"}));
        const Error err = platform::startHandedOverProgram(inst.exe);
        QVERIFY(err);
        QVERIFY2(QString::fromStdString(err.text()).contains("zurückgestellt und gestartet"),
                 err.text().c_str());
        QCOMPARE(bytesOf(inst.exe), scriptProgram("alt"));
        QVERIFY(waitFor([&] { return inst.log() == QStringList{"alt"}; }));
        QCOMPARE(names(inst.dir), (QStringList{"quorax", "run.log"}));
    }

    // The update task: a status message announces the version, the status line shows the progress,
    // a failure is reported; the hand-over ends the program.
    void task_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("download"); // path of the program, or "" for the default
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<bool>("handedOver");
        const QString announce = "🔄 Update v0.%1 verfügbar – wird automatisch heruntergeladen...";
        QTest::newRow("nothing newer") << 866 << "" << QStringList{} << false;
        QTest::newRow("installed") << 867 << "" << QStringList{announce.arg(867)} << true;
        QTest::newRow("download fails")
            << 868 << "/fehlt"
            << QStringList{announce.arg(868),
                           "❌ Update fehlgeschlagen: Download fehlgeschlagen: HTTP 404 von "}
            << false;
    }
    void task()
    {
        QFETCH(int, code);
        QFETCH(QString, download);
        QFETCH(QStringList, messages);
        QFETCH(bool, handedOver);
        const QByteArray program = scriptProgram("neu") + pattern(70000);
        m_server->setRoute(kDefaultProgramPath, {200, program});
        const std::string downloadUrl = download.isEmpty() ? "" : url(download.toUtf8());
        m_server->setRoute(kManifestPath, {200, manifest(code, "0." + std::to_string(code), downloadUrl,
                                                         m_key.sign(program))});
        Install inst;

        std::mutex mu;
        QStringList shown, lines;
        bool ended = false;
        UpdateTaskHooks hooks;
        hooks.statusMessage = [&](const std::string& t) {
            std::lock_guard lock(mu);
            shown << QString::fromStdString(t);
        };
        hooks.statusLine = [&](const std::string& t) {
            std::lock_guard lock(mu);
            lines << QString::fromStdString(t);
        };
        hooks.handedOver = [&] { ended = true; };
        DoneSignal cancel;
        std::thread task([&] { RunUpdateTask(hooks, cancel); });
        task.join();

        QCOMPARE(shown.size(), messages.size());
        for (int i = 0; i < messages.size(); ++i)
            QVERIFY2(shown[i].startsWith(messages[i]), qPrintable(shown[i]));
        QCOMPARE(ended, handedOver);
        if (handedOver) {
            QCOMPARE(lines.last(), QString("⬇ Update wird geladen... 100%"));
            QCOMPARE(lines.size(), QSet<QString>(lines.begin(), lines.end()).size()); // each percent once
            QCOMPARE(bytesOf(inst.exe), program);
        } else {
            QCOMPARE(bytesOf(inst.exe), scriptProgram("alt"));
        }
        // A later start finds no update files but its own.
        removeUpdateLeftovers();
        QCOMPARE(names(inst.dir), QStringList{"quorax"});
    }

    // Quitting during the wait ends the task without asking the server.
    void taskEndsWhenCancelledWhileWaiting()
    {
        setTimeScaleForTesting(1.0);
        const int before = m_server->hits(kManifestPath);
        DoneSignal cancel;
        QElapsedTimer clock;
        clock.start();
        std::thread task([&] { RunUpdateTask({}, cancel); });
        QTest::qWait(50);
        cancel.fire();
        task.join();
        QVERIFY(clock.elapsed() < 2000);
        QCOMPARE(m_server->hits(kManifestPath), before);
    }

    void windowsScriptBytes()
    {
        const std::string script = platform::updaterScript("C:\\Program Files\\Quorax\\quorax.exe",
                                                           "C:\\Program Files\\Quorax\\quorax_old.exe",
                                                           "C:\\Program Files\\Quorax\\quorax_update.exe");
        const std::string expected =
            "@echo off\n"
            "chcp 65001 >nul\n"
            "timeout /t 2 /nobreak >nul\n"
            ":waitloop\n"
            "tasklist /fi \"imagename eq quorax.exe\" 2>nul | find /i \"quorax.exe\" >nul\n"
            "if not errorlevel 1 (\n"
            "    timeout /t 1 /nobreak >nul\n"
            "    goto waitloop\n"
            ")\n"
            "move /y \"C:\\Program Files\\Quorax\\quorax.exe\" "
            "\"C:\\Program Files\\Quorax\\quorax_old.exe\" >nul\n"
            "move /y \"C:\\Program Files\\Quorax\\quorax_update.exe\" "
            "\"C:\\Program Files\\Quorax\\quorax.exe\" >nul\n"
            "start \"\" \"C:\\Program Files\\Quorax\\quorax.exe\"\n"
            "timeout /t 3 /nobreak >nul\n"
            "del \"C:\\Program Files\\Quorax\\quorax_old.exe\" >nul 2>&1\n"
            "del \"%~f0\"\n";
        QCOMPARE(QByteArray::fromStdString(script), QByteArray::fromStdString(expected));
        // Paths pass through as UTF-8 bytes.
        const std::string umlaut = platform::updaterScript("C:\\Jürgen\\quorax.exe", "o", "n");
        QVERIFY(umlaut.find("\"C:\\J\xC3\xBCrgen\\quorax.exe\"") != std::string::npos);
        QCOMPARE(std::count(umlaut.begin(), umlaut.end(), '\n'), 15);
    }

    // scripts/sign-release makes the signature the program accepts, from a secret key file.
    void signingScript()
    {
        QTemporaryDir tmp;
        const QString keyFile = tmp.filePath("release.secret");
        const QString file = tmp.filePath("quorax-linux-x64");
        writeAll(keyFile.toStdString(), m_key.secretBase64() + "\n");
        const QByteArray program = pattern(300000);
        writeAll(file.toStdString(), program.toStdString());
        const QString script = QStringLiteral(SOURCE_DIR "/scripts/sign-release");

        QProcess p;
        p.start("bash", {script, keyFile, file});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        const QByteArray printed = p.readAllStandardOutput().trimmed();
        QCOMPARE(printed, QByteArray::fromStdString(m_key.sign(program)));
        QVERIFY(!verifyReleaseSignature(file.toStdString(), printed.toStdString()));

        p.start("bash", {script, keyFile, file, "-o", file + ".sig"});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(bytesOf((file + ".sig").toStdString()).trimmed(), printed);

        p.start("bash", {script, "--public-key", keyFile});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.readAllStandardOutput().trimmed(), QByteArray::fromStdString(m_key.publicBase64()));

        writeAll(keyFile.toStdString(), "kein Schlüssel\n");
        p.start("bash", {script, keyFile, file});
        QVERIFY(p.waitForFinished(30000));
        QVERIFY(p.exitCode() != 0);
        QVERIFY(p.readAllStandardOutput().isEmpty());
    }

    // The whole swap with two builds of a small program: the old one checks, downloads, hands over,
    // ends in order and starts the new one, which removes the old file.
    void linuxSwapEndToEnd()
    {
        QTemporaryDir tmp;
        const fs::path dir = fs::path(tmp.path().toStdString());
        const fs::path exe = dir / "quorax";
        fs::copy_file(UPDATE_STUB_OLD, exe);
        const QByteArray newProgram = bytesOf(UPDATE_STUB_NEW);
        QVERIFY(newProgram.size() > 1000);
        m_server->setRoute("/downloads/stub-neu", {200, newProgram});
        m_server->setRoute(kManifestPath,
                           {200, manifest(867, "0.867", url("/downloads/stub-neu"), m_key.sign(newProgram))});
        writeAll(dir / "stub.conf", m_server->baseUrl().toStdString() + "\n" + m_pki.caFile.toStdString() +
                                        "\n" + m_key.publicBase64() + "\n");

        QProcess old;
        // The new version inherits the output: it must not hold the test's pipes.
        old.setStandardOutputFile(QProcess::nullDevice());
        old.setStandardErrorFile(QProcess::nullDevice());
        old.start(QString::fromStdString(exe.string()), {});
        QVERIFY(old.waitForFinished(30000));
        QCOMPARE(old.exitStatus(), QProcess::NormalExit);
        QCOMPARE(old.exitCode(), 0);
        const auto log = [&] {
            return QString::fromStdString(readAll(dir / "stub.log")).split('\n', Qt::SkipEmptyParts);
        };
        QVERIFY2(waitFor([&] { return log().size() >= 6; }), qPrintable(log().join(" | ")));
        const QStringList lines = log();
        QCOMPARE(lines.size(), 6);
        QVERIFY(lines[0].startsWith("start alt pid="));
        QCOMPARE(lines[1],
                 QString("status: 🔄 Update v0.867 verfügbar – wird automatisch heruntergeladen..."));
        QCOMPARE(lines[2], QString("übergeben"));
        QCOMPARE(lines[3], QString("geordnet beendet"));
        QVERIFY(lines[4].startsWith("start neu pid="));
        QVERIFY(lines[4].mid(14) != lines[0].mid(14));
        QCOMPARE(lines[5], QString("neu: Reste entfernt"));
        QCOMPARE(bytesOf(exe), newProgram);
        QVERIFY(!fs::exists(dir / "quorax_old"));
        QVERIFY(!fs::exists(dir / "quorax_update"));
    }
};

QTEST_GUILESS_MAIN(TstUpdate)
#include "tst_update.moc"
