#include "platform/accessibility.h"

#include "core/text.h"
#include "platform/linux/atspi_link.h"
#include "platform/linux/screen_layout.h"
#include "platform/linux/x11_connection.h"

#include <QDBusVariant>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace quorax::platform {
namespace {

using namespace atspi;

// AT-SPI's role names, by role number (AtspiRole).
constexpr std::array<std::string_view, 130> kRoleNames{
    "invalid",
    "accelerator label",
    "alert",
    "animation",
    "arrow",
    "calendar",
    "canvas",
    "check box",
    "check menu item",
    "color chooser",
    "column header",
    "combo box",
    "date editor",
    "desktop icon",
    "desktop frame",
    "dial",
    "dialog",
    "directory pane",
    "drawing area",
    "file chooser",
    "filler",
    "focus traversable",
    "font chooser",
    "frame",
    "glass pane",
    "html container",
    "icon",
    "image",
    "internal frame",
    "label",
    "layered pane",
    "list",
    "list item",
    "menu",
    "menu bar",
    "menu item",
    "option pane",
    "page tab",
    "page tab list",
    "panel",
    "password text",
    "popup menu",
    "progress bar",
    "push button",
    "radio button",
    "radio menu item",
    "root pane",
    "row header",
    "scroll bar",
    "scroll pane",
    "separator",
    "slider",
    "spin button",
    "split pane",
    "status bar",
    "table",
    "table cell",
    "table column header",
    "table row header",
    "tearoff menu item",
    "terminal",
    "text",
    "toggle button",
    "tool bar",
    "tool tip",
    "tree",
    "tree table",
    "unknown",
    "viewport",
    "window",
    "extended",
    "header",
    "footer",
    "paragraph",
    "ruler",
    "application",
    "autocomplete",
    "editbar",
    "embedded",
    "entry",
    "chart",
    "caption",
    "document frame",
    "heading",
    "page",
    "section",
    "redundant object",
    "form",
    "link",
    "input method window",
    "table row",
    "tree item",
    "document spreadsheet",
    "document presentation",
    "document text",
    "document web",
    "document email",
    "comment",
    "list box",
    "grouping",
    "image map",
    "notification",
    "info bar",
    "level bar",
    "title bar",
    "block quote",
    "audio",
    "video",
    "definition",
    "article",
    "landmark",
    "log",
    "marquee",
    "math",
    "rating",
    "timer",
    "static",
    "math fraction",
    "math root",
    "subscript",
    "superscript",
    "description list",
    "description term",
    "description value",
    "footnote",
    "content deletion",
    "content insertion",
    "mark",
    "suggestion",
    "push button menu",
};
constexpr std::uint32_t kRolePasswordText = 40;

std::string roleName(std::uint32_t role)
{
    return std::string(role < kRoleNames.size() ? kRoleNames[role] : "unknown");
}

// AT-SPI's state numbers (AtspiStateType) that are read here.
enum AtspiState : unsigned
{
    kActive = 1,
    kChecked = 4,
    kDefunct = 6,
    kEditable = 7,
    kEnabled = 8,
    kExpandable = 9,
    kExpanded = 10,
    kFocusable = 11,
    kFocused = 12,
    kModal = 16,
    kMultiLine = 17,
    kPressed = 20,
    kSelectable = 22,
    kSelected = 23,
    kShowing = 25,
    kReadOnly = 43,
};

bool has(std::uint64_t states, unsigned state)
{
    return (states >> state) & 1u;
}

std::uint32_t elementStates(std::uint64_t s)
{
    constexpr std::pair<unsigned, std::uint32_t> kMap[] = {
        {kFocused, kStateFocused},       {kFocusable, kStateFocusable}, {kEnabled, kStateEnabled},
        {kChecked, kStateChecked},       {kPressed, kStatePressed},     {kSelected, kStateSelected},
        {kSelectable, kStateSelectable}, {kEditable, kStateEditable},   {kExpandable, kStateExpandable},
        {kExpanded, kStateExpanded},     {kReadOnly, kStateReadOnly},   {kMultiLine, kStateMultiLine},
        {kModal, kStateModal},
    };
    std::uint32_t out = 0;
    for (const auto& [atspi, ours] : kMap)
        if (has(s, atspi))
            out |= ours;
    return out;
}

constexpr std::uint32_t bit(ElementAction a)
{
    return 1u << static_cast<unsigned>(a);
}

// The action that clicking stands for among an element's actions (lower case), or -1.
int clickAction(const std::vector<std::string>& names)
{
    for (std::string_view preferred : {"click", "press", "activate", "toggle", "jump", "open", "showmenu"})
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == preferred)
                return static_cast<int>(i);
    return -1;
}

