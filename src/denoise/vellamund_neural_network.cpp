#include "denoise/vellamund_neural_network.h"

#include <cmath>
#include <cstring>

#include "base/vellamund_exception.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "vellamund.h"
#include "vlm_logger.h"
#include "dsp/primitives/vellamund_simd.h"

namespace {

// Hot kernels are compiled for AVX-512 and AVX2/FMA as well as the
// baseline; the loader picks the variant once for the running processor.
#define VLM_NN_KERNEL VLM_CLONES_AVX512 __attribute__((noinline))

// Where the instruction set has fused multiply-adds the compiler may use
// them (C++ does not forbid it), so the variants agree to rounding, not bit
// for bit. Lanes 0-7 and 8-15 of a sixteen-lane sum are exactly two
// eight-lane sums side by side. No helper here takes or returns a vector by
// value (see dsp/primitives/vellamund_simd.h).
using v8sf = vlm_f32x8;
using v16sf = vlm_f32x16;
// The two eight-lane halves of a sixteen-lane vector.
#define VLM_SPLIT16(v, lo, hi)                                                 \
    do {                                                                       \
        std::memcpy(&(lo), &(v), sizeof(v8sf));                                \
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

// Horizontal sum of a row's two accumulators, in the same order as dot().
#define VLM_ROW_SUM(s0, s1, t)                                                                   \
    do {                                                                                         \
        const v8sf s_ = (s0) + (s1);                                                             \
        (t) = ((s_[0] + s_[4]) + (s_[1] + s_[5])) + ((s_[2] + s_[6]) + (s_[3] + s_[7]));         \
    } while (0)

// out[i] = W[i] . x for rows of length n. Four rows share each load of x;
// every row keeps dot()'s own two accumulators, so its sum is the same.
// With `descending` the blocks of four rows run from the last one down (the
// same sums, in another order of rows): right after an ascending pass over
// W, the rows still in cache are read first.
VLM_NN_KERNEL void matvec_rows(const float* W, const float* x, float* out, int rows, int n, bool descending) {
    const int blocks = rows / 4;
    int i = 0;
    for (int b = 0; b < blocks; ++b) {
        i = 4 * (descending ? blocks - 1 - b : b);
        const float* w0 = W + static_cast<size_t>(i) * n;
        const float* w1 = w0 + n;
        const float* w2 = w1 + n;
        const float* w3 = w2 + n;
        v16sf s0 = {}, s1 = {}, s2 = {}, s3 = {};
        int j = 0;
        for (; j + 16 <= n; j += 16) {
            const v16sf xv = VLM_LOAD16(x + j);
            s0 += VLM_LOAD16(w0 + j) * xv;
            s1 += VLM_LOAD16(w1 + j) * xv;
            s2 += VLM_LOAD16(w2 + j) * xv;
            s3 += VLM_LOAD16(w3 + j) * xv;
        }
        v8sf a0, b0, a1, b1, a2, b2, a3, b3;
        VLM_SPLIT16(s0, a0, b0);
        VLM_SPLIT16(s1, a1, b1);
        VLM_SPLIT16(s2, a2, b2);
        VLM_SPLIT16(s3, a3, b3);
        for (; j + 8 <= n; j += 8) {
            const v8sf x0 = VLM_LOAD8(x + j);
            a0 += VLM_LOAD8(w0 + j) * x0;
            a1 += VLM_LOAD8(w1 + j) * x0;
            a2 += VLM_LOAD8(w2 + j) * x0;
            a3 += VLM_LOAD8(w3 + j) * x0;
        }
        float t0, t1, t2, t3;
        VLM_ROW_SUM(a0, b0, t0);
        VLM_ROW_SUM(a1, b1, t1);
        VLM_ROW_SUM(a2, b2, t2);
        VLM_ROW_SUM(a3, b3, t3);
        for (; j < n; ++j) {
            t0 += w0[j] * x[j];
            t1 += w1[j] * x[j];
            t2 += w2[j] * x[j];
            t3 += w3[j] * x[j];
        }
        out[i] = t0;
        out[i + 1] = t1;
        out[i + 2] = t2;
        out[i + 3] = t3;
    }
    for (i = 4 * blocks; i < rows; ++i) out[i] = dot(W + static_cast<size_t>(i) * n, x, n);
}

// matvec_rows for two inputs at once: each row of W is loaded once for both,
// and every row and input keeps dot()'s own accumulators.
VLM_NN_KERNEL void matvec_rows2(const float* W, const float* x, const float* u, float* out_x, float* out_u,
                                int rows, int n) {
    int i = 0;
    for (; i + 2 <= rows; i += 2) {
        const float* w0 = W + static_cast<size_t>(i) * n;
        const float* w1 = w0 + n;
        v16sf s0 = {}, s1 = {}, s2 = {}, s3 = {};
        int j = 0;
        for (; j + 16 <= n; j += 16) {
            const v16sf xv = VLM_LOAD16(x + j);
            const v16sf uv = VLM_LOAD16(u + j);
            const v16sf p = VLM_LOAD16(w0 + j);
            const v16sf q = VLM_LOAD16(w1 + j);
            s0 += p * xv;
            s1 += q * xv;
            s2 += p * uv;
            s3 += q * uv;
        }
        v8sf a0, b0, a1, b1, c0, d0, c1, d1;
        VLM_SPLIT16(s0, a0, b0);
        VLM_SPLIT16(s1, a1, b1);
        VLM_SPLIT16(s2, c0, d0);
        VLM_SPLIT16(s3, c1, d1);
        for (; j + 8 <= n; j += 8) {
            const v8sf x0 = VLM_LOAD8(x + j);
            const v8sf u0 = VLM_LOAD8(u + j);
            const v8sf p0 = VLM_LOAD8(w0 + j);
            const v8sf q0 = VLM_LOAD8(w1 + j);
            a0 += p0 * x0;
            a1 += q0 * x0;
            c0 += p0 * u0;
            c1 += q0 * u0;
        }
        float t0, t1, t2, t3;
        VLM_ROW_SUM(a0, b0, t0);
        VLM_ROW_SUM(a1, b1, t1);
        VLM_ROW_SUM(c0, d0, t2);
        VLM_ROW_SUM(c1, d1, t3);
        for (; j < n; ++j) {
            t0 += w0[j] * x[j];
            t1 += w1[j] * x[j];
            t2 += w0[j] * u[j];
            t3 += w1[j] * u[j];
        }
        out_x[i] = t0;
        out_x[i + 1] = t1;
        out_u[i] = t2;
        out_u[i + 1] = t3;
    }
    for (; i < rows; ++i) {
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
        rows[count] = j;
        count += x[j] != 0.0f;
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
    int count = 0;
    for (int j = 0; j < n_in; ++j) {
        rows[count] = j;
        count += (x[j] != 0.0f) | (u[j] != 0.0f);
    }
    int k = 0;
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
VLM_NN_KERNEL void pointwise_group(const float* x, const float* w, float* y, int cin, int cout, int width) {
    int o = 0;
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
}

using v8si = vlm_i32x8;

// e^x for eight lanes (Cody-Waite reduction by ln 2, degree-7 polynomial on
// |r| <= ln 2 / 2; within two units in the last place of std::exp). The
// input is clamped to where the result and 2^n stay normal floats.
#define VLM_EXP8(x, result)                                                                      \
    do {                                                                                         \
        const v8sf hi_ = {88.0f, 88.0f, 88.0f, 88.0f, 88.0f, 88.0f, 88.0f, 88.0f};               \
        const v8sf lo_ = {-87.0f, -87.0f, -87.0f, -87.0f, -87.0f, -87.0f, -87.0f, -87.0f};       \
        v8sf c_ = (x) > hi_ ? hi_ : (x);                                                         \
        c_ = c_ < lo_ ? lo_ : c_;                                                                \
        const v8sf t_ = c_ * 1.44269504088896341f + 0.5f;                                        \
        v8si n_ = __builtin_convertvector(t_, v8si);                                             \
        v8sf nf_ = __builtin_convertvector(n_, v8sf);                                            \
        const v8si down_ = nf_ > t_;                                                             \
        n_ += down_; /* true lanes are -1: truncation becomes floor */                           \
        nf_ = __builtin_convertvector(n_, v8sf);                                                 \
        const v8sf r_ = (c_ - nf_ * 0.693359375f) - nf_ * -2.12194440e-4f;                       \
        v8sf p_ = r_ * 1.9875691500e-4f + 1.3981999507e-3f;                                      \
        p_ = p_ * r_ + 8.3334519073e-3f;                                                         \
        p_ = p_ * r_ + 4.1665795894e-2f;                                                         \
        p_ = p_ * r_ + 1.6666665459e-1f;                                                         \
        p_ = p_ * r_ + 5.0000001201e-1f;                                                         \
        p_ = p_ * (r_ * r_) + r_ + 1.0f;                                                         \
        (result) = p_ * (v8sf)((n_ + 127) << 23);                                                \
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

void nn_transpose(const float* src, float* dst, int rows, int cols) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) dst[j * rows + i] = src[i * cols + j];
}

int nn_gcd(int a, int b) { return b == 0 ? a : nn_gcd(b, a % b); }

void nn_matvec(const float* x, int n_in, float* y, int n_out, float* /*scratch*/, const float* W,
               const float* bias) {
    if (bias) std::memcpy(y, bias, sizeof(float) * static_cast<size_t>(n_out));
    for (int i = 0; i < n_in; ++i) {
        if (x[i] != 0.0f) axpy(W + static_cast<size_t>(i) * n_out, x[i], y, n_out);
    }
}

// ---------------------------------------------------------------- conv2d

vellamund_conv2d::vellamund_conv2d(int input_height_, int input_width_, int input_channels_,
                                   const float* weights_, int kernel_height_, int kernel_width_,
                                   int stride_, int output_channels_, int time_pad_before_,
                                   int time_pad_after_, int groups_)
    : weights(weights_), input_height(input_height_), input_width(input_width_),
      input_channels(input_channels_), output_channels(output_channels_),
      kernel_height(kernel_height_), kernel_width(kernel_width_), stride(stride_),
      time_pad_before(time_pad_before_), time_pad_after(time_pad_after_), groups(groups_) {
    // A bad geometry used to stop the host on an assertion deep in forward();
    // refuse it here instead, before anything is allocated.
    if (input_height <= 0 || input_width <= 0 || input_channels <= 0 || kernel_height <= 0 ||
        kernel_width <= 0 || stride <= 0 || output_channels <= 0 || groups <= 0 ||
        time_pad_before < 0 || time_pad_after < 0)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "conv2d geometry is invalid: input %ix%ix%i, kernel %ix%i, stride %i, "
                                  "output_channels %i, groups %i, time padding %i/%i",
                                  input_channels, input_height, input_width, kernel_height,
                                  kernel_width, stride, output_channels, groups, time_pad_before,
                                  time_pad_after);
    if (input_channels % groups != 0 || output_channels % groups != 0)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "conv2d input_channels = %i and output_channels = %i must be divisible by groups = %i",
                                  input_channels, output_channels, groups);
    if (!weights)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "conv2d weights are null");
    freq_pad = kernel_width / 2;
    padded_height = input_height + time_pad_before + time_pad_after;
    padded_width = input_width + 2 * freq_pad;
    if (kernel_height > padded_height || kernel_width > padded_width)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "conv2d kernel %ix%i does not fit the padded input %ix%i",
                                  kernel_height, kernel_width, padded_height, padded_width);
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
        for (int g = 0; g < groups; ++g)
            pointwise_group(x + g * in_per_group * input_width, weights + g * out_per_group * in_per_group,
                            y + g * out_per_group * output_width, in_per_group, out_per_group, output_width);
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
    for (int o = 0; o < output_channels; ++o) {
        const int g = o / out_per_group;
        single_channel_convolution(padded + g * padded_plane, padded_width, weights + o * kernel_size,
                                   y + o * output_width, kernel_height, kernel_width, stride, output_width);
    }
}

