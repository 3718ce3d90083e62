// Audio through the C interface: formats, layouts and rates, routing by
// whisper and sidebar rooms, silence, saturation and bad samples.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine_capi_helpers.h"

using namespace engine_test;

namespace {

constexpr int source_only = VLM_PARTICIPANT_SOURCE_ONLY;
constexpr int listener_only = VLM_PARTICIPANT_LISTENER_ONLY;
constexpr int regular = VLM_PARTICIPANT_REGULAR;
// 1/√2: the expected values below weight a mono talker spread over two channels, and two channels
// summed into one, by this factor each.
constexpr float mono_gain = 0.70710677f;
constexpr double pi = 3.14159265358979323846;

enum class format { s16, f32, f64 };

const char* format_name(format f) { return f == format::s16 ? "short" : (f == format::f32 ? "float" : "double"); }

// Planar float frames -> the caller's layout and format, and back.
struct caller_buffer {
    // All three sample vectors are kept in step: set writes each of them, while fmt picks the one
    // handed to the engine and read back by get, all_zero and the input and output helpers.
    format fmt;
    int frames;
    int channels;
    bool interleaved;
    std::vector<short> s16;
    std::vector<float> f32;
    std::vector<double> f64;

    // Interleaving applies only to two channels; a mono buffer is laid out the same either way, so
    // it is marked planar. Each vector holds frames × channels samples.
    caller_buffer(format f, int n, int c, bool i) : fmt(f), frames(n), channels(c), interleaved(i && c == 2) {
        s16.assign(static_cast<size_t>(n) * c, 0);
        f32.assign(static_cast<size_t>(n) * c, 0.0f);
        f64.assign(static_cast<size_t>(n) * c, 0.0);
    }
    // Interleaved keeps a frame's channels side by side, planar keeps each channel whole: with 160
    // frames, channel 1 frame 3 is at 7 interleaved and at 163 planar.
    size_t index(int channel, int frame) const {
        return interleaved ? static_cast<size_t>(frame) * 2 + channel : static_cast<size_t>(channel) * frames + frame;
    }
    void set(int channel, int frame, float v) {
        const size_t i = index(channel, frame);
        // 16-bit samples are the value times 32768, rounded: 0.25 becomes 8192 and -0.5 becomes
        // -16384. The tests keep values below full scale.
        s16[i] = static_cast<short>(std::lround(v * 32768.0f));
        f32[i] = v;
        f64[i] = v;
    }
    float get(int channel, int frame) const {
        const size_t i = index(channel, frame);
        switch (fmt) {
            case format::s16:
                // Reading back through the active format makes a sent value the one the engine
                // actually received, 16-bit steps included.
                return s16[i] / 32768.0f;
            case format::f32:
                return f32[i];
            default:
                return static_cast<float>(f64[i]);
        }
    }
    // Non-zero values in every format let the tests tell a buffer the engine wrote from one it
    // left alone.
    void fill_garbage() {
        for (auto& v : s16) v = 1234;
        for (auto& v : f32) v = 0.5f;
        for (auto& v : f64) v = 0.5;
    }
    // Only the active format is checked; the three vectors always have the same length, so s16's
    // size bounds the loop.
    bool all_zero() const {
        for (size_t i = 0; i < s16.size(); ++i) {
            if ((fmt == format::s16 && s16[i] != 0) || (fmt == format::f32 && f32[i] != 0.0f) ||
                (fmt == format::f64 && f64[i] != 0.0))
                return false;
        }
        return true;
    }
};

int input(vlm_handle h, int room, int id, const caller_buffer& b) {
    // Input passes the buffer's frame count; the output calls pass none, so output buffers are
    // sized to the configured block and channel count.
    switch (b.fmt) {
        case format::s16:
            return vlm_input_audio_short(h, room, id, b.s16.data(), b.frames);
        case format::f32:
            return vlm_input_audio_float(h, room, id, b.f32.data(), b.frames);
        default:
            return vlm_input_audio_double(h, room, id, b.f64.data(), b.frames);
    }
}

int output(vlm_handle h, int room, int id, caller_buffer& b) {
    switch (b.fmt) {
        case format::s16:
            return vlm_output_audio_short(h, room, id, b.s16.data());
        case format::f32:
            return vlm_output_audio_float(h, room, id, b.f32.data());
        default:
            return vlm_output_audio_double(h, room, id, b.f64.data());
    }
}

struct round_trip_case {
    int rate;
    format fmt;
    bool interleaved;
    int output_channels;
    int talker_channels;
};

std::vector<round_trip_case> round_trip_cases() {
    std::vector<round_trip_case> cases;
    // 5 rates × 3 formats × 2 layouts × 2 output channel counts × 2 talker channel counts give 120
    // cases.
    for (int rate : {8000, 16000, 24000, 32000, 48000})
        for (format f : {format::s16, format::f32, format::f64})
            for (bool interleaved : {false, true})
                for (int out_channels : {1, 2})
                    for (int talker_channels : {1, 2})
                        cases.push_back({rate, f, interleaved, out_channels, talker_channels});
    return cases;
}

// Amplitude of a tone of frequency f in x (n samples at rate, whole cycles).
double tone_amplitude(const std::vector<float>& x, double f, int rate) {
    // Correlating with a sine and a cosine at f catches the tone at any phase. Over whole cycles a
    // tone of amplitude A gives s² + c² = (A·n/2)², so the result is A, and a second tone at a
    // whole-cycle frequency adds nothing. Example: 0.4 in, 0.4 out.
    double s = 0.0, c = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double phase = 2.0 * pi * f * static_cast<double>(i) / rate;
        s += x[i] * std::sin(phase);
        c += x[i] * std::cos(phase);
    }
    return 2.0 * std::sqrt(s * s + c * c) / static_cast<double>(x.size());
}

