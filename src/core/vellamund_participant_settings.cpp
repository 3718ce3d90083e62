/*
 * Holds one participant's controls, name and seat, and checks every control write against a table
 * of accepted ranges. Controls that belong to listening (bypass, 3D mixing, device, half span
 * angle) are passed on to `listener_`. The rest live in atomics that `get_control` reads with
 * relaxed loads and no lock, so the audio chains can read them once per block. `set_control`
 * checks its arguments before it takes `mutex_`, and it stores under that mutex. The name and the
 * seat are read and written only under `mutex_`, so a reader never sees a half-written seat or
 * string.
 */
#include "core/vellamund_participant_settings.h"

#include "base/vellamund_exception.h"

#include <climits>
#include <cstring>

namespace {

// The values each control accepts and the text of a refusal, in control
// order: control c is entry c - 1.
struct control_range {
    // The control this entry is for; `in_control_order` checks that it matches the entry's place
    // in the table.
    int control;
    // Inclusive bounds: a value equal to `lowest` or `highest` is accepted.
    int lowest;
    int highest;
    // Passed as the argument of a "%s" format, so a '%' in the text is printed as it stands.
    const char* refusal;
};

// `set_control` finds a range by position. For example, ANC_MIX is fifth in control order, so it
// is entry 4: 100 passes and 101 is refused.
constexpr control_range control_ranges[] = {
    {VLM_CONTROL_STEREO_BYPASS_ENABLE, 0, 1, "You must use a value of either 0 or 1 for stereo bypass control"},
    {VLM_CONTROL_MUTE_ENABLE, 0, 1, "You must use a value of either 0 or 1 for mute control"},
    {VLM_CONTROL_ANC_ENABLE, 0, 1, "You must use a value of either 0 or 1 for noise cancellation control"},
    {VLM_CONTROL_ANC_HIGH, 0, 1, "You must use a value of either 0 or 1 for noise cancellation level control"},
    {VLM_CONTROL_ANC_MIX, 0, 100, "You must use a value from 0 to 100 for anc level control"},
    {VLM_CONTROL_AGC_ENABLE, 0, 1, "You must use a value of either 0 or 1 for automatic gain control"},
    {VLM_CONTROL_AUTO_EQ_ENABLE, 0, 1, "You must use a value of either 0 or 1 for auto EQ control"},
    {VLM_CONTROL_MIXING_3D_ENABLE, 0, 1, "You must use a value of either 0 or 1 for 3d mixing control"},
    {VLM_CONTROL_MIXING_3D_ATTENUATION, 0, 40, "You must use a value of between 0 and 40 dB for distance attenuation"},
    {VLM_CONTROL_MIXING_3D_MAX_DISTANCE, 0, INT_MAX, "You must use a value of 0 or greater for max distance"},
    {VLM_CONTROL_MIXING_3D_REVERB_ENABLE, 0, 1, "You must use a value of either 0 or 1 for reverb control"},
    {VLM_CONTROL_DEVICE, VLM_DEVICE_HEADPHONE, VLM_DEVICE_SPEAKER,
     "You must use a valid vlm_device_types value to change the device"},
    // 0 to 89: the loudspeaker processor indexes its 90 filter sets with it
    // (the message's "1 and 90" is what callers have seen).
    {VLM_CONTROL_HALF_SPAN_ANGLE, 0, 89, "You must use a value of between 1 and 90 for half span angle control"},
    {VLM_CONTROL_MASTER_GAIN, 0, 100, "You must use a value of between 0 and 100 for master gain control"},
    {VLM_CONTROL_WHISPER_ROOM, 0, 100, "You must use a value of between 0 and 100 for whisper room control"},
    {VLM_CONTROL_SIDEBAR_ROOM, 0, 100, "You must use a value of between 0 and 100 for sidebar room control"},
};

// Walks the table in compile-time code and counts up from the first control. A swapped, missing or
// repeated entry breaks the sequence.
constexpr bool in_control_order() {
    int expected = VLM_CONTROL_STEREO_BYPASS_ENABLE;
    for (const control_range& range : control_ranges) {
        if (range.control != expected++) {
            return false;
        }
    }
    // The final count also catches a table that stops early or runs past the last control. Without
    // it, a short table would pass the loop and `set_control` would read past its end.
    return expected == VLM_CONTROL_SIDEBAR_ROOM + 1;
}
static_assert(in_control_order(), "one range per control, in control order");

}  // namespace

