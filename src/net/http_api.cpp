#include "net/http_api.h"

#include "core/text.h"
#include "core/timing.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "net/ws_messages.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace quorax {
namespace {

constexpr std::chrono::milliseconds kRequestLimit{30000};
constexpr std::chrono::milliseconds kConnectionTestLimit{5000};

} // namespace

Result<QByteArray> quoraxHTTP(std::string_view method, std::string_view url, std::string_view apiKey,
                              std::optional<std::string_view> jsonBody)
{
    const QUrl target(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    const QString scheme = target.scheme();
    if (!target.isValid() || target.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return Error(strformat("Ungültige Adresse: %s", std::string(url).c_str()));
    if (method.empty() || method.find_first_of(" \t\r\n") != std::string_view::npos)
        return Error(strformat("Ungültige Methode: %s", std::string(method).c_str()));

    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    nam.setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    nam.setAutoDeleteReplies(false);

    QNetworkRequest request(target);
    request.setSslConfiguration(clientTlsConfiguration());
    if (jsonBody)
        request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("X-API-Key", QByteArray(apiKey.data(), static_cast<qsizetype>(apiKey.size())));

    const QByteArray body =
        jsonBody ? QByteArray(jsonBody->data(), static_cast<qsizetype>(jsonBody->size())) : QByteArray();
    QNetworkReply* reply = nam.sendCustomRequest(
        request, QByteArray(method.data(), static_cast<qsizetype>(method.size())), body);

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    bool timedOut = false;
    int refusedStatus = 0;
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        // Another status than 200: the body is not read.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && status.toInt() != 200 && refusedStatus == 0) {
            refusedStatus = status.toInt();
            loop.quit();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    limit.start(scaled(kRequestLimit));
    if (!reply->isFinished())
        loop.exec();
    limit.stop();

    // An unfinished reply is aborted when it is deleted below.
    reply->disconnect(&loop);
    Result<QByteArray> result = QByteArray();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (timedOut) {
        result = Error(strformat("Zeitüberschreitung: keine vollständige Antwort nach %lld ms",
                                 static_cast<long long>(scaled(kRequestLimit).count())));
    } else if (refusedStatus != 0) {
        result = Error(strformat("HTTP %d", refusedStatus));
    } else if (reply->error() != QNetworkReply::NoError && !(status.isValid() && status.toInt() != 200)) {
        result = Error(reply->errorString().toStdString());
    } else if (status.toInt() != 200) {
        result = Error(strformat("HTTP %d", status.toInt()));
    } else {
        result = reply->readAll();
    }
    delete reply;
    return result;
}

std::string wsURLToHTTPS(std::string_view url)
{
    std::string s(url);
    if (s.ends_with("/ws"))
        s.resize(s.size() - 3);
    if (s.ends_with('/'))
        s.pop_back();
    replaceAll(s, "wss://", "https://");
    replaceAll(s, "ws://", "http://");
    return s;
}

Error testConnection(std::string_view url)
{
    const std::string dial = dialURL(url);
    const QUrl parsed(QString::fromStdString(dial), QUrl::StrictMode);
    if (!parsed.isValid())
        return Error(strformat("Ungültige Adresse: %s", dial.c_str()));

    QEventLoop loop;
    Error result;
    WebSocketConnection* conn = nullptr;
    WebSocketConnection::Callbacks cb;
    cb.opened = [&] {
        conn->abort();
        loop.quit();
    };
    cb.closed = [&](const QString& error) {
        result = Error(error.toStdString());
        loop.quit();
    };
    WebSocketConnection connection(std::move(cb), scaled(kConnectionTestLimit));
    conn = &connection;
    connection.open(QString::fromStdString(dial));
    loop.exec();
    return result;
}

} // namespace quorax
