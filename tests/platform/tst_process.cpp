#include "platform/files.h"
#include "platform/process.h"
#include "support/process_table.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/wait.h>
#include <thread>

using namespace quorax;
using namespace quorax::platform;
using namespace quorax::test;
using namespace std::chrono_literals;

// Child processes as the program starts them: what they get, what comes back, and that they end with
// the program (or not, where they are to outlive it).
class TstProcess : public QObject
{
    Q_OBJECT

private slots:
    // A child started to end with the program dies when the program is killed, although the thread
    // that started it ended long before; one started to outlive it, and a command of the agent's shell,
    // live on.
    void childrenAndTheProgramsEnd_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("survives");
        QTest::newRow("ends with the program") << "ends-with-program" << false;
        QTest::newRow("outlives the program") << "outlives-program" << true;
        QTest::newRow("shell command") << "shell" << true;
    }
    void childrenAndTheProgramsEnd()
    {
        QFETCH(QString, mode);
        QFETCH(bool, survives);
        QProcess probe;
        probe.start(PROCESS_PROBE, {mode});
        QVERIFY(probe.waitForStarted());
        QTRY_VERIFY(probe.canReadLine());
        const qint64 sleeper = probe.readLine().trimmed().toLongLong();
        QVERIFY(sleeper > 0);
        QTRY_COMPARE(processCommand(sleeper), QString("sleep 60"));
        const quint64 started = processStartTime(sleeper);

        ::kill(static_cast<pid_t>(probe.processId()), SIGKILL);
        QVERIFY(probe.waitForFinished());
        if (survives) {
            QTest::qWait(300);
            QVERIFY(processRuns(sleeper));
            ::kill(static_cast<pid_t>(sleeper), SIGKILL); // no longer a child of anybody here
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!processRuns(sleeper) || processStartTime(sleeper) != started, 3000);
        }
    }

    // A start that fails is reported with the system's reason, from either way of starting.
    void startFailures_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("endsWithProgram");
        QTest::addColumn<int>("code");
        QTest::newRow("missing file") << "/nicht/vorhanden/programm" << true << ENOENT;
        QTest::newRow("missing file, outliving") << "/nicht/vorhanden/programm" << false << ENOENT;
        QTest::newRow("name not on the search path") << "quorax-gibt-es-nicht" << true << ENOENT;
        QTest::newRow("not executable") << "NOT_EXECUTABLE" << true << EACCES;
        QTest::newRow("not executable, outliving") << "NOT_EXECUTABLE" << false << EACCES;
    }
    void startFailures()
    {
        QFETCH(QString, program);
        QFETCH(bool, endsWithProgram);
        QFETCH(int, code);
        QTemporaryDir dir;
        if (program == "NOT_EXECUTABLE") {
            program = dir.filePath("daten.txt");
            QFile file(program);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("#!/bin/sh\n") > 0);
        }
        int errorCode = 0;
        const Result<std::shared_ptr<ChildProcess>> started =
            ChildProcess::start(program.toStdString(), {}, ChildProcess::Output::Capture,
                                {.endsWithProgram = endsWithProgram}, &errorCode);
        QVERIFY(!started.ok());
        QCOMPARE(errorCode, code);
        QCOMPARE(QString::fromStdString(started.error().text()),
                 program +
                     " konnte nicht gestartet werden: " + QString::fromStdString(systemErrorText(code)));
    }

    // Standard output and error come back apart; of a flood on standard error the beginning and the
    // end are kept.
    void outputAndErrorsApart_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("errors");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("both") << "echo aus; echo fehler >&2; exit 3"
                              << "aus\n"
                              << "fehler\n"
                              << 3;
        QTest::newRow("only errors") << "echo nichts da >&2"
                                     << ""
                                     << "nichts da\n"
                                     << 0;
        QTest::newRow("interleaved") << "echo a; echo x >&2; echo b; echo y >&2"
                                     << "a\nb\n"
                                     << "x\ny\n"
                                     << 0;
    }
    void outputAndErrorsApart()
    {
        QFETCH(QString, script);
        QFETCH(QString, output);
        QFETCH(QString, errors);
        QFETCH(int, exitCode);
        const Result<ProcessRun> run = runProcess("/bin/sh", {"-c", script.toStdString()}, 10s, 1 << 20);
        QVERIFY(run.ok());
        QCOMPARE(QString::fromStdString(run->output), output);
        QCOMPARE(QString::fromStdString(run->errors), errors);
        QCOMPARE(run->exitCode, exitCode);
    }

    void errorFloodIsBounded()
    {
        // 1 MiB of "x" between a first and a last line, while the output has its own small bound.
        const Result<ProcessRun> run = runProcess(
            "/bin/sh",
            {"-c", "echo erste >&2; head -c 1048576 /dev/zero | tr '\\0' x >&2; echo >&2; echo letzte >&2; "
                   "head -c 5000 /dev/zero | tr '\\0' o"},
            20s, 1000);
        QVERIFY(run.ok());
        QCOMPARE(run->exitCode, 0);
        QCOMPARE(run->output, std::string(1000, 'o'));
        QVERIFY(run->truncated);
        const std::string& e = run->errors;
        QVERIFY(e.starts_with("erste\n"));
        QVERIFY(e.ends_with("x\nletzte\n"));
        QVERIFY(e.find("\n[…]\n") != std::string::npos);
        QCOMPARE(e.size(), ProcessRun::kErrorsHead + ProcessRun::kErrorsTail + std::string("\n[…]\n").size());
    }

    // How a run ends: by the program itself (also by a signal), by the limit or by a cancel, before the
    // start or once the program has written (it then creates the file $1). What was written before the
    // end is kept; neither the limit nor the cancel waits for the program.
    void runEndings_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<QString>("cancel"); // none, unfired, before (the start), written
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("timedOut");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<bool>("endedBySignal");
        QTest::addColumn<int>("exitSignal");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("exits") << "echo fertig; exit 7" << 10000 << "none"
                               << "fertig\n"
                               << false << false << false << 0 << 7;
        QTest::newRow("exits, cancel signal unfired") << "echo fertig" << 10000 << "unfired"
                                                      << "fertig\n"
                                                      << false << false << false << 0 << 0;
        QTest::newRow("ended by its own signal") << "echo vorher; kill -TERM $$" << 10000 << "none"
                                                 << "vorher\n"
                                                 << false << false << true << SIGTERM << -1;
        QTest::newRow("limit") << "echo vorher; exec sleep 60" << 1000 << "none"
                               << "vorher\n"
                               << true << false << false << 0 << 0;
        QTest::newRow("limit with the output closed") << "exec >&- 2>&-; exec sleep 60" << 300 << "none"
                                                      << "" << true << false << false << 0 << 0;
        QTest::newRow("cancel before the start") << "sleep 60; echo nie" << 10000 << "before"
                                                 << "" << false << true << true << SIGKILL << -1;
        QTest::newRow("cancel while it runs") << "echo vorher; : >\"$1\"; exec sleep 60" << 10000 << "written"
                                              << "vorher\n"
                                              << false << true << true << SIGKILL << -1;
    }
    void runEndings()
    {
        QFETCH(QString, script);
        QFETCH(int, limitMs);
        QFETCH(QString, cancel);
        QFETCH(QString, output);
        QFETCH(bool, timedOut);
        QFETCH(bool, cancelled);
        QFETCH(bool, endedBySignal);
        QFETCH(int, exitSignal);
        QFETCH(int, exitCode);
        QTemporaryDir dir;
        const QString written = dir.filePath("geschrieben");
        DoneSignal signal;
        if (cancel == "before")
            signal.fire();
        QElapsedTimer clock;
        clock.start();
        Result<ProcessRun> run = Error("nicht gelaufen");
        {
            // Fires the signal once the program has created the file.
            std::jthread canceller([&](std::stop_token stop) {
                if (cancel != "written")
                    return;
                std::mutex mutex;
                std::condition_variable_any cv;
                std::unique_lock lock(mutex);
                while (!QFile::exists(written)) {
                    cv.wait_for(lock, stop, 5ms, [] { return false; });
                    if (stop.stop_requested())
                        return;
                }
                signal.fire();
            });
            run =
                runProcess("/bin/sh", {"-c", script.toStdString(), "sh", written.toStdString()},
                           std::chrono::milliseconds(limitMs), 1 << 20, cancel == "none" ? nullptr : &signal);
        }
        QVERIFY2(run.ok(), run.ok() ? "" : run.error().text().c_str());
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(QString::fromStdString(run->output), output);
        QCOMPARE(run->timedOut, timedOut);
        QCOMPARE(run->cancelled, cancelled);
        QCOMPARE(run->endedBySignal, endedBySignal);
        QCOMPARE(run->exitSignal, exitSignal);
        QCOMPARE(run->exitCode, exitCode);
    }

    // A program that has ended while what it started still holds its output: the run goes on until
    // the output ends or the limit passes, and the limit ends what was left behind, too.
    void leftBehindOutputHolderEndsWithTheLimit()
    {
        QElapsedTimer clock;
        clock.start();
        const Result<ProcessRun> run =
            runProcess("/bin/sh", {"-c", "sleep 60 & echo $!; echo weiter >&2"}, 500ms, 1 << 20);
        QVERIFY(run.ok());
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY(run->timedOut);
        QCOMPARE(QString::fromStdString(run->errors), QString("weiter\n"));
        const qint64 sleeper = QString::fromStdString(run->output).trimmed().toLongLong();
        QVERIFY(sleeper > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(sleeper), 3000);
    }

    // A process that need not be a child is known by its start and program, and ended only while it is
    // that same process: asked first, killed when it does not listen.
    void identifyAndEndAProcess_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("sameStart");
        QTest::newRow("ends when asked") << "exec sleep 60" << true;
        QTest::newRow("ignores the request: killed after the grace") << "trap '' TERM; exec sleep 60" << true;
        QTest::newRow("another process with that number is left alone") << "exec sleep 60" << false;
    }
    void identifyAndEndAProcess()
    {
        QFETCH(QString, script);
        QFETCH(bool, sameStart);
        const Result<std::shared_ptr<ChildProcess>> started =
            ChildProcess::start("/bin/sh", {"-c", script.toStdString()}, ChildProcess::Output::Discard);
        QVERIFY(started.ok());
        const int pid = (*started)->pid();
        QTRY_COMPARE(processCommand(pid), QString("sleep 60"));

        std::optional<ProcessIdentity> identity = runningProcess(pid);
        QVERIFY(identity);
        QCOMPARE(identity->started, processStartTime(pid));
        QVERIFY(std::filesystem::equivalent(identity->program, "/bin/sleep"));
        if (!sameStart)
            identity->started += 1;

        QElapsedTimer clock;
        clock.start();
        QVERIFY(endProcess(pid, *identity, 300ms)); // the process meant runs no more
        QVERIFY(clock.elapsed() < 3000);
        QCOMPARE((*started)->running(), !sameStart);
        QCOMPARE(runningProcess(pid).has_value(), !sameStart);
    }
};

QTEST_GUILESS_MAIN(TstProcess)
#include "tst_process.moc"
