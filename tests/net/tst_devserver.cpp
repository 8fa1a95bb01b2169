#include "core/json_reader.h"
#include "core/timing.h"
#include "net/http_api.h"
#include "net/ws_client.h"
#include "net/ws_test_support.h"
#include "support/off_thread.h"

#include <QProcess>
#include <QtTest>

#include <future>

using namespace quorax;
using namespace quorax::test;

namespace {

// The answer text of a run: the highlighted fragments that are neither progress nor thoughts.
std::string answerOf(const std::vector<WSMessage>& messages, std::size_t from)
{
    std::string answer;
    for (std::size_t i = from; i < messages.size(); ++i) {
        const WSMessage& m = messages[i];
        if (m.Type == "status" && m.Highlight && !m.Intermediate && !m.Message.starts_with("⏳"))
            answer += m.Message;
    }
    return answer;
}

std::size_t countEvents(const std::vector<WSMessage>& messages, const char* event)
{
    return std::size_t(std::count_if(messages.begin(), messages.end(), [&](const WSMessage& m) {
        return m.Type == "agent_event" && m.Event == event;
    }));
}

} // namespace

// The development server, started as the program it is, against the real client.
class TstDevServer : public QObject
{
    Q_OBJECT

    QProcess m_server;
    QString m_url;

private slots:
    void initTestCase()
    {
        setTimeScaleForTesting(0.01);
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start(DEVSERVER_PROGRAM, {"--port", "0", "--api-key", "dev-key"});
        QVERIFY(m_server.waitForStarted());
        QVERIFY(m_server.waitForReadyRead(10000));
        const QString line = QString::fromUtf8(m_server.readLine()).trimmed();
        QVERIFY2(line.startsWith("quorax-devserver: lauscht auf ws://127.0.0.1:"), qPrintable(line));
        m_url = line.section(' ', -1);
    }
    void cleanupTestCase()
    {
        m_server.kill();
        m_server.waitForFinished();
    }

    void helpSaysWhatItIs()
    {
        QProcess help;
        help.start(DEVSERVER_PROGRAM, {"--help"});
        QVERIFY(help.waitForFinished(10000));
        const QString text = QString::fromUtf8(help.readAllStandardOutput());
        QVERIFY(text.contains("Entwicklungsserver"));
        QVERIFY(text.contains("nicht der Agent des Produkts"));
        QVERIFY(text.contains("--api-key"));
    }

    void taskRunStreamsAnAnswer()
    {
        WSClient client(configFor(m_url, "dev-key"));
        Recorder rec;
        rec.install(client);
        client.Start();
        QTRY_VERIFY(rec.messageCount() >= 1); // ready status after the register message
        QCOMPARE(rec.events().messages[0].Message,
                 std::string("✓ Entwicklungsserver bereit (windows_desktop)"));

        client.SendTask("Hallo Welt");
        QTRY_COMPARE_WITH_TIMEOUT(countEvents(rec.events().messages, "finished"), std::size_t(1), 15000);
        const std::vector<WSMessage> m = rec.events().messages;
        QCOMPARE(m[1].Type, std::string("agent_event"));
        QCOMPARE(m[1].Event, std::string("started"));
        QCOMPARE(m[2].Message, std::string("⏳ Denke nach…"));
        QVERIFY(std::any_of(m.begin(), m.end(), [](const WSMessage& x) { return x.Intermediate; }));
        const std::string answer = answerOf(m, 0);
        QVERIFY2(answer.find("„Hallo Welt“") != std::string::npos, answer.c_str());
        const WSMessage& stats = m[m.size() - 2];
        QCOMPARE(stats.Type, std::string("llm_stats"));
        QVERIFY(stats.DurationMs > 0 && stats.TotalTokens == stats.InputTokens + stats.OutputTokens);
        QCOMPARE(stats.Steps, 1);
    }

