/*
 * Computes complex discrete Fourier transforms of any length whose prime factors are only 2, 3 and
 * 5, by decimation in time. rnn_fft_alloc_twiddles factors n with rnn_fft_factor, builds or
 * borrows the twiddle table, and fills the digit-reversed scatter table with build_bit_reverse;
 * after that the state is only read. rnn_fft scatters the input, scaled by 1/n, into that order,
 * and run_stages applies one in-place butterfly pass per factor, from the last factor back to the
 * first. rnn_ifft reuses the same forward passes by conjugating before and after them.
 */
#include "denoise/vellamund_rnn_fft.h"
#include "base/vellamund_constants.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Complex product (a.r + i a.i)(b.r + i b.i).
inline rnn_complex cmul(rnn_complex a, rnn_complex b) { return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r}; }

// Fills the digit-reversed output slot of every input index, stage by stage.
void build_bit_reverse(int16_t*& position, int16_t& counter, int stride, const int16_t* factors) {
    // factors holds (radix, remaining) pairs; at each level each of the radix branches covers
    // remaining inputs, interleaved at stride * radix. For n = 6 with factors (3,2),(2,1) the
    // table becomes 0,2,4,1,3,5: inputs 0 and 3 land in slots 0 and 1, the first length-2 group.
    const int radix = factors[0];
    const int remaining = factors[1];
    // Last stage: the radix inputs at this position and stride take consecutive slots, and both
    // position and counter move past them.
    if (remaining == 1) {
        for (int j = 0; j < radix; ++j) {
            *position = static_cast<int16_t>(counter + j);
            position += stride;
        }
        counter = static_cast<int16_t>(counter + radix);
        return;
    }
    // Each branch starts one stride further on and works on its own copy of position and counter,
    // while the shared counter advances by a whole branch length, so branch j's slots start at
    // counter + j * remaining.
    int16_t* start = position;
    for (int j = 0; j < radix; ++j) {
        int16_t* branch = start + j * stride;
        int16_t branch_counter = counter;
        build_bit_reverse(branch, branch_counter, stride * radix, factors + 2);
        counter = static_cast<int16_t>(counter + remaining);
    }
    position = start + radix * stride;
}

// Radix-2 pass: in each of groups blocks, group_step apart, the pair j and j + m becomes f[j] + t
// and f[j] - t, with t the twiddled f[j + m].
void butterfly2(rnn_complex* out, int m, int groups, int group_step, const rnn_complex* tw, int tw_stride) {
    for (int g = 0; g < groups; ++g) {
        rnn_complex* f = out + g * group_step;
        for (int j = 0; j < m; ++j) {
            const rnn_complex t = cmul(f[j + m], tw[j * tw_stride]);
            f[j + m] = {f[j].r - t.r, f[j].i - t.i};
            f[j] = {f[j].r + t.r, f[j].i + t.i};
        }
    }
}

// Radix-3 pass: with half = f[j] - s3 / 2, output m is half + i s0 and output 2m is half - i s0.
// epi3 is read at index m * tw_stride, which is a third of the whole table.
void butterfly3(rnn_complex* out, int m, int groups, int group_step, const rnn_complex* tw, int tw_stride) {
    // Imaginary part of exp(-2 pi i / 3).
    const float epi3 = tw[tw_stride * m].i;
    for (int g = 0; g < groups; ++g) {
        rnn_complex* f = out + g * group_step;
        for (int j = 0; j < m; ++j) {
            const rnn_complex s1 = cmul(f[j + m], tw[j * tw_stride]);
            const rnn_complex s2 = cmul(f[j + 2 * m], tw[2 * j * tw_stride]);
            const rnn_complex s3 = {s1.r + s2.r, s1.i + s2.i};
            const rnn_complex s0 = {(s1.r - s2.r) * epi3, (s1.i - s2.i) * epi3};
            const rnn_complex half = {f[j].r - 0.5f * s3.r, f[j].i - 0.5f * s3.i};
            f[j] = {f[j].r + s3.r, f[j].i + s3.i};
            f[j + 2 * m] = {half.r + s0.i, half.i - s0.r};
            f[j + m] = {half.r - s0.i, half.i + s0.r};
        }
    }
}

