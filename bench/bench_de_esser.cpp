// Cost per block of the de-esser at the engine's 480-sample block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "dsp/voice/vellamund_de_esser.h"

namespace {

void bm_de_esser_block(benchmark::State& state) {
    const int frames = 480;
    const int channels = static_cast<int>(state.range(0));
    vellamund_de_esser de_esser(48000, channels, frames);
    // A voiced tone with a hiss-range component, so the ratios move.
    std::vector<float> source(static_cast<size_t>(channels * frames));
    for (int c = 0; c < channels; c++)
        for (int i = 0; i < frames; i++)
            source[static_cast<size_t>(c * frames + i)] = static_cast<float>(
                0.3 * std::sin(2.0 * M_PI * 200.0 * i / 48000.0) + 0.2 * std::sin(2.0 * M_PI * 6000.0 * i / 48000.0));
    std::vector<float> block(source.size());
    for (auto _ : state) {
        block = source;
        de_esser.process(block.data(), block.data());
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["blocks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(bm_de_esser_block)->ArgName("channels")->Arg(1)->Arg(2);
