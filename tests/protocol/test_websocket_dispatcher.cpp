// The dispatcher drives the engine through the C interface, so these tests
// run only where the engine's room and participant calls are built.
#ifdef VLM_WITH_DISPATCHER

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../engine_test_configurations.h"
#include "protocol/vlm_websocket_server.h"
#include "protocol_test_support.h"

namespace {

using json = nlohmann::json;
using protocol_test::log_capture;
using protocol_test::temp_dir;

// Event sink handed to the server in SetUp: the context is the address of the fixture's events
// vector, so each event the server emits is appended there as its text, in arrival order.
void capture(void* context, const std::string& message) {
    static_cast<std::vector<std::string>*>(context)->push_back(message);
}

// Builds a 44-byte WAV header that fills only the four tags, the channel count and the sample
// rate. Every other field, including the format code, the sizes, the byte rate and the bits per
// sample, stays zero, and no sample data follows. For channels 2 and rate 48000 (0x0000BB80),
// bytes 22..23 become 02 00 and bytes 24..27 become 80 BB 00 00.
std::string wav_header(uint16_t channels, uint32_t rate) {
    std::string bytes(44, '\0');
    // Bytes 4..7, the RIFF chunk size, are left at zero.
    bytes.replace(0, 4, "RIFF");
    // The replaced span and the new text are both 8 bytes, so the string stays 44 bytes long and
    // the later fixed offsets still hold.
    bytes.replace(8, 8, "WAVEfmt ");
    bytes[22] = static_cast<char>(channels & 0xff);
    bytes[23] = static_cast<char>(channels >> 8);
    // The rate is stored least significant byte first, as the WAV layout requires, one byte per
    // shift of 8 bits.
    for (int i = 0; i < 4; ++i) {
        bytes[24 + i] = static_cast<char>((rate >> (8 * i)) & 0xff);
    }
    // The "data" tag sits at 36 and its size at 40..43 stays zero, so the file carries no samples.
    bytes.replace(36, 4, "data");
    return bytes;
}

// An engine at 48 kHz with rooms 0 and 1; room 0 holds the regular mono
// participants 3 and 4. The server is read from a valid file and bound to
// the engine as the library binds it.
class dispatcher : public testing::Test {
protected:
    // Runs before every test. A failed ASSERT here returns from SetUp, but TearDown still runs, so
    // every member it touches must be either null or fully built.
    void SetUp() override {
        log = new log_capture();
        vlm_error_code code = VLM_ERROR_NONE;
        // Only the handle is checked; the error code written through &code is not looked at.
        handle = vlm_initialize_library(nullptr, nullptr, engine_test::make_configuration(), &code);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(vlm_create_room(handle, 0), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_create_room(handle, 1), VLM_ERROR_NONE);
        // Both participants share this configuration of 48 kHz, one channel, regular type. The
        // exact replies and the audio-file header checks compare against these values.
        const vlm_participant_configuration regular_mono = engine_test::participant(48000, 1, VLM_PARTICIPANT_REGULAR);
        for (int id : {3, 4}) {
            // Participant 3 gets the name "three", which exact_replies expects back from
            // get_participant_name.
            ASSERT_EQ(vlm_add_participant(handle, 0, id, id == 3 ? "three" : "four", regular_mono), VLM_ERROR_NONE);
        }
        // The server reads its settings from a real file in the temporary directory. The file sets
        // every member the reader is given here, so constructing the server succeeds.
        const std::string path =
            dir.write("websocket.json",
                      "{\"port\":9000,\"cert_file_name\":\"c\",\"dh_params_file_name\":\"d\",\"key_file_name\":\"k\","
                      "\"passphrase\":\"p\",\"authentification_key\":\"a\",\"authentification_value\":\"v\"}");
        // Owned through a raw pointer and deleted in TearDown. It is only created once the engine
        // and both rooms exist.
        server = new vlm_websocket_server(path.c_str());
        // Without this binding, handle_request would have no engine to send commands to.
        server->set_library(handle);
        server->set_event_sink(capture, &events);
        // Drops whatever the engine and server logged during setup, so each test sees only the
        // lines its own requests produce.
        log->lines.clear();
    }

    // Deleting a null pointer does nothing, so this also cleans up when SetUp stopped early. Rooms
    // are destroyed before the library, and their return codes are ignored.
    void TearDown() override {
        delete log;
        delete server;
        if (handle != nullptr) {
            vlm_destroy_room(handle, 0);
            vlm_destroy_room(handle, 1);
            vlm_destroy_library(handle);
        }
    }

