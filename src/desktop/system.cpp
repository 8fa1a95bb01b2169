#include "core/text.h"
#include "desktop/desktop.h"
#include "platform/applications.h"

#include <algorithm>
#include <charconv>

namespace quorax {

// ---- clipboard ----

Result<std::string> desktopClipboardGet(platform::Clipboard& clipboard)
{
    return clipboard.text();
}

Error desktopClipboardSet(platform::Clipboard& clipboard, const std::string& text)
{
    // A NUL would end the clipboard's text early: refuse it like the conversion to UTF-16 does.
    if (text.find('\0') != std::string::npos)
        return Error("invalid argument");
    return clipboard.setText(text);
}

// ---- shell ----

void ShellOutputCollector::append(std::string_view chunk)
{
    if (m_head.size() < kShellOutputLimit)
        m_head.append(chunk.substr(0, kShellOutputLimit - m_head.size()));
    for (std::size_t i = chunk.size(); i > 0; --i) {
        const char c = chunk[i - 1];
        if (c != '\r' && c != '\n') {
            m_contentEnd = m_total + i;
            break;
        }
    }
    m_total += chunk.size();
}

void ShellOutputCollector::dropped(std::uint64_t bytes)
{
    if (bytes == 0)
        return;
    m_total += bytes;
    m_contentEnd = m_total;
}

std::string ShellOutputCollector::finish() const
{
    if (m_contentEnd <= kShellOutputLimit)
        return m_head.substr(0, static_cast<std::size_t>(m_contentEnd));
    std::string out = m_head.substr(0, kShellOutputLimit);
    out.append(kShellTruncationMarker);
    const std::uint64_t left = m_contentEnd - kShellOutputLimit;
    out += ": " + groupedNumber(left) + (left == 1 ? " weiteres Byte]" : " weitere Bytes]");
    return out;
}

ShellOutput desktopShellExec(platform::Shell& shell, const std::string& command, DoneSignal* cancel,
                             std::chrono::milliseconds timeout)
{
    ShellOutputCollector collector;
    platform::ShellLimits limits;
    limits.keepBytes = kShellOutputLimit + kShellOutputLookahead;
    limits.timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(0);
    const platform::ShellOutcome outcome = shell.run(
        command, [&](std::string_view chunk) { collector.append(chunk); }, cancel, limits);
    collector.dropped(outcome.droppedBytes);
    ShellOutput result;
    result.Output = collector.finish();
    result.ExitCode = outcome.timedOut ? kShellTimeoutExitCode : outcome.exitCode;
    result.TimedOut = outcome.timedOut;
    return result;
}

std::string shellTimeoutError(std::chrono::milliseconds timeout)
{
    const long long ms = timeout.count();
    std::string seconds = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // One decimal, written with a comma; rounded up, so that it never says less than it waited.
        const long long tenths = (ms + 99) / 100;
        seconds = std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
    }
    return "Zeitlimit erreicht nach " + seconds + " s";
}

std::string typeTextTooLongError(std::size_t characters)
{
    return "Text zu lang zum Tippen (" + groupedNumber(characters) + " Zeichen, höchstens " +
           groupedNumber(kTypeTextLimit) + ") – clipboard_set und strg+v verwenden";
}

Error shellOpen(platform::Shell& shell, const std::string& target)
{
    return shell.open(target);
}

// ---- windows ----

namespace {

// Window texts are read into buffers of 512 (title) and 256 (class) UTF-16 units including the
// terminator; longer texts are cut at a character boundary.
std::string limitUtf16Units(std::string s, std::size_t maxUnits)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t len = decodeUtf8(s, i, cp);
        if (len == 0) {
            len = 1;
            cp = 0xFFFD;
        }
        const std::size_t need = cp > 0xFFFF ? 2 : 1;
        if (units + need > maxUnits) {
            s.resize(i);
            break;
        }
        units += need;
        i += len;
    }
    return s;
}

} // namespace

std::string getWindowTitle(platform::WindowSystem& ws, platform::WindowHandle window)
{
    return limitUtf16Units(ws.title(window), 511);
}

std::string getWindowClass(platform::WindowSystem& ws, platform::WindowHandle window)
{
    return limitUtf16Units(ws.className(window), 255);
}

