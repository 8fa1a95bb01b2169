#include "platform/process.h"

#include "core/text.h"
#include "platform/files.h"
#include "platform/linux/program_path.h"
#include "platform/linux/spawn_attr.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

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

// A pipe whose ends are closed on exec and lie above the standard descriptors, so that putting one
// end in place of a standard descriptor never overwrites another end.
int makePipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > 2)
            continue;
        const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        const int err = errno;
        ::close(fds[i]);
        fds[i] = moved;
        if (moved < 0) {
            closeFd(fds[1 - i]);
            return err;
        }
    }
    return 0;
}

// Everything a new process needs, prepared before fork: the child may only make calls that are safe
// between fork and exec (no memory allocation, no locks).
struct SpawnPlan
{
    std::string path;
    std::vector<std::string> argStrings;
    std::vector<char*> argv;
    std::vector<std::string> envStrings; // the variables this plan changes
    std::vector<char*> envp;
    int stdoutFd = -1; // -1: the null device
    int stderrFd = -1; // -1: the null device
    bool endsWithProgram = true;
    int maxFd = 0; // for closing descriptors where the system cannot close a range
};

// The environment of this process, with the folder prepended to the library search path.
void buildEnvironment(SpawnPlan& plan, const std::string* libraryFolder)
{
    static constexpr std::string_view kLibraryPath = "LD_LIBRARY_PATH=";
    std::string libraryPath;
    if (libraryFolder) {
        libraryPath = std::string(kLibraryPath) + *libraryFolder;
        if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old)
            libraryPath += ":" + std::string(old);
        plan.envStrings.push_back(std::move(libraryPath));
    }
    for (char** e = environ; e && *e; ++e) {
        if (libraryFolder && std::string_view(*e).starts_with(kLibraryPath))
            continue;
        plan.envp.push_back(*e);
    }
    for (std::string& s : plan.envStrings)
        plan.envp.push_back(s.data());
    plan.envp.push_back(nullptr);
}

// Puts fd in place of the standard descriptor target, open across exec.
bool placeFd(int fd, int target)
{
    if (fd == target)
        return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// In the new process, before exec: only calls that are safe after fork in a program with threads.
[[noreturn]] void execChild(const SpawnPlan& plan, pid_t parent, int reportFd)
{
    const auto fail = [reportFd](int err) {
        while (::write(reportFd, &err, sizeof err) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    };
    // An own process group, so that killing it also reaches whatever the program starts.
    if (::setpgid(0, 0) != 0)
        fail(errno);
    if (plan.endsWithProgram) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            fail(errno);
        // The program may have ended before the signal was arranged: then this process already belongs
        // to another parent, and nobody would end it.
        if (::getppid() != parent)
            ::_exit(127);
    }
    // Default handling of every signal, whatever this process has set (ignored signals stay ignored,
    // except those a client may ignore for itself).
    struct sigaction dfl
    {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        struct sigaction old
        {};
        if (::sigaction(sig, nullptr, &old) != 0)
            continue;
        bool resetIgnored = false;
        for (int reset : kSignalsDefaultInChildren)
            resetIgnored = resetIgnored || sig == reset;
        if (old.sa_handler != SIG_IGN || resetIgnored)
            ::sigaction(sig, &dfl, nullptr);
    }

    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        fail(errno);
    if (!placeFd(null, 0) || !placeFd(plan.stdoutFd >= 0 ? plan.stdoutFd : null, 1) ||
        !placeFd(plan.stderrFd >= 0 ? plan.stderrFd : null, 2))
        fail(errno);
    // Nothing else of ours reaches the program, whatever was opened without close-on-exec; the report
    // pipe closes with the exec.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd <= plan.maxFd; ++fd) {
            if (fd != reportFd)
                ::close(fd);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    fail(errno);
    ::_exit(127); // not reached: fail() ends the process
}

// Starts the process of plan from the calling thread. Returns its number, or minus the reason.
pid_t spawn(const SpawnPlan& plan)
{
    int report[2] = {-1, -1};
    if (const int err = makePipe(report))
        return -err;
    // No signal handler of this program may run in the new process before its exec.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        execChild(plan, parent, report[1]);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    closeFd(report[1]);
    if (pid < 0) {
        closeFd(report[0]);
        return -forkError;
    }
    // The exec closes the report pipe; a failure before it writes its reason there.
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    closeFd(report[0]);
    if (n == sizeof err) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -(err > 0 ? err : ECHILD);
    }
    if (n != 0) { // ended before exec without a reason (the program ended meanwhile)
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -ECHILD;
    }
    return pid;
}

int maxDescriptor()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 65535;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX) - 1);
}

} // namespace

