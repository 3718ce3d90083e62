/*
 * Implements the network's layer types over kernels chosen for the instruction set in force: 2-D
 * convolutions, a depthwise transposed convolution, batch norm, grouped linear layers and a GRU,
 * plus small helpers. Layers borrow their weight pointers and own only the scratch they allocate.
 * Constructors check the geometry and throw vellamund_exception, so forward() never has to. The
 * convolution picks a computation path from its shape at construction, and forward() dispatches on
 * those flags. The forward2 variants run two successive frames over a single read of the weights,
 * the second continuing from the state the first left.
 */
#include "denoise/vellamund_neural_network.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/vellamund_exception.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "vellamund.h"
#include "vlm_logger.h"
#include "denoise/vellamund_neural_network_kernels.h"

namespace {

// The layers' kernels of the instruction-set level in force.
const vellamund_nn_kernels& kernels() { return VLM_KERNELS(nn_kernels); }

// Both throw std::bad_alloc when the heap is exhausted, as every allocation
// of the engine does; the C interface reports it.
float* alloc_floats(int n) { return dsp_malloc_float(n > 0 ? n : 1); }

// A request for zero or fewer ints still returns one element, so delete[] always has an array to
// release.
int* alloc_ints(int n) { return new int[n > 0 ? n : 1]; }

}  // namespace

void nn_relu(const float* src, float* dst, int n) { kernels().relu_kernel(src, dst, n); }

void nn_sigmoid(const float* src, float* dst, int n) { kernels().sigmoid_kernel(src, dst, n); }

void nn_tanh(const float* src, float* dst, int n) { kernels().tanh_kernel(src, dst, n); }

void nn_transpose(const float* src, float* dst, int rows, int cols) {
    kernels().transpose_kernel(src, dst, rows, cols);
}

// Euclid's algorithm. For example, nn_gcd(12, 8) goes to (8, 4), then (4, 0), and returns 4.
int nn_gcd(int a, int b) { return b == 0 ? a : nn_gcd(b, a % b); }

// W holds n_in rows of n_out values, and y gains x[i] times row i. Without a bias, y is not
// cleared, so the products add to what y already holds. Zero inputs skip their row, which saves
// work after a ReLU.
void nn_matvec(const float* x, int n_in, float* y, int n_out, float* /*scratch*/, const float* W, const float* bias) {
    if (bias) std::memcpy(y, bias, sizeof(float) * static_cast<size_t>(n_out));
    for (int i = 0; i < n_in; ++i) {
        if (x[i] != 0.0f) kernels().axpy(W + static_cast<size_t>(i) * n_out, x[i], y, n_out);
    }
}

// ---------------------------------------------------------------- conv2d

