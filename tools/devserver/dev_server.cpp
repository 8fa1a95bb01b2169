#include "dev_server.h"

#include "dev_agent.h"
#include "speech_mp3.h"

#include <QFile>
#include <QPointer>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <memory>

namespace quorax::devserver {
namespace {

constexpr qsizetype kMaxRequestHead = 64 * 1024;
constexpr qsizetype kMaxRequestBody = 1024 * 1024;

struct RequestHead
{
    QByteArray method, path;
    QMap<QByteArray, QByteArray> headers; // lower-case names
    qsizetype bodyOffset = 0;
};

bool parseHead(const QByteArray& data, RequestHead& head)
{
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = data.left(end).split('\n');
    const QList<QByteArray> first = lines.first().trimmed().split(' ');
    head.method = first.value(0);
    head.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            head.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    head.bodyOffset = end + 4;
    return true;
}

void respond(QTcpSocket* socket, int status, const char* reason, const QByteArray& type,
             const QByteArray& body)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    out += "Content-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
    socket->write(out);
    socket->disconnectFromHost();
}

// The voices of "/api/tts/voices" and the espeak-ng voices that speak them.
struct DevVoice
{
    const char* name;
    const char* display;
    const char* gender;
    const char* locale;
    const char* espeak;
};
constexpr DevVoice kVoices[] = {
    {"de-DE-KatjaNeural", "Katja (Deutsch)", "Female", "de-DE", "de+f3"},
    {"de-DE-ConradNeural", "Conrad (Deutsch)", "Male", "de-DE", "de+m3"},
    {"en-US-JennyNeural", "", "Female", "en-US", "en-us+f3"},
};
// Any other voice (or none) speaks German.
constexpr const char* kDefaultEspeakVoice = "de";

QByteArray voiceList()
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const DevVoice& v : kVoices)
        list.push_back(
            {{"name", v.name}, {"display", v.display}, {"gender", v.gender}, {"locale", v.locale}});
    return QByteArray::fromStdString(list.dump());
}

QString espeakVoiceFor(const std::string& voice)
{
    for (const DevVoice& v : kVoices)
        if (voice == v.name)
            return QString::fromLatin1(v.espeak);
    return QString::fromLatin1(kDefaultEspeakVoice);
}

} // namespace

DevServer::DevServer(QObject* parent)
    : QObject(parent), m_ws(QStringLiteral("quorax-devserver"), QWebSocketServer::NonSecureMode)
{
    m_ws.setMaxPendingConnections(64);
    connect(&m_ws, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = m_ws.nextPendingConnection()) {
            new DevAgent(socket, m_options.apiKey, m_options.greeting, m_options.fast, socket);
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

bool DevServer::start(const Options& options, QString* error)
{
    m_options = options;
    if (!options.certFile.isEmpty() || !options.keyFile.isEmpty()) {
        QFile cert(options.certFile), key(options.keyFile);
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("Zertifikat oder Schlüssel nicht lesbar");
            return false;
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(QSslCertificate::fromData(cert.readAll()));
        const QByteArray keyData = key.readAll();
        QSslKey privateKey(keyData, QSsl::Rsa);
        if (privateKey.isNull())
            privateKey = QSslKey(keyData, QSsl::Ec);
        tls.setPrivateKey(privateKey);
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        auto* ssl = new QSslServer(this);
        ssl->setSslConfiguration(tls);
        m_tcp = ssl;
    } else {
        m_tcp = new QTcpServer(this);
    }
    connect(m_tcp, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = m_tcp->nextPendingConnection())
            onSocket(socket);
    });
    if (!m_tcp->listen(options.host, options.port)) {
        *error = m_tcp->errorString();
        return false;
    }
    return true;
}

