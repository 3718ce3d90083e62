#include "core/vellamund_participant_settings.h"

#include "base/vellamund_exception.h"

#include <cstring>

namespace {

void refuse(const char* message) {
    throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE, "%s", message);
}

void require_switch(int value, const char* message) {
    if (value != 0 && value != 1) {
        refuse(message);
    }
}

void require_range(int value, int lowest, int highest, const char* message) {
    if (value < lowest || value > highest) {
        refuse(message);
    }
}

}  // namespace

vellamund_participant_settings::vellamund_participant_settings()
    : whisper_room_(0),
      sidebar_room_(0),
      mute_(0),
      anc_high_(1),
      anc_(0),
      anc_mix_(100),
      auto_eq_(0),
      agc_(0),
      master_gain_(100.0f),
      seat_{-1, 0, 0, 0, 0, 0} {}

int vellamund_participant_settings::get_control(int control) const {
    if (control < VLM_CONTROL_STEREO_BYPASS_ENABLE || control > VLM_CONTROL_SIDEBAR_ROOM) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_CONTROL,
                                  "You did not input a valid control to edit");
    }
    constexpr auto order = std::memory_order_relaxed;
    switch (control) {
        case VLM_CONTROL_STEREO_BYPASS_ENABLE:
        case VLM_CONTROL_MIXING_3D_ENABLE:
        case VLM_CONTROL_MIXING_3D_ATTENUATION:
        case VLM_CONTROL_MIXING_3D_MAX_DISTANCE:
        case VLM_CONTROL_MIXING_3D_REVERB_ENABLE:
        case VLM_CONTROL_DEVICE:
        case VLM_CONTROL_HALF_SPAN_ANGLE: return listener_.get_control(control);
        case VLM_CONTROL_MUTE_ENABLE: return mute_.load(order);
        case VLM_CONTROL_ANC_ENABLE: return anc_.load(order);
        case VLM_CONTROL_ANC_HIGH: return anc_high_.load(order);
        case VLM_CONTROL_ANC_MIX: return anc_mix_.load(order);
        case VLM_CONTROL_AGC_ENABLE: return agc_.load(order);
        case VLM_CONTROL_AUTO_EQ_ENABLE: return auto_eq_.load(order);
        case VLM_CONTROL_MASTER_GAIN: return static_cast<int>(master_gain_.load(order));
        case VLM_CONTROL_WHISPER_ROOM: return whisper_room_.load(order);
        case VLM_CONTROL_SIDEBAR_ROOM: return sidebar_room_.load(order);
        default: return 0;  // excluded above
    }
}

