#include "core/vellamund_control_layer.h"

#include <atomic>

namespace {

// Constant-initialised, so it is set before any dynamic initialiser can
// install a factory.
std::atomic<vellamund_control_layer_factory> control_layer_factory{nullptr};

}  // namespace

void vellamund_set_control_layer_factory(vellamund_control_layer_factory factory) {
    control_layer_factory.store(factory, std::memory_order_release);
}

vellamund_control_layer_factory vellamund_get_control_layer_factory() {
    return control_layer_factory.load(std::memory_order_acquire);
}
