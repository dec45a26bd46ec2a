/*
 * Tests the queue that removes stored secrets and files in the background, at two levels. Most
 * cases call a single pass directly on the test's thread, with the shared and worker state in
 * plain view and a clock moved by hand, so waits of seconds or a day take no time. The fixture
 * opens one SQLite file twice, once for the test and once for the worker, and a test queues rows
 * through the first that the pass reads through the second. The remaining cases run a whole queue
 * with its own thread, using semaphores in the store's callback to know how far that thread has
 * come.
 */
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/secure_store/secure_store_maintenance_queue.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/secure_store/cloud_checkpoint_store.h"
#include "core/logger.h"
#include "support/in_memory_secure_store.h"
#include "support/qt_gtest_printers.h"
#include "support/wait_until.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vorlen::desktop {
namespace {

using Queue = SecureStoreMaintenanceQueue;
using Operation = test::InMemorySecureStore::Operation;

// 24 hours of 3,600,000 ms: the time from one successful sweep to the next.
constexpr std::int64_t kDayMs = 86400000;

// Without an argument this makes a random UUID in lower case without braces, the form the sweep
// accepts. Text passed in is used unchecked, which lets a test build keys that the sweep has to
// ignore.
QString bundle_key(QString uuid_text = {})
{
    if (uuid_text.isEmpty())
        uuid_text = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return QStringLiteral("vf_vault_upload_bundle_key:") + uuid_text;
}

// The worker owns what the factory makes; this hands it a view of the test's store.
class ForwardingSecureStore final : public SecureStore
{
public:
    // Borrows the store, which must outlive the queue and its threads. The tests meet this by
    // keeping the store in the fixture or declaring it ahead of the pass.
    explicit ForwardingSecureStore(test::InMemorySecureStore &target)
        : target_(target)
    {
    }
    bool write_text(const QString &k, const QString &v, QString *e) override
    {
        return target_.write_text(k, v, e);
    }
    std::optional<QString> read_text(const QString &k, QString *e) override
    {
        return target_.read_text(k, e);
    }
    bool remove(const QString &k, QString *e) override { return target_.remove(k, e); }
    bool supports_key_listing() const override { return target_.supports_key_listing(); }
    std::optional<QStringList> keys_with_prefix(const QString &p, QString *e) override
    {
        return target_.keys_with_prefix(p, e);
    }

private:
    test::InMemorySecureStore &target_;
};

// Each call makes a new forwarding object over the same items, so what a pass or thread removes is
// visible to the test and to the next pass. The store is captured by reference.
Queue::Factory factory_for(test::InMemorySecureStore &secrets)
{
    return [&secrets]() -> std::unique_ptr<SecureStore> {
        return std::make_unique<ForwardingSecureStore>(secrets);
    };
}

// Holds the publication lock for reading on a thread of its own, as an upload writer does.
class PublicationReader
{
public:
    PublicationReader()
        : thread_([this] {
            desktop_vault_upload_key_publication_lock().lockForRead();
            locked_.set_value();
            release_.get_future().wait();
            desktop_vault_upload_key_publication_lock().unlock();
        })
    {
        // Returns only once the other thread holds the lock, so a pass started after construction
        // is certain to meet a reader.
        locked_.get_future().wait();
    }
    ~PublicationReader() { release(); }
    void release()
    {
        // Makes a second call harmless: the destructor calls this again after a test has released
        // early, and setting the promise twice would throw. Once join returns, the lock is free.
        if (!thread_.joinable())
            return;
        release_.set_value();
        thread_.join();
    }

private:
    // Both promises must be declared before the thread, since members are built in this order and
    // the thread uses them as soon as it starts.
    std::promise<void> locked_;
    std::promise<void> release_;
    std::thread thread_;
};

// Holds what a pass needs and keeps it between passes, so one drain can be judged by what the
// previous one left behind. The counters, retry times and failure counts live in the shared and
// worker states; a test wanting them fresh makes its own pair.
class SecureStoreMaintenanceQueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("state.sqlite"));
        store = std::make_unique<SqliteDesktopStateStore>(path);
        ASSERT_TRUE(store->open());
        // A second connection to the same file, handed over without being opened: the pass opens
        // it itself. That mirrors the real arrangement, where the worker does not use its owner's
        // connection.
        worker.state_store = std::make_unique<SqliteDesktopStateStore>(path);
        // Reads the member at every call, so adding to now_ms moves the worker's time at once.
        worker.clock_ms = [this] { return now_ms; };
    }

    void drain() { Queue::drain_durable_removes(shared, worker, factory_for(secrets)); }

    // A setting naming the ref keeps it live, as any owning record would.
    void hold(const QString &ref)
    {
        // The setting's name is built from the ref so that release() can find it again; its value
        // is the ref itself, which is what marks the secret as still in use.
        ASSERT_TRUE(store->set_setting(QStringLiteral("test.holder.") + ref, ref));
    }
    void release(const QString &ref)
    {
        ASSERT_TRUE(store->remove_setting(QStringLiteral("test.holder.") + ref));
    }

    // Every queued row, due or not, as (ref, reason).
    QMap<QString, QString> queued_rows() const
    {
        // A QMap keeps its keys sorted, which is why the expected lists in the tests are in
        // alphabetical order.
        QMap<QString, QString> rows;
        // The table counts in seconds while the test clock counts in milliseconds. Looking
        // 1,000,000 seconds ahead, about eleven and a half days, brings in rows that are waiting
        // out a delay.
        for (const auto &row : store->pending_secure_store_cleanup(now_ms / 1000 + 1000000))
            rows.insert(row.secret_ref, row.reason);
        return rows;
    }

    void put_secrets(const QStringList &keys)
    {
        for (const QString &key : keys)
            secrets.put(key, QStringLiteral("secret"));
    }

    // Declared first and so destroyed last: both database connections are closed before the folder
    // is deleted.
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<SqliteDesktopStateStore> store;
    test::InMemorySecureStore secrets;
    Queue::SharedState shared;
    Queue::WorkerState worker;
    // Starts at the wall clock and then stands still until a test adds to it, so exact comparisons
    // with retry times hold.
    std::int64_t now_ms = QDateTime::currentMSecsSinceEpoch();
};

