// The recogniser server's life: its start (only a server this program starts is ever used; one an
// earlier run left behind is ended first), the wait until it accepts connections, its stop and
// restart, and the pid file in sttDir() that names it.

#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "platform/files.h"
#include "platform/process.h"
#include "stt/stt_local.h"
#include "stt/stt_local_internal.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

namespace quorax {

using namespace stt_local;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

} // namespace

namespace stt_local {

// Removes the pid file when it names the process pid (or nothing readable).
void removeServerRecord(int pid)
{
    const std::optional<ServerRecord> record = readServerRecord();
    if (record && record->pid != pid)
        return;
    std::error_code ec;
    std::filesystem::remove(serverPidFile(), ec);
}

} // namespace stt_local

namespace {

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

} // namespace

namespace stt_local {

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

} // namespace stt_local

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

} // namespace quorax
