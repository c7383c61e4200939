// Clang's thread-safety attributes, so that which lock guards which member,
// and the order in which locks are taken, are rules the compiler checks
// (-Wthread-safety, scripts/thread-safety.sh). Compilers without them (GCC,
// MSVC) see nothing.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define VQ_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef VQ_THREAD_ANNOTATION
#define VQ_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability); `x` names its kind in messages.
#define CAPABILITY(x) VQ_THREAD_ANNOTATION(capability(x))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY VQ_THREAD_ANNOTATION(scoped_lockable)

// A member that may be read or written only under the lock.
#define GUARDED_BY(x) VQ_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target may be touched only under the lock.
#define PT_GUARDED_BY(x) VQ_THREAD_ANNOTATION(pt_guarded_by(x))

// The order of locks: this one is taken only after (or before) those.
#define ACQUIRED_AFTER(...) VQ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) VQ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// A function that runs with the lock held (by its caller), or without it.
#define REQUIRES(...) VQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes, gives back or tries to take a lock.
#define ACQUIRE(...) VQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VQ_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VQ_THREAD_ANNOTATION(lock_returned(x))

// For the few functions whose locking the analysis cannot follow; say why
// where it is used.
#define NO_THREAD_SAFETY_ANALYSIS VQ_THREAD_ANNOTATION(no_thread_safety_analysis)
