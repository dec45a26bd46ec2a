#include "native_relay/vault/vault_block_storage.h"

#include "native_relay/governor/transfer_resources.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vorlen::native {

namespace {

struct Pool
{
    std::mutex mutex;
    std::multimap<std::uint64_t, void *> kept; // size to address
    std::set<void *> lent;
    VaultBlockStorage::Counters counters;
};

// Never destroyed: a reservation may end while the process exits.
Pool &pool()
{
    static Pool *instance = new Pool;
    return *instance;
}

std::uint64_t page_rounded(std::uint64_t bytes)
{
#if defined(__unix__)
    const long page = sysconf(_SC_PAGESIZE);
    const std::uint64_t unit = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
#else
    const std::uint64_t unit = 4096;
#endif
    if (bytes > UINT64_MAX - unit)
        return 0;
    return (bytes + unit - 1) / unit * unit;
}

void *map_region(std::uint64_t size)
{
#if defined(__unix__)
    if (size > static_cast<std::uint64_t>(SIZE_MAX))
        return nullptr;
    void *data = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED)
        return nullptr;
#if defined(MADV_DONTDUMP)
    // Blocks hold the plaintext of the user's files: keep it out of core dumps.
    (void)madvise(data, static_cast<std::size_t>(size), MADV_DONTDUMP);
#endif
#if defined(MADV_HUGEPAGE)
    // Each block fills its region whole: huge pages make that a few faults instead of
    // thousands, so a block read back from disk or decrypted into a fresh region does not wait
    // on the kernel page by page.
    (void)madvise(data, static_cast<std::size_t>(size), MADV_HUGEPAGE);
#endif
    return data;
#else
    (void)size;
    return nullptr;
#endif
}

void unmap_regions(const std::vector<std::pair<void *, std::uint64_t>> &regions)
{
#if defined(__unix__)
    for (const auto &[data, size] : regions)
        (void)munmap(data, static_cast<std::size_t>(size));
#else
    (void)regions;
#endif
}

// Held by the reservation it was lent to; its end gives the region back.
struct Lease
{
    void *data = nullptr;
    std::uint64_t size = 0;

    Lease(void *d, std::uint64_t s)
        : data(d)
        , size(s)
    {
    }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;

    ~Lease()
    {
        std::vector<std::pair<void *, std::uint64_t>> unmapped;
        {
            Pool &p = pool();
            std::lock_guard lock(p.mutex);
            p.lent.erase(data);
            --p.counters.lent_regions;
            p.counters.lent_bytes -= size;
            if (p.counters.lent_regions == 0) {
                // The last block is gone: nothing is kept for a transfer that may never come.
                for (const auto &[kept_size, kept_data] : p.kept)
                    unmapped.emplace_back(kept_data, kept_size);
                p.kept.clear();
                p.counters.kept_regions = 0;
                p.counters.kept_bytes = 0;
                unmapped.emplace_back(data, size);
            } else if (p.counters.kept_regions < VaultBlockStorage::max_kept_regions
                && p.counters.kept_bytes + size <= p.counters.lent_bytes) {
                p.kept.emplace(size, data);
                ++p.counters.kept_regions;
                p.counters.kept_bytes += size;
            } else {
                unmapped.emplace_back(data, size);
            }
            p.counters.unmaps += unmapped.size();
        }
        unmap_regions(unmapped);
    }
};

} // namespace

bool VaultBlockStorage::lend(TransferMemoryReservation &reservation, std::uint64_t bytes)
{
    if (bytes == 0 || reservation.region.data || reservation.region.size != 0
        || !reservation.active() || bytes > reservation.granted_bytes())
        return false;
    const std::uint64_t need = page_rounded(bytes);
    if (need == 0)
        return false;
    Pool &p = pool();
    void *data = nullptr;
    std::uint64_t size = 0;
    {
        std::lock_guard lock(p.mutex);
        // The smallest kept region that fits, unless it is more than twice the block: a small
        // last block would hold a large region a full block then maps again.
        const auto it = p.kept.lower_bound(need);
        if (it != p.kept.end() && it->first / 2 <= need) {
            size = it->first;
            data = it->second;
            p.kept.erase(it);
            --p.counters.kept_regions;
            p.counters.kept_bytes -= size;
            ++p.counters.reuses;
            p.lent.insert(data);
            ++p.counters.lent_regions;
            p.counters.lent_bytes += size;
        }
    }
    if (!data) {
        data = map_region(need);
        if (!data)
            return false;
        size = need;
        std::lock_guard lock(p.mutex);
        ++p.counters.maps;
        p.lent.insert(data);
        ++p.counters.lent_regions;
        p.counters.lent_bytes += size;
        p.counters.peak_bytes
            = std::max(p.counters.peak_bytes, p.counters.lent_bytes + p.counters.kept_bytes);
    }
    auto lease = std::make_shared<Lease>(data, size);
    try {
        reservation.retain_lifetime(lease);
    } catch (const std::logic_error &) {
        return false; // the lease's end gives the region back
    }
    reservation.region = {data, bytes};
    return true;
}

bool VaultBlockStorage::give_back(TransferMemoryReservation &reservation)
{
    if (!lent_to(reservation))
        return false;
    reservation.region = {};
    reservation.release_retained_lifetime();
    return true;
}

bool VaultBlockStorage::lent_to(const TransferMemoryReservation &reservation)
{
    void *data = reservation.region.data;
    if (!data)
        return false;
    Pool &p = pool();
    std::lock_guard lock(p.mutex);
    return p.lent.count(data) != 0;
}

void VaultBlockStorage::reset_peak()
{
    Pool &p = pool();
    std::lock_guard lock(p.mutex);
    p.counters.peak_bytes = p.counters.lent_bytes + p.counters.kept_bytes;
}

VaultBlockStorage::Counters VaultBlockStorage::counters()
{
    Pool &p = pool();
    std::lock_guard lock(p.mutex);
    return p.counters;
}

} // namespace vorlen::native
