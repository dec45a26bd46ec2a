// The remote tree: unique names, pending deletions, unreadable metadata, tombstones in and out
// of range, walks only from the root, tracked local names, and hostile names from another device.

#include "../vault_sync_test_support.h"

#include "core/desktop_diagnostics.h"
#include "support/qt_gtest_printers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

namespace vorlen::desktop::vault_sync::testing {
namespace {

class VaultSyncRemoteTreeTest : public VaultSyncPassTest
{
protected:
    // The pass through the tree over the given items under the vault's root.
    std::unique_ptr<VaultSyncPass> tree_of(const std::vector<vault::VaultSyncItem> &items,
        const std::vector<vault::VaultSyncTombstone> &tombstones = {}, std::int64_t snapshot_at = 0,
        std::optional<LocalPathPolicy> policy = std::nullopt)
    {
        vault::VaultSyncSnapshotResult s = real_snapshot();
        // The service stamps each snapshot with its own second: a test that places tombstones
        // around one snapshot's time keeps that time.
        if (snapshot_at > 0)
            s.snapshot_at = snapshot_at;
        s.items = items;
        s.tombstones = tombstones;
        VaultSyncWorkerContext c = context();
        if (policy)
            c.local_path_policy_override = *policy;
        c.sync_snapshot_override
            = [s](const QString &, const QString &, std::shared_ptr<std::atomic_bool>) { return s; };
        auto pass = pass_for(c);
        EXPECT_FALSE(vault_sync_load_remote_snapshot(*pass));
        EXPECT_FALSE(vault_sync_load_tracked_state(*pass));
        EXPECT_FALSE(vault_sync_build_remote_tree(*pass));
        return pass;
    }

    // The root and these tracked rows, as an earlier pass left them.
    void save_rows(const std::vector<DesktopVaultSyncItem> &rows)
    {
        SqliteDesktopStateStore store(context().state_database_path);
        ASSERT_TRUE(store.open());
        QString error;
        ASSERT_TRUE(store.save_vault_sync_root(context().root, &error)) << error.toStdString();
        ASSERT_TRUE(store.save_vault_sync_items(rows, &error)) << error.toStdString();
    }

