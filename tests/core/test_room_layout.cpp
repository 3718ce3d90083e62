/*
 * Checks how room layouts are read from JSON and how seats are placed. The first tests work on
 * single vellamund_room_layout objects; the later ones read whole Room Configuration documents
 * through vellamund_library. A layout gives each seat number a position and a heading toward its
 * centre, repeats or shifts its seats for numbers beyond its count depending on stacking, and
 * collects default control states. Reading problems are logged at ERROR and leave the layout with
 * whatever was read. read_document runs the strict start-up on a file written into a
 * vellamund_temp_folder and gathers the code, layout names, default name and error lines. The last
 * tests drive rooms through the C API on a layout without seats, and check the nesting and size
 * limits applied before parsing.
 */
#include "../engine_test_configurations.h"
#include "base/vellamund_exception.h"
#include "core/vellamund_library.h"
#include "core/vellamund_room_layout.h"
#include "vellamund_log_capture.h"
#include "vellamund_temp_folder.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// Builds a closed layout, id 4, around the origin, with seat 1 at (0,0,-100) and seat 2 at
// (100,0,0). stackDelta is added only when stacking is refused, the one case that needs it.
json two_seat_layout(bool stacking) {
    json layout = {{"id", 4},
                   {"desc", "two seats"},
                   {"allowParticipantStacking", stacking},
                   {"openRoom", false},
                   {"centerPoint", {{"x", 0}, {"y", 0}, {"z", 0}}},
                   {"seats", json::array({{{"x", 0}, {"y", 0}, {"z", -100}}, {{"x", 100}, {"y", 0}, {"z", 0}}})}};
    if (!stacking) layout["stackDelta"] = 50;
    return layout;
}

// Compares each field on its own line, so a failure names the field that differs.
void expect_seat(const vlm_seat& seat, const vlm_seat& expected) {
    EXPECT_EQ(seat.seat_id, expected.seat_id);
    EXPECT_EQ(seat.x, expected.x);
    EXPECT_EQ(seat.y, expected.y);
    EXPECT_EQ(seat.z, expected.z);
    EXPECT_EQ(seat.azimuth_heading, expected.azimuth_heading);
    EXPECT_EQ(seat.elevation_heading, expected.elevation_heading);
}

TEST(RoomLayout, HeadingTowardTheCentre) {
    // The fallback layout is used only for its centre; every expected value below treats that
    // centre as the origin.
    const vellamund_room_layout layout("fallback",
                                       vellamund_fallback_room_layout_document()["room_list"]["fallback_layout"]);
    struct row {
        vlm_position seat;
        int azimuth;
        int elevation;
    };
    // A seat on +x turns -90 to face the centre, one on -x turns +90 and one on +z turns 180.
    // Fractions are dropped rather than rounded: (30,0,-100) gives atan(30/100) ≈ 16.7, stored as
    // -16, and (0,-50,-100) gives an elevation of atan(50/100) ≈ 26.6, stored as 26. A seat below
    // the centre (negative y) looks up. Straight above or below gives ±90 with azimuth 0, and a
    // seat on the centre gets 0,0.
    const row cases[] = {
        {{0, 0, -100}, 0, 0},     {{100, 0, 0}, -90, 0},   {{-100, 0, 0}, 90, 0},   {{0, 0, 100}, 180, 0},
        {{100, 0, 100}, -135, 0}, {{30, 0, -100}, -16, 0}, {{0, -50, -100}, 0, 26}, {{100, -100, 0}, -90, 45},
        {{0, 100, 0}, 0, -90},    {{0, -100, 0}, 0, 90},   {{0, 0, 0}, 0, 0},
    };
    for (const row& entry : cases) {
        SCOPED_TRACE(testing::Message() << "(" << entry.seat.x << ", " << entry.seat.y << ", " << entry.seat.z << ")");
        const vlm_heading heading = layout.compute_heading(entry.seat);
        EXPECT_EQ(heading.azimuth_heading, entry.azimuth);
        EXPECT_EQ(heading.elevation_heading, entry.elevation);
    }
}

