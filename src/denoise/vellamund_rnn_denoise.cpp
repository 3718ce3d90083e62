#include "denoise/vellamund_rnn_denoise.h"
#include "base/vellamund_constants.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

const int16_t rnn_band_edges[rnn_band_count] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                                14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};

namespace {

// Band edges are in units of 4 bins (200 Hz).
constexpr int band_unit = 4;

// Bands centred on 4 to 6.8 kHz: the highest the model learned from real
// speech. Where the voice is heard there it goes on above, and the model
// cannot tell it from noise there, so no band from 8 kHz up gets less gain
// than the most open of these.
constexpr int presence_first_band = 13;
constexpr int presence_last_band = 16;
constexpr int guarded_first_band = 17;

void guard_high_bands(float* g) {
    float presence = 0.0f;
    for (int i = presence_first_band; i <= presence_last_band; ++i) presence = std::max(presence, g[i]);
    for (int i = guarded_first_band; i < rnn_band_count; ++i) g[i] = std::max(g[i], presence);
}

// The Wiener-type floor. The network alone takes gain off clean and nearly
// clean speech; a band whose energy stands far above the noise learned where
// the network hears no voice cannot be mostly noise. Where the network hears
// voice (probability p), a band's gain is held at least at
// p sqrt(1 - k N / E): the power-subtraction gain with an over-subtraction
// factor k of 10 dB, so that noise that rises above the estimate, or bursts
// of babble, stay the network's to judge. E is the smaller of the band's
// energy in this frame and the last: speech holds its harmonics that long, a
// click or a clatter of dishes not. The noise estimate N moves only where
// the network hears no voice (rate times 1 - p), so it holds through speech
// rather than creeping down to the troughs of the noise; it rises at 0.05 a
// frame (about 200 ms) and falls twice as fast, so a voice the network misses
// cannot lift it for long. On steady noise it sits about 1 dB below the mean
// in the narrowest bands, well inside the over-subtraction.
constexpr float wiener_over_subtraction = 10.0f;
constexpr float noise_rise = 0.05f;
constexpr float noise_fall = 0.1f;
constexpr int noise_learning_frames = 10;

// Second-order high-pass against rumble and DC: -3 dB near 22 Hz, -4.1 dB at
// 20 Hz, +0.2 dB at its peak near 55 Hz, within 0.1 dB from 100 Hz up.
const float highpass_b[2] = {-2.0f, 1.0f};
const float highpass_a[2] = {-1.99599f, 0.996f};

}  // namespace

void rnn_compute_band_energy(float* bandE, const rnn_complex* X) {
    float sum[rnn_band_count] = {};
    for (int i = 0; i < rnn_band_count - 1; ++i) {
        const int start = rnn_band_edges[i] * band_unit;
        const int width = (rnn_band_edges[i + 1] - rnn_band_edges[i]) * band_unit;
        for (int j = 0; j < width; ++j) {
            const float f = static_cast<float>(j) / static_cast<float>(width);
            const rnn_complex v = X[start + j];
            const float e = v.r * v.r + v.i * v.i;
            sum[i] += (1.0f - f) * e;
            sum[i + 1] += f * e;
        }
    }
    // The outer bands have only half a triangle.
    sum[0] *= 2.0f;
    sum[rnn_band_count - 1] *= 2.0f;
    std::memcpy(bandE, sum, sizeof(sum));
}

void rnn_compute_band_corr(float* bandC, const rnn_complex* X, const rnn_complex* P) {
    float sum[rnn_band_count] = {};
    for (int i = 0; i < rnn_band_count - 1; ++i) {
        const int start = rnn_band_edges[i] * band_unit;
        const int width = (rnn_band_edges[i + 1] - rnn_band_edges[i]) * band_unit;
        for (int j = 0; j < width; ++j) {
            const float f = static_cast<float>(j) / static_cast<float>(width);
            const float c = X[start + j].r * P[start + j].r + X[start + j].i * P[start + j].i;
            sum[i] += (1.0f - f) * c;
            sum[i + 1] += f * c;
        }
    }
    sum[0] *= 2.0f;
    sum[rnn_band_count - 1] *= 2.0f;
    std::memcpy(bandC, sum, sizeof(sum));
}

