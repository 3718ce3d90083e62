// FFT sizes the engine uses, through the FFT object and, for reference, FFTW
// called directly on the same data.
#include "dsp/vellamund_fft.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <mutex>

namespace {

void fill(float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] = std::sin(0.37f * i) + 0.1f * std::cos(1.3f * i);
}

// One transform per iteration, so the time column is the time per transform.
void report(benchmark::State& state, int n) { state.SetItemsProcessed(state.iterations() * n); }

void BM_fft_forward_real(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    vellamund_fft fft(n, true);
    float* x = dsp_malloc_float(n);
    dsp_complex* spec = dsp_malloc_complex(n);
    fill(x, n);
    for (auto _ : state) {
        fft.forward_real(x, n, spec, n);
        benchmark::DoNotOptimize(spec);
        benchmark::ClobberMemory();
    }
    report(state, n);
    dsp_free(x);
    dsp_free(spec);
}
BENCHMARK(BM_fft_forward_real)->Arg(32)->Arg(512)->Arg(1024)->Arg(2048);

void BM_fft_forward_real_to_complex_half_block(benchmark::State& state) {
    // The renderer's shape: n/2 new samples, zero padded to n.
    const int n = static_cast<int>(state.range(0));
    vellamund_fft fft(n, false);
    float* x = dsp_malloc_float(n);
    dsp_complex* spec = dsp_malloc_complex(n);
    fill(x, n);
    for (auto _ : state) {
        fft.forward_real_to_complex(x, n / 2, spec, n);
        benchmark::DoNotOptimize(spec);
        benchmark::ClobberMemory();
    }
    report(state, n);
    dsp_free(x);
    dsp_free(spec);
}
BENCHMARK(BM_fft_forward_real_to_complex_half_block)->Arg(32)->Arg(512)->Arg(1024)->Arg(2048);

void BM_fft_forward_complex(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    vellamund_fft fft(n, false);
    dsp_complex* x = dsp_malloc_complex(n);
    dsp_complex* spec = dsp_malloc_complex(n);
    fill(&x[0].re, 2 * n);
    for (auto _ : state) {
        fft.forward_complex(x, n, spec);
        benchmark::DoNotOptimize(spec);
        benchmark::ClobberMemory();
    }
    report(state, n);
    dsp_free(x);
    dsp_free(spec);
}
BENCHMARK(BM_fft_forward_complex)->Arg(32)->Arg(512)->Arg(1024)->Arg(2048);

void BM_fft_inverse_overlap_add(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    vellamund_fft fft(n, false);
    dsp_complex* spec = dsp_malloc_complex(n);
    float* acc = dsp_malloc_float(n);
    fill(&spec[0].re, 2 * n);
    dsp_zero(acc, n);
    for (auto _ : state) {
        fft.inverse_overlap_add(spec, acc, n);
        benchmark::DoNotOptimize(acc);
        benchmark::ClobberMemory();
    }
    report(state, n);
    dsp_free(spec);
    dsp_free(acc);
}
BENCHMARK(BM_fft_inverse_overlap_add)->Arg(32)->Arg(512)->Arg(1024)->Arg(2048);

// FFTW alone: the real transform into its n/2+1-bin half spectrum, planned
// with the flags given. The object's planner lock is not needed here because
// benchmarks run on one thread.
void direct_fftw_real(benchmark::State& state, unsigned flags) {
    const int n = static_cast<int>(state.range(0));
    float* x = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, x, out, flags);
    fill(x, n);
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    report(state, n);
    fftwf_destroy_plan(plan);
    fftwf_free(x);
    fftwf_free(out);
}
void BM_fftw_direct_real_measure(benchmark::State& state) { direct_fftw_real(state, FFTW_MEASURE); }
void BM_fftw_direct_real_estimate(benchmark::State& state) { direct_fftw_real(state, FFTW_ESTIMATE); }
BENCHMARK(BM_fftw_direct_real_measure)->Arg(1024);
BENCHMARK(BM_fftw_direct_real_estimate)->Arg(1024);

}  // namespace
