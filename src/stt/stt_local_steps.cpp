// The chain's two whisper.cpp steps, each under its time limit: a request to the recogniser server and
// a run of the command-line program. Both give the transcript in one form, and both turn what the
// programs report on failure into an error text. The time limits grow with the utterance's length.

#include "core/json_reader.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "net/http_request.h"
#include "platform/files.h"
#include "platform/process.h"
#include "stt/stt_local.h"
#include "stt/stt_local_internal.h"

#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace quorax {

using namespace stt_local;

namespace {

using namespace std::chrono_literals;

// Both single steps get the chain's limit less this much.
constexpr auto kStepMargin = 5s;
// No utterance, however long, makes the chain wait longer than this.
constexpr auto kChainCeiling = std::chrono::milliseconds(10min);
// A line of a program's message quoted in an error text is cut to this many bytes.
constexpr std::size_t kMaxQuotedBytes = 200;
// A transcript is short; a program that writes more than this is not writing a transcript.
constexpr std::size_t kMaxCLIOutput = 1 << 20;
constexpr qint64 kMaxServerAnswer = 16 << 20;

// The limit of one step of the chain whose limit is given.
std::chrono::milliseconds stepLimit(std::chrono::milliseconds chainLimit)
{
    return scaled(chainLimit - kStepMargin);
}

std::uint32_t littleEndian32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The length of the sound in a WAV file, in seconds: its data chunk over the byte rate of its format
// chunk. What cannot be read that way counts as the recorder's format (16 kHz mono 16-bit) after a
// 44-byte header.
double wavSeconds(const std::vector<std::uint8_t>& wav)
{
    constexpr double kRecorderByteRate = 16000 * 2;
    std::uint32_t byteRate = 0;
    if (wav.size() >= 12 && std::memcmp(wav.data(), "RIFF", 4) == 0 &&
        std::memcmp(wav.data() + 8, "WAVE", 4) == 0) {
        std::size_t at = 12;
        while (at + 8 <= wav.size()) {
            const std::size_t size = littleEndian32(wav, at + 4);
            const std::size_t body = at + 8;
            if (std::memcmp(wav.data() + at, "fmt ", 4) == 0 && size >= 16 && body + 16 <= wav.size())
                byteRate = littleEndian32(wav, body + 8);
            if (std::memcmp(wav.data() + at, "data", 4) == 0 && byteRate > 0)
                return static_cast<double>(std::min(size, wav.size() - body)) / byteRate;
            at = body + size + (size & 1);
        }
    }
    return static_cast<double>(wav.size() > 44 ? wav.size() - 44 : 0) / kRecorderByteRate;
}

// A program's message made fit for an error text: control characters become blanks, invalid UTF-8 is
// replaced, white space at the ends goes, and what is longer than kMaxQuotedBytes is cut at a character
// and ends in "…".
std::string quotedMessage(std::string_view text)
{
    std::string clean = sanitizeUtf8(text);
    for (char& c : clean) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    clean = trimSpace(clean);
    if (clean.size() <= kMaxQuotedBytes)
        return clean;
    std::size_t cut = kMaxQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80)
        --cut;
    return trimSpace(std::string_view(clean).substr(0, cut)) + "…";
}

// Whether a line begins with the word "error" (any letter case).
bool beginsWithError(std::string_view s)
{
    static constexpr std::string_view kWord = "error";
    if (s.size() < kWord.size())
        return false;
    for (std::size_t i = 0; i < kWord.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != kWord[i])
            return false;
    }
    return s.size() == kWord.size() || !std::isalnum(static_cast<unsigned char>(s[kWord.size()]));
}

// The line of a program's error output that tells best what went wrong: the last that reads as an
// error (it begins with "error", perhaps after a "name: " prefix, as "error: failed to initialize
// whisper context" or the loader's "whisper-cli: error while loading shared libraries: …"), else the
// last line with text. Programs log their progress there as well; only an error line counts as one.
struct ErrorLine
{
    std::string text;
    bool isError = false;
};
ErrorLine errorLineOf(std::string_view errors)
{
    ErrorLine last;
    std::size_t start = 0;
    while (start < errors.size()) {
        std::size_t end = errors.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = errors.size();
        std::string_view line = errors.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
            line.remove_prefix(1);
        if (line.empty())
            continue;
        const std::size_t colon = line.find(": ");
        const bool named =
            colon != std::string_view::npos && line.substr(0, colon).find(' ') == std::string_view::npos;
        const bool isError = beginsWithError(line) || (named && beginsWithError(line.substr(colon + 2)));
        if (isError || !last.isError)
            last = {std::string(line), isError};
    }
    last.text = quotedMessage(last.text);
    return last;
}

