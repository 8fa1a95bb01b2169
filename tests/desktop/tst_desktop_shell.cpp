#include "core/timing.h"
#include "desktop/desktop.h"
#include "platform/linux/desktop_linux.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <thread>

using namespace quorax;

namespace {

bool zombie(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}

// A stand-in for xdg-open: records its arguments and ends with the exit code the test asks for.
void writeFakeXdgOpen(const QString& dir, int exitCode, bool lingers = false)
{
    const QString path = dir + "/xdg-open";
    std::ofstream out(path.toStdString());
    out << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (dir + "/opened").toStdString() << "\"\n";
    if (lingers)
        out << "exec sleep 30 >/dev/null 2>&1\n"; // not holding the test's output open
    out << "exit " << exitCode << "\n";
    out.close();
    ::chmod(path.toLocal8Bit().constData(), 0755);
}

QString readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

// The command interpreter and the shell's "open" on this system, run for real.
class TstDesktopShell : public QObject
{
    Q_OBJECT

    platform::PosixShell m_shell;
    QByteArray m_path;

private slots:
    void initTestCase() { m_path = qgetenv("PATH"); }
    void cleanup() { qputenv("PATH", m_path); }

    void commands_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("output");
        QTest::addColumn<qint64>("exitCode");
        QTest::newRow("stdout and stderr in order") << "echo a; echo b >&2; echo c"
                                                    << "a\nb\nc" << qint64(0);
        QTest::newRow("trailing CRLF removed") << "printf 'x\\r\\ny\\r\\n\\r\\n'"
                                               << "x\r\ny" << qint64(0);
        QTest::newRow("exit 3") << "exit 3"
                                << "" << qint64(3);
        QTest::newRow("exit 1 with output") << "echo kaputt; false"
                                            << "kaputt" << qint64(1);
        QTest::newRow("killed by a signal") << "echo vorher; kill -9 $$"
                                            << "vorher" << qint64(128 + 9);
        QTest::newRow("stdin is empty") << "cat; echo fertig"
                                        << "fertig" << qint64(0);
        QTest::newRow("read gets end of input") << "read x || echo eof"
                                                << "eof" << qint64(0);
        QTest::newRow("empty command") << ""
                                       << "" << qint64(0);
        QTest::newRow("quotes reach the shell") << "printf '%s|' \"a b\" 'c\"d'"
                                                << "a b|c\"d|" << qint64(0);
        QTest::newRow("9000 bytes") << "head -c 9000 /dev/zero | tr '\\000' x"
                                    << QString(8000, 'x') + "\n[... abgeschnitten: 1.000 weitere Bytes]"
                                    << qint64(0);
        // Beyond what is read, the rest is dropped unread but counted to the byte.
        QTest::newRow("10 MB") << "head -c 10000000 /dev/zero | tr '\\000' y; echo; exit 4"
                               << QString(8000, 'y') + "\n[... abgeschnitten: 9.992.001 weitere Bytes]"
                               << qint64(4);
    }
    void commands()
    {
        QFETCH(QString, command);
        QFETCH(QString, output);
        QFETCH(qint64, exitCode);
        const ShellOutput out = desktopShellExec(m_shell, command.toStdString());
        QCOMPARE(QString::fromStdString(out.Output), output);
        QCOMPARE(out.ExitCode, exitCode);
    }

    // The command returns when the shell ends, not when its output does: programs started in the
    // background keep running, and what they write later goes nowhere without harming them.
    void returnsWhenTheShellEnds()
    {
        QTemporaryDir dir;
        const QString marker = dir.path() + "/late-done";
        QElapsedTimer t;
        t.start();
        const ShellOutput out = desktopShellExec(
            m_shell, QString("echo früh; sleep 30 & echo $!; sh -c 'sleep 1; echo spät; touch \"%1\"' &")
                         .arg(marker)
                         .toStdString());
        QVERIFY2(t.elapsed() < 900, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(out.ExitCode, std::int64_t(0));
        const QStringList lines = QString::fromStdString(out.Output).split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QString::fromUtf8("früh"));
        const pid_t sleeper = lines[1].toInt();
        QVERIFY(sleeper > 0);
        QCOMPARE(::kill(sleeper, 0), 0); // still running
        // The late writer is not killed by a closed pipe: it gets to its last step.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
        ::kill(sleeper, SIGTERM);
    }

