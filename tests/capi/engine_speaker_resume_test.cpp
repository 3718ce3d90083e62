// A listener's loudspeaker processing resuming after a pause (headphones or
// stereo bypass and back): nothing it held from before the pause may come
// out afterwards. Switching 3D is no pause: the processor runs on.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine_capi_helpers.h"

using namespace engine_test;

namespace {

constexpr double pi = 3.14159265358979323846;

enum class pause_kind { headphones, bypass };

const char* pause_name(pause_kind p) { return p == pause_kind::headphones ? "headphones" : "bypass"; }

struct resume_room {
    int frames;
    library lib;
    std::vector<float> in, out;
    long t = 0;

    explicit resume_room(int n) : frames(n), lib(make_configuration(48000, n, 2)), in(n), out(2 * n) {
        EXPECT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
        EXPECT_EQ(vlm_add_participant(lib, 0, 1, "talker", participant(48000, 1, VLM_PARTICIPANT_SOURCE_ONLY)),
                  VLM_ERROR_NONE);
        EXPECT_EQ(vlm_add_participant(lib, 0, 2, "listener", participant(48000, 2, VLM_PARTICIPANT_LISTENER_ONLY)),
                  VLM_ERROR_NONE);
        // The talker's voice stages stay out of the way.
        EXPECT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1), VLM_ERROR_NONE);
    }
    void set(int control, int value) {
        EXPECT_EQ(vlm_set_participant_state(lib, 0, 2, control, value), VLM_ERROR_NONE);
    }

    // Plays `seconds` of a tone (0 Hz: silence) and returns the listener's
    // left channel.
    std::vector<float> play(double hz, double seconds) {
        std::vector<float> heard;
        const long blocks = std::lround(seconds * 48000.0 / frames);
        for (long b = 0; b < blocks; ++b) {
            for (float& v : in) v = static_cast<float>(0.3 * std::sin(2.0 * pi * hz * double(t++) / 48000.0));
            EXPECT_EQ(vlm_input_audio_float(lib, 0, 1, in.data(), frames), VLM_ERROR_NONE);
            EXPECT_EQ(vlm_output_audio_float(lib, 0, 2, out.data()), VLM_ERROR_NONE);
            heard.insert(heard.end(), out.begin(), out.begin() + frames);
        }
        return heard;
    }
};

float loudest(const std::vector<float>& x, size_t from) {
    float m = 0.0f;
    for (size_t i = from; i < x.size(); ++i) m = std::max(m, std::fabs(x[i]));
    return m;
}

}  // namespace

TEST(EngineSpeakerResume, NothingFromBeforeThePauseIsReplayed) {
    for (int frames : {480, 512, 960, 1024}) {
        for (pause_kind kind : {pause_kind::headphones, pause_kind::bypass}) {
            SCOPED_TRACE(testing::Message() << frames << " frames, " << pause_name(kind));
            resume_room room(frames);
            room.set(VLM_CONTROL_DEVICE, VLM_DEVICE_SPEAKER);
            room.play(700.0, 1.0);
            switch (kind) {
                case pause_kind::headphones:
                    room.set(VLM_CONTROL_DEVICE, VLM_DEVICE_HEADPHONE);
                    break;
                case pause_kind::bypass:
                    room.set(VLM_CONTROL_STEREO_BYPASS_ENABLE, 1);
                    break;
            }
            room.play(2300.0, 1.0);
            switch (kind) {
                case pause_kind::headphones:
                    room.set(VLM_CONTROL_DEVICE, VLM_DEVICE_SPEAKER);
                    break;
                case pause_kind::bypass:
                    room.set(VLM_CONTROL_STEREO_BYPASS_ENABLE, 0);
                    break;
            }
            // The talker falls silent as the processing resumes: whatever
            // is heard now was held from before. The limiter's look-ahead
            // (9 samples) still carries the last samples it was given.
            const auto after = room.play(0.0, 0.25);
            EXPECT_LE(loudest(after, 9), 1e-6f);
            // and the processing itself goes on as before.
            const auto fresh = room.play(1100.0, 1.0);
            EXPECT_GT(loudest(fresh, fresh.size() / 2), 0.1f);
        }
    }
}

namespace {

TEST(EngineSpeakerResume, ThreeDSwitchedOnWithoutAPauseDropsNothing) {
    // A listener already on loudspeakers switches 3D on: the processor never
    // paused, so it goes on with what it holds. Not one block of the steady
    // tone may fall silent.
    for (int frames : {480, 512, 960, 1024}) {
        SCOPED_TRACE(frames);
        resume_room room(frames);
        room.set(VLM_CONTROL_DEVICE, VLM_DEVICE_SPEAKER);
        room.play(300.0, 0.5);
        room.set(VLM_CONTROL_MIXING_3D_ENABLE, 1);
        const auto heard = room.play(300.0, 0.3);
        float quietest = 1.0f;
        for (size_t start = 0; start + static_cast<size_t>(frames) <= heard.size();
             start += static_cast<size_t>(frames)) {
            float block_peak = 0.0f;
            for (int i = 0; i < frames; ++i)
                block_peak = std::max(block_peak, std::fabs(heard[start + static_cast<size_t>(i)]));
            quietest = std::min(quietest, block_peak);
        }
        EXPECT_GT(quietest, 0.01f);
    }
}

}  // namespace
