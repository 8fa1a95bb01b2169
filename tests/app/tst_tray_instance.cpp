// The tray icon and its menu against a real notification area (trayer, XEmbed), the way out where
// there is none, and the single instance with real program processes in one folder: a second start
// activates the first and ends, a killed first instance does not block the next start.

#include "app/chat_window.h"
#include "app/quorax_app.h"
#include "config/config.h"
#include "net/ws_test_support.h"
#include "platform/single_instance.h"
#include "support/desktop_session.h"
#include "ui/avatar_window.h"
#include "ui/chat_widget.h"
#include "ui/theme.h"
#include "ui/tray_icon.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLocalSocket>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QtTest>

#include <csignal>
#include <cstdlib>

using namespace quorax;
using namespace quorax::test;

namespace {

QString num(int v)
{
    return QString::number(v);
}

QByteArray fileHash(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

QStringList menuTexts(const QMenu* menu)
{
    QStringList out;
    for (const QAction* a : menu->actions())
        out << (a->isSeparator() ? QString() : a->text());
    return out;
}

// Clicks at a point of the screen: button 1 left, 3 right; repeat 2 is a double click.
void clickAt(QPoint p, int button, int repeat = 1)
{
    xdotool({"mousemove", num(p.x()), num(p.y()), "click", "--repeat", num(repeat), "--delay", "80",
             num(button)});
}

// A program instance: the real executable, copied into a folder of its own with its configuration,
// and a runtime folder shared by the instances of one test.
struct Instance
{
    QProcess proc;
    QElapsedTimer clock;

    void start(const QString& dir, const QString& runtime)
    {
        proc.setProcessChannelMode(QProcess::ForwardedChannels);
        QProcessEnvironment env = privateRuntime(runtime);
        env.insert("SDL_AUDIODRIVER", "disk"); // no sound server needed here
        env.insert("SDL_DISKAUDIOFILE", "/dev/null");
        proc.setProcessEnvironment(env);
        clock.start();
        proc.start(dir + "/quorax", {});
    }
    // Started, ended by itself with exit code 0.
    bool endedWell() const
    {
        return proc.state() == QProcess::NotRunning && proc.error() == QProcess::UnknownError &&
               proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0;
    }
    ~Instance()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }
};

} // namespace

class TstTrayInstance : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<WsTestServer> m_server;
    std::shared_ptr<SharedConfig> m_cfg;
    std::unique_ptr<QuoraxApp> m_app;

    QString path(const QString& name) const { return m_dir->filePath(name); }

    Config config(bool dialogMode) const
    {
        Config c;
        c.ServerURL = m_server->url().toStdString();
        c.APIKey = "tray-key";
        c.DialogMode = dialogMode;
        // Away from the notification area at the top right, whatever else is on the screen.
        c.AvatarX = 300;
        c.AvatarY = 400;
        c.WindowX = 400;
        c.WindowY = 200;
        return c;
    }

    void startApp(bool dialogMode)
    {
        m_cfg = std::make_shared<SharedConfig>(config(dialogMode), path("config.json").toStdString());
        QVERIFY(!m_cfg->save());
        m_app = std::make_unique<QuoraxApp>(*qApp, m_cfg, std::make_shared<TaskRunner>(), AppServices{});
        m_app->start();
    }

    bool dialogMode() const
    {
        return m_cfg->read([](const Config& c) { return c.DialogMode; });
    }

    // The program's folder: the executable and its configuration, with a conversation in it.
    void prepareProgram()
    {
        QVERIFY(QFile::copy(QUORAX_PROGRAM, path("quorax")));
        QVERIFY(!config(false).saveTo(path("config.json").toStdString()));
        QFile history(path("messages.json"));
        QVERIFY(history.open(QIODevice::WriteOnly));
        history.write(R"([{"role":"user","text":"Erste Frage","time":"2026-12-01T10:00:00Z"},)"
                      R"({"role":"agent","text":"Erste Antwort","time":"2026-12-01T10:00:05Z"}])");
    }

    // Right-clicks the icon until its menu is open (a click that lands while the window manager is
    // busy with another window may not reach the icon).
    QMenu* openMenuAt(QPoint icon)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            clickAt(icon, 3);
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 2000) {
                if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
                    return menu;
                QTest::qWait(20);
            }
        }
        return nullptr;
    }

