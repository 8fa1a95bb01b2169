#include "app/quorax_app.h"
#include "core/timing.h"
#include "desktop/activity_log.h"
#include "desktop/desktop.h"
#include "desktop/desktop_halt.h"
#include "desktop/desktop_test_support.h"
#include "net/ws_test_support.h"
#include "platform/global_hotkey.h"
#include "support/desktop_session.h"
#include "ui/chat_widget.h"
#include "ui/question_window.h"
#include "ui/theme.h"
#include "ui/tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QtTest>

using namespace quorax;
using namespace quorax::test;

Q_DECLARE_METATYPE(quorax::RuleKind)

namespace {

const QRect kProbeRect(200, 200, 300, 200);

// Whether a process below this one runs a command line that begins with prefix.
bool childRuns(const QString& prefix)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
    for (const QString& entry : entries) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // Direct children and grandchildren (the interpreter's command) both count.
        if (rest.size() < 2 || rest[0] == "Z")
            continue;
        const QString cmd = QString::fromUtf8(cmdline.readAll()).replace(QChar(0), QChar(' '));
        if (!cmd.startsWith(prefix))
            continue;
        QByteArray parent = rest[1];
        for (int depth = 0; depth < 3 && parent != "1" && parent != "0"; ++depth) {
            if (parent == self)
                return true;
            QFile up("/proc/" + parent + "/stat");
            if (!up.open(QIODevice::ReadOnly))
                break;
            const QByteArray upLine = up.readAll();
            parent = upLine.mid(upLine.lastIndexOf(')') + 2).split(' ').value(1);
        }
    }
    return false;
}

// Clicks the middle of a widget through the X server, as the user's mouse does.
void clickOnScreen(QWidget* w)
{
    const QPoint at = w->mapToGlobal(w->rect().center());
    xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
             QStringLiteral("click"), QStringLiteral("1")});
}

void pressStopKey()
{
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+s")});
}

