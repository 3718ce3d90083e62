// Computes the recurrent denoiser's training examples with the engine's own
// core, so that training sees exactly the features inference computes.
//
// stdin:  float32 pairs (clean, noisy) at 48 kHz, 16-bit scale (full scale 32768)
// stdout: per 480-sample frame 66 float32 values:
//         42 features of the noisy signal,
//         22 band gain targets sqrt(clean / noisy energy) capped at 1, -1 where
//            both energies are tiny (no target),
//         the high-passed clean signal's frame energy,
//         1 when the core judges the noisy frame silent (the network does not
//            run on such frames), else 0.
//
// With --denoise VAD_FILE it runs the engine's wrapper with the built-in model
// instead (used by tools/train/rnn/evaluate.py):
// stdin:  mono float32 at 48 kHz in the range -1..1
// stdout: the denoised float32 signal (480 samples late, as in the engine)
// VAD_FILE: one float32 voice probability per 480-sample frame
//
// With --floor it runs the core's steps up to the Wiener-type floor on a noisy
// signal (used by tools/train/rnn/floor_check.py, which checks the training's
// copy of the floor against this one):
// stdin:  mono float32 at 48 kHz, 16-bit scale
// stdout: per frame the core does not judge silent, 131 float32 values: the 42
//         features, the network's 22 gains, its voice probability, the 22 floors
//         (0 where none is set), the 22 gains after the floor and the 22 band
//         energies.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "denoise/vellamund_rnn_denoise.h"
#include "denoise/vellamund_rnn_denoiser.h"

namespace {

int denoise(const char* vad_path) {
    FILE* vad_file = std::fopen(vad_path, "wb");
    if (!vad_file) {
        std::fprintf(stderr, "cannot write %s\n", vad_path);
        return 1;
    }
    vellamund_rnn_denoiser denoiser(rnn_frame_size, 1);
    std::vector<float> block(rnn_frame_size);
    while (std::fread(block.data(), sizeof(float), block.size(), stdin) == block.size()) {
        const float p = denoiser.process(block.data(), block.data(), nullptr);
        if (std::fwrite(block.data(), sizeof(float), block.size(), stdout) != block.size()) return 1;
        std::fwrite(&p, sizeof(float), 1, vad_file);
    }
    std::fclose(vad_file);
    return 0;
}

int floor_steps() {
    rnn_denoise_state* st = rnn_denoise_create(nullptr);
    if (!st) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
    float in[rnn_frame_size], x[rnn_frame_size];
    rnn_complex X[rnn_bin_count], P[rnn_bin_count];
    float ex[rnn_band_count], ep[rnn_band_count], exp[rnn_band_count];
    float record[131];
    float* features = record;
    float* network = record + 42;
    float* vad = record + 64;
    float* floor = record + 65;
    float* held = record + 87;
    float* energy = record + 109;
    int result = 0;
    while (std::fread(in, sizeof(float), rnn_frame_size, stdin) == rnn_frame_size) {
        rnn_highpass(st, x, in);
        if (rnn_compute_frame_features(st, X, P, ex, ep, exp, features, x)) continue;
        rnn_network_state net = {st->model, st->vad_gru_state, st->noise_gru_state, st->denoise_gru_state};
        rnn_compute_rnn(&net, network, vad, features);
        std::memcpy(held, network, sizeof(float) * rnn_band_count);
        rnn_wiener_floor(st, held, floor, ex, *vad);
        std::memcpy(energy, ex, sizeof(float) * rnn_band_count);
        if (std::fwrite(record, sizeof(float), 131, stdout) != 131) {
            result = 1;
            break;
        }
    }
    rnn_denoise_destroy(st);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--denoise") == 0) return denoise(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "--floor") == 0) return floor_steps();
    rnn_denoise_state* noisy_state = rnn_denoise_create(nullptr);
    rnn_denoise_state* clean_state = rnn_denoise_create(nullptr);
    if (!noisy_state || !clean_state) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
    std::vector<float> pairs(2 * rnn_frame_size);
    float clean[rnn_frame_size], noisy[rnn_frame_size];
    float clean_hp[rnn_frame_size], noisy_hp[rnn_frame_size];
    rnn_complex X[rnn_bin_count], P[rnn_bin_count], Y[rnn_bin_count];
    float Ex[rnn_band_count], Ep[rnn_band_count], Exp[rnn_band_count], Ey[rnn_band_count];
    float record[66];
    long frames = 0;
    while (std::fread(pairs.data(), sizeof(float), pairs.size(), stdin) == pairs.size()) {
        for (int i = 0; i < rnn_frame_size; ++i) {
            clean[i] = pairs[2 * i];
            noisy[i] = pairs[2 * i + 1];
        }
        rnn_highpass(noisy_state, noisy_hp, noisy);
        rnn_highpass(clean_state, clean_hp, clean);
        const int silent = rnn_compute_frame_features(noisy_state, X, P, Ex, Ep, Exp, record, noisy_hp);
        rnn_frame_analysis(clean_state, Y, Ey, clean_hp);
        for (int i = 0; i < rnn_band_count; ++i) {
            float g = static_cast<float>(std::sqrt((Ey[i] + 1e-3) / (Ex[i] + 1e-3)));
            if (g > 1.0f) g = 1.0f;
            if (Ey[i] < 5e-2f && Ex[i] < 5e-2f) g = -1.0f;
            record[42 + i] = g;
        }
        double energy = 0.0;
        for (int i = 0; i < rnn_frame_size; ++i) energy += static_cast<double>(clean_hp[i]) * clean_hp[i];
        record[64] = static_cast<float>(energy);
        record[65] = static_cast<float>(silent);
        if (std::fwrite(record, sizeof(float), 66, stdout) != 66) return 1;
        ++frames;
    }
    rnn_denoise_destroy(noisy_state);
    rnn_denoise_destroy(clean_state);
    std::fprintf(stderr, "%ld frames\n", frames);
    return 0;
}
