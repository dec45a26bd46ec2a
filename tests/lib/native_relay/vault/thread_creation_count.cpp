#include "thread_creation_count.h"

#include <atomic>

#include <dlfcn.h>
#include <pthread.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VF_THREAD_COUNT_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VF_THREAD_COUNT_OFF 1
#endif

namespace {

std::atomic<std::uint64_t> started {0};
// Those started by code running on this thread: a thread's own count, read only by itself.
thread_local std::uint64_t started_here = 0;

} // namespace

#ifndef VF_THREAD_COUNT_OFF
// Defined in the program, so Qt's, the standard library's and our own thread starts all come
// here first and then go on to the C library's.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
    void *(*routine)(void *), void *argument)
{
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const int result = next(thread, attributes, routine, argument);
    if (result == 0) {
        started.fetch_add(1);
        ++started_here;
    }
    return result;
}
#endif

namespace vf::test_support {

bool thread_creations_counted()
{
#ifdef VF_THREAD_COUNT_OFF
    return false;
#else
    return true;
#endif
}

std::uint64_t thread_creations() { return started.load(); }

std::uint64_t thread_creations_from_this_thread() { return started_here; }

} // namespace vf::test_support
