#include "desktop/desktop_halt.h"

#include "core/log.h"
#include "core/text.h"
#include "desktop/desktop.h"

#include <algorithm>

namespace quorax {

namespace {

DesktopResult haltedResult(const DesktopCommand& cmd)
{
    DesktopResult res;
    res.Action = cmd.Action;
    res.RequestID = cmd.RequestID;
    res.Error = kDesktopHaltedError;
    return res;
}

} // namespace

DesktopHalt::DesktopHalt(platform::InputInjector& input, std::function<void(bool busy)> busy)
    : m_input(input), m_busy(std::move(busy))
{}

DesktopResult DesktopHalt::run(const DesktopCommand& cmd, DoneSignal* cancel, const DesktopExecutor& execute)
{
    auto entry = std::make_shared<Running>();
    if (cmd.Action == "hold_key")
        if (Result<std::vector<platform::Key>> keys = comboKeys(cmd.Key))
            entry->keys = std::move(keys).value();
    std::uint64_t id = 0;
    bool first = false;
    {
        std::lock_guard lock(m_mu);
        if (m_halted)
            return haltedResult(cmd);
        id = ++m_nextId;
        first = m_running.empty();
        m_running.emplace(id, entry);
    }
    if (first && m_busy)
        m_busy(true);

    DesktopResult result;
    {
        CancelListener forward(cancel, [&entry] { entry->stop.fire(); });
        result = execute(cmd, &entry->stop);
    }

    bool last = false;
    {
        std::lock_guard lock(m_mu);
        m_running.erase(id);
        last = m_running.empty();
        if (entry->halted) {
            result.Error = kDesktopHaltedError;
        } else {
            noteButtons(cmd, result);
        }
    }
    if (last && m_busy)
        m_busy(false);
    return result;
}

void DesktopHalt::noteButtons(const DesktopCommand& cmd, const DesktopResult& result)
{
    if (!result.Error.empty())
        return;
    const std::string& a = cmd.Action;
    using platform::PointerButton;
    PointerButton button = PointerButton::Left;
    bool down = false;
    if (a == "mouse_down" || a == "mouse_up") {
        button = pointerButton(cmd.Button);
        down = a == "mouse_down";
    } else if (a == "click" || a == "mouse_click" || a == "double_click" || a == "mouse_double_click") {
        button = pointerButton(cmd.Button);
    } else if (a == "triple_click" || a == "drag_and_drop") {
        button = PointerButton::Left;
    } else if (a == "right_click") {
        button = PointerButton::Right;
    } else if (a == "middle_click") {
        button = PointerButton::Middle;
    } else {
        return;
    }
    const auto it = std::find(m_buttonsDown.begin(), m_buttonsDown.end(), button);
    if (down && it == m_buttonsDown.end())
        m_buttonsDown.push_back(button);
    else if (!down && it != m_buttonsDown.end())
        m_buttonsDown.erase(it);
}

bool DesktopHalt::halt()
{
    std::vector<std::shared_ptr<Running>> running;
    std::vector<platform::PointerButton> buttons;
    {
        std::lock_guard lock(m_mu);
        if (m_halted)
            return false;
        m_halted = true;
        for (const auto& [id, entry] : m_running) {
            entry->halted = true;
            running.push_back(entry);
        }
        buttons.swap(m_buttonsDown);
    }
    for (const std::shared_ptr<Running>& entry : running)
        entry->stop.fire();

    std::vector<platform::InputEvent> releases;
    for (platform::PointerButton button : buttons)
        releases.push_back(platform::InputEvent::buttonUp(button));
    for (const std::shared_ptr<Running>& entry : running)
        for (auto it = entry->keys.rbegin(); it != entry->keys.rend(); ++it)
            releases.push_back(platform::InputEvent::keyUp(*it));
    if (!releases.empty())
        m_input.sendInput(releases);
    logf("[desktop] Desktop-Steuerung vom Benutzer angehalten: %zu laufende Befehle beendet, %zu Tasten "
         "und Maustasten losgelassen",
         running.size(), releases.size());
    return true;
}

bool DesktopHalt::resume()
{
    std::lock_guard lock(m_mu);
    if (!m_halted)
        return false;
    m_halted = false;
    logf("[desktop] Desktop-Steuerung fortgesetzt");
    return true;
}

bool DesktopHalt::halted() const
{
    std::lock_guard lock(m_mu);
    return m_halted;
}

std::size_t DesktopHalt::running() const
{
    std::lock_guard lock(m_mu);
    return m_running.size();
}

} // namespace quorax
