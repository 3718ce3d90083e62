#pragma once

#include <pthread.h>

// A reader-writer lock that lets a waiting writer in before new readers.
//
// The room's and the library's locks are held shared by every audio call.
// A caller that feeds one talker from two threads back to back keeps at
// least one reader inside at every moment (each waits, shared, for the
// talker's input mutex), so a lock that lets new readers pass a waiting
// writer would keep a join, a leave, a move or a room teardown waiting for
// as long as the feeding goes on. Here a writer that asks waits only for the
// readers already inside.
//
// Not recursive: a thread that holds it must not take it again, also not
// shared (behind a waiting writer it would wait for itself). Meets the
// SharedMutex requirements, so std::unique_lock and std::shared_lock take it.
class vellamund_writer_first_mutex {
public:
    vellamund_writer_first_mutex();
    ~vellamund_writer_first_mutex();
    vellamund_writer_first_mutex(const vellamund_writer_first_mutex&) = delete;
    vellamund_writer_first_mutex& operator=(const vellamund_writer_first_mutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t rwlock;
};
