#pragma once

// The updater's side of the status-file hand-over with the daemon: upgrade status records written
// for the daemon to forward, the bound on left-over record files, and the consumption of the
// daemon's uninstall signal. The daemon itself never calls these.
//
// Threads: none of their own; each call runs on its caller's thread and takes no lock. The daemon
// is met only through the file system (a record arrives by a rename, a signal is read and then
// removed).

#include <string>
#include <string_view>

#include "shared/clock.h"
#include "shared/result.h"

namespace Agent {

// Writes an upgrade status record (timestamp, requested version, the outcome's code and text, the
// upgrade log in base64) under <status>/updaterstatus_<seconds> and renames it over
// <status>/.updaterstatus_unsent, replacing a record the daemon has not read yet. Returns the
// timestamped path (no file is left there once the rename worked), or an empty text when nothing
// could be written. Line breaks in the version or the outcome's text become blanks: each value
// must stay on its own line, where it cannot add or override a key.
std::string writeUpdaterStatus(std::string_view requestedVersion, const Result& outcome,
                               std::string_view upgradeLog, const Clock& clock);
std::string writeUpdaterStatus(std::string_view requestedVersion, const Result& outcome,
                               std::string_view upgradeLog);

// Keeps at most 100 regular files whose names begin with "updaterstatus" in the status directory,
// removing the first ones in name order (with names of equal length, the oldest).
void pruneUpdaterStatusFiles();

// Reads and removes the uninstall signal file. True with `reason` set (to "unknown" when the file
// names none) when a signal was read; false when there is none or it cannot be read (the file is
// removed all the same).
[[nodiscard]] bool readUninstallSignal(std::string& reason);

}  // namespace Agent
