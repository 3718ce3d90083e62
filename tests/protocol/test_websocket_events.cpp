/*
 * Checks the exact JSON text that vlm_websocket_server hands to its event sink for each event
 * call, and what it does when a text cannot be encoded. Each test builds a fresh event_fixture,
 * which loads the server from a minimal configuration file in a temporary directory and routes
 * every outgoing text into a vector through capture. The expected texts list members in byte order
 * of their keys, so "Event" comes first because uppercase letters sort before lowercase ones. A
 * log_capture created before the fixture records what the server logs during each call.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/vlm_websocket_server.h"
#include "protocol_test_support.h"

namespace {

using protocol_test::log_capture;
using protocol_test::temp_dir;

// Plain-function sink: context is the address of the fixture's sent vector, registered with it
// through set_event_sink, so each event text is appended in call order.
void capture(void* context, const std::string& message) {
    static_cast<std::vector<std::string>*>(context)->push_back(message);
}

// A server read from a minimal valid file, whose transport hands every event
// text to `sent`.
struct event_fixture {
    // dir is declared before server, so it is constructed first and can write the file whose path
    // the server's initializer reads; reordering the two declarations would use dir before it
    // exists.
    event_fixture()
        : server(dir.write("websocket.json",
                           "{\"port\":1,\"cert_file_name\":\"\",\"dh_params_file_name\":\"\",\"key_file_name\":\"\","
                           "\"passphrase\":\"\",\"authentification_key\":\"\",\"authentification_value\":\"\"}")
                     .c_str()) {
        // Runs in the body, after every member including sent has been constructed, so the pointer
        // given to the sink is valid.
        server.set_event_sink(capture, &sent);
    }
    temp_dir dir;
    vlm_websocket_server server;
    std::vector<std::string> sent;
};

TEST(websocket_events, exact_text_of_every_event) {
    struct row {
        std::function<void(vlm_websocket_server&)> call;
        std::string expected;
    };
    // Covers negative ids, signed coordinates and headings, text that needs JSON escapes, and a
    // null message sent as the empty string; per the expected texts, control 14 is named
    // VLM_CONTROL_MASTER_GAIN and control 8 VLM_CONTROL_MIXING_3D_ENABLE.
    const std::vector<row> rows = {
        {[](vlm_websocket_server& s) { s.create_room(5); }, R"({"Event":"create_room","room_id":5})"},
        {[](vlm_websocket_server& s) { s.destroy_room(-3); }, R"({"Event":"destroy_room","room_id":-3})"},
        {[](vlm_websocket_server& s) { s.remove_participant(1, 9); },
         R"({"Event":"remove_participant","participant_id":9,"room_id":1})"},
        {[](vlm_websocket_server& s) {
             // The vlm_seat values 7, 10, -20, 30, 45, -5 come out as seat, x, y, z,
             // azimuth_heading and elevation_heading, and this event's name carries an _event
             // suffix.
             s.move_participant(2, 4, vlm_seat{7, 10, -20, 30, 45, -5});
         },
         R"({"Event":"move_participant_event","azimuth_heading":45,"elevation_heading":-5,"participant_id":4,)"
         R"("room_id":2,"seat":7,"x":10,"y":-20,"z":30})"},
        {[](vlm_websocket_server& s) {
             s.set_participant_position(0, 1, vlm_position{1, 2, 3}, vlm_heading{-180, 90});
         },
         R"({"Event":"set_participant_position","azimuth_heading":-180,"elevation_heading":90,)"
         R"("participant_id":1,"room_id":0,"x":1,"y":2,"z":3})"},
        {[](vlm_websocket_server& s) { s.set_participant_state(1, 2, 14, 80); },
         R"({"Event":"set_participant_state","control_to_edit":"VLM_CONTROL_MASTER_GAIN","participant_id":2,)"
         R"("room_id":1,"value":80})"},
        {[](vlm_websocket_server& s) { s.set_all_participants_state(3, 8, 1); },
         R"({"Event":"set_all_participants_state","control_to_edit":"VLM_CONTROL_MIXING_3D_ENABLE","room_id":3,)"
         R"("value":1})"},
        {[](vlm_websocket_server& s) { s.set_room_layout(3, 7); },
         R"({"Event":"set_room_layout","room_config_id":7,"room_id":3})"},
        {[](vlm_websocket_server& s) { s.set_name(1, 2, "Ann \"the\" \\ Ärzt\n"); },
         "{\"Event\":\"set_name\",\"name\":\"Ann \\\"the\\\" \\\\ \xC3\x84rzt\\n\",\"participant_id\":2,"
         "\"room_id\":1}"},
        {[](vlm_websocket_server& s) { s.custom_event(4, "hello \xE2\x82\xAC"); },
         "{\"Event\":\"custom_event\",\"message\":\"hello \xE2\x82\xAC\",\"room_id\":4}"},
        {[](vlm_websocket_server& s) { s.custom_event(4, nullptr); },
         R"({"Event":"custom_event","message":"","room_id":4})"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.expected);
        log_capture log;
        // A new fixture per row means sent holds only this row's output, so a size of 1 shows that
        // one call produces exactly one text.
        event_fixture fixture;
        r.call(fixture.server);
        ASSERT_EQ(fixture.sent.size(), 1u);
        EXPECT_EQ(fixture.sent[0], r.expected);
        // A successfully sent event logs nothing.
        EXPECT_TRUE(log.lines.empty());
    }
}

TEST(websocket_events, invalid_utf8_drops_the_message_without_throwing) {
    log_capture log;
    event_fixture fixture;
    // The name holds a byte that is not valid UTF-8; the JSON dump rejects it with type_error 316,
    // which the server catches and logs at ERROR instead of throwing or sending.
    EXPECT_NO_THROW(fixture.server.set_name(1, 2, "bad \xFF name"));
    EXPECT_NO_THROW(fixture.server.custom_event(1, "\xC3"));
    EXPECT_TRUE(fixture.sent.empty());
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].first, VLM_LOG_ERROR);
    // rfind with start position 0 returns 0 only when the line begins with the given prefix.
    EXPECT_EQ(log.lines[0].second.rfind("The set_name event could not be sent: [json.exception.type_error.316]", 0), 0u)
        << log.lines[0].second;
    EXPECT_EQ(log.lines[1].second.rfind("The custom_event event could not be sent: ", 0), 0u);
}

TEST(websocket_events, unknown_control_is_named_by_the_empty_text) {
    log_capture log;
    event_fixture fixture;
    // No name is known for control 17, so control_to_edit is the empty string and the event is
    // still sent.
    fixture.server.set_participant_state(0, 1, 17, 3);
    ASSERT_EQ(fixture.sent.size(), 1u);
    EXPECT_EQ(fixture.sent[0],
              R"({"Event":"set_participant_state","control_to_edit":"","participant_id":1,"room_id":0,"value":3})");
}

#ifndef VLM_WITH_DISPATCHER
// Without the engine's participant calls the seat and control members carry
// the zeros of a failed query.
TEST(websocket_events, add_participant_without_engine_lists_29_sorted_members) {
    log_capture log;
    event_fixture fixture;
    vlm_participant_configuration configuration{};
    configuration.input_sampling_rate = 16000;
    configuration.input_number_channels = 2;
    // type is an enum; the cast gives it the underlying value 2, which the message carries as the
    // number 2.
    configuration.type = static_cast<decltype(configuration.type)>(2);
    fixture.server.add_participant(0, -1, "demo", configuration);
    ASSERT_EQ(fixture.sent.size(), 1u);
    const nlohmann::json message = nlohmann::json::parse(fixture.sent[0]);
    // Only the member count, a few values and the start of the text are checked; the leading
    // members confirm the keys are sorted.
    EXPECT_EQ(message.size(), 29u);
    EXPECT_EQ(message["type"], 2);
    EXPECT_EQ(message["input_sampling_rate"], 16000);
    EXPECT_EQ(message["VLM_CONTROL_MASTER_GAIN"], 0);
    EXPECT_EQ(fixture.sent[0].rfind(R"({"Event":"add_participant","VLM_CONTROL_AGC_ENABLE":0,)", 0), 0u);
}
#endif

}  // namespace