    static QString tag(const QString &object_id)
    {
        return QString::fromLatin1(
            QCryptographicHash::hash(object_id.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
    }
};

TEST_F(VaultSyncRemoteTreeTest, DuplicateNamesGetTheObjectSuffixAndPendingDeletesNeverTakeThePlainName)
{
    const QString root = vault.root_object_id;
    vault::VaultSyncItem first = sealed_item(root, "file", "a.txt");
    vault::VaultSyncItem second = sealed_item(root, "file", "a.txt");
    // Listed before its live sibling, and still second to the name.
    vault::VaultSyncItem leaving = sealed_item(root, "file", "b.txt");
    leaving.is_pending_delete = true;
    vault::VaultSyncItem staying = sealed_item(root, "file", "b.txt");
    vault::VaultSyncItem folder = sealed_item(root, "folder", "gone");
    folder.is_pending_delete = true;
    const vault::VaultSyncItem inside = sealed_item(folder.object_id, "file", "inside.txt");

    auto pass = tree_of({first, second, leaving, staying, folder, inside});
    ASSERT_TRUE(pass->remote_nodes.contains("a.txt"));
    EXPECT_EQ(pass->remote_nodes.value("a.txt").item->object_id, first.object_id);
    const QString suffixed = "a (" + tag(second.object_id) + ").txt";
    ASSERT_TRUE(pass->remote_nodes.contains(suffixed)) << pass->remote_nodes.keys().join(",").toStdString();
    EXPECT_TRUE(pass->remote_nodes.value(suffixed).duplicate_name());
    EXPECT_EQ(pass->remote_nodes.value(suffixed).requested_relative_path(), "a.txt");
    EXPECT_EQ(pass->remote_nodes.value("b.txt").item->object_id, staying.object_id);
    EXPECT_EQ(pass->remote_nodes.size(), 3);

    // Pending deletions: only the tops are listed, with their paths; nothing below is walked.
    ASSERT_EQ(pass->pending_delete_roots.size(), 2);
    EXPECT_EQ(pass->pending_delete_roots.at(0).object_id, leaving.object_id);
    EXPECT_EQ(pass->pending_delete_roots.at(0).relative_path, "b (" + tag(leaving.object_id) + ").txt");
    EXPECT_EQ(pass->pending_delete_roots.at(1).relative_path, "gone");
    EXPECT_FALSE(pass->remote_paths_by_object_id.contains(inside.object_id));
    EXPECT_FALSE(pass->remote_folder_ids.contains("gone"));
}

// Two siblings the vault is deleting under one name: the second is told apart as a live one
// would be, though neither becomes a node.
TEST_F(VaultSyncRemoteTreeTest, TwoPendingDeletesOfOneNameGetTwoPaths)
{
    const QString root = vault.root_object_id;
    vault::VaultSyncItem one = sealed_item(root, "file", "c.txt");
    one.is_pending_delete = true;
    vault::VaultSyncItem two = sealed_item(root, "file", "c.txt");
    two.is_pending_delete = true;

    auto pass = tree_of({ one, two });
    ASSERT_EQ(pass->pending_delete_roots.size(), 2);
    EXPECT_EQ(pass->pending_delete_roots.at(0).relative_path, "c.txt");
    EXPECT_EQ(pass->pending_delete_roots.at(1).relative_path, "c (" + tag(two.object_id) + ").txt");
    EXPECT_TRUE(pass->remote_nodes.isEmpty());
}

// A vault large enough that its names are decrypted side by side, in more than one batch: the
// tree, the unique names and the unreadable items' order are still those of one walk in
// snapshot order.
TEST_F(VaultSyncRemoteTreeTest, AManyItemTreeIsTheOneWalksTreeWhereverItsNamesWereDecrypted)
{
    const QString root = vault.root_object_id;
    constexpr int kFolders = 6;
    constexpr int kFiles = 9000;
    std::vector<vault::VaultSyncItem> items;
    for (int f = 0; f < kFolders; ++f)
        items.push_back(sealed_item(root, "folder", QStringLiteral("f%1").arg(f)));
    QHash<QString, QString> expected_path_by_id;
    QStringList unreadable_in_walk_order;
    std::vector<QStringList> unreadable_by_folder(kFolders);
    std::vector<QSet<QString>> taken(kFolders);
    for (int i = 0; i < kFiles; ++i) {
        const int f = i % kFolders;
        // Every fifth file repeats the name of the one before it in its folder.
        const int n = i % 5 == 4 ? i - kFolders : i;
        const QString name = QStringLiteral("n%1.txt").arg(n);
        vault::VaultSyncItem item = sealed_item(items[static_cast<size_t>(f)].object_id, "file", name);
        if (i % 97 == 13) {
            item.encrypted_metadata.edit().ciphertext_b64 = QStringLiteral("AAAA") + item.encrypted_metadata->ciphertext_b64.mid(4);
            unreadable_by_folder[static_cast<size_t>(f)].append(item.object_id);
        } else {
            const QString plain = QStringLiteral("f%1/").arg(f) + name;
            expected_path_by_id.insert(item.object_id, taken[static_cast<size_t>(f)].contains(name)
                    ? QStringLiteral("f%1/n%2 (%3).txt").arg(f).arg(n).arg(tag(item.object_id))
                    : plain);
            taken[static_cast<size_t>(f)].insert(name);
        }
        items.push_back(item);
    }
    // The walk goes down each folder before the next one.
    for (const QStringList &ids : unreadable_by_folder)
        unreadable_in_walk_order += ids;

    auto pass = tree_of(items);
    EXPECT_EQ(pass->remote_nodes.size(), kFolders + expected_path_by_id.size());
    for (auto it = expected_path_by_id.cbegin(); it != expected_path_by_id.cend(); ++it) {
        ASSERT_NE(pass->remote_node_by_object_id(it.key()), nullptr);
        EXPECT_EQ(pass->remote_node_by_object_id(it.key())->relative_path, it.value());
        EXPECT_EQ(pass->remote_nodes.value(it.value()).item->object_id, it.key());
    }
    EXPECT_EQ(pass->result.metadata_unreadable, unreadable_in_walk_order.size());
    QStringList first_ten;
    for (const QString &id : unreadable_in_walk_order.mid(0, 10))
        first_ten.append(diagnostic_fingerprint(id, 12));
    EXPECT_EQ(pass->result.unreadable_metadata_fingerprints, first_ten);
    ASSERT_EQ(pass->result.conditions.size(), static_cast<std::size_t>(unreadable_in_walk_order.size()));
    for (qsizetype i = 0; i < unreadable_in_walk_order.size(); ++i)
        EXPECT_EQ(pass->result.conditions[static_cast<std::size_t>(i)].object_fingerprint,
            diagnostic_fingerprint(unreadable_in_walk_order[i], 12));
}

// Texts the reader handed over to the pass's file are read back a short run of items at a time
// by each decrypting thread, never a batch's worth at once, and give the very tree the same items
// give with their texts in place: the same nodes, names, paths and digests, the same unreadable
// items.
TEST_F(VaultSyncRemoteTreeTest, TextsReadBackFromTheirFileAShortRunAtATimeGiveTheSameTree)
{
    const QString root = vault.root_object_id;
    constexpr int kFolders = 3;
    constexpr int kFiles = 3000;
    vault::VaultSyncSnapshotResult s = real_snapshot();
    for (int f = 0; f < kFolders; ++f)
        s.items.push_back(sealed_item(root, "folder", QStringLiteral("f%1").arg(f)));
    for (int i = 0; i < kFiles; ++i) {
        // Every seventh file repeats a name of its folder.
        const int n = i % 7 == 6 ? i - kFolders : i;
        const QString &folder = s.items[static_cast<std::size_t>(i % kFolders)].object_id;
        vault::VaultSyncItem item = sealed_item(folder, "file", QStringLiteral("n%1.txt").arg(n));
        if (i % 113 == 5)
            item.encrypted_metadata.edit().ciphertext_b64
                = QStringLiteral("AAAA") + item.encrypted_metadata->ciphertext_b64.mid(4);
        s.items.push_back(item);
    }

    struct Case
    {
        const char *name;
        bool handed_over;
    };
    const Case cases[] = {{"texts in place", false}, {"texts handed over as read", true}};
    std::vector<std::unique_ptr<VaultSyncPass>> passes;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VaultSyncWorkerContext context_for_case = context();
        context_for_case.sync_snapshot_override
            = [&s](const QString &, const QString &, std::shared_ptr<std::atomic_bool>) {
                  return s;
              };
        auto pass = pass_for(context_for_case);
        ASSERT_FALSE(vault_sync_load_remote_snapshot(*pass));
        if (c.handed_over) {
            // As the reader does: each item's texts go to the pass's file as the reply is read.
            for (vault::VaultSyncItem &item : pass->snapshot.items) {
                const vault::VaultEncryptedMetadata &m = item.encrypted_metadata.get();
                const QAnyStringView wrapped_key = m.metadata_wrapped_key_b64.isNull()
                    ? QAnyStringView()
                    : QAnyStringView(m.metadata_wrapped_key_b64);
                const std::int32_t slot
                    = pass->envelope_texts.take(m.ciphertext_b64, m.nonce_b64, wrapped_key);
                ASSERT_GE(slot, 0);
                vault::VaultEncryptedMetadata &edited = item.encrypted_metadata.edit();
                edited.ciphertext_b64 = QString();
                edited.nonce_b64 = QString();
                edited.metadata_wrapped_key_b64 = QString();
                item.envelope_texts_apart = true;
                item.envelope_texts_slot = slot;
            }
            pass->envelope_texts.squeeze();
            ASSERT_TRUE(pass->envelope_texts.set_aside_in_file());
        }
        ASSERT_FALSE(vault_sync_load_tracked_state(*pass));
        ASSERT_FALSE(vault_sync_build_remote_tree(*pass));
        if (c.handed_over) {
            EXPECT_GT(pass->envelope_texts.widest_window(), 0u);
            EXPECT_LE(pass->envelope_texts.widest_window(), 256u);
        }
        passes.push_back(std::move(pass));
    }
    ASSERT_EQ(passes.size(), 2u);
    const VaultSyncPass &in_place = *passes[0];
    const VaultSyncPass &handed_over = *passes[1];
    EXPECT_GT(in_place.result.metadata_unreadable, 0);
    EXPECT_EQ(handed_over.result.metadata_unreadable, in_place.result.metadata_unreadable);
    EXPECT_EQ(handed_over.result.unreadable_metadata_fingerprints,
        in_place.result.unreadable_metadata_fingerprints);
    EXPECT_GT(in_place.remote_nodes.size(), kFiles / 2);
    ASSERT_EQ(handed_over.remote_nodes.size(), in_place.remote_nodes.size());
    for (auto it = in_place.remote_nodes.cbegin(); it != in_place.remote_nodes.cend(); ++it) {
        const RemoteNode *other = handed_over.remote_nodes.node(it.key());
        ASSERT_NE(other, nullptr) << it.key().toStdString();
        EXPECT_EQ(other->item->object_id, it->item->object_id);
        EXPECT_EQ(other->name, it->name);
        EXPECT_EQ(other->relative_path, it->relative_path);
        EXPECT_EQ(other->requested_relative_path(), it->requested_relative_path());
        EXPECT_EQ(other->local_relative_path, it->local_relative_path);
        EXPECT_EQ(other->duplicate_name(), it->duplicate_name());
        EXPECT_EQ(other->content_sha256.text(), it->content_sha256.text());
    }
}

// A cancel while the names are decrypted ends the pass at the next batch: cancelled, with no tree,
// no condition and the later items never read.
TEST_F(VaultSyncRemoteTreeTest, ACancelWhileTheNamesAreDecryptedEndsThePassWithoutATree)
{
    const vault::VaultSyncItem folder = sealed_item(vault.root_object_id, "folder", "f");
    vault::VaultSyncSnapshotResult s = real_snapshot();
    s.items.push_back(folder);
    for (int i = 0; i < 9000; ++i) {
        vault::VaultSyncItem item = sealed_item(folder.object_id, "file", QStringLiteral("n%1.txt").arg(i));
        // Unreadable ones too: a stopped tree raises none of their conditions.
        if (i % 500 == 7)
            item.has_encrypted_metadata = false;
        s.items.push_back(item);
    }
    VaultSyncWorkerContext c = context();
    c.sync_snapshot_override
        = [s](const QString &, const QString &, std::shared_ptr<std::atomic_bool>) { return s; };
    const std::shared_ptr<std::atomic_bool> cancel = c.cancel_flag;
    const VaultSyncPass *watched = nullptr;
    int gates_after_first_batch = 0;
    // The user cancels once the first batch of names has been read.
    c.background_work_allowed = [&watched, &gates_after_first_batch, cancel] {
        if (watched && watched->remote_tree_items && !watched->remote_tree_items->empty()
            && watched->remote_tree_items->front().envelope_texts_apart) {
            gates_after_first_batch += 1;
            cancel->store(true);
        }
        return true;
    };
    auto pass = pass_for(c);
    watched = pass.get();
    ASSERT_FALSE(vault_sync_load_remote_snapshot(*pass));
    ASSERT_FALSE(vault_sync_load_tracked_state(*pass));
    const VaultSyncPhaseExit exit = vault_sync_build_remote_tree(*pass);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->cancelled);
    EXPECT_FALSE(exit->ok);
    EXPECT_EQ(exit->message, "Vault Sync canceled");
    EXPECT_EQ(exit->metadata_unreadable, 0);
    EXPECT_TRUE(exit->conditions.empty());
    EXPECT_TRUE(exit->unreadable_metadata_fingerprints.isEmpty());
    EXPECT_TRUE(pass->remote_nodes.isEmpty());
    EXPECT_EQ(gates_after_first_batch, 1);
    ASSERT_TRUE(pass->remote_tree_items);
    EXPECT_FALSE(pass->remote_tree_items->back().envelope_texts_apart);
    EXPECT_FALSE(pass->remote_tree_items->back().encrypted_metadata->ciphertext_b64.isEmpty());
}

TEST_F(VaultSyncRemoteTreeTest, UnreadableMetadataDropsTheSubtreeWithItsConditionsAndCounters)
{
    const QString root = vault.root_object_id;
    std::vector<vault::VaultSyncItem> items;
    QStringList unreadable_ids;
    for (int i = 0; i < 12; ++i) {
        vault::VaultSyncItem broken = sealed_item(root, i == 0 ? "folder" : "file", QStringLiteral("x%1").arg(i));
        // Another key sealed it: this vault's key cannot open it.
        if (i % 2 == 0)
            broken.encrypted_metadata.edit().ciphertext_b64 = QStringLiteral("AAAA") + broken.encrypted_metadata->ciphertext_b64.mid(4);
        else
            broken.has_encrypted_metadata = false;
        unreadable_ids.append(broken.object_id);
        items.push_back(broken);
    }
    const vault::VaultSyncItem child = sealed_item(unreadable_ids.front(), "file", "child.txt");
    const vault::VaultSyncItem fine = sealed_item(root, "file", "fine.txt");
    items.push_back(child);
    items.push_back(fine);

    auto pass = tree_of(items);
    EXPECT_EQ(pass->remote_nodes.keys(), QStringList({"fine.txt"}));
    EXPECT_EQ(pass->result.metadata_unreadable, 12);
    ASSERT_EQ(pass->result.unreadable_metadata_fingerprints.size(), 10);
    EXPECT_EQ(pass->result.unreadable_metadata_fingerprints.front(), diagnostic_fingerprint(unreadable_ids.front(), 12));
    ASSERT_EQ(pass->result.conditions.size(), 12u);
    const DesktopVaultSyncCondition &first = pass->result.conditions.front();
    EXPECT_EQ(first.severity, "warning");
    EXPECT_EQ(first.category, "remote-metadata");
    EXPECT_EQ(first.reason, "unreadable-remote-metadata");
    EXPECT_EQ(first.object_fingerprint, diagnostic_fingerprint(unreadable_ids.front(), 12));
    EXPECT_EQ(first.message, "Vault Sync could not read this item's encrypted metadata. The item was skipped.");
    EXPECT_EQ(first.display_name, "Vault item " + first.object_fingerprint);
    EXPECT_NE(first.condition_id, pass->result.conditions.back().condition_id);
}

TEST_F(VaultSyncRemoteTreeTest, OrphansAndParentCyclesLeaveNothingAndTombstonesOutOfRangeAreLeftOut)
{
    const QString root = vault.root_object_id;
    const QString a_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString b_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const vault::VaultSyncItem a = sealed_item(b_id, "folder", "loop-a", a_id);
    const vault::VaultSyncItem b = sealed_item(a_id, "folder", "loop-b", b_id);
    const vault::VaultSyncItem orphan = sealed_item(QStringLiteral("nowhere"), "file", "orphan.txt");
    const vault::VaultSyncItem kept = sealed_item(root, "folder", "kept");

    const std::int64_t at = real_snapshot().snapshot_at;
    const auto tombstone = [&](const QString &parent, const QString &name, std::int64_t when) {
        const vault::VaultSyncItem sealed = sealed_item(parent, "file", name);
        vault::VaultSyncTombstone t;
        t.object_id = sealed.object_id;
        t.parent_object_id = parent;
        t.object_kind = QStringLiteral("file");
        t.deleted_at_epoch = when;
        t.encrypted_metadata = sealed.encrypted_metadata;
        t.has_encrypted_metadata = true;
        return t;
    };
    const vault::VaultSyncTombstone in_range = tombstone(kept.object_id, "was.txt", at);
    const vault::VaultSyncTombstone at_top = tombstone(root, "top.txt", 1);
    const vault::VaultSyncTombstone unknown_parent = tombstone(a_id, "lost.txt", at);
    const vault::VaultSyncTombstone later = tombstone(root, "later.txt", at + 1);
    const vault::VaultSyncTombstone never = tombstone(root, "never.txt", 0);

    auto pass = tree_of({a, b, orphan, kept}, {in_range, at_top, unknown_parent, later, never}, at);
    EXPECT_EQ(pass->remote_nodes.keys(), QStringList({"kept"}));
    EXPECT_EQ(pass->remote_folder_ids.size(), 2);
    QStringList tombstones;
    for (const RemoteTombstone &t : pass->remote_tombstones)
        tombstones.append(t.name + "=" + t.relative_path);
    EXPECT_EQ(tombstones, QStringList({"was.txt=kept/was.txt", "top.txt=top.txt", "lost.txt="}));
}

TEST_F(VaultSyncRemoteTreeTest, TrackedLocalNamesAreKeptWhileThePathAndParentStay)
{
    const QString root = vault.root_object_id;
    const vault::VaultSyncItem file = sealed_item(root, "file", "report.txt");
    const vault::VaultSyncItem moved = sealed_item(root, "file", "moved.txt");
    DesktopVaultSyncItem row;
    row.sync_root_id = QStringLiteral("root-1");
    row.relative_path = QStringLiteral("report.txt");
    row.local_relative_path = QStringLiteral("Report (local).txt");
    row.object_id = file.object_id;
    row.object_kind = QStringLiteral("file");
    DesktopVaultSyncItem stale = row;
    stale.relative_path = QStringLiteral("elsewhere.txt");
    stale.local_relative_path = QStringLiteral("old-name.txt");
    stale.object_id = moved.object_id;
    ASSERT_NO_FATAL_FAILURE(save_rows({row, stale}));
    auto pass = tree_of({file, moved});
    EXPECT_EQ(pass->tracked_items.size(), 2);
    EXPECT_EQ(pass->remote_nodes.value("report.txt").local_relative_path, "Report (local).txt");
    EXPECT_EQ(pass->remote_nodes.value("moved.txt").local_relative_path, "moved.txt");
}

// Rows whose local names name one entry, here by letter case on a case-insensitive root: the
// first row of each name in row order keeps it for its item, and a later row's item takes a
// name of its own. Enough rows that the claims are sorted out side by side.
TEST_F(VaultSyncRemoteTreeTest, TheFirstRowOfEachLocalNameKeepsItWhereRowsCollide)
{
    const QString root = vault.root_object_id;
    constexpr int kItems = 1600;
    std::vector<vault::VaultSyncItem> items;
    std::vector<DesktopVaultSyncItem> rows;
    for (int i = 0; i < kItems; ++i) {
        const QString name = QStringLiteral("n%1.txt").arg(i);
        items.push_back(sealed_item(root, "file", name));
        DesktopVaultSyncItem row;
        row.sync_root_id = QStringLiteral("root-1");
        row.relative_path = name;
        // Pairs of rows whose local names differ in letter case only; every third row's apart.
        row.local_relative_path = i % 3 == 2 ? QStringLiteral("own-%1.txt").arg(i)
                                             : QString::fromLatin1(i % 2 ? "L%1.txt" : "l%1.txt").arg(i / 6);
        row.object_id = items.back().object_id;
        row.object_kind = QStringLiteral("file");
        rows.push_back(row);
    }
    ASSERT_NO_FATAL_FAILURE(save_rows(rows));
    auto pass = tree_of(items, {}, 0, LocalPathPolicy{LocalPathPlatform::Posix, true});
    ASSERT_EQ(pass->tracked_items.size(), kItems);
    QSet<QString> owned;
    int kept = 0;
    for (const VaultSyncTrackedRow &row : std::as_const(pass->tracked_items)) {
        const RemoteNode *node = pass->remote_node_by_object_id(row.object_id);
        ASSERT_NE(node, nullptr) << row.relative_path.toStdString();
        const QString key = row.local_relative_path().toLower();
        if (!owned.contains(key)) {
            owned.insert(key);
            EXPECT_EQ(node->local_relative_path, row.local_relative_path()) << row.relative_path.toStdString();
            kept += 1;
        } else {
            EXPECT_NE(node->local_relative_path.toLower(), key) << row.relative_path.toStdString();
        }
    }
    EXPECT_EQ(kept, owned.size());
    EXPECT_LT(kept, kItems);
}

// An item whose tracked row has exactly its id keeps the row's copy of that text in its node and
// its snapshot entry; any other keeps its own. Either way each holds the snapshot's id.
TEST_F(VaultSyncRemoteTreeTest, AnItemTheRowsKnowSharesTheRowsIdTextAndEveryOtherKeepsItsOwn)
{
    const QString root = vault.root_object_id;
    struct Case
    {
        const char *name;
        // The row's vault path and its id made of the item's; none without a row.
        std::optional<QString> row_path;
        QString (*row_id)(const QString &);
        bool shares_row_text = false;
        // The row saw the item under another folder: the item keeps its own parent's id.
        bool row_parent_differs = false;
    };
    const auto same = [](const QString &id) { return id; };
    const std::vector<Case> cases{
        {"in-step.txt", QStringLiteral("in-step.txt"), same, true},
        {"renamed.txt", QStringLiteral("before-rename.txt"), same, true},
        // The rows keep their ids trimmed, so a padded one is the item's again.
        {"padded-row.txt", QStringLiteral("padded-row.txt"),
            [](const QString &id) { return QStringLiteral(" ") + id + QStringLiteral(" "); }, true},
        {"upper-case-row.txt", QStringLiteral("upper-case-row.txt"),
            [](const QString &id) { return id.toUpper(); }, false},
        {"other-id.txt", QStringLiteral("other-id.txt"),
            [](const QString &id) { return id + QStringLiteral("-x"); }, false},
        {"untracked.txt", std::nullopt, same, false},
        {"moved-here.txt", QStringLiteral("moved-here.txt"), same, true, true},
    };
    std::vector<vault::VaultSyncItem> items;
    std::vector<DesktopVaultSyncItem> rows;
    for (const Case &c : cases) {
        items.push_back(sealed_item(root, "file", QString::fromLatin1(c.name)));
        if (!c.row_path)
            continue;
        DesktopVaultSyncItem row;
        row.sync_root_id = QStringLiteral("root-1");
        row.relative_path = *c.row_path;
        row.local_relative_path = *c.row_path;
        row.object_id = c.row_id(items.back().object_id);
        row.parent_object_id = c.row_parent_differs ? QStringLiteral("folder-it-left") : root;
        row.object_kind = QStringLiteral("file");
        rows.push_back(row);
    }
    ASSERT_NO_FATAL_FAILURE(save_rows(rows));
    auto pass = tree_of(items);
    ASSERT_EQ(pass->tracked_items.size(), static_cast<qsizetype>(rows.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QString &id = items[i].object_id;
        const RemoteNode *node = pass->remote_node_by_object_id(id);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->item->object_id, id);
        ASSERT_TRUE(pass->remote_tree_items);
        const auto entry
            = std::find_if(pass->remote_tree_items->cbegin(), pass->remote_tree_items->cend(),
                [&id](const vault::VaultSyncItem &e) { return e.object_id == id; });
        ASSERT_NE(entry, pass->remote_tree_items->cend());
        EXPECT_EQ(&*entry, &node->item.get());
        const auto row = std::find_if(pass->tracked_items.cbegin(), pass->tracked_items.cend(),
            [&id](const VaultSyncTrackedRow &r) { return r.object_id.startsWith(id, Qt::CaseInsensitive); });
        EXPECT_EQ(
            row != pass->tracked_items.cend() && row->object_id.isSharedWith(node->item->object_id),
            cases[i].shares_row_text);
        EXPECT_EQ(entry->parent_object_id, root);
        EXPECT_EQ(row != pass->tracked_items.cend()
                && row->parent_object_id().isSharedWith(entry->parent_object_id),
            cases[i].shares_row_text && !cases[i].row_parent_differs);
    }
}

// A tree without rows makes every path below the top by joining its parent's path with a name,
// and both may view a shared chunk of names: the joined path holds its own units only, not the
// room before the parent in its chunk (most of a chunk a node, over a large first tree).
TEST_F(VaultSyncRemoteTreeTest, APathJoinedFromNamesInSharedChunksHoldsOnlyItsOwnUnits)
{
    const QString root = vault.root_object_id;
    std::vector<vault::VaultSyncItem> items;
    // Enough long folder names that the later ones lie far into their chunk.
    constexpr int kFolders = 60;
    for (int f = 0; f < kFolders; ++f) {
        items.push_back(sealed_item(root, "folder",
            QStringLiteral("Ordner-%1-\u00e4\u00f6\u00fc-mit-einem-langen-Namen").arg(f)));
    }
    for (int f = 0; f < kFolders; ++f) {
        const QString parent = items[static_cast<std::size_t>(f)].object_id;
        items.push_back(sealed_item(parent, "file", QStringLiteral("datei-%1.txt").arg(f)));
        items.push_back(sealed_item(parent, "folder", QStringLiteral("\u65e5\u672c")));
    }
    auto pass = tree_of(items);
    ASSERT_EQ(pass->remote_nodes.size(), static_cast<qsizetype>(items.size()));
    int below_top = 0;
    for (auto it = pass->remote_nodes.cbegin(); it != pass->remote_nodes.cend(); ++it) {
        const RemoteNode &node = it.value();
        SCOPED_TRACE(node.relative_path.toStdString());
        EXPECT_EQ(node.relative_path, it.key());
        if (!node.relative_path.contains(QLatin1Char('/')))
            continue;
        below_top += 1;
        EXPECT_TRUE(node.relative_path.endsWith(QLatin1Char('/') + node.name));
        EXPECT_LE(node.relative_path.capacity(), node.relative_path.size() + 8);
        EXPECT_LE(node.local_relative_path.capacity(), node.local_relative_path.size() + 8);
    }
    EXPECT_EQ(below_top, 2 * kFolders);
}

// A large tree's nodes hold each name as the tail of the node's path and sit under that path
// without a second copy of it. The names must read exactly as decrypted: non-ASCII ones, the
// composed and decomposed spellings of one name as two nodes, a long one, one a row knows, and
// one that lost its path to a duplicate.
TEST_F(VaultSyncRemoteTreeTest, NodeNamesAreTheirPathsTailsAndReadAsDecrypted)
{
    const QString root = vault.root_object_id;
    const QString composed = QStringLiteral("caf\u00e9.txt");
    const QString decomposed = QStringLiteral("cafe\u0301.txt");
    const QString long_name = QString(200, QChar(0x00f8)) + QStringLiteral(".txt");
    const vault::VaultSyncItem folder = sealed_item(root, "folder", QStringLiteral("\u65e5\u672c"));
    struct Case
    {
        QString name;
        QString path;
    };
    const std::vector<Case> cases{
        {QStringLiteral("\u65e5\u672c"), QStringLiteral("\u65e5\u672c")},
        {composed, QStringLiteral("\u65e5\u672c/") + composed},
        {decomposed, QStringLiteral("\u65e5\u672c/") + decomposed},
        {long_name, QStringLiteral("\u65e5\u672c/") + long_name},
        {QStringLiteral("tracked.txt"), QStringLiteral("\u65e5\u672c/tracked.txt")},
        {QStringLiteral("top.txt"), QStringLiteral("top.txt")},
    };
    std::vector<vault::VaultSyncItem> items{folder};
    for (std::size_t i = 1; i < cases.size(); ++i)
        items.push_back(sealed_item(i + 1 == cases.size() ? root : folder.object_id, "file", cases[i].name));
    const vault::VaultSyncItem twin = sealed_item(folder.object_id, "file", composed);
    items.push_back(twin);
    DesktopVaultSyncItem row;
    row.sync_root_id = QStringLiteral("root-1");
    row.relative_path = cases[4].path;
    row.local_relative_path = cases[4].path;
    row.object_id = items[4].object_id;
    row.object_kind = QStringLiteral("file");
    ASSERT_NO_FATAL_FAILURE(save_rows({row}));

    auto pass = tree_of(items);
    ASSERT_EQ(pass->remote_nodes.size(), static_cast<qsizetype>(items.size()));
    EXPECT_FALSE(pass->remote_nodes.keys_apart());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path.toStdString());
        const RemoteNode *node = pass->remote_node_by_object_id(items[i].object_id);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->name, cases[i].name);
        EXPECT_EQ(node->relative_path, cases[i].path);
        EXPECT_EQ(pass->remote_nodes.node(cases[i].path), node);
        // The name is the path's own last units.
        const QString &path = node->requested_relative_path();
        EXPECT_EQ(node->name.constData(), path.constData() + (path.size() - node->name.size()));
    }
    EXPECT_NE(pass->remote_nodes.node(cases[1].path), pass->remote_nodes.node(cases[2].path));
    const RemoteNode *second = pass->remote_node_by_object_id(twin.object_id);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->duplicate_name());
    EXPECT_EQ(second->name, composed);
    EXPECT_EQ(second->requested_relative_path(), cases[1].path);
    EXPECT_EQ(pass->remote_nodes.node(second->relative_path), second);
    for (auto it = pass->remote_nodes.cbegin(); it != pass->remote_nodes.cend(); ++it)
        EXPECT_EQ(it.key().constData(), it->relative_path.constData());
}