vellamund_conv2d::vellamund_conv2d(int input_height_, int input_width_, int input_channels_, const float* weights_,
                                   int kernel_height_, int kernel_width_, int stride_, int output_channels_,
                                   int time_pad_before_, int time_pad_after_, int groups_)
    : weights(weights_),
      input_height(input_height_),
      input_width(input_width_),
      input_channels(input_channels_),
      output_channels(output_channels_),
      kernel_height(kernel_height_),
      kernel_width(kernel_width_),
      stride(stride_),
      time_pad_before(time_pad_before_),
      time_pad_after(time_pad_after_),
      groups(groups_) {
    // A bad geometry used to stop the host on an assertion deep in forward();
    // refuse it here instead, before anything is allocated.
    if (input_height <= 0 || input_width <= 0 || input_channels <= 0 || kernel_height <= 0 || kernel_width <= 0 ||
        stride <= 0 || output_channels <= 0 || groups <= 0 || time_pad_before < 0 || time_pad_after < 0)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "conv2d geometry is invalid: input %ix%ix%i, kernel %ix%i, stride %i, "
                                  "output_channels %i, groups %i, time padding %i/%i",
                                  input_channels, input_height, input_width, kernel_height, kernel_width, stride,
                                  output_channels, groups, time_pad_before, time_pad_after);
    // Each group maps in_per_group input channels to out_per_group output channels, so both counts
    // must divide evenly.
    if (input_channels % groups != 0 || output_channels % groups != 0)
        throw vellamund_exception(
            VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
            "conv2d input_channels = %i and output_channels = %i must be divisible by groups = %i", input_channels,
            output_channels, groups);
    if (!weights) throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "conv2d weights are null");
    // Half the kernel width on each side keeps an odd kernel centred. For example, width 3 pads
    // one column on each side.
    freq_pad = kernel_width / 2;
    padded_height = input_height + time_pad_before + time_pad_after;
    padded_width = input_width + 2 * freq_pad;
    // A kernel larger than the padded input would give an output width of zero or less.
    if (kernel_height > padded_height || kernel_width > padded_width)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "conv2d kernel %ix%i does not fit the padded input %ix%i", kernel_height,
                                  kernel_width, padded_height, padded_width);
    input_plane = input_height * input_width;
    padded_plane = padded_height * padded_width;
    // Example: input width 96, kernel width 3 and stride 2 give padded width 98 and an output
    // width of (98 - 3) / 2 + 1 = 48.
    output_width = (padded_width - kernel_width) / stride + 1;
    in_per_group = input_channels / groups;
    out_per_group = output_channels / groups;
    kernel_size = kernel_height * kernel_width;

    const bool pointwise = kernel_height == 1 && kernel_width == 1 && padded_height == 1;
    // Temporal means a width-1 kernel at stride 1 with no time padding whose height equals the
    // input height. Each output channel is then one row of input_width values, computed from the
    // whole history.
    temporal = !pointwise && kernel_width == 1 && stride == 1 && padded_height == kernel_height &&
               time_pad_before == 0 && time_pad_after == 0;
    // One input channel per group with the kernel spanning the padded height,
    // or a kernel over a single padded row: both address the padded input
    // directly.
    single_channel = in_per_group == 1 && kernel_height == padded_height && kernel_height > 1;
    single_row = kernel_height == 1 && padded_height == 1;
    // This is a single row with one input channel per group and a 3-wide kernel.
    depthwise3 = single_row && in_per_group == 1 && kernel_width == 3;
    // Pointwise and temporal layers read the input as given and need no padded copy.
    if (pointwise || temporal) return;
    padded = alloc_floats(input_channels * padded_plane);
    if (single_channel || single_row) return;

    // Index tables serve only the generic path; the other paths address the
    // input directly (building them for every layer cost megabytes per talker).
    table_size = output_channels * in_per_group * output_width * kernel_size;
    try {
        weight_index = alloc_ints(table_size);
        input_index = alloc_ints(table_size);
    } catch (...) {
        delete[] weight_index;
        dsp_free(padded);
        throw;
    }
    // Entries are laid out in the order forward_generic() consumes them: output channel, input
    // channel, output column, then kernel cell. Changing either loop nest without the other would
    // pair the wrong weights with the wrong inputs.
    int e = 0;
    for (int g = 0; g < groups; ++g)
        for (int oo = 0; oo < out_per_group; ++oo)
            for (int c = 0; c < in_per_group; ++c)
                for (int m = 0; m < output_width; ++m)
                    for (int r = 0; r < kernel_height; ++r)
                        for (int k = 0; k < kernel_width; ++k, ++e) {
                            const int o = g * out_per_group + oo;
                            weight_index[e] = o * in_per_group * kernel_size + c * kernel_size + r * kernel_width + k;
                            // The input position is the group's channel plane, plus kernel row r,
                            // plus the column m * stride + k in the padded row.
                            input_index[e] = (g * in_per_group + c) * padded_plane + r * padded_width + m * stride + k;
                        }
}

vellamund_conv2d::~vellamund_conv2d() {
    dsp_free(padded);
    delete[] weight_index;
    delete[] input_index;
}

void vellamund_conv2d::pad_input(const float* x) {
    // With no padding at all, the padded layout equals the input.
    if (time_pad_before == 0 && time_pad_after == 0 && freq_pad == 0) {
        std::memcpy(padded, x, sizeof(float) * static_cast<size_t>(input_channels) * input_plane);
        return;
    }
    // Only the padding is cleared; the rest is overwritten.
    for (int c = 0; c < input_channels; ++c) {
        float* pc = padded + c * padded_plane;
        for (int i = 0; i < time_pad_before * padded_width; ++i) pc[i] = 0.0f;
        for (int r = 0; r < input_height; ++r) {
            float* row = pc + (r + time_pad_before) * padded_width;
            const float* src = x + c * input_plane + r * input_width;
            // Both flanks of each row are zeroed. For example, width 96 with freq_pad 1 becomes
            // the 98-wide row 0, x0 to x95, 0.
            for (int i = 0; i < freq_pad; ++i) row[i] = row[freq_pad + input_width + i] = 0.0f;
            std::memcpy(row + freq_pad, src, sizeof(float) * static_cast<size_t>(input_width));
        }
        // These are the rows after the input: the after-padding in time.
        for (int i = (time_pad_before + input_height) * padded_width; i < padded_plane; ++i) pc[i] = 0.0f;
    }
}

