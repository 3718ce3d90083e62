// The control layer as the library object sees it: something opened from a
// configuration file with the library's own handle, stopped and deleted when
// the library goes away. The library knows nothing else about it, and gets
// the function that opens it from above, so the engine core does not depend
// on the protocol code that implements it.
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
// the layer to the library; throws vellamund_exception for every problem of
// the file.
using vellamund_control_layer_factory = std::unique_ptr<vellamund_control_layer> (*)(const char* path,
                                                                                     vlm_handle library);

// The layer above the core installs its factory here when the program or
// shared library is loaded, before any library starts. Without one, libraries
// run without a control layer.
void vellamund_set_control_layer_factory(vellamund_control_layer_factory factory);
vellamund_control_layer_factory vellamund_get_control_layer_factory();

#endif  // VELLAMUND_CONTROL_LAYER_H
