// The participant on its own: block lengths per rate, construction per type,
// the whisper and sidebar gain rule and the auto-EQ rule.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/vellamund_dsp_settings.h"
#include "base/vellamund_exception.h"
#include "core/vellamund_participant.h"
#include "engine_test_settings.h"
#include "vlm_logger.h"

using namespace engine_test;

namespace {

// Turns the shared logger off before each test and back on after it, so the logger's state does
// not carry over into other tests.
class quiet_log : public testing::Test {
protected:
    void SetUp() override { vlm_logger::get_logger()->set_enabled(false); }
    void TearDown() override { vlm_logger::get_logger()->set_enabled(true); }
};

using EngineParticipant = quiet_log;

// Each row gives input frames as input rate times output frames over output rate, e.g. 8000 * 160
// / 16000 = 80, and internal frames that match output frames scaled to 48 kHz, e.g. 683 * 48000 /
// 32000 = 1024.5, truncated to 1024.
TEST_F(EngineParticipant, BlockLengthsFollowTheRates) {
    struct row {
        int output_rate, output_frames, input_rate;
        int input_frames, internal_frames;
    };
    for (row r : {row{16000, 160, 8000, 80, 480}, row{16000, 160, 48000, 480, 480}, row{48000, 480, 44100, 441, 480},
                  row{32000, 683, 32000, 683, 1024}, row{24000, 256, 16000, 170, 512}}) {
        SCOPED_TRACE(testing::Message() << r.output_rate << "/" << r.output_frames << " <- " << r.input_rate);
        // The product is taken in long long so it cannot overflow int; for the last row 16000 *
        // 256 % 24000 = 16000, so that row expects a throw and its 170 and 512 are never checked.
        if (static_cast<long long>(r.input_rate) * r.output_frames % r.output_rate != 0) {
            // Only exact ratios are accepted.
            prepared_settings settings(make_configuration(r.output_rate, r.output_frames));
            EXPECT_THROW(vellamund_participant(&settings, 1, "p",
                                               participant(r.input_rate, 1, VLM_PARTICIPANT_SOURCE_ONLY)),
                         vellamund_exception);
            continue;
        }
        prepared_settings settings(make_configuration(r.output_rate, r.output_frames));
        vellamund_participant p(&settings, 1, "p", participant(r.input_rate, 1, VLM_PARTICIPANT_SOURCE_ONLY));
        EXPECT_EQ(p.get_input_number_frames(), r.input_frames);
        EXPECT_EQ(p.get_internal_number_frames(), r.internal_frames);
    }
}

// Every bad row must throw vellamund_exception carrying its own code: three channels for either
// type, types 0 and 4, and rates of 0, -16000 and 96000.
TEST_F(EngineParticipant, ConstructionChecksAndSides) {
    prepared_settings settings(make_configuration(48000, 480));
    struct row {
        vlm_participant_configuration configuration;
        int code;
    };
    const std::vector<row> rows = {
        {participant(48000, 3, VLM_PARTICIPANT_REGULAR), VLM_ERROR_NUM_CHANNELS},
        {participant(48000, 3, VLM_PARTICIPANT_LISTENER_ONLY), VLM_ERROR_NUM_CHANNELS},
        {participant(48000, 1, 0), VLM_ERROR_PARTICIPANT_TYPE},
        {participant(48000, 1, 4), VLM_ERROR_PARTICIPANT_TYPE},
        {participant(0, 1, VLM_PARTICIPANT_REGULAR), VLM_ERROR_SAMPLE_RATE},
        {participant(-16000, 1, VLM_PARTICIPANT_REGULAR), VLM_ERROR_SAMPLE_RATE},
        {participant(96000, 1, VLM_PARTICIPANT_REGULAR), VLM_ERROR_SAMPLE_RATE},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            vellamund_participant p(&settings, 1, "p", rows[i].configuration);
            // Reached only when the constructor returned, which for these rows is itself the
            // failure.
            ADD_FAILURE() << "accepted";
        } catch (const vellamund_exception& e) {
            EXPECT_EQ(e.get_code(), rows[i].code);
        }
    }
    // A source-only participant has no mixer, a listener-only one no input side.
    vellamund_participant source(&settings, 1, "s", participant(16000, 2, VLM_PARTICIPANT_SOURCE_ONLY));
    EXPECT_EQ(source.get_mixer(), nullptr);
    EXPECT_NE(source.get_work_buffer(), nullptr);
    // With no mixer, source management returns VLM_ERROR_HANDLE_NULL instead of throwing.
    EXPECT_EQ(source.add_source(2, 1), VLM_ERROR_HANDLE_NULL);
    EXPECT_EQ(source.remove_source(2), VLM_ERROR_HANDLE_NULL);
    vellamund_participant listener(&settings, 2, "l", participant(48000, 1, VLM_PARTICIPANT_LISTENER_ONLY));
    EXPECT_NE(listener.get_mixer(), nullptr);
    EXPECT_EQ(listener.get_work_buffer(), nullptr);
    // Removing an unknown id is refused; add_source returns the added id (7) on success, after
    // which the same removal succeeds.
    EXPECT_EQ(listener.remove_source(7), VLM_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(listener.add_source(7, 1), 7);
    EXPECT_EQ(listener.remove_source(7), VLM_ERROR_NONE);
}

// The rows set the rule: a shared nonzero whisper room gives 1 even when sidebars differ (2,5 to
// 2,7); a whisper or sidebar on one side only gives 0; different sidebars give 0; a listener
// whispering alone gives 0.25; no rooms at all gives 1.
TEST_F(EngineParticipant, WhisperAndSidebarGains) {
    prepared_settings settings(make_configuration(48000, 480));
    vellamund_participant talker(&settings, 1, "t", participant(48000, 1, VLM_PARTICIPANT_REGULAR));
    vellamund_participant listener(&settings, 2, "l", participant(48000, 1, VLM_PARTICIPANT_REGULAR));
    vellamund_participant source_only(&settings, 3, "s", participant(48000, 1, VLM_PARTICIPANT_SOURCE_ONLY));
    struct row {
        int talker_whisper, talker_sidebar, listener_whisper, listener_sidebar;
        float gain;
    };
    for (row r : {row{3, 0, 3, 0, 1.0f}, row{3, 0, 0, 0, 0.0f}, row{0, 5, 0, 5, 1.0f}, row{0, 0, 0, 2, 0.0f},
                  row{0, 0, 4, 0, 0.25f}, row{0, 0, 0, 0, 1.0f}, row{2, 5, 2, 7, 1.0f}, row{0, 5, 0, 6, 0.0f}}) {
        SCOPED_TRACE(testing::Message() << r.talker_whisper << " " << r.talker_sidebar << " -> " << r.listener_whisper
                                        << " " << r.listener_sidebar);
        // All four controls are set on every row because the same two participants are reused, so
        // nothing from the previous row may remain.
        talker.set_control(VLM_CONTROL_WHISPER_ROOM, r.talker_whisper);
        talker.set_control(VLM_CONTROL_SIDEBAR_ROOM, r.talker_sidebar);
        listener.set_control(VLM_CONTROL_WHISPER_ROOM, r.listener_whisper);
        listener.set_control(VLM_CONTROL_SIDEBAR_ROOM, r.listener_sidebar);
        // Compared exactly, so the gain must be the precise float, not a near value.
        EXPECT_EQ(talker.get_mix_gain(listener), r.gain);
        // A source-only participant hears nothing, so its gain is 0 whatever the rooms are.
        EXPECT_EQ(talker.get_mix_gain(source_only), 0.0f);
    }
}

TEST_F(EngineParticipant, AutoEqOnlyForInputsAt48kHz) {
    prepared_settings settings(make_configuration(48000, 480));
    vellamund_participant wide(&settings, 1, "w", participant(48000, 1, VLM_PARTICIPANT_REGULAR));
    vellamund_participant narrow(&settings, 2, "n", participant(16000, 1, VLM_PARTICIPANT_REGULAR));
    // A 48 kHz input accepts auto-EQ.
    EXPECT_EQ(wide.set_control(VLM_CONTROL_AUTO_EQ_ENABLE, 1), VLM_ERROR_NONE);
    for (int value : {0, 1}) {
        try {
            // A 16 kHz input refuses the control outright, even the value 0 that would only turn
            // it off.
            narrow.set_control(VLM_CONTROL_AUTO_EQ_ENABLE, value);
            ADD_FAILURE() << "accepted " << value;
        } catch (const vellamund_exception& e) {
            EXPECT_EQ(e.get_code(), VLM_ERROR_INVALID_CONTROL);
        }
    }
    // The refused calls leave the control at its default of 0.
    EXPECT_EQ(narrow.get_control(VLM_CONTROL_AUTO_EQ_ENABLE), 0);
}

}  // namespace
