#pragma once

// A small HTTP/1.1 server on 127.0.0.1 that runs on a thread of its own, so that tests can call
// blocking clients from the test thread. It records every request and answers with what the test's
// responder returns; a responder may also leave the request unanswered.

#include <QByteArray>
#include <QMap>
#include <QThread>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class QTcpServer;

namespace quorax::test {

struct HttpRequest
{
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

struct HttpResponse
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/octet-stream";
};

class HttpTestServer
{
public:
    // None from the responder: the request is never answered.
    using Responder = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

    explicit HttpTestServer(Responder responder);
    ~HttpTestServer();

    quint16 port() const { return m_port; }
    QByteArray baseUrl() const { return "http://127.0.0.1:" + QByteArray::number(m_port); }
    std::vector<HttpRequest> requests() const;

private:
    QThread m_thread;
    QObject m_context; // lives on m_thread
    QTcpServer* m_server = nullptr;
    quint16 m_port = 0;
    Responder m_responder;
    mutable std::mutex m_mutex;
    std::vector<HttpRequest> m_requests;
};

} // namespace quorax::test
