/*
 * Turns one websocket text request into a JSON reply string. handle_request checks the request's
 * size and nesting, parses it, and reads the "Command" name and the optional control_to_edit and
 * value members. run_command then looks the name up in a fixed table and calls its handler with a
 * command_context that refers to the shared parsed request, reply and result. Handlers read their
 * own members, call the engine or the server, write answers into the reply, and set broadcast only
 * for changes that succeeded. handle_request then stamps Status, Error Code and Error Description,
 * echoes the parsed request and serialises it, retrying with invalid UTF-8 replaced; any exception
 * is caught inside, so a string always comes back.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/vellamund_exception.h"
#include "core/vellamund_json_depth.h"
#include "protocol/vellamund_log_excerpt.h"
#include "protocol/vlm_websocket_server.h"
#include "vlm_logger.h"

namespace {

using json = nlohmann::json;

// Limits checked before the text is parsed: the reply echoes the request, and
// serialising a deeply nested value recurses once per level.
constexpr std::size_t max_request_size = 64 * 1024;
// Given to vellamund_json_nests_deeper_than before parsing, so neither json::parse nor the later
// dump of the echoed request meets more than 32 levels.
constexpr int max_request_depth = 32;
// Control and value words are at most a few dozen characters.
constexpr std::size_t max_word_length = 256;

// Defaults for a request that has no control_to_edit or no value member; handlers pass them on to
// the engine unchanged, like any converted value.
constexpr int no_control = 17;
constexpr int no_value = -10000;

// Error Description for a demo-only command whose participant_id fails is_demo_id.
const char* const demo_id_message = "You must use a negative integer as your demo participant ID";

// Always throws; handle_request catches the vellamund_exception and puts its code and message into
// the reply.
[[noreturn]] void refuse_out_of_range(const char* key) {
    throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE,
                              "The request member '%s' is outside the range of a 32-bit integer", key);
}

// A JSON integer as a 32-bit int; values that do not fit are refused instead
// of keeping their low bits, so no outside number can alias another id.
int integer_to_int32(const json& value, const char* key) {
    // An unsigned JSON number cannot be negative, so only the upper bound is tested: 2147483647
    // passes, 2147483648 is refused.
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            refuse_out_of_range(key);
        }
        return static_cast<int>(number);
    }
    // Signed path: the 64-bit value is checked against both 32-bit bounds, so -2147483649 is
    // refused while -2147483648 passes.
    const int64_t number = value.get<int64_t>();
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
        refuse_out_of_range(key);
    }
    return static_cast<int>(number);
}

// Inserting lookup: a missing member is added as null (and then fails the
// conversion), so the echoed request shows what was missing.
int read_integer(json& request, const char* key) {
    // request[key] on a non-const json inserts a null member when the key is absent, so a missing
    // member falls to the default branch and throws there.
    json& value = request[key];
    switch (value.type()) {
        case json::value_t::boolean:
            // Booleans are taken as 1 and 0, so true and false are accepted wherever an integer
            // member is read.
            return value.get<bool>() ? 1 : 0;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return integer_to_int32(value, key);
        case json::value_t::number_float: {
            // A float is truncated toward zero before the range test: 3.9 gives 3 and -3.9 gives
            // -3. The negated test also refuses NaN, whose comparisons are all false, and the
            // infinities.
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

// The member must be a string, or get throws a json type_error; no length limit is applied here.
std::string read_text(json& request, const char* key) { return request[key].get<std::string>(); }

// Takes a member already found, so nothing is inserted into the request; a 257-byte word throws, a
// 256-byte one passes.
std::string read_word(const json& value, const char* key) {
    std::string text = value.get<std::string>();
    if (text.size() > max_word_length) {
        throw vellamund_exception(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE, "The request member '%s' is too long", key);
    }
    return text;
}

// Participant names: "get_participant_name" reads at most 199 bytes back,
// and the engine writes a new name into its log lines whole, so longer names
// from outside are refused rather than stored.
constexpr std::size_t max_name_length = 199;

// 199 bytes plus the terminator exactly fill the 200-byte buffer that on_get_participant_name
// reads back into.
std::string read_name(json& request, const char* key) {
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
bool is_demo_id(json& request) {
    // A missing participant_id is inserted here as null, which is not an integer, so the check
    // returns false and the demo command is refused.
    json& value = request["participant_id"];
    // is_number_integer is true for unsigned numbers too, so the second test is what turns them
    // away; floats, strings and null fail the first.
    if (!value.is_number_integer() || value.is_number_unsigned()) {
        return false;
    }
    // A negative value below the 32-bit range throws here instead of returning, and handle_request
    // reports it as a vellamund_exception.
    return integer_to_int32(value, "participant_id") < 0;
}

// The caller may pass no flag at all; every handler sets broadcast through this, so a null pointer
// is simply ignored.
void set_broadcast(bool* broadcast) {
    if (broadcast != nullptr) {
        *broadcast = true;
    }
}

// No indentation (-1) and ensure_ascii false, so non-ASCII UTF-8 is written as is. The handler
// decides what happens with invalid UTF-8: strict throws, replace substitutes U+FFFD.
std::string serialise(const json& reply, json::error_handler_t handler) { return reply.dump(-1, ' ', false, handler); }

// What one command works with: the request as parsed (members are added to
// it as they are read), the reply being built, the common control and value
// words, and the result code, which the handler sets as soon as its engine
// call returns so that a later JSON failure still knows the call went
// through.
struct command_context {
    vlm_websocket_server& server;
    vlm_handle handle;
    json& parsed;
    json& reply;
    // A reference to handle_request's local result, so a code set by a handler survives an
    // exception thrown later in that handler.
    vlm_error_code& result;
    // Already converted from control_to_edit and value, or the no_control and no_value defaults.
    int control;
    int value;
    bool* broadcast;
};

using command_handler = void (*)(command_context&);

// Most commands name one participant; its id is read before the room's.
struct participant_address {
    int participant_id;
    int room_id;
};

// Either read may throw before any engine call, leaving result at its starting value.
participant_address read_participant(json& request) {
    const int participant_id = read_integer(request, "participant_id");
    const int room_id = read_integer(request, "room_id");
    return {participant_id, room_id};
}

// The result of a query that answers one integer.
void reply_integer(command_context& context, vlm_error_code result, const char* key, int answer) {
    // The engine's code is stored even on failure so handle_request reports it; the answer is
    // written only on success.
    context.result = result;
    if (result == VLM_ERROR_NONE) {
        context.reply[key] = answer;
    }
}

// The result of a change that the other clients are told about.
void broadcast_on_success(command_context& context, vlm_error_code result) {
    context.result = result;
    if (result == VLM_ERROR_NONE) {
        set_broadcast(context.broadcast);
    }
}

// Writes a seat record under the given key prefix ("seat_" or "new_seat_").
void write_seat(json& reply, const std::string& prefix, const vlm_seat& seat) {
    // With prefix "new_seat_" the keys are new_seat_id, new_seat_x and so on.
    reply[prefix + "id"] = seat.seat_id;
    reply[prefix + "x"] = seat.x;
    reply[prefix + "y"] = seat.y;
    reply[prefix + "z"] = seat.z;
    reply[prefix + "azimuth_heading"] = seat.azimuth_heading;
    reply[prefix + "elevation_heading"] = seat.elevation_heading;
}

void on_custom_event(command_context& context) {
    // Calls no engine function: it always succeeds and sets broadcast, and the request reaches the
    // reply only through the "Request" echo.
    context.result = VLM_ERROR_NONE;
    set_broadcast(context.broadcast);
}

void on_get_version(command_context& context) {
    context.result = VLM_ERROR_NONE;
    // result is set before the reply member is written, so a JSON failure in the assignment is
    // reported as a command that went through.
    context.reply["version"] = vlm_get_version();
}

void on_get_library_configuration(command_context& context) {
    context.result = VLM_ERROR_NONE;
    const vlm_library_configuration configuration = vlm_get_library_configuration(context.handle);
    context.reply["interleaved"] = static_cast<bool>(configuration.interleaved);
    context.reply["output_number_channels"] = configuration.output_number_channels;
    context.reply["output_number_frames"] = configuration.output_number_frames;
    context.reply["output_sampling_rate"] = configuration.output_sampling_rate;
    context.reply["spatial_quality"] = configuration.spatial_quality;
}

void on_get_json_all_room_layouts(command_context& context) {
    context.result = VLM_ERROR_NONE;
    const char* layouts = vlm_get_json_all_room_layouts(context.handle);
    // A null pointer from the engine is replaced by an empty string before it goes into the reply.
    context.reply["room_layouts"] = layouts != nullptr ? layouts : "";
}

void on_get_room_layout(command_context& context) {
    const int room_id = read_integer(context.parsed, "room_id");
    int layout_id = 0;
    const vlm_error_code result = vlm_get_room_layout(context.handle, room_id, &layout_id);
    reply_integer(context, result, "layout_id", layout_id);
}

void on_add_demo_participant(command_context& context) {
    // All members are read before vlm_add_participant, so a bad or missing member throws before
    // the engine is touched.
    const std::string name = read_name(context.parsed, "demo_name");
    vlm_participant_configuration configuration{};
    configuration.input_sampling_rate = read_integer(context.parsed, "sampling_rate");
    configuration.input_number_channels = read_integer(context.parsed, "number_channels");
    configuration.type = static_cast<decltype(configuration.type)>(2);  // source only
    const participant_address at = read_participant(context.parsed);
    // The server's own record is updated only after the engine accepted the participant, so the
    // two stay in step.
    context.result = vlm_add_participant(context.handle, at.room_id, at.participant_id, name.c_str(), configuration);
    if (context.result == VLM_ERROR_NONE) {
        context.server.add_participant(at.room_id, at.participant_id, name.c_str(), configuration);
    }
}

void on_remove_demo_participant(command_context& context) {
    const participant_address at = read_participant(context.parsed);
    context.result = vlm_remove_participant(context.handle, at.room_id, at.participant_id);
    if (context.result == VLM_ERROR_NONE) {
        // As with adding, the server forgets the participant only once the engine has removed it.
        context.server.remove_participant(at.room_id, at.participant_id);
    }
}

void on_play_audio_file(command_context& context) {
    std::string path = read_text(context.parsed, "file_path");
    const participant_address at = read_participant(context.parsed);
    // The path is moved into the server, whose result code becomes the command's.
    context.result = context.server.play_audio_file(at.room_id, at.participant_id, std::move(path));
    if (context.result == VLM_ERROR_NONE) {
        // Only the header was checked: this platform cannot play the file.
        context.reply["played"] = false;
    }
}

void on_stop_audio_file(command_context& context) {
    const participant_address at = read_participant(context.parsed);
    // Flushes the participant's pending data in the engine instead of going through the server.
    context.result = vlm_flush_data(context.handle, at.room_id, at.participant_id);
}

void on_get_room_count(command_context& context) {
    int count = 0;
    const vlm_error_code result = vlm_get_room_count(context.handle, &count);
    reply_integer(context, result, "room_count", count);
}

void on_get_participant_count(command_context& context) {
    const int room_id = read_integer(context.parsed, "room_id");
    int count = 0;
    const vlm_error_code result = vlm_get_participant_count(context.handle, room_id, &count);
    reply_integer(context, result, "participant_count", count);
}

void on_get_participant_position(command_context& context) {
    const participant_address at = read_participant(context.parsed);
    vlm_position position{};
    vlm_heading heading{};
    context.result = vlm_get_participant_position(context.handle, at.room_id, at.participant_id, &position, &heading);
    if (context.result == VLM_ERROR_NONE) {
        context.reply["x"] = position.x;
        context.reply["y"] = position.y;
        context.reply["z"] = position.z;
        context.reply["azimuth_heading"] = heading.azimuth_heading;
        context.reply["elevation_heading"] = heading.elevation_heading;
    }
}

void on_set_participant_position(command_context& context) {
    vlm_heading heading{};
    vlm_position position{};
    // These go through read_integer, so fractional values are truncated: an x of 1.7 becomes 1.
    heading.azimuth_heading = read_integer(context.parsed, "azimuth_heading");
    heading.elevation_heading = read_integer(context.parsed, "elevation_heading");
    position.x = read_integer(context.parsed, "x");
    position.y = read_integer(context.parsed, "y");
    position.z = read_integer(context.parsed, "z");
    const participant_address at = read_participant(context.parsed);
    // broadcast_on_success stores the engine's code and sets broadcast only when it is
    // VLM_ERROR_NONE.
    broadcast_on_success(context, vlm_set_participant_position(context.handle, at.room_id, at.participant_id, position,
                                                               heading));
}

void on_set_participant_seat(command_context& context) {
    const int seat_id = read_integer(context.parsed, "seat_id");
    const participant_address at = read_participant(context.parsed);
    context.result = vlm_set_participant_seat(context.handle, at.room_id, at.participant_id, seat_id);
    if (context.result == VLM_ERROR_NONE) {
        // The seat after the move; this read's result is not examined.
        vlm_seat seat{};
        // seat is zero-initialised, so if this read fails the reply carries zeros under the
        // new_seat_ keys.
        vlm_get_participant_seat(context.handle, at.room_id, at.participant_id, &seat);
        write_seat(context.reply, "new_seat_", seat);
        set_broadcast(context.broadcast);
    }
}

void on_get_participant_seat(command_context& context) {
    const participant_address at = read_participant(context.parsed);
    vlm_seat seat{};
    context.result = vlm_get_participant_seat(context.handle, at.room_id, at.participant_id, &seat);
    if (context.result == VLM_ERROR_NONE) {
        write_seat(context.reply, "seat_", seat);
    }
}

void on_set_room_layout(command_context& context) {
    const int layout_id = read_integer(context.parsed, "layout_id");
    const int room_id = read_integer(context.parsed, "room_id");
    broadcast_on_success(context, vlm_set_room_layout(context.handle, room_id, layout_id));
}

void on_get_participant_name(command_context& context) {
    const participant_address at = read_participant(context.parsed);
    // One byte larger than max_name_length; strnlen stops at the buffer's end even when no
    // terminator is found.
    char name[200] = {};
    context.result = vlm_get_participant_name(context.handle, at.room_id, at.participant_id, name, sizeof name);
    if (context.result == VLM_ERROR_NONE) {
        context.reply["name"] = std::string(name, strnlen(name, sizeof name));
    }
}

void on_set_participant_name(command_context& context) {
    const std::string name = read_name(context.parsed, "participant_name");
    const participant_address at = read_participant(context.parsed);
    broadcast_on_success(context,
                         vlm_set_participant_name(context.handle, at.room_id, at.participant_id, name.c_str()));
}

void on_get_participant_configuration(command_context& context) {
    const participant_address at = read_participant(context.parsed);
    vlm_participant_configuration configuration{};
    context.result = vlm_get_participant_configuration(context.handle, at.room_id, at.participant_id, &configuration);
    if (context.result == VLM_ERROR_NONE) {
        context.reply["input_number_channels"] = configuration.input_number_channels;
        context.reply["input_sampling_rate"] = configuration.input_sampling_rate;
        // The enum is cast so that it goes into the JSON as a plain number.
        context.reply["type"] = static_cast<int>(configuration.type);
    }
}

void on_set_all_participants_state(command_context& context) {
    const int room_id = read_integer(context.parsed, "room_id");
    // control and value are the top-level members converted before the handler ran; absent ones
    // reach the engine as the defaults.
    broadcast_on_success(context,
                         vlm_set_all_participants_state(context.handle, room_id, context.control, context.value));
}

void on_get_participant_state(command_context& context) {
    const participant_address at = read_participant(context.parsed);
    int state = 0;
    const vlm_error_code result =
        vlm_get_participant_state(context.handle, at.room_id, at.participant_id, context.control, &state);
    reply_integer(context, result, "value", state);
}

void on_set_participant_state(command_context& context) {
    const participant_address at = read_participant(context.parsed);
    broadcast_on_success(context, vlm_set_participant_state(context.handle, at.room_id, at.participant_id,
                                                            context.control, context.value));
}

void on_get_participant_spherical(command_context& context) {
    // Read as source, listener, room; the engine call takes them in the order room, listener,
    // source.
    const int source_id = read_integer(context.parsed, "source_id");
    const int listener_id = read_integer(context.parsed, "listener_id");
    const int room_id = read_integer(context.parsed, "room_id");
    int azimuth = 0;
    int elevation = 0;
    int distance = 0;
    context.result =
        vlm_get_participant_spherical(context.handle, room_id, listener_id, source_id, &azimuth, &elevation, &distance);
    if (context.result == VLM_ERROR_NONE) {
        context.reply["azimuth"] = azimuth;
        context.reply["elevation"] = elevation;
        context.reply["distance"] = distance;
    }
}

struct command_entry {
    const char* name;
    // The demo commands act only on demo participants: their handler runs
    // only after the request's participant id passed the demo-id check.
    bool demo_only;
    command_handler handler;
};

// Command names are matched whole and case-sensitively; the first equal one runs.
constexpr command_entry commands[] = {
    {"custom_event", false, on_custom_event},
    {"get_version", false, on_get_version},
    {"get_library_configuration", false, on_get_library_configuration},
    {"get_json_all_room_layouts", false, on_get_json_all_room_layouts},
    {"get_room_layout", false, on_get_room_layout},
    {"add_demo_participant", true, on_add_demo_participant},
    {"remove_demo_participant", true, on_remove_demo_participant},
    {"play_audio_file", true, on_play_audio_file},
    {"stop_audio_file", true, on_stop_audio_file},
    {"get_room_count", false, on_get_room_count},
    {"get_participant_count", false, on_get_participant_count},
    {"get_participant_position", false, on_get_participant_position},
    {"set_participant_position", false, on_set_participant_position},
    {"set_participant_seat", false, on_set_participant_seat},
    {"get_participant_seat", false, on_get_participant_seat},
    {"set_room_layout", false, on_set_room_layout},
    {"get_participant_name", false, on_get_participant_name},
    {"set_participant_name", false, on_set_participant_name},
    {"get_participant_configuration", false, on_get_participant_configuration},
    {"set_all_participants_state", false, on_set_all_participants_state},
    {"get_participant_state", false, on_get_participant_state},
    {"set_participant_state", false, on_set_participant_state},
    {"get_participant_spherical", false, on_get_participant_spherical},
};

// Linear scan of the table; the first entry whose name equals the command wins, and no match gives
// nullptr.
const command_entry* find_command(const std::string& name) {
    for (const command_entry& entry : commands) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

// Runs the request's command, if any is named; an unknown name leaves the
// result at its starting value.
void run_command(const std::string& name, command_context& context) {
    const command_entry* entry = find_command(name);
    if (entry == nullptr) {
        return;
    }
    // The demo check runs before the handler, so a demo command never reaches the engine with a
    // participant id that failed it.
    if (entry->demo_only && !is_demo_id(context.parsed)) {
        // This code and message are kept through the status stamping in handle_request.
        context.result = VLM_ERROR_INVALID_PARTICIPANT_ID;
        context.reply["Error Description"] = demo_id_message;
        return;
    }
    entry->handler(context);
}

}  // namespace

// Every request gets one reply; broadcast, when given, is set only by commands that change state
// successfully.
std::string vlm_websocket_server::handle_request(std::string request, bool* broadcast) {
    try {
        json reply = json::object();
        json parsed;
        // Starting result: an unknown command, or a request refused before any handler stores a
        // code, ends as ERROR with VLM_ERROR_INVALID_VALUE.
        vlm_error_code result = VLM_ERROR_INVALID_VALUE;
        int control = no_control;
        int value = no_value;
        const vlm_handle handle = library_handle;

        // Checked before anything else; parsed stays null here, so the reply echoes "Request" as
        // null.
        if (request.size() > max_request_size) {
            vlm_logger::get_logger()->log(VLM_LOG_WARNING, "A request of %zu bytes was refused: the limit is %zu bytes",
                                          request.size(), max_request_size);
            reply["Error Description"] = "The request is larger than 65536 bytes";
        } else if (vellamund_json_nests_deeper_than(request.data(), request.size(), max_request_depth, false)) {
            // The deeper test scans the raw text only, so a refused request is never parsed and is
            // also echoed as null.
            vlm_logger::get_logger()->log(VLM_LOG_WARNING, "A request nested deeper than %d levels was refused",
                                          max_request_depth);
            reply["Error Description"] = "The request is nested deeper than 32 levels";
        } else {
            try {
                // Exceptions on, comments not ignored: text that is not valid JSON throws a
                // parse_error, caught below with its message as the description.
                parsed = json::parse(request, nullptr, true, false);
                // Command must be a string member; a missing one is inserted as null and makes
                // read_text throw.
                const std::string command = read_text(parsed, "Command");

                const auto control_member = parsed.find("control_to_edit");
                if (control_member != parsed.end()) {
                    // control_to_edit is either an integer id or a word converted by
                    // vlm_string_to_audio_control; a float or any other type goes to read_word and
                    // throws.
                    control = control_member->is_number_integer()
                                  ? integer_to_int32(*control_member, "control_to_edit")
                                  : vlm_string_to_audio_control(read_word(*control_member, "control_to_edit").c_str());
                }
                const auto value_member = parsed.find("value");
                if (value_member != parsed.end()) {
                    // Unlike read_integer, a float value is not taken here: it reaches read_word,
                    // which throws a type_error.
                    if (value_member->is_number_integer()) {
                        value = integer_to_int32(*value_member, "value");
                    } else if (value_member->is_boolean()) {
                        value = value_member->get<bool>() ? 1 : 0;
                    } else {
                        value = vlm_string_to_participant_value(read_word(*value_member, "value").c_str());
                    }
                }

                // The context refers to this function's parsed, reply and result, so what a
                // handler writes is seen below.
                command_context context{*this, handle, parsed, reply, result, control, value, broadcast};
                run_command(command, context);
            } catch (const json::exception& error) {
                const std::string message = error.what();
                vlm_logger::get_logger()->log(VLM_LOG_ERROR, "JSON library exception: %s",
                                              vellamund_log_excerpt(message).c_str());
                // VLM_ERROR_NONE here means a handler's engine call returned success before a
                // later JSON step, such as a reply write, threw.
                if (result == VLM_ERROR_NONE) {
                    // The engine call went through; the reply must not claim
                    // plain success while carrying an error.
                    result = VLM_ERROR_INVALID_VALUE;
                    reply["Error Description"] = "The command was carried out, but its reply failed: " + message;
                } else {
                    reply["Error Description"] = message;
                }
            } catch (const vellamund_exception& error) {
                // vellamund_exception carries its own code, for example VLM_ERROR_INVALID_VALUE
                // from refuse_out_of_range or read_word.
                result = error.get_code();
                reply["Error Description"] = error.what();
            }
        }

        // Status and Error Code are set in one place for every path that got through the checks,
        // the parse and the command.
        if (result == VLM_ERROR_NONE) {
            reply["Status"] = "OK";
        } else {
            reply["Status"] = "ERROR";
            reply["Error Code"] = result;
            // A description already set by a size check, a catch or the demo refusal is kept;
            // otherwise the code's own text is used.
            if (!reply.contains("Error Description")) {
                reply["Error Description"] = vlm_error_code_to_string(result);
            }
        }
        // parsed also holds the members inserted as null by missing reads, so the echo shows what
        // was missing.
        reply["Request"] = parsed;

        try {
            // Strict first, so invalid UTF-8 is noticed and, for a command that succeeded,
            // reported as an error.
            return serialise(reply, json::error_handler_t::strict);
        } catch (const json::exception& error) {
            // Text that is not valid UTF-8: a name set through the C interface
            // or a parse-error message quoting the request's bytes.
            vlm_logger::get_logger()->log(VLM_LOG_ERROR, "The reply could not be serialised: %s",
                                          vellamund_log_excerpt(error.what()).c_str());
            // For a success the whole reply is swapped for an error one, so the client is not told
            // OK with altered text; for a failure the reply is kept as it is.
            if (result == VLM_ERROR_NONE) {
                json failure = json::object();
                failure["Status"] = "ERROR";
                failure["Error Code"] = VLM_ERROR_INVALID_VALUE;
                failure["Error Description"] =
                    "The command was carried out, but its reply holds text that is not valid UTF-8";
                failure["Request"] = parsed;
                reply = std::move(failure);
            }
            // The echoed request may still hold the invalid bytes, so the second dump replaces
            // them instead of throwing again.
            return serialise(reply, json::error_handler_t::replace);
        }
    } catch (...) {
        // Nothing leaves the dispatcher; this is reached only when memory runs out.
        return "{\"Error Code\":-9990,\"Error Description\":\"VLM_ERROR_INVALID_VALUE\",\"Request\":null,"
               "\"Status\":\"ERROR\"}";
    }
}
