// The room's JSON descriptions, and what joins leave behind.
#include <malloc.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/vellamund_room.h"
#include "core/vellamund_room_layout.h"
#include "core/vellamund_sample_format.h"
#include "dsp/primitives/vellamund_chunk_heap.h"
#include "dsp/spatial/vellamund_block_slab.h"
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

// Bytes in use on the C heap and in the signal buffers' heap.
long long heap_in_use() {
    return static_cast<long long>(mallinfo2().uordblks) + static_cast<long long>(vellamund_chunk_heap::bytes_in_use());
}

// Guests come, talk and go while listeners stay: each join gives every
// listener what it needs to queue the guest's blocks, in slabs and on the
// heap, and the leave gives all of it back, so a server's memory does not
// grow with the calls that come and go.
TEST(EngineRoom, JoinsAndLeavesKeepNoSlabsOrHeapBehind) {
    constexpr int listeners = 4;
    constexpr int warm_up = 10;
    constexpr int joins = 60;
    for (const int frames : {480, 1024}) {
        SCOPED_TRACE(frames);
        prepared_settings settings(make_configuration(48000, frames));
        vellamund_room room(&settings, 0, nullptr);
        for (int l = 0; l < listeners; ++l) {
            room.add_participant(participant(48000, 2, VLM_PARTICIPANT_LISTENER_ONLY), 100 + l, "listener");
            room.set_participant_state(100 + l, VLM_CONTROL_MIXING_3D_ENABLE, l % 2);
        }
        std::vector<float> block(size_t(frames), 0.1f), heard(2 * size_t(frames));
        long long slabs_before = 0, heap_before = 0;
        for (int k = 0; k < warm_up + joins; ++k) {
            if (k == warm_up) {
                slabs_before = static_cast<long long>(vellamund_block_slab::bytes_in_use());
                heap_before = heap_in_use();
            }
            room.add_participant(participant(48000, 1, VLM_PARTICIPANT_SOURCE_ONLY), 1, "guest");
            for (int b = 0; b < 2; ++b) {
                room.input_audio(block.data(), frames, 1, VELLAMUND_SAMPLE_FLOAT);
                for (int l = 0; l < listeners; ++l) room.output_audio(heard.data(), 100 + l, VELLAMUND_SAMPLE_FLOAT);
            }
            room.remove_participant(1);
        }
        EXPECT_EQ(static_cast<long long>(vellamund_block_slab::bytes_in_use()), slabs_before);
        const long long heap_growth = heap_in_use() - heap_before;
        EXPECT_LT(double(heap_growth) / joins / listeners, 64.0) << heap_growth << " heap bytes kept";
    }
}

// A 480-sample block that tells which it is by its level: block k is
// 0.001 k plus a ramp.
std::vector<float> numbered_block(int number) {
    std::vector<float> b(480);
    for (size_t i = 0; i < b.size(); ++i) b[i] = 0.001f * float(number) + 1e-6f * float(i);
    return b;
}

TEST(EngineRoom, QueuedTalkerBlocksStayAsTheyWereWhileTheTalkerWorksOnNewOnes) {
    // A talker works on each block where its listeners will read it. Blocks
    // still queued, by a listener far behind, and more of them than the
    // talker keeps (they are copied then), are heard as they came while the
    // talker goes on: a listener that keeps up and one that renders only
    // every so many blocks hear every block in order, round after round.
    // Three talkers who stay silent give the listeners' queues room for the
    // longest backlogs.
    for (int backlog : {1, 2, 15, 16, 17, 24}) {
        SCOPED_TRACE(testing::Message() << "backlog " << backlog);
        prepared_settings settings(make_configuration(48000, 480));
        vellamund_room room(&settings, 1, nullptr);
        room.add_participant(participant(48000, 1, VLM_PARTICIPANT_SOURCE_ONLY), 1, "talker");
        room.add_participant(participant(48000, 1, VLM_PARTICIPANT_LISTENER_ONLY), 2, "behind");
        room.add_participant(participant(48000, 1, VLM_PARTICIPANT_LISTENER_ONLY), 3, "in step");
        for (int id : {4, 5, 6}) room.add_participant(participant(48000, 1, VLM_PARTICIPANT_SOURCE_ONLY), id, "silent");
        // Nothing between the queues and the caller: the plain sum itself.
        for (int id : {2, 3}) room.set_participant_state(id, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1);
        room.set_participant_state(1, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1);
        std::vector<float> out(2 * 480);
        auto expect_block = [&](int id, int number) {
            ASSERT_EQ(room.output_audio(out.data(), id, VELLAMUND_SAMPLE_FLOAT), VLM_ERROR_NONE);
            const std::vector<float> expected = numbered_block(number);
            for (size_t i = 0; i < 480; ++i) {
                ASSERT_EQ(out[i], expected[i] * 0.70710677f) << "listener " << id << ", block " << number;
                ASSERT_EQ(out[480 + i], out[i]);
            }
        };
        int sent = 0, heard_behind = 0, heard_in_step = 0;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            for (int k = 0; k < backlog; ++k) {
                const std::vector<float> b = numbered_block(++sent);
                ASSERT_EQ(room.input_audio(b.data(), 480, 1, VELLAMUND_SAMPLE_FLOAT), VLM_ERROR_NONE);
                // One listener keeps up with every other block.
                if (k % 2 == 1) {
                    expect_block(3, ++heard_in_step);
                    expect_block(3, ++heard_in_step);
                }
            }
            while (heard_in_step < sent) expect_block(3, ++heard_in_step);
            while (heard_behind < sent) expect_block(2, ++heard_behind);
        }
    }
}

