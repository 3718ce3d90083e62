// Rooms, participants, seats, positions, controls and events through the C
// interface.
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_capi_helpers.h"

using namespace engine_test;

namespace {

constexpr int regular = VLM_PARTICIPANT_REGULAR;
constexpr int source_only = VLM_PARTICIPANT_SOURCE_ONLY;
constexpr int listener_only = VLM_PARTICIPANT_LISTENER_ONLY;

// Fetches a participant's seat and records a non-fatal failure if the call is refused; EXPECT is
// used because ASSERT cannot return a value. On failure the zero-initialised seat comes back, so
// the caller's comparisons fail too instead of reading stale fields.
vlm_seat seat_of(vlm_handle h, int room, int id) {
    vlm_seat seat{};
    EXPECT_EQ(vlm_get_participant_seat(h, room, id, &seat), VLM_ERROR_NONE);
    return seat;
}

// Compares each of the six fields separately, so a mismatch names the exact field that differs.
// The arguments go id, position x/y/z, then azimuth and elevation heading.
void expect_seat(const vlm_seat& s, int id, int x, int y, int z, int azimuth, int elevation) {
    EXPECT_EQ(s.seat_id, id);
    EXPECT_EQ(s.x, x);
    EXPECT_EQ(s.y, y);
    EXPECT_EQ(s.z, z);
    EXPECT_EQ(s.azimuth_heading, azimuth);
    EXPECT_EQ(s.elevation_heading, elevation);
}

// The closed layout has three seats. Joins fill them in arrival order, and the fourth joiner gets
// stacked id 4, which carries seat 1's coordinates. After participant 2 leaves, the next joiner
// takes the freed seat 2 rather than a further stacked copy, so the count stays at four.
TEST(EngineRooms, ClosedLayoutSeatsInOrderStacksAndReusesFreedSeats) {
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_room_layout(lib, 0, closed_layout), VLM_ERROR_NONE);
    for (int id = 1; id <= 4; ++id) {
        ASSERT_EQ(vlm_add_participant(lib, 0, id, "p", participant(48000, 1, regular)), VLM_ERROR_NONE);
    }
    // Seat 1 sits at z = -100 facing azimuth 0. Seats 2 and 3 sit at x = +100 and x = -100 with
    // headings -90 and 90, so every seat faces the centre.
    expect_seat(seat_of(lib, 0, 1), 1, 0, 0, -100, 0, 0);
    expect_seat(seat_of(lib, 0, 2), 2, 100, 0, 0, -90, 0);
    expect_seat(seat_of(lib, 0, 3), 3, -100, 0, 0, 90, 0);
    expect_seat(seat_of(lib, 0, 4), 4, 0, 0, -100, 0, 0);  // stacked on seat 1

    // Leaving frees seat 2, and the lowest free seat is preferred over stacking: participant 5
    // gets 2, not 5.
    ASSERT_EQ(vlm_remove_participant(lib, 0, 2), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 5, "p", participant(48000, 1, regular)), VLM_ERROR_NONE);
    EXPECT_EQ(seat_of(lib, 0, 5).seat_id, 2);

    int count = 0;
    ASSERT_EQ(vlm_get_participant_count(lib, 0, &count), VLM_ERROR_NONE);
    EXPECT_EQ(count, 4);
}

// Requests outside the layout are refused without moving anyone. A request for a taken seat yields
// a stacked copy, while a request for a free seat is granted as given. Positioning is refused in a
// closed room and leaves the seat alone.
TEST(EngineRooms, SeatRequestsFollowTheLayout) {
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_room_layout(lib, 0, closed_layout), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 1, "a", participant(48000, 1, regular)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 2, "b", participant(48000, 1, regular)), VLM_ERROR_NONE);

    // Ids 0, -1 and 4 lie outside base seats 1..3. Id 4 is refused even though the engine itself
    // hands out stacked ids such as 4 and 5, so only base seats can be asked for.
    for (int bad : {0, -1, 4}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(vlm_set_participant_seat(lib, 0, 1, bad), VLM_ERROR_INVALID_VALUE);
        // A refused request leaves participant 1 in the seat it already had.
        EXPECT_EQ(seat_of(lib, 0, 1).seat_id, 1);
    }
    // Seat 2 is taken, so its stacked copy 2 + 3 is given.
    ASSERT_EQ(vlm_set_participant_seat(lib, 0, 1, 2), VLM_ERROR_NONE);
    // The stacked copy keeps seat 2's coordinates and heading, so participant 1 now shares the
    // spot where participant 2 sits.
    expect_seat(seat_of(lib, 0, 1), 5, 100, 0, 0, -90, 0);
    // Asking for the seat one already holds (as a stacked copy) changes nothing.
    ASSERT_EQ(vlm_set_participant_seat(lib, 0, 1, 2), VLM_ERROR_NONE);
    EXPECT_EQ(seat_of(lib, 0, 1).seat_id, 5);
    // Seat 3 has no occupant, so it is granted directly as id 3.
    ASSERT_EQ(vlm_set_participant_seat(lib, 0, 1, 3), VLM_ERROR_NONE);
    EXPECT_EQ(seat_of(lib, 0, 1).seat_id, 3);

    // Positioning is for open rooms only.
    EXPECT_EQ(vlm_set_participant_position(lib, 0, 1, vlm_position{1, 2, 3}, vlm_heading{0, 0}),
              VLM_ERROR_INVALID_CONTROL);
    EXPECT_EQ(seat_of(lib, 0, 1).seat_id, 3);
}

