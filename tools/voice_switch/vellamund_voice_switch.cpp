// Switching a talker's voice path on real speech: reads mono 32-bit float
// samples at 48 kHz (raw, native order) and, for every switch between the
// denoisers off, recurrent and neural and the equaliser or the gain control
// on and off, at every block length, switches back and forth every 1.1 s
// and reports how the level and the sample steps of each switch compare with
// the same speech on either path alone. A tool, not a test: the speech comes
// from outside the repository (tools/voice_switch/voice_switch.py).
//
// The reference is each path's own output at the delay heard at that moment.
// A switch moves the heard delay by up to 36 ms, and a 20 ms window of speech
// read that much later or earlier can hold a quieter or louder stretch than
// any window of the path at its own delay; so each path's output is read at
// the heard delay before it is compared. Each path's reference is started
// afresh wherever the switched voice starts it afresh (a switch onto it), so
// that stages that adapt their level on purpose (the gain control, the
// equaliser) and a restarted denoiser are compared with themselves, not with
// a copy that has run since the start.
//
// The denoiser paths are compared with their own output as the switched
// chain produced it (each path's stream before the splice). A separate chain
// cannot reproduce it: the recurrent denoiser is never stopped between the
// recurrent and the neural path (it analyses the neural voice while that is
// heard), so it resumes with its history, where a reference started afresh
// has none and takes the tail of a word down by up to 9 dB for a few hundred
// milliseconds. -f compares them with references started afresh instead.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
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

// How long after a fresh start a path's own output is its settled self (the
// chain does not let it be heard earlier): a denoiser's 100 ms, the
// equaliser's filter length and the de-esser's 20 ms beside any levelling.
int settle_of(const mode& m) {
    int settle = 0;
    if (m.suppression) settle = 4800;
    if (m.equaliser) settle = std::max(settle, 512);
    if (m.equaliser || m.gain_control) settle = std::max(settle, 960);
    return settle;
}

// Whether a path's own stage runs in the next block as the chain stands:
// the splice stream that carries it is heard or still wanted.
bool path_runs(const vellamund_voice_chain& chain, const mode& m) {
    const vellamund_voice_block_state& state = chain.get_state();
    if (m.suppression) return state.path.running(m.neural ? 2 : 1);
    if (m.equaliser) return state.equaliser.running(1);
    if (m.gain_control) return state.gain_control.running(1);
    return true;
}

// Which stream of the denoiser splice carries a path: the dry voice, the
// recurrent or the neural denoiser's.
int stream_of(const mode& m) { return !m.suppression ? 0 : (m.neural ? 2 : 1); }

struct switched_run {
    std::vector<float> y;
    std::vector<float> own[3];       // each denoiser path's own output, as the chain produced it
    std::vector<char> own_valid[3];  // where that stream ran and had settled
    std::vector<char> settled;       // per block: no switch under way after it
    std::vector<int> delay;          // per block: the heard delay after it
    std::vector<char> runs[2];       // per block: each path's stage still runs after it
};

// Runs x through one chain that switches between a and b every
// switch_blocks blocks.
switched_run run_switching(const std::vector<float>& x, int frames, const vellamund_voice_settings& a,
                           const vellamund_voice_settings& b, int switch_blocks, const mode& ma, const mode& mb) {
    vellamund_voice_chain chain(frames, 1);
    const size_t blocks = x.size() / static_cast<size_t>(frames);
    switched_run r;
    r.y.resize(blocks * static_cast<size_t>(frames));
    r.settled.assign(blocks, 1);
    r.delay.assign(blocks, 0);
    r.runs[0].assign(blocks, 0);
    r.runs[1].assign(blocks, 0);
    for (int p = 0; p < 3; p++) {
        r.own[p].assign(r.y.size(), 0.0f);
        r.own_valid[p].assign(r.y.size(), 0);
    }
    std::vector<float> work(static_cast<size_t>(frames)), dry(static_cast<size_t>(frames)),
        rnn_output(static_cast<size_t>(frames)), tap(static_cast<size_t>(frames));
    for (size_t k = 0; k < blocks; k++) {
        const bool second = (k / static_cast<size_t>(switch_blocks)) % 2 == 1;
        std::copy_n(x.begin() + static_cast<long>(k * frames), frames, work.begin());
        chain.process(second ? b : a, work.data(), dry.data(), rnn_output.data());
        std::copy_n(work.begin(), frames, r.y.begin() + static_cast<long>(k * frames));
        r.settled[k] = chain.settled() ? 1 : 0;
        r.delay[k] = chain.latency();
        r.runs[0][k] = path_runs(chain, ma) ? 1 : 0;
        r.runs[1][k] = path_runs(chain, mb) ? 1 : 0;
        for (int p = 0; p < 3; p++) {
            const int unsettled = chain.get_state().path.newest_block(p, tap.data());
            if (unsettled < 0) continue;
            const size_t at = k * static_cast<size_t>(frames);
            std::copy(tap.begin(), tap.end(), r.own[p].begin() + static_cast<long>(at));
            std::fill(r.own_valid[p].begin() + static_cast<long>(at + static_cast<size_t>(unsettled)),
                      r.own_valid[p].begin() + static_cast<long>(at + static_cast<size_t>(frames)), 1);
        }
    }
    return r;
}

