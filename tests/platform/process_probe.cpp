// A program that starts "sleep 60" the way its argument names, from a thread that ends at once, prints
// the sleep's process number and then waits to be killed:
//     process_probe ends-with-program | outlives-program | shell
// "shell" runs it as a command of the agent's shell ("exec sleep 60", so that the shell becomes the
// sleep).

#include "platform/linux/desktop_linux.h"
#include "platform/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace quorax;

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    std::shared_ptr<platform::ChildProcess> child;
    std::thread shellThread;
    if (mode == "shell") {
        // The shell's run lasts as long as the command: it goes on while this program is killed.
        shellThread = std::thread([] {
            platform::PosixShell shell;
            shell.run(
                "echo $$; exec sleep 60",
                [](std::string_view out) {
                    std::fwrite(out.data(), 1, out.size(), stdout);
                    std::fflush(stdout);
                },
                nullptr);
        });
    } else if (mode == "ends-with-program" || mode == "outlives-program") {
        std::thread starter([&] {
            Result<std::shared_ptr<platform::ChildProcess>> started =
                platform::ChildProcess::start("sleep", {"60"}, platform::ChildProcess::Output::Discard,
                                              {.endsWithProgram = mode == "ends-with-program"});
            if (started)
                child = *started;
        });
        starter.join();
        if (!child)
            return 2;
        std::printf("%d\n", child->pid());
        std::fflush(stdout);
    } else {
        return 2;
    }
    for (;;)
        ::pause();
}
