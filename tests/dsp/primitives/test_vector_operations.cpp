/*
 * Tests the C vector library used for audio. It covers aligned allocation and what happens when
 * allocation fails, the argument order of each real and complex arithmetic routine, 16-bit
 * conversion and channel interleaving, statistics, the Hann window, decibel maths and integer
 * helpers. Table-driven cases pair each routine with the results expected for fixed inputs and use
 * SCOPED_TRACE to name the failing row. The last group runs once per instruction-set level through
 * the shared CPU-level fixture. It compares each level's complex products and sum of squares
 * against reference computations at every length and at misaligned starts.
 */
#include "dsp/primitives/vellamund_dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "../../cpu_level_test_support.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Compares both parts within tol. A tol of 0 demands exact equality, which still lets -0.0 match
// 0.0.
void expect_complex(dsp_complex got, float re, float im, float tol = 1e-6f) {
    EXPECT_NEAR(got.re, re, tol);
    EXPECT_NEAR(got.im, im, tol);
}

}  // namespace

TEST(vector_operations, allocator_aligns_to_64_bytes_and_free_ignores_null) {
    // The sizes include 1 and odd counts, so alignment is checked for blocks that are not
    // multiples of 64 bytes.
    for (int n : {1, 3, 480, 1025}) {
        SCOPED_TRACE(n);
        float* f = dsp_malloc_float(n);
        int16_t* s = dsp_malloc_short(n);
        dsp_complex* c = dsp_malloc_complex(n);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 64, 0u);
        // The whole requested range is usable.
        dsp_set(f, 1.0f, n);
        dsp_zero_short(s, n);
        dsp_zero_complex(c, n);
        dsp_free(f);
        dsp_free(s);
        dsp_free(c);
    }
    // Zero and negative counts give null rather than a block.
    EXPECT_EQ(dsp_malloc_float(0), nullptr);
    EXPECT_EQ(dsp_malloc_float(-4), nullptr);
    dsp_free(nullptr);
    dsp_initialize();
    dsp_initialize();  // repeated start-ups are harmless
}

