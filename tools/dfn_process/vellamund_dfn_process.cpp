// Runs raw mono 48 kHz float32 files through the neural denoiser wrapper
// (480-sample blocks) and writes the denoised signal time-aligned with the
// input (the 720-sample latency removed).
//
//   vellamund_dfn_process [--table weights.bin] in.f32 out.f32 [in.f32 out.f32 ...]
//
// Each pair gets a fresh denoiser. --table replaces the compiled-in weights.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/vellamund_exception.h"
#include "denoise/vellamund_dfn_denoiser.h"
#include "denoise/vellamund_dfn_model.h"

namespace {

// Reads a whole file as floats, sizing it from the end position; trailing bytes that do not fill a
// float are dropped, and false means it could not be opened or fully read.
bool read_file(const char* path, std::vector<float>& out) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return false;
    const auto bytes = static_cast<size_t>(f.tellg());
    out.resize(bytes / sizeof(float));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
    int arg = 1;
    std::vector<float> table;
    // --table is recognised only as the first argument and must be followed by a path; the file
    // must hold exactly parameter_count floats.
    if (arg + 1 < argc && std::strcmp(argv[arg], "--table") == 0) {
        if (!read_file(argv[arg + 1], table) ||
            table.size() != static_cast<size_t>(vellamund_dfn_model::parameter_count)) {
            std::fprintf(stderr, "cannot read a table of %d floats from %s\n", vellamund_dfn_model::parameter_count,
                         argv[arg + 1]);
            return 1;
        }
        arg += 2;
    }
    // At least one in/out pair must follow the options, and the remaining arguments must come in
    // pairs.
    if (arg >= argc || (argc - arg) % 2 != 0) {
        std::fprintf(stderr, "usage: %s [--table weights.bin] in.f32 out.f32 [...]\n", argv[0]);
        return 1;
    }
    try {
        for (; arg < argc; arg += 2) {
            std::vector<float> x;
            if (!read_file(argv[arg], x)) {
                std::fprintf(stderr, "cannot read %s\n", argv[arg]);
                return 1;
            }
            // An empty table passes nullptr, so the denoiser keeps its compiled-in weights; a new
            // denoiser for each pair carries no state between files.
            vellamund_dfn_denoiser denoiser(48000, 1, 480, table.empty() ? nullptr : table.data());
            const size_t latency = static_cast<size_t>(denoiser.latency());
            // Blocks cover the input plus the latency, rounded up to whole 480-sample blocks: 1000
            // samples with a latency of 720 give (1000+720+479)/480 = 4 blocks, 1920 samples, and
            // the zero padding pushes the delayed tail out.
            const size_t blocks = (x.size() + latency + 479) / 480;
            std::vector<float> padded(blocks * 480, 0.0f), out(blocks * 480), dry(480);
            std::copy(x.begin(), x.end(), padded.begin());
            for (size_t b = 0; b < blocks; ++b)
                denoiser.process(padded.data() + b * 480, out.data() + b * 480, dry.data(), true);
            std::ofstream f(argv[arg + 1], std::ios::binary);
            // Starting latency samples into the output aligns it with the input, and exactly
            // x.size() samples are written.
            f.write(reinterpret_cast<const char*>(out.data() + latency),
                    static_cast<std::streamsize>(x.size() * sizeof(float)));
            if (!f) {
                std::fprintf(stderr, "cannot write %s\n", argv[arg + 1]);
                return 1;
            }
        }
    } catch (const vellamund_exception& e) {
        // A denoiser exception ends the run with status 1; files already written for earlier pairs
        // stay.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