// Radix-4 pass: with ac and s5 the sum and difference of inputs 0 and 2, and s3 and s4 those of
// inputs 1 and 3, the outputs are ac + s3, s5 - i s4, ac - s3 and s5 + i s4.
void butterfly4(rnn_complex* out, int m, int groups, int group_step, const rnn_complex* tw, int tw_stride) {
    for (int g = 0; g < groups; ++g) {
        rnn_complex* f = out + g * group_step;
        for (int j = 0; j < m; ++j) {
            rnn_complex s0, s1, s2;
            // With m = 1 only j = 0 runs, and every twiddle index is 0, whose value is 1, so the
            // products can be skipped exactly.
            if (m == 1) {
                s0 = f[j + 1];
                s1 = f[j + 2];
                s2 = f[j + 3];
            } else {
                s0 = cmul(f[j + m], tw[j * tw_stride]);
                s1 = cmul(f[j + 2 * m], tw[2 * j * tw_stride]);
                s2 = cmul(f[j + 3 * m], tw[3 * j * tw_stride]);
            }
            const rnn_complex a = f[j];
            const rnn_complex s5 = {a.r - s1.r, a.i - s1.i};
            const rnn_complex ac = {a.r + s1.r, a.i + s1.i};
            const rnn_complex s3 = {s0.r + s2.r, s0.i + s2.i};
            const rnn_complex s4 = {s0.r - s2.r, s0.i - s2.i};
            f[j + 2 * m] = {ac.r - s3.r, ac.i - s3.i};
            f[j] = {ac.r + s3.r, ac.i + s3.i};
            f[j + m] = {s5.r + s4.i, s5.i - s4.r};
            f[j + 3 * m] = {s5.r - s4.i, s5.i + s4.r};
        }
    }
}

// Radix-5 pass: ya and yb are read at one fifth and two fifths of the whole table. Outputs m and
// 4m share the real-coefficient part s5 and differ in the sign of s6; outputs 2m and 3m do the
// same with s11 and s12.
void butterfly5(rnn_complex* out, int m, int groups, int group_step, const rnn_complex* tw, int tw_stride) {
    const rnn_complex ya = tw[tw_stride * m];      // exp(-2 pi i / 5)
    const rnn_complex yb = tw[2 * tw_stride * m];  // exp(-4 pi i / 5)
    for (int g = 0; g < groups; ++g) {
        rnn_complex* f = out + g * group_step;
        for (int j = 0; j < m; ++j) {
            const rnn_complex s0 = f[j];
            const rnn_complex s1 = cmul(f[j + m], tw[j * tw_stride]);
            const rnn_complex s2 = cmul(f[j + 2 * m], tw[2 * j * tw_stride]);
            const rnn_complex s3 = cmul(f[j + 3 * m], tw[3 * j * tw_stride]);
            const rnn_complex s4 = cmul(f[j + 4 * m], tw[4 * j * tw_stride]);
            const rnn_complex s7 = {s1.r + s4.r, s1.i + s4.i};
            const rnn_complex s10 = {s1.r - s4.r, s1.i - s4.i};
            const rnn_complex s8 = {s2.r + s3.r, s2.i + s3.i};
            const rnn_complex s9 = {s2.r - s3.r, s2.i - s3.i};
            f[j] = {s0.r + s7.r + s8.r, s0.i + s7.i + s8.i};
            const rnn_complex s5 = {s0.r + s7.r * ya.r + s8.r * yb.r, s0.i + s7.i * ya.r + s8.i * yb.r};
            const rnn_complex s6 = {s10.i * ya.i + s9.i * yb.i, -(s10.r * ya.i + s9.r * yb.i)};
            f[j + m] = {s5.r - s6.r, s5.i - s6.i};
            f[j + 4 * m] = {s5.r + s6.r, s5.i + s6.i};
            const rnn_complex s11 = {s0.r + s7.r * yb.r + s8.r * ya.r, s0.i + s7.i * yb.r + s8.i * ya.r};
            const rnn_complex s12 = {-s10.i * yb.i + s9.i * ya.i, s10.r * yb.i - s9.r * ya.i};
            f[j + 2 * m] = {s11.r + s12.r, s11.i + s12.i};
            f[j + 3 * m] = {s11.r - s12.r, s11.i - s12.i};
        }
    }
}