std::vector<std::string> lowerNames(const std::vector<QString>& names)
{
    std::vector<std::string> out;
    for (const QString& n : names)
        out.push_back(n.toLower().toStdString());
    return out;
}

// Where the primary monitor's top-left corner is in the X server's root window: AT-SPI's screen
// coordinates are root-window coordinates.
std::pair<int, int> screenOrigin()
{
    const std::shared_ptr<X11Connection> x = X11Connection::get();
    if (!x)
        return {0, 0};
    const ScreenLayout layout = readScreenLayout(*x);
    return {layout.originX, layout.originY};
}

// The process that owns the X window (_NET_WM_PID), 0 when unknown.
std::uint32_t windowProcess(WindowHandle window)
{
    const std::shared_ptr<X11Connection> x = X11Connection::get();
    if (!x || window == 0 || window > 0xFFFFFFFFu)
        return 0;
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(x->conn(),
                               xcb_get_property(x->conn(), 0, static_cast<xcb_window_t>(window),
                                                x->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
                               nullptr);
    std::uint32_t pid = 0;
    if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
        pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(r));
    free(r);
    return pid;
}

const Error kCancelled("abgebrochen");

// One element found while walking a tree.
struct Node
{
    ElementRef ref;
    int parent = -1;
    int depth = 0;
    std::uint64_t states = 0;
    std::uint32_t role = 0;
    QString name;
    QStringList interfaces;
    std::vector<ElementRef> children;
    std::vector<int> kids; // the children taken into the tree, in order
    bool offers(const QString& interface) const { return interfaces.contains(interface); }
};

struct Pending
{
    ElementRef ref;
    int parent = -1;
    int depth = 0;
};

// Whether any of the elements is showing (one batch).
bool anyShowing(QDBusConnection& bus, const std::vector<Pending>& elements, DoneSignal* cancel)
{
    Batch states(bus);
    for (const Pending& p : elements)
        states.call(p.ref, kAccessible, QStringLiteral("GetState"));
    if (!states.wait(cancel))
        return false;
    for (std::size_t i = 0; i < states.size(); ++i)
        if (has(readStates(states.reply(i)), kShowing))
            return true;
    return false;
}

// The showing elements from the roots down, level by level (the roots are taken as they are): one
// batch for the states of a level, one for what the showing ones are and which children they have.
Error walk(QDBusConnection& bus, std::vector<Pending> level, const TreeLimits& limits, DoneSignal* cancel,
           std::vector<Node>& nodes, bool& truncated)
{
    std::set<std::pair<std::string, std::string>> seen;
    bool roots = true;
    while (!level.empty()) {
        Batch states(bus);
        for (const Pending& p : level)
            states.call(p.ref, kAccessible, QStringLiteral("GetState"));
        if (!states.wait(cancel))
            return kCancelled;

        std::vector<int> taken;
        for (std::size_t i = 0; i < level.size(); ++i) {
            const std::uint64_t s = readStates(states.reply(i));
            if (!roots && (!has(s, kShowing) || has(s, kDefunct)))
                continue;
            if (!seen.insert({level[i].ref.owner, level[i].ref.path}).second)
                continue;
            if (nodes.size() >= limits.elements) {
                truncated = true;
                break;
            }
            Node n;
            n.ref = level[i].ref;
            n.parent = level[i].parent;
            n.depth = level[i].depth;
            n.states = s;
            nodes.push_back(std::move(n));
            const int index = static_cast<int>(nodes.size()) - 1;
            if (nodes[index].parent >= 0)
                nodes[static_cast<std::size_t>(nodes[index].parent)].kids.push_back(index);
            taken.push_back(index);
        }
        roots = false;

        const bool deeper = limits.depth <= 0 || level.front().depth + 1 < limits.depth;
        Batch info(bus);
        struct Asked
        {
            std::size_t role, name, interfaces, children;
        };
        std::vector<Asked> asked;
        for (const int index : taken) {
            const ElementRef& ref = nodes[static_cast<std::size_t>(index)].ref;
            Asked a{};
            a.role = info.call(ref, kAccessible, QStringLiteral("GetRole"));
            a.name = info.property(ref, kAccessible, QStringLiteral("Name"));
            a.interfaces = info.call(ref, kAccessible, QStringLiteral("GetInterfaces"));
            a.children = deeper ? info.call(ref, kAccessible, QStringLiteral("GetChildren")) : SIZE_MAX;
            asked.push_back(a);
        }
        if (!info.wait(cancel))
            return kCancelled;

        std::vector<Pending> next;
        for (std::size_t k = 0; k < taken.size(); ++k) {
            Node& n = nodes[static_cast<std::size_t>(taken[k])];
            n.role = readUint(info.reply(asked[k].role));
            n.name = readPropertyString(info.reply(asked[k].name));
            n.interfaces = readStringList(info.reply(asked[k].interfaces));
            if (asked[k].children != SIZE_MAX)
                for (ElementRef& child : readRefs(info.reply(asked[k].children)))
                    if (child.path != kNullPath.toStdString() && !child.owner.empty())
                        next.push_back({std::move(child), taken[k], n.depth + 1});
        }
        if (nodes.size() >= limits.elements) {
            // Whether the limit left anything showing out.
            if (!truncated && !next.empty()) {
                if (next.size() > limits.elements + 64)
                    next.resize(limits.elements + 64);
                truncated = anyShowing(bus, next, cancel);
            }
            break;
        }
        level = std::move(next);
    }
    return {};
}

