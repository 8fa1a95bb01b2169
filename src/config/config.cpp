#include "config/config.h"

#include "config/broken_file.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/app_dir.h"
#include "platform/files.h"
#include "platform/secret_store.h"

#include <array>
#include <mutex>
#include <variant>

namespace quorax {
namespace {

// A configuration file is a few hundred bytes; anything beyond this is not one.
constexpr std::size_t kMaxConfigBytes = 4 * 1024 * 1024;

using FieldMember =
    std::variant<std::string Config::*, bool Config::*, std::int64_t Config::*, float Config::*>;

struct Field
{
    const char* key;
    FieldMember member;
};

// The file's keys in the order they are written.
const std::array<Field, 29> kFields{{
    {"server_url", &Config::ServerURL},
    {"api_key", &Config::APIKey},
    {"dialog_mode", &Config::DialogMode},
    {"window_w", &Config::WindowW},
    {"window_h", &Config::WindowH},
    {"window_x", &Config::WindowX},
    {"window_y", &Config::WindowY},
    {"speaker_id", &Config::SpeakerID},
    {"mic_id", &Config::MicID},
    {"speaker_name", &Config::SpeakerName},
    {"mic_name", &Config::MicName},
    {"avatar_x", &Config::AvatarX},
    {"avatar_y", &Config::AvatarY},
    {"wakeword_enabled", &Config::WakeWordEnabled},
    {"wakeword", &Config::WakeWord},
    {"silence_ms", &Config::SilenceMs},
    {"min_speech_ms", &Config::MinSpeechMs},
    {"vad_threshold", &Config::VADThreshold},
    {"tts_voice", &Config::TTSVoice},
    {"stt_model", &Config::STTModel},
    {"background_type", &Config::BackgroundType},
    {"background_color", &Config::BackgroundColor},
    {"background_image", &Config::BackgroundImagePath},
    {"background_alpha", &Config::BackgroundAlpha},
    {"auto_send_voice", &Config::AutoSendVoice},
    {"debug_mode", &Config::DebugMode},
    {"tts_in_text_mode", &Config::TTSInTextMode},
    {"avatar_visible", &Config::AvatarVisible},
    {"barge_in", &Config::BargeIn},
}};

constexpr std::array<std::string_view, kRuleKinds> kRuleKindKeys{
    "screen", "input", "clipboard_read", "clipboard_write", "open", "shell", "windows"};
constexpr std::array<std::string_view, 3> kRuleValues{"allow", "ask", "deny"};
constexpr const char* kRulesKey = "desktop_rules";

// Every kind a stored object names with a value other than "allow" or "deny" is asked; kinds it
// leaves out keep the default. Anything but an object asks for every kind.
DesktopRules decodeRules(const Json& value)
{
    DesktopRules rules;
    if (!value.is_object()) {
        rules.rules.fill(DesktopRule::Ask);
        return rules;
    }
    for (RuleKind kind : kAllRuleKinds) {
        const auto it = value.find(std::string(ruleKindKey(kind)));
        if (it == value.end())
            continue;
        rules[kind] = it->is_string() ? desktopRuleFromValue(it->template get_ref<const std::string&>())
                                      : DesktopRule::Ask;
    }
    return rules;
}

// Moves the damaged file at path aside and returns the message for the user.
std::string setAside(const std::filesystem::path& path)
{
    const std::string name = platform::pathText(path.filename());
    const Result<std::filesystem::path> copy = setAsideBrokenFile(path);
    if (!copy) {
        logf("[config] %s ist beschädigt und kann nicht beiseitegelegt werden: %s", name.c_str(),
             copy.error().text().c_str());
        return strformat("⚠ Die Einstellungen sind beschädigt und konnten nicht beiseitegelegt werden (%s); "
                         "es gelten die Standardwerte.",
                         copy.error().text().c_str());
    }
    const std::string copyName = platform::pathText(copy->filename());
    logf("[config] %s ist beschädigt und wurde als %s beiseitegelegt; es gelten die Standardwerte",
         name.c_str(), copyName.c_str());
    return strformat("⚠ Die Einstellungen waren beschädigt und wurden als %s beiseitegelegt; es gelten "
                     "die Standardwerte.",
                     copyName.c_str());
}

std::mutex& saveMutex()
{
    static std::mutex m;
    return m;
}

} // namespace

std::string_view ruleKindKey(RuleKind kind)
{
    return kRuleKindKeys[static_cast<std::size_t>(kind)];
}

std::string_view desktopRuleValue(DesktopRule rule)
{
    return kRuleValues[static_cast<std::size_t>(rule)];
}

DesktopRule desktopRuleFromValue(std::string_view value)
{
    for (std::size_t i = 0; i < kRuleValues.size(); ++i)
        if (kRuleValues[i] == value)
            return static_cast<DesktopRule>(i);
    return DesktopRule::Ask;
}

std::filesystem::path configPath()
{
    return appFilePath("config.json");
}

Result<std::string> encodeConfig(const Config& cfg)
{
    std::string out;
    out.reserve(1024);
    JsonWriter w(out, JsonWriter::Style::Indented);
    w.beginObject();
    for (const Field& f : kFields) {
        w.key(f.key);
        bool ok = true;
        std::visit(
            [&](auto member) {
                using T = std::remove_cvref_t<decltype(cfg.*member)>;
                if constexpr (std::is_same_v<T, std::string>)
                    w.string(cfg.*member);
                else if constexpr (std::is_same_v<T, bool>)
                    w.boolean(cfg.*member);
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    w.integer(cfg.*member);
                else
                    ok = w.float32(cfg.*member);
            },
            f.member);
        if (!ok)
            return Error(strformat("Ungültiger Wert für %s", f.key));
    }
    w.key(kRulesKey).beginObject();
    for (RuleKind kind : kAllRuleKinds)
        w.key(ruleKindKey(kind)).string(desktopRuleValue(cfg.Rules[kind]));
    w.endObject();
    w.endObject();
    return out;
}

Config decodeConfig(std::string_view text)
{
    return decodeConfigObject(text).value_or(Config());
}

std::optional<Config> decodeConfigObject(std::string_view text)
{
    Config cfg;
    const Json doc = parseJson(text);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    // Members apply in file order, so of two spellings of one key the later wins; a value of the
    // wrong type leaves its field alone.
    for (const auto& [key, value] : doc.items()) {
        if (keyMatchesField(key, kRulesKey)) {
            cfg.Rules = decodeRules(value);
            continue;
        }
        const Field* f = findFieldByKey(kFields, key);
        if (!f)
            continue;
        std::visit([&](auto member) { readJsonValue(value, cfg.*member); }, f->member);
    }
    return cfg;
}

std::string configSaveFailedNotice(const Error& err)
{
    return strformat("⚠ Die Einstellungen können nicht gespeichert werden (%s). Sie gelten weiter, bis das "
                     "Programm endet; gespeichert wird wieder bei der nächsten Änderung.",
                     err.text().c_str());
}

Config LoadConfig(std::string* notice)
{
    return loadConfigFrom(configPath(), notice);
}

Config loadConfigFrom(const std::filesystem::path& path, std::string* notice)
{
    const Result<std::string> text = platform::readFile(path, kMaxConfigBytes);
    std::optional<Config> decoded;
    if (text) {
        decoded = decodeConfigObject(*text);
    } else {
        // A missing file is a first start and one the system will not let us read stays where it is;
        // only one too large to be ours counts as damaged.
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (ec || size <= kMaxConfigBytes)
            return Config();
    }
    if (!decoded) {
        const std::string message = setAside(path);
        if (notice)
            *notice = message;
        return Config();
    }
    Config cfg = std::move(*decoded);
    if (cfg.VADThreshold == 0 || cfg.VADThreshold > 399)
        cfg.VADThreshold = 50;
    if (platform::isProtectedSecret(cfg.APIKey)) {
        Result<std::string> plain = platform::unprotectSecret(cfg.APIKey);
        if (plain) {
            cfg.APIKey = std::move(*plain);
        } else {
            logf("[config] API-Schlüssel kann nicht gelesen werden: %s", plain.error().text().c_str());
            cfg.APIKey.clear();
        }
    }
    return cfg;
}

Error Config::Save() const
{
    return saveTo(configPath());
}

Error Config::saveTo(const std::filesystem::path& path) const
{
    std::lock_guard lock(saveMutex());
    Config stored = *this;
    if (!stored.APIKey.empty()) {
        Result<std::string> protectedKey = platform::protectSecret(stored.APIKey);
        if (!protectedKey)
            return protectedKey.error().wrapped("API-Schlüssel kann nicht geschützt werden: ");
        stored.APIKey = std::move(*protectedKey);
    }
    const Result<std::string> text = encodeConfig(stored);
    if (!text)
        return text.error();
    return platform::replaceFileAtomically(path, *text);
}

bool Config::IsFirstStart() const
{
    return isFirstStartAt(configPath());
}

bool Config::isFirstStartAt(const std::filesystem::path& path) const
{
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found)
        return true;
    return APIKey.empty();
}

} // namespace quorax
