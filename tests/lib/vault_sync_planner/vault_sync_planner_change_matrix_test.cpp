/*
 * Builds a planner input for each pair of a local and a vault change, runs plan_sync on it and
 * judges the result in two independent ways. cell_input turns the pair into scanned entries, vault
 * nodes, tombstones and tracked rows. expect_invariants walks the planned actions and tests them
 * against that same input, while the kCells table holds the exact text the plan must have. Both
 * tests cross kChanges with itself and look each pair up in the table, the second after switching
 * the input to case-insensitive names. A new kind of change has to reach the enum, kChanges,
 * cell_input and the table together.
 */
#include "plan_case_table.h"

#include <QDir>

#include <array>

// Every local change against every vault change on one synced tree, on a case-sensitive root and
// a case-insensitive one: each cell's whole plan, and in every cell the rules no plan may break.

namespace vorlen::desktop::vault_sync {
namespace vault_sync_planner_change_matrix_test {

using vault_sync_planner_testing::describe_action;
using vault_sync_planner_testing::describe_plan;
using vault_sync_planner_testing::kNowMs;
using vault_sync_planner_testing::kRootPath;
using vault_sync_planner_testing::kStamp;
using vault_sync_planner_testing::plan_text;
using vault_sync_planner_testing::PlanInputBuilder;
using vault_sync_planner_testing::s;

// One enum serves both sides: as the local argument a value shapes the scan, as the vault argument
// it shapes the nodes and tombstones. A value without a case of its own in cell_input's switches
// takes the default there and leaves a.txt as agreed, which is what None and FolderDelete rely on.
enum class Change {
    None,
    Create,
    Edit,
    Delete,
    Rename,
    // Handled outside the two switches of cell_input, because it removes d/ and d/f.txt and leaves
    // a.txt alone.
    FolderDelete,
    // a.txt becomes A.txt. Without folding these are two names, with folding they give one key, so
    // the rows that carry a ci_plan all have this change on at least one side.
    CaseRename,
    // The path a.txt stays, but a folder takes the place of the file. That is the end of one item
    // and the arrival of another, so the rules have to tell kinds apart as well as paths.
    TypeChange,
};

// The name goes into the failure traces and also forms the keys of the covered set in the first
// test, so two changes must not share one. If Delete and FolderDelete both returned "delete",
// their rows would collapse onto the same keys and the set would end below 64.
const char *change_name(Change change)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when one is added.
    switch (change) {
    case Change::None: return "none";
    case Change::Create: return "create";
    case Change::Edit: return "edit";
    case Change::Delete: return "delete";
    case Change::Rename: return "rename";
    case Change::FolderDelete: return "folder-delete";
    case Change::CaseRename: return "case-rename";
    case Change::TypeChange: return "type-change";
    }
    // Reached only by a value outside the enumerators; it gives callers a valid string on that
    // path too.
    return "?";
}

// Both tests nest this array in itself, which gives 8 x 8 = 64 cells. An enumerator left out of it
// is not exercised. A ninth entry needs a larger array size, 17 more table rows (9 x 9 = 81) and a
// new expected count at the end of the first test.
constexpr std::array<Change, 8> kChanges = {Change::None,   Change::Create,       Change::Edit,
                                             Change::Delete, Change::Rename,       Change::FolderDelete,
                                             Change::CaseRename, Change::TypeChange};

// The tree both sides agreed on: d/ with d/f.txt, a.txt and keep.txt. A change touches a.txt
// (c.txt when it creates, d/ when it deletes a folder); the other entries stay in step.
PlanInput cell_input(Change local, Change vault)
{
    PlanInputBuilder b;
    // The tracked rows start the same in every cell, since they record what was agreed before
    // either side changed. A file row has size 3 and modification time 1000, shown in the expected
    // lines as fp=3:1000, and a local edit is seen as a departure from that pair. No expected line
    // names keep.txt, so an action on an entry that is in step shows up as a text difference.
    b.tracked_folder(s("d"), s("v1:0:0:d"))
        .tracked_file(s("d/f.txt"), 3, 1000, 1, {}, s("v1:0:0:f"))
        .tracked_file(s("a.txt"), 3, 1000, 1, {}, s("v1:0:0:a"))
        .tracked_file(s("keep.txt"), 3, 1000, 1, {}, s("v1:0:0:k"))
        .local_file(s("keep.txt"), 3, 1000, s("v1:0:0:k"))
        .remote_file(s("keep.txt"));

    // The folder and its file are left out together. Scanning d/f.txt without d would describe a
    // tree that no volume can hold.
    if (local != Change::FolderDelete) {
        b.local_dir(s("d"), s("v1:0:0:d")).local_file(s("d/f.txt"), 3, 1000, s("v1:0:0:f"));
    }
    // Each case lays down what the scan finds for a.txt, and the native identity is what ties it
    // to the tracked row. An edit keeps v1:0:0:a but changes size and time; both renames keep
    // identity, size and time under another path; a type change brings a folder with an identity
    // of its own, v1:0:0:x.
    switch (local) {
    case Change::Edit: b.local_file(s("a.txt"), 4, 2000, s("v1:0:0:a")); break;
    // Nothing is added, so the tracked row is left without a scanned partner. The last step of
    // this function then marks that row as missing.
    case Change::Delete: break;
    case Change::Rename: b.local_file(s("b.txt"), 3, 1000, s("v1:0:0:a")); break;
    case Change::CaseRename: b.local_file(s("A.txt"), 3, 1000, s("v1:0:0:a")); break;
    case Change::TypeChange: b.local_dir(s("a.txt"), s("v1:0:0:x")); break;
    // Creating c.txt leaves a.txt as it was, so this case runs on into the default and has to stay
    // directly above it. c.txt has a fresh identity and no tracked row, so it cannot be taken for
    // a moved a.txt.
    case Change::Create: b.local_file(s("c.txt"), 6, 3000, s("v1:0:0:c")); [[fallthrough]];
    default: b.local_file(s("a.txt"), 3, 1000, s("v1:0:0:a")); break;
    }

    if (vault != Change::FolderDelete) {
        b.remote_folder(s("d")).remote_file(s("d/f.txt"));
    } else {
        // A vault deletion is stated by tombstones, one for the folder and one for its file,
        // besides the nodes being absent. The expected plans answer with one TrashLocalTree for d,
        // which takes d/f.txt along, and have no separate action for the child.
        b.tombstone(s("folder"), s("d")).tombstone(s("file"), s("d/f.txt"));
    }
    // On this side the object id plays the part that the native identity plays locally: a node
    // that keeps id:a.txt is still the tracked item, wherever it lies and whatever version it has.
    switch (vault) {
    // Size 5 at version 2. The raised version is what tells this device that the vault has moved
    // past the state it last recorded.
    case Change::Edit: b.remote_file(s("a.txt"), 5, 2); break;
    case Change::Delete: b.tombstone(s("file"), s("a.txt")); break;
    // The id is passed explicitly because a node otherwise gets one made from its path, as c.txt
    // gets id:c.txt. With such an id b.txt would be a new file and id:a.txt would have vanished,
    // which is not a rename.
    case Change::Rename: b.remote_file(s("b.txt"), 3, 1, s("id:a.txt")); break;
    case Change::CaseRename: b.remote_file(s("A.txt"), 3, 1, s("id:a.txt")); break;
    // The folder has an id of its own, and the tombstone closes the old file at the same path. The
    // planner thus meets a deletion and a new item under one name. In the delete x type-change
    // cell it creates the directory and tracks it as id:a-folder.
    case Change::TypeChange: b.remote_folder(s("a.txt"), s("id:a-folder")).tombstone(s("file"), s("a.txt")); break;
    // As on the local side, the new file comes on top of an unchanged a.txt, so the default has to
    // follow directly.
    case Change::Create: b.remote_file(s("c.txt"), 7); [[fallthrough]];
    default: b.remote_file(s("a.txt")); break;
    }

    // a.txt's digests as the pass fills them, so a move on either side can be proven.
    b.with([](PlanInput &in) {
        // Files are picked by identity and not by path, so a file renamed to b.txt or A.txt gets
        // its digest too. c.txt and keep.txt have other identities and get none here.
        for (LocalNode &node : in.local_files) {
            if (node.native_identity_equals(s("v1:0:0:a"))) {
                // Size stands in for content: the agreed 3 bytes give a0 on either side, and the
                // local edit with its 4 bytes gives a1. The sha= field of the RelocateLocal lines
                // shows which was used, a0 for an untouched file and a1 in edit x rename.
                node.set_content_sha256(node.size == 3 ? s("a0") : s("a1"));
            }
        }
        for (RemoteNode &node : in.remote_nodes) {
            if (node.item->object_id == s("id:a.txt")) {
                // The vault edit has 5 bytes and gets a2. In edit x edit the sides therefore hold
                // a1 and a2, so their contents cannot pass for equal, and that cell plans a
                // conflict copy.
                node.content_sha256 = node.item->plain_byte_size == 3 ? s("a0") : s("a2");
            }
        }
    });
    // Local deletions are past their grace period, so the matrix sees what they finally do.
    b.with([local](PlanInput &in) {
        for (VaultSyncTrackedRow &row : in.tracked_items) {
            // A type change counts as a deletion, because the tracked file is gone whatever took
            // its path. The two renames are left out although their old path is empty as well: the
            // item lives on under another name, and their expected lines have no missing= field.
            // The prefix d matches d and d/f.txt; a.txt and keep.txt do not begin with it.
            const bool gone = ((local == Change::Delete || local == Change::TypeChange)
                                  && row.relative_path == s("a.txt"))
                || (local == Change::FolderDelete && row.relative_path.startsWith(s("d")));
            if (gone) {
                // The expected lines show this as missing=1799999998500, which is 1800000000000
                // less 1500 ms. Changing kNowMs or the 1500 changes every line that has the field.
                row.local_missing_since_ms = kNowMs - 1500;
            }
        }
    });
    return b.build();
}

// ---- the rules every cell keeps ------------------------------------------------------------------

// The scanned entries, by the key under which the volume compares names.
struct LocalView
{
    bool case_insensitive = false;
    // Keyed by the normalized path as scanned and not by key(), with the whole node as value so
    // that a rule can reach the file's fingerprint. A direct lookup here is therefore an exact
    // match, even on a root that folds case.
    QHash<QString, LocalNode> files;
    // Files and folders together, in the form that key() returns; this answers whether a name is
    // taken at all.
    QSet<QString> entry_keys;
    // The folders alone. Every key in this set is in entry_keys as well.
    QSet<QString> folder_keys;

