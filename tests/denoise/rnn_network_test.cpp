// The denoiser's int8 layers and activations against a double-precision
// reference, and the built-in model against the golden vectors its exporter
// wrote (tools/train/rnn/export.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "denoise/vellamund_rnn_network.h"

// These two symbols bracket the embedded model's int8 values. Their difference is the value count
// checked below.
extern "C" const int8_t vellamund_rnn_model_data[];
extern "C" const int8_t vellamund_rnn_model_data_end[];

namespace {

// Double-precision reference for the activations. tanh and sigmoid map to their functions, and any
// other code, including 7 in the dense test, falls through to ReLU.
double ref_activation(int code, double x) {
    switch (code) {
        case rnn_activation_tanh:
            return std::tanh(x);
        case rnn_activation_sigmoid:
            return 1.0 / (1.0 + std::exp(-x));
        default:
            return x < 0 ? 0.0 : x;
    }
}

// Draws uniformly over the full int8 range, -128 to 127.
std::vector<int8_t> random_int8(std::mt19937& rng, int n) {
    std::uniform_int_distribution<int> d(-128, 127);
    std::vector<int8_t> v(n);
    for (auto& x : v) x = static_cast<int8_t>(d(rng));
    return v;
}

// Draws from a normal distribution with σ = 0.3, but every index with i % 5 == 3 is forced to an
// exact zero.
std::vector<float> random_input(std::mt19937& rng, int n) {
    std::normal_distribution<float> d(0.0f, 0.3f);
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = (i % 5 == 3) ? 0.0f : d(rng);  // some exact zeros
    return v;
}

}  // namespace

TEST(RnnActivation, TablePointsAndLimits) {
    // At |x| ≥ 8 the approximation saturates to exactly ±1. NaN also comes out as +1.
    EXPECT_EQ(rnn_tansig_approx(8.0f), 1.0f);
    EXPECT_EQ(rnn_tansig_approx(100.0f), 1.0f);
    EXPECT_EQ(rnn_tansig_approx(std::numeric_limits<float>::quiet_NaN()), 1.0f);
    EXPECT_EQ(rnn_tansig_approx(-8.0f), -1.0f);
    EXPECT_EQ(rnn_tansig_approx(0.0f), 0.0f);
    EXPECT_NEAR(rnn_tansig_approx(0.04f), 0.039979f, 1e-7f);
    // Table entry 1 holds the value the approximation gives at 0.04, and entries 190 to 200 are
    // exactly 1.
    EXPECT_EQ(rnn_tansig_table[1], 0.039979f);
    for (int i = 190; i <= 200; ++i) EXPECT_EQ(rnn_tansig_table[i], 1.0f) << i;
    EXPECT_EQ(rnn_sigmoid_approx(0.0f), 0.5f);
    EXPECT_EQ(rnn_relu(-0.5f), 0.0f);
    EXPECT_EQ(rnn_relu(0.25f), 0.25f);
    // The approximation follows tanh and the logistic function closely everywhere.
    double worst_t = 0.0, worst_s = 0.0;
    // The scan reaches ±10, so it covers the saturated tails too. The sigmoid must also never
    // leave [0, 1].
    for (float x = -10.0f; x <= 10.0f; x += 0.001f) {
        worst_t = std::max(worst_t, std::abs(rnn_tansig_approx(x) - std::tanh(double(x))));
        worst_s = std::max(worst_s, std::abs(rnn_sigmoid_approx(x) - 1.0 / (1.0 + std::exp(-double(x)))));
        const float s = rnn_sigmoid_approx(x);
        ASSERT_TRUE(s >= 0.0f && s <= 1.0f);
    }
    EXPECT_LT(worst_t, 2e-5);
    EXPECT_LT(worst_s, 1e-5);
}

TEST(RnnLayers, DenseMatchesReferenceForEveryActivation) {
    std::mt19937 rng(11);
    // Code 7 is not one of the named activations; the layer must treat it as ReLU, as the
    // reference does.
    for (int code : {0, 1, 2, 7}) {
        SCOPED_TRACE(code);
        const int m = 37, n = 19;
        const auto w = random_int8(rng, m * n);
        const auto b = random_int8(rng, n);
        const auto in = random_input(rng, m);
        // Weights are stored input-major: w[j*n + i] links input j to neuron i.
        const rnn_dense_layer layer = {b.data(), w.data(), m, n, code};
        std::vector<float> out(n);
        rnn_compute_dense(&layer, out.data(), in.data());
        for (int i = 0; i < n; ++i) {
            double sum = b[i];
            for (int j = 0; j < m; ++j) sum += double(w[j * n + i]) * in[j];
            // Integer-weighted sums are scaled by 1/256 before the activation. For example, bias
            // 64 with zero input gives 0.25 before the activation.
            EXPECT_NEAR(out[i], ref_activation(code, sum / 256.0), 3e-5) << "neuron " << i;
        }
    }
}

TEST(RnnLayers, ZeroInputLeavesBiases) {
    std::mt19937 rng(5);
    const auto w = random_int8(rng, 8 * 6);
    const auto b = random_int8(rng, 6);
    const std::vector<float> zeros(8, 0.0f);
    const rnn_dense_layer layer = {b.data(), w.data(), 8, 6, rnn_activation_relu};
    std::vector<float> out(6);
    rnn_compute_dense(&layer, out.data(), zeros.data());
    // With zero input only bias/256 reaches the ReLU. For example, b = 128 gives 0.5 and b = -3
    // gives 0.
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(out[i], b[i] < 0 ? 0.0f : b[i] / 256.0f);
}

