// The voice path's per-frame cost and the idle cost of the playback device:
//   ProcessMicFrame/*: the dialog controller's segmenter step on one 10 ms microphone frame (160
//                      samples), for silence and for speech that is cut into utterances;
//   SilentPlayback:    CPU time of the whole process, as a share of one core, while the playback
//                      device is open and has nothing to play (run with the sound server to measure,
//                      e.g. SDL_AUDIODRIVER=pulseaudio).
#include "audio/audio.h"
#include "core/log.h"
#include "cpu_time.h"
#include "voice/dialog.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace quorax;

namespace {

Bytes frameOf(std::int16_t value)
{
    Bytes f;
    for (int i = 0; i < 160; ++i) {
        f.push_back(static_cast<std::uint8_t>(value & 0xFF));
        f.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    }
    return f;
}

std::shared_ptr<SharedConfig> benchConfig()
{
    return std::make_shared<SharedConfig>(Config(),
                                          std::filesystem::temp_directory_path() / "bench_voice.json");
}

void ProcessMicFrame_Silence(benchmark::State& state)
{
    auto queue = std::make_shared<UtteranceQueue>(kUtteranceQueueCapacity);
    auto ctrl = DialogController::create(nullptr, benchConfig(), {}, queue);
    ctrl->setState(DialogState::Listening);
    ctrl->SetOnRMSLevel([](double, int) {});
    const Bytes frame = frameOf(40);
    for (auto _ : state)
        ctrl->processMicFrame(frame);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ProcessMicFrame_Silence);

// 30 voiced frames, then 90 silent ones that cut the utterance; the queue is emptied as a consumer
// would. The copy of each finished utterance is part of the cost.
void ProcessMicFrame_Speech(benchmark::State& state)
{
    auto queue = std::make_shared<UtteranceQueue>(kUtteranceQueueCapacity);
    auto ctrl = DialogController::create(nullptr, benchConfig(), {}, queue);
    ctrl->setState(DialogState::Listening);
    ctrl->SetOnRMSLevel([](double, int) {});
    setLogSinkForTesting([](std::string_view) {}); // one log line per utterance, not measured here
    const Bytes voiced = frameOf(3000);
    const Bytes silent = frameOf(40);
    std::int64_t i = 0;
    for (auto _ : state) {
        ctrl->processMicFrame(i % 120 < 30 ? voiced : silent);
        if (++i % 120 == 0)
            benchmark::DoNotOptimize(queue->tryPop());
    }
    state.SetItemsProcessed(state.iterations());
    setLogSinkForTesting({});
}
BENCHMARK(ProcessMicFrame_Speech);

void SilentPlayback(benchmark::State& state)
{
    auto made = NewAudioManager();
    if (!made) {
        state.SkipWithError(made.error().text().c_str());
        return;
    }
    auto audio = std::move(made).value();
    if (Error err = audio->StartPlayback()) {
        state.SkipWithError(err.text().c_str());
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // past the start-up
    double share = 0;
    for (auto _ : state) {
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double cpu = processCpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        share = cpu / wall;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_percent_of_core"] = share * 100;
    audio->Close();
}
BENCHMARK(SilentPlayback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
