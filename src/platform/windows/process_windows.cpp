#include "platform/files.h"
#include "platform/process.h"
#include "platform/windows/win_command_line.h"
#include "platform/windows/win_text.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>

namespace quorax::platform {

namespace {

// A pipe whose writing end a child inherits; the reading end stays here.
bool makeChildPipe(HANDLE& readEnd, HANDLE& writeEnd)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    return true;
}

int readEndFd(HANDLE readEnd)
{
    return readEnd ? _open_osfhandle(reinterpret_cast<intptr_t>(readEnd), _O_RDONLY | _O_BINARY) : -1;
}

} // namespace

// The program and everything it starts run in a job object, so that kill() ends them all, as a
// process group does elsewhere. A job that ends with the program is closed by the system when this
// process ends, however it ends (its handle is not inherited by any child), and then kills what is in
// it. Windows finds the libraries beside a program by itself.
Result<std::shared_ptr<ChildProcess>> ChildProcess::start(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, Output output,
                                                          const Options& options, int* errorCode)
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
    HANDLE errRead = nullptr;
    HANDLE errWrite = nullptr;
    const bool capture = output != Output::Discard;
    if (capture && !makeChildPipe(readEnd, writeEnd))
        return failed(GetLastError());
    if (output == Output::CaptureSeparately && !makeChildPipe(errRead, errWrite)) {
        const DWORD err = GetLastError();
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return failed(err);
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
    si.hStdError = output == Output::CaptureWithErrors ? writeEnd : errWrite ? errWrite : nulOut;

    // The child inherits its own three handles and nothing else: a program started at the same
    // moment on another thread would otherwise inherit this one's pipe ends and hold its output open.
    std::vector<HANDLE> own{si.hStdInput};
    for (HANDLE h : {si.hStdOutput, si.hStdError})
        if (std::find(own.begin(), own.end(), h) == own.end())
            own.push_back(h);
    STARTUPINFOEXW six{};
    six.StartupInfo = si;
    six.StartupInfo.cb = sizeof six;
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<unsigned char> listBytes(listSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
    STARTUPINFOW* startup = &si;
    bool listMade = false;
    if (listSize > 0 && InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
        listMade = true;
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, own.data(),
                                      own.size() * sizeof(HANDLE), nullptr, nullptr)) {
            six.lpAttributeList = list;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
            startup = &six.StartupInfo;
        }
    }

    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring line = utf8ToWide(windowsCommandLine(argv));
    PROCESS_INFORMATION pi{};
    const BOOL ok =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, startup, &pi);
    const DWORD err = GetLastError();
    if (listMade)
        DeleteProcThreadAttributeList(list);
    for (HANDLE h : {writeEnd, errWrite}) {
        if (h)
            CloseHandle(h);
    }
    CloseHandle(nulIn);
    CloseHandle(nulOut);
    if (!ok) {
        for (HANDLE h : {readEnd, errRead}) {
            if (h)
                CloseHandle(h);
        }
        return failed(err);
    }
    // Created without inheritance: no child holds the job open after this process has ended.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
        if (options.endsWithProgram) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        AssignProcessToJobObject(job, pi.hProcess);
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    auto child = std::shared_ptr<ChildProcess>(new ChildProcess);
    child->m_pid = static_cast<int>(pi.dwProcessId);
    child->m_process = pi.hProcess;
    child->m_job = job;
    child->m_outFd = readEndFd(readEnd);
    child->m_errFd = readEndFd(errRead);
    return child;
}

ChildProcess::~ChildProcess()
{
    if (running()) {
        kill();
        waitForExit(std::chrono::seconds(10));
    }
    for (int fd : {m_outFd, m_errFd}) {
        if (fd >= 0)
            _close(fd);
    }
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

namespace {

// The process pid opened with access, or nothing when it does not run.
HANDLE openRunning(int pid, DWORD access)
{
    if (pid <= 0)
        return nullptr;
    HANDLE h = OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h)
        return nullptr;
    DWORD code = 0;
    if (!GetExitCodeProcess(h, &code) || code != STILL_ACTIVE) {
        CloseHandle(h);
        return nullptr;
    }
    return h;
}

std::optional<ProcessIdentity> identityOf(HANDLE h)
{
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(h, &created, &exited, &kernel, &user))
        return std::nullopt;
    ProcessIdentity identity;
    identity.started = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    wchar_t name[32768];
    DWORD size = sizeof name / sizeof name[0];
    if (QueryFullProcessImageNameW(h, 0, name, &size))
        identity.program = std::filesystem::path(std::wstring(name, size));
    return identity;
}

} // namespace

std::optional<ProcessIdentity> runningProcess(int pid)
{
    HANDLE h = openRunning(pid, 0);
    if (!h)
        return std::nullopt;
    std::optional<ProcessIdentity> identity = identityOf(h);
    CloseHandle(h);
    return identity;
}

// A process without a window has no request to end on Windows: it is ended at once.
bool endProcess(int pid, const ProcessIdentity& identity, std::chrono::milliseconds)
{
    HANDLE h = openRunning(pid, PROCESS_TERMINATE | SYNCHRONIZE);
    if (!h)
        return true;
    const std::optional<ProcessIdentity> now = identityOf(h);
    bool gone = now.has_value(); // another process with that number: the one meant has ended
    if (now && now->started == identity.started) {
        TerminateProcess(h, 1);
        gone = WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
    }
    CloseHandle(h);
    return gone;
}

} // namespace quorax::platform