void vellamund_conv2d::forward_single_row(float* y) {
    for (int o = 0; o < output_channels; ++o) {
        const int g = o / out_per_group;
        row_convolution(padded + g * in_per_group * padded_plane, padded_width, weights + o * in_per_group * kernel_width,
                        y + o * output_width, in_per_group, kernel_width, stride, output_width);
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

void vellamund_conv2d::forward_temporal(const float* history, float* y) {
    // Only width-1 kernels over an unpadded history make sense here.
    if (!temporal) {
        std::memset(y, 0, sizeof(float) * static_cast<size_t>(output_channels) * output_width);
        return;
    }
    for (int o = 0; o < output_channels; ++o) {
        const int g = o / out_per_group;
        temporal_row(history + g * in_per_group * input_plane, input_plane,
                     weights + o * in_per_group * kernel_height, in_per_group, kernel_height,
                     y + o * output_width, input_width);
    }
}

// ------------------------------------------------------ conv_transpose2d

vellamund_conv_transpose2d::vellamund_conv_transpose2d(
    int input_height_, int input_width_, int input_channels_, const float* weights_,
    int kernel_height_, int kernel_width_, int padding_h_, int padding_w_, int output_padding_h_,
    int output_padding_w_, int stride_h_, int stride_w_, int output_channels_)
    : weights(weights_), input_height(input_height_), input_width(input_width_),
      channels(input_channels_), kernel_height(kernel_height_), kernel_width(kernel_width_),
      padding_h(padding_h_), padding_w(padding_w_), output_padding_h(output_padding_h_),
      output_padding_w(output_padding_w_), stride_h(stride_h_), stride_w(stride_w_),
      output_channels(output_channels_), rows(1) {
    if (input_height != 1)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "input_dim_1 is %i, must be 1",
                                  input_height);
    if (kernel_height != 1)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "kernel_dim_1 is %i, must be 1",
                                  kernel_height);
    if (output_padding_h >= stride_h)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "out_pad_1 is %i, must be < stride_1 = %i", output_padding_h, stride_h);
    if (output_padding_w >= stride_w)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "out_pad_2 is %i, must be < stride_2 = %i", output_padding_w, stride_w);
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
    first_input = alloc_ints(2 * output_width);
    last_input = first_input + output_width;
    for (int j = 0; j < output_width; ++j) {
        // Inputs m with 0 <= src - m * stride < kernel width; none past the
        // full width (the output padding).
        const int src = j + padding_w;
        const int reach = src - (kernel_width - 1);
        first_input[j] = reach <= 0 ? 0 : (reach + stride_w - 1) / stride_w;
        last_input[j] = src >= full_width ? -1 : (src / stride_w < input_width - 1 ? src / stride_w : input_width - 1);
    }
}