    // A cancelled command is asked to end first (it may clean up), and killed a second later when it
    // does not.
    void cancelTerminatesThenKills_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");
        QTest::newRow("cleans up") << "trap 'echo aufgeräumt; exit 3' TERM; echo los; sleep 30 & wait"
                                   << QString::fromUtf8("los\naufgeräumt") << 0 << 900;
        QTest::newRow("ignores the request") << "trap '' TERM; echo los; sleep 30"
                                             << "los" << 900 << 3000;
    }
    void cancelTerminatesThenKills()
    {
        QFETCH(QString, command);
        QFETCH(QString, output);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);
        DoneSignal cancel;
        QElapsedTimer t;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            t.start();
            cancel.fire();
        });
        const ShellOutput out = desktopShellExec(m_shell, command.toStdString(), &cancel);
        canceller.join();
        const qint64 took = t.elapsed();
        QCOMPARE(QString::fromStdString(out.Output), output);
        QVERIFY2(took >= minMs && took < maxMs, qPrintable(QString::number(took)));
    }

    // A program that ignores the request outlives the interpreter that started it only until the
    // interpreter has ended: nothing of the command is left behind.
    void cancelLeavesNoSurvivor()
    {
        DoneSignal cancel;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel.fire();
        });
        const ShellOutput out = desktopShellExec(
            m_shell, "sh -c \"trap '' TERM; echo \\$\\$; exec sleep 30\"; echo nie", &cancel);
        canceller.join();
        const pid_t sleeper = QString::fromStdString(out.Output).toInt();
        QVERIFY2(sleeper > 0, out.Output.c_str());
        QTRY_VERIFY_WITH_TIMEOUT(::kill(sleeper, 0) != 0 || zombie(sleeper), 3000);
    }

    // A command that writes without end is answered once it is stopped, with the head of its output
    // and the count of what was left out.
    void endlessOutputUntilStopped()
    {
        DoneSignal cancel;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            cancel.fire();
        });
        const ShellOutput out = desktopShellExec(m_shell, "yes", &cancel);
        canceller.join();
        QCOMPARE(out.ExitCode, std::int64_t(128 + SIGTERM));
        const QString text = QString::fromStdString(out.Output);
        QString head;
        for (int i = 0; i < 4000; ++i)
            head += "y\n";
        QVERIFY(text.startsWith(head + "\n[... abgeschnitten: "));
        QVERIFY(text.endsWith(" weitere Bytes]"));
        const qint64 left = text.mid(head.size() + 22).section(' ', 0, 0).remove('.').toLongLong();
        QVERIFY2(left > 1000000, qPrintable(text.mid(head.size())));
    }

    // The time limit ends the command's whole process group after a TERM grace, and not what the
    // command started in a session of its own.
    void timeLimitEndsTheGroup()
    {
        QTemporaryDir dir;
        const QString pids = dir.path() + "/pids";
        QElapsedTimer t;
        t.start();
        const ShellOutput out = desktopShellExec(
            m_shell,
            QString("echo gestartet; sleep 30 & echo $! > '%1'; setsid sleep 30 & echo $! >> '%1'; sleep 30")
                .arg(pids)
                .toStdString(),
            nullptr, std::chrono::milliseconds(500));
        const qint64 took = t.elapsed();
        QVERIFY2(took >= 500 && took < 1500, qPrintable(QString::number(took)));
        QVERIFY(out.TimedOut);
        QCOMPARE(out.ExitCode, kShellTimeoutExitCode);
        QCOMPARE(QString::fromStdString(out.Output), QString("gestartet"));
        const QStringList lines = readAll(pids).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        const pid_t inGroup = lines[0].toInt(), ownSession = lines[1].toInt();
        QTRY_VERIFY_WITH_TIMEOUT(::kill(inGroup, 0) != 0 || zombie(inGroup), 3000);
        QCOMPARE(::kill(ownSession, 0), 0);
        ::kill(ownSession, SIGKILL);
    }

    // An interpreter that cannot be started: the same exit code and text form on every system.
    void interpreterMissing()
    {
        platform::PosixShell missing("/nicht/vorhanden/sh");
        const ShellOutput out = desktopShellExec(missing, "echo hallo");
        QCOMPARE(out.ExitCode, platform::kShellNotStarted);
        QCOMPARE(out.Output, std::string("/nicht/vorhanden/sh konnte nicht gestartet werden (Fehler 2)"));
        QCOMPARE(out.Output, platform::shellStartError("/nicht/vorhanden/sh", 2));
    }

    // A program on PATH wins over a file of the same name in the current folder.
    void openPrefersProgramOnPath()
    {
        QTemporaryDir bin;
        QTemporaryDir work;
        writeFakeXdgOpen(bin.path(), 0);
        const QString marker = bin.path() + "/started";
        const QString program = bin.path() + "/quorax-werkzeug";
        {
            std::ofstream out(program.toStdString());
            out << "#!/bin/sh\ntouch '" << marker.toStdString() << "'\n";
        }
        ::chmod(program.toLocal8Bit().constData(), 0755);
        QFile doc(work.path() + "/quorax-werkzeug");
        QVERIFY(doc.open(QIODevice::WriteOnly));
        doc.write("kein Programm\n");
        doc.close();
        qputenv("PATH", (bin.path() + ":" + QString::fromLocal8Bit(m_path)).toLocal8Bit());
        const QString cwd = QDir::currentPath();
        QDir::setCurrent(work.path());
        const Error err = shellOpen(m_shell, "quorax-werkzeug");
        QDir::setCurrent(cwd);
        QVERIFY2(!err, err.text().c_str());
        QTRY_VERIFY(QFile::exists(marker));
        QVERIFY(!QFile::exists(bin.path() + "/opened"));
    }

    void invalidUtf8ArrivesAsReplacement()
    {
        const ShellOutput out = desktopShellExec(m_shell, "printf 'a\\377b'");
        QCOMPARE(out.Output, std::string("a\xff"
                                         "b"));
        // The message encoder turns the stray byte into U+FFFD on the way out.
        QVERIFY(encodeDesktopResult({"shell_exec", "r", out.Output, "", "", 0}, "t").find("a\\ufffdb") !=
                std::string::npos);
    }

    void programLookup()
    {
        QVERIFY(m_shell.programExists("sh"));
        QVERIFY(m_shell.programExists("/bin/sh"));
        QVERIFY(!m_shell.programExists("quorax-kein-solches-programm"));
        QVERIFY(!m_shell.programExists(""));
        QVERIFY(!m_shell.programExists("/etc/passwd")); // not executable
    }

    void openRoutes()
    {
        QTemporaryDir dir;
        writeFakeXdgOpen(dir.path(), 0);
        qputenv("PATH", (dir.path() + ":" + QString::fromLocal8Bit(m_path)).toLocal8Bit());

        // URLs and existing files go to the desktop's opener.
        QVERIFY(!shellOpen(m_shell, "https://example.org/a b"));
        const QString file = dir.path() + "/Bericht.txt";
        QFile(file).open(QIODevice::WriteOnly);
        QVERIFY(!shellOpen(m_shell, file.toStdString()));
        QCOMPARE(readAll(dir.path() + "/opened"), "https://example.org/a b\n" + file + "\n");

        // A program name on PATH is started directly, with the whole name as the program.
        const QString marker = dir.path() + "/started";
        const QString program = dir.path() + "/quorax-test-programm";
        {
            std::ofstream out(program.toStdString());
            out << "#!/bin/sh\ntouch '" << marker.toStdString() << "'\n";
        }
        ::chmod(program.toLocal8Bit().constData(), 0755);
        QVERIFY(!shellOpen(m_shell, "quorax-test-programm"));
        QTRY_VERIFY(QFile::exists(marker));

        // Nothing that could be opened: code 2, as for a missing file.
        const Error missing = shellOpen(m_shell, "/nicht/vorhanden.txt");
        QCOMPARE(missing.text(), std::string("xdg-open fehlgeschlagen (code 2) für: /nicht/vorhanden.txt"));
        QCOMPARE(shellOpen(m_shell, "calc").text(),
                 std::string("xdg-open fehlgeschlagen (code 2) für: calc"));
        // Program arguments are not split off: the whole text names one program.
        QCOMPARE(shellOpen(m_shell, "sh -c 'touch /tmp/x'").text(),
                 std::string("xdg-open fehlgeschlagen (code 2) für: sh -c 'touch /tmp/x'"));
    }

    void openerFailureAndSlowOpener()
    {
        QTemporaryDir dir;
        writeFakeXdgOpen(dir.path(), 4);
        qputenv("PATH", (dir.path() + ":" + QString::fromLocal8Bit(m_path)).toLocal8Bit());
        QCOMPARE(shellOpen(m_shell, "https://example.org").text(),
                 std::string("xdg-open fehlgeschlagen (code 4) für: https://example.org"));

        // An opener that keeps running has started its handler: success once the wait is over.
        QTemporaryDir slowDir;
        writeFakeXdgOpen(slowDir.path(), 0, true);
        qputenv("PATH", (slowDir.path() + ":" + QString::fromLocal8Bit(m_path)).toLocal8Bit());
        setTimeScaleForTesting(0.02);
        QElapsedTimer t;
        t.start();
        QVERIFY(!shellOpen(m_shell, "https://example.org"));
        setTimeScaleForTesting(1);
        QVERIFY(t.elapsed() < 5000);
    }

    void openAppThroughTheDispatcher()
    {
        QTemporaryDir dir;
        writeFakeXdgOpen(dir.path(), 0);
        // "Taschenrechner" resolves to the first calculator found on PATH.
        const QString calc = dir.path() + "/galculator";
        {
            std::ofstream out(calc.toStdString());
            out << "#!/bin/sh\ntouch '" << (dir.path() + "/calc-started").toStdString() << "'\n";
        }
        ::chmod(calc.toLocal8Bit().constData(), 0755);
        qputenv("PATH", dir.path().toLocal8Bit() + ":/usr/bin:/bin");
        DesktopCommand cmd;
        cmd.Action = "open_app";
        cmd.Text = " Taschenrechner ";
        const DesktopResult res = DesktopExecute(cmd);
        QCOMPARE(res.Output, std::string("Gestartet: galculator"));
        QTRY_VERIFY(QFile::exists(dir.path() + "/calc-started"));

        cmd.Action = "open_url";
        cmd.URL = "example.org/suche?q=ä";
        QCOMPARE(DesktopExecute(cmd).Output, std::string("Browser geöffnet: https://example.org/suche?q=ä"));
        QCOMPARE(readAll(dir.path() + "/opened"), QString::fromUtf8("https://example.org/suche?q=ä\n"));
    }
};

QTEST_GUILESS_MAIN(TstDesktopShell)
#include "tst_desktop_shell.moc"
