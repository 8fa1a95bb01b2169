#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorax::platform {

// Reads a whole file. Fails when it cannot be read or is larger than maxBytes, so that a huge file
// never exhausts memory.
Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes);

// Replaces the file's content atomically: writes a temporary file in the same folder, flushes it to
// disk and renames it over the target. Readers and a crash at any moment see either the old or the
// new content, never a part. The file gets the permissions rw-r--r-- where the file system has them.
Error replaceFileAtomically(const std::filesystem::path& path, std::string_view content);

// Removes what replaceFileAtomically leaves behind when the process is killed while it writes: the
// temporary files ".NAME.RANDOM" beside path (RANDOM being 6 to 10 letters and digits). Returns how
// many were removed.
std::size_t removeAbandonedReplacements(const std::filesystem::path& path);

// German text for an operating-system error number (errno here, GetLastError() on Windows).
std::string systemErrorText(int errnum);
// The calling thread's last operating-system error number.
int lastSystemError();
// German text for an error code reported by std::filesystem.
std::string errorCodeText(const std::error_code& ec);

// A path as UTF-8 text for messages and process arguments, and back; Windows paths are UTF-16.
std::string pathText(const std::filesystem::path& path);
std::filesystem::path pathFromUtf8(std::string_view text);

// A file being written. Closing it is explicit, so that a failed write-back is never lost; the
// destructor closes a file still open but leaves it in place.
class OutputFile
{
public:
    OutputFile() = default;
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates the file, or empties it when it exists.
    static Result<OutputFile> create(const std::filesystem::path& path);
    // Creates a new file named prefix + random characters + suffix in dir, never an existing one.
    static Result<OutputFile> createUnique(const std::filesystem::path& dir, std::string_view prefix,
                                           std::string_view suffix);
    // Opens the file for appending, readable and writable by the user alone (rw-------, also when it
    // existed with wider permissions), creating it when it does not exist. Each write() lands at the
    // end of the file as one operation, so a process killed between two writes never leaves part of
    // the second.
    static Result<OutputFile> openForAppend(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return m_path; }
    Error write(const void* data, std::size_t size);
    // Lets the file be run as a program (rwxr-xr-x); nothing to do on Windows.
    Error makeExecutable();
    Error close();

private:
    OutputFile(std::filesystem::path path, std::intptr_t handle) : m_path(std::move(path)), m_handle(handle)
    {}

    std::filesystem::path m_path;
    std::intptr_t m_handle = -1; // a descriptor here, a HANDLE on Windows
};

// Renames from over to, replacing a file that is there.
Error replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames from to to unless something is at to already: true when renamed, false (and nothing
// changes) when to exists.
Result<bool> renameIfAbsent(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a new, empty folder named prefix + random characters in the system's temporary folder.
Result<std::filesystem::path> createTempFolder(std::string_view prefix);

} // namespace quorax::platform
