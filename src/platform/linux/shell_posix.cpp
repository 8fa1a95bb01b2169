#include "platform/linux/desktop_linux.h"

#include "core/text.h"
#include "core/timing.h"
#include "platform/linux/spawn_attr.h"
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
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
    const SpawnAttr attr(SpawnAttr::Grouping::Session);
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

bool isExecutableFile(const std::string& path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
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

std::int64_t PosixShell::run(const std::string& command, const std::function<void(std::string_view)>& sink,
                             DoneSignal* cancel)
{
    Result<std::shared_ptr<ChildProcess>> started =
        ChildProcess::start("/bin/sh", {"-c", command}, ChildProcess::Output::CaptureWithErrors);
    if (!started) {
        sink(started.error().text());
        return 127;
    }
    const std::shared_ptr<ChildProcess> child = *started;
    // A cancel kills the command's process group; its output then reaches its end.
    const CancelListener onCancel(cancel, [child] { child->kill(); });
    char buf[65536];
    while (const std::size_t n = child->readOutput(buf, sizeof buf))
        sink(std::string_view(buf, n));
    // No time limit: the command runs until it ends.
    while (!child->waitForExit(std::chrono::hours(1))) {
    }
    return child->endedBySignal() ? 128 + child->exitSignal() : child->exitCode();
}

Error PosixShell::open(const std::string& target)
{
    reapEnded();
    const std::string path = expandHome(target);
    struct stat st
    {};
    const bool exists = !target.empty() && ::stat(path.c_str(), &st) == 0;

    if (exists && isExecutableFile(path) && path.find('/') != std::string::npos) {
        const int rc = spawnDetached(path, {});
        return rc == 0 ? Error() : openFailed(rc, target);
    }
    if (exists || looksLikeURL(target)) {
        const SpawnAttr attr(SpawnAttr::Grouping::Session);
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
    if (!target.empty() && target.find('/') == std::string::npos && programExists(target)) {
        const int rc = spawnDetached(target, {});
        return rc == 0 ? Error() : openFailed(rc, target);
    }
    return openFailed(2, target);
}

bool PosixShell::programExists(const std::string& name)
{
    if (name.empty())
        return false;
    if (name.find('/') != std::string::npos)
        return isExecutableFile(name);
    const char* pathEnv = std::getenv("PATH");
    const std::string paths = pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= paths.size()) {
        std::size_t end = paths.find(':', start);
        if (end == std::string::npos)
            end = paths.size();
        const std::string dir = end > start ? paths.substr(start, end - start) : ".";
        if (isExecutableFile(dir + "/" + name))
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace quorax::platform
