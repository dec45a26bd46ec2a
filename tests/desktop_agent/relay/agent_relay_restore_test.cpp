/*
 * Exercises how the relay agent brings its transfer queue back from an SQLite state file after a
 * restart, and how it cleans up what earlier runs left behind. Most tests seed a file through a
 * store of their own, then put a Runtime over that file, trigger the restore and compare the
 * service's in-memory rows with the stored ones. Runtime records what the service hands over for
 * clean-up, so secret references and file paths can be checked without a real secret store.
 * Further tests cover the path rules that decide which artifacts count as managed. The last test
 * restores a long generated history in one pass and row by row, and requires the same outcome from
 * both with far less work in the first.
 */
#include "desktop_agent/relay/agent_relay_runtime_harness.h"

#include "desktop_agent/relay/desktop_agent_relay_artifacts.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_queue_indexes.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/secure_store/secure_store_maintenance_queue.h"
#include "desktop_client/state/desktop_relay_resume_record.h"
#include "desktop_client/transfers/desktop_transfer_queue_dedupe.h"
#include "support/in_memory_secure_store.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

namespace agent_relay_restore_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using vf::relay_test::ManualRelayClock;
using vorlen::test::InMemorySecureStore;
using Service = AgentRelayRuntimeService;
using Record = DesktopTransferQueueRecord;
using QueueState = DesktopTransferQueueState;
using Direction = relay::RelayTransferDirection;

// One call to a clean-up callback. The items are secret references or file paths, depending on
// which vector of Runtime holds the entry. An entry can have an empty list, so the number of
// entries and the number of items are separate checks.
struct Handoff
{
    QList<QString> items;
    QString reason;
};

// One runtime over the state database file at `path`; a second one on the same file is the
// agent after a restart.
struct Runtime
{
    // Builds the service but does not initialize it, so a test can seed rows or call single steps
    // on the implementation first. The callbacks capture this; that stays valid because the
    // declared destructor and the unique_ptr member leave the class neither movable nor copyable.
    Runtime(const QString &path, InMemorySecureStore *secrets, SecureStoreMaintenanceQueue *maintenance = nullptr)
        : store(path)
    {
        // The store is opened before the session copies its path and is marked as open, so the
        // service starts with a session that agrees with the store it gets.
        EXPECT_TRUE(store.open());
        session.state_store_path = store.database_path();
        session.state_store_open = true;
        Service::Dependencies dependencies;
        dependencies.session_state = &session;
        dependencies.state_store = &store;
        dependencies.secure_store = secrets;
        dependencies.clock = clock;
        dependencies.clean_up_secrets = [this](QList<QString> refs, const QString &reason) {
            secret_handoffs.push_back({refs, reason});
        };
        // File hand-overs are always recorded, but forwarded only when a test passes a maintenance
        // queue. Without one the callback removes nothing, and a test sees just the request.
        dependencies.clean_up_files = [this, maintenance](QList<QString> paths, const QString &reason) {
            file_handoffs.push_back({paths, reason});
            if (maintenance != nullptr)
                maintenance->enqueue_file_removes(paths, reason);
        };
        service = std::make_unique<Service>(std::move(dependencies));
    }
    // The service goes first, while the store, the session and the hand-over vectors its callbacks
    // write to still exist. The member order gives the same result, since service is declared
    // last.
    ~Runtime() { service.reset(); }

    [[nodiscard]] Service::Impl &impl() const { return *service->impl(); }
    // A linear search by queue id. Null means the service holds no such row, which is itself an
    // expected result for rows of another product.
    [[nodiscard]] const Record *record(const QString &queue_id) const
    {
        for (const Record &record : service->queue_records()) {
            if (record.queue_id == queue_id)
                return &record;
        }
        return nullptr;
    }

    SqliteDesktopStateStore store;
    AgentSessionState session;
    std::shared_ptr<ManualRelayClock> clock = std::make_shared<ManualRelayClock>();
    std::vector<Handoff> secret_handoffs;
    std::vector<Handoff> file_handoffs;
    std::unique_ptr<Service> service;
};

// A minimal row in which the timestamps are fixed, so rows made here tie on creation time unless a
// test changes it. The transfer id is derived from the queue id, for example live-relay:send:held,
// which lets a test tell a kept id from a cleared one.
Record relay_row(const QString &queue_id, QueueState state, DesktopTransferQueueDirection direction
    = DesktopTransferQueueDirection::send)
{
    Record record;
    record.queue_id = queue_id;
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = direction;
    record.state = state;
    record.workspace_id = QStringLiteral("private");
    record.transfer_id = QStringLiteral("live-") + queue_id;
    record.created_at = 1'600'000'000;
    record.updated_at = 1'600'000'000;
    return record;
}

// Builds a bundle whose totals agree with its children: each child is 100 in size, so four
// children give a total of 400. Only a completed child counts as fully transferred; the others
// stand at 0. Ordinals run from 0 in list order and child ids are fresh on each call.
relay::RelayBundleSafeState bundle_state(const QList<relay::RelayTransferState> &children)
{
    relay::RelayBundleSafeState state;
    state.bundle_id = QStringLiteral("6f1c2b8e-3d7a-4c1e-9b2f-5a6d7e8f9012");
    state.workspace_id = QStringLiteral("private");
    state.max_concurrent_relay_streams = 2;
    int ordinal = 0;
    for (const relay::RelayTransferState child_state : children) {
        relay::RelayBundleChildSafeState child;
        child.ordinal = ordinal++;
        child.child_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        child.size = 100;
        child.bytes_transferred = child_state == relay::RelayTransferState::completed ? 100 : 0;
        child.state = child_state;
        state.total_size += child.size;
        state.children.append(child);
    }
    return state;
}

// Both secret references are derived from the id, so srv-gone gives vf_relay_session:srv-gone and
// vf_relay_ul_key:srv-gone. The clean-up tests rebuild the same strings to check what was handed
// over.
DesktopRelayResumeRecord resume_row(Direction direction, const QString &id, const QString &partial)
{
    DesktopRelayResumeRecord row;
    row.direction = direction;
    row.metadata.transfer_id = id;
    row.metadata.partial_path = partial;
    row.metadata.relay_session_token_ref = QStringLiteral("vf_relay_session:%1").arg(id);
    row.local_encryption_key_ref = QStringLiteral("vf_relay_ul_key:%1").arg(id);
    return row;
}

