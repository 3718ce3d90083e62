/*
 * Builds one room participant, checks its configuration and sizes its processing blocks from the
 * library's output rate and frame count. The constructor creates the listening side (mixer,
 * speaker processor, limiter, optional output resampler) unless the participant is source only. It
 * creates the talking side (buffers, shared block, optional spectra, optional input resampler,
 * voice chain) unless it is listener only, so later calls test those members for null. Name, seat
 * and controls live in the settings object, and most accessors delegate to it.
 * vellamund_compute_relative_position turns two seats into the talker's direction and distance as
 * heard by a listener, and get_mix_gain weighs a talker for a listener by their whisper and
 * sidebar rooms.
 */
#include "core/vellamund_participant.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "core/vellamund_dsp_settings.h"
#include "base/vellamund_exception.h"
#include "core/vellamund_participant_settings.h"
#include "core/vellamund_voice_chain.h"
#include "dsp/spatial/vellamund_block_spectra.h"
#include "dsp/spatial/vellamund_shared_block.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/voice/vellamund_limiter.h"
#include "dsp/spatial/vellamund_mixer.h"
#include "dsp/primitives/vellamund_resampler.h"
#include "dsp/spatial/vellamund_speaker_processor.h"
#include "base/vellamund_constants.h"

namespace {

// Output limiter of every listener: -0.2 dB ceiling, 0.2 ms look-ahead.
constexpr float limiter_threshold_db = -0.2f;
constexpr float limiter_attack_ms = 0.2f;

// Channels of the denoisers' dry copy reserve room for one 4096-sample frame.
constexpr int dry_frames_per_channel = 4096;

// Wraps an azimuth into -180..180 after a heading was subtracted.
float wrap_azimuth(float a) {
    // One correction is enough for inputs within -360..360. For example, an azimuth of 170 with a
    // heading of -90 gives 260, which becomes -100.
    if (a > 180.0f) a -= 360.0f;
    if (a < -180.0f) a += 360.0f;
    return a;
}

// Azimuth of a horizontal direction (x to the right, z straight ahead), in
// degrees, positive toward +x.
float horizontal_azimuth(float x, float z, float h) {
    // acos of z/h gives the angle from straight ahead, 0..180, and the sign of x picks the side.
    // For example, x=1 and z=1 give 45, and x=-1 and z=0 give -90.
    float a = std::acos(z / h) * vellamund_degrees_per_radian;
    return x < 0.0f ? -a : a;
}

// Whole degrees, truncated toward zero. Single-precision rounding can land an
// exact whole angle just short of it depending on the scale of the positions
// (a talker diagonally ahead at 2e9 units came out at 44.99999 degrees), so
// values within a hair of a whole degree count as that degree.
int whole_degrees(float angle) {
    // Worked cases: 44.99999 lies 1e-5 from 45, so it gives 45; 44.7 truncates to 44; -3.9
    // truncates to -3.
    constexpr float hair = 1e-4f;
    const float nearest = std::round(angle);
    if (std::fabs(angle - nearest) < hair) return static_cast<int>(nearest);
    return static_cast<int>(angle);
}

}  // namespace

// Buffers come from dsp_malloc_float, so they are returned with the matching dsp_free.
void vellamund_participant::buffer_deleter::operator()(float* p) const { dsp_free(p); }

// Zeroed, so any read before the first write sees silence rather than leftover memory.
vellamund_participant::signal_buffer vellamund_participant::make_buffer(int n) {
    signal_buffer buffer(dsp_malloc_float(n));
    dsp_zero(buffer.get(), n);
    return buffer;
}