double rms(const std::vector<float>& x) {
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

// With bypass on, a block passes the engine untouched apart from the mixer's
// mono weighting: at 48 kHz sample for sample, at the other rates through two
// resamplers (gain 0.98 each) with its tones intact.
TEST(EngineAudio, EveryFormatLayoutAndRateRoundTrips) {
    for (const round_trip_case& c : round_trip_cases()) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << format_name(c.fmt)
                                        << (c.interleaved ? ", interleaved" : ", planar") << ", output channels "
                                        << c.output_channels << ", talker channels " << c.talker_channels);
        // Each block is 10 ms, the rate over 100: 160 frames at 16 kHz, 480 at 48 kHz. The library
        // is configured with the same block and interleaving.
        const int frames = c.rate / 100;
        library lib(make_configuration(c.rate, frames, c.output_channels, c.interleaved));
        ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_add_participant(lib, 0, 1, "talker", participant(c.rate, c.talker_channels, source_only)),
                  VLM_ERROR_NONE);
        ASSERT_EQ(vlm_add_participant(lib, 0, 2, "listener", participant(48000, 1, listener_only)), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_all_participants_state(lib, 0, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1), VLM_ERROR_NONE);

        caller_buffer in(c.fmt, frames, c.talker_channels, c.interleaved);
        caller_buffer out(c.fmt, frames, c.output_channels, c.interleaved);
        const bool resampled = c.rate != 48000;
        // Resampled runs need 20 blocks (200 ms) so the resamplers settle before the 5 measured
        // blocks. At 48 kHz each block is compared directly, so 4 suffice.
        const int blocks = resampled ? 20 : 4;
        const double left_hz = 500.0, right_hz = 1000.0;
        std::vector<float> heard[2];
        uint32_t noise = 12345;
        for (int b = 0; b < blocks; ++b) {
            std::vector<float> sent[2];
            for (int i = 0; i < frames; ++i) {
                for (int ch = 0; ch < c.talker_channels; ++ch) {
                    float v;
                    if (resampled) {
                        // Time runs on across blocks, so the tones stay phase-continuous from
                        // block to block.
                        const double t = static_cast<double>(b * frames + i) / c.rate;
                        v = static_cast<float>(0.4 * std::sin(2.0 * pi * (ch == 0 ? left_hz : right_hz) * t));
                    } else {
                        // The linear congruential step gives repeatable noise. Its top 15 bits (0
                        // to 32767), less 16384 and over 32768, fall in [-0.5, 0.5), well inside
                        // 16-bit range.
                        noise = noise * 1664525u + 1013904223u;
                        v = static_cast<float>(static_cast<int>(noise >> 17) - 16384) / 32768.0f;
                    }
                    in.set(ch, i, v);
                    // sent keeps what the engine sees after the buffer's format has rounded the
                    // value.
                    sent[ch].push_back(in.get(ch, i));
                }
            }
            ASSERT_EQ(input(lib, 0, 1, in), VLM_ERROR_NONE);
            // Garbage goes in first, so a sample the engine left unwritten fails the exact
            // comparison below.
            out.fill_garbage();
            ASSERT_EQ(output(lib, 0, 2, out), VLM_ERROR_NONE);
            for (int i = 0; i < frames; ++i) {
                for (int ch = 0; ch < c.output_channels; ++ch) heard[ch].push_back(out.get(ch, i));
            }
            if (resampled) continue;

            // 48 kHz: exact apart from the 16-bit steps.
            const float tolerance = c.fmt == format::s16 ? 2.5f / 32768.0f : 1e-6f;
            // The 2.5-step 16-bit tolerance covers rounding at input, after the mixing weights and
            // at output; float and double are held to 1e-6.
            for (int i = 0; i < frames; ++i) {
                float left, right;
                // A mono talker reaches both sides at mono_gain. A mono output sums the sides and
                // weights them again, so 0.4 in gives 0.2828 per side and 0.4 mono.
                if (c.talker_channels == 1) {
                    left = right = sent[0][i] * mono_gain;
                } else {
                    left = sent[0][i];
                    right = sent[1][i];
                }
                if (c.output_channels == 1) {
                    ASSERT_NEAR(out.get(0, i), (left + right) * mono_gain, tolerance) << "frame " << i;
                } else {
                    ASSERT_NEAR(out.get(0, i), left, tolerance) << "frame " << i;
                    ASSERT_NEAR(out.get(1, i), right, tolerance) << "frame " << i;
                }
            }
        }
        if (!resampled) continue;

        // The last 5 blocks (50 ms: whole cycles of both tones) after the
        // resamplers have settled.
        const double chain_gain = 0.98 * 0.98;
        for (int ch = 0; ch < c.output_channels; ++ch) {
            SCOPED_TRACE(ch);
            // The tail is 5 × rate/100 samples, 50 ms: 25 cycles of 500 Hz and 50 of 1000 Hz at
            // every rate, so tone_amplitude sees whole cycles.
            std::vector<float> tail(heard[ch].end() - 5 * frames, heard[ch].end());
            double expected_left, expected_right;
            if (c.talker_channels == 1) {
                // A mono talker carries only the 500 Hz tone from channel 0: 0.4 × 0.7071 = 0.283
                // per side, or 0.4 again when a mono output sums the sides. Both are then scaled
                // by the chain's 0.9604.
                expected_left = 0.4 * mono_gain * (c.output_channels == 1 ? 2.0 * mono_gain : 1.0);
                expected_right = 0.0;
            } else if (c.output_channels == 1) {
                // A stereo talker into a mono output keeps each tone at 0.4 × 0.7071 = 0.283; into
                // stereo, each tone stays on its own channel at 0.4.
                expected_left = expected_right = 0.4 * mono_gain;
            } else {
                expected_left = ch == 0 ? 0.4 : 0.0;
                expected_right = ch == 1 ? 0.4 : 0.0;
            }
            const double left = tone_amplitude(tail, left_hz, c.rate);
            const double right = tone_amplitude(tail, right_hz, c.rate);
            EXPECT_NEAR(left, expected_left * chain_gain, 0.02);
            EXPECT_NEAR(right, expected_right * chain_gain, 0.02);
            // Nothing but the two tones: rms of a sum of tones is the root of
            // the summed squares of their amplitudes over two.
            const double tones_rms = std::sqrt((left * left + right * right) / 2.0);
            // Distortion, aliasing or noise from the resamplers would raise the rms above the
            // tones' own: one 0.384 tone alone gives 0.2716.
            EXPECT_NEAR(rms(tail), tones_rms, 0.01);
        }
    }
}