TEST(RoomLayout, SeatNumbersWithAndWithoutStacking) {
    vellamund_log_capture capture;
    const vellamund_room_layout shifted("shifted", two_seat_layout(false));
    const vellamund_room_layout stacked("stacked", two_seat_layout(true));
    // Both layouts are read without a single log line.
    EXPECT_TRUE(capture.lines.empty());
    ASSERT_EQ(shifted.get_seat_count(), 2);
    struct row {
        const vellamund_room_layout* layout;
        int number;
        vlm_seat expected;
    };
    // Seat n uses stored seat (n - 1) % 2 + 1 on level (n - 1) / 2. Without stacking, seat 4 is
    // seat 2 moved to (100,0,50): its azimuth -90 - atan(50/100) ≈ -116.6 is stored as -116. Seat
    // 5 lands on the centre, so its heading is 0,0. Numbers 0 and -2 give an all-zero position
    // under their own id. With stacking, seats 3 and 6 reuse the positions of seats 1 and 2
    // unchanged.
    const row cases[] = {
        {&shifted, 1, {1, 0, 0, -100, 0, 0}},
        {&shifted, 2, {2, 100, 0, 0, -90, 0}},
        // One level up: 50 further along z, heading computed anew.
        {&shifted, 3, {3, 0, 0, -50, 0, 0}},
        {&shifted, 4, {4, 100, 0, 50, -116, 0}},
        {&shifted, 5, {5, 0, 0, 0, 0, 0}},
        {&shifted, 0, {0, 0, 0, 0, 0, 0}},
        {&shifted, -2, {-2, 0, 0, 0, 0, 0}},
        {&stacked, 3, {3, 0, 0, -100, 0, 0}},
        {&stacked, 6, {6, 100, 0, 0, -90, 0}},
    };
    for (const row& entry : cases) {
        SCOPED_TRACE(testing::Message() << entry.layout->get_name() << " seat " << entry.number);
        expect_seat(entry.layout->get_seat(entry.number), entry.expected);
    }
}

// Levels far up a stack stop at the edge of the int coordinate range instead
// of wrapping around to the opposite side of the room.
TEST(RoomLayout, StackedSeatsStopAtTheEdgeOfTheCoordinateRange) {
    struct row {
        int stack_delta;
        int number;
        vlm_seat expected;
    };
    // With stackDelta 1000000000, seat 3 is seat 1 one level up: -100 + 1000000000 = 999999900,
    // now on +z and so facing 180. Seat 5 is two levels up, at 1999999900. Seat 7 would need -100
    // + 3000000000, beyond INT_MAX, so z stops at INT_MAX, and seat INT_MAX stops there too.
    // Negative deltas stop at INT_MIN and face 0. For delta INT_MIN and seat INT_MAX - 1, (INT_MAX
    // - 2) % 2 = 1 picks seat 2, so x is 100 and z stops at INT_MIN.
    const row cases[] = {
        {1000000000, 3, {3, 0, 0, 999999900, 180, 0}},
        {1000000000, 5, {5, 0, 0, 1999999900, 180, 0}},
        {1000000000, 7, {7, 0, 0, INT_MAX, 180, 0}},
        {1000000000, INT_MAX, {INT_MAX, 0, 0, INT_MAX, 180, 0}},
        {-1000000000, 5, {5, 0, 0, -2000000100, 0, 0}},
        {-1000000000, 7, {7, 0, 0, INT_MIN, 0, 0}},
        {INT_MIN, INT_MAX - 1, {INT_MAX - 1, 100, 0, INT_MIN, 0, 0}},
    };
    for (const row& entry : cases) {
        SCOPED_TRACE(testing::Message() << "stackDelta " << entry.stack_delta << " seat " << entry.number);
        json layout_json = two_seat_layout(false);
        layout_json["stackDelta"] = entry.stack_delta;
        const vellamund_room_layout layout("far", layout_json);
        expect_seat(layout.get_seat(entry.number), entry.expected);
    }
}

TEST(RoomLayout, FallbackLayout) {
    const json document = vellamund_fallback_room_layout_document();
    const vellamund_room_layout layout("fallback_layout", document["room_list"]["fallback_layout"]);
    // The fallback layout is open, allows stacking and has one seat at the origin, so any seat
    // number, 5 included, maps to that position under its own id.
    EXPECT_EQ(layout.get_id(), 1);
    EXPECT_TRUE(layout.is_open_room());
    EXPECT_TRUE(layout.allows_participant_stacking());
    EXPECT_EQ(layout.get_seat_count(), 1);
    expect_seat(layout.get_seat(1), {1, 0, 0, 0, 0, 0});
    expect_seat(layout.get_seat(5), {5, 0, 0, 0, 0, 0});
    // The built-in document must serialise to exactly engine_test::fallback_layout_text.
    EXPECT_EQ(document.dump(), engine_test::fallback_layout_text);
}