// The default layout is open, so a newcomer reports seat id -1 at the origin with zero heading. A
// free position is stored and read back exactly, and the seat query mirrors it. Headings must lie
// within azimuth -180..180 and elevation -90..90; the accepted {180, -90} shows both bounds are
// inclusive.
TEST(EngineRooms, OpenRoomPositionsAndHeadings) {
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 1, "a", participant(48000, 1, regular)), VLM_ERROR_NONE);
    // Seat id -1 marks a participant that is placed freely rather than seated.
    expect_seat(seat_of(lib, 0, 1), -1, 0, 0, 0, 0, 0);

    ASSERT_EQ(vlm_set_participant_position(lib, 0, 1, vlm_position{10, -20, 30}, vlm_heading{180, -90}),
              VLM_ERROR_NONE);
    vlm_position p{};
    vlm_heading h{};
    ASSERT_EQ(vlm_get_participant_position(lib, 0, 1, &p, &h), VLM_ERROR_NONE);
    EXPECT_EQ(p.x, 10);
    EXPECT_EQ(p.y, -20);
    EXPECT_EQ(p.z, 30);
    EXPECT_EQ(h.azimuth_heading, 180);
    EXPECT_EQ(h.elevation_heading, -90);
    expect_seat(seat_of(lib, 0, 1), -1, 10, -20, 30, 180, -90);

    struct heading_case {
        int azimuth, elevation;
    };
    // Each case is exactly one step past one bound, with the other angle held at 0.
    for (heading_case bad : {heading_case{181, 0}, heading_case{0, 91}, heading_case{-181, 0}, heading_case{0, -91}}) {
        // The trace key is azimuth × 1000 + elevation, which tells the four cases apart: {181, 0}
        // gives 181000 and {0, 91} gives 91.
        SCOPED_TRACE(bad.azimuth * 1000 + bad.elevation);
        EXPECT_EQ(vlm_set_participant_position(lib, 0, 1, vlm_position{0, 0, 0},
                                               vlm_heading{bad.azimuth, bad.elevation}),
                  VLM_ERROR_INVALID_HEADING);
    }
    // A refused heading is reported before the room is looked at.
    EXPECT_EQ(vlm_set_participant_position(lib, 9, 1, vlm_position{0, 0, 0}, vlm_heading{181, 0}),
              VLM_ERROR_INVALID_HEADING);
    // None of the refused calls touched the placement made earlier.
    expect_seat(seat_of(lib, 0, 1), -1, 10, -20, 30, 180, -90);

    // A freely placed participant asking for seat 1 of the one-seat layout is seated.
    ASSERT_EQ(vlm_set_participant_seat(lib, 0, 1, 1), VLM_ERROR_NONE);
    // The seat's own coordinates and heading replace the free position. Seat 1 of the open layout
    // is at the origin facing azimuth 0.
    expect_seat(seat_of(lib, 0, 1), 1, 0, 0, 0, 0, 0);
}

// Switching to the closed layout seats participants 7, 3, 5 by the order they joined, not by id.
// Participant 3's free position at x = 500 is dropped in favour of seat 2's coordinates.
TEST(EngineRooms, ChangingFromOpenToClosedSeatsEveryoneInArrivalOrder) {
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    for (int id : {7, 3, 5}) {
        ASSERT_EQ(vlm_add_participant(lib, 0, id, "p", participant(48000, 1, regular)), VLM_ERROR_NONE);
    }
    ASSERT_EQ(vlm_set_participant_position(lib, 0, 3, vlm_position{500, 0, 0}, vlm_heading{0, 0}), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_room_layout(lib, 0, closed_layout), VLM_ERROR_NONE);
    int layout = 0;
    ASSERT_EQ(vlm_get_room_layout(lib, 0, &layout), VLM_ERROR_NONE);
    EXPECT_EQ(layout, closed_layout);
    EXPECT_EQ(seat_of(lib, 0, 7).seat_id, 1);
    EXPECT_EQ(seat_of(lib, 0, 3).seat_id, 2);
    EXPECT_EQ(seat_of(lib, 0, 5).seat_id, 3);
    expect_seat(seat_of(lib, 0, 3), 2, 100, 0, 0, -90, 0);

    // The spherical view follows the new seats: from seat 1 (facing +z) the
    // participant in seat 2 at (100, 0, 0) is 141 away, 45 degrees right.
    int azimuth = 0, elevation = 0, distance = 0;
    // Listener 7 asks about source 3. The exact distance is sqrt(100² + 100²) = 141.42, which is
    // reported as the whole number 141.
    ASSERT_EQ(vlm_get_participant_spherical(lib, 0, 7, 3, &azimuth, &elevation, &distance), VLM_ERROR_NONE);
    EXPECT_EQ(azimuth, 45);
    EXPECT_EQ(elevation, 0);
    EXPECT_EQ(distance, 141);
}

// Where a source is heard, for a listener at the origin unless given.
struct geometry_case {
    // Listener position and heading, the source position, and the azimuth, elevation and distance
    // the listener is expected to report for that source.
    vlm_position listener;
    vlm_heading heading;
    vlm_position source;
    int azimuth, elevation, distance;
};

// Places listener 1 and source 2 of room 0 (an open room) for each case in
// turn and compares what the listener's picture of the source holds.
void expect_geometry(vlm_handle lib, const std::vector<geometry_case>& cases) {
    for (const geometry_case& c : cases) {
        // The trace prints the full case, because the rows have no names of their own.
        SCOPED_TRACE(testing::Message() << "listener (" << c.listener.x << ", " << c.listener.y << ", " << c.listener.z
                                        << ") heading (" << c.heading.azimuth_heading << ", "
                                        << c.heading.elevation_heading << ") source (" << c.source.x << ", "
                                        << c.source.y << ", " << c.source.z << ")");
        ASSERT_EQ(vlm_set_participant_position(lib, 0, 1, c.listener, c.heading), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_participant_position(lib, 0, 2, c.source, vlm_heading{0, 0}), VLM_ERROR_NONE);
        int azimuth = -1, elevation = -1, distance = -1;
        // The outputs start at -1 so that a call leaving them untouched cannot pass a row that
        // expects 0.
        ASSERT_EQ(vlm_get_participant_spherical(lib, 0, 1, 2, &azimuth, &elevation, &distance), VLM_ERROR_NONE);
        EXPECT_EQ(azimuth, c.azimuth);
        EXPECT_EQ(elevation, c.elevation);
        EXPECT_EQ(distance, c.distance);
    }
}

TEST(EngineRooms, SphericalQueryMatchesTheGeometry) {
    // Axes as these rows show them: +z is ahead, +x is to the right (azimuth +90) and +y is up.
    // Fractions are cut toward zero. For example, (300, 40, 400) gives atan2(300, 400) = 36.87 →
    // 36, atan2(40, 500) = 4.57 → 4, and sqrt(251600) = 501.6 → 501. A source on the listener
    // gives 0, 0, 0. A heading of -170 turns a world azimuth of 45 into 215, which is wrapped to
    // -145.
    const std::vector<geometry_case> cases = {
        {{0, 0, 0}, {0, 0}, {0, 0, 100}, 0, 0, 100},
        {{0, 0, 0}, {0, 0}, {100, 0, 0}, 90, 0, 100},
        {{0, 0, 0}, {0, 0}, {-100, 0, 0}, -90, 0, 100},
        {{0, 0, 0}, {0, 0}, {0, 0, -100}, 180, 0, 100},
        {{0, 0, 0}, {0, 0}, {100, 0, 100}, 45, 0, 141},
        {{0, 0, 0}, {0, 0}, {0, 100, 0}, 0, 90, 100},
        {{0, 0, 0}, {0, 0}, {0, -100, 0}, 0, -90, 100},
        {{0, 0, 0}, {0, 0}, {0, 0, 0}, 0, 0, 0},
        // Elevation comes from the horizontal distance, not the x offset.
        {{0, 0, 0}, {0, 0}, {300, 40, 400}, 36, 4, 501},
        {{0, 0, 0}, {0, 0}, {1, 10, 400}, 0, 1, 400},
        {{0, 0, 0}, {0, 0}, {-100, 100, 0}, -90, 45, 141},
        {{0, 0, 0}, {90, 0}, {0, 0, 100}, -90, 0, 100},
        {{0, 0, 0}, {-170, 0}, {100, 0, 100}, -145, 0, 141},
        {{0, 0, 0}, {0, 30}, {0, 0, 100}, 0, -30, 100},
        {{0, 0, 0}, {0, 45}, {0, 100, 100}, 0, 0, 141},
        // A listener facing the centre hears a talker there straight ahead:
        // the pitch is applied after the yaw.
        {{100, -100, 0}, {-90, 45}, {0, 0, 0}, 0, 0, 141},
        {{-100, -100, 0}, {90, 45}, {0, 0, 0}, 0, 0, 141},
        {{0, 100, 100}, {180, -45}, {0, 0, 0}, 0, 0, 141},
    };
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    // Participant 1 only listens and participant 2 only talks, which covers the single direction
    // the geometry helper queries.
    ASSERT_EQ(vlm_add_participant(lib, 0, 1, "listener", participant(48000, 1, listener_only)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 2, "source", participant(48000, 1, source_only)), VLM_ERROR_NONE);
    expect_geometry(lib, cases);
    // The source-only participant hears nothing and has no 3D picture.
    int azimuth = 5, elevation = 5, distance = 5;
    // Only listening participants have a spatial picture. Asking the source-only participant about
    // anyone is refused, and the outputs preset to 5 are cleared to 0.
    EXPECT_EQ(vlm_get_participant_spherical(lib, 0, 2, 1, &azimuth, &elevation, &distance), VLM_ERROR_INVALID_VALUE);
    EXPECT_EQ(azimuth, 0);
    EXPECT_EQ(elevation, 0);
    EXPECT_EQ(distance, 0);
}

