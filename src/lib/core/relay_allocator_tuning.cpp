#include "core/relay_allocator_tuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vorlen::desktop {

void tune_allocator_for_relay_messages()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    // Messages are made on the transfer workers and freed on the socket's thread: with an arena
    // per worker each keeps what another freed, and the process grows with every file it sends.
    mallopt(M_ARENA_MAX, 2);
#endif
}

void return_freed_heap_after(std::size_t items)
{
#if defined(__GLIBC__)
    constexpr std::size_t kItemsWorthATrim = 2000;
    if (items > kItemsWorthATrim)
        malloc_trim(0);
#else
    (void)items;
#endif
}

} // namespace vorlen::desktop
