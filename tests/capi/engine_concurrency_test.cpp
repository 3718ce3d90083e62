// Every participant talks and listens on its own thread while another thread
// keeps reshaping the room. Built with -fsanitize=thread in CI (VLM_TSAN).
//
// Each talker marks its blocks in the one sample that belongs to it (sample
// index = talker slot) with its block number, and bypass keeps the mix a
// plain sum, so every listener can tell exactly which block of which talker
// it heard: none may be lost or heard twice.
//
// A listener's queues are bounded (its oldest blocks give way to new ones),
// so the participant threads meet every few blocks: no listener falls far
// enough behind a talker for a block to be dropped by design.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_capi_helpers.h"

using namespace engine_test;

namespace {

constexpr int participant_count = 4;
constexpr int frames = 480;
constexpr float mark_step = 1.0f / 8192.0f;
constexpr float mono_gain = 0.70710677f;

#ifdef VLM_CONCURRENCY_BLOCKS
constexpr int blocks_per_talker = VLM_CONCURRENCY_BLOCKS;
#else
constexpr int blocks_per_talker = 3000;
#endif

// Blocks a thread may run ahead of the others before they meet.
constexpr int meeting_interval = 4;

// The participant threads wait here for each other (std::barrier is C++20).
class meeting_point {
public:
    explicit meeting_point(int parties) : parties(parties) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex);
        const long my_round = round;
        if (++arrived == parties) {
            arrived = 0;
            ++round;
            all_here.notify_all();
            return;
        }
        all_here.wait(lock, [&] { return round != my_round; });
    }

private:
    std::mutex mutex;
    std::condition_variable all_here;
    const int parties;
    int arrived = 0;
    long round = 0;
};

int decode(float heard) { return static_cast<int>(std::lround(heard / mono_gain / mark_step)); }

struct listener_record {
    // Next block number expected from each talker slot, and the faults seen.
    int next[participant_count] = {1, 1, 1, 1};
    int faults = 0;
    std::string first_fault;

    void take(const std::vector<float>& left, int self) {
        for (int slot = 0; slot < participant_count; ++slot) {
            if (slot == self) continue;
            const int block = decode(left[slot]);
            if (block == 0) continue;  // nothing from this talker in this render
            if (block != next[slot]) {
                if (faults++ == 0) {
                    first_fault = "talker slot " + std::to_string(slot) + ": expected block " +
                                  std::to_string(next[slot]) + ", heard " + std::to_string(block);
                }
            }
            next[slot] = block + 1;
        }
    }
};

// Decoded: bypass on, every block checked. Binaural: 3D rendering, the
// loudspeaker processor and the limiter run while the scene changes; only
// the result codes and finite samples are checked there.
void run_room(bool binaural, int blocks) {
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    for (int slot = 0; slot < participant_count; ++slot) {
        ASSERT_EQ(vlm_add_participant(lib, 0, slot + 1, "p", participant(48000, 1, VLM_PARTICIPANT_REGULAR)),
                  VLM_ERROR_NONE);
    }
    ASSERT_EQ(vlm_set_all_participants_state(lib, 0,
                                             binaural ? VLM_CONTROL_MIXING_3D_ENABLE : VLM_CONTROL_STEREO_BYPASS_ENABLE,
                                             1),
              VLM_ERROR_NONE);

    std::atomic<int> talkers_done{0};
    meeting_point meeting(participant_count);
    std::vector<listener_record> records(participant_count);
    std::vector<int> audio_errors(participant_count, 0);

    auto participant_thread = [&](int slot) {
        std::vector<float> block(frames, 0.0f), heard(2 * frames);
        std::vector<float> left(frames);
        for (int b = 1; b <= blocks; ++b) {
            block[slot] = static_cast<float>(b) * mark_step;
            if (vlm_input_audio_float(lib, 0, slot + 1, block.data(), frames) != VLM_ERROR_NONE) ++audio_errors[slot];
            const int code = vlm_output_audio_float(lib, 0, slot + 1, heard.data());
            if (code == VLM_ERROR_NONE) {
                if (binaural) {
                    for (float v : heard) {
                        if (!std::isfinite(v)) ++audio_errors[slot];
                    }
                } else {
                    left.assign(heard.begin(), heard.begin() + frames);
                    records[slot].take(left, slot);
                }
            } else if (code != VLM_ERROR_NO_INPUT_AUDIO) {
                ++audio_errors[slot];
            }
            if (b % meeting_interval == 0) meeting.arrive_and_wait();
        }
        ++talkers_done;
    };

    auto scene_thread = [&] {
        int step = 0;
        char name[32];
        while (talkers_done.load() < participant_count) {
            const int id = step % participant_count + 1;
            switch (step % 8) {
                case 0:
                    vlm_set_participant_position(lib, 0, id, vlm_position{step % 300, 0, 100},
                                                 vlm_heading{step % 180, 0});
                    break;
                case 1:
                    vlm_set_room_layout(lib, 0, (step / 8) % 2 == 0 ? closed_layout : open_layout);
                    break;
                case 2:
                    vlm_set_participant_seat(lib, 0, id, step % 3 + 1);
                    break;
                case 3:
                    std::snprintf(name, sizeof name, "name %d", step);
                    vlm_set_participant_name(lib, 0, id, name);
                    break;
                case 4:
                    // Without bypass this switches between plain and binaural mixing.
                    vlm_set_participant_state(lib, 0, id, VLM_CONTROL_MIXING_3D_ENABLE, (step / 8) % 3 != 0);
                    break;
                case 5:
                    vlm_set_all_participants_state(lib, 0, VLM_CONTROL_MASTER_GAIN, step % 101);
                    break;
                case 6:
                    vlm_set_participant_state(lib, 0, id, VLM_CONTROL_DEVICE, (step / 8) % 2 + 1);
                    vlm_set_participant_state(lib, 0, id, VLM_CONTROL_HALF_SPAN_ANGLE, step % 90);
                    break;
                default: {
                    int azimuth, elevation, distance;
                    vlm_get_participant_spherical(lib, 0, id, id % participant_count + 1, &azimuth, &elevation,
                                                  &distance);
                    vlm_get_participant_name(lib, 0, id, name, sizeof name);
                    break;
                }
            }
            ++step;
        }
    };

    std::vector<std::thread> threads;
    for (int slot = 0; slot < participant_count; ++slot) threads.emplace_back(participant_thread, slot);
    std::thread scene(scene_thread);
    for (auto& t : threads) t.join();
    scene.join();

    for (int slot = 0; slot < participant_count; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(audio_errors[slot], 0);
    }
    if (binaural) return;

    // Drain what is still queued, then every listener must have heard every
    // block of every other talker exactly once, in order.
    std::vector<float> heard(2 * frames), left(frames);
    for (int slot = 0; slot < participant_count; ++slot) {
        while (vlm_output_audio_float(lib, 0, slot + 1, heard.data()) == VLM_ERROR_NONE) {
            left.assign(heard.begin(), heard.begin() + frames);
            records[slot].take(left, slot);
        }
    }
    for (int slot = 0; slot < participant_count; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(records[slot].faults, 0) << records[slot].first_fault;
        for (int talker = 0; talker < participant_count; ++talker) {
            if (talker == slot) continue;
            EXPECT_EQ(records[slot].next[talker], blocks + 1) << "talker " << talker;
        }
    }
}