// Positions anywhere in the int range: the differences span up to 2^32 - 1
// per axis and the distance up to about 7.4e9, which is reported as INT_MAX.
// Consecutive rows change the distance, so a kept stale value shows too.
TEST(EngineRooms, SphericalQueryAtExtremePositions) {
    // These rows keep the convention above. For example, hi to lo on all three axes gives the
    // vector (-d, -d, -d): azimuth atan2(-1, -1) = -135 and elevation atan(-1/√2) = -35.26 → -35.
    // The row with two values of 2000000000 has a true distance of about 2.83e9, above INT_MAX, so
    // it reads INT_MAX. The row from -1e9 to 1e9 gives 2e9 exactly, just below INT_MAX.
    constexpr int hi = INT_MAX;
    constexpr int lo = INT_MIN;
    const std::vector<geometry_case> cases = {
        {{0, 0, 0}, {0, 0}, {0, 0, 100}, 0, 0, 100},
        {{hi, hi, hi}, {0, 0}, {lo, lo, lo}, -135, -35, hi},
        {{lo, lo, lo}, {0, 0}, {hi, hi, hi}, 45, 35, hi},
        {{0, 0, 0}, {0, 0}, {2000000000, 0, 2000000000}, 45, 0, hi},
        {{lo, 0, 0}, {0, 0}, {hi, 0, 0}, 90, 0, hi},
        {{0, 0, 0}, {0, 0}, {hi, 0, 0}, 90, 0, hi},
        {{0, 0, 0}, {0, 0}, {lo, 0, 0}, -90, 0, hi},
        {{0, 0, 0}, {0, 0}, {1000000001, 0, 0}, 90, 0, 1000000001},
        {{-1000000000, 0, 0}, {0, 0}, {1000000000, 0, 0}, 90, 0, 2000000000},
        {{0, lo, 0}, {0, 0}, {0, hi, 0}, 0, 90, hi},
        {{0, hi, 0}, {0, 0}, {0, lo, 0}, 0, -90, hi},
        {{0, 0, lo}, {0, 0}, {0, 0, hi}, 0, 0, hi},
        {{0, 0, hi}, {0, 0}, {0, 0, lo}, 180, 0, hi},
        {{0, 0, 0}, {0, 30}, {0, 0, hi}, 0, -30, hi},
        {{hi, 0, hi}, {90, 0}, {lo, 0, lo}, 135, 0, hi},
        {{5, 5, 5}, {0, 0}, {5, 5, 5}, 0, 0, 0},
    };
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 1, "listener", participant(48000, 1, listener_only)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 2, "source", participant(48000, 1, source_only)), VLM_ERROR_NONE);
    expect_geometry(lib, cases);
}

// Three regular participants take seats 1 to 3 of the closed layout. Each ordered pair is then
// checked for the azimuth the seat headings predict.
TEST(EngineRooms, SeatedParticipantsFaceTheCentre) {
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_room_layout(lib, 0, closed_layout), VLM_ERROR_NONE);
    for (int id = 1; id <= 3; ++id) {
        ASSERT_EQ(vlm_add_participant(lib, 0, id, "p", participant(48000, 1, regular)), VLM_ERROR_NONE);
    }
    // Seats 2 and 3 face each other across the centre; seat 1 sees seat 2 at
    // its front right and seat 3 at its front left.
    struct pair_case {
        int listener, source, azimuth;
    };
    for (pair_case c : {pair_case{2, 3, 0}, pair_case{3, 2, 0}, pair_case{1, 2, 45}, pair_case{1, 3, -45}}) {
        // The trace key is listener × 10 + source, for example 12 for listener 1 hearing source 2.
        SCOPED_TRACE(c.listener * 10 + c.source);
        int azimuth = 0, elevation = 0, distance = 0;
        ASSERT_EQ(vlm_get_participant_spherical(lib, 0, c.listener, c.source, &azimuth, &elevation, &distance),
                  VLM_ERROR_NONE);
        EXPECT_EQ(azimuth, c.azimuth);
        EXPECT_EQ(elevation, 0);
    }
}

// A raised seat off the axes faces the centre, so whoever sits at the centre
// is heard straight ahead (an elevation divided by the x offset alone would
// give this seat 73 degrees instead of 43).
TEST(EngineRooms, RaisedSeatsOffTheAxesFaceTheCentre) {
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_room_layout(lib, 0, tiered_layout), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 1, "raised", participant(48000, 1, regular)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 2, "centre", participant(48000, 1, regular)), VLM_ERROR_NONE);
    expect_seat(seat_of(lib, 0, 1), 1, 30, -100, -100, -16, 43);
    int azimuth = -1, elevation = -1, distance = -1;
    ASSERT_EQ(vlm_get_participant_spherical(lib, 0, 1, 2, &azimuth, &elevation, &distance), VLM_ERROR_NONE);
    EXPECT_EQ(azimuth, 0);
    EXPECT_EQ(elevation, 0);
    EXPECT_EQ(distance, 144);
}

