/*
 * Pairs an atomic bool with a mutex and a condition variable. set() stores under the lock and then
 * notifies all waiters, and both waits check the value under that lock before sleeping, so a set
 * landing between the check and the sleep is not missed.
 */
#include "core/module/waitable_flag.h"

#include <chrono>
#include <system_error>

void WaitableFlag::set(bool value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        value_.store(value);
    }
    condition_.notify_all();
}

bool WaitableFlag::waitFor(bool expected, int timeoutMs) {
    try {
        std::unique_lock<std::mutex> lock(mutex_);
        if (value_.load() == expected) {
            return true;
        }
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        return condition_.wait_until(lock, deadline, [&] { return value_.load() == expected; });
    } catch (const std::system_error&) {
        return false;
    }
}

void WaitableFlag::wait(bool expected) {
    try {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [&] { return value_.load() == expected; });
    } catch (const std::system_error&) {
    }
}
