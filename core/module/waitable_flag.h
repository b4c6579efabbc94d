#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "shared/non_copyable.h"

// A bool that one thread sets and another waits for, with a time-out. Used for the main stop flag
// and the module flags; each flag has at most one waiter, so a set wakes one thread.
// Threads: set and read from any thread (setFromSignal also from a signal handler); one waiter.
class WaitableFlag : NonCopyable {
public:
    WaitableFlag() = default;

    // Stores the value under the mutex and wakes the waiter.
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