// One pass over every sort of row: in use, dead, already without an item, a cloud context and a
// ref of unknown form. It removes only what it can show to be unused and of a known form, and it
// must get past rows it cannot handle to reach the others.
TEST_F(SecureStoreMaintenanceQueueTest, DurablePassRemovesDeadRefsDefersLiveOnesAndGuessesAtNothing)
{
    const QString live = QStringLiteral("vf_relay_token:live");
    const QString dead = QStringLiteral("vf_relay_token:dead");
    const QString gone = QStringLiteral("vf_relay_token:gone"); // no item left to remove
    const QString cloud = QStringLiteral("cloud-context:c1");
    const QString foreign = QStringLiteral("legacy-secret"); // not a transfer secret ref
    const QString recovered = QStringLiteral("vf_relay_token:recovered");
    put_secrets({live, dead, cloud, foreign, recovered});
    hold(live);
    ASSERT_TRUE(store->enqueue_secure_store_cleanup(
        {live, dead, gone, cloud}, QStringLiteral("transfer-removed")));
    // Older than every other row, so a pass that stalled on it would handle nothing.
    ASSERT_TRUE(store->exec_sql(QStringLiteral(
        "insert into secure_store_cleanup(secret_ref, reason, attempts, next_attempt_at, "
        "created_at) values('legacy-secret', 'old', 0, 0, 0)")));
    // A recovery ref has no row in the table. The pass must remove its secret all the same and
    // take it off this list once that is done.
    worker.recovery_refs = {recovered};

    drain();
    EXPECT_TRUE(secrets.value(live));
    EXPECT_TRUE(secrets.value(foreign));
    for (const QString &removed : {dead, cloud, recovered})
        EXPECT_FALSE(secrets.value(removed)) << removed.toStdString();
    EXPECT_TRUE(worker.recovery_refs.isEmpty());
    EXPECT_EQ(shared.counters.completed_secure_removes, 4); // dead, gone, cloud, recovered
    EXPECT_EQ(shared.counters.failed_secure_removes, 0);
    // Removing a cloud context queues a further row for its checkpoint, under the same reason.
    // That row is new, so it is still waiting after this pass.
    const QString marker = native::cloud_cleanup_checkpoint_ref(cloud);
    const QMap<QString, QString> left = queued_rows();
    EXPECT_EQ(left.keys(), (QStringList{marker, foreign, live}));
    EXPECT_EQ(left.value(marker), QStringLiteral("transfer-removed"));
    // The three left are the checkpoint marker, the foreign ref and the held one. The next line
    // shows that putting a row off is not reported as an error.
    EXPECT_EQ(shared.durable_pending, 3);
    EXPECT_TRUE(shared.counters.last_error.isEmpty());

    // Deferred rows come back a second later: the marker goes, the held and foreign ones stay.
    now_ms += 2000;
    drain();
    EXPECT_EQ(queued_rows().keys(), (QStringList{foreign, live}));
    // The four from the first pass plus the checkpoint marker.
    EXPECT_EQ(shared.counters.completed_secure_removes, 5);

    release(live);
    now_ms += 2000;
    drain();
    EXPECT_FALSE(secrets.value(live));
    EXPECT_TRUE(secrets.value(foreign));
    EXPECT_EQ(queued_rows().keys(), QStringList{foreign});
    EXPECT_EQ(shared.durable_pending, 1);
}

