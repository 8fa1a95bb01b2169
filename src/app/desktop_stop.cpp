// The user's emergency stop of desktop automation and the tray's sign that the agent acts.

#include "app/quorax_app.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/timing.h"
#include "desktop/desktop_halt.h"
#include "desktop/long_commands.h"
#include "platform/global_hotkey.h"
#include "ui/chat_widget.h"
#include "ui/tray_icon.h"

#include <QTimer>

namespace quorax {

namespace {

// Ctrl+Alt+Shift with this key.
constexpr std::uint16_t kStopKey = 'S';
constexpr std::string_view kStopKeyLane = "stop-key";

} // namespace

void QuoraxApp::startStopKey()
{
    m_longCommandsTimer = new QTimer(this);
    m_longCommandsTimer->setSingleShot(true);
    connect(m_longCommandsTimer, &QTimer::timeout, this, [this] { showLongCommands(); });
    m_actingLinger = new QTimer(this);
    m_actingLinger->setSingleShot(true);
    connect(m_actingLinger, &QTimer::timeout, this, [this] {
        if (m_tray && m_desktopHalt->running() == 0)
            m_tray->setActing(false);
    });
    (void)m_tasks->start(
        [this](DoneSignal& cancel) {
            const Error err = platform::watchGlobalHotkey(
                kStopKey,
                [this] {
                    m_stopKeyTaken = true;
                    logf("[desktop] Stopptaste Strg+Alt+Umschalt+S belegt");
                },
                [this] {
                    // The desktop is let go of here and now; the window work follows on the GUI thread.
                    if (m_desktopHalt->halt())
                        postToThreadOf(this, [this] {
                            onStopAgent();
                            status(kDesktopHaltedStatus);
                        });
                    else
                        postToThreadOf(this, [this] { resumeDesktop(); });
                },
                cancel);
            m_stopKeyTaken = false;
            if (err) {
                logf("[desktop] Stopptaste Strg+Alt+Umschalt+S nicht verfügbar: %s", err.text().c_str());
                postToThreadOf(this, [this, text = err.text()] {
                    status("⚠ Die Stopptaste Strg+Alt+Umschalt+S ist nicht verfügbar (" + text +
                           ") – die Desktop-Steuerung hält dann nur „Abbrechen“ im Chat an");
                });
            }
        },
        kStopKeyLane, 1);
}

bool QuoraxApp::desktopHalted() const
{
    return m_desktopHalt->halted();
}

void QuoraxApp::haltDesktop()
{
    if (!m_desktopHalt->halt())
        return;
    onStopAgent();
    status(kDesktopHaltedStatus);
}

void QuoraxApp::resumeDesktop()
{
    if (m_desktopHalt->resume())
        status("▶ Desktop-Steuerung fortgesetzt");
}

void QuoraxApp::desktopBusyChanged(bool busy)
{
    postToThreadOf(this, [this, busy] {
        if (!m_tray)
            return;
        if (busy) {
            m_actingLinger->stop();
            m_tray->setActing(true);
        } else if (m_desktopHalt->running() == 0) {
            m_actingLinger->start(scaled(kActingLinger));
        }
    });
}

void QuoraxApp::showLongCommands()
{
    if (!m_longCommandsTimer || m_shutDown)
        return;
    std::string line = m_longCommands->text();
    if (!line.empty())
        line += m_stopKeyTaken ? " – anhalten mit Strg+Alt+Umschalt+S" : " – anhalten über das Tray-Menü";
    if (line != m_longCommandsShown) {
        // Leaves the line alone when something else has written it since.
        if (!line.empty() || m_chat->statusText() == QString::fromStdString(m_longCommandsShown))
            m_chat->SetStatus(line);
        m_longCommandsShown = line;
    }
    const LongCommands::Clock::time_point next = m_longCommands->nextChange();
    if (next == LongCommands::Clock::time_point::max()) {
        m_longCommandsTimer->stop();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - LongCommands::Clock::now());
    m_longCommandsTimer->start(std::max(wait, std::chrono::milliseconds(0)));
}

} // namespace quorax
