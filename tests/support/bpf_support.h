#pragma once

// Whether this process may load the modern BPF probe of the capture library: root, BTF type
// information from the kernel, and the capabilities to load and attach BPF programs.

#include <string>

namespace TestSupport {

// False with the reason in `why` when the probe cannot load here (the test should skip).
bool modernBpfLoadable(std::string& why);

}  // namespace TestSupport
