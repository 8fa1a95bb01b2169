#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace quorax {

// TLS settings of every connection the program opens (WebSocket and HTTP): the server certificate is
// verified (chain and host name) against the system's trust store.
QSslConfiguration clientTlsConfiguration();

// Tests trust a certificate authority of their own in addition to the system's.
void addTrustedCertificatesForTesting(const QList<QSslCertificate>& certificates);

} // namespace quorax
