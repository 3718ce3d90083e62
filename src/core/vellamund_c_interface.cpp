// Exports of the library-level C calls and the free-standing calls that need
// no library object.
#include "vellamund.h"
#include "vlm_logger.h"
#include "core/vellamund_c_frame.h"
#include "core/vellamund_library.h"
#include "vellamund_version.h"

namespace {

// Builds a library object in the given start-up mode and returns it as the handle, or nullptr when
// construction throws. The guarded call turns any exception into a result code, and its cleanup
// lambda leaves the handle null. That is why this function can be noexcept even though the
// constructor throws for a bad configuration, a missing file and so on.
vlm_handle start_up(const char* room_layout_path, const char* websocket_config_path,
                    const vlm_library_configuration& configuration, vlm_error_code* error_code,
                    vellamund_start_up mode) noexcept {
    vellamund_library* library = nullptr;
    const vlm_error_code code = vellamund_guarded_call(
        [&]() -> vlm_error_code {
            library = new vellamund_library(room_layout_path, websocket_config_path, configuration, mode);
            return VLM_ERROR_NONE;
        },
        [&] { library = nullptr; });
    // The error_code pointer is optional; with nullptr the caller gets only the handle, and a null
    // handle is the sole sign of failure.
    if (error_code != nullptr) {
        *error_code = code;
    }
    return library;
}

}  // namespace

