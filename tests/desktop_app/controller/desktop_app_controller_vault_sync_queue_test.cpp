// The Vault Sync work in the transfer list: which sync root it summarises, what that root's
// queue items add up to, its one aggregated row, the Vault Sync progress getters, and the
// clearing of failed Vault Sync transfers from the review.

#include "desktop_app_controller_fixture.h"

#include "desktop_app/controller/desktop_app_controller_detail.h"

#include <QJsonArray>

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;
using vorlen::desktop::DesktopTransferQueueProduct;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::desktop::DesktopVaultSyncCondition;
using vorlen::desktop::DesktopVaultSyncRoot;
using vorlen::desktop::vault::VaultTransferSnapshot;
using vorlen::desktop::vault::VaultTransferState;
using Q = DesktopTransferQueueState;
using T = VaultTransferState;
using Row = TransferQueueListModel::Role;

namespace {

// Builds a queue record that belongs to Vault Sync by its product and its batch id together.
// resume can name the transfer whose bytes the record stands for, and created decides its place in
// the list.
DesktopTransferQueueRecord sync_record(const QString &id, const QString &root, Q state,
    qint64 created = 100, const QString &resume = {})
{
    DesktopTransferQueueRecord r;
    r.queue_id = id;
    r.product = DesktopTransferQueueProduct::vault;
    r.state = state;
    // The root goes in as given, without trimming, so a test can build a padded batch id by
    // passing a padded root.
    r.batch_id = QStringLiteral("vault-sync:") + root;
    r.resume_id = resume;
    r.display_name = QStringLiteral("file-") + id;
    r.created_at = created;
    return r;
}

// Takes the whole batch id, unlike sync_record, which adds the prefix itself. That lets a test
// build transfers of other batches as well. done may lie below 0 or above total, to test the
// clamping.
VaultTransferSnapshot transfer(const QString &id, const QString &batch, T state, qint64 done = 0,
    qint64 total = 0, bool waiting = false)
{
    VaultTransferSnapshot s;
    s.transfer_id = id;
    s.batch_id = batch;
    s.state = state;
    s.bytes_done = done;
    s.bytes_total = total;
    s.waiting_for_transfer_memory = waiting;
    return s;
}

// The flags are independent: a root can be paused and disabled at once, and several tests rely on
// that combination. The workspace and the vault are the same for each root built here.
DesktopVaultSyncRoot root(const QString &id, bool enabled, bool paused)
{
    DesktopVaultSyncRoot r;
    r.sync_root_id = id;
    r.workspace_id = QStringLiteral("w1");
    r.vault_id = QStringLiteral("v1");
    r.local_path = QStringLiteral("/tmp/sync-") + id;
    r.enabled = enabled;
    r.paused = paused;
    return r;
}

// All four arguments are strings, so a swapped pair compiles. The order is condition id, severity,
// queue id, root id.
DesktopVaultSyncCondition condition(
    const QString &id, const QString &severity, const QString &queue, const QString &rootId)
{
    DesktopVaultSyncCondition c;
    c.condition_id = id;
    c.severity = severity;
    c.queue_id = queue;
    c.sync_root_id = rootId;
    c.category = QStringLiteral("transfer");
    return c;
}

// Holds copies of the texts, so a list of these stays readable after the queue is rebuilt, which a
// model index would not promise.
struct ShownRow
{
    QString queueId;
    QString state;
    QString stateText;
    QString detail;
};

// Returns the rows in model order. The tests compare positions, since where the Vault Sync row
// stands is part of what they check.
QList<ShownRow> shown_rows(DesktopAppController &controller)
{
    auto *model = qobject_cast<QAbstractItemModel *>(controller.transferQueue());
    QList<ShownRow> rows;
    for (int i = 0; i < model->rowCount(); ++i) {
        const QModelIndex index = model->index(i, 0);
        rows.append({ index.data(Row::QueueIdRole).toString(),
            index.data(Row::StateRole).toString(), index.data(Row::StateTextRole).toString(),
            index.data(Row::DetailTextRole).toString() });
    }
    return rows;
}

// Finds the first row whose product is "sync" and reads one role from it. Without such a row the
// result is an invalid QVariant, which reads as an empty text, 0 or false. A check for false thus
// also passes when there is no row, and absence itself has to be tested with isValid().
QVariant sync_row(DesktopAppController &controller, Row role)
{
    auto *model = qobject_cast<QAbstractItemModel *>(controller.transferQueue());
    for (int i = 0; i < model->rowCount(); ++i)
        if (model->index(i, 0).data(Row::ProductRole).toString() == QLatin1String("sync"))
            return model->index(i, 0).data(role);
    return {};
}

} // namespace

TEST(DesktopAppControllerDetail, VaultSyncRootOfABatchId)
{
    using desktop_app_controller_detail::vault_sync_root_id_from_batch_id;
    struct Case
    {
        const char *batch;
        std::optional<QString> root;
    };
    // Blanks are removed around the whole id and again after the prefix. The prefix is compared
    // with its case, and a prefix with nothing behind it gives no value rather than an empty root.
    const Case cases[] = {
        { "vault-sync:abc", QStringLiteral("abc") },
        { "  vault-sync:  abc  ", QStringLiteral("abc") },
        { "Vault-Sync:abc", std::nullopt },
        { "vault-sync:", std::nullopt },
        { "vault-sync:   ", std::nullopt },
        { "vault-download:abc", std::nullopt },
        { "", std::nullopt },
    };
    for (const Case &c : cases)
        EXPECT_EQ(vault_sync_root_id_from_batch_id(QString::fromLatin1(c.batch)), c.root)
            << c.batch;
}

TEST_F(ControllerFixture, VaultSyncMembershipOfRecordsAndTransfers)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    DesktopTransferQueueRecord padded
        = sync_record(QStringLiteral("q1"), QStringLiteral(" abc "), Q::queued);
    // The root after the prefix is compared trimmed, as the agent reads it.
    EXPECT_TRUE(access.is_sync_record(padded, QStringLiteral("abc")));
    EXPECT_TRUE(access.is_sync_record(padded, QStringLiteral(" abc ")));
    // An empty root asks whether the record belongs to Vault Sync at all, whichever root it has.
    EXPECT_TRUE(access.is_sync_record(padded, QString()));
    // The root must match as a whole: "ab" is only the beginning of "abc".
    EXPECT_FALSE(access.is_sync_record(padded, QStringLiteral("ab")));
    DesktopTransferQueueRecord relay = padded;
    // The same batch id under the relay product is no Vault Sync work. Both the product and the
    // prefix have to fit.
    relay.product = DesktopTransferQueueProduct::relay;
    EXPECT_FALSE(access.is_sync_record(relay, QString()));
    DesktopTransferQueueRecord plain = padded;
    plain.batch_id = QStringLiteral("vault-download:abc");
    EXPECT_FALSE(access.is_sync_record(plain, QString()));
    // The prefix with a blank root does not pass even the question for any root, which agrees with
    // the batch id decoder giving no value for it.
    plain.batch_id = QStringLiteral("vault-sync: ");
    EXPECT_FALSE(access.is_sync_record(plain, QString()));

    EXPECT_TRUE(access.is_sync_transfer(
        transfer(QStringLiteral("t1"), QStringLiteral("vault-sync:abc "), T::queued),
        QStringLiteral("abc")));
    // Transfers follow the same rules as records: the root is trimmed and compared whole, and a
    // batch without the prefix belongs to no root.
    EXPECT_FALSE(access.is_sync_transfer(
        transfer(QStringLiteral("t1"), QStringLiteral("vault-sync:abc"), T::queued),
        QStringLiteral("x")));
    EXPECT_FALSE(access.is_sync_transfer(
        transfer(QStringLiteral("t1"), QStringLiteral("upload"), T::queued), QString()));

    // A queue snapshot keeps the padded record, which is a Vault Sync record.
    access.upsert_queue(padded);
    // The snapshot's vault_records is empty, and yet q1 has to be in the queue afterwards, padded
    // batch id and all.
    access.snapshot({ { QStringLiteral("ready"), true },
        { QStringLiteral("transfer_queue"),
            QJsonObject { { QStringLiteral("vault_records"), QJsonArray {} } } } });
    EXPECT_TRUE(access.queue_ids().contains(QStringLiteral("q1")));
}

