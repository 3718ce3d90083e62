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
// for bit. Within a level every lane sums its products in one order,
// whatever width the level steps at: a sixteen-lane sum is two eight-lane
// sums side by side, or four four-lane ones. No helper here takes or returns
// a vector by value (see dsp/primitives/vellamund_simd.h).
//
// Every vector is at most the level's own width (`lanes`, level_width floats):
// vectors wider than a register have none, and the compiler sends them
// through the stack between operations, which made the levels below
// AVX-512 several times slower. `narrow` (narrow_width floats) is eight lanes, or four
// at the baseline, for the loops that step at eight.
using v4sf = vlm_f32x4;
using v8sf = vlm_f32x8;
using lanes = vlm_f32_level;
constexpr int level_width = VLM_LEVEL_LANES;
#if VLM_LEVEL_LANES == 4
using narrow = vlm_f32x4;
using narrow_int = vlm_i32x4;
#define VLM_LOAD_NARROW(p) VLM_LOAD4(p)
#define VLM_STORE_NARROW(p, v) VLM_STORE4(p, v)
constexpr int narrow_width = 4;
#else
using narrow = vlm_f32x8;
using narrow_int = vlm_i32x8;
#define VLM_LOAD_NARROW(p) VLM_LOAD8(p)
#define VLM_STORE_NARROW(p, v) VLM_STORE8(p, v)
constexpr int narrow_width = 8;
#endif
#define VLM_LOAD_LANES(p) VLM_LOAD_LEVEL(p)
#define VLM_STORE_LANES(p, v) VLM_STORE_LEVEL(p, v)

// Takes and returns only pointers and scalars: correct whether or not it is
// inlined into the kernel that calls it. Lane l of a sixteen-float step
// (l < 8) and lane l + 8 are added, then l and l + 4, then neighbours, then
// the two halves.
inline float dot(const float* a, const float* b, int n) {
#if VLM_LEVEL_LANES == 4
    // Lanes 0-3, 4-7, 8-11 and 12-15 of each sixteen-float step.
    v4sf s0 = {}, s1 = {}, s2 = {}, s3 = {};
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 += VLM_LOAD4(a + i) * VLM_LOAD4(b + i);
        s1 += VLM_LOAD4(a + i + 4) * VLM_LOAD4(b + i + 4);
        s2 += VLM_LOAD4(a + i + 8) * VLM_LOAD4(b + i + 8);
        s3 += VLM_LOAD4(a + i + 12) * VLM_LOAD4(b + i + 12);
    }
    for (; i + 8 <= n; i += 8) {
        s0 += VLM_LOAD4(a + i) * VLM_LOAD4(b + i);
        s1 += VLM_LOAD4(a + i + 4) * VLM_LOAD4(b + i + 4);
    }
    s0 += s2;
    s1 += s3;
    const v4sf u = s0 + s1;
    float t = (u[0] + u[1]) + (u[2] + u[3]);
#else
    v8sf s0 = {}, s1 = {};
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 += VLM_LOAD8(a + i) * VLM_LOAD8(b + i);
        s1 += VLM_LOAD8(a + i + 8) * VLM_LOAD8(b + i + 8);
    }
    for (; i + 8 <= n; i += 8) s0 += VLM_LOAD8(a + i) * VLM_LOAD8(b + i);
    s0 += s1;
    float t = ((s0[0] + s0[4]) + (s0[1] + s0[5])) + ((s0[2] + s0[6]) + (s0[3] + s0[7]));
#endif
    for (; i < n; ++i) t += a[i] * b[i];
    return t;
}

