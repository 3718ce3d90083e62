// Cost per block of a talker's voice-enhancement stages at 480 samples:
// each stage alone and all together (a block lasts 10 ms, so 1 ms per block
// is 10 % of a core).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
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

namespace {

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// A talker switching between the denoisers off and the neural one every
// 60 blocks (0.6 s): the cost of the blocks that move the voice from one
// delay to the other, which look for the seams, against the steady ones.
void bm_voice_chain_switching(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    vellamund_voice_chain chain(frames, 1);
    std::vector<float> voice(48 * 1200);
    for (size_t i = 0; i < voice.size(); i++) {
        double v = 0.0;
        const double f0 = 140.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * static_cast<double>(i) / 48000.0);
        for (int k = 1; k * 170 < 8000; k++) v += std::sin(2.0 * M_PI * f0 * k * static_cast<double>(i) / 48000.0) / k;
        voice[i] = static_cast<float>(0.05 * v);
    }
    std::vector<float> work(static_cast<size_t>(frames)), dry(static_cast<size_t>(frames)),
        rnn_output(static_cast<size_t>(frames));
    size_t at = 0;
    long block = 0;
    double worst = 0.0;
    for (auto _ : state) {
        vellamund_voice_settings settings;
        settings.noise_suppression = (block / 60) % 2 == 1;
        settings.neural = true;
        std::copy_n(voice.begin() + static_cast<long>(at), frames, work.begin());
        // On the thread's own clock: a preemption on a loaded machine is not the block's cost.
        const double start = thread_seconds();
        chain.process(settings, work.data(), dry.data(), rnn_output.data());
        const double seconds = thread_seconds() - start;
        // The first cycle builds the tables every talker shares, once per process.
        if (block >= 120) worst = std::max(worst, seconds);
        benchmark::DoNotOptimize(work.data());
        at = at + 2 * static_cast<size_t>(frames) > voice.size() ? 0 : at + static_cast<size_t>(frames);
        block++;
    }
    const double block_seconds = frames / 48000.0;
    state.counters["core_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) * block_seconds / 100.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["worst_block_percent"] = worst / block_seconds * 100.0;
}

}  // namespace

BENCHMARK(bm_voice_chain_switching)->ArgName("frames")->Arg(480)->Arg(1024)->MinTime(3.0);
