#include "config/config.h"
#include "support/desktop_session.h"
#include "support/ports.h"
#include "support/process_table.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace quorax;
using namespace quorax::test;

// The real program in a folder of its own, with the recogniser's stand-ins and a model in its
// "speech-to-text": the recogniser server it starts lives exactly as long as the program, however the
// program ends. What lives is read from the system's process table.
class TstSttLifetime : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString serverProgram() const { return path("speech-to-text/whisper-server"); }
    QStringList servers() const { return processesRunning(serverProgram()); }

    void start(QProcess& program)
    {
        QProcessEnvironment env = privateRuntime(path("runtime"));
        env.insert("QUORAX_FAKE_WHISPER", path("control.txt"));
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(path("quorax"), {});
        QVERIFY(program.waitForStarted());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFile::copy(QUORAX_PROGRAM, path("quorax")));
        QVERIFY(QDir(m_dir.path()).mkdir("speech-to-text"));
        QVERIFY(QFile::link(FAKE_WHISPER_SERVER, serverProgram()));
        QVERIFY(QFile::link(FAKE_WHISPER_CLI, path("speech-to-text/whisper-cli")));
        QFile model(path("speech-to-text/ggml-small.bin"));
        QVERIFY(model.open(QIODevice::WriteOnly) && model.write("lmggmodell") == 10);
        model.close();
        QFile control(path("control.txt"));
        QVERIFY(control.open(QIODevice::WriteOnly));
        control.write(("log=" + path("calls.log") + "\n").toUtf8());
        control.close();
        Config c;
        c.ServerURL = QStringLiteral("ws://127.0.0.1:%1").arg(freePort()).toStdString(); // nobody answers
        c.APIKey = "lifetime-key";
        c.DialogMode = false;
        QVERIFY(!c.saveTo(path("config.json").toStdString()));
    }

    // Killed, the program leaves no server behind; its next start starts a server of its own again, and
    // an orderly end takes it along with its pid file.
    void killedProgramLeavesNoServer()
    {
        QCOMPARE(servers(), QStringList());
        QProcess program;
        start(program);
        QTRY_COMPARE_WITH_TIMEOUT(servers().size(), 1, 15000);
        const QString killedRunServer = servers().front();
        QTRY_VERIFY(QFile::exists(path("speech-to-text/whisper-server.pid")));

        ::kill(static_cast<pid_t>(program.processId()), SIGKILL);
        QVERIFY(program.waitForFinished(5000));
        QTRY_COMPARE_WITH_TIMEOUT(servers(), QStringList(), 3000);

        QProcess again;
        start(again);
        QTRY_COMPARE_WITH_TIMEOUT(servers().size(), 1, 15000);
        QVERIFY(servers().front() != killedRunServer);
        const QString pidFile = path("speech-to-text/whisper-server.pid");
        QTRY_VERIFY(QFile::exists(pidFile));

        ::kill(static_cast<pid_t>(again.processId()), SIGTERM);
        QVERIFY(again.waitForFinished(10000));
        QCOMPARE(again.exitCode(), 0);
        QCOMPARE(servers(), QStringList());
        QVERIFY(!QFile::exists(pidFile));
    }
};

QTEST_GUILESS_MAIN(TstSttLifetime)
#include "tst_stt_lifetime.moc"
