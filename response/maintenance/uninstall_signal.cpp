#include "response/maintenance/uninstall_signal.h"

#include "core/status/status_file.h"

namespace Agent {

Result signalUninstall(std::string_view reason) {
    // The updater reads the file line by line: the service's reason stays on its own line.
    return writeStatusFile(".uninstall_signalled", "reason=" + statusLineValue(reason));
}

}  // namespace Agent
