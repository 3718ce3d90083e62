// The streaming network: start-up, the call-3 history reset, determinism,
// logging, and the identity table.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "denoise/vellamund_dfn_model.h"
#include "dfn_test_tables.h"
#include "../voice_test_signals.h"
#include "vlm_logger.h"

#include "../cpu_level_test_support.h"

namespace {

using voice_test::white_noise;

// Stores each message with its level, in arrival order, so a test can count the lines and compare
// their text; lines only grows until a test clears it.
struct capture_handler : vlm_logger_handler {
    std::vector<std::pair<vlm_log_level, std::string>> lines;
    void handle(vlm_log_level level, const char* message) override { lines.emplace_back(level, message); }
};

}  // namespace

// Every TEST_P below runs once for each parameter that VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL supplies
// at the end of the file.
class DfnModel : public vellamund_cpu_level_test {};

// The offset the test tables give for index 49 must equal the model's parameter_count, and the
// size list must hold 48 layers, so a table built from them has exactly the length the model
// reads.
TEST_P(DfnModel, TableLayoutHasTheDocumentedSize) {
    EXPECT_EQ(dfn_test::layer_offset(49), static_cast<size_t>(vellamund_dfn_model::parameter_count));
    EXPECT_EQ(dfn_test::layer_sizes().size(), 48u);
}

// Thirty calls on zero windows must return exact zeros, not merely small values; a second model
// fed noise must still return zeros for its first two calls, matching the two-call lag the
// identity test below shows.
TEST_P(DfnModel, SilenceGivesExactZerosAndFirstTwoResultsAreZero) {
    vellamund_dfn_model silent(48000);
    std::vector<float> zeros(480, 0.0f), result(480);
    for (int call = 0; call < 30; ++call) {
        silent.forward(zeros.data(), result.data());
        for (float v : result) ASSERT_EQ(v, 0.0f) << "call " << call;
    }
    vellamund_dfn_model loud(48000);
    const auto x = white_noise(480, 1, 0.3f);
    for (int call = 0; call < 2; ++call) {
        loud.forward(x.data(), result.data());
        for (float v : result) ASSERT_EQ(v, 0.0f) << "call " << call;
    }
}

// The history shifts one slot per call, newest in slot 4: after call 3 only slot 4 is filled,
// after call 4 slots 3 and 4, while slot 2 stays empty, so windows from before the reset never
// come back.
TEST_P(DfnModel, ThirdCallClearsTheComplexHistory) {
    vellamund_dfn_model model(48000);
    const auto x = white_noise(240 * 5, 2, 0.3f);
    std::vector<float> result(480);
    // Layout of the history: for each of 64 channels, five time slots of 96 bins, so element (c,
    // t, f) sits at c * 480 + t * 96 + f; frame_energy(t) sums the squares of slot t over every
    // channel.
    const int frame = 96, channel = 5 * 96;
    auto frame_energy = [&](int t) {
        double e = 0.0;
        for (int c = 0; c < 64; ++c)
            for (int f = 0; f < frame; ++f) {
                const float v = model.get_cplx_history()[c * channel + t * frame + f];
                e += static_cast<double>(v) * v;
            }
        return e;
    };
    // Each call takes a 480-sample window that advances by 240, so the four calls here read
    // samples 0 to 1199 of the 1200 generated.
    model.forward(x.data(), result.data());
    model.forward(x.data() + 240, result.data());
    ASSERT_GT(frame_energy(3) + frame_energy(4), 0.0);  // the first two frames were there
    model.forward(x.data() + 480, result.data());
    for (int t = 0; t < 4; ++t) EXPECT_EQ(frame_energy(t), 0.0) << "frame " << t;
    EXPECT_GT(frame_energy(4), 0.0);
    model.forward(x.data() + 720, result.data());
    EXPECT_GT(frame_energy(3), 0.0);
    EXPECT_EQ(frame_energy(2), 0.0);
}

// With lead 0 the pairs are (0,1), (2,3), ..., so call 2, the reset, is the first of a pair; with
// lead 1 call 0 runs alone and the pairs are (1,2), (3,4), ..., so the reset is the second. Call
// counts and the 32 gains must also match after each pair.
TEST_P(DfnModel, PairedCallsEqualSuccessiveCalls) {
    // A pair of calls runs layer by layer; it must give what two calls give,
    // with the call-3 reset landing on either call of a pair.
    const auto x = white_noise(240 * 43, 6, 0.2f);
    for (int lead : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << lead << " single call(s) first");
        vellamund_dfn_model single(48000), paired(48000);
        std::vector<float> rs(480), ra(480), rb(480);
        int call = 0;
        for (; call < lead; ++call) {
            single.forward(x.data() + 240 * call, rs.data());
            paired.forward(x.data() + 240 * call, ra.data());
        }
        for (; call + 2 <= 40; call += 2) {
            paired.forward_pair(x.data() + 240 * call, x.data() + 240 * (call + 1), ra.data(), rb.data());
            single.forward(x.data() + 240 * call, rs.data());
            for (int n = 0; n < 480; ++n) ASSERT_NEAR(ra[n], rs[n], 1e-6f * (1.0f + std::fabs(rs[n]))) << call;
            single.forward(x.data() + 240 * (call + 1), rs.data());
            for (int n = 0; n < 480; ++n) ASSERT_NEAR(rb[n], rs[n], 1e-6f * (1.0f + std::fabs(rs[n]))) << call + 1;
            ASSERT_EQ(paired.get_call_count(), single.get_call_count());
            for (int g = 0; g < 32; ++g) ASSERT_NEAR(paired.get_gains()[g], single.get_gains()[g], 1e-6f);
        }
    }
}

