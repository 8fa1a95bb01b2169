#include "stt/stt_download.h"

#include "core/text.h"
#include "core/timing.h"
#include "net/download.h"
#include "net/release_signature.h"
#include "platform/files.h"
#include "platform/programs.h"
#include "stt/download_sources.h"
#include "stt/stt_local.h"

#include <QtGlobal>

#include <zip.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace quorax {

namespace {

using namespace std::chrono_literals;

constexpr qint64 kPiece = 65536;
constexpr const char* kStandardModel = "ggml-small.bin";

constexpr const char* kPresentModels[] = {"ggml-small.bin",    "ggml-small-q5_1.bin", "ggml-small-q8_0.bin",
                                          "ggml-base.bin",     "ggml-base-q5_1.bin",  "ggml-tiny.bin",
                                          "ggml-tiny-q5_1.bin"};

bool fileExists(const std::filesystem::path& p)
{
    std::error_code ec;
    return std::filesystem::exists(p, ec);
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

Error downloadModel(const std::string& filename, const std::string& url, const std::string& sha1,
                    const ProgressFunc& progress, DoneSignal* cancel)
{
    if (Error err = createSttDir())
        return err;
    if (filename.empty() || baseName(filename) != filename || filename.starts_with("."))
        return Error("Modell-Download fehlgeschlagen: ungültiger Dateiname " + goQuote(filename));
    // Downloaded as "<name>.downloading", checked against the published digest and renamed when it
    // matches: the recogniser never loads a file that is not the published model.
    DownloadOptions options;
    options.cancel = cancel;
    options.verify = [&sha1](const std::filesystem::path& file) -> Error {
        Result<std::string> digest = fileSha1Hex(file);
        if (!digest)
            return digest.error();
        std::string expected = sha1;
        for (char& c : expected)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (expected.empty() || *digest != expected)
            return Error("Prüfsumme stimmt nicht");
        return {};
    };
    if (Error err = downloadFile(url, sttDir() / filename, progress, options))
        return err.wrapped("Modell-Download fehlgeschlagen: ");
    return {};
}

// An archive entry name that names a place of its own instead of one inside the archive: a root
// ("/etc/x", "\\server\x"), a drive ("C:evil.exe", "C:\\x"), or a stream of a file ("x.exe:s").
bool namesOwnPlace(const std::string& name)
{
    if (name.empty())
        return false;
    if (name.front() == '/' || name.front() == '\\')
        return true;
    return name.find(':') != std::string::npos;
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

// The archive's signature lies beside it on the server ("<archive>.sig", the Base64 text of the
// maker's Ed25519 signature).
Error checkArchiveSignature(const std::string& url, const std::filesystem::path& archive,
                            const std::filesystem::path& dir, DoneSignal* cancel)
{
    const std::filesystem::path sigPath = dir / "archive.sig";
    DownloadOptions options;
    options.cancel = cancel;
    options.maxBytes = 4096;
    if (Error err = downloadWithProgress(url + ".sig", sigPath, nullptr, options)) {
        if (err.text().starts_with("HTTP 404 "))
            return Error("Signatur fehlt");
        return err;
    }
    Result<std::string> sig = platform::readFile(sigPath, 4096);
    if (!sig)
        return sig.error();
    return verifyReleaseSignature(archive, *sig);
}

} // namespace

WhisperPresence WhisperStatus()
{
    const std::filesystem::path dir = sttDir();
    WhisperPresence presence;
    for (std::string_view stem : kWhisperProgramStems)
        presence.programPresent =
            presence.programPresent || fileExists(dir / platform::programFileName(stem));
    for (const char* name : kPresentModels)
        presence.modelPresent = presence.modelPresent || fileExists(dir / name);
    return presence;
}

bool WhisperReady(const LocalRecogniser* recogniser)
{
    // Only a server this program started is used: something else on the port does not count.
    if (recogniser && recogniser->whisperServerReady())
        return true;
    const WhisperPresence presence = WhisperStatus();
    return presence.programPresent && presence.modelPresent;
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

Error DownloadWhisperExe(const ProgressFunc& progress, DoneSignal* cancel)
{
    TempFolder temp;
    if (Error err = temp.create())
        return err.wrapped("Download fehlgeschlagen: ");
    const std::filesystem::path archivePath = temp.path() / whisperArchiveName();
    const std::string url = makerDownloadServer() + "/downloads/" + whisperArchiveName();
    const ProgressFunc scaledProgress = [&progress](double f) {
        if (progress)
            progress(0.9 * f);
    };
    if (Error err = downloadWithProgress(url, archivePath, scaledProgress, cancel))
        return err.wrapped("Download fehlgeschlagen: ");
    // Nothing is unpacked from an archive the maker has not signed.
    if (Error err = checkArchiveSignature(url, archivePath, temp.path(), cancel))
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
    // An archive with a name that points elsewhere is refused as a whole, before anything is written.
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* rawName = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (rawName && namesOwnPlace(rawName))
            return Error(strformat("ZIP ungültig: Eintrag mit Laufwerk oder Wurzel: %s", rawName));
    }
    int written = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        if (cancel && cancel->fired())
            return Error("Download fehlgeschlagen: Download abgebrochen");
        const char* rawName = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!rawName)
            continue;
        const std::string name = baseName(rawName);
        if (name.empty() || !platform::isInstallableBinary(name, kWhisperProgramStems))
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

Error DownloadWhisperModel(const ProgressFunc& progress, DoneSignal* cancel)
{
    return downloadModel(kStandardModel, makerDownloadServer() + "/downloads/" + kStandardModel,
                         modelSha1(kStandardModel), progress, cancel);
}

Error DownloadSTTModel(const STTModelDef& row, const ProgressFunc& progress, DoneSignal* cancel)
{
    return downloadModel(row.Filename, row.URL, row.SHA1, progress, cancel);
}

} // namespace quorax