// The frame counts are derived before the checks below, and they are kept only when those checks
// pass.
vellamund_participant::vellamund_participant(const vellamund_dsp_settings* dsp_settings, int participant_id,
                                             const char* name, vlm_participant_configuration participant_configuration)
    : id(participant_id), configuration(participant_configuration), library_configuration(dsp_settings->configuration) {
    const int output_rate = library_configuration.output_sampling_rate;
    const int output_frames = library_configuration.output_number_frames;
    // The rate times frame product is formed in 64 bits because it can exceed int. For example,
    // 16000 Hz with 480 output frames at 48000 Hz gives 7,680,000, which yields 160 input frames.
    const std::int64_t input_product = static_cast<std::int64_t>(configuration.input_sampling_rate) * output_frames;
    input_number_frames = static_cast<int>(static_cast<float>(input_product) / static_cast<float>(output_rate));
    // Internal frames scale the output block by internal rate over output rate. When the two rates
    // are equal, the internal block is the same size as the output block.
    internal_number_frames = static_cast<int>(static_cast<float>(vellamund_internal_sampling_rate) /
                                              static_cast<float>(output_rate) * static_cast<float>(output_frames));

    // Members are owned by smart pointers, so a failed check below releases
    // everything made before it.
    settings = std::make_unique<vellamund_participant_settings>();
    settings->set_name(name);

    if (configuration.input_number_channels < 1 || configuration.input_number_channels > 2) {
        throw vellamund_exception(
            VLM_LOG_ERROR, VLM_ERROR_NUM_CHANNELS,
            "You provided %i but Vellamund currently only supports 1 or 2 channel input for new participants",
            configuration.input_number_channels);
    }
    // This range test relies on the participant types being numbered from REGULAR up to
    // LISTENER_ONLY.
    if (configuration.type < VLM_PARTICIPANT_REGULAR || configuration.type > VLM_PARTICIPANT_LISTENER_ONLY) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_PARTICIPANT_TYPE,
                                  "Must pick Regular, source only, or listener only for a new participant");
    }
    // A rate of zero would pass the ratio test and give empty blocks.
    if (configuration.input_sampling_rate <= 0) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_SAMPLE_RATE,
                                  "You provided %i but the input sampling rate must be greater than 0",
                                  configuration.input_sampling_rate);
    }
    // Passes when one output block maps to a whole number of input frames. 44100 Hz with 480
    // frames at 48000 Hz gives exactly 441 frames and passes; 22050 Hz gives 220.5 frames and is
    // refused.
    if (input_product % output_rate != 0) {
        throw vellamund_exception(
            VLM_LOG_ERROR, VLM_ERROR_SAMPLE_RATE,
            "You provided %i but you must make input sampling rate an integer ratio of the output sampling rate %i",
            configuration.input_sampling_rate, output_rate);
    }
    // Input is only ever brought up to the internal rate, never down.
    if (configuration.input_sampling_rate > vellamund_internal_sampling_rate) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_SAMPLE_RATE,
                                  "You provided %i but the Vellamund library does not support sampling rates above %i",
                                  configuration.input_sampling_rate, vellamund_internal_sampling_rate);
    }

    // Regular and listener-only participants hear others, so only they get the listening chain. It
    // is always built as two channels at the internal rate.
    if (configuration.type != VLM_PARTICIPANT_SOURCE_ONLY) {
        mixer = std::make_unique<vellamund_mixer>(settings->listener_controls(), dsp_settings, internal_number_frames);
        output_buffer = make_buffer(2 * internal_number_frames);
        speaker_processor = std::make_unique<vellamund_speaker_processor>(internal_number_frames,
                                                                          settings->listener_controls(), dsp_settings);
        limiter = std::make_unique<vellamund_limiter>(limiter_threshold_db, limiter_attack_ms,
                                                      vellamund_internal_sampling_rate, 2, internal_number_frames);
        limiter->set_channels(2);
        // The output resampler exists only when the output rate differs from the internal rate. It
        // delivers the library's output channel count.
        if (output_rate != vellamund_internal_sampling_rate) {
            output_resampler =
                std::make_unique<vellamund_resampler>(vellamund_internal_sampling_rate, output_rate,
                                                      library_configuration.output_number_channels, output_frames);
        }
    }
    // Listener-only participants send nothing, so every talking member stays null. reserve_readers
    // and transform_block check for that.
    if (configuration.type == VLM_PARTICIPANT_LISTENER_ONLY) {
        return;
    }

    const int channels = configuration.input_number_channels;
    // The dry copy holds 4096 samples per input channel: 8192 floats for stereo.
    dry_length = channels * dry_frames_per_channel;
    rnn_output = make_buffer(2 * internal_number_frames);
    dry_buffer = make_buffer(dry_length);
    work_buffer = make_buffer(internal_number_frames * channels);
    // work is a raw alias into work_buffer, which owns the memory.
    work = work_buffer.get();
    shared_block = std::make_unique<vellamund_shared_block>(internal_number_frames * channels);
    // Block spectra are made only for mono talkers and only when an FFT size is configured.
    if (channels == 1 && dsp_settings->fft_size > 0)
        block_spectra = std::make_unique<vellamund_block_spectra>(internal_number_frames, dsp_settings->fft_size);
    // The input resampler is present exactly when the input rate differs from the internal rate.
    // check_participant_control relies on that to refuse Auto EQ.
    if (configuration.input_sampling_rate != vellamund_internal_sampling_rate) {
        input_resampler =
            std::make_unique<vellamund_resampler>(configuration.input_sampling_rate, vellamund_internal_sampling_rate,
                                                  channels, internal_number_frames);
    }
    voice_chain = std::make_unique<vellamund_voice_chain>(internal_number_frames, channels);
}

