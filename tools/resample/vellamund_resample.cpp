// Resamples raw float32 audio with the engine's own resampler, block by block
// as a participant's input or output path does (10 ms output blocks), so that
// training data is band-limited and delayed exactly as the engine hears it.
//
//   vellamund_resample INPUT_RATE OUTPUT_RATE CHANNELS < in.f32 > out.f32
//
// stdin and stdout are interleaved float32. The last partial block is padded
// with zeros. The output lags by the resampler's 128 input samples.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dsp/primitives/vellamund_resampler.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s INPUT_RATE OUTPUT_RATE CHANNELS < in.f32 > out.f32\n", argv[0]);
        return 2;
    }
    const int input_rate = std::atoi(argv[1]);
    const int output_rate = std::atoi(argv[2]);
    const int channels = std::atoi(argv[3]);
    if (input_rate <= 0 || output_rate <= 0 || channels <= 0 || output_rate % 100 != 0 || input_rate % 100 != 0) {
        std::fprintf(stderr, "rates must be positive multiples of 100 and channels positive\n");
        return 2;
    }
    vellamund_resampler resampler(input_rate, output_rate, channels, output_rate / 100);
    const int in_frames = resampler.input_frames();
    const int out_frames = resampler.output_frames();
    std::vector<float> interleaved(static_cast<size_t>(in_frames) * channels);
    std::vector<float> planar_in(interleaved.size());
    std::vector<float> planar_out(static_cast<size_t>(out_frames) * channels);
    std::vector<float> out_interleaved(planar_out.size());
    for (;;) {
        const size_t got = std::fread(interleaved.data(), sizeof(float), interleaved.size(), stdin);
        if (got == 0) break;
        for (size_t i = got; i < interleaved.size(); ++i) interleaved[i] = 0.0f;
        for (int f = 0; f < in_frames; ++f)
            for (int c = 0; c < channels; ++c)
                planar_in[static_cast<size_t>(c) * in_frames + f] = interleaved[static_cast<size_t>(f) * channels + c];
        resampler.process(planar_in.data(), planar_out.data());
        for (int f = 0; f < out_frames; ++f)
            for (int c = 0; c < channels; ++c)
                out_interleaved[static_cast<size_t>(f) * channels + c] =
                    planar_out[static_cast<size_t>(c) * out_frames + f];
        if (std::fwrite(out_interleaved.data(), sizeof(float), out_interleaved.size(), stdout) !=
            out_interleaved.size())
            return 1;
        if (got < interleaved.size()) break;
    }
    return 0;
}
