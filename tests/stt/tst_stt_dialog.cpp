#include "core/timing.h"
#include "net/tls.h"
#include "stt/download_server.h"
#include "stt/download_sources.h"
#include "stt/stt_download.h"
#include "stt/stt_test_support.h"
#include "support/release_key.h"
#include "support/tls_fixture.h"
#include "ui/whisper_download_dialog.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <zip.h>

using namespace quorax;
using namespace quorax::test;

namespace {

const QByteArray kArchivePath = "/downloads/whisper-bin-linux-x64.zip";
const QByteArray kModelPath = "/downloads/ggml-small.bin";
const QString kDone = "✓ Whisper einsatzbereit – bitte Mikrofon-Taste erneut drücken.";

QByteArray programArchive(const fs::path& dir)
{
    const fs::path file = dir / "programme.zip";
    int code = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    static const char cli[] = "cli";
    static const char server[] = "server";
    zip_file_add(z, "whisper-bin/whisper-cli", zip_source_buffer(z, cli, 3, 0), 0);
    zip_file_add(z, "whisper-bin/whisper-server", zip_source_buffer(z, server, 6, 0), 0);
    zip_close(z);
    QFile f(QString::fromStdString(file.string()));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Every value the progress bar takes.
struct BarRecorder
{
    std::vector<int> values;
    explicit BarRecorder(QProgressBar* bar)
    {
        QObject::connect(bar, &QProgressBar::valueChanged, bar, [this](int v) { values.push_back(v); });
    }
    bool rising() const { return std::is_sorted(values.begin(), values.end()); }
    bool has(int v) const { return std::find(values.begin(), values.end(), v) != values.end(); }
    bool anyBetween(int lo, int hi) const
    {
        return std::any_of(values.begin(), values.end(), [&](int v) { return v > lo && v < hi; });
    }
};

bool installsFinished()
{
    QElapsedTimer clock;
    clock.start();
    while (WhisperDownloadDialog::runningInstalls() != 0 && clock.elapsed() < 15000)
        QTest::qWait(10);
    return WhisperDownloadDialog::runningInstalls() == 0;
}

} // namespace

class TstSttDialog : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    TestPki m_pki;
    std::unique_ptr<DownloadServer> m_server;
    QByteArray m_model;
    TestReleaseKey m_key;

    WhisperDownloadDialog* open(const char* missing = "whisper-cli und ggml-small.bin (~500 MB)")
    {
        WhisperDownloadDialog* d = showWhisperDownloadDialog(*qApp, test::sttTasks(), missing, nullptr);
        return QTest::qWaitForWindowExposed(d) ? d : nullptr;
    }

    // The program archive with the release key's signature beside it.
    void setArchive(const Route& route)
    {
        m_server->setRoute(kArchivePath, route);
        m_server->setRoute(kArchivePath + ".sig", {200, QByteArray::fromStdString(m_key.sign(route.body))});
    }

private slots:
    void initTestCase()
    {
        setTimeScaleForTesting(0.01);
        m_pki = makeTestPki(m_dir.path(), "dialog", "IP:127.0.0.1");
        QVERIFY(m_pki.ok);
        addTrustedCertificatesForTesting({m_pki.ca});
        m_server = std::make_unique<DownloadServer>(m_pki.serverConfiguration());
        setDownloadSourcesForTesting(m_server->baseUrl().toStdString(),
                                     (m_server->baseUrl() + "/repo").toStdString());
        m_model = QByteArray(1 << 20, 'm');
        m_key.install();
        setModelSha1ForTesting(
            "ggml-small.bin",
            QCryptographicHash::hash(m_model, QCryptographicHash::Sha1).toHex().toStdString());
    }
    void cleanup() { QVERIFY(installsFinished()); }
    void cleanupTestCase()
    {
        TestReleaseKey::reset();
        setModelSha1ForTesting("ggml-small.bin", {});
        setDownloadSourcesForTesting({}, {});
        m_server.reset();
    }

