#pragma once

#include "core/error.h"
#include "core/task_runner.h"
#include "stt/whisper_files.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorax {

// The local speech recogniser: the whisper.cpp server (started in the background and kept running),
// then the whisper.cpp command-line program, then the system's own recogniser, under one time limit
// that depends on the active model and the utterance's length. The programs (with the shared
// libraries of a shared build beside them), the models and the server's pid file are looked for and
// kept in sttDir() only, the folder "speech-to-text" of the program's data folder (appDataDir(), see
// platform/app_dir.h): the executable's folder for a portable program (always on Windows), the
// user's data folder ($XDG_DATA_HOME/quorax, by default ~/.local/share/quorax) for one installed
// where the user cannot write or under /usr or /opt. Neither the PATH nor the folder of an installed
// executable is searched. The sound of a command-line transcription goes to a temporary file in the
// system's temporary folder.

struct WhisperFound
{
    std::filesystem::path program; // the command-line program
    std::filesystem::path model;
    bool found = false;
};

// The model files in sttDir(): names that begin with "ggml-" and end in ".bin", sorted by name.
std::vector<std::string> ListSTTModels();

// The system's own recogniser, the chain's last step.
Result<std::string> transcribeSAPI(const std::vector<std::uint8_t>& wav);

// The recogniser, owned by the application. Its operations may be called from any thread; the ones
// that take a task runner start tasks on it, which end before the object goes (declare the object
// before the runner).
class LocalRecogniser
{
public:
    LocalRecogniser();
    // Ends the server this object started.
    ~LocalRecogniser();
    LocalRecogniser(const LocalRecogniser&) = delete;
    LocalRecogniser& operator=(const LocalRecogniser&) = delete;

    // The command-line program and the model to use: the active model when it exists, otherwise the
    // first existing model of the fallback order.
    WhisperFound findWhisper() const;

    // The active model's file name inside sttDir(); may be empty.
    void SetActiveSTTModel(std::string name);
    std::string getActiveSTTModel() const;

    // Starts the recogniser server unless this object's server already runs. Only a server this
    // program started is ever used: one that an earlier run of it left behind (named by
    // "whisper-server.pid" in sttDir() and still that process of the server program) is ended first;
    // when something else holds the preferred port, the server is started on a free one instead. The
    // server ends with the program. Blocks for the probes and the process start: call it on a
    // background task. Reports nothing; without the server program, a command-line program (see
    // findWhisper) or a model it does nothing.
    void StartWhisperServer(TaskRunner& tasks);
    // Kills the server this object started, removes its pid file, and forgets that a server is ready.
    void StopWhisperServer(TaskRunner& tasks);
    // StopWhisperServer, then, on a new background task, waits for the old server to end and starts
    // the server again (with the active model).
    void RestartWhisperServer(TaskRunner& tasks);

    // Whether this object's server is known to accept connections on its port.
    bool whisperServerReady() const;
    // The port of the server this object started (from its start until it is stopped), else the
    // preferred port.
    int whisperServerPort() const;

    // The base time of one transcription for the active model (unscaled): 120 s for "large", 90 s for
    // "medium", 30 s for "base", 25 s otherwise.
    std::chrono::milliseconds sttTimeoutForModel() const;
    // The time limit L of the whole chain for one utterance (unscaled): twice the model's base time,
    // and the base time again for every 10 s of sound, at most 10 minutes. Each single step gets
    // L − 5 s.
    std::chrono::milliseconds sttTimeoutForUtterance(const std::vector<std::uint8_t>& wav) const;

    // The chain under the hard time limit: returns after sttTimeoutForUtterance() at the latest, with
    // the error "STT Timeout nach %ds – whisper hängt"; the transcription itself then goes on in the
    // background. An empty text is no error.
    Result<std::string> TranscribeLocalSafe(TaskRunner& tasks, const std::vector<std::uint8_t>& wav);
    // The chain: this object's server, command-line program, system recogniser; records the way taken
    // in sttLastMode. Both whisper.cpp programs give the transcript in one form: its segments trimmed
    // and joined with one blank.
    Result<std::string> TranscribeLocal(const std::vector<std::uint8_t>& wav, DoneSignal* cancel = nullptr);

    // The single whisper.cpp steps of the chain.
    Result<std::string> transcribeViaServer(const std::vector<std::uint8_t>& wav,
                                            DoneSignal* cancel = nullptr);
    Result<std::string> transcribeWhisperCLI(const std::vector<std::uint8_t>& wav,
                                             const std::filesystem::path& program,
                                             const std::filesystem::path& model,
                                             DoneSignal* cancel = nullptr);

    // Which way the last transcription took and how long it ran ("server (812ms)", "cli-fehler …").
    std::string getSttLastMode() const;
    void setSttLastMode(std::string mode);

    // Background tasks of the recogniser still running (transcriptions, server starts, readiness
    // checks). Tests wait for zero before they change the folder or the clock.
    std::size_t runningSTTTasks() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace quorax
