/*
 * Checks vellamund_participant_settings on its own, without a library: the default of each
 * control, name and seat, the accepted range of each control, and the code and log line each
 * refused call gives. A refused call throws vellamund_exception; code_of turns that into a code so
 * one EXPECT can compare it. A log capture collects the warning and error lines so their texts and
 * counts can be checked. The last test shares one settings object between a writer thread and the
 * test thread.
 */
#include "base/vellamund_exception.h"
#include "core/vellamund_participant_settings.h"
#include "vellamund_log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Calls `action` and returns the code of the vellamund_exception it throws
// (VLM_ERROR_NONE when it returns normally).
template <typename Action>
int code_of(Action action) {
    // Only vellamund_exception is caught; any other exception ends the test as an error, so a
    // wrong exception type is never read as a code.
    try {
        action();
    } catch (const vellamund_exception& failure) {
        return failure.get_code();
    }
    return VLM_ERROR_NONE;
}

TEST(ParticipantSettings, Defaults) {
    const vellamund_participant_settings settings;
    // Indexed by control id, so entry 0 is never read; expected[5] = 100 is the default of control
    // 5 and expected[13] = 15 that of control 13.
    const int expected[17] = {0, 0, 0, 0, 1, 100, 0, 0, 0, 6, 300, 1, 1, 15, 100, 0, 0};
    for (int control = 1; control <= 16; ++control) {
        SCOPED_TRACE(vlm_audio_control_to_string(control));
        EXPECT_EQ(settings.get_control(control), expected[control]);
    }
    // A fresh object has an empty name and seat id -1, with position and heading all zero.
    EXPECT_EQ(settings.get_name(), "");
    const vlm_seat seat = settings.get_seat();
    EXPECT_EQ(seat.seat_id, -1);
    EXPECT_EQ(seat.x, 0);
    EXPECT_EQ(seat.y, 0);
    EXPECT_EQ(seat.z, 0);
    EXPECT_EQ(seat.azimuth_heading, 0);
    EXPECT_EQ(seat.elevation_heading, 0);
}

// One control's accepted range, with the warning text logged when a value outside it is refused.
struct boundary_case {
    int control;
    int accepted_low;
    int accepted_high;  // -1: no upper bound
    const char* message;
};

const boundary_case boundaries[] = {
    {1, 0, 1, "You must use a value of either 0 or 1 for stereo bypass control"},
    {2, 0, 1, "You must use a value of either 0 or 1 for mute control"},
    {3, 0, 1, "You must use a value of either 0 or 1 for noise cancellation control"},
    {4, 0, 1, "You must use a value of either 0 or 1 for noise cancellation level control"},
    {5, 0, 100, "You must use a value from 0 to 100 for anc level control"},
    {6, 0, 1, "You must use a value of either 0 or 1 for automatic gain control"},
    {7, 0, 1, "You must use a value of either 0 or 1 for auto EQ control"},
    {8, 0, 1, "You must use a value of either 0 or 1 for 3d mixing control"},
    {9, 0, 40, "You must use a value of between 0 and 40 dB for distance attenuation"},
    {10, 0, -1, "You must use a value of 0 or greater for max distance"},
    {11, 0, 1, "You must use a value of either 0 or 1 for reverb control"},
    {12, 1, 2, "You must use a valid vlm_device_types value to change the device"},
    {13, 0, 89, "You must use a value of between 1 and 90 for half span angle control"},
    {14, 0, 100, "You must use a value of between 0 and 100 for master gain control"},
    {15, 0, 100, "You must use a value of between 0 and 100 for whisper room control"},
    {16, 0, 100, "You must use a value of between 0 and 100 for sidebar room control"},
};

TEST(ParticipantSettings, EachControlAcceptsItsBoundsAndRefusesBeyond) {
    vellamund_log_capture capture;
    for (const boundary_case& entry : boundaries) {
        SCOPED_TRACE(vlm_audio_control_to_string(entry.control));
        vellamund_participant_settings settings;
        // With no upper bound a large value, 100000, is tried as the high end. Both ends are set
        // in turn, so the control ends up holding `high`.
        const int high = entry.accepted_high >= 0 ? entry.accepted_high : 100000;
        for (int value : {entry.accepted_low, high}) {
            EXPECT_EQ(settings.set_control(entry.control, value), VLM_ERROR_NONE);
            EXPECT_EQ(settings.get_control(entry.control), value);
        }
        // Cleared here so that the count below covers only the refused calls.
        capture.lines.clear();
        // Just below the low end and just above the high end, e.g. -1 and 41 for control 9. With
        // no upper bound only the first is tried, because accepted_high + 1 is then 0, an accepted
        // value.
        const int refused_values[] = {entry.accepted_low - 1, entry.accepted_high + 1};
        const int refused_count = entry.accepted_high >= 0 ? 2 : 1;
        for (int i = 0; i < refused_count; ++i) {
            SCOPED_TRACE(refused_values[i]);
            EXPECT_EQ(code_of([&] { settings.set_control(entry.control, refused_values[i]); }),
                      VLM_ERROR_INVALID_VALUE);
            // A refusal leaves the stored value as it was, which is the last value accepted,
            // `high`.
            EXPECT_EQ(settings.get_control(entry.control), high);  // unchanged
        }
        // Each refusal logs exactly one line, at WARNING, carrying the control's own message.
        ASSERT_EQ(capture.lines.size(), static_cast<size_t>(refused_count));
        for (const auto& line : capture.lines) {
            EXPECT_EQ(line.level, VLM_LOG_WARNING);
            EXPECT_EQ(line.text, entry.message);
        }
    }
}