TEST(RoomLayout, ReadingMessagesAndWhatIsKept) {
    struct row {
        const char* title;
        std::string layout_json;
        std::vector<std::string> errors;
        int seats;
        bool open_room;
    };
    // Prefix of the line logged when reading a layout stops on a JSON exception; the library's
    // exception text follows it.
    const std::string failure = "\n Failed to initialize room layout because: ";
    const std::string base = R"("id": 2, "desc": "d", "openRoom": true, "centerPoint": {"x": 0, "y": 0, "z": 0})";
    // Presence checks log one line per missing key before any value is read. Reading then stops at
    // the first failure and logs its exception text: with every key missing, six lines come first
    // and then the failure on 'id'. Whenever reading stopped, is_open_room is false, even where
    // the text gives true. A seat without all coordinates only drops that seat and keeps the rest.
    const row cases[] = {
        {"stacking allowed without stackDelta",
         "{" + base + R"(, "allowParticipantStacking": true, "seats": [{"x": 1, "y": 0, "z": 0}]})",
         {},
         1,
         true},
        {"stacking refused without stackDelta",
         "{" + base + R"(, "allowParticipantStacking": false, "seats": [{"x": 1, "y": 0, "z": 0}]})",
         {"A Room in the Room Configuration file is missing its 'stackDelta' property",
          failure + "[json.exception.out_of_range.403] key 'stackDelta' not found."},
         0,
         false},
        {"seat without all coordinates",
         "{" + base +
             R"(, "allowParticipantStacking": true, "seats": [{"x": 1, "y": 0, "z": 0},)"
             R"( {"x": 2}, {"x": 3, "y": 0, "z": 0}]})",
         {"A Seat in the Room Configuration file does not have all the 'x', 'y', and / or 'z' "
          "properties"},
         2,
         true},
        {"every key missing",
         "{}",
         {"A Room in the Room Configuration file is missing its 'id' property",
          "A Room in the Room Configuration file is missing its 'desc' property",
          "A Room in the Room Configuration file is missing its 'allowParticipantStacking' "
          "property",
          "A Room in the Room Configuration file is missing its 'openRoom' property",
          "A Room in the Room Configuration file is missing its 'centerPoint' property",
          "A Room in the Room Configuration file is missing its 'seats' property",
          failure + "[json.exception.out_of_range.403] key 'id' not found."},
         0,
         false},
        {"centre point without z",
         R"({"id": 2, "desc": "d", "openRoom": true, "allowParticipantStacking": true,)"
         R"( "centerPoint": {"x": 0, "y": 0}, "seats": []})",
         {"A Room in the Room Configuration file is missing its 'x','y','z' for the "
          "'centerPoint' property",
          failure + "[json.exception.out_of_range.403] key 'z' not found."},
         0,
         false},
        {"open room flag given as a number",
         "{" + std::string(R"("id": 2, "desc": "d", "openRoom": 1, "allowParticipantStacking": true,)"
                           R"( "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": []})"),
         {failure + "[json.exception.type_error.302] type must be boolean, but is number."},
         0,
         false},
    };
    for (const row& entry : cases) {
        SCOPED_TRACE(entry.title);
        vellamund_log_capture capture;
        const vellamund_room_layout layout("room", json::parse(entry.layout_json));
        EXPECT_EQ(capture.texts(VLM_LOG_ERROR), entry.errors);
        // lines counts the lines of every captured level, so equal sizes mean nothing beyond the
        // listed errors was logged.
        EXPECT_EQ(capture.lines.size(), entry.errors.size());
        EXPECT_EQ(layout.get_seat_count(), entry.seats);
        EXPECT_EQ(layout.is_open_room(), entry.open_room);
    }
}

TEST(RoomLayout, SeatIdsCountStoredSeatsAndNumbersReadAsInt) {
    vellamund_log_capture capture;
    // id 7.9 and stackDelta true are read as int, giving 7 and 1, and the seat {"x": 2} is
    // skipped.
    const vellamund_room_layout layout("room", json::parse(R"({"id": 7.9, "desc": "d", "openRoom": false,
            "allowParticipantStacking": false, "stackDelta": true,
            "centerPoint": {"x": 0, "y": 0, "z": 0},
            "seats": [{"x": 1, "y": 0, "z": 0}, {"x": 2}, {"x": 3, "y": 0, "z": -2.5}]})"));
    EXPECT_EQ(layout.get_id(), 7);
    EXPECT_EQ(layout.get_stack_delta(), 1);
    // Seat numbers count stored seats, not array entries. After the skip, seat 2 is the third
    // entry: z -2.5 is read as -2, and its azimuth -atan(3/2) ≈ -56.3 is stored as -56.
    ASSERT_EQ(layout.get_seat_count(), 2);
    expect_seat(layout.get_seat(2), {2, 3, 0, -2, -56, 0});
}

