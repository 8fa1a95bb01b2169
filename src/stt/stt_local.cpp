#include "stt/stt_local.h"

#include "core/json_reader.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "net/http_request.h"
#include "platform/app_dir.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_speech.h"
#include "stt/download_sources.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace quorax {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Models tried in this order when the active model is unset or missing.
constexpr const char* kModelFallbackOrder[] = {
    "ggml-small.bin",     "ggml-small-q5_1.bin", "ggml-small-q8_0.bin", "ggml-base.bin",
    "ggml-base-q5_1.bin", "ggml-medium.bin",     "ggml-tiny.bin",       "ggml-tiny-q5_1.bin",
};

constexpr auto kServerStartProbe = 1000ms;
constexpr auto kChainProbe = 500ms;
constexpr auto kReadinessProbe = 1000ms;
constexpr auto kReadinessPause = 500ms;
// Loading a large model on a slow machine takes a while; a server that accepts nothing after this
// long will not become ready any more.
constexpr auto kReadinessLimit = 180s;
// How long a restart waits for the killed server to end before it starts the new one.
constexpr auto kRestartWait = 5s;
// A server left from an earlier run has this long to end when asked, and its port this long to be
// free again once it has.
constexpr auto kStaleServerGrace = 2s;
constexpr auto kPortReleaseWait = 5s;
// The file in sttDir() that names the server this program started: "PID PORT STARTED".
constexpr const char* kServerPidFile = "whisper-server.pid";
// Both single steps get the chain's limit less this much.
constexpr auto kStepMargin = 5s;
// No utterance, however long, makes the chain wait longer than this.
constexpr auto kChainCeiling = std::chrono::milliseconds(10min);
// A line of a program's message quoted in an error text is cut to this many bytes.
constexpr std::size_t kMaxQuotedBytes = 200;
// A transcript is short; a program that writes more than this is not writing a transcript.
constexpr std::size_t kMaxCLIOutput = 1 << 20;
// The lane of the recogniser's tasks on the program's task runner.
constexpr std::string_view kSttLane = "stt";
constexpr qint64 kMaxServerAnswer = 16 << 20;

} // namespace

// The recogniser's state: its tasks, the active model, the way of the last transcription, and the
// server it started.
struct LocalRecogniser::State
{
    std::atomic<std::size_t> tasks{0};

    mutable std::mutex activeModelMu;
    std::string activeSTTModel;

    mutable std::mutex lastModeMu;
    std::string sttLastMode;

    // The server this object started, its port, and whether it accepts connections.
    mutable std::mutex serverMu;
    std::shared_ptr<platform::ChildProcess> serverProcess;
    int serverPort = 0; // 0 while no server of ours is meant to run
    bool serverReady = false;
    bool serverKilled = false;
    bool serverStarting = false;
    // Advanced by every stop, so that tasks belonging to an earlier server see that they are outdated.
    std::uint64_t serverGeneration = 0;
};

namespace {

using State = LocalRecogniser::State;

// Runs fn as a task of tasks, counted by runningSTTTasks(). False when the runner refuses it (the
// program is ending).
template <typename Fn>
bool startTask(State& st, TaskRunner& tasks, Fn fn)
{
    ++st.tasks;
    const StartedTask started = tasks.start(
        [&st, fn = std::move(fn)](DoneSignal& cancel) mutable {
            struct Count
            {
                State& st;
                ~Count() { --st.tasks; }
            } count{st};
            fn(cancel);
        },
        kSttLane);
    if (!started)
        --st.tasks;
    return static_cast<bool>(started);
}

// Whether something accepts TCP connections on 127.0.0.1:port within limit.
bool probePort(int port, std::chrono::milliseconds limit)
{
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port));
    // Even a shortened limit leaves a loopback connection time to be accepted.
    const bool ok = socket.waitForConnected(static_cast<int>(std::max(scaled(limit), 50ms).count()));
    socket.abort();
    return ok;
}