// What the elements offer: their place on the screen, their actions, their text or value. Two
// batches: the text's length is asked before the text, since not every toolkit cuts a request that
// reaches beyond the end.
Error describe(QDBusConnection& bus, const std::vector<Node>& nodes, const TreeLimits& limits,
               DoneSignal* cancel, std::vector<AccessibleElement>& out)
{
    const auto [originX, originY] = screenOrigin();
    Batch first(bus);
    struct Asked
    {
        std::size_t extents = SIZE_MAX, actions = SIZE_MAX, length = SIZE_MAX, value = SIZE_MAX,
                    text = SIZE_MAX;
    };
    std::vector<Asked> asked(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        if (n.offers(kComponent))
            asked[i].extents = first.call(n.ref, kComponent, QStringLiteral("GetExtents"), {uint(0)});
        if (n.offers(kAction))
            asked[i].actions = first.call(n.ref, kAction, QStringLiteral("GetActions"));
        if (n.offers(kText) && n.role != kRolePasswordText)
            asked[i].length = first.property(n.ref, kText, QStringLiteral("CharacterCount"));
        else if (n.offers(kValue))
            asked[i].value = first.property(n.ref, kValue, QStringLiteral("CurrentValue"));
    }
    if (!first.wait(cancel))
        return kCancelled;

    Batch second(bus);
    std::vector<int> lengths(nodes.size(), 0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (asked[i].length == SIZE_MAX)
            continue;
        const QVariant v =
            first.failed(asked[i].length) ? QVariant() : first.reply(asked[i].length).arguments().value(0);
        lengths[i] = v.canConvert<QDBusVariant>() ? v.value<QDBusVariant>().variant().toInt() : 0;
        if (lengths[i] > 0)
            asked[i].text = second.call(nodes[i].ref, kText, QStringLiteral("GetText"),
                                        {0, static_cast<int>(std::min<std::size_t>(
                                                static_cast<std::size_t>(lengths[i]), limits.valueChars))});
    }
    if (!second.wait(cancel))
        return kCancelled;

    // The tree's order: every parent before its children, children in order.
    std::vector<int> order;
    std::vector<int> newIndex(nodes.size(), -1);
    std::vector<int> stack;
    for (std::size_t i = nodes.size(); i-- > 0;)
        if (nodes[i].parent < 0)
            stack.push_back(static_cast<int>(i));
    while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        newIndex[static_cast<std::size_t>(i)] = static_cast<int>(order.size());
        order.push_back(i);
        const std::vector<int>& kids = nodes[static_cast<std::size_t>(i)].kids;
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            stack.push_back(*it);
    }

    out.clear();
    out.reserve(order.size());
    for (const int i : order) {
        const Node& n = nodes[static_cast<std::size_t>(i)];
        const Asked& a = asked[static_cast<std::size_t>(i)];
        AccessibleElement e;
        e.ref = n.ref;
        e.parent = n.parent < 0 ? -1 : newIndex[static_cast<std::size_t>(n.parent)];
        e.role = roleName(n.role);
        e.name = n.name.toStdString();
        e.states = elementStates(n.states);
        if (a.extents != SIZE_MAX)
            if (const std::optional<ElementBox> box = readBox(first.reply(a.extents));
                box && box->width >= 0 && box->height >= 0) {
                e.hasBox = true;
                e.box = {box->x - originX, box->y - originY, box->width, box->height};
            }
        if (a.actions != SIZE_MAX)
            e.actions = lowerNames(readActionNames(first.reply(a.actions)));
        if (a.text != SIZE_MAX) {
            e.value = readString(second.reply(a.text)).toStdString();
            e.valueCut = static_cast<std::size_t>(lengths[static_cast<std::size_t>(i)]) > limits.valueChars;
            if (e.value == e.name && !e.valueCut)
                e.value.clear(); // a label's text is its name
        } else if (a.value != SIZE_MAX) {
            if (const std::optional<double> v = readPropertyDouble(first.reply(a.value)))
                e.value = QString::number(*v, 'g', 10).toStdString();
        }

        if (clickAction(e.actions) >= 0)
            e.abilities |= bit(ElementAction::Click);
        if (n.offers(kComponent)) {
            e.abilities |= bit(ElementAction::ScrollIntoView);
            if (has(n.states, kFocusable))
                e.abilities |= bit(ElementAction::Focus);
        }
        if (n.offers(kEditableText) && has(n.states, kEditable) && !has(n.states, kReadOnly))
            e.abilities |= bit(ElementAction::SetText);
        const bool parentSelects =
            n.parent >= 0 && nodes[static_cast<std::size_t>(n.parent)].offers(kSelection);
        if ((parentSelects && has(n.states, kSelectable)) ||
            std::find(e.actions.begin(), e.actions.end(), "select") != e.actions.end())
            e.abilities |= bit(ElementAction::Select);
        out.push_back(std::move(e));
    }
    return {};
}

