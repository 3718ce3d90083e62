// The recurrent denoiser's network: int8 dense and GRU layers (weights in
// units of 1/256), their activations and the six-layer chain that turns 42
// features into 22 band gains and a voice-activity probability.
#pragma once

#include <cstdint>

constexpr int rnn_activation_tanh = 0;
constexpr int rnn_activation_sigmoid = 1;
constexpr int rnn_activation_relu = 2;

constexpr int rnn_max_neurons = 128;
constexpr int rnn_feature_count = 42;
constexpr int rnn_band_count = 22;

struct rnn_dense_layer {
    const int8_t* bias;           // one per neuron
    const int8_t* input_weights;  // input-major: input j, neuron i at j*neuron_count + i
    int input_count;
    int neuron_count;
    int activation;
};

// GRU whose reset gate multiplies the previous state before the recurrent
// product. Gates in storage order: update, reset, candidate.
struct rnn_gru_layer {
    const int8_t* bias;               // 3N
    const int8_t* input_weights;      // M x 3N: input j, gate g, neuron i at j*3N + g*N + i
    const int8_t* recurrent_weights;  // N x 3N, same layout
    int input_count;
    int neuron_count;
    int activation;  // of the candidate; the gates use the sigmoid
};

struct rnn_model {
    int input_dense_size;
    const rnn_dense_layer* input_dense;
    int vad_gru_size;
    const rnn_gru_layer* vad_gru;
    int noise_gru_size;
    const rnn_gru_layer* noise_gru;
    int denoise_gru_size;
    const rnn_gru_layer* denoise_gru;
    int gain_dense_size;
    const rnn_dense_layer* gain_dense;
    int vad_dense_size;
    const rnn_dense_layer* vad_dense;
};

// The model and hidden states one frame of the network needs.
struct rnn_network_state {
    const rnn_model* model;
    float* vad_gru_state;
    float* noise_gru_state;
    float* denoise_gru_state;
};

extern const float rnn_tansig_table[201];

// Number of int8 values in a model with the default shapes, in the order of
// the packed weight file: per layer its weights (input, then recurrent), then
// its bias.
constexpr int rnn_model_value_count = 87503;

// The built-in trained model.
extern const rnn_model rnn_model_default;

float rnn_tansig_approx(float x);
float rnn_sigmoid_approx(float x);
float rnn_relu(float x);

void rnn_accumulate_column(float* sums, const int8_t* weights, int count, float x);
void rnn_compute_dense(const rnn_dense_layer* layer, float* output, const float* input);
void rnn_compute_gru(const rnn_gru_layer* layer, float* state, const float* input);
void rnn_compute_rnn(rnn_network_state* state, float* gains, float* vad, const float* features);
