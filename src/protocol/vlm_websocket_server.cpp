#include "protocol/vlm_websocket_server.h"

#include <utility>

#include "protocol/vellamund_websocket_config_file.h"

// The base record is value-initialised: its ten callback pointers are null,
// never garbage, although nothing reads them.
vlm_websocket_server::vlm_websocket_server(const char* configuration_path) : vlm_event_manager_t{} {
    vellamund_websocket_config_file::read(configuration_path, settings);
}

vlm_websocket_server::~vlm_websocket_server() { stop(); }

void vlm_websocket_server::send_event(std::string message) {
    if (event_sink != nullptr) {
        event_sink(event_sink_context, message);
    }
}

void vlm_websocket_server::send_to_connection(int, int, std::string) {}