// Callers write their buffers at once, so an exhausted heap must never hand
// them a null block: it throws, which the C interface reports.
TEST(vector_operations, exhausted_heap_throws_instead_of_returning_null) {
    // Each row wraps one allocator behind a common signature, so the same failure sequence runs
    // for all three.
    struct row {
        const char* name;
        void* (*allocate)(int);
    };
    const row rows[] = {
        {"float", [](int n) -> void* { return dsp_malloc_float(n); }},
        {"short", [](int n) -> void* { return dsp_malloc_short(n); }},
        {"complex", [](int n) -> void* { return dsp_malloc_complex(n); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // With 1, the next non-empty allocation succeeds and the one after it throws; the
        // zero-sized request in between does not count.
        dsp_fail_allocation_after(1);
        void* first = r.allocate(16);
        EXPECT_NE(first, nullptr);
        // Empty requests take nothing from the heap and stay null.
        EXPECT_EQ(r.allocate(0), nullptr);
        EXPECT_THROW(r.allocate(16), std::bad_alloc);
        // One failure only; the heap serves again afterwards.
        void* later = r.allocate(16);
        EXPECT_NE(later, nullptr);
        dsp_free(first);
        dsp_free(later);
    }
    // -1 turns failure injection off, so later tests allocate normally.
    dsp_fail_allocation_after(-1);
}

TEST(vector_operations, argument_orders_of_real_arithmetic) {
    // Each row: operation name, result for a = {1, 8}, b = {3, 2}, value 2.
    struct row {
        const char* name;
        void (*run)(const float* a, const float* b, float* dst);
        float first, second;
    };
    // The subtract routines take the subtrahend first: dsp_subtract(a, b) gives {3-1, 2-8} = {2,
    // -6}. The scalar forms give src minus value: {1-2, 8-2} = {-1, 6}.
    const row rows[] = {
        {"add", [](const float* a, const float* b, float* d) { dsp_add(a, b, d, 2); }, 4, 10},
        {"subtract gives b - a", [](const float* a, const float* b, float* d) { dsp_subtract(a, b, d, 2); }, 2, -6},
        {"multiply", [](const float* a, const float* b, float* d) { dsp_multiply(a, b, d, 2); }, 3, 16},
        {"divide gives a / b", [](const float* a, const float* b, float* d) { dsp_divide(a, b, d, 2); }, 1.0f / 3, 4},
        {"max_every", [](const float* a, const float* b, float* d) { dsp_max_every(a, b, d, 2); }, 3, 8},
        {"add_in_place",
         [](const float* a, const float* b, float* d) {
             dsp_copy(b, d, 2);
             dsp_add_in_place(a, d, 2);
         },
         4, 10},
        {"subtract_in_place",
         [](const float* a, const float* b, float* d) {
             dsp_copy(b, d, 2);
             dsp_subtract_in_place(a, d, 2);
         },
         2, -6},
        {"multiply_in_place",
         [](const float* a, const float* b, float* d) {
             dsp_copy(b, d, 2);
             dsp_multiply_in_place(a, d, 2);
         },
         3, 16},
        {"add_scalar_in_place",
         [](const float* a, const float*, float* d) {
             dsp_copy(a, d, 2);
             dsp_add_scalar_in_place(d, 2, 2);
         },
         3, 10},
        {"subtract_scalar", [](const float* a, const float*, float* d) { dsp_subtract_scalar(a, d, 2, 2); }, -1, 6},
        {"subtract_scalar_in_place",
         [](const float* a, const float*, float* d) {
             dsp_copy(a, d, 2);
             dsp_subtract_scalar_in_place(d, 2, 2);
         },
         -1, 6},
        {"multiply_scalar", [](const float* a, const float*, float* d) { dsp_multiply_scalar(a, d, 2, 2); }, 2, 16},
        {"multiply_scalar_in_place",
         [](const float* a, const float*, float* d) {
             dsp_copy(a, d, 2);
             dsp_multiply_scalar_in_place(d, 2, 2);
         },
         2, 16},
        {"divide_scalar", [](const float* a, const float*, float* d) { dsp_divide_scalar(a, d, 2, 2); }, 0.5f, 4},
        {"divide_scalar_in_place",
         [](const float* a, const float*, float* d) {
             dsp_copy(a, d, 2);
             dsp_divide_scalar_in_place(d, 2, 2);
         },
         0.5f, 4},
        {"divide_scalar_reversed gives value / src",
         [](const float* a, const float*, float* d) { dsp_divide_scalar_reversed(a, d, 2, 2); }, 2, 0.25f},
        {"add_product_scalar",
         [](const float* a, const float* b, float* d) {
             dsp_copy(b, d, 2);
             // Adds a times 2 into d, which starts as b: {3+2, 2+16} = {5, 18}.
             dsp_add_product_scalar(a, 2, d, nullptr, 2);
         },
         5, 18},
    };
    const float a[2] = {1, 8}, b[2] = {3, 2};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // dst starts at -99, so a routine that writes nothing fails the check.
        float dst[2] = {-99, -99};
        r.run(a, b, dst);
        EXPECT_FLOAT_EQ(dst[0], r.first);
        EXPECT_FLOAT_EQ(dst[1], r.second);
    }
    float reversed[1];
    const float four = 4;
    // 2 / 4 = 0.5, which confirms that the scalar is the numerator.
    dsp_divide_scalar_reversed(&four, reversed, 2, 1);
    EXPECT_FLOAT_EQ(reversed[0], 0.5f);
    float dot = 0;
    dsp_dot_product(a, b, &dot, 2);
    // 1*3 + 8*2 = 19.
    EXPECT_FLOAT_EQ(dot, 19.0f);
    // n = 0 touches nothing.
    float untouched[1] = {7};
    dsp_add(a, b, untouched, 0);
    dsp_set(untouched, 1, 0);
    EXPECT_EQ(untouched[0], 7);
}

TEST(vector_operations, complex_arithmetic) {
    const dsp_complex a[1] = {{1, 2}}, b[1] = {{3, 4}};
    dsp_complex d[1];
    dsp_multiply_complex(a, b, d, 1);
    // (1+2i)(3+4i) = (3-8) + (4+6)i = -5+10i.
    expect_complex(d[0], -5, 10);
    dsp_divide_complex(d, b, d, 1);  // a / b
    expect_complex(d[0], 1, 2);
    dsp_add_complex(a, b, d, 1);
    expect_complex(d[0], 4, 6);
    dsp_subtract_complex(a, b, d, 1);  // b - a
    expect_complex(d[0], 2, 2);
    d[0] = b[0];
    dsp_add_complex_in_place(a, d, 1);
    expect_complex(d[0], 4, 6);
    dsp_subtract_complex_in_place(a, d, 1);  // acc - src
    expect_complex(d[0], 3, 4);
    dsp_multiply_complex_in_place(a, d, 1);
    expect_complex(d[0], -5, 10);
    dsp_divide_complex_in_place(b, d, 1);  // acc / src
    expect_complex(d[0], 1, 2);
    // (1+2i)·i = -2+i, and the next step's multiplication by -i restores 1+2i.
    dsp_multiply_complex_scalar(a, d, dsp_complex{0, 1}, 1);
    expect_complex(d[0], -2, 1);
    dsp_multiply_complex_scalar_in_place(d, dsp_complex{0, -1}, 1);
    expect_complex(d[0], 1, 2);
    // (3+4i)/(1+2i) = (3+4i)(1-2i)/5 = (11-2i)/5 = 2.2-0.4i.
    dsp_divide_complex_scalar(b, d, dsp_complex{1, 2}, 1);
    expect_complex(d[0], 2.2f, -0.4f);
    dsp_divide_complex_scalar_in_place(d, dsp_complex{2, 0}, 1);
    expect_complex(d[0], 1.1f, -0.2f);

    // Multiply-accumulate over a length that is not a multiple of any vector width.
    const int n = 13;
    std::vector<dsp_complex> x(n), y(n), acc(n, dsp_complex{1, -1});
    for (int i = 0; i < n; ++i) {
        x[i] = {float(i), 1.0f};
        y[i] = {2.0f, float(-i)};
    }
    dsp_add_product_complex(x.data(), y.data(), acc.data(), nullptr, n);
    // x·y = (i+1j)(2-ij) = 3i + (2-i²)j, so for i=2 the accumulator 1-1j becomes 7-3j.
    for (int i = 0; i < n; ++i) expect_complex(acc[i], 1 + 2.0f * i + i, -1 - float(i) * i + 2);

    float re[2], im[2], mag[2], phase[2];
    const dsp_complex z[2] = {{3, 4}, {0, -2}};
    // Splits z into separate real and imaginary arrays; the two calls that follow write the same
    // values again.
    dsp_complex_to_real(z, re, im, 2);
    EXPECT_EQ(re[1], 0);
    EXPECT_EQ(im[1], -2);
    dsp_real_part(z, re, 2);
    dsp_imag_part(z, im, 2);
    EXPECT_EQ(re[0], 3);
    EXPECT_EQ(im[0], 4);
    dsp_magnitude_complex(z, mag, 2);
    EXPECT_FLOAT_EQ(mag[0], 5);
    dsp_magnitude(re, im, mag, 2);
    EXPECT_FLOAT_EQ(mag[1], 2);
    dsp_phase(z, phase, 2);
    // atan2(-2, 0) = -π/2.
    EXPECT_FLOAT_EQ(phase[1], -static_cast<float>(M_PI / 2));
    dsp_complex back[2];
    dsp_polar_to_complex(mag, phase, back, 2);
    // Magnitude 5 with phase atan2(4, 3) rebuilds 3+4i within rounding.
    expect_complex(back[0], 3, 4, 1e-5f);
    // With a null imaginary array, every imaginary part becomes zero.
    dsp_real_to_complex(re, nullptr, back, 2);
    expect_complex(back[0], 3, 0);
    dsp_set_complex(back, dsp_complex{7, 8}, 2);
    expect_complex(back[1], 7, 8);
}

TEST(vector_operations, replace_complex_zeros_only_touches_exact_zeros) {
    // An entry is replaced by 1e-7+0i only when both parts compare equal to zero, and -0.0 counts
    // as zero. A tiny nonzero part, as in v[0], keeps the entry as it is.
    dsp_complex v[4] = {{0.0f, 1e-9f}, {-0.0f, 0.5f}, {-0.0f, -0.0f}, {0.0f, 0.0f}};
    dsp_replace_complex_zeros(v, 4);
    expect_complex(v[0], 0.0f, 1e-9f, 0);
    expect_complex(v[1], 0.0f, 0.5f, 0);
    expect_complex(v[2], 1e-7f, 0.0f, 0);
    expect_complex(v[3], 1e-7f, 0.0f, 0);
}

TEST(vector_operations, mirror_conjugate_completes_the_spectrum) {
    // First 5 bins of an 8-point spectrum known.
    dsp_complex x[8] = {{1, 0}, {2, 3}, {4, 5}, {6, 7}, {8, 0}, {}, {}, {}};
    // With 5 known bins of an 8-point spectrum, bins 5 to 7 become the conjugates of bins 3 to 1,
    // e.g. x[5] = conj(x[3]).
    dsp_mirror_conjugate(x, 5);
    expect_complex(x[5], 6, -7, 0);
    expect_complex(x[6], 4, -5, 0);
    expect_complex(x[7], 2, -3, 0);
}

TEST(vector_operations, shift_left_moves_and_zero_fills) {
    struct row {
        int k;
        std::vector<float> want;
    };
    // Shifting by k drops the first k elements and zero-fills the last k, so a shift equal to the
    // length clears everything.
    const row rows[] = {{0, {1, 2, 3, 4}}, {1, {2, 3, 4, 0}}, {3, {4, 0, 0, 0}}, {4, {0, 0, 0, 0}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.k);
        float d[4] = {1, 2, 3, 4};
        dsp_shift_left(d, r.k, 4);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(d[i], r.want[i]);
        dsp_complex c[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
        dsp_shift_left_complex(c, r.k, 4);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c[i].re, r.want[i]);
    }
}

TEST(vector_operations, planar_16_bit_conversion_rounds_half_to_even_and_saturates) {
    struct row {
        float in;
        int16_t want;
    };
    // The scale is 32768. 0.5 gives 16384, while 1.0 gives 32768, which saturates to 32767. Ties
    // round to even: 3/65536 scales to 1.5 → 2, 5/65536 to 2.5 → 2, and 32767.5/32768 to 32767.5 →
    // 32768, which saturates. Infinities saturate and NaN gives 0.
    const row rows[] = {
        {1.0f, 32767},
        {-1.0f, -32768},
        {0.5f, 16384},
        {1.0f / 65536, 0},
        {3.0f / 65536, 2},
        {5.0f / 65536, 2},
        {-3.0f / 65536, -2},
        {0.0f, 0},
        {2.0f, 32767},
        {-2.0f, -32768},
        {32767.5f / 32768, 32767},
        {kInf, 32767},
        {-kInf, -32768},
        {kNaN, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        // out starts at 123, so a result that is never written fails the check.
        int16_t out = 123;
        dsp_convert_float_to_short(&r.in, &out, 1);
        EXPECT_EQ(out, r.want);
    }
    const int16_t in[3] = {-32768, 16384, 32767};
    float out[3];
    // The inverse scale is exactly 1/32768, so -32768 maps to exactly -1 and 32767 lands just
    // below 1.
    dsp_convert_short_to_float(in, out, 3);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 32767.0f / 32768.0f);
}

TEST(vector_operations, interleaved_16_bit_output_truncates_and_saturates) {
    // Planar stereo in: left then right; interleaved out: L0, R0, L1, R1, ...
    struct row {
        float in;
        int16_t want;          // left channel: in
        int16_t want_negated;  // right channel: -in
    };
    // After scaling by 32768 the result truncates toward zero: 0.99999 gives 32767.67 → 32767,
    // -0.00002 gives about -0.66 → 0, and 1.7/32768 gives 1.7 → 1. Values out of range saturate on
    // either side.
    const row rows[] = {
        {0.99999f, 32767, -32767}, {-0.00002f, 0, 0},     {0.5f, 16384, -16384},
        {-0.75f, -24576, 24576},   {1.7f / 32768, 1, -1}, {1.5f, 32767, -32768},
        {-3.0f, -32768, 32767},    {kInf, 32767, -32768}, {kNaN, 0, 0},
    };
    const int n = sizeof(rows) / sizeof(rows[0]);
    // planar holds all the left samples, then all the right ones; the right channel carries the
    // negated input.
    std::vector<float> planar(2 * n);
    for (int i = 0; i < n; ++i) {
        planar[i] = rows[i].in;
        planar[n + i] = -rows[i].in;
    }
    std::vector<int16_t> out(2 * n);
    dsp_interleave_float_to_short(planar.data(), out.data(), n);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(rows[i].in);
        EXPECT_EQ(out[2 * i], rows[i].want);
        EXPECT_EQ(out[2 * i + 1], rows[i].want_negated);
    }
}

