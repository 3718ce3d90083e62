// The binaural renderer against the plain reference convolver (the same
// scheme written directly on FFTW's real transforms), in turns within one
// run, so that the ratio holds on a loaded machine. The reference file is
// compiled from where it lies; its own main is renamed away.
//
// Counters: "renderer_us" and "reference_us" per source and block (wall
// clock, as the reference times itself), and "speed_ratio" = reference time
// over renderer time (1 or more: at least the reference's speed).
//
// args: N, quality, talking sources.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wreturn-type"
#define main vellamund_reference_convolver_main
#include VLM_REFERENCE_CONVOLVER
#undef main
#pragma GCC diagnostic pop

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "dsp/spatial/vellamund_spatial_settings.h"
#include "dsp/spatial/vellamund_listener_controls.h"
#include "dsp/spatial/vellamund_binaural_renderer.h"
#include "dsp/spatial/vellamund_hrtf_spectra.h"
#include "dsp/spatial/vellamund_mixer_source.h"
#include "vellamund.h"

#include "../spatial_bench_support.h"

namespace {

void BM_RendererAgainstReference(benchmark::State& state) {
    const int n = int(state.range(0)), quality = int(state.range(1)), talking = int(state.range(2));
    const auto* spectra = spatial_bench::spectra_for(n, quality);
    vellamund_listener_controls listener;
    vellamund_binaural_renderer renderer(&listener, spectra, n);
    spatial_bench::placed_sources placed(spectra, n, talking);
    std::vector<vellamund_mixer_source*>& sources = placed.list;
    const auto x = spatial_bench::noise(static_cast<size_t>(n));
    std::vector<float> mix(2 * size_t(n));
    renderer.render(mix.data(), sources);  // static sources: filters made once
    run(n, quality, talking, 2);           // the reference plans (and learns) first

    constexpr int blocks = 40;
    double ours = 0.0, theirs = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b) {
            for (auto* s : sources) {
                std::copy(x.begin(), x.end(), s->channel[0].block);
                s->set_has_data(true);
            }
            renderer.render(mix.data(), sources);
            benchmark::DoNotOptimize(mix.data());
        }
        ours +=
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / blocks / talking;
        theirs += run(n, quality, talking, blocks);
    }
    const double count = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["renderer_us"] = ours / count;
    state.counters["reference_us"] = theirs / count;
    state.counters["speed_ratio"] = theirs / std::max(ours, 1e-9);
    state.counters["partitions"] = spectra->partition_count;
}
BENCHMARK(BM_RendererAgainstReference)
    ->ArgsProduct({{480, 512, 960, 1024}, {1, 2, 3, 4, 5}, {1, 8, 32}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
