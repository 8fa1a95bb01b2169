#include "net/download.h"

#include "core/text.h"
#include "core/timing.h"
#include "net/http_request.h"
#include "platform/files.h"

#include <algorithm>

namespace quorax {

Error downloadWithProgress(const std::string& url, const std::filesystem::path& dest,
                           const ProgressFunc& progress, DoneSignal* cancel, std::chrono::milliseconds limit)
{
    DownloadOptions options;
    options.cancel = cancel;
    options.limit = limit;
    return downloadWithProgress(url, dest, progress, options);
}

Error downloadWithProgress(const std::string& url, const std::filesystem::path& dest,
                           const ProgressFunc& progress, const DownloadOptions& options)
{
    const std::chrono::milliseconds limit = options.limit;
    const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    if (!target.isValid() || target.scheme() != QLatin1String("https") || target.host().isEmpty())
        return Error("Nur https-Adressen werden heruntergeladen: " + url);

    platform::OutputFile file;
    qint64 received = 0;
    qint64 declared = -1;

    HttpRequest request;
    request.url = target;
    // The file as it is stored, never a compressed transfer form.
    request.headers.emplace_back("Accept-Encoding", "identity");
    // Redirects are followed from https to https only.
    request.redirects = QNetworkRequest::NoLessSafeRedirectPolicy;
    request.limit = scaled(limit);
    request.pieceSize = std::max<qint64>(1, options.pieceSize);
    request.maxBody = options.maxBytes;
    request.cancel = options.cancel;
    // The file is created (or emptied) only when a 200 answer begins.
    request.onStart = [&](qint64 length) -> Error {
        Result<platform::OutputFile> created = platform::OutputFile::create(dest);
        if (!created)
            return created.error();
        file = std::move(created).value();
        declared = length;
        return {};
    };
    request.onBody = [&](const char* data, qint64 size) -> Error {
        if (Error err = file.write(data, static_cast<std::size_t>(size)))
            return err.wrapped("Schreiben von ");
        received += size;
        if (declared >= 0 && received > declared)
            return Error("mehr Daten als angekündigt");
        if (declared > 0 && progress)
            progress(static_cast<double>(received) / static_cast<double>(declared));
        return {};
    };
    const HttpOutcome out = httpExchange(request);

    Error failure;
    if (out.sinkError)
        failure = out.sinkError;
    else if (out.cancelled)
        failure = Error("Download abgebrochen");
    else if (out.tooLarge)
        failure =
            Error(strformat("Datei größer als %lld MiB", static_cast<long long>(options.maxBytes >> 20)));
    else if (out.refusedStatus)
        failure = Error(strformat("HTTP %d von %s", out.status, url.c_str()));
    else if (out.timedOut)
        failure = Error(strformat("Zeitüberschreitung: Download von %s nach %lld Minuten nicht beendet",
                                  url.c_str(), static_cast<long long>(limit.count() / 60000)));
    else if (out.error == QNetworkReply::InsecureRedirectError)
        failure = Error("Weiterleitung auf eine Adresse ohne https abgelehnt: " + url);
    else if (out.status != 0 && out.status != 200)
        failure = Error(strformat("HTTP %d von %s", out.status, url.c_str()));
    else if (out.error != QNetworkReply::NoError)
        failure = Error(out.errorText.toStdString());
    if (Error err = file.close(); err && !failure)
        failure = err.wrapped("Schreiben von ");
    return failure;
}

Error downloadFile(const std::string& url, const std::filesystem::path& dest, const ProgressFunc& progress,
                   DoneSignal* cancel, std::chrono::milliseconds limit)
{
    DownloadOptions options;
    options.cancel = cancel;
    options.limit = limit;
    return downloadFile(url, dest, progress, options);
}

Error downloadFile(const std::string& url, const std::filesystem::path& dest, const ProgressFunc& progress,
                   const DownloadOptions& options)
{
    std::filesystem::path partial = dest;
    partial += ".downloading";
    std::error_code ec;
    if (Error err = downloadWithProgress(url, partial, progress, options)) {
        std::filesystem::remove(partial, ec);
        return err;
    }
    if (options.verify) {
        if (Error err = options.verify(partial)) {
            std::filesystem::remove(partial, ec);
            return err;
        }
    }
    if (Error err = platform::replaceFile(partial, dest)) {
        std::filesystem::remove(partial, ec);
        return err;
    }
    return {};
}

} // namespace quorax
