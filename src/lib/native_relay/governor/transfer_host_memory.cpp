/*
 * Turns figures about machine and cgroup memory into a byte budget for managed transfers, and
 * reads those figures from Linux. The probes parse files under proc_root and cgroup_root into a
 * TransferHostMemory, with optionals keeping an unreadable value distinct from zero. The evaluator
 * depends only on its arguments: it takes the smallest of a percentage share, the free memory
 * above a floor and the room in each usable limit row. Its valid flag is separate from the bytes,
 * so a caller must look at both: an invalid result can still carry a large number.
 */
#include "native_relay/governor/transfer_host_memory.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <algorithm>
#include <limits>
#include <optional>

#include <unistd.h>

namespace vorlen::native {

namespace {

constexpr std::uint64_t mib = 1024ull * 1024ull;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Saturating subtraction, so usage above a limit gives no room instead of wrapping: minus(3, 5) is
// 0.
std::uint64_t minus(std::uint64_t a, std::uint64_t b)
{
    return a > b ? a - b : 0;
}

// A tenth of memory, but at least 256 MiB. The minimum applies below 2560 MiB, so 1 GiB of RAM
// keeps back 256 MiB and 16 GiB about 1.6 GiB.
std::uint64_t physical_floor(std::uint64_t total)
{
    return std::max<std::uint64_t>(total / 10, 256 * mib);
}

} // namespace

TransferMemoryBudget evaluate_transfer_memory_budget(const TransferHostMemory &host,
                                                     std::int32_t memory_percent,
                                                     std::uint64_t managed_resident_at_sample)
{
    if (memory_percent < 10 || memory_percent > 90)
        return {0, false};

    const bool incomplete = host.pressure_count > transfer_memory_max_rows
                            || host.pressure_truncated;
    // The count can exceed the array size, because add_row keeps counting once the array is full;
    // the loops need this clamped bound.
    const std::uint64_t rows = std::min<std::uint64_t>(host.pressure_count,
                                                       transfer_memory_max_rows);
    const bool host_usable = host.host_valid && host.physical_total_bytes > 0
                             && host.physical_available_bytes <= host.physical_total_bytes;

    // Without usable host figures this stays false: nothing further down sets it to true.
    bool valid = false;
    std::optional<std::uint64_t> basis;
    if (host_usable) {
        valid = host.peers_complete && host.pressure_complete && !incomplete;
        basis = host.physical_total_bytes;
    }

    for (std::uint64_t i = 0; i < rows; ++i) {
        const auto &row = host.pressure_rows[i];
        const bool known_metric = row.metric >= 0 && row.metric <= 2;
        // An unlimited row needs no usage, and a row flagged as physical capacity must have metric
        // 0. One bad row spoils validity, yet the loop goes on so that later rows can still lower
        // the basis.
        if (!known_metric || row.physical_capacity >= 2
            || (row.physical_capacity == 1 && row.metric != 0) || !row.limit_known
            || (!row.unlimited && !row.usage_known))
            valid = false;
        // Physical rows narrow what the percentage is taken of, or supply it when the host figures
        // are unusable.
        if (row.metric == 0 && row.physical_capacity == 1 && row.limit_known && !row.unlimited)
            basis = basis ? std::min(*basis, row.limit_bytes) : row.limit_bytes;
    }

    std::uint64_t budget = u64_max;
    const std::uint64_t managed_in_agent = std::min(managed_resident_at_sample,
                                                    host.agent_resident_bytes);
    if (basis) {
        // Dividing first keeps the product from overflowing, since the percentage is at most 90.
        // The rounding costs less than 90 bytes: 50 percent of 1050 gives 500, not 525.
        const std::uint64_t share = static_cast<std::uint64_t>(memory_percent) * (*basis / 100);
        std::uint64_t unmanaged = host.peer_resident_bytes;
        // Peers and the agent's unmanaged memory use up part of the share. With a share of 4000,
        // 500 held by peers, and 800 resident in the agent of which 600 is managed, the budget is
        // 4000 - 500 - 200 = 3300.
        if (host_usable) {
            const std::uint64_t own = host.agent_resident_bytes - managed_in_agent;
            if (unmanaged > u64_max - own) {
                valid = false;
                unmanaged = u64_max;
            } else {
                unmanaged += own;
            }
        }
        budget = minus(share, unmanaged);
    }

    if (host_usable) {
        // The budget also covers managed memory already in use, which the available figure no
        // longer contains, so it is added back: 4 GiB available, a 1 GiB floor and 2 GiB managed
        // allow 5 GiB in total.
        const std::uint64_t above_floor = minus(host.physical_available_bytes,
                                                physical_floor(host.physical_total_bytes));
        std::uint64_t headroom = u64_max;
        if (above_floor > u64_max - managed_in_agent)
            valid = false;
        else
            headroom = above_floor + managed_in_agent;
        budget = std::min(budget, headroom);
    }

    for (std::uint64_t i = 0; i < rows; ++i) {
        const auto &row = host.pressure_rows[i];
        if (row.metric < 0 || row.metric > 2 || !row.limit_known || row.unlimited)
            continue;
        // Unknown usage counts as zero, but the first loop has already cleared valid for such a
        // row. A limit of 1000 with 700 used and 100 in reserve leaves 200.
        const std::uint64_t room = minus(minus(row.limit_bytes,
                                               row.usage_known ? row.usage_bytes : 0),
                                         row.reserve_bytes);
        budget = std::min(budget, room);
    }

    if (incomplete)
        budget = 0;
    return {budget, valid};
}

namespace memory_detail {

namespace {

// Reads at most 64 KiB. A file that opens but cannot be read yields an empty array, not nullopt,
// and parse_u64 then rejects it.
std::optional<QByteArray> read_small_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.read(64 * 1024);
}

std::optional<std::uint64_t> parse_u64(const QByteArray &text)
{
    bool ok = false;
    const std::uint64_t value = text.trimmed().toULongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// Returns bytes although the file counts in kB: "MemTotal: 2048 kB" gives 2097152. The colon
// joined to the key stops a longer name with the same start from matching.
std::optional<std::uint64_t> meminfo_kib(const QByteArray &meminfo, const QByteArray &key)
{
    for (const QByteArray &line : meminfo.split('\n')) {
        if (!line.startsWith(key + ':'))
            continue;
        QByteArray rest = line.mid(key.size() + 1).trimmed();
        if (!rest.endsWith(" kB"))
            return std::nullopt;
        const auto kib = parse_u64(rest.chopped(3));
        if (!kib || *kib > u64_max / 1024)
            return std::nullopt;
        return *kib * 1024;
    }
    return std::nullopt;
}

// The second statm field is the resident set in pages, so 1200 pages of 4096 bytes give 4915200.
// The division guards the product against overflow.
std::optional<std::uint64_t> own_resident_bytes(const LinuxMemorySources &sources)
{
    const auto statm = read_small_file(sources.proc_root + QStringLiteral("/self/statm"));
    if (!statm)
        return std::nullopt;
    const QList<QByteArray> fields = statm->simplified().split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    const auto pages = parse_u64(fields.at(1));
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (!pages || page_size <= 0 || *pages > u64_max / static_cast<std::uint64_t>(page_size))
        return std::nullopt;
    return *pages * static_cast<std::uint64_t>(page_size);
}

struct HostFigures
{
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    std::optional<std::uint64_t> resident;
};

HostFigures read_host_figures(const LinuxMemorySources &sources)
{
    HostFigures figures;
    if (const auto meminfo = read_small_file(sources.proc_root + QStringLiteral("/meminfo"))) {
        figures.total = meminfo_kib(*meminfo, "MemTotal");
        // A zero total is treated as unknown, so it cannot become a limit or a basis. Zero
        // available is kept as a reading.
        if (figures.total == 0)
            figures.total.reset();
        figures.available = meminfo_kib(*meminfo, "MemAvailable");
    }
    figures.resident = own_resident_bytes(sources);
    return figures;
}

// The cgroup v2 path of this process, or empty when it is not in a unified hierarchy.
std::optional<QString> unified_cgroup_path(const LinuxMemorySources &sources)
{
    const auto text = read_small_file(sources.proc_root + QStringLiteral("/self/cgroup"));
    if (!text)
        return std::nullopt;
    for (const QByteArray &line : text->split('\n')) {
        // The unified hierarchy has id 0 and an empty controller field: "0::/a/b" yields "/a/b".
        if (line.startsWith("0::"))
            return QString::fromUtf8(line.mid(3).trimmed());
    }
    return std::nullopt;
}

void add_row(TransferHostMemory &host, const TransferMemoryPressureRow &row)
{
    if (host.pressure_count < transfer_memory_max_rows)
        host.pressure_rows[host.pressure_count] = row;
    else
        host.pressure_truncated = true;
    // The count rises even when the row is dropped; the evaluator sees that as incomplete and
    // answers with a budget of 0.
    ++host.pressure_count;
}

// One row per level from the process's cgroup up to the root whose memory.max is readable;
// a level without the file has no memory controller of its own and inherits its parent's.
bool add_cgroup_rows(TransferHostMemory &host, const LinuxMemorySources &sources)
{
    const auto path = unified_cgroup_path(sources);
    if (!path)
        return true; // no unified hierarchy: no cgroup limit applies
    // Such a path could lead outside cgroup_root. Returning false marks the limits as incomplete
    // rather than absent.
    if (path->contains(QStringLiteral("..")))
        return false;
    QString level = *path;
    // For "/a/b" the levels visited are "/a/b", "/a" and "/", the last being cgroup_root itself.
    while (true) {
        const QString dir = sources.cgroup_root + (level == QStringLiteral("/") ? QString() : level);
        if (const auto max = read_small_file(dir + QStringLiteral("/memory.max"))) {
            TransferMemoryPressureRow row;
            row.metric = 0;
            row.physical_capacity = 0;
            row.limit_known = true;
            if (max->trimmed() == "max") {
                row.unlimited = true;
            } else if (const auto limit = parse_u64(*max)) {
                row.limit_bytes = *limit;
                row.reserve_bytes = *limit / 10;
            } else {
                row.limit_known = false;
            }
            if (const auto current = read_small_file(dir + QStringLiteral("/memory.current"))) {
                if (const auto usage = parse_u64(*current)) {
                    row.usage_bytes = *usage;
                    row.usage_known = true;
                }
            }
            // The row is stored before the check, so a limit that was read still caps the budget.
            // Returning here leaves the ancestors unread.
            add_row(host, row);
            if (!row.limit_known || (!row.unlimited && !row.usage_known))
                return false;
        }
        if (level.isEmpty() || level == QStringLiteral("/"))
            break;
        const qsizetype slash = level.lastIndexOf(QLatin1Char('/'));
        level = slash <= 0 ? QStringLiteral("/") : level.left(slash);
    }
    return true;
}

} // namespace

TransferHostMemory probe_linux_host_figures(const LinuxMemorySources &sources)
{
    TransferHostMemory host;
    const HostFigures figures = read_host_figures(sources);
    // All or nothing: if one figure is missing or available exceeds total, the host fields keep
    // their defaults and the evaluator cannot return a valid budget, whatever the completeness
    // flags say.
    if (figures.total && figures.available && figures.resident
        && *figures.available <= *figures.total) {
        host.physical_total_bytes = *figures.total;
        host.physical_available_bytes = *figures.available;
        host.agent_resident_bytes = *figures.resident;
        host.host_valid = true;
    }
    host.peers_complete = true;
    host.pressure_complete = true;
    return host;
}

// Leaves the peer fields at their defaults, so evaluating the result as returned gives valid
// false; peers_complete has to be supplied by the caller.
TransferHostMemory probe_linux_memory(const std::atomic_bool *stop,
                                      const LinuxMemorySources &sources)
{
    TransferHostMemory host;
    if (stop && stop->load())
        return host;

    const HostFigures figures = read_host_figures(sources);
    host.physical_total_bytes = figures.total.value_or(0);
    host.physical_available_bytes = figures.available.value_or(0);
    host.agent_resident_bytes = figures.resident.value_or(0);
    host.host_valid = figures.total && figures.available && figures.resident
                      && *figures.available <= *figures.total;

    // With unusable figures, the known total still caps the budget through a physical row.
    if (figures.total && !host.host_valid) {
        // With 8 GiB total and available unknown, 50 percent gives a ceiling of about 4 GiB, still
        // marked invalid.
        TransferMemoryPressureRow row;
        row.metric = 0;
        row.physical_capacity = 1;
        row.limit_known = true;
        row.limit_bytes = *figures.total;
        row.usage_known = figures.available && *figures.available <= *figures.total;
        row.usage_bytes = row.usage_known ? *figures.total - *figures.available : 0;
        row.reserve_bytes = physical_floor(*figures.total);
        add_row(host, row);
    }

    const bool cgroup_complete = add_cgroup_rows(host, sources);
    // A stop raised during the walk keeps the rows read so far but marks them incomplete.
    host.pressure_complete = cgroup_complete && !(stop && stop->load());
    return host;
}

} // namespace memory_detail

} // namespace vorlen::native
