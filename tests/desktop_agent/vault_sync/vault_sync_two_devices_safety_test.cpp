// The safety gate end to end on a real agent, the decision sent over IPC as the window sends it:
// an emptied folder and an empty new folder at the same path pause before anything reaches Vault
// Trash; "revert" brings every file back, "apply" goes ahead without asking again; where the gate
// does not pause the plan goes ahead, each item moved to Vault Trash once and each restorable.

#include "vault_sync_two_devices.h"

#include "support/qt_gtest_printers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <cstdio>

namespace vorlen::desktop::vault_sync::two_devices::vault_sync_two_devices_safety_test {

// Compared whole with the message the agent puts in its safety event, so a change of wording there
// has to be made here as well.
constexpr auto kEmptyScanText
    = "Vault Sync found no local files or folders, but this device has prior sync state. Inspect before "
      "continuing so existing Vault files are restored to the expected folder.";

// `none` belongs to the cases the gate lets through. The test sends "apply" for any value but
// `revert`, so a pausing case has to name its decision.
enum class Decision { none, revert, apply };

// One row of the table below. The rows are filled by position, so a field added or moved here
// shifts the meaning of every row.
struct SafetyCase
{
    const char *name;
    // Only false is sent to the agent. A row with true sends nothing and so relies on the agent's
    // own default being on.
    bool pause_on_empty_scan;
    // What the user does to the synchronised folder.
    std::function<bool(const QString &root)> change;
    // Chooses the branch of the test: true goes through the review and a decision, false expects
    // an ordinary pass.
    bool pauses;
    Decision decision;
    // Top-level vault items moved to Vault Trash once the plan went ahead (0 after a revert).
    int vault_trash_moves;
};

// Stops at the first entry that cannot be removed and returns false, which ends the test at the
// caller's assertion with the rest still in place.
bool empty_folder(const QString &root)
{
    // Everything the user sees; the agent's own hidden folder stays as "rm -rf *" leaves it.
    const QDir folder(root);
    // QDir::Hidden is not in the filter, so dot names are not listed. Without NoDotAndDotDot the
    // list would hold "." and "..", and the recursive removal would run on them.
    for (const QFileInfo &entry : folder.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        const bool ok = entry.isDir() ? QDir(entry.filePath()).removeRecursively() : QFile::remove(entry.filePath());
        if (!ok)
            return false;
    }
    return true;
}

// Seven files at the top and three in docs: ten files, but eight top-level items, which is where
// the counts in the table come from. "one.txt" has to stay first, since one case keeps exactly
// that entry.
const QStringList kFiles{QStringLiteral("one.txt"), QStringLiteral("two.txt"), QStringLiteral("three.txt"),
                         QStringLiteral("four.txt"), QStringLiteral("five.txt"), QStringLiteral("six.txt"),
                         QStringLiteral("seven.txt"), QStringLiteral("docs/a.txt"), QStringLiteral("docs/b.txt"),
                         QStringLiteral("docs/c.txt")};

class VaultSyncSafetyGateTest : public TwoDevicesTest
{
protected:
    // Counts requests, not items, since the log was last cleared: an item sent to Vault Trash
    // twice shows as one move too many.
    int vault_trash_deletes()
    {
        int deletes = 0;
        for (const QString &write : vault_writes())
            deletes += write.startsWith(QStringLiteral("DELETE ")) ? 1 : 0;
        return deletes;
    }

