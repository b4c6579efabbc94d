#pragma once

// Lock annotations that clang's -Wthread-safety checks at compile time, so that "mutex_ guards x"
// is a fact the compiler holds the code to rather than a comment that can drift: a member marked
// GUARDED_BY(m) used without m held, or a function marked REQUIRES(m) called without it, is a
// warning (an error in the check that the test suite runs). g++, which builds the product, knows
// none of these attributes: for it every macro is empty, so they cost nothing.
//
// The names follow clang's documented attributes:
// https://clang.llvm.org/docs/ThreadSafetyAnalysis.html

#if defined(__clang__)
#define OMBREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OMBREL_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (`name` is what the warnings call it).
#define CAPABILITY(name) OMBREL_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY OMBREL_THREAD_ANNOTATION(scoped_lockable)

// The member is read and written only with the lock held.
#define GUARDED_BY(lock) OMBREL_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer member points at is read and written only with the lock held.
#define PT_GUARDED_BY(lock) OMBREL_THREAD_ANNOTATION(pt_guarded_by(lock))

// Lock order: this lock is taken before (or after) the named ones when both are held.
#define ACQUIRED_BEFORE(...) OMBREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OMBREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the locks when it calls the function.
#define REQUIRES(...) OMBREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the locks: the function takes them itself.
#define EXCLUDES(...) OMBREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (or lets go of) the locks, or `this` when none are named.
#define ACQUIRE(...) OMBREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OMBREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the locks (or `this`) when it returns the first argument.
#define TRY_ACQUIRE(...) OMBREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function is not analysed; each use says why the analysis cannot follow it.
#define NO_THREAD_SAFETY_ANALYSIS OMBREL_THREAD_ANNOTATION(no_thread_safety_analysis)