QString DevServer::webSocketUrl() const
{
    const bool tls = qobject_cast<QSslServer*>(m_tcp) != nullptr;
    QString host = m_tcp->serverAddress().toString();
    if (m_tcp->serverAddress().protocol() == QAbstractSocket::IPv6Protocol)
        host = '[' + host + ']';
    return QStringLiteral("%1://%2:%3/ws").arg(tls ? "wss" : "ws", host).arg(m_tcp->serverPort());
}

void DevServer::onSocket(QTcpSocket* socket)
{
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    auto handled = std::make_shared<bool>(false);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, handled] {
        if (*handled)
            return;
        // Peek only: an upgrade request must reach the WebSocket server untouched.
        const QByteArray data = socket->peek(kMaxRequestHead + kMaxRequestBody);
        RequestHead head;
        if (!parseHead(data, head)) {
            if (data.size() > kMaxRequestHead)
                respond(socket, 431, "Request Header Fields Too Large", "text/plain", "");
            return;
        }
        if (head.headers.value("upgrade").toLower() == "websocket") {
            *handled = true;
            socket->disconnect(this);
            if (head.path != "/ws") {
                respond(socket, 404, "Not Found", "text/plain", "WebSocket nur unter /ws\n");
                return;
            }
            m_ws.handleConnection(socket);
            return;
        }
        const qsizetype length = head.headers.value("content-length", "0").toLongLong();
        if (length > kMaxRequestBody) {
            *handled = true;
            respond(socket, 413, "Payload Too Large", "text/plain", "");
            return;
        }
        if (data.size() < head.bodyOffset + length)
            return;
        *handled = true;
        socket->read(head.bodyOffset + length);
        answerHttp(socket, head.method, head.path, head.headers.value("x-api-key"),
                   data.mid(head.bodyOffset, length));
    });
}

void DevServer::answerHttp(QTcpSocket* socket, const QByteArray& method, const QByteArray& path,
                           const QByteArray& apiKey, const QByteArray& body)
{
    const bool api = path.startsWith("/api/");
    if (api && !m_options.apiKey.isEmpty() && apiKey != m_options.apiKey.toUtf8()) {
        respond(socket, 401, "Unauthorized", "application/json", "{\"error\":\"Ungültiger API-Schlüssel\"}");
        return;
    }
    if (method == "GET" && path == "/api/tts/voices") {
        respond(socket, 200, "OK", "application/json", voiceList());
    } else if (method == "POST" && path == "/api/tts") {
        const auto request = nlohmann::json::parse(body.toStdString(), nullptr, false);
        if (request.is_discarded() || !request.is_object() ||
            !request.value("text", nlohmann::json()).is_string()) {
            respond(socket, 400, "Bad Request", "application/json", "{\"error\":\"text fehlt\"}");
            return;
        }
        const QString text = QString::fromStdString(request["text"].get<std::string>());
        const QString voice = espeakVoiceFor(request.value("voice", nlohmann::json()).is_string()
                                                 ? request["voice"].get<std::string>()
                                                 : std::string());
        // Synthesis takes a moment: off the event loop, the answer goes back to it.
        QPointer<QTcpSocket> target(socket);
        QThreadPool::globalInstance()->start([this, target, text, voice] {
            QString error;
            const QByteArray mp3 = synthesizeMP3(text, voice, &error);
            QMetaObject::invokeMethod(this, [target, mp3, error] {
                if (!target)
                    return;
                if (mp3.isEmpty())
                    respond(target, 500, "Internal Server Error", "application/json",
                            QByteArray::fromStdString(nlohmann::json{{"error", error.toStdString()}}.dump()));
                else
                    respond(target, 200, "OK", "audio/mpeg", mp3);
            });
        });
    } else if (method == "GET" && path == "/") {
        respond(socket, 200, "OK", "text/plain; charset=utf-8",
                "Quorax-Entwicklungsserver: WebSocket unter /ws, HTTP-API unter /api/tts\n");
    } else {
        respond(socket, 404, "Not Found", "text/plain", "");
    }
}

} // namespace quorax::devserver
