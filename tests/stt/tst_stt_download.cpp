#include "core/timing.h"
#include "net/tls.h"
#include "stt/download_server.h"
#include "stt/download_sources.h"
#include "stt/stt_download.h"
#include "stt/stt_test_support.h"
#include "support/files.h"
#include "support/release_key.h"
#include "support/tls_fixture.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <zip.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorax;
using namespace quorax::test;

namespace {

struct Entry
{
    std::string name;
    QByteArray content;
    bool stored = false; // kept uncompressed
};

// A ZIP archive made with libzip from the entries, in this order.
QByteArray makeZip(const fs::path& dir, const std::vector<Entry>& entries)
{
    const fs::path file = dir / "made.zip";
    int code = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z)
        return {};
    for (const Entry& e : entries) {
        if (e.name.ends_with('/')) {
            zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        void* copy = std::malloc(static_cast<std::size_t>(std::max<qsizetype>(e.content.size(), 1)));
        std::memcpy(copy, e.content.constData(), static_cast<std::size_t>(e.content.size()));
        zip_source_t* src = zip_source_buffer(z, copy, static_cast<zip_uint64_t>(e.content.size()), 1);
        const zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (e.stored)
            zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(z) != 0)
        return {};
    QFile f(QString::fromStdString(file.string()));
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();
    fs::remove(file);
    return bytes;
}

QByteArray randomBytes(qsizetype n)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = static_cast<char>(gen.bounded(256));
    return b;
}

// The file's bytes; "<fehlt>" for a file that does not exist, which no content equals.
QByteArray bytesOf(const fs::path& p)
{
    return fs::is_regular_file(p) ? QByteArray::fromStdString(test::readAll(p)) : QByteArray("<fehlt>");
}

QStringList names(const fs::path& dir)
{
    QStringList out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out << QString::fromStdString(e.path().filename().string());
    out.sort();
    return out;
}

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

const QByteArray kArchivePath = "/downloads/whisper-bin-linux-x64.zip";
const QByteArray kModelPath = "/downloads/ggml-small.bin";

} // namespace

class TstSttDownload : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    TestPki m_pki;
    std::unique_ptr<DownloadServer> m_server;
    QByteArray m_bomb;
    TestReleaseKey m_key;

    std::string url(const QByteArray& path) const { return (m_server->baseUrl() + path).toStdString(); }
    // The program archive with the release key's signature beside it.
    void setArchive(const Route& route)
    {
        m_server->setRoute(kArchivePath, route);
        m_server->setRoute(kArchivePath + ".sig",
                           {200, QByteArray::fromStdString(m_key.sign(route.body)) + "\n"});
    }