vlm_error_code vellamund_participant_settings::set_control(int control, int value) {
    // Validate before locking: the exception logs, and the logger's mutex
    // must stay the only lock taken inside this one.
    switch (control) {
        case VLM_CONTROL_STEREO_BYPASS_ENABLE:
            require_switch(value, "You must use a value of either 0 or 1 for stereo bypass control");
            break;
        case VLM_CONTROL_MUTE_ENABLE:
            require_switch(value, "You must use a value of either 0 or 1 for mute control");
            break;
        case VLM_CONTROL_ANC_ENABLE:
            require_switch(value,
                           "You must use a value of either 0 or 1 for noise cancellation control");
            break;
        case VLM_CONTROL_ANC_HIGH:
            require_switch(
                value, "You must use a value of either 0 or 1 for noise cancellation level control");
            break;
        case VLM_CONTROL_ANC_MIX:
            require_range(value, 0, 100, "You must use a value from 0 to 100 for anc level control");
            break;
        case VLM_CONTROL_AGC_ENABLE:
            require_switch(value,
                           "You must use a value of either 0 or 1 for automatic gain control");
            break;
        case VLM_CONTROL_AUTO_EQ_ENABLE:
            require_switch(value, "You must use a value of either 0 or 1 for auto EQ control");
            break;
        case VLM_CONTROL_MIXING_3D_ENABLE:
            require_switch(value, "You must use a value of either 0 or 1 for 3d mixing control");
            break;
        case VLM_CONTROL_MIXING_3D_ATTENUATION:
            require_range(value, 0, 40,
                          "You must use a value of between 0 and 40 dB for distance attenuation");
            break;
        case VLM_CONTROL_MIXING_3D_MAX_DISTANCE:
            if (value < 0) {
                refuse("You must use a value of 0 or greater for max distance");
            }
            break;
        case VLM_CONTROL_MIXING_3D_REVERB_ENABLE:
            require_switch(value, "You must use a value of either 0 or 1 for reverb control");
            break;
        case VLM_CONTROL_DEVICE:
            require_range(value, VLM_DEVICE_HEADPHONE, VLM_DEVICE_SPEAKER,
                          "You must use a valid vlm_device_types value to change the device");
            break;
        case VLM_CONTROL_HALF_SPAN_ANGLE:
            // 0 to 89: the loudspeaker processor indexes its 90 filter sets
            // with it (the message's "1 and 90" is what callers have seen).
            require_range(value, 0, 89,
                          "You must use a value of between 1 and 90 for half span angle control");
            break;
        case VLM_CONTROL_MASTER_GAIN:
            require_range(value, 0, 100,
                          "You must use a value of between 0 and 100 for master gain control");
            break;
        case VLM_CONTROL_WHISPER_ROOM:
            require_range(value, 0, 100,
                          "You must use a value of between 0 and 100 for whisper room control");
            break;
        case VLM_CONTROL_SIDEBAR_ROOM:
            require_range(value, 0, 100,
                          "You must use a value of between 0 and 100 for sidebar room control");
            break;
        default:
            throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_CONTROL,
                                      "You must use a valid control to edit from the "
                                      "vlm_audio_control list");
    }

    std::lock_guard<std::mutex> lock(mutex_);
    switch (control) {
        case VLM_CONTROL_STEREO_BYPASS_ENABLE:
        case VLM_CONTROL_MIXING_3D_ENABLE:
        case VLM_CONTROL_MIXING_3D_ATTENUATION:
        case VLM_CONTROL_MIXING_3D_MAX_DISTANCE:
        case VLM_CONTROL_MIXING_3D_REVERB_ENABLE:
        case VLM_CONTROL_DEVICE:
        case VLM_CONTROL_HALF_SPAN_ANGLE: listener_.set_control(control, value); break;
        case VLM_CONTROL_MUTE_ENABLE: mute_.store(value, std::memory_order_relaxed); break;
        case VLM_CONTROL_ANC_ENABLE: anc_.store(value, std::memory_order_relaxed); break;
        case VLM_CONTROL_ANC_HIGH: anc_high_.store(value, std::memory_order_relaxed); break;
        case VLM_CONTROL_ANC_MIX: anc_mix_.store(value, std::memory_order_relaxed); break;
        case VLM_CONTROL_AGC_ENABLE: agc_.store(value, std::memory_order_relaxed); break;
        case VLM_CONTROL_AUTO_EQ_ENABLE: auto_eq_.store(value, std::memory_order_relaxed); break;
        case VLM_CONTROL_MASTER_GAIN: master_gain_.store(static_cast<float>(value), std::memory_order_relaxed); break;
        case VLM_CONTROL_WHISPER_ROOM: whisper_room_.store(value, std::memory_order_relaxed); break;
        case VLM_CONTROL_SIDEBAR_ROOM: sidebar_room_.store(value, std::memory_order_relaxed); break;
        default: break;
    }
    return VLM_ERROR_NONE;
}

vlm_error_code vellamund_participant_settings::get_name(char* buffer, int buffer_length) const {
    if (buffer == nullptr) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_DATA_NULL,
                                  "Your name buffer was NULL");
    }
    std::string name = get_name();
    const long long needed = static_cast<long long>(name.size()) + 1;
    if (buffer_length < 0 || buffer_length < needed) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_DATA_LENGTH,
                                  "To use get name you must allocate a character buffer. For "
                                  "this participant the buffer must have at least %i characters "
                                  "allocated",
                                  static_cast<int>(needed));
    }
    std::memcpy(buffer, name.c_str(), static_cast<size_t>(needed));
    return VLM_ERROR_NONE;
}

std::string vellamund_participant_settings::get_name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

vlm_error_code vellamund_participant_settings::set_name(const char* name) {
    if (name == nullptr) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_DATA_NULL,
                                  "Your name variable was NULL");
    }
    std::string copy(name);
    std::lock_guard<std::mutex> lock(mutex_);
    name_.swap(copy);
    return VLM_ERROR_NONE;
}

vlm_seat vellamund_participant_settings::get_seat() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seat_;
}

vlm_error_code vellamund_participant_settings::set_seat(const vlm_seat& seat) {
    std::lock_guard<std::mutex> lock(mutex_);
    seat_ = seat;
    return VLM_ERROR_NONE;
}

vlm_error_code vellamund_participant_settings::set_position(const vlm_position& position) {
    std::lock_guard<std::mutex> lock(mutex_);
    seat_.x = position.x;
    seat_.y = position.y;
    seat_.z = position.z;
    return VLM_ERROR_NONE;
}

vlm_error_code vellamund_participant_settings::set_heading(const vlm_heading& heading) {
    std::lock_guard<std::mutex> lock(mutex_);
    seat_.azimuth_heading = heading.azimuth_heading;
    seat_.elevation_heading = heading.elevation_heading;
    return VLM_ERROR_NONE;
}
