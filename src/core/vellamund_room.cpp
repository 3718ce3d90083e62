/*
 * Keeps a room's participants in three vectors that share one index (owners, ids and mixer
 * pointers) and moves each talker's input block to every listener's mixer with a per-pair gain.
 * Two locks guard this: participant_lock (shared for audio and control calls, exclusive for joins,
 * leaves, seat and layout changes) and layout_lock, always taken in that order after
 * participant_lock. Joins build their processing parts under a shared lock, link them in under the
 * exclusive lock and roll back on failure. Every geometry change feeds the affected pairs'
 * relative positions into the listeners' mixers, which the audio path then reads.
 */
#include "core/vellamund_room.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/vellamund_exception.h"
#include "core/vellamund_dsp_settings.h"
#include "core/vellamund_participant.h"
#include "core/vellamund_participant_settings.h"
#include "core/vellamund_room_layout.h"
#include "dsp/spatial/vellamund_block_spectra.h"
#include "dsp/spatial/vellamund_mixer.h"
#include "dsp/spatial/vellamund_shared_block.h"
#include "vlm_logger.h"

namespace {

// Rooms are made for this many participants before the list grows.
constexpr std::size_t expected_participants = 200;

int layout_id(const vellamund_room_layout& layout) { return layout.get_id(); }

int layout_seat_count(const vellamund_room_layout& layout) { return layout.get_seat_count(); }

bool layout_is_open(const vellamund_room_layout& layout) { return layout.is_open_room(); }

// Seat number -1 marks "no seat", the same value the settings object starts with, so is_seat_free
// never counts such participants against anyone.
vlm_seat no_seat() { return vlm_seat{-1, 0, 0, 0, 0, 0}; }

// Shared by every call that needs a layout; it always throws, so callers can dereference the
// layout after it.
[[noreturn]] void throw_missing_layout() {
    throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_INVALID_VALUE,
                              "Failed to get room layout. Pointer to room layout is null.");
}

}  // namespace

vellamund_room::vellamund_room(const vellamund_dsp_settings* dsp_settings, int room_id,
                               vellamund_room_layout* initial_layout)
    : id(room_id), settings(dsp_settings), layout(initial_layout) {
    // The three vectors stay parallel by index; reserving them alike means up to 200 joins push
    // without reallocating.
    participants.reserve(expected_participants);
    participant_ids.reserve(expected_participants);
    participant_mixers.reserve(expected_participants);
}

// Each leave goes through remove_participant so listeners still drop the leaver's blocks in the
// required order; each call erases the front entry, so the loop ends.
vellamund_room::~vellamund_room() {
    while (!participants.empty()) {
        remove_participant(participants.front()->get_id());
    }
}

// A linear scan over the id vector, which is shorter to walk than the owners; a missing id throws,
// so callers never see a null pointer.
vellamund_participant* vellamund_room::find_participant(int participant_id) const {
    const std::size_t count = participant_ids.size();
    for (std::size_t k = 0; k < count; ++k) {
        if (participant_ids[k] == participant_id) return participants[k].get();
    }
    throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_PARTICIPANT_ID,
                              "The participant id %i is not in room %i", participant_id, id);
}

bool vellamund_room::has_participant(int participant_id) const {
    return std::find(participant_ids.begin(), participant_ids.end(), participant_id) != participant_ids.end();
}

// Negative numbers never collide, so any number of seatless or open-room participants (all -1) can
// coexist.
bool vellamund_room::is_seat_free(int seat_number) const {
    if (seat_number < 0) return true;
    for (const auto& participant : participants) {
        if (participant->get_seat().seat_id == seat_number) return false;
    }
    return true;
}

vlm_seat vellamund_room::find_free_seat() const {
    // A layout without seats has nowhere to put anyone (stacking would
    // divide by its seat count).
    if (layout == nullptr || layout_seat_count(*layout) == 0) return no_seat();
    // Seats count from 1; the first number nobody holds is taken, and numbers past the seat count
    // are handed to the layout as they are, as set_participant_seat also does.
    int seat_number = 1;
    while (!is_seat_free(seat_number)) ++seat_number;
    return layout->get_seat(seat_number);
}

