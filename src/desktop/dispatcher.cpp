#include "core/text.h"
#include "desktop/desktop.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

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

// A NUL would cut a command, program name or address short at the system's boundary and run
// something else than was sent.
constexpr const char* kNulInCommand = "ungültiges Zeichen (NUL) im Befehl";

bool hasNul(std::string_view s)
{
    return s.find('\0') != std::string_view::npos;
}

// The input of a command that can be cancelled: once the signal fired it places the pointer nowhere,
// sends no batch that presses anything (a batch releases what it presses, so none is left half done)
// but still every batch that only releases, so that nothing stays held, and cuts its pauses short. A
// typing or key sequence thus stops between two events.
class StoppableInput final : public platform::InputInjector
{
public:
    StoppableInput(platform::InputInjector& in, DoneSignal& cancel) : m_in(in), m_cancel(cancel) {}

    Error setCursorPos(int x, int y) override
    {
        if (m_cancel.fired())
            return Error(platform::cursorPlacementError(x, y));
        return m_in.setCursorPos(x, y);
    }
    Result<platform::ScreenPoint> cursorPos() override { return m_in.cursorPos(); }
    void sendInput(std::span<const platform::InputEvent> records) override
    {
        if (m_cancel.fired() && !std::all_of(records.begin(), records.end(),
                                             [](const platform::InputEvent& e) { return e.releasesOnly(); }))
            return;
        m_in.sendInput(records);
    }
    void pause(std::chrono::milliseconds duration) override
    {
        // In short steps, so that the signal ends a long pause (a held key) soon.
        constexpr std::chrono::milliseconds kStep{50};
        while (duration.count() > 0 && !m_cancel.fired()) {
            const std::chrono::milliseconds step = std::min(duration, kStep);
            m_in.pause(step);
            duration -= step;
        }
    }

private:
    platform::InputInjector& m_in;
    DoneSignal& m_cancel;
};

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
    if (hasNul(name)) {
        res.Error = kNulInCommand;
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
    if (hasNul(url)) {
        res.Error = kNulInCommand;
        return;
    }
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        url.insert(0, "https://");
    if (!failed(res, shellOpen(shell, url)))
        res.Output = "Browser geöffnet: " + url;
}

// Maps the coordinates of a command given in the pixels of a scaled screenshot to screen pixels.
struct CoordinateSpace
{
    int screenWidth = 0;
    int screenHeight = 0;
    PictureSize picture; // equal to the screen's size when the command is not scaled

    bool scaled() const { return picture.width != screenWidth || picture.height != screenHeight; }
    int x(int v) const { return pictureToScreen(v, screenWidth, picture.width); }
    int y(int v) const { return pictureToScreen(v, screenHeight, picture.height); }
    // A cell edge rather than a pixel: where picture column / row v begins on the screen.
    int edgeX(std::int64_t v) const { return pictureCellStart(v, screenWidth, picture.width); }
    int edgeY(std::int64_t v) const { return pictureCellStart(v, screenHeight, picture.height); }
};

CoordinateSpace coordinateSpace(platform::ScreenCapture& screen, const DesktopCommand& cmd)
{
    CoordinateSpace space;
    if (cmd.ScaleWidth <= 0 || cmd.ScaleHeight <= 0)
        return space;
    for (const platform::MonitorInfo& m : screen.monitors())
        if (m.primary) {
            space.screenWidth = m.width;
            space.screenHeight = m.height;
            break;
        }
    space.picture = scaledPictureSize(space.screenWidth, space.screenHeight, cmd.ScaleWidth, cmd.ScaleHeight);
    return space;
}

void windowAction(platform::WindowSystem& ws, const DesktopCommand& cmd, const CoordinateSpace& space,
                  DesktopResult& res)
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
        ws.move(w, space.x(x), space.y(y));
        res.Output = strformat("Fenster verschoben → (%d,%d)", x, y);
    } else if (a == "resize_window") {
        const auto clampSize = [](std::int64_t v) {
            return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
        };
        ws.resize(w, space.edgeX(clampSize(cmd.Width)), space.edgeY(clampSize(cmd.Height)));
        res.Output = strformat("Fenstergröße: %lldx%lld", static_cast<long long>(cmd.Width),
                               static_cast<long long>(cmd.Height));
    } else if (a == "minimize_window") {
        ws.setState(w, platform::WindowState::Minimized);
        res.Output = "Fenster minimiert";
    } else if (a == "maximize_window") {
        ws.setState(w, platform::WindowState::Maximized);
        res.Output = "Fenster maximiert";
    } else {
        ws.setState(w, platform::WindowState::Normal);
        res.Output = "Fenster wiederhergestellt";
    }
}

} // namespace