// Each node expects the file format its own metadata names, exactly as opening that item alone
// gives it: a whole format, a foreign or partial one, none, a legacy one, a folder.
TEST_F(VaultSyncRemoteTreeTest, EachNodeExpectsTheFormatItsOwnMetadataNames)
{
    const QString root = vault.root_object_id;
    const auto sealed_with = [&](const QString &kind, const QString &name, const QJsonObject &extra) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QJsonObject payload = vault::build_vault_metadata_payload(name, QStringLiteral("text/plain"), 4);
        for (auto it = extra.begin(); it != extra.end(); ++it)
            payload.insert(it.key(), it.value());
        const vault::VaultMetadataEncryptResult sealed = vault::encrypt_vault_object_metadata(vault.root_dir_key,
            payload, vault.vault_id, root, kind, vault::VaultMetadataGeneration(1),
            vault::VaultMetadataSchemaVersion(1), vault::VaultObjectUuid(id), vault::VaultMetadataAead::v2);
        EXPECT_TRUE(sealed.ok) << sealed.error.toStdString();
        vault::VaultSyncItem item;
        item.object_id = id;
        item.parent_object_id = root;
        item.object_kind = kind;
        item.encrypted_metadata = sealed.metadata;
        item.has_encrypted_metadata = true;
        return item;
    };
    const QJsonObject whole{{"format_id", "vorlenfile-vault"}, {"format_version", 1},
        {"chunk_nonce_scheme", "fixed-zero32-be64-index-v1"}, {"manifest_auth_algorithm", "HMAC-SHA-256"},
        {"manifest_auth_tag_b64", "dGFnLW9mLWE="}};
    QJsonObject foreign = whole;
    foreign.insert("format_id", "other-format");
    QJsonObject untagged = whole;
    untagged.remove("manifest_auth_tag_b64");
    QJsonObject legacy = whole;
    legacy.insert("legacy_file_base_nonce_b64", "AAAA");
    struct Case
    {
        const char *name;
        QString kind;
        QJsonObject extra;
        bool expects_format;
    };
    const std::vector<Case> cases{
        {"whole.bin", QStringLiteral("file"), whole, true},
        {"second-whole.bin", QStringLiteral("file"), whole, true},
        {"foreign.bin", QStringLiteral("file"), foreign, false},
        {"untagged.bin", QStringLiteral("file"), untagged, false},
        {"legacy.bin", QStringLiteral("file"), legacy, false},
        {"plain.txt", QStringLiteral("file"), {}, false},
        {"folder", QStringLiteral("folder"), whole, true},
    };
    std::vector<vault::VaultSyncItem> items;
    for (const Case &c : cases)
        items.push_back(sealed_with(c.kind, QString::fromLatin1(c.name), c.extra));
    auto pass = tree_of(items);
    ASSERT_EQ(pass->remote_nodes.size(), static_cast<qsizetype>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const VaultSyncItemMetadata alone = vault_sync_item_metadata(
            items[i], vault.root_dir_key, context().workspace, context().intake_key_context);
        ASSERT_TRUE(alone.decrypted);
        const RemoteNode *node = pass->remote_node_by_object_id(items[i].object_id);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->item->has_authenticated_format_expectation, cases[i].expects_format);
        EXPECT_EQ(node->item->has_authenticated_format_expectation,
            alone.has_authenticated_format_expectation);
        EXPECT_EQ(
            node->item->authenticated_format_expectation, alone.authenticated_format_expectation);
        EXPECT_EQ(node->name, alone.name);
        EXPECT_EQ(node->content_sha256, alone.plaintext_sha256);
    }
}