// A default state the participant refuses (auto EQ on a resampled input, a
// value out of range) is skipped: the refusal has logged why, and the rest of
// the join or layout change must still complete.
void vellamund_room::apply_default_states(vellamund_participant& participant) const {
    // Precondition: layout is non-null, which both callers ensure. Controls are walked in
    // ascending id order, and only those with an entry in the layout's map are set.
    const auto& states = layout->get_default_states();
    for (int control = VLM_CONTROL_STEREO_BYPASS_ENABLE; control <= VLM_CONTROL_SIDEBAR_ROOM; ++control) {
        const auto state = states.find(control);
        if (state == states.end()) continue;
        try {
            participant.set_control(control, state->second);
        } catch (const vellamund_exception&) {
            vlm_logger::get_logger()->log(
                VLM_LOG_WARNING, "Default state %s of room layout %i was not applied to participant %i in room %i",
                vlm_audio_control_to_string(control), layout_id(*layout), participant.get_id(), id);
        }
    }
}

// Self pairs and listeners without a mixer (source-only) are skipped; the source's position as
// seen from the listener is stored under the source's id in the listener's mixer.
void vellamund_room::update_relative_position(vellamund_participant& listener, vellamund_participant& source) {
    if (&listener == &source || listener.is_source_only()) return;
    vellamund_mixer* mixer = listener.get_mixer();
    const vellamund_relative_position where = source.compute_relative_position(listener);
    const int source_id = source.get_id();
    mixer->set_source_azimuth(source_id, where.azimuth);
    mixer->set_source_elevation(source_id, where.elevation);
    mixer->set_source_distance(source_id, where.distance);
}

// Both directions for each pair; the moved participant meeting itself in the list is dropped by
// update_relative_position.
void vellamund_room::update_geometry_of(vellamund_participant& moved) {
    for (const auto& other : participants) {
        update_relative_position(moved, *other);
        update_relative_position(*other, moved);
    }
}