// Releases the members one by one in the listed order; the implicit member destruction afterwards
// then finds them empty.
vellamund_participant::~vellamund_participant() {
    block_spectra.reset();
    shared_block.reset();
    work_buffer.reset();
    output_buffer.reset();
    rnn_output.reset();
    dry_buffer.reset();
    mixer.reset();
    settings.reset();
    input_resampler.reset();
    voice_chain.reset();
    output_resampler.reset();
    speaker_processor.reset();
    limiter.reset();
}

// A source-only participant has no mixer, so it reports VLM_ERROR_HANDLE_NULL. Otherwise the
// mixer's own code is passed back.
int vellamund_participant::add_source(int source_id, int source_channels, bool source_talks) {
    if (!mixer) return VLM_ERROR_HANDLE_NULL;
    return mixer->add_source(source_id, source_channels, source_talks);
}

// An unknown source is reported as VLM_ERROR_INVALID_PARTICIPANT_ID, and the mixer is left
// untouched.
int vellamund_participant::remove_source(int source_id) {
    if (!mixer) return VLM_ERROR_HANDLE_NULL;
    if (!mixer->has_source(source_id)) return VLM_ERROR_INVALID_PARTICIPANT_ID;
    mixer->remove_source(source_id);
    return VLM_ERROR_NONE;
}

// Throws before any setting changes, so a refused Auto EQ leaves the control as it was. The value
// is not inspected.
void vellamund_participant::check_participant_control(int control, int /*value*/) const {
    if (control == VLM_CONTROL_AUTO_EQ_ENABLE && input_resampler) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_CONTROL,
                                  "The Auto EQ effect is only available for 48 kHz inputs currently. It will not be "
                                  "enabled for participant %i",
                                  id);
    }
}

// The check runs first, so settings only ever receive controls this participant accepts.
int vellamund_participant::set_control(int control, int value) {
    check_participant_control(control, value);
    return settings->set_control(control, value);
}

int vellamund_participant::get_control(int control) const { return settings->get_control(control); }

int vellamund_participant::get_name(char* buffer, int buffer_length) const {
    return settings->get_name(buffer, buffer_length);
}

// Returns the whole name, with no buffer limit.
std::string vellamund_participant::get_name() const { return settings->get_name(); }

int vellamund_participant::set_name(const char* name) {
    settings->set_name(name);
    return VLM_ERROR_NONE;
}

