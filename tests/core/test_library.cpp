/*
 * Exercises the C entry points around a library handle. Start-up comes in a strict form
 * (vlm_initialize_library), where file faults return a null handle, and a lenient form
 * (vlm_initialize_library_from_memory), where they become warnings and the fallback room layout.
 * Further tests cover the replies each call gives for a null handle, event managers, the refused
 * websocket calls, room lookups, and vellamund_guarded_call, which maps any exception to an error
 * code and runs a cleanup. Each test captures the log and compares the exact lines, levels and
 * order. Every handle created here is passed to vlm_destroy_library.
 */
#include "../engine_test_configurations.h"
#include "core/vellamund_c_frame.h"
#include "base/vellamund_exception.h"
#include "core/vellamund_library.h"
#include "vellamund_log_capture.h"
#include "vellamund_temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace {

using engine_test::fallback_layout_text;

// 48000 Hz, 480 frames, stereo, not interleaved, quality 5. Quality 5 yields the 8192-sample
// response checked in the null-path start-up test.
const vlm_library_configuration good_configuration{48000, 480, 2, false, 5};

const std::string null_handle_line =
    "Your vlm_handle is null. Please use vlm_initialize_library to get a valid handle.";

// Each line becomes "LEVEL: text", so one vector comparison checks the levels, the texts and their
// order at once.
std::vector<std::string> all_texts(const vellamund_log_capture& capture) {
    std::vector<std::string> texts;
    for (const auto& line : capture.lines) {
        texts.push_back(vlm_logger::to_string(line.level) + ": " + line.text);
    }
    return texts;
}

// With both paths null, the strict start-up still succeeds. It logs only the websocket error and
// serves the single fallback layout with id 1 as the default.
TEST(LibraryStartUp, StrictWithNullPathsUsesTheFallbackLayout) {
    vellamund_log_capture capture;
    vlm_error_code code = 0;
    vlm_handle handle = vlm_initialize_library(nullptr, nullptr, good_configuration, &code);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(code, VLM_ERROR_NONE);
    EXPECT_EQ(all_texts(capture),
              std::vector<std::string>{"ERROR: The library will work properly except vlm_enable_websockets and "
                                       "vlm_send_custom_websocket_event."});
    EXPECT_STREQ(vlm_get_json_all_room_layouts(handle), fallback_layout_text);
    ASSERT_EQ(handle->get_room_layouts().size(), 1u);
    EXPECT_EQ(handle->get_default_room_layout(), handle->get_room_layouts()[0].get());
    EXPECT_EQ(handle->get_default_room_layout()->get_id(), 1);
    const vellamund_dsp_settings& sizes = handle->get_dsp_settings();
    // 512 << 4 = 8192 is at least the 480-sample block, so it stays unpadded. With a 1024 FFT it
    // splits into 8192 / 512 = 16 partitions.
    EXPECT_EQ(sizes.impulse_response_length, 8192);
    EXPECT_EQ(sizes.padded_length, 8192);
    EXPECT_EQ(sizes.fft_size, 1024);
    EXPECT_EQ(sizes.partition_count, 16);
    EXPECT_EQ(vlm_destroy_library(handle), VLM_ERROR_NONE);
}

// Every lenient failure still returns a handle and VLM_ERROR_NONE. The two room-layout lines come
// first, then the two websocket warnings. Invalid JSON and a missing room_list are still logged as
// ERROR.
TEST(LibraryStartUp, LenientWarningsInOrder) {
    vellamund_temp_folder folder;
    const std::string missing = folder.path("missing.json");
    // One file is cut-off JSON; the other is valid JSON that lacks the room_list property.
    const std::string broken = folder.write("broken.json", "{\"default\": [");
    const std::string no_list = folder.write("no_list.json", "{\"default\": \"a\"}");
    const std::string websocket_lines[] = {
        "WARNING: You disabled the websocket server by using NULL for the websocket config file "
        "path.",
        "WARNING: The library will work properly except vlm_enable_websockets and "
        "vlm_send_custom_websocket_event"};
    const std::string fallback_line =
        "WARNING: The library will still function but it will use the fallback room layout";
    struct row {
        const char* title;
        const char* path;
        std::vector<std::string> first_lines;
    };
    const row cases[] = {
        {"null path",
         nullptr,
         {"WARNING: You disabled custom room layouts by using NULL for the room layout file "
          "path.",
          fallback_line}},
        {"missing file",
         missing.c_str(),
         {"WARNING: " + missing + " does not exist. Please check the path to your room configuration file is correct",
          fallback_line}},
        {"invalid JSON", broken.c_str(), {"ERROR: " + broken + " contains invalid JSON data.", fallback_line}},
        {"no room_list",
         no_list.c_str(),
         {"ERROR: The Room Configuration file is missing the 'room_list' property", fallback_line}},
    };
    for (const row& entry : cases) {
        SCOPED_TRACE(entry.title);
        vellamund_log_capture capture;
        vlm_error_code code = 0;
        vlm_handle handle = vlm_initialize_library_from_memory(entry.path, nullptr, good_configuration, &code);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(code, VLM_ERROR_NONE);
        // Room layouts are handled before the websocket configuration, so their lines lead.
        std::vector<std::string> expected = entry.first_lines;
        expected.insert(expected.end(), std::begin(websocket_lines), std::end(websocket_lines));
        EXPECT_EQ(all_texts(capture), expected);
        EXPECT_STREQ(vlm_get_json_all_room_layouts(handle), fallback_layout_text);
        EXPECT_EQ(handle->get_default_room_layout()->get_name(), "fallback_layout");
        EXPECT_EQ(vlm_destroy_library(handle), VLM_ERROR_NONE);
    }
}

