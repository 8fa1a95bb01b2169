#pragma once

// The operating system's accessibility interface as desktop automation uses it: the user-interface
// elements of a window (or of the whole desktop) as a tree, and acting on an element without the
// pointer or the keyboard (pressing a button, setting a field's text). Its types are the project's
// own; each backend translates its system's roles, states and actions to them.

#include "core/bounded_queue.h"
#include "core/error.h"
#include "platform/desktop.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorax::platform {

// A rectangle in screen pixels, origin at the top-left corner of the primary screen.
struct ElementBox
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ElementBox&) const = default;
};

// The states of an element that the agent is told, as bits.
enum ElementState : std::uint32_t
{
    kStateFocused = 1u << 0,
    kStateFocusable = 1u << 1,
    kStateEnabled = 1u << 2,
    kStateChecked = 1u << 3,
    kStatePressed = 1u << 4,
    kStateSelected = 1u << 5,
    kStateSelectable = 1u << 6,
    kStateEditable = 1u << 7,
    kStateExpandable = 1u << 8,
    kStateExpanded = 1u << 9,
    kStateReadOnly = 1u << 10,
    kStateMultiLine = 1u << 11,
    kStateModal = 1u << 12,
};

// What can be done to an element without pointer or keyboard.
enum class ElementAction : std::uint8_t
{
    Click,          // its default action ("press", "click", "activate" …)
    Focus,          // the keyboard focus
    SetText,        // replace the text of an editable field
    Select,         // select it within its list, tab bar or menu
    ScrollIntoView, // scroll its containers so that it is on the screen
};
inline constexpr std::size_t kElementActions = 5;

// The backend's reference of one element: it names the element within the running program for as
// long as that element lives. Opaque above the seam.
struct ElementRef
{
    std::string owner; // the program (on AT-SPI its bus name)
    std::string path;  // the element within it
    bool operator==(const ElementRef&) const = default;
};

struct AccessibleElement
{
    ElementRef ref;
    int parent = -1;  // index of the parent in the tree's list; -1 for a root
    std::string role; // the role's name in the accessibility vocabulary: "push button", "entry" …
    std::string name;
    std::string value;                // its text or value, at most TreeLimits::valueChars characters
    bool valueCut = false;            // the text goes on beyond value
    std::uint32_t states = 0;         // ElementState bits
    std::vector<std::string> actions; // the toolkit's names of its actions, lower case
    std::uint32_t abilities = 0;      // bit (1 << ElementAction) for each action it can take
    bool hasBox = false;
    ElementBox box;

    bool can(ElementAction a) const { return (abilities >> static_cast<unsigned>(a)) & 1u; }
};

struct TreeLimits
{
    std::size_t elements = 400;   // the most elements listed
    std::size_t valueChars = 300; // the most characters of one element's text or value
    int depth = 0;                // levels below the roots (0: no limit)
};

struct AccessibleTree
{
    std::string windowTitle; // the window's title and its program's name (a window's tree only)
    std::string app;
    // Showing elements only, every parent before its children, children in their order.
    std::vector<AccessibleElement> elements;
    bool truncated = false; // showing elements were left out for the element limit
    std::string note;       // why the list is empty although the window is there
};

// The window whose elements are asked for, as the window system knows it.
struct WindowTarget
{
    WindowHandle handle = 0;
    std::string title;
    WindowRect rect;
};

// How an action on an element ended.
struct ElementOutcome
{
    enum class Status : std::uint8_t
    {
        Done,
        Gone,        // the element, its window or its program is no longer there, or it changed
        Unsupported, // the element cannot take this action
        Failed,      // it was asked and refused, or the request failed (text says why)
    };
    Status status = Status::Done;
    std::string text; // Failed: the error; Done: what the element shows now, when it tells
};

class Accessibility
{
public:
    virtual ~Accessibility() = default;
    // The elements of the window; an empty list with a note when the window offers none.
    virtual Result<AccessibleTree> windowTree(const WindowTarget& window, const TreeLimits& limits,
                                              DoneSignal* cancel) = 0;
    // The programs of the desktop with their windows and the elements in them, to limits.depth levels
    // below the programs.
    virtual Result<AccessibleTree> desktopTree(const TreeLimits& limits, DoneSignal* cancel) = 0;
    // Acts on an element of an earlier tree, first making sure it is still the same element (same
    // role and name, its window still there). text is the new text of SetText.
    virtual ElementOutcome act(const AccessibleElement& element, const ElementRef& window,
                               ElementAction action, const std::string& text) = 0;
};

// This system's accessibility interface, connected on first use; one per owner.
std::unique_ptr<Accessibility> newAccessibility();

} // namespace quorax::platform
