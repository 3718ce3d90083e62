/*
 * Tests the process-wide vlm_logger and the exceptions and free calls that feed it. A line is kept
 * only when logging is enabled and its level is at least the threshold; a kept line goes formatted
 * to the installed handler, or to standard output when the handler is null. The filter must act
 * before any wait, so dropped lines never stall behind a slow handler. Other cases cover level
 * names, single creation under concurrent first use, lines kept whole under concurrent logging,
 * exceptions that log once when built, and the range checks of the free calls.
 */
#include "base/vellamund_exception.h"
#include "vellamund_log_capture.h"
#include "vlm_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Levels run from 0 (verbose) to 4 (error), in this order.
const vlm_log_level all_levels[] = {VLM_LOG_VERBOSE, VLM_LOG_DEBUG, VLM_LOG_INFO, VLM_LOG_WARNING, VLM_LOG_ERROR};

TEST(Logger, FiltersByEnabledFlagAndThreshold) {
    vellamund_log_capture capture;
    vlm_logger* logger = vlm_logger::get_logger();
    // Threshold 5 lies above ERROR, so it drops every level.
    const int thresholds[] = {0, 1, 2, 3, 4, 5};
    for (bool enabled : {true, false}) {
        for (int threshold : thresholds) {
            for (vlm_log_level level : all_levels) {
                SCOPED_TRACE(testing::Message()
                             << "enabled " << enabled << " threshold " << threshold << " level " << level);
                capture.lines.clear();
                logger->set_enabled(enabled);
                logger->set_log_level(static_cast<vlm_log_level>(threshold));
                logger->log(level, "message %d", 1);
                // For example, threshold 3 keeps WARNING and ERROR, and disabling drops everything
                // regardless of the threshold.
                const bool expected = enabled && static_cast<int>(level) >= threshold;
                ASSERT_EQ(capture.lines.size(), expected ? 1u : 0u);
                if (expected) {
                    EXPECT_EQ(capture.lines[0].level, level);
                    EXPECT_EQ(capture.lines[0].text, "message 1");
                }
            }
        }
    }
}

TEST(Logger, DefaultsDropInfoAndPassWarning) {
    // The capture starts at a WARNING threshold, so INFO is dropped.
    vellamund_log_capture capture(VLM_LOG_WARNING);
    vlm_logger::get_logger()->log(VLM_LOG_INFO, "dropped");
    vlm_logger::get_logger()->log(VLM_LOG_WARNING, "kept %s", "warning");
    vlm_logger::get_logger()->log(VLM_LOG_ERROR, "kept error");
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_EQ(capture.lines[0].text, "kept warning");
    EXPECT_EQ(capture.lines[1].text, "kept error");
}

// Disabling and re-enabling must not reset the ERROR threshold.
TEST(Logger, ReenablingKeepsTheThreshold) {
    vellamund_log_capture capture(VLM_LOG_ERROR);
    vlm_logger* logger = vlm_logger::get_logger();
    logger->set_enabled(false);
    logger->log(VLM_LOG_ERROR, "silent");
    logger->set_enabled(true);
    logger->log(VLM_LOG_WARNING, "below");
    logger->log(VLM_LOG_ERROR, "loud");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, "loud");
}

TEST(Logger, LevelNames) {
    // Values outside 0 to 4 are named ERROR.
    const std::pair<int, const char*> cases[] = {{0, "VERBOSE"}, {1, "DEBUG"}, {2, "INFO"},  {3, "WARNING"},
                                                 {4, "ERROR"},   {7, "ERROR"}, {-1, "ERROR"}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.first);
        EXPECT_EQ(vlm_logger::to_string(static_cast<vlm_log_level>(entry.first)), entry.second);
    }
}

// 8000 characters plus the two delimiters reach the handler uncut; the logger itself does not cap
// length.
TEST(Logger, LongMessageReachesTheHandlerWhole) {
    vellamund_log_capture capture;
    const std::string text(8000, 'x');
    vlm_logger::get_logger()->log(VLM_LOG_ERROR, "<%s>", text.c_str());
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, "<" + text + ">");
}

TEST(Logger, DefaultHandlerWritesOneFormattedLine) {
    // A null handler selects the default writer to standard output.
    vlm_logger::get_logger()->initialize(nullptr);
    testing::internal::CaptureStdout();
    vlm_logger::get_logger()->log(VLM_LOG_WARNING, "Room %d does not exist.", 3);
    const std::string output = testing::internal::GetCapturedStdout();
    // The whole output must be one line: tag, weekday, a date of two, two and four digits, time,
    // level, then the text.
    const std::regex line(R"(\[Vellamund\] \[(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\] )"
                          R"(\[WARNING\]: Room 3 does not exist\.\n)");
    EXPECT_TRUE(std::regex_match(output, line)) << output;
}