// Each strict failure gives a null handle, writes its code, and logs the matching message as the
// first line, at ERROR level. Later lines are not compared.
TEST(LibraryStartUp, StrictFailuresGiveANullHandleAndTheirCode) {
    vellamund_temp_folder folder;
    const std::string missing = folder.path("missing.json");
    const std::string broken = folder.write("broken.json", "not json");
    struct row {
        const char* title;
        const char* path;
        vlm_library_configuration config;
        int code;
        std::string message;
    };
    const row cases[] = {
        {"missing file", missing.c_str(), good_configuration, VLM_ERROR_FILE_NOT_FOUND,
         missing + " does not exist. Please check if the path to your room configuration file "
                   "is correct."},
        {"invalid JSON", broken.c_str(), good_configuration, VLM_ERROR_ROOM_CONFIGURATION,
         broken + " contains invalid JSON data."},
        {"bad rate, lenient the same",
         nullptr,
         {44100, 441, 2, false, 1},
         VLM_ERROR_SAMPLE_RATE,
         "You provided 44100 but you must choose a sampling rate of either 8000, 16000, 24000, "
         "32000, or 48000"},
    };
    for (const row& entry : cases) {
        SCOPED_TRACE(entry.title);
        vellamund_log_capture capture;
        vlm_error_code code = 0;
        EXPECT_EQ(vlm_initialize_library(entry.path, nullptr, entry.config, &code), nullptr);
        EXPECT_EQ(code, entry.code);
        ASSERT_FALSE(capture.lines.empty());
        EXPECT_EQ(capture.lines[0].level, VLM_LOG_ERROR);
        EXPECT_EQ(capture.lines[0].text, entry.message);
    }
    vellamund_log_capture capture;
    vlm_error_code code = 0;
    // The lenient start-up softens only file faults; a bad rate is refused there too.
    EXPECT_EQ(vlm_initialize_library_from_memory(nullptr, nullptr, {44100, 441, 2, false, 1}, &code), nullptr);
    EXPECT_EQ(code, VLM_ERROR_SAMPLE_RATE);
}

// Only regular files are read as room-layout documents: a FIFO would block
// the start-up and a directory is no document. Both count as missing files.
TEST(LibraryStartUp, OnlyRegularRoomLayoutFilesAreRead) {
    vellamund_temp_folder folder;
    const std::string fifo = folder.path("fifo.json");
    // POSIX calls build a FIFO and a directory that carry a .json name.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = folder.path("folder.json");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string missing = folder.path("missing.json");
    const vlm_library_configuration quick{48000, 480, 2, false, 1};
    // The FIFO, the directory and the absent path must behave identically in both start-up forms.
    for (const std::string& path : {fifo, directory, missing}) {
        SCOPED_TRACE(path);
        {
            // This capture lives only in the inner block, so the lenient call below is recorded by
            // a fresh capture.
            vellamund_log_capture capture;
            vlm_error_code code = 0;
            EXPECT_EQ(vlm_initialize_library(path.c_str(), nullptr, quick, &code), nullptr);
            EXPECT_EQ(code, VLM_ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(all_texts(capture),
                      std::vector<std::string>{"ERROR: " + path +
                                               " does not exist. Please check if the path to your room "
                                               "configuration file is correct."});
        }
        vellamund_log_capture capture;
        vlm_error_code code = 0;
        vlm_handle handle = vlm_initialize_library_from_memory(path.c_str(), nullptr, quick, &code);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(code, VLM_ERROR_NONE);
        const std::vector<std::string> texts = all_texts(capture);
        // Only the two layout lines are compared; the websocket warnings that follow them are not.
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[0], "WARNING: " + path +
                                " does not exist. Please check the path to your room configuration file is "
                                "correct");
        EXPECT_EQ(texts[1], "WARNING: The library will still function but it will use the fallback room layout");
        EXPECT_STREQ(vlm_get_json_all_room_layouts(handle), fallback_layout_text);
        EXPECT_EQ(vlm_destroy_library(handle), VLM_ERROR_NONE);
    }
}

