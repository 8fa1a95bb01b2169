#pragma once

// A private PulseAudio server for integration tests: a null sink as the speaker ("spk", monitored by
// "spk.monitor") and pipe sources as microphones ("mic0", "mic1", … at 16 kHz mono), each fed by a
// paced writer that delivers 10 ms of audio every 10 ms and never stops while the server runs:
// queued speech first, otherwise a constant background level. Torn down on every path; the server
// also dies with the test process.
#include "audio/wav.h"
#include "core/text.h"
#include "support/audio_test_support.h"

#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorax::test {

class PulseServer
{
public:
    static bool available() { return !QStandardPaths::findExecutable("pulseaudio").isEmpty(); }

    explicit PulseServer(int sources = 2) : m_sources(static_cast<std::size_t>(sources))
    {
        // A microphone whose source is unloaded closes its pipe: writing then fails instead of
        // ending the process.
        ::signal(SIGPIPE, SIG_IGN);
        const std::string d = dir();
        writeFile(d + "/client.conf", toBytes("autospawn = no\n"));
        m_env.set("PULSE_SERVER", "unix:" + d + "/native");
        m_env.set("PULSE_CLIENTCONFIG", d + "/client.conf");
        m_env.set("SDL_AUDIODRIVER", "pulseaudio");

        std::vector<std::string> args{"pulseaudio",
                                      "-n",
                                      "--daemonize=no",
                                      "--exit-idle-time=-1",
                                      "--use-pid-file=false",
                                      "--disable-shm=true",
                                      "--log-target=stderr",
                                      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + d +
                                          "/native",
                                      "--load=module-null-sink sink_name=spk norewinds=1 "
                                      "sink_properties=device.description=QuoraxSpeaker"};
        for (std::size_t i = 0; i < m_sources.size(); ++i)
            args.push_back(strformat("--load=module-pipe-source source_name=mic%zu file=%s/mic%zu.fifo "
                                     "format=s16le rate=16000 channels=1 "
                                     "source_properties=device.description=QuoraxMic%zu",
                                     i, d.c_str(), i, i));
        m_pid = spawn(args, d + "/pulse.log", {{"HOME", d}, {"XDG_RUNTIME_DIR", d}, {"XDG_CONFIG_HOME", d}});
        if (m_pid <= 0) {
            m_error = "pulseaudio could not be started";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (pactl({"info"}) != 0) {
            if (std::chrono::steady_clock::now() > deadline || !running()) {
                m_error = "pulseaudio did not come up: " + log();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pactl({"set-default-sink", "spk"}) != 0 || pactl({"set-default-source", "mic0"}) != 0) {
            m_error = "pactl failed: " + log();
            return;
        }
        for (std::size_t i = 0; i < m_sources.size(); ++i) {
            m_sources[i].fd =
                ::open(strformat("%s/mic%zu.fifo", d.c_str(), i).c_str(), O_WRONLY | O_NONBLOCK);
            if (m_sources[i].fd < 0) {
                m_error = "cannot open the microphone pipe";
                return;
            }
        }
        m_writer = std::thread([this] { writeLoop(); });
    }

    ~PulseServer()
    {
        m_stop = true;
        if (m_writer.joinable())
            m_writer.join();
        for (auto& s : m_sources)
            if (s.fd >= 0)
                ::close(s.fd);
        for (pid_t pid : m_children)
            stop(pid);
        if (m_pid > 0)
            stop(m_pid);
    }

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    std::string dir() const { return m_dir.path().toStdString(); }
    std::string log() const
    {
        const Bytes b = readFile(dir() + "/pulse.log");
        return std::string(b.begin(), b.end());
    }

    // Queues PCM (16-bit mono, 16 kHz) for a microphone.
    void speak(std::size_t source, const Bytes& pcm)
    {
        std::lock_guard lock(m_mutex);
        auto& q = m_sources.at(source).queued;
        q.insert(q.end(), pcm.begin(), pcm.end());
    }
    // The sample value written while nothing is queued.
    void setBackground(std::size_t source, std::int16_t value)
    {
        std::lock_guard lock(m_mutex);
        m_sources.at(source).background = value;
    }
    bool spoken(std::size_t source)
    {
        std::lock_guard lock(m_mutex);
        return m_sources.at(source).queued.empty();
    }

    // Runs pactl against this server; returns its exit status.
    int pactl(const std::vector<std::string>& args, std::string* output = nullptr)
    {
        std::vector<std::string> argv{"pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out = dir() + "/pactl.out";
        const pid_t pid = spawn(argv, out, {});
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (output) {
            const Bytes b = readFile(out);
            output->assign(b.begin(), b.end());
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts a program with standard output (and error) going to a file; it is ended on teardown.
    pid_t startChild(const std::vector<std::string>& argv, const std::string& outFile)
    {
        const pid_t pid = spawn(argv, outFile, {});
        if (pid > 0)
            m_children.push_back(pid);
        return pid;
    }
    void stopChild(pid_t pid)
    {
        std::erase(m_children, pid);
        stop(pid);
    }

private:
    struct Source
    {
        int fd = -1;
        std::deque<std::uint8_t> queued;
        std::int16_t background = 0;
        Bytes unwritten;
    };

    static Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

    bool running() { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

    // Everything the child needs is prepared before fork(): the test process has other threads, so the
    // child calls nothing that could wait for a lock they hold.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& outFile,
                const std::vector<std::pair<std::string, std::string>>& env)
    {
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; }))
                envStrings.push_back(entry);
        }
        for (const auto& [k, v] : env)
            envStrings.push_back(k + "=" + v);
        std::vector<char*> cargv, cenv;
        for (const auto& a : argv)
            cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        for (const auto& e : envStrings)
            cenv.push_back(const_cast<char*>(e.c_str()));
        cenv.push_back(nullptr);

        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        ::execvpe(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }

    static void stop(pid_t pid)
    {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) != 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    void writeLoop()
    {
        constexpr std::size_t kFrame = 320; // 10 ms
        auto next = std::chrono::steady_clock::now();
        while (!m_stop) {
            {
                std::lock_guard lock(m_mutex);
                for (auto& s : m_sources) {
                    if (s.fd < 0)
                        continue;
                    Bytes frame;
                    const std::size_t take = std::min(kFrame, s.queued.size());
                    frame.insert(frame.end(), s.queued.begin(), s.queued.begin() + std::ptrdiff_t(take));
                    s.queued.erase(s.queued.begin(), s.queued.begin() + std::ptrdiff_t(take));
                    appendSamples(frame, s.background, (kFrame - take) / 2);
                    s.unwritten.insert(s.unwritten.end(), frame.begin(), frame.end());
                    const ssize_t n = ::write(s.fd, s.unwritten.data(), s.unwritten.size());
                    if (n > 0)
                        s.unwritten.erase(s.unwritten.begin(), s.unwritten.begin() + n);
                    if (n < 0 && errno == EPIPE) { // the source is gone
                        ::close(s.fd);
                        s.fd = -1;
                    }
                    // A microphone nobody reads loses its audio rather than piling it up.
                    if (s.unwritten.size() > 4 * kFrame)
                        s.unwritten.erase(s.unwritten.begin(), s.unwritten.end() - std::ptrdiff_t(kFrame));
                }
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    QTemporaryDir m_dir;
    ScopedEnv m_env;
    std::vector<Source> m_sources;
    std::mutex m_mutex;
    std::atomic<bool> m_stop{false};
    std::thread m_writer;
    pid_t m_pid = -1;
    std::vector<pid_t> m_children;
    std::string m_error;
};

} // namespace quorax::test