vlm_seat vellamund_participant::get_seat() const { return settings->get_seat(); }

int vellamund_participant::set_seat(vlm_seat seat) {
    settings->set_seat(seat);
    return VLM_ERROR_NONE;
}

// Position and heading are not stored separately: both are read from the current seat.
vlm_position vellamund_participant::get_position() const {
    const vlm_seat seat = settings->get_seat();
    return vlm_position{seat.x, seat.y, seat.z};
}

vlm_heading vellamund_participant::get_heading() const {
    const vlm_seat seat = settings->get_seat();
    return vlm_heading{seat.azimuth_heading, seat.elevation_heading};
}

float vellamund_participant::get_mix_gain(const vellamund_participant& listener) const {
    return get_mix_gain(listener, get_mix_rooms());
}

// A no-op for listener-only participants, which have no shared block.
void vellamund_participant::reserve_readers(int readers) {
    if (shared_block) shared_block->reserve_readers(readers);
}

vellamund_participant::mix_rooms vellamund_participant::get_mix_rooms() const {
    return mix_rooms{settings->get_whisper_room(), settings->get_sidebar_room()};
}

// Source-only listeners hear nothing. A whispering talker reaches only listeners in the same
// whisper room, at full gain. A sidebar talker reaches only listeners in the same sidebar. An
// ordinary talker is silent to listeners in a sidebar, at 0.25 to listeners in a whisper room, and
// at 1 to everyone else. Whisper is tested before sidebar, so a talker in both is judged by the
// whisper room.
float vellamund_participant::get_mix_gain(const vellamund_participant& listener, mix_rooms talker) const {
    if (listener.is_source_only()) return 0.0f;
    const int talker_whisper = talker.whisper;
    if (talker_whisper != 0) {
        return listener.settings->get_whisper_room() == talker_whisper ? 1.0f : 0.0f;
    }
    const int talker_sidebar = talker.sidebar;
    if (talker_sidebar != 0) {
        return listener.settings->get_sidebar_room() == talker_sidebar ? 1.0f : 0.0f;
    }
    if (listener.settings->get_sidebar_room() != 0) return 0.0f;
    if (listener.settings->get_whisper_room() != 0) return 0.25f;
    return 1.0f;
}

bool vellamund_participant::hears_binaurally() const { return settings->hears_binaurally(); }

