#include "platform/linux/platform_facts_linux.h"

#include "platform/files.h"
#include "platform/linux/x11_connection.h"
#include "platform/platform_facts.h"
#include "platform/session.h"

#include <cstdlib>
#include <map>

namespace quorax::platform {
namespace {

// An os-release file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kOsReleaseMaxBytes = 64 * 1024;

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool isKeyChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The value of an assignment as a shell reads it, without expansions.
std::string assignedValue(std::string_view s)
{
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                out.push_back(c);
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else if (c == '\\' && i + 1 < s.size() &&
                     std::string_view("$\"\\`").find(s[i + 1]) != std::string_view::npos)
                out.push_back(s[++i]);
            else
                out.push_back(c);
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\\' && i + 1 < s.size()) {
            out.push_back(s[++i]);
        } else if (c == ' ' || c == '\t') {
            break; // the value ends at the first blank outside quotes
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::string_view> splitAt(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        s.remove_prefix(at + 1);
    }
}

// The keyboard layouts as the X server states them; empty without a display.
std::string keyboardLayouts()
{
    if (sessionType() == "none")
        return {};
    std::shared_ptr<X11Connection> x = X11Connection::get();
    if (!x)
        return {};
    xcb_connection_t* c = x->conn();
    const xcb_atom_t atom = x->atom("_XKB_RULES_NAMES");
    if (atom == XCB_ATOM_NONE)
        return {};
    // 1024 units of four bytes: far more than the five names ever take.
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, x->root(), atom, XCB_ATOM_STRING, 0, 1024), nullptr);
    std::string layouts;
    if (r) {
        if (r->format == 8)
            layouts =
                xkbLayoutNames(std::string_view(static_cast<const char*>(xcb_get_property_value(r)),
                                                static_cast<std::size_t>(xcb_get_property_value_length(r))));
        free(r);
    }
    return layouts;
}

} // namespace

OsRelease parseOsRelease(std::string_view text)
{
    std::map<std::string, std::string, std::less<>> values;
    for (std::string_view line : splitAt(text, '\n')) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == 0 || eq == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, eq);
        bool valid = true;
        for (char c : key)
            valid = valid && isKeyChar(c);
        if (valid)
            values[std::string(key)] = assignedValue(line.substr(eq + 1));
    }
    const auto value = [&](std::string_view key) {
        const auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    OsRelease release;
    release.name = value("PRETTY_NAME");
    if (release.name.empty())
        release.name = value("NAME");
    if (release.name.empty())
        release.name = "Linux";
    release.version = value("VERSION_ID");
    return release;
}

OsRelease readOsRelease(const std::vector<std::filesystem::path>& files)
{
    for (const std::filesystem::path& file : files)
        if (Result<std::string> text = readFile(file, kOsReleaseMaxBytes))
            return parseOsRelease(*text);
    return {"Linux", ""};
}

std::string xkbLayoutNames(std::string_view rulesNames)
{
    const std::vector<std::string_view> names = splitAt(rulesNames, '\0');
    if (names.size() < 3 || names[2].empty())
        return {};
    const std::vector<std::string_view> layouts = splitAt(names[2], ',');
    const std::vector<std::string_view> variants =
        names.size() > 3 ? splitAt(names[3], ',') : std::vector<std::string_view>{};
    std::string out;
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        out.append(layouts[i]);
        if (i < variants.size() && !variants[i].empty())
            out.append("(").append(variants[i]).append(")");
    }
    return out;
}

std::string messagesLocale()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (std::string value = environment(name); !value.empty())
            return value;
    return {};
}

PlatformFacts readSystemFacts()
{
    PlatformFacts f;
    f.os = "linux";
    const OsRelease release = readOsRelease({"/etc/os-release", "/usr/lib/os-release"});
    f.osName = release.name;
    f.osVersion = release.version;
    f.desktop = environment("XDG_CURRENT_DESKTOP");
    f.locale = messagesLocale();
    f.keyboard = keyboardLayouts();
    return f;
}

} // namespace quorax::platform
