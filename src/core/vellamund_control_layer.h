// The control layer as the library object sees it: something opened from a
// configuration file with the library's own handle, stopped and deleted when
// the library goes away. The library knows nothing else about it, so the
// engine core does not depend on the protocol code that implements it.
#ifndef VELLAMUND_CONTROL_LAYER_H
#define VELLAMUND_CONTROL_LAYER_H

#include <memory>

#include "vellamund.h"

class vellamund_control_layer {
public:
    virtual ~vellamund_control_layer() = default;
    // Stops the transport; may be called any number of times.
    virtual void stop() = 0;

protected:
    vellamund_control_layer() = default;
    vellamund_control_layer(const vellamund_control_layer&) = default;
    vellamund_control_layer& operator=(const vellamund_control_layer&) = default;
};

// Reads the control layer's configuration file (path is not null) and binds
// the layer to the library. Throws vellamund_exception for every problem of
// the file; it is defined by the control layer.
std::unique_ptr<vellamund_control_layer> vellamund_open_control_layer(const char* path, vlm_handle library);

#endif  // VELLAMUND_CONTROL_LAYER_H