TEST(RoomLayout, DefaultStates) {
    vellamund_log_capture capture;
    // The lower-case master gain key is accepted, so names match regardless of case; a true value
    // is kept as 1.
    const vellamund_room_layout layout("room", json::parse(R"({"id": 1, "desc": "d", "openRoom": true,
            "allowParticipantStacking": true, "centerPoint": {"x": 0, "y": 0, "z": 0},
            "seats": [{"x": 0, "y": 0, "z": 0}],
            "defaultStates": {"VLM_CONTROL_MIXING_3D_ENABLE": 1, "NOT_A_CONTROL": 5,
                              "vlm_control_master_gain": 40, "VLM_CONTROL_ANC_ENABLE": true}})"));
    const auto& states = layout.get_default_states();
    // Three of the four keys are kept; the unknown one is logged at ERROR and dropped.
    EXPECT_EQ(states.size(), 3u);
    EXPECT_EQ(states.at(VLM_CONTROL_MIXING_3D_ENABLE), 1);
    EXPECT_EQ(states.at(VLM_CONTROL_MASTER_GAIN), 40);
    EXPECT_EQ(states.at(VLM_CONTROL_ANC_ENABLE), 1);
    EXPECT_EQ(capture.texts(VLM_LOG_ERROR),
              std::vector<std::string>{"A Room in the Room Configuration file has an invalid default state of "
                                       "NOT_A_CONTROL"});

    // Applied in ascending control id, whatever the map's own order.
    struct recorder {
        std::vector<std::pair<int, int>> calls;
        void set_control(int control, int value) { calls.emplace_back(control, value); }
    } participant;
    // The recorder has nothing but set_control, which is all apply_default_states needs here; id
    // 14 carries master gain's 40.
    layout.apply_default_states(participant);
    const std::vector<std::pair<int, int>> expected = {{3, 1}, {8, 1}, {14, 40}};
    EXPECT_EQ(participant.calls, expected);
}

TEST(RoomLayout, DefaultStateKeysMustBeExactlyAControlName) {
    // A key that only begins with a control name (a NUL inside cuts the C
    // text there) names no control: it is refused like any unknown name,
    // and the log line shows the whole key, escaped.
    vellamund_log_capture capture;
    // All three keys are refused: a NUL inside or at the end, or a trailing newline, stops the key
    // from matching.
    const vellamund_room_layout layout("room", json::parse(R"({"id": 1, "desc": "d", "openRoom": true,
            "allowParticipantStacking": true, "centerPoint": {"x": 0, "y": 0, "z": 0},
            "seats": [{"x": 0, "y": 0, "z": 0}],
            "defaultStates": {"VLM_CONTROL_MUTE_ENABLE\u0000junk": 1, "VLM_CONTROL_ANC_ENABLE\u0000": 1,
                              "VLM_CONTROL_MASTER_GAIN\n": 40}})"));
    EXPECT_TRUE(layout.get_default_states().empty());
    const std::string message = "A Room in the Room Configuration file has an invalid default state of ";
    // Errors follow the keys' sorted order, not the order in which they were written, and show NUL
    // as \x00 and a newline as \n.
    EXPECT_EQ(capture.texts(VLM_LOG_ERROR),
              (std::vector<std::string>{message + "VLM_CONTROL_ANC_ENABLE\\x00", message + "VLM_CONTROL_MASTER_GAIN\\n",
                                        message + "VLM_CONTROL_MUTE_ENABLE\\x00junk"}));
}

// Reads a document through the strict start-up and reports the outcome.
struct document_result {
    // Stays VLM_ERROR_NONE when the start-up throws nothing.
    int code = VLM_ERROR_NONE;
    std::vector<std::string> layout_names;
    std::string default_name;
    std::vector<std::string> errors;
};

// Captures ERROR lines over the whole start-up, including those logged before a throw, and returns
// them whether or not the library was built.
document_result read_document(const std::string& path) {
    document_result result;
    vellamund_log_capture capture(VLM_LOG_ERROR);
    vlm_library_configuration config{48000, 480, 2, false, 1};
    try {
        // The strict start-up throws vellamund_exception on a refused document; the library object
        // is destroyed at the end of the try block.
        vellamund_library library(path.c_str(), nullptr, config, vellamund_start_up::strict);
        for (const auto& layout : library.get_room_layouts()) {
            result.layout_names.push_back(layout->get_name());
        }
        result.default_name = library.get_default_room_layout()->get_name();
    } catch (const vellamund_exception& failure) {
        // On a throw nothing was listed, so layout_names and default_name stay empty.
        result.code = failure.get_code();
    }
    result.errors = capture.texts(VLM_LOG_ERROR);
    return result;
}

