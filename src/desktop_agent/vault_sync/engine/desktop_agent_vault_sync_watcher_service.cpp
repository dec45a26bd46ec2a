/*
 * Watches the folders of the current sync root through inotify and asks the host for a pass when
 * something in them changes. The owner holds the descriptor and maps watch numbers to folders; the
 * service decides whether a change starts a run now, extends the running pass or waits. A pass
 * begins with install_root, ends with end_pass, and apply then installs its final folder list in
 * small posted steps. A generation number ties events and steps to the latest reset, so older ones
 * stop by themselves. Folders that were unwatched during a pass are checked by their change times
 * instead.
 */
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_watcher_service.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "vault_sync_planner/vault_sync_planner.h"

#include <QDateTime>
#include <QDir>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vorlen::desktop::vault_sync {

namespace {

// Purely lexical: links are not resolved and the disk is not read. Blank text stays empty, which
// callers test for.
QString watcher_clean_path(const QString &path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path.trimmed()));
}

// Log lines carry this short fingerprint in place of the folder path.
QString watcher_fp(const QString &text)
{
    return diagnostic_fingerprint(text, 12);
}

// An event's entry name (NUL-padded by the kernel) that no pass would ever sync.
bool entry_name_never_synced(const char *name, std::uint32_t padded_length)
{
    // The length the kernel gives includes the NUL padding, so the name ends at the first NUL or
    // at that length, whichever comes first.
    const QByteArray bytes(name, static_cast<qsizetype>(::strnlen(name, padded_length)));
    return !bytes.isEmpty() && path_is_ignored(QFile::decodeName(bytes));
}

// The folder itself or one of its entries changed (status change time) later than `since_ms`;
// a folder that cannot be read counts as changed. The file system stamps changes with a coarse
// clock that never runs ahead, so what was done before `since_ms` never counts.
bool watcher_folder_changed_since(const QString &path, qint64 since_ms)
{
    // The status change time also moves on renames and permission changes, and programs cannot set
    // it back as they can the modification time. 100 s and 7900000 ns give 100007 ms, which is
    // later than 100006 but not later than 100007.
    const auto changed = [since_ms](const struct stat &info) {
        return qint64(info.st_ctim.tv_sec) * 1000 + info.st_ctim.tv_nsec / 1000000 > since_ms;
    };
    // A link standing in for the folder fails to open here and so counts as changed instead of
    // being followed.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that is gone gives false; another failure, such as missing permission, gives true.
    if (fd < 0)
        return errno != ENOENT;
    struct stat info {};
    // The folder's own time already shows entries added, removed or renamed. The entries are read
    // below because writing into an existing file leaves the folder's time as it was.
    if (::fstat(fd, &info) != 0 || changed(info)) {
        ::close(fd);
        return true;
    }
    // From here the stream owns the descriptor and closedir closes it; only when this fails must
    // it be closed by hand.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return true;
    }
    bool found = false;
    while (!found) {
        const dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // An entry deleted since it was listed is skipped. Links are judged by their own times,
        // and subfolders by their own status alone, as their contents are not walked.
        found = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0
            ? errno != ENOENT
            : changed(info);
    }
    ::closedir(dir);
    return found;
}

// From this many folders they are walked side by side.
constexpr qsizetype kFoldersWalkedSideBySideFrom = 9;

// One of `folders` that was not watched when the pass started changed later than `since_ms`.
// Each walk reads every entry's status: a first sync's hundred new folders of a hundred files
// each held the runtime thread for its whole pass end, in front of the first uploads.
bool unwatched_folder_changed_since(const QSet<QString> &folders, const QSet<QString> &watched,
                                    qint64 since_ms)
{
    // Holds pointers into `folders`, which stays unmodified for the whole call, so no path is
    // copied.
    std::vector<const QString *> walked;
    for (const QString &path : folders) {
        if (!watched.contains(path))
            walked.push_back(&path);
    }
    // Shared by the slices so that one find stops the others early. Relaxed reads suffice for
    // that: seeing the flag late costs one more folder walk and does not alter the result.
    std::atomic_bool found{false};
    planner::for_each_slice(static_cast<qsizetype>(walked.size()), [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end && !found.load(std::memory_order_relaxed); ++i) {
            if (watcher_folder_changed_since(*walked[static_cast<std::size_t>(i)], since_ms))
                found = true;
        }
    }, kFoldersWalkedSideBySideFrom);
    return found;
}

// The folder's device and inode; false when it cannot be read.
bool watcher_folder_identity(const QString &path, std::uint64_t *device, std::uint64_t *inode)
{
    // This follows links, unlike the walk above. Device and inode together reveal a folder that
    // was replaced by another under the same path. The outputs are written on success alone.
    struct stat info {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0
        || !S_ISDIR(info.st_mode))
        return false;
    *device = static_cast<std::uint64_t>(info.st_dev);
    *inode = static_cast<std::uint64_t>(info.st_ino);
    return true;
}

} // namespace

// ---- Kernel and clock seams ------------------------------------------------------------------

