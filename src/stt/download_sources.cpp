#include "stt/download_sources.h"

#include <mutex>

namespace quorax {
namespace {

std::mutex g_sourcesMu;
std::string g_repositoryOverride;

} // namespace

std::string whisperModelRepository()
{
    std::lock_guard lock(g_sourcesMu);
    return g_repositoryOverride.empty() ? kWhisperModelRepository : g_repositoryOverride;
}

void setDownloadSourcesForTesting(std::string makerServer, std::string modelRepository)
{
    setMakerDownloadServerForTesting(std::move(makerServer));
    std::lock_guard lock(g_sourcesMu);
    g_repositoryOverride = std::move(modelRepository);
}

} // namespace quorax