    // Always hands handle_request a pointer to a local flag, so callers that don't care about
    // broadcasting can omit the argument. The flag is copied out only when the caller asked for
    // it. The null-pointer path of handle_request is tested directly at the end of
    // hostile_requests_get_error_replies.
    std::string request(const std::string& text, bool* broadcast_out = nullptr) {
        bool broadcast = false;
        std::string reply = server->handle_request(text, &broadcast);
        if (broadcast_out != nullptr) {
            *broadcast_out = broadcast;
        }
        return reply;
    }

    // Returns -1 if the engine call leaves the count unwritten; its error code is not checked.
    int participant_count(int room) {
        int count = -1;
        vlm_get_participant_count(handle, room, &count);
        return count;
    }

    // Holds the websocket settings file and the WAV files the tests write.
    temp_dir dir;
    // Stays null if initialisation fails, which is what TearDown checks.
    vlm_handle handle = nullptr;
    vlm_websocket_server* server = nullptr;
    log_capture* log = nullptr;
    // Filled only by capture, so it holds exactly the events the server sent through its sink.
    std::vector<std::string> events;
};

// One request, the reply expected from it byte for byte, and whether the server should flag that
// reply for broadcast.
struct exact_row {
    const char* request;
    const char* reply;
    bool broadcast;
};

// Replies are compared as whole strings, so the alphabetical member order ("Error Code", "Error
// Description", "Request", "Status", then the rest), number formatting and escaping all count.
// Room ids 1.9 and true both answer with room 1's count of 0, where room 0 would give 2. Missing
// members are echoed as null in "Request". 4294967296 (2^32), 1e10 (echoed as 10000000000.0) and
// -2147483649 (one below the 32-bit minimum) are refused. Command names are case sensitive. The
// escaped name comes back as the raw UTF-8 bytes C3 AB.
TEST_F(dispatcher, exact_replies) {
    const std::vector<exact_row> rows = {
        {R"({"Command":"create_room"})",
         R"({"Error Code":-9990,"Error Description":"VLM_ERROR_INVALID_VALUE","Request":{"Command":"create_room"},"Status":"ERROR"})",
         false},
        {R"({"Command":"get_room_count"})", R"({"Request":{"Command":"get_room_count"},"Status":"OK","room_count":2})",
         false},
        {R"({"Command":"get_version"})", R"({"Request":{"Command":"get_version"},"Status":"OK","version":"v2.0.0"})",
         false},
        {R"({"Command":"get_participant_count","room_id":0})",
         R"({"Request":{"Command":"get_participant_count","room_id":0},"Status":"OK","participant_count":2})", false},
        {R"({"Command":"get_participant_count","room_id":1.9})",
         R"({"Request":{"Command":"get_participant_count","room_id":1.9},"Status":"OK","participant_count":0})", false},
        {R"({"Command":"get_participant_count","room_id":true})",
         R"({"Request":{"Command":"get_participant_count","room_id":true},"Status":"OK","participant_count":0})",
         false},
        {R"({"Command":"get_participant_name","room_id":0,"participant_id":3})",
         R"({"Request":{"Command":"get_participant_name","participant_id":3,"room_id":0},"Status":"OK","name":"three"})",
         false},
        {R"({"Command":"get_participant_configuration","room_id":0,"participant_id":4})",
         R"({"Request":{"Command":"get_participant_configuration","participant_id":4,"room_id":0},"Status":"OK",)"
         R"("input_number_channels":1,"input_sampling_rate":48000,"type":1})",
         false},
        {R"({"Command":"get_library_configuration"})",
         R"({"Request":{"Command":"get_library_configuration"},"Status":"OK","interleaved":false,)"
         R"("output_number_channels":2,"output_number_frames":480,"output_sampling_rate":48000,"spatial_quality":1})",
         false},
        {R"({"Command":"custom_event","room_id":0,"message":{"a":[1,2]}})",
         R"({"Request":{"Command":"custom_event","message":{"a":[1,2]},"room_id":0},"Status":"OK"})", true},
        {R"({"Command":"get_participant_spherical","room_id":0,"listener_id":3,"source_id":3})",
         R"({"Error Code":-9992,"Error Description":"VLM_ERROR_INVALID_PARTICIPANT_ID","Request":{"Command":)"
         R"("get_participant_spherical","listener_id":3,"room_id":0,"source_id":3},"Status":"ERROR"})",
         false},
        {R"({"Command":"set_room_layout","room_id":0,"layout_id":99})",
         R"({"Error Code":-9990,"Error Description":"VLM_ERROR_INVALID_VALUE","Request":{"Command":"set_room_layout",)"
         R"("layout_id":99,"room_id":0},"Status":"ERROR"})",
         false},
        {R"({"Command":"get_participant_count","room_id":7})",
         R"({"Error Code":-9993,"Error Description":"VLM_ERROR_INVALID_ROOM_ID","Request":{"Command":)"
         R"("get_participant_count","room_id":7},"Status":"ERROR"})",
         false},
        {R"({"Command":"set_participant_name","room_id":0,"participant_id":3,"participant_name":"Zo\u00eb"})",
         "{\"Request\":{\"Command\":\"set_participant_name\",\"participant_id\":3,\"participant_name\":\"Zo\xC3\xAB\","
         "\"room_id\":0},\"Status\":\"OK\"}",
         true},
        {R"({"Command":"Get_Version"})",
         R"({"Error Code":-9990,"Error Description":"VLM_ERROR_INVALID_VALUE","Request":{"Command":"Get_Version"},"Status":"ERROR"})",
         false},
        {"null",
         R"({"Error Code":-9990,"Error Description":"[json.exception.type_error.302] type must be string, but is null",)"
         R"("Request":{"Command":null},"Status":"ERROR"})",
         false},
        {R"({"Command":"get_participant_count"})",
         R"({"Error Code":-9990,"Error Description":"[json.exception.type_error.302] type must be number, but is null",)"
         R"("Request":{"Command":"get_participant_count","room_id":null},"Status":"ERROR"})",
         false},
        {R"({"Command":"get_participant_position","room_id":1})",
         R"({"Error Code":-9990,"Error Description":"[json.exception.type_error.302] type must be number, but is null",)"
         R"("Request":{"Command":"get_participant_position","participant_id":null,"room_id":1},"Status":"ERROR"})",
         false},
        {R"({"Command":"get_version","value":1.5})",
         R"({"Error Code":-9990,"Error Description":"[json.exception.type_error.302] type must be string, but is number",)"
         R"("Request":{"Command":"get_version","value":1.5},"Status":"ERROR"})",
         false},
        {R"({"Command":"get_version","control_to_edit":true})",
         R"({"Error Code":-9990,"Error Description":"[json.exception.type_error.302] type must be string, but is boolean",)"
         R"("Request":{"Command":"get_version","control_to_edit":true},"Status":"ERROR"})",
         false},
        {R"([1,2])",
         R"({"Error Code":-9990,"Error Description":"[json.exception.type_error.305] cannot use operator[] with a )"
         R"(string argument with array","Request":[1,2],"Status":"ERROR"})",
         false},
        {R"({"Command":"get_participant_count","room_id":4294967296})",
         R"({"Error Code":-9990,"Error Description":"The request member 'room_id' is outside the range of a 32-bit )"
         R"(integer","Request":{"Command":"get_participant_count","room_id":4294967296},"Status":"ERROR"})",
         false},
        {R"({"Command":"get_participant_count","room_id":1e10})",
         R"({"Error Code":-9990,"Error Description":"The request member 'room_id' is outside the range of a 32-bit )"
         R"(integer","Request":{"Command":"get_participant_count","room_id":10000000000.0},"Status":"ERROR"})",
         false},
        {R"({"Command":"get_version","value":-2147483649})",
         R"({"Error Code":-9990,"Error Description":"The request member 'value' is outside the range of a 32-bit )"
         R"(integer","Request":{"Command":"get_version","value":-2147483649},"Status":"ERROR"})",
         false},
    };
    // SCOPED_TRACE tags each failure with the request that caused it.
    for (const exact_row& row : rows) {
        SCOPED_TRACE(row.request);
        bool broadcast = false;
        EXPECT_EQ(request(row.request, &broadcast), row.reply);
        EXPECT_EQ(broadcast, row.broadcast);
    }
    // Even the rows flagged for broadcast send nothing through the event sink; broadcasting is
    // reported only through the flag.
    EXPECT_TRUE(events.empty());
}

