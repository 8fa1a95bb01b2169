#pragma once

#include "tts/speech_player.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorax {

// The local speech synthesiser: espeak-ng, started without a shell, writing WAV to its standard
// output.
inline constexpr const char* kLocalSynthProgram = "espeak-ng";
// The voice used when none is chosen: German.
inline constexpr const char* kLocalDefaultVoice = "de";
// Words per minute: a little faster than the synthesiser's default of 175, like rate 1 of the
// Windows voices.
inline constexpr int kLocalSynthWordsPerMinute = 190;

// The arguments that speak text with the voice; the text follows "--", so that a text beginning with
// "-" is never read as an option.
std::vector<std::string> localSynthArgs(const std::string& voice, const std::string& text);

// A child process whose standard output is a pipe to this process. Standard input is /dev/null and
// standard error is discarded; no other descriptor is inherited. The destructor kills a process that
// has not been waited for and reaps it.
class ChildProcess
{
public:
    // None when the program cannot be started.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Reads what the process writes; 0 at its end (or on a read error).
    std::size_t read(std::uint8_t* buf, std::size_t size);
    // Closes the pipe, waits for the process to end and returns its exit status (128 + signal after a
    // signal). Only the owner reaps the process, so its ID stays valid for kill() until then.
    int wait();

private:
    ChildProcess(pid_t pid, int fd) : m_pid(pid), m_fd(fd) {}
    pid_t m_pid;
    int m_fd;
    bool m_reaped = false;
    int m_status = 0;
};

// Runs a program to its end and returns what it wrote, or none when it could not be started or
// failed.
std::optional<std::string> runAndCapture(const std::vector<std::string>& argv);

// Reads a WAV stream as it arrives: the header first, then the sample bytes. Accepts 16-bit PCM only;
// a data size of "unknown" (as written by a synthesiser that streams) is read to the end.
class WavStreamReader
{
public:
    enum class State
    {
        Header,
        Samples,
        Invalid,
    };

    // Takes the next bytes; returns the sample bytes among them (none while the header is incomplete
    // or when the stream is not 16-bit PCM WAV). An odd trailing byte is held back for the next call.
    std::vector<std::uint8_t> feed(const std::uint8_t* data, std::size_t size);
    State state() const { return m_state; }
    PcmFormat format() const { return m_format; }

private:
    State m_state = State::Header;
    std::vector<std::uint8_t> m_head;
    PcmFormat m_format;
    std::uint64_t m_remaining = 0; // sample bytes still to come per the data chunk's size
    bool m_haveFormat = false;
    std::vector<std::uint8_t> m_carry;
};

} // namespace quorax