TEST(EngineRooms, ParticipantChecks) {
    struct case_row {
        vlm_library_configuration library;
        vlm_participant_configuration participant;
        int code;
    };
    // These rows show that participant types 1..3 are valid and that 0 and 4 are not. One and two
    // channels are accepted, but 0 and 3 are not. An input rate is accepted when it maps a library
    // block to a whole number of input frames: 480 × 44100 / 48000 = 441 passes, 512 × 44100 /
    // 48000 = 470.4 fails, and 160 × 8000 / 16000 = 80 passes.
    const std::vector<case_row> rows = {
        {make_configuration(), participant(48000, 3, regular), VLM_ERROR_NUM_CHANNELS},
        {make_configuration(), participant(48000, 0, regular), VLM_ERROR_NUM_CHANNELS},
        {make_configuration(), participant(48000, 3, listener_only), VLM_ERROR_NUM_CHANNELS},
        {make_configuration(), participant(48000, 1, 0), VLM_ERROR_PARTICIPANT_TYPE},
        {make_configuration(), participant(48000, 1, 4), VLM_ERROR_PARTICIPANT_TYPE},
        {make_configuration(48000, 512), participant(44100, 1, regular), VLM_ERROR_SAMPLE_RATE},
        {make_configuration(48000, 480), participant(44100, 1, regular), VLM_ERROR_NONE},
        {make_configuration(), participant(96000, 1, regular), VLM_ERROR_SAMPLE_RATE},
        {make_configuration(), participant(0, 1, regular), VLM_ERROR_SAMPLE_RATE},
        {make_configuration(), participant(-48000, 1, regular), VLM_ERROR_SAMPLE_RATE},
        // 48000 x 1024 does not fit 32 bits once the rate is large; the product is 64-bit.
        {make_configuration(48000, 1024), participant(2100000000, 1, regular), VLM_ERROR_SAMPLE_RATE},
        {make_configuration(16000, 160), participant(8000, 2, regular), VLM_ERROR_NONE},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // Each row gets its own library, because the library configuration differs per row.
        library lib(rows[i].library);
        ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
        EXPECT_EQ(vlm_add_participant(lib, 0, 1, "p", rows[i].participant), rows[i].code);
        int count = -1;
        ASSERT_EQ(vlm_get_participant_count(lib, 0, &count), VLM_ERROR_NONE);
        // A refused join must leave no trace in the room, so the count is 1 only when the row
        // expects success.
        EXPECT_EQ(count, rows[i].code == VLM_ERROR_NONE ? 1 : 0);
    }
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 5, "p", participant(48000, 1, regular)), VLM_ERROR_NONE);
    // A duplicate id is refused, and the name check below shows that the first participant's name
    // "p" is kept, not replaced by "q".
    EXPECT_EQ(vlm_add_participant(lib, 0, 5, "q", participant(48000, 1, regular)), VLM_ERROR_INVALID_PARTICIPANT_ID);
    // Room 1 was never created, so the room lookup fails.
    EXPECT_EQ(vlm_add_participant(lib, 1, 6, "q", participant(48000, 1, regular)), VLM_ERROR_INVALID_ROOM_ID);
    char name[8] = "x";
    ASSERT_EQ(vlm_get_participant_name(lib, 0, 5, name, sizeof name), VLM_ERROR_NONE);
    EXPECT_STREQ(name, "p");
}

// Participant 2's 16000 Hz input differs from the library's 48000, and for such a participant the
// auto EQ control is refused whether the value is 0 or 1. The 48000 Hz participant accepts it.
TEST(EngineRooms, AutoEqIsRefusedForResampledInputs) {
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 1, "wide", participant(48000, 1, regular)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 2, "narrow", participant(16000, 1, regular)), VLM_ERROR_NONE);
    EXPECT_EQ(vlm_set_participant_state(lib, 0, 2, VLM_CONTROL_AUTO_EQ_ENABLE, 0), VLM_ERROR_INVALID_CONTROL);
    EXPECT_EQ(vlm_set_participant_state(lib, 0, 2, VLM_CONTROL_AUTO_EQ_ENABLE, 1), VLM_ERROR_INVALID_CONTROL);
    EXPECT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_AUTO_EQ_ENABLE, 1), VLM_ERROR_NONE);

    // Setting every participant is checked for all before anything changes.
    EXPECT_EQ(vlm_set_all_participants_state(lib, 0, VLM_CONTROL_AUTO_EQ_ENABLE, 0), VLM_ERROR_NONE);
    int value = -1;
    ASSERT_EQ(vlm_get_participant_state(lib, 0, 1, VLM_CONTROL_AUTO_EQ_ENABLE, &value), VLM_ERROR_NONE);
    EXPECT_EQ(value, 0);
    // The value 1 is refused because participant 2 cannot take it. Participant 1 is left at 0, so
    // nothing changed for anyone.
    EXPECT_EQ(vlm_set_all_participants_state(lib, 0, VLM_CONTROL_AUTO_EQ_ENABLE, 1), VLM_ERROR_INVALID_CONTROL);
    ASSERT_EQ(vlm_get_participant_state(lib, 0, 1, VLM_CONTROL_AUTO_EQ_ENABLE, &value), VLM_ERROR_NONE);
    EXPECT_EQ(value, 0);
    // The gain value 101 and control id 17 are refused for the whole room. After that, a gain of
    // 40 reaches both participants.
    EXPECT_EQ(vlm_set_all_participants_state(lib, 0, VLM_CONTROL_MASTER_GAIN, 101), VLM_ERROR_INVALID_VALUE);
    EXPECT_EQ(vlm_set_all_participants_state(lib, 0, 17, 0), VLM_ERROR_INVALID_CONTROL);
    EXPECT_EQ(vlm_set_all_participants_state(lib, 0, VLM_CONTROL_MASTER_GAIN, 40), VLM_ERROR_NONE);
    for (int id : {1, 2}) {
        ASSERT_EQ(vlm_get_participant_state(lib, 0, id, VLM_CONTROL_MASTER_GAIN, &value), VLM_ERROR_NONE);
        EXPECT_EQ(value, 40);
    }
}