// Covers text that isn't JSON, valid JSON followed by trailing text, a Command of the wrong type,
// and a room_id that is an array. Each must give -9990, a description taken from the JSON
// library's exception, and exactly one error log line.
TEST_F(dispatcher, json_failures_log_one_error_line) {
    const std::vector<std::string> requests = {"hello", "{\"Command\":\"get_version\"} x", "{\"Command\":1}",
                                               "{\"Command\":\"get_room_layout\",\"room_id\":[]}"};
    for (const std::string& text : requests) {
        SCOPED_TRACE(text);
        log->lines.clear();
        const json reply = json::parse(request(text));
        EXPECT_EQ(reply["Status"], "ERROR");
        EXPECT_EQ(reply["Error Code"], -9990);
        const std::string description = reply["Error Description"];
        // rfind with start position 0 can match only at the beginning, so this is a starts-with
        // test.
        EXPECT_EQ(description.rfind("[json.exception.", 0), 0u) << description;
        ASSERT_EQ(log->lines.size(), 1u);
        EXPECT_EQ(log->lines[0].first, VLM_LOG_ERROR);
        // The log line is the fixed prefix followed by the same text the reply carries.
        EXPECT_EQ(log->lines[0].second, "JSON library exception: " + description);
    }
    // A request that cannot be parsed is echoed as a null "Request".
    EXPECT_TRUE(json::parse(request("hello"))["Request"].is_null());
}

