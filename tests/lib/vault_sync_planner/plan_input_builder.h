/*
 * Turns short chained calls into a planner input, and a plan back into text that can be compared
 * line by line. Local nodes are finished as they are added, while vault entries, tracking rows and
 * tombstones wait in lists until build(), because their parent ids can depend on folders added
 * later. The fixed root, stamp and times serve both halves: the builder puts them into the input,
 * and the text side folds them into short marks. run_through stops the planner after a chosen
 * stage, and describe_stage_plan prints what that stage has left behind.
 */
#pragma once

// PlanInputBuilder: a synchronised folder described as a tree (local scan, vault tree, tracking
// rows), turned into the planner's input with the ids, parents, names, fingerprints and absolute
// paths the pass would fill. Folder and file ids are "id:<vault path>" unless given; the vault
// root is "root-folder". describe_plan renders a whole plan as text lines, one per action, with
// every field that is set, so tables compare plans whole.

#include "vault_sync_planner/vault_sync_planner.h"
#include "vault_sync_planner/vault_sync_planner_p.h"

#include <QStringList>

#include <algorithm>

#include <cstdint>
#include <functional>
#include <optional>

namespace vorlen::desktop::vault_sync::vault_sync_planner_testing {

inline const QString kRootPath = QStringLiteral("/sync/root");
inline const QString kRootId = QStringLiteral("root-1");
inline const QString kRemoteRootId = QStringLiteral("root-folder");
inline const QString kStamp = QStringLiteral("20261228-010203");
// One fixed moment in both units, so plans do not depend on the clock. kNowMs must stay derived
// from kNowSeconds (1'800'000'000 gives 1'800'000'000'000), since time_text recognises either one
// by exact value.
inline constexpr std::int64_t kNowSeconds = 1'800'000'000;
inline constexpr std::int64_t kNowMs = kNowSeconds * 1000;

// Vault nodes, tracking rows and tombstones that give no id all come here, so entries for one path
// share an id without the table spelling it out: "docs/a.txt" becomes "id:docs/a.txt" on each
// side.
inline QString default_id(const QString &path)
{
    return QStringLiteral("id:") + normalize_relative_path(path);
}

// Each call appends and returns the builder. Sides may be described in any order, a child even
// before its folder, but entries of one kind keep their call order. Nothing checks that parents
// exist or that a path is added only once.
class PlanInputBuilder
{
public:
    PlanInputBuilder()
    {
        input_.sync_root_id = kRootId;
        input_.local_root_path = kRootPath;
        input_.remote_root_object_id = kRemoteRootId;
        input_.batch_stamp = kStamp;
        input_.now_seconds = kNowSeconds;
        input_.now_ms = kNowMs;
        // What a pass holds after the snapshot's checks.
        input_.tombstone_protocol_version = 1;
        input_.mutation_protocol_version = 2;
    }

    // ---- the local scan ----
    PlanInputBuilder &local_dir(const QString &path, const QString &identity = {})
    {
        LocalNode node = local_node(path);
        node.is_directory = true;
        // Must match the constant build() writes into folder rows, or a folder in step would show
        // two different fingerprints.
        node.set_fingerprint(QStringLiteral("dir"));
        node.set_native_identity(identity);
        input_.local_directories.append(node);
        return *this;
    }
    PlanInputBuilder &local_file(const QString &path, std::int64_t size = 3, std::int64_t modified_ms = 1000,
                                 const QString &identity = {})
    {
        LocalNode node = local_node(path);
        node.size = size;
        node.last_modified_ms = modified_ms;
        // The fingerprint is computed here, once. A later with() that changes only size or
        // last_modified_ms leaves the old fingerprint in place, so such a change has to set it
        // again as well.
        node.set_fingerprint(local_fingerprint(size, modified_ms));
        node.set_native_identity(identity);
        input_.local_files.append(node);
        return *this;
    }

