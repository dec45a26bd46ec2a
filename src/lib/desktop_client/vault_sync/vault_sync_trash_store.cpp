/*
 * Lists, prunes, restores and empties the batches in a root's sync trash folder. Removal works
 * through descriptors: a parent folder is held open and entries are looked up by name below it, so
 * a path swapped meanwhile does not redirect the work. Pruning asks both the batch's name and the
 * change times inside it before anything goes. Restoring checks names first, then prepares the
 * folders, then moves entries with a rename that refuses an existing target. The statistics walk
 * by path and change nothing on disk.
 */
#include "desktop_client/vault_sync/vault_sync_trash_store.h"
#include "desktop_client/vault_sync/vault_sync_filesystem_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/relay/relay_file_placement.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "desktop_client/vault_sync/vault_sync_trash_store_testing.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTime>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::desktop::vault_sync {

namespace {

using relay::Descriptor;

// O_NOFOLLOW fails the open when the last name is a link, O_DIRECTORY when it is anything but a
// folder, so an open that succeeds has a real folder.
constexpr int kTsDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Limits the paths listed for one batch; files and bytes past it are still counted.
constexpr int kTsListedPaths = 256;
// Numbered names tried on a conflict before a random one is taken.
constexpr int kTsConflictCandidates = 9999;
// Deeper than any real tree; keeps a hostile one from exhausting descriptors or the stack.
constexpr int kTsMaxRemovalDepth = 512;
constexpr qint64 kTsMaxBytes = std::numeric_limits<qint64>::max();
constexpr int kTsMaxCount = std::numeric_limits<int>::max();

// Repeats the call while a signal interrupts it. Other failures come back at once, with errno as
// the call left it.
template <typename Call> int ts_retry_eintr(Call call)
{
    int result = 0;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// The result is false with or without an error string to fill, so a caller can set the text and
// leave in one statement.
bool ts_fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// Saturates instead of overflowing: the room left is found by subtraction before the sum is
// formed. With a total 10 below the maximum, adding 25 gives the maximum. Zero and negative sizes
// leave the total as it is.
qint64 ts_add_bytes(qint64 total, qint64 bytes)
{
    if (bytes <= 0)
        return total;
    return total > kTsMaxBytes - bytes ? kTsMaxBytes : total + bytes;
}

// The same saturating sum, for int counts.
int ts_add_count(int total, int count)
{
    if (count <= 0)
        return total;
    return total > kTsMaxCount - count ? kTsMaxCount : total + count;
}

// An empty callback means the work runs to its end.
bool ts_cancelled(const std::function<bool()> &cancelled)
{
    return cancelled && cancelled();
}

// Describes a link itself rather than its target, so a dangling link is found too. Two callers
// read errno after a false result to tell a missing entry (ENOENT) from other failures.
bool ts_lstat(const QString &path, struct stat *st)
{
    return ::lstat(QFile::encodeName(path).constData(), st) == 0;
}

// Expects a cleaned path without a trailing slash: "/a/b" gives "/a", while "/a" gives "/". "/" is
// its own parent, so climbing too far stops there.
QString ts_parent_path(const QString &clean)
{
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : clean.left(slash);
}

// The root without following a link at its own name, bound as the safe file layer binds it; the
// trash never lives at "/" itself.
Descriptor ts_open_root(const QString &clean_root)
{
    if (clean_root == QLatin1String("/"))
        return {};
    return detail::open_sync_root_directory(clean_root);
}

// A held folder below the root, every step refused when it is a link.
Descriptor ts_open_below_root(const QString &clean_root, const QString &clean_folder)
{
    Descriptor root = ts_open_root(clean_root);
    // Tested before the relative path is formed; for a folder outside the root that path would
    // begin with "..".
    if (!root.valid() || !vault_sync_path_inside_or_equal(clean_folder, clean_root))
        return {};
    const QString relative
        = normalize_relative_path(QDir(clean_root).relativeFilePath(clean_folder));
    const QStringList segments = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The folder is the root itself, so its own descriptor is handed on.
    if (segments.isEmpty())
        return root;
    return Descriptor(vault_sync_open_bound_directory(root.get(), segments));
}

// The names a held folder lists, as the system spells them; false when it cannot be read.
bool ts_list_names(int directory_fd, std::vector<QByteArray> *names)
{
    // Opened anew instead of duplicated: a duplicate would share its read position with the
    // caller's descriptor. closedir closes this one, and the caller's stays open and unmoved.
    const int readable = ts_retry_eintr(
        [&] { return ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (readable < 0)
        return false;
    DIR *dir = ::fdopendir(readable);
    // fdopendir takes the descriptor over when it succeeds; after a failure it still has to be
    // closed here.
    if (!dir) {
        ::close(readable);
        return false;
    }
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared before each call because the loop body may have set it.
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names->push_back(name);
        errno = 0;
    }
    // Taken before closedir, which may change errno. After a failed read the vector holds a
    // partial list, which a caller must not take for the whole folder.
    const bool complete = errno == 0;
    ::closedir(dir);
    return complete;
}

// Deletes the entry of the held folder for good. A folder is opened without following a link
// and checked to be the one just looked at, so a swap mid-way can only stop the removal.
bool ts_remove_tree_at(int parent_fd, const QByteArray &name, int depth)
{
    struct stat st
    {
    };
    // An entry already gone counts as removed; another failure to look at it stops the removal.
    if (::fstatat(parent_fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    // A file or a link goes as itself; what a link points to is not touched.
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(parent_fd, name.constData(), 0) == 0 || errno == ENOENT;
    // Each level keeps a descriptor and a stack frame in use. Reaching the limit fails the whole
    // removal, and entries removed before that stay removed.
    if (depth >= kTsMaxRemovalDepth)
        return false;
    const Descriptor folder(
        ts_retry_eintr([&] { return ::openat(parent_fd, name.constData(), kTsDirectoryFlags); }));
    struct stat held
    {
    };
    // The name may have passed to another folder between the look and the open. Device and inode
    // together tell whether the opened folder is the one examined.
    if (!folder.valid() || ::fstat(folder.get(), &held) != 0 || held.st_dev != st.st_dev
        || held.st_ino != st.st_ino)
        return false;
    // The full list is read before the first removal, since readdir makes no promise about entries
    // that go away during a scan.
    std::vector<QByteArray> children;
    if (!ts_list_names(folder.get(), &children))
        return false;
    for (const QByteArray &child : children) {
        // The first child that fails ends the work, so a false result can leave the folder partly
        // emptied.
        if (!ts_remove_tree_at(folder.get(), child, depth + 1))
            return false;
    }
    // AT_REMOVEDIR refuses a folder with content, so an entry added after the listing keeps the
    // folder and makes the result false.
    return ::unlinkat(parent_fd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// ---- The test switch ------------------------------------------------------------------------

struct TsChangeTimeScriptState
{
    // Guards the script: the setter and the copying reader both lock it.
    std::mutex mutex;
    VaultSyncTrashChangeTimeScript script;
};

// Built once, at the first call, even when several threads arrive together.
TsChangeTimeScriptState &ts_change_time_script_state()
{
    static TsChangeTimeScriptState state;
    return state;
}

// Hands out a copy made under the lock, so a prune keeps one script for its whole run and calls it
// without holding the mutex.
VaultSyncTrashChangeTimeScript ts_change_time_script()
{
    TsChangeTimeScriptState &state = ts_change_time_script_state();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.script;
}

// ---- Batch age ------------------------------------------------------------------------------

enum class TsChange { Before, Since, Unreadable };

// What stays the same during one walk, handed down the recursion by reference.
struct TsChangeWalk
{
    // Seconds since the epoch, in UTC.
    qint64 cutoff = 0;
    // When set, its answer replaces the system's time; an answer without a value stands for a time
    // that cannot be read.
    VaultSyncTrashChangeTimeScript script;
};

TsChange ts_change_against_cutoff(
    const TsChangeWalk &walk, const QString &relative, const struct stat &st)
{
    // The status-change time is set by the system itself, while a program can write the
    // modification time, as copy tools do to keep dates.
    const qint64 system = qint64(st.st_ctim.tv_sec);
    const std::optional<qint64> changed
        = walk.script ? walk.script(relative, system) : std::optional<qint64>(system);
    if (!changed)
        return TsChange::Unreadable;
    // The cutoff second itself counts as Since: with a cutoff of 1000, a change at 1000 keeps the
    // batch and one at 999 does not.
    return *changed >= walk.cutoff ? TsChange::Since : TsChange::Before;
}

// Whether the entry, or anything below it that a removal would reach, had its status changed
// at or after the cutoff. Moving an item in changes the folder it lands in, and nobody can set
// that time back, so a batch filled late counts from its fill. A tree that changes as we look
// is changing now.
TsChange ts_changed_since(const TsChangeWalk &walk, int parent_fd, const QByteArray &name,
    const QString &relative, int depth)
{
    struct stat st
    {
    };
    // Unlike in the removal, a missing entry is no success here: its age is unknown, so the batch
    // must not pass as old.
    if (::fstatat(parent_fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return TsChange::Unreadable;
    // The removal never enters a folder this deep, so nothing in it could go.
    if (!S_ISDIR(st.st_mode) || depth >= kTsMaxRemovalDepth)
        return ts_change_against_cutoff(walk, relative, st);
    const Descriptor folder(
        ts_retry_eintr([&] { return ::openat(parent_fd, name.constData(), kTsDirectoryFlags); }));
    struct stat held
    {
    };
    if (!folder.valid() || ::fstat(folder.get(), &held) != 0 || held.st_dev != st.st_dev
        || held.st_ino != st.st_ino)
        return TsChange::Unreadable;
    // The folder's own time is read from the held descriptor and tested first; a recent one spares
    // the walk below it.
    const TsChange own = ts_change_against_cutoff(walk, relative, held);
    if (own != TsChange::Before)
        return own;
    std::vector<QByteArray> children;
    // A folder that cannot be listed might hide a recent entry, so it is not reported as Before.
    if (!ts_list_names(folder.get(), &children))
        return TsChange::Unreadable;
    for (const QByteArray &child : children) {
        // The path, which starts with the batch name, serves the script alone; the lookup uses the
        // raw child name, so a name that does not decode well is still found.
        const TsChange change = ts_changed_since(walk, folder.get(), child,
            relative + QLatin1Char('/') + QFile::decodeName(child), depth + 1);
        // One entry that is recent or unreadable settles the answer for the whole batch; Before
        // needs each visited entry to be older.
        if (change != TsChange::Before)
            return change;
    }
    return TsChange::Before;
}

// A kept batch, or the sibling "<kept>-<uuid>" a move falls back to when the kept name's
// place inside it was taken.
bool ts_batch_is_kept(const QString &name, const QSet<QString> &kept_batches)
{
    if (kept_batches.contains(name))
        return true;
    // A UUID as text without braces: 32 hex digits and 4 dashes.
    constexpr qsizetype kUuidLength = 36;
    // At least one character must stand before the dash. A 15-character batch name with its suffix
    // has 15 + 1 + 36 = 52 characters, so the dash is looked for at index 15 and the first 15
    // characters are the kept name.
    if (name.size() <= kUuidLength + 1
        || name.at(name.size() - kUuidLength - 1) != QLatin1Char('-'))
        return false;
    // fromString gives the null UUID for text it cannot parse, so an ordinary name with a dash in
    // that place is not mistaken for a sibling.
    return !QUuid::fromString(name.right(kUuidLength)).isNull()
        && kept_batches.contains(name.left(name.size() - kUuidLength - 1));
}

QString ts_item_removal_error()
{
    return QObject::tr("Could not remove a local sync trash item.");
}

QString ts_batch_removal_error()
{
    return QObject::tr("Could not remove a local sync trash batch.");
}

// One entry of the held trash folder: a real folder goes with its content, anything else as
// itself.
bool ts_remove_trash_child(int trash_fd, const QByteArray &name, QString *error)
{
    struct stat st
    {
    };
    // Looked up before the removal, and just to choose the error text: afterwards the entry may be
    // gone. The removal makes its own check of the type.
    const bool real_folder = ::fstatat(trash_fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISDIR(st.st_mode);
    if (ts_remove_tree_at(trash_fd, name, 0))
        return true;
    return ts_fail(error, real_folder ? ts_batch_removal_error() : ts_item_removal_error());
}

// The trash folder of a root that exists: checked as a chain of real folders, then held.
// `missing` says there is no trash at all, which is no error.
Descriptor ts_open_trash_root(
    const QString &local_root, const QString &trash_root, bool *missing, QString *error)
{
    *missing = false;
    const QString clean_root = vault_sync_clean_absolute_path(local_root.trimmed());
    struct stat st
    {
    };
    // A blank path or ENOENT sets missing and leaves the error text alone. Another lstat failure,
    // such as a denied parent, goes on to the checks below and is not taken for an absent trash.
    if (trash_root.trimmed().isEmpty() || (!ts_lstat(trash_root, &st) && errno == ENOENT)) {
        *missing = true;
        return {};
    }
    QString chain_error;
    const bool chain
        = vault_sync_validate_existing_real_directory_chain(clean_root, trash_root, &chain_error);
    const QFileInfo info(trash_root);
    // isDir follows links, so a link to a folder passes it and has to be refused by isSymLink.
    if (!chain || !info.isDir() || info.isSymLink()) {
        const QString message = chain_error.trimmed();
        ts_fail(error,
            message.isEmpty() ? QObject::tr("The local sync trash path is not a folder.")
                              : message);
        return {};
    }
    // The path checks supply a precise message, but the path could change after them. It is
    // therefore opened again step by step from the root, and callers remove through this
    // descriptor.
    Descriptor held = ts_open_below_root(clean_root, vault_sync_clean_absolute_path(trash_root));
    if (!held.valid())
        ts_fail(error, QObject::tr("A linked or non-folder item blocks the local sync path."));
    return held;
}

// With the stamp S, the first candidate ends in "S)" and the second in "S-2)"; the number appears
// from 2 on.
QString ts_restore_marker(const QString &stamp, int candidate)
{
    return candidate <= 1
        ? QStringLiteral(" (VorlenFile restored %1)").arg(stamp)
        : QStringLiteral(" (VorlenFile restored %1-%2)").arg(stamp).arg(candidate);
}

// UTC, to the second. A restore takes it once, so the names it has to change share one stamp.
QString ts_restore_stamp()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));
}

// The name with the marker before the text after its first '.', or at its end without one.
QString ts_marked_file_name(const QString &name, const QString &marker)
{
    // The first dot counts, not the last: "a.tar.gz" becomes "a", the marker, then ".tar.gz",
    // which keeps the double ending whole. "a." has nothing after its dot and gets the marker at
    // its end.
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot < 0 || dot == name.size() - 1)
        return name + marker;
    return name.left(dot) + marker + name.mid(dot);
}

QString ts_restore_item_error()
{
    return QObject::tr("Could not restore a sync trash item.");
}

QString ts_invalid_item_error()
{
    return QObject::tr("The selected sync trash item is not valid.");
}

// A link is moved as itself between the two held parents; the exclusive rename never replaces.
bool ts_move_link(const QString &clean_root, const QString &source, const QString &destination,
    const VaultSyncRenameBoundaryCallback &boundary)
{
    // Split into parent segments and a leaf name, so that each parent can be opened from the held
    // root and the rename needs no full path.
    const auto bound_source = vault_sync_bound_relative_path(clean_root, source);
    const auto bound_destination = vault_sync_bound_relative_path(clean_root, destination);
    const Descriptor root = ts_open_root(clean_root);
    if (!bound_source || !bound_destination || !root.valid())
        return false;
    const Descriptor source_parent(
        vault_sync_open_bound_directory(root.get(), bound_source->parent_segments));
    const Descriptor destination_parent(
        vault_sync_open_bound_directory(root.get(), bound_destination->parent_segments));
    if (!source_parent.valid() || !destination_parent.valid())
        return false;
    const QByteArray source_name = QFile::encodeName(bound_source->leaf_name);
    const QByteArray destination_name = QFile::encodeName(bound_destination->leaf_name);
    // Called once both parents are held but before the last look, so a change the callback makes
    // on disk still meets the link check and the exclusive rename.
    if (boundary)
        boundary(source, destination);
    struct stat st
    {
    };
    // The source must still be a link when looked at here; a file or folder now under its name is
    // not moved by this way.
    if (::fstatat(source_parent.get(), source_name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISLNK(st.st_mode))
        return false;
    return vault_sync_bound_native_no_replace_rename(
               source_parent.get(), source_name, destination_parent.get(), destination_name)
               .status
        == VaultSyncNoReplaceRenameStatus::Succeeded;
}

// One restored item back into the root, proven by the safe file layer; a destination that
// appears meanwhile makes it fail and the item stays in its batch.
bool ts_restore_move(const QString &clean_root, const QString &source, const QString &destination,
    const VaultSyncRenameBoundaryCallback &boundary)
{
    struct stat st
    {
    };
    if (!ts_lstat(source, &st))
        return false;
    // A link is handled apart, so that what moves is the link and not what it points to.
    if (S_ISLNK(st.st_mode))
        return ts_move_link(clean_root, source, destination, boundary);
    // The identities of the root and the source are read just before the move and go with the
    // paths to the bound rename.
    const auto root_identity = vault_sync_native_path_identity(clean_root);
    const auto source_identity = vault_sync_native_path_identity(source);
    return vault_sync_bound_atomic_no_replace_rename(
        clean_root, source, destination, root_identity, source_identity, QByteArray(), boundary)
        .ok();
}

// Creates the folder in its held parent; an existing entry of any kind is a failure here.
bool ts_make_folder(const QString &clean_root, const QString &parent, const QString &name)
{
    const Descriptor held = ts_open_below_root(clean_root, parent);
    if (!held.valid())
        return false;
    // Mode 0700 gives the new folder to its owner alone; the folder in the trash lends its name,
    // not its mode.
    const QByteArray native = QFile::encodeName(name);
    return ts_retry_eintr([&] { return ::mkdirat(held.get(), native.constData(), 0700); }) == 0;
}

// Removes the empty folders below the held one, deepest first, then the named one itself.
void ts_remove_empty_at(int parent_fd, const QByteArray &name, int depth)
{
    // A folder at the limit stays, and so do those above it, since they are then not empty.
    if (depth >= kTsMaxRemovalDepth)
        return;
    const Descriptor folder(
        ts_retry_eintr([&] { return ::openat(parent_fd, name.constData(), kTsDirectoryFlags); }));
    if (!folder.valid())
        return;
    std::vector<QByteArray> children;
    // When the listing fails, the removal at the end is still tried; it fails by itself if the
    // folder has content.
    if (ts_list_names(folder.get(), &children)) {
        for (const QByteArray &child : children) {
            struct stat st
            {
            };
            // Files and links are passed over, which keeps their folder and the ones above it in
            // place.
            if (::fstatat(folder.get(), child.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISDIR(st.st_mode))
                ts_remove_empty_at(folder.get(), child, depth + 1);
        }
    }
    // Only an empty folder goes; anything still inside keeps it.
    (void)::unlinkat(parent_fd, name.constData(), AT_REMOVEDIR);
}

} // namespace

// ---- Layout, statistics and pruning ---------------------------------------------------------

qint64 vault_sync_parse_trash_batch_created_at(const QString &name)
{
    // The first 15 characters decide, so a name with a suffix after its time gives the same result
    // as one without. "19700102-000000" gives 86400.
    const QString text = name.trimmed().left(15);
    if (text.size() != 15 || text.at(8) != QLatin1Char('-'))
        return 0;
    // Compared with '0' to '9' by hand, as QChar's own digit test also accepts the digits of other
    // scripts. Index 8 is the dash tested above.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (i != 8 && (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9')))
            return 0;
    }
    // Date and time are read apart, so no local time zone (or its gaps) ever touches them.
    const QDate date = QDate::fromString(text.left(8), QStringLiteral("yyyyMMdd"));
    const QTime time = QTime::fromString(text.mid(9), QStringLiteral("hhmmss"));
    // Digits in the right places may still be no date: month 13 or hour 24 ends here. The callers
    // here take 0 or less as "no timestamp".
    if (!date.isValid() || !time.isValid())
        return 0;
    return QDateTime(date, time, QTimeZone::utc()).toSecsSinceEpoch();
}

std::optional<QString> vault_sync_trash_batch_of(const QString &local_relative_path)
{
    const QString normalized = normalize_relative_path(local_relative_path);
    if (normalized.contains(QChar(0)) || !QDir::isRelativePath(normalized))
        return std::nullopt;
    const QStringList segments = normalized.split(QLatin1Char('/'));
    // Control folder, trash, batch and at least one name below it make four segments; a path to
    // the batch folder itself has three and gives nothing.
    if (segments.size() < 4 || segments.at(0) != QLatin1String(".vorlenfile-sync")
        || segments.at(1) != QLatin1String("trash"))
        return std::nullopt;
    // One ".." after the batch name could lead into another batch or out of the trash, so the
    // whole path is refused.
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return std::nullopt;
    }
    // The id check trims its input. Comparing with the segment refuses a name with outer blanks,
    // because the trimmed name would be another folder.
    const auto batch = vault_sync_safe_trash_batch_id(segments.at(2));
    if (!batch || *batch != segments.at(2))
        return std::nullopt;
    return batch;
}

// Counts for prunes that start afterwards; one under way keeps the copy it took. An empty script
// brings the system's times back.
void set_vault_sync_trash_change_time_script_for_tests(VaultSyncTrashChangeTimeScript script)
{
    TsChangeTimeScriptState &state = ts_change_time_script_state();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.script = std::move(script);
}

bool vault_sync_remove_trash_entry(const QFileInfo &entry, QString *error)
{
    if (error)
        error->clear();
    const QString clean = vault_sync_clean_absolute_path(entry.absoluteFilePath());
    // Taken from the caller's QFileInfo to choose the error text; the removal looks at the disk
    // itself.
    const bool real_folder = entry.isDir() && !entry.isSymLink();
    const QString failure = real_folder ? ts_batch_removal_error() : ts_item_removal_error();
    // Only a direct child of a root's trash folder, reached from that root without links.
    const QString trash_root = ts_parent_path(clean);
    // Climbs from the trash folder two levels to the root, then builds that root's trash path and
    // compares. An entry at another depth, or in a folder that merely looks alike, does not match
    // and is refused.
    const QString root = ts_parent_path(ts_parent_path(trash_root));
    if (clean.isEmpty() || clean.contains(QChar(0)) || trash_root == clean
        || vault_sync_clean_absolute_path(vault_sync_trash_root_path(root)) != trash_root)
        return ts_fail(error, failure);
    const Descriptor parent = ts_open_below_root(root, trash_root);
    const QByteArray name = QFile::encodeName(clean.mid(clean.lastIndexOf('/') + 1));
    struct stat st
    {
    };
    // An entry missing at this point is a failure, though ts_remove_tree_at alone would count it
    // as removed.
    if (!parent.valid() || ::fstatat(parent.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
        || !ts_remove_tree_at(parent.get(), name, 0))
        return ts_fail(error, failure);
    return true;
}

// A missing trash gives empty totals without an error, and a cancelled run returns what it had
// counted so far.
VaultSyncTrashStats vault_sync_collect_trash_stats(
    const QString &local_root, QString *error, const std::function<bool()> &cancelled)
{
    if (error)
        error->clear();
    VaultSyncTrashStats stats;
    stats.trash_root = vault_sync_trash_root_path(local_root);
    if (ts_cancelled(cancelled))
        return stats;
    bool missing = false;
    // Opening the folder proves that it can be reached without links; the listing below then goes
    // by path.
    const Descriptor held = ts_open_trash_root(local_root, stats.trash_root, &missing, error);
    if (missing || !held.valid())
        return stats;

    // Hidden and System bring in dot files, dangling links and special files, which would
    // otherwise be left out of the totals.
    QDirIterator children(
        stats.trash_root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (!ts_cancelled(cancelled) && children.hasNext()) {
        children.next();
        const QFileInfo child = children.fileInfo();
        VaultSyncTrashBatch batch;
        batch.batch_id = child.fileName();
        batch.path = child.absoluteFilePath();
        // An entry without a date in its name is still listed and counted, but with timestamped
        // false and no say in the oldest date.
        batch.created_at = vault_sync_parse_trash_batch_created_at(batch.batch_id);
        batch.timestamped = batch.created_at > 0;
        struct stat st
        {
        };
        if (!ts_lstat(batch.path, &st))
            continue; // gone since it was listed
        if (!S_ISDIR(st.st_mode)) {
            // A link counts with its own size: its target is not in the trash.
            batch.files = 1;
            batch.bytes = st.st_size > 0 ? qint64(st.st_size) : 0;
        } else {
            const QDir batch_dir(batch.path);
            // FollowSymlinks is not set, so a linked folder is not entered and content outside the
            // trash is not counted.
            QDirIterator walk(batch.path,
                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                QDirIterator::Subdirectories);
            while (!ts_cancelled(cancelled) && walk.hasNext()) {
                const QString entry = walk.next();
                struct stat entry_st
                {
                };
                // Folders, pipes and sockets add neither a file nor bytes, and neither does an
                // entry that vanished during the walk.
                if (!ts_lstat(entry, &entry_st)
                    || !(S_ISLNK(entry_st.st_mode) || S_ISREG(entry_st.st_mode)))
                    continue;
                batch.bytes = ts_add_bytes(batch.bytes, qint64(entry_st.st_size));
                batch.files = ts_add_count(batch.files, 1);
                // The first 256 entries met are listed, in the order of the walk; sorting comes
                // later, so they need not be the first by name. The flag tells a reader that the
                // list is shorter than the count.
                if (batch.relative_paths.size() < kTsListedPaths)
                    batch.relative_paths.append(
                        normalize_relative_path(batch_dir.relativeFilePath(entry)));
                else
                    batch.relative_paths_truncated = true;
            }
        }
        stats.bytes = ts_add_bytes(stats.bytes, batch.bytes);
        stats.files = ts_add_count(stats.files, batch.files);
        stats.batch_count = ts_add_count(stats.batch_count, 1);
        // 0 means that no dated batch was seen yet, so the first date is taken as it is and a
        // later one when it is older.
        if (batch.created_at > 0
            && (stats.oldest_created_at <= 0 || batch.created_at < stats.oldest_created_at))
            stats.oldest_created_at = batch.created_at;
        std::sort(batch.relative_paths.begin(), batch.relative_paths.end());
        stats.batches.append(std::move(batch));
    }
    // Newest first, with undated entries last at 0. Equal times are ordered by id, so the result
    // does not depend on the order of the listing.
    std::sort(stats.batches.begin(), stats.batches.end(),
        [](const VaultSyncTrashBatch &a, const VaultSyncTrashBatch &b) {
            if (a.created_at != b.created_at)
                return a.created_at > b.created_at;
            return a.batch_id > b.batch_id;
        });
    return stats;
}

// Returns how many batches were removed, also when a failure ends the run early, so a caller must
// look at the error text as well as the number. Batches named in kept_batches stay whatever their
// age.
int vault_sync_prune_trash(const QString &local_root, int retention_days, qint64 now_seconds,
    QString *error, const std::function<bool()> &cancelled, const QSet<QString> &kept_batches)
{
    if (error)
        error->clear();
    // A retention of 0 turns pruning off; it does not mean that everything is too old.
    if (retention_days <= 0 || ts_cancelled(cancelled))
        return 0;
    const QString trash_root = vault_sync_trash_root_path(local_root);
    bool missing = false;
    const Descriptor held = ts_open_trash_root(local_root, trash_root, &missing, error);
    if (missing || !held.valid() || ts_cancelled(cancelled))
        return 0;
    // Widened to 64 bits before the product, as more than 24855 days in seconds would not fit an
    // int. With 14 days and now at 10000000, the cutoff is 10000000 - 1209600 = 8790400.
    const qint64 cutoff = now_seconds - qint64(retention_days) * 86400;
    const TsChangeWalk walk { cutoff, ts_change_time_script() };
    std::vector<QByteArray> names;
    if (!ts_list_names(held.get(), &names)) {
        ts_fail(error, QObject::tr("The local sync trash path is not a folder."));
        return 0;
    }
    int removed = 0;
    for (const QByteArray &name : names) {
        if (ts_cancelled(cancelled))
            break;
        struct stat st
        {
        };
        // Only real folders are batches that age out; links and top-level files stay.
        if (::fstatat(held.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISDIR(st.st_mode))
            continue;
        const QString batch = QFile::decodeName(name);
        const qint64 created = vault_sync_parse_trash_batch_created_at(batch);
        // The cheap tests by name come before the walk through the tree. An undated folder stays,
        // and so does a batch dated exactly at the cutoff.
        if (created <= 0 || created >= cutoff || ts_batch_is_kept(batch, kept_batches))
            continue;
        // The name tells when the batch was meant; the folder, when it last received something.
        const TsChange change = ts_changed_since(walk, held.get(), name, batch, 0);
        // An unknown age keeps the batch and the run goes on. The log gets fingerprints in place
        // of the root path and the batch name.
        if (change == TsChange::Unreadable) {
            VF_LOG_WARNING("vault_sync trash_prune_batch_kept root_fp={} batch_fp={} "
                           "reason=unreadable-times",
                diagnostic_fingerprint(vault_sync_clean_absolute_path(local_root.trimmed())),
                diagnostic_fingerprint(batch));
            continue;
        }
        // An old name does not suffice: a batch dated before the cutoff that received an item
        // after it waits until that change has aged too.
        if (change == TsChange::Since)
            continue;
        // The first failed removal ends the run, leaving the later batches to the next call.
        if (!ts_remove_trash_child(held.get(), name, error))
            return removed;
        ++removed;
    }
    return removed;
}

// ---- Restore and empty ----------------------------------------------------------------------

std::optional<QString> vault_sync_safe_trash_batch_id(const QString &batch_id)
{
    // The id becomes one path segment, so separators and dot names are refused, and NUL as well,
    // because it would cut the path short in a system call. The trimmed id is what callers must
    // use from here on.
    const QString id = batch_id.trimmed();
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..")
        || id.contains(QLatin1Char('/')) || id.contains(QLatin1Char('\\')) || id.contains(QChar(0)))
        return std::nullopt;
    return id;
}

// A name counts as occupied whatever holds it: file, folder or link. An empty path counts as free.
bool vault_sync_path_occupied(const QString &path)
{
    struct stat st
    {
    };
    return !path.isEmpty() && ts_lstat(path, &st);
}

QString vault_sync_restore_conflict_path(const QString &path, const QString &stamp)
{
    const QFileInfo info(path);
    const QDir folder(info.absolutePath());
    const QString name = info.fileName();
    // A dangling link takes its name too: the exclusive move could never land there.
    for (int candidate = 1; candidate <= kTsConflictCandidates; ++candidate) {
        const QString next
            = folder.filePath(ts_marked_file_name(name, ts_restore_marker(stamp, candidate)));
        // The name is free when looked at but not reserved; if it is taken before the move, the
        // exclusive rename fails and nothing is overwritten.
        if (!vault_sync_path_occupied(next))
            return next;
    }
    // With 9999 names taken, a random UUID replaces the stamp, which ends the search without
    // another look at the disk.
    return folder.filePath(ts_marked_file_name(
        name, ts_restore_marker(QUuid::createUuid().toString(QUuid::WithoutBraces), 1)));
}

// The marker goes at the very end, since a dot in a folder name starts no file ending: "v1.2"
// stays whole in front of it.
QString vault_sync_restore_directory_conflict_path(const QString &path, const QString &stamp)
{
    const QFileInfo info(path);
    const QDir folder(info.absolutePath());
    const QString name = info.fileName();
    for (int candidate = 1; candidate <= kTsConflictCandidates; ++candidate) {
        const QString next = folder.filePath(name + ts_restore_marker(stamp, candidate));
        if (!vault_sync_path_occupied(next))
            return next;
    }
    return folder.filePath(
        name + ts_restore_marker(QUuid::createUuid().toString(QUuid::WithoutBraces), 1));
}

void vault_sync_remove_empty_dirs_under(const QString &folder)
{
    const QString clean = vault_sync_clean_absolute_path(folder);
    // "/" has no parent to be removed from, and a NUL would make the system see a shorter path
    // than the one checked.
    if (clean.isEmpty() || clean == QLatin1String("/") || clean.contains(QChar(0)))
        return;
    const Descriptor parent
        = relay::detail::open_unix_directory(ts_parent_path(clean), false, true);
    if (!parent.valid())
        return;
    const QByteArray name = QFile::encodeName(clean.mid(clean.lastIndexOf('/') + 1));
    struct stat st
    {
    };
    // The name must belong to a real folder; a link to one is left alone.
    if (::fstatat(parent.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISDIR(st.st_mode))
        return;
    // No result is reported: folders that still hold something simply stay, which is what a
    // partial restore needs.
    ts_remove_empty_at(parent.get(), name, 0);
}

// Restores the chosen files of one batch, or the whole batch when none are named. When a move
// fails, files moved before it stay in the root and the rest stay in the batch.
bool vault_sync_restore_trash_batch(const QString &local_root, const QString &batch_id,
    const QList<QString> &relative_paths, QString *error,
    const VaultSyncRenameBoundaryCallback &boundary)
{
    if (error)
        error->clear();
    const auto safe_id = vault_sync_safe_trash_batch_id(batch_id);
    if (!safe_id)
        return ts_fail(error, QObject::tr("Choose a valid sync trash batch."));
    const QString clean_root = vault_sync_clean_absolute_path(local_root.trimmed());
    const QString trash_root = vault_sync_trash_root_path(clean_root);
    if (clean_root.isEmpty() || trash_root.isEmpty())
        return ts_fail(error, QObject::tr("Choose a valid sync trash batch."));
    const QString batch_folder
        = vault_sync_clean_absolute_path(QDir(trash_root).filePath(*safe_id));
    // Tested on the cleaned path: the batch must lie strictly below the trash folder, or the trash
    // itself would be walked as a batch.
    if (!vault_sync_path_inside_or_equal(batch_folder, trash_root) || batch_folder == trash_root)
        return ts_fail(error, QObject::tr("Choose a valid sync trash batch."));

    QString chain_error;
    const bool chain
        = vault_sync_validate_existing_real_directory_chain(clean_root, batch_folder, &chain_error);
    const QFileInfo batch_info(batch_folder);
    if (!chain || !batch_info.exists() || !batch_info.isDir() || batch_info.isSymLink()) {
        struct stat st
        {
        };
        // A batch that is simply gone gets the plain "not available" text in place of the chain
        // check's message.
        const bool batch_missing = !ts_lstat(batch_folder, &st) && errno == ENOENT;
        const QString message = batch_missing ? QString() : chain_error.trimmed();
        return ts_fail(error,
            message.isEmpty() ? QObject::tr("The selected sync trash batch is not available.")
                              : message);
    }
    // An empty list means everything, so a caller must not pass one to say that nothing was
    // chosen.
    if (relative_paths.isEmpty())
        return vault_sync_restore_whole_trash_batch(clean_root, batch_folder, error, boundary);

    QSet<QString> wanted;
    for (const QString &path : relative_paths) {
        // One invalid path refuses the whole request. The set also folds a path given twice into
        // one move.
        const auto safe = vault_sync_safe_trash_relative_path(path);
        if (!safe)
            return ts_fail(error, ts_invalid_item_error());
        wanted.insert(*safe);
    }
    const QString stamp = ts_restore_stamp();

    // Every move is decided before the first one, so a refusal leaves the batch untouched.
    struct Move
    {
        QString relative;
        QString source;
    };
    QList<Move> moves;
    const QDir batch_dir(batch_folder);
    // The filter lists files and not folders, so a chosen path that names a folder matches
    // nothing.
    QDirIterator walk(batch_folder,
        QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString entry = walk.next();
        // A link met in this walk refuses the request even if it was not chosen itself; the
        // whole-batch restore moves links instead.
        if (walk.fileInfo().isSymLink())
            return ts_fail(error, QObject::tr("Sync trash restore skipped a linked item."));
        const auto relative
            = vault_sync_safe_trash_relative_path(batch_dir.relativeFilePath(entry));
        if (!relative)
            return ts_fail(error, ts_invalid_item_error());
        if (wanted.contains(*relative))
            moves.append({ *relative, entry });
    }
    // Chosen paths that are not in the batch are passed over as long as at least one other is
    // found.
    if (moves.isEmpty())
        return ts_fail(error, QObject::tr("No selected sync trash items were found."));

    for (const Move &move : moves) {
        QString destination
            = vault_sync_clean_absolute_path(QDir(clean_root).filePath(move.relative));
        // The destination must lie strictly inside the root and outside the control root, or a
        // restored file could land among the trash's own folders.
        if (!vault_sync_path_inside_or_equal(destination, clean_root) || destination == clean_root
            || vault_sync_path_uses_control_root(clean_root, destination))
            return ts_fail(error, ts_invalid_item_error());
        // The entry already in the root keeps its name, and the restored file takes the marked
        // one.
        if (vault_sync_path_occupied(destination))
            destination = vault_sync_restore_conflict_path(destination, stamp);
        const QString parent = ts_parent_path(destination);
        QString step_error;
        // Parents are created first, then the chain down to them is validated, and the file moves
        // after both. Folders made for a file whose move fails are left in place.
        if (!vault_sync_ensure_real_directory_tree(clean_root, parent, &step_error)
            || !vault_sync_validate_existing_real_directory_chain(clean_root, parent, &step_error))
            return ts_fail(error, step_error);
        // Looked at again because time has passed since the name was chosen. A name taken
        // meanwhile ends the restore; no second one is sought.
        if (vault_sync_path_occupied(destination)
            || !ts_restore_move(clean_root, move.source, destination, boundary))
            return ts_fail(error, ts_restore_item_error());
    }
    // The batch folder goes too once it is empty; files that were not chosen keep it.
    vault_sync_remove_empty_dirs_under(batch_folder);
    return true;
}

// Expects a cleaned root and a batch folder the caller has already checked. Folders are made anew
// or merged with existing ones, then files and links are moved in; the folders in the trash are
// not moved.
bool vault_sync_restore_whole_trash_batch(const QString &clean_root, const QString &batch_folder,
    QString *error, const VaultSyncRenameBoundaryCallback &boundary)
{
    const QString stamp = ts_restore_stamp();
    struct FileMove
    {
        QString relative;
        QString source;
    };
    QList<QString> folders;
    QList<FileMove> files;
    const QDir batch_dir(batch_folder);
    QDirIterator walk(batch_folder,
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString entry = walk.next();
        const auto relative
            = vault_sync_safe_trash_relative_path(batch_dir.relativeFilePath(entry));
        // The full batch is walked and its paths checked before the first folder is made, so an
        // invalid name leaves the root unchanged.
        if (!relative)
            return ts_fail(error, ts_invalid_item_error());
        struct stat st
        {
        };
        // A link to a folder is no folder to lstat, so it goes with the files and moves as a link.
        // An entry that vanished lands there too, and its move then fails.
        if (ts_lstat(entry, &st) && S_ISDIR(st.st_mode))
            folders.append(*relative);
        else
            files.append({ *relative, entry });
    }
    // Fewer slashes first, so "a" comes before "a/b" and a parent has its place in the map before
    // its children ask for it.
    std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) {
        const auto depth_a = a.count(QLatin1Char('/'));
        const auto depth_b = b.count(QLatin1Char('/'));
        return depth_a != depth_b ? depth_a < depth_b : a < b;
    });

    // From a folder's path in the batch to the absolute path it got in the root.
    QHash<QString, QString> placed;
    const auto parent_of = [&](const QString &relative) {
        const QString parent = parent_relative_path(relative);
        if (parent.isEmpty())
            return clean_root;
        // If "a" had to take a marked name, "a/b" is placed below the marked folder and not in
        // whatever holds the name "a". A parent that is not in the map falls back to its plain
        // place.
        const auto found = placed.constFind(parent);
        return found != placed.constEnd() ? *found : QDir(clean_root).filePath(parent);
    };

    for (const QString &folder : folders) {
        const QString parent = parent_of(folder);
        if (!vault_sync_validate_existing_real_directory_chain(clean_root, parent, nullptr))
            return ts_fail(error, QObject::tr("Could not restore a sync trash folder safely."));
        QString target = QDir(parent).filePath(file_name(folder));
        struct stat st
        {
        };
        // A real folder already there is used as it is, and the content merges into it. A file or
        // link under that name stays, and the restored folder takes a marked name.
        const bool taken = ts_lstat(target, &st);
        if (!taken || !S_ISDIR(st.st_mode)) {
            if (taken)
                target = vault_sync_restore_directory_conflict_path(target, stamp);
            if (!ts_make_folder(clean_root, parent, QFileInfo(target).fileName()))
                return ts_fail(error, QObject::tr("Could not restore a sync trash folder."));
        }
        placed.insert(folder, target);
    }

    for (const FileMove &file : files) {
        const QString parent = parent_of(file.relative);
        // Checked again for each file, since a folder can be swapped for a link between two moves.
        if (!vault_sync_validate_existing_real_directory_chain(clean_root, parent, nullptr))
            return ts_fail(error, QObject::tr("Could not restore a sync trash item safely."));
        QString destination = QDir(parent).filePath(file_name(file.relative));
        // In a merged folder a file may meet one of the same name; the existing one stays and the
        // restored one is marked.
        if (vault_sync_path_occupied(destination))
            destination = vault_sync_restore_conflict_path(destination, stamp);
        if (!ts_restore_move(clean_root, file.source, destination, boundary))
            return ts_fail(error, ts_restore_item_error());
    }
    // After the last move the batch holds empty folders, which go together with the batch folder.
    vault_sync_remove_empty_dirs_under(batch_folder);
    return true;
}

// Removes each entry whatever its age, its type or its name, and takes no list of kept batches.
// The trash folder itself stays, and a trash that does not exist counts as emptied.
bool vault_sync_empty_trash(const QString &local_root, QString *error)
{
    if (error)
        error->clear();
    const QString trash_root = vault_sync_trash_root_path(local_root);
    bool missing = false;
    const Descriptor held = ts_open_trash_root(local_root, trash_root, &missing, error);
    if (missing)
        return true;
    if (!held.valid())
        return false;
    std::vector<QByteArray> names;
    if (!ts_list_names(held.get(), &names))
        return ts_fail(error, QObject::tr("The local sync trash path is not a folder."));
    // Sorted so that the order of removal, and the entry at which a failing run stops, does not
    // depend on the directory's own order.
    std::sort(names.begin(), names.end());
    for (const QByteArray &name : names) {
        // The first failure ends the run with its error text; entries removed before it are gone
        // for good.
        if (!ts_remove_trash_child(held.get(), name, error))
            return false;
    }
    return true;
}

} // namespace vorlen::desktop::vault_sync
