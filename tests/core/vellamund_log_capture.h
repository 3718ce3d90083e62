// Test helper: installs a handler that records every log line, and restores
// the logger's defaults (enabled, WARNING, default handler) afterwards.
#ifndef VELLAMUND_LOG_CAPTURE_H
#define VELLAMUND_LOG_CAPTURE_H

#include "vlm_logger.h"

#include <string>
#include <utility>
#include <vector>

class vellamund_log_capture : public vlm_logger_handler {
public:
    struct line {
        vlm_log_level level;
        std::string text;
    };

    explicit vellamund_log_capture(vlm_log_level threshold = VLM_LOG_VERBOSE) {
        vlm_logger* logger = vlm_logger::get_logger();
        logger->set_enabled(true);
        logger->set_log_level(threshold);
        logger->initialize(this);
    }
    ~vellamund_log_capture() override {
        vlm_logger* logger = vlm_logger::get_logger();
        logger->initialize(nullptr);
        logger->set_enabled(true);
        logger->set_log_level(VLM_LOG_WARNING);
    }

    void handle(vlm_log_level level, const char* message) override { lines.push_back({level, message}); }

    // The texts logged at `level`, in order.
    std::vector<std::string> texts(vlm_log_level level) const {
        std::vector<std::string> found;
        for (const line& entry : lines) {
            if (entry.level == level) found.push_back(entry.text);
        }
        return found;
    }

    std::vector<line> lines;
};

#endif  // VELLAMUND_LOG_CAPTURE_H
