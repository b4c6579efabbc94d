#pragma once

// Where the build put things, for tests that run scripts of the source tree or the DNS helper.
namespace TestSupport {

const char* sourceDir();
const char* dpiBinary();

}  // namespace TestSupport