void rnn_interp_band_gain(float* g481, const float* g22) {
    std::fill(g481, g481 + rnn_bin_count, 0.0f);
    for (int i = 0; i < rnn_band_count - 1; ++i) {
        const int start = rnn_band_edges[i] * band_unit;
        const int width = (rnn_band_edges[i + 1] - rnn_band_edges[i]) * band_unit;
        for (int j = 0; j < width; ++j) {
            const float f = static_cast<float>(j) / static_cast<float>(width);
            g481[start + j] = (1.0f - f) * g22[i] + f * g22[i + 1];
        }
    }
}

void rnn_dct(float* out, const float* in, const float* matrix) {
    const float norm = static_cast<float>(std::sqrt(2.0 / rnn_band_count));
    for (int i = 0; i < rnn_band_count; ++i) {
        float sum = 0.0f;
        for (int j = 0; j < rnn_band_count; ++j) sum += in[j] * matrix[j * rnn_band_count + i];
        out[i] = sum * norm;
    }
}

void rnn_apply_window(float* x, const float* window) {
    for (int i = 0; i < rnn_frame_size; ++i) {
        x[i] *= window[i];
        x[rnn_window_size - 1 - i] *= window[i];
    }
}

void rnn_forward_transform(rnn_complex* X, const float* x, const rnn_fft_state* fft) {
    rnn_complex in[rnn_window_size];
    rnn_complex out[rnn_window_size];
    for (int i = 0; i < rnn_window_size; ++i) in[i] = {x[i], 0.0f};
    rnn_fft(fft, in, out);
    std::memcpy(X, out, sizeof(rnn_complex) * rnn_bin_count);
}

void rnn_inverse_transform(float* x, const rnn_complex* X, const rnn_fft_state* fft) {
    rnn_complex in[rnn_window_size];
    rnn_complex out[rnn_window_size];
    for (int i = 0; i < rnn_bin_count; ++i) in[i] = X[i];
    for (int i = rnn_bin_count; i < rnn_window_size; ++i) {
        in[i] = {X[rnn_window_size - i].r, -X[rnn_window_size - i].i};
    }
    // The forward transform of the conjugate-symmetric spectrum, read
    // backwards, is the inverse; undo its 1/960.
    rnn_fft(fft, in, out);
    x[0] = static_cast<float>(rnn_window_size) * out[0].r;
    for (int i = 1; i < rnn_window_size; ++i) x[i] = static_cast<float>(rnn_window_size) * out[rnn_window_size - i].r;
}

void rnn_biquad(float* y, float* memory, const float* x, const float* b, const float* a, int count) {
    for (int i = 0; i < count; ++i) {
        const float xi = x[i];
        const float yi = xi + memory[0];
        memory[0] = static_cast<float>(memory[1] + (static_cast<double>(b[0]) * xi - static_cast<double>(a[0]) * yi));
        memory[1] = static_cast<float>(static_cast<double>(b[1]) * xi - static_cast<double>(a[1]) * yi);
        y[i] = yi;
    }
}

void rnn_highpass(rnn_denoise_state* st, float* y, const float* x) {
    rnn_biquad(y, st->highpass_memory, x, highpass_b, highpass_a, rnn_frame_size);
}

void rnn_frame_analysis(rnn_denoise_state* st, rnn_complex* X, float* ex, const float* x) {
    float buffer[rnn_window_size];
    std::memcpy(buffer, st->analysis_memory, sizeof(float) * rnn_frame_size);
    std::memcpy(buffer + rnn_frame_size, x, sizeof(float) * rnn_frame_size);
    std::memcpy(st->analysis_memory, x, sizeof(float) * rnn_frame_size);
    rnn_apply_window(buffer, st->analysis_window);
    rnn_forward_transform(X, buffer, st->fft_state);
    rnn_compute_band_energy(ex, X);
}

