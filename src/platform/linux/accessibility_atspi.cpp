#include "platform/accessibility.h"

#include "core/text.h"
#include "platform/linux/atspi_link.h"
#include "platform/linux/screen_layout.h"
#include "platform/linux/x11_connection.h"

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

// The roles whose text is their content (a field, a terminal, a paragraph); a label's text is its
// name. And the roles with a value of a range.
bool hasContent(std::string_view role)
{
    for (std::string_view r : {"text", "entry", "terminal", "paragraph", "document text", "document web",
                               "document frame", "editbar", "autocomplete", "spin button"})
        if (role == r)
            return true;
    return false;
}
bool hasRange(std::string_view role)
{
    for (std::string_view r : {"slider", "spin button", "progress bar", "scroll bar", "dial", "level bar"})
        if (role == r)
            return true;
    return false;
}
// The roles that hold no elements of their own (a button's label is the button's name): their
// children are not asked for. And the roles that offer no actions: theirs are not asked for.
bool isLeaf(std::string_view role)
{
    for (std::string_view r :
         {"push button", "toggle button", "check box", "radio button", "label", "text", "entry",
          "password text", "separator", "image", "icon", "progress bar", "slider", "spin button", "menu item",
          "check menu item", "radio menu item", "link"})
        if (role == r)
            return true;
    return false;
}
bool isPassive(std::string_view role)
{
    for (std::string_view r :
         {"filler",   "panel",      "label",      "scroll pane",  "viewport",    "separator",
          "image",    "icon",       "frame",      "window",       "application", "menu bar",
          "tool bar", "status bar", "split pane", "layered pane", "root pane",   "glass pane",
          "section",  "paragraph",  "heading",    "static",       "grouping",    "tool tip"})
        if (role == r)
            return true;
    return false;
}

// The roles whose children can be chosen (AT-SPI's Selection).
bool choosesChildren(std::string_view role)
{
    for (std::string_view r : {"list", "list box", "menu", "menu bar", "page tab list", "table", "tree",
                               "tree table", "combo box", "tool bar", "grouping"})
        if (role == r)
            return true;
    return false;
}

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

std::vector<std::string> lowerNames(std::vector<std::string> names)
{
    for (std::string& n : names)
        for (char& c : n)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    return names;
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
    std::string name;
    bool component = false; // it has a place on the screen (Component)
    ElementBox box;
    bool action = false; // it offers actions (Action)
    std::vector<std::string> actions;
    std::vector<int> kids; // the children taken into the tree, in order
};

struct Pending
{
    ElementRef ref;
    int parent = -1;
    int depth = 0;
};

// Whether any of the elements is showing (one batch).
bool anyShowing(Link& bus, const std::vector<Pending>& elements, DoneSignal* cancel)
{
    Batch states(bus);
    for (const Pending& p : elements)
        states.call(p.ref, kAccessible, "GetState");
    if (!states.wait(cancel))
        return false;
    for (std::size_t i = 0; i < states.size(); ++i)
        if (has(readStates(states.reply(i)), kShowing))
            return true;
    return false;
}

