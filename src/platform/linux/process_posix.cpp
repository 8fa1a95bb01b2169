#include "platform/process.h"

#include "core/text.h"
#include "platform/files.h"
#include "platform/linux/spawn_attr.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace quorax::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

Result<std::shared_ptr<ChildProcess>> ChildProcess::start(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, Output output,
                                                          int* errorCode)
{
    const auto failed = [&](int err) {
        if (errorCode)
            *errorCode = err;
        return Error(strformat("%s konnte nicht gestartet werden: %s", program.string().c_str(),
                               systemErrorText(err).c_str()));
    };

    int fds[2] = {-1, -1};
    const bool capture = output != Output::Discard;
    if (capture && ::pipe2(fds, O_CLOEXEC) != 0)
        return failed(errno);

    // An own process group, so that kill() also reaches whatever the program starts.
    const SpawnAttr attr(SpawnAttr::Grouping::ProcessGroup);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (output == Output::CaptureWithErrors)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours reaches the program, whatever was opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    const std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // A bare program name is looked up on PATH; a path is used as it is.
    const int rc = program.has_parent_path()
                       ? ::posix_spawn(&pid, path.c_str(), &actions, attr.get(), argv.data(), environ)
                       : ::posix_spawnp(&pid, path.c_str(), &actions, attr.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    closeFd(fds[1]);
    if (rc != 0) {
        closeFd(fds[0]);
        return failed(rc);
    }

    std::shared_ptr<ChildProcess> child(new ChildProcess());
    child->m_pid = pid;
    child->m_outFd = fds[0];
    return child;
}

ChildProcess::~ChildProcess()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_reaped && m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_reaped = true;
        }
    }
    closeFd(m_outFd);
}

void ChildProcess::kill()
{
    std::lock_guard lock(m_mutex);
    // Before reaping, the process id (and with it the group id) cannot belong to anybody else.
    if (!m_reaped && m_pid > 0)
        ::kill(-m_pid, SIGKILL);
}

void ChildProcess::terminate()
{
    std::lock_guard lock(m_mutex);
    if (!m_reaped && m_pid > 0) {
        ::kill(-m_pid, SIGTERM);
        m_terminating = true;
    }
}

bool ChildProcess::running()
{
    std::lock_guard lock(m_mutex);
    if (m_reaped || m_pid <= 0)
        return false;
    if (m_terminating) {
        // Ended but not yet reaped, the process still holds its group's id: what it started and left
        // behind (a program that ignores SIGTERM) goes with it.
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0 && info.si_pid == m_pid)
            ::kill(-m_pid, SIGKILL);
    }
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(m_pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0)
        return true;
    // Ended (or, should the child have been reaped elsewhere, gone): never signal this id again.
    m_reaped = true;
    m_status = done == m_pid ? status : 0;
    return false;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    auto pause = 1ms;
    while (running()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
}

bool ChildProcess::endedBySignal() const
{
    std::lock_guard lock(m_mutex);
    return m_reaped && WIFSIGNALED(m_status);
}

int ChildProcess::exitCode() const
{
    std::lock_guard lock(m_mutex);
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

int ChildProcess::exitSignal() const
{
    std::lock_guard lock(m_mutex);
    return WIFSIGNALED(m_status) ? WTERMSIG(m_status) : 0;
}

std::size_t ChildProcess::readOutput(void* buf, std::size_t size)
{
    if (m_outFd < 0)
        return 0;
    for (;;) {
        const ssize_t n = ::read(m_outFd, buf, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return 0;
    }
}

Result<ProcessRun> runProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit, std::size_t maxOutput, DoneSignal* cancel)
{
    Result<std::shared_ptr<ChildProcess>> started =
        ChildProcess::start(program, args, ChildProcess::Output::Capture);
    if (!started)
        return started.error();
    const std::shared_ptr<ChildProcess> child = *started;
    // A cancel kills the program (and what it started); its output then ends.
    const CancelListener onCancel(cancel, [child] { child->kill(); });

    const auto deadline = Clock::now() + limit;
    const auto remainingMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    };

    ProcessRun run;
    char buf[65536];
    const int fd = child->outputFd();
    for (;;) {
        const auto left = remainingMs();
        if (left <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Error(
                strformat("Ausgabe von %s: %s", program.string().c_str(), systemErrorText(errno).c_str()));
        if (ready == 0)
            continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return Error(
                strformat("Ausgabe von %s: %s", program.string().c_str(), systemErrorText(errno).c_str()));
        if (n == 0)
            break; // end of output
        const std::size_t room = maxOutput - std::min(maxOutput, run.output.size());
        const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        run.output.append(buf, keep);
        if (keep < static_cast<std::size_t>(n))
            run.truncated = true;
    }

    // The output has ended; the program may still need a moment to exit.
    if (!run.timedOut) {
        const auto left = remainingMs();
        if (left <= 0 || !child->waitForExit(std::chrono::milliseconds(left)))
            run.timedOut = true;
    }
    run.cancelled = cancel && cancel->fired();
    if (run.timedOut) {
        child->kill();
        child->waitForExit(std::chrono::seconds(10));
        return run;
    }
    run.endedBySignal = child->endedBySignal();
    run.exitSignal = child->exitSignal();
    run.exitCode = child->exitCode();
    return run;
}

} // namespace quorax::platform