TEST(vector_operations, interleaving_round_trips_and_keeps_the_short_range_constant) {
    const int n = 3;
    // The frames (L, R) are (-32768, 100), (1, -1) and (32767, 0). In the planar output, left
    // samples sit at 0..n-1 and right samples at n..2n-1.
    const int16_t shorts[2 * n] = {-32768, 100, 1, -1, 32767, 0};
    float planar[2 * n];
    dsp_deinterleave_short_to_float(shorts, planar, n);
    EXPECT_FLOAT_EQ(planar[0], -1.0000138f);  // x 3.0518e-5, not 2^-15
    EXPECT_FLOAT_EQ(planar[n + 0], 100 * 3.0518e-5f);
    EXPECT_FLOAT_EQ(planar[1], 3.0518e-5f);

    const float inter[2 * n] = {1, -1, 2, -2, 3, -3};
    float p[2 * n], back[2 * n];
    dsp_deinterleave_float(inter, p, n);
    // Deinterleaving {1,-1,2,-2,3,-3} puts the left samples 1, 2, 3 first, then the right ones.
    const float want_planar[2 * n] = {1, 2, 3, -1, -2, -3};
    for (int i = 0; i < 2 * n; ++i) EXPECT_EQ(p[i], want_planar[i]);
    dsp_interleave_float(p, back, n);
    for (int i = 0; i < 2 * n; ++i) EXPECT_EQ(back[i], inter[i]);

    double wide[2 * n];
    // Widening to double interleaves as well, so wide matches inter rather than p.
    dsp_interleave_float_to_double(p, wide, n);
    for (int i = 0; i < 2 * n; ++i) EXPECT_EQ(wide[i], inter[i]);
    float narrow[2 * n];
    dsp_deinterleave_double_to_float(wide, narrow, n);
    for (int i = 0; i < 2 * n; ++i) EXPECT_EQ(narrow[i], want_planar[i]);
    dsp_convert_float_to_double(p, wide, 2 * n);
    dsp_convert_double_to_float(wide, narrow, 2 * n);
    for (int i = 0; i < 2 * n; ++i) EXPECT_EQ(narrow[i], p[i]);

    float scaled[2] = {0.5f, -1.0f};
    // Scaling up uses 32768 (0.5 → 16384), while scaling down uses 3.0518e-5. A round trip of -1
    // therefore gives -1.0000138.
    dsp_scale_to_short_range(scaled, 2);
    EXPECT_EQ(scaled[0], 16384.0f);
    dsp_scale_from_short_range(scaled, 2);
    EXPECT_FLOAT_EQ(scaled[1], -1.0000138f);
}