// The transcript in one form, whichever program wrote it: the server puts every segment on a line of
// its own, the command line writes them one after the other. Segments are trimmed and joined with one
// blank.
std::string normalTranscript(std::string_view text)
{
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string segment = trimSpace(text.substr(start, end - start));
        if (!segment.empty()) {
            if (!out.empty())
                out += ' ';
            out += segment;
        }
        start = end + 1;
    }
    return out;
}

std::vector<char> randomBoundary()
{
    static constexpr char hex[] = "0123456789abcdef";
    std::vector<char> out;
    for (int i = 0; i < 30; ++i) {
        const quint32 byte = QRandomGenerator::system()->bounded(256u);
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 15]);
    }
    return out;
}

// The multipart form of one inference request and its content type.
std::pair<QByteArray, QByteArray> inferenceForm(const std::vector<std::uint8_t>& wav)
{
    const std::vector<char> b = randomBoundary();
    const QByteArray boundary(b.data(), static_cast<qsizetype>(b.size()));
    QByteArray body;
    body.reserve(static_cast<qsizetype>(wav.size()) + 512);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body.append(reinterpret_cast<const char*>(wav.data()), static_cast<qsizetype>(wav.size()));
    body += "\r\n--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"language\"\r\n\r\nde\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n";
    body += "--" + boundary + "--\r\n";
    return {body, "multipart/form-data; boundary=" + boundary};
}

// The member "text" of the server's answer; its name is matched without regard to case.
Result<std::string> transcriptFromAnswer(const QByteArray& body)
{
    const Json doc = parseJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    if (doc.is_discarded() || !doc.is_object())
        return Error("Antwort von whisper-server ist kein JSON-Objekt");
    const Json* text = nullptr;
    const Json* error = nullptr;
    for (const auto& [key, value] : doc.items()) {
        if (key == "text" || (!text && keyMatchesField(key, "text")))
            text = &value;
        if (key == "error" || (!error && keyMatchesField(key, "error")))
            error = &value;
    }
    if (!text || text->is_null()) {
        // The server answers a request it cannot process with an error member instead of a text.
        std::string reason;
        if (error && readJsonValue(*error, reason) == ReadStatus::Ok && !reason.empty())
            return Error("whisper-server meldet: " + reason);
        return Error("Antwort von whisper-server ohne \"text\"");
    }
    std::string out;
    if (readJsonValue(*text, out) != ReadStatus::Ok)
        return Error("Antwort von whisper-server: \"text\" ist kein Text");
    return normalTranscript(out);
}

// Drops an incomplete UTF-8 sequence at the end of a text that was cut at a byte limit.
void cutToCharacter(std::string& s)
{
    std::size_t i = s.size();
    std::size_t back = 0;
    while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++back;
    }
    if (i == 0)
        return;
    const unsigned char lead = static_cast<unsigned char>(s[i - 1]);
    std::size_t need = 1;
    if ((lead & 0xE0) == 0xC0)
        need = 2;
    else if ((lead & 0xF0) == 0xE0)
        need = 3;
    else if ((lead & 0xF8) == 0xF0)
        need = 4;
    if (lead >= 0x80 && back + 1 < need)
        s.resize(i - 1);
}

} // namespace

namespace stt_local {

TempFile::~TempFile()
{
    if (!m_path.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }
}

Error TempFile::create(std::string_view prefix, std::string_view suffix,
                       const std::vector<std::uint8_t>& content)
{
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec)
        return Error("Temporärer Ordner: " + ec.message());
    Result<platform::OutputFile> file = platform::OutputFile::createUnique(dir, prefix, suffix);
    if (!file)
        return file.error().wrapped("Temporäre Datei ");
    m_path = file->path();
    Error err = file->write(content.data(), content.size());
    if (Error closed = file->close(); !err)
        err = closed;
    return err ? err.wrapped("Temporäre Datei ") : Error();
}

} // namespace stt_local

std::chrono::milliseconds LocalRecogniser::sttTimeoutForModel() const
{
    const std::string model = getActiveSTTModel();
    if (model.find("large") != std::string::npos)
        return 120s;
    if (model.find("medium") != std::string::npos)
        return 90s;
    if (model.find("base") != std::string::npos)
        return 30s;
    return 25s;
}

