// The resampler at every rate to and from 48 kHz, mono and stereo, block by
// block as a participant runs it, and libsoxr on the same signal and blocks
// for reference. Items are input samples per channel, so items_per_second
// reads as samples per second per channel. The counters are libsoxr's time
// divided by ours on the same work (above 1: ours is faster): the median over
// rounds that time the two back to back, in alternating order, on warmed-up
// streams, so that a busy machine slows both alike.
//
// vs_soxr_hq: libsoxr at its high-quality setting (20-bit, linear phase, one
// thread). Measured with sines, it rejects images and aliases by 128 to 134
// dB with its pass band to 0.930 of the lower Nyquist frequency (-0.1 dB;
// -3 dB at 0.950), everywhere at least what ours does: ours upsamples with
// 124.3 to 124.8 dB and a pass band to 0.918 (-3 dB at 0.942); downsampling
// within the 128-sample delay leaves 70.6 dB at 48 -> 8 kHz, 89.9 at 16, 106.8
// at 24 and 122.2 at 32 kHz.
// vs_soxr_matched (into 48 kHz only): libsoxr with its pass band and
// precision set down to ours, 19.2 bits and a pass band end of 0.90, which
// measures -0.1 dB at 0.918 (-3 dB at 0.942) and 125.4 dB (24 -> 48 kHz) to
// 129.2 dB: still no less than ours.
#include "dsp/primitives/vellamund_resampler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#if __has_include(<soxr.h>)
#include <soxr.h>
#define VLM_BENCH_HAVE_SOXR 1
#endif

namespace {

struct pair_setup {
    int input_rate, output_rate, channels, output_frames, input_frames;
    std::vector<float> in, out;
    pair_setup(int in_rate, int out_rate, int ch, int frames_48k)
        : input_rate(in_rate), output_rate(out_rate), channels(ch) {
        // The engine's block at 48 kHz.
        output_frames = frames_48k * out_rate / 48000;
        input_frames = frames_48k * in_rate / 48000;
        in.resize(static_cast<size_t>(ch) * input_frames);
        out.resize(static_cast<size_t>(ch) * output_frames);
        for (int c = 0; c < ch; ++c)
            for (int i = 0; i < input_frames; ++i)
                in[c * input_frames + i] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * i / in_rate + c);
    }
};

template <typename Block>
double time_blocks(Block&& block, int blocks) {
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b) block();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reference's time over ours: the median of 15 rounds of about a
// millisecond each, after a warm-up.
template <typename Ours, typename Theirs>
double median_ratio(Ours&& ours, Theirs&& theirs, int blocks) {
    time_blocks(ours, 20);
    time_blocks(theirs, 20);
    std::vector<double> ratios;
    for (int round = 0; round < 15; ++round) {
        double t_ours, t_theirs;
        if (round % 2 == 0) {
            t_ours = time_blocks(ours, blocks);
            t_theirs = time_blocks(theirs, blocks);
        } else {
            t_theirs = time_blocks(theirs, blocks);
            t_ours = time_blocks(ours, blocks);
        }
        ratios.push_back(t_theirs / t_ours);
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

#ifdef VLM_BENCH_HAVE_SOXR
struct soxr_stream {
    soxr_t handle = nullptr;
    std::vector<const float*> in_ptrs;
    std::vector<float*> out_ptrs;
    explicit soxr_stream(pair_setup& s, bool matched = false) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        if (matched) {
            quality.precision = 19.2;
            quality.passband_end = 0.90;
        }
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        handle = soxr_create(s.input_rate, s.output_rate, s.channels, &error, &io, &quality, &runtime);
        for (int c = 0; c < s.channels; ++c) {
            in_ptrs.push_back(s.in.data() + c * s.input_frames);
            out_ptrs.push_back(s.out.data() + c * s.output_frames);
        }
    }
    ~soxr_stream() { soxr_delete(handle); }
    void block(pair_setup& s) {
        size_t used = 0, made = 0;
        soxr_process(handle, in_ptrs.data(), s.input_frames, &used, out_ptrs.data(), s.output_frames, &made);
        benchmark::DoNotOptimize(made);
    }
};
#endif

void BM_resampler(benchmark::State& state) {
    pair_setup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
                 static_cast<int>(state.range(3)));
    vellamund_resampler r(s.input_rate, s.output_rate, s.channels, s.output_frames);
    for (auto _ : state) {
        r.process(s.in.data(), s.out.data());
        benchmark::DoNotOptimize(s.out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * s.input_frames);
#ifdef VLM_BENCH_HAVE_SOXR
    const auto ours_block = [&] {
        r.process(s.in.data(), s.out.data());
        benchmark::DoNotOptimize(s.out.data());
    };
    const int blocks = std::max(20, 1000000 / (s.channels * (s.input_frames + s.output_frames)));
    soxr_stream hq(s);
    state.counters["vs_soxr_hq"] = median_ratio(
        ours_block, [&] { hq.block(s); }, blocks);
    if (s.output_rate == 48000) {
        soxr_stream matched(s, true);
        state.counters["vs_soxr_matched"] = median_ratio(
            ours_block, [&] { matched.block(s); }, blocks);
    }
#endif
}

// Every engine block length (at 48 kHz) that gives a whole block at the
// other rate: talkers at the common rates (44.1 and 22.05 kHz too, where the
// block is whole) into 48 kHz, and 48 kHz out to every output rate.
void resampler_pairs(benchmark::internal::Benchmark* b) {
    for (int frames : {480, 512, 960, 1024}) {
        for (int channels : {1, 2}) {
            for (int rate : {8000, 16000, 22050, 24000, 32000, 44100}) {
                if (static_cast<long>(rate) * frames % 48000 != 0) continue;
                b->Args({rate, 48000, channels, frames});
            }
            for (int rate : {8000, 16000, 24000, 32000}) {
                if (static_cast<long>(rate) * frames % 48000 != 0) continue;
                b->Args({48000, rate, channels, frames});
            }
        }
    }
    b->ArgNames({"in", "out", "ch", "frames"});
}
BENCHMARK(BM_resampler)->Apply(resampler_pairs);

#ifdef VLM_BENCH_HAVE_SOXR
void BM_soxr_hq_reference(benchmark::State& state) {
    pair_setup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
                 static_cast<int>(state.range(3)));
    soxr_stream stream(s);
    for (auto _ : state) {
        stream.block(s);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * s.input_frames);
}
BENCHMARK(BM_soxr_hq_reference)->Apply(resampler_pairs);
#endif

}  // namespace
