/*
 * A program outside the tree, built only against an installed Vellamund: the
 * public header, the shared library and either the CMake package or
 * vellamund.pc. It checks that the library it loaded is the version the
 * package describes, and that the installed engine renders with its embedded
 * head-related tables: noise from a talker straight in front of a 3D listener
 * comes out audible and balanced, from the left clearly louder on the left.
 *
 *   vellamund_consumer <package version, e.g. 2.0.0>
 */
#include <vellamund.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#define SAMPLE_RATE 48000
#define BLOCK_FRAMES 480
#define BLOCK_COUNT 100    /* 1 s */
#define MEASURED_BLOCKS 50 /* the last 0.5 s, once the renderer has settled */
#define TALKER_ID 1
#define LISTENER_ID 2
#define TALKER_DISTANCE 100
#define NOISE_RMS 0.25

static int expect(int condition, const char* what) {
    if (!condition) fprintf(stderr, "vellamund_consumer: %s\n", what);
    return condition;
}

static int expect_call(vlm_error_code code, const char* what) {
    if (code == VLM_ERROR_NONE) return 1;
    fprintf(stderr, "vellamund_consumer: %s failed: %s (%d)\n", what, vlm_error_code_to_string(code), (int)code);
    return 0;
}

static double to_db(double value) { return 20.0 * log10(value > 1e-12 ? value : 1e-12); }

/* Renders white noise from a talker at `where` to a listener at the centre
 * facing ahead, in a room of its own; gives each output channel's level in dB
 * relative to the input. */
static int render_talker_at(vlm_handle engine, int room_id, vlm_position where, double level_db[2]) {
    const vlm_participant_configuration talker = {SAMPLE_RATE, 1, VLM_PARTICIPANT_SOURCE_ONLY};
    const vlm_participant_configuration listener = {SAMPLE_RATE, 1, VLM_PARTICIPANT_LISTENER_ONLY};
    const vlm_heading straight = {0, 0};
    const vlm_position origin = {0, 0, 0};
    int ok = expect_call(vlm_create_room(engine, room_id), "vlm_create_room");
    ok = ok && expect_call(vlm_add_participant(engine, room_id, TALKER_ID, "talker", talker), "vlm_add_participant");
    ok = ok &&
         expect_call(vlm_add_participant(engine, room_id, LISTENER_ID, "listener", listener), "vlm_add_participant");
    ok = ok && expect_call(vlm_set_participant_state(engine, room_id, LISTENER_ID, VLM_CONTROL_MIXING_3D_ENABLE, 1),
                           "vlm_set_participant_state");
    ok = ok && expect_call(vlm_set_participant_position(engine, room_id, LISTENER_ID, origin, straight), "position");
    ok = ok && expect_call(vlm_set_participant_position(engine, room_id, TALKER_ID, where, straight), "position");

    /* Uniform noise from a fixed seed (a uniform variable on [-a, a] has RMS a/sqrt(3)). */
    const double amplitude = NOISE_RMS * sqrt(3.0);
    unsigned state = 1u;
    float noise[BLOCK_FRAMES];
    float rendered[2 * BLOCK_FRAMES];
    double energy[2] = {0.0, 0.0};
    for (int b = 0; ok && b < BLOCK_COUNT; ++b) {
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            state = state * 1664525u + 1013904223u;
            noise[i] = (float)(amplitude * ((double)(state >> 8) / 8388608.0 - 1.0));
        }
        ok = expect_call(vlm_input_audio_float(engine, room_id, TALKER_ID, noise, BLOCK_FRAMES), "input");
        ok = ok && expect_call(vlm_output_audio_float(engine, room_id, LISTENER_ID, rendered), "output");
        if (ok && b >= BLOCK_COUNT - MEASURED_BLOCKS) {
            for (int channel = 0; channel < 2; ++channel) {
                for (int i = 0; i < BLOCK_FRAMES; ++i) {
                    const double v = rendered[channel * BLOCK_FRAMES + i];
                    ok = ok && expect(isfinite(v), "the output holds a non-finite sample");
                    energy[channel] += v * v;
                }
            }
        }
    }
    vlm_destroy_room(engine, room_id);
    for (int channel = 0; channel < 2; ++channel) {
        level_db[channel] = to_db(sqrt(energy[channel] / (MEASURED_BLOCKS * BLOCK_FRAMES))) - to_db(NOISE_RMS);
    }
    return ok;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vellamund_consumer <package version>\n");
        return 2;
    }
    char expected_version[64];
    snprintf(expected_version, sizeof expected_version, "v%s", argv[1]);
    const char* version = vlm_get_version();
    int ok = expect(version != NULL && strcmp(version, expected_version) == 0,
                    "the loaded library's version differs from the package's");
    printf("Vellamund %s (package %s)\n", version ? version : "(null)", argv[1]);

    vlm_library_configuration configuration;
    memset(&configuration, 0, sizeof configuration);
    configuration.output_sampling_rate = SAMPLE_RATE;
    configuration.output_number_frames = BLOCK_FRAMES;
    configuration.output_number_channels = 2;
    configuration.interleaved = false;
    configuration.spatial_quality = 1;

    vlm_enable_logging(false); /* no websocket file is given, which it reports */
    vlm_error_code code = VLM_ERROR_NONE;
    vlm_handle engine = vlm_initialize_library(NULL, NULL, configuration, &code);
    vlm_enable_logging(true);
    if (!expect(engine != NULL, "vlm_initialize_library gave no engine")) {
        expect_call(code, "vlm_initialize_library");
        return 1;
    }

    const vlm_position front = {0, 0, TALKER_DISTANCE};
    const vlm_position left = {-TALKER_DISTANCE, 0, 0};
    double front_db[2] = {0.0, 0.0};
    double left_db[2] = {0.0, 0.0};
    ok = render_talker_at(engine, 1, front, front_db) && ok;
    ok = render_talker_at(engine, 2, left, left_db) && ok;
    vlm_destroy_library(engine);
    if (!ok) return 1;

    printf("Talker in front: left %.2f dB, right %.2f dB; on the left: left %.2f dB, right %.2f dB\n", front_db[0],
           front_db[1], left_db[0], left_db[1]);
    ok = expect(front_db[0] > -30.0 && front_db[1] > -30.0, "the talker in front is not heard") && ok;
    ok = expect(front_db[0] < 6.0 && front_db[1] < 6.0, "the talker comes out louder than it went in") && ok;
    ok = expect(fabs(front_db[0] - front_db[1]) < 1.0, "a talker straight ahead is not balanced left/right") && ok;
    ok = expect(left_db[0] - left_db[1] > 3.0, "a talker on the left is not louder on the left") && ok;
    return ok ? 0 : 1;
}
