#pragma once

// What the parts of the local recogniser share: its state, the lane of its tasks, and the few helpers
// that one part defines and another calls. The parts: stt_local.cpp (the transcription entry points),
// stt_local_models.cpp (finding the programs and models), stt_local_server.cpp (the server's life)
// and stt_local_steps.cpp (the two whisper.cpp steps and their time limits). Private to src/stt.

#include "core/error.h"
#include "core/task_runner.h"
#include "platform/process.h"
#include "stt/stt_local.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorax {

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

namespace stt_local {

using State = LocalRecogniser::State;

// The lane of the recogniser's tasks on the program's task runner.
inline constexpr std::string_view kSttLane = "stt";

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

// Whether something exists at p (errors count as no).
bool fileExists(const std::filesystem::path& p);

// Removes the server's pid file when it names the process pid (or nothing readable).
void removeServerRecord(int pid);

// Whether the server this program started is ready for a request. A server that has ended since is
// ready no more.
bool ownServerReady(State& st);

// A temporary file that is deleted when the object goes out of scope.
class TempFile
{
public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    Error create(std::string_view prefix, std::string_view suffix, const std::vector<std::uint8_t>& content);
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace stt_local

} // namespace quorax
