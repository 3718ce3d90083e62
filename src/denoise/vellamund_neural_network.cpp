#include "denoise/vellamund_neural_network.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/vellamund_exception.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "vellamund.h"
#include "vlm_logger.h"
#include "dsp/primitives/vellamund_simd.h"

namespace {

// Hot kernels are compiled for AVX-512 and AVX2/FMA as well as the
// baseline; the loader picks the variant once for the running processor.
// Whole instruction-set levels: a clone list "avx2,fma" makes two variants,
// neither with both, and a bare "avx512f" variant has no fused multiply-add
// for its eight-lane vectors.
#define VLM_NN_KERNEL VLM_CLONES_AVX512 __attribute__((noinline))

// Where the instruction set has fused multiply-adds the compiler may use
// them (C++ does not forbid it), so the variants agree to rounding, not bit
// for bit. Lanes 0-7 and 8-15 of a sixteen-lane sum are exactly two
// eight-lane sums side by side. No helper here takes or returns a vector by
// value (see dsp/primitives/vellamund_simd.h).
using v8sf = vlm_f32x8;
using v16sf = vlm_f32x16;
// The two eight-lane halves of a sixteen-lane vector.
#define VLM_SPLIT16(v, lo, hi)                                                      \
    do {                                                                            \
        std::memcpy(&(lo), &(v), sizeof(v8sf));                                     \
        std::memcpy(&(hi), reinterpret_cast<const char*>(&(v)) + 32, sizeof(v8sf)); \
    } while (0)

// Takes and returns only pointers and scalars: correct whether or not it is
// inlined into the kernel that calls it.
inline float dot(const float* a, const float* b, int n) {
    v8sf s0 = {}, s1 = {};
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 += VLM_LOAD8(a + i) * VLM_LOAD8(b + i);
        s1 += VLM_LOAD8(a + i + 8) * VLM_LOAD8(b + i + 8);
    }
    for (; i + 8 <= n; i += 8) s0 += VLM_LOAD8(a + i) * VLM_LOAD8(b + i);
    s0 += s1;
    float t = ((s0[0] + s0[4]) + (s0[1] + s0[5])) + ((s0[2] + s0[6]) + (s0[3] + s0[7]));
    for (; i < n; ++i) t += a[i] * b[i];
    return t;
}