    void layoutAndTexts()
    {
        SttInstall inst;
        QPointer<WhisperDownloadDialog> d = open("ggml-small.bin (~466 MB)");
        QVERIFY(d);
        QCOMPARE(d->windowTitle(), QString("Spracherkennung einrichten"));
        QCOMPARE(d->size(), QSize(420, 240));
        QCOMPARE(d->minimumSize(), d->maximumSize()); // not resizable
        const QList<QLabel*> labels = d->findChildren<QLabel*>();
        QVERIFY(!labels.isEmpty());
        QCOMPARE(
            labels.first()->text(),
            QString(
                "Für die Spracheingabe werden folgende Komponenten benötigt:\n\n  ggml-small.bin (~466 "
                "MB)\n\n"
                "Diese werden neben quorax gespeichert.\nDanach ist die Spracheingabe sofort verfügbar."));
        QCOMPARE(d->statusLabel()->text(), QString("Bereit zum Herunterladen."));
        QCOMPARE(d->progressBar()->minimum(), 0);
        QCOMPARE(d->progressBar()->maximum(), WhisperDownloadDialog::kProgressSteps);
        QCOMPARE(d->progressBar()->value(), 0);
        QCOMPARE(d->downloadButton()->text(), QString("Jetzt herunterladen"));
        QCOMPARE(d->cancelButton()->text(), QString("Abbrechen"));
        QVERIFY(d->downloadButton()->isEnabled() && d->cancelButton()->isEnabled());
        // The download button sits left of the cancel button, in one row.
        QVERIFY(d->downloadButton()->geometry().right() < d->cancelButton()->geometry().left());
        QVERIFY(std::abs(d->downloadButton()->geometry().center().y() -
                         d->cancelButton()->geometry().center().y()) <= 2);

        QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(d.isNull()); // closed and gone
    }

    // ready → installing (both buttons off) → done ("Schließen"), the bar running 0 → ½ → 1.
    void installsProgramAndModel()
    {
        SttInstall inst;
        setArchive({200, programArchive(inst.base()), Route::Held});
        m_server->setRoute(kModelPath, {200, m_model});
        const int archiveHits = m_server->hits(kArchivePath);
        QPointer<WhisperDownloadDialog> d = open();
        QVERIFY(d);
        BarRecorder bar(d->progressBar());

        QTest::mouseClick(d->downloadButton(), Qt::LeftButton);
        QVERIFY(!d->downloadButton()->isEnabled());
        QVERIFY(!d->cancelButton()->isEnabled());
        QTRY_COMPARE(d->statusLabel()->text(), QString("Lade whisper-cli …"));
        QTRY_COMPARE(m_server->hits(kArchivePath), archiveHits + 1);
        QVERIFY(!d->downloadButton()->isEnabled() && !d->cancelButton()->isEnabled());

        m_server->release(kArchivePath);
        QTRY_COMPARE_WITH_TIMEOUT(d->statusLabel()->text(), kDone, 10000);
        QCOMPARE(d->cancelButton()->text(), QString("Schließen"));
        QVERIFY(d->cancelButton()->isEnabled());
        QVERIFY(!d->downloadButton()->isEnabled());
        QVERIFY(bar.rising());
        QVERIFY(bar.has(450)); // the archive counts 0.9 of its half until it is unpacked
        QVERIFY(bar.has(500));
        QCOMPARE(bar.values.back(), 1000);
        QVERIFY(WhisperReady(&inst.rec()));
        QVERIFY(fs::exists(inst.stt() / "whisper-cli"));
        QVERIFY(fs::exists(inst.stt() / "ggml-small.bin"));

        QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(d.isNull());
    }