// ANC_MIX 100 gives the full denoised level (`process_input` divides it by 100), and a master gain
// of 100 is unity. Noise suppression, auto EQ and gain control start off, with the high
// noise-suppression mode already selected.
vellamund_participant_settings::vellamund_participant_settings()
    : whisper_room(0),
      sidebar_room(0),
      mute_(0),
      anc_high(1),
      anc_(0),
      anc_mix(100),
      auto_eq(0),
      agc(0),
      master_gain(100.0f),
      seat_{-1, 0, 0, 0, 0, 0} {}

// An out-of-range control throws with a warning code; it is not read as 0.
int vellamund_participant_settings::get_control(int control) const {
    if (control < VLM_CONTROL_STEREO_BYPASS_ENABLE || control > VLM_CONTROL_SIDEBAR_ROOM) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_CONTROL,
                                  "You did not input a valid control to edit");
    }
    // Relaxed loads are enough here because each control is a single value with no ordering
    // against other data. A change made between two blocks takes effect on the next read.
    constexpr auto order = std::memory_order_relaxed;
    switch (control) {
        case VLM_CONTROL_STEREO_BYPASS_ENABLE:
        case VLM_CONTROL_MIXING_3D_ENABLE:
        case VLM_CONTROL_MIXING_3D_ATTENUATION:
        case VLM_CONTROL_MIXING_3D_MAX_DISTANCE:
        case VLM_CONTROL_MIXING_3D_REVERB_ENABLE:
        case VLM_CONTROL_DEVICE:
        case VLM_CONTROL_HALF_SPAN_ANGLE:
            return listener_.get_control(control);
        case VLM_CONTROL_MUTE_ENABLE:
            return mute_.load(order);
        case VLM_CONTROL_ANC_ENABLE:
            return anc_.load(order);
        case VLM_CONTROL_ANC_HIGH:
            return anc_high.load(order);
        case VLM_CONTROL_ANC_MIX:
            return anc_mix.load(order);
        case VLM_CONTROL_AGC_ENABLE:
            return agc.load(order);
        case VLM_CONTROL_AUTO_EQ_ENABLE:
            return auto_eq.load(order);
        case VLM_CONTROL_MASTER_GAIN:
            // The gain is kept as a float but written only from whole values 0 to 100. A set of 75
            // stores 75.0f and reads back exactly as 75.
            return static_cast<int>(master_gain.load(order));
        case VLM_CONTROL_WHISPER_ROOM:
            return whisper_room.load(order);
        case VLM_CONTROL_SIDEBAR_ROOM:
            return sidebar_room.load(order);
        default:
            return 0;  // excluded above
    }
}