// Runs the butterfly stages in place, last stage first.
void run_stages(const rnn_fft_state* st, rnn_complex* data) {
    // fstride[i] is the product of the radices before stage i, which is also the number of groups
    // that stage works on. stages counts pairs up to the one whose remaining length is 1.
    int fstride[rnn_fft_max_factors + 1];
    fstride[0] = 1;
    int stages = 0;
    int remaining;
    do {
        const int radix = st->factors[2 * stages];
        remaining = st->factors[2 * stages + 1];
        fstride[stages + 1] = fstride[stages] * radix;
        ++stages;
    } while (remaining != 1 && stages < rnn_fft_max_factors);
    // A negative shift marks an owned table, read with step 1. A borrowed table of n * 2^shift
    // points needs indices 2^shift times larger for the same angles: for n = 480 borrowing from
    // 960, index 2k gives exp(-2 pi i k / 480).
    const int shift = st->shift > 0 ? st->shift : 0;
    for (int i = stages - 1; i >= 0; --i) {
        const int m = st->factors[2 * i + 1];
        // m2, the previous factor's remaining length, is the distance between this stage's groups.
        // Stage 0 has one group, so its step is never used.
        const int m2 = i != 0 ? st->factors[2 * i - 1] : 1;
        const int tw_stride = fstride[i] << shift;
        switch (st->factors[2 * i]) {
            case 2:
                butterfly2(data, m, fstride[i], m2, st->twiddles, tw_stride);
                break;
            case 3:
                butterfly3(data, m, fstride[i], m2, st->twiddles, tw_stride);
                break;
            case 4:
                butterfly4(data, m, fstride[i], m2, st->twiddles, tw_stride);
                break;
            case 5:
                butterfly5(data, m, fstride[i], m2, st->twiddles, tw_stride);
                break;
            default:
                break;
        }
    }
}

}  // namespace

// Tries divisors in the order 4, 2, 3, 5, 7, ..., records each one as a stage, then reverses the
// list and fills in the remaining lengths. For n = 960 the divisions give 4, 4, 4, 3, 5, stored as
// (5,192), (3,64), (4,16), (4,4), (4,1). For n = 7 it returns 0, because the only factor is above
// 5.
int rnn_fft_factor(int n, int16_t* factors) {
    if (n < 1) return 0;
    const int original = n;
    int p = 4;
    int stages = 0;
    do {
        while (n % p) {
            switch (p) {
                case 4:
                    p = 2;
                    break;
                case 2:
                    p = 3;
                    break;
                default:
                    p += 2;
                    break;
            }
            // Once p * p exceeds what is left, what is left becomes the last divisor.
            if (p > 32000 || static_cast<long>(p) * p > n) p = n;
        }
        n /= p;
        // Fails on a factor above 5, or on a ninth stage, before anything is written past the 16
        // entries of factors.
        if (p > 5 || stages >= rnn_fft_max_factors) return 0;
        factors[2 * stages] = static_cast<int16_t>(p);
        // A radix 2 after radix-4 stages is moved to the front so that the
        // degenerate radix-4 butterfly (no twiddles) ends the transform.
        if (p == 2 && stages > 1) {
            factors[2 * stages] = 4;
            factors[2] = 2;
        }
        ++stages;
    } while (n > 1);
    // After the reversal, the first divisors found, usually the 4s, are the last stages run, the
    // ones with the smallest remaining lengths.
    for (int i = 0; i < stages / 2; ++i) {
        const int16_t t = factors[2 * i];
        factors[2 * i] = factors[2 * (stages - i - 1)];
        factors[2 * (stages - i - 1)] = t;
    }
    n = original;
    // Each pair's second entry is n divided by this radix and all earlier ones, ending at 1.
    for (int i = 0; i < stages; ++i) {
        n /= factors[2 * i];
        factors[2 * i + 1] = static_cast<int16_t>(n);
    }
    return 1;
}

