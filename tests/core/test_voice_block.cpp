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
        {false, false, false, false, {}},  // the de-esser goes with the equaliser and gain control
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

TEST(VoiceBlock, LevellingStagesSwitchedOffKeepTheirAnalysisAndDeEsser) {
    // The equaliser or the gain control switched off is heard until the
    // voice has moved to the dry delay, which takes blocks. As long as
    // either runs, the voice activity that steers it is measured anew (a
    // stale one would have it raise a pause as if it were speech) and the
    // de-esser after it runs too (their voice never comes out with its
    // sibilants let through).
    struct mode {
        const char* name;
        bool equaliser, gain_control;
    };
    for (const mode& m : {mode{"equaliser", true, false}, mode{"gain control", false, true}}) {
        SCOPED_TRACE(m.name);
        fake_stages stages;
        vellamund_voice_delays delays;
        delays.equaliser = 512;
        delays.gain_control = 600;
        vellamund_voice_block_state state(kFrames, 2, delays);
        std::vector<float> dry(kFrames), rnn_output(2 * kFrames);
        vellamund_voice_settings on;
        on.equaliser = m.equaliser;
        on.gain_control = m.gain_control;
        const vellamund_voice_settings off;
        int heard_blocks = 0;
        for (int b = 0; b < 200; b++) {
            std::vector<float> work = voice();
            stages.log.calls.clear();
            vellamund_run_voice_block(stages, state, b < 100 ? on : off, work.data(), dry.data(), rnn_output.data(),
                                      kFrames);
            const auto& calls = stages.log.calls;
            const bool levelling = std::count(calls.begin(), calls.end(), m.equaliser ? "eq" : "agc") > 0;
            const bool de_essing = std::count(calls.begin(), calls.end(), "de-esser") > 0;
            const bool analysed = std::count(calls.begin(), calls.end(), "rnn analysis") > 0;
            if (b >= 100 && levelling) heard_blocks++;
            if (levelling) {
                EXPECT_TRUE(de_essing) << "block " << b;
                EXPECT_TRUE(analysed) << "block " << b;
            }
        }
        // The switch went on after the settings changed, so the check above
        // had something to see.
        EXPECT_GE(heard_blocks, 1);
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

namespace {

// Stand-ins with the real stages' delays, for timing: the analysis reports
// the voiced share of its 960-sample window, as the recurrent network's
// frame describes the middle of its window; the denoisers delay the voice
// by their own amounts; the equaliser and the gain control record the voice
// activity each block brought them and how much of that block was voiced.
constexpr float kTone = 0.3f;

double voiced_share(const float* x, int n) {
    int voiced = 0;
    for (int i = 0; i < n; i++) voiced += std::fabs(x[i]) > 1e-3f ? 1 : 0;
    return static_cast<double>(voiced) / n;
}

struct timing_rnn {
    std::vector<float> window = std::vector<float>(960, 0.0f);
    vellamund_voice_delay line{480};
    vellamund_voice_delay dry_line{480};
    float process(float* in, float* out, float* dry) {
        std::copy(window.begin() + kFrames, window.end(), window.begin());
        std::copy_n(in, kFrames, window.begin() + 960 - kFrames);
        if (dry) dry_line.run(in, dry, kFrames);
        line.run(in, out, kFrames);
        return static_cast<float>(voiced_share(window.data(), 960));
    }
    int get_pitch_frequency() const { return 150; }
    void clear_buffered_audio() {}
};

struct timing_dfn {
    vellamund_voice_delay line{720};
    vellamund_voice_delay dry_line{720};
    void process(const float* in, float* out, float* dry, bool) {
        dry_line.run(in, dry, kFrames);
        line.run(in, out, kFrames);
    }
    void clear_buffered_audio() {}
};

struct timing_record {
    std::vector<double> activity, voiced;
};

struct timing_eq {
    timing_record record;
    vellamund_voice_delay line{512};
    void process(const float* in, float* out, float voice_probability, int) {
        record.activity.push_back(voice_probability);
        record.voiced.push_back(voiced_share(in, kFrames));
        line.run(in, out, kFrames);
    }
    void clear_buffered_audio() {}
};

struct timing_agc {
    timing_record record;
    void process(float* data, float voice_probability) {
        record.activity.push_back(voice_probability);
        record.voiced.push_back(voiced_share(data, kFrames));
    }
    void clear_buffered_audio() {}
};

struct timing_de_esser {
    void process(const float*, float*) {}
    void clear_buffered_audio() {}
};

struct timing_stages {
    timing_rnn rnn_object;
    timing_dfn dfn_object;
    timing_eq eq_object;
    timing_agc agc_object;
    timing_de_esser de_esser_object;
    timing_rnn* rnn = &rnn_object;
    timing_dfn* dfn = &dfn_object;
    timing_eq* auto_eq = &eq_object;
    timing_agc* agc = &agc_object;
    timing_de_esser* de_esser = &de_esser_object;
};

// The lag in blocks (-4 to 4) at which the voice activity a stage was given
// follows the voiced share of the blocks it was given best.
int activity_lag(const timing_record& r) {
    int best = 0;
    double best_value = -1e300;
    const int n = static_cast<int>(r.voiced.size());
    for (int lag = -4; lag <= 4; lag++) {
        double sum = 0.0;
        for (int k = 8; k + 8 < n; k++)
            sum += (r.activity[static_cast<size_t>(k + lag)] - 0.5) * (r.voiced[static_cast<size_t>(k)] - 0.5);
        if (sum > best_value) {
            best_value = sum;
            best = lag;
        }
    }
    return best;
}

}  // namespace

TEST(VoiceBlock, VoiceActivityDescribesTheAudioEachStageActsOn) {
    // Bursts of a tone through every path that steers the equaliser or the
    // gain control: the activity each stage is given follows the voiced
    // share of the very blocks it works on, never audio that is still ahead
    // of them, and at most one block behind (an analysis describes the
    // middle of its window, up to half a block older than the stage's).
    struct mode {
        const char* name;
        bool suppression, neural, equaliser, gain_control;
    };
    const mode modes[] = {
        {"gain control", false, false, false, true},
        {"equaliser", false, false, true, false},
        {"equaliser and gain control", false, false, true, true},
        {"recurrent and gain control", true, false, false, true},
        {"neural, equaliser and gain control", true, true, true, true},
    };
    for (const mode& m : modes) {
        SCOPED_TRACE(m.name);
        timing_stages stages;
        vellamund_voice_delays delays;
        delays.recurrent = 480;
        delays.neural = 720;
        delays.equaliser = 512;
        vellamund_voice_block_state state(kFrames, 1, delays);
        vellamund_voice_settings settings;
        settings.noise_suppression = m.suppression;
        settings.neural = m.neural;
        settings.equaliser = m.equaliser;
        settings.gain_control = m.gain_control;
        std::vector<float> work(kFrames), dry(kFrames), rnn_output(kFrames);
        long t = 0;
        for (int b = 0; b < 120; b++) {
            // 13.3 blocks of tone, 13.3 of silence: the edges fall anywhere
            // in a block.
            for (float& v : work) {
                v = (t % 12800) < 6400 ? kTone * static_cast<float>(std::sin(0.02 * double(t))) + 0.01f : 0.0f;
                t++;
            }
            vellamund_run_voice_block(stages, state, settings, work.data(), dry.data(), rnn_output.data(), kFrames);
        }
        for (const timing_record* r :
             {m.equaliser ? &stages.eq_object.record : nullptr, m.gain_control ? &stages.agc_object.record : nullptr}) {
            if (r == nullptr) continue;
            const int lag = activity_lag(*r);
            EXPECT_GE(lag, 0) << (r == &stages.eq_object.record ? "equaliser" : "gain control");
            EXPECT_LE(lag, 1) << (r == &stages.eq_object.record ? "equaliser" : "gain control");
        }
    }
}
