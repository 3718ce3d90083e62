/*
 * Builds a talker's five voice stages and a block state that records how far each path delays the
 * voice. Calls and queries then go through that state. Each stage is created before its latency is
 * read into the delays, and the state is built last from those delays. `process` hands the stages,
 * the state and the block length to `vellamund_run_voice_block`. `latency`, `settled` and
 * `interrupt` all answer from the state.
 */
#include "core/vellamund_voice_chain.h"

#include "denoise/vellamund_dfn_denoiser.h"
#include "denoise/vellamund_rnn_denoise.h"
#include "denoise/vellamund_rnn_denoiser.h"
#include "dsp/voice/vellamund_agc.h"
#include "dsp/voice/vellamund_auto_eq.h"
#include "dsp/voice/vellamund_de_esser.h"
#include "base/vellamund_constants.h"

#include <cmath>

vellamund_voice_chain::vellamund_voice_chain(int frame_count, int channels, const float* dfn_parameters)
    : frames(frame_count) {
    stages.rnn = std::make_unique<vellamund_rnn_denoiser>(frames, channels);
    stages.dfn =
        std::make_unique<vellamund_dfn_denoiser>(vellamund_internal_sampling_rate, channels, frames, dfn_parameters);
    stages.agc = std::make_unique<vellamund_agc>(channels, frames);
    stages.de_esser = std::make_unique<vellamund_de_esser>(vellamund_internal_sampling_rate, channels, frames);
    stages.auto_eq = std::make_unique<vellamund_auto_eq>(vellamund_internal_sampling_rate, channels, frames);
    // Filled only after every stage exists, since the recurrent and neural latencies and the gain
    // control's delay are asked of the stage objects themselves.
    vellamund_voice_delays delays;
    delays.recurrent = stages.rnn->latency();
    delays.neural = stages.dfn->latency();
    delays.equaliser = vellamund_auto_eq::delay;
    delays.gain_control = stages.agc->get_delay();
    // A denoiser started afresh runs 100 ms unheard: the recurrent network's
    // gains and the neural model's states settle (the neural model's first
    // block is silence), so that the voice does not dip when it takes over.
    delays.recurrent_settle = 10 * rnn_frame_size;
    delays.neural_settle = 10 * rnn_frame_size;
    // The de-esser is heard 20 ms after it starts, once its smoothers follow.
    delays.de_esser_settle = vellamund_internal_sampling_rate / 50;
    state = std::make_unique<vellamund_voice_block_state>(frames, channels, delays);
}

// The heard delay is kept as a double and can be fractional, so it is rounded to the nearest whole
// sample here.
int vellamund_voice_chain::latency() const { return static_cast<int>(std::lround(state->heard_delay())); }

bool vellamund_voice_chain::settled() const { return state->settled(); }

void vellamund_voice_chain::interrupt() { state->interrupt(); }

int vellamund_voice_chain::path_delay(const vellamund_voice_settings& settings) const {
    // Bypass outranks every other setting: the dry path has no delay even if stages are switched
    // on.
    if (settings.bypass) return 0;
    const vellamund_voice_delays& d = state->delays;
    int delay = 0;
    // Only one denoiser counts. With the neural model at level 0, suppression adds nothing, so
    // with just the equaliser also on the result is d.equaliser alone.
    if (settings.noise_suppression) delay = !settings.neural ? d.recurrent : (settings.level > 0.0 ? d.neural : 0);
    if (settings.equaliser) delay += d.equaliser;
    if (settings.gain_control) delay += d.gain_control;
    return delay;
}

vellamund_voice_chain::~vellamund_voice_chain() = default;

float vellamund_voice_chain::process(const vellamund_voice_settings& settings, float* work, float* dry,
                                     float* rnn_output) {
    // The buffers must match the frame count fixed at construction, since the block runs on that
    // stored length.
    return vellamund_run_voice_block(stages, *state, settings, work, dry, rnn_output, frames);
}