// A folder whose tracked local name another item holds gets a fresh one, and its tracked file
// moves under it: a row whose own path stayed keeps its local name only while its folder's does.
TEST_F(VaultSyncRemoteTreeTest, ATrackedNameFollowsItsFolderWhenTheFolderTakesAFreshLocalName)
{
    const QString root = vault.root_object_id;
    const vault::VaultSyncItem renamed = sealed_item(root, "file", "a.txt");
    const vault::VaultSyncItem folder = sealed_item(root, "folder", "docs");
    const vault::VaultSyncItem inside = sealed_item(folder.object_id, "file", "c.txt");
    const auto row = [](const QString &path, const QString &local, const vault::VaultSyncItem &item) {
        DesktopVaultSyncItem r;
        r.sync_root_id = QStringLiteral("root-1");
        r.relative_path = path;
        r.local_relative_path = local;
        r.object_id = item.object_id;
        r.parent_object_id = item.parent_object_id;
        r.object_kind = item.object_kind;
        return r;
    };
    // The vault renamed the file while it still lies at "docs" here: it reserves that name.
    ASSERT_NO_FATAL_FAILURE(save_rows({row("a-old", "docs", renamed), row("docs", "docs", folder),
        row("docs/c.txt", "docs/c.txt", inside)}));
    auto pass = tree_of({folder, renamed, inside});
    ASSERT_TRUE(pass->remote_nodes.contains("docs/c.txt"));
    const QString folder_local = pass->remote_nodes.value("docs").local_relative_path;
    EXPECT_EQ(folder_local, "docs (" + tag(folder.object_id) + ")");
    EXPECT_EQ(pass->remote_nodes.value("docs/c.txt").local_relative_path, folder_local + "/c.txt");
}

