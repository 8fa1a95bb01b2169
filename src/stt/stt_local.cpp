// The recogniser's entry points: the chain (this object's server, the command-line program, the
// system's recogniser) with the way it took, the chain under its hard time limit, and the object's
// own life. Its parts: stt_local_models.cpp, stt_local_server.cpp, stt_local_steps.cpp.

#include "stt/stt_local.h"

#include "core/text.h"
#include "core/timing.h"
#include "platform/system_speech.h"
#include "stt/stt_local_internal.h"

#include <cmath>
#include <condition_variable>
#include <optional>

namespace quorax {

using namespace stt_local;

namespace {

using Clock = std::chrono::steady_clock;

long long elapsedMs(Clock::time_point since)
{
    return std::llround(std::chrono::duration<double, std::milli>(Clock::now() - since).count());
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