// Older versions wrote an archive manifest; the store of this version never does.
void mark_legacy_archive(const QString &database, const QString &resume_key, const QString &archive_path)
{
    // A fresh connection name matters because addDatabase replaces an existing connection of the
    // same name, which could take the connection away from a store that is still open.
    const QString name = QUuid::createUuid().toString();
    {
        // The inner scope destroys the query and the database handle before removeDatabase runs.
        // Qt requires this order: removing a connection that is still in use leaves its queries
        // invalid.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(database);
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        query.prepare(QStringLiteral(
            "update relay_resume_transfers set archive_manifest_json = ? where resume_key = ?"));
        query.addBindValue(QStringLiteral("{\"archive_path\":\"%1\"}").arg(archive_path));
        query.addBindValue(resume_key);
        ASSERT_TRUE(query.exec());
        // An update that matches nothing still succeeds in SQL. Requiring one changed row proves
        // that the resume record was saved earlier and that its key has the form direction:id, as
        // in send:srv-legacy.
        ASSERT_EQ(query.numRowsAffected(), 1);
    }
    QSqlDatabase::removeDatabase(name);
}

// Creates the missing parent folders first, since opening a file for writing does not create them.
void write_file(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("partial");
}

// Each case pairs a stored row with the state, message and transfer id expected after a restart.
// They are seeded into one file and restored together, so the cases also show that the rows do not
// disturb each other.
TEST(AgentRelayRestore, RestartRestoresEachRowByItsStateAndRetiresLegacyArchives)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.sqlite3"));
    InMemorySecureStore secrets;

    const relay::RelayBundleSafeState bundle = bundle_state({relay::RelayTransferState::completed,
        relay::RelayTransferState::failed, relay::RelayTransferState::transferring,
        relay::RelayTransferState::paused});
    // Checks the fixture before it is used. A bundle that could not be read back would also be
    // restored as queued, as the damaged rows below show, so a broken fixture would otherwise
    // surface only in the later child checks.
    ASSERT_TRUE(relay::relay_bundle_safe_state_from_json(relay::relay_bundle_safe_state_to_json(bundle)));
    // The state and message are those expected after the restore, not the stored ones. When
    // transfer_id_kept is false the restored row must have an empty transfer id, because the
    // transfer has to start or resume under a new one.
    struct Case
    {
        const char *name;
        Record row;
        QueueState state;
        QString message;
        bool transfer_id_kept;
    };
    std::vector<Case> cases;
    const auto add = [&cases](const char *name, Record row, QueueState state, const QString &message,
                         bool kept = false) { cases.push_back({name, std::move(row), state, message, kept}); };
    {
        // Interrupted work goes back to the queue, and the stale progress message is cleared along
        // with the transfer id.
        Record row = relay_row(QStringLiteral("relay:send:running"), QueueState::running);
        row.safe_error_message = QStringLiteral("Reconnecting.");
        add("running send", row, QueueState::queued, QString());
    }
    {
        // The user's pause outranks the running state, so the row is not queued again. It has no
        // message of its own and therefore gets the restart text; the next case shows that an
        // existing message is left alone.
        Record row = relay_row(QStringLiteral("relay:send:held"), QueueState::running);
        row.user_paused = true;
        add("running user-paused", row, QueueState::paused, QStringLiteral("Paused after app restart."));
    }
    {
        Record row = relay_row(QStringLiteral("relay:send:noted"), QueueState::paused);
        row.user_paused = true;
        row.safe_error_message = QStringLiteral("Held by you.");
        add("paused with message", row, QueueState::paused, QStringLiteral("Held by you."));
    }
    {
        // A failed row that has a resume id gets another go after a restart, even with a retry
        // count of 40. The next case differs in having no resume id, and there the failure, its
        // message and its transfer id all stay.
        Record row = relay_row(QStringLiteral("relay:send:srv-failed"), QueueState::failed);
        row.resume_id = QStringLiteral("srv-failed");
        row.retry_count = 40;
        row.safe_error_message = QStringLiteral("Network error.");
        add("failed with resume id", row, QueueState::queued, QString());
    }
    {
        Record row = relay_row(QStringLiteral("relay:send:failed-final"), QueueState::failed);
        row.safe_error_message = QStringLiteral("Network error.");
        add("failed without resume id", row, QueueState::failed, QStringLiteral("Network error."), true);
    }
    {
        // An archive object in the payload marks the row as a legacy transfer. It is cancelled
        // instead of queued, loses its message and keeps its transfer id.
        Record row = relay_row(QStringLiteral("relay:send:archive"), QueueState::running);
        row.payload_json = QStringLiteral("{\"archive\":{\"archive_path\":\"/nowhere/a.zip\"}}");
        row.safe_error_message = QStringLiteral("Uploading.");
        add("payload archive", row, QueueState::cancelled, QString(), true);
    }
    {
        // Nothing in this row itself points to an archive. It is recognized through its resume id,
        // which leads to the resume record that gets an archive manifest further down.
        Record row = relay_row(QStringLiteral("relay:send:srv-legacy"), QueueState::paused);
        row.resume_id = QStringLiteral("srv-legacy");
        add("legacy resume row", row, QueueState::cancelled, QString(), true);
    }
    {
        // The history_only flag wins over the archive marker: the row is neither retired nor
        // queued again, and even its running state stays as stored.
        Record row = relay_row(QStringLiteral("relay:send:history"), QueueState::running);
        row.payload_json = QStringLiteral("{\"archive\":{},\"history_only\":true}");
        add("history only", row, QueueState::running, QString(), true);
    }
    {
        // A finished row is left as it is although its payload has an archive object, so retiring
        // applies to unfinished work and not to past results.
        Record row = relay_row(QStringLiteral("relay:send:done"), QueueState::completed);
        row.payload_json = QStringLiteral("{\"archive\":{}}");
        row.completed_at = 1'600'000'100;
        add("completed archive", row, QueueState::completed, QString(), true);
    }

    Record bundle_row = relay_row(QStringLiteral("relay:bundle:send:one"), QueueState::running);
    bundle_row.payload_json = compact_json(QJsonObject{{QStringLiteral("bundle"), true},
        {QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(bundle)}});
    // A row of another product in the same table. The relay service must not pick it up, which is
    // checked below by looking for it and expecting null.
    Record vault_row = relay_row(QStringLiteral("vault:upload:one"), QueueState::running);
    vault_row.product = DesktopTransferQueueProduct::vault;
    vault_row.direction = DesktopTransferQueueDirection::upload;
    {
        // The seeding store lives only in this scope, so it is gone before the manifest is written
        // through a second connection and before the runtime opens the file.
        SqliteDesktopStateStore seed(path);
        ASSERT_TRUE(seed.open());
        for (const Case &c : cases)
            ASSERT_TRUE(seed.save_transfer_queue_record(c.row)) << c.name;
        ASSERT_TRUE(seed.save_transfer_queue_record(bundle_row));
        ASSERT_TRUE(seed.save_transfer_queue_record(vault_row));
        ASSERT_TRUE(seed.save_relay_resume_record(resume_row(Direction::send, QStringLiteral("srv-legacy"), {})));
    }
    // This has to follow the seeding, because it updates the resume record saved there and creates
    // none itself.
    mark_legacy_archive(path, QStringLiteral("send:srv-legacy"), dir.filePath(QStringLiteral("old.zip")));

    Runtime restarted(path, &secrets);
    restarted.service->initialize();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Record *record = restarted.record(c.row.queue_id);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->state, c.state);
        EXPECT_EQ(record->safe_error_message, c.message);
        EXPECT_EQ(record->transfer_id, c.transfer_id_kept ? c.row.transfer_id : QString());
        // What memory holds is what the file holds.
        const auto stored = restarted.store.transfer_queue_record(c.row.queue_id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->state, c.state);
    }
    // The row was created at 1,600,000,000, so a completion stamp 100,000,000 seconds later cannot
    // have been copied from the stored row; it is set when the row is retired.
    EXPECT_EQ(restarted.record(QStringLiteral("relay:send:archive"))->completed_at, 1'700'000'000);
    EXPECT_EQ(restarted.record(QStringLiteral("vault:upload:one")), nullptr);
    // Retired archives wait for the next scheduling pass to hand over their passes.
    QStringList deferred;
    // Only the two rows this restore cancelled are listed. The ids are sorted before the
    // comparison, so the order of the list is not part of what is tested.
    for (const Record &record : restarted.impl().restored_cancelled_records)
        deferred.append(record.queue_id);
    deferred.sort();
    EXPECT_EQ(deferred, (QStringList{QStringLiteral("relay:send:archive"), QStringLiteral("relay:send:srv-legacy")}));

    const Record *restored_bundle = restarted.record(bundle_row.queue_id);
    ASSERT_NE(restored_bundle, nullptr);
    EXPECT_EQ(restored_bundle->state, QueueState::queued);
    // The seeded transfer id was live-relay:bundle:send:one. A bundle takes its bundle id as
    // transfer id instead of being cleared as a single interrupted send is.
    EXPECT_EQ(restored_bundle->transfer_id, bundle.bundle_id);
    const auto children = relay::relay_bundle_safe_state_from_json(
        json_object_from_compact(restored_bundle->payload_json).value(QStringLiteral("bundle_safe_state")).toObject());
    ASSERT_TRUE(children);
    QList<relay::RelayTransferState> states;
    for (const auto &child : children->children)
        states.append(child.state);
    // Children that reached an end, completed or failed, keep their state. The transferring and
    // the paused child both go back to queued, and the order of the children is unchanged.
    EXPECT_EQ(states, (QList<relay::RelayTransferState>{relay::RelayTransferState::completed,
                          relay::RelayTransferState::failed, relay::RelayTransferState::queued,
                          relay::RelayTransferState::queued}));

    // One row reloaded by its queue id: the resume rows no longer make it a legacy archive.
    ASSERT_TRUE(restarted.store.save_relay_resume_record(resume_row(Direction::send, QStringLiteral("srv-later"), {})));
    mark_legacy_archive(path, QStringLiteral("send:srv-later"), dir.filePath(QStringLiteral("later.zip")));
    Record single = relay_row(QStringLiteral("relay:send:srv-later"), QueueState::running);
    single.resume_id = QStringLiteral("srv-later");
    ASSERT_TRUE(restarted.store.save_transfer_queue_record(single));
    // A non-empty queue id restores just that row, while an empty one, as used for the long
    // history below, restores the whole queue. The set-up mirrors srv-legacy, yet the expected
    // state is queued and not cancelled.
    restarted.impl().restore_relay_queue_records(QStringLiteral("relay:send:srv-later"));
    ASSERT_NE(restarted.record(single.queue_id), nullptr);
    EXPECT_EQ(restarted.record(single.queue_id)->state, QueueState::queued);
}

