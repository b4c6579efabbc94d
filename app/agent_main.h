#pragma once

namespace Agent {

// The agent program: the daemon without arguments, the enrolment mode with any argument.
// Returns the process result: 0 after a requested stop; 1 when another agent runs, the
// configuration cannot be loaded or a service or module fails to start; -1 without root rights or
// logger; the enrolment mode's result with arguments.
//
// Test-only environment setting: OMBREL_TEST_TICK_MS (read once at start) replaces the main loop's
// tick of 1000 ms, so that the 31st- and 61st-tick duties can be exercised in seconds.
int agentMain(int argc, char** argv);

// The handler of SIGINT, SIGTERM and SIGPIPE: sets the main stop flag (async-signal-safe; the main
// loop sees it at the end of its current tick).
void handleStopSignal(int signal);

}  // namespace Agent
