#include "desktop/activity_log.h"

#include "core/log.h"
#include "core/text.h"
#include "core/utf8.h"
#include "desktop/desktop_halt.h"

#include <QDateTime>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace quorax {
namespace {

constexpr std::array<std::string_view, 7> kKindKeys{"screen", "input",   "clipboard", "open",
                                                    "shell",  "windows", "other"};

// A field that is shown in full (a shell command, an address) still ends somewhere: an agent may send
// a megabyte as a "command".
constexpr std::size_t kFullTextLimit = 8000;
// Output of commands whose output tells nothing private (a position, a picture's size) is kept up to
// this many bytes; longer output only by its length.
constexpr std::size_t kOutputShown = 200;

std::string bounded(std::string_view s)
{
    if (s.size() <= kFullTextLimit)
        return sanitizeUtf8(s);
    // Cut at a whole character.
    std::size_t end = kFullTextLimit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;
    return sanitizeUtf8(s.substr(0, end)) + " …[gekürzt]";
}

// A text the log keeps by length and preview only.
void putRedacted(Json& args, const std::string& name, std::string_view text)
{
    args[name + "_length"] = static_cast<std::int64_t>(utf8Length(text));
    const std::string preview = redactedPreview(text);
    if (!preview.empty())
        args[name + "_preview"] = preview;
}

void putNumber(Json& args, const char* name, double value)
{
    if (value != 0)
        args[name] = value;
}

void putInt(Json& args, const char* name, std::int64_t value)
{
    if (value != 0)
        args[name] = value;
}

void putText(Json& args, const char* name, std::string_view value)
{
    if (!value.empty())
        args[name] = bounded(value);
}

void putOutput(Json& args, std::string_view output)
{
    if (output.empty())
        return;
    if (output.size() <= kOutputShown)
        args["output"] = sanitizeUtf8(output);
    else
        args["output_length"] = static_cast<std::int64_t>(output.size());
}

std::string lowerAscii(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

} // namespace

ActivityKind activityKindOf(std::string_view action)
{
    const DesktopAction* row = findDesktopAction(action);
    return row ? row->kind : ActivityKind::Other;
}

std::string_view activityKindKey(ActivityKind kind)
{
    return kKindKeys[static_cast<std::size_t>(kind)];
}

ActivityKind activityKindFromKey(std::string_view key)
{
    for (std::size_t i = 0; i < kKindKeys.size(); ++i)
        if (kKindKeys[i] == key)
            return static_cast<ActivityKind>(i);
    return ActivityKind::Other;
}

bool looksSecret(std::string_view text)
{
    const std::string t = trimSpace(text);
    const std::string lower = lowerAscii(t);
    for (std::string_view word : {"password", "passwort", "kennwort", "passphrase", "secret", "token",
                                  "api_key", "apikey", "-----begin"})
        if (lower.find(word) != std::string::npos)
            return true;
    for (std::string_view prefix : {"sk-", "ghp_", "gho_", "github_pat_", "xox", "akia", "aiza", "eyj"})
        if (lower.rfind(prefix, 0) == 0)
            return true;
    // One word (no blank) of some length that mixes letters with digits or signs.
    if (splitFields(t).size() != 1 || utf8Length(t) < 8)
        return false;
    bool letter = false;
    bool other = false;
    for (char c : t) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80)
            letter = true;
        else
            other = true;
    }
    return letter && other;
}

std::string redactedPreview(std::string_view text)
{
    if (utf8Length(text) <= 2 * kPreviewChars || looksSecret(text))
        return {};
    std::string preview = firstChars(text, kPreviewChars);
    // Line breaks and tabs would make the preview look like more than it is.
    for (char& c : preview)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return preview + "…";
}

