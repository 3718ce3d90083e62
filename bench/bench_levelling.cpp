// Cost per block of the voice-levelling stages at every engine block length.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/voice/vellamund_agc.h"
#include "dsp/voice/vellamund_auto_eq.h"
#include "dsp/primitives/vellamund_filter_cascade.h"

namespace {

// Half a second of a voiced test sound: harmonics of 180 Hz with a
// 6 dB-per-octave fall and a little noise.
std::vector<float> test_voice(int length) {
    // The vector holds `length` samples at 48 kHz; callers ask for about half a second (24000
    // samples) or one loudness frame.
    std::vector<float> x(static_cast<size_t>(length));
    unsigned state = 1u;
    for (int i = 0; i < length; i++) {
        double v = 0.0;
        // Harmonics k = 1 to 66 (66 × 180 = 11880 Hz; 67 × 180 would reach 12060), each at
        // amplitude 1/k for the 6 dB-per-octave fall. The 0.3·k² phase keeps them from peaking
        // together.
        for (int k = 1; k * 180 < 12000; k++)
            v += std::sin(2.0 * 3.14159265358979 * 180.0 * k * i / 48000.0 + 0.3 * k * k) / k;
        // A 32-bit linear congruential step, wrapping modulo 2^32, seeded with 1, so every run
        // gets the same noise.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits (0 to 16777215) divided by 2^23 give 0 to under 2; subtracting 1 centres
        // the noise on [-1, 1) before it is scaled to 1e-4.
        x[static_cast<size_t>(i)] =
            static_cast<float>(0.03 * v + 1e-4 * (static_cast<double>(state >> 8) / 8388608.0 - 1.0));
    }
    return x;
}

void report_real_time(benchmark::State& state, int frames) {
    state.counters["blocks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The real-time budget of one block at 48 kHz: 480 frames give 10 ms. So blocks/s above
    // 1000/block_ms means faster than real time.
    state.counters["block_ms"] = 1000.0 * frames / 48000.0;
}

// Feeds one stage successive blocks of the test voice, in place, as the
// engine does: `process(block, probability)` per iteration.
template <typename Process>
void run_blocks(benchmark::State& state, Process process) {
    const int frames = static_cast<int>(state.range(0));
    const float probability = state.range(1) != 0 ? 0.95f : 0.0f;
    // The half second is rounded down to whole blocks, plus one block. For 1024 frames: 23 × 1024
    // + 1024 = 24576 samples.
    const std::vector<float> voice = test_voice(24000 / frames * frames + frames);
    std::vector<float> block(static_cast<size_t>(frames));
    size_t at = 0;
    for (auto _ : state) {
        std::copy(voice.begin() + static_cast<long>(at), voice.begin() + static_cast<long>(at) + frames, block.begin());
        process(block.data(), probability);
        benchmark::DoNotOptimize(block.data());
        at += static_cast<size_t>(frames);
        // The read position restarts before a block would run past the end, so every block copied
        // is whole.
        if (at + static_cast<size_t>(frames) > voice.size()) at = 0;
    }
    report_real_time(state, frames);
}

void bm_agc_block(benchmark::State& state) {
    vellamund_agc agc(1, static_cast<int>(state.range(0)));
    run_blocks(state, [&](float* block, float probability) { agc.process(block, probability); });
}

void bm_auto_eq_block(benchmark::State& state) {
    vellamund_auto_eq eq(48000, 1, static_cast<int>(state.range(0)));
    // The 180 passed here matches the test voice's 180 Hz fundamental.
    run_blocks(state, [&](float* block, float probability) { eq.process(block, block, probability, 180); });
}

void bm_loudness_weighting_frame(benchmark::State& state) {
    using namespace vellamund_equal_loudness;
    const int count = static_cast<int>(state.range(0));
    vellamund_filter_cascade cascade;
    cascade.add_filter(order10_size, order10_a, order10_b);
    cascade.add_filter(highpass_size, highpass_a, highpass_b);
    const std::vector<float> voice = test_voice(count);
    std::vector<float> out(static_cast<size_t>(count));
    // The input is the same each iteration, but the cascade's filter state carries over from one
    // call to the next.
    for (auto _ : state) {
        cascade.apply(voice.data(), out.data(), count);
        benchmark::DoNotOptimize(out.data());
    }
}

void block_lengths_voiced_and_not(benchmark::internal::Benchmark* b) {
    b->ArgNames({"frames", "voiced"});
    // Voiced runs come first, then unvoiced: 8 argument pairs in all.
    for (int voiced : {1, 0})
        for (int frames : {480, 512, 960, 1024}) b->Args({frames, voiced});
}

}  // namespace

BENCHMARK(bm_agc_block)->Apply(block_lengths_voiced_and_not);
BENCHMARK(bm_auto_eq_block)->Apply(block_lengths_voiced_and_not);
// 240 and 256 are half of the 480 and 512 blocks.
BENCHMARK(bm_loudness_weighting_frame)->Arg(240)->Arg(256);