TEST(EngineConcurrency, EveryBlockArrivesOnceWhileTheSceneChanges) { run_room(false, blocks_per_talker); }

TEST(EngineConcurrency, BinauralListenersRunWhileTheSceneChanges) { run_room(true, blocks_per_talker / 3); }

// Two participants that have talked and listened binaurally leave at the
// same moment from two threads. Whatever one leaver's mixer still holds of
// the other's blocks must be given back before that other is freed (the
// sanitizer builds see a late give-back as a use after free).
TEST(EngineConcurrency, ParticipantsLeavingTogetherFreeNothingTwice) {
    struct pair_case {
        const char* what;
        int first_type;
        int second_type;
    };
    const pair_case cases[] = {
        {"talker and 3D listener", VLM_PARTICIPANT_SOURCE_ONLY, VLM_PARTICIPANT_LISTENER_ONLY},
        {"two regular 3D participants", VLM_PARTICIPANT_REGULAR, VLM_PARTICIPANT_REGULAR},
    };
    constexpr int rounds = 60;
    library lib;
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    std::vector<float> block(frames), heard(2 * frames);
    for (int k = 0; k < frames; ++k) block[size_t(k)] = 0.25f * std::sin(0.05f * static_cast<float>(k));
    for (const pair_case& c : cases) {
        SCOPED_TRACE(c.what);
        const int types[2] = {c.first_type, c.second_type};
        for (int round = 0; round < rounds; ++round) {
            for (int p = 0; p < 2; ++p) {
                ASSERT_EQ(vlm_add_participant(lib, 0, p + 1, "p", participant(48000, 1, types[p])), VLM_ERROR_NONE);
                if (types[p] != VLM_PARTICIPANT_SOURCE_ONLY)
                    ASSERT_EQ(vlm_set_participant_state(lib, 0, p + 1, VLM_CONTROL_MIXING_3D_ENABLE, 1),
                              VLM_ERROR_NONE);
            }
            for (int b = 0; b < 3; ++b) {
                for (int p = 0; p < 2; ++p) {
                    if (types[p] != VLM_PARTICIPANT_LISTENER_ONLY)
                        ASSERT_EQ(vlm_input_audio_float(lib, 0, p + 1, block.data(), frames), VLM_ERROR_NONE);
                }
                for (int p = 0; p < 2; ++p) {
                    if (types[p] != VLM_PARTICIPANT_SOURCE_ONLY) vlm_output_audio_float(lib, 0, p + 1, heard.data());
                }
            }
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            int results[2] = {0, 0};
            auto leave = [&](int p) {
                ++ready;
                while (!go.load()) std::this_thread::yield();
                results[p] = vlm_remove_participant(lib, 0, p + 1);
            };
            // The listener (the second) leaves on the first thread.
            std::thread first(leave, 1), second(leave, 0);
            while (ready.load() < 2) std::this_thread::yield();
            go = true;
            first.join();
            second.join();
            ASSERT_EQ(results[0], VLM_ERROR_NONE);
            ASSERT_EQ(results[1], VLM_ERROR_NONE);
        }
    }
}