private slots:
    void initTestCase() { QuoraxTheme::install(*qApp); }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_server = std::make_unique<WsTestServer>();
        QVERIFY(m_server->listen());
    }

    void cleanup()
    {
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
        if (m_app)
            m_app->shutdown();
        m_app.reset();
        m_server.reset();
    }

    // The icon sits in the notification area with its tooltip; a single click does nothing, a double
    // click switches the mode, and the menu shows the current modes and runs its entries.
    void trayIconAndMenu()
    {
        TrayHost host;
        QVERIFY(host.start());
        startApp(false);
        QSystemTrayIcon* icon = m_app->tray()->systemTrayIcon();
        // Embedded in the host, at the top right of the screen.
        QTRY_VERIFY(icon->geometry().top() < 40 && icon->geometry().left() > 1700 &&
                    !icon->geometry().isEmpty());
        QCOMPARE(icon->toolTip(), QStringLiteral("Quorax Desktop KI Agent"));
        for (const int size : {16, 20, 24, 32, 40, 48, 64, 256})
            QVERIFY(icon->icon().availableSizes().contains(QSize(size, size)));
        const QPoint at = icon->geometry().center();

        QMenu* menu = openMenuAt(at);
        QVERIFY(menu);
        QCOMPARE(menuTexts(menu), TrayIcon::menuTexts(false, false));
        QCOMPARE(menuTexts(menu),
                 (QStringList{"Text  ->  zu Dialogmodus wechseln", "⚙  Einstellungen",
                              "🔍 Debug Modus aktivieren", "📋  Aktivitäten", "", "✕  Beenden"}));
        xdotool({"key", "Escape"}); // dismissed: nothing runs
        QTRY_VERIFY(!menu->isVisible());

        clickAt(at, 1);
        QTest::qWait(600);
        QVERIFY(!dialogMode());
        QVERIFY(m_app->chatWindow()->isVisible());

        clickAt(at, 1, 2);
        QTRY_VERIFY(dialogMode());
        QTRY_VERIFY(m_app->avatarWindow() && m_app->avatarWindow()->isVisible());
        QTRY_VERIFY(!m_app->chatWindow()->isVisible());

        // Built afresh: now it offers text mode; its debug entry switches debug mode on.
        menu = openMenuAt(at);
        QVERIFY(menu);
        QCOMPARE(menuTexts(menu), TrayIcon::menuTexts(true, false));
        const QAction* debug = menu->actions().at(2);
        clickAt(menu->mapToGlobal(menu->actionGeometry(const_cast<QAction*>(debug)).center()), 1);
        QTRY_VERIFY(m_app->debugMode());
        QVERIFY(m_cfg->read([](const Config& c) { return c.DebugMode; }));
        menu = openMenuAt(at);
        QVERIFY(menu);
        QCOMPARE(menuTexts(menu), TrayIcon::menuTexts(true, true));
        QCOMPARE(menu->actions().at(2)->text(), QStringLiteral("🔍 Debug Modus deaktivieren"));
        xdotool({"key", "Escape"});
        QTRY_VERIFY(!menu->isVisible());

        clickAt(at, 1, 2);
        QTRY_VERIFY(!dialogMode());
        QTRY_VERIFY(m_app->chatWindow()->isVisible());
    }

    // Without a notification area closing the last window ends the program in order; once a host
    // appears, the icon shows up there and closing only hides.
    void closingWithoutATrayHost()
    {
        QTRY_VERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        startApp(false);
        ChatWindow* win = m_app->chatWindow();
        QVERIFY(QTest::qWaitForWindowExposed(win));
        win->resize(470, 520);
        QTRY_COMPARE(win->size(), QSize(470, 520));
        win->close();
        QVERIFY(m_app->waitForShutdown(std::chrono::milliseconds(0)));
        const Config saved = loadConfigFrom(path("config.json").toStdString());
        QCOMPARE(saved.WindowW, 470);
        QCOMPARE(saved.WindowH, 520);
        m_app.reset();

        startApp(false);
        TrayHost host;
        QVERIFY(host.start());
        QTRY_VERIFY(!m_app->tray()->systemTrayIcon()->geometry().isEmpty());
        win = m_app->chatWindow();
        QVERIFY(QTest::qWaitForWindowExposed(win));
        win->close();
        QVERIFY(!win->isVisible());
        QTest::qWait(200);
        QVERIFY(!m_app->waitForShutdown(std::chrono::milliseconds(0)));
        m_app->toggleMode(); // back through the tray's action
        m_app->toggleMode();
        QTRY_VERIFY(win->isVisible());
    }

    // "✕  Beenden" ends the real program with exit code 0 and its configuration saved, also while
    // its chat window is open (whose close handler only hides it).
    void quitFromTheMenuEndsTheProgram()
    {
        TrayHost host;
        QVERIFY(host.start());
        QTRY_VERIFY(QSystemTrayIcon::isSystemTrayAvailable()); // the area is there before the program
        prepareProgram();
        Instance first;
        first.start(m_dir->path(), path("runtime"));
        QTRY_VERIFY_WITH_TIMEOUT(!visibleWindowNamed("Quorax – Chat").isEmpty(), 15000);
        // The icon's window, inside the host's: "0x800006 "Quorax Desktop": (...)  22x30+0+0  +1897+1".
        QPoint centre;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QRegularExpression re(QStringLiteral(
                    "\"Quorax Desktop\": \\(.*\\)\\s+(\\d+)x(\\d+)[+-]\\d+[+-]\\d+\\s+\\+(\\d+)\\+(\\d+)"));
                for (const QString& line : runTool("xwininfo", {"-root", "-tree"}).split('\n')) {
                    const QRegularExpressionMatch m = re.match(line);
                    if (m.hasMatch() && m.captured(1).toInt() >= 8 && m.captured(1).toInt() < 100 &&
                        m.captured(4).toInt() < 40) {
                        centre = QPoint(m.captured(3).toInt() + m.captured(1).toInt() / 2,
                                        m.captured(4).toInt() + m.captured(2).toInt() / 2);
                        return true;
                    }
                }
                return false;
            }(),
            10000);
        clickAt(centre, 3);
        // The menu: the program's visible window that is neither the chat window nor the icon. Its
        // last entry is "✕  Beenden".
        QRect menu;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QString& w : xdotool({"search", "--onlyvisible", "--class", "quorax"})
                                            .split('\n', Qt::SkipEmptyParts)) {
                    if (xdotool({"getwindowname", w}) == QStringLiteral("Quorax – Chat"))
                        continue;
                    const QString g = xdotool({"getwindowgeometry", "--shell", w});
                    const auto v = [&](const char* key) {
                        return QRegularExpression(QStringLiteral("%1=(-?\\d+)").arg(key))
                            .match(g)
                            .captured(1)
                            .toInt();
                    };
                    if (v("HEIGHT") > 60) {
                        menu = QRect(v("X"), v("Y"), v("WIDTH"), v("HEIGHT"));
                        return true;
                    }
                }
                return false;
            }(),
            5000);
        clickAt(QPoint(menu.left() + menu.width() / 2, menu.bottom() - 14), 1);
        QVERIFY(first.proc.waitForFinished(10000));
        QCOMPARE(first.proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.proc.exitCode(), 0);
        const Config saved = loadConfigFrom(path("config.json").toStdString());
        QCOMPARE(saved.APIKey, std::string("tray-key"));
        QVERIFY(saved.WindowW > 0 && saved.WindowH > 0);
    }

    // A second start in the same folder activates the first instance's window and ends at once,
    // leaving the first's files alone; so do two starts at the same time and a foreign client's
    // bytes. A first instance killed outright does not block the next start.
    void secondStartActivatesTheFirst()
    {
        prepareProgram();
        const QString runtime = path("runtime");
        Instance first;
        first.start(m_dir->path(), runtime);
        QString chat;
        QTRY_VERIFY_WITH_TIMEOUT(!(chat = visibleWindowNamed("Quorax – Chat")).isEmpty(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->texts.isEmpty(), 10000);
        QTest::qWait(500); // its start-up placement done
        const QByteArray history = fileHash(path("messages.json"));
        const QByteArray config = fileHash(path("config.json"));

        QWidget probe;
        probe.setWindowTitle("Probe");
        probe.resize(300, 200);
        probe.show();
        QVERIFY(QTest::qWaitForWindowExposed(&probe));
        const auto activateProbe = [&] {
            xdotool({"windowactivate", "--sync", num(int(probe.winId()))});
            return xdotool({"getactivewindow"}) == num(int(probe.winId()));
        };
        QTRY_VERIFY(activateProbe());

        Instance second;
        second.start(m_dir->path(), runtime);
        QVERIFY(second.proc.waitForFinished(5000));
        QVERIFY2(second.clock.elapsed() < 1200, qPrintable(num(int(second.clock.elapsed()))));
        QVERIFY(second.endedWell());
        QTRY_COMPARE(xdotool({"getactivewindow"}), chat);
        QCOMPARE(visibleWindowNamed("Quorax – Chat"), chat); // still the one window

        // Minimised, it is restored; two starts at once both end; a foreign client's bytes count.
        QTRY_VERIFY(activateProbe());
        xdotool({"windowminimize", "--sync", chat});
        Instance third, fourth;
        third.start(m_dir->path(), runtime);
        QTest::qWait(50);
        fourth.start(m_dir->path(), runtime);
        // Either may have ended while the test waited for the other (waitForFinished() then says
        // false: there is nothing to wait for).
        for (Instance* i : {&third, &fourth}) {
            QTRY_COMPARE_WITH_TIMEOUT(i->proc.state(), QProcess::NotRunning, 5000);
            QVERIFY(i->endedWell());
        }
        QTRY_COMPARE(xdotool({"getactivewindow"}), chat);

        QTRY_VERIFY(activateProbe());
        QLocalSocket foreign;
        foreign.connectToServer(runtime + "/quorax-desktop-v1.sock");
        QVERIFY(foreign.waitForConnected(2000));
        foreign.write("?");
        QVERIFY(foreign.waitForBytesWritten(2000));
        QTRY_COMPARE(xdotool({"getactivewindow"}), chat);
        foreign.abort();

        QCOMPARE(fileHash(path("messages.json")), history);
        QCOMPARE(fileHash(path("config.json")), config);

        // Killed: its socket file stays behind, and the next start is a first instance again.
        ::kill(static_cast<pid_t>(first.proc.processId()), SIGKILL);
        QVERIFY(first.proc.waitForFinished(5000));
        QVERIFY(QFile::exists(runtime + "/quorax-desktop-v1.sock"));
        Instance next;
        next.start(m_dir->path(), runtime);
        QTRY_VERIFY_WITH_TIMEOUT(!visibleWindowNamed("Quorax – Chat").isEmpty(), 15000);
        QCOMPARE(next.proc.state(), QProcess::Running);
        next.proc.terminate();
        QVERIFY(next.proc.waitForFinished(10000));
        QCOMPARE(next.proc.exitCode(), 0);
    }

    // An instance that holds the claim but does not answer yet (still starting): a second start
    // gives up after its eight tries, about 1.2 s, without a window.
    void secondStartWhileTheFirstIsStarting()
    {
        prepareProgram();
        const QString runtime = path("runtime-starting");
        privateRuntime(runtime);
        // This test process becomes the instance that is still starting.
        qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
        QVERIFY(platform::claimFirstInstance());
        Instance second;
        second.start(m_dir->path(), runtime);
        QVERIFY(second.proc.waitForFinished(5000));
        QCOMPARE(second.proc.exitCode(), 0);
        QVERIFY2(second.clock.elapsed() >= 7 * 150 && second.clock.elapsed() < 3000,
                 qPrintable(num(int(second.clock.elapsed()))));
        QVERIFY(visibleWindowNamed("Quorax – Chat").isEmpty());
    }
};

QTEST_MAIN(TstTrayInstance)
#include "tst_tray_instance.moc"
