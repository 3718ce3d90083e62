// Inference-only layers for the streaming neural denoiser.
//
// Tensors are planar 32-bit floats, channel-major. A convolution input is
// [channel][row][column] with rows as time frames (oldest first) and columns as
// frequency bins; its output is one row per channel. Every layer is handed one
// time step and computes the next output frame. Parameter tables are borrowed
// (read-only compiled-in data, never copied or freed); scratch is allocated at
// construction so that forward() never allocates. Invalid geometry is refused
// at construction with vellamund_exception (VLM_ERROR_INVALID_VALUE).
#ifndef VELLAMUND_NEURAL_NETWORK_H
#define VELLAMUND_NEURAL_NETWORK_H

// dst[i] = max(src[i], 0); in place allowed.
void nn_relu(const float* src, float* dst, int n);
// dst[i] = 1 / (1 + exp(-src[i])); in place allowed. Vector code, within a
// few units in the last place of the library functions.
void nn_sigmoid(const float* src, float* dst, int n);
// dst[i] = tanh(src[i]); in place allowed; as accurate as nn_sigmoid.
void nn_tanh(const float* src, float* dst, int n);
// dst[j * rows + i] = src[i * cols + j].
void nn_transpose(const float* src, float* dst, int rows, int cols);
int nn_gcd(int a, int b);
// y = bias (when given), then y += x[i] * W[i][0..n_out) for every non-zero x[i].
void nn_matvec(const float* x, int n_in, float* y, int n_out, float* scratch, const float* W, const float* bias);

// 2-D cross-correlation over one time step: frequency padding floor(kernel
// width / 2) on each side, frequency stride, groups, no bias. The kernel spans
// the whole (time-padded) input height, so one output row is formed.
class vellamund_conv2d {
public:
    vellamund_conv2d(int input_height, int input_width, int input_channels, const float* weights, int kernel_height,
                     int kernel_width, int stride, int output_channels, int time_pad_before, int time_pad_after,
                     int groups);
    ~vellamund_conv2d();
    vellamund_conv2d(const vellamund_conv2d&) = delete;
    vellamund_conv2d& operator=(const vellamund_conv2d&) = delete;

    void forward(const float* x, float* y);
    // Width-1 kernels read straight from a [channel][kernel height][width]
    // history without padding (the deep-filter pathway's 5 x 1 kernel).
    void forward_temporal(const float* history, float* y);
    // The next forward() of a 1 x 1 layer also asks the memory for the
    // cache lines from *cursor on, up to `end` (weights of layers to come),
    // while its arithmetic runs, and leaves *cursor where it stopped.
    // Results are unchanged.
    void prefetch_during_next_forward(const char** cursor, const char* end);

    int get_output_width() const { return output_width; }
    int get_output_channels() const { return output_channels; }

private:
    void pad_input(const float* x);
    void forward_pointwise(const float* x, float* y);
    void forward_single_channel(float* y);
    void forward_single_row(float* y);
    void forward_generic(float* y);

    const float* weights;
    float* padded = nullptr;
    int* weight_index = nullptr;  // only for layers served by the generic path
    int* input_index = nullptr;
    int input_height, input_width, input_channels, output_channels;
    int kernel_height, kernel_width, stride;
    int input_plane;
    int time_pad_before, time_pad_after, freq_pad;
    int groups, output_width;
    int padded_height, padded_width, padded_plane;
    int in_per_group, out_per_group, kernel_size;
    int table_size = 0;
    bool temporal = false;         // width-1 kernel spanning the whole unpadded input
    bool single_channel = false;   // one input channel per group, kernel as tall as the padded input
    bool single_row = false;       // one padded row, any kernel width
    const char** ahead = nullptr;  // see prefetch_during_next_forward
    const char* ahead_end = nullptr;
    bool depthwise3 = false;  // single row, 1 x 3 kernel, one input channel per group: no padding copy
};

// Depthwise transposed convolution along frequency (one input row).
class vellamund_conv_transpose2d {
public:
    vellamund_conv_transpose2d(int input_height, int input_width, int input_channels, const float* weights,
                               int kernel_height, int kernel_width, int padding_h, int padding_w, int output_padding_h,
                               int output_padding_w, int stride_h, int stride_w, int output_channels);
    ~vellamund_conv_transpose2d();
    vellamund_conv_transpose2d(const vellamund_conv_transpose2d&) = delete;
    vellamund_conv_transpose2d& operator=(const vellamund_conv_transpose2d&) = delete;

    void forward(const float* x, float* y);
    int get_output_width() const { return output_width; }

private:
    const float* weights;
    float* row = nullptr;  // the full-width work row the inputs scatter into
    int row_width = 0;
    int input_height, input_width, channels, kernel_height, kernel_width;
    int padding_h, padding_w, output_padding_h, output_padding_w, stride_h, stride_w;
    int output_channels, rows, full_width, output_height, output_width;
};