int rnn_compute_frame_features(rnn_denoise_state* st, rnn_complex* X, rnn_complex* P, float* ex, float* ep, float* exp,
                               float* features, const float* x) {
    rnn_frame_analysis(st, X, ex, x);

    std::memmove(st->pitch_history, st->pitch_history + rnn_frame_size,
                 sizeof(float) * (rnn_pitch_history - rnn_frame_size));
    std::memcpy(st->pitch_history + rnn_pitch_history - rnn_frame_size, x, sizeof(float) * rnn_frame_size);

    float decimated[rnn_pitch_history / 2];
    const float* channels[1] = {st->pitch_history};
    rnn_pitch_downsample(channels, decimated, rnn_pitch_history, 1, &st->pitch_scratch);
    int period = 0;
    rnn_pitch_search(decimated + rnn_pitch_longest_period / 2, decimated, rnn_pitch_frame,
                     rnn_pitch_longest_period - 3 * rnn_pitch_shortest_period, &period, &st->pitch_scratch);
    period = rnn_pitch_longest_period - period;
    const float pitch_gain =
        rnn_remove_doubling(decimated, rnn_pitch_longest_period, rnn_pitch_shortest_period, rnn_pitch_frame, &period,
                            st->last_pitch_period, st->last_pitch_gain, &st->pitch_scratch);
    st->last_pitch_period = period;
    st->last_pitch_gain = pitch_gain;

    float p[rnn_window_size];
    std::memcpy(p, st->pitch_history + rnn_pitch_longest_period - period, sizeof(float) * rnn_window_size);
    rnn_apply_window(p, st->analysis_window);
    rnn_forward_transform(P, p, st->fft_state);
    rnn_compute_band_energy(ep, P);
    rnn_compute_band_corr(exp, X, P);
    for (int i = 0; i < rnn_band_count; ++i) {
        exp[i] = static_cast<float>(exp[i] / std::sqrt(0.001 + static_cast<double>(ex[i]) * ep[i]));
    }

    float t[rnn_band_count];
    rnn_dct(t, exp, st->dct_matrix);
    for (int i = 0; i < rnn_delta_count; ++i) features[34 + i] = t[i];
    features[34] = static_cast<float>(features[34] - 1.3);
    features[35] = static_cast<float>(features[35] - 0.9);
    features[40] = static_cast<float>(0.01 * (period - 300));

    // Log spectrum with a floor that follows the spectrum down, so that empty
    // top bands do not dominate the cepstrum.
    float log_spectrum[rnn_band_count];
    float log_max = -2.0f;
    float follow = -2.0f;
    float energy = 0.0f;
    for (int i = 0; i < rnn_band_count; ++i) {
        float l = static_cast<float>(std::log10(0.01 + static_cast<double>(ex[i])));
        l = std::max(static_cast<float>(log_max - 7.0), std::max(static_cast<float>(follow - 1.5), l));
        log_spectrum[i] = l;
        log_max = std::max(log_max, l);
        follow = std::max(static_cast<float>(follow - 1.5), l);
        energy += ex[i];
    }
    if (energy < rnn_silence_energy) {
        std::fill(features, features + rnn_feature_count, 0.0f);
        return 1;
    }
    rnn_dct(features, log_spectrum, st->dct_matrix);
    features[0] -= 12.0f;
    features[1] -= 4.0f;

    const int index = st->cepstral_index;
    float* c0 = st->cepstral_history[index];
    const float* c1 = st->cepstral_history[(index + rnn_cepstral_history - 1) % rnn_cepstral_history];
    const float* c2 = st->cepstral_history[(index + rnn_cepstral_history - 2) % rnn_cepstral_history];
    std::memcpy(c0, features, sizeof(float) * rnn_band_count);
    st->cepstral_index = (index + 1) % rnn_cepstral_history;
    for (int i = 0; i < rnn_delta_count; ++i) {
        features[i] = c0[i] + c1[i] + c2[i];
        features[rnn_band_count + i] = c0[i] - c2[i];
        features[rnn_band_count + rnn_delta_count + i] = c0[i] - 2.0f * c1[i] + c2[i];
    }

    float variability = 0.0f;
    for (int i = 0; i < rnn_cepstral_history; ++i) {
        float smallest = 1e15f;
        for (int j = 0; j < rnn_cepstral_history; ++j) {
            if (i == j) continue;
            float distance = 0.0f;
            for (int k = 0; k < rnn_band_count; ++k) {
                const float d = st->cepstral_history[i][k] - st->cepstral_history[j][k];
                distance += d * d;
            }
            smallest = std::min(smallest, distance);
        }
        variability += smallest;
    }
    features[41] = static_cast<float>(variability / rnn_cepstral_history - 2.1);
    return 0;
}

