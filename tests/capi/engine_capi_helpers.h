// Shared fixtures of the engine's C-interface tests: a room-layout document
// with open and closed layouts, library start-up, and a log recorder.
#pragma once

#include <cstdio>
#include <unistd.h>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../engine_test_configurations.h"
#include "vellamund.h"
#include "vlm_logger.h"

namespace engine_test {

// Layout ids of the test document.
constexpr int open_layout = 1;
constexpr int closed_layout = 2;     // three seats, stacking allowed
constexpr int closed_eq_layout = 4;  // two seats, default states auto EQ on and attenuation 10
constexpr int open_eq_layout = 5;    // open, default state auto EQ on
constexpr int tiered_layout = 6;     // a raised seat off the axes, and one at the centre

inline const char* layout_document() {
    return R"({
  "default": "a_open",
  "room_list": {
    "a_open": {"id": 1, "desc": "open", "allowParticipantStacking": true, "openRoom": true,
               "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": [{"x": 0, "y": 0, "z": 0}]},
    "b_closed": {"id": 2, "desc": "three seats", "allowParticipantStacking": true, "openRoom": false,
                 "centerPoint": {"x": 0, "y": 0, "z": 0},
                 "seats": [{"x": 0, "y": 0, "z": -100}, {"x": 100, "y": 0, "z": 0}, {"x": -100, "y": 0, "z": 0}]},
    "c_closed_eq": {"id": 4, "desc": "two seats with defaults", "allowParticipantStacking": true, "openRoom": false,
                    "centerPoint": {"x": 0, "y": 0, "z": 0},
                    "seats": [{"x": 0, "y": 0, "z": -100}, {"x": 0, "y": 0, "z": 100}],
                    "defaultStates": {"VLM_CONTROL_AUTO_EQ_ENABLE": 1, "VLM_CONTROL_MIXING_3D_ATTENUATION": 10}},
    "d_open_eq": {"id": 5, "desc": "open with defaults", "allowParticipantStacking": true, "openRoom": true,
                  "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": [{"x": 0, "y": 0, "z": 0}],
                  "defaultStates": {"VLM_CONTROL_AUTO_EQ_ENABLE": 1}},
    "e_tiered": {"id": 6, "desc": "tiered", "allowParticipantStacking": true, "openRoom": false,
                 "centerPoint": {"x": 0, "y": 0, "z": 0},
                 "seats": [{"x": 30, "y": -100, "z": -100}, {"x": 0, "y": 0, "z": 0}]}
  }
})";
}

// The document as a file of this process (CTest runs tests in parallel
// processes), removed when the process ends.
class layout_file {
public:
    layout_file()
        : path(std::string(testing::TempDir()) + "engine_capi_layouts_" + std::to_string(getpid()) + ".json") {
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(layout_document(), f);
        std::fclose(f);
    }
    ~layout_file() { std::remove(path.c_str()); }
    const std::string path;
};

inline std::string layout_file_path() {
    static const layout_file file;
    return file.path;
}

// Owns one library for a test; the engine's logging stays quiet.
class library {
public:
    explicit library(vlm_library_configuration configuration = make_configuration()) {
        vlm_error_code code = VLM_ERROR_NONE;
        // Refusals that tests provoke on purpose stay out of the output; a
        // log_recorder turns logging on while it listens.
        vlm_enable_logging(false);
        handle = vlm_initialize_library(layout_file_path().c_str(), nullptr, configuration, &code);
        EXPECT_EQ(code, VLM_ERROR_NONE);
    }
    ~library() {
        if (handle != nullptr) vlm_destroy_library(handle);
        vlm_enable_logging(true);
    }
    library(const library&) = delete;
    library& operator=(const library&) = delete;
    operator vlm_handle() const { return handle; }
    vlm_handle handle = nullptr;
};

// Collects every log line while installed; restores the default sink after.
class log_recorder : public vlm_logger_handler {
public:
    explicit log_recorder(vlm_log_level level = VLM_LOG_VERBOSE) {
        vlm_logger::get_logger()->initialize(this);
        vlm_set_log_level(level);
        vlm_enable_logging(true);
    }
    ~log_recorder() override {
        vlm_enable_logging(false);
        vlm_logger::get_logger()->initialize(nullptr);
        vlm_set_log_level(VLM_LOG_WARNING);
    }
    void handle(vlm_log_level level, const char* message) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({level, message});
    }
    bool contains(vlm_log_level level, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& line : lines) {
            if (line.level == level && line.text == text) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    struct line {
        vlm_log_level level;
        std::string text;
    };
    std::mutex mutex;
    std::vector<line> lines;
};

}  // namespace engine_test