// Two chains of priority are fixed here. A running or retrying record comes before an active
// transfer, that before a queued record, and that before a queued transfer; and a paused record
// comes before a failed transfer. A pass that names a root stands above the failed record it is
// tried against.
TEST_F(ControllerFixture, TheTransferListShowsTheRootThatIsMostInPlay)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    const auto batch
        = [](const char *root) { return QStringLiteral("vault-sync:") + QLatin1String(root); };

    // With nothing in play the answer is an empty id, which callers can tell from a real root.
    EXPECT_EQ(access.sync_list_root(), QString());
    // The agent's progress comes first, whatever the queue holds.
    access.upsert_queue(sync_record(QStringLiteral("b1"), QStringLiteral("B"), Q::failed));
    // The padded " A " wins over B and comes back trimmed. B's failed record stays in the queue as
    // the answer to fall back to.
    access.set_sync_progress(QStringLiteral(" A "), true);
    EXPECT_EQ(access.sync_list_root(), QStringLiteral("A"));
    // A progress that is not active, or has no root, does not count.
    access.set_sync_progress(QStringLiteral("A"), false);
    EXPECT_EQ(access.sync_list_root(), QStringLiteral("B"));
    // Active but with a blank root: the pass cannot name a folder, so the choice falls through to
    // B.
    access.set_sync_progress(QStringLiteral("  "), true);
    EXPECT_EQ(access.sync_list_root(), QStringLiteral("B"));
    access.set_sync_progress({}, false);
    // The background pass can name the root as well, and it too stands above B's failed record.
    access.set_sync_background(true, QStringLiteral(" G "));
    EXPECT_EQ(access.sync_list_root(), QStringLiteral("G"));
    // Switched off again, or G would go on hiding the ranking of records and transfers tested
    // next.
    access.set_sync_background(false, QStringLiteral("G"));

    // Active transfers come before queued records, queued records before queued transfers.
    access.upsert_queue(sync_record(QStringLiteral("b2"), QStringLiteral("B"), Q::queued));
    // Three roots compete: B with a queued record, C with a transfer that is uploading and D with
    // one that is queued. C wins, and once it is gone B beats D.
    access.set_vault_transfers({ transfer(QStringLiteral("c1"), batch("C"), T::uploading),
        transfer(QStringLiteral("d1"), batch("D"), T::queued) });
    EXPECT_EQ(access.sync_list_root(), QStringLiteral("C"));
    access.set_vault_transfers({ transfer(QStringLiteral("d1"), batch("D"), T::queued) });
    EXPECT_EQ(access.sync_list_root(), QStringLiteral("B"));
    // A running record beats every transfer; retrying counts as running.
    access.upsert_queue(sync_record(QStringLiteral("e1"), QStringLiteral("E"), Q::retrying));
    access.set_vault_transfers({ transfer(QStringLiteral("c1"), batch("C"), T::finalizing) });
    EXPECT_EQ(access.sync_list_root(), QStringLiteral("E"));

    // Failed and paused records come before paused and failed transfers.
    auto only = make(DesktopAgentStartupResult {});
    // A fresh controller is needed here, because the records of B and E in the first one would
    // outrank failed and paused work.
    DesktopAppControllerTestAccess bare(*only);
    bare.set_vault_transfers({ transfer(QStringLiteral("f1"), batch("F"), T::failed) });
    EXPECT_EQ(bare.sync_list_root(), QStringLiteral("F"));
    bare.upsert_queue(sync_record(QStringLiteral("p1"), QStringLiteral("P"), Q::paused));
    EXPECT_EQ(bare.sync_list_root(), QStringLiteral("P"));
    // Completed work, relay records and other batches name no root.
    auto none = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess empty(*none);
    empty.upsert_queue(sync_record(QStringLiteral("x1"), QStringLiteral("X"), Q::completed));
    DesktopTransferQueueRecord relay
        = sync_record(QStringLiteral("x2"), QStringLiteral("X"), Q::running);
    // Running would be the strongest state for a Vault Sync record, so an empty answer proves that
    // the product is checked before the state.
    relay.product = DesktopTransferQueueProduct::relay;
    empty.upsert_queue(relay);
    empty.set_vault_transfers({ transfer(QStringLiteral("x3"), batch("X"), T::completed),
        transfer(QStringLiteral("x4"), QStringLiteral("vault-download:X"), T::uploading) });
    EXPECT_EQ(empty.sync_list_root(), QString());
}