bool fileExists(const std::filesystem::path& p)
{
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

long long elapsedMs(Clock::time_point since)
{
    return std::llround(std::chrono::duration<double, std::milli>(Clock::now() - since).count());
}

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

// A temporary file that is deleted when the object goes out of scope.
class TempFile
{
public:
    ~TempFile()
    {
        if (!m_path.empty()) {
            std::error_code ec;
            std::filesystem::remove(m_path, ec);
        }
    }
    Error create(std::string_view prefix, std::string_view suffix, const std::vector<std::uint8_t>& content)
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
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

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

// ---- the server's pid file ----

// What the pid file says about the server this program started.
struct ServerRecord
{
    int pid = 0;
    int port = 0;
    std::uint64_t started = 0;
};

std::filesystem::path serverPidFile()
{
    return sttDir() / kServerPidFile;
}

std::optional<ServerRecord> readServerRecord()
{
    const Result<std::string> text = platform::readFile(serverPidFile(), 256);
    if (!text)
        return std::nullopt;
    const std::vector<std::string_view> fields = splitFields(*text);
    if (fields.size() != 3)
        return std::nullopt;
    ServerRecord record;
    record.pid = std::atoi(std::string(fields[0]).c_str());
    record.port = std::atoi(std::string(fields[1]).c_str());
    record.started = std::strtoull(std::string(fields[2]).c_str(), nullptr, 10);
    if (record.pid <= 0)
        return std::nullopt;
    return record;
}

void writeServerRecord(const platform::ChildProcess& process, int port)
{
    const std::optional<platform::ProcessIdentity> identity = platform::runningProcess(process.pid());
    if (!identity)
        return; // already ended: nothing to name
    const std::string line =
        strformat("%d %d %llu\n", process.pid(), port, static_cast<unsigned long long>(identity->started));
    if (Error err = platform::replaceFileAtomically(serverPidFile(), line))
        logf("[stt] %s: %s", kServerPidFile, err.text().c_str());
}

// Removes the pid file when it names the process pid (or nothing readable).
void removeServerRecord(int pid)
{
    const std::optional<ServerRecord> record = readServerRecord();
    if (record && record->pid != pid)
        return;
    std::error_code ec;
    std::filesystem::remove(serverPidFile(), ec);
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ec;
    return !a.empty() && std::filesystem::equivalent(a, b, ec);
}

// Waits until nothing accepts connections on the port any more; false when something still does.
bool awaitPortFree(int port)
{
    const auto deadline = Clock::now() + scaled(kPortReleaseWait);
    while (probePort(port, kChainProbe)) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(scaled(50ms));
    }
    return true;
}

// A server of ours left from an earlier run (the program was killed, or crashed where nothing ended
// its children): the pid file names it and it is still that process of our server program. It is
// ended, so that its port is free again; a stale pid file goes.
void endStaleServer(const std::filesystem::path& serverProgram)
{
    const std::optional<ServerRecord> record = readServerRecord();
    if (!record) {
        std::error_code ec;
        std::filesystem::remove(serverPidFile(), ec);
        return;
    }
    const std::optional<platform::ProcessIdentity> identity = platform::runningProcess(record->pid);
    if (identity && identity->started == record->started && sameFile(identity->program, serverProgram)) {
        logf("[stt] whisper-server eines früheren Laufs (PID %d, Port %d) wird beendet", record->pid,
             record->port);
        if (!platform::endProcess(record->pid, *identity, scaled(kStaleServerGrace)))
            logf("[stt] whisper-server eines früheren Laufs (PID %d) lässt sich nicht beenden", record->pid);
        else if (!awaitPortFree(record->port))
            logf("[stt] Port %d ist nach dem Ende des alten whisper-server noch belegt", record->port);
    }
    removeServerRecord(record->pid);
}

// A port on 127.0.0.1 that nothing listens on, as the system hands one out; 0 when it hands out none.
int freeLocalPort()
{
    QTcpServer probe;
    probe.setProxy(QNetworkProxy::NoProxy);
    if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0))
        return 0;
    const int port = probe.serverPort();
    probe.close();
    return port;
}

