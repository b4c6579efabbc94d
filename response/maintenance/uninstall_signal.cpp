#include "response/maintenance/uninstall_signal.h"

#include <string>

#include "core/status/status_file.h"

namespace Agent {

Result signalUninstall(std::string_view reason) {
    std::string content = "reason=";
    // The updater reads the file line by line: a line break in the service's reason must not
    // start a line (a key) of its own.
    for (const char c : reason) {
        content.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    return writeStatusFile(".uninstall_signalled", content);
}

}  // namespace Agent