// One path's own output, in a chain that turns the path on where the
// switched voice turns to it (phase 0: the first of each pair of segments,
// 1: the second), heard on it at once, and bypasses every stage from the
// block where the switched voice no longer runs the path's stage. So the path's stages run on exactly
// the same stretches as in the switched voice, keeping what they adapt (the
// gain control's gain, the equaliser's curve) from one turn to the next, and
// restart as there. valid receives, per sample, whether the path's output is
// its settled self there.
std::vector<float> run_path(const std::vector<float>& x, int frames, const mode& m, int switch_blocks, int phase,
                            const switched_run& s, std::vector<char>* valid) {
    const size_t blocks = x.size() / static_cast<size_t>(frames);
    std::vector<float> y(blocks * static_cast<size_t>(frames), 0.0f);
    valid->assign(y.size(), 0);
    std::vector<float> work(static_cast<size_t>(frames)), dry(static_cast<size_t>(frames)),
        rnn_output(static_cast<size_t>(frames));
    vellamund_voice_chain chain(frames, 1);
    vellamund_voice_settings bypass;
    bypass.bypass = true;
    const size_t segment = static_cast<size_t>(switch_blocks);
    bool on = false;
    size_t settled_from = 0;
    for (size_t k = 0; k < blocks; k++) {
        const bool wanted = (k / segment) % 2 == static_cast<size_t>(phase);
        if (wanted && !on) {
            // Heard on the path at once, its stages cleared as the switched
            // voice clears them when it turns to the path.
            on = true;
            chain.interrupt();
            settled_from = k * frames + static_cast<size_t>(chain.path_delay(settings_of(m)) + settle_of(m));
        } else if (!wanted && on && k > 0 && !s.runs[phase][k - 1]) {
            on = false;
        }
        std::copy_n(x.begin() + static_cast<long>(k * frames), frames, work.begin());
        chain.process(on ? settings_of(m) : bypass, work.data(), dry.data(), rnn_output.data());
        std::copy_n(work.begin(), frames, y.begin() + static_cast<long>(k * frames));
        if (on)
            for (size_t i = k * frames; i < (k + 1) * frames; i++) (*valid)[i] = i >= settled_from ? 1 : 0;
    }
    return y;
}

// Level in dB of y over the valid samples of [first, first + length), or
// nothing when fewer than a quarter of them are valid: a switch can leave a
// path within a window, and the window then holds that path only so far.
bool level_db(const std::vector<float>& y, const std::vector<char>& valid, long first, size_t length, double* db) {
    if (first < 0 || static_cast<size_t>(first) + length > y.size()) return false;
    double sum = 0.0;
    size_t count = 0;
    for (size_t i = static_cast<size_t>(first); i < static_cast<size_t>(first) + length; i++) {
        if (!valid[i]) continue;
        sum += double(y[i]) * y[i];
        count++;
    }
    if (4 * count < length) return false;
    *db = 10.0 * std::log10(sum / double(count) + 1e-20);
    return true;
}