TEST(vector_operations, channel_sum_and_duplicate) {
    float d[4] = {1, 2, 3, 5};  // L = {1, 2}, R = {3, 5}
    // The first channel becomes (L+R)·0.5: (1+3)/2 = 2 and (2+5)/2 = 3.5.
    dsp_sum_channels_scaled(d, 0.5f, 2);
    EXPECT_EQ(d[0], 2);
    EXPECT_EQ(d[1], 3.5f);
    EXPECT_EQ(d[2], 3);  // the second channel is left as it was
    EXPECT_EQ(d[3], 5);
    // The first channel is scaled by 2 and copied into the second: {2, 3.5} becomes {4, 7, 4, 7}.
    dsp_duplicate_channel_scaled(d, 2.0f, 2);
    const float want[4] = {4, 7, 4, 7};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d[i], want[i]);

    float* pointers[2];
    // For 2 channels of 2 frames, the second channel's pointer is d + 2.
    dsp_planar_channel_pointers(d, pointers, 2, 2);
    EXPECT_EQ(pointers[1], d + 2);
    const float left[2] = {9, 8}, right[2] = {7, 6};
    const float* channels[2] = {left, right};
    float gathered[4];
    // Gathers the separate channel arrays into one planar block: {9, 8} followed by {7, 6}.
    dsp_gather_channels(channels, gathered, 2, 2);
    EXPECT_EQ(gathered[1], 8);
    EXPECT_EQ(gathered[2], 7);
}

