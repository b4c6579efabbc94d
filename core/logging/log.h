#pragma once

// The one logging entry of the agent. Every line names its component and its source file's id;
// the level check comes before any argument is evaluated or formatted:
//
//   constexpr Agent::LogSite kLog{Agent::LogComponent::Config, 0x4815};
//   OMBREL_LOG('W', kLog, "{:02d} {:x}:163 not permitted '{}'", key);
//
// The literal starts with "{:02d} {:x}:" and the fixed line number; the component and the source
// id fill those first two placeholders. This header needs only fmt, so that most files do not pay
// for the logging library's headers.

#include <fmt/format.h>

#include <string_view>

#include "core/logging/log_levels.h"

namespace Agent {

// Where a line comes from: the component (index of its threshold) and the source file's id.
struct LogSite {
    LogComponent component;
    unsigned sourceId;
};

// Hands a formatted line to the process logger at the level of the letter (T, D, I, W, E).
// Does nothing before the logger exists.
void writeLogLine(char letter, std::string_view message);

}  // namespace Agent

#define OMBREL_LOG(letter, site, literal, ...)                                                   \
    do {                                                                                         \
        if (::Agent::shouldLog((letter), static_cast<unsigned>((site).component))) {             \
            ::Agent::writeLogLine(                                                               \
                (letter), ::fmt::format(FMT_STRING(literal), static_cast<int>((site).component), \
                                        (site).sourceId, ##__VA_ARGS__));                        \
        }                                                                                        \
    } while (0)