// Rows of one creation second come back in the order they were stored, a row that was running
// or retrying at the stop first; an older row keeps its place ahead of them all.
TEST(AgentRelayRestore, WithinOneSecondInterruptedRowsComeFirstThenTheStoredOrder)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.sqlite3"));
    InMemorySecureStore secrets;
    Record older = relay_row(QStringLiteral("relay:send:m-older"), QueueState::queued);
    // One second earlier is enough to put this row first, although it is stored fourth.
    older.created_at -= 1;
    // Queue ids are random: these sort against the stored order on purpose.
    const std::vector<Record> stored{
        relay_row(QStringLiteral("relay:send:z-queued-first"), QueueState::queued),
        relay_row(QStringLiteral("relay:send:y-running"), QueueState::running),
        relay_row(QStringLiteral("relay:send:a-queued-second"), QueueState::queued),
        older,
        relay_row(QStringLiteral("relay:send:b-retrying"), QueueState::retrying),
    };
    {
        SqliteDesktopStateStore seed(path);
        ASSERT_TRUE(seed.open());
        for (const Record &row : stored)
            ASSERT_TRUE(seed.save_transfer_queue_record(row));
        // Rewriting a row keeps its stored place.
        ASSERT_TRUE(seed.save_transfer_queue_record(stored.front()));
    }
    Runtime restarted(path, &secrets);
    restarted.service->initialize();
    // The older row leads by its creation time. Then come y-running and b-retrying, the
    // interrupted ones, in stored order, and after them the two queued rows in stored order.
    // Sorting by id would put a-queued-second first, so a fallback to ids cannot pass.
    const QList<QString> expected{QStringLiteral("relay:send:m-older"), QStringLiteral("relay:send:y-running"),
        QStringLiteral("relay:send:b-retrying"), QStringLiteral("relay:send:z-queued-first"),
        QStringLiteral("relay:send:a-queued-second")};
    EXPECT_EQ(restarted.impl().state.relay_send_order, expected);
    QList<QString> records;
    for (const Record &record : restarted.service->queue_records()) {
        records.append(record.queue_id);
        // After the restore all rows are queued, so the state no longer shows which were
        // interrupted. The order therefore has to be worked out from the states as they were
        // stored.
        EXPECT_EQ(record.state, QueueState::queued) << record.queue_id.toStdString();
    }
    EXPECT_EQ(records, expected);
}

