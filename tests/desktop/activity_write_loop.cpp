// Records desktop commands in an activity log with a small size limit, as fast as it can, until it
// is killed. Prints "ready" once the first entry is on disk.
#include "desktop/activity_log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    using namespace quorax;
    if (argc != 3) {
        std::fprintf(stderr, "usage: activity_write_loop FILE MAX_BYTES\n");
        return 2;
    }
    ActivityLog log(argv[1], std::strtoull(argv[2], nullptr, 10));
    for (long round = 0;; ++round) {
        DesktopCommand cmd;
        cmd.Action = "shell_exec";
        cmd.RequestID = "loop-" + std::to_string(round);
        // Lines of different lengths, so that a kill can meet any point of one.
        cmd.Cmd = "echo " + std::string(static_cast<std::size_t>(round % 700), 'x');
        DesktopResult res;
        res.Output = "x";
        log.record(
            makeActivityEntry(cmd, res, std::chrono::system_clock::now(), std::chrono::milliseconds(round)));
        if (round % 20 == 0)
            log.flush(); // the queue stays short: every line reaches the file soon
        if (round == 0) {
            log.flush();
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
}
