// A participant's sixteen control values, name and seat record. Every single
// read or write is indivisible: name and seat under the object's own mutex,
// the innermost lock of the engine (held for one value only, never across
// calls); the controls are atomic, because the audio path reads them for
// every block and every talker.
#ifndef VELLAMUND_PARTICIPANT_SETTINGS_H
#define VELLAMUND_PARTICIPANT_SETTINGS_H

#include "dsp/spatial/vellamund_listener_controls.h"
#include "vellamund.h"

#include <atomic>
#include <mutex>
#include <string>

class vellamund_participant_settings {
public:
    // Defaults: see the control table in vellamund.h; empty name; no seat
    // (seat number -1) at (0, 0, 0) with heading (0, 0).
    vellamund_participant_settings();

    // Throws vellamund_exception (VLM_ERROR_INVALID_CONTROL) for ids outside 1 to 16.
    int get_control(int control) const;
    // Validates, then stores. Throws VLM_ERROR_INVALID_CONTROL for ids outside
    // 1 to 16 and VLM_ERROR_INVALID_VALUE for refused values.
    vlm_error_code set_control(int control, int value);

    // Copies the name and its NUL. A buffer shorter than the name plus one
    // (or a negative length) throws VLM_ERROR_DATA_LENGTH; a null buffer
    // throws VLM_ERROR_DATA_NULL. Nothing is written on failure.
    vlm_error_code get_name(char* buffer, int buffer_length) const;
    // A null name throws VLM_ERROR_DATA_NULL.
    vlm_error_code set_name(const char* name);
    std::string get_name() const;

    vlm_seat get_seat() const;
    vlm_error_code set_seat(const vlm_seat& seat);
    vlm_error_code set_position(const vlm_position& position);
    vlm_error_code set_heading(const vlm_heading& heading);

    // The mix rooms and whether the listener hears binaurally, read for
    // every talker-listener pair of every block: without the general lookup.
    int get_whisper_room() const { return whisper_room.load(std::memory_order_relaxed); }
    int get_sidebar_room() const { return sidebar_room.load(std::memory_order_relaxed); }
    bool hears_binaurally() const {
        return listener_.get_control(VLM_CONTROL_MIXING_3D_ENABLE) != 0 &&
               listener_.get_control(VLM_CONTROL_STEREO_BYPASS_ENABLE) == 0;
    }

    // The controls the listener's spatial stages read while rendering.
    vellamund_listener_controls* listener_controls() { return &listener_; }

private:
    mutable std::mutex mutex_;
    std::atomic<int> whisper_room;
    std::atomic<int> sidebar_room;
    std::atomic<int> mute_;
    std::atomic<int> anc_high;
    std::atomic<int> anc_;
    std::atomic<int> anc_mix;
    std::atomic<int> auto_eq;
    std::atomic<int> agc;
    std::atomic<float> master_gain;
    vellamund_listener_controls listener_;
    std::string name_;
    vlm_seat seat_;
};

#endif  // VELLAMUND_PARTICIPANT_SETTINGS_H