// Rows an older or damaged file holds are restored as plain interrupted work: nothing is
// dropped, retired or rewritten beyond the restart's own state change.
TEST(AgentRelayRestore, DamagedRowsAreKeptAsTheyWere)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.sqlite3"));
    // One kind of damage per case, either in the payload text or in the stored state text. The
    // loops below number the rows in the order of this table, so case 0 is damaged-0 and so on.
    struct Case
    {
        const char *name;
        QString payload;
        QString stored_state; // written over the saved state text when not empty
        QueueState restored;
    };
    const std::vector<Case> cases = {
        { "payload not json", QStringLiteral("{\"file\":"), QString(), QueueState::queued },
        { "payload an array", QStringLiteral("[1,2]"), QString(), QueueState::queued },
        { "payload a string", QStringLiteral("\"archive\""), QString(), QueueState::queued },
        { "bundle without a readable state", QStringLiteral("{\"bundle\":true,\"bundle_safe_state\":\"x\"}"),
            QString(), QueueState::queued },
        { "unknown state", QStringLiteral("{}"), QStringLiteral("exploded"), QueueState::queued },
        { "blank state", QStringLiteral("{}"), QStringLiteral(" "), QueueState::queued },
    };
    {
        SqliteDesktopStateStore seed(path);
        ASSERT_TRUE(seed.open());
        int n = 0;
        for (const Case &c : cases) {
            // Rows are first saved as running through the normal store. The cases without a
            // replacement state thus test an ordinary interrupted row whose payload alone is
            // unusable.
            Record row = relay_row(QStringLiteral("relay:send:damaged-%1").arg(n++), QueueState::running);
            row.payload_json = c.payload;
            ASSERT_TRUE(seed.save_transfer_queue_record(row)) << c.name;
        }
    }
    {
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path);
            ASSERT_TRUE(db.open());
            int n = 0;
            for (const Case &c : cases) {
                // The counter advances before the skip, so the ids stay in step with the table
                // even though most cases need no change here.
                const QString queue_id = QStringLiteral("relay:send:damaged-%1").arg(n++);
                if (c.stored_state.isEmpty())
                    continue;
                QSqlQuery query(db);
                // The store takes its state as an enum value, which cannot express a text such as
                // exploded. Writing the column directly is what puts an unknown or blank state
                // into the file.
                query.prepare(QStringLiteral("update transfer_queue set state = ? where queue_id = ?"));
                query.addBindValue(c.stored_state);
                query.addBindValue(queue_id);
                ASSERT_TRUE(query.exec());
                ASSERT_EQ(query.numRowsAffected(), 1);
            }
        }
        QSqlDatabase::removeDatabase(name);
    }

    InMemorySecureStore secrets;
    Runtime restarted(path, &secrets);
    restarted.service->initialize();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString queue_id = QStringLiteral("relay:send:damaged-%1").arg(n++);
        const Record *record = restarted.record(queue_id);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->state, c.restored);
        const auto stored = restarted.store.transfer_queue_record(queue_id);
        ASSERT_TRUE(stored);
        // The state in the file is updated to match memory, while the payload must come back
        // character for character, even where it is not valid JSON. A restore that parsed and
        // wrote it again would lose what it could not read.
        EXPECT_EQ(stored->state, c.restored);
        EXPECT_EQ(stored->payload_json, c.payload) << "the stored payload is never rewritten";
    }
    EXPECT_TRUE(restarted.impl().restored_cancelled_records.empty());
    // A hand-over call with an empty list is acceptable here; what must not happen is that a
    // damaged row leads to any secret or file being given up for removal.
    for (const Handoff &handoff : restarted.secret_handoffs)
        EXPECT_TRUE(handoff.items.isEmpty()) << handoff.reason.toStdString() << " " << handoff.items.join(',').toStdString();
    for (const Handoff &handoff : restarted.file_handoffs)
        EXPECT_TRUE(handoff.items.isEmpty()) << handoff.reason.toStdString() << " " << handoff.items.join(',').toStdString();
}

// Calls the retirement step directly, without initializing the service, so that the row in the
// file can be changed between reading it and retiring it.
TEST(AgentRelayRestore, LegacyRetirementRetriesOnceAgainstAStoredRowThatMovedOn)
{
    QTemporaryDir dir;
    Runtime runtime(dir.filePath(QStringLiteral("state.sqlite3")), nullptr);
    Record row = relay_row(QStringLiteral("relay:send:legacy"), QueueState::running);
    row.payload_json = QStringLiteral("{\"archive\":{}}");
    ASSERT_TRUE(runtime.store.save_transfer_queue_record(row));
    // This copy plays the part of what a restore has read. It becomes outdated as soon as the
    // moved row is saved below.
    const auto stored = runtime.store.transfer_queue_record(row.queue_id);
    ASSERT_TRUE(stored);

    // A worker moved the row on (same admission): retired against the stored version.
    Record moved = *stored;
    moved.state = QueueState::retrying;
    moved.retry_count = 2;
    ASSERT_TRUE(runtime.store.save_transfer_queue_record(moved));
    // The argument is the outdated copy, yet the call succeeds, and the retry count of 2 checked
    // below exists only in the moved row. So the cancellation is applied on top of the newer
    // stored row and does not overwrite it with the old one.
    EXPECT_TRUE(runtime.impl().retire_legacy_relay_archive(*stored));
    const auto retired = runtime.store.transfer_queue_record(row.queue_id);
    ASSERT_TRUE(retired);
    EXPECT_EQ(retired->state, QueueState::cancelled);
    EXPECT_EQ(retired->retry_count, 2);

    // Already cancelled: left as it is.
    EXPECT_FALSE(runtime.impl().retire_legacy_relay_archive(*retired));

    // A row whose payload changed is another transfer: nothing is written.
    Record other = relay_row(QStringLiteral("relay:send:other"), QueueState::running);
    other.payload_json = QStringLiteral("{\"archive\":{}}");
    ASSERT_TRUE(runtime.store.save_transfer_queue_record(other));
    const auto before = runtime.store.transfer_queue_record(other.queue_id);
    Record changed = *before;
    changed.payload_json = QStringLiteral("{\"archive\":{},\"note\":1}");
    ASSERT_TRUE(runtime.store.save_transfer_queue_record(changed));
    // Here the newer row differs in its payload and not just in its progress. The call reports
    // false and the stored row is still running, so the state of a different transfer is never
    // taken over.
    EXPECT_FALSE(runtime.impl().retire_legacy_relay_archive(*before));
    EXPECT_EQ(runtime.store.transfer_queue_record(other.queue_id)->state, QueueState::running);
}

