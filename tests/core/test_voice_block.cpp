#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/vellamund_voice_block.h"

namespace {

constexpr int kFrames = 480;

// Stand-ins that log their calls and mark the signal in recognisable ways.
struct call_log {
    std::vector<std::string> calls;
    void add(const std::string& call) { calls.push_back(call); }
};

struct fake_rnn {
    call_log* log;
    float voice_activity = 0.75f;
    int pitch = 180;
    float* last_out = nullptr;
    float* last_dry = nullptr;
    // Halves the voice; its dry copy is the input plus 0.01.
    float process(float* in, float* out, float* dry) {
        log->add(dry != nullptr ? "rnn" : "rnn analysis");
        last_out = out;
        last_dry = dry;
        for (int i = 0; i < kFrames; i++) {
            if (dry != nullptr) dry[i] = in[i] + 0.01f;
            out[i] = in[i] * 0.5f;
        }
        return voice_activity;
    }
    int get_pitch_frequency() const { return pitch; }
    void clear_buffered_audio() { log->add("clear rnn"); }
};

struct fake_dfn {
    call_log* log;
    bool last_enabled = false;
    // A quarter of the voice when enabled, the voice itself when not; its dry
    // copy is the input minus 0.02.
    void process(const float* in, float* out, float* dry, bool enabled) {
        log->add("dfn");
        last_enabled = enabled;
        for (int i = 0; i < kFrames; i++) {
            dry[i] = in[i] - 0.02f;
            out[i] = enabled ? in[i] * 0.25f : in[i];
        }
    }
    void clear_buffered_audio() { log->add("clear dfn"); }
};

struct fake_auto_eq {
    call_log* log;
    float voice_activity = -1.0f;
    int pitch = -1;
    void process(const float* in, float* out, float voice_probability, int pitch_hz) {
        log->add("eq");
        voice_activity = voice_probability;
        pitch = pitch_hz;
        for (int i = 0; i < kFrames; i++) out[i] = in[i] + 1.0f;
    }
    void clear_buffered_audio() { log->add("clear eq"); }
};

struct fake_agc {
    call_log* log;
    float voice_activity = -1.0f;
    void process(float* data, float voice_probability) {
        log->add("agc");
        voice_activity = voice_probability;
        for (int i = 0; i < kFrames; i++) data[i] *= 2.0f;
    }
    void clear_buffered_audio() { log->add("clear agc"); }
};

struct fake_de_esser {
    call_log* log;
    void process(const float* in, float* out) {
        log->add("de-esser");
        for (int i = 0; i < kFrames; i++) out[i] = in[i] - 3.0f;
    }
    void clear_buffered_audio() { log->add("clear de-esser"); }
};

struct fake_stages {
    call_log log;
    fake_rnn rnn_object{&log};
    fake_dfn dfn_object{&log};
    fake_auto_eq eq_object{&log};
    fake_agc agc_object{&log};
    fake_de_esser de_esser_object{&log};
    fake_rnn* rnn = &rnn_object;
    fake_dfn* dfn = &dfn_object;
    fake_auto_eq* auto_eq = &eq_object;
    fake_agc* agc = &agc_object;
    fake_de_esser* de_esser = &de_esser_object;
};

std::vector<float> voice() {
    std::vector<float> x(2 * kFrames);
    for (int i = 0; i < kFrames; i++) x[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(0.05 * i));
    for (int i = kFrames; i < 2 * kFrames; i++)
        x[static_cast<size_t>(i)] = 0.125f;  // channel 1: not the block's business
    return x;
}

TEST(VoiceBlock, CallsAndSignalForEveryCombination) {
    for (int combination = 0; combination < 16; combination++) {
        for (double level : {0.0, 0.5, 1.0}) {
            vellamund_voice_settings settings;
            settings.noise_suppression = (combination & 1) != 0;
            settings.gain_control = (combination & 2) != 0;
            settings.equaliser = (combination & 4) != 0;
            settings.neural = (combination & 8) != 0;
            settings.level = level;
            SCOPED_TRACE(testing::Message()
                         << "suppression " << settings.noise_suppression << " gain control " << settings.gain_control
                         << " equaliser " << settings.equaliser << " neural " << settings.neural << " level " << level);
            fake_stages stages;
            vellamund_voice_block_state last_use(kFrames, 2);
            std::vector<float> work = voice();
            const std::vector<float> input = work;
            std::vector<float> dry(kFrames, 9.0f);
            std::vector<float> rnn_output(2 * kFrames, 7.0f);
            const float v = vellamund_run_voice_block(stages, last_use, settings, work.data(), dry.data(),
                                                      rnn_output.data(), kFrames);

            // Expected calls and signal, from the order the block promises.
            std::vector<std::string> calls;
            std::vector<double> expected(input.begin(), input.begin() + kFrames);
            const bool levelling = settings.gain_control || settings.equaliser;
            const double g = std::pow(level, 0.602);
            // With the mix at 0 the neural model is not run: the voice is the
            // dry signal (the stand-ins have no delay), analysed as it is.
            const bool neural_idle = settings.noise_suppression && settings.neural && level == 0.0;
            if (neural_idle) {
                calls = {"rnn analysis"};
                EXPECT_EQ(stages.rnn_object.last_out, rnn_output.data());
                EXPECT_EQ(stages.rnn_object.last_dry, nullptr);
            } else if (settings.noise_suppression) {
                for (size_t i = 0; i < expected.size(); i++) {
                    double denoised;
                    double dry_copy;
                    if (settings.neural) {
                        denoised = expected[i] * 0.25;
                        dry_copy = expected[i] - 0.02;
                    } else {
                        denoised = expected[i] * 0.5;
                        dry_copy = expected[i] + 0.01;
                    }
                    expected[i] = denoised * g + dry_copy * (1.0 - g);
                }
                if (settings.neural) {
                    calls = {"dfn", "rnn analysis"};
                    EXPECT_TRUE(stages.dfn_object.last_enabled);
                    EXPECT_EQ(stages.rnn_object.last_out, rnn_output.data());
                } else {
                    calls = {"rnn"};
                    EXPECT_EQ(stages.rnn_object.last_out, work.data());
                    EXPECT_EQ(stages.rnn_object.last_dry, dry.data());
                }
            } else if (levelling) {
                calls = {"rnn analysis"};
                EXPECT_EQ(stages.rnn_object.last_out, rnn_output.data());
                EXPECT_EQ(stages.rnn_object.last_dry, nullptr);
            }
            if (settings.equaliser) {
                calls.push_back("eq");
                for (double& x : expected) x += 1.0;
                EXPECT_EQ(stages.eq_object.voice_activity, 0.75f);
                EXPECT_EQ(stages.eq_object.pitch, 180);
            }
            if (settings.gain_control) {
                calls.push_back("agc");
                for (double& x : expected) x *= 2.0;
                EXPECT_EQ(stages.agc_object.voice_activity, 0.75f);
            }
            if (levelling) {
                calls.push_back("de-esser");
                for (double& x : expected) x -= 3.0;
            }
            EXPECT_EQ(stages.log.calls, calls);
            EXPECT_EQ(v, settings.noise_suppression || levelling ? 0.75f : 1.0f);
            for (int i = 0; i < kFrames; i++)
                ASSERT_NEAR(work[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 2e-6) << i;
            for (int i = kFrames; i < 2 * kFrames; i++) ASSERT_EQ(work[static_cast<size_t>(i)], 0.125f) << i;
        }
    }
}

TEST(VoiceBlock, BlendWeightsOfTheMixControl) {
    // Mix 100 is the denoised voice alone, 0 the dry alone, 50 about two
    // thirds denoised.
    EXPECT_EQ(vellamund_voice_blend_weight(1.0), 1.0);
    EXPECT_EQ(vellamund_voice_blend_weight(0.0), 0.0);
    EXPECT_NEAR(vellamund_voice_blend_weight(0.5), 0.659, 5e-4);
    double previous = -1.0;
    for (int mix = 0; mix <= 100; mix++) {
        const double g = vellamund_voice_blend_weight(mix / 100.0);
        EXPECT_GT(g, previous);
        previous = g;
    }
}

TEST(VoiceBlock, StageResumingAfterPauseClearsItsAudioFirst) {
    // Block by block: suppression, gain control, equaliser, neural.
    struct step {
        bool suppression, gain_control, equaliser, neural;
        std::vector<std::string> clears;
    };
    const std::vector<step> steps = {
        {true, false, false, false, {}},  // fresh stages hold nothing
        {true, false, false, true, {"clear dfn"}},
        {true, false, false, false, {}},  // the recurrent denoiser ran for analysis
        {false, false, false, false, {}},
        {false, true, false, false, {"clear rnn", "clear agc", "clear de-esser"}},
        {false, false, true, false, {"clear eq"}},
        {false, true, true, false, {"clear agc"}},
        {true, true, true, true, {"clear dfn"}},
        {true, true, true, true, {}},
        {false, false, false, false, {}},
        {true, true, true, true, {"clear rnn", "clear dfn", "clear eq", "clear agc", "clear de-esser"}},
    };
    fake_stages stages;
    vellamund_voice_block_state last_use(kFrames, 2);
    std::vector<float> work = voice();
    std::vector<float> dry(kFrames);
    std::vector<float> rnn_output(2 * kFrames);
    for (size_t b = 0; b < steps.size(); b++) {
        SCOPED_TRACE(b);
        vellamund_voice_settings settings;
        settings.noise_suppression = steps[b].suppression;
        settings.gain_control = steps[b].gain_control;
        settings.equaliser = steps[b].equaliser;
        settings.neural = steps[b].neural;
        stages.log.calls.clear();
        work = voice();
        vellamund_run_voice_block(stages, last_use, settings, work.data(), dry.data(), rnn_output.data(), kFrames);
        std::vector<std::string> clears;
        for (const std::string& call : stages.log.calls)
            if (call.rfind("clear", 0) == 0) clears.push_back(call);
        EXPECT_EQ(clears, steps[b].clears);
        // Clearing comes before the stage's first call.
        if (!clears.empty()) {
            EXPECT_EQ(stages.log.calls.front().rfind("clear", 0), 0u);
        }
    }
}

TEST(VoiceBlock, DelayLineDelaysByItsLengthExactly) {
    // Lines shorter than, as long as and longer than a block, fed in place
    // and into another buffer, in blocks of the engine's lengths and odd
    // ones: every sample comes out its line's length later, silence before.
    struct shape {
        int delay;
        int block;
        bool in_place;
    };
    const shape shapes[] = {{0, 480, true},    {0, 480, false},   {1, 480, true},     {7, 5, false},
                            {479, 480, true},  {480, 480, false}, {481, 480, true},   {720, 480, true},
                            {720, 512, false}, {1200, 480, true}, {1200, 1024, true}, {3, 1, true}};
    for (const shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << "delay " << s.delay << ", blocks of " << s.block
                                        << (s.in_place ? ", in place" : ""));
        vellamund_voice_delay line(s.delay);
        const int blocks = 6 + (3 * s.delay) / s.block;
        const int total = blocks * s.block;
        std::vector<float> out(static_cast<size_t>(total));
        std::vector<float> in(size_t(s.block)), block(size_t(s.block));
        for (int start = 0; start < total; start += s.block) {
            for (int i = 0; i < s.block; i++) in[size_t(i)] = float(start + i + 1);
            if (s.in_place) {
                block = in;
                line.run(block.data(), block.data(), s.block);
            } else {
                line.run(in.data(), block.data(), s.block);
            }
            std::copy(block.begin(), block.end(), out.begin() + start);
        }
        for (int t = 0; t < total; t++) ASSERT_EQ(out[size_t(t)], t < s.delay ? 0.0f : float(t - s.delay + 1)) << t;
    }
}

}  // namespace
