#pragma once

// The voice-enhancement block of a talker's input chain, between resampling
// and the final channel copy: noise suppression by one of two denoisers with
// a blend of denoised and dry signal, then equaliser, gain control and
// de-esser. Written over the stage types so the order of calls and the blend
// can be checked with stand-ins; the participant runs it with the real ones.
#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/primitives/vellamund_dsp.h"

// What one block does, read once from the controls at its start.
struct vellamund_voice_settings {
    bool noise_suppression = false;
    bool gain_control = false;
    bool equaliser = false;
    bool neural = false;  // the neural denoiser rather than the recurrent one
    double level = 1.0;   // share of the denoised signal, 0 to 1, before shaping
    bool bypass = false;  // every stage skipped: the voice passes untouched and undelayed
};

// Which stages the controls asked for in the previous block. A stage that
// resumes after a pause first drops the audio it buffered before the pause,
// which would otherwise be replayed. A fresh stage holds nothing, hence
// true at start.
struct vellamund_voice_stage_use {
    bool rnn = true;
    bool dfn = true;
    bool auto_eq = true;
    bool agc = true;
    bool de_esser = true;
};

// Where a talker's voice comes from: the dry signal, the recurrent
// denoiser's blend or the neural denoiser's blend.
enum class vellamund_voice_path { dry, recurrent, neural };

// A fixed delay of one channel, fed block by block.
class vellamund_voice_delay {
public:
    explicit vellamund_voice_delay(int delay) : line(static_cast<size_t>(delay > 0 ? delay : 0), 0.0f) {}
    // in and out may be the same buffer.
    void run(const float* in, float* out, int n) {
        if (line.empty()) {
            if (in != out) dsp_copy(in, out, n);
            return;
        }
        // Each sample trades places with the one the line gives up: run as
        // whole stretches up to the line's end, not sample by sample with a
        // wrap test each time.
        if (in != out) dsp_copy(in, out, n);
        const size_t length = line.size();
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
            const size_t stretch = std::min(static_cast<size_t>(n) - done, length - position);
            std::swap_ranges(out + done, out + done + stretch, line.data() + position);
            done += stretch;
            position += stretch;
            if (position == length) position = 0;
        }
    }

private:
    std::vector<float> line;
    size_t position = 0;
};

// What the block keeps between calls. All three paths leave the block with
// the same delay (the neural denoiser's), so switching between them moves
// no sample in time: the dry signal runs through a delay line of that
// length in every block, and the recurrent blend through one that makes up
// the difference. A path that starts after a pause runs unheard until its
// delay line holds only audio from after the pause, then takes over with a
// cross-fade over one block; a path that stops is faded out over its last
// block. The recurrent network also needs a few frames of that audio before
// its gains settle (from a cleared state it lets a steady tone through at
// 0.9-1.02 of its level for 10-30 ms), so its path runs that much longer
// unheard.
class vellamund_voice_block_state {
public:
    // delay: the neural path's delay; recurrent_delay: the recurrent path's
    // own (not above delay); recurrent_settle: samples the recurrent network
    // runs after the delay before it is heard. Zero for stand-ins.
    vellamund_voice_block_state(int frames, int channels, int delay = 0, int recurrent_delay = 0,
                                int recurrent_settle = 0)
        : channels(channels),
          warm_up_blocks((delay + frames - 1) / frames),
          recurrent_warm_up_blocks((delay + recurrent_settle + frames - 1) / frames),
          recurrent_line(delay - recurrent_delay),
          aligned(static_cast<size_t>(channels * frames)),
          neural_out(static_cast<size_t>(channels * frames)),
          neural_dry(static_cast<size_t>(frames)),
          fade_in(static_cast<size_t>(frames)) {
        for (int c = 0; c < channels; c++) dry_lines.emplace_back(delay);
        // Equal-gain raised-cosine fade: the paths are aligned, so the two
        // signals add coherently.
        for (int i = 0; i < frames; i++) {
            const double s = std::sin(1.5707963267948966 * (i + 0.5) / frames);
            fade_in[static_cast<size_t>(i)] = static_cast<float>(s * s);
        }
    }

    vellamund_voice_stage_use use;
    bool started = false;
    vellamund_voice_path current = vellamund_voice_path::dry;
    bool switching = false;
    vellamund_voice_path next = vellamund_voice_path::dry;
    int warmed = 0;  // blocks the next path has run unheard

    const int channels;
    const int warm_up_blocks;            // blocks after which a started path is valid
    const int recurrent_warm_up_blocks;  // the same for the recurrent path, settled
    std::vector<vellamund_voice_delay> dry_lines;
    vellamund_voice_delay recurrent_line;
    std::vector<float> aligned;     // the dry signal, every channel, delayed
    std::vector<float> neural_out;  // the neural blend
    std::vector<float> neural_dry;  // the neural denoiser's dry copy
    std::vector<float> fade_in;
};

// Weight of the denoised signal in the blend: the mix control acts on a
// perceptual rather than linear scale.
inline double vellamund_voice_blend_weight(double level) { return std::pow(level, 0.602); }

inline void vellamund_voice_blend(float* wet, const float* dry, double level, int frames) {
    const double weight = vellamund_voice_blend_weight(level);
    dsp_multiply_scalar_in_place(wet, static_cast<float>(weight), frames);
    dsp_add_product_scalar(dry, static_cast<float>(1.0 - weight), wet, nullptr, frames);
}

