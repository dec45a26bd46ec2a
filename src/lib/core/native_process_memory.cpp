/*
 * Turns the process at the other end of a connected socket into a pidfd-backed handle, and keeps a
 * fixed-capacity registry of such handles whose resident memory it adds up. A capture passes from
 * capture_connected_process to Registry::publish_authenticated, which gives it a slot;
 * Registry::sample later measures the slots and clears exited or duplicate ones. Both registry
 * methods probe processes on a copy of the slot table without holding the mutex, then commit only
 * if the generation counter has not moved. Change callbacks run after the mutex is released.
 */
#include "core/native_process_memory.h"
#include "core/native_process_memory_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#ifndef SO_PEERPIDFD
// Headers may lack the name even where the kernel has the option. A kernel without it answers
// ENOPROTOOPT, which open_peer_pidfd turns into its fallback.
#define SO_PEERPIDFD 77
#endif

namespace vf::process_memory {

Process::~Process() = default;

// A null anchor is the default for a process kind that has nothing to keep alive for its view;
// LinuxProcess does not override it.
std::shared_ptr<const void> Process::view_anchor() const
{
    return {};
}

bool Process::pressure_coverage_complete() const
{
    return true;
}

bool Process::windows_job_member() const
{
    return false;
}

std::int64_t self_pid()
{
    return static_cast<std::int64_t>(::getpid());
}

namespace {

// Largest value of a 32-bit int. Descriptors arrive as 64-bit numbers, so this bound is checked
// before narrowing, or a large value could wrap onto an unrelated open descriptor.
constexpr std::int64_t max_descriptor = 2147483647;

// Returns nullopt when the file cannot be opened or a read fails, so callers never parse a partly
// failed read. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_small_file(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    // Files under /proc report no useful size, so the text is read in chunks until read returns 0.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; the same read is simply
            // repeated.
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Stops an unexpectedly long file from growing the string without limit. The text read so
        // far, just over 1 MiB, is still returned as a success.
        if (text.size() > 1 << 20)
            break;
    }
    ::close(fd);
    return text;
}

std::string proc_path(pid_t pid, const char *entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Tests only that the exe link can be read; the target is neither terminated nor used. The link of
// a zombie cannot be read, so this also filters out processes that have exited but are not yet
// reaped.
bool executable_resolves(pid_t pid)
{
    char target[4096];
    const ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), target, sizeof target);
    return n > 0;
}

struct StatFields
{
    char state = '?';
    std::uint64_t start_time = 0;
};

// Fields after the command name, which may itself hold spaces and parentheses.
std::optional<StatFields> read_stat(pid_t pid)
{
    const auto text = read_small_file(proc_path(pid, "stat"));
    if (!text)
        return std::nullopt;
    // Searching from the end skips parentheses inside the name: in "42 (a) b) S 1" the last one is
    // before " S", so parsing starts at "S". The size test then demands at least one character
    // after the parenthesis and its space.
    const auto close = text->rfind(')');
    if (close == std::string::npos || close + 2 >= text->size())
        return std::nullopt;
    std::string_view rest(*text);
    rest.remove_prefix(close + 2);
    StatFields fields;
    // Fields are numbered from 1 as in the stat format; pid and command name are 1 and 2, so the
    // first token here is 3, the state.
    int field = 3;
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        const std::string_view token = rest.substr(0, space);
        if (field == 3) {
            if (token.size() != 1)
                return std::nullopt;
            fields.state = token[0];
        } else if (field == 22) {
            // strtoull needs a terminated string, which a string_view does not promise, hence the
            // copy. The whole token must be digits that fit, otherwise the stat counts as
            // unreadable.
            const std::string value(token);
            char *end = nullptr;
            errno = 0;
            const unsigned long long ticks = std::strtoull(value.c_str(), &end, 10);
            if (errno != 0 || end == value.c_str() || *end != '\0')
                return std::nullopt;
            fields.start_time = ticks;
            return fields;
        }
        // The text ended before field 22, so there is no start time and the result is nullopt,
        // even though the state was read.
        if (space == std::string_view::npos)
            break;
        rest.remove_prefix(space + 1);
        ++field;
    }
    return std::nullopt;
}

