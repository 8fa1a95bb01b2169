// The send path of a large desktop result (a 1.6 MB Base64 screenshot):
//   HandOff: encode the message and queue it for the connection (what the command's thread pays);
//   ToWire:  from the send call until a server on 127.0.0.1 has received the whole frame.
#include "config/shared_config.h"
#include "net/ws_client.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace quorax;

namespace {

// A WebSocket peer on a plain socket: answers the upgrade, then counts the bytes it receives.
class SinkServer
{
public:
    SinkServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        ::listen(m_listen, 4);
        m_thread = std::thread([this] { run(); });
    }
    ~SinkServer()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        if (m_conn >= 0)
            ::shutdown(m_conn, SHUT_RDWR);
        m_thread.join();
    }
    int port() const { return m_port; }
    std::uint64_t received() const { return m_received.load(); }
    void waitFor(std::uint64_t total)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_received.load() >= total; });
    }

private:
    void run()
    {
        m_conn = ::accept(m_listen, nullptr, nullptr);
        if (m_conn < 0)
            return;
        std::string request;
        char buf[256 * 1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(m_conn, buf, sizeof buf);
            if (n <= 0)
                return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t at = request.find("Sec-WebSocket-Key: ") + 19;
        const std::string key = request.substr(at, request.find("\r\n", at) - at);
        const QByteArray accept =
            QCryptographicHash::hash(QByteArray::fromStdString(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                     QCryptographicHash::Sha1)
                .toBase64();
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                   accept.toStdString() + "\r\n\r\n";
        (void)!::write(m_conn, answer.data(), answer.size());
        for (;;) {
            const ssize_t n = ::read(m_conn, buf, sizeof buf);
            if (n <= 0)
                return;
            m_received += static_cast<std::uint64_t>(n);
            std::lock_guard lock(m_mutex);
            m_cv.notify_all();
        }
    }

    int m_listen = -1;
    int m_conn = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<std::uint64_t> m_received{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

std::string screenshotBase64()
{
    std::string data(1600 * 1000, 'A');
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1664525u + 1013904223u;
        c = alphabet[(x >> 24) & 63];
    }
    return data;
}

struct Connected
{
    SinkServer server;
    std::shared_ptr<SharedConfig> cfg;
    std::unique_ptr<WSClient> client;

    Connected()
    {
        Config c;
        c.ServerURL = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
        c.APIKey = "bench-key";
        cfg = std::make_shared<SharedConfig>(c, "/nonexistent/config.json");
        client = std::make_unique<WSClient>(cfg);
        std::atomic<bool> up{false};
        client->OnConnected = [&up](bool state) { up = state; };
        client->Start();
        while (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server.waitFor(1); // the register message
    }
};

void BM_DesktopResultHandOff(benchmark::State& state)
{
    Connected c;
    const std::string data = screenshotBase64();
    std::uint64_t expected = c.server.received();
    for (auto _ : state) {
        c.client->SendDesktopResult("screenshot", "req-1", "Screenshot aufgenommen", data, "", 0);
        state.PauseTiming();
        expected += data.size() + 100;
        c.server.waitFor(expected); // let the connection drain so the queue never fills
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_DesktopResultToWire(benchmark::State& state)
{
    Connected c;
    const std::string data = screenshotBase64();
    std::uint64_t expected = c.server.received();
    for (auto _ : state) {
        c.client->SendDesktopResult("screenshot", "req-1", "Screenshot aufgenommen", data, "", 0);
        expected += data.size() + 100;
        c.server.waitFor(expected);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

} // namespace

BENCHMARK(BM_DesktopResultHandOff)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DesktopResultToWire)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