TEST(Logger, NullHandlerRestoresStandardOutput) {
    {
        vellamund_log_capture capture;
        vlm_logger::get_logger()->log(VLM_LOG_ERROR, "to the capture");
        EXPECT_EQ(capture.lines.size(), 1u);
    }  // installs null again
    // With the capture gone, lines return to standard output.
    testing::internal::CaptureStdout();
    vlm_logger::get_logger()->log(VLM_LOG_ERROR, "to standard output");
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("[ERROR]: to standard output\n"), std::string::npos) << output;
}

// Eight threads race on first use, and all must receive the same instance.
TEST(Logger, CreatedOnceWhenFirstUsedFromSeveralThreads) {
    std::vector<vlm_logger*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = vlm_logger::get_logger(); });
    }
    for (auto& thread : threads) thread.join();
    const std::set<vlm_logger*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(*distinct.begin(), vlm_logger::get_logger());
}

// 4 threads * 200 lines = 800. Each text must match whole, so no two calls' characters interleave
// within a line.
TEST(Logger, LinesFromSeveralThreadsStayWhole) {
    vellamund_log_capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                vlm_logger::get_logger()->log(VLM_LOG_ERROR, "thread %d line %d", t, i);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(capture.lines.size(), 800u);
    const std::regex whole(R"(thread \d line \d+)");
    for (const auto& entry : capture.lines) {
        ASSERT_TRUE(std::regex_match(entry.text, whole)) << entry.text;
    }
}

// A sink that stays inside handle() until released, as a slow console or
// file would.
class stalled_handler : public vlm_logger_handler {
public:
    // Announces its entry, then blocks until release. The predicates cover a release that happens
    // before the wait and spurious wakeups.
    void handle(vlm_log_level, const char*) override {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    void wait_until_entered() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

// A line below the threshold is dropped without touching the logger's lock:
// an audio thread logging VERBOSE or DEBUG must not wait while another thread
// writes a WARNING.
TEST(Logger, FilteredLinesDoNotWaitForTheHandler) {
    // Each pass stalls a WARNING inside the sink, then logs one filtered line from another thread,
    // which must return while the sink is still stalled.
    for (vlm_log_level filtered : {VLM_LOG_VERBOSE, VLM_LOG_DEBUG, VLM_LOG_INFO}) {
        SCOPED_TRACE(vlm_logger::to_string(filtered));
        vlm_logger* logger = vlm_logger::get_logger();
        stalled_handler sink;
        logger->set_enabled(true);
        logger->set_log_level(VLM_LOG_WARNING);
        // The sink is local to this pass, so it is uninstalled before it is destroyed.
        logger->initialize(&sink);

        std::thread writer([logger] { logger->log(VLM_LOG_WARNING, "slow line"); });
        // The filtered call starts only after the writer is inside the handler.
        sink.wait_until_entered();

        std::mutex done_mutex;
        std::condition_variable done_changed;
        bool done = false;
        std::thread audio([&] {
            logger->log(filtered, "block %d", 7);
            std::lock_guard<std::mutex> lock(done_mutex);
            done = true;
            done_changed.notify_all();
        });
        bool returned_while_stalled;
        {
            // Generous: only a lock wait makes the filtered call take long.
            std::unique_lock<std::mutex> lock(done_mutex);
            // wait_for returns false on timeout. The result is recorded before the release, so a
            // filtered call stuck behind the handler shows as false.
            returned_while_stalled = done_changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
        }
        // Released whatever the result, so both threads can be joined.
        sink.release();
        writer.join();
        audio.join();
        logger->initialize(nullptr);
        EXPECT_TRUE(returned_while_stalled);
    }
}

// Throwing, copying and rethrowing produce one line, so the logging happens when the exception is
// first built. -9998 is VLM_ERROR_DATA_NULL. An argument containing %d is inserted as plain text.
TEST(Exception, LogsOnceAtItsLevelAndKeepsPercentLiteral) {
    vellamund_log_capture capture;
    try {
        try {
            throw vellamund_exception(VLM_LOG_ERROR, VLM_ERROR_DATA_NULL, "Your config variable was NULL");
        } catch (const vellamund_exception& failure) {
            vellamund_exception copy(failure);
            EXPECT_EQ(copy.get_code(), VLM_ERROR_DATA_NULL);
            throw;
        }
    } catch (const vellamund_exception& failure) {
        EXPECT_STREQ(failure.what(), "Your config variable was NULL");
        EXPECT_EQ(failure.get_code(), -9998);
    }
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].level, VLM_LOG_ERROR);
    EXPECT_EQ(capture.lines[0].text, "Your config variable was NULL");

