#pragma once

// What a log reader module's test runs it with, held in one object that a test keeps alive while
// the reader's destruction may hang, so that a failing case fails instead of hanging the test or
// leaving the reader's thread on freed objects; the tap too, which the reader's thread may still
// log to.

#include <memory>

#include "capture/process/process_info_cache.h"
#include "tests/support/log_tap.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace TestSupport {

template <typename Reader>
struct ReaderRun {
    LogTap tap;
    TempDir dir;
    RecordingSink sink;
    ManualClock clock;
    ProcessInfoCache processes{clock};
    std::unique_ptr<Reader> reader;
};

}  // namespace TestSupport