void vellamund_conv2d::forward(const float* x, float* y) {
    // The temporal path writes its own output and needs neither clearing nor padding.
    if (temporal) {
        forward_temporal(x, y);
        return;
    }
    // The single-channel, single-row and pointwise paths store every output;
    // the others accumulate.
    if (!single_channel && !single_row && !(!padded && stride == 1))
        std::memset(y, 0, sizeof(float) * static_cast<size_t>(output_channels) * output_width);
    // padded is null only for pointwise layers, since temporal layers returned above.
    if (!padded) {
        forward_pointwise(x, y);
        // A prefetch request covers one call only.
        ahead = nullptr;
        return;
    }
    ahead = nullptr;  // only the pointwise path prefetches
    if (depthwise3) {
        // This path runs on the unpadded input and its width, before pad_input().
        kernels().depthwise_rows3(x, input_width, weights, y, output_channels, out_per_group, stride, output_width);
        return;
    }
    pad_input(x);
    if (single_channel)
        forward_single_channel(y);
    else if (single_row)
        forward_single_row(y);
    else
        forward_generic(y);
}

void vellamund_conv2d::forward_pointwise(const float* x, float* y) {
    if (stride == 1 && in_per_group > 1) {
        // Without a registered prefetch, the kernel gets a cursor that points at null.
        const char* none = nullptr;
        const char** cursor = ahead ? ahead : &none;
        for (int g = 0; g < groups; ++g)
            kernels().pointwise_group(x + g * in_per_group * input_width, weights + g * out_per_group * in_per_group,
                                      y + g * out_per_group * output_width, in_per_group, out_per_group, output_width,
                                      cursor, ahead_end);
        return;
    }
    // The stride-1 case needs no clearing, because its first channel stores.
    for (int o = 0; o < output_channels; ++o) {
        const int g = o / out_per_group;
        float* yo = y + o * output_width;
        const float* w = weights + o * in_per_group;
        for (int c = 0; c < in_per_group; ++c) {
            const float* xc = x + (g * in_per_group + c) * input_width;
            if (stride == 1 && c == 0) {
                for (int m = 0; m < output_width; ++m) yo[m] = 0.0f + w[c] * xc[m];
            } else if (stride == 1) {
                kernels().axpy(xc, w[c], yo, output_width);
            } else {
                // With a stride above 1, every stride-th input column is read, and y was cleared
                // in forward().
                for (int m = 0; m < output_width; ++m) yo[m] += w[c] * xc[m * stride];
            }
        }
    }
}

void vellamund_conv2d::forward_single_channel(float* y) {
    // A 3 x 3 kernel at stride 1 has a dedicated kernel. Other shapes go through one convolution
    // call per output channel.
    if (kernel_height == 3 && kernel_width == 3 && stride == 1) {
        kernels().single_channel_rows3x3(padded, padded_width, padded_plane, weights, y, output_channels, out_per_group,
                                         output_width);
        return;
    }
    for (int o = 0; o < output_channels; ++o) {
        const int g = o / out_per_group;
        // Each output channel reads the single padded plane of its group.
        kernels().single_channel_convolution(padded + g * padded_plane, padded_width, weights + o * kernel_size,
                                             y + o * output_width, kernel_height, kernel_width, stride, output_width);
    }
}

void vellamund_conv2d::forward_single_row(float* y) {
    for (int o = 0; o < output_channels; ++o) {
        const int g = o / out_per_group;
        // Each output channel reads its group's in_per_group padded rows.
        kernels().row_convolution(padded + g * in_per_group * padded_plane, padded_width,
                                  weights + o * in_per_group * kernel_width, y + o * output_width, in_per_group,
                                  kernel_width, stride, output_width);
    }
}

void vellamund_conv2d::forward_generic(float* y) {
    // e advances in the constructor's table order, and the sums add onto the output cleared in
    // forward().
    int e = 0;
    for (int o = 0; o < output_channels; ++o) {
        float* yo = y + o * output_width;
        for (int c = 0; c < in_per_group; ++c)
            for (int m = 0; m < output_width; ++m) {
                float s = 0.0f;
                for (int k = 0; k < kernel_size; ++k, ++e) s += weights[weight_index[e]] * padded[input_index[e]];
                yo[m] += s;
            }
    }
}

