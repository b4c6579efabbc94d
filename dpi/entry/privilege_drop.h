#pragma once

// Gives up root for good once the packet socket is open: no supplementary groups, real, effective
// and saved group and user ids of `userName`, no new privileges through program execution, and
// no tracing, memory reads or descriptor grabs by other processes of that user (not dumpable).
// Checks the outcome (root cannot be taken back). Prints the reason on standard error and returns
// false when any step fails or the user is missing or has a root id; the caller must then end.
[[nodiscard]] bool dropRootRights(const char* userName);
