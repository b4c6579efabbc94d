/*
 * Each Watchdog starts a thread that waits on a condition variable until the destructor sets
 * ended_. If the limit passes first, the thread prints a failure line, SIGKILLs the direct
 * children of this process that it finds under /proc, and exits the whole process at once. The
 * destructor sets ended_ under the mutex and notifies, so the thread returns and can be joined.
 */
#include "tests/support/watchdog.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace TestSupport {

namespace {

// SIGKILL to every process whose parent is this one.
void killChildren() {
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    // Only numeric entries of /proc are processes; other names are skipped. Only direct children,
    // whose parent field equals getpid(), are killed, not their descendants.
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
        const size_t close = line.rfind(')');
        char state = 0;
        long parent = 0;
        if (close != std::string::npos &&
            std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            parent == self) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    ::closedir(proc);
}

}  // namespace

Watchdog::Watchdog(std::chrono::seconds limit) {
    std::string name = "a test";
    // Taken on the constructing thread while the test runs; outside a test the name stays "a
    // test".
    if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name = std::string(test->test_suite_name()) + "." + test->name();
    }
    thread_ = std::thread([this, limit, name] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate form ignores spurious wakeups and returns at once when the destructor
        // already set ended_ before the wait began.
        if (changed_.wait_for(lock, limit, [this] { return ended_; })) {
            return;
        }
        // stdout is flushed first so the test's own output comes before the failure line.
        std::fflush(stdout);
        std::fprintf(stderr,
                     "\n[  FAILED  ] %s did not end within %lld s: the code under test spins or "
                     "waits for ever; the watchdog ends the test program\n",
                     name.c_str(), static_cast<long long>(limit.count()));
        std::fflush(stderr);
        // _exit ends the process without running destructors or atexit handlers.
        killChildren();
        ::_exit(1);
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

}  // namespace TestSupport
