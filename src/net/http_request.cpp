#include "net/http_request.h"

#include "net/tls.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTimer>

#include <optional>
#include <vector>

namespace quorax {

HttpOutcome httpExchange(const HttpRequest& spec)
{
    HttpOutcome out;
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    nam.setRedirectPolicy(spec.redirects);
    nam.setAutoDeleteReplies(false);

    QNetworkRequest request(spec.url);
    request.setSslConfiguration(clientTlsConfiguration());
    for (const auto& [name, value] : spec.headers)
        request.setRawHeader(name, value);
    QNetworkReply* reply = nam.sendCustomRequest(request, spec.method, spec.body);
    const bool streaming = static_cast<bool>(spec.onBody);
    if (streaming)
        reply->setReadBufferSize(spec.pieceSize);

    QEventLoop loop;
    const auto statusNow = [&] {
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        return code.isValid() ? code.toInt() : 0;
    };
    const auto fail = [&](Error err) {
        if (!out.sinkError)
            out.sinkError = std::move(err);
        loop.quit();
    };
    const auto start = [&]() -> bool {
        out.started = true;
        if (spec.onStart) {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (Error err = spec.onStart(length.isValid() ? length.toLongLong() : -1)) {
                fail(std::move(err));
                return false;
            }
        }
        return true;
    };

    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        out.timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        const int code = statusNow();
        if (spec.stopOnRefusedStatus && code != 0 && code != 200 && !out.refusedStatus) {
            out.refusedStatus = true;
            out.status = code;
            loop.quit();
        }
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64) {
        if (spec.maxBody >= 0 && received > spec.maxBody && !out.tooLarge) {
            out.tooLarge = true;
            reply->abort();
        }
    });
    std::vector<char> buf(streaming ? static_cast<std::size_t>(spec.pieceSize) : 0);
    if (streaming) {
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
            if (out.sinkError || out.timedOut || out.cancelled || out.refusedStatus)
                return;
            if (!out.started) {
                const int code = statusNow();
                if (code != 0 && code != 200) {
                    out.refusedStatus = true;
                    out.status = code;
                    loop.quit();
                    return;
                }
                if (!start())
                    return;
            }
            for (;;) {
                const qint64 n = reply->read(buf.data(), spec.pieceSize);
                if (n <= 0)
                    break;
                if (Error err = spec.onBody(buf.data(), n)) {
                    fail(std::move(err));
                    return;
                }
            }
        });
    }
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);

    // A cancel from another thread is carried out on this one, inside the loop.
    QObject canceller;
    std::optional<CancelListener> onCancel;
    onCancel.emplace(spec.cancel, [&canceller, &out, reply] {
        QMetaObject::invokeMethod(
            &canceller,
            [&out, reply] {
                out.cancelled = true;
                reply->abort();
            },
            Qt::QueuedConnection);
    });

    limit.start(spec.limit);
    if (!reply->isFinished())
        loop.exec();
    limit.stop();
    onCancel.reset();
    if (spec.cancel && spec.cancel->fired())
        out.cancelled = true;
    reply->disconnect(&loop);

    if (!out.refusedStatus)
        out.status = statusNow();
    out.error = reply->error();
    out.errorText = reply->errorString();
    // An answer of another status carries no error or one of the content or server errors, or, for 400
    // (Bad Request), the protocol's "invalid operation".
    const auto httpLevel = [](int e) {
        return e == 0 || (e >= 201 && e <= 299) || e == QNetworkReply::ProtocolInvalidOperationError ||
               (e >= 401 && e <= 499);
    };
    const bool answeredOtherStatus =
        spec.bodyOfAnyStatus && !streaming && out.status != 0 && httpLevel(out.error);
    const bool complete = !out.timedOut && !out.tooLarge && !out.cancelled && !out.refusedStatus &&
                          !out.sinkError &&
                          ((out.error == QNetworkReply::NoError && out.status == 200) || answeredOtherStatus);
    if (complete) {
        if (streaming && !out.started)
            start(); // an empty body
        else if (!streaming)
            out.body = reply->readAll();
    }
    // An unfinished reply is aborted when it is deleted.
    delete reply;
    return out;
}

} // namespace quorax