// Only the pointwise grouped path in the next forward() uses this cursor, and forward() then
// forgets it.
void vellamund_conv2d::prefetch_during_next_forward(const char** cursor, const char* end) {
    ahead = cursor;
    ahead_end = end;
}

void vellamund_conv2d::forward_temporal(const float* history, float* y) {
    // Only width-1 kernels over an unpadded history make sense here.
    if (!temporal) {
        std::memset(y, 0, sizeof(float) * static_cast<size_t>(output_channels) * output_width);
        return;
    }
    // Each output channel's weights are kernel_height values for each input channel of its group.
    const int block = kernel_height * in_per_group;
    for (int g = 0; g < groups; ++g) {
        int oo = 0;
        // Output channels go four at a time, and the rest one at a time.
        for (; oo + 4 <= out_per_group; oo += 4) {
            const int o = g * out_per_group + oo;
            kernels().temporal_rows4(history + g * in_per_group * input_plane, input_plane, weights + o * block, block,
                                     in_per_group, kernel_height, y + o * output_width, input_width);
        }
        for (; oo < out_per_group; ++oo) {
            const int o = g * out_per_group + oo;
            kernels().temporal_row(history + g * in_per_group * input_plane, input_plane, weights + o * block,
                                   in_per_group, kernel_height, y + o * output_width, input_width);
        }
    }
}

// ------------------------------------------------------ conv_transpose2d

vellamund_conv_transpose2d::vellamund_conv_transpose2d(int input_height_, int input_width_, int input_channels_,
                                                       const float* weights_, int kernel_height_, int kernel_width_,
                                                       int padding_h_, int padding_w_, int output_padding_h_,
                                                       int output_padding_w_, int stride_h_, int stride_w_,
                                                       int output_channels_)
    : weights(weights_),
      input_height(input_height_),
      input_width(input_width_),
      channels(input_channels_),
      kernel_height(kernel_height_),
      kernel_width(kernel_width_),
      padding_h(padding_h_),
      padding_w(padding_w_),
      output_padding_h(output_padding_h_),
      output_padding_w(output_padding_w_),
      stride_h(stride_h_),
      stride_w(stride_w_),
      output_channels(output_channels_),
      rows(1) {
    // Only a single input row with a 1-high kernel is supported, so the transposition works along
    // the width alone.
    if (input_height != 1)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "input_dim_1 is %i, must be 1", input_height);
    if (kernel_height != 1)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "kernel_dim_1 is %i, must be 1",
                                  kernel_height);
    if (output_padding_h >= stride_h)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "out_pad_1 is %i, must be < stride_1 = %i",
                                  output_padding_h, stride_h);
    if (output_padding_w >= stride_w)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "out_pad_2 is %i, must be < stride_2 = %i",
                                  output_padding_w, stride_w);
    // Example: input width 8, kernel width 3 and stride 2 give a full width of 3 + 2 * 7 = 17.
    // With padding 1 and output padding 1 the output width is 17 + 1 - 2 = 16.
    full_width = kernel_width + stride_w * (input_width - 1);
    output_height = output_padding_h - 2 * padding_h + 1;
    output_width = full_width + output_padding_w - 2 * padding_w;
    // Further checks keep forward() inside its buffers.
    if (input_width <= 0 || channels <= 0 || kernel_width <= 0 || stride_w <= 0 || padding_w < 0 ||
        output_padding_w < 0 || output_width <= 0 || !weights)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "conv_transpose2d geometry is invalid: input width %i, channels %i, kernel width %i, "
                                  "stride %i, padding %i, output padding %i",
                                  input_width, channels, kernel_width, stride_w, padding_w, output_padding_w);
    if (output_channels != channels)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "conv_transpose2d is depthwise: output_channels = %i must equal input channels = %i",
                                  output_channels, channels);
    // The output padding reads past the full width: those columns stay zero.
    row_width = full_width > output_width + padding_w ? full_width : output_width + padding_w;
    // For the example above, the row is max(17, 16 + 1) = 17 wide.
    row = alloc_floats(row_width);
}

vellamund_conv_transpose2d::~vellamund_conv_transpose2d() { dsp_free(row); }

