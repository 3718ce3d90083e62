#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "vlm_logger.h"

namespace protocol_test {

// Collects every log line while installed; the logger runs at VERBOSE so
// that nothing is filtered away from the test's view.
class log_capture : public vlm_logger_handler {
public:
    log_capture() {
        vlm_logger::get_logger()->initialize(this);
        vlm_logger::get_logger()->set_log_level(VLM_LOG_VERBOSE);
    }
    ~log_capture() override {
        vlm_logger::get_logger()->set_log_level(VLM_LOG_WARNING);
        vlm_logger::get_logger()->initialize(nullptr);
    }
    void handle(vlm_log_level level, const char* message) override { lines.emplace_back(level, message); }

    bool contains_text(const std::string& text) const {
        for (const auto& line : lines) {
            if (line.second.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::pair<vlm_log_level, std::string>> lines;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
class temp_dir {
public:
    temp_dir() {
        char pattern[] = "/tmp/vlm_protocol_XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made != nullptr ? made : "/tmp";
    }
    ~temp_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string write(const std::string& name, const std::string& contents) const {
        const std::string full = file(name);
        std::ofstream out(full, std::ios::binary);
        out << contents;
        return full;
    }

    std::string path;
};

}  // namespace protocol_test
