// The exported room, participant and audio calls. Each runs in the C frame
// (null handle, exceptions to result codes, outputs cleared on failure) and
// forwards to the library operation of the same name.
#include "core/vellamund_c_frame.h"
#include "core/vellamund_library.h"
#include "core/vellamund_sample_format.h"
#include "vellamund.h"
#include "vlm_logger.h"

namespace {

// Called only on failure, it makes the caller's buffer an empty C string so that stale bytes are
// not read as a name; a null buffer or a non-positive length is left untouched.
void clear_name(char* name, int name_length) {
    // A buffer of no length has no room even for the terminating NUL.
    if (name != nullptr && name_length > 0) name[0] = '\0';
}

}  // namespace

extern "C" {

// ---- rooms -----------------------------------------------------------------

VLM_API vlm_error_code vlm_create_room(vlm_handle handle, int room_id) {
    // Calls with no third argument have no output parameters for the frame to clear when the call
    // fails.
    return vellamund_c_call(handle, [&](vellamund_library& library) { return library.create_room(room_id); });
}

VLM_API vlm_error_code vlm_destroy_room(vlm_handle handle, int room_id) {
    // Destroying a room removes its participants too, since each room's destructor does so.
    return vellamund_c_call(handle, [&](vellamund_library& library) { return library.destroy_room(room_id); });
}

VLM_API vlm_error_code vlm_get_room_count(vlm_handle handle, int* room_count) {
    // Checked outside the frame and only for a non-null handle, so a call with both null still
    // reports the null handle through vellamund_c_call.
    if (handle != nullptr && room_count == nullptr) {
        vlm_logger::get_logger()->log(
            VLM_LOG_ERROR,
            "Your room_count pointer is null. Please initialize room_count before passing to vlm_get_room_count.");
        return VLM_ERROR_DATA_NULL;
    }
    // A non-null room_count gets the library's count on success; the cleanup lambda below runs
    // only on failure.
    return vellamund_c_call(
        handle, [&](vellamund_library& library) { return library.get_room_count(room_count); },
        [&] {
            // The null test stays even though a null pointer was refused above, because the
            // cleanup must not rely on that earlier check.
            if (room_count != nullptr) *room_count = 0;
        });
}

VLM_API vlm_error_code vlm_get_room_layout(vlm_handle handle, int room_id, int* layout_id) {
    // layout_id is not checked before the call; the library decides what to do with a null
    // pointer, and on failure a non-null one reads 0.
    return vellamund_c_call(
        handle, [&](vellamund_library& library) { return library.get_room_layout(room_id, layout_id); },
        [&] {
            if (layout_id != nullptr) *layout_id = 0;
        });
}

VLM_API vlm_error_code vlm_set_room_layout(vlm_handle handle, int room_id, int layout_id) {
    // Changes which layout an existing room uses; unknown room or layout ids come back as the
    // library's warning-level error codes.
    return vellamund_c_call(handle,
                            [&](vellamund_library& library) { return library.set_room_layout(room_id, layout_id); });
}

// ---- participants ----------------------------------------------------------

VLM_API vlm_error_code vlm_add_participant(vlm_handle handle, int room_id, int participant_id, const char* name,
                                           vlm_participant_configuration configuration) {
    // The configuration is passed by value, so the library gets its own copy of the caller's
    // struct.
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        return library.add_participant(room_id, participant_id, name, configuration);
    });
}

VLM_API vlm_error_code vlm_remove_participant(vlm_handle handle, int room_id, int participant_id) {
    // Removing an unknown participant reports the library's error code; there are no outputs to
    // clear.
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        return library.remove_participant(room_id, participant_id);
    });
}

VLM_API vlm_error_code vlm_get_participant_count(vlm_handle handle, int room_id, int* participant_count) {
    // On failure a non-null participant_count reads 0, so a caller that ignores the result code
    // does not loop over stale counts.
    return vellamund_c_call(
        handle, [&](vellamund_library& library) { return library.get_participant_count(room_id, participant_count); },
        [&] {
            if (participant_count != nullptr) *participant_count = 0;
        });
}

