// Spatial rendering costs: binaural rendering per block by block length,
// quality and number of talking sources; the convolution kernel of a 3D room
// with float against compact filters; the loudspeaker processor, the limiter
// and the plain mixer per block; library start-up with the preparation of
// the spatial spectra.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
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
#include "bench_timing.h"
#include "dsp/primitives/vellamund_dsp.h"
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

// The convolution kernel alone for a room of P people who all talk and
// listen (N = 480, quality 3): every listener's P - 1 pairs, each with
// filters of its own, over every partition, once with the filters in float
// and once in the compact format, and once in the compact format with one
// frame (sources whose filters hold still), in turns within the run so that
// the ratios hold on a loaded machine. Counters: milliseconds per block of
// each, the compact over the float time, one frame over two, and the filter
// megabytes each streams. "single_over_read" is the one-frame kernel's time
// over a sequential read of the same compact filter bytes (read_stream, in
// the same turns): how close the kernel's filter reads come to streaming;
// "cached_over_read" is the same one-frame work with filters that stay in
// cache over the read (its arithmetic alone), "single_over_cached" what the
// filters' coming from memory adds.
void BM_RoomKernel(benchmark::State& state) {
    const int people = int(state.range(0)), n = 480;
    const auto* spectra = spectra_for(n, 3);
    const int fft = spectra->partition_floats, partitions = spectra->partition_count;
    const size_t float_stride = size_t(dsp_interleaved_partition_floats(fft)) * size_t(partitions);
    const size_t compact_stride = size_t(dsp_compact_partition_bytes(fft)) * size_t(partitions);
    const size_t pairs = size_t(people) * size_t(people - 1);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> frames(size_t(people) * 2 * size_t(fft)), left(size_t(fft) * size_t(partitions)),
        right(left.size());
    for (float& v : frames) v = u(rng);
    float* filters = dsp_malloc_float(int(pairs * float_stride));
    float* compact = dsp_malloc_float(int(pairs * compact_stride / 4));
    auto* compact_bytes = reinterpret_cast<unsigned char*>(compact);
    for (size_t k = 0; k < pairs; ++k) {
        for (float& v : left) v = u(rng) * 0.1f;
        for (float& v : right) v = u(rng) * 0.1f;
        dsp_interleave_binaural_filter(left.data(), right.data(), filters + k * float_stride, partitions, fft);
        dsp_compact_binaural_filter(left.data(), right.data(), compact_bytes + k * compact_stride, partitions, fft);
    }
    std::vector<vellamund_binaural_term> float_terms;
    std::vector<vellamund_binaural_compact_term> compact_terms;
    for (int l = 0, k = 0; l < people; ++l) {
        for (int t = 0; t < people; ++t) {
            if (t == l) continue;
            const float* a = frames.data() + size_t(t) * 2 * size_t(fft);
            float_terms.push_back({a, a + fft, filters + size_t(k) * float_stride, 1.0f});
            compact_terms.push_back({a, a + fft, compact_bytes + size_t(k) * compact_stride, 1.0f});
            ++k;
        }
    }
    // Each listener's delay lines: A-left, A-right, B-left, B-right, one
    // slot per partition each.
    const size_t line_floats = size_t(fft) * size_t(partitions);
    std::vector<float> slots(size_t(people) * 4 * line_floats, 0.0f);
    // The same one-frame work with every pair's filter one of three that
    // stay in the near caches: the kernel's arithmetic alone.
    std::vector<vellamund_binaural_compact_term> cached_terms = compact_terms;
    for (size_t k = 0; k < cached_terms.size(); ++k) cached_terms[k].filter = compact_bytes + (k % 3) * compact_stride;
    enum kernel { in_float, compact_two, compact_single, compact_cached, sequential_read };
    const size_t compact_floats = pairs * compact_stride / 4;
    auto pass = [&](kernel which) {
        const double t0 = bench_timing::thread_seconds();
        if (which == sequential_read) {
            benchmark::DoNotOptimize(bench_timing::read_stream(compact, compact_floats));
            return bench_timing::thread_seconds() - t0;
        }
        for (int l = 0; l < people; ++l) {
            float* s = slots.data() + size_t(l) * 4 * line_floats;
            const size_t first = size_t(l) * size_t(people - 1);
            // The compact kernels as the renderer calls them: whole filters
            // into the lines at once.
            if (which == compact_single || which == compact_cached) {
                dsp_add_products_binaural_compact_single_lines(
                    (which == compact_single ? compact_terms : cached_terms).data() + first, people - 1, partitions,
                    l % partitions, s, s + line_floats, fft);
                continue;
            }
            if (which == compact_two) {
                dsp_add_products_binaural_compact_lines(compact_terms.data() + first, people - 1, partitions,
                                                        l % partitions, s, s + line_floats, s + 2 * line_floats,
                                                        s + 3 * line_floats, fft);
                continue;
            }
            for (int j = 0; j < partitions; ++j)
                dsp_add_products_binaural_sources(float_terms.data() + first, people - 1,
                                                  size_t(j) * size_t(dsp_interleaved_partition_floats(fft)),
                                                  s + size_t(j) * size_t(fft),
                                                  s + line_floats + size_t(j) * size_t(fft),
                                                  s + 2 * line_floats + size_t(j) * size_t(fft),
                                                  s + 3 * line_floats + size_t(j) * size_t(fft), fft);
        }
        benchmark::DoNotOptimize(slots.data());
        return bench_timing::thread_seconds() - t0;
    };
    double float_time = 0.0, compact_time = 0.0, single_time = 0.0, cached_time = 0.0, read_time = 0.0;
    for (auto _ : state) {
        float_time += pass(in_float);
        compact_time += pass(compact_two);
        single_time += pass(compact_single);
        cached_time += pass(compact_cached);
        read_time += pass(sequential_read);
    }
    const double blocks = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["ms_float"] = 1e3 * float_time / blocks;
    state.counters["ms_compact"] = 1e3 * compact_time / blocks;
    state.counters["ms_single"] = 1e3 * single_time / blocks;
    state.counters["compact_over_float"] = compact_time / std::max(float_time, 1e-12);
    state.counters["single_over_compact"] = single_time / std::max(compact_time, 1e-12);
    state.counters["single_over_read"] = single_time / std::max(read_time, 1e-12);
    // What the filters' coming from memory adds to the arithmetic, and the
    // arithmetic alone against the read: the one-frame kernel cannot come
    // closer to the read than "cached_over_read" by the order of its reads.
    state.counters["single_over_cached"] = single_time / std::max(cached_time, 1e-12);
    state.counters["cached_over_read"] = cached_time / std::max(read_time, 1e-12);
    state.counters["read_GBps"] = double(compact_floats) * 4.0 * blocks / std::max(read_time, 1e-12) / 1e9;
    state.counters["single_GBps"] = double(compact_floats) * 4.0 * blocks / std::max(single_time, 1e-12) / 1e9;
    state.counters["float_MB"] = double(pairs * float_stride * 4) / 1e6;
    state.counters["compact_MB"] = double(pairs * compact_stride) / 1e6;
    dsp_free(filters);
    dsp_free(compact);
}
BENCHMARK(BM_RoomKernel)->ArgName("people")->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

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