TEST(EngineAudio, SilenceGivesNoInputAudioAndAZeroedBuffer) {
    for (format f : {format::s16, format::f32, format::f64}) {
        for (bool interleaved : {false, true}) {
            SCOPED_TRACE(testing::Message() << format_name(f) << (interleaved ? " interleaved" : " planar"));
            library lib(make_configuration(16000, 160, 2, interleaved));
            ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
            ASSERT_EQ(vlm_add_participant(lib, 0, 1, "talker", participant(16000, 1, regular)), VLM_ERROR_NONE);
            ASSERT_EQ(vlm_add_participant(lib, 0, 2, "listener", participant(16000, 1, regular)), VLM_ERROR_NONE);
            caller_buffer out(f, 160, 2, interleaved);

            // Nothing queued.
            out.fill_garbage();
            // With nothing queued for the listener, the call reports no input audio and still
            // overwrites the garbage with zeros.
            EXPECT_EQ(output(lib, 0, 2, out), VLM_ERROR_NO_INPUT_AUDIO);
            EXPECT_TRUE(out.all_zero());

            // A muted talker's block reaches nobody.
            ASSERT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_MUTE_ENABLE, 1), VLM_ERROR_NONE);
            // A mono talker buffer is planar in either layout, and 0.25 is 8192 in 16-bit.
            caller_buffer in(f, 160, 1, interleaved);
            for (int i = 0; i < 160; ++i) in.set(0, i, 0.25f);
            EXPECT_EQ(input(lib, 0, 1, in), VLM_ERROR_NONE);
            out.fill_garbage();
            EXPECT_EQ(output(lib, 0, 2, out), VLM_ERROR_NO_INPUT_AUDIO);
            EXPECT_TRUE(out.all_zero());

            // Unmuted, the same block is heard. (Bypass keeps the listener from
            // playing out its output stages' tails after the last block.)
            ASSERT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_MUTE_ENABLE, 0), VLM_ERROR_NONE);
            ASSERT_EQ(vlm_set_participant_state(lib, 0, 2, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1), VLM_ERROR_NONE);
            EXPECT_EQ(input(lib, 0, 1, in), VLM_ERROR_NONE);
            EXPECT_EQ(output(lib, 0, 2, out), VLM_ERROR_NONE);
            // After a flush of the talker nothing is left for the listener.
            EXPECT_EQ(input(lib, 0, 1, in), VLM_ERROR_NONE);
            EXPECT_EQ(vlm_flush_data(lib, 0, 1), VLM_ERROR_NONE);
            out.fill_garbage();
            EXPECT_EQ(output(lib, 0, 2, out), VLM_ERROR_NO_INPUT_AUDIO);
            EXPECT_TRUE(out.all_zero());
        }
    }
}

