// The C interface as a caller sees it: only the public header and the shared
// library. Log lines are read from standard output, where the default
// handler writes them.
#include "../engine_test_configurations.h"
#include "capi_calls.h"
#include "vellamund.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using engine_test::fallback_layout_text;
using engine_test::make_configuration;

// Splits captured output into "LEVEL: text" entries, checking each line's form.
std::vector<std::string> log_lines(const std::string& output) {
    // One log line has this form: the library tag, a bracketed weekday with a date and time, the
    // level in brackets, then the message up to the newline. Group 2 is the level and group 3 is
    // the text.
    static const std::regex line(R"(\[Vellamund\] \[(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\] )"
                                 R"(\[(VERBOSE|DEBUG|INFO|WARNING|ERROR)\]: ([^\n]*)\n)");
    std::vector<std::string> entries;
    auto position = output.cbegin();
    std::smatch match;
    while (position != output.cend()) {
        // match_continuous anchors each search at the current position. Stray text between log
        // lines therefore fails the test rather than being skipped, and the loop stops at the
        // first such failure.
        if (!std::regex_search(position, output.cend(), match, line, std::regex_constants::match_continuous)) {
            ADD_FAILURE() << "not a log line: " << std::string(position, output.cend());
            break;
        }
        // Entries keep only level and message, such as "WARNING: Valid log levels are between 0
        // and 4". This way expectations never depend on the time stamp.
        entries.push_back(match[2].str() + ": " + match[3].str());
        // The match ends after the newline, so the next search starts at the following line. Empty
        // output never enters the loop and gives no entries.
        position = match[0].second;
    }
    return entries;
}

// Everything one start-up call reports: its error code, whether a handle came back, the layout
// text written into the caller's buffer and the log entries it printed.
struct start_result {
    vlm_error_code code;
    bool handle_given;
    std::string layouts;
    std::vector<std::string> lines;
};

// Runs capi_start with standard output captured, so the log lines printed during start-up can be
// compared. strict is passed on as 1 or 0.
start_result start(bool strict, const char* path, const vlm_library_configuration& config) {
    start_result result{};
    // The buffer goes to capi_start together with its size, and result.layouts reads it back as a
    // C string.
    char layouts[4096];
    int handle_given = 0;
    testing::internal::CaptureStdout();
    result.code = capi_start(strict ? 1 : 0, path, config, &handle_given, layouts, sizeof layouts);
    // The captured text is parsed at once, so a malformed line is reported as a failure of this
    // call.
    result.lines = log_lines(testing::internal::GetCapturedStdout());
    result.handle_given = handle_given != 0;
    result.layouts = layouts;
    return result;
}

TEST(CInterface, VersionBeforeAnyLibrary) { EXPECT_STREQ(capi_version(), "v2.0.0"); }

// Level 5 is one above the accepted range of 0 to 4. The call must return an invalid-value error
// and print exactly one warning.
TEST(CInterface, SetLogLevelFiveWarnsOnce) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(capi_set_log_level(5), VLM_ERROR_INVALID_VALUE);
    const std::vector<std::string> lines = log_lines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(lines, std::vector<std::string>{"WARNING: Valid log levels are between 0 and 4"});
}

// Strict start-up with no path and a valid 48 kHz, 480-frame stereo configuration still succeeds.
// It uses the fallback layouts and logs a single error about the websocket functions.
TEST(CInterface, StrictStartUpWithNullPaths) {
    const start_result result = start(true, nullptr, make_configuration(48000, 480, 2, false, 1));
    EXPECT_EQ(result.code, VLM_ERROR_NONE);
    EXPECT_TRUE(result.handle_given);
    EXPECT_EQ(result.layouts, fallback_layout_text);
    EXPECT_EQ(result.lines,
              std::vector<std::string>{"ERROR: The library will work properly except vlm_enable_websockets and "
                                       "vlm_send_custom_websocket_event."});
}

