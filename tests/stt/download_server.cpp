#include "stt/download_server.h"

#include <QSemaphore>
#include <QSslServer>
#include <QSslSocket>

#include <memory>

namespace quorax::test {

DownloadServer::DownloadServer(const QSslConfiguration& tls)
{
    m_context.moveToThread(&m_thread);
    m_thread.start();
    QSemaphore ready;
    QMetaObject::invokeMethod(
        &m_context,
        [this, &ready, tls] {
            m_server = new QSslServer();
            m_server->setSslConfiguration(tls);
            m_server->listen(QHostAddress::LocalHost, 0);
            m_port = m_server->serverPort();
            QObject::connect(m_server, &QSslServer::pendingConnectionAvailable, m_server, [this] {
                while (QTcpSocket* socket = m_server->nextPendingConnection()) {
                    auto buffer = std::make_shared<QByteArray>();
                    QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                        for (auto it = m_held.begin(); it != m_held.end();) {
                            it = it.value() == socket ? m_held.erase(it) : std::next(it);
                        }
                        socket->deleteLater();
                    });
                    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                        *buffer += socket->readAll();
                        const qsizetype end = buffer->indexOf("\r\n\r\n");
                        if (end < 0)
                            return;
                        const QByteArray path = buffer->left(buffer->indexOf("\r\n")).split(' ').value(1);
                        buffer->clear();
                        answer(socket, path);
                    });
                }
            });
            ready.release();
        },
        Qt::QueuedConnection);
    ready.acquire();
}

DownloadServer::~DownloadServer()
{
    QMetaObject::invokeMethod(
        &m_context,
        [this] {
            m_held.clear();
            delete m_server; // with its connections
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void DownloadServer::setRoute(const QByteArray& path, Route route)
{
    std::lock_guard lock(m_mutex);
    m_routes.insert(path, std::move(route));
}

void DownloadServer::release(const QByteArray& path)
{
    {
        std::lock_guard lock(m_mutex);
        auto it = m_routes.find(path);
        if (it != m_routes.end())
            it->mode = Route::Whole;
    }
    QMetaObject::invokeMethod(
        &m_context,
        [this, path] {
            const QList<QTcpSocket*> sockets = m_held.values(path);
            m_held.remove(path);
            for (QTcpSocket* s : sockets)
                answer(s, path);
        },
        Qt::BlockingQueuedConnection);
}

QByteArray DownloadServer::lastTarget() const
{
    std::lock_guard lock(m_mutex);
    return m_lastTarget;
}

int DownloadServer::hits(const QByteArray& path) const
{
    std::lock_guard lock(m_mutex);
    return m_hits.value(path);
}

void DownloadServer::answer(QTcpSocket* socket, const QByteArray& path)
{
    Route route;
    bool known = false;
    {
        std::lock_guard lock(m_mutex);
        ++m_hits[path];
        m_lastTarget = path;
        known = m_routes.contains(path);
        if (known) {
            route = m_routes.value(path);
        } else if (const qsizetype q = path.indexOf('?'); q >= 0) {
            const QByteArray bare = path.left(q);
            ++m_hits[bare];
            known = m_routes.contains(bare);
            if (known)
                route = m_routes.value(bare);
        }
    }
    if (!known) {
        route.status = 404;
        route.body = "nicht gefunden";
    }
    const QByteArray status = "HTTP/1.1 " + QByteArray::number(route.status) + " X\r\n";
    const QByteArray whole = "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
    switch (route.mode) {
    case Route::Whole:
        socket->write(status + whole + "Connection: close\r\n\r\n" + route.body);
        socket->disconnectFromHost();
        break;
    case Route::NoLength:
        socket->write(status + "Connection: close\r\n\r\n" + route.body);
        socket->disconnectFromHost();
        break;
    case Route::CutHalf:
        socket->write(status + whole + "\r\n" + route.body.left(route.body.size() / 2));
        socket->disconnectFromHost();
        break;
    case Route::Stall:
        socket->write(status + whole + "\r\n" + route.body.left(route.body.size() / 2));
        break;
    case Route::Redirect:
        socket->write("HTTP/1.1 302 Found\r\nLocation: " + route.location +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        break;
    case Route::Held:
        m_held.insert(path, socket);
        break;
    case Route::Longer:
        socket->write(status + "Content-Length: " + QByteArray::number(route.body.size() / 2) +
                      "\r\nConnection: close\r\n\r\n" + route.body);
        socket->disconnectFromHost();
        break;
    }
}

} // namespace quorax::test
