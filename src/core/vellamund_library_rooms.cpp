// The library's room, participant and audio operations: find the room under
// the room-table lock, let the room do the work, then tell the event managers
// and write the INFO line. A failure raises vellamund_exception before any
// event; the C frame turns it into the result code and clears the outputs.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/vellamund_exception.h"
#include "base/vellamund_log_text.h"
#include "core/vellamund_library.h"
#include "core/vellamund_room.h"
#include "dsp/primitives/vellamund_denormal_guard.h"
#include "vlm_logger.h"

namespace {

using exclusive_guard = std::unique_lock<vellamund_writer_first_mutex>;

// The room table's lock, shared; not taken again by a thread that runs one
// of the library's event callbacks, which holds it already.
class shared_guard {
public:
    // Decides once, at construction, whether this guard takes the shared lock, and keeps that
    // answer in taken so the destructor unlocks only what it locked. A thread inside one of this
    // library's callbacks is skipped because its caller already holds the lock, shared or
    // exclusive (create_room fires while holding it exclusively), and asking again would wait for
    // itself.
    explicit shared_guard(const vellamund_library& library)
        : lock(library.get_room_table_lock()), taken(!library.runs_callbacks_here()) {
        if (taken) lock.lock_shared();
    }
    // Releases only when the constructor locked; reading runs_callbacks_here again here could give
    // a different answer than at construction.
    ~shared_guard() {
        if (taken) lock.unlock_shared();
    }
    shared_guard(const shared_guard&) = delete;
    shared_guard& operator=(const shared_guard&) = delete;

private:
    vellamund_writer_first_mutex& lock;
    const bool taken;
};

// Calls the chosen callback member on each registered event manager in registration order,
// skipping managers that left it null. The callback_scope marks this thread for the whole loop, so
// any library query a callback makes passes through shared_guard without locking. The scope is
// released when fire returns.
template <typename Member, typename... Args>
void fire(const vellamund_library& library, Member member, Args... args) {
    const vellamund_library::callback_scope scope(library);
    for (const vlm_event_manager_t* manager : library.get_event_managers()) {
        if (manager->*member != nullptr) (manager->*member)(args...);
    }
}

// Forwards a printf-style format and its arguments to the shared logger at INFO level.
template <typename... Args>
void info(const char* format, Args... args) {
    vlm_logger::get_logger()->log(VLM_LOG_INFO, format, args...);
}

}  // namespace

// Claims the first free slot by swapping the empty thread id for this thread's id. free_slot is
// declared inside the loop because a failed compare_exchange_strong overwrites it with the slot's
// current owner, so each try must start again from the empty id. When all 16 slots are taken, slot
// stays -1 and this thread is not noted.
vellamund_library::callback_scope::callback_scope(const vellamund_library& owner) : library(owner) {
    const std::thread::id self = std::this_thread::get_id();
    for (int k = 0; k < callback_slots; ++k) {
        std::thread::id free_slot;
        if (library.callback_threads[k].compare_exchange_strong(free_slot, self)) {
            slot = k;
            return;
        }
    }
}

// Frees only the slot this scope claimed, so a scope that found no slot leaves the others
// untouched.
vellamund_library::callback_scope::~callback_scope() {
    if (slot >= 0) library.callback_threads[slot].store(std::thread::id());
}

// Scans every slot for this thread's id. Relaxed loads are enough for this thread's own entry,
// because in the shown code only the owning thread stores its id into a slot and clears it again.
bool vellamund_library::runs_callbacks_here() const {
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& thread : callback_threads) {
        if (thread.load(std::memory_order_relaxed) == self) return true;
    }
    return false;
}

// Takes the lock exclusively because the table itself changes. A duplicate id is refused with a
// WARNING before anything is built. The new room starts on the default layout.
vlm_error_code vellamund_library::create_room(int room_id) {
    exclusive_guard lock(room_table_lock);
    if (has_room(room_id)) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_ROOM_ID, "Room %i already exists", room_id);
    }
    // The unique_ptr frees the room if the insert throws. Ownership passes to the table only after
    // the insert succeeds, and it is released there.
    auto room = std::make_unique<vellamund_room>(&dsp_settings, room_id, default_room_layout);
    rooms_.insert({room_id, room.get()});
    room.release();
    fire(*this, &vlm_event_manager_t::create_room, room_id);
    info("A new room with id %i was created", room_id);
    return VLM_ERROR_NONE;
}

// find_room throws for an unknown id, so the erase and delete below run only for a room that
// exists. The entry is erased before the room is deleted, so the table never holds a freed
// pointer. The event fires after deletion, and callbacks see the room already gone.
vlm_error_code vellamund_library::destroy_room(int room_id) {
    exclusive_guard lock(room_table_lock);
    vellamund_room* room = find_room(room_id);
    rooms_.erase(room_id);
    delete room;
    fire(*this, &vlm_event_manager_t::destroy_room, room_id);
    info("Room %i was destroyed", room_id);
    return VLM_ERROR_NONE;
}