// Azimuth is measured in the horizontal plane, clockwise from the listener's
// facing direction seen from above; elevation from the horizontal plane, up
// positive. The listener's yaw is removed first and its pitch after, so a
// listener whose heading points at a talker hears that talker straight ahead.
vellamund_relative_position vellamund_compute_relative_position(const vlm_seat& source_seat,
                                                                const vlm_seat& listener_seat) {
    // Coordinates span the whole int range: differences need 64 bits and the
    // distance double precision (a float keeps only 24 bits of it).
    const double exact_dx = static_cast<double>(static_cast<std::int64_t>(source_seat.x) - listener_seat.x);
    const double exact_dy = static_cast<double>(static_cast<std::int64_t>(source_seat.y) - listener_seat.y);
    const double exact_dz = static_cast<double>(static_cast<std::int64_t>(source_seat.z) - listener_seat.z);
    // For example, seats at x = INT_MIN and x = INT_MAX differ by 4294967295. The 64-bit
    // difference holds that exactly, and the length is clamped to INT_MAX below.
    const double length = std::sqrt(exact_dx * exact_dx + exact_dy * exact_dy + exact_dz * exact_dz);
    const int distance = length >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    vellamund_relative_position result{0, 0, distance};

    // The angles need no more than float precision, so the exact differences are narrowed here.
    const float dx = static_cast<float>(exact_dx);
    const float dy = static_cast<float>(exact_dy);
    const float dz = static_cast<float>(exact_dz);
    const float h = std::sqrt(dx * dx + dz * dz);

    float azimuth = 0.0f;
    float elevation = 0.0f;
    // With no horizontal offset, the azimuth stays 0 and only the sign of dy picks up, down or
    // level.
    if (h == 0.0f) {
        // Straight above or below: no horizontal direction to turn.
        elevation = dy > 0.0f ? 90.0f : (dy < 0.0f ? -90.0f : 0.0f);
    } else {
        // The listener's yaw is removed from the world azimuth, then wrapped back into -180..180.
        azimuth = wrap_azimuth(horizontal_azimuth(dx, dz, h) - static_cast<float>(listener_seat.azimuth_heading));
        elevation = std::atan2(dy, h) * vellamund_degrees_per_radian;
    }

    // Pitch is applied only when there is one and the talker is not at the listener's own point.
    if (listener_seat.elevation_heading != 0 && distance != 0) {
        // Pitch acts in the listener's own frame: express the direction with
        // the yaw removed, then turn it about the listener's ear axis.
        const float a = azimuth / vellamund_degrees_per_radian;
        // The horizontal offset is rebuilt in the listener's yaw-free frame: x to the side and z
        // ahead.
        const float x = h * std::sin(a);
        const float z = h * std::cos(a);
        const float pitch = static_cast<float>(listener_seat.elevation_heading) / vellamund_degrees_per_radian;
        // Rotation about the ear axis. For example, a listener pitched up 30 degrees and a level
        // talker straight ahead give y_turned = -0.5h and z_turned = 0.866h, so the talker is
        // heard at -30 elevation.
        const float y_turned = dy * std::cos(pitch) - z * std::sin(pitch);
        const float z_turned = z * std::cos(pitch) + dy * std::sin(pitch);
        const float h_turned = std::sqrt(x * x + z_turned * z_turned);
        // After the turn, the talker can lie on the listener's own vertical, which leaves no
        // azimuth.
        if (h_turned == 0.0f) {
            azimuth = 0.0f;
            elevation = y_turned > 0.0f ? 90.0f : (y_turned < 0.0f ? -90.0f : 0.0f);
        } else {
            azimuth = horizontal_azimuth(x, z_turned, h_turned);
            elevation = std::atan2(y_turned, h_turned) * vellamund_degrees_per_radian;
        }
    }
    // Both angles are truncated to whole degrees, with near-whole values snapped as whole_degrees
    // describes.
    result.azimuth = whole_degrees(azimuth);
    result.elevation = whole_degrees(elevation);
    return result;
}

// This participant is the source; the argument is the listener.
vellamund_relative_position vellamund_participant::compute_relative_position(
    const vellamund_participant& listener) const {
    return vellamund_compute_relative_position(get_seat(), listener.get_seat());
}

nlohmann::json vellamund_participant::to_json() const {
    const vlm_seat seat = get_seat();
    nlohmann::json description = {
        {"participantId", id},
        // The whole name, however long (a fixed buffer would refuse long ones).
        {"participantName", get_name()},
        {"input_sampling_rate", configuration.input_sampling_rate},
        {"input_number_channels", configuration.input_number_channels},
        {"type", static_cast<int>(configuration.type)},
        {"seatId", seat.seat_id},
        {"x", seat.x},
        {"y", seat.y},
        {"z", seat.z},
        {"azimuth_heading", seat.azimuth_heading},
        {"elevation_heading", seat.elevation_heading},
    };
    // Covers every control id from STEREO_BYPASS_ENABLE to SIDEBAR_ROOM inclusive, keyed by each
    // control's name. It assumes those ids are consecutive.
    for (int control = VLM_CONTROL_STEREO_BYPASS_ENABLE; control <= VLM_CONTROL_SIDEBAR_ROOM; ++control) {
        description[vlm_audio_control_to_string(control)] = get_control(control);
    }
    return description;
}

// Does nothing unless the constructor built block spectra, which it does only for mono talkers
// with a configured FFT size.
void vellamund_participant::transform_block() {
    if (block_spectra) block_spectra->transform(work);
}
