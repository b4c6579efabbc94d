#pragma once

namespace Agent {

// Storms of events allocate and free records by the hundred thousand in bursts. By default the
// allocator hands the freed memory back to the system after each burst and faults it in again for
// the next one, which costs the event loop more than the records themselves. Called once at the
// daemon's start, before any thread runs, this keeps freed memory for reuse, up to a bound per
// arena, and serves large buffers from the heap rather than from fresh mappings. What a burst
// left is handed back once the agent is quiet again (QuietHeapReturn).
void keepHeapAcrossBursts();

}  // namespace Agent
