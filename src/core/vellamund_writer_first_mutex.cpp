#include "core/vellamund_writer_first_mutex.h"

#include <system_error>

namespace {

// The locks this thread holds shared, innermost last, with how often each
// was taken. Plain data: no constructor runs per thread. Deeper nesting than
// this (never reached by the lock order) takes the lock itself.
struct held_lock {
    const void* lock;
    int depth;
};
constexpr int held_capacity = 8;
thread_local held_lock held[held_capacity];
thread_local int held_count = 0;

held_lock* find_held(const void* lock) {
    for (int k = held_count - 1; k >= 0; --k) {
        if (held[k].lock == lock) return &held[k];
    }
    return nullptr;
}

}  // namespace

vellamund_writer_first_mutex::vellamund_writer_first_mutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // The kind that makes new readers wait behind a waiting writer; the
    // default kind lets them pass it.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int result = pthread_rwlock_init(&rwlock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
    if (result != 0) throw std::system_error(result, std::generic_category(), "reader-writer lock");
}

vellamund_writer_first_mutex::~vellamund_writer_first_mutex() { pthread_rwlock_destroy(&rwlock); }

void vellamund_writer_first_mutex::lock() { pthread_rwlock_wrlock(&rwlock); }

bool vellamund_writer_first_mutex::try_lock() { return pthread_rwlock_trywrlock(&rwlock) == 0; }

void vellamund_writer_first_mutex::unlock() { pthread_rwlock_unlock(&rwlock); }

void vellamund_writer_first_mutex::lock_shared() {
    if (held_lock* entry = find_held(this)) {
        ++entry->depth;
        return;
    }
    pthread_rwlock_rdlock(&rwlock);
    if (held_count < held_capacity) held[held_count++] = {this, 1};
}

bool vellamund_writer_first_mutex::try_lock_shared() {
    if (held_lock* entry = find_held(this)) {
        ++entry->depth;
        return true;
    }
    if (pthread_rwlock_tryrdlock(&rwlock) != 0) return false;
    if (held_count < held_capacity) held[held_count++] = {this, 1};
    return true;
}

void vellamund_writer_first_mutex::unlock_shared() {
    held_lock* entry = find_held(this);
    if (entry != nullptr && --entry->depth > 0) return;
    if (entry != nullptr) {
        // Shared locks are mostly released innermost first; any order works.
        *entry = held[--held_count];
    }
    pthread_rwlock_unlock(&rwlock);
}