    // ---- the vault tree ----
    PlanInputBuilder &remote_folder(const QString &path, const QString &id = {})
    {
        remote_.append(Remote{path, id, true, 0, 1});
        return *this;
    }
    // The version defaults to 1, as in tracked_file. Passing 2 here and leaving the row alone
    // gives a vault file one version ahead of what the last pass saved.
    PlanInputBuilder &remote_file(const QString &path, std::int64_t size = 3, int version = 1,
                                  const QString &id = {})
    {
        remote_.append(Remote{path, id, false, size, version});
        return *this;
    }

    // ---- the tracking rows the last pass saved ----
    PlanInputBuilder &tracked_folder(const QString &path, const QString &identity = {},
                                     const QString &id = {})
    {
        tracked_.append(Tracked{path, id, true, 0, 0, 1, identity});
        return *this;
    }
    // Size and time are what the row remembers, not what is on disk. With local_file("a.txt", 5,
    // 2000) beside tracked_file("a.txt"), the row's fingerprint comes from 3 and 1000 and the
    // node's from 5 and 2000.
    PlanInputBuilder &tracked_file(const QString &path, std::int64_t size = 3, std::int64_t modified_ms = 1000,
                                   int version = 1, const QString &id = {}, const QString &identity = {})
    {
        tracked_.append(Tracked{path, id, false, size, modified_ms, version, identity});
        return *this;
    }

    // ---- all three sides in step ----
    PlanInputBuilder &synced_folder(const QString &path, const QString &identity = {})
    {
        return local_dir(path, identity).remote_folder(path).tracked_folder(path, identity);
    }
    PlanInputBuilder &synced_file(const QString &path, std::int64_t size = 3, std::int64_t modified_ms = 1000,
                                  const QString &identity = {})
    {
        // The same size and time go to the local node and the row, so both fingerprints come out
        // equal. The empty id makes the row fall back to default_id, the id the vault file gets
        // too, and version 1 matches remote_file's default.
        return local_file(path, size, modified_ms, identity)
            .remote_file(path, size)
            .tracked_file(path, size, modified_ms, 1, {}, identity);
    }

    // ---- what the vault deleted ----
    PlanInputBuilder &tombstone(const QString &kind, const QString &path, const QString &id = {},
                                const QString &local_path = {})
    {
        RemoteTombstone entry;
        // A tracked item that was given its own id needs that id passed here as well. Otherwise
        // the tombstone carries the path-based default and the two ids differ.
        entry.tombstone.object_id = id.isEmpty() ? default_id(path) : id;
        entry.tombstone.object_kind = kind;
        entry.name = file_name(path);
        entry.relative_path = path;
        // Pass a local path only when the name on disk differs from the vault path; left empty,
        // both are the same.
        entry.local_relative_path = local_path.isEmpty() ? path : local_path;
        tombstones_.append(entry);
        return *this;
    }

    // Anything the tree does not say: flags, sets, or a row or node changed after the fact.
    PlanInputBuilder &with(const std::function<void(PlanInput &)> &change)
    {
        changes_.append(change);
        return *this;
    }