TEST(vector_operations, statistics_and_window) {
    const float x[5] = {1, -4, 2, 8, 3};
    // (1-4+2+8+3)/5 = 2.
    EXPECT_FLOAT_EQ(dsp_mean(x, 5), 2.0f);
    EXPECT_EQ(dsp_max(x, 5), 8);
    EXPECT_EQ(dsp_min(x, 5), -4);
    EXPECT_EQ(dsp_min_scalar(1, 2), 1);
    EXPECT_EQ(dsp_max_scalar(1, 2), 2);
    float y[5];
    dsp_abs(x, y, 5);
    EXPECT_EQ(y[1], 4);
    dsp_square(x, y, 5);
    EXPECT_EQ(y[1], 16);
    dsp_square_in_place(y, 1);
    EXPECT_EQ(y[0], 1);
    // Square roots of the squares give back |x|, e.g. y[3] = 8.
    dsp_sqrt_in_place(y, 5);
    EXPECT_EQ(y[3], 8);

    float w[5] = {1, 1, 1, 1, 1};
    // A five-point window that is zero at both ends and 1 in the middle, matching
    // 0.5-0.5·cos(2πi/(n-1)).
    dsp_hann_window_in_place(w, 5);
    const float want[5] = {0, 0.5f, 1, 0.5f, 0};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(w[i], want[i], 1e-7f);
    std::vector<float> big(480, 1.0f);
    dsp_hann_window_in_place(big.data(), 480);
    EXPECT_EQ(big[0], 0.0f);
    EXPECT_EQ(big[479], 0.0f);
    // Mirrored samples must be exactly equal, not merely close.
    for (int k = 0; k < 240; ++k) EXPECT_EQ(big[k], big[479 - k]);  // symmetric
    float one[1] = {0.7f};
    dsp_hann_window_in_place(one, 1);  // no shape for one point: left as is
    EXPECT_EQ(one[0], 0.7f);
}

