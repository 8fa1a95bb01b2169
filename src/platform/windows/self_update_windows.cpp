#include "platform/self_update.h"

#include "platform/files.h"
#include "platform/windows/win_command_line.h"
#include "platform/windows/win_text.h"
#include "platform/windows/win_updater_script.h"

#include <windows.h>

namespace quorax::platform {

Error handOverUpdate(const std::filesystem::path& exe, const std::filesystem::path& update)
{
    const std::filesystem::path dir = exe.parent_path();
    const std::filesystem::path script = dir / kUpdaterScriptName;
    const std::filesystem::path old = dir / kOldProgramName;
    std::error_code ec;

    const std::string text = updaterScript(pathText(exe), pathText(old), pathText(update));
    Error written;
    if (Result<OutputFile> file = OutputFile::create(script); !file) {
        written = file.error();
    } else {
        written = file->write(text.data(), text.size());
        if (Error closed = file->close(); closed && !written)
            written = closed;
    }
    if (written) {
        std::filesystem::remove(update, ec);
        std::filesystem::remove(script, ec);
        return written.wrapped("Updater-Script konnte nicht geschrieben werden: ");
    }

    // cmd /c start "" /b SCRIPT: the script runs on by itself; nothing here waits for it.
    std::wstring line = utf8ToWide(windowsCommandLine({"cmd", "/c", "start", "", "/b", pathText(script)}));
    const std::wstring workDir = dir.wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                       CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, workDir.c_str(), &si, &pi);
    if (!started) {
        const DWORD err = GetLastError();
        std::filesystem::remove(update, ec);
        std::filesystem::remove(script, ec);
        return Error("Updater-Script konnte nicht gestartet werden: " +
                     systemErrorText(static_cast<int>(err)));
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

bool handOverStartsAtExit()
{
    return false;
}

Error startHandedOverProgram(const std::filesystem::path&)
{
    return {};
}

} // namespace quorax::platform
