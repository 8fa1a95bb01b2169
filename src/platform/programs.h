#pragma once

// How programs and their libraries are named on this system.

#include <span>
#include <string>
#include <string_view>

namespace quorax::platform {

#ifdef _WIN32
inline constexpr std::string_view kExecutableSuffix = ".exe";
// The platform part of download names ("whisper-bin-x64.zip").
inline constexpr std::string_view kDownloadPlatformTag = "x64";
#else
inline constexpr std::string_view kExecutableSuffix = "";
inline constexpr std::string_view kDownloadPlatformTag = "linux-x64";
#endif

// The file name of the program stem on this system: "whisper-cli" → "whisper-cli.exe" on Windows.
inline std::string programFileName(std::string_view stem)
{
    return std::string(stem) + std::string(kExecutableSuffix);
}

namespace detail {
inline bool endsWithNoCase(std::string_view s, std::string_view suffix)
{
    if (s.size() < suffix.size())
        return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = s[s.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}
} // namespace detail

// Whether a downloaded file (its base name) is one to install beside the programs: on Windows every
// program (".exe") and library (".dll"); elsewhere the programs named by stems and the shared
// libraries ("*.so", "*.so.*"). Suffixes match in any letter case.
inline bool isInstallableBinary(std::string_view name, std::span<const std::string_view> stems)
{
#ifdef _WIN32
    (void)stems;
    return name.size() > 4 && (detail::endsWithNoCase(name, ".exe") || detail::endsWithNoCase(name, ".dll"));
#else
    for (std::string_view stem : stems) {
        if (name == stem)
            return true;
    }
    if (name.size() <= 3)
        return false;
    if (detail::endsWithNoCase(name, ".so"))
        return true;
    for (std::size_t at = 0; at + 4 <= name.size(); ++at) {
        if (detail::endsWithNoCase(name.substr(0, at + 4), ".so."))
            return true;
    }
    return false;
#endif
}

} // namespace quorax::platform
