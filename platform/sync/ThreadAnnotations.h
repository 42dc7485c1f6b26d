// Lock rules written next to the state and the operations they govern, and
// checked at compile time by clang's thread-safety analysis (the clang build
// turns on -Wthread-safety and makes a broken rule an error). Other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define TW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TW_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (the name shows in the warnings).
#define CAPABILITY(x) TW_THREAD_ANNOTATION(capability(x))
// An object that holds a lock for its own lifetime.
#define SCOPED_CAPABILITY TW_THREAD_ANNOTATION(scoped_lockable)

// Data read or written only while the lock is held.
#define GUARDED_BY(x) TW_THREAD_ANNOTATION(guarded_by(x))

// The caller must hold the lock.
#define REQUIRES(...) TW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the lock: the function takes it itself.
#define EXCLUDES(...) TW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes or lets go of the lock.
#define ACQUIRE(...) TW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