Result<std::shared_ptr<ChildProcess>> ChildProcess::start(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, Output output,
                                                          const Options& options, int* errorCode)
{
    const auto failed = [&](int err) {
        if (errorCode)
            *errorCode = err;
        return Error(strformat("%s konnte nicht gestartet werden: %s", program.string().c_str(),
                               systemErrorText(err).c_str()));
    };

    SpawnPlan plan;
    plan.endsWithProgram = options.endsWithProgram;
    plan.maxFd = maxDescriptor();
    // A bare program name is looked up on PATH; a path is used as it is.
    plan.path = program.string();
    if (!program.has_parent_path()) {
        plan.path = findOnSearchPath(plan.path);
        if (plan.path.empty())
            return failed(ENOENT);
    }
    plan.argStrings.push_back(program.string());
    plan.argStrings.insert(plan.argStrings.end(), args.begin(), args.end());
    for (std::string& a : plan.argStrings)
        plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    const std::string libraryFolder = std::filesystem::path(plan.path).parent_path().string();
    buildEnvironment(plan,
                     options.librariesBesideProgram && !libraryFolder.empty() ? &libraryFolder : nullptr);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (output != Output::Discard) {
        if (const int e = makePipe(out))
            return failed(e);
    }
    if (output == Output::CaptureSeparately) {
        if (const int e = makePipe(err)) {
            closeFd(out[0]);
            closeFd(out[1]);
            return failed(e);
        }
    }
    plan.stdoutFd = out[1];
    plan.stderrFd = output == Output::CaptureWithErrors ? out[1] : err[1];

    std::shared_ptr<ChildProcess> child(new ChildProcess());
    child->m_outFd = out[0];
    child->m_errFd = err[0];
    pid_t pid;
    if (options.endsWithProgram) {
        // Started from a thread of the handle's own that lives as long as the handle.
        ChildProcess* self = child.get();
        const auto startFrom = [self, &plan] {
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
            const pid_t started = spawn(plan);
            std::unique_lock lock(self->m_starterMutex);
            if (started > 0)
                self->m_pid = started;
            else
                self->m_startError = -started;
            self->m_starterReported = true;
            self->m_starterCv.notify_all();
            self->m_starterCv.wait(lock, [self] { return self->m_released; });
        };
        try {
            child->m_starter = std::thread(startFrom);
        } catch (const std::system_error& e) {
            closeFd(out[1]);
            closeFd(err[1]);
            return failed(e.code().value());
        }
        std::unique_lock lock(child->m_starterMutex);
        child->m_starterCv.wait(lock, [&] { return child->m_starterReported; });
        pid = child->m_startError ? -child->m_startError : child->m_pid;
    } else {
        pid = spawn(plan);
        if (pid > 0)
            child->m_pid = pid;
    }
    closeFd(out[1]);
    closeFd(err[1]);
    if (pid <= 0)
        return failed(-pid); // the handle, without a process, ends its thread
    return child;
}

void ChildProcess::releaseStarter()
{
    {
        std::lock_guard lock(m_starterMutex);
        m_released = true;
    }
    m_starterCv.notify_all();
    if (m_starter.joinable())
        m_starter.join();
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
    // Only now, with the process gone, may the thread it is tied to end.
    releaseStarter();
    closeFd(m_outFd);
    closeFd(m_errFd);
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

std::optional<ProcessIdentity> runningProcess(int pid)
{
    if (pid <= 0)
        return std::nullopt;
    const std::string dir = "/proc/" + std::to_string(pid);
    const Result<std::string> stat = readFile(dir + "/stat", 4096);
    if (!stat)
        return std::nullopt;
    // "PID (COMM) STATE PPID …": the name may hold blanks and parentheses; the start time is the 22nd
    // field, the 20th after the name.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    const std::vector<std::string_view> fields = splitFields(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return std::nullopt; // ended, not yet collected: it runs no more
    ProcessIdentity identity;
    identity.started = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
    char exe[PATH_MAX];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) {
        std::string_view target(exe, static_cast<std::size_t>(n));
        // A program file replaced since the start is shown with this mark.
        if (target.ends_with(" (deleted)"))
            target.remove_suffix(10);
        identity.program = std::filesystem::path(std::string(target));
    }
    return identity;
}

bool endProcess(int pid, const ProcessIdentity& identity, std::chrono::milliseconds grace)
{
    const auto same = [&] {
        const std::optional<ProcessIdentity> now = runningProcess(pid);
        return now && now->started == identity.started;
    };
    if (!same())
        return true;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + grace;
    auto pause = 1ms;
    while (same()) {
        if (Clock::now() >= deadline) {
            // Its identity was checked a moment ago; the system hands a number out again only after
            // going through all others.
            ::kill(pid, SIGKILL);
            const auto killDeadline = Clock::now() + 5s;
            while (same()) {
                if (Clock::now() >= killDeadline)
                    return false;
                std::this_thread::sleep_for(5ms);
            }
            return true;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace quorax::platform