// Inference batch normalisation with running statistics; in place allowed.
class vellamund_batch_norm {
public:
    vellamund_batch_norm(const float* gamma, const float* beta, const float* running_mean,
                         const float* running_variance, int channels, int height, int width);
    ~vellamund_batch_norm();
    vellamund_batch_norm(const vellamund_batch_norm&) = delete;
    vellamund_batch_norm& operator=(const vellamund_batch_norm&) = delete;

    void forward(const float* x, float* y);
    // forward() then nn_relu, in one pass; in place allowed.
    void forward_relu(const float* x, float* y);

private:
    const float* gamma;
    const float* beta;
    const float* running_mean;
    float* factor = nullptr;
    int channels, height, width, plane;
    static constexpr float eps = 1e-5f;
};

// Block-diagonal linear layer without bias: W[group][input][output].
class vellamund_grouped_linear {
public:
    vellamund_grouped_linear(const float* weights, int input_size, int output_size, int groups);
    ~vellamund_grouped_linear();
    vellamund_grouped_linear(const vellamund_grouped_linear&) = delete;
    vellamund_grouped_linear& operator=(const vellamund_grouped_linear&) = delete;

    void forward(const float* x, float* y);
    // Two inputs through the same weights: y = layer(x), v = layer(u).
    void forward2(const float* x, const float* u, float* y, float* v);

private:
    const float* weights;
    int* rows = nullptr;  // the group's rows to read, listed per call
    int input_size, output_size, groups, in_per_group, out_per_group;
};

// GRU cell (gates r, z, n); keeps its hidden state between calls.
class vellamund_gru {
public:
    vellamund_gru(int hidden_size, int input_size, const float* w_ir, const float* w_iz, const float* w_in,
                  const float* w_hr, const float* w_hz, const float* w_hn, const float* b_ir, const float* b_iz,
                  const float* b_in, const float* b_hr, const float* b_hz, const float* b_hn);
    ~vellamund_gru();
    vellamund_gru(const vellamund_gru&) = delete;
    vellamund_gru& operator=(const vellamund_gru&) = delete;

    void forward(const float* x, float* y);
    // Two successive time steps, x then u (outputs y then v); the input
    // weights are read once for both.
    void forward2(const float* x, const float* u, float* y, float* v);
    const float* hidden_state() const { return h; }
    // Takes over the hidden state of another cell of the same size.
    void copy_state_from(const vellamund_gru& other);

private:
    // Adds the hidden products to the three input products and advances h.
    void step(const float* input_products, float* y, bool reverse);

    int hidden_size, input_size;
    const float *W_ir, *W_iz, *W_in, *W_hr, *W_hz, *W_hn;
    const float *b_ir, *b_iz, *b_in, *b_hr, *b_hz, *b_hn;
    float* x_copy = nullptr;
    float* u_copy = nullptr;
    float* gates = nullptr;  // input products of two steps, then the hidden products
    float* r = nullptr;
    float* z = nullptr;
    float* n = nullptr;
    float* h = nullptr;
};

// Layer types kept for other networks; the denoiser does not use them.
class vellamund_layer_norm {
public:
    vellamund_layer_norm(const float* gamma, const float* beta);
    void forward(const float* x, float* y);
    static constexpr int size = 256;

private:
    const float* gamma;
    const float* beta;
};

class vellamund_linear {
public:
    vellamund_linear(const float* weights, const float* bias, int input_size, int output_size);
    ~vellamund_linear();
    vellamund_linear(const vellamund_linear&) = delete;
    vellamund_linear& operator=(const vellamund_linear&) = delete;
    void forward(const float* x, float* y);

private:
    const float* weights;
    const float* bias;
    float* scratch = nullptr;
    int input_size, output_size;
};

class vellamund_linear_no_bias {
public:
    vellamund_linear_no_bias(const float* weights, int input_size, int output_size);
    // Adds W^T x into y.
    void forward(const float* x, float* y);

private:
    const float* weights;
    int input_size, output_size;
};

class vellamund_lstm {
public:
    static constexpr int gate_width = 512;
    // W_x [input][4 * 512], W_h [512][4 * 512], bias [4 * 512]; gates i, f, g, o.
    vellamund_lstm(int input_size, const float* W_x, const float* W_h, const float* bias);
    ~vellamund_lstm();
    vellamund_lstm(const vellamund_lstm&) = delete;
    vellamund_lstm& operator=(const vellamund_lstm&) = delete;
    void forward(const float* x, float* y);

private:
    int input_size;
    const float* W_x;
    const float* W_h;
    const float* bias;
    float* gates = nullptr;
    float* scratch = nullptr;
    float* h = nullptr;
    float* c = nullptr;
};

#endif
