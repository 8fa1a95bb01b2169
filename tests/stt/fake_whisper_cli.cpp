// Stands in for whisper.cpp's command-line program. Accepts exactly
//     -m MODEL -l de --no-timestamps -f WAV
// with an existing model and a WAV file, and standard input from the null device; otherwise it prints
// "ARGUMENTFEHLER: …" as its transcript, so that a test comparing the text fails.
//
// Control keys: cli_mode = ok (default) | delay | hang | flood | crash; text = the transcript;
// delay_ms = the pause of mode delay; log = file that receives "cli PID MODEL WAV".

#include "fake_whisper_common.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv)
{
    const auto control = fake::readControl();

    std::string problem;
    if (argc != 8)
        problem = "Anzahl der Argumente";
    else if (std::strcmp(argv[1], "-m") != 0 || std::strcmp(argv[3], "-l") != 0 ||
             std::strcmp(argv[4], "de") != 0 || std::strcmp(argv[5], "--no-timestamps") != 0 ||
             std::strcmp(argv[6], "-f") != 0)
        problem = "Argumente";
    else if (!fake::fileExists(argv[2]))
        problem = "Modell fehlt";
    else if (!fake::fileExists(argv[7]))
        problem = "WAV fehlt";
    else if (!fake::stdinIsNullDevice())
        problem = "Standardeingabe ist nicht /dev/null";
    if (problem.empty()) {
        std::ifstream wav(argv[7], std::ios::binary);
        char head[12] = {};
        wav.read(head, sizeof head);
        if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
            problem = "keine WAV-Datei";
    }
    fake::appendLog(control, "cli " + std::to_string(::getpid()) + " " + (argc > 2 ? argv[2] : "-") + " " +
                                 (argc > 7 ? argv[7] : "-"));
    if (!problem.empty()) {
        std::printf("ARGUMENTFEHLER: %s\n", problem.c_str());
        return 2;
    }

    const std::string mode = fake::value(control, "cli_mode", "ok");
    const std::string text = fake::value(control, "text", "Hallo Welt");
    if (mode == "delay")
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::atoi(fake::value(control, "delay_ms").c_str())));
    if (mode == "hang") {
        for (;;)
            ::pause();
    }
    if (mode == "crash") {
        std::fflush(stdout);
        std::abort();
    }
    if (mode == "flood") {
        // Far more than any transcript: the reader must keep draining and stay within its bound.
        const std::string block(65536, 'x');
        for (int i = 0; i < 128; ++i)
            std::fwrite(block.data(), 1, block.size(), stdout);
    }
    std::printf(" %s\n", text.c_str());
    return 0;
}