bool stat_running(const StatFields &fields)
{
    // A zombie or dead entry has exited; only its pid is still reserved.
    return fields.start_time != 0 && fields.state != 'Z' && fields.state != 'X';
}

std::optional<uid_t> read_real_uid(pid_t pid)
{
    const auto text = read_small_file(proc_path(pid, "status"));
    if (!text)
        return std::nullopt;
    // The leading newline ties the match to the start of a line. The offset of 5 is the length of
    // "\nUid:", and strtoul skips the tab after it; the first number on the line is the real uid.
    const auto at = text->find("\nUid:");
    if (at == std::string::npos)
        return std::nullopt;
    const char *begin = text->c_str() + at + 5;
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(begin, &end, 10);
    // unsigned long can be wider than uid_t, so an oversized number is refused here instead of
    // being truncated into some other user's id.
    if (errno != 0 || end == begin || value > std::numeric_limits<uid_t>::max())
        return std::nullopt;
    return static_cast<uid_t>(value);
}

// The kernel recorded these credentials when the connection was made, so they describe the peer at
// that time; the pid may since have exited or been reused. Callers therefore check it again
// through /proc.
std::optional<ucred> peer_credentials(int fd)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
        return std::nullopt;
    return cred;
}

// Returned by reference so that the setter below can replace the function held here. While it is
// empty, socket_peer_pidfd asks the kernel.
std::function<int(int)> &peer_pidfd_source_for_tests()
{
    static std::function<int(int)> source;
    return source;
}

// The socket's own pidfd: >= 0, or -errno.
int socket_peer_pidfd(int socket_fd)
{
    if (const auto &source = peer_pidfd_source_for_tests())
        return source(socket_fd);
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    // A failure comes back as a negative errno so the caller can tell ENOPROTOOPT from other
    // refusals; a malformed success is folded into -EINVAL.
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0)
        return -errno;
    if (size != sizeof pidfd || pidfd < 0)
        return -EINVAL;
    return pidfd;
}

struct PeerPidfd
{
    int fd = -1;
    // Opened by pid, so only the start time ties it to the peer.
    bool by_pid = false;
};

// The kernel's own pidfd of the peer cannot name a later process that reused the pid. Only a
// kernel without the option (ENOPROTOOPT) gets one opened by pid; any other refusal (EINVAL,
// ESRCH: the peer is gone) ends the capture, since the pid may already name someone else.
PeerPidfd open_peer_pidfd(int socket_fd, pid_t pid)
{
    const int own = socket_peer_pidfd(socket_fd);
    if (own >= 0)
        return {own, false};
    if (own != -ENOPROTOOPT)
        return {};
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return {fd >= 0 ? static_cast<int>(fd) : -1, true};
}

// A handle that owns a pidfd and pairs it with a pid and start time. The pidfd tells whether this
// very process still lives, while the numbers in /proc are reachable only by pid, so reads there
// count only when liveness and start time confirm them.
class LinuxProcess final : public Process
{
public:
    LinuxProcess(int pidfd, pid_t pid, std::uint64_t start_time, uid_t euid)
        : m_pidfd(pidfd), m_pid(pid), m_start_time(start_time), m_euid(euid)
    {
    }
    // The constructor takes over the descriptor, so nobody else may close it.
    ~LinuxProcess() override { ::close(m_pidfd); }

    // The view identity keeps its default, so handles of this class all agree on it and do not
    // conflict when the registry binds to a view.
    ProcessIdentity identity() const override
    {
        ProcessIdentity id;
        id.process_id = static_cast<std::uint64_t>(m_pid);
        id.birth_identity = m_start_time;
        id.owner_uid = m_euid;
        return id;
    }