int vellamund_room::add_participant(vlm_participant_configuration configuration, int participant_id, const char* name) {
    // Building the newcomer's processing objects and the mixer entries of
    // both directions takes milliseconds to tens of milliseconds. It is done
    // before the exclusive lock, which only links the ready parts in, so a
    // join does not hold up the room's audio calls.
    struct member {
        // Snapshot of one present participant: listens means it is not source-only, talks means it
        // is not listener-only.
        int id;
        int channels;
        bool listens;
        bool talks;
    };
    std::vector<member> present;
    {
        // Checking the id here avoids building a participant only to refuse it; the check is
        // repeated under the exclusive lock below.
        std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
        if (has_participant(participant_id)) {
            throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_PARTICIPANT_ID,
                                      "The participant id %i already exists in room %i", participant_id, id);
        }
        present.reserve(participants.size());
        for (const auto& other : participants) {
            present.push_back({other->get_id(), other->get_input_number_channels(), !other->is_source_only(),
                               !other->is_listener_only()});
        }
    }
    // Built outside any lock; if the constructor throws, the room has not been touched.
    auto created = std::make_unique<vellamund_participant>(settings, participant_id, name, configuration);
    vellamund_participant& newcomer = *created;
    const int channels = newcomer.get_input_number_channels();
    // Listeners keep no audio memory for a newcomer who cannot talk.
    const bool talks = !newcomer.is_listener_only();
    std::vector<std::pair<int, std::unique_ptr<vellamund_mixer::prepared_source>>> for_listeners;
    // Only present talkers will become sources of the newcomer's mixer, so exactly that many are
    // reserved.
    if (vellamund_mixer* mixer = newcomer.get_mixer()) {
        int talkers = 0;
        for (const member& m : present) talkers += m.talks ? 1 : 0;
        mixer->reserve_sources(talkers);
    }
    // The newcomer gets a source for each present participant, and each present listener gets a
    // source for the newcomer prepared ahead, keyed by that listener's id.
    for (const member& m : present) {
        newcomer.add_source(m.id, m.channels, m.talks);
        if (m.listens) {
            for_listeners.emplace_back(m.id,
                                       vellamund_mixer::prepare_source(settings, newcomer.get_internal_number_frames(),
                                                                       participant_id, channels, talks));
        }
    }
    // Matches id, channel count and talk flag, so someone who left and rejoined with the same id
    // but a different input counts as new and is rebuilt below.
    auto present_with = [&present](const vellamund_participant& other) {
        for (const member& m : present) {
            if (m.id == other.get_id() && m.channels == other.get_input_number_channels() &&
                m.talks == !other.is_listener_only())
                return true;
        }
        return false;
    };

    // From here the list cannot change, so everything read from the snapshot is checked against it
    // again.
    std::unique_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    if (has_participant(participant_id)) {
        // Another caller added the same id meanwhile.
        participants_guard.unlock();
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_PARTICIPANT_ID,
                                  "The participant id %i already exists in room %i", participant_id, id);
    }
    // A listener reads talkers' blocks in place under a reader number no
    // other listener here has; every talker keeps a flag for each number in
    // use. Given before anything else, as it may take memory.
    if (vellamund_mixer* mixer = newcomer.get_mixer()) {
        // The smallest number no other mixer uses: with readers 0, 1 and 3 taken, the newcomer
        // gets 2.
        int number = 0;
        auto in_use = [this](int n) {
            return std::any_of(participants.begin(), participants.end(), [n](const auto& other) {
                return other->get_mixer() != nullptr && other->get_mixer()->get_reader() == n;
            });
        };
        while (in_use(number)) ++number;
        mixer->set_reader(number);
    }
    // One more than the highest reader number: readers 0, 1, 3 and the newcomer's 2 give 4, so
    // every participant reserves 4 flags. This runs before the push_backs, so a failure here
    // leaves the list unchanged.
    int readers = 0;
    for (const auto& other : participants)
        if (vellamund_mixer* m = other->get_mixer()) readers = std::max(readers, m->get_reader() + 1);
    if (vellamund_mixer* m = newcomer.get_mixer()) readers = std::max(readers, m->get_reader() + 1);
    for (const auto& other : participants) other->reserve_readers(readers);
    newcomer.reserve_readers(readers);
    // Room for the id first: nothing below throws once the participant is in.
    participant_ids.reserve(participants.size() + 1);
    participant_mixers.reserve(participants.size() + 1);
    participants.push_back(std::move(created));
    participant_ids.push_back(participant_id);
    participant_mixers.push_back(newcomer.get_mixer());

    // Taken after participant_lock, the same order used by every other call that holds both.
    std::shared_lock<std::shared_mutex> layout_guard(layout_lock);
    // In an open room the newcomer keeps the seat -1 it was built with and gets no layout
    // defaults.
    if (layout != nullptr && !layout_is_open(*layout)) {
        newcomer.set_seat(find_free_seat());
        apply_default_states(newcomer);
    }
    try {
        // Whoever left since the list was read is no source any more.
        for (const member& m : present) {
            bool listed = false;
            for (const auto& other : participants)
                listed = listed || (other->get_id() == m.id && other->get_input_number_channels() == m.channels &&
                                    m.talks == !other->is_listener_only());
            if (!listed) newcomer.remove_source(m.id);
        }
        for (const auto& other : participants) {
            if (other.get() == &newcomer) continue;
            vellamund_mixer* mixer = other->get_mixer();
            // A prepared entry is used once; a moved-from entry is null, and a listener that
            // joined after the snapshot has none, so its source is built here under the lock.
            auto prepared = std::find_if(for_listeners.begin(), for_listeners.end(), [&](const auto& entry) {
                return entry.first == other->get_id() && entry.second;
            });
            if (mixer != nullptr && prepared != for_listeners.end()) {
                mixer->add_prepared_source(std::move(prepared->second));
            } else {
                other->add_source(participant_id, channels, talks);
            }
            // Only someone who arrived since the list was read is built here.
            if (!present_with(*other))
                newcomer.add_source(other->get_id(), other->get_input_number_channels(), !other->is_listener_only());
            update_relative_position(newcomer, *other);
            update_relative_position(*other, newcomer);
        }
    } catch (...) {
        // Out of memory while registering: take the newcomer out again so the
        // room is as it was before the call.
        std::unique_ptr<vellamund_participant> leaving = std::move(participants.back());
        participants.pop_back();
        participant_ids.pop_back();
        participant_mixers.pop_back();
        // Every remaining participant drops any source it got for the newcomer; the guards are
        // released before rethrowing, so destroying the newcomer on the way out holds no lock.
        for (const auto& other : participants) other->remove_source(participant_id);
        layout_guard.unlock();
        participants_guard.unlock();
        throw;
    }
    return VLM_ERROR_NONE;
}