// Runs the start-up clean-up against real files: orphans, files still in use, names that do not
// match, links and files outside the managed folders. Removal goes through a real maintenance
// queue, so the test sees the files go and not only the request.
TEST(AgentRelayRestore, StartupSweepRemovesOrphansThroughTheMaintenanceQueueAndKeepsLiveFiles)
{
    QTemporaryDir dir;
    QTemporaryDir data_home;
    QTemporaryDir outside;
    // Has to be set before the application folder is looked up, since that folder depends on it.
    // The check on app_downloads below confirms that the files land in the temporary folder and
    // not in the data of whoever runs the test.
    qputenv("XDG_DATA_HOME", data_home.path().toUtf8());
    const QString path = dir.filePath(QStringLiteral("state.sqlite3"));
    const QString downloads = dir.filePath(QStringLiteral("relay-downloads"));
    const QString archives = dir.filePath(QStringLiteral("relay-archives"));
    const QString app_downloads = relay_application_artifact_root(QStringLiteral("relay-downloads"));
    ASSERT_TRUE(app_downloads.startsWith(QDir::cleanPath(data_home.path())));

    const QString orphan = downloads + QStringLiteral("/film.mkv.vfrelay-0123456789abcdef.part");
    // This partial belongs to a paused receive that is still in the queue. It has the same name
    // pattern as the orphan, so only the live row protects it.
    const QString paused_partial = downloads + QStringLiteral("/kept.bin.vfrelay-aaaaaaaaaaaaaaaa.part");
    const QString gone_partial = downloads + QStringLiteral("/gone.bin.vfrelay-bbbbbbbbbbbbbbbb.part");
    // The suffix of partials is matched by case, so this file stays, whereas old.ZIP in the
    // archive folder is removed despite its capitals.
    const QString upper = downloads + QStringLiteral("/upper.bin.vfrelay-cccccccccccccccc.PART");
    const QString unmatched = downloads + QStringLiteral("/plain.part");
    const QString target = outside.filePath(QStringLiteral("users-own.vfrelay-1.part"));
    // The link has a matching name inside the managed folder but points to a file outside it.
    // Neither the link nor its target may be removed.
    const QString link = downloads + QStringLiteral("/link.vfrelay-dddddddddddddddd.part");
    const QString old_zip = archives + QStringLiteral("/old.ZIP");
    const QString deeper_zip = archives + QStringLiteral("/nested/deeper.zip");
    const QString app_partial = app_downloads + QStringLiteral("/app.bin.vfrelay-eeeeeeeeeeeeeeee.part");
    // A resume record names this file, but it lies outside the managed folders. The record and its
    // secrets are dropped while the file stays.
    const QString foreign = outside.filePath(QStringLiteral("foreign.bin.vfrelay-ffffffffffffffff.part"));
    for (const QString &file : {orphan, paused_partial, gone_partial, upper, unmatched, target, old_zip,
             deeper_zip, app_partial, foreign})
        write_file(file);
    ASSERT_TRUE(QFile::link(target, link));

    {
        SqliteDesktopStateStore seed(path);
        ASSERT_TRUE(seed.open());
        Record paused = relay_row(QStringLiteral("relay:receive:srv-kept"), QueueState::paused,
            DesktopTransferQueueDirection::receive);
        paused.user_paused = true;
        ASSERT_TRUE(seed.save_transfer_queue_record(paused));
        // This record has a matching queue row and must survive. The three send records after it
        // have none, which makes them leftovers whose secrets and records are cleaned up.
        ASSERT_TRUE(seed.save_relay_resume_record(resume_row(Direction::receive, QStringLiteral("srv-kept"), paused_partial)));
        ASSERT_TRUE(seed.save_relay_resume_record(resume_row(Direction::send, QStringLiteral("srv-gone"), gone_partial)));
        ASSERT_TRUE(seed.save_relay_resume_record(resume_row(Direction::send, QStringLiteral("srv-app"), app_partial)));
        ASSERT_TRUE(seed.save_relay_resume_record(resume_row(Direction::send, QStringLiteral("srv-foreign"), foreign)));
    }

    InMemorySecureStore secrets;
    // Declared before the runtime, so it outlives the service whose callback holds a plain pointer
    // to it. It is also started first, since initialize already hands over files.
    SecureStoreMaintenanceQueue maintenance(
        [] { return std::make_unique<InMemorySecureStore>(); }, nullptr);
    ASSERT_TRUE(maintenance.start());
    Runtime runtime(path, &secrets, &maintenance);
    runtime.service->initialize();

    // Removal happens in the background, so the test waits for it. An idle queue already shows
    // nothing pending and nothing active; asking for a completed count above zero keeps the wait
    // from ending before any work was done.
    ASSERT_TRUE(vf::test_support::wait_until([&maintenance] {
        const auto snapshot = maintenance.snapshot();
        return snapshot.pending_file_removes == 0 && snapshot.active_file_remove_batches == 0
            && snapshot.completed_file_removes > 0;
    }));
    maintenance.stop(5000);
    qunsetenv("XDG_DATA_HOME");

    for (const QString &removed : {orphan, gone_partial, old_zip, app_partial})
        EXPECT_FALSE(QFileInfo::exists(removed)) << removed.toStdString();
    for (const QString &kept : {paused_partial, upper, unmatched, target, deeper_zip, foreign})
        EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();
    // QFileInfo::exists follows a link and would report on the target. Asking whether the path is
    // a symbolic link checks the link itself.
    EXPECT_TRUE(QFileInfo(link).isSymLink());

    // Orphans and files from stale resume records arrive in one batch. The size is asserted first
    // because front() on an empty vector is undefined.
    ASSERT_EQ(runtime.file_handoffs.size(), 1u);
    EXPECT_EQ(runtime.file_handoffs.front().reason, QStringLiteral("relay-startup-artifact-cleanup"));
    EXPECT_FALSE(runtime.file_handoffs.front().items.contains(link));
    ASSERT_EQ(runtime.secret_handoffs.size(), 1u);
    EXPECT_EQ(runtime.secret_handoffs.front().reason, QStringLiteral("relay-startup-resume-cleanup"));
    const QList<QString> doomed_secrets = runtime.secret_handoffs.front().items;
    for (const QString &id : {QStringLiteral("srv-gone"), QStringLiteral("srv-app"), QStringLiteral("srv-foreign")}) {
        // The first reference, with the direction in it, is not stored in the resume record; it is
        // derived during clean-up. The other two are those that resume_row put there. A leftover
        // id thus gives up three references.
        EXPECT_TRUE(doomed_secrets.contains(QStringLiteral("vf_relay_session:send:%1").arg(id)));
        EXPECT_TRUE(doomed_secrets.contains(QStringLiteral("vf_relay_session:%1").arg(id)));
        EXPECT_TRUE(doomed_secrets.contains(QStringLiteral("vf_relay_ul_key:%1").arg(id)));
        EXPECT_FALSE(runtime.store.relay_resume_record(Direction::send, id));
    }
    EXPECT_FALSE(doomed_secrets.contains(QStringLiteral("vf_relay_session:srv-kept")));
    EXPECT_TRUE(runtime.store.relay_resume_record(Direction::receive, QStringLiteral("srv-kept")));
}