// Counts the table's entries under the shared lock.
vlm_error_code vellamund_library::get_room_count(int* room_count) {
    shared_guard lock(*this);
    *room_count = static_cast<int>(rooms_.size());
    return VLM_ERROR_NONE;
}

// A null output is reported as VLM_ERROR_DATA_NULL without throwing. A missing room throws from
// find_room.
vlm_error_code vellamund_library::get_room_layout(int room_id, int* layout_id) {
    shared_guard lock(*this);
    if (layout_id == nullptr) return VLM_ERROR_DATA_NULL;
    *layout_id = find_room(room_id)->get_room_layout_id();
    return VLM_ERROR_NONE;
}

// Exclusive because the room's layout changes under every reader. find_room_layout throws for an
// unknown layout before the room is touched. The room's own code is returned, and the event fires
// whatever that code is: only an exception stops it.
vlm_error_code vellamund_library::set_room_layout(int room_id, int layout_id) {
    exclusive_guard lock(room_table_lock);
    vellamund_room* room = find_room(room_id);
    const vlm_error_code code = room->set_room_layout(find_room_layout(layout_id));
    fire(*this, &vlm_event_manager_t::set_room_layout, room_id, layout_id);
    info("Room %i has changed to layout %i", room_id, layout_id);
    return code;
}

// Only the shared lock is taken: the table is unchanged and the work happens inside the room. The
// event and the log line follow whatever code the room returns.
vlm_error_code vellamund_library::add_participant(int room_id, int participant_id, const char* name,
                                                  vlm_participant_configuration configuration) {
    shared_guard lock(*this);
    const vlm_error_code code = find_room(room_id)->add_participant(configuration, participant_id, name);
    fire(*this, &vlm_event_manager_t::add_participant, room_id, participant_id, name, configuration);
    info("A new participant with id %i has been added to room %i", participant_id, room_id);
    return code;
}

vlm_error_code vellamund_library::remove_participant(int room_id, int participant_id) {
    shared_guard lock(*this);
    const vlm_error_code code = find_room(room_id)->remove_participant(participant_id);
    fire(*this, &vlm_event_manager_t::remove_participant, room_id, participant_id);
    info("Participant %i has been removed from room %i", participant_id, room_id);
    return code;
}

// Unlike the other getters here, a null output throws an ERROR instead of returning
// VLM_ERROR_DATA_NULL.
vlm_error_code vellamund_library::get_participant_count(int room_id, int* participant_count) {
    shared_guard lock(*this);
    if (participant_count == nullptr) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_DATA_NULL, "Your participant_count variable was NULL");
    }
    *participant_count = find_room(room_id)->get_participant_count();
    return VLM_ERROR_NONE;
}

// A pure read: no event and no log line.
vlm_error_code vellamund_library::get_participant_name(int room_id, int participant_id, char* name, int name_length) {
    shared_guard lock(*this);
    return find_room(room_id)->get_participant_name(participant_id, name, name_length);
}

vlm_error_code vellamund_library::set_participant_name(int room_id, int participant_id, const char* name) {
    shared_guard lock(*this);
    const vlm_error_code code = find_room(room_id)->set_participant_name(participant_id, name);
    fire(*this, &vlm_event_manager_t::set_name, room_id, participant_id, name);
    // The name is stored as given; the log line quotes it escaped and capped.
    info("Set participant %i in room %i name to %s", participant_id, room_id, vellamund_log_text(name).c_str());
    return code;
}

vlm_error_code vellamund_library::get_participant_seat(int room_id, int participant_id, vlm_seat* seat) {
    shared_guard lock(*this);
    if (seat == nullptr) return VLM_ERROR_DATA_NULL;
    *seat = find_room(room_id)->get_participant_seat(participant_id);
    return VLM_ERROR_NONE;
}

// The log line prints the requested seat_id, while the event carries the seat the room actually
// assigned. The two can differ when the requested seat was taken.
vlm_error_code vellamund_library::set_participant_seat(int room_id, int participant_id, int seat_id) {
    shared_guard lock(*this);
    vellamund_room* room = find_room(room_id);
    const vlm_error_code code = room->set_participant_seat(participant_id, seat_id);
    // Taken seats are skipped, so the event carries the seat actually given.
    const vlm_seat taken = room->get_participant_seat(participant_id);
    fire(*this, &vlm_event_manager_t::move_participant, room_id, participant_id, taken);
    info("Participant %i in room %i has moved to seat %i", participant_id, room_id, seat_id);
    return code;
}

