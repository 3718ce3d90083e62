// Small complex FFT of mixed radix (2, 3, 4, 5) for the recurrent denoiser.
// The denoiser works on 960-point frames, which the power-of-two transform of
// the signal kit cannot take. Decimation in time: the input is scattered into
// digit-reversed order (scaled by 1/n) and the butterfly stages run in place.
#pragma once

#include <cstddef>
#include <cstdint>

struct rnn_complex {
    float r;
    float i;
};

constexpr int rnn_fft_max_factors = 8;

struct rnn_fft_state {
    int size;                                  // n
    float scale;                               // 1/n, applied while scattering
    int shift;                                 // -1: owns its twiddles; else borrows from a state of n * 2^shift points
    int16_t factors[2 * rnn_fft_max_factors];  // (radix, remaining length) per stage
    int16_t* bit_reverse;                      // output slot of each input index
    rnn_complex* twiddles;                     // twiddles[k] = exp(-2 pi i k / n)
};

// Splits n into stages of radix 2..5 (radix-4 stages last). Returns 1 on
// success, 0 when a prime factor above 5 remains or more than 8 stages are needed.
int rnn_fft_factor(int n, int16_t* factors);

// Creates a state for n points. With `length` given, the state is placed in
// `memory` when that holds at least *length bytes (else none is made) and
// *length receives the size needed; without it the state comes from the C
// heap. With `base`, twiddles are borrowed from that larger state. Returns
// null when n cannot be factored or the base's size is not n * 2^s.
rnn_fft_state* rnn_fft_alloc_twiddles(int n, void* memory, size_t* length, const rnn_fft_state* base, int arch);
rnn_fft_state* rnn_fft_alloc(int n, void* memory, size_t* length, int arch);
// Frees the tables and the heap state; null is ignored. A state placed in
// caller memory releases only its tables, with rnn_fft_free_tables.
void rnn_fft_free(rnn_fft_state* state, int arch = 0);
void rnn_fft_free_tables(rnn_fft_state* state);

// out[k] = (1/n) sum_j in[j] e^(-2 pi i j k / n). in and out must differ.
void rnn_fft(const rnn_fft_state* state, const rnn_complex* in, rnn_complex* out);
// Unscaled inverse: out[k] = sum_j in[j] e^(+2 pi i j k / n). in and out must differ.
void rnn_ifft(const rnn_fft_state* state, const rnn_complex* in, rnn_complex* out);