std::vector<std::string> enumVisibleWindows(platform::WindowSystem& ws)
{
    std::vector<std::string> lines;
    for (platform::WindowHandle w : ws.topLevelWindows()) {
        if (!ws.isVisible(w))
            continue;
        std::string title = getWindowTitle(ws, w);
        if (title.empty())
            continue;
        lines.push_back(std::to_string(w) + "\t" + title);
    }
    return lines;
}

platform::WindowHandle findWindow(platform::WindowSystem& ws, std::string_view name)
{
    const std::string needle = toLowerUnicode(trimSpace(name));
    for (const std::string& line : enumVisibleWindows(ws)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string title = toLowerUnicode(std::string_view(line).substr(tab + 1));
        if (title.find(needle) == std::string::npos)
            continue;
        platform::WindowHandle handle = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + tab, handle);
        if (ec == std::errc() && end == line.data() + tab)
            return handle;
    }
    return 0;
}

std::string getWindowInfo(platform::WindowSystem& ws, platform::WindowHandle window)
{
    const platform::WindowRect r = ws.rect(window);
    return "Handle: " + std::to_string(window) + "\nTitel: " + getWindowTitle(ws, window) +
           "\nKlasse: " + getWindowClass(ws, window) +
           strformat("\nPosition: %d,%d  Größe: %dx%d", r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// ---- applications ----

const std::map<std::string, std::vector<std::string>, std::less<>>& appAliases()
{
    using Programs = std::vector<std::string>;
    using platform::AppKind;
    const auto of = [](AppKind kind) { return platform::programsFor(kind); };
    const Programs excel = of(AppKind::Spreadsheet), word = of(AppKind::WordProcessor),
                   powerpoint = of(AppKind::Presentation), outlook = of(AppKind::Mail),
                   onenote = of(AppKind::Notes), access = of(AppKind::Database),
                   notepad = of(AppKind::TextEditor), wordpad = of(AppKind::RichTextEditor),
                   paint = of(AppKind::Paint), calc = of(AppKind::Calculator),
                   explorer = of(AppKind::FileManager), cmd = of(AppKind::CommandPrompt),
                   powershell = of(AppKind::PowerShell), taskmgr = of(AppKind::TaskManager),
                   regedit = of(AppKind::SettingsEditor), snipping = of(AppKind::ScreenCapture),
                   chrome = of(AppKind::Chrome), firefox = of(AppKind::Firefox), edge = of(AppKind::Edge);
    static const std::map<std::string, Programs, std::less<>> table = {
        {"excel", excel},
        {"excel arbeitsblatt", excel},
        {"neues excel", excel},
        {"neues excel arbeitsblatt", excel},
        {"microsoft excel", excel},
        {"word", word},
        {"microsoft word", word},
        {"powerpoint", powerpoint},
        {"microsoft powerpoint", powerpoint},
        {"outlook", outlook},
        {"onenote", onenote},
        {"access", access},
        {"notepad", notepad},
        {"editor", notepad},
        {"texteditor", notepad},
        {"wordpad", wordpad},
        {"paint", paint},
        {"calculator", calc},
        {"taschenrechner", calc},
        {"explorer", explorer},
        {"dateiexplorer", explorer},
        {"cmd", cmd},
        {"eingabeaufforderung", cmd},
        {"powershell", powershell},
        {"task manager", taskmgr},
        {"taskmanager", taskmgr},
        {"regedit", regedit},
        {"snipping tool", snipping},
        {"snip", snipping},
        {"chrome", chrome},
        {"google chrome", chrome},
        {"firefox", firefox},
        {"edge", edge},
        {"microsoft edge", edge},
    };
    return table;
}

std::optional<std::string> resolveAppAlias(platform::Shell& shell, std::string_view lowerName)
{
    const auto& table = appAliases();
    const auto it = table.find(lowerName);
    if (it == table.end())
        return std::nullopt;
    const std::vector<std::string>& programs = it->second;
    if (programs.size() > 1) {
        const auto found = std::find_if(programs.begin(), programs.end(),
                                        [&](const std::string& p) { return shell.programExists(p); });
        if (found != programs.end())
            return *found;
    }
    return programs.front();
}

} // namespace quorax
