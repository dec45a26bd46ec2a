#pragma once

// The sync trash of one root as it lies on disk: its statistics and batch list, the pruning of
// old batches, restoring items out of a batch and emptying it. Restores move through the safe
// file layer and never replace anything; emptying and pruning delete for good, but only below
// the root's ".vorlenfile-sync/trash", through held descriptors and never through a link.
// No state; every function blocks on the file system and may run on any thread.

#include "desktop_client/vault_sync/vault_sync_filesystem.h"

#include <QFileInfo>
#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace vorlen::desktop::vault_sync {

struct VaultSyncTrashBatch
{
    QString batch_id;
    QString path;
    // Seconds since the epoch read from the name as UTC; 0 without a valid stamp.
    qint64 created_at = 0;
    qint64 bytes = 0;
    int files = 0;
    // The first 256 files met, relative to the batch folder, sorted.
    QList<QString> relative_paths;
    bool relative_paths_truncated = false;
    bool timestamped = false;
};

struct VaultSyncTrashStats
{
    QString trash_root;
    qint64 bytes = 0;
    int files = 0;
    int batch_count = 0;
    qint64 oldest_created_at = 0;
    // Newest first; batches without a stamp last, in descending name order.
    QList<VaultSyncTrashBatch> batches;
};

// Only the first 15 characters of the trimmed name count ("yyyyMMdd-hhmmss", read as UTC), so
// "<stamp>-2" and "<stamp>-<uuid>" carry their stamp's time; 0 for anything else.
[[nodiscard]] qint64 vault_sync_parse_trash_batch_created_at(const QString &name);

// Removes one entry of a trash folder for good: a link or a file as itself, a real folder with
// all it holds, never following a link on the way down. Anything that is not a direct child of
// a root's ".vorlenfile-sync/trash", reached from the root without links, is refused.
[[nodiscard]] bool vault_sync_remove_trash_entry(const QFileInfo &entry, QString *error);

// An empty cancel predicate never cancels; a cancelled walk answers what it gathered so far.
[[nodiscard]] VaultSyncTrashStats vault_sync_collect_trash_stats(
    const QString &local_root, QString *error, const std::function<bool()> &cancelled);
// The batch an item below the root's trash lies in, from its path relative to the root
// (".vorlenfile-sync/trash/<batch>/<item>..."); nothing for any other or malformed path.
[[nodiscard]] std::optional<QString> vault_sync_trash_batch_of(const QString &local_relative_path);
// Removes the stamped batch folders strictly older than the retention, both by the stamp in
// their name and by the last status change of the folder and of everything in it, so a batch
// filled late is kept for the retention after its fill; a batch whose times cannot be read
// stays, and so do top-level files, links and unstamped batches. So do the `kept_batches`,
// with the "<name>-<uuid>" siblings a move meant for one of them falls back to when its place
// there is taken. Answers how many went.
[[nodiscard]] int vault_sync_prune_trash(const QString &local_root, int retention_days,
    qint64 now_seconds, QString *error, const std::function<bool()> &cancelled,
    const QSet<QString> &kept_batches = {});

// ---- Restore and empty ----------------------------------------------------------------------

// The trimmed id; nothing when blank, "." or "..", or holding a '/' or '\'.
[[nodiscard]] std::optional<QString> vault_sync_safe_trash_batch_id(const QString &batch_id);
// Something is at the path, a dangling link included.
[[nodiscard]] bool vault_sync_path_occupied(const QString &path);
// A free name beside the path: " (VorlenFile restored <stamp>)" before the text after the
// name's first '.', then "-2" ... "-9999" after the stamp, then a random UUID in its place.
[[nodiscard]] QString vault_sync_restore_conflict_path(const QString &path, const QString &stamp);
// The same for a folder, the marker after its whole name.
[[nodiscard]] QString vault_sync_restore_directory_conflict_path(
    const QString &path, const QString &stamp);
// Removes every empty folder below the folder, deepest first, then the folder itself when
// it is empty; failures are ignored.
void vault_sync_remove_empty_dirs_under(const QString &folder);

// Moves the chosen files of a batch (all of it when none are named) back to their places in
// the root, under conflict names where their place is taken. `boundary` runs right before each
// move (tests use it to race the move).
[[nodiscard]] bool vault_sync_restore_trash_batch(const QString &local_root,
    const QString &batch_id, const QList<QString> &relative_paths, QString *error,
    const VaultSyncRenameBoundaryCallback &boundary = {});
[[nodiscard]] bool vault_sync_restore_whole_trash_batch(const QString &clean_root,
    const QString &batch_folder, QString *error,
    const VaultSyncRenameBoundaryCallback &boundary = {});
// Removes every entry of the trash for good; the trash folder itself stays.
[[nodiscard]] bool vault_sync_empty_trash(const QString &local_root, QString *error);

} // namespace vorlen::desktop::vault_sync
