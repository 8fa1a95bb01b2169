#include "platform/files.h"
#include "platform/process.h"
#include "platform/windows/win_command_line.h"
#include "platform/windows/win_text.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <thread>

namespace quorax::platform {

// The program and everything it starts run in a job object, so that kill() ends them all, as a
// process group does elsewhere.
Result<std::shared_ptr<ChildProcess>> ChildProcess::start(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, Output output,
                                                          int* errorCode)
{
    const auto failed = [&](DWORD err) {
        if (errorCode)
            *errorCode = static_cast<int>(err);
        return Error(winFormat("%s konnte nicht gestartet werden: %s", program.string().c_str(),
                               systemErrorText(static_cast<int>(err)).c_str()));
    };
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    const bool capture = output != Output::Discard;
    if (capture) {
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
            return failed(GetLastError());
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    }
    HANDLE nulIn = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE nulOut = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = nulIn;
    si.hStdOutput = capture ? writeEnd : nulOut;
    si.hStdError = output == Output::CaptureWithErrors ? writeEnd : nulOut;

    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring line = utf8ToWide(windowsCommandLine(argv));
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
    const DWORD err = GetLastError();
    if (writeEnd)
        CloseHandle(writeEnd);
    CloseHandle(nulIn);
    CloseHandle(nulOut);
    if (!ok) {
        if (readEnd)
            CloseHandle(readEnd);
        return failed(err);
    }
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        AssignProcessToJobObject(job, pi.hProcess);
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    auto child = std::shared_ptr<ChildProcess>(new ChildProcess);
    child->m_pid = static_cast<int>(pi.dwProcessId);
    child->m_process = pi.hProcess;
    child->m_job = job;
    if (readEnd)
        child->m_outFd = _open_osfhandle(reinterpret_cast<intptr_t>(readEnd), _O_RDONLY | _O_BINARY);
    return child;
}

ChildProcess::~ChildProcess()
{
    if (running()) {
        kill();
        waitForExit(std::chrono::seconds(10));
    }
    if (m_outFd >= 0)
        _close(m_outFd);
    if (m_job)
        CloseHandle(m_job);
    if (m_process)
        CloseHandle(m_process);
}

void ChildProcess::kill()
{
    std::lock_guard lock(m_mutex);
    if (m_reaped)
        return;
    if (m_job)
        TerminateJobObject(m_job, 1);
    else if (m_process)
        TerminateProcess(m_process, 1);
}

void ChildProcess::terminate()
{
    kill();
}

bool ChildProcess::running()
{
    std::lock_guard lock(m_mutex);
    if (m_reaped || !m_process)
        return false;
    if (WaitForSingleObject(m_process, 0) != WAIT_OBJECT_0)
        return true;
    DWORD code = 0;
    GetExitCodeProcess(m_process, &code);
    m_status = static_cast<int>(code);
    m_reaped = true;
    return false;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds limit)
{
    if (m_process)
        WaitForSingleObject(m_process, static_cast<DWORD>(std::max<long long>(0, limit.count())));
    return !running();
}

bool ChildProcess::endedBySignal() const
{
    return false;
}

int ChildProcess::exitCode() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

int ChildProcess::exitSignal() const
{
    return 0;
}

std::size_t ChildProcess::readOutput(void* buf, std::size_t size)
{
    if (m_outFd < 0)
        return 0;
    const int n = _read(m_outFd, buf, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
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

    // The pipe is read on a thread of its own; the limit is kept here.
    ProcessRun run;
    std::thread reader([&run, &child, maxOutput] {
        char buf[65536];
        for (;;) {
            const std::size_t n = child->readOutput(buf, sizeof buf);
            if (n == 0)
                break;
            const std::size_t room = maxOutput - std::min(maxOutput, run.output.size());
            const std::size_t keep = std::min(room, n);
            run.output.append(buf, keep);
            if (keep < n)
                run.truncated = true;
        }
    });
    if (!child->waitForExit(limit)) {
        run.timedOut = true;
        child->kill();
        child->waitForExit(std::chrono::seconds(10));
    }
    reader.join(); // the pipe ends once the program and everything it started are gone
    run.cancelled = cancel && cancel->fired();
    run.exitCode = child->exitCode();
    return run;
}

} // namespace quorax::platform