VLM_API vlm_error_code vlm_get_participant_name(vlm_handle handle, int room_id, int participant_id, char* name,
                                                int name_length) {
    // Same order as vlm_get_room_count: a null handle wins over a null buffer, which is refused
    // before the frame runs.
    if (handle != nullptr && name == nullptr) {
        vlm_logger::get_logger()->log(
            VLM_LOG_ERROR,
            "Your value point is null. Please initialize the char array before passing to vlm_get_participant_name.");
        return VLM_ERROR_DATA_NULL;
    }
    return vellamund_c_call(
        handle,
        [&](vellamund_library& library) {
            // name_length is the capacity of the caller's buffer, including room for the
            // terminating NUL.
            return library.get_participant_name(room_id, participant_id, name, name_length);
        },
        [&] { clear_name(name, name_length); });
}

VLM_API vlm_error_code vlm_set_participant_name(vlm_handle handle, int room_id, int participant_id, const char* name) {
    // name is forwarded as given; the library decides how a null or empty name is handled.
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        return library.set_participant_name(room_id, participant_id, name);
    });
}

VLM_API vlm_error_code vlm_get_participant_seat(vlm_handle handle, int room_id, int participant_id, vlm_seat* seat) {
    // On failure all six seat fields are zeroed, so a failed lookup never leaves a partly written
    // seat.
    return vellamund_c_call(
        handle, [&](vellamund_library& library) { return library.get_participant_seat(room_id, participant_id, seat); },
        [&] {
            if (seat != nullptr) *seat = vlm_seat{0, 0, 0, 0, 0, 0};
        });
}

VLM_API vlm_error_code vlm_set_participant_seat(vlm_handle handle, int room_id, int participant_id, int seat_id) {
    // The participant is moved to the seat with this id in the room's current layout, as the
    // library interprets it.
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        return library.set_participant_seat(room_id, participant_id, seat_id);
    });
}

VLM_API vlm_error_code vlm_get_participant_position(vlm_handle handle, int room_id, int participant_id,
                                                    vlm_position* position, vlm_heading* heading) {
    // On failure the position is zeroed; the heading stays as the caller had it.
    return vellamund_c_call(
        handle,
        [&](vellamund_library& library) {
            // Both pointers go to the library unchecked; only position has a failure value set by
            // this wrapper.
            return library.get_participant_position(room_id, participant_id, position, heading);
        },
        [&] {
            if (position != nullptr) *position = vlm_position{0, 0, 0};
        });
}

VLM_API vlm_error_code vlm_set_participant_position(vlm_handle handle, int room_id, int participant_id,
                                                    vlm_position position, vlm_heading heading) {
    // Position and heading are passed by value and set together in one library call.
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        return library.set_participant_position(room_id, participant_id, position, heading);
    });
}

VLM_API vlm_error_code vlm_get_participant_state(vlm_handle handle, int room_id, int participant_id, int control,
                                                 int* value) {
    // control selects which state is read; on failure a non-null value reads 0.
    return vellamund_c_call(
        handle,
        [&](vellamund_library& library) {
            return library.get_participant_state(room_id, participant_id, control, value);
        },
        [&] {
            if (value != nullptr) *value = 0;
        });
}

VLM_API vlm_error_code vlm_set_participant_state(vlm_handle handle, int room_id, int participant_id, int control,
                                                 int value) {
    // The library checks control and value and reports VLM_ERROR_INVALID_CONTROL or
    // VLM_ERROR_INVALID_VALUE through the frame.
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        return library.set_participant_state(room_id, participant_id, control, value);
    });
}

VLM_API vlm_error_code vlm_set_all_participants_state(vlm_handle handle, int room_id, int control, int value) {
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        // Applies one control value to every participant of the room in a single call.
        return library.set_all_participants_state(room_id, control, value);
    });
}

