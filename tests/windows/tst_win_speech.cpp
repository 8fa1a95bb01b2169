// MCI playback and hidden helper processes, under Wine or Windows.
#include "platform/windows/system_speech_windows.h"
#include "platform/windows/win_scripts.h"
#include "platform/windows/win_speech.h"
#include "win_test.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace quorax;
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

namespace {

std::string readText(const char* name)
{
    std::string out;
    if (FILE* f = std::fopen(name, "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

} // namespace

// The scripts reach PowerShell whole through the standard argument parser, quotes and line feeds
// included, and the answers come back trimmed, a timeout as its own error.
WIN_TEST(recognitionThroughPowerShell)
{
    const std::string wav = "C:/Temp/O'Brien \"x\"/quorax-stt-1.wav";
    Result<std::string> text = recogniseWithSystem(wav);
    CHECK(text.ok());
    CHECK_EQ(text.ok() ? *text : std::string("?"), std::string("Hallo Welt"));
    CHECK_EQ(readText("powershell_script.txt"), sapiRecognitionScript(wav));

    std::fclose(std::fopen("powershell_hang", "wb"));
    const auto start = std::chrono::steady_clock::now();
    text = recogniseWithSystem(wav, 500ms);
    std::remove("powershell_hang");
    CHECK_EQ(text.error().text(), std::string("SAPI Timeout (>10s)"));
    CHECK(std::chrono::steady_clock::now() - start < 8s);
}

WIN_TEST(voicesAndSpeechThroughPowerShell)
{
    const std::vector<std::string> voices = listSystemVoices();
    CHECK_EQ(voices.size(), std::size_t(2));
    if (voices.size() == 2) {
        CHECK_EQ(voices[0], std::string("Microsoft Hedda Desktop"));
        CHECK_EQ(voices[1], std::string("Microsoft Katja"));
    }
    const std::string text = "Das ist's: \"Gr\xc3\xbc\xc3\x9f"
                             "e\"\nneue Zeile \xf0\x9f\x98\x80";
    Result<std::shared_ptr<ChildProcess>> speaking = startSystemSpeech(text, "Microsoft Katja");
    CHECK(speaking.ok());
    if (speaking.ok())
        CHECK((*speaking)->waitForExit(10s));
    CHECK_EQ(readText("powershell_script.txt"), sapiSpeakScript(text, "sapi:Microsoft Katja"));
    Result<std::shared_ptr<ChildProcess>> sample = startSystemTestVoice("");
    if (sample.ok())
        CHECK((*sample)->waitForExit(10s));
    CHECK_EQ(readText("powershell_script.txt"), sapiTestVoiceScript(""));
}

int main()
{
    return wintest::runAll();
}
