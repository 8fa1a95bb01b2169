#include "net/ws_messages.h"

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"

#include <array>
#include <variant>

namespace quorax {
namespace {

using Member =
    std::variant<std::string WSMessage::*, bool WSMessage::*, std::int64_t WSMessage::*, double WSMessage::*>;

struct Field
{
    const char* key;
    Member member;
};

const std::array<Field, 12> kFields{{
    {"type", &WSMessage::Type},
    {"message", &WSMessage::Message},
    {"event", &WSMessage::Event},
    {"data", &WSMessage::Data},
    {"highlight", &WSMessage::Highlight},
    {"intermediate", &WSMessage::Intermediate},
    {"text", &WSMessage::Text},
    {"duration_ms", &WSMessage::DurationMs},
    {"input_tokens", &WSMessage::InputTokens},
    {"output_tokens", &WSMessage::OutputTokens},
    {"total_tokens", &WSMessage::TotalTokens},
    {"steps", &WSMessage::Steps},
}};

using CommandMember =
    std::variant<std::string DesktopCommand::*, std::int64_t DesktopCommand::*, double DesktopCommand::*>;

struct CommandField
{
    const char* key;
    CommandMember member;
};

const std::array<CommandField, 24> kCommandFields{{
    {"action", &DesktopCommand::Action},
    {"request_id", &DesktopCommand::RequestID},
    {"x", &DesktopCommand::X},
    {"y", &DesktopCommand::Y},
    {"x2", &DesktopCommand::X2},
    {"y2", &DesktopCommand::Y2},
    {"button", &DesktopCommand::Button},
    {"text", &DesktopCommand::Text},
    {"key", &DesktopCommand::Key},
    {"cmd", &DesktopCommand::Cmd},
    {"url", &DesktopCommand::URL},
    {"amount", &DesktopCommand::Amount},
    {"direction", &DesktopCommand::Direction},
    {"width", &DesktopCommand::Width},
    {"height", &DesktopCommand::Height},
    {"window_id", &DesktopCommand::WindowID},
    {"duration_ms", &DesktopCommand::DurationMs},
    {"scale_width", &DesktopCommand::ScaleWidth},
    {"scale_height", &DesktopCommand::ScaleHeight},
    {"timeout_ms", &DesktopCommand::TimeoutMs},
    {"element", &DesktopCommand::Element},
    {"scope", &DesktopCommand::Scope},
    {"depth", &DesktopCommand::Depth},
    {"max_elements", &DesktopCommand::MaxElements},
}};

void writePlatformFacts(JsonWriter& w, const platform::PlatformFacts& f)
{
    w.beginObject();
    w.key("os").string(f.os);
    w.key("os_name").string(f.osName);
    w.key("os_version").string(f.osVersion);
    w.key("session").string(f.session);
    w.key("desktop").string(f.desktop);
    w.key("backend").string(f.backend);
    w.key("shell").string(f.shell);
    w.key("locale").string(f.locale);
    w.key("keyboard").string(f.keyboard);
    w.key("monitors").beginArray();
    for (const platform::MonitorInfo& m : f.monitors) {
        w.beginObject();
        w.key("name").string(m.name);
        w.key("x").integer(m.left);
        w.key("y").integer(m.top);
        w.key("width").integer(m.width);
        w.key("height").integer(m.height);
        w.key("primary").boolean(m.primary);
        w.key("scale").integer(m.scalePercent);
        w.endObject();
    }
    w.endArray();
    w.endObject();
}

} // namespace

std::optional<WSMessage> decodeWSMessage(std::string_view text)
{
    const Json doc = parseJson(text);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    WSMessage msg;
    for (const auto& [key, value] : doc.items()) {
        if (const Field* f = findFieldByKey(kFields, key)) {
            const ReadStatus status =
                std::visit([&](auto member) { return readJsonValue(value, msg.*member); }, f->member);
            if (status == ReadStatus::WrongType)
                return std::nullopt;
        }
        if (const CommandField* f = findFieldByKey(kCommandFields, key)) {
            const ReadStatus status =
                std::visit([&](auto member) { return readJsonValue(value, msg.Command.*member); }, f->member);
            if (status == ReadStatus::WrongType)
                return std::nullopt;
        }
    }
    return msg;
}

std::string encodeRegister(std::string_view token, const std::optional<platform::PlatformFacts>& platform)
{
    std::string out;
    JsonWriter w(out);
    w.beginObject().key("client_type").string("windows_desktop");
    if (platform) {
        w.key("platform");
        writePlatformFacts(w, *platform);
    }
    w.key("token").string(token);
    w.key("type").string("register").endObject();
    return out;
}

std::string encodePlatformFacts(const platform::PlatformFacts& facts)
{
    std::string out;
    JsonWriter w(out);
    writePlatformFacts(w, facts);
    return out;
}

std::string encodeTask(std::string_view text, std::string_view token)
{
    std::string out;
    out.reserve(text.size() + token.size() + 48);
    JsonWriter w(out);
    w.beginObject().key("text").string(text).key("token").string(token).key("type").string("task");
    w.endObject();
    return out;
}

std::string encodeStop(std::string_view agentId, std::string_view token)
{
    std::string out;
    JsonWriter w(out);
    w.beginObject().key("action").string("stop");
    if (!agentId.empty())
        w.key("agent_id").string(agentId);
    w.key("token").string(token).key("type").string("control").endObject();
    return out;
}

std::string encodeDesktopResult(const DesktopResult& r, std::string_view token)
{
    std::string out;
    out.reserve(r.Action.size() + r.RequestID.size() + r.Output.size() + r.Data.size() + r.Error.size() +
                token.size() + 128);
    JsonWriter w(out);
    w.beginObject();
    w.key("action").string(r.Action);
    w.key("data").string(r.Data);
    w.key("error").string(r.Error);
    w.key("exit_code").integer(r.ExitCode);
    w.key("output").string(r.Output);
    w.key("request_id").string(r.RequestID);
    w.key("token").string(token);
    w.key("type").string("desktop_result");
    w.endObject();
    return out;
}

std::string serverToURL(std::string_view input)
{
    std::string url = trimSpace(input);
    if (!url.starts_with("ws://") && !url.starts_with("wss://") && !url.starts_with("http://") &&
        !url.starts_with("https://"))
        url.insert(0, "wss://");
    const std::size_t sep = url.find("://");
    if (url.find('/', sep + 3) == std::string::npos)
        url.append("/ws");
    return url;
}

std::string urlToHost(std::string_view url)
{
    std::string_view s = url;
    for (std::string_view scheme : {"wss://", "ws://", "https://", "http://"}) {
        if (s.starts_with(scheme))
            s.remove_prefix(scheme.size());
    }
    if (s.ends_with("/ws"))
        s.remove_suffix(3);
    return std::string(s);
}

std::string dialURL(std::string_view url)
{
    if (url.starts_with("https://"))
        return "wss://" + std::string(url.substr(8));
    if (url.starts_with("http://"))
        return "ws://" + std::string(url.substr(7));
    return std::string(url);
}

} // namespace quorax