    // A register message with the system's facts: the server takes it, writes the facts to its output
    // where it logs the registration, names the system in its greeting, and "/system" asks the client
    // for them again, saying whether they are still those of the registration.
    void registrationCarriesThePlatform()
    {
        platform::PlatformFacts facts;
        facts.os = "linux";
        facts.osName = "Testsystem 7 (Probe)";
        facts.osVersion = "7";
        facts.session = "x11";
        facts.desktop = "GNOME";
        facts.backend = "xcb";
        facts.shell = "/bin/sh";
        facts.locale = "de_DE.UTF-8";
        facts.keyboard = "de";
        facts.monitors = {{"DP-1", 0, 0, 1920, 1080, true, 100},
                          {"HDMI-1", -1280, 0, 1280, 1024, false, 100}};
        WSClient client(configFor(m_url, "dev-key"));
        Recorder rec;
        rec.install(client);
        std::atomic<bool> layoutChanged{false};
        std::vector<std::string> actions;
        client.ReadPlatformFacts = [facts] { return facts; };
        client.OnDesktopCommand = [&](const DesktopCommand& cmd) {
            actions.push_back(cmd.Action);
            platform::PlatformFacts now = facts;
            if (layoutChanged)
                now.keyboard = "us";
            client.SendDesktopResult({cmd.Action, cmd.RequestID, encodePlatformFacts(now), "", "", 0});
        };
        client.Start();
        QTRY_VERIFY(rec.messageCount() >= 1);
        QCOMPARE(
            rec.events().messages[0].Message,
            std::string("✓ Entwicklungsserver bereit (windows_desktop, Testsystem 7 (Probe), x11, /bin/sh)"));
        const QByteArray logged = "quorax-devserver: angemeldet: windows_desktop, platform " +
                                  QByteArray::fromStdString(encodePlatformFacts(facts)) + "\n";
        QByteArray output;
        QTRY_VERIFY2((output += m_server.readAllStandardOutput()).contains(logged), output.constData());

        client.SendTask("/system");
        QTRY_COMPARE_WITH_TIMEOUT(countEvents(rec.events().messages, "finished"), std::size_t(1), 15000);
        const std::size_t from = rec.messageCount();
        layoutChanged = true;
        client.SendTask("/system");
        QTRY_COMPARE_WITH_TIMEOUT(countEvents(rec.events().messages, "finished"), std::size_t(2), 15000);
        const std::vector<WSMessage> m = rec.events().messages;
        QCOMPARE(answerOf(std::vector<WSMessage>(m.begin(), m.begin() + long(from)), 0),
                 "„system_info“: " + encodePlatformFacts(facts) + " (wie bei der Anmeldung)");
        platform::PlatformFacts changed = facts;
        changed.keyboard = "us";
        QCOMPARE(answerOf(m, from),
                 "„system_info“: " + encodePlatformFacts(changed) + " (anders als bei der Anmeldung)");
        QCOMPARE(actions, (std::vector<std::string>{"system_info", "system_info"}));
    }

    void stopEndsARunEarly()
    {
        WSClient client(configFor(m_url, "dev-key"));
        Recorder rec;
        rec.install(client);
        client.Start();
        QTRY_VERIFY(rec.messageCount() >= 1);
        client.SendTask("Bitte eine lange Antwort");
        QTRY_VERIFY(countEvents(rec.events().messages, "started") == 1);
        client.SendStop("");
        QTRY_COMPARE(countEvents(rec.events().messages, "finished"), std::size_t(1));
        const std::vector<WSMessage> m = rec.events().messages;
        QCOMPARE(m[m.size() - 2].Message, std::string("⚠ Vom Benutzer abgebrochen"));
        QVERIFY(std::none_of(m.begin(), m.end(), [](const WSMessage& x) { return x.Type == "llm_stats"; }));
    }

    void slashCommandsBecomeDesktopCommands()
    {
        WSClient client(configFor(m_url, "dev-key"));
        Recorder rec;
        rec.install(client);
        std::vector<DesktopCommand> seen;
        std::mutex seenMutex;
        client.OnDesktopCommand = [&](const DesktopCommand& cmd) {
            {
                std::lock_guard lock(seenMutex);
                seen.push_back(cmd);
            }
            if (cmd.Action == "shell_exec")
                client.SendDesktopResult({cmd.Action, cmd.RequestID, "hallo aus der Shell\n", "", "", 3});
            else
                client.SendDesktopResult(
                    {cmd.Action, cmd.RequestID, "", "", "Fenster nicht gefunden: Rechner", 0});
        };
        client.Start();
        QTRY_VERIFY(rec.messageCount() >= 1);

        client.SendTask("/shell echo hallo");
        QTRY_COMPARE_WITH_TIMEOUT(countEvents(rec.events().messages, "finished"), std::size_t(1), 15000);
        std::size_t from = rec.messageCount();
        client.SendTask("/focus Rechner");
        QTRY_COMPARE_WITH_TIMEOUT(countEvents(rec.events().messages, "finished"), std::size_t(2), 15000);
        client.SendTask("/click 10.5 20 right");
        QTRY_COMPARE_WITH_TIMEOUT(countEvents(rec.events().messages, "finished"), std::size_t(3), 15000);

        const std::vector<WSMessage> m = rec.events().messages;
        const std::string first = answerOf(std::vector<WSMessage>(m.begin(), m.begin() + long(from)), 0);
        QVERIFY2(first.find("hallo aus der Shell") != std::string::npos, first.c_str());
        QVERIFY2(first.find("Exit-Code 3") != std::string::npos, first.c_str());
        const std::string second = answerOf(m, from);
        QVERIFY2(second.find("Fenster nicht gefunden: Rechner") != std::string::npos, second.c_str());

        std::lock_guard lock(seenMutex);
        QCOMPARE(seen.size(), std::size_t(3));
        QCOMPARE(seen[0].Cmd, std::string("echo hallo"));
        QCOMPARE(seen[1].Action, std::string("focus_window"));
        QCOMPARE(seen[1].Text, std::string("Rechner"));
        QCOMPARE(seen[2].Action, std::string("click"));
        QCOMPARE(seen[2].X, 10.5);
        QCOMPARE(seen[2].Button, std::string("right"));
        QVERIFY(seen[0].RequestID != seen[1].RequestID);
    }