// Whisper (15) and sidebar (16) rooms decide who hears whom, and how loud.
TEST(EngineAudio, WhisperAndSidebarRoutingAtTheListener) {
    struct routing_case {
        int talker_whisper, talker_sidebar, listener_whisper, listener_sidebar;
        float gain;
    };
    // As the rows expect, a whisper room shared by both is heard at full level, and a talker
    // whispering in a room the listener is not in is silent. A listener in a whisper room hears
    // the open room at 0.25, and a listener in a sidebar the talker is not in hears nothing. The
    // talker's whisper room outranks its sidebar.
    const std::vector<routing_case> cases = {
        {0, 0, 0, 0, 1.0f}, {3, 0, 3, 0, 1.0f}, {3, 0, 0, 0, 0.0f}, {3, 0, 4, 0, 0.0f},
        {0, 5, 0, 5, 1.0f}, {0, 5, 0, 0, 0.0f}, {0, 0, 0, 2, 0.0f}, {0, 0, 4, 0, 0.25f},
        {0, 0, 4, 2, 0.0f}, {3, 5, 3, 0, 1.0f}, {3, 5, 0, 5, 0.0f},
    };
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 1, "talker", participant(48000, 1, regular)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 2, "listener", participant(48000, 1, regular)), VLM_ERROR_NONE);
    // With bypass on for everyone, the expected samples below depend only on the row's gain and
    // mono_gain.
    ASSERT_EQ(vlm_set_all_participants_state(lib, 0, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1), VLM_ERROR_NONE);
    // One mono 480-frame block goes in; heard takes 960 samples for the listener's output.
    std::vector<float> block(480, 0.5f), heard(960);
    for (const routing_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "talker whisper " << c.talker_whisper << " sidebar " << c.talker_sidebar
                                        << ", listener whisper " << c.listener_whisper << " sidebar "
                                        << c.listener_sidebar);
        ASSERT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_WHISPER_ROOM, c.talker_whisper), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_SIDEBAR_ROOM, c.talker_sidebar), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_participant_state(lib, 0, 2, VLM_CONTROL_WHISPER_ROOM, c.listener_whisper), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_participant_state(lib, 0, 2, VLM_CONTROL_SIDEBAR_ROOM, c.listener_sidebar), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_input_audio_float(lib, 0, 1, block.data(), 480), VLM_ERROR_NONE);
        const int code = vlm_output_audio_float(lib, 0, 2, heard.data());
        // A row that should be silent expects the output call to report no input audio; its
        // samples are not checked.
        if (c.gain == 0.0f) {
            EXPECT_EQ(code, VLM_ERROR_NO_INPUT_AUDIO);
            continue;
        }
        ASSERT_EQ(code, VLM_ERROR_NONE);
        // Example: the 0.25 row expects 0.5 × 0.25 × 0.7071 ≈ 0.0884 in every sample.
        for (float v : heard) ASSERT_FLOAT_EQ(v, 0.5f * c.gain * mono_gain);
    }
    // A source-only participant receives nothing.
    ASSERT_EQ(vlm_add_participant(lib, 0, 3, "source", participant(48000, 1, source_only)), VLM_ERROR_NONE);
    EXPECT_EQ(vlm_output_audio_float(lib, 0, 3, heard.data()), VLM_ERROR_PARTICIPANT_TYPE);
}

