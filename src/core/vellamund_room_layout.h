// One layout of the room-layout document: numbered seats facing a centre
// point, the stacking rule for participants beyond the seat count, the
// open-room flag and default control values applied on seating.
#ifndef VELLAMUND_ROOM_LAYOUT_H
#define VELLAMUND_ROOM_LAYOUT_H

#include "vellamund.h"
#include "core/vellamund_hash_map.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class vellamund_room_layout {
public:
    // Reads one "room_list" member. Never throws for problems of the
    // member's content: missing keys and unreadable values are logged at
    // ERROR and the layout keeps what was read before.
    vellamund_room_layout(const std::string& name, const nlohmann::json& layout_json);
    virtual ~vellamund_room_layout();

    vellamund_room_layout(const vellamund_room_layout&) = delete;
    vellamund_room_layout& operator=(const vellamund_room_layout&) = delete;

    // Seat number k (1-based). k < 1: seat_id k at the origin, heading 0.
    // k beyond the stored seats: a stacked copy of seat ((k - 1) mod n) + 1,
    // shifted along z by stack_delta per level unless stacking is allowed.
    vlm_seat get_seat(int seat_number) const;

    // Heading from a position toward the centre point, whole degrees.
    vlm_heading compute_heading(const vlm_position& position) const;

    // Applies the default control values to a participant through its
    // set_control, in ascending control id; the first refusal propagates
    // and the states applied before it stay applied.
    template <typename Participant>
    void apply_default_states(Participant& participant) const {
        for (int control = VLM_CONTROL_STEREO_BYPASS_ENABLE; control <= VLM_CONTROL_SIDEBAR_ROOM; ++control) {
            const auto state = default_states.find(control);
            if (state != default_states.end()) {
                participant.set_control(control, state->second);
            }
        }
    }

    bool is_open_room() const { return open_room; }
    int get_id() const { return id_; }
    const std::string& get_name() const { return name_; }
    const std::string& get_desc() const { return desc_; }
    bool allows_participant_stacking() const { return allow_participant_stacking; }
    int get_stack_delta() const { return stack_delta_; }
    vlm_position get_center_point() const { return center_point; }
    int get_seat_count() const { return static_cast<int>(seats_.size()); }
    const vellamund_hash_map<int, int>& get_default_states() const { return default_states; }

private:
    void read_values();

    int id_ = 0;
    std::string name_;
    std::string desc_;
    bool allow_participant_stacking = false;
    int stack_delta_ = 0;
    bool open_room = false;
    vlm_position center_point{0, 0, 0};
    std::vector<vlm_seat> seats_;
    vellamund_hash_map<int, int> default_states;
    nlohmann::json layout_json_;
};

// Limits of a room-layout document, far above any real layout file. They are
// checked before the document is parsed: copying and writing a parsed value
// recurse once per nesting level.
constexpr std::size_t vellamund_room_layout_max_file_size = std::size_t{4} << 20;
constexpr int vellamund_room_layout_max_depth = 32;

// Parses the first JSON value of a document's text; what follows it is not
// examined. Text nested deeper than vellamund_room_layout_max_depth and text
// that is not JSON raise vellamund_exception (ERROR,
// VLM_ERROR_ROOM_CONFIGURATION) naming `origin`, never quoting the text.
nlohmann::json vellamund_parse_room_layout_document(const char* text, std::size_t size, const char* origin);

// The layouts of one document in key order, the one named by "default" and
// the document's compact text.
struct vellamund_room_layout_list {
    std::vector<std::unique_ptr<vellamund_room_layout>> layouts;
    vellamund_room_layout* default_layout = nullptr;
    std::string text;
};

// Reads every layout of a parsed document. A document without "room_list" or
// "default", with members of the wrong type, or whose "default" names no
// layout raises vellamund_exception (VLM_ERROR_ROOM_CONFIGURATION); problems
// inside a layout are logged and the layout is listed with what was read,
// also when that leaves it without a seat.
vellamund_room_layout_list vellamund_read_room_layouts(const nlohmann::json& document);

// The document used when no room-layout file is given (or, in the lenient
// start-up, when the file cannot be used): one open room with one seat.
nlohmann::json vellamund_fallback_room_layout_document();

#endif  // VELLAMUND_ROOM_LAYOUT_H
