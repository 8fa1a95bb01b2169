#include "core/text.h"
#include "desktop/desktop.h"

namespace quorax {

namespace {

using platform::WindowHandle;

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty())
            out.push_back('\n');
        out.append(line);
    }
    return out;
}

// The window a window action acts on: the first match of Text, or the active window when Text is
// empty. 0 with the error set when Text matches nothing.
WindowHandle windowTarget(platform::WindowSystem& ws, const DesktopCommand& cmd, DesktopResult& res)
{
    if (cmd.Text.empty())
        return ws.foreground();
    const WindowHandle w = findWindow(ws, cmd.Text);
    if (w == 0)
        res.Error = "Fenster nicht gefunden: " + cmd.Text;
    return w;
}

bool failed(DesktopResult& res, const Error& err)
{
    if (err)
        res.Error = err.text();
    return err.failed();
}

void openApp(platform::Shell& shell, const DesktopCommand& cmd, DesktopResult& res)
{
    std::string name = trimSpace(cmd.Text);
    if (name.empty())
        name = trimSpace(cmd.Cmd);
    if (name.empty()) {
        res.Error = "kein Programmname angegeben";
        return;
    }
    const std::string target = resolveAppAlias(shell, toLowerUnicode(name)).value_or(name);
    if (!failed(res, shellOpen(shell, target)))
        res.Output = "Gestartet: " + target;
}

void openURL(platform::Shell& shell, const DesktopCommand& cmd, DesktopResult& res)
{
    std::string url = cmd.URL.empty() ? cmd.Text : cmd.URL;
    if (url.empty()) {
        res.Error = "keine URL angegeben";
        return;
    }
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        url.insert(0, "https://");
    if (!failed(res, shellOpen(shell, url)))
        res.Output = "Browser geöffnet: " + url;
}

void windowAction(platform::WindowSystem& ws, const DesktopCommand& cmd, DesktopResult& res)
{
    const std::string& a = cmd.Action;
    if (a == "resize_window" && (cmd.Width == 0 || cmd.Height == 0)) {
        res.Error = "width und height müssen angegeben werden";
        return;
    }
    const WindowHandle w = windowTarget(ws, cmd, res);
    if (!res.Error.empty())
        return;
    if (a == "close_window") {
        // The title is read first: a window that closes at once has none to read afterwards.
        const std::string title = getWindowTitle(ws, w);
        ws.postClose(w);
        res.Output = "Fenster geschlossen: " + title;
    } else if (a == "move_window") {
        const int x = truncateCoordinate(cmd.X);
        const int y = truncateCoordinate(cmd.Y);
        ws.setPos(w, x, y, 0, 0, platform::kSwpNoSize | platform::kSwpNoZOrder | platform::kSwpNoActivate);
        res.Output = strformat("Fenster verschoben → (%d,%d)", x, y);
    } else if (a == "resize_window") {
        const auto clampSize = [](std::int64_t v) {
            return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
        };
        ws.setPos(w, 0, 0, clampSize(cmd.Width), clampSize(cmd.Height),
                  platform::kSwpNoMove | platform::kSwpNoZOrder | platform::kSwpNoActivate);
        res.Output = strformat("Fenstergröße: %lldx%lld", static_cast<long long>(cmd.Width),
                               static_cast<long long>(cmd.Height));
    } else if (a == "minimize_window") {
        ws.show(w, platform::kSwMinimize);
        res.Output = "Fenster minimiert";
    } else if (a == "maximize_window") {
        ws.show(w, platform::kSwMaximize);
        res.Output = "Fenster maximiert";
    } else {
        ws.show(w, platform::kSwShowNormal);
        res.Output = "Fenster wiederhergestellt";
    }
}

} // namespace

DesktopResult DesktopExecute(const DesktopCommand& cmd, DoneSignal* cancel)
{
    return DesktopExecute(cmd, platform::nativeDesktopPlatform(), cancel);
}

