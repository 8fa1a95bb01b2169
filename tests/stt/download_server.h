#pragma once

// An HTTPS file server on 127.0.0.1, on a thread of its own, for download tests. Each path is served
// the way its route says: whole, without a declared length, cut off or stalled halfway, redirected,
// or held until the test releases it. Unknown paths get 404.

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QSslConfiguration>
#include <QThread>

#include <mutex>

class QSslServer;
class QTcpSocket;

namespace quorax::test {

struct Route
{
    enum Mode
    {
        Whole,    // status, Content-Length and the body
        NoLength, // the body without Content-Length, ended by closing the connection
        CutHalf,  // Content-Length of the whole body, half of it, then the connection is closed
        Stall,    // Content-Length of the whole body, half of it, then nothing
        Redirect, // 302 to location
        Held,     // answered as Whole once release() is called
        Longer    // Content-Length of half the body, then the whole body
    };
    int status = 200;
    QByteArray body;
    Mode mode = Whole;
    QByteArray location;
};

class DownloadServer
{
public:
    explicit DownloadServer(const QSslConfiguration& tls);
    ~DownloadServer();

    QByteArray baseUrl() const { return "https://127.0.0.1:" + QByteArray::number(m_port); }
    void setRoute(const QByteArray& path, Route route);
    // Answers the requests held for path, and serves it whole from now on.
    void release(const QByteArray& path);
    // Requests received for path. A request whose path carries a query is served by the route of the
    // path without it when none has that whole target, and counted under both.
    int hits(const QByteArray& path) const;
    // The whole target (path and query) of the last request.
    QByteArray lastTarget() const;

private:
    void answer(QTcpSocket* socket, const QByteArray& path);

    QThread m_thread;
    QObject m_context; // lives on m_thread
    QSslServer* m_server = nullptr;
    quint16 m_port = 0;
    mutable std::mutex m_mutex;
    QMap<QByteArray, Route> m_routes;
    QMap<QByteArray, int> m_hits;
    QByteArray m_lastTarget;
    QMultiMap<QByteArray, QTcpSocket*> m_held; // only touched on m_thread
};

} // namespace quorax::test