// Row sums of eight sixteen-lane accumulators, lane k of `out` for s<k>,
// each in the order dot() adds its lanes: l and l + 8, then l and l + 4,
// then neighbours, then the two halves. Eight rows are reduced together, so
// the sums cost a few shuffles per row instead of a scalar chain each.
#define VLM_REDUCE8(s0, s1, s2, s3, s4, s5, s6, s7, out)                                                     \
    do {                                                                                                     \
        const v16sf p01_ =                                                                                   \
            __builtin_shufflevector(s0, s1, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +        \
            __builtin_shufflevector(s0, s1, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);   \
        const v16sf p23_ =                                                                                   \
            __builtin_shufflevector(s2, s3, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +        \
            __builtin_shufflevector(s2, s3, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);   \
        const v16sf p45_ =                                                                                   \
            __builtin_shufflevector(s4, s5, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +        \
            __builtin_shufflevector(s4, s5, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);   \
        const v16sf p67_ =                                                                                   \
            __builtin_shufflevector(s6, s7, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +        \
            __builtin_shufflevector(s6, s7, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);   \
        const v16sf q03_ =                                                                                   \
            __builtin_shufflevector(p01_, p23_, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27) +  \
            __builtin_shufflevector(p01_, p23_, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31); \
        const v16sf q47_ =                                                                                   \
            __builtin_shufflevector(p45_, p67_, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27) +  \
            __builtin_shufflevector(p45_, p67_, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31); \
        const v16sf r_ =                                                                                     \
            __builtin_shufflevector(q03_, q47_, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30) + \
            __builtin_shufflevector(q03_, q47_, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);  \
        (out) = __builtin_shufflevector(r_, r_, 0, 2, 4, 6, 8, 10, 12, 14) +                                 \
                __builtin_shufflevector(r_, r_, 1, 3, 5, 7, 9, 11, 13, 15);                                  \
    } while (0)

// out[i..i+8) = W[i..i+8) . x for eight rows of length n (a multiple of
// sixteen): the eight sums run side by side, enough to keep the multiply-add
// units busy while the rows stream in, and each equals dot() of its row.
#define VLM_EIGHT_ROWS(w, x, n, out)                                                          \
    do {                                                                                      \
        const float* w0_ = (w);                                                               \
        v16sf s0_ = {}, s1_ = {}, s2_ = {}, s3_ = {}, s4_ = {}, s5_ = {}, s6_ = {}, s7_ = {}; \
        for (int j_ = 0; j_ < (n); j_ += 16) {                                                \
            const v16sf xv_ = VLM_LOAD16((x) + j_);                                           \
            const float* wj_ = w0_ + j_;                                                      \
            s0_ += VLM_LOAD16(wj_) * xv_;                                                     \
            s1_ += VLM_LOAD16(wj_ + (n)) * xv_;                                               \
            s2_ += VLM_LOAD16(wj_ + 2 * (n)) * xv_;                                           \
            s3_ += VLM_LOAD16(wj_ + 3 * (n)) * xv_;                                           \
            s4_ += VLM_LOAD16(wj_ + 4 * (n)) * xv_;                                           \
            s5_ += VLM_LOAD16(wj_ + 5 * (n)) * xv_;                                           \
            s6_ += VLM_LOAD16(wj_ + 6 * (n)) * xv_;                                           \
            s7_ += VLM_LOAD16(wj_ + 7 * (n)) * xv_;                                           \
        }                                                                                     \
        v8sf sum_;                                                                            \
        VLM_REDUCE8(s0_, s1_, s2_, s3_, s4_, s5_, s6_, s7_, sum_);                            \
        VLM_STORE8(out, sum_);                                                                \
    } while (0)

// out[i] = W[i] . x for rows of length n, eight rows at a time, each sum
// equal to dot() of its row. With `descending` the blocks run from the last
// one down (the same sums, in another order of rows): right after an
// ascending pass over W, the rows still in cache are read first.
VLM_NN_KERNEL void matvec_rows(const float* W, const float* x, float* out, int rows, int n, bool descending) {
    const int blocks = n % 16 == 0 ? rows / 8 : 0;
    for (int b = 0; b < blocks; ++b) {
        const int i = 8 * (descending ? blocks - 1 - b : b);
        VLM_EIGHT_ROWS(W + static_cast<size_t>(i) * n, x, n, out + i);
    }
    for (int i = 8 * blocks; i < rows; ++i) out[i] = dot(W + static_cast<size_t>(i) * n, x, n);
}

// matvec_rows for two inputs: each block of eight rows (8 KB for the
// network's GRUs) is read from memory once, for x, and again from the first
// level cache for u.
VLM_NN_KERNEL void matvec_rows2(const float* W, const float* x, const float* u, float* out_x, float* out_u, int rows,
                                int n) {
    const int blocks = n % 16 == 0 ? rows / 8 : 0;
    for (int b = 0; b < blocks; ++b) {
        const float* w = W + static_cast<size_t>(8 * b) * n;
        VLM_EIGHT_ROWS(w, x, n, out_x + 8 * b);
        VLM_EIGHT_ROWS(w, u, n, out_u + 8 * b);
    }
    for (int i = 8 * blocks; i < rows; ++i) {
        out_x[i] = dot(W + static_cast<size_t>(i) * n, x, n);
        out_u[i] = dot(W + static_cast<size_t>(i) * n, u, n);
    }
}

VLM_NN_KERNEL void axpy(const float* x, float a, float* y, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) VLM_STORE8(y + i, VLM_LOAD8(y + i) + a * VLM_LOAD8(x + i));
    for (; i < n; ++i) y[i] += a * x[i];
}

// y[k] = sum over j of x[j] * w[j][k], k < n_out, rows of stride `stride`,
// zero inputs skipped (they follow a ReLU). The rows to read are listed
// first (into `rows`, n_in entries), so the sums run without a branch per
// row; thirty-two outputs stay in registers while j runs in order, which
// gives the sums of row-by-row accumulation.
VLM_NN_KERNEL void skip_zero_matvec(const float* x, int n_in, const float* w, int stride, float* y, int n_out,
                                    int* rows) {
    int count = 0;
    for (int j = 0; j < n_in; ++j) {
        uint32_t a;
        std::memcpy(&a, x + j, sizeof(a));
        rows[count] = j;
        count += (a << 1) != 0;  // neither +0 nor -0
    }
    int k = 0;
    for (; k + 32 <= n_out; k += 32) {
        v16sf a0 = {}, a1 = {};
        for (int i = 0; i < count; ++i) {
            const int j = rows[i];
            const float xj = x[j];
            const float* wj = w + static_cast<size_t>(j) * stride + k;
            a0 += xj * VLM_LOAD16(wj);
            a1 += xj * VLM_LOAD16(wj + 16);
        }
        VLM_STORE16(y + k, a0);
        VLM_STORE16(y + k + 16, a1);
    }
    for (; k + 8 <= n_out; k += 8) {
        v8sf a0 = {};
        for (int i = 0; i < count; ++i) {
            const int j = rows[i];
            a0 += x[j] * VLM_LOAD8(w + static_cast<size_t>(j) * stride + k);
        }
        VLM_STORE8(y + k, a0);
    }
    for (; k < n_out; ++k) {
        float s = 0.0f;
        for (int i = 0; i < count; ++i) s += x[rows[i]] * w[static_cast<size_t>(rows[i]) * stride + k];
        y[k] = s;
    }
}

// skip_zero_matvec for two inputs at once, each listed row of w loaded once
// for both. A row is listed when either input is non-zero; the other input's
// zero then adds a zero product to a sum that started at +0, which leaves it
// unchanged (a sum from +0 is never -0), so each result equals skipping its
// own zeros.
VLM_NN_KERNEL void skip_zero_matvec2(const float* x, const float* u, int n_in, const float* w, int stride, float* y,
                                     float* v, int n_out, int* rows) {
    // The bits of +0 and -0 are zero once the sign is shifted out: an integer
    // test, cheaper than two float compares with their NaN checks.
    int count = 0;
    for (int j = 0; j < n_in; ++j) {
        uint32_t a, b;
        std::memcpy(&a, x + j, sizeof(a));
        std::memcpy(&b, u + j, sizeof(b));
        rows[count] = j;
        count += ((a | b) << 1) != 0;
    }
    int k = 0;
    // Sixty-four outputs of both inputs per pass: eight independent sums
    // keep the multiply-add units busy, and each listed row is read whole.
    for (; k + 64 <= n_out; k += 64) {
        v16sf a0 = {}, a1 = {}, a2 = {}, a3 = {}, c0 = {}, c1 = {}, c2 = {}, c3 = {};
        for (int i = 0; i < count; ++i) {
            // Skipped rows leave gaps the hardware does not foresee: ask
            // for a listed row some rows ahead.
            if (i + 6 < count) {
                const char* next = reinterpret_cast<const char*>(w + static_cast<size_t>(rows[i + 6]) * stride + k);
                __builtin_prefetch(next, 0, 3);
                __builtin_prefetch(next + 64, 0, 3);
                __builtin_prefetch(next + 128, 0, 3);
                __builtin_prefetch(next + 192, 0, 3);
            }
            const int j = rows[i];
            const float xj = x[j], uj = u[j];
            const float* wj = w + static_cast<size_t>(j) * stride + k;
            const v16sf w0 = VLM_LOAD16(wj);
            const v16sf w1 = VLM_LOAD16(wj + 16);
            const v16sf w2 = VLM_LOAD16(wj + 32);
            const v16sf w3 = VLM_LOAD16(wj + 48);
            a0 += xj * w0;
            a1 += xj * w1;
            a2 += xj * w2;
            a3 += xj * w3;
            c0 += uj * w0;
            c1 += uj * w1;
            c2 += uj * w2;
            c3 += uj * w3;
        }
        VLM_STORE16(y + k, a0);
        VLM_STORE16(y + k + 16, a1);
        VLM_STORE16(y + k + 32, a2);
        VLM_STORE16(y + k + 48, a3);
        VLM_STORE16(v + k, c0);
        VLM_STORE16(v + k + 16, c1);
        VLM_STORE16(v + k + 32, c2);
        VLM_STORE16(v + k + 48, c3);
    }
    for (; k + 32 <= n_out; k += 32) {
        v16sf a0 = {}, a1 = {}, c0 = {}, c1 = {};
        for (int i = 0; i < count; ++i) {
            const int j = rows[i];
            const float xj = x[j], uj = u[j];
            const float* wj = w + static_cast<size_t>(j) * stride + k;
            const v16sf w0 = VLM_LOAD16(wj);
            const v16sf w1 = VLM_LOAD16(wj + 16);
            a0 += xj * w0;
            a1 += xj * w1;
            c0 += uj * w0;
            c1 += uj * w1;
        }
        VLM_STORE16(y + k, a0);
        VLM_STORE16(y + k + 16, a1);
        VLM_STORE16(v + k, c0);
        VLM_STORE16(v + k + 16, c1);
    }
    for (; k + 8 <= n_out; k += 8) {
        v8sf a0 = {}, c0 = {};
        for (int i = 0; i < count; ++i) {
            const int j = rows[i];
            const v8sf w0 = VLM_LOAD8(w + static_cast<size_t>(j) * stride + k);
            a0 += x[j] * w0;
            c0 += u[j] * w0;
        }
        VLM_STORE8(y + k, a0);
        VLM_STORE8(v + k, c0);
    }
    for (; k < n_out; ++k) {
        float s = 0.0f, t = 0.0f;
        for (int i = 0; i < count; ++i) {
            const int j = rows[i];
            const float wv = w[static_cast<size_t>(j) * stride + k];
            s += x[j] * wv;
            t += u[j] * wv;
        }
        y[k] = s;
        v[k] = t;
    }
}

// One output row of a single-row convolution over a padded input:
// y[m] += sum_k w[c][k] p[c][m * stride + k] for every input channel c in
// turn, each channel's taps summed first.
VLM_NN_KERNEL void row_convolution(const float* p, int padded_width, const float* w, float* y, int cin, int kw,
                                   int stride, int width) {
    for (int m = 0; m < width; ++m) y[m] = 0.0f;
    for (int c = 0; c < cin; ++c) {
        const float* pc = p + c * padded_width;
        const float* wc = w + c * kw;
        int m = 0;
        if (stride == 1)
            for (; m + 8 <= width; m += 8) {
                v8sf s = {};
                for (int k = 0; k < kw; ++k) s += wc[k] * VLM_LOAD8(pc + m + k);
                VLM_STORE8(y + m, VLM_LOAD8(y + m) + s);
            }
        if (kw == 3) {
            const float k0 = wc[0], k1 = wc[1], k2 = wc[2];
            for (; m < width; ++m) {
                const float* q = pc + m * stride;
                float s = 0.0f;
                s += k0 * q[0];
                s += k1 * q[1];
                s += k2 * q[2];
                y[m] += s;
            }
        }
        for (; m < width; ++m) {
            float s = 0.0f;
            for (int k = 0; k < kw; ++k) s += wc[k] * pc[m * stride + k];
            y[m] += s;
        }
    }
}

// Every output row of a 1 x 3 convolution with one input channel per group,
// frequency padding 1, read straight from the unpadded input (rows of
// input_width, one per input channel): y[o][m] = 0 + sum over k of w[o][k]
// x[o / out_per_group][m * stride - 1 + k], as row_convolution sums it over
// the padded row. A padding column only adds a zero product, which leaves
// the sum unchanged; it is left out. At stride 2 eight outputs take two
// loads split into even and odd columns; every lane does the scalar sum.
VLM_NN_KERNEL void depthwise_rows3(const float* x, int input_width, const float* w, float* y, int channels,
                                   int out_per_group, int stride, int width) {
    for (int o = 0; o < channels; ++o) {
        const float* xc = x + (o / out_per_group) * input_width;
        const float k0 = w[3 * o], k1 = w[3 * o + 1], k2 = w[3 * o + 2];
        float* yo = y + o * width;
        int m = 0;
        // Output 0 (and any other with a padding column) goes column by column.
#define VLM_DEPTHWISE_EDGE(m_)                             \
    do {                                                   \
        const int at_ = (m_)*stride - 1;                   \
        float s_ = 0.0f;                                   \
        if (at_ >= 0) s_ += k0 * xc[at_];                  \
        s_ += k1 * xc[at_ + 1];                            \
        if (at_ + 2 < input_width) s_ += k2 * xc[at_ + 2]; \
        yo[m_] = 0.0f + s_;                                \
    } while (0)
        if (width > 0) VLM_DEPTHWISE_EDGE(0);
        m = 1;
        if (stride == 1) {
            for (; m + 16 < input_width && m + 16 <= width; m += 16) {
                v16sf s = {};
                s += k0 * VLM_LOAD16(xc + m - 1);
                s += k1 * VLM_LOAD16(xc + m);
                s += k2 * VLM_LOAD16(xc + m + 1);
                VLM_STORE16(yo + m, 0.0f + s);
            }
            for (; m + 8 < input_width && m + 8 <= width; m += 8) {
                v8sf s = {};
                s += k0 * VLM_LOAD8(xc + m - 1);
                s += k1 * VLM_LOAD8(xc + m);
                s += k2 * VLM_LOAD8(xc + m + 1);
                VLM_STORE8(yo + m, 0.0f + s);
            }
        }
        if (stride == 2)
            for (; 2 * m + 17 <= input_width && m + 8 <= width; m += 8) {
                const v16sf a = VLM_LOAD16(xc + 2 * m - 1);
                const v16sf b = VLM_LOAD16(xc + 2 * m + 1);
                const v8sf left = __builtin_shufflevector(a, a, 0, 2, 4, 6, 8, 10, 12, 14);
                const v8sf centre = __builtin_shufflevector(a, a, 1, 3, 5, 7, 9, 11, 13, 15);
                const v8sf right = __builtin_shufflevector(b, b, 0, 2, 4, 6, 8, 10, 12, 14);
                v8sf s = {};
                s += k0 * left;
                s += k1 * centre;
                s += k2 * right;
                VLM_STORE8(yo + m, 0.0f + s);
            }
        for (; m < width; ++m) VLM_DEPTHWISE_EDGE(m);
#undef VLM_DEPTHWISE_EDGE
    }
}

// Every output row of a one-input-channel 3 x 3 kernel at stride 1 over a
// three-row padded input (the input convolutions): the nine products of
// each output in row-major kernel order, as single_channel_convolution.
VLM_NN_KERNEL void single_channel_rows3x3(const float* padded, int padded_width, int padded_plane, const float* w,
                                          float* y, int channels, int out_per_group, int width) {
    for (int o = 0; o < channels; ++o) {
        const float* q0 = padded + (o / out_per_group) * padded_plane;
        const float* q1 = q0 + padded_width;
        const float* q2 = q1 + padded_width;
        const float* k = w + 9 * o;
        float* yo = y + o * width;
        int m = 0;
        for (; m + 16 <= width; m += 16) {
            v16sf s = {};
            s += k[0] * VLM_LOAD16(q0 + m);
            s += k[1] * VLM_LOAD16(q0 + m + 1);
            s += k[2] * VLM_LOAD16(q0 + m + 2);
            s += k[3] * VLM_LOAD16(q1 + m);
            s += k[4] * VLM_LOAD16(q1 + m + 1);
            s += k[5] * VLM_LOAD16(q1 + m + 2);
            s += k[6] * VLM_LOAD16(q2 + m);
            s += k[7] * VLM_LOAD16(q2 + m + 1);
            s += k[8] * VLM_LOAD16(q2 + m + 2);
            VLM_STORE16(yo + m, s);
        }
        for (; m < width; ++m) {
            float s = 0.0f;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) s += k[r * 3 + c] * q0[r * padded_width + m + c];
            yo[m] = s;
        }
    }
}

// One output row of a one-input-channel kernel spanning the padded height
// (rows of padded_width): y[m] = sum over r, k of w[r][k] p[r][m * stride + k].
VLM_NN_KERNEL void single_channel_convolution(const float* p, int padded_width, const float* w, float* y, int kh,
                                              int kw, int stride, int width) {
    int m = 0;
    if (stride == 1 && kh == 3 && kw == 3)
        for (; m + 8 <= width; m += 8) {
            const float* q0 = p + m;
            const float* q1 = q0 + padded_width;
            const float* q2 = q1 + padded_width;
            v8sf s = {};
            s += w[0] * VLM_LOAD8(q0);
            s += w[1] * VLM_LOAD8(q0 + 1);
            s += w[2] * VLM_LOAD8(q0 + 2);
            s += w[3] * VLM_LOAD8(q1);
            s += w[4] * VLM_LOAD8(q1 + 1);
            s += w[5] * VLM_LOAD8(q1 + 2);
            s += w[6] * VLM_LOAD8(q2);
            s += w[7] * VLM_LOAD8(q2 + 1);
            s += w[8] * VLM_LOAD8(q2 + 2);
            VLM_STORE8(y + m, s);
        }
    if (stride == 1)
        for (; m + 8 <= width; m += 8) {
            v8sf s = {};
            for (int r = 0; r < kh; ++r)
                for (int k = 0; k < kw; ++k) s += w[r * kw + k] * VLM_LOAD8(p + r * padded_width + m + k);
            VLM_STORE8(y + m, s);
        }
    for (; m < width; ++m) {
        const float* q = p + m * stride;
        float s = 0.0f;
        for (int r = 0; r < kh; ++r)
            for (int k = 0; k < kw; ++k) s += w[r * kw + k] * q[r * padded_width + k];
        y[m] = s;
    }
}

// temporal_row for four outputs of one group at once (weights of output r
// at w + r * w_stride, results at y + r * width): each history row is
// loaded once for the four, and every sum runs in temporal_row's order.
VLM_NN_KERNEL void temporal_rows4(const float* h, int plane, const float* w, int w_stride, int cin, int kh, float* y,
                                  int width) {
    const float* w0 = w;
    const float* w1 = w0 + w_stride;
    const float* w2 = w1 + w_stride;
    const float* w3 = w2 + w_stride;
    int m = 0;
    for (; m + 32 <= width; m += 32) {
        v16sf a0 = {}, b0 = {}, a1 = {}, b1 = {}, a2 = {}, b2 = {}, a3 = {}, b3 = {};
        for (int c = 0; c < cin; ++c)
            for (int t = 0; t < kh; ++t) {
                const int e = c * kh + t;
                const float* row = h + c * plane + t * width + m;
                const v16sf lo = VLM_LOAD16(row);
                const v16sf hi = VLM_LOAD16(row + 16);
                a0 += w0[e] * lo;
                b0 += w0[e] * hi;
                a1 += w1[e] * lo;
                b1 += w1[e] * hi;
                a2 += w2[e] * lo;
                b2 += w2[e] * hi;
                a3 += w3[e] * lo;
                b3 += w3[e] * hi;
            }
        VLM_STORE16(y + m, a0);
        VLM_STORE16(y + m + 16, b0);
        VLM_STORE16(y + width + m, a1);
        VLM_STORE16(y + width + m + 16, b1);
        VLM_STORE16(y + 2 * width + m, a2);
        VLM_STORE16(y + 2 * width + m + 16, b2);
        VLM_STORE16(y + 3 * width + m, a3);
        VLM_STORE16(y + 3 * width + m + 16, b3);
    }
    for (; m < width; ++m)
        for (int r = 0; r < 4; ++r) {
            const float* wr = w + r * w_stride;
            float s = 0.0f;
            for (int c = 0; c < cin; ++c)
                for (int t = 0; t < kh; ++t) s += wr[c * kh + t] * h[c * plane + t * width + m];
            y[r * width + m] = s;
        }
}

// y[m] = sum over c, t of w[c][t] h[c][t][m] (channel planes of `plane`
// floats, rows of `width`), accumulated in that order, as axpy would.
VLM_NN_KERNEL void temporal_row(const float* h, int plane, const float* w, int cin, int kh, float* y, int width) {
    int m = 0;
    for (; m + 32 <= width; m += 32) {
        v16sf a0 = {}, a1 = {};
        for (int c = 0; c < cin; ++c)
            for (int t = 0; t < kh; ++t) {
                const float wv = w[c * kh + t];
                const float* row = h + c * plane + t * width + m;
                a0 += wv * VLM_LOAD16(row);
                a1 += wv * VLM_LOAD16(row + 16);
            }
        VLM_STORE16(y + m, a0);
        VLM_STORE16(y + m + 16, a1);
    }
    for (; m + 8 <= width; m += 8) {
        v8sf a0 = {};
        for (int c = 0; c < cin; ++c)
            for (int t = 0; t < kh; ++t) a0 += w[c * kh + t] * VLM_LOAD8(h + c * plane + t * width + m);
        VLM_STORE8(y + m, a0);
    }
    for (; m < width; ++m) {
        float s = 0.0f;
        for (int c = 0; c < cin; ++c)
            for (int t = 0; t < kh; ++t) s += w[c * kh + t] * h[c * plane + t * width + m];
        y[m] = s;
    }
}

// y[o][m] = sum_c w[o][c] x[c][m] for one group: four output rows by sixteen
// columns are held in registers while c runs in order, which gives exactly
// the sums of row-by-row accumulation.
//
// With `ahead` below `ahead_end`, every step of the eight-row loop also asks
// for the cache line at *ahead and advances it: the arithmetic here is bound
// by the multiply-adds, the memory is idle, and the region is weights that
// the next layers would otherwise wait for.
VLM_NN_KERNEL void pointwise_group(const float* x, const float* w, float* y, int cin, int cout, int width,
                                   const char** ahead, const char* ahead_end) {
    const char* next = *ahead;
    int o = 0;
    // Eight rows first: eight independent sums hide the latency of the
    // multiply-adds, which four rows of sixteen columns did not.
    for (; o + 8 <= cout; o += 8) {
        const float* w0 = w + o * cin;
        int m = 0;
        for (; m + 16 <= width; m += 16) {
            v16sf a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
            for (int c = 0; c < cin; ++c) {
                if (next < ahead_end) {
                    __builtin_prefetch(next, 0, 2);
                    next += 64;
                }
                const v16sf xv = VLM_LOAD16(x + c * width + m);
                a0 += w0[c] * xv;
                a1 += w0[cin + c] * xv;
                a2 += w0[2 * cin + c] * xv;
                a3 += w0[3 * cin + c] * xv;
                a4 += w0[4 * cin + c] * xv;
                a5 += w0[5 * cin + c] * xv;
                a6 += w0[6 * cin + c] * xv;
                a7 += w0[7 * cin + c] * xv;
            }
            float* y0 = y + o * width + m;
            VLM_STORE16(y0, a0);
            VLM_STORE16(y0 + width, a1);
            VLM_STORE16(y0 + 2 * width, a2);
            VLM_STORE16(y0 + 3 * width, a3);
            VLM_STORE16(y0 + 4 * width, a4);
            VLM_STORE16(y0 + 5 * width, a5);
            VLM_STORE16(y0 + 6 * width, a6);
            VLM_STORE16(y0 + 7 * width, a7);
        }
        for (; m + 8 <= width; m += 8) {
            v8sf a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
            for (int c = 0; c < cin; ++c) {
                if (next < ahead_end) {
                    __builtin_prefetch(next, 0, 2);
                    next += 64;
                }
                const v8sf xv = VLM_LOAD8(x + c * width + m);
                a0 += w0[c] * xv;
                a1 += w0[cin + c] * xv;
                a2 += w0[2 * cin + c] * xv;
                a3 += w0[3 * cin + c] * xv;
                a4 += w0[4 * cin + c] * xv;
                a5 += w0[5 * cin + c] * xv;
                a6 += w0[6 * cin + c] * xv;
                a7 += w0[7 * cin + c] * xv;
            }
            float* y0 = y + o * width + m;
            VLM_STORE8(y0, a0);
            VLM_STORE8(y0 + width, a1);
            VLM_STORE8(y0 + 2 * width, a2);
            VLM_STORE8(y0 + 3 * width, a3);
            VLM_STORE8(y0 + 4 * width, a4);
            VLM_STORE8(y0 + 5 * width, a5);
            VLM_STORE8(y0 + 6 * width, a6);
            VLM_STORE8(y0 + 7 * width, a7);
        }
        for (; m < width; ++m)
            for (int r = 0; r < 8; ++r) {
                float s = 0.0f;
                for (int c = 0; c < cin; ++c) s += w0[r * cin + c] * x[c * width + m];
                y[(o + r) * width + m] = s;
            }
    }
    for (; o + 4 <= cout; o += 4) {
        const float* w0 = w + o * cin;
        int m = 0;
        for (; m + 16 <= width; m += 16) {
            v16sf a0 = {}, a1 = {}, a2 = {}, a3 = {};
            for (int c = 0; c < cin; ++c) {
                const v16sf xv = VLM_LOAD16(x + c * width + m);
                a0 += w0[c] * xv;
                a1 += w0[cin + c] * xv;
                a2 += w0[2 * cin + c] * xv;
                a3 += w0[3 * cin + c] * xv;
            }
            float* y0 = y + o * width + m;
            VLM_STORE16(y0, a0);
            VLM_STORE16(y0 + width, a1);
            VLM_STORE16(y0 + 2 * width, a2);
            VLM_STORE16(y0 + 3 * width, a3);
        }
        for (; m + 8 <= width; m += 8) {
            v8sf a0 = {}, a1 = {}, a2 = {}, a3 = {};
            for (int c = 0; c < cin; ++c) {
                const v8sf x0 = VLM_LOAD8(x + c * width + m);
                a0 += w0[c] * x0;
                a1 += w0[cin + c] * x0;
                a2 += w0[2 * cin + c] * x0;
                a3 += w0[3 * cin + c] * x0;
            }
            float* y0 = y + o * width + m;
            VLM_STORE8(y0, a0);
            VLM_STORE8(y0 + width, a1);
            VLM_STORE8(y0 + 2 * width, a2);
            VLM_STORE8(y0 + 3 * width, a3);
        }
        for (; m < width; ++m)
            for (int r = 0; r < 4; ++r) {
                float s = 0.0f;
                for (int c = 0; c < cin; ++c) s += w0[r * cin + c] * x[c * width + m];
                y[(o + r) * width + m] = s;
            }
    }
    for (; o < cout; ++o) {
        float* yo = y + o * width;
        for (int m = 0; m < width; ++m) yo[m] = 0.0f;
        for (int c = 0; c < cin; ++c) {
            const float wv = w[o * cin + c];
            const float* xc = x + c * width;
            for (int m = 0; m < width; ++m) yo[m] += wv * xc[m];
        }
    }
    *ahead = next;
}

// Depthwise transposed convolution along a row: each input x[m] scatters
// w[k] x[m] to row[m * stride + k], so every output sums its products in
// increasing m; y[j] = row[j + padding].
VLM_NN_KERNEL void transpose_conv_kernel(const float* x, const float* weights, float* y, float* row, int channels,
                                         int input_width, int kernel_width, int stride, int padding, int row_width,
                                         int output_width) {
    if (kernel_width == 3 && stride == 2) {
        // The network's case, without a branch per column: row[2m] =
        // w[2] x[m - 1] + w[0] x[m] and row[2m + 1] = w[1] x[m], the same
        // sums as the scatter below.
        const int n = input_width;
        for (int c = 0; c < channels; ++c) {
            const float w0 = weights[3 * c], w1 = weights[3 * c + 1], w2 = weights[3 * c + 2];
            const float* xc = x + c * n;
            row[0] = 0.0f + w0 * xc[0];
            row[1] = 0.0f + w1 * xc[0];
            for (int m = 1; m < n; ++m) {
                float s = 0.0f;
                s += w2 * xc[m - 1];
                s += w0 * xc[m];
                row[2 * m] = s;
                row[2 * m + 1] = 0.0f + w1 * xc[m];
            }
            row[2 * n] = 0.0f + w2 * xc[n - 1];
            for (int i = 2 * n + 1; i < row_width; ++i) row[i] = 0.0f;
            float* yc = y + c * output_width;
            for (int j = 0; j < output_width; ++j) yc[j] = row[j + padding];
        }
        return;
    }
    for (int c = 0; c < channels; ++c) {
        const float* w = weights + c * kernel_width;
        const float* xc = x + c * input_width;
        for (int i = 0; i < row_width; ++i) row[i] = 0.0f;
        for (int m = 0; m < input_width; ++m) {
            float* r = row + m * stride;
            for (int k = 0; k < kernel_width; ++k) r[k] += w[k] * xc[m];
        }
        float* yc = y + c * output_width;
        for (int j = 0; j < output_width; ++j) yc[j] = row[j + padding];
    }
}

using v8si = vlm_i32x8;

// e^x for eight lanes (Cody-Waite reduction by ln 2, degree-7 polynomial on
// |r| <= ln 2 / 2; within two units in the last place of std::exp). The
// input is clamped to where the result and 2^n stay normal floats.
#define VLM_EXP8(x, result)                                                                \
    do {                                                                                   \
        const v8sf hi_ = {88.0f, 88.0f, 88.0f, 88.0f, 88.0f, 88.0f, 88.0f, 88.0f};         \
        const v8sf lo_ = {-87.0f, -87.0f, -87.0f, -87.0f, -87.0f, -87.0f, -87.0f, -87.0f}; \
        v8sf c_ = (x) > hi_ ? hi_ : (x);                                                   \
        c_ = c_ < lo_ ? lo_ : c_;                                                          \
        const v8sf t_ = c_ * 1.44269504088896341f + 0.5f;                                  \
        v8si n_ = __builtin_convertvector(t_, v8si);                                       \
        v8sf nf_ = __builtin_convertvector(n_, v8sf);                                      \
        const v8si down_ = nf_ > t_;                                                       \
        n_ += down_; /* true lanes are -1: truncation becomes floor */                     \
        nf_ = __builtin_convertvector(n_, v8sf);                                           \
        const v8sf r_ = (c_ - nf_ * 0.693359375f) - nf_ * -2.12194440e-4f;                 \
        v8sf p_ = r_ * 1.9875691500e-4f + 1.3981999507e-3f;                                \
        p_ = p_ * r_ + 8.3334519073e-3f;                                                   \
        p_ = p_ * r_ + 4.1665795894e-2f;                                                   \
        p_ = p_ * r_ + 1.6666665459e-1f;                                                   \
        p_ = p_ * r_ + 5.0000001201e-1f;                                                   \
        p_ = p_ * (r_ * r_) + r_ + 1.0f;                                                   \
        (result) = p_ * (v8sf)((n_ + 127) << 23);                                          \
    } while (0)

// dst = 1 / (1 + e^-src), eight lanes at a time; a short tail goes through a
// padded copy so that every element gets the same arithmetic.
VLM_NN_KERNEL void sigmoid_kernel(const float* src, float* dst, int n) {
    float in[8] = {}, out[8];
    for (int i = 0; i < n; i += 8) {
        const int count = n - i < 8 ? n - i : 8;
        const float* from = src + i;
        float* to = dst + i;
        if (count < 8) {
            for (int k = 0; k < count; ++k) in[k] = src[i + k];
            from = in;
            to = out;
        }
        const v8sf x = VLM_LOAD8(from);
        v8sf e;
        const v8sf minus_x = -x;
        VLM_EXP8(minus_x, e);
        v8sf y = 1.0f / (1.0f + e);
        y = x != x ? x : y;  // NaN stays NaN
        VLM_STORE8(to, y);
        if (count < 8)
            for (int k = 0; k < count; ++k) dst[i + k] = out[k];
    }
}

// tanh: an odd polynomial below |x| = 0.625, 1 - 2 / (e^2|x| + 1) above.
VLM_NN_KERNEL void tanh_kernel(const float* src, float* dst, int n) {
    float in[8] = {}, out[8];
    for (int i = 0; i < n; i += 8) {
        const int count = n - i < 8 ? n - i : 8;
        const float* from = src + i;
        float* to = dst + i;
        if (count < 8) {
            for (int k = 0; k < count; ++k) in[k] = src[i + k];
            from = in;
            to = out;
        }
        const v8sf x = VLM_LOAD8(from);
        const v8sf zero = {};
        const v8sf a = x < zero ? -x : x;
        const v8sf twice = a + a;
        v8sf e;
        VLM_EXP8(twice, e);
        v8sf large = 1.0f - 2.0f / (e + 1.0f);
        large = x < zero ? -large : large;
        const v8sf z = x * x;
        v8sf p = z * -5.70498872745e-3f + 2.06390887954e-2f;
        p = p * z - 5.37397155531e-2f;
        p = p * z + 1.33314422036e-1f;
        p = p * z - 3.33332819422e-1f;
        const v8sf small = p * z * x + x;
        v8sf y = a < 0.625f ? small : large;
        y = x != x ? x : y;
        VLM_STORE8(to, y);
        if (count < 8)
            for (int k = 0; k < count; ++k) dst[i + k] = out[k];
    }
}

VLM_NN_KERNEL void relu_kernel(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = src[i] < 0.0f ? 0.0f : src[i];
}

// y = (x - mean[c]) * factor[c] + beta[c] over channel planes.
VLM_NN_KERNEL void batch_norm_kernel(const float* x, float* y, const float* mean, const float* factor,
                                     const float* beta, int channels, int plane) {
    for (int c = 0; c < channels; ++c) {
        const float m = mean[c], f = factor[c], b = beta[c];
        const float* xc = x + c * plane;
        float* yc = y + c * plane;
        for (int i = 0; i < plane; ++i) yc[i] = (xc[i] - m) * f + b;
    }
}

// dst[j * rows + i] = src[i * cols + j], eight source rows at a time so
// that the stores run along the destination.
VLM_NN_KERNEL void transpose_kernel(const float* src, float* dst, int rows, int cols) {
    int i = 0;
    for (; i + 8 <= rows; i += 8)
        for (int j = 0; j < cols; ++j) {
            float* d = dst + j * rows + i;
            for (int r = 0; r < 8; ++r) d[r] = src[(i + r) * cols + j];
        }
    for (; i < rows; ++i)
        for (int j = 0; j < cols; ++j) dst[j * rows + i] = src[i * cols + j];
}

// The GRU's gates from its six products (input products g[0..2], hidden
// products g[3..5]) and biases, and the new state h.
VLM_NN_KERNEL void gru_update(const float* const* g, const float* const* bias, float* r, float* z, float* n, float* h,
                              int size) {
    for (int i = 0; i < size; ++i) {
        r[i] = g[0][i] + bias[0][i] + g[3][i] + bias[3][i];
        z[i] = g[1][i] + bias[1][i] + g[4][i] + bias[4][i];
    }
    sigmoid_kernel(r, r, size);
    sigmoid_kernel(z, z, size);
    for (int i = 0; i < size; ++i) n[i] = g[2][i] + bias[2][i] + r[i] * (g[5][i] + bias[5][i]);
    tanh_kernel(n, n, size);
    for (int i = 0; i < size; ++i) h[i] = (1.0f - z[i]) * n[i] + z[i] * h[i];
}

// batch_norm_kernel followed by the ReLU, in one pass.
VLM_NN_KERNEL void batch_norm_relu_kernel(const float* x, float* y, const float* mean, const float* factor,
                                          const float* beta, int channels, int plane) {
    for (int c = 0; c < channels; ++c) {
        const float m = mean[c], f = factor[c], b = beta[c];
        const float* xc = x + c * plane;
        float* yc = y + c * plane;
        for (int i = 0; i < plane; ++i) {
            const float v = (xc[i] - m) * f + b;
            yc[i] = v < 0.0f ? 0.0f : v;
        }
    }
}

}  // namespace

namespace {

// Both throw std::bad_alloc when the heap is exhausted, as every allocation
// of the engine does; the C interface reports it.
float* alloc_floats(int n) { return dsp_malloc_float(n > 0 ? n : 1); }

int* alloc_ints(int n) { return new int[n > 0 ? n : 1]; }

}  // namespace

void nn_relu(const float* src, float* dst, int n) { relu_kernel(src, dst, n); }

void nn_sigmoid(const float* src, float* dst, int n) { sigmoid_kernel(src, dst, n); }

void nn_tanh(const float* src, float* dst, int n) { tanh_kernel(src, dst, n); }

void nn_transpose(const float* src, float* dst, int rows, int cols) { transpose_kernel(src, dst, rows, cols); }

int nn_gcd(int a, int b) { return b == 0 ? a : nn_gcd(b, a % b); }

void nn_matvec(const float* x, int n_in, float* y, int n_out, float* /*scratch*/, const float* W, const float* bias) {
    if (bias) std::memcpy(y, bias, sizeof(float) * static_cast<size_t>(n_out));
    for (int i = 0; i < n_in; ++i) {
        if (x[i] != 0.0f) axpy(W + static_cast<size_t>(i) * n_out, x[i], y, n_out);
    }
}

// ---------------------------------------------------------------- conv2d

vellamund_conv2d::vellamund_conv2d(int input_height_, int input_width_, int input_channels_, const float* weights_,
                                   int kernel_height_, int kernel_width_, int stride_, int output_channels_,
                                   int time_pad_before_, int time_pad_after_, int groups_)
    : weights(weights_),
      input_height(input_height_),
      input_width(input_width_),
      input_channels(input_channels_),
      output_channels(output_channels_),
      kernel_height(kernel_height_),
      kernel_width(kernel_width_),
      stride(stride_),
      time_pad_before(time_pad_before_),
      time_pad_after(time_pad_after_),
      groups(groups_) {
    // A bad geometry used to stop the host on an assertion deep in forward();
    // refuse it here instead, before anything is allocated.
    if (input_height <= 0 || input_width <= 0 || input_channels <= 0 || kernel_height <= 0 || kernel_width <= 0 ||
        stride <= 0 || output_channels <= 0 || groups <= 0 || time_pad_before < 0 || time_pad_after < 0)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "conv2d geometry is invalid: input %ix%ix%i, kernel %ix%i, stride %i, "
                                  "output_channels %i, groups %i, time padding %i/%i",
                                  input_channels, input_height, input_width, kernel_height, kernel_width, stride,
                                  output_channels, groups, time_pad_before, time_pad_after);
    if (input_channels % groups != 0 || output_channels % groups != 0)
        throw vellamund_exception(
            VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
            "conv2d input_channels = %i and output_channels = %i must be divisible by groups = %i", input_channels,
            output_channels, groups);
    if (!weights) throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "conv2d weights are null");
    freq_pad = kernel_width / 2;
    padded_height = input_height + time_pad_before + time_pad_after;
    padded_width = input_width + 2 * freq_pad;
    if (kernel_height > padded_height || kernel_width > padded_width)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "conv2d kernel %ix%i does not fit the padded input %ix%i", kernel_height,
                                  kernel_width, padded_height, padded_width);
    input_plane = input_height * input_width;
    padded_plane = padded_height * padded_width;
    output_width = (padded_width - kernel_width) / stride + 1;
    in_per_group = input_channels / groups;
    out_per_group = output_channels / groups;
    kernel_size = kernel_height * kernel_width;

    const bool pointwise = kernel_height == 1 && kernel_width == 1 && padded_height == 1;
    temporal = !pointwise && kernel_width == 1 && stride == 1 && padded_height == kernel_height &&
               time_pad_before == 0 && time_pad_after == 0;
    // One input channel per group with the kernel spanning the padded height,
    // or a kernel over a single padded row: both address the padded input
    // directly.
    single_channel = in_per_group == 1 && kernel_height == padded_height && kernel_height > 1;
    single_row = kernel_height == 1 && padded_height == 1;
    depthwise3 = single_row && in_per_group == 1 && kernel_width == 3;
    if (pointwise || temporal) return;
    padded = alloc_floats(input_channels * padded_plane);
    if (single_channel || single_row) return;

    // Index tables serve only the generic path; the other paths address the
    // input directly (building them for every layer cost megabytes per talker).
    table_size = output_channels * in_per_group * output_width * kernel_size;
    try {
        weight_index = alloc_ints(table_size);
        input_index = alloc_ints(table_size);
    } catch (...) {
        delete[] weight_index;
        dsp_free(padded);
        throw;
    }
    int e = 0;
    for (int g = 0; g < groups; ++g)
        for (int oo = 0; oo < out_per_group; ++oo)
            for (int c = 0; c < in_per_group; ++c)
                for (int m = 0; m < output_width; ++m)
                    for (int r = 0; r < kernel_height; ++r)
                        for (int k = 0; k < kernel_width; ++k, ++e) {
                            const int o = g * out_per_group + oo;
                            weight_index[e] = o * in_per_group * kernel_size + c * kernel_size + r * kernel_width + k;
                            input_index[e] = (g * in_per_group + c) * padded_plane + r * padded_width + m * stride + k;
                        }
}