vlm_error_code vellamund_participant_settings::set_control(int control, int value) {
    // Validate before locking: the exception logs, and the logger's mutex
    // must stay the only lock taken inside this one.
    if (control < VLM_CONTROL_STEREO_BYPASS_ENABLE || control > VLM_CONTROL_SIDEBAR_ROOM) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_CONTROL,
                                  "You must use a valid control to edit from the "
                                  "vlm_audio_control list");
    }
    // The range check above makes this index lie between 0 and the table's last entry.
    const control_range& range = control_ranges[control - VLM_CONTROL_STEREO_BYPASS_ENABLE];
    if (value < range.lowest || value > range.highest) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE, "%s", range.refusal);
    }

    // The lock serialises writers with one another and with the name and seat accessors. Readers
    // of the atomic controls do not take it.
    std::lock_guard<std::mutex> lock(mutex_);
    switch (control) {
        case VLM_CONTROL_STEREO_BYPASS_ENABLE:
        case VLM_CONTROL_MIXING_3D_ENABLE:
        case VLM_CONTROL_MIXING_3D_ATTENUATION:
        case VLM_CONTROL_MIXING_3D_MAX_DISTANCE:
        case VLM_CONTROL_MIXING_3D_REVERB_ENABLE:
        case VLM_CONTROL_DEVICE:
        case VLM_CONTROL_HALF_SPAN_ANGLE:
            // Listener controls are stored only in `listener_`. This object keeps no copy, so
            // `get_control` must ask `listener_` as well.
            listener_.set_control(control, value);
            break;
        case VLM_CONTROL_MUTE_ENABLE:
            mute_.store(value, std::memory_order_relaxed);
            break;
        case VLM_CONTROL_ANC_ENABLE:
            anc_.store(value, std::memory_order_relaxed);
            break;
        case VLM_CONTROL_ANC_HIGH:
            anc_high.store(value, std::memory_order_relaxed);
            break;
        case VLM_CONTROL_ANC_MIX:
            anc_mix.store(value, std::memory_order_relaxed);
            break;
        case VLM_CONTROL_AGC_ENABLE:
            agc.store(value, std::memory_order_relaxed);
            break;
        case VLM_CONTROL_AUTO_EQ_ENABLE:
            auto_eq.store(value, std::memory_order_relaxed);
            break;
        case VLM_CONTROL_MASTER_GAIN:
            master_gain.store(static_cast<float>(value), std::memory_order_relaxed);
            break;
        case VLM_CONTROL_WHISPER_ROOM:
            whisper_room.store(value, std::memory_order_relaxed);
            break;
        case VLM_CONTROL_SIDEBAR_ROOM:
            sidebar_room.store(value, std::memory_order_relaxed);
            break;
        default:
            break;
    }
    return VLM_ERROR_NONE;
}

// Copies the name and its terminator into the caller's buffer, or throws without writing anything.
vlm_error_code vellamund_participant_settings::get_name(char* buffer, int buffer_length) const {
    if (buffer == nullptr) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_DATA_NULL, "Your name buffer was NULL");
    }
    // Reads a copy under the lock, so the `memcpy` below runs unlocked and a concurrent `set_name`
    // cannot change the text during the copy.
    std::string name = get_name();
    // Worked out in long long so that size + 1 cannot overflow int. A three-character name needs
    // 4, so a `buffer_length` of 3 is refused and the message reports 4.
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
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_DATA_NULL, "Your name variable was NULL");
    }
    // The string is built before the lock, so its allocation (and any `std::bad_alloc`) happens
    // without holding `mutex_`.
    std::string copy(name);
    std::lock_guard<std::mutex> lock(mutex_);
    // After the swap, `copy` holds the old name. It is destroyed after the lock guard is released,
    // so the old name is freed outside the lock.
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

// Changes only x, y and z, and leaves the heading and the seat's first field as they were.
vlm_error_code vellamund_participant_settings::set_position(const vlm_position& position) {
    std::lock_guard<std::mutex> lock(mutex_);
    seat_.x = position.x;
    seat_.y = position.y;
    seat_.z = position.z;
    return VLM_ERROR_NONE;
}

// Changes only the two heading angles, under the same lock as `get_seat`, so a reader sees both or
// neither.
vlm_error_code vellamund_participant_settings::set_heading(const vlm_heading& heading) {
    std::lock_guard<std::mutex> lock(mutex_);
    seat_.azimuth_heading = heading.azimuth_heading;
    seat_.elevation_heading = heading.elevation_heading;
    return VLM_ERROR_NONE;
}
