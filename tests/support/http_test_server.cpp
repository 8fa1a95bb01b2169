#include "support/http_test_server.h"

#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>

namespace quorax::test {

HttpTestServer::HttpTestServer(Responder responder) : m_responder(std::move(responder))
{
    m_context.moveToThread(&m_thread);
    m_thread.start();
    QSemaphore ready;
    QMetaObject::invokeMethod(
        &m_context,
        [this, &ready] {
            m_server = new QTcpServer();
            m_server->listen(QHostAddress::LocalHost, 0);
            m_port = m_server->serverPort();
            QObject::connect(m_server, &QTcpServer::newConnection, m_server, [this] {
                while (QTcpSocket* socket = m_server->nextPendingConnection()) {
                    auto buffer = std::make_shared<QByteArray>();
                    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                        *buffer += socket->readAll();
                        for (;;) {
                            const qsizetype end = buffer->indexOf("\r\n\r\n");
                            if (end < 0)
                                return;
                            HttpRequest req;
                            const QList<QByteArray> lines = buffer->left(end).split('\n');
                            const QList<QByteArray> first = lines.first().trimmed().split(' ');
                            req.method = first.value(0);
                            req.path = first.value(1);
                            for (qsizetype i = 1; i < lines.size(); ++i) {
                                const qsizetype colon = lines[i].indexOf(':');
                                if (colon > 0)
                                    req.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                                       lines[i].mid(colon + 1).trimmed());
                            }
                            const qsizetype length = req.headers.value("content-length", "0").toLongLong();
                            if (buffer->size() < end + 4 + length)
                                return;
                            req.body = buffer->mid(end + 4, length);
                            buffer->remove(0, end + 4 + length);
                            {
                                std::lock_guard lock(m_mutex);
                                m_requests.push_back(req);
                            }
                            const std::optional<HttpResponse> resp = m_responder(req);
                            if (!resp)
                                continue;
                            QByteArray out = "HTTP/1.1 " + QByteArray::number(resp->status) + " X\r\n";
                            if (resp->status != 204 && resp->status != 304) {
                                out += "Content-Type: " + resp->contentType + "\r\n";
                                out += "Content-Length: " + QByteArray::number(resp->body.size()) + "\r\n";
                            }
                            out += "\r\n";
                            if (resp->status != 204 && resp->status != 304)
                                out += resp->body;
                            socket->write(out);
                        }
                    });
                }
            });
            ready.release();
        },
        Qt::QueuedConnection);
    ready.acquire();
}

HttpTestServer::~HttpTestServer()
{
    QMetaObject::invokeMethod(
        &m_context, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

std::vector<HttpRequest> HttpTestServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

} // namespace quorax::test