// Checks the path rules without the service: which paths count as managed partials or legacy
// archives, how lists of them are kept, and when a destination partial may be derived from a queue
// row.
TEST(AgentRelayArtifacts, ManagedPathRules)
{
    QTemporaryDir dir;
    QTemporaryDir data_home;
    qputenv("XDG_DATA_HOME", data_home.path().toUtf8());
    const QString state = dir.filePath(QStringLiteral("state.sqlite3"));
    const QString downloads = dir.filePath(QStringLiteral("relay-downloads"));
    const QString archives = dir.filePath(QStringLiteral("relay-archives"));
    const QString app_downloads = relay_application_artifact_root(QStringLiteral("relay-downloads"));
    QDir().mkpath(downloads + QStringLiteral("/a/b"));
    write_file(archives + QStringLiteral("/upper.ZIP"));
    write_file(archives + QStringLiteral("/nested/deeper.zip"));
    write_file(dir.filePath(QStringLiteral("elsewhere.zip")));
    QDir().mkpath(dir.filePath(QStringLiteral("real")));
    // The link sits inside the managed folder and leads out of it, so a comparison of path
    // prefixes alone would accept anything below it.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("real")), downloads + QStringLiteral("/linked")));
    ASSERT_TRUE(QFile::link(archives + QStringLiteral("/upper.ZIP"), archives + QStringLiteral("/link.zip")));

    // A partial may lie several folders deep and need not exist, as two-deep.part shows. Being
    // next to the state file is not enough, and neither is a path that starts in the managed
    // folder but leaves it through a parent step or a link. The suffix must be lower case, and a
    // blank path is not managed.
    const struct
    {
        QString path;
        bool managed;
    } partials[] = {
        {downloads + QStringLiteral("/a/b/two-deep.part"), true},
        {dir.filePath(QStringLiteral("beside-state.part")), false},
        {downloads + QStringLiteral("/CAPS.PART"), false},
        {app_downloads + QStringLiteral("/app.part"), true},
        {downloads + QStringLiteral("/../escape.part"), false},
        {downloads + QStringLiteral("/linked/through-link.part"), false},
        {QStringLiteral("   "), false},
    };
    for (const auto &c : partials)
        EXPECT_EQ(relay_managed_artifact_path(c.path, state, QStringLiteral("relay-downloads"), QStringLiteral(".part")),
            c.managed)
            << c.path.toStdString();

    // Archives follow stricter rules than partials: the file must exist, lie directly in the
    // archive folder and not be a link. The suffix, however, may be in capitals.
    const struct
    {
        QString path;
        bool managed;
    } zips[] = {
        {archives + QStringLiteral("/upper.ZIP"), true},
        {archives + QStringLiteral("/nested/deeper.zip"), false},
        {archives + QStringLiteral("/link.zip"), false},
        {archives + QStringLiteral("/missing.zip"), false},
        {dir.filePath(QStringLiteral("elsewhere.zip")), false},
    };
    for (const auto &c : zips)
        EXPECT_EQ(relay_managed_legacy_zip(c.path, state), c.managed) << c.path.toStdString();

    QList<QString> list;
    append_relay_managed_artifact_path(&list, state, downloads + QStringLiteral("/x.part"));
    // The doubled slash, the dot step and the trailing space all disappear when the path is
    // cleaned, so this is the same entry as the one before and is not added twice.
    append_relay_managed_artifact_path(&list, state, downloads + QStringLiteral("//./x.part "));
    append_relay_managed_artifact_path(&list, state, archives + QStringLiteral("/upper.ZIP"));
    append_relay_managed_artifact_path(&list, state, dir.filePath(QStringLiteral("elsewhere.zip")));
    // A null list is accepted and ignored; the call must simply return.
    append_relay_managed_artifact_path(nullptr, state, downloads + QStringLiteral("/x.part"));
    EXPECT_EQ(list, (QList<QString>{downloads + QStringLiteral("/x.part"), archives + QStringLiteral("/upper.ZIP")}));
    // Appended directly to get past the duplicate check, so the list holds x.part twice. The
    // removal below has to drop both and leave only the archive.
    list.append(downloads + QStringLiteral("/x.part"));
    remove_relay_artifact_path(&list, downloads + QStringLiteral("/x.part"));
    EXPECT_EQ(list, (QList<QString>{archives + QStringLiteral("/upper.ZIP")}));

    // The destination partial is the derived one or nothing.
    const QString output = dir.filePath(QStringLiteral("movie.mkv"));
    Record receive = relay_row(QStringLiteral("relay:receive:srv-1"), QueueState::running,
        DesktopTransferQueueDirection::receive);
    // The expected name is computed from the output path and the queue id with the same function
    // the client uses. Only a stored partial_path equal to it is accepted, so a payload cannot
    // direct the clean-up at some other file.
    const QString derived = relay::relay_partial_download_path(output, receive.queue_id, QString());
    receive.payload_json = compact_json(QJsonObject{{QStringLiteral("output_path"), output},
        {QStringLiteral("partial_path"), derived}});
    EXPECT_EQ(relay_queue_destination_partial(receive), QDir::cleanPath(derived));
    Record elsewhere = receive;
    // The output path is unchanged and only the partial path differs, so the result is empty: a
    // mismatch is not replaced by the derived path.
    elsewhere.payload_json = compact_json(QJsonObject{{QStringLiteral("output_path"), output},
        {QStringLiteral("partial_path"), dir.filePath(QStringLiteral("users-own.part"))}});
    EXPECT_EQ(relay_queue_destination_partial(elsewhere), QString());
    // Bundles and sends yield no destination partial, even though the payloads here hold a partial
    // path that would be accepted for a single receive.
    Record bundle = receive;
    bundle.payload_json = compact_json(QJsonObject{{QStringLiteral("output_path"), output},
        {QStringLiteral("partial_path"), derived}, {QStringLiteral("bundle"), true}});
    EXPECT_EQ(relay_queue_destination_partial(bundle), QString());
    Record send = receive;
    send.direction = DesktopTransferQueueDirection::send;
    EXPECT_EQ(relay_queue_destination_partial(send), QString());
    qunsetenv("XDG_DATA_HOME");
}

