// Whole passes of a root synchronised before, against the devservice over real sockets with the
// pass's own vault client, a real folder and a real state database: a pass with nothing to do
// changes nothing anywhere; a pass with changes on both sides applies them and saves.

#include "../vault_sync_synced_root.h"

#include "native_relay/governor/transfer_resources.h"
#include "support/qt_gtest_printers.h"
#include "support/transfer_host_memory_samples.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace vorlen::desktop::vault_sync::testing {
namespace {

using VaultSyncWholePassTest = VaultSyncSyncedRootTest;

QStringList row_lines(std::vector<DesktopVaultSyncItem> rows)
{
    std::sort(rows.begin(), rows.end(),
        [](const auto &a, const auto &b) { return a.relative_path < b.relative_path; });
    QStringList lines;
    for (const DesktopVaultSyncItem &row : rows)
        lines.append(QStringLiteral("%1 %2 %3 v%4 g%5 %6 %7")
                         .arg(row.relative_path, row.object_id, row.object_kind)
                         .arg(row.object_version)
                         .arg(row.metadata_generation)
                         .arg(row.local_fingerprint, row.local_native_identity));
    return lines;
}

std::vector<DesktopVaultSyncItem> stored(const SyncedRoot &made)
{
    return stored_tracking_rows(made.database, made.sync_root_id);
}

TEST_F(VaultSyncWholePassTest, APassWithNothingToDoChangesNothing)
{
    const SyncedRoot made = synced_root(QStringLiteral("steady"), {QStringLiteral("docs")},
        {QStringLiteral("a.txt"), QStringLiteral("docs/c.txt")});
    const QStringList before = row_lines(stored(made));
    const VaultSyncWorkerResult r = run_vault_sync_worker(context_of(made), {});
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_FALSE(r.replan_requested);
    EXPECT_FALSE(r.paused);
    EXPECT_TRUE(r.upload_specs.isEmpty());
    EXPECT_TRUE(r.download_specs.isEmpty());
    EXPECT_TRUE(r.conditions.empty());
    EXPECT_EQ(r.deletions, 0);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_EQ(r.remote_deletes, 0);
    EXPECT_EQ(r.local_files, 2);
    EXPECT_EQ(r.local_dirs, 1);
    EXPECT_EQ(r.remote_items, 3);
    EXPECT_EQ(r.tracked_file_items, 2);
    EXPECT_EQ(r.watch_directories, QStringList({made.local_root, made.local_root + QStringLiteral("/docs")}));
    EXPECT_EQ(vault_writes(), QStringList());
    EXPECT_EQ(row_lines(stored(made)), before);
}

// What the root's status is built from: the folder's state once the plan is made. A folder in
// step, and an unchanged copy of a file in Vault Trash, leave nothing waiting; a deletion waiting
// out its grace and bytes the vault refused for good each keep the root from being current; an
// edit held only while a 409's back-off lasts is the engine's to count.
TEST_F(VaultSyncWholePassTest, WhatWaitsAfterAPassIsCountedFromTheFolderState)
{
    const SyncedRoot made = synced_root(QStringLiteral("waits"), {QStringLiteral("docs")},
        {QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("docs/c.txt")});
    const auto counts = [](const VaultSyncWorkerResult &r) {
        return QStringLiteral("waiting=%1 deletions=%2 refused=%3")
            .arg(r.entries_waiting_for_vault)
            .arg(r.local_deletions_waiting)
            .arg(r.refused_uploads);
    };
    VaultSyncWorkerResult r = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_EQ(counts(r), QStringLiteral("waiting=0 deletions=0 refused=0"));

    // Rows as an upload's completion leaves them, claiming no revision yet: each file is out of
    // step until the pass confirms it, and the row the pass saves for it is what it takes in hand.
    {
        SqliteDesktopStateStore store(made.database);
        ASSERT_TRUE(store.open());
        for (DesktopVaultSyncItem row : stored(made)) {
            if (row.object_kind != QLatin1String("file"))
                continue;
            row.object_version = 0;
            row.local_native_identity.clear();
            ASSERT_TRUE(store.save_vault_sync_item(row));
        }
    }
    // The pass reads each file again to prove it is the vault's revision.
    VaultSyncWorkerContext confirming = context_of(made);
    confirming.transfer_resources = std::make_shared<native::TransferResources>(
        native::TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
    r = run_vault_sync_worker(confirming, {});
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_EQ(counts(r), QStringLiteral("waiting=0 deletions=0 refused=0"));
    for (const DesktopVaultSyncItem &row : stored(made))
        EXPECT_NE(row.object_version, 0) << row.relative_path.toStdString() << " confirmed";

    // Deleted elsewhere, kept here unchanged while it is in Vault Trash.
    ASSERT_TRUE(peer().trash(made.ids.value(QStringLiteral("docs/c.txt"))));
    r = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_EQ(counts(r), QStringLiteral("waiting=0 deletions=0 refused=0"));

    // Removed here: the vault's item stays live until the deletion's grace is over.
    ASSERT_TRUE(QFile::remove(made.local_root + QStringLiteral("/b.txt")));
    r = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_TRUE(r.replan_requested);
    EXPECT_EQ(counts(r), QStringLiteral("waiting=0 deletions=1 refused=0"));

    // Bytes the vault refused for good are not offered again, and are counted as not uploaded;
    // held only for a 409's back-off they are not.
    {
        QFile edited(made.local_root + QStringLiteral("/a.txt"));
        ASSERT_TRUE(edited.open(QIODevice::WriteOnly | QIODevice::Truncate));
        edited.write("refused bytes");
    }
    const QFileInfo info(made.local_root + QStringLiteral("/a.txt"));
    VaultSyncWorkerContext refused = context_of(made);
    refused.refused_upload_fingerprints.insert(QStringLiteral("a.txt"),
        local_fingerprint(info.size(), info.lastModified().toMSecsSinceEpoch()));
    r = run_vault_sync_worker(refused, {});
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_TRUE(r.upload_specs.isEmpty());
    EXPECT_EQ(r.refused_uploads, 1);
    refused.held_upload_paths.insert(QStringLiteral("a.txt"));
    r = run_vault_sync_worker(refused, {});
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_TRUE(r.upload_specs.isEmpty());
    EXPECT_EQ(r.refused_uploads, 0);
    EXPECT_EQ(r.entries_waiting_for_vault, 0);
}

TEST_F(VaultSyncWholePassTest, APassWithChangesOnBothSidesAppliesThemAndSaves)
{
    const SyncedRoot made = synced_root(QStringLiteral("busy"), {QStringLiteral("docs")},
        {QStringLiteral("a.txt"), QStringLiteral("docs/c.txt")});
    {
        QFile added(made.local_root + QStringLiteral("/new.txt"));
        ASSERT_TRUE(added.open(QIODevice::WriteOnly));
        added.write("written here");
    }
    VaultSyncPeer other = peer();
    const std::optional<vault::testing::SeedObject> folder = other.folder(made.scope_object_id, QStringLiteral("vdocs"));
    ASSERT_TRUE(folder) << other.last_error().toStdString();
    const std::optional<vault::testing::SeedFile> remote
        = other.file(made.scope_object_id, QStringLiteral("remote.txt"), "written there");
    ASSERT_TRUE(remote) << other.last_error().toStdString();
    // The next revision of a file this device has unchanged.
    const std::optional<vault::testing::SeedFile> revised
        = other.file(made.ids.value(QStringLiteral("docs")), QStringLiteral("c.txt"), "revised there");
    ASSERT_TRUE(revised) << other.last_error().toStdString();
    host.service().clear_requests();

    const VaultSyncWorkerResult r = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_FALSE(r.paused);
    ASSERT_EQ(r.upload_specs.size(), 1);
    EXPECT_EQ(r.upload_specs.front().relative_path, QStringLiteral("new.txt"));
    EXPECT_EQ(r.upload_specs.front().parent_object_id, made.scope_object_id);
    // Downloads wait while an upload is offered, and the pass asks to run again for them.
    EXPECT_TRUE(r.download_specs.isEmpty());
    EXPECT_EQ(r.deferred_downloads, 2);
    // The vault's new folder exists here now, is watched, and its row is saved.
    EXPECT_TRUE(QFileInfo(made.local_root + QStringLiteral("/vdocs")).isDir());
    EXPECT_TRUE(r.watch_directories.contains(made.local_root + QStringLiteral("/vdocs")));
    QStringList watched = r.watch_directories;
    EXPECT_EQ(watched.removeDuplicates(), 0);
    bool folder_row = false;
    for (const DesktopVaultSyncItem &row : stored(made))
        folder_row = folder_row || (row.relative_path == QLatin1String("vdocs") && row.object_id == folder->object_id);
    EXPECT_TRUE(folder_row);
    // Nothing the pass does here changes the vault; uploads and downloads are the engine's.
    EXPECT_EQ(vault_writes(), QStringList());

    // Once nothing is to be uploaded, the next pass queues both downloads.
    ASSERT_TRUE(QFile::remove(made.local_root + QStringLiteral("/new.txt")));
    const VaultSyncWorkerResult next = run_vault_sync_worker(context_of(made), {});
    ASSERT_TRUE(next.ok) << next.message.toStdString();
    EXPECT_TRUE(next.upload_specs.isEmpty());
    EXPECT_EQ(next.deferred_downloads, 0);
    QStringList downloads;
    for (const VaultSyncDownloadQueueSpec &spec : next.download_specs) {
        downloads.append(spec.relative_path);
        EXPECT_EQ(spec.local_path, made.local_root + QLatin1Char('/') + spec.relative_path);
        // The revised file replaces this device's unchanged copy, which is kept aside first.
        EXPECT_EQ(spec.replaces_local_file, spec.relative_path == QLatin1String("docs/c.txt"));
    }
    downloads.sort();
    EXPECT_EQ(downloads, QStringList({QStringLiteral("docs/c.txt"), QStringLiteral("remote.txt")}));
    EXPECT_EQ(vault_writes(), QStringList());
    EXPECT_EQ(next.remote_authoritative_preserves, 1);
    EXPECT_FALSE(QFileInfo::exists(made.local_root + QStringLiteral("/docs/c.txt")));
    QStringList kept;
    QDirIterator it(made.local_root + QStringLiteral("/.vorlenfile-sync"), QDir::Files | QDir::Hidden,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll() == "docs/c.txt")
            kept.append(it.fileName());
    }
    EXPECT_EQ(kept, QStringList({QStringLiteral("c.txt")}));
}

} // namespace
} // namespace vorlen::desktop::vault_sync::testing
