#include "platform/windows/system_speech_windows.h"

#include "platform/files.h"
#include "platform/system_speech.h"
#include "platform/windows/win_scripts.h"

namespace quorax::platform {

namespace {

constexpr const char* kPowerShell = "powershell.exe";
constexpr std::size_t kMaxScriptOutput = 1 << 20;

std::string trimmed(std::string s)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.back()))
        s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && space(s[start]))
        ++start;
    return s.substr(start);
}

} // namespace

std::vector<std::string> powerShellArgs(const std::string& script)
{
    return {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", script};
}

Result<std::shared_ptr<ChildProcess>> startSystemSpeech(const std::string& text, const std::string& voiceName)
{
    const std::string voice = voiceName.empty() ? std::string() : "sapi:" + voiceName;
    return ChildProcess::start(kPowerShell, powerShellArgs(sapiSpeakScript(text, voice)),
                               ChildProcess::Output::Discard);
}

Result<std::shared_ptr<ChildProcess>> startSystemTestVoice(const std::string& voiceName)
{
    const std::string voice = voiceName.empty() ? std::string() : "sapi:" + voiceName;
    return ChildProcess::start(kPowerShell, powerShellArgs(sapiTestVoiceScript(voice)),
                               ChildProcess::Output::Discard);
}

std::vector<std::string> listSystemVoices()
{
    Result<ProcessRun> run = runProcess(kPowerShell, powerShellArgs(sapiListVoicesScript()),
                                        std::chrono::seconds(30), kMaxScriptOutput);
    std::vector<std::string> names;
    if (!run || run->timedOut)
        return names;
    std::size_t start = 0;
    const std::string& out = run->output;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            names.push_back(line);
        start = end + 1;
    }
    return names;
}

Result<std::string> recogniseWithSystem(const std::filesystem::path& wav, std::chrono::milliseconds limit)
{
    Result<ProcessRun> run = runProcess(kPowerShell, powerShellArgs(sapiRecognitionScript(pathText(wav))),
                                        limit, kMaxScriptOutput);
    if (!run)
        return run.error();
    if (run->timedOut)
        return Error("SAPI Timeout (>10s)");
    return trimmed(run->output);
}

// The system voices speak through the system's own sound output and pick the default voice
// themselves when the named one is missing.
Result<LocalSpeech> startLocalSpeech(const std::string& text, const std::string& voiceName, bool sample)
{
    Result<std::shared_ptr<ChildProcess>> started =
        sample ? startSystemTestVoice(voiceName) : startSystemSpeech(text, voiceName);
    if (!started)
        return started.error();
    return LocalSpeech{*started, false};
}

std::vector<std::string> listLocalVoices()
{
    return listSystemVoices();
}

bool hasSystemRecogniser()
{
    return true;
}

} // namespace quorax::platform