// stages: anything with members rnn, dfn, agc, de_esser and auto_eq pointing
// at objects with the denoisers', gain control's, de-esser's and equaliser's
// process calls and a clear_buffered_audio(). work: planar, channel 0 is the
// talker's voice; dry and rnn_output: scratch of at least frames and
// channels x frames floats. Returns the voice activity that steered the
// equaliser and gain control (1 when nothing measured it).
template <class StagesT>
float vellamund_run_voice_block(StagesT& stages, vellamund_voice_block_state& state,
                                const vellamund_voice_settings& settings, float* work, float* dry, float* rnn_output,
                                int frames) {
    using path = vellamund_voice_path;
    if (settings.bypass) {
        // Nothing runs and nothing is delayed. The dry delay line keeps up,
        // and the paths start again from the dry one, so that switching
        // back moves the voice by the common delay once and no more.
        for (int c = 0; c < state.channels; c++)
            state.dry_lines[static_cast<size_t>(c)].run(work + c * frames, state.aligned.data() + c * frames, frames);
        state.use = vellamund_voice_stage_use{false, false, false, false, false};
        state.started = true;
        state.current = path::dry;
        state.switching = false;
        return 1.0f;
    }
    const bool levelling = settings.gain_control || settings.equaliser;
    // With the mix at 0 the neural model has nothing to add: it does not run.
    path target = path::dry;
    if (settings.noise_suppression)
        target = !settings.neural ? path::recurrent : (settings.level > 0.0 ? path::neural : path::dry);

    vellamund_voice_stage_use use;
    use.rnn = settings.noise_suppression || levelling;
    use.dfn = target == path::neural;
    use.auto_eq = settings.equaliser;
    use.agc = settings.gain_control;
    use.de_esser = levelling;
    // The stage of the path being heard is never cleared: it kept running.
    const bool hearing_rnn = state.started && state.current == path::recurrent;
    const bool hearing_dfn = state.started && state.current == path::neural;
    if (use.rnn && !state.use.rnn && !hearing_rnn) stages.rnn->clear_buffered_audio();
    if (use.dfn && !state.use.dfn && !hearing_dfn) stages.dfn->clear_buffered_audio();
    if (use.auto_eq && !state.use.auto_eq) stages.auto_eq->clear_buffered_audio();
    if (use.agc && !state.use.agc) stages.agc->clear_buffered_audio();
    if (use.de_esser && !state.use.de_esser) stages.de_esser->clear_buffered_audio();
    state.use = use;

    // Fresh stages and delay lines hold silence alike: start on any path.
    if (!state.started) {
        state.started = true;
        state.current = target;
        state.switching = false;
    } else if (target == state.current) {
        state.switching = false;
    } else if (!state.switching || state.next != target) {
        state.switching = true;
        state.next = target;
        state.warmed = 0;
    }
    bool fading = false;
    if (state.switching) {
        const int needed = state.next == path::dry         ? 0
                           : state.next == path::recurrent ? state.recurrent_warm_up_blocks
                                                           : state.warm_up_blocks;
        if (state.warmed >= needed)
            fading = true;
        else
            state.warmed++;
    }
    const bool run_recurrent = state.current == path::recurrent || (state.switching && state.next == path::recurrent);
    const bool run_neural = state.current == path::neural || (state.switching && state.next == path::neural);

    // Only the dry signal heard and nothing else reading the undelayed one:
    // it is delayed where it lies, with no copy in and out.
    const bool dry_only = state.current == path::dry && !fading && !run_recurrent && !run_neural && !use.rnn;
    float* aligned = dry_only ? work : state.aligned.data();
    for (int c = 0; c < state.channels; c++)
        state.dry_lines[static_cast<size_t>(c)].run(work + c * frames, aligned + c * frames, frames);

    float voice_activity = 1.0f;
    float* neural_out = state.neural_out.data();
    // Voice activity and pitch of the neurally denoised voice while that is
    // heard, else of the recurrent denoiser's own run or of the input.
    const bool analyse_neural = run_neural && !run_recurrent && state.current == path::neural && use.rnn;
    if (run_neural) {
        stages.dfn->process(work, neural_out, state.neural_dry.data(), true);
        if (analyse_neural) voice_activity = stages.rnn->process(neural_out, rnn_output, nullptr);
        vellamund_voice_blend(neural_out, state.neural_dry.data(), settings.level, frames);
    }
    if (run_recurrent) {
        voice_activity = stages.rnn->process(work, work, dry);
        vellamund_voice_blend(work, dry, settings.level, frames);
        state.recurrent_line.run(work, work, frames);
    } else if (!analyse_neural && use.rnn) {
        // Run only for voice activity and pitch; the voice keeps its signal.
        voice_activity = stages.rnn->process(work, rnn_output, nullptr);
    }

    auto output_of = [&](path p) -> const float* {
        return p == path::dry ? aligned : (p == path::recurrent ? work : neural_out);
    };
    const float* heard = output_of(state.current);
    if (fading) {
        const float* coming = output_of(state.next);
        const float* w = state.fade_in.data();
        for (int i = 0; i < frames; i++) work[i] = heard[i] + (coming[i] - heard[i]) * w[i];
        state.current = state.next;
        state.switching = false;
    } else if (heard != work) {
        dsp_copy(heard, work, frames);
    }
    // Other channels: the dry signal, delayed like the voice (the chain
    // copies the voice over them whenever it enhances).
    if (aligned != work)
        for (int c = 1; c < state.channels; c++) dsp_copy(aligned + c * frames, work + c * frames, frames);

    if (settings.equaliser) stages.auto_eq->process(work, work, voice_activity, stages.rnn->get_pitch_frequency());
    if (settings.gain_control) stages.agc->process(work, voice_activity);
    if (levelling) stages.de_esser->process(work, work);
    return voice_activity;
}