vellamund_conv_transpose2d::~vellamund_conv_transpose2d() { delete[] first_input; }

void vellamund_conv_transpose2d::forward(const float* x, float* y) {
    // Output j gathers every w[k] x[m] with m * stride + k = j + padding, in
    // increasing m (the order of scattering input by input).
    for (int c = 0; c < channels; ++c) {
        const float* w = weights + c * kernel_width;
        const float* xc = x + c * input_width;
        float* yc = y + c * output_width;
        for (int j = 0; j < output_width; ++j) {
            const int src = j + padding_w;
            float s = 0.0f;
            for (int m = first_input[j]; m <= last_input[j]; ++m) s += w[src - m * stride_w] * xc[m];
            yc[j] = s;
        }
    }
}

// ------------------------------------------------------------ batch norm

vellamund_batch_norm::vellamund_batch_norm(const float* gamma_, const float* beta_,
                                           const float* running_mean_, const float* running_variance,
                                           int channels_, int height_, int width_)
    : gamma(gamma_), beta(beta_), running_mean(running_mean_), channels(channels_), height(height_),
      width(width_), plane(height_ * width_) {
    if (channels <= 0 || height <= 0 || width <= 0 || !gamma || !beta || !running_mean || !running_variance)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "batch_norm geometry is invalid: channels %i, height %i, width %i", channels,
                                  height, width);
    factor = alloc_floats(channels);
    for (int c = 0; c < channels; ++c) factor[c] = gamma[c] / std::sqrt(running_variance[c] + eps);
}

