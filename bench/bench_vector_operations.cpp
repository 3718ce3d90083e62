// Hot vector kernels at the sizes the renderers and the C interface use.
// Bytes processed count every byte read and written, to compare against
// memory bandwidth.
#include "dsp/primitives/vellamund_dsp.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

namespace {

void BM_add_product_complex(benchmark::State& state) {
    // The binaural renderer's and the loudspeaker processor's
    // multiply-accumulate of spectra (F = 1024, 2048 or 4096 bins).
    const int n = static_cast<int>(state.range(0));
    dsp_complex* a = dsp_malloc_complex(n);
    dsp_complex* b = dsp_malloc_complex(n);
    dsp_complex* acc = dsp_malloc_complex(n);
    for (int i = 0; i < n; ++i) {
        a[i] = {std::sin(0.1f * i), std::cos(0.2f * i)};
        b[i] = {std::cos(0.3f * i), std::sin(0.4f * i)};
    }
    // acc is zeroed only once, before timing. Each pass adds a times b on top of the previous sum,
    // so the accumulator keeps growing across iterations.
    dsp_zero_complex(acc, n);
    for (auto _ : state) {
        dsp_add_product_complex(a, b, acc, nullptr, n);
        benchmark::ClobberMemory();
    }
    // Items are complex bins, so one pass at n = 2048 counts 2048 items.
    state.SetItemsProcessed(state.iterations() * n);
    // Four complex values move per bin: a and b are read, and acc is both read and written.
    state.SetBytesProcessed(state.iterations() * n * 4 * static_cast<int64_t>(sizeof(dsp_complex)));
    dsp_free(a);
    dsp_free(b);
    dsp_free(acc);
}
BENCHMARK(BM_add_product_complex)->Arg(1024)->Arg(2048)->Arg(4096);

void BM_multiply_complex(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    dsp_complex* a = dsp_malloc_complex(n);
    dsp_complex* b = dsp_malloc_complex(n);
    // a and b start equal. a is multiplied by b in place on every pass, so its values change from
    // one pass to the next while b stays fixed.
    for (int i = 0; i < n; ++i) a[i] = b[i] = {0.5f, -0.25f};
    for (auto _ : state) {
        dsp_multiply_complex_in_place(a, b, n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
    // Three complex values move per bin: a and b are read, and a is written back.
    state.SetBytesProcessed(state.iterations() * n * 3 * static_cast<int64_t>(sizeof(dsp_complex)));
    dsp_free(a);
    dsp_free(b);
}
BENCHMARK(BM_multiply_complex)->Arg(1024)->Arg(2048);

void BM_multiply(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    float* a = dsp_malloc_float(n);
    float* b = dsp_malloc_float(n);
    dsp_set(a, 0.5f, n);
    dsp_set(b, 0.25f, n);
    for (auto _ : state) {
        // b is both an input and the output, so each pass overwrites the values the next pass
        // reads.
        dsp_multiply(a, b, b, n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
    // Three floats move per element: a is read, and b is read and then written back.
    state.SetBytesProcessed(state.iterations() * n * 3 * static_cast<int64_t>(sizeof(float)));
    dsp_free(a);
    dsp_free(b);
}
BENCHMARK(BM_multiply)->Arg(1024);

// Format conversions at the C interface: one stereo block of 1024 frames.
constexpr int kFrames = 1024;

void BM_convert_float_to_short(benchmark::State& state) {
    float* in = dsp_malloc_float(2 * kFrames);
    int16_t* out = dsp_malloc_short(2 * kFrames);
    // The sine keeps every input within -1 to 1. Items count single samples, 2 × kFrames = 2048
    // per pass, and no bytes are reported.
    for (int i = 0; i < 2 * kFrames; ++i) in[i] = std::sin(0.01f * i);
    for (auto _ : state) {
        dsp_convert_float_to_short(in, out, 2 * kFrames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kFrames);
    dsp_free(in);
    dsp_free(out);
}
BENCHMARK(BM_convert_float_to_short);

void BM_convert_short_to_float(benchmark::State& state) {
    int16_t* in = dsp_malloc_short(2 * kFrames);
    float* out = dsp_malloc_float(2 * kFrames);
    // Unlike the float tests, the input is not a sine. Each sample is a fixed step of 31 times its
    // index.
    for (int i = 0; i < 2 * kFrames; ++i) in[i] = static_cast<int16_t>(i * 31);
    for (auto _ : state) {
        dsp_convert_short_to_float(in, out, 2 * kFrames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kFrames);
    dsp_free(in);
    dsp_free(out);
}
BENCHMARK(BM_convert_short_to_float);

void BM_interleave_float_to_short(benchmark::State& state) {
    float* in = dsp_malloc_float(2 * kFrames);
    int16_t* out = dsp_malloc_short(2 * kFrames);
    for (int i = 0; i < 2 * kFrames; ++i) in[i] = std::sin(0.01f * i);
    for (auto _ : state) {
        // The count passed here is frames, not samples. Items still count both channels, so 2048
        // per pass.
        dsp_interleave_float_to_short(in, out, kFrames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kFrames);
    dsp_free(in);
    dsp_free(out);
}
BENCHMARK(BM_interleave_float_to_short);

void BM_deinterleave_short_to_float(benchmark::State& state) {
    int16_t* in = dsp_malloc_short(2 * kFrames);
    float* out = dsp_malloc_float(2 * kFrames);
    for (int i = 0; i < 2 * kFrames; ++i) in[i] = static_cast<int16_t>(i * 31);
    for (auto _ : state) {
        // As in the other interleaving tests, the call takes kFrames, while each buffer holds 2 ×
        // kFrames values.
        dsp_deinterleave_short_to_float(in, out, kFrames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kFrames);
    dsp_free(in);
    dsp_free(out);
}
BENCHMARK(BM_deinterleave_short_to_float);

void BM_interleave_float(benchmark::State& state) {
    float* in = dsp_malloc_float(2 * kFrames);
    float* out = dsp_malloc_float(2 * kFrames);
    dsp_set(in, 0.5f, 2 * kFrames);
    for (auto _ : state) {
        // This is the same frame count as in the short conversions. Both buffers are float, so
        // this times the reordering alone, without any format change.
        dsp_interleave_float(in, out, kFrames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kFrames);
    dsp_free(in);
    dsp_free(out);
}
BENCHMARK(BM_interleave_float);

}  // namespace
