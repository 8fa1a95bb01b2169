#include "core/text.h"
#include "desktop/actions.h"
#include "desktop/desktop.h"
#include "desktop/ui_elements.h"
#include "net/ws_messages.h"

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

} // namespace

// What a handler works with: the command, the platform (its input stoppable when the command can be
// cancelled) and the command's coordinates.
struct ActionContext
{
    const DesktopCommand& cmd;
    platform::DesktopPlatform& os;
    DoneSignal* cancel;
    CoordinateSpace space;
    UiElements* ui; // the session's user-interface trees; null where there is no session
    // x and y as the command gives them (and as the texts show them); sx and sy the screen pixel.
    int x = 0;
    int y = 0;
    int sx = 0;
    int sy = 0;

    // The primitives place the pointer at the screen pixel; their error names the coordinates as sent.
    Error named(Error err) const
    {
        return err && space.scaled() ? Error(platform::cursorPlacementError(x, y)) : err;
    }
    // The button as named, "left" when none is.
    std::string button() const { return cmd.Button.empty() ? "left" : cmd.Button; }
};

namespace {

// ---- pointer and keyboard ----

void clickAction(const ActionContext& c, DesktopResult& res)
{
    const std::string button = c.button();
    if (!failed(res, c.named(desktopMouseClick(c.os.input, c.sx, c.sy, button, 1))))
        res.Output = strformat("%s-Klick @ (%d,%d)", button.c_str(), c.x, c.y);
}

void doubleClickAction(const ActionContext& c, DesktopResult& res)
{
    if (!failed(res, c.named(desktopMouseClick(c.os.input, c.sx, c.sy, c.button(), 2))))
        res.Output = strformat("Doppelklick @ (%d,%d)", c.x, c.y);
}

void tripleClickAction(const ActionContext& c, DesktopResult& res)
{
    if (!failed(res, c.named(desktopMouseClick(c.os.input, c.sx, c.sy, "left", 3))))
        res.Output = strformat("Dreifachklick @ (%d,%d)", c.x, c.y);
}

void rightClickAction(const ActionContext& c, DesktopResult& res)
{
    if (!failed(res, c.named(desktopMouseClick(c.os.input, c.sx, c.sy, "right", 1))))
        res.Output = strformat("Rechtsklick @ (%d,%d)", c.x, c.y);
}

void middleClickAction(const ActionContext& c, DesktopResult& res)
{
    if (!failed(res, c.named(desktopMouseClick(c.os.input, c.sx, c.sy, "middle", 1))))
        res.Output = strformat("Mittelklick @ (%d,%d)", c.x, c.y);
}

void mouseMoveAction(const ActionContext& c, DesktopResult& res)
{
    if (!failed(res, c.named(desktopMouseMove(c.os.input, c.sx, c.sy))))
        res.Output = strformat("Maus → (%d,%d)", c.x, c.y);
}

void scrollAction(const ActionContext& c, DesktopResult& res)
{
    const std::int64_t amount = c.cmd.Amount < 1 ? 3 : c.cmd.Amount;
    const std::string direction = c.cmd.Direction.empty() ? "down" : c.cmd.Direction;
    if (!failed(res, c.named(desktopScroll(c.os.input, c.sx, c.sy, amount, direction))))
        res.Output = strformat("Scroll %s ×%lld @ (%d,%d)", direction.c_str(), static_cast<long long>(amount),
                               c.x, c.y);
}

void dragAction(const ActionContext& c, DesktopResult& res)
{
    const int x2 = truncateCoordinate(c.cmd.X2);
    const int y2 = truncateCoordinate(c.cmd.Y2);
    if (!failed(res, c.named(desktopDragAndDrop(c.os.input, c.sx, c.sy, c.space.x(x2), c.space.y(y2)))))
        res.Output = strformat("Drag (%d,%d) → (%d,%d)", c.x, c.y, x2, y2);
}

void mouseButtonAction(const ActionContext& c, DesktopResult& res)
{
    const std::string button = c.button();
    const bool down = c.cmd.Action == "mouse_down";
    desktopMouseButton(c.os.input, button, down);
    res.Output = (down ? "Maustaste gedrückt: " : "Maustaste losgelassen: ") + button;
}

void keyPressAction(const ActionContext& c, DesktopResult& res)
{
    if (!failed(res, desktopKeyPress(c.os.input, c.cmd.Key)))
        res.Output = "Taste: " + c.cmd.Key;
}

void holdKeyAction(const ActionContext& c, DesktopResult& res)
{
    const std::int64_t ms = std::clamp<std::int64_t>(c.cmd.DurationMs, 0, kMaxHoldKeyMs);
    if (!failed(res, desktopHoldKey(c.os.input, c.cmd.Key, std::chrono::milliseconds(ms))))
        res.Output = strformat("Taste gehalten: %s (%lld ms)", c.cmd.Key.c_str(), static_cast<long long>(ms));
}

void typeTextAction(const ActionContext& c, DesktopResult& res)
{
    if (const std::size_t length = utf8Length(c.cmd.Text); length > kTypeTextLimit) {
        res.Error = typeTextTooLongError(length);
        return;
    }
    desktopTypeText(c.os.input, c.cmd.Text);
    res.Output = "Text getippt: " + goQuote(c.cmd.Text);
}

// ---- screen ----

void screenshotAction(const ActionContext& c, DesktopResult& res)
{
    PictureSize picture;
    Result<std::string> shot =
        desktopScreenshotScaled(c.os.screen, c.cmd.ScaleWidth, c.cmd.ScaleHeight, &picture);
    if (!shot) {
        res.Error = shot.error().text();
        return;
    }
    res.Data = std::move(shot).value();
    if (c.space.scaled())
        res.Output = strformat("Bild %dx%d (Bildschirm %dx%d)", picture.width, picture.height,
                               c.space.screenWidth, c.space.screenHeight);
}

void zoomAction(const ActionContext& c, DesktopResult& res)
{
    if (c.cmd.Width <= 0 || c.cmd.Height <= 0) {
        res.Error = "width und height müssen angegeben werden";
        return;
    }
    ScreenRegion region{c.space.edgeX(c.x), c.space.edgeY(c.y), 0, 0};
    region.width = c.space.edgeX(std::int64_t(c.x) + c.cmd.Width) - region.x;
    region.height = c.space.edgeY(std::int64_t(c.y) + c.cmd.Height) - region.y;
    Result<std::string> shot = desktopZoom(c.os.screen, region);
    if (!shot) {
        res.Error = shot.error().text();
        return;
    }
    res.Data = std::move(shot).value();
    res.Output = strformat("Ausschnitt %dx%d @ (%d,%d)", region.width, region.height, region.x, region.y);
}

void listMonitorsAction(const ActionContext& c, DesktopResult& res)
{
    const std::vector<platform::MonitorInfo> monitors = c.os.screen.monitors();
    res.Output = monitors.empty() ? "(keine Monitore)" : describeMonitors(monitors);
}

// The facts the server was told at registration, read anew: the monitors or the keyboard layout may
// have changed since.
void systemInfoAction(const ActionContext& c, DesktopResult& res)
{
    res.Output = encodePlatformFacts(platform::readPlatformFacts(c.os));
}

void cursorPositionAction(const ActionContext& c, DesktopResult& res)
{
    Result<platform::ScreenPoint> at = c.os.input.cursorPos();
    if (!at) {
        res.Error = at.error().text();
        return;
    }
    res.Output =
        strformat("Maus @ (%d,%d)", screenToPicture(at->x, c.space.screenWidth, c.space.picture.width),
                  screenToPicture(at->y, c.space.screenHeight, c.space.picture.height));
}

void waitAction(const ActionContext& c, DesktopResult& res)
{
    const std::int64_t ms = std::clamp<std::int64_t>(c.cmd.DurationMs, 0, kMaxWaitMs);
    // In short steps, so that the program's end does not wait for it.
    for (std::int64_t left = ms; left > 0 && !(c.cancel && c.cancel->fired());) {
        const std::int64_t step = std::min<std::int64_t>(left, 100);
        c.os.input.pause(std::chrono::milliseconds(step));
        left -= step;
    }
    res.Output = strformat("Gewartet: %lld ms", static_cast<long long>(ms));
}

// ---- the user interface's elements ----

constexpr const char* kNoUiElements = "UI-Baum nicht verfügbar: keine Sitzung der Desktop-Steuerung";

void uiTreeAction(const ActionContext& c, DesktopResult& res)
{
    if (!c.ui) {
        res.Error = kNoUiElements;
        return;
    }
    UiTreeRequest request;
    const std::string scope = toLowerUnicode(trimSpace(c.cmd.Scope));
    if (scope == "desktop") {
        request.desktop = true;
    } else if (!scope.empty() && scope != "window") {
        res.Error = "unbekannter Bereich (scope): " + goQuote(c.cmd.Scope) + " – \"window\" oder \"desktop\"";
        return;
    } else {
        const WindowHandle w = windowTarget(c.os.windows, c.cmd, res);
        if (!res.Error.empty())
            return;
        if (w == 0) {
            res.Error = "kein aktives Fenster";
            return;
        }
        request.window = {w, getWindowTitle(c.os.windows, w), c.os.windows.rect(w)};
    }
    request.maxElements = c.cmd.MaxElements;
    request.depth = c.cmd.Depth;
    if (c.space.scaled())
        request.scale = {c.space.screenWidth, c.space.screenHeight, c.space.picture.width,
                         c.space.picture.height};
    Result<std::string> tree = c.ui->tree(request, c.cancel);
    if (tree)
        res.Output = std::move(tree).value();
    else
        res.Error = tree.error().text();
}

template <platform::ElementAction Action>
void uiElementAction(const ActionContext& c, DesktopResult& res)
{
    if (!c.ui) {
        res.Error = kNoUiElements;
        return;
    }
    if (Action == platform::ElementAction::SetText && hasNul(c.cmd.Text)) {
        res.Error = kNulInCommand;
        return;
    }
    Result<std::string> done = c.ui->act(c.cmd.Element, Action, c.cmd.Text, &c.os.windows);
    if (done)
        res.Output = std::move(done).value();
    else
        res.Error = done.error().text();
}

// ---- clipboard, programs, shell ----

void clipboardGetAction(const ActionContext& c, DesktopResult& res)
{
    Result<std::string> text = desktopClipboardGet(c.os.clipboard);
    if (text)
        res.Output = std::move(text).value();
    else
        res.Error = text.error().text();
}

void clipboardSetAction(const ActionContext& c, DesktopResult& res)
{
    if (!failed(res, desktopClipboardSet(c.os.clipboard, c.cmd.Text)))
        res.Output = "Zwischenablage gesetzt";
}

void openAppAction(const ActionContext& c, DesktopResult& res)
{
    openApp(c.os.shell, c.cmd, res);
}

void openURLAction(const ActionContext& c, DesktopResult& res)
{
    openURL(c.os.shell, c.cmd, res);
}

void shellExecAction(const ActionContext& c, DesktopResult& res)
{
    if (hasNul(c.cmd.Cmd)) {
        res.Error = kNulInCommand;
        return;
    }
    const std::chrono::milliseconds timeout(std::max<std::int64_t>(c.cmd.TimeoutMs, 0));
    ShellOutput out = desktopShellExec(c.os.shell, c.cmd.Cmd, c.cancel, timeout);
    res.Output = std::move(out.Output);
    res.ExitCode = out.ExitCode;
    if (out.TimedOut)
        res.Error = shellTimeoutError(timeout);
}

// ---- windows ----

void listWindowsAction(const ActionContext& c, DesktopResult& res)
{
    const std::vector<std::string> lines = enumVisibleWindows(c.os.windows);
    res.Output = lines.empty() ? "(keine sichtbaren Fenster)" : joinLines(lines);
}

void activeWindowAction(const ActionContext& c, DesktopResult& res)
{
    const WindowHandle w = c.os.windows.foreground();
    if (w == 0)
        res.Error = "kein aktives Fenster";
    else
        res.Output = getWindowInfo(c.os.windows, w);
}

void focusWindowAction(const ActionContext& c, DesktopResult& res)
{
    platform::WindowSystem& ws = c.os.windows;
    const std::string& search = c.cmd.Text.empty() ? c.cmd.WindowID : c.cmd.Text;
    if (search.empty()) {
        res.Error = "kein Fenstername (text) angegeben";
    } else if (const WindowHandle w = findWindow(ws, search); w == 0) {
        res.Error = "Fenster nicht gefunden: " + search;
    } else {
        Error err = ws.setState(w, platform::WindowState::Normal);
        if (!err)
            err = ws.setForeground(w);
        if (!failed(res, err))
            res.Output = "Fenster fokussiert: " + getWindowTitle(ws, w);
    }
}

void closeWindowAction(const ActionContext& c, DesktopResult& res)
{
    if (const WindowHandle w = windowTarget(c.os.windows, c.cmd, res); res.Error.empty()) {
        // The title is read first: a window that closes at once has none to read afterwards.
        const std::string title = getWindowTitle(c.os.windows, w);
        if (!failed(res, c.os.windows.postClose(w)))
            res.Output = "Fenster geschlossen: " + title;
    }
}

void moveWindowAction(const ActionContext& c, DesktopResult& res)
{
    if (const WindowHandle w = windowTarget(c.os.windows, c.cmd, res); res.Error.empty()) {
        if (!failed(res, c.os.windows.move(w, c.sx, c.sy)))
            res.Output = strformat("Fenster verschoben → (%d,%d)", c.x, c.y);
    }
}

void resizeWindowAction(const ActionContext& c, DesktopResult& res)
{
    if (c.cmd.Width == 0 || c.cmd.Height == 0) {
        res.Error = "width und height müssen angegeben werden";
        return;
    }
    if (const WindowHandle w = windowTarget(c.os.windows, c.cmd, res); res.Error.empty()) {
        const auto clampSize = [](std::int64_t v) {
            return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
        };
        if (!failed(res, c.os.windows.resize(w, c.space.edgeX(clampSize(c.cmd.Width)),
                                             c.space.edgeY(clampSize(c.cmd.Height)))))
            res.Output = strformat("Fenstergröße: %lldx%lld", static_cast<long long>(c.cmd.Width),
                                   static_cast<long long>(c.cmd.Height));
    }
}

template <platform::WindowState State>
void windowStateAction(const ActionContext& c, DesktopResult& res)
{
    if (const WindowHandle w = windowTarget(c.os.windows, c.cmd, res); res.Error.empty()) {
        if (!failed(res, c.os.windows.setState(w, State)))
            res.Output = State == platform::WindowState::Minimized   ? "Fenster minimiert"
                         : State == platform::WindowState::Maximized ? "Fenster maximiert"
                                                                     : "Fenster wiederhergestellt";
    }
}

using platform::WindowState;
using K = ActivityKind;

// Every action: its name, its kind, its handler and the command keys it reads besides "action" and
// "request_id".
constexpr DesktopAction kActions[] = {
    {"screenshot", K::Screen, screenshotAction, "scale_width scale_height"},
    {"zoom", K::Screen, zoomAction, "x y width height scale_width scale_height"},
    {"list_monitors", K::Screen, listMonitorsAction, ""},
    {"system_info", K::Screen, systemInfoAction, ""},
    {"cursor_position", K::Screen, cursorPositionAction, "scale_width scale_height"},
    {"ui_tree", K::Screen, uiTreeAction, "text scope depth max_elements scale_width scale_height"},
    {"wait", K::Screen, waitAction, "duration_ms"},
    {"click", K::Input, clickAction, "x y button scale_width scale_height"},
    {"mouse_click", K::Input, clickAction, "x y button scale_width scale_height"},
    {"double_click", K::Input, doubleClickAction, "x y button scale_width scale_height"},
    {"mouse_double_click", K::Input, doubleClickAction, "x y button scale_width scale_height"},
    {"triple_click", K::Input, tripleClickAction, "x y scale_width scale_height"},
    {"right_click", K::Input, rightClickAction, "x y scale_width scale_height"},
    {"middle_click", K::Input, middleClickAction, "x y scale_width scale_height"},
    {"mouse_move", K::Input, mouseMoveAction, "x y scale_width scale_height"},
    {"move_mouse", K::Input, mouseMoveAction, "x y scale_width scale_height"},
    {"scroll", K::Input, scrollAction, "x y amount direction scale_width scale_height"},
    {"drag_and_drop", K::Input, dragAction, "x y x2 y2 scale_width scale_height"},
    {"mouse_down", K::Input, mouseButtonAction, "button"},
    {"mouse_up", K::Input, mouseButtonAction, "button"},
    {"key_press", K::Input, keyPressAction, "key"},
    {"hold_key", K::Input, holdKeyAction, "key duration_ms"},
    {"type_text", K::Input, typeTextAction, "text"},
    // Acting on an element of the last "ui_tree" through the accessibility interface, without pointer
    // or keyboard.
    {"ui_click", K::Input, uiElementAction<platform::ElementAction::Click>, "element"},
    {"ui_focus", K::Input, uiElementAction<platform::ElementAction::Focus>, "element"},
    {"ui_set_text", K::Input, uiElementAction<platform::ElementAction::SetText>, "element text"},
    {"ui_select", K::Input, uiElementAction<platform::ElementAction::Select>, "element"},
    {"ui_scroll_into_view", K::Input, uiElementAction<platform::ElementAction::ScrollIntoView>, "element"},
    {"clipboard_get", K::Clipboard, clipboardGetAction, ""},
    {"clipboard_set", K::Clipboard, clipboardSetAction, "text"},
    {"open_app", K::Open, openAppAction, "text cmd"},
    {"open_url", K::Open, openURLAction, "url text"},
    {"shell_exec", K::Shell, shellExecAction, "cmd timeout_ms"},
    {"list_windows", K::Windows, listWindowsAction, ""},
    {"get_active_window", K::Windows, activeWindowAction, ""},
    {"focus_window", K::Windows, focusWindowAction, "text window_id"},
    {"close_window", K::Windows, closeWindowAction, "text"},
    {"move_window", K::Windows, moveWindowAction, "text x y scale_width scale_height"},
    {"resize_window", K::Windows, resizeWindowAction, "text width height scale_width scale_height"},
    {"minimize_window", K::Windows, windowStateAction<WindowState::Minimized>, "text"},
    {"maximize_window", K::Windows, windowStateAction<WindowState::Maximized>, "text"},
    {"restore_window", K::Windows, windowStateAction<WindowState::Normal>, "text"},
};

} // namespace

