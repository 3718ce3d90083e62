// The engine's network against the PyTorch streaming reference (double
// precision) on the compiled-in weights. Regenerate the vectors with
// tools/train/dfn/publish.py whenever the weight table changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "denoise/vellamund_dfn_model.h"

#include "../cpu_level_test_support.h"

namespace {

std::vector<float> load(const std::string& name) {
    const std::string path = std::string(VLM_SOURCE_DIR) + "/tests/denoise/data/" + name;
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return {};
    const auto bytes = static_cast<size_t>(f.tellg());
    std::vector<float> v(bytes / sizeof(float));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(bytes));
    return v;
}

}  // namespace

class DfnGolden : public vellamund_cpu_level_test {};

TEST_P(DfnGolden, FeaturesAndResultsMatchTheReference) {
    const auto input = load("dfn_golden_input.f32");
    const auto erb = load("dfn_golden_erb.f32");
    const auto df = load("dfn_golden_df.f32");
    const auto result = load("dfn_golden_result.f32");
    ASSERT_FALSE(input.empty());
    const int calls = static_cast<int>(result.size() / 480);
    const int feature_calls = static_cast<int>(erb.size() / 96);
    ASSERT_GE(calls, 200);  // covers the call-3 reset and a long run of the recurrences
    ASSERT_EQ(input.size(), static_cast<size_t>(240 * (calls + 1)));
    ASSERT_EQ(df.size(), static_cast<size_t>(feature_calls) * 576);

    vellamund_dfn_model model(48000);
    // The reference is the bare network; the floor above 8 kHz is judged by
    // what a listener hears (tests/capi/voice_enhancement_test.cpp).
    model.set_high_band_guard(false);
    std::vector<float> out(480);
    double worst = 0.0;
    for (int c = 0; c < calls; ++c) {
        model.forward(input.data() + 240 * c, out.data());
        if (c < feature_calls) {
            for (int i = 0; i < 96; ++i) {
                const float ref = erb[c * 96 + i];
                ASSERT_NEAR(model.get_erb_features()[i], ref, 1e-5f * std::max(1.0f, std::fabs(ref)))
                    << "call " << c << " erb " << i;
            }
            for (int i = 0; i < 576; ++i) {
                const float ref = df[c * 576 + i];
                ASSERT_NEAR(model.get_complex_features()[i], ref, 1e-5f * std::max(1.0f, std::fabs(ref)))
                    << "call " << c << " df " << i;
            }
        }
        // Relative to the call's peak, with a floor for near-silent calls.
        const float* ref = result.data() + 480 * c;
        float peak = 0.0f;
        for (int n = 0; n < 480; ++n) peak = std::max(peak, std::fabs(ref[n]));
        const float tolerance = 1e-4f * std::max(peak, 1e-3f);
        for (int n = 0; n < 480; ++n) {
            ASSERT_NEAR(out[n], ref[n], tolerance) << "call " << c << " sample " << n;
            worst = std::max(worst, std::fabs(static_cast<double>(out[n]) - ref[n]) / std::max(peak, 1e-3f));
        }
    }
    RecordProperty("worst_relative_error", std::to_string(worst));
}

VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL(DfnGolden);
