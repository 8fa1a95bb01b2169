#include "desktop/desktop.h"
#include "desktop/desktop_halt.h"
#include "desktop/long_commands.h"
#include "platform/fake/fake_desktop.h"

#include <QtTest>

#include <atomic>
#include <future>
#include <thread>

using namespace quorax;
using platform::FakeDesktop;

Q_DECLARE_METATYPE(std::vector<quorax::DesktopCommand>)

namespace {

DesktopCommand command(const std::string& action, const std::string& button = {}, const std::string& key = {})
{
    DesktopCommand c;
    c.Action = action;
    c.RequestID = "r-" + action;
    c.Button = button;
    c.Key = key;
    return c;
}

QStringList sends(const FakeDesktop& fake)
{
    QStringList out;
    for (const std::string& call : fake.calls())
        if (call.starts_with("send("))
            out << QString::fromStdString(call);
    return out;
}

// An executor that carries out every command on the fake at once, except the actions in blocking,
// which wait for their cancel signal (as a long shell command or a held key does).
struct Executor
{
    FakeDesktop& fake;
    std::vector<std::string> blocking;
    std::atomic<int> calls{0};
    std::atomic<int> waiting{0};

    DesktopResult operator()(const DesktopCommand& cmd, DoneSignal* cancel)
    {
        ++calls;
        if (std::find(blocking.begin(), blocking.end(), cmd.Action) != blocking.end()) {
            ++waiting;
            cancel->wait();
            DesktopResult res;
            res.Action = cmd.Action;
            res.RequestID = cmd.RequestID;
            res.Output = "abgebrochen";
            return res;
        }
        return DesktopExecute(cmd, fake.platform(), cancel);
    }
};

// A fake whose input fires a signal after a number of batches or at its first pause.
class FiringInput : public FakeDesktop
{
public:
    DoneSignal cancel;
    int fireAfterBatches = -1;
    bool fireAtPause = false;

    void sendInput(std::span<const platform::InputEvent> records) override
    {
        FakeDesktop::sendInput(records);
        if (--fireAfterBatches == 0)
            cancel.fire();
    }
    void pause(std::chrono::milliseconds duration) override
    {
        FakeDesktop::pause(duration);
        if (fireAtPause)
            cancel.fire();
    }
};

} // namespace

