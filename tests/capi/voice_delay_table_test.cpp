// Mouth-to-ear delays through the C interface: a chirp from a mono talker,
// cross-correlated with what a listener hears, for every voice path,
// listener mode and block length. A path that gains a sample fails; the
// README's delay table is this one.
#include "vellamund.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Which talker stages a path switches on. Each field is passed unchanged as a 0 or 1 control
// value.
struct voice_path {
    const char* name;
    int suppression, neural, equaliser, gain_control;
};

// A listener's 3D flag and output device.
struct listener_mode {
    const char* name;
    int three_d, device;
};

// The order of paths, modes and block lengths matches the three indices of expected_delay.
const voice_path paths[] = {
    {"off", 0, 0, 0, 0},       {"recurrent", 1, 0, 0, 0},    {"neural", 1, 1, 0, 0},
    {"equaliser", 0, 0, 1, 0}, {"gain control", 0, 0, 0, 1},
};
const listener_mode modes[] = {
    {"plain stereo", 0, VLM_DEVICE_HEADPHONE},
    {"3D", 1, VLM_DEVICE_HEADPHONE},
    {"loudspeakers", 0, VLM_DEVICE_SPEAKER},
};
// 480 and 960 are 10 and 20 ms at 48 kHz; 512 and 1024 are not whole milliseconds.
const int block_lengths[] = {480, 512, 960, 1024};

// Expected delays in samples at 48 kHz: [path][mode][block length].
const int expected_delay[5][3][4] = {
    // plain stereo, 3D and loudspeakers, each at 480, 512, 960 and 1024
    {{9, 9, 9, 9}, {536, 568, 1016, 1080}, {2537, 2057, 2505, 1545}},
    {{489, 1001, 489, 1513}, {1016, 1560, 1496, 2584}, {3017, 3049, 2985, 3049}},
    {{729, 1241, 729, 1753}, {1256, 1800, 1736, 2824}, {3257, 3289, 3225, 3289}},
    {{521, 521, 521, 521}, {1048, 1080, 1528, 1592}, {3049, 2569, 3017, 2057}},
    {{609, 649, 609, 649}, {1136, 1208, 1616, 1720}, {3137, 2697, 3105, 2185}},
};

