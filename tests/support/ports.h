#pragma once

#include <QHostAddress>
#include <QTcpServer>

namespace quorax::test {

// A port on 127.0.0.1 that nothing listens on at the moment.
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace quorax::test
