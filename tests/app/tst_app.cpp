#include "app/agent_session.h"
#include "app/chat_window.h"
#include "app/quorax_app.h"
#include "config/history.h"
#include "core/json_reader.h"
#include "core/timing.h"
#include "desktop/activity_log.h"
#include "desktop/desktop.h"
#include "net/ws_test_support.h"
#include "support/desktop_session.h"
#include "support/files.h"
#include "support/message_clock.h"
#include "ui/activity_window.h"
#include "ui/avatar_window.h"
#include "ui/chat_widget.h"
#include "ui/controls.h"
#include "ui/settings_window.h"
#include "ui/theme.h"
#include "ui/tray_icon.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QtTest>

#include <csignal>

using namespace quorax;
using namespace quorax::test;

namespace {

QStringList rows(ChatWidget* chat)
{
    QCoreApplication::processEvents();
    return chat->viewState().rows;
}

// The processes below pid (children, their children, …) whose command line begins with prefix,
// as "PID COMMAND"; processes that have ended but are not yet reaped do not count.
QStringList descendants(qint64 pid, const QString& prefix)
{
    QMap<qint64, QList<qint64>> children;
    QMap<qint64, QString> commands;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 p = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(p));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // "PID (COMM) STATE PPID ...": the name may hold blanks and parentheses.
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (rest.size() < 2 || rest[0] == "Z")
            continue;
        children[rest[1].toLongLong()].append(p);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(p));
        if (cmdline.open(QIODevice::ReadOnly))
            commands[p] = QString::fromUtf8(cmdline.readAll()).replace(QChar(0), QChar(' ')).trimmed();
    }
    QStringList found;
    QList<qint64> todo = children.value(pid);
    while (!todo.isEmpty()) {
        const qint64 p = todo.takeFirst();
        todo.append(children.value(p));
        if (commands.value(p).startsWith(prefix))
            found << QStringLiteral("%1 %2").arg(p).arg(commands.value(p));
    }
    return found;
}

bool near(QColor a, QColor b, int tolerance = 12)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// The application object against a real WebSocket server on 127.0.0.1, with its real chat window.
class TstApp : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<WsTestServer> m_server;
    std::shared_ptr<SharedConfig> m_cfg;
    std::unique_ptr<QuoraxApp> m_app;
    // The reader of the system's facts the next startApp hands the application; none by default.
    std::function<platform::PlatformFacts()> m_readFacts;
    std::mutex m_spokenMu;
    std::vector<std::string> m_spoken;

    std::filesystem::path configFile() const
    {
        return std::filesystem::path(m_dir->path().toStdString()) / "config.json";
    }

    void startApp(const std::function<void(Config&)>& adjust = {}, bool writeConfig = true,
                  bool realDesktop = false)
    {
        Config c;
        c.ServerURL = m_server->url().toStdString();
        c.APIKey = "app-key";
        c.DialogMode = false;
        c.TTSInTextMode = true;
        if (adjust)
            adjust(c);
        m_cfg = std::make_shared<SharedConfig>(c, configFile());
        if (writeConfig)
            QVERIFY(!m_cfg->save());
        AppServices services;
        services.SpeakText = [this](const std::string& text) {
            std::lock_guard lock(m_spokenMu);
            m_spoken.push_back(text);
        };
        if (realDesktop)
            services.DesktopExecute = [](const DesktopCommand& cmd, DoneSignal* cancel, UiElements& ui) {
                return DesktopExecute(cmd, cancel, &ui);
            };
        services.ReadPlatformFacts = m_readFacts;
        m_app = std::make_unique<QuoraxApp>(*qApp, m_cfg, std::make_shared<TaskRunner>(), services);
        m_app->start();
    }

    std::vector<std::string> spoken()
    {
        std::lock_guard lock(m_spokenMu);
        return m_spoken;
    }

    QWebSocket* client() { return m_server->last(); }
    // Connected, registered, and the chat shows it.
    bool connectedAndShown()
    {
        return m_server->texts.size() >= 1 &&
               m_app->chat()->viewState().connWord == QStringLiteral("verbunden") &&
               m_app->chat()->viewState().inputEnabled;
    }
    void send(const char* json) { client()->sendTextMessage(QString::fromUtf8(json)); }

