/*
 * Evaluates the denoiser's recurrent network, whose weights are stored as int8. rnn_compute_rnn
 * runs one frame of features through an input dense layer and three GRU layers, each updating its
 * state array in the caller's rnn_network_state in place, and two dense layers then give the band
 * gains and the voice probability. Each layer adds int8 weights times inputs, one input column at
 * a time, through rnn_accumulate_column, and scales the sum by 1/256 once before its activation.
 * tanh and the sigmoid are approximated from a 0.04-step table plus a correction term.
 */
#include "denoise/vellamund_rnn_network.h"

#include <cmath>

// tanh(0.04 i) to six decimals; entries from 190 on are exactly 1.
const float rnn_tansig_table[201] = {
    0.000000f, 0.039979f, 0.079830f, 0.119427f, 0.158649f, 0.197375f, 0.235496f, 0.272905f, 0.309507f, 0.345214f,
    0.379949f, 0.413644f, 0.446244f, 0.477700f, 0.507977f, 0.537050f, 0.564900f, 0.591519f, 0.616909f, 0.641077f,
    0.664037f, 0.685809f, 0.706419f, 0.725897f, 0.744277f, 0.761594f, 0.777888f, 0.793199f, 0.807569f, 0.821040f,
    0.833655f, 0.845456f, 0.856485f, 0.866784f, 0.876393f, 0.885352f, 0.893698f, 0.901468f, 0.908698f, 0.915420f,
    0.921669f, 0.927473f, 0.932862f, 0.937863f, 0.942503f, 0.946806f, 0.950795f, 0.954492f, 0.957917f, 0.961090f,
    0.964028f, 0.966747f, 0.969265f, 0.971594f, 0.973749f, 0.975743f, 0.977587f, 0.979293f, 0.980869f, 0.982327f,
    0.983675f, 0.984921f, 0.986072f, 0.987136f, 0.988119f, 0.989027f, 0.989867f, 0.990642f, 0.991359f, 0.992020f,
    0.992632f, 0.993196f, 0.993718f, 0.994199f, 0.994644f, 0.995055f, 0.995434f, 0.995784f, 0.996108f, 0.996407f,
    0.996682f, 0.996937f, 0.997172f, 0.997389f, 0.997590f, 0.997775f, 0.997946f, 0.998104f, 0.998249f, 0.998384f,
    0.998508f, 0.998623f, 0.998728f, 0.998826f, 0.998916f, 0.999000f, 0.999076f, 0.999147f, 0.999213f, 0.999273f,
    0.999329f, 0.999381f, 0.999428f, 0.999472f, 0.999513f, 0.999550f, 0.999585f, 0.999617f, 0.999646f, 0.999673f,
    0.999699f, 0.999722f, 0.999743f, 0.999763f, 0.999781f, 0.999798f, 0.999813f, 0.999828f, 0.999841f, 0.999853f,
    0.999865f, 0.999875f, 0.999885f, 0.999893f, 0.999902f, 0.999909f, 0.999916f, 0.999923f, 0.999929f, 0.999934f,
    0.999939f, 0.999944f, 0.999948f, 0.999952f, 0.999956f, 0.999959f, 0.999962f, 0.999965f, 0.999968f, 0.999970f,
    0.999973f, 0.999975f, 0.999977f, 0.999978f, 0.999980f, 0.999982f, 0.999983f, 0.999984f, 0.999986f, 0.999987f,
    0.999988f, 0.999989f, 0.999990f, 0.999990f, 0.999991f, 0.999992f, 0.999992f, 0.999993f, 0.999994f, 0.999994f,
    0.999994f, 0.999995f, 0.999995f, 0.999996f, 0.999996f, 0.999996f, 0.999997f, 0.999997f, 0.999997f, 0.999997f,
    0.999998f, 0.999998f, 0.999998f, 0.999998f, 0.999998f, 0.999998f, 0.999998f, 0.999999f, 0.999999f, 0.999999f,
    0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f,
    1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f,
    1.000000f};

// Looks up the nearest table point 0.04 i to |x| and corrects with the residual d = |x| - 0.04 i
// as y + d (1 - y^2)(1 - y d), a second-order expansion of tanh around that point. For x = 0.5, i
// = floor(0.5 + 12.5) = 13 and d = -0.02.
float rnn_tansig_approx(float x) {
    // Written so that NaN takes the first branch.
    if (!(x < 8.0f)) return 1.0f;
    if (!(x > -8.0f)) return -1.0f;
    float sign = 1.0f;
    if (x < 0.0f) {
        x = -x;
        sign = -1.0f;
    }
    // |x| is below 8 here, so i runs from 0 up to floor(0.5 + 200) = 200, the last entry of the
    // table.
    const int i = static_cast<int>(std::floor(static_cast<double>(0.5f + 25.0f * x)));
    x -= 0.04f * static_cast<float>(i);
    const float y = rnn_tansig_table[i];
    const float dy = 1.0f - y * y;
    return sign * (y + x * dy * (1.0f - y * x));
}

float rnn_sigmoid_approx(float x) {
    // Uses sigmoid(x) = (1 + tanh(x / 2)) / 2, so the result is exactly 0 at or below -16 and
    // exactly 1 at or above 16.
    return static_cast<float>(0.5 + 0.5 * static_cast<double>(rnn_tansig_approx(static_cast<float>(0.5 * x))));
}

float rnn_relu(float x) { return x < 0.0f ? 0.0f : x; }

