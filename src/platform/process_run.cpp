#include "platform/captured_output.h"
#include "platform/child_outputs.h"
#include "platform/files.h"
#include "platform/process.h"

#include <algorithm>
#include <climits>

namespace quorax::platform {

Result<ProcessRun> runProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit, std::size_t maxOutput, DoneSignal* cancel,
                              const ChildProcess::Options& options)
{
    using Clock = std::chrono::steady_clock;
    Result<std::shared_ptr<ChildProcess>> started =
        ChildProcess::start(program, args, ChildProcess::Output::CaptureSeparately, options);
    if (!started)
        return started.error();
    const std::shared_ptr<ChildProcess> child = *started;
    // A cancel kills the program (and what it started); its output then ends.
    const CancelListener onCancel(cancel, [child] { child->kill(); });

    const auto deadline = Clock::now() + limit;
    const auto remaining = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    };
    const auto readError = [&](int err) {
        return Error("Ausgabe von " + program.string() + ": " + systemErrorText(err));
    };

    ProcessRun run;
    CapturedOutput output(maxOutput, 0);
    CapturedOutput errors(ProcessRun::kErrorsHead, ProcessRun::kErrorsTail);
    CapturedOutput* sinks[2] = {&output, &errors};
    // Both outputs are read as they come until both have ended: the program and everything it started
    // with them have closed them. No periodic wake is needed for a cancel: it kills the program, which
    // ends both outputs.
    ChildOutputs outputs(*child);
    const ChildOutputs::Stream streams[2] = {ChildOutputs::Output, ChildOutputs::Errors};
    char buf[65536];
    while (outputs.open(ChildOutputs::Output) || outputs.open(ChildOutputs::Errors)) {
        const std::chrono::milliseconds left = remaining();
        if (left.count() <= 0) {
            run.timedOut = true;
            break;
        }
        if (const int err =
                outputs.wait(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(INT_MAX))))
            return readError(err);
        for (const ChildOutputs::Stream stream : streams) {
            const ChildOutputs::Chunk chunk = outputs.read(stream, buf, sizeof buf);
            if (chunk.error)
                return readError(chunk.error);
            if (chunk.size > 0)
                sinks[stream]->append(buf, chunk.size);
        }
    }
    run.output = output.text();
    run.truncated = output.truncated();
    run.errors = errors.text();

    // The output has ended; the program may still need a moment to exit.
    if (!run.timedOut) {
        const std::chrono::milliseconds left = remaining();
        if (left.count() <= 0 || !child->waitForExit(left))
            run.timedOut = true;
    }
    run.cancelled = cancel && cancel->fired();
    if (run.timedOut) {
        child->kill();
        child->waitForExit(std::chrono::seconds(10));
        return run;
    }
    run.endedBySignal = child->endedBySignal();
    run.exitSignal = child->exitSignal();
    run.exitCode = child->exitCode();
    return run;
}

} // namespace quorax::platform