TEST(vector_operations, element_wise_maths) {
    const float x[3] = {0.5f, 1.0f, 2.0f};
    float a[3], b[3];
    dsp_log10(x, a, 3);
    EXPECT_FLOAT_EQ(a[2], std::log10(2.0f));
    dsp_sin_cos(x, a, b, 3);
    EXPECT_FLOAT_EQ(a[1], std::sin(1.0f));
    EXPECT_FLOAT_EQ(b[1], std::cos(1.0f));
    dsp_tanh(x, a, 3);
    EXPECT_FLOAT_EQ(a[0], std::tanh(0.5f));
    const float e[3] = {2, 3, 0.5f};
    dsp_pow(x, e, a, 3);
    // Exponents apply per element: 0.5² = 0.25 and 2^0.5 = √2.
    EXPECT_FLOAT_EQ(a[0], 0.25f);
    EXPECT_FLOAT_EQ(a[2], std::sqrt(2.0f));
    // The scalar is the base and each element is the exponent: 4^0.5 = 2, and below 10² = 100.
    dsp_pow_base(x, a, 4.0f, 3);
    EXPECT_FLOAT_EQ(a[0], 2.0f);
    dsp_copy(x, a, 3);
    dsp_pow_base_in_place(a, 10.0f, 3);
    EXPECT_FLOAT_EQ(a[2], 100.0f);
    dsp_log10_in_place(a, 3);
    EXPECT_FLOAT_EQ(a[2], 2.0f);
    // NaN and infinity behave normally (no fast-math shortcuts).
    const float odd[2] = {kNaN, 0.0f};
    // log10(0) is -inf.
    dsp_log10(odd, a, 2);
    EXPECT_TRUE(std::isnan(a[0]));
    EXPECT_EQ(a[1], -kInf);
}

TEST(vector_operations, decibel_conversions) {
    EXPECT_NEAR(dsp_db_to_gain(20.0f), 10.0f, 1e-5f);
    // -6.0206 dB is 20·log10(0.5), so gain conversions use 20·log10.
    EXPECT_NEAR(dsp_db_to_gain(-6.0206f), 0.5f, 1e-5f);
    EXPECT_NEAR(dsp_gain_to_db(10.0f), 20.0f, 1e-5f);
    EXPECT_EQ(dsp_gain_to_db(0.0f), -kInf);

    const float amp[3] = {-0.1f, 1.0f, 0.0f};
    float d[3];
    // The magnitude is taken first, so -0.1 gives -20 dB.
    dsp_abs_to_db(amp, d, 3);
    EXPECT_NEAR(d[0], -20.0f, 1e-5f);
    EXPECT_EQ(d[2], -kInf);
    dsp_amplitude_to_db(amp + 1, d, 1);
    EXPECT_EQ(d[0], 0.0f);
    float p[2] = {100.0f, 0.1f};
    // Power uses 10·log10: 100 → 20 dB and 0.1 → -10 dB.
    dsp_power_to_db_in_place(p, 2);
    EXPECT_NEAR(p[0], 20.0f, 1e-5f);
    EXPECT_NEAR(p[1], -10.0f, 1e-5f);
    dsp_db_to_power_in_place(p, 2);
    EXPECT_NEAR(p[0], 100.0f, 1e-3f);
    float g[1] = {-20.0f};
    dsp_db_to_amplitude_in_place(g, 1);
    EXPECT_NEAR(g[0], 0.1f, 1e-6f);
    const dsp_complex c[1] = {{0.6f, -0.8f}};
    // |0.6-0.8i| = 1, hence 0 dB.
    dsp_complex_abs_to_db(c, d, 1);
    EXPECT_NEAR(d[0], 0.0f, 1e-5f);

    // A full-scale bin of an n-point transform reads 0 dB; an empty bin -inf.
    const int n = 1024;
    std::vector<dsp_complex> x(n, dsp_complex{0, 0});
    x[0] = {float(n), 0};
    x[1] = {0, float(n) / 10};
    std::vector<float> ps(n);
    // Bin 0 at magnitude n reads 0 dB, and bin 1 at n/10 reads 20·log10(0.1) = -20 dB.
    dsp_power_spectrum_db(x.data(), ps.data(), n);
    EXPECT_NEAR(ps[0], 0.0f, 1e-5f);
    EXPECT_NEAR(ps[1], -20.0f, 1e-4f);
    EXPECT_EQ(ps[2], -kInf);
}

