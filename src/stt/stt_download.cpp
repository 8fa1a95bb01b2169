#include "stt/stt_download.h"

#include "core/text.h"
#include "core/timing.h"
#include "net/tls.h"
#include "platform/files.h"
#include "stt/download_sources.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <zip.h>

#include <cstdlib>
#include <mutex>

namespace quorax {

#ifdef _WIN32
const char* const kWhisperArchiveName = "whisper-bin-x64.zip";
#else
const char* const kWhisperArchiveName = "whisper-bin-linux-x64.zip";
#endif

namespace {

using namespace std::chrono_literals;

constexpr qint64 kPiece = 65536;
constexpr std::chrono::milliseconds kDownloadLimit = 30min;
constexpr std::chrono::milliseconds kReadyProbe = 300ms;
constexpr const char* kStandardModel = "ggml-small.bin";

// What counts as an installed program and model (the medium model alone is not enough).
#ifdef _WIN32
constexpr const char* kPresentPrograms[] = {"whisper-cli.exe", "whisper-server.exe", "whisper.exe",
                                            "main.exe"};
#else
constexpr const char* kPresentPrograms[] = {"whisper-cli", "whisper-server", "whisper", "main"};
#endif
constexpr const char* kPresentModels[] = {"ggml-small.bin",    "ggml-small-q5_1.bin", "ggml-small-q8_0.bin",
                                          "ggml-base.bin",     "ggml-base-q5_1.bin",  "ggml-tiny.bin",
                                          "ggml-tiny-q5_1.bin"};

std::mutex g_sourcesMu;
std::string g_makerOverride;
std::string g_repositoryOverride;

bool fileExists(const std::filesystem::path& p)
{
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// The archive's programs and shared libraries; everything else in it stays packed.
bool isInstallable(const std::string& base)
{
    const std::string lower = toLowerUnicode(base);
#ifdef _WIN32
    return lower.size() > 4 && (lower.ends_with(".exe") || lower.ends_with(".dll"));
#else
    for (const char* program : {"whisper-cli", "whisper-server", "whisper", "main"}) {
        if (base == program)
            return true;
    }
    return lower.size() > 3 && (lower.ends_with(".so") || lower.find(".so.") != std::string::npos);
#endif
}

// The last element of an archive path, with either separator.
std::string baseName(const std::string& entryName)
{
    const std::size_t slash = entryName.find_last_of("/\\");
    std::string base = slash == std::string::npos ? entryName : entryName.substr(slash + 1);
    if (base == "." || base == "..")
        return {};
    return base;
}

Error createSttDir()
{
    std::error_code ec;
    std::filesystem::create_directories(sttDir(), ec);
    if (ec)
        return Error("Ordner speech-to-text: " + platform::errorCodeText(ec));
    // create_directories reports success for an existing non-folder only on some systems.
    if (!std::filesystem::is_directory(sttDir(), ec))
        return Error("Ordner speech-to-text: " + platform::pathText(sttDir()) + " ist kein Ordner");
    return {};
}

Error downloadModel(const std::string& filename, const std::string& url, const ProgressFunc& progress)
{
    if (Error err = createSttDir())
        return err;
    if (filename.empty() || baseName(filename) != filename || filename.starts_with("."))
        return Error("Modell-Download fehlgeschlagen: ungültiger Dateiname " + goQuote(filename));
    const std::filesystem::path final = sttDir() / filename;
    const std::filesystem::path partial = sttDir() / (filename + ".downloading");
    std::error_code ec;
    if (Error err = downloadWithProgress(url, partial, progress)) {
        std::filesystem::remove(partial, ec);
        return err.wrapped("Modell-Download fehlgeschlagen: ");
    }
    if (Error err = platform::replaceFile(partial, final)) {
        std::filesystem::remove(partial, ec);
        return err;
    }
    return {};
}

// A private folder in the system's temporary folder, removed with everything in it.
class TempFolder
{
public:
    ~TempFolder()
    {
        if (!m_path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_path, ec);
        }
    }
    Error create()
    {
        Result<std::filesystem::path> made = platform::createTempFolder("quorax-download-");
        if (!made)
            return made.error().wrapped("Temporärer Ordner ");
        m_path = *made;
        return {};
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::string zipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

} // namespace

std::string makerDownloadServer()
{
    std::lock_guard lock(g_sourcesMu);
    return g_makerOverride.empty() ? kMakerDownloadServer : g_makerOverride;
}

std::string whisperModelRepository()
{
    std::lock_guard lock(g_sourcesMu);
    return g_repositoryOverride.empty() ? kWhisperModelRepository : g_repositoryOverride;
}

void setDownloadSourcesForTesting(std::string makerServer, std::string modelRepository)
{
    std::lock_guard lock(g_sourcesMu);
    g_makerOverride = std::move(makerServer);
    g_repositoryOverride = std::move(modelRepository);
}

WhisperPresence WhisperStatus()
{
    const std::filesystem::path dir = sttDir();
    WhisperPresence presence;
    for (const char* name : kPresentPrograms)
        presence.programPresent = presence.programPresent || fileExists(dir / name);
    for (const char* name : kPresentModels)
        presence.modelPresent = presence.modelPresent || fileExists(dir / name);
    return presence;
}

bool WhisperReady()
{
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(whisperServerPort()));
    const bool listening =
        socket.waitForConnected(static_cast<int>(std::max(scaled(kReadyProbe), 50ms).count()));
    socket.abort();
    if (listening)
        return true;
    const WhisperPresence presence = WhisperStatus();
    return presence.programPresent && presence.modelPresent;
}

Error downloadWithProgress(const std::string& url, const std::filesystem::path& dest,
                           const ProgressFunc& progress)
{
    const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    if (!target.isValid() || target.scheme() != QLatin1String("https") || target.host().isEmpty())
        return Error("Nur https-Adressen werden heruntergeladen: " + url);

    QNetworkAccessManager nam;
    // Redirects are followed from https to https only.
    nam.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    nam.setAutoDeleteReplies(false);
    QNetworkRequest request(target);
    request.setSslConfiguration(clientTlsConfiguration());
    // The file as it is stored, never a compressed transfer form.
    request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply* reply = nam.get(request);
    reply->setReadBufferSize(kPiece);

    QEventLoop loop;
    platform::OutputFile file;
    bool started = false;
    bool timedOut = false;
    qint64 received = 0;
    qint64 declared = -1;
    Error failure;

    // Ends the transfer from inside the reply's own signal; deleting the reply below aborts it.
    const auto fail = [&](Error err) {
        if (!failure)
            failure = std::move(err);
        loop.quit();
    };
    const auto status = [&] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute); };
    // Steps after a 200: the file is created (or emptied) only now.
    const auto begin = [&]() -> bool {
        started = true;
        Result<platform::OutputFile> created = platform::OutputFile::create(dest);
        if (!created) {
            fail(created.error());
            return false;
        }
        file = std::move(created).value();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        declared = length.isValid() ? length.toLongLong() : -1;
        return true;
    };

    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        if (failure || timedOut)
            return;
        if (!started) {
            const QVariant code = status();
            if (code.isValid() && code.toInt() != 200) {
                fail(Error(strformat("HTTP %d von %s", code.toInt(), url.c_str())));
                return;
            }
            if (!begin())
                return;
        }
        char buf[kPiece];
        for (;;) {
            const qint64 n = reply->read(buf, kPiece);
            if (n <= 0)
                break;
            if (Error err = file.write(buf, static_cast<std::size_t>(n))) {
                fail(err.wrapped("Schreiben von "));
                return;
            }
            received += n;
            if (declared > 0 && progress)
                progress(static_cast<double>(received) / static_cast<double>(declared));
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    limit.start(scaled(kDownloadLimit));
    if (!reply->isFinished())
        loop.exec();
    limit.stop();
    reply->disconnect(&loop);

    const QVariant code = status();
    if (!failure) {
        if (timedOut) {
            failure = Error(strformat("Zeitüberschreitung: Download von %s nach %lld Minuten nicht beendet",
                                      url.c_str(), static_cast<long long>(kDownloadLimit.count() / 60000)));
        } else if (reply->error() == QNetworkReply::InsecureRedirectError) {
            failure = Error("Weiterleitung auf eine Adresse ohne https abgelehnt: " + url);
        } else if (code.isValid() && code.toInt() != 200) {
            failure = Error(strformat("HTTP %d von %s", code.toInt(), url.c_str()));
        } else if (reply->error() != QNetworkReply::NoError) {
            failure = Error(reply->errorString().toStdString());
        } else if (!started) {
            begin(); // an empty body
        }
    }
    delete reply;
    if (Error err = file.close(); err && !failure)
        failure = err.wrapped("Schreiben von ");
    return failure;
}

Error extractZipEntry(zip* archive, std::uint64_t index, const std::filesystem::path& dest)
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0)
        return Error(zip_strerror(archive));
    const auto tooLarge = [] {
        return Error(strformat("entpackt größer als %llu MiB",
                               static_cast<unsigned long long>(kMaxZipEntryBytes >> 20)));
    };
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxZipEntryBytes)
        return tooLarge();

    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (!entry)
        return Error(zip_strerror(archive));

    // Written beside the destination and renamed over it when complete: no half-written program
    // ever carries its final name, and a symbolic link at the destination is replaced, not followed.
    Result<platform::OutputFile> created = platform::OutputFile::createUnique(
        dest.parent_path(), "." + platform::pathText(dest.filename()) + ".", "");
    if (!created) {
        zip_fclose(entry);
        return created.error();
    }
    platform::OutputFile file = std::move(created).value();

    Error failure;
    std::uint64_t total = 0;
    char buf[kPiece];
    for (;;) {
        const zip_int64_t n = zip_fread(entry, buf, sizeof buf);
        if (n < 0) {
            failure = Error(zip_file_strerror(entry));
            break;
        }
        if (n == 0)
            break;
        total += static_cast<std::uint64_t>(n);
        if (total > kMaxZipEntryBytes) {
            failure = tooLarge();
            break;
        }
        if (Error err = file.write(buf, static_cast<std::size_t>(n))) {
            failure = err;
            break;
        }
    }
    zip_fclose(entry);
    if (!failure)
        failure = file.makeExecutable();
    if (Error err = file.close(); err && !failure)
        failure = err;
    if (!failure)
        failure = platform::replaceFile(file.path(), dest);
    if (failure) {
        std::error_code ec;
        std::filesystem::remove(file.path(), ec);
    }
    return failure;
}