void vellamund_conv_transpose2d::forward(const float* x, float* y) {
    kernels().transpose_conv_kernel(x, weights, y, row, channels, input_width, kernel_width, stride_w, padding_w,
                                    row_width, output_width);
}

// ------------------------------------------------------------ batch norm

vellamund_batch_norm::vellamund_batch_norm(const float* gamma_, const float* beta_, const float* running_mean_,
                                           const float* running_variance, int channels_, int height_, int width_)
    : gamma(gamma_),
      beta(beta_),
      running_mean(running_mean_),
      channels(channels_),
      height(height_),
      width(width_),
      plane(height_ * width_) {
    if (channels <= 0 || height <= 0 || width <= 0 || !gamma || !beta || !running_mean || !running_variance)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "batch_norm geometry is invalid: channels %i, height %i, width %i", channels, height,
                                  width);
    factor = alloc_floats(channels);
    // The gamma / sqrt(variance + eps) quotient is formed once, so the kernels need only the mean,
    // this factor and beta for each channel.
    for (int c = 0; c < channels; ++c) factor[c] = gamma[c] / std::sqrt(running_variance[c] + eps);
}

vellamund_batch_norm::~vellamund_batch_norm() { dsp_free(factor); }

void vellamund_batch_norm::forward(const float* x, float* y) {
    kernels().batch_norm_kernel(x, y, running_mean, factor, beta, channels, plane);
}

void vellamund_batch_norm::forward_relu(const float* x, float* y) {
    kernels().batch_norm_relu_kernel(x, y, running_mean, factor, beta, channels, plane);
}

// -------------------------------------------------------- grouped linear

vellamund_grouped_linear::vellamund_grouped_linear(const float* weights_, int input_size_, int output_size_,
                                                   int groups_)
    : weights(weights_), input_size(input_size_), output_size(output_size_), groups(groups_) {
    if (groups <= 0 || input_size <= 0 || output_size <= 0 || !weights)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "grouped_linear geometry is invalid: input_size %i, output_size %i, groups %i",
                                  input_size, output_size, groups);
    if (input_size % groups != 0)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "The input_size = %i must be divisible by groups = %i, ", input_size, groups);
    in_per_group = input_size / groups;
    // The division truncates. For example, output 10 with 3 groups gives 3 outputs per group, so
    // only 9 of the 10 are written.
    out_per_group = output_size / groups;
    // Scratch of in_per_group ints, handed to the kernel on every call.
    rows = alloc_ints(in_per_group);
}

vellamund_grouped_linear::~vellamund_grouped_linear() { delete[] rows; }

void vellamund_grouped_linear::forward2(const float* x, const float* u, float* y, float* v) {
    // When the groups do not cover output_size, the tail stays zero; without this clearing it
    // would keep stale values.
    if (output_size != groups * out_per_group) {
        std::memset(y, 0, sizeof(float) * static_cast<size_t>(output_size));
        std::memset(v, 0, sizeof(float) * static_cast<size_t>(output_size));
    }
    // Frames x and u go through the kernel together, so each group's weights are read once for
    // both.
    for (int g = 0; g < groups; ++g)
        kernels().skip_zero_matvec2(x + g * in_per_group, u + g * in_per_group, in_per_group,
                                    weights + static_cast<size_t>(g) * in_per_group * out_per_group, out_per_group,
                                    y + g * out_per_group, v + g * out_per_group, out_per_group, rows);
}

void vellamund_grouped_linear::forward(const float* x, float* y) {
    if (output_size != groups * out_per_group) std::memset(y, 0, sizeof(float) * static_cast<size_t>(output_size));
    // Inputs come after ReLU: zero rows are skipped.
    for (int g = 0; g < groups; ++g)
        kernels().skip_zero_matvec(x + g * in_per_group, in_per_group,
                                   weights + static_cast<size_t>(g) * in_per_group * out_per_group, out_per_group,
                                   y + g * out_per_group, out_per_group, rows);
}

// ------------------------------------------------------------------- GRU

