// Saves the configuration and the history in a loop, with content that changes every round, until it
// is killed. Prints "ready" once both files have been written.
#include "config/config.h"
#include "config/history.h"

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    using namespace quorax;
    if (argc != 2) {
        std::fprintf(stderr, "usage: config_save_loop DIR\n");
        return 2;
    }
    const std::filesystem::path dir(argv[1]);
    std::vector<ChatMessage> messages;
    for (long round = 0;; ++round) {
        Config cfg;
        cfg.APIKey = "loop-key";
        cfg.WindowW = round;
        cfg.WakeWord = std::string(static_cast<std::size_t>(round % 3000), 'w');
        if (Error err = cfg.saveTo(dir / "config.json")) {
            std::fprintf(stderr, "%s\n", err.text().c_str());
            return 1;
        }
        messages.push_back(ChatMessage{round % 2 ? "quorax" : "user",
                                       std::string(static_cast<std::size_t>(round % 5000), 'm'),
                                       MessageTime(std::chrono::milliseconds(round))});
        if (messages.size() > 150)
            messages.erase(messages.begin());
        if (Error err = saveHistoryTo(dir / "messages.json", messages)) {
            std::fprintf(stderr, "%s\n", err.text().c_str());
            return 1;
        }
        if (round == 0) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
}
