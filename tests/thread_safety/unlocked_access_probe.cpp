// Read by clang alone, never built: UnlockedAccessIsReported expects the analysis to report the
// write in bump().
#include "shared/mutex.h"

namespace {

class Counter {
public:
    void bump() { ++count_; }

private:
    Agent::Mutex mutex_;
    int count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

int main() {
    Counter counter;
    counter.bump();
    return 0;
}
