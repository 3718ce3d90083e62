// The frame every exported C call runs in: a null handle is refused, the
// body runs, and whatever it throws is turned into a result code with the
// call's outputs cleared. No exception crosses the C boundary.
//
// Typical export:
//   vlm_error_code vlm_get_room_count(vlm_handle handle, int* room_count) {
//       return vellamund_c_call(handle,
//           [&](vellamund_library& library) { return library.get_room_count(room_count); },
//           [&] { if (room_count) *room_count = 0; });
//   }
#ifndef VELLAMUND_C_FRAME_H
#define VELLAMUND_C_FRAME_H

#include "vellamund.h"
#include "base/vellamund_exception.h"

#include <exception>
#include <new>

class vellamund_library;

// Logs "Your vlm_handle is null. ..." at ERROR.
void vellamund_log_null_handle() noexcept;
// Logs an exhausted heap at ERROR; returns the code reported for it.
vlm_error_code vellamund_out_of_memory() noexcept;
// Logs a failure that is no vellamund_exception at ERROR; returns its code.
// Only the exception's type is named: texts of library errors may quote
// caller data such as file contents.
vlm_error_code vellamund_unexpected_failure() noexcept;

// Runs `body` (returning a vlm_error_code); on any exception runs
// `clear_outputs` and returns the matching code.
template <typename Body, typename ClearOutputs>
vlm_error_code vellamund_guarded_call(Body&& body, ClearOutputs&& clear_outputs) noexcept {
    try {
        return body();
    } catch (const vellamund_exception& failure) {
        // Its message is in the log already, at the level its thrower chose.
        clear_outputs();
        return failure.get_code();
    } catch (const std::bad_alloc&) {
        clear_outputs();
        return vellamund_out_of_memory();
    } catch (...) {
        clear_outputs();
        return vellamund_unexpected_failure();
    }
}

// The frame of an export that takes a handle: a null handle is logged and
// gives VLM_ERROR_HANDLE_NULL (with the outputs cleared); otherwise
// `body(library)` runs guarded.
template <typename Body, typename ClearOutputs>
vlm_error_code vellamund_c_call(vlm_handle handle, Body&& body, ClearOutputs&& clear_outputs) noexcept {
    if (handle == nullptr) {
        vellamund_log_null_handle();
        clear_outputs();
        return VLM_ERROR_HANDLE_NULL;
    }
    return vellamund_guarded_call([&]() -> vlm_error_code { return body(*handle); }, clear_outputs);
}

// For exports without outputs.
template <typename Body>
vlm_error_code vellamund_c_call(vlm_handle handle, Body&& body) noexcept {
    return vellamund_c_call(handle, body, [] {});
}

#endif  // VELLAMUND_C_FRAME_H