vellamund_conv2d::~vellamund_conv2d() {
    dsp_free(padded);
    delete[] weight_index;
    delete[] input_index;
}

void vellamund_conv2d::pad_input(const float* x) {
    if (time_pad_before == 0 && time_pad_after == 0 && freq_pad == 0) {
        std::memcpy(padded, x, sizeof(float) * static_cast<size_t>(input_channels) * input_plane);
        return;
    }
    // Only the padding is cleared; the rest is overwritten.
    for (int c = 0; c < input_channels; ++c) {
        float* pc = padded + c * padded_plane;
        for (int i = 0; i < time_pad_before * padded_width; ++i) pc[i] = 0.0f;
        for (int r = 0; r < input_height; ++r) {
            float* row = pc + (r + time_pad_before) * padded_width;
            const float* src = x + c * input_plane + r * input_width;
            for (int i = 0; i < freq_pad; ++i) row[i] = row[freq_pad + input_width + i] = 0.0f;
            std::memcpy(row + freq_pad, src, sizeof(float) * static_cast<size_t>(input_width));
        }
        for (int i = (time_pad_before + input_height) * padded_width; i < padded_plane; ++i) pc[i] = 0.0f;
    }
}

void vellamund_conv2d::forward(const float* x, float* y) {
    if (temporal) {
        forward_temporal(x, y);
        return;
    }
    // The single-channel, single-row and pointwise paths store every output;
    // the others accumulate.
    if (!single_channel && !single_row && !(!padded && stride == 1))
        std::memset(y, 0, sizeof(float) * static_cast<size_t>(output_channels) * output_width);
    if (!padded) {
        forward_pointwise(x, y);
        ahead = nullptr;
        return;
    }
    ahead = nullptr;  // only the pointwise path prefetches
    if (depthwise3) {
        depthwise_rows3(x, input_width, weights, y, output_channels, out_per_group, stride, output_width);
        return;
    }
    pad_input(x);
    if (single_channel)
        forward_single_channel(y);
    else if (single_row)
        forward_single_row(y);
    else
        forward_generic(y);
}