void rnn_pitch_filter(rnn_complex* X, const rnn_complex* P, const float* ex, const float* ep, const float* exp,
                      const float* g) {
    float r[rnn_band_count];
    float rf[rnn_bin_count];
    for (int i = 0; i < rnn_band_count; ++i) {
        float v;
        if (exp[i] > g[i]) {
            v = 1.0f;
        } else {
            v = exp[i] * exp[i] * (1.0f - g[i] * g[i]) / (0.001f + g[i] * g[i] * (1.0f - exp[i] * exp[i]));
        }
        v = std::min(1.0f, std::max(0.0f, v));
        r[i] = static_cast<float>(std::sqrt(static_cast<double>(v)) *
                                  std::sqrt(static_cast<double>(ex[i]) / (1e-8 + static_cast<double>(ep[i]))));
    }
    rnn_interp_band_gain(rf, r);
    for (int i = 0; i < rnn_bin_count; ++i) {
        X[i].r += rf[i] * P[i].r;
        X[i].i += rf[i] * P[i].i;
    }
    float new_energy[rnn_band_count];
    rnn_compute_band_energy(new_energy, X);
    float norm[rnn_band_count];
    float normf[rnn_bin_count];
    for (int i = 0; i < rnn_band_count; ++i) {
        norm[i] =
            static_cast<float>(std::sqrt(static_cast<double>(ex[i]) / (1e-8 + static_cast<double>(new_energy[i]))));
    }
    rnn_interp_band_gain(normf, norm);
    for (int i = 0; i < rnn_bin_count; ++i) {
        X[i].r *= normf[i];
        X[i].i *= normf[i];
    }
}

void rnn_frame_synthesis(rnn_denoise_state* st, float* out, const rnn_complex* X) {
    float x[rnn_window_size];
    rnn_inverse_transform(x, X, st->fft_state);
    rnn_apply_window(x, st->analysis_window);
    for (int i = 0; i < rnn_frame_size; ++i) out[i] = x[i] + st->synthesis_memory[i];
    std::memcpy(st->synthesis_memory, x + rnn_frame_size, sizeof(float) * rnn_frame_size);
}

int rnn_denoise_get_size() { return static_cast<int>(sizeof(rnn_denoise_state)); }

int rnn_denoise_init(rnn_denoise_state* st, const rnn_model* model) {
    std::memset(st, 0, sizeof(*st));
    st->model = model ? model : &rnn_model_default;
    st->vad_gru_state = static_cast<float*>(std::calloc(st->model->vad_gru_size, sizeof(float)));
    st->noise_gru_state = static_cast<float*>(std::calloc(st->model->noise_gru_size, sizeof(float)));
    st->denoise_gru_state = static_cast<float*>(std::calloc(st->model->denoise_gru_size, sizeof(float)));
    st->fft_state = rnn_fft_alloc_twiddles(rnn_window_size, nullptr, nullptr, nullptr, 0);
    if (!st->vad_gru_state || !st->noise_gru_state || !st->denoise_gru_state || !st->fft_state) {
        std::free(st->vad_gru_state);
        std::free(st->noise_gru_state);
        std::free(st->denoise_gru_state);
        rnn_fft_free(st->fft_state);
        std::memset(st, 0, sizeof(*st));
        return -1;
    }
    for (int i = 0; i < rnn_frame_size; ++i) {
        const double s = std::sin(0.5 * vellamund_pi * (i + 0.5) / rnn_frame_size);
        st->analysis_window[i] = static_cast<float>(std::sin(0.5 * vellamund_pi * s * s));
    }
    for (int i = 0; i < rnn_band_count; ++i) {
        for (int j = 0; j < rnn_band_count; ++j) {
            double v = std::cos((i + 0.5) * j * vellamund_pi / rnn_band_count);
            if (j == 0) v *= std::sqrt(0.5);
            st->dct_matrix[i * rnn_band_count + j] = static_cast<float>(v);
        }
    }
    return 0;
}

