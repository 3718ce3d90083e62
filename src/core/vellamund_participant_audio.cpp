// The participant's two audio chains: the input chain turns a caller's block
// into planar float at 48000 Hz for the room to queue; the output chain
// renders the listener's mix and converts it for the caller.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/vellamund_exception.h"
#include "core/vellamund_participant.h"
#include "core/vellamund_input_bound.h"
#include "core/vellamund_participant_settings.h"
#include "core/vellamund_sample_format.h"
#include "core/vellamund_voice_chain.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/voice/vellamund_limiter.h"
#include "dsp/spatial/vellamund_mixer.h"
#include "dsp/spatial/vellamund_shared_block.h"
#include "dsp/primitives/vellamund_resampler.h"
#include "dsp/spatial/vellamund_speaker_processor.h"
#include "vlm_logger.h"

namespace {

// Equal-power weight of the stereo-to-mono output down-mix.
constexpr float mono_downmix_gain = 0.70710677f;

// The voice path works on the mean of the two input channels.
constexpr float input_downmix_gain = 0.5f;

// Float callers may run a little hot (a mix summed without headroom), so
// samples up to 4 times full scale (+12 dB) pass unchanged. Anything beyond is
// not audio but a caller's mistake (integer-scaled floats, garbage): it is
// clamped here so that the recursive states of the voice stages, resamplers,
// renderer and limiter only ever see bounded input.
constexpr float input_headroom = 4.0f;

void bound_input(const float* src, float* dst, int n) { vellamund_bound_input(src, dst, n, input_headroom); }

// Input blocks further apart than this (or than four blocks' time, if that
// is longer) mark a gap in the talker's audio: what the voice stages hold
// from before it is not played after it.
constexpr std::chrono::milliseconds input_gap{400};

}  // namespace

void vellamund_participant::convert_input(const void* buffer, int sample_format) {
    const int n = input_number_frames;
    const int channels = configuration.input_number_channels;
    const bool interleaved = channels == 2 && library_configuration.interleaved;
    switch (sample_format) {
        case VELLAMUND_SAMPLE_SHORT: {
            const short* src = static_cast<const short*>(buffer);
            if (interleaved) {
                dsp_deinterleave_short_to_float(src, work, n);
            } else {
                dsp_convert_short_to_float(src, work, n * channels);
            }
            return;  // 16-bit samples are always finite
        }
        case VELLAMUND_SAMPLE_DOUBLE: {
            const double* src = static_cast<const double*>(buffer);
            if (interleaved) {
                dsp_deinterleave_double_to_float(src, work, n);
            } else {
                dsp_convert_double_to_float(src, work, n * channels);
            }
            break;
        }
        default: {
            const float* src = static_cast<const float*>(buffer);
            if (interleaved) {
                dsp_deinterleave_float(src, work, n);
                break;
            }
            // Bounded on the way in: one pass instead of a copy and a second.
            bound_input(src, work, n * channels);
            return;
        }
    }
    bound_input(work, work, n * channels);
}

void vellamund_participant::process_input(const void* buffer, int sample_format) {
    if (buffer == nullptr) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_DATA_NULL, "input buffer not initialized");
    }
    // Worked on where listeners will read it: no copy to share it.
    work_slot = shared_block ? shared_block->claim() : nullptr;
    work = work_slot ? work_slot->data : work_buffer.get();
    convert_input(buffer, sample_format);
    const auto now = std::chrono::steady_clock::now();
    const auto block_time = std::chrono::microseconds(4 * 1000000LL * internal_number_frames / 48000);
    const bool gap = last_input != std::chrono::steady_clock::time_point{} &&
                     now - last_input > std::max<std::chrono::steady_clock::duration>(input_gap, block_time);
    last_input = now;
    if (input_interrupted.exchange(false, std::memory_order_relaxed) || gap) voice_chain->interrupt();

    // Controls are read once per block; a change takes effect with the next.
    const bool bypass = settings->get_control(VLM_CONTROL_STEREO_BYPASS_ENABLE) != 0;
    const bool noise_suppression = !bypass && settings->get_control(VLM_CONTROL_ANC_ENABLE) != 0;
    const bool gain_control = !bypass && settings->get_control(VLM_CONTROL_AGC_ENABLE) != 0;
    const bool equaliser = !bypass && settings->get_control(VLM_CONTROL_AUTO_EQ_ENABLE) != 0;
    const bool three_d = !bypass && settings->get_control(VLM_CONTROL_MIXING_3D_ENABLE) != 0;
    const bool enhancing = noise_suppression || gain_control || equaliser || three_d;
    const bool stereo = configuration.input_number_channels == 2;

    if (stereo && enhancing) {
        dsp_sum_channels_scaled(work, input_downmix_gain, input_number_frames);
    }
    if (input_resampler) {
        input_resampler->process(work, work);
    }

    // Noise suppression with its dry/wet blend, equaliser, gain control and
    // de-esser on channel 0. Run even with every stage off (the voice then
    // passes undelayed), so that a stage switched back on knows it was
    // paused and a switch moves the voice smoothly to the new delay.
    vellamund_voice_settings voice;
    voice.noise_suppression = noise_suppression;
    voice.gain_control = gain_control;
    voice.equaliser = equaliser;
    voice.neural = settings->get_control(VLM_CONTROL_ANC_HIGH) != 0;
    voice.level = static_cast<double>(settings->get_control(VLM_CONTROL_ANC_MIX)) / 100.0;
    voice.bypass = bypass;
    voice_chain->process(voice, work, dry_buffer.get(), rnn_output.get());

    if (stereo && enhancing) {
        dsp_duplicate_channel_scaled(work, 1.0f, internal_number_frames);
    }
}