void vellamund_conv2d::forward_pointwise(const float* x, float* y) {
    if (stride == 1 && in_per_group > 1) {
        const char* none = nullptr;
        const char** cursor = ahead ? ahead : &none;
        for (int g = 0; g < groups; ++g)
            pointwise_group(x + g * in_per_group * input_width, weights + g * out_per_group * in_per_group,
                            y + g * out_per_group * output_width, in_per_group, out_per_group, output_width, cursor,
                            ahead_end);
        return;
    }
    for (int o = 0; o < output_channels; ++o) {
        const int g = o / out_per_group;
        float* yo = y + o * output_width;
        const float* w = weights + o * in_per_group;
        for (int c = 0; c < in_per_group; ++c) {
            const float* xc = x + (g * in_per_group + c) * input_width;
            if (stride == 1 && c == 0) {
                for (int m = 0; m < output_width; ++m) yo[m] = 0.0f + w[c] * xc[m];
            } else if (stride == 1) {
                axpy(xc, w[c], yo, output_width);
            } else {
                for (int m = 0; m < output_width; ++m) yo[m] += w[c] * xc[m * stride];
            }
        }
    }
}

void vellamund_conv2d::forward_single_channel(float* y) {
    if (kernel_height == 3 && kernel_width == 3 && stride == 1) {
        single_channel_rows3x3(padded, padded_width, padded_plane, weights, y, output_channels, out_per_group,
                               output_width);
        return;
    }
    for (int o = 0; o < output_channels; ++o) {
        const int g = o / out_per_group;
        single_channel_convolution(padded + g * padded_plane, padded_width, weights + o * kernel_size,
                                   y + o * output_width, kernel_height, kernel_width, stride, output_width);
    }
}

