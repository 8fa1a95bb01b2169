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
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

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
// Both single steps get the chain's limit less this much.
constexpr auto kStepMargin = 5s;
// A transcript is short; a program that writes more than this is not writing a transcript.
constexpr std::size_t kMaxCLIOutput = 1 << 20;
// The lane of the recogniser's tasks on the program's task runner.
constexpr std::string_view kSttLane = "stt";
constexpr qint64 kMaxServerAnswer = 16 << 20;

std::atomic<std::size_t> g_tasks{0};

std::mutex g_activeModelMu;
std::string g_activeSTTModel;

std::mutex g_lastModeMu;
std::string g_sttLastMode;

// The server this process started, and what is known about the port.
std::mutex whisperServerMu;
std::shared_ptr<platform::ChildProcess> whisperServerProcess;
bool whisperServerReadyFlag = false;
bool whisperServerKilled = false;
bool whisperServerStarting = false;
// Advanced by every stop, so that tasks belonging to an earlier server see that they are outdated.
std::uint64_t whisperServerGeneration = 0;

// Runs fn as a task of tasks, counted by runningSTTTasks(). False when the runner refuses it (the
// program is ending).
template <typename Fn>
bool startTask(TaskRunner& tasks, Fn fn)
{
    ++g_tasks;
    const StartedTask started = tasks.start(
        [fn = std::move(fn)](DoneSignal& cancel) mutable {
            struct Count
            {
                ~Count() { --g_tasks; }
            } count;
            fn(cancel);
        },
        kSttLane);
    if (!started)
        --g_tasks;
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

std::chrono::milliseconds stepLimit()
{
    return scaled(sttTimeoutForModel() - kStepMargin);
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
    return trimSpace(out);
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

// Waits for the server it was started for to accept connections and then marks the server ready.
void awaitServerReady(std::shared_ptr<platform::ChildProcess> process, std::uint64_t generation,
                      DoneSignal& cancel)
{
    const auto deadline = Clock::now() + scaled(kReadinessLimit);
    for (;;) {
        {
            std::lock_guard lock(whisperServerMu);
            if (generation != whisperServerGeneration || whisperServerProcess != process)
                return; // stopped or replaced meanwhile
        }
        if (probePort(whisperServerPort(), kReadinessProbe)) {
            std::lock_guard lock(whisperServerMu);
            if (generation == whisperServerGeneration && whisperServerProcess == process) {
                whisperServerReadyFlag = true;
                logf("[stt] whisper-server bereit auf Port %d", whisperServerPort());
            }
            return;
        }
        if (!process->running()) {
            logf("[stt] whisper-server beendet, bevor er Verbindungen annahm");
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

} // namespace

WhisperFound findWhisper()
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

void SetActiveSTTModel(std::string name)
{
    std::lock_guard lock(g_activeModelMu);
    g_activeSTTModel = std::move(name);
}

std::string getActiveSTTModel()
{
    std::lock_guard lock(g_activeModelMu);
    return g_activeSTTModel;
}

void StartWhisperServer(TaskRunner& tasks)
{
    const int port = whisperServerPort();
    if (probePort(port, kServerStartProbe)) {
        std::lock_guard lock(whisperServerMu);
        whisperServerReadyFlag = true;
        return;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(whisperServerMu);
        if (whisperServerReadyFlag || whisperServerStarting)
            return;
        // A server of ours that is still loading its model: do not start a second one on its port.
        if (whisperServerProcess && !whisperServerKilled && whisperServerProcess->running())
            return;
        whisperServerStarting = true;
        generation = whisperServerGeneration;
    }
    const auto done = [] {
        std::lock_guard lock(whisperServerMu);
        whisperServerStarting = false;
    };

    const std::filesystem::path server = sttDir() / whisperServerProgram();
    if (!fileExists(server))
        return done();
    const WhisperFound found = findWhisper();
    if (!found.found)
        return done();

    Result<std::shared_ptr<platform::ChildProcess>> started =
        platform::ChildProcess::start(server,
                                      {"-m", platform::pathText(found.model), "--language", "de", "--host",
                                       "127.0.0.1", "--port", std::to_string(port)},
                                      platform::ChildProcess::Output::Discard);
    if (!started) {
        logf("[stt] %s", started.error().text().c_str());
        return done();
    }

    std::shared_ptr<platform::ChildProcess> previous;
    {
        std::lock_guard lock(whisperServerMu);
        whisperServerStarting = false;
        if (generation != whisperServerGeneration) {
            // Stopped while starting: this server is not wanted any more.
            (*started)->kill();
            return;
        }
        previous = std::move(whisperServerProcess);
        whisperServerProcess = *started;
        whisperServerKilled = false;
    }
    logf("[stt] whisper-server gestartet (Modell %s, Port %d)",
         platform::pathText(found.model.filename()).c_str(), port);
    startTask(tasks, [process = *started, generation](DoneSignal& cancel) {
        awaitServerReady(process, generation, cancel);
    });
    // previous, an ended server, is released here outside the lock.
}

void StopWhisperServer(TaskRunner& tasks)
{
    std::shared_ptr<platform::ChildProcess> killed;
    {
        std::lock_guard lock(whisperServerMu);
        ++whisperServerGeneration;
        if (whisperServerProcess && !whisperServerKilled) {
            whisperServerProcess->kill();
            whisperServerKilled = true;
            killed = whisperServerProcess;
        }
        whisperServerReadyFlag = false;
    }
    // Collect the ended process, so that no defunct entry stays behind.
    if (killed && !startTask(tasks, [killed](DoneSignal&) { killed->waitForExit(scaled(kRestartWait)); }))
        killed->waitForExit(scaled(kRestartWait)); // the program is ending: collect it here
}

void RestartWhisperServer(TaskRunner& tasks)
{
    StopWhisperServer(tasks);
    std::shared_ptr<platform::ChildProcess> old;
    {
        std::lock_guard lock(whisperServerMu);
        old = whisperServerProcess;
    }
    startTask(tasks, [old, &tasks](DoneSignal& cancel) {
        // Until the old server has ended, its port would still answer the probe.
        if (old && !old->waitForExit(scaled(kRestartWait)))
            logf("[stt] alter whisper-server ist nach dem Beenden noch nicht beendet");
        if (!cancel.fired())
            StartWhisperServer(tasks);
    });
}

bool whisperServerReady()
{
    std::lock_guard lock(whisperServerMu);
    return whisperServerReadyFlag;
}

std::chrono::milliseconds sttTimeoutForModel()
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

Result<std::string> transcribeViaServer(const std::vector<std::uint8_t>& wav, DoneSignal* cancel)
{
    const auto [body, contentType] = inferenceForm(wav);
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/inference").arg(whisperServerPort()));
    request.headers.emplace_back("Content-Type", contentType);
    request.body = body;
    const std::chrono::milliseconds ms = stepLimit();
    request.limit = ms;
    request.maxBody = kMaxServerAnswer;
    request.cancel = cancel;
    const HttpOutcome out = httpExchange(request);

    if (out.cancelled)
        return Error("whisper-server: Anfrage abgebrochen");
    if (out.timedOut)
        return Error(strformat("Zeitüberschreitung: keine Antwort von whisper-server nach %lld ms",
                               static_cast<long long>(ms.count())));
    if (out.tooLarge)
        return Error("Antwort von whisper-server zu groß");
    // The server answers 200 to every request it has processed.
    if (out.status != 0 && out.status != 200)
        return Error(strformat("HTTP %d", out.status));
    if (out.error != QNetworkReply::NoError)
        return Error(out.errorText.toStdString());
    return transcriptFromAnswer(out.body);
}

Result<std::string> transcribeWhisperCLI(const std::vector<std::uint8_t>& wav,
                                         const std::filesystem::path& program,
                                         const std::filesystem::path& model, DoneSignal* cancel)
{
    TempFile audio;
    if (Error err = audio.create("quorax-stt-", ".wav", wav))
        return err;
    Result<platform::ProcessRun> run =
        platform::runProcess(program,
                             {"-m", platform::pathText(model), "-l", "de", "--no-timestamps", "-f",
                              platform::pathText(audio.path())},
                             stepLimit(), kMaxCLIOutput, cancel);
    if (!run)
        return run.error();
    if (run->cancelled)
        return Error("whisper-cli abgebrochen");
    if (run->timedOut)
        return Error("whisper-cli Timeout (>20s)");
    if (run->endedBySignal)
        return Error(strformat("whisper-cli abgebrochen (Signal %d)", run->exitSignal));
    if (run->truncated) {
        logf("[stt] whisper-cli: Ausgabe nach %zu Bytes abgeschnitten", kMaxCLIOutput);
        cutToCharacter(run->output);
    }
    return trimSpace(run->output);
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

Result<std::string> TranscribeLocal(const std::vector<std::uint8_t>& wav, DoneSignal* cancel)
{
    const int port = whisperServerPort();
    bool ready = whisperServerReady();
    if (!ready && probePort(port, kChainProbe)) {
        std::lock_guard lock(whisperServerMu);
        whisperServerReadyFlag = true;
        ready = true;
    }

    if (ready) {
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

Result<std::string> TranscribeLocalSafe(TaskRunner& tasks, const std::vector<std::uint8_t>& wav)
{
    struct Outcome
    {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Result<std::string>> result;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::chrono::milliseconds limit = sttTimeoutForModel();

    const bool started = startTask(tasks, [outcome, wav](DoneSignal& cancel) {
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

std::string getSttLastMode()
{
    std::lock_guard lock(g_lastModeMu);
    return g_sttLastMode;
}

void setSttLastMode(std::string mode)
{
    std::lock_guard lock(g_lastModeMu);
    g_sttLastMode = std::move(mode);
}

std::size_t runningSTTTasks()
{
    return g_tasks.load();
}

} // namespace quorax