vellamund_batch_norm::~vellamund_batch_norm() { dsp_free(factor); }

void vellamund_batch_norm::forward(const float* x, float* y) {
    batch_norm_kernel(x, y, running_mean, factor, beta, channels, plane);
}

// -------------------------------------------------------- grouped linear

vellamund_grouped_linear::vellamund_grouped_linear(const float* weights_, int input_size_,
                                                   int output_size_, int groups_)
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
    if (output_size != groups * out_per_group)
        std::memset(y, 0, sizeof(float) * static_cast<size_t>(output_size));
    // Inputs come after ReLU: zero rows are skipped.
    for (int g = 0; g < groups; ++g)
        skip_zero_matvec(x + g * in_per_group, in_per_group,
                         weights + static_cast<size_t>(g) * in_per_group * out_per_group, out_per_group,
                         y + g * out_per_group, out_per_group, rows);
}

// ------------------------------------------------------------------- GRU

vellamund_gru::vellamund_gru(int hidden_size_, int input_size_, const float* W_ir_, const float* W_iz_,
                             const float* W_in_, const float* W_hr_, const float* W_hz_,
                             const float* W_hn_, const float* b_ir_, const float* b_iz_,
                             const float* b_in_, const float* b_hr_, const float* b_hz_,
                             const float* b_hn_)
    : hidden_size(hidden_size_), input_size(input_size_), W_ir(W_ir_), W_iz(W_iz_), W_in(W_in_),
      W_hr(W_hr_), W_hz(W_hz_), W_hn(W_hn_), b_ir(b_ir_), b_iz(b_iz_), b_in(b_in_), b_hr(b_hr_),
      b_hz(b_hz_), b_hn(b_hn_) {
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
    for (int i = 0; i < H; ++i) {
        r[i] = g[0][i] + b_ir[i] + g[3][i] + b_hr[i];
        z[i] = g[1][i] + b_iz[i] + g[4][i] + b_hz[i];
    }
    nn_sigmoid(r, r, H);
    nn_sigmoid(z, z, H);
    for (int i = 0; i < H; ++i) n[i] = g[2][i] + b_in[i] + r[i] * (g[5][i] + b_hn[i]);
    nn_tanh(n, n, H);
    for (int i = 0; i < H; ++i) h[i] = (1.0f - z[i]) * n[i] + z[i] * h[i];
    std::memcpy(y, h, sizeof(float) * static_cast<size_t>(H));
}

void vellamund_gru::copy_state_from(const vellamund_gru& other) {
    std::memcpy(h, other.h, sizeof(float) * static_cast<size_t>(hidden_size));
}

// ------------------------------------------------- unused layer types

vellamund_layer_norm::vellamund_layer_norm(const float* gamma_, const float* beta_)
    : gamma(gamma_), beta(beta_) {}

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