void vellamund_conv2d::forward_single_row(float* y) {
    for (int o = 0; o < output_channels; ++o) {
        const int g = o / out_per_group;
        row_convolution(padded + g * in_per_group * padded_plane, padded_width,
                        weights + o * in_per_group * kernel_width, y + o * output_width, in_per_group, kernel_width,
                        stride, output_width);
    }
}

void vellamund_conv2d::forward_generic(float* y) {
    int e = 0;
    for (int o = 0; o < output_channels; ++o) {
        float* yo = y + o * output_width;
        for (int c = 0; c < in_per_group; ++c)
            for (int m = 0; m < output_width; ++m) {
                float s = 0.0f;
                for (int k = 0; k < kernel_size; ++k, ++e) s += weights[weight_index[e]] * padded[input_index[e]];
                yo[m] += s;
            }
    }
}

void vellamund_conv2d::prefetch_during_next_forward(const char** cursor, const char* end) {
    ahead = cursor;
    ahead_end = end;
}

void vellamund_conv2d::forward_temporal(const float* history, float* y) {
    // Only width-1 kernels over an unpadded history make sense here.
    if (!temporal) {
        std::memset(y, 0, sizeof(float) * static_cast<size_t>(output_channels) * output_width);
        return;
    }
    const int block = kernel_height * in_per_group;
    for (int g = 0; g < groups; ++g) {
        int oo = 0;
        for (; oo + 4 <= out_per_group; oo += 4) {
            const int o = g * out_per_group + oo;
            temporal_rows4(history + g * in_per_group * input_plane, input_plane, weights + o * block, block,
                           in_per_group, kernel_height, y + o * output_width, input_width);
        }
        for (; oo < out_per_group; ++oo) {
            const int o = g * out_per_group + oo;
            temporal_row(history + g * in_per_group * input_plane, input_plane, weights + o * block, in_per_group,
                         kernel_height, y + o * output_width, input_width);
        }
    }
}

