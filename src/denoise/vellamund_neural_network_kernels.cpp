#include "denoise/vellamund_neural_network_kernels.h"

#include <cstdint>
#include <cstring>

#include "dsp/primitives/vellamund_simd.h"

namespace VLM_KERNEL_NAMESPACE {

namespace {

// Kept out of line: each kernel is one entry of the level's table, and
// inlined into one another they would only grow.
#define VLM_NN_KERNEL __attribute__((noinline))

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

extern const vellamund_nn_kernels nn_kernels = {
    matvec_rows,
    matvec_rows2,
    axpy,
    skip_zero_matvec,
    skip_zero_matvec2,
    row_convolution,
    depthwise_rows3,
    single_channel_rows3x3,
    single_channel_convolution,
    temporal_rows4,
    temporal_row,
    pointwise_group,
    transpose_conv_kernel,
    sigmoid_kernel,
    tanh_kernel,
    relu_kernel,
    batch_norm_kernel,
    transpose_kernel,
    gru_update,
    batch_norm_relu_kernel,
};

}  // namespace VLM_KERNEL_NAMESPACE
