#pragma once

#include <cstddef>

namespace vorlen::desktop {

// Blocks up to this size grow the heap when it has no room for them and stay there once freed;
// a larger one the heap has no room for is mapped on its own instead and goes back to the
// kernel when it is freed. A 1 MiB message with its header fits.
inline constexpr std::size_t kLargestHeapBlock = std::size_t(1024 + 64) * 1024;

// Blocks up to this size stay in jemalloc's arenas once freed, for the next ones. Qt WebSockets
// assembles a received 1 MiB relay message in steps that grow it to a 2 MiB block, and a larger
// limit than a message's own cost each received GiB half a million fresh pages (a CPU-second).
inline constexpr std::size_t kLargestJemallocKeptBlock = std::size_t(2048 + 64) * 1024;

// Each thread's own cache holds freed blocks up to this size. The default, twice as large, had
// the sync's sixty threads keep a megabyte or two more of mid-sized blocks at its peak; the
// relay's messages are far above either.
inline constexpr std::size_t kLargestThreadCachedBlock = 16 * 1024;

// The agent's jemalloc settings (it links jemalloc where installed). Four arenas behind the
// threads' own caches keep a first sync's peak near the system allocator's; freed pages go back
// within a second instead of ten. A block above `kLargestJemallocKeptBlock` comes from jemalloc's
// own arena for large blocks, which hands each back as soon as it is freed, as the system
// allocator's tuning below maps such blocks apart: a sync pass's larger growing tables do not
// stay, while freed relay messages do, for the next ones.
inline constexpr char kAgentJemallocSettings[]
    = "narenas:4,dirty_decay_ms:1000,muzzy_decay_ms:0,oversize_threshold:2162688,tcache_max:16384";

// Keeps freed 1 MiB relay messages in the heap instead of giving each back to the kernel and
// faulting the next one in, which holds a relay far below what the machine moves, and keeps
// the threads to as many heaps as the process has cores (two to four), so that what one frees
// the others reuse. Call it first thing in main, before any thread starts. Does nothing without
// glibc.
void tune_allocator_for_relay_messages();

// The free room a heap keeps at its top before a free gives the rest back to the kernel: high,
// so that relay messages freed and made again do not fault their pages in each time.
inline constexpr std::size_t kHeapTopKept = std::size_t(64) * 1024 * 1024;

// While large work runs (`LargeWorkAllocationScope`), blocks above this size are mapped apart.
inline constexpr std::size_t kLargestHeapBlockInLargeWork = std::size_t(512) * 1024;
// While it runs, a heap keeps no more than this free at its top (512 KiB gave no lower peak).
inline constexpr std::size_t kHeapTopKeptInLargeWork = std::size_t(2) * 1024 * 1024;
// While a `FreedPagesReturnScope` lives, jemalloc's arenas hand freed pages back after this long
// instead of a second.
inline constexpr long kJemallocDirtyDecayInLargeWorkMs = 0;

// While one lives, blocks larger than `kLargestHeapBlockInLargeWork` are mapped on their own as
// well, and go back to the kernel whole when freed; once the last one ends, the relay's limit
// holds again. A sync pass over a large folder makes and frees many blocks between that size and
// a relay message's (an index's slots, a list of a hundred thousand pointers): in the heap each
// left a hole that the small texts made after it pinned, and the pass's peak carried those
// pages. Below that size the heap serves as before: mapping every block above 128 KiB cost a
// no-change pass a sixth more time, and as little memory. A relay message made meanwhile is mapped
// too, for the pass's few seconds. The heaps also give back what is free at their tops as it is
// freed, past `kHeapTopKeptInLargeWork`: a pass's stages free tens of MiB of texts and tables
// there and make as many again, and with 64 MiB kept at each of four heaps' tops until the
// pass's next trim, a first sync of a hundred thousand files peaked 7 MiB higher. Scopes may
// nest and overlap on any threads. Does nothing without glibc.
class LargeWorkAllocationScope
{
public:
    LargeWorkAllocationScope();
    ~LargeWorkAllocationScope();
    LargeWorkAllocationScope(const LargeWorkAllocationScope &) = delete;
    LargeWorkAllocationScope &operator=(const LargeWorkAllocationScope &) = delete;
};

// While one lives, jemalloc keeps the pages freed in every arena instead of handing them back
// as they age, and the arena for large blocks keeps its freed blocks too; once the last one ends,
// each arena's own decay holds again and hands what they kept back within its second. A live relay transfer
// frees and makes again about a GiB of 1-2 MiB messages a second: decay handed a share of them
// back each few milliseconds, and faulting them in again cost each side 0.1-0.4 CPU-s a GiB.
// Scopes may nest and overlap on any threads. Does nothing without jemalloc.
class RelayStreamAllocationScope
{
public:
    RelayStreamAllocationScope();
    ~RelayStreamAllocationScope();
    RelayStreamAllocationScope(const RelayStreamAllocationScope &) = delete;
    RelayStreamAllocationScope &operator=(const RelayStreamAllocationScope &) = delete;
};

// While one lives, jemalloc's arenas (the agent's) hand freed pages back as they are freed,
// instead of a second later. The pass that settles a large first sync's uploads runs beside all
// that the uploads left, and each of its stages' tables were still resident when the next
// stage's were made: 15 MiB of that pass's peak at a hundred thousand files. Not for every
// large pass: a pass over a folder in step frees and makes as much again at once, and handing
// each page back cost it a sixth more processor time. While a relay stream runs its keeping
// wins. Scopes may nest and overlap on any threads. Does nothing without jemalloc.
class FreedPagesReturnScope
{
public:
    FreedPagesReturnScope();
    ~FreedPagesReturnScope();
    FreedPagesReturnScope(const FreedPagesReturnScope &) = delete;
    FreedPagesReturnScope &operator=(const FreedPagesReturnScope &) = delete;
};

// A buffer of many MiB that is filled whole right after it is made (a received cloud segment's
// ciphertext or plaintext): its pages are asked for as huge pages, so filling it takes a few
// faults instead of thousands. Mapped apart by the allocator, each such buffer is fresh memory
// every time: 4 KiB faults cost the cloud receiver about 0.8 CPU-s a GiB (the sender, whose
// buffers the same hint gave no steady gain, goes without). Call it before the first write.
// Does nothing on a buffer too small to hold an aligned huge page, or off Linux.
void advise_filled_whole(void *data, std::size_t size);

// With the trim threshold above, the heap keeps what one large piece of work freed at once (a
// sync pass's tables, a big listing's reply), spread over its arenas, through the idle time that
// follows. After work over more than a couple of thousand items, hand it back to the kernel.
void return_freed_heap_after(std::size_t items);
// The same, whatever the size of the work.
void return_freed_heap();

} // namespace vorlen::desktop