TEST(vector_operations, integer_helpers) {
    struct row {
        int n, next;
        bool power;
    };
    // Values that are not positive give 0 and are not powers of two. 2^29+1 rounds up to 2^30,
    // which still fits in an int.
    const row rows[] = {{1, 1, true},
                        {2, 2, true},
                        {3, 4, false},
                        {480, 512, false},
                        {512, 512, true},
                        {513, 1024, false},
                        {960, 1024, false},
                        {1024, 1024, true},
                        {1 << 29, 1 << 29, true},
                        {(1 << 29) + 1, 1 << 30, false},
                        {0, 0, false},
                        {-8, 0, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.n);
        EXPECT_EQ(dsp_next_power_of_two(r.n), r.next);
        EXPECT_EQ(dsp_is_power_of_two(r.n), r.power);
    }
    struct ratio {
        int a, b, c;
        bool whole;
    };
    // Checks whether a·c/b is whole: 44100·480/48000 = 441 is, 44100·512/48000 = 470.4 is not, and
    // a zero b gives false.
    const ratio ratios[] = {
        {16000, 48000, 480, true},
        {44100, 48000, 480, true},
        {44100, 48000, 512, false},
        {8000, 48000, 1024, false},
        {48000, 8000, 80, true},
        // The product exceeds 32 bits: 2^32 is not a multiple of 3, even
        // though its 32-bit wrap-around (0) would be.
        {65536, 3, 65536, false},
        {48000, 0, 480, false},
    };
    for (const auto& r : ratios) {
        SCOPED_TRACE(testing::Message() << r.a << " " << r.b << " " << r.c);
        EXPECT_EQ(dsp_is_integer_ratio(r.a, r.b, r.c), r.whole);
    }
}

