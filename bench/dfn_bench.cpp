// Neural denoiser: real-time factor (one 480-sample block = two model calls =
// 10 ms of audio), the cost of resuming after a pause (on the audio thread,
// to be compared with the 10 ms of a block) and model construction time.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "denoise/vellamund_dfn_denoiser.h"
#include "denoise/vellamund_dfn_model.h"

namespace {

std::vector<float> bench_noise(size_t n) {
    std::mt19937 rng(5);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

void BM_DfnBlock480(benchmark::State& state) {
    vellamund_dfn_denoiser denoiser(48000, 1, 480);
    const auto signal = bench_noise(480 * 100);
    std::vector<float> block(480), dry(480);
    size_t pos = 0;
    for (auto _ : state) {
        std::copy(signal.begin() + pos, signal.begin() + pos + 480, block.begin());
        denoiser.process(block.data(), block.data(), dry.data(), true);
        benchmark::DoNotOptimize(block.data());
        pos = (pos + 480) % signal.size();
    }
    // Real-time factor = processing time per block / 10 ms.
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DfnBlock480)->Unit(benchmark::kMicrosecond);

void BM_DfnResume(benchmark::State& state) {
    vellamund_dfn_denoiser denoiser(48000, 1, 480);
    const auto signal = bench_noise(480 * 4);
    std::vector<float> block(480), dry(480);
    for (size_t pos = 0; pos < signal.size(); pos += 480) {
        std::copy(signal.begin() + pos, signal.begin() + pos + 480, block.begin());
        denoiser.process(block.data(), block.data(), dry.data(), true);
    }
    for (auto _ : state) {
        denoiser.clear_buffered_audio();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DfnResume)->Unit(benchmark::kMicrosecond);

void BM_DfnModelConstruction(benchmark::State& state) {
    for (auto _ : state) {
        vellamund_dfn_model model(48000);
        benchmark::DoNotOptimize(&model);
    }
}
BENCHMARK(BM_DfnModelConstruction)->Unit(benchmark::kMillisecond);

}  // namespace
