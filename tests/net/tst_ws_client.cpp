#include "core/json_reader.h"
#include "core/task_runner.h"
#include "core/timing.h"
#include "net/websocket.h"
#include "net/ws_client.h"
#include "net/ws_test_support.h"

#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <thread>

using namespace quorax;
using namespace quorax::test;

namespace {} // namespace

class TstWsClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setTimeScaleForTesting(0.01); }

    void reconnectDelays()
    {
        QCOMPARE(reconnectDelay(1).count(), 6000);
        QCOMPARE(reconnectDelay(2).count(), 12000);
        QCOMPARE(reconnectDelay(3).count(), 24000);
        QCOMPARE(reconnectDelay(4).count(), 48000);
        QCOMPARE(reconnectDelay(5).count(), 60000);
        QCOMPARE(reconnectDelay(100).count(), 60000);
    }

    void registersAndSendsExactBytes()
    {
        WsTestServer server;
        QVERIFY(server.listen());
        auto cfg = configFor(server.url(), "k<&>");
        WSClient client(cfg);
        Recorder rec;
        rec.install(client);
        client.Start();
        QTRY_COMPARE(server.texts.size(), 1);
        QCOMPARE(server.texts[0],
                 QByteArray("{\"client_type\":\"windows_desktop\",\"token\":\"k\\u003c\\u0026\\u003e\","
                            "\"type\":\"register\"}"));
        QCOMPARE(server.paths, QStringList{"/ws"});
        QTRY_VERIFY(client.isConnected());
        QCOMPARE(rec.events().connected, (std::vector<bool>{false, true}));

        // The token is read at every send.
        cfg->update([](Config& c) { c.APIKey = "neu"; });
        client.SendTask("Wie spät ist es? <jetzt>");
        client.SendStop("");
        client.SendDesktopResult({"screenshot", "req-7", "", "iVBOR", "", 0});
        client.SendDesktopResult({"shell", "req-8", "a\nb", "", "fehlgeschlagen", 2});
        QTRY_COMPARE(server.texts.size(), 5);
        QCOMPARE(
            server.texts[1],
            QByteArray(
                "{\"text\":\"Wie spät ist es? \\u003cjetzt\\u003e\",\"token\":\"neu\",\"type\":\"task\"}"));
        QCOMPARE(server.texts[2], QByteArray("{\"action\":\"stop\",\"token\":\"neu\",\"type\":\"control\"}"));
        QCOMPARE(server.texts[3],
                 QByteArray("{\"action\":\"screenshot\",\"data\":\"iVBOR\",\"error\":\"\",\"exit_code\":0,"
                            "\"output\":\"\",\"request_id\":\"req-7\",\"token\":\"neu\","
                            "\"type\":\"desktop_result\"}"));
        QCOMPARE(server.texts[4],
                 QByteArray("{\"action\":\"shell\",\"data\":\"\",\"error\":\"fehlgeschlagen\","
                            "\"exit_code\":2,\"output\":\"a\\nb\",\"request_id\":\"req-8\","
                            "\"token\":\"neu\",\"type\":\"desktop_result\"}"));
    }

    // With a reader of the system's facts, every register message carries them as "platform" beside
    // its plain keys; they are read on the client's thread, anew for every connection.
    void registersWithThePlatformFacts()
    {
        WsTestServer server;
        QVERIFY(server.listen());
        WSClient client(configFor(server.url(), "k"));
        Recorder rec;
        rec.install(client);
        QThread* const testThread = QThread::currentThread();
        std::atomic<int> reads{0};
        std::atomic<int> readsOnTestThread{0};
        client.ReadPlatformFacts = [&] {
            if (QThread::currentThread() == testThread)
                ++readsOnTestThread;
            platform::PlatformFacts f;
            f.os = "linux";
            f.osName = "Lauf " + std::to_string(++reads);
            f.shell = "/bin/sh";
            f.monitors = {{"DP-1", 0, 0, 1920, 1080, true, 100}};
            return f;
        };
        client.Start();
        QTRY_COMPARE(server.texts.size(), 1);
        const Json first = parseJson(server.texts[0].toStdString());
        QVERIFY2(first.is_object(), server.texts[0].constData());
        std::vector<std::string> keys;
        for (const auto& [key, value] : first.items())
            keys.push_back(key);
        QCOMPARE(keys, (std::vector<std::string>{"client_type", "platform", "token", "type"}));
        QCOMPARE(first["client_type"].get<std::string>(), std::string("windows_desktop"));
        QCOMPARE(first["token"].get<std::string>(), std::string("k"));
        QCOMPARE(first["type"].get<std::string>(), std::string("register"));
        std::vector<std::string> platformKeys;
        for (const auto& [key, value] : first["platform"].items())
            platformKeys.push_back(key);
        QCOMPARE(platformKeys,
                 (std::vector<std::string>{"os", "os_name", "os_version", "session", "desktop", "backend",
                                           "shell", "locale", "keyboard", "monitors"}));
        QCOMPARE(first["platform"]["os_name"].get<std::string>(), std::string("Lauf 1"));
        QCOMPARE(first["platform"]["monitors"][0]["width"].get<int>(), 1920);

        // The server goes away and comes back: the new connection registers with facts read again.
        server.last()->close(QWebSocketProtocol::CloseCodeGoingAway, "Neustart");
        QTRY_COMPARE(server.texts.size(), 2);
        const Json second = parseJson(server.texts[1].toStdString());
        QCOMPARE(second["platform"]["os_name"].get<std::string>(), std::string("Lauf 2"));
        QCOMPARE(second["token"].get<std::string>(), std::string("k"));
        QCOMPARE(reads.load(), 2);
        QCOMPARE(readsOnTestThread.load(), 0);
        QCOMPARE(rec.events().connected, (std::vector<bool>{false, true, false, true}));
    }

    void queuedWhileDisconnectedGoOutInOrderUpToTheLimit()
    {
        const quint16 port = freePort();
        auto cfg = configFor(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port));
        WSClient client(cfg);
        Recorder rec;
        rec.install(client);
        client.Start();
        QTRY_VERIFY(rec.attempts() >= 1);
        for (int i = 0; i < 70; ++i)
            client.SendTask("t" + std::to_string(i));

        WsTestServer server;
        QVERIFY(server.listen(port));
        QTRY_COMPARE_WITH_TIMEOUT(server.texts.size(), 65, 10000);
        for (int i = 0; i < 64; ++i)
            QVERIFY2(server.texts[i].startsWith("{\"text\":\"t" + QByteArray::number(i) + "\""),
                     server.texts[i].constData());
        QVERIFY(server.texts[64].contains("\"type\":\"register\""));
        QTest::qWait(100);
        QCOMPARE(server.texts.size(), 65);
    }

    void unreachableServerBacksOff()
    {
        auto cfg = configFor(QStringLiteral("ws://127.0.0.1:%1/ws").arg(freePort()));
        WSClient client(cfg);
        Recorder rec;
        rec.install(client);
        client.Start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.attempts(), std::size_t(7), 10000);
        client.Stop();
        const std::vector<qint64> at = rec.events().connectedAt;
        const qint64 expected[] = {60, 120, 240, 480, 600, 600}; // 6, 12, 24, 48, 60, 60 s scaled
        for (int i = 0; i < 6; ++i) {
            const qint64 gap = at[i + 1] - at[i];
            // The attempts are reported by posting to this thread, which takes them in its next turn
            // of the event loop (up to 10 ms apart while QTRY waits).
            QVERIFY2(gap >= expected[i] - 15 && gap < expected[i] + 250,
                     qPrintable(QStringLiteral("wait %1: %2 ms").arg(i + 1).arg(gap)));
        }
        QCOMPARE(rec.connects(), std::size_t(0));
    }

    void attemptCountIsNeverReset()
    {
        // Every connection succeeds and is dropped at once by the server: the waits still grow.
        WsTestServer server;
        QVERIFY(server.listen());
        QList<qint64> connectedAt;
        QElapsedTimer clock;
        clock.start();
        connect(&server.server, &QWebSocketServer::newConnection, this, [&] {
            connectedAt.push_back(clock.elapsed());
            QTimer::singleShot(0, server.last(), [s = server.last()] { s->abort(); });
        });
        WSClient client(configFor(server.url()));
        Recorder rec;
        rec.install(client);
        client.Start();
        QTRY_COMPARE_WITH_TIMEOUT(connectedAt.size(), 7, 10000);
        client.Stop();
        const qint64 expected[] = {60, 120, 240, 480, 600, 600};
        for (int i = 0; i < 6; ++i) {
            const qint64 gap = connectedAt[i + 1] - connectedAt[i];
            // The attempts are reported by posting to this thread, which takes them in its next turn
            // of the event loop (up to 10 ms apart while QTRY waits).
            QVERIFY2(gap >= expected[i] - 15 && gap < expected[i] + 250,
                     qPrintable(QStringLiteral("wait %1: %2 ms").arg(i + 1).arg(gap)));
        }
    }

    void routing()
    {
        WsTestServer server;
        QVERIFY(server.listen());
        WSClient client(configFor(server.url()));
        Recorder rec;
        rec.install(client);
        client.Start();
        QTRY_COMPARE(server.texts.size(), 1);
        QWebSocket* s = server.last();
        const char* inbound[] = {
            "{\"type\":\"wakeword_result\",\"data\":\"true\",\"text\":\"hallo\"}",
            "{\"type\":\"wakeword_result\",\"data\":\"True\",\"text\":\"a\"}",
            "{\"type\":\"wakeword_result\",\"highlight\":true,\"text\":\"b\"}",
            "{\"type\":\"voice_transcript\",\"text\":\"Öffne den Rechner\"}",
            "{\"type\":\"ping\"}",
            "{\"type\":\"desktop_command\",\"action\":\"click\",\"request_id\":\"r1\",\"x\":10.9,\"y\":20}",
            "{\"type\":\"desktop_command\",\"action\":\"click\",\"x\":\"10\"}",
            "{\"message\":\"ohne Typ\"}",
            "[1,2]",
            "kein json",
            "",
            "{\"Type\":\"status\",\"Message\":\"Hallo\",\"HighLight\":true}",
        };
        for (const char* text : inbound)
            s->sendTextMessage(QString::fromUtf8(text));
        s->sendBinaryMessage(QByteArray("RIFF-audio"));
        s->sendBinaryMessage(QByteArray());
        s->sendTextMessage("{\"type\":\"agent_event\",\"event\":\"finished\"}");
        QTRY_COMPARE(rec.messageCount(), std::size_t(3));

        {
            const Events r = rec.events();
            QCOMPARE(r.wake.size(), std::size_t(3));
            QCOMPARE(r.wake[0], std::make_pair(std::string("hallo"), true));
            QCOMPARE(r.wake[1], std::make_pair(std::string("a"), false));
            QCOMPARE(r.wake[2], std::make_pair(std::string("b"), true));
            QCOMPARE(r.transcripts, std::vector<std::string>{"Öffne den Rechner"});
            QCOMPARE(r.messages[0].Type, std::string());
            QCOMPARE(r.messages[0].Message, std::string("ohne Typ"));
            QCOMPARE(r.messages[1].Type, std::string("status"));
            QVERIFY(r.messages[1].Highlight);
            QCOMPARE(r.messages[2].Event, std::string("finished"));
            QCOMPARE(r.audio.size(), std::size_t(2));
            QCOMPARE(r.audio[0], QByteArray("RIFF-audio"));
            QVERIFY(r.audio[1].isEmpty());
        }
        QTRY_COMPARE(rec.events().commands.size(), std::size_t(1));
        const DesktopCommand cmd = rec.events().commands.at(0);
        QCOMPARE(cmd.Action, std::string("click"));
        QCOMPARE(cmd.RequestID, std::string("r1"));
        QCOMPARE(cmd.X, 10.9);
        // Every handler ran on the thread that owns the client.
        QCOMPARE(rec.events().foreignThread, std::size_t(0));
    }

    void desktopCommandsRunSideBySide()
    {
        WsTestServer server;
        QVERIFY(server.listen());
        // The client hands each command on at once; the program runs them as tasks side by side.
        TaskRunner tasks;
        WSClient client(configFor(server.url()));
        const auto endTasks = qScopeGuard([&] { tasks.shutdown(); });
        client.OnDesktopCommand = [&client, &tasks](DesktopCommand cmd) {
            tasks.start([&client, cmd](DoneSignal&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(cmd.X)));
                client.SendDesktopResult({cmd.Action, cmd.RequestID, "fertig", "", "", 0});
            });
        };
        client.Start();
        QTRY_COMPARE(server.texts.size(), 1);
        server.last()->sendTextMessage(
            "{\"type\":\"desktop_command\",\"action\":\"slow\",\"request_id\":\"a\",\"x\":400}");
        server.last()->sendTextMessage(
            "{\"type\":\"desktop_command\",\"action\":\"fast\",\"request_id\":\"b\",\"x\":1}");
        QTRY_COMPARE(server.texts.size(), 3);
        QVERIFY(server.texts[1].contains("\"request_id\":\"b\""));
        QVERIFY(server.texts[2].contains("\"request_id\":\"a\""));
    }

    void stopDuringHandshakeReportsNothing()
    {
        QTcpSocket* pending = nullptr;
        QByteArray pendingRequest;
        RawServer server([&](QTcpSocket* s, const QByteArray& req) {
            pending = s;
            pendingRequest = req;
        });
        auto client = std::make_unique<WSClient>(configFor(server.url()));
        Recorder rec;
        rec.install(*client);
        client->Start();
        QTRY_VERIFY(pending);
        client->Stop();
        // The handshake completes after Stop: the client closes the connection without a report.
        pending->write(upgradeResponse(pendingRequest) +
                       serverFrame(1, "{\"type\":\"status\",\"message\":\"x\"}"));
        QTRY_COMPARE(server.disconnects, 1);
        QTest::qWait(100);
        QCOMPARE(rec.connects(), std::size_t(0));
        QCOMPARE(rec.messageCount(), std::size_t(0));
        QCOMPARE(rec.attempts(), std::size_t(1));
        QCOMPARE(server.connections, 1);
        client.reset();
    }

    void stopEndsTheConnectionAndTheReports()
    {
        RawServer server([](QTcpSocket* s, const QByteArray& req) { s->write(upgradeResponse(req)); });
        WSClient client(configFor(server.url()));
        Recorder rec;
        rec.install(client);
        client.Start();
        QTRY_VERIFY(!server.afterRequest.isEmpty() &&
                    !server.afterRequest[0].isEmpty()); // the register message
        const QByteArray beforeStop = server.afterRequest[0];
        client.Stop();
        QTRY_COMPARE(server.disconnects, 1);
        // No close frame: nothing followed the register message.
        QCOMPARE(server.afterRequest[0], beforeStop);
        client.SendTask("nach Stop");
        QTest::qWait(100);
        QCOMPARE(rec.events().connected, (std::vector<bool>{false, true}));
        QCOMPARE(server.connections, 1);
    }

    void serverPingsAreAnsweredAndCloseFramesReconnect()
    {
        WsTestServer server;
        QVERIFY(server.listen());
        WSClient client(configFor(server.url()));
        Recorder rec;
        rec.install(client);
        client.Start();
        QTRY_COMPARE(server.texts.size(), 1);
        QSignalSpy pong(server.last(), &QWebSocket::pong);
        server.last()->ping("abc");
        QTRY_COMPARE(pong.count(), 1);
        QCOMPARE(pong.at(0).at(1).toByteArray(), QByteArray("abc"));

        QSignalSpy disconnected(server.last(), &QWebSocket::disconnected);
        server.last()->close(QWebSocketProtocol::CloseCodeGoingAway, "Neustart");
        QTRY_COMPARE(disconnected.count(), 1);
        QTRY_COMPARE(server.sockets.size(), std::size_t(2));
        QTRY_COMPARE(server.texts.size(), 2);
        QCOMPARE(rec.events().connected, (std::vector<bool>{false, true, false, true}));
    }

    void brokenHandshakesAreRetried_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("close");
        QTest::newRow("200") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << true;
        QTest::newRow("404") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n") << false;
        QTest::newRow("wrong accept")
            << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: abc=\r\n\r\n")
            << false;
        QTest::newRow("not http") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n") << false;
        QTest::newRow("never answers") << QByteArray() << false;
        QTest::newRow("endless header") << QByteArray(20000, 'x') << false;
        QTest::newRow("closes at once") << QByteArray() << true;
    }
    void brokenHandshakesAreRetried()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, close);
        RawServer server([&](QTcpSocket* s, const QByteArray&) {
            if (!answer.isEmpty())
                s->write(answer);
            if (close)
                s->disconnectFromHost();
        });
        WSClient client(configFor(server.url()));
        Recorder rec;
        rec.install(client);
        client.Start();
        // 10 s handshake limit and 6 s, 12 s waits, scaled.
        QTRY_VERIFY_WITH_TIMEOUT(server.connections >= 3, 10000);
        client.Stop();
        QCOMPARE(rec.connects(), std::size_t(0));
        QCOMPARE(rec.messageCount(), std::size_t(0));
    }

    void brokenConnectionsAreRetried_data()
    {
        QTest::addColumn<QByteArray>("frames");
        QTest::newRow("closes mid-message")
            << serverFrame(1, "{\"type\":\"status\",\"message\":\"abc\"}").left(10);
        QTest::newRow("oversized length") << QByteArray::fromHex("827f0000010000000000");
        QTest::newRow("masked server frame") << QByteArray::fromHex("8185010203047a");
        QTest::newRow("reserved bits") << QByteArray::fromHex("c10161");
        QTest::newRow("unknown opcode") << QByteArray::fromHex("830161");
        QTest::newRow("fragmented ping") << QByteArray::fromHex("0900");
        QTest::newRow("continuation first") << QByteArray::fromHex("800161");
        QTest::newRow("long control") << QByteArray::fromHex("897e0080") + QByteArray(128, 'p');
    }
    void brokenConnectionsAreRetried()
    {
        QFETCH(QByteArray, frames);
        RawServer server([&](QTcpSocket* s, const QByteArray& req) {
            s->write(upgradeResponse(req) + frames);
            s->flush();
            QTimer::singleShot(20, s, [s] { s->disconnectFromHost(); });
        });
        WSClient client(configFor(server.url()));
        Recorder rec;
        rec.install(client);
        client.Start();
        QTRY_VERIFY_WITH_TIMEOUT(server.connections >= 3, 10000);
        client.Stop();
        QVERIFY(rec.connects() >= 2);
        QCOMPARE(rec.messageCount(), std::size_t(0));
    }

    void fragmentedAndLargeMessagesArrive()
    {
        const QByteArray big =
            "{\"type\":\"status\",\"message\":\"" + QByteArray(5 * 1024 * 1024, 'A') + "\"}";
        RawServer server([&](QTcpSocket* s, const QByteArray& req) {
            QByteArray out = upgradeResponse(req);
            out += serverFrame(1, "{\"type\":\"sta", false);
            out += serverFrame(9, "mitten"); // a ping between fragments
            out += serverFrame(0, "tus\",\"message\":\"zusam", false);
            out += serverFrame(0, "mengesetzt\"}", true);
            out += serverFrame(1, big);
            s->write(out);
        });
        WSClient client(configFor(server.url()));
        Recorder rec;
        rec.install(client);
        client.Start();
        QTRY_COMPARE(rec.messageCount(), std::size_t(2));
        const Events r = rec.events();
        QCOMPARE(r.messages[0].Message, std::string("zusammengesetzt"));
        QCOMPARE(r.messages[1].Message.size(), std::size_t(5 * 1024 * 1024));
    }

    void survivesRandomFrames()
    {
        // Thousands of malformed and random frames over real connections: the client never crashes,
        // reports only what decodes, and comes back every time.
        QRandomGenerator rng(20261215);
        int sent = 0;
        RawServer server([&](QTcpSocket* s, const QByteArray& req) {
            QByteArray out = upgradeResponse(req);
            for (int i = 0; i < 200; ++i, ++sent) {
                const int kind = rng.bounded(6);
                QByteArray payload(rng.bounded(300), Qt::Uninitialized);
                for (char& c : payload)
                    c = char(rng.bounded(256));
                if (kind == 0) { // random bytes, framing and all
                    out += payload;
                } else if (kind == 1) { // a text frame of random bytes
                    out += serverFrame(1, payload);
                } else if (kind == 2) { // a JSON-ish text frame with random values
                    out += serverFrame(1, "{\"type\":\"" + payload.toHex().left(rng.bounded(8)) +
                                              "\",\"x\":" + QByteArray::number(rng.bounded(3)) + "}");
                } else if (kind == 3) { // a random opcode
                    out += serverFrame(rng.bounded(16), payload.left(100));
                } else if (kind == 4) { // a truncated frame header
                    out += QByteArray::fromHex("7f").repeated(rng.bounded(1, 4));
                } else { // a binary frame
                    out += serverFrame(2, payload);
                }
            }
            s->write(out);
            QTimer::singleShot(10, s, [s] { s->abort(); });
        });
        WSClient client(configFor(server.url()));
        Recorder rec;
        rec.install(client);
        setTimeScaleForTesting(0.0005);
        client.Start();
        QTRY_VERIFY_WITH_TIMEOUT(sent >= 4000, 30000);
        // It keeps coming back: on a busy machine some connections end before the upgrade was read.
        QTRY_VERIFY_WITH_TIMEOUT(rec.connects() >= 10, 30000);
        setTimeScaleForTesting(0.01);
        client.Stop();
    }
};

QTEST_GUILESS_MAIN(TstWsClient)
#include "tst_ws_client.moc"
