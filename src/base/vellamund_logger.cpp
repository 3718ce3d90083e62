// The process-wide logger and the default sink that writes to standard output.
#include "vlm_logger.h"

#include "base/vellamund_format_text.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

// Defined in this order so that, at exit, the default handler is destroyed
// before the logger is released (statics die in reverse order).
std::shared_ptr<vlm_logger> logger_instance;
vlm_logger_handler default_log_handler;
std::once_flag logger_created;

}  // namespace

vlm_logger_handler::vlm_logger_handler() = default;

vlm_logger_handler::vlm_logger_handler(const vlm_logger_handler&) = default;

vlm_logger_handler& vlm_logger_handler::operator=(const vlm_logger_handler&) { return *this; }

vlm_logger_handler::~vlm_logger_handler() = default;

void vlm_logger_handler::handle(vlm_log_level level, const char* message) {
    const std::time_t now = std::time(nullptr);
    std::tm local_time{};
    char time_text[32] = {0};
    if (localtime_r(&now, &local_time) != nullptr) {
        std::strftime(time_text, sizeof(time_text), "%a, %d.%m.%Y %H:%M:%S", &local_time);
    }
    std::ostringstream line;
    line << "[Vellamund] [" << time_text << "] [" << vlm_logger::to_string(level)
         << "]: " << (message != nullptr ? message : "") << "\n";
    // One insertion so that lines of several loggers in one process stay whole.
    std::cout << line.str();
}

vlm_logger::vlm_logger()
    : handler_(&default_log_handler), enabled_(true), threshold_(static_cast<int>(VLM_LOG_WARNING)) {}

vlm_logger::~vlm_logger() = default;

vlm_logger* vlm_logger::get_logger() {
    // Two threads logging for the first time at once must not build two loggers.
    std::call_once(logger_created, [] { logger_instance.reset(new vlm_logger()); });
    return logger_instance.get();
}

void vlm_logger::initialize(vlm_logger_handler* handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = handler != nullptr ? handler : &default_log_handler;
}

void vlm_logger::log(vlm_log_level level, const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    // The filter runs before the lock: dropped lines never contend with a
    // handler that is writing on another thread.
    if (!enabled_.load(std::memory_order_relaxed) ||
        static_cast<int>(level) < threshold_.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock: once set_enabled or set_log_level has
    // returned, no line they exclude reaches the handler.
    if (!enabled_.load(std::memory_order_relaxed) ||
        static_cast<int>(level) < threshold_.load(std::memory_order_relaxed)) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    try {
        std::vector<char> buffer;
        const bool written = vellamund_format_text(buffer, format, arguments);
        va_end(arguments);
        // An unusable format drops the message rather than writing garbage.
        if (written) {
            handler_->handle(level, buffer.data());
        }
    } catch (...) {
        // Logging reports no failure to its caller: neither an exhausted heap
        // nor a throwing handler may escape into engine code or a C caller.
    }
}

void vlm_logger::set_enabled(bool enabled) {
    // Stored under the mutex: a line being written finishes first, and the
    // second check in log() sees the new value.
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_.store(enabled, std::memory_order_relaxed);
}

void vlm_logger::set_log_level(vlm_log_level level) {
    std::lock_guard<std::mutex> lock(mutex_);
    threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
}

std::string vlm_logger::to_string(vlm_log_level level) {
    switch (static_cast<int>(level)) {
        case VLM_LOG_VERBOSE:
            return "VERBOSE";
        case VLM_LOG_DEBUG:
            return "DEBUG";
        case VLM_LOG_INFO:
            return "INFO";
        case VLM_LOG_WARNING:
            return "WARNING";
        default:
            return "ERROR";
    }
}