int VaultSyncInotifySystem::init()
{
    // Non-blocking mode is what ends the read loop in read_available: with the queue empty, read
    // fails instead of holding up the runtime thread.
    return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

// Adding a folder this descriptor already watches returns the watch number it has, so re-adding
// after keepingReset does not double a watch.
int VaultSyncInotifySystem::add_watch(int fd, const QByteArray &path, std::uint32_t mask)
{
    return ::inotify_add_watch(fd, path.constData(), mask);
}

long VaultSyncInotifySystem::read_events(int fd, char *buffer, unsigned long size)
{
    return static_cast<long>(::read(fd, buffer, size));
}

// The kernel answers a removal with an IN_IGNORED event for that number; read_available forgets
// the folder when it arrives.
int VaultSyncInotifySystem::remove_watch(int fd, int wd)
{
    return ::inotify_rm_watch(fd, wd);
}

void VaultSyncInotifySystem::close_fd(int fd)
{
    ::close(fd);
}

namespace {

// The test switch's faults, each over the real descriptor.
class VaultSyncFaultInotifySystem : public VaultSyncInotifySystem {
public:
    // The first refuses every watch, the second all but one per descriptor, and the third leaves
    // watches alone and adds an overflow to successful reads.
    enum class Fault { refuse_watches, exhaust_watches, overflow };
    explicit VaultSyncFaultInotifySystem(Fault fault) : fault_(fault) {}

    int add_watch(int fd, const QByteArray &path, std::uint32_t mask) override
    {
        // A limit reached partway: each descriptor keeps its first watch (the root's, which
        // sorts first) and is refused the rest; a folder it already watches is no new watch.
        const QSet<QByteArray> &held = watches_by_fd_[fd];
        if (fault_ == Fault::refuse_watches
            || (fault_ == Fault::exhaust_watches && !held.isEmpty() && !held.contains(path))) {
            // The error the kernel gives when the user's watch limit is reached, so the caller's
            // errno handling sees what it would see for real.
            errno = ENOSPC;
            return -1;
        }
        const int wd = VaultSyncInotifySystem::add_watch(fd, path, mask);
        if (wd >= 0)
            watches_by_fd_[fd].insert(path);
        return wd;
    }

    void close_fd(int fd) override
    {
        // The system reuses descriptor numbers. Without forgetting this one, a new descriptor with
        // the same number would seem to hold its first watch already and be refused its root.
        watches_by_fd_.remove(fd);
        VaultSyncInotifySystem::close_fd(fd);
    }

    long read_events(int fd, char *buffer, unsigned long size) override
    {
        // The extra record goes in only if it fits whole. A record without a name takes 16 bytes,
        // so a 32-byte read into the 16384-byte buffer returns 48, while a read that fills the
        // buffer passes unchanged.
        const long length = VaultSyncInotifySystem::read_events(fd, buffer, size);
        if (fault_ != Fault::overflow || length <= 0
            || static_cast<unsigned long>(length) + sizeof(inotify_event) > size)
            return length;
        // The kernel's own overflow record: no watch, no name.
        inotify_event event{};
        event.wd = -1;
        event.mask = IN_Q_OVERFLOW;
        std::memcpy(buffer + length, &event, sizeof(event));
        return length + static_cast<long>(sizeof(event));
    }

private:
    Fault fault_;
    // Runtime thread only, as every call of the watcher.
    QHash<int, QSet<QByteArray>> watches_by_fd_;
};

} // namespace

std::shared_ptr<VaultSyncInotifySystem> vault_sync_inotify_system_for_process()
{
    // Built on first use and kept for the process, so changing the variable later has no effect.
    // Without a recognised value the result is null, and the owner then creates the plain system
    // itself.
    static const std::shared_ptr<VaultSyncInotifySystem> system = [] {
        const QString fault = qEnvironmentVariable("VF_TEST_VAULT_SYNC_WATCH_FAULT").trimmed();
        std::shared_ptr<VaultSyncInotifySystem> made;
        if (fault == QLatin1String("refuse-watches")) {
            made = std::make_shared<VaultSyncFaultInotifySystem>(
                VaultSyncFaultInotifySystem::Fault::refuse_watches);
        } else if (fault == QLatin1String("exhaust-watches")) {
            made = std::make_shared<VaultSyncFaultInotifySystem>(
                VaultSyncFaultInotifySystem::Fault::exhaust_watches);
        } else if (fault == QLatin1String("overflow")) {
            made = std::make_shared<VaultSyncFaultInotifySystem>(
                VaultSyncFaultInotifySystem::Fault::overflow);
        }
        if (made)
            VF_LOG_WARNING("desktop_agent vault_sync test_watch_fault armed fault={}", fault);
        return made;
    }();
    return system;
}

qint64 VaultSyncWatcherScheduler::now_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Qt runs the step in the context's thread and drops it if the context is destroyed first. Even a
// delay of 0 returns to the event loop before the step runs.
void VaultSyncWatcherScheduler::post(QObject *context, int delay_ms, std::function<void()> step)
{
    QTimer::singleShot(delay_ms, context, std::move(step));
}

// ---- Owner -----------------------------------------------------------------------------------

VaultSyncWatcherOwner::VaultSyncWatcherOwner(QObject *parent, ChangeCallback callback,
                                             OverflowCallback overflow,
                                             std::shared_ptr<VaultSyncInotifySystem> system)
    : parent_(parent),
      gate_(std::make_shared<CallbackGate>()),
      system_(system ? std::move(system) : std::make_shared<VaultSyncInotifySystem>())
{
    // The owner holds the gate, while a running delivery holds a weak pointer and compares
    // generations. A reset thereby cuts off callbacks of the generation before it.
    gate_->callback = std::move(callback);
    gate_->overflow = std::move(overflow);
    hardReset();
}

VaultSyncWatcherOwner::~VaultSyncWatcherOwner()
{
    gate_->generation = 0;
    close_descriptor();
    gate_.reset();
}

void VaultSyncWatcherOwner::open_descriptor()
{
    // On failure the descriptor stays negative: adding paths then reports stale, and the next
    // reset of either kind tries to open again.
    fd_ = system_->init();
    if (fd_ < 0) {
        VF_LOG_WARNING("desktop_agent vault_sync watcher_init_failed errno={}", errno);
    }
}

void VaultSyncWatcherOwner::drop_notifier()
{
    if (!notifier_)
        return;
    // Disabled first, because with deleteLater the object lives on until the event loop returns
    // and must not fire meanwhile.
    notifier_->setEnabled(false);
    // A callback may reset the watcher from inside the notifier's own signal.
    if (dispatching_)
        notifier_->deleteLater();
    else
        delete notifier_;
    notifier_ = nullptr;
}

void VaultSyncWatcherOwner::close_descriptor()
{
    // The notifier goes before the descriptor it listens on; otherwise it would be polling a
    // closed number, or one already reused.
    drop_notifier();
    if (fd_ >= 0)
        system_->close_fd(fd_);
    fd_ = -1;
    directories_by_wd_.clear();
    retiring_wds_.clear();
}

// The reset that forgets everything watched so far. Callers must add their folders again and use
// the returned generation, as addDirectoryPaths turns older ones away.
quint64 VaultSyncWatcherOwner::hardReset()
{
    ++generation_;
    gate_->generation = generation_;
    // A descriptor without watches can be kept; closing one that has watches drops them all
    // at once, and its unread events with it.
    if (fd_ < 0 || !directories_by_wd_.isEmpty()) {
        close_descriptor();
        open_descriptor();
    }
    // The notifier's handler captures its generation by value, so it has to be connected anew
    // after each bump.
    connectWatcherSignals(generation_);
    return generation_;
}

// Starts a new generation without losing watches or unread events: what is still queued on the
// descriptor is delivered under the new number. Work holding the old number becomes stale.
quint64 VaultSyncWatcherOwner::keepingReset()
{
    ++generation_;
    gate_->generation = generation_;
    if (fd_ < 0)
        open_descriptor();
    connectWatcherSignals(generation_);
    return generation_;
}

int VaultSyncWatcherOwner::retireWatchesExcept(const QSet<QString> &keep)
{
    int retired = 0;
    for (auto it = directories_by_wd_.cbegin(); it != directories_by_wd_.cend(); ++it) {
        // A retiring watch is left in the map until the kernel confirms its removal, so events
        // queued before that still find their folder. The second set keeps it from being removed
        // and counted twice.
        if (keep.contains(it.value()) || retiring_wds_.contains(it.key()))
            continue;
        if (fd_ >= 0)
            (void)system_->remove_watch(fd_, it.key());
        retiring_wds_.insert(it.key());
        ++retired;
    }
    return retired;
}

void VaultSyncWatcherOwner::connectWatcherSignals(quint64 generation)
{
    drop_notifier();
    // Without a descriptor or parent no notifier is made, and events stay unread unless
    // readQueuedEvents fetches them.
    if (fd_ < 0 || parent_.isNull())
        return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
    // Delivery with the parent as context keeps callbacks on the runtime thread.
    QObject::connect(notifier_, &QSocketNotifier::activated, parent_.data(),
                     [this, generation]() { read_available(generation); });
}

void VaultSyncWatcherOwner::readQueuedEvents()
{
    // Inside a delivery the notifier's own read takes the rest.
    if (fd_ >= 0 && !dispatching_)
        read_available(generation_);
}

// Works in two phases: it drains the descriptor into a list of folders, then runs the callbacks. A
// callback may reset the owner and close the descriptor, which must not happen while events are
// still being read from it.
void VaultSyncWatcherOwner::read_available(quint64 generation)
{
    std::weak_ptr<CallbackGate> weak_gate = gate_;
    QList<QString> changed;
    bool overflowed = false;
    // The kernel hands over whole records alone, so none is split between two reads.
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const long length = system_->read_events(fd_, buffer, sizeof(buffer));
        if (length <= 0)
            break;
        long offset = 0;
        // Continues while a full header is left. The offset is moved past header and name at once:
        // a record at 0 with a 16-byte name moves it to 32, so the name is found at 32 - 16 = 16.
        while (offset + static_cast<long>(sizeof(inotify_event)) <= length) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof(event));
            offset += static_cast<long>(sizeof(inotify_event)) + static_cast<long>(event.len);
            // Tested before the lookup, since an overflow record has watch number -1 and would
            // otherwise be skipped as unknown.
            if (event.mask & IN_Q_OVERFLOW) {
                overflowed = true;
                continue;
            }
            const auto found = directories_by_wd_.constFind(event.wd);
            if (found == directories_by_wd_.constEnd())
                continue;
            // A copy, because the removal below would invalidate the map entry it comes from.
            const QString directory = found.value();
            if (event.mask & IN_IGNORED) {
                // The kernel dropped the watch (its folder went); the change was reported by
                // the DELETE_SELF or MOVE_SELF before it.
                directories_by_wd_.remove(event.wd);
                retiring_wds_.remove(event.wd);
                continue;
            }
            // The control folder and the other names no pass syncs: the agent's own state and
            // Sync Trash writes there must not ask for a pass that finds nothing.
            if (event.len > 0 && offset <= length
                && entry_name_never_synced(buffer + offset - event.len, event.len))
                continue;
            // A burst in one folder leads to one callback, in the order the folders first
            // appeared. Saving 50 files into one folder therefore reports it once per read.
            if (!changed.contains(directory))
                changed.append(directory);
        }
    }
    // While set, drop_notifier defers the deletion and readQueuedEvents does nothing. The guard
    // clears it on the early return too.
    dispatching_ = true;
    const auto done = qScopeGuard([this]() { dispatching_ = false; });
    for (const QString &directory : changed) {
        // Checked again before each folder because the previous callback may have reset the
        // watcher. The remaining folders, and an overflow with them, are then dropped as belonging
        // to the old generation.
        const auto gate = weak_gate.lock();
        if (!gate || gate->generation != generation || !gate->callback)
            return;
        gate->callback(directory);
    }
    if (overflowed) {
        const auto gate = weak_gate.lock();
        if (gate && gate->generation == generation && gate->overflow)
            gate->overflow();
    }
}

