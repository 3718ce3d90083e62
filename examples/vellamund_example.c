/*
 * Vellamund example: one room, three talkers and one listener.
 *
 * Two talkers speak in turn from fixed places in front of and behind the
 * listener; a third first speaks from the listener's left and then walks once
 * around the listener while it keeps talking. The listener hears everything
 * binaurally (3D mixing on); its output is written to a stereo WAV file.
 *
 *   vellamund_example [--noisy] [--enhance] [--help] [output.wav] [prompt directory]
 *
 * --noisy mixes a steady hiss into every talker's voice; --enhance switches
 * on each talker's noise suppression (neural), gain control and equaliser.
 * Render once with --noisy and once with --noisy --enhance to hear what the
 * voice stages do.
 *
 * The voices are the 48 kHz prompts of Debian's alsa-utils
 * (/usr/share/sounds/alsa).
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sndfile.h>

#include "vellamund.h"

#define SAMPLE_RATE 48000
#define BLOCK_FRAMES 480 /* 10 ms */
#define ROOM_ID 0
#define LISTENER_ID 4
#define TALKER_COUNT 3
#define TALKER_DISTANCE 100

/* Timeline, in seconds. */
#define FIRST_TURN_END 1.5
#define SECOND_TURN_END 3.0
#define MOVER_HOLD_END 4.5
#define TOTAL_SECONDS 9.0

static const double pi = 3.14159265358979323846;

typedef struct {
    int id;
    const char* name;
    const char* prompt;
    double start; /* seconds */
    double end;
    float* samples; /* the prompt, mono */
    long length;
    long cursor;
    int loop;
} talker;

static float* read_prompt(const char* path, long* length) {
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    if (file == NULL) {
        fprintf(stderr, "Cannot open %s: %s\n", path, sf_strerror(NULL));
        return NULL;
    }
    if (info.samplerate != SAMPLE_RATE) {
        fprintf(stderr, "%s is at %d Hz; this example feeds %d Hz talkers\n", path, info.samplerate, SAMPLE_RATE);
        sf_close(file);
        return NULL;
    }
    float* interleaved = malloc(sizeof(float) * (size_t)info.frames * (size_t)info.channels);
    float* mono = malloc(sizeof(float) * (size_t)info.frames);
    if (interleaved == NULL || mono == NULL) {
        free(interleaved);
        free(mono);
        sf_close(file);
        return NULL;
    }
    sf_count_t frames = sf_readf_float(file, interleaved, info.frames);
    for (sf_count_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < info.channels; ++c) sum += interleaved[i * info.channels + c];
        mono[i] = sum / (float)info.channels;
    }
    free(interleaved);
    sf_close(file);
    *length = (long)frames;
    return mono;
}

/* Level of the hiss that --noisy adds: about 15 dB below the prompts. */
#define HISS_LEVEL 0.02f

/* The next block of a talker's prompt; zeros past its end unless it loops. */
static void next_block(talker* t, float* block) {
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        if (t->cursor >= t->length) {
            if (!t->loop) {
                block[i] = 0.0f;
                continue;
            }
            t->cursor = 0;
        }
        block[i] = t->samples[t->cursor++];
    }
}

static int check(vlm_error_code code, const char* what) {
    if (code != VLM_ERROR_NONE) {
        fprintf(stderr, "%s failed: %s (%d)\n", what, vlm_error_code_to_string(code), (int)code);
        return 0;
    }
    return 1;
}

/* Where the walking talker stands at time t: on the left until the hold ends,
 * then once around the listener, clockwise seen from above (front, right,
 * back, left). Azimuth 0 is straight ahead, +90 the listener's right. */
static vlm_position mover_position(double t) {
    double azimuth = -90.0;
    if (t > MOVER_HOLD_END) azimuth += 360.0 * (t - MOVER_HOLD_END) / (TOTAL_SECONDS - MOVER_HOLD_END);
    const double a = azimuth * pi / 180.0;
    vlm_position p;
    p.x = (int)lround(TALKER_DISTANCE * sin(a));
    p.y = 0;
    p.z = (int)lround(TALKER_DISTANCE * cos(a));
    return p;
}

/* Uniform noise from a fixed seed, so every run hears the same hiss. */
static void add_hiss(float* block, unsigned* state) {
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        *state = *state * 1664525u + 1013904223u;
        block[i] += HISS_LEVEL * ((float)(*state >> 8) / 8388608.0f - 1.0f);
    }
}

