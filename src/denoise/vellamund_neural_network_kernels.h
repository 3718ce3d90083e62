// The neural network layers' kernels, one table per instruction-set level
// (see dsp/primitives/vellamund_cpu_level.h): matrix-vector products,
// convolutions, activations and the recurrent update.
#pragma once

#include "dsp/primitives/vellamund_cpu_level.h"

// Every member is a function pointer, so callers reach each kernel through a table rather than
// calling it directly, and a table built for a level has to set each pointer that its callers use.
struct vellamund_nn_kernels {
    void (*matvec_rows)(const float* W, const float* x, float* out, int rows, int n, bool descending);
    // Shares W, rows and n with matvec_rows but takes two inputs, x and u, each with its own
    // output, out_x and out_u, and has no descending flag.
    void (*matvec_rows2)(const float* W, const float* x, const float* u, float* out_x, float* out_u, int rows, int n);
    void (*axpy)(const float* x, float a, float* y, int n);
    void (*skip_zero_matvec)(const float* x, int n_in, const float* w, int stride, float* y, int n_out, int* rows);
    // Paired form of skip_zero_matvec, where x and u share n_in, w, stride, n_out and rows and
    // write into y and v.
    void (*skip_zero_matvec2)(const float* x, const float* u, int n_in, const float* w, int stride, float* y, float* v,
                              int n_out, int* rows);
    void (*row_convolution)(const float* p, int padded_width, const float* w, float* y, int cin, int kw, int stride,
                            int width);
    void (*depthwise_rows3)(const float* x, int input_width, const float* w, float* y, int channels, int out_per_group,
                            int stride, int width);
    void (*single_channel_rows3x3)(const float* padded, int padded_width, int padded_plane, const float* w, float* y,
                                   int channels, int out_per_group, int width);
    void (*single_channel_convolution)(const float* p, int padded_width, const float* w, float* y, int kh, int kw,
                                       int stride, int width);
    void (*temporal_rows4)(const float* h, int plane, const float* w, int w_stride, int cin, int kh, float* y,
                           int width);
    void (*temporal_row)(const float* h, int plane, const float* w, int cin, int kh, float* y, int width);
    // ahead is passed by address together with the ahead_end bound, so the kernel can change the
    // caller's position, and that change stays after the call returns.
    void (*pointwise_group)(const float* x, const float* w, float* y, int cin, int cout, int width, const char** ahead,
                            const char* ahead_end);
    void (*transpose_conv_kernel)(const float* x, const float* weights, float* y, float* row, int channels,
                                  int input_width, int kernel_width, int stride, int padding, int row_width,
                                  int output_width);
    void (*sigmoid_kernel)(const float* src, float* dst, int n);
    void (*tanh_kernel)(const float* src, float* dst, int n);
    void (*relu_kernel)(const float* src, float* dst, int n);
    void (*batch_norm_kernel)(const float* x, float* y, const float* mean, const float* factor, const float* beta,
                              int channels, int plane);
    void (*transpose_kernel)(const float* src, float* dst, int rows, int cols);
    // g and bias are arrays of pointers, so one call receives several separate gate arrays, while
    // r, z, n and h are non-const and the kernel may write any of them.
    void (*gru_update)(const float* const* g, const float* const* bias, float* r, float* z, float* n, float* h,
                       int size);
    // Takes exactly the parameters of batch_norm_kernel, so a layer can switch between the two
    // entries without changing its call.
    void (*batch_norm_relu_kernel)(const float* x, float* y, const float* mean, const float* factor, const float* beta,
                                   int channels, int plane);
};

VLM_DECLARE_KERNELS(vellamund_nn_kernels, nn_kernels)
