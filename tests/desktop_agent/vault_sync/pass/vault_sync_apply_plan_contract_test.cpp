/*
 * Feeds the planner with the scan's result and a made-up vault state, then applies the actions it
 * returns to real files. A test writes and tracks local items, describes the vault with remote()
 * and tombstone(), calls begin() and then plan(), and hands the planned actions to apply(). Since
 * plan() also copies the vault state into the pass, planner and stages judge the same picture. A
 * field that one side fills differently from what the other expects shows up as a condition, a
 * wrong file place or a wrong row.
 */
#include "vault_sync_apply_test_support.h"

#include "vault_sync_planner/vault_sync_planner.h"

#include <gtest/gtest.h>

namespace vault_sync_apply_plan_contract_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;
using vorlen::desktop::vault_sync::testing::VaultSyncApplyTest;

// Used as the parent of top-level items, as the root id in the plan input and as the id for the
// empty path. The three must agree, or top-level items would hang under an unknown parent.
constexpr const char *kVaultRoot = "vault-root";

// The real planner's actions over the real scan, applied: what the planner fills is what the
// stages check again before they touch the folder.
class VaultSyncApplyPlanContractTest : public VaultSyncApplyTest
{
public:
    // A file's size is that of `content`, or of the local file at the same path.
    void remote(const QString &path, const QString &id, bool folder, int version = 1,
        const QByteArray &content = {})
    {
        // A parent folder has to be added before its children, because parent_id() looks it up in
        // folder_ids and gives an empty id when it is not there yet.
        RemoteNode node;
        node.item.edit().object_id = id;
        node.item.edit().parent_object_id = parent_id(path);
        node.item.edit().object_kind = folder ? QStringLiteral("folder") : QStringLiteral("file");
        node.item.edit().object_version = version;
        node.item.edit().plain_byte_size
            = folder ? 0 : (content.isEmpty() ? QFileInfo(local(path)).size() : content.size());
        node.name = QFileInfo(path).fileName();
        node.relative_path = path;
        // Without content the hash stays empty, so the planner has to work from the version and
        // the size.
        node.content_sha256 = content.isEmpty() ? QString() : sha256(content);
        remote_nodes.insert(path, node);
        if (folder)
            folder_ids.insert(path, id);
    }
    void tombstone(const QString &path, const QString &id, bool folder)
    {
        // Unlike remote(), this does not enter a folder in folder_ids. A test that deletes a
        // folder together with its children must insert the folder's id by hand first.
        RemoteTombstone entry;
        entry.tombstone.object_id = id;
        entry.tombstone.parent_object_id = parent_id(path);
        entry.tombstone.object_kind = folder ? QStringLiteral("folder") : QStringLiteral("file");
        entry.tombstone.deleted_at_epoch = 1;
        entry.name = QFileInfo(path).fileName();
        entry.relative_path = path;
        entry.local_relative_path = path;
        tombstones.append(entry);
    }
    QString parent_id(const QString &path) const
    {
        // For "new/sub/g.txt" the lookup is for "new/sub"; for "keep.txt" the parent path is empty
        // and the vault root's id is returned.
        const QString parent = parent_relative_path(path);
        return parent.isEmpty() ? QString::fromLatin1(kVaultRoot) : folder_ids.value(parent);
    }