// An item can appear twice, as a queue record and as the transfer doing its work. The summary
// counts such a pair once, takes the bytes from the transfer, and then adds the transfers that no
// counted record refers to.
TEST_F(ControllerFixture, VaultSyncSummaryCountsEachItemOnceWithItsBytes)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    const QString batch = QStringLiteral("vault-sync:r1");
    // Two records of 100 bytes with 50 and 150 bytes done: 150 of 200.
    access.upsert_queue(sync_record(
        QStringLiteral("q1"), QStringLiteral("r1"), Q::running, 100, QStringLiteral("t1")));
    DesktopTransferQueueRecord byTransfer
        = sync_record(QStringLiteral("q2"), QStringLiteral("r1"), Q::running);
    // The second way to link a record to its transfer: q1 does it by its resume id, q2 by its
    // transfer id, which is trimmed before the lookup.
    byTransfer.transfer_id = QStringLiteral(" t2 ");
    access.upsert_queue(byTransfer);
    access.set_vault_transfers({ transfer(QStringLiteral("t1"), batch, T::uploading, 50, 100, true),
        transfer(QStringLiteral("t2"), batch, T::uploading, 150, 100) });
    auto summary = access.sync_summary(QStringLiteral(" r1 "));
    EXPECT_EQ(summary.syncRootId, QStringLiteral("r1"));
    // Two records and two transfers, but each transfer belongs to one of the records, so the total
    // is 2 and not 4.
    EXPECT_EQ(summary.totalCount, 2);
    EXPECT_EQ(summary.activeCount, 2);
    EXPECT_EQ(summary.waitingForMemoryCount, 1);
    // Each item's done bytes are held to its own total: 50 from t1 and 100 of the 150 from t2.
    // Without that limit the sum would be 200 of 200 and the bar would look full while t1 is half
    // done.
    EXPECT_EQ(summary.bytesDone, 150);
    EXPECT_EQ(summary.bytesTotal, 200);
    EXPECT_DOUBLE_EQ(summary.progressFraction, 0.75);
    EXPECT_TRUE(summary.hasByteTotals);
    EXPECT_TRUE(summary.hasPendingWork);

    // Every state in turn; completed and cancelled items change nothing, another root's and a
    // relay record's neither.
    access.upsert_queue(sync_record(QStringLiteral("q3"), QStringLiteral("r1"), Q::queued));
    access.upsert_queue(sync_record(QStringLiteral("q4"), QStringLiteral("r1"), Q::paused));
    access.upsert_queue(sync_record(QStringLiteral("q5"), QStringLiteral("r1"), Q::failed));
    // Completed and therefore not counted, but it names t6. It must not claim that transfer, which
    // is still uploading and has to be counted for itself.
    access.upsert_queue(sync_record(
        QStringLiteral("q6"), QStringLiteral("r1"), Q::completed, 100, QStringLiteral("t6")));
    access.upsert_queue(sync_record(QStringLiteral("q7"), QStringLiteral("r1"), Q::cancelled));
    access.upsert_queue(sync_record(QStringLiteral("q8"), QStringLiteral("r2"), Q::running));
    DesktopTransferQueueRecord relay
        = sync_record(QStringLiteral("q9"), QStringLiteral("r1"), Q::running);
    relay.product = DesktopTransferQueueProduct::relay;
    access.upsert_queue(relay);
    access.set_vault_transfers({ transfer(QStringLiteral("t1"), batch, T::uploading, 50, 100, true),
        transfer(QStringLiteral("t2"), batch, T::uploading, 150, 100),
        // Only counted records lend their transfers: a completed record's running transfer
        // counts on its own.
        transfer(QStringLiteral("t6"), batch, T::uploading, 10, 10),
        transfer(QStringLiteral("u1"), batch, T::downloading, -5, 40, true),
        transfer(QStringLiteral("u2"), batch, T::queued, 0, 0),
        transfer(QStringLiteral("u3"), batch, T::paused),
        transfer(QStringLiteral("u4"), batch, T::failed, 5, 10),
        transfer(QStringLiteral("u5"), batch, T::completed, 10, 10),
        transfer(QStringLiteral("u6"), batch, T::cancelled, 10, 10),
        transfer(QStringLiteral("u7"), QStringLiteral("vault-sync:r2"), T::uploading, 10, 10) });
    summary = access.sync_summary(QStringLiteral("r1"));
    // Five records, q1 to q5, and five transfers of their own, t6 and u1 to u4. t1 and t2 are
    // covered by q1 and q2; the completed, cancelled and relay items and those of r2 are left out.
    EXPECT_EQ(summary.totalCount, 10);
    // q1 and q2, plus the transfers t6 and u1. Uploading and downloading both count as active.
    EXPECT_EQ(summary.activeCount, 4);
    // q1, whose flag comes from its transfer t1, and u1, which carries the flag itself.
    EXPECT_EQ(summary.waitingForMemoryCount, 2);
    EXPECT_EQ(summary.queuedCount, 2);
    EXPECT_EQ(summary.pausedCount, 2);
    EXPECT_EQ(summary.failedCount, 2);
    // Stays 0 although q6 and u5 are completed. Finished items are left out of the summary
    // altogether, so they cannot push the progress up.
    EXPECT_EQ(summary.completedCount, 0);
    // 100 + 100 from t1 and t2, 10 from t6, 40 from u1 and 10 from u4. The queued and paused items
    // have no byte totals and add nothing.
    EXPECT_EQ(summary.bytesTotal, 260);
    // 50 + 100 + 10 + 0 + 5. The -5 of u1 is raised to 0 and the 150 of t2 is cut to 100 before
    // they are added.
    EXPECT_EQ(summary.bytesDone, 165);

    // An empty root id summarises the root the list shows; none gives a zero summary.
    EXPECT_EQ(access.sync_summary(QString()).syncRootId, QStringLiteral("r1"));
    auto other = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess bare(*other);
    // A root id made of blanks counts as empty, and this controller has no root to put in its
    // place.
    const auto zero = bare.sync_summary(QStringLiteral("  "));
    EXPECT_EQ(zero.syncRootId, QString());
    EXPECT_EQ(zero.totalCount, 0);
    // There are no bytes to divide by, so the fraction has to be a plain 0.0 rather than the
    // result of 0 / 0.
    EXPECT_DOUBLE_EQ(zero.progressFraction, 0.0);
    // Records without byte totals: no fraction.
    bare.upsert_queue(sync_record(QStringLiteral("n1"), QStringLiteral("r3"), Q::queued));
    const auto unmeasured = bare.sync_summary(QString());
    EXPECT_EQ(unmeasured.totalCount, 1);
    // The item counts, but its size is unknown. hasByteTotals lets a caller tell this 0.0 from a
    // measured start.
    EXPECT_FALSE(unmeasured.hasByteTotals);
    EXPECT_DOUBLE_EQ(unmeasured.progressFraction, 0.0);
}

