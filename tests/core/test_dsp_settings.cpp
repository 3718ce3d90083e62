/*
 * Checks the library-configuration validator and the processing sizes it derives from an accepted
 * configuration. A helper runs the check and turns a thrown vellamund_exception into its code, so
 * tables of configurations can be compared with expected codes. A log capture confirms two things:
 * accepted configurations log nothing, and each refused one logs exactly one ERROR line naming its
 * first fault. The table of accepted rates and frame counts also drives the derived-size test.
 * That test recomputes the response length, FFT size, padded length and partition count from rate,
 * block and quality, and compares them with the settings.
 */
#include "../engine_test_configurations.h"
#include "core/vellamund_dsp_settings.h"
#include "base/vellamund_exception.h"
#include "vellamund_log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Interleaved at quality 3 unless a case says otherwise.
vlm_library_configuration configuration(int rate, int frames, int channels = 2, int quality = 3) {
    // The fourth argument is the interleaved flag, which the size test expects to come back as
    // true.
    return engine_test::make_configuration(rate, frames, channels, true, quality);
}

// The code of the check's exception, VLM_ERROR_NONE when accepted.
int check(const vlm_library_configuration& config) {
    // A normal return means the configuration was accepted. Only vellamund_exception is caught
    // here, so any other exception type escapes and fails the test.
    try {
        vellamund_check_library_configuration(config);
    } catch (const vellamund_exception& failure) {
        return failure.get_code();
    }
    return VLM_ERROR_NONE;
}

// block is the frame count rescaled to 48000 Hz. For example, 8000 Hz with 80 frames gives 80 *
// 48000 / 8000 = 480, and 24000 Hz with 256 frames gives 512.
struct accepted_frames {
    int rate;
    int frames;
    int block;
};

// Every accepted rate and frame count with its block at 48000 Hz.
const accepted_frames accepted[] = {
    {8000, 80, 480},   {8000, 160, 960},  {16000, 160, 480},  {16000, 320, 960},   {24000, 240, 480},
    {24000, 256, 512}, {24000, 480, 960}, {24000, 512, 1024}, {32000, 320, 480},   {32000, 640, 960},
    {48000, 480, 480}, {48000, 512, 512}, {48000, 960, 960},  {48000, 1024, 1024},
};

// Every listed pair must pass the check, and vellamund_internal_number_frames must return the
// pair's 48000 Hz block.
TEST(LibraryConfiguration, AcceptsTheListedFrameCounts) {
    vellamund_log_capture capture;
    for (const accepted_frames& entry : accepted) {
        SCOPED_TRACE(testing::Message() << entry.rate << " Hz, " << entry.frames << " frames");
        EXPECT_EQ(check(configuration(entry.rate, entry.frames)), VLM_ERROR_NONE);
        EXPECT_EQ(vellamund_internal_number_frames(entry.rate, entry.frames), entry.block);
    }
    // Acceptance must be silent: not even an informational line may reach the capture.
    EXPECT_TRUE(capture.lines.empty());
}