std::span<const DesktopAction> desktopActions()
{
    return kActions;
}

const DesktopAction* findDesktopAction(std::string_view name)
{
    for (const DesktopAction& a : kActions)
        if (a.name == name)
            return &a;
    return nullptr;
}

DesktopResult DesktopExecute(const DesktopCommand& cmd, DoneSignal* cancel, UiElements* ui)
{
    return DesktopExecute(cmd, platform::nativeDesktopPlatform(), cancel, ui);
}

DesktopResult DesktopExecute(const DesktopCommand& cmd, platform::DesktopPlatform& native, DoneSignal* cancel,
                             UiElements* ui)
{
    DesktopResult res;
    res.Action = cmd.Action;
    res.RequestID = cmd.RequestID;
    const DesktopAction* action = findDesktopAction(cmd.Action);
    if (!action || !action->run) {
        res.Error = "unbekannte Aktion: " + cmd.Action;
        return res;
    }

    std::optional<StoppableInput> stoppable;
    if (cancel)
        stoppable.emplace(native.input, *cancel);
    platform::DesktopPlatform os{stoppable ? static_cast<platform::InputInjector&>(*stoppable) : native.input,
                                 native.screen, native.clipboard, native.windows, native.shell};
    ActionContext context{cmd, os, cancel, coordinateSpace(os.screen, cmd), ui};
    context.x = truncateCoordinate(cmd.X);
    context.y = truncateCoordinate(cmd.Y);
    context.sx = context.space.x(context.x);
    context.sy = context.space.y(context.y);
    action->run(context, res);
    return res;
}

} // namespace quorax
