// What the system's facts cost the registration, measured against a WebSocket server on 127.0.0.1:
//   facts:     one readPlatformFacts, the first of a fresh process (the X connection is opened) and
//              the following ones;
//   register:  from WSClient::Start until the register message has arrived at the server, with and
//              without a reader of the facts, the runs of both interleaved.
// Needs an X display:
//   scripts/with-display build/bench/bench_register [RUNS]   (default 30)
#include "bench_support.h"
#include "net/ws_client.h"
#include "net/ws_test_support.h"
#include "platform/platform_facts.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace quorax;
using namespace quorax::test;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

platform::PlatformFacts readFacts()
{
    return platform::readPlatformFacts(platform::nativeDesktopPlatform());
}

// One registration: Start until the server has the register message. Negative when it never came.
double registerOnce(WsTestServer& server, bool withFacts)
{
    const qsizetype before = server.texts.size();
    WSClient client(configFor(server.url(), "k"));
    if (withFacts)
        client.ReadPlatformFacts = readFacts;
    const Clock::time_point start = Clock::now();
    client.Start();
    QElapsedTimer limit;
    limit.start();
    while (server.texts.size() == before) {
        if (limit.elapsed() > 10000)
            return -1;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    const double took = ms(Clock::now() - start);
    if (withFacts != server.texts.back().contains("\"platform\":"))
        std::fprintf(stderr, "bench_register: register message %s facts\n", withFacts ? "without" : "with");
    client.Stop();
    return took;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

    Clock::time_point t = Clock::now();
    const platform::PlatformFacts first = readFacts();
    const double cold = ms(Clock::now() - t);
    std::vector<double> warm;
    for (int i = 0; i < runs; ++i) {
        t = Clock::now();
        readFacts();
        warm.push_back(ms(Clock::now() - t));
    }
    std::printf("facts of %s, %s, %zu monitor(s)\n", first.osName.c_str(), first.session.c_str(),
                first.monitors.size());
    std::printf("%-28s %7.2f ms\n", "facts, first read", cold);
    bench::reportTimes("facts, later reads", warm);

    WsTestServer server;
    if (!server.listen()) {
        std::fprintf(stderr, "bench_register: no server\n");
        return 1;
    }
    std::vector<double> plain, withFacts;
    for (int i = 0; i < runs; ++i) {
        for (bool facts : {false, true}) {
            const double took = registerOnce(server, facts);
            if (took < 0) {
                std::fprintf(stderr, "bench_register: no registration\n");
                return 1;
            }
            (facts ? withFacts : plain).push_back(took);
        }
    }
    bench::reportTimes("register, plain", plain);
    bench::reportTimes("register, with the facts", withFacts);
    return 0;
}