TEST_F(SecureStoreMaintenanceQueueTest, FailedDurableRemovalWaitsASecondThenTheRowsBackoff)
{
    struct Case
    {
        const char *name;
        bool secure_store_available;
    };
    for (const Case &c : {Case{"remove fails", true}, Case{"no secure store", false}}) {
        SCOPED_TRACE(c.name);
        // Each case has its own counters and retry times but shares the fixture's database. The
        // first case ends with its row removed, so the second can queue the same ref again.
        Queue::SharedState state;
        Queue::WorkerState thread_state;
        thread_state.state_store = std::make_unique<SqliteDesktopStateStore>(path);
        thread_state.clock_ms = [this] { return now_ms; };
        // An empty factory stands for a machine without a secure store. It must be handled like a
        // failed removal: the row stays and is tried again, not dropped.
        const Queue::Factory factory = c.secure_store_available ? factory_for(secrets)
                                                                : Queue::Factory();
        const QString ref = QStringLiteral("vf_relay_token:stuck");
        secrets.put(ref, QStringLiteral("secret"));
        ASSERT_TRUE(store->enqueue_secure_store_cleanup({ref}, QStringLiteral("test")));
        if (c.secure_store_available)
            secrets.fail(Operation::remove, QStringLiteral("locked"));

        Queue::drain_durable_removes(state, thread_state, factory);
        EXPECT_EQ(state.counters.failed_secure_removes, 1);
        EXPECT_EQ(state.counters.last_error, QStringLiteral("Secure-store cleanup will retry."));
        // This is the worker's own wait, which holds up the whole pass. The row's backoff is kept
        // separately in the database and grows with its attempts.
        EXPECT_EQ(thread_state.next_drain_at, now_ms + 1000);
        EXPECT_EQ(state.counters.active_secure_remove_batches, 0);
        // Here the time is in seconds: looking two seconds ahead finds the row, so its first
        // backoff is no longer than that, and the attempt has been counted.
        const auto due = store->pending_secure_store_cleanup(now_ms / 1000 + 2);
        ASSERT_EQ(due.size(), 1u);
        EXPECT_EQ(due.front().attempts, 1);

        // Within the second nothing runs; past the row's backoff the removal goes through.
        now_ms += 999;
        Queue::drain_durable_removes(state, thread_state, factory);
        EXPECT_EQ(state.counters.failed_secure_removes, 1);
        // Ten minutes is well past both waits. The pass below gets a working store in either case,
        // so the row that lacked one can now go through as well.
        now_ms += 600000;
        Queue::drain_durable_removes(state, thread_state, factory_for(secrets));
        EXPECT_FALSE(secrets.value(ref));
        EXPECT_EQ(state.counters.completed_secure_removes, 1);
        EXPECT_EQ(state.durable_pending, 0);
        EXPECT_TRUE(state.counters.last_error.isEmpty());
    }
}

// A row that is not a transfer secret stays deferred for good; the error of a removal that
// failed must still clear once that removal goes through, and not before.
TEST_F(SecureStoreMaintenanceQueueTest, RetryErrorClearsWhenTheFailedRemovalSucceedsBesideAForeignRow)
{
    const QString foreign = QStringLiteral("legacy-secret");
    const QString ref = QStringLiteral("vf_relay_token:stuck");
    put_secrets({foreign, ref});
    ASSERT_TRUE(store->exec_sql(QStringLiteral(
        "insert into secure_store_cleanup(secret_ref, reason, attempts, next_attempt_at, "
        "created_at) values('legacy-secret', 'old', 0, 0, 0)")));
    ASSERT_TRUE(store->enqueue_secure_store_cleanup({ref}, QStringLiteral("t")));

    // Fails the first two removals, so the row's backoff has grown by the time the third attempt
    // is due.
    secrets.fail(Operation::remove, QStringLiteral("locked"), 2);
    drain();
    EXPECT_EQ(shared.counters.last_error, QStringLiteral("Secure-store cleanup will retry."));
    now_ms += 2000;
    drain();
    EXPECT_EQ(shared.counters.failed_secure_removes, 2);

    // A pass while the failed row waits out its two-second backoff has not made it go through.
    now_ms += 1000;
    drain();
    EXPECT_TRUE(secrets.value(ref));
    EXPECT_EQ(shared.counters.last_error, QStringLiteral("Secure-store cleanup will retry."));

    now_ms += 600000;
    drain();
    EXPECT_FALSE(secrets.value(ref));
    EXPECT_TRUE(secrets.value(foreign));
    EXPECT_EQ(queued_rows().keys(), QStringList{foreign});
    // The foreign row still counts as pending, yet the error is gone: clearing it depends on the
    // failed removal succeeding, not on an empty table.
    EXPECT_EQ(Queue::snapshot_of(shared).pending_secure_removes, 1);
    EXPECT_TRUE(shared.counters.last_error.isEmpty());

    // An error of other work is not a durable pass's to clear while rows remain.
    shared.counters.last_error = QStringLiteral("Secure storage is not available.");
    now_ms += 600000;
    drain();
    EXPECT_EQ(shared.counters.last_error, QStringLiteral("Secure storage is not available."));
}

