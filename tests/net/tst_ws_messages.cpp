#include "core/json_reader.h"
#include "net/agent_events.h"
#include "net/http_api.h"
#include "net/ws_messages.h"

#include <QtTest>

using namespace quorax;

namespace {
QByteArray q(const std::string& s)
{
    return QByteArray::fromStdString(s);
}
} // namespace

class TstWsMessages : public QObject
{
    Q_OBJECT

private slots:
    // What each server message means to the program: one row per case of the message table, missing
    // fields and unknown types included.
    void meaning_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("event");
        const auto row = [](const char* name, const char* json, const char* event) {
            QTest::newRow(name) << QByteArray(json) << QString::fromUtf8(event);
        };
        row("progress", "{\"type\":\"status\",\"message\":\"⏳ Denke nach…\",\"highlight\":true}",
            "progress:⏳ Denke nach…");
        row("progress wins over intermediate",
            "{\"type\":\"status\",\"message\":\"⏳ x\",\"highlight\":true,\"intermediate\":true}",
            "progress:⏳ x");
        row("thought",
            "{\"type\":\"status\",\"message\":\"Gedanke\",\"highlight\":true,\"intermediate\":true}",
            "thought:Gedanke");
        row("answer", "{\"type\":\"status\",\"message\":\"Hallo\",\"highlight\":true}", "answer:Hallo");
        row("cross", "{\"type\":\"status\",\"message\":\"❌ Fehler\"}", "notice:❌ Fehler");
        row("warning with variant selector", "{\"type\":\"status\",\"message\":\"⚠\\ufe0f langsam\"}",
            "notice:⚠\xef\xb8\x8f langsam");
        row("other status", "{\"type\":\"status\",\"message\":\"✓ nur im Debug-Modus\"}",
            "debug:✓ nur im Debug-Modus");
        row("hourglass not highlighted", "{\"type\":\"status\",\"message\":\"⏳ x\"}", "debug:⏳ x");
        row("empty status", "{\"type\":\"status\",\"message\":\"\",\"highlight\":true}", "");
        row("status without message", "{\"type\":\"status\",\"highlight\":true}", "");
        row("error", "{\"type\":\"error\",\"message\":\"kaputt\"}", "error:kaputt");
        row("error without message", "{\"type\":\"error\"}", "error:");
        row("stats",
            "{\"type\":\"llm_stats\",\"duration_ms\":12345,\"input_tokens\":1000,\"output_tokens\":200,"
            "\"total_tokens\":1200,\"steps\":3}",
            "stats:⏱ 12.3s · 1000 → 200 Tokens · 3 Schritte");
        row("stats, one step", "{\"type\":\"llm_stats\",\"duration_ms\":50,\"steps\":1}",
            "stats:⏱ 0.1s · 1 Schritt");
        row("stats without fields", "{\"type\":\"llm_stats\"}", "stats:⏱ 0.0s");
        row("started", "{\"type\":\"agent_event\",\"event\":\"started\"}", "started");
        row("finished", "{\"type\":\"agent_event\",\"event\":\"finished\"}", "finished");
        row("other agent event", "{\"type\":\"agent_event\",\"event\":\"paused\"}", "");
        row("agent event without event", "{\"type\":\"agent_event\"}", "");
        row("wake word in data", "{\"type\":\"wakeword_result\",\"text\":\"hallo\",\"data\":\"true\"}",
            "wake:hallo:1");
        row("wake word by highlight", "{\"type\":\"wakeword_result\",\"text\":\"b\",\"highlight\":true}",
            "wake:b:1");
        row("no wake word", "{\"type\":\"wakeword_result\",\"text\":\"a\",\"data\":\"false\"}", "wake:a:0");
        row("transcript", "{\"type\":\"voice_transcript\",\"text\":\"Öffne den Rechner\"}",
            "transcript:Öffne den Rechner");
        row("transcript without text", "{\"type\":\"voice_transcript\"}", "transcript:");
        row("desktop command",
            "{\"type\":\"desktop_command\",\"action\":\"click\",\"x\":5,\"request_id\":\"r1\"}",
            "command:click:r1");
        row("ping", "{\"type\":\"ping\"}", "");
        row("cpu", "{\"type\":\"cpu\",\"message\":\"42\"}", "");
        row("unknown type", "{\"type\":\"surprise\",\"message\":\"x\"}", "");
        row("type in other case", "{\"type\":\"Status\",\"message\":\"x\",\"highlight\":true}", "");
        row("no type", "{\"message\":\"ohne Typ\"}", "");
    }
    void meaning()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, event);
        const std::optional<WSMessage> m = decodeWSMessage(json.toStdString());
        QVERIFY(m);
        const std::optional<agent::Event> e = agent::interpret(*m);
        const auto describe = [](const agent::Event& ev) -> std::string {
            return std::visit(
                [](const auto& x) -> std::string {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, agent::Progress>)
                        return "progress:" + x.text;
                    else if constexpr (std::is_same_v<T, agent::Thought>)
                        return "thought:" + x.text;
                    else if constexpr (std::is_same_v<T, agent::AnswerText>)
                        return "answer:" + x.text;
                    else if constexpr (std::is_same_v<T, agent::Notice>)
                        return "notice:" + x.text;
                    else if constexpr (std::is_same_v<T, agent::DebugNote>)
                        return "debug:" + x.text;
                    else if constexpr (std::is_same_v<T, agent::Stats>)
                        return "stats:" + x.line;
                    else if constexpr (std::is_same_v<T, agent::ServerError>)
                        return "error:" + x.message;
                    else if constexpr (std::is_same_v<T, agent::Started>)
                        return "started";
                    else if constexpr (std::is_same_v<T, agent::Finished>)
                        return "finished";
                    else if constexpr (std::is_same_v<T, agent::WakeWord>)
                        return "wake:" + x.text + (x.detected ? ":1" : ":0");
                    else if constexpr (std::is_same_v<T, agent::VoiceTranscript>)
                        return "transcript:" + x.text;
                    else
                        return "command:" + x.command.Action + ":" + x.command.RequestID;
                },
                ev);
        };
        QCOMPARE(QString::fromStdString(e ? describe(*e) : std::string()), event);
        QCOMPARE(agent::isKeepAlive(*m), m->Type == "ping");
        const bool own =
            event.startsWith("wake:") || event.startsWith("transcript:") || event.startsWith("command:");
        QCOMPARE(agent::hasOwnHandler(*m), own);
    }

    void outboundBytes()
    {
        QCOMPARE(q(encodeRegister("k<&>")),
                 QByteArray("{\"client_type\":\"windows_desktop\",\"token\":\"k\\u003c\\u0026\\u003e\","
                            "\"type\":\"register\"}"));
        QCOMPARE(q(encodeTask("Öffne \"x\"\n", "key")),
                 QByteArray("{\"text\":\"Öffne \\\"x\\\"\\n\",\"token\":\"key\",\"type\":\"task\"}"));
        QCOMPARE(q(encodeTask("a\xff", "")),
                 QByteArray("{\"text\":\"a\\ufffd\",\"token\":\"\",\"type\":\"task\"}"));
        QCOMPARE(q(encodeStop("", "key")),
                 QByteArray("{\"action\":\"stop\",\"token\":\"key\",\"type\":\"control\"}"));
        QCOMPARE(
            q(encodeStop("a1", "key")),
            QByteArray("{\"action\":\"stop\",\"agent_id\":\"a1\",\"token\":\"key\",\"type\":\"control\"}"));
        QCOMPARE(q(encodeDesktopResult({"shell", "r-1", "out", "", "", -3}, "key")),
                 QByteArray(
                     "{\"action\":\"shell\",\"data\":\"\",\"error\":\"\",\"exit_code\":-3,\"output\":\"out\","
                     "\"request_id\":\"r-1\",\"token\":\"key\",\"type\":\"desktop_result\"}"));
    }

    // The register message with the system's facts: the plain message's keys and values as they were,
    // the facts as the object "platform" among them, its keys in their fixed order and its texts
    // escaped like every other.
    void registerWithPlatform()
    {
        platform::PlatformFacts f;
        f.os = "linux";
        f.osName = "Debian \"bookworm\" <12>";
        f.osVersion = "12";
        f.session = "x11";
        f.desktop = "ubuntu:GNOME";
        f.backend = "xcb";
        f.shell = "/bin/sh";
        f.locale = "de_DE.UTF-8";
        f.keyboard = "de(nodeadkeys),us";
        f.monitors = {{"DP-1", 0, 0, 2560, 1440, true, 125}, {"HDMI-1", -1920, 120, 1920, 1080, false, 100}};
        const QByteArray facts =
            "{\"os\":\"linux\",\"os_name\":\"Debian \\\"bookworm\\\" "
            "\\u003c12\\u003e\",\"os_version\":\"12\","
            "\"session\":\"x11\",\"desktop\":\"ubuntu:GNOME\",\"backend\":\"xcb\",\"shell\":\"/bin/sh\","
            "\"locale\":\"de_DE.UTF-8\",\"keyboard\":\"de(nodeadkeys),us\",\"monitors\":["
            "{\"name\":\"DP-1\",\"x\":0,\"y\":0,\"width\":2560,\"height\":1440,\"primary\":true,\"scale\":"
            "125},"
            "{\"name\":\"HDMI-1\",\"x\":-1920,\"y\":120,\"width\":1920,\"height\":1080,\"primary\":false,"
            "\"scale\":100}]}";
        QCOMPARE(q(encodePlatformFacts(f)), facts);
        QCOMPARE(q(encodeRegister("k<&>", f)),
                 "{\"client_type\":\"windows_desktop\",\"platform\":" + facts +
                     ",\"token\":\"k\\u003c\\u0026\\u003e\",\"type\":\"register\"}");
        QCOMPARE(q(encodeRegister("k", std::nullopt)),
                 QByteArray("{\"client_type\":\"windows_desktop\",\"token\":\"k\",\"type\":\"register\"}"));
        // Facts the system does not tell: empty texts and no monitors, every key still there.
        QCOMPARE(
            q(encodePlatformFacts({})),
            QByteArray("{\"os\":\"\",\"os_name\":\"\",\"os_version\":\"\",\"session\":\"\",\"desktop\":\"\","
                       "\"backend\":\"\",\"shell\":\"\",\"locale\":\"\",\"keyboard\":\"\",\"monitors\":[]}"));

        // As a server reads it: the plain keys unchanged beside "platform".
        const Json reg = parseJson(encodeRegister("tok", f));
        QVERIFY(reg.is_object());
        QCOMPARE(reg.size(), std::size_t(4));
        QCOMPARE(reg["client_type"].get<std::string>(), std::string("windows_desktop"));
        QCOMPARE(reg["token"].get<std::string>(), std::string("tok"));
        QCOMPARE(reg["type"].get<std::string>(), std::string("register"));
        QCOMPARE(reg["platform"], parseJson(encodePlatformFacts(f)));
        QCOMPARE(reg["platform"]["os_name"].get<std::string>(), f.osName);
        QCOMPARE(reg["platform"]["monitors"][1]["x"].get<int>(), -1920);
    }

    void decoding_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("status") << QByteArray(
                                       "{\"type\":\"status\",\"message\":\"Hallo\",\"highlight\":true}")
                                << true;
        QTest::newRow("no type") << QByteArray("{\"message\":\"x\"}") << true;
        QTest::newRow("unknown keys") << QByteArray("{\"type\":\"t\",\"zzz\":[1,{\"a\":2}]}") << true;
        QTest::newRow("nulls") << QByteArray("{\"type\":null,\"x\":null,\"highlight\":null}") << true;
        QTest::newRow("x as string") << QByteArray("{\"type\":\"desktop_command\",\"x\":\"10\"}") << false;
        QTest::newRow("amount as float")
            << QByteArray("{\"type\":\"desktop_command\",\"amount\":1.5}") << false;
        QTest::newRow("highlight as string")
            << QByteArray("{\"type\":\"status\",\"highlight\":\"true\"}") << false;
        QTest::newRow("type as number") << QByteArray("{\"type\":5}") << false;
        QTest::newRow("array") << QByteArray("[{\"type\":\"status\"}]") << false;
        QTest::newRow("string") << QByteArray("\"status\"") << false;
        QTest::newRow("null") << QByteArray("null") << false;
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("syntax") << QByteArray("{\"type\":\"status\"") << false;
        QTest::newRow("invalid utf-8 in a string")
            << QByteArray("{\"type\":\"status\",\"message\":\"a\xfe\"}") << true;
    }
    void decoding()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, decodes);
        QCOMPARE(decodeWSMessage(text.toStdString()).has_value(), decodes);
    }

    void decodedFields()
    {
        const auto msg = decodeWSMessage("{\"TYPE\":\"desktop_command\",\"Action\":\"drag\",\"request_id\":"
                                         "\"r9\",\"x\":10.75,\"Y\":-2,\"x2\":3e2,\"y2\":0,"
                                         "\"button\":\"right\",\"text\":\"ä\",\"key\":\"ctrl+c\",\"cmd\":"
                                         "\"ls\",\"url\":\"u\",\"amount\":-4,\"direction\":\"up\","
                                         "\"width\":640,\"height\":480,\"window_id\":\"0x1\",\"duration_ms\":"
                                         "50,\"input_tokens\":1,\"output_tokens\":2,"
                                         "\"total_tokens\":3,\"steps\":4,\"event\":\"e\",\"data\":\"d\","
                                         "\"intermediate\":true,\"message\":\"m\","
                                         "\"Scale_Width\":1280,\"scale_height\":800,\"unknown_key\":[1,2]}");
        QVERIFY(msg);
        QCOMPARE(msg->Type, std::string("desktop_command"));
        QCOMPARE(msg->DurationMs, 50);
        QCOMPARE(msg->Steps, 4);
        QVERIFY(msg->Intermediate);
        const DesktopCommand& cmd = msg->Command;
        DesktopCommand expected{"drag",   "r9", 10.75, -2, 300,  0,   "right", "ä",
                                "ctrl+c", "ls", "u",   -4, "up", 640, 480,     "0x1"};
        // The keys beyond the specified ones; "duration_ms" serves both records.
        expected.DurationMs = 50;
        expected.ScaleWidth = 1280;
        expected.ScaleHeight = 800;
        QVERIFY(cmd == expected);
    }

    void serverToURL_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("host and port") << "host:8443"
                                       << "wss://host:8443/ws";
        QTest::newRow("trimmed") << "  10.0.0.5 \n"
                                 << "wss://10.0.0.5/ws";
        QTest::newRow("http keeps scheme") << "http://host"
                                           << "http://host/ws";
        QTest::newRow("https keeps scheme") << "https://host:9/"
                                            << "https://host:9/";
        QTest::newRow("path kept") << "ws://host/agent/socket"
                                   << "ws://host/agent/socket";
        QTest::newRow("path without scheme") << "host/x"
                                             << "wss://host/x";
        QTest::newRow("empty") << ""
                               << "wss:///ws";
        QTest::newRow("already complete") << "wss://192.0.2.10/ws"
                                          << "wss://192.0.2.10/ws";
    }
    void serverToURL()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(quorax::serverToURL(input.toStdString())), expected);
    }

    void urlToHost_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("default") << "wss://192.0.2.10/ws"
                                 << "192.0.2.10";
        QTest::newRow("ws") << "ws://h:1/ws"
                            << "h:1";
        QTest::newRow("https") << "https://h/ws"
                               << "h";
        QTest::newRow("other path") << "wss://h/agent"
                                    << "h/agent";
        QTest::newRow("only one /ws") << "wss://h/ws/ws"
                                      << "h/ws";
    }
    void urlToHost()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(quorax::urlToHost(url.toStdString())), expected);
    }

    void wsURLToHTTPS_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("default") << "wss://192.0.2.10/ws"
                                 << "https://192.0.2.10";
        QTest::newRow("ws") << "ws://h:8080/ws"
                            << "http://h:8080";
        QTest::newRow("trailing slash after /ws") << "wss://h/ws/"
                                                  << "https://h/ws";
        QTest::newRow("http stays") << "http://h/ws"
                                    << "http://h";
        QTest::newRow("http slash") << "http://h/"
                                    << "http://h";
        QTest::newRow("other path") << "wss://h/agent"
                                    << "https://h/agent";
    }
    void wsURLToHTTPS()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(quorax::wsURLToHTTPS(url.toStdString())), expected);
    }

    void dialURL()
    {
        QCOMPARE(quorax::dialURL("https://h/ws"), std::string("wss://h/ws"));
        QCOMPARE(quorax::dialURL("http://h/ws"), std::string("ws://h/ws"));
        QCOMPARE(quorax::dialURL("wss://h/ws"), std::string("wss://h/ws"));
        QCOMPARE(quorax::dialURL("HTTPS://h/ws"), std::string("HTTPS://h/ws"));
    }
};

QTEST_APPLESS_MAIN(TstWsMessages)
#include "tst_ws_messages.moc"
