// Real-time factor of the recurrent denoiser: processing time per 10 ms of
// 48 kHz audio on one core (goal: at most 0.01).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "denoise/vellamund_rnn_denoise.h"
#include "denoise/vellamund_rnn_denoiser.h"

namespace {

// Test input: Gaussian noise of standard deviation 0.05 plus a 180 Hz sine of amplitude 0.2 at 48
// kHz, seeded with 1 so every run and both benchmarks get the same samples.
std::vector<float> noisy_signal(int n) {
    std::mt19937 rng(1);
    std::normal_distribution<float> d(0.0f, 0.05f);
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) x[i] = d(rng) + 0.2f * static_cast<float>(std::sin(2 * M_PI * 180.0 * i / 48000.0));
    return x;
}

void BM_RnnCoreFrame(benchmark::State& state) {
    rnn_denoise_state* st = rnn_denoise_create(nullptr);
    // A hundred frames of input, scaled by 32768 for the core frame call, while the block denoiser
    // below gets the unscaled signal.
    auto x = noisy_signal(100 * rnn_frame_size);
    for (auto& v : x) v *= 32768.0f;
    std::vector<float> out(rnn_frame_size);
    size_t f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rnn_denoise_process_frame(st, out.data(), &x[f]));
        // Steps one frame and wraps after the hundredth; x.size() is a whole number of frames, so
        // &x[f] always has a full frame behind it.
        f = (f + rnn_frame_size) % x.size();
    }
    // Audio seconds per iteration, inverted into wall time per audio time.
    state.counters["real_time_factor"] =
        benchmark::Counter(0.010 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    rnn_denoise_destroy(st);
}
BENCHMARK(BM_RnnCoreFrame);

void BM_RnnDenoiserBlock(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    vellamund_rnn_denoiser d(frames, 1);
    // Fifty blocks of input; because x.size() is a multiple of frames, the wrapping offset keeps
    // every copied block inside x.
    const auto x = noisy_signal(50 * frames);
    std::vector<float> block(frames), dry(frames);
    size_t offset = 0;
    for (auto _ : state) {
        std::copy(x.begin() + offset, x.begin() + offset + frames, block.begin());
        benchmark::DoNotOptimize(d.process(block.data(), block.data(), dry.data()));
        offset = (offset + frames) % x.size();
    }
    // Each iteration covers frames / 48000 seconds of audio, for example 480 frames is 10 ms;
    // kIsRate with kInvert reports wall time per second of audio.
    state.counters["real_time_factor"] = benchmark::Counter(frames / 48000.0 * state.iterations(),
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RnnDenoiserBlock)->Arg(480)->Arg(512)->Arg(960)->Arg(1024);

}  // namespace
