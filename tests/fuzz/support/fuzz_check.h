#pragma once

// A broken promise of the code under fuzzing ends the run like a crash, so libFuzzer keeps the
// input that caused it.

#include <cstdlib>

inline void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}
