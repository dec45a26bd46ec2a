/*
 * Carries a rename or move made in the vault over to the local disk. Both endpoints are checked
 * against what the scan recorded, the destination's parent folders are made, and the whole check
 * runs again before anything moves. An intent is then stored, the item is renamed without
 * replacing anything, the intent is advanced, and the rewritten tracking rows are committed with
 * it. A failed check or rename skips the action, stops the apply stage and asks for a new plan,
 * while a store failure ends the pass with a failed result. The in-memory pending saves and folder
 * ids are changed only after the commit succeeds.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_intent_recovery.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace vorlen::desktop::vault_sync {

namespace {

// Looks texts up in the "QObject" context, the same one the QT_TRANSLATE_NOOP marks below use;
// with another context the marked sentences would not be found.
QString apply_relocation_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

// Expected endpoints go through the same cleaning as the action's own paths, so verify() can
// compare them as plain strings.
QString apply_relocation_absolute(const VaultSyncPass &pass, const QString &relative)
{
    return vault_sync_clean_absolute_path(pass.root_absolute_path + QLatin1Char('/') + relative);
}

// What the disk holds at the path itself: 0 missing, 1 file, 2 folder, 3 anything else,
// -1 when it could not be looked at.
int apply_relocation_kind_at(const QString &path)
{
    struct stat status
    {
    };
    // lstat does not follow a link, so a link to a file gives 3 and not 1. ENOTDIR counts as
    // missing because a parent in the path is not a folder, so nothing can exist below it.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    if (S_ISREG(status.st_mode))
        return 1;
    if (S_ISDIR(status.st_mode))
        return 2;
    return 3;
}

// One check of one action. It keeps references to the pass and the action, so it must not outlive
// either, and verify() has to run first because it sets the source path that the other steps read.
class RemoteRelocationCheck
{
public:
    RemoteRelocationCheck(VaultSyncPass &pass, const Action &action)
        : pass_(pass)
        , action_(action)
    {
    }

    bool verify(QString *error);

private:
    // Returns false so that a caller can set the message and leave, or clear its own flag, in one
    // statement.
    bool fail(QString *error, const char *text)
    {
        *error = apply_relocation_text(text);
        return false;
    }
    bool verify_manifest(QString *error, QSet<QString> *verified);
    bool walk_folder(QString *error);

    VaultSyncPass &pass_;
    const Action &action_;
    // Normalized local path of the item before the move, relative to the root; set at the start of
    // verify().
    QString source_local_;
};

// Goes from cheap to costly: path strings and root identity, active transfers, the state of both
// endpoints, then file hashes and, for a folder, a walk of the disk. The first failure ends it
// with its message in `error`; success leaves `error` empty.
bool RemoteRelocationCheck::verify(QString *error)
{
    error->clear();
    const QString source = normalize_relative_path(action_.source_relative_path);
    source_local_ = normalize_relative_path(action_.source_local_relative_path);
    const QString destination = normalize_relative_path(action_.relative_path);
    const QString destination_local = normalize_relative_path(action_.local_relative_path);
    const QString local_path = vault_sync_clean_absolute_path(action_.local_path);
    const QString target_path = vault_sync_clean_absolute_path(action_.target_local_path);
    const QString expected_source = apply_relocation_absolute(pass_, source_local_);
    const QString expected_target = apply_relocation_absolute(pass_, destination_local);
    // Despite the field's name, this identity is matched against the item at the source path, and
    // the rename later receives the same value.
    const std::optional<VaultSyncNativePathIdentity> source_identity
        = vault_sync_native_path_identity_from_string(action_.destination_native_identity);
    const char *unsafe
        = QT_TRANSLATE_NOOP("QObject", "The remote relocation endpoints are no longer safe.");

    // The generation callback is optional; without one, this test is passed over.
    const VaultSyncWorkerContext &context = pass_.context;
    if (context.context_generation_is_current
        && !context.context_generation_is_current(context.context_generation))
        return fail(error, unsafe);
    const QString &root = pass_.root_absolute_path;
    // The action holds each endpoint both as an absolute and as a relative path, and the two must
    // agree: with root /v and local source a/b.txt, local_path has to be /v/a/b.txt. Equal
    // endpoints are refused too, as are paths outside the root or in its control area, and a root
    // folder whose identity is no longer the one the pass started with.
    if (source.isEmpty() || source_local_.isEmpty() || destination.isEmpty()
        || destination_local.isEmpty() || !source_identity || local_path.isEmpty()
        || local_path != expected_source || target_path != expected_target
        || local_path == target_path || !vault_sync_path_inside_or_equal(local_path, root)
        || !vault_sync_path_inside_or_equal(target_path, root)
        || vault_sync_path_uses_control_root(root, local_path)
        || vault_sync_path_uses_control_root(root, target_path)
        || !vault_sync_native_path_identity_matches(root, pass_.root_native_identity))
        return fail(error, unsafe);

    // Remote and local spellings of a path can differ, so all four are tested. A transfer inside a
    // moved folder blocks the move as well: an active docs/a.txt stops the relocation of docs.
    for (const QString &active : context.active_transfer_paths) {
        for (const QString *endpoint : { &source, &destination,
                 static_cast<const QString *>(&source_local_), &destination_local }) {
            if (vault_sync_tracking_path_in_subtree(active, *endpoint))
                return fail(error,
                    QT_TRANSLATE_NOOP(
                        "QObject", "A transfer is active for the remote relocation path."));
        }
    }

    // A probe that failed is kept apart from a missing path, so a destination that could not be
    // looked at is not taken for a free one.
    const VaultSyncNativePathProbeResult source_probe = vault_sync_native_path_probe(local_path);
    const VaultSyncNativePathProbeResult target_probe = vault_sync_native_path_probe(target_path);
    if (source_probe.state == VaultSyncNativePathState::Failed
        || target_probe.state == VaultSyncNativePathState::Failed)
        return fail(error,
            QT_TRANSLATE_NOOP(
                "QObject", "The remote relocation paths could not be checked safely."));
    const int source_kind = apply_relocation_kind_at(local_path);
    // The kinds -1, 0 and 3 equal neither 1 nor 2, so an unreadable, vanished or special source
    // fails here. The identity test also refuses a different item that now has the same name and
    // type.
    if (source_probe.state != VaultSyncNativePathState::Present
        || target_probe.state != VaultSyncNativePathState::Missing
        || source_kind != (action_.is_folder ? 2 : 1)
        || !vault_sync_native_path_identity_matches(local_path, source_identity))
        return fail(error,
            QT_TRANSLATE_NOOP(
                "QObject", "The remote relocation source or destination changed after scanning."));

    QSet<QString> verified;
    if (!verify_manifest(error, &verified))
        return false;
    if (action_.is_folder) {
        // The manifest check proves only the files the manifest lists. Comparing sets finds a
        // scanned file it leaves out: scanned {d/a, d/b} against verified {d/a} fails. A folder
        // without files compares two empty sets and passes.
        QSet<QString> scanned_files;
        for (const LocalNode &node : std::as_const(pass_.local_files)) {
            const QString path = normalize_relative_path(node.relative_path());
            if (vault_sync_tracking_path_in_subtree(path, source_local_))
                scanned_files.insert(path);
        }
        if (scanned_files != verified)
            return fail(error,
                QT_TRANSLATE_NOOP("QObject",
                    "The remote relocation folder file manifest changed after it was scanned."));
        if (!walk_folder(error))
            return false;
    }
    error->clear();
    return true;
}

// Proves that each listed file is still the scanned one, by place, type, identity and content, and
// collects the proven paths in `verified` for the folder comparison.
bool RemoteRelocationCheck::verify_manifest(QString *error, QSet<QString> *verified)
{
    QHash<QString, QString> manifest = action_.folder_content_hashes;
    if (!action_.is_folder) {
        // A single file may come without a manifest; its own digest then becomes the one entry, so
        // files and folders share the loop below.
        if (manifest.isEmpty())
            manifest.insert(source_local_, action_.content_sha256);
        if (manifest.size() != 1 || manifest.cbegin().value().trimmed().isEmpty())
            return fail(error,
                QT_TRANSLATE_NOOP("QObject", "The remote relocation file digest is unavailable."));
    }
    const char *changed
        = QT_TRANSLATE_NOOP("QObject", "A remote relocation file changed after it was scanned.");
    const std::function<bool()> cancel = [this] { return pass_.cancel_requested(); };
    const std::function<void(bool)> memory_wait = [this](bool waiting) {
        // exchange() returns the previous value, so progress is published only when the state
        // flips: from false, the calls true, true, false publish twice.
        if (pass_.waiting_for_memory.exchange(waiting) != waiting)
            pass_.publish_progress();
    };
    for (auto entry = manifest.cbegin(); entry != manifest.cend(); ++entry) {
        const QString path = normalize_relative_path(entry.key());
        const QString digest = entry.value().trimmed().toLower();
        // A folder's entries must lie below it, and the folder's own path is not a valid file
        // entry. A single file's entry must be the source itself.
        const bool placed = action_.is_folder
            ? vault_sync_tracking_path_in_subtree(path, source_local_) && path != source_local_
            : path == source_local_;
        const LocalNode *node = pass_.local_node_at(path);
        if (path.isEmpty() || digest.isEmpty() || !placed || !node || node->is_directory)
            return fail(error, changed);
        const QString absolute = apply_relocation_absolute(pass_, path);
        // Identity is checked before hashing, so a file replaced by another with the same bytes is
        // still refused.
        if (apply_relocation_kind_at(absolute) != 1
            || !vault_sync_native_path_identity_matches(absolute, node->native_identity_numbers()))
            return fail(error, changed);
        QString hash_error;
        const QString actual = vault_sync_scanned_file_sha256_hex(absolute,
            pass_.context.transfer_resources, &hash_error, pass_.scan_source_identity(path),
            pass_.context.background_work_allowed, cancel, memory_wait);
        // The expected digest is known to be non-empty here, so an empty result cannot match. If
        // hashing gave a reason, that is reported in place of the general message about a changed
        // file.
        if (actual.trimmed().toLower() != digest) {
            if (!hash_error.trimmed().isEmpty()) {
                *error = hash_error.trimmed();
                return false;
            }
            return fail(error, changed);
        }
        verified->insert(path);
    }
    return true;
}

// Everything inside the folder must still be what the scan saw, so the move carries nothing
// the user put there since.
bool RemoteRelocationCheck::walk_folder(QString *error)
{
    const char *changed = QT_TRANSLATE_NOOP(
        "QObject", "The remote relocation folder changed after it was scanned.");
    const char *unreadable
        = QT_TRANSLATE_NOOP("QObject", "The remote relocation folder could not be read safely.");
    // Files and folders below the source as the scan recorded them. The source itself is left out
    // because the walk inserts only the entries it finds inside folders.
    QSet<QString> expected;
    for (auto node = pass_.local_nodes_by_path.cbegin(); node != pass_.local_nodes_by_path.cend();
         ++node) {
        if (node.key() != source_local_
            && vault_sync_tracking_path_in_subtree(node.key(), source_local_))
            expected.insert(node.key());
    }
    QSet<QString> walked;
    // An explicit stack stands in for recursion. It starts with the source folder, whose own
    // identity is therefore checked although it is not in `expected`.
    QStringList stack { source_local_ };
    while (!stack.isEmpty()) {
        if (pass_.cancel_requested()) {
            *error = apply_relocation_text("Vault Sync canceled");
            return false;
        }
        const QString folder = stack.takeLast();
        const QString absolute = apply_relocation_absolute(pass_, folder);
        const LocalNode *folder_node = pass_.local_node_at(folder);
        // O_NOFOLLOW refuses a link put in the folder's place and O_DIRECTORY refuses any other
        // type, so neither is listed.
        const int fd = ::open(QFile::encodeName(absolute).constData(),
            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fail(error, unreadable);
        VaultSyncScopedFileDescriptor folder_fd(fd);
        // The identity is read from the open descriptor, not the path, so the folder that was
        // checked is the one listed below, even if the name is pointed elsewhere meanwhile.
        if (!folder_node
            || vault_sync_native_identity_from_fd(folder_fd.get())
                != folder_node->native_identity_numbers())
            return fail(error, changed);
        // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate
        // keeps folder_fd usable for the lookups relative to it; if fdopendir fails, the duplicate
        // is still ours to close.
        const int listing_fd = ::dup(folder_fd.get());
        DIR *listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
        if (!listing) {
            if (listing_fd >= 0)
                ::close(listing_fd);
            return fail(error, unreadable);
        }
        // Failures inside the loop clear this flag and break instead of returning, so that
        // closedir is reached on every way out.
        bool ok = true;
        for (;;) {
            // Only readdir's own errno tells an unreadable listing from its end.
            errno = 0;
            const dirent *entry = ::readdir(listing);
            if (!entry) {
                if (errno != 0)
                    ok = fail(error, unreadable);
                break;
            }
            const QByteArray native_name(entry->d_name);
            if (native_name == "." || native_name == "..")
                continue;
            struct stat status
            {
            };
            if (::fstatat(folder_fd.get(), native_name.constData(), &status, AT_SYMLINK_NOFOLLOW)
                != 0) {
                ok = fail(error, unreadable);
                break;
            }
            // Pipes, sockets and devices are passed over and count neither for nor against the
            // match. A link goes on and fails below unless its path is ignored.
            if (!S_ISLNK(status.st_mode) && !S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode))
                continue;
            const QString path = normalize_relative_path(
                folder + QLatin1Char('/') + QFile::decodeName(native_name));
            // Ignored names are dropped before the node lookup, since one without a node would
            // otherwise look like a new entry.
            if (path_is_ignored(path))
                continue;
            const LocalNode *node = pass_.local_node_at(path);
            // An entry must have a node of the same type and identity. A file added since the scan
            // fails for want of a node, and a folder that became a file fails on its type.
            if (S_ISLNK(status.st_mode) || !node || node->is_directory != S_ISDIR(status.st_mode)
                || vault_sync_native_identity_at(folder_fd.get(), native_name)
                    != node->native_identity_numbers()) {
                ok = fail(error, changed);
                break;
            }
            walked.insert(path);
            if (S_ISDIR(status.st_mode)) {
                if (::faccessat(
                        folder_fd.get(), native_name.constData(), R_OK | X_OK, AT_SYMLINK_NOFOLLOW)
                    != 0) {
                    ok = fail(error, unreadable);
                    break;
                }
                stack.append(path);
            }
        }
        ::closedir(listing);
        if (!ok)
            return false;
    }
    // The loop already refuses entries the scan did not see, so this finds the opposite case:
    // something scanned that is now gone.
    if (walked != expected)
        return fail(error, changed);
    return true;
}

DesktopVaultSyncCondition apply_relocation_condition(
    const VaultSyncPass &pass, const Action &action, const QString &reason, const QString &message)
{
    return pass.condition(QStringLiteral("skipped"), QStringLiteral("local-filesystem"), reason,
        action.relative_path, action.local_relative_path, action.local_path, action.name, message);
}

// Returns nullopt, as a completed move does, so the pass is not ended here. The caller learns of
// the stop from the flags in `apply`: this action is skipped, no further one follows, and a new
// plan is needed.
VaultSyncPhaseExit apply_relocation_stop(VaultSyncPass &pass, VaultSyncApplyState &apply,
    const Action &action, const QString &reason, const QString &message)
{
    apply.replan_needed = true;
    vault_sync_apply_skip_with(
        pass, apply, apply_relocation_condition(pass, action, reason, message));
    apply.stop_after_action = true;
    return std::nullopt;
}

} // namespace

// Each call builds a new check and reads the disk again, so a second call takes over nothing from
// the first.
bool verify_remote_relocation_endpoints(VaultSyncPass &pass, const Action &action, QString *error)
{
    return RemoteRelocationCheck(pass, action).verify(error);
}

// The order of steps lets an interrupted move be recognized: the intent is stored before the disk
// changes, marked after the rename, and handed to the commit together with the tracking rows.
VaultSyncPhaseExit vault_sync_apply_remote_local_relocation(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action)
{
    const QString local_changed = QStringLiteral("remote-relocation-local-changed");
    const QString object_id = vault_sync_action_object_id(action);
    QString error;
    if (object_id.isEmpty() || !verify_remote_relocation_endpoints(pass, action, &error))
        return apply_relocation_stop(pass, apply, action, local_changed,
            vault_sync_fallback_error(error,
                apply_relocation_text(
                    "The local source changed before the remote move could apply.")));

    const QString target_parent = QFileInfo(action.target_local_path).absolutePath();
    // Making the parents changes the disk and takes time, so the full check, hashes included, is
    // repeated just before the move. It also catches parents made inside the moved folder: moving
    // d to d/e/d creates d/e, which the second walk finds without a node.
    if (!vault_sync_ensure_real_directory_tree(pass.root_absolute_path, target_parent, &error)
        || !verify_remote_relocation_endpoints(pass, action, &error))
        return apply_relocation_stop(pass, apply, action, local_changed,
            vault_sync_fallback_error(error,
                apply_relocation_text(
                    "The local move destination changed before it could apply.")));

    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    DesktopVaultSyncMutationIntent intent;
    intent.intent_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    intent.sync_root_id = pass.root.sync_root_id;
    intent.mutation_kind = QString::fromLatin1(vault_sync_intent_kind_remote_relocation);
    intent.mutation_state = QString::fromLatin1(vault_sync_intent_state_prepared);
    intent.object_id = object_id;
    intent.source_relative_path = normalize_relative_path(action.source_relative_path);
    intent.source_local_relative_path = normalize_relative_path(action.source_local_relative_path);
    intent.destination_relative_path = normalize_relative_path(action.relative_path);
    intent.destination_local_relative_path = normalize_relative_path(action.local_relative_path);
    intent.destination_native_identity = action.destination_native_identity;
    intent.expected_parent_object_id = action.remote_item.parent_object_id;
    // Versions and generations are raised to at least 1, so an item that reports 0 is stored with
    // 1.
    intent.expected_object_version = std::max(1, action.remote_item.object_version);
    intent.expected_metadata_generation = std::max(1, action.remote_item.metadata_generation);
    intent.request_payload_version = 0;
    intent.created_at = now;
    intent.updated_at = now;
    // Without a stored intent the item must not move, because nothing would then tell a later pass
    // about a half-finished relocation.
    if (!pass.store->save_vault_sync_mutation_intent(intent, &error))
        return pass.failed_result(vault_sync_fallback_error(
            error, apply_relocation_text("Could not prepare the local remote relocation.")));

    // The move changes the file's change time: a file still as its row agreed keeps the one the
    // move left, or the next pass would take our own move for an edit.
    const bool file_as_tracked
        = !action.is_folder && vault_sync_regular_file_agrees(action.local_path, action.tracking_item);
    // The root and source identities go along so that the rename is tied to the items just
    // checked. An item that appeared at the destination after the check is not overwritten; that
    // result gets its own reason below.
    const VaultSyncBoundAtomicNoReplaceRenameResult moved
        = vault_sync_bound_atomic_no_replace_rename(pass.root_absolute_path, action.local_path,
            action.target_local_path, pass.root_native_identity,
            vault_sync_native_path_identity_from_string(action.destination_native_identity), {},
            {});
    if (!moved.ok()) {
        // The intent stays prepared: recovery finds the item at one end or the other.
        return apply_relocation_stop(pass, apply, action,
            moved.status == VaultSyncNoReplaceRenameStatus::DestinationExists
                ? QStringLiteral("remote-relocation-destination-exists")
                : QStringLiteral("remote-relocation-local-move-failed"),
            vault_sync_fallback_error(moved.message,
                apply_relocation_text("Could not move the verified local Vault item.")));
    }
    // This point lies between the rename and its record: a stop here leaves the item at its
    // destination while the stored intent still says prepared.
    agent_detail::agent_test_crash_point("vault_sync.remote_relocation.renamed");

    intent.mutation_state = QString::fromLatin1(vault_sync_intent_state_local_renamed);
    intent.updated_at = QDateTime::currentSecsSinceEpoch();
    // From here the disk has already changed. A failure in this or a later step returns without
    // moving the item back, and the intent stays as last saved.
    if (!pass.store->save_vault_sync_mutation_intent(intent, &error))
        return pass.failed_result(vault_sync_fallback_error(error,
            apply_relocation_text("Could not record the completed local remote relocation.")));

    // Works from the rows loaded for this pass and yields the old paths to remove and the rows
    // that replace them, with the parent and metadata generation the vault now reports.
    VaultSyncRelocatedTracking rewritten = vault_sync_rewrite_relocated_tracking(
        pass.tracked_items, action, action.remote_item.parent_object_id,
        std::max(1, action.remote_item.metadata_generation), QDateTime::currentSecsSinceEpoch());
    // Zero means there is no stamp to carry over: the item is a folder, the file did not agree
    // with its row before the move, or no stamp was obtained. The rewritten rows then keep the
    // stamp they have.
    if (const std::int64_t stamp = file_as_tracked ? vault_sync_regular_file_change_stamp(action.target_local_path) : 0;
        stamp != 0) {
        for (DesktopVaultSyncItem &row : rewritten.relocated_rows) {
            if (row.object_id.trimmed() == object_id)
                row.local_change_stamp = stamp;
        }
    }
    // A relocation has to remove at least one old path and write at least one row. If either is
    // empty, the tracking no longer describes the moved item and nothing is committed.
    if (rewritten.relocated_rows.empty() || rewritten.removed_paths.isEmpty())
        return pass.failed_result(
            apply_relocation_text("Vault Sync tracking changed during a local remote relocation."));
    if (!pass.store->commit_vault_sync_relocation(
            intent, rewritten.removed_paths, rewritten.relocated_rows, &error))
        return pass.failed_result(vault_sync_fallback_error(
            error, apply_relocation_text("Could not commit the local remote relocation.")));
    // Runs after the commit, so a failed commit leaves the pending saves as they were.
    vault_sync_filter_pending_saves_after_relocation(apply, rewritten.removed_paths, object_id);

    if (action.is_folder) {
        const QString source = normalize_relative_path(action.source_relative_path);
        // Moved entries are gathered apart because inserting into the hash during the loop could
        // invalidate its iterator. Moving a to b turns the keys a and a/x into b and b/x with
        // their ids unchanged, so later steps of this pass can find the folders by their new
        // paths.
        QHash<QString, QString> moved_ids;
        for (auto entry = pass.remote_folder_ids.begin(); entry != pass.remote_folder_ids.end();) {
            if (vault_sync_tracking_path_in_subtree(entry.key(), source)) {
                moved_ids.insert(vault_sync_rebase_path(entry.key(), source, action.relative_path),
                    entry.value());
                entry = pass.remote_folder_ids.erase(entry);
            } else {
                ++entry;
            }
        }
        pass.remote_folder_ids.insert(moved_ids);
        // Sets the moved folder's own entry even when the map held none for its old path.
        pass.remote_folder_ids.insert(normalize_relative_path(action.relative_path), object_id);
    }
    // The parent may have been created by this move, so it is added to the directories to watch.
    pass.watch_directories.append(target_parent);
    return std::nullopt;
}

} // namespace vorlen::desktop::vault_sync
