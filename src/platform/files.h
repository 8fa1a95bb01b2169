#pragma once

#include "core/error.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorax::platform {

// Reads a whole file. Fails when it cannot be read or is larger than maxBytes, so that a huge file
// never exhausts memory.
Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes);

// Replaces the file's content atomically: writes a temporary file in the same folder, flushes it to
// disk and renames it over the target. Readers and a crash at any moment see either the old or the
// new content, never a part. The file gets the permissions rw-r--r-- where the file system has them.
Error replaceFileAtomically(const std::filesystem::path& path, std::string_view content);

// German text for an operating-system error number.
std::string systemErrorText(int errnum);

} // namespace quorax::platform