    // The tops of what sits in Vault Trash: a folder's restore brings what it holds back too.
    QStringList pending_delete_ids()
    {
        // The set is filled completely before any parent is looked up, because a child may be
        // listed ahead of its folder. With docs and its three files all pending, only the id of
        // docs is returned.
        QSet<QString> pending;
        const QJsonArray objects = vault_objects();
        for (const QJsonValue &value : objects) {
            if (value.toObject().value(QStringLiteral("is_pending_delete")).toBool())
                pending.insert(value.toObject().value(QStringLiteral("id")).toString());
        }
        QStringList tops;
        for (const QJsonValue &value : objects) {
            const QString id = value.toObject().value(QStringLiteral("id")).toString();
            if (pending.contains(id) && !pending.contains(value.toObject().value(QStringLiteral("parent_object_id")).toString()))
                tops.append(id);
        }
        return tops;
    }
};

// Each case gets a device and ledger of its own. A failed ASSERT leaves the whole test, so the
// cases after it do not run.
TEST_F(VaultSyncSafetyGateTest, AnEmptiedFolderPausesForReviewAndTheDecisionIsKept)
{
    // Emptying the folder costs 8 moves: seven files and docs, which takes its three files along
    // in one move.
    const SafetyCase cases[] = {
        {"emptied folder, reverted", true, empty_folder, true, Decision::revert, 0},
        {"empty new folder at the same path, applied", true,
         [](const QString &root) { return QDir(root).removeRecursively() && QDir().mkpath(root); }, true,
         Decision::apply, 8},
        {"emptied folder with the gate off", false, empty_folder, false, Decision::none, 8},
        {"nine files of ten deleted", true,
         [](const QString &root) {
             // mid(1) skips "one.txt", so one file is left and the scan is not empty. The docs
             // folder itself also stays, so its files go one by one: six at the top and three in
             // docs make 9 moves.
             for (const QString &file : kFiles.mid(1)) {
                 if (!QFile::remove(root + QLatin1Char('/') + file))
                     return false;
             }
             return true;
         },
         false, Decision::none, 9},
        {"a folder renamed inside the root", true,
         [](const QString &root) {
             // The files only change their path, so no move to Vault Trash is expected.
             return QDir(root).rename(QStringLiteral("docs"), QStringLiteral("papers"));
         },
         false, Decision::none, 0},
    };
    for (const SafetyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        ASSERT_TRUE(fresh_device(device, QStringLiteral("safety")));
        Ledger ledger;
        for (const QString &file : kFiles)
            ASSERT_TRUE(ledger.write(device.folder + QLatin1Char('/') + file, file));
        ASSERT_TRUE(start_device(device));
        if (!c.pause_on_empty_scan) {
            ASSERT_TRUE(sync_request(device, QStringLiteral("vault.sync.settings.setPauseOnEmptyScan"),
                                     {{QStringLiteral("enabled"), false}}));
            // The default of true makes a missing field fail the check instead of passing for
            // "off".
            EXPECT_FALSE(sync_section(last_reply.value(QStringLiteral("snapshot")).toObject())
                             .value(QStringLiteral("pause_on_empty_scan"))
                             .toBool(true));
        }
        ASSERT_TRUE(enable(device));
        // Taken once the first sync is done and before the change: this is the state a revert has
        // to bring back.
        const FolderView synced = view_of(device.folder);
        // Drops the requests of the first sync, so the moves counted later all come after this
        // point.
        host.service().clear_requests();

        ASSERT_TRUE(c.change(device.folder));
        const int before = device.passes();
        if (c.pauses) {
            ASSERT_TRUE(sync_request(device, QStringLiteral("vault.sync.now")));
            ASSERT_TRUE(device.process().wait_for_snapshot(
                [](const QJsonObject &s) {
                    // Waits for both: the review is pending and the background work has ended, so
                    // the checks below read a state at rest.
                    const QJsonObject sync = sync_section(s);
                    return sync.value(QStringLiteral("safety_pending")).toBool()
                           && !sync.value(QStringLiteral("background_busy")).toBool();
                },
                kSettleMs))
                << device.log_tail();
            const QJsonObject sync = device.sync();
            EXPECT_TRUE(sync.value(QStringLiteral("paused")).toBool());
            const QJsonObject event = sync.value(QStringLiteral("safety_event")).toObject();
            EXPECT_EQ(event.value(QStringLiteral("reason")).toString(), QStringLiteral("empty-tracked-local-scan"));
            EXPECT_EQ(event.value(QStringLiteral("title")).toString(), QStringLiteral("Review empty sync folder"));
            EXPECT_EQ(event.value(QStringLiteral("message")).toString(), QString::fromLatin1(kEmptyScanText));
            // A missing count reads as -1 and fails, where a default of 0 would pass unnoticed.
            EXPECT_EQ(event.value(QStringLiteral("local_files")).toInt(-1), 0);
            // Nothing reached Vault Trash before the decision.
            EXPECT_EQ(pending_delete_ids(), QStringList());
            EXPECT_EQ(vault_trash_deletes(), 0);
            // Sync now and resume wait for the review.
            EXPECT_FALSE(sync_request(device, QStringLiteral("vault.sync.now")));
            // A refused request still leaves a snapshot in last_reply, and the reason is read from
            // there.
            EXPECT_EQ(sync_section(last_reply.value(QStringLiteral("snapshot")).toObject()).value(QStringLiteral("error")).toString(),
                      QStringLiteral("Inspect the Vault Sync review before syncing."));
            EXPECT_FALSE(sync_request(device, QStringLiteral("vault.sync.resume"),
                                      {{QStringLiteral("sync_root_id"), device.root_id}}));
            EXPECT_EQ(sync_section(last_reply.value(QStringLiteral("snapshot")).toObject()).value(QStringLiteral("error")).toString(),
                      QStringLiteral("Inspect the Vault Sync review before resuming."));

            // Read before the decision is sent; read afterwards, it could already include the pass
            // the decision starts.
            const int decided = device.passes();
            ASSERT_TRUE(sync_request(device, c.decision == Decision::revert ? QStringLiteral("vault.sync.safetyRevert")
                                                                            : QStringLiteral("vault.sync.safetyApply")));
            ASSERT_TRUE(settle(device, decided));
            EXPECT_FALSE(device.sync().value(QStringLiteral("safety_pending")).toBool());
        } else {
            ASSERT_TRUE(sync_now(device));
            EXPECT_FALSE(device.sync().value(QStringLiteral("safety_pending")).toBool());
            EXPECT_GT(device.passes(), before);
        }
        // Settled for good: a further pass neither asks again nor sends anything more.
        const int moves = vault_trash_deletes();
        std::vector<PlanCounts> planned;
        ASSERT_TRUE(sync_now(device, &planned));
        EXPECT_FALSE(device.sync().value(QStringLiteral("safety_pending")).toBool());
        for (const PlanCounts &counts : planned)
            EXPECT_EQ(plan_changes(counts), QStringList());
        EXPECT_EQ(vault_trash_deletes(), moves);
        EXPECT_EQ(moves, c.vault_trash_moves) << vault_writes().join(QLatin1Char('\n')).toStdString();

        if (c.decision == Decision::revert) {
            EXPECT_EQ(view_of(device.folder).current, synced.current) << describe(view_of(device.folder).current);
            EXPECT_EQ(pending_delete_ids(), QStringList());
        }
        // Each item in Vault Trash comes back when restored.
        const QStringList trashed = pending_delete_ids();
        // Empty after a revert and after the rename, so the restore is tried only where the plan
        // really trashed something.
        if (!trashed.isEmpty()) {
            VaultSyncPeer other = peer();
            for (const QString &id : trashed)
                ASSERT_TRUE(other.restore(id)) << other.last_error().toStdString();
            ASSERT_TRUE(sync_now(device));
            ASSERT_TRUE(sync_now(device));
            // Compares contents, not paths. A multiset keeps count, so two files with equal bytes
            // have to be there twice.
            std::multiset<QByteArray> wanted;
            for (const Ledger::Version &v : ledger.versions())
                wanted.insert(v.sha256_hex);
            std::multiset<QByteArray> have;
            for (const auto &[path, digest] : view_of(device.folder).current) {
                // "-" stands for a folder, which has no version in the ledger.
                if (digest != "-")
                    have.insert(digest);
            }
            EXPECT_EQ(have, wanted) << describe(view_of(device.folder).current);
        }
        // Runs for every case, the reverted and the renamed one included, with this device as the
        // only one searched.
        EXPECT_EQ(lost(ledger, {&device}), QStringList());
        QString error;
        // Stopped explicitly at the end of each case, so a failing shutdown is reported under that
        // case's name.
        EXPECT_TRUE(device.agent->stop(&error)) << error.toStdString();
    }
}

} // namespace vorlen::desktop::vault_sync::two_devices::vault_sync_two_devices_safety_test