TEST(AgentRelayArtifacts, ResumeCleanupQueuesSecretsAndFilesOncePerId)
{
    QTemporaryDir dir;
    InMemorySecureStore secrets;
    Runtime runtime(dir.filePath(QStringLiteral("state.sqlite3")), &secrets);
    // The file is never created. The hand-over is still expected, because it depends on the path
    // being managed and not on the file being there.
    const QString partial = dir.filePath(QStringLiteral("relay-downloads/child.vfrelay-1.part"));
    ASSERT_TRUE(runtime.store.save_relay_resume_record(resume_row(Direction::send, QStringLiteral("srv-child"), partial)));

    // A blank id counts as nothing to do: the call reports success and no callback runs.
    EXPECT_TRUE(runtime.impl().cleanup_relay_resume_persistence(Direction::send, QStringLiteral("  ")));
    EXPECT_TRUE(runtime.secret_handoffs.empty());

    // After trimming, the three ids are one and the same. Exactly one hand-over of secrets and one
    // of files shows that duplicates are dropped before the clean-up and not after it.
    runtime.impl().remove_bundle_child_legacy_resume_records(Direction::send, QStringLiteral("srv-child"),
        QStringLiteral(" srv-child "), QStringLiteral("srv-child"));
    ASSERT_EQ(runtime.secret_handoffs.size(), 1u);
    EXPECT_EQ(runtime.secret_handoffs.front().reason, QStringLiteral("relay-resume-cleanup"));
    EXPECT_EQ(runtime.secret_handoffs.front().items,
        (QList<QString>{QStringLiteral("vf_relay_session:send:srv-child"), QStringLiteral("vf_relay_session:srv-child"),
            QStringLiteral("vf_relay_ul_key:srv-child")}));
    ASSERT_EQ(runtime.file_handoffs.size(), 1u);
    EXPECT_EQ(runtime.file_handoffs.front().reason, QStringLiteral("relay-terminal-artifact-cleanup"));
    EXPECT_EQ(runtime.file_handoffs.front().items, (QList<QString>{QDir::cleanPath(partial)}));
    EXPECT_FALSE(runtime.store.relay_resume_record(Direction::send, QStringLiteral("srv-child")));

    // With no usable id the number of hand-overs stays at 1, so the call does not produce an entry
    // with an empty list either.
    runtime.impl().remove_bundle_child_legacy_resume_records(Direction::send, {}, {}, {});
    EXPECT_EQ(runtime.secret_handoffs.size(), 1u);
}

// A long history of finished rows, a few rows an older id or a shared destination makes
// duplicates, and rows the stop cut short, as a start-up restore finds them.
std::vector<Record> long_history(int rows)
{
    // The input is fully determined by the number of rows, which must be large enough to keep the
    // special positions apart. With 300 rows it returns 310: four added under older ids, two
    // second admissions and four receives that share two destinations.
    std::vector<Record> stored;
    const auto output = [](const QString &name) {
        return compact_json(QJsonObject{{QStringLiteral("output_path"), QStringLiteral("/home/u/Downloads/") + name}});
    };
    for (int i = 0; i < rows; ++i) {
        const QString id = QString::number(i);
        Record row = relay_row(QStringLiteral("relay:receive:h-") + id, QueueState::completed, DesktopTransferQueueDirection::receive);
        row.resume_id = QStringLiteral("h-") + id;
        // The integer division gives two neighbouring rows the same creation second, so the
        // restore also has to settle ties throughout the history.
        row.created_at = 1'600'000'000 + i / 2;
        row.updated_at = row.created_at;
        row.completed_at = row.created_at + 60;
        row.payload_json = output(QStringLiteral("file-%1.bin").arg(i));
        if (i % 50 == 7) {
            // Rows 7, 57, 107 and so on become cancelled sends without a payload, and rows 13, 63,
            // 113 and so on become failed receives. The positions picked for duplicates below fall
            // on neither kind for 300 or 3000 rows.
            row.queue_id = QStringLiteral("relay:send:s-") + id;
            row.direction = DesktopTransferQueueDirection::send;
            row.state = QueueState::cancelled;
            row.resume_id = QStringLiteral("s-") + id;
            row.payload_json.clear();
        } else if (i % 50 == 13) {
            row.state = QueueState::failed;
            row.completed_at = 0;
        }
        stored.push_back(row);
    }
    // Older ids of rows in the history: each collapses into the row under the canonical id. The
    // last rows restored are plain ones, so no late collapse rebuilds what they left.
    for (const int of : {1, rows / 3, rows / 2, rows - 20}) {
        // With 300 rows the copies are of rows 1, 100, 150 and 280. Each keeps the resume id of
        // its original and is stamped 6 seconds later than it, so the older id carries the more
        // recent data and its transfer id is the one expected after the merge.
        Record legacy = stored[std::size_t(of)];
        legacy.queue_id = QStringLiteral("legacy-row-%1").arg(of);
        legacy.transfer_id = QStringLiteral("live-legacy-%1").arg(of);
        legacy.created_at += 1;
        legacy.updated_at = legacy.created_at + 5;
        legacy.display_name = QStringLiteral("named by the older id");
        stored.push_back(legacy);
    }
    // A second admitted row for a transfer of the history: one of the two stays.
    for (const int of : {rows / 5, (4 * rows) / 5}) {
        Record again = stored[std::size_t(of)];
        // A name-based UUID gives the same id for the same position each time, so the row looks
        // like one with a generated id while the input stays reproducible.
        again.queue_id = QStringLiteral("relay:")
            + QUuid::createUuidV5(QUuid(), QStringLiteral("again-%1").arg(of)).toString(QUuid::WithoutBraces);
        again.transfer_id = QStringLiteral("live-again-%1").arg(of);
        // One second older than the row it duplicates, the reverse of the legacy copies above, so
        // both directions of the comparison occur.
        again.updated_at -= 1;
        stored.push_back(again);
    }
    // Two receives into one destination are one transfer; a running row comes back queued.
    for (const int at : {rows / 4, rows / 4 + 1, (3 * rows) / 4, (3 * rows) / 4 + 2}) {
        Record row = relay_row(QStringLiteral("relay:receive:q-%1").arg(at), at % 2 == 0 ? QueueState::running : QueueState::queued,
            DesktopTransferQueueDirection::receive);
        row.resume_id = QStringLiteral("q-%1").arg(at);
        row.created_at = 1'600'000'000 + at / 2;
        // With 300 rows, positions 75 and 76 write to shared-1.bin, and 225 and 227 to
        // shared-2.bin. Their resume ids differ, so the common output path is what makes them
        // duplicates.
        row.payload_json = output(QStringLiteral("shared-%1.bin").arg(at < rows / 2 ? 1 : 2));
        stored.push_back(row);
    }
    return stored;
}

// Everything a restore leaves behind that can be compared: the rows in memory and in the file, the
// order and lookup tables, the notices sent to the window, and the counts of expensive steps. Two
// restores of the same input can be checked against each other field by field.
struct RestoredOutcome
{
    std::vector<Record> memory;
    std::vector<Record> stored;
    QList<QString> send_order;
    QHash<QString, QString> by_transfer;
    QHash<QString, QString> by_resume_key;
    QStringList window; // what the window was told, in order
    QStringList cancelled;
    std::uint64_t dedupes = 0;
    std::uint64_t rebuilds = 0;
    qint64 restore_ms = 0;
};