    // With folding, a.txt and A.txt give the same key; without it they stay apart. The stored path
    // and the path asked for must both pass through here, or a lookup would compare a folded name
    // with an unfolded one.
    [[nodiscard]] QString key(const QString &path) const
    {
        return case_insensitive ? planner::folded_path(path) : normalize_relative_path(path);
    }
    // The right question when something is about to be put at a path, since a file and a folder
    // both stand in its way.
    [[nodiscard]] bool has_entry(const QString &path) const { return entry_keys.contains(key(path)); }
    // An entry of that kind: a folder where a file was is another item, not the file in place.
    [[nodiscard]] bool has_entry_of_kind(const QString &path, bool folder) const
    {
        // After a local type change a.txt is a folder. has_entry says yes for it, while this says
        // yes for a folder and no for a file. That difference lets the type-change x none cell
        // delete the vault's file although a folder of the same name is on disk.
        if (folder) {
            return folder_keys.contains(key(path));
        }
        // The map holds exact paths, so each of them is turned into a key on the spot and
        // compared. On a case-insensitive root a scanned A.txt thus matches a tracked a.txt, which
        // a plain files.contains would miss.
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (key(it.key()) == key(path)) {
                return true;
            }
        }
        return false;
    }
};

// Takes its data from the input alone, so the rules rest on the scan the planner was given and not
// on anything the plan says about it.
LocalView local_view(const PlanInput &input)
{
    LocalView view;
    // Set first, because view.key reads it in both loops. Set after them, the sets would hold
    // unfolded keys and later be asked with folded ones.
    view.case_insensitive = input.case_insensitive;
    for (const LocalNode &node : input.local_files) {
        view.files.insert(normalize_relative_path(node.relative_path()), node);
        view.entry_keys.insert(view.key(node.relative_path()));
    }
    // A folder goes into both key sets but not into files, so a rule that looks up files directly
    // does not see it.
    for (const LocalNode &node : input.local_directories) {
        view.entry_keys.insert(view.key(node.relative_path()));
        view.folder_keys.insert(view.key(node.relative_path()));
    }
    return view;
}

