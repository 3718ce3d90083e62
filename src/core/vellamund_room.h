#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/vellamund_writer_first_mutex.h"
#include "vellamund.h"

struct vellamund_dsp_settings;
class vellamund_participant;
class vellamund_mixer;
class vellamund_room_layout;

// One conversation: participants in arrival order, the layout they sit in,
// and the routing of every talker's block to the listeners that may hear it.
// Every failure is raised as vellamund_exception.
//
// Locks, outer to inner: participant_lock (exclusive for membership, seats,
// positions and the layout; shared for audio, controls and queries; a
// waiting writer goes before new readers), then layout_lock, then a
// participant's input or output mutex.
class vellamund_room {
public:
    vellamund_room(const vellamund_dsp_settings* settings, int id, vellamund_room_layout* layout);
    ~vellamund_room();
    vellamund_room(const vellamund_room&) = delete;
    vellamund_room& operator=(const vellamund_room&) = delete;

    int get_id() const { return id; }

    int add_participant(vlm_participant_configuration configuration, int participant_id, const char* name);
    int remove_participant(int participant_id);

    int input_audio(const void* buffer, int number_frames, int participant_id, int sample_format);
    int output_audio(void* buffer, int participant_id, int sample_format);
    int flush_data(int participant_id);

    int get_room_layout_id();
    int set_room_layout(vellamund_room_layout* new_layout);

    vlm_seat get_participant_seat(int participant_id);
    int set_participant_seat(int participant_id, int seat_number);
    int set_participant_position(int participant_id, vlm_position position, vlm_heading heading);
    vlm_position get_participant_position(int participant_id);
    vlm_heading get_participant_heading(int participant_id);
    void get_participant_spherical(int listener_id, int source_id, int* azimuth, int* elevation, int* distance);

    int get_participant_state(int participant_id, int control);
    int set_participant_state(int participant_id, int control, int value);
    int set_all_participants_state(int control, int value);
    vlm_participant_configuration get_participant_configuration(int participant_id);
    int get_participant_name(int participant_id, char* buffer, int buffer_length);
    int set_participant_name(int participant_id, const char* name);
    int get_participant_count();

    // The room as a JSON object: id, layout and its flags, participants in
    // arrival order.
    nlohmann::json to_json();
    // Compact JSON text of one control's value for every participant.
    std::string control_to_json(int control);

private:
    vellamund_participant* find_participant(int participant_id) const;
    bool has_participant(int participant_id) const;
    bool is_seat_free(int seat_number) const;
    vlm_seat find_free_seat() const;
    void apply_default_states(vellamund_participant& participant) const;
    void update_relative_position(vellamund_participant& listener, vellamund_participant& source);
    void update_geometry_of(vellamund_participant& participant);

    int id;
    vellamund_writer_first_mutex participant_lock;
    std::shared_mutex layout_lock;
    const vellamund_dsp_settings* settings;
    std::vector<std::unique_ptr<vellamund_participant>> participants;
    // Their ids in the same order: every audio call looks one up, reading
    // these few lines instead of every participant.
    std::vector<int> participant_ids;
    // Their mixers in the same order, null for those who only talk: a
    // talker's input call passes over them without reading their records.
    std::vector<vellamund_mixer*> participant_mixers;
    vellamund_room_layout* layout;
};
