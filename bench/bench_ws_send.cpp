// The send path of a large desktop result (a 1.6 MB Base64 screenshot):
//   HandOff: encode the message and queue it for the connection (what the command's thread pays);
//   ToWire:  from the send call until a server on 127.0.0.1 has received the whole frame.
#include "config/shared_config.h"
#include "net/ws_client.h"
#include "ws_sink_server.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

using namespace quorax;
using quorax::bench::SinkServer;

namespace {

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
        while (!up) // the client reports on this thread, through its event loop
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        server.waitFor(1); // the register message
    }
};

void BM_DesktopResultHandOff(benchmark::State& state)
{
    Connected c;
    const std::string data = screenshotBase64();
    const DesktopResult result{"screenshot", "req-1", "Screenshot aufgenommen", data, "", 0};
    std::uint64_t expected = c.server.received();
    for (auto _ : state) {
        c.client->SendDesktopResult(result);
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
    const DesktopResult result{"screenshot", "req-1", "Screenshot aufgenommen", data, "", 0};
    std::uint64_t expected = c.server.received();
    for (auto _ : state) {
        c.client->SendDesktopResult(result);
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