bool boxesMatch(const ElementBox& a, const WindowRect& r)
{
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    // The window system's rectangle includes the frame; a toolkit may report the inside only.
    return std::abs(a.x - r.left) <= 40 && std::abs(a.y - r.top) <= 60 && std::abs(a.width - w) <= 40 &&
           std::abs(a.height - h) <= 80;
}

class AtspiAccessibility final : public Accessibility
{
public:
    Result<AccessibleTree> windowTree(const WindowTarget& window, const TreeLimits& limits,
                                      DoneSignal* cancel) override;
    Result<AccessibleTree> desktopTree(const TreeLimits& limits, DoneSignal* cancel) override;
    ElementOutcome act(const AccessibleElement& element, const ElementRef& window, ElementAction action,
                       const std::string& text) override;

private:
    Result<std::shared_ptr<Link>> link();

    std::mutex m_mu;
    std::shared_ptr<Link> m_link; // guarded by m_mu
    unsigned m_opened = 0;        // guarded by m_mu
};

Result<std::shared_ptr<Link>> AtspiAccessibility::link()
{
    QString name;
    {
        std::lock_guard lock(m_mu);
        if (m_link && m_link->connected())
            return m_link;
        name =
            QStringLiteral("quorax-atspi-%1-%2").arg(reinterpret_cast<quintptr>(this), 0, 16).arg(++m_opened);
    }
    Result<std::shared_ptr<Link>> opened = Link::open(name);
    if (!opened)
        return opened;
    std::lock_guard lock(m_mu);
    if (!m_link || !m_link->connected())
        m_link = *opened; // else another command connected meanwhile, and this one closes again
    return m_link;
}

