/* Vellamund example: starts an engine on the built-in room layout and shows
 * what it offers. Uses only the public C interface. */
#include "vellamund.h"

#include <stdio.h>

int main(void) {
    vlm_library_configuration configuration;
    vlm_error_code error_code = VLM_ERROR_NONE;
    vlm_handle engine;

    printf("Vellamund %s\n", vlm_get_version());

    configuration.output_sampling_rate = 48000;
    configuration.output_number_frames = 480; /* 10 ms */
    configuration.output_number_channels = 2;
    configuration.interleaved = true;
    configuration.spatial_quality = 3;

    /* No room-layout file and no websocket file: the engine uses its
     * fallback layout (an open room with one seat) and has no server. */
    engine = vlm_initialize_library(NULL, NULL, configuration, &error_code);
    if (engine == NULL) {
        fprintf(stderr, "start-up failed: %s\n", vlm_error_code_to_string(error_code));
        return 1;
    }

    printf("Room layouts: %s\n", vlm_get_json_all_room_layouts(engine));

    error_code = vlm_destroy_library(engine);
    if (error_code != VLM_ERROR_NONE) {
        fprintf(stderr, "tear-down failed: %s\n", vlm_error_code_to_string(error_code));
        return 1;
    }
    return 0;
}
