#include "platform/windows/win_speech.h"

#include "platform/windows/win_text.h"

#include <windows.h>

#include <mmsystem.h>

namespace quorax::platform {

unsigned long mciSend(const std::string& command)
{
    const std::wstring w = utf8ToWide(command);
    return mciSendStringW(w.c_str(), nullptr, 0, nullptr);
}

unsigned long mciSend(const std::string& command, std::string& answer)
{
    const std::wstring w = utf8ToWide(command);
    wchar_t buf[256] = {};
    const MCIERROR rc = mciSendStringW(w.c_str(), buf, 256, nullptr);
    answer = wideToUtf8(buf, 256);
    return rc;
}

HiddenProcess::~HiddenProcess()
{
    kill();
    if (m_reader.joinable())
        m_reader.join();
    if (m_process)
        CloseHandle(m_process);
}

bool HiddenProcess::start(const std::string& commandLine)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = nul;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    std::wstring line = utf8ToWide(commandLine);
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                   nullptr, &si, &pi);
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!ok) {
        CloseHandle(readEnd);
        return false;
    }
    CloseHandle(pi.hThread);
    m_process = pi.hProcess;
    m_read = readEnd;
    m_reader = std::thread([this, readEnd] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) {
            std::lock_guard lock(m_mu);
            m_output.append(buf, n);
        }
        CloseHandle(readEnd);
    });
    return true;
}

bool HiddenProcess::wait(std::chrono::milliseconds timeout)
{
    if (!m_process)
        return true;
    const DWORD ms = timeout.count() < 0 ? INFINITE : static_cast<DWORD>(timeout.count());
    if (WaitForSingleObject(m_process, ms) != WAIT_OBJECT_0)
        return false;
    if (m_reader.joinable())
        m_reader.join(); // the output is complete once the pipe has ended
    return true;
}

void HiddenProcess::kill()
{
    if (m_process)
        TerminateProcess(m_process, 1);
}

std::string HiddenProcess::output()
{
    std::lock_guard lock(m_mu);
    return m_output;
}

unsigned long HiddenProcess::exitCode()
{
    DWORD code = 0;
    if (m_process)
        GetExitCodeProcess(m_process, &code);
    return code;
}

} // namespace quorax::platform