static void print_usage(FILE* out) {
    fprintf(out,
            "usage: vellamund_example [--noisy] [--enhance] [output.wav] [prompt directory]\n"
            "\n"
            "Renders a room with three talkers (alsa-utils voice prompts) as a listener\n"
            "hears them in 3D, and writes the listener's binaural output as a stereo WAV\n"
            "file (default vellamund_example.wav; prompts from /usr/share/sounds/alsa).\n"
            "\n"
            "  --noisy    mix a steady hiss into every talker's voice\n"
            "  --enhance  switch on every talker's neural denoiser, gain control and equaliser\n"
            "  --help     show this text\n");
}

int main(int argc, char** argv) {
    int noisy = 0;
    int enhance = 0;
    const char* positional[2] = {NULL, NULL};
    int positional_count = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_usage(stdout);
            return 0;
        } else if (strcmp(argv[i], "--noisy") == 0) {
            noisy = 1;
        } else if (strcmp(argv[i], "--enhance") == 0) {
            enhance = 1;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "vellamund_example: unknown option %s\n\n", argv[i]);
            print_usage(stderr);
            return 2;
        } else if (positional_count < 2) {
            positional[positional_count++] = argv[i];
        } else {
            fprintf(stderr, "vellamund_example: too many arguments (%s)\n\n", argv[i]);
            print_usage(stderr);
            return 2;
        }
    }
    const char* output_path = positional[0] ? positional[0] : "vellamund_example.wav";
    const char* prompt_dir = positional[1] ? positional[1] : "/usr/share/sounds/alsa";
    unsigned hiss_state = 1u;

    talker talkers[TALKER_COUNT] = {
        {1, "front", "Front_Center.wav", 0.0, FIRST_TURN_END, NULL, 0, 0, 0},
        {2, "back", "Rear_Center.wav", FIRST_TURN_END, SECOND_TURN_END, NULL, 0, 0, 0},
        {3, "walker", "Side_Left.wav", SECOND_TURN_END, TOTAL_SECONDS, NULL, 0, 0, 1},
    };
    for (int i = 0; i < TALKER_COUNT; ++i) {
        char path[1024];
        snprintf(path, sizeof path, "%s/%s", prompt_dir, talkers[i].prompt);
        talkers[i].samples = read_prompt(path, &talkers[i].length);
        if (talkers[i].samples == NULL) return 1;
    }

    /* The embedded configuration: 48 kHz stereo output in 10 ms blocks, planar,
     * spatial quality 3. No room-layout file: the built-in open room is used. */
    vlm_library_configuration configuration;
    memset(&configuration, 0, sizeof configuration);
    configuration.output_sampling_rate = SAMPLE_RATE;
    configuration.output_number_frames = BLOCK_FRAMES;
    configuration.output_number_channels = 2;
    configuration.interleaved = false;
    configuration.spatial_quality = 3;

    printf("Vellamund %s\n", vlm_get_version());
    vlm_enable_logging(false); /* the missing websocket file is expected here */
    vlm_error_code code = VLM_ERROR_NONE;
    vlm_handle engine = vlm_initialize_library(NULL, NULL, configuration, &code);
    vlm_enable_logging(true);
    if (engine == NULL) {
        check(code, "vlm_initialize_library");
        return 1;
    }
    printf("Engine started: %d Hz, %d frames per block, spatial quality %d\n", configuration.output_sampling_rate,
           configuration.output_number_frames, configuration.spatial_quality);

    int ok = check(vlm_create_room(engine, ROOM_ID), "vlm_create_room");
    vlm_participant_configuration talker_configuration = {SAMPLE_RATE, 1, VLM_PARTICIPANT_SOURCE_ONLY};
    vlm_participant_configuration listener_configuration = {SAMPLE_RATE, 1, VLM_PARTICIPANT_LISTENER_ONLY};
    ok = ok && check(vlm_add_participant(engine, ROOM_ID, LISTENER_ID, "listener", listener_configuration),
                     "vlm_add_participant");
    for (int i = 0; ok && i < TALKER_COUNT; ++i) {
        ok = check(vlm_add_participant(engine, ROOM_ID, talkers[i].id, talkers[i].name, talker_configuration),
                   "vlm_add_participant");
    }
    ok = ok && check(vlm_set_participant_state(engine, ROOM_ID, LISTENER_ID, VLM_CONTROL_MIXING_3D_ENABLE, 1),
                     "vlm_set_participant_state");
    if (enhance) {
        static const int voice_stages[] = {VLM_CONTROL_ANC_ENABLE, VLM_CONTROL_AGC_ENABLE, VLM_CONTROL_AUTO_EQ_ENABLE};
        for (int i = 0; ok && i < TALKER_COUNT; ++i) {
            for (int s = 0; ok && s < 3; ++s) {
                ok = check(vlm_set_participant_state(engine, ROOM_ID, talkers[i].id, voice_stages[s], 1),
                           "vlm_set_participant_state");
            }
        }
        if (ok) printf("Talkers denoised, levelled and equalised\n");
    }

    const vlm_heading straight = {0, 0};
    const vlm_position origin = {0, 0, 0};
    const vlm_position front = {0, 0, TALKER_DISTANCE};
    const vlm_position back = {0, 0, -TALKER_DISTANCE};
    ok = ok && check(vlm_set_participant_position(engine, ROOM_ID, LISTENER_ID, origin, straight), "position");
    ok = ok && check(vlm_set_participant_position(engine, ROOM_ID, 1, front, straight), "position");
    ok = ok && check(vlm_set_participant_position(engine, ROOM_ID, 2, back, straight), "position");
    ok = ok && check(vlm_set_participant_position(engine, ROOM_ID, 3, mover_position(0.0), straight), "position");
    if (!ok) {
        vlm_destroy_library(engine);
        return 1;
    }
    printf("Room %d: listener %d at the centre; \"%s\" in front, \"%s\" behind, \"%s\" walking around\n", ROOM_ID,
           LISTENER_ID, talkers[0].name, talkers[1].name, talkers[2].name);

    SF_INFO out_info;
    memset(&out_info, 0, sizeof out_info);
    out_info.samplerate = SAMPLE_RATE;
    out_info.channels = 2;
    out_info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(output_path, SFM_WRITE, &out_info);
    if (out == NULL) {
        fprintf(stderr, "Cannot write %s: %s\n", output_path, sf_strerror(NULL));
        vlm_destroy_library(engine);
        return 1;
    }

    float block[BLOCK_FRAMES];
    float rendered[2 * BLOCK_FRAMES];
    float interleaved[2 * BLOCK_FRAMES];
    const long total_blocks = (long)(TOTAL_SECONDS * SAMPLE_RATE / BLOCK_FRAMES);
    const long blocks_per_second = SAMPLE_RATE / BLOCK_FRAMES;
    for (long b = 0; b < total_blocks && ok; ++b) {
        const double t = (double)b * BLOCK_FRAMES / SAMPLE_RATE;
        ok = check(vlm_set_participant_position(engine, ROOM_ID, 3, mover_position(t), straight), "position");
        for (int i = 0; ok && i < TALKER_COUNT; ++i) {
            if (t < talkers[i].start || t >= talkers[i].end) continue;
            next_block(&talkers[i], block);
            if (noisy) add_hiss(block, &hiss_state);
            ok = check(vlm_input_audio_float(engine, ROOM_ID, talkers[i].id, block, BLOCK_FRAMES), "input");
        }
        /* A block in which nobody spoke comes back zeroed with VLM_ERROR_NO_INPUT_AUDIO. */
        code = vlm_output_audio_float(engine, ROOM_ID, LISTENER_ID, rendered);
        if (code != VLM_ERROR_NONE && code != VLM_ERROR_NO_INPUT_AUDIO) ok = check(code, "output");
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            interleaved[2 * i] = rendered[i];
            interleaved[2 * i + 1] = rendered[BLOCK_FRAMES + i];
        }
        sf_writef_float(out, interleaved, BLOCK_FRAMES);
        if ((b + 1) % blocks_per_second == 0) {
            vlm_position p = mover_position(t);
            printf("  %4.1f s of %.1f s rendered (walker at x %4d, z %4d)\n", (double)(b + 1) / blocks_per_second,
                   TOTAL_SECONDS, p.x, p.z);
            fflush(stdout);
        }
    }
    sf_close(out);

    for (int i = 0; i < TALKER_COUNT; ++i) {
        vlm_remove_participant(engine, ROOM_ID, talkers[i].id);
        free(talkers[i].samples);
    }
    vlm_remove_participant(engine, ROOM_ID, LISTENER_ID);
    vlm_destroy_room(engine, ROOM_ID);
    vlm_destroy_library(engine);
    if (!ok) return 1;
    printf("Wrote %.1f s of binaural audio to %s\n", TOTAL_SECONDS, output_path);
    return 0;
}