// Throws for an unknown id without changing anything.
int vellamund_room::remove_participant(int participant_id) {
    // The participant is freed after the lock is released: tearing down its
    // processing objects need not hold up the room's audio calls.
    std::unique_ptr<vellamund_participant> leaving;
    std::unique_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    for (auto it = participants.begin(); it != participants.end(); ++it) {
        if ((*it)->get_id() != participant_id) continue;
        // The listeners drop the blocks they hold of this talker before it
        // goes: queued blocks read the talker's spectra in place.
        for (const auto& other : participants) {
            if (other.get() != it->get()) other->remove_source(participant_id);
        }
        // Likewise the leaving listener gives back every talker block it
        // holds, queued or kept for its renderer's next block, while those
        // talkers are certainly still here: once the lock is released,
        // another leave may free them before this participant is freed.
        if (vellamund_mixer* mixer = (*it)->get_mixer()) mixer->release_talkers();
        leaving = std::move(*it);
        // The index is taken from the iterator before participants.erase invalidates it; erasing
        // the owners first would make these two offsets unusable.
        participant_ids.erase(participant_ids.begin() + (it - participants.begin()));
        participant_mixers.erase(participant_mixers.begin() + (it - participants.begin()));
        participants.erase(it);
        // The leaver's mixer has released everything it held from other talkers, so freeing it
        // after unlock touches no other participant.
        participants_guard.unlock();
        leaving.reset();
        return VLM_ERROR_NONE;
    }
    throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_PARTICIPANT_ID,
                              "The participant id %i is not in room %i", participant_id, id);
}

// The frame count must equal the talker's configured input size exactly; listener-only
// participants are refused.
int vellamund_room::input_audio(const void* buffer, int number_frames, int participant_id, int sample_format) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    vellamund_participant* talker = find_participant(participant_id);
    if (number_frames != talker->get_input_number_frames()) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_DATA_LENGTH,
                                  "the number of input frames %i does not match the required number of frames %i",
                                  number_frames, talker->get_input_number_frames());
    }
    if (talker->is_listener_only()) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_PARTICIPANT_TYPE,
                                  "Cannot input audio to participant %i in room %i because it is LISTENER ONLY",
                                  participant_id, id);
    }
    // A muted talker has its input interrupted and pushes nothing this block.
    if (talker->get_control(VLM_CONTROL_MUTE_ENABLE) != 0) {
        talker->interrupt_input();
        return VLM_ERROR_NONE;
    }

    // Other talkers' input may run at the same time under the shared list lock; this per-talker
    // mutex keeps two calls for the same talker from processing at once.
    std::lock_guard<std::mutex> input_guard(talker->get_input_mutex());
    talker->process_input(buffer, sample_format);
    // Transformed once here for all binaural listeners instead of once by each.
    bool transformed = false;
    // Kept once for every listener's queue instead of copied into each.
    const vellamund_block_slot* shared = nullptr;
    bool shared_taken = false;
    // The talker's controls are read once for the block, the listeners' once each.
    const vellamund_participant::mix_rooms rooms = talker->get_mix_rooms();
    const size_t count = participants.size();
    // Index walk over the parallel vectors, so the mixer pointer comes without dereferencing the
    // owner; a null mixer marks a source-only participant.
    for (size_t k = 0; k < count; ++k) {
        // Those who only talk hear nothing.
        vellamund_mixer* mixer = participant_mixers[k];
        if (mixer == nullptr) continue;
        const vellamund_participant* listener = participants[k].get();
        if (listener == talker) continue;
        // A gain of 0 or less means this listener does not hear this talker, given the talker's
        // mix rooms and the listener's.
        const float gain = talker->get_mix_gain(*listener, rooms);
        if (gain > 0.0f) {
            const vellamund_block_spectra* spectra = nullptr;
            // Spectra go only to binaural listeners at full gain; the others mix the time-domain
            // work buffer with their gain. With three listeners, two of them binaural at gain 1,
            // the block is transformed once.
            if (gain == 1.0f && listener->hears_binaurally()) {
                if (!transformed) talker->transform_block();
                transformed = true;
                spectra = talker->get_block_spectra();
            }
            // Shared once per block, only when at least one listener is fed; every push gets the
            // same pointer.
            if (!shared_taken) shared = talker->share_block();
            shared_taken = true;
            mixer->push_block(participant_id, talker->get_work_buffer(), gain, spectra, shared);
        }
    }
    return VLM_ERROR_NONE;
}

int vellamund_room::output_audio(void* buffer, int participant_id, int sample_format) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    // Rendering runs under the shared lock, so the list cannot change while the listener reads
    // queued talker blocks.
    return find_participant(participant_id)->render_output(buffer, sample_format);
}

