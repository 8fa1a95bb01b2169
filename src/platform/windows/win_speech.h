#pragma once

// What speech needs of Windows: MCI command strings for MP3 playback and hidden helper processes
// (PowerShell) whose output is collected and which can be killed from another thread.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace quorax::platform {

// Sends one MCI command string without a return buffer or notification window; the MCI error code
// (0 for success).
unsigned long mciSend(const std::string& command);
// The same with the command's answer text (for "status" queries).
unsigned long mciSend(const std::string& command, std::string& answer);

class HiddenProcess
{
public:
    HiddenProcess() = default;
    HiddenProcess(const HiddenProcess&) = delete;
    HiddenProcess& operator=(const HiddenProcess&) = delete;
    ~HiddenProcess();

    // Starts the command line without a window, the null device as input and its output collected.
    bool start(const std::string& commandLine);
    // Waits until it ends or the time is up; true when it ended. A negative time waits without limit.
    bool wait(std::chrono::milliseconds timeout);
    // Ends it at once; safe from any thread, also after it ended.
    void kill();
    // Everything it wrote so far (complete once wait returned true).
    std::string output();
    unsigned long exitCode();

private:
    void* m_process = nullptr;
    void* m_read = nullptr;
    std::thread m_reader;
    std::mutex m_mu;
    std::string m_output;
};

} // namespace quorax::platform