// Runs half a second of silence and then a quarter-second chirp through
// one talker and one listener; returns the listener's left channel.
std::vector<float> heard_chirp(int frames, const voice_path& path, const listener_mode& mode,
                               std::vector<float>& sent) {
    // Logging is off so the printed delay lines are not mixed with library output.
    vlm_enable_logging(false);
    // The output is non-interleaved, so the first `frames` samples of each output block are the
    // left channel that is kept below.
    vlm_library_configuration configuration{48000, frames, 2, false, 1};
    vlm_error_code error = VLM_ERROR_NONE;
    vlm_handle handle = vlm_initialize_library(nullptr, nullptr, configuration, &error);
    EXPECT_EQ(error, VLM_ERROR_NONE);
    EXPECT_EQ(vlm_create_room(handle, 0), VLM_ERROR_NONE);
    // The talker is mono and the listener stereo, both at 48 kHz.
    EXPECT_EQ(vlm_add_participant(handle, 0, 1, "talker", {48000, 1, VLM_PARTICIPANT_SOURCE_ONLY}), VLM_ERROR_NONE);
    EXPECT_EQ(vlm_add_participant(handle, 0, 2, "listener", {48000, 2, VLM_PARTICIPANT_LISTENER_ONLY}), VLM_ERROR_NONE);
    // Straight ahead of the listener.
    EXPECT_EQ(vlm_set_participant_position(handle, 0, 2, {0, 0, 0}, {0, 0}), VLM_ERROR_NONE);
    EXPECT_EQ(vlm_set_participant_position(handle, 0, 1, {0, 0, -100}, {0, 0}), VLM_ERROR_NONE);
    const struct {
        int id, control, value;
    } controls[] = {
        {1, VLM_CONTROL_ANC_ENABLE, path.suppression},
        {1, VLM_CONTROL_ANC_HIGH, path.neural},
        {1, VLM_CONTROL_AUTO_EQ_ENABLE, path.equaliser},
        {1, VLM_CONTROL_AGC_ENABLE, path.gain_control},
        {1, VLM_CONTROL_MIXING_3D_ENABLE, 0},
        {2, VLM_CONTROL_MIXING_3D_ENABLE, mode.three_d},
        {2, VLM_CONTROL_DEVICE, mode.device},
    };
    // Every control is checked, and a failure names the control number.
    for (const auto& c : controls)
        EXPECT_EQ(vlm_set_participant_state(handle, 0, c.id, c.control, c.value), VLM_ERROR_NONE) << c.control;

    // Integer division keeps whole blocks only. At 480 frames that is 200 blocks, exactly 96000
    // samples; at 1024 it is 93 blocks, or 95232 samples.
    const int blocks = 96000 / frames;
    const size_t n = static_cast<size_t>(blocks) * static_cast<size_t>(frames);
    sent.assign(n, 0.0f);
    // The chirp fills samples 24000 to 35999, which is 0.5 s to 0.75 s.
    const size_t start = 24000, length = 12000;
    for (size_t i = 0; i < length; i++) {
        const double t = double(i) / 48000.0;
        // A linear chirp whose phase is the integral of 200 + (5800 / 0.25)·t Hz, so it sweeps
        // from 200 Hz at t = 0 to 6000 Hz at t = 0.25 s.
        const double phase = 2.0 * M_PI * (200.0 * t + 0.5 * (6000.0 - 200.0) / 0.25 * t * t);
        // A Hann taper starts the chirp at zero and fades it back out, so its ends add no clicks.
        const double taper = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(length));
        sent[start + i] = static_cast<float>(0.3 * taper * std::sin(phase));
    }
    std::vector<float> heard(n), out(2 * static_cast<size_t>(frames));
    for (int b = 0; b < blocks; b++) {
        EXPECT_EQ(vlm_input_audio_float(handle, 0, 1, sent.data() + b * frames, frames), VLM_ERROR_NONE);
        // The output call is unchecked. The left half of each block lands at the same offset as
        // its input block.
        vlm_output_audio_float(handle, 0, 2, out.data());
        std::copy_n(out.begin(), frames, heard.begin() + b * frames);
    }
    vlm_destroy_library(handle);
    return heard;
}

// The lag from first to last at which heard correlates best with sent.
int best_lag(const std::vector<float>& sent, const std::vector<float>& heard, int first, int last) {
    // best_value starts far below any sum, so the first lag is always taken. Because the
    // comparison is strict, a tie keeps the earlier lag.
    int best = first;
    double best_value = -1e300;
    for (int lag = first; lag <= last; lag++) {
        double sum = 0.0;
        // The sum covers only the chirp's span of sent. The largest index reached is 35999 + 3289
        // + 400 = 39688, well inside every run's length.
        for (size_t i = 24000; i < 36000; i++) sum += double(sent[i]) * heard[i + static_cast<size_t>(lag)];
        if (sum > best_value) {
            best_value = sum;
            best = lag;
        }
    }
    return best;
}

}  // namespace

// Every combination gets its own library, and there are 5 × 3 × 4 = 60 runs in all.
TEST(VoiceDelayTable, EveryPathKeepsItsOwnDelay) {
    for (size_t p = 0; p < 5; p++) {
        for (size_t m = 0; m < 3; m++) {
            for (size_t f = 0; f < 4; f++) {
                SCOPED_TRACE(testing::Message()
                             << paths[p].name << ", " << modes[m].name << ", " << block_lengths[f] << " frames");
                std::vector<float> sent;
                const auto heard = heard_chirp(block_lengths[f], paths[p], modes[m], sent);
                const int expected = expected_delay[p][m][f];
                // The search covers 400 samples either side of the table entry, clamped at zero. A
                // peak that moved by any amount inside that range fails the equality check.
                const int lag = best_lag(sent, heard, std::max(0, expected - 400), expected + 400);
                // The measured lag is printed whether or not it matches, so the whole table can be
                // read from the output.
                std::printf("[ delay    ] %-12s %-12s %4d frames: %4d samples\n", paths[p].name, modes[m].name,
                            block_lengths[f], lag);
                EXPECT_EQ(lag, expected);
            }
        }
    }
}
