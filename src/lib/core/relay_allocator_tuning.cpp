#include "core/relay_allocator_tuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#include <sched.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

#if defined(__GLIBC__)
namespace {

std::mutex large_work_mutex;
int large_work_scopes = 0;

} // namespace
#endif

LargeWorkAllocationScope::LargeWorkAllocationScope()
{
#if defined(__GLIBC__)
    const std::lock_guard lock(large_work_mutex);
    if (large_work_scopes++ == 0) {
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestHeapBlockInLargeWork));
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTopKeptInLargeWork));
    }
#endif
}

LargeWorkAllocationScope::~LargeWorkAllocationScope()
{
#if defined(__GLIBC__)
    const std::lock_guard lock(large_work_mutex);
    if (--large_work_scopes == 0) {
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestHeapBlock));
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTopKept));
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

#if defined(__GNUC__)
// jemalloc's control entry, present only in a program linked with it (the agent): there the
// heap that glibc's trim would hand back is jemalloc's.
extern "C" int mallctl(const char *name, void *old_value, std::size_t *old_size, void *new_value,
                       std::size_t new_size) __attribute__((weak));
#endif

#if defined(__GNUC__)
namespace {

// Both kinds of scope below set the arenas' decay: while any stream lives its arenas keep
// everything, else while any return scope lives they keep nothing, else each has its own again.
std::mutex decay_mutex;
int stream_scopes = 0;
int return_scopes = 0;
// Each arena's decay, and the default of arenas made later, as they were before the first scope.
std::vector<std::pair<unsigned, ssize_t>> kept_decays;
ssize_t kept_default_decay = 0;
bool kept_default = false;

std::string arena_decay_name(unsigned arena)
{
    return "arena." + std::to_string(arena) + ".dirty_decay_ms";
}

// Sets every arena's decay to `decay` and returns what each had before, by arena; an arena not
// made yet answers with an error and is left out.
std::vector<std::pair<unsigned, ssize_t>> set_arena_decays(ssize_t decay)
{
    std::vector<std::pair<unsigned, ssize_t>> before;
    unsigned arenas = 0;
    std::size_t size = sizeof(arenas);
    if (mallctl("arenas.narenas", &arenas, &size, nullptr, 0) != 0)
        return before;
    for (unsigned arena = 0; arena < arenas; ++arena) {
        ssize_t kept = 0;
        size = sizeof(kept);
        if (mallctl(arena_decay_name(arena).c_str(), &kept, &size, &decay, sizeof(decay)) == 0)
            before.emplace_back(arena, kept);
    }
    return before;
}

// Each arena's decay as it was before the first scope, and the default of arenas made since.
void restore_kept_decays()
{
    const ssize_t fallback = kept_default ? kept_default_decay : ssize_t(1000);
    if (kept_default)
        (void)mallctl("arenas.dirty_decay_ms", nullptr, nullptr, &kept_default_decay, sizeof(kept_default_decay));
    unsigned automatic = 0;
    std::size_t size = sizeof(automatic);
    if (mallctl("opt.narenas", &automatic, &size, nullptr, 0) != 0)
        automatic = 0;
    unsigned arenas = 0;
    size = sizeof(arenas);
    if (mallctl("arenas.narenas", &arenas, &size, nullptr, 0) == 0) {
        for (unsigned arena = 0; arena < arenas; ++arena) {
            const auto kept = std::find_if(kept_decays.begin(), kept_decays.end(),
                [arena](const auto &entry) { return entry.first == arena; });
            // One made during the scopes takes what its kind starts with: the default, or no
            // keeping at all for the large-block arena, which was never there before.
            ssize_t decay = kept != kept_decays.end() ? kept->second : (arena >= automatic ? 0 : fallback);
            (void)mallctl(arena_decay_name(arena).c_str(), nullptr, nullptr, &decay, sizeof(decay));
        }
    }
    // What the arenas kept goes back at their decay: a purge here, on the transport's thread as
    // a transfer ends, held back the news of its completion by tens of milliseconds.
    kept_decays.clear();
}

// Sets the decay the live scopes call for, after `count` (one kind's) moved by `step`.
void change_scopes(int &count, int step)
{
    const bool first = stream_scopes + return_scopes == 0;
    count += step;
    if (stream_scopes + return_scopes == 0) {
        restore_kept_decays();
        return;
    }
    ssize_t wanted = stream_scopes > 0 ? ssize_t(-1) : ssize_t(kJemallocDirtyDecayInLargeWorkMs);
    if (first) {
        std::size_t size = sizeof(kept_default_decay);
        kept_default = mallctl("arenas.dirty_decay_ms", &kept_default_decay, &size, nullptr, 0) == 0;
        kept_decays = set_arena_decays(wanted);
    } else {
        (void)set_arena_decays(wanted);
    }
    // Arenas made while a stream lives (the large-block arena among them) keep everything too.
    if (kept_default) {
        ssize_t made_later = stream_scopes > 0 ? ssize_t(-1) : kept_default_decay;
        (void)mallctl("arenas.dirty_decay_ms", nullptr, nullptr, &made_later, sizeof(made_later));
    }
}

// Counts a scope of one kind in (`step` 1) or out (-1), where jemalloc is there.
void count_scope(int &count, int step)
{
    if (mallctl == nullptr)
        return;
    const std::lock_guard lock(decay_mutex);
    change_scopes(count, step);
}

} // namespace
#endif

RelayStreamAllocationScope::RelayStreamAllocationScope()
{
#if defined(__GNUC__)
    count_scope(stream_scopes, 1);
#endif
}

RelayStreamAllocationScope::~RelayStreamAllocationScope()
{
#if defined(__GNUC__)
    count_scope(stream_scopes, -1);
#endif
}

FreedPagesReturnScope::FreedPagesReturnScope()
{
#if defined(__GNUC__)
    count_scope(return_scopes, 1);
#endif
}

FreedPagesReturnScope::~FreedPagesReturnScope()
{
#if defined(__GNUC__)
    count_scope(return_scopes, -1);
#endif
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