// The closed EQ layout turns auto EQ on by default, as participant 1's value shows. Participant 2
// at 16000 Hz cannot take that default. It still joins, and it keeps the other default, a 3D
// attenuation of 10.
TEST(EngineRooms, RefusedDefaultStatesLeaveTheRoomComplete) {
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_room_layout(lib, 0, closed_eq_layout), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 1, "wide", participant(48000, 1, regular)), VLM_ERROR_NONE);
    // The newcomer refuses auto EQ but still joins, is seated, gets the other
    // default and is registered with everyone.
    ASSERT_EQ(vlm_add_participant(lib, 0, 2, "narrow", participant(16000, 1, regular)), VLM_ERROR_NONE);
    int value = -1;
    ASSERT_EQ(vlm_get_participant_state(lib, 0, 1, VLM_CONTROL_AUTO_EQ_ENABLE, &value), VLM_ERROR_NONE);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(vlm_get_participant_state(lib, 0, 2, VLM_CONTROL_AUTO_EQ_ENABLE, &value), VLM_ERROR_NONE);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(vlm_get_participant_state(lib, 0, 2, VLM_CONTROL_MIXING_3D_ATTENUATION, &value), VLM_ERROR_NONE);
    EXPECT_EQ(value, 10);
    // Seat 2 of this layout is at z = 100 facing 180, straight at seat 1 at a distance of 200.
    // Both spatial queries below report azimuth 0 at distance 200, which shows the newcomer was
    // registered with participant 1 in both directions.
    expect_seat(seat_of(lib, 0, 2), 2, 0, 0, 100, 180, 0);
    int azimuth = 0, elevation = 0, distance = 0;
    ASSERT_EQ(vlm_get_participant_spherical(lib, 0, 1, 2, &azimuth, &elevation, &distance), VLM_ERROR_NONE);
    EXPECT_EQ(azimuth, 0);
    EXPECT_EQ(distance, 200);
    ASSERT_EQ(vlm_get_participant_spherical(lib, 0, 2, 1, &azimuth, &elevation, &distance), VLM_ERROR_NONE);
    EXPECT_EQ(azimuth, 0);
    EXPECT_EQ(distance, 200);

    // The same inside a layout change: everyone is seated and the geometry complete.
    ASSERT_EQ(vlm_create_room(lib, 1), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 1, 1, "narrow", participant(16000, 1, regular)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 1, 2, "wide", participant(48000, 1, regular)), VLM_ERROR_NONE);
    // The layout is applied after both joins. Participant 1 refuses its EQ default but is still
    // seated first, and participant 2 is seated and gets EQ on.
    ASSERT_EQ(vlm_set_room_layout(lib, 1, open_eq_layout), VLM_ERROR_NONE);
    EXPECT_EQ(seat_of(lib, 1, 1).seat_id, 1);
    EXPECT_EQ(seat_of(lib, 1, 2).seat_id, 2);
    ASSERT_EQ(vlm_get_participant_state(lib, 1, 2, VLM_CONTROL_AUTO_EQ_ENABLE, &value), VLM_ERROR_NONE);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(vlm_get_room_layout(lib, 1, &value), VLM_ERROR_NONE);
    EXPECT_EQ(value, open_eq_layout);
}

// Every getter first fills its outputs with other values. After a failed lookup, the test checks
// what each one holds: configuration gets rate -1, channels -1 and type 4, none of them valid.
// Position is zeroed while the heading is left alone. Name is emptied. Seat, control state and the
// three spherical values all become 0.
TEST(EngineRooms, FailedCallsClearTheirOutputs) {
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 1, "a", participant(48000, 1, regular)), VLM_ERROR_NONE);
    struct lookup {
        int room, participant, code;
    };
    // Room 5 does not exist, and participant 9 does not exist in room 0. Each failed lookup
    // returns its own error code.
    for (lookup l : {lookup{5, 1, VLM_ERROR_INVALID_ROOM_ID}, lookup{0, 9, VLM_ERROR_INVALID_PARTICIPANT_ID}}) {
        // The trace key is room × 100 + participant, giving 501 or 9.
        SCOPED_TRACE(l.room * 100 + l.participant);
        vlm_participant_configuration configuration = participant(48000, 1, regular);
        EXPECT_EQ(vlm_get_participant_configuration(lib, l.room, l.participant, &configuration), l.code);
        EXPECT_EQ(configuration.input_sampling_rate, -1);
        EXPECT_EQ(configuration.input_number_channels, -1);
        EXPECT_EQ(configuration.type, 4);

        vlm_position position{1, 2, 3};
        vlm_heading heading{4, 5};
        EXPECT_EQ(vlm_get_participant_position(lib, l.room, l.participant, &position, &heading), l.code);
        EXPECT_EQ(position.x, 0);
        EXPECT_EQ(position.y, 0);
        EXPECT_EQ(position.z, 0);
        EXPECT_EQ(heading.azimuth_heading, 4);
        EXPECT_EQ(heading.elevation_heading, 5);

        char name[16] = "garbage";
        EXPECT_EQ(vlm_get_participant_name(lib, l.room, l.participant, name, sizeof name), l.code);
        EXPECT_STREQ(name, "");

        vlm_seat seat{1, 2, 3, 4, 5, 6};
        EXPECT_EQ(vlm_get_participant_seat(lib, l.room, l.participant, &seat), l.code);
        expect_seat(seat, 0, 0, 0, 0, 0, 0);

        int value = 7;
        EXPECT_EQ(vlm_get_participant_state(lib, l.room, l.participant, VLM_CONTROL_MUTE_ENABLE, &value), l.code);
        EXPECT_EQ(value, 0);

        int azimuth = 1, elevation = 1, distance = 1;
        // The source is chosen to differ from the listener, because a participant querying itself
        // is refused on its own, as the BadArguments test shows.
        EXPECT_EQ(vlm_get_participant_spherical(lib, l.room, l.participant, 1 == l.participant ? 2 : 1, &azimuth,
                                                &elevation, &distance),
                  l.code);
        EXPECT_EQ(azimuth, 0);
        EXPECT_EQ(elevation, 0);
        EXPECT_EQ(distance, 0);
    }
    // The room-level getters also clear their output when room 3 does not exist.
    int value = 7;
    EXPECT_EQ(vlm_get_room_layout(lib, 3, &value), VLM_ERROR_INVALID_ROOM_ID);
    EXPECT_EQ(value, 0);
    value = 7;
    EXPECT_EQ(vlm_get_participant_count(lib, 3, &value), VLM_ERROR_INVALID_ROOM_ID);
    EXPECT_EQ(value, 0);

    // A name buffer too short is refused and cleared.
    char name[2] = "x";
    // A buffer length of 1 leaves no room for "a" plus its terminator. The call is refused with
    // DATA_LENGTH and the buffer is left empty.
    EXPECT_EQ(vlm_get_participant_name(lib, 0, 1, name, 1), VLM_ERROR_DATA_LENGTH);
    EXPECT_STREQ(name, "");
}

