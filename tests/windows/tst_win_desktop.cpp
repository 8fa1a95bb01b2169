// The Windows desktop layer against a window of another process, under Wine or Windows.
#include "platform/platform_facts.h"
#include "platform/windows/desktop_windows.h"
#include "platform/windows/win_text.h"
#include "win_test.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace quorax;
using namespace quorax::platform;
using namespace std::chrono_literals;

namespace {

const std::string kTitle = "Quorax Probe \xe2\x80\x93 Fenster";
constexpr int kX = 200, kY = 150, kW = 400, kH = 300;

// The probe window program, read line by line on a thread of its own.
class Probe
{
public:
    bool start()
    {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&m_read, &writeEnd, &inherit, 0))
            return false;
        SetHandleInformation(m_read, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = writeEnd;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        si.hStdInput = nullptr;
        std::wstring line = utf8ToWide(std::string(PROBE_PROGRAM) + " 200 150 400 300 3366cc");
        const BOOL ok =
            CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &m_pi);
        CloseHandle(writeEnd);
        if (!ok)
            return false;
        m_reader = std::thread([this] {
            std::string pending;
            char buf[4096];
            DWORD n = 0;
            while (ReadFile(m_read, buf, sizeof buf, &n, nullptr) && n > 0) {
                pending.append(buf, n);
                std::size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    std::string l = pending.substr(0, nl);
                    if (!l.empty() && l.back() == '\r')
                        l.pop_back();
                    pending.erase(0, nl + 1);
                    std::lock_guard lock(m_mu);
                    m_lines.push_back(l);
                }
            }
        });
        return !waitFor("ready ").empty();
    }
    ~Probe()
    {
        if (m_pi.hProcess) {
            TerminateProcess(m_pi.hProcess, 0);
            WaitForSingleObject(m_pi.hProcess, 5000);
            CloseHandle(m_pi.hProcess);
            CloseHandle(m_pi.hThread);
        }
        if (m_reader.joinable())
            m_reader.join();
        CloseHandle(m_read);
    }

    std::string waitFor(const std::string& prefix, int ms = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            {
                std::lock_guard lock(m_mu);
                for (auto it = m_lines.begin(); it != m_lines.end(); ++it)
                    if (it->rfind(prefix, 0) == 0) {
                        std::string l = *it;
                        m_lines.erase(it);
                        return l;
                    }
            }
            if (std::chrono::steady_clock::now() > deadline)
                return {};
            std::this_thread::sleep_for(10ms);
        }
    }
    // Every "char" line so far, as UTF-8.
    std::string typed()
    {
        std::wstring units;
        std::lock_guard lock(m_mu);
        for (auto it = m_lines.begin(); it != m_lines.end();) {
            if (it->rfind("char ", 0) == 0) {
                units.push_back(static_cast<wchar_t>(std::stoul(it->substr(5), nullptr, 16)));
                it = m_lines.erase(it);
            } else {
                ++it;
            }
        }
        return wideToUtf8(units.c_str(), units.size());
    }
    void clear()
    {
        std::lock_guard lock(m_mu);
        m_lines.clear();
    }
    bool exited(int ms)
    {
        return WaitForSingleObject(m_pi.hProcess, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
    }

private:
    HANDLE m_read = nullptr;
    PROCESS_INFORMATION m_pi{};
    std::thread m_reader;
    std::mutex m_mu;
    std::vector<std::string> m_lines;
};

Probe* g_probe = nullptr;
WinInput g_input;
WinWindows g_windows;

WindowHandle probeWindow()
{
    for (WindowHandle w : g_windows.topLevelWindows())
        if (g_windows.isVisible(w) && g_windows.title(w) == kTitle)
            return w;
    return 0;
}

void focusProbe()
{
    const WindowHandle w = probeWindow();
    CHECK(!g_windows.setState(w, WindowState::Normal));
    CHECK(!g_windows.setForeground(w));
    for (int i = 0; i < 100 && g_windows.foreground() != w; ++i)
        std::this_thread::sleep_for(20ms);
}

POINT centre()
{
    const WindowRect r = g_windows.rect(probeWindow());
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

void click(PointerButton button)
{
    const InputEvent records[] = {InputEvent::buttonDown(button), InputEvent::buttonUp(button)};
    g_input.sendInput(records);
}

} // namespace

