#include "net/websocket.h"

#include "net/tls.h"

#include <QCryptographicHash>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

#include <cstring>

namespace quorax {
namespace {

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;

// A server's handshake answer longer than this is not one.
constexpr qsizetype kMaxHandshakeBytes = 16 * 1024;

void maskInPlace(char* p, std::int64_t n, const unsigned char key[4])
{
    unsigned char key8[8];
    std::memcpy(key8, key, 4);
    std::memcpy(key8 + 4, key, 4);
    std::uint64_t mask;
    std::memcpy(&mask, key8, 8);
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        v ^= mask;
        std::memcpy(p + i, &v, 8);
    }
    for (; i < n; ++i)
        p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

bool headerHasToken(const QByteArray& value, const QByteArray& token)
{
    for (const QByteArray& part : value.split(',')) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

WebSocketConnection::WebSocketConnection(Callbacks callbacks, std::chrono::milliseconds handshakeTimeout,
                                         std::int64_t maxMessageBytes, QObject* parent)
    : QObject(parent), m_cb(std::move(callbacks)), m_handshakeTimeout(handshakeTimeout),
      m_maxMessage(maxMessageBytes)
{
    m_handshakeTimer.setSingleShot(true);
    m_handshakeTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_handshakeTimer, &QTimer::timeout, this, [this] {
        fail(QStringLiteral("Zeitüberschreitung beim Verbindungsaufbau (%1 ms)")
                 .arg(static_cast<qint64>(m_handshakeTimeout.count())));
    });
}

WebSocketConnection::~WebSocketConnection()
{
    m_cb = {};
    abort();
}

void WebSocketConnection::open(const QString& url)
{
    Q_ASSERT(m_state == State::Idle);
    m_url = url;
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme();
    const bool secure = scheme == QLatin1String("wss");
    if (!parsed.isValid() || (!secure && scheme != QLatin1String("ws")) || parsed.host().isEmpty()) {
        m_state = State::Connecting;
        QMetaObject::invokeMethod(
            this, [this, url] { fail(QStringLiteral("Ungültige WebSocket-Adresse: %1").arg(url)); },
            Qt::QueuedConnection);
        return;
    }

    QSslSocket* ssl = nullptr;
    if (secure) {
        ssl = new QSslSocket(this);
        ssl->setSslConfiguration(clientTlsConfiguration());
        connect(ssl, &QSslSocket::encrypted, this, &WebSocketConnection::onConnected);
        connect(ssl, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            if (!errors.isEmpty())
                fail(QStringLiteral("TLS-Fehler: %1").arg(errors.first().errorString()));
        });
        m_socket = ssl;
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, &WebSocketConnection::onConnected);
    }
    m_socket->setProxy(QNetworkProxy::NoProxy);
    connect(m_socket, &QTcpSocket::readyRead, this, &WebSocketConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        fail(m_state == State::Open
                 ? QStringLiteral("Verbindung unterbrochen: %1").arg(m_socket->errorString())
                 : QStringLiteral("Verbindung fehlgeschlagen: %1").arg(m_socket->errorString()));
    });
    connect(m_socket, &QTcpSocket::disconnected, this,
            [this] { fail(QStringLiteral("Verbindung vom Server getrennt")); });
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this](qint64) {
        if (m_state == State::Open && m_cb.written)
            m_cb.written();
    });

    m_state = State::Connecting;
    m_handshakeTimer.start(m_handshakeTimeout);
    const quint16 port = static_cast<quint16>(parsed.port(secure ? 443 : 80));
    if (ssl)
        ssl->connectToHostEncrypted(parsed.host(), port);
    else
        m_socket->connectToHost(parsed.host(), port);
}

void WebSocketConnection::onConnected()
{
    if (m_state != State::Connecting)
        return;
    const QUrl url(m_url);
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::system()->generate(nonce.begin(), nonce.end());
    m_key = nonce.toBase64();

    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();

    QByteArray request;
    request.reserve(256);
    request += "GET " + target + " HTTP/1.1\r\n";
    request += "Host: " + host + "\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + m_key + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n\r\n";
    m_state = State::Handshaking;
    m_socket->write(request);
}

void WebSocketConnection::onReadyRead()
{
    if (m_state == State::Handshaking) {
        m_handshakeBuf += m_socket->readAll();
        handleHandshake();
        return;
    }
    if (m_state != State::Open)
        return;
    const QByteArray chunk = m_socket->readAll();
    parseFrames(chunk.constData(), chunk.size());
}

