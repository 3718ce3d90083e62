// The listener's controls that the spatial stages read while they render: the
// mixer, binaural renderer and loudspeaker processor read them block by block
// without a lock. The participant's settings hold this object, check every
// value before storing it, and hand the stages a pointer to it.
#ifndef VELLAMUND_LISTENER_CONTROLS_H
#define VELLAMUND_LISTENER_CONTROLS_H

#include <atomic>

#include "vellamund.h"

class vellamund_listener_controls {
public:
    // Other ids read 0.
    int get_control(int control) const {
        constexpr auto order = std::memory_order_relaxed;
        switch (control) {
            case VLM_CONTROL_STEREO_BYPASS_ENABLE:
                return stereo_bypass.load(order);
            case VLM_CONTROL_MIXING_3D_ENABLE:
                return mixing_3d.load(order);
            case VLM_CONTROL_MIXING_3D_ATTENUATION:
                return mixing_3d_attenuation.load(order);
            case VLM_CONTROL_MIXING_3D_MAX_DISTANCE:
                return mixing_3d_max_distance.load(order);
            case VLM_CONTROL_MIXING_3D_REVERB_ENABLE:
                return mixing_3d_reverb.load(order);
            case VLM_CONTROL_DEVICE:
                return device.load(order);
            case VLM_CONTROL_HALF_SPAN_ANGLE:
                return half_span_angle.load(order);
            default:
                return 0;
        }
    }

    // Stores a value the caller has checked; other ids are ignored.
    void set_control(int control, int value) {
        constexpr auto order = std::memory_order_relaxed;
        switch (control) {
            case VLM_CONTROL_STEREO_BYPASS_ENABLE:
                stereo_bypass.store(value, order);
                break;
            case VLM_CONTROL_MIXING_3D_ENABLE:
                mixing_3d.store(value, order);
                break;
            case VLM_CONTROL_MIXING_3D_ATTENUATION:
                mixing_3d_attenuation.store(value, order);
                break;
            case VLM_CONTROL_MIXING_3D_MAX_DISTANCE:
                mixing_3d_max_distance.store(value, order);
                break;
            case VLM_CONTROL_MIXING_3D_REVERB_ENABLE:
                mixing_3d_reverb.store(value, order);
                break;
            case VLM_CONTROL_DEVICE:
                device.store(value, order);
                break;
            case VLM_CONTROL_HALF_SPAN_ANGLE:
                half_span_angle.store(value, order);
                break;
            default:
                break;
        }
    }

private:
    // Defaults: see the control table in vellamund.h.
    std::atomic<int> stereo_bypass{0};
    std::atomic<int> mixing_3d{0};
    std::atomic<int> mixing_3d_attenuation{6};
    std::atomic<int> mixing_3d_max_distance{300};
    std::atomic<int> mixing_3d_reverb{1};
    std::atomic<int> device{VLM_DEVICE_HEADPHONE};
    std::atomic<int> half_span_angle{15};
};

#endif  // VELLAMUND_LISTENER_CONTROLS_H
