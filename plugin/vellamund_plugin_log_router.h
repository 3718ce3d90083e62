// Shares the engine's one log handler slot among the live processors.
//
// The engine's logger has a single handler pointer, but a host may keep
// several processors alive at once (a temporary instance to answer a
// query, two tracks) and destroy them in any order. The router is what the
// logger holds while any processor is alive: it forwards each line to the
// most recently attached processor that still exists, and it is taken out of
// the logger when the last one detaches, so the logger never points at a
// destroyed object.
//
// Lock order: the logger's mutex (held while handle runs), then the sink
// list's. attach and detach change the logger's handler only outside the
// sink list's lock, serialised by a mutex of their own.
#pragma once

#include "vlm_logger.h"

#include <mutex>
#include <vector>

class vellamund_plugin_log_router : public vlm_logger_handler {
public:
    static vellamund_plugin_log_router& instance();

    // The newest attached sink receives the lines from now on.
    void attach(vlm_logger_handler* sink);
    // After this returns, the sink is not called again (a call in progress
    // has finished), so the sink may be destroyed.
    void detach(vlm_logger_handler* sink);

    void handle(vlm_log_level level, const char* message) override;

    ~vellamund_plugin_log_router() override;

private:
    vellamund_plugin_log_router() = default;

    std::mutex installation_mutex_;
    std::mutex sinks_mutex_;
    std::vector<vlm_logger_handler*> sinks_;
    bool installed_ = false;
};