TEST(ParticipantSettings, UnknownControlsAreRefused) {
    vellamund_log_capture capture;
    vellamund_participant_settings settings;
    // 0 and 17 lie just outside 1..16, and -1 checks a negative id.
    for (int control : {0, 17, -1}) {
        SCOPED_TRACE(control);
        capture.lines.clear();
        EXPECT_EQ(code_of([&] { settings.set_control(control, 0); }), VLM_ERROR_INVALID_CONTROL);
        EXPECT_EQ(code_of([&] { settings.get_control(control); }), VLM_ERROR_INVALID_CONTROL);
        // The setter and the getter each log one line, setter first, and their texts differ.
        ASSERT_EQ(capture.lines.size(), 2u);
        EXPECT_EQ(capture.lines[0].text, "You must use a valid control to edit from the vlm_audio_control list");
        EXPECT_EQ(capture.lines[1].text, "You did not input a valid control to edit");
    }
}

TEST(ParticipantSettings, NameBufferMustHoldTheNameAndItsTerminator) {
    vellamund_log_capture capture;
    vellamund_participant_settings settings;
    ASSERT_EQ(settings.set_name("Ann"), VLM_ERROR_NONE);
    // "Ann" needs four bytes with its terminator; 3 is one short, and 0 and -1 check empty and
    // negative lengths.
    for (int length : {3, 0, -1}) {
        SCOPED_TRACE(length);
        capture.lines.clear();
        char buffer[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
        EXPECT_EQ(code_of([&] { settings.get_name(buffer, length); }), VLM_ERROR_DATA_LENGTH);
        // A refused call writes nothing, so the first byte keeps its fill.
        EXPECT_EQ(buffer[0], '#');  // nothing written
        ASSERT_EQ(capture.lines.size(), 1u);
        // The message states the size this name needs: its length plus one.
        EXPECT_EQ(capture.lines[0].text,
                  "To use get name you must allocate a character buffer. For this participant "
                  "the buffer must have at least 4 characters allocated");
    }
    char buffer[4] = {'#', '#', '#', '#'};
    // Exactly length plus one is enough, and the copy ends with the terminator.
    EXPECT_EQ(settings.get_name(buffer, 4), VLM_ERROR_NONE);
    EXPECT_STREQ(buffer, "Ann");
}

TEST(ParticipantSettings, NullNamesAreRefused) {
    vellamund_log_capture capture;
    vellamund_participant_settings settings;
    settings.set_name("kept");
    // A null name in either direction is refused with DATA_NULL, and the stored name survives both
    // calls.
    EXPECT_EQ(code_of([&] { settings.set_name(nullptr); }), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(code_of([&] { settings.get_name(nullptr, 10); }), VLM_ERROR_DATA_NULL);
    EXPECT_EQ(settings.get_name(), "kept");
}

TEST(ParticipantSettings, SeatPositionAndHeadingShareOneRecord) {
    vellamund_participant_settings settings;
    // Fields are id, x, y, z, azimuth and elevation in that order, as the checks below read them.
    settings.set_seat(vlm_seat{3, 10, 20, 30, 45, -10});
    // set_position replaces only x, y and z; the seat id 3 and azimuth 45 set just before stay.
    settings.set_position(vlm_position{-1, -2, -3});
    vlm_seat seat = settings.get_seat();
    EXPECT_EQ(seat.seat_id, 3);
    EXPECT_EQ(seat.x, -1);
    EXPECT_EQ(seat.z, -3);
    EXPECT_EQ(seat.azimuth_heading, 45);
    // set_heading in turn leaves the position written by set_position untouched.
    settings.set_heading(vlm_heading{-90, 30});
    seat = settings.get_seat();
    EXPECT_EQ(seat.azimuth_heading, -90);
    EXPECT_EQ(seat.elevation_heading, 30);
    EXPECT_EQ(seat.y, -2);
}

TEST(ParticipantSettings, ConcurrentWritersAndReadersSeeOnlyValidValues) {
    vellamund_participant_settings settings;
    // Master gain accepts 0..100 and the writer only ever writes i % 101, so every value the
    // reader sees must lie in 0..100 while the writes go on.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) settings.set_control(VLM_CONTROL_MASTER_GAIN, i % 101);
    });
    for (int i = 0; i < 2000; ++i) {
        const int gain = settings.get_control(VLM_CONTROL_MASTER_GAIN);
        ASSERT_GE(gain, 0);
        ASSERT_LE(gain, 100);
    }
    writer.join();
}

}  // namespace
