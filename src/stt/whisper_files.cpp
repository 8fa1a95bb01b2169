#include "stt/whisper_files.h"

#include "platform/app_dir.h"
#include "platform/programs.h"
#include "stt/download_sources.h"

#include <atomic>

namespace quorax {
namespace {

constexpr int kDefaultServerPort = 15748;
constexpr const char* kSttFolder = "speech-to-text";

std::atomic<int> g_portOverride{0};

} // namespace

std::filesystem::path exeDir()
{
    std::filesystem::path dir = appDir();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

std::filesystem::path sttDir()
{
    return exeDir() / kSttFolder;
}

std::string whisperServerProgram()
{
    return platform::programFileName(kWhisperServerStem);
}

std::vector<std::string> whisperCLIPrograms()
{
    std::vector<std::string> names;
    for (std::string_view stem : kWhisperCLIStems)
        names.push_back(platform::programFileName(stem));
    return names;
}

std::string whisperArchiveName()
{
    return "whisper-bin-" + std::string(platform::kDownloadPlatformTag) + ".zip";
}

int whisperServerPort()
{
    const int port = g_portOverride.load();
    return port > 0 ? port : kDefaultServerPort;
}

void setWhisperServerPortForTesting(int port)
{
    g_portOverride.store(port);
}

std::vector<STTModelDef> sttModelTable()
{
    const std::string repo = whisperModelRepository();
    const std::string maker = makerDownloadServer();
    return {
        {"Tiny (~75 MB)", "ggml-tiny.bin", repo + "/ggml-tiny.bin", 75,
         "Schnellstes Modell, begrenzte Genauigkeit"},
        {"Base (~142 MB)", "ggml-base.bin", repo + "/ggml-base.bin", 142,
         "Gute Balance zwischen Geschwindigkeit und Qualität"},
        {"Small (~466 MB)", "ggml-small.bin", maker + "/downloads/ggml-small.bin", 466,
         "Empfohlen – Standard für Deutsch"},
        {"Medium (~1,5 GB)", "ggml-medium.bin", repo + "/ggml-medium.bin", 1500,
         "Höhere Genauigkeit, deutlich langsamer"},
    };
}

} // namespace quorax