TEST(EngineAudio, InterleavedAndPlanarShortOutputSaturate) {
    for (bool interleaved : {false, true}) {
        for (float level : {0.9f, -0.9f}) {
            SCOPED_TRACE(testing::Message() << (interleaved ? "interleaved " : "planar ") << level);
            library lib(make_configuration(48000, 480, 2, interleaved));
            ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
            for (int id : {1, 2}) {
                ASSERT_EQ(vlm_add_participant(lib, 0, id, "talker", participant(48000, 2, source_only)),
                          VLM_ERROR_NONE);
            }
            ASSERT_EQ(vlm_add_participant(lib, 0, 3, "listener", participant(48000, 1, listener_only)), VLM_ERROR_NONE);
            ASSERT_EQ(vlm_set_all_participants_state(lib, 0, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1), VLM_ERROR_NONE);
            // 0.9 × 32767 becomes 29490. Two stereo talkers in bypass would sum to about 58980 per
            // sample, far past the 16-bit range, so every output sample must clip to the limit of
            // its sign.
            std::vector<short> block(960, static_cast<short>(level * 32767.0f));
            for (int id : {1, 2}) ASSERT_EQ(vlm_input_audio_short(lib, 0, id, block.data(), 480), VLM_ERROR_NONE);
            std::vector<short> heard(960, 0);
            ASSERT_EQ(vlm_output_audio_short(lib, 0, 3, heard.data()), VLM_ERROR_NONE);
            // Positive overflow clips to 32767 and negative overflow to -32768, the two ends of
            // the 16-bit range, in both layouts.
            for (short v : heard) ASSERT_EQ(v, level > 0 ? 32767 : -32768);
        }
    }
}

// One bad buffer must not silence or poison the listener for good.
TEST(EngineAudio, NonFiniteInputSamplesAreSilenced) {
    // Both stereo and 3D mixing at the listener are tried, for the two floating formats that can
    // carry NaN and infinity; 16-bit samples cannot.
    for (int three_d : {0, 1}) {
        for (format f : {format::f32, format::f64}) {
            SCOPED_TRACE(testing::Message() << format_name(f) << (three_d ? " 3D" : " stereo"));
            library lib;
            ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
            ASSERT_EQ(vlm_add_participant(lib, 0, 1, "talker", participant(16000, 1, source_only)), VLM_ERROR_NONE);
            ASSERT_EQ(vlm_add_participant(lib, 0, 2, "listener", participant(48000, 1, listener_only)), VLM_ERROR_NONE);
            ASSERT_EQ(vlm_set_participant_position(lib, 0, 1, vlm_position{0, 0, 100}, vlm_heading{0, 0}),
                      VLM_ERROR_NONE);
            ASSERT_EQ(vlm_set_participant_state(lib, 0, 2, VLM_CONTROL_MIXING_3D_ENABLE, three_d), VLM_ERROR_NONE);
            caller_buffer in(f, 160, 1, false);
            caller_buffer out(format::f32, 480, 2, false);
            for (int b = 0; b < 12; ++b) {
                // A continuous sine runs across blocks, 160 frames at 16 kHz per call, so the
                // talker's rate differs from the listener's 48 kHz.
                for (int i = 0; i < 160; ++i) in.set(0, i, 0.3f * std::sin(0.2f * static_cast<float>(i + 160 * b)));
                // Only block 1 is bad: a NaN, +infinity and -infinity at samples 10, 20 and 30.
                // They are written to both floating vectors, so whichever format runs gets them.
                if (b == 1) {
                    in.f32[10] = in.f64[10] = std::numeric_limits<float>::quiet_NaN();
                    in.f32[20] = in.f64[20] = std::numeric_limits<float>::infinity();
                    in.f32[30] = in.f64[30] = -std::numeric_limits<float>::infinity();
                }
                ASSERT_EQ(input(lib, 0, 1, in), VLM_ERROR_NONE);
                ASSERT_EQ(output(lib, 0, 2, out), VLM_ERROR_NONE);
                // Every sample of every block must stay finite, including the blocks after the bad
                // one, where a filter holding a NaN would keep producing it.
                for (float v : out.f32) ASSERT_TRUE(std::isfinite(v)) << "block " << b;
            }
            // The last block is still audible: rms above 0.01, against a sine of amplitude 0.3.
            EXPECT_GT(rms(out.f32), 0.01);
        }
    }
}

