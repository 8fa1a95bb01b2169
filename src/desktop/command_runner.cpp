#include "desktop/command_runner.h"

#include "core/log.h"
#include "desktop/desktop.h"

namespace quorax {

void runDesktopCommand(TaskRunner& tasks, DesktopCommand cmd, DesktopReply reply, DesktopExecutor execute)
{
    if (!execute)
        execute = [](const DesktopCommand& c, DoneSignal* cancel) { return DesktopExecute(c, cancel); };
    // The command stays here until the task has surely started, so that a refused one can be answered.
    auto command = std::make_shared<DesktopCommand>(std::move(cmd));
    const StartedTask started = tasks.start([command, reply, execute = std::move(execute)](
                                                DoneSignal& cancel) { reply(execute(*command, &cancel)); },
                                            kDesktopLane, kMaxDesktopCommands);
    if (started)
        return;
    if (started.refusal == TaskRefusal::Closed) {
        logf("[desktop] Befehl %s verworfen: das Programm endet", command->Action.c_str());
        return;
    }
    DesktopResult refused;
    refused.Action = command->Action;
    refused.RequestID = command->RequestID;
    refused.Error =
        started.refusal == TaskRefusal::NoThread ? kDesktopCommandNoThread : kTooManyDesktopCommands;
    reply(std::move(refused));
}

void prepareDesktopScreenshots(TaskRunner& tasks)
{
    (void)tasks.start(
        [](DoneSignal&) { desktopPrepareScreenshots(platform::nativeDesktopPlatform().screen); },
        kDesktopLane, kMaxDesktopCommands);
}

void releaseDesktopScreenshots(TaskRunner& tasks)
{
    (void)tasks.start(
        [](DoneSignal&) { desktopReleaseScreenshotBuffers(platform::nativeDesktopPlatform().screen); },
        kDesktopLane, kMaxDesktopCommands);
}

} // namespace quorax
