// MCI playback and hidden helper processes, under Wine or Windows.
#include "platform/windows/win_scripts.h"
#include "platform/windows/win_speech.h"
#include "win_test.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace quorax::platform;
using namespace std::chrono_literals;

namespace {

// The fixture's path as Windows sees it (Wine maps the Linux root to drive Z:).
std::string fixturePath()
{
    std::string p = MP3_FIXTURE;
    if (!p.empty() && p[0] == '/')
        p = "Z:" + p;
    return p;
}

} // namespace

WIN_TEST(mciOpenPlayStopClose)
{
    CHECK_EQ(mciSend(mciOpenCommand(fixturePath())), 0ul);
    // Played without waiting, then stopped while it runs, as the stop button does.
    CHECK_EQ(mciSend(std::string("play ") + kMciAlias), 0ul);
    std::this_thread::sleep_for(300ms);
    CHECK_EQ(mciSend(std::string("stop ") + kMciAlias), 0ul);
    CHECK_EQ(mciSend(std::string("close ") + kMciAlias), 0ul);
    // The alias is gone: a second close is an error.
    CHECK(mciSend(std::string("close ") + kMciAlias) != 0ul);
}

WIN_TEST(mciKnowsTheLength)
{
    CHECK_EQ(mciSend(mciOpenCommand(fixturePath())), 0ul);
    CHECK_EQ(mciSend(std::string("set ") + kMciAlias + " time format milliseconds"), 0ul);
    std::string length;
    CHECK_EQ(mciSend(std::string("status ") + kMciAlias + " length", length), 0ul);
    const long ms = std::strtol(length.c_str(), nullptr, 10);
    std::printf("  length %s ms\n", length.c_str());
    CHECK(ms >= 1900 && ms <= 2200); // the fixture is two seconds long
    CHECK_EQ(mciSend(std::string("play ") + kMciAlias + " wait"), 0ul);
    CHECK_EQ(mciSend(std::string("close ") + kMciAlias), 0ul);
}

WIN_TEST(mciMissingFileFails)
{
    CHECK(mciSend(mciOpenCommand("C:/nicht/da.mp3")) != 0ul);
}

WIN_TEST(hiddenProcessOutputAndKill)
{
    HiddenProcess echo;
    CHECK(echo.start(cmdExeCommandLine("echo Hallo & exit 4")));
    CHECK(echo.wait(10s));
    CHECK_EQ(echo.output(), std::string("Hallo \r\n"));
    CHECK_EQ(echo.exitCode(), 4ul);

    HiddenProcess slow;
    CHECK(slow.start(cmdExeCommandLine("ping -n 30 127.0.0.1 >nul")));
    CHECK(!slow.wait(200ms));
    slow.kill();
    CHECK(slow.wait(5s));
}

int main()
{
    return wintest::runAll();
}