TEST(EngineAudio, AudioCallsRefuseBadArguments) {
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 1, "source", participant(48000, 1, source_only)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 2, "listener", participant(48000, 1, listener_only)), VLM_ERROR_NONE);
    std::vector<float> block(960, 0.1f);
    std::vector<short> block16(960, 100);
    std::vector<double> block64(960, 0.1);
    EXPECT_EQ(vlm_input_audio_float(nullptr, 0, 1, block.data(), 480), VLM_ERROR_HANDLE_NULL);
    EXPECT_EQ(vlm_output_audio_float(nullptr, 0, 2, block.data()), VLM_ERROR_HANDLE_NULL);
    EXPECT_EQ(vlm_flush_data(nullptr, 0, 2), VLM_ERROR_HANDLE_NULL);
    // Room 1 and participant 9 do not exist; room 0 holds only participants 1 and 2.
    EXPECT_EQ(vlm_input_audio_float(lib, 1, 1, block.data(), 480), VLM_ERROR_INVALID_ROOM_ID);
    EXPECT_EQ(vlm_input_audio_float(lib, 0, 9, block.data(), 480), VLM_ERROR_INVALID_PARTICIPANT_ID);
    // The library's block is 480 frames, so 479 is refused as a wrong data length.
    EXPECT_EQ(vlm_input_audio_float(lib, 0, 1, block.data(), 479), VLM_ERROR_DATA_LENGTH);
    // The frame count is checked before the participant type.
    EXPECT_EQ(vlm_input_audio_float(lib, 0, 2, block.data(), 479), VLM_ERROR_DATA_LENGTH);
    EXPECT_EQ(vlm_input_audio_float(lib, 0, 2, block.data(), 480), VLM_ERROR_PARTICIPANT_TYPE);
    // Each format's input and output call has its own null data check.
    EXPECT_EQ(vlm_input_audio_float(lib, 0, 1, nullptr, 480), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(vlm_input_audio_short(lib, 0, 1, nullptr, 480), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(vlm_input_audio_double(lib, 0, 1, nullptr, 480), VLM_ERROR_DATA_NULL);
    // Participant 1 is source-only, so it has no output to read.
    EXPECT_EQ(vlm_output_audio_float(lib, 0, 1, block.data()), VLM_ERROR_PARTICIPANT_TYPE);
    EXPECT_EQ(vlm_output_audio_float(lib, 0, 2, nullptr), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(vlm_output_audio_short(lib, 0, 2, nullptr), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(vlm_output_audio_double(lib, 0, 2, nullptr), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(vlm_output_audio_float(lib, 3, 2, block.data()), VLM_ERROR_INVALID_ROOM_ID);
    EXPECT_EQ(vlm_flush_data(lib, 0, 9), VLM_ERROR_INVALID_PARTICIPANT_ID);
    // A refused output call leaves the caller's buffer alone.
    EXPECT_EQ(vlm_output_audio_short(lib, 0, 1, block16.data()), VLM_ERROR_PARTICIPANT_TYPE);
    EXPECT_EQ(block16[0], 100);

    // The refusals cost nothing: the next valid blocks are heard.
    for (int b = 0; b < 3; ++b) {
        // Three valid blocks are sent, as in the other tests that get past the limiter's
        // look-ahead; only the last block's sample 100 is checked.
        ASSERT_EQ(vlm_input_audio_double(lib, 0, 1, block64.data(), 480), VLM_ERROR_NONE);
        EXPECT_EQ(vlm_output_audio_float(lib, 0, 2, block.data()), VLM_ERROR_NONE);
    }
    // A mono talker at 0.1 is heard at 0.1 × 0.7071 ≈ 0.0707, although it was sent as doubles and
    // read as floats.
    EXPECT_FLOAT_EQ(block[100], 0.1f * 0.70710677f);
}

// A stereo talker is heard in stereo only while nothing works on its voice;
// with 3D mixing on, both channels carry the mean of its two inputs.
TEST(EngineAudio, StereoTalkersAreMixedDownWhenEnhanced) {
    for (int three_d : {0, 1}) {
        SCOPED_TRACE(three_d);
        library lib;
        ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_add_participant(lib, 0, 1, "talker", participant(48000, 2, source_only)), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_add_participant(lib, 0, 2, "listener", participant(48000, 1, listener_only)), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_MIXING_3D_ENABLE, three_d), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_participant_state(lib, 0, 2, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1), VLM_ERROR_NONE);
        // Planar stereo: samples 0 to 479 are the left channel at 0.1, and samples 480 to 959 are
        // the right channel at 0.3.
        std::vector<float> block(960), heard(960);
        for (int i = 0; i < 480; ++i) {
            block[i] = 0.1f;
            block[480 + i] = 0.3f;
        }
        // Past the first block, which the limiter's look-ahead delays.
        for (int b = 0; b < 3; ++b) {
            ASSERT_EQ(vlm_input_audio_float(lib, 0, 1, block.data(), 480), VLM_ERROR_NONE);
            ASSERT_EQ(vlm_output_audio_float(lib, 0, 2, heard.data()), VLM_ERROR_NONE);
        }
        for (int i = 0; i < 480; ++i) {
            // With 3D mixing, the mean (0.1 + 0.3) / 2 = 0.2 is on both channels; without it, each
            // channel keeps its own level.
            ASSERT_FLOAT_EQ(heard[i], three_d ? 0.2f : 0.1f) << i;
            ASSERT_FLOAT_EQ(heard[480 + i], three_d ? 0.2f : 0.3f) << i;
        }
    }
}

TEST(EngineAudio, TailsDecayToExactZerosNotSubnormals) {
    // After a talk spurt a talker sends values far below hearing, then
    // silence: every filter, reverberation, denoiser and limiter state
    // decays. Subnormal numbers on the way cost many times a normal
    // operation, so the audio calls flush them: the listener hears exact
    // zeros, and never a subnormal sample.
    struct mode {
        // Each mode sets the listener's 3D mixing and device and the talker's suppression;
        // silent_at_end decides whether the final block must be all exact zeros.
        const char* what;
        int three_d;
        int device;
        int voice;  // noise suppression: 0 off, 1 recurrent, 2 neural
        // The neural suppressor answers silence with a steady floor near
        // -160 dB of its own (not a decaying state): only subnormals count.
        bool silent_at_end;
    };
    const mode modes[] = {
        {"plain", 0, VLM_DEVICE_HEADPHONE, 0, true},
        {"binaural with recurrent suppression", 1, VLM_DEVICE_HEADPHONE, 1, true},
        {"loudspeakers", 1, VLM_DEVICE_SPEAKER, 0, true},
        {"loudspeakers with neural suppression", 1, VLM_DEVICE_SPEAKER, 2, false},
    };
    constexpr int frames = 480;
    constexpr int speech_blocks = 50;
    constexpr int tiny_blocks = 200;
    constexpr int quiet_blocks = 300;  // three seconds: beyond every tail
    for (const mode& m : modes) {
        SCOPED_TRACE(m.what);
        library lib;
        ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_add_participant(lib, 0, 1, "talker", participant(48000, 1, VLM_PARTICIPANT_SOURCE_ONLY)),
                  VLM_ERROR_NONE);
        ASSERT_EQ(vlm_add_participant(lib, 0, 2, "listener", participant(48000, 1, VLM_PARTICIPANT_LISTENER_ONLY)),
                  VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_participant_position(lib, 0, 1, {100, 0, 100}, {0, 0}), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_participant_state(lib, 0, 2, VLM_CONTROL_MIXING_3D_ENABLE, m.three_d), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_participant_state(lib, 0, 2, VLM_CONTROL_DEVICE, m.device), VLM_ERROR_NONE);
        // The talker's suppression switch is on for voice modes 1 and 2, and ANC_HIGH chooses the
        // neural suppressor for mode 2. AGC and automatic equalisation are on in every mode.
        ASSERT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_ANC_ENABLE, m.voice != 0), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_ANC_HIGH, m.voice == 2), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_AGC_ENABLE, 1), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_AUTO_EQ_ENABLE, 1), VLM_ERROR_NONE);
        std::vector<float> block(frames), heard(2 * frames);
        int subnormal = 0, nonzero_at_end = 0;
        const int blocks = speech_blocks + tiny_blocks + quiet_blocks;
        for (int b = 0; b < blocks; ++b) {
            for (int k = 0; k < frames; ++k) {
                const double t = double(b * frames + k) / 48000.0;
                const double tone = std::sin(2 * M_PI * 220 * t);
                // First comes half a second of a 220 Hz tone at 0.3. Then come two seconds at
                // amplitude 1e-37, just above the smallest normal float (about 1.2e-38), so any
                // attenuation pushes it into the subnormal range. Three seconds of zeros follow.
                block[size_t(k)] = b < speech_blocks                 ? float(0.3 * tone)
                                   : b < speech_blocks + tiny_blocks ? float(1e-37 * tone)
                                                                     : 0.0f;
            }
            ASSERT_EQ(vlm_input_audio_float(lib, 0, 1, block.data(), frames), VLM_ERROR_NONE);
            ASSERT_EQ(vlm_output_audio_float(lib, 0, 2, heard.data()), VLM_ERROR_NONE);
            for (float v : heard) {
                // Subnormals are counted over every block, but nonzero samples only in the last
                // one, three seconds into silence.
                subnormal += std::fpclassify(v) == FP_SUBNORMAL;
                if (b == blocks - 1) nonzero_at_end += v != 0.0f;
            }
        }
        EXPECT_EQ(subnormal, 0) << "subnormal samples heard";
        if (m.silent_at_end) EXPECT_EQ(nonzero_at_end, 0) << "samples of the last block that are not exactly zero";
    }
    // The caller's own arithmetic still has its subnormals after the calls.
    volatile float small = 1e-30f;
    // volatile keeps the product from being computed at compile time. 1e-30 × 1e-10 = 1e-40 is
    // below the smallest normal float, so it is subnormal only if the calls left the caller's
    // floating-point mode as it was.
    const float product = small * 1e-10f;
    EXPECT_EQ(std::fpclassify(product), FP_SUBNORMAL);
}