VLM_API vlm_error_code vlm_get_participant_configuration(vlm_handle handle, int room_id, int participant_id,
                                                         vlm_participant_configuration* configuration) {
    return vellamund_c_call(
        handle,
        [&](vellamund_library& library) {
            // Checked inside the frame, unlike the room count, so a null handle is still reported
            // first, and this throw is turned into VLM_ERROR_DATA_NULL by the same path as library
            // errors.
            if (configuration == nullptr) {
                throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_DATA_NULL, "Your config variable was NULL");
            }
            return library.get_participant_configuration(room_id, participant_id, configuration);
        },
        [&] {
            if (configuration != nullptr) {
                // On failure the rate and channel count are set to -1 so the caller can tell the
                // struct was not filled.
                configuration->input_sampling_rate = -1;
                configuration->input_number_channels = -1;
                configuration->type = static_cast<vlm_participant_type>(4);
            }
        });
}

VLM_API vlm_error_code vlm_get_participant_spherical(vlm_handle handle, int room_id, int listener_id, int source_id,
                                                     int* azimuth, int* elevation, int* distance) {
    // Checked before the frame for a non-null handle; on this early return azimuth, elevation and
    // distance keep whatever the caller had in them.
    if (handle != nullptr && listener_id == source_id) {
        vlm_logger::get_logger()->log(
            VLM_LOG_WARNING, "You must use a different listener_id and source_id for vlm_get_participant_spherical");
        return VLM_ERROR_INVALID_PARTICIPANT_ID;
    }
    return vellamund_c_call(
        handle,
        [&](vellamund_library& library) {
            return library.get_participant_spherical(room_id, listener_id, source_id, azimuth, elevation, distance);
        },
        [&] {
            // Each output is cleared on its own, so any of the three pointers may be null without
            // affecting the others.
            if (azimuth != nullptr) *azimuth = 0;
            if (elevation != nullptr) *elevation = 0;
            if (distance != nullptr) *distance = 0;
        });
}

// ---- audio -----------------------------------------------------------------

VLM_API vlm_error_code vlm_input_audio_short(vlm_handle handle, int room_id, int participant_id, const short* samples,
                                             int number_frames) {
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        // The three input entry points differ only in sample type; the format tag tells
        // input_audio how to read samples, and number_frames is given per call.
        return library.input_audio(room_id, participant_id, samples, number_frames, VELLAMUND_SAMPLE_SHORT);
    });
}

VLM_API vlm_error_code vlm_input_audio_float(vlm_handle handle, int room_id, int participant_id, const float* samples,
                                             int number_frames) {
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        return library.input_audio(room_id, participant_id, samples, number_frames, VELLAMUND_SAMPLE_FLOAT);
    });
}

VLM_API vlm_error_code vlm_input_audio_double(vlm_handle handle, int room_id, int participant_id, const double* samples,
                                              int number_frames) {
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        return library.input_audio(room_id, participant_id, samples, number_frames, VELLAMUND_SAMPLE_DOUBLE);
    });
}

VLM_API vlm_error_code vlm_output_audio_short(vlm_handle handle, int room_id, int participant_id, short* samples) {
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        // Output calls take no frame count; the library writes into the caller's buffer in the
        // format named by the tag.
        return library.output_audio(room_id, participant_id, samples, VELLAMUND_SAMPLE_SHORT);
    });
}

VLM_API vlm_error_code vlm_output_audio_float(vlm_handle handle, int room_id, int participant_id, float* samples) {
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        return library.output_audio(room_id, participant_id, samples, VELLAMUND_SAMPLE_FLOAT);
    });
}

VLM_API vlm_error_code vlm_output_audio_double(vlm_handle handle, int room_id, int participant_id, double* samples) {
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        return library.output_audio(room_id, participant_id, samples, VELLAMUND_SAMPLE_DOUBLE);
    });
}

VLM_API vlm_error_code vlm_flush_data(vlm_handle handle, int room_id, int participant_id) {
    // Forwards to flush_data for the participant; there are no outputs for the frame to clear.
    return vellamund_c_call(handle,
                            [&](vellamund_library& library) { return library.flush_data(room_id, participant_id); });
}

}  // extern "C"
