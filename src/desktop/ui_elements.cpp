#include "desktop/ui_elements.h"

#include "core/json_writer.h"
#include "core/text.h"
#include "desktop/desktop.h"

#include <algorithm>
#include <charconv>

namespace quorax {

using platform::ElementAction;
using platform::ElementOutcome;

struct UiElements::Snapshot
{
    std::uint64_t firstId = 0;
    std::vector<platform::AccessibleElement> elements;
    std::vector<int> window;           // per element: the index of its window, -1 for none (a program)
    platform::WindowHandle handle = 0; // the window system's window of a window's tree
};

namespace {

constexpr std::pair<std::uint32_t, std::string_view> kStateNames[] = {
    {platform::kStateFocused, "focused"},       {platform::kStateFocusable, "focusable"},
    {platform::kStateEnabled, "enabled"},       {platform::kStateChecked, "checked"},
    {platform::kStatePressed, "pressed"},       {platform::kStateSelected, "selected"},
    {platform::kStateSelectable, "selectable"}, {platform::kStateEditable, "editable"},
    {platform::kStateExpandable, "expandable"}, {platform::kStateExpanded, "expanded"},
    {platform::kStateReadOnly, "read-only"},    {platform::kStateMultiLine, "multi-line"},
    {platform::kStateModal, "modal"},
};

constexpr ElementAction kActions[] = {ElementAction::Click, ElementAction::Focus, ElementAction::SetText,
                                      ElementAction::Select, ElementAction::ScrollIntoView};

std::string elementId(std::uint64_t n)
{
    return "e" + std::to_string(n);
}

// At most n characters, "…" marking a cut (also one made before, where alreadyCut).
std::string cut(std::string_view text, std::size_t n, bool alreadyCut = false)
{
    std::string out = firstChars(text, n);
    if (alreadyCut || utf8Length(text) > n)
        out += "…";
    return out;
}

// "push button „Senden“", for the texts of the actions.
std::string describe(const platform::AccessibleElement& e)
{
    return e.name.empty() ? e.role : e.role + " „" + cut(e.name, 60) + "“";
}

std::string joined(const std::vector<std::string>& items)
{
    if (items.empty())
        return "keine";
    std::string out;
    for (const std::string& s : items)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}

} // namespace

std::string_view uiActionName(ElementAction action)
{
    switch (action) {
    case ElementAction::Click:
        return "ui_click";
    case ElementAction::Focus:
        return "ui_focus";
    case ElementAction::SetText:
        return "ui_set_text";
    case ElementAction::Select:
        return "ui_select";
    case ElementAction::ScrollIntoView:
        return "ui_scroll_into_view";
    }
    return "?";
}

platform::ElementBox scaleBox(const platform::ElementBox& box, const UiBoxScale& s)
{
    if (s.pictureWidth <= 0 || s.pictureHeight <= 0 ||
        (s.pictureWidth == s.screenWidth && s.pictureHeight == s.screenHeight))
        return box;
    const auto edge = [](int v, int screen, int picture) { return screenToPicture(v, screen, picture); };
    platform::ElementBox out;
    out.x = edge(box.x, s.screenWidth, s.pictureWidth);
    out.y = edge(box.y, s.screenHeight, s.pictureHeight);
    // The last pixel's cell ends the box.
    out.width = box.width > 0 ? edge(box.x + box.width - 1, s.screenWidth, s.pictureWidth) + 1 - out.x : 0;
    out.height =
        box.height > 0 ? edge(box.y + box.height - 1, s.screenHeight, s.pictureHeight) + 1 - out.y : 0;
    return out;
}

UiElements::UiElements(Backend backend) : m_make(std::move(backend)) {}

UiElements::~UiElements() = default;

platform::Accessibility& UiElements::backend()
{
    std::lock_guard lock(m_mu);
    if (!m_backend)
        m_backend = m_make();
    return *m_backend;
}

Result<std::string> UiElements::tree(const UiTreeRequest& request, DoneSignal* cancel)
{
    platform::TreeLimits limits;
    limits.elements =
        request.maxElements <= 0
            ? kUiTreeDefaultElements
            : static_cast<std::size_t>(std::min<std::int64_t>(request.maxElements, kUiTreeMaxElements));
    limits.valueChars = kUiValueChars;
    limits.depth = request.depth > 0 ? static_cast<int>(std::min<std::int64_t>(request.depth, 1000))
                   : request.desktop ? kUiDesktopDepth
                                     : 0;
    Result<platform::AccessibleTree> got = request.desktop
                                               ? backend().desktopTree(limits, cancel)
                                               : backend().windowTree(request.window, limits, cancel);
    if (!got)
        return got.error().wrapped("UI-Baum nicht verfügbar: ");
    platform::AccessibleTree& t = *got;

    auto snapshot = std::make_shared<Snapshot>();
    snapshot->handle = request.desktop ? 0 : request.window.handle;
    snapshot->window.resize(t.elements.size(), -1);
    for (std::size_t i = 0; i < t.elements.size(); ++i) {
        // A window's tree: its root is the window. The desktop's: the programs' children are.
        int at = static_cast<int>(i);
        while (at >= 0) {
            const int parent = t.elements[static_cast<std::size_t>(at)].parent;
            const bool isWindow = request.desktop
                                      ? parent >= 0 && t.elements[static_cast<std::size_t>(parent)].parent < 0
                                      : parent < 0;
            if (isWindow)
                break;
            at = parent;
        }
        snapshot->window[i] = at;
    }
    {
        std::lock_guard lock(m_mu);
        snapshot->firstId = m_nextId;
        m_nextId += std::max<std::size_t>(t.elements.size(), 1);
    }

    std::string out;
    out.reserve(64 + t.elements.size() * 120);
    JsonWriter w(out);
    w.beginObject();
    if (request.desktop) {
        w.key("scope").string("desktop");
    } else {
        w.key("window").beginObject();
        w.key("title").string(sanitizeUtf8(t.windowTitle));
        w.key("app").string(sanitizeUtf8(t.app));
        w.endObject();
    }
    // The values' budget, spent in the tree's order.
    std::vector<std::string> values(t.elements.size());
    std::size_t budget = kUiTextBudget;
    bool truncated = t.truncated;
    for (std::size_t i = 0; i < t.elements.size(); ++i) {
        const platform::AccessibleElement& e = t.elements[i];
        if (e.value.empty())
            continue;
        std::string value = sanitizeUtf8(cut(e.value, kUiValueChars, e.valueCut));
        if (const std::size_t chars = utf8Length(value); chars <= budget) {
            values[i] = std::move(value);
            budget -= chars;
        } else {
            truncated = true;
        }
    }
    w.key("truncated").boolean(truncated);
    if (!t.note.empty())
        w.key("note").string(sanitizeUtf8(t.note));
    w.key("elements").beginArray();
    for (std::size_t i = 0; i < t.elements.size(); ++i) {
        const platform::AccessibleElement& e = t.elements[i];
        w.beginObject();
        w.key("id").string(elementId(snapshot->firstId + i));
        if (e.parent >= 0)
            w.key("parent").string(elementId(snapshot->firstId + static_cast<std::uint64_t>(e.parent)));
        w.key("role").string(e.role);
        if (!e.name.empty())
            w.key("name").string(sanitizeUtf8(cut(e.name, kUiNameChars)));
        if (!values[i].empty())
            w.key("value").string(values[i]);
        if (e.states) {
            w.key("states").beginArray();
            for (const auto& [bit, name] : kStateNames)
                if (e.states & bit)
                    w.string(name);
            w.endArray();
        }
        if (!e.actions.empty()) {
            w.key("actions").beginArray();
            for (const std::string& a : e.actions)
                w.string(sanitizeUtf8(a));
            w.endArray();
        }
        if (e.hasBox) {
            const platform::ElementBox b = scaleBox(e.box, request.scale);
            w.key("box").beginArray().integer(b.x).integer(b.y).integer(b.width).integer(b.height).endArray();
        }
        w.endObject();
    }
    w.endArray().endObject();

    snapshot->elements = std::move(t.elements);
    std::lock_guard lock(m_mu);
    m_last = std::move(snapshot);
    return out;
}

Result<std::string> UiElements::act(std::string_view id, ElementAction action, const std::string& text,
                                    platform::WindowSystem* windows)
{
    const std::string shown = trimSpace(id);
    if (shown.empty())
        return Error("kein Element (element) angegeben – eine Id wie „e12“ aus dem letzten ui_tree");
    std::uint64_t n = 0;
    const char* digits = shown.data() + 1;
    const char* end = shown.data() + shown.size();
    if (shown.size() < 2 || shown[0] != 'e' || std::from_chars(digits, end, n).ptr != end)
        return Error("Element „" + cut(shown, 40) +
                     "“ unbekannt – eine Id wie „e12“ aus dem letzten ui_tree angeben");

    std::shared_ptr<const Snapshot> last;
    {
        std::lock_guard lock(m_mu);
        last = m_last;
    }
    if (!last)
        return Error("Noch kein UI-Baum – zuerst ui_tree abrufen");
    if (n < last->firstId || n - last->firstId >= last->elements.size())
        return Error("Element " + shown + " gehört nicht zum letzten UI-Baum – ui_tree neu abrufen");
    const std::size_t index = static_cast<std::size_t>(n - last->firstId);
    const platform::AccessibleElement& e = last->elements[index];
    const int windowIndex = last->window[index];
    const platform::ElementRef window =
        windowIndex >= 0 ? last->elements[static_cast<std::size_t>(windowIndex)].ref : platform::ElementRef{};

    if (action == ElementAction::Focus && windows && last->handle != 0 && e.can(action) &&
        windows->foreground() != last->handle)
        static_cast<void>(windows->setForeground(last->handle)); // best effort: the element's focus follows

    const ElementOutcome outcome = backend().act(e, window, action, text);
    const std::string who = "Element " + shown + " (" + describe(e) + ")";
    switch (outcome.status) {
    case ElementOutcome::Status::Gone:
        return Error(who + " ist nicht mehr da oder hat sich verändert – ui_tree neu abrufen");
    case ElementOutcome::Status::Unsupported: {
        std::vector<std::string> possible;
        for (const ElementAction a : kActions)
            if (e.can(a))
                possible.emplace_back(uiActionName(a));
        return Error(who + " kann " + std::string(uiActionName(action)) + " nicht – Aktionen des Elements: " +
                     joined(e.actions) + "; möglich: " + joined(possible));
    }
    case ElementOutcome::Status::Failed:
        return Error(who + ": " + outcome.text);
    case ElementOutcome::Status::Done:
        break;
    }
    const std::string target = shown + " (" + describe(e) + ")";
    switch (action) {
    case ElementAction::Click:
        return "Aktion „" + outcome.text + "“ ausgeführt: " + target;
    case ElementAction::Focus:
        return "Fokus auf " + target;
    case ElementAction::SetText: {
        std::string done = "Text gesetzt: " + target + ", " + std::to_string(utf8Length(text)) + " Zeichen";
        if (outcome.text != text)
            done += " – das Feld enthält jetzt: " + goQuote(cut(outcome.text, kUiValueChars));
        return done;
    }
    case ElementAction::Select:
        return "Ausgewählt: " + target;
    case ElementAction::ScrollIntoView:
        return "In den sichtbaren Bereich gescrollt: " + target +
               (outcome.text.empty() ? "" : " – " + outcome.text);
    }
    return target;
}

} // namespace quorax