// Two threads feed one talker back to back (each waits inside the room for
// the talker's input, so a reader is always in) while a change that needs
// the room to itself waits. It must get its turn after the calls already
// inside, not after the feeding stops.
TEST(EngineConcurrency, ChangesGetTheirTurnWhileATalkerIsFedBackToBack) {
    struct change_case {
        const char* what;
        int (*change)(vlm_handle);
    };
    const change_case cases[] = {
        {"position",
         [](vlm_handle h) {
             return int(vlm_set_participant_position(h, 0, 2, {50, 0, 50}, {10, 0}));
         }},
        {"join",
         [](vlm_handle h) {
             return int(vlm_add_participant(h, 0, 3, "late", participant(48000, 1, VLM_PARTICIPANT_REGULAR)));
         }},
        {"leave", [](vlm_handle h) { return int(vlm_remove_participant(h, 0, 2)); }},
        {"room teardown", [](vlm_handle h) { return int(vlm_destroy_room(h, 0)); }},
    };
    // Far beyond a few blocks of the calls already inside: only a change
    // that waits for the feeding to stop takes longer.
    constexpr auto bound = std::chrono::milliseconds(500);
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.what);
        library lib;
        ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
        ASSERT_EQ(vlm_add_participant(lib, 0, 1, "talker", participant(48000, 1, VLM_PARTICIPANT_REGULAR)),
                  VLM_ERROR_NONE);
        ASSERT_EQ(vlm_add_participant(lib, 0, 2, "listener", participant(48000, 1, VLM_PARTICIPANT_REGULAR)),
                  VLM_ERROR_NONE);
        ASSERT_EQ(vlm_set_participant_state(lib, 0, 1, VLM_CONTROL_ANC_ENABLE, 1), VLM_ERROR_NONE);
        std::atomic<bool> feeding{true};
        std::atomic<int> fed{0};
        auto feed = [&] {
            std::vector<float> block(frames, 0.01f);
            while (feeding.load()) {
                vlm_input_audio_float(lib, 0, 1, block.data(), frames);
                ++fed;
            }
        };
        std::thread first(feed), second(feed);
        while (fed.load() < 20) std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        std::future<int> change = std::async(std::launch::async, c.change, lib.handle);
        // A change still waiting long after the bound waits for the feeding:
        // stop it so the test ends, and report the wait.
        const bool returned = change.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        feeding = false;
        first.join();
        second.join();
        EXPECT_TRUE(returned) << "still waiting after 10 s";
        EXPECT_EQ(change.get(), VLM_ERROR_NONE);
        EXPECT_LT(waited.count(), bound.count()) << "waited " << waited.count() << " ms";
    }
}

// An event callback runs while its thread holds the library's room table,
// and may query the library (the control layer reads a newcomer's seat and
// states there). A room teardown that waits for the table meanwhile must
// not make that query wait for it: the teardown waits for the callback.
vlm_handle queried_library = nullptr;
std::atomic<int> callback_state{0};  // 1 inside, waiting; 2 may query; 3 queried
vlm_error_code query_result = VLM_ERROR_NONE;

void query_from_callback(int room_id, int participant_id, const char*, vlm_participant_configuration) {
    callback_state = 1;
    while (callback_state.load() != 2) std::this_thread::yield();
    vlm_seat seat{};
    query_result = vlm_get_participant_seat(queried_library, room_id, participant_id, &seat);
    callback_state = 3;
}

TEST(EngineConcurrency, EventCallbacksQueryTheLibraryWhileAWriterWaits) {
    library lib;
    queried_library = lib.handle;
    callback_state = 0;
    vlm_event_manager_t manager{};
    manager.add_participant = query_from_callback;
    ASSERT_EQ(vlm_add_event_manager(lib, &manager), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_create_room(lib, 0), VLM_ERROR_NONE);
    ASSERT_EQ(vlm_create_room(lib, 1), VLM_ERROR_NONE);
    std::thread joining([&] { vlm_add_participant(lib, 0, 1, "p", participant(48000, 1, VLM_PARTICIPANT_REGULAR)); });
    while (callback_state.load() != 1) std::this_thread::yield();
    // The teardown asks for the table while the callback holds it.
    std::thread tearing_down([&] { EXPECT_EQ(vlm_destroy_room(lib, 1), VLM_ERROR_NONE); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    callback_state = 2;
    // A hang detector: the query returns at once, or never.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (callback_state.load() != 3 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    const bool queried = callback_state.load() == 3;
    EXPECT_TRUE(queried) << "the callback's query waited for the teardown";
    if (!queried) std::abort();  // the threads would never end
    joining.join();
    tearing_down.join();
    EXPECT_EQ(query_result, VLM_ERROR_NONE);
}

}  // namespace