DesktopResult DesktopExecute(const DesktopCommand& cmd, platform::DesktopPlatform& os, DoneSignal* cancel)
{
    DesktopResult res;
    res.Action = cmd.Action;
    res.RequestID = cmd.RequestID;
    const std::string& a = cmd.Action;
    const int x = truncateCoordinate(cmd.X);
    const int y = truncateCoordinate(cmd.Y);

    if (a == "click" || a == "mouse_click") {
        const std::string button = cmd.Button.empty() ? "left" : cmd.Button;
        if (!failed(res, desktopMouseClick(os.input, x, y, button, 1)))
            res.Output = strformat("%s-Klick @ (%d,%d)", button.c_str(), x, y);
    } else if (a == "double_click" || a == "mouse_double_click") {
        const std::string button = cmd.Button.empty() ? "left" : cmd.Button;
        if (!failed(res, desktopMouseClick(os.input, x, y, button, 2)))
            res.Output = strformat("Doppelklick @ (%d,%d)", x, y);
    } else if (a == "triple_click") {
        if (!failed(res, desktopMouseClick(os.input, x, y, "left", 3)))
            res.Output = strformat("Dreifachklick @ (%d,%d)", x, y);
    } else if (a == "right_click") {
        if (!failed(res, desktopMouseClick(os.input, x, y, "right", 1)))
            res.Output = strformat("Rechtsklick @ (%d,%d)", x, y);
    } else if (a == "middle_click") {
        if (!failed(res, desktopMouseClick(os.input, x, y, "middle", 1)))
            res.Output = strformat("Mittelklick @ (%d,%d)", x, y);
    } else if (a == "mouse_move" || a == "move_mouse") {
        if (!failed(res, desktopMouseMove(os.input, x, y)))
            res.Output = strformat("Maus → (%d,%d)", x, y);
    } else if (a == "scroll") {
        const std::int64_t amount = cmd.Amount < 1 ? 3 : cmd.Amount;
        const std::string direction = cmd.Direction.empty() ? "down" : cmd.Direction;
        if (!failed(res, desktopScroll(os.input, x, y, amount, direction)))
            res.Output = strformat("Scroll %s ×%lld @ (%d,%d)", direction.c_str(),
                                   static_cast<long long>(amount), x, y);
    } else if (a == "drag_and_drop") {
        const int x2 = truncateCoordinate(cmd.X2);
        const int y2 = truncateCoordinate(cmd.Y2);
        if (!failed(res, desktopDragAndDrop(os.input, x, y, x2, y2)))
            res.Output = strformat("Drag (%d,%d) → (%d,%d)", x, y, x2, y2);
    } else if (a == "key_press") {
        if (!failed(res, desktopKeyPress(os.input, cmd.Key)))
            res.Output = "Taste: " + cmd.Key;
    } else if (a == "type_text") {
        desktopTypeText(os.input, cmd.Text);
        res.Output = "Text getippt: " + goQuote(cmd.Text);
    } else if (a == "screenshot") {
        Result<std::string> shot = desktopScreenshot(os.screen);
        if (shot)
            res.Data = std::move(shot).value();
        else
            res.Error = shot.error().text();
    } else if (a == "clipboard_get") {
        Result<std::string> text = desktopClipboardGet(os.clipboard);
        if (text)
            res.Output = std::move(text).value();
        else
            res.Error = text.error().text();
    } else if (a == "clipboard_set") {
        if (!failed(res, desktopClipboardSet(os.clipboard, cmd.Text)))
            res.Output = "Zwischenablage gesetzt";
    } else if (a == "shell_exec") {
        ShellOutput out = desktopShellExec(os.shell, cmd.Cmd, cancel);
        res.Output = std::move(out.Output);
        res.ExitCode = out.ExitCode;
    } else if (a == "open_app") {
        openApp(os.shell, cmd, res);
    } else if (a == "open_url") {
        openURL(os.shell, cmd, res);
    } else if (a == "list_windows") {
        const std::vector<std::string> lines = enumVisibleWindows(os.windows);
        res.Output = lines.empty() ? "(keine sichtbaren Fenster)" : joinLines(lines);
    } else if (a == "get_active_window") {
        const WindowHandle w = os.windows.foreground();
        if (w == 0)
            res.Error = "kein aktives Fenster";
        else
            res.Output = getWindowInfo(os.windows, w);
    } else if (a == "focus_window") {
        const std::string& search = cmd.Text.empty() ? cmd.WindowID : cmd.Text;
        if (search.empty()) {
            res.Error = "kein Fenstername (text) angegeben";
        } else if (const WindowHandle w = findWindow(os.windows, search); w == 0) {
            res.Error = "Fenster nicht gefunden: " + search;
        } else {
            os.windows.show(w, platform::kSwRestore);
            os.windows.setForeground(w);
            res.Output = "Fenster fokussiert: " + getWindowTitle(os.windows, w);
        }
    } else if (a == "close_window" || a == "move_window" || a == "resize_window" || a == "minimize_window" ||
               a == "maximize_window" || a == "restore_window") {
        windowAction(os.windows, cmd, res);
    } else {
        res.Error = "unbekannte Aktion: " + a;
    }
    return res;
}

} // namespace quorax