    // Asks the pidfd without blocking, since the timeout is 0. A pidfd becomes readable when its
    // process exits, so no event means alive. A poll error gives unknown, not exited, because
    // nothing was proved.
    Liveness liveness() const override
    {
        std::lock_guard lock(m_mutex);
        if (m_exited)
            return Liveness::exited;
        pollfd entry{m_pidfd, POLLIN, 0};
        int n;
        do {
            n = ::poll(&entry, 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0 || (entry.revents & (POLLERR | POLLNVAL)) != 0)
            return Liveness::unknown;
        if (n == 0)
            return Liveness::alive;
        if ((entry.revents & (POLLIN | POLLHUP)) != 0) {
            // Exit is final, so it is remembered and later calls skip the poll. The method is
            // const, which is why the flag and its mutex are mutable.
            m_exited = true;
            return Liveness::exited;
        }
        return Liveness::unknown;
    }

    // Brackets the statm read with checks on both sides, and returns nullopt if any of them fails.
    // A caller must treat nullopt as "not measured", not as zero bytes.
    std::optional<std::uint64_t> resident_bytes() const override
    {
        if (liveness() != Liveness::alive || !executable_resolves(m_pid))
            return std::nullopt;
        const auto before = read_stat(m_pid);
        if (!before || !stat_running(*before) || before->start_time != m_start_time)
            return std::nullopt;
        const auto statm = read_small_file(proc_path(m_pid, "statm"));
        if (!statm)
            return std::nullopt;
        unsigned long long size_pages = 0;
        unsigned long long resident_pages = 0;
        // The second number is the resident page count. With "5000 1200" and 4096-byte pages the
        // result is 1200 * 4096 = 4915200 bytes.
        if (std::sscanf(statm->c_str(), "%llu %llu", &size_pages, &resident_pages) != 2)
            return std::nullopt;
        // Alive after the read means the pid was not handed to another process meanwhile.
        if (!executable_resolves(m_pid) || liveness() != Liveness::alive)
            return std::nullopt;
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page <= 0)
            return std::nullopt;
        const auto page_size = static_cast<std::uint64_t>(page);
        // Dividing the maximum first detects an overflow without causing one; the result is then
        // pinned to the maximum.
        if (resident_pages > std::numeric_limits<std::uint64_t>::max() / page_size)
            return std::numeric_limits<std::uint64_t>::max();
        return resident_pages * page_size;
    }

    pid_t pid() const { return m_pid; }
    std::uint64_t start_time() const { return m_start_time; }
    uid_t euid() const { return m_euid; }

private:
    int m_pidfd;
    pid_t m_pid;
    std::uint64_t m_start_time;
    uid_t m_euid;
    mutable std::mutex m_mutex;
    mutable bool m_exited = false;
};

} // namespace

void set_peer_pidfd_source_for_tests(std::function<int(int socket_fd)> source)
{
    peer_pidfd_source_for_tests() = std::move(source);
}