bool WebSocketConnection::handleHandshake()
{
    const qsizetype end = m_handshakeBuf.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_handshakeBuf.size() > kMaxHandshakeBytes)
            fail(QStringLiteral("Handshake fehlgeschlagen: Antwort zu lang"));
        return false;
    }
    const QList<QByteArray> lines = m_handshakeBuf.left(end).split('\n');
    const QList<QByteArray> status = lines.first().trimmed().split(' ');
    bool numeric = false;
    const int code = status.size() >= 2 ? status[1].toInt(&numeric) : 0;
    if (!status.first().startsWith("HTTP/") || !numeric) {
        fail(QStringLiteral("Handshake fehlgeschlagen: keine HTTP-Antwort"));
        return false;
    }
    if (code != 101) {
        fail(QStringLiteral("Handshake fehlgeschlagen: HTTP %1").arg(code));
        return false;
    }
    QByteArray upgrade, connection, accept, extensions, protocol;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "upgrade")
            upgrade = value;
        else if (name == "connection")
            connection = value;
        else if (name == "sec-websocket-accept")
            accept = value;
        else if (name == "sec-websocket-extensions")
            extensions = value;
        else if (name == "sec-websocket-protocol")
            protocol = value;
    }
    const QByteArray expected =
        QCryptographicHash::hash(m_key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
            .toBase64();
    if (upgrade.compare("websocket", Qt::CaseInsensitive) != 0 || !headerHasToken(connection, "upgrade") ||
        accept != expected || !extensions.isEmpty() || !protocol.isEmpty()) {
        fail(QStringLiteral("Handshake fehlgeschlagen: ungültige Antwort des Servers"));
        return false;
    }

    const QByteArray rest = m_handshakeBuf.mid(end + 4);
    m_handshakeBuf.clear();
    m_handshakeTimer.stop();
    m_state = State::Open;
    if (m_cb.opened)
        m_cb.opened();
    if (m_state == State::Open && !rest.isEmpty())
        parseFrames(rest.constData(), rest.size());
    return true;
}

void WebSocketConnection::parseFrames(const char* data, std::int64_t size)
{
    std::int64_t pos = 0;
    while (pos < size && m_state == State::Open) {
        if (m_inPayload) {
            const std::int64_t n = std::min(m_remaining, size - pos);
            QByteArray& target = m_frameOpcode >= kOpClose ? m_control : m_message;
            target.append(data + pos, static_cast<qsizetype>(n));
            pos += n;
            m_remaining -= n;
            if (m_remaining == 0) {
                m_inPayload = false;
                if (!frameComplete())
                    return;
            }
            continue;
        }

        // Collect the frame header: 2 bytes, then the extended length and the mask key if present.
        while (pos < size && m_header.size() < 2)
            m_header.append(data[pos++]);
        if (m_header.size() < 2)
            return;
        const auto b0 = static_cast<unsigned char>(m_header[0]);
        const auto b1 = static_cast<unsigned char>(m_header[1]);
        const int lenCode = b1 & 0x7F;
        const bool masked = b1 & 0x80;
        const qsizetype total = 2 + (lenCode == 126 ? 2 : lenCode == 127 ? 8 : 0) + (masked ? 4 : 0);
        const std::int64_t take = std::min<std::int64_t>(total - m_header.size(), size - pos);
        m_header.append(data + pos, static_cast<qsizetype>(take));
        pos += take;
        if (m_header.size() < total)
            return;

        std::uint64_t length = static_cast<std::uint64_t>(lenCode);
        const auto* h = reinterpret_cast<const unsigned char*>(m_header.constData());
        if (lenCode == 126) {
            length = (std::uint64_t(h[2]) << 8) | h[3];
        } else if (lenCode == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | h[2 + i];
        }
        m_header.clear();

        const bool fin = b0 & 0x80;
        const int opcode = b0 & 0x0F;
        if (b0 & 0x70)
            return fail(QStringLiteral("Protokollfehler: reservierte Bits gesetzt"));
        if (masked)
            return fail(QStringLiteral("Protokollfehler: maskierter Frame vom Server"));
        if (opcode >= kOpClose) {
            if (opcode > kOpPong)
                return fail(QStringLiteral("Protokollfehler: unbekannter Frame-Typ %1").arg(opcode));
            if (!fin || length > 125)
                return fail(QStringLiteral("Protokollfehler: ungültiger Steuer-Frame"));
            m_control.clear();
        } else if (opcode == kOpText || opcode == kOpBinary) {
            if (m_messageOpcode != 0)
                return fail(QStringLiteral("Protokollfehler: neue Nachricht vor Ende der vorigen"));
            m_messageOpcode = opcode;
        } else if (opcode == kOpContinuation) {
            if (m_messageOpcode == 0)
                return fail(QStringLiteral("Protokollfehler: Fortsetzung ohne Nachricht"));
        } else {
            return fail(QStringLiteral("Protokollfehler: unbekannter Frame-Typ %1").arg(opcode));
        }
        if (opcode < kOpClose) {
            if (length > static_cast<std::uint64_t>(m_maxMessage - m_message.size()))
                return fail(QStringLiteral("Nachricht zu groß (mehr als %1 Bytes)").arg(m_maxMessage));
            m_message.reserve(m_message.size() + static_cast<qsizetype>(length));
        }
        m_frameOpcode = opcode;
        m_frameFin = fin;
        m_remaining = static_cast<std::int64_t>(length);
        m_inPayload = true;
        if (m_remaining == 0) {
            m_inPayload = false;
            if (!frameComplete())
                return;
        }
    }
}