    // The commands of the user interface's elements: what each sends, and how a tree is answered (one
    // line per element, so that the next command can name one).
    void uiCommands_data()
    {
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("command"); // action|text|element|scope|depth
        QTest::addColumn<QString>("output");  // the client's answer
        QTest::addColumn<QString>("answer");  // a part of the server's answer
        const QString tree = QStringLiteral(
            "{\"window\":{\"title\":\"Rechner\",\"app\":\"gnome-calculator\"},\"truncated\":false,"
            "\"elements\":[{\"id\":\"e1\",\"role\":\"frame\",\"name\":\"Rechner\"},{\"id\":\"e2\","
            "\"parent\":\"e1\",\"role\":\"push button\",\"name\":\"Gleich\"}]}");
        QTest::newRow("tree of the active window")
            << "/tree"
            << "ui_tree||||0" << tree
            << "UI-Baum von „Rechner“ (gnome-calculator): 2 Elemente, 193 "
               "Bytes JSON.\ne1 frame „Rechner“\ne2 push button „Gleich“";
        QTest::newRow("tree of a window")
            << "/tree Rechner – Taschenrechner"
            << "ui_tree|Rechner – Taschenrechner|||0" << tree << "e2 push button „Gleich“";
        QTest::newRow("desktop") << "/desktoptree 3"
                                 << "ui_tree|||desktop|3"
                                 << "{\"scope\":\"desktop\",\"truncated\":true,\"elements\":[]}"
                                 << "UI-Baum des Desktops: 0 Elemente, 50 Bytes JSON, gekürzt.";
        QTest::newRow("click") << "/uiclick e12"
                               << "ui_click||e12||0"
                               << "Aktion „click“ ausgeführt: e12"
                               << "„ui_click“: Aktion „click“ ausgeführt: e12";
        QTest::newRow("text") << "/uitext e5  Grüße aus Köln – 10 €"
                              << "ui_set_text|Grüße aus Köln – 10 €|e5||0"
                              << "Text gesetzt"
                              << "„ui_set_text“: Text gesetzt";
        QTest::newRow("focus") << "/uifocus e3"
                               << "ui_focus||e3||0"
                               << "Fokus"
                               << "„ui_focus“: Fokus";
        QTest::newRow("select") << "/uiselect e7"
                                << "ui_select||e7||0"
                                << "Ausgewählt"
                                << "„ui_select“: Ausgewählt";
        QTest::newRow("scroll") << "/uiscroll e9"
                                << "ui_scroll_into_view||e9||0"
                                << "Gescrollt"
                                << "„ui_scroll_into_view“: Gescrollt";
    }
    void uiCommands()
    {
        QFETCH(QString, task);
        QFETCH(QString, command);
        QFETCH(QString, output);
        QFETCH(QString, answer);
        WSClient client(configFor(m_url, "dev-key"));
        Recorder rec;
        rec.install(client);
        std::vector<DesktopCommand> seen;
        std::mutex seenMutex;
        client.OnDesktopCommand = [&](const DesktopCommand& cmd) {
            {
                std::lock_guard lock(seenMutex);
                seen.push_back(cmd);
            }
            client.SendDesktopResult({cmd.Action, cmd.RequestID, output.toStdString(), "", "", 0});
        };
        client.Start();
        QTRY_VERIFY(rec.messageCount() >= 1);
        client.SendTask(task.toStdString());
        QTRY_COMPARE_WITH_TIMEOUT(countEvents(rec.events().messages, "finished"), std::size_t(1), 15000);
        const std::string got = answerOf(rec.events().messages, 0);
        QVERIFY2(got.find(answer.toStdString()) != std::string::npos, got.c_str());
        std::lock_guard lock(seenMutex);
        QCOMPARE(seen.size(), std::size_t(1));
        const DesktopCommand& c = seen[0];
        QCOMPARE(QStringList({QString::fromStdString(c.Action), QString::fromStdString(c.Text),
                              QString::fromStdString(c.Element), QString::fromStdString(c.Scope),
                              QString::number(c.Depth)})
                     .join('|'),
                 command);
    }