Result<AccessibleTree> AtspiAccessibility::windowTree(const WindowTarget& target, const TreeLimits& limits,
                                                      DoneSignal* cancel)
{
    Result<std::shared_ptr<Link>> l = link();
    if (!l)
        return l.error();
    QDBusConnection& bus = (*l)->bus();
    AccessibleTree tree;
    tree.windowTitle = target.title;

    // The programs on the bus, their processes and their windows.
    Batch registry(bus);
    registry.call({kRegistry.toStdString(), kRootPath.toStdString()}, kAccessible,
                  QStringLiteral("GetChildren"));
    if (!registry.wait(cancel))
        return kCancelled;
    if (registry.failed(0))
        return Error("AT-SPI-Registry antwortet nicht: " + errorText(registry.reply(0)));
    const std::vector<ElementRef> apps = readRefs(registry.reply(0));
    Batch programs(bus);
    std::vector<std::size_t> pidCall, windowsCall, nameCall;
    for (const ElementRef& app : apps) {
        pidCall.push_back(programs.busCall(QStringLiteral("GetConnectionUnixProcessID"),
                                           {QString::fromStdString(app.owner)}));
        windowsCall.push_back(programs.call(app, kAccessible, QStringLiteral("GetChildren")));
        nameCall.push_back(programs.property(app, kAccessible, QStringLiteral("Name")));
    }
    if (!programs.wait(cancel))
        return kCancelled;

    const std::uint32_t pid = windowProcess(target.handle);
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < apps.size(); ++i)
        if (pid != 0 && !programs.failed(pidCall[i]) && readUint(programs.reply(pidCall[i])) == pid)
            candidates.push_back(i);
    const bool byProcess = !candidates.empty();
    if (!byProcess)
        for (std::size_t i = 0; i < apps.size(); ++i)
            candidates.push_back(i);

    struct Window
    {
        std::size_t app;
        ElementRef ref;
        std::size_t name, state, extents;
    };
    std::vector<Window> windows;
    Batch about(bus);
    for (const std::size_t i : candidates)
        for (ElementRef& w : readRefs(programs.reply(windowsCall[i]))) {
            Window win{i, std::move(w), 0, 0, 0};
            win.name = about.property(win.ref, kAccessible, QStringLiteral("Name"));
            win.state = about.call(win.ref, kAccessible, QStringLiteral("GetState"));
            win.extents = about.call(win.ref, kComponent, QStringLiteral("GetExtents"), {uint(0)});
            windows.push_back(std::move(win));
        }
    if (!about.wait(cancel))
        return kCancelled;

    const auto [originX, originY] = screenOrigin();
    const std::string title = trimSpace(target.title);
    int best = -1;
    int bestScore = 0;
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const Window& w = windows[k];
        const std::uint64_t states = readStates(about.reply(w.state));
        const bool named =
            !title.empty() && trimSpace(readPropertyString(about.reply(w.name)).toStdString()) == title;
        std::optional<ElementBox> box = readBox(about.reply(w.extents));
        if (box)
            box->x -= originX, box->y -= originY;
        const bool placed = box && boxesMatch(*box, target.rect);
        // A window of another program counts only by its title and place together.
        if (!byProcess && !(named && (placed || !box)))
            continue;
        const int score = (named ? 8 : 0) + (placed ? 4 : 0) + (has(states, kShowing) ? 2 : 0) +
                          (has(states, kActive) ? 1 : 0);
        if (score > bestScore) {
            best = static_cast<int>(k);
            bestScore = score;
        }
    }
    if (best < 0) {
        if (byProcess)
            tree.note =
                "Das Programm „" +
                readPropertyString(programs.reply(nameCall[candidates.front()])).toStdString() +
                "“ meldet dieses Fenster nicht an der Barrierefreiheits-Schnittstelle (AT-SPI) – Screenshot "
                "und Koordinaten verwenden";
        else
            tree.note =
                "Das Fenster bietet keine Bedienelemente über die Barrierefreiheits-Schnittstelle (AT-SPI) "
                "an – Screenshot und Koordinaten verwenden";
        return tree;
    }
    const Window& chosen = windows[static_cast<std::size_t>(best)];
    tree.app = readPropertyString(programs.reply(nameCall[chosen.app])).toStdString();

    std::vector<Node> nodes;
    if (Error err = walk(bus, {{chosen.ref, -1, 0}}, limits, cancel, nodes, tree.truncated))
        return err;
    if (Error err = describe(bus, nodes, limits, cancel, tree.elements))
        return err;
    return tree;
}