TEST(RnnLayers, GruMatchesResetBeforeProductReference) {
    std::mt19937 rng(23);
    for (int code : {0, 2}) {
        SCOPED_TRACE(code);
        const int m = 13, n = 9;
        // Each weight row has three blocks of n columns: block 0 is the update gate z, block 1 the
        // reset gate r, block 2 the candidate.
        const auto wi = random_int8(rng, m * 3 * n);
        const auto wr = random_int8(rng, n * 3 * n);
        const auto b = random_int8(rng, 3 * n);
        const rnn_gru_layer layer = {b.data(), wi.data(), wr.data(), m, n, code};
        // The layer's float state and the double reference both start at zero. Twenty steps let
        // any drift between them build up.
        std::vector<float> state(n, 0.0f);
        std::vector<double> ref(n, 0.0);
        for (int step = 0; step < 20; ++step) {
            const auto in = random_input(rng, m);
            std::vector<double> z(n), r(n), h(n);
            for (int g = 0; g < 2; ++g) {
                for (int i = 0; i < n; ++i) {
                    double s = b[g * n + i];
                    for (int j = 0; j < m; ++j) s += double(wi[j * 3 * n + g * n + i]) * in[j];
                    for (int j = 0; j < n; ++j) s += double(wr[j * 3 * n + g * n + i]) * ref[j];
                    (g == 0 ? z : r)[i] = ref_activation(rnn_activation_sigmoid, s / 256.0);
                }
            }
            for (int i = 0; i < n; ++i) {
                double s = b[2 * n + i];
                for (int j = 0; j < m; ++j) s += double(wi[j * 3 * n + 2 * n + i]) * in[j];
                // The reset gate multiplies each previous state entry before its recurrent weight
                // product, not after the sum.
                for (int j = 0; j < n; ++j) s += double(wr[j * 3 * n + 2 * n + i]) * r[j] * ref[j];
                h[i] = ref_activation(code, s / 256.0);
            }
            // The new state keeps z of the old state and takes 1 - z of the candidate.
            for (int i = 0; i < n; ++i) ref[i] = z[i] * ref[i] + (1 - z[i]) * h[i];
            rnn_compute_gru(&layer, state.data(), in.data());
            // The tolerance grows with the size of each reference value.
            for (int i = 0; i < n; ++i) ASSERT_NEAR(state[i], ref[i], 1e-4 * (1 + std::abs(ref[i]))) << "step " << step;
        }
    }
}

TEST(RnnModel, DefaultModelShapes) {
    EXPECT_EQ(vellamund_rnn_model_data_end - vellamund_rnn_model_data, rnn_model_value_count);
    const rnn_model& m = rnn_model_default;
    EXPECT_EQ(m.input_dense->input_count, 42);
    EXPECT_EQ(m.vad_gru->input_count, 24);
    // The noise GRU reads the input dense output, the VAD GRU state and the 42 features. The
    // denoise GRU reads the VAD state, the noise state and the features.
    EXPECT_EQ(m.noise_gru->input_count, m.input_dense_size + m.vad_gru_size + 42);
    EXPECT_EQ(m.denoise_gru->input_count, m.vad_gru_size + m.noise_gru_size + 42);
    EXPECT_EQ(m.gain_dense->neuron_count, 22);
    EXPECT_EQ(m.vad_dense->neuron_count, 1);
}

// The exporter's double-precision reference of the trained network (quantised
// weights, the same activation tables) on a deterministic feature sequence.
TEST(RnnModel, GoldenVectors) {
    // File layout: an int32 frame count, then frames·42 float features, frames·22 double gains and
    // frames double VAD values, read in that order.
    const std::string path = std::string(VLM_SOURCE_DIR) + "/tests/denoise/data/rnn_golden_network.bin";
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    int32_t frames = 0;
    ASSERT_EQ(std::fread(&frames, 4, 1, f), 1u);
    ASSERT_GT(frames, 0);
    std::vector<float> features(frames * 42);
    std::vector<double> gains(frames * 22), vad(frames);
    ASSERT_EQ(std::fread(features.data(), 4, features.size(), f), features.size());
    ASSERT_EQ(std::fread(gains.data(), 8, gains.size(), f), gains.size());
    ASSERT_EQ(std::fread(vad.data(), 8, vad.size(), f), vad.size());
    std::fclose(f);

    // Zeroed recurrent states for the three GRUs. Each frame updates them in place, so frames must
    // run in order from the first.
    std::vector<float> s_vad(24, 0.0f), s_noise(48, 0.0f), s_denoise(96, 0.0f);
    rnn_network_state st = {&rnn_model_default, s_vad.data(), s_noise.data(), s_denoise.data()};
    double worst = 0.0;
    for (int t = 0; t < frames; ++t) {
        float g[22], v = 0.0f;
        // Each frame turns 42 features into 22 band gains and one VAD value.
        rnn_compute_rnn(&st, g, &v, &features[t * 42]);
        for (int i = 0; i < 22; ++i) worst = std::max(worst, std::abs(g[i] - gains[t * 22 + i]));
        worst = std::max(worst, std::abs(v - vad[t]));
    }
    EXPECT_LT(worst, 1e-5);
}