extern "C" {

// Needs no library object and returns a string literal, so it can be called at any time.
VLM_API const char* vlm_get_version(void) { return VELLAMUND_VERSION_TEXT; }

VLM_API vlm_error_code vlm_enable_logging(bool enabled) {
    // Logging is process-wide through the logger singleton, so this affects every library object,
    // not one handle.
    try {
        vlm_logger::get_logger()->set_enabled(enabled);
    } catch (...) {
        // Any exception from getting or changing the logger is reported as whatever
        // vellamund_out_of_memory() returns.
        return vellamund_out_of_memory();
    }
    return VLM_ERROR_NONE;
}

VLM_API vlm_error_code vlm_set_log_level(int level) {
    try {
        vlm_logger* logger = vlm_logger::get_logger();
        // The level must lie in the closed range VLM_LOG_VERBOSE to VLM_LOG_ERROR; the logger is
        // left unchanged otherwise.
        if (level < VLM_LOG_VERBOSE || level > VLM_LOG_ERROR) {
            logger->log(VLM_LOG_WARNING, "Valid log levels are between %i and %i", static_cast<int>(VLM_LOG_VERBOSE),
                        static_cast<int>(VLM_LOG_ERROR));
            return VLM_ERROR_INVALID_VALUE;
        }
        logger->set_log_level(static_cast<vlm_log_level>(level));
    } catch (...) {
        return vellamund_out_of_memory();
    }
    return VLM_ERROR_NONE;
}

VLM_API const char* vlm_error_code_to_string(int error_code) {
    // Codes are matched one by one; the result points to a string literal that the caller must not
    // free.
    switch (error_code) {
        case VLM_ERROR_HANDLE_NULL:
            return "VLM_ERROR_HANDLE_NULL";
        case VLM_ERROR_DATA_NULL:
            return "VLM_ERROR_DATA_NULL";
        case VLM_ERROR_DATA_LENGTH:
            return "VLM_ERROR_DATA_LENGTH";
        case VLM_ERROR_NUM_CHANNELS:
            return "VLM_ERROR_NUM_CHANNELS";
        case VLM_ERROR_SAMPLE_RATE:
            return "VLM_ERROR_SAMPLE_RATE";
        case VLM_ERROR_SPATIAL_QUALITY:
            return "VLM_ERROR_SPATIAL_QUALITY";
        case VLM_ERROR_INVALID_ROOM_ID:
            return "VLM_ERROR_INVALID_ROOM_ID";
        case VLM_ERROR_INVALID_PARTICIPANT_ID:
            return "VLM_ERROR_INVALID_PARTICIPANT_ID";
        case VLM_ERROR_INVALID_CONTROL:
            return "VLM_ERROR_INVALID_CONTROL";
        case VLM_ERROR_INVALID_VALUE:
            return "VLM_ERROR_INVALID_VALUE";
        case VLM_ERROR_INVALID_HEADING:
            return "VLM_ERROR_INVALID_HEADING";
        case VLM_ERROR_ROOM_CONFIGURATION:
            return "VLM_ERROR_ROOM_CONFIGURATION";
        case VLM_ERROR_NO_INPUT_AUDIO:
            return "VLM_ERROR_NO_INPUT_AUDIO";
        case VLM_ERROR_PARTICIPANT_TYPE:
            return "VLM_ERROR_PARTICIPANT_TYPE";
        case VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED:
            return "VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED";
        case VLM_ERROR_FILE_NOT_FOUND:
            return "VLM_ERROR_FILE_NOT_FOUND";
        case VLM_ERROR_WEBSOCKET_CONFIGURATION:
            return "VLM_ERROR_WEBSOCKET_CONFIGURATION";
        // Any value not listed above, including VLM_ERROR_NONE itself and out-of-range integers,
        // maps to "VLM_ERROR_NONE".
        default:
            return "VLM_ERROR_NONE";
    }
}

VLM_API vlm_handle vlm_initialize_library(const char* room_layout_path, const char* websocket_config_path,
                                          vlm_library_configuration configuration, vlm_error_code* error_code) {
    // Strict mode: a missing layout file is an error, and a NULL layout path selects the built-in
    // fallback layouts without a warning.
    return start_up(room_layout_path, websocket_config_path, configuration, error_code, vellamund_start_up::strict);
}

VLM_API vlm_handle vlm_initialize_library_from_memory(const char* room_layout_path, const char* websocket_config_path,
                                                      vlm_library_configuration configuration,
                                                      vlm_error_code* error_code) {
    // Lenient mode: a NULL or unreadable layout path falls back to the built-in layouts with a
    // warning, and control-layer start-up problems are only logged.
    return start_up(room_layout_path, websocket_config_path, configuration, error_code, vellamund_start_up::lenient);
}

VLM_API vlm_error_code vlm_destroy_library(vlm_handle handle) {
    // A null handle here is reported as VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED rather than
    // VLM_ERROR_HANDLE_NULL.
    if (handle == nullptr) {
        vellamund_log_null_handle();
        return VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED;
    }
    return vellamund_guarded_call(
        [&]() -> vlm_error_code {
            // The destructor deletes the rooms, stops the control layer and frees the precomputed
            // spectra; the handle must not be used afterwards.
            delete handle;
            return VLM_ERROR_NONE;
        },
        [] {});
}

VLM_API vlm_library_configuration vlm_get_library_configuration(vlm_handle handle) {
    if (handle == nullptr) {
        vellamund_log_null_handle();
        // The return value is a struct, so failure is signalled by -1 in every numeric field
        // rather than by an error code.
        vlm_library_configuration nothing;
        nothing.output_sampling_rate = -1;
        nothing.output_number_frames = -1;
        nothing.output_number_channels = -1;
        nothing.interleaved = false;
        nothing.spatial_quality = -1;
        return nothing;
    }
    return handle->get_library_configuration();
}

VLM_API const char* vlm_get_json_all_room_layouts(vlm_handle handle) {
    if (handle == nullptr) {
        vellamund_log_null_handle();
        // Returns a fixed JSON literal so that callers who parse the result still get valid JSON
        // with the error name.
        return "{\"error_code\": \"VLM_ERROR_HANDLE_NULL\"}";
    }
    // The returned text belongs to the library object and stays valid until the handle is
    // destroyed.
    return handle->get_json_all_room_layouts();
}

VLM_API vlm_error_code vlm_add_event_manager(vlm_handle handle, const vlm_event_manager_t* event_manager) {
    // The library rejects a null event_manager with VLM_ERROR_DATA_NULL; the C frame turns that
    // exception into the result code.
    return vellamund_c_call(handle,
                            [&](vellamund_library& library) { return library.add_event_manager(event_manager); });
}

VLM_API vlm_error_code vlm_enable_websockets(vlm_handle handle, bool enable) {
    // The library object shown logs a warning and returns VLM_ERROR_INVALID_CONTROL whatever
    // enable is.
    return vellamund_c_call(handle, [&](vellamund_library& library) { return library.enable_websockets(enable); });
}

VLM_API vlm_error_code vlm_send_custom_websocket_event(vlm_handle handle, int room_id, const char* message) {
    // Gives the same result as vlm_enable_websockets, whatever room_id and message are.
    return vellamund_c_call(handle, [&](vellamund_library& library) {
        return library.send_custom_websocket_event(room_id, message);
    });
}

}  // extern "C"
