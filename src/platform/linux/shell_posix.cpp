#include "platform/linux/desktop_linux.h"

#include "core/text.h"
#include "core/timing.h"
#include "platform/linux/program_path.h"
#include "platform/linux/spawn_attr.h"
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace quorax::platform {

namespace {

using namespace std::chrono_literals;

// How long "open" waits for xdg-open to report; a handler that keeps running past this has started.
constexpr auto kOpenWait = 10s;

struct FileActions
{
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// Programs started to live on by themselves (and an xdg-open that outlived its wait). They are
// collected without waiting whenever a shell operation runs, so no ended one lingers for long and no
// thread waits for them.
std::mutex g_unreapedMutex;
std::vector<pid_t> g_unreaped;

void reapEnded()
{
    std::lock_guard lock(g_unreapedMutex);
    std::erase_if(g_unreaped, [](pid_t pid) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        return done == pid || (done < 0 && errno == ECHILD);
    });
}

void collectLater(pid_t pid)
{
    std::lock_guard lock(g_unreapedMutex);
    g_unreaped.push_back(pid);
}

// Starts a program that lives on by itself: own session, no terminal input, collected when it ends.
int spawnDetached(const std::string& program, const std::vector<std::string>& args)
{
    const SpawnAttr attr;
    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &fa.fa, attr.get(), argv.data(), environ);
    if (rc != 0)
        return rc;
    collectLater(pid);
    return 0;
}

// After the interpreter has ended: how long what is already written may take to read, and the
// quiet pause that ends this drain early.
constexpr auto kDrainLimit = 200ms;
constexpr auto kDrainQuiet = 10ms;
// A cancelled command has this long to end after SIGTERM before it is killed.
constexpr auto kTermGrace = 1000ms;
// Output beyond the bound: moved to the null device in bursts of at most kDropBurst through a pipe of
// kDropPipeSize, one burst every kDropPause (about 100 MB/s at most).
constexpr int kDropPipeSize = 1 << 20;
constexpr std::size_t kDropBurst = 1 << 20;
constexpr auto kDropPause = 10ms;

// Programs a command left running in the background still hold its output pipe. A small program of
// its own reads and discards what they write, so that they neither block on a full pipe nor die of a
// closed one; it ends with the last of them and is collected like a detached program.
void discardLaterOutput(int fd)
{
    const SpawnAttr attr;
    FileActions fa;
    posix_spawn_file_actions_adddup2(&fa.fa, fd, 0);
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
    const char* argv[] = {"cat", nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/cat", &fa.fa, attr.get(), const_cast<char* const*>(argv), environ) == 0)
        collectLater(pid);
}

bool looksLikeURL(const std::string& s)
{
    // scheme ":" rest, the scheme a letter followed by letters, digits, "+", "-" or ".".
    const std::size_t colon = s.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size())
        return false;
    if (!std::isalpha(static_cast<unsigned char>(s[0])))
        return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

std::string expandHome(const std::string& path)
{
    if (path == "~" || path.starts_with("~/")) {
        if (const char* home = std::getenv("HOME"))
            return std::string(home) + path.substr(1);
    }
    return path;
}

Error openFailed(int code, const std::string& target)
{
    return Error(strformat("xdg-open fehlgeschlagen (code %d) für: %s", code, target.c_str()));
}

} // namespace

ShellOutcome PosixShell::run(const std::string& command, const std::function<void(std::string_view)>& sink,
                             DoneSignal* cancel, const ShellLimits& limits)
{
    reapEnded();
    ShellOutcome outcome;
    int startError = 0;
    // A command of the agent may start programs that are to outlive the client.
    Result<std::shared_ptr<ChildProcess>> started =
        ChildProcess::start(m_interpreter, {"-c", command}, ChildProcess::Output::CaptureWithErrors,
                            {.endsWithProgram = false}, &startError);
    if (!started) {
        sink(shellStartError(m_interpreter, startError));
        outcome.exitCode = kShellNotStarted;
        return outcome;
    }
    const std::shared_ptr<ChildProcess> child = *started;
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        limits.timeout.count() > 0 ? Clock::now() + limits.timeout : Clock::time_point::max();
    // A cancel (or the time limit) asks the command's process group to end, and kills it kTermGrace
    // later; its output then reaches its end.
    std::atomic<bool> terminated{false};
    Clock::time_point killAt;
    const CancelListener onCancel(cancel, [child, &terminated] {
        child->terminate();
        terminated = true;
    });
    const auto endWhenDue = [&] {
        const auto now = Clock::now();
        if (!terminated && now >= deadline) {
            outcome.timedOut = true;
            child->terminate();
            terminated = true;
        }
        if (!terminated)
            return;
        if (killAt == Clock::time_point())
            killAt = now + kTermGrace;
        else if (now >= killAt)
            child->kill();
    };
    const int fd = child->outputFd();
    std::uint64_t kept = 0;
    char buf[65536];
    // Output past the bound goes straight from the pipe to the null device: no copy through this
    // process, a large pipe so that one call moves much, and no reading faster than every
    // kDropPause, so that a command writing without end costs next to nothing here.
    int devNull = -1;
    bool spliceWorks = true;
    // Drops what is there; false at the end of the output.
    const auto drop = [&] {
        if (devNull < 0) {
            devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            spliceWorks = devNull >= 0;
            ::fcntl(fd, F_SETPIPE_SZ, kDropPipeSize);
        }
        for (std::size_t moved = 0; moved < kDropBurst;) {
            ssize_t n;
            if (spliceWorks) {
                n = ::splice(fd, nullptr, devNull, nullptr, kDropPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                    spliceWorks = false;
                    continue;
                }
            } else {
                pollfd pfd{fd, POLLIN, 0};
                n = ::poll(&pfd, 1, 0);
                if (n > 0)
                    n = ::read(fd, buf, sizeof buf);
                else if (n == 0)
                    return true;
            }
            if (n > 0) {
                outcome.droppedBytes += static_cast<std::uint64_t>(n);
                moved += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return n != 0; // drained for now (or unreadable), or the end of the output
        }
        return true;
    };
    // Reads what is there, waiting up to waitMs for more. False at the end of the output.
    const auto readSome = [&](int waitMs) {
        if (kept >= limits.keepBytes) {
            if (!drop())
                return false;
            std::this_thread::sleep_for(kDropPause);
            return true;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, waitMs);
        if (ready < 0)
            return errno == EINTR;
        if (ready == 0)
            return true;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0)
            return errno == EINTR || errno == EAGAIN;
        if (n == 0)
            return false;
        const auto size = static_cast<std::uint64_t>(n);
        const std::uint64_t take = std::min(size, limits.keepBytes - kept);
        kept += take;
        outcome.droppedBytes += size - take;
        if (take > 0)
            sink(std::string_view(buf, static_cast<std::size_t>(take)));
        return true;
    };

    // Until the interpreter ends, and not until the output ends: a program the command started in the
    // background keeps the output open for as long as it runs.
    bool open = true;
    int waitMs = 1;
    while (child->running()) {
        endWhenDue();
        if (open && !(open = readSome(waitMs)))
            continue;
        if (!open)
            child->waitForExit(std::chrono::milliseconds(20));
        waitMs = std::min(waitMs * 2, 20);
    }
    // What was written before the end is read; a quiet pause ends the drain.
    const auto drainUntil = Clock::now() + kDrainLimit;
    while (open && Clock::now() < drainUntil) {
        if (kept >= limits.keepBytes) {
            open = drop();
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(kDrainQuiet.count())) == 0)
            break;
        open = readSome(0);
    }
    if (devNull >= 0)
        ::close(devNull);
    if (open)
        discardLaterOutput(fd);
    outcome.exitCode = child->endedBySignal() ? 128 + child->exitSignal() : child->exitCode();
    return outcome;
}

