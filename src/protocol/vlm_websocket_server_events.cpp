/*
 * Turns the server's ten engine event operations and custom_event into compact JSON texts and
 * hands each to send_event, which calls the event sink when one is set. Every operation passes
 * emit a lambda that fills its members. emit adds the "Event" member, runs the lambda, then
 * serialises and forwards inside one try block, so neither a bad name nor an exception from the
 * sink reaches the engine. add_participant alone asks the engine for more, through
 * query_participant.
 */
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/vellamund_log_excerpt.h"
#include "protocol/vlm_websocket_server.h"
#include "vlm_logger.h"

namespace {

using json = nlohmann::json;

// Null names and messages become empty JSON strings, so the json string constructor never sees a
// null pointer.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The place members of the move and position events.
void put_place(json& m, int x, int y, int z, int azimuth_heading, int elevation_heading) {
    // Both events use the same five member names, so a client reads a seat move and a free
    // position the same way; the seat event adds only "seat".
    m["x"] = x;
    m["y"] = y;
    m["z"] = z;
    m["azimuth_heading"] = azimuth_heading;
    m["elevation_heading"] = elevation_heading;
}

}  // namespace

namespace vellamund_websocket_events {

// Builds one event message and hands it to the transport. The object type
// keeps members sorted by key, so the text lists "Event" first and then the
// other keys in byte order. Serialisation checks UTF-8 strictly; a name that
// is not valid UTF-8 drops the message with an ERROR line instead of
// throwing into the caller.
template <typename Fill>
void emit(vlm_websocket_server& server, const char* event, Fill fill) {
    try {
        json message;
        message["Event"] = event;
        fill(message);
        // An indent of -1 gives one line with no whitespace. The strict handler throws on invalid
        // UTF-8 before send_event is reached, so no partial message goes out. Because send_event
        // is inside the try, a throwing sink is also caught here.
        server.send_event(message.dump(-1, ' ', false, json::error_handler_t::strict));
    } catch (const std::exception& error) {
        vlm_logger::get_logger()->log(VLM_LOG_ERROR, "The %s event could not be sent: %s", event,
                                      vellamund_log_excerpt(error.what()).c_str());
    } catch (...) {
        // Exceptions not derived from std::exception, such as ones a sink may throw, are logged
        // without detail.
        vlm_logger::get_logger()->log(VLM_LOG_ERROR, "The %s event could not be sent", event);
    }
}

}  // namespace vellamund_websocket_events

using vellamund_websocket_events::emit;

void vlm_websocket_server::create_room(int room_id) {
    emit(*this, "create_room", [&](json& m) { m["room_id"] = room_id; });
}

void vlm_websocket_server::destroy_room(int room_id) {
    emit(*this, "destroy_room", [&](json& m) { m["room_id"] = room_id; });
}

void vlm_websocket_server::add_participant(int room_id, int participant_id, const char* name,
                                           vlm_participant_configuration configuration) {
    emit(*this, "add_participant", [&](json& m) {
        m["room_id"] = room_id;
        m["participant_id"] = participant_id;
        m["participant_name"] = text_or_empty(name);
        m["input_number_channels"] = configuration.input_number_channels;
        m["input_sampling_rate"] = configuration.input_sampling_rate;
        m["type"] = static_cast<int>(configuration.type);

        vlm_seat seat{};
        int values[16] = {};
        // seat and values start zeroed, so when the engine query fails the message still carries
        // every seat and control member, with zeros.
        query_participant(room_id, participant_id, seat, values);
        m["seat_id"] = seat.seat_id;
        m["seat_x"] = seat.x;
        m["seat_y"] = seat.y;
        m["seat_z"] = seat.z;
        m["azimuth_heading"] = seat.azimuth_heading;
        m["elevation_heading"] = seat.elevation_heading;
        // Controls 1 to 16; 17 stands for no control and has no member.
        for (int control = 1; control <= 16; ++control) {
            // Each key is the control's string name, not its number; because keys are sorted,
            // these sixteen members appear in name order in the text.
            m[vlm_audio_control_to_string(control)] = values[control - 1];
        }
    });
}

void vlm_websocket_server::remove_participant(int room_id, int participant_id) {
    emit(*this, "remove_participant", [&](json& m) {
        m["room_id"] = room_id;
        m["participant_id"] = participant_id;
    });
}

void vlm_websocket_server::move_participant(int room_id, int participant_id, vlm_seat seat) {
    emit(*this, "move_participant_event", [&](json& m) {
        m["room_id"] = room_id;
        m["participant_id"] = participant_id;
        // The seat id goes under "seat" here but under "seat_id" in add_participant.
        m["seat"] = seat.seat_id;
        put_place(m, seat.x, seat.y, seat.z, seat.azimuth_heading, seat.elevation_heading);
    });
}

void vlm_websocket_server::set_participant_position(int room_id, int participant_id, vlm_position position,
                                                    vlm_heading heading) {
    emit(*this, "set_participant_position", [&](json& m) {
        m["room_id"] = room_id;
        m["participant_id"] = participant_id;
        put_place(m, position.x, position.y, position.z, heading.azimuth_heading, heading.elevation_heading);
    });
}

void vlm_websocket_server::set_participant_state(int room_id, int participant_id, int control, int value) {
    emit(*this, "set_participant_state", [&](json& m) {
        m["room_id"] = room_id;
        m["participant_id"] = participant_id;
        // The control is sent by its string name from vlm_audio_control_to_string, and the value
        // unchanged.
        m["control_to_edit"] = vlm_audio_control_to_string(control);
        m["value"] = value;
    });
}

void vlm_websocket_server::set_all_participants_state(int room_id, int control, int value) {
    emit(*this, "set_all_participants_state", [&](json& m) {
        m["room_id"] = room_id;
        m["control_to_edit"] = vlm_audio_control_to_string(control);
        m["value"] = value;
    });
}

void vlm_websocket_server::set_room_layout(int room_id, int layout_id) {
    emit(*this, "set_room_layout", [&](json& m) {
        m["room_id"] = room_id;
        // The layout id travels under "room_config_id".
        m["room_config_id"] = layout_id;
    });
}

void vlm_websocket_server::set_name(int room_id, int participant_id, const char* name) {
    emit(*this, "set_name", [&](json& m) {
        m["room_id"] = room_id;
        m["participant_id"] = participant_id;
        m["name"] = text_or_empty(name);
    });
}

void vlm_websocket_server::custom_event(int room_id, const char* message) {
    emit(*this, "custom_event", [&](json& m) {
        m["room_id"] = room_id;
        m["message"] = text_or_empty(message);
    });
}