QAction* menuEntry(QMenu* menu, const QString& text)
{
    emit menu->aboutToShow(); // rebuilt as when it opens
    for (QAction* a : menu->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

} // namespace

// The emergency stop of the whole program against a real X server, a probe window and a WebSocket
// server on 127.0.0.1; the key is pressed from outside with xdotool.
class TstDesktopStop : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<WsTestServer> m_server;
    std::unique_ptr<QuoraxApp> m_app;

    void startApp(const std::function<void(Config&)>& adjust = {})
    {
        Config c;
        c.ServerURL = m_server->url().toStdString();
        c.APIKey = "app-key";
        c.DialogMode = false;
        if (adjust)
            adjust(c);
        auto cfg = std::make_shared<SharedConfig>(c, std::filesystem::path(m_dir->path().toStdString()) /
                                                         "config.json");
        QVERIFY(!cfg->save());
        AppServices services;
        services.DesktopExecute = [](const DesktopCommand& cmd, DoneSignal* cancel, UiElements& ui) {
            return DesktopExecute(cmd, cancel, &ui);
        };
        m_app = std::make_unique<QuoraxApp>(*qApp, cfg, std::make_shared<TaskRunner>(), services);
        m_app->start();
        QTRY_COMPARE(m_server->texts.size(), 1);
    }

    void send(const QString& json) { m_server->last()->sendTextMessage(json); }
    void command(const QString& id, const QString& action, const QString& more = {})
    {
        send(QStringLiteral("{\"type\":\"desktop_command\",\"action\":\"%1\",\"request_id\":\"%2\"%3}")
                 .arg(action, id, more.isEmpty() ? QString() : "," + more));
    }
    // The result the server received for a request, or an empty text.
    QByteArray result(const QString& id) const
    {
        for (const QByteArray& t : m_server->texts)
            if (t.contains("\"request_id\":\"" + id.toUtf8() + "\""))
                return t;
        return {};
    }
    int stopRequests() const
    {
        int n = 0;
        for (const QByteArray& t : m_server->texts)
            n += t.contains("\"action\":\"stop\"") && t.contains("\"type\":\"control\"");
        return n;
    }
    // The last entry of the activity log.
    ActivityEntry lastLogged()
    {
        m_app->activityLog().flush();
        const std::vector<ActivityEntry> entries = m_app->activityLog().recent(1);
        return entries.empty() ? ActivityEntry{} : entries.back();
    }
    QStringList statusRows(const QString& text)
    {
        QCoreApplication::processEvents();
        return m_app->chat()->viewState().rows.filter("status:" + text);
    }

private slots:
    void initTestCase()
    {
        setTimeScaleForTesting(0.5);
        QuoraxTheme::install(*qApp);
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_server = std::make_unique<WsTestServer>();
        QVERIFY(m_server->listen());
    }

    void cleanup()
    {
        m_app.reset();
        m_server.reset();
        runTool(QStringLiteral("setxkbmap"), {QStringLiteral("us")});
        if (runTool(QStringLiteral("xset"), {QStringLiteral("q")})
                .contains(QRegularExpression("Num Lock:\\s+on")))
            xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")});
    }

    // The key ends a running shell command with its program, releases a held button and key, sends
    // the stop request and answers every later command with the error without touching the desktop;
    // the tray's entry resumes.
    void stopKeyHaltsEverythingUntilResumed()
    {
        Probe probe;
        QVERIFY(probe.start(kTitle, QStringLiteral("#3060c0"), kProbeRect));
        startApp();
        QTRY_VERIFY(m_app->stopKeyTaken());
        const QString center =
            QStringLiteral("\"x\":%1,\"y\":%2").arg(kProbeRect.center().x()).arg(kProbeRect.center().y());

        command("m1", "mouse_move", center);
        QTRY_VERIFY(!result("m1").isEmpty());
        command("f1", "focus_window", "\"text\":\"Quorax Probe\"");
        QTRY_VERIFY(!result("f1").isEmpty());
        QVERIFY2(!result("f1").contains("\"error\":\"F"), result("f1").constData());
        command("s1", "shell_exec", "\"cmd\":\"sleep 30\"");
        QTRY_VERIFY_WITH_TIMEOUT(childRuns("sleep 30"), 10000);
        command("d1", "mouse_down");
        QVERIFY(!probe.waitFor("press left").isEmpty());
        command("h1", "hold_key", "\"key\":\"a\",\"duration_ms\":10000");
        QVERIFY(!probe.waitFor("key 41").isEmpty());
        QVERIFY(result("s1").isEmpty() && result("h1").isEmpty());
        probe.clearLines();

        QElapsedTimer clock;
        clock.start();
        pressStopKey();
        QTRY_VERIFY_WITH_TIMEOUT(!result("s1").isEmpty(), 5000);
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(result("s1").contains("\"error\":\"Desktop-Steuerung vom Benutzer angehalten\""),
                 result("s1").constData());
        QVERIFY(!childRuns("sleep 30"));
        QTRY_VERIFY(result("h1").contains("\"error\":\"Desktop-Steuerung vom Benutzer angehalten\""));
        QVERIFY(!probe.waitFor("release left").isEmpty());
        QVERIFY(!probe.waitFor("keyup 41").isEmpty());
        QTRY_COMPARE(stopRequests(), 1);
        QTRY_COMPARE(statusRows(QuoraxApp::kDesktopHaltedStatus).size(), 1);
        QVERIFY(m_app->desktopHalted());

        // Halted: answered at once, nothing reaches the probe.
        probe.clearLines();
        command("c1", "click", center);
        QTRY_VERIFY(!result("c1").isEmpty());
        QVERIFY(result("c1").contains("\"error\":\"Desktop-Steuerung vom Benutzer angehalten\""));
        command("s2", "shell_exec", "\"cmd\":\"sleep 30\"");
        QTRY_VERIFY(result("s2").contains("\"error\":\"Desktop-Steuerung vom Benutzer angehalten\""));
        QTest::qWait(300);
        QCOMPARE(probe.takeLines("press"), QStringList());
        QVERIFY(!childRuns("sleep 30"));

        // Resumed from the tray; the entry is there only while halted, above the separator.
        QMenu* menu = m_app->tray()->menu();
        QAction* resume = menuEntry(menu, QStringLiteral("▶  Desktop-Steuerung fortsetzen"));
        QVERIFY(resume);
        QVERIFY(menu->actions().indexOf(resume) < menu->actions().size() - 2);
        QVERIFY(menu->actions().at(menu->actions().indexOf(resume) + 1)->isSeparator());
        resume->trigger();
        QTRY_VERIFY(!m_app->desktopHalted());
        QVERIFY(!menuEntry(menu, QStringLiteral("▶  Desktop-Steuerung fortsetzen")));
        command("c2", "click", center);
        QVERIFY(!probe.waitFor("press left").isEmpty());
        QTRY_VERIFY(!result("c2").isEmpty());
        QVERIFY2(!result("c2").contains("\"error\":\"D"), result("c2").constData());
        QCOMPARE(stopRequests(), 1);
    }

    // Each kind under "deny" is answered at once with its name and nothing runs; no question is shown.
    void deniedKindsRunNothing_data()
    {
        QTest::addColumn<RuleKind>("kind");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("fields");
        QTest::addColumn<QString>("name");
        QTest::newRow("shell") << RuleKind::Shell << "shell_exec"
                               << "\"cmd\":\"touch MARKER\""
                               << "Shell-Befehle";
        QTest::newRow("screen") << RuleKind::Screen << "screenshot"
                                << ""
                                << "Bildschirm lesen";
        QTest::newRow("input") << RuleKind::Input << "mouse_move"
                               << "\"x\":611,\"y\":433"
                               << "Maus und Tastatur";
        QTest::newRow("clipboard read") << RuleKind::ClipboardRead << "clipboard_get"
                                        << ""
                                        << "Zwischenablage lesen";
        QTest::newRow("clipboard write") << RuleKind::ClipboardWrite << "clipboard_set"
                                         << "\"text\":\"x\""
                                         << "Zwischenablage schreiben";
        QTest::newRow("open") << RuleKind::Open << "open_app"
                              << "\"text\":\"sh -c 'touch MARKER'\""
                              << "Programme und Webseiten öffnen";
        QTest::newRow("windows") << RuleKind::Windows << "list_windows"
                                 << ""
                                 << "Fenster steuern";
    }
    void deniedKindsRunNothing()
    {
        QFETCH(RuleKind, kind);
        QFETCH(QString, action);
        QFETCH(QString, fields);
        QFETCH(QString, name);
        const QString marker = m_dir->filePath(QStringLiteral("marker"));
        startApp([&](Config& c) { c.Rules[kind] = DesktopRule::Deny; });
        const QPoint pointer = QCursor::pos();
        command("n1", action, QString(fields).replace(QStringLiteral("MARKER"), marker));
        QTRY_VERIFY(!result("n1").isEmpty());
        QVERIFY2(result("n1").contains(("\"error\":\"Vom Benutzer nicht erlaubt: " + name + "\"").toUtf8()),
                 result("n1").constData());
        QVERIFY(!m_app->questionWindow());
        QTest::qWait(200);
        QVERIFY(!QFile::exists(marker));
        QCOMPARE(QCursor::pos(), pointer);
        const ActivityEntry logged = lastLogged();
        QCOMPARE(logged.RequestID, std::string("n1"));
        QCOMPARE(logged.Decision, std::string("refused"));
        // The other kinds run.
        command("n2", "cursor_position");
        QTRY_VERIFY(!result("n2").isEmpty());
        QCOMPARE(result("n2").contains("nicht erlaubt"), kind == RuleKind::Screen);
    }

    // A shell command under "ask" waits for the confirmation window: the answer given with the mouse
    // or the keyboard through the X server decides whether it runs; closing the window, the time
    // running out and the stop key refuse it.
    void askedCommandsRunOnlyWhenAllowed_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("runs");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("decision");
        const QString refused = QStringLiteral("Vom Benutzer abgelehnt");
        QTest::newRow("Erlauben clicked") << "allow" << true << ""
                                          << "asked";
        QTest::newRow("Ablehnen clicked") << "refuse" << false << refused << "refused";
        QTest::newRow("Alt+E") << "alt+e" << true << ""
                               << "asked";
        QTest::newRow("Enter refuses") << "Return" << false << refused << "refused";
        QTest::newRow("Escape") << "Escape" << false << refused << "refused";
        QTest::newRow("window closed") << "close" << false << refused << "refused";
        QTest::newRow("no answer in time") << "wait" << false << refused << "refused";
        QTest::newRow("stop key") << "stop" << false << "Desktop-Steuerung vom Benutzer angehalten"
                                  << "cancelled";
    }
    void askedCommandsRunOnlyWhenAllowed()
    {
        QFETCH(QString, how);
        QFETCH(bool, runs);
        QFETCH(QString, error);
        QFETCH(QString, decision);
        const QString marker = m_dir->filePath(QStringLiteral("marker"));
        // The question's minute shortened to 1.2 s where no answer comes.
        setTimeScaleForTesting(how == QStringLiteral("wait") ? 0.02 : 0.5);
        startApp([](Config& c) { c.Rules[RuleKind::Shell] = DesktopRule::Ask; });
        if (how == QStringLiteral("stop"))
            QTRY_VERIFY(m_app->stopKeyTaken());
        command("q1", "shell_exec", "\"cmd\":\"touch '" + marker + "'\"");
        QTRY_VERIFY(m_app->questionWindow());
        QuestionWindow* win = m_app->questionWindow();
        QVERIFY(QTest::qWaitForWindowExposed(win));
        QCOMPARE(win->windowTitle(), QStringLiteral("Quorax – Nachfrage"));
        QCOMPARE(win->text(), "Quorax möchte einen Shell-Befehl ausführen: touch '" + marker + "'");
        QVERIFY(win->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(!win->isModal());
        QCOMPARE(win->allowButton()->accessibleName(), QStringLiteral("Erlauben"));
        QCOMPARE(win->allowSessionButton()->accessibleName(),
                 QStringLiteral("Immer erlauben (diese Sitzung)"));
        QCOMPARE(win->refuseButton()->accessibleName(), QStringLiteral("Ablehnen"));
        QTest::qWait(200);
        QVERIFY(result("q1").isEmpty());
        QVERIFY(!QFile::exists(marker));

        if (how == QStringLiteral("allow")) {
            clickOnScreen(win->allowButton());
        } else if (how == QStringLiteral("refuse")) {
            clickOnScreen(win->refuseButton());
        } else if (how == QStringLiteral("close")) {
            win->close();
        } else if (how == QStringLiteral("stop")) {
            pressStopKey();
        } else if (how != QStringLiteral("wait")) {
            // The window does not take the focus by itself; the user brings it forward first.
            QVERIFY(!win->isActiveWindow());
            win->activateWindow();
            QTRY_VERIFY(win->isActiveWindow());
            xdotool({QStringLiteral("key"), how});
        }
        QTRY_VERIFY_WITH_TIMEOUT(!result("q1").isEmpty(), 10000);
        QVERIFY2(result("q1").contains(("\"error\":\"" + error + "\"").toUtf8()), result("q1").constData());
        QCOMPARE(QFile::exists(marker), runs);
        QTRY_VERIFY(!m_app->questionWindow());
        const ActivityEntry logged = lastLogged();
        QCOMPARE(logged.RequestID, std::string("q1"));
        QCOMPARE(QString::fromStdString(logged.Decision), decision);
        setTimeScaleForTesting(0.5);
    }

    // Questions wait one after the other in one window. While one waits the agent's mouse and
    // keyboard commands wait too, so that it cannot click "Erlauben" itself. "Immer erlauben (diese
    // Sitzung)" answers the waiting question of its kind and lets later ones run without asking.
    void questionsQueueAndHoldTheAgentsInput()
    {
        startApp([](Config& c) { c.Rules[RuleKind::Shell] = DesktopRule::Ask; });
        command("a1", "shell_exec", "\"cmd\":\"echo eins\"");
        QTRY_VERIFY(m_app->questionWindow());
        QuestionWindow* win = m_app->questionWindow();
        QVERIFY(QTest::qWaitForWindowExposed(win));
        command("a2", "shell_exec", "\"cmd\":\"echo zwei\"");
        QTRY_COMPARE(m_app->permissions().questionsWaiting(), std::size_t(2));
        const auto behind = [win] {
            for (QLabel* l : win->findChildren<QLabel*>())
                if (l->isVisible() && l->text() == QStringLiteral("Danach wartet noch eine Frage."))
                    return true;
            return false;
        };
        QTRY_VERIFY(behind());
        QCOMPARE(m_app->questionWindow(), win); // one window, the oldest question

        const QPoint allow = win->allowButton()->mapToGlobal(win->allowButton()->rect().center());
        command("c1", "click", QStringLiteral("\"x\":%1,\"y\":%2").arg(allow.x()).arg(allow.y()));
        QTest::qWait(500);
        QVERIFY(result("c1").isEmpty());
        QVERIFY(result("a1").isEmpty());
        QCOMPARE(m_app->questionWindow(), win);

        clickOnScreen(win->allowSessionButton());
        QTRY_VERIFY(result("a1").contains("\"output\":\"eins\""));
        QTRY_VERIFY(result("a2").contains("\"output\":\"zwei\""));
        QTRY_VERIFY(!result("c1").isEmpty());
        QTRY_VERIFY(!m_app->questionWindow());
        command("a3", "shell_exec", "\"cmd\":\"echo drei\"");
        QTRY_VERIFY(result("a3").contains("\"output\":\"drei\""));
        QVERIFY(!m_app->questionWindow());
        QCOMPARE(lastLogged().Decision, std::string("allowed"));
    }

    // The key is found after the keyboard layout moved it to another key, and with Num Lock on; its
    // second press resumes.
    void stopKeySurvivesLayoutChangeAndNumLock()
    {
        startApp();
        QTRY_VERIFY(m_app->stopKeyTaken());
        runTool(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), QStringLiteral("us"),
                                              QStringLiteral("-variant"), QStringLiteral("dvorak")});
        QTest::qWait(500);
        pressStopKey();
        QTRY_VERIFY(m_app->desktopHalted());

        xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")});
        QTRY_VERIFY(runTool(QStringLiteral("xset"), {QStringLiteral("q")})
                        .contains(QRegularExpression("Num Lock:\\s+on")));
        QTest::qWait(800);
        pressStopKey();
        QTRY_VERIFY(!m_app->desktopHalted());
        QTRY_COMPARE(statusRows(QStringLiteral("▶ Desktop-Steuerung fortgesetzt")).size(), 1);

        // Back to the first layout, Num Lock still on.
        runTool(QStringLiteral("setxkbmap"), {QStringLiteral("us")});
        QTest::qWait(800);
        pressStopKey();
        QTRY_VERIFY(m_app->desktopHalted());
    }

    // Another program holding the key: one log line and one status message; automation works on.
    void keyHeldElsewhereIsReportedOnce()
    {
        DoneSignal done;
        std::atomic<bool> ready{false};
        std::thread other([&] {
            (void)platform::watchGlobalHotkey(
                'S', [&] { ready = true; }, [] {}, done);
        });
        QTRY_VERIFY(ready.load());
        startApp();
        const QString warning = QStringLiteral("⚠ Die Stopptaste Strg+Alt+Umschalt+S ist nicht verfügbar");
        QTRY_COMPARE(statusRows(warning).size(), 1);
        QVERIFY(!m_app->stopKeyTaken());
        command("p1", "cursor_position");
        QTRY_VERIFY(!result("p1").isEmpty());
        QVERIFY2(result("p1").contains("\"error\":\"\""), result("p1").constData());
        QTest::qWait(300);
        QCOMPARE(statusRows(warning).size(), 1);
        done.fire();
        other.join();
    }

    // While commands run and for a while after the last one, the tray shows the variant and the
    // tooltip; no window takes the focus for it.
    void traySignsWhileTheAgentActs()
    {
        startApp();
        TrayIcon* tray = m_app->tray();
        QVERIFY(!tray->acting());
        QCOMPARE(tray->systemTrayIcon()->toolTip(), QString::fromUtf8(TrayIcon::kToolTip));
        // The window manager gives the new chat window the focus a moment after it is shown.
        (void)QTest::qWaitFor([] { return QGuiApplication::focusWindow() != nullptr; }, 3000);
        QWindow* focused = QGuiApplication::focusWindow();
        command("w1", "shell_exec", "\"cmd\":\"sleep 0.5\"");
        QTRY_VERIFY(tray->acting());
        QCOMPARE(tray->systemTrayIcon()->toolTip(),
                 QStringLiteral("Quorax steuert den Desktop – Strg+Alt+Umschalt+S hält an"));
        QVERIFY(tray->systemTrayIcon()->icon().pixmap(32).toImage() != TrayIcon::icon().pixmap(32).toImage());
        QTRY_VERIFY_WITH_TIMEOUT(!result("w1").isEmpty(), 5000);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(tray->acting()); // lingers after the last command
        QTRY_VERIFY_WITH_TIMEOUT(!tray->acting(), 5000);
        const qint64 linger = scaled(QuoraxApp::kActingLinger).count();
        QVERIFY2(clock.elapsed() >= linger * 7 / 10, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(tray->systemTrayIcon()->toolTip(), QString::fromUtf8(TrayIcon::kToolTip));
        QCOMPARE(QGuiApplication::focusWindow(), focused);
    }

    // A command that runs long shows one status line (from 10 s on, then each minute; shortened
    // here), naming the way to stop it, and the line goes when the command ends. A time limit of the
    // agent's own ends a command with exit code 124.
    void longCommandsAreShown()
    {
        setTimeScaleForTesting(0.01); // the line after 100 ms, a "minute" of 600 ms
        startApp();
        const auto status = [this] { return m_app->chat()->viewState().status; };
        command("l1", "shell_exec", "\"cmd\":\"sleep 1.6\"");
        QTRY_VERIFY_WITH_TIMEOUT(
            status().startsWith(QString::fromUtf8("⏳ Shell-Befehl läuft seit 10 s: sleep 1.6 – anhalten ")),
            1000);
        QVERIFY(result("l1").isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(
            status().startsWith(QString::fromUtf8("⏳ Shell-Befehl läuft seit 1 min: sleep 1.6")), 2000);
        QTRY_VERIFY_WITH_TIMEOUT(!result("l1").isEmpty(), 5000);
        QTRY_COMPARE(status(), QString());
        QCOMPARE(QString::fromStdString(m_app->longCommandsLine()), QString());

        command("l2", "shell_exec", "\"cmd\":\"echo los; sleep 30\",\"timeout_ms\":300");
        QTRY_VERIFY_WITH_TIMEOUT(!result("l2").isEmpty(), 3000);
        const QByteArray r = result("l2");
        QVERIFY2(r.contains("\"exit_code\":124"), r.constData());
        QVERIFY2(r.contains(QString::fromUtf8("\"error\":\"Zeitlimit erreicht nach 0,3 s\"").toUtf8()),
                 r.constData());
        QVERIFY2(r.contains("\"output\":\"los\""), r.constData());
        setTimeScaleForTesting(0.5);
    }
};

QTEST_MAIN(TstDesktopStop)
#include "tst_desktop_stop.moc"
