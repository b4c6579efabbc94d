#pragma once

#include <mutex>

#include "shared/non_copyable.h"
#include "shared/thread_annotations.h"

namespace Agent {

// std::mutex with the capability attributes that libstdc++'s own mutex lacks, so that members can
// be marked GUARDED_BY it. No state of its own: on g++ it compiles to the std::mutex it wraps.
class CAPABILITY("mutex") Mutex : NonCopyable {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // The mutex itself, for the std::unique_lock that a std::condition_variable waits with; only
    // UniqueMutexLock takes it, so that the analysis sees the lock.
    std::mutex& native() { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope, as std::lock_guard does.
class SCOPED_CAPABILITY MutexLock : NonCopyable {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }

private:
    Mutex& mutex_;
};

// Holds a Mutex for its scope through a std::unique_lock, which a std::condition_variable needs to
// wait. The wait lets go of the mutex and takes it again before it returns, so to the analysis the
// mutex stays held across the wait; a predicate that reads guarded members says REQUIRES itself.
class SCOPED_CAPABILITY UniqueMutexLock : NonCopyable {
public:
    explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~UniqueMutexLock() RELEASE() {}

    // For std::condition_variable::wait and its kin only.
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace Agent
