#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QWebSocketServer>

class QTcpServer;
class QTcpSocket;

namespace quorax::devserver {

// Serves the agent protocol on one port: WebSocket upgrades of "/ws" go to a DevAgent each, everything
// else is the small HTTP API ("/api/tts/voices", "/api/tts").
class DevServer : public QObject
{
public:
    struct Options
    {
        QHostAddress host = QHostAddress::LocalHost;
        quint16 port = 8765;
        QString apiKey;   // empty: every token is accepted
        QString certFile; // both set: TLS (wss://, https://)
        QString keyFile;
        QString greeting;  // see DevAgent
        bool fast = false; // see DevAgent
    };

    explicit DevServer(QObject* parent = nullptr);

    bool start(const Options& options, QString* error);
    QString webSocketUrl() const;

private:
    void onSocket(QTcpSocket* socket);
    void answerHttp(QTcpSocket* socket, const QByteArray& method, const QByteArray& path,
                    const QByteArray& apiKey, const QByteArray& body);

    Options m_options;
    QTcpServer* m_tcp = nullptr;
    QWebSocketServer m_ws;
};

} // namespace quorax::devserver