std::string activityTime(std::chrono::system_clock::time_point t)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
    const int offset = local.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString() +
           strformat("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

ActivityEntry makeActivityEntry(const DesktopCommand& cmd, const DesktopResult& result,
                                std::chrono::system_clock::time_point began,
                                std::chrono::milliseconds duration)
{
    ActivityEntry e;
    e.Time = activityTime(began);
    e.RequestID = sanitizeUtf8(cmd.RequestID);
    e.Action = sanitizeUtf8(cmd.Action);
    e.Kind = activityKindOf(cmd.Action);
    e.DurationMs = duration.count();
    e.Ok = result.Error.empty();
    e.Error = bounded(result.Error);
    e.Decision = result.Error == kDesktopHaltedError ? kDecisionCancelled : kDecisionAllowed;

    Json& args = e.Args;
    const std::string& a = cmd.Action;
    switch (e.Kind) {
    case ActivityKind::Shell:
        args["cmd"] = bounded(cmd.Cmd);
        putInt(args, "timeout_ms", cmd.TimeoutMs);
        // The output may hold anything the command printed: only its length.
        if (!result.Output.empty())
            args["output_length"] = static_cast<std::int64_t>(result.Output.size());
        e.HasExitCode = true;
        e.ExitCode = result.ExitCode;
        break;
    case ActivityKind::Open:
        putText(args, "url", cmd.URL);
        putText(args, "app", cmd.Text);
        putText(args, "cmd", cmd.Cmd);
        putOutput(args, result.Output);
        if (result.ExitCode != 0) {
            e.HasExitCode = true;
            e.ExitCode = result.ExitCode;
        }
        break;
    case ActivityKind::Clipboard:
        if (a == "clipboard_set")
            putRedacted(args, "text", cmd.Text);
        else if (e.Ok)
            putRedacted(args, "output", result.Output);
        break;
    case ActivityKind::Input:
        if (a == "type_text" || a == "ui_set_text")
            putRedacted(args, "text", cmd.Text);
        putText(args, "element", cmd.Element);
        if (!cmd.Key.empty())
            putRedacted(args, "key", cmd.Key);
        putNumber(args, "x", cmd.X);
        putNumber(args, "y", cmd.Y);
        putNumber(args, "x2", cmd.X2);
        putNumber(args, "y2", cmd.Y2);
        putText(args, "button", cmd.Button);
        putInt(args, "amount", cmd.Amount);
        putText(args, "direction", cmd.Direction);
        putInt(args, "duration_ms", cmd.DurationMs);
        // A field that changed the text set into it says what it holds now: only the length.
        if (a == "ui_set_text" && !result.Output.empty())
            args["output_length"] = static_cast<std::int64_t>(result.Output.size());
        else
            putOutput(args, result.Output);
        break;
    case ActivityKind::Screen:
        if (a == "ui_tree") {
            putText(args, "text", cmd.Text);
            putText(args, "scope", cmd.Scope);
            putInt(args, "depth", cmd.Depth);
            putInt(args, "max_elements", cmd.MaxElements);
            // The tree holds the texts on the screen: only its length.
            if (!result.Output.empty())
                args["output_length"] = static_cast<std::int64_t>(result.Output.size());
            break;
        }
        [[fallthrough]];
    case ActivityKind::Windows:
    case ActivityKind::Other:
        putText(args, "text", cmd.Text);
        putText(args, "window_id", cmd.WindowID);
        putNumber(args, "x", cmd.X);
        putNumber(args, "y", cmd.Y);
        putInt(args, "width", cmd.Width);
        putInt(args, "height", cmd.Height);
        putInt(args, "duration_ms", cmd.DurationMs);
        putOutput(args, result.Output);
        break;
    }
    putInt(args, "scale_width", cmd.ScaleWidth);
    putInt(args, "scale_height", cmd.ScaleHeight);
    if (!result.Data.empty()) // Base64: four characters carry three bytes
        args["data_bytes"] = static_cast<std::int64_t>(result.Data.size() / 4 * 3);
    return e;
}

std::string encodeActivityEntry(const ActivityEntry& e)
{
    Json j = Json::object();
    j["time"] = e.Time;
    j["request_id"] = e.RequestID;
    j["action"] = e.Action;
    j["kind"] = std::string(activityKindKey(e.Kind));
    j["args"] = e.Args;
    j["result"] = e.Ok ? "ok" : "error";
    if (!e.Ok)
        j["error"] = e.Error;
    if (e.HasExitCode)
        j["exit_code"] = e.ExitCode;
    j["duration_ms"] = e.DurationMs;
    j["decision"] = e.Decision;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<ActivityEntry> decodeActivityLine(std::string_view line)
{
    const Json j = parseJson(line);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    ActivityEntry e;
    std::string kind;
    std::string result;
    const auto need = [&](const char* key, auto& out) {
        const auto it = j.find(key);
        return it != j.end() && readJsonValue(*it, out) == ReadStatus::Ok;
    };
    if (!need("time", e.Time) || !need("action", e.Action) || !need("result", result) ||
        !need("duration_ms", e.DurationMs) || !need("decision", e.Decision))
        return std::nullopt;
    (void)need("request_id", e.RequestID);
    if (need("kind", kind))
        e.Kind = activityKindFromKey(kind);
    else
        e.Kind = activityKindOf(e.Action);
    if (const auto it = j.find("args"); it != j.end() && it->is_object())
        e.Args = *it;
    e.Ok = result == "ok";
    (void)need("error", e.Error);
    e.HasExitCode = need("exit_code", e.ExitCode);
    return e;
}

std::vector<ActivityEntry> decodeActivityLines(std::string_view text)
{
    std::vector<ActivityEntry> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (std::optional<ActivityEntry> e = decodeActivityLine(line))
            out.push_back(std::move(*e));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// ---- the log ----

ActivityLog::ActivityLog(std::filesystem::path path, std::uint64_t maxBytes)
    : m_path(std::move(path)), m_maxBytes(maxBytes)
{
    m_thread = std::thread([this] { run(); });
}

ActivityLog::~ActivityLog()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
    if (Error err = m_file.close())
        logf("[activity] Schließen fehlgeschlagen: %s", err.text().c_str());
}

std::filesystem::path ActivityLog::olderPath() const
{
    std::filesystem::path older = m_path;
    older.replace_extension();
    older += ".1";
    older += m_path.extension();
    return older;
}

void ActivityLog::record(ActivityEntry entry)
{
    std::string line = encodeActivityEntry(entry);
    line.push_back('\n');
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(std::move(line));
        ++m_posted;
    }
    m_wake.notify_one();
}

void ActivityLog::flush()
{
    std::unique_lock lock(m_mutex);
    const std::uint64_t target = m_posted;
    m_done.wait(lock, [&] { return m_written >= target; });
}

std::vector<ActivityEntry> ActivityLog::recent(std::size_t count)
{
    flush();
    std::vector<ActivityEntry> all;
    // A file beyond twice the limit is not one this log wrote.
    const std::size_t limit = static_cast<std::size_t>(2 * m_maxBytes + 64 * 1024);
    for (const std::filesystem::path& file : {olderPath(), m_path}) {
        const Result<std::string> text = platform::readFile(file, limit);
        if (!text)
            continue;
        std::vector<ActivityEntry> entries = decodeActivityLines(*text);
        std::move(entries.begin(), entries.end(), std::back_inserter(all));
    }
    if (all.size() > count)
        all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(count));
    return all;
}

