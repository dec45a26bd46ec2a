#pragma once

// Work handed to another thread through Qt's own queues (a QThreadPool's start, a posted event)
// is ordered by locks inside Qt, which a thread sanitizer build cannot see in an uninstrumented
// Qt. The side that hands the work over calls thread_sanitizer_handoff_release(item) and the
// side that takes it thread_sanitizer_handoff_acquire(item), so the order is seen; both do
// nothing in other builds.

#if defined(__SANITIZE_THREAD__)
#define VF_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VF_THREAD_SANITIZER 1
#endif
#endif

#if defined(VF_THREAD_SANITIZER)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace vorlen::desktop {

inline void thread_sanitizer_handoff_release([[maybe_unused]] const void *item)
{
#if defined(VF_THREAD_SANITIZER)
    __tsan_release(const_cast<void *>(item));
#endif
}

inline void thread_sanitizer_handoff_acquire([[maybe_unused]] const void *item)
{
#if defined(VF_THREAD_SANITIZER)
    __tsan_acquire(const_cast<void *>(item));
#endif
}

} // namespace vorlen::desktop
