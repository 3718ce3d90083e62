#pragma once

// The voice-enhancement block of a talker's input chain, between resampling
// and the final channel copy: noise suppression by one of two denoisers with
// a blend of denoised and dry signal, then equaliser, gain control and
// de-esser. Written over the stage types so the order of calls and the blend
// can be checked with stand-ins; the participant runs it with the real ones.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/vellamund_voice_splice.h"
#include "dsp/primitives/vellamund_chunk_heap.h"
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

// The delays of the stages, in samples at 48000 Hz. Zero for stand-ins.
struct vellamund_voice_delays {
    int recurrent = 0;
    int neural = 0;
    int equaliser = 0;
    int gain_control = 0;
    int recurrent_settle = 0;  // the recurrent network's gains settling after a fresh start
    int neural_settle = 0;     // the neural model's first, silenced block and its states settling
    int de_esser_settle = 0;   // the de-esser's smoothers, which start from silence
};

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
    vellamund_chunk_vector<float> line;
    size_t position = 0;
};

// What the block keeps between calls. Each path keeps its own delay: the
// dry voice none, each denoiser its own, the equaliser and the gain control
// theirs while they are on. A switch between paths of different delays is
// made by the splices (one for the denoiser paths, one each for the
// equaliser and the gain control), which move the voice once from the old
// delay to the new one in whole pitch periods; the old path runs on until
// it is no longer heard.
class vellamund_voice_block_state {
public:
    static constexpr int history_blocks = 8;

    vellamund_voice_block_state(int frames, int channels, const vellamund_voice_delays& delays = {})
        : channels(channels),
          frames(frames),
          delays(delays),
          path(frames, 3, std::max(delays.recurrent, delays.neural)),
          equaliser(frames, 2, delays.equaliser),
          gain_control(frames, 2, delays.gain_control),
          de_esser(frames, 2, 0),
          neural_out(static_cast<size_t>(channels * frames)),
          neural_dry(static_cast<size_t>(frames)),
          stage_buffer(static_cast<size_t>(channels * frames)) {
        path.set_delay(1, delays.recurrent, delays.recurrent_settle);
        path.set_delay(2, delays.neural, delays.neural_settle);
        // The equaliser's filter is twice its delay long: its first output
        // after a fresh start still rings in from the silence before.
        equaliser.set_delay(1, delays.equaliser, delays.equaliser);
        de_esser.set_delay(1, 0, delays.de_esser_settle);
        gain_control.set_delay(1, delays.gain_control);
    }

    // After a mute, an input gap or a flush: what the stages hold belongs to
    // audio nobody will hear now. The next block starts afresh on the paths
    // its controls ask for, every stage cleared.
    void interrupt() {
        started = false;
        use = vellamund_voice_stage_use{false, false, false, false, false};
        rnn_feed = feed::none;
    }

    // Delay of the voice as heard now, in samples.
    double heard_delay() const { return path.heard_delay() + equaliser.heard_delay() + gain_control.heard_delay(); }
    bool settled() const { return path.settled() && equaliser.settled() && gain_control.settled(); }

    // Voice activity and pitch of the block the stage acts on: the analysis
    // of a block describes the stretch around its window's centre, 480
    // samples before the newest sample it saw; a stage that acts on audio
    // delay samples behind the input takes the analysis whose centre lies
    // nearest to the middle of its block.
    float voice_activity_for(double delay) const { return voice_activity[slot_for(delay)]; }
    int pitch_for(double delay) const { return pitch[slot_for(delay)]; }
    void remember(float v, int p, double analysed) {
        analysed_delay = analysed;
        analyses++;
        voice_activity[analyses % history_blocks] = v;
        pitch[analyses % history_blocks] = p;
    }

    enum class feed { none, input, neural };

    vellamund_voice_stage_use use;
    bool started = false;
    feed rnn_feed = feed::none;