DesktopResult DesktopExecute(const DesktopCommand& cmd, DoneSignal* cancel)
{
    return DesktopExecute(cmd, platform::nativeDesktopPlatform(), cancel);
}

DesktopResult DesktopExecute(const DesktopCommand& cmd, platform::DesktopPlatform& native, DoneSignal* cancel)
{
    std::optional<StoppableInput> stoppable;
    if (cancel)
        stoppable.emplace(native.input, *cancel);
    platform::DesktopPlatform os{stoppable ? static_cast<platform::InputInjector&>(*stoppable) : native.input,
                                 native.screen, native.clipboard, native.windows, native.shell};

    DesktopResult res;
    res.Action = cmd.Action;
    res.RequestID = cmd.RequestID;
    const std::string& a = cmd.Action;
    // x and y as the command gives them (and as the texts show them); sx and sy the screen pixel.
    const int x = truncateCoordinate(cmd.X);
    const int y = truncateCoordinate(cmd.Y);
    const CoordinateSpace space = coordinateSpace(os.screen, cmd);
    const int sx = space.x(x);
    const int sy = space.y(y);
    // The primitives place the pointer at the screen pixel but name the coordinates as sent.
    const auto named = [&](Error err) {
        return err && space.scaled() ? Error(platform::cursorPlacementError(x, y)) : err;
    };

    if (a == "click" || a == "mouse_click") {
        const std::string button = cmd.Button.empty() ? "left" : cmd.Button;
        if (!failed(res, named(desktopMouseClick(os.input, sx, sy, button, 1))))
            res.Output = strformat("%s-Klick @ (%d,%d)", button.c_str(), x, y);
    } else if (a == "double_click" || a == "mouse_double_click") {
        const std::string button = cmd.Button.empty() ? "left" : cmd.Button;
        if (!failed(res, named(desktopMouseClick(os.input, sx, sy, button, 2))))
            res.Output = strformat("Doppelklick @ (%d,%d)", x, y);
    } else if (a == "triple_click") {
        if (!failed(res, named(desktopMouseClick(os.input, sx, sy, "left", 3))))
            res.Output = strformat("Dreifachklick @ (%d,%d)", x, y);
    } else if (a == "right_click") {
        if (!failed(res, named(desktopMouseClick(os.input, sx, sy, "right", 1))))
            res.Output = strformat("Rechtsklick @ (%d,%d)", x, y);
    } else if (a == "middle_click") {
        if (!failed(res, named(desktopMouseClick(os.input, sx, sy, "middle", 1))))
            res.Output = strformat("Mittelklick @ (%d,%d)", x, y);
    } else if (a == "mouse_move" || a == "move_mouse") {
        if (!failed(res, named(desktopMouseMove(os.input, sx, sy))))
            res.Output = strformat("Maus → (%d,%d)", x, y);
    } else if (a == "scroll") {
        const std::int64_t amount = cmd.Amount < 1 ? 3 : cmd.Amount;
        const std::string direction = cmd.Direction.empty() ? "down" : cmd.Direction;
        if (!failed(res, named(desktopScroll(os.input, sx, sy, amount, direction))))
            res.Output = strformat("Scroll %s ×%lld @ (%d,%d)", direction.c_str(),
                                   static_cast<long long>(amount), x, y);
    } else if (a == "drag_and_drop") {
        const int x2 = truncateCoordinate(cmd.X2);
        const int y2 = truncateCoordinate(cmd.Y2);
        if (!failed(res, named(desktopDragAndDrop(os.input, sx, sy, space.x(x2), space.y(y2)))))
            res.Output = strformat("Drag (%d,%d) → (%d,%d)", x, y, x2, y2);
    } else if (a == "key_press") {
        if (!failed(res, desktopKeyPress(os.input, cmd.Key)))
            res.Output = "Taste: " + cmd.Key;
    } else if (a == "type_text") {
        if (const std::size_t length = utf8Length(cmd.Text); length > kTypeTextLimit) {
            res.Error = typeTextTooLongError(length);
        } else {
            desktopTypeText(os.input, cmd.Text);
            res.Output = "Text getippt: " + goQuote(cmd.Text);
        }
    } else if (a == "screenshot") {
        PictureSize picture;
        Result<std::string> shot =
            desktopScreenshotScaled(os.screen, cmd.ScaleWidth, cmd.ScaleHeight, &picture);
        if (!shot) {
            res.Error = shot.error().text();
        } else {
            res.Data = std::move(shot).value();
            if (space.scaled())
                res.Output = strformat("Bild %dx%d (Bildschirm %dx%d)", picture.width, picture.height,
                                       space.screenWidth, space.screenHeight);
        }
    } else if (a == "clipboard_get") {
        Result<std::string> text = desktopClipboardGet(os.clipboard);
        if (text)
            res.Output = std::move(text).value();
        else
            res.Error = text.error().text();
    } else if (a == "clipboard_set") {
        if (!failed(res, desktopClipboardSet(os.clipboard, cmd.Text)))
            res.Output = "Zwischenablage gesetzt";
    } else if (a == "shell_exec" && hasNul(cmd.Cmd)) {
        res.Error = kNulInCommand;
    } else if (a == "shell_exec") {
        const std::chrono::milliseconds timeout(std::max<std::int64_t>(cmd.TimeoutMs, 0));
        ShellOutput out = desktopShellExec(os.shell, cmd.Cmd, cancel, timeout);
        res.Output = std::move(out.Output);
        res.ExitCode = out.ExitCode;
        if (out.TimedOut)
            res.Error = shellTimeoutError(timeout);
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
            os.windows.setState(w, platform::WindowState::Normal);
            os.windows.setForeground(w);
            res.Output = "Fenster fokussiert: " + getWindowTitle(os.windows, w);
        }
    } else if (a == "close_window" || a == "move_window" || a == "resize_window" || a == "minimize_window" ||
               a == "maximize_window" || a == "restore_window") {
        windowAction(os.windows, cmd, space, res);
    } else if (a == "cursor_position") {
        Result<platform::ScreenPoint> at = os.input.cursorPos();
        if (!at)
            res.Error = at.error().text();
        else
            res.Output =
                strformat("Maus @ (%d,%d)", screenToPicture(at->x, space.screenWidth, space.picture.width),
                          screenToPicture(at->y, space.screenHeight, space.picture.height));
    } else if (a == "mouse_down" || a == "mouse_up") {
        const std::string button = cmd.Button.empty() ? "left" : cmd.Button;
        const bool down = a == "mouse_down";
        desktopMouseButton(os.input, button, down);
        res.Output = (down ? "Maustaste gedrückt: " : "Maustaste losgelassen: ") + button;
    } else if (a == "hold_key") {
        const std::int64_t ms = std::clamp<std::int64_t>(cmd.DurationMs, 0, kMaxHoldKeyMs);
        if (!failed(res, desktopHoldKey(os.input, cmd.Key, std::chrono::milliseconds(ms))))
            res.Output =
                strformat("Taste gehalten: %s (%lld ms)", cmd.Key.c_str(), static_cast<long long>(ms));
    } else if (a == "wait") {
        const std::int64_t ms = std::clamp<std::int64_t>(cmd.DurationMs, 0, kMaxWaitMs);
        // In short steps, so that the program's end does not wait for it.
        for (std::int64_t left = ms; left > 0 && !(cancel && cancel->fired());) {
            const std::int64_t step = std::min<std::int64_t>(left, 100);
            os.input.pause(std::chrono::milliseconds(step));
            left -= step;
        }
        res.Output = strformat("Gewartet: %lld ms", static_cast<long long>(ms));
    } else if (a == "zoom") {
        if (cmd.Width <= 0 || cmd.Height <= 0) {
            res.Error = "width und height müssen angegeben werden";
        } else {
            ScreenRegion region{space.edgeX(x), space.edgeY(y), 0, 0};
            region.width = space.edgeX(std::int64_t(x) + cmd.Width) - region.x;
            region.height = space.edgeY(std::int64_t(y) + cmd.Height) - region.y;
            Result<std::string> shot = desktopZoom(os.screen, region);
            if (!shot) {
                res.Error = shot.error().text();
            } else {
                res.Data = std::move(shot).value();
                res.Output =
                    strformat("Ausschnitt %dx%d @ (%d,%d)", region.width, region.height, region.x, region.y);
            }
        }
    } else if (a == "list_monitors") {
        const std::vector<platform::MonitorInfo> monitors = os.screen.monitors();
        res.Output = monitors.empty() ? "(keine Monitore)" : describeMonitors(monitors);
    } else {
        res.Error = "unbekannte Aktion: " + a;
    }
    return res;
}

} // namespace quorax
