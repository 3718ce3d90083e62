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

namespace {

std::vector<float> bench_noise(size_t n) {
    std::mt19937 rng(5);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// CPU time of this thread: on a shared machine wall time also counts the
// time the thread waited for a core.
double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

typedef float bench_v16sf __attribute__((vector_size(64)));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define BENCH_READ_KERNEL __attribute__((target_clones("avx512f", "avx2", "default"))) __attribute__((noinline))
#else
#define BENCH_READ_KERNEL __attribute__((noinline))
#endif

// Sum of n floats (a multiple of 64): full-width loads into four independent
// register sums, so that only the memory sets the pace. (Sums kept in an
// array went through the stack on every load and tripled the time.)
BENCH_READ_KERNEL float read_table(const float* table, int n) {
    bench_v16sf s0 = {}, s1 = {}, s2 = {}, s3 = {};
    for (int i = 0; i < n; i += 64) {
        bench_v16sf a, b, c, d;
        std::memcpy(&a, table + i, sizeof(a));
        std::memcpy(&b, table + i + 16, sizeof(b));
        std::memcpy(&c, table + i + 32, sizeof(c));
        std::memcpy(&d, table + i + 48, sizeof(d));
        s0 += a;
        s1 += b;
        s2 += c;
        s3 += d;
    }
    const bench_v16sf s = (s0 + s1) + (s2 + s3);
    float t = 0.0f;
    for (int k = 0; k < 16; ++k) t += s[k];
    return t;
}

// Best time in seconds to read the whole weight table once.
double weight_read_seconds() {
    const float* table = vellamund_dfn_model::default_parameters();
    const int n = vellamund_dfn_model::parameter_count / 64 * 64;
    double best = 1e9;
    for (int pass = 0; pass < 20; ++pass) {
        const double start = thread_seconds();
        float sum = read_table(table, n);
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