WIN_TEST(windowIsListedWithItsTitle)
{
    const WindowHandle w = probeWindow();
    CHECK(w != 0);
    CHECK_EQ(g_windows.className(w), std::string("QuoraxProbe"));
    const WindowRect r = g_windows.rect(w);
    CHECK_EQ(r.right - r.left, kW);
    CHECK_EQ(r.bottom - r.top, kH);
}

WIN_TEST(clicksLandWithTheirButtons)
{
    focusProbe();
    const POINT c = centre();
    struct Row
    {
        PointerButton button;
        const char* name;
    } rows[] = {
        {PointerButton::Left, "left"}, {PointerButton::Right, "right"}, {PointerButton::Middle, "middle"}};
    for (const Row& row : rows) {
        g_probe->clear();
        CHECK(!g_input.setCursorPos(c.x + 7, c.y + 5));
        g_input.pause(30ms);
        click(row.button);
        const std::string where =
            std::string(row.name) + " " + std::to_string(c.x + 7) + " " + std::to_string(c.y + 5);
        CHECK_EQ(g_probe->waitFor("press "), "press " + where);
        CHECK_EQ(g_probe->waitFor("release "), "release " + where);
    }
}

WIN_TEST(cursorPositionAndPlacementText)
{
    const POINT c = centre();
    CHECK(!g_input.setCursorPos(c.x + 3, c.y + 4));
    const Result<ScreenPoint> at = g_input.cursorPos();
    CHECK(at.ok());
    if (at.ok()) {
        CHECK_EQ(at->x, int(c.x + 3));
        CHECK_EQ(at->y, int(c.y + 4));
    }
    CHECK_EQ(cursorPlacementError(-5, 7), std::string("SetCursorPos(-5,7) fehlgeschlagen"));
}

WIN_TEST(wheelNotches)
{
    focusProbe();
    const POINT c = centre();
    CHECK(!g_input.setCursorPos(c.x, c.y));
    g_probe->clear();
    const InputEvent up = InputEvent::wheel(WheelAxis::Vertical, 2);
    g_input.sendInput({&up, 1});
    CHECK_EQ(g_probe->waitFor("wheel "), std::string("wheel 0 240"));
    const InputEvent left = InputEvent::wheel(WheelAxis::Horizontal, -1);
    g_input.sendInput({&left, 1});
    CHECK_EQ(g_probe->waitFor("wheel "), std::string("wheel -120 0"));
}

WIN_TEST(keyCombinationArrivesWithModifiers)
{
    focusProbe();
    g_probe->clear();
    // ctrl+shift+t: downs in order, ups in reverse
    const InputEvent records[] = {InputEvent::keyDown(Key::Control),   InputEvent::keyDown(Key::Shift),
                                  InputEvent::keyDown(letterKey('t')), InputEvent::keyUp(letterKey('t')),
                                  InputEvent::keyUp(Key::Shift),       InputEvent::keyUp(Key::Control)};
    g_input.sendInput(records);
    CHECK_EQ(g_probe->waitFor("key 84 "), std::string("key 84 3"));
}

WIN_TEST(unicodeTyping)
{
    focusProbe();
    g_probe->clear();
    const std::string text = "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"; // ä € 😀
    for (char32_t c : {U'\u00e4', U'\u20ac', U'\U0001F600'}) {
        const InputEvent stroke = InputEvent::typed(c);
        g_input.sendInput({&stroke, 1});
        g_input.pause(10ms);
    }
    std::string typed;
    for (int i = 0; i < 100 && typed.size() < text.size(); ++i) {
        std::this_thread::sleep_for(20ms);
        typed += g_probe->typed();
    }
    CHECK_EQ(typed, text);
}

