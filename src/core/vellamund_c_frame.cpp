/*
 * Reports failures that the C call frame cannot pass on as exceptions. Each function logs one
 * fixed ERROR line through the process logger and swallows any exception from doing so, so none of
 * them can throw.
 */
#include "core/vellamund_c_frame.h"

void vellamund_log_null_handle() noexcept {
    try {
        vlm_logger::get_logger()->log(
            VLM_LOG_ERROR, "Your vlm_handle is null. Please use vlm_initialize_library to get a valid handle.");
    } catch (...) {
        // Creating the logger failed: nothing left to report to.
    }
}

vlm_error_code vellamund_out_of_memory() noexcept {
    try {
        vlm_logger::get_logger()->log(VLM_LOG_ERROR, "The library ran out of memory.");
    } catch (...) {
    }
    return VLM_ERROR_DATA_NULL;
}

vlm_error_code vellamund_unexpected_failure() noexcept {
    try {
        vlm_logger::get_logger()->log(VLM_LOG_ERROR, "The library failed with an unexpected internal error.");
    } catch (...) {
    }
    return VLM_ERROR_INVALID_VALUE;
}
