#include "core/timing.h"
#include "net/http_api.h"
#include "net/tls.h"
#include "net/ws_client.h"
#include "net/ws_test_support.h"
#include "support/off_thread.h"
#include "support/tls_fixture.h"

#include <QSslServer>
#include <QTcpSocket>
#include <QtTest>

#include <future>

using namespace quorax;
using namespace quorax::test;

namespace {

// A TLS server that answers every HTTP request with 200 and a fixed body.
class HttpsServer : public QObject
{
public:
    explicit HttpsServer(const QSslConfiguration& config)
    {
        server.setSslConfiguration(config);
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QSslServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [s] {
                    if (s->readAll().contains("\r\n\r\n"))
                        s->write(
                            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\n\r\nsicher");
                });
            }
        });
    }
    QSslServer server;
};

} // namespace

// Certificates are checked against the trusted authorities, chain and host name.
class TstTls : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    TestPki m_pki;       // certificate for 127.0.0.1 and localhost
    TestPki m_wrongHost; // certificate for another host, same kind of authority

private slots:
    void initTestCase()
    {
        // TLS handshakes need more than the 50 ms that a scale of 0.01 leaves of 5 s.
        setTimeScaleForTesting(0.1);
        m_pki = makeTestPki(m_dir.path(), "server", "IP:127.0.0.1,DNS:localhost");
        m_wrongHost = makeTestPki(m_dir.path(), "other", "DNS:other.invalid");
        QVERIFY(m_pki.ok && m_wrongHost.ok);
    }

    // Runs first: nothing of the test authority is trusted yet.
    void untrustedCertificateFails()
    {
        QWebSocketServer server(QStringLiteral("tls"), QWebSocketServer::SecureMode);
        server.setSslConfiguration(m_pki.serverConfiguration());
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const std::string url =
            QStringLiteral("wss://127.0.0.1:%1/ws").arg(server.serverPort()).toStdString();
        const Error err = offThread([url] { return testConnection(url); });
        QVERIFY(err);
        QVERIFY2(err.text().find("TLS") != std::string::npos, err.text().c_str());

        WSClient client(configFor(QString::fromStdString(url)));
        Recorder rec;
        rec.install(client);
        client.Start();
        QTRY_VERIFY_WITH_TIMEOUT(rec.attempts() >= 3, 10000);
        client.Stop();
        QCOMPARE(rec.connects(), std::size_t(0));

        HttpsServer https(m_pki.serverConfiguration());
        const std::string base =
            QStringLiteral("https://127.0.0.1:%1/x").arg(https.server.serverPort()).toStdString();
        QVERIFY(!offThread([base] { return quoraxHTTP("GET", base, "k"); }).ok());
    }

    void trustedAuthorityConnects()
    {
        addTrustedCertificatesForTesting({m_pki.ca, m_wrongHost.ca});
        QWebSocketServer server(QStringLiteral("tls"), QWebSocketServer::SecureMode);
        server.setSslConfiguration(m_pki.serverConfiguration());
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QList<QByteArray> texts;
        connect(&server, &QWebSocketServer::newConnection, this, [&] {
            QWebSocket* s = server.nextPendingConnection();
            connect(s, &QWebSocket::textMessageReceived, this,
                    [&](const QString& t) { texts.push_back(t.toUtf8()); });
        });
        const QString url = QStringLiteral("wss://127.0.0.1:%1/ws").arg(server.serverPort());
        const std::string u = url.toStdString();
        const Error err = offThread([u] { return testConnection(u); });
        QVERIFY2(!err, err.text().c_str());

        WSClient client(configFor(url));
        client.Start();
        QTRY_COMPARE(texts.size(), 1);
        QVERIFY(texts[0].contains("\"type\":\"register\""));
        // An https:// address is dialled as wss://.
        const std::string https =
            QStringLiteral("https://localhost:%1/ws").arg(server.serverPort()).toStdString();
        QVERIFY(!offThread([https] { return testConnection(https); }));
    }

    void hostNameIsVerified()
    {
        QWebSocketServer server(QStringLiteral("tls"), QWebSocketServer::SecureMode);
        server.setSslConfiguration(m_wrongHost.serverConfiguration());
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const std::string url =
            QStringLiteral("wss://127.0.0.1:%1/ws").arg(server.serverPort()).toStdString();
        const Error err = offThread([url] { return testConnection(url); });
        QVERIFY(err);
        QVERIFY2(err.text().find("TLS") != std::string::npos, err.text().c_str());
    }

    void httpsRequestWithTrustedAuthority()
    {
        HttpsServer https(m_pki.serverConfiguration());
        const std::string base =
            QStringLiteral("https://127.0.0.1:%1/x").arg(https.server.serverPort()).toStdString();
        const Result<QByteArray> result = offThread([base] { return quoraxHTTP("GET", base, "k"); });
        QVERIFY2(result.ok(), result.error().text().c_str());
        QCOMPARE(*result, QByteArray("sicher"));

        HttpsServer wrong(m_wrongHost.serverConfiguration());
        const std::string other =
            QStringLiteral("https://127.0.0.1:%1/x").arg(wrong.server.serverPort()).toStdString();
        QVERIFY(!offThread([other] { return quoraxHTTP("GET", other, "k"); }).ok());
    }
};

QTEST_GUILESS_MAIN(TstTls)
#include "tst_tls.moc"