// Another device names things as it likes: every name ends as one safe segment inside the root,
// or as an ignored path the planner leaves alone.
TEST_F(VaultSyncRemoteTreeTest, HostileNamesFromAnotherDeviceEndAsSafeLocalNamesInsideTheRoot)
{
    VaultSyncPeer other = peer();
    const QString surrogate = QString(QChar(0xD800)) + QStringLiteral("x");
    const QStringList names = {QStringLiteral(".."), QStringLiteral("../../x"), QStringLiteral("a/b"),
        QStringLiteral(".vorlenfile-sync"), QStringLiteral("ctl\x01name"), QStringLiteral("nul") + QChar(0) + "x",
        surrogate, QString(300, QLatin1Char('n'))};
    for (const QString &name : names)
        ASSERT_TRUE(other.folder(vault.root_object_id, name)) << other.last_error().toStdString() << " " << name.toStdString();
    const std::optional<vault::testing::SeedObject> nested = other.folder(vault.root_object_id, "nest");
    ASSERT_TRUE(nested);
    ASSERT_TRUE(other.file(nested->object_id, QStringLiteral("../../escape.txt"), "payload"));
    // The vault's name tokens hold these apart from ".." and "a/b" only in another folder.
    ASSERT_TRUE(other.folder(nested->object_id, QStringLiteral("."))) << other.last_error().toStdString();
    ASSERT_TRUE(other.folder(nested->object_id, QStringLiteral("a\\..\\b"))) << other.last_error().toStdString();

    auto pass = pass_for(context());
    ASSERT_FALSE(vault_sync_load_remote_snapshot(*pass));
    ASSERT_FALSE(vault_sync_load_tracked_state(*pass));
    ASSERT_FALSE(vault_sync_build_remote_tree(*pass));
    EXPECT_EQ(pass->remote_nodes.size(), names.size() + 4);
    QSet<QString> local_paths;
    for (const RemoteNode &node : pass->remote_nodes) {
        const QString local = node.local_relative_path;
        EXPECT_EQ(local, normalize_relative_path(local));
        // The vault path keeps one segment per level too, so no name poses as a folder.
        EXPECT_FALSE(node.name.contains('/') || node.name == "." || node.name == "..") << node.name.toStdString();
        EXPECT_EQ(path_depth(node.relative_path), path_depth(local)) << node.relative_path.toStdString();
        for (const QString &segment : local.split('/')) {
            EXPECT_FALSE(segment.isEmpty()) << local.toStdString();
            EXPECT_NE(segment, ".");
            EXPECT_NE(segment, "..");
            EXPECT_FALSE(segment.contains(QChar(0)));
            EXPECT_FALSE(segment.contains('\\'));
            for (const QChar c : segment)
                EXPECT_FALSE(c.isSurrogate() || c.unicode() < 0x20) << local.toStdString();
        }
        const QString absolute = vault_sync_clean_absolute_path(local_root + '/' + local);
        EXPECT_TRUE(vault_sync_path_inside_or_equal(absolute, local_root)) << local.toStdString();
        EXPECT_NE(absolute, vault_sync_clean_absolute_path(local_root));
        if (!path_is_ignored(local)) {
            EXPECT_FALSE(vault_sync_path_uses_control_root(local_root, absolute)) << local.toStdString();
        }
        EXPECT_FALSE(local_paths.contains(local)) << local.toStdString();
        local_paths.insert(local);
    }
    EXPECT_TRUE(path_is_ignored(pass->remote_nodes.value(".vorlenfile-sync").local_relative_path));
}


// The other device's changes as the tree sees them: Vault Trash, restore, renames and moves with
// metadata sealed again, and "Delete now" leaving a tombstone.
TEST_F(VaultSyncRemoteTreeTest, AnotherDevicesChangesReachTheTree)
{
    VaultSyncPeer other = peer();
    const std::optional<vault::testing::SeedObject> docs = other.folder(vault.root_object_id, "docs");
    const std::optional<vault::testing::SeedObject> archive = other.folder(vault.root_object_id, "archive");
    const std::optional<vault::testing::SeedFile> file = other.file(docs->object_id, "a.txt", "alpha");
    ASSERT_TRUE(docs && archive && file) << other.last_error().toStdString();
    EXPECT_EQ(other.plaintext_sha256(file->object_id), VaultSyncPeer::plaintext_sha256_of("alpha"));

    const auto tree = [this] {
        auto pass = pass_for(context());
        EXPECT_FALSE(vault_sync_load_remote_snapshot(*pass));
        EXPECT_FALSE(vault_sync_load_tracked_state(*pass));
        EXPECT_FALSE(vault_sync_build_remote_tree(*pass));
        return pass;
    };
    const int generation = tree()->remote_nodes.value("docs/a.txt").item->metadata_generation;
    ASSERT_TRUE(other.rename(file->object_id, "renamed.txt")) << other.last_error().toStdString();
    EXPECT_TRUE(tree()->remote_nodes.contains("docs/renamed.txt"));
    ASSERT_TRUE(other.move(file->object_id, archive->object_id)) << other.last_error().toStdString();
    auto pass = tree();
    EXPECT_TRUE(pass->remote_nodes.contains("archive/renamed.txt"));
    EXPECT_EQ(
        pass->remote_nodes.value("archive/renamed.txt").item->metadata_generation, generation + 2);
    EXPECT_EQ(other.plaintext_sha256(file->object_id), VaultSyncPeer::plaintext_sha256_of("alpha"));

    ASSERT_TRUE(other.trash(archive->object_id)) << other.last_error().toStdString();
    pass = tree();
    EXPECT_FALSE(pass->remote_nodes.contains("archive"));
    EXPECT_FALSE(pass->remote_nodes.contains("archive/renamed.txt"));
    ASSERT_EQ(pass->pending_delete_roots.size(), 1);
    EXPECT_EQ(pass->pending_delete_roots.front().relative_path, "archive");
    ASSERT_TRUE(other.restore(archive->object_id)) << other.last_error().toStdString();
    EXPECT_TRUE(tree()->remote_nodes.contains("archive/renamed.txt"));

    ASSERT_TRUE(other.delete_now(docs->object_id)) << other.last_error().toStdString();
    pass = tree();
    EXPECT_FALSE(pass->remote_nodes.contains("docs"));
    // This service sends tombstones without metadata: kept by id, without paths.
    QStringList tombstones;
    for (const RemoteTombstone &t : pass->remote_tombstones)
        tombstones.append(t.tombstone.object_id + "=" + t.relative_path);
    EXPECT_EQ(tombstones, QStringList({docs->object_id + "="}));
}

// The block keeps a text only when it is the canonical base64 of its bytes, whichever encoding
// the reader hands it in; each one kept comes back as it came, a missing one missing.
TEST(VaultSyncEnvelopeTextsTest, KeepsOnlyCanonicalTextsInEitherEncodingAndGivesThemBack)
{
    struct Case
    {
        const char *text;
        bool kept;
    };
    const Case cases[] = {
        {"", true}, {"QQ==", true}, {"QUE=", true}, {"QUFB", true}, {"+/+/", true},
        {"d3JhcHBlZA==", true}, {"QR==", false}, {"QUF=", false}, {"Q===", false},
        {"QQ=A", false}, {"QQ", false}, {"QUFBQ", false}, {"QU FB", false}, {"QU-_", false},
        {"====", false}, {"QQ==QQ==", false}, {"QUFB\xff", false},
    };
    for (const Case &c : cases) {
        const QByteArray latin1(c.text);
        for (const bool wide : {false, true}) {
            SCOPED_TRACE(std::string(c.text) + (wide ? " as UTF-16" : " as Latin-1"));
            const QString as_text = QString::fromLatin1(latin1);
            const QAnyStringView view
                = wide ? QAnyStringView(as_text) : QAnyStringView(QLatin1StringView(latin1));
            VaultSyncEnvelopeTexts texts;
            const std::int32_t slot = texts.take(QAnyStringView(QLatin1StringView("QUFB")), view, QAnyStringView());
            EXPECT_EQ(slot >= 0, c.kept);
            if (slot < 0)
                continue;
            vault::VaultSyncItem item;
            item.envelope_texts_apart = true;
            item.envelope_texts_slot = slot;
            const auto bytes = texts.bytes(item);
            ASSERT_TRUE(bytes.has_value());
            EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(bytes->nonce.data()),
                          static_cast<qsizetype>(bytes->nonce.size())),
                QByteArray::fromBase64(latin1));
            EXPECT_EQ(bytes->ciphertext.size(), 3u);
            EXPECT_TRUE(texts.restore(item));
            EXPECT_EQ(item.encrypted_metadata->ciphertext_b64, QStringLiteral("QUFB"));
            EXPECT_EQ(item.encrypted_metadata->nonce_b64, as_text);
            EXPECT_FALSE(item.encrypted_metadata->nonce_b64.isNull());
            EXPECT_TRUE(item.encrypted_metadata->metadata_wrapped_key_b64.isNull());
        }
    }
    // A character beyond Latin-1 is never canonical.
    VaultSyncEnvelopeTexts texts;
    EXPECT_LT(texts.take(QAnyStringView(QStringLiteral("QUF\u4e00")), QAnyStringView(QLatin1StringView("QUFB")),
                  QAnyStringView()),
        0);
}