private slots:
    void initTestCase()
    {
        m_pki = makeTestPki(m_dir.path(), "downloads", "IP:127.0.0.1");
        QVERIFY(m_pki.ok);
        addTrustedCertificatesForTesting({m_pki.ca});
        m_key.install();
        m_server = std::make_unique<DownloadServer>(m_pki.serverConfiguration());
        setDownloadSourcesForTesting(m_server->baseUrl().toStdString(),
                                     (m_server->baseUrl() + "/repo").toStdString());

        // An entry that expands to more than the limit: zeros from a sparse file, compressed.
        const fs::path zeros = fs::path(m_dir.path().toStdString()) / "zeros";
        std::ofstream(zeros).close();
        fs::resize_file(zeros, kMaxZipEntryBytes + 1);
        const fs::path file = fs::path(m_dir.path().toStdString()) / "bomb.zip";
        int code = 0;
        zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        QVERIFY(z);
        const zip_int64_t index =
            zip_file_add(z, "bin/whisper-cli", zip_source_file(z, zeros.c_str(), 0, -1), 0);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
        QCOMPARE(zip_close(z), 0);
        m_bomb = bytesOf(file);
        fs::remove(zeros);
        QVERIFY(m_bomb.size() > 0 && m_bomb.size() < 4 << 20);
    }
    void init() { setTimeScaleForTesting(0.01); }
    void cleanupTestCase()
    {
        TestReleaseKey::reset();
        setDownloadSourcesForTesting({}, {});
        m_server.reset();
    }

    // The body arrives in pieces of at most 64 KiB; each reports the fraction of the declared length.
    void downloadReportsProgressInPieces()
    {
        SttInstall inst;
        const QByteArray body = randomBytes((1 << 20) + 123);
        m_server->setRoute("/datei", {200, body});
        std::vector<double> steps;
        const fs::path dest = inst.base() / "datei";
        const Error err = downloadWithProgress(url("/datei"), dest, [&](double f) { steps.push_back(f); });
        QVERIFY2(!err, err.text().c_str());
        QCOMPARE(bytesOf(dest), body);
        QVERIFY(steps.size() >= 17);
        QCOMPARE(steps.back(), 1.0);
        double last = 0;
        for (double s : steps) {
            QVERIFY(s > last);
            QVERIFY(s - last <= 65536.0 / body.size() + 1e-12);
            last = s;
        }
    }

    void downloadWithoutLengthReportsNoProgress()
    {
        SttInstall inst;
        const QByteArray body = randomBytes(300000);
        m_server->setRoute("/ohne-laenge", {200, body, Route::NoLength});
        int calls = 0;
        const fs::path dest = inst.base() / "ohne";
        const Error err = downloadWithProgress(url("/ohne-laenge"), dest, [&](double) { ++calls; });
        QVERIFY2(!err, err.text().c_str());
        QCOMPARE(bytesOf(dest), body);
        QCOMPARE(calls, 0);
    }

    void downloadReplacesWhatTheFileHeld()
    {
        SttInstall inst;
        m_server->setRoute("/kurz", {200, "neu"});
        const fs::path dest = inst.base() / "kurz";
        std::ofstream(dest) << "alter, viel längerer Inhalt";
        QVERIFY(!downloadWithProgress(url("/kurz"), dest, nullptr));
        QCOMPARE(bytesOf(dest), QByteArray("neu"));
    }

    void redirectWithinHttpsIsFollowed()
    {
        SttInstall inst;
        m_server->setRoute("/ziel", {200, "angekommen"});
        m_server->setRoute("/umweg", {302, {}, Route::Redirect, m_server->baseUrl() + "/ziel"});
        const fs::path dest = inst.base() / "umweg";
        const Error err = downloadWithProgress(url("/umweg"), dest, nullptr);
        QVERIFY2(!err, err.text().c_str());
        QCOMPARE(bytesOf(dest), QByteArray("angekommen"));
    }

    void downloadFailures_data()
    {
        QTest::addColumn<QString>("path");  // served path, or a whole address
        QTest::addColumn<QString>("error"); // pattern of the error text
        QTest::addColumn<bool>("fileMade"); // whether dest was created before the failure
        QTest::newRow("404") << "/fehlt"
                             << "^HTTP 404 von https://127\\.0\\.0\\.1:\\d+/fehlt$" << false;
        QTest::newRow("500") << "/kaputt"
                             << "^HTTP 500 von https://127\\.0\\.0\\.1:\\d+/kaputt$" << false;
        QTest::newRow("cut halfway") << "/halb"
                                     << "." << true;
        QTest::newRow("redirect to http") << "/nach-http"
                                          << "." << false;
        QTest::newRow("plain http")
            << "http://127.0.0.1:9/x"
            << "^Nur https-Adressen werden heruntergeladen: http://127\\.0\\.0\\.1:9/x$" << false;
        QTest::newRow("ftp") << "ftp://127.0.0.1/x"
                             << "^Nur https-Adressen werden heruntergeladen: ftp://127\\.0\\.0\\.1/x$"
                             << false;
        QTest::newRow("no address") << "kein Ort"
                                    << "^Nur https-Adressen werden heruntergeladen: kein Ort$" << false;
    }
    void downloadFailures()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        QFETCH(bool, fileMade);
        m_server->setRoute("/kaputt", {500, "Serverfehler"});
        m_server->setRoute("/halb", {200, randomBytes(400000), Route::CutHalf});
        m_server->setRoute("/nach-http", {302, {}, Route::Redirect, "http://127.0.0.1:9/datei"});
        SttInstall inst;
        const std::string target = path.startsWith('/') ? url(path.toUtf8()) : path.toStdString();
        const fs::path dest = inst.base() / "ziel";
        const Error err = downloadWithProgress(target, dest, nullptr);
        QVERIFY(err);
        QVERIFY2(QRegularExpression(error).match(q(err.text())).hasMatch(), err.text().c_str());
        QCOMPARE(fs::exists(dest), fileMade);
    }

    // A stalled transfer ends at the 30-minute limit.
    void stallEndsAtTheLimit()
    {
        setTimeScaleForTesting(0.001); // 30 min → 1.8 s
        SttInstall inst;
        m_server->setRoute("/stockt", {200, randomBytes(200000), Route::Stall});
        QElapsedTimer clock;
        clock.start();
        const Error err = downloadWithProgress(url("/stockt"), inst.base() / "stockt", nullptr);
        QVERIFY(err);
        QVERIFY2(q(err.text()).startsWith("Zeitüberschreitung: Download von https://"), err.text().c_str());
        QVERIFY(clock.elapsed() >= 1800);
    }

    // A cancel ends a transfer that has stalled halfway at once; a model download then leaves
    // neither the model nor its ".downloading" file, and an older model stays as it was.
    void cancelEndsADownloadAndLeavesNothing_data()
    {
        QTest::addColumn<bool>("firedBefore");
        QTest::newRow("during the transfer") << false;
        QTest::newRow("before it starts") << true;
    }
    void cancelEndsADownloadAndLeavesNothing()
    {
        QFETCH(bool, firedBefore);
        SttInstall inst;
        const QByteArray path = "/repo/ggml-base.bin";
        m_server->setRoute(path, {200, randomBytes(400000), Route::Stall});
        std::ofstream(inst.stt() / "ggml-base.bin") << "altes Modell";
        STTModelDef row{"Test", "ggml-base.bin", url(path), 1, {}};
        DoneSignal cancel;
        if (firedBefore)
            cancel.fire();
        // The first piece has arrived: the user (or the program's end) cancels.
        const ProgressFunc progress = [&](double) { cancel.fire(); };
        QElapsedTimer clock;
        clock.start();
        const Error err = DownloadSTTModel(row, progress, &cancel);
        QVERIFY(err);
        QCOMPARE(q(err.text()), QString("Modell-Download fehlgeschlagen: Download abgebrochen"));
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(names(inst.stt()), QStringList{"ggml-base.bin"});
        QCOMPARE(bytesOf(inst.stt() / "ggml-base.bin"), QByteArray("altes Modell"));
    }

    void writeFailures_data()
    {
        QTest::addColumn<QString>("dest");
        QTest::addColumn<QString>("error");
        QTest::newRow("full disk") << "/dev/full"
                                   << "^Schreiben von /dev/full: .+";
        QTest::newRow("missing folder") << "@/fehlt/datei"
                                        << "/fehlt/datei: .+";
    }
    void writeFailures()
    {
        QFETCH(QString, dest);
        QFETCH(QString, error);
        SttInstall inst;
        m_server->setRoute("/datei", {200, randomBytes(100000)});
        const fs::path target = dest.startsWith('@')
                                    ? fs::path(inst.base().string() + dest.mid(1).toStdString())
                                    : fs::path(dest.toStdString());
        const Error err = downloadWithProgress(url("/datei"), target, nullptr);
        QVERIFY(err);
        QVERIFY2(QRegularExpression(error).match(q(err.text())).hasMatch(), err.text().c_str());
    }

    void modelTable()
    {
        const std::vector<STTModelDef> rows = sttModelTable();
        QCOMPARE(rows.size(), std::size_t(4));
        const std::string repo = m_server->baseUrl().toStdString() + "/repo";
        const std::string maker = m_server->baseUrl().toStdString();
        const STTModelDef expected[] = {
            {"Tiny (~75 MB)", "ggml-tiny.bin", repo + "/ggml-tiny.bin", 75,
             "Schnellstes Modell, begrenzte Genauigkeit"},
            {"Base (~142 MB)", "ggml-base.bin", repo + "/ggml-base.bin", 142,
             "Gute Balance zwischen Geschwindigkeit und Qualität"},
            {"Small (~466 MB)", "ggml-small.bin", maker + "/downloads/ggml-small.bin", 466,
             "Empfohlen – Standard für Deutsch"},
            {"Medium (~1,5 GB)", "ggml-medium.bin", repo + "/ggml-medium.bin", 1500,
             "Höhere Genauigkeit, deutlich langsamer"},
        };
        for (std::size_t i = 0; i < rows.size(); ++i) {
            QCOMPARE(q(rows[i].Label), q(expected[i].Label));
            QCOMPARE(q(rows[i].Filename), q(expected[i].Filename));
            QCOMPARE(q(rows[i].URL), q(expected[i].URL));
            QCOMPARE(rows[i].SizeMB, expected[i].SizeMB);
            QCOMPARE(q(rows[i].Note), q(expected[i].Note));
        }
        // The digests published for the models.
        QCOMPARE(q(rows[0].SHA1), QString("bd577a113a864445d4c299885e0cb97d4ba92b5f"));
        QCOMPARE(q(rows[1].SHA1), QString("465707469ff3a37a2b9b8d8f89f2f99de7299dac"));
        QCOMPARE(q(rows[2].SHA1), QString("55356645c2b361a969dfd0ef2c5a50d530afd8d5"));
        QCOMPARE(q(rows[3].SHA1), QString("fd9727b6e1217c2f614f9b698455c4ffd82463b4"));
    }

    void defaultSourcesAreHttps()
    {
        setDownloadSourcesForTesting({}, {});
        QCOMPARE(q(makerDownloadServer()), QString(kMakerDownloadServer));
        QCOMPARE(q(whisperModelRepository()),
                 QString("https://huggingface.co/ggerganov/whisper.cpp/resolve/main"));
        for (const STTModelDef& row : sttModelTable())
            QVERIFY2(q(row.URL).startsWith("https://") && q(row.URL).endsWith("/" + q(row.Filename)),
                     row.URL.c_str());
        setDownloadSourcesForTesting(m_server->baseUrl().toStdString(),
                                     (m_server->baseUrl() + "/repo").toStdString());
    }

    // Model files get their final name only when complete.
    void modelDownloads_data()
    {
        QTest::addColumn<QString>("which");   // "standard" or a table file name
        QTest::addColumn<int>("routeMode");   // -1: no route (404)
        QTest::addColumn<QString>("prepare"); // "", "old", "full", "folder-is-file", "bad-name", "wrong-sum"
        QTest::addColumn<QString>("error");   // pattern; empty for success
        QTest::newRow("standard model") << "standard" << int(Route::Whole) << ""
                                        << "";
        QTest::newRow("table model from the repository") << "ggml-tiny.bin" << int(Route::Whole) << ""
                                                         << "";
        QTest::newRow("table model from the maker") << "ggml-small.bin" << int(Route::Whole) << ""
                                                    << "";
        QTest::newRow("no declared length") << "standard" << int(Route::NoLength) << ""
                                            << "";
        QTest::newRow("cut halfway") << "standard" << int(Route::CutHalf) << ""
                                     << "^Modell-Download fehlgeschlagen: .+";
        QTest::newRow("404")
            << "ggml-base.bin" << -1 << ""
            << "^Modell-Download fehlgeschlagen: HTTP 404 von https://127\\.0\\.0\\.1:\\d+/repo/"
               "ggml-base\\.bin$";
        QTest::newRow("failure keeps the old model") << "standard" << int(Route::CutHalf) << "old"
                                                     << "^Modell-Download fehlgeschlagen: .+";
        QTest::newRow("full disk") << "standard" << int(Route::Whole) << "full"
                                   << "^Modell-Download fehlgeschlagen: Schreiben von .+";
        QTest::newRow("folder cannot be made") << "standard" << int(Route::Whole) << "folder-is-file"
                                               << "^Ordner speech-to-text: .+";
        QTest::newRow("checksum differs") << "standard" << int(Route::Whole) << "wrong-sum"
                                          << "^Modell-Download fehlgeschlagen: Prüfsumme stimmt nicht$";
        QTest::newRow("checksum of a table model differs")
            << "ggml-base.bin" << int(Route::Whole) << "wrong-sum"
            << "^Modell-Download fehlgeschlagen: Prüfsumme stimmt nicht$";
        QTest::newRow("file name outside the folder")
            << "../ggml-evil.bin" << int(Route::Whole) << "bad-name"
            << "^Modell-Download fehlgeschlagen: ungültiger Dateiname";
    }
    void modelDownloads()
    {
        QFETCH(QString, which);
        QFETCH(int, routeMode);
        QFETCH(QString, prepare);
        QFETCH(QString, error);
        SttInstall inst;
        const QByteArray body = randomBytes(500000);
        const std::string file = which == "standard" ? "ggml-small.bin" : which.toStdString();
        STTModelDef row{"Test", file, {}, 1, {}};
        for (const STTModelDef& r : sttModelTable()) {
            if (r.Filename == file)
                row = r;
        }
        if (which != "standard" && row.URL.empty())
            row.URL = url("/repo/" + QByteArray::fromStdString(file));
        const QByteArray path = which == "standard"
                                    ? kModelPath
                                    : QByteArray::fromStdString(row.URL).mid(m_server->baseUrl().size());
        if (routeMode >= 0)
            m_server->setRoute(path, {200, body, Route::Mode(routeMode)});
        else
            m_server->setRoute(path, {404, "nicht da"});
        // The served model stands in for the published one, with its own digest (or a wrong one).
        const QByteArray digest =
            QCryptographicHash::hash(prepare == "wrong-sum" ? body + "x" : body, QCryptographicHash::Sha1)
                .toHex();
        setModelSha1ForTesting(file, digest.toStdString());
        row.SHA1 = digest.toStdString();
        struct Restore
        {
            std::string file;
            ~Restore() { setModelSha1ForTesting(file, {}); }
        } restore{file};

        const fs::path final = inst.stt() / file;
        if (prepare == "old")
            std::ofstream(final) << "altes Modell";
        if (prepare == "full")
            fs::create_symlink("/dev/full", inst.stt() / (file + ".downloading"));
        if (prepare == "folder-is-file") {
            fs::remove_all(inst.stt());
            std::ofstream(inst.stt()) << "kein Ordner";
        }

        std::vector<double> steps;
        const ProgressFunc progress = [&](double f) { steps.push_back(f); };
        const Error err =
            which == "standard" ? DownloadWhisperModel(progress) : DownloadSTTModel(row, progress);
        if (error.isEmpty()) {
            QVERIFY2(!err, err.text().c_str());
            QCOMPARE(bytesOf(final), body);
            QCOMPARE(names(inst.stt()), QStringList{q(file)});
            if (routeMode == Route::NoLength) {
                QVERIFY(steps.empty());
            } else {
                QVERIFY(!steps.empty());
                QCOMPARE(steps.back(), 1.0);
            }
            return;
        }
        QVERIFY(err);
        QVERIFY2(QRegularExpression(error).match(q(err.text())).hasMatch(), err.text().c_str());
        if (prepare == "folder-is-file") {
            QCOMPARE(bytesOf(inst.stt()), QByteArray("kein Ordner"));
            return;
        }
        // No partial file, and no new file under the final name.
        QCOMPARE(names(inst.stt()), prepare == "old" ? QStringList{q(file)} : QStringList{});
        if (prepare == "old")
            QCOMPARE(bytesOf(final), QByteArray("altes Modell"));
        QCOMPARE(names(inst.app()), QStringList{"speech-to-text"});
    }

    void exeInstallsProgramsAndLibrariesFlat()
    {
        SttInstall inst;
        setArchive({200, makeZip(inst.base(), {{"whisper-bin/", {}},
                                               {"whisper-bin/whisper-cli", "cli-programm"},
                                               {"whisper-bin/whisper-server", "server-programm"},
                                               {"whisper-bin/sub/main", "main-programm"},
                                               {"lib/libwhisper.so.1", "bibliothek-1"},
                                               {"lib/libggml.SO", "bibliothek-2"},
                                               {"whisper-bin/README.txt", "lies mich"},
                                               {"whisper-bin/ggml-tiny.bin", "modell"},
                                               {"whisper-bin/whisper-cli.txt", "nein"},
                                               {"whisper-bin/quantize", "anderes Programm"}})});
        std::vector<double> steps;
        const Error err = DownloadWhisperExe([&](double f) { steps.push_back(f); });
        QVERIFY2(!err, err.text().c_str());
        QCOMPARE(names(inst.stt()),
                 (QStringList{"libggml.SO", "libwhisper.so.1", "main", "whisper-cli", "whisper-server"}));
        QCOMPARE(bytesOf(inst.stt() / "whisper-cli"), QByteArray("cli-programm"));
        QCOMPARE(bytesOf(inst.stt() / "libwhisper.so.1"), QByteArray("bibliothek-1"));
        for (const QString& n : names(inst.stt())) {
            struct stat st
            {};
            QVERIFY(::stat((inst.stt() / n.toStdString()).c_str(), &st) == 0);
            QCOMPARE(st.st_mode & 0777, mode_t(0755));
        }
        QVERIFY(steps.size() >= 2);
        QCOMPARE(steps.back(), 1.0);
        for (std::size_t i = 0; i + 1 < steps.size(); ++i)
            QVERIFY(steps[i] <= 0.9 + 1e-12);
        QCOMPARE(steps[steps.size() - 2], 0.9);
        QVERIFY(inst.tmpLeftovers().empty()); // the archive and its folder are gone
        QVERIFY(WhisperStatus().programPresent);
    }

    // Entry names never lead out of speech-to-text.
    void exeUnsafeNamesStayInside()
    {
        SttInstall inst;
        setArchive({200, makeZip(inst.base(), {{"../../whisper-cli", "eins"},
                                               {"x/../whisper-server", "zwei"},
                                               {"..\\..\\libwhisper.so", "drei"},
                                               {"a/../../main", "vier"},
                                               {"x/..", "fünf"}})});
        const Error err = DownloadWhisperExe(nullptr);
        QVERIFY2(!err, err.text().c_str());
        QCOMPARE(names(inst.stt()), (QStringList{"libwhisper.so", "main", "whisper-cli", "whisper-server"}));
        QCOMPARE(names(inst.base()), (QStringList{"app", "control.txt", "tmp"}));
        QCOMPARE(names(inst.app()), QStringList{"speech-to-text"});
    }

    // A name with a root or a drive names a place of its own on some system: the archive is refused
    // before anything is written.
    void exeRefusesRootedNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("root") << "/tmp/abs/whisper-server";
        QTest::newRow("backslash root") << "\\whisper-cli";
        QTest::newRow("network share") << "\\\\server\\share\\whisper-cli";
        QTest::newRow("drive without folder") << "C:whisper-cli";
        QTest::newRow("drive with folder") << "C:\\Windows\\whisper-cli";
        QTest::newRow("file stream") << "bin/whisper-cli:zweiter";
    }
    void exeRefusesRootedNames()
    {
        QFETCH(QString, name);
        SttInstall inst;
        setArchive(
            {200, makeZip(inst.base(), {{"bin/whisper-server", "gut"}, {name.toStdString(), "böse"}})});
        const Error err = DownloadWhisperExe(nullptr);
        QVERIFY(err);
        QCOMPARE(q(err.text()), "ZIP ungültig: Eintrag mit Laufwerk oder Wurzel: " + name);
        QCOMPARE(names(inst.stt()), QStringList{});
        QCOMPARE(names(inst.base()), (QStringList{"app", "control.txt", "tmp"}));
        QVERIFY(!fs::exists("/tmp/abs/whisper-server"));
        QVERIFY(inst.tmpLeftovers().empty());
    }

    void exeLaterEntryOfTheSameNameWins()
    {
        SttInstall inst;
        setArchive({200, makeZip(inst.base(), {{"a/whisper-cli", "erste"}, {"b/whisper-cli", "zweite"}})});
        QVERIFY(!DownloadWhisperExe(nullptr));
        QCOMPARE(bytesOf(inst.stt() / "whisper-cli"), QByteArray("zweite"));
        QCOMPARE(names(inst.stt()), QStringList{"whisper-cli"});
    }

    // A link at a program's place is replaced, never written through.
    void exeReplacesLinksAndBusyPrograms()
    {
        SttInstall inst;
        const fs::path outside = inst.base() / "draussen";
        std::ofstream(outside) << "unberührt";
        fs::create_symlink(outside, inst.stt() / "whisper-cli");
        setArchive({200, makeZip(inst.base(), {{"bin/whisper-cli", "neu"}})});
        QVERIFY(!DownloadWhisperExe(nullptr));
        QCOMPARE(bytesOf(outside), QByteArray("unberührt"));
        QVERIFY(!fs::is_symlink(inst.stt() / "whisper-cli"));
        QCOMPARE(bytesOf(inst.stt() / "whisper-cli"), QByteArray("neu"));
        fs::remove(outside);
    }

    void exeFailures_data()
    {
        QTest::addColumn<QString>("archive"); // what the server holds
        QTest::addColumn<QString>("error");   // pattern
        QTest::newRow("404")
            << "none"
            << "^Download fehlgeschlagen: HTTP 404 von https://127\\.0\\.0\\.1:\\d+/downloads/"
               "whisper-bin-linux-x64\\.zip$";
        QTest::newRow("cut halfway") << "cut"
                                     << "^Download fehlgeschlagen: .+";
        QTest::newRow("not a zip") << "garbage"
                                   << "^ZIP ungültig: .+";
        QTest::newRow("truncated") << "truncated"
                                   << "^ZIP ungültig: .+";
        QTest::newRow("no binaries")
            << "no-binaries"
            << "^keine Binaries im ZIP gefunden – möglicherweise geänderte Dateistruktur$";
        QTest::newRow("damaged entry") << "damaged"
                                       << "^Extrahieren von whisper-cli: .+";
        QTest::newRow("zip bomb") << "bomb"
                                  << "^Extrahieren von whisper-cli: entpackt größer als 512 MiB$";
        QTest::newRow("folder cannot be made") << "folder-is-file"
                                               << "^Ordner speech-to-text: .+";
        QTest::newRow("no signature") << "unsigned"
                                      << "^Download fehlgeschlagen: Signatur fehlt$";
        QTest::newRow("signature of another archive") << "signed-other"
                                                      << "^Download fehlgeschlagen: Signatur ungültig$";
        QTest::newRow("signature by another key") << "other-key"
                                                  << "^Download fehlgeschlagen: Signatur ungültig$";
        QTest::newRow("signature file empty") << "empty-signature"
                                              << "^Download fehlgeschlagen: Signatur fehlt$";
    }
    void exeFailures()
    {
        QFETCH(QString, archive);
        QFETCH(QString, error);
        SttInstall inst;
        const QByteArray good = makeZip(inst.base(), {{"bin/whisper-cli", QByteArray(4000, 'A'), true},
                                                      {"bin/whisper-server", "server"}});
        QByteArray body = good;
        Route::Mode mode = Route::Whole;
        if (archive == "cut")
            mode = Route::CutHalf;
        else if (archive == "garbage")
            body = randomBytes(5000);
        else if (archive == "truncated")
            body = good.left(good.size() - 30);
        else if (archive == "no-binaries")
            body = makeZip(inst.base(), {{"bin/README.txt", "x"}, {"bin/ggml-base.bin", "y"}, {"bin/", {}}});
        else if (archive == "damaged")
            body[body.indexOf(QByteArray(4000, 'A')) + 2000] =
                'B'; // the stored content no longer fits its CRC
        else if (archive == "bomb")
            body = m_bomb;
        else if (archive == "folder-is-file") {
            fs::remove_all(inst.stt());
            std::ofstream(inst.stt()) << "kein Ordner";
        }
        if (archive == "none")
            setArchive({404, "nicht da"});
        else
            setArchive({200, body, mode});
        const QByteArray sigPath = kArchivePath + ".sig";
        if (archive == "unsigned")
            m_server->setRoute(sigPath, {404, "nicht da"});
        else if (archive == "signed-other")
            m_server->setRoute(sigPath, {200, QByteArray::fromStdString(m_key.sign(body + "x"))});
        else if (archive == "other-key")
            m_server->setRoute(sigPath, {200, QByteArray::fromStdString(TestReleaseKey().sign(body))});
        else if (archive == "empty-signature")
            m_server->setRoute(sigPath, {200, "\n"});

        const Error err = DownloadWhisperExe(nullptr);
        QVERIFY(err);
        QVERIFY2(QRegularExpression(error).match(q(err.text())).hasMatch(), err.text().c_str());
        QVERIFY(inst.tmpLeftovers().empty());
        if (archive != "folder-is-file")
            QCOMPARE(names(inst.stt()), QStringList{}); // nothing half-written, nothing under a final name
        QCOMPARE(names(inst.base()), (QStringList{"app", "control.txt", "tmp"}));
    }

    // A folder the program may not write into: the error, and nothing left behind.
    void readOnlyFolder()
    {
        if (::geteuid() == 0)
            QSKIP("root writes into read-only folders");
        SttInstall inst;
        m_server->setRoute(kModelPath, {200, randomBytes(1000)});
        setArchive({200, makeZip(inst.base(), {{"bin/whisper-cli", "cli"}})});
        fs::permissions(inst.stt(), fs::perms::owner_read | fs::perms::owner_exec);
        const Error model = DownloadWhisperModel(nullptr);
        const Error exe = DownloadWhisperExe(nullptr);
        fs::permissions(inst.stt(), fs::perms::owner_all);
        QVERIFY(model);
        QVERIFY2(q(model.text()).startsWith("Modell-Download fehlgeschlagen: "), model.text().c_str());
        QVERIFY(exe);
        QVERIFY2(q(exe.text()).startsWith("Extrahieren von whisper-cli: "), exe.text().c_str());
        QCOMPARE(names(inst.stt()), QStringList{});
        QVERIFY(inst.tmpLeftovers().empty());
    }

    void statusAndReadiness_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("listener");
        QTest::addColumn<bool>("program");
        QTest::addColumn<bool>("model");
        QTest::addColumn<bool>("ready");
        QTest::newRow("nothing") << QStringList{} << false << false << false << false;
        QTest::newRow("program only") << QStringList{"whisper-cli"} << false << true << false << false;
        QTest::newRow("model only") << QStringList{"ggml-small.bin"} << false << false << true << false;
        QTest::newRow("server program and quantised tiny")
            << QStringList{"whisper-server", "ggml-tiny-q5_1.bin"} << false << true << true << true;
        QTest::newRow("main and base")
            << QStringList{"main", "ggml-base.bin"} << false << true << true << true;
        QTest::newRow("medium alone is not enough")
            << QStringList{"whisper-cli", "ggml-medium.bin"} << false << true << false << false;
        QTest::newRow("partial download is not a model")
            << QStringList{"whisper-cli", "ggml-small.bin.downloading"} << false << true << false << false;
        // Only a server this program started is used.
        QTest::newRow("something else on the server's port is not enough")
            << QStringList{"ggml-medium.bin"} << true << false << false << false;
    }
    void statusAndReadiness()
    {
        QFETCH(QStringList, files);
        QFETCH(bool, listener);
        QFETCH(bool, program);
        QFETCH(bool, model);
        QFETCH(bool, ready);
        SttInstall inst;
        for (const QString& f : files)
            inst.put(f.toStdString());
        QTcpServer server;
        if (listener)
            QVERIFY(
                server.listen(QHostAddress::LocalHost, static_cast<quint16>(inst.rec().whisperServerPort())));
        const WhisperPresence presence = WhisperStatus();
        QCOMPARE(presence.programPresent, program);
        QCOMPARE(presence.modelPresent, model);
        QCOMPARE(WhisperReady(&inst.rec()), ready);
    }
};

QTEST_GUILESS_MAIN(TstSttDownload)
#include "tst_stt_download.moc"