bool WebSocketConnection::frameComplete()
{
    switch (m_frameOpcode) {
    case kOpPing:
        writeFrame(kOpPong, m_control.data(), m_control.size());
        return true;
    case kOpPong:
        return true;
    case kOpClose: {
        if (m_control.size() == 1) {
            fail(QStringLiteral("Protokollfehler: ungültiger Close-Frame"));
            return false;
        }
        int code = 1005;
        QByteArray echo;
        if (m_control.size() >= 2) {
            code = (static_cast<unsigned char>(m_control[0]) << 8) | static_cast<unsigned char>(m_control[1]);
            echo = m_control.left(2);
        }
        if (!m_closeSent) {
            m_closeSent = true;
            writeFrame(kOpClose, echo.data(), echo.size());
        }
        m_state = State::Closed;
        m_handshakeTimer.stop();
        m_socket->disconnectFromHost();
        if (m_cb.closed)
            m_cb.closed(QStringLiteral("Verbindung vom Server geschlossen (Code %1)").arg(code));
        return false;
    }
    default:
        break;
    }
    if (!m_frameFin)
        return true;
    const int opcode = m_messageOpcode;
    QByteArray message = std::move(m_message);
    m_message = QByteArray();
    m_messageOpcode = 0;
    if (opcode == kOpText) {
        if (m_cb.text)
            m_cb.text(std::move(message));
    } else if (m_cb.binary) {
        m_cb.binary(std::move(message));
    }
    return m_state == State::Open;
}

void WebSocketConnection::writeFrame(int opcode, char* payload, std::int64_t size)
{
    unsigned char header[14];
    int n = 0;
    header[n++] = static_cast<unsigned char>(0x80 | opcode);
    if (size < 126) {
        header[n++] = static_cast<unsigned char>(0x80 | size);
    } else if (size <= 0xFFFF) {
        header[n++] = 0x80 | 126;
        header[n++] = static_cast<unsigned char>(size >> 8);
        header[n++] = static_cast<unsigned char>(size);
    } else {
        header[n++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            header[n++] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> shift);
    }
    const quint32 key = QRandomGenerator::global()->generate();
    unsigned char* maskKey = header + n;
    std::memcpy(maskKey, &key, 4);
    n += 4;
    maskInPlace(payload, size, maskKey);
    m_socket->write(reinterpret_cast<const char*>(header), n);
    if (size > 0)
        m_socket->write(payload, size);
}

void WebSocketConnection::sendText(std::string payload)
{
    if (m_state != State::Open)
        return;
    writeFrame(kOpText, payload.data(), static_cast<std::int64_t>(payload.size()));
}

void WebSocketConnection::sendBinary(QByteArray payload)
{
    if (m_state != State::Open)
        return;
    writeFrame(kOpBinary, payload.data(), payload.size());
}

std::int64_t WebSocketConnection::bytesToWrite() const
{
    return m_socket ? m_socket->bytesToWrite() : 0;
}

void WebSocketConnection::fail(const QString& error)
{
    if (m_state == State::Closed || m_state == State::Idle)
        return;
    m_state = State::Closed;
    m_handshakeTimer.stop();
    if (m_socket)
        m_socket->abort();
    if (m_cb.closed)
        m_cb.closed(error);
}

void WebSocketConnection::abort()
{
    if (m_state == State::Closed)
        return;
    m_state = State::Closed;
    m_handshakeTimer.stop();
    if (m_socket)
        m_socket->abort();
}

} // namespace quorax
