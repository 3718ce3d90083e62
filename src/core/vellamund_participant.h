#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "vellamund.h"

struct vellamund_dsp_settings;
class vellamund_participant_settings;
class vellamund_mixer;
class vellamund_resampler;
class vellamund_speaker_processor;
class vellamund_limiter;
class vellamund_voice_chain;
class vellamund_block_spectra;
class vellamund_shared_block;
struct vellamund_block_slot;

// Where a talker is heard by one listener: whole degrees and room units.
struct vellamund_relative_position {
    int azimuth;
    int elevation;
    int distance;
};

// Where a talker in the source seat is heard by a listener in the listener
// seat (positions and the listener's heading). Every int position gives a
// finite answer; distances beyond INT_MAX are reported as INT_MAX.
vellamund_relative_position vellamund_compute_relative_position(const vlm_seat& source, const vlm_seat& listener);

// One member of a room: a talker, a listener or both. It owns its settings,
// every processing object of its input and output chains and their buffers;
// everything is built by the constructor so the audio path allocates nothing.
class vellamund_participant {
public:
    vellamund_participant(const vellamund_dsp_settings* dsp_settings, int id, const char* name,
                          vlm_participant_configuration configuration);
    ~vellamund_participant();
    vellamund_participant(const vellamund_participant&) = delete;
    vellamund_participant& operator=(const vellamund_participant&) = delete;

    // Mixer registration of the other participants; -9999 without a mixer.
    // source_talks: false for a participant without an input side, which
    // this one only keeps a place for.
    int add_source(int source_id, int source_channels, bool source_talks = true);
    int remove_source(int source_id);

    int set_control(int control, int value);
    int get_control(int control) const;
    // 3D mixing on and stereo bypass off.
    bool hears_binaurally() const;
    // Throws the refusal set_control would raise for this participant's own
    // rule (auto EQ on a resampled input); stores nothing.
    void check_participant_control(int control, int value) const;
    int get_name(char* buffer, int buffer_length) const;
    std::string get_name() const;
    int set_name(const char* name);
    vlm_seat get_seat() const;
    int set_seat(vlm_seat seat);
    vlm_position get_position() const;
    vlm_heading get_heading() const;

    int get_id() const { return id; }
    int get_type() const { return configuration.type; }
    vlm_participant_configuration get_configuration() const { return configuration; }
    int get_input_sampling_rate() const { return configuration.input_sampling_rate; }
    int get_input_number_channels() const { return configuration.input_number_channels; }
    int get_input_number_frames() const { return input_number_frames; }
    int get_internal_number_frames() const { return internal_number_frames; }
    int get_output_sampling_rate() const { return library_configuration.output_sampling_rate; }
    int get_output_number_frames() const { return library_configuration.output_number_frames; }
    int get_output_number_channels() const { return library_configuration.output_number_channels; }
    bool is_interleaved() const { return library_configuration.interleaved; }
    bool is_source_only() const { return configuration.type == VLM_PARTICIPANT_SOURCE_ONLY; }
    bool is_listener_only() const { return configuration.type == VLM_PARTICIPANT_LISTENER_ONLY; }
    bool has_input_resampler() const { return input_resampler != nullptr; }

    // The gain with which this talker's voice reaches the listener (whisper
    // and sidebar rooms); 0 means the listener does not hear it.
    float get_mix_gain(const vellamund_participant& listener) const;
    // The same with this talker's rooms read once for a whole block.
    struct mix_rooms {
        int whisper;
        int sidebar;
    };
    mix_rooms get_mix_rooms() const;
    float get_mix_gain(const vellamund_participant& listener, mix_rooms talker) const;
    // This participant as a source, heard by the listener.
    vellamund_relative_position compute_relative_position(const vellamund_participant& listener) const;

    // Input chain: converts, down-mixes and resamples one caller block into
    // the work buffer. The room holds the input mutex around it. The work
    // buffer is a free slot of the blocks kept for listeners when there is
    // one (so sharing the block copies nothing), else the participant's own.
    void process_input(const void* buffer, int sample_format);
    // The talker's audio stopped (a muted block dropped, a flush): nothing
    // its stages hold may be heard when it resumes. Any thread; no lock.
    void interrupt_input() { input_interrupted.store(true, std::memory_order_relaxed); }
    // Output chain: renders, finishes and converts one block for the caller.
    int render_output(void* buffer, int sample_format);

    // The participant as a JSON object: ids, configuration, seat record and
    // every control by name.
    nlohmann::json to_json() const;

    std::mutex& get_input_mutex() { return input_mutex; }
    const float* get_work_buffer() const { return work; }
    vellamund_mixer* get_mixer() const { return mixer.get(); }
    // The work buffer's transform for binaural listeners (mono talkers
    // only; null otherwise), made once per block by transform_block.
    const vellamund_block_spectra* get_block_spectra() const { return block_spectra.get(); }
    void transform_block();
    // The work buffer kept for listeners' queues to read in place (talkers
    // only); null when no slot was free. Under the input mutex.
    const vellamund_block_slot* share_block() const { return work_slot; }
    // Room in the shared blocks for listeners' reader numbers below
    // `readers` (talkers only; may throw std::bad_alloc). Only while no
    // audio call runs.
    void reserve_readers(int readers);

private:
    struct buffer_deleter {
        void operator()(float* p) const;
    };
    using signal_buffer = std::unique_ptr<float, buffer_deleter>;
    static signal_buffer make_buffer(int n);

    void convert_input(const void* buffer, int sample_format);
    void convert_output(void* buffer, int sample_format) const;
    void zero_output(void* buffer, int sample_format) const;

    std::mutex input_mutex;
    std::atomic<bool> input_interrupted{false};
    // When the last input block arrived (under input_mutex): a long silence
    // between two blocks is a gap like a mute.
    std::chrono::steady_clock::time_point last_input{};
    signal_buffer work_buffer;
    // This block's work buffer (work_buffer or a slot's) and its slot.
    float* work = nullptr;
    const vellamund_block_slot* work_slot = nullptr;
    std::unique_ptr<vellamund_mixer> mixer;
    std::unique_ptr<vellamund_block_spectra> block_spectra;
    std::unique_ptr<vellamund_shared_block> shared_block;
    int id;
    int input_number_frames = 0;
    int internal_number_frames = 0;
    signal_buffer output_buffer;
    signal_buffer rnn_output;
    int dry_length = 0;
    signal_buffer dry_buffer;
    std::mutex output_mutex;
    vlm_participant_configuration configuration;
    vlm_library_configuration library_configuration;
    std::unique_ptr<vellamund_participant_settings> settings;
    std::unique_ptr<vellamund_resampler> input_resampler;
    std::unique_ptr<vellamund_resampler> output_resampler;
    std::unique_ptr<vellamund_speaker_processor> speaker_processor;
    // Whether the last rendered block went through the loudspeaker processor
    // (under output_mutex): a resume starts it afresh.
    bool speaker_running = false;
    std::unique_ptr<vellamund_limiter> limiter;
    // Denoisers, gain control, de-esser and equaliser of a talker.
    std::unique_ptr<vellamund_voice_chain> voice_chain;
};
