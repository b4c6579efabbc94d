#pragma once

// Where the build put things, for tests that run scripts of the source tree, the DNS helper, the
// local test service, the program that changes its own file's status or the one that runs another
// in a child of its own.
namespace TestSupport {

const char* sourceDir();
const char* dpiBinary();
const char* testServiceBinary();
// The file system whose lookups do not answer (tests/fuse); empty when libfuse3 was not found.
const char* sleepyLookupFsBinary();
// A root-run read-only mirror of a folder (tests/fuse); empty when libfuse3 was not found.
const char* mirrorFsBinary();
// Any user's churn of the mount table with FUSE mounts aborted at once (tests/fuse).
const char* mountChurnBinary();
// The program that swaps its executable link to write its own file while it runs.
const char* exeSwapBinary();
const char* selfStatusBinary();
const char* forkRunnerBinary();
// The program that passes a descriptor over a unix socket, runs one it received, or writes a file
// through a shared mapping.
const char* descriptorMovesBinary();

}  // namespace TestSupport
