#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/vellamund_exception.h"
#include "protocol/vellamund_log_excerpt.h"
#include "protocol/vlm_websocket_server.h"
#include "vlm_logger.h"

namespace {

using json = nlohmann::json;

// Limits checked before the text is parsed: the reply echoes the request, and
// serialising a deeply nested value recurses once per level.
constexpr std::size_t max_request_size = 64 * 1024;
constexpr int max_request_depth = 32;
// Control and value words are at most a few dozen characters.
constexpr std::size_t max_word_length = 256;

constexpr int no_control = 17;
constexpr int no_value = -10000;

const char* const demo_id_message = "You must use a negative integer as your demo participant ID";

bool nests_too_deep(const std::string& text)
{
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_request_depth) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

[[noreturn]] void refuse_out_of_range(const char* key)
{
    throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE,
                              "The request member '%s' is outside the range of a 32-bit integer", key);
}

// A JSON integer as a 32-bit int; values that do not fit are refused instead
// of keeping their low bits, so no outside number can alias another id.
int integer_to_int32(const json& value, const char* key)
{
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            refuse_out_of_range(key);
        }
        return static_cast<int>(number);
    }
    const int64_t number = value.get<int64_t>();
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
        refuse_out_of_range(key);
    }
    return static_cast<int>(number);
}

// Inserting lookup: a missing member is added as null (and then fails the
// conversion), so the echoed request shows what was missing.
int read_integer(json& request, const char* key)
{
    json& value = request[key];
    switch (value.type()) {
    case json::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return integer_to_int32(value, key);
    case json::value_t::number_float: {
        const double truncated = std::trunc(value.get<double>());
        if (!(truncated >= -2147483648.0 && truncated <= 2147483647.0)) {
            refuse_out_of_range(key);
        }
        return static_cast<int>(truncated);
    }
    default:
        // Raises the library's "type must be number, but is ..." error.
        return value.get<int>();
    }
}

std::string read_text(json& request, const char* key)
{
    return request[key].get<std::string>();
}

std::string read_word(const json& value, const char* key)
{
    std::string text = value.get<std::string>();
    if (text.size() > max_word_length) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE, "The request member '%s' is too long",
                                  key);
    }
    return text;
}

// Participant names: "get_participant_name" reads at most 199 bytes back,
// and the engine writes a new name into its log lines whole, so longer names
// from outside are refused rather than stored.
constexpr std::size_t max_name_length = 199;

std::string read_name(json& request, const char* key)
{
    std::string name = read_text(request, key);
    if (name.size() > max_name_length) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE,
                                  "The request member '%s' is longer than %zu bytes", key, max_name_length);
    }
    return name;
}

// The demo-id check: a JSON integer that, converted, is below zero. An
// unsigned number is never a demo id; a negative one beyond 32 bits is
// refused rather than cut to its low bits, which could name a real
// participant.
bool is_demo_id(json& request)
{
    json& value = request["participant_id"];
    if (!value.is_number_integer() || value.is_number_unsigned()) {
        return false;
    }
    return integer_to_int32(value, "participant_id") < 0;
}

void set_broadcast(bool* broadcast)
{
    if (broadcast != nullptr) {
        *broadcast = true;
    }
}

std::string serialise(const json& reply, json::error_handler_t handler)
{
    return reply.dump(-1, ' ', false, handler);
}

}  // namespace

