/*
 * Works out which synced items an immediate deletion covers, when the server's answer proves it
 * and whether the local root is still the same folder, and keeps all of this in a job record that
 * can be stored as JSON. Requested ids are resolved to targets, each with its chain of ancestor
 * ids, and that chain is later held against the tombstones of a snapshot. A snapshot's binding and
 * its proof are separate tests, and neither calls the other. Normalization gives a job one
 * canonical form and runs on merging, writing and reading, so the other job functions can lean on
 * sorted, trimmed and folded lists. Nothing here removes a file, and the functions share no
 * mutable state.
 */
#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QJsonValue>
#include <QSet>

#include <algorithm>
#include <charconv>

namespace vorlen::desktop::vault_sync {

namespace {

// Kinds are compared in exactly this spelling, so text from elsewhere has to pass through
// lower_kind first. A folder target stands for its whole subtree, a file target for a single item.
const QString kImmediateFolderKind = QStringLiteral("folder");
const QString kImmediateFileKind = QStringLiteral("file");

// One round of the relative-path rule can leave a blank that the next trims (" ./ a"); a
// stored job must read back as itself, so rounds repeat until nothing changes.
QString stable_relative_path(const QString &path)
{
    // The loop ends only when a round returns its own input, so normalize_relative_path must
    // settle on one form and never alternate between two.
    QString current = normalize_relative_path(path);
    for (QString next = normalize_relative_path(current); next != current;
         next = normalize_relative_path(current))
        current = next;
    return current;
}

QString lower_kind(const QString &kind)
{
    return kind.trimmed().toLower();
}

// Shallower paths first, so a folder is seen before anything inside it.
void sort_targets_by_local_path(std::vector<VaultSyncImmediateTrashTarget> *targets)
{
    // The sort is stable because later steps keep the first of several equal entries: targets with
    // the same local path stay in the order they were given.
    std::stable_sort(targets->begin(), targets->end(),
        [](const VaultSyncImmediateTrashTarget &a, const VaultSyncImmediateTrashTarget &b) {
            const int depth_a = path_depth(a.local_relative_path);
            const int depth_b = path_depth(b.local_relative_path);
            if (depth_a != depth_b)
                return depth_a < depth_b;
            return a.local_relative_path < b.local_relative_path;
        });
}

// Trimmed, blanks dropped, first occurrence kept.
QStringList unique_trimmed(const QStringList &ids)
{
    // Order is part of the result: [" b", "a", "b", ""] becomes ["b", "a"]. Authority chains
    // depend on this, since the place in the list says how far up an ancestor is.
    QStringList out;
    QSet<QString> seen;
    for (const QString &id : ids) {
        const QString trimmed = id.trimmed();
        if (trimmed.isEmpty() || seen.contains(trimmed))
            continue;
        seen.insert(trimmed);
        out.append(trimmed);
    }
    return out;
}

QStringList unique_trimmed_sorted(const QStringList &ids)
{
    // For id lists used as sets, where order means nothing. Sorting makes equal sets produce equal
    // lists and thus equal JSON.
    QStringList out = unique_trimmed(ids);
    std::sort(out.begin(), out.end());
    return out;
}

QString immediate_text(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

// ---- Stored-form readers: a value of another type reads as its default ----------------------

QString json_string(const QJsonObject &object, const QString &key)
{
    return object.value(key).toString();
}

// A string of base-10 digits (a leading '-' only where signed) that fits, else 0.
template <typename Number> Number json_decimal(const QJsonObject &object, const QString &key)
{
    // 64-bit values are stored as text because a JSON number read as a double is exact only up to
    // 2^53. A real JSON number under such a key therefore reads as 0, like a missing one.
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return 0;
    // A character outside Latin-1 becomes '?', which no number holds.
    const QByteArray bytes = value.toString().toLatin1();
    Number number = 0;
    const char *last = bytes.constData() + bytes.size();
    const auto [end, ec] = std::from_chars(bytes.constData(), last, number, 10);
    // The whole text must be consumed: "12" gives 12, while "12x" stops before the x and gives 0.
    // Leading blanks, a plus sign, a minus for an unsigned type and a value out of range all give
    // 0 too.
    return !bytes.isEmpty() && ec == std::errc() && end == last ? number : 0;
}

std::uint64_t json_u64(const QJsonObject &object, const QString &key)
{
    return json_decimal<std::uint64_t>(object, key);
}

std::int64_t json_i64(const QJsonObject &object, const QString &key)
{
    return json_decimal<std::int64_t>(object, key);
}

QStringList string_list_from_json(const QJsonValue &value)
{
    // A value that is no array reads as an empty list. Elements that are no strings become empty
    // text, which unique_trimmed then drops.
    QStringList raw;
    const QJsonArray array = value.toArray();
    raw.reserve(array.size());
    for (const QJsonValue &element : array)
        raw.append(element.toString());
    return unique_trimmed(raw);
}

QJsonArray string_list_to_json(const QStringList &list)
{
    QJsonArray array;
    for (const QString &text : list)
        array.append(text);
    return array;
}

} // namespace

QString vault_sync_fallback_error(const QString &error, const QString &fallback)
{
    // Text made only of blanks counts as no error message, so the fallback is used for it as well.
    const QString trimmed = error.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

// ---- Storage and root binding ---------------------------------------------------------------

QByteArray vault_sync_immediate_trash_storage_device_id(const QString &path)
{
    // An empty answer means that no device could be named. Blank paths and paths with an embedded
    // NUL get it without a lookup, because a NUL would cut the path short in a C-style system
    // call.
    if (path.trimmed().isEmpty() || path.contains(QChar(0)))
        return QByteArray();
    return vault_sync_storage_device_id(path);
}

bool vault_sync_immediate_trash_storage_matches(const QString &path, const QByteArray &expected)
{
    // Without this test a failed lookup now would equal a failed lookup earlier, and two unknown
    // devices would pass as the same one.
    if (expected.isEmpty())
        return false;
    const QByteArray current = vault_sync_immediate_trash_storage_device_id(path);
    return current.size() == expected.size() && current == expected;
}

bool vault_sync_root_is_eligible_for_immediate_trash(const DesktopVaultSyncRoot &root)
{
    // The scope id is not required here. An empty scope is legal, and the snapshot binding check
    // then goes by the remote root id alone.
    return root.enabled && !root.sync_root_id.trimmed().isEmpty()
        && !root.workspace_id.trimmed().isEmpty() && !root.vault_id.trimmed().isEmpty()
        && !root.local_path.trimmed().isEmpty();
}

QString vault_sync_immediate_trash_root_binding_path(const QString &path)
{
    // One round can leave a blank last segment that the next trim removes; the stored form
    // must read back as itself, so rounds repeat until nothing changes.
    QString current = path;
    // For "/data/ /." the first round gives "/data/ ", the second trims and cleans that to
    // "/data", and the third changes nothing and returns it. An empty path stays empty, which the
    // job reader relies on to refuse a record without a folder.
    for (;;) {
        const QString next = QDir::cleanPath(QDir::fromNativeSeparators(current.trimmed()));
        if (next == current)
            return next;
        current = next;
    }
}

bool vault_sync_immediate_trash_root_binding_matches(
    const DesktopVaultSyncRoot &expected, const DesktopVaultSyncRoot &current)
{
    // Only the current root has to be enabled. The expected one may come from a stored job, and
    // the stored form has no enabled flag. Paths are compared as text in their binding form, so a
    // difference in letter case counts as another folder.
    return current.enabled && expected.sync_root_id.trimmed() == current.sync_root_id.trimmed()
        && expected.workspace_id.trimmed() == current.workspace_id.trimmed()
        && expected.vault_id.trimmed() == current.vault_id.trimmed()
        && expected.scope_object_id.trimmed() == current.scope_object_id.trimmed()
        && vault_sync_immediate_trash_root_binding_path(expected.local_path)
        == vault_sync_immediate_trash_root_binding_path(current.local_path);
}

// ---- Coverage and targets -------------------------------------------------------------------

DesktopVaultSyncItemCoverage vault_sync_immediate_trash_target_coverage(
    const VaultSyncImmediateTrashTarget &target)
{
    DesktopVaultSyncItemCoverage coverage;
    coverage.object_id = target.object_id;
    coverage.relative_path = target.relative_path;
    coverage.local_relative_path = target.local_relative_path;
    // The kind is compared as it stands, so the target should already be resolved or normalized:
    // "Folder" would be taken for a file here and lose its subtree.
    coverage.folder = target.object_kind == kImmediateFolderKind;
    return coverage;
}

bool vault_sync_immediate_trash_target_covers_tracking_item(
    const VaultSyncImmediateTrashTarget &target, const DesktopVaultSyncItem &item)
{
    // A folder is decided by the remote-side path alone, so an item counts as covered even when
    // its own id or parent id says nothing about the folder.
    if (target.object_kind == kImmediateFolderKind)
        return vault_sync_tracking_path_in_subtree(item.relative_path, target.relative_path);
    // A file matches by id or by path. The id still finds an item that has been renamed, and the
    // path finds one whose id differs from the target's.
    if (item.object_id.trimmed() == target.object_id.trimmed())
        return true;
    return normalize_relative_path(item.relative_path)
        == normalize_relative_path(target.relative_path);
}

bool vault_sync_immediate_trash_target_matches_activity(const VaultSyncImmediateTrashTarget &target,
    const QString &object_id, const QString &relative_path, const QString &local_relative_path)
{
    // The loose values are wrapped in a tracking item so that activity is judged by the same cover
    // rule as tracked items, and the two cannot drift apart.
    DesktopVaultSyncItem item;
    item.object_id = object_id;
    item.relative_path = relative_path;
    item.local_relative_path
        = local_relative_path.trimmed().isEmpty() ? relative_path : local_relative_path;
    return vault_sync_immediate_trash_target_covers_tracking_item(target, item);
}

VaultSyncImmediateTrashResolveResult resolve_vault_sync_immediate_trash_targets(
    const std::vector<DesktopVaultSyncItem> &items, const QStringList &requested_object_ids)
{
    VaultSyncImmediateTrashResolveResult result;

    // Maps each tracked id to its parent for the upward walk below. If an id occurs more than
    // once, the last item sets the parent, whereas the path lookup takes the first item.
    QHash<QString, QString> parent_of;
    for (const DesktopVaultSyncItem &item : items) {
        const QString id = item.object_id.trimmed();
        if (!id.isEmpty())
            parent_of.insert(id, item.parent_object_id.trimmed());
    }

    const QStringList requested = unique_trimmed(requested_object_ids);
    // With only blank ids requested, the result has neither targets nor unmapped ids, so a caller
    // has to tell this case from a successful one by itself.
    if (requested.isEmpty())
        return result;

    std::vector<VaultSyncImmediateTrashTarget> found;
    for (const QString &id : requested) {
        VaultSyncImmediateTrashTarget target;
        target.object_id = id;
        bool mapped = false;
        for (const DesktopVaultSyncItem &item : items) {
            if (item.object_id.trimmed() != id)
                continue;
            target.relative_path = normalize_relative_path(item.relative_path);
            // An item without a local path of its own lies at the same place on disk as on the
            // server.
            target.local_relative_path = item.local_relative_path.trimmed().isEmpty()
                ? normalize_relative_path(item.relative_path)
                : normalize_relative_path(item.local_relative_path);
            target.object_kind = lower_kind(item.object_kind);
            mapped = true;
            break;
        }
        if (!mapped) {
            // A folder that is not tracked itself but has tracked children.
            for (const DesktopVaultSyncItem &item : items) {
                if (item.parent_object_id.trimmed() != id)
                    continue;
                const QString child_path = normalize_relative_path(item.relative_path);
                const QString child_local = item.local_relative_path.trimmed().isEmpty()
                    ? child_path
                    : normalize_relative_path(item.local_relative_path);
                // The folder's paths are derived from its first tracked child: a child at
                // "docs/a.txt" makes the folder "docs". The local path is derived separately,
                // because the local name can differ from the remote one.
                target.relative_path = parent_relative_path(child_path);
                target.local_relative_path = parent_relative_path(child_local);
                target.object_kind = kImmediateFolderKind;
                mapped = true;
                break;
            }
        }
        // An empty path would stand for the sync root itself and must not become a target. The
        // local path must also pass the trash path rule, and a kind other than file or folder is
        // refused. Each refused id is reported as unmapped, and the remaining requests go on.
        if (!mapped || target.relative_path.isEmpty() || target.local_relative_path.isEmpty()
            || !vault_sync_safe_trash_relative_path(target.local_relative_path).has_value()
            || (target.object_kind != kImmediateFolderKind
                && target.object_kind != kImmediateFileKind)) {
            if (!result.unmapped_object_ids.contains(id))
                result.unmapped_object_ids.append(id);
            continue;
        }

        // Records the way up from the target: its own id first, then parent, grandparent and so on
        // until a parent is unknown. The seen set ends a loop in the data: if A names B and B
        // names A, the chain for A is [A, B]. A folder known only through its children gets a
        // chain with just itself.
        QSet<QString> seen;
        QString current = id;
        while (!current.isEmpty() && !seen.contains(current)) {
            seen.insert(current);
            target.authority_object_ids.append(current);
            current = parent_of.value(current).trimmed();
        }
        found.push_back(std::move(target));
    }

    // Sorting must come before the nesting test, which looks only at targets already kept: a
    // folder has to be in the result before its contents are examined.
    sort_targets_by_local_path(&found);
    for (VaultSyncImmediateTrashTarget &target : found) {
        DesktopVaultSyncItem stands_for;
        stands_for.object_id = target.object_id;
        stands_for.relative_path = target.relative_path;
        stands_for.local_relative_path = target.local_relative_path;
        // If "docs" and "docs/a.txt" are both requested, only "docs" is kept, since it takes the
        // file with it. The dropped request is not reported as unmapped. Only folders absorb
        // others here, so files are never folded into each other at this step.
        const bool nested = std::any_of(result.targets.cbegin(), result.targets.cend(),
            [&](const VaultSyncImmediateTrashTarget &kept) {
                return kept.object_kind == kImmediateFolderKind
                    && vault_sync_immediate_trash_target_covers_tracking_item(kept, stands_for);
            });
        if (!nested)
            result.targets.push_back(std::move(target));
    }
    return result;
}

// ---- Remote proof ---------------------------------------------------------------------------

bool vault_sync_immediate_trash_target_is_authoritative(
    const VaultSyncImmediateTrashTarget &target, const vault::VaultSyncSnapshotResult &snapshot)
{
    // A server that does not speak the tombstone protocol cannot prove a deletion, so its snapshot
    // is refused even when the request itself succeeded.
    if (!snapshot.ok || snapshot.tombstone_protocol_version <= 0)
        return false;

    // Everything the snapshot still shows as existing, its root included. An id in this set
    // contradicts a tombstone for the same id.
    QSet<QString> live;
    const auto add_live = [&live](const vault::VaultSyncItem &item) {
        const QString id = item.object_id.trimmed();
        if (!id.isEmpty())
            live.insert(id);
    };
    add_live(snapshot.root);
    for (const vault::VaultSyncItem &item : snapshot.items)
        add_live(item);

    const QString own_id = target.object_id.trimmed();
    // The target's own id is put in front even if the authority list lacks it, and a second
    // occurrence is dropped. Position 0 is then the target and higher positions are its ancestors,
    // nearest first.
    QStringList chain;
    chain.append(own_id);
    chain.append(target.authority_object_ids);
    chain = unique_trimmed(chain);

    bool found_valid = false;
    for (const vault::VaultSyncTombstone &tombstone : snapshot.tombstones) {
        const QString id = tombstone.object_id.trimmed();
        const qsizetype position = chain.indexOf(id);
        if (id.isEmpty() || position < 0)
            continue;
        // An ancestor can only be a folder, so its tombstone must say so. The target's own
        // tombstone must carry the kind that was resolved for it.
        const QString expected_kind
            = id == own_id ? lower_kind(target.object_kind) : kImmediateFolderKind;
        // The deletion time must be positive and no later than the snapshot: with a snapshot at
        // 100, a time of 100 is accepted, but 0 and 101 are not.
        bool valid = !live.contains(id) && lower_kind(tombstone.object_kind) == expected_kind
            && tombstone.deleted_at_epoch > 0 && tombstone.deleted_at_epoch <= snapshot.snapshot_at;
        // A deleted ancestor proves the target gone only if nothing between them is alive. With
        // the chain [f, d, p] and a tombstone for d, both f and d must be absent from the live
        // set, while p may still exist. If f is live, it has survived its former folder, for
        // example by a move, and the proof fails.
        for (qsizetype i = 0; valid && i <= position; ++i) {
            if (live.contains(chain.at(i)))
                valid = false;
        }
        // One contradictory tombstone on the chain spoils the whole proof, even when another one
        // was valid. Tombstones for ids outside the chain are passed over.
        if (!valid)
            return false;
        found_valid = true;
    }
    // Being absent from the snapshot is not enough: without a matching tombstone the answer stays
    // false.
    return found_valid;
}

bool vault_sync_immediate_trash_snapshot_matches_binding(
    const VaultSyncImmediateTrashContext &context, const vault::VaultSyncSnapshotResult &snapshot,
    const vault::VaultSyncSnapshotResult *previous, QString *error)
{
    const QString vault_id = context.root.vault_id.trimmed();
    const QString root_scope = context.root.scope_object_id.trimmed();
    const QString remote_root = context.remote_root_object_id.trimmed();
    const QString snapshot_vault = snapshot.vault_id.trimmed();
    const QString snapshot_scope = snapshot.scope_object_id.trimmed();
    const QString snapshot_root = snapshot.root_object_id.trimmed();

    // The snapshot must speak for the very vault and folder the job was bound to: its scope id,
    // its root id and the id of its root item all have to equal the remote root. A scope set on
    // the local root must agree too, and an empty one is skipped.
    bool matches = !vault_id.isEmpty() && vault_id == snapshot_vault
        && snapshot_scope == remote_root && (root_scope.isEmpty() || root_scope == remote_root)
        && !snapshot_root.isEmpty() && !remote_root.isEmpty() && snapshot_root == remote_root
        && snapshot.root.object_id.trimmed() == snapshot_root
        && lower_kind(snapshot.root.object_kind) == kImmediateFolderKind
        && snapshot.snapshot_at > 0;
    // A follow-up snapshot must describe the same tree and must not be older than the one before.
    // After a snapshot at 100, another at 100 passes and one at 99 is refused as stale.
    if (matches && previous) {
        matches = snapshot_vault == previous->vault_id.trimmed()
            && snapshot_root == previous->root_object_id.trimmed()
            && snapshot_scope == previous->scope_object_id.trimmed()
            && snapshot.snapshot_at >= previous->snapshot_at;
    }
    if (matches) {
        // Clears a message left from an earlier attempt, so that a caller who reuses the string
        // does not report it after a success.
        if (error && !error->isEmpty())
            error->clear();
        return true;
    }
    if (error)
        *error
            = immediate_text("The Vault server returned a stale or mismatched deletion snapshot.");
    return false;
}

QString vault_sync_immediate_trash_snapshot_error(
    const vault::VaultSyncSnapshotResult &snapshot, const QString &fallback)
{
    // This case comes first because the request succeeded, so the snapshot need not carry an error
    // text that would explain the refusal.
    if (snapshot.ok && snapshot.tombstone_protocol_version <= 0)
        return immediate_text(
            "The Vault server did not provide authoritative deletion tombstones.");
    const QString message = snapshot.error.trimmed();
    return message.isEmpty() ? fallback : message;
}

// ---- The job record -------------------------------------------------------------------------

void normalize_vault_sync_immediate_trash_job(VaultSyncImmediateTrashJob *job)
{
    if (!job)
        return;
    // From here on the job is rewritten in place. A second run should change nothing, because jobs
    // are normalized again whenever they are merged, written or read.
    DesktopVaultSyncRoot &root = job->root;
    root.sync_root_id = root.sync_root_id.trimmed();
    root.workspace_id = root.workspace_id.trimmed();
    root.vault_id = root.vault_id.trimmed();
    root.scope_object_id = root.scope_object_id.trimmed();
    root.local_path = vault_sync_immediate_trash_root_binding_path(root.local_path);
    job->state_database_path
        = vault_sync_immediate_trash_root_binding_path(job->state_database_path);
    job->batch_id = job->batch_id.trimmed();
    job->remote_root_object_id = job->remote_root_object_id.trimmed();

    job->requested_object_ids = unique_trimmed_sorted(job->requested_object_ids);
    // The protected ids grow to hold the requested ids and, further down, the whole chain of each
    // target. Ids that were already protected are never removed.
    QStringList protected_ids = job->protected_object_ids;
    protected_ids.append(job->requested_object_ids);
    protected_ids = unique_trimmed_sorted(protected_ids);

    std::vector<VaultSyncImmediateTrashTarget> sorted = std::move(job->targets);
    sort_targets_by_local_path(&sorted);
    std::vector<VaultSyncImmediateTrashTarget> kept;
    for (VaultSyncImmediateTrashTarget &target : sorted) {
        target.object_id = target.object_id.trimmed();
        target.relative_path = stable_relative_path(target.relative_path);
        target.local_relative_path = stable_relative_path(target.local_relative_path);
        target.object_kind = lower_kind(target.object_kind);
        QStringList authority = target.authority_object_ids;
        // Puts the target's own id at the front of its chain. On a repeated run the older copy is
        // dropped as a duplicate, so the chain does not grow.
        authority.prepend(target.object_id);
        target.authority_object_ids = unique_trimmed(authority);
        // This happens before the target can be absorbed, so the ids of a dropped target and of
        // its ancestors remain protected.
        protected_ids.append(target.authority_object_ids);

        // Folds more than the resolver does: a target goes when its id is already kept or when any
        // kept target, file or folder, covers it. Merged jobs need this, since both may name the
        // same file.
        const bool absorbed
            = std::any_of(kept.cbegin(), kept.cend(), [&](const VaultSyncImmediateTrashTarget &k) {
                  return k.object_id == target.object_id
                      || vault_sync_immediate_trash_target_matches_activity(
                          k, target.object_id, target.relative_path, target.local_relative_path);
              });
        if (!absorbed)
            kept.push_back(std::move(target));
    }
    job->targets = std::move(kept);
    job->protected_object_ids = unique_trimmed_sorted(protected_ids);

    std::vector<DesktopVaultSyncItem> items;
    QSet<QString> taken;
    for (DesktopVaultSyncItem &item : job->captured_tracking_items) {
        item.sync_root_id = item.sync_root_id.trimmed();
        item.relative_path = stable_relative_path(item.relative_path);
        // The fallback uses the relative path just normalized above, so both paths end up in the
        // stable form.
        const QString local = item.local_relative_path.trimmed();
        item.local_relative_path
            = stable_relative_path(local.isEmpty() ? item.relative_path : local);
        // One tracking item is kept for each relative path, and the first one wins. Items without
        // a path are dropped because nothing could identify them later.
        if (item.relative_path.isEmpty() || taken.contains(item.relative_path))
            continue;
        taken.insert(item.relative_path);
        items.push_back(std::move(item));
    }
    job->captured_tracking_items = std::move(items);
}

bool vault_sync_immediate_trash_same_binding(
    const VaultSyncImmediateTrashJob &a, const VaultSyncImmediateTrashJob &b)
{
    if (a.root.sync_root_id.trimmed() != b.root.sync_root_id.trimmed()
        || a.root.workspace_id.trimmed() != b.root.workspace_id.trimmed()
        || a.root.vault_id.trimmed() != b.root.vault_id.trimmed()
        || a.root.scope_object_id.trimmed() != b.root.scope_object_id.trimmed())
        return false;
    if (vault_sync_immediate_trash_root_binding_path(a.root.local_path)
            != vault_sync_immediate_trash_root_binding_path(b.root.local_path)
        || vault_sync_immediate_trash_root_binding_path(a.state_database_path)
            != vault_sync_immediate_trash_root_binding_path(b.state_database_path))
        return false;
    // The bytes are compared as they are, and two empty ids count as equal. A caller that needs a
    // known device has to test for that itself.
    if (a.storage_device_id != b.storage_device_id)
        return false;
    // One side having an identity and the other none is a mismatch. Testing this first also makes
    // it certain that b's identity exists when it is read.
    if (a.root_identity.has_value() != b.root_identity.has_value()
        || (a.root_identity && !(*a.root_identity == *b.root_identity)))
        return false;
    if (a.remote_root_object_id.trimmed() != b.remote_root_object_id.trimmed())
        return false;
    if (a.require_remote_authority != b.require_remote_authority)
        return false;
    // The connection settings belong to the binding, so a job made under another session cookie is
    // not the same, even for the same folder and vault.
    return a.client_config.api_base_url == b.client_config.api_base_url
        && a.client_config.session_cookie == b.client_config.session_cookie
        && a.client_config.timeout_ms == b.client_config.timeout_ms;
}

bool vault_sync_immediate_trash_binding_is_current(
    const VaultSyncImmediateTrashJob &job, const DesktopVaultSyncRoot &root)
{
    // Builds the job that the given root would produce now. Fields the root cannot answer are
    // copied from the job and so compare equal; the device id and folder identity are looked up
    // afresh. A different folder put at the same path is noticed this way.
    VaultSyncImmediateTrashJob expected;
    expected.root = root;
    expected.state_database_path = job.state_database_path;
    expected.remote_root_object_id = job.remote_root_object_id;
    expected.client_config = job.client_config;
    expected.require_remote_authority = job.require_remote_authority;
    expected.storage_device_id = vault_sync_immediate_trash_storage_device_id(root.local_path);
    expected.root_identity = vault_sync_native_path_identity(root.local_path);

    // The job must hold a device id and an identity of its own. The comparison below accepts two
    // missing values as equal, so without these tests a failed lookup could pass as an unchanged
    // root.
    return vault_sync_root_is_eligible_for_immediate_trash(root) && !job.storage_device_id.isEmpty()
        && job.root_identity.has_value()
        && vault_sync_immediate_trash_root_binding_matches(job.root, root)
        && vault_sync_immediate_trash_same_binding(job, expected);
}

void merge_vault_sync_immediate_trash_jobs(
    VaultSyncImmediateTrashJob *into, VaultSyncImmediateTrashJob other)
{
    // Jobs with different bindings are left apart, and the second one is discarded without any
    // signal. A caller that must not lose it has to compare the bindings beforehand.
    if (!into || !vault_sync_immediate_trash_same_binding(*into, other))
        return;
    // The larger value wins for both the retry count and the earliest start, so merging never
    // shortens a wait: counts of 2 and 5 give 5. The batch id stays that of the receiving job.
    into->retry_count = std::max(into->retry_count, other.retry_count);
    into->not_before_epoch_ms = std::max(into->not_before_epoch_ms, other.not_before_epoch_ms);
    into->requested_object_ids.append(other.requested_object_ids);
    into->protected_object_ids.append(other.protected_object_ids);
    for (DesktopVaultSyncItem &item : other.captured_tracking_items)
        into->captured_tracking_items.push_back(std::move(item));
    for (VaultSyncImmediateTrashTarget &target : other.targets)
        into->targets.push_back(std::move(target));
    // The lists were only appended, so this call has to follow to sort them and fold duplicates.
    // The receiving job's tracking items stand first and therefore win over the other job's items
    // at the same path.
    normalize_vault_sync_immediate_trash_job(into);
}

QJsonObject vault_sync_immediate_trash_job_to_safe_json(const VaultSyncImmediateTrashJob &job)
{
    // Works on a copy so that the caller's job stays as it is. The client settings, session cookie
    // included, and the state database path are not written.
    VaultSyncImmediateTrashJob canonical = job;
    normalize_vault_sync_immediate_trash_job(&canonical);

    QJsonObject root;
    root.insert(QStringLiteral("sync_root_id"), canonical.root.sync_root_id);
    root.insert(QStringLiteral("workspace_id"), canonical.root.workspace_id);
    root.insert(QStringLiteral("vault_id"), canonical.root.vault_id);
    root.insert(QStringLiteral("scope_object_id"), canonical.root.scope_object_id);
    root.insert(QStringLiteral("local_path"), canonical.root.local_path);

    QJsonArray targets;
    for (const VaultSyncImmediateTrashTarget &target : canonical.targets) {
        QJsonObject object;
        object.insert(QStringLiteral("object_id"), target.object_id);
        object.insert(QStringLiteral("relative_path"), target.relative_path);
        object.insert(QStringLiteral("local_relative_path"), target.local_relative_path);
        object.insert(QStringLiteral("object_kind"), target.object_kind);
        object.insert(QStringLiteral("authority_object_ids"),
            string_list_to_json(target.authority_object_ids));
        targets.append(object);
    }

    QJsonArray items;
    for (const DesktopVaultSyncItem &item : canonical.captured_tracking_items) {
        QJsonObject object;
        object.insert(QStringLiteral("sync_root_id"), item.sync_root_id);
        object.insert(QStringLiteral("relative_path"), item.relative_path);
        object.insert(QStringLiteral("local_relative_path"), item.local_relative_path);
        object.insert(QStringLiteral("object_id"), item.object_id);
        object.insert(QStringLiteral("parent_object_id"), item.parent_object_id);
        object.insert(QStringLiteral("object_kind"), item.object_kind);
        object.insert(QStringLiteral("local_fingerprint"), item.local_fingerprint);
        // The 64-bit fields are written as decimal text to match the reader, which takes nothing
        // else for them. The two version counters below are plain JSON numbers.
        object.insert(QStringLiteral("local_size"), QString::number(item.local_size));
        object.insert(
            QStringLiteral("local_last_modified_ms"), QString::number(item.local_last_modified_ms));
        object.insert(QStringLiteral("updated_at"), QString::number(item.updated_at));
        object.insert(QStringLiteral("object_version"), item.object_version);
        object.insert(QStringLiteral("metadata_generation"), item.metadata_generation);
        object.insert(QStringLiteral("deleted"), item.deleted);
        object.insert(QStringLiteral("conflict"), item.conflict);
        items.append(object);
    }

    QJsonObject object;
    object.insert(QStringLiteral("schema_version"), 1);
    object.insert(QStringLiteral("root"), root);
    object.insert(QStringLiteral("batch_id"), canonical.batch_id);
    // The device id is raw bytes, which a JSON string cannot hold unchanged, hence the Base64
    // form.
    object.insert(QStringLiteral("storage_device_id_b64"),
        QString::fromLatin1(canonical.storage_device_id.toBase64()));
    object.insert(QStringLiteral("remote_root_object_id"), canonical.remote_root_object_id);
    object.insert(QStringLiteral("require_remote_authority"), canonical.require_remote_authority);
    object.insert(QStringLiteral("retry_count"), canonical.retry_count);
    object.insert(
        QStringLiteral("not_before_epoch_ms"), QString::number(canonical.not_before_epoch_ms));
    object.insert(QStringLiteral("requested_object_ids"),
        string_list_to_json(canonical.requested_object_ids));
    object.insert(QStringLiteral("protected_object_ids"),
        string_list_to_json(canonical.protected_object_ids));
    object.insert(QStringLiteral("targets"), targets);
    object.insert(QStringLiteral("captured_tracking_items"), items);
    // A job without an identity can still be written, but the reader will refuse it, because the
    // folder could not be recognized again.
    if (canonical.root_identity) {
        QJsonObject identity;
        identity.insert(
            QStringLiteral("volume_id"), QString::number(canonical.root_identity->volume_id));
        identity.insert(QStringLiteral("object_id_high"),
            QString::number(canonical.root_identity->object_id_high));
        identity.insert(QStringLiteral("object_id_low"),
            QString::number(canonical.root_identity->object_id_low));
        object.insert(QStringLiteral("root_identity"), identity);
    }
    return object;
}

std::optional<VaultSyncImmediateTrashJob> vault_sync_immediate_trash_job_from_safe_json(
    const QJsonObject &object)
{
    // Any other version, a missing one or a value that is no number refuses the whole record. The
    // writer's number has to change together with this test.
    if (object.value(QStringLiteral("schema_version")).toInt(0) != 1)
        return std::nullopt;

    // The state database path and client settings are absent from the stored form and keep their
    // defaults here. They must be filled in before the job is compared with a live one, because
    // both are part of the binding.
    VaultSyncImmediateTrashJob job;
    const QJsonObject root = object.value(QStringLiteral("root")).toObject();
    job.root.sync_root_id = json_string(root, QStringLiteral("sync_root_id"));
    job.root.workspace_id = json_string(root, QStringLiteral("workspace_id"));
    job.root.vault_id = json_string(root, QStringLiteral("vault_id"));
    job.root.scope_object_id = json_string(root, QStringLiteral("scope_object_id"));
    job.root.local_path = json_string(root, QStringLiteral("local_path"));
    job.batch_id = json_string(object, QStringLiteral("batch_id"));
    job.storage_device_id = QByteArray::fromBase64(
        json_string(object, QStringLiteral("storage_device_id_b64")).toLatin1());
    job.remote_root_object_id = json_string(object, QStringLiteral("remote_root_object_id"));

    const QJsonObject identity = object.value(QStringLiteral("root_identity")).toObject();
    // A missing or empty identity object leaves the field unset, and the final check then refuses
    // the job.
    if (!identity.isEmpty()) {
        VaultSyncNativePathIdentity value;
        value.volume_id = json_u64(identity, QStringLiteral("volume_id"));
        value.object_id_high = json_u64(identity, QStringLiteral("object_id_high"));
        value.object_id_low = json_u64(identity, QStringLiteral("object_id_low"));
        job.root_identity = value;
    }

    const QJsonValue authority = object.value(QStringLiteral("require_remote_authority"));
    // Only a stored boolean false lifts the need for remote proof. A missing value or one of
    // another type reads as true, the stricter choice.
    job.require_remote_authority = authority.isBool() ? authority.toBool() : true;
    // A negative count is raised to 0, and a value that is no number reads as 0.
    job.retry_count = std::max(0, object.value(QStringLiteral("retry_count")).toInt(0));
    job.not_before_epoch_ms = json_i64(object, QStringLiteral("not_before_epoch_ms"));
    job.requested_object_ids
        = string_list_from_json(object.value(QStringLiteral("requested_object_ids")));
    job.protected_object_ids
        = string_list_from_json(object.value(QStringLiteral("protected_object_ids")));

    for (const QJsonValue &value : object.value(QStringLiteral("targets")).toArray()) {
        const QJsonObject element = value.toObject();
        VaultSyncImmediateTrashTarget target;
        target.object_id = json_string(element, QStringLiteral("object_id"));
        target.relative_path = json_string(element, QStringLiteral("relative_path"));
        target.local_relative_path = json_string(element, QStringLiteral("local_relative_path"));
        target.object_kind = json_string(element, QStringLiteral("object_kind"));
        target.authority_object_ids
            = string_list_from_json(element.value(QStringLiteral("authority_object_ids")));
        job.targets.push_back(std::move(target));
    }

    for (const QJsonValue &value :
        object.value(QStringLiteral("captured_tracking_items")).toArray()) {
        const QJsonObject element = value.toObject();
        DesktopVaultSyncItem item;
        item.sync_root_id = json_string(element, QStringLiteral("sync_root_id"));
        item.relative_path = json_string(element, QStringLiteral("relative_path"));
        item.local_relative_path = json_string(element, QStringLiteral("local_relative_path"));
        item.object_id = json_string(element, QStringLiteral("object_id"));
        item.parent_object_id = json_string(element, QStringLiteral("parent_object_id"));
        item.object_kind = json_string(element, QStringLiteral("object_kind"));
        item.local_fingerprint = json_string(element, QStringLiteral("local_fingerprint"));
        item.local_size = json_i64(element, QStringLiteral("local_size"));
        item.local_last_modified_ms = json_i64(element, QStringLiteral("local_last_modified_ms"));
        item.updated_at = json_i64(element, QStringLiteral("updated_at"));
        // Both version counters fall back to 1, not 0, when they are missing or no numbers.
        item.object_version = element.value(QStringLiteral("object_version")).toInt(1);
        item.metadata_generation = element.value(QStringLiteral("metadata_generation")).toInt(1);
        item.deleted = element.value(QStringLiteral("deleted")).toBool(false);
        item.conflict = element.value(QStringLiteral("conflict")).toBool(false);
        job.captured_tracking_items.push_back(std::move(item));
    }

    // Normalizing has to come before the required fields are tested: an id of only blanks becomes
    // empty here and is then caught below.
    normalize_vault_sync_immediate_trash_job(&job);
    // Without these fields the job could not be tied to its root, storage or remote folder again.
    // Targets are not required, so a job whose requested ids led to no target still loads.
    if (job.root.sync_root_id.isEmpty() || job.root.workspace_id.isEmpty()
        || job.root.vault_id.isEmpty() || job.root.local_path.isEmpty()
        || job.storage_device_id.isEmpty() || !job.root_identity
        || job.remote_root_object_id.isEmpty() || job.requested_object_ids.isEmpty())
        return std::nullopt;
    return job;
}

QJsonArray vault_sync_immediate_trash_jobs_to_safe_json(
    const std::vector<VaultSyncImmediateTrashJob> &jobs)
{
    QJsonArray array;
    for (const VaultSyncImmediateTrashJob &job : jobs)
        array.append(vault_sync_immediate_trash_job_to_safe_json(job));
    return array;
}

std::vector<VaultSyncImmediateTrashJob> vault_sync_immediate_trash_jobs_from_safe_json(
    const QJsonArray &array)
{
    std::vector<VaultSyncImmediateTrashJob> jobs;
    // An entry that cannot be read is skipped and the others still load, so the result can be
    // shorter than the array. An element that is no object reads as an empty one and fails the
    // version test.
    for (const QJsonValue &value : array) {
        if (std::optional<VaultSyncImmediateTrashJob> job
            = vault_sync_immediate_trash_job_from_safe_json(value.toObject()))
            jobs.push_back(std::move(*job));
    }
    return jobs;
}

QString vault_sync_immediate_trash_jobs_setting_key(const QString &account_guid)
{
    // Each account has its own stored list. The account id goes into the key unchanged, so reading
    // and writing must use the same spelling, blanks and letter case included.
    return QStringLiteral("vault_sync_immediate_trash_jobs:%1").arg(account_guid);
}

} // namespace vorlen::desktop::vault_sync
