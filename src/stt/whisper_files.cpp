#include "stt/whisper_files.h"

#include "platform/app_dir.h"
#include "platform/programs.h"
#include "stt/download_sources.h"

#include <atomic>
#include <map>
#include <mutex>

namespace quorax {
namespace {

constexpr int kDefaultServerPort = 15748;
constexpr const char* kSttFolder = "speech-to-text";

std::atomic<int> g_portOverride{0};

} // namespace

std::filesystem::path sttDir()
{
    return appDataDir() / kSttFolder;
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

int preferredWhisperServerPort()
{
    const int port = g_portOverride.load();
    return port > 0 ? port : kDefaultServerPort;
}

void setWhisperServerPortForTesting(int port)
{
    g_portOverride.store(port);
}

namespace {

std::mutex g_sha1Mu;
std::map<std::string, std::string, std::less<>> g_sha1Overrides;

} // namespace

std::string modelSha1(const std::string& filename)
{
    {
        std::lock_guard lock(g_sha1Mu);
        if (auto it = g_sha1Overrides.find(filename); it != g_sha1Overrides.end())
            return it->second;
    }
    // The digests the whisper.cpp model repository publishes for its files.
    static const std::map<std::string, std::string, std::less<>> published = {
        {"ggml-tiny.bin", "bd577a113a864445d4c299885e0cb97d4ba92b5f"},
        {"ggml-base.bin", "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
        {"ggml-small.bin", "55356645c2b361a969dfd0ef2c5a50d530afd8d5"},
        {"ggml-medium.bin", "fd9727b6e1217c2f614f9b698455c4ffd82463b4"},
    };
    const auto it = published.find(filename);
    return it == published.end() ? std::string() : it->second;
}

void setModelSha1ForTesting(const std::string& filename, std::string sha1)
{
    std::lock_guard lock(g_sha1Mu);
    if (sha1.empty())
        g_sha1Overrides.erase(filename);
    else
        g_sha1Overrides[filename] = std::move(sha1);
}

std::vector<STTModelDef> sttModelTable()
{
    const std::string repo = whisperModelRepository();
    const std::string maker = makerDownloadServer();
    return {
        {"Tiny (~75 MB)", "ggml-tiny.bin", repo + "/ggml-tiny.bin", 75,
         "Schnellstes Modell, begrenzte Genauigkeit", modelSha1("ggml-tiny.bin")},
        {"Base (~142 MB)", "ggml-base.bin", repo + "/ggml-base.bin", 142,
         "Gute Balance zwischen Geschwindigkeit und Qualität", modelSha1("ggml-base.bin")},
        {"Small (~466 MB)", "ggml-small.bin", maker + "/downloads/ggml-small.bin", 466,
         "Empfohlen – Standard für Deutsch", modelSha1("ggml-small.bin")},
        {"Medium (~1,5 GB)", "ggml-medium.bin", repo + "/ggml-medium.bin", 1500,
         "Höhere Genauigkeit, deutlich langsamer", modelSha1("ggml-medium.bin")},
    };
}

} // namespace quorax