Error DownloadWhisperExe(const ProgressFunc& progress)
{
    TempFolder temp;
    if (Error err = temp.create())
        return err.wrapped("Download fehlgeschlagen: ");
    const std::filesystem::path archivePath = temp.path() / kWhisperArchiveName;
    const std::string url = makerDownloadServer() + "/downloads/" + kWhisperArchiveName;
    const ProgressFunc scaledProgress = [&progress](double f) {
        if (progress)
            progress(0.9 * f);
    };
    if (Error err = downloadWithProgress(url, archivePath, scaledProgress))
        return err.wrapped("Download fehlgeschlagen: ");

    int code = 0;
    zip* archive = zip_open(platform::pathText(archivePath).c_str(), ZIP_RDONLY, &code);
    if (!archive)
        return Error("ZIP ungültig: " + zipErrorText(code));
    struct Closer
    {
        zip* z;
        ~Closer() { zip_discard(z); }
    } closer{archive};

    if (Error err = createSttDir())
        return err;

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    int written = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* rawName = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!rawName)
            continue;
        const std::string name = baseName(rawName);
        if (name.empty() || !isInstallable(name))
            continue;
        if (Error err = extractZipEntry(archive, static_cast<std::uint64_t>(i), sttDir() / name))
            return Error(strformat("Extrahieren von %s: %s", name.c_str(), err.text().c_str()));
        ++written;
    }
    if (written == 0)
        return Error("keine Binaries im ZIP gefunden – möglicherweise geänderte Dateistruktur");
    if (progress)
        progress(1.0);
    return {};
}

Error DownloadWhisperModel(const ProgressFunc& progress)
{
    return downloadModel(kStandardModel, makerDownloadServer() + "/downloads/" + kStandardModel, progress);
}

Error DownloadSTTModel(const STTModelDef& row, const ProgressFunc& progress)
{
    return downloadModel(row.Filename, row.URL, progress);
}

} // namespace quorax
