/*
 * Tests the text conversions for audio controls and participant values, and the warnings they log.
 * Each test opens a vellamund_log_capture, calls a conversion, then checks the returned value and
 * the captured lines' level and text. Clearing capture.lines before each case makes the size check
 * count only that case's warning.
 */
#include "vellamund.h"
#include "vellamund_log_capture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Indexed by control id minus one, so id 1 is the first name and id 16 the last.
const char* const control_names[] = {
    "VLM_CONTROL_STEREO_BYPASS_ENABLE",
    "VLM_CONTROL_MUTE_ENABLE",
    "VLM_CONTROL_ANC_ENABLE",
    "VLM_CONTROL_ANC_HIGH",
    "VLM_CONTROL_ANC_MIX",
    "VLM_CONTROL_AGC_ENABLE",
    "VLM_CONTROL_AUTO_EQ_ENABLE",
    "VLM_CONTROL_MIXING_3D_ENABLE",
    "VLM_CONTROL_MIXING_3D_ATTENUATION",
    "VLM_CONTROL_MIXING_3D_MAX_DISTANCE",
    "VLM_CONTROL_MIXING_3D_REVERB_ENABLE",
    "VLM_CONTROL_DEVICE",
    "VLM_CONTROL_HALF_SPAN_ANGLE",
    "VLM_CONTROL_MASTER_GAIN",
    "VLM_CONTROL_WHISPER_ROOM",
    "VLM_CONTROL_SIDEBAR_ROOM",
};

// Casting to unsigned char first keeps bytes above 127 from reaching std::tolower as negative
// values.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(ControlTexts, NamesAndNamesBackRoundTrip) {
    vellamund_log_capture capture;
    // Each valid id must give its name, and both the name and its lower-case form must give the id
    // back, so name lookup ignores case.
    for (int control = 1; control <= 16; ++control) {
        SCOPED_TRACE(control);
        const char* name = control_names[control - 1];
        EXPECT_STREQ(vlm_audio_control_to_string(control), name);
        EXPECT_EQ(vlm_string_to_audio_control(name), control);
        EXPECT_EQ(vlm_string_to_audio_control(lower(name).c_str()), control);
    }
    // Successful conversions log nothing.
    EXPECT_TRUE(capture.lines.empty());
}

TEST(ControlTexts, UnknownIdsGiveTheEmptyTextAndAWarning) {
    vellamund_log_capture capture;
    // Ids 0, 17 and -5 fall outside 1 to 16. Each must give a non-null empty string and one
    // warning that includes the id.
    for (int control : {0, 17, -5}) {
        SCOPED_TRACE(control);
        capture.lines.clear();
        const char* name = vlm_audio_control_to_string(control);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, "");
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].level, VLM_LOG_WARNING);
        EXPECT_EQ(capture.lines[0].text,
                  "State " + std::to_string(control) + " is not valid, must be between 1 and 16.");
    }
}

// 17 is one past the last id and is the result for any name that matches no control.
TEST(ControlTexts, UnknownNamesGiveSeventeen) {
    vellamund_log_capture capture;
    struct row {
        const char* text;
        const char* logged;
    };
    // The trailing space shows that input is not trimmed. A null pointer is logged as NULL, and a
    // non-ASCII suffix still fails.
    const row cases[] = {
        {"VLM_CONTROL_DEVICE ", "VLM_CONTROL_DEVICE  is not a valid control."},
        {"", " is not a valid control."},
        {"not_a_control", "not_a_control is not a valid control."},
        {"VLM_CONTROL_\xC3\xA9", "VLM_CONTROL_\xC3\xA9 is not a valid control."},
        {nullptr, "NULL is not a valid control."},
    };
    for (const row& entry : cases) {
        SCOPED_TRACE(entry.logged);
        capture.lines.clear();
        EXPECT_EQ(vlm_string_to_audio_control(entry.text), 17);
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].level, VLM_LOG_WARNING);
        EXPECT_EQ(capture.lines[0].text, entry.logged);
    }
}

TEST(ValueTexts, WordsAndNumbers) {
    vellamund_log_capture capture;
    // Words match regardless of case. Numbers are read as a leading integer: " 42abc" gives 42,
    // "1.5" gives 1 and "0x10" gives 0. The whole int range is accepted, and the minimum is
    // written as -2147483647 - 1 because 2147483648 does not fit an int.
    const std::pair<const char*, int> cases[] = {
        {"VLM_DEVICE_HEADPHONE", 1},
        {"vlm_device_speaker", 2},
        {"VLM_ENABLE", 1},
        {"vlm_Enable", 1},
        {"true", 1},
        {"TrUe", 1},
        {"VLM_DISABLE", 0},
        {"false", 0},
        {" 42abc", 42},
        {"+7", 7},
        {"-3", -3},
        {"1.5", 1},
        {"0x10", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-9990", -9990},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.first);
        EXPECT_EQ(vlm_string_to_participant_value(entry.first), entry.second);
    }
    EXPECT_TRUE(capture.lines.empty());
}

TEST(ValueTexts, RefusedTextsGiveInvalidValueAndAWarning) {
    vellamund_log_capture capture;
    // These inputs are refused: no digits, values above INT_MAX such as "2147483648", a lone sign,
    // and null.
    const char* const cases[] = {"abc", "", "99999999999", "2147483648", "-", nullptr};
    for (const char* text : cases) {
        // The same text serves as the trace label and as the value quoted in the expected warning.
        const std::string shown = text != nullptr ? text : "NULL";
        SCOPED_TRACE(shown);
        capture.lines.clear();
        EXPECT_EQ(vlm_string_to_participant_value(text), VLM_ERROR_INVALID_VALUE);
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].level, VLM_LOG_WARNING);
        EXPECT_EQ(capture.lines[0].text, "State value " + shown +
                                             " is invalid. You must enter an integer value, the string "
                                             "VLM_DEVICE_HEADPHONE, the string VLM_DEVICE_SPEAKER, the string "
                                             "VLM_ENABLE, or the string VLM_DISABLE ");
    }
}

TEST(ValueTexts, BytesAboveAsciiAreSafeToUpperCase) {
    vellamund_log_capture capture;
    // Bytes with the high bit set are negative chars: they must not reach
    // toupper as negative values.
    const std::string text = "\xFF\xE9\x80true";
    // High bytes followed by "true" must not match any word, so both conversions return their
    // failure values.
    EXPECT_EQ(vlm_string_to_participant_value(text.c_str()), VLM_ERROR_INVALID_VALUE);
    EXPECT_EQ(vlm_string_to_audio_control(text.c_str()), 17);
}

}  // namespace