// ------------------------------------------------------ conv_transpose2d

vellamund_conv_transpose2d::vellamund_conv_transpose2d(int input_height_, int input_width_, int input_channels_,
                                                       const float* weights_, int kernel_height_, int kernel_width_,
                                                       int padding_h_, int padding_w_, int output_padding_h_,
                                                       int output_padding_w_, int stride_h_, int stride_w_,
                                                       int output_channels_)
    : weights(weights_),
      input_height(input_height_),
      input_width(input_width_),
      channels(input_channels_),
      kernel_height(kernel_height_),
      kernel_width(kernel_width_),
      padding_h(padding_h_),
      padding_w(padding_w_),
      output_padding_h(output_padding_h_),
      output_padding_w(output_padding_w_),
      stride_h(stride_h_),
      stride_w(stride_w_),
      output_channels(output_channels_),
      rows(1) {
    if (input_height != 1)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "input_dim_1 is %i, must be 1", input_height);
    if (kernel_height != 1)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "kernel_dim_1 is %i, must be 1",
                                  kernel_height);
    if (output_padding_h >= stride_h)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "out_pad_1 is %i, must be < stride_1 = %i",
                                  output_padding_h, stride_h);
    if (output_padding_w >= stride_w)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "out_pad_2 is %i, must be < stride_2 = %i",
                                  output_padding_w, stride_w);
    full_width = kernel_width + stride_w * (input_width - 1);
    output_height = output_padding_h - 2 * padding_h + 1;
    output_width = full_width + output_padding_w - 2 * padding_w;
    // Further checks keep forward() inside its buffers.
    if (input_width <= 0 || channels <= 0 || kernel_width <= 0 || stride_w <= 0 || padding_w < 0 ||
        output_padding_w < 0 || output_width <= 0 || !weights)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "conv_transpose2d geometry is invalid: input width %i, channels %i, kernel width %i, "
                                  "stride %i, padding %i, output padding %i",
                                  input_width, channels, kernel_width, stride_w, padding_w, output_padding_w);
    if (output_channels != channels)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "conv_transpose2d is depthwise: output_channels = %i must equal input channels = %i",
                                  output_channels, channels);
    // The output padding reads past the full width: those columns stay zero.
    row_width = full_width > output_width + padding_w ? full_width : output_width + padding_w;
    row = alloc_floats(row_width);
}