// An empty result means that the path is the root itself or lies outside it. The slash in the
// prefix keeps out a sibling folder whose name merely begins like the root's, and the + 1 drops
// that slash: the path shown as @/d/f.txt comes back as d/f.txt.
QString relative_to_root(const QString &absolute)
{
    if (!absolute.startsWith(kRootPath + u'/')) {
        return {};
    }
    return normalize_relative_path(absolute.mid(kRootPath.size() + 1));
}

// Paths an action touches lie inside the root and outside its control folder; trash paths lie in
// this pass's batch.
void expect_paths_inside_root(const Action &action)
{
    // The trailing slash makes the stamp match as a whole folder name, so a batch whose stamp only
    // starts with kStamp does not pass. In the expected lines this prefix reads
    // @/.vorlenfile-sync/trash/S/.
    const QString batch = kRootPath + QStringLiteral("/.vorlenfile-sync/trash/") + kStamp + u'/';
    // An action that trashes nothing leaves this empty. Whether its kind may do so is decided in
    // expect_invariants; here only a path that is given is judged.
    if (!action.trash_path.isEmpty()) {
        EXPECT_TRUE(action.trash_path.startsWith(batch)) << describe_action(action).toStdString();
    }
    // The trash path stays out of this loop, because it lies within the control folder and the
    // ignored-path check below is there to refuse that folder.
    for (const QString &path : {action.local_path, action.target_local_path}) {
        // Empty means that the action does not use the field. An Upload line shows a local path
        // and no target, and a SaveTracking line shows neither.
        if (path.isEmpty()) {
            continue;
        }
        const QString relative = relative_to_root(path);
        // The root itself fails here too, so an action cannot name the synced folder as the thing
        // to move, replace or trash.
        EXPECT_FALSE(relative.isEmpty()) << describe_action(action).toStdString();
        EXPECT_FALSE(path_is_ignored(relative)) << describe_action(action).toStdString();
        // cleanPath returns its argument unchanged only when there are no dot segments, doubled
        // slashes or trailing slash to remove. A path such as d/../../x under the root would pass
        // the prefix test and still lead out of it.
        EXPECT_EQ(QDir::cleanPath(path), path) << describe_action(action).toStdString();
    }
}