    const int channels;
    const int frames;
    const vellamund_voice_delays delays;
    vellamund_voice_splice path;                 // streams: 0 dry, 1 recurrent, 2 neural
    vellamund_voice_splice equaliser;            // 0 without, 1 with
    vellamund_voice_splice gain_control;         // 0 without, 1 with
    vellamund_voice_splice de_esser;             // 0 without, 1 with
    vellamund_chunk_vector<float> neural_out;    // the neural blend
    vellamund_chunk_vector<float> neural_dry;    // the neural denoiser's dry copy
    vellamund_chunk_vector<float> stage_buffer;  // the equaliser's or gain control's own output

private:
    int slot_for(double delay) const {
        // The analysis nearest in time to the middle of the stage's block.
        // On a tie the newer one: the older has been late long enough.
        const double behind = std::ceil((delay - analysed_delay - 480.0 + 0.5 * frames) / frames - 0.5 - 1e-9);
        const long lag =
            std::min<long>(history_blocks - 1, std::max(0L, analyses < 1 ? 0L : static_cast<long>(behind)));
        const long back = std::min<long>(lag, analyses - 1 < 0 ? 0 : analyses - 1);
        return static_cast<int>((analyses - back) % history_blocks);
    }
    float voice_activity[history_blocks] = {1, 1, 1, 1, 1, 1, 1, 1};
    int pitch[history_blocks] = {0, 0, 0, 0, 0, 0, 0, 0};
    long analyses = 0;
    double analysed_delay = 0.0;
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
// channels x frames floats. Returns the voice activity of the block's
// analysis (1 when nothing measured it).
template <class StagesT>
float vellamund_run_voice_block(StagesT& stages, vellamund_voice_block_state& state,
                                const vellamund_voice_settings& settings, float* work, float* dry, float* rnn_output,
                                int frames) {
    using path = vellamund_voice_path;
    using feed = vellamund_voice_block_state::feed;
    if (settings.bypass) {
        // Nothing runs and nothing is delayed. What the paths held is
        // dropped, not kept for later: switching back starts from the dry
        // voice and moves to the paths' delays like any other switch.
        state.path.restart(0);
        state.equaliser.restart(0);
        state.gain_control.restart(0);
        state.de_esser.restart(0);
        state.use = vellamund_voice_stage_use{false, false, false, false, false};
        state.rnn_feed = feed::none;
        state.started = true;
        return 1.0f;
    }
    const bool levelling = settings.gain_control || settings.equaliser;
    // With the mix at 0 the neural model has nothing to add: it does not run.
    path target = path::dry;
    if (settings.noise_suppression)
        target = !settings.neural ? path::recurrent : (settings.level > 0.0 ? path::neural : path::dry);
    const int target_stream = static_cast<int>(target);

    // Starting afresh, no stage is heard yet: whatever each was asked to
    // clear (everything after an interruption) is cleared.
    const bool restarting = !state.started;
    if (!state.started) {
        // Fresh stages and paths: start on the wanted ones.
        state.path.restart(target_stream);
        state.equaliser.restart(settings.equaliser ? 1 : 0);
        state.gain_control.restart(settings.gain_control ? 1 : 0);
        state.de_esser.restart(levelling ? 1 : 0);
        state.started = true;
    }
    state.path.begin_block(target_stream);
    state.equaliser.begin_block(settings.equaliser ? 1 : 0);
    state.gain_control.begin_block(settings.gain_control ? 1 : 0);
    // The de-esser stays on while the voice still comes through the
    // equaliser or the gain control: their voice with its sibilants let
    // through would be louder than either path.
    const bool de_ess = levelling || state.equaliser.running(1) || state.gain_control.running(1);
    state.de_esser.begin_block(de_ess ? 1 : 0);
    const bool run_recurrent = state.path.running(1);
    const bool run_neural = state.path.running(2);
    const bool run_equaliser = state.equaliser.running(1);
    const bool run_gain_control = state.gain_control.running(1);

    vellamund_voice_stage_use use;
    // The analysis runs on while the equaliser or the gain control does
    // (switched off, they are heard until the voice has left them): on a
    // stale voice activity they would treat a pause as speech, raise it
    // and carry that into their next turn.
    use.rnn = settings.noise_suppression || levelling || run_equaliser || run_gain_control;
    use.dfn = target == path::neural;
    use.auto_eq = settings.equaliser;
    use.agc = settings.gain_control;
    use.de_esser = de_ess;
    // A stage asked for again after a block without it is cleared, unless it
    // is heard (it kept running while the voice moved away from it).
    bool cleared_rnn = false, cleared_dfn = false, cleared_eq = false, cleared_agc = false;
    if (use.rnn && !state.use.rnn && (restarting || state.path.heard_stream() != 1)) {
        stages.rnn->clear_buffered_audio();
        cleared_rnn = true;
    }
    if (use.dfn && !state.use.dfn && (restarting || state.path.heard_stream() != 2)) {
        stages.dfn->clear_buffered_audio();
        cleared_dfn = true;
    }
    if (use.auto_eq && !state.use.auto_eq && (restarting || state.equaliser.heard_stream() != 1)) {
        stages.auto_eq->clear_buffered_audio();
        cleared_eq = true;
    }
    if (use.agc && !state.use.agc && (restarting || state.gain_control.heard_stream() != 1)) {
        stages.agc->clear_buffered_audio();
        cleared_agc = true;
    }
    const bool de_essing = state.de_esser.running(1);
    bool cleared_de_esser = false;
    if (use.de_esser && !state.use.de_esser && (restarting || state.de_esser.heard_stream() != 1)) {
        stages.de_esser->clear_buffered_audio();
        cleared_de_esser = true;
    }
    state.use = use;

    // The denoiser paths, each blended with its own aligned dry copy.
    state.path.write(0, work, false);
    float voice_activity = 1.0f;
    bool analysed = false;
    double analysed_delay = 0.0;
    float* neural_out = state.neural_out.data();
    if (run_neural) {
        stages.dfn->process(work, neural_out, state.neural_dry.data(), true);
    }
    // Voice activity and pitch of the neurally denoised voice while that is
    // heard, else of the recurrent denoiser's own run or of the input.
    const bool analyse_neural = run_neural && !run_recurrent && state.path.heard_stream() == 2 && use.rnn;
    if (analyse_neural) {
        voice_activity = stages.rnn->process(neural_out, rnn_output, nullptr);
        analysed = true;
        analysed_delay = state.delays.neural;
        state.rnn_feed = feed::neural;
    }
    if (run_neural) {
        vellamund_voice_blend(neural_out, state.neural_dry.data(), settings.level, frames);
        state.path.write(2, neural_out, cleared_dfn);
    }
    if (run_recurrent) {
        // A recurrent denoiser that was analysing another signal holds that.
        const bool fresh = cleared_rnn || state.rnn_feed != feed::input;
        // In place: the other paths have taken the input already.
        voice_activity = stages.rnn->process(work, work, dry);
        vellamund_voice_blend(work, dry, settings.level, frames);
        state.path.write(1, work, fresh);
        analysed = true;
        state.rnn_feed = feed::input;
    } else if (!analyse_neural && use.rnn) {
        // Run only for voice activity and pitch; the voice keeps its signal.
        voice_activity = stages.rnn->process(work, rnn_output, nullptr);
        analysed = true;
        state.rnn_feed = feed::input;
    }
    if (!use.rnn && !run_recurrent) state.rnn_feed = feed::none;
    if (analysed) state.remember(voice_activity, stages.rnn->get_pitch_frequency(), analysed_delay);
    state.path.render(work);

    // Equaliser and gain control, each steered by the analysis of the audio
    // it acts on.
    double delay = state.path.heard_delay();
    float* stage_out = state.stage_buffer.data();
    state.equaliser.write(0, work, false, &state.path);
    if (run_equaliser) {
        dsp_copy(work, stage_out, frames);
        stages.auto_eq->process(stage_out, stage_out, state.voice_activity_for(delay), state.pitch_for(delay));
        state.equaliser.write(1, stage_out, cleared_eq);
    }
    state.equaliser.render(work);
    delay += state.equaliser.heard_delay();
    state.gain_control.write(0, work, false, &state.equaliser);
    if (run_gain_control) {
        dsp_copy(work, stage_out, frames);
        stages.agc->process(stage_out, state.voice_activity_for(delay));
        state.gain_control.write(1, stage_out, cleared_agc);
    }
    state.gain_control.render(work);
    // The de-esser delays nothing, but it starts from a cleared state: it
    // fades in and out like the others.
    state.de_esser.write(0, work, false, &state.gain_control);
    if (de_essing) {
        dsp_copy(work, stage_out, frames);
        stages.de_esser->process(stage_out, stage_out);
        state.de_esser.write(1, stage_out, cleared_de_esser);
    }
    state.de_esser.render(work);
    // Other channels: while a switch is under way the voice is in channel 0
    // only; outside one they are left as they came (the chain copies the
    // voice over them whenever it enhances).
    if (!state.settled())
        for (int c = 1; c < state.channels; c++) dsp_copy(work, work + c * frames, frames);
    return voice_activity;
}
