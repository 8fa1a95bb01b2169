#pragma once

#include "core/bounded_queue.h"
#include "core/error.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorax::platform {

// A program started by the client without a console window. It never sees the client's standard
// input (it reads from the null device); its standard error is discarded unless captured. The handle may be
// used from any thread. Destroying a handle whose process still runs kills and reaps it.
class ChildProcess
{
public:
    enum class Output
    {
        Discard,           // standard output goes to the null device
        Capture,           // standard output is readable through outputFd()
        CaptureWithErrors, // standard output and error, in the order written, through outputFd()
        CaptureSeparately, // standard output through outputFd(), standard error through errorFd()
    };

    // Where the process belongs and what it finds, apart from its output.
    struct Options
    {
        // The process (with what it starts in its group) ends when this program ends, however it ends:
        // also when it is killed or crashes, from whichever thread it was started. False only for a
        // program that is to outlive the client (a command of the agent's shell).
        bool endsWithProgram = true;
        // Shared libraries lying beside the program are found when it starts (where the system does not
        // look there by itself).
        bool librariesBesideProgram = false;
    };

    // Starts program with args (program itself is not repeated in args); a bare name is looked up on the
    // system's search path. Fails with the operating system's reason when the program cannot be started;
    // errorCode (if given) then receives its number.
    static Result<std::shared_ptr<ChildProcess>> start(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args, Output output,
                                                       const Options& options, int* errorCode = nullptr);
    // The same with the default options.
    static Result<std::shared_ptr<ChildProcess>> start(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args, Output output)
    {
        return start(program, args, output, Options{});
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Ends the process at once (with everything it started in its own process group). No effect
    // once the process has ended and been reaped.
    void kill();
    // Asks the process (and its process group) to end, giving it the chance to clean up: SIGTERM
    // where there is such a request, else the same as kill(). No effect once reaped. Once the process
    // itself has ended, whatever of its group is left is killed.
    void terminate();

    // Whether the process still runs; reaps it when it has ended.
    bool running();

    // Waits up to limit for the process to end. True when it has ended.
    bool waitForExit(std::chrono::milliseconds limit);

    // How the process ended; meaningful after running() became false.
    bool endedBySignal() const;
    int exitCode() const;   // the exit status, or -1 after a signal
    int exitSignal() const; // the signal number, or 0

    // The process's number, as the system shows it.
    int pid() const { return m_pid; }

    // The reading end of the captured standard output; -1 without capture. Closed with the handle.
    int outputFd() const { return m_outFd; }
    // The reading end of the captured standard error with Output::CaptureSeparately, else -1.
    int errorFd() const { return m_errFd; }
    // Reads what the program has written, waiting until there is something. 0 at the end of its
    // output, on an error, and without capture.
    std::size_t readOutput(void* buf, std::size_t size);

private:
    ChildProcess() = default;

    mutable std::mutex m_mutex;
    int m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
#ifdef _WIN32
    void* m_process = nullptr; // the process handle
    void* m_job = nullptr;     // the job object holding it and what it starts
#else
    // A process that ends with the program is tied to the thread that started it, not to the program
    // as a whole: that thread belongs to the handle and waits until the handle goes.
    void releaseStarter();
    std::thread m_starter;
    std::mutex m_starterMutex;
    std::condition_variable m_starterCv;
    bool m_starterReported = false; // the start has succeeded or failed
    int m_startError = 0;
    bool m_released = false; // the handle is going: the starting thread may end
#endif
    bool m_reaped = false;
    bool m_terminating = false; // terminate() was called
    int m_status = 0;
};

// The outcome of runProcess: the captured standard output and error and whether the time limit ended
// the run.
struct ProcessRun
{
    std::string output;
    // What the program wrote to its standard error: all of it up to kErrorsHead bytes; of more, the
    // first kErrorsHead and the last kErrorsTail bytes with a line "[…]" between them.
    std::string errors;
    static constexpr std::size_t kErrorsHead = 64 << 10;
    static constexpr std::size_t kErrorsTail = 8 << 10;
    bool timedOut = false;
    bool truncated = false; // more than maxOutput bytes were written; the rest was read and dropped
    bool cancelled = false; // the cancel signal ended the run
    bool endedBySignal = false;
    int exitSignal = 0;
    int exitCode = 0;
};

// Runs program to its end, collecting its standard output and error apart, and kills it when limit
// has passed or cancel (if given) fires. Only the first maxOutput bytes of the output are kept, and the
// error output is bounded as ProcessRun says, so that a program that writes without end cannot exhaust
// memory. Fails only when the program cannot be started or its output cannot be read.
Result<ProcessRun> runProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit, std::size_t maxOutput,
                              DoneSignal* cancel = nullptr, const ChildProcess::Options& options = {});

// What tells a running process apart from a later one that gets the same number.
struct ProcessIdentity
{
    std::uint64_t started = 0;     // when it started, in the system's own units
    std::filesystem::path program; // its program file; empty where the system does not tell
};

// The identity of the process pid while it runs; nothing once it has ended (or never existed).
std::optional<ProcessIdentity> runningProcess(int pid);

// Ends the process pid, which need not be a child of this one, if it is still the one identified (its
// start time): asks it to end and, after grace, ends it at once. True once it no longer runs.
bool endProcess(int pid, const ProcessIdentity& identity, std::chrono::milliseconds grace);

} // namespace quorax::platform