Result<AccessibleTree> AtspiAccessibility::desktopTree(const TreeLimits& limits, DoneSignal* cancel)
{
    Result<std::shared_ptr<Link>> l = link();
    if (!l)
        return l.error();
    QDBusConnection& bus = (*l)->bus();
    Batch registry(bus);
    registry.call({kRegistry.toStdString(), kRootPath.toStdString()}, kAccessible,
                  QStringLiteral("GetChildren"));
    if (!registry.wait(cancel))
        return kCancelled;
    if (registry.failed(0))
        return Error("AT-SPI-Registry antwortet nicht: " + errorText(registry.reply(0)));
    std::vector<Pending> roots;
    for (ElementRef& app : readRefs(registry.reply(0)))
        roots.push_back({std::move(app), -1, 0});
    AccessibleTree tree;
    std::vector<Node> nodes;
    if (Error err = walk(bus, std::move(roots), limits, cancel, nodes, tree.truncated))
        return err;
    if (Error err = describe(bus, nodes, limits, cancel, tree.elements))
        return err;
    return tree;
}

// A call of an action that failed. The element was there a moment before: an unknown object or method
// now means that the program does not offer the call there (Qt answers both ways).
ElementOutcome failedCall(const QDBusMessage& reply, std::string_view what)
{
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
        return {ElementOutcome::Status::Gone, {}};
    if (isNoReply(reply))
        return {ElementOutcome::Status::Failed, "das Programm antwortet nicht (" + std::string(what) + ")"};
    if (isGone(reply))
        return {ElementOutcome::Status::Failed,
                "das Programm bietet " + std::string(what) + " hier nicht an"};
    return {ElementOutcome::Status::Failed, std::string(what) + " fehlgeschlagen: " + errorText(reply)};
}

