#include "vellamund_plugin_log_router.h"

#include <algorithm>

vellamund_plugin_log_router& vellamund_plugin_log_router::instance() {
    static vellamund_plugin_log_router router;
    return router;
}

void vellamund_plugin_log_router::attach(vlm_logger_handler* sink) {
    if (sink == nullptr) return;
    std::lock_guard<std::mutex> installation(installation_mutex_);
    {
        std::lock_guard<std::mutex> lock(sinks_mutex_);
        sinks_.push_back(sink);
    }
    if (!installed_) {
        vlm_logger::get_logger()->initialize(this);
        installed_ = true;
    }
}

void vellamund_plugin_log_router::detach(vlm_logger_handler* sink) {
    std::lock_guard<std::mutex> installation(installation_mutex_);
    bool now_empty = false;
    {
        // Waits for a handle call that is forwarding to this sink right now.
        std::lock_guard<std::mutex> lock(sinks_mutex_);
        sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
        now_empty = sinks_.empty();
    }
    if (now_empty && installed_) {
        vlm_logger::get_logger()->initialize(nullptr);
        installed_ = false;
    }
}

void vellamund_plugin_log_router::handle(vlm_log_level level, const char* message) {
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    if (!sinks_.empty()) sinks_.back()->handle(level, message);
}

vellamund_plugin_log_router::~vellamund_plugin_log_router() {
    // Only reached at unload with processors still alive (a host that leaked
    // them): hand the logger back its default sink before this object goes.
    if (installed_) vlm_logger::get_logger()->initialize(nullptr);
}
