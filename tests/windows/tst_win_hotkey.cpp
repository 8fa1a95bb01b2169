// The stop key's registration: taken, pressed through the input queue, refused to a second taker,
// and given back.
#include "platform/global_hotkey.h"
#include "win_test.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace quorax;
using namespace quorax::platform;
using namespace std::chrono_literals;

namespace {

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 5000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Tries to take the key once and gives it back at once; true when it could be taken.
bool canTake(std::uint16_t vk)
{
    DoneSignal done;
    done.fire();
    bool ready = false;
    const Error err = watchGlobalHotkey(
        vk, [&] { ready = true; }, [] {}, done);
    return !err.failed() && ready;
}

void sendCombo(WORD vk)
{
    const WORD keys[] = {VK_CONTROL, VK_MENU, VK_SHIFT, vk};
    INPUT in[8] = {};
    for (int i = 0; i < 4; ++i) {
        in[i].type = INPUT_KEYBOARD;
        in[i].ki.wVk = keys[i];
        in[7 - i].type = INPUT_KEYBOARD;
        in[7 - i].ki.wVk = keys[i];
        in[7 - i].ki.dwFlags = KEYEVENTF_KEYUP;
    }
    SendInput(8, in, sizeof(INPUT));
}

} // namespace

WIN_TEST(stopKeyIsTakenPressedAndGivenBack)
{
    DoneSignal done;
    std::atomic<bool> ready{false};
    std::atomic<int> presses{0};
    Error result;
    std::thread watcher([&] {
        result = watchGlobalHotkey(
            'S', [&] { ready = true; }, [&] { ++presses; }, done);
    });
    CHECK(waitUntil([&] { return ready.load(); }));

    // Held: nobody else gets it.
    CHECK(!canTake('S'));

    sendCombo('S');
    CHECK(waitUntil([&] { return presses.load() == 1; }));
    // Without every modifier it is an ordinary key.
    INPUT plain[2] = {};
    plain[0].type = plain[1].type = INPUT_KEYBOARD;
    plain[0].ki.wVk = plain[1].ki.wVk = 'S';
    plain[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, plain, sizeof(INPUT));
    sendCombo('S');
    CHECK(waitUntil([&] { return presses.load() == 2; }));
    std::this_thread::sleep_for(200ms);
    CHECK_EQ(presses.load(), 2);

    done.fire();
    watcher.join();
    CHECK(!result.failed());
    CHECK(canTake('S'));
}

WIN_TEST(onlyLettersAndDigits)
{
    CHECK(canTake('7'));
    CHECK(!canTake(VK_F1));
    CHECK(!canTake(VK_SPACE));
}

int main()
{
    return wintest::runAll();
}
