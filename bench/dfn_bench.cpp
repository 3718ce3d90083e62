// Neural denoiser: real-time factor (one 480-sample block = two model calls =
// 10 ms of audio), the cost of resuming after a pause (on the audio thread,
// to be compared with the 10 ms of a block) and model construction time.
//
// A block reads the 6 MB weight table once (both calls run layer by layer;
// only the GRUs' recurrent tables are read twice, the second time from the
// core's own cache), and its arithmetic runs between and during those reads.
// The block benchmark therefore also reports its ratio to the time this core
// takes to read the table once, measured in the same run: the bound the
// denoiser cannot beat.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "denoise/vellamund_dfn_denoiser.h"
#include "denoise/vellamund_dfn_model.h"

#include "bench_timing.h"

namespace {

using bench_timing::read_stream;
using bench_timing::thread_seconds;

std::vector<float> bench_noise(size_t n) {
    std::mt19937 rng(5);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Best time in seconds to read the whole weight table once.
double weight_read_seconds() {
    const float* table = vellamund_dfn_model::default_parameters();
    const int n = vellamund_dfn_model::parameter_count / 64 * 64;
    double best = 1e9;
    for (int pass = 0; pass < 20; ++pass) {
        const double start = thread_seconds();
        float sum = read_stream(table, static_cast<size_t>(n));
        benchmark::DoNotOptimize(sum);
        best = std::min(best, thread_seconds() - start);
    }
    return best;
}

void BM_DfnBlock480(benchmark::State& state) {
    vellamund_dfn_denoiser denoiser(48000, 1, 480);
    const auto signal = bench_noise(480 * 100);
    std::vector<float> block(480), dry(480);
    size_t pos = 0;
    const double read_time = weight_read_seconds();
    const double start = thread_seconds();
    for (auto _ : state) {
        std::copy(signal.begin() + pos, signal.begin() + pos + 480, block.begin());
        denoiser.process(block.data(), block.data(), dry.data(), true);
        benchmark::DoNotOptimize(block.data());
        pos = (pos + 480) % signal.size();
    }
    const double per_block = (thread_seconds() - start) / static_cast<double>(state.iterations());
    // Real-time factor = processing time per block / 10 ms.
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Block time over the time to read the weight table once.
    state.counters["x_weight_read"] = per_block / read_time;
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
