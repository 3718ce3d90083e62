// A talker's voice path heard through the C interface: with every stage off
// it is heard in the same block, and nothing a stage held before a mute, a
// flush, a gap in the input or a bypass is heard after it.
#include "vellamund.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "../voice_test_signals.h"

namespace {

constexpr int kTalker = 1;
constexpr int kListener = 2;

struct voice_room {
    int frames;
    vlm_handle handle = nullptr;
    std::vector<float> in, out;

    // A mono talker and a stereo listener; the listener's bypass skips the
    // limiter when asked.
    voice_room(int n, bool listener_bypass) : frames(n), in(static_cast<size_t>(n)), out(2 * static_cast<size_t>(n)) {
        vlm_enable_logging(false);
        vlm_library_configuration configuration{48000, n, 2, false, 1};
        vlm_error_code error = VLM_ERROR_NONE;
        handle = vlm_initialize_library(nullptr, nullptr, configuration, &error);
        EXPECT_EQ(error, VLM_ERROR_NONE);
        EXPECT_EQ(vlm_create_room(handle, 0), VLM_ERROR_NONE);
        EXPECT_EQ(vlm_add_participant(handle, 0, kTalker, "talker", {48000, 1, VLM_PARTICIPANT_SOURCE_ONLY}),
                  VLM_ERROR_NONE);
        EXPECT_EQ(vlm_add_participant(handle, 0, kListener, "listener", {48000, 2, VLM_PARTICIPANT_LISTENER_ONLY}),
                  VLM_ERROR_NONE);
        listen(VLM_CONTROL_STEREO_BYPASS_ENABLE, listener_bypass ? 1 : 0);
        for (int control :
             {VLM_CONTROL_ANC_ENABLE, VLM_CONTROL_AGC_ENABLE, VLM_CONTROL_AUTO_EQ_ENABLE, VLM_CONTROL_MIXING_3D_ENABLE})
            talk(control, 0);
    }
    ~voice_room() { vlm_destroy_library(handle); }
    void talk(int control, int value) {
        EXPECT_EQ(vlm_set_participant_state(handle, 0, kTalker, control, value), VLM_ERROR_NONE) << control;
    }
    void listen(int control, int value) {
        EXPECT_EQ(vlm_set_participant_state(handle, 0, kListener, control, value), VLM_ERROR_NONE) << control;
    }
    // One block of x from sample `at` in (or none when x is empty), one
    // block out; returns the listener's left channel.
    std::vector<float> block(const std::vector<float>& x, size_t at) {
        if (!x.empty()) {
            std::copy_n(x.begin() + static_cast<long>(at), frames, in.begin());
            EXPECT_EQ(vlm_input_audio_float(handle, 0, kTalker, in.data(), frames), VLM_ERROR_NONE);
        }
        vlm_output_audio_float(handle, 0, kListener, out.data());
        return std::vector<float>(out.begin(), out.begin() + frames);
    }
};

}  // namespace

TEST(VoicePath, EveryStageOffIsHeardInTheSameBlock) {
    // A mono talker in plain stereo: the very first block comes out as the
    // input times 0.7071 on both channels, behind only the limiter's
    // look-ahead of 9 samples (none when the listener bypasses it).
    for (int frames : {480, 512, 960, 1024}) {
        for (bool listener_bypass : {true, false}) {
            SCOPED_TRACE(testing::Message() << frames << " frames, listener bypass " << listener_bypass);
            voice_room room(frames, listener_bypass);
            const auto x = voice_test::white_noise(static_cast<size_t>(frames), 11, 0.05f);
            room.block(x, 0);
            const int delay = listener_bypass ? 0 : 9;
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < frames; i++) {
                    const float expected = i >= delay ? x[static_cast<size_t>(i - delay)] * 0.70710677f : 0.0f;
                    ASSERT_NEAR(room.out[static_cast<size_t>(c * frames + i)], expected, 1e-6f) << c << " " << i;
                }
        }
    }
}

TEST(VoicePath, NothingHeldBeforeAnInterruptionIsHeardAfterIt) {
    // Loud noise through a denoiser, an interruption, then silence: once the
    // talker resumes nothing may be heard. (A bypass passes a tone, which
    // must not come again either.)
    enum class stop { mute, flush, gap, bypass };
    const struct {
        stop kind;
        const char* name;
    } stops[] = {{stop::mute, "mute"}, {stop::flush, "flush"}, {stop::gap, "input gap"}, {stop::bypass, "bypass"}};
    for (int frames : {480, 1024}) {
        for (int neural : {0, 1}) {
            for (const auto& s : stops) {
                SCOPED_TRACE(testing::Message() << frames << " frames, neural " << neural << ", " << s.name);
                voice_room room(frames, true);
                room.talk(VLM_CONTROL_ANC_ENABLE, 1);
                room.talk(VLM_CONTROL_ANC_HIGH, neural);
                const size_t n = static_cast<size_t>(frames);
                const auto noise = voice_test::white_noise(60 * n, 4, 0.3f);
                for (size_t b = 0; b < 50; b++) room.block(noise, b * n);
                std::vector<float> tone(10 * n);
                for (size_t i = 0; i < tone.size(); i++)
                    tone[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * double(i) / 48000.0));
                switch (s.kind) {
                    case stop::mute:
                        room.talk(VLM_CONTROL_MUTE_ENABLE, 1);
                        for (size_t b = 50; b < 55; b++) room.block(noise, b * n);
                        room.talk(VLM_CONTROL_MUTE_ENABLE, 0);
                        break;
                    case stop::flush:
                        EXPECT_EQ(vlm_flush_data(room.handle, 0, kTalker), VLM_ERROR_NONE);
                        break;
                    case stop::gap:
                        for (int b = 0; b < 3; b++) room.block({}, 0);
                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                        break;
                    case stop::bypass:
                        room.talk(VLM_CONTROL_STEREO_BYPASS_ENABLE, 1);
                        for (size_t b = 0; b < 10; b++) room.block(tone, b * n);
                        room.talk(VLM_CONTROL_STEREO_BYPASS_ENABLE, 0);
                        break;
                }
                const std::vector<float> silence(n, 0.0f);
                float heard = 0.0f;
                for (int b = 0; b < 10; b++)
                    for (float v : room.block(silence, 0)) heard = std::max(heard, std::fabs(v));
                EXPECT_LT(heard, 1e-4f);
            }
        }
    }
}