    // With the program present only the model is fetched, and its download fills the whole bar.
    void onlyTheModelIsMissing()
    {
        SttInstall inst;
        inst.put("whisper-cli", "vorhanden");
        m_server->setRoute(kModelPath, {200, m_model});
        const int archiveHits = m_server->hits(kArchivePath);
        QPointer<WhisperDownloadDialog> d = open("ggml-small.bin (~466 MB)");
        QVERIFY(d);
        BarRecorder bar(d->progressBar());
        QTest::mouseClick(d->downloadButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(d->statusLabel()->text(), kDone, 10000);
        QCOMPARE(m_server->hits(kArchivePath), archiveHits);
        QVERIFY(bar.rising());
        QVERIFY(bar.anyBetween(0, 500));
        QCOMPARE(bar.values.back(), 1000);
        std::ifstream kept(inst.stt() / "whisper-cli");
        QCOMPARE(std::string(std::istreambuf_iterator<char>(kept), {}), std::string("vorhanden"));
        d->close();
    }

    void nothingMissingIsDoneAtOnce()
    {
        SttInstall inst;
        inst.put("whisper-cli");
        inst.put("ggml-base.bin");
        const int hits = m_server->hits(kArchivePath) + m_server->hits(kModelPath);
        QPointer<WhisperDownloadDialog> d = open("whisper-cli");
        QVERIFY(d);
        QTest::mouseClick(d->downloadButton(), Qt::LeftButton);
        QTRY_COMPARE(d->statusLabel()->text(), kDone);
        QCOMPARE(m_server->hits(kArchivePath) + m_server->hits(kModelPath), hits);
        QCOMPARE(d->cancelButton()->text(), QString("Schließen"));
        d->close();
    }

    // A failure shows the error and enables both buttons again; a second try can succeed.
    void failureAllowsRetry_data()
    {
        QTest::addColumn<bool>("programPresent");
        QTest::addColumn<QString>("status");
        QTest::newRow("program archive missing")
            << false
            << "^✗ Download fehlgeschlagen: HTTP 404 von https://127\\.0\\.0\\.1:\\d+/downloads/"
               "whisper-bin-linux-x64\\.zip$";
        QTest::newRow("model cut off") << true << "^✗ Modell-Download fehlgeschlagen: .+";
    }
    void failureAllowsRetry()
    {
        QFETCH(bool, programPresent);
        QFETCH(QString, status);
        SttInstall inst;
        if (programPresent) {
            inst.put("whisper-cli");
            m_server->setRoute(kModelPath, {200, m_model, Route::CutHalf});
        } else {
            setArchive({404, "nicht da"});
        }
        QPointer<WhisperDownloadDialog> d = open();
        QVERIFY(d);
        QTest::mouseClick(d->downloadButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(QRegularExpression(status).match(d->statusLabel()->text()).hasMatch(),
                                 10000);
        QVERIFY(d->downloadButton()->isEnabled());
        QVERIFY(d->cancelButton()->isEnabled());
        QCOMPARE(d->cancelButton()->text(), QString("Abbrechen"));
        QVERIFY(!fs::exists(inst.stt() / "ggml-small.bin"));
        QVERIFY(!fs::exists(inst.stt() / "ggml-small.bin.downloading"));
        QVERIFY(installsFinished());

        setArchive({200, programArchive(inst.base())});
        m_server->setRoute(kModelPath, {200, m_model});
        QTest::mouseClick(d->downloadButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(d->statusLabel()->text(), kDone, 10000);
        QVERIFY(WhisperReady(&inst.rec()));
        d->close();
    }

    // Closing the window while it installs leaves the installation to finish on its own.
    void closingWhileInstalling()
    {
        SttInstall inst;
        setArchive({200, programArchive(inst.base()), Route::Held});
        m_server->setRoute(kModelPath, {200, m_model});
        QPointer<WhisperDownloadDialog> d = open();
        QVERIFY(d);
        const int before = m_server->hits(kArchivePath);
        QTest::mouseClick(d->downloadButton(), Qt::LeftButton);
        QTRY_COMPARE(m_server->hits(kArchivePath), before + 1);
        QCOMPARE(WhisperDownloadDialog::runningInstalls(), 1);
        d->close();
        QTRY_VERIFY(d.isNull());
        m_server->release(kArchivePath);
        QVERIFY(installsFinished());
        QVERIFY(fs::exists(inst.stt() / "whisper-cli"));
        QVERIFY(fs::exists(inst.stt() / "ggml-small.bin"));
    }

    // The program ends during the model download, its window already closed: the installation is
    // cancelled and waited for within the shutdown's limit, and no part of the model stays behind.
    void programEndDuringTheModelDownload()
    {
        SttInstall inst;
        inst.put("whisper-cli");
        m_server->setRoute(kModelPath, {200, m_model, Route::Stall});
        TaskRunner tasks;
        QPointer<WhisperDownloadDialog> d =
            showWhisperDownloadDialog(*qApp, tasks, "ggml-small.bin (~466 MB)", nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(d));
        QTest::mouseClick(d->downloadButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(inst.stt() / "ggml-small.bin.downloading"), 10000);
        d->close();
        QTRY_VERIFY(d.isNull());

        QElapsedTimer clock;
        clock.start();
        QVERIFY(tasks.shutdown());
        QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(WhisperDownloadDialog::runningInstalls(), 0);
        QVERIFY(!fs::exists(inst.stt() / "ggml-small.bin.downloading"));
        QVERIFY(!fs::exists(inst.stt() / "ggml-small.bin"));
        QTest::qWait(50); // updates the task posted for the closed window go nowhere
    }
};

QTEST_MAIN(TstSttDialog)
#include "tst_stt_dialog.moc"
