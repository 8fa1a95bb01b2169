#include "stt/download_sources.h"

#include <mutex>

namespace quorax {
namespace {

std::mutex g_sourcesMu;
std::string g_makerOverride;
std::string g_repositoryOverride;

} // namespace

std::string makerDownloadServer()
{
    std::lock_guard lock(g_sourcesMu);
    return g_makerOverride.empty() ? kMakerDownloadServer : g_makerOverride;
}

std::string whisperModelRepository()
{
    std::lock_guard lock(g_sourcesMu);
    return g_repositoryOverride.empty() ? kWhisperModelRepository : g_repositoryOverride;
}

void setDownloadSourcesForTesting(std::string makerServer, std::string modelRepository)
{
    std::lock_guard lock(g_sourcesMu);
    g_makerOverride = std::move(makerServer);
    g_repositoryOverride = std::move(modelRepository);
}

} // namespace quorax
