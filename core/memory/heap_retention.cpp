#include "core/memory/heap_retention.h"

#include <malloc.h>

namespace Agent {

void keepHeapAcrossBursts() {
    // Free memory at the top of an arena up to this much stays with the process.
    constexpr int kTrimThreshold = 64 << 20;
    // Each growth of an arena takes this much beyond the request, so a burst grows it a few times
    // rather than page by page.
    constexpr int kTopPad = 4 << 20;
    // Buffers below this come from the heap; by default anything from 128 KiB up gets a mapping
    // of its own that is faulted in anew at every use.
    constexpr int kMmapThreshold = 4 << 20;
    // A refused setting leaves the allocator's default, which is correct, only slower.
    (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    (void)::mallopt(M_TOP_PAD, kTopPad);
    (void)::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

}  // namespace Agent