// Twiddles are freed only when owned (shift < 0), since borrowed ones belong to the base state.
// Clearing the pointers makes a second call free nothing.
void rnn_fft_free_tables(rnn_fft_state* state) {
    if (!state) return;
    std::free(state->bit_reverse);
    state->bit_reverse = nullptr;
    if (state->shift < 0) std::free(state->twiddles);
    state->twiddles = nullptr;
}

// With length given and enough memory, the state lives in that memory. With length given but no
// room, nothing is made and only *length is set. Without length, the state comes from malloc and
// is freed again on failure.
rnn_fft_state* rnn_fft_alloc_twiddles(int n, void* memory, size_t* length, const rnn_fft_state* base, int /*arch*/) {
    if (n < 1 || n > 32767) return nullptr;
    rnn_fft_state* st = nullptr;
    bool on_heap = false;
    if (length) {
        if (memory && *length >= sizeof(rnn_fft_state)) st = static_cast<rnn_fft_state*>(memory);
        *length = sizeof(rnn_fft_state);
    } else {
        st = static_cast<rnn_fft_state*>(std::malloc(sizeof(rnn_fft_state)));
        on_heap = true;
    }
    if (!st) return nullptr;
    std::memset(st, 0, sizeof(*st));
    st->size = n;
    st->scale = 1.0f / static_cast<float>(n);

    // Releases what has been built so far; a state in caller memory stays where it is.
    auto fail = [&]() -> rnn_fft_state* {
        rnn_fft_free_tables(st);
        if (on_heap) std::free(st);
        return nullptr;
    };

    if (base) {
        st->twiddles = base->twiddles;
        st->shift = 0;
        while (st->shift < 32 && (static_cast<long long>(n) << st->shift) != base->size) ++st->shift;
        if (st->shift >= 32) {
            st->shift = 0;  // borrowed twiddles must not be freed
            st->twiddles = nullptr;
            return fail();
        }
    } else {
        // shift = -1 records ownership for rnn_fft_free_tables and gives run_stages a step of 1.
        // Angles are computed in double and then stored as float.
        st->shift = -1;
        st->twiddles = static_cast<rnn_complex*>(std::malloc(sizeof(rnn_complex) * n));
        if (!st->twiddles) return fail();
        for (int k = 0; k < n; ++k) {
            const double phase = (-2.0 * vellamund_pi / n) * k;
            st->twiddles[k] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
        }
    }
    if (!rnn_fft_factor(n, st->factors)) return fail();
    st->bit_reverse = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * n));
    if (!st->bit_reverse) return fail();
    int16_t* position = st->bit_reverse;
    int16_t counter = 0;
    // Fills bit_reverse so that rnn_fft writes input j to slot bit_reverse[j].
    build_bit_reverse(position, counter, 1, st->factors);
    return st;
}

rnn_fft_state* rnn_fft_alloc(int n, void* memory, size_t* length, int arch) {
    return rnn_fft_alloc_twiddles(n, memory, length, nullptr, arch);
}

void rnn_fft_free(rnn_fft_state* state, int /*arch*/) {
    if (!state) return;
    rnn_fft_free_tables(state);
    std::free(state);
}

// Scaling during the scatter gives the 1/n-normalised transform. The passes then work in place on
// out, so in and out must not overlap.
void rnn_fft(const rnn_fft_state* st, const rnn_complex* in, rnn_complex* out) {
    const float scale = st->scale;
    for (int j = 0; j < st->size; ++j) {
        out[st->bit_reverse[j]] = {scale * in[j].r, scale * in[j].i};
    }
    run_stages(st, out);
}

// Conjugating the input, running the forward passes and conjugating the result gives the sum with
// e^(+2 pi i j k / n). No 1/n is applied here.
void rnn_ifft(const rnn_fft_state* st, const rnn_complex* in, rnn_complex* out) {
    for (int j = 0; j < st->size; ++j) out[st->bit_reverse[j]] = {in[j].r, -in[j].i};
    run_stages(st, out);
    for (int j = 0; j < st->size; ++j) out[j].i = -out[j].i;
}