// Upload secrets are written before the record that refers to them is visible, so a pass must not
// judge them while a writer holds the lock. The relay token has nothing to do with uploads and
// goes at once; the upload token, the file key and the sweep wait for the reader to finish.
TEST_F(SecureStoreMaintenanceQueueTest, PublicationReaderHoldsBackUploadSecretsAndTheSweep)
{
    const QString relay = QStringLiteral("vf_relay_token:r");
    const QString token = QStringLiteral("vf_vault_upload_token:t");
    const QString file_key = QStringLiteral("vf_vault_upload_key:k");
    const QString orphan = bundle_key();
    put_secrets({relay, token, file_key, orphan});
    ASSERT_TRUE(store->enqueue_secure_store_cleanup({relay, token, file_key}, QStringLiteral("t")));
    worker.sweep_enabled = true;

    PublicationReader reader;
    drain();
    EXPECT_FALSE(secrets.value(relay));
    for (const QString &kept : {token, file_key, orphan})
        EXPECT_TRUE(secrets.value(kept)) << kept.toStdString();
    // The sweep did not even list the keys. Its due time stays at 0, so it is still owed and not
    // put off for a day.
    EXPECT_EQ(secrets.calls(Operation::list), 0);
    EXPECT_EQ(shared.counters.completed_key_sweeps, 0);
    EXPECT_EQ(worker.next_sweep_at, 0);
    EXPECT_EQ(queued_rows().keys(), (QStringList{file_key, token}));

    reader.release();
    // The clock has not moved since the first pass. Rows held back by the lock therefore carry no
    // delay and are removed as soon as the lock is free.
    drain();
    for (const QString &removed : {token, file_key, orphan})
        EXPECT_FALSE(secrets.value(removed)) << removed.toStdString();
    EXPECT_EQ(shared.counters.completed_key_sweeps, 1);
    EXPECT_EQ(shared.counters.orphaned_keys_queued, 1);
    EXPECT_TRUE(queued_rows().isEmpty());
}

