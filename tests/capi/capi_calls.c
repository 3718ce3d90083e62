/* The C side of the interface tests: these calls are compiled as C against
 * the public header only, and the C++ test drives them. */
#include "capi_calls.h"

#include <string.h>

const char* capi_version(void) { return vlm_get_version(); }

vlm_error_code capi_set_log_level(int level) { return vlm_set_log_level(level); }

/* strict selects vlm_initialize_library, otherwise vlm_initialize_library_from_memory. Both get
   the same text argument, no websocket file and code's address, so the returned code is whatever
   start-up stored there, or 0. */
vlm_error_code capi_start(int strict, const char* room_layout_path, vlm_library_configuration configuration,
                          int* handle_given, char* layouts, size_t layouts_size) {
    vlm_error_code code = 0;
    vlm_handle handle;
    if (strict) {
        handle = vlm_initialize_library(room_layout_path, NULL, configuration, &code);
    } else {
        handle = vlm_initialize_library_from_memory(room_layout_path, NULL, configuration, &code);
    }
    *handle_given = handle != NULL;
    /* The buffer is emptied first, so a failed start or a layouts text too long for it leaves ""
       for the caller; a zero size leaves it untouched. */
    if (layouts_size > 0) {
        layouts[0] = '\0';
    }
    if (handle != NULL) {
        const char* text = vlm_get_json_all_room_layouts(handle);
        /* strlen < layouts_size leaves room for the terminator: a 10-byte buffer takes at most 9
           characters. */
        if (text != NULL && strlen(text) < layouts_size) {
            strcpy(layouts, text);
        }
        vlm_destroy_library(handle);
    }
    return code;
}

vlm_library_configuration capi_configuration_round_trip(vlm_library_configuration configuration) {
    vlm_library_configuration back;
    vlm_handle handle = vlm_initialize_library(NULL, NULL, configuration, NULL);
    back = vlm_get_library_configuration(handle);
    vlm_destroy_library(handle);
    return back;
}