rnn_denoise_state* rnn_denoise_create(const rnn_model* model) {
    auto* st = static_cast<rnn_denoise_state*>(std::malloc(rnn_denoise_get_size()));
    if (!st) return nullptr;
    if (rnn_denoise_init(st, model) != 0) {
        std::free(st);
        return nullptr;
    }
    return st;
}

void rnn_denoise_destroy(rnn_denoise_state* st) {
    if (!st) return;
    rnn_fft_free(st->fft_state);
    std::free(st->vad_gru_state);
    std::free(st->noise_gru_state);
    std::free(st->denoise_gru_state);
    std::free(st);
}

int rnn_denoise_get_last_period(const rnn_denoise_state* st) { return st->last_pitch_period; }

void rnn_denoise_set_wiener_floor(rnn_denoise_state* st, bool on) { st->wiener_floor_off = on ? 0 : 1; }

void rnn_wiener_floor(rnn_denoise_state* st, float* g, float* floor, const float* ex, float vad) {
    // The first frames learn the noise as their plain mean and set no floor:
    // the very first one is half empty (the analysis window starts on zeros).
    const bool learning = st->noise_frames < noise_learning_frames;
    for (int i = 0; i < rnn_band_count; ++i) {
        const float noise = st->noise_energy[i];
        floor[i] = 0.0f;
        // A band must stand above the noise two frames running: speech
        // holds its harmonics that long, a click or a clatter of dishes not.
        const float held = std::min(ex[i], st->last_band_energy[i]);
        st->last_band_energy[i] = ex[i];
        if (!learning && !st->wiener_floor_off && held > 0.0f) {
            const float share = 1.0f - wiener_over_subtraction * noise / held;
            if (share > 0.0f) floor[i] = vad * std::sqrt(share);
            g[i] = std::max(g[i], floor[i]);
        }
        float rate = (ex[i] < noise ? noise_fall : noise_rise) * (1.0f - vad);
        if (learning) rate = 1.0f / static_cast<float>(st->noise_frames + 1);
        st->noise_energy[i] = noise + rate * (ex[i] - noise);
    }
    if (learning) ++st->noise_frames;
}

float rnn_denoise_process_frame(rnn_denoise_state* st, float* out, const float* in) {
    rnn_complex X[rnn_bin_count];
    rnn_complex P[rnn_bin_count];
    float x[rnn_frame_size];
    float ex[rnn_band_count], ep[rnn_band_count], exp[rnn_band_count];
    float features[rnn_feature_count];
    float g[rnn_band_count];
    float gf[rnn_bin_count];
    float vad = 0.0f;

    rnn_highpass(st, x, in);
    const int silent = rnn_compute_frame_features(st, X, P, ex, ep, exp, features, x);
    if (!silent) {
        rnn_network_state net = {st->model, st->vad_gru_state, st->noise_gru_state, st->denoise_gru_state};
        rnn_compute_rnn(&net, g, &vad, features);
        guard_high_bands(g);
        float floor[rnn_band_count];
        rnn_wiener_floor(st, g, floor, ex, vad);
        // The comb filter removes noise between the harmonics. In a band the
        // floor holds as speech there is little to remove and much to smear
        // (it mixes in the signal one pitch period back), so it may use only
        // the noise's share of the pitch correlation.
        float pitch_corr[rnn_band_count];
        for (int i = 0; i < rnn_band_count; ++i) pitch_corr[i] = exp[i] * (1.0f - floor[i] * floor[i]);
        rnn_pitch_filter(X, P, ex, ep, pitch_corr, g);
        for (int i = 0; i < rnn_band_count; ++i) {
            // Gains may fall by at most a factor 0.6 per frame (4.4 dB / 10 ms).
            const float floor = 0.6f * st->last_band_gains[i];
            g[i] = g[i] > floor ? g[i] : floor;
            st->last_band_gains[i] = g[i];
        }
        rnn_interp_band_gain(gf, g);
        for (int i = 0; i < rnn_bin_count; ++i) {
            X[i].r *= gf[i];
            X[i].i *= gf[i];
        }
    }
    rnn_frame_synthesis(st, out, X);
    return vad;
}