// Each reply is checked against what the C interface reports for the same participant or room once
// the command has run.
TEST_F(dispatcher, commands_match_the_c_interface) {
    bool broadcast = false;
    json reply = json::parse(
        request(R"({"Command":"set_participant_seat","room_id":0,"participant_id":3,"seat_id":1})", &broadcast));
    vlm_seat seat{};
    // The seat is read after the request, so the reply must report the seat the engine actually
    // assigned.
    ASSERT_EQ(vlm_get_participant_seat(handle, 0, 3, &seat), VLM_ERROR_NONE);
    EXPECT_EQ(reply["Status"], "OK");
    EXPECT_TRUE(broadcast);
    // The set reply uses "new_seat_" members, while the get reply below uses plain "seat_" ones.
    EXPECT_EQ(reply["new_seat_id"], seat.seat_id);
    EXPECT_EQ(reply["new_seat_x"], seat.x);
    EXPECT_EQ(reply["new_seat_z"], seat.z);
    EXPECT_EQ(reply["new_seat_azimuth_heading"], seat.azimuth_heading);

    reply = json::parse(request(R"({"Command":"get_participant_seat","room_id":0,"participant_id":3})"));
    EXPECT_EQ(reply["seat_id"], seat.seat_id);
    EXPECT_EQ(reply["seat_y"], seat.y);
    EXPECT_EQ(reply["seat_elevation_heading"], seat.elevation_heading);

    reply = json::parse(request(R"({"Command":"set_participant_position","room_id":0,"participant_id":4,"x":3,"y":0,)"
                                R"("z":-2,"azimuth_heading":90,"elevation_heading":0})",
                                &broadcast));
    // The fallback layout is an open room, so free positioning is allowed.
    EXPECT_EQ(reply["Status"], "OK");
    // A successful position change is flagged for broadcast.
    EXPECT_TRUE(broadcast);
    vlm_position position{};
    vlm_heading heading{};
    // The engine itself must hold the position, not only the reply.
    ASSERT_EQ(vlm_get_participant_position(handle, 0, 4, &position, &heading), VLM_ERROR_NONE);
    EXPECT_EQ(position.x, 3);
    EXPECT_EQ(position.z, -2);
    EXPECT_EQ(heading.azimuth_heading, 90);
    reply = json::parse(request(R"({"Command":"get_participant_position","room_id":0,"participant_id":4})"));
    EXPECT_EQ(reply["x"], 3);
    EXPECT_EQ(reply["y"], 0);
    EXPECT_EQ(reply["z"], -2);
    EXPECT_EQ(reply["azimuth_heading"], 90);
    EXPECT_EQ(reply["elevation_heading"], 0);

    reply = json::parse(request(R"({"Command":"get_room_layout","room_id":1})"));
    int layout = -1;
    ASSERT_EQ(vlm_get_room_layout(handle, 1, &layout), VLM_ERROR_NONE);
    EXPECT_EQ(reply["layout_id"], layout);
    broadcast = false;
    // Sets the layout the room already has, and that success is still flagged for broadcast.
    reply = json::parse(
        request(R"({"Command":"set_room_layout","room_id":1,"layout_id":)" + std::to_string(layout) + "}", &broadcast));
    EXPECT_EQ(reply["Status"], "OK");
    EXPECT_TRUE(broadcast);

    reply = json::parse(request(R"({"Command":"get_json_all_room_layouts"})"));
    // The layouts come back as the C interface's JSON text, kept as a string member rather than
    // nested as an object.
    EXPECT_EQ(reply["room_layouts"], std::string(vlm_get_json_all_room_layouts(handle)));
    EXPECT_TRUE(reply["room_layouts"].is_string());

    reply =
        json::parse(request(R"({"Command":"get_participant_spherical","room_id":0,"listener_id":3,"source_id":4})"));
    int azimuth = 0;
    int elevation = 0;
    int distance = 0;
    // Listener 3 and source 4 are distinct participants, unlike the refused spherical row in
    // exact_replies where both ids are 3.
    ASSERT_EQ(vlm_get_participant_spherical(handle, 0, 3, 4, &azimuth, &elevation, &distance), VLM_ERROR_NONE);
    EXPECT_EQ(reply["azimuth"], azimuth);
    EXPECT_EQ(reply["elevation"], elevation);
    EXPECT_EQ(reply["distance"], distance);
}