// The reply's envelope texts go to their block as it is read: the snapshot's items never hold
// them, the names open from the block, and each comes back exactly as the service sent it.
TEST_F(VaultSyncRemoteTreeTest, EnvelopeTextsOfTheReplyGoStraightToTheirBlockAndOpenFromThere)
{
    VaultSyncPeer other = peer();
    const std::optional<vault::testing::SeedObject> docs = other.folder(vault.root_object_id, "docs");
    ASSERT_TRUE(docs) << other.last_error().toStdString();
    const std::optional<vault::testing::SeedFile> a = other.file(docs->object_id, "a.txt", "alpha");
    const std::optional<vault::testing::SeedFile> b = other.file(vault.root_object_id, "b.txt", "beta");
    ASSERT_TRUE(a && b) << other.last_error().toStdString();
    const vault::VaultSyncSnapshotResult sent = real_snapshot();
    ASSERT_EQ(sent.items.size(), 3u);

    auto pass = pass_for(context());
    ASSERT_FALSE(vault_sync_load_remote_snapshot(*pass));
    ASSERT_EQ(pass->snapshot.items.size(), sent.items.size());
    // They went on to the pass's file as they were read, and nothing of them waits in memory.
    EXPECT_TRUE(pass->envelope_texts.set_aside_in_file());
    for (const vault::VaultSyncItem &item : pass->snapshot.items) {
        EXPECT_TRUE(item.envelope_texts_apart);
        EXPECT_GE(item.envelope_texts_slot, 0);
        EXPECT_TRUE(item.encrypted_metadata->ciphertext_b64.isEmpty());
        EXPECT_TRUE(item.encrypted_metadata->nonce_b64.isEmpty());
        EXPECT_FALSE(pass->envelope_texts.bytes(item).has_value());
    }
    ASSERT_TRUE(
        pass->envelope_texts.load_window(pass->snapshot.items, 0, pass->snapshot.items.size()));
    for (const vault::VaultSyncItem &item : pass->snapshot.items)
        EXPECT_TRUE(pass->envelope_texts.bytes(item).has_value());
    pass->envelope_texts.drop_window();
    EXPECT_FALSE(pass->snapshot.root.envelope_texts_apart);
    EXPECT_TRUE(pass->snapshot_ids_distinct);
    ASSERT_FALSE(vault_sync_load_tracked_state(*pass));
    ASSERT_FALSE(vault_sync_build_remote_tree(*pass));
    EXPECT_EQ(pass->result.metadata_unreadable, 0);
    EXPECT_EQ(pass->remote_nodes.size(), 3);
    // The manifest tags went to the file after the texts: none waits in memory.
    EXPECT_EQ(pass->envelope_texts.format_tag_room(), 0u);
    for (const vault::VaultSyncItem &item : sent.items) {
        const RemoteNode *node = pass->remote_node_by_object_id(item.object_id);
        ASSERT_NE(node, nullptr);
        vault::VaultSyncItem back = node->item;
        EXPECT_TRUE(back.envelope_texts_apart);
        // A file's expected format waits apart with its texts, its manifest tag included.
        const VaultSyncItemMetadata alone = vault_sync_item_metadata(
            item, vault.root_dir_key, context().workspace, context().intake_key_context);
        const bool file = item.object_kind == QLatin1String("file");
        EXPECT_EQ(alone.has_authenticated_format_expectation, file);
        EXPECT_EQ(back.has_authenticated_format_expectation, file);
        EXPECT_EQ(back.format_tag_apart, file);
        EXPECT_TRUE(back.authenticated_format_expectation->manifest_auth_tag_b64.isEmpty());
        EXPECT_TRUE(pass->envelope_texts.restore(back));
        EXPECT_FALSE(back.envelope_texts_apart);
        EXPECT_FALSE(back.format_tag_apart);
        EXPECT_EQ(back.authenticated_format_expectation, alone.authenticated_format_expectation);
        EXPECT_EQ(back.authenticated_format_expectation->manifest_auth_tag_b64.isEmpty(), !file);
        EXPECT_EQ(*back.encrypted_metadata, *item.encrypted_metadata);
        EXPECT_EQ(back.encrypted_metadata->metadata_wrapped_key_b64.isNull(),
            item.encrypted_metadata->metadata_wrapped_key_b64.isNull());
    }
    // The two files share one expected format while their tags wait apart.
    EXPECT_EQ(&pass->remote_nodes.value("docs/a.txt").item->authenticated_format_expectation.get(),
        &pass->remote_nodes.value("b.txt").item->authenticated_format_expectation.get());
    EXPECT_EQ(pass->remote_nodes.value("docs/a.txt").content_sha256, VaultSyncPeer::plaintext_sha256_of("alpha"));
    EXPECT_TRUE(pass->remote_nodes.contains("b.txt"));
}

// The reader has already given every item of the reply its entry: the tree, which sets apart only
// texts still in place, keeps no room for a second table of them through the rest of the pass.
TEST_F(VaultSyncRemoteTreeTest, ATreeOverTheReplysTextsKeepsNoRoomForASecondTableOfEntries)
{
    VaultSyncPeer other = peer();
    const std::optional<vault::testing::SeedObject> docs = other.folder(vault.root_object_id, "docs");
    ASSERT_TRUE(docs) << other.last_error().toStdString();
    for (const char *name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
        ASSERT_TRUE(other.file(docs->object_id, name, name)) << other.last_error().toStdString();
    auto pass = pass_for(context());
    ASSERT_FALSE(vault_sync_load_remote_snapshot(*pass));
    const std::size_t items = pass->snapshot.items.size();
    ASSERT_EQ(items, 6u);
    EXPECT_EQ(pass->envelope_texts.entry_room(), items);
    ASSERT_FALSE(vault_sync_load_tracked_state(*pass));
    ASSERT_FALSE(vault_sync_build_remote_tree(*pass));
    EXPECT_EQ(pass->remote_nodes.size(), 6);
    EXPECT_EQ(pass->envelope_texts.entry_room(), items);
}

// The names open from the block's file: one that cannot be read back ends the pass, rather than
// leaving items unreadable and their subtrees out of the tree.
TEST_F(VaultSyncRemoteTreeTest, AnEnvelopeFileThatCannotBeReadBackFailsThePassWithoutATree)
{
    VaultSyncPeer other = peer();
    ASSERT_TRUE(other.file(vault.root_object_id, "a.txt", "alpha"))
        << other.last_error().toStdString();
    ASSERT_TRUE(other.file(vault.root_object_id, "b.txt", "beta"))
        << other.last_error().toStdString();
    const VaultSyncWorkerContext c = context();
    auto pass = pass_for(c);
    ASSERT_FALSE(vault_sync_load_remote_snapshot(*pass));
    ASSERT_FALSE(vault_sync_load_tracked_state(*pass));
    const QString folder = QFileInfo(c.state_database_path).absolutePath();
    int emptied = 0;
    // The file has no name: it is the descriptor whose link names the data folder, deleted.
    pass->envelope_texts.after_set_aside = [&folder, &emptied] {
        for (const QFileInfo &entry :
            QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System)) {
            const QString target = entry.symLinkTarget();
            if (target.startsWith(folder + QStringLiteral("/#"))
                && target.endsWith(QStringLiteral(" (deleted)"))
                && ::ftruncate(entry.fileName().toInt(), 0) == 0)
                emptied += 1;
        }
    };
    const VaultSyncPhaseExit exit = vault_sync_build_remote_tree(*pass);
    ASSERT_EQ(emptied, 1);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->ok);
    EXPECT_FALSE(exit->cancelled);
    EXPECT_EQ(exit->message, "Could not read Vault metadata for the plan.");
    EXPECT_EQ(exit->metadata_unreadable, 0);
    EXPECT_TRUE(exit->conditions.empty());
    EXPECT_TRUE(pass->remote_nodes.isEmpty());
}

// Once the names are read, the items' envelope texts wait apart from the tree; a plan's items get
// them back exactly as the snapshot sent them, and texts that are not Latin-1 never leave.
TEST_F(VaultSyncRemoteTreeTest, EnvelopeTextsWaitApartAndComeBackWholeIntoThePlan)
{
    const QString root = vault.root_object_id;
    const vault::VaultSyncItem folder = sealed_item(root, "folder", "docs");
    const vault::VaultSyncItem file = sealed_item(folder.object_id, "file", "a.txt");
    vault::VaultSyncItem wrapped = sealed_item(root, "file", "b.txt");
    wrapped.encrypted_metadata.edit().metadata_wrapped_key_b64 = QStringLiteral("d3JhcHBlZA==");
    vault::VaultSyncItem wide = sealed_item(root, "file", "c.txt");
    wide.encrypted_metadata.edit().nonce_b64 += QChar(0x4e00);
    // Texts the service could send that no encoder writes: they open the same, and stay as sent.
    vault::VaultSyncItem unpadded = sealed_item(root, "file", "e.txt");
    unpadded.encrypted_metadata.edit().nonce_b64 += QStringLiteral("====");
    vault::VaultSyncItem blank = sealed_item(root, "file", "f.txt");
    blank.encrypted_metadata.edit().ciphertext_b64.insert(4, QLatin1Char(' '));
    vault::VaultSyncItem stray = sealed_item(root, "file", "g.txt");
    stray.encrypted_metadata.edit().metadata_wrapped_key_b64 = QStringLiteral("QR==");
    // An empty wrapped key comes back empty, a missing one missing.
    vault::VaultSyncItem empty_key = sealed_item(root, "file", "h.txt");
    empty_key.encrypted_metadata.edit().metadata_wrapped_key_b64 = QStringLiteral("");
    const QStringList kept_in_place = {wide.object_id, unpadded.object_id, blank.object_id, stray.object_id};

    const std::vector<vault::VaultSyncItem> sent = {folder, file, wrapped, wide, unpadded, blank, stray, empty_key};
    auto pass = tree_of(sent);
    // The snapshot's items moved to the tree, whose nodes share them rather than hold copies.
    EXPECT_TRUE(pass->snapshot.items.empty());
    ASSERT_TRUE(pass->remote_tree_items);
    ASSERT_EQ(pass->remote_tree_items->size(), sent.size());
    for (const RemoteNode &node : std::as_const(pass->remote_nodes)) {
        const auto at = std::find_if(pass->remote_tree_items->cbegin(),
            pass->remote_tree_items->cend(), [&node](const vault::VaultSyncItem &item) {
                return item.object_id == node.item->object_id;
            });
        ASSERT_NE(at, pass->remote_tree_items->cend());
        EXPECT_EQ(&*at, &node.item.get());
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const vault::VaultSyncItem &entry = (*pass->remote_tree_items)[i];
        EXPECT_EQ(entry.object_id, sent[i].object_id);
        EXPECT_EQ(entry.parent_object_id, sent[i].parent_object_id);
        EXPECT_EQ(entry.object_kind, sent[i].object_kind);
        EXPECT_EQ(entry.object_version, sent[i].object_version);
        EXPECT_EQ(entry.metadata_generation, sent[i].metadata_generation);
        const RemoteNode *node = pass->remote_node_by_object_id(sent[i].object_id);
        ASSERT_NE(node, nullptr);
        const bool apart = !kept_in_place.contains(sent[i].object_id);
        EXPECT_EQ(node->item->envelope_texts_apart, apart) << sent[i].object_id.toStdString();
        EXPECT_EQ(node->item->encrypted_metadata->ciphertext_b64.isEmpty(), apart);
    }
    // Without their texts the envelopes of one kind of item are equal: the items share one.
    const auto tree_item = [&pass](const vault::VaultSyncItem &sent) -> const vault::VaultSyncItem & {
        return pass->remote_node_by_object_id(sent.object_id)->item.get();
    };
    EXPECT_TRUE(tree_item(file).encrypted_metadata.shares(tree_item(wrapped).encrypted_metadata));
    EXPECT_TRUE(tree_item(file).encrypted_metadata.shares(tree_item(empty_key).encrypted_metadata));
    EXPECT_FALSE(tree_item(file).encrypted_metadata.shares(tree_item(wide).encrypted_metadata));
    for (const char *name : {"e.txt", "f.txt", "g.txt", "h.txt"})
        EXPECT_TRUE(pass->remote_nodes.contains(name)) << name;
    ASSERT_TRUE(pass->remote_nodes.contains("docs/a.txt"));
    const vault::VaultSyncItem &node_item = pass->remote_nodes.value("docs/a.txt").item;
    EXPECT_TRUE(node_item.envelope_texts_apart);
    EXPECT_TRUE(node_item.encrypted_metadata->ciphertext_b64.isEmpty());
    EXPECT_EQ(node_item.encrypted_metadata->metadata_generation, file.encrypted_metadata->metadata_generation);

    Plan plan;
    Action move;
    move.kind = ActionKind::MoveRemote;
    move.remote_item = node_item;
    RemoteRelocationManifestEntry entry;
    entry.remote_item = pass->remote_nodes.value("docs").item;
    move.relocation_manifest.append(entry);
    Action upload;
    upload.kind = ActionKind::Upload;
    upload.remote_item = pass->remote_nodes.value("b.txt").item;
    Action unrelated;
    unrelated.remote_item = sealed_item(root, "file", "d.txt");
    const vault::VaultEncryptedMetadata own = unrelated.remote_item.encrypted_metadata;
    Action keyless;
    keyless.remote_item = pass->remote_nodes.value("h.txt").item;
    plan.actions = {move, upload, unrelated, keyless};
    // The tree read every name, so the block waits out of memory; the plan reads it from there.
    EXPECT_TRUE(pass->envelope_texts.set_aside_in_file());
    EXPECT_FALSE(pass->envelope_texts.bytes(node_item).has_value());
    EXPECT_TRUE(pass->envelope_texts.restore(plan));
    const auto same = [](const vault::VaultSyncItem &got, const vault::VaultSyncItem &sent) {
        EXPECT_FALSE(got.envelope_texts_apart);
        EXPECT_EQ(*got.encrypted_metadata, *sent.encrypted_metadata) << sent.object_id.toStdString();
    };
    same(plan.actions[0].remote_item, file);
    same(plan.actions[0].relocation_manifest[0].remote_item, folder);
    same(plan.actions[1].remote_item, wrapped);
    EXPECT_EQ(*plan.actions[2].remote_item.encrypted_metadata, own);
    same(plan.actions[3].remote_item, empty_key);
    EXPECT_FALSE(plan.actions[3].remote_item.encrypted_metadata->metadata_wrapped_key_b64.isNull());
    EXPECT_TRUE(plan.actions[0].remote_item.encrypted_metadata->metadata_wrapped_key_b64.isNull()
        == file.encrypted_metadata->metadata_wrapped_key_b64.isNull());
    for (const QString &id : kept_in_place) {
        const RemoteNode *node = pass->remote_node_by_object_id(id);
        ASSERT_NE(node, nullptr);
        EXPECT_FALSE(node->item->envelope_texts_apart);
    }
    EXPECT_EQ(*pass->remote_node_by_object_id(unpadded.object_id)->item->encrypted_metadata,
        *unpadded.encrypted_metadata);
    EXPECT_EQ(*pass->remote_node_by_object_id(blank.object_id)->item->encrypted_metadata,
        *blank.encrypted_metadata);
    EXPECT_EQ(*pass->remote_node_by_object_id(stray.object_id)->item->encrypted_metadata,
        *stray.encrypted_metadata);
    EXPECT_EQ(*pass->remote_nodes.value("c.txt").item->encrypted_metadata, *wide.encrypted_metadata);
}