// Accepts only a peer running as the same user, and checks it again after each step that could
// race with its exit. Early returns leave the status at its default, except where the peer is
// known or taken to be gone, which yields exited.
Capture capture_connected_process(std::int64_t socket_descriptor)
{
    Capture result;
    if (socket_descriptor < 0 || socket_descriptor > max_descriptor)
        return result;
    const int fd = static_cast<int>(socket_descriptor);
    // Real and effective uid must agree, so a set-uid caller captures nothing. The peer's
    // effective uid comes from the socket and its real uid from /proc; both must match as well.
    const uid_t own_uid = ::getuid();
    if (own_uid != ::geteuid())
        return result;

    const auto cred = peer_credentials(fd);
    if (!cred || cred->uid != ::geteuid() || cred->pid <= 0)
        return result;
    const pid_t pid = cred->pid;
    const auto real_uid = read_real_uid(pid);
    if (!real_uid || *real_uid != own_uid)
        return result;
    if (!executable_resolves(pid))
        return result;
    // Read before the pidfd exists: a pidfd opened by pid must name this same run.
    const auto accepted = read_stat(pid);

    const PeerPidfd peer = open_peer_pidfd(fd, pid);
    if (peer.fd < 0) {
        result.status = Capture::exited;
        return result;
    }
    const int pidfd = peer.fd;
    // Until the handle object below owns the pidfd, each failing path has to close it by hand.
    if (!executable_resolves(pid)) {
        ::close(pidfd);
        return result;
    }
    const auto stat = read_stat(pid);
    if (!stat || !stat_running(*stat) || !executable_resolves(pid)) {
        ::close(pidfd);
        return result;
    }
    // Covers a pid reused between the first stat read and the opening by pid. If the first read
    // gave start time 5000 and this one 9000, the pidfd belongs to a newcomer and the peer has
    // exited. A pidfd from the socket itself needs no such comparison.
    if (peer.by_pid && (!accepted || accepted->start_time != stat->start_time)) {
        ::close(pidfd);
        result.status = Capture::exited;
        return result;
    }

    // The handle owns the pidfd from here on, so later paths do not close it; if it is not moved
    // into the result, its destructor does.
    auto process = std::make_shared<LinuxProcess>(pidfd, pid, stat->start_time, cred->uid);
    // One last look after all the /proc reads: if the pidfd still shows the process alive, the pid
    // belonged to it throughout, and so did the start time just read.
    switch (process->liveness()) {
    case Liveness::alive:
        result.status = Capture::captured;
        result.process = std::move(process);
        break;
    case Liveness::exited:
        result.status = Capture::exited;
        break;
    case Liveness::unknown:
        break;
    }
    return result;
}

// Tells whether a socket's peer is the process captured earlier. An empty capture, or a process of
// another class, fails the cast and gives false.
bool socket_matches_process(std::int64_t socket_descriptor, const Capture &capture)
{
    const auto *process = dynamic_cast<const LinuxProcess *>(capture.process.get());
    if (!process || socket_descriptor < 0 || socket_descriptor > max_descriptor
        || process->liveness() != Liveness::alive) {
        return false;
    }
    const auto cred = peer_credentials(static_cast<int>(socket_descriptor));
    if (!cred || cred->pid != process->pid() || cred->uid != process->euid())
        return false;
    // The peer may have exited and its pid been reused; compare start times.
    const auto stat = read_stat(process->pid());
    if (!stat || !stat_running(*stat) || stat->start_time != process->start_time())
        return false;
    const auto real_uid = read_real_uid(process->pid());
    if (!real_uid || *real_uid != ::getuid())
        return false;
    // Liveness is asked again last, because an exit during the checks above could have let another
    // process take the pid they read.
    return executable_resolves(process->pid()) && process->liveness() == Liveness::alive;
}

// ---------------------------------------------------------------------------------------------

struct Registry::Impl
{
    struct Entry
    {
        ProcessIdentity identity;
        std::shared_ptr<Process> process;
    };

    std::uint64_t own_process_id = 0;
    std::size_t capacity = 0;
    mutable std::mutex mutex;
    std::array<Entry, max_registry_capacity> entries{};
    // The first successful publish fixes this identity and its anchor; later captures with a
    // different view identity are refused. Clearing slots does not undo the binding.
    std::array<std::uint64_t, 2> bound_view_identity{};
    bool view_bound = false;
    std::shared_ptr<const void> bound_view_anchor;
    // Advances with each noted change. Work done without the lock compares it before and after to
    // learn whether its copy of the slots is still current.
    std::uint64_t generation = 0;
    // Set only when the generation saturated; never cleared.
    bool incomplete = false;
    // Missing reports whose handles are still held.
    std::size_t missing_reports = 0;
    std::function<void()> change_callback;