// Vets the paths first and installs them second. With a current generation, each path ends up as
// rejected by the checks, failed in the kernel or installed, and one bad path does not stop the
// others.
VaultSyncWatcherAddResult VaultSyncWatcherOwner::addDirectoryPaths(quint64 generation,
                                                                   const QString &localRootPath,
                                                                   const QList<QString> &paths)
{
    VaultSyncWatcherAddResult result;
    result.requested = static_cast<int>(paths.size());
    // Stale means nothing was tried; the counts stay 0 and must not be read as success.
    if (fd_ < 0 || generation != generation_) {
        result.stale = true;
        return result;
    }
    // Empty when the root is missing, is no folder or is itself a link; all paths are then
    // rejected.
    const QString canonical_root = canonicalLocalRootPath(localRootPath);
    QList<QString> accepted;
    QSet<QString> seen_canonical;
    for (const QString &path : paths) {
        const QString display = watcher_clean_path(path);
        // Looked for in the raw path, since cleaning would hide it: "/r/a/../b" becomes "/r/b" and
        // shows no trace of the step upwards.
        const QString absolute = containsParentTraversal(path) ? QString()
                                                               : normalizedAbsolutePath(path);
        bool ok = !canonical_root.isEmpty() && !absolute.isEmpty();
        QString canonical;
        if (ok) {
            const QFileInfo info(absolute);
            ok = info.exists() && info.isDir() && !info.isSymLink();
            if (ok) {
                canonical = normalizedCanonicalPath(info);
                // Three separate conditions: the real location lies inside the root, no link is
                // crossed on the way up to it, and the same folder was not accepted earlier in
                // this call. A link to a sibling folder passes the first and fails the second.
                ok = !canonical.isEmpty() && isSameOrDescendant(canonical_root, canonical)
                    && hasOnlyRealEntriesToRoot(absolute, canonical_root)
                    && !seen_canonical.contains(canonical);
            }
        }
        if (!ok) {
            ++result.rejected;
            result.rejected_paths.append(display);
            continue;
        }
        seen_canonical.insert(canonical);
        accepted.append(absolute);
    }
    if (generation != generation_) {
        result.stale = true;
        return result;
    }
    for (const QString &path : accepted) {
        // IN_ONLYDIR and IN_DONT_FOLLOW let the kernel refuse a folder swapped for a link or a
        // file since the checks above.
        const int wd = system_->add_watch(fd_, QFile::encodeName(path), kWatchMask);
        if (wd < 0) {
            // Read directly after the failed call, before other calls can change errno. The first
            // reason is kept for the log.
            if (result.first_failure_errno == 0)
                result.first_failure_errno = errno;
            result.failed_paths.append(path);
            continue;
        }
        // A watch follows the folder, not its name. When a renamed folder is listed under its new
        // path, the kernel returns the same number and this replaces the old path.
        directories_by_wd_.insert(wd, path);
        // A folder wanted again must not be passed over later as already retiring.
        retiring_wds_.remove(wd);
        result.installed_paths.append(path);
    }
    result.failed = static_cast<int>(result.failed_paths.size());
    result.installed = static_cast<int>(result.installed_paths.size());
    return result;
}