// "control_to_edit" and "value" are read the same way for every state command: as numbers, as
// control or value names, or as strings that hold them.
TEST_F(dispatcher, states_use_the_common_members) {
    bool broadcast = false;
    json reply = json::parse(request(R"({"Command":"set_participant_state","participant_id":3,"room_id":0,)"
                                     R"("control_to_edit":"VLM_CONTROL_MUTE_ENABLE","value":true})",
                                     &broadcast));
    EXPECT_EQ(reply["Status"], "OK");
    EXPECT_TRUE(broadcast);
    int state = -1;
    // Control 2 is the one the MUTE_ENABLE name stood for, and true was stored as 1.
    ASSERT_EQ(vlm_get_participant_state(handle, 0, 3, 2, &state), VLM_ERROR_NONE);
    EXPECT_EQ(state, 1);

    reply = json::parse(request(R"({"Command":"get_participant_state","participant_id":3,"room_id":0,)"
                                R"("control_to_edit":2})"));
    EXPECT_EQ(reply["value"], 1);

    // Without "value" the engine is asked to store -10000; without
    // "control_to_edit" it is asked about control 17. Each reply carries what
    // the C interface answers to the same call.
    struct row {
        // The request, plus the control and value the dispatcher is expected to pass to the engine
        // for it.
        const char* text;
        int control;
        int value;
    };
    // The third row uses a lower-case control name and the numeral string "80". The fourth names
    // both the control and its value as strings.
    const std::vector<row> rows = {
        {R"({"Command":"set_participant_state","participant_id":3,"room_id":0,"control_to_edit":14})", 14, -10000},
        {R"({"Command":"set_participant_state","participant_id":3,"room_id":0,"value":1})", 17, 1},
        {R"({"Command":"set_participant_state","participant_id":3,"room_id":0,"control_to_edit":"vlm_control_master_gain","value":"80"})",
         14, 80},
        {R"({"Command":"set_participant_state","participant_id":3,"room_id":0,"control_to_edit":"VLM_CONTROL_DEVICE","value":"vlm_device_speaker"})",
         12, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        broadcast = false;
        reply = json::parse(request(r.text, &broadcast));
        // Makes the same call directly, after the request. The reply's status, broadcast flag,
        // code and description must match this direct result.
        const vlm_error_code direct = vlm_set_participant_state(handle, 0, 3, r.control, r.value);
        EXPECT_EQ(reply["Status"], direct == VLM_ERROR_NONE ? "OK" : "ERROR");
        EXPECT_EQ(broadcast, direct == VLM_ERROR_NONE);
        if (direct != VLM_ERROR_NONE) {
            EXPECT_EQ(reply["Error Code"], direct);
            EXPECT_EQ(reply["Error Description"], vlm_error_code_to_string(direct));
        }
    }

    // The string "FALSE" sets the state to 0 for every participant in room 0; participant 3 is
    // checked.
    broadcast = false;
    reply = json::parse(request(R"({"Command":"set_all_participants_state","room_id":0,)"
                                R"("control_to_edit":"VLM_CONTROL_MUTE_ENABLE","value":"FALSE"})",
                                &broadcast));
    EXPECT_EQ(reply["Status"], "OK");
    EXPECT_TRUE(broadcast);
    ASSERT_EQ(vlm_get_participant_state(handle, 0, 3, 2, &state), VLM_ERROR_NONE);
    EXPECT_EQ(state, 0);
}

// Demo commands accept only negative integer ids. The ids tried are positive, zero, a negative
// fraction, a string holding a negative number, a boolean, null and 2^64-1. Each must get -9992,
// the fixed message and no broadcast.
TEST_F(dispatcher, demo_id_check) {
    const std::vector<std::string> commands = {"add_demo_participant", "remove_demo_participant", "play_audio_file",
                                               "stop_audio_file"};
    const std::vector<std::string> ids = {"5", "0", "-5.5", "\"-5\"", "true", "null", "18446744073709551615"};
    for (const std::string& command : commands) {
        for (const std::string& id : ids) {
            SCOPED_TRACE(command + " " + id);
            const std::string text = R"({"Command":")" + command + R"(","room_id":0,"participant_id":)" + id +
                                     R"(,"demo_name":"d","sampling_rate":48000,"number_channels":1,"file_path":"x"})";
            bool broadcast = false;
            const json reply = json::parse(request(text, &broadcast));
            EXPECT_EQ(reply["Error Code"], -9992);
            EXPECT_EQ(reply["Error Description"], "You must use a negative integer as your demo participant ID");
            EXPECT_FALSE(broadcast);
        }
    }
    const json reply = json::parse(request(R"({"Command":"add_demo_participant","room_id":0})"));
    EXPECT_EQ(reply["Error Code"], -9992);
    // A missing participant_id is echoed as null, and the members of "Request" come back sorted.
    EXPECT_EQ(reply["Request"], json::parse(R"({"Command":"add_demo_participant","participant_id":null,"room_id":0})"));

    // A negative id beyond 32 bits would keep only its low bits (here 1) and
    // reach a real participant; it is refused before that.
    const json aliased = json::parse(request(R"({"Command":"remove_demo_participant","room_id":0,)"
                                             R"("participant_id":-4294967295})"));
    // This is the 32-bit range error, -9990, not the demo-id error. The unchanged count shows that
    // no participant was removed.
    EXPECT_EQ(aliased["Error Code"], -9990);
    EXPECT_EQ(participant_count(0), 2);
    // No request in this test reached the event sink.
    EXPECT_TRUE(events.empty());
}

// A demo participant is added without a broadcast but with one add_participant event. Its
// audio-file header checks never play anything, and its removal sends a remove_participant event.
TEST_F(dispatcher, demo_participant_lifecycle) {
    bool broadcast = false;
    json reply = json::parse(request(R"({"Command":"add_demo_participant","room_id":0,"participant_id":-1,)"
                                     R"("demo_name":"Demo \"one\"","sampling_rate":48000,"number_channels":1})",
                                     &broadcast));
    EXPECT_EQ(reply["Status"], "OK");
    EXPECT_FALSE(broadcast);
    EXPECT_EQ(participant_count(0), 3);
    vlm_participant_configuration configuration{};
    ASSERT_EQ(vlm_get_participant_configuration(handle, 0, -1, &configuration), VLM_ERROR_NONE);
    // Type 2 is what the engine stores for a demo participant, compared with type 1 for the
    // regular participants made in SetUp.
    EXPECT_EQ(static_cast<int>(configuration.type), 2);

    // The add_participant event: 29 members, values as the engine holds them.
    ASSERT_EQ(events.size(), 1u);
    const json event = json::parse(events[0]);
    // The member count pins the event's shape; the 16 controls checked below are among these 29.
    EXPECT_EQ(event.size(), 29u);
    EXPECT_EQ(event["Event"], "add_participant");
    // The escaped quotes in demo_name come back as the same text after a parse round trip.
    EXPECT_EQ(event["participant_name"], "Demo \"one\"");
    EXPECT_EQ(event["type"], 2);
    EXPECT_EQ(event["input_number_channels"], 1);
    vlm_seat seat{};
    vlm_get_participant_seat(handle, 0, -1, &seat);
    EXPECT_EQ(event["seat_id"], seat.seat_id);
    EXPECT_EQ(event["seat_x"], seat.x);
    EXPECT_EQ(event["seat_z"], seat.z);
    EXPECT_EQ(event["azimuth_heading"], seat.azimuth_heading);
    // Each audio control from 1 to 16 appears under the name vlm_audio_control_to_string gives it,
    // with the value the engine holds.
    for (int control = 1; control <= 16; ++control) {
        int value = -1;
        vlm_get_participant_state(handle, 0, -1, control, &value);
        EXPECT_EQ(event[vlm_audio_control_to_string(control)], value) << control;
    }
    // Control names sort between "Event" and "azimuth_heading".
    EXPECT_EQ(events[0].rfind(R"({"Event":"add_participant","VLM_CONTROL_AGC_ENABLE":)", 0), 0u);
    EXPECT_LT(events[0].find("VLM_CONTROL_WHISPER_ROOM"), events[0].find("azimuth_heading"));

    // Header checks: nothing is played, and the reply says so.
    struct row {
        std::string contents;
        int room;
        int code;
        std::string log_line;
    };
    // mono.wav matches the participant. stereo.wav has the wrong channel count, slow.wav the wrong
    // rate, missing.wav is never written, and dir.path is a directory.
    const std::string mono = dir.write("mono.wav", wav_header(1, 48000));
    const std::string stereo = dir.write("stereo.wav", wav_header(2, 48000));
    const std::string slow = dir.write("slow.wav", wav_header(1, 16000));
    const std::string missing = dir.file("missing.wav");
    // A directory is reported the same way as a missing file. Room 7 fails on the room id, with an
    // expected log line left empty.
    const std::vector<std::pair<std::string, row>> rows = {
        {mono, {"", 0, VLM_ERROR_NONE, ""}},
        {stereo,
         {"", 0, VLM_ERROR_NUM_CHANNELS,
          "The file " + stereo + " has 2 channels but participant -1 requies 1 channel input"}},
        {slow,
         {"", 0, VLM_ERROR_SAMPLE_RATE,
          "File " + slow + " is sampled at 16000 but participant -1 requires a rate of 48000"}},
        {missing, {"", 0, VLM_ERROR_INVALID_VALUE, "The file " + missing + " does not exist"}},
        {dir.path, {"", 0, VLM_ERROR_INVALID_VALUE, "The file " + dir.path + " does not exist"}},
        {mono, {"", 7, VLM_ERROR_INVALID_ROOM_ID, ""}},
    };
    for (const auto& entry : rows) {
        SCOPED_TRACE(entry.first + " room " + std::to_string(entry.second.room));
        log->lines.clear();
        // Whatever the request prints to stderr is captured and discarded.
        testing::internal::CaptureStderr();
        reply = json::parse(request(R"({"Command":"play_audio_file","participant_id":-1,"room_id":)" +
                                    std::to_string(entry.second.room) + R"(,"file_path":")" + entry.first + "\"}"));
        testing::internal::GetCapturedStderr();
        // A header that passes still plays nothing, so "played" is false. Failed replies must not
        // carry the member at all.
        if (entry.second.code == VLM_ERROR_NONE) {
            EXPECT_EQ(reply["Status"], "OK");
            EXPECT_EQ(reply["played"], false);
        } else {
            EXPECT_EQ(reply["Error Code"], entry.second.code);
            EXPECT_FALSE(reply.contains("played"));
        }
        // When no exact line is expected, only the two header-mismatch messages are checked for
        // absence.
        if (!entry.second.log_line.empty()) {
            ASSERT_EQ(log->lines.size(), 1u);
            EXPECT_EQ(log->lines[0].first, VLM_LOG_ERROR);
            EXPECT_EQ(log->lines[0].second, entry.second.log_line);
        } else {
            EXPECT_FALSE(log->contains_text("sampled at"));
            EXPECT_FALSE(log->contains_text("channels but"));
        }
    }

    // Stopping succeeds even though nothing was started.
    reply = json::parse(request(R"({"Command":"stop_audio_file","room_id":0,"participant_id":-1})"));
    EXPECT_EQ(reply["Status"], "OK");

    // Clears the add event so the single remaining event is the removal.
    events.clear();
    broadcast = false;
    reply =
        json::parse(request(R"({"Command":"remove_demo_participant","room_id":0,"participant_id":-1})", &broadcast));
    EXPECT_EQ(reply["Status"], "OK");
    EXPECT_FALSE(broadcast);
    EXPECT_EQ(participant_count(0), 2);
    ASSERT_EQ(events.size(), 1u);
    // Compared as an exact string, so member order and the absence of any other member are fixed.
    EXPECT_EQ(events[0], R"({"Event":"remove_participant","participant_id":-1,"room_id":0})");
}

