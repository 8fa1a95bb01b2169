#pragma once

// The parts of the Linux system facts that are plain text work: the os-release file and the X
// server's keyboard rules.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorax::platform {

struct OsRelease
{
    std::string name;    // PRETTY_NAME, else NAME, else "Linux"
    std::string version; // VERSION_ID, empty without it
    bool operator==(const OsRelease&) const = default;
};

// Reads the text of an os-release file: KEY=VALUE lines, the value bare or in double or single
// quotes (parts may be joined: A="x"'y'), a backslash escaping the next character outside single
// quotes (inside double quotes only before $, ", \ and `), comments and blank lines skipped.
OsRelease parseOsRelease(std::string_view text);

// The first of the files that can be read (/etc/os-release, then /usr/lib/os-release); with none,
// the name "Linux" and no version.
OsRelease readOsRelease(const std::vector<std::filesystem::path>& files);

// The keyboard layouts of the X server's _XKB_RULES_NAMES property (rules, model, layouts, variants
// and options, each ended by a NUL): the layouts in their order, each with its variant in
// parentheses where it has one: "de", "de,us", "de(nodeadkeys),us". Empty without layouts.
std::string xkbLayoutNames(std::string_view rulesNames);

// The locale of the program's messages: the first of LC_ALL, LC_MESSAGES and LANG that is set and
// not empty, else empty.
std::string messagesLocale();

} // namespace quorax::platform