vellamund_conv_transpose2d::~vellamund_conv_transpose2d() { dsp_free(row); }

void vellamund_conv_transpose2d::forward(const float* x, float* y) {
    transpose_conv_kernel(x, weights, y, row, channels, input_width, kernel_width, stride_w, padding_w, row_width,
                          output_width);
}

// ------------------------------------------------------------ batch norm

vellamund_batch_norm::vellamund_batch_norm(const float* gamma_, const float* beta_, const float* running_mean_,
                                           const float* running_variance, int channels_, int height_, int width_)
    : gamma(gamma_),
      beta(beta_),
      running_mean(running_mean_),
      channels(channels_),
      height(height_),
      width(width_),
      plane(height_ * width_) {
    if (channels <= 0 || height <= 0 || width <= 0 || !gamma || !beta || !running_mean || !running_variance)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "batch_norm geometry is invalid: channels %i, height %i, width %i", channels, height,
                                  width);
    factor = alloc_floats(channels);
    for (int c = 0; c < channels; ++c) factor[c] = gamma[c] / std::sqrt(running_variance[c] + eps);
}

vellamund_batch_norm::~vellamund_batch_norm() { dsp_free(factor); }

void vellamund_batch_norm::forward(const float* x, float* y) {
    batch_norm_kernel(x, y, running_mean, factor, beta, channels, plane);
}

void vellamund_batch_norm::forward_relu(const float* x, float* y) {
    batch_norm_relu_kernel(x, y, running_mean, factor, beta, channels, plane);
}

// -------------------------------------------------------- grouped linear

vellamund_grouped_linear::vellamund_grouped_linear(const float* weights_, int input_size_, int output_size_,
                                                   int groups_)
    : weights(weights_), input_size(input_size_), output_size(output_size_), groups(groups_) {
    if (groups <= 0 || input_size <= 0 || output_size <= 0 || !weights)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "grouped_linear geometry is invalid: input_size %i, output_size %i, groups %i",
                                  input_size, output_size, groups);
    if (input_size % groups != 0)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "The input_size = %i must be divisible by groups = %i, ", input_size, groups);
    in_per_group = input_size / groups;
    out_per_group = output_size / groups;
    rows = alloc_ints(in_per_group);
}

vellamund_grouped_linear::~vellamund_grouped_linear() { delete[] rows; }

void vellamund_grouped_linear::forward2(const float* x, const float* u, float* y, float* v) {
    if (output_size != groups * out_per_group) {
        std::memset(y, 0, sizeof(float) * static_cast<size_t>(output_size));
        std::memset(v, 0, sizeof(float) * static_cast<size_t>(output_size));
    }
    for (int g = 0; g < groups; ++g)
        skip_zero_matvec2(x + g * in_per_group, u + g * in_per_group, in_per_group,
                          weights + static_cast<size_t>(g) * in_per_group * out_per_group, out_per_group,
                          y + g * out_per_group, v + g * out_per_group, out_per_group, rows);
}

void vellamund_grouped_linear::forward(const float* x, float* y) {
    if (output_size != groups * out_per_group) std::memset(y, 0, sizeof(float) * static_cast<size_t>(output_size));
    // Inputs come after ReLU: zero rows are skipped.
    for (int g = 0; g < groups; ++g)
        skip_zero_matvec(x + g * in_per_group, in_per_group,
                         weights + static_cast<size_t>(g) * in_per_group * out_per_group, out_per_group,
                         y + g * out_per_group, out_per_group, rows);
}

