#pragma once

#include <memory>

#include "records/upgrade_status_event_data.h"
#include "shared/result.h"

namespace Agent {

// Fills `record` from the updater's unsent status file and removes the file, whatever it held.
// Codes: 0 filled; -6 the file's status cannot be taken or it cannot be removed (system text);
// -7 no file (empty message); -8 "timestamp" or "status" is no number, -9 out of range ("stol" /
// "stoi"); -10 the file cannot be read (the reader's message) or a needed key is missing (its
// name). Fields set before a failing step stay in the record.
Result readUpdaterStatus(std::shared_ptr<abschema::UpgradeStatusEventData> record);

}  // namespace Agent
