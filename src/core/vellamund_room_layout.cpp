#include "core/vellamund_room_layout.h"

#include "base/vellamund_exception.h"
#include "base/vellamund_log_text.h"
#include "core/vellamund_json_depth.h"
#include "vlm_logger.h"
#include "base/vellamund_constants.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <utility>

namespace {

using json = nlohmann::json;

void log_error(const char* message) { vlm_logger::get_logger()->log(VLM_LOG_ERROR, "%s", message); }

// Numbers read as int: any JSON number (fractions truncated toward zero,
// values beyond int clamped) or a boolean. Anything else raises the JSON
// library's own type error.
int read_int(const json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (number >= static_cast<double>(INT_MAX)) return INT_MAX;
        if (number <= static_cast<double>(INT_MIN)) return INT_MIN;
        return static_cast<int>(number);
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number > INT_MAX) return INT_MAX;
        if (number < INT_MIN) return INT_MIN;
        return static_cast<int>(number);
    }
    return value.get<int>();  // booleans read as 0 or 1; other types throw
}

[[noreturn]] void throw_room_configuration(const char* message) {
    throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_ROOM_CONFIGURATION, "%s", message);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the document's first value nests deeper than a layout file may.
bool first_value_nests_too_deep(const char* text, std::size_t size) {
    std::size_t at = 0;
    // The parser skips a byte-order mark.
    if (size >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        at = 3;
    }
    while (at < size && is_json_space(text[at])) ++at;
    if (at == size || (text[at] != '[' && text[at] != '{')) return false;
    return vellamund_json_nests_deeper_than(text + at, size - at, vellamund_room_layout_max_depth, true);
}

}  // namespace

vellamund_room_layout::vellamund_room_layout(const std::string& name, const json& layout_json)
    : name_(name), layout_json_(layout_json) {
    const json& layout = layout_json_;
    const char* const presence_checks[][2] = {
        {"id", "A Room in the Room Configuration file is missing its 'id' property"},
        {"desc", "A Room in the Room Configuration file is missing its 'desc' property"},
        {"allowParticipantStacking",
         "A Room in the Room Configuration file is missing its 'allowParticipantStacking' "
         "property"},
        {"openRoom", "A Room in the Room Configuration file is missing its 'openRoom' property"},
    };
    for (const auto& check : presence_checks) {
        if (!layout.contains(check[0])) {
            log_error(check[1]);
        }
    }
    if (!layout.contains("centerPoint")) {
        log_error("A Room in the Room Configuration file is missing its 'centerPoint' property");
    } else {
        const json& center = layout["centerPoint"];
        if (!center.contains("x") || !center.contains("y") || !center.contains("z")) {
            log_error(
                "A Room in the Room Configuration file is missing its 'x','y','z' for the "
                "'centerPoint' property");
        }
    }
    if (!layout.contains("seats")) {
        log_error("A Room in the Room Configuration file is missing its 'seats' property");
    }

    try {
        read_values();
    } catch (const json::exception& failure) {
        // The library's text names the key or the type, never a document value.
        vlm_logger::get_logger()->log(VLM_LOG_ERROR, "\n Failed to initialize room layout because: %s.",
                                      failure.what());
    }
}

void vellamund_room_layout::read_values() {
    const json& layout = layout_json_;
    if (layout.contains("defaultStates")) {
        for (const auto& state : layout.at("defaultStates").get_ref<const json::object_t&>()) {
            // The whole key must name the control: a NUL inside would cut
            // the C text before the rest of the key.
            const bool whole = std::strlen(state.first.c_str()) == state.first.size();
            const int control = whole ? vlm_string_to_audio_control(state.first.c_str()) : VLM_CONTROL_NONE;
            if (control == VLM_CONTROL_NONE) {
                vlm_logger::get_logger()->log(
                    VLM_LOG_ERROR, "A Room in the Room Configuration file has an invalid default state of %s",
                    vellamund_log_text(state.first).c_str());
                continue;
            }
            default_states[control] = read_int(state.second);
        }
    }

    id_ = read_int(layout.at("id"));
    desc_ = layout.at("desc").get<std::string>();
    const json& center = layout.at("centerPoint");
    center_point.x = read_int(center.at("x"));
    center_point.y = read_int(center.at("y"));
    center_point.z = read_int(center.at("z"));
    allow_participant_stacking = layout.at("allowParticipantStacking").get<bool>();
    if (!allow_participant_stacking) {
        if (!layout.contains("stackDelta")) {
            log_error("A Room in the Room Configuration file is missing its 'stackDelta' property");
        }
        stack_delta_ = read_int(layout.at("stackDelta"));
    }
    open_room = layout.at("openRoom").get<bool>();

    for (const json& element : layout.at("seats").get_ref<const json::array_t&>()) {
        if (!element.contains("x") || !element.contains("y") || !element.contains("z")) {
            log_error(
                "A Seat in the Room Configuration file does not have all the 'x', 'y', and / or "
                "'z' properties");
            continue;
        }
        vlm_seat seat{};
        seat.seat_id = static_cast<int>(seats_.size());
        seat.x = read_int(element.at("x"));
        seat.y = read_int(element.at("y"));
        seat.z = read_int(element.at("z"));
        const vlm_heading heading = compute_heading({seat.x, seat.y, seat.z});
        seat.azimuth_heading = heading.azimuth_heading;
        seat.elevation_heading = heading.elevation_heading;
        seats_.push_back(seat);
    }
}

vellamund_room_layout::~vellamund_room_layout() = default;

