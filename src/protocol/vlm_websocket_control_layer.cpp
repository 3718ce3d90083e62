#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "protocol/vlm_websocket_control_layer.h"
#include "base/vellamund_exception.h"
#include "protocol/vlm_websocket_server.h"

namespace {

// The websocket server behind the library's narrow view of its control layer.
class websocket_control_layer final : public vellamund_control_layer {
public:
    explicit websocket_control_layer(std::unique_ptr<vlm_websocket_server> server) : server_(std::move(server)) {}

    void stop() override { server_->stop(); }

private:
    std::unique_ptr<vlm_websocket_server> server_;
};

}  // namespace

std::unique_ptr<vellamund_control_layer> vellamund_open_control_layer(const char* path, vlm_handle library) {
    try {
        // The server reads and checks the file and raises its own errors.
        auto server = std::make_unique<vlm_websocket_server>(path);
        server->set_library(library);
        return std::make_unique<websocket_control_layer>(std::move(server));
    } catch (const nlohmann::json::exception&) {
        // A configuration file that is not JSON, or holds a value of the
        // wrong type: the library's text may quote the file, so name the path.
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_WEBSOCKET_CONFIGURATION,
                                  "%s contains invalid websocket configuration data.", path);
    }
}
