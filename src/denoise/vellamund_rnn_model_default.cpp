// The built-in model: layer descriptors over the packed int8 weight file that
// the build embeds (weights/rnn_model_default.bin, written by
// tools/train/rnn/export.py).
#include "denoise/vellamund_rnn_network.h"

extern "C" const int8_t vellamund_rnn_model_data[];
extern "C" const int8_t vellamund_rnn_model_data_end[];

namespace {

// Offsets in the packed file; each layer stores its weights, then its bias.
constexpr int input_dense_weights = 0;
// A dense layer's block is inputs x neurons weights followed by one bias per neuron, so the 42 x
// 24 input layer takes 1008 bytes and its bias starts at offset 1008.
constexpr int input_dense_bias = input_dense_weights + 42 * 24;
constexpr int vad_gru_input = input_dense_bias + 24;
// A GRU row holds three gates, hence 72 = 3 x 24 weights per input row and 72 biases.
constexpr int vad_gru_recurrent = vad_gru_input + 24 * 72;
constexpr int vad_gru_bias = vad_gru_recurrent + 24 * 72;
constexpr int noise_gru_input = vad_gru_bias + 72;
// The noise GRU takes 90 = 24 + 24 + 42 inputs and the denoise GRU takes 114 = 24 + 48 + 42,
// matching the concatenations that rnn_compute_rnn builds.
constexpr int noise_gru_recurrent = noise_gru_input + 90 * 144;
constexpr int noise_gru_bias = noise_gru_recurrent + 48 * 144;
constexpr int denoise_gru_input = noise_gru_bias + 144;
constexpr int denoise_gru_recurrent = denoise_gru_input + 114 * 288;
constexpr int denoise_gru_bias = denoise_gru_recurrent + 96 * 288;
constexpr int gain_dense_weights = denoise_gru_bias + 288;
constexpr int gain_dense_bias = gain_dense_weights + 96 * 22;
constexpr int vad_dense_weights = gain_dense_bias + 22;
constexpr int vad_dense_bias = vad_dense_weights + 24;
constexpr int total = vad_dense_bias + 1;
// Stops this layout and the header's value count from drifting apart, at compile time.
static_assert(total == rnn_model_value_count, "packed model layout");

const int8_t* const d = vellamund_rnn_model_data;

// The fields are bias, input weights, recurrent weights (GRU only), input count, neuron count and
// activation.
const rnn_dense_layer input_dense = {d + input_dense_bias, d + input_dense_weights, 42, 24, rnn_activation_tanh};
const rnn_gru_layer vad_gru = {d + vad_gru_bias, d + vad_gru_input, d + vad_gru_recurrent, 24, 24, rnn_activation_relu};
const rnn_gru_layer noise_gru = {d + noise_gru_bias, d + noise_gru_input, d + noise_gru_recurrent, 90, 48,
                                 rnn_activation_relu};
const rnn_gru_layer denoise_gru = {d + denoise_gru_bias, d + denoise_gru_input, d + denoise_gru_recurrent, 114, 96,
                                   rnn_activation_relu};
const rnn_dense_layer gain_dense = {d + gain_dense_bias, d + gain_dense_weights, 96, 22, rnn_activation_sigmoid};
const rnn_dense_layer vad_dense = {d + vad_dense_bias, d + vad_dense_weights, 24, 1, rnn_activation_sigmoid};

}  // namespace

// Each layer's output size comes before its descriptor; rnn_compute_rnn reads these sizes when it
// builds the GRU inputs.
const rnn_model rnn_model_default = {24, &input_dense, 24, &vad_gru,    48, &noise_gru,
                                     96, &denoise_gru, 22, &gain_dense, 1,  &vad_dense};