TEST_F(SecureStoreMaintenanceQueueTest, OrphanSweepAlsoJudgesCanonicalSingleUploadKeys)
{
    const auto single = [](const QString &id) { return QStringLiteral("vf_vault_upload_key:") + id; };
    const QString live = single(QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString orphan = single(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // The sweep leaves this key alone because its ending is not a UUID, though the previous test
    // has a key of the same form removed once it is queued. The strict form is needed where the
    // sweep itself decides that a key is an orphan, not where an owner asked for the removal.
    const QString not_canonical = single(QStringLiteral("k"));
    put_secrets({live, orphan, not_canonical});
    hold(live);
    worker.sweep_enabled = true;

    drain();
    EXPECT_EQ(shared.counters.completed_key_sweeps, 1);
    // Just the orphan: the held key is in use and the third has the wrong form.
    EXPECT_EQ(shared.counters.orphaned_keys_queued, 1);
    EXPECT_FALSE(secrets.value(orphan));
    EXPECT_TRUE(secrets.value(live));
    EXPECT_TRUE(secrets.value(not_canonical));
}

TEST_F(SecureStoreMaintenanceQueueTest, OrphanSweepQueuesOnlyCanonicalUnreferencedBundleKeys)
{
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString live = bundle_key();
    const QString orphan = bundle_key();
    // Upper case and braces still parse as a UUID, so parsing alone would let them through; the
    // sweep wants exactly the form it would write itself. The null UUID has that form and must
    // still be refused. None of these has an owner, yet all must stay.
    const QStringList ignored = {
        bundle_key(uuid.toUpper()),
        bundle_key(QLatin1Char('{') + uuid + QLatin1Char('}')),
        bundle_key(QUuid().toString(QUuid::WithoutBraces)),
        bundle_key(QStringLiteral("not-a-uuid")),
    };
    put_secrets(QStringList{live, orphan} + ignored);
    hold(live);
    worker.sweep_enabled = true;

    drain();
    EXPECT_EQ(shared.counters.completed_key_sweeps, 1);
    EXPECT_EQ(shared.counters.orphaned_keys_queued, 1);
    // The next sweep is counted from the time of this pass.
    EXPECT_EQ(worker.next_sweep_at, now_ms + kDayMs);
    EXPECT_FALSE(secrets.value(orphan)); // queued and removed by the same pass
    for (const QString &kept : QStringList{live} + ignored)
        EXPECT_TRUE(secrets.value(kept)) << kept.toStdString();

    // Within the day no sweep runs; a failing listing then backs off 1 s, 2 s, ...
    now_ms += kDayMs - 1;
    drain();
    EXPECT_EQ(secrets.calls(Operation::list), 1);
    now_ms += 1;
    secrets.fail(Operation::list, QStringLiteral("locked"), 2);
    // The clock advances by exactly the delay just checked, so each round runs at the first moment
    // a retry is allowed. The delay doubles from one second to two.
    for (const std::int64_t delay : {1000, 2000}) {
        drain();
        EXPECT_EQ(worker.next_sweep_at, now_ms + delay);
        EXPECT_EQ(shared.counters.last_error, QStringLiteral("Keystore reconciliation will retry."));
        now_ms += delay;
    }
    EXPECT_EQ(worker.sweep_failures, 2);
    // The third listing works. It resets the failure count, so a later failure would start again
    // at one second, and it clears the error text.
    drain();
    EXPECT_EQ(worker.sweep_failures, 0);
    EXPECT_EQ(shared.counters.completed_key_sweeps, 2);
    EXPECT_TRUE(shared.counters.last_error.isEmpty());
}

// The maintenance thread is not woken on a timer when there is nothing to do: a pass that
// leaves nothing to retry asks for no next pass, or for the sweep's due time; rows held back, a
// failed removal or work not allowed keep it coming back.
TEST_F(SecureStoreMaintenanceQueueTest, PassesAskForANextPassOnlyWhileWorkIsLeft)
{
    drain();
    EXPECT_EQ(worker.next_pass_in_ms, std::nullopt) << "an empty queue";

    const QString held = QStringLiteral("vf_relay_token:held");
    put_secrets({held});
    hold(held);
    ASSERT_TRUE(store->enqueue_secure_store_cleanup({held}, QStringLiteral("test")));
    drain();
    // Nothing announces that a holder has let go, so a held row has to be looked at again on a
    // timer.
    EXPECT_EQ(worker.next_pass_in_ms, 500) << "a held secret is looked at again";
    release(held);
    now_ms += 2000;
    drain();
    EXPECT_FALSE(secrets.value(held));
    EXPECT_EQ(worker.next_pass_in_ms, std::nullopt) << "removed, nothing is left";

    worker.sweep_enabled = true;
    drain();
    EXPECT_EQ(shared.counters.completed_key_sweeps, 1);
    // With the queue empty, the only thing left is the sweep that was just completed and is due
    // again in a day.
    EXPECT_EQ(worker.next_pass_in_ms, kDayMs) << "the next sweep";

    shared.background_work_allowed = [] { return false; };
    drain();
    EXPECT_EQ(worker.next_pass_in_ms, 500) << "nothing says when work is allowed again";
    // An empty function means that work is not restricted, which the removal below needs in order
    // to be tried at all.
    shared.background_work_allowed = {};

    const QString stuck = QStringLiteral("vf_relay_token:stuck");
    put_secrets({stuck});
    secrets.fail(Operation::remove, QStringLiteral("locked"));
    ASSERT_TRUE(store->enqueue_secure_store_cleanup({stuck}, QStringLiteral("test")));
    drain();
    EXPECT_EQ(shared.counters.failed_secure_removes, 1);
    // The sweep is still a day away, so the shorter of the two waits is the one given.
    EXPECT_EQ(worker.next_pass_in_ms, 1000) << "a failed removal waits its second";
}

// A sweep that cannot run at all is switched off instead of being retried: without a store or
// without key listing, sweep_enabled turns false and no sweep is counted. A sweep that runs and
// finds no keys is a full success and is planned again for the next day.
TEST_F(SecureStoreMaintenanceQueueTest, SweepWithoutListingOrKeysEndsCleanly)
{
    struct Case
    {
        const char *name;
        bool has_store;
        bool listing;
        bool enabled_after;
        std::int64_t sweeps_after;
    };
    const Case cases[] = {
        {"no secure store", false, true, false, 0},
        {"no key listing", true, false, false, 0},
        {"no bundle keys", true, true, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::InMemorySecureStore empty;
        empty.set_key_listing_supported(c.listing);
        Queue::SharedState state;
        Queue::WorkerState thread_state;
        thread_state.state_store = std::make_unique<SqliteDesktopStateStore>(path);
        thread_state.clock_ms = [this] { return now_ms; };
        thread_state.sweep_enabled = true;
        Queue::drain_durable_removes(
            state, thread_state, c.has_store ? factory_for(empty) : Queue::Factory());
        EXPECT_EQ(thread_state.sweep_enabled, c.enabled_after);
        EXPECT_EQ(state.counters.completed_key_sweeps, c.sweeps_after);
        EXPECT_EQ(state.counters.orphaned_keys_queued, 0);
        // A sweep that was switched off leaves the due time at 0, since no next one is planned.
        EXPECT_EQ(thread_state.next_sweep_at, c.sweeps_after ? now_ms + kDayMs : 0);
    }
}

TEST_F(SecureStoreMaintenanceQueueTest, UnopenableDatabaseIsReportedUntilADrainFindsTheQueueEmpty)
{
    // The store creates missing folders, so only something in the way stops it.
    struct Case
    {
        const char *name;
        QString database;
        QString obstacle;
        bool obstacle_is_folder;
    };
    // The first obstacle is a file named like the folder that would have to be created, the second
    // a folder at the database's own path. Neither touches the fixture's database.
    const Case cases[] = {
        {"a file where its folder belongs", dir.filePath(QStringLiteral("blocked/state.sqlite")),
         dir.filePath(QStringLiteral("blocked")), false},
        {"a folder where the database belongs", dir.filePath(QStringLiteral("taken.sqlite")),
         dir.filePath(QStringLiteral("taken.sqlite")), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.obstacle_is_folder) {
            ASSERT_TRUE(QDir().mkpath(c.obstacle));
        } else {
            QFile file(c.obstacle);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        Queue::SharedState state;
        Queue::WorkerState thread_state;
        thread_state.state_store = std::make_unique<SqliteDesktopStateStore>(c.database);
        thread_state.clock_ms = [this] { return now_ms; };

        Queue::drain_durable_removes(state, thread_state, factory_for(secrets));
        EXPECT_EQ(Queue::snapshot_of(state).last_error,
                  QStringLiteral("Could not persist secure-store cleanup."));
        EXPECT_EQ(thread_state.next_drain_at, now_ms + 1000);

        // Cleared once a later pass opens the database and finds nothing queued.
        ASSERT_TRUE(c.obstacle_is_folder ? QDir(c.obstacle).removeRecursively()
                                         : QFile::remove(c.obstacle));
        // The way is already clear, but the worker's wait has one millisecond left. The pass must
        // not run yet, so the error is still reported.
        now_ms += 999;
        Queue::drain_durable_removes(state, thread_state, factory_for(secrets));
        EXPECT_FALSE(Queue::snapshot_of(state).last_error.isEmpty());
        // Now the wait is exactly over, the database opens and the empty queue clears the error.
        now_ms += 1;
        Queue::drain_durable_removes(state, thread_state, factory_for(secrets));
        EXPECT_TRUE(Queue::snapshot_of(state).last_error.isEmpty());
    }
}

TEST_F(SecureStoreMaintenanceQueueTest, SnapshotCountsDurableRowsAsPendingInThirteenMembers)
{
    QStringList held;
    // Five refs in use, which a pass can only put off, so they remain as durable rows.
    for (int i = 0; i < 5; ++i) {
        held.append(QStringLiteral("vf_relay_token:held-%1").arg(i));
        hold(held.last());
    }
    ASSERT_TRUE(store->enqueue_secure_store_cleanup(held, QStringLiteral("t")));
    drain();
    {
        // The counters are changed under the mutex that guards them, and the braces release it
        // before the snapshot is taken.
        QMutexLocker lock(&shared.mutex);
        shared.counters.pending_secure_removes = 3;
        shared.counters.last_error = QStringLiteral("Secure storage is not available.");
    }
    const SecureStoreMaintenanceSnapshot snapshot = Queue::snapshot_of(shared);
    // The three immediate removals set above plus the five durable rows.
    EXPECT_EQ(snapshot.pending_secure_removes, 8);
    EXPECT_EQ(snapshot.completed_secure_removes, 0);
    const QJsonObject json = secure_store_maintenance_snapshot_to_json(snapshot);
    // QJsonObject returns its keys sorted, so the expected list is alphabetical. A member added to
    // the JSON has to be added here at its sorted place.
    EXPECT_EQ(json.keys(),
              (QStringList{"active_file_remove_batches", "active_file_remove_paths",
                           "active_secure_remove_batches", "active_secure_remove_refs",
                           "completed_file_removes", "completed_key_sweeps",
                           "completed_secure_removes", "failed_file_removes",
                           "failed_secure_removes", "last_error", "orphaned_keys_queued",
                           "pending_file_removes", "pending_secure_removes"}));
    EXPECT_EQ(json.value(QStringLiteral("pending_secure_removes")).toInt(), 8);
    EXPECT_EQ(json.value(QStringLiteral("last_error")).toString(),
              QStringLiteral("Secure storage is not available."));
}

TEST_F(SecureStoreMaintenanceQueueTest, StartsRemovesOnItsOwnThreadAndStops)
{
    const QString plain = QStringLiteral("plain:a");
    const QString durable = QStringLiteral("vf_relay_token:d");
    put_secrets({plain, durable});
    const QString file = dir.filePath(QStringLiteral("owned.part"));
    {
        QFile owned(file);
        ASSERT_TRUE(owned.open(QIODevice::WriteOnly));
    }
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QSemaphore removals;
    // The callback runs before the store acts, so a released semaphore tells that a removal has
    // begun, not that it is finished. The stop that follows is what makes the counters final.
    secrets.set_before_operation([&removals](Operation operation, const QString &) {
        if (operation == Operation::remove)
            removals.release();
    });

    Queue queue(factory_for(secrets), store.get());
    // The file is deleted and the missing path counts as done as well, giving two completed; the
    // folder cannot be removed as a file and is the one failure.
    queue.enqueue_file_removes({file, folder, dir.filePath(QStringLiteral("absent"))}, {});
    // After trimming, the first two refs are the same and the third is empty, so one plain ref is
    // left. The relay token is written to the database and handled by the durable pass, which
    // makes two removals in all.
    queue.enqueue_secure_removes({QStringLiteral(" plain:a"), plain, QString(), durable},
                                 QStringLiteral("test"));
    // Jobs run in order: the durable pass, then the immediate batch removing the plain ref.
    ASSERT_TRUE(removals.tryAcquire(2, 30000));
    queue.stop(30000);

    const SecureStoreMaintenanceSnapshot snapshot = queue.snapshot();
    EXPECT_EQ(snapshot.completed_secure_removes, 2);
    EXPECT_EQ(snapshot.completed_file_removes, 2);
    EXPECT_EQ(snapshot.failed_file_removes, 1);
    // The folder's failure was reported, then cleared by the pass that emptied the durable queue.
    EXPECT_TRUE(snapshot.last_error.isEmpty());
    EXPECT_EQ(snapshot.pending_secure_removes, 0);
    EXPECT_EQ(snapshot.active_secure_remove_batches, 0);
    EXPECT_FALSE(secrets.value(plain));
    EXPECT_FALSE(secrets.value(durable));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(store->secure_store_cleanup_count(), 0);
}

// Stops the queue while its thread has a batch but may not begin it. The batch must vanish from
// the pending count without being counted as done or failed, and its secrets must remain.
TEST_F(SecureStoreMaintenanceQueueTest, StopWhileABatchWaitsForPermissionDropsItsPendingCount)
{
    put_secrets({QStringLiteral("plain:a"), QStringLiteral("plain:b")});
    std::atomic_bool allowed = false;
    QSemaphore asked;
    QSemaphore removals;
    secrets.set_before_operation([&removals](Operation operation, const QString &) {
        if (operation == Operation::remove)
            removals.release();
    });
    // Without a state store there is no durable table, so these refs exist only in the queue's
    // memory. The queue is declared after the flag and semaphores its callbacks use, and so is
    // destroyed before them.
    Queue queue(factory_for(secrets), nullptr);
    queue.set_background_work_allowed([&] {
        asked.release();
        return allowed.load();
    });
    queue.enqueue_secure_removes({QStringLiteral("plain:a"), QStringLiteral("plain:b")}, {});
    // Counted as soon as it is queued. The thread cannot lower the number in the meantime, because
    // permission is refused.
    EXPECT_EQ(queue.snapshot().pending_secure_removes, 2);
    // Waits until the thread has asked for permission, so that the stop meets a batch that was
    // taken up and is waiting.
    ASSERT_TRUE(asked.tryAcquire(1, 30000));
    queue.stop(30000);
    SecureStoreMaintenanceSnapshot snapshot = queue.snapshot();
    EXPECT_EQ(snapshot.pending_secure_removes, 0);
    EXPECT_EQ(snapshot.completed_secure_removes + snapshot.failed_secure_removes, 0);
    EXPECT_EQ(secrets.keys().size(), 2);

    // A later enqueue starts the queue again on the same counters.
    allowed = true;
    queue.enqueue_secure_removes({QStringLiteral("plain:b")}, {});
    ASSERT_TRUE(removals.tryAcquire(1, 30000));
    queue.stop(30000);
    snapshot = queue.snapshot();
    EXPECT_EQ(snapshot.completed_secure_removes, 1);
    // The first batch was dropped for good: the restarted queue removed just the ref queued
    // afterwards, and plain:a is still stored.
    EXPECT_EQ(secrets.keys(), QStringList{QStringLiteral("plain:a")});
}

TEST_F(SecureStoreMaintenanceQueueTest, StopThatTimesOutLeavesTheThreadAndStartsAfresh)
{
    const QString stuck = QStringLiteral("plain:stuck");
    const QString next = QStringLiteral("plain:next");
    put_secrets({stuck, next});
    QSemaphore entered;
    QSemaphore unblock;
    QSemaphore removals;
    secrets.set_before_operation([&](Operation operation, const QString &key) {
        if (operation != Operation::remove)
            return;
        // The stuck removal reports that it has begun and then blocks inside the store call. It
        // does not reach the release below until it is unblocked, so the first signal on that
        // semaphore comes from the other ref.
        if (key == stuck) {
            entered.release();
            unblock.acquire();
        }
        removals.release();
    });
    {
        // The queue has a scope of its own so that its destructor runs before the last check.
        Queue queue(factory_for(secrets), nullptr);
        queue.enqueue_secure_removes({stuck}, QStringLiteral("test"));
        ASSERT_TRUE(entered.tryAcquire(1, 30000));
        // One millisecond cannot be enough for a thread blocked in the store, so this stop is sure
        // to give up on it.
        queue.stop(1);
        // The stuck batch belongs to the old thread; the queue reports fresh counters.
        SecureStoreMaintenanceSnapshot snapshot = queue.snapshot();
        EXPECT_EQ(snapshot.active_secure_remove_batches, 0);
        EXPECT_EQ(snapshot.pending_secure_removes, 0);

        queue.enqueue_secure_removes({next}, QStringLiteral("test"));
        ASSERT_TRUE(removals.tryAcquire(1, 30000));
        queue.stop(30000);
        // Counts the new thread's removal alone; whatever the old thread finishes later goes to
        // the counters it kept.
        EXPECT_EQ(queue.snapshot().completed_secure_removes, 1);
        EXPECT_FALSE(secrets.value(next));
        // Must come before the queue goes out of scope, because its destructor waits for the old
        // thread, which would otherwise stay blocked for ever.
        unblock.release();
    }
    // The queue's end waited for the thread it had left behind.
    EXPECT_FALSE(secrets.value(stuck));
}

// The agent aborted at exit ("free(): corrupted unsorted chunks") when its quit gave up on a
// maintenance thread inside a slow keyring call: the thread outlived the process's teardown and
// closed its database connection after Qt's globals were gone. The queue's end waits for it.
TEST_F(SecureStoreMaintenanceQueueTest, AThreadLeftInASlowSecureStoreCallEndsBeforeTheQueueDoes)
{
    QTemporaryDir logs;
    ASSERT_TRUE(logs.isValid());
    ::Logger::ResetForTesting();
    ::Logger::Init("maintenance", triv::info, 1 << 20, 1, logs.path().toStdString(), false);
    const QString stuck = QStringLiteral("plain:stuck");
    put_secrets({stuck});
    QSemaphore entered;
    QSemaphore unblock;
    std::atomic_bool call_returned = false;
    secrets.set_before_operation([&](Operation operation, const QString &key) {
        if (operation != Operation::remove || key != stuck)
            return;
        entered.release();
        unblock.acquire();
        call_returned = true;
    });
    // The call ends only once the queue's end says it waits for the thread; a queue that is
    // gone before that has left the thread running.
    std::atomic_bool queue_gone = false;
    // A separate thread has to let the call go, since this one will be blocked in the queue's
    // destructor by then. It watches the log for the line written when that wait begins, which
    // proves that the destructor met a thread still at work.
    const std::unique_ptr<QThread> releaser(QThread::create([&] {
        QFile log(logs.filePath(QStringLiteral("maintenance.log")));
        (void)vf::test_support::wait_until(
            [&] {
                // Ends the watch at once if the queue was destroyed without waiting, so that a
                // failing run does not sit out the full 60 seconds.
                if (queue_gone)
                    return true;
                // The log file may not exist yet, so opening it is tried again at each poll.
                if (!log.isOpen() && !log.open(QIODevice::ReadOnly))
                    return false;
                // Reads from the start each time, so a line that was only half written at one poll
                // is found whole at a later one.
                log.seek(0);
                return log.readAll().contains("final_stop_waits_for_thread");
            },
            60000);
        // Runs on a timeout too, so the blocked thread can end and the test fails instead of
        // hanging.
        unblock.release();
    }));

    auto queue = std::make_unique<Queue>(factory_for(secrets), nullptr);
    queue->enqueue_secure_removes({stuck}, QStringLiteral("test"));
    ASSERT_TRUE(entered.tryAcquire(1, 30000));
    // The quit's own stop gives up on the call, as under load.
    queue->stop(1);
    releaser->start();
    // Blocks until the left-behind thread has ended, which the releaser brings about. The flag is
    // set after this line, so while the destructor waits the releaser sees it as false.
    queue.reset();
    queue_gone = true;
    EXPECT_TRUE(call_returned) << "the queue ended while its thread was inside a secure-store call";
    // The releaser uses the log folder, the semaphore and the flags of this function, and a
    // QThread must not be destroyed while it runs, so it has to finish first.
    releaser->wait();
    ::Logger::ResetForTesting();
    EXPECT_FALSE(secrets.value(stuck));
}

// Traced through the list: the null string is dropped, " a " becomes "a" and is kept, the second
// "a" repeats it and is dropped, and the tab trims to nothing. "B" and "b" both stay because the
// comparison is case-sensitive, and the order of first appearance is kept.
TEST(SecureStoreMaintenanceNormalisationTest, TrimsDropsEmptiesAndKeepsFirstOccurrences)
{
    EXPECT_EQ(normalized_unique_values({QString(), QStringLiteral(" a "), QStringLiteral("a"),
                                        QStringLiteral("B"), QStringLiteral("b"),
                                        QStringLiteral("\t")}),
              (QStringList{QStringLiteral("a"), QStringLiteral("B"), QStringLiteral("b")}));
}

} // namespace
} // namespace vorlen::desktop
