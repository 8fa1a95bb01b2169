#pragma once

#include "desktop/command_runner.h"
#include "platform/desktop.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorax {

// The answer to every desktop command that the user's stop ended or that arrives while halted.
inline constexpr const char* kDesktopHaltedError = "Desktop-Steuerung vom Benutzer angehalten";

// The user's emergency stop of desktop automation. Desktop commands run through it; halt() ends the
// running ones, releases the mouse buttons and keys that automation holds down, and answers every
// later command with kDesktopHaltedError without touching the desktop, until resume(). It also tells
// when automation starts and stops acting. All operations may be called from any thread.
class DesktopHalt
{
public:
    // busy(true) runs when a command begins while none runs, busy(false) when the last running one
    // has ended; on the command's thread, with no lock held. input receives the releases.
    DesktopHalt(platform::InputInjector& input, std::function<void(bool busy)> busy = {});
    DesktopHalt(const DesktopHalt&) = delete;
    DesktopHalt& operator=(const DesktopHalt&) = delete;

    // Runs cmd through execute with a cancel signal that fires when cancel (if given) fires or when
    // the user halts. A command that a halt ended, or that arrives while halted, is answered with
    // kDesktopHaltedError (a halted one at once, without calling execute).
    DesktopResult run(const DesktopCommand& cmd, DoneSignal* cancel, const DesktopExecutor& execute);

    // Halts, in this order: the running commands' cancel signals fire, then every mouse button
    // pressed by mouse_down and not yet released and every key of a running hold_key are released.
    // False (doing nothing) when already halted.
    bool halt();
    // Lets commands run again. False when not halted.
    bool resume();
    bool halted() const;
    // Commands running now.
    std::size_t running() const;

private:
    struct Running
    {
        DoneSignal stop;
        std::vector<platform::Key> keys; // the keys a hold_key holds down
        bool halted = false;             // ended by a halt; guarded by m_mu
    };
    void noteButtons(const DesktopCommand& cmd, const DesktopResult& result);

    platform::InputInjector& m_input;
    std::function<void(bool)> m_busy;
    mutable std::mutex m_mu;
    bool m_halted = false;
    std::uint64_t m_nextId = 0;
    std::map<std::uint64_t, std::shared_ptr<Running>> m_running;
    // Mouse buttons ("left", "right", "middle") that a mouse_down pressed and nothing released since.
    std::vector<platform::PointerButton> m_buttonsDown;
};

} // namespace quorax
