#pragma once

// The agent's view of the user interface through the system's accessibility interface: the tree of
// a window's elements as compact JSON ("ui_tree"), and actions on its elements by the ids of the last
// tree ("ui_click", "ui_set_text" …).

#include "core/bounded_queue.h"
#include "core/error.h"
#include "platform/accessibility.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorax {

// The most elements a tree lists unless the command asks for fewer or more, and the most it may ask.
inline constexpr std::size_t kUiTreeDefaultElements = 400;
inline constexpr std::size_t kUiTreeMaxElements = 2000;
// A name is cut to this many characters, an element's text or value to kUiValueChars; the values of
// one tree together to kUiTextBudget characters (later ones are left out).
inline constexpr std::size_t kUiNameChars = 200;
inline constexpr std::size_t kUiValueChars = 300;
inline constexpr std::size_t kUiTextBudget = 8000;
// The levels of the whole desktop's tree without a depth: the programs and their windows.
inline constexpr int kUiDesktopDepth = 2;

// How the boxes are given: in screen pixels, or in the pixels of a screenshot scaled from the
// screen's size to the picture's.
struct UiBoxScale
{
    int screenWidth = 0;
    int screenHeight = 0;
    int pictureWidth = 0;
    int pictureHeight = 0;
};

// A box in screen pixels as the picture shows it: the picture pixels whose cells it touches.
platform::ElementBox scaleBox(const platform::ElementBox& box, const UiBoxScale& scale);

struct UiTreeRequest
{
    bool desktop = false;          // the whole desktop rather than one window
    platform::WindowTarget window; // the window's tree
    std::int64_t maxElements = 0;  // 0: kUiTreeDefaultElements; at most kUiTreeMaxElements
    std::int64_t depth = 0;        // levels listed, the roots being the first; 0: all (a window) or
                                   // kUiDesktopDepth (the desktop)
    UiBoxScale scale;
};

// The trees and actions of one session: keeps the last tree, by which element ids ("e12") resolve.
// Ids count on across trees, so that an id of an earlier tree is never taken for one of the last.
// Safe to use from several commands at once; each call blocks while it asks the programs.
class UiElements
{
public:
    using Backend = std::function<std::unique_ptr<platform::Accessibility>()>;
    // backend makes the accessibility interface, once, on first use.
    explicit UiElements(Backend backend = platform::newAccessibility);
    ~UiElements();
    UiElements(const UiElements&) = delete;
    UiElements& operator=(const UiElements&) = delete;

    // The tree as JSON; it becomes the last tree.
    Result<std::string> tree(const UiTreeRequest& request, DoneSignal* cancel);
    // Acts on an element of the last tree; the result's text on success. Focus first brings the
    // element's window to the front through windows (when given), so that typing goes there.
    Result<std::string> act(std::string_view id, platform::ElementAction action, const std::string& text,
                            platform::WindowSystem* windows = nullptr);

private:
    struct Snapshot;
    platform::Accessibility& backend();

    Backend m_make;
    std::mutex m_mu;
    std::unique_ptr<platform::Accessibility> m_backend; // made under m_mu, then never replaced
    std::shared_ptr<const Snapshot> m_last;             // guarded by m_mu
    std::uint64_t m_nextId = 1;                         // guarded by m_mu
};

// The name of the command that takes the action ("ui_click" …).
std::string_view uiActionName(platform::ElementAction action);

} // namespace quorax
