/*
 * Checks the WAV file that vellamund_example writes: its length and format,
 * that it is not silent, and that the left ear is clearly louder while the
 * walking talker stands on the listener's left (3.0 s to 4.5 s).
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sndfile.h>

#define SAMPLE_RATE 48000
#define TOTAL_FRAMES (9 * SAMPLE_RATE)

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: engine_example_check file.wav\n");
        return 2;
    }
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE* file = sf_open(argv[1], SFM_READ, &info);
    if (file == NULL) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    int failures = 0;
    if (info.samplerate != SAMPLE_RATE || info.channels != 2 || info.frames != TOTAL_FRAMES) {
        fprintf(stderr, "expected %d frames of 2 channels at %d Hz, found %ld of %d at %d Hz\n", TOTAL_FRAMES,
                SAMPLE_RATE, (long)info.frames, info.channels, info.samplerate);
        failures++;
    }
    float* samples = calloc((size_t)info.frames * 2, sizeof(float));
    sf_count_t frames = sf_readf_float(file, samples, info.frames);
    sf_close(file);

    double total = 0.0, left = 0.0, right = 0.0;
    /* The walker holds still on the left from 3.0 s to 4.5 s; skip the first
     * 0.1 s of that window, where the renderer's one-block delay and the
     * previous talker's tail still sound. */
    const sf_count_t left_begin = (sf_count_t)(3.1 * SAMPLE_RATE), left_end = (sf_count_t)(4.5 * SAMPLE_RATE);
    for (sf_count_t i = 0; i < frames; ++i) {
        const double l = samples[2 * i], r = samples[2 * i + 1];
        total += l * l + r * r;
        if (i >= left_begin && i < left_end) {
            left += l * l;
            right += r * r;
        }
    }
    free(samples);
    const double rms = sqrt(total / (2.0 * (double)(frames > 0 ? frames : 1)));
    const double window = (double)(left_end - left_begin);
    const double left_rms = sqrt(left / window), right_rms = sqrt(right / window);
    printf("rms %.4f; walker on the left: left %.4f, right %.4f\n", rms, left_rms, right_rms);
    if (rms < 1e-3) {
        fprintf(stderr, "the output is silent\n");
        failures++;
    }
    /* 3 dB at least: the far ear is shadowed by the head (speech carries most
     * of its energy at low frequencies, where the shadow is weakest). */
    if (!(left_rms > 1.41 * right_rms)) {
        fprintf(stderr, "the left channel is not louder while the walker is on the left\n");
        failures++;
    }
    return failures == 0 ? 0 : 1;
}