// A closed layout with stacking allowed and a single seat at (0,0,-100), under the given id.
std::string layout_text(int id) {
    return R"({"id": )" + std::to_string(id) +
           R"(, "desc": "d", "openRoom": false, "allowParticipantStacking": true,
              "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": [{"x": 0, "y": 0, "z": -100}]})";
}

TEST(RoomLayoutDocument, Cases) {
    vellamund_temp_folder folder;
    // Start-up gets the document path but no websocket file, so even an accepted document logs
    // this ERROR line first.
    const std::string websocket_line =
        "The library will work properly except vlm_enable_websockets and "
        "vlm_send_custom_websocket_event.";
    struct row {
        const char* title;
        std::string content;
        int code;
        std::vector<std::string> layouts;
        std::string default_name;
        std::string first_error;
    };
    // "b" (id 2) is written before "a" (id 1), so the listing below shows it does not follow file
    // order.
    const std::string ab = R"("room_list": {"b": )" + layout_text(2) + R"(, "a": )" + layout_text(1) + "}";
    // Layouts are listed in name order. Text after the closing brace is not read. A top-level
    // array gets the missing room_list message rather than a type message. Invalid JSON logs the
    // path with a fixed sentence instead of the parser's text.
    const row cases[] = {
        {"layouts in key order, default listed second",
         "{\"default\": \"b\", " + ab + "}",
         VLM_ERROR_NONE,
         {"a", "b"},
         "b",
         websocket_line},
        {"text after the value is not examined",
         "{\"default\": \"a\", " + ab + "} trailing",
         VLM_ERROR_NONE,
         {"a", "b"},
         "a",
         websocket_line},
        {"missing room_list",
         R"({"default": "a"})",
         VLM_ERROR_ROOM_CONFIGURATION,
         {},
         "",
         "The Room Configuration file is missing the 'room_list' property"},
        {"missing default",
         "{" + ab + "}",
         VLM_ERROR_ROOM_CONFIGURATION,
         {},
         "",
         "The Room Configuration file is missing its 'default' property"},
        {"not JSON",
         "{\"default\": ",
         VLM_ERROR_ROOM_CONFIGURATION,
         {},
         "",
         folder.path("doc.json") + " contains invalid JSON data."},
        {"top level not an object",
         "[1, 2]",
         VLM_ERROR_ROOM_CONFIGURATION,
         {},
         "",
         "The Room Configuration file is missing the 'room_list' property"},
        {"default not a string",
         "{\"default\": 1, " + ab + "}",
         VLM_ERROR_ROOM_CONFIGURATION,
         {},
         "",
         "The Room Configuration file's 'default' property must be a string"},
        {"room_list not an object",
         R"({"default": "a", "room_list": [1]})",
         VLM_ERROR_ROOM_CONFIGURATION,
         {},
         "",
         "The Room Configuration file's 'room_list' property must be an object"},
        {"default names no layout",
         "{\"default\": \"c\", " + ab + "}",
         VLM_ERROR_ROOM_CONFIGURATION,
         {},
         "",
         "The 'default' property of the Room Configuration file names no room of its "
         "'room_list'"},
    };
    for (const row& entry : cases) {
        SCOPED_TRACE(entry.title);
        const std::string path = folder.write("doc.json", entry.content);
        const document_result result = read_document(path);
        EXPECT_EQ(result.code, entry.code);
        EXPECT_EQ(result.layout_names, entry.layouts);
        EXPECT_EQ(result.default_name, entry.default_name);
        // Every case logs at least one ERROR line, which is the websocket line when the document
        // is accepted.
        ASSERT_FALSE(result.errors.empty());
        EXPECT_EQ(result.errors.front(), entry.first_error);
        if (entry.code != VLM_ERROR_NONE) {
            // The parser's text (which quotes the file) never reaches the log.
            for (const std::string& line : result.errors) {
                EXPECT_EQ(line.find("json.exception.parse_error"), std::string::npos) << line;
            }
        }
    }
}

