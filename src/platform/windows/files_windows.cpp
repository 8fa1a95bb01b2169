#include "platform/executable.h"
#include "platform/files.h"
#include "platform/windows/win_text.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

namespace quorax::platform {

Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error("Datei kann nicht gelesen werden");
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > maxBytes)
        return Error("Datei zu groß");
    in.seekg(0);
    std::string data(static_cast<std::size_t>(size), '\0');
    in.read(data.data(), size);
    if (!in)
        return Error("Datei kann nicht gelesen werden");
    return data;
}

Error replaceFileAtomically(const std::filesystem::path& path, std::string_view content)
{
    std::random_device rd;
    const std::filesystem::path temp =
        path.parent_path() / (L"." + path.filename().wstring() + L"." + std::to_wstring(rd()));
    HANDLE f =
        CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return Error(systemErrorText(static_cast<int>(GetLastError())));
    DWORD written = 0;
    const BOOL ok = WriteFile(f, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                    written == content.size() && FlushFileBuffers(f);
    const DWORD writeError = GetLastError();
    CloseHandle(f);
    if (!ok) {
        DeleteFileW(temp.c_str());
        return Error(systemErrorText(static_cast<int>(writeError)));
    }
    if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD moveError = GetLastError();
        DeleteFileW(temp.c_str());
        return Error(systemErrorText(static_cast<int>(moveError)));
    }
    return {};
}

std::string systemErrorText(int errnum)
{
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(errnum), MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), reinterpret_cast<wchar_t*>(&buf),
        0, nullptr);
    std::string text = n > 0 ? wideToUtf8(buf, n) : winFormat("Systemfehler %d", errnum);
    LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::optional<std::filesystem::path> executablePath()
{
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size())
        return std::nullopt;
    buf.resize(n);
    return std::filesystem::path(buf);
}

} // namespace quorax::platform
