#pragma once

// The voice-enhancement block of a talker's input chain, between resampling
// and the final channel copy: noise suppression by one of two denoisers with
// a blend of denoised and dry signal, then equaliser, gain control and
// de-esser. Written over the stage types so the order of calls and the blend
// can be checked with stand-ins; the participant runs it with the real ones.
#include <cmath>

#include "dsp/vellamund_dsp.h"

// What one block does, read once from the controls at its start.
struct vellamund_voice_settings {
    bool noise_suppression = false;
    bool gain_control = false;
    bool equaliser = false;
    bool neural = false;  // the neural denoiser rather than the recurrent one
    double level = 1.0;   // share of the denoised signal, 0 to 1, before shaping
};

// Which stages ran in the previous block. A stage that resumes after a pause
// first drops the audio it buffered before the pause, which would otherwise
// be replayed. A fresh stage holds nothing, hence true at start.
struct vellamund_voice_stage_use {
    bool rnn = true;
    bool dfn = true;
    bool auto_eq = true;
    bool agc = true;
    bool de_esser = true;
};

// Weight of the denoised signal in the blend: the mix control acts on a
// perceptual rather than linear scale.
inline double vellamund_voice_blend_weight(double level) { return std::pow(level, 0.602); }

// stages: anything with members rnn, dfn, agc, de_esser and auto_eq pointing
// at objects with the denoisers', gain control's, de-esser's and equaliser's
// process calls and a clear_buffered_audio(). work: planar, channel 0 is the
// talker's voice; dry and rnn_output: scratch of at least frames and
// channels x frames floats. Returns the voice activity that steered the
// equaliser and gain control (1 when nothing measured it).
template <class stages_t>
float vellamund_run_voice_block(stages_t& stages, vellamund_voice_stage_use& last_use,
                                const vellamund_voice_settings& settings, float* work, float* dry,
                                float* rnn_output, int frames)
{
    vellamund_voice_stage_use use;
    use.rnn = settings.noise_suppression || settings.gain_control || settings.equaliser;
    use.dfn = settings.noise_suppression && settings.neural;
    use.auto_eq = settings.equaliser;
    use.agc = settings.gain_control;
    use.de_esser = settings.gain_control || settings.equaliser;
    if (use.rnn && !last_use.rnn)
        stages.rnn->clear_buffered_audio();
    if (use.dfn && !last_use.dfn)
        stages.dfn->clear_buffered_audio();
    if (use.auto_eq && !last_use.auto_eq)
        stages.auto_eq->clear_buffered_audio();
    if (use.agc && !last_use.agc)
        stages.agc->clear_buffered_audio();
    if (use.de_esser && !last_use.de_esser)
        stages.de_esser->clear_buffered_audio();
    last_use = use;

    float voice_activity = 1.0f;
    if (settings.noise_suppression) {
        if (settings.neural) {
            stages.dfn->process(work, work, dry, settings.level > 0.0);
            // Voice activity and pitch of the already denoised voice.
            voice_activity = stages.rnn->process(work, rnn_output, nullptr);
        } else {
            voice_activity = stages.rnn->process(work, work, dry);
        }
        const double weight = vellamund_voice_blend_weight(settings.level);
        dsp_multiply_scalar_in_place(work, static_cast<float>(weight), frames);
        dsp_add_product_scalar(dry, static_cast<float>(1.0 - weight), work, nullptr, frames);
    } else if (settings.gain_control || settings.equaliser) {
        // Run only for voice activity and pitch; the voice keeps its signal.
        voice_activity = stages.rnn->process(work, rnn_output, nullptr);
    }
    if (settings.equaliser)
        stages.auto_eq->process(work, work, voice_activity, stages.rnn->get_pitch_frequency());
    if (settings.gain_control)
        stages.agc->process(work, voice_activity);
    if (settings.gain_control || settings.equaliser)
        stages.de_esser->process(work, work);
    return voice_activity;
}
