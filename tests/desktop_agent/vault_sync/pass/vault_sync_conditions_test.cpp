// A condition's row and message: the same problem of the same item is one row in every pass.

#include "desktop_agent/vault_sync/pass/vault_sync_worker.h"

#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

namespace vorlen::desktop::vault_sync {
namespace {

// The padded id shows trimming, and the vault id differs from the workspace's to show which of the
// two the row takes.
DesktopVaultSyncRoot condition_root()
{
    DesktopVaultSyncRoot root;
    root.sync_root_id = QStringLiteral(" root-1 ");
    root.vault_id = QStringLiteral("vault-1");
    return root;
}

vault::VaultWorkspace condition_workspace()
{
    vault::VaultWorkspace workspace;
    workspace.workspace_id = QStringLiteral(" ws-1 ");
    workspace.vault_id = QStringLiteral("other-vault");
    return workspace;
}

// Fixes a category with capitals and a trailing space and a local path with a trailing space, so
// each row made here also shows how those two are treated.
DesktopVaultSyncCondition make(const QString &severity, const QString &reason, const QString &path,
    const QString &local = {}, const QString &display = {}, const QString &message = {},
    const QString &fingerprint = {})
{
    return make_vault_sync_condition(condition_root(), condition_workspace(), severity,
        QStringLiteral("Local-Filesystem "), reason, path, local, QStringLiteral("/abs/x "), display,
        message, {}, {}, fingerprint);
}

// Ids, severity and category are trimmed, and the last two lowercased as well; the relative path
// loses its doubled slash. Empty local path, display name and message are filled in from the other
// fields.
TEST(VaultSyncConditionTest, RowsFollowTheirFieldsRules)
{
    const DesktopVaultSyncCondition row = make("Warning", "unreadable-remote-metadata", "a//b/c.txt");
    EXPECT_EQ(row.sync_root_id, "root-1");
    EXPECT_EQ(row.workspace_id, "ws-1");
    EXPECT_EQ(row.vault_id, "vault-1");
    EXPECT_EQ(row.severity, "warning");
    EXPECT_EQ(row.category, "local-filesystem");
    EXPECT_EQ(row.relative_path, "a/b/c.txt");
    EXPECT_EQ(row.local_relative_path, "a/b/c.txt");
    // The absolute path keeps its trailing space, which is a valid character in a file name.
    EXPECT_EQ(row.local_path, "/abs/x ");
    EXPECT_EQ(row.display_name, "c.txt");
    // The severity is lowercased before the message is chosen: a raw "Warning" given straight to
    // vault_sync_condition_message() gets the general text.
    EXPECT_EQ(row.message, "Vault Sync could not read this item's encrypted metadata. The item was skipped.");
    EXPECT_EQ(row.resolved_at, 0);
    EXPECT_EQ(row.created_at, row.updated_at);
    EXPECT_GT(row.created_at, 0);
    // Computing the id again from the finished row gives the same value, so it rests on the
    // normalized fields.
    EXPECT_EQ(row.condition_id, desktop_vault_sync_condition_id(row));
    EXPECT_EQ(row.condition_id.size(), 64);

    // With neither a path nor a display name, the trimmed fingerprint names the item.
    EXPECT_EQ(make("skipped", "x", "", "", "", "", " abc123 ").display_name, "Vault item abc123");
    EXPECT_EQ(make("skipped", "x", "a.txt", " local/a.txt ").local_relative_path, "local/a.txt");
    EXPECT_EQ(make("skipped", "x", "a.txt", "", " Shown ").display_name, "Shown");
    EXPECT_EQ(make("skipped", "x", "a.txt", "", "", " Own words ").message, "Own words");
    // The row keeps the capitals of the reason, while the message lookup ignores them.
    const DesktopVaultSyncCondition mixed = make("skipped", " Trash-Local-Failed ", "a.txt");
    EXPECT_EQ(mixed.reason, "Trash-Local-Failed");
    EXPECT_EQ(mixed.message, "Vault Sync could not move this local item to sync trash.");
}

TEST(VaultSyncConditionTest, MessagesByReason)
{
    // The reason is matched trimmed and without regard to case, as " Empty-File " shows, but the
    // severity exactly: only "warning" gets the metadata text. Unknown and empty reasons fall back
    // to the general message.
    const struct
    {
        const char *severity;
        const char *reason;
        const char *message;
    } cases[] = {
        {"skipped", "missing-remote-parent-folder", "Vault Sync could not find the parent Vault folder."},
        {"skipped", " Empty-File ", "Empty files are not synced."},
        {"skipped", "unsafe-local-download-path", "Vault Sync refused to download through an unsafe local folder path."},
        {"skipped", "remote-authoritative-local-preserve-failed",
            "Vault Sync could not preserve the local file in sync trash before downloading the Vault copy."},
        {"warning", "unreadable-remote-metadata",
            "Vault Sync could not read this item's encrypted metadata. The item was skipped."},
        {"Warning", "unreadable-remote-metadata", "Vault Sync skipped this item."},
        {"skipped", "unreadable-remote-metadata", "Vault Sync skipped this item."},
        {"skipped", "case-collision", "Vault Sync skipped this item."},
        {"skipped", "", "Vault Sync skipped this item."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vault_sync_condition_message(c.severity, c.reason), c.message) << c.reason;
}

// The id follows severity and reason after normalizing, and leaves the message out, so new wording
// does not make a second row.
TEST(VaultSyncConditionTest, TheSameProblemTwiceIsOneCondition)
{
    const DesktopVaultSyncCondition first = make("skipped", "trash-local-failed", "a/b.txt");
    const DesktopVaultSyncCondition again = make(" Skipped", "trash-local-failed ", "a/b.txt", "", "", "Other words");
    EXPECT_EQ(first.condition_id, again.condition_id);
    EXPECT_EQ(first.message, make("skipped", "trash-local-failed ", "a/b.txt").message);
    // Each of these three differs from `first` in one field alone: path, reason or fingerprint.
    // Each must change the id by itself, or two separate problems would share a row.
    const DesktopVaultSyncCondition other_path = make("skipped", "trash-local-failed", "a/c.txt");
    const DesktopVaultSyncCondition other_reason = make("skipped", "trash-local-tree-failed", "a/b.txt");
    const DesktopVaultSyncCondition other_object = make("skipped", "trash-local-failed", "a/b.txt", "", "", "", "fp");
    EXPECT_NE(first.condition_id, other_path.condition_id);
    EXPECT_NE(first.condition_id, other_reason.condition_id);
    EXPECT_NE(first.condition_id, other_object.condition_id);
}

} // namespace
} // namespace vorlen::desktop::vault_sync