vellamund_gru::vellamund_gru(int hidden_size_, int input_size_, const float* w_ir, const float* w_iz, const float* w_in,
                             const float* w_hr, const float* w_hz, const float* w_hn, const float* b_ir_,
                             const float* b_iz_, const float* b_in_, const float* b_hr_, const float* b_hz_,
                             const float* b_hn_)
    : hidden_size(hidden_size_),
      input_size(input_size_),
      W_ir(w_ir),
      W_iz(w_iz),
      W_in(w_in),
      W_hr(w_hr),
      W_hz(w_hz),
      W_hn(w_hn),
      b_ir(b_ir_),
      b_iz(b_iz_),
      b_in(b_in_),
      b_hr(b_hr_),
      b_hz(b_hz_),
      b_hn(b_hn_) {
    if (hidden_size <= 0)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "GRU hidden_size = %i must be positive",
                                  hidden_size);
    // Every weight table is read as hidden x hidden: another input size would
    // read past the tables.
    if (input_size != hidden_size)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                                  "GRU input_size = %i must equal hidden_size = %i", input_size, hidden_size);
    if (!W_ir || !W_iz || !W_in || !W_hr || !W_hz || !W_hn || !b_ir || !b_iz || !b_in || !b_hr || !b_hz || !b_hn)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "GRU parameter tables are null");
    // The block holds, in order: the two input copies, r, z, n and h, then 9 * H gate values.
    // Gates from 0 to 3H hold the first frame's input products, 3H to 6H the second frame's, and
    // 6H to 9H the hidden products.
    float* block = alloc_floats(15 * hidden_size);
    x_copy = block;
    u_copy = block + hidden_size;
    r = block + 2 * hidden_size;
    z = block + 3 * hidden_size;
    n = block + 4 * hidden_size;
    h = block + 5 * hidden_size;
    gates = block + 6 * hidden_size;
    // The hidden state starts at zero.
    std::memset(block, 0, sizeof(float) * 15 * static_cast<size_t>(hidden_size));
}

vellamund_gru::~vellamund_gru() { dsp_free(x_copy); }

void vellamund_gru::forward(const float* x, float* y) {
    const int H = hidden_size;
    // Products are formed from a private copy, so y may share storage with x.
    std::memcpy(x_copy, x, sizeof(float) * static_cast<size_t>(H));
    kernels().matvec_rows(W_ir, x_copy, gates, H, H, false);
    kernels().matvec_rows(W_iz, x_copy, gates + H, H, H, false);
    kernels().matvec_rows(W_in, x_copy, gates + 2 * H, H, H, false);
    step(gates, y, false);
}

void vellamund_gru::forward2(const float* x, const float* u, float* y, float* v) {
    const int H = hidden_size;
    std::memcpy(x_copy, x, sizeof(float) * static_cast<size_t>(H));
    // Both frames are copied before the first step writes y, so y may overlap u without changing
    // the second frame's input.
    std::memcpy(u_copy, u, sizeof(float) * static_cast<size_t>(H));
    float* gx = gates;
    float* gu = gates + 3 * H;
    kernels().matvec_rows2(W_ir, x_copy, u_copy, gx, gu, H, H);
    kernels().matvec_rows2(W_iz, x_copy, u_copy, gx + H, gu + H, H, H);
    kernels().matvec_rows2(W_in, x_copy, u_copy, gx + 2 * H, gu + 2 * H, H, H);
    // The second step reads the hidden weights in reverse, most recently
    // read first, so that what the cache kept of them is used.
    step(gx, y, false);
    // This step starts from the h that the first step left, just as a second forward() call would.
    step(gu, v, true);
}

void vellamund_gru::step(const float* input_products, float* y, bool reverse) {
    const int H = hidden_size;
    const float* g[6];
    float* hidden = gates + 6 * H;
    // The first three pointers are input products, and the last three are the hidden products
    // computed just below.
    for (int i = 0; i < 3; ++i) g[i] = input_products + i * H;
    for (int i = 0; i < 3; ++i) g[3 + i] = hidden + i * H;
    if (reverse) {
        kernels().matvec_rows(W_hn, h, hidden + 2 * H, H, H, true);
        kernels().matvec_rows(W_hz, h, hidden + H, H, H, true);
        kernels().matvec_rows(W_hr, h, hidden, H, H, true);
    } else {
        kernels().matvec_rows(W_hr, h, hidden, H, H, false);
        kernels().matvec_rows(W_hz, h, hidden + H, H, H, false);
        kernels().matvec_rows(W_hn, h, hidden + 2 * H, H, H, false);
    }
    // Biases follow the same order as g: reset, update and new, input side first.
    const float* bias[6] = {b_ir, b_iz, b_in, b_hr, b_hz, b_hn};
    kernels().gru_update(g, bias, r, z, n, h, H);
    std::memcpy(y, h, sizeof(float) * static_cast<size_t>(H));
}

