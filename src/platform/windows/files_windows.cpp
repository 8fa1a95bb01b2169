#include "platform/executable.h"
#include "platform/files.h"
#include "platform/windows/win_text.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

namespace quorax::platform {

namespace {

Error pathError(const std::filesystem::path& path, DWORD err)
{
    return Error(pathText(path) + ": " + systemErrorText(static_cast<int>(err)));
}

std::wstring randomName()
{
    static const wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device rd;
    std::wstring name;
    for (int i = 0; i < 10; ++i)
        name.push_back(digits[rd() % 36]);
    return name;
}

} // namespace

Error replaceFileAtomically(const std::filesystem::path& path, std::string_view content)
{
    const std::filesystem::path temp =
        path.parent_path() / (L"." + path.filename().wstring() + L"." + randomName());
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

int lastSystemError()
{
    return static_cast<int>(GetLastError());
}

std::string errorCodeText(const std::error_code& ec)
{
    // Win32 failures carry the system category; the C library's carry errno values.
    if (ec.category() == std::system_category())
        return systemErrorText(ec.value());
    return ec.message();
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return pathError(path, GetLastError());
    return OutputFile(path, reinterpret_cast<std::intptr_t>(h));
}

Result<OutputFile> OutputFile::openForAppend(const std::filesystem::path& path)
{
    // The user's own folder keeps it private; FILE_APPEND_DATA alone makes every write land at the end.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return pathError(path, GetLastError());
    return OutputFile(path, reinterpret_cast<std::intptr_t>(h));
}

Result<OutputFile> OutputFile::createUnique(const std::filesystem::path& dir, std::string_view prefix,
                                            std::string_view suffix)
{
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path path = dir / (utf8ToWide(prefix) + randomName() + utf8ToWide(suffix));
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            if ((err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) && attempt < 100)
                continue;
            return pathError(path, err);
        }
        return OutputFile(path, reinterpret_cast<std::intptr_t>(h));
    }
}

Error OutputFile::write(const void* data, std::size_t size)
{
    if (m_handle == -1)
        return pathError(m_path, ERROR_INVALID_HANDLE);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(m_handle), p, piece, &written, nullptr))
            return pathError(m_path, GetLastError());
        p += written;
        size -= written;
    }
    return {};
}

Error OutputFile::makeExecutable()
{
    return {};
}

Error OutputFile::close()
{
    if (m_handle == -1)
        return {};
    HANDLE h = reinterpret_cast<HANDLE>(std::exchange(m_handle, -1));
    if (!CloseHandle(h))
        return pathError(m_path, GetLastError());
    return {};
}

Error replaceFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return pathError(to, GetLastError());
    return {};
}

Result<bool> renameIfAbsent(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (MoveFileExW(from.c_str(), to.c_str(), 0))
        return true;
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
        return false;
    return pathError(from, err);
}

Result<std::filesystem::path> createTempFolder(std::string_view prefix)
{
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return Error("Temporärer Ordner: " + errorCodeText(ec));
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path path = base / (utf8ToWide(prefix) + randomName());
        if (CreateDirectoryW(path.c_str(), nullptr))
            return path;
        const DWORD err = GetLastError();
        if (err != ERROR_ALREADY_EXISTS || attempt >= 100)
            return pathError(path, err);
    }
}

} // namespace quorax::platform
