#pragma once

// Fixtures for tests of the server connection: a recorder for the client's handlers and a WebSocket
// server on 127.0.0.1 that records what the client sends.

#include "config/shared_config.h"
#include "net/ws_client.h"
#include "support/ports.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>
#include <mutex>
#include <vector>

namespace quorax::test {

inline std::shared_ptr<SharedConfig> configFor(const QString& url, std::string key = "test-key")
{
    Config cfg;
    cfg.ServerURL = url.toStdString();
    cfg.APIKey = std::move(key);
    return std::make_shared<SharedConfig>(cfg, std::filesystem::path("/nonexistent/config.json"));
}

// What the client reported.
struct Events
{
    std::vector<bool> connected;
    std::vector<qint64> connectedAt;
    std::vector<WSMessage> messages;
    std::vector<QByteArray> audio;
    std::vector<std::pair<std::string, bool>> wake;
    std::vector<std::string> transcripts;
    std::vector<DesktopCommand> commands;
    // Handler calls on a thread other than the one that installed the handlers.
    std::size_t foreignThread = 0;

    std::size_t connects() const { return std::size_t(std::count(connected.begin(), connected.end(), true)); }
    std::size_t attempts() const
    {
        return std::size_t(std::count(connected.begin(), connected.end(), false));
    }
};

// Records everything the client reports, and whether it came on the installing thread.
class Recorder
{
public:
    Recorder() { m_clock.start(); }

    void install(WSClient& c)
    {
        m_owner = QThread::currentThread();
        c.OnConnected = [this](bool state) {
            std::lock_guard lock(m_mutex);
            note();
            m_events.connected.push_back(state);
            m_events.connectedAt.push_back(m_clock.elapsed());
        };
        c.OnMessage = [this](const WSMessage& m) {
            std::lock_guard lock(m_mutex);
            note();
            m_events.messages.push_back(m);
        };
        c.OnTTSAudio = [this](const QByteArray& a) {
            std::lock_guard lock(m_mutex);
            note();
            m_events.audio.push_back(a);
        };
        c.OnWakeWordResult = [this](const std::string& text, bool detected) {
            std::lock_guard lock(m_mutex);
            note();
            m_events.wake.emplace_back(text, detected);
        };
        c.OnVoiceTranscript = [this](const std::string& text) {
            std::lock_guard lock(m_mutex);
            note();
            m_events.transcripts.push_back(text);
        };
        c.OnDesktopCommand = [this](const DesktopCommand& cmd) {
            std::lock_guard lock(m_mutex);
            note();
            m_events.commands.push_back(cmd);
        };
    }

    Events events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::size_t connects() const { return events().connects(); }
    std::size_t attempts() const { return events().attempts(); }
    std::size_t messageCount() const { return events().messages.size(); }

private:
    void note()
    {
        if (QThread::currentThread() != m_owner)
            ++m_events.foreignThread;
    }

    mutable std::mutex m_mutex;
    Events m_events;
    QElapsedTimer m_clock;
    QThread* m_owner = nullptr;
};

// A WebSocket server on the test thread.
class WsTestServer : public QObject
{
public:
    WsTestServer() : server(QStringLiteral("test"), QWebSocketServer::NonSecureMode)
    {
        server.setMaxPendingConnections(100);
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* s = server.nextPendingConnection()) {
                sockets.push_back(s);
                paths.push_back(s->requestUrl().path());
                connect(s, &QWebSocket::textMessageReceived, this,
                        [this](const QString& text) { texts.push_back(text.toUtf8()); });
            }
        });
    }

    bool listen(quint16 port = 0) { return server.listen(QHostAddress::LocalHost, port); }
    quint16 port() const { return server.serverPort(); }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(port()); }
    QWebSocket* last() const { return sockets.empty() ? nullptr : sockets.back(); }

    QWebSocketServer server;
    std::vector<QWebSocket*> sockets;
    QStringList paths;
    QList<QByteArray> texts;
};

// Server-side frames and handshake answers written by hand, for servers that misbehave on purpose.
inline QByteArray serverFrame(int opcode, const QByteArray& payload, bool fin = true)
{
    QByteArray f;
    f.append(char((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
        f.append(char(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        f.append(char(126));
        f.append(char(payload.size() >> 8));
        f.append(char(payload.size() & 0xFF));
    } else {
        f.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            f.append(char((quint64(payload.size()) >> shift) & 0xFF));
    }
    return f + payload;
}

inline QByteArray acceptFor(const QByteArray& request)
{
    const qsizetype at = request.indexOf("Sec-WebSocket-Key: ");
    const QByteArray key = request.mid(at + 19, request.indexOf("\r\n", at) - at - 19);
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
        .toBase64();
}

inline QByteArray upgradeResponse(const QByteArray& request)
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           acceptFor(request) + "\r\n\r\n";
}

// A TCP server whose every connection runs a script: it gets the complete upgrade request and the
// socket, and does with them what the test wants.
class RawServer : public QObject
{
public:
    using Script = std::function<void(QTcpSocket*, const QByteArray& request)>;

    explicit RawServer(Script script) : m_script(std::move(script))
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                ++connections;
                auto buf = std::make_shared<QByteArray>();
                const qsizetype index = afterRequest.size();
                afterRequest.push_back(QByteArray());
                connect(s, &QTcpSocket::readyRead, s, [this, s, buf, index] {
                    if (buf->endsWith("\r\n\r\n")) {
                        afterRequest[index] += s->readAll();
                        return;
                    }
                    *buf += s->readAll();
                    const qsizetype end = buf->indexOf("\r\n\r\n");
                    if (end >= 0) {
                        afterRequest[index] += buf->mid(end + 4);
                        buf->truncate(end + 4);
                        requests.push_back(*buf);
                        m_script(s, *buf);
                    }
                });
                connect(s, &QTcpSocket::disconnected, s, [this] { ++disconnects; });
            }
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.serverPort()); }

    QTcpServer server;
    int connections = 0;
    int disconnects = 0;
    QList<QByteArray> requests;
    QList<QByteArray> afterRequest; // what each connection's client sent after its upgrade request

private:
    Script m_script;
};

} // namespace quorax::test