    // Called with the mutex held; returns the callback to run once it is released.
    std::function<void()> note_change()
    {
        // The counter stops at its maximum instead of wrapping to an old value. Once stuck, equal
        // values no longer prove that nothing changed, so samples are marked incomplete from then
        // on.
        if (generation == std::numeric_limits<std::uint64_t>::max())
            incomplete = true;
        else
            ++generation;
        return change_callback;
    }
};

namespace {

// Must be called without the registry mutex, so that a callback may call back into the registry
// without deadlocking. Calling an empty std::function would throw, hence the test.
void notify(const std::function<void()> &callback)
{
    if (callback)
        callback();
}

// One held missing report; its end is a change like any other.
struct MissingReport
{
    std::weak_ptr<Registry::Impl> registry;

    ~MissingReport()
    {
        // The registry may already be gone, in which case there is no count to correct. Otherwise
        // this reference keeps the state alive until the callback has returned.
        const auto d = registry.lock();
        if (!d)
            return;
        std::function<void()> callback;
        {
            std::lock_guard lock(d->mutex);
            // The count is unsigned; going below zero would wrap to a huge number of missing
            // reports.
            if (d->missing_reports == 0)
                return;
            --d->missing_reports;
            callback = d->note_change();
        }
        notify(callback);
    }
};

} // namespace

Registry::Registry(std::uint64_t own_process_id, std::size_t capacity) : d(std::make_shared<Impl>())
{
    // Loops run up to the capacity over arrays of max_registry_capacity elements, so a larger
    // value would index past their end.
    if (capacity < 1 || capacity > max_registry_capacity)
        throw std::invalid_argument("Invalid process memory registry capacity.");
    d->own_process_id = own_process_id;
    d->capacity = capacity;
}

Registry::~Registry() = default;

// Changes take a copy of the callback under the lock and run it afterwards, so the previous
// callback can still be running, or about to run, when this returns.
void Registry::set_change_callback(std::function<void()> callback)
{
    std::lock_guard lock(d->mutex);
    d->change_callback = std::move(callback);
}

std::uint64_t Registry::generation() const
{
    std::lock_guard lock(d->mutex);
    return d->generation;
}

// The report counts until the last copy of the returned handle is dropped; ignoring the return
// value ends it at once. While it is held, samples are not complete.
std::shared_ptr<void> Registry::authenticated_identity_missing()
{
    auto report = std::make_shared<MissingReport>();
    report->registry = d;
    std::function<void()> callback;
    {
        std::lock_guard lock(d->mutex);
        ++d->missing_reports;
        callback = d->note_change();
    }
    notify(callback);
    return report;
}