WIN_TEST(screenshotShowsTheProbe)
{
    focusProbe();
    std::this_thread::sleep_for(200ms);
    GdiScreen screen;
    ScreenFrame frame;
    const Error err = screen.capture(frame);
    CHECK(!err);
    if (err)
        return;
    CHECK_EQ(frame.width, GetSystemMetrics(SM_CXSCREEN));
    CHECK_EQ(frame.height, GetSystemMetrics(SM_CYSCREEN));
    const POINT c = centre();
    const std::uint8_t* p =
        frame.pixels + static_cast<std::size_t>(c.y) * frame.stride + static_cast<std::size_t>(c.x) * 4;
    CHECK_EQ(int(p[0]), 0xcc); // blue, green, red
    CHECK_EQ(int(p[1]), 0x66);
    CHECK_EQ(int(p[2]), 0x33);
}

WIN_TEST(monitorsStartWithThePrimary)
{
    GdiScreen screen;
    const std::vector<MonitorInfo> monitors = screen.monitors();
    CHECK(!monitors.empty());
    if (monitors.empty())
        return;
    CHECK(monitors.front().primary);
    CHECK_EQ(monitors.front().left, 0);
    CHECK_EQ(monitors.front().top, 0);
    CHECK_EQ(monitors.front().width, GetSystemMetrics(SM_CXSCREEN));
    CHECK_EQ(monitors.front().height, GetSystemMetrics(SM_CYSCREEN));
    CHECK(monitors.front().scalePercent > 0);
}

// What Windows tells about itself, checked against its registry and locale calls: its edition, its
// version as major.minor.build, the user's locale and the keyboard layout; the rest is not its part.
WIN_TEST(systemFactsNameWindows)
{
    const PlatformFacts f = readSystemFacts();
    CHECK_EQ(f.os, std::string("windows"));
    CHECK(f.osName.find("Windows") != std::string::npos);
    unsigned major = 0, minor = 0, build = 0;
    char extra = 0;
    CHECK_EQ(std::sscanf(f.osVersion.c_str(), "%u.%u.%u%c", &major, &minor, &build, &extra), 3);
    CHECK(major >= 6);
    wchar_t number[32] = {};
    DWORD size = sizeof number;
    CHECK_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                          L"CurrentBuildNumber", RRF_RT_REG_SZ, nullptr, number, &size),
             LONG(ERROR_SUCCESS));
    CHECK_EQ(std::to_string(build), wideToUtf8(number, 32));
    wchar_t locale[LOCALE_NAME_MAX_LENGTH] = {};
    CHECK(GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SNAME, locale, LOCALE_NAME_MAX_LENGTH) > 0);
    CHECK_EQ(f.locale, wideToUtf8(locale, LOCALE_NAME_MAX_LENGTH));
    CHECK(!f.locale.empty());
    CHECK(!f.keyboard.empty());
    CHECK(f.session.empty() && f.backend.empty() && f.shell.empty() && f.monitors.empty());
    CHECK_EQ(WinShell().interpreter(), std::string("cmd.exe"));
}

WIN_TEST(clipboardRoundTrip)
{
    WinClipboard clip;
    const std::string text = "Gr\xc3\xbc\xc3\x9f"
                             "e \xf0\x9f\x98\x80\tEnde";
    CHECK(!clip.setText(text));
    Result<std::string> got = clip.text();
    CHECK(got.ok());
    CHECK_EQ(got.ok() ? *got : std::string("?"), text);
    CHECK(!clip.setText(""));
    got = clip.text();
    CHECK_EQ(got.ok() ? *got : std::string("?"), std::string());
    CHECK_EQ(clip.setText(std::string("a\0b", 3)).text(), std::string("invalid argument"));
}

WIN_TEST(cmdExitCodesAndOutput)
{
    WinShell shell;
    std::string out;
    const auto sink = [&](std::string_view s) { out.append(s); };
    CHECK_EQ(shell.run("echo hallo", sink, nullptr).exitCode, std::int64_t(0));
    CHECK_EQ(out, std::string("hallo\r\n"));
    out.clear();
    CHECK_EQ(shell.run("exit 3", sink, nullptr).exitCode, std::int64_t(3));
    CHECK_EQ(out, std::string());
    out.clear();
    CHECK_EQ(shell.run("echo a b \"c d\" & echo fehler 1>&2", sink, nullptr).exitCode, std::int64_t(0));
    // Quotes reach cmd.exe as typed.
    CHECK(out.find("a b \"c d\" \r\n") != std::string::npos);
    CHECK(out.find("fehler") != std::string::npos);
    out.clear();
    // Input is the null device: a command that reads gets end of input at once.
    CHECK_EQ(shell.run("more", sink, nullptr).exitCode, std::int64_t(0));
    // Past the bound the output is counted, not kept; the time limit ends a command that runs on.
    out.clear();
    platform::ShellLimits limits;
    limits.keepBytes = 4;
    const platform::ShellOutcome cut = shell.run("echo 0123456789", sink, nullptr, limits);
    CHECK_EQ(out, std::string("0123"));
    CHECK_EQ(cut.droppedBytes, std::uint64_t(8));
    limits = {};
    limits.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const platform::ShellOutcome slow = shell.run("ping -n 30 127.0.0.1", sink, nullptr, limits);
    CHECK(slow.timedOut);
    CHECK(std::chrono::steady_clock::now() - start < 5s);
}

