/*
 * Checks that a cloud transfer's progress is saved consistently in two places: a secure store
 * entry, called the journal, that holds secret material, and the payload of a queue row in SQLite.
 * Fixture writes the first checkpoint to both; tests then push newer checkpoints through
 * persist_cloud_checkpoint or the lane callbacks, read the row back and load the secret for the
 * checkpoint that row describes. The lane secure store factory is shared state, installed by
 * Fixture and cleared by its destructor. Lane work mostly runs on short-lived threads that are
 * joined before results are read, because lane resources are kept per thread. The last test uses
 * the platform's secure store instead of the in-memory one.
 */
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_checkpoints.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"
#include "support/in_memory_secure_store.h"

#include "desktop_client/secure_store/secure_store.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

namespace agent_cloud_checkpoint_persistence_test {

using vorlen::desktop::DesktopTransferQueueDirection;
using vorlen::desktop::DesktopTransferQueueProduct;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::desktop::SqliteDesktopStateStore;
using vorlen::desktop::agent_detail::AgentRelayWorkerService;
using vorlen::desktop::agent_detail::cloud_download_checkpoint_callback;
using vorlen::desktop::agent_detail::cloud_download_cleanup_destination_callback;
using vorlen::desktop::agent_detail::cloud_lane_resources;
using vorlen::desktop::agent_detail::cloud_send_checkpoint_callback;
using vorlen::desktop::agent_detail::compact_json;
using vorlen::desktop::agent_detail::json_object_from_compact;
using vorlen::desktop::agent_detail::set_cloud_lane_secure_store_factory;
using vorlen::desktop_agent::CloudRelayQueueAdapter;
using vorlen::desktop_agent::CloudRelayQueueEnvelope;
using vorlen::native::CloudCheckpoint;
using vorlen::native::CloudCheckpointDirection;
using vorlen::native::CloudCheckpointSecret;
using vorlen::native::CloudCheckpointStore;
using Op = vorlen::test::InMemorySecureStore::Operation;

const QString kQueueId = QStringLiteral("relay:cloud:0b6c3f0e-58d1-4a8e-9d1c-3e7a5b2f9c41:1");
const QString kService = QStringLiteral("vorlenfile-test");

// The folder matters for receive alone, where it places the finished file and its partial file; a
// send carries a source identity instead. The remaining fields are fixed, so two calls with the
// same arguments describe the same transfer.
CloudRelayQueueEnvelope envelope(CloudCheckpointDirection direction, const QString &folder)
{
    CloudRelayQueueEnvelope e;
    e.transfer_id = QStringLiteral("0b6c3f0e-58d1-4a8e-9d1c-3e7a5b2f9c41");
    e.file_id = QStringLiteral("7e2d9a14-0c3b-4f6a-8b5e-1d2c3a4b5c6d");
    e.owner_identity = QStringLiteral("account-7");
    e.secret_ref = QStringLiteral("cloud-checkpoint:7e2d9a14");
    e.funding = direction == CloudCheckpointDirection::send ? QStringLiteral("free_account")
                                                            : QStringLiteral("recipient");
    e.direction = direction;
    if (direction == CloudCheckpointDirection::send) {
        e.source_identity = QStringLiteral("{\"inode\":9}");
    } else {
        e.output_path = folder + QStringLiteral("/report.pdf");
        e.partial_path = folder + QStringLiteral("/report.pdf.part");
    }
    // 20 * 1048576 is 20971520 bytes, which fits in an int before it is widened.
    e.logical_size = 20 * 1048576;
    e.generation = 1;
    e.attempt = 1;
    e.frames_per_segment = 4;
    e.api_origin = QUrl(QStringLiteral("https://cloud.example.test"));
    e.edge_origin = QUrl(QStringLiteral("https://edge.example.test"));
    return e;
}

// The version and the three identity fields are copied from the envelope so the secret belongs to
// the same checkpoint. The bearer and job key are plain known values that later tests compare
// after a reload.
CloudCheckpointSecret secret_of(const CloudRelayQueueEnvelope &e)
{
    CloudCheckpointSecret s;
    s.version = e.checkpoint_version;
    s.transfer_id = e.transfer_id;
    s.file_id = e.file_id;
    s.owner_identity = e.owner_identity;
    s.link = QStringLiteral("ZGVmZ2hpamtsbW5vcHFycw");
    s.receiving_session_bearer = QStringLiteral("bearer");
    // Two tests compare the reloaded key with these same 32 bytes, so a change here must be made
    // there too.
    s.job_key = QByteArray(32, '\x05');
    return s;
}

// A real state file, its secure store, and one cloud record whose first checkpoint is stored.
struct Fixture
{
    // Declared first and so destroyed last: the SQLite store closes its file before the folder is
    // deleted.
    QTemporaryDir dir;
    QString path;
    // The factory hands this same object to the lanes, so entries, injected faults and call counts
    // are seen alike by the lanes and the test.
    std::shared_ptr<vorlen::test::InMemorySecureStore> secrets = std::make_shared<vorlen::test::InMemorySecureStore>();
    // Atomic because the factory that raises it can run on a lane thread.
    std::atomic<int> stores_made{0};
    std::unique_ptr<SqliteDesktopStateStore> store;
    CloudRelayQueueEnvelope initial;
    DesktopTransferQueueRecord record;

