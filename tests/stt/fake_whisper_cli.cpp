// Stands in for whisper.cpp's command-line program, as the real one behaves:
// - an argument it does not know: "error: unknown argument: …" and the usage on standard error, exit
//   status 0, nothing on standard output;
// - an input file that does not exist: "error: input file not found '…'", then "error: no input files
//   specified" and the usage, exit status 2;
// - a model that cannot be opened or does not begin with the ggml magic: the loader's lines and
//   "error: failed to initialize whisper context", exit status 3;
// - a file that is no WAV file: "error: failed to read audio file '…'", exit status 0;
// - otherwise the transcript on standard output, the segments one after the other on one line, each
//   with its leading blank; progress and timings on standard error also on success.
// The client's contract is exactly
//     -m MODEL -l de --no-timestamps -f WAV
// with standard input from the null device; arguments the real program would accept but that break the
// contract give "ARGUMENTFEHLER: …" on standard output and exit status 2, so that a test fails.
//
// Control keys: cli_mode = ok (default) | delay | hang | flood | crash; text or segments (see
// fake::segments); delay_ms = the pause of mode delay; cli_unknown = an argument this version does not
// know (as an older whisper-cli); log = file that receives "cli PID MODEL WAV".

#include "fake_whisper_common.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void printUsage(const char* program)
{
    std::fprintf(stderr,
                 "\nusage: %s [options] file0 file1 ...\n"
                 "supported audio formats: flac, mp3, ogg, wav\n\n"
                 "options:\n"
                 "  -h,        --help              [default] show this help message and exit\n"
                 "  -t N,      --threads N         [2      ] number of threads to use during computation\n"
                 "  -d  N,     --duration N        [0      ] duration of audio to process in milliseconds\n"
                 "  -otxt,     --output-txt        [false  ] output result in a text file\n"
                 "  -nt,       --no-timestamps     [false  ] do not print timestamps\n"
                 "  -l LANG,   --language LANG     [en     ] spoken language ('auto' for auto-detect)\n"
                 "  -m FNAME,  --model FNAME       [models/ggml-base.en.bin] model path\n"
                 "  -f FNAME,  --file FNAME        [       ] input audio file path\n"
                 "  -ng,       --no-gpu            [false  ] disable GPU\n\n",
                 program);
}

void printTimings()
{
    std::fprintf(stderr, "\nwhisper_print_timings:     load time =    41.52 ms\n"
                         "whisper_print_timings:     mel time =     6.10 ms\n"
                         "whisper_print_timings:   encode time =  1544.85 ms /     1 runs\n"
                         "whisper_print_timings:    total time =  1774.10 ms\n");
}

bool isWav(const std::string& path)
{
    std::ifstream wav(path, std::ios::binary);
    char head[12] = {};
    wav.read(head, sizeof head);
    return wav && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!fake::libraryLoaded())
        return 1;
    const auto control = fake::readControl();
    fake::appendLog(control, "cli " + std::to_string(::getpid()) + " " + (argc > 2 ? argv[2] : "-") + " " +
                                 (argc > 7 ? argv[7] : "-"));

    // The real program's parsing: known arguments take their values, anything else beginning with "-"
    // ends the program.
    std::string model, language, input;
    bool noTimestamps = false;
    const std::string unknown = fake::value(control, "cli_unknown");
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == unknown || (arg.starts_with('-') && arg != "-m" && arg != "-l" &&
                               arg != "--no-timestamps" && arg != "-nt" && arg != "-f")) {
            std::fprintf(stderr, "error: unknown argument: %s\n", arg.c_str());
            printUsage(argv[0]);
            return 0;
        }
        if (arg == "-m" && hasValue)
            model = argv[++i];
        else if (arg == "-l" && hasValue)
            language = argv[++i];
        else if (arg == "-f" && hasValue)
            input = argv[++i];
        else if (arg == "--no-timestamps" || arg == "-nt")
            noTimestamps = true;
        else
            input = arg;
    }

    std::string problem;
    if (argc != 8 || std::strcmp(argv[1], "-m") != 0 || std::strcmp(argv[3], "-l") != 0 ||
        std::strcmp(argv[5], "--no-timestamps") != 0 || std::strcmp(argv[6], "-f") != 0)
        problem = "Argumente";
    else if (language != "de" || !noTimestamps)
        problem = "Sprache oder Zeitmarken";
    else if (!fake::stdinIsNullDevice())
        problem = "Standardeingabe ist nicht /dev/null";
    if (!problem.empty()) {
        std::printf("ARGUMENTFEHLER: %s\n", problem.c_str());
        return 2;
    }

    if (!fake::fileExists(input)) {
        std::fprintf(stderr, "error: input file not found '%s'\nerror: no input files specified\n",
                     input.c_str());
        printUsage(argv[0]);
        return 2;
    }
    if (!fake::loadModel(model)) {
        std::fprintf(stderr, "error: failed to initialize whisper context\n");
        return 3;
    }
    if (!isWav(input)) {
        std::fprintf(stderr, "error: failed to read audio file '%s'\n", input.c_str());
        printTimings();
        return 0;
    }
    std::fprintf(
        stderr,
        "\nmain: processing '%s' (16000 samples, 1.0 sec), 2 threads, 1 processors, 5 beams + best of "
        "5, lang = de, task = transcribe, timestamps = 0 ...\n\n",
        input.c_str());

    const std::string mode = fake::value(control, "cli_mode", "ok");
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
    const std::vector<std::string> segments = fake::segments(control);
    for (const std::string& segment : segments)
        std::printf(" %s", segment.c_str());
    if (!segments.empty())
        std::printf("\n");
    std::fflush(stdout);
    printTimings();
    return 0;
}