// Clears the target's audio in both directions: its own pending input, every other listener's
// queue for it, and, if it listens, its whole queue.
int vellamund_room::flush_data(int participant_id) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    vellamund_participant* target = find_participant(participant_id);
    if (!target->is_listener_only()) target->interrupt_input();
    for (const auto& other : participants) {
        if (other.get() == target || other->is_source_only()) continue;
        other->get_mixer()->flush_source(participant_id);
    }
    if (!target->is_source_only()) {
        target->get_mixer()->flush_all();
    }
    return VLM_ERROR_NONE;
}

int vellamund_room::get_room_layout_id() {
    std::shared_lock<std::shared_mutex> layout_guard(layout_lock);
    if (layout == nullptr) throw_missing_layout();
    return layout_id(*layout);
}

// Holds both locks exclusively, so no audio or seat call sees a half-applied layout. A null layout
// is refused before anything changes; the same id returns without reapplying defaults or seats.
int vellamund_room::set_room_layout(vellamund_room_layout* new_layout) {
    std::unique_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    std::unique_lock<std::shared_mutex> layout_guard(layout_lock);
    if (new_layout == nullptr) throw_missing_layout();
    if (layout != nullptr && layout_id(*layout) == layout_id(*new_layout)) return VLM_ERROR_NONE;

    layout = new_layout;
    // Without seats everyone becomes seatless. With seats, a participant keeps its number on the
    // new layout, and a seatless one takes the lowest number held by nobody in the list at that
    // moment, so the list order decides.
    const bool has_seats = layout_seat_count(*layout) > 0;
    for (const auto& participant : participants) {
        apply_default_states(*participant);
        if (!has_seats) {
            participant->set_seat(no_seat());
            continue;
        }
        const int seat_number = participant->get_seat().seat_id;
        participant->set_seat(seat_number == -1 ? find_free_seat() : layout->get_seat(seat_number));
    }
    // All pairs are recomputed, n times n calls with self pairs skipped, since every seat may have
    // moved.
    for (const auto& listener : participants) {
        for (const auto& source : participants) {
            update_relative_position(*listener, *source);
        }
    }
    return VLM_ERROR_NONE;
}

vlm_seat vellamund_room::get_participant_seat(int participant_id) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    return find_participant(participant_id)->get_seat();
}

// Only seats 1 to the layout's seat count may be asked for.
int vellamund_room::set_participant_seat(int participant_id, int seat_number) {
    std::unique_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    std::shared_lock<std::shared_mutex> layout_guard(layout_lock);
    if (layout == nullptr) throw_missing_layout();
    const int seat_count = layout_seat_count(*layout);
    if (seat_number < 1 || seat_number > seat_count) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE,
                                  "seat index %d does not exist in room layout %i.", seat_number, layout_id(*layout));
    }
    vellamund_participant* participant = find_participant(participant_id);
    const int current = participant->get_seat().seat_id;
    // Already in that seat, stacked or not: with 8 seats, current seat 11 gives (10 % 8) + 1 = 3,
    // so asking for seat 3 changes nothing.
    if (current >= 1 && (current - 1) % seat_count + 1 == seat_number) return VLM_ERROR_NONE;

    int chosen = seat_number;
    while (!is_seat_free(chosen)) chosen += seat_count;
    participant->set_seat(layout->get_seat(chosen));
    update_geometry_of(*participant);
    return VLM_ERROR_NONE;
}

// Open rooms only; the participant gets seat -1 with the given coordinates and heading, then both
// directions of every pair with it are recomputed.
int vellamund_room::set_participant_position(int participant_id, vlm_position position, vlm_heading heading) {
    std::unique_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    std::shared_lock<std::shared_mutex> layout_guard(layout_lock);
    if (layout == nullptr) throw_missing_layout();
    if (!layout_is_open(*layout)) {
        throw vellamund_exception(
            VLM_LOG_WARNING, VLM_ERROR_INVALID_CONTROL,
            "You can only use set_position for an open room. Change room %i to an open room layout to use set_position",
            id);
    }
    vellamund_participant* participant = find_participant(participant_id);
    participant->set_seat(
        vlm_seat{-1, position.x, position.y, position.z, heading.azimuth_heading, heading.elevation_heading});
    update_geometry_of(*participant);
    return VLM_ERROR_NONE;
}