// Problems inside a layout never fail the document, also when they leave the
// layout without a seat: it is listed with what was read.
TEST(RoomLayoutDocument, LayoutsWithoutASeatAreListed) {
    vellamund_temp_folder folder;
    struct row {
        const char* title;
        std::string layout;
        bool open_room;
        std::string first_error;
    };
    // Lacks openRoom, stacking and seats, which each case below adds.
    const std::string head = R"({"id": 7, "desc": "d", "centerPoint": {"x": 0, "y": 0, "z": 0}, )";
    // Each case leaves layout 7 without a seat. The empty seat list logs no layout error, so its
    // first line is the websocket one. Where reading stopped on the missing stackDelta, openRoom
    // reads false though the text gives true.
    const row cases[] = {
        {"stacking refused without stackDelta",
         head + R"("openRoom": true, "allowParticipantStacking": false, "seats": [{"x": 1, "y": 0, "z": 0}]})", false,
         "A Room in the Room Configuration file is missing its 'stackDelta' property"},
        {"empty seat list", head + R"("openRoom": true, "allowParticipantStacking": true, "seats": []})", true,
         "The library will work properly except vlm_enable_websockets and vlm_send_custom_websocket_event."},
        {"every seat skipped",
         head + R"("openRoom": false, "allowParticipantStacking": true, "seats": [{"x": 1}, {"y": 2, "z": 3}]})", false,
         "A Seat in the Room Configuration file does not have all the 'x', 'y', and / or 'z' properties"},
        {"seats missing", head + R"("openRoom": false, "allowParticipantStacking": true})", false,
         "A Room in the Room Configuration file is missing its 'seats' property"},
        {"seats not a list", head + R"("openRoom": false, "allowParticipantStacking": true, "seats": 5})", false,
         "\n Failed to initialize room layout because: [json.exception.type_error.303] incompatible "
         "ReferenceType for get_ref, actual type is number."},
    };
    for (const row& entry : cases) {
        SCOPED_TRACE(entry.title);
        const std::string path =
            folder.write("doc.json", R"({"default": "seatless", "room_list": {"seated": )" + layout_text(1) +
                                         R"(, "seatless": )" + entry.layout + "}}");
        vellamund_log_capture capture(VLM_LOG_ERROR);
        // The strict start-up succeeds: the seatless layout's problems are logged but not thrown.
        vellamund_library library(path.c_str(), nullptr, engine_test::make_configuration(), vellamund_start_up::strict);
        ASSERT_EQ(library.get_room_layouts().size(), 2u);
        // find_room_layout looks layouts up by id, and the default layout is this same object.
        const vellamund_room_layout& seatless = *library.find_room_layout(7);
        EXPECT_EQ(&seatless, library.get_default_room_layout());
        EXPECT_EQ(seatless.get_name(), "seatless");
        EXPECT_EQ(seatless.get_seat_count(), 0);
        EXPECT_EQ(seatless.is_open_room(), entry.open_room);
        EXPECT_EQ(library.find_room_layout(1)->get_seat_count(), 1);
        ASSERT_FALSE(capture.lines.empty());
        EXPECT_EQ(capture.lines.front().text, entry.first_error);
    }
}

vlm_seat seat_in_room(vlm_handle handle, int participant_id) {
    // If the call fails, the failure is recorded and the zeroed seat is still returned.
    vlm_seat seat{};
    EXPECT_EQ(vlm_get_participant_seat(handle, 0, participant_id, &seat), VLM_ERROR_NONE);
    return seat;
}

// A document with a closed two-seat layout (id 1) and a closed layout whose
// reading stopped before its seats (id 2); `default_name` picks one.
std::string seated_and_seatless_document(const std::string& default_name) {
    // The seatless layout refuses stacking without a stackDelta, so reading stops before its seat
    // is stored.
    return R"({"default": ")" + default_name + R"(", "room_list": {
        "seated": {"id": 1, "desc": "d", "openRoom": false, "allowParticipantStacking": true,
                   "centerPoint": {"x": 0, "y": 0, "z": 0},
                   "seats": [{"x": 0, "y": 0, "z": -100}, {"x": 100, "y": 0, "z": 0}]},
        "seatless": {"id": 2, "desc": "d", "openRoom": false, "allowParticipantStacking": false,
                     "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": [{"x": 0, "y": 0, "z": -100}]}}})";
}

// Starts a library on that document with `default_name` as its default layout
// and puts talkers 1 ("a") and 2 ("b") in room 0.
void start_with_two_talkers(vellamund_temp_folder& folder, const std::string& default_name, vlm_handle* handle) {
    const std::string path = folder.write(default_name + ".json", seated_and_seatless_document(default_name));
    vlm_error_code code = 0;
    *handle = vlm_initialize_library(path.c_str(), nullptr, engine_test::make_configuration(), &code);
    // An ASSERT inside a void helper only returns from the helper; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so the test stops as well.
    ASSERT_NE(*handle, nullptr);
    ASSERT_EQ(vlm_create_room(*handle, 0), VLM_ERROR_NONE);
    const vlm_participant_configuration talker = engine_test::participant(48000, 1, VLM_PARTICIPANT_REGULAR);
    ASSERT_EQ(vlm_add_participant(*handle, 0, 1, "a", talker), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(*handle, 0, 2, "b", talker), VLM_ERROR_NONE);
}

