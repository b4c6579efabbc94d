#pragma once

// Per-component log thresholds: 64 entries, read lock-free by every log call.
// Threads: any; each entry is an atomic of its own.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace Agent {

enum class LogComponent : unsigned {
    Core = 1,
    Http = 2,
    Config = 3,
    Capture = 4,
    Bundler = 5,
    System = 8,
    Process = 9,
    ServerComm = 10,
    Activity = 11,
    Upgrade = 12,
    Registration = 15,
    FileEvents = 16,
    Ptrace = 17,
    WebSocket = 18,
    Netflow = 19,
    Isolation = 20,
    NetSniff = 22,
    Dpi = 24,
    FileUpload = 25,
    Tagging = 26,
    Volume = 27,
};

constexpr unsigned kLogComponentCount = 64;

namespace detail {
extern std::array<std::atomic<int32_t>, kLogComponentCount> gLogThresholds;
}  // namespace detail

// T 0, D 1, W 3, E 4; every other character (lower case included) is info, 2.
constexpr int letterToLevel(char letter) {
    switch (letter) {
        case 'T': return 0;
        case 'D': return 1;
        case 'W': return 3;
        case 'E': return 4;
        default: return 2;
    }
}

// Verbosity 1..6 gives the threshold 6 - v; anything else gives warning (3).
constexpr int verbosityToLevel(int verbosity) {
    return (verbosity >= 1 && verbosity <= 6) ? 6 - verbosity : 3;
}

// True when a line of this level letter and component is wanted. No lock, no allocation.
[[nodiscard]] inline bool shouldLog(char letter, unsigned component) {
    if (component >= kLogComponentCount) {
        return false;
    }
    return letterToLevel(letter) >=
           detail::gLogThresholds[component].load(std::memory_order_relaxed);
}

[[nodiscard]] bool setComponentLevel(unsigned component, char letter);
void setAllComponentLevels(int verbosity);
std::array<int, kLogComponentCount> getComponentLevels();
[[nodiscard]] bool parseLogLevels(const std::string& text);

}  // namespace Agent
