// The "Delete now" run and its rollback: prove, move into the sync trash, prove again, drop
// the tracking rows; a failed later proof moves what was trashed back.

#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include "core/desktop_diagnostics.h"
#include "core/fmt_qt.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace vorlen::desktop::vault_sync {

namespace {

// Compared exactly wherever a target's kind matters here. Any other kind, a blank one included,
// takes the path for a regular file.
const QString kRunFolderKind = QStringLiteral("folder");

// Texts are looked up under the shared "QObject" context, and the literal itself is the lookup
// key. Placeholders such as %1 stay in the result for the caller to fill.
QString run_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

bool is_blank(const QString &text)
{
    return text.trimmed().isEmpty();
}

// "/home/u/Vault/a.txt" gives "/home/u/Vault". For "/a" the last slash is at index 0, and cutting
// there would leave an empty path, so the root folder is returned; a path without a slash (index
// -1) ends there too.
QString absolute_parent_folder(const QString &path)
{
    const QString clean = vault_sync_clean_absolute_path(path);
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QStringLiteral("/");
    return clean.left(slash);
}

void dedupe_paths(QStringList *paths)
{
    paths->removeDuplicates();
}

// The target's path now holds another entry than the deleted item: one of another kind (or a
// file where a parent folder was), or another file system object than its row recorded. The
// item itself is gone from there already; the new entry is the normal pass's to sync.
bool target_replaced_locally(const VaultSyncImmediateTrashContext &context,
    const VaultSyncImmediateTrashTarget &target, const QString &source)
{
    // lstat does not follow a symbolic link, so a link put in the item's place is seen as the link
    // itself and counts as a replacement below.
    struct stat status {};
    // ENOTDIR means a part of the path above the item is no longer a folder: for "a/b.txt" with
    // "a" now a file, the deleted item cannot be there any more. Other errors, a plainly missing
    // entry among them, return false and leave the case to the trash functions.
    if (::lstat(QFile::encodeName(source).constData(), &status) != 0)
        return errno == ENOTDIR;
    const bool folder = target.object_kind == kRunFolderKind;
    if (folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode))
        return true;
    const QString id = target.object_id.trimmed();
    // The first captured row with the target's id decides. A target with a blank id matches no
    // row, and then the kind check above was the whole test.
    for (const DesktopVaultSyncItem &item : context.captured_tracking_items) {
        if (id.isEmpty() || item.object_id.trimmed() != id)
            continue;
        // A row without a readable recorded identity cannot prove a replacement, so the entry
        // counts as the deleted item and the move goes ahead.
        const auto recorded = vault_sync_native_path_identity_from_string(item.local_native_identity);
        return recorded && vault_sync_native_identity_of(status) != *recorded;
    }
    return false;
}

// The state of one run: the context it reads, the result it builds, and what it holds for
// its duration (the database connection, the vault client, the first snapshot).
class ImmediateTrashRun
{
public:
    // The context is kept by reference, so it must outlive the run object.
    explicit ImmediateTrashRun(const VaultSyncImmediateTrashContext &context)
        : context_(context)
    {
    }

    VaultSyncImmediateTrashResult run();

private:
    bool cancel_requested() const { return context_.cancel_flag && context_.cancel_flag->load(); }
    bool wait_until_background_work_allowed() const;
    vault::VaultSyncSnapshotResult fetch_sync_snapshot();
    bool storage_and_identity_hold() const;
    void roll_back_trashed_target(
        VaultSyncImmediateTrashTargetOutcome &outcome, const QString &reason, bool retryable);
    void roll_back_all(const QString &reason, bool retryable);
    VaultSyncImmediateTrashResult finish();
    // Ends the run early with the result as it stands: ok keeps its default of false unless the
    // caller set it, and no summary is logged. The result is moved out, so nothing may read
    // result_ afterwards and one object serves one run.
    VaultSyncImmediateTrashResult stop() { return std::move(result_); }

    const VaultSyncImmediateTrashContext &context_;
    VaultSyncImmediateTrashResult result_;
    // Created on the first fetch and kept, so the snapshots before and after the move come through
    // the same client.
    std::unique_ptr<vault::VaultClient> client_;
};