// Each refused configuration must give the code of its first fault and exactly one ERROR line with
// the full message.
TEST(LibraryConfiguration, RefusedConfigurationsReportTheFirstFault) {
    struct row {
        vlm_library_configuration config;
        int code;
        const char* message;
    };
    // The second row has both a bad rate and 3 channels yet expects the rate fault, so the rate is
    // validated before the channel count. The last row would need 2147483647 * 6 samples at 48000
    // Hz, far beyond int, and still must be refused as a length fault.
    const row cases[] = {
        {configuration(44100, 441), VLM_ERROR_SAMPLE_RATE,
         "You provided 44100 but you must choose a sampling rate of either 8000, 16000, 24000, "
         "32000, or 48000"},
        {configuration(44100, 441, 3), VLM_ERROR_SAMPLE_RATE,
         "You provided 44100 but you must choose a sampling rate of either 8000, 16000, 24000, "
         "32000, or 48000"},
        {configuration(48000, 441), VLM_ERROR_DATA_LENGTH,
         "You configured number of output frames to 441 but you must choose an output number "
         "of frames corresponding to 10 or 20 milliseconds in length. Based on your chosen "
         "sampling rate of 48000 this would be either 480 frames or 960 frames."},
        {configuration(32000, 682), VLM_ERROR_DATA_LENGTH,
         "You configured number of output frames to 682 but you must choose an output number "
         "of frames corresponding to 10 or 20 milliseconds in length. Based on your chosen "
         "sampling rate of 32000 this would be either 320 frames or 640 frames."},
        // 683 frames at 32000 Hz would be 1024.5 samples at 48000 Hz: refused.
        {configuration(32000, 683), VLM_ERROR_DATA_LENGTH,
         "You configured number of output frames to 683 but you must choose an output number "
         "of frames corresponding to 10 or 20 milliseconds in length. Based on your chosen "
         "sampling rate of 32000 this would be either 320 frames or 640 frames."},
        {configuration(48000, 480, 0), VLM_ERROR_NUM_CHANNELS,
         "You provided 0 but you must choose either 1 or 2 for output number of channels"},
        {configuration(48000, 480, 3), VLM_ERROR_NUM_CHANNELS,
         "You provided 3 but you must choose either 1 or 2 for output number of channels"},
        {configuration(48000, 480, 2, 0), VLM_ERROR_SPATIAL_QUALITY,
         "You provided 0 but you must choose a spatial quality between 1 and 5"},
        {configuration(48000, 480, 2, 6), VLM_ERROR_SPATIAL_QUALITY,
         "You provided 6 but you must choose a spatial quality between 1 and 5"},
        {configuration(0, 480), VLM_ERROR_SAMPLE_RATE,
         "You provided 0 but you must choose a sampling rate of either 8000, 16000, 24000, "
         "32000, or 48000"},
        {configuration(8000, -80), VLM_ERROR_DATA_LENGTH,
         "You configured number of output frames to -80 but you must choose an output number "
         "of frames corresponding to 10 or 20 milliseconds in length. Based on your chosen "
         "sampling rate of 8000 this would be either 80 frames or 160 frames."},
        {configuration(8000, 2147483647), VLM_ERROR_DATA_LENGTH,
         "You configured number of output frames to 2147483647 but you must choose an output "
         "number of frames corresponding to 10 or 20 milliseconds in length. Based on your "
         "chosen sampling rate of 8000 this would be either 80 frames or 160 frames."},
    };
    vellamund_log_capture capture;
    for (const row& entry : cases) {
        SCOPED_TRACE(entry.message);
        // Cleared for each row, so the count below covers only this row's refusal.
        capture.lines.clear();
        EXPECT_EQ(check(entry.config), entry.code);
        // ASSERT stops the row before lines[0] is read when the count is not exactly one.
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].level, VLM_LOG_ERROR);
        EXPECT_EQ(capture.lines[0].text, entry.message);
    }
}

// Worked example: 48000 Hz, 480 frames, quality 5 gives a length of 512 << 4 = 8192 and a short
// block (480 <= 512), so the FFT is 1024 and the padded length stays 8192, split into 16
// partitions of 512. At 1024 frames and quality 1, the length is 512, which is shorter than the
// block, so it is padded to 1024 and forms a single partition of an FFT of 2048.
TEST(DspSettings, DerivedSizesForEveryRateFramesAndQuality) {
    for (const accepted_frames& entry : accepted) {
        for (int quality = 1; quality <= 5; ++quality) {
            SCOPED_TRACE(testing::Message() << entry.rate << " Hz, " << entry.frames << " frames, quality " << quality);
            // Mono; none of the expected sizes below depend on the channel count.
            const vlm_library_configuration config = configuration(entry.rate, entry.frames, 1, quality);
            const vellamund_dsp_settings settings = vellamund_dsp_settings::from_configuration(config);
            // The response length doubles with each quality step: 512, 1024, 2048, 4096, 8192.
            const int length = 512 << (quality - 1);
            // Blocks up to 512 samples use the small FFT; larger blocks use the large one.
            const bool short_block = entry.block <= 512;
            const int partition = short_block ? 512 : 1024;
            EXPECT_EQ(settings.internal_number_frames, entry.block);
            EXPECT_EQ(settings.impulse_response_length, length);
            EXPECT_EQ(settings.fft_size, short_block ? 1024 : 2048);
            // A response at least as long as the block keeps its length; a shorter one is raised
            // to one partition of half the FFT size.
            EXPECT_EQ(settings.padded_length, length >= entry.block ? length : partition);
            // The first row is for short blocks (512-sample partitions), the second for long
            // blocks (1024-sample partitions). At quality 2 on a long block, 1024 samples form one
            // partition, the same count as quality 1.
            const int expected_partitions[2][5] = {{1, 2, 4, 8, 16}, {1, 1, 2, 4, 8}};
            EXPECT_EQ(settings.partition_count, expected_partitions[short_block ? 0 : 1][quality - 1]);
            // The partitions cover exactly the padded response.
            EXPECT_EQ(settings.partition_count * settings.fft_size / 2, settings.padded_length);
            // The source configuration is kept inside the settings unchanged.
            EXPECT_EQ(settings.configuration.output_sampling_rate, entry.rate);
            EXPECT_EQ(settings.configuration.output_number_frames, entry.frames);
            EXPECT_EQ(settings.configuration.spatial_quality, quality);
            EXPECT_TRUE(settings.configuration.interleaved);
        }
    }
}

}  // namespace