    // Call it after begin(), since it reads the pass's scan and rows, and before apply(), since it
    // fills the pass's view of the vault.
    Plan plan()
    {
        PlanInput input;
        input.sync_root_id = QString::fromLatin1(vorlen::desktop::vault_sync::testing::kApplyRoot);
        input.local_root_path = pass->root_absolute_path;
        input.remote_root_object_id = QString::fromLatin1(kVaultRoot);
        input.local_directories = pass->local_dirs;
        input.local_files = pass->local_files;
        // The hashes are computed from the files as they are now and set on the input's copy of
        // the nodes; the pass keeps its own list.
        for (LocalNode &file : input.local_files)
            file.set_content_sha256(sha256(read(file.absolute_path())));
        input.remote_nodes = remote_nodes;
        input.remote_folder_ids = folder_ids;
        // The root has no path of its own, so it is entered under the empty one. Top-level items
        // can then find their parent like any other.
        input.remote_folder_ids.insert(QString(), QString::fromLatin1(kVaultRoot));
        input.tombstones = tombstones;
        input.tracked_items = pass->tracked_items;
        input.batch_stamp = QString::fromLatin1(vorlen::desktop::vault_sync::testing::kApplyStamp);
        input.tombstone_protocol_version = 1;
        input.mutation_protocol_version = 2;
        // The stages get the same nodes the planner saw, plus an index from object id to path, so
        // that an object can be found under its id after its path has changed.
        pass->remote_nodes = remote_nodes;
        for (auto node = remote_nodes.cbegin(); node != remote_nodes.cend(); ++node)
            pass->remote_paths_by_object_id.insert(node->item->object_id, node.key());
        pass->remote_folder_ids = input.remote_folder_ids;
        return plan_sync(input);
    }
    static QString kinds(const Plan &plan)
    {
        // Builds text for failure messages: the kind as a number, a colon and the path, with
        // blanks between actions.
        QStringList out;
        for (const Action &a : plan.actions)
            out.append(QStringLiteral("%1:%2").arg(static_cast<int>(a.kind)).arg(a.relative_path));
        return out.join(QLatin1Char(' '));
    }

    // Keyed by path relative to the root, so adding a node twice at one path keeps the later one.
    QHash<QString, RemoteNode> remote_nodes;
    QHash<QString, QString> folder_ids;
    QList<RemoteTombstone> tombstones;
};

TEST_F(VaultSyncApplyPlanContractTest, AVaultDeletionMovesTheLocalCopiesIntoTheSyncTrash)
{
    write(QStringLiteral("keep.txt"), "keep");
    write(QStringLiteral("gone.txt"), "gone");
    write(QStringLiteral("dir/f.txt"), "f");
    track(QStringLiteral("keep.txt"), QStringLiteral("obj-keep"));
    track(QStringLiteral("gone.txt"), QStringLiteral("obj-gone"));
    track(QStringLiteral("dir"), QStringLiteral("obj-dir"), true);
    track(QStringLiteral("dir/f.txt"), QStringLiteral("obj-df"));
    remote(QStringLiteral("keep.txt"), QStringLiteral("obj-keep"), false);
    // The folder has left the vault and has no remote node, but the tombstone of "dir/f.txt" below
    // still needs its id as the parent.
    folder_ids.insert(QStringLiteral("dir"), QStringLiteral("obj-dir"));
    tombstone(QStringLiteral("gone.txt"), QStringLiteral("obj-gone"), false);
    tombstone(QStringLiteral("dir"), QStringLiteral("obj-dir"), true);
    tombstone(QStringLiteral("dir/f.txt"), QStringLiteral("obj-df"), false);
    begin();
    // The plan is fixed here, before "late.txt" is written, so no planned action can mention that
    // file.
    const Plan planned = plan();
    // Written after the scan: the folder still moves whole, this file with it.
    write(QStringLiteral("dir/late.txt"), "late");
    ASSERT_FALSE(apply(planned.actions, planned.follow_up_requested).has_value())
        << kinds(planned).toStdString();
    EXPECT_TRUE(pass->result.conditions.empty()) << kinds(planned).toStdString();
    EXPECT_EQ(read(local(QStringLiteral("keep.txt"))), QByteArray("keep"));
    EXPECT_EQ(read(trash(QStringLiteral("gone.txt"))), QByteArray("gone"));
    EXPECT_EQ(read(trash(QStringLiteral("dir")) + QStringLiteral("/f.txt")), QByteArray("f"));
    EXPECT_EQ(read(trash(QStringLiteral("dir")) + QStringLiteral("/late.txt")), QByteArray("late"));
    EXPECT_FALSE(exists(local(QStringLiteral("dir"))));
    EXPECT_FALSE(stored_row(QStringLiteral("gone.txt")).has_value());
    EXPECT_FALSE(stored_row(QStringLiteral("dir")).has_value());
    EXPECT_FALSE(stored_row(QStringLiteral("dir/f.txt")).has_value());
    EXPECT_TRUE(stored_row(QStringLiteral("keep.txt")).has_value());
    // Three tombstones give two deletions: "gone.txt" and "dir". The file "dir/f.txt" leaves with
    // its folder and is not counted by itself.
    EXPECT_EQ(state.deletions, 2);
}

