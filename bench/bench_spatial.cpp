// Spatial rendering costs: binaural rendering per block by block length,
// quality and number of talking sources; the loudspeaker processor, the
// limiter and the plain mixer per block; library start-up with the
// preparation of the spatial spectra.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "dsp/spatial/vellamund_spatial_settings.h"
#include "dsp/spatial/vellamund_listener_controls.h"
#include "dsp/spatial/vellamund_binaural_renderer.h"
#include "dsp/spatial/vellamund_hrtf_spectra.h"
#include "dsp/voice/vellamund_limiter.h"
#include "dsp/spatial/vellamund_mixer.h"
#include "dsp/spatial/vellamund_speaker_processor.h"
#include "vellamund.h"

#include "../tests/engine_test_configurations.h"
#include "spatial_bench_support.h"

namespace {

using spatial_bench::noise;
using spatial_bench::settings_for;
using spatial_bench::spectra_for;

// Whole library start-up and tear-down; the spectra are prepared afresh
// each time (registered first, so no other benchmark holds them yet).
void BM_LibraryStartUp(benchmark::State& state) {
    const vlm_library_configuration c = engine_test::make_configuration(48000, 512, 2, false, int(state.range(0)));
    vlm_set_log_level(VLM_LOG_ERROR);
    vlm_enable_logging(false);
    for (auto _ : state) {
        vlm_error_code error = VLM_ERROR_NONE;
        vlm_handle handle = vlm_initialize_library(nullptr, nullptr, c, &error);
        benchmark::DoNotOptimize(handle);
        vlm_destroy_library(handle);
    }
    const auto settings = settings_for(512, c.spatial_quality);
    const auto* s = vellamund_acquire_hrtf_spectra(512, settings.fft_size, settings.padded_length);
    const auto* f = vellamund_acquire_speaker_filter_spectra();
    state.counters["prepared_MB"] = double(s->bytes() + f->bytes()) / 1e6;
    vellamund_release_hrtf_spectra(s);
    vellamund_release_speaker_filter_spectra(f);
}
BENCHMARK(BM_LibraryStartUp)->DenseRange(1, 5)->Unit(benchmark::kMillisecond)->Iterations(2);

// args: N, quality, talking sources. Per-source cost = (time(S) - time(0)) / S.
void BM_BinauralRender(benchmark::State& state) {
    const int n = int(state.range(0)), quality = int(state.range(1)), talking = int(state.range(2));
    const auto* spectra = spectra_for(n, quality);
    vellamund_listener_controls listener;
    vellamund_binaural_renderer renderer(&listener, spectra, n);
    spatial_bench::placed_sources placed(spectra, n, std::max(talking, 1));
    std::vector<vellamund_mixer_source*>& sources = placed.list;
    const auto x = noise(size_t(n));
    std::vector<float> mix(2 * size_t(n));
    renderer.render(mix.data(), sources);  // filters computed once: static sources
    for (auto _ : state) {
        for (int k = 0; k < talking; ++k) {
            std::copy(x.begin(), x.end(), sources[size_t(k)]->channel[0].block);
            sources[size_t(k)]->set_has_data(true);
        }
        renderer.render(mix.data(), sources);
        benchmark::DoNotOptimize(mix.data());
    }
    state.counters["partitions"] = spectra->partition_count;
}
BENCHMARK(BM_BinauralRender)
    ->ArgsProduct({{480, 512, 960, 1024}, {1, 2, 3, 4, 5}, {0, 1, 8}})
    ->Unit(benchmark::kMicrosecond);

void BM_SourceFilterUpdate(benchmark::State& state) {
    const int quality = int(state.range(0));
    const auto* spectra = spectra_for(512, quality);
    vellamund_listener_controls listener;
    vellamund_binaural_renderer renderer(&listener, spectra, 512);
    vellamund_mixer_source source(1, 1, 512, spectra->partition_floats, spectra->partition_count);
    int azimuth = 0;
    for (auto _ : state) {
        source.set_azimuth(azimuth = (azimuth + 7) % 180);
        source.set_elevation(17);
        source.set_distance(130);
        source.set_changed(true);
        renderer.update_source_filters(&source);
    }
}
BENCHMARK(BM_SourceFilterUpdate)->DenseRange(1, 5)->Unit(benchmark::kMicrosecond);

void BM_SpeakerProcessor(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto* spectra = vellamund_acquire_speaker_filter_spectra();
    vellamund_listener_controls listener;
    vellamund_speaker_processor processor(n, &listener, spectra);
    auto block = noise(2 * size_t(n));
    for (auto _ : state) {
        processor.process(block.data(), block.data());
        benchmark::DoNotOptimize(block.data());
    }
    vellamund_release_speaker_filter_spectra(spectra);
}
BENCHMARK(BM_SpeakerProcessor)->Arg(480)->Arg(512)->Arg(960)->Arg(1024)->Unit(benchmark::kMicrosecond);

// Quiet noise (the limiter at rest), noise 12 dB over the ceiling (the
// envelope working on every sample) and a slow sine three times over it, as
// a room's mix of many talkers saying the same thing gives (the held peak
// climbs, holds and falls in long runs); a loud input is restored each block.
void BM_Limiter(benchmark::State& state) {
    const int n = int(state.range(0));
    const int loud = int(state.range(1));
    vellamund_limiter limiter(-0.2f, 0.2f, 48000, 2, n);
    auto input = noise(2 * size_t(n));
    if (loud == 1)
        for (float& v : input) v *= 8.0f;
    if (loud == 2)
        for (size_t i = 0; i < input.size(); ++i) input[i] = 3.0f * std::sin(0.05f * float(i % size_t(n)));
    std::vector<float> block(input);
    for (auto _ : state) {
        if (loud != 0) std::copy(input.begin(), input.end(), block.begin());
        limiter.process(block.data(), block.data());
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_Limiter)
    ->ArgNames({"frames", "loud"})
    ->ArgsProduct({{480, 1024}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

// Eight sources pushing and one listener rendering the plain stereo sum.
void BM_MixerPlain(benchmark::State& state) {
    const int n = 480;
    vellamund_listener_controls listener;
    vellamund_mixer mixer(&listener, spectra_for(n, 1), n);
    for (int k = 0; k < 8; ++k) mixer.add_source(k, 1);
    const auto x = noise(size_t(n));
    std::vector<float> out(2 * size_t(n));
    for (auto _ : state) {
        for (int k = 0; k < 8; ++k) mixer.push_block(k, x.data(), 0.5f);
        benchmark::DoNotOptimize(mixer.render(out.data()));
    }
}
BENCHMARK(BM_MixerPlain)->Unit(benchmark::kMicrosecond);

}  // namespace
