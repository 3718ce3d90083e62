// Pitch analysis for the recurrent denoiser: decimation with a whitening
// filter, a coarse-to-fine correlation search for the pitch lag and a check of
// sub-multiples against octave errors (the Opus/CELT pitch estimator design).
#pragma once

// Largest arguments the scratch below is sized for (the core's: a 1728-sample
// history, 960-sample analysis, largest period 768, search span 588).
constexpr int rnn_pitch_max_history = 1728;
constexpr int rnn_pitch_max_length = 960;
constexpr int rnn_pitch_max_period = 768;
constexpr int rnn_pitch_max_span = 588;

// Working memory of one pitch analysis, owned by its caller so that the frame
// step allocates nothing.
struct rnn_pitch_scratch {
    float search_x[rnn_pitch_max_length / 4];
    float search_y[(rnn_pitch_max_length + rnn_pitch_max_span) / 4];
    float search_xcorr[rnn_pitch_max_span / 2];
    float energy[rnn_pitch_max_period / 2 + 1];
    float autocorr_input[rnn_pitch_max_history / 2];
};

extern const int rnn_second_check[16];

// Decimates `length` samples of `channels` (1 or 2) arrays x[c] by two into
// x_lp (length/2 samples) and whitens the result with a 4th-order LPC filter.
void rnn_pitch_downsample(const float* const* x, float* x_lp, int length, int channels, rnn_pitch_scratch* scratch);

// Writes into *pitch the index (at twice the decimated rate) of the position
// in y that best matches x_lp; y holds length/2 + span/2 decimated samples.
void rnn_pitch_search(const float* x_lp, const float* y, int length, int span, int* pitch, rnn_pitch_scratch* scratch);

// Refines *period (in and out) by testing its sub-multiples; returns the pitch
// gain (0 to 1). x is the whole decimated signal.
float rnn_remove_doubling(const float* x, int largest, int smallest, int length, int* period, int previous_period,
                          float previous_gain, rnn_pitch_scratch* scratch);

float rnn_inner_prod(const float* x, const float* y, int n);
void rnn_dual_inner_prod(const float* x, const float* y1, const float* y2, int n, float* xy1, float* xy2);
void rnn_xcorr_kernel(const float* x, const float* y, float sum[4], int n);
void rnn_pitch_xcorr(const float* x, const float* y, float* xcorr, int n, int lags);
void rnn_find_best_pitch(const float* xcorr, const float* y, int n, int lags, int* best);
float rnn_compute_pitch_gain(float xy, float xx, float yy);
// Autocorrelation at lags 0..lags of n samples, optionally windowed at both
// ends over `overlap` samples. `copy` holds n floats when a window is given.
void rnn_autocorr(const float* x, float* ac, const float* window, int overlap, int lags, int n, float* copy);
void rnn_lpc(float* lpc, const float* ac, int order);
void rnn_fir5(const float* x, const float* coefficients, float* y, int n, float* memory);
void rnn_fir(const float* x, const float* num, float* y, int n, int order);
void rnn_iir(const float* x, const float* den, float* y, int n, int order, float* memory);
