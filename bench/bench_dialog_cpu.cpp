// CPU cost of the voice dialog's steady state, as the process's own CPU time (all threads) over a
// stretch of wall time, in percent of one core:
//   idle:        the toolkit's event loop alone, for reference;
//   microphone:  the capture device open and the dialog controller listening (no speech), its level
//                meter feeding a status label as the program does;
//   avatar:      the avatar window shown and animating;
//   avatar hidden: the avatar window created and hidden;
//   dialog:      microphone and avatar together, the program's dialog mode.
// Needs an X display; the microphone is SDL's default capture device, e.g. silence without a sound
// server:
//   export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILEIN=/dev/zero SDL_DISKAUDIOFILE=/dev/null
//   scripts/with-display build/bench/bench_dialog_cpu [SECONDS_PER_SCENARIO]   (default 60)
#include "audio/audio.h"
#include "config/shared_config.h"
#include "core/log.h"
#include "cpu_time.h"
#include "ui/avatar_widget.h"
#include "ui/avatar_window.h"
#include "voice/dialog.h"
#include "voice/level_meter.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <filesystem>

using namespace quorax;

namespace {

// Runs the event loop for the given time and returns the CPU share in percent of one core.
double measure(int seconds)
{
    // A local loop: quitting the application would close its windows.
    const auto run = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    run(1000); // past the start-up of whatever was just opened
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = processCpuSeconds();
    run(seconds * 1000);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return (processCpuSeconds() - cpu0) / wall * 100;
}

void report(const char* scenario, double percent, int seconds)
{
    std::printf("%-14s %5.2f %% of one core over %d s\n", scenario, percent, seconds);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    setLogSinkForTesting([](std::string_view) {});

    QLabel status;
    LevelMeter meter([&status](const std::string& text) {
        QMetaObject::invokeMethod(&status,
                                  [&status, t = QString::fromStdString(text)] { status.setText(t); });
    });
    auto avatar = new AvatarWidget;
    AvatarWindow window(avatar);
    window.move(200, 200);

    auto made = NewAudioManager();
    if (!made) {
        std::fprintf(stderr, "no audio: %s\n", made.error().text().c_str());
        return 1;
    }
    std::shared_ptr<AudioManager> audio = std::move(made).value();
    auto cfg = std::make_shared<SharedConfig>(Config(), std::filesystem::temp_directory_path() /
                                                            "bench_dialog_cpu.json");
    auto ctrl =
        DialogController::create(audio, cfg, {}, std::make_shared<UtteranceQueue>(kUtteranceQueueCapacity));
    ctrl->SetOnRMSLevel([&meter](double level, int) { meter.level(level); });

    int frames = 0;
    QObject::connect(avatar, &AvatarWidget::framePainted, [&frames] { ++frames; });
    const auto reportFrames = [&](const char* scenario) {
        const int before = frames;
        report(scenario, measure(seconds), seconds);
        std::printf("%-14s %5.1f frames per second\n", "", double(frames - before) / (seconds + 1));
    };
    report("idle", measure(seconds), seconds);

    if (Error err = ctrl->StartListening()) {
        std::fprintf(stderr, "no microphone: %s\n", err.text().c_str());
        return 1;
    }
    report("microphone", measure(seconds), seconds);
    window.show();
    reportFrames("dialog");
    ctrl->Stop();
    audio->StopRecording();
    reportFrames("avatar");
    window.hide();
    reportFrames("avatar hidden");

    audio->Close();
    avatar->Stop();
    delete avatar;
    return 0;
}