// Each refused call in this test returns its own error code, and some also log a specific line.
// The checks at the end show that none of them changed the room count, the participant count, the
// layout or a control value.
TEST(EngineRooms, BadArgumentsAreRefusedWithoutLoss) {
    library lib;
    log_recorder log(VLM_LOG_WARNING);
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 1, "a", participant(48000, 1, regular)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 2, "b", participant(48000, 1, regular)), VLM_ERROR_NONE);

    // A null handle is logged at error level. The other refusals here log at warning level, which
    // the recorder captures.
    EXPECT_EQ(vlm_create_room(nullptr, 1), VLM_ERROR_HANDLE_NULL);
    EXPECT_TRUE(log.contains(VLM_LOG_ERROR,
                             "Your vlm_handle is null. Please use vlm_initialize_library to get a valid handle."));
    EXPECT_EQ(vlm_create_room(lib, 0), VLM_ERROR_INVALID_ROOM_ID);
    EXPECT_TRUE(log.contains(VLM_LOG_WARNING, "Room 0 already exists"));
    EXPECT_EQ(vlm_destroy_room(lib, 7), VLM_ERROR_INVALID_ROOM_ID);
    EXPECT_TRUE(log.contains(VLM_LOG_WARNING, "Room 7 does not exist."));
    EXPECT_EQ(vlm_get_room_count(lib, nullptr), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(vlm_set_room_layout(lib, 0, 9), VLM_ERROR_INVALID_VALUE);
    EXPECT_TRUE(log.contains(VLM_LOG_WARNING, "Room layout id 9 does not exist."));
    EXPECT_EQ(vlm_get_room_layout(lib, 0, nullptr), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(vlm_get_participant_count(lib, 0, nullptr), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(vlm_get_participant_name(lib, 0, 1, nullptr, 10), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(vlm_get_participant_seat(lib, 0, 1, nullptr), VLM_ERROR_DATA_NULL);
    vlm_position position{};
    vlm_heading heading{};
    EXPECT_EQ(vlm_get_participant_position(lib, 0, 1, nullptr, &heading), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(vlm_get_participant_position(lib, 0, 1, &position, nullptr), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(vlm_get_participant_state(lib, 0, 1, VLM_CONTROL_MUTE_ENABLE, nullptr), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(vlm_get_participant_configuration(lib, 0, 1, nullptr), VLM_ERROR_DATA_NULL);
    int a = 0, e = 0, d = 0;
    // Listener and source must differ, so asking participant 1 about itself is refused as a bad
    // participant id.
    EXPECT_EQ(vlm_get_participant_spherical(lib, 0, 1, 1, &a, &e, &d), VLM_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(vlm_get_participant_spherical(lib, 0, 1, 2, nullptr, &e, &d), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(vlm_set_participant_state(lib, 0, 1, 0, 1), VLM_ERROR_INVALID_CONTROL);
    // The half span angle refuses 90. The end of the test reads back its unchanged default of 15.
    EXPECT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_HALF_SPAN_ANGLE, 90), VLM_ERROR_INVALID_VALUE);
    EXPECT_EQ(vlm_get_participant_state(lib, 0, 1, 17, &a), VLM_ERROR_INVALID_CONTROL);
    EXPECT_EQ(vlm_remove_participant(lib, 0, 3), VLM_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(vlm_set_participant_name(lib, 0, 3, "x"), VLM_ERROR_INVALID_PARTICIPANT_ID);

    // Nothing of the above cost the room anything.
    int count = 0;
    ASSERT_EQ(vlm_get_room_count(lib, &count), VLM_ERROR_NONE);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(vlm_get_participant_count(lib, 0, &count), VLM_ERROR_NONE);
    EXPECT_EQ(count, 2);
    int layout = 0;
    ASSERT_EQ(vlm_get_room_layout(lib, 0, &layout), VLM_ERROR_NONE);
    EXPECT_EQ(layout, open_layout);
    int value = -1;
    ASSERT_EQ(vlm_get_participant_state(lib, 0, 1, VLM_CONTROL_HALF_SPAN_ANGLE, &value), VLM_ERROR_NONE);
    // 15 is the value participant 1 started with, which shows the refused 90 never took effect.
    EXPECT_EQ(value, 15);
}

// The event recorder: callbacks carry no user pointer, so they write to one
// process-wide list.
std::vector<std::string> events;

void on_create_room(int room) { events.push_back("create_room " + std::to_string(room)); }
void on_destroy_room(int room) { events.push_back("destroy_room " + std::to_string(room)); }
void on_add_participant(int room, int id, const char* name, vlm_participant_configuration c) {
    events.push_back("add_participant " + std::to_string(room) + " " + std::to_string(id) + " " + name + " " +
                     std::to_string(c.input_sampling_rate) + " " + std::to_string(c.input_number_channels) + " " +
                     std::to_string(c.type));
}
void on_remove_participant(int room, int id) {
    events.push_back("remove_participant " + std::to_string(room) + " " + std::to_string(id));
}
void on_move_participant(int room, int id, vlm_seat s) {
    events.push_back("move_participant " + std::to_string(room) + " " + std::to_string(id) + " " +
                     std::to_string(s.seat_id) + " " + std::to_string(s.x) + " " + std::to_string(s.y) + " " +
                     std::to_string(s.z) + " " + std::to_string(s.azimuth_heading) + " " +
                     std::to_string(s.elevation_heading));
}
void on_set_position(int room, int id, vlm_position p, vlm_heading h) {
    events.push_back("set_participant_position " + std::to_string(room) + " " + std::to_string(id) + " " +
                     std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z) + " " +
                     std::to_string(h.azimuth_heading) + " " + std::to_string(h.elevation_heading));
}
void on_set_state(int room, int id, int control, int value) {
    events.push_back("set_participant_state " + std::to_string(room) + " " + std::to_string(id) + " " +
                     std::to_string(control) + " " + std::to_string(value));
}
void on_set_all_states(int room, int control, int value) {
    events.push_back("set_all_participants_state " + std::to_string(room) + " " + std::to_string(control) + " " +
                     std::to_string(value));
}
void on_set_layout(int room, int layout) {
    events.push_back("set_room_layout " + std::to_string(room) + " " + std::to_string(layout));
}
void on_set_name(int room, int id, const char* name) {
    events.push_back("set_name " + std::to_string(room) + " " + std::to_string(id) + " " + name);
}
// This handler is registered on a second event manager. Its prefix shows both the order in which
// managers are called and that a manager with only one callback set still gets that event.
void on_create_room_second(int room) { events.push_back("second create_room " + std::to_string(room)); }

// Two managers are registered, and every successful call must produce exactly one event per
// manager that set a callback, in registration order. The expected list shows that a layout change
// is reported only as set_room_layout, with no move_participant events for the participants it
// seats. The log line for the seat request names the requested seat 1, while the event carries the
// stacked seat 4 actually given.
TEST(EngineRooms, EventsFollowEverySuccessInRegistrationOrderAndNoFailure) {
    events.clear();
    library lib;
    vlm_event_manager_t recorder{};
    recorder.create_room = on_create_room;
    recorder.destroy_room = on_destroy_room;
    recorder.add_participant = on_add_participant;
    recorder.remove_participant = on_remove_participant;
    recorder.move_participant = on_move_participant;
    recorder.set_participant_position = on_set_position;
    recorder.set_participant_state = on_set_state;
    recorder.set_all_participants_state = on_set_all_states;
    recorder.set_room_layout = on_set_layout;
    recorder.set_name = on_set_name;
    vlm_event_manager_t second{};
    second.create_room = on_create_room_second;
    ASSERT_EQ(vlm_add_event_manager(lib, &recorder), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_event_manager(lib, &second), VLM_ERROR_NONE);

    log_recorder log(VLM_LOG_INFO);
    ASSERT_EQ(vlm_create_room(lib, 3), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 3, 1, "ann", participant(16000, 2, regular)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 3, 2, "bob", participant(48000, 1, listener_only)), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_participant_position(lib, 3, 1, vlm_position{1, 2, 3}, vlm_heading{-4, 5}), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_participant_state(lib, 3, 2, VLM_CONTROL_MIXING_3D_ENABLE, 1), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_all_participants_state(lib, 3, VLM_CONTROL_MASTER_GAIN, 50), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_participant_name(lib, 3, 2, "carl"), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_room_layout(lib, 3, closed_layout), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_set_room_layout(lib, 3, closed_layout), VLM_ERROR_NONE);  // unchanged, still reported
    // Participant 1 holds seat 1, so participant 2 gets the stacked copy 1 + 3 = 4 with seat 1's
    // coordinates.
    ASSERT_EQ(vlm_set_participant_seat(lib, 3, 2, 1), VLM_ERROR_NONE);      // taken: gets seat 4
    ASSERT_EQ(vlm_remove_participant(lib, 3, 1), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_destroy_room(lib, 3), VLM_ERROR_NONE);

    const size_t before_failures = events.size();
    ASSERT_EQ(vlm_create_room(lib, 4), VLM_ERROR_NONE);  // the room for the failures below
    // Room 4's own creation event is dropped, so the list ends with room 3's events and any event
    // from the failures below would stand out.
    events.resize(before_failures);
    EXPECT_EQ(vlm_create_room(lib, 4), VLM_ERROR_INVALID_ROOM_ID);
    EXPECT_EQ(vlm_destroy_room(lib, 8), VLM_ERROR_INVALID_ROOM_ID);
    EXPECT_EQ(vlm_add_participant(lib, 4, 1, "x", participant(48000, 5, regular)), VLM_ERROR_NUM_CHANNELS);
    EXPECT_EQ(vlm_remove_participant(lib, 4, 1), VLM_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(vlm_set_participant_seat(lib, 4, 1, 1), VLM_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(vlm_set_participant_position(lib, 4, 1, vlm_position{}, vlm_heading{}), VLM_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(vlm_set_participant_state(lib, 4, 1, 1, 1), VLM_ERROR_INVALID_PARTICIPANT_ID);
    // Room 4 has no participants, yet the value is still checked and refused.
    EXPECT_EQ(vlm_set_all_participants_state(lib, 4, 1, 2), VLM_ERROR_INVALID_VALUE);
    EXPECT_EQ(vlm_set_room_layout(lib, 4, 77), VLM_ERROR_INVALID_VALUE);
    EXPECT_EQ(vlm_set_participant_name(lib, 4, 1, "x"), VLM_ERROR_INVALID_PARTICIPANT_ID);

    // Room layout id 2 is closed_layout. The control ids 8 and 14 are the numbers for the 3D
    // mixing enable and master gain controls that were passed above.
    const std::vector<std::string> expected = {
        "create_room 3",
        "second create_room 3",
        "add_participant 3 1 ann 16000 2 1",
        "add_participant 3 2 bob 48000 1 3",
        "set_participant_position 3 1 1 2 3 -4 5",
        "set_participant_state 3 2 8 1",
        "set_all_participants_state 3 14 50",
        "set_name 3 2 carl",
        "set_room_layout 3 2",
        "set_room_layout 3 2",
        "move_participant 3 2 4 0 0 -100 0 0",
        "remove_participant 3 1",
        "destroy_room 3",
    };
    EXPECT_EQ(events, expected);

    // Each successful call also writes an info line, and each line is checked on its own so a
    // failure names the missing text.
    for (const char* line :
         {"A new room with id 3 was created", "A new participant with id 1 has been added to room 3",
          "Participant 1 in room 3 has changed position to {1, 2, 3} and heading {-4, 5}",
          "Participant 2 in room 3 set VLM_CONTROL_MIXING_3D_ENABLE to 1",
          "Set all participant's VLM_CONTROL_MASTER_GAIN in room 3 to 50", "Set participant 2 in room 3 name to carl",
          "Room 3 has changed to layout 2", "Participant 2 in room 3 has moved to seat 1",
          "Participant 1 has been removed from room 3", "Room 3 was destroyed"}) {
        EXPECT_TRUE(log.contains(VLM_LOG_INFO, line)) << line;
    }
}

// Holds up the thread that logs a line containing the given text until
// released, while it is inside whatever call logged it.
class holding_handler : public vlm_logger_handler {
public:
    // Construction installs this object as the logger's handler and turns on logging at debug
    // level, so that matching lines are seen at all.
    explicit holding_handler(std::string text) : text(std::move(text)) {
        vlm_logger::get_logger()->initialize(this);
        vlm_set_log_level(VLM_LOG_DEBUG);
        vlm_enable_logging(true);
    }
    // Releasing first lets any thread still held inside a log call go on. Only then is logging
    // switched off, the handler removed and the warning level restored.
    ~holding_handler() override {
        release();
        vlm_enable_logging(false);
        vlm_logger::get_logger()->initialize(nullptr);
        vlm_set_log_level(VLM_LOG_WARNING);
    }
    // Lines without the text pass straight through without taking the lock. For a matching line,
    // the holder flags entry, wakes the waiting test and blocks until release. Because released
    // never resets, every match after the release passes at once.
    void handle(vlm_log_level, const char* message) override {
        if (std::strstr(message, text.c_str()) == nullptr) return;
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    // This returns false if no matching line is logged within 60 seconds, so a test waiting on it
    // does not hang forever.
    bool wait_until_entered() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::string text;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

// Each step holds the joining or leaving thread inside a log call from that work. Meanwhile a
// second thread feeds a block for the source-only talker, and the test waits up to 10 seconds for
// that block to return. Afterwards the refused newcomer is absent and the leaver is gone, so one
// participant remains in both steps.
TEST(EngineRooms, BuildingAndTearingDownParticipantsLeaveTheRoomsAudioRunning) {
    // A participant's processing objects are built before a join takes the
    // room's lock and freed after a leave has dropped it: a talker's block
    // gets through while the newcomer is still being built (here: refused
    // by its own checks, which log) or the leaver torn down (its neural
    // model logs on the way out).
    struct step {
        // name labels the trace, held_line is the log text to stop in, newcomer is the
        // configuration joined or left, leave picks removal over joining, and expected is the
        // result of that call.
        const char* name;
        const char* held_line;
        vlm_participant_configuration newcomer;
        bool leave;
        vlm_error_code expected;
    };
    // The first step uses three channels, which the participant checks refuse.
    const step steps[] = {
        {"join refused while building", "channel input", participant(48000, 3, regular), false, VLM_ERROR_NUM_CHANNELS},
        {"leave while tearing down", "DFN (destroyed)", participant(48000, 1, regular), true, VLM_ERROR_NONE},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        library lib;
        ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_add_participant(lib, 0, 1, "talker", participant(48000, 1, source_only)), VLM_ERROR_NONE);
        if (s.leave) {
            ASSERT_EQ(vlm_add_participant(lib, 0, 3, "leaver", s.newcomer), VLM_ERROR_NONE);
        }
        holding_handler handler(s.held_line);
        vlm_error_code result = VLM_ERROR_NONE;
        // result is written only by this thread and read only after it has been joined.
        std::thread changing([&] {
            result =
                s.leave ? vlm_remove_participant(lib, 0, 3) : vlm_add_participant(lib, 0, 3, "newcomer", s.newcomer);
        });
        // The changing thread is now stopped inside its log call, in the middle of building or
        // tearing down.
        ASSERT_TRUE(handler.wait_until_entered());

        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        vlm_error_code talked = VLM_ERROR_NONE;
        std::thread talking([&] {
            // 480 frames is one block at 48000 Hz, the rate both the talker and the library use
            // here.
            std::vector<float> block(480, 0.25f);
            const vlm_error_code code = vlm_input_audio_float(lib, 0, 1, block.data(), 480);
            std::lock_guard<std::mutex> lock(mutex);
            talked = code;
            done = true;
            done_changed.notify_all();
        });
        bool got_through = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Not a speed check: without the fix the call cannot return at
            // all until the handler lets go.
            got_through = done_changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
        }
        // The held thread is released only after the talker's outcome is known. Both threads are
        // joined before any of their results are read.
        handler.release();
        talking.join();
        changing.join();
        EXPECT_TRUE(got_through);
        EXPECT_EQ(talked, VLM_ERROR_NONE);
        EXPECT_EQ(result, s.expected);
        int count = 0;
        EXPECT_EQ(vlm_get_participant_count(lib, 0, &count), VLM_ERROR_NONE);
        EXPECT_EQ(count, 1);
    }
}

// Heap bytes in use (the main arena: this test allocates from one thread).
long long heap_in_use() { return static_cast<long long>(mallinfo2().uordblks); }

// Four stereo listeners stay in the room while a source-only guest joins, sends two blocks and
// leaves 110 times. Half the listeners have 3D mixing on (l % 2 gives 0, 1, 0, 1). The first 10
// rounds are not measured, so buffers that are kept for reuse are already in place when the
// baseline is taken. The check runs for blocks of 480 and 1024 frames.
TEST(EngineRooms, JoinsAndLeavesKeepNothingBehindWithListenersPresent) {
    // Every join gives each present listener what it needs to queue the
    // newcomer's blocks; the leave must give it back, or a server's memory
    // grows with every call that comes and goes.
    constexpr int listeners = 4;
    constexpr int warm_up = 10;
    constexpr int joins = 100;
    for (const int frames : {480, 1024}) {
        SCOPED_TRACE(frames);
        library lib(make_configuration(48000, frames));
        ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
        for (int l = 0; l < listeners; ++l) {
            ASSERT_EQ(vlm_add_participant(lib, 0, 100 + l, "listener", participant(48000, 2, listener_only)),
                      VLM_ERROR_NONE);
            ASSERT_EQ(vlm_set_participant_state(lib, 0, 100 + l, VLM_CONTROL_MIXING_3D_ENABLE, l % 2), VLM_ERROR_NONE);
        }
        // heard holds two channels of output per frame, matching the listeners' two channels.
        std::vector<float> block(size_t(frames), 0.1f), heard(2 * size_t(frames));
        long long before = 0;
        for (int k = 0; k < warm_up + joins; ++k) {
            if (k == warm_up) before = heap_in_use();
            ASSERT_EQ(vlm_add_participant(lib, 0, 1, "guest", participant(48000, 1, source_only)), VLM_ERROR_NONE);
            // The guest's blocks go through the listeners' queues.
            for (int b = 0; b < 2; ++b) {
                ASSERT_EQ(vlm_input_audio_float(lib, 0, 1, block.data(), frames), VLM_ERROR_NONE);
                // Each listener pulls one block after every input, which drains what the guest's
                // block queued for it. The output result is not checked.
                for (int l = 0; l < listeners; ++l) vlm_output_audio_float(lib, 0, 100 + l, heard.data());
            }
            ASSERT_EQ(vlm_remove_participant(lib, 0, 1), VLM_ERROR_NONE);
        }
        const long long after = heap_in_use();
        // If the allocator reported 0 at the baseline, the figures say nothing, so the test is
        // skipped.
        if (before == 0) GTEST_SKIP() << "the allocator does not report its use";
        // Within the bound, 100 joins with four listeners may keep at most 100 × 4 × 1024 = 409600
        // bytes.
        const double per_join_per_listener = double(after - before) / joins / listeners;
        EXPECT_LT(per_join_per_listener, 1024.0) << after - before << " bytes kept after " << joins << " joins";
    }
}

// Names are stored and read back byte for byte. The info log line escapes them instead: a newline
// becomes the two characters backslash n, other control bytes become \x with two hex digits, and
// names longer than 200 characters are cut to 200 followed by "...".
TEST(EngineRooms, NamesAreKeptAsGivenButQuotedHarmlesslyInTheLog) {
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_add_participant(lib, 0, 1, "p", participant(48000, 1, regular)), VLM_ERROR_NONE);
    struct name_case {
        const char* what;
        std::string name;
        std::string logged;
    };
    // The expected log text for each input name is given next to that name.
    const name_case cases[] = {
        {"forged line", "eve\n[Vellamund] [Mon] [ERROR]: fake", "eve\\n[Vellamund] [Mon] [ERROR]: fake"},
        {"newline", "eve\n[ERROR]: fake", "eve\\n[ERROR]: fake"},
        {"escape sequence", "\x1B]0;title\x07", "\\x1B]0;title\\x07"},
        {"long", std::string(5000, 'n'), std::string(200, 'n') + "..."},
    };
    log_recorder recorder(VLM_LOG_INFO);
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.clear();
        ASSERT_EQ(vlm_set_participant_name(lib, 0, 1, c.name.c_str()), VLM_ERROR_NONE);
        EXPECT_TRUE(recorder.contains(VLM_LOG_INFO, "Set participant 1 in room 0 name to " + c.logged));
        // The buffer is exactly the name's length plus its terminator, so a 5000-character name
        // needs 5001 bytes. That exact fit is accepted.
        std::vector<char> stored(c.name.size() + 1);
        ASSERT_EQ(vlm_get_participant_name(lib, 0, 1, stored.data(), static_cast<int>(stored.size())), VLM_ERROR_NONE);
        EXPECT_EQ(std::string(stored.data()), c.name);
    }
}

}  // namespace
