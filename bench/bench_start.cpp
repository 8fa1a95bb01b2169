// From starting the program to its registration at the server, with a small history and with one at
// its cap of long answers (100 messages, 5 MB in all). The real program runs in a folder of its own
// (its files beside it) against a WebSocket server on 127.0.0.1; a run is the time from starting
// the process until the register message has arrived. The two histories are interleaved, each run
// in a fresh folder, and the program is ended with SIGTERM after each.
// Needs an X display:
//   scripts/with-display build/bench/bench_start [RUNS]   (default 20 per history)
#include "bench_support.h"
#include "net/ws_test_support.h"
#include "support/desktop_session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace quorax;
using namespace quorax::test;

namespace {

// A history file of count messages, user and answer in turn, each answer answerBytes long.
QByteArray historyJson(int count, int answerBytes)
{
    QByteArray json = "[\n";
    const QByteArray line = "Eine lange Antwort mit Umlauten – äöü ß – und Zahlen 0123456789. ";
    for (int i = 0; i < count; ++i) {
        const bool user = i % 2 == 0;
        QByteArray text;
        if (user) {
            text = "Frage " + QByteArray::number(i);
        } else {
            while (text.size() < answerBytes)
                text += line;
            text.truncate(answerBytes);
            // Cut at a character's start, not inside one.
            while (!text.isEmpty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
                text.chop(1);
            if (!text.isEmpty() && static_cast<unsigned char>(text.back()) >= 0xC0)
                text.chop(1);
        }
        json += "  {\"role\": \"" + QByteArray(user ? "user" : "quorax") + "\", \"text\": \"" + text +
                "\", \"time\": " + QByteArray::number(1776321857123LL + i * 1000) + "}";
        json += i + 1 < count ? ",\n" : "\n";
    }
    return json + "]\n";
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// One start: milliseconds until the register message arrived, negative when it did not in 10 s.
double startOnce(WsTestServer& server, const QByteArray& history)
{
    QTemporaryDir dir;
    if (!dir.isValid() || !QFile::copy(QUORAX_PROGRAM, dir.filePath("quorax")))
        return -1;
    const QByteArray config = "{\n  \"server_url\": \"" + server.url().toUtf8() +
                              "\",\n  \"api_key\": \"bench\",\n  \"dialog_mode\": false\n}\n";
    if (!writeFile(dir.filePath("config.json"), config) || !writeFile(dir.filePath("messages.json"), history))
        return -1;
    const qsizetype before = server.texts.size();
    QProcess proc;
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc.setStandardOutputFile(QProcess::nullDevice());
    proc.setProcessEnvironment(privateRuntime(dir.filePath("runtime")));
    QElapsedTimer t;
    t.start();
    proc.start(dir.filePath("quorax"), {});
    double took = -1;
    while (t.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (server.texts.size() > before) {
            took = double(t.nsecsElapsed()) / 1e6;
            break;
        }
    }
    proc.terminate();
    if (!proc.waitForFinished(10000)) {
        proc.kill();
        proc.waitForFinished();
    }
    return took;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    WsTestServer server;
    if (!server.listen()) {
        std::fprintf(stderr, "bench_start: no server\n");
        return 1;
    }
    const QByteArray small = historyJson(2, 40);
    const QByteArray full = historyJson(100, 100 * 1024);
    std::printf("histories: small %lld bytes, at the cap %lld bytes\n", static_cast<long long>(small.size()),
                static_cast<long long>(full.size()));
    std::vector<double> smallRuns, fullRuns;
    startOnce(server, small); // warms the file cache for the program and its libraries
    for (int i = 0; i < runs; ++i) {
        for (auto [history, into] : {std::pair{&small, &smallRuns}, std::pair{&full, &fullRuns}}) {
            const double ms = startOnce(server, *history);
            if (ms >= 0)
                into->push_back(ms);
            else
                std::fprintf(stderr, "bench_start: a start did not register within 10 s\n");
        }
    }
    bench::reportTimes("start to registered, small history", smallRuns);
    bench::reportTimes("start to registered, 100 msgs, 5 MB", fullRuns);
    return 0;
}