ElementOutcome AtspiAccessibility::act(const AccessibleElement& element, const ElementRef& window,
                                       ElementAction action, const std::string& text)
{
    using Status = ElementOutcome::Status;
    Result<std::shared_ptr<Link>> l = link();
    if (!l)
        return {Status::Failed, l.error().text()};
    QDBusConnection& bus = (*l)->bus();

    // Still the same element, in a window that is still there?
    Batch check(bus);
    const std::size_t state = check.call(element.ref, kAccessible, QStringLiteral("GetState"));
    const std::size_t role = check.call(element.ref, kAccessible, QStringLiteral("GetRole"));
    const std::size_t name = check.property(element.ref, kAccessible, QStringLiteral("Name"));
    const std::size_t windowState =
        window.owner.empty() ? SIZE_MAX : check.call(window, kAccessible, QStringLiteral("GetState"));
    (void)check.wait(nullptr);
    for (std::size_t i = 0; i < check.size(); ++i)
        if (check.failed(i))
            return failedCall(check.reply(i), "GetState");
    const std::uint64_t states = readStates(check.reply(state));
    // An element no longer on the screen (a closed menu's item, a hidden or minimised window's) is not
    // the one the agent saw either.
    if (has(states, kDefunct) || !has(states, kShowing) ||
        roleName(readUint(check.reply(role))) != element.role ||
        readPropertyString(check.reply(name)).toStdString() != element.name ||
        (windowState != SIZE_MAX && has(readStates(check.reply(windowState)), kDefunct)))
        return {Status::Gone, {}};
    if (!element.can(action))
        return {Status::Unsupported, {}};

    Batch b(bus);
    switch (action) {
    case ElementAction::Click: {
        b.call(element.ref, kAction, QStringLiteral("GetActions"));
        (void)b.wait(nullptr);
        if (b.failed(0))
            return failedCall(b.reply(0), "GetActions");
        const std::vector<std::string> names = lowerNames(readActionNames(b.reply(0)));
        const int index = clickAction(names);
        if (index < 0)
            return {Status::Unsupported, {}};
        b.call(element.ref, kAction, QStringLiteral("DoAction"), {index});
        (void)b.wait(nullptr);
        // A program that opens a modal dialog from the action may answer only once it closes.
        if (isNoReply(b.reply(1)))
            return {Status::Done, names[static_cast<std::size_t>(index)] + " (ohne Antwort des Programms)"};
        if (b.failed(1))
            return failedCall(b.reply(1), "DoAction");
        if (!readBool(b.reply(1)))
            return {Status::Failed,
                    "das Programm hat die Aktion „" + names[static_cast<std::size_t>(index)] + "“ abgelehnt"};
        return {Status::Done, names[static_cast<std::size_t>(index)]};
    }
    case ElementAction::Focus:
        b.call(element.ref, kComponent, QStringLiteral("GrabFocus"));
        (void)b.wait(nullptr);
        if (b.failed(0))
            return failedCall(b.reply(0), "GrabFocus");
        if (!readBool(b.reply(0)))
            return {Status::Failed, "das Programm hat den Fokus abgelehnt"};
        return {Status::Done, {}};
    case ElementAction::SetText: {
        b.call(element.ref, kEditableText, QStringLiteral("SetTextContents"), {QString::fromStdString(text)});
        (void)b.wait(nullptr);
        if (b.failed(0))
            return failedCall(b.reply(0), "SetTextContents");
        if (!readBool(b.reply(0)))
            return {Status::Failed, "das Programm hat den Text abgelehnt"};
        // What the field holds now (a field may limit or change what it takes).
        b.property(element.ref, kText, QStringLiteral("CharacterCount"));
        (void)b.wait(nullptr);
        const QVariant count = b.failed(1) ? QVariant() : b.reply(1).arguments().value(0);
        const int length =
            count.canConvert<QDBusVariant>() ? count.value<QDBusVariant>().variant().toInt() : -1;
        if (length < 0)
            return {Status::Done, text};
        b.call(element.ref, kText, QStringLiteral("GetText"), {0, length});
        (void)b.wait(nullptr);
        return {Status::Done, b.failed(2) ? text : readString(b.reply(2)).toStdString()};
    }
    case ElementAction::Select: {
        b.property(element.ref, kAccessible, QStringLiteral("Parent"));
        b.call(element.ref, kAccessible, QStringLiteral("GetIndexInParent"));
        (void)b.wait(nullptr);
        const std::optional<ElementRef> parent = readPropertyRef(b.reply(0));
        if (parent && !b.failed(1)) {
            b.call(*parent, kSelection, QStringLiteral("SelectChild"), {readInt(b.reply(1))});
            (void)b.wait(nullptr);
            if (!b.failed(2))
                return readBool(b.reply(2))
                           ? ElementOutcome{Status::Done, {}}
                           : ElementOutcome{Status::Failed, "das Programm hat die Auswahl abgelehnt"};
        }
        const auto select = std::find(element.actions.begin(), element.actions.end(), "select");
        if (select == element.actions.end())
            return {Status::Failed, "die Auswahl ist hier nicht möglich"};
        Batch act(bus);
        act.call(element.ref, kAction, QStringLiteral("DoAction"),
                 {static_cast<int>(select - element.actions.begin())});
        (void)act.wait(nullptr);
        if (act.failed(0))
            return failedCall(act.reply(0), "DoAction");
        return readBool(act.reply(0))
                   ? ElementOutcome{Status::Done, {}}
                   : ElementOutcome{Status::Failed, "das Programm hat die Auswahl abgelehnt"};
    }
    case ElementAction::ScrollIntoView: {
        b.call(element.ref, kComponent, QStringLiteral("ScrollTo"), {uint(6) /* ATSPI_SCROLL_ANYWHERE */});
        (void)b.wait(nullptr);
        if (!b.failed(0) && readBool(b.reply(0)))
            return {Status::Done, {}};
        const ElementOutcome refused = b.failed(0) ? failedCall(b.reply(0), "ScrollTo")
                                                   : ElementOutcome{Status::Failed, "ScrollTo abgelehnt"};
        if (refused.status == Status::Gone || !element.can(ElementAction::Focus))
            return {refused.status,
                    refused.text.empty() ? std::string() : "kein Scrollen möglich (" + refused.text + ")"};
        // Toolkits that do not scroll on request (GTK 3) scroll to what takes the focus.
        b.call(element.ref, kComponent, QStringLiteral("GrabFocus"));
        (void)b.wait(nullptr);
        if (b.failed(1) || !readBool(b.reply(1)))
            return {Status::Failed, "kein Scrollen möglich (" + refused.text + ", Fokus abgelehnt)"};
        return {Status::Done, "über den Fokus"};
    }
    }
    return {Status::Unsupported, {}};
}

} // namespace

std::unique_ptr<Accessibility> newAccessibility()
{
    return std::make_unique<AtspiAccessibility>();
}

} // namespace quorax::platform
