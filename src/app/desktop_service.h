#pragma once

#include "core/task_runner.h"
#include "desktop/activity_log.h"
#include "desktop/command_runner.h"
#include "net/desktop_protocol.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QTimer;

namespace quorax {

class SharedConfig;
class DesktopHalt;
class DesktopPermissions;
class LongCommands;
class QuestionWindow;
class ActivityWindow;
class UiElements;

// The agent's hands: runs its desktop commands as tasks under the user's rules and the emergency stop,
// records every command in the activity log, and shows what belongs to them: the questions of the
// rules, the window "Aktivitäten", the status line of commands that run long and the tray's sign of
// activity. Lives on the GUI thread; its commands and the stop key's watch are tasks that report back
// by posting to it.
class DesktopService : public QObject
{
public:
    // What the service asks of the rest of the program; called on the GUI thread.
    struct Hooks
    {
        // A status message in the chat, and the chat's status line.
        std::function<void(const std::string& text)> status;
        std::function<void(const std::string& text)> setStatusLine;
        std::function<QString()> statusLine;
        // The tray's sign that the agent acts.
        std::function<void(bool acting)> setActing;
        // The emergency stop also ends the agent's running task.
        std::function<void()> stopAgent;
        // A command's result for the server.
        std::function<void(const DesktopResult& result)> sendResult;
        // Speaks a question in dialog mode; called on a task, returns when spoken.
        std::function<void(const std::string& text)> speak;
        std::function<bool()> dialogMode;
    };

    // Carries out one command on this system, with the session's user-interface trees.
    using Executor =
        std::function<DesktopResult(const DesktopCommand& cmd, DoneSignal* cancel, UiElements& ui)>;

    // execute carries out one command on this system (DesktopExecute by default); logFile is the
    // activity log ("activity.jsonl" beside the chat's history).
    DesktopService(std::shared_ptr<SharedConfig> cfg, TaskRunner& tasks, Executor execute, Hooks hooks,
                   std::filesystem::path logFile);
    ~DesktopService() override;

    // Starts the watch of the stop key (Ctrl+Alt+Shift+S).
    void start();
    // From here on no question is shown and no status line written; commands still running end with
    // the task runner.
    void stop();

    // Runs a command of the agent as a task; its result goes to Hooks::sendResult.
    void execute(DesktopCommand cmd);

    // The user's emergency stop of desktop automation (the stop key, the tray's resume entry).
    bool halted() const;
    void halt();
    void resume();
    // Whether the stop key is taken (it may be held by another program).
    bool stopKeyTaken() const { return m_stopKeyTaken; }
    static constexpr const char* kHaltedStatus =
        "⛔ Desktop-Steuerung angehalten – fortsetzen über das Tray-Menü oder Strg+Alt+Umschalt+S";
    // How long the tray shows that the agent acts after its last desktop command ended.
    static constexpr std::chrono::milliseconds kActingLinger{2000};
    // How long the screenshots' buffers (about four times the screen's pixels) are kept after the
    // last command: while the agent works, every screenshot finds them ready; while it does not, the
    // program gives the memory back.
    static constexpr std::chrono::milliseconds kShotBuffersKept{30000};
    // The status line of the command that has run longest (from 10 s on).
    std::string longCommandsLine() const { return m_longCommandsShown; }

    // Opens the window "Aktivitäten" (reading the log in a task), or brings the open one to the front.
    void showActivity();
    ActivityWindow* activityWindow() const;
    ActivityLog& activityLog() const { return *m_activityLog; }
    // How many entries the window "Aktivitäten" reads from the log when it opens.
    static constexpr std::size_t kActivityShown = 500;

    // The rules over desktop commands and the questions they put to the user.
    DesktopPermissions& permissions() const { return *m_permissions; }
    // Shows the oldest waiting question of the rules, or closes the window when none waits. In dialog
    // mode a new question is also spoken.
    void showQuestion();
    QuestionWindow* questionWindow() const;

private:
    DesktopResult runChecked(const DesktopCommand& c, DoneSignal* cancel);
    void recordActivity(ActivityEntry entry);
    void busyChanged(bool busy);
    void showLongCommands();
    void watchStopKey();

    std::shared_ptr<SharedConfig> m_cfg;
    TaskRunner& m_tasks;
    Executor m_execute;
    Hooks m_hooks;
    bool m_stopped = false;

    std::unique_ptr<DesktopHalt> m_halt;
    std::unique_ptr<ActivityLog> m_activityLog;
    std::unique_ptr<DesktopPermissions> m_permissions;
    std::unique_ptr<LongCommands> m_longCommands;
    // The last user-interface tree the agent was given, by which its element ids resolve.
    std::unique_ptr<UiElements> m_ui;
    QPointer<QuestionWindow> m_questionWin;
    QPointer<ActivityWindow> m_activityWin;
    // Whether the window is open: commands tell it of their entries only then (read by tasks).
    std::atomic<bool> m_activityOpen{false};
    QTimer* m_actingLinger = nullptr;
    QTimer* m_releaseShots = nullptr;
    QTimer* m_longCommandsTimer = nullptr; // runs only while a command runs
    std::string m_longCommandsShown;       // the status line showLongCommands set, if any
    std::atomic<bool> m_stopKeyTaken{false};
};

} // namespace quorax
