// Switching a talker's voice path on real speech: reads mono 32-bit float
// samples at 48 kHz (raw, native order) and, for every switch between the
// denoisers off, recurrent and neural and the equaliser or the gain control
// on and off, at every block length, switches back and forth every 1.1 s
// and reports how the level and the sample steps of each switch compare with
// the same speech on either path alone. A tool, not a test: the speech comes
// from outside the repository (tools/voice_switch/voice_switch.py).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/vellamund_voice_chain.h"

namespace {

struct mode {
    const char* name;
    bool suppression, neural, equaliser, gain_control;
};

vellamund_voice_settings settings_of(const mode& m) {
    vellamund_voice_settings s;
    s.noise_suppression = m.suppression;
    s.neural = m.neural;
    s.equaliser = m.equaliser;
    s.gain_control = m.gain_control;
    return s;
}

// Runs x through a fresh chain; pattern(b) gives the settings of block b;
// settled receives, per block, whether the chain had settled after it.
std::vector<float> run(const std::vector<float>& x, int frames, const vellamund_voice_settings& a,
                       const vellamund_voice_settings& b, int switch_blocks, std::vector<char>* settled) {
    vellamund_voice_chain chain(frames, 1);
    const size_t blocks = x.size() / static_cast<size_t>(frames);
    std::vector<float> y(blocks * static_cast<size_t>(frames));
    std::vector<float> work(static_cast<size_t>(frames)), dry(static_cast<size_t>(frames)),
        rnn_output(static_cast<size_t>(frames));
    if (settled) settled->assign(blocks, 1);
    for (size_t k = 0; k < blocks; k++) {
        const bool second = switch_blocks > 0 && (k / static_cast<size_t>(switch_blocks)) % 2 == 1;
        std::copy_n(x.begin() + static_cast<long>(k * frames), frames, work.begin());
        chain.process(second ? b : a, work.data(), dry.data(), rnn_output.data());
        std::copy_n(work.begin(), frames, y.begin() + static_cast<long>(k * frames));
        if (settled) (*settled)[k] = chain.settled() ? 1 : 0;
    }
    return y;
}

std::vector<double> levels_db(const std::vector<float>& y, size_t window) {
    std::vector<double> level(y.size() / window);
    for (size_t w = 0; w < level.size(); w++) {
        double sum = 0.0;
        for (size_t i = w * window; i < (w + 1) * window; i++) sum += double(y[i]) * y[i];
        level[w] = 10.0 * std::log10(sum / double(window) + 1e-20);
    }
    return level;
}

double largest_step(const std::vector<float>& y) {
    double step = 0.0;
    for (size_t i = 1; i < y.size(); i++) step = std::max(step, double(std::fabs(y[i] - y[i - 1])));
    return step;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s speech.f32\n", argv[0]);
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<float> x;
    float buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, sizeof(float), 4096, f)) > 0) x.insert(x.end(), buffer, buffer + got);
    std::fclose(f);

    const mode off{"off", false, false, false, false};
    const mode recurrent{"recurrent", true, false, false, false};
    const mode neural{"neural", true, true, false, false};
    const mode equaliser{"equaliser", false, false, true, false};
    const mode gain_control{"gain control", false, false, false, true};
    const mode pairs[][2] = {
        {off, recurrent}, {off, neural}, {recurrent, neural}, {off, equaliser}, {off, gain_control}};
    const size_t window = 960;  // 20 ms
    std::printf("%-24s %6s %8s %10s %10s %9s %10s\n", "switch", "frames", "switches", "low dB", "high dB", "step",
                "longest");
    for (const auto& pair : pairs) {
        for (int frames : {480, 512, 960, 1024}) {
            const int switch_blocks = 52800 / frames;  // 1.1 s
            std::vector<char> settled;
            const auto y = run(x, frames, settings_of(pair[0]), settings_of(pair[1]), switch_blocks, &settled);
            const auto ya = run(x, frames, settings_of(pair[0]), settings_of(pair[0]), 0, nullptr);
            const auto yb = run(x, frames, settings_of(pair[1]), settings_of(pair[1]), 0, nullptr);
            const auto ly = levels_db(y, window), la = levels_db(ya, window), lb = levels_db(yb, window);
            const double own_step = std::max(largest_step(ya), largest_step(yb));
            double low = 0.0, high = 0.0, step = 0.0;
            int switches = 0, longest = 0, run_length = 0;
            // Windows in which the voice was moving: from a change of settings
            // until the chain settled.
            for (size_t k = 0; k < settled.size(); k++) {
                run_length = settled[k] ? 0 : run_length + 1;
                longest = std::max(longest, run_length);
                if (k > 0 && k % static_cast<size_t>(switch_blocks) == 0) switches++;
            }
            for (size_t w = 2; w + 2 < ly.size(); w++) {
                const size_t first_block = w * window / static_cast<size_t>(frames);
                const size_t last_block = ((w + 1) * window - 1) / static_cast<size_t>(frames);
                bool moving = false;
                for (size_t k = first_block; k <= last_block && k < settled.size(); k++) moving |= !settled[k];
                if (!moving) continue;
                // The steady paths' levels around this window (either delay).
                double lo = 1e9, hi = -1e9;
                for (size_t v = w - 2; v <= w + 2; v++) {
                    lo = std::min({lo, la[v], lb[v]});
                    hi = std::max({hi, la[v], lb[v]});
                }
                if (hi < -45.0) continue;  // a pause: nothing to hear
                low = std::min(low, ly[w] - lo);
                high = std::max(high, ly[w] - hi);
                double s = 0.0;
                for (size_t i = std::max<size_t>(1, w * window); i < (w + 1) * window; i++)
                    s = std::max(s, double(std::fabs(y[i] - y[i - 1])));
                step = std::max(step, s / own_step);
            }
            char name[64];
            std::snprintf(name, sizeof name, "%s / %s", pair[0].name, pair[1].name);
            std::printf("%-24s %6d %8d %10.2f %10.2f %9.3f %8.0f ms\n", name, frames, switches, low, high, step,
                        longest * frames / 48.0);
        }
    }
    return 0;
}