class TstDesktopHalt : public QObject
{
    Q_OBJECT

private slots:
    // A halt ends the running command, which is answered with the halt's error; while halted nothing
    // is carried out; resuming lets commands through again. The busy callback frames the activity.
    void haltEndsRunningCommandsUntilResumed()
    {
        FakeDesktop fake;
        Executor exec{fake, {"shell_exec"}};
        std::vector<bool> busy;
        std::mutex busyMu;
        DesktopHalt halt(fake, [&](bool b) {
            std::lock_guard lock(busyMu);
            busy.push_back(b);
        });
        const DesktopExecutor execute = std::ref(exec);

        auto running =
            std::async(std::launch::async, [&] { return halt.run(command("shell_exec"), nullptr, execute); });
        QTRY_COMPARE(exec.waiting.load(), 1);
        QCOMPARE(halt.running(), std::size_t(1));
        QVERIFY(halt.halt());
        QVERIFY(!halt.halt()); // once
        QCOMPARE(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const DesktopResult ended = running.get();
        QCOMPARE(ended.Error, std::string(kDesktopHaltedError));
        QCOMPARE(ended.RequestID, std::string("r-shell_exec"));

        fake.clearCalls();
        const DesktopResult refused = halt.run(command("click"), nullptr, execute);
        QCOMPARE(refused.Error, std::string(kDesktopHaltedError));
        QCOMPARE(refused.Action, std::string("click"));
        QCOMPARE(exec.calls.load(), 1);
        QVERIFY(fake.calls().empty());
        QVERIFY(halt.halted());

        QVERIFY(halt.resume());
        QVERIFY(!halt.resume());
        const DesktopResult clicked = halt.run(command("click"), nullptr, execute);
        QCOMPARE(clicked.Error, std::string());
        QCOMPARE(sends(fake).size(), 1);
        std::lock_guard lock(busyMu);
        QCOMPARE(busy, (std::vector<bool>{true, false, true, false}));
    }

    // Reading the system's facts is a desktop command like the others: refused while halted, answered
    // once resumed.
    void systemInfoObeysTheHalt()
    {
        FakeDesktop fake;
        Executor exec{fake, {}};
        DesktopHalt halt(fake, {});
        const DesktopExecutor execute = std::ref(exec);
        QVERIFY(halt.halt());
        const DesktopResult refused = halt.run(command("system_info"), nullptr, execute);
        QCOMPARE(refused.Error, std::string(kDesktopHaltedError));
        QCOMPARE(refused.RequestID, std::string("r-system_info"));
        QCOMPARE(exec.calls.load(), 0);
        QVERIFY(halt.resume());
        const DesktopResult answered = halt.run(command("system_info"), nullptr, execute);
        QCOMPARE(answered.Error, std::string());
        QVERIFY2(answered.Output.starts_with("{\"os\":"), answered.Output.c_str());
        QCOMPARE(exec.calls.load(), 1);
    }

    // The task's own cancel (the program ending) ends a command without the halt's error, and a halt
    // that was resumed before the command ended still marks it.
    void ownCancelIsNoHalt()
    {
        FakeDesktop fake;
        Executor exec{fake, {"wait"}};
        DesktopHalt halt(fake);
        const DesktopExecutor execute = std::ref(exec);
        DoneSignal cancel;
        auto running =
            std::async(std::launch::async, [&] { return halt.run(command("wait"), &cancel, execute); });
        QTRY_COMPARE(exec.waiting.load(), 1);
        cancel.fire();
        const DesktopResult res = running.get();
        QCOMPARE(res.Error, std::string());
        QCOMPARE(res.Output, std::string("abgebrochen"));
        QVERIFY(!halt.halted());
    }

    // What automation holds down when the halt comes is released by the halt itself, in one batch.
    void haltReleasesHeldInput_data()
    {
        QTest::addColumn<std::vector<DesktopCommand>>("before");
        QTest::addColumn<bool>("holdKeyRuns");
        QTest::addColumn<QString>("released");
        QTest::newRow("nothing held") << std::vector<DesktopCommand>{command("click")} << false << QString();
        QTest::newRow("left button down")
            << std::vector<DesktopCommand>{command("mouse_down")} << false << "send(up:left)";
        QTest::newRow("right and middle down")
            << std::vector<DesktopCommand>{command("mouse_down", "RIGHT"), command("mouse_down", "middle")}
            << false << "send(up:right up:middle)";
        QTest::newRow("down then up")
            << std::vector<DesktopCommand>{command("mouse_down"), command("mouse_up", "left")} << false
            << QString();
        QTest::newRow("down then a click of it")
            << std::vector<DesktopCommand>{command("mouse_down", "right"), command("right_click")} << false
            << QString();
        QTest::newRow("a key held") << std::vector<DesktopCommand>{} << true << "send(keyup:a keyup:ctrl)";
        QTest::newRow("button and key") << std::vector<DesktopCommand>{command("mouse_down")} << true
                                        << "send(up:left keyup:a keyup:ctrl)";
    }
    void haltReleasesHeldInput()
    {
        QFETCH(std::vector<DesktopCommand>, before);
        QFETCH(bool, holdKeyRuns);
        QFETCH(QString, released);
        FakeDesktop fake;
        Executor exec{fake, {"hold_key"}};
        DesktopHalt halt(fake);
        const DesktopExecutor execute = std::ref(exec);
        for (const DesktopCommand& c : before)
            QCOMPARE(halt.run(c, nullptr, execute).Error, std::string());
        std::future<DesktopResult> holding;
        if (holdKeyRuns) {
            holding = std::async(std::launch::async, [&] {
                return halt.run(command("hold_key", {}, "ctrl+a"), nullptr, execute);
            });
            QTRY_COMPARE(exec.waiting.load(), 1);
        }
        fake.clearCalls();
        halt.halt();
        QCOMPARE(sends(fake), released.isEmpty() ? QStringList() : QStringList{released});
        if (holding.valid())
            QCOMPARE(holding.get().Error, std::string(kDesktopHaltedError));
        // Released once: a second halt after resuming has nothing left to let go of.
        halt.resume();
        fake.clearCalls();
        halt.halt();
        QCOMPARE(sends(fake), QStringList());
    }

    // A cancelled command stops between two input events: typing ends after the batch during which
    // the signal fired, a click sends nothing at all, and a held key's pause ends at once while its
    // release still goes out.
    void cancelStopsInputBetweenEvents()
    {
        {
            FiringInput fake;
            fake.fireAfterBatches = 3;
            DesktopCommand c = command("type_text");
            c.Text = "abcdefgh";
            DesktopExecute(c, fake.platform(), &fake.cancel);
            QCOMPARE(sends(fake).size(), 3);
        }
        {
            FiringInput fake;
            fake.cancel.fire();
            DesktopCommand c = command("click");
            c.X = 10, c.Y = 20;
            DesktopExecute(c, fake.platform(), &fake.cancel);
            QCOMPARE(fake.calls(), std::vector<std::string>());
        }
        {
            FiringInput fake;
            fake.fireAtPause = true;
            DesktopCommand c = command("hold_key", {}, "shift+b");
            c.DurationMs = 10000;
            DesktopExecute(c, fake.platform(), &fake.cancel);
            QCOMPARE(QStringList(sends(fake)),
                     (QStringList{"send(keydown:shift keydown:b)", "send(keyup:b keyup:shift)"}));
            int pauses = 0;
            for (const std::string& call : fake.calls())
                pauses += call.starts_with("pause(");
            QCOMPARE(pauses, 1);
        }
        {
            // Without a signal nothing changes: the pause is one call of the full length.
            FakeDesktop fake;
            DesktopCommand c = command("hold_key", {}, "b");
            c.DurationMs = 700;
            DesktopExecute(c, fake.platform());
            const std::vector<std::string> calls = fake.calls();
            QVERIFY(std::find(calls.begin(), calls.end(), "pause(700)") != calls.end());
        }
    }

    // The line for long commands: nothing for the first 10 s, then the longest-running command with
    // its time in steps of a minute, the others counted, a shell command shortened to one line.
    void longCommandsLine()
    {
        using namespace std::chrono_literals;
        LongCommands::Clock::time_point t{100s};
        const LongCommands::Clock::time_point t0 = t;
        LongCommands commands([&t] { return t; });
        QCOMPARE(commands.nextChange(), LongCommands::Clock::time_point::max());
        DesktopCommand shell;
        shell.Action = "shell_exec";
        shell.Cmd = "  make -j2 &&\n" + std::string(70, 'x');
        const std::uint64_t first = commands.begin(shell);
        const std::string shown = "make -j2 && " + std::string(48, 'x') + "…";
        const auto at = [&](std::chrono::seconds s) {
            t = t0 + s;
            return commands.text();
        };
        QCOMPARE(at(9s), std::string());
        QCOMPARE(commands.nextChange(), t0 + 10s);
        QCOMPARE(at(10s), "⏳ Shell-Befehl läuft seit 10 s: " + shown);
        QCOMPARE(commands.nextChange(), t0 + 60s);
        QCOMPARE(at(59s), "⏳ Shell-Befehl läuft seit 10 s: " + shown);
        QCOMPARE(at(60s), "⏳ Shell-Befehl läuft seit 1 min: " + shown);
        DesktopCommand typing;
        typing.Action = "type_text";
        const std::uint64_t second = commands.begin(typing);
        QCOMPARE(commands.nextChange(), t0 + 70s); // the second one becomes long
        QCOMPARE(at(69s), "⏳ Shell-Befehl läuft seit 1 min: " + shown);
        QCOMPARE(at(125s), "⏳ Shell-Befehl läuft seit 2 min: " + shown + " (+1 weitere)");
        QCOMPARE(commands.nextChange(), t0 + 180s);
        commands.end(first);
        QCOMPARE(commands.text(), std::string("⏳ Desktop-Befehl type_text läuft seit 1 min"));
        commands.end(second);
        QCOMPARE(commands.text(), std::string());
        QCOMPARE(commands.nextChange(), LongCommands::Clock::time_point::max());
    }
};

QTEST_GUILESS_MAIN(TstDesktopHalt)
#include "tst_desktop_halt.moc"