// Uses the input and the plan but not the expected lines, so it also judges a cell whose row is
// being rewritten. Failures are recorded with EXPECT and the walk goes on, so one run reports all
// broken rules of a plan. Apart from changed_local_paths, the check of an action does not depend
// on the actions before it.
void expect_invariants(const PlanInput &input, const Plan &plan)
{
    const LocalView local = local_view(input);
    // Both maps use trimmed ids, and the lookups below trim as well, so surrounding spaces cannot
    // hide a match. Should an id occur twice, the later entry replaces the earlier one.
    QHash<QString, DesktopVaultSyncItem> rows_by_id;
    for (const VaultSyncTrackedRow &row : input.tracked_items) {
        rows_by_id.insert(row.object_id.trimmed(), row.item());
    }
    QHash<QString, RemoteNode> remote_by_id;
    for (const RemoteNode &node : input.remote_nodes) {
        remote_by_id.insert(node.item->object_id.trimmed(), node);
    }

    // Grows over the whole plan, while touched below starts afresh for each action. The split
    // tells a clash between two actions from one action that names the same path twice.
    QSet<QString> changed_local_paths;
    for (const Action &action : plan.actions) {
        // Adds the action's text to any failure raised until the end of this pass of the loop,
        // including those inside expect_paths_inside_root.
        SCOPED_TRACE(describe_action(action).toStdString());
        expect_paths_inside_root(action);
        // No two actions create, move, replace or trash the same local path.
        QSet<QString> touched;
        // Kinds that change nothing on the local disk fall to the default and claim no path. That
        // includes DeleteRemote, RenameRemote and Skip, whose lines may carry a local_path as
        // well.
        switch (action.kind) {
        case ActionKind::CreateLocalDirectory:
        case ActionKind::TrashLocalFile:
        case ActionKind::TrashLocalTree: touched.insert(action.local_path); break;
        // A move claims both ends: nothing else may use the source it takes away or the name it
        // fills.
        case ActionKind::RelocateLocal: touched = {action.local_path, action.target_local_path}; break;
        case ActionKind::Download:
            touched.insert(action.target_local_path);
            // An authoritative download also takes away what is at local_path. In the none x edit
            // cell both paths are @/a.txt, and the set keeps one entry, so the action does not
            // clash with itself.
            if (action.remote_authoritative) {
                touched.insert(action.local_path);
            }
            break;
        default: break;
        }
        // as_const keeps the range loop from detaching the Qt container.
        for (const QString &path : std::as_const(touched)) {
            EXPECT_FALSE(changed_local_paths.contains(path)) << "two actions change " << path.toStdString();
            changed_local_paths.insert(path);
        }
        switch (action.kind) {
        case ActionKind::TrashLocalFile:
        case ActionKind::TrashLocalTree:
            // Leaves only into this pass's sync trash (checked above), never without a trash path.
            EXPECT_FALSE(action.trash_path.isEmpty());
            // The row of a tree shows fp=dir, which says nothing about its content, so only single
            // files are compared.
            if (action.kind == ActionKind::TrashLocalFile) {
                const auto file = local.files.constFind(action.local_relative_path);
                // In delete x delete the plan holds a TrashLocalFile for an a.txt that the scan no
                // longer has. There is no content to lose then, and the comparison is skipped.
                if (file != local.files.cend()) {
                    // A row at 3:1000 against a file edited to size 4 and time 2000 would fail
                    // here. That is why edit x delete has to plan a Skip with
                    // remote-deleted-local-changed and not a trash action.
                    EXPECT_EQ(file->fingerprint(), action.tracking_item.local_fingerprint)
                        << "a changed local file follows its vault deletion into the trash";
                }
            }
            break;
        case ActionKind::Download: {
            const QString target = relative_to_root(action.target_local_path);
            // A free target needs no further condition. The conflict copy of edit x edit goes to a
            // new name, so that download is not authoritative and has no trash path. has_entry
            // compares by key, so on a folding root a target that differs only in case counts as
            // taken.
            if (local.has_entry(target)) {
                // Over an existing entry only when that very entry goes to the sync trash first.
                EXPECT_TRUE(action.remote_authoritative) << "a download replaces a local entry";
                // Ties the entry that is trashed to the one that is replaced. A plan that trashed
                // one file and wrote over another would satisfy the flag and the trash path but
                // fail here.
                EXPECT_EQ(action.local_path, action.target_local_path);
                EXPECT_FALSE(action.trash_path.isEmpty());
            }
            break;
        }
        case ActionKind::CreateLocalDirectory:
        case ActionKind::RelocateLocal: {
            // A relocation puts its result at target_local_path, while a directory creation names
            // its place in local_path.
            const QString target = relative_to_root(action.kind == ActionKind::RelocateLocal
                                                        ? action.target_local_path
                                                        : action.local_path);
            // A folder already at the path does not break this rule, but a file does. none x
            // type-change still has the local a.txt, so its row has a Skip with
            // local-file-blocks-remote-folder; in delete x type-change the name is free and the
            // directory is created.
            EXPECT_FALSE(local.files.contains(target)) << "a local file is replaced";
            if (action.kind == ActionKind::RelocateLocal) {
                // Stricter than the check above, since it counts folders too and compares by key.
                // On a case-insensitive root a move from a.txt to A.txt would land on its own
                // source by this test, and the cells with a vault case-rename plan a Skip with
                // remote-relocation-local-path-alias there.
                EXPECT_FALSE(local.has_entry(target)) << "a relocation lands on an entry";
            }
            break;
        }
        case ActionKind::Upload: {
            // The row is found by path, because an upload line carries no object id. A file
            // without a row, such as c.txt, has no earlier revision to protect.
            const auto row = std::find_if(input.tracked_items.cbegin(), input.tracked_items.cend(),
                                          [&](const VaultSyncTrackedRow &r) {
                                              return normalize_relative_path(r.relative_path)
                                                  == action.relative_path;
                                          });
            // A row with a version below 1 names no vault revision to compare with, so the rule
            // applies from 1 upwards.
            if (row != input.tracked_items.cend() && row->object_version >= 1) {
                const auto node = remote_by_id.constFind(row->object_id.trimmed());
                if (node != remote_by_id.cend()) {
                    // Equal versions mean that the vault still holds what this device last
                    // recorded, so the upload replaces nothing unseen. In edit x edit the vault is
                    // at version 2, and the plan downloads a conflict copy and has no upload.
                    EXPECT_EQ(node->item->object_version, row->object_version)
                        << "an upload over a vault revision this device has not seen";
                }
            }
            break;
        }
        case ActionKind::DeleteRemote: {
            const QString id = action.object_id.trimmed();
            const auto row = rows_by_id.constFind(id);
            // The kind comes from the row the action carries. It decides which local entries count
            // as the item still being in place: a folder named a.txt does not stand for the file
            // a.txt.
            const bool folder = planner::normalized_object_kind(action.tracking_item.object_kind)
                == QLatin1String("folder");
            if (row != rows_by_id.cend()) {
                // First the place where this device tracked the item. An entry of the same kind
                // still there means that the user did not delete it, and then the vault copy must
                // stay.
                EXPECT_FALSE(local.has_entry_of_kind(planner::tracked_local_relative_path(*row), folder))
                    << "the vault item is deleted while its local entry is in place";
            }
            const auto node = remote_by_id.constFind(id);
            if (node != remote_by_id.cend()) {
                // The vault may have moved the item since it was tracked, so its present place is
                // checked as well. A node with a local path of its own uses that; otherwise the
                // path is worked out from the vault path, the id and the platform of the input.
                const QString current = node->local_relative_path.isEmpty()
                    ? materialize_relative_path(node->relative_path, id, input.path_platform)
                    : normalize_relative_path(node->local_relative_path);
                // Covers the item that left its tracked path but lies under its new name on disk.
                // The check above would find the old path empty and let the deletion through.
                EXPECT_FALSE(local.has_entry_of_kind(current, folder))
                    << "the vault item is deleted while its local entry is in place";
            }
            break;
        }
        default: break;
        }
    }
}

// ---- the cells -----------------------------------------------------------------------------------

struct Cell
{
    Change local;
    Change vault;
    // One string for each line of describe_plan, in plan order, so a reordering fails just as a
    // changed field does. In these strings @ stands for the root path, and S in a trash path for
    // the stamp of the pass. They are literals, so the stored pointers stay valid for the whole
    // run.
    std::vector<const char *> plan; // the counters line first
    // Left empty when both kinds of root give the same plan. Empty can serve as that mark because
    // a written plan has at least its counters line.
    std::vector<const char *> ci_plan = {}; // on a case-insensitive root, where the plan differs there
};

// The default argument gives the first test the case-sensitive lines; the second passes true and
// falls back to the same lines where a row has no separate ci_plan.
QStringList cell_lines(const Cell &cell, bool case_insensitive = false)
{
    QStringList lines;
    // The condition is the whole && expression. With the flag set, create x none still yields
    // plan, as its ci_plan is empty, while none x case-rename yields its own lines with a Skip in
    // place of RelocateLocal.
    for (const char *line : case_insensitive && !cell.ci_plan.empty() ? cell.ci_plan : cell.plan) {
        lines.append(QString::fromUtf8(line));
    }
    return lines;
}

