// Fixtures of the spatial-rendering benchmarks: settings and prepared
// spectra per block length and quality, a test sound, and talking sources
// placed around the listener.
#pragma once

#include <algorithm>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "dsp/spatial/vellamund_hrtf_spectra.h"
#include "dsp/spatial/vellamund_mixer_source.h"
#include "dsp/spatial/vellamund_spatial_settings.h"

namespace spatial_bench {

inline vellamund_spatial_settings settings_for(int frames, int quality) {
    return vellamund_spatial_settings::for_block(frames, quality);
}

// Prepared sets kept for the whole run, one per size.
inline const vellamund_hrtf_spectra* spectra_for(int frames, int quality) {
    static std::map<std::pair<int, int>, const vellamund_hrtf_spectra*> kept;
    auto& s = kept[{frames, quality}];
    if (!s) {
        const auto settings = settings_for(frames, quality);
        s = vellamund_acquire_hrtf_spectra(frames, settings.fft_size, settings.padded_length);
    }
    return s;
}

// Uniform noise of 1 peak-to-peak, the same on every call.
inline std::vector<float> noise(size_t n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (auto& v : x) v = d(rng);
    return x;
}

// Mono sources, each at its own direction and distance (so each has its own
// filters), owned for the length of a benchmark.
class placed_sources {
public:
    placed_sources(const vellamund_hrtf_spectra* spectra, int frames, int count) {
        // A mono source reads its block where the caller keeps it.
        blocks.assign(size_t(count), std::vector<float>(size_t(frames), 0.0f));
        for (int k = 0; k < count; ++k) {
            auto* s = new vellamund_mixer_source(k, 1, frames, spectra->partition_floats, spectra->partition_count);
            s->channel[0].block = blocks[size_t(k)].data();
            s->set_azimuth(-150 + 37 * k % 300);
            s->set_elevation(10);
            s->set_distance(80 + 20 * k % 200);
            list.push_back(s);
        }
    }
    ~placed_sources() {
        for (auto* s : list) delete s;
    }
    placed_sources(const placed_sources&) = delete;
    placed_sources& operator=(const placed_sources&) = delete;

    std::vector<vellamund_mixer_source*> list;
    std::vector<std::vector<float>> blocks;
};

}  // namespace spatial_bench