// Empty stands for unusable. Only the last component may not be a link; links higher up are
// resolved, so two spellings of one root compare equal.
QString VaultSyncWatcherOwner::canonicalLocalRootPath(const QString &path)
{
    const QString absolute = normalizedAbsolutePath(path);
    if (absolute.isEmpty())
        return {};
    const QFileInfo info(absolute);
    if (!info.exists() || !info.isDir() || info.isSymLink())
        return {};
    return normalizedCanonicalPath(info);
}

// Compares whole components: "a/../b" is caught, while a folder named "a..b" is not.
bool VaultSyncWatcherOwner::containsParentTraversal(const QString &path)
{
    const QStringList parts = QDir::fromNativeSeparators(path.trimmed())
                                  .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.contains(QStringLiteral(".."));
}

QString VaultSyncWatcherOwner::normalizedAbsolutePath(const QString &path)
{
    const QString cleaned = watcher_clean_path(path);
    // Blank text and "." are refused, so that an empty setting cannot turn into the process's
    // working directory.
    if (cleaned.isEmpty() || cleaned == QLatin1String("."))
        return {};
    return QDir::cleanPath(QFileInfo(cleaned).absoluteFilePath());
}

QString VaultSyncWatcherOwner::normalizedCanonicalPath(const QFileInfo &info)
{
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty())
        return {};
    return QDir::cleanPath(QDir::fromNativeSeparators(canonical));
}

// The added slash keeps siblings apart: "/data/notes-old" starts with "/data/notes" but not with
// "/data/notes/". A parent of "/" already ends in one. Both arguments should be canonical, as the
// test is on text alone.
bool VaultSyncWatcherOwner::isSameOrDescendant(const QString &parent, const QString &path)
{
    if (parent == path)
        return true;
    QString prefix = parent;
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix.append(QLatin1Char('/'));
    return path.startsWith(prefix);
}

// Climbs from the folder to the root and fails at the first link or missing folder. For root
// /data/v and path /data/v/a/b it looks at b, a and v, then stops with true, so links above the
// root do not matter.
bool VaultSyncWatcherOwner::hasOnlyRealEntriesToRoot(const QString &path,
                                                     const QString &canonicalRoot)
{
    QString current = path;
    for (;;) {
        const QFileInfo info(current);
        if (!info.exists() || !info.isDir() || info.isSymLink())
            return false;
        if (normalizedCanonicalPath(info) == canonicalRoot)
            return true;
        const QString parent = QDir::cleanPath(info.absolutePath());
        // The top of the file system is its own parent; reaching it means the root was not on the
        // way up.
        if (parent.isEmpty() || parent == current)
            return false;
        current = parent;
    }
}

// ---- Watcher service and batched apply -------------------------------------------------------

struct AgentVaultSyncWatcherService::ApplyState {
    QString sync_root_id;
    QString workspace_id;
    QString local_root_path;
    // Fixed at the start and compared in every step, so the apply ends if the setting now points
    // elsewhere or the folder has gone.
    QString canonical_root_path;
    QList<QString> paths;
    // What this apply installed; the watches kept from before stay listed until its end.
    QSet<QString> installed_paths;
    // First path not yet offered. It moves on whether or not the path could be watched, so a
    // refused folder is not tried again in this apply.
    qint64 next_index = 0;
    quint64 generation = 0;
    // Counts the list as it was handed in; blanks and duplicates removed beforehand appear under
    // `rejected`.
    int requested = 0;
    int installed = 0;
    int rejected = 0;
    int failed = 0;
    int first_failure_errno = 0;
    qint64 started_ms = 0;
};