// Polls every 10 ms while background work is held back. False has one meaning, cancelled, and the
// flag is tested again after the loop so that a cancel is also noticed when there was nothing to
// wait for.
bool ImmediateTrashRun::wait_until_background_work_allowed() const
{
    while (context_.background_work_allowed && !context_.background_work_allowed()) {
        if (cancel_requested())
            return false;
        QThread::msleep(10);
    }
    return !cancel_requested();
}

// A provider set in the context takes precedence, and then no client is created. The client call
// is also given the cancel flag; the provider receives just the vault and scope ids.
vault::VaultSyncSnapshotResult ImmediateTrashRun::fetch_sync_snapshot()
{
    if (context_.snapshot_provider)
        return context_.snapshot_provider(context_.root.vault_id, context_.root.scope_object_id);
    if (!client_)
        client_ = std::make_unique<vault::VaultClient>(context_.client_config, nullptr, nullptr);
    return client_->sync_snapshot(
        context_.root.vault_id, context_.root.scope_object_id, context_.cancel_flag);
}

// Both halves are needed: the device check notices another volume at the same path, the identity
// check another folder on the same volume.
bool ImmediateTrashRun::storage_and_identity_hold() const
{
    return vault_sync_immediate_trash_storage_matches(
               context_.root.local_path, context_.storage_device_id)
        && vault_sync_native_path_identity_matches(
            context_.root.local_path, context_.root_identity);
}

// Moves one target back and books it as a failure whether or not that works. The stages are the
// full validation, a second look at devices and identities, a rename that does not replace, and a
// check of what arrived.
void ImmediateTrashRun::roll_back_trashed_target(
    VaultSyncImmediateTrashTargetOutcome &outcome, const QString &reason, bool retryable)
{
    // The flag is cleared further down, so a second rollback of the same outcome does nothing. A
    // target restored because the vault revived it is therefore not counted twice when a later
    // step rolls back the whole run.
    if (!outcome.moved)
        return;
    const QString destination
        = QDir(context_.root.local_path).filePath(outcome.target.local_relative_path);
    // Nothing was moved for an absent item, so there is nothing to put back and no trash entry to
    // validate.
    bool restored = outcome.already_absent;
    QString rollback_error;
    if (!restored) {
        bool allowed = !is_blank(outcome.trash_path)
            && vault_sync_validate_immediate_trash_rollback(
                context_, outcome, destination, &rollback_error);
        // Repeats the device and identity checks right before the rename, since the validation
        // itself takes several file system calls during which the root or the trash entry can
        // change.
        if (allowed
            && !(vault_sync_paths_share_expected_storage_device(outcome.trash_path,
                     absolute_parent_folder(destination), context_.storage_device_id)
                && vault_sync_native_path_identity_matches(
                    context_.root.local_path, context_.root_identity)
                && vault_sync_native_path_identity_matches(
                    outcome.trash_path, outcome.trashed_identity))) {
            rollback_error = run_text(
                "The root, storage device, or sync trash entry changed before rollback.");
            allowed = false;
        }
        if (allowed) {
            // The expected identities go into the rename as well, which narrows the gap left after
            // the checks above. An entry that turns up at the destination in the meantime is not
            // overwritten.
            const VaultSyncBoundAtomicNoReplaceRenameResult rename
                = vault_sync_bound_atomic_no_replace_rename(context_.root.local_path,
                    outcome.trash_path, destination, context_.root_identity,
                    outcome.trashed_identity, context_.storage_device_id, context_.before_rename);
            // A successful rename is not enough: the object now at the destination must be the one
            // that was trashed, both by the identity the rename reports and by a new look at the
            // path.
            restored = rename.ok() && rename.destination_identity && outcome.trashed_identity
                && *rename.destination_identity == *outcome.trashed_identity
                && vault_sync_native_path_identity_matches(destination, outcome.trashed_identity);
            if (!restored) {
                outcome.native_error_code = rename.error_number;
                outcome.native_error = rename.native_error;
                rollback_error = vault_sync_fallback_error(rename.message, rename.native_error);
            }
        }
    }

    // Cleared even when the item stays in the trash. The outcome is then left out of the tracking
    // cleanup, so the item's rows survive.
    outcome.moved = false;
    outcome.retryable = retryable;
    // The totals drop just for what really went back; an item stuck in the trash stays counted.
    // With 5 files in total and a restored folder of 3, 2 remain.
    if (restored && !outcome.already_absent) {
        result_.files = std::max(0, result_.files - outcome.files);
        result_.directories = std::max(0, result_.directories - outcome.directories);
    }
    if (restored) {
        outcome.message = run_text("%1 The local item was restored.").arg(reason);
    } else {
        const QString error = rollback_error.trimmed();
        // The two-argument form of arg fills both places in one pass, so a "%1" or "%2" inside the
        // reason or the error text is not taken for a placeholder.
        outcome.message = run_text(
            "%1 The item remains in Sync Trash because rollback was unsafe or failed: %2")
                              .arg(reason, error.isEmpty() ? run_text("unknown error") : error);
        VF_LOG_WARNING("vault_sync immediate_trash_rollback_refused root_fp={} item_fp={}",
            diagnostic_fingerprint(context_.root.sync_root_id),
            diagnostic_fingerprint(outcome.target.local_relative_path));
    }
    result_.failures += 1;
    // The list must name just the paths that still count as moved when the result is handed back.
    result_.moved_local_relative_paths.removeAll(outcome.target.local_relative_path);
}