// Set aside, the block leaves memory for an unnamed file and every text comes back from there as
// it was taken; where no file can be made, the block stays in memory and serves as before.
TEST(VaultSyncEnvelopeTextsTest, SetAsideInAFileGivesEveryTextBackAndStaysInMemoryWithoutOne)
{
    struct Taken
    {
        QString ciphertext;
        QString nonce;
        QString wrapped_key;
    };
    std::vector<Taken> taken;
    // Enough for a plan of all of them to read the block back at once.
    const int count = int(VaultSyncEnvelopeTexts::kLoadedRestoreFrom) + 200;
    for (int i = 0; i < count; ++i) {
        const QByteArray bytes = QByteArray::number(i).repeated(1 + i % 7);
        taken.push_back({QString::fromLatin1(bytes.toBase64()),
            QString::fromLatin1(QByteArray("nonce-").append(bytes.left(5)).toBase64()),
            i % 3 == 0 ? QString() : (i % 3 == 1 ? QString::fromLatin1("", 0) : QStringLiteral("d3JhcHBlZA=="))});
    }
    const auto fill = [&taken](VaultSyncEnvelopeTexts &texts) {
        std::vector<vault::VaultSyncItem> items;
        for (const Taken &t : taken) {
            vault::VaultSyncItem item;
            item.envelope_texts_slot = texts.take(QAnyStringView(t.ciphertext), QAnyStringView(t.nonce),
                t.wrapped_key.isNull() ? QAnyStringView() : QAnyStringView(t.wrapped_key));
            EXPECT_GE(item.envelope_texts_slot, 0);
            item.envelope_texts_apart = true;
            items.push_back(item);
        }
        return items;
    };
    const auto all_back = [&taken](const VaultSyncEnvelopeTexts &texts, std::vector<vault::VaultSyncItem> items) {
        // Out of order, as a plan asks.
        for (std::size_t k = items.size(); k-- > 0;) {
            vault::VaultSyncItem &item = items[k];
            ASSERT_TRUE(texts.restore(item)) << k;
            EXPECT_FALSE(item.envelope_texts_apart);
            EXPECT_EQ(item.encrypted_metadata->ciphertext_b64, taken[k].ciphertext) << k;
            EXPECT_EQ(item.encrypted_metadata->nonce_b64, taken[k].nonce) << k;
            EXPECT_EQ(item.encrypted_metadata->metadata_wrapped_key_b64, taken[k].wrapped_key) << k;
            EXPECT_EQ(item.encrypted_metadata->metadata_wrapped_key_b64.isNull(), taken[k].wrapped_key.isNull()) << k;
        }
    };

    const auto bytes_of
        = [](const VaultSyncEnvelopeTexts &texts, const vault::VaultSyncItem &item) {
              const std::optional<vault::VaultEncryptedMetadataBytes> bytes = texts.bytes(item);
              if (!bytes)
                  return QByteArray();
              QByteArray all;
              for (const std::span<const std::uint8_t> &part :
                  { bytes->ciphertext, bytes->nonce, bytes->wrapped_key })
                  all.append(reinterpret_cast<const char *>(part.data()), qsizetype(part.size()))
                      .append('|');
              return all;
          };

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    {
        VaultSyncEnvelopeTexts texts;
        const std::vector<vault::VaultSyncItem> items = fill(texts);
        std::vector<QByteArray> in_memory;
        for (const vault::VaultSyncItem &item : items)
            in_memory.push_back(bytes_of(texts, item));
        ASSERT_TRUE(texts.set_aside(folder.path()));
        // A window reads back the bytes of a run of items, and only theirs.
        ASSERT_TRUE(texts.load_window(items, 10, 30));
        for (std::size_t k = 0; k < 40; ++k)
            EXPECT_EQ(bytes_of(texts, items[k]), k >= 10 && k < 30 ? in_memory[k] : QByteArray())
                << k;
        ASSERT_TRUE(texts.load_window(items, items.size() - 5, items.size() + 5));
        EXPECT_EQ(bytes_of(texts, items.back()), in_memory.back());
        EXPECT_EQ(bytes_of(texts, items[20]), QByteArray());
        texts.drop_window();
        EXPECT_EQ(bytes_of(texts, items.back()), QByteArray());
        EXPECT_TRUE(texts.set_aside_in_file());
        EXPECT_FALSE(texts.bytes(items.front()).has_value());
        // Nothing more joins a block set aside: a later text stays with its item.
        EXPECT_LT(texts.take(QAnyStringView(QLatin1StringView("QUFB")), QAnyStringView(QLatin1StringView("QUFB")),
                      QAnyStringView()),
            0);
        // The file has no name: the folder holds nothing while it serves.
        EXPECT_TRUE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
        all_back(texts, items);
        // A restore takes the window's bytes as they are.
        ASSERT_TRUE(texts.load_window(items, 0, items.size()));
        all_back(texts, items);
        texts.drop_window();
        // A plan of every item, and one of a few (with a relocation's manifest), read the file
        // in either way and give back the same.
        for (const std::size_t planned : {items.size(), std::size_t(3)}) {
            SCOPED_TRACE(planned);
            Plan plan;
            for (std::size_t k = 0; k < planned; ++k) {
                Action action;
                action.remote_item = items[k];
                if (k == 1) {
                    RemoteRelocationManifestEntry entry;
                    entry.remote_item = items.back();
                    action.relocation_manifest.append(entry);
                }
                plan.actions.append(action);
            }
            ASSERT_TRUE(texts.restore(plan));
            std::vector<vault::VaultSyncItem> back;
            for (const Action &action : std::as_const(plan.actions))
                back.push_back(action.remote_item);
            for (std::size_t k = 0; k < planned; ++k) {
                EXPECT_FALSE(back[k].envelope_texts_apart) << k;
                EXPECT_EQ(back[k].encrypted_metadata->ciphertext_b64, taken[k].ciphertext) << k;
                EXPECT_EQ(back[k].encrypted_metadata->nonce_b64, taken[k].nonce) << k;
                EXPECT_EQ(back[k].encrypted_metadata->metadata_wrapped_key_b64, taken[k].wrapped_key) << k;
            }
            const vault::VaultSyncItem &manifest = plan.actions.at(1).relocation_manifest.at(0).remote_item;
            EXPECT_FALSE(manifest.envelope_texts_apart);
            EXPECT_EQ(manifest.encrypted_metadata->ciphertext_b64, taken.back().ciphertext);
        }
    }
    {
        VaultSyncEnvelopeTexts texts;
        const std::vector<vault::VaultSyncItem> items = fill(texts);
        EXPECT_FALSE(texts.set_aside(folder.filePath(QStringLiteral("missing"))));
        EXPECT_FALSE(texts.set_aside(QString()));
        EXPECT_FALSE(texts.set_aside_in_file());
        EXPECT_TRUE(texts.bytes(items.front()).has_value());
        all_back(texts, items);
    }
    {
        // Written to the file as the reader hands them over: the first megabytes are out of
        // memory while the reply is still read, and every text comes back as it was.
        std::vector<Taken> large;
        for (int i = 0; i < 300; ++i)
            large.push_back({ QString::fromLatin1(QByteArray(8192, char('a' + i % 26)).toBase64()),
                QString::fromLatin1(QByteArray::number(i).toBase64()), QString() });
        const auto take_all = [](VaultSyncEnvelopeTexts &texts, const std::vector<Taken> &all) {
            std::vector<vault::VaultSyncItem> items;
            for (const Taken &t : all) {
                vault::VaultSyncItem item;
                item.envelope_texts_slot
                    = texts.take(QAnyStringView(t.ciphertext), QAnyStringView(t.nonce),
                        t.wrapped_key.isNull() ? QAnyStringView() : QAnyStringView(t.wrapped_key));
                EXPECT_GE(item.envelope_texts_slot, 0);
                item.envelope_texts_apart = true;
                items.push_back(item);
            }
            return items;
        };
        VaultSyncEnvelopeTexts texts;
        ASSERT_TRUE(texts.write_as_read(folder.path()));
        // The reader starts its array again: what it handed over first is gone.
        (void)take_all(texts, large);
        texts.clear();
        std::vector<vault::VaultSyncItem> items = take_all(texts, large);
        EXPECT_TRUE(texts.set_aside_in_file());
        EXPECT_FALSE(texts.bytes(items.front()).has_value());
        EXPECT_TRUE(texts.bytes(items.back()).has_value());
        texts.squeeze();
        EXPECT_FALSE(texts.bytes(items.back()).has_value());
        ASSERT_TRUE(texts.set_aside(folder.path()));
        EXPECT_LT(texts.take(QAnyStringView(QLatin1StringView("QUFB")),
                      QAnyStringView(QLatin1StringView("QUFB")), QAnyStringView()),
            0);
        EXPECT_TRUE(QDir(folder.path())
                        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                        .isEmpty());
        for (std::size_t k = items.size(); k-- > 0;) {
            ASSERT_TRUE(texts.restore(items[k])) << k;
            EXPECT_EQ(items[k].encrypted_metadata->ciphertext_b64, large[k].ciphertext) << k;
            EXPECT_EQ(items[k].encrypted_metadata->nonce_b64, large[k].nonce) << k;
            EXPECT_TRUE(items[k].encrypted_metadata->metadata_wrapped_key_b64.isNull()) << k;
        }
        // A file that takes no more keeps what it holds; the rest waits in memory, and nothing
        // of either is lost.
        {
            struct rlimit limit
            {
            };
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
            const struct rlimit before = limit;
            const auto previous = std::signal(SIGXFSZ, SIG_IGN);
            limit.rlim_cur = 3 << 19;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
            VaultSyncEnvelopeTexts full;
            const bool streaming = full.write_as_read(folder.path());
            std::vector<vault::VaultSyncItem> kept = take_all(full, large);
            full.squeeze();
            const bool aside = full.set_aside(folder.path());
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
            std::signal(SIGXFSZ, previous);
            ASSERT_TRUE(streaming);
            EXPECT_FALSE(aside);
            EXPECT_FALSE(full.bytes(kept.front()).has_value());
            EXPECT_TRUE(full.bytes(kept.back()).has_value());
            for (std::size_t k = 0; k < kept.size(); ++k) {
                ASSERT_TRUE(full.restore(kept[k])) << k;
                EXPECT_EQ(kept[k].encrypted_metadata->ciphertext_b64, large[k].ciphertext) << k;
                EXPECT_EQ(kept[k].encrypted_metadata->nonce_b64, large[k].nonce) << k;
            }
        }
        // Without a file to write to, they wait in memory as before.
        VaultSyncEnvelopeTexts in_memory;
        EXPECT_FALSE(in_memory.write_as_read(folder.filePath(QStringLiteral("missing"))));
        const std::vector<vault::VaultSyncItem> kept = fill(in_memory);
        EXPECT_FALSE(in_memory.set_aside_in_file());
        EXPECT_TRUE(in_memory.bytes(kept.front()).has_value());
        all_back(in_memory, kept);
    }
    {
        // Texts the tree sets apart once the block is in its file go to its end.
        VaultSyncEnvelopeTexts texts;
        const std::vector<vault::VaultSyncItem> taken_items = fill(texts);
        std::vector<QByteArray> expected;
        for (const vault::VaultSyncItem &item : taken_items)
            expected.push_back(bytes_of(texts, item));
        ASSERT_TRUE(texts.set_aside(folder.path()));
        std::vector<vault::VaultSyncItem> items;
        for (std::size_t k = 0; k < taken.size(); ++k) {
            vault::VaultSyncItem item;
            item.encrypted_metadata.edit().ciphertext_b64 = taken[k].ciphertext;
            item.encrypted_metadata.edit().nonce_b64 = taken[k].nonce;
            item.encrypted_metadata.edit().metadata_wrapped_key_b64 = taken[k].wrapped_key;
            items.push_back(item);
        }
        VaultSyncEnvelopeTexts::Part part;
        VaultSyncEnvelopeTexts::reserve_part(items, 0, items.size(), part);
        for (std::size_t k = 0; k < items.size(); ++k)
            VaultSyncEnvelopeTexts::set_apart(items[k], k, part);
        texts.adopt(items, part);
        EXPECT_FALSE(texts.bytes(items.front()).has_value());
        ASSERT_TRUE(texts.load_window(items, 0, items.size()));
        for (std::size_t k = 0; k < items.size(); ++k) {
            EXPECT_TRUE(items[k].envelope_texts_apart) << k;
            EXPECT_TRUE(items[k].encrypted_metadata->ciphertext_b64.isEmpty()) << k;
            EXPECT_EQ(bytes_of(texts, items[k]), expected[k]) << k;
        }
        texts.drop_window();
        all_back(texts, items);
        // Those taken before the file are there as they were.
        all_back(texts, taken_items);
    }
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

// Once the names are opened the manifest tags kept apart follow the block into its file: each
// comes back as it was set, whether a restore reads one item, a plan reads the file at once or
// a few; without a file they stay in memory and serve as before.
TEST(VaultSyncEnvelopeTextsTest, ManifestTagsSetAsideWithTheBlockComeBackHoweverTheyAreRead)
{
    const int count = int(VaultSyncEnvelopeTexts::kLoadedRestoreFrom) + 50;
    vault::VaultEncryptedFileFormat format;
    format.format_id = QStringLiteral("vorlenfile-vault");
    format.format_version = 1;
    format.chunk_nonce_scheme = QStringLiteral("fixed-zero32-be64-index-v1");
    format.manifest_auth_algorithm = QStringLiteral("HMAC-SHA-256");
    const auto tag_of = [](int i) {
        QByteArray bytes(32, char(i % 251));
        bytes[0] = char(i >> 8);
        return QString::fromLatin1(bytes.toBase64());
    };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const bool in_file : {true, false}) {
        SCOPED_TRACE(in_file);
        VaultSyncEnvelopeTexts texts;
        std::vector<vault::VaultSyncItem> items;
        for (int i = 0; i < count; ++i) {
            vault::VaultSyncItem item;
            item.envelope_texts_slot = texts.take(QAnyStringView(QLatin1StringView("QUFB")),
                QAnyStringView(QLatin1StringView("QkJC")), QAnyStringView());
            ASSERT_GE(item.envelope_texts_slot, 0);
            item.envelope_texts_apart = true;
            items.push_back(item);
        }
        if (in_file) {
            ASSERT_TRUE(texts.set_aside(folder.path()));
        }
        texts.reserve_format_tags();
        for (int i = 0; i < count; ++i) {
            vault::VaultEncryptedFileFormat own = format;
            own.manifest_auth_tag_b64 = tag_of(i);
            ASSERT_TRUE(texts.set_format_apart(items[std::size_t(i)], own)) << i;
        }
        EXPECT_EQ(texts.set_format_tags_aside(), in_file);
        EXPECT_EQ(texts.format_tag_room() == 0, in_file);
        const auto expect_tag = [&](const vault::VaultSyncItem &item, int i) {
            EXPECT_FALSE(item.format_tag_apart) << i;
            EXPECT_EQ(item.authenticated_format_expectation->manifest_auth_tag_b64, tag_of(i)) << i;
            EXPECT_EQ(item.authenticated_format_expectation->format_id, format.format_id) << i;
        };
        for (const int i : {0, count / 2, count - 1}) {
            vault::VaultSyncItem one = items[std::size_t(i)];
            ASSERT_TRUE(texts.restore(one));
            expect_tag(one, i);
        }
        for (const int planned : {count, 3}) {
            Plan plan;
            for (int i = 0; i < planned; ++i) {
                Action action;
                action.remote_item = items[std::size_t(i)];
                plan.actions.append(action);
            }
            ASSERT_TRUE(texts.restore(plan));
            for (int i = 0; i < planned; ++i)
                expect_tag(plan.actions[i].remote_item, i);
        }
        // The items of the tree still share one format without a tag.
        EXPECT_TRUE(items.front().authenticated_format_expectation->manifest_auth_tag_b64.isEmpty());
    }
}

} // namespace
} // namespace vorlen::desktop::vault_sync::testing
