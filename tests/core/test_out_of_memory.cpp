// An exhausted heap inside a call: whichever allocation fails, the call logs
// at ERROR, returns VLM_ERROR_DATA_NULL and leaves the scene as it was. Run in
// the sanitizer build, the leak check also sees any buffer a failed
// construction strands.
#include "dsp/primitives/vellamund_dsp.h"
#include "engine_test_settings.h"
#include "vellamund.h"
#include "vellamund_log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using engine_test::make_configuration;
using engine_test::participant;

const char* const out_of_memory_line = "The library ran out of memory.";

struct injected_failures {
    ~injected_failures() { dsp_fail_allocation_after(-1); }
};

// Runs `call` with the k-th allocation failing for k = 0, 1, ... until it
// succeeds; every failed run must report out of memory and leave `state()`
// unchanged. Returns the number of failed runs.
int fail_each_allocation_in_turn(const std::function<vlm_error_code()>& call, const std::function<int()>& state) {
    injected_failures guard;
    int failures = 0;
    for (int k = 0; k < 100000; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k);
        const int before = state();
        vellamund_log_capture capture(VLM_LOG_ERROR);
        dsp_fail_allocation_after(k);
        const vlm_error_code code = call();
        dsp_fail_allocation_after(-1);
        if (code == VLM_ERROR_NONE) return failures;
        ++failures;
        EXPECT_EQ(code, VLM_ERROR_DATA_NULL);
        const std::vector<std::string> errors = capture.texts(VLM_LOG_ERROR);
        EXPECT_NE(std::find(errors.begin(), errors.end(), out_of_memory_line), errors.end());
        EXPECT_EQ(state(), before);
        if (testing::Test::HasFailure()) return failures;
    }
    ADD_FAILURE() << "the call never succeeded";
    return failures;
}

// Without a websocket file the start-up logs an ERROR line; kept out of the output.
vlm_handle start_quietly() {
    vellamund_log_capture capture(VLM_LOG_ERROR);
    vlm_error_code code = VLM_ERROR_NONE;
    return vlm_initialize_library(nullptr, nullptr, make_configuration(), &code);
}

TEST(OutOfMemory, EveryAllocationOfAJoinIsReportedAndUndone) {
    struct row {
        const char* name;
        int rate;
        int channels;
        int type;
        bool three_d;  // the listeners already in the room hear binaurally
    };
    const row rows[] = {
        {"regular, 48 kHz mono", 48000, 1, VLM_PARTICIPANT_REGULAR, false},
        {"regular, 16 kHz stereo", 16000, 2, VLM_PARTICIPANT_REGULAR, true},
        {"source only", 24000, 1, VLM_PARTICIPANT_SOURCE_ONLY, true},
        {"listener only", 48000, 2, VLM_PARTICIPANT_LISTENER_ONLY, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        vlm_handle handle = start_quietly();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(vlm_create_room(handle, 1), VLM_ERROR_NONE);
        for (int id : {1, 2}) {
            ASSERT_EQ(vlm_add_participant(handle, 1, id, "present", participant(48000, 1, VLM_PARTICIPANT_REGULAR)),
                      VLM_ERROR_NONE);
            if (r.three_d) {
                ASSERT_EQ(vlm_set_participant_state(handle, 1, id, VLM_CONTROL_MIXING_3D_ENABLE, 1), VLM_ERROR_NONE);
            }
        }
        const int failures = fail_each_allocation_in_turn(
            [&] { return vlm_add_participant(handle, 1, 7, "newcomer", participant(r.rate, r.channels, r.type)); },
            [&] {
                int count = -1;
                vlm_get_participant_count(handle, 1, &count);
                return count;
            });
        EXPECT_GT(failures, 0);
        int count = 0;
        EXPECT_EQ(vlm_get_participant_count(handle, 1, &count), VLM_ERROR_NONE);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(vlm_destroy_library(handle), VLM_ERROR_NONE);
    }
}

// Stages built when a control switches them on.
TEST(OutOfMemory, EveryAllocationOfAStageIsReported) {
    struct row {
        const char* name;
        int control;
    };
    const row rows[] = {
        {"noise suppression", VLM_CONTROL_ANC_ENABLE},
        {"gain control", VLM_CONTROL_AGC_ENABLE},
        {"equaliser", VLM_CONTROL_AUTO_EQ_ENABLE},
        {"3D mixing", VLM_CONTROL_MIXING_3D_ENABLE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        vlm_handle handle = start_quietly();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(vlm_create_room(handle, 1), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_add_participant(handle, 1, 1, "talker", participant(48000, 1, VLM_PARTICIPANT_REGULAR)),
                  VLM_ERROR_NONE);
        fail_each_allocation_in_turn([&] { return vlm_set_participant_state(handle, 1, 1, r.control, 1); },
                                     [&] {
                                         int value = -1;
                                         vlm_get_participant_state(handle, 1, 1, r.control, &value);
                                         return value;
                                     });
        int value = 0;
        EXPECT_EQ(vlm_get_participant_state(handle, 1, 1, r.control, &value), VLM_ERROR_NONE);
        EXPECT_EQ(value, 1);
        EXPECT_EQ(vlm_destroy_library(handle), VLM_ERROR_NONE);
    }
}

}  // namespace