RestoredOutcome restore_history(const std::vector<Record> &rows, bool one_pass)
{
    QTemporaryDir dir;
    InMemorySecureStore secrets;
    Runtime runtime(dir.filePath(QStringLiteral("state.sqlite3")), &secrets);
    EXPECT_TRUE(runtime.store.save_transfer_queue_records(rows));
    Service::Impl &impl = runtime.impl();
    RestoredOutcome outcome;
    // Both callbacks write into one list, so the order between changed and removed notices is
    // recorded as well. They are set before the restore, since notices sent earlier would be lost.
    impl.on_relay_queue_changed = [&outcome](const Record &record) {
        outcome.window.append(QStringLiteral("changed ") + record.queue_id);
    };
    impl.on_relay_queue_removed = [&outcome](const QString &queue_id) {
        outcome.window.append(QStringLiteral("removed ") + queue_id);
    };
    impl.restore_in_one_pass = one_pass;
    // The counters run on across restores, so the work of this one is the difference between the
    // readings before and after it.
    const std::uint64_t dedupes = desktop_relay_transfer_queue_dedupe_count();
    const std::uint64_t rebuilds = relay_queue_index_rebuild_count();
    QElapsedTimer timer;
    timer.start();
    // Calls the restore alone and not initialize, so the timing and the counts do not include the
    // other start-up steps. The empty id asks for the whole queue.
    impl.restore_relay_queue_records(QString());
    outcome.restore_ms = timer.elapsed();
    outcome.dedupes = desktop_relay_transfer_queue_dedupe_count() - dedupes;
    outcome.rebuilds = relay_queue_index_rebuild_count() - rebuilds;
    outcome.memory = runtime.service->queue_records();
    outcome.stored = runtime.store.transfer_queue_records();
    outcome.send_order = impl.state.relay_send_order;
    outcome.by_transfer = impl.state.relay_queue_ids_by_transfer;
    outcome.by_resume_key = impl.state.relay_queue_ids_by_resume_key;
    for (const Record &record : impl.restored_cancelled_records)
        outcome.cancelled.append(record.queue_id);
    return outcome;
}

void expect_same_rows(const std::vector<Record> &actual, const std::vector<Record> &expected)
{
    // The loop reads both vectors by the same index, so unequal sizes must stop the helper here.
    // In a void helper ASSERT leaves only the helper; the calling test goes on with its remaining
    // checks.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(expected[i].queue_id.toStdString());
        EXPECT_TRUE(desktop_transfer_queue_record_semantically_equal(actual[i], expected[i]));
        // The time stamp is compared separately, so the two ways of restoring must also agree on
        // when a row was last changed.
        EXPECT_EQ(actual[i].updated_at, expected[i].updated_at);
    }
}

// Each restored row rebuilt the indexes and collapsed every row restored before it, so an agent
// with a long history started in quadratic time. Landing them together changes nothing else.
TEST(AgentRelayRestore, ALongHistoryRestoresInOnePassWithTheOutcomeOfRowByRow)
{
    // The figures are only printed. The checks below rely on counted steps instead of elapsed
    // time, so they do not depend on the speed of the machine.
    const auto restore_figure = [](const RestoredOutcome &outcome) {
        return QStringLiteral("%1 ms, %2 de-duplications, %3 index rebuilds")
            .arg(outcome.restore_ms).arg(outcome.dedupes).arg(outcome.rebuilds).toStdString();
    };
    // Keeps the outcome for 300 rows. It is empty in the first round, which selects the comparison
    // with the row-by-row restore, and filled in the second, which compares the work done at the
    // two sizes.
    std::optional<RestoredOutcome> small;
    for (const int rows : {300, 3000}) {
        SCOPED_TRACE(rows);
        const std::vector<Record> history = long_history(rows);
        const RestoredOutcome batched = restore_history(history, true);
        std::cout << "[ restore ] " << history.size() << " rows in one pass: " << restore_figure(batched) << std::endl;
        // Four older ids, two second rows and two shared destinations each drop a row.
        EXPECT_EQ(batched.memory.size(), history.size() - 8);
        EXPECT_EQ(batched.stored.size(), batched.memory.size());
        for (const int of : {1, rows / 3, rows / 2, rows - 20}) {
            // The merged row keeps the canonical queue id but takes the transfer id of the newer
            // copy. The window must also be told that the older id is gone, or it would go on
            // showing a row that no longer exists.
            const auto merged = std::find_if(batched.memory.cbegin(), batched.memory.cend(),
                [&](const Record &r) { return r.queue_id == QStringLiteral("relay:receive:h-%1").arg(of); });
            ASSERT_NE(merged, batched.memory.cend());
            EXPECT_EQ(merged->transfer_id, QStringLiteral("live-legacy-%1").arg(of));
            EXPECT_TRUE(batched.window.contains(QStringLiteral("removed legacy-row-%1").arg(of)));
        }
        for (const int of : {rows / 5, (4 * rows) / 5}) {
            EXPECT_EQ(std::count_if(batched.memory.cbegin(), batched.memory.cend(),
                          [&](const Record &r) { return r.resume_id == QStringLiteral("h-%1").arg(of); }),
                1);
        }
        for (const Record &record : batched.memory) {
            EXPECT_FALSE(record.queue_id.startsWith(QStringLiteral("legacy-")));
            EXPECT_NE(record.state, QueueState::running);
        }
        // The work no longer grows with the history: only the rows that collapse take the full way.
        EXPECT_LE(batched.dedupes, 24u);
        EXPECT_LE(batched.rebuilds, 24u);
        if (!small) {
            const RestoredOutcome row_by_row = restore_history(history, false);
            std::cout << "[ restore ] " << history.size() << " rows one by one: " << restore_figure(row_by_row) << std::endl;
            // Confirms that the switch really selects the other path: row by row, each of the 310
            // stored rows costs at least one de-duplication, against at most 24 in one pass.
            EXPECT_GE(row_by_row.dedupes, history.size());
            expect_same_rows(batched.memory, row_by_row.memory);
            expect_same_rows(batched.stored, row_by_row.stored);
            EXPECT_EQ(batched.send_order, row_by_row.send_order);
            EXPECT_EQ(batched.by_transfer, row_by_row.by_transfer);
            EXPECT_EQ(batched.by_resume_key, row_by_row.by_resume_key);
            // Equal lists mean the same notices in the same order, so the window cannot tell which
            // way the rows were restored.
            EXPECT_EQ(batched.window, row_by_row.window);
            EXPECT_EQ(batched.cancelled, row_by_row.cancelled);
            small = batched;
        } else {
            // Both histories contain the same number of duplicates, so ten times as many plain
            // rows must add no de-duplication and no index rebuild at all.
            EXPECT_EQ(batched.dedupes, small->dedupes);
            EXPECT_EQ(batched.rebuilds, small->rebuilds);
        }
    }
}

} // namespace agent_relay_restore_test