std::string vlm_websocket_server::handle_request(std::string request, bool* broadcast)
{
    try {
        json reply = json::object();
        json parsed;
        vlm_error_code result = VLM_ERROR_INVALID_VALUE;
        int control = no_control;
        int value = no_value;
        const vlm_handle handle = library_handle;

        if (request.size() > max_request_size) {
            vlm_logger::get_logger()->log(VLM_LOG_WARNING, "A request of %zu bytes was refused: the limit is %zu bytes",
                                          request.size(), max_request_size);
            reply["Error Description"] = "The request is larger than 65536 bytes";
        } else if (nests_too_deep(request)) {
            vlm_logger::get_logger()->log(VLM_LOG_WARNING, "A request nested deeper than %d levels was refused",
                                          max_request_depth);
            reply["Error Description"] = "The request is nested deeper than 32 levels";
        } else {
            try {
                parsed = json::parse(request, nullptr, true, false);
                const std::string command = read_text(parsed, "Command");

                const auto control_member = parsed.find("control_to_edit");
                if (control_member != parsed.end()) {
                    control = control_member->is_number_integer()
                                  ? integer_to_int32(*control_member, "control_to_edit")
                                  : vlm_string_to_audio_control(read_word(*control_member, "control_to_edit").c_str());
                }
                const auto value_member = parsed.find("value");
                if (value_member != parsed.end()) {
                    if (value_member->is_number_integer()) {
                        value = integer_to_int32(*value_member, "value");
                    } else if (value_member->is_boolean()) {
                        value = value_member->get<bool>() ? 1 : 0;
                    } else {
                        value = vlm_string_to_participant_value(read_word(*value_member, "value").c_str());
                    }
                }

                if (command == "custom_event") {
                    result = VLM_ERROR_NONE;
                    set_broadcast(broadcast);
                } else if (command == "get_version") {
                    result = VLM_ERROR_NONE;
                    reply["version"] = vlm_get_version();
                } else if (command == "get_library_configuration") {
                    result = VLM_ERROR_NONE;
                    const vlm_library_configuration configuration = vlm_get_library_configuration(handle);
                    reply["interleaved"] = static_cast<bool>(configuration.interleaved);
                    reply["output_number_channels"] = configuration.output_number_channels;
                    reply["output_number_frames"] = configuration.output_number_frames;
                    reply["output_sampling_rate"] = configuration.output_sampling_rate;
                    reply["spatial_quality"] = configuration.spatial_quality;
                } else if (command == "get_json_all_room_layouts") {
                    result = VLM_ERROR_NONE;
                    const char* layouts = vlm_get_json_all_room_layouts(handle);
                    reply["room_layouts"] = layouts != nullptr ? layouts : "";
                } else if (command == "get_room_layout") {
                    const int room_id = read_integer(parsed, "room_id");
                    int layout_id = 0;
                    result = vlm_get_room_layout(handle, room_id, &layout_id);
                    if (result == VLM_ERROR_NONE) {
                        reply["layout_id"] = layout_id;
                    }
                } else if (command == "add_demo_participant") {
                    if (!is_demo_id(parsed)) {
                        result = VLM_ERROR_INVALID_PARTICIPANT_ID;
                        reply["Error Description"] = demo_id_message;
                    } else {
                        const std::string name = read_name(parsed, "demo_name");
                        vlm_participant_configuration configuration{};
                        configuration.input_sampling_rate = read_integer(parsed, "sampling_rate");
                        configuration.input_number_channels = read_integer(parsed, "number_channels");
                        configuration.type = static_cast<decltype(configuration.type)>(2);  // source only
                        const int participant_id = read_integer(parsed, "participant_id");
                        const int room_id = read_integer(parsed, "room_id");
                        result = vlm_add_participant(handle, room_id, participant_id, name.c_str(), configuration);
                        if (result == VLM_ERROR_NONE) {
                            add_participant(room_id, participant_id, name.c_str(), configuration);
                        }
                    }
                } else if (command == "remove_demo_participant") {
                    if (!is_demo_id(parsed)) {
                        result = VLM_ERROR_INVALID_PARTICIPANT_ID;
                        reply["Error Description"] = demo_id_message;
                    } else {
                        const int participant_id = read_integer(parsed, "participant_id");
                        const int room_id = read_integer(parsed, "room_id");
                        result = vlm_remove_participant(handle, room_id, participant_id);
                        if (result == VLM_ERROR_NONE) {
                            remove_participant(room_id, participant_id);
                        }
                    }
                } else if (command == "play_audio_file") {
                    if (!is_demo_id(parsed)) {
                        result = VLM_ERROR_INVALID_PARTICIPANT_ID;
                        reply["Error Description"] = demo_id_message;
                    } else {
                        std::string path = read_text(parsed, "file_path");
                        const int participant_id = read_integer(parsed, "participant_id");
                        const int room_id = read_integer(parsed, "room_id");
                        result = play_audio_file(room_id, participant_id, std::move(path));
                        if (result == VLM_ERROR_NONE) {
                            // Only the header was checked: this platform cannot play the file.
                            reply["played"] = false;
                        }
                    }
                } else if (command == "stop_audio_file") {
                    if (!is_demo_id(parsed)) {
                        result = VLM_ERROR_INVALID_PARTICIPANT_ID;
                        reply["Error Description"] = demo_id_message;
                    } else {
                        const int participant_id = read_integer(parsed, "participant_id");
                        const int room_id = read_integer(parsed, "room_id");
                        result = vlm_flush_data(handle, room_id, participant_id);
                    }
                } else if (command == "get_room_count") {
                    int count = 0;
                    result = vlm_get_room_count(handle, &count);
                    if (result == VLM_ERROR_NONE) {
                        reply["room_count"] = count;
                    }
                } else if (command == "get_participant_count") {
                    const int room_id = read_integer(parsed, "room_id");
                    int count = 0;
                    result = vlm_get_participant_count(handle, room_id, &count);
                    if (result == VLM_ERROR_NONE) {
                        reply["participant_count"] = count;
                    }
                } else if (command == "get_participant_position") {
                    const int participant_id = read_integer(parsed, "participant_id");
                    const int room_id = read_integer(parsed, "room_id");
                    vlm_position position{};
                    vlm_heading heading{};
                    result = vlm_get_participant_position(handle, room_id, participant_id, &position, &heading);
                    if (result == VLM_ERROR_NONE) {
                        reply["x"] = position.x;
                        reply["y"] = position.y;
                        reply["z"] = position.z;
                        reply["azimuth_heading"] = heading.azimuth_heading;
                        reply["elevation_heading"] = heading.elevation_heading;
                    }
                } else if (command == "set_participant_position") {
                    vlm_heading heading{};
                    vlm_position position{};
                    heading.azimuth_heading = read_integer(parsed, "azimuth_heading");
                    heading.elevation_heading = read_integer(parsed, "elevation_heading");
                    position.x = read_integer(parsed, "x");
                    position.y = read_integer(parsed, "y");
                    position.z = read_integer(parsed, "z");
                    const int participant_id = read_integer(parsed, "participant_id");
                    const int room_id = read_integer(parsed, "room_id");
                    result = vlm_set_participant_position(handle, room_id, participant_id, position, heading);
                    if (result == VLM_ERROR_NONE) {
                        set_broadcast(broadcast);
                    }
                } else if (command == "set_participant_seat") {
                    const int seat_id = read_integer(parsed, "seat_id");
                    const int participant_id = read_integer(parsed, "participant_id");
                    const int room_id = read_integer(parsed, "room_id");
                    result = vlm_set_participant_seat(handle, room_id, participant_id, seat_id);
                    if (result == VLM_ERROR_NONE) {
                        vlm_seat seat{};
                        vlm_get_participant_seat(handle, room_id, participant_id, &seat);
                        reply["new_seat_id"] = seat.seat_id;
                        reply["new_seat_x"] = seat.x;
                        reply["new_seat_y"] = seat.y;
                        reply["new_seat_z"] = seat.z;
                        reply["new_seat_azimuth_heading"] = seat.azimuth_heading;
                        reply["new_seat_elevation_heading"] = seat.elevation_heading;
                        set_broadcast(broadcast);
                    }
                } else if (command == "get_participant_seat") {
                    const int participant_id = read_integer(parsed, "participant_id");
                    const int room_id = read_integer(parsed, "room_id");
                    vlm_seat seat{};
                    result = vlm_get_participant_seat(handle, room_id, participant_id, &seat);
                    if (result == VLM_ERROR_NONE) {
                        reply["seat_id"] = seat.seat_id;
                        reply["seat_x"] = seat.x;
                        reply["seat_y"] = seat.y;
                        reply["seat_z"] = seat.z;
                        reply["seat_azimuth_heading"] = seat.azimuth_heading;
                        reply["seat_elevation_heading"] = seat.elevation_heading;
                    }
                } else if (command == "set_room_layout") {
                    const int layout_id = read_integer(parsed, "layout_id");
                    const int room_id = read_integer(parsed, "room_id");
                    result = vlm_set_room_layout(handle, room_id, layout_id);
                    if (result == VLM_ERROR_NONE) {
                        set_broadcast(broadcast);
                    }
                } else if (command == "get_participant_name") {
                    const int participant_id = read_integer(parsed, "participant_id");
                    const int room_id = read_integer(parsed, "room_id");
                    char name[200] = {};
                    result = vlm_get_participant_name(handle, room_id, participant_id, name, sizeof name);
                    if (result == VLM_ERROR_NONE) {
                        reply["name"] = std::string(name, strnlen(name, sizeof name));
                    }
                } else if (command == "set_participant_name") {
                    const std::string name = read_name(parsed, "participant_name");
                    const int participant_id = read_integer(parsed, "participant_id");
                    const int room_id = read_integer(parsed, "room_id");
                    result = vlm_set_participant_name(handle, room_id, participant_id, name.c_str());
                    if (result == VLM_ERROR_NONE) {
                        set_broadcast(broadcast);
                    }
                } else if (command == "get_participant_configuration") {
                    const int participant_id = read_integer(parsed, "participant_id");
                    const int room_id = read_integer(parsed, "room_id");
                    vlm_participant_configuration configuration{};
                    result = vlm_get_participant_configuration(handle, room_id, participant_id, &configuration);
                    if (result == VLM_ERROR_NONE) {
                        reply["input_number_channels"] = configuration.input_number_channels;
                        reply["input_sampling_rate"] = configuration.input_sampling_rate;
                        reply["type"] = static_cast<int>(configuration.type);
                    }
                } else if (command == "set_all_participants_state") {
                    const int room_id = read_integer(parsed, "room_id");
                    result = vlm_set_all_participants_state(handle, room_id, control, value);
                    if (result == VLM_ERROR_NONE) {
                        set_broadcast(broadcast);
                    }
                } else if (command == "get_participant_state") {
                    const int participant_id = read_integer(parsed, "participant_id");
                    const int room_id = read_integer(parsed, "room_id");
                    int state = 0;
                    result = vlm_get_participant_state(handle, room_id, participant_id, control, &state);
                    if (result == VLM_ERROR_NONE) {
                        reply["value"] = state;
                    }
                } else if (command == "set_participant_state") {
                    const int participant_id = read_integer(parsed, "participant_id");
                    const int room_id = read_integer(parsed, "room_id");
                    result = vlm_set_participant_state(handle, room_id, participant_id, control, value);
                    if (result == VLM_ERROR_NONE) {
                        set_broadcast(broadcast);
                    }
                } else if (command == "get_participant_spherical") {
                    const int source_id = read_integer(parsed, "source_id");
                    const int listener_id = read_integer(parsed, "listener_id");
                    const int room_id = read_integer(parsed, "room_id");
                    int azimuth = 0;
                    int elevation = 0;
                    int distance = 0;
                    result = vlm_get_participant_spherical(handle, room_id, listener_id, source_id, &azimuth,
                                                           &elevation, &distance);
                    if (result == VLM_ERROR_NONE) {
                        reply["azimuth"] = azimuth;
                        reply["elevation"] = elevation;
                        reply["distance"] = distance;
                    }
                }
            } catch (const json::exception& error) {
                const std::string message = error.what();
                vlm_logger::get_logger()->log(VLM_LOG_ERROR, "JSON library exception: %s",
                                              vellamund_log_excerpt(message).c_str());
                if (result == VLM_ERROR_NONE) {
                    // The engine call went through; the reply must not claim
                    // plain success while carrying an error.
                    result = VLM_ERROR_INVALID_VALUE;
                    reply["Error Description"] = "The command was carried out, but its reply failed: " + message;
                } else {
                    reply["Error Description"] = message;
                }
            } catch (const vellamund_exception& error) {
                result = error.get_code();
                reply["Error Description"] = error.what();
            }
        }

        if (result == VLM_ERROR_NONE) {
            reply["Status"] = "OK";
        } else {
            reply["Status"] = "ERROR";
            reply["Error Code"] = result;
            if (!reply.contains("Error Description")) {
                reply["Error Description"] = vlm_error_code_to_string(result);
            }
        }
        reply["Request"] = parsed;

        try {
            return serialise(reply, json::error_handler_t::strict);
        } catch (const json::exception& error) {
            // Text that is not valid UTF-8: a name set through the C interface
            // or a parse-error message quoting the request's bytes.
            vlm_logger::get_logger()->log(VLM_LOG_ERROR, "The reply could not be serialised: %s",
                                          vellamund_log_excerpt(error.what()).c_str());
            if (result == VLM_ERROR_NONE) {
                json failure = json::object();
                failure["Status"] = "ERROR";
                failure["Error Code"] = VLM_ERROR_INVALID_VALUE;
                failure["Error Description"] =
                    "The command was carried out, but its reply holds text that is not valid UTF-8";
                failure["Request"] = parsed;
                reply = std::move(failure);
            }
            return serialise(reply, json::error_handler_t::replace);
        }
    } catch (...) {
        // Nothing leaves the dispatcher; this is reached only when memory runs out.
        return "{\"Error Code\":-9990,\"Error Description\":\"VLM_ERROR_INVALID_VALUE\",\"Request\":null,"
               "\"Status\":\"ERROR\"}";
    }
}