// A root counts as paused when it is both paused and enabled. The lookup takes an empty or
// matching id from the current root and other ids from the store.
TEST_F(ControllerFixture, PausedRootIsTheCurrentRootsOrTheStoresWhenEnabled)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    EXPECT_FALSE(access.sync_root_paused(QString()));
    // Three stored roots cover the combinations: enabled and paused, disabled and paused, enabled
    // and running. Only the first may read as paused.
    ASSERT_TRUE(store_->save_vault_sync_root(root(QStringLiteral("s-paused"), true, true)));
    ASSERT_TRUE(store_->save_vault_sync_root(root(QStringLiteral("s-disabled"), false, true)));
    ASSERT_TRUE(store_->save_vault_sync_root(root(QStringLiteral("s-running"), true, false)));
    // Set on the controller alone and not saved, so the answers for "current" cannot come from the
    // store.
    access.sync_root() = root(QStringLiteral("current"), true, true);
    struct Case
    {
        const char *id;
        bool paused;
    };
    // The empty id stands for the current root, and a padded id is trimmed. An id known nowhere
    // reads as not paused.
    const Case cases[] = {
        { "", true },
        { " current ", true },
        { "s-paused", true },
        { "s-disabled", false },
        { "s-running", false },
        { "missing", false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(access.sync_root_paused(QString::fromLatin1(c.id)), c.paused) << c.id;
    // Still paused, but disabled now, so the current root follows the same rule as s-disabled in
    // the store.
    access.sync_root() = root(QStringLiteral("current"), false, true);
    EXPECT_FALSE(access.sync_root_paused(QString()));
    // Without a store only the current root is known.
    auto storeless = make(DesktopAgentStartupResult {}, nullptr, false);
    DesktopAppControllerTestAccess bare(*storeless);
    // The id was saved in the fixture's store above; this controller was made without one and
    // cannot find it.
    EXPECT_FALSE(bare.sync_root_paused(QStringLiteral("s-paused")));
}

TEST_F(ControllerFixture, VaultSyncProgressGettersFollowThePassOrTheQueue)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    const QString batch = QStringLiteral("vault-sync:r1");
    access.upsert_queue(sync_record(
        QStringLiteral("q1"), QStringLiteral("r1"), Q::running, 100, QStringLiteral("t1")));
    // 30 of 120 bytes, linked to q1 by its resume id, gives the 0.25 expected once an enabled root
    // is set.
    access.set_vault_transfers({ transfer(QStringLiteral("t1"), batch, T::uploading, 30, 120) });
    // Hidden without an enabled root, whatever runs.
    EXPECT_FALSE(controller->vaultSyncProgressVisible());
    // A disabled root is tried as well as a missing one: having a root is not enough to show the
    // bar.
    access.sync_root() = root(QStringLiteral("r1"), false, false);
    EXPECT_FALSE(controller->vaultSyncProgressVisible());
    access.sync_root() = root(QStringLiteral("r1"), true, false);
    EXPECT_TRUE(controller->vaultSyncProgressVisible());
    EXPECT_DOUBLE_EQ(controller->vaultSyncProgress(), 0.25);
    EXPECT_FALSE(controller->vaultSyncProgressIndeterminate());

    // The agent's pass wins, its fraction clamped.
    access.set_sync_progress(QStringLiteral("r1"), true, 1.7, false);
    EXPECT_DOUBLE_EQ(controller->vaultSyncProgress(), 1.0);
    EXPECT_FALSE(controller->vaultSyncProgressIndeterminate());
    // Out of range on the low side, together with the pass's indeterminate flag. The flag is
    // passed on as sent, while the fraction is still brought up to 0.0.
    access.set_sync_progress(QStringLiteral("r1"), true, -0.5, true);
    EXPECT_DOUBLE_EQ(controller->vaultSyncProgress(), 0.0);
    EXPECT_TRUE(controller->vaultSyncProgressIndeterminate());
    // Ends the pass, so that the getters go back to the queue for the steps below.
    access.set_sync_progress({}, false);

    // Without byte totals but with an item: measured as 0, not indeterminate.
    access.set_vault_transfers({});
    EXPECT_TRUE(controller->vaultSyncProgressVisible());
    EXPECT_DOUBLE_EQ(controller->vaultSyncProgress(), 0.0);
    EXPECT_FALSE(controller->vaultSyncProgressIndeterminate());
    // A failed item alone keeps the bar; nothing at all hides it and reads as indeterminate.
    access.upsert_queue(sync_record(QStringLiteral("q1"), QStringLiteral("r1"), Q::failed));
    EXPECT_TRUE(controller->vaultSyncProgressVisible());
    // The same queue id again, so this replaces q1 instead of adding a record. As a completed item
    // it no longer counts, and nothing is left to show.
    access.upsert_queue(sync_record(QStringLiteral("q1"), QStringLiteral("r1"), Q::completed));
    EXPECT_FALSE(controller->vaultSyncProgressVisible());
    EXPECT_TRUE(controller->vaultSyncProgressIndeterminate());
    // The queue holds no open work at this point, so the bar that comes back rests on the pass
    // alone.
    access.set_sync_progress(QStringLiteral("r1"), true, 0.5, false);
    EXPECT_TRUE(controller->vaultSyncProgressVisible());
}