// Waits for the server it was started for to accept connections on its port and then marks it ready.
void awaitServerReady(State& st, std::shared_ptr<platform::ChildProcess> process, std::uint64_t generation,
                      int port, DoneSignal& cancel)
{
    const auto deadline = Clock::now() + scaled(kReadinessLimit);
    for (;;) {
        {
            std::lock_guard lock(st.serverMu);
            if (generation != st.serverGeneration || st.serverProcess != process)
                return; // stopped or replaced meanwhile
        }
        // Only while our server runs is it the one that answers on its port.
        if (probePort(port, kReadinessProbe) && process->running()) {
            std::lock_guard lock(st.serverMu);
            if (generation == st.serverGeneration && st.serverProcess == process) {
                st.serverReady = true;
                logf("[stt] whisper-server bereit auf Port %d", port);
            }
            return;
        }
        if (!process->running()) {
            logf("[stt] whisper-server beendet, bevor er Verbindungen annahm");
            removeServerRecord(process->pid());
            return;
        }
        if (Clock::now() >= deadline) {
            logf("[stt] whisper-server nimmt nach %lld s keine Verbindungen an – Warten aufgegeben",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::seconds>(kReadinessLimit).count()));
            return;
        }
        if (cancel.waitFor(scaled(kReadinessPause)))
            return;
    }
}

// Whether the server this program started is ready for a request. A server that has ended since is
// ready no more.
bool ownServerReady(State& st)
{
    std::shared_ptr<platform::ChildProcess> process;
    int port = 0;
    bool ready = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(st.serverMu);
        if (!st.serverProcess || st.serverKilled)
            return false;
        process = st.serverProcess;
        port = st.serverPort;
        ready = st.serverReady;
        generation = st.serverGeneration;
    }
    if (!process->running()) {
        std::lock_guard lock(st.serverMu);
        if (st.serverProcess == process && st.serverReady) {
            st.serverReady = false;
            logf("[stt] whisper-server ist beendet (Exit-Code %d)", process->exitCode());
        }
        return false;
    }
    // Not yet seen ready by its readiness task, but perhaps ready by now.
    if (!ready && probePort(port, kChainProbe)) {
        std::lock_guard lock(st.serverMu);
        if (st.serverProcess == process && generation == st.serverGeneration)
            st.serverReady = ready = true;
    }
    return ready;
}

} // namespace

LocalRecogniser::LocalRecogniser() : m_state(std::make_unique<State>()) {}

LocalRecogniser::~LocalRecogniser()
{
    // Its tasks have ended. The server would end with the program; one of this object ends with it.
    State& st = *m_state;
    std::lock_guard lock(st.serverMu);
    if (st.serverProcess && !st.serverKilled) {
        st.serverProcess->kill();
        removeServerRecord(st.serverProcess->pid());
    }
}

WhisperFound LocalRecogniser::findWhisper() const
{
    const std::filesystem::path dir = sttDir();
    WhisperFound result;
    for (const std::string& name : whisperCLIPrograms()) {
        if (fileExists(dir / name)) {
            result.program = dir / name;
            break;
        }
    }
    if (result.program.empty())
        return {};
    const std::string active = getActiveSTTModel();
    if (!active.empty() && fileExists(dir / active)) {
        result.model = dir / active;
        result.found = true;
        return result;
    }
    for (const char* name : kModelFallbackOrder) {
        if (fileExists(dir / name)) {
            result.model = dir / name;
            result.found = true;
            return result;
        }
    }
    return {};
}