// Results are compared bit for bit at every call, so a model's output may depend only on its own
// input and state, never on another instance.
TEST_P(DfnModel, TwoModelsFedTheSameWindowsAgree) {
    vellamund_dfn_model a(48000), b(48000);
    const auto x = white_noise(240 * 41, 3, 0.2f);
    std::vector<float> ra(480), rb(480);
    for (int call = 0; call < 40; ++call) {
        a.forward(x.data() + 240 * call, ra.data());
        b.forward(x.data() + 240 * call, rb.data());
        ASSERT_EQ(ra, rb) << "call " << call;
    }
}

// heard = 2 copies just before the resetting call, 3 just after it, 12 well past it; the copy
// first hears 17 calls of different noise, so any state copy_state_from left out would change its
// output.
TEST_P(DfnModel, CopiedStateCarriesOnLikeTheOriginal) {
    // A model that takes over another's state, whatever it heard itself,
    // continues exactly as the original: nothing that carries from call to
    // call is left behind. Copied after the call that clears the complex
    // history (3), and later.
    for (int heard : {2, 3, 12}) {
        SCOPED_TRACE(heard);
        vellamund_dfn_model original(48000), copy(48000);
        const auto x = white_noise(240 * 60, 4, 0.2f);
        const auto other = white_noise(240 * 20, 9, 0.3f);
        std::vector<float> ra(480), rb(480);
        for (int call = 0; call < heard; ++call) original.forward(x.data() + 240 * call, ra.data());
        for (int call = 0; call < 17; ++call) copy.forward(other.data() + 240 * call, rb.data());
        copy.copy_state_from(original);
        for (int call = heard; call < heard + 30; ++call) {
            original.forward(x.data() + 240 * call, ra.data());
            copy.forward(x.data() + 240 * call, rb.data());
            ASSERT_EQ(ra, rb) << "call " << call;
        }
    }
}

// The expected counts include construction, so constructing logs nothing at either threshold; only
// the destructor writes one DEBUG line, which an INFO threshold drops.
TEST_P(DfnModel, DestructorLogsOneDebugLine) {
    capture_handler handler;
    vlm_logger* logger = vlm_logger::get_logger();
    logger->initialize(&handler);
    struct case_row {
        vlm_log_level threshold;
        size_t lines;
    };
    for (const case_row& row : {case_row{VLM_LOG_DEBUG, 1}, case_row{VLM_LOG_INFO, 0}}) {
        SCOPED_TRACE(row.threshold);
        handler.lines.clear();
        logger->set_log_level(row.threshold);
        { vellamund_dfn_model model(48000); }
        ASSERT_EQ(handler.lines.size(), row.lines);
        if (row.lines) {
            EXPECT_EQ(handler.lines[0].first, VLM_LOG_DEBUG);
            EXPECT_EQ(handler.lines[0].second, "Noise cancellation model: DFN (destroyed)");
        }
    }
    // The handler is a local, so the logger is detached from it before it goes out of scope, and
    // the level goes back to WARNING for the tests that follow.
    logger->set_log_level(VLM_LOG_WARNING);
    logger->initialize(nullptr);
}

TEST_P(DfnModel, IdentityTableReturnsTheWindowedFrameTwoCallsBack) {
    const auto table = dfn_test::identity_table();
    vellamund_dfn_model model(48000, table.data());
    const auto x = white_noise(240 * 31, 4, 0.3f);
    std::vector<float> result(480);
    std::vector<float> window(480);
    // w[n] = sin(pi/2 * s^2) with s = sin(pi/2 * (n + 0.5) / 240); at n + 240 s becomes the cosine
    // of the same angle, so w[n]^2 + w[n+240]^2 = 1 and halves of overlapping results add back to
    // the input.
    for (int n = 0; n < 480; ++n) {
        const double s = std::sin(M_PI / 2.0 * (n + 0.5) / 240.0);
        window[n] = std::sin(static_cast<float>(M_PI / 2.0 * s * s));
    }
    for (int call = 0; call < 30; ++call) {
        model.forward(x.data() + 240 * call, result.data());
        for (int g = 0; g < 32; ++g) ASSERT_EQ(model.get_gains()[g], 1.0f);
        for (int n = 0; n < 480; ++n) {
            // With unit gains the result is the window from two calls back, weighted by the
            // squared window; the first two calls have no such window and give zeros.
            const float expect = call >= 2 ? window[n] * window[n] * x[240 * (call - 2) + n] : 0.0f;
            ASSERT_NEAR(result[n], expect, 5e-6f) << call << "," << n;
        }
    }
}

// The counter stops at INT_MAX instead of wrapping: INT_MAX - 1 steps to INT_MAX and INT_MAX stays
// there, since signed overflow is undefined in C++.
TEST_P(DfnModel, CallCounterSaturates) {
    EXPECT_EQ(vellamund_saturating_increment(0), 1);
    EXPECT_EQ(vellamund_saturating_increment(INT_MAX - 1), INT_MAX);
    EXPECT_EQ(vellamund_saturating_increment(INT_MAX), INT_MAX);
}

VLM_INSTANTIATE_AT_EVERY_CPU_LEVEL(DfnModel);