// The work of a root is shown as one row that the controller builds itself. It has to take the
// place, the state and the counters of the records it stands for, while those records do not
// appear on their own.
TEST_F(ControllerFixture, VaultSyncRowAggregatesTheRootsWork)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    access.set_agent_flags(false, true, false, {});

    // Nothing in play: no row, and the counters still announced once.
    QSignalSpy changed(controller.get(), &DesktopAppController::transferQueueStateChanged);
    access.rebuild_queue();
    // Exactly one signal for one rebuild, even though the list was empty before and is empty
    // after.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(shown_rows(*controller).isEmpty());

    // A pass without queue records: one row, first, running.
    DesktopTransferQueueRecord upload
        = sync_record(QStringLiteral("v1"), QStringLiteral("r1"), Q::queued, 500);
    // Without a batch id this is ordinary vault work. It keeps its own row and serves as a
    // neighbour to measure the Vault Sync row's position against.
    upload.batch_id.clear();
    access.upsert_queue(upload);
    // The phase and the detail are trimmed and joined, so " Scanning " and "12 files" read
    // "Scanning - 12 files".
    access.set_sync_progress(QStringLiteral("r1"), true, 0.4, false, QStringLiteral(" Scanning "),
        QStringLiteral("12 files"));
    access.rebuild_queue();
    auto rows = shown_rows(*controller);
    ASSERT_EQ(rows.size(), 2);
    // The id is the word sync, a colon and the root. The pause, resume and cancel calls find the
    // root again through this id.
    EXPECT_EQ(rows.at(0).queueId, QStringLiteral("sync:r1"));
    EXPECT_EQ(rows.at(0).state, QStringLiteral("running"));
    EXPECT_EQ(rows.at(0).stateText, QStringLiteral("Syncing"));
    EXPECT_EQ(rows.at(0).detail, QStringLiteral("Scanning - 12 files"));
    EXPECT_EQ(sync_row(*controller, Row::FileNameRole).toString(), QStringLiteral("Vault Sync"));
    EXPECT_EQ(sync_row(*controller, Row::ProductTextRole).toString(), QStringLiteral("Vault Sync"));
    EXPECT_EQ(sync_row(*controller, Row::DirectionTextRole).toString(), QStringLiteral("Sync"));
    EXPECT_DOUBLE_EQ(sync_row(*controller, Row::ProgressRole).toDouble(), 0.4);
    EXPECT_FALSE(sync_row(*controller, Row::IndeterminateRole).toBool());
    // Its byte texts stay empty; the list model does not fill them in.
    EXPECT_EQ(sync_row(*controller, Row::BytesTextRole).toString(), QString());
    // Comparing with QString() accepts both a null and an empty text. This second check tells them
    // apart: the text has to be set and empty, not missing.
    EXPECT_FALSE(sync_row(*controller, Row::BytesTextRole).toString().isNull());
    EXPECT_TRUE(sync_row(*controller, Row::CanPauseRole).toBool());
    EXPECT_TRUE(sync_row(*controller, Row::CanCancelRole).toBool());
    EXPECT_FALSE(sync_row(*controller, Row::CanResumeRole).toBool());
    EXPECT_FALSE(sync_row(*controller, Row::CanClearRole).toBool());
    EXPECT_FALSE(sync_row(*controller, Row::TerminalRole).toBool());
    // The Vault Sync row is the active one, and the upload v1 is the one in the queued count. The
    // built row takes part in the counters like any other.
    EXPECT_EQ(controller->transferQueueActiveCount(), 1);
    EXPECT_EQ(controller->transferQueueQueuedCount(), 1);
    // The phase alone when the detail repeats it; the detail alone without a phase.
    access.set_sync_progress(QStringLiteral("r1"), true, 0.4, false, QStringLiteral("Scanning"),
        QStringLiteral(" Scanning "));
    access.rebuild_queue();
    EXPECT_EQ(sync_row(*controller, Row::DetailTextRole).toString(), QStringLiteral("Scanning"));
    access.set_sync_progress(
        QStringLiteral("r1"), true, 0.4, false, QString(), QStringLiteral("12 files"));
    access.rebuild_queue();
    EXPECT_EQ(sync_row(*controller, Row::DetailTextRole).toString(), QStringLiteral("12 files"));
    // Phase and detail are both left out here, so the row needs the general sentence checked
    // below.
    access.set_sync_progress(QStringLiteral("r1"), true, 0.4, true);
    access.rebuild_queue();
    EXPECT_EQ(sync_row(*controller, Row::DetailTextRole).toString(),
        QStringLiteral("Syncing local changes and Vault updates"));
    EXPECT_TRUE(sync_row(*controller, Row::IndeterminateRole).toBool());

    // Once Vault Sync records exist, the row stands where the newest of them would, and
    // they have no rows of their own.
    access.set_sync_progress({}, false);
    // The three records were created at 300, 400 and 200. The newest decides, so the row stands at
    // 400, behind v2 at 900 and v1 at 500.
    access.upsert_queue(sync_record(QStringLiteral("s1"), QStringLiteral("r1"), Q::queued, 300));
    access.upsert_queue(sync_record(QStringLiteral("s2"), QStringLiteral("r1"), Q::queued, 400));
    access.upsert_queue(sync_record(QStringLiteral("s3"), QStringLiteral("r1"), Q::failed, 200));
    // Copied after the batch id was cleared, so v2 is ordinary vault work as well and gets its own
    // row.
    DesktopTransferQueueRecord newest = upload;
    newest.queue_id = QStringLiteral("v2");
    newest.created_at = 900;
    access.upsert_queue(newest);
    access.rebuild_queue();
    rows = shown_rows(*controller);
    QStringList ids;
    for (const ShownRow &row : rows)
        ids.append(row.queueId);
    EXPECT_EQ(ids,
        (QStringList { QStringLiteral("v2"), QStringLiteral("v1"), QStringLiteral("sync:r1") }));
    // 2 queued and 1 failed, no pass, not paused: queued, and one more queued only.
    EXPECT_EQ(rows.at(2).state, QStringLiteral("queued"));
    EXPECT_EQ(rows.at(2).stateText, QStringLiteral("Queued"));
    // The detail names the parts that are not zero. There is no active and no paused item, so
    // those words are missing.
    EXPECT_EQ(rows.at(2).detail, QStringLiteral("2 waiting - 1 failed"));
    // v1, v2 and the Vault Sync row. The root's two queued records count as one, because the
    // counters go by shown rows.
    EXPECT_EQ(controller->transferQueueQueuedCount(), 3);
    // The failed record s3 is visible in the detail text only. The row as a whole is queued, so it
    // does not raise the failed count.
    EXPECT_EQ(controller->transferQueueFailedCount(), 0);
    EXPECT_EQ(controller->transferQueueCount(), 3);
}

