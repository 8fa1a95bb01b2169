#include "core/text.h"
#include "platform/linux/espeak.h"
#include "platform/system_speech.h"

#include <QStandardPaths>

namespace quorax::platform {

std::vector<std::string> espeakArgs(const std::string& voice, const std::string& text)
{
    return {kEspeakProgram,
            "-v",
            voice.empty() ? kEspeakDefaultVoice : voice,
            "-s",
            std::to_string(kEspeakWordsPerMinute),
            "--stdout",
            "--",
            text};
}

std::vector<std::string> parseEspeakVoices(std::string_view listing, bool withMbrola)
{
    std::vector<std::string> german, others;
    bool header = true;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string_view::npos)
            end = listing.size();
        const std::string_view line = listing.substr(start, end - start);
        start = end + 1;
        if (header) { // "Pty Language Age/Gender VoiceName File Other Languages"
            header = false;
            continue;
        }
        const std::vector<std::string_view> cols = splitFields(line);
        if (cols.size() < 5)
            continue;
        const std::string_view language = cols[1], name = cols[3], file = cols[4];
        // Voices of the MBROLA family need the separate mbrola program and its voice data.
        if (!withMbrola && file.starts_with("mb/"))
            continue;
        (language == "de" || language.starts_with("de-") ? german : others).emplace_back(name);
    }
    german.insert(german.end(), others.begin(), others.end());
    return german;
}

Result<LocalSpeech> startLocalSpeech(const std::string& text, const std::string& voiceName, bool)
{
    const std::vector<std::string> argv = espeakArgs(voiceName, text);
    Result<std::shared_ptr<ChildProcess>> started = ChildProcess::start(
        argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), ChildProcess::Output::Capture);
    if (!started)
        return started.error();
    return LocalSpeech{*started, true};
}

std::vector<std::string> listLocalVoices()
{
    using namespace std::chrono_literals;
    const Result<ProcessRun> run = runProcess(kEspeakProgram, {"--voices"}, 10s, std::size_t(1) << 20);
    if (!run || run->timedOut || run->endedBySignal || run->exitCode != 0 || run->output.empty())
        return {};
    const bool mbrola = !QStandardPaths::findExecutable(QStringLiteral("mbrola")).isEmpty();
    return parseEspeakVoices(run->output, mbrola);
}

bool hasSystemRecogniser()
{
    return false;
}

Result<std::string> recogniseWithSystem(const std::filesystem::path&, std::chrono::milliseconds)
{
    return Error("Keine Spracherkennung des Systems vorhanden");
}

} // namespace quorax::platform
