/*
 * Checks how SqliteDesktopStateStore saves, reads, swaps and removes transfer queue rows, with
 * several connections on one database path. Tests build rows with row(), write them through the
 * store and read them back, mostly comparing the ids in stored order. Where a state cannot come
 * from the store's own calls, a RawConnection or a second store on the same path produces it.
 * Refused writes are checked twice, by the error text and by the rows that must still be there.
 * Error strings and output lists often start with junk, so that a call which forgets to reset them
 * is noticed.
 */
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

#include "lib/desktop_client/state/state_store_test_support.h"

#include <QDateTime>

#include <future>
#include <thread>

namespace vorlen::desktop::testing {
namespace sqlite_desktop_state_store_transfer_queue_test {

using Rows = SqliteDesktopStateStore::TransferQueueRows;

// Builds a small running relay row. The transfer id and secret reference use the trimmed queue id,
// so row("  q1 ") and row("q1") differ in queue_id alone. Both times default to the same fixed
// second, which leaves the order of storing to decide the order of reading. Passing 0 asks the
// store to stamp the creation time itself.
DesktopTransferQueueRecord row(const QString &queue_id, qint64 created_at = 100)
{
    DesktopTransferQueueRecord record;
    record.queue_id = queue_id;
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    record.state = DesktopTransferQueueState::running;
    record.workspace_id = "ws";
    record.transfer_id = "T-" + queue_id.trimmed();
    record.secret_ref = "vf_relay_secret:" + queue_id.trimmed();
    record.created_at = created_at;
    record.updated_at = created_at;
    return record;
}

// A vault download row with every column set, none of them to its default.
DesktopTransferQueueRecord row_with_every_field()
{
    DesktopTransferQueueRecord record;
    record.queue_id = "vault:T1";
    record.direction = DesktopTransferQueueDirection::download;
    record.state = DesktopTransferQueueState::retrying;
    record.workspace_id = " ws ";
    record.transfer_id = "T1";
    record.resume_id = "R1";
    record.display_name = "a.bin";
    record.batch_id = "b";
    record.secret_ref = "vf_vault_upload_token:x";
    record.payload_json = R"({"kind":"vault_download","link":"https://x.test/#k=abc"})";
    record.user_paused = true;
    record.retry_count = -3;
    // This needs more than 32 bits; a binding that narrowed it would store 0.
    record.next_attempt_at = 1LL << 40;
    record.safe_error_message = "Try again.";
    // The three times differ from each other so that swapped columns would show up.
    record.created_at = 11;
    record.updated_at = 12;
    record.completed_at = 13;
    record.activity_cleared = true;
    return record;
}

// Keeps the order of the rows, so comparing the result checks the order as well as which rows are
// present.
std::vector<QString> ids(const Rows &rows)
{
    std::vector<QString> out;
    for (const auto &record : rows)
        out.push_back(record.queue_id);
    return out;
}

// Shortens the busy timeout for one scope. The destructor also runs when a failed ASSERT leaves
// the test early, so later tests don't inherit the short wait. It restores kBusyTimeoutMs rather
// than the previous value, so an inner guard would also end the effect of an outer one.
struct ShortBusyTimeout
{
    explicit ShortBusyTimeout(int ms) { state_store::set_busy_timeout_ms_for_testing(ms); }
    ~ShortBusyTimeout()
    {
        state_store::set_busy_timeout_ms_for_testing(state_store::kBusyTimeoutMs);
    }
};

using TransferQueueTableTest = StateStoreTest;

// Covers both halves of the time rule: a zero time is replaced by the current second on the first
// save, and later saves may change updated_at but not created_at.
TEST_F(TransferQueueTableTest, SaveStampsTimesAndKeepsTheFirstCreation)
{
    auto store = open_store();
    DesktopTransferQueueRecord record = row("q1", 0);
    record.updated_at = 0;
    // Read before the save, in the same whole seconds as the stored times, so "not earlier" holds
    // even when the save falls in the same second.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QString error = "stale";
    ASSERT_TRUE(store->save_transfer_queue_record(record, &error));
    EXPECT_TRUE(error.isEmpty());
    auto stored = store->transfer_queue_record("q1");
    ASSERT_TRUE(stored);
    EXPECT_GE(stored->created_at, before);
    EXPECT_GE(stored->updated_at, before);
    const qint64 first_created = stored->created_at;

    // 5 is far earlier than the stored creation, so neither taking the new value nor taking the
    // smaller of the two would pass below.
    record.created_at = 5;
    record.updated_at = 9;
    record.state = DesktopTransferQueueState::completed;
    ASSERT_TRUE(store->save_transfer_queue_record(record));
    stored = store->transfer_queue_record("q1");
    EXPECT_EQ(stored->created_at, first_created);
    // A nonzero updated_at is stored as given, even when it is older than the one already in the
    // row.
    EXPECT_EQ(stored->updated_at, 9);
    EXPECT_EQ(stored->state, DesktopTransferQueueState::completed);
}

TEST_F(TransferQueueTableTest, RecordRoundTripsEveryField)
{
    auto store = open_store();
    const DesktopTransferQueueRecord record = row_with_every_field();
    ASSERT_TRUE(store->save_transfer_queue_record(record));
    const auto stored = store->transfer_queue_record("vault:T1");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(desktop_transfer_queue_record_semantically_equal(*stored, record));
    // Compared on its own so the test doesn't rely on the semantic comparison covering this time.
    EXPECT_EQ(stored->updated_at, 12);
}

// A row saved through SQLite's own API holds what the QtSql binding wrote: every text as text
// (an unset one as empty, never NULL), every number as a number, on the insert and the update.
TEST_F(TransferQueueTableTest, ASavedRowHoldsTextsAsTextAndNumbersAsNumbers)
{
    auto store = open_store();
    RawConnection raw(path());
    DesktopTransferQueueRecord all = row_with_every_field();
    // Saved with blanks around the id, while the expected copy below carries the trimmed one.
    all.queue_id = " vault:T1 ";
    all.product = DesktopTransferQueueProduct::vault;
    all.workspace_id = "ws";
    all.payload_json = R"({"kind":"vault_download"})";
    all.retry_count = 4;
    DesktopTransferQueueRecord stored_all = all;
    stored_all.queue_id = "vault:T1";

    // Its texts are null QStrings, unlike the non-null empty ones of the next record. The two must
    // end up stored alike.
    DesktopTransferQueueRecord unset;
    unset.queue_id = "vault:T1";
    unset.created_at = 21;
    unset.updated_at = 22;
    DesktopTransferQueueRecord empty = unset;
    // Assigning "" makes each text empty but not null, which is a different input to a binding
    // that maps null strings to NULL.
    for (QString *text : { &empty.workspace_id, &empty.transfer_id, &empty.resume_id,
             &empty.display_name, &empty.batch_id, &empty.secret_ref, &empty.payload_json,
             &empty.safe_error_message })
        *text = "";
    // The first creation stays.
    DesktopTransferQueueRecord stored_unset = unset;
    stored_unset.created_at = 11;
    DesktopTransferQueueRecord stored_empty = empty;
    stored_empty.created_at = 11;

    // List equality depends on order, so these names must stand in the order in which
    // columns_stored_as reports them.
    const QStringList numbers { "user_paused", "retry_count", "next_attempt_at", "created_at",
        "updated_at", "completed_at", "activity_cleared" };
    struct Case
    {
        const char *name;
        // Both members are references, so the records must be locals that outlive the case table.
        const DesktopTransferQueueRecord &saved;
        const DesktopTransferQueueRecord &read;
    };
    // The order matters: the first case inserts the row and the other two update it, which is why
    // they expect created_at 11 and not 21. Their transfer id is empty instead of T1, so the
    // activity_cleared flag of the first case is not carried into them.
    const Case cases[] = {
        { "every column set", all, stored_all },
        { "every text unset", unset, stored_unset },
        { "every text empty", empty, stored_empty },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        ASSERT_TRUE(store->save_transfer_queue_record(c.saved, &error)) << error.toStdString();
        const auto stored = store->transfer_queue_record("vault:T1", &error);
        ASSERT_TRUE(stored) << error.toStdString();
        EXPECT_EQ(*stored, c.read);
        // A where clause for the raw query; inside this loop the name hides the row() builder.
        const QString row = "queue_id = 'vault:T1'";
        // Qt treats a null and an empty QString as equal, so the comparison above can't see a NULL
        // column. Asking SQLite for the storage class can.
        EXPECT_EQ(columns_stored_as(raw, "transfer_queue", row, "null"), QStringList());
        EXPECT_EQ(columns_stored_as(raw, "transfer_queue", row, "integer"), numbers);
    }
}

TEST_F(TransferQueueTableTest, QueueIdIsTrimmedAndRequired)
{
    auto store = open_store();
    ASSERT_TRUE(store->save_transfer_queue_record(row("  q1 ")));
    EXPECT_EQ(store->transfer_queue_record("q1")->queue_id, "q1");
    // Removal trims its id just as saving does, so differently padded forms reach the same row.
    EXPECT_TRUE(store->remove_transfer_queue_record(" q1  "));
    QString error = "stale";
    // No record together with an empty error means "not stored"; a failed read would leave a
    // message. Callers need both to tell the cases apart.
    EXPECT_FALSE(store->transfer_queue_record("q1", &error));
    EXPECT_TRUE(error.isEmpty());
    // Removing an id that isn't there counts as success, so a removal can be repeated.
    EXPECT_TRUE(store->remove_transfer_queue_record("never-stored", &error));

    // Blanks alone trim to an empty id, which is refused before anything is stored.
    EXPECT_FALSE(store->save_transfer_queue_record(row("   "), &error));
    EXPECT_EQ(error, "Queue ID is required");
    EXPECT_TRUE(store->transfer_queue_records().empty());
}

TEST_F(TransferQueueTableTest, StoredTextsOutsideTheEnumerationsReadLeniently)
{
    auto store = open_store();
    RawConnection raw(path());
    // Written by SQL because the enumerations of the record can't express these texts. The columns
    // not named here keep whatever the table gives them.
    ASSERT_EQ(raw.exec("insert into transfer_queue(queue_id, product, direction, state, "
                       "created_at, updated_at, user_paused) values('old', ' RELAY ', 'Sideways', "
                       "'exploded', 1, 1, 7)"),
              "");
    const auto stored = store->transfer_queue_record("old");
    ASSERT_TRUE(stored);
    // ' RELAY ' is matched after trimming and without regard to case. The two unknown texts below
    // fall back to upload and queued instead of failing the read.
    EXPECT_EQ(stored->product, DesktopTransferQueueProduct::relay);
    EXPECT_EQ(stored->direction, DesktopTransferQueueDirection::upload);
    EXPECT_EQ(stored->state, DesktopTransferQueueState::queued);
    // The stored number is 7: a nonzero value other than 1 reads as true.
    EXPECT_TRUE(stored->user_paused);
    EXPECT_EQ(stored->workspace_id, "");
}

// For the same transfer a cleared flag can be set but not unset by a save: stored true with
// incoming false stays true. This keeps a writer holding an older copy from bringing back cleared
// activity.
TEST_F(TransferQueueTableTest, ActivityClearedIsMaxMergedForTheSameTransfer)
{
    auto store = open_store();
    DesktopTransferQueueRecord cleared = row("q1");
    cleared.activity_cleared = true;
    ASSERT_TRUE(store->save_transfer_queue_record(cleared));

    DesktopTransferQueueRecord older_copy = row("q1");
    older_copy.state = DesktopTransferQueueState::completed;
    ASSERT_TRUE(store->save_transfer_queue_record(older_copy));
    EXPECT_TRUE(store->transfer_queue_record("q1")->activity_cleared);
    // Only the flag is merged; the state comes from the incoming record.
    EXPECT_EQ(store->transfer_queue_record("q1")->state, DesktopTransferQueueState::completed);

    // An empty and a NULL workspace are the same transfer.
    RawConnection raw(path());
    // Set by SQL, since the store writes an unset workspace as empty text and not as NULL.
    ASSERT_EQ(raw.exec("update transfer_queue set workspace_id = null"), "");
    older_copy.workspace_id = "";
    ASSERT_TRUE(store->save_transfer_queue_record(older_copy));
    EXPECT_TRUE(store->transfer_queue_record("q1")->activity_cleared);

    // The queue id is the same but the transfer is another one, so the flag of the old transfer
    // must not hide the new one.
    DesktopTransferQueueRecord other_transfer = older_copy;
    other_transfer.transfer_id = "T-new";
    ASSERT_TRUE(store->save_transfer_queue_record(other_transfer));
    EXPECT_FALSE(store->transfer_queue_record("q1")->activity_cleared);
}

// For relay rows the k item is cut out of the fragment and its neighbours stay: "#k=secret&t=abc"
// becomes "#t=abc". Where the key can't be cut out, because the text isn't JSON or the key sits in
// a member name, the whole payload is stored as empty. Vault rows keep theirs.
TEST_F(TransferQueueTableTest, RelayPayloadsLoseShareLinkKeys)
{
    auto store = open_store();
    const struct
    {
        const char *name;
        DesktopTransferQueueProduct product;
        const char *payload;
        const char *stored;
    } cases[] = {
        { "key item taken out", DesktopTransferQueueProduct::relay,
          R"({"share_url":"https://x.test/dl#k=secret&t=abc"})",
          R"({"share_url":"https://x.test/dl#t=abc"})" },
        { "not JSON but keyed", DesktopTransferQueueProduct::relay, "oops &k=secret", "" },
        { "key in a member name", DesktopTransferQueueProduct::relay, R"({"a#k=secret":1})", "" },
        { "nothing to scrub keeps its bytes", DesktopTransferQueueProduct::relay,
          R"({ "b" : 1,   "a": "https://x.test/#t=1" })",
          R"({ "b" : 1,   "a": "https://x.test/#t=1" })" },
        { "vault payload unchanged", DesktopTransferQueueProduct::vault,
          R"({"link":"https://x.test/#k=secret"})", R"({"link":"https://x.test/#k=secret"})" },
    };
    for (const auto &c : cases) {
        // The id is shared by all cases, so the first one inserts and the rest update. Scrubbing
        // has to happen on both paths.
        DesktopTransferQueueRecord record = row("q");
        record.product = c.product;
        record.payload_json = QString::fromUtf8(c.payload);
        ASSERT_TRUE(store->save_transfer_queue_record(record)) << c.name;
        EXPECT_EQ(store->transfer_queue_record("q")->payload_json, QString::fromUtf8(c.stored))
            << c.name;
    }
}

TEST_F(TransferQueueTableTest, ListSaveIsAllOrNothing)
{
    auto store = open_store();
    QString error = "stale";
    // An empty list is a success that writes nothing, and it still clears the error.
    EXPECT_TRUE(store->save_transfer_queue_records({}, &error));
    EXPECT_TRUE(error.isEmpty());
    // The valid "a" comes before the blank id, so the empty table afterwards shows that no earlier
    // row of the list was kept.
    EXPECT_FALSE(store->save_transfer_queue_records({ row("a"), row(" "), row("c") }, &error));
    EXPECT_EQ(error, "Queue ID is required");
    EXPECT_TRUE(store->transfer_queue_records().empty());
    EXPECT_TRUE(store->save_transfer_queue_records({ row("a"), row("c") }, &error));
    EXPECT_EQ(store->transfer_queue_records().size(), 2u);
}

// Queue ids are random: rows of one second keep the order they were first stored in, which a
// later rewrite does not change.
TEST_F(TransferQueueTableTest, ReadAllOrdersByCreationThenStoredOrder)
{
    auto store = open_store();
    // "b" and "a" share second 5 and "b" is stored first. Sorting ties by id would put "a" ahead
    // of it.
    ASSERT_TRUE(store->save_transfer_queue_records({ row("b", 5), row("c", 1), row("a", 5) }));
    // Rewriting "b" must update it in place. Deleting and inserting it again would move it behind
    // "a".
    ASSERT_TRUE(store->save_transfer_queue_records({ row("b", 5) }));
    EXPECT_EQ(ids(store->transfer_queue_records()), (std::vector<QString>{ "c", "b", "a" }));
}

TEST_F(TransferQueueTableTest, CompareAndSaveReplacesOnlyUnchangedRows)
{
    auto store = open_store();
    ASSERT_TRUE(store->save_transfer_queue_records({ row("a"), row("b") }));
    const Rows read = store->transfer_queue_records();

    QString error;
    // Two expected rows against three replacements: the lists must have equal length, and two
    // empty lists are refused as well.
    EXPECT_FALSE(store->compare_and_save_transfer_queue_records(read, { row("a"), row("b"), row("c") },
                                                                &error));
    EXPECT_EQ(error, "Transfer queue control comparison is incomplete");
    EXPECT_FALSE(store->compare_and_save_transfer_queue_records({}, {}, &error));
    EXPECT_EQ(error, "Transfer queue control comparison is incomplete");

    Rows paused = read;
    for (auto &record : paused) {
        record.state = DesktopTransferQueueState::paused;
        record.user_paused = true;
    }
    // The replacement need not name the same rows: "c" is new, "a" is left alone.
    paused[0] = row("c");
    // Every row in the first list must still match what is stored; then the rows in the second
    // list are written. Here "a" is only compared, "b" is compared and replaced, and "c" is only
    // written.
    ASSERT_TRUE(store->compare_and_save_transfer_queue_records(read, paused, &error))
        << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    // All three were created at second 100, so "c" comes last because it was stored last.
    EXPECT_EQ(ids(store->transfer_queue_records()), (std::vector<QString>{ "a", "b", "c" }));
    EXPECT_EQ(store->transfer_queue_record("a")->state, DesktopTransferQueueState::running);
    EXPECT_TRUE(store->transfer_queue_record("b")->user_paused);
}

TEST_F(TransferQueueTableTest, CompareAndSaveRefusesARowThatMovedOnlyInUpdatedAt)
{
    auto store = open_store();
    ASSERT_TRUE(store->save_transfer_queue_records({ row("a"), row("b") }));
    const Rows read = store->transfer_queue_records();
    // read[1] is "b". Only its updated_at moves, from 100 to 101, which the comparison must treat
    // as a change.
    DesktopTransferQueueRecord touched = read[1];
    touched.updated_at += 1;
    ASSERT_TRUE(store->save_transfer_queue_record(touched));

    Rows replacement = read;
    for (auto &record : replacement)
        record.state = DesktopTransferQueueState::cancelled;
    QString error;
    // "a" still matches, but the mismatch on "b" stops the whole call, so neither row becomes
    // cancelled.
    EXPECT_FALSE(store->compare_and_save_transfer_queue_records(read, replacement, &error));
    EXPECT_EQ(error, "Transfer queue changed while applying batch control");
    for (const auto &stored : store->transfer_queue_records())
        EXPECT_EQ(stored.state, DesktopTransferQueueState::running) << stored.queue_id.toStdString();

    // A missing row fails the same way.
    ASSERT_TRUE(store->remove_transfer_queue_record("b"));
    EXPECT_FALSE(store->compare_and_save_transfer_queue_records({ touched }, { touched }, &error));
    EXPECT_EQ(error, "Transfer queue changed while applying batch control");
    // The connection is out of any transaction afterwards.
    EXPECT_TRUE(store->exec_sql("begin immediate transaction", &error)) << error.toStdString();
    EXPECT_TRUE(store->exec_sql("commit", &error));
}

TEST_F(TransferQueueTableTest, CompareAndSaveSeesAWriteOfAnotherConnection)
{
    auto store = open_store();
    ASSERT_TRUE(store->save_transfer_queue_record(row("a")));
    const Rows read = store->transfer_queue_records();

    // Another thread's store pauses the row after this one read it.
    std::thread([&] {
        // This store has its own connection to the same file, so the first store can learn of the
        // write only by reading the database again. The join makes sure the write is done before
        // the comparison starts.
        SqliteDesktopStateStore other(path());
        ASSERT_TRUE(other.open());
        // Keeps the updated_at that was read, so the state is the only difference to be found.
        DesktopTransferQueueRecord paused = read[0];
        paused.state = DesktopTransferQueueState::paused;
        ASSERT_TRUE(other.save_transfer_queue_record(paused));
    }).join();

    Rows cancelled = read;
    cancelled[0].state = DesktopTransferQueueState::cancelled;
    QString error;
    EXPECT_FALSE(store->compare_and_save_transfer_queue_records(read, cancelled, &error));
    EXPECT_EQ(error, "Transfer queue changed while applying batch control");
    EXPECT_EQ(store->transfer_queue_record("a")->state, DesktopTransferQueueState::paused);
}

TEST_F(TransferQueueTableTest, CompareAndSaveWaitsForTheWriteLockAndFailsWhenBusy)
{
    // The blocked call below has to run into the timeout, so 50 ms keeps the test quick.
    ShortBusyTimeout short_timeout(50);
    auto store = open_store();
    ASSERT_TRUE(store->save_transfer_queue_record(row("a")));
    const Rows read = store->transfer_queue_records();
    Rows cancelled = read;
    cancelled[0].state = DesktopTransferQueueState::cancelled;

    // The two promises fix the order of the threads: "locked" reports that the other connection
    // holds the write lock, "release" lets it give the lock up.
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        SqliteDesktopStateStore other(path());
        ASSERT_TRUE(other.open());
        // An immediate begin takes the write lock at once, without needing a write.
        ASSERT_TRUE(other.exec_sql("begin immediate transaction"));
        locked.set_value();
        release.get_future().wait();
        ASSERT_TRUE(other.exec_sql("commit"));
    });
    // Without this wait the comparison could run before the lock is taken and succeed.
    locked.get_future().wait();
    QString error;
    // The lock is released only after this call returns, so waiting can end in no other way than
    // the timeout.
    EXPECT_FALSE(store->compare_and_save_transfer_queue_records(read, cancelled, &error));
    EXPECT_TRUE(error.contains("locked")) << error.toStdString();
    release.set_value();
    holder.join();

    EXPECT_EQ(store->transfer_queue_record("a")->state, DesktopTransferQueueState::running);
    // The failed attempt changed nothing, so the same rows still match and the caller may retry
    // without reading again.
    EXPECT_TRUE(store->compare_and_save_transfer_queue_records(read, cancelled, &error))
        << error.toStdString();
    EXPECT_EQ(store->transfer_queue_record("a")->state, DesktopTransferQueueState::cancelled);
}

TEST_F(TransferQueueTableTest, ConditionalRemoval)
{
    auto store = open_store();
    ASSERT_TRUE(store->save_transfer_queue_records({ row("a"), row("b"), row("c") }));
    const Rows read = store->transfer_queue_records();
    const auto everything = [](const DesktopTransferQueueRecord &, const Rows &) { return true; };

    Rows removed{ row("x") };
    QString error = "stale";
    // Without a predicate nothing is removed, yet the call succeeds and empties the output list,
    // which held "x".
    EXPECT_TRUE(store->remove_transfer_queue_records_if(read, {}, &removed, &error));
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(store->transfer_queue_records().size(), 3u);

    // "b" changed since it was read; "a" is a candidate twice; "zz" was never stored.
    DesktopTransferQueueRecord changed_b = read[1];
    changed_b.retry_count = 4;
    ASSERT_TRUE(store->save_transfer_queue_record(changed_b));
    int predicate_calls = 0;
    size_t snapshot_size = 0;
    // Counts how often it is asked and how many rows it is shown, to reveal which candidates get
    // this far.
    const auto counting = [&](const DesktopTransferQueueRecord &, const Rows &all) {
        ++predicate_calls;
        snapshot_size = all.size();
        return true;
    };
    EXPECT_TRUE(store->remove_transfer_queue_records_if({ read[0], read[0], read[1], row("zz") },
                                                        counting, &removed, &error));
    EXPECT_EQ(ids(removed), std::vector<QString>{ "a" });
    // Only "a" is judged, and only once although it is listed twice. The changed "b" and the
    // unknown "zz" are dropped before the predicate is asked.
    EXPECT_EQ(predicate_calls, 1);
    // The second argument is the whole table (a, b, c), not the list of four candidates.
    EXPECT_EQ(snapshot_size, 3u);
    EXPECT_EQ(ids(store->transfer_queue_records()), (std::vector<QString>{ "b", "c" }));

    // Retain keeps a changed version instead of removing.
    Rows retained;
    // Returning nullopt lets the removal go ahead; returning a record stores that version in place
    // of the row.
    const auto keep_c = [](const DesktopTransferQueueRecord &stored,
                           const Rows &) -> std::optional<DesktopTransferQueueRecord> {
        if (stored.queue_id != "c")
            return std::nullopt;
        DesktopTransferQueueRecord kept = stored;
        kept.activity_cleared = true;
        return kept;
    };
    // The candidates are read afresh, so "b" now matches its stored version and can go. The output
    // lists are replaced, not appended to: "a" from the previous call is no longer in removed.
    EXPECT_TRUE(store->remove_transfer_queue_records_if(store->transfer_queue_records(), everything,
                                                        &removed, &error, keep_c, &retained));
    EXPECT_EQ(ids(removed), std::vector<QString>{ "b" });
    EXPECT_EQ(ids(retained), std::vector<QString>{ "c" });
    EXPECT_TRUE(store->transfer_queue_record("c")->activity_cleared);
    EXPECT_EQ(ids(store->transfer_queue_records()), std::vector<QString>{ "c" });
}

TEST_F(TransferQueueTableTest, ConditionalRemovalRollsBackWhenARetainedRowChangesIdentity)
{
    auto store = open_store();
    ASSERT_TRUE(store->save_transfer_queue_records({ row("a"), row("b") }));
    const Rows read = store->transfer_queue_records();
    const auto everything = [](const DesktopTransferQueueRecord &, const Rows &) { return true; };
    // "a" is simply removed, while "b" comes back under another id. A retained version must keep
    // its queue id, so this fails the call after "a" was already handled.
    const auto rename_b = [](const DesktopTransferQueueRecord &stored,
                             const Rows &) -> std::optional<DesktopTransferQueueRecord> {
        if (stored.queue_id != "b")
            return std::nullopt;
        DesktopTransferQueueRecord kept = stored;
        kept.queue_id = "b2";
        return kept;
    };
    // Both lists start with a row so the checks below prove that they are emptied on failure too.
    // A caller must not see "a" reported as removed after the rollback.
    Rows removed{ row("x") };
    Rows retained{ row("y") };
    QString error;
    EXPECT_FALSE(store->remove_transfer_queue_records_if(read, everything, &removed, &error,
                                                         rename_b, &retained));
    EXPECT_EQ(error, "Retained transfer identity changed.");
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(retained.empty());
    EXPECT_EQ(ids(store->transfer_queue_records()), (std::vector<QString>{ "a", "b" }))
        << "the removal of a was rolled back";
}

TEST_F(TransferQueueTableTest, SaveAndRemoveMovesARowInOneWrite)
{
    auto store = open_store();
    ASSERT_TRUE(store->save_transfer_queue_records({ row("old"), row("other") }));
    DesktopTransferQueueRecord moved = row("new");
    // row("new") would have set T-new; the moved row keeps the transfer it had under its old id.
    moved.transfer_id = "T-old";

    QString error = "stale";
    // A removed id that is also saved stays; a blank one is passed over.
    ASSERT_TRUE(store->save_and_remove_transfer_queue_records(
        { moved }, { " old ", "new", "" }, &error))
        << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    // The row stored under its new id was stored last.
    EXPECT_EQ(ids(store->transfer_queue_records()), (std::vector<QString>{ "other", "new" }));
    EXPECT_EQ(store->transfer_queue_record("new")->transfer_id, "T-old");
}

TEST_F(TransferQueueTableTest, SaveAndRemoveLeavesEverythingWhenAStepFails)
{
    struct Case
    {
        const char *name;
        Rows saved;
        // A trigger makes SQLite itself fail at a chosen statement. raise(abort) undoes only that
        // statement and leaves the transaction open, so earlier writes disappear only if the store
        // rolls back.
        const char *trigger;
        const char *message;
    };
    const std::vector<Case> cases{
        // The delete fails after the new row was written: the new row must go with it.
        { "removal fails",
          { row("new") },
          "create trigger keep_old before delete on transfer_queue when old.queue_id = 'old' "
          "begin select raise(abort, 'old row pinned'); end",
          "old row pinned" },
        { "second save fails",
          { row("new"), row("bad") },
          "create trigger refuse_bad before insert on transfer_queue when new.queue_id = 'bad' "
          "begin select raise(abort, 'bad row refused'); end",
          "bad row refused" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto store = open_store();
        // Starts each case with "old" as the only row.
        ASSERT_TRUE(store->exec_sql("delete from transfer_queue"));
        ASSERT_TRUE(store->save_transfer_queue_record(row("old")));
        const auto before = store->transfer_queue_record("old");
        ASSERT_TRUE(before);
        {
            // Scoped so that this connection is closed before the store under test writes.
            RawConnection raw(path());
            ASSERT_TRUE(raw.opened());
            ASSERT_EQ(raw.exec(QString::fromLatin1(c.trigger)), QString());
        }
        QString error;
        EXPECT_FALSE(store->save_and_remove_transfer_queue_records(c.saved, { "old" }, &error));
        EXPECT_TRUE(error.contains(QLatin1String(c.message))) << error.toStdString();
        // "new" was written before the failing step in both cases, so its absence shows the
        // rollback.
        EXPECT_EQ(ids(store->transfer_queue_records()), std::vector<QString>{ "old" });
        const auto after = store->transfer_queue_record("old");
        ASSERT_TRUE(after);
        EXPECT_TRUE(desktop_transfer_queue_record_semantically_equal(*after, *before));
        EXPECT_EQ(after->updated_at, before->updated_at);
        // The connection is out of any transaction afterwards.
        EXPECT_TRUE(store->exec_sql("begin immediate transaction", &error)) << error.toStdString();
        EXPECT_TRUE(store->exec_sql("rollback", &error));
        // Each case creates one of the two triggers, hence "if exists". A leftover keep_old would
        // also block the clearing delete at the start of the next case.
        EXPECT_TRUE(store->exec_sql("drop trigger if exists keep_old"));
        EXPECT_TRUE(store->exec_sql("drop trigger if exists refuse_bad"));
    }
}

} // namespace sqlite_desktop_state_store_transfer_queue_test
} // namespace vorlen::desktop::testing
