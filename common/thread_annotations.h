// Lock rules the compiler checks: clang's thread-safety attributes (-Wthread-safety). Each lock
// type is a capability, each field a lock guards says so, and each function whose caller must
// hold a lock requires it. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define QEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QEL_THREAD_ANNOTATION(x)
#endif

// A lock type.
#define QEL_CAPABILITY(name) QEL_THREAD_ANNOTATION(capability(name))
// A guard type that holds a lock for its scope.
#define QEL_SCOPED_CAPABILITY QEL_THREAD_ANNOTATION(scoped_lockable)
// A field read and written only with the lock held.
#define QEL_GUARDED_BY(lock) QEL_THREAD_ANNOTATION(guarded_by(lock))
// The caller holds the lock.
#define QEL_REQUIRES(...) QEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes or gives back the lock.
#define QEL_ACQUIRE(...) QEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QEL_ACQUIRE_SHARED(...) QEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QEL_RELEASE(...) QEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QEL_RELEASE_SHARED(...) QEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it).
#define QEL_EXCLUDES(...) QEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
