// Whole passes that change the vault, with the pass's own vault client against the devservice
// over real sockets, a real folder and a real state database: each pass sends at most one change
// of an existing vault item, asks for the next pass, and the passes converge with no change
// sent twice and no intent left behind.

#include "../vault_sync_synced_root.h"

#include "support/qt_gtest_printers.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <cstdio>

namespace vorlen::desktop::vault_sync::testing {
namespace {

using VaultSyncApplyRemotePassTest = VaultSyncSyncedRootTest;

// Opens its own store on the root's database, so it sees what a finished pass wrote to disk and
// not what the pass held in memory.
std::vector<DesktopVaultSyncMutationIntent> stored_intents(const SyncedRoot &made)
{
    SqliteDesktopStateStore store(made.database);
    EXPECT_TRUE(store.open());
    return store.vault_sync_mutation_intents(made.sync_root_id);
}

// Matches the root-relative path exactly, so after a relocation the old path gives nullopt and the
// new path gives the row.
std::optional<DesktopVaultSyncItem> stored_row(const SyncedRoot &made, const QString &path)
{
    SqliteDesktopStateStore store(made.database);
    EXPECT_TRUE(store.open());
    for (const DesktopVaultSyncItem &row : store.vault_sync_items(made.sync_root_id)) {
        if (row.relative_path == path)
            return row;
    }
    return std::nullopt;
}

// Three vault objects end up pending delete after two requests: one for a.txt and one for docs,
// which takes docs/b.txt with it.
TEST_F(VaultSyncApplyRemotePassTest, LocalDeletionsReachVaultTrashOnePerPass)
{
    const SyncedRoot made = synced_root(QStringLiteral("trash"), { QStringLiteral("docs") },
        { QStringLiteral("a.txt"), QStringLiteral("docs/b.txt"), QStringLiteral("keep.txt") });
    gone(made, { QStringLiteral("a.txt"), QStringLiteral("docs") });
    // False also when the vault has no object for the path, so a true result proves both that the
    // object is there and that it is pending.
    const auto pending = [&](const QString &path) {
        const auto object = peer().object(made.ids.value(path));
        return object && object->item.is_pending_delete;
    };

    const VaultSyncWorkerResult first = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(first.ok) << first.message.toStdString();
    // Both deletions are counted here, but just one is carried out in this pass; the other waits
    // for the replan.
    EXPECT_EQ(first.remote_deletes, 2);
    EXPECT_EQ(first.deletions, 1);
    EXPECT_TRUE(first.replan_requested);
    EXPECT_EQ(vault_trash_requests(), 1);
    // A deletion leaves its intent stored as committed when the pass ends, unlike the relocations
    // in the next test, which leave none.
    ASSERT_EQ(stored_intents(made).size(), 1u);
    EXPECT_EQ(stored_intents(made).front().mutation_state, QStringLiteral("committed"));
    // Exactly one of the two is pending now. The test does not fix which goes first.
    EXPECT_NE(pending(QStringLiteral("a.txt")), pending(QStringLiteral("docs")));

    const VaultSyncWorkerResult second = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(second.ok) << second.message.toStdString();
    EXPECT_EQ(second.deletions, 1);
    EXPECT_EQ(vault_trash_requests(), 2);
    EXPECT_TRUE(pending(QStringLiteral("a.txt")));
    EXPECT_TRUE(pending(QStringLiteral("docs")));
    // No request was sent for this file itself: the count is already used up by a.txt and docs.
    EXPECT_TRUE(pending(QStringLiteral("docs/b.txt")));
    EXPECT_FALSE(pending(QStringLiteral("keep.txt")));

    // Converged: nothing more is sent, however often the root runs.
    for (int i = 0; i < 2; ++i) {
        const VaultSyncWorkerResult again = run_vault_sync_worker(context_of(made), {});
        ASSERT_TRUE(again.ok) << again.message.toStdString();
        EXPECT_EQ(again.deletions, 0);
    }
    EXPECT_EQ(vault_trash_requests(), 2);
    EXPECT_TRUE(QFileInfo::exists(made.local_root + QStringLiteral("/keep.txt")));
}

TEST_F(VaultSyncApplyRemotePassTest, LocalRenameAndMoveReachTheVaultOnePerPass)
{
    const SyncedRoot made = synced_root(QStringLiteral("relocate"),
        { QStringLiteral("docs"), QStringLiteral("archive") },
        { QStringLiteral("docs/report.txt"), QStringLiteral("notes.txt") });
    const QString root = made.local_root + QLatin1Char('/');
    // A rename on disk keeps the file's inode, which lets a pass tell a relocated file from a
    // deletion plus a new file.
    ASSERT_EQ(std::rename(QFile::encodeName(root + QStringLiteral("notes.txt")).constData(),
                  QFile::encodeName(root + QStringLiteral("notes-2026.txt")).constData()),
        0);
    ASSERT_EQ(std::rename(QFile::encodeName(root + QStringLiteral("docs/report.txt")).constData(),
                  QFile::encodeName(root + QStringLiteral("archive/report.txt")).constData()),
        0);
    const QString notes = made.ids.value(QStringLiteral("notes.txt"));
    const QString report = made.ids.value(QStringLiteral("docs/report.txt"));
    // Reads the rows captured at setup, so the result is the generation before any pass ran; 0
    // means that the path had no row.
    const auto generation_of = [&](const QString &path) {
        for (const DesktopVaultSyncItem &row : made.rows) {
            if (row.relative_path == path)
                return row.metadata_generation;
        }
        return 0;
    };
    const int notes_generation = generation_of(QStringLiteral("notes.txt"));
    const int report_generation = generation_of(QStringLiteral("docs/report.txt"));
    ASSERT_GE(notes_generation, 1);

    int relocations = 0;
    // Two passes send one relocation each and the third sends none and breaks out. The fourth is
    // slack, so a pass that kept sending would show up in the total.
    for (int i = 0; i < 4; ++i) {
        // Clearing first makes the count below belong to this pass alone.
        host.service().clear_requests();
        const VaultSyncWorkerResult r = run_vault_sync_worker(context_of(made), {});
        ASSERT_TRUE(r.ok) << r.message.toStdString();
        // Both the rename and the move of a file are counted as requests to the vault's folders
        // endpoint.
        const qsizetype sent
            = host.service()
                  .requests_to(QStringLiteral("/api/v1/vaults/%1/folders").arg(vault.vault_id))
                  .size();
        EXPECT_LE(sent, 1) << "pass " << i;
        relocations += static_cast<int>(sent);
        EXPECT_TRUE(stored_intents(made).empty()) << "pass " << i;
        if (sent == 0)
            break;
        // Reached just by a pass that sent something; the one that finds nothing to send need not
        // ask for another.
        EXPECT_TRUE(r.replan_requested);
    }
    EXPECT_EQ(relocations, 2);

    const auto renamed = peer().object(notes);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->metadata.value(QStringLiteral("name")).toString(),
        QStringLiteral("notes-2026.txt"));
    // One step above the setup's generation: the rename was applied once. With a generation of 1
    // at setup, 2 is expected here.
    EXPECT_EQ(renamed->item.metadata_generation, notes_generation + 1);
    const auto moved = peer().object(report);
    ASSERT_TRUE(moved);
    // A move changes the parent and keeps the name, while the rename above changed the name.
    EXPECT_EQ(moved->item.parent_object_id, made.ids.value(QStringLiteral("archive")));
    EXPECT_EQ(
        moved->metadata.value(QStringLiteral("name")).toString(), QStringLiteral("report.txt"));
    EXPECT_EQ(moved->item.metadata_generation, report_generation + 1);

