#include "net/http_api.h"

#include "core/text.h"
#include "core/timing.h"
#include "net/http_request.h"
#include "net/websocket.h"
#include "net/ws_messages.h"

#include <QEventLoop>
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

    HttpRequest request;
    request.method = QByteArray(method.data(), static_cast<qsizetype>(method.size()));
    request.url = target;
    if (jsonBody) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = QByteArray(jsonBody->data(), static_cast<qsizetype>(jsonBody->size()));
    }
    request.headers.emplace_back("X-API-Key",
                                 QByteArray(apiKey.data(), static_cast<qsizetype>(apiKey.size())));
    // The key never travels to another server.
    request.redirects = QNetworkRequest::SameOriginRedirectPolicy;
    request.limit = scaled(kRequestLimit);
    // Another status than 200: the body is not read.
    request.stopOnRefusedStatus = true;
    const HttpOutcome out = httpExchange(request);

    if (out.timedOut)
        return Error(strformat("Zeitüberschreitung: keine vollständige Antwort nach %lld ms",
                               static_cast<long long>(scaled(kRequestLimit).count())));
    if (out.refusedStatus)
        return Error(strformat("HTTP %d", out.status));
    if (out.error != QNetworkReply::NoError && !(out.status != 0 && out.status != 200))
        return Error(out.errorText.toStdString());
    if (out.status != 200)
        return Error(strformat("HTTP %d", out.status));
    return out.body;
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