WIN_TEST(cmdReturnsWhenItEnds)
{
    // A program started in the background keeps the output pipe open; the command still returns.
    WinShell shell;
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    CHECK_EQ(shell
                 .run(
                     "start \"\" /b ping -n 20 127.0.0.1 & echo fertig",
                     [&](std::string_view s) { out.append(s); }, nullptr)
                 .exitCode,
             std::int64_t(0));
    CHECK(std::chrono::steady_clock::now() - start < 10s);
    CHECK(out.find("fertig") != std::string::npos);
}

WIN_TEST(cmdThatCannotStart)
{
    // The same exit code and text form as on Linux.
    WinShell shell(L"C:\\nicht\\vorhanden\\cmd.exe");
    std::string out;
    CHECK_EQ(shell
                 .run(
                     "echo hallo", [&](std::string_view s) { out.append(s); }, nullptr)
                 .exitCode,
             kShellNotStarted);
    CHECK(out == shellStartError("cmd.exe", 3) || out == shellStartError("cmd.exe", 2));
}

WIN_TEST(shellOpenOfAMissingFile)
{
    WinShell shell;
    const Error err = shell.open("C:\\nicht\\vorhanden.txt");
    CHECK_EQ(err.text(),
             std::string("ShellExecuteW fehlgeschlagen (code 2) f\xc3\xbcr: C:\\nicht\\vorhanden.txt"));
}

WIN_TEST(windowControl)
{
    const WindowHandle w = probeWindow();
    HWND h = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w));
    CHECK(!g_windows.move(w, 300, 220));
    std::this_thread::sleep_for(200ms);
    WindowRect r = g_windows.rect(w);
    CHECK_EQ(r.left, 300);
    CHECK_EQ(r.top, 220);
    CHECK(!g_windows.resize(w, 640, 480));
    std::this_thread::sleep_for(200ms);
    r = g_windows.rect(w);
    CHECK_EQ(r.right - r.left, 640);
    CHECK_EQ(r.bottom - r.top, 480);
    CHECK_EQ(r.left, 300);

    CHECK(!g_windows.setState(w, WindowState::Minimized));
    std::this_thread::sleep_for(200ms);
    CHECK(IsIconic(h));
    CHECK(g_windows.isVisible(w)); // a minimised window stays listed
    CHECK(!g_windows.setState(w, WindowState::Normal));
    std::this_thread::sleep_for(200ms);
    CHECK(!IsIconic(h));
    CHECK(!g_windows.setState(w, WindowState::Maximized));
    std::this_thread::sleep_for(200ms);
    CHECK(IsZoomed(h));
    CHECK(!g_windows.setState(w, WindowState::Normal));
    std::this_thread::sleep_for(200ms);
    CHECK(!IsZoomed(h));
}

WIN_TEST(closeEndsTheProbe)
{
    const WindowHandle w = probeWindow();
    CHECK(!g_windows.postClose(w));
    CHECK_EQ(g_probe->waitFor("closing"), std::string("closing"));
    CHECK(g_probe->exited(5000));
}

int main()
{
    Probe probe;
    if (!probe.start()) {
        std::printf("FAIL!  : the probe window did not start\n");
        return 1;
    }
    g_probe = &probe;
    for (int i = 0; i < 100 && probeWindow() == 0; ++i)
        std::this_thread::sleep_for(20ms);
    return wintest::runAll();
}