    const auto notes_row = stored_row(made, QStringLiteral("notes-2026.txt"));
    ASSERT_TRUE(notes_row);
    // The same object id under the new path shows that the row followed the object, and that the
    // file was not tracked as a new one.
    EXPECT_EQ(notes_row->object_id, notes);
    EXPECT_EQ(notes_row->metadata_generation, notes_generation + 1);
    const auto report_row = stored_row(made, QStringLiteral("archive/report.txt"));
    ASSERT_TRUE(report_row);
    EXPECT_EQ(report_row->parent_object_id, made.ids.value(QStringLiteral("archive")));
    EXPECT_FALSE(stored_row(made, QStringLiteral("notes.txt")));
    EXPECT_FALSE(stored_row(made, QStringLiteral("docs/report.txt")));
    // Nothing was uploaded or moved to Vault Trash for a relocation.
    EXPECT_EQ(vault_trash_requests(), 0);
}

// Parents have to come first: new/inner needs the id that the vault gives to new, and the upload
// needs the id of new/inner.
TEST_F(VaultSyncApplyRemotePassTest, NewLocalFoldersAreMadeInTheVaultBeforeTheirUploads)
{
    const SyncedRoot made = synced_root(QStringLiteral("fresh"), {}, { QStringLiteral("a.txt") });
    ASSERT_TRUE(QDir().mkpath(made.local_root + QStringLiteral("/new/inner")));
    {
        // The inner scope destroys the QFile, which flushes and closes it, so the byte is on disk
        // before the pass scans.
        QFile file(made.local_root + QStringLiteral("/new/inner/x.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    const VaultSyncWorkerResult r = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_TRUE(r.conditions.empty());
    // Creating folders changes no existing item, so the pass goes on and asks for nothing more.
    EXPECT_EQ(vault_writes().size(), 2);
    const auto new_row = stored_row(made, QStringLiteral("new"));
    const auto inner_row = stored_row(made, QStringLiteral("new/inner"));
    ASSERT_TRUE(new_row);
    ASSERT_TRUE(inner_row);
    EXPECT_EQ(new_row->parent_object_id, made.scope_object_id);
    // The inner folder's parent was made earlier in this same pass.
    EXPECT_EQ(inner_row->parent_object_id, new_row->object_id);
    const auto inner = peer().object(inner_row->object_id);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->item.parent_object_id, new_row->object_id);
    EXPECT_EQ(inner->metadata.value(QStringLiteral("name")).toString(), QStringLiteral("inner"));
    // The pass hands the upload back as a spec. Its parent must be the folder created moments ago,
    // whose id was not known when the pass began.
    ASSERT_EQ(r.upload_specs.size(), 1);
    EXPECT_EQ(r.upload_specs.front().relative_path, QStringLiteral("new/inner/x.txt"));
    EXPECT_EQ(r.upload_specs.front().parent_object_id, inner_row->object_id);
    EXPECT_TRUE(stored_intents(made).empty());
}

} // namespace
} // namespace vorlen::desktop::vault_sync::testing
