#include "dsp/primitives/vellamund_resampler_plans.h"

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_fft.h"
#include "dsp/primitives/vellamund_simd.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <vector>

#if VLM_HAVE_SIMD_VARIANTS
#include <immintrin.h>
#endif

namespace {

// Eight floats in one value; without AVX the compiler splits it into two SSE
// halves.
using v8f = vlm_f32x8;

// The whole block loop is compiled twice, for AVX2 with FMA and for the
// baseline, and picked once per call by the loader's CPU check. Four
// independent partial sums hide the multiply-add latency.

VLM_CLONES_AVX2
void filter_block(const float* __restrict bank, int taps, int rows, int phase_count, int input_step,
                  const float* __restrict input, float* __restrict dst, int output_frames) {
    const int whole_step = input_step / phase_count;
    const int fraction_step = input_step % phase_count;
    int phase = 0;  // in 1/phase_count input samples
    int base = 0;   // whole input samples past the block's first output time
    for (int k = 0; k < output_frames; ++k) {
        const int row =
            rows == phase_count ? phase : static_cast<int>(static_cast<int64_t>(phase) * rows / phase_count);
        const v8f* h = reinterpret_cast<const v8f*>(bank + static_cast<size_t>(row) * taps);
        const v8f* x = reinterpret_cast<const v8f*>(input + base);
        v8f a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (int j = 0; j < taps / 8; j += 4) {
            a0 += h[j] * x[j];
            a1 += h[j + 1] * x[j + 1];
            a2 += h[j + 2] * x[j + 2];
            a3 += h[j + 3] * x[j + 3];
        }
        const v8f s = (a0 + a1) + (a2 + a3);
        dst[k] = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
        base += whole_step;
        phase += fraction_step;
        if (phase >= phase_count) {
            phase -= phase_count;
            ++base;
        }
    }
}

// The plain output-by-output loop, one product at a time in tap order: the
// reference every other kernel is checked against.
void filter_block_plain(const float* bank, int taps, int rows, int phase_count, int input_step, const float* input,
                        float* dst, int output_frames) {
    int phase = 0, base = 0;
    for (int k = 0; k < output_frames; ++k) {
        const int row =
            rows == phase_count ? phase : static_cast<int>(static_cast<int64_t>(phase) * rows / phase_count);
        const float* h = bank + static_cast<size_t>(row) * taps;
        float sum = 0.0f;
        for (int j = 0; j < taps; ++j) sum += h[j] * input[base + j];
        dst[k] = sum;
        base += input_step / phase_count;
        phase += input_step % phase_count;
        if (phase >= phase_count) {
            phase -= phase_count;
            ++base;
        }
    }
}

// Upsampling by a whole factor Q: the Q outputs after each input sample read
// the same input window, so each input load serves all Q filter rows. A
// partial sums per row keep enough multiply-adds in flight for small Q.
template <int Q, int A>
__attribute__((always_inline)) inline void upsample_whole_factor(const float* __restrict bank, int taps,
                                                                 const float* __restrict input, float* __restrict dst,
                                                                 int input_frames) {
    const int chunks = taps / 8;  // a multiple of 4
    for (int m = 0; m < input_frames; ++m) {
        const v8f* x = reinterpret_cast<const v8f*>(input + m);
        v8f a[Q][A] = {};
        for (int j = 0; j < chunks; j += A) {
            for (int r = 0; r < Q; ++r) {
                const v8f* h = reinterpret_cast<const v8f*>(bank + static_cast<size_t>(r) * taps);
                for (int i = 0; i < A; ++i) a[r][i] += h[j + i] * x[j + i];
            }
        }
        for (int r = 0; r < Q; ++r) {
            v8f s = a[r][0];
            for (int i = 1; i < A; ++i) s += a[r][i];
            dst[m * Q + r] = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
        }
    }
}

// Returns false when the ratio has no dedicated kernel.
VLM_CLONES_AVX2
bool upsample_block(int factor, const float* __restrict bank, int taps, const float* __restrict input,
                    float* __restrict dst, int input_frames) {
    switch (factor) {
        case 2:
            upsample_whole_factor<2, 4>(bank, taps, input, dst, input_frames);
            return true;
        case 3:
            upsample_whole_factor<3, 2>(bank, taps, input, dst, input_frames);
            return true;
        case 4:
            upsample_whole_factor<4, 2>(bank, taps, input, dst, input_frames);
            return true;
        case 6:
            upsample_whole_factor<6, 2>(bank, taps, input, dst, input_frames);
            return true;
        default:
            return false;
    }
}

// Phase-major filtering for ratios with few phases (L output phases, input
// step M). Output L t + p sits at input time M t + b_p with filter row r_p,
// so every output phase is a decimation by M of the input with one fixed
// row. The input is split into its M streams (x_s[n] = x[M n + s]) and the
// row into matching sub-filters; then each output phase is a short FIR over
// contiguous stream samples, computed W outputs at a time with the taps
// broadcast: no horizontal sums, and each stream window serves all L phases.
// Every output lane sums its products in one fixed order, whichever pass
// computes it, so channels and block positions give identical results.
// Vector loads go through memcpy because a template argument drops the
// vector type's alignment attribute.
// Kernel code contracts to fused multiply-adds. It is left out of the
// undefined-behaviour checks, which take minutes to compile for the fully
// unrolled kernels; its loads stay under the address checks.
#define VLM_CONTRACT __attribute__((optimize("fp-contract=fast"), no_sanitize_undefined))

using phase_layout = vellamund_resampler_phase_filter::phase_layout;
using phase_block_fn = vellamund_resampler_phase_filter::phase_block_fn;
using phase_kernel = vellamund_resampler_phase_filter::phase_kernel;

bool phase_count_supported(int phases) {
    return phases == 1 || phases == 2 || phases == 3 || phases == 4 || phases == 6 || phases == 8;
}

// Output vectors per phase computed together: L x P sums plus P input
// vectors fit the register file (32 registers with AVX-512, 16 otherwise).
// Only the sizes that the engine's block lengths pick are built, each being
// a fully unrolled kernel; decimation (L = 1) runs on AVX-512 only.
constexpr bool group_built(int phases, bool wide, int group) {
    if (wide) {
        switch (phases) {
            case 1:
                return group == 5 || group == 6 || group == 8;
            case 2:
                return group == 4 || group == 5 || group == 8;
            case 3:
                return group == 4 || group == 5;
            case 4:
                return group == 2 || group == 4;
            case 6:
                return group == 2 || group == 3;
            case 8:
                return group == 2 || group == 3;
            default:
                return false;
        }
    }
    switch (phases) {
        case 2:
            return group == 4 || group == 5;
        case 3:
            return group == 3;
        case 4:
            return group == 3;
        case 6:
            return group == 2;
        case 8:
            return group == 1;
        default:
            return false;
    }
}

// Lane-major filtering for ratios with many phases (44.1 -> 48 kHz has 160):
// W consecutive outputs share one input window that starts at the first
// one's first tap, and each output's row sits in its own lane of a table,
// shifted by how far that output lies past the first. Every input sample is
// broadcast and multiplied into all W lanes at once, so no output needs a
// horizontal sum. The outputs of one period (phase_count outputs) repeat
// with the next period, input_step samples on, so one coefficient load
// serves Q periods of the block.
using lane_args = vellamund_resampler_lane_filter::lane_args;
using lane_block_fn = vellamund_resampler_lane_filter::lane_block_fn;

#if VLM_HAVE_SIMD_VARIANTS
// Every vector helper below is inlined into the AVX2 or AVX-512 kernel, so
// no vector crosses a call boundary whose ABI the target would change (the
// warning is given where the templates are instantiated, at the file's end).
#pragma GCC diagnostic ignored "-Wpsabi"

using v16f = vlm_f32x16;

// Lanes R .. R + 15 of the pair (a, b): one lane rotation (valignd), which
// needs no index vector. The builtin (not the intrinsic, which carries its
// own target) is expanded in the AVX-512 kernel it is inlined into.
template <int R>
VLM_CONTRACT __attribute__((always_inline)) inline v16f window_at(v16f a, v16f b) {
    typedef int v16i __attribute__((vector_size(64)));
    return reinterpret_cast<v16f>(__builtin_ia32_alignd512_mask(reinterpret_cast<v16i>(b), reinterpret_cast<v16i>(a), R,
                                                                v16i{}, static_cast<unsigned short>(0xFFFF)));
}

// Taps R .. W - 1 of one aligned step: the input window of tap R for output
// vector v lies R lanes into the pair (a[v], a[v + 1]).
template <typename V, int L, int P, int R>
struct shifted_taps {
    VLM_CONTRACT __attribute__((always_inline)) static inline void run(const V* a, const float* __restrict g,
                                                                       V (&acc)[L][P]) {
        constexpr int W = sizeof(V) / sizeof(float);
#pragma GCC unroll 16
        for (int v = 0; v < P; ++v) {
            const V xv = window_at<R>(a[v], a[v + 1]);
#pragma GCC unroll 16
            for (int p = 0; p < L; ++p) acc[p][v] += xv * g[R * L + p];
        }
        if constexpr (R + 1 < W) shifted_taps<V, L, P, R + 1>::run(a, g, acc);
    }
};

// Taps R .. 15 of one aligned step of a folded stream: tap i0 + R pairs the
// window R lanes into (a[v], a[v + 1]) with the window 15 - R lanes into
// (b[v], b[v + 1]).
template <typename V, int P, int R>
struct folded_taps {
    VLM_CONTRACT __attribute__((always_inline)) static inline void run(const V* a, const V* b,
                                                                       const float* __restrict g, V (&acc)[1][P]) {
#pragma GCC unroll 16
        for (int v = 0; v < P; ++v) {
            const V xv = window_at<R>(a[v], a[v + 1]) + window_at<15 - R>(b[v], b[v + 1]);
            acc[0][v] += xv * g[R];
        }
        if constexpr (R + 1 < 16) folded_taps<V, P, R + 1>::run(a, b, g, acc);
    }
};

// One output phase with folded streams (16-lane vectors only). The folded
// taps run in whole steps of 16 (zero past the centre, the centre tap of an
// even span halved as it meets its own window twice).
template <typename V, int P>
VLM_CONTRACT __attribute__((always_inline)) inline void folded_stream(const float* __restrict x,
                                                                      const float* __restrict mirror, int centre,
                                                                      int shift, const float* __restrict g, int steps,
                                                                      V (&acc)[1][P]) {
    constexpr int W = 16;
    for (int i = 0; i < steps * W; i += W) {
        // Partner taps centre - i - 15 .. centre - i, from the aligned line
        // of the mirror copy.
        const int first = centre - i - (W - 1) - shift;
        V a[P + 1], b[P + 1];
#pragma GCC unroll 16
        for (int v = 0; v <= P; ++v) {
            __builtin_memcpy(&a[v], x + i + v * W, sizeof(V));
            __builtin_memcpy(&b[v], mirror + first + v * W, sizeof(V));
        }
        folded_taps<V, P, 0>::run(a, b, g + i, acc);
    }
}

// `group` vectors of outputs t0 .. t0 + P W - 1 of every phase.
template <typename V, int L, int P>
VLM_CONTRACT __attribute__((always_inline)) inline void phase_vectors(const phase_layout& lay,
                                                                      const float* const* stream, int t0,
                                                                      float* __restrict out, int stride) {
    constexpr int W = sizeof(V) / sizeof(float);
    V acc[L][P];
#pragma GCC unroll 16
    for (int p = 0; p < L; ++p)
#pragma GCC unroll 16
        for (int v = 0; v < P; ++v) acc[p][v] = V{};
    const int taps = lay.sub_taps;
    if constexpr (W == 16 && L == 1) {
        if (lay.folded) {
            for (int s = 0; s < lay.streams; ++s)
                folded_stream<V, P>(stream[s] + t0, stream[lay.streams + s] + t0, lay.centre[s], lay.mirror_shift[s],
                                    lay.folded_taps + static_cast<size_t>(s) * lay.folded_steps * 16, lay.folded_steps,
                                    acc);
#pragma GCC unroll 16
            for (int v = 0; v < P; ++v) __builtin_memcpy(out + t0 + v * W, &acc[0][v], sizeof(V));
            return;
        }
    }
    for (int s = 0; s < lay.streams; ++s) {
        const float* __restrict x = stream[s] + t0;
        const float* __restrict g = lay.taps + static_cast<size_t>(s) * taps * L;
        int i = 0;
        if constexpr (W == 16) {
            // Streams are 64-byte aligned: whole lines are loaded once and
            // the 16 shifted windows cut from neighbouring pairs, instead of
            // loads that straddle two cache lines.
            for (; i + W <= taps; i += W) {
                V a[P + 1];
#pragma GCC unroll 16
                for (int v = 0; v <= P; ++v) __builtin_memcpy(&a[v], x + i + v * W, sizeof(V));
                shifted_taps<V, L, P, 0>::run(a, g + i * L, acc);
            }
        }
        for (; i < taps; ++i) {
            V xv[P];
#pragma GCC unroll 16
            for (int v = 0; v < P; ++v) {
                __builtin_memcpy(&xv[v], x + i + v * W, sizeof(V));
                // One load per vector, kept in a register for all L phases
                // (folded into each multiply-add it would be repeated L times).
                __asm__("" : "+x"(xv[v]));
            }
#pragma GCC unroll 16
            for (int p = 0; p < L; ++p) {
                const float gp = g[i * L + p];
#pragma GCC unroll 16
                for (int v = 0; v < P; ++v) acc[p][v] += xv[v] * gp;
            }
        }
    }
#pragma GCC unroll 16
    for (int p = 0; p < L; ++p)
#pragma GCC unroll 16
        for (int v = 0; v < P; ++v) __builtin_memcpy(out + p * stride + t0 + v * W, &acc[p][v], sizeof(V));
}

// Every pass computes the same number of vectors (the count is padded to a
// whole number of passes): a short remainder pass would leave too few
// independent sums to hide the multiply-add latency.
template <typename V, int L, int P>
VLM_CONTRACT __attribute__((always_inline)) inline void phase_passes(const phase_layout& lay,
                                                                     const float* const* stream, int count, float* out,
                                                                     int stride) {
    constexpr int W = sizeof(V) / sizeof(float);
    for (int t0 = 0; t0 < count; t0 += P * W) phase_vectors<V, L, P>(lay, stream, t0, out, stride);
}

template <typename V, int L, int P = 12>
VLM_CONTRACT __attribute__((always_inline)) inline void phase_dispatch(const phase_layout& lay,
                                                                       const float* const* stream, int count,
                                                                       float* out, int stride) {
    if constexpr (P >= 1) {
        if constexpr (group_built(L, sizeof(V) == 64, P)) {
            if (lay.group == P) {
                phase_passes<V, L, P>(lay, stream, count, out, stride);
                return;
            }
        }
        phase_dispatch<V, L, P - 1>(lay, stream, count, out, stride);
    }
}

template <typename V>
VLM_CONTRACT __attribute__((always_inline)) inline void phase_block_of(const phase_layout& lay,
                                                                       const float* const* stream, int count,
                                                                       float* out, int stride) {
    switch (lay.phases) {
        case 1:
            phase_dispatch<V, 1>(lay, stream, count, out, stride);
            break;
        case 2:
            phase_dispatch<V, 2>(lay, stream, count, out, stride);
            break;
        case 3:
            phase_dispatch<V, 3>(lay, stream, count, out, stride);
            break;
        case 4:
            phase_dispatch<V, 4>(lay, stream, count, out, stride);
            break;
        case 6:
            phase_dispatch<V, 6>(lay, stream, count, out, stride);
            break;
        case 8:
            phase_dispatch<V, 8>(lay, stream, count, out, stride);
            break;
        default:
            break;
    }
}

template <typename V>
VLM_CONTRACT __attribute__((always_inline)) inline void phase_block(const phase_layout& lay, const float* const* stream,
                                                                    int count, float* out, int stride) {
    if (lay.halves == 1) {
        phase_block_of<V>(lay, stream, count, out, stride);
        return;
    }
    phase_layout half = lay;
    half.phases = lay.phases / 2;
    half.halves = 1;
    for (int h = 0; h < 2; ++h) {
        half.taps = lay.taps + static_cast<size_t>(h) * lay.streams * lay.sub_taps * half.phases;
        phase_block_of<V>(half, stream, count, out + static_cast<size_t>(h) * half.phases * stride, stride);
    }
}

VLM_TARGET_AVX512 VLM_CONTRACT void phase_block_avx512(const phase_layout& lay, const float* const* stream, int count,
                                                       float* out, int stride) {
    phase_block<v16f>(lay, stream, count, out, stride);
}
VLM_TARGET_AVX2 VLM_CONTRACT void phase_block_avx2(const phase_layout& lay, const float* const* stream, int count,
                                                   float* out, int stride) {
    phase_block<v8f>(lay, stream, count, out, stride);
}

template <typename V, int Q>
VLM_CONTRACT __attribute__((always_inline)) inline void lane_periods(const lane_args& a) {
    constexpr int W = sizeof(V) / sizeof(float);
    const int span = a.span;
    for (int q0 = 0; q0 < a.periods; q0 += Q) {
        for (int g = 0; g < a.groups; ++g) {
            const float* __restrict c = a.table + static_cast<size_t>(g) * span * W;
            const float* x[Q];
#pragma GCC unroll 8
            for (int q = 0; q < Q; ++q) x[q] = a.first_tap + (q0 + q) * a.input_step + a.group_base[g];
            // Two sums per period keep enough multiply-adds in flight.
            V acc[Q][2];
#pragma GCC unroll 8
            for (int q = 0; q < Q; ++q) acc[q][0] = acc[q][1] = V{};
            int j = 0;
            for (; j + 2 <= span; j += 2) {
                V c0, c1;
                __builtin_memcpy(&c0, c + j * W, sizeof(V));
                __builtin_memcpy(&c1, c + (j + 1) * W, sizeof(V));
                // One load per coefficient vector, kept in a register for all
                // Q periods: folded into each multiply-add it would be loaded
                // Q times, and loads, not multiply-adds, would set the pace.
                __asm__("" : "+v"(c0), "+v"(c1));
#pragma GCC unroll 8
                for (int q = 0; q < Q; ++q) {
                    acc[q][0] += c0 * x[q][j];
                    acc[q][1] += c1 * x[q][j + 1];
                }
            }
            if (j < span) {
                V c0;
                __builtin_memcpy(&c0, c + j * W, sizeof(V));
#pragma GCC unroll 8
                for (int q = 0; q < Q; ++q) acc[q][0] += c0 * x[q][j];
            }
#pragma GCC unroll 8
            for (int q = 0; q < Q; ++q) {
                const V sum = acc[q][0] + acc[q][1];
                __builtin_memcpy(a.dst + static_cast<size_t>(q0 + q) * a.phase_count + g * W, &sum, sizeof(V));
            }
        }
    }
}

template <typename V>
VLM_CONTRACT __attribute__((always_inline)) inline void lane_block(const lane_args& a) {
    switch (a.batch) {
        case 6:
            lane_periods<V, 6>(a);
            break;
        case 3:
            lane_periods<V, 3>(a);
            break;
        case 2:
            lane_periods<V, 2>(a);
            break;
        default:
            lane_periods<V, 1>(a);
            break;
    }
}

VLM_TARGET_AVX512 VLM_CONTRACT void lane_block_avx512(const lane_args& a) { lane_block<v16f>(a); }
VLM_TARGET_AVX2 VLM_CONTRACT void lane_block_avx2(const lane_args& a) { lane_block<v8f>(a); }
#endif

std::atomic<int> vector_width_limit{0};

// Picked once, at construction, by what the processor offers.
phase_kernel pick_phase_kernel() {
#if VLM_HAVE_SIMD_VARIANTS
    const int limit = vector_width_limit.load(std::memory_order_relaxed);
    __builtin_cpu_init();
    if ((limit == 0 || limit >= 16) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
        return {phase_block_avx512, 16};
    if ((limit == 0 || limit >= 8) && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {phase_block_avx2, 8};
#endif
    return {nullptr, 0};
}

using lane_kernel = vellamund_resampler_lane_filter::lane_kernel;

lane_kernel pick_lane_kernel() {
#if VLM_HAVE_SIMD_VARIANTS
    const int limit = vector_width_limit.load(std::memory_order_relaxed);
    __builtin_cpu_init();
    if ((limit == 0 || limit >= 16) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
        return {lane_block_avx512, 16};
    if ((limit == 0 || limit >= 8) && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {lane_block_avx2, 8};
#endif
    return {nullptr, 0};
}

// Input streams of a whole-step ratio: x_s[n] = x[M n + s].
template <int M>
__attribute__((always_inline)) inline void split_streams_by(const float* __restrict x, float* __restrict streams,
                                                            int stream_length, int n_full) {
    for (int s = 0; s < M; ++s) {
        float* __restrict xs = streams + static_cast<size_t>(s) * stream_length;
        for (int n = 0; n < n_full; ++n) xs[n] = x[n * M + s];
    }
}

VLM_CLONES_AVX512
void split_streams(int m, const float* __restrict x, float* __restrict streams, int stream_length, int n_full) {
    switch (m) {
        case 1:
            split_streams_by<1>(x, streams, stream_length, n_full);
            break;
        case 2:
            split_streams_by<2>(x, streams, stream_length, n_full);
            break;
        case 3:
            split_streams_by<3>(x, streams, stream_length, n_full);
            break;
        case 6:
            split_streams_by<6>(x, streams, stream_length, n_full);
            break;
        default:
            for (int s = 0; s < m; ++s)
                for (int n = 0; n < n_full; ++n) streams[static_cast<size_t>(s) * stream_length + n] = x[n * m + s];
    }
}

// Output L t + p from phase p's output t.
template <int L>
__attribute__((always_inline)) inline void interleave_phases_of(const float* __restrict out, int stride,
                                                                float* __restrict dst, int count) {
    for (int t = 0; t < count; ++t)
        for (int p = 0; p < L; ++p) dst[t * L + p] = out[p * stride + t];
}

VLM_CLONES_AVX512
void interleave_phases(int phases, const float* __restrict out, int stride, float* __restrict dst, int count) {
    switch (phases) {
        case 1:
            interleave_phases_of<1>(out, stride, dst, count);
            break;
        case 2:
            interleave_phases_of<2>(out, stride, dst, count);
            break;
        case 3:
            interleave_phases_of<3>(out, stride, dst, count);
            break;
        case 6:
            interleave_phases_of<6>(out, stride, dst, count);
            break;
        default:
            for (int p = 0; p < phases; ++p)
                for (int t = 0; t < count; ++t) dst[t * phases + p] = out[p * stride + t];
    }
}

}  // namespace

void vellamund_resampler_filter_block(const float* bank, int taps, int rows, int phase_count, int input_step,
                                      const float* input, float* dst, int output_frames) {
    filter_block(bank, taps, rows, phase_count, input_step, input, dst, output_frames);
}

void vellamund_resampler_filter_block_plain(const float* bank, int taps, int rows, int phase_count, int input_step,
                                            const float* input, float* dst, int output_frames) {
    filter_block_plain(bank, taps, rows, phase_count, input_step, input, dst, output_frames);
}

bool vellamund_resampler_upsample_block(int factor, const float* bank, int taps, const float* input, float* dst,
                                        int input_frames) {
    return upsample_block(factor, bank, taps, input, dst, input_frames);
}

void vellamund_resampler_set_width_limit(int floats) { vector_width_limit.store(floats, std::memory_order_relaxed); }

int vellamund_resampler_width_limit() { return vector_width_limit.load(std::memory_order_relaxed); }

vellamund_resampler_phase_filter::vellamund_resampler_phase_filter(const float* bank, int rows, int row_taps, int step,
                                                                   int output_frames)
    : kernel(pick_phase_kernel()) {
    const release_on_failure cleanup([this] {
        for (float* p : {taps, folded, streams, out}) dsp_free(p);
    });
    const int L = rows, M = step;
    layout.phases = L;
    layout.streams = M;
    layout.sub_taps = (row_taps + M - 1 + M - 1) / M;
    count = output_frames / L;
    const int W = kernel.width;
    const int I = layout.sub_taps;
    taps = dsp_malloc_float(M * I * L);
    for (int s = 0; s < M; ++s)
        for (int i = 0; i < I; ++i)
            for (int p = 0; p < L; ++p) {
                const int row = p * M % L, first = p * M / L;
                const int j = M * i + s - first;
                taps[(s * I + i) * L + p] =
                    j >= 0 && j < row_taps ? bank[static_cast<size_t>(row) * row_taps + j] : 0.0f;
            }
    layout.taps = taps;
    // Decimation by a filter whose streams are each symmetric (with an
    // even step every stream pairs with itself) folds on the widest
    // kernel, halving the multiply-adds.
    if (L == 1 && W == 16) {
        layout.folded = true;
        for (int s = 0; s < M && layout.folded; ++s) {
            const float* g = taps + static_cast<size_t>(s) * I;
            int lo = 0, hi = I - 1;
            while (lo < I && g[lo] == 0.0f) ++lo;
            while (hi > lo && g[hi] == 0.0f) --hi;
            const int centre = lo + hi;
            for (int i = 0; i < I && layout.folded; ++i) {
                const float partner = centre - i >= 0 && centre - i < I ? g[centre - i] : 0.0f;
                if (g[i] != partner) layout.folded = false;
            }
            layout.centre[s] = centre;
            layout.mirror_shift[s] = ((centre - 15) % 16 + 16) % 16;
            if (centre < 64) layout.folded = false;  // the steps' partner lines must exist
            layout.folded_steps = std::max(layout.folded_steps, (centre / 2 + 1 + 15) / 16);
        }
    }
    if (layout.folded) {
        const int n = layout.folded_steps * 16;
        folded = dsp_malloc_float(M * n);
        dsp_zero(folded, M * n);
        for (int s = 0; s < M; ++s) {
            const int c = layout.centre[s];
            for (int i = 0; 2 * i <= c; ++i) folded[s * n + i] = 2 * i == c ? 0.5f * taps[s * I + i] : taps[s * I + i];
        }
        layout.folded_taps = folded;
    }
    // The group size that costs least: unfolded, a pass with fewer than
    // 8 independent sums costs as much as 8 (the multiply-add latency),
    // while a folded pass waits on its windows; then the fewest vectors.
    // An even phase count may also run as two halves, each a pass over the
    // windows: more vectors per pass then fit the registers, which pays when
    // the block would otherwise be padded to whole passes (8 -> 48 kHz at
    // 480 frames: 5 vectors per phase, passes of 2 or 3 for 6 phases, of 5
    // for 3). Of equal costs the larger group wins: it loads each tap and
    // each line once for more vectors (24 -> 48 kHz at 512 and 1024 frames).
    const int vectors = (count + W - 1) / W;
    int best = 0, best_halves = 1, best_cost = INT32_MAX, best_work = INT32_MAX;
    for (int halves = 1; halves <= 2; ++halves) {
        const int phases = L / halves;
        if (halves == 2 && (layout.folded || L % 2 != 0 || phases < 2 || !phase_count_supported(phases))) continue;
        for (int g = 1; g <= 12; ++g) {
            if (!group_built(phases, W == 16, g)) continue;
            const int passes = (vectors + g - 1) / g;
            const int cost = halves * passes * (layout.folded ? g : std::max(phases * g, 8));
            if (cost < best_cost || (cost == best_cost && halves * passes * g <= best_work && halves == best_halves)) {
                best = g;
                best_halves = halves;
                best_cost = cost;
                best_work = halves * passes * g;
            }
        }
    }
    layout.group = best;
    if (best_halves == 2) {
        // [half][stream][tap][phase of the half]
        const int half = L / 2;
        const std::vector<float> whole(taps, taps + static_cast<size_t>(M) * I * L);
        for (int h = 0; h < 2; ++h)
            for (int s = 0; s < M; ++s)
                for (int i = 0; i < I; ++i)
                    for (int p = 0; p < half; ++p)
                        taps[((static_cast<size_t>(h) * M + s) * I + i) * half + p] =
                            whole[(static_cast<size_t>(s) * I + i) * L + h * half + p];
        layout.halves = 2;
    }
    padded = (vectors + best - 1) / best * best * W;
    // Whole 64-byte lines per stream keep every stream aligned.
    stream_length = (padded + I + 15) / 16 * 16;
    const int copies = layout.folded ? 2 * M : M;
    streams = dsp_malloc_float(copies * stream_length);
    dsp_zero(streams, copies * stream_length);
    for (int s = 0; s < copies; ++s) stream_ptr[s] = streams + static_cast<size_t>(s) * stream_length;
    out = dsp_malloc_float(L * padded);
    dsp_zero(out, L * padded);
}

vellamund_resampler_phase_filter::~vellamund_resampler_phase_filter() {
    dsp_free(taps);
    dsp_free(folded);
    dsp_free(streams);
    dsp_free(out);
}

bool vellamund_resampler_phase_filter::fits(int rows, int step, int output_frames) {
    const phase_kernel kernel = pick_phase_kernel();
    if (!kernel.run || !phase_count_supported(rows)) return false;
    bool built = false;
    for (int g = 1; g <= 12; ++g) built = built || group_built(rows, kernel.width == 16, g);
    return built && step <= 8 && output_frames % rows == 0;
}

void vellamund_resampler_phase_filter::run(const float* first_tap, int readable, float* dst) {
    const int L = layout.phases, M = layout.streams;
    {
        // Stream samples past the readable end only feed padding outputs.
        const int n_full = std::min(stream_length, readable / M);
        split_streams(M, first_tap, streams, stream_length, n_full);
        if (layout.folded)
            for (int s = 0; s < M; ++s)
                dsp_copy(streams + static_cast<size_t>(s) * stream_length + layout.mirror_shift[s],
                         streams + static_cast<size_t>(M + s) * stream_length, stream_length - layout.mirror_shift[s]);
    }
    kernel.run(layout, stream_ptr, padded, out, padded);
    interleave_phases(L, out, padded, dst, count);
}

vellamund_resampler_lane_filter::vellamund_resampler_lane_filter(const float* bank, int row_taps, int phase_count,
                                                                 int step, int output_frames)
    : kernel(pick_lane_kernel()) {
    const release_on_failure cleanup([this] {
        dsp_free(table);
        std::free(group_base);
    });
    const int W = kernel.width;
    const int groups = phase_count / W;
    args.span = span_for(row_taps, phase_count, step, W);
    args.groups = groups;
    args.periods = output_frames / phase_count;
    // Six periods share a coefficient load where 32 registers hold their sums.
    args.batch = args.periods % 6 == 0 && W == 16 ? 6 : args.periods % 3 == 0 ? 3 : args.periods % 2 == 0 ? 2 : 1;
    args.input_step = step;
    args.phase_count = phase_count;
    group_base = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(groups)));
    if (group_base == nullptr) throw std::bad_alloc();
    const size_t table_size = static_cast<size_t>(groups) * args.span * W;
    table = dsp_malloc_float(static_cast<int>(table_size));
    dsp_zero(table, static_cast<int>(table_size));
    for (int g = 0; g < groups; ++g) {
        const int64_t k0 = static_cast<int64_t>(g) * W;
        group_base[g] = static_cast<int>(k0 * step / phase_count);
        float* c = table + static_cast<size_t>(g) * args.span * W;
        for (int lane = 0; lane < W; ++lane) {
            const int64_t t = (k0 + lane) * step;
            const int row = static_cast<int>(t % phase_count);
            const int shift = static_cast<int>(t / phase_count) - group_base[g];
            for (int i = 0; i < row_taps; ++i)
                c[static_cast<size_t>(shift + i) * W + lane] = bank[static_cast<size_t>(row) * row_taps + i];
        }
    }
    args.table = table;
    args.group_base = group_base;
}

vellamund_resampler_lane_filter::~vellamund_resampler_lane_filter() {
    dsp_free(table);
    std::free(group_base);
}

int vellamund_resampler_lane_filter::span_for(int row_taps, int phase_count, int step, int W) {
    int widest = 0;
    for (int g = 0; g < phase_count / W; ++g) {
        const int64_t k0 = static_cast<int64_t>(g) * W;
        widest = std::max(widest, static_cast<int>((k0 + W - 1) * step / phase_count - k0 * step / phase_count));
    }
    return row_taps + widest;
}

bool vellamund_resampler_lane_filter::fits(int row_taps, int phase_count, int step, int output_frames) {
    const lane_kernel kernel = pick_lane_kernel();
    if (!kernel.run || phase_count < 2 * kernel.width) return false;
    if (phase_count % kernel.width != 0 || output_frames % phase_count != 0) return false;
    const int64_t bytes =
        static_cast<int64_t>(phase_count) * span_for(row_taps, phase_count, step, kernel.width) * sizeof(float);
    return bytes <= 256 * 1024;
}

void vellamund_resampler_lane_filter::run(const float* first_tap, float* dst) {
    args.first_tap = first_tap;
    args.dst = dst;
    kernel.run(args);
}

vellamund_resampler_fft_filter::vellamund_resampler_fft_filter(const float* bank, int row_count, int row_taps, int step,
                                                               int frames_in, int frames_out)
    : taps(row_taps), rows(row_count), input_step(step), input_frames(frames_in), output_frames(frames_out) {
    const release_on_failure cleanup([this] {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        fftwf_destroy_plan(forward);  // null is ignored
        fftwf_destroy_plan(inverse);
        dsp_free(time);
        dsp_free(spectrum);
        dsp_free(product);
        dsp_free(row_spectra);
        dsp_free(row_outputs);
    });
    window = frames_in + row_taps - 1;
    size = 1;
    while (size < window) size <<= 1;
    const int bins = size / 2 + 1;
    time = dsp_malloc_float(size);
    spectrum = dsp_malloc_complex(bins);
    product = dsp_malloc_complex(bins);
    row_spectra = dsp_malloc_complex(rows * bins);
    row_outputs = dsp_malloc_float(rows * input_frames);
    {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        forward = fftwf_plan_dft_r2c_1d(size, time, reinterpret_cast<fftwf_complex*>(spectrum), FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d(size, reinterpret_cast<fftwf_complex*>(product), time, FFTW_ESTIMATE);
    }
    // Correlating with a row is convolving with the row reversed: offset m
    // lands at index taps - 1 + m of the circular result, clear of the
    // wrap-around because size >= window.
    for (int r = 0; r < rows; ++r) {
        dsp_zero(time, size);
        const float* row = bank + static_cast<size_t>(r) * taps;
        for (int j = 0; j < taps; ++j) time[taps - 1 - j] = row[j] / static_cast<float>(size);
        fftwf_execute(forward);
        dsp_copy(&spectrum[0].re, &row_spectra[static_cast<size_t>(r) * bins].re, 2 * bins);
    }
}

vellamund_resampler_fft_filter::~vellamund_resampler_fft_filter() {
    {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }
    dsp_free(time);
    dsp_free(spectrum);
    dsp_free(product);
    dsp_free(row_spectra);
    dsp_free(row_outputs);
}

void vellamund_resampler_fft_filter::run(const float* first_tap, float* dst) {
    const int bins = size / 2 + 1;
    dsp_copy(first_tap, time, window);
    dsp_zero(time + window, size - window);
    fftwf_execute(forward);
    for (int r = 0; r < rows; ++r) {
        dsp_multiply_complex(spectrum, row_spectra + static_cast<size_t>(r) * bins, product, bins);
        fftwf_execute(inverse);
        dsp_copy(time + (taps - 1), row_outputs + static_cast<size_t>(r) * input_frames, input_frames);
    }
    const int whole_step = input_step / rows;
    const int fraction_step = input_step % rows;
    int phase = 0, base = 0;
    for (int k = 0; k < output_frames; ++k) {
        dst[k] = row_outputs[static_cast<size_t>(phase) * input_frames + base];
        base += whole_step;
        phase += fraction_step;
        if (phase >= rows) {
            phase -= rows;
            ++base;
        }
    }
}

bool vellamund_resampler_fft_filter::cheaper(int row_count, int input_step, int row_taps, int frames, int outputs) {
    int n = 1, log2n = 0;
    while (n < frames + row_taps - 1) {
        n <<= 1;
        ++log2n;
    }
    const double direct_per_fft_unit = input_step == 1 && row_count >= 3 ? 6.0 : 2.5;
    const double fft_cost = direct_per_fft_unit * (1 + row_count) * n * log2n;
    const double direct_cost = static_cast<double>(outputs) * row_taps;
    return fft_cost < direct_cost;
}

vellamund_resampler_fft_decimator::vellamund_resampler_fft_decimator(const float* row, int taps, int m, int frames_out)
    : factor(m), output_frames(frames_out) {
    const release_on_failure cleanup([this] {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        fftwf_destroy_plan(forward);  // null is ignored
        fftwf_destroy_plan(inverse);
        dsp_free(time);
        dsp_free(spectrum);
        dsp_free(sum);
        dsp_free(phase_spectra);
    });
    phase_taps = (taps + m - 1) / m;
    phase_window = frames_out + phase_taps - 1;
    size = 1;
    while (size < phase_window) size <<= 1;
    const int bins = size / 2 + 1;
    time = dsp_malloc_float(size);
    spectrum = dsp_malloc_complex(bins);
    sum = dsp_malloc_complex(bins);
    phase_spectra = dsp_malloc_complex(factor * bins);
    {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        forward = fftwf_plan_dft_r2c_1d(size, time, reinterpret_cast<fftwf_complex*>(spectrum), FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d(size, reinterpret_cast<fftwf_complex*>(sum), time, FFTW_ESTIMATE);
    }
    // Each filter phase reversed (correlation as convolution); output k
    // lands at index phase_taps - 1 + k, clear of the wrap-around.
    for (int s = 0; s < factor; ++s) {
        dsp_zero(time, size);
        for (int i = 0; i < phase_taps; ++i) {
            const int j = i * factor + s;
            if (j < taps) time[phase_taps - 1 - i] = row[j] / static_cast<float>(size);
        }
        fftwf_execute(forward);
        dsp_copy(&spectrum[0].re, &phase_spectra[static_cast<size_t>(s) * bins].re, 2 * bins);
    }
}

vellamund_resampler_fft_decimator::~vellamund_resampler_fft_decimator() {
    {
        std::lock_guard<std::mutex> lock(vellamund_fft_planner_mutex());
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }
    dsp_free(time);
    dsp_free(spectrum);
    dsp_free(sum);
    dsp_free(phase_spectra);
}

void vellamund_resampler_fft_decimator::run(const float* first_tap, float* dst) {
    const int bins = size / 2 + 1;
    for (int s = 0; s < factor; ++s) {
        const float* x = first_tap + s;
        for (int n = 0; n < phase_window; ++n) time[n] = x[n * factor];
        dsp_zero(time + phase_window, size - phase_window);
        fftwf_execute(forward);
        const dsp_complex* h = phase_spectra + static_cast<size_t>(s) * bins;
        if (s == 0)
            dsp_multiply_complex(spectrum, h, sum, bins);
        else
            dsp_add_product_complex(spectrum, h, sum, nullptr, bins);
    }
    fftwf_execute(inverse);
    dsp_copy(time + (phase_taps - 1), dst, output_frames);
}

bool vellamund_resampler_fft_decimator::cheaper(int taps, int m, int frames_out) {
    const int window = frames_out + (taps + m - 1) / m - 1;
    int n = 1, log2n = 0;
    while (n < window) {
        n <<= 1;
        ++log2n;
    }
    return 3.5 * (m + 1) * n * log2n < static_cast<double>(frames_out) * taps;
}
