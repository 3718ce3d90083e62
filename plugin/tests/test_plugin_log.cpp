// The plug-in's bounded log text and the shared log handler slot.
#include <gtest/gtest.h>

#include "vellamund_plugin_log_router.h"
#include "vellamund_plugin_log_text.h"
#include "vlm_logger.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Each case feeds whole lines into a fresh log, then checks that the kept text is the newest lines
// that fit and never exceeds the capacity.
TEST(PluginLogText, KeepsTheNewestWholeLinesWithinItsCapacity) {
    struct Case {
        std::size_t capacity;
        std::vector<std::string> lines;
        std::string expected;
    };
    const std::vector<Case> cases{
        {64, {"one", "two", "three"}, "one\ntwo\nthree\n"},
        // 12 bytes: "aaaa\nbbbb\n" is 10; "cc\n" needs 3, so "aaaa\n" goes.
        {12, {"aaaa", "bbbb", "cc"}, "bbbb\ncc\n"},
        // Exactly full is kept.
        {10, {"aaaa", "bbbb"}, "aaaa\nbbbb\n"},
        // A line longer than the log keeps its first capacity - 1 bytes.
        {8, {"x", "0123456789"}, "0123456\n"},
        {16, {"", "a"}, "\na\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        vellamund_plugin_log_text log(c.capacity);
        for (const auto& line : c.lines) log.append_line(line.c_str());
        EXPECT_EQ(log.text(), c.expected);
        EXPECT_LE(log.size(), c.capacity);
    }
    // A null line is written as an empty line, so only its newline remains.
    vellamund_plugin_log_text log(16);
    log.append_line(nullptr);
    EXPECT_EQ(log.text(), "\n");
}

// Each line here is 19 bytes plus a newline, 20 in all. Four writers append 160000 bytes to a
// 4096-byte log, so old lines are dropped over and over while other threads keep writing.
TEST(PluginLogText, ConcurrentWritersNeverExceedTheBoundNorTearLines) {
    vellamund_plugin_log_text log(4096);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&log, t] {
            const std::string line = "writer " + std::to_string(t) + " says hello";
            for (int i = 0; i < 2000; ++i) log.append_line(line.c_str());
        });
    }
    // These reads run while the writers are still appending, so the bound must hold in the middle
    // of writes too.
    for (int i = 0; i < 200; ++i) EXPECT_LE(log.text().size(), 4096u);
    for (auto& w : writers) w.join();
    const std::string text = log.text();
    ASSERT_FALSE(text.empty());
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        // A torn or cut-off line would fail here: it would not start with "writer " or would not
        // be 19 bytes long.
        EXPECT_TRUE(line.rfind("writer ", 0) == 0 && line.size() == 19) << line;
        start = end + 1;
    }
}

namespace {

// Keeps every message it receives, in order, so the test can see which sink got each line.
struct RecordingSink : vlm_logger_handler {
    std::vector<std::string> lines;
    void handle(vlm_log_level, const char* message) override { lines.emplace_back(message); }
};

}  // namespace

TEST(PluginLogRouter, NewestLiveSinkReceivesTheLines) {
    auto* logger = vlm_logger::get_logger();
    logger->set_enabled(true);
    logger->set_log_level(VLM_LOG_VERBOSE);
    auto& router = vellamund_plugin_log_router::instance();
    RecordingSink first;
    RecordingSink second;
    // The sink attached last takes the lines. Detaching it hands them back to the earlier one.
    // Once both are detached, neither records the error line.
    router.attach(&first);
    logger->log(VLM_LOG_INFO, "to first");
    router.attach(&second);
    logger->log(VLM_LOG_INFO, "to second");
    router.detach(&second);
    logger->log(VLM_LOG_INFO, "back to first");
    router.detach(&first);
    logger->log(VLM_LOG_ERROR, "to the default handler");
    EXPECT_EQ(first.lines, (std::vector<std::string>{"to first", "back to first"}));
    EXPECT_EQ(second.lines, (std::vector<std::string>{"to second"}));
    // Lowers the level again, because the logger is not a local of this test and later tests use
    // it.
    logger->set_log_level(VLM_LOG_WARNING);
}
