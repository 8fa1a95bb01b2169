#pragma once

#include "core/bounded_queue.h"
#include "core/error.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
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
        Discard,          // standard output goes to the null device
        Capture,          // standard output is readable through outputFd()
        CaptureWithErrors // standard output and error, in the order written, through outputFd()
    };

    // Starts program with args (program itself is not repeated in args). Fails with the operating
    // system's reason when the program cannot be started; errorCode (if given) then receives its number.
    static Result<std::shared_ptr<ChildProcess>> start(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args, Output output,
                                                       int* errorCode = nullptr);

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

    // The reading end of the captured standard output; -1 without capture. Closed with the handle.
    int outputFd() const { return m_outFd; }
    // Reads what the program has written, waiting until there is something. 0 at the end of its
    // output, on an error, and without capture.
    std::size_t readOutput(void* buf, std::size_t size);

private:
    ChildProcess() = default;

    mutable std::mutex m_mutex;
    int m_pid = -1;
    int m_outFd = -1;
#ifdef _WIN32
    void* m_process = nullptr; // the process handle
    void* m_job = nullptr;     // the job object holding it and what it starts
#endif
    bool m_reaped = false;
    bool m_terminating = false; // terminate() was called
    int m_status = 0;
};

// The outcome of runProcess: the captured standard output and whether the time limit ended the run.
struct ProcessRun
{
    std::string output;
    bool timedOut = false;
    bool truncated = false; // more than maxOutput bytes were written; the rest was read and dropped
    bool cancelled = false; // the cancel signal ended the run
    bool endedBySignal = false;
    int exitSignal = 0;
    int exitCode = 0;
};

// Runs program to its end, collecting its standard output, and kills it when limit has passed or
// cancel (if given) fires. Only the first maxOutput bytes are kept, so that a program that writes
// without end cannot exhaust memory. Fails only when the program cannot be started or its output
// cannot be read.
Result<ProcessRun> runProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit, std::size_t maxOutput,
                              DoneSignal* cancel = nullptr);

} // namespace quorax::platform