// Liveness checks may enter the kernel, so they run on a snapshot without the lock. The slot
// chosen is written only if the generation is unchanged; otherwise the search starts over, at most
// four times, and then gives missing.
PublishResult Registry::publish_authenticated(const Capture &capture)
{
    if (capture.status == Capture::exited)
        return PublishResult::exited;
    if (capture.status != Capture::captured || !capture.process)
        return PublishResult::missing;
    const std::shared_ptr<Process> &process = capture.process;
    const ProcessIdentity identity = process->identity();
    auto anchor = process->view_anchor();
    if (identity.process_id == 0)
        return PublishResult::missing;
    if (identity.process_id == d->own_process_id)
        return PublishResult::own_process;

    // The copied shared_ptrs keep the processes alive while they are probed, even if another
    // thread clears their slots.
    std::array<Impl::Entry, max_registry_capacity> entries;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::uint64_t generation = 0;
        bool view_mismatch = false;
        {
            std::lock_guard lock(d->mutex);
            entries = d->entries;
            generation = d->generation;
            view_mismatch = d->view_bound && d->bound_view_identity != identity.view_identity;
        }
        if (view_mismatch)
            return PublishResult::missing;

        // Only a proven exit refuses the process here; unknown liveness still allows it to take a
        // slot.
        const Liveness own_liveness = process->liveness();
        if (own_liveness == Liveness::exited)
            return PublishResult::exited;

        std::optional<std::size_t> candidate;
        bool found = false;
        // The first empty or exited slot is noted, but the search goes on, since the process may
        // sit further along. With an exited slot 0 and the same process in slot 2, the answer is
        // already_published and slot 0 stays as it is.
        for (std::size_t i = 0; i < d->capacity; ++i) {
            const Impl::Entry &slot = entries[i];
            if (slot.process == process) {
                found = true;
                break;
            }
            if (!slot.process) {
                if (!candidate)
                    candidate = i;
                continue;
            }
            const Liveness liveness = slot.process->liveness();
            if (liveness == Liveness::exited) {
                if (!candidate)
                    candidate = i;
                continue;
            }
            // Unknown liveness proves neither an exit nor a match, so the slot is not reused and
            // not compared.
            if (liveness != Liveness::alive)
                continue;
            // Equal identities count as the same process only while both handles are alive, since
            // ids can be reused after an exit. Our own handle is asked again after the slot's.
            if (slot.identity == identity && own_liveness == Liveness::alive
                && process->liveness() == Liveness::alive) {
                found = true;
                break;
            }
        }

        std::function<void()> callback;
        std::shared_ptr<Process> released;
        {
            std::lock_guard lock(d->mutex);
            if (d->generation != generation)
                continue;
            if (found)
                return PublishResult::already_published;
            // Each slot holds a process not known to have exited, so there is no room.
            if (!candidate)
                return PublishResult::missing;
            // Binding waits until a slot is certain, so a refused publish does not tie the
            // registry to its view.
            if (!d->view_bound) {
                d->view_bound = true;
                d->bound_view_identity = identity.view_identity;
                d->bound_view_anchor = anchor;
            }
            Impl::Entry &slot = d->entries[*candidate];
            released = std::move(slot.process);
            slot.identity = identity;
            slot.process = process;
            callback = d->note_change();
        }
        // The released handle may close a pidfd; do that outside the lock.
        released.reset();
        notify(callback);
        return PublishResult::published;
    }
    return PublishResult::missing;
}

