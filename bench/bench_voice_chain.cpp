// Cost per block of a talker's voice-enhancement stages at 480 samples:
// each stage alone and all together (a block lasts 10 ms, so 1 ms per block
// is 10 % of a core).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/vellamund_voice_chain.h"

namespace {

enum stage_choice { recurrent_suppression, neural_suppression, gain_control, equaliser, everything };

void bm_voice_chain_block(benchmark::State& state) {
    constexpr int frames = 480;
    const auto choice = static_cast<stage_choice>(state.range(0));
    vellamund_voice_settings settings;
    settings.noise_suppression =
        choice == recurrent_suppression || choice == neural_suppression || choice == everything;
    settings.neural = choice == neural_suppression || choice == everything;
    settings.gain_control = choice == gain_control || choice == everything;
    settings.equaliser = choice == equaliser || choice == everything;
    settings.level = 1.0;
    vellamund_voice_chain chain(frames, 1);
    // Half a second of a voiced sound with a little noise, looped.
    std::vector<float> voice(48 * 500);
    unsigned seed = 1u;
    for (size_t i = 0; i < voice.size(); i++) {
        double v = 0.0;
        for (int k = 1; k * 170 < 8000; k++)
            v += std::sin(2.0 * M_PI * 170.0 * k * static_cast<double>(i) / 48000.0) / k;
        seed = seed * 1664525u + 1013904223u;
        voice[i] = static_cast<float>(0.05 * v + 0.01 * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0));
    }
    std::vector<float> work(frames);
    std::vector<float> dry(frames);
    std::vector<float> rnn_output(frames);
    size_t at = 0;
    for (auto _ : state) {
        std::copy_n(voice.begin() + static_cast<long>(at), frames, work.begin());
        chain.process(settings, work.data(), dry.data(), rnn_output.data());
        benchmark::DoNotOptimize(work.data());
        at = at + 2 * frames > voice.size() ? 0 : at + frames;
    }
    // Share of one core: time per block over the block's 10 ms, in percent.
    state.counters["core_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) / 10000.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(bm_voice_chain_block)
    ->ArgName("stages")
    ->Arg(recurrent_suppression)
    ->Arg(neural_suppression)
    ->Arg(gain_control)
    ->Arg(equaliser)
    ->Arg(everything);
