#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QTcpSocket;

namespace quorax {

// Inbound messages above this size end the connection before they are buffered. It holds a
// full-screen screenshot many times over.
inline constexpr std::int64_t kMaxInboundMessageBytes = 64 * 1024 * 1024;

// The client side of one WebSocket connection (RFC 6455) over TCP or TLS: the opening handshake with a
// time limit, framing with fragmentation, pings answered with pongs, the server's close frame
// answered. It sends no pings of its own, offers no subprotocol and no extension, and goes to the
// server directly, without proxy.
//
// Outbound text messages are written straight from the caller's UTF-8 bytes: the payload is masked in
// place and copied once into the socket. Lives on the thread that creates it; the callbacks run there.
class WebSocketConnection : public QObject
{
    Q_OBJECT

public:
    struct Callbacks
    {
        std::function<void()> opened;
        std::function<void(QByteArray utf8)> text;
        std::function<void(QByteArray data)> binary;
        // The handshake failed or the open connection ended; called once, not after abort().
        std::function<void(const QString& error)> closed;
        // Outbound bytes have left the buffer: room for more.
        std::function<void()> written;
    };

    WebSocketConnection(Callbacks callbacks, std::chrono::milliseconds handshakeTimeout,
                        std::int64_t maxMessageBytes = kMaxInboundMessageBytes, QObject* parent = nullptr);
    ~WebSocketConnection() override;

    // Starts connecting to a ws:// or wss:// URL.
    void open(const QString& url);
    bool isOpen() const { return m_state == State::Open; }

    // Sends one text message. The bytes must be UTF-8; they are masked in place.
    void sendText(std::string payload);
    void sendBinary(QByteArray payload);
    // Bytes accepted but not yet handed to the network.
    std::int64_t bytesToWrite() const;

    // Closes the network connection at once, without a close frame; no callback follows.
    void abort();

private:
    enum class State
    {
        Idle,
        Connecting,
        Handshaking,
        Open,
        Closed
    };

    void onConnected();
    void onReadyRead();
    void fail(const QString& error);
    bool handleHandshake();
    void parseFrames(const char* data, std::int64_t size);
    bool frameComplete();
    void writeFrame(int opcode, char* payload, std::int64_t size);

    Callbacks m_cb;
    std::chrono::milliseconds m_handshakeTimeout;
    std::int64_t m_maxMessage;
    QTcpSocket* m_socket = nullptr;
    QTimer m_handshakeTimer{this};
    State m_state = State::Idle;
    QString m_url;
    QByteArray m_key;
    QByteArray m_handshakeBuf;
    bool m_closeSent = false;

    // Frame parser state.
    QByteArray m_header;      // bytes of a frame header still incomplete
    bool m_inPayload = false; // reading a payload of m_remaining more bytes
    std::int64_t m_remaining = 0;
    int m_frameOpcode = 0;
    bool m_frameFin = false;
    int m_messageOpcode = 0; // opcode of the data message under way, 0 when none
    QByteArray m_message;    // the data message under way
    QByteArray m_control;    // payload of the control frame under way
};

} // namespace quorax
