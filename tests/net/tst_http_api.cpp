#include "core/timing.h"
#include "net/http_api.h"
#include "net/ws_test_support.h"
#include "support/http_test_server.h"
#include "support/off_thread.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <future>

using namespace quorax;
using namespace quorax::test;

namespace {

std::string str(const QByteArray& b)
{
    return b.toStdString();
}

} // namespace

class TstHttpApi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setTimeScaleForTesting(0.01); }

    void getSendsTheKeyAndNoContentType()
    {
        HttpTestServer server([](const HttpRequest&) {
            return HttpResponse{200, "[{\"name\":\"de-DE-Anna\"}]", "application/json"};
        });
        const Result<QByteArray> result =
            quoraxHTTP("GET", str(server.baseUrl() + "/api/tts/voices"), "geheim-123");
        QVERIFY2(result.ok(), result.error().text().c_str());
        QCOMPARE(*result, QByteArray("[{\"name\":\"de-DE-Anna\"}]"));
        const auto requests = server.requests();
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].path, QByteArray("/api/tts/voices"));
        QCOMPARE(requests[0].headers.value("x-api-key"), QByteArray("geheim-123"));
        QVERIFY(!requests[0].headers.contains("content-type"));
    }

    void emptyKeyIsStillSent()
    {
        HttpTestServer server([](const HttpRequest&) { return HttpResponse{200, "x"}; });
        QVERIFY(quoraxHTTP("GET", str(server.baseUrl() + "/"), "").ok());
        const auto requests = server.requests();
        QVERIFY(requests[0].headers.contains("x-api-key"));
        QCOMPARE(requests[0].headers.value("x-api-key"), QByteArray());
    }

    void postSendsJson()
    {
        HttpTestServer server([](const HttpRequest&) { return HttpResponse{200, "ID3mp3"}; });
        const std::string body = "{\"text\":\"Grüße \\u003cdu\\u003e\",\"voice\":\"de-DE-Anna\"}";
        const Result<QByteArray> result = quoraxHTTP("POST", str(server.baseUrl() + "/api/tts"), "k", body);
        QVERIFY(result.ok());
        QCOMPARE(*result, QByteArray("ID3mp3"));
        const auto requests = server.requests();
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QCOMPARE(requests[0].headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(requests[0].body, QByteArray::fromStdString(body));
    }

    void statusOtherThan200IsAnError_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("204") << 204;
        QTest::newRow("401") << 401;
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
        QTest::newRow("201") << 201;
    }
    void statusOtherThan200IsAnError()
    {
        QFETCH(int, status);
        HttpTestServer server([status](const HttpRequest&) { return HttpResponse{status, "nicht lesen"}; });
        const Result<QByteArray> result = quoraxHTTP("GET", str(server.baseUrl() + "/x"), "k");
        QVERIFY(!result.ok());
        QCOMPARE(result.error().text(), "HTTP " + std::to_string(status));
    }

    void wholeExchangeIsLimited()
    {
        HttpTestServer server([](const HttpRequest&) { return std::optional<HttpResponse>(); });
        QElapsedTimer clock;
        clock.start();
        const Result<QByteArray> result = quoraxHTTP("GET", str(server.baseUrl() + "/slow"), "k");
        QVERIFY(!result.ok());
        QVERIFY2(result.error().text().find("Zeitüberschreitung") != std::string::npos,
                 result.error().text().c_str());
        QVERIFY(clock.elapsed() >= 295); // 30 s, scaled
        QVERIFY(clock.elapsed() < 5000);
    }

    void transportAndInputErrors()
    {
        const Result<QByteArray> refused =
            quoraxHTTP("GET", "http://127.0.0.1:" + std::to_string(freePort()) + "/", "k");
        QVERIFY(!refused.ok());
        QVERIFY(!refused.error().text().empty());
        QVERIFY(!quoraxHTTP("GET", "kein url", "k").ok());
        QVERIFY(!quoraxHTTP("GET", "ftp://127.0.0.1/", "k").ok());
        QVERIFY(!quoraxHTTP("BAD METHOD", "http://127.0.0.1/", "k").ok());
    }

    void connectionTestAgainstAWebSocketServer()
    {
        WsTestServer server;
        QVERIFY(server.listen());
        const std::string url = server.url().toStdString();
        const Error err = offThread([url] { return testConnection(url); });
        QVERIFY2(!err, err.text().c_str());
        QCOMPARE(server.sockets.size(), std::size_t(1));

        // An http:// address is dialled as ws://.
        const std::string http = "http://127.0.0.1:" + std::to_string(server.port()) + "/ws";
        QVERIFY(!offThread([http] { return testConnection(http); }));
        QCOMPARE(server.sockets.size(), std::size_t(2));
    }

    void connectionTestSendsNothing()
    {
        RawServer server([](QTcpSocket* s, const QByteArray& req) { s->write(upgradeResponse(req)); });
        const std::string url = server.url().toStdString();
        const Error err = offThread([url] { return testConnection(url); });
        QVERIFY2(!err, err.text().c_str());
        QTRY_COMPARE(server.disconnects, 1);
        QCOMPARE(server.afterRequest, QList<QByteArray>{QByteArray()});
        QVERIFY(server.requests[0].startsWith("GET /ws HTTP/1.1\r\n"));
    }

    void connectionTestFailures()
    {
        HttpTestServer http([](const HttpRequest&) { return HttpResponse{200, "<html>"}; });
        const Error notWs = testConnection(str("ws://127.0.0.1:" + QByteArray::number(http.port()) + "/ws"));
        QVERIFY(notWs);
        QVERIFY2(notWs.text().find("HTTP 200") != std::string::npos, notWs.text().c_str());

        HttpTestServer silent([](const HttpRequest&) { return std::optional<HttpResponse>(); });
        const Error timeout =
            testConnection(str("ws://127.0.0.1:" + QByteArray::number(silent.port()) + "/ws"));
        QVERIFY(timeout);
        QVERIFY2(timeout.text().find("Zeitüberschreitung") != std::string::npos, timeout.text().c_str());

        QVERIFY(testConnection("ws://127.0.0.1:" + std::to_string(freePort()) + "/ws"));
        QVERIFY(testConnection("wss://"));
    }
};

QTEST_GUILESS_MAIN(TstHttpApi)
#include "tst_http_api.moc"