namespace {

// Weights are int8 with 256 meaning 1, so they span -0.5 to just under 0.5. The scale is applied
// once to each finished sum, bias included.
constexpr float weight_scale = 1.0f / 256.0f;

inline float activate(int code, float x) {
    switch (code) {
        case rnn_activation_tanh:
            return rnn_tansig_approx(x);
        case rnn_activation_sigmoid:
            return rnn_sigmoid_approx(x);
        default:
            return rnn_relu(x);
    }
}

}  // namespace

// Adds x times one input's weights to count running sums; the weights of one input are stored
// contiguously, one per neuron.
void rnn_accumulate_column(float* sums, const int8_t* weights, int count, float x) {
    // Rectified inputs are often exactly zero: their whole row is skipped.
    if (x == 0.0f) return;
    for (int i = 0; i < count; ++i) sums[i] += static_cast<float>(weights[i]) * x;
}

// The weight for input j and neuron i sits at j * n + i, so each input adds one contiguous column.
void rnn_compute_dense(const rnn_dense_layer* layer, float* output, const float* input) {
    const int m = layer->input_count;
    const int n = layer->neuron_count;
    for (int i = 0; i < n; ++i) output[i] = static_cast<float>(layer->bias[i]);
    for (int j = 0; j < m; ++j) rnn_accumulate_column(output, layer->input_weights + j * n, n, input[j]);
    for (int i = 0; i < n; ++i) output[i] = activate(layer->activation, output[i] * weight_scale);
}

// Each input's row holds 3 n weights: the update gate z at offset 0, the reset gate r at n and the
// candidate h at 2 n, and the bias has the same three parts. n must not exceed rnn_max_neurons,
// the size of the local arrays.
void rnn_compute_gru(const rnn_gru_layer* layer, float* state, const float* input) {
    const int m = layer->input_count;
    const int n = layer->neuron_count;
    const int stride = 3 * n;
    float z[rnn_max_neurons];
    float r[rnn_max_neurons];
    float h[rnn_max_neurons];
    float reset_state[rnn_max_neurons];

    for (int i = 0; i < n; ++i) z[i] = static_cast<float>(layer->bias[i]);
    for (int j = 0; j < m; ++j) rnn_accumulate_column(z, layer->input_weights + j * stride, n, input[j]);
    for (int j = 0; j < n; ++j) rnn_accumulate_column(z, layer->recurrent_weights + j * stride, n, state[j]);
    for (int i = 0; i < n; ++i) z[i] = rnn_sigmoid_approx(z[i] * weight_scale);

    for (int i = 0; i < n; ++i) r[i] = static_cast<float>(layer->bias[n + i]);
    for (int j = 0; j < m; ++j) rnn_accumulate_column(r, layer->input_weights + n + j * stride, n, input[j]);
    for (int j = 0; j < n; ++j) rnn_accumulate_column(r, layer->recurrent_weights + n + j * stride, n, state[j]);
    for (int i = 0; i < n; ++i) r[i] = rnn_sigmoid_approx(r[i] * weight_scale);

    // The candidate sees the old state through the reset gate, as r * state, before any of the
    // state is overwritten.
    for (int i = 0; i < n; ++i) {
        h[i] = static_cast<float>(layer->bias[2 * n + i]);
        reset_state[i] = r[i] * state[i];
    }
    for (int j = 0; j < m; ++j) rnn_accumulate_column(h, layer->input_weights + 2 * n + j * stride, n, input[j]);
    for (int j = 0; j < n; ++j) {
        rnn_accumulate_column(h, layer->recurrent_weights + 2 * n + j * stride, n, reset_state[j]);
    }
    for (int i = 0; i < n; ++i) h[i] = activate(layer->activation, h[i] * weight_scale);

    // z near 1 keeps the old state and z near 0 takes the candidate. state is written only here,
    // after all three gates have read it.
    for (int i = 0; i < n; ++i) state[i] = z[i] * state[i] + (1.0f - z[i]) * h[i];
}

// Order matters: vad_dense and both later GRUs read vad_gru_state after this frame's update, and
// denoise_gru reads the noise state after its update.
void rnn_compute_rnn(rnn_network_state* st, float* gains, float* vad, const float* features) {
    const rnn_model* model = st->model;
    float dense_out[rnn_max_neurons];
    float noise_input[3 * rnn_max_neurons];
    float denoise_input[3 * rnn_max_neurons];

    rnn_compute_dense(model->input_dense, dense_out, features);
    rnn_compute_gru(model->vad_gru, st->vad_gru_state, dense_out);
    rnn_compute_dense(model->vad_dense, vad, st->vad_gru_state);

    // The noise GRU input is the dense output, then the VAD state, then the raw features, and this
    // order must match the rows of the layer's input weights.
    int k = 0;
    for (int i = 0; i < model->input_dense_size; ++i) noise_input[k++] = dense_out[i];
    for (int i = 0; i < model->vad_gru_size; ++i) noise_input[k++] = st->vad_gru_state[i];
    for (int i = 0; i < rnn_feature_count; ++i) noise_input[k++] = features[i];
    rnn_compute_gru(model->noise_gru, st->noise_gru_state, noise_input);

    k = 0;
    for (int i = 0; i < model->vad_gru_size; ++i) denoise_input[k++] = st->vad_gru_state[i];
    for (int i = 0; i < model->noise_gru_size; ++i) denoise_input[k++] = st->noise_gru_state[i];
    for (int i = 0; i < rnn_feature_count; ++i) denoise_input[k++] = features[i];
    rnn_compute_gru(model->denoise_gru, st->denoise_gru_state, denoise_input);

    rnn_compute_dense(model->gain_dense, gains, st->denoise_gru_state);
}