// Each bad field has its own error code and exactly one error line, and no handle is returned. For
// example, 441 frames at 48 kHz is neither 480 (10 ms) nor 960 (20 ms); at 32 kHz the only choices
// would be 320 or 640.
TEST(CInterface, BadConfigurations) {
    struct row {
        vlm_library_configuration config;
        vlm_error_code code;
        const char* line;
    };
    const row cases[] = {
        {make_configuration(44100, 441, 2, false, 1), VLM_ERROR_SAMPLE_RATE,
         "ERROR: You provided 44100 but you must choose a sampling rate of either 8000, 16000, "
         "24000, 32000, or 48000"},
        {make_configuration(48000, 441, 2, false, 1), VLM_ERROR_DATA_LENGTH,
         "ERROR: You configured number of output frames to 441 but you must choose an output "
         "number of frames corresponding to 10 or 20 milliseconds in length. Based on your "
         "chosen sampling rate of 48000 this would be either 480 frames or 960 frames."},
        {make_configuration(32000, 683, 2, false, 1), VLM_ERROR_DATA_LENGTH,
         "ERROR: You configured number of output frames to 683 but you must choose an output "
         "number of frames corresponding to 10 or 20 milliseconds in length. Based on your "
         "chosen sampling rate of 32000 this would be either 320 frames or 640 frames."},
        {make_configuration(48000, 480, 3, false, 1), VLM_ERROR_NUM_CHANNELS,
         "ERROR: You provided 3 but you must choose either 1 or 2 for output number of channels"},
        {make_configuration(48000, 480, 2, false, 6), VLM_ERROR_SPATIAL_QUALITY,
         "ERROR: You provided 6 but you must choose a spatial quality between 1 and 5"},
    };
    // Configuration errors must come out the same under strict and lenient start-up.
    for (const row& entry : cases) {
        for (bool strict : {true, false}) {
            SCOPED_TRACE(testing::Message() << entry.line << (strict ? " strict" : " lenient"));
            const start_result result = start(strict, nullptr, entry.config);
            EXPECT_EQ(result.code, entry.code);
            EXPECT_FALSE(result.handle_given);
            EXPECT_EQ(result.lines, std::vector<std::string>{entry.line});
        }
    }
}

TEST(CInterface, LenientStartUpWithAMissingLayoutFile) {
    // The directory does not exist, so the file cannot be found. The process id only makes the
    // name distinct per run.
    const std::string missing = "/nonexistent/vellamund_layouts_" + std::to_string(getpid()) + ".json";
    const start_result result = start(false, missing.c_str(), make_configuration(16000, 320, 1, false, 2));
    EXPECT_EQ(result.code, VLM_ERROR_NONE);
    EXPECT_TRUE(result.handle_given);
    EXPECT_EQ(result.layouts, fallback_layout_text);
    EXPECT_EQ(result.lines,
              (std::vector<std::string>{"WARNING: " + missing +
                                            " does not exist. Please check the path to your room configuration file is "
                                            "correct",
                                        "WARNING: The library will still function but it will use the fallback room "
                                        "layout",
                                        "WARNING: You disabled the websocket server by using NULL for the websocket "
                                        "config file path.",
                                        "WARNING: The library will work properly except vlm_enable_websockets and "
                                        "vlm_send_custom_websocket_event"}));

    // The same missing file under strict start-up is an error: file-not-found and no handle.
    const start_result strict = start(true, missing.c_str(), make_configuration(16000, 320, 1, false, 2));
    EXPECT_EQ(strict.code, VLM_ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(strict.handle_given);
}

TEST(CInterface, ConfigurationRoundTripThroughC) {
    vlm_library_configuration config = make_configuration(8000, 160, 1, false, 4);
    // interleaved is switched on so the round trip shows that the flag is carried, not just the
    // numeric fields.
    config.interleaved = true;
    testing::internal::CaptureStdout();
    const vlm_library_configuration back = capi_configuration_round_trip(config);
    // The captured text is thrown away; only the returned fields are checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(back.output_sampling_rate, 8000);
    EXPECT_EQ(back.output_number_frames, 160);
    EXPECT_EQ(back.output_number_channels, 1);
    EXPECT_TRUE(back.interleaved);
    EXPECT_EQ(back.spatial_quality, 4);
}

// With a null handle, destroy reports an uninitialised library and the layout getter returns a
// JSON error object. Each call prints the same null-handle error line, so two identical entries
// are expected.
TEST(CInterface, NullHandleAnswers) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(vlm_destroy_library(nullptr), VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED);
    EXPECT_STREQ(vlm_get_json_all_room_layouts(nullptr), "{\"error_code\": \"VLM_ERROR_HANDLE_NULL\"}");
    const std::vector<std::string> lines = log_lines(testing::internal::GetCapturedStdout());
    const std::string null_line =
        "ERROR: Your vlm_handle is null. Please use vlm_initialize_library to get a valid "
        "handle.";
    EXPECT_EQ(lines, (std::vector<std::string>{null_line, null_line}));
}

}  // namespace