TEST(EngineRoom, QueuedTalkerBlocksStayAsTheyWereWhileListenersJoinAndLeave) {
    // Listeners read a talker's blocks in place, each under a number of its
    // own that the talker keeps a flag for. A listener far behind keeps its
    // backlog whole while others join (past the numbers the talker first
    // had room for) and leave, and newcomers, those on the highest numbers
    // among them, hear every block from their first.
    for (int newcomers : {3, 70}) {
        SCOPED_TRACE(testing::Message() << newcomers << " newcomers");
        prepared_settings settings(make_configuration(48000, 480));
        vellamund_room room(&settings, 1, nullptr);
        room.add_participant(participant(48000, 1, VLM_PARTICIPANT_SOURCE_ONLY), 1, "talker");
        room.add_participant(participant(48000, 1, VLM_PARTICIPANT_LISTENER_ONLY), 2, "behind");
        room.set_participant_state(1, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1);
        room.set_participant_state(2, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1);
        std::vector<float> out(2 * 480);
        auto expect_block = [&](int id, int number) {
            ASSERT_EQ(room.output_audio(out.data(), id, VELLAMUND_SAMPLE_FLOAT), VLM_ERROR_NONE);
            const std::vector<float> expected = numbered_block(number);
            for (size_t i = 0; i < 480; ++i)
                ASSERT_EQ(out[i], expected[i] * 0.70710677f) << "listener " << id << ", block " << number;
        };
        int sent = 0;
        auto send = [&] {
            const std::vector<float> b = numbered_block(++sent);
            ASSERT_EQ(room.input_audio(b.data(), 480, 1, VELLAMUND_SAMPLE_FLOAT), VLM_ERROR_NONE);
        };
        for (int k = 0; k < 6; ++k) send();
        for (int l = 0; l < newcomers; ++l) {
            const int id = 100 + l;
            room.add_participant(participant(48000, 1, VLM_PARTICIPANT_LISTENER_ONLY), id, "newcomer");
            room.set_participant_state(id, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1);
        }
        // One leaves, so that a later one takes its number.
        room.remove_participant(100);
        room.add_participant(participant(48000, 1, VLM_PARTICIPANT_LISTENER_ONLY), 99, "late");
        room.set_participant_state(99, VLM_CONTROL_STEREO_BYPASS_ENABLE, 1);
        const int first_heard = sent + 1;
        for (int k = 0; k < 6; ++k) {
            send();
            for (int id = 101; id < 100 + newcomers; ++id) expect_block(id, sent);
            expect_block(99, sent);
        }
        // The backlog (12 blocks) is longer than the queue nodes one talker
        // brings, so its oldest blocks may be dropped; what is heard is
        // whole blocks in the order they came, up to the last.
        int last = 0;
        while (last < sent) {
            ASSERT_EQ(room.output_audio(out.data(), 2, VELLAMUND_SAMPLE_FLOAT), VLM_ERROR_NONE);
            const int number = int(std::lround(out[0] / 0.70710677f / 0.001f));
            ASSERT_GT(number, last);
            ASSERT_LE(number, sent);
            const std::vector<float> expected = numbered_block(number);
            for (size_t i = 0; i < 480; ++i) ASSERT_EQ(out[i], expected[i] * 0.70710677f) << "block " << number;
            last = number;
        }
        EXPECT_GT(sent, first_heard);
    }
}

}  // namespace
