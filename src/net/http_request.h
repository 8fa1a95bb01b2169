#pragma once

#include "core/bounded_queue.h"
#include "core/error.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace quorax {

// One HTTP request made to completion on the calling thread. TLS is verified against the program's
// trust store (clientTlsConfiguration), no proxy is used.
struct HttpRequest
{
    QByteArray method = "GET";
    QUrl url;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // The whole exchange, as given (callers scale their limits for tests).
    std::chrono::milliseconds limit{30000};
    QNetworkRequest::RedirectPolicy redirects = QNetworkRequest::NoLessSafeRedirectPolicy;
    // More answer bytes than this end the exchange with tooLarge; negative: no limit.
    qint64 maxBody = -1;
    // An answer whose status is not 200 ends the exchange as soon as its headers arrive.
    bool stopOnRefusedStatus = false;
    // Not streamed: the body is kept whatever the status (the caller judges it by its content).
    bool bodyOfAnyStatus = false;
    // Streaming: a 200 answer is handed to these instead of being kept. onStart gets the declared
    // length (-1 when unknown) before the first bytes, or at the end for an empty body; onBody gets
    // each piece. An error from either ends the exchange.
    std::function<Error(qint64 declaredLength)> onStart;
    std::function<Error(const char* data, qint64 size)> onBody;
    qint64 pieceSize = 65536;
    // Ends the exchange early when it fires (from any thread).
    DoneSignal* cancel = nullptr;
};

// What happened; callers turn it into their own texts.
struct HttpOutcome
{
    int status = 0;             // 0: no status received
    bool refusedStatus = false; // stopOnRefusedStatus ended the exchange at the headers
    bool timedOut = false;
    bool tooLarge = false;
    bool cancelled = false;
    bool started = false; // onStart was called
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    Error sinkError; // from onStart or onBody
    QByteArray body; // the answer of status 200 (any status with bodyOfAnyStatus), when not streamed
};

// Blocks the caller until the exchange has ended; runs a local event loop meanwhile.
HttpOutcome httpExchange(const HttpRequest& request);

} // namespace quorax
