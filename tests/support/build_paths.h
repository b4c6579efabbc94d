#pragma once

// Where the build put things, for tests that run scripts of the source tree, the DNS helper, the
// local test service or the program that changes its own file's status.
namespace TestSupport {

const char* sourceDir();
const char* dpiBinary();
const char* testServiceBinary();
// The file system whose lookups do not answer (tests/fuse); empty when libfuse3 was not found.
const char* sleepyLookupFsBinary();
const char* selfStatusBinary();

}  // namespace TestSupport