AgentVaultSyncWatcherService::AgentVaultSyncWatcherService(
    std::shared_ptr<VaultSyncWatcherScheduler> scheduler,
    std::shared_ptr<VaultSyncInotifySystem> system)
    : scheduler_(scheduler ? std::move(scheduler) : std::make_shared<VaultSyncWatcherScheduler>()),
      system_(system ? std::move(system) : vault_sync_inotify_system_for_process())
{
}

AgentVaultSyncWatcherService::~AgentVaultSyncWatcherService()
{
    *alive_ = false;
}

void AgentVaultSyncWatcherService::initialize(QObject *context, Host host)
{
    if (owner_)
        return;
    context_ = context;
    host_ = std::move(host);
    // Expires with the service. The callbacks test it before touching `this`, and the steps posted
    // to the scheduler do the same.
    std::weak_ptr<bool> alive = alive_;
    owner_ = std::make_unique<VaultSyncWatcherOwner>(
        context,
        [this, alive](const QString &directory) {
            if (alive.lock())
                handle_change(directory);
        },
        [this, alive]() {
            if (alive.lock())
                handle_overflow();
        },
        system_);
}

// Opens or extends the window in which a change does not start a run directly. It is used around
// the service's own resets and installs.
void AgentVaultSyncWatcherService::suppress_from_now()
{
    // Taking the maximum means the window can grow but not shrink, even if the clock steps back.
    suppressed_until_ms_ = std::max(suppressed_until_ms_, scheduler_->now_ms() + kSuppressionMs);
    VF_LOG_DEBUG("desktop_agent vault_sync watcher_suppressed until_ms={}", suppressed_until_ms_);
}

void AgentVaultSyncWatcherService::reset(const QString &reason)
{
    if (!owner_)
        return;
    const auto previous = watched_paths_.size();
    suppress_from_now();
    const quint64 generation = owner_->hardReset();
    watched_paths_.clear();
    VF_LOG_INFO("desktop_agent vault_sync watcher_reset generation={} reason={} previous={}",
                generation, reason, previous);
}

// Watches the root folder alone; subfolders follow through apply. With `keep_folders` it also
// marks the start of a pass, recording the time and the watched set that end_pass and the last
// step of an apply compare against.
void AgentVaultSyncWatcherService::install_root(const QString &sync_root_id,
                                                const QString &local_root_path,
                                                const QString &reason, bool keep_folders)
{
    if (!owner_)
        return;
    const QString root = QDir::cleanPath(
        QDir::fromNativeSeparators(QFileInfo(local_root_path).absoluteFilePath()));
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    const bool identified = watcher_folder_identity(root, &device, &inode);
    // Path, device and inode must all match. A folder deleted and made again under the same path
    // has another identity, and the old watches would not see it.
    const bool same_root = identified && root == watched_root_ && device == watched_root_device_
        && inode == watched_root_inode_ && watched_paths_.contains(root);
    if (keep_folders && same_root) {
        // A newer generation over the same watches: an apply still under way stops as stale.
        suppress_from_now();
        const auto previous = watched_paths_.size();
        const quint64 generation = owner_->keepingReset();
        VF_LOG_INFO("desktop_agent vault_sync watcher_reset generation={} reason={} previous={} "
                    "kept={}",
            generation, reason, previous, owner_->watchCount());
    } else {
        reset(reason);
    }
    // Left empty when the folder could not be read, so the next call cannot take it for the same
    // root and resets in full.
    watched_root_ = identified ? root : QString();
    watched_root_device_ = device;
    watched_root_inode_ = inode;
    QList<QString> list;
    if (!root.isEmpty() && root != QLatin1String("."))
        list.append(root);
    // Real wall time and not the scheduler's clock, because it is compared with file times. It is
    // taken before the watch is added, so a change between the two counts as later.
    if (keep_folders)
        pass_started_wall_ms_ = QDateTime::currentMSecsSinceEpoch();
    const auto result = owner_->addDirectoryPaths(owner_->generation(), local_root_path, list);
    for (const QString &path : result.installed_paths)
        watched_paths_.insert(path);
    // Folders in this set reported their own changes throughout the pass; any other folder has to
    // be checked by its times.
    if (keep_folders)
        watched_at_pass_start_ = watched_paths_;
    // Describes the root's watch for now. Refusals of the last full apply are kept separately in
    // folders_refused_, so a pass start does not hide them.
    last_apply_failed_ = result.failed;
    VF_LOG_INFO("desktop_agent vault_sync watcher_apply sync_root_fp={} generation={} reason={} "
                "requested={} installed={} rejected={} failed={} stale={} recursive_root={} "
                "degraded_root={}",
        diagnostic_fingerprint(sync_root_id), owner_->generation(), reason, result.requested,
        result.installed, result.rejected, result.failed, result.stale, false,
        root_degraded(local_root_path));
    if (result.failed > 0) {
        VF_LOG_WARNING("desktop_agent vault_sync watcher_watch_refused sync_root_fp={} failed={} "
                       "errno={}",
            diagnostic_fingerprint(sync_root_id), result.failed, result.first_failure_errno);
        if (host_.watches_refused)
            host_.watches_refused(sync_root_id);
    }
}

QSet<QString> AgentVaultSyncWatcherService::normalized_watch_path_set(const QList<QString> &list)
{
    QSet<QString> set;
    for (const QString &entry : list) {
        const QString cleaned = watcher_clean_path(entry);
        if (cleaned.isEmpty() || cleaned == QLatin1String("."))
            continue;
        set.insert(cleaned);
    }
    return set;
}