void ImmediateTrashRun::roll_back_all(const QString &reason, bool retryable)
{
    for (VaultSyncImmediateTrashTargetOutcome &outcome : result_.outcomes)
        roll_back_trashed_target(outcome, reason, retryable);
}

// The ending for runs that got as far as the tracking cleanup. One failed target is enough to make
// ok false, even with a blank message and the other targets moved.
VaultSyncImmediateTrashResult ImmediateTrashRun::finish()
{
    dedupe_paths(&result_.moved_local_relative_paths);
    result_.ok = !result_.cancelled && result_.failures == 0 && is_blank(result_.message);
    VF_LOG_INFO(
        "vault_sync immediate_trash_finished root_fp={} files={} directories={} failures={} "
        "cancelled={}",
        diagnostic_fingerprint(context_.root.sync_root_id), result_.files, result_.directories,
        result_.failures, result_.cancelled);
    return std::move(result_);
}

// The order carries the guarantees: local proofs come first because they need no vault, the
// vault's proof before the first move, a second vault proof after the last, and the tracking rows
// go at the very end. Up to the loop over the targets nothing on disk has been touched, so the
// earlier exits need no rollback.
VaultSyncImmediateTrashResult ImmediateTrashRun::run()
{
    const DesktopVaultSyncRoot &root = context_.root;

    // Completeness.
    if (is_blank(root.sync_root_id) || is_blank(root.local_path)
        || is_blank(context_.state_database_path) || context_.targets.empty()
        || !context_.root_identity
        || (context_.require_remote_authority && is_blank(context_.remote_root_object_id))) {
        result_.message = run_text("Immediate Vault Sync deletion state is incomplete.");
        return stop();
    }

    // A cancel while waiting sets the flag and leaves the message blank, so callers must read
    // cancelled to tell it from a failure.
    while (context_.background_work_allowed && !context_.background_work_allowed()) {
        if (cancel_requested()) {
            result_.cancelled = true;
            return stop();
        }
        QThread::msleep(10);
    }
    if (cancel_requested()) {
        result_.cancelled = true;
        return stop();
    }

    // A context without a device id also ends here, because an empty expectation matches nothing;
    // that is why the completeness test above does not ask for one.
    if (!vault_sync_immediate_trash_storage_matches(root.local_path, context_.storage_device_id)) {
        result_.message
            = run_text("The Vault Sync storage device changed before local deletion started.");
        return stop();
    }
    if (!vault_sync_native_path_identity_matches(root.local_path, context_.root_identity)) {
        result_.message = run_text("The local sync folder changed before local deletion started.");
        return stop();
    }

    // The connection stays open for the whole run and serves both validations and the final
    // removal.
    SqliteDesktopStateStore store(context_.state_database_path);
    QString error;
    if (!store.open(&error)) {
        result_.message
            = vault_sync_fallback_error(error, run_text("Could not open Vault Sync state."));
        return stop();
    }
    error.clear();
    const std::vector<DesktopVaultSyncItem> current_items
        = store.vault_sync_items(root.sync_root_id, &error);
    // The error text is what tells a failed read from a root without rows, as both can give an
    // empty list.
    if (!is_blank(error)) {
        result_.message = vault_sync_fallback_error(
            error, run_text("Could not inspect Vault Sync state before local deletion."));
        return stop();
    }

    // Rows with an id go into both sets, rows without one just into the paths.
    QSet<QString> current_ids;
    QSet<QString> current_paths;
    for (const DesktopVaultSyncItem &item : current_items) {
        const QString id = item.object_id.trimmed();
        if (!id.isEmpty())
            current_ids.insert(id);
        current_paths.insert(normalize_relative_path(item.relative_path));
    }

    const auto covered_by_any = [this](const DesktopVaultSyncItem &item) {
        return std::any_of(context_.targets.cbegin(), context_.targets.cend(),
            [&](const VaultSyncImmediateTrashTarget &target) {
                return vault_sync_immediate_trash_target_covers_tracking_item(target, item);
            });
    };

    // A sync pass may already have dealt with every covered row: nothing is left to do.
    bool any_covered = false;
    bool any_present = false;
    for (const DesktopVaultSyncItem &item : context_.captured_tracking_items) {
        if (!covered_by_any(item))
            continue;
        any_covered = true;
        const QString id = item.object_id.trimmed();
        // A row with an id is looked for by that id alone, so one renamed since the capture still
        // counts as present: captured as "a.txt" and now stored as "b.txt", it keeps the run
        // going, and the tracking validation below judges the change. The path serves rows without
        // an id.
        if (id.isEmpty() ? current_paths.contains(normalize_relative_path(item.relative_path))
                         : current_ids.contains(id)) {
            any_present = true;
            break;
        }
    }
    // any_covered is required so that targets matching no captured row are not reported as
    // finished work; they fall through to the check below and fail there.
    if (any_covered && !any_present) {
        result_.ok = true;
        result_.stale = true;
        return stop();
    }

    std::vector<DesktopVaultSyncItemCoverage> coverage;
    const QString root_id = root.sync_root_id.trimmed();
    for (const VaultSyncImmediateTrashTarget &target : context_.targets) {
        coverage.push_back(vault_sync_immediate_trash_target_coverage(target));
        // Each target needs a captured row of this very root, since the validations below compare
        // captured rows with the stored ones and could prove nothing about a target without any.
        // The loop goes on after a miss, so the result names all such targets.
        const bool captured = std::any_of(context_.captured_tracking_items.cbegin(),
            context_.captured_tracking_items.cend(), [&](const DesktopVaultSyncItem &item) {
                return item.sync_root_id.trimmed() == root_id
                    && vault_sync_immediate_trash_target_covers_tracking_item(target, item);
            });
        if (!captured) {
            VaultSyncImmediateTrashTargetOutcome outcome;
            outcome.target = target;
            outcome.message
                = run_text("The enqueue-time Vault Sync tracking identity is unavailable.");
            result_.outcomes.push_back(std::move(outcome));
            result_.failures += 1;
        }
    }
    if (result_.failures > 0) {
        result_.message = run_text(
            "Immediate local deletion stopped because its tracking state was incomplete.");
        return stop();
    }

    // A row covered by several targets is still added once, because the loop runs over the rows
    // and not over the targets.
    std::vector<DesktopVaultSyncItem> covered_items;
    for (const DesktopVaultSyncItem &item : context_.captured_tracking_items) {
        if (covered_by_any(item))
            covered_items.push_back(item);
    }

    bool matches = false;
    error.clear();
    // Two answers come back: a false return means the comparison could not be made, matches says
    // whether the stored state still equals the captured one. Either stops the run, with different
    // messages.
    if (!store.validate_vault_sync_tracking_state_and_coverage(
            root, context_.captured_tracking_items, covered_items, coverage, &matches, &error)) {
        result_.message = vault_sync_fallback_error(
            error, run_text("Could not validate Vault Sync tracking state before local deletion."));
        return stop();
    }
    if (!matches) {
        result_.message
            = run_text("Vault Sync tracking changed before the local deletion could start.");
        return stop();
    }

    // The vault must have recorded every deletion before anything moves.
    std::optional<vault::VaultSyncSnapshotResult> first_snapshot;
    if (context_.require_remote_authority) {
        if (!wait_until_background_work_allowed()) {
            result_.cancelled = true;
            return stop();
        }
        // Kept for the rest of the run: it decides for each target before its move, and the second
        // snapshot is checked against it.
        first_snapshot = fetch_sync_snapshot();
        QString binding_error;
        // A reply that succeeded but reports tombstone protocol version 0 is refused as well,
        // since the deletion proof rests on tombstones.
        const bool accepted = first_snapshot->ok && first_snapshot->tombstone_protocol_version > 0
            && vault_sync_immediate_trash_snapshot_matches_binding(
                context_, *first_snapshot, nullptr, &binding_error);
        if (!accepted) {
            const QString message = !is_blank(binding_error)
                ? binding_error
                : vault_sync_immediate_trash_snapshot_error(*first_snapshot,
                    run_text("Could not verify the remote deletion before moving local data."));
            result_.message = message;
            for (const VaultSyncImmediateTrashTarget &target : context_.targets) {
                VaultSyncImmediateTrashTargetOutcome outcome;
                outcome.target = target;
                outcome.message = message;
                // Worth another try just when the fetch itself failed. A snapshot that arrived but
                // has the wrong binding or protocol is marked as not retryable.
                outcome.retryable = !first_snapshot->ok;
                result_.outcomes.push_back(std::move(outcome));
                result_.failures += 1;
            }
            return stop();
        }
    }

    if (cancel_requested()) {
        result_.cancelled = true;
        return stop();
    }

    // The snapshot may have taken a while, and a sync pass can have changed the rows meanwhile.
    // The same comparison is therefore repeated close to the first move, with matches reset so
    // that the earlier answer cannot carry over.
    matches = false;
    error.clear();
    if (!store.validate_vault_sync_tracking_state_and_coverage(
            root, context_.captured_tracking_items, covered_items, coverage, &matches, &error)) {
        result_.message = vault_sync_fallback_error(error,
            run_text("Could not revalidate Vault Sync tracking state before local deletion."));
        return stop();
    }
    if (!matches) {
        result_.message
            = run_text("Vault Sync tracking changed while remote deletion was being verified.");
        return stop();
    }

    // Worked out once before the loop, so the targets of one run share a batch. The fallback has a
    // resolution of one second: 14:07:09 UTC gives a name ending in "-140709".
    const QString batch = is_blank(context_.batch_id)
        ? QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"))
        : context_.batch_id.trimmed();
    const VaultSyncCancelPredicate cancel = [this]() { return cancel_requested(); };

    for (const VaultSyncImmediateTrashTarget &target : context_.targets) {
        if (!wait_until_background_work_allowed()) {
            result_.cancelled = true;
            break;
        }
        VaultSyncImmediateTrashTargetOutcome outcome;
        outcome.target = target;
        // Concerns this target alone: result_.message stays blank, so the others go on and are not
        // rolled back on its account.
        if (first_snapshot
            && !vault_sync_immediate_trash_target_is_authoritative(target, *first_snapshot)) {
            outcome.message
                = run_text("The remote deletion was restored before the local move began.");
            result_.failures += 1;
            result_.outcomes.push_back(std::move(outcome));
            continue;
        }
        if (!vault_sync_immediate_trash_storage_matches(
                root.local_path, context_.storage_device_id)) {
            outcome.message
                = run_text("The Vault Sync storage device changed before the local item moved.");
            result_.failures += 1;
            // Unlike a single target's failure, this sets the run's message, which ends the loop
            // and makes the check after it roll back what already moved.
            result_.message = outcome.message;
            result_.outcomes.push_back(std::move(outcome));
            break;
        }

        const QString source = QDir(root.local_path).filePath(target.local_relative_path);
        const QString destination = trash_path(root.local_path, target.local_relative_path, batch);
        VaultSyncFileTrashOutcome moved;
        // The new entry stays where it is. Reporting the target as moved and already absent lets
        // the cleanup drop the old item's rows, while a rollback finds nothing to restore.
        if (target_replaced_locally(context_, target, source)) {
            moved.moved = true;
            moved.already_absent = true;
            VF_LOG_INFO("vault_sync immediate_trash_target_replaced root_fp={} item_fp={}",
                diagnostic_fingerprint(root.sync_root_id),
                diagnostic_fingerprint(target.local_relative_path));
        } else if (target.object_kind == kRunFolderKind) {
            const VaultSyncTreeTrashOutcome tree = vault_sync_atomic_trash_local_tree(
                root.local_path, source, destination, cancel, context_.storage_device_id,
                context_.root_identity, std::nullopt, context_.before_rename);
            moved = tree;
            outcome.files = tree.files;
            outcome.directories = tree.directories;
        } else {
            moved = vault_sync_atomic_trash_local_file(root.local_path, source, destination, cancel,
                context_.storage_device_id, context_.root_identity, std::nullopt,
                context_.before_rename);
            // Set to 1 even when the move failed; harmless to the totals, because they are raised
            // further down for moved targets alone.
            outcome.files = moved.already_absent ? 0 : 1;
            outcome.directories = 0;
        }
        outcome.moved = moved.moved;
        outcome.already_absent = moved.already_absent;
        outcome.cancelled = moved.cancelled;
        outcome.trash_path = moved.trash_path;
        outcome.message = moved.message;
        outcome.native_error_code = moved.native_error_code;
        outcome.native_error = moved.native_error;
        outcome.trashed_identity = moved.trashed_identity;
        // Says something only while moved is false; a rollback later overwrites it with its own
        // verdict.
        outcome.retryable = !moved.cancelled;

        // A cancelled move is not booked as a failure of this target. The targets moved before it
        // are, once they are rolled back.
        if (outcome.cancelled) {
            result_.cancelled = true;
        } else if (outcome.moved) {
            result_.files += outcome.files;
            result_.directories += outcome.directories;
            result_.moved_local_relative_paths.append(target.local_relative_path);
        } else {
            result_.failures += 1;
        }
        result_.outcomes.push_back(std::move(outcome));
        // Tests the run's flag because outcome has just been moved into the list and must not be
        // read again.
        if (result_.cancelled)
            break;
    }

    // Catches a cancel raised during or after the last move, which no check inside the loop would
    // see.
    if (cancel_requested())
        result_.cancelled = true;
    // The run is all or nothing for a cancel or a changed binding: earlier targets go back too,
    // and their tracking rows are still in place.
    if (result_.cancelled || !is_blank(result_.message)) {
        roll_back_all(result_.cancelled ? run_text("The local deletion was cancelled.")
                                        : run_text("The local deletion binding changed."),
            false);
        dedupe_paths(&result_.moved_local_relative_paths);
        return stop();
    }

    // The vault must still vouch for what moved.
    const bool any_moved = std::any_of(result_.outcomes.cbegin(), result_.outcomes.cend(),
        [](const VaultSyncImmediateTrashTargetOutcome &o) { return o.moved; });
    // With nothing moved, there is nothing to prove again and the second fetch is spared.
    if (any_moved && context_.require_remote_authority) {
        const QString cancelled_reason
            = run_text("The local deletion was cancelled before remote verification completed.");
        if (!wait_until_background_work_allowed()) {
            result_.cancelled = true;
            roll_back_all(cancelled_reason, false);
            dedupe_paths(&result_.moved_local_relative_paths);
            return stop();
        }
        const vault::VaultSyncSnapshotResult second = fetch_sync_snapshot();
        if (cancel_requested()) {
            result_.cancelled = true;
            roll_back_all(cancelled_reason, false);
            dedupe_paths(&result_.moved_local_relative_paths);
            return stop();
        }
        QString binding_error;
        // The first snapshot is passed as the lower bound: an older second one could still show a
        // deletion that has since been undone, and is refused.
        const bool accepted = second.ok && second.tombstone_protocol_version > 0
            && vault_sync_immediate_trash_snapshot_matches_binding(
                context_, second, first_snapshot ? &*first_snapshot : nullptr, &binding_error);
        if (accepted) {
            // An item revived in the vault during the run goes back alone. Its moved flag is then
            // false, so the cleanup below keeps its rows while the other targets are finished.
            for (VaultSyncImmediateTrashTargetOutcome &outcome : result_.outcomes) {
                if (outcome.moved
                    && !vault_sync_immediate_trash_target_is_authoritative(outcome.target, second))
                    roll_back_trashed_target(outcome,
                        run_text("The remote item was restored while local deletion was running."),
                        false);
            }
        } else {
            result_.message = !is_blank(binding_error)
                ? binding_error
                : vault_sync_immediate_trash_snapshot_error(second,
                    run_text("Could not verify the remote deletion after moving local data."));
            // Without a usable second snapshot no target can be vouched for, so the whole run is
            // undone. It is marked retryable just when the fetch failed.
            roll_back_all(
                run_text("Remote deletion authority could not be revalidated."), !second.ok);
            dedupe_paths(&result_.moved_local_relative_paths);
            return stop();
        }
    }

    // Tracking cleanup: one transaction that proves the captured state and drops the rows.
    std::vector<DesktopVaultSyncItem> rows_to_remove;
    std::vector<DesktopVaultSyncItemCoverage> coverage_to_remove;
    QSet<QString> taken;
    for (const VaultSyncImmediateTrashTargetOutcome &outcome : result_.outcomes) {
        if (!outcome.moved)
            continue;
        for (const DesktopVaultSyncItem &item : context_.captured_tracking_items) {
            if (!vault_sync_immediate_trash_target_covers_tracking_item(outcome.target, item))
                continue;
            const QString path = normalize_relative_path(item.relative_path);
            // A path is taken once even if several captured rows or targets lead to it, and a row
            // with a blank path is left out.
            if (path.isEmpty() || taken.contains(path))
                continue;
            taken.insert(path);
            rows_to_remove.push_back(item);
        }
        coverage_to_remove.push_back(vault_sync_immediate_trash_target_coverage(outcome.target));
    }
    // The last point at which a cancel counts. Once the rows are dropped the flag is not read
    // again, so a committed cleanup is not followed by a rollback that would bring back files
    // without tracking.
    if (!wait_until_background_work_allowed())
        result_.cancelled = true;
    if (!rows_to_remove.empty()) {
        // The rows may go just while the folder they describe is still the one the items were
        // moved in. After a mismatch the rollback below checks the same binding again before it
        // touches a file.
        if (!storage_and_identity_hold()) {
            result_.message = run_text(
                "The Vault Sync root binding changed before local deletion state was updated.");
        } else if (!result_.cancelled) {
            bool removed = false;
            error.clear();
            // The full captured list is the condition and rows_to_remove the effect. As with the
            // validations, a false return is an error, while removed being false means that the
            // stored state had changed.
            if (!store.remove_vault_sync_items_if_tracking_state_matches(root,
                    context_.captured_tracking_items, rows_to_remove, coverage_to_remove, &removed,
                    &error)) {
                result_.message = vault_sync_fallback_error(
                    error, run_text("Could not finish local deletion cleanup."));
            } else if (!removed) {
                result_.message
                    = run_text("Vault Sync changed before local deletion state could be updated.");
            }
        }
    }
    // Here the rows are still stored, since a successful removal leaves the message blank and a
    // cancel skips it. Restoring the files brings disk and tracking back together. A changed state
    // may be retried, a cancel not.
    if (result_.cancelled || !is_blank(result_.message)) {
        if (result_.cancelled)
            roll_back_all(run_text("The local deletion was cancelled."), false);
        else
            roll_back_all(run_text("Vault Sync state changed before cleanup committed."), true);
    }
    return finish();
}

} // namespace

