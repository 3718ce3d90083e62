// The recurrent denoiser core (RNNoise design): one 480-sample frame of
// 48 kHz audio in the 16-bit range per call, a 960-point windowed transform
// with 50 % overlap, 22 band energies, 42 features, the network's band gains
// and voice probability, a pitch comb filter and overlap-add synthesis.
// Free functions over a plain state record: create / init / process / destroy.
#pragma once

#include "denoise/vellamund_rnn_fft.h"
#include "denoise/vellamund_rnn_network.h"
#include "denoise/vellamund_rnn_pitch.h"

constexpr int rnn_frame_size = 480;
constexpr int rnn_window_size = 960;
constexpr int rnn_bin_count = 481;
constexpr int rnn_cepstral_history = 8;
constexpr int rnn_delta_count = 6;
constexpr int rnn_pitch_history = 1728;
constexpr int rnn_pitch_shortest_period = 60;
constexpr int rnn_pitch_longest_period = 768;
constexpr int rnn_pitch_frame = 960;
// A frame whose band energies sum below this (16-bit scale) counts as silent.
constexpr float rnn_silence_energy = 0.04f;

extern const int16_t rnn_band_edges[rnn_band_count];

struct rnn_denoise_state {
    float analysis_memory[rnn_frame_size];
    float cepstral_history[rnn_cepstral_history][rnn_band_count];
    int cepstral_index;
    float synthesis_memory[rnn_frame_size];
    float pitch_history[rnn_pitch_history];
    float last_pitch_gain;
    int last_pitch_period;
    float highpass_memory[2];
    float last_band_gains[rnn_band_count];
    // Noise energy per band, learned where the network hears no voice; it sets
    // the Wiener-type floor under the network's gains (see the .cpp).
    float noise_energy[rnn_band_count];
    float last_band_energy[rnn_band_count];
    int noise_frames;
    int wiener_floor_off;
    rnn_fft_state* fft_state;
    float analysis_window[rnn_frame_size];
    float dct_matrix[rnn_band_count * rnn_band_count];
    const rnn_model* model;
    float* vad_gru_state;
    float* noise_gru_state;
    float* denoise_gru_state;
    // Pitch analysis working memory, made once with the state so that the
    // frame step allocates nothing.
    rnn_pitch_scratch pitch_scratch;
};

int rnn_denoise_get_size();
// Returns 0, or -1 when an allocation fails (the state then holds nothing to free).
int rnn_denoise_init(rnn_denoise_state* state, const rnn_model* model);
// Returns null when memory runs out. A null model selects rnn_model_default.
rnn_denoise_state* rnn_denoise_create(const rnn_model* model);
void rnn_denoise_destroy(rnn_denoise_state* state);
// Denoises 480 samples from in into out (which may alias in); returns the
// voice probability, 0 for a silent frame.
float rnn_denoise_process_frame(rnn_denoise_state* state, float* out, const float* in);
int rnn_denoise_get_last_period(const rnn_denoise_state* state);
// On by default: no band gets less gain than its estimated SNR implies. Off
// gives the bare network's gains (behind the high-band guard and release).
void rnn_denoise_set_wiener_floor(rnn_denoise_state* state, bool on);

// Steps of the frame, open to the tests and the training feature tool.
void rnn_biquad(float* y, float* memory, const float* x, const float* b, const float* a, int count);
void rnn_highpass(rnn_denoise_state* state, float* y, const float* x);
void rnn_frame_analysis(rnn_denoise_state* state, rnn_complex* X, float* ex, const float* x);
int rnn_compute_frame_features(rnn_denoise_state* state, rnn_complex* X, rnn_complex* P, float* ex, float* ep,
                               float* exp, float* features, const float* x);
void rnn_pitch_filter(rnn_complex* X, const rnn_complex* P, const float* ex, const float* ep, const float* exp,
                      const float* g);
void rnn_frame_synthesis(rnn_denoise_state* state, float* out, const rnn_complex* X);
void rnn_compute_band_energy(float* bandE, const rnn_complex* X);
void rnn_compute_band_corr(float* bandC, const rnn_complex* X, const rnn_complex* P);
void rnn_interp_band_gain(float* g481, const float* g22);
// Raises g to the floor (left at 0 where it sets none) and learns the noise.
void rnn_wiener_floor(rnn_denoise_state* state, float* g, float* floor, const float* ex, float vad);
void rnn_dct(float* out, const float* in, const float* matrix);
void rnn_apply_window(float* x960, const float* window);
void rnn_forward_transform(rnn_complex* X, const float* x960, const rnn_fft_state* fft);
void rnn_inverse_transform(float* x960, const rnn_complex* X, const rnn_fft_state* fft);