// The showing elements from the roots down, level by level (the roots are taken as they are): one
// batch for the states of a level, one for what the showing ones are, where they are, what they do
// and which children they have.
Error walk(Link& bus, std::vector<Pending> level, const TreeLimits& limits, DoneSignal* cancel,
           std::vector<Node>& nodes, bool& truncated)
{
    std::set<std::pair<std::string, std::string>> seen;
    bool roots = true;
    while (!level.empty()) {
        Batch states(bus);
        if (!roots)
            for (const Pending& p : level)
                states.call(p.ref, kAccessible, "GetState");
        if (!states.wait(cancel))
            return kCancelled;

        std::vector<int> taken;
        for (std::size_t i = 0; i < level.size(); ++i) {
            const std::uint64_t s = roots ? 0 : readStates(states.reply(i));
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
            if (nodes[static_cast<std::size_t>(index)].parent >= 0)
                nodes[static_cast<std::size_t>(nodes[static_cast<std::size_t>(index)].parent)].kids.push_back(
                    index);
            taken.push_back(index);
        }

        const bool deeper = limits.depth <= 0 || level.front().depth + 1 < limits.depth;
        // What they are and where; then, by their role, what they do and what they hold.
        Batch info(bus);
        struct Asked
        {
            std::size_t state, role, name, extents, actions, children;
        };
        std::vector<Asked> asked;
        for (const int index : taken) {
            const ElementRef& ref = nodes[static_cast<std::size_t>(index)].ref;
            Asked a{};
            a.state = roots ? info.call(ref, kAccessible, "GetState") : SIZE_MAX;
            a.role = info.call(ref, kAccessible, "GetRole");
            a.name = info.property(ref, kAccessible, "Name");
            a.extents = info.call(ref, kComponent, "GetExtents", {std::uint32_t(0)});
            asked.push_back(a);
        }
        if (!info.wait(cancel))
            return kCancelled;
        roots = false;
        Batch more(bus);
        for (std::size_t k = 0; k < taken.size(); ++k) {
            Node& n = nodes[static_cast<std::size_t>(taken[k])];
            Asked& a = asked[k];
            if (a.state != SIZE_MAX)
                n.states = readStates(info.reply(a.state));
            n.role = readUint(info.reply(a.role));
            n.name = readPropertyString(info.reply(a.name));
            if (const std::optional<ElementBox> box = readBox(info.reply(a.extents))) {
                n.component = true;
                n.box = *box;
            }
            const std::string role = roleName(n.role);
            a.actions = isPassive(role) ? SIZE_MAX : more.call(n.ref, kAction, "GetActions");
            a.children = deeper && !isLeaf(role) ? more.call(n.ref, kAccessible, "GetChildren") : SIZE_MAX;
        }
        if (!more.wait(cancel))
            return kCancelled;

        std::vector<Pending> next;
        for (std::size_t k = 0; k < taken.size(); ++k) {
            Node& n = nodes[static_cast<std::size_t>(taken[k])];
            const Asked& a = asked[k];
            if (a.actions != SIZE_MAX) {
                n.action = !more.failed(a.actions);
                n.actions = lowerNames(readActionNames(more.reply(a.actions)));
            }
            if (a.children != SIZE_MAX)
                for (ElementRef& child : readRefs(more.reply(a.children)))
                    if (child.path != kNullPath && !child.owner.empty())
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

// The elements in the tree's order, with their text or value (a batch for the lengths of the texts,
// since not every toolkit cuts a request that reaches beyond the end, and one for the texts).
Error describe(Link& bus, const std::vector<Node>& nodes, const TreeLimits& limits, DoneSignal* cancel,
               std::vector<AccessibleElement>& out)
{
    const auto [originX, originY] = screenOrigin();
    Batch first(bus);
    struct Asked
    {
        std::size_t length = SIZE_MAX, value = SIZE_MAX, text = SIZE_MAX;
    };
    std::vector<Asked> asked(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        const std::string role = roleName(n.role);
        if (hasContent(role) && n.role != kRolePasswordText)
            asked[i].length = first.property(n.ref, kText, "CharacterCount");
        else if (hasRange(role))
            asked[i].value = first.property(n.ref, kValue, "CurrentValue");
    }
    if (!first.wait(cancel))
        return kCancelled;

    Batch second(bus);
    std::vector<int> lengths(nodes.size(), 0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (asked[i].length == SIZE_MAX)
            continue;
        lengths[i] = readPropertyInt(first.reply(asked[i].length)).value_or(0);
        if (lengths[i] > 0)
            asked[i].text =
                second.call(nodes[i].ref, kText, "GetText",
                            {std::int32_t(0), static_cast<std::int32_t>(std::min<std::size_t>(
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
        e.name = n.name;
        e.states = elementStates(n.states);
        if (n.component && n.box.width >= 0 && n.box.height >= 0) {
            e.hasBox = true;
            e.box = {n.box.x - originX, n.box.y - originY, n.box.width, n.box.height};
        }
        e.actions = n.actions;
        if (a.text != SIZE_MAX) {
            e.value = readString(second.reply(a.text));
            e.valueCut = static_cast<std::size_t>(lengths[static_cast<std::size_t>(i)]) > limits.valueChars;
            if (e.value == e.name && !e.valueCut)
                e.value.clear();
        } else if (a.value != SIZE_MAX) {
            if (const std::optional<double> v = readPropertyDouble(first.reply(a.value)))
                e.value = strformat("%.10g", *v);
        }

        if (clickAction(e.actions) >= 0)
            e.abilities |= bit(ElementAction::Click);
        if (n.component) {
            e.abilities |= bit(ElementAction::ScrollIntoView);
            if (has(n.states, kFocusable))
                e.abilities |= bit(ElementAction::Focus);
        }
        if (has(n.states, kEditable) && !has(n.states, kReadOnly))
            e.abilities |= bit(ElementAction::SetText);
        const bool inChoice =
            n.parent >= 0 && choosesChildren(roleName(nodes[static_cast<std::size_t>(n.parent)].role));
        if ((inChoice && has(n.states, kSelectable)) ||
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
};

Result<std::shared_ptr<Link>> AtspiAccessibility::link()
{
    {
        std::lock_guard lock(m_mu);
        if (m_link && m_link->connected())
            return m_link;
    }
    Result<std::shared_ptr<Link>> opened = Link::open();
    if (!opened)
        return opened;
    std::lock_guard lock(m_mu);
    if (!m_link || !m_link->connected())
        m_link = *opened; // else another command connected meanwhile, and this one closes again
    return m_link;
}

const ElementRef kRegistryRoot{kRegistry, kRootPath};

Result<AccessibleTree> AtspiAccessibility::windowTree(const WindowTarget& target, const TreeLimits& limits,
                                                      DoneSignal* cancel)
{
    Result<std::shared_ptr<Link>> l = link();
    if (!l)
        return l.error();
    Link& bus = **l;
    AccessibleTree tree;
    tree.windowTitle = target.title;

    // The programs on the bus, their processes and their windows.
    Batch registry(bus);
    registry.call(kRegistryRoot, kAccessible, "GetChildren");
    if (!registry.wait(cancel))
        return kCancelled;
    if (registry.failed(0))
        return Error("AT-SPI-Registry antwortet nicht: " + registry.reply(0).errorText());
    const std::vector<ElementRef> apps = readRefs(registry.reply(0));
    Batch programs(bus);
    std::vector<std::size_t> pidCall, windowsCall, nameCall;
    for (const ElementRef& app : apps) {
        pidCall.push_back(programs.busCall("GetConnectionUnixProcessID", {app.owner}));
        windowsCall.push_back(programs.call(app, kAccessible, "GetChildren"));
        nameCall.push_back(programs.property(app, kAccessible, "Name"));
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
            win.name = about.property(win.ref, kAccessible, "Name");
            win.state = about.call(win.ref, kAccessible, "GetState");
            win.extents = about.call(win.ref, kComponent, "GetExtents", {std::uint32_t(0)});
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
        const bool named = !title.empty() && trimSpace(readPropertyString(about.reply(w.name))) == title;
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
            tree.note = "Das Programm „" + readPropertyString(programs.reply(nameCall[candidates.front()])) +
                        "“ meldet dieses Fenster nicht an der Barrierefreiheits-Schnittstelle (AT-SPI) – "
                        "Screenshot und Koordinaten verwenden";
        else
            tree.note =
                "Das Fenster bietet keine Bedienelemente über die Barrierefreiheits-Schnittstelle (AT-SPI) "
                "an – Screenshot und Koordinaten verwenden";
        return tree;
    }
    const Window& chosen = windows[static_cast<std::size_t>(best)];
    tree.app = readPropertyString(programs.reply(nameCall[chosen.app]));
    // The window's elements are many calls to one program: directly where it allows.
    bus.openDirect(chosen.ref.owner);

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
    Link& bus = **l;
    Batch registry(bus);
    registry.call(kRegistryRoot, kAccessible, "GetChildren");
    if (!registry.wait(cancel))
        return kCancelled;
    if (registry.failed(0))
        return Error("AT-SPI-Registry antwortet nicht: " + registry.reply(0).errorText());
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
ElementOutcome failedCall(const Reply& reply, std::string_view what)
{
    if (isProgramGone(reply))
        return {ElementOutcome::Status::Gone, {}};
    if (isNoReply(reply))
        return {ElementOutcome::Status::Failed, "das Programm antwortet nicht (" + std::string(what) + ")"};
    if (isGone(reply))
        return {ElementOutcome::Status::Failed,
                "das Programm bietet " + std::string(what) + " hier nicht an"};
    return {ElementOutcome::Status::Failed, std::string(what) + " fehlgeschlagen: " + reply.errorText()};
}

ElementOutcome AtspiAccessibility::act(const AccessibleElement& element, const ElementRef& window,
                                       ElementAction action, const std::string& text)
{
    using Status = ElementOutcome::Status;
    Result<std::shared_ptr<Link>> l = link();
    if (!l)
        return {Status::Failed, l.error().text()};
    Link& bus = **l;

    // Still the same element, on the screen, in a window that is still there?
    Batch check(bus);
    const std::size_t state = check.call(element.ref, kAccessible, "GetState");
    const std::size_t role = check.call(element.ref, kAccessible, "GetRole");
    const std::size_t name = check.property(element.ref, kAccessible, "Name");
    const std::size_t windowState =
        window.owner.empty() ? SIZE_MAX : check.call(window, kAccessible, "GetState");
    (void)check.wait(nullptr);
    for (std::size_t i = 0; i < check.size(); ++i)
        if (check.failed(i)) {
            if (isGone(check.reply(i)))
                return {Status::Gone, {}};
            return failedCall(check.reply(i), "GetState");
        }
    const std::uint64_t states = readStates(check.reply(state));
    // An element no longer on the screen (a closed menu's item, a hidden or minimised window's) is not
    // the one the agent saw either.
    if (has(states, kDefunct) || !has(states, kShowing) ||
        roleName(readUint(check.reply(role))) != element.role ||
        readPropertyString(check.reply(name)) != element.name ||
        (windowState != SIZE_MAX && has(readStates(check.reply(windowState)), kDefunct)))
        return {Status::Gone, {}};
    if (!element.can(action))
        return {Status::Unsupported, {}};

    Batch b(bus);
    switch (action) {
    case ElementAction::Click: {
        b.call(element.ref, kAction, "GetActions");
        (void)b.wait(nullptr);
        if (b.failed(0))
            return failedCall(b.reply(0), "GetActions");
        const std::vector<std::string> names = lowerNames(readActionNames(b.reply(0)));
        const int index = clickAction(names);
        if (index < 0)
            return {Status::Unsupported, {}};
        const std::string& chosen = names[static_cast<std::size_t>(index)];
        b.call(element.ref, kAction, "DoAction", {std::int32_t(index)});
        (void)b.wait(nullptr);
        // A program that opens a modal dialog from the action may answer only once it closes.
        if (isNoReply(b.reply(1)))
            return {Status::Done, chosen + " (ohne Antwort des Programms)"};
        if (b.failed(1))
            return failedCall(b.reply(1), "DoAction");
        if (!readBool(b.reply(1)))
            return {Status::Failed, "das Programm hat die Aktion „" + chosen + "“ abgelehnt"};
        return {Status::Done, chosen};
    }
    case ElementAction::Focus:
        b.call(element.ref, kComponent, "GrabFocus");
        (void)b.wait(nullptr);
        if (b.failed(0))
            return failedCall(b.reply(0), "GrabFocus");
        if (!readBool(b.reply(0)))
            return {Status::Failed, "das Programm hat den Fokus abgelehnt"};
        return {Status::Done, {}};
    case ElementAction::SetText: {
        b.call(element.ref, kEditableText, "SetTextContents", {text});
        (void)b.wait(nullptr);
        if (b.failed(0))
            return failedCall(b.reply(0), "SetTextContents");
        if (!readBool(b.reply(0)))
            return {Status::Failed, "das Programm hat den Text abgelehnt"};
        // What the field holds now (a field may limit or change what it takes).
        b.property(element.ref, kText, "CharacterCount");
        (void)b.wait(nullptr);
        const std::optional<std::int32_t> length = readPropertyInt(b.reply(1));
        if (!length || *length < 0)
            return {Status::Done, text};
        b.call(element.ref, kText, "GetText", {std::int32_t(0), *length});
        (void)b.wait(nullptr);
        return {Status::Done, b.failed(2) ? text : readString(b.reply(2))};
    }
    case ElementAction::Select: {
        b.property(element.ref, kAccessible, "Parent");
        b.call(element.ref, kAccessible, "GetIndexInParent");
        (void)b.wait(nullptr);
        const std::optional<ElementRef> parent = readPropertyRef(b.reply(0));
        if (parent && !b.failed(1)) {
            b.call(*parent, kSelection, "SelectChild", {readInt(b.reply(1))});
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
        act.call(element.ref, kAction, "DoAction",
                 {static_cast<std::int32_t>(select - element.actions.begin())});
        (void)act.wait(nullptr);
        if (act.failed(0))
            return failedCall(act.reply(0), "DoAction");
        return readBool(act.reply(0))
                   ? ElementOutcome{Status::Done, {}}
                   : ElementOutcome{Status::Failed, "das Programm hat die Auswahl abgelehnt"};
    }
    case ElementAction::ScrollIntoView: {
        b.call(element.ref, kComponent, "ScrollTo", {std::uint32_t(6) /* ATSPI_SCROLL_ANYWHERE */});
        (void)b.wait(nullptr);
        if (!b.failed(0) && readBool(b.reply(0)))
            return {Status::Done, {}};
        const ElementOutcome refused = b.failed(0) ? failedCall(b.reply(0), "ScrollTo")
                                                   : ElementOutcome{Status::Failed, "ScrollTo abgelehnt"};
        if (refused.status == Status::Gone || !element.can(ElementAction::Focus))
            return {refused.status,
                    refused.text.empty() ? std::string() : "kein Scrollen möglich (" + refused.text + ")"};
        // Toolkits that do not scroll on request (GTK 3) scroll to what takes the focus.
        b.call(element.ref, kComponent, "GrabFocus");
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