// Returns true once the work has been queued, not when the folders are watched; pump finishes it
// later. False means that nothing was started, though a rebuild may have been asked for.
bool AgentVaultSyncWatcherService::apply(const QString &sync_root_id, const QString &workspace_id,
                                         const QString &local_root_path,
                                         const QList<QString> &directories)
{
    const quint64 current_generation = owner_ ? owner_->generation() : 0;
    // A missing may_apply counts as a refusal.
    if (!owner_ || !host_.may_apply || !host_.may_apply(sync_root_id, workspace_id)) {
        VF_LOG_DEBUG("desktop_agent vault_sync watcher_apply_skipped sync_root_fp={} generation={} "
                     "busy={}",
            diagnostic_fingerprint(sync_root_id), current_generation, false);
        return false;
    }
    const QString canonical = VaultSyncWatcherOwner::canonicalLocalRootPath(local_root_path);
    const QString current = VaultSyncWatcherOwner::canonicalLocalRootPath(
        host_.current_local_root ? host_.current_local_root() : QString());
    // An unreadable root is treated like a changed one: the list belongs to another place, so the
    // host is asked to rebuild instead.
    if (canonical.isEmpty() || canonical != current) {
        VF_LOG_WARNING("desktop_agent vault_sync watcher_apply_root_changed sync_root_fp={} "
                       "expected_root_fp={} current_root_fp={}",
            diagnostic_fingerprint(sync_root_id), watcher_fp(canonical), watcher_fp(current));
        if (host_.rebuild)
            host_.rebuild();
        return false;
    }
    const QSet<QString> set = normalized_watch_path_set(directories);
    if (set.isEmpty()) {
        if (host_.rebuild)
            host_.rebuild();
        return false;
    }
    QList<QString> sorted(set.begin(), set.end());
    // A path sorts before its own descendants, so a parent is offered before its children, and the
    // root before the rest.
    std::sort(sorted.begin(), sorted.end());
    suppress_from_now();
    // The folders stay watched while the pass's list is installed: a change made as the pass
    // ends is queued on the watch it already has.
    const auto previous = watched_paths_.size();
    const quint64 kept_generation = owner_->keepingReset();
    VF_LOG_INFO("desktop_agent vault_sync watcher_reset generation={} reason=apply-final-paths "
                "previous={} kept={}",
        kept_generation, previous, owner_->watchCount());

    auto state = std::make_shared<ApplyState>();
    state->sync_root_id = sync_root_id;
    state->workspace_id = workspace_id;
    state->local_root_path = local_root_path;
    state->canonical_root_path = canonical;
    state->paths = sorted;
    // Read after the reset above, so this apply holds the newest number and a later reset of
    // either kind outdates it.
    state->generation = owner_->generation();
    state->requested = static_cast<int>(directories.size());
    // Five entries with one blank and one duplicate leave three, so this starts at 2. Paths
    // refused by the checks in later steps are added to it.
    state->rejected = std::max(state->requested - static_cast<int>(sorted.size()), 0);
    state->started_ms = scheduler_->now_ms();
    post_step(state, 0);
    return true;
}

// The posted step shares ownership of the state, so the state lives as long as a step is pending
// and disappears when the apply ends or is abandoned.
void AgentVaultSyncWatcherService::post_step(const std::shared_ptr<ApplyState> &state,
                                             int delay_ms)
{
    std::weak_ptr<bool> alive = alive_;
    scheduler_->post(context_.data(), delay_ms, [this, alive, state]() {
        if (alive.lock())
            pump(state);
    });
}

// Installs one batch and posts itself again until the list is used up. Between steps the runtime
// thread does other work, which is why generation, permission and root are tested anew each time.
// The last step settles the watched set, retires leftovers and reports.
void AgentVaultSyncWatcherService::pump(const std::shared_ptr<ApplyState> &state)
{
    // A newer reset has taken over, so this apply leaves without touching the shared fields or
    // asking for a rebuild.
    if (!owner_ || owner_->generation() != state->generation) {
        VF_LOG_DEBUG("desktop_agent vault_sync watcher_apply_stale sync_root_fp={} "
                     "expected_generation={} generation={}",
            diagnostic_fingerprint(state->sync_root_id), state->generation,
            owner_ ? owner_->generation() : 0);
        return;
    }
    if (!host_.may_apply || !host_.may_apply(state->sync_root_id, state->workspace_id)) {
        VF_LOG_DEBUG("desktop_agent vault_sync watcher_apply_aborted sync_root_fp={} generation={} "
                     "busy={}",
            diagnostic_fingerprint(state->sync_root_id), state->generation, false);
        return;
    }
    const QString current = VaultSyncWatcherOwner::canonicalLocalRootPath(
        host_.current_local_root ? host_.current_local_root() : QString());
    if (current != state->canonical_root_path) {
        VF_LOG_WARNING(
            "desktop_agent vault_sync watcher_apply_aborted_root_changed sync_root_fp={} "
            "generation={} expected_root_fp={} current_root_fp={}",
            diagnostic_fingerprint(state->sync_root_id), state->generation,
            watcher_fp(state->canonical_root_path), watcher_fp(current));
        if (host_.rebuild)
            host_.rebuild();
        return;
    }
    // Renewed at each step, so that a long install stays inside the window to its end.
    suppress_from_now();
    QList<QString> batch;
    while (state->next_index < state->paths.size() && batch.size() < kBatchSize)
        batch.append(state->paths.at(state->next_index++));
    const auto result = owner_->addDirectoryPaths(state->generation, state->local_root_path, batch);
    if (result.stale)
        return;
    VF_LOG_DEBUG(
        "desktop_agent vault_sync watcher_apply_step generation={} sync_root_fp={} offered={} "
        "installed={} at_ms={}",
        state->generation, diagnostic_fingerprint(state->sync_root_id), batch.size(),
        result.installed, scheduler_->now_ms());
    for (const QString &path : result.installed_paths) {
        // During the apply this set is the union of old and new watches; it shrinks to the new
        // ones after the last batch.
        watched_paths_.insert(path);
        state->installed_paths.insert(path);
    }
    state->installed += result.installed;
    state->rejected += result.rejected;
    state->failed += result.failed;
    if (state->first_failure_errno == 0)
        state->first_failure_errno = result.first_failure_errno;
    if (state->next_index < state->paths.size()) {
        post_step(state, kStepDelayMs);
        return;
    }
    suppress_from_now();
    // A folder watched only now may have changed after the pass ended and before its watch.
    const bool unseen_change = pass_ended_wall_ms_ > 0
        && unwatched_folder_changed_since(state->installed_paths, watched_at_pass_start_,
                                          pass_ended_wall_ms_);
    watched_paths_ = state->installed_paths;
    // Runs after the last batch, so a folder that is in both lists is watched throughout. Folders
    // whose new watch was refused are not in the set and are retired as well.
    const int retired = owner_->retireWatchesExcept(watched_paths_);
    last_apply_failed_ = state->failed;
    // Remembered together with the root, so root_degraded does not hold one root's refusals
    // against another.
    folders_refused_ = state->failed;
    folders_refused_root_ = state->canonical_root_path;
    VF_LOG_INFO("desktop_agent vault_sync watcher_apply sync_root_fp={} generation={} "
                "reason=final-paths requested={} installed={} rejected={} failed={} retired={} "
                "elapsed_ms={}",
        diagnostic_fingerprint(state->sync_root_id), state->generation, state->requested,
        state->installed, state->rejected, state->failed, retired,
        scheduler_->now_ms() - state->started_ms);
    // One line per apply, however many steps refused watches.
    if (state->failed > 0) {
        VF_LOG_WARNING("desktop_agent vault_sync watcher_watch_refused sync_root_fp={} failed={} "
                       "errno={}",
            diagnostic_fingerprint(state->sync_root_id), state->failed, state->first_failure_errno);
        if (host_.watches_refused)
            host_.watches_refused(state->sync_root_id);
    }
    if (!unseen_change)
        return;
    VF_LOG_INFO("desktop_agent vault_sync watcher_new_folder_changed_before_watch sync_root_fp={}",
        diagnostic_fingerprint(state->sync_root_id));
    // Asks for a run directly, without consulting the suppression window this step has just
    // renewed. If the host cannot schedule now, the change is remembered for later.
    if (host_.may_schedule && host_.may_schedule() && host_.schedule_debounced_run)
        host_.schedule_debounced_run();
    else
        note_change_not_scheduled(state->sync_root_id);
}