#if VLM_LEVEL_LANES == 16
// Row sums of eight sixteen-lane accumulators, lane k of `out` for s<k>,
// each in the order dot() adds its lanes. Eight rows are reduced together,
// so the sums cost a few shuffles per row instead of a scalar chain each.
#define VLM_REDUCE8(s0, s1, s2, s3, s4, s5, s6, s7, out)                                                     \
    do {                                                                                                     \
        const lanes p01_ =                                                                                   \
            __builtin_shufflevector(s0, s1, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +        \
            __builtin_shufflevector(s0, s1, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);   \
        const lanes p23_ =                                                                                   \
            __builtin_shufflevector(s2, s3, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +        \
            __builtin_shufflevector(s2, s3, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);   \
        const lanes p45_ =                                                                                   \
            __builtin_shufflevector(s4, s5, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +        \
            __builtin_shufflevector(s4, s5, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);   \
        const lanes p67_ =                                                                                   \
            __builtin_shufflevector(s6, s7, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +        \
            __builtin_shufflevector(s6, s7, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);   \
        const lanes q03_ =                                                                                   \
            __builtin_shufflevector(p01_, p23_, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27) +  \
            __builtin_shufflevector(p01_, p23_, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31); \
        const lanes q47_ =                                                                                   \
            __builtin_shufflevector(p45_, p67_, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27) +  \
            __builtin_shufflevector(p45_, p67_, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31); \
        const lanes r_ =                                                                                     \
            __builtin_shufflevector(q03_, q47_, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30) + \
            __builtin_shufflevector(q03_, q47_, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);  \
        (out) = __builtin_shufflevector(r_, r_, 0, 2, 4, 6, 8, 10, 12, 14) +                                 \
                __builtin_shufflevector(r_, r_, 1, 3, 5, 7, 9, 11, 13, 15);                                  \
    } while (0)
#endif

// out[0..8) = W[0..8) . x for eight rows of length n (a multiple of
// sixteen), each sum equal to dot() of its row. With sixteen lanes the eight
// sums run side by side, enough to keep the multiply-add units busy while
// the rows stream in. Narrower levels hold each row's sixteen lanes in two
// or four vectors, so they take four or two rows at a time (eight
// accumulators, as many as leave registers for the input), and fold each
// row to four lanes before the rows are reduced together.
__attribute__((always_inline)) inline void eight_rows(const float* w, const float* x, int n, float* out) {
#if VLM_LEVEL_LANES == 16
    lanes s0 = {}, s1 = {}, s2 = {}, s3 = {}, s4 = {}, s5 = {}, s6 = {}, s7 = {};
    for (int j = 0; j < n; j += 16) {
        const lanes xv = VLM_LOAD16(x + j);
        const float* wj = w + j;
        s0 += VLM_LOAD16(wj) * xv;
        s1 += VLM_LOAD16(wj + n) * xv;
        s2 += VLM_LOAD16(wj + 2 * n) * xv;
        s3 += VLM_LOAD16(wj + 3 * n) * xv;
        s4 += VLM_LOAD16(wj + 4 * n) * xv;
        s5 += VLM_LOAD16(wj + 5 * n) * xv;
        s6 += VLM_LOAD16(wj + 6 * n) * xv;
        s7 += VLM_LOAD16(wj + 7 * n) * xv;
    }
    v8sf sum;
    VLM_REDUCE8(s0, s1, s2, s3, s4, s5, s6, s7, sum);
    VLM_STORE8(out, sum);
#else
    constexpr int parts = 16 / level_width;  // vectors per row and step
    constexpr int at_once = 8 / parts;       // rows per pass
    v4sf u[8];
    for (int r0 = 0; r0 < 8; r0 += at_once) {
        lanes s[at_once][parts];
#pragma GCC unroll 8
        for (int r = 0; r < at_once; ++r)
#pragma GCC unroll 4
            for (int p = 0; p < parts; ++p) s[r][p] = lanes{};
        const float* w0 = w + static_cast<size_t>(r0) * n;
        for (int j = 0; j < n; j += 16) {
            lanes xv[parts];
#pragma GCC unroll 4
            for (int p = 0; p < parts; ++p) xv[p] = VLM_LOAD_LANES(x + j + p * level_width);
#pragma GCC unroll 8
            for (int r = 0; r < at_once; ++r)
#pragma GCC unroll 4
                for (int p = 0; p < parts; ++p) s[r][p] += VLM_LOAD_LANES(w0 + r * n + j + p * level_width) * xv[p];
        }
#pragma GCC unroll 8
        for (int r = 0; r < at_once; ++r) {
#if VLM_LEVEL_LANES == 8
            const lanes t = s[r][0] + s[r][1];  // lanes l and l + 8
            u[r0 + r] = __builtin_shufflevector(t, t, 0, 1, 2, 3) + __builtin_shufflevector(t, t, 4, 5, 6, 7);
#else
            u[r0 + r] = (s[r][0] + s[r][2]) + (s[r][1] + s[r][3]);
#endif
        }
    }
    // Neighbours, then the two halves, four rows to a vector.
#pragma GCC unroll 2
    for (int h = 0; h < 8; h += 4) {
        const v4sf a =
            __builtin_shufflevector(u[h], u[h + 1], 0, 2, 4, 6) + __builtin_shufflevector(u[h], u[h + 1], 1, 3, 5, 7);
        const v4sf b = __builtin_shufflevector(u[h + 2], u[h + 3], 0, 2, 4, 6) +
                       __builtin_shufflevector(u[h + 2], u[h + 3], 1, 3, 5, 7);
        VLM_STORE4(out + h, __builtin_shufflevector(a, b, 0, 2, 4, 6) + __builtin_shufflevector(a, b, 1, 3, 5, 7));
    }
#endif
}

// out[i] = W[i] . x for rows of length n, eight rows at a time, each sum
// equal to dot() of its row. With `descending` the blocks run from the last
// one down (the same sums, in another order of rows): right after an
// ascending pass over W, the rows still in cache are read first.
VLM_NN_KERNEL void matvec_rows(const float* W, const float* x, float* out, int rows, int n, bool descending) {
    const int blocks = n % 16 == 0 ? rows / 8 : 0;
    for (int b = 0; b < blocks; ++b) {
        const int i = 8 * (descending ? blocks - 1 - b : b);
        eight_rows(W + static_cast<size_t>(i) * n, x, n, out + i);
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
        eight_rows(w, x, n, out_x + 8 * b);
        eight_rows(w, u, n, out_u + 8 * b);
    }
    for (int i = 8 * blocks; i < rows; ++i) {
        out_x[i] = dot(W + static_cast<size_t>(i) * n, x, n);
        out_u[i] = dot(W + static_cast<size_t>(i) * n, u, n);
    }
}

VLM_NN_KERNEL void axpy(const float* x, float a, float* y, int n) {
    int i = 0;
    for (; i + narrow_width <= n; i += narrow_width)
        VLM_STORE_NARROW(y + i, VLM_LOAD_NARROW(y + i) + a * VLM_LOAD_NARROW(x + i));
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
    constexpr int vectors = 32 / level_width;
    int k = 0;
    for (; k + 32 <= n_out; k += 32) {
        lanes a[vectors];
#pragma GCC unroll 8
        for (int v = 0; v < vectors; ++v) a[v] = lanes{};
        for (int i = 0; i < count; ++i) {
            const int j = rows[i];
            const float xj = x[j];
            const float* wj = w + static_cast<size_t>(j) * stride + k;
#pragma GCC unroll 8
            for (int v = 0; v < vectors; ++v) a[v] += xj * VLM_LOAD_LANES(wj + v * level_width);
        }
#pragma GCC unroll 8
        for (int v = 0; v < vectors; ++v) VLM_STORE_LANES(y + k + v * level_width, a[v]);
    }
    for (; k + narrow_width <= n_out; k += narrow_width) {
        narrow a0 = {};
        for (int i = 0; i < count; ++i) {
            const int j = rows[i];
            a0 += x[j] * VLM_LOAD_NARROW(w + static_cast<size_t>(j) * stride + k);
        }
        VLM_STORE_NARROW(y + k, a0);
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
    // Four vectors of outputs of both inputs per pass (sixty-four outputs
    // with AVX-512): eight independent sums keep the multiply-add units
    // busy and leave registers for the row, which is read whole.
    constexpr int block = 4 * level_width;
    for (; k + block <= n_out; k += block) {
        lanes a0 = {}, a1 = {}, a2 = {}, a3 = {}, c0 = {}, c1 = {}, c2 = {}, c3 = {};
        for (int i = 0; i < count; ++i) {
            // Skipped rows leave gaps the hardware does not foresee: ask
            // for a listed row some rows ahead.
            if (i + 6 < count) {
                const char* next = reinterpret_cast<const char*>(w + static_cast<size_t>(rows[i + 6]) * stride + k);
#pragma GCC unroll 4
                for (int line = 0; line < block * 4; line += 64) __builtin_prefetch(next + line, 0, 3);
            }
            const int j = rows[i];
            const float xj = x[j], uj = u[j];
            const float* wj = w + static_cast<size_t>(j) * stride + k;
            const lanes w0 = VLM_LOAD_LANES(wj);
            const lanes w1 = VLM_LOAD_LANES(wj + level_width);
            const lanes w2 = VLM_LOAD_LANES(wj + 2 * level_width);
            const lanes w3 = VLM_LOAD_LANES(wj + 3 * level_width);
            a0 += xj * w0;
            a1 += xj * w1;
            a2 += xj * w2;
            a3 += xj * w3;
            c0 += uj * w0;
            c1 += uj * w1;
            c2 += uj * w2;
            c3 += uj * w3;
        }
        VLM_STORE_LANES(y + k, a0);
        VLM_STORE_LANES(y + k + level_width, a1);
        VLM_STORE_LANES(y + k + 2 * level_width, a2);
        VLM_STORE_LANES(y + k + 3 * level_width, a3);
        VLM_STORE_LANES(v + k, c0);
        VLM_STORE_LANES(v + k + level_width, c1);
        VLM_STORE_LANES(v + k + 2 * level_width, c2);
        VLM_STORE_LANES(v + k + 3 * level_width, c3);
    }
    for (; k + 2 * level_width <= n_out; k += 2 * level_width) {
        lanes a0 = {}, a1 = {}, c0 = {}, c1 = {};
        for (int i = 0; i < count; ++i) {
            const int j = rows[i];
            const float xj = x[j], uj = u[j];
            const float* wj = w + static_cast<size_t>(j) * stride + k;
            const lanes w0 = VLM_LOAD_LANES(wj);
            const lanes w1 = VLM_LOAD_LANES(wj + level_width);
            a0 += xj * w0;
            a1 += xj * w1;
            c0 += uj * w0;
            c1 += uj * w1;
        }
        VLM_STORE_LANES(y + k, a0);
        VLM_STORE_LANES(y + k + level_width, a1);
        VLM_STORE_LANES(v + k, c0);
        VLM_STORE_LANES(v + k + level_width, c1);
    }
    for (; k + narrow_width <= n_out; k += narrow_width) {
        narrow a0 = {}, c0 = {};
        for (int i = 0; i < count; ++i) {
            const int j = rows[i];
            const narrow w0 = VLM_LOAD_NARROW(w + static_cast<size_t>(j) * stride + k);
            a0 += x[j] * w0;
            c0 += u[j] * w0;
        }
        VLM_STORE_NARROW(y + k, a0);
        VLM_STORE_NARROW(v + k, c0);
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
            for (; m + narrow_width <= width; m += narrow_width) {
                narrow s = {};
                for (int k = 0; k < kw; ++k) s += wc[k] * VLM_LOAD_NARROW(pc + m + k);
                VLM_STORE_NARROW(y + m, VLM_LOAD_NARROW(y + m) + s);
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
            for (; m + 16 < input_width && m + level_width <= width; m += level_width) {
                lanes s = {};
                s += k0 * VLM_LOAD_LANES(xc + m - 1);
                s += k1 * VLM_LOAD_LANES(xc + m);
                s += k2 * VLM_LOAD_LANES(xc + m + 1);
                VLM_STORE_LANES(yo + m, 0.0f + s);
            }
            for (; m + 8 < input_width && m + narrow_width <= width; m += narrow_width) {
                narrow s = {};
                s += k0 * VLM_LOAD_NARROW(xc + m - 1);
                s += k1 * VLM_LOAD_NARROW(xc + m);
                s += k2 * VLM_LOAD_NARROW(xc + m + 1);
                VLM_STORE_NARROW(yo + m, 0.0f + s);
            }
        }
        if (stride == 2) {
#if VLM_LEVEL_LANES == 16
            for (; 2 * m + 17 <= input_width && m + narrow_width <= width; m += narrow_width) {
                const lanes a = VLM_LOAD_LANES(xc + 2 * m - 1);
                const lanes b = VLM_LOAD_LANES(xc + 2 * m + 1);
                const v8sf left = __builtin_shufflevector(a, a, 0, 2, 4, 6, 8, 10, 12, 14);
                const v8sf centre = __builtin_shufflevector(a, a, 1, 3, 5, 7, 9, 11, 13, 15);
                const v8sf right = __builtin_shufflevector(b, b, 0, 2, 4, 6, 8, 10, 12, 14);
                v8sf s = {};
                s += k0 * left;
                s += k1 * centre;
                s += k2 * right;
                VLM_STORE8(yo + m, 0.0f + s);
            }
#else
            // level_width outputs from two pairs of loads of the level's width.
            constexpr int n_ = level_width;
            for (; 2 * m + 2 * n_ + 1 <= input_width && m + n_ <= width; m += n_) {
                const lanes a0 = VLM_LOAD_LANES(xc + 2 * m - 1), a1 = VLM_LOAD_LANES(xc + 2 * m - 1 + n_);
                const lanes b0 = VLM_LOAD_LANES(xc + 2 * m + 1), b1 = VLM_LOAD_LANES(xc + 2 * m + 1 + n_);
#if VLM_LEVEL_LANES == 8
                const lanes left = __builtin_shufflevector(a0, a1, 0, 2, 4, 6, 8, 10, 12, 14);
                const lanes centre = __builtin_shufflevector(a0, a1, 1, 3, 5, 7, 9, 11, 13, 15);
                const lanes right = __builtin_shufflevector(b0, b1, 0, 2, 4, 6, 8, 10, 12, 14);
#else
                const lanes left = __builtin_shufflevector(a0, a1, 0, 2, 4, 6);
                const lanes centre = __builtin_shufflevector(a0, a1, 1, 3, 5, 7);
                const lanes right = __builtin_shufflevector(b0, b1, 0, 2, 4, 6);
#endif
                lanes s = {};
                s += k0 * left;
                s += k1 * centre;
                s += k2 * right;
                VLM_STORE_LANES(yo + m, 0.0f + s);
            }
#endif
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
        for (; m + level_width <= width; m += level_width) {
            lanes s = {};
            s += k[0] * VLM_LOAD_LANES(q0 + m);
            s += k[1] * VLM_LOAD_LANES(q0 + m + 1);
            s += k[2] * VLM_LOAD_LANES(q0 + m + 2);
            s += k[3] * VLM_LOAD_LANES(q1 + m);
            s += k[4] * VLM_LOAD_LANES(q1 + m + 1);
            s += k[5] * VLM_LOAD_LANES(q1 + m + 2);
            s += k[6] * VLM_LOAD_LANES(q2 + m);
            s += k[7] * VLM_LOAD_LANES(q2 + m + 1);
            s += k[8] * VLM_LOAD_LANES(q2 + m + 2);
            VLM_STORE_LANES(yo + m, s);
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
        for (; m + narrow_width <= width; m += narrow_width) {
            const float* q0 = p + m;
            const float* q1 = q0 + padded_width;
            const float* q2 = q1 + padded_width;
            narrow s = {};
            s += w[0] * VLM_LOAD_NARROW(q0);
            s += w[1] * VLM_LOAD_NARROW(q0 + 1);
            s += w[2] * VLM_LOAD_NARROW(q0 + 2);
            s += w[3] * VLM_LOAD_NARROW(q1);
            s += w[4] * VLM_LOAD_NARROW(q1 + 1);
            s += w[5] * VLM_LOAD_NARROW(q1 + 2);
            s += w[6] * VLM_LOAD_NARROW(q2);
            s += w[7] * VLM_LOAD_NARROW(q2 + 1);
            s += w[8] * VLM_LOAD_NARROW(q2 + 2);
            VLM_STORE_NARROW(y + m, s);
        }
    if (stride == 1)
        for (; m + narrow_width <= width; m += narrow_width) {
            narrow s = {};
            for (int r = 0; r < kh; ++r)
                for (int k = 0; k < kw; ++k) s += w[r * kw + k] * VLM_LOAD_NARROW(p + r * padded_width + m + k);
            VLM_STORE_NARROW(y + m, s);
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
    // Two vectors of four rows: eight sums in registers at every width.
    for (; m + 2 * level_width <= width; m += 2 * level_width) {
        lanes a0 = {}, b0 = {}, a1 = {}, b1 = {}, a2 = {}, b2 = {}, a3 = {}, b3 = {};
        for (int c = 0; c < cin; ++c)
            for (int t = 0; t < kh; ++t) {
                const int e = c * kh + t;
                const float* row = h + c * plane + t * width + m;
                const lanes lo = VLM_LOAD_LANES(row);
                const lanes hi = VLM_LOAD_LANES(row + level_width);
                a0 += w0[e] * lo;
                b0 += w0[e] * hi;
                a1 += w1[e] * lo;
                b1 += w1[e] * hi;
                a2 += w2[e] * lo;
                b2 += w2[e] * hi;
                a3 += w3[e] * lo;
                b3 += w3[e] * hi;
            }
        VLM_STORE_LANES(y + m, a0);
        VLM_STORE_LANES(y + m + level_width, b0);
        VLM_STORE_LANES(y + width + m, a1);
        VLM_STORE_LANES(y + width + m + level_width, b1);
        VLM_STORE_LANES(y + 2 * width + m, a2);
        VLM_STORE_LANES(y + 2 * width + m + level_width, b2);
        VLM_STORE_LANES(y + 3 * width + m, a3);
        VLM_STORE_LANES(y + 3 * width + m + level_width, b3);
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
    constexpr int vectors = 32 / level_width;
    for (; m + 32 <= width; m += 32) {
        lanes a[vectors];
#pragma GCC unroll 8
        for (int v = 0; v < vectors; ++v) a[v] = lanes{};
        for (int c = 0; c < cin; ++c)
            for (int t = 0; t < kh; ++t) {
                const float wv = w[c * kh + t];
                const float* row = h + c * plane + t * width + m;
#pragma GCC unroll 8
                for (int v = 0; v < vectors; ++v) a[v] += wv * VLM_LOAD_LANES(row + v * level_width);
            }
#pragma GCC unroll 8
        for (int v = 0; v < vectors; ++v) VLM_STORE_LANES(y + m + v * level_width, a[v]);
    }
    for (; m + narrow_width <= width; m += narrow_width) {
        narrow a0 = {};
        for (int c = 0; c < cin; ++c)
            for (int t = 0; t < kh; ++t) a0 += w[c * kh + t] * VLM_LOAD_NARROW(h + c * plane + t * width + m);
        VLM_STORE_NARROW(y + m, a0);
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
        for (; m + level_width <= width; m += level_width) {
            lanes a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
            for (int c = 0; c < cin; ++c) {
                if (next < ahead_end) {
                    __builtin_prefetch(next, 0, 2);
                    next += 64;
                }
                const lanes xv = VLM_LOAD_LANES(x + c * width + m);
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
            VLM_STORE_LANES(y0, a0);
            VLM_STORE_LANES(y0 + width, a1);
            VLM_STORE_LANES(y0 + 2 * width, a2);
            VLM_STORE_LANES(y0 + 3 * width, a3);
            VLM_STORE_LANES(y0 + 4 * width, a4);
            VLM_STORE_LANES(y0 + 5 * width, a5);
            VLM_STORE_LANES(y0 + 6 * width, a6);
            VLM_STORE_LANES(y0 + 7 * width, a7);
        }
        for (; m + narrow_width <= width; m += narrow_width) {
            narrow a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
            for (int c = 0; c < cin; ++c) {
                if (next < ahead_end) {
                    __builtin_prefetch(next, 0, 2);
                    next += 64;
                }
                const narrow xv = VLM_LOAD_NARROW(x + c * width + m);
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
            VLM_STORE_NARROW(y0, a0);
            VLM_STORE_NARROW(y0 + width, a1);
            VLM_STORE_NARROW(y0 + 2 * width, a2);
            VLM_STORE_NARROW(y0 + 3 * width, a3);
            VLM_STORE_NARROW(y0 + 4 * width, a4);
            VLM_STORE_NARROW(y0 + 5 * width, a5);
            VLM_STORE_NARROW(y0 + 6 * width, a6);
            VLM_STORE_NARROW(y0 + 7 * width, a7);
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
        for (; m + level_width <= width; m += level_width) {
            lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
            for (int c = 0; c < cin; ++c) {
                const lanes xv = VLM_LOAD_LANES(x + c * width + m);
                a0 += w0[c] * xv;
                a1 += w0[cin + c] * xv;
                a2 += w0[2 * cin + c] * xv;
                a3 += w0[3 * cin + c] * xv;
            }
            float* y0 = y + o * width + m;
            VLM_STORE_LANES(y0, a0);
            VLM_STORE_LANES(y0 + width, a1);
            VLM_STORE_LANES(y0 + 2 * width, a2);
            VLM_STORE_LANES(y0 + 3 * width, a3);
        }
        for (; m + narrow_width <= width; m += narrow_width) {
            narrow a0 = {}, a1 = {}, a2 = {}, a3 = {};
            for (int c = 0; c < cin; ++c) {
                const narrow x0 = VLM_LOAD_NARROW(x + c * width + m);
                a0 += w0[c] * x0;
                a1 += w0[cin + c] * x0;
                a2 += w0[2 * cin + c] * x0;
                a3 += w0[3 * cin + c] * x0;
            }
            float* y0 = y + o * width + m;
            VLM_STORE_NARROW(y0, a0);
            VLM_STORE_NARROW(y0 + width, a1);
            VLM_STORE_NARROW(y0 + 2 * width, a2);
            VLM_STORE_NARROW(y0 + 3 * width, a3);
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

// e^x for the lanes of a narrow vector (Cody-Waite reduction by ln 2, degree-7 polynomial on
// |r| <= ln 2 / 2; within two units in the last place of std::exp). The
// input is clamped to where the result and 2^n stay normal floats.
#define VLM_EXP_NARROW(x, result)                                            \
    do {                                                                     \
        const narrow hi_ = narrow{} + 88.0f;                                 \
        const narrow lo_ = narrow{} - 87.0f;                                 \
        narrow c_ = (x) > hi_ ? hi_ : (x);                                   \
        c_ = c_ < lo_ ? lo_ : c_;                                            \
        const narrow t_ = c_ * 1.44269504088896341f + 0.5f;                  \
        narrow_int n_ = __builtin_convertvector(t_, narrow_int);             \
        narrow nf_ = __builtin_convertvector(n_, narrow);                    \
        const narrow_int down_ = nf_ > t_;                                   \
        n_ += down_; /* true lanes are -1: truncation becomes floor */       \
        nf_ = __builtin_convertvector(n_, narrow);                           \
        const narrow r_ = (c_ - nf_ * 0.693359375f) - nf_ * -2.12194440e-4f; \
        narrow p_ = r_ * 1.9875691500e-4f + 1.3981999507e-3f;                \
        p_ = p_ * r_ + 8.3334519073e-3f;                                     \
        p_ = p_ * r_ + 4.1665795894e-2f;                                     \
        p_ = p_ * r_ + 1.6666665459e-1f;                                     \
        p_ = p_ * r_ + 5.0000001201e-1f;                                     \
        p_ = p_ * (r_ * r_) + r_ + 1.0f;                                     \
        (result) = p_ * (narrow)((n_ + 127) << 23);                          \
    } while (0)

// dst = 1 / (1 + e^-src), a narrow vector at a time; a short tail goes through a
// padded copy so that every element gets the same arithmetic.
VLM_NN_KERNEL void sigmoid_kernel(const float* src, float* dst, int n) {
    float in[narrow_width] = {}, out[narrow_width];
    for (int i = 0; i < n; i += narrow_width) {
        const int count = n - i < narrow_width ? n - i : narrow_width;
        const float* from = src + i;
        float* to = dst + i;
        if (count < narrow_width) {
            for (int k = 0; k < count; ++k) in[k] = src[i + k];
            from = in;
            to = out;
        }
        const narrow x = VLM_LOAD_NARROW(from);
        narrow e;
        const narrow minus_x = -x;
        VLM_EXP_NARROW(minus_x, e);
        narrow y = 1.0f / (1.0f + e);
        y = x != x ? x : y;  // NaN stays NaN
        VLM_STORE_NARROW(to, y);
        if (count < narrow_width)
            for (int k = 0; k < count; ++k) dst[i + k] = out[k];
    }
}

// tanh: an odd polynomial below |x| = 0.625, 1 - 2 / (e^2|x| + 1) above.
VLM_NN_KERNEL void tanh_kernel(const float* src, float* dst, int n) {
    float in[narrow_width] = {}, out[narrow_width];
    for (int i = 0; i < n; i += narrow_width) {
        const int count = n - i < narrow_width ? n - i : narrow_width;
        const float* from = src + i;
        float* to = dst + i;
        if (count < narrow_width) {
            for (int k = 0; k < count; ++k) in[k] = src[i + k];
            from = in;
            to = out;
        }
        const narrow x = VLM_LOAD_NARROW(from);
        const narrow zero = {};
        const narrow a = x < zero ? -x : x;
        const narrow twice = a + a;
        narrow e;
        VLM_EXP_NARROW(twice, e);
        narrow large = 1.0f - 2.0f / (e + 1.0f);
        large = x < zero ? -large : large;
        const narrow z = x * x;
        narrow p = z * -5.70498872745e-3f + 2.06390887954e-2f;
        p = p * z - 5.37397155531e-2f;
        p = p * z + 1.33314422036e-1f;
        p = p * z - 3.33332819422e-1f;
        const narrow small = p * z * x + x;
        narrow y = a < 0.625f ? small : large;
        y = x != x ? x : y;
        VLM_STORE_NARROW(to, y);
        if (count < narrow_width)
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
