#include "app/desktop_service.h"

#include "config/shared_config.h"
#include "core/gui_thread.h"
#include "core/log.h"
#include "core/timing.h"
#include "desktop/desktop_halt.h"
#include "desktop/desktop_rules.h"
#include "desktop/long_commands.h"
#include "desktop/ui_elements.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/global_hotkey.h"
#include "ui/activity_window.h"
#include "ui/question_window.h"

#include <QTimer>

#include <algorithm>

namespace quorax {
namespace {

// Ctrl+Alt+Shift with this key.
constexpr std::uint16_t kStopKey = 'S';
constexpr std::string_view kStopKeyLane = "stop-key";

DesktopResult refusal(const DesktopCommand& command, std::string error)
{
    DesktopResult r;
    r.Action = command.Action;
    r.RequestID = command.RequestID;
    r.Error = std::move(error);
    return r;
}

} // namespace

DesktopService::DesktopService(std::shared_ptr<SharedConfig> cfg, TaskRunner& tasks, Executor execute,
                               Hooks hooks, std::filesystem::path logFile)
    : m_cfg(std::move(cfg)), m_tasks(tasks), m_execute(std::move(execute)), m_hooks(std::move(hooks))
{
    if (!m_execute)
        m_execute = [](const DesktopCommand& c, DoneSignal*, UiElements&) {
            return refusal(c, "Desktop-Steuerung nicht verfügbar");
        };
    m_halt = std::make_unique<DesktopHalt>(platform::nativeDesktopPlatform().input,
                                           [this](bool busy) { busyChanged(busy); });
    m_longCommands = std::make_unique<LongCommands>();
    m_ui = std::make_unique<UiElements>();
    m_activityLog = std::make_unique<ActivityLog>(std::move(logFile));
    DesktopPermissions::Hooks rules;
    rules.rules = [this] { return m_cfg->read([](const Config& c) { return c.Rules; }); };
    rules.ask = [this](const DesktopQuestion&) { postToThreadOf(this, [this] { showQuestion(); }); };
    rules.withdraw = [this](std::uint64_t) { postToThreadOf(this, [this] { showQuestion(); }); };
    m_permissions = std::make_unique<DesktopPermissions>(std::move(rules), scaled(kQuestionTime));

    m_longCommandsTimer = new QTimer(this);
    m_longCommandsTimer->setSingleShot(true);
    connect(m_longCommandsTimer, &QTimer::timeout, this, [this] { showLongCommands(); });
    m_releaseShots = new QTimer(this);
    m_releaseShots->setSingleShot(true);
    connect(m_releaseShots, &QTimer::timeout, this, [this] {
        if (!m_stopped)
            releaseDesktopScreenshots(m_tasks);
    });
    m_actingLinger = new QTimer(this);
    m_actingLinger->setSingleShot(true);
    connect(m_actingLinger, &QTimer::timeout, this, [this] {
        if (m_halt->running() == 0 && m_hooks.setActing)
            m_hooks.setActing(false);
    });
}

DesktopService::~DesktopService()
{
    delete m_activityWin.data();
    delete m_questionWin.data();
}

ActivityWindow* DesktopService::activityWindow() const
{
    return m_activityWin;
}

QuestionWindow* DesktopService::questionWindow() const
{
    return m_questionWin;
}

void DesktopService::start()
{
    watchStopKey();
    // The buffers the start-up's screenshot set up.
    m_releaseShots->start(scaled(kShotBuffersKept));
}

void DesktopService::stop()
{
    m_stopped = true;
    showQuestion(); // closes an open question
}

void DesktopService::execute(DesktopCommand cmd)
{
    runDesktopCommand(
        m_tasks, std::move(cmd),
        [this](DesktopResult result) {
            // Refused at once (on this thread) or finished in its task: the result goes to the
            // connection of the moment, on the GUI thread.
            postToThreadOf(this, [this, result = std::move(result)] {
                m_releaseShots->start(scaled(kShotBuffersKept));
                if (m_hooks.sendResult)
                    m_hooks.sendResult(result);
            });
        },
        [this](const DesktopCommand& c, DoneSignal* cancel) { return runChecked(c, cancel); });
}

// On the command's task.
DesktopResult DesktopService::runChecked(const DesktopCommand& c, DoneSignal* cancel)
{
    const auto began = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();
    std::string decision = kDecisionAllowed;
    // The user's rules come first: an asked command waits here, within the halt's reach.
    DesktopResult result = m_halt->run(c, cancel, [&](const DesktopCommand& command, DoneSignal* stop) {
        const RuleVerdict verdict = m_permissions->decide(command, stop);
        decision = verdict.Decision;
        if (!verdict.Run)
            return refusal(command, verdict.Error.empty() ? kDesktopHaltedError : verdict.Error);
        const std::uint64_t ticket = m_longCommands->begin(command);
        postToThreadOf(this, [this] { showLongCommands(); });
        DesktopResult done = m_execute(command, stop, *m_ui);
        m_longCommands->end(ticket);
        postToThreadOf(this, [this] { showLongCommands(); });
        return done;
    });
    ActivityEntry entry = makeActivityEntry(
        c, result, began,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    if (entry.Decision != kDecisionCancelled)
        entry.Decision = decision;
    recordActivity(std::move(entry));
    return result;
}

void DesktopService::recordActivity(ActivityEntry entry)
{
    if (m_activityOpen)
        postToThreadOf(this, [this, entry] {
            if (m_activityWin)
                m_activityWin->addEntry(entry);
        });
    m_activityLog->record(std::move(entry));
}

void DesktopService::showQuestion()
{
    const std::optional<DesktopQuestion> q = m_stopped ? std::nullopt : m_permissions->firstQuestion();
    if (m_questionWin && (!q || m_questionWin->questionId() != q->Id)) {
        m_questionWin->withdraw();
        m_questionWin = nullptr;
    }
    if (!q)
        return;
    if (!m_questionWin) {
        auto* win = new QuestionWindow(*q, [this, id = q->Id](QuestionAnswer a) {
            m_permissions->answer(id, a);
            showQuestion();
        });
        m_questionWin = win;
        win->show();
        if (m_hooks.dialogMode && m_hooks.dialogMode() && m_hooks.speak)
            (void)m_tasks.start([speak = m_hooks.speak, text = q->Spoken](DoneSignal&) { speak(text); },
                                "speak-question", 4);
    }
    m_questionWin->setWaitingBehind(static_cast<int>(m_permissions->questionsWaiting()) - 1);
}

void DesktopService::showActivity()
{
    if (m_stopped)
        return;
    if (m_activityWin) {
        if (m_activityWin->isMinimized())
            m_activityWin->showNormal();
        m_activityWin->raise();
        m_activityWin->activateWindow();
        return;
    }
    const std::filesystem::path folder = m_activityLog->path().parent_path();
    auto* win = new ActivityWindow([this, folder] {
        // The desktop's "open" may wait for its helper program: not on the GUI thread.
        (void)m_tasks.start([folder](DoneSignal&) {
            if (Error err = platform::nativeDesktopPlatform().shell.open(platform::pathText(folder)))
                logf("[activity] Ordner nicht geöffnet: %s", err.text().c_str());
        });
    });
    m_activityWin = win;
    m_activityOpen = true;
    connect(win, &QObject::destroyed, this, [this] { m_activityOpen = false; });
    win->show();
    win->activateWindow();
    // Read after the window listens, so that no entry falls between the two.
    const StartedTask read = m_tasks.start([this](DoneSignal&) {
        std::vector<ActivityEntry> entries = m_activityLog->recent(kActivityShown);
        postToThreadOf(this, [this, entries = std::move(entries)] {
            if (m_activityWin)
                m_activityWin->setEntries(entries);
        });
    });
    if (!read)
        win->setEntries({});
}

// ---- the emergency stop and the tray's sign of activity ----

void DesktopService::watchStopKey()
{
    (void)m_tasks.start(
        [this](DoneSignal& cancel) {
            const Error err = platform::watchGlobalHotkey(
                kStopKey,
                [this] {
                    m_stopKeyTaken = true;
                    logf("[desktop] Stopptaste Strg+Alt+Umschalt+S belegt");
                },
                [this] {
                    // The desktop is let go of here and now; the window work follows on the GUI thread.
                    if (m_halt->halt())
                        postToThreadOf(this, [this] {
                            if (m_hooks.stopAgent)
                                m_hooks.stopAgent();
                            m_hooks.status(kHaltedStatus);
                        });
                    else
                        postToThreadOf(this, [this] { resume(); });
                },
                cancel);
            m_stopKeyTaken = false;
            if (err) {
                logf("[desktop] Stopptaste Strg+Alt+Umschalt+S nicht verfügbar: %s", err.text().c_str());
                postToThreadOf(this, [this, text = err.text()] {
                    m_hooks.status("⚠ Die Stopptaste Strg+Alt+Umschalt+S ist nicht verfügbar (" + text +
                                   ") – die Desktop-Steuerung hält dann nur „Abbrechen“ im Chat an");
                });
            }
        },
        kStopKeyLane, 1);
}

bool DesktopService::halted() const
{
    return m_halt->halted();
}

void DesktopService::halt()
{
    if (!m_halt->halt())
        return;
    if (m_hooks.stopAgent)
        m_hooks.stopAgent();
    m_hooks.status(kHaltedStatus);
}

void DesktopService::resume()
{
    if (m_halt->resume())
        m_hooks.status("▶ Desktop-Steuerung fortgesetzt");
}

// On the thread of the command that began or ended.
void DesktopService::busyChanged(bool busy)
{
    postToThreadOf(this, [this, busy] {
        if (!m_hooks.setActing)
            return;
        if (busy) {
            m_actingLinger->stop();
            m_hooks.setActing(true);
        } else if (m_halt->running() == 0) {
            m_actingLinger->start(scaled(kActingLinger));
        }
    });
}

void DesktopService::showLongCommands()
{
    if (m_stopped)
        return;
    std::string line = m_longCommands->text();
    if (!line.empty())
        line += m_stopKeyTaken ? " – anhalten mit Strg+Alt+Umschalt+S" : " – anhalten über das Tray-Menü";
    if (line != m_longCommandsShown) {
        // Leaves the line alone when something else has written it since.
        if (!line.empty() || m_hooks.statusLine() == QString::fromStdString(m_longCommandsShown))
            m_hooks.setStatusLine(line);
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
