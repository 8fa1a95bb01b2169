#include "update/update.h"

#include "core/json_reader.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "net/http_request.h"
#include "net/maker_server.h"
#include "net/release_signature.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/self_update.h"

#include <QUrl>

#include <charconv>
#include <mutex>

namespace quorax {
namespace {

std::mutex g_mu;
std::filesystem::path g_exeOverride;
std::optional<std::filesystem::path> g_startAtExit; // the handed-over program, started last

Result<std::filesystem::path> runningExecutable()
{
    {
        std::lock_guard lock(g_mu);
        if (!g_exeOverride.empty())
            return g_exeOverride;
    }
    std::optional<std::filesystem::path> path = platform::executablePath();
    if (!path)
        return Error("EXE-Pfad nicht ermittelbar: Pfad des laufenden Programms unbekannt");
    return *path;
}

// The running executable with its links resolved.
Result<std::filesystem::path> resolvedExecutable()
{
    Result<std::filesystem::path> exe = runningExecutable();
    if (!exe)
        return exe.error();
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(*exe, ec);
    if (ec)
        return Error("EXE-Symlink nicht auflösbar: " + platform::errorCodeText(ec));
    return resolved;
}

// The origin (scheme, host, port) of an address, for comparing servers.
QString origin(const QUrl& url)
{
    return url.scheme().toLower() + "://" + url.host().toLower() + ":" +
           QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}

} // namespace

std::int64_t currentBuildNum(std::string_view appVersion)
{
    const std::size_t dot = appVersion.rfind('.');
    if (dot == std::string_view::npos)
        return 0;
    const std::string_view last = appVersion.substr(dot + 1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
    if (ec != std::errc() || end != last.data() + last.size() || last.empty())
        return 0;
    return n;
}

std::optional<WindowsVersionInfo> decodeManifest(std::string_view body)
{
    const Json json = parseJson(body);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    WindowsVersionInfo info;
    struct Field
    {
        const char* key;
        std::function<ReadStatus(const Json&)> read;
    };
    const Field fields[] = {
        {"versionCode", [&](const Json& v) { return readJsonValue(v, info.VersionCode); }},
        {"versionName", [&](const Json& v) { return readJsonValue(v, info.VersionName); }},
        {"downloadUrl", [&](const Json& v) { return readJsonValue(v, info.DownloadURL); }},
        {"signature", [&](const Json& v) { return readJsonValue(v, info.Signature); }},
    };
    for (const auto& [key, value] : json.items()) {
        const Field* field = findFieldByKey(fields, key);
        if (field && field->read(value) == ReadStatus::WrongType)
            return std::nullopt;
    }
    return info;
}

std::string manifestUrl(std::int64_t nowMs)
{
    return strformat("%s/downloads/%s?t=%lld", makerDownloadServer().c_str(),
                     std::string(platform::kUpdateManifestName).c_str(), static_cast<long long>(nowMs));
}

std::string defaultUpdateDownloadUrl()
{
    return makerDownloadServer() + "/downloads/" + std::string(platform::kUpdateDownloadName);
}

std::optional<WindowsVersionInfo> CheckForUpdate(std::string_view appVersion, DoneSignal* cancel)
{
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    HttpRequest request;
    request.url = QUrl(QString::fromStdString(manifestUrl(now)), QUrl::StrictMode);
    request.limit = scaled(kManifestLimit);
    request.maxBody = kMaxManifestBytes;
    request.bodyOfAnyStatus = true;
    request.cancel = cancel;
    const HttpOutcome out = httpExchange(request);
    if (out.timedOut || out.tooLarge || out.cancelled || out.status == 0)
        return std::nullopt;
    std::optional<WindowsVersionInfo> info =
        decodeManifest(std::string_view(out.body.constData(), static_cast<std::size_t>(out.body.size())));
    if (!info || currentBuildNum(appVersion) >= info->VersionCode)
        return std::nullopt;
    return info;
}

Error downloadUpdateFile(const std::string& url, const std::filesystem::path& path,
                         std::string_view signature, const ProgressFunc& progress, DoneSignal* cancel)
{
    DownloadOptions options;
    options.cancel = cancel;
    options.limit = kUpdateDownloadLimit;
    options.pieceSize = kUpdatePiece;
    options.maxBytes = kMaxUpdateBytes;
    const std::string sig(signature);
    options.verify = [&sig](const std::filesystem::path& file) -> Error {
        std::error_code ec;
        if (std::filesystem::file_size(file, ec) == 0 && !ec)
            return Error("leere Datei");
        return verifyReleaseSignature(file, sig);
    };
    if (Error err = downloadFile(url, path, progress, options))
        return err;
    if (progress)
        progress(1.0);
    return {};
}

Error PerformUpdate(const WindowsVersionInfo& info, const ProgressFunc& progress, DoneSignal* cancel)
{
    Result<std::filesystem::path> exe = resolvedExecutable();
    if (!exe)
        return exe.error();
    const std::filesystem::path update = exe->parent_path() / platform::kUpdateFileName;

    const std::string url = info.DownloadURL.empty() ? defaultUpdateDownloadUrl() : info.DownloadURL;
    const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    const QUrl server(QString::fromStdString(makerDownloadServer()));
    // The program comes from the maker's server only (https is checked by the download).
    if (target.scheme() == QLatin1String("https") && origin(target) != origin(server))
        return Error("Download fehlgeschlagen: Adresse nicht auf dem Download-Server: " + url);
    // An unsigned program is not even fetched.
    if (info.Signature.find_first_not_of(" \t\r\n") == std::string::npos)
        return Error("Download fehlgeschlagen: Signatur fehlt");

    if (Error err = downloadUpdateFile(url, update, info.Signature, progress, cancel))
        return err.wrapped("Download fehlgeschlagen: ");
    if (cancel && cancel->fired()) {
        std::error_code ec;
        std::filesystem::remove(update, ec);
        return Error("Download fehlgeschlagen: Download abgebrochen");
    }
    if (Error err = platform::handOverUpdate(*exe, update))
        return err;
    if (platform::handOverStartsAtExit()) {
        std::lock_guard lock(g_mu);
        g_startAtExit = *exe;
    }
    logf("[update] Version %s (Build %lld) übergeben", info.VersionName.c_str(),
         static_cast<long long>(info.VersionCode));
    return {};
}

void removeUpdateLeftovers()
{
    Result<std::filesystem::path> exe = resolvedExecutable();
    if (!exe)
        return;
    const std::filesystem::path dir = exe->parent_path();
    std::error_code ec;
    const std::filesystem::path old = dir / platform::kOldProgramName;
    // A program started under the kept name (after a failed update) keeps its own file.
    if (std::filesystem::exists(old, ec) && !std::filesystem::equivalent(old, *exe, ec)) {
        if (std::filesystem::remove(old, ec))
            logf("[update] Vorherige Version entfernt: %s", platform::pathText(old).c_str());
    }
    std::filesystem::path partial = dir / platform::kUpdateFileName;
    partial += ".downloading";
    std::filesystem::remove(partial, ec);
}

void RunUpdateTask(const UpdateTaskHooks& hooks, DoneSignal& cancel)
{
    removeUpdateLeftovers();
    if (cancel.waitFor(scaled(kUpdateCheckDelay)))
        return;
    const std::optional<WindowsVersionInfo> info = CheckForUpdate(QUORAX_APP_VERSION, &cancel);
    if (!info || cancel.fired())
        return;
    logf("[update] Update verfügbar: %s (Build %lld)", info->VersionName.c_str(),
         static_cast<long long>(info->VersionCode));
    if (hooks.statusMessage)
        hooks.statusMessage(strformat("🔄 Update v%s verfügbar – wird automatisch heruntergeladen...",
                                      info->VersionName.c_str()));
    int shown = -1;
    const ProgressFunc progress = [&](double f) {
        const int percent = static_cast<int>(f * 100);
        // The line changes only with the whole percent it shows.
        if (percent != shown && hooks.statusLine) {
            shown = percent;
            hooks.statusLine(strformat("⬇ Update wird geladen... %d%%", percent));
        }
    };
    if (Error err = PerformUpdate(*info, progress, &cancel)) {
        logf("[update] %s", err.text().c_str());
        if (!cancel.fired() && hooks.statusMessage)
            hooks.statusMessage("❌ Update fehlgeschlagen: " + err.text());
        return;
    }
    if (hooks.handedOver)
        hooks.handedOver();
}

void StartHandedOverUpdate()
{
    std::optional<std::filesystem::path> exe;
    {
        std::lock_guard lock(g_mu);
        exe = std::exchange(g_startAtExit, std::nullopt);
    }
    if (!exe)
        return;
    if (Error err = platform::startHandedOverProgram(*exe))
        logf("[update] %s", err.text().c_str());
    else
        logf("[update] Neue Version gestartet: %s", platform::pathText(*exe).c_str());
}

void setUpdateExecutableForTesting(std::filesystem::path exe)
{
    std::lock_guard lock(g_mu);
    g_exeOverride = std::move(exe);
}

} // namespace quorax
