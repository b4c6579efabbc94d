#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace TestSupport {

// Whether a captured log holds a line of level `level` whose message is exactly `message`. The
// logger writes "<date> <time> <level letter> [T:<thread>] <message>".
inline bool hasLogLine(const std::string& log, char level, std::string_view message) {
    std::istringstream lines(log);
    std::string line;
    const std::string levelMark = std::string(" ") + level + " [T:";
    while (std::getline(lines, line)) {
        const size_t mark = line.find(levelMark);
        if (mark == std::string::npos) {
            continue;
        }
        const size_t text = line.find("] ", mark);
        if (text != std::string::npos && std::string_view(line).substr(text + 2) == message) {
            return true;
        }
    }
    return false;
}

}  // namespace TestSupport