void ActivityLog::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return !m_pending.empty() || m_stopping; });
        if (m_pending.empty()) // stopping with nothing left to write
            return;
        std::deque<std::string> lines;
        lines.swap(m_pending);
        const std::uint64_t covers = m_posted;
        lock.unlock();
        for (const std::string& line : lines)
            write(line);
        lock.lock();
        m_written = covers;
        m_done.notify_all();
    }
}

bool ActivityLog::openFile()
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(m_path, ec);
    m_size = ec ? 0 : size;
    Result<platform::OutputFile> file = platform::OutputFile::openForAppend(m_path);
    if (!file) {
        if (!m_failed)
            logf("[activity] Protokoll nicht schreibbar: %s", file.error().text().c_str());
        m_failed = true;
        return false;
    }
    m_file = std::move(file).value();
    m_open = true;
    // A line torn by a killed writer is ended, so that the next entry starts a line of its own.
    if (m_size > 0) {
        std::ifstream in(m_path, std::ios::binary);
        in.seekg(-1, std::ios::end);
        char last = '\n';
        if (in.get(last) && last != '\n' && !m_file.write("\n", 1))
            ++m_size;
    }
    return true;
}

void ActivityLog::write(const std::string& line)
{
    if (!m_open && !openFile())
        return;
    if (m_size > 0 && m_size + line.size() > m_maxBytes) {
        // The file is full: it becomes the older one (replacing that) and a new one begins.
        if (Error err = m_file.close())
            logf("[activity] Schließen fehlgeschlagen: %s", err.text().c_str());
        m_open = false;
        if (Error err = platform::replaceFile(m_path, olderPath()))
            logf("[activity] Protokoll nicht umbenannt: %s", err.text().c_str());
        if (!openFile())
            return;
    }
    if (Error err = m_file.write(line.data(), line.size())) {
        if (!m_failed)
            logf("[activity] Schreiben fehlgeschlagen: %s", err.text().c_str());
        m_failed = true;
        return;
    }
    m_failed = false;
    m_size += line.size();
}

} // namespace quorax
