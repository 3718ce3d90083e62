// Layer library against naive references, and construction errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/vellamund_exception.h"
#include "vellamund.h"
#include "denoise/vellamund_neural_network.h"
#include "denoise/vellamund_neural_network_kernels.h"

#include "../cpu_level_test_support.h"

namespace {

// A fixed seed into mt19937 makes each vector reproducible, and two calls with the same seed give
// the same values, so two layers can be built from identical weights; values lie in [-scale,
// scale).
std::vector<float> random_vector(size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Plain cross-correlation with frequency padding kw/2, time padding, stride
// and groups; only the first output row.
std::vector<float> naive_conv(const std::vector<float>& x, const std::vector<float>& w, int h, int width, int cin,
                              int kh, int kw, int stride, int cout, int tpb, int tpa, int groups) {
    // Frequency padding is kw / 2 on each side and the output width follows the usual formula:
    // width 32, kw 3, stride 2 gives pw = 34 and ow = 31 / 2 + 1 = 16, the width the strided edge
    // test expects.
    const int pad = kw / 2;
    const int ph = h + tpb + tpa;
    const int pw = width + 2 * pad;
    const int ow = (pw - kw) / stride + 1;
    // Output channel o belongs to group o / opg and reads only that group's ipg input channels, g
    // * ipg to g * ipg + ipg - 1.
    const int ipg = cin / groups, opg = cout / groups;
    (void)ph;
    std::vector<float> y(static_cast<size_t>(cout) * ow, 0.0f);
    for (int o = 0; o < cout; ++o) {
        const int g = o / opg;
        for (int m = 0; m < ow; ++m) {
            // Sums run in double so the reference's own rounding stays far below the 1e-4
            // tolerance the layers are held to.
            double s = 0.0;
            for (int c = 0; c < ipg; ++c)
                for (int r = 0; r < kh; ++r)
                    for (int k = 0; k < kw; ++k) {
                        // Only output row 0 is computed, so kernel row r meets input row r - tpb;
                        // taps that land in time or frequency padding add nothing and are skipped.
                        const int row = r - tpb;
                        const int col = m * stride + k - pad;
                        if (row < 0 || row >= h || col < 0 || col >= width) continue;
                        // Weights are laid out [output][input in group][row][column] and inputs
                        // [channel][row][column].
                        s += static_cast<double>(w[((o * ipg + c) * kh + r) * kw + k]) *
                             x[((g * ipg + c) * h + row) * width + col];
                    }
            y[o * ow + m] = static_cast<float>(s);
        }
    }
    return y;
}

// The fields follow the order of the vellamund_conv2d constructor's arguments, with the weights
// passed between cin and kh.
struct conv_case {
    const char* name;
    int h, width, cin, kh, kw, stride, cout, tpb, tpa, groups;
};

// Passes only when f throws a vellamund_exception with code VLM_ERROR_INVALID_VALUE and exactly
// this message; no throw is a failure, and any other exception type propagates out of the test.
template <typename F>
void expect_throws_with(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const vellamund_exception& e) {
        EXPECT_EQ(e.get_code(), VLM_ERROR_INVALID_VALUE);
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace

// Runs once for each parameter VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL supplies at the end of the file.
class DfnNeuralNetwork : public vellamund_cpu_level_test {};

TEST_P(DfnNeuralNetwork, ConvolutionMatchesNaiveReferenceOverGeometries) {
    const conv_case cases[] = {
        {"erb input 3x3", 3, 32, 1, 3, 3, 1, 64, 0, 0, 1},
        {"complex input 3x3, 2 groups", 3, 96, 2, 3, 3, 1, 64, 0, 0, 2},
        {"depthwise 1x3 stride 2 on 32", 1, 32, 64, 1, 3, 2, 64, 0, 0, 64},
        {"depthwise 1x3 stride 2 on 96", 1, 96, 64, 1, 3, 2, 64, 0, 0, 64},
        {"depthwise 1x3 stride 1", 1, 8, 64, 1, 3, 1, 64, 0, 0, 64},
        {"pointwise 64 to 64", 1, 48, 64, 1, 1, 1, 64, 0, 0, 1},
        {"depthwise pointwise", 1, 16, 64, 1, 1, 1, 64, 0, 0, 64},
        {"64 to 1, 1x3", 1, 32, 64, 1, 3, 1, 1, 0, 0, 1},
        {"temporal 5x1, 2 groups", 5, 96, 64, 5, 1, 1, 10, 0, 0, 2},
        {"pointwise 10 to 10", 1, 96, 10, 1, 1, 1, 10, 0, 0, 1},
        {"generic 2x5 stride 3 with time padding", 1, 20, 4, 2, 5, 3, 6, 1, 0, 2},
        {"generic 3x3 with 2 inputs per group", 3, 12, 4, 3, 3, 1, 2, 0, 0, 2},
        {"pointwise 64 to 64 on 8", 1, 8, 64, 1, 1, 1, 64, 0, 0, 1},
        {"pointwise 8 to 6 on 27", 1, 27, 8, 1, 1, 1, 6, 0, 0, 1},
        {"single row 1x5, 2 groups, on 21", 1, 21, 4, 1, 5, 1, 6, 0, 0, 2},
        {"single row 1x3 stride 2 on 17", 1, 17, 3, 1, 3, 2, 3, 0, 0, 3},
        {"single channel 3x5 on 13", 3, 13, 1, 3, 5, 1, 5, 0, 0, 1},
        // Column tails and edges of the vector paths.
        {"depthwise 1x3 stride 1 on 40", 1, 40, 16, 1, 3, 1, 16, 0, 0, 16},
        {"depthwise 1x3 stride 2 on 50", 1, 50, 8, 1, 3, 2, 8, 0, 0, 8},
        {"1x3, one input and two outputs per group, on 24", 1, 24, 2, 1, 3, 1, 4, 0, 0, 2},
        {"single channel 3x3 on 21", 3, 21, 1, 3, 3, 1, 4, 0, 0, 1},
        {"pointwise 12 to 9 on 27", 1, 27, 12, 1, 1, 1, 9, 0, 0, 1},
        {"temporal 3x1 on 40, 4 outputs per group", 3, 40, 4, 3, 1, 1, 8, 0, 0, 2},
    };
    // Each tensor takes the next seed, so inputs and weights differ from case to case yet every
    // run repeats the same values.
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto x = random_vector(static_cast<size_t>(c.cin) * c.h * c.width, seed++);
        // Weights count cout * (cin / groups) * kh * kw: each output sees only its own group's
        // inputs.
        const auto w = random_vector(static_cast<size_t>(c.cout) * (c.cin / c.groups) * c.kh * c.kw, seed++);
        vellamund_conv2d layer(c.h, c.width, c.cin, w.data(), c.kh, c.kw, c.stride, c.cout, c.tpb, c.tpa, c.groups);
        const auto ref = naive_conv(x, w, c.h, c.width, c.cin, c.kh, c.kw, c.stride, c.cout, c.tpb, c.tpa, c.groups);
        // The layer's own output width must agree with the reference formula before any values are
        // compared.
        ASSERT_EQ(static_cast<size_t>(layer.get_output_width()) * c.cout, ref.size());
        // Prefilled with 123 so an output the layer fails to write shows up as a mismatch instead
        // of passing by chance.
        std::vector<float> y(ref.size(), 123.0f);
        layer.forward(x.data(), y.data());
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(y[i], ref[i], 1e-4f) << "index " << i;
        // forward_temporal is checked only for kernels one column wide and several rows tall, the
        // temporal cases, and must match the same reference; 5 is the prefill it must overwrite.
        if (c.kw == 1 && c.kh > 1) {
            std::vector<float> t(ref.size(), 5.0f);
            layer.forward_temporal(x.data(), t.data());
            for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(t[i], ref[i], 1e-4f) << "temporal index " << i;
        }
    }
}

// Input values are index + 1, so y[5] reads indices 9, 10, 11 (values 10, 11, 12), and y[15] reads
// 29, 30, 31: with 32 inputs the last column still lies inside, so only column 0 touches padding.
TEST_P(DfnNeuralNetwork, StridedConvolutionSeesPaddingAtTheEdge) {
    // Output column m reads inputs 2m-1, 2m, 2m+1; column 0's first tap is padding.
    const float w[3] = {1.0f, 10.0f, 100.0f};
    std::vector<float> x(32);
    for (int i = 0; i < 32; ++i) x[i] = static_cast<float>(i + 1);
    // One row of 32 columns, one channel, a 1x3 kernel, stride 2, one output, no time padding, one
    // group.
    vellamund_conv2d layer(1, 32, 1, w, 1, 3, 2, 1, 0, 0, 1);
    ASSERT_EQ(layer.get_output_width(), 16);
    std::vector<float> y(16);
    layer.forward(x.data(), y.data());
    EXPECT_FLOAT_EQ(y[0], 10.0f * 1 + 100.0f * 2);
    EXPECT_FLOAT_EQ(y[5], 1.0f * 10 + 10.0f * 11 + 100.0f * 12);
    EXPECT_FLOAT_EQ(y[15], 1.0f * 30 + 10.0f * 31 + 100.0f * 32);
}

// The reference scatters each input m through kernel tap k to output j = stride * m + k - padding
// and applies channel c's taps only to channel c; the layer must produce the same sums gathered
// per output.
TEST_P(DfnNeuralNetwork, TransposedConvolutionMatchesScatterReference) {
    struct tconv_case {
        int width, kernel, stride, padding, output_padding;
    };
    // The model's layers (width 8 and 16, doubled) and other geometries.
    const tconv_case cases[] = {{8, 3, 2, 1, 1}, {16, 3, 2, 1, 1}, {5, 4, 2, 1, 0}, {6, 5, 3, 2, 2},
                                {7, 3, 1, 1, 0}, {8, 3, 2, 0, 1},  {9, 3, 2, 1, 0}};
    for (const auto& t : cases) {
        SCOPED_TRACE(::testing::Message() << "width " << t.width << " kernel " << t.kernel << " stride " << t.stride
                                          << " padding " << t.padding << " output padding " << t.output_padding);
        const int C = 64;
        const auto x = random_vector(static_cast<size_t>(C) * t.width, 40 + t.width);
        const auto w = random_vector(static_cast<size_t>(C) * t.kernel, 50 + t.width);
        vellamund_conv_transpose2d layer(1, t.width, C, w.data(), 1, t.kernel, 0, t.padding, 0, t.output_padding, 1,
                                         t.stride, C);
        // For {8, 3, 2, 1, 1}: (8 - 1) * 2 + 3 - 2 + 1 = 16, twice the input width; {16, 3, 2, 1,
        // 1} gives 32.
        const int out = (t.width - 1) * t.stride + t.kernel - 2 * t.padding + t.output_padding;
        ASSERT_EQ(layer.get_output_width(), out);
        // Prefilled so an output position that no tap reaches, and that the layer leaves
        // unwritten, fails the comparison.
        std::vector<float> y(static_cast<size_t>(C) * out, 123.0f);
        layer.forward(x.data(), y.data());
        for (int c = 0; c < C; ++c)
            for (int j = 0; j < out; ++j) {
                double s = 0.0;  // every (m, k) with stride * m + k - padding = j
                for (int m = 0; m < t.width; ++m)
                    for (int k = 0; k < t.kernel; ++k)
                        if (t.stride * m + k - t.padding == j)
                            s += static_cast<double>(w[c * t.kernel + k]) * x[c * t.width + m];
                ASSERT_NEAR(y[c * out + j], s, 1e-5) << c << "," << j;
            }
    }
}

// Two channels of three values: y = (x - mean) * gamma / sqrt(var + 1e-5) + beta, so channel 0
// maps 1 to 0.5 and 3 to about 2.81.
TEST_P(DfnNeuralNetwork, BatchNormUsesRunningStatistics) {
    const float gamma[2] = {2.0f, 1.0f}, beta[2] = {0.5f, -1.0f}, mean[2] = {1.0f, 0.0f}, var[2] = {3.0f, 0.0f};
    vellamund_batch_norm bn(gamma, beta, mean, var, 2, 1, 3);
    std::vector<float> x = {1, 2, 3, 4, 5, 6};
    bn.forward(x.data(), x.data());  // in place
    // Channel 1's factor is about 316.2, so x = 4 becomes about 1263.9; the looser 1e-2 tolerance
    // suits values that large.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], (i + 1 - 1.0f) * 2.0f / std::sqrt(3.0f + 1e-5f) + 0.5f, 1e-6);
    // Zero variance: the factor is gamma / sqrt(eps).
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[3 + i], (i + 4) / std::sqrt(1e-5f) - 1.0f, 1e-2);
}

// Weights run [group][input in group][output in group]: for {30, 21, 3} each group maps 10 inputs
// to 7 outputs through 70 weights, and in * out / groups weights are needed in all.
TEST_P(DfnNeuralNetwork, GroupedLinearIsBlockDiagonal) {
    struct linear_case {
        int in, out, groups;
    };
    // The embedding's widest layer, the deep-filter output layer (120 outputs
    // per group: 64, 32 and three of 8), 32 per group, and a scalar one.
    const linear_case cases[] = {{3072, 512, 8}, {256, 960, 8}, {1024, 256, 8}, {30, 21, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in << " to " << c.out << " in " << c.groups << " groups");
        const int in = c.in, out = c.out, groups = c.groups;
        const auto w = random_vector(static_cast<size_t>(in) * out / groups, 7, 0.1f);
        auto x = random_vector(in, 8);
        for (int i = 0; i < in; i += 5) x[i] = 0.0f;  // zero inputs are skipped, not mis-summed
        auto u = random_vector(in, 9);
        for (int i = 0; i < in; i += 3) u[i] = 0.0f;    // another zero pattern for the paired call
        for (int i = 0; i < in; i += 15) u[i] = -0.0f;  // a negative zero is a zero too
        vellamund_grouped_linear layer(w.data(), in, out, groups);
        // forward2 runs x and u through the same weights in one call; its first result must equal
        // what forward gives for x, its second the reference sum for u.
        std::vector<float> y(out), y2(out), v2(out);
        layer.forward(x.data(), y.data());
        layer.forward2(x.data(), u.data(), y2.data(), v2.data());
        const int ipg = in / groups, opg = out / groups;
        for (int g = 0; g < groups; ++g)
            for (int k = 0; k < opg; ++k) {
                double s = 0.0, t = 0.0;  // group g reads inputs ipg*g.. and writes outputs opg*g..
                for (int j = 0; j < ipg; ++j) {
                    s += static_cast<double>(x[g * ipg + j]) * w[(static_cast<size_t>(g) * ipg + j) * opg + k];
                    t += static_cast<double>(u[g * ipg + j]) * w[(static_cast<size_t>(g) * ipg + j) * opg + k];
                }
                ASSERT_NEAR(y[g * opg + k], s, 1e-4) << g << "," << k;
                ASSERT_NEAR(y2[g * opg + k], s, 1e-4) << "paired, first " << g << "," << k;
                ASSERT_NEAR(v2[g * opg + k], t, 1e-4) << "paired, second " << g << "," << k;
            }
    }
}

// The reference cell is r = sigma(W0 x + b0 + W3 h + b3), z = sigma(W1 x + b1 + W4 h + b4), n =
// tanh(W2 x + b2 + r * (W5 h + b5)), h' = (1 - z) * n + z * h, with row-major H x H weights and h
// starting at zero.
TEST_P(DfnNeuralNetwork, GruMatchesReferenceAndKeepsState) {
    // 16 and 48: rows eight at a time; 20 and 24: rows one by one.
    for (const int H : {16, 20, 24, 48}) {
        SCOPED_TRACE(::testing::Message() << "hidden size " << H);
        std::vector<std::vector<float>> W, b;
        for (int i = 0; i < 6; ++i) W.push_back(random_vector(H * H, 100 + i, 0.4f));
        for (int i = 0; i < 6; ++i) b.push_back(random_vector(H, 200 + i, 0.2f));
        vellamund_gru gru(H, H, W[0].data(), W[1].data(), W[2].data(), W[3].data(), W[4].data(), W[5].data(),
                          b[0].data(), b[1].data(), b[2].data(), b[3].data(), b[4].data(), b[5].data());
        // The same cell run two steps per call.
        vellamund_gru paired(H, H, W[0].data(), W[1].data(), W[2].data(), W[3].data(), W[4].data(), W[5].data(),
                             b[0].data(), b[1].data(), b[2].data(), b[3].data(), b[4].data(), b[5].data());
        std::vector<double> h(H, 0.0);
        auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        std::vector<float> pending, paired_y;
        for (int step = 0; step < 6; ++step) {
            const auto x = random_vector(H, 300 + step);
            std::vector<float> y(x);
            gru.forward(y.data(), y.data());  // in place
            // Even steps only stash their input; odd steps feed both stashed and current inputs to
            // forward2, so after each odd step the paired cell has seen the same sequence as gru.
            if (step % 2 == 0) {
                pending = x;
            } else {
                std::vector<float> first(pending), second(x);
                paired.forward2(first.data(), second.data(), first.data(), second.data());  // in place
                paired_y = first;
                paired_y.insert(paired_y.end(), second.begin(), second.end());
            }
            std::vector<double> nh(H);
            for (int i = 0; i < H; ++i) {
                double a[6] = {0, 0, 0, 0, 0, 0};
                for (int j = 0; j < H; ++j) {
                    for (int g = 0; g < 3; ++g) a[g] += W[g][i * H + j] * x[j];
                    for (int g = 3; g < 6; ++g) a[g] += W[g][i * H + j] * h[j];
                }
                const double r = sig(a[0] + b[0][i] + a[3] + b[3][i]);
                const double z = sig(a[1] + b[1][i] + a[4] + b[4][i]);
                const double n = std::tanh(a[2] + b[2][i] + r * (a[5] + b[5][i]));
                nh[i] = (1 - z) * n + z * h[i];
            }
            if (step % 2 == 1) {
                // Before h takes nh, h holds the state after the even step, which is what the
                // first half of the paired output must equal; the second half is checked against
                // the new state below.
                for (int i = 0; i < H; ++i) ASSERT_NEAR(paired_y[i], h[i], 1e-5) << "paired, first of step " << step;
            }
            h = nh;
            for (int i = 0; i < H; ++i) ASSERT_NEAR(y[i], h[i], 1e-5) << "step " << step;
            if (step % 2 == 1) {
                for (int i = 0; i < H; ++i) ASSERT_NEAR(paired_y[H + i], h[i], 1e-5) << "paired, step " << step;
            }
        }
    }
}

TEST_P(DfnNeuralNetwork, GruWithoutRecurrentWeightsHalvesItsState) {
    // Only W_in is non-zero: with zero input r = z = 0.5 and n = 0, so h halves.
    const int H = 256;
    std::vector<float> zeros(H * H, 0.0f), identity(H * H, 0.0f);
    for (int i = 0; i < H; ++i) identity[i * H + i] = 1.0f;
    const float* z = zeros.data();
    // The identity matrix goes in the third place, the input weights of n; every other weight and
    // bias is zero.
    vellamund_gru gru(H, H, z, z, identity.data(), z, z, z, z, z, z, z, z, z);
    std::vector<float> x(H, 1.0f), y(H);
    gru.forward(x.data(), y.data());
    // With x = 1 and zero biases, r = z = sigmoid(0) = 0.5 and n = tanh(1), so h = 0.5 * tanh(1) +
    // 0.5 * 0, about 0.381.
    EXPECT_NEAR(y[7], 0.5f * std::tanh(1.0f), 1e-6);
    std::fill(x.begin(), x.end(), 0.0f);
    float expected = y[7];
    for (int step = 0; step < 4; ++step) {
        gru.forward(x.data(), y.data());
        expected *= 0.5f;
        EXPECT_FLOAT_EQ(y[7], expected);
    }
}

// The row products take eight rows at a time and the rows past the last
// whole eight one by one; a level steps through each row at its own width.
// Every row must come out the same either way, bit for bit (the network's
// results may not depend on where a row falls), and near the exact sum.
TEST_P(DfnNeuralNetwork, RowProductsSumEveryRowAlike) {
    // VLM_KERNELS(nn_kernels) gives the kernel set under test; its row products are called
    // directly here, without a layer around them.
    const vellamund_nn_kernels& k = VLM_KERNELS(nn_kernels);
    for (const int n : {16, 48, 256, 512}) {
        SCOPED_TRACE("row length " + std::to_string(n));
        // Magnitudes over six decades, so that another order of the sums
        // rounds differently.
        std::vector<float> x = random_vector(n, 3), u = random_vector(n, 4);
        // Scales cycle through 10^-3 to 10^3 over j % 7, so a different summation order would show
        // in the last bits.
        for (int j = 0; j < n; ++j) x[j] *= std::pow(10.0f, float(j % 7) - 3.0f);
        const std::vector<float> block = random_vector(size_t(8) * n, 5);
        for (int r = 0; r < 8; ++r) {
            SCOPED_TRACE("row " + std::to_string(r));
            // Rows 0-7, then row r again as a ninth row, summed alone.
            std::vector<float> w(block);
            w.insert(w.end(), block.begin() + size_t(r) * n, block.begin() + size_t(r + 1) * n);
            std::vector<float> up(9), down(9), out_x(9), out_u(9), alone_u(9);
            // Setting the final flag either way must not change any row, and matvec_rows2 must
            // give for x and for u exactly what separate single products give.
            k.matvec_rows(w.data(), x.data(), up.data(), 9, n, false);
            k.matvec_rows(w.data(), x.data(), down.data(), 9, n, true);
            k.matvec_rows2(w.data(), x.data(), u.data(), out_x.data(), out_u.data(), 9, n);
            k.matvec_rows(w.data(), u.data(), alone_u.data(), 9, n, false);
            EXPECT_EQ(up[8], up[r]);
            EXPECT_EQ(out_u[8], out_u[r]);
            for (int i = 0; i < 9; ++i) {
                EXPECT_EQ(down[i], up[i]) << "row " << i;
                EXPECT_EQ(out_x[i], up[i]) << "row " << i;
                EXPECT_EQ(out_u[i], alone_u[i]) << "row " << i;
            }
            // size sums the magnitudes of the products, so the 1e-6 * size tolerance scales with
            // how much the row's terms cancel.
            double exact = 0.0, size = 0.0;
            for (int j = 0; j < n; ++j) {
                exact += double(w[size_t(r) * n + j]) * x[j];
                size += std::fabs(double(w[size_t(r) * n + j]) * x[j]);
            }
            EXPECT_NEAR(up[r], exact, 1e-6 * size);
        }
    }
}

// Both inputs' products over the rows either one needs: each result must
// equal the product that skips only its own zeros, bit for bit, for output
// counts that end in every step of the kernels (whole blocks, half blocks,
// eight or four outputs, single ones).
TEST_P(DfnNeuralNetwork, PairedSkipZeroProductsEqualSingleOnes) {
    const vellamund_nn_kernels& k = VLM_KERNELS(nn_kernels);
    const int n_in = 40;
    std::vector<float> x = random_vector(n_in, 6), u = random_vector(n_in, 7);
    // Zeros as a ReLU leaves them, in different rows for each input, and a
    // row both skip.
    for (int j = 0; j < n_in; ++j) {
        if (j % 3 == 0) x[j] = 0.0f;
        if (j % 4 == 1) u[j] = -0.0f;
    }
    x[9] = u[9] = 0.0f;
    for (const int n_out : {1, 7, 8, 12, 20, 36, 64, 100, 136}) {
        SCOPED_TRACE("outputs " + std::to_string(n_out));
        // The stride is three more than the output count, so each weight row carries unused
        // columns and the kernel must step by the stride, not by n_out.
        const int stride = n_out + 3;
        const std::vector<float> w = random_vector(size_t(n_in) * stride, 8);
        std::vector<float> y(n_out), v(n_out), y_alone(n_out), v_alone(n_out);
        std::vector<int> rows(n_in);
        // Weights are laid out w[j * stride + o], one row per input; rows is a scratch array of
        // n_in ints shared by the three calls.
        k.skip_zero_matvec2(x.data(), u.data(), n_in, w.data(), stride, y.data(), v.data(), n_out, rows.data());
        k.skip_zero_matvec(x.data(), n_in, w.data(), stride, y_alone.data(), n_out, rows.data());
        k.skip_zero_matvec(u.data(), n_in, w.data(), stride, v_alone.data(), n_out, rows.data());
        for (int o = 0; o < n_out; ++o) {
            EXPECT_EQ(y[o], y_alone[o]) << "output " << o;
            EXPECT_EQ(v[o], v_alone[o]) << "output " << o;
            // The exact double sum over every input, zeros included, bounds the result; skipping a
            // zero row changes nothing in exact arithmetic.
            double exact = 0.0;
            for (int j = 0; j < n_in; ++j) exact += double(x[j]) * w[size_t(j) * stride + o];
            EXPECT_NEAR(y[o], exact, 1e-5);
        }
    }
}

// nn_gcd(7, 0) is 7: a zero second argument returns the first.
TEST_P(DfnNeuralNetwork, SmallFunctions) {
    EXPECT_EQ(nn_gcd(64, 1), 1);
    EXPECT_EQ(nn_gcd(2, 64), 2);
    EXPECT_EQ(nn_gcd(64, 10), 2);
    EXPECT_EQ(nn_gcd(64, 64), 64);
    EXPECT_EQ(nn_gcd(7, 0), 7);
    const float src[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3
    float dst[6];
    // A 2 x 3 row-major source becomes 3 x 2: dst[i * 2 + r] = src[r * 3 + i], so {1,2,3,4,5,6}
    // reads out as {1,4,2,5,3,6}.
    nn_transpose(src, dst, 2, 3);
    const float expect[6] = {1, 4, 2, 5, 3, 6};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(dst[i], expect[i]);
    float v[4] = {-1.0f, 0.0f, 2.0f, -0.0f};
    nn_relu(v, v, 4);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[2], 2.0f);
    float s[3] = {0.0f, 30.0f, -30.0f};
    // At 30 the exact sigmoid differs from 1 by about 9.4e-14, below half a float step at 1, so
    // the result must be exactly 1.0f; at -30 it is about 9.4e-14.
    nn_sigmoid(s, s, 3);
    EXPECT_EQ(s[0], 0.5f);
    EXPECT_EQ(s[1], 1.0f);
    EXPECT_NEAR(s[2], 0.0f, 1e-12);
}

TEST_P(DfnNeuralNetwork, SigmoidAndTanhAreWithinRoundingOfExactValues) {
    // A dense sweep across both branches of tanh and the clamped ends of the
    // exponential; an odd length also exercises the short tail.
    std::vector<float> x;
    // About 46000 points from -30 to 30, then dense points within 0.01 of zero, where tanh is
    // small and any absolute error becomes a large relative one.
    for (float v = -30.0f; v <= 30.0f; v += 0.0013f) x.push_back(v);
    for (float v = -0.01f; v <= 0.01f; v += 3.1e-6f) x.push_back(v);
    x.push_back(0.625f);
    x.push_back(-0.625f);
    // If the count came out a multiple of eight one more point is appended, so the length never
    // divides evenly into groups of eight.
    if (x.size() % 8 == 0) x.push_back(0.3f);
    std::vector<float> sig(x.size()), th(x.size());
    nn_sigmoid(x.data(), sig.data(), static_cast<int>(x.size()));
    nn_tanh(x.data(), th.data(), static_cast<int>(x.size()));
    double worst_sigmoid = 0.0, worst_tanh = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double s = 1.0 / (1.0 + std::exp(-static_cast<double>(x[i])));
        const double t = std::tanh(static_cast<double>(x[i]));
        // Errors are relative to the exact value, so sigmoid's tiny outputs near -30 must be as
        // accurate, in proportion, as values near 1.
        worst_sigmoid = std::max(worst_sigmoid, std::fabs(sig[i] - s) / s);
        // tanh is zero only at zero, where no relative error exists; the result there must be
        // exactly zero.
        if (t != 0.0) {
            worst_tanh = std::max(worst_tanh, std::fabs(th[i] - t) / std::fabs(t));
        } else {
            EXPECT_EQ(th[i], 0.0f);
        }
    }
    // Two units in the last place (2^-23 relative each): float rounding.
    EXPECT_LT(worst_sigmoid, 2.4e-7);
    EXPECT_LT(worst_tanh, 2.4e-7);
    // NaN must stay NaN; infinities and plus or minus 100 must saturate to exactly plus or minus 1
    // for tanh, while sigmoid at -100 is about 3.7e-44, a float subnormal, hence the 1e-37 bound.
    const float special[6] = {std::nanf(""), INFINITY, -INFINITY, 0.0f, 100.0f, -100.0f};
    float out[6];
    nn_tanh(special, out, 6);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], -1.0f);
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_EQ(out[4], 1.0f);
    EXPECT_EQ(out[5], -1.0f);
    nn_sigmoid(special, out, 6);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_LT(out[2], 1e-37f);
    EXPECT_EQ(out[3], 0.5f);
    EXPECT_EQ(out[4], 1.0f);
    EXPECT_LT(out[5], 1e-37f);
}