std::vector<std::string> ListSTTModels()
{
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(sttDir(), ec);
    if (ec)
        return names;
    for (const auto& entry : it) {
        std::error_code typeEc;
        if (entry.is_directory(typeEc))
            continue;
        const std::string name = platform::pathText(entry.path().filename());
        if (name.starts_with("ggml-") && name.ends_with(".bin"))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void LocalRecogniser::SetActiveSTTModel(std::string name)
{
    State& st = *m_state;
    std::lock_guard lock(st.activeModelMu);
    st.activeSTTModel = std::move(name);
}

std::string LocalRecogniser::getActiveSTTModel() const
{
    State& st = *m_state;
    std::lock_guard lock(st.activeModelMu);
    return st.activeSTTModel;
}

void LocalRecogniser::StartWhisperServer(TaskRunner& tasks)
{
    State& st = *m_state;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(st.serverMu);
        if (st.serverReady || st.serverStarting)
            return;
        // A server of ours that is still loading its model: do not start a second one.
        if (st.serverProcess && !st.serverKilled && st.serverProcess->running())
            return;
        st.serverStarting = true;
        generation = st.serverGeneration;
    }
    const auto done = [&st] {
        std::lock_guard lock(st.serverMu);
        st.serverStarting = false;
    };

    const std::filesystem::path server = sttDir() / whisperServerProgram();
    if (!fileExists(server))
        return done();
    const WhisperFound found = findWhisper();
    if (!found.found)
        return done();

    // Only a server this program starts is ever used: one of an earlier run is ended, and a port that
    // something else holds is left to it.
    endStaleServer(server);
    int port = preferredWhisperServerPort();
    if (probePort(port, kServerStartProbe)) {
        const int other = freeLocalPort();
        if (other == 0) {
            logf("[stt] Port %d ist belegt, nicht von diesem Programm, und kein anderer ist frei – "
                 "whisper-server wird nicht gestartet",
                 port);
            return done();
        }
        logf("[stt] Port %d ist belegt, nicht von diesem Programm – whisper-server startet auf Port %d", port,
             other);
        port = other;
    }

    // Its libraries may lie beside it (a shared build), and it ends with this program.
    Result<std::shared_ptr<platform::ChildProcess>> started = platform::ChildProcess::start(
        server,
        {"-m", platform::pathText(found.model), "--language", "de", "--host", "127.0.0.1", "--port",
         std::to_string(port)},
        platform::ChildProcess::Output::Discard, {.endsWithProgram = true, .librariesBesideProgram = true});
    if (!started) {
        logf("[stt] %s", started.error().text().c_str());
        return done();
    }
    writeServerRecord(**started, port);

    std::shared_ptr<platform::ChildProcess> previous;
    {
        std::lock_guard lock(st.serverMu);
        st.serverStarting = false;
        if (generation != st.serverGeneration) {
            // Stopped while starting: this server is not wanted any more.
            (*started)->kill();
            previous = *started;
        } else {
            previous = std::move(st.serverProcess);
            st.serverProcess = *started;
            st.serverPort = port;
            st.serverKilled = false;
        }
    }
    if (previous == *started) {
        removeServerRecord((*started)->pid());
        return;
    }
    logf("[stt] whisper-server gestartet (Modell %s, Port %d)",
         platform::pathText(found.model.filename()).c_str(), port);
    startTask(st, tasks, [&st, process = *started, generation, port](DoneSignal& cancel) {
        awaitServerReady(st, process, generation, port, cancel);
    });
    // previous, an ended server, is released here outside the lock.
}

void LocalRecogniser::StopWhisperServer(TaskRunner& tasks)
{
    State& st = *m_state;
    std::shared_ptr<platform::ChildProcess> killed;
    {
        std::lock_guard lock(st.serverMu);
        ++st.serverGeneration;
        if (st.serverProcess && !st.serverKilled) {
            st.serverProcess->kill();
            st.serverKilled = true;
            killed = st.serverProcess;
        }
        st.serverReady = false;
        st.serverPort = 0;
    }
    if (!killed)
        return;
    removeServerRecord(killed->pid());
    // Collect the ended process, so that no defunct entry stays behind.
    if (!startTask(st, tasks, [killed](DoneSignal&) { killed->waitForExit(scaled(kRestartWait)); }))
        killed->waitForExit(scaled(kRestartWait)); // the program is ending: collect it here
}

void LocalRecogniser::RestartWhisperServer(TaskRunner& tasks)
{
    State& st = *m_state;
    StopWhisperServer(tasks);
    std::shared_ptr<platform::ChildProcess> old;
    {
        std::lock_guard lock(st.serverMu);
        old = st.serverProcess;
    }
    startTask(st, tasks, [this, old, &tasks](DoneSignal& cancel) {
        // Until the old server has ended, its port would still answer the probe.
        if (old && !old->waitForExit(scaled(kRestartWait)))
            logf("[stt] alter whisper-server ist nach dem Beenden noch nicht beendet");
        if (!cancel.fired())
            StartWhisperServer(tasks);
    });
}

bool LocalRecogniser::whisperServerReady() const
{
    State& st = *m_state;
    std::lock_guard lock(st.serverMu);
    return st.serverReady;
}

int LocalRecogniser::whisperServerPort() const
{
    State& st = *m_state;
    std::lock_guard lock(st.serverMu);
    return st.serverPort > 0 ? st.serverPort : preferredWhisperServerPort();
}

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
    // One text for every limit (stepLimit gives 20 s and more): callers and logs know it by it.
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

Result<std::string> transcribeSAPI(const std::vector<std::uint8_t>& wav)
{
    if (!platform::hasSystemRecogniser())
        return Error("Keine lokale Spracherkennung verfügbar: whisper-cli und ein Modell fehlen im Ordner "
                     "speech-to-text");
    TempFile audio;
    if (Error err = audio.create("quorax-stt-", ".wav", wav))
        return err;
    return platform::recogniseWithSystem(audio.path());
}

Result<std::string> LocalRecogniser::TranscribeLocal(const std::vector<std::uint8_t>& wav, DoneSignal* cancel)
{
    State& st = *m_state;
    // Only the server this program started, on the port it started it on.
    if (ownServerReady(st)) {
        setSttLastMode("server");
        const auto start = Clock::now();
        Result<std::string> text = transcribeViaServer(wav, cancel);
        const long long ms = elapsedMs(start);
        if (text) {
            setSttLastMode(strformat("server (%lldms)", ms));
            return text;
        }
        if (cancel && cancel->fired())
            return text;
        setSttLastMode(strformat("server-fehler (%lldms): %s", ms, text.error().text().c_str()));
    }

    const WhisperFound found = findWhisper();
    if (found.found) {
        const auto start = Clock::now();
        Result<std::string> text = transcribeWhisperCLI(wav, found.program, found.model, cancel);
        const long long ms = elapsedMs(start);
        if (text)
            setSttLastMode(strformat("cli (%lldms)", ms));
        else
            setSttLastMode(strformat("cli-fehler (%lldms): %s", ms, text.error().text().c_str()));
        return text;
    }

    const auto start = Clock::now();
    Result<std::string> text = transcribeSAPI(wav);
    const long long ms = elapsedMs(start);
    if (text)
        setSttLastMode(strformat("sapi (%lldms)", ms));
    else
        setSttLastMode(strformat("sapi-fehler (%lldms): %s", ms, text.error().text().c_str()));
    return text;
}

Result<std::string> LocalRecogniser::TranscribeLocalSafe(TaskRunner& tasks,
                                                         const std::vector<std::uint8_t>& wav)
{
    State& st = *m_state;
    struct Outcome
    {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Result<std::string>> result;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::chrono::milliseconds limit = sttTimeoutForUtterance(wav);

    const bool started = startTask(st, tasks, [this, outcome, wav](DoneSignal& cancel) {
        Result<std::string> text = TranscribeLocal(wav, &cancel);
        std::lock_guard lock(outcome->mu);
        outcome->result.emplace(std::move(text));
        outcome->cv.notify_all();
    });
    if (!started)
        return Error("Spracherkennung nicht verfügbar: das Programm wird beendet");

    std::unique_lock lock(outcome->mu);
    if (outcome->cv.wait_for(lock, scaled(limit), [&] { return outcome->result.has_value(); }))
        return std::move(*outcome->result);

    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    lock.unlock();
    setSttLastMode(strformat("hard-timeout (%llds)", seconds));
    return Error(strformat("STT Timeout nach %llds – whisper hängt", seconds));
}

std::string LocalRecogniser::getSttLastMode() const
{
    State& st = *m_state;
    std::lock_guard lock(st.lastModeMu);
    return st.sttLastMode;
}

void LocalRecogniser::setSttLastMode(std::string mode)
{
    State& st = *m_state;
    std::lock_guard lock(st.lastModeMu);
    st.sttLastMode = std::move(mode);
}

std::size_t LocalRecogniser::runningSTTTasks() const
{
    State& st = *m_state;
    return st.tasks.load();
}

} // namespace quorax