void vellamund_participant::zero_output(void* buffer, int sample_format) const {
    const int n = library_configuration.output_number_frames * library_configuration.output_number_channels;
    switch (sample_format) {
        case VELLAMUND_SAMPLE_SHORT:
            dsp_zero_short(static_cast<short*>(buffer), n);
            break;
        case VELLAMUND_SAMPLE_DOUBLE:
            dsp_zero_double(static_cast<double*>(buffer), n);
            break;
        default:
            dsp_zero(static_cast<float*>(buffer), n);
            break;
    }
}

void vellamund_participant::convert_output(void* buffer, int sample_format) const {
    const int n = library_configuration.output_number_frames;
    const int channels = library_configuration.output_number_channels;
    const bool interleaved = channels == 2 && library_configuration.interleaved;
    const float* out = output_buffer.get();
    switch (sample_format) {
        case VELLAMUND_SAMPLE_SHORT:
            if (interleaved) {
                // Saturates like the planar path, so a loud mix clips instead of wrapping.
                dsp_interleave_float_to_short(out, static_cast<short*>(buffer), n);
            } else {
                dsp_convert_float_to_short(out, static_cast<short*>(buffer), n * channels);
            }
            break;
        case VELLAMUND_SAMPLE_DOUBLE:
            if (interleaved) {
                dsp_interleave_float_to_double(out, static_cast<double*>(buffer), n);
            } else {
                dsp_convert_float_to_double(out, static_cast<double*>(buffer), n * channels);
            }
            break;
        default:
            if (interleaved) {
                dsp_interleave_float(out, static_cast<float*>(buffer), n);
            } else {
                dsp_copy(out, static_cast<float*>(buffer), n * channels);
            }
            break;
    }
}

int vellamund_participant::render_output(void* buffer, int sample_format) {
    if (is_source_only()) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_PARTICIPANT_TYPE,
                                  "Participant %i has no output because it is source only", id);
    }
    if (!mixer) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_HANDLE_NULL, "your listener engine is null");
    }
    if (buffer == nullptr) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_DATA_NULL, "your output buffer is not initialized");
    }

    std::lock_guard<std::mutex> lock(output_mutex);
    const bool bypass = settings->get_control(VLM_CONTROL_STEREO_BYPASS_ENABLE) != 0;
    float* out = output_buffer.get();
    if (mixer->render(out) == 0) {
        zero_output(buffer, sample_format);
        vlm_logger::get_logger()->log(VLM_LOG_DEBUG, "There was no input audio for this participant %i to process", id);
        return VLM_ERROR_NO_INPUT_AUDIO;
    }

    const bool speaker = !bypass && settings->get_control(VLM_CONTROL_DEVICE) == VLM_DEVICE_SPEAKER;
    if (speaker && !speaker_running) {
        // Resuming: what the processor held from before the pause is stale.
        // Switching 3D on or off is no pause: the processor ran on.
        speaker_processor->reset();
    }
    speaker_running = speaker;
    if (!bypass) {
        if (speaker) {
            speaker_processor->process(out, out);
        }
        const float gain = static_cast<float>(settings->get_control(VLM_CONTROL_MASTER_GAIN)) / 100.0f;
        if (gain == 1.0f && sample_format == VELLAMUND_SAMPLE_FLOAT && !output_resampler &&
            library_configuration.output_number_channels == 2 && !library_configuration.interleaved) {
            // Nothing follows the limiter but a copy in the caller's layout:
            // it writes there itself.
            limiter->process(out, static_cast<float*>(buffer));
            return VLM_ERROR_NONE;
        }
        limiter->process(out, out);
        if (gain != 1.0f) {
            dsp_multiply_scalar_in_place(out, gain, 2 * internal_number_frames);
        }
    }
    if (library_configuration.output_number_channels == 1) {
        dsp_sum_channels_scaled(out, mono_downmix_gain, internal_number_frames);
    }
    if (output_resampler) {
        output_resampler->process(out, out);
    }
    convert_output(buffer, sample_format);
    return VLM_ERROR_NONE;
}
