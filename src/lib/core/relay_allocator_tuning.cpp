#include "core/relay_allocator_tuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#include <sched.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace vorlen::desktop {

#if defined(__GLIBC__)
namespace {

// The cores this process may run on, as the scheduler says; 1 when it does not say.
int usable_cores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof(cores), &cores) != 0)
        return 1;
    return CPU_COUNT(&cores);
}

} // namespace
#endif

void tune_allocator_for_relay_messages()
{
#if defined(__GLIBC__)
    // A relay message (1 MiB) stays in the heap. A sync pass's large tables do not: a list of a
    // hundred thousand scanned files is 13 MiB and doubles as it grows, and in the heap each
    // step left a hole that the small texts made beside it pinned for the rest of the pass, so
    // a first sync of that many files kept ~30 MiB more. Mapped apart, each goes back whole.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestHeapBlock));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTopKept));
    // Messages are made on the transfer workers and freed on the socket's thread: with an arena
    // per thread each keeps what another freed, and the process grows with every file it sends,
    // so the arenas are few. A sync pass decrypts, looks at files and plans on a thread per
    // core, and with two heaps for eight threads they queue on the heaps' locks: one heap a
    // core, up to four. Eight gave a pass no more than four did and kept 40 MiB more through a
    // first sync of ten thousand files, each arena holding on to what its threads freed.
    mallopt(M_ARENA_MAX, std::clamp(usable_cores(), 2, 4));
#endif
}

#if defined(__GNUC__)
// jemalloc's control entry, present only in a program linked with it (the agent): there the
// heap that glibc's trim would hand back is jemalloc's.
extern "C" int mallctl(const char *name, void *old_value, std::size_t *old_size, void *new_value,
                       std::size_t new_size) __attribute__((weak));
#endif

namespace {

std::mutex large_work_mutex;
int large_work_scopes = 0;
int freed_pages_return_scopes = 0;

#if defined(__GNUC__)
// Sets how long each of jemalloc's arenas keeps freed pages before handing them back, and returns
// what each kept before, by arena; arenas not made yet are left out.
std::vector<std::pair<unsigned, ssize_t>> set_jemalloc_dirty_decay(ssize_t decay_ms)
{
    std::vector<std::pair<unsigned, ssize_t>> before;
    unsigned arenas = 0;
    std::size_t size = sizeof(arenas);
    if (mallctl == nullptr || mallctl("arenas.narenas", &arenas, &size, nullptr, 0) != 0)
        return before;
    for (unsigned arena = 0; arena < arenas; ++arena) {
        const std::string name = "arena." + std::to_string(arena) + ".dirty_decay_ms";
        ssize_t kept = 0;
        std::size_t kept_size = sizeof(kept);
        if (mallctl(name.c_str(), &kept, &kept_size, nullptr, 0) == 0
            && mallctl(name.c_str(), nullptr, nullptr, &decay_ms, sizeof(decay_ms)) == 0)
            before.emplace_back(arena, kept);
    }
    return before;
}

// What the arenas kept before the first scope that hands freed pages back began.
std::vector<std::pair<unsigned, ssize_t>> decay_before_return_scope;
#endif

} // namespace

LargeWorkAllocationScope::LargeWorkAllocationScope()
{
    const std::lock_guard lock(large_work_mutex);
    if (large_work_scopes++ == 0) {
#if defined(__GLIBC__)
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestHeapBlockInLargeWork));
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTopKeptInLargeWork));
#endif
    }
}

LargeWorkAllocationScope::~LargeWorkAllocationScope()
{
    const std::lock_guard lock(large_work_mutex);
    if (--large_work_scopes == 0) {
#if defined(__GLIBC__)
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestHeapBlock));
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTopKept));
#endif
    }
}

FreedPagesReturnScope::FreedPagesReturnScope()
{
#if defined(__GNUC__)
    const std::lock_guard lock(large_work_mutex);
    if (freed_pages_return_scopes++ == 0)
        decay_before_return_scope = set_jemalloc_dirty_decay(kJemallocDirtyDecayInLargeWorkMs);
#endif
}

FreedPagesReturnScope::~FreedPagesReturnScope()
{
#if defined(__GNUC__)
    const std::lock_guard lock(large_work_mutex);
    if (--freed_pages_return_scopes == 0) {
        for (auto [arena, kept] : decay_before_return_scope) {
            const std::string name = "arena." + std::to_string(arena) + ".dirty_decay_ms";
            (void)mallctl(name.c_str(), nullptr, nullptr, &kept, sizeof(kept));
        }
        decay_before_return_scope.clear();
    }
#endif
}

void advise_filled_whole(void *data, std::size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t(2) * 1024 * 1024;
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (data != nullptr && to > from)
        (void)::madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void return_freed_heap_after(std::size_t items)
{
    constexpr std::size_t kItemsWorthATrim = 2000;
    if (items > kItemsWorthATrim)
        return_freed_heap();
}

void return_freed_heap()
{
#if defined(__GNUC__)
    if (mallctl != nullptr) {
        // "arena.4096.purge": every arena's unused dirty pages, now rather than at their decay.
        (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
#endif
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace vorlen::desktop