double largest_step(const std::vector<float>& y, const std::vector<char>& valid) {
    double step = 0.0;
    for (size_t i = 1; i < y.size(); i++)
        if (valid[i] && valid[i - 1]) step = std::max(step, double(std::fabs(y[i] - y[i - 1])));
    return step;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s speech.f32 [-v] [-f]\n", argv[0]);
        return 2;
    }
    bool verbose = false, fresh = false;
    for (int a = 2; a < argc; a++) {
        verbose |= std::string_view(argv[a]) == "-v";
        fresh |= std::string_view(argv[a]) == "-f";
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
            const switched_run s =
                run_switching(x, frames, settings_of(pair[0]), settings_of(pair[1]), switch_blocks, pair[0], pair[1]);
            std::vector<char> valid[2];
            std::vector<float> ref[2];
            const bool denoisers =
                !pair[0].equaliser && !pair[0].gain_control && !pair[1].equaliser && !pair[1].gain_control;
            for (int p = 0; p < 2; p++) {
                if (denoisers && !fresh) {
                    ref[p] = s.own[stream_of(pair[p])];
                    valid[p] = s.own_valid[stream_of(pair[p])];
                } else {
                    ref[p] = run_path(x, frames, pair[p], switch_blocks, p, s, &valid[p]);
                }
            }
            vellamund_voice_chain probe(frames, 1);
            const int own_delay[2] = {probe.path_delay(settings_of(pair[0])), probe.path_delay(settings_of(pair[1]))};
            const double own_step = std::max(largest_step(ref[0], valid[0]), largest_step(ref[1], valid[1]));
            double low = 0.0, high = 0.0, step = 0.0;
            int switches = 0, longest = 0, run_length = 0;
            for (size_t k = 0; k < s.settled.size(); k++) {
                run_length = s.settled[k] ? 0 : run_length + 1;
                longest = std::max(longest, run_length);
                if (k > 0 && k % static_cast<size_t>(switch_blocks) == 0) switches++;
            }
            const size_t windows = s.y.size() / window;
            // From the second window on: each looks back at the block before its first.
            for (size_t w = 2; w + 1 < windows; w++) {
                // Windows in which the voice was moving: from a change of
                // settings until the chain settled; the delays heard in them.
                const size_t first_block = w * window / static_cast<size_t>(frames);
                const size_t last_block = ((w + 1) * window - 1) / static_cast<size_t>(frames);
                bool moving = false;
                std::vector<int> delays = {s.delay[first_block - 1]};
                for (size_t k = first_block; k <= last_block && k < s.settled.size(); k++) {
                    moving |= !s.settled[k];
                    delays.push_back(s.delay[k]);
                }
                if (!moving) continue;
                // Either path's own output at any of those delays.
                double lo = 1e9, hi = -1e9;
                for (int p = 0; p < 2; p++) {
                    for (int d : delays) {
                        double db;
                        const long first = static_cast<long>(w * window) - (d - own_delay[p]);
                        if (!level_db(ref[p], valid[p], first, window, &db)) continue;
                        lo = std::min(lo, db);
                        hi = std::max(hi, db);
                    }
                }
                if (hi < -45.0) continue;  // a pause (or no reference): nothing to hear
                double level = 0.0;
                for (size_t i = w * window; i < (w + 1) * window; i++) level += double(s.y[i]) * s.y[i];
                level = 10.0 * std::log10(level / double(window) + 1e-20);
                low = std::min(low, level - lo);
                high = std::max(high, level - hi);
                double largest = 0.0;
                for (size_t i = w * window; i < (w + 1) * window; i++)
                    largest = std::max(largest, double(std::fabs(s.y[i] - s.y[i - 1])));
                step = std::max(step, largest / own_step);
                if (verbose && (level - lo < -1.0 || level - hi > 1.0 || largest > own_step))
                    std::fprintf(stderr, "%s / %s %d: %.3f s, %.2f dB (paths %.2f to %.2f dB), step %.3f\n",
                                 pair[0].name, pair[1].name, frames, double(w * window) / 48000.0, level, lo, hi,
                                 largest / own_step);
            }
            char name[64];
            std::snprintf(name, sizeof name, "%s / %s", pair[0].name, pair[1].name);
            std::printf("%-24s %6d %8d %10.2f %10.2f %9.3f %8.0f ms\n", name, frames, switches, low, high, step,
                        longest * frames / 48.0);
            std::fflush(stdout);
        }
    }
    return 0;
}
