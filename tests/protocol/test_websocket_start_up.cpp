/*
 * Runs both library start-up calls against four websocket configuration files (valid, missing,
 * lacking port, cut short) and checks the returned code, the handle and the log lines that mention
 * websocket. vlm_initialize_library fails with the file's error code, while
 * vlm_initialize_library_from_memory logs the same error, warns that the websocket features are
 * unavailable and still returns a handle. Every log line is also checked to contain no part of the
 * passphrase or the authentication value.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../engine_test_configurations.h"
#include "protocol_test_support.h"
#include "vellamund.h"

namespace {

using engine_test::make_configuration;
using protocol_test::log_capture;
using protocol_test::temp_dir;

const char* const valid_file =
    "{\"port\":443,\"cert_file_name\":\"cert.pem\",\"dh_params_file_name\":\"dh.pem\",\"key_file_name\":\"key.pem\","
    "\"passphrase\":\"Pa55phraseXY\",\"authentification_key\":\"user\",\"authentification_value\":\"S3cretV4lue\"}";

// Both start-up calls with a websocket configuration file: the strict one
// fails on any problem of the file, the lenient one goes on without a server.
TEST(websocket_start_up, strict_and_lenient_outcomes) {
    temp_dir dir;
    const std::string valid = dir.write("valid.json", valid_file);
    const std::string no_port = dir.write("no_port.json", "{\"cert_file_name\":\"x\"}");
    // Keeping the first 120 bytes leaves unterminated JSON, so the parser reports error 101 at
    // byte 121, one past the end of the text.
    const std::string broken = dir.write("broken.json", std::string(valid_file).substr(0, 120));
    // Only a path; no file is written there.
    const std::string missing = dir.file("missing.json");
    const std::string unavailable =
        "The library will work properly except vlm_enable_websockets and vlm_send_custom_websocket_event";
    struct row {
        std::string path;
        vlm_error_code strict_code;
        std::string server_line;  // what the server logs at ERROR, empty for none
    };
    const std::vector<row> rows = {
        {valid, VLM_ERROR_NONE, ""},
        {missing, VLM_ERROR_FILE_NOT_FOUND,
         missing + " does not exist. Please check if the path to your websocket configuration file is correct."},
        {no_port, VLM_ERROR_WEBSOCKET_CONFIGURATION,
         "The websocket configuration parameter 'port' is either missing or invalid."},
        {broken, VLM_ERROR_WEBSOCKET_CONFIGURATION,
         "The websocket configuration file " + broken + " is not valid JSON (parse error 101 at byte 121)."},
    };
    for (const row& r : rows) {
        for (const bool strict : {true, false}) {
            SCOPED_TRACE(r.path + (strict ? " strict" : " lenient"));
            log_capture log;
            vlm_error_code code = 0;
            vlm_handle handle =
                strict ? vlm_initialize_library(nullptr, r.path.c_str(), make_configuration(), &code)
                       : vlm_initialize_library_from_memory(nullptr, r.path.c_str(), make_configuration(), &code);
            std::vector<std::pair<vlm_log_level, std::string>> websocket_lines;
            for (const auto& line : log.lines) {
                // Neither secret's prefix may appear in any log line, whatever the outcome of the
                // start-up.
                EXPECT_EQ(line.second.find("Pa55phrase"), std::string::npos) << line.second;
                EXPECT_EQ(line.second.find("S3cret"), std::string::npos) << line.second;
                // Only lines mentioning websocket are compared, so other start-up messages do not
                // affect the test.
                if (line.second.find("websocket") != std::string::npos) {
                    websocket_lines.push_back(line);
                }
            }
            std::vector<std::pair<vlm_log_level, std::string>> expected;
            if (!r.server_line.empty()) {
                expected.emplace_back(VLM_LOG_ERROR, r.server_line);
            }
            // The valid file gives the same result in both modes; for a bad file only the strict
            // call returns the file's error code and a null handle.
            if (strict || r.server_line.empty()) {
                EXPECT_EQ(code, r.strict_code);
                EXPECT_EQ(handle != nullptr, r.strict_code == VLM_ERROR_NONE);
            } else {
                // The lenient call reports success and adds its warning after the server's error
                // line.
                EXPECT_EQ(code, VLM_ERROR_NONE);
                EXPECT_NE(handle, nullptr);
                expected.emplace_back(VLM_LOG_WARNING, unavailable);
            }
            EXPECT_EQ(websocket_lines, expected);
            if (handle != nullptr) {
                // The server exists but has no transport.
                EXPECT_EQ(vlm_enable_websockets(handle, true), VLM_ERROR_INVALID_CONTROL);
                // Destroying a library whose server has no transport still succeeds.
                EXPECT_EQ(vlm_destroy_library(handle), VLM_ERROR_NONE);
            }
        }
    }
}

}  // namespace
