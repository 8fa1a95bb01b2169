#pragma once

#include "core/error.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorax {

// The server address used until the user sets one: a placeholder from the documentation range
// 192.0.2.0/24, which nothing answers.
inline constexpr const char* kDefaultServerURL = "wss://192.0.2.10/ws";

// What the user lets the agent do with one kind of desktop command.
enum class DesktopRule
{
    Allow, // "allow": runs
    Ask,   // "ask": runs when the user agrees
    Deny,  // "deny": refused at once
};

// The kinds of desktop commands a rule governs, in the order of the keys of "desktop_rules".
enum class RuleKind
{
    Screen,         // "screen": screenshots, zoom, the screens and the pointer's position
    Input,          // "input": mouse and keyboard
    ClipboardRead,  // "clipboard_read"
    ClipboardWrite, // "clipboard_write"
    Open,           // "open": programs and web pages
    Shell,          // "shell"
    Windows,        // "windows": listing, focusing, moving and closing windows
};
inline constexpr std::size_t kRuleKinds = 7;
inline constexpr std::array<RuleKind, kRuleKinds> kAllRuleKinds{
    RuleKind::Screen, RuleKind::Input, RuleKind::ClipboardRead, RuleKind::ClipboardWrite,
    RuleKind::Open,   RuleKind::Shell, RuleKind::Windows};

// The key of a kind in "desktop_rules" and the value of a rule: "allow", "ask", "deny".
std::string_view ruleKindKey(RuleKind kind);
std::string_view desktopRuleValue(DesktopRule rule);
// A stored value as a rule: anything but "allow", "ask" and "deny" counts as "ask".
DesktopRule desktopRuleFromValue(std::string_view value);

// One rule per kind; every kind allowed until the user decides otherwise.
struct DesktopRules
{
    std::array<DesktopRule, kRuleKinds> rules{};

    DesktopRule operator[](RuleKind kind) const { return rules[static_cast<std::size_t>(kind)]; }
    DesktopRule& operator[](RuleKind kind) { return rules[static_cast<std::size_t>(kind)]; }
    bool operator==(const DesktopRules&) const = default;
};

// All settings of the program. Field order is the key order of "config.json".
struct Config
{
    std::string ServerURL = kDefaultServerURL;
    std::string APIKey;
    bool DialogMode = true;
    std::int64_t WindowW = 420;
    std::int64_t WindowH = 650;
    std::int64_t WindowX = 0;
    std::int64_t WindowY = 0;
    std::string SpeakerID;
    std::string MicID;
    std::string SpeakerName;
    std::string MicName;
    std::int64_t AvatarX = 0;
    std::int64_t AvatarY = 0;
    bool WakeWordEnabled = false;
    std::string WakeWord = "hallo quorax";
    std::int64_t SilenceMs = 900;
    std::int64_t MinSpeechMs = 200;
    std::int64_t VADThreshold = 150;
    std::string TTSVoice;
    std::string STTModel;
    std::string BackgroundType = "photo";
    std::int64_t BackgroundColor = 0;
    std::string BackgroundImagePath = "res://bg_quorax";
    float BackgroundAlpha = 0.5f;
    bool AutoSendVoice = true;
    bool DebugMode = false;
    bool TTSInTextMode = false;
    bool AvatarVisible = true;
    // Speaking during a spoken answer interrupts it (needs echo cancellation).
    bool BargeIn = false;
    // "desktop_rules": an object of kind keys and rule values, written after the fields above.
    DesktopRules Rules;

    bool operator==(const Config&) const = default;

    // Writes the whole record to configPath(). Saves never interleave, in this process.
    Error Save() const;
    Error saveTo(const std::filesystem::path& path) const;

    // True when no file exists at configPath() or the API key is empty.
    bool IsFirstStart() const;
    bool isFirstStartAt(const std::filesystem::path& path) const;
};

// The message that tells the user the configuration cannot be saved.
std::string configSaveFailedNotice(const Error& err);

// "config.json" beside the executable.
std::filesystem::path configPath();

// The configuration from configPath(); defaults for whatever is missing or unreadable. Never fails.
// A file that is no JSON object at all (cut short, not JSON, another type, empty, too large) is
// damaged: it is moved aside as NAME.broken-YYYYMMDD-HHMMSS, never written over, the defaults apply,
// the log says so and notice, when given, receives the message for the user. Single values of a
// wrong type and unknown keys are no damage: those fields keep their defaults.
Config LoadConfig(std::string* notice = nullptr);
Config loadConfigFrom(const std::filesystem::path& path, std::string* notice = nullptr);

// The file form and its lenient reading, without touching the disk. encodeConfig writes the API key
// as given (the caller protects it); decodeConfig leaves it as stored.
Result<std::string> encodeConfig(const Config& cfg);
Config decodeConfig(std::string_view text);
// As decodeConfig, but nothing when the text is no JSON object.
std::optional<Config> decodeConfigObject(std::string_view text);

} // namespace quorax