TEST(vector_operations, copies_moves_and_fills) {
    float d[6] = {1, 2, 3, 4, 5, 6};
    // The regions overlap, and the result equals the original 1..5 copied into d[1..5], as with
    // memmove.
    dsp_move(d, d + 1, 5);  // overlapping
    const float want[6] = {1, 1, 2, 3, 4, 5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(d[i], want[i]);
    dsp_complex c[3] = {{1, 1}, {2, 2}, {3, 3}};
    // Moves in the other direction: c[1..2] into c[0..1].
    dsp_move_complex(c + 1, c, 2);
    EXPECT_EQ(c[0].re, 2);
    EXPECT_EQ(c[1].im, 3);
    int16_t s[2] = {5, 6}, t[2];
    dsp_copy_short(s, t, 2);
    EXPECT_EQ(t[1], 6);
    double z[2] = {1, 2};
    dsp_zero_double(z, 2);
    EXPECT_EQ(z[1], 0.0);
    dsp_zero(d, 6);
    EXPECT_EQ(dsp_max(d, 6), 0.0f);
}

// The spectral products are compiled once per instruction-set level: each
// level's variant against a double-precision reference, over every length up
// to a few widest vectors (so every tail is taken), at misaligned starts, and
// in place for the product.
class vector_kernels : public vellamund_cpu_level_test {};

TEST_P(vector_kernels, complex_products_match_double_reference_at_every_length) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    // Every n up to 70 at offsets 0 to 2 writes at most index 72, so the longest+3 buffers also
    // hold one guard element past the end.
    const int longest = 70;
    std::vector<dsp_complex> a(longest + 3), b(longest + 3), acc(longest + 3), start(longest + 3),
        in_place(longest + 3);
    for (auto* v : {&a, &b, &start})
        for (auto& c : *v) c = {d(rng), d(rng)};
    for (int offset = 0; offset < 3; ++offset) {
        for (int n = 0; n <= longest; ++n) {
            SCOPED_TRACE(testing::Message() << "n " << n << " offset " << offset);
            const dsp_complex* x = a.data() + offset;
            const dsp_complex* y = b.data() + offset;
            // The accumulator and in-place buffers are reset for each length, so every check
            // starts from start.
            acc = start;
            in_place = start;
            // The extra element, preset to 9, catches a write past n.
            std::vector<dsp_complex> product(size_t(n) + 1, dsp_complex{9, 9});
            dsp_add_product_complex(x, y, acc.data() + offset, nullptr, n);
            dsp_multiply_complex(x, y, product.data(), n);
            dsp_multiply_complex_in_place(x, in_place.data() + offset, n);
            for (int i = 0; i < n; ++i) {
                const double xr = x[i].re, xi = x[i].im, yr = y[i].re, yi = y[i].im;
                // Reference product in double: (xr + xi·j)(yr + yi·j).
                const double pr = xr * yr - xi * yi, pi = xr * yi + xi * yr;
                const dsp_complex s = start[size_t(offset + i)];
                ASSERT_NEAR(acc[size_t(offset + i)].re, s.re + pr, 2e-6) << "element " << i;
                ASSERT_NEAR(acc[size_t(offset + i)].im, s.im + pi, 2e-6) << "element " << i;
                ASSERT_NEAR(product[size_t(i)].re, pr, 2e-6) << "element " << i;
                ASSERT_NEAR(product[size_t(i)].im, pi, 2e-6) << "element " << i;
                const double sr = s.re, si = s.im;
                ASSERT_NEAR(in_place[size_t(offset + i)].re, xr * sr - xi * si, 2e-6) << "element " << i;
                ASSERT_NEAR(in_place[size_t(offset + i)].im, xr * si + xi * sr, 2e-6) << "element " << i;
            }
            // Nothing past the end is written.
            EXPECT_EQ(product[size_t(n)].re, 9.0f);
            EXPECT_EQ(acc[size_t(offset + n)].re, start[size_t(offset + n)].re);
            EXPECT_EQ(in_place[size_t(offset + n)].im, start[size_t(offset + n)].im);
        }
    }
}

// A block's energy: every level gives the documented order of sums bit for
// bit (so a decision on it cannot differ between machines), and that order
// stays within rounding of an exact sum, for lengths around the vector
// widths and at misaligned starts.
TEST_P(vector_kernels, sum_of_squares_follows_its_order_at_every_length) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    std::vector<float> x(1030);
    for (float& v : x) v = d(rng);
    x[5] = 1e-30f;  // a tiny sample's square stays exact in double too
    for (int offset : {0, 1, 3}) {
        for (int n : {-1, 0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 480, 1023}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " offset " << offset);
            const float* p = x.data() + offset;
            // The reference order puts element i of the whole 16-element blocks into lane i mod 16
            // and every tail element into lane 0. Lanes k and k+8 are then paired, and the eight
            // sums are added in a fixed tree.
            double sums[16] = {};
            long double exact = 0.0L;
            // whole is n rounded down to a multiple of 16: n=33 gives 32, so only element 32 is a
            // tail. n=-1 gives 0 and an empty sum.
            const int whole = n > 0 ? n - n % 16 : 0;
            for (int i = 0; i < n; ++i) {
                const double square = double(p[i]) * double(p[i]);
                sums[i < whole ? i % 16 : 0] += square;
                exact += static_cast<long double>(square);
            }
            double t[8];
            for (int k = 0; k < 8; ++k) t[k] = sums[k] + sums[k + 8];
            const double ordered = ((t[0] + t[4]) + (t[1] + t[5])) + ((t[2] + t[6]) + (t[3] + t[7]));
            const double got = dsp_sum_of_squares(p, n);
            // Bit-for-bit equality forces every level to reproduce exactly this order of
            // additions.
            ASSERT_EQ(got, ordered);
            // For an empty sum the exact value is 0, so the tolerance is 0 and the result must be
            // exactly zero.
            ASSERT_NEAR(got, double(exact), 1e-14 * double(exact));
        }
    }
}

// Runs each vector_kernels test once for every CPU level that the support header provides.
VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL(vector_kernels);