// a.txt's content is proven on both sides, so an unchanged file follows a vault move; a vault
// case-only rename changes nothing on a case-insensitive root and waits there.
const Cell kCells[] = {
    {Change::None, Change::None,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
    {Change::None, Change::Create,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Download c.txt local=c.txt target=@/c.txt name=c.txt remote{id=id:c.txt parent=root-folder kind=file size=7}"}},
    {Change::None, Change::Edit,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Download a.txt local=a.txt local_path=@/a.txt target=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt dest_ident=v1:0:0:a authoritative remote{id=id:a.txt parent=root-folder kind=file size=5 v=2} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 v=2 updated=NOW}"}},
    {Change::None, Change::Delete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"}},
    {Change::None, Change::Rename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RelocateLocal b.txt local=b.txt src=a.txt src_local=a.txt local_path=@/a.txt target=@/b.txt name=b.txt object=id:a.txt sha=a0 dest_ident=v1:0:0:a hashes=1 reason=remote-relocation-local-match remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"}},
    {Change::None, Change::FolderDelete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "SaveTracking d local=d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}",
      "TrashLocalTree d local=d local_path=@/d trash=@/.vorlenfile-sync/trash/S/d name=d object=id:d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}"}},
    {Change::None, Change::CaseRename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RelocateLocal A.txt local=A.txt src=a.txt src_local=a.txt local_path=@/a.txt target=@/A.txt name=A.txt object=id:a.txt sha=a0 dest_ident=v1:0:0:a hashes=1 reason=remote-relocation-local-match remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"},
     {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
      "Skip a.txt local=a.txt local_path=@/a.txt target=@/A.txt name=A.txt reason=remote-relocation-local-path-alias remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"}},
    {Change::None, Change::TypeChange,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Skip a.txt reason=local-file-blocks-remote-folder",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"}},
    {Change::Create, Change::None,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Upload c.txt local=c.txt local_path=@/c.txt name=c.txt parent_id=root-folder"}},
    {Change::Create, Change::Create,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Download c.txt local=c.txt local_path=@/c.txt target=@/c.txt trash=@/.vorlenfile-sync/trash/S/c.txt name=c.txt dest_ident=v1:0:0:c authoritative reason=untracked-remote-authoritative remote{id=id:c.txt parent=root-folder kind=file size=7} row{root=root-1 path=c.txt local=c.txt id=id:c.txt parent=root-folder kind=file fp=6:3000 ident=v1:0:0:c size=6 mtime=3000 updated=NOW}"}},
    {Change::Create, Change::Edit,
     {"deferred_uploads=0 deferred_downloads=1 follow_up=0",
      "Upload c.txt local=c.txt local_path=@/c.txt name=c.txt parent_id=root-folder"}},
    {Change::Create, Change::Delete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Upload c.txt local=c.txt local_path=@/c.txt name=c.txt parent_id=root-folder",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"}},
    {Change::Create, Change::Rename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RelocateLocal b.txt local=b.txt src=a.txt src_local=a.txt local_path=@/a.txt target=@/b.txt name=b.txt object=id:a.txt sha=a0 dest_ident=v1:0:0:a hashes=1 reason=remote-relocation-local-match remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}",
      "Upload c.txt local=c.txt local_path=@/c.txt name=c.txt parent_id=root-folder"}},
    {Change::Create, Change::FolderDelete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "SaveTracking d local=d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}",
      "TrashLocalTree d local=d local_path=@/d trash=@/.vorlenfile-sync/trash/S/d name=d object=id:d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}",
      "Upload c.txt local=c.txt local_path=@/c.txt name=c.txt parent_id=root-folder"}},
    {Change::Create, Change::CaseRename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RelocateLocal A.txt local=A.txt src=a.txt src_local=a.txt local_path=@/a.txt target=@/A.txt name=A.txt object=id:a.txt sha=a0 dest_ident=v1:0:0:a hashes=1 reason=remote-relocation-local-match remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}",
      "Upload c.txt local=c.txt local_path=@/c.txt name=c.txt parent_id=root-folder"},
     {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
      "Skip a.txt local=a.txt local_path=@/a.txt target=@/A.txt name=A.txt reason=remote-relocation-local-path-alias remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}",
      "Upload c.txt local=c.txt local_path=@/c.txt name=c.txt parent_id=root-folder"}},
    {Change::Create, Change::TypeChange,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Skip a.txt reason=local-file-blocks-remote-folder",
      "Upload c.txt local=c.txt local_path=@/c.txt name=c.txt parent_id=root-folder",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"}},
    {Change::Edit, Change::None,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
    {Change::Edit, Change::Create,
     {"deferred_uploads=0 deferred_downloads=1 follow_up=0",
      "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
    {Change::Edit, Change::Edit,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Download a (VorlenFile conflict 20261228-010203).txt local=a (VorlenFile conflict S).txt target=@/a (VorlenFile conflict S).txt name=a.txt reason=conflict remote{id=id:a.txt parent=root-folder kind=file size=5 v=2}",
      "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 conflict updated=NOW}"}},
    {Change::Edit, Change::Delete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Skip a.txt reason=remote-deleted-local-changed"}},
    {Change::Edit, Change::Rename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RelocateLocal b.txt local=b.txt src=a.txt src_local=a.txt local_path=@/a.txt target=@/b.txt name=b.txt object=id:a.txt sha=a1 dest_ident=v1:0:0:a hashes=1 reason=remote-relocation-local-match remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"}},
    {Change::Edit, Change::FolderDelete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "SaveTracking d local=d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}",
      "TrashLocalTree d local=d local_path=@/d trash=@/.vorlenfile-sync/trash/S/d name=d object=id:d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}",
      "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
    {Change::Edit, Change::CaseRename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RelocateLocal A.txt local=A.txt src=a.txt src_local=a.txt local_path=@/a.txt target=@/A.txt name=A.txt object=id:a.txt sha=a1 dest_ident=v1:0:0:a hashes=1 reason=remote-relocation-local-match remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"},
     {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
      "Skip a.txt local=a.txt local_path=@/a.txt target=@/A.txt name=A.txt reason=remote-relocation-local-path-alias remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"}},
    {Change::Edit, Change::TypeChange,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Skip a.txt reason=local-file-blocks-remote-folder",
      "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder",
      "Skip a.txt reason=remote-deleted-local-changed"}},
    {Change::Delete, Change::None,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "DeleteRemote a.txt local=a.txt src=a.txt src_local=a.txt local_path=@/a.txt name=a.txt object=id:a.txt delete_local=a.txt reason=local-deleted-vault-trash remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
    {Change::Delete, Change::Create,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "DeleteRemote a.txt local=a.txt src=a.txt src_local=a.txt local_path=@/a.txt name=a.txt object=id:a.txt delete_local=a.txt reason=local-deleted-vault-trash remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 missing=1799999998500 updated=1799996400}",
      "Download c.txt local=c.txt target=@/c.txt name=c.txt remote{id=id:c.txt parent=root-folder kind=file size=7}"}},
    {Change::Delete, Change::Edit,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Download a.txt local=a.txt target=@/a.txt name=a.txt reason=local-deleted-restored remote{id=id:a.txt parent=root-folder kind=file size=5 v=2}"}},
    {Change::Delete, Change::Delete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
    {Change::Delete, Change::Rename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt object=id:a.txt reason=remote-relocation-local-replacement remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 missing=1799999998500 updated=1799996400}",
      "Download b.txt local=b.txt target=@/b.txt name=b.txt remote{id=id:a.txt parent=root-folder kind=file size=3}"}},
    {Change::Delete, Change::FolderDelete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "SaveTracking d local=d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}",
      "TrashLocalTree d local=d local_path=@/d trash=@/.vorlenfile-sync/trash/S/d name=d object=id:d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}",
      "DeleteRemote a.txt local=a.txt src=a.txt src_local=a.txt local_path=@/a.txt name=a.txt object=id:a.txt delete_local=a.txt reason=local-deleted-vault-trash remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
    {Change::Delete, Change::CaseRename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt object=id:a.txt reason=remote-relocation-local-replacement remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 missing=1799999998500 updated=1799996400}",
      "Download A.txt local=A.txt target=@/A.txt name=A.txt remote{id=id:a.txt parent=root-folder kind=file size=3}"},
     {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
      "Skip a.txt local=a.txt local_path=@/a.txt target=@/A.txt name=A.txt reason=remote-relocation-local-path-alias remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
    {Change::Delete, Change::TypeChange,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "CreateLocalDirectory a.txt local=a.txt local_path=@/a.txt name=a.txt",
      "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a-folder parent=root-folder kind=folder fp=dir updated=NOW}"}},
    {Change::Rename, Change::None,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RenameRemote b.txt local=b.txt src=a.txt src_local=a.txt local_path=@/b.txt name=b.txt parent_id=root-folder object=id:a.txt sha=a0 dest_ident=v1:0:0:a reason=local-renamed remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=b.txt local=b.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 g=2 updated=NOW}"}},
    {Change::Rename, Change::Create,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RenameRemote b.txt local=b.txt src=a.txt src_local=a.txt local_path=@/b.txt name=b.txt parent_id=root-folder object=id:a.txt sha=a0 dest_ident=v1:0:0:a reason=local-renamed remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=b.txt local=b.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 g=2 updated=NOW}",
      "Download c.txt local=c.txt target=@/c.txt name=c.txt remote{id=id:c.txt parent=root-folder kind=file size=7}"}},
    {Change::Rename, Change::Edit,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RenameRemote b.txt local=b.txt src=a.txt src_local=a.txt local_path=@/b.txt name=b.txt parent_id=root-folder object=id:a.txt sha=a0 dest_ident=v1:0:0:a reason=local-renamed remote{id=id:a.txt parent=root-folder kind=file size=5 v=2} row{root=root-1 path=b.txt local=b.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 g=2 updated=NOW}"}},
    {Change::Rename, Change::Delete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Upload b.txt local=b.txt local_path=@/b.txt name=b.txt parent_id=root-folder",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"}},
    {Change::Rename, Change::Rename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
      "Skip a.txt local=a.txt local_path=@/a.txt target=@/b.txt name=b.txt reason=remote-relocation-destination-collision remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"}},
    {Change::Rename, Change::FolderDelete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "SaveTracking d local=d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}",
      "TrashLocalTree d local=d local_path=@/d trash=@/.vorlenfile-sync/trash/S/d name=d object=id:d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}",
      "RenameRemote b.txt local=b.txt src=a.txt src_local=a.txt local_path=@/b.txt name=b.txt parent_id=root-folder object=id:a.txt sha=a0 dest_ident=v1:0:0:a reason=local-renamed remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=b.txt local=b.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 g=2 updated=NOW}"}},
    {Change::Rename, Change::CaseRename,
     {"deferred_uploads=0 deferred_downloads=1 follow_up=0",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt object=id:a.txt reason=remote-relocation-local-replacement remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}",
      "Upload b.txt local=b.txt local_path=@/b.txt name=b.txt parent_id=root-folder"},
     {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
      "Skip a.txt local=a.txt local_path=@/a.txt target=@/A.txt name=A.txt reason=remote-relocation-local-path-alias remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}",
      "Upload b.txt local=b.txt local_path=@/b.txt name=b.txt parent_id=root-folder"}},
    {Change::Rename, Change::TypeChange,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "CreateLocalDirectory a.txt local=a.txt local_path=@/a.txt name=a.txt",
      "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a-folder parent=root-folder kind=folder fp=dir updated=NOW}",
      "Upload b.txt local=b.txt local_path=@/b.txt name=b.txt parent_id=root-folder"}},
    {Change::FolderDelete, Change::None,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "DeleteRemote d local=d src=d src_local=d local_path=@/d name=d object=id:d delete_local=d reason=local-deleted-vault-trash remote{id=id:d parent=root-folder kind=folder} row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d missing=1799999998500 updated=1799996400}"}},
    {Change::FolderDelete, Change::Create,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "DeleteRemote d local=d src=d src_local=d local_path=@/d name=d object=id:d delete_local=d reason=local-deleted-vault-trash remote{id=id:d parent=root-folder kind=folder} row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d missing=1799999998500 updated=1799996400}",
      "Download c.txt local=c.txt target=@/c.txt name=c.txt remote{id=id:c.txt parent=root-folder kind=file size=7}"}},
    {Change::FolderDelete, Change::Edit,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "DeleteRemote d local=d src=d src_local=d local_path=@/d name=d object=id:d delete_local=d reason=local-deleted-vault-trash remote{id=id:d parent=root-folder kind=folder} row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d missing=1799999998500 updated=1799996400}",
      "Download a.txt local=a.txt local_path=@/a.txt target=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt dest_ident=v1:0:0:a authoritative remote{id=id:a.txt parent=root-folder kind=file size=5 v=2} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 v=2 updated=NOW}"}},
    {Change::FolderDelete, Change::Delete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "DeleteRemote d local=d src=d src_local=d local_path=@/d name=d object=id:d delete_local=d reason=local-deleted-vault-trash remote{id=id:d parent=root-folder kind=folder} row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d missing=1799999998500 updated=1799996400}",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"}},
    {Change::FolderDelete, Change::Rename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RelocateLocal b.txt local=b.txt src=a.txt src_local=a.txt local_path=@/a.txt target=@/b.txt name=b.txt object=id:a.txt sha=a0 dest_ident=v1:0:0:a hashes=1 reason=remote-relocation-local-match remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}",
      "DeleteRemote d local=d src=d src_local=d local_path=@/d name=d object=id:d delete_local=d reason=local-deleted-vault-trash remote{id=id:d parent=root-folder kind=folder} row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d missing=1799999998500 updated=1799996400}"}},
    {Change::FolderDelete, Change::FolderDelete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "SaveTracking d local=d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d missing=1799999998500 deleted updated=NOW}",
      "TrashLocalTree d local=d local_path=@/d trash=@/.vorlenfile-sync/trash/S/d name=d object=id:d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d missing=1799999998500 deleted updated=NOW}"}},
    {Change::FolderDelete, Change::CaseRename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RelocateLocal A.txt local=A.txt src=a.txt src_local=a.txt local_path=@/a.txt target=@/A.txt name=A.txt object=id:a.txt sha=a0 dest_ident=v1:0:0:a hashes=1 reason=remote-relocation-local-match remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}",
      "DeleteRemote d local=d src=d src_local=d local_path=@/d name=d object=id:d delete_local=d reason=local-deleted-vault-trash remote{id=id:d parent=root-folder kind=folder} row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d missing=1799999998500 updated=1799996400}"},
     {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
      "Skip a.txt local=a.txt local_path=@/a.txt target=@/A.txt name=A.txt reason=remote-relocation-local-path-alias remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}",
      "DeleteRemote d local=d src=d src_local=d local_path=@/d name=d object=id:d delete_local=d reason=local-deleted-vault-trash remote{id=id:d parent=root-folder kind=folder} row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d missing=1799999998500 updated=1799996400}"}},
    {Change::FolderDelete, Change::TypeChange,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Skip a.txt reason=local-file-blocks-remote-folder",
      "DeleteRemote d local=d src=d src_local=d local_path=@/d name=d object=id:d delete_local=d reason=local-deleted-vault-trash remote{id=id:d parent=root-folder kind=folder} row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d missing=1799999998500 updated=1799996400}",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"}},
    {Change::CaseRename, Change::None,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RenameRemote A.txt local=A.txt src=a.txt src_local=a.txt local_path=@/A.txt name=A.txt parent_id=root-folder object=id:a.txt sha=a0 dest_ident=v1:0:0:a reason=local-renamed remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=A.txt local=A.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 g=2 updated=NOW}"}},
    {Change::CaseRename, Change::Create,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RenameRemote A.txt local=A.txt src=a.txt src_local=a.txt local_path=@/A.txt name=A.txt parent_id=root-folder object=id:a.txt sha=a0 dest_ident=v1:0:0:a reason=local-renamed remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=A.txt local=A.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 g=2 updated=NOW}",
      "Download c.txt local=c.txt target=@/c.txt name=c.txt remote{id=id:c.txt parent=root-folder kind=file size=7}"}},
    {Change::CaseRename, Change::Edit,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "RenameRemote A.txt local=A.txt src=a.txt src_local=a.txt local_path=@/A.txt name=A.txt parent_id=root-folder object=id:a.txt sha=a0 dest_ident=v1:0:0:a reason=local-renamed remote{id=id:a.txt parent=root-folder kind=file size=5 v=2} row{root=root-1 path=A.txt local=A.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 g=2 updated=NOW}"}},
    {Change::CaseRename, Change::Delete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Upload A.txt local=A.txt local_path=@/A.txt name=A.txt parent_id=root-folder",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"},
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Upload A.txt local=A.txt local_path=@/A.txt name=A.txt parent_id=root-folder"}},
    {Change::CaseRename, Change::Rename,
     {"deferred_uploads=0 deferred_downloads=1 follow_up=0",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt object=id:a.txt reason=remote-relocation-local-replacement remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}",
      "Upload A.txt local=A.txt local_path=@/A.txt name=A.txt parent_id=root-folder"},
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt object=id:a.txt reason=remote-relocation-local-replacement remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}",
      "Download b.txt local=b.txt target=@/b.txt name=b.txt remote{id=id:a.txt parent=root-folder kind=file size=3}"}},
    {Change::CaseRename, Change::FolderDelete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "SaveTracking d local=d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}",
      "TrashLocalTree d local=d local_path=@/d trash=@/.vorlenfile-sync/trash/S/d name=d object=id:d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}",
      "RenameRemote A.txt local=A.txt src=a.txt src_local=a.txt local_path=@/A.txt name=A.txt parent_id=root-folder object=id:a.txt sha=a0 dest_ident=v1:0:0:a reason=local-renamed remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=A.txt local=A.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 g=2 updated=NOW}"}},
    {Change::CaseRename, Change::CaseRename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
      "Skip a.txt local=a.txt local_path=@/a.txt target=@/A.txt name=A.txt reason=remote-relocation-destination-collision remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"},
     {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
      "Skip a.txt local=a.txt local_path=@/a.txt target=@/A.txt name=A.txt reason=remote-relocation-local-path-alias remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 updated=1799996400}"}},
    {Change::CaseRename, Change::TypeChange,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "CreateLocalDirectory a.txt local=a.txt local_path=@/a.txt name=a.txt",
      "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a-folder parent=root-folder kind=folder fp=dir updated=NOW}",
      "Upload A.txt local=A.txt local_path=@/A.txt name=A.txt parent_id=root-folder"},
     // Where case is folded, the renamed local file holds the vault folder's name.
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "Skip a.txt reason=local-file-blocks-remote-folder",
      "Upload A.txt local=A.txt local_path=@/A.txt name=A.txt parent_id=root-folder"}},
    {Change::TypeChange, Change::None,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "DeleteRemote a.txt local=a.txt src=a.txt src_local=a.txt local_path=@/a.txt name=a.txt object=id:a.txt delete_local=a.txt reason=local-deleted-vault-trash remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
    {Change::TypeChange, Change::Create,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "DeleteRemote a.txt local=a.txt src=a.txt src_local=a.txt local_path=@/a.txt name=a.txt object=id:a.txt delete_local=a.txt reason=local-deleted-vault-trash remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 missing=1799999998500 updated=1799996400}",
      "Download c.txt local=c.txt target=@/c.txt name=c.txt remote{id=id:c.txt parent=root-folder kind=file size=7}"}},
    {Change::TypeChange, Change::Edit,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "CreateRemoteFolder a.txt local=a.txt name=a.txt parent_id=root-folder"}},
    {Change::TypeChange, Change::Delete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "CreateRemoteFolder a.txt local=a.txt name=a.txt parent_id=root-folder"}},
    {Change::TypeChange, Change::Rename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt object=id:a.txt reason=remote-relocation-local-replacement remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 missing=1799999998500 updated=1799996400}",
      "Download b.txt local=b.txt target=@/b.txt name=b.txt remote{id=id:a.txt parent=root-folder kind=file size=3}"}},
    {Change::TypeChange, Change::FolderDelete,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "SaveTracking d local=d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}",
      "TrashLocalTree d local=d local_path=@/d trash=@/.vorlenfile-sync/trash/S/d name=d object=id:d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d deleted updated=NOW}",
      "DeleteRemote a.txt local=a.txt src=a.txt src_local=a.txt local_path=@/a.txt name=a.txt object=id:a.txt delete_local=a.txt reason=local-deleted-vault-trash remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
    {Change::TypeChange, Change::CaseRename,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt object=id:a.txt reason=remote-relocation-local-replacement remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 missing=1799999998500 updated=1799996400}",
      "Download A.txt local=A.txt target=@/A.txt name=A.txt remote{id=id:a.txt parent=root-folder kind=file size=3}"},
     {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
      "Skip a.txt local=a.txt local_path=@/a.txt target=@/A.txt name=A.txt reason=remote-relocation-local-path-alias remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:0:0:a size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
    {Change::TypeChange, Change::TypeChange,
     {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
      "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a-folder parent=root-folder kind=folder fp=dir ident=v1:0:0:x updated=NOW}"}},
};