TEST(EngineAudio, MasterGainAppliesToBothChannelsBeforeTheDownMix) {
    // There is one output channel, and the talker alone is in bypass, so the listener's single
    // output channel carries the down-mix of the talker's two channels.
    library lib(make_configuration(48000, 480, 1));
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 1, "talker", participant(48000, 2, source_only)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 2, "listener", participant(48000, 1, listener_only)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1), VLM_ERROR_NONE);
    // Master gain 50 halves the level, as the expected value shows: 0.2 and 0.4 become 0.1 and
    // 0.2, and their sum of 0.3 times 0.7071 is about 0.2121.
    ASSERT_EQ(vlm_set_participant_state(lib, 0, 2, VLM_CONTROL_MASTER_GAIN, 50), VLM_ERROR_NONE);
    std::vector<float> block(960), heard(480);
    for (int i = 0; i < 480; ++i) {
        block[i] = 0.2f;
        block[480 + i] = 0.4f;
    }
    for (int b = 0; b < 3; ++b) {
        ASSERT_EQ(vlm_input_audio_float(lib, 0, 1, block.data(), 480), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_output_audio_float(lib, 0, 2, heard.data()), VLM_ERROR_NONE);
    }
    // Past the limiter's 9-sample look-ahead, the level is (0.2 + 0.4) / 2 x 0.7071.
    for (int i = 20; i < 480; ++i) ASSERT_NEAR(heard[i], 0.3f * mono_gain, 1e-4f) << i;
}

}  // namespace

