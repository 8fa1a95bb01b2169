#include "net/tls.h"

#include <mutex>

namespace quorax {
namespace {

std::mutex g_mutex;
QList<QSslCertificate> g_extra;

} // namespace

void prepareTls()
{
    (void)clientTlsConfiguration();
}

QSslConfiguration clientTlsConfiguration()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    std::lock_guard lock(g_mutex);
    if (!g_extra.isEmpty())
        config.addCaCertificates(g_extra);
    return config;
}

void addTrustedCertificatesForTesting(const QList<QSslCertificate>& certificates)
{
    std::lock_guard lock(g_mutex);
    g_extra.append(certificates);
}

} // namespace quorax