// Plans each pair on the case-sensitive root. The rules are checked before the text, so a broken
// rule is reported even when the row was written to match the plan.
TEST(VaultSyncPlannerChangeMatrix, EveryCellKeepsTheRulesAndPlansWhatItsRowSays)
{
    // Filled from the table alone, before any planning, and compared at the end. It answers
    // whether the rows span all pairs, apart from what they say.
    QSet<QString> covered;
    for (const Cell &cell : kCells) {
        covered.insert(QString::fromLatin1(change_name(cell.local)) + u'x'
                       + QString::fromLatin1(change_name(cell.vault)));
    }
    // Only the presence of the variable counts, not its value. When it is set, each cell's current
    // plan is printed, which gives the text needed when rows have to be rewritten.
    const bool dump = std::getenv("VF_PLAN_DUMP") != nullptr;
    for (const Change local : kChanges) {
        for (const Change vault : kChanges) {
            const std::string name = std::string("local ") + change_name(local) + " x vault "
                + change_name(vault);
            SCOPED_TRACE(name);
            const PlanInput input = cell_input(local, vault);
            const Plan plan = plan_sync(input);
            expect_invariants(input, plan);
            const QStringList actual = describe_plan(plan);
            // Plans the same const input a second time. State carried from one call to the next,
            // or an order of actions that is not stable, would show as a difference here.
            EXPECT_EQ(plan_text(describe_plan(plan_sync(input))), plan_text(actual))
                << "the same input planned twice";
            if (dump) {
                // Placed before the table lookup, so a pair without a row still has its plan
                // printed before the assertion ends the test.
                vault_sync_planner_testing::dump_plan(name.c_str(), actual);
            }
            // The first match wins, so a second row for the same pair would not be compared.
            const auto cell = std::find_if(std::begin(kCells), std::end(kCells), [&](const Cell &c) {
                return c.local == local && c.vault == vault;
            });
            // ASSERT leaves the test at once, and it has to, because the next line dereferences
            // the iterator. The remaining cells are then not run.
            ASSERT_NE(cell, std::end(kCells)) << "a cell without a row";
            // Compares the whole plan as text, counters included, so an extra, absent or reordered
            // action fails along with a wrong field.
            EXPECT_EQ(plan_text(actual), plan_text(cell_lines(*cell)));
        }
    }
    // 8 x 8 pairs. A set ignores repeats, so a row copied without changing its pair cannot make up
    // for an absent one.
    EXPECT_EQ(covered.size(), 64);
}