vlm_position vellamund_room::get_participant_position(int participant_id) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    return find_participant(participant_id)->get_position();
}

vlm_heading vellamund_room::get_participant_heading(int participant_id) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    return find_participant(participant_id)->get_heading();
}

// Both ids must exist; the second lookup runs only for its throw. The values are those stored by
// update_relative_position.
void vellamund_room::get_participant_spherical(int listener_id, int source_id, int* azimuth, int* elevation,
                                               int* distance) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    vellamund_participant* listener = find_participant(listener_id);
    find_participant(source_id);
    if (listener->is_source_only()) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE,
                                  "Participant %i in room %i is source only and therefore doesn't experience 3D",
                                  listener_id, id);
    }
    vellamund_mixer* mixer = listener->get_mixer();
    *azimuth = mixer->get_source_azimuth(source_id);
    *elevation = mixer->get_source_elevation(source_id);
    *distance = mixer->get_source_distance(source_id);
}

int vellamund_room::get_participant_state(int participant_id, int control) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    return find_participant(participant_id)->get_control(control);
}

// The shared lock is enough: settings guard each value themselves, atomically or under their own
// mutex.
int vellamund_room::set_participant_state(int participant_id, int control, int value) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    return find_participant(participant_id)->set_control(control, value);
}

int vellamund_room::set_all_participants_state(int control, int value) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    // Everything is checked before anything changes, so a refusal leaves
    // every participant as it was. The control and range rules are the same
    // for everyone: a scratch settings object checks them once.
    vellamund_participant_settings scratch;
    // Throws for an unknown control or a value out of range before any participant is touched.
    scratch.set_control(control, value);
    // Switching auto EQ off is always possible: resampled inputs never have it on.
    const bool equaliser_off = control == VLM_CONTROL_AUTO_EQ_ENABLE && value == 0;
    if (!equaliser_off) {
        for (const auto& participant : participants) {
            // Per-participant rules, such as auto EQ being refused on a resampled input, are
            // checked for everyone before the first set.
            participant->check_participant_control(control, value);
        }
    }
    for (const auto& participant : participants) {
        if (equaliser_off && participant->has_input_resampler()) continue;
        participant->set_control(control, value);
    }
    return VLM_ERROR_NONE;
}

vlm_participant_configuration vellamund_room::get_participant_configuration(int participant_id) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    return find_participant(participant_id)->get_configuration();
}

// Buffer rules as in the settings' get_name: too short or null throws and writes nothing.
int vellamund_room::get_participant_name(int participant_id, char* buffer, int buffer_length) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    return find_participant(participant_id)->get_name(buffer, buffer_length);
}

int vellamund_room::set_participant_name(int participant_id, const char* name) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    return find_participant(participant_id)->set_name(name);
}

int vellamund_room::get_participant_count() {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    return static_cast<int>(participants.size());
}

// The participants are gathered before the layout lock; a null layout then throws and the partly
// built result is discarded. Flags are written as the strings "true" and "false", not JSON
// booleans.
nlohmann::json vellamund_room::to_json() {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    nlohmann::json description;
    description["id"] = id;
    nlohmann::json members = nlohmann::json::array();
    for (const auto& participant : participants) members.push_back(participant->to_json());
    description["participants"] = std::move(members);
    std::shared_lock<std::shared_mutex> layout_guard(layout_lock);
    if (layout == nullptr) throw_missing_layout();
    description["roomConfigId"] = layout_id(*layout);
    description["allowParticipantStacking"] = layout->allows_participant_stacking() ? "true" : "false";
    description["openRoom"] = layout_is_open(*layout) ? "true" : "false";
    return description;
}

// An invalid control throws from get_control with nothing changed. The dump is compact (-1
// indent), keeps non-ASCII as it is and replaces invalid UTF-8 in names instead of throwing.
std::string vellamund_room::control_to_json(int control) {
    std::shared_lock<vellamund_writer_first_mutex> participants_guard(participant_lock);
    nlohmann::json members = nlohmann::json::array();
    for (const auto& participant : participants) {
        members.push_back({{"id", participant->get_id()},
                           {"name", participant->get_name()},
                           {"value", participant->get_control(control)}});
    }
    const nlohmann::json description = {{"room_id", id},
                                        {"control_to_edit", vlm_audio_control_to_string(control)},
                                        {"participants", members}};
    return description.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