// Binaural listeners read a talker's transformed blocks in place. A talker
// leaving while listeners still hold its blocks, listeners far behind, and a
// room destroyed with blocks queued must all stay sound: the rest of the room
// keeps playing, the departed talker is no longer heard.
TEST(EngineAudio, TalkersLeavingWhileBinauralListenersHoldTheirBlocks) {
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    // There are four regular participants, each both talker and listener, all with 3D mixing on.
    for (int id = 1; id <= 4; ++id)
        ASSERT_EQ(vlm_add_participant(lib, 0, id, "p", participant(48000, 1, regular)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_all_participants_state(lib, 0, VLM_CONTROL_MIXING_3D_ENABLE, 1), VLM_ERROR_NONE);
    std::vector<float> block(480), heard(960);
    // Each call of feed starts the sine at phase zero; an ASSERT failure inside it ends only the
    // lambda, not the test.
    auto feed = [&](int id, int blocks, float amplitude) {
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < 480; ++i) block[size_t(i)] = amplitude * std::sin(0.07f * float(b * 480 + i));
            ASSERT_EQ(vlm_input_audio_float(lib, 0, id, block.data(), 480), VLM_ERROR_NONE);
        }
    };
    // Listener 4 falls far behind (more blocks than a talker keeps shared)
    // while listener 3 keeps up.
    for (int b = 0; b < 40; ++b) {
        feed(1, 1, 0.3f);
        feed(2, 1, 0.3f);
        // Listener 3 reads every round, while listener 4 reads nothing, so 40 rounds of blocks
        // from talkers 1 and 2 pile up for it.
        ASSERT_EQ(vlm_output_audio_float(lib, 0, 3, heard.data()), VLM_ERROR_NONE);
        for (float v : heard) ASSERT_TRUE(std::isfinite(v));
    }
    // Talker 1 leaves with 40 of its blocks queued at listener 4.
    ASSERT_EQ(vlm_remove_participant(lib, 0, 1), VLM_ERROR_NONE);
    double energy = 0.0;
    int played = 0;
    // Listener 4 is drained after the removal: at most 40 reads, ended early when nothing is left,
    // and each must succeed with finite samples.
    for (int b = 0; b < 40; ++b) {
        const int code = vlm_output_audio_float(lib, 0, 4, heard.data());
        if (code == VLM_ERROR_NO_INPUT_AUDIO) break;  // the backlog (bounded by the node pool) is done
        ASSERT_EQ(code, VLM_ERROR_NONE) << "block " << b;
        ++played;
        for (float v : heard) {
            ASSERT_TRUE(std::isfinite(v));
            energy += double(v) * v;
        }
    }
    // At least 8 blocks must come through, and their summed squares must exceed 1.0 across 960
    // samples per block.
    EXPECT_GE(played, 8);
    EXPECT_GT(energy, 1.0);  // talker 2's queued blocks play
    // Only talker 2 talks now; listener 3 hears it the same whether or not
    // the talker's blocks are shared.
    feed(2, 3, 0.3f);
    for (int b = 0; b < 3; ++b) ASSERT_EQ(vlm_output_audio_float(lib, 0, 3, heard.data()), VLM_ERROR_NONE);
    // Blocks queued when the room goes.
    feed(2, 5, 0.3f);
    // Talker 2's five blocks are still unread by any listener when the room is destroyed; the call
    // must still succeed.
    EXPECT_EQ(vlm_destroy_room(lib, 0), VLM_ERROR_NONE);
}