// Only h is carried over. Everything else is rewritten on each call.
void vellamund_gru::copy_state_from(const vellamund_gru& other) {
    std::memcpy(h, other.h, sizeof(float) * static_cast<size_t>(hidden_size));
}

// ------------------------------------------------- unused layer types

vellamund_layer_norm::vellamund_layer_norm(const float* gamma_, const float* beta_) : gamma(gamma_), beta(beta_) {}

void vellamund_layer_norm::forward(const float* x, float* y) {
    float mean = 0.0f;
    for (int i = 0; i < size; ++i) mean += x[i];
    mean /= size;
    float ms = 0.0f;
    for (int i = 0; i < size; ++i) ms += (x[i] - mean) * (x[i] - mean);
    // The variance is the population variance over size values, with 1e-7 added before the square
    // root.
    const float d = std::sqrt(ms / size + 1e-7f);
    for (int i = 0; i < size; ++i) y[i] = (x[i] - mean) / d * gamma[i] + beta[i];
}

vellamund_linear::vellamund_linear(const float* weights_, const float* bias_, int input_size_, int output_size_)
    : weights(weights_), bias(bias_), input_size(input_size_), output_size(output_size_) {
    if (input_size <= 0 || output_size <= 0)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "linear sizes %i x %i are invalid",
                                  input_size, output_size);
    scratch = alloc_floats(output_size);
}

vellamund_linear::~vellamund_linear() { dsp_free(scratch); }

void vellamund_linear::forward(const float* x, float* y) {
    nn_matvec(x, input_size, y, output_size, scratch, weights, bias);
}

vellamund_linear_no_bias::vellamund_linear_no_bias(const float* weights_, int input_size_, int output_size_)
    : weights(weights_), input_size(input_size_), output_size(output_size_) {}

void vellamund_linear_no_bias::forward(const float* x, float* y) {
    nn_matvec(x, input_size, y, output_size, nullptr, weights, nullptr);
}

vellamund_lstm::vellamund_lstm(int input_size_, const float* W_x_, const float* W_h_, const float* bias_)
    : input_size(input_size_), W_x(W_x_), W_h(W_h_), bias(bias_) {
    if (input_size <= 0)
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE, "LSTM input_size = %i is invalid",
                                  input_size);
    // Gate blocks follow the order input, forget, cell, output, each gate_width wide.
    try {
        gates = alloc_floats(4 * gate_width);
        scratch = alloc_floats(4 * gate_width);
        h = alloc_floats(gate_width);
        c = alloc_floats(gate_width);
    } catch (...) {
        dsp_free(gates);
        dsp_free(scratch);
        dsp_free(h);
        throw;
    }
    // The hidden and cell states start at zero.
    std::memset(h, 0, sizeof(float) * gate_width);
    std::memset(c, 0, sizeof(float) * gate_width);
}

vellamund_lstm::~vellamund_lstm() {
    dsp_free(gates);
    dsp_free(scratch);
    dsp_free(h);
    dsp_free(c);
}

void vellamund_lstm::forward(const float* x, float* y) {
    const int G = 4 * gate_width;
    // nn_matvec gets no bias, so it adds onto these buffers, which must start at zero.
    std::memset(gates, 0, sizeof(float) * G);
    std::memset(scratch, 0, sizeof(float) * G);
    nn_matvec(x, input_size, gates, G, scratch, W_x, nullptr);
    nn_matvec(h, gate_width, scratch, G, nullptr, W_h, nullptr);
    // The input products, the hidden products and the bias sum into the pre-activations.
    for (int i = 0; i < G; ++i) gates[i] += scratch[i] + bias[i];
    float* gi = gates;
    float* gf = gates + gate_width;
    float* gg = gates + 2 * gate_width;
    float* go = gates + 3 * gate_width;
    // The cell candidate gg is not passed through the sigmoid; it goes through tanh in the loop
    // below.
    nn_sigmoid(gi, gi, gate_width);
    nn_sigmoid(gf, gf, gate_width);
    nn_sigmoid(go, go, gate_width);
    for (int i = 0; i < gate_width; ++i) {
        c[i] = gf[i] * c[i] + gi[i] * std::tanh(gg[i]);
        h[i] = go[i] * std::tanh(c[i]);
    }
    std::memcpy(y, h, sizeof(float) * gate_width);
}
