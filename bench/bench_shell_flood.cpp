// What a command that writes without end costs the program: `yes` runs under shell_exec for a few
// seconds and is then stopped, as the stop key would; measured is this process's own CPU time (all
// its threads, not the command's), in percent of one core:
//   bounded:   shell_exec as the program runs it (output past its bound dropped unread);
//   read-all:  every byte read and thrown away by the reader, for comparison.
//   build/bench/bench_shell_flood [SECONDS]   (default 5)
#include "cpu_time.h"
#include "desktop/desktop.h"
#include "platform/linux/desktop_linux.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace quorax;

namespace {

// Runs fn with a cancel signal that fires after seconds; returns the CPU share over that time.
template <typename Fn>
double measure(int seconds, Fn fn)
{
    DoneSignal cancel;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        cancel.fire();
    });
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = processCpuSeconds();
    fn(cancel);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = processCpuSeconds() - cpu0;
    stopper.join();
    return cpu / wall * 100;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    platform::PosixShell shell;
    std::string answer;
    const double bounded = measure(
        seconds, [&](DoneSignal& cancel) { answer = desktopShellExec(shell, "yes", &cancel).Output; });
    std::uint64_t bytes = 0;
    const double readAll = measure(seconds, [&](DoneSignal& cancel) {
        shell.run(
            "yes", [&](std::string_view chunk) { bytes += chunk.size(); }, &cancel);
    });
    std::printf("yes under shell_exec, %d s each, CPU of this process in %% of one core:\n", seconds);
    std::printf("  bounded (as the program runs it)  %6.2f %%   answer ends: %s\n", bounded,
                answer.substr(answer.rfind('[')).c_str());
    std::printf("  read-all (for comparison)         %6.2f %%   %.1f GB read\n", readAll,
                double(bytes) / 1e9);
    return 0;
}