// Forgetting the root forces the next install_root into a full reset. A window end already posted
// still fires, finds no waiting change and returns.
void AgentVaultSyncWatcherService::invalidate()
{
    if (owner_)
        owner_->hardReset();
    watched_paths_.clear();
    suppressed_until_ms_ = 0;
    change_waiting_ = false;
    folders_refused_ = 0;
    folders_refused_root_.clear();
    watched_root_.clear();
}

// With the owner gone, the public entry points that need it return early, and steps still posted
// stop at their first check.
void AgentVaultSyncWatcherService::shutdown()
{
    invalidate();
    owner_.reset();
}

// Call it while the pass still counts as running: the queued changes and the folder check both
// rely on pass_again_if_running to extend it. `directories` is the pass's folder list, most useful
// for those created since it began.
void AgentVaultSyncWatcherService::end_pass(const QList<QString> &directories)
{
    if (!owner_)
        return;
    // Comes before the end time is taken, so changes already queued are handled as part of this
    // pass.
    owner_->readQueuedEvents();
    pass_ended_wall_ms_ = QDateTime::currentMSecsSinceEpoch();
    if (pass_started_wall_ms_ <= 0 || !host_.pass_again_if_running)
        return;
    // Nothing reports a change in them between the scan and their watches.
    if (unwatched_folder_changed_since(normalized_watch_path_set(directories),
                                       watched_at_pass_start_, pass_started_wall_ms_)
        && host_.pass_again_if_running())
        VF_LOG_INFO("desktop_agent vault_sync watcher_new_folder_changed_during_pass");
}

// The host calls this when a scan is about to cover the whole root, which settles whatever was
// waiting.
void AgentVaultSyncWatcherService::note_pass_started()
{
    // This pass's scan covers a change that waited for the window's end, or one dropped while
    // an interactive operation was busy.
    change_waiting_ = false;
    dropped_change_root_.clear();
    // An overflow marks the root as degraded for one more pass. Overflow in pass A sets the first
    // flag, the start of B moves it to the second, and the start of C clears it if B had none.
    overflowed_before_pass_ = overflowed_since_pass_;
    overflowed_since_pass_ = false;
}