// Each bad geometry must be refused with VLM_ERROR_INVALID_VALUE and an exact message; the shared
// zero weights are only a pointer to hand the constructors.
TEST_P(DfnNeuralNetwork, ConstructionRejectsBadGeometry) {
    const std::vector<float> w(4096, 0.0f);
    const float* p = w.data();
    // 100 inputs do not split into 8 groups, since 100 % 8 = 4.
    expect_throws_with([&] { vellamund_grouped_linear(p, 100, 64, 8); },
                       "The input_size = 100 must be divisible by groups = 8, ");
    expect_throws_with([&] { vellamund_conv_transpose2d(2, 8, 4, p, 1, 3, 0, 1, 0, 1, 1, 2, 4); },
                       "input_dim_1 is 2, must be 1");
    expect_throws_with([&] { vellamund_conv_transpose2d(1, 8, 4, p, 3, 3, 0, 1, 0, 1, 1, 2, 4); },
                       "kernel_dim_1 is 3, must be 1");
    expect_throws_with([&] { vellamund_conv_transpose2d(1, 8, 4, p, 1, 3, 0, 1, 1, 1, 1, 2, 4); },
                       "out_pad_1 is 1, must be < stride_1 = 1");
    expect_throws_with([&] { vellamund_conv_transpose2d(1, 8, 4, p, 1, 3, 0, 1, 0, 2, 1, 2, 4); },
                       "out_pad_2 is 2, must be < stride_2 = 2");
    // Used to abort the host (convolution) or read out of bounds (GRU).
    expect_throws_with([&] { vellamund_conv2d(1, 8, 6, p, 1, 3, 1, 4, 0, 0, 4); },
                       "conv2d input_channels = 6 and output_channels = 4 must be divisible by groups = 4");
    // Width 2 padded by 5 / 2 = 2 on each side gives 6 columns, but one row cannot hold a kernel
    // three rows tall.
    expect_throws_with([&] { vellamund_conv2d(1, 2, 1, p, 3, 5, 1, 1, 0, 0, 1); },
                       "conv2d kernel 3x5 does not fit the padded input 1x6");
    // A stride of 0 must throw, as must groups = 0 on the next line; only the exception type is
    // checked for these two.
    EXPECT_THROW(vellamund_conv2d(1, 8, 4, p, 1, 3, 0, 4, 0, 0, 1), vellamund_exception);
    EXPECT_THROW(vellamund_conv2d(1, 8, 4, p, 1, 3, 1, 4, 0, 0, 0), vellamund_exception);
    // The cell requires input_size equal to hidden_size, so 32 inputs against 16 hidden units must
    // throw.
    expect_throws_with([&] { vellamund_gru(16, 32, p, p, p, p, p, p, p, p, p, p, p, p); },
                       "GRU input_size = 32 must equal hidden_size = 16");
}

VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL(DfnNeuralNetwork);
