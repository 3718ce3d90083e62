#ifndef CAPI_CALLS_H
#define CAPI_CALLS_H

#include "vellamund.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

const char* capi_version(void);
vlm_error_code capi_set_log_level(int level);
/* Starts a library (strict or lenient) with no websocket file, copies its
 * layouts text, destroys it; returns the start-up's error code. */
vlm_error_code capi_start(int strict, const char* room_layout_path, vlm_library_configuration configuration,
                          int* handle_given, char* layouts, size_t layouts_size);
vlm_library_configuration capi_configuration_round_trip(vlm_library_configuration configuration);

#ifdef __cplusplus
}
#endif

#endif