// Measures a snapshot without the lock, merges handles of the same process, then clears exited and
// duplicate slots if nothing changed meanwhile. An unreadable process or a held missing report
// makes the result incomplete yet still accounted; losing track of what the total covers clears
// both flags.
RegistrySample Registry::sample()
{
    RegistrySample result;
    std::array<Impl::Entry, max_registry_capacity> entries;
    std::uint64_t generation = 0;
    std::size_t missing_reports = 0;
    {
        std::lock_guard lock(d->mutex);
        entries = d->entries;
        generation = d->generation;
        missing_reports = d->missing_reports;
        result.complete = !d->incomplete && missing_reports == 0;
        result.accounted = !d->incomplete;
    }

    enum class Mark : std::uint8_t { none, alive, exited, unknown };
    std::array<Mark, max_registry_capacity> marks{};
    std::array<bool, max_registry_capacity> duplicate{};
    std::array<std::uint64_t, max_registry_capacity> bytes{};
    std::array<bool, max_registry_capacity> valid{};

    for (std::size_t i = 0; i < d->capacity; ++i) {
        const auto &process = entries[i].process;
        if (!process)
            continue;
        const Liveness liveness = process->liveness();
        if (liveness == Liveness::exited) {
            marks[i] = Mark::exited;
            continue;
        }
        if (liveness != Liveness::alive) {
            marks[i] = Mark::unknown;
            result.complete = false;
            continue;
        }
        marks[i] = Mark::alive;
        if (!process->pressure_coverage_complete())
            result.pressure_complete = false;
        const auto resident = process->resident_bytes();
        // Asked again after the measurement because coverage may have changed while it ran; either
        // negative answer counts.
        if (!process->pressure_coverage_complete())
            result.pressure_complete = false;
        if (!resident) {
            result.complete = false;
            continue;
        }
        bytes[i] = *resident;
        valid[i] = true;
        // Looks for an earlier slot with the same identity so that one process is not added twice.
        // Readings of 100 and 140 in slots 0 and 3 leave 140 in slot 0 and mark slot 3 as the
        // duplicate, for a total of 140, not 240.
        for (std::size_t j = 0; j < i; ++j) {
            if (marks[j] != Mark::alive || duplicate[j]
                || !(entries[j].identity == entries[i].identity))
                continue;
            const auto &earlier = entries[j].process;
            // The earlier handle is asked before and after the current one, which proves a moment
            // when both were alive and so the same process. Without that proof the pair may be
            // counted twice or be two processes, so neither flag can stand.
            if (earlier->liveness() != Liveness::alive || process->liveness() != Liveness::alive
                || earlier->liveness() != Liveness::alive) {
                result.complete = false;
                result.accounted = false;
                continue;
            }
            if (valid[j]) {
                bytes[j] = std::max(bytes[j], bytes[i]);
                duplicate[i] = true;
            } else {
                // The earlier slot had no reading, so the later one, which has, represents the
                // process.
                duplicate[j] = true;
            }
            break;
        }
    }

    for (std::size_t i = 0; i < d->capacity; ++i) {
        if (!entries[i].process || marks[i] == Mark::exited || duplicate[i])
            continue;
        RegistrySampleRow &row = result.rows[result.row_count++];
        row.identity = entries[i].identity;
        row.resident_bytes = valid[i] ? bytes[i] : 0;
        row.resident_valid = valid[i];
        row.liveness = marks[i] == Mark::alive ? Liveness::alive : Liveness::unknown;
        if (!valid[i])
            ++result.unmeasured_count;
    }
    // Missing reports have no row, so this count can exceed the number of unmeasured rows.
    result.unmeasured_count += missing_reports;

    for (std::size_t i = 0; i < d->capacity; ++i) {
        if (duplicate[i] || !valid[i])
            continue;
        // Comparing with the remaining headroom avoids wrapping; the total is pinned to the
        // maximum and no longer counts as accounted.
        if (bytes[i] > std::numeric_limits<std::uint64_t>::max() - result.resident_total) {
            result.resident_total = std::numeric_limits<std::uint64_t>::max();
            result.complete = false;
            result.accounted = false;
            break;
        }
        result.resident_total += bytes[i];
    }

    std::function<void()> callback;
    std::array<std::shared_ptr<Process>, max_registry_capacity> released;
    {
        std::lock_guard lock(d->mutex);
        // The marks are tied to slot indexes. If the generation moved, a slot may now hold another
        // process, so nothing is cleared and the sample is not complete.
        if (d->generation == generation) {
            bool cleared = false;
            for (std::size_t i = 0; i < d->capacity; ++i) {
                if (!d->entries[i].process || (marks[i] != Mark::exited && !duplicate[i]))
                    continue;
                released[i] = std::move(d->entries[i].process);
                d->entries[i].identity = {};
                cleared = true;
            }
            if (cleared)
                callback = d->note_change();
            // Checked again because noting the clearance above may itself have saturated the
            // generation.
            result.complete = result.complete && !d->incomplete;
            result.accounted = result.accounted && !d->incomplete;
        } else {
            result.complete = false;
            result.accounted = false;
        }
        // Read after the clearing, so it already includes the change this sample made.
        result.generation = d->generation;
    }
    // The snapshot holds a second reference to each cleared process. Dropping both sets here lets
    // handles without other owners close before the callback runs, and outside the lock.
    entries = {};
    released = {};
    notify(callback);
    return result;
}

} // namespace vf::process_memory
