#pragma once

// Saving and restoring a packet filter's `filter` table through its save and restore programs,
// without a shell: the restore program gets the table on its standard input, and a save keeps
// only the save program's standard output. No state; any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace Agent {

// Codes beside the command runner's (exit status, time-out, signal, system error number):
constexpr int32_t kOutputTooLarge = 1010;   // the program wrote more than the caller keeps
constexpr int32_t kIncompleteTable = 1011;  // the save ended without a whole filter table

// How long a save or restore program may run before it is killed.
constexpr std::chrono::milliseconds kTableProgramTimeout{4000};

// A saved table larger than this is refused rather than kept cut short.
constexpr size_t kMaxSavedTableBytes = size_t{64} << 20;

// Runs argv[0] (a full path) with `env` as its whole environment, writes `input` to its standard
// input and then closes it, and appends its standard output to `out`. The message of a failure
// is the start of what the program wrote to standard error. A program still running after
// `timeout` is killed and reaped. Output beyond `maxOutput` bytes is read and dropped, and the
// result is then kOutputTooLarge.
Result runWithInput(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::string_view input, std::chrono::milliseconds timeout, size_t maxOutput,
                    std::string& out);

// "<saveProgram> -t filter"; `table` receives the text only when it is a whole table (a
// "*filter" line followed by a "COMMIT" line), else kIncompleteTable.
Result saveFilterTable(const std::string& saveProgram, std::string& table);

// Feeds `table` unchanged to the restore program, which replaces the tables named in it.
Result restoreFilterTable(const std::string& restoreProgram, std::string_view table);

// How long one batch of rule changes may run: a thousand exclusion ranges are two thousand rules.
constexpr std::chrono::milliseconds kRuleBatchTimeout{30000};

// Feeds `batch` to "<restoreProgram> --noflush", which applies the rule changes in it to the
// table in force, all of them or none.
Result applyRuleBatch(const std::string& restoreProgram, std::string_view batch);

}  // namespace Agent
