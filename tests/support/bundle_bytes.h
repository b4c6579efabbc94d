#pragma once

// Bundle files made in memory, for tests (and throughput programs) that send bundles over the
// channel without running the bundler: a BundleFilePrefix and one LZ4 frame of log-message items.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

// A telemetry bundle of `itemCount` telem.LogMessage items, each carrying `textBytes` bytes of
// text; its items decode with BundleReader.
std::string makeBundleBytes(size_t itemCount, size_t textBytes = 64);

// The channel message that carries `bundle`: the bundle header frame (count, sequence number,
// CRC-32 of the bundle) followed by the bundle's bytes.
std::string bundleMessage(const std::string& bundle, uint32_t itemCount, uint64_t seqnum);

}  // namespace TestSupport