    capture.lines.clear();
    const vellamund_exception formatted(VLM_LOG_WARNING, -9990, "value %s of %d", "%d", 5);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, "value %d of 5");
    EXPECT_STREQ(formatted.what(), "value %d of 5");
}

// A level below the threshold writes nothing, yet the exception still carries its formatted text
// and code.
TEST(Exception, FilteredLevelIsNotWrittenButStillCarried) {
    vellamund_log_capture capture(VLM_LOG_ERROR);
    const vellamund_exception quiet(VLM_LOG_WARNING, VLM_ERROR_INVALID_VALUE, "quiet %i", 4);
    EXPECT_TRUE(capture.lines.empty());
    EXPECT_STREQ(quiet.what(), "quiet 4");
    EXPECT_EQ(quiet.get_code(), VLM_ERROR_INVALID_VALUE);
}

// vlm_set_log_level accepts 0 to 4. Outside that range, it returns VLM_ERROR_INVALID_VALUE, logs
// one warning and leaves the threshold as it was.
TEST(FreeCalls, SetLogLevelRefusesLevelsOutsideTheRange) {
    vellamund_log_capture capture(VLM_LOG_WARNING);
    for (int level : {5, -1}) {
        SCOPED_TRACE(level);
        capture.lines.clear();
        EXPECT_EQ(vlm_set_log_level(level), VLM_ERROR_INVALID_VALUE);
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].level, VLM_LOG_WARNING);
        EXPECT_EQ(capture.lines[0].text, "Valid log levels are between 0 and 4");
        // The threshold is unchanged: INFO still dropped, WARNING kept.
        vlm_logger::get_logger()->log(VLM_LOG_INFO, "info");
        vlm_logger::get_logger()->log(VLM_LOG_WARNING, "warning");
        // The refusal line plus the kept warning make two; the INFO line was dropped.
        EXPECT_EQ(capture.lines.size(), 2u);
    }
    capture.lines.clear();
    // Threshold 0 lets VERBOSE through.
    EXPECT_EQ(vlm_set_log_level(0), VLM_ERROR_NONE);
    vlm_logger::get_logger()->log(VLM_LOG_VERBOSE, "verbose");
    EXPECT_EQ(capture.lines.size(), 1u);
}

// vlm_enable_logging switches the same enabled flag the logger filters on.
TEST(FreeCalls, EnableLogging) {
    vellamund_log_capture capture;
    EXPECT_EQ(vlm_enable_logging(false), VLM_ERROR_NONE);
    vlm_logger::get_logger()->log(VLM_LOG_ERROR, "silent");
    EXPECT_EQ(vlm_enable_logging(true), VLM_ERROR_NONE);
    vlm_logger::get_logger()->log(VLM_LOG_ERROR, "loud");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, "loud");
}

TEST(FreeCalls, VersionAndErrorCodeNames) {
    EXPECT_STREQ(vlm_get_version(), "v2.0.0");
    // Codes run from -10000 upward. Unknown values, including the gaps at -9984 and -9981, zero
    // and positive numbers, are named VLM_ERROR_NONE.
    const std::pair<int, const char*> cases[] = {
        {-10000, "VLM_ERROR_NONE"},
        {-9999, "VLM_ERROR_HANDLE_NULL"},
        {-9998, "VLM_ERROR_DATA_NULL"},
        {-9997, "VLM_ERROR_DATA_LENGTH"},
        {-9996, "VLM_ERROR_NUM_CHANNELS"},
        {-9995, "VLM_ERROR_SAMPLE_RATE"},
        {-9994, "VLM_ERROR_SPATIAL_QUALITY"},
        {-9993, "VLM_ERROR_INVALID_ROOM_ID"},
        {-9992, "VLM_ERROR_INVALID_PARTICIPANT_ID"},
        {-9991, "VLM_ERROR_INVALID_CONTROL"},
        {-9990, "VLM_ERROR_INVALID_VALUE"},
        {-9989, "VLM_ERROR_INVALID_HEADING"},
        {-9988, "VLM_ERROR_ROOM_CONFIGURATION"},
        {-9987, "VLM_ERROR_NO_INPUT_AUDIO"},
        {-9986, "VLM_ERROR_PARTICIPANT_TYPE"},
        {-9985, "VLM_ERROR_LIBRARY_NOT_YET_INITIALIZED"},
        {-9984, "VLM_ERROR_NONE"},
        {-9981, "VLM_ERROR_NONE"},
        {-9980, "VLM_ERROR_FILE_NOT_FOUND"},
        {-9979, "VLM_ERROR_WEBSOCKET_CONFIGURATION"},
        {0, "VLM_ERROR_NONE"},
        {12345, "VLM_ERROR_NONE"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.first);
        EXPECT_STREQ(vlm_error_code_to_string(entry.first), entry.second);
    }
}

}  // namespace