// Walks one root through the states its row can take. Each step edits the records, the transfers
// or the root left by the step before and then rebuilds the queue, so the steps cannot be moved or
// dropped on their own.
TEST_F(ControllerFixture, VaultSyncRowStatesPausedFailedAndWaiting)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    access.set_agent_flags(false, true, false, {});
    const QString batch = QStringLiteral("vault-sync:r1");

    // A paused root whose items are neither running nor queued.
    access.sync_root() = root(QStringLiteral("r1"), true, true);
    // One paused and one failed item under a paused root. The root's pause decides, so the row
    // reads "Paused" rather than "Needs attention".
    access.upsert_queue(sync_record(QStringLiteral("p1"), QStringLiteral("r1"), Q::paused));
    access.upsert_queue(sync_record(QStringLiteral("f1"), QStringLiteral("r1"), Q::failed));
    access.rebuild_queue();
    EXPECT_EQ(sync_row(*controller, Row::StateRole).toString(), QStringLiteral("paused"));
    EXPECT_EQ(sync_row(*controller, Row::StateTextRole).toString(), QStringLiteral("Paused"));
    EXPECT_EQ(sync_row(*controller, Row::DetailTextRole).toString(),
        QStringLiteral("1 paused - 1 failed"));
    EXPECT_TRUE(sync_row(*controller, Row::CanResumeRole).toBool());
    EXPECT_FALSE(sync_row(*controller, Row::CanPauseRole).toBool());
    EXPECT_TRUE(sync_row(*controller, Row::CanCancelRole).toBool());
    // A paused row is counted with the queued ones.
    EXPECT_EQ(controller->transferQueueQueuedCount(), 1);
    // Queued work of a paused root still shows as queued, and can be paused again.
    access.upsert_queue(sync_record(QStringLiteral("w1"), QStringLiteral("r1"), Q::queued));
    access.rebuild_queue();
    EXPECT_EQ(sync_row(*controller, Row::StateRole).toString(), QStringLiteral("queued"));
    EXPECT_TRUE(sync_row(*controller, Row::CanPauseRole).toBool());
    // Pause and resume are both offered: pause because there is queued work, resume because the
    // root itself is still paused.
    EXPECT_TRUE(sync_row(*controller, Row::CanResumeRole).toBool());
    // Finishing w1 takes it out of the sums, so the next step has just the paused p1 and the
    // failed f1 again.
    access.upsert_queue(sync_record(QStringLiteral("w1"), QStringLiteral("r1"), Q::completed));

    // Not paused: a paused item makes it need attention, and a failed one alone too.
    access.sync_root() = root(QStringLiteral("r1"), true, false);
    access.rebuild_queue();
    EXPECT_EQ(sync_row(*controller, Row::StateRole).toString(), QStringLiteral("failed"));
    EXPECT_EQ(
        sync_row(*controller, Row::StateTextRole).toString(), QStringLiteral("Needs attention"));
    // The same two items as before, but without the root's pause. The row moves from the queued
    // count to the failed count.
    EXPECT_EQ(controller->transferQueueFailedCount(), 1);
    EXPECT_EQ(controller->transferQueueQueuedCount(), 0);
    access.upsert_queue(sync_record(QStringLiteral("p1"), QStringLiteral("r1"), Q::completed));
    access.rebuild_queue();
    EXPECT_EQ(sync_row(*controller, Row::StateRole).toString(), QStringLiteral("failed"));
    // With nothing but a failure left there is nothing to pause, resume or cancel, so all three
    // actions are off.
    EXPECT_FALSE(sync_row(*controller, Row::CanPauseRole).toBool());
    EXPECT_FALSE(sync_row(*controller, Row::CanCancelRole).toBool());
    EXPECT_FALSE(sync_row(*controller, Row::CanResumeRole).toBool());
    EXPECT_EQ(sync_row(*controller, Row::DetailTextRole).toString(), QStringLiteral("1 failed"));

    // All active items wait for transfer memory: the row says so; one that moves, not.
    access.upsert_queue(sync_record(
        QStringLiteral("a1"), QStringLiteral("r1"), Q::running, 100, QStringLiteral("t1")));
    access.upsert_queue(sync_record(
        QStringLiteral("a2"), QStringLiteral("r1"), Q::running, 100, QStringLiteral("t2")));
    // Both active items are waiting, 2 of 2, and that is the condition for the text. The waiting
    // state is shown as the activity and leaves the detail with its counts alone.
    access.set_vault_transfers({ transfer(QStringLiteral("t1"), batch, T::uploading, 0, 10, true),
        transfer(QStringLiteral("t2"), batch, T::uploading, 0, 10, true) });
    access.rebuild_queue();
    const QString waiting = QStringLiteral("Waiting for transfer memory");
    EXPECT_EQ(sync_row(*controller, Row::ActivityTextRole).toString(), waiting);
    EXPECT_EQ(sync_row(*controller, Row::ActivityAnnouncementRole).toString(), waiting);
    EXPECT_EQ(sync_row(*controller, Row::DetailTextRole).toString(),
        QStringLiteral("2 active - 1 failed"));
    // t2 no longer waits and has moved 5 bytes. One item in motion is enough to take the text
    // away, even though t1 is still waiting.
    access.set_vault_transfers({ transfer(QStringLiteral("t1"), batch, T::uploading, 0, 10, true),
        transfer(QStringLiteral("t2"), batch, T::uploading, 5, 10, false) });
    access.rebuild_queue();
    EXPECT_EQ(sync_row(*controller, Row::ActivityTextRole).toString(), QString());
    // During a pass the pass's own flag decides, while no item moves.
    access.set_sync_progress(
        QStringLiteral("r1"), true, 0.1, false, QStringLiteral("Uploading"), {}, true);
    // The pass was set with its own waiting flag on, but t2 is still moving, so the text stays
    // empty.
    access.rebuild_queue();
    EXPECT_EQ(sync_row(*controller, Row::ActivityTextRole).toString(), QString());
    // Both wait again and nothing moves, so the pass's flag may now show.
    access.set_vault_transfers({ transfer(QStringLiteral("t1"), batch, T::uploading, 0, 10, true),
        transfer(QStringLiteral("t2"), batch, T::uploading, 0, 10, true) });
    access.rebuild_queue();
    EXPECT_EQ(sync_row(*controller, Row::ActivityTextRole).toString(), waiting);

    // The background pass of the root counts as its job once the progress names the root.
    access.set_sync_progress(QStringLiteral("r1"), false, 0.0, true, QStringLiteral("Checking"));
    // The progress set just above is not active but names r1. With the background pass on the same
    // root it is used all the same: the row runs and takes its detail, "Checking", from there.
    access.set_sync_background(true, QStringLiteral("r1"));
    // All open records are finished here and the transfers are removed below, so the running state
    // that follows can come only from the background pass.
    access.upsert_queue(sync_record(QStringLiteral("a1"), QStringLiteral("r1"), Q::completed));
    access.upsert_queue(sync_record(QStringLiteral("a2"), QStringLiteral("r1"), Q::completed));
    access.upsert_queue(sync_record(QStringLiteral("f1"), QStringLiteral("r1"), Q::completed));
    access.set_vault_transfers({});
    access.rebuild_queue();
    EXPECT_EQ(sync_row(*controller, Row::StateRole).toString(), QStringLiteral("running"));
    EXPECT_EQ(sync_row(*controller, Row::DetailTextRole).toString(), QStringLiteral("Checking"));
    // Its transfers done, the enabled folder keeps its row, in step; a folder not synchronised
    // (disabled, or no root) has none.
    access.set_sync_background(false, QString());
    // With no work left the row needs another source for its detail, and this status text is what
    // it shows.
    access.set_sync_agent_status(QStringLiteral("Vault Sync is current"));
    access.rebuild_queue();
    EXPECT_EQ(sync_row(*controller, Row::QueueIdRole).toString(), QStringLiteral("sync:r1"));
    EXPECT_EQ(sync_row(*controller, Row::StateRole).toString(), QStringLiteral("completed"));
    EXPECT_EQ(sync_row(*controller, Row::StateTextRole).toString(), QStringLiteral("Current"));
    EXPECT_EQ(sync_row(*controller, Row::DetailTextRole).toString(), QStringLiteral("Vault Sync is current"));
    EXPECT_FALSE(sync_row(*controller, Row::IndeterminateRole).toBool());
    // There are no bytes to measure at this point. A folder that is up to date shows a full bar,
    // not an empty one.
    EXPECT_DOUBLE_EQ(sync_row(*controller, Row::ProgressRole).toDouble(), 1.0);
    EXPECT_FALSE(sync_row(*controller, Row::CanPauseRole).toBool());
    EXPECT_FALSE(sync_row(*controller, Row::CanCancelRole).toBool());
    // Still without any open item. The paused root alone turns the row from "Current" to paused
    // and offers resume.
    access.sync_root() = root(QStringLiteral("r1"), true, true);
    access.rebuild_queue();
    EXPECT_EQ(sync_row(*controller, Row::StateRole).toString(), QStringLiteral("paused"));
    EXPECT_TRUE(sync_row(*controller, Row::CanResumeRole).toBool());
    access.sync_root() = root(QStringLiteral("r1"), false, false);
    access.rebuild_queue();
    // Tests for the row itself: reading the role as a text would give an empty string whether or
    // not the row were there.
    EXPECT_FALSE(sync_row(*controller, Row::QueueIdRole).isValid());
    access.sync_root().reset();
    access.rebuild_queue();
    EXPECT_FALSE(sync_row(*controller, Row::QueueIdRole).isValid());
}

TEST_F(ControllerFixture, VaultSyncRowActionsAddressTheRoot)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    access.upsert_queue(sync_record(QStringLiteral("s1"), QStringLiteral("r1"), Q::queued));
    access.rebuild_queue();
    // Read from the model rather than written out, so the calls below use the very id that the
    // list hands to the user's actions.
    const QString id = sync_row(*controller, Row::QueueIdRole).toString();
    ASSERT_EQ(id, QStringLiteral("sync:r1"));
    EXPECT_TRUE(controller->transferQueuePause(id));
    EXPECT_TRUE(controller->transferQueueResume(id));
    EXPECT_TRUE(controller->transferQueueCancel(id));
    // The calls return before the server has seen the requests, so the test has to wait until all
    // three have arrived.
    ASSERT_TRUE(wait_until([&] { return server_->requests().size() >= 3; }));
    const QStringList methods { QStringLiteral("vault.sync.pause"),
        QStringLiteral("vault.sync.resume"), QStringLiteral("vault.sync.cancel") };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(server_->requests().at(i).method, methods.at(i));
        // The row id is turned back into the bare root: "sync:r1" is sent as r1, with no queue id
        // beside it.
        EXPECT_EQ(server_->requests().at(i).params,
            (QJsonObject { { QStringLiteral("sync_root_id"), QStringLiteral("r1") } }));
    }
}