    // Checks in here use EXPECT, since the ASSERT macros return from the function and cannot be
    // used in a constructor. A failure is therefore reported, but the test body still runs.
    explicit Fixture(CloudCheckpointDirection direction = CloudCheckpointDirection::send)
    {
        path = dir.filePath(QStringLiteral("state.sqlite3"));
        store = std::make_unique<SqliteDesktopStateStore>(path);
        EXPECT_TRUE(store->open());
        // The lambda ignores the service name and timeout and keeps a pointer to this fixture, so
        // it must not outlive it. Fixture's own set-up uses the secrets object directly, which
        // leaves stores_made at 0 until a save asks for a store.
        set_cloud_lane_secure_store_factory([this](const QString &, int) {
            ++stores_made;
            return secrets;
        });
        initial = envelope(direction, dir.path());
        record.queue_id = kQueueId;
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = direction == CloudCheckpointDirection::send ? DesktopTransferQueueDirection::send
                                                                       : DesktopTransferQueueDirection::receive;
        record.state = DesktopTransferQueueState::running;
        // Row and envelope must name the same secret. A save given a row with another name is
        // refused, as the case table in the refusal test shows.
        record.secret_ref = initial.secret_ref;
        QJsonObject payload = CloudRelayQueueAdapter::public_payload(initial);
        // A key beside the cloud data, used to show that a checkpoint save keeps the rest of the
        // payload.
        payload.insert(QStringLiteral("other"), QStringLiteral("kept"));
        record.payload_json = compact_json(payload);
        // persist_initial receives the row save as a callback, so the secret and the row are
        // created in one call. Later tests rely on both being there.
        EXPECT_TRUE(CloudRelayQueueAdapter::persist_initial(
            *secrets, initial, secret_of(initial),
            [this](const CloudCheckpoint &, QString *error) { return store->save_transfer_queue_record(record, error); }));
    }
    // Without this the factory would keep a dangling pointer to a destroyed fixture, and the
    // platform store test would get the in-memory store.
    ~Fixture() { set_cloud_lane_secure_store_factory({}); }