vlm_seat vellamund_room_layout::get_seat(int seat_number) const {
    const int count = static_cast<int>(seats_.size());
    // Without stored seats there is nothing to copy from: rooms never seat
    // anyone on such a layout, and the division stays safe.
    if (seat_number < 1 || count == 0) {
        return vlm_seat{seat_number, 0, 0, 0, 0, 0};
    }
    if (seat_number <= count) {
        vlm_seat seat = seats_[static_cast<size_t>(seat_number - 1)];
        seat.seat_id = seat_number;
        return seat;
    }
    const int level = (seat_number - 1) / count;
    const vlm_seat& base = seats_[static_cast<size_t>((seat_number - 1) % count)];
    vlm_seat seat{};
    seat.seat_id = seat_number;
    seat.x = base.x;
    seat.y = base.y;
    if (allow_participant_stacking) {
        seat.z = base.z;
    } else {
        // Far up the stack the seats stay at the edge of the coordinate range
        // rather than wrapping around to the other side of the room.
        const long long z = static_cast<long long>(base.z) + static_cast<long long>(level) * stack_delta_;
        seat.z = z > INT_MAX ? INT_MAX : (z < INT_MIN ? INT_MIN : static_cast<int>(z));
    }
    const vlm_heading heading = compute_heading({seat.x, seat.y, seat.z});
    seat.azimuth_heading = heading.azimuth_heading;
    seat.elevation_heading = heading.elevation_heading;
    return seat;
}

vlm_heading vellamund_room_layout::compute_heading(const vlm_position& position) const {
    // Differences in 64 bits: coordinates come from documents and callers.
    const float dx = static_cast<float>(static_cast<long long>(center_point.x) - position.x);
    const float dy = static_cast<float>(static_cast<long long>(center_point.y) - position.y);
    const float dz = static_cast<float>(static_cast<long long>(center_point.z) - position.z);
    const float horizontal = std::sqrt(dx * dx + dz * dz);
    if (horizontal == 0.0f) {
        const int elevation = dy > 0.0f ? 90 : (dy < 0.0f ? -90 : 0);
        return vlm_heading{0, elevation};
    }
    float azimuth = std::acos(dz / horizontal) * vellamund_degrees_per_radian;
    if (center_point.x < position.x) {
        azimuth = -azimuth;
    }
    // Elevation toward the centre comes from the horizontal distance, so a
    // seat off the axes tilts by the true angle (dividing by dx alone would
    // turn a small sideways offset into a steep look up or down).
    const float elevation = std::atan2(dy, horizontal) * vellamund_degrees_per_radian;
    return vlm_heading{static_cast<int>(azimuth), static_cast<int>(elevation)};
}

nlohmann::json vellamund_parse_room_layout_document(const char* text, std::size_t size, const char* origin) {
    if (first_value_nests_too_deep(text, size)) {
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_ROOM_CONFIGURATION,
                                  "The Room Configuration file %s is nested deeper than %d levels.", origin,
                                  vellamund_room_layout_max_depth);
    }
    json document;
    try {
        // One JSON value; whatever follows it is not examined.
        std::istringstream stream(std::string(text, size));
        stream >> document;
    } catch (const json::exception&) {
        // The parser's own text quotes the file's bytes: name only the origin.
        throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_ROOM_CONFIGURATION, "%s contains invalid JSON data.",
                                  origin);
    }
    return document;
}

vellamund_room_layout_list vellamund_read_room_layouts(const json& document) {
    vellamund_room_layout_list list;
    try {
        if (!document.is_object() || !document.contains("room_list")) {
            throw_room_configuration("The Room Configuration file is missing the 'room_list' property");
        }
        if (!document.contains("default")) {
            throw_room_configuration("The Room Configuration file is missing its 'default' property");
        }
        const json& default_name = document["default"];
        if (!default_name.is_string()) {
            throw_room_configuration("The Room Configuration file's 'default' property must be a string");
        }
        const json& room_list = document["room_list"];
        if (!room_list.is_object()) {
            throw_room_configuration("The Room Configuration file's 'room_list' property must be an object");
        }
        const std::string& default_key = default_name.get_ref<const std::string&>();
        // Members come in key order (byte by byte), whatever the file's order.
        // A layout left without a seat is listed too: rooms on it keep their
        // participants unseated and refuse seat requests.
        for (const auto& member : room_list.items()) {
            list.layouts.push_back(std::make_unique<vellamund_room_layout>(member.key(), member.value()));
            if (member.key() == default_key) {
                list.default_layout = list.layouts.back().get();
            }
        }
        // New rooms start on the default layout; without one they would have
        // no layout at all.
        if (list.default_layout == nullptr) {
            throw_room_configuration(
                "The 'default' property of the Room Configuration file names no room of its 'room_list'");
        }
        list.text = document.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const json::exception&) {
        throw_room_configuration("The Room Configuration file could not be read");
    }
    return list;
}

nlohmann::json vellamund_fallback_room_layout_document() {
    json layout = {
        {"id", 1},
        {"desc",
         "This is the fallback room layout when your custom room layout file is missing or "
         "corrupted"},
        {"allowParticipantStacking", true},
        {"openRoom", true},
        {"centerPoint", {{"x", 0}, {"y", 0}, {"z", 0}}},
        {"seats", json::array({{{"x", 0}, {"y", 0}, {"z", 0}}})},
    };
    return json{{"default", "fallback_layout"}, {"room_list", {{"fallback_layout", layout}}}};
}