std::chrono::milliseconds LocalRecogniser::sttTimeoutForUtterance(const std::vector<std::uint8_t>& wav) const
{
    // Whisper works through the sound in windows of 30 s, and much of its time goes to every call
    // whatever its length (a busy machine took longer than the model's time for one short sentence):
    // twice the model's time for the call, and its time again for every 10 s of sound.
    const double base = static_cast<double>(sttTimeoutForModel().count());
    const double limit = 2 * base + base * wavSeconds(wav) / 10;
    return std::chrono::milliseconds(
        std::llround(std::min(limit, static_cast<double>(kChainCeiling.count()))));
}

Result<std::string> LocalRecogniser::transcribeViaServer(const std::vector<std::uint8_t>& wav,
                                                         DoneSignal* cancel)
{
    const auto [body, contentType] = inferenceForm(wav);
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/inference").arg(whisperServerPort()));
    request.headers.emplace_back("Content-Type", contentType);
    request.body = body;
    const std::chrono::milliseconds ms = stepLimit(sttTimeoutForUtterance(wav));
    request.limit = ms;
    request.maxBody = kMaxServerAnswer;
    request.bodyOfAnyStatus = true;
    request.cancel = cancel;
    const HttpOutcome out = httpExchange(request);

    if (out.cancelled)
        return Error("whisper-server: Anfrage abgebrochen");
    if (out.timedOut)
        return Error(strformat("Zeitüberschreitung: keine Antwort von whisper-server nach %lld ms",
                               static_cast<long long>(ms.count())));
    if (out.tooLarge)
        return Error("Antwort von whisper-server zu groß");
    // The server answers 200 to every request it has processed, and a request it cannot process
    // with another status and a short text ("Invalid request").
    if (out.status != 0 && out.status != 200) {
        const std::string reason = quotedMessage(std::string_view(out.body.constData(), out.body.size()));
        return Error(reason.empty() ? strformat("whisper-server: HTTP %d", out.status)
                                    : strformat("whisper-server: HTTP %d: %s", out.status, reason.c_str()));
    }
    if (out.error != QNetworkReply::NoError)
        return Error(out.errorText.toStdString());
    return transcriptFromAnswer(out.body);
}

Result<std::string> LocalRecogniser::transcribeWhisperCLI(const std::vector<std::uint8_t>& wav,
                                                          const std::filesystem::path& program,
                                                          const std::filesystem::path& model,
                                                          DoneSignal* cancel)
{
    TempFile audio;
    if (Error err = audio.create("quorax-stt-", ".wav", wav))
        return err;
    Result<platform::ProcessRun> run = platform::runProcess(
        program,
        {"-m", platform::pathText(model), "-l", "de", "--no-timestamps", "-f",
         platform::pathText(audio.path())},
        stepLimit(sttTimeoutForUtterance(wav)), kMaxCLIOutput, cancel, {.librariesBesideProgram = true});
    if (!run)
        return run.error();
    if (run->cancelled)
        return Error("whisper-cli abgebrochen");
    // A fixed product text, kept exactly as it is: callers and logs know the failure by it. The "20s"
    // in it is not the limit: the step's limit depends on the model and grows with the sound's length
    // (stepLimit of sttTimeoutForUtterance: from 45 s for no sound with the tiny or small model up to
    // 595 s at the chain's ceiling, unscaled).
    if (run->timedOut)
        return Error("whisper-cli Timeout (>20s)");
    if (run->endedBySignal)
        return Error(strformat("whisper-cli abgebrochen (Signal %d)", run->exitSignal));
    if (run->truncated) {
        logf("[stt] whisper-cli: Ausgabe nach %zu Bytes abgeschnitten", kMaxCLIOutput);
        cutToCharacter(run->output);
    }
    // whisper-cli reports failures only through its exit status and standard error, where it also
    // logs its progress; it even ends with 0 after an unknown argument or an unreadable sound file.
    const ErrorLine line = errorLineOf(run->errors);
    if (run->exitCode != 0)
        return Error(line.text.empty() ? strformat("whisper-cli fehlgeschlagen (Exit-Code %d)", run->exitCode)
                                       : strformat("whisper-cli fehlgeschlagen (Exit-Code %d): %s",
                                                   run->exitCode, line.text.c_str()));
    std::string text = normalTranscript(run->output);
    if (text.empty() && line.isError)
        return Error("whisper-cli fehlgeschlagen: " + line.text);
    return text;
}

} // namespace quorax