    // Requires the row to exist, as the optional is dereferenced unchecked. Code that may meet a
    // removed row asks the store directly instead.
    DesktopTransferQueueRecord stored() const { return *store->transfer_queue_record(kQueueId); }
    // Rebuilds the checkpoint from what is in the database, not from memory: row, payload,
    // envelope, checkpoint. Receive fixtures must pass their direction, because the default is
    // send.
    CloudCheckpoint stored_checkpoint(CloudCheckpointDirection direction = CloudCheckpointDirection::send) const
    {
        const auto e = CloudRelayQueueAdapter::envelope_from_payload(
            json_object_from_compact(stored().payload_json), direction);
        EXPECT_TRUE(e.has_value());
        return *CloudRelayQueueAdapter::checkpoint(*e);
    }
    // Starts from the initial envelope rather than the stored row, so the argument is an absolute
    // position: advanced(3) means three segments whatever was saved before.
    CloudCheckpoint advanced(quint64 segments) const
    {
        CloudCheckpoint c = *CloudRelayQueueAdapter::checkpoint(initial);
        c.next_committed_segment = segments;
        // The chain is one hex digit repeated 64 times, picked by segments % 16: 2 gives all '2',
        // 10 gives all 'a', and 16 wraps to '0' again. Different positions below 16 therefore have
        // different chains.
        c.commitment_chain = QString(64, QLatin1Char("0123456789abcdef"[segments % 16]));
        // A download with committed segments also carries a digest of the received prefix, 128 hex
        // digits for the 64 bytes of SHA-512, and the identity of its destination. With 0 segments
        // both stay as the initial envelope left them.
        if (c.direction == CloudCheckpointDirection::receive && segments > 0) {
            c.recipient_prefix_sha512 = QString(128, u'a');
            c.recipient_destination_identity = QStringLiteral("{\"inode\":3}");
        }
        return c;
    }
    // Ties the two places together: the journal must yield a secret for the checkpoint that the
    // row holds now. A row and journal that had drifted apart would show up here.
    bool secret_loads_for_stored(CloudCheckpointDirection direction = CloudCheckpointDirection::send) const
    {
        QString error;
        const bool ok = CloudCheckpointStore(*secrets).load(stored_checkpoint(direction), initial.owner_identity, &error).has_value();
        EXPECT_TRUE(ok) << error.toStdString();
        return ok;
    }
    // Passing a record stands for a lane that read its row earlier, so the database may have moved
    // on since. With none given, the row is read just before the save. The database path is handed
    // over, not the fixture's open store.
    bool persist(const CloudCheckpoint &checkpoint, QString *error, const DesktopTransferQueueRecord *with = nullptr)
    {
        return AgentRelayWorkerService::persist_cloud_checkpoint(with ? *with : stored(), checkpoint, path,
                                                                 kService, 5000, error);
    }
};

// The first save gets the row from the test. The callback is given just the queue id, so it has to
// find the row itself.
TEST(AgentCloudCheckpointPersistence, ANewerCheckpointLandsInJournalAndPayload)
{
    Fixture f;
    QString error;
    ASSERT_TRUE(f.persist(f.advanced(2), &error)) << error.toStdString();
    EXPECT_EQ(f.stored_checkpoint().next_committed_segment, 2u);
    EXPECT_EQ(json_object_from_compact(f.stored().payload_json).value(QStringLiteral("other")).toString(),
              QStringLiteral("kept"));
    EXPECT_TRUE(f.secret_loads_for_stored());
    // The callback path does the same through a lane thread of its own.
    bool stored = false;
    std::thread lane([&] {
        stored = cloud_send_checkpoint_callback(kQueueId, f.path, kService, 5000)(f.advanced(3));
    });
    lane.join();
    EXPECT_TRUE(stored);
    EXPECT_EQ(f.stored_checkpoint().next_committed_segment, 3u);
    EXPECT_TRUE(f.secret_loads_for_stored());
}

TEST(AgentCloudCheckpointPersistence, RefusalsLeaveThePreviousCheckpointAndJournal)
{
    using S = DesktopTransferQueueState;
    // The change function can alter the record and checkpoint handed to the save, or the stored
    // row behind them. The opens_store flag tells whether the refusal is expected after a secure
    // store was made; the first three cases must fail on their arguments alone.
    struct Case
    {
        const char *name;
        std::function<void(Fixture &, DesktopTransferQueueRecord &given, CloudCheckpoint &)> change;
        const char *error;
        bool opens_store;
    };
    const Case cases[] = {
        {"blank secret reference", [](Fixture &, DesktopTransferQueueRecord &r, CloudCheckpoint &) { r.secret_ref = QStringLiteral(" "); },
         "Cloud checkpoint storage is unavailable.", false},
        {"checkpoint of another attempt", [](Fixture &, DesktopTransferQueueRecord &, CloudCheckpoint &c) { ++c.attempt; },
         "Cloud checkpoint does not match its queue record.", false},
        {"record under another secret name", [](Fixture &, DesktopTransferQueueRecord &r, CloudCheckpoint &) { r.secret_ref = QStringLiteral("other-ref"); },
         "Cloud checkpoint is invalid.", false},
        {"cancelled meanwhile", [](Fixture &f, DesktopTransferQueueRecord &, CloudCheckpoint &) {
             // The record already handed to the save still says running, so this is caught by
             // looking at the stored row again at save time. The paused case works the same way.
             auto r = f.stored(); r.state = S::cancelled; ASSERT_TRUE(f.store->save_transfer_queue_record(r)); },
         "Cloud upload progress is no longer writable.", true},
        {"paused meanwhile", [](Fixture &f, DesktopTransferQueueRecord &, CloudCheckpoint &) {
             auto r = f.stored(); r.user_paused = true; ASSERT_TRUE(f.store->save_transfer_queue_record(r)); },
         "Cloud upload progress is no longer writable.", true},
        {"gone meanwhile", [](Fixture &f, DesktopTransferQueueRecord &, CloudCheckpoint &) {
             ASSERT_TRUE(f.store->remove_transfer_queue_record(kQueueId)); },
         "Cloud upload progress is no longer writable.", true},
        {"cloud object changed meanwhile", [](Fixture &f, DesktopTransferQueueRecord &, CloudCheckpoint &) {
             auto r = f.stored(); QJsonObject p = json_object_from_compact(r.payload_json);
             QJsonObject cloud = p.value(QStringLiteral("cloud")).toObject();
             // State, attempt and segment count all stay the same here. Comparing progress numbers
             // alone would miss the change and overwrite the other writer's cursor.
             cloud.insert(QStringLiteral("server_availability_cursor"), QStringLiteral("99"));
             p.insert(QStringLiteral("cloud"), cloud); r.payload_json = compact_json(p);
             ASSERT_TRUE(f.store->save_transfer_queue_record(r)); },
         "Cloud upload progress changed concurrently.", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case keeps one case's row, journal and counter from reaching the next.
        Fixture f;
        DesktopTransferQueueRecord given = f.stored();
        CloudCheckpoint checkpoint = f.advanced(2);
        c.change(f, given, checkpoint);
        // Both snapshots are taken after the change was applied, so the comparison below shows the
        // effect of the save alone.
        const QString journal_before = f.secrets->value(f.initial.secret_ref).value_or(QString());
        const auto row_before = f.store->transfer_queue_record(kQueueId);
        QString error;
        EXPECT_FALSE(f.persist(checkpoint, &error, &given));
        EXPECT_EQ(error, QString::fromLatin1(c.error));
        // The counter starts at 0 for each case, so a value above 0 comes from this save.
        EXPECT_EQ(f.stores_made.load() > 0, c.opens_store);
        EXPECT_EQ(f.secrets->value(f.initial.secret_ref).value_or(QString()), journal_before);
        const auto row_after = f.store->transfer_queue_record(kQueueId);
        // For the removed row both sides are empty: the refused save must not bring the row back.
        ASSERT_EQ(row_after.has_value(), row_before.has_value());
        if (row_after) {
            EXPECT_EQ(row_after->payload_json, row_before->payload_json);
        }
    }
}

TEST(AgentCloudCheckpointPersistence, TwoLanesCommittingOneFileAtOnceLeaveOneWinner)
{
    Fixture f;
    // Both lanes start from this one copy, so whichever commits second holds an outdated row.
    const DesktopTransferQueueRecord both_read = f.stored();
    std::atomic<bool> rival_ran{false};
    QString rival_error;
    bool rival_ok = false;
    // When the first lane is about to read the journal, the second lane commits its own
    // checkpoint of the same file from start to end.
    f.secrets->set_before_operation([&](Op op, const QString &key) {
        // The rival reads the same journal key and enters this hook again; the flag makes it pass
        // straight through instead of starting another rival without end. The exchange comes last,
        // so other operations or keys do not use the flag up.
        if (op != Op::read || key != f.initial.secret_ref || rival_ran.exchange(true))
            return;
        // Joining inside the hook holds the first lane just before its read until the rival's
        // commit is complete, which makes the order fixed. A separate thread gives the rival lane
        // resources of its own.
        std::thread rival([&] { rival_ok = f.persist(f.advanced(3), &rival_error, &both_read); });
        rival.join();
    });
    QString error;
    bool ok = false;
    std::thread lane([&] { ok = f.persist(f.advanced(2), &error, &both_read); });
    lane.join();
    f.secrets->set_before_operation({});
    EXPECT_TRUE(rival_ok) << rival_error.toStdString();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, QStringLiteral("Cloud upload progress changed concurrently."));
    // The rival's 3 stays, and the first lane's 2 must not replace it. The secret must load for 3
    // as well, so the loser may not leave its own journal entry behind.
    EXPECT_EQ(f.stored_checkpoint().next_committed_segment, 3u);
    EXPECT_TRUE(f.secret_loads_for_stored());
}

TEST(AgentCloudCheckpointPersistence, ACompareAndSaveThatKeepsFailingGivesUp)
{
    Fixture f;
    // With no wait, a locked database fails at once. The setting is not tied to this fixture, so
    // it is put back below for the tests that follow.
    vorlen::desktop::state_store::set_busy_timeout_ms_for_testing(0);
    sqlite3 *rival = nullptr;
    ASSERT_EQ(sqlite3_open(f.path.toUtf8().constData(), &rival), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock straight away while others can still read. The
    // save can therefore read its row but cannot commit.
    ASSERT_EQ(sqlite3_exec(rival, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    QString error;
    const bool ok = f.persist(f.advanced(2), &error);
    // The lock is released before the checks, which read the database again.
    sqlite3_exec(rival, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(rival);
    vorlen::desktop::state_store::set_busy_timeout_ms_for_testing(vorlen::desktop::state_store::kBusyTimeoutMs);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.isEmpty());
    // The row never changed, so a lock failure must carry its own message and not be mistaken for
    // a lost race.
    EXPECT_NE(error, QStringLiteral("Cloud upload progress changed concurrently."));
    EXPECT_EQ(f.stored_checkpoint().next_committed_segment, 0u);
    EXPECT_TRUE(f.secret_loads_for_stored());
}

TEST(AgentCloudCheckpointPersistence, ATornSaveIsPausedAndTheNextRuntimeFindsTheStoredSecret)
{
    Fixture f;
    // The commit finds the record cancelled; the journal's restore is refused too.
    auto r = f.stored();
    r.state = DesktopTransferQueueState::cancelled;
    ASSERT_TRUE(f.store->save_transfer_queue_record(r));
    int writes = 0;
    f.secrets->set_before_operation([&](Op op, const QString &) {
        // The first write puts the new entry in the journal and the second tries to put the old
        // one back. The fault is set just before the second, so that very write fails. Reads do
        // not raise the counter.
        if (op == Op::write && ++writes == 2)
            f.secrets->fail(Op::write, QStringLiteral("Secure store is not available"));
    });
    QString error;
    EXPECT_FALSE(f.persist(f.advanced(2), &error, &r));
    // Hook and fault are both removed so that the reads below see what was really left behind.
    f.secrets->set_before_operation({});
    f.secrets->clear_faults();
    // This differs from the plain refusal for a cancelled row, because here the journal could not
    // be put back to match it.
    EXPECT_EQ(error, QStringLiteral("Cloud checkpoint recovery is paused."));

    // A new runtime on the same file: its own connection and store read what is durable.
    SqliteDesktopStateStore reopened(f.path);
    ASSERT_TRUE(reopened.open());
    const auto again = reopened.transfer_queue_record(kQueueId);
    ASSERT_TRUE(again.has_value());
    const auto e = CloudRelayQueueAdapter::envelope_from_payload(json_object_from_compact(again->payload_json),
                                                                 CloudCheckpointDirection::send);
    ASSERT_TRUE(e.has_value());
    // The journal was last written for segment 2 while the row still describes segment 0. The load
    // must succeed for the row's older checkpoint, or the torn save would have cost the transfer
    // its secret.
    const auto secret = CloudCheckpointStore(*f.secrets).load(*CloudRelayQueueAdapter::checkpoint(*e),
                                                              e->owner_identity, &error);
    ASSERT_TRUE(secret.has_value()) << error.toStdString();
    EXPECT_EQ(secret->job_key, QByteArray(32, '\x05'));
}

TEST(AgentCloudCheckpointPersistence, APausedDownloadStillRecordsWhereItsPartialFileIs)
{
    Fixture f(CloudCheckpointDirection::receive);
    auto r = f.stored();
    r.user_paused = true;
    ASSERT_TRUE(f.store->save_transfer_queue_record(r));
    // advanced(0) carries no destination identity of its own, so one is set by hand. That is a
    // partial file that has been placed before a segment was committed.
    CloudCheckpoint placed = f.advanced(0);
    placed.recipient_destination_identity = QStringLiteral("{\"inode\":44}");
    // Starts as true so that the later check proves the callback really returned false.
    bool stored = true;
    std::thread lane([&] {
        stored = cloud_download_checkpoint_callback(kQueueId, f.path, kService, 5000)(placed);
    });
    lane.join();
    EXPECT_FALSE(stored);
    QString error;
    // The pause refuses the progress save, yet the destination must still be recoverable from the
    // secure store so that clean-up can find the partial file.
    const auto recovered = vorlen::native::cloud_recover_cleanup_destination(
        *f.secrets, f.stored_checkpoint(CloudCheckpointDirection::receive), f.initial.owner_identity, &error);
    ASSERT_TRUE(recovered.has_value()) << error.toStdString();
    EXPECT_EQ(recovered->recipient_destination_identity, QStringLiteral("{\"inode\":44}"));

    // The context's own clean-up callback writes the same record directly.
    placed.recipient_destination_identity = QStringLiteral("{\"inode\":45}");
    EXPECT_TRUE(cloud_download_cleanup_destination_callback(kQueueId, f.path, kService, 5000)(placed, &error))
        << error.toStdString();
    // No row has this queue id, so there is no record to attach the destination to and the call
    // must fail.
    EXPECT_FALSE(cloud_download_cleanup_destination_callback(QStringLiteral("relay:none"), f.path, kService, 5000)(placed, &error));
}

// Every save of a running job writes its journal once; only the first reads the secret
// before the store's own read, later ones take the material they saved last.
TEST(AgentCloudCheckpointPersistence, AJobsLaterSavesReadTheJournalOnceEach)
{
    for (const CloudCheckpointDirection direction : {CloudCheckpointDirection::send, CloudCheckpointDirection::receive}) {
        Fixture f(direction);
        // One callback serves all five steps although each runs on a new thread. The lower read
        // count in step 2 shows that the remembered material survives the thread that saved it.
        const auto callback = direction == CloudCheckpointDirection::send
            ? cloud_send_checkpoint_callback(kQueueId, f.path, kService, 5000)
            : cloud_download_checkpoint_callback(kQueueId, f.path, kService, 5000);
        struct Step
        {
            quint64 segments;
            int reads;
            int writes;
        };
        // A save whose journal write fails forgets the material: the next one reads it again.
        const Step steps[] = {{1, 2, 1}, {2, 1, 1}, {3, 1, 1}, {4, 2, 1}, {5, 1, 1}};
        for (const Step &step : steps) {
            // After the refused step the row stays at 2, and step 4 then moves it from 2 to 4. The
            // fault is not cleared by hand, so step 4 also relies on it ending with the one failed
            // write.
            const bool refused = step.segments == 3;
            if (refused)
                f.secrets->fail(Op::write, QStringLiteral("Secure store is not available"));
            // Counts are compared as differences because the secret check at the end of each step
            // reads the journal as well.
            const int reads = f.secrets->calls(Op::read);
            const int writes = f.secrets->calls(Op::write);
            bool stored = false;
            std::thread lane([&] { stored = callback(f.advanced(step.segments)); });
            lane.join();
            const int dir = int(direction);
            EXPECT_EQ(stored, !refused) << dir << ' ' << step.segments;
            EXPECT_EQ(f.secrets->calls(Op::read) - reads, step.reads) << dir << ' ' << step.segments;
            EXPECT_EQ(f.secrets->calls(Op::write) - writes, step.writes) << dir << ' ' << step.segments;
            EXPECT_EQ(f.stored_checkpoint(direction).next_committed_segment, refused ? 2 : step.segments)
                << dir << ' ' << step.segments;
            EXPECT_TRUE(f.secret_loads_for_stored(direction));
        }
    }
}

// Material the journal no longer holds is read again, not used to fail the save.
TEST(AgentCloudCheckpointPersistence, ChangedSecretMaterialIsReadAgainOnce)
{
    Fixture f;
    const auto callback = cloud_send_checkpoint_callback(kQueueId, f.path, kService, 5000);
    bool stored = false;
    std::thread first([&] { stored = callback(f.advanced(1)); });
    first.join();
    ASSERT_TRUE(stored);
    // Another writer binds new material to the published checkpoint.
    CloudCheckpointSecret rebound = secret_of(f.initial);
    rebound.receiving_session_bearer = QStringLiteral("bearer-2");
    QString error;
    ASSERT_TRUE(f.secrets->remove(f.initial.secret_ref, &error));
    // The publish callback just reports success: the row already holds this checkpoint, and only
    // the secret behind it is replaced.
    ASSERT_TRUE(CloudCheckpointStore(*f.secrets).save(
        f.stored_checkpoint(), rebound, [](const CloudCheckpoint &, QString *) { return true; }, &error))
        << error.toStdString();
    const int reads = f.secrets->calls(Op::read);
    std::thread second([&] { stored = callback(f.advanced(2)); });
    second.join();
    EXPECT_TRUE(stored);
    // One read finds that the remembered material no longer fits, then a normal fresh save costs
    // two more: one for the material and one in the store's save.
    EXPECT_EQ(f.secrets->calls(Op::read) - reads, 3);
    EXPECT_EQ(f.stored_checkpoint().next_committed_segment, 2u);
    const auto secret = CloudCheckpointStore(*f.secrets).load(f.stored_checkpoint(), f.initial.owner_identity, &error);
    ASSERT_TRUE(secret.has_value()) << error.toStdString();
    // The other writer's bearer must survive. The remembered one would have silently undone that
    // change.
    EXPECT_EQ(secret->receiving_session_bearer, QStringLiteral("bearer-2"));
}

TEST(AgentCloudCheckpointPersistence, LaneResourcesAreKeptPerThreadAndRebuiltOnTheMainThread)
{
    Fixture f;
    QString error;
    const auto main_a = cloud_lane_resources(f.path, kService, 5000, &error);
    const auto main_b = cloud_lane_resources(f.path, kService, 5000, &error);
    ASSERT_TRUE(main_a && main_b);
    // Both results are still held, so different addresses really mean two objects and not one
    // address used twice.
    EXPECT_NE(main_a.get(), main_b.get());
    std::thread lane([&] {
        const auto a = cloud_lane_resources(f.path, kService, 5000, &error);
        const auto b = cloud_lane_resources(f.path, kService, 5000, &error);
        // Same thread and path but another timeout: the kept resources no longer fit the request
        // and must be replaced, not returned with the old timeout.
        const auto c = cloud_lane_resources(f.path, kService, 6000, &error);
        EXPECT_EQ(a.get(), b.get());
        EXPECT_NE(c.get(), a.get());
        EXPECT_EQ(c->secure_store_timeout_ms, 6000);
    });
    lane.join();
    QString missing;
    // A folder where the database should be cannot be opened.
    EXPECT_FALSE(cloud_lane_resources(f.dir.path(), kService, 5000, &missing));
    EXPECT_FALSE(missing.isEmpty());
}

} // namespace agent_cloud_checkpoint_persistence_test

namespace agent_cloud_checkpoint_persistence_test {

// The lanes' own platform store: the Secret Service of the test keyring.
TEST(AgentCloudCheckpointPersistence, TheJournalLivesInTheSecretServiceOfEachLane)
{
    // Fixture is not used here, as its factory would give the lane an in-memory store. The lane
    // must reach the platform store through the default path.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.sqlite3"));
    SqliteDesktopStateStore store(path);
    ASSERT_TRUE(store.open());
    const QString service = QStringLiteral("vorlenfile-cloud-journal-test");
    const auto platform = vorlen::desktop::make_platform_secure_store(service, 10000);
    CloudRelayQueueEnvelope initial = envelope(CloudCheckpointDirection::send, dir.path());
    // The keyring outlives the process, and an ASSERT that returns early skips the removal at the
    // end. The time in the name keeps such a leftover entry from being met by a later run.
    initial.secret_ref = QStringLiteral("cloud-checkpoint:journal-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    DesktopTransferQueueRecord record;
    record.queue_id = kQueueId;
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    record.state = DesktopTransferQueueState::running;
    record.secret_ref = initial.secret_ref;
    record.payload_json = compact_json(CloudRelayQueueAdapter::public_payload(initial));
    QString error;
    ASSERT_TRUE(CloudRelayQueueAdapter::persist_initial(
        *platform, initial, secret_of(initial),
        [&](const CloudCheckpoint &, QString *why) { return store.save_transfer_queue_record(record, why); }, &error))
        << error.toStdString();

    CloudCheckpoint newer = *CloudRelayQueueAdapter::checkpoint(initial);
    newer.next_committed_segment = 1;
    newer.commitment_chain = QString(64, u'c');
    bool stored = false;
    // The lane gets the service name rather than the store object, so it must open the keyring
    // itself and find the entry written above.
    std::thread lane([&] { stored = cloud_send_checkpoint_callback(kQueueId, path, service, 10000)(newer); });
    lane.join();
    ASSERT_TRUE(stored);
    const auto row = store.transfer_queue_record(kQueueId);
    const auto e = CloudRelayQueueAdapter::envelope_from_payload(json_object_from_compact(row->payload_json),
                                                                 CloudCheckpointDirection::send);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->next_committed_segment, 1);
    // Read through the test's own store object, which shows that what the lane wrote is visible
    // outside the lane's thread.
    const auto secret = CloudCheckpointStore(*platform).load(*CloudRelayQueueAdapter::checkpoint(*e), e->owner_identity, &error);
    ASSERT_TRUE(secret.has_value()) << error.toStdString();
    EXPECT_EQ(secret->job_key, QByteArray(32, '\x05'));
    (void)platform->remove(initial.secret_ref, nullptr);
}

} // namespace agent_cloud_checkpoint_persistence_test
