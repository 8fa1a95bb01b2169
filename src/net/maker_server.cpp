#include "net/maker_server.h"

#include <mutex>

namespace quorax {
namespace {

std::mutex g_mu;
std::string g_override;

} // namespace

std::string makerDownloadServer()
{
    std::lock_guard lock(g_mu);
    return g_override.empty() ? kMakerDownloadServer : g_override;
}

void setMakerDownloadServerForTesting(std::string address)
{
    std::lock_guard lock(g_mu);
    g_override = std::move(address);
}

} // namespace quorax
