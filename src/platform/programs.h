#pragma once

// How programs and their libraries are named on this system, and where the user grants a program
// access to the microphone.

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
// Where the user looks when the microphone cannot be opened.
// The first entry of the answer-voice list: the platform's own synthesiser.
#ifdef _WIN32
inline constexpr std::string_view kStandardVoiceLabel = "Standard (Windows SAPI)";
#else
inline constexpr std::string_view kStandardVoiceLabel = "Standard (espeak-ng)";
#endif
#ifdef _WIN32
inline constexpr std::string_view kMicrophoneAccessHint =
    "Bitte Mikrofonzugriff in den Windows-Datenschutzeinstellungen prüfen";
#else
inline constexpr std::string_view kMicrophoneAccessHint =
    "Bitte Mikrofonzugriff und Eingabegerät in den Audio-Einstellungen des Systems prüfen";
#endif

inline std::string programFileName(std::string_view stem)
{
    return std::string(stem) + std::string(kExecutableSuffix);
}

namespace detail {
inline std::string asciiLower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}
} // namespace detail

// Whether a downloaded file (its base name) is one to install beside the programs: on Windows every
// program (".exe") and library (".dll"); elsewhere the programs named by stems and the shared
// libraries ("*.so", "*.so.*"). Suffixes match in any letter case.
inline bool isInstallableBinary(std::string_view name, std::span<const std::string_view> stems)
{
    const std::string lower = detail::asciiLower(name);
#ifdef _WIN32
    (void)stems;
    return lower.size() > 4 && (lower.ends_with(".exe") || lower.ends_with(".dll"));
#else
    for (std::string_view stem : stems) {
        if (name == stem)
            return true;
    }
    return lower.size() > 3 && (lower.ends_with(".so") || lower.find(".so.") != std::string::npos);
#endif
}

} // namespace quorax::platform