// Position and heading are read under one shared lock, so they come from the same state of the
// room.
vlm_error_code vellamund_library::get_participant_position(int room_id, int participant_id, vlm_position* position,
                                                           vlm_heading* heading) {
    shared_guard lock(*this);
    if (position == nullptr || heading == nullptr) return VLM_ERROR_DATA_NULL;
    vellamund_room* room = find_room(room_id);
    *position = room->get_participant_position(participant_id);
    *heading = room->get_participant_heading(participant_id);
    return VLM_ERROR_NONE;
}

// The heading is checked before the room lookup, so a bad heading is reported even for a missing
// room. The bounds are inclusive: azimuth 180 and elevation -90 pass, while 181 or 91 throw.
vlm_error_code vellamund_library::set_participant_position(int room_id, int participant_id, vlm_position position,
                                                           vlm_heading heading) {
    shared_guard lock(*this);
    if (heading.azimuth_heading < -180 || heading.azimuth_heading > 180 || heading.elevation_heading < -90 ||
        heading.elevation_heading > 90) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_HEADING,
                                  "You provided {%i, %i} but your heading must have an azimuth between -180 and 180 "
                                  "and an elevation between -90 and 90",
                                  heading.azimuth_heading, heading.elevation_heading);
    }
    const vlm_error_code code = find_room(room_id)->set_participant_position(participant_id, position, heading);
    fire(*this, &vlm_event_manager_t::set_participant_position, room_id, participant_id, position, heading);
    info("Participant %i in room %i has changed position to {%i, %i, %i} and heading {%i, %i}", participant_id, room_id,
         position.x, position.y, position.z, heading.azimuth_heading, heading.elevation_heading);
    return code;
}

vlm_error_code vellamund_library::get_participant_state(int room_id, int participant_id, int control, int* value) {
    shared_guard lock(*this);
    if (value == nullptr) return VLM_ERROR_DATA_NULL;
    *value = find_room(room_id)->get_participant_state(participant_id, control);
    return VLM_ERROR_NONE;
}

// The control is logged by its name from vlm_audio_control_to_string, not by its number.
vlm_error_code vellamund_library::set_participant_state(int room_id, int participant_id, int control, int value) {
    shared_guard lock(*this);
    const vlm_error_code code = find_room(room_id)->set_participant_state(participant_id, control, value);
    fire(*this, &vlm_event_manager_t::set_participant_state, room_id, participant_id, control, value);
    info("Participant %i in room %i set %s to %i", participant_id, room_id, vlm_audio_control_to_string(control),
         value);
    return code;
}

// One call sets every participant of the room, and one event and one log line cover all of them.
vlm_error_code vellamund_library::set_all_participants_state(int room_id, int control, int value) {
    shared_guard lock(*this);
    const vlm_error_code code = find_room(room_id)->set_all_participants_state(control, value);
    fire(*this, &vlm_event_manager_t::set_all_participants_state, room_id, control, value);
    info("Set all participant's %s in room %i to %i", vlm_audio_control_to_string(control), room_id, value);
    return code;
}

vlm_error_code vellamund_library::get_participant_configuration(int room_id, int participant_id,
                                                                vlm_participant_configuration* configuration) {
    shared_guard lock(*this);
    *configuration = find_room(room_id)->get_participant_configuration(participant_id);
    return VLM_ERROR_NONE;
}

// After the null checks, the room writes all three outputs.
vlm_error_code vellamund_library::get_participant_spherical(int room_id, int listener_id, int source_id, int* azimuth,
                                                            int* elevation, int* distance) {
    shared_guard lock(*this);
    if (azimuth == nullptr || elevation == nullptr || distance == nullptr) return VLM_ERROR_DATA_NULL;
    find_room(room_id)->get_participant_spherical(listener_id, source_id, azimuth, elevation, distance);
    return VLM_ERROR_NONE;
}

// The guard is declared before the lock, so it is destroyed after the lock is released and spans
// the room's whole audio call.
vlm_error_code vellamund_library::input_audio(int room_id, int participant_id, const void* samples, int number_frames,
                                              int sample_format) {
    const vellamund_denormal_guard flushing;
    shared_guard lock(*this);
    return find_room(room_id)->input_audio(samples, number_frames, participant_id, sample_format);
}

// Same ordering as input_audio: the guard outlives the shared lock.
vlm_error_code vellamund_library::output_audio(int room_id, int participant_id, void* samples, int sample_format) {
    const vellamund_denormal_guard flushing;
    shared_guard lock(*this);
    return find_room(room_id)->output_audio(samples, participant_id, sample_format);
}

// No event and no log line: this changes only buffered audio.
vlm_error_code vellamund_library::flush_data(int room_id, int participant_id) {
    shared_guard lock(*this);
    return find_room(room_id)->flush_data(participant_id);
}
