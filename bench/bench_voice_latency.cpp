// The client's own share of a spoken turn, measured on the real program object against a private
// PulseAudio server (a paced pipe microphone, a null-sink speaker) and a WebSocket server on
// 127.0.0.1, with a recogniser that answers at once:
//   request:  from the last voiced 10 ms frame written to the microphone until the task arrives at the
//             server. The silence that must pass before an utterance is cut (SilenceMs) is part of
//             it by design and reported apart; the rest is the client's share (with the sound
//             server's capture path).
//   answer:   from the server's speech audio (a WAV message) leaving the server until the playback
//             device has taken its first sample.
// Needs an X display and pulseaudio:
//   scripts/with-display build/bench/bench_voice_latency [TURNS]   (default 30)
#include "app/quorax_app.h"
#include "audio/audio.h"
#include "bench_support.h"
#include "core/log.h"
#include "net/ws_test_support.h"
#include "support/pulse_server.h"
#include "ui/chat_widget.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

using namespace quorax;
using namespace quorax::test;
using Clock = std::chrono::steady_clock;

namespace {

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// A loud 300 Hz tone, 16-bit mono at 16 kHz: voiced in every frame.
Bytes voicedPCM(int ms)
{
    Bytes pcm;
    for (int i = 0; i < 16 * ms; ++i) {
        const auto v = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 300 * i / 16000.0));
        pcm.push_back(static_cast<std::uint8_t>(v & 0xff));
        pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
    }
    return pcm;
}

} // namespace

int main(int argc, char** argv)
{
    const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    if (!std::getenv("QUORAX_BENCH_LOG"))
        setLogSinkForTesting([](std::string_view) {});
    PulseServer pulse(1);
    if (!pulse.ok()) {
        std::fprintf(stderr, "pulseaudio: %s\n", pulse.error().c_str());
        return 1;
    }
    QApplication uiApp(argc, argv);
    QuoraxTheme::install(uiApp);
    WsTestServer server;
    if (!server.listen())
        return 1;
    std::vector<Clock::time_point> taskArrivals;
    QObject::connect(&server.server, &QWebSocketServer::newConnection, [&server, &taskArrivals] {
        QWebSocket* s = server.last();
        QObject::connect(s, &QWebSocket::textMessageReceived, [&taskArrivals](const QString& text) {
            if (text.contains(QStringLiteral("\"type\":\"task\"")))
                taskArrivals.push_back(Clock::now());
        });
    });

    Config c;
    c.ServerURL = server.url().toStdString();
    c.APIKey = "bench-key";
    c.DialogMode = true;
    c.WakeWordEnabled = false;
    c.AutoSendVoice = true;
    c.TTSInTextMode = false;
    QTemporaryDir dir;
    auto cfg =
        std::make_shared<SharedConfig>(c, std::filesystem::path(dir.path().toStdString()) / "config.json");
    if (Error err = cfg->save()) { // a program without its configuration file opens the settings
        std::fprintf(stderr, "config: %s\n", err.text().c_str());
        return 1;
    }
    auto audio = NewAudioManager();
    if (!audio || audio.value()->StartPlayback()) {
        std::fprintf(stderr, "no audio\n");
        return 1;
    }
    AppServices services;
    services.Audio = *audio;
    services.Transcribe = [](const Bytes&) -> Result<std::string> { return std::string("Wie spät ist es?"); };
    auto tasks = std::make_shared<TaskRunner>();
    auto app = std::make_unique<QuoraxApp>(uiApp, cfg, tasks, services);
    app->start();
    if (!bench::runUntil([&] { return !server.texts.empty() && (*audio)->IsRecording(); }, 10000)) {
        std::fprintf(stderr, "the program did not register or record\n");
        return 1;
    }
    runFor(1000);

    // Requests: a second of voice, then silence; the moment the last voiced frame is taken for the
    // microphone is seen by a thread that watches the writer.
    std::vector<double> request, beyond;
    const Bytes voice = voicedPCM(1000);
    for (int i = 0; i < turns; ++i) {
        const std::size_t before = taskArrivals.size();
        std::atomic<bool> stop{false};
        Clock::time_point lastVoiced{};
        pulse.speak(0, voice);
        std::thread watch([&] {
            while (!stop && !pulse.spoken(0))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            lastVoiced = Clock::now();
        });
        const bool arrived = bench::runUntil([&] { return taskArrivals.size() > before; }, 10000);
        stop = true;
        watch.join();
        if (!arrived) {
            std::fprintf(stderr, "turn %d: no task\n", i + 1);
            continue;
        }
        const double total = ms(taskArrivals[before] - lastVoiced);
        request.push_back(total);
        beyond.push_back(total - double(c.SilenceMs));
        runFor(300);
    }

    // Answers: half a second of speech audio from the server, the playback device watched for its
    // first sample.
    std::vector<double> answer;
    QWebSocket* peer = server.last();
    Bytes pcm(std::size_t(kPlaybackRate) * 4 / 2, 0);
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
        pcm[i + 1] = static_cast<std::uint8_t>((i / 200) % 2 ? 0x10 : 0xF0);
    Bytes wav = BuildWAVHeader(pcm.size());
    wav.insert(wav.end(), pcm.begin(), pcm.end());
    const QByteArray message(reinterpret_cast<const char*>(wav.data()), static_cast<qsizetype>(wav.size()));
    for (int i = 0; i < turns; ++i) {
        const std::uint64_t played = (*audio)->PlayedBytes();
        std::atomic<bool> stop{false};
        Clock::time_point firstSample{};
        std::thread watch([&] {
            while (!stop && (*audio)->PlayedBytes() == played)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            firstSample = Clock::now();
        });
        const Clock::time_point sent = Clock::now();
        peer->sendBinaryMessage(message);
        peer->flush();
        const bool heard = bench::runUntil([&] { return (*audio)->PlayedBytes() != played; }, 5000);
        stop = true;
        watch.join();
        if (heard)
            answer.push_back(ms(firstSample - sent));
        bench::runUntil([&] { return !(*audio)->soundActivity()->audible(); }, 5000);
        runFor(100);
    }

    std::printf("silence before an utterance is cut (SilenceMs): %lld ms\n",
                static_cast<long long>(c.SilenceMs));
    bench::reportTimes("request: last voice -> task", request, "turns");
    bench::reportTimes("request: beyond SilenceMs", beyond, "turns");
    bench::reportTimes("answer: speech received -> device", answer, "turns");

    app->shutdown();
    app->endTasks();
    app.reset();
    (*audio)->Close();
    return 0;
}
