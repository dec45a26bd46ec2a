/*
 * Settles the mutation intents stored for one sync root, records of relocations, download
 * replacements and deletions that may have stopped half way. The entry point at the end fills an
 * input from the pass; a run object then compares each intent with the snapshot, the local scan,
 * the tracked rows and the disk, and replays, commits, parks or drops it. The handlers share one
 * outcome: false means it already holds a failure and the run ends. Most settled changes ask for a
 * replan, because the snapshot in hand was taken before them.
 */
#include "desktop_agent/vault_sync/pass/vault_sync_intent_recovery.h"

#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>

namespace vorlen::desktop::vault_sync {

namespace {

using Status = VaultSyncIntentRecoveryStatus;

QString intent_recovery_fallback(const QString &error, const char *fallback)
{
    const QString trimmed = error.trimmed();
    return trimmed.isEmpty() ? QString::fromUtf8(fallback) : trimmed;
}

// A row with a blank local path has the same path on disk as in the vault, so the vault path is
// used in its place.
QString intent_recovery_tracked_local_path(const QString &relative_path, const QString &local_relative_path)
{
    const QString local = local_relative_path.trimmed();
    return local.isEmpty() ? relative_path : local;
}

QString intent_recovery_tracked_local_path(const DesktopVaultSyncItem &item)
{
    return intent_recovery_tracked_local_path(item.relative_path, item.local_relative_path);
}

QString intent_recovery_tracked_local_path(const VaultSyncTrackedRow &item)
{
    return intent_recovery_tracked_local_path(item.relative_path, item.local_relative_path());
}

bool intent_recovery_kind_is_folder(const QString &kind)
{
    return kind.trimmed().toLower() == QLatin1String("folder");
}

bool intent_recovery_row_is_folder(const DesktopVaultSyncItem &item)
{
    return intent_recovery_kind_is_folder(item.object_kind);
}

bool intent_recovery_row_is_folder(const VaultSyncTrackedRow &item)
{
    return intent_recovery_kind_is_folder(item.object_kind());
}

// A prefix equal to `from` becomes `to`; a path below it keeps its remainder; others stay.
QString intent_recovery_rebase(const QString &path, const QString &from, const QString &to)
{
    // Without this check an empty `from` would equal an empty path and turn it into `to`.
    if (from.isEmpty())
        return path;
    if (path == from)
        return to;
    // The slash keeps siblings out: with `from` "a/b" and `to` "c", "a/b/x" becomes "c/x" while
    // "a/bc" stays as it is.
    if (path.startsWith(from + QLatin1Char('/')))
        return to + path.mid(from.size());
    return path;
}

std::optional<QJsonObject> intent_recovery_json_object(const QString &text)
{
    QJsonParseError parse_error {};
    const QJsonDocument document = QJsonDocument::fromJson(text.trimmed().toUtf8(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// One run of recovery over the intents of one root: the tables it reads and what it found.
class IntentRecoveryRun
{
public:
    explicit IntentRecoveryRun(const VaultSyncIntentRecoveryInput &input)
        : in_(input)
    {
    }

    VaultSyncIntentRecoveryOutcome run();

private:
    // Each settles one intent: true goes on with the next, false ends the pass (out_ is set).
    bool relocation(const DesktopVaultSyncMutationIntent &intent, const QString &kind);
    bool remote_relocation(const DesktopVaultSyncMutationIntent &intent);
    bool download_replacement(const DesktopVaultSyncMutationIntent &intent);
    bool deletion(const DesktopVaultSyncMutationIntent &intent);

    // The rows moved from the intent's source to its destination, committed with the intent.
    bool rewrite_tracking(const DesktopVaultSyncMutationIntent &intent, bool remote_relocation,
        const QString &new_parent, int new_version, int new_generation);
    bool restore_from_vault_trash(const DesktopVaultSyncMutationIntent &intent,
        const char *restore_failed, const char *save_failed, const char *finish_failed);
    bool forget_restored_item(const DesktopVaultSyncMutationIntent &intent);

    bool fail(const QString &message);
    bool fail(const char *message) { return fail(QString::fromUtf8(message)); }
    bool fail_request(
        const vault::VaultMutationResult &result, bool generation_context, const char *fallback);
    bool save_state(DesktopVaultSyncMutationIntent intent, const char *state, const char *fallback);
    // A replay the vault refused: parked when its expectations failed, else the pass fails.
    bool refused_replay(const DesktopVaultSyncMutationIntent &intent,
        const vault::VaultMutationResult &result, const char *park_failed,
        const char *settle_failed);
    bool remove_intent(const DesktopVaultSyncMutationIntent &intent, const char *fallback);

    [[nodiscard]] QString under_root(const QString &relative) const;
    [[nodiscard]] const LocalNode *node_at(const QString &relative) const;
    [[nodiscard]] const VaultSyncTrackedRow *tracked_row(const QString &object_id) const;
    [[nodiscard]] std::optional<VaultSyncSnapshotEntry> current_item(const QString &object_id) const;
    [[nodiscard]] bool tombstoned(const QString &object_id) const;
    [[nodiscard]] std::int64_t now() const;

    // Held by reference, so the input and the lists it points to must outlive the run.
    const VaultSyncIntentRecoveryInput &in_;
    VaultSyncIntentRecoveryOutcome out_;
    // Raised by handlers whose work outdates the snapshot or the rows. It becomes the Replan
    // status only after the last intent, so settling one intent does not keep the others from
    // being looked at.
    bool replan_ = false;
};

// Whole seconds, from the caller's clock when one is given and from the system clock otherwise.
std::int64_t IntentRecoveryRun::now() const
{
    return in_.now_seconds ? in_.now_seconds() : QDateTime::currentSecsSinceEpoch();
}

QString IntentRecoveryRun::under_root(const QString &relative) const
{
    return vault_sync_clean_absolute_path(in_.root_absolute_path + QLatin1Char('/') + relative);
}

// Normalizes the path itself, so callers may pass one as stored. The result points into the
// caller's scan lists. An absent list is replaced by a static empty one, in which nothing is
// found.
const LocalNode *IntentRecoveryRun::node_at(const QString &relative) const
{
    static const QList<LocalNode> none;
    return vault_sync_local_node_at(in_.local_directories ? *in_.local_directories : none,
        in_.local_files ? *in_.local_files : none, out_.local_nodes_by_path,
        normalize_relative_path(relative));
}

// Expects an id that is already trimmed, since only the stored side is trimmed here. The first
// matching row wins, and the pointer leads into the caller's list.
const VaultSyncTrackedRow *IntentRecoveryRun::tracked_row(const QString &object_id) const
{
    if (!in_.tracked_items)
        return nullptr;
    for (const VaultSyncTrackedRow &item : *in_.tracked_items) {
        if (item.object_id.trimmed() == object_id)
            return &item;
    }
    return nullptr;
}

std::optional<VaultSyncSnapshotEntry> IntentRecoveryRun::current_item(const QString &object_id) const
{
    if (!in_.snapshot_items && !in_.snapshot)
        return std::nullopt;
    // The separate item list is preferred over the snapshot's own. Entries that are not the
    // current version are passed over, so an object known only by older versions counts as absent.
    for (const vault::VaultSyncItem &item :
        in_.snapshot_items ? *in_.snapshot_items : in_.snapshot->items) {
        if (item.object_id.trimmed() == object_id && item.is_current_version)
            return VaultSyncSnapshotEntry{item.object_id, item.parent_object_id, item.object_kind,
                item.object_version, item.metadata_generation, item.is_current_version,
                item.is_pending_delete};
    }
    return std::nullopt;
}

// Without a snapshot the answer is false, which means "not known to be deleted" rather than
// "exists".
bool IntentRecoveryRun::tombstoned(const QString &object_id) const
{
    if (!in_.snapshot)
        return false;
    return std::any_of(in_.snapshot->tombstones.cbegin(), in_.snapshot->tombstones.cend(),
        [&](const vault::VaultSyncTombstone &t) { return t.object_id.trimmed() == object_id; });
}

// Returns false in every case, so a handler can record the failure and end the run in one return
// statement.
bool IntentRecoveryRun::fail(const QString &message)
{
    out_.status = Status::Failed;
    out_.message = message;
    return false;
}

bool IntentRecoveryRun::fail_request(
    const vault::VaultMutationResult &result, bool generation_context, const char *fallback)
{
    // Only the header part of the result is kept; the pass records it as a vault failure once the
    // run is over.
    out_.failed_request = static_cast<const vault::VaultResultHeader &>(result);
    // Replays pass true for generation_context and are judged by their error code against the
    // snapshot's authorization generation. Restores pass false, so their refusal is not marked
    // this way.
    out_.authorization_generation_failure = generation_context
        && vault::vault_error_has_authorization_generation_failure_context(
            in_.snapshot ? in_.snapshot->authorization_generation : QString(), result.error_code);
    return fail(intent_recovery_fallback(result.error, fallback));
}

// Takes the intent by value: the new state and time go to the store, while the caller's intent
// keeps its old state.
bool IntentRecoveryRun::save_state(
    DesktopVaultSyncMutationIntent intent, const char *state, const char *fallback)
{
    intent.mutation_state = QString::fromUtf8(state);
    intent.updated_at = now();
    QString error;
    if (!in_.store->save_vault_sync_mutation_intent(intent, &error))
        return fail(intent_recovery_fallback(error, fallback));
    return true;
}

bool IntentRecoveryRun::refused_replay(const DesktopVaultSyncMutationIntent &intent,
    const vault::VaultMutationResult &result, const char *park_failed, const char *settle_failed)
{
    // Any other error does not tell whether the change took effect. The intent then stays stored
    // in its present state and the pass fails, so a later run can look at it again.
    if (result.error_code.trimmed() != QLatin1String(vault_sync_precondition_failed_code))
        return fail_request(result, true, settle_failed);
    // Refused for certain: the next snapshot shows where the object really is.
    if (!save_state(intent, vault_sync_intent_state_awaiting_snapshot, park_failed))
        return false;
    replan_ = true;
    return true;
}

bool IntentRecoveryRun::remove_intent(
    const DesktopVaultSyncMutationIntent &intent, const char *fallback)
{
    QString error;
    if (!in_.store->remove_vault_sync_mutation_intent(intent.intent_id, &error))
        return fail(intent_recovery_fallback(error, fallback));
    return true;
}

VaultSyncIntentRecoveryOutcome IntentRecoveryRun::run()
{
    // The comma lets fail() fill out_ first and then returns out_ itself. Elsewhere in run(), too,
    // a failure or cancellation returns at once: intents settled before it stay settled, and
    // pending_intent_object_ids is left empty.
    if (!in_.store)
        return fail("Could not load Vault Sync recovery state."), out_;
    QString error;
    const std::vector<DesktopVaultSyncMutationIntent> intents
        = in_.store->vault_sync_mutation_intents(in_.sync_root_id, &error);
    // An empty list may simply mean that there are no intents, so the error text is what tells a
    // failed load apart.
    if (!error.trimmed().isEmpty()) {
        fail(intent_recovery_fallback(error, "Could not load Vault Sync recovery state."));
        return out_;
    }

    // Must come before the loop: node_at() looks paths up in this index, and the handlers would
    // otherwise take each local entry for absent.
    out_.local_nodes_by_path = vault_sync_index_local_nodes(in_.local_directories, in_.local_files);

    for (const DesktopVaultSyncMutationIntent &intent : intents) {
        // Asked again before each intent, so a run can be stopped between two of them. Those not
        // yet reached stay in the store for a later run.
        if (in_.wait_until_allowed && !in_.wait_until_allowed()) {
            out_.status = Status::Cancelled;
            return out_;
        }
        // Without an object id the intent cannot be matched with a tracked row, a snapshot entry
        // or a tombstone, so there is no way to settle it.
        if (intent.object_id.trimmed().isEmpty()) {
            fail("Vault Sync found incomplete local mutation recovery state.");
            return out_;
        }
        // Compared trimmed and in lower case. A kind that matches none of the branches fails the
        // pass instead of being skipped, so planning does not go ahead over a change nobody has
        // settled.
        const QString kind = intent.mutation_kind.trimmed().toLower();
        bool next = false;
        if (kind == QLatin1String(vault_sync_intent_kind_move)
            || kind == QLatin1String(vault_sync_intent_kind_rename))
            next = relocation(intent, kind);
        else if (kind == QLatin1String(vault_sync_intent_kind_remote_relocation))
            next = remote_relocation(intent);
        else if (kind == QLatin1String(vault_sync_intent_kind_download_replacement))
            next = download_replacement(intent);
        else if (kind == QLatin1String(vault_sync_intent_kind_delete))
            next = deletion(intent);
        else
            next = fail("Vault Sync found an unsupported local mutation recovery record.");
        if (!next)
            return out_;
    }

    // What is still stored after recovery stays protected from the planner.
    const std::vector<DesktopVaultSyncMutationIntent> remaining
        = in_.store->vault_sync_mutation_intents(in_.sync_root_id, &error);
    if (!error.trimmed().isEmpty()) {
        fail(intent_recovery_fallback(error, "Could not load Vault Sync recovery state."));
        return out_;
    }
    // Intents that can still be here are those parked to await a snapshot, deletions committed to
    // Vault Trash, and download replacements that are not done. The list is read again from the
    // store because the handlers have removed or changed records since the first load.
    for (const DesktopVaultSyncMutationIntent &intent : remaining) {
        const QString id = intent.object_id.trimmed();
        if (!id.isEmpty())
            out_.pending_intent_object_ids.insert(id);
    }
    out_.status = replan_ ? Status::Replan : Status::Continue;
    return out_;
}

// Settles a move or rename made locally and meant to be repeated in the vault. The snapshot tells
// how far it got: an object still at the source has not moved, one at the destination has, and one
// anywhere else fails the pass. The local side is checked before a request is sent, and the rows
// are rewritten last. The kind only selects which request is replayed.
bool IntentRecoveryRun::relocation(
    const DesktopVaultSyncMutationIntent &intent, const QString &kind)
{
    const QString object_id = intent.object_id.trimmed();
    const QString source = normalize_relative_path(intent.source_relative_path);
    const QString source_local = normalize_relative_path(intent.source_local_relative_path);
    const QString destination = normalize_relative_path(intent.destination_relative_path);
    const QString destination_local
        = normalize_relative_path(intent.destination_local_relative_path);
    const QString state = intent.mutation_state.trimmed().toLower();
    const bool awaiting = state == QLatin1String(vault_sync_intent_state_awaiting_snapshot);

    // An absent lookup function is treated like an unknown object: the pass fails and the intent
    // is kept.
    const RemoteNode *found
        = in_.remote_node_by_object_id ? in_.remote_node_by_object_id(object_id) : nullptr;
    if (found == nullptr)
        return fail("Vault Sync could not safely resolve an interrupted local rename or move.");
    const RemoteNode &remote = *found;
    const QString remote_path = normalize_relative_path(remote.relative_path);
    bool moved = false;
    if (remote_path == source) {
        if (awaiting) {
            // The refused replay left the object where it was: the next plan starts afresh.
            if (!remove_intent(intent, "Could not clear a settled Vault relocation."))
                return false;
            replan_ = true;
            return true;
        }
    } else if (remote_path == destination) {
        // The vault already has the change, so the replay below is skipped and the snapshot
        // supplies the new parent and generation.
        moved = true;
    } else {
        return fail("The Vault item changed while an interrupted local relocation was being "
                    "recovered.");
    }

    // The scan must have an entry at the destination, and the path must still carry the identity
    // saved with the intent. If another item has taken the place, the rows would be tied to the
    // wrong file, so this is checked before the vault is asked for anything.
    const auto destination_identity
        = vault_sync_native_path_identity_from_string(intent.destination_native_identity);
    if (!destination_identity || !node_at(destination_local)
        || !vault_sync_native_path_identity_matches(
            under_root(destination_local), destination_identity))
        return fail("The local relocation destination changed before recovery completed.");

    // A failed probe says neither present nor absent, and guessing either way could pass the
    // checks below wrongly.
    const VaultSyncNativePathProbeResult probe
        = vault_sync_native_path_probe(under_root(source_local));
    if (probe.state == VaultSyncNativePathState::Failed)
        return fail("The relocation source could not be checked during recovery.");
    const bool source_present = probe.state == VaultSyncNativePathState::Present;
    // The intent may name another item that took over the old path. If it does, that very item
    // must still be there; if not, the old path must be empty, apart from the case-only rename
    // below.
    const auto replacement_identity
        = vault_sync_native_path_identity_from_string(intent.source_replacement_native_identity);
    if (replacement_identity) {
        if (!source_present
            || !vault_sync_native_path_identity_matches(
                under_root(source_local), replacement_identity))
            return fail("The relocation source binding changed before recovery completed.");
    } else if (source_present) {
        // Only a case-only rename seen through a folder that ignores case leaves the old name
        // answering, and then it must be the moved item itself.
        const bool same_item
            = vault_sync_intent_paths_case_only(source_local, destination_local, in_.policy)
            && vault_sync_native_path_identity_matches(
                under_root(source_local), destination_identity);
        if (!same_item)
            return fail("The relocation source binding changed before recovery completed.");
    }

    // These snapshot values hold when the vault has already moved the object. A replay overwrites
    // both, because the snapshot was taken before it.
    QString new_parent = remote.item->parent_object_id;
    int new_generation = remote.item->metadata_generation;
    if (!moved && !awaiting) {
        // Only a version 1 payload can be sent again. Without one the intent is kept and the pass
        // fails; once a snapshot shows the object at the destination, this block is skipped and
        // the intent can be settled without a payload.
        if (intent.request_payload_version != 1 || intent.request_payload_json.trimmed().isEmpty())
            return fail("Vault Sync retained a legacy relocation intent until its remote outcome "
                        "is known.");
        const std::optional<QJsonObject> payload
            = intent_recovery_json_object(intent.request_payload_json);
        if (!payload)
            return fail("Vault Sync found an invalid relocation recovery request.");
        vault::VaultMutationResult result;
        if (kind == QLatin1String(vault_sync_intent_kind_move)) {
            const auto request = vault::vault_move_object_request_from_json(*payload);
            // The payload must name the same object as the intent. Otherwise a mixed-up record
            // would move one object and rewrite the rows of another.
            if (!request || request->object_id.trimmed() != object_id)
                return fail("Vault Sync found an invalid move recovery request.");
            new_parent = request->parent_object_id;
            new_generation = request->expected_metadata_generation;
            result = in_.mutations.move_object ? in_.mutations.move_object(*request)
                                               : vault::VaultMutationResult {};
        } else {
            const auto request = vault::vault_rename_object_request_from_json(*payload);
            if (!request || request->object_id.trimmed() != object_id)
                return fail("Vault Sync found an invalid rename recovery request.");
            // A rename leaves the object under its parent, so the parent the request expects is
            // also the one the row gets.
            new_parent = request->expected_parent_object_id;
            new_generation = request->expected_metadata_generation;
            result = in_.mutations.rename_object ? in_.mutations.rename_object(*request)
                                                 : vault::VaultMutationResult {};
        }
        // The row records the generation the vault should have after accepting the change: a
        // request that expected 4 is stored as 5. If the request is refused, the value is not
        // used.
        new_generation += 1;
        if (!result.ok)
            return refused_replay(intent, result,
                "Could not save the settled relocation recovery state.",
                "Vault Sync could not settle the interrupted relocation.");
    }

    // A failure from here on can follow an accepted replay. The intent is still stored, so a later
    // run whose snapshot shows the object at the destination carries on without sending the
    // request twice.
    const VaultSyncTrackedRow *row = tracked_row(object_id);
    if (!row)
        return fail("Vault Sync tracking for an interrupted relocation is unavailable.");
    // node_at() cannot give null here: the destination was found in the scan above, and neither
    // the index nor the lists have changed since.
    if (intent_recovery_row_is_folder(*row) != node_at(destination_local)->is_directory)
        return fail("The local relocation destination type changed during recovery.");
    // Relocating raises the metadata generation but not the object version, which is passed on as
    // the snapshot has it.
    return rewrite_tracking(intent, false, new_parent, remote.item->object_version, new_generation);
}

// Settles a relocation that came from the vault, where the local rename is the step that may have
// been cut off. No request is sent; the two local paths tell whether the rename took place. A
// source still present means it did not, and a destination holding the saved item means it did.
bool IntentRecoveryRun::remote_relocation(const DesktopVaultSyncMutationIntent &intent)
{
    const QString source = normalize_relative_path(intent.source_relative_path);
    const QString source_local = normalize_relative_path(intent.source_local_relative_path);
    const QString destination = normalize_relative_path(intent.destination_relative_path);
    const QString destination_local
        = normalize_relative_path(intent.destination_local_relative_path);
    const auto identity
        = vault_sync_native_path_identity_from_string(intent.destination_native_identity);
    // Both probes below start from the root, so the root path must still lead to the same folder;
    // in another folder an absent source would say nothing about the rename. This kind of intent
    // may not carry a replacement for the source either.
    if (source.isEmpty() || source_local.isEmpty() || destination.isEmpty()
        || destination_local.isEmpty() || !identity
        || !intent.source_replacement_native_identity.trimmed().isEmpty() || !in_.root_identity
        || !vault_sync_native_path_identity_matches(in_.root_absolute_path, in_.root_identity))
        return fail("Vault Sync found incomplete remote relocation recovery state.");

    const VaultSyncNativePathProbeResult source_probe
        = vault_sync_native_path_probe(under_root(source_local));
    const VaultSyncNativePathProbeResult destination_probe
        = vault_sync_native_path_probe(under_root(destination_local));
    if (source_probe.state == VaultSyncNativePathState::Failed
        || destination_probe.state == VaultSyncNativePathState::Failed)
        return fail("The local remote-relocation paths could not be checked during recovery.");
    // Renaming "Report.txt" to "report.txt" in a folder that ignores case leaves both names
    // answering for one item, so a present source does not show that the rename is still to be
    // done.
    const bool case_only
        = vault_sync_intent_paths_case_only(source_local, destination_local, in_.policy);
    const bool source_present = source_probe.state == VaultSyncNativePathState::Present;
    if (source_present && !case_only) {
        // The local rename never happened; the next plan relocates again from scratch.
        if (!remove_intent(intent, "Could not clear an unstarted remote local relocation."))
            return false;
        replan_ = true;
        return true;
    }
    const bool destination_ok = destination_probe.state == VaultSyncNativePathState::Present
        && vault_sync_native_path_identity_matches(under_root(destination_local), identity);
    // Past the check above, a source that is present can only be the case-only rename, and then it
    // must be the same item as the destination.
    const bool source_ok = !source_present
        || vault_sync_native_path_identity_matches(under_root(source_local), identity);
    if (!destination_ok || !source_ok)
        return fail("The local remote relocation changed before recovery completed.");

    const VaultSyncTrackedRow *row = tracked_row(intent.object_id.trimmed());
    const LocalNode *node = node_at(destination_local);
    if (!row || !node)
        return fail("Vault Sync tracking for a remote local relocation is unavailable.");
    if (intent_recovery_row_is_folder(*row) != node->is_directory)
        return fail("The remote relocation destination type changed during recovery.");
    // The parent, version and generation come from the intent, which saved them with the
    // relocation, and not from the current snapshot.
    return rewrite_tracking(intent, true, intent.expected_parent_object_id,
        intent.expected_object_version, intent.expected_metadata_generation);
}

// Builds the new rows in memory and hands them, the old paths and the intent to one store call, so
// a failure on the way writes nothing. Both callers have found the object's row first, which also
// proves that in_.tracked_items is set.
bool IntentRecoveryRun::rewrite_tracking(const DesktopVaultSyncMutationIntent &intent,
    bool remote_relocation, const QString &new_parent, int new_version, int new_generation)
{
    const char *fallback = remote_relocation
        ? "Could not recover the interrupted remote local relocation."
        : "Could not recover the interrupted Vault relocation.";
    const QString object_id = intent.object_id.trimmed();
    const QString source = normalize_relative_path(intent.source_relative_path);
    const QString source_local = normalize_relative_path(intent.source_local_relative_path);
    const QString destination = normalize_relative_path(intent.destination_relative_path);
    const QString destination_local
        = normalize_relative_path(intent.destination_local_relative_path);
    const VaultSyncTrackedRow *own = tracked_row(object_id);
    const bool folder = own && intent_recovery_row_is_folder(*own);

    QStringList removed;
    std::vector<DesktopVaultSyncItem> rows;
    const std::int64_t stamp = now();
    for (const VaultSyncTrackedRow &item : *in_.tracked_items) {
        const QString path = normalize_relative_path(item.relative_path);
        const QString local = normalize_relative_path(intent_recovery_tracked_local_path(item));
        // A folder takes the rows below it along. Either path is enough to select a row, because
        // its vault path and local path can differ. A file is matched by its id alone.
        const bool selected = folder ? (vault_sync_tracking_path_in_subtree(path, source)
                                  || vault_sync_tracking_path_in_subtree(local, source_local))
                                     : item.object_id.trimmed() == object_id;
        if (!selected)
            continue;
        // Each old vault path is listed once, even if several rows share it.
        if (!path.isEmpty() && !removed.contains(path))
            removed.append(path);
        DesktopVaultSyncItem copy = item.item();
        // The two paths are rebased separately, each with its own pair of prefixes. When folder
        // "docs" becomes "work/docs", the row "docs/a.txt" becomes "work/docs/a.txt".
        copy.relative_path = intent_recovery_rebase(path, source, destination);
        copy.local_relative_path = intent_recovery_rebase(local, source_local, destination_local);
        // The scan shows the tree after the local move, so the entry is looked up at the new path.
        const LocalNode *node = node_at(copy.local_relative_path);
        // After a remote relocation each selected row must have a local entry of its own kind, and
        // takes its identity and fingerprint. A local relocation tolerates an absent entry and
        // keeps the tracked fingerprint, so that an edit made besides the move can still be told
        // from the row.
        if (remote_relocation) {
            if (!node || node->is_directory != intent_recovery_row_is_folder(copy))
                return fail("The remote relocation subtree changed during recovery.");
            copy.local_native_identity = node->native_identity();
            copy.local_fingerprint = node->fingerprint();
        } else if (node) {
            copy.local_native_identity = node->native_identity();
        }
        // The move gave the moved file a new change time; without it the next pass would take
        // the move for an edit.
        if (node && !node->is_directory && copy.object_id.trimmed() == object_id)
            copy.local_change_stamp = node->change_stamp;
        // Only the relocated object gets a new parent, version and generation; rows below a folder
        // keep theirs, as their own parent has not changed. For a remote relocation the numbers
        // are at least 1, so an intent holding 0 gives 1.
        if (copy.object_id.trimmed() == object_id) {
            copy.parent_object_id = new_parent;
            copy.object_version = remote_relocation ? std::max(1, new_version) : new_version;
            copy.metadata_generation
                = remote_relocation ? std::max(1, new_generation) : new_generation;
        }
        copy.local_missing_since_ms = 0;
        copy.deleted = false;
        copy.conflict = false;
        copy.updated_at = stamp;
        rows.push_back(std::move(copy));
    }
    QString error;
    // Having nothing to remove or write counts as a failure, and the store is then not called. The
    // error text is still empty in that case, so the fallback message is reported.
    if (removed.isEmpty() || rows.empty()
        || !in_.store->commit_vault_sync_relocation(intent, removed, rows, &error))
        return fail(intent_recovery_fallback(error, fallback));
    replan_ = true;
    return true;
}

// Drops the intent when the replacement is finished or no longer matters, and otherwise keeps it
// and reports the object in download_replacement_object_ids. No branch here asks for a replan.
bool IntentRecoveryRun::download_replacement(const DesktopVaultSyncMutationIntent &intent)
{
    const QString object_id = intent.object_id.trimmed();
    const QString local = normalize_relative_path(intent.source_local_relative_path);
    std::optional<VaultSyncNativePathIdentity> root;
    if (const auto payload = intent_recovery_json_object(intent.request_payload_json)) {
        root = vault_sync_native_path_identity_from_string(
            payload->value(QStringLiteral("root_native_identity")).toString());
    }
    // The payload holds the identity of the root the download was meant for. If the path now leads
    // to another folder, what is found there says nothing about this download, so the intent is
    // kept and the pass fails.
    if (intent.request_payload_version != 1 || local.isEmpty() || path_is_ignored(local) || !root
        || !vault_sync_native_path_identity_matches(in_.root_absolute_path, root))
        return fail("The Vault Sync download replacement root changed before recovery.");

    // The entry scanned at the path still has the identity saved in the intent, which means the
    // replacement has not taken its place.
    const LocalNode *at_path = node_at(local);
    const bool still_in_place = at_path
        && at_path->native_identity().trimmed() == intent.destination_native_identity.trimmed();
    bool done = false;
    if (const VaultSyncTrackedRow *row = tracked_row(object_id)) {
        const LocalNode *node = node_at(intent_recovery_tracked_local_path(*row));
        // With an expected version of 5, a row at 5 or 6 whose file matches the row's fingerprint
        // is done. A row at 4 is not, and neither is a newer row whose file differs from it.
        done = node && !node->is_directory && row->object_version >= intent.expected_object_version
            && node->fingerprint_equals(*row);
    }
    const std::optional<VaultSyncSnapshotEntry> current = current_item(object_id);
    // Besides the two local cases, a tombstone or a pending deletion also ends the matter, as the
    // vault object is then gone or in the trash.
    if (tombstoned(object_id) || still_in_place || done || (current && current->is_pending_delete))
        return remove_intent(intent, "Could not clear a settled Vault download replacement.");
    // The intent stays stored, so run() also adds this object to pending_intent_object_ids.
    out_.download_replacement_object_ids.insert(object_id);
    return true;
}

// Restores the object in the vault, then updates its row, then removes the intent. The intent goes
// last, so a stop in between leaves a record for a later run to take up. The callers supply the
// messages because they get here at different stages of a deletion.
bool IntentRecoveryRun::restore_from_vault_trash(const DesktopVaultSyncMutationIntent &intent,
    const char *restore_failed, const char *save_failed, const char *finish_failed)
{
    const QString object_id = intent.object_id.trimmed();
    vault::VaultRestoreObjectRequest request;
    request.object_id = object_id;
    request.object_ids = { object_id };
    const vault::VaultMutationResult result = in_.mutations.restore_object
        ? in_.mutations.restore_object(request)
        : vault::VaultMutationResult {};
    if (!result.ok)
        return fail_request(result, false, restore_failed);
    // The row is no longer marked as missing, and it takes the identity of the entry scanned now,
    // since a file that came back can be a new one on disk. An object without a row has nothing to
    // save.
    if (const VaultSyncTrackedRow *row = tracked_row(object_id)) {
        DesktopVaultSyncItem copy = row->item();
        copy.local_missing_since_ms = 0;
        if (const LocalNode *node = node_at(intent_recovery_tracked_local_path(copy)))
            copy.local_native_identity = node->native_identity();
        copy.updated_at = now();
        QString error;
        if (!in_.store->save_vault_sync_item(copy, &error))
            return fail(intent_recovery_fallback(error, save_failed));
    }
    if (!remove_intent(intent, finish_failed))
        return false;
    replan_ = true;
    return true;
}

// Someone brought a deleted item back from Vault Trash: their restore wins. The item's rows go
// first, so a crash before the intent is removed never leaves rows that plan the deletion again.
bool IntentRecoveryRun::forget_restored_item(const DesktopVaultSyncMutationIntent &intent)
{
    const QString object_id = intent.object_id.trimmed();
    QStringList paths;
    const VaultSyncTrackedRow *own = tracked_row(object_id);
    // Without a row both paths are empty, but `folder` is then false and they are not compared
    // with anything.
    const QString own_path = own ? normalize_relative_path(own->relative_path) : QString();
    const QString own_local
        = own ? normalize_relative_path(intent_recovery_tracked_local_path(*own)) : QString();
    const bool folder = own && intent_recovery_row_is_folder(*own);
    for (const VaultSyncTrackedRow &item : *in_.tracked_items) {
        const QString path = normalize_relative_path(item.relative_path);
        const QString local = normalize_relative_path(intent_recovery_tracked_local_path(item));
        // The subtree is measured from the paths in the item's own row, whereas rewrite_tracking()
        // uses those saved in the intent. The id alone is enough for a file and for the folder
        // itself.
        const bool selected = item.object_id.trimmed() == object_id
            || (folder
                && (vault_sync_tracking_path_in_subtree(path, own_path)
                    || vault_sync_tracking_path_in_subtree(local, own_local)));
        if (selected && !path.isEmpty())
            paths.append(path);
    }
    QString error;
    // If no row is tracked, the store call is skipped and only the intent is removed.
    if (!paths.isEmpty() && !in_.store->remove_vault_sync_items(in_.sync_root_id, paths, &error))
        return fail(intent_recovery_fallback(
            error, "Could not clear the tracking of a Vault item restored from Vault Trash."));
    if (!remove_intent(intent, "Could not clear recovered local-delete state."))
        return false;
    replan_ = true;
    return true;
}

// Weighs two questions: whether the item is wanted back locally, and where the vault has it. In
// the trash, it is restored or the deletion is marked committed. Still live, a committed deletion
// has been undone by someone, a refused one is dropped, and any other is sent again. If the vault
// no longer has it, the intent is dropped, unless the item is wanted back, which fails.
bool IntentRecoveryRun::deletion(const DesktopVaultSyncMutationIntent &intent)
{
    const QString object_id = intent.object_id.trimmed();
    const QString state = intent.mutation_state.trimmed().toLower();
    // A deletion can name two local paths. Both are probed, and the item being back at either one
    // is enough.
    QStringList locals { normalize_relative_path(intent.source_local_relative_path) };
    const QString second = normalize_relative_path(intent.destination_local_relative_path);
    if (!second.isEmpty() && second != locals.first())
        locals.append(second);
    const std::optional<VaultSyncSnapshotEntry> current = current_item(object_id);
    // Of the kind the deleted item had, when known: a folder where a deleted file was (or a file
    // where a folder was) is a new item, and the deleted one has not come back.
    std::optional<bool> deleted_is_folder;
    // The row is asked first, then the current snapshot entry, then the tombstones. If none of
    // them knows the object, the kind stays unset, and then an entry of either kind at the path
    // counts as the item come back.
    if (const VaultSyncTrackedRow *row = tracked_row(object_id))
        deleted_is_folder = row->object_kind().trimmed().toLower() == QLatin1String("folder");
    else if (current) {
        // The helper that decides the kind takes a whole vault item, so one is made with just this
        // field filled in.
        vault::VaultSyncItem kind_of;
        kind_of.object_kind = current->object_kind;
        deleted_is_folder = vault_sync_item_kind(kind_of) == QLatin1String("folder");
    } else if (in_.snapshot) {
        for (const vault::VaultSyncTombstone &tombstone : in_.snapshot->tombstones) {
            if (tombstone.object_id.trimmed() == object_id)
                deleted_is_folder = tombstone.object_kind.trimmed().toLower() == QLatin1String("folder");
        }
    }
    // An entry another vault object's row tracks at the path is that object, gone up as a new
    // item after the deletion: not the deleted item come back.
    const auto tracked_as_another = [&](const QString &local) {
        // Rows marked deleted, rows without an id and the item's own row do not count as another
        // object. With no rows at all, nothing is set aside.
        if (!in_.tracked_items)
            return false;
        return std::any_of(in_.tracked_items->cbegin(), in_.tracked_items->cend(),
            [&](const VaultSyncTrackedRow &row) {
                const QString id = row.object_id.trimmed();
                return !row.deleted && !id.isEmpty() && id != object_id
                    && normalize_relative_path(row.local_relative_path()) == local;
            });
    };
    bool reappeared = false;
    for (const QString &local : locals) {
        if (local.isEmpty() || tracked_as_another(local))
            continue;
        const QString absolute = under_root(local);
        const VaultSyncNativePathProbeResult probe = vault_sync_native_path_probe(absolute);
        // Treating a failed probe as absent could send the deletion again while the file is back
        // on disk, so the pass fails instead.
        if (probe.state == VaultSyncNativePathState::Failed)
            return fail("A locally deleted path could not be checked during recovery.");
        // If the file "a" was deleted, a file at "a" now means it reappeared, while a folder named
        // "a" does not.
        reappeared = reappeared
            || (probe.state == VaultSyncNativePathState::Present
                && !(deleted_is_folder && vault_sync_path_holds_other_kind(absolute, *deleted_is_folder)));
    }
    // With restore_local_deletes set, a deletion is handled as if the item had come back, whatever
    // the probes found.
    const bool restore_wanted = reappeared || in_.restore_local_deletes;

    if (current && current->is_pending_delete) {
        if (restore_wanted)
            return restore_from_vault_trash(intent,
                "Vault Sync could not restore a local deletion whose authority changed.",
                "Could not save local-delete recovery state.",
                "Could not finish local-delete recovery.");
        // Already recorded, so there is nothing to save and no replan to ask for; asking here
        // would repeat on each pass while the object stays in the trash. The intent is kept and so
        // still marks the object as pending.
        if (state == QLatin1String(vault_sync_intent_state_committed))
            return true;
        // The vault shows the deletion although the intent does not say so yet: the request got
        // through before its outcome was stored.
        if (!save_state(intent, vault_sync_intent_state_committed,
                "Could not recover committed Vault Trash state."))
            return false;
        replan_ = true;
        return true;
    }

    if (current) {
        // Committed means the object was known to be in the trash, so a live one has been brought
        // back since.
        if (state == QLatin1String(vault_sync_intent_state_committed))
            return forget_restored_item(intent);
        // The earlier replay was refused and the object is still live. The row's missing mark is
        // cleared before the intent goes, so a later pass judges the absence afresh instead of
        // building on the old one.
        if (state == QLatin1String(vault_sync_intent_state_awaiting_snapshot)) {
            if (const VaultSyncTrackedRow *row = tracked_row(object_id)) {
                DesktopVaultSyncItem copy = row->item();
                copy.local_missing_since_ms = 0;
                copy.updated_at = now();
                QString error;
                if (!in_.store->save_vault_sync_item(copy, &error))
                    return fail(intent_recovery_fallback(
                        error, "Could not reset recovered local-delete state."));
            }
            if (!remove_intent(intent, "Could not clear recovered local-delete state."))
                return false;
            replan_ = true;
            return true;
        }
        // Without a version 1 payload there is nothing to send again. The intent waits until a
        // snapshot shows the object in the trash or gone, and neither of those branches needs the
        // payload.
        if (intent.request_payload_version != 1 || intent.request_payload_json.trimmed().isEmpty())
            return fail("Vault Sync retained a legacy delete intent until its remote outcome is "
                        "known.");
        const std::optional<QJsonObject> payload
            = intent_recovery_json_object(intent.request_payload_json);
        const auto request
            = payload ? vault::vault_delete_object_request_from_json(*payload) : std::nullopt;
        // An unreadable payload and one that names another object end alike: nothing is sent, so
        // no object but the intent's own can be deleted.
        if (!request || request->object_id.trimmed() != object_id)
            return fail("Vault Sync found an invalid delete recovery request.");
        const vault::VaultMutationResult result = in_.mutations.delete_object
            ? in_.mutations.delete_object(*request)
            : vault::VaultMutationResult {};
        if (!result.ok)
            return refused_replay(intent, result,
                "Could not save the settled local-delete recovery state.",
                "Vault Sync could not settle the interrupted local deletion.");
        // Saved as committed before a restore is tried. If the run stops between the two, a later
        // one knows that the deletion went through and does not send it again.
        DesktopVaultSyncMutationIntent committed = intent;
        committed.mutation_state = QString::fromUtf8(vault_sync_intent_state_committed);
        committed.updated_at = now();
        QString error;
        if (!in_.store->save_vault_sync_mutation_intent(committed, &error))
            return fail(intent_recovery_fallback(
                error, "Could not save the replayed Vault Trash operation."));
        // If the item is wanted back, the deletion just replayed is undone at once from Vault
        // Trash, and the intent is removed at the end of that restore.
        if (restore_wanted)
            return restore_from_vault_trash(committed,
                "Vault Sync could not restore a replayed deletion whose authority changed.",
                "Could not save replayed local-delete recovery state.",
                "Could not finish replayed local-delete recovery.");
        replan_ = true;
        return true;
    }

    // The snapshot has no current entry for the object, so there is nothing to restore from. The
    // intent is kept, and the message depends on whether a tombstone explains the absence.
    if (restore_wanted) {
        return fail(tombstoned(object_id)
                ? "The locally restored path is newer than the available Vault tombstone."
                : "The Vault object needed to recover a local deletion is unavailable.");
    }
    // The item is gone on both sides, which is what the deletion wanted, so only its record is
    // left to clear.
    if (!remove_intent(intent, "Could not clear resolved local-delete recovery state."))
        return false;
    replan_ = true;
    return true;
}

} // namespace

// True for two different paths that a folder ignoring case takes for one. Identical paths give
// false, as there is no rename, and so does a policy that tells case apart.
bool vault_sync_intent_paths_case_only(
    const QString &a, const QString &b, const LocalPathPolicy &policy)
{
    if (!policy.case_insensitive || a == b)
        return false;
    // Normalizing first makes a composed and a decomposed "é" equal before case is folded. Paths
    // that differ only in that form therefore count as case-only as well.
    return a.normalized(QString::NormalizationForm_C).toCaseFolded()
        == b.normalized(QString::NormalizationForm_C).toCaseFolded();
}

// Stores positions in the two lists rather than pointers, so the index holds only as long as
// neither list is reordered or has entries inserted or removed.
QHash<QString, VaultSyncLocalNodeIndex> vault_sync_index_local_nodes(
    const QList<LocalNode> *directories, const QList<LocalNode> *files)
{
    QHash<QString, VaultSyncLocalNodeIndex> by_path;
    by_path.reserve((files ? files->size() : 0) + (directories ? directories->size() : 0));
    // Directories go in first. If a file has the same normalized path, its insert replaces the
    // directory's entry.
    for (const QList<LocalNode> *nodes : { directories, files }) {
        if (!nodes)
            continue;
        const bool folders = nodes == directories;
        for (qsizetype i = 0; i < nodes->size(); ++i) {
            const QString key = normalize_relative_path(nodes->at(i).relative_path());
            if (!key.isEmpty())
                by_path.insert(key, VaultSyncLocalNodeIndex{ folders, i });
        }
    }
    return by_path;
}

// Expects a path that is already normalized, as the keys are. The pointer returned leads into one
// of the two lists and lasts only while that list is unchanged.
const LocalNode *vault_sync_local_node_at(const QList<LocalNode> &directories,
    const QList<LocalNode> &files, const QHash<QString, VaultSyncLocalNodeIndex> &by_path,
    const QString &normalized_path)
{
    const auto found = by_path.constFind(normalized_path);
    if (found == by_path.cend())
        return nullptr;
    const QList<LocalNode> &nodes = found->directory ? directories : files;
    // The range check gives null instead of reading past the end when a list is shorter than it
    // was when the index was built.
    return found->index >= 0 && found->index < nodes.size() ? &nodes.at(found->index) : nullptr;
}

// Gives nothing both when the scan has no entry at the path and when the entry has no identity in
// number form.
std::optional<VaultSyncNativePathIdentity> VaultSyncPass::scanned_identity(
    const QString &normalized_path) const
{
    const LocalNode *node = local_node_at(normalized_path);
    return node ? node->native_identity_numbers() : std::nullopt;
}

// The run lives only for this expression, so the input does not have to outlast the call.
VaultSyncIntentRecoveryOutcome vault_sync_settle_mutation_intents(
    const VaultSyncIntentRecoveryInput &input)
{
    return IntentRecoveryRun(input).run();
}

// Gives nothing when the pass may go on to its next phase, and otherwise the result it ends with.
// The functions put in the input hold a reference to the pass and are used only during this call.
VaultSyncPhaseExit vault_sync_recover_mutation_intents(VaultSyncPass &pass)
{
    VaultSyncIntentRecoveryInput input;
    input.store = pass.store.get();
    input.sync_root_id = pass.root.sync_root_id.trimmed();
    input.root_absolute_path = pass.root_absolute_path;
    input.root_identity = pass.root_native_identity;
    input.policy = pass.policy;
    input.snapshot = &pass.snapshot;
    // When this is null, current_item() reads the items of the snapshot itself.
    input.snapshot_items = pass.remote_tree_items.get();
    input.remote_node_by_object_id
        = [&pass](const QString &object_id) { return pass.remote_node_by_object_id(object_id); };
    input.tracked_items = &pass.tracked_items;
    input.local_files = &pass.local_files;
    input.local_directories = &pass.local_dirs;
    input.restore_local_deletes = pass.context.restore_local_deletes;
    input.mutations.move_object = [&pass](const vault::VaultMoveObjectRequest &request) {
        return pass.move_object(request);
    };
    input.mutations.rename_object = [&pass](const vault::VaultRenameObjectRequest &request) {
        return pass.rename_object(request);
    };
    input.mutations.delete_object = [&pass](const vault::VaultDeleteObjectRequest &request) {
        return pass.delete_object(request);
    };
    input.mutations.restore_object = [&pass](const vault::VaultRestoreObjectRequest &request) {
        return pass.restore_object(request);
    };
    input.wait_until_allowed = [&pass] { return pass.wait_until_allowed(); };

    VaultSyncIntentRecoveryOutcome outcome = vault_sync_settle_mutation_intents(input);
    // Handed over whatever the status, failure and cancellation included. The index holds
    // positions in pass.local_dirs and pass.local_files, so those lists must keep their order from
    // here on.
    pass.local_nodes_by_path = std::move(outcome.local_nodes_by_path);
    pass.download_replacement_object_ids = std::move(outcome.download_replacement_object_ids);
    pass.pending_intent_object_ids = std::move(outcome.pending_intent_object_ids);
    switch (outcome.status) {
    case Status::Continue:
        return std::nullopt;
    case Status::Cancelled:
        return pass.cancelled_result();
    case Status::Failed:
        // Set only when a vault request was refused. Failures of the store or of a local check
        // come with a message alone.
        if (outcome.failed_request)
            pass.record_vault_failure(
                *outcome.failed_request, outcome.authorization_generation_failure);
        return pass.failed_result(outcome.message);
    case Status::Replan:
        break;
    }
    // Settled: the next pass plans from a snapshot that shows what recovery did.
    pass.recovery_settled_any = true;
    // A replan is reported as success: recovery did its work, and the result asks for another pass
    // in place of planning from the data in hand.
    pass.result.ok = true;
    pass.result.replan_requested = true;
    pass.result.entries_counted = false;
    pass.result.root = pass.root;
    pass.result.local_files = static_cast<std::int32_t>(pass.local_files.size());
    pass.result.local_dirs = static_cast<std::int32_t>(pass.local_dirs.size());
    pass.result.remote_items = static_cast<std::int32_t>(pass.remote_nodes.size());
    pass.result.watch_directories = pass.watch_directories;
    pass.result.watch_directories.removeDuplicates();
    return pass.result;
}

} // namespace vorlen::desktop::vault_sync