VaultSyncImmediateTrashResult run_vault_sync_immediate_trash(
    const VaultSyncImmediateTrashContext &context)
{
    ImmediateTrashRun run(context);
    return run.run();
}

// Checks without changing anything on disk. The answer holds just for the moment of the call, so
// the rollback looks at the identities again before it renames.
bool vault_sync_validate_immediate_trash_rollback(const VaultSyncImmediateTrashContext &context,
    const VaultSyncImmediateTrashTargetOutcome &outcome, const QString &destination, QString *error)
{
    const auto refuse = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    const QString root = vault_sync_clean_absolute_path(context.root.local_path);
    const QString target = vault_sync_clean_absolute_path(destination);
    const QString source = vault_sync_clean_absolute_path(outcome.trash_path);
    const QString trash_root
        = vault_sync_clean_absolute_path(vault_sync_trash_root_path(context.root.local_path));

    // Both ends must lie strictly inside their areas: the destination below the root but outside
    // the control folders, the source below the trash folder and not that folder itself. A null
    // character is refused because native calls would cut the path there and act on another one.
    if (!vault_sync_native_path_identity_matches(root, context.root_identity)
        || !vault_sync_immediate_trash_storage_matches(root, context.storage_device_id)
        || target == root || !vault_sync_path_inside_or_equal(target, root)
        || vault_sync_path_uses_control_root(root, target) || source == trash_root
        || !vault_sync_path_inside_or_equal(source, trash_root) || source.contains(QChar(0))
        || target.contains(QChar(0)))
        return refuse(run_text(
            "Vault Sync refused to roll back a local deletion after its root binding changed."));

    QString chain_error;
    // Both parent folders have to exist already. If the item's former folder has gone in the
    // meantime, the rollback is refused and does not recreate it.
    if (!vault_sync_validate_existing_real_directory_chain(
            root, absolute_parent_folder(target), &chain_error)
        || !vault_sync_validate_existing_real_directory_chain(
            root, absolute_parent_folder(source), &chain_error))
        return refuse(
            vault_sync_fallback_error(chain_error, run_text("A rollback path is no longer safe.")));

    // The destination should not exist yet, so its parent stands in for it in the device check;
    // the trash entry is asked directly.
    if (!vault_sync_immediate_trash_storage_matches(
            absolute_parent_folder(target), context.storage_device_id)
        || !vault_sync_immediate_trash_storage_matches(source, context.storage_device_id))
        return refuse(run_text("Vault Sync refused to roll back onto a changed storage device."));

    struct stat status
    {
    };
    const QByteArray native_source = source.toUtf8();
    // The trash entry must still be of the target's kind, a real folder or a regular file. lstat
    // keeps a symbolic link from passing as the thing it points to.
    const bool source_fits = ::lstat(native_source.constData(), &status) == 0
        && !S_ISLNK(status.st_mode)
        && (outcome.target.object_kind == kRunFolderKind ? S_ISDIR(status.st_mode)
                                                         : S_ISREG(status.st_mode));
    // The former place must be free: whatever the user or a sync pass has put there since then
    // stays untouched, and the trashed copy remains in the trash.
    if (vault_sync_native_path_probe(target).state != VaultSyncNativePathState::Missing
        || !source_fits)
        return refuse(
            run_text("A rollback source or destination changed after the local deletion."));

    // The kind alone would accept another file under the same name; the identity taken at the move
    // ties the entry to the item that was trashed.
    if (!vault_sync_native_path_identity_matches(source, outcome.trashed_identity))
        return refuse(run_text("The sync trash entry was replaced after the local deletion."));

    // Clears text left by an earlier call, so a caller that reuses the string does not read an old
    // refusal after a success.
    if (error)
        error->clear();
    return true;
}

} // namespace vorlen::desktop::vault_sync