    // "/a && /b && /c": one command after the other, each once the one before has answered; the answer
    // names every result in order. A failure ends the chain: what follows it is not sent.
    void chainedCommandsRunInTurn()
    {
        WSClient client(configFor(m_url, "dev-key"));
        Recorder rec;
        rec.install(client);
        std::vector<std::string> seen;
        std::mutex seenMutex;
        client.OnDesktopCommand = [&](const DesktopCommand& cmd) {
            {
                std::lock_guard lock(seenMutex);
                seen.push_back(cmd.Action + " " + cmd.Text);
            }
            if (cmd.Text == "Fehlt")
                client.SendDesktopResult(
                    {cmd.Action, cmd.RequestID, "", "", "Fenster nicht gefunden: Fehlt", 0});
            else
                client.SendDesktopResult({cmd.Action, cmd.RequestID, "erledigt: " + cmd.Text, "", "", 0});
        };
        client.Start();
        QTRY_VERIFY(rec.messageCount() >= 1);

        client.SendTask("/focus Editor && /type Grüße – 10 € && /key STRG+S");
        QTRY_COMPARE_WITH_TIMEOUT(countEvents(rec.events().messages, "finished"), std::size_t(1), 15000);
        const std::size_t from = rec.messageCount();
        client.SendTask("/focus Fehlt && /type nie");
        QTRY_COMPARE_WITH_TIMEOUT(countEvents(rec.events().messages, "finished"), std::size_t(2), 15000);

        const std::vector<WSMessage> m = rec.events().messages;
        const std::string first = answerOf(std::vector<WSMessage>(m.begin(), m.begin() + long(from)), 0);
        const std::size_t focus = first.find("erledigt: Editor");
        const std::size_t type = first.find("erledigt: Grüße – 10 €");
        const std::size_t key = first.find("„key_press“");
        QVERIFY2(focus != std::string::npos && type != std::string::npos && key != std::string::npos,
                 first.c_str());
        QVERIFY2(focus < type && type < key, first.c_str());
        const std::string second = answerOf(m, from);
        QVERIFY2(second.find("Fenster nicht gefunden: Fehlt") != std::string::npos, second.c_str());
        QVERIFY2(second.find("nie") == std::string::npos, second.c_str());

        std::lock_guard lock(seenMutex);
        QCOMPARE(seen.size(), std::size_t(4));
        QCOMPARE(seen[0], std::string("focus_window Editor"));
        QCOMPARE(seen[1], std::string("type_text Grüße – 10 €"));
        QCOMPARE(seen[2].substr(0, 10), std::string("key_press "));
        QCOMPARE(seen[3], std::string("focus_window Fehlt"));
    }

    void wrongTokenGetsAnError()
    {
        WSClient client(configFor(m_url, "falsch"));
        Recorder rec;
        rec.install(client);
        client.Start();
        QTRY_VERIFY(rec.messageCount() >= 1);
        QCOMPARE(rec.events().messages[0].Type, std::string("error"));
        QCOMPARE(rec.events().messages[0].Message, std::string("Ungültiger API-Schlüssel"));
    }

    void httpApi()
    {
        const std::string base = wsURLToHTTPS(m_url.toStdString());
        const Result<QByteArray> voices =
            offThread([base] { return quoraxHTTP("GET", base + "/api/tts/voices", "dev-key"); });
        QVERIFY2(voices.ok(), voices.error().text().c_str());
        const Json list = parseJson(voices->toStdString());
        QVERIFY(list.is_array() && list.size() >= 2);
        QVERIFY(list[0]["name"].get<std::string>().starts_with("de-DE-"));

        const Result<QByteArray> refused =
            offThread([base] { return quoraxHTTP("GET", base + "/api/tts/voices", "falsch"); });
        QCOMPARE(refused.error().text(), std::string("HTTP 401"));

        const std::string url = m_url.toStdString();
        QVERIFY(!offThread([url] { return testConnection(url); }));
    }
};

QTEST_GUILESS_MAIN(TstDevServer)
#include "tst_devserver.moc"