// Both clear actions need one clear root. They collect the conditions of failure severity, refuse
// when these name no root or more than one, and allow a single request at a time. The error text
// and the busy flag are announced by the same signal.
TEST_F(ControllerFixture, ClearingFailedVaultSyncTransfers)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy review(controller.get(), &DesktopAppController::vaultSyncReviewActionStateChanged);
    const QString gone = QStringLiteral("This failed Vault Sync transfer is no longer available.");
    const QString noRoot = QStringLiteral("The Vault Sync review root is unavailable.");

    // Refusals, each reported once, nothing sent.
    struct Refusal
    {
        // The failure conditions known to the controller when the call is made; each case replaces
        // the whole list.
        std::vector<DesktopVaultSyncCondition> conditions;
        const char *queueId;
        QString error;
    };
    // In order: no condition at all, a blank queue id, a condition that is only a warning, one
    // queue id under two roots, and a failure with a blank root. The first three find no failure
    // to clear. The last two find one but cannot tell the root; "FAILURE" in capitals counts as
    // well.
    const std::vector<Refusal> refusals = {
        { {}, "q1", gone },
        { { condition(QStringLiteral("c1"), QStringLiteral("failure"), QStringLiteral("q1"),
              QStringLiteral("r1")) },
            "  ", gone },
        { { condition(QStringLiteral("c1"), QStringLiteral("warning"), QStringLiteral("q1"),
              QStringLiteral("r1")) },
            "q1", gone },
        { { condition(QStringLiteral("c1"), QStringLiteral("failure"), QStringLiteral("q1"),
                QStringLiteral("r1")),
              condition(QStringLiteral("c2"), QStringLiteral("FAILURE"), QStringLiteral("q1"),
                  QStringLiteral("r2")) },
            "q1", noRoot },
        { { condition(QStringLiteral("c1"), QStringLiteral("failure"), QStringLiteral("q1"),
              QStringLiteral(" ")) },
            "q1", noRoot },
    };
    for (const Refusal &r : refusals) {
        access.set_sync_conditions(r.conditions);
        // Emptied before each call, so the count of 1 below belongs to this refusal alone.
        review.clear();
        EXPECT_FALSE(controller->vaultSyncClearFailure(QString::fromLatin1(r.queueId)))
            << r.queueId;
        EXPECT_EQ(controller->vaultSyncReviewActionError(), r.error);
        EXPECT_EQ(review.count(), 1);
    }
    access.set_sync_conditions({ condition(QStringLiteral("c1"), QStringLiteral("failure"),
                                     QStringLiteral("q1"), QStringLiteral("r1")),
        condition(QStringLiteral("c2"), QStringLiteral("failure"), QStringLiteral("q2"),
            QStringLiteral("r2")) });
    review.clear();
    // The failures belong to r1 and r2. Clearing all works on one root, so it refuses instead of
    // picking one of them.
    EXPECT_FALSE(controller->vaultSyncClearAllFailures());
    EXPECT_EQ(controller->vaultSyncReviewActionError(), noRoot);
    EXPECT_EQ(review.count(), 1);
    access.set_sync_conditions({});
    EXPECT_FALSE(controller->vaultSyncClearAllFailures());
    EXPECT_EQ(controller->vaultSyncReviewActionError(), noRoot);

    // One failure, written in capitals: sent, busy until the answer, a second refused silently.
    server_->script(
        QStringLiteral("transferQueue.clearFailed"), ScriptedAgentServer::Answer::held());
    // Severity, queue id and root are padded, and the severity is capitalised too. After trimming
    // both conditions mean q1 of r1, so they are one root and not a conflict.
    access.set_sync_conditions({ condition(QStringLiteral("c1"), QStringLiteral(" Failure "),
                                     QStringLiteral(" q1 "), QStringLiteral(" r1 ")),
        condition(QStringLiteral("c2"), QStringLiteral("failure"), QStringLiteral("q1"),
            QStringLiteral("r1")) });
    review.clear();
    EXPECT_TRUE(controller->vaultSyncClearFailure(QStringLiteral(" q1 ")));
    // Going busy is announced at once. The count must still be 1 after the two refused calls
    // below.
    EXPECT_EQ(review.count(), 1);
    EXPECT_TRUE(controller->vaultSyncReviewActionBusy());
    EXPECT_EQ(controller->vaultSyncReviewActionError(), QString());
    // Refused because the first request is still open. The refusal is silent, so it neither emits
    // a signal nor writes an error over the running action.
    EXPECT_FALSE(controller->vaultSyncClearFailure(QStringLiteral("q1")));
    EXPECT_FALSE(controller->vaultSyncClearAllFailures());
    EXPECT_EQ(review.count(), 1);
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    const auto first = server_->requests_for(QStringLiteral("transferQueue.clearFailed"));
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first.at(0).params,
        (QJsonObject { { QStringLiteral("queue_id"), QStringLiteral("q1") },
            { QStringLiteral("sync_root_id"), QStringLiteral("r1") } }));
    // The held answer is released as a failure. Its message "x" becomes the error text, and the
    // busy flag falls so that the next call is possible.
    ASSERT_TRUE(server_->complete(server_->held_ids().at(0),
        ScriptedAgentServer::Answer::failure(QStringLiteral("failed"), QStringLiteral("x"))));
    ASSERT_TRUE(wait_until([&] { return !controller->vaultSyncReviewActionBusy(); }));
    EXPECT_EQ(controller->vaultSyncReviewActionError(), QStringLiteral("x"));

    // Clear all: the one root of the failures with queue ids; a blank-rooted failure falls
    // back to the current root.
    access.set_sync_conditions({ condition(QStringLiteral("c1"), QStringLiteral("failure"),
                                     QStringLiteral("q1"), QStringLiteral("r1")),
        condition(QStringLiteral("c2"), QStringLiteral("failure"), QStringLiteral("q2"),
            QStringLiteral("r1")),
        condition(QStringLiteral("c3"), QStringLiteral("failure"), QString(), QStringLiteral("r2")),
        condition(QStringLiteral("c4"), QStringLiteral("warning"), QStringLiteral("q4"),
            QStringLiteral("r3")) });
    // Only c1 and c2 count. c3 has no queue id and c4 is a warning, so their roots r2 and r3 cause
    // no conflict and r1 is the single root left.
    EXPECT_TRUE(controller->vaultSyncClearAllFailures());
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    // The script set above still holds each answer back, so every clear request has to be
    // completed by the test before the next one can be sent.
    ASSERT_TRUE(server_->complete(server_->held_ids().at(0),
        ScriptedAgentServer::Answer::success({ { QStringLiteral("ok"), true } })));
    ASSERT_TRUE(wait_until([&] { return !controller->vaultSyncReviewActionBusy(); }));
    EXPECT_EQ(controller->vaultSyncReviewActionError(), QString());
    access.set_sync_conditions({ condition(
        QStringLiteral("c1"), QStringLiteral("failure"), QStringLiteral("q1"), QString()) });
    // The failure names no root and the controller has no current one yet, so there is nothing to
    // fall back to.
    EXPECT_FALSE(controller->vaultSyncClearAllFailures());
    // Supplies the fallback. The padded id is trimmed before it is sent, as r9 in the third
    // request shows.
    access.sync_root() = root(QStringLiteral(" r9 "), true, false);
    EXPECT_TRUE(controller->vaultSyncClearAllFailures());
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    const auto sent = server_->requests_for(QStringLiteral("transferQueue.clearFailed"));
    // The server keeps all requests of this method: the single clear, the clear of r1 and the
    // clear of r9. The refused calls left no trace.
    ASSERT_EQ(sent.size(), 3);
    // Clearing all sends the root without a queue id, which is how it differs from the first
    // request.
    EXPECT_EQ(sent.at(1).params,
        (QJsonObject { { QStringLiteral("sync_root_id"), QStringLiteral("r1") } }));
    EXPECT_EQ(sent.at(2).params,
        (QJsonObject { { QStringLiteral("sync_root_id"), QStringLiteral("r9") } }));
    // Answered as a success but without the "ok" field that the earlier answer carried. That is
    // not enough, and the controller reports its own error text.
    ASSERT_TRUE(
        server_->complete(server_->held_ids().at(0), ScriptedAgentServer::Answer::success()));
    ASSERT_TRUE(wait_until([&] { return !controller->vaultSyncReviewActionBusy(); }));
    EXPECT_EQ(controller->vaultSyncReviewActionError(),
        QStringLiteral("Could not clear failed Vault Sync transfers."));
}