Error PosixShell::open(const std::string& target)
{
    reapEnded();
    // A bare name is a program on PATH before it is a file in the current folder.
    if (!target.empty() && target.find('/') == std::string::npos && programExists(target)) {
        const int rc = spawnDetached(target, {});
        return rc == 0 ? Error() : openFailed(rc, target);
    }
    const std::string path = expandHome(target);
    struct stat st
    {};
    const bool exists = !target.empty() && ::stat(path.c_str(), &st) == 0;

    if (exists && isExecutableFile(path) && path.find('/') != std::string::npos) {
        const int rc = spawnDetached(path, {});
        return rc == 0 ? Error() : openFailed(rc, target);
    }
    if (exists || looksLikeURL(target)) {
        const SpawnAttr attr;
        FileActions fa;
        posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
        const char* argv[] = {"xdg-open", path.c_str(), nullptr};
        pid_t pid = 0;
        const int rc =
            posix_spawnp(&pid, "xdg-open", &fa.fa, attr.get(), const_cast<char* const*>(argv), environ);
        if (rc != 0)
            return openFailed(rc, target);
        // xdg-open usually hands over and ends at once; one that keeps running has started the handler.
        const auto deadline = std::chrono::steady_clock::now() + scaled(kOpenWait);
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid)
                break;
            if (done < 0 && errno != EINTR)
                return {};
            if (std::chrono::steady_clock::now() >= deadline) {
                collectLater(pid);
                return {};
            }
            std::this_thread::sleep_for(20ms);
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code == 0 ? Error() : openFailed(code, target);
    }
    return openFailed(2, target);
}

bool PosixShell::programExists(const std::string& name)
{
    if (name.empty())
        return false;
    if (name.find('/') != std::string::npos)
        return isExecutableFile(name);
    return !findOnSearchPath(name).empty();
}

} // namespace quorax::platform
