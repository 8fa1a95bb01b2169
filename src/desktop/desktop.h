#pragma once

// Desktop automation: the commands the agent sends and the primitives that carry them out.

#include "core/base64.h"
#include "core/bounded_queue.h"
#include "core/error.h"
#include "net/desktop_protocol.h"
#include "platform/desktop.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct libdeflate_compressor;

namespace quorax {

class UiElements;

// Carries out one desktop command and describes the outcome. Never fails as a whole: every failure
// ends up in the result's Error.
// A long command (a shell command) ends early when cancel (if given) fires. ui holds the session's
// user-interface trees ("ui_tree" and the actions on its elements); without it those fail.
DesktopResult DesktopExecute(const DesktopCommand& cmd, DoneSignal* cancel = nullptr,
                             UiElements* ui = nullptr);
DesktopResult DesktopExecute(const DesktopCommand& cmd, platform::DesktopPlatform& os,
                             DoneSignal* cancel = nullptr, UiElements* ui = nullptr);

// A command coordinate as a pixel: truncated toward zero; NaN gives 0 and values beyond the 32-bit
// range are clamped to it.
int truncateCoordinate(double value);

// ---- pointer and keyboard ----

// Lower-case key names and their keys.
const std::map<std::string, platform::Key, std::less<>>& keyNames();
// The key of one trimmed, lower-cased part of a key combination, as desktopKeyPress reads it.
std::optional<platform::Key> keyFor(std::string_view part);

// The keys of a combination such as "ctrl+shift+a", in order; fails on an unknown part and an empty
// combination.
Result<std::vector<platform::Key>> comboKeys(std::string_view combo);

// "right" and "middle" in any case; anything else is the left button.
platform::PointerButton pointerButton(std::string_view name);

Error desktopMouseMove(platform::InputInjector& in, int x, int y);
Error desktopMouseClick(platform::InputInjector& in, int x, int y, std::string_view button, int count);
Error desktopScroll(platform::InputInjector& in, int x, int y, std::int64_t amount,
                    std::string_view direction);
Error desktopDragAndDrop(platform::InputInjector& in, int x1, int y1, int x2, int y2);
Error desktopKeyPress(platform::InputInjector& in, std::string_view combo);
// Types the text; "\r\n" is one line break.
void desktopTypeText(platform::InputInjector& in, std::string_view text);

// Presses or releases a mouse button ("right", "middle", else left) at the pointer's position.
void desktopMouseButton(platform::InputInjector& in, std::string_view button, bool down);
// Holds the keys of a combination down for the duration, then releases them.
Error desktopHoldKey(platform::InputInjector& in, std::string_view combo, std::chrono::milliseconds duration);

inline constexpr std::int64_t kMaxHoldKeyMs = 10000;
inline constexpr std::int64_t kMaxWaitMs = 60000;

// ---- scaled screenshots ----

// The size of a screenshot of a width × height screen scaled to fit target (aspect kept, never
// enlarged). A target without both sides positive leaves the size.
struct PictureSize
{
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
};
PictureSize scaledPictureSize(int width, int height, std::int64_t targetWidth, std::int64_t targetHeight);
// The screen pixels that picture pixel v shows (its cell) are those that screenToPicture maps to v:
// from pictureCellStart(v) up to pictureCellStart(v + 1). pictureToScreen gives the middle of the
// cell, so that a picture pixel maps to a screen pixel that maps back to it.
int screenToPicture(int v, int screenSize, int pictureSize);
int pictureCellStart(std::int64_t v, int screenSize, int pictureSize);
int pictureToScreen(int v, int screenSize, int pictureSize);

// ---- screen, clipboard, shell ----

// The primary screen as the Base64 text of a PNG.
Result<std::string> desktopScreenshot(platform::ScreenCapture& screen);
// Takes one screenshot and drops it, so that the connection, the capture's shared memory and the
// encoder's buffers and threads' state are ready for the first one that counts.
void desktopPrepareScreenshots(platform::ScreenCapture& screen);
// Gives back what screenshots keep from one to the next (the capture's shared memory, the encoder's
// and the scaler's buffers); the next screenshot sets them up again, at a few milliseconds' cost.
void desktopReleaseScreenshotBuffers(platform::ScreenCapture& screen);
// The same, scaled down to fit the target size (box filter); picture receives its size.
Result<std::string> desktopScreenshotScaled(platform::ScreenCapture& screen, std::int64_t targetWidth,
                                            std::int64_t targetHeight, PictureSize* picture = nullptr);
// A rectangle of the primary screen at its own resolution, cut to the screen; region receives the
// part taken. Fails when nothing of it is on the screen.
struct ScreenRegion
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
Result<std::string> desktopZoom(platform::ScreenCapture& screen, ScreenRegion& region);
// One line per monitor, the primary one first.
std::string describeMonitors(const std::vector<platform::MonitorInfo>& monitors);
Result<std::string> desktopClipboardGet(platform::Clipboard& clipboard);
Error desktopClipboardSet(platform::Clipboard& clipboard, const std::string& text);

struct ShellOutput
{
    std::string Output;
    std::int64_t ExitCode = 0;
    bool TimedOut = false;
};
// Runs command; with a timeout above zero the command ends once it has run that long.
ShellOutput desktopShellExec(platform::Shell& shell, const std::string& command, DoneSignal* cancel = nullptr,
                             std::chrono::milliseconds timeout = {});

inline constexpr std::size_t kShellOutputLimit = 8000;
// Output read beyond the limit, to tell whether anything but line ends follows; the rest is dropped
// unread.
inline constexpr std::size_t kShellOutputLookahead = 64 * 1024;
// Ends an output cut at the limit, with the number of bytes left out.
inline constexpr std::string_view kShellTruncationMarker = "\n[... abgeschnitten";
// The exit code and error of a command ended by its time limit.
inline constexpr std::int64_t kShellTimeoutExitCode = 124;
std::string shellTimeoutError(std::chrono::milliseconds timeout);

// The longest text type_text types, in characters (about a minute at its pace); a longer one is
// refused at once.
inline constexpr std::size_t kTypeTextLimit = 5000;
std::string typeTextTooLongError(std::size_t characters);

// Collects a command's output with bounded memory: keeps what the final text can show and forgets
// the rest, remembering only where the output's last character that is not CR or LF was.
class ShellOutputCollector
{
public:
    void append(std::string_view chunk);
    // Output that was dropped unread: taken as text beyond the limit.
    void dropped(std::uint64_t bytes);
    // All trailing CR and LF removed, then cut to the limit with the marker, which says how many
    // bytes were left out: "\n[... abgeschnitten: 1.234 weitere Bytes]" ("1 weiteres Byte").
    std::string finish() const;

private:
    std::string m_head;
    std::uint64_t m_total = 0;
    std::uint64_t m_contentEnd = 0;
};

// ---- windows and applications ----

std::string getWindowTitle(platform::WindowSystem& ws, platform::WindowHandle window);
std::string getWindowClass(platform::WindowSystem& ws, platform::WindowHandle window);
// "%d\t%s" per visible top-level window with a title, front to back.
std::vector<std::string> enumVisibleWindows(platform::WindowSystem& ws);
// The first listed window whose title contains the trimmed name, ignoring case; 0 when none.
platform::WindowHandle findWindow(platform::WindowSystem& ws, std::string_view name);
std::string getWindowInfo(platform::WindowSystem& ws, platform::WindowHandle window);
Error shellOpen(platform::Shell& shell, const std::string& target);

// Spoken or written application names and the programs they start, first available one wins.
const std::map<std::string, std::vector<std::string>, std::less<>>& appAliases();
// The program for a lower-cased application name, when it is one of the aliases.
std::optional<std::string> resolveAppAlias(platform::Shell& shell, std::string_view lowerName);

// ---- encoding ----

// Encodes screen frames as PNG: 8-bit RGBA with alpha 255, every row with the "Up" filter, deflate at
// its fastest level. Keeps its buffers from one image to the next; one image at a time. With more
// than one thread, horizontal strips are filtered and compressed side by side, each on a thread of
// its own that ends with the image, and joined into one zlib stream.
class PngEncoder
{
public:
    // As many threads as the machine has cores.
    PngEncoder();
    explicit PngEncoder(unsigned threads);
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    // The PNG stays valid until the next call.
    Result<std::span<const std::uint8_t>> encode(const platform::ScreenFrame& frame);
    // Sets up the buffers for frames of this size ahead of the first one.
    void prepare(int width, int height);
    // Gives the buffers back; the next image sets them up again.
    void release();

private:
    struct Strip;
    ::libdeflate_compressor* m_compressor = nullptr;
    unsigned m_threads = 1;
    std::vector<std::unique_ptr<Strip>> m_strips;
    std::vector<std::uint8_t> m_filtered;
    std::vector<std::uint8_t> m_png;
};

} // namespace quorax
