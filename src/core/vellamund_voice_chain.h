#pragma once

// A talker's voice-enhancement stages: both denoisers, the gain control, the
// de-esser and the equaliser, built together and run as one block on the
// talker's mono voice at 48000 Hz. The read-only tables behind them (the
// networks' weights, the equaliser's target) are shared by every talker.
#include <memory>

#include "core/vellamund_voice_block.h"

class vellamund_rnn_denoiser;
class vellamund_dfn_denoiser;
class vellamund_agc;
class vellamund_de_esser;
class vellamund_auto_eq;

class vellamund_voice_chain {
public:
    // frames: the block length at 48000 Hz; channels: the talker's input
    // channel count; dfn_parameters: another table for the neural model
    // (checks of the blend), null for the compiled-in weights.
    vellamund_voice_chain(int frames, int channels, const float* dfn_parameters = nullptr);
    ~vellamund_voice_chain();
    vellamund_voice_chain(const vellamund_voice_chain&) = delete;
    vellamund_voice_chain& operator=(const vellamund_voice_chain&) = delete;

    // work: planar channels x frames, the voice in channel 0, changed in
    // place; dry: at least frames floats; rnn_output: channels x frames
    // floats of scratch. Returns the voice activity of the block.
    float process(const vellamund_voice_settings& settings, float* work, float* dry, float* rnn_output);

    struct stage_set {
        std::unique_ptr<vellamund_rnn_denoiser> rnn;
        std::unique_ptr<vellamund_dfn_denoiser> dfn;
        std::unique_ptr<vellamund_agc> agc;
        std::unique_ptr<vellamund_de_esser> de_esser;
        std::unique_ptr<vellamund_auto_eq> auto_eq;
    };
    const stage_set& get_stages() const { return stages; }
    // What the block keeps between calls: which streams each splice runs.
    const vellamund_voice_block_state& get_state() const { return *state; }

    // Delay of the voice through the block as heard now, in samples.
    int latency() const;
    // The delay the voice settles at with these settings: none on the dry
    // path, each denoiser's own, plus the equaliser's and the gain
    // control's while they are on.
    int path_delay(const vellamund_voice_settings& settings) const;
    // No switch between paths under way.
    bool settled() const;
    // The talker's audio was interrupted (mute, input gap, flush): nothing
    // the stages hold may be heard after it.
    void interrupt();

private:
    int frames;
    stage_set stages;
    std::unique_ptr<vellamund_voice_block_state> state;
};