// A room on a layout without seats keeps everyone unseated at the origin and
// refuses seat requests; changing to a seated layout seats everyone again.
TEST(RoomLayoutDocument, RoomsOnALayoutWithoutSeats) {
    vellamund_temp_folder folder;
    vellamund_log_capture capture(VLM_LOG_WARNING);
    const vlm_participant_configuration talker{48000, 1, VLM_PARTICIPANT_REGULAR};
    {
        SCOPED_TRACE("changing to the seatless layout");
        vlm_handle handle = nullptr;
        ASSERT_NO_FATAL_FAILURE(start_with_two_talkers(folder, "seated", &handle));
        // On the seated layout talkers are seated in join order, so talker 2 holds seat 2.
        ASSERT_EQ(seat_in_room(handle, 2).seat_id, 2);

        // Layout 2 has no seat. The two talkers lose theirs, and talker 3, who joins afterwards,
        // gets none either. All sit at the origin with id -1 and zero heading.
        ASSERT_EQ(vlm_set_room_layout(handle, 0, 2), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_add_participant(handle, 0, 3, "c", talker), VLM_ERROR_NONE);
        for (int id : {1, 2, 3}) {
            SCOPED_TRACE(id);
            expect_seat(seat_in_room(handle, id), {-1, 0, 0, 0, 0, 0});
        }
        int azimuth = -1, elevation = -1, distance = -1;
        ASSERT_EQ(vlm_get_participant_spherical(handle, 0, 1, 2, &azimuth, &elevation, &distance), VLM_ERROR_NONE);
        // Both talkers sit at the origin, so they are 0 apart.
        EXPECT_EQ(distance, 0);

        // Seat 0 gets the same warning as the numbers the layout lacks, and each refusal leaves
        // talker 1 unseated.
        for (int seat_number : {1, 2, 0}) {
            SCOPED_TRACE(seat_number);
            capture.lines.clear();
            EXPECT_EQ(vlm_set_participant_seat(handle, 0, 1, seat_number), VLM_ERROR_INVALID_VALUE);
            EXPECT_EQ(capture.texts(VLM_LOG_WARNING),
                      std::vector<std::string>{"seat index " + std::to_string(seat_number) +
                                               " does not exist in room layout 2."});
            EXPECT_EQ(seat_in_room(handle, 1).seat_id, -1);
        }

        // Back on layout 1 every talker is seated again by join order; with stacking, talker 3's
        // seat 3 takes seat 1's position (0,0,-100).
        ASSERT_EQ(vlm_set_room_layout(handle, 0, 1), VLM_ERROR_NONE);
        expect_seat(seat_in_room(handle, 1), {1, 0, 0, -100, 0, 0});
        expect_seat(seat_in_room(handle, 2), {2, 100, 0, 0, -90, 0});
        expect_seat(seat_in_room(handle, 3), {3, 0, 0, -100, 0, 0});
        ASSERT_EQ(vlm_get_participant_spherical(handle, 0, 1, 2, &azimuth, &elevation, &distance), VLM_ERROR_NONE);
        // The distance from (0,0,-100) to (100,0,0) is √(100² + 100²) ≈ 141.4, reported as 141.
        EXPECT_EQ(distance, 141);
        EXPECT_EQ(vlm_destroy_library(handle), VLM_ERROR_NONE);
    }
    {
        SCOPED_TRACE("seatless default layout");
        vlm_handle handle = nullptr;
        // With the seatless layout as default, talkers join unseated and seat requests are refused
        // from the start.
        ASSERT_NO_FATAL_FAILURE(start_with_two_talkers(folder, "seatless", &handle));
        expect_seat(seat_in_room(handle, 1), {-1, 0, 0, 0, 0, 0});
        expect_seat(seat_in_room(handle, 2), {-1, 0, 0, 0, 0, 0});
        EXPECT_EQ(vlm_set_participant_seat(handle, 0, 2, 1), VLM_ERROR_INVALID_VALUE);
        EXPECT_EQ(vlm_destroy_library(handle), VLM_ERROR_NONE);
    }
}