TEST_F(VaultSyncApplyPlanContractTest, ANewVaultRevisionSetsTheLocalFileAsideBeforeItsDownload)
{
    write(QStringLiteral("doc.txt"), "synced");
    track(QStringLiteral("doc.txt"), QStringLiteral("obj-doc"));
    // The version is what marks the vault's file as new: the size is taken from the local file,
    // six bytes for "synced", and no hash is given.
    remote(QStringLiteral("doc.txt"), QStringLiteral("obj-doc"), false, 2);
    begin();
    const Plan planned = plan();
    ASSERT_FALSE(apply(planned.actions, planned.follow_up_requested).has_value());
    EXPECT_TRUE(pass->result.conditions.empty()) << kinds(planned).toStdString();
    // Must hold before the first entry is read below; the planned actions are printed if it does
    // not.
    ASSERT_EQ(pass->result.download_specs.size(), 1) << kinds(planned).toStdString();
    const VaultSyncDownloadQueueSpec &spec = pass->result.download_specs[0];
    EXPECT_EQ(spec.item.object_id, QStringLiteral("obj-doc"));
    EXPECT_EQ(spec.local_path, local(QStringLiteral("doc.txt")));
    // The unchanged local copy is the vault's older revision: it is kept aside, not lost.
    ASSERT_TRUE(planned.actions.value(0).remote_authoritative) << kinds(planned).toStdString();
    EXPECT_TRUE(spec.replaces_local_file);
    // The local path is free again, so the download can be put there without writing over the old
    // copy.
    EXPECT_FALSE(exists(local(QStringLiteral("doc.txt"))));
    EXPECT_EQ(read(trash(QStringLiteral("doc.txt"))), QByteArray("synced"));
    EXPECT_EQ(pass->result.remote_authoritative_preserves, 1);
    // The intent is still stored after apply(), because the download has just been queued and the
    // replacement is not complete.
    ASSERT_EQ(intents().size(), 1u);
    EXPECT_EQ(intents()[0].intent_id, QStringLiteral("download_replacement:root-1:obj-doc"));
}

TEST_F(VaultSyncApplyPlanContractTest, AVaultRenameOfAFolderIsFollowedLocally)
{
    write(QStringLiteral("old/f.txt"), "f");
    write(QStringLiteral("old/sub/g.txt"), "g");
    track(QStringLiteral("old"), QStringLiteral("obj-old"), true);
    track(QStringLiteral("old/f.txt"), QStringLiteral("obj-f"));
    track(QStringLiteral("old/sub"), QStringLiteral("obj-sub"), true);
    track(QStringLiteral("old/sub/g.txt"), QStringLiteral("obj-g"));
    // The object ids are those of the tracked rows and only the paths differ, which is how a
    // rename is told from a deletion plus a new folder.
    remote(QStringLiteral("new"), QStringLiteral("obj-old"), true);
    // Nothing exists locally at the new path yet, so the content is given. Size and hash then
    // equal those of "old/f.txt", and the file needs no transfer.
    remote(QStringLiteral("new/f.txt"), QStringLiteral("obj-f"), false, 1, "f");
    remote(QStringLiteral("new/sub"), QStringLiteral("obj-sub"), true);
    remote(QStringLiteral("new/sub/g.txt"), QStringLiteral("obj-g"), false, 1, "g");
    begin();
    const Plan planned = plan();
    ASSERT_FALSE(apply(planned.actions, planned.follow_up_requested).has_value());
    EXPECT_TRUE(pass->result.conditions.empty()) << kinds(planned).toStdString();
    EXPECT_EQ(read(local(QStringLiteral("new/sub/g.txt"))), QByteArray("g"))
        << kinds(planned).toStdString();
    EXPECT_FALSE(exists(local(QStringLiteral("old"))));
    // The rows have to follow the files down to the deepest level. A row left at an old path would
    // look like a local deletion in the next pass.
    EXPECT_TRUE(stored_row(QStringLiteral("new/sub/g.txt")).has_value());
    EXPECT_FALSE(stored_row(QStringLiteral("old/f.txt")).has_value());
    // A finished rename leaves no intent behind, and since the content was already on disk,
    // nothing is queued for download.
    EXPECT_TRUE(intents().empty());
    EXPECT_TRUE(pass->result.download_specs.isEmpty());
}

} // namespace vault_sync_apply_plan_contract_test
