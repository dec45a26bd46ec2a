/*
 * Feeds hand-built inputs to vault_sync_root_status and checks what comes back: the current flag,
 * the list of parts and the one-line text. A shared table pairs counters of the input with the
 * wording expected for a count of one and of three. One test takes the rows singly on fresh
 * inputs, another piles them all onto one input, so the order of the table is also the expected
 * order of the parts. The two boolean flags carry no count and are therefore checked by hand
 * outside the table.
 */
#include "desktop_client/vault_sync/vault_sync_root_status.h"

#include <gtest/gtest.h>

#include <functional>

namespace vault_sync_root_status_test {

using vorlen::desktop::vault_sync::vault_sync_root_status;
using vorlen::desktop::vault_sync::VaultSyncRootStatusInput;

// One counter and its wording. The setter takes the input by reference and changes one field, so
// the same row can fill a fresh input or add its cause to one that earlier rows have already
// filled.
struct Cause
{
    // Used only in the failure trace, so it can be reworded freely; the texts below are compared
    // exactly.
    const char *name;
    std::function<void(VaultSyncRootStatusInput &, std::int32_t)> set;
    // The part one of it gives, and the part three give.
    const char *one;
    // Needed beside the singular because some wordings change with the count: "1 folder tree
    // moved" becomes "3 folder trees moved", while the "(s)" forms change only the number.
    const char *three;
};

// The order of the rows is part of the expectation: the last test builds its list of parts by
// walking them from top to bottom. A new counter must be inserted where its part is to appear, not
// simply added at the end.
const Cause kCauses[] = {
    {"uploads queued", [](auto &in, auto n) { in.uploads_queued = n; }, "1 upload(s) queued", "3 upload(s) queued"},
    {"downloads queued", [](auto &in, auto n) { in.downloads_queued = n; }, "1 download(s) queued",
     "3 download(s) queued"},
    {"folder trees moved", [](auto &in, auto n) { in.local_tree_trash_ops = n; }, "1 folder tree moved to Sync Trash",
     "3 folder trees moved to Sync Trash"},
    {"local copies preserved", [](auto &in, auto n) { in.remote_authoritative_preserves = n; },
     "1 local file(s) preserved in Sync Trash before Vault download",
     "3 local file(s) preserved in Sync Trash before Vault download"},
    {"other deletions", [](auto &in, auto n) { in.other_deletions = n; }, "1 other delete(s) reconciled",
     "3 other delete(s) reconciled"},
    {"folder deletions pending", [](auto &in, auto n) { in.folder_deletions_pending_retry = n; },
     "1 folder deletion(s) pending retry", "3 folder deletion(s) pending retry"},
    {"skipped", [](auto &in, auto n) { in.skipped = n; }, "1 item(s) skipped", "3 item(s) skipped"},
    {"remaining", [](auto &in, auto n) { in.remaining = n; }, "1 item(s) remaining", "3 item(s) remaining"},
    {"edits the vault refused as changed, held or with their hold run out",
     [](auto &in, auto n) { in.uploads_held_by_vault = n; }, "1 upload(s) waiting for the vault",
     "3 upload(s) waiting for the vault"},
    {"entries neither in step nor planned", [](auto &in, auto n) { in.entries_waiting_for_vault = n; },
     "1 item(s) waiting for the vault", "3 item(s) waiting for the vault"},
    {"local deletions waiting out their grace", [](auto &in, auto n) { in.local_deletions_waiting = n; },
     "1 local deletion(s) waiting for the vault", "3 local deletion(s) waiting for the vault"},
    {"uploads refused for good", [](auto &in, auto n) { in.refused_uploads = n; },
     "1 file(s) not uploaded because the vault refused it", "3 file(s) not uploaded because the vault refused it"},
    {"names that meet another's", [](auto &in, auto n) { in.name_skips = n; }, "1 item(s) skipped because of its name",
     "3 item(s) skipped because of its name"},
    {"entries in a folder in Vault Trash", [](auto &in, auto n) { in.pending_delete_folder_entries = n; },
     "1 item(s) inside a folder that waits in Vault Trash", "3 item(s) inside a folder that waits in Vault Trash"},
    {"transfer rows unfinished (queued, running, paused or held)",
     [](auto &in, auto n) { in.unfinished_transfers = n; }, "1 transfer(s) still in progress",
     "3 transfer(s) still in progress"},
};

TEST(VaultSyncRootStatus, NothingWaitingIsCurrent)
{
    // The defaults of an input must carry no cause, since the other tests start from such an input
    // and set one thing at a time.
    const auto status = vault_sync_root_status({});
    EXPECT_TRUE(status.current);
    EXPECT_EQ(status.parts, QStringList());
    EXPECT_EQ(status.text, QStringLiteral("Vault Sync is current"));
}

// Every cause alone keeps the root from being current and names itself with its count; a
// count below zero is no cause.
TEST(VaultSyncRootStatus, EachCauseAloneIsNotCurrentAndSaysWhatWaits)
{
    for (const Cause &cause : kCauses) {
        SCOPED_TRACE(cause.name);
        // The input is built anew for each count, so nothing is left over from the previous one
        // and the list must hold exactly one part. With a single part the text equals that part,
        // without a separator.
        for (const auto &[count, text] : {std::pair{1, cause.one}, std::pair{3, cause.three}}) {
            VaultSyncRootStatusInput input;
            cause.set(input, count);
            const auto status = vault_sync_root_status(input);
            EXPECT_FALSE(status.current);
            EXPECT_EQ(status.parts, QStringList{QString::fromUtf8(text)});
            EXPECT_EQ(status.text, QString::fromUtf8(text));
        }
        // A check for "not zero" would take -2 as something waiting; the counter has to be above
        // zero to count.
        VaultSyncRootStatusInput negative;
        cause.set(negative, -2);
        EXPECT_TRUE(vault_sync_root_status(negative).current);
    }
    VaultSyncRootStatusInput changed;
    // The flags are separate from the counters, and one of them alone is enough to stop the root
    // from being current.
    changed.change_seen_while_running = true;
    const auto status = vault_sync_root_status(changed);
    EXPECT_FALSE(status.current);
    EXPECT_EQ(status.text, QStringLiteral("Checking again for changes made during the pass"));
    // A pass that ended after settling an earlier one's intent, before it looked at the folder.
    VaultSyncRootStatusInput unlooked;
    unlooked.folder_not_looked_at = true;
    EXPECT_FALSE(vault_sync_root_status(unlooked).current);
    EXPECT_EQ(vault_sync_root_status(unlooked).text, QStringLiteral("Checking the folder again"));
    // Both say the same: one part.
    changed.folder_not_looked_at = true;
    // The first flag is still set here, so two reasons are present but only one line about
    // checking again may be shown. Only the number of parts is checked, not which of the wordings
    // wins.
    EXPECT_EQ(vault_sync_root_status(changed).parts.size(), 1);
}

// All causes at once: one part each, in the order of the table, the change seen last.
TEST(VaultSyncRootStatus, EveryCauseAtOnceGivesOnePartEachInOrder)
{
    VaultSyncRootStatusInput input;
    QStringList expected;
    for (const Cause &cause : kCauses) {
        // The same input is kept across the loop, so the causes add up and expected grows by one
        // part per row.
        cause.set(input, 1);
        expected.append(QString::fromUtf8(cause.one));
    }
    input.change_seen_while_running = true;
    expected.append(QStringLiteral("Checking again for changes made during the pass"));
    const auto status = vault_sync_root_status(input);
    EXPECT_FALSE(status.current);
    EXPECT_EQ(status.parts, expected);
    // The text is the parts joined in order, beginning "1 upload(s) queued - 1 download(s) queued
    // - ".
    EXPECT_EQ(status.text, expected.join(QStringLiteral(" - ")));
}

} // namespace vault_sync_root_status_test