// Builds `levels` nested empty arrays; 2 gives "[[]]".
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Nesting and size are limited before the document is parsed (writing or
// copying a deeply nested value recurses once per level). The strict start-up
// refuses such a file, the lenient one falls back.
TEST(RoomLayoutDocument, NestingAndSizeLimits) {
    vellamund_temp_folder folder;
    const std::string valid = R"({"default": "a", "room_list": {"a": )" + layout_text(1) + "}";
    const std::size_t limit = vellamund_room_layout_max_file_size;
    const std::string deep_line = " is nested deeper than 32 levels.";
    const std::string size_line = " is larger than 4194304 bytes.";
    struct row {
        const char* title;
        std::string content;
        std::string refusal;  // empty: read
    };
    // Brackets inside strings are not counted, and nothing after the first complete value is
    // checked. 200000 unclosed objects are refused as too deep, not as invalid JSON, since depth
    // is checked first. valid + "}" is valid.size() + 1 bytes, so limit - valid.size() - 1 spaces
    // make the file exactly limit bytes, and one more space makes it limit + 1.
    const row cases[] = {
        // The top-level object is level 1.
        {"32 levels", valid + R"(, "extra": )" + nested_arrays(31) + "}", ""},
        {"33 levels", valid + R"(, "extra": )" + nested_arrays(32) + "}", deep_line},
        {"200000 nested arrays in a member", valid + R"(, "extra": )" + nested_arrays(200000) + "}", deep_line},
        {"200000 nested arrays", nested_arrays(200000), deep_line},
        {"200000 unclosed objects", std::string(200000, '{'), deep_line},
        {"brackets inside strings", valid + R"(, "extra": "\"[[[{{{)" + std::string(100, '[') + R"("})", ""},
        {"nesting after the value", valid + "}" + nested_arrays(200000), ""},
        {"exactly the size limit", valid + "}" + std::string(limit - valid.size() - 1, ' '), ""},
        {"one byte above the size limit", valid + "}" + std::string(limit - valid.size(), ' '), size_line},
    };
    for (const row& entry : cases) {
        SCOPED_TRACE(entry.title);
        const std::string path = folder.write("doc.json", entry.content);
        {
            const document_result result = read_document(path);
            if (entry.refusal.empty()) {
                EXPECT_EQ(result.code, VLM_ERROR_NONE);
                EXPECT_EQ(result.default_name, "a");
            } else {
                EXPECT_EQ(result.code, VLM_ERROR_ROOM_CONFIGURATION);
                ASSERT_FALSE(result.errors.empty());
                // A refusal line names the file path followed by the reason.
                EXPECT_EQ(result.errors.front(), "The Room Configuration file " + path + entry.refusal);
            }
        }
        vellamund_log_capture capture(VLM_LOG_ERROR);
        // The lenient start-up does not throw on the same file; a refused document leaves
        // fallback_layout as the default.
        vellamund_library lenient(path.c_str(), nullptr, engine_test::make_configuration(),
                                  vellamund_start_up::lenient);
        EXPECT_EQ(lenient.get_default_room_layout()->get_name(), entry.refusal.empty() ? "a" : "fallback_layout");
    }
}

TEST(RoomLayoutDocument, StoredTextIsCompactAndSorted) {
    vellamund_temp_folder folder;
    // Keys are given out of order, with a non-ASCII layout name and an extra top-level member.
    const std::string path = folder.write("doc.json", "{\"room_list\": {\"z\u00e9\": " + layout_text(3) +
                                                          "}, \"extra\": [1, 2.5], \"default\": \"z\u00e9\"}");
    vellamund_log_capture capture(VLM_LOG_ERROR);
    vellamund_library library(path.c_str(), nullptr, engine_test::make_configuration(), vellamund_start_up::strict);
    // The stored text has no spaces and its keys sorted at every level. It keeps the extra member
    // and 2.5, and keeps the non-ASCII name as UTF-8 rather than escaping it.
    EXPECT_EQ(std::string(library.get_json_all_room_layouts()),
              "{\"default\":\"z\u00e9\",\"extra\":[1,2.5],\"room_list\":{\"z\u00e9\":{"
              "\"allowParticipantStacking\":true,\"centerPoint\":{\"x\":0,\"y\":0,\"z\":0},"
              "\"desc\":\"d\",\"id\":3,\"openRoom\":false,\"seats\":[{\"x\":0,\"y\":0,"
              "\"z\":-100}]}}}");
    // The layout's name is its room_list key, non-ASCII characters included.
    EXPECT_EQ(library.find_room_layout(3)->get_name(), "z\u00e9");
}

}  // namespace
