#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "shared/non_copyable.h"

// A bool that one thread sets and others wait for, with a time-out. Used for the main stop flag,
// the module flags and the loops' stop flags; a module's stop flag is waited for by the module
// thread and by its worker's pauses at once, so a set wakes every waiter.
// Threads: set and read from any thread (setFromSignal also from a signal handler); any waiters.
class WaitableFlag : NonCopyable {
public:
    WaitableFlag() = default;

    // Stores the value under the mutex and wakes the waiters.
    void set(bool value);

    // For signal handlers: stores the value without the mutex and wakes nobody. A waiter sees the
    // value when its current bounded wait ends.
    void setFromSignal(bool value) noexcept { value_.store(value); }

    [[nodiscard]] bool get() const noexcept { return value_.load(); }

    // Waits until the flag holds `expected` or `timeoutMs` have passed on the steady clock; true
    // when the flag holds `expected` on return. A failing lock or wait gives false.
    [[nodiscard]] bool waitFor(bool expected, int timeoutMs);

    // Waits without a time-out until the flag holds `expected`; only for waits that a set ends.
    void wait(bool expected);

private:
    static_assert(std::atomic<bool>::is_always_lock_free, "set from signal handlers");

    std::mutex mutex_;  // guards changes of value_ against the waiter's check-then-sleep
    std::atomic<bool> value_{false};
    std::condition_variable condition_;
};