// ------------------------------------------------------------------- GRU

vellamund_gru::vellamund_gru(int hidden_size_, int input_size_, const float* w_ir, const float* w_iz, const float* w_in,
                             const float* w_hr, const float* w_hz, const float* w_hn, const float* b_ir_,
                             const float* b_iz_, const float* b_in_, const float* b_hr_, const float* b_hz_,
                             const float* b_hn_)
    : hidden_size(hidden_size_),
      input_size(input_size_),
      W_ir(w_ir),
      W_iz(w_iz),
      W_in(w_in),
      W_hr(w_hr),
      W_hz(w_hz),
      W_hn(w_hn),
      b_ir(b_ir_),
      b_iz(b_iz_),
      b_in(b_in_),
      b_hr(b_hr_),
      b_hz(b_hz_),
      b_hn(b_hn_) {
    if (hidden_size <= 0)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "GRU hidden_size = %i must be positive",
                                  hidden_size);
    // Every weight table is read as hidden x hidden: another input size would
    // read past the tables.
    if (input_size != hidden_size)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "GRU input_size = %i must equal hidden_size = %i", input_size, hidden_size);
    if (!W_ir || !W_iz || !W_in || !W_hr || !W_hz || !W_hn || !b_ir || !b_iz || !b_in || !b_hr || !b_hz || !b_hn)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "GRU parameter tables are null");
    float* block = alloc_floats(15 * hidden_size);
    x_copy = block;
    u_copy = block + hidden_size;
    r = block + 2 * hidden_size;
    z = block + 3 * hidden_size;
    n = block + 4 * hidden_size;
    h = block + 5 * hidden_size;
    gates = block + 6 * hidden_size;
    std::memset(block, 0, sizeof(float) * 15 * static_cast<size_t>(hidden_size));
}

vellamund_gru::~vellamund_gru() { dsp_free(x_copy); }

void vellamund_gru::forward(const float* x, float* y) {
    const int H = hidden_size;
    std::memcpy(x_copy, x, sizeof(float) * static_cast<size_t>(H));
    matvec_rows(W_ir, x_copy, gates, H, H, false);
    matvec_rows(W_iz, x_copy, gates + H, H, H, false);
    matvec_rows(W_in, x_copy, gates + 2 * H, H, H, false);
    step(gates, y, false);
}

void vellamund_gru::forward2(const float* x, const float* u, float* y, float* v) {
    const int H = hidden_size;
    std::memcpy(x_copy, x, sizeof(float) * static_cast<size_t>(H));
    std::memcpy(u_copy, u, sizeof(float) * static_cast<size_t>(H));
    float* gx = gates;
    float* gu = gates + 3 * H;
    matvec_rows2(W_ir, x_copy, u_copy, gx, gu, H, H);
    matvec_rows2(W_iz, x_copy, u_copy, gx + H, gu + H, H, H);
    matvec_rows2(W_in, x_copy, u_copy, gx + 2 * H, gu + 2 * H, H, H);
    // The second step reads the hidden weights in reverse, most recently
    // read first, so that what the cache kept of them is used.
    step(gx, y, false);
    step(gu, v, true);
}

void vellamund_gru::step(const float* input_products, float* y, bool reverse) {
    const int H = hidden_size;
    const float* g[6];
    float* hidden = gates + 6 * H;
    for (int i = 0; i < 3; ++i) g[i] = input_products + i * H;
    for (int i = 0; i < 3; ++i) g[3 + i] = hidden + i * H;
    if (reverse) {
        matvec_rows(W_hn, h, hidden + 2 * H, H, H, true);
        matvec_rows(W_hz, h, hidden + H, H, H, true);
        matvec_rows(W_hr, h, hidden, H, H, true);
    } else {
        matvec_rows(W_hr, h, hidden, H, H, false);
        matvec_rows(W_hz, h, hidden + H, H, H, false);
        matvec_rows(W_hn, h, hidden + 2 * H, H, H, false);
    }
    const float* bias[6] = {b_ir, b_iz, b_in, b_hr, b_hz, b_hn};
    gru_update(g, bias, r, z, n, h, H);
    std::memcpy(y, h, sizeof(float) * static_cast<size_t>(H));
}

void vellamund_gru::copy_state_from(const vellamund_gru& other) {
    std::memcpy(h, other.h, sizeof(float) * static_cast<size_t>(hidden_size));
}

// ------------------------------------------------- unused layer types

vellamund_layer_norm::vellamund_layer_norm(const float* gamma_, const float* beta_) : gamma(gamma_), beta(beta_) {}

void vellamund_layer_norm::forward(const float* x, float* y) {
    float mean = 0.0f;
    for (int i = 0; i < size; ++i) mean += x[i];
    mean /= size;
    float ms = 0.0f;
    for (int i = 0; i < size; ++i) ms += (x[i] - mean) * (x[i] - mean);
    const float d = std::sqrt(ms / size + 1e-7f);
    for (int i = 0; i < size; ++i) y[i] = (x[i] - mean) / d * gamma[i] + beta[i];
}

vellamund_linear::vellamund_linear(const float* weights_, const float* bias_, int input_size_, int output_size_)
    : weights(weights_), bias(bias_), input_size(input_size_), output_size(output_size_) {
    if (input_size <= 0 || output_size <= 0)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "linear sizes %i x %i are invalid",
                                  input_size, output_size);
    scratch = alloc_floats(output_size);
}

vellamund_linear::~vellamund_linear() { dsp_free(scratch); }

void vellamund_linear::forward(const float* x, float* y) {
    nn_matvec(x, input_size, y, output_size, scratch, weights, bias);
}

vellamund_linear_no_bias::vellamund_linear_no_bias(const float* weights_, int input_size_, int output_size_)
    : weights(weights_), input_size(input_size_), output_size(output_size_) {}

void vellamund_linear_no_bias::forward(const float* x, float* y) {
    nn_matvec(x, input_size, y, output_size, nullptr, weights, nullptr);
}

vellamund_lstm::vellamund_lstm(int input_size_, const float* W_x_, const float* W_h_, const float* bias_)
    : input_size(input_size_), W_x(W_x_), W_h(W_h_), bias(bias_) {
    if (input_size <= 0)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "LSTM input_size = %i is invalid",
                                  input_size);
    try {
        gates = alloc_floats(4 * gate_width);
        scratch = alloc_floats(4 * gate_width);
        h = alloc_floats(gate_width);
        c = alloc_floats(gate_width);
    } catch (...) {
        dsp_free(gates);
        dsp_free(scratch);
        dsp_free(h);
        throw;
    }
    std::memset(h, 0, sizeof(float) * gate_width);
    std::memset(c, 0, sizeof(float) * gate_width);
}

vellamund_lstm::~vellamund_lstm() {
    dsp_free(gates);
    dsp_free(scratch);
    dsp_free(h);
    dsp_free(c);
}

void vellamund_lstm::forward(const float* x, float* y) {
    const int G = 4 * gate_width;
    std::memset(gates, 0, sizeof(float) * G);
    std::memset(scratch, 0, sizeof(float) * G);
    nn_matvec(x, input_size, gates, G, scratch, W_x, nullptr);
    nn_matvec(h, gate_width, scratch, G, nullptr, W_h, nullptr);
    for (int i = 0; i < G; ++i) gates[i] += scratch[i] + bias[i];
    float* gi = gates;
    float* gf = gates + gate_width;
    float* gg = gates + 2 * gate_width;
    float* go = gates + 3 * gate_width;
    nn_sigmoid(gi, gi, gate_width);
    nn_sigmoid(gf, gf, gate_width);
    nn_sigmoid(go, go, gate_width);
    for (int i = 0; i < gate_width; ++i) {
        c[i] = gf[i] * c[i] + gi[i] * std::tanh(gg[i]);
        h[i] = go[i] * std::tanh(c[i]);
    }
    std::memcpy(y, h, sizeof(float) * gate_width);
}
