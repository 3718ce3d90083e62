// The websocket server as a library's control layer.
#ifndef VLM_WEBSOCKET_CONTROL_LAYER_H
#define VLM_WEBSOCKET_CONTROL_LAYER_H

#include <memory>

#include "core/vellamund_control_layer.h"
#include "vellamund.h"

// A vellamund_control_layer_factory: reads the websocket configuration file
// (path is not null) and binds the server to the library. Throws
// vellamund_exception for every problem of the file.
std::unique_ptr<vellamund_control_layer> vellamund_open_control_layer(const char* path, vlm_handle library);

#endif  // VLM_WEBSOCKET_CONTROL_LAYER_H