    // Works on a copy of the base input and changes no member, so one builder can be built more
    // than once, or extended between builds. Each build runs the with() changes again on a fresh
    // input.
    [[nodiscard]] PlanInput build() const
    {
        PlanInput input = input_;
        // Collected before any entry is filled, so a child finds its folder's id whatever the
        // order of the calls.
        const QHash<QString, QString> given_ids = given_folder_ids();
        for (const Remote &remote : remote_) {
            RemoteNode node;
            node.item.edit().object_id = remote.id.isEmpty() ? default_id(remote.path) : remote.id;
            node.item.edit().parent_object_id = parent_id(given_ids, remote.path);
            node.item.edit().object_kind
                = remote.folder ? QStringLiteral("folder") : QStringLiteral("file");
            node.item.edit().plain_byte_size = remote.size;
            node.item.edit().object_version = remote.version;
            node.name = file_name(remote.path);
            node.relative_path = remote.path;
            // The key is the path exactly as the table spelled it, whereas ids and parents are
            // worked out from the normalised path.
            input.remote_nodes.insert(remote.path, node);
            if (remote.folder) {
                input.remote_folder_ids.insert(remote.path, node.item->object_id);
            }
        }
        // The empty path stands for the vault root. Without this entry, looking up the parent
        // folder of a top-level item would find no id.
        input.remote_folder_ids.insert(QString(), kRemoteRootId);
        for (const Tracked &tracked : tracked_) {
            DesktopVaultSyncItem row;
            row.sync_root_id = kRootId;
            row.relative_path = tracked.path;
            // Rows start with the same path on both sides. A case where the local name differs
            // from the vault's has to change this through with().
            row.local_relative_path = tracked.path;
            row.object_id = tracked.id.isEmpty() ? default_id(tracked.path) : tracked.id;
            row.parent_object_id = parent_id(given_ids, tracked.path);
            row.object_kind = tracked.folder ? QStringLiteral("folder") : QStringLiteral("file");
            // Files go through the same local_fingerprint as local_file, so an equal size and time
            // is enough to make the row and the scanned node agree.
            row.local_fingerprint = tracked.folder ? QStringLiteral("dir")
                                                   : local_fingerprint(tracked.size, tracked.modified_ms);
            row.local_native_identity = tracked.identity;
            row.local_size = tracked.size;
            row.local_last_modified_ms = tracked.modified_ms;
            row.object_version = tracked.version;
            // An hour before the pass, so a row carried over prints updated=1799996400, while one
            // stamped with the pass's time prints updated=NOW.
            row.updated_at = kNowSeconds - 3600;
            input.tracked_items.append(row);
        }
        for (const RemoteTombstone &entry : tombstones_) {
            RemoteTombstone copy = entry;
            // Filled in here rather than in tombstone(), because the parent folder's id may be
            // given by a later call.
            copy.tombstone.parent_object_id = parent_id(given_ids, entry.relative_path);
            input.tombstones.append(copy);
        }
        // Runs last and in call order, so a change sees the finished nodes, rows and tombstones,
        // and can override anything set above. A change that looks for a row by path would find
        // nothing if it ran earlier.
        for (const auto &change : changes_) {
            change(input);
        }
        return input;
    }

private:
    struct Remote
    {
        QString path;
        QString id;
        bool folder = false;
        std::int64_t size = 0;
        int version = 1;
    };
    struct Tracked
    {
        QString path;
        QString id;
        bool folder = false;
        std::int64_t size = 0;
        std::int64_t modified_ms = 0;
        int version = 1;
        QString identity;
    };

    static LocalNode local_node(const QString &path)
    {
        LocalNode node;
        node.set_relative_path(path);
        const QString parent = parent_relative_path(path);
        // "docs/a.txt" gets the folder "/sync/root/docs", and a top-level "a.txt" gets the root
        // itself, without a trailing slash.
        node.set_folder_path(parent.isEmpty() ? kRootPath : kRootPath + u'/' + parent);
        node.set_name(file_name(path));
        return node;
    }

    // Folder path to the id the tree gave it: vault folders first, then tracked ones.
    [[nodiscard]] QHash<QString, QString> given_folder_ids() const
    {
        QHash<QString, QString> ids;
        for (const Tracked &tracked : tracked_) {
            if (tracked.folder && !tracked.id.isEmpty()) {
                ids.insert(normalize_relative_path(tracked.path), tracked.id);
            }
        }
        // This loop must come second: insert replaces the value of an existing key, so when a
        // folder has "old" in its tracked row and "new" in the vault, children on both sides get
        // "new" as their parent.
        for (const Remote &remote : remote_) {
            if (remote.folder && !remote.id.isEmpty()) {
                ids.insert(normalize_relative_path(remote.path), remote.id);
            }
        }
        return ids;
    }

