#include "dsp/primitives/vellamund_resampler_kernels.h"

#include "dsp/primitives/vellamund_simd.h"

#include <cstddef>
#include <cstdint>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

// Vectors wider than the level's registers are split by the compiler; every
// vector helper is inlined into its kernel, so no vector crosses a call whose
// convention the level would change.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace VLM_KERNEL_NAMESPACE {

namespace {

// Eight floats in one value; without AVX the compiler splits it into two SSE
// halves.
using v8f = vlm_f32x8;
using v16f = vlm_f32x16;
using phase_layout = vellamund_resampler_phase_layout;
using lane_args = vellamund_resampler_lane_args;

// The output-by-output loops below sum each output in eight lanes. With
// SSE2 a lane group is two four-lane vectors (`pieces`): an eight-lane
// vector has no register there, and the compiler sent every operation on
// it through the stack. Each lane sums its products in the same order at
// every level.
#if VLM_LEVEL_LANES == 4
using piece = vlm_f32x4;
#else
using piece = v8f;
#endif
constexpr int piece_width = sizeof(piece) / sizeof(float);
constexpr int pieces = 8 / piece_width;

// Lane l and l + 4 of an eight-lane sum held as `pieces` pieces, then
// neighbours, then the two halves.
__attribute__((always_inline)) inline float sum_lanes(const piece* s) {
#if VLM_LEVEL_LANES == 4
    const piece u = s[0] + s[1];
    return (u[0] + u[1]) + (u[2] + u[3]);
#else
    const piece& t = s[0];
    return ((t[0] + t[4]) + (t[1] + t[5])) + ((t[2] + t[6]) + (t[3] + t[7]));
#endif
}

// Four independent partial sums hide the multiply-add latency.
void filter_block(const float* __restrict bank, int taps, int rows, int phase_count, int input_step,
                  const float* __restrict input, float* __restrict dst, int output_frames) {
    const int whole_step = input_step / phase_count;
    const int fraction_step = input_step % phase_count;
    int phase = 0;  // in 1/phase_count input samples
    int base = 0;   // whole input samples past the block's first output time
    for (int k = 0; k < output_frames; ++k) {
        const int row =
            rows == phase_count ? phase : static_cast<int>(static_cast<int64_t>(phase) * rows / phase_count);
        const float* h = bank + static_cast<size_t>(row) * taps;
        const float* x = input + base;
        piece a[4][pieces] = {};
        for (int j = 0; j < taps; j += 32) {
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i)
#pragma GCC unroll 2
                for (int p = 0; p < pieces; ++p) {
                    const int at = j + 8 * i + p * piece_width;
                    a[i][p] += *reinterpret_cast<const piece*>(h + at) * *reinterpret_cast<const piece*>(x + at);
                }
        }
        piece s[pieces];
#pragma GCC unroll 2
        for (int p = 0; p < pieces; ++p) s[p] = (a[0][p] + a[1][p]) + (a[2][p] + a[3][p]);
        dst[k] = sum_lanes(s);
        base += whole_step;
        phase += fraction_step;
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
    for (int m = 0; m < input_frames; ++m) {
        const float* x = input + m;
        piece a[Q][A][pieces] = {};
        for (int j = 0; j < taps; j += 8 * A) {
#pragma GCC unroll 8
            for (int r = 0; r < Q; ++r) {
                const float* h = bank + static_cast<size_t>(r) * taps;
#pragma GCC unroll 4
                for (int i = 0; i < A; ++i)
#pragma GCC unroll 2
                    for (int p = 0; p < pieces; ++p) {
                        const int at = j + 8 * i + p * piece_width;
                        a[r][i][p] += *reinterpret_cast<const piece*>(h + at) * *reinterpret_cast<const piece*>(x + at);
                    }
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < Q; ++r) {
            piece s[pieces];
#pragma GCC unroll 2
            for (int p = 0; p < pieces; ++p) {
                s[p] = a[r][0][p];
#pragma GCC unroll 4
                for (int i = 1; i < A; ++i) s[p] += a[r][i][p];
            }
            dst[m * Q + r] = sum_lanes(s);
        }
    }
}

// Returns false when the ratio has no dedicated kernel.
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

// Lane-major filtering for ratios with many phases (44.1 -> 48 kHz has 160):
// W consecutive outputs share one input window that starts at the first
// one's first tap, and each output's row sits in its own lane of a table,
// shifted by how far that output lies past the first. Every input sample is
// broadcast and multiplied into all W lanes at once, so no output needs a
// horizontal sum. The outputs of one period (phase_count outputs) repeat
// with the next period, input_step samples on, so one coefficient load
// serves Q periods of the block.

// Lanes R .. R + 15 of the pair (a, b): one lane rotation (valignd), which
// needs no index vector.
#if defined(__AVX512F__)
template <int R>
VLM_CONTRACT __attribute__((always_inline)) inline v16f window_at(v16f a, v16f b) {
    // The zero-masked form with every lane kept: the plain one passes an
    // undefined vector through, which GCC warns of in every instance.
    const __mmask16 all = 0xFFFF;
    return reinterpret_cast<v16f>(
        _mm512_maskz_alignr_epi32(all, reinterpret_cast<__m512i>(b), reinterpret_cast<__m512i>(a), R));
}
#else
// Used only by 16-lane code, which this level does not build.
template <int R>
v16f window_at(v16f a, v16f b);
#endif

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
        if constexpr (vellamund_resampler_group_built(L, sizeof(V) == 64, P)) {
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

// The widest vector of the level: 16 floats with AVX-512, 8 with AVX2, 4
// with SSE2.
using level_vector = vlm_f32_level;

#if defined(__AVX2__)
// Not built for SSE2: there the phase-major ratios were measured faster
// filtered by FFT (24 -> 48 kHz 1.7 against 7.6 us a block).
VLM_CONTRACT void phase_block_run(const phase_layout& lay, const float* const* stream, int count, float* out,
                                  int stride) {
    phase_block<level_vector>(lay, stream, count, out, stride);
}
#endif

VLM_CONTRACT void lane_block_run(const lane_args& a) { lane_block<level_vector>(a); }

// Input streams of a whole-step ratio: x_s[n] = x[M n + s].
template <int M>
__attribute__((always_inline)) inline void split_streams_by(const float* __restrict x, float* __restrict streams,
                                                            int stream_length, int n_full) {
    for (int s = 0; s < M; ++s) {
        float* __restrict xs = streams + static_cast<size_t>(s) * stream_length;
        for (int n = 0; n < n_full; ++n) xs[n] = x[n * M + s];
    }
}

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

extern const vellamund_resampler_kernels resampler_kernels = {
    filter_block,    upsample_block,  split_streams, interleave_phases,
#if defined(__AVX2__)
    phase_block_run,
#else
    nullptr,
#endif
    lane_block_run,  VLM_LEVEL_LANES,
};

}  // namespace VLM_KERNEL_NAMESPACE