// Every one of these requests must produce a parseable reply, never an exception or a broken
// reply.
TEST_F(dispatcher, hostile_requests_get_error_replies) {
    // Size and depth are checked before parsing.
    const std::string big = R"({"Command":"get_version","pad":")" + std::string(70000, 'a') + "\"}";
    // 70000 bytes is over the 65536 limit, so the request is refused before parsing and "Request"
    // is null.
    json reply = json::parse(request(big));
    EXPECT_EQ(reply["Error Code"], -9990);
    EXPECT_EQ(reply["Error Description"], "The request is larger than 65536 bytes");
    EXPECT_TRUE(reply["Request"].is_null());

    // The outer object counts as one level and depth-1 nested arrays add the rest. So nested(32)
    // is exactly 32 levels and passes, while nested(33) is refused.
    auto nested = [](int depth) {
        return R"({"Command":"get_version","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_EQ(json::parse(request(nested(32)))["Status"], "OK");
    reply = json::parse(request(nested(33)));
    EXPECT_EQ(reply["Error Description"], "The request is nested deeper than 32 levels");
    // 100000 unclosed brackets are refused without being parsed as nested arrays.
    EXPECT_EQ(json::parse(request(std::string(100000, '[')))["Error Code"], -9990);
    // Brackets inside strings do not count.
    EXPECT_EQ(json::parse(request(R"({"Command":"get_version","x":")" + std::string(40, '[') + R"(\""})"))["Status"],
              "OK");

    // Invalid UTF-8 in the request is quoted by the parse error; the reply
    // is still valid JSON.
    reply = json::parse(request("{\"Command\":\"\xFF\xFE\"}"));
    // The reply parsed above, so it is valid JSON even though the request was not valid UTF-8.
    EXPECT_EQ(reply["Error Code"], -9990);

    // A name with invalid UTF-8 set through the C interface cannot be
    // serialised: the reply says the command went through but failed.
    ASSERT_EQ(vlm_set_participant_name(handle, 0, 4, "bad \xFF name"), VLM_ERROR_NONE);
    // Participant 4 now has a name that cannot be written as UTF-8 JSON.
    std::string text;
    // Serialising this reply must not throw. The name is left out and the reply becomes an error.
    EXPECT_NO_THROW(text = request(R"({"Command":"get_participant_name","room_id":0,"participant_id":4})"));
    reply = json::parse(text);
    EXPECT_EQ(reply["Status"], "ERROR");
    EXPECT_EQ(reply["Error Code"], -9990);
    EXPECT_EQ(reply["Error Description"],
              "The command was carried out, but its reply holds text that is not valid UTF-8");
    EXPECT_FALSE(reply.contains("name"));

    // Long outside text is cut before it reaches the log.
    log->lines.clear();
    // The request is more than 10000 bytes of broken JSON; it still yields one log line, cut to
    // under 300 characters.
    request("{\"Command\":\"x\"," + std::string(5000, ' ') + "garbage" + std::string(5000, 'g'));
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_LT(log->lines[0].second.size(), 300u);
    // A 300-character string given as "value" is refused with -9990.
    const json too_long = json::parse(request(R"({"Command":"get_version","value":")" + std::string(300, '1') + "\"}"));
    EXPECT_EQ(too_long["Error Code"], -9990);

    // Names longer than "get_participant_name" can return are refused.
    const std::string long_name(200, 'n');
    // 200 bytes is one over the 199 limit. The next request, at 199 bytes, is accepted and read
    // back whole.
    const json named = json::parse(request(R"({"Command":"set_participant_name","room_id":0,"participant_id":3,)"
                                           R"("participant_name":")" +
                                           long_name + "\"}"));
    EXPECT_EQ(named["Error Code"], -9990);
    EXPECT_EQ(named["Error Description"], "The request member 'participant_name' is longer than 199 bytes");
    EXPECT_EQ(json::parse(request(R"({"Command":"set_participant_name","room_id":0,"participant_id":3,)"
                                  R"("participant_name":")" +
                                  long_name.substr(1) + "\"}"))["Status"],
              "OK");
    EXPECT_EQ(json::parse(request(R"({"Command":"get_participant_name","room_id":0,"participant_id":3})"))["name"],
              long_name.substr(1));

    // A null broadcast pointer is never written through.
    EXPECT_EQ(json::parse(server->handle_request(R"({"Command":"custom_event"})", nullptr))["Status"], "OK");
    // This command would change state and be flagged for broadcast, yet with a null pointer the
    // reply is still OK and nothing is written.
    EXPECT_EQ(json::parse(server->handle_request(
                  R"({"Command":"set_participant_state","participant_id":3,"room_id":0,"control_to_edit":2,"value":0})",
                  nullptr))["Status"],
              "OK");
}

}  // namespace

#endif  // VLM_WITH_DISPATCHER
