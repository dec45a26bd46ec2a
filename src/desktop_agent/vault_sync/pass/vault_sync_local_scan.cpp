#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"
#include "vault_sync_planner/vault_sync_planner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringBuilder>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::desktop::vault_sync {

namespace {

QString local_scan_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

// A folder still to list: where it is, and the identity it had when its parent listed it.
struct LocalScanFolder
{
    QString absolute_path;
    QString relative_path;
    std::optional<VaultSyncNativePathIdentity> identity;
};

struct LocalScanDirectoryCloser
{
    void operator()(DIR *directory) const
    {
        if (directory)
            ::closedir(directory);
    }
};

// The folder itself, reached from the root through real folders only, and still the folder the
// walk recorded: a link or a swapped folder anywhere on the way gives -1.
int local_scan_open_folder(int root_fd, const LocalScanFolder &folder)
{
    const QList<QString> segments = folder.relative_path.isEmpty()
        ? QList<QString>()
        : folder.relative_path.split(QLatin1Char('/'));
    // The bound walk hands back a path descriptor; the folder is opened for listing from it.
    const relay::Descriptor walked(segments.isEmpty() ? ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0)
                                                      : vault_sync_open_bound_directory(root_fd, segments));
    if (!walked.valid())
        return -1;
    const int fd = ::openat(walked.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (vault_sync_native_identity_from_fd(fd) != folder.identity) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The entry can be listed as a folder: it opens as one without following a link.
bool local_scan_folder_readable(int directory_fd, const QByteArray &name)
{
    const int fd = ::openat(directory_fd, name.constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    DIR *listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return false;
    }
    ::closedir(listing);
    return true;
}

// The scan keeps one entry per file until the pass ends.
static_assert(sizeof(void *) != 8 || sizeof(LocalNode) <= 96);

// A listed file of a small folder whose upload source identity the scan takes later, side by
// side with other folders' files, with a descriptor of its folder kept open until then.
struct LocalScanSourceCheck
{
    std::shared_ptr<const relay::Descriptor> folder;
    QByteArray native_name;
    QString absolute_path;
    // Its place in `local_files`, which is its identity's place too.
    qsizetype position = -1;
    struct stat listed {};
};

// Opening and proving each file costs a good many system calls: the checks of a batch run side
// by side, each writing only its own slot, and each identity then goes to its file's place.
constexpr qsizetype kLocalScanBatchFiles = 2048;
constexpr qsizetype kLocalScanParallelFiles = 256;
// Folders whose descriptor a batch holds open at most.
constexpr qsizetype kLocalScanBatchFolders = 128;
// A folder with this many entries is looked at side by side, each file proven as it is looked
// at; a smaller one on the walk's thread, its files proven with the next batch.
constexpr qsizetype kLocalScanParallelEntries = 64;

// False when the pass was cancelled meanwhile; the batch is empty afterwards either way.
bool local_scan_take_source_identities(VaultSyncPass &pass, const std::atomic_bool *stop,
    std::vector<LocalScanSourceCheck> &batch, bool paths_canonical)
{
    // The status each proof took under its lock, which the identity is made of.
    std::vector<std::optional<struct stat>> taken(batch.size());
    planner::for_each_slice(static_cast<qsizetype>(batch.size()), [&](qsizetype begin, qsizetype end) {
        DesktopUploadSourceGuard guard;
        for (qsizetype i = begin; i < end; ++i) {
            if (i % 64 == 0 && pass.cancel_requested(stop))
                return;
            const LocalScanSourceCheck &check = batch[static_cast<std::size_t>(i)];
            struct stat proven {};
            if (check.folder->valid()
                && guard.prove_listed_at(check.folder->get(), check.native_name,
                    check.absolute_path, check.listed, paths_canonical, &proven))
                taken[static_cast<std::size_t>(i)] = proven;
        }
    }, kLocalScanParallelFiles);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (taken[i])
            pass.scan_source_identities.insert_status(batch[i].position, *taken[i]);
    }
    batch.clear();
    return !pass.cancel_requested(stop);
}

// A node's text at its exact size: the nodes keep theirs for the whole pass, and a text grown by
// appending keeps room for more.
QString local_scan_exact(QString text)
{
    text.squeeze();
    return text;
}

// A file or folder still as its tracking row recorded it takes the row's texts instead of a
// second copy of each, as both are held until the pass ends: each is compared with the row's
// before it is made, and made only where it differs. The fingerprint and the native identity
// are no texts at all: each is made from the entry's numbers when read.
void local_scan_take_texts(LocalNode &node, QString relative, const QString &name,
    const VaultSyncNativePathIdentity &identity, const VaultSyncTrackedRow *row)
{
    node.set_relative_path(row && row->local_relative_path() == relative ? row->local_relative_path()
                                                                          : std::move(relative));
    // The name ends the path, the row's or the one just made: it is read from the path's tail,
    // not kept as a text of its own. A first sync's scan holds every file this way until its end.
    node.set_name(name);
    node.set_fingerprint_from_numbers();
    node.set_native_identity(identity);
}

// When the file system made the entry, 0 when it keeps no such time or the name now leads to
// another entry than the status taken.
std::int64_t local_scan_birth_ms(int listing_fd, const QByteArray &native_name, const struct stat &status)
{
    struct statx extended {};
    if (::statx(listing_fd, native_name.constData(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
            STATX_BTIME, &extended)
            != 0
        || (extended.stx_mask & STATX_BTIME) == 0 || extended.stx_ino != status.st_ino) {
        return 0;
    }
    return static_cast<std::int64_t>(extended.stx_btime.tv_sec) * 1000
        + static_cast<std::int64_t>(extended.stx_btime.tv_nsec) / 1000000;
}

std::int64_t local_scan_modified_ms(const struct stat &status)
{
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000
        + static_cast<std::int64_t>(status.st_mtim.tv_nsec) / 1000000;
}

// Plain ASCII survives the round through text unchanged, so only other names need the test.
bool local_scan_name_is_ascii(const QByteArray &native_name)
{
    for (const char c : native_name) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// What looking at one listed name found. The walk's thread goes through a folder's entries in
// listing order and acts on each as the walk always has: the first failure ends it there.
enum class LocalScanOutcome : std::uint8_t {
    // Not looked at: the pass was cancelled first.
    Unlooked,
    // Ignored, a link, or neither file nor folder: neither listed nor counted.
    Skipped,
    // A name that does not survive the round through text.
    Unrepresentable,
    // No status or no identity: the walk stops here.
    Unbound,
    // A folder that cannot be listed: the walk stops here.
    Unreadable,
    Folder,
    File,
};

struct LocalScanEntry
{
    QByteArray native_name;
    LocalScanOutcome outcome = LocalScanOutcome::Unlooked;
    // Where the entry is, for its proof, a failure's text and a folder's walk; its node keeps
    // only the folder's path.
    QString absolute_path;
    LocalNode node;
    VaultSyncNativePathIdentity identity;
    // The file's status as listed.
    struct stat status {};
    // The status the guard took of a file proven as it was looked at, which its identity is
    // made of.
    std::optional<struct stat> proven;
};

// What every look into one folder shares; read only while the entries are looked at.
struct LocalScanFolderLook
{
    const LocalScanFolder &folder;
    int listing_fd = -1;
    // The tracking rows and their places by local path; none while the rows are still read,
    // and each entry then takes what its row gives it once they are there.
    const VaultSyncTrackedTable *rows = nullptr;
    const NodePositionIndex *rows_by_local_path = nullptr;
    // Files are proven as they are looked at, not with a later batch.
    bool prove_now = false;
    // What the proofs need to know of the root's path (see `prove_listed_at`).
    bool paths_canonical = false;
    // Where names fold, every spelling of the control folder is the control folder.
    LocalPathPolicy policy;
};

// Looks at one entry of the folder, on any thread, writing only to the entry. `guard` proves a
// file as it is looked at; without one the file is left to a later batch.
void local_scan_look_at(const LocalScanFolderLook &look, LocalScanEntry &entry, DesktopUploadSourceGuard *guard)
{
    const QByteArray &native_name = entry.native_name;
    const QString name = QFile::decodeName(native_name);
    const LocalScanFolder &folder = look.folder;
    QString relative = normalize_relative_path(folder.relative_path.isEmpty()
            ? name
            : QString(folder.relative_path % QLatin1Char('/') % name));
    LocalNode &node = entry.node;
    entry.absolute_path = folder.absolute_path % QLatin1Char('/') % name;
    // An ignored entry is neither looked at nor listed, and neither is what it holds.
    if (relative.isEmpty() || path_is_ignored(relative, look.policy)) {
        entry.outcome = LocalScanOutcome::Skipped;
        return;
    }
    // A name that does not survive the round through text could never be addressed again by
    // the later steps; it is left alone like an ignored one.
    if (!local_scan_name_is_ascii(native_name) && QFile::encodeName(name) != native_name) {
        entry.outcome = LocalScanOutcome::Unrepresentable;
        return;
    }
    struct stat &status = entry.status;
    if (::fstatat(look.listing_fd, native_name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.outcome = LocalScanOutcome::Unbound;
        return;
    }
    // Links are never followed nor listed; sockets, pipes and devices are not listed.
    if (S_ISLNK(status.st_mode) || (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode))) {
        entry.outcome = LocalScanOutcome::Skipped;
        return;
    }
    const bool is_dir = S_ISDIR(status.st_mode);
    node.is_directory = is_dir;
    node.size = is_dir ? 0 : static_cast<std::int64_t>(status.st_size);
    node.last_modified_ms = local_scan_modified_ms(status);
    if (!is_dir)
        node.change_stamp = desktop_upload_source_stamp_of(status.st_ctim);

    // From the status just taken: a second look at the entry would see the same.
    const std::optional<VaultSyncNativePathIdentity> identity = vault_sync_native_identity_of(status);
    if (!identity) {
        entry.outcome = LocalScanOutcome::Unbound;
        return;
    }
    entry.identity = *identity;
    const qsizetype row_at = !look.rows ? -1 : look.rows_by_local_path->find(relative,
        [&rows = *look.rows](qsizetype at) -> const QString & { return rows.at(at).local_relative_path(); });
    const VaultSyncTrackedRow *row = row_at >= 0 ? &look.rows->at(row_at) : nullptr;
    local_scan_take_texts(node, std::move(relative), name, *identity, row);
    // Only an entry its row does not know could be where another row's file went; before the
    // rows are there every entry's is taken, and a known entry's let go again with its row.
    if (!row || !node.native_identity_equals(*row))
        node.birth_time_ms = local_scan_birth_ms(look.listing_fd, native_name, status);

    if (is_dir) {
        entry.outcome = local_scan_folder_readable(look.listing_fd, native_name)
            ? LocalScanOutcome::Folder
            : LocalScanOutcome::Unreadable;
        return;
    }
    entry.outcome = LocalScanOutcome::File;
    struct stat proven {};
    if (guard
        && guard->prove_listed_at(look.listing_fd, native_name, entry.absolute_path, status,
            look.paths_canonical, &proven))
        entry.proven = proven;
}

// What an entry looked at before the rows were there takes from its row once they are: the
// row's text of an equal path, and no birth time where the row knows it, as if looked at with
// them. Each node is written only by its own slice.
void local_scan_take_rows(QList<LocalNode> &nodes, const VaultSyncTrackedTable &rows,
    const NodePositionIndex &rows_by_local_path)
{
    if (nodes.isEmpty())
        return;
    LocalNode *const data = nodes.data();
    planner::for_each_slice(nodes.size(), [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            LocalNode &node = data[i];
            const qsizetype row_at = rows_by_local_path.find(node.relative_path(),
                [&rows](qsizetype at) -> const QString & { return rows.at(at).local_relative_path(); });
            if (row_at < 0)
                continue;
            const VaultSyncTrackedRow &row = rows.at(row_at);
            if (row.local_relative_path() == node.relative_path())
                node.set_relative_path(row.local_relative_path());
            if (node.native_identity_equals(row))
                node.birth_time_ms = 0;
        }
    }, kLocalScanParallelEntries);
}

} // namespace

VaultSyncLocalScanEnd vault_sync_run_local_scan(VaultSyncPass &pass, VaultSyncLocalScanAhead *ahead)
{
    const std::atomic_bool *stop = ahead ? ahead->stop_flag() : nullptr;
    // Ahead of its turn, the rows the scan is given, which may still be read when it starts;
    // they are the pass's by its turn.
    const VaultSyncTrackedTable *rows = ahead && !ahead->rows_offered(false).value_or(false) ? nullptr
        : ahead                                                         ? &ahead->rows()
                                                                        : &pass.tracked_items;
    const VaultSyncLocalScanEnd cancelled { VaultSyncLocalScanEnd::Kind::Cancelled, {} };
    const auto report = [&](const char *detail, qint64 done) {
        if (!ahead) {
            pass.report_progress(
                local_scan_text("Scanning local folder"), local_scan_text(detail), done, 0, true);
            return;
        }
        ahead->hold(VaultSyncProgressUpdate { local_scan_text("Scanning local folder"),
            local_scan_text(detail), done, 0, true, false });
    };
    if (!pass.wait_until_allowed(stop))
        return cancelled;
    // At its exact size: the root's entries share it as their folder's path.
    pass.root_absolute_path = local_scan_exact(vault_sync_clean_absolute_path(pass.root.local_path));
    pass.root_native_identity = pass.root_absolute_path.isEmpty()
        ? std::nullopt
        : vault_sync_native_path_identity(pass.root_absolute_path);
    if (!pass.root_native_identity)
        return { VaultSyncLocalScanEnd::Kind::Paused,
            local_scan_text("Could not bind the local sync folder before scanning it.") };

    pass.watch_directories.append(pass.root_absolute_path);
    QString scan_error;
    // Logged only as a fingerprint: the error text names the path.
    QString scan_error_path;
    int unreadable = 0;
    qint64 entries = 0;
    QElapsedTimer timer;
    timer.start();
    report("Walking local files", 0);
    auto read_failure = [&](const QString &absolute_path) {
        scan_error = local_scan_text("Could not read the local sync folder: %1").arg(absolute_path);
        scan_error_path = absolute_path;
        unreadable += 1;
    };
    auto bind_failure = [&](const QString &absolute_path) {
        scan_error = local_scan_text("Could not bind a local sync item while scanning it: %1")
                         .arg(absolute_path);
        scan_error_path = absolute_path;
        unreadable += 1;
    };

    // Every later open goes down from this descriptor, so the walk stays in the folder it bound.
    relay::Descriptor root_fd(::open(QFile::encodeName(pass.root_absolute_path).constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    QList<LocalScanFolder> stack;
    if (root_fd.get() < 0 || vault_sync_native_identity_from_fd(root_fd.get()) != pass.root_native_identity)
        read_failure(pass.root_absolute_path);
    else
        stack.append(LocalScanFolder{pass.root_absolute_path, QString(), pass.root_native_identity});

    // The tracking rows by local path, as their places: the rows stay where they are for the
    // whole scan, and a large root's would otherwise take a table node each while it runs.
    NodePositionIndex rows_by_local_path;
    // The entries looked at before the rows arrived take from them once they are there.
    const auto take_rows = [&] {
        (void)rows_by_local_path.build(rows->size(),
            [rows](qsizetype at) -> const QString & { return rows->at(at).local_relative_path(); });
        local_scan_take_rows(pass.local_dirs, *rows, rows_by_local_path);
        local_scan_take_rows(pass.local_files, *rows, rows_by_local_path);
    };
    qsizetype tracked_files = 0;
    if (rows) {
        take_rows();
        for (const VaultSyncTrackedRow &row : *rows)
            tracked_files += row.object_kind() == QLatin1String("folder") ? 0 : 1;
    }
    const qsizetype tracked_dirs = rows ? rows->size() - tracked_files : 0;
    // A folder in step holds what its rows say, or what the last scan found where that was
    // more: the lists and tables are made that large once.
    const qsizetype expected_files = std::max<qsizetype>(tracked_files, pass.context.expected_local_files);
    pass.local_files.reserve(expected_files);
    pass.local_dirs.reserve(std::max<qsizetype>(tracked_dirs, pass.context.expected_local_dirs));
    pass.scan_source_identities.reserve(expected_files);
    // Rows that came to nothing: what the walk found goes, and the scan ends as if it had waited
    // for them and never looked.
    const auto drop_found = [&] {
        vault_sync_clear_local_scan(pass);
        return cancelled;
    };
    // False when the rows came to nothing.
    const auto await_rows = [&](bool wait) {
        if (rows)
            return true;
        const std::optional<bool> arrived = ahead->rows_offered(wait);
        if (!arrived)
            return true;
        if (!*arrived)
            return false;
        rows = &ahead->rows();
        take_rows();
        return true;
    };
    // The proofs compare the file's canonical path with its path below the root: they hold only
    // where the root's path is itself canonical and the root is not "/", below which the walk's
    // paths begin with two slashes.
    const bool paths_canonical = !pass.root_absolute_path.endsWith(QLatin1Char('/'))
        && QFileInfo(pass.root_absolute_path).canonicalFilePath() == pass.root_absolute_path;
    std::vector<LocalScanSourceCheck> source_checks;
    source_checks.reserve(kLocalScanBatchFiles);
    qsizetype batch_folders = 0;
    std::vector<LocalScanEntry> listed;
    while (scan_error.isEmpty() && !stack.isEmpty()) {
        if (!pass.wait_until_allowed(stop))
            return cancelled;
        if (batch_folders >= kLocalScanBatchFolders) {
            if (!local_scan_take_source_identities(pass, stop, source_checks, paths_canonical))
                return cancelled;
            batch_folders = 0;
        }
        if (!rows && ahead->without_rows)
            ahead->without_rows(false);
        if (!await_rows(false))
            return drop_found();
        const LocalScanFolder folder = stack.takeLast();
        const int folder_fd = local_scan_open_folder(root_fd.get(), folder);
        DIR *opened = folder_fd >= 0 ? ::fdopendir(folder_fd) : nullptr;
        if (!opened) {
            if (folder_fd >= 0)
                ::close(folder_fd);
            read_failure(folder.absolute_path);
            break;
        }
        std::unique_ptr<DIR, LocalScanDirectoryCloser> listing(opened);
        const int listing_fd = ::dirfd(listing.get());
        // The names first, then the entries looked at (side by side in a large folder), then
        // each taken in listing order.
        listed.clear();
        bool listing_failed = false;
        for (;;) {
            errno = 0;
            const struct dirent *entry = ::readdir(listing.get());
            if (!entry) {
                listing_failed = errno != 0;
                break;
            }
            const char *entry_name = entry->d_name;
            if (entry_name[0] == '.'
                && (entry_name[1] == '\0' || (entry_name[1] == '.' && entry_name[2] == '\0')))
                continue;
            listed.emplace_back().native_name = QByteArray(entry_name);
        }
        const qsizetype count = static_cast<qsizetype>(listed.size());
        const LocalScanFolderLook look{folder, listing_fd, rows, rows ? &rows_by_local_path : nullptr,
            count >= kLocalScanParallelEntries, paths_canonical, pass.policy};
        planner::for_each_slice(count, [&](qsizetype begin, qsizetype end) {
            std::optional<DesktopUploadSourceGuard> guard;
            if (look.prove_now)
                guard.emplace();
            for (qsizetype i = begin; i < end; ++i) {
                if ((i - begin) % 64 == 0 && pass.cancel_requested(stop))
                    return;
                local_scan_look_at(look, listed[static_cast<std::size_t>(i)], guard ? &*guard : nullptr);
            }
        }, kLocalScanParallelEntries);

        // The folder as the later source checks of its files open them, after the listing is
        // closed.
        std::shared_ptr<const relay::Descriptor> checked_folder;
        // One holder of the folder's path for all the entries it lists.
        const LocalFolderPath folder_path(folder.absolute_path);
        for (LocalScanEntry &entry : listed) {
            if (!pass.wait_until_allowed(stop) || entry.outcome == LocalScanOutcome::Unlooked)
                return cancelled;
            LocalNode &node = entry.node;
            if (entry.outcome == LocalScanOutcome::Skipped)
                continue;
            if (entry.outcome == LocalScanOutcome::Unrepresentable) {
                VF_LOG_WARNING("desktop_vault_sync local_scan_unrepresentable_name sync_root_fp={} "
                               "path_fp={}",
                    diagnostic_fingerprint(pass.root.sync_root_id),
                    diagnostic_fingerprint(entry.absolute_path, 12));
                continue;
            }
            if (entry.outcome == LocalScanOutcome::Unbound) {
                bind_failure(entry.absolute_path);
                break;
            }
            if (entry.outcome == LocalScanOutcome::Unreadable) {
                read_failure(entry.absolute_path);
                break;
            }
            node.set_folder_path(folder_path);
            if (entry.outcome == LocalScanOutcome::Folder) {
                pass.watch_directories.append(entry.absolute_path);
                stack.append(LocalScanFolder{entry.absolute_path, node.relative_path(), entry.identity});
                pass.local_dirs.append(std::move(node));
            } else if (entry.proven) {
                pass.scan_source_identities.insert_status(pass.local_files.size(), *entry.proven);
                pass.local_files.append(std::move(node));
            } else {
                if (!look.prove_now) {
                    if (!checked_folder) {
                        checked_folder = std::make_shared<const relay::Descriptor>(
                            ::fcntl(listing_fd, F_DUPFD_CLOEXEC, 0));
                        batch_folders += 1;
                    }
                    // Without a descriptor no check can prove the file: it keeps no identity.
                    if (checked_folder->valid())
                        source_checks.push_back(LocalScanSourceCheck{checked_folder,
                            entry.native_name, entry.absolute_path, pass.local_files.size(),
                            entry.status});
                }
                pass.local_files.append(std::move(node));
                if (static_cast<qsizetype>(source_checks.size()) >= kLocalScanBatchFiles) {
                    if (!local_scan_take_source_identities(
                            pass, stop, source_checks, paths_canonical))
                        return cancelled;
                    batch_folders = 1;
                }
            }
            entries += 1;
            if (entries % 256 == 0)
                report("Walking local files", entries);
        }
        if (scan_error.isEmpty() && listing_failed)
            read_failure(folder.absolute_path);
    }

    if (scan_error.isEmpty()
        && !local_scan_take_source_identities(pass, stop, source_checks, paths_canonical))
        return cancelled;
    // A walk done before the rows were read waits for them, as it would have before starting.
    if (!rows && ahead->without_rows)
        ahead->without_rows(true);
    if (!await_rows(true))
        return drop_found();
    if (!scan_error.isEmpty()) {
        VF_LOG_WARNING(
            "desktop_vault_sync local_scan_failed sync_root_fp={} unreadable_dirs={} path_fp={}",
            diagnostic_fingerprint(pass.root.sync_root_id), unreadable,
            diagnostic_fingerprint(scan_error_path, 12));
        return { VaultSyncLocalScanEnd::Kind::Paused,
            vault_sync_fallback_error(
                scan_error, local_scan_text("Could not read the local sync folder safely.")) };
    }
    // The lists and tables are read until the pass ends, so without the room they grew into; a
    // list made for the last scan's count keeps the little room the folder shrank by.
    for (QList<LocalNode> *nodes : {&pass.local_dirs, &pass.local_files}) {
        if (room_worth_giving_back(std::size_t(nodes->capacity()), std::size_t(nodes->size())))
            nodes->squeeze();
    }
    pass.scan_source_identities.squeeze();
    VF_LOG_INFO(
        "desktop_vault_sync local_scan_complete sync_root_fp={} local_files={} local_dirs={} "
        "unreadable_dirs={} elapsed_ms={}",
        diagnostic_fingerprint(pass.root.sync_root_id), pass.local_files.size(),
        pass.local_dirs.size(), unreadable, timer.elapsed());
    pass.log_phase(QStringLiteral("local_scan"), timer.elapsed(),
        QStringLiteral("files=%1 dirs=%2 unreadable=%3")
            .arg(pass.local_files.size())
            .arg(pass.local_dirs.size())
            .arg(unreadable));
    report("Local scan complete", entries);
    return {};
}

VaultSyncPhaseExit vault_sync_scan_local_folder(VaultSyncPass &pass)
{
    VaultSyncLocalScanEnd end;
    if (pass.local_scan_ahead.started()) {
        std::vector<VaultSyncProgressUpdate> held;
        std::int64_t waited_ms = 0;
        end = pass.local_scan_ahead.take(&held, &waited_ms);
        for (VaultSyncProgressUpdate &update : held) {
            pass.last_progress = std::move(update);
            pass.publish_progress();
        }
        VF_LOG_INFO("desktop_vault_sync local_scan_taken_up sync_root_fp={} waited_ms={}",
            diagnostic_fingerprint(pass.root.sync_root_id), waited_ms);
        // In its turn the scan would have waited at the gate before its first step.
        if (end.kind == VaultSyncLocalScanEnd::Kind::Done && !pass.wait_until_allowed())
            end.kind = VaultSyncLocalScanEnd::Kind::Cancelled;
    } else {
        end = vault_sync_run_local_scan(pass, nullptr);
    }
    switch (end.kind) {
    case VaultSyncLocalScanEnd::Kind::Done:
        return std::nullopt;
    case VaultSyncLocalScanEnd::Kind::Cancelled:
        return pass.cancelled_result();
    case VaultSyncLocalScanEnd::Kind::Paused:
        break;
    }
    return pass.paused_failure(end.message);
}

} // namespace vorlen::desktop::vault_sync
