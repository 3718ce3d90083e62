// The room's JSON descriptions.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/vellamund_room.h"
#include "core/vellamund_room_layout.h"
#include "engine_test_settings.h"
#include "vlm_logger.h"

using namespace engine_test;

namespace {

TEST(EngineRoom, DescribesItselfAsJson) {
    prepared_settings settings(make_configuration(48000, 480));
    const nlohmann::json layout_json = nlohmann::json::parse(
        R"({"id": 7, "desc": "two seats", "allowParticipantStacking": false, "stackDelta": 50, "openRoom": false,
            "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": [{"x": 0, "y": 0, "z": -100}, {"x": 0, "y": 0, "z": 100}]})");
    vellamund_room_layout layout("pair", layout_json);
    vellamund_room room(&settings, 3, &layout);
    room.add_participant(participant(16000, 2, VLM_PARTICIPANT_REGULAR), 11, "ann");
    const std::string long_name(300, 'b');
    room.add_participant(participant(48000, 1, VLM_PARTICIPANT_LISTENER_ONLY), 12, long_name.c_str());
    room.set_participant_state(12, VLM_CONTROL_MASTER_GAIN, 40);

    const nlohmann::json description = room.to_json();
    EXPECT_EQ(description["id"], 3);
    EXPECT_EQ(description["roomConfigId"], 7);
    EXPECT_EQ(description["allowParticipantStacking"], "false");
    EXPECT_EQ(description["openRoom"], "false");
    ASSERT_EQ(description["participants"].size(), 2u);
    const nlohmann::json& ann = description["participants"][0];
    EXPECT_EQ(ann["participantId"], 11);
    EXPECT_EQ(ann["participantName"], "ann");
    EXPECT_EQ(ann["input_sampling_rate"], 16000);
    EXPECT_EQ(ann["input_number_channels"], 2);
    EXPECT_EQ(ann["type"], 1);
    EXPECT_EQ(ann["seatId"], 1);
    EXPECT_EQ(ann["z"], -100);
    EXPECT_EQ(ann["VLM_CONTROL_MIXING_3D_MAX_DISTANCE"], 300);
    EXPECT_EQ(ann.size(), 11u + 16u);
    EXPECT_EQ(description["participants"][1]["participantName"], long_name);
    EXPECT_EQ(description["participants"][1]["seatId"], 2);

    EXPECT_EQ(room.control_to_json(VLM_CONTROL_MASTER_GAIN),
              R"({"control_to_edit":"VLM_CONTROL_MASTER_GAIN","participants":[{"id":11,"name":"ann","value":100},)"
              R"({"id":12,"name":")" +
                  long_name + R"(","value":40}],"room_id":3})");
}

}  // namespace
