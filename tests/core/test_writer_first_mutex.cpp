#include "core/vellamund_writer_first_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace {

// A second thread's try at a shared lock, so that this thread's own
// holding does not count.
bool reader_would_get_in(vellamund_writer_first_mutex& lock) {
    return std::async(std::launch::async,
                      [&] {
                          if (!lock.try_lock_shared()) return false;
                          lock.unlock_shared();
                          return true;
                      })
        .get();
}

TEST(WriterFirstMutex, AWaitingWriterGoesBeforeNewReaders) {
    vellamund_writer_first_mutex lock;
    lock.lock_shared();
    EXPECT_TRUE(reader_would_get_in(lock));

    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::unique_lock<vellamund_writer_first_mutex> guard(lock);
        written = true;
    });
    // Once the writer waits, a new reader is turned away. (A hang detector,
    // not a speed check: the writer asks within microseconds.)
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reader_would_get_in(lock) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_FALSE(reader_would_get_in(lock));
    EXPECT_FALSE(written.load());

    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_TRUE(reader_would_get_in(lock));
}

}  // namespace
