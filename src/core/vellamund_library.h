// One engine instance: the object behind vlm_handle. It owns the rooms, the
// room layouts read from the room-layout document, the websocket server and
// the processing settings shared by everything below it.
#ifndef VELLAMUND_LIBRARY_H
#define VELLAMUND_LIBRARY_H

#include "vellamund.h"
#include "core/vellamund_control_layer.h"
#include "core/vellamund_dsp_settings.h"
#include "core/vellamund_hash_map.h"
#include "core/vellamund_room_layout.h"
#include "core/vellamund_writer_first_mutex.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

class vellamund_room;

using vellamund_room_table = vellamund_hash_map<int, vellamund_room*>;

enum class vellamund_start_up {
    strict,   // every problem with a document fails the start-up
    lenient,  // document problems become warnings: fallback layout, no server
};

struct vellamund_library {
public:
    // Runs the start-up: configuration checks, the room-layout document, the
    // websocket server, the signal-processing kit and the processing sizes.
    // Throws vellamund_exception on failure (nothing is left behind).
    vellamund_library(const char* room_layout_path, const char* websocket_config_path,
                      const vlm_library_configuration& configuration, vellamund_start_up mode);
    // Takes no lock: no other call may use the library meanwhile.
    ~vellamund_library();

    vellamund_library(const vellamund_library&) = delete;
    vellamund_library& operator=(const vellamund_library&) = delete;

    // Library-level calls (no lock: they read what start-up fixed).
    vlm_library_configuration get_library_configuration() const;
    const char* get_json_all_room_layouts() const;
    vlm_error_code add_event_manager(const vlm_event_manager_t* event_manager);
    vlm_error_code enable_websockets(bool enable);
    vlm_error_code send_custom_websocket_event(int room_id, const char* message);

    // Reads the parsed document into the layout list and the default
    // layout, and stores its compact text. Throws vellamund_exception with
    // VLM_ERROR_ROOM_CONFIGURATION for a document that cannot serve rooms.
    void load_room_layouts();

    // Lookups for the room, participant and audio operations.
    // WARNING VLM_ERROR_INVALID_ROOM_ID "Room %d does not exist." when missing.
    vellamund_room* find_room(int room_id) const;
    // WARNING VLM_ERROR_INVALID_VALUE "Room layout id %d does not exist."
    // when no layout has the id; the first in list order wins.
    vellamund_room_layout* find_room_layout(int layout_id) const;
    bool has_room(int room_id) const;

    // Room, participant and audio operations behind the exports of the same
    // names (vellamund_library_rooms.cpp). Each takes the room-table lock,
    // delegates to the room, and fires the change's events and INFO line.
    vlm_error_code create_room(int room_id);
    vlm_error_code destroy_room(int room_id);
    vlm_error_code get_room_count(int* room_count);
    vlm_error_code get_room_layout(int room_id, int* layout_id);
    vlm_error_code set_room_layout(int room_id, int layout_id);
    vlm_error_code add_participant(int room_id, int participant_id, const char* name,
                                   vlm_participant_configuration configuration);
    vlm_error_code remove_participant(int room_id, int participant_id);
    vlm_error_code get_participant_count(int room_id, int* participant_count);
    vlm_error_code get_participant_name(int room_id, int participant_id, char* name, int name_length);
    vlm_error_code set_participant_name(int room_id, int participant_id, const char* name);
    vlm_error_code get_participant_seat(int room_id, int participant_id, vlm_seat* seat);
    vlm_error_code set_participant_seat(int room_id, int participant_id, int seat_id);
    vlm_error_code get_participant_position(int room_id, int participant_id, vlm_position* position,
                                            vlm_heading* heading);
    vlm_error_code set_participant_position(int room_id, int participant_id, vlm_position position,
                                            vlm_heading heading);
    vlm_error_code get_participant_state(int room_id, int participant_id, int control, int* value);
    vlm_error_code set_participant_state(int room_id, int participant_id, int control, int value);
    vlm_error_code set_all_participants_state(int room_id, int control, int value);
    vlm_error_code get_participant_configuration(int room_id, int participant_id,
                                                 vlm_participant_configuration* configuration);
    vlm_error_code get_participant_spherical(int room_id, int listener_id, int source_id, int* azimuth, int* elevation,
                                             int* distance);
    vlm_error_code input_audio(int room_id, int participant_id, const void* samples, int number_frames,
                               int sample_format);
    vlm_error_code output_audio(int room_id, int participant_id, void* samples, int sample_format);
    vlm_error_code flush_data(int room_id, int participant_id);

    vellamund_room_layout* get_default_room_layout() const { return default_room_layout; }
    const std::vector<std::unique_ptr<vellamund_room_layout>>& get_room_layouts() const { return room_layouts; }
    const vellamund_dsp_settings& get_dsp_settings() const { return dsp_settings; }
    const std::vector<const vlm_event_manager_t*>& get_event_managers() const { return event_managers; }
    // Exclusive for creating and destroying rooms and changing a room's
    // layout, shared for every other room, participant and audio call.
    vellamund_writer_first_mutex& get_room_table_lock() const { return room_table_lock; }

    // Event callbacks run while the calling thread holds the room table's
    // lock; a callback that queries this library (the control layer reads a
    // newcomer's seat and states) must not take it again: behind a writer
    // waiting meanwhile it would wait for itself. The threads running this
    // library's callbacks are noted for that while they do.
    class callback_scope {
    public:
        explicit callback_scope(const vellamund_library& library);
        ~callback_scope();
        callback_scope(const callback_scope&) = delete;
        callback_scope& operator=(const callback_scope&) = delete;

    private:
        const vellamund_library& library;
        int slot = -1;
    };
    // True on a thread that runs one of this library's event callbacks.
    bool runs_callbacks_here() const;
    vellamund_room_table& get_rooms() { return rooms_; }
    const vellamund_room_table& get_rooms() const { return rooms_; }

private:
    void read_room_layout_file(const char* path, vellamund_start_up mode);
    void use_fallback_room_layouts();
    void start_websocket_server(const char* path, vellamund_start_up mode);
    std::unique_ptr<vellamund_control_layer> create_websocket_server(const char* path);
    void prepare_spectra();
    void free_spectra();
    void delete_rooms();

    std::vector<const vlm_event_manager_t*> event_managers;
    std::unique_ptr<vellamund_control_layer> websocket_server;
    std::vector<std::unique_ptr<vellamund_room_layout>> room_layouts;
    vellamund_room_layout* default_room_layout = nullptr;
    vellamund_room_table rooms_;
    mutable vellamund_writer_first_mutex room_table_lock;
    // Threads running event callbacks; more at once than this are not
    // noted and take the lock as any caller.
    static constexpr int callback_slots = 16;
    mutable std::atomic<std::thread::id> callback_threads[callback_slots];
    nlohmann::json room_layout_document;
    std::string room_layout_text;
    vellamund_dsp_settings dsp_settings;
};

#endif  // VELLAMUND_LIBRARY_H