    // The vault folder at the parent path, by the id the tree gave it.
    [[nodiscard]] static QString parent_id(const QHash<QString, QString> &given_ids, const QString &path)
    {
        const QString parent = parent_relative_path(normalize_relative_path(path));
        if (parent.isEmpty()) {
            return kRemoteRootId;
        }
        // A folder with no given id is not in the map and falls back to its default: "docs/a.txt"
        // gets "id:docs", even when the tree never mentions "docs".
        return given_ids.value(parent, default_id(parent));
    }

    PlanInput input_;
    QList<Remote> remote_;
    QList<Tracked> tracked_;
    QList<RemoteTombstone> tombstones_;
    QList<std::function<void(PlanInput &)>> changes_;
};

// ---- plans as text ------------------------------------------------------------------------------

inline QString kind_name(ActionKind kind)
{
    // There is no default label, so a compiler that warns about unhandled enum values can point
    // out a new kind. Until it is named here, the line below prints its number.
    switch (kind) {
    case ActionKind::CreateLocalDirectory: return QStringLiteral("CreateLocalDirectory");
    case ActionKind::CreateRemoteFolder: return QStringLiteral("CreateRemoteFolder");
    case ActionKind::DeleteRemote: return QStringLiteral("DeleteRemote");
    case ActionKind::RenameRemote: return QStringLiteral("RenameRemote");
    case ActionKind::MoveRemote: return QStringLiteral("MoveRemote");
    case ActionKind::SaveTracking: return QStringLiteral("SaveTracking");
    case ActionKind::Upload: return QStringLiteral("Upload");
    case ActionKind::Download: return QStringLiteral("Download");
    case ActionKind::RelocateLocal: return QStringLiteral("RelocateLocal");
    case ActionKind::TrashLocalFile: return QStringLiteral("TrashLocalFile");
    case ActionKind::TrashLocalTree: return QStringLiteral("TrashLocalTree");
    case ActionKind::Skip: return QStringLiteral("Skip");
    }
    return QStringLiteral("Kind(%1)").arg(int(kind));
}

// The root folder reads "@", the batch stamp "S", the pass's time "NOW" (seconds) and "NOWMS".
inline QString short_text(QString text)
{
    // Only a leading root is folded, so "/sync/root/docs" reads "@/docs". The stamp is replaced
    // wherever it occurs, as it can sit in the middle of a file name.
    if (text.startsWith(kRootPath)) {
        text = u'@' + text.mid(kRootPath.size());
    }
    text.replace(kStamp, QStringLiteral("S"));
    return text;
}

inline QString time_text(std::int64_t value)
{
    // Only exact matches get a mark. A time one second off prints as digits, so a wrong stamp
    // shows up in the comparison.
    if (value == kNowSeconds) {
        return QStringLiteral("NOW");
    }
    if (value == kNowMs) {
        return QStringLiteral("NOWMS");
    }
    return QString::number(value);
}

inline void add_text(QStringList &parts, const char *key, const QString &value)
{
    // Empty values are dropped, so a key missing from an expected line is itself a check that the
    // field is empty.
    if (!value.isEmpty()) {
        parts.append(QString::fromLatin1(key) + u'=' + short_text(value));
    }
}

// Every field that differs from a default row.
inline QString describe_row(const DesktopVaultSyncItem &row)
{
    // Numbers are compared with a default row instead of zero, so the text stays short even where
    // a field's default is something else.
    const DesktopVaultSyncItem none;
    QStringList parts;
    add_text(parts, "root", row.sync_root_id);
    add_text(parts, "path", row.relative_path);
    add_text(parts, "local", row.local_relative_path);
    add_text(parts, "id", row.object_id);
    add_text(parts, "parent", row.parent_object_id);
    add_text(parts, "kind", row.object_kind);
    add_text(parts, "fp", row.local_fingerprint);
    add_text(parts, "ident", row.local_native_identity);
    if (row.local_size != none.local_size) {
        parts.append(QStringLiteral("size=%1").arg(row.local_size));
    }
    if (row.local_last_modified_ms != none.local_last_modified_ms) {
        parts.append(QStringLiteral("mtime=%1").arg(row.local_last_modified_ms));
    }
    if (row.local_missing_since_ms != none.local_missing_since_ms) {
        parts.append(QStringLiteral("missing=") + time_text(row.local_missing_since_ms));
    }
    if (row.local_change_stamp != none.local_change_stamp) {
        parts.append(QStringLiteral("ctime=%1").arg(row.local_change_stamp));
    }
    if (row.object_version != none.object_version) {
        parts.append(QStringLiteral("v=%1").arg(row.object_version));
    }
    if (row.metadata_generation != none.metadata_generation) {
        parts.append(QStringLiteral("g=%1").arg(row.metadata_generation));
    }
    if (row.deleted) {
        parts.append(QStringLiteral("deleted"));
    }
    if (row.conflict) {
        parts.append(QStringLiteral("conflict"));
    }
    if (row.updated_at != none.updated_at) {
        parts.append(QStringLiteral("updated=") + time_text(row.updated_at));
    }
    return parts.join(u' ');
}

inline QString describe_item(const vault::VaultSyncItem &item)
{
    const vault::VaultSyncItem none;
    QStringList parts;
    add_text(parts, "id", item.object_id);
    add_text(parts, "parent", item.parent_object_id);
    add_text(parts, "kind", item.object_kind);
    if (item.plain_byte_size != none.plain_byte_size) {
        parts.append(QStringLiteral("size=%1").arg(item.plain_byte_size));
    }
    if (item.object_version != none.object_version) {
        parts.append(QStringLiteral("v=%1").arg(item.object_version));
    }
    if (item.metadata_generation != none.metadata_generation) {
        parts.append(QStringLiteral("g=%1").arg(item.metadata_generation));
    }
    if (item.is_pending_delete) {
        parts.append(QStringLiteral("pending-delete"));
    }
    return parts.join(u' ');
}

// "Kind path key=value ...": every field the action sets, in the record's order.
inline QString describe_action(const Action &action)
{
    // Kind and path are present on every line, with "" for an empty path. The path goes in
    // unshortened, unlike the fields below, so a batch stamp in it appears in full.
    QStringList parts{kind_name(action.kind), action.relative_path.isEmpty() ? QStringLiteral("\"\"")
                                                                             : action.relative_path};
    add_text(parts, "local", action.local_relative_path);
    add_text(parts, "src", action.source_relative_path);
    add_text(parts, "src_local", action.source_local_relative_path);
    add_text(parts, "local_path", action.local_path);
    add_text(parts, "target", action.target_local_path);
    add_text(parts, "trash", action.trash_path);
    add_text(parts, "name", action.name);
    add_text(parts, "parent_path", action.parent_relative_path);
    add_text(parts, "parent_id", action.parent_object_id);
    add_text(parts, "object", action.object_id);
    add_text(parts, "delete_local", action.delete_local_relative_path);
    add_text(parts, "sha", action.content_sha256);
    add_text(parts, "dest_ident", action.destination_native_identity);
    add_text(parts, "src_ident", action.source_replacement_native_identity);
    // Only the number of entries is printed, here and for the manifest. A test that cares about
    // their contents has to look at the action itself.
    if (!action.folder_content_hashes.isEmpty()) {
        parts.append(QStringLiteral("hashes=%1").arg(action.folder_content_hashes.size()));
    }
    if (!action.relocation_manifest.isEmpty()) {
        parts.append(QStringLiteral("manifest=%1").arg(action.relocation_manifest.size()));
    }
    if (action.is_folder) {
        parts.append(QStringLiteral("folder"));
    }
    if (action.remote_authoritative) {
        parts.append(QStringLiteral("authoritative"));
    }
    add_text(parts, "reason", action.reason);
    // The nested records are printed only if something in them differs from the default, so an
    // action that leaves them alone has no empty braces.
    const QString item = describe_item(action.remote_item);
    if (!item.isEmpty()) {
        parts.append(QStringLiteral("remote{") + item + u'}');
    }
    const QString row = describe_row(action.tracking_item);
    if (!row.isEmpty()) {
        parts.append(QStringLiteral("row{") + row + u'}');
    }
    return parts.join(u' ');
}

// The counters first, then one line per action.
inline QStringList describe_plan(const Plan &plan)
{
    // Present even for a plan with no actions, so an expected plan always has at least this line:
    // "deferred_uploads=0 deferred_downloads=0 follow_up=0".
    QStringList lines{QStringLiteral("deferred_uploads=%1 deferred_downloads=%2 follow_up=%3")
                          .arg(plan.deferred_uploads)
                          .arg(plan.deferred_downloads)
                          .arg(plan.follow_up_requested ? 1 : 0)};
    for (const Action &action : plan.actions) {
        lines.append(describe_action(action));
    }
    return lines;
}

// An expected plan as a table: counters line, then action lines.
inline QStringList expected_plan(std::initializer_list<const char *> lines)
{
    QStringList out;
    for (const char *line : lines) {
        out.append(QString::fromUtf8(line));
    }
    return out;
}

inline std::string plan_text(const QStringList &lines)
{
    // A single string with line breaks lets gtest show a failed comparison as a line diff. The
    // outer breaks keep the first and last plan lines apart from the surrounding message.
    return (u'\n' + lines.join(u'\n') + u'\n').toStdString();
}

// ---- one stage at a time ------------------------------------------------------------------------

enum class Through {
    Aliases,
    FolderDeletions,
    InboundRelocations,
    LocalRelocations,
    LocalDeletions,
};

// The planner's stages up to and including `last`, in plan_sync's order, on an input that must
// outlive the state. Stage tables read what a stage leaves without the later stages' work.
inline planner::PlannerState run_through(const PlanInput &input, Through last)
{
    // Each stage works on what the earlier ones left in the state, so the calls must follow
    // plan_sync's order. A new stage needs its enumerator and its own early return at the same
    // position; without the return, asking for it would run everything after it too.
    planner::PlannerState state(input);
    planner::build_indexes(state);
    planner::build_aliases(state);
    if (last == Through::Aliases) {
        return state;
    }
    planner::plan_folder_deletions(state);
    if (last == Through::FolderDeletions) {
        return state;
    }
    planner::plan_inbound_relocations(state);
    if (last == Through::InboundRelocations) {
        return state;
    }
    // Finding relocations and emitting their actions count as one stage here, so
    // Through::LocalRelocations always includes both.
    planner::detect_local_relocations(state);
    planner::emit_local_relocations(state);
    if (last == Through::LocalRelocations) {
        return state;
    }
    planner::plan_local_deletions(state);
    return state;
}

// The plan so far with the collected blocks appended, as the merge point appends them.
inline QStringList describe_stage_plan(const planner::PlannerState &state)
{
    // The blocks are appended to a copy, so the state can still be inspected afterwards.
    // Relocations come before local deletions, and a block whose stage has not run yet adds no
    // lines.
    Plan plan = state.plan;
    plan.actions.append(state.relocation_actions);
    plan.actions.append(state.local_deletion_actions);
    return describe_plan(plan);
}

inline QString joined(const QSet<QString> &set)
{
    QStringList members(set.cbegin(), set.cend());
    // QSet iterates in no fixed order, so the members are sorted to give the same text on each
    // run.
    std::sort(members.begin(), members.end());
    return members.join(u',');
}

// Unlike the set version, this keeps the list's order, so a comparison also checks the order of
// the pairs. Two pairs read "a|b,c|d", vault path first.
inline QString joined(const QList<planner::PathPair> &pairs)
{
    QStringList members;
    for (const planner::PathPair &pair : pairs) {
        members.append(pair.relative_path + u'|' + pair.local_relative_path);
    }
    return members.join(u',');
}

} // namespace vorlen::desktop::vault_sync::vault_sync_planner_testing
