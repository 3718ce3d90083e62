// The top of the engine: a library's control layer is the websocket server.
// Installed when the program or shared library is loaded, before any library
// can start.
#include "core/vellamund_control_layer.h"
#include "protocol/vlm_websocket_control_layer.h"

namespace {

struct control_layer_registration {
    control_layer_registration() { vellamund_set_control_layer_factory(&vellamund_open_control_layer); }
};

const control_layer_registration registration;

}  // namespace