// On these file systems changes made by another machine, or behind the driver, raise no inotify
// event here. A path that cannot be queried counts as an ordinary one.
bool AgentVaultSyncWatcherService::file_system_misses_remote_changes(const QString &path)
{
    struct statfs info {};
    if (path.isEmpty() || ::statfs(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // Magic numbers of statfs(2): nfs, cifs, smb2, fuse and 9p.
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969UL:
    case 0xFF534D42UL:
    case 0xFE534D42UL:
    case 0x65735546UL:
    case 0x01021997UL:
        return true;
    default:
        return false;
    }
}

// One reason is enough. The refusals of a full apply count just for the root they were seen on,
// compared by canonical path.
bool AgentVaultSyncWatcherService::root_degraded(const QString &local_root_path) const
{
    const bool folders_unwatched = folders_refused_ > 0
        && VaultSyncWatcherOwner::canonicalLocalRootPath(local_root_path) == folders_refused_root_;
    return last_apply_failed_ > 0 || folders_unwatched || overflowed_since_pass_
        || overflowed_before_pass_ || file_system_misses_remote_changes(local_root_path);
}

// A change ends in one of four ways: remembered because nothing may be scheduled, a debounced run
// outside the window, an extension of the running pass inside it, or a wait for the window's end.
void AgentVaultSyncWatcherService::handle_change(const QString &directory)
{
    const QString sync_root = host_.current_sync_root_id ? host_.current_sync_root_id() : QString();
    if (!host_.may_schedule || !host_.may_schedule()) {
        VF_LOG_DEBUG("desktop_agent vault_sync watcher_event_dropped sync_root_fp={} path_fp={} "
                     "reason=not-schedulable",
            diagnostic_fingerprint(sync_root), watcher_fp(directory));
        note_change_not_scheduled(sync_root);
        return;
    }
    // The last millisecond still belongs to the window, which is why the posted window end adds 1.
    if (scheduler_->now_ms() > suppressed_until_ms_) {
        VF_LOG_DEBUG("desktop_agent vault_sync watcher_event sync_root_fp={} path_fp={}",
            diagnostic_fingerprint(sync_root), watcher_fp(directory));
        if (host_.schedule_debounced_run)
            host_.schedule_debounced_run();
    } else if (host_.pass_again_if_running && host_.pass_again_if_running()) {
        VF_LOG_DEBUG("desktop_agent vault_sync watcher_event_during_pass sync_root_fp={} path_fp={}",
            diagnostic_fingerprint(sync_root), watcher_fp(directory));
    } else {
        VF_LOG_DEBUG("desktop_agent vault_sync watcher_event_suppressed sync_root_fp={} path_fp={}",
            diagnostic_fingerprint(sync_root), watcher_fp(directory));
        // One waiting change stands for all, since the run it leads to covers the others too. The
        // host is told once.
        if (change_waiting_)
            return;
        change_waiting_ = true;
        post_window_end(suppressed_until_ms_);
        if (host_.change_waiting)
            host_.change_waiting();
    }
}

// Keeps at most one step pending. If the window grows in the meantime, the pending step notices
// and posts the next one.
void AgentVaultSyncWatcherService::post_window_end(qint64 until_ms)
{
    if (window_end_posted_ || !context_)
        return;
    window_end_posted_ = true;
    // An end at 5000 with the clock at 4999 gives 2 ms, just past the window. The clamp limits the
    // wait when the clock has jumped back and avoids a negative delay when the end has passed.
    const qint64 delay
        = std::clamp<qint64>(until_ms - scheduler_->now_ms() + 1, 0, kSuppressionMs + 1);
    std::weak_ptr<bool> alive = alive_;
    scheduler_->post(context_.data(), static_cast<int>(delay), [this, alive, until_ms]() {
        if (alive.lock())
            window_ended(until_ms);
    });
}

void AgentVaultSyncWatcherService::window_ended(qint64 until_ms)
{
    // Cleared first, since post_window_end below would otherwise refuse to post again.
    window_end_posted_ = false;
    // A pass that started meanwhile, or an invalidation, has already taken care of the change.
    if (!change_waiting_)
        return;
    // The window was stretched since (another reset or apply): wait for its new end. Only a
    // later suppression re-posts, so a clock that stands still cannot spin here.
    if (suppressed_until_ms_ > until_ms) {
        post_window_end(suppressed_until_ms_);
        return;
    }
    change_waiting_ = false;
    if (!host_.may_schedule || !host_.may_schedule() || !host_.schedule_debounced_run) {
        VF_LOG_DEBUG(
            "desktop_agent vault_sync watcher_waiting_change_dropped reason=not-schedulable");
        note_change_not_scheduled(
            host_.current_sync_root_id ? host_.current_sync_root_id() : QString());
        return;
    }
    VF_LOG_INFO("desktop_agent vault_sync watcher_waiting_change_scheduled sync_root_fp={}",
        diagnostic_fingerprint(
            host_.current_sync_root_id ? host_.current_sync_root_id() : QString()));
    host_.schedule_debounced_run();
}

// Keeps the root's id and not the change, because the pass asked for later scans anyway. Further
// changes for the same root are absorbed without telling the host again, and without a current
// root there is nothing to remember.
void AgentVaultSyncWatcherService::note_change_not_scheduled(const QString &sync_root_id)
{
    if (sync_root_id.isEmpty() || dropped_change_root_ == sync_root_id)
        return;
    dropped_change_root_ = sync_root_id;
    // The change is only here until the pass it asks for: the root must not say it is current.
    if (host_.change_waiting)
        host_.change_waiting();
}

// Several operations ending close together lead to one posted question, and none is posted if no
// change was dropped.
void AgentVaultSyncWatcherService::interactive_operation_ended()
{
    if (dropped_change_root_.isEmpty() || operation_end_posted_ || !context_)
        return;
    // Asked after the operation's own follow-up (a restore's replan, a resume's pass) has run.
    operation_end_posted_ = true;
    std::weak_ptr<bool> alive = alive_;
    scheduler_->post(context_.data(), 0, [this, alive]() {
        if (alive.lock()) {
            // Cleared before asking, so that an operation ending as a result of the question can
            // post again.
            operation_end_posted_ = false;
            ask_for_dropped_change();
        }
    });
}

void AgentVaultSyncWatcherService::ask_for_dropped_change()
{
    if (dropped_change_root_.isEmpty())
        return;
    const QString current = host_.current_sync_root_id ? host_.current_sync_root_id() : QString();
    if (current != dropped_change_root_) {
        // Another root is current: the change's own root is scanned whole when it comes back.
        dropped_change_root_.clear();
        return;
    }
    // Still not schedulable (another operation, a pause, a lock): a later end, the resume's
    // pass or the unlock's bootstrap settles it.
    if (!host_.may_schedule || !host_.may_schedule() || !host_.schedule_replan)
        return;
    // Forgotten before the host is called, so a further end of an operation does not ask twice for
    // the same change.
    dropped_change_root_.clear();
    VF_LOG_INFO("desktop_agent vault_sync watcher_dropped_change_scheduled sync_root_fp={}",
        diagnostic_fingerprint(current));
    host_.schedule_replan();
}

void AgentVaultSyncWatcherService::handle_overflow()
{
    // Set whether or not a run can be scheduled, as root_degraded reports it until passes have
    // made up for the loss.
    overflowed_since_pass_ = true;
    VF_LOG_WARNING("desktop_agent vault_sync watcher_overflow generation={}",
                   owner_ ? owner_->generation() : 0);
    // Events were lost, possibly ones the suppression would have let through: ask regardless.
    if (host_.may_schedule && host_.may_schedule() && host_.schedule_debounced_run)
        host_.schedule_debounced_run();
    else
        note_change_not_scheduled(
            host_.current_sync_root_id ? host_.current_sync_root_id() : QString());
}

} // namespace vorlen::desktop::vault_sync