// The call writes nothing through a null code pointer. The test passes by not crashing, on success
// and on refusal alike.
TEST(LibraryStartUp, NullErrorCodePointerIsNotWritten) {
    vellamund_log_capture capture;
    vlm_handle handle = vlm_initialize_library(nullptr, nullptr, good_configuration, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(vlm_destroy_library(handle), VLM_ERROR_NONE);
    handle = vlm_initialize_library_from_memory(nullptr, nullptr, good_configuration, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(vlm_destroy_library(handle), VLM_ERROR_NONE);
    // 3 channels is refused, so the call returns null and nothing is written through the null
    // pointer.
    EXPECT_EQ(vlm_initialize_library(nullptr, nullptr, {8000, 80, 3, false, 1}, nullptr), nullptr);
}

// All five fields come back as given. 256 frames at 24000 Hz become a 512-sample internal block.
TEST(LibraryCalls, ConfigurationIsReturnedAsGiven) {
    vellamund_log_capture capture;
    const vlm_library_configuration config{24000, 256, 1, true, 2};
    vlm_handle handle = vlm_initialize_library(nullptr, nullptr, config, nullptr);
    ASSERT_NE(handle, nullptr);
    const vlm_library_configuration back = vlm_get_library_configuration(handle);
    EXPECT_EQ(back.output_sampling_rate, 24000);
    EXPECT_EQ(back.output_number_frames, 256);
    EXPECT_EQ(back.output_number_channels, 1);
    EXPECT_TRUE(back.interleaved);
    EXPECT_EQ(back.spatial_quality, 2);
    EXPECT_EQ(handle->get_dsp_settings().internal_number_frames, 512);
    vlm_destroy_library(handle);
}

// Each call reports the null handle without crashing. vlm_destroy_library uses
// VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED, while the other calls return VLM_ERROR_HANDLE_NULL, a
// JSON error text, or a configuration of -1 values with interleaved false.
TEST(LibraryCalls, NullHandle) {
    vellamund_log_capture capture;
    EXPECT_EQ(vlm_destroy_library(nullptr), VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED);
    EXPECT_STREQ(vlm_get_json_all_room_layouts(nullptr), "{\"error_code\": \"VLM_ERROR_HANDLE_NULL\"}");
    const vlm_library_configuration none = vlm_get_library_configuration(nullptr);
    EXPECT_EQ(none.output_sampling_rate, -1);
    EXPECT_EQ(none.output_number_frames, -1);
    EXPECT_EQ(none.output_number_channels, -1);
    EXPECT_FALSE(none.interleaved);
    EXPECT_EQ(none.spatial_quality, -1);
    // Zero-initialized; the call refuses the null handle before the manager matters.
    const vlm_event_manager_t manager{};
    EXPECT_EQ(vlm_add_event_manager(nullptr, &manager), VLM_ERROR_HANDLE_NULL);
    EXPECT_EQ(vlm_enable_websockets(nullptr, true), VLM_ERROR_HANDLE_NULL);
    EXPECT_EQ(vlm_send_custom_websocket_event(nullptr, 0, "x"), VLM_ERROR_HANDLE_NULL);
    // Six calls in the test, six identical ERROR lines.
    EXPECT_EQ(capture.texts(VLM_LOG_ERROR), std::vector<std::string>(6, null_handle_line));
}

// A null manager is refused with VLM_ERROR_DATA_NULL. The same manager added twice is stored
// twice. Both websocket calls return VLM_ERROR_INVALID_CONTROL with one warning each.
TEST(LibraryCalls, EventManagersAndWebsockets) {
    vellamund_log_capture capture;
    vlm_handle handle = vlm_initialize_library(nullptr, nullptr, good_configuration, nullptr);
    ASSERT_NE(handle, nullptr);
    // Start-up lines are dropped so that only the calls below are counted.
    capture.lines.clear();
    EXPECT_EQ(vlm_add_event_manager(handle, nullptr), VLM_ERROR_DATA_NULL);
    const vlm_event_manager_t manager{};
    EXPECT_EQ(vlm_add_event_manager(handle, &manager), VLM_ERROR_NONE);
    EXPECT_EQ(vlm_add_event_manager(handle, &manager), VLM_ERROR_NONE);
    EXPECT_EQ(handle->get_event_managers().size(), 2u);
    EXPECT_EQ(vlm_enable_websockets(handle, true), VLM_ERROR_INVALID_CONTROL);
    EXPECT_EQ(vlm_send_custom_websocket_event(handle, 0, "{}"), VLM_ERROR_INVALID_CONTROL);
    const std::string websocket =
        "WARNING: Websocket server is not available for the client side, windows, or mac "
        "versions of the library";
    EXPECT_EQ(all_texts(capture),
              (std::vector<std::string>{"ERROR: The event manager provided was NULL", websocket, websocket}));
    vlm_destroy_library(handle);
}

// has_room answers false, find_room throws VLM_ERROR_INVALID_ROOM_ID, and an unknown layout id
// throws VLM_ERROR_INVALID_VALUE.
TEST(LibraryCalls, Lookups) {
    vellamund_log_capture capture;
    vlm_handle handle = vlm_initialize_library(nullptr, nullptr, good_configuration, nullptr);
    ASSERT_NE(handle, nullptr);
    capture.lines.clear();
    EXPECT_FALSE(handle->has_room(7));
    try {
        handle->find_room(7);
        ADD_FAILURE() << "room 7 found";
    } catch (const vellamund_exception& failure) {
        EXPECT_EQ(failure.get_code(), VLM_ERROR_INVALID_ROOM_ID);
    }
    try {
        handle->find_room_layout(9);
        ADD_FAILURE() << "layout 9 found";
    } catch (const vellamund_exception& failure) {
        EXPECT_EQ(failure.get_code(), VLM_ERROR_INVALID_VALUE);
    }
    // Id 1 is the fallback layout, which is also the default.
    EXPECT_EQ(handle->find_room_layout(1), handle->get_default_room_layout());
    // Four lookups produce exactly two warnings, so has_room and the successful layout lookup log
    // nothing.
    EXPECT_EQ(all_texts(capture), (std::vector<std::string>{"WARNING: Room 7 does not exist.",
                                                            "WARNING: Room layout id 9 does not exist."}));
    vlm_destroy_library(handle);
}

// Every failure kind must become one code, run the cleanup and leave exactly one log line. An
// engine exception keeps its own code; an exhausted heap maps to VLM_ERROR_DATA_NULL; anything
// else maps to VLM_ERROR_INVALID_VALUE.
TEST(CFrame, EveryFailureBecomesACodeWithOutputsCleared) {
    vellamund_log_capture capture;
    struct row {
        const char* title;
        int code;
        std::string logged;
        void (*raise)();
    };
    const row cases[] = {
        {"engine exception", VLM_ERROR_INVALID_HEADING, "heading",
         [] { throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_HEADING, "heading"); }},
        {"exhausted heap", VLM_ERROR_DATA_NULL, "The library ran out of memory.", [] { throw std::bad_alloc(); }},
        {"JSON library error", VLM_ERROR_INVALID_VALUE, "The library failed with an unexpected internal error.",
         [] { nlohmann::json parsed = nlohmann::json::parse("{"); }},
        {"anything else", VLM_ERROR_INVALID_VALUE, "The library failed with an unexpected internal error.",
         [] { throw 5; }},
    };
    for (const row& entry : cases) {
        SCOPED_TRACE(entry.title);
        capture.lines.clear();
        // Each row fails, so the second lambda must run every time and reset the sentinel 42 to 0.
        int output = 42;
        const vlm_error_code code = vellamund_guarded_call(
            [&]() -> vlm_error_code {
                entry.raise();
                return VLM_ERROR_NONE;
            },
            [&] { output = 0; });
        EXPECT_EQ(code, entry.code);
        EXPECT_EQ(output, 0);
        // For the engine exception, the single line is the one it logged when built, so the guard
        // adds no second line for it.
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].text, entry.logged);
    }
}

}  // namespace
