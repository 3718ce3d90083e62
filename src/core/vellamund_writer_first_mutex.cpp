/*
 * Wraps one POSIX reader-writer lock of the writer-preferring kind behind the SharedMutex calls:
 * the exclusive calls map to write locking and the shared calls to read locking. Both unlocks go
 * through the one unlock call, which releases whichever hold the caller has.
 */
#include "core/vellamund_writer_first_mutex.h"

#include <system_error>

vellamund_writer_first_mutex::vellamund_writer_first_mutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // The kind that makes new readers wait behind a waiting writer; the
    // default kind lets them pass it.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int result = pthread_rwlock_init(&rwlock, &attributes);
    // The attributes are destroyed before the result is checked, so a failed init does not leave
    // them behind.
    pthread_rwlockattr_destroy(&attributes);
    if (result != 0) throw std::system_error(result, std::generic_category(), "reader-writer lock");
}

vellamund_writer_first_mutex::~vellamund_writer_first_mutex() { pthread_rwlock_destroy(&rwlock); }

void vellamund_writer_first_mutex::lock() { pthread_rwlock_wrlock(&rwlock); }

bool vellamund_writer_first_mutex::try_lock() { return pthread_rwlock_trywrlock(&rwlock) == 0; }

void vellamund_writer_first_mutex::unlock() { pthread_rwlock_unlock(&rwlock); }

void vellamund_writer_first_mutex::lock_shared() { pthread_rwlock_rdlock(&rwlock); }

bool vellamund_writer_first_mutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rwlock) == 0; }

void vellamund_writer_first_mutex::unlock_shared() { pthread_rwlock_unlock(&rwlock); }
