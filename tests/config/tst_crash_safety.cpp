#include "config/config.h"
#include "config/history.h"
#include "core/json_reader.h"
#include "platform/files.h"
#include "support/files.h"
#include "support/test_env.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

#include <csignal>
#include <fstream>

using namespace quorax;
using quorax::test::readAll;

// A process that is killed at any moment while saving leaves complete, valid files behind.
class TstCrashSafety : public QObject
{
    Q_OBJECT

private slots:
    void killedWhileSavingLeavesValidFiles()
    {
        test::PrivateUserConfig user; // the child inherits it and creates the key
        QTemporaryDir dir;
        const std::filesystem::path cfgFile = test::toPath(dir) / "config.json";
        const std::filesystem::path histFile = test::toPath(dir) / "messages.json";
        std::int64_t lastWidth = -1;
        int progressed = 0;

        for (int round = 0; round < 40; ++round) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(SAVE_LOOP_PROGRAM, {dir.path()});
            QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
            QVERIFY(child.waitForReadyRead(10000));
            QCOMPARE(child.readLine().trimmed(), QByteArray("ready"));
            QThread::msleep(QRandomGenerator::global()->bounded(1, 40));
            ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(10000));
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);

            const Json cfgDoc = parseJson(readAll(cfgFile));
            // Every field and "desktop_rules".
            QVERIFY2(cfgDoc.is_object() && cfgDoc.size() == 30, "configuration incomplete");
            const Config cfg = loadConfigFrom(cfgFile);
            QCOMPARE(cfg.APIKey, std::string("loop-key"));
            QCOMPARE(cfg.WakeWord.size(), static_cast<std::size_t>(cfg.WindowW % 3000));
            progressed += cfg.WindowW != lastWidth;
            lastWidth = cfg.WindowW;

            const Json histDoc = parseJson(readAll(histFile));
            QVERIFY2(histDoc.is_array() && !histDoc.empty() && histDoc.size() <= 100, "history incomplete");
            const std::vector<ChatMessage> history = loadHistoryFrom(histFile);
            QCOMPARE(history.size(), histDoc.size());
            for (const ChatMessage& m : history)
                QCOMPARE(m.Text.size(), static_cast<std::size_t>(m.Time.time_since_epoch().count() % 5000));
        }
        // The children really were interrupted at different points, not only before their first save.
        QVERIFY(progressed > 1);

        // What the killed saves left beside the files is recognised and removed, the files stay.
        platform::removeAbandonedReplacements(cfgFile);
        platform::removeAbandonedReplacements(histFile);
        QStringList left;
        for (const auto& entry : std::filesystem::directory_iterator(test::toPath(dir)))
            left << QString::fromStdString(entry.path().filename().string());
        left.sort();
        QCOMPARE(left, (QStringList{"config.json", "messages.json"}));
    }
};

QTEST_GUILESS_MAIN(TstCrashSafety)
#include "tst_crash_safety.moc"