private slots:
    void initTestCase()
    {
        setTimeScaleForTesting(0.01);
        QuoraxTheme::install(*qApp);
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_server = std::make_unique<WsTestServer>();
        QVERIFY(m_server->listen());
        m_spoken.clear();
    }

    void cleanup()
    {
        m_app.reset();
        m_server.reset();
        m_readFacts = {};
    }

    void connectsAndRegisters()
    {
        startApp();
        ChatWidget* chat = m_app->chat();
        QTRY_COMPARE(m_server->texts.size(), 1);
        QVERIFY(m_server->texts[0].contains("\"type\":\"register\""));
        QTRY_COMPARE(chat->viewState().connWord, QStringLiteral("verbunden"));
        QTRY_VERIFY(chat->viewState().inputEnabled);
        ChatWindow* win = m_app->chatWindow();
        QVERIFY(win && win->isVisible());
        QCOMPARE(win->windowTitle(), QStringLiteral("Quorax – Chat"));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(chat->input()));
    }

    // The application registers with the facts its reader gives, the register message's own keys
    // unchanged; a reconnect for changed settings reads them again.
    void registersWithThePlatformFacts()
    {
        // Shared: the application may still read after this function returned, until cleanup.
        auto reads = std::make_shared<std::atomic<int>>(0);
        m_readFacts = [reads] {
            platform::PlatformFacts f = platform::readPlatformFacts(platform::nativeDesktopPlatform());
            f.osVersion = std::to_string(++*reads);
            return f;
        };
        startApp();
        QTRY_COMPARE(m_server->texts.size(), 1);
        const Json reg = parseJson(m_server->texts[0].toStdString());
        QCOMPARE(reg["client_type"].get<std::string>(), std::string("windows_desktop"));
        QCOMPARE(reg["token"].get<std::string>(), std::string("app-key"));
        QCOMPARE(reg["type"].get<std::string>(), std::string("register"));
        const Json& platform = reg["platform"];
        QCOMPARE(platform["os"].get<std::string>(), std::string("linux"));
        // Read once per connection attempt: an attempt that timed out on a busy machine reads too.
        const int first = std::stoi(platform["os_version"].get<std::string>());
        QVERIFY(first >= 1 && first <= *reads);
        QCOMPARE(platform["session"].get<std::string>(), std::string("x11"));
        QCOMPARE(platform["shell"].get<std::string>(), std::string("/bin/sh"));
        QCOMPARE(platform["monitors"].size(), std::size_t(1));
        QCOMPARE(platform["monitors"][0]["width"].get<int>(),
                 QGuiApplication::primaryScreen()->size().width());

        m_app->reconnect();
        QTRY_COMPARE(m_server->texts.size(), 2);
        QVERIFY(std::stoi(parseJson(m_server->texts[1].toStdString())["platform"]["os_version"]
                              .get<std::string>()) > first);
    }

    void dispatchTable()
    {
        startApp();
        ChatWidget* chat = m_app->chat();
        QTRY_COMPARE(m_server->texts.size(), 1);
        send("{\"type\":\"agent_event\",\"event\":\"started\"}");
        send("{\"type\":\"status\",\"message\":\"⏳ Denke nach…\",\"highlight\":true}");
        QTRY_COMPARE(chat->viewState().status, QStringLiteral("⏳ Denke nach…"));
        QVERIFY(chat->viewState().agentRunning);
        send("{\"type\":\"status\",\"message\":\"Gedanke\",\"highlight\":true,\"intermediate\":true}");
        send("{\"type\":\"status\",\"message\":\"Hallo\",\"highlight\":true}");
        send("{\"type\":\"status\",\"message\":\" Welt\",\"highlight\":true}");
        send("{\"type\":\"status\",\"message\":\"!\",\"highlight\":true}");
        send("{\"type\":\"status\",\"message\":\"⚠ Werkzeug langsam\"}");
        send("{\"type\":\"status\",\"message\":\"❌ Fehler im Werkzeug\"}");
        send("{\"type\":\"status\",\"message\":\"✓ nur im Debug-Modus\"}");
        send("{\"type\":\"status\",\"message\":\"⚠\\ufe0f mit Variantenwahl\",\"highlight\":false}");
        send("{\"type\":\"status\",\"message\":\"\",\"highlight\":true}");
        send("{\"type\":\"cpu\",\"message\":\"42\"}");
        send("{\"type\":\"llm_stats\",\"duration_ms\":12345,\"input_tokens\":1000,\"output_tokens\":200,"
             "\"total_tokens\":1200,\"steps\":3}");
        send("{\"type\":\"llm_stats\",\"duration_ms\":50,\"steps\":1}");
        send("{\"type\":\"llm_stats\",\"duration_ms\":0}");
        send("{\"type\":\"agent_event\",\"event\":\"finished\"}");
        QTRY_VERIFY(!chat->viewState().agentRunning);
        const QStringList r = rows(chat);
        QCOMPARE(r.mid(1),
                 (QStringList{"quorax:Hallo Welt!", "status:⚠ Werkzeug langsam",
                              "status:❌ Fehler im Werkzeug", "status:⚠\u200B\uFE0F mit Variantenwahl",
                              "stats:⏱ 12.3s · 1000 → 200 Tokens · 3 Schritte", "stats:⏱ 0.1s · 1 Schritt",
                              "stats:⏱ 0.0s"})
                     .replaceInStrings("\u200B", ""));
        QCOMPARE(chat->viewState().status, QString());
        // Each fragment is spoken followed by one blank.
        QTRY_COMPARE(spoken(), std::vector<std::string>{"Hallo  Welt ! "});

        // An error drops what was collected.
        send("{\"type\":\"agent_event\",\"event\":\"started\"}");
        send("{\"type\":\"status\",\"message\":\"verworfen\",\"highlight\":true}");
        send("{\"type\":\"error\",\"message\":\"kaputt\"}");
        send("{\"type\":\"agent_event\",\"event\":\"finished\"}");
        QTRY_VERIFY(rows(chat).contains("status:⚠ kaputt"));
        QTest::qWait(50);
        QCOMPARE(spoken().size(), std::size_t(1));
    }

    void debugMode()
    {
        startApp();
        ChatWidget* chat = m_app->chat();
        QTRY_COMPARE(m_server->texts.size(), 1);
        m_app->toggleDebug();
        send("{\"type\":\"status\",\"message\":\"Gedanke\",\"highlight\":true,\"intermediate\":true}");
        send("{\"type\":\"status\",\"message\":\"✓ intern\"}");
        QTRY_COMPARE(rows(chat).size(), 5);
        QCOMPARE(
            rows(chat).mid(1),
            (QStringList{"status:🔍 Debug-Modus AN – alle Agent-Nachrichten sichtbar",
                         "status:Avatar-Farben: 🟡 Gold = Bereit  🟢 Grün = Hört  🔵 Cyan = Spricht",
                         "debug:💭 Gedanke", "debug:✓ intern"}));
        QVERIFY(loadConfigFrom(configFile()).DebugMode);
        m_app->toggleDebug();
        QTRY_VERIFY(rows(chat).contains("status:🔍 Debug-Modus AUS"));
        QVERIFY(!loadConfigFrom(configFile()).DebugMode);
        QCOMPARE(chat->messages().size(), std::size_t(3));
    }

    void typingSendsATaskAndStopCancels()
    {
        startApp();
        ChatWidget* chat = m_app->chat();
        QTRY_VERIFY(connectedAndShown());
        QVERIFY(QTest::qWaitForWindowExposed(m_app->chatWindow()));
        chat->input()->setFocus();
        QTest::keyClicks(chat->input(), "Wie spaet ist es?");
        QTest::keyClick(chat->input(), Qt::Key_Return);
        QTRY_COMPARE(m_server->texts.size(), 2);
        QCOMPARE(m_server->texts[1],
                 QByteArray("{\"text\":\"Wie spaet ist es?\",\"token\":\"app-key\",\"type\":\"task\"}"));
        QTRY_VERIFY(rows(chat).contains("user:Wie spaet ist es?"));
        QCOMPARE(chat->input()->text(), QString());

        send("{\"type\":\"agent_event\",\"event\":\"started\"}");
        QPushButton* stop = nullptr;
        for (QPushButton* b : chat->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Abbrechen"))
                stop = b;
        QVERIFY(stop);
        QTRY_VERIFY(stop->isVisible());
        QTest::mouseClick(stop, Qt::LeftButton);
        QTRY_COMPARE(m_server->texts.size(), 3);
        QCOMPARE(m_server->texts[2],
                 QByteArray("{\"action\":\"stop\",\"token\":\"app-key\",\"type\":\"control\"}"));
        QTRY_VERIFY(!stop->isVisible());
    }

    void voiceDesktopAndWakeWord()
    {
        startApp();
        ChatWidget* chat = m_app->chat();
        QTRY_COMPARE(m_server->texts.size(), 1);
        send("{\"type\":\"desktop_command\",\"action\":\"screenshot\",\"request_id\":\"r-42\"}");
        QTRY_COMPARE(m_server->texts.size(), 2);
        QCOMPARE(m_server->texts[1],
                 QByteArray("{\"action\":\"screenshot\",\"data\":\"\",\"error\":\"Desktop-Steuerung nicht "
                            "verfügbar\",\"exit_code\":0,\"output\":\"\",\"request_id\":\"r-42\","
                            "\"token\":\"app-key\",\"type\":\"desktop_result\"}"));
        send("{\"type\":\"voice_transcript\",\"text\":\"\"}");
        QTRY_VERIFY(rows(chat).contains("status:🎤 Spracheingabe nicht erkannt"));
        send("{\"type\":\"voice_transcript\",\"text\":\"Öffne den Rechner\"}");
        QTRY_COMPARE(m_server->texts.size(), 3);
        QVERIFY(m_server->texts[2].contains("\"text\":\"Öffne den Rechner\""));
        send("{\"type\":\"wakeword_result\",\"text\":\"hallo quorax\",\"data\":\"true\"}");
        QTRY_COMPARE(chat->input()->text(), QStringLiteral("hallo quorax"));
    }

    // Desktop commands run side by side up to the limit; the ones beyond it are answered at once
    // with the error, and ending the application ends the running ones with their processes.
    void desktopCommandFloodIsBoundedAndEndsWithTheApp()
    {
        startApp({}, true, true);
        QTRY_COMPARE(m_server->texts.size(), 1);
        for (int i = 0; i < 40; ++i)
            send(
                QStringLiteral("{\"type\":\"desktop_command\",\"action\":\"shell_exec\",\"cmd\":\"sleep 30\","
                               "\"request_id\":\"f%1\"}")
                    .arg(i)
                    .toUtf8()
                    .constData());
        QTRY_COMPARE(m_server->texts.size(), 1 + 8);
        for (int i = 1; i <= 8; ++i) {
            QVERIFY2(m_server->texts[i].contains("\"error\":\"Zu viele gleichzeitige Desktop-Befehle\""),
                     m_server->texts[i].constData());
            QVERIFY(m_server->texts[i].contains("\"action\":\"shell_exec\""));
        }
        QTRY_COMPARE_WITH_TIMEOUT(descendants(QCoreApplication::applicationPid(), "sleep 30").size(), 32,
                                  10000);
        QTest::qWait(100);
        QCOMPARE(m_server->texts.size(), 1 + 8); // the others still run

        QElapsedTimer clock;
        clock.start();
        m_app.reset();
        QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(descendants(QCoreApplication::applicationPid(), "sleep"), QStringList());
    }

    void lostConnectionDisablesInputAndComesBack()
    {
        startApp();
        ChatWidget* chat = m_app->chat();
        QTRY_COMPARE(chat->viewState().connWord, QStringLiteral("verbunden"));
        client()->abort();
        // The next attempt (6 s, scaled) reports the loss first, then connects again.
        QTRY_COMPARE(m_server->sockets.size(), std::size_t(2));
        QTRY_COMPARE(chat->viewState().connWord, QStringLiteral("verbunden"));
        QVERIFY(chat->viewState().inputEnabled);
        m_server->server.close();
        client()->abort();
        QTRY_COMPARE(chat->viewState().connWord, QStringLiteral("getrennt"));
        QVERIFY(!chat->viewState().inputEnabled);
    }

    // The session alone, without the application: events in the server's order on this thread, the
    // answer's text collected from its chunks and taken once, and cleared by a new run or an error.
    void agentSessionTurnsMessagesIntoEvents()
    {
        Config c;
        c.ServerURL = m_server->url().toStdString();
        c.APIKey = "app-key";
        auto cfg = std::make_shared<SharedConfig>(c, configFile());
        QStringList seen;
        std::vector<bool> states;
        AgentSession session(cfg, {[&](bool state) { states.push_back(state); },
                                   [&](agent::Event& e) {
                                       QVERIFY(QThread::currentThread() == thread());
                                       seen << QString::number(e.index());
                                   },
                                   [](const QByteArray&) {}});
        session.connect();
        QTRY_VERIFY(session.connected());
        QTRY_COMPARE(m_server->texts.size(), 1);
        const char* run[] = {
            "{\"type\":\"agent_event\",\"event\":\"started\"}",
            "{\"type\":\"status\",\"message\":\"Hallo\",\"highlight\":true}",
            "{\"type\":\"status\",\"message\":\"Welt\",\"highlight\":true}",
            "{\"type\":\"agent_event\",\"event\":\"finished\"}",
        };
        for (const char* m : run)
            send(m);
        QTRY_COMPARE(seen.size(), 4);
        QCOMPARE(session.takeAnswer(), std::string("Hallo Welt "));
        QCOMPARE(session.takeAnswer(), std::string());
        send("{\"type\":\"status\",\"message\":\"halb\",\"highlight\":true}");
        send("{\"type\":\"error\",\"message\":\"kaputt\"}");
        QTRY_COMPARE(seen.size(), 6);
        QCOMPARE(session.takeAnswer(), std::string());
        // After stop nothing more is reported.
        session.stop();
        QVERIFY(!session.connected());
        QTest::qWait(100);
        QCOMPARE(seen.size(), 6);
        QCOMPARE(states.front(), false);
    }

    // A desktop command still running when the connection drops answers on the new connection: the
    // server waits for its result by request id, not by connection.
    void desktopResultAfterAReconnect()
    {
        startApp({}, true, true);
        QTRY_VERIFY(connectedAndShown());
        const QString go = m_dir->filePath(QStringLiteral("go"));
        const QString command = QStringLiteral("{\"type\":\"desktop_command\",\"action\":\"shell_exec\","
                                               "\"request_id\":\"late\",\"cmd\":\"while [ ! -e '%1' ]; "
                                               "do sleep 0.05; done; echo spät\"}")
                                    .arg(go);
        client()->sendTextMessage(command);
        QTest::qWait(200);
        client()->abort();
        QTRY_COMPARE(m_server->sockets.size(), std::size_t(2));
        QTRY_COMPARE(m_server->texts.size(), 2); // the new connection registered
        QVERIFY(m_server->texts[1].contains("\"type\":\"register\""));
        writeAll(go.toStdString(), "");
        QTRY_COMPARE(m_server->texts.size(), 3);
        const QByteArray result = m_server->texts[2];
        QVERIFY2(result.contains("\"request_id\":\"late\"") && result.contains("spät") &&
                     result.contains("\"error\":\"\""),
                 result.constData());
    }

    // No configuration file: the settings window alone, no connection; saving it connects and opens
    // the start window. A second request only brings the open window to the front.
    void firstStartOpensTheSettingsAlone()
    {
        startApp({}, false);
        SettingsWindow* settings = nullptr;
        QTRY_VERIFY((settings = m_app->settingsWindow()) != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(settings));
        QCOMPARE(settings->windowTitle(), QStringLiteral("Quorax – Einstellungen"));
        QVERIFY(!m_app->chatWindow());
        QVERIFY(!m_app->avatarWindow());
        m_app->onSettingsForTesting();
        QCOMPARE(m_app->settingsWindow(), settings);
        QTest::qWait(200);
        QVERIFY(m_server->sockets.empty());

        // The entry shows the bare host; the test server speaks plain ws, which the user then types.
        auto* server = settings->findChild<QLineEdit*>(QStringLiteral("server"));
        QCOMPARE(server->text(), QStringLiteral("127.0.0.1:%1").arg(m_server->port()));
        server->setText(m_server->url());
        QVERIFY(settings->save());
        QTRY_VERIFY(!m_app->settingsWindow());
        QTRY_VERIFY_WITH_TIMEOUT(connectedAndShown(), 10000);
        QVERIFY(m_app->chatWindow() && m_app->chatWindow()->isVisible());
        QVERIFY(std::filesystem::exists(configFile()));
    }

    void windowPlacementIsRestoredAndSavedOnClose()
    {
        TrayHost tray; // closing only hides where the tray icon brings the window back
        QVERIFY(tray.start());
        QTRY_VERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        startApp([](Config& c) { c.WindowX = 100, c.WindowY = 120, c.WindowW = 500, c.WindowH = 600; });
        ChatWindow* win = m_app->chatWindow();
        QVERIFY(QTest::qWaitForWindowExposed(win));
        QTRY_COMPARE(win->outerTopLeft(), QPoint(100, 120));
        QCOMPARE(win->size(), QSize(500, 600));
        win->move(300, 200);
        win->resize(450, 500);
        QTRY_COMPARE(win->outerTopLeft(), QPoint(300, 200));
        win->close();
        QVERIFY(!win->isVisible());
        const Config saved = loadConfigFrom(configFile());
        QCOMPARE(saved.WindowX, 300);
        QCOMPARE(saved.WindowY, 200);
        QCOMPARE(saved.WindowW, 450);
        QCOMPARE(saved.WindowH, 500);
        QCOMPARE(saved.APIKey, std::string("app-key"));
        // Reopened from the same process: the same window, in place.
        m_app->openChatWindow();
        QCOMPARE(m_app->chatWindow(), win);
        QTRY_VERIFY(win->isVisible());
    }

    void offScreenPositionFallsBackToTheOrigin()
    {
        startApp([](Config& c) { c.WindowX = 5000, c.WindowY = 4000; });
        ChatWindow* win = m_app->chatWindow();
        QVERIFY(QTest::qWaitForWindowExposed(win));
        QTRY_COMPARE(win->outerTopLeft(), QPoint(0, 0));
    }

    void chatWindowLooksRight()
    {
        startApp([](Config& c) {
            c.WindowX = 40, c.WindowY = 40, c.WindowW = 420, c.WindowH = 650;
            c.BackgroundType = "color";
            c.BackgroundColor = 2; // (4, 6, 16)
        });
        ChatWidget* chat = m_app->chat();
        QTRY_VERIFY(connectedAndShown());
        chat->AddMessage("user", "Zeig mir das Wetter");
        send("{\"type\":\"status\",\"message\":\"⏳ Denke nach…\",\"highlight\":true}");
        for (const char* fragment :
             {"Morgen wird es ", "sonnig und mild, ", "mit leichtem Wind aus Südwest."}) {
            client()->sendTextMessage(
                QString::fromUtf8("{\"type\":\"status\",\"highlight\":true,\"message\":\"") +
                QString::fromUtf8(fragment) + "\"}");
        }
        send("{\"type\":\"status\",\"message\":\"⚠ Wetterdienst langsam\"}");
        send("{\"type\":\"llm_stats\",\"duration_ms\":2345,\"input_tokens\":812,\"output_tokens\":64,"
             "\"total_tokens\":876,\"steps\":2}");
        QTRY_COMPARE(rows(chat).size(), 5);
        QTest::qWait(400); // layout and the delayed scrolls
        const QImage shot = m_app->chatWindow()->grab().toImage();
        const QString out =
            qEnvironmentVariable("QUORAX_SCREENSHOT_DIR", QDir::tempPath()) + "/quorax-chat.png";
        shot.save(out);
        qInfo("screenshot: %s", qPrintable(out));

        // Header gradient at the top: (30, 40, 74) fading to (18, 26, 54).
        QVERIFY(near(shot.pixelColor(200, 1), QColor(30, 40, 74), 6));
        // Background colour between the rows on the left edge.
        QVERIFY(near(shot.pixelColor(2, 300), QColor(4, 6, 16), 4));
        // The user bubble sits at the right: violet over the dark background.
        QWidget* userRow = chat->rowWidget(1);
        TappableBubble* userBubble = userRow->findChild<TappableBubble*>();
        const QPoint userCentre = userBubble->mapTo(m_app->chatWindow(), QPoint(6, userBubble->height() / 2));
        QVERIFY(userCentre.x() > 200);
        const QColor violet = shot.pixelColor(userCentre);
        // Its colour is premultiplied: (155, 89, 182) + (4, 6, 16) × (1 − 115/255).
        QVERIFY2(near(violet, QColor(157, 92, 191), 3), qPrintable(violet.name()));
        // The agent's badge at the left.
        TappableBubble* agentBubble = chat->rowWidget(2)->findChild<TappableBubble*>();
        const QPoint agentLeft = agentBubble->mapTo(m_app->chatWindow(), QPoint(0, 0));
        QVERIFY(agentLeft.x() < 60);
        const QPoint badge = agentLeft + QPoint(-8 - 16, 16);
        QVERIFY2(near(shot.pixelColor(badge), QColor(155, 89, 182), 10),
                 qPrintable(shot.pixelColor(badge).name()));
        // The status line of the panel shows the progress.
        QCOMPARE(chat->viewState().status, QString());
    }

    // A long stored conversation opens at its newest message.
    void chatWindowOpensAtTheNewestMessage()
    {
        std::vector<ChatMessage> history;
        for (int i = 0; i < 60; ++i)
            history.push_back({i % 2 ? "quorax" : "user", "Nachricht " + std::to_string(i),
                               test::localTime(2026, 12, 14, 9, i % 60, 0, 0)});
        QVERIFY(!saveHistoryTo(configFile().replace_filename("messages.json"), history));
        startApp([](Config& c) { c.WindowW = 420, c.WindowH = 500; });
        ChatWindow* win = m_app->chatWindow();
        QVERIFY(QTest::qWaitForWindowExposed(win));
        QScrollBar* bar = m_app->chat()->scrollArea()->verticalScrollBar();
        QTest::qWait(QuoraxApp::kScrollAfterOpen.count() + 100);
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
    }

    // The program's windows are the only ones with its titles: one "Quorax – Chat" in text mode, and
    // no hidden helper window of the toolkit called "Quorax".
    void noOtherWindowCarriesTheTitles()
    {
        const auto titled = [] {
            QProcess tree;
            tree.start("xwininfo", {"-root", "-tree"});
            tree.waitForFinished(5000);
            QMap<QString, int> count;
            for (const QString& line : QString::fromUtf8(tree.readAllStandardOutput()).split('\n')) {
                // "     0x1a00005 "Quorax – Chat": ("quorax" "Quorax Desktop")  430x610+0+0  +150+90"
                const qsizetype open = line.indexOf('"');
                const qsizetype close = open < 0 ? -1 : line.indexOf("\":", open + 1);
                if (close > open)
                    ++count[line.mid(open + 1, close - open - 1)];
            }
            return count;
        };
        const QMap<QString, int> before = titled();
        const QString dir = m_dir->path();
        QVERIFY(QFile::copy(QUORAX_PROGRAM, dir + "/quorax"));
        Config c;
        c.ServerURL = m_server->url().toStdString();
        c.APIKey = "app-key";
        c.DialogMode = false;
        QVERIFY(!c.saveTo(configFile()));
        QProcess proc;
        proc.setProcessChannelMode(QProcess::ForwardedChannels);
        proc.setProcessEnvironment(privateRuntime(dir + "/runtime"));
        proc.start(dir + "/quorax", {});
        QVERIFY(proc.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->texts.isEmpty(), 10000);
        QTRY_COMPARE(titled().value(QStringLiteral("Quorax – Chat")) -
                         before.value(QStringLiteral("Quorax – Chat")),
                     1);
        QCOMPARE(titled().value(QStringLiteral("Quorax")) - before.value(QStringLiteral("Quorax")), 0);
        proc.terminate();
        QVERIFY(proc.waitForFinished(10000));
    }

    void processEndsInOrderOnSigterm()
    {
        // The real program in a folder of its own, since its files live beside it.
        const QString dir = m_dir->path();
        QVERIFY(QFile::copy(QUORAX_PROGRAM, dir + "/quorax"));
        Config c;
        c.ServerURL = m_server->url().toStdString();
        c.APIKey = "plain-at-first";
        c.DialogMode = false;
        c.WindowX = 150, c.WindowY = 90, c.WindowW = 430, c.WindowH = 610;
        QVERIFY(!c.saveTo(configFile()));
        QProcess proc;
        proc.setProcessChannelMode(QProcess::ForwardedChannels);
        proc.setProcessEnvironment(privateRuntime(dir + "/runtime"));
        proc.start(dir + "/quorax", {});
        QVERIFY(proc.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->texts.isEmpty(), 10000); // connected and registered
        // The user moves the window (here through the window manager, as a drag would) once the
        // program has stopped placing it: the saved placement is where it went, not where it started.
        QTest::qWait(2600);
        const auto run = [](const QString& program, const QStringList& args) {
            QProcess p;
            p.start(program, args);
            p.waitForFinished(10000);
            return QString::fromUtf8(p.readAllStandardOutput());
        };
        const QString id = run("xdotool", {"search", "--sync", "--name", "^Quorax – Chat$"}).trimmed();
        QVERIFY(!id.isEmpty() && !id.contains('\n'));
        run("xdotool", {"windowmove", "--sync", id, "260", "170"});
        QTest::qWait(300);
        // Where the window manager put the frame (the client's corner less the frame's left and top
        // extents): what the program is to save.
        const QString info = run("xwininfo", {"-id", id});
        const auto corner = [&info](const char* axis) {
            const QRegularExpression re(QStringLiteral("Absolute upper-left %1:\\s+(-?\\d+)").arg(axis));
            return re.match(info).captured(1).toInt();
        };
        const QStringList extents =
            run("xprop", {"-id", id, "_NET_FRAME_EXTENTS"}).section('=', 1).split(',', Qt::SkipEmptyParts);
        QCOMPARE(extents.size(), 4);
        const QPoint moved(corner("X") - extents[0].trimmed().toInt(),
                           corner("Y") - extents[2].trimmed().toInt());
        QVERIFY2(std::abs(moved.x() - 260) <= 30 && std::abs(moved.y() - 170) <= 30, qPrintable(info));
        ::kill(static_cast<pid_t>(proc.processId()), SIGTERM);
        QVERIFY(proc.waitForFinished(10000));
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(proc.exitCode(), 0);
        const Config saved = loadConfigFrom(configFile());
        QCOMPARE(QPoint(saved.WindowX, saved.WindowY), moved);
        QCOMPARE(saved.WindowW, 430);
        QCOMPARE(saved.WindowH, 610);
        QCOMPARE(saved.APIKey, std::string("plain-at-first"));
    }

    // The program ends in order on SIGTERM while a shell command of the agent runs, an answer is being
    // spoken and the recogniser server it started runs: within 4 s, with exit code 0, and without
    // leaving a child process behind.
    void processEndsDuringAShellCommandAndSpeech()
    {
        const QString dir = m_dir->path();
        QVERIFY(QFile::copy(QUORAX_PROGRAM, dir + "/quorax"));
        QVERIFY(QDir(dir).mkdir("speech-to-text"));
        QVERIFY(QFile::link(FAKE_WHISPER_SERVER, dir + "/speech-to-text/whisper-server"));
        // The server is started only where the command-line program is installed too; here it only
        // has to be there.
        QVERIFY(QFile::link(FAKE_WHISPER_SERVER, dir + "/speech-to-text/whisper-cli"));
        QFile model(dir + "/speech-to-text/ggml-small.bin");
        QVERIFY(model.open(QIODevice::WriteOnly) && model.write("modell") == 6);
        model.close();
        Config c;
        c.ServerURL = m_server->url().toStdString();
        c.APIKey = "app-key";
        c.DialogMode = false;
        c.TTSInTextMode = true;
        QVERIFY(!c.saveTo(configFile()));
        QProcess proc;
        proc.setProcessChannelMode(QProcess::ForwardedChannels);
        QProcessEnvironment env = privateRuntime(dir + "/runtime");
        // Speech reaches a speaker that plays in real time: SDL's file driver.
        env.insert("SDL_AUDIODRIVER", "disk");
        env.insert("SDL_DISKAUDIOFILE", "/dev/null");
        proc.setProcessEnvironment(env);
        proc.start(dir + "/quorax", {});
        QVERIFY(proc.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->texts.isEmpty(), 10000);

        send("{\"type\":\"desktop_command\",\"action\":\"shell_exec\",\"cmd\":\"sleep "
             "30\",\"request_id\":\"s1\"}");
        // The server's speech is not reachable here: the answer is spoken by the local synthesiser.
        send("{\"type\":\"agent_event\",\"event\":\"started\"}");
        for (int i = 0; i < 20; ++i)
            send("{\"type\":\"status\",\"message\":\"Dies ist ein langer Satz, der eine Weile gesprochen "
                 "wird.\","
                 "\"highlight\":true}");
        send("{\"type\":\"agent_event\",\"event\":\"finished\"}");
        QTRY_VERIFY_WITH_TIMEOUT(!descendants(proc.processId(), "sleep 30").isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!descendants(proc.processId(), "espeak-ng").isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(
            !descendants(proc.processId(), dir + "/speech-to-text/whisper-server").isEmpty(), 10000);
        const QStringList children = descendants(proc.processId(), "");

        QElapsedTimer clock;
        clock.start();
        ::kill(static_cast<pid_t>(proc.processId()), SIGTERM);
        QVERIFY(proc.waitForFinished(10000));
        QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(proc.exitCode(), 0);
        // Not one of its children lives on (reparented elsewhere).
        QStringList alive;
        for (const QString& child : children) {
            const QString pid = child.section(' ', 0, 0);
            QFile stat("/proc/" + pid + "/stat");
            if (stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z "))
                alive << child;
        }
        QCOMPARE(alive, QStringList());
    }

    // Dialog mode shows the avatar window at its saved place instead of the chat window; the mode
    // switches trade the windows without saving either placement; ending in dialog mode saves where
    // the avatar is. (It ends the application, as the last test does.)
    void modesTradeTheWindows()
    {
        startApp([](Config& c) {
            c.DialogMode = true;
            c.AvatarX = 300, c.AvatarY = 200;
            c.WindowX = 40, c.WindowY = 50;
        });
        QTRY_VERIFY(m_app->avatarWindow() && m_app->avatarWindow()->isVisible());
        AvatarWindow* avatar = m_app->avatarWindow();
        QCOMPARE(avatar->windowTitle(), QString("Quorax"));
        QCOMPARE(avatar->size(), QSize(260, 260));
        QTRY_COMPARE(avatar->GetAvatarPosition(), QPoint(300, 200));
        QVERIFY(!m_app->chatWindow());
        QCOMPARE(m_app->avatarModeShown(), AvatarMode::Idle);

        m_app->switchToTextMode();
        QTRY_VERIFY(m_app->chatWindow() && m_app->chatWindow()->isVisible());
        QTRY_VERIFY(!avatar->isVisible());
        QVERIFY(!loadConfigFrom(configFile()).DialogMode);
        m_app->switchToDialogMode();
        QTRY_VERIFY(avatar->isVisible());
        QTRY_VERIFY(!m_app->chatWindow()->isVisible());
        QCOMPARE(m_app->avatarWindow(), avatar); // shown again, not made anew
        QVERIFY(loadConfigFrom(configFile()).DialogMode);
        QCOMPARE(loadConfigFrom(configFile()).WindowX, 40);

        avatar->SetAvatarPosition(350, 260);
        QTRY_COMPARE(avatar->GetAvatarPosition(), QPoint(350, 260));
        m_app->shutdown();
        const Config saved = loadConfigFrom(configFile());
        QCOMPARE(saved.AvatarX, 350);
        QCOMPARE(saved.AvatarY, 260);
        QCOMPARE(saved.WindowX, 40); // the chat window's placement is not touched in dialog mode
    }

    // Every desktop command carried out is in the log beside messages.json, its secrets left out;
    // the window "Aktivitäten" opens from the chat's header and from the tray, shows the log newest
    // first and follows new commands while it is open.
    void desktopCommandsAreLoggedAndShown()
    {
        startApp({}, true, true);
        QTRY_COMPARE(m_server->texts.size(), 1);
        // The answer to the command: the halt also sends the server a stop request.
        const auto command = [&](const char* id, const char* action, const char* fields) {
            send(QStringLiteral("{\"type\":\"desktop_command\",\"action\":\"%1\",\"request_id\":\"%2\",%3}")
                     .arg(action, id, fields)
                     .toUtf8()
                     .constData());
            const QByteArray tag = QStringLiteral("\"request_id\":\"%1\"").arg(id).toUtf8();
            QByteArray answer("(keine Antwort)");
            // A missing answer shows as "(keine Antwort)" in the caller's check.
            (void)QTest::qWaitFor(
                [&] {
                    for (const QByteArray& t : m_server->texts)
                        if (t.contains(tag))
                            answer = t;
                    return answer.contains(tag);
                },
                10000);
            return answer;
        };
        QVERIFY(command("a1", "shell_exec", "\"cmd\":\"echo protokoll\"").contains("protokoll"));
        command("a2", "clipboard_set", "\"text\":\"Sommer2024!Geheim\"");
        QVERIFY(command("a3", "clipboard_get", "\"x\":0").contains("Sommer2024!Geheim"));
        m_app->haltDesktop();
        QVERIFY(command("a4", "shell_exec", "\"cmd\":\"echo nie\"").contains("vom Benutzer angehalten"));
        m_app->resumeDesktop();

        const std::filesystem::path file = configFile().replace_filename("activity.jsonl");
        QCOMPARE(m_app->activityLog().path(), file);
        m_app->activityLog().flush();
        const std::string text = readAll(file);
        QVERIFY2(text.find("Som") == std::string::npos, text.c_str());
        QCOMPARE(std::filesystem::status(file).permissions() & std::filesystem::perms::mask,
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const std::vector<ActivityEntry> logged = decodeActivityLines(text);
        QCOMPARE(logged.size(), std::size_t(4));
        QCOMPARE(logged[0].Args.value("cmd", ""), std::string("echo protokoll"));
        QCOMPARE(logged[0].Decision, std::string("allowed"));
        QCOMPARE(logged[1].Args.value("text_length", 0), 17);
        QCOMPARE(logged[2].Action, std::string("clipboard_get"));
        QCOMPARE(logged[2].Args.value("output_length", 0), 17);
        QCOMPARE(logged[3].RequestID, std::string("a4"));
        QCOMPARE(logged[3].Decision, std::string("cancelled"));
        QVERIFY(!logged[3].Ok);

        // From the chat's header.
        QVERIFY(!m_app->activityWindow());
        IconBtn* button = nullptr;
        for (IconBtn* b : m_app->chat()->findChildren<IconBtn*>())
            if (b->accessibleName() == QStringLiteral("Aktivitäten"))
                button = b;
        QVERIFY(button);
        QVERIFY(QTest::qWaitForWindowExposed(m_app->chatWindow()));
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(m_app->activityWindow() && m_app->activityWindow()->loaded());
        ActivityWindow* win = m_app->activityWindow();
        QCOMPARE(int(win->shownRows().size()), 4);
        QVERIFY2(win->shownRows().first().contains(QStringLiteral("echo nie | ⛔ angehalten")),
                 qPrintable(win->shownRows().first()));
        command("a5", "shell_exec", "\"cmd\":\"echo live\"");
        QTRY_COMPARE(int(win->shownRows().size()), 5);
        QVERIFY(win->shownRows().first().contains(QStringLiteral("echo live | ✓ erfolgreich")));

        // Closed, it is told nothing; the tray opens it again with everything.
        win->close();
        QTRY_VERIFY(!m_app->activityWindow());
        command("a6", "shell_exec", "\"cmd\":\"echo zu\"");
        QMenu* menu = m_app->tray()->menu();
        emit menu->aboutToShow();
        QAction* entry = nullptr;
        for (QAction* a : menu->actions())
            if (a->text() == QStringLiteral("📋  Aktivitäten"))
                entry = a;
        QVERIFY(entry);
        entry->trigger();
        QTRY_VERIFY(m_app->activityWindow() && m_app->activityWindow()->loaded());
        QCOMPARE(int(m_app->activityWindow()->shownRows().size()), 6);
        QVERIFY(m_app->activityWindow()->shownRows().first().contains(QStringLiteral("echo zu")));
    }

    // Last: it ends the application's event loop.
    // The data folder deleted while the program runs: the chat says once that the settings and once
    // that the history cannot be saved, however often either is saved; the program goes on, and
    // saving works again once the folder is back. A damaged history at the start is set aside.
    void dataFolderFaultsAreToldOnce()
    {
        const std::filesystem::path dir = configFile().parent_path();
        quorax::test::writeAll(dir / "messages.json", "[{\"role\": \"user\", \"text\": ");
        startApp();
        ChatWidget* chat = m_app->chat();
        QTRY_COMPARE(m_server->texts.size(), 1);
        const auto withPrefix = [&](const char* prefix) {
            QStringList found;
            for (const QString& row : rows(chat))
                if (row.startsWith(QString::fromUtf8(prefix)))
                    found << row;
            return found;
        };
        QTRY_COMPARE(
            withPrefix("status:⚠ Der Chatverlauf war beschädigt und wurde als messages.json.broken-").size(),
            1);
        QVERIFY(!std::filesystem::exists(dir / "messages.json") ||
                !loadHistoryFrom(dir / "messages.json").size());

        std::filesystem::remove_all(dir);
        for (int i = 0; i < 4; ++i) {
            m_app->toggleDebug();
            chat->AddMessage(kRoleUser, "Nachricht " + std::to_string(i));
        }
        chat->flushHistory();
        QTRY_COMPARE(withPrefix("status:⚠ Die Einstellungen können nicht gespeichert werden (").size(), 1);
        QTRY_COMPARE(withPrefix("status:⚠ Der Chatverlauf kann nicht gespeichert werden (").size(), 1);
        QTest::qWait(50);
        QCOMPARE(withPrefix("status:⚠ Die Einstellungen können nicht gespeichert werden (").size(), 1);
        QCOMPARE(withPrefix("status:⚠ Der Chatverlauf kann nicht gespeichert werden (").size(), 1);
        QVERIFY(!m_app->debugMode());

        std::filesystem::create_directories(dir);
        m_app->toggleDebug();
        chat->AddMessage(kRoleUser, "wieder da");
        chat->flushHistory();
        QVERIFY(loadConfigFrom(configFile()).DebugMode);
        const std::vector<ChatMessage> saved = loadHistoryFrom(dir / "messages.json");
        QCOMPARE(saved.size(), std::size_t(5));
        QCOMPARE(saved.back().Text, std::string("wieder da"));
    }

    void shutdownSavesOnceAndQuits()
    {
        startApp([](Config& c) { c.WindowW = 480, c.WindowH = 520; });
        QTRY_COMPARE(m_server->texts.size(), 1);
        ChatWindow* win = m_app->chatWindow();
        QVERIFY(QTest::qWaitForWindowExposed(win));
        win->move(220, 140);
        QTRY_COMPARE(win->outerTopLeft(), QPoint(220, 140));
        m_app->shutdown();
        m_app->shutdown();
        const Config saved = loadConfigFrom(configFile());
        QCOMPARE(saved.WindowX, 220);
        QCOMPARE(saved.WindowY, 140);
        QCOMPARE(saved.WindowW, 480);
        QTRY_VERIFY(m_server->last()->state() == QAbstractSocket::UnconnectedState);
    }
};

QTEST_MAIN(TstApp)
#include "tst_app.moc"