TEST_F(ControllerFixture, ClearingFailedVaultSyncTransfersWithoutTheAgent)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    access.set_sync_conditions({ condition(QStringLiteral("c1"), QStringLiteral("failure"),
        QStringLiteral("q1"), QStringLiteral("r1")) });
    QSignalSpy review(controller.get(), &DesktopAppController::vaultSyncReviewActionStateChanged);
    // The condition is valid and would pass the checks for queue id and root, so the refusal comes
    // from the missing connection.
    EXPECT_FALSE(controller->vaultSyncClearFailure(QStringLiteral("q1")));
    EXPECT_EQ(controller->vaultSyncReviewActionError(),
        QStringLiteral("Could not contact VorlenFile Agent."));
    // A request that could not be sent must not leave the action busy, or each later attempt would
    // be refused silently.
    EXPECT_FALSE(controller->vaultSyncReviewActionBusy());
    EXPECT_FALSE(controller->vaultSyncClearAllFailures());
    // One signal for each of the two refused calls.
    EXPECT_EQ(review.count(), 2);
}

// Finished rows read "0 bytes" with empty bars after a restart, when no transfer stands behind
// them: the size the agent kept in each row fills them, and only finished ones.
TEST_F(ControllerFixture, AFinishedRowWithoutItsTransferShowsTheSizeItKept)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    // Builds a record as the snapshot carries it. A null finished leaves the size key out
    // altogether, which stands for a row without a kept size; the size itself is sent as text.
    const auto record = [](const char *id, DesktopTransferQueueProduct product, const char *state,
                            const char *finished) {
        QJsonObject row { { QStringLiteral("queue_id"), QLatin1String(id) },
            { QStringLiteral("product"),
                product == DesktopTransferQueueProduct::relay ? QStringLiteral("relay")
                                                              : QStringLiteral("vault") },
            { QStringLiteral("direction"), QStringLiteral("send") },
            { QStringLiteral("state"), QLatin1String(state) },
            { QStringLiteral("display_name"), QLatin1String(id) },
            { QStringLiteral("transport_mode"), QStringLiteral("live") } };
        if (finished)
            row.insert(QStringLiteral("finished_bytes"), QLatin1String(finished));
        return row;
    };
    // Four rows and no transfers beside them: two finished ones with a size, one finished without
    // and one cancelled with a size. So the bytes and the bars can come only from the rows.
    access.snapshot({ { QStringLiteral("ready"), true },
        { QStringLiteral("transfer_queue"),
            QJsonObject {
                { QStringLiteral("relay_records"),
                    QJsonArray { record("eleven", DesktopTransferQueueProduct::relay, "completed", "11"),
                        record("old", DesktopTransferQueueProduct::relay, "completed", nullptr),
                        record("stopped", DesktopTransferQueueProduct::relay, "cancelled", "7") } },
                { QStringLiteral("vault_records"),
                    QJsonArray { record("big", DesktopTransferQueueProduct::vault, "completed",
                        "1000000000") } } } } });
    access.rebuild_queue();
    auto *model = qobject_cast<QAbstractItemModel *>(controller->transferQueue());
    // Looks rows up by queue id, as their order is not the subject here. The indexes are good only
    // while the model stays as it is, so the queue must not be rebuilt after this loop.
    QHash<QString, QModelIndex> rows;
    for (int i = 0; i < model->rowCount(); ++i)
        rows.insert(model->index(i, 0).data(Row::QueueIdRole).toString(), model->index(i, 0));
    ASSERT_EQ(rows.size(), 4);
    // A finished row is complete, so the kept size fills both sides of the text and the bar is at
    // 1.0.
    EXPECT_EQ(rows.value(QStringLiteral("eleven")).data(Row::BytesTextRole).toString(),
        QStringLiteral("11 bytes of 11 bytes"));
    EXPECT_DOUBLE_EQ(rows.value(QStringLiteral("eleven")).data(Row::ProgressRole).toDouble(), 1.0);
    // The size is divided in steps of 1024 although the unit reads MB: 1000000000 / 1048576 is
    // about 953.7.
    EXPECT_EQ(rows.value(QStringLiteral("big")).data(Row::BytesTextRole).toString(),
        QStringLiteral("953.7 MB of 953.7 MB"));
    EXPECT_DOUBLE_EQ(rows.value(QStringLiteral("big")).data(Row::ProgressRole).toDouble(), 1.0);
    // A row from before sizes were kept, and a cancelled one, are left as they were.
    EXPECT_DOUBLE_EQ(rows.value(QStringLiteral("old")).data(Row::ProgressRole).toDouble(), 0.0);
    // The cancelled row has 7 kept bytes, but it did not finish. Filling its bar would show a
    // stopped transfer as a complete one.
    EXPECT_DOUBLE_EQ(rows.value(QStringLiteral("stopped")).data(Row::ProgressRole).toDouble(), 0.0);
}
