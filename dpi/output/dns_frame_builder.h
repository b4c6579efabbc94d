#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dpi/parse/dns_record.h"

// Turns records into output frames (shared/dns_frame.h), one answer per record in record order.
// The answers go into as few frames as the reader's body limit allows; a record whose answer alone
// exceeds it is left out and counted in `oversized`. Names that are not valid UTF-8 are repaired
// (U+FFFD per ill-formed part), since the reader refuses a whole body for one such name.
void buildDnsFrames(const DnsRecords& records, std::vector<std::string>& frames, size_t& oversized);
