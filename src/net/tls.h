#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace quorax {

// TLS settings of every connection the program opens (WebSocket and HTTP): the server certificate is
// verified (chain and host name) against the system's trust store.
QSslConfiguration clientTlsConfiguration();

// Loads Qt's TLS backend and the system's trust store now, on the calling thread: the GUI thread at
// start-up. Otherwise the first connection's thread loads them, and on the Windows build (mingw-w64)
// a thread that ran Qt's plugin loading crashes when it ends: Qt keeps a regular-expression stack in a
// thread_local whose destructor runs after mingw's emulated thread storage has been freed.
void prepareTls();

// Tests trust a certificate authority of their own in addition to the system's.
void addTrustedCertificatesForTesting(const QList<QSslCertificate>& certificates);

} // namespace quorax
