// Exports of the library-level C calls and the free-standing calls that need
// no library object.
#include "vellamund.h"
#include "vlm_logger.h"
#include "core/vellamund_c_frame.h"

extern "C" {

VLM_API const char* vlm_get_version(void) {
    return "v2.0.0";
}

VLM_API vlm_error_code vlm_enable_logging(bool enabled) {
    try {
        vlm_logger::get_logger()->set_enabled(enabled);
    } catch (...) {
        return vellamund_out_of_memory();
    }
    return VLM_ERROR_NONE;
}

VLM_API vlm_error_code vlm_set_log_level(int level) {
    try {
        vlm_logger* logger = vlm_logger::get_logger();
        if (level < VLM_LOG_VERBOSE || level > VLM_LOG_ERROR) {
            logger->log(VLM_LOG_WARNING, "Valid log levels are between %i and %i",
                        static_cast<int>(VLM_LOG_VERBOSE), static_cast<int>(VLM_LOG_ERROR));
            return VLM_ERROR_INVALID_VALUE;
        }
        logger->set_log_level(static_cast<vlm_log_level>(level));
    } catch (...) {
        return vellamund_out_of_memory();
    }
    return VLM_ERROR_NONE;
}

VLM_API const char* vlm_error_code_to_string(int error_code) {
    switch (error_code) {
        case VLM_ERROR_HANDLE_NULL: return "VLM_ERROR_HANDLE_NULL";
        case VLM_ERROR_DATA_NULL: return "VLM_ERROR_DATA_NULL";
        case VLM_ERROR_DATA_LENGTH: return "VLM_ERROR_DATA_LENGTH";
        case VLM_ERROR_NUM_CHANNELS: return "VLM_ERROR_NUM_CHANNELS";
        case VLM_ERROR_SAMPLE_RATE: return "VLM_ERROR_SAMPLE_RATE";
        case VLM_ERROR_SPATIAL_QUALITY: return "VLM_ERROR_SPATIAL_QUALITY";
        case VLM_ERROR_INVALID_ROOM_ID: return "VLM_ERROR_INVALID_ROOM_ID";
        case VLM_ERROR_INVALID_PARTICIPANT_ID: return "VLM_ERROR_INVALID_PARTICIPANT_ID";
        case VLM_ERROR_INVALID_CONTROL: return "VLM_ERROR_INVALID_CONTROL";
        case VLM_ERROR_INVALID_VALUE: return "VLM_ERROR_INVALID_VALUE";
        case VLM_ERROR_INVALID_HEADING: return "VLM_ERROR_INVALID_HEADING";
        case VLM_ERROR_ROOM_CONFIGURATION: return "VLM_ERROR_ROOM_CONFIGURATION";
        case VLM_ERROR_NO_INPUT_AUDIO: return "VLM_ERROR_NO_INPUT_AUDIO";
        case VLM_ERROR_PARTICIPANT_TYPE: return "VLM_ERROR_PARTICIPANT_TYPE";
        case VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED: return "VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED";
        case VLM_ERROR_FILE_NOT_FOUND: return "VLM_ERROR_FILE_NOT_FOUND";
        case VLM_ERROR_WEBSOCKET_CONFIGURATION: return "VLM_ERROR_WEBSOCKET_CONFIGURATION";
        default: return "VLM_ERROR_NONE";
    }
}

}  // extern "C"