// A case-insensitive volume sees a case-only rename as the same name; the rules hold there too,
// and each cell plans what its row says for that volume.
TEST(VaultSyncPlannerChangeMatrix, OnACaseInsensitiveRootEveryCellKeepsTheRules)
{
    for (const Change local : kChanges) {
        for (const Change vault : kChanges) {
            SCOPED_TRACE(std::string("local ") + change_name(local) + " x vault " + change_name(vault));
            PlanInput input = cell_input(local, vault);
            // Switched after the input is built, so entries, ids, digests and missing marks are
            // those of the first test. A plan that differs between the two tests can then come
            // only from the comparison of names.
            input.case_insensitive = true;
            const Plan plan = plan_sync(input);
            // local_view copies the flag from this input, so the rules fold names exactly when the
            // planner is told to. With the flag set on one side only, A.txt and a.txt would be one
            // file to the planner and two to the checks.
            expect_invariants(input, plan);
            const auto cell = std::find_if(std::begin(kCells), std::end(kCells), [&](const Cell &c) {
                return c.local == local && c.vault == vault;
            });
            // Guards the dereference below, and stops this test at the first pair that has no row.
            ASSERT_NE(cell, std::end(kCells));
            // case-rename x delete shows the effect. On a case-sensitive root the plan uploads
            // A.txt and trashes a.txt, while here it only uploads, because both names lead to the
            // one file and trashing a.txt would take the renamed file away.
            EXPECT_EQ(plan_text(describe_plan(plan)), plan_text(cell_lines(*cell, true)));
        }
    }
}

} // namespace vault_sync_planner_change_matrix_test
} // namespace vorlen::desktop::vault_sync
