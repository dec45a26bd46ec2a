/*
 * Drives the Vault transfer coordinator against a real SQLite database in a temporary directory,
 * an in-memory secure store and callbacks that append what they receive to lists. A typical test
 * saves a resume record and its queue row, publishes both, feeds in a control or a worker's
 * snapshot, and then compares the state in memory, the database, the published lists and the fake
 * sync observer. Worker events are mostly handed straight to the coordinator's inner object, so no
 * network is used. No workspace is signed in, so an attempted launch shows as a row paused with a
 * message. Settings are taken over when the coordinator is built, so a test that changes them
 * builds it again. The row index and the hold for control events are also tested alone.
 */
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_snapshot_builder.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_control_delivery.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_row_index.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_lane_pool.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_testing.h"

#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "native_relay/vault/vault_transfer_requests.h"
#include "native_relay/vault/vault_transfer_worker.h"
#include "support/in_memory_secure_store.h"
#include "support/qt_gtest_printers.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace agent_vault_coordinator_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using Impl = AgentVaultTransferCoordinatorTesting::Impl;
using State = DesktopTransferQueueState;

// Records what the coordinator tells a Vault Sync engine.
class FakeSyncObserver final : public AgentVaultTransferCoordinatorSyncObserver
{
public:
    // The two lists grow together, so the entry at one position in both belongs to the same call.
    // The record pointer may be null, and only its presence is noted.
    void upsert_failed_queue_condition(const DesktopTransferQueueRecord &record,
                                       const DesktopVaultResumeRecord *resume) override
    {
        failed.append(record.queue_id);
        failed_with_resume.append(resume != nullptr);
    }
    void resolve_queue_conditions(const DesktopTransferQueueRecord &record) override
    {
        resolved.append(record.queue_id);
    }
    void update_completed_transfer(const vault::VaultTransferSnapshot &, const DesktopVaultResumeRecord &) override {}
    // The zero is a fixed answer, and the call leaves no trace in this fake.
    int reset_after_invalid_parent(const QString &, const QString &, bool) override { return 0; }
    void schedule_replan(const QString &root) override { replans.append(root); }
    // Refuses by default; the restore test that expects a failed sync row to go again sets the
    // flag first.
    bool root_allows_resume(const QString &) const override { return allow_resume; }
    void handle_vault_authorization_failure(const QString &root, int status, const QString &, const QString &,
                                            bool) override
    {
        // Joins root and status into one string such as "r1:403", so a test can compare whole
        // calls at once. The other arguments are not recorded.
        authorization_failures.append(QStringLiteral("%1:%2").arg(root).arg(status));
    }

    // These lists keep growing through a test. One that goes through several cases clears them
    // between the cases, or else looks at the last entry alone.
    QStringList failed;
    QList<bool> failed_with_resume;
    QStringList resolved;
    QStringList replans;
    QStringList authorization_failures;
    bool allow_resume = false;
};

// Fixture with one coordinator over real state. The flags and settings must be set before build()
// where the coordinator takes a copy, while those behind a lambda may change at any moment.
// Nothing runs in the background: a scheduling pass happens when a test calls for it or an event
// leads to one.
class Coordinator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        session.state_store_path = dir.filePath(QStringLiteral("state.sqlite"));
        // What the coordinator is told about the store, apart from the store itself. Tests set it
        // to false to stand for a closed database and still read the real store to show that
        // nothing was written.
        session.state_store_open = true;
        store = std::make_unique<SqliteDesktopStateStore>(session.state_store_path);
        ASSERT_TRUE(store->open());
        build();
    }

    // May be called again in a test to take up changed settings. The new coordinator is
    // constructed before the old one is destroyed, and both refer to the same runtime state, so
    // records published earlier are still there afterwards.
    void build()
    {
        AgentVaultTransferCoordinatorService::Dependencies deps;
        deps.runtime = runtime.transfer_coordinator_runtime_references();
        deps.state_store_status = &session;
        deps.state_store = store.get();
        // A null pointer stands for a machine without secure storage; the in-memory store itself
        // stays alive for the test to use.
        deps.secure_store = with_secure_store ? secrets.get() : nullptr;
        deps.publish_transfer_snapshot = [this](const vault::VaultTransferSnapshot &s) { snapshots.append(s); };
        deps.publish_transfer_removal = [this](const QString &id) { transfer_removals.append(id); };
        // Feeds two views: the list keeps each publication in order, while the map keeps the
        // latest row per id, as a window would.
        deps.publish_queue_record = [this](const DesktopTransferQueueRecord &r) {
            published.append(r);
            window_rows.insert(r.queue_id, r);
        };
        // Removes the row from the mirror as well. A row dropped from the queue without this call
        // would stay in the mirror, and the comparison with the queue would fail.
        deps.publish_queue_removal = [this](const QString &id) {
            removals.append(id);
            window_rows.remove(id);
        };
        // Only records the names; nothing is removed from the in-memory secure store here. The
        // reasons of key and file removals go to one shared list.
        deps.queue_secret_removals = [this](const QStringList &keys, const QString &reason) {
            secret_removals += keys;
            reasons.append(reason);
        };
        // Read through the fixture at each call, so a test can begin and end a control without
        // building the coordinator again. The next dependency works the same way.
        deps.queue_control_in_flight = [this] { return control_in_flight; };
        deps.work_admission_allowed = [this] { return work_allowed; };
        // Copied at this point: a later change of the fixture's tuning has no effect until build()
        // runs again.
        deps.tuning = tuning;
        deps.queue_file_removals = [this](const QStringList &paths, const QString &reason) {
            file_removals += paths;
            reasons.append(reason);
        };
        if (runtime_context)
            deps.runtime_context = runtime_context.get();
        coordinator = std::make_unique<AgentVaultTransferCoordinatorService>(std::move(deps));
        // Has to follow each construction, since a new coordinator does not take over the observer
        // of the one it replaces.
        coordinator->set_sync_observer(&observer);
    }

    // Opens the inner object, so a test can call single steps and read counters that the public
    // interface does not offer.
    Impl &impl() { return AgentVaultTransferCoordinatorTesting::impl(*coordinator); }

    // The database refuses every delete from `table` (a trigger), or no longer does.
    void hold_deletes(const QString &table, bool hold)
    {
        // A connection of its own beside the store's. The trigger becomes part of the database's
        // schema, so it acts on deletes made through the store's connection too.
        const QString connection = QStringLiteral("hold-deletes");
        {
            // The inner block ends the lives of the handle and the query before the connection is
            // removed; Qt warns and leaves queries unusable if a connection is removed while still
            // in use.
            QSqlDatabase faults = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            faults.setDatabaseName(session.state_store_path);
            ASSERT_TRUE(faults.open());
            QSqlQuery query(faults);
            // The raise makes the delete statement fail and undoes it, so the row stays and the
            // store sees an ordinary database error. Dropping the trigger lets the same delete
            // succeed later.
            ASSERT_TRUE(query.exec(hold ? QStringLiteral("create trigger hold_%1 before delete on %1 "
                                                         "begin select raise(abort, 'held by the test'); end")
                                              .arg(table)
                                        : QStringLiteral("drop trigger hold_%1").arg(table)))
                << query.lastError().text().toStdString();
        }
        QSqlDatabase::removeDatabase(connection);
    }
    // The live state by reference: tests read the coordinator's results here and also alter it
    // directly, for example by entering a worker.
    AgentVaultState &vault() { return runtime.state(); }

    // The smallest record the tests need: no batch, no secret references and no object id. A test
    // adds just what its case is about.
    DesktopVaultResumeRecord resume(const QString &id, vault::VaultTransferDirection direction =
                                                           vault::VaultTransferDirection::upload)
    {
        DesktopVaultResumeRecord r;
        r.transfer_id = id;
        r.direction = direction;
        r.workspace_id = QStringLiteral("w1");
        r.vault_id = QStringLiteral("v1");
        r.display_name = QStringLiteral("a.txt");
        // A download's partial file is named from this path and the transfer id: for "t1" the
        // tests expect "/d/.a.txt.t1.part".
        r.local_path = QStringLiteral("/d/a.txt");
        r.file_size = 10;
        return r;
    }

    // Saved as admission saves it and published as admission publishes it.
    void admit(const DesktopVaultResumeRecord &r, State state = State::queued)
    {
        // Saving comes first, as publishing writes nothing itself. For a row in the failed state
        // the publication also tells the sync observer.
        DesktopTransferQueueRecord q = AgentVaultTransferCoordinatorService::make_queue_record(r, state);
        ASSERT_TRUE(store->save_vault_resume_and_transfer_queue_records({r}, {q}));
        coordinator->publish_durable_admission({r}, {q});
    }

    QTemporaryDir dir;
    // Holds the path and the open flag the coordinator reads, so it has to outlive the
    // coordinator.
    AgentSessionState session;
    std::unique_ptr<SqliteDesktopStateStore> store;
    std::shared_ptr<vorlen::test::InMemorySecureStore> secrets = std::make_shared<vorlen::test::InMemorySecureStore>();
    bool with_secure_store = true;
    // While true, worker events are put aside and a scheduling pass launches nothing.
    bool control_in_flight = false;
    // False keeps queued rows from being launched, which lets a test look at the queue as a
    // restore leaves it.
    bool work_allowed = true;
    AgentVaultTransferCoordinatorService::Tuning tuning;
    // Owns the shared state, the worker generation, the timer and the lane pool that the
    // coordinator works on.
    AgentVaultRuntimeService runtime{AgentVaultRuntimeService::Configuration{}};
    // Set before `build`: what the coordinator posts its later work to, as on the runtime thread.
    std::unique_ptr<AgentIpcRuntimeCommandService> runtime_context;
    FakeSyncObserver observer;
    // Declared after the store, the runtime and the observer it points to, so that it is destroyed
    // before them.
    std::unique_ptr<AgentVaultTransferCoordinatorService> coordinator;
    QList<vault::VaultTransferSnapshot> snapshots;
    QList<DesktopTransferQueueRecord> published;
    QStringList removals;
    QStringList transfer_removals;
    // The window's mirror of the queue: rows come with upserts and leave only with removals.
    QHash<QString, DesktopTransferQueueRecord> window_rows;
    // The names handed over for removal, in order. Tests compare the whole list, so a name too
    // many fails as surely as one too few.
    QStringList secret_removals;
    QStringList file_removals;
    QStringList reasons;
};

// The queue id is "vault:" followed by the trimmed transfer id, while the transfer and resume ids
// keep their blanks as given. So " t1 " gives "vault:t1" and leaves both other fields " t1 ".
TEST_F(Coordinator, MakesQueueRecordsOfResumeRecords)
{
    struct Case
    {
        vault::VaultTransferDirection direction;
        State state;
        DesktopTransferQueueDirection queue_direction;
        // The row counts as paused by the user when it is made in the paused state; a failed or
        // queued one does not.
        bool user_paused;
    };
    const Case cases[] = {
        {vault::VaultTransferDirection::upload, State::queued, DesktopTransferQueueDirection::upload, false},
        {vault::VaultTransferDirection::download, State::paused, DesktopTransferQueueDirection::download, true},
        {vault::VaultTransferDirection::download, State::failed, DesktopTransferQueueDirection::download, false},
    };
    for (const Case &c : cases) {
        DesktopVaultResumeRecord r = resume(QStringLiteral(" t1 "), c.direction);
        r.batch_id = QStringLiteral("b1");
        r.last_error = QStringLiteral("Oops.");
        const DesktopTransferQueueRecord q = AgentVaultTransferCoordinatorService::make_queue_record(r, c.state);
        EXPECT_EQ(q.queue_id, QStringLiteral("vault:t1"));
        EXPECT_EQ(q.product, DesktopTransferQueueProduct::vault);
        EXPECT_EQ(q.direction, c.queue_direction);
        EXPECT_EQ(q.state, c.state);
        EXPECT_EQ(q.transfer_id, QStringLiteral(" t1 "));
        EXPECT_EQ(q.resume_id, QStringLiteral(" t1 "));
        EXPECT_EQ(q.workspace_id, QStringLiteral("w1"));
        EXPECT_EQ(q.batch_id, QStringLiteral("b1"));
        EXPECT_EQ(q.display_name, QStringLiteral("a.txt"));
        EXPECT_EQ(q.safe_error_message, QStringLiteral("Oops."));
        EXPECT_EQ(q.user_paused, c.user_paused);
        EXPECT_TRUE(q.secret_ref.isEmpty());
        // Making a row sets no time. The next test shows that publishing an admission gives such a
        // row its creation time.
        EXPECT_EQ(q.created_at, 0);
    }
}

TEST_F(Coordinator, DurableAdmissionPublishesSnapshotAndRowWithoutSaving)
{
    DesktopVaultResumeRecord r = resume(QStringLiteral("t1"));
    // With no total recorded, the snapshot has to take its size from the file: 42 below comes from
    // file_size.
    r.bytes_total = 0;
    r.file_size = 42;
    r.chunk_count = 2;
    r.auto_resume = true;
    const DesktopTransferQueueRecord q = AgentVaultTransferCoordinatorService::make_queue_record(r, State::queued);
    coordinator->publish_durable_admission({r}, {q});
    ASSERT_EQ(vault().transfers.size(), 1u);
    const vault::VaultTransferSnapshot &s = vault().transfers.front();
    EXPECT_EQ(s.state, vault::VaultTransferState::queued);
    EXPECT_EQ(s.bytes_total, 42);
    EXPECT_EQ(s.chunks_total, 2);
    // Minus one means that no block is being worked on yet; zero would name the first block.
    EXPECT_EQ(s.current_block_index, -1);
    EXPECT_TRUE(s.can_resume);
    EXPECT_TRUE(s.auto_resume);
    EXPECT_EQ(snapshots.size(), 1);
    ASSERT_EQ(published.size(), 1);
    // The row handed in had no creation time, so this one was set while publishing.
    EXPECT_GT(published.front().created_at, 0);
    EXPECT_TRUE(vault().resume_records.contains(QStringLiteral("t1")));
    // The map from transfer id to queue id is how a worker's event, which knows its transfer
    // alone, finds its row.
    EXPECT_EQ(vault().transfer_queue_ids.value(QStringLiteral("t1")), QStringLiteral("vault:t1"));
    // The caller saved the rows; the coordinator writes nothing of its own.
    EXPECT_FALSE(store->transfer_queue_record(QStringLiteral("vault:t1")).has_value());
}

TEST_F(Coordinator, UpsertKeepsPositionMovesOrderAndPersistsOnRequest)
{
    // An id of blanks is dropped before anything happens, even with both flags set: no row in
    // memory and nothing published.
    DesktopTransferQueueRecord blank;
    blank.queue_id = QStringLiteral("   ");
    coordinator->upsert_queue_record(blank, true, true);
    EXPECT_TRUE(vault().vault_records.empty());
    EXPECT_TRUE(published.isEmpty());

    // The second argument asks for the row to be saved, the third for the sync observer to be
    // told. Here both are off, so t2 is expected to be absent from the database at the end.
    for (const char *id : {"t1", "t2"})
        coordinator->upsert_queue_record(
            AgentVaultTransferCoordinatorService::make_queue_record(resume(QString::fromUtf8(id)), State::queued),
            false, false);
    // The blanks around the id show that a lookup trims it. The result is copied out, so the
    // changes below reach the queue through the upsert alone.
    DesktopTransferQueueRecord changed = *coordinator->queue_record(QStringLiteral(" vault:t1 "));
    changed.state = State::paused;
    changed.transfer_id = QStringLiteral("t1-live");
    coordinator->upsert_queue_record(changed, true, false);
    ASSERT_EQ(vault().vault_records.size(), 2u);
    // Two orders are kept apart. The row stays at its place in the record list, while its id moves
    // behind t2 in the scheduling order.
    EXPECT_EQ(vault().vault_records[0].queue_id, QStringLiteral("vault:t1"));
    EXPECT_EQ(vault().vault_records[0].state, State::paused);
    EXPECT_EQ(vault().transfer_queue_order, QStringList({QStringLiteral("vault:t2"), QStringLiteral("vault:t1")}));
    // A row whose transfer id changed is found under both: the new id is added to the map and the
    // old one keeps pointing to the same row, so an event that still carries the old id finds it.
    EXPECT_EQ(vault().transfer_queue_ids.value(QStringLiteral("t1-live")), QStringLiteral("vault:t1"));
    EXPECT_EQ(vault().transfer_queue_ids.value(QStringLiteral("t1")), QStringLiteral("vault:t1"));
    const std::optional<DesktopTransferQueueRecord> stored = store->transfer_queue_record(QStringLiteral("vault:t1"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->state, State::paused);
    EXPECT_FALSE(store->transfer_queue_record(QStringLiteral("vault:t2")).has_value());

    // A closed store leaves the change in memory only.
    session.state_store_open = false;
    changed.state = State::queued;
    coordinator->upsert_queue_record(changed, true, false);
    // The database keeps the last state saved while it was open, and memory has moved on. The call
    // succeeds in part rather than being refused.
    EXPECT_EQ(store->transfer_queue_record(QStringLiteral("vault:t1"))->state, State::paused);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t1"))->state, State::queued);
}

// The index answers as a scan of the rows would, whatever was done to the rows behind its back.
TEST(AgentVaultRowIndexTest, AnswersAsAScanAfterChangesItDidNotSee)
{
    struct Row
    {
        QString id;
    };
    // The key is a view into the row's own string, trimmed, so " b " is found as "b". No copy is
    // made, and the view is good only as long as the row is.
    const auto key_of = [](const Row &r) { return QStringView(r.id).trimmed(); };
    struct Case
    {
        const char *name;
        std::function<void(std::vector<Row> &)> change;
        bool told = false; // the caller says so, as the index asks of a key changed in place
    };
    // Most of these changes the index must notice by itself. A key replaced in place leaves the
    // number of rows as it was, so there the caller has to say so. With a second "b" appended the
    // first row must still be the answer.
    const Case cases[] = {
        {"nothing", [](std::vector<Row> &) {}},
        {"appended", [](std::vector<Row> &rows) { rows.push_back({QStringLiteral("e")}); }},
        {"erased in the middle", [](std::vector<Row> &rows) { rows.erase(rows.begin() + 1); }},
        {"erased and appended", [](std::vector<Row> &rows) {
             rows.erase(rows.begin());
             rows.push_back({QStringLiteral("f")});
         }},
        {"a row replaced by another of another key",
         [](std::vector<Row> &rows) { rows[2] = Row{QStringLiteral("c2")}; }, true},
        {"a duplicate appended", [](std::vector<Row> &rows) { rows.push_back({QStringLiteral("b")}); }},
        {"emptied", [](std::vector<Row> &rows) { rows.clear(); }},
    };
    const QStringList keys = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("c2"),
                              QStringLiteral("d"), QStringLiteral("e"), QStringLiteral("f"), QString()};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Row> rows = {{QStringLiteral("a")}, {QStringLiteral(" b ")}, {QStringLiteral("c")},
                                 {QStringLiteral("d")}};
        AgentVaultRowIndex index;
        // Builds the index before the change. Without this first lookup it would be built from the
        // changed rows, and the case would prove nothing.
        ASSERT_EQ(index.find(rows, QStringLiteral("d"), key_of), std::optional<std::size_t>(3));
        c.change(rows);
        if (c.told)
            index.invalidate();
        for (const QString &key : keys) {
            std::optional<std::size_t> scanned;
            // The expected answer comes from a plain walk that stops at the first match. An empty
            // key finds no row by definition, so the walk is skipped for it.
            for (std::size_t i = 0; i < rows.size() && !key.isEmpty(); ++i) {
                if (key_of(rows[i]) == key) {
                    scanned = i;
                    break;
                }
            }
            EXPECT_EQ(index.find(rows, key, key_of), scanned) << key.toStdString();
        }
    }
}

// Erasing a row the index is told of moves the rows after it without a rebuild; where two rows
// share a key, or the index is told of a row it does not hold there, it rebuilds and still answers.
TEST(AgentVaultRowIndexTest, AnErasureItIsToldOfNeedsNoRebuild)
{
    struct Row
    {
        QString id;
    };
    const auto key_of = [](const Row &r) { return QStringView(r.id); };
    // The reference answer: the first row with the key, or none. It captures key_of, so both sides
    // of the comparison use the same notion of a key.
    const auto scan = [&](const std::vector<Row> &rows, const QString &key) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (key_of(rows[i]) == key)
                return i;
        }
        return std::nullopt;
    };
    struct Case
    {
        const char *name;
        QStringList ids;
        std::size_t erase_at;
        QString told_key;
        // Counts builds since the index was created, the first one included. One therefore means
        // that the erasure caused no rebuild, and two that it caused one.
        int rebuilds_after;
    };
    // Where two rows hold b, erasing the first leaves the second to be found, which a map with one
    // entry per key cannot tell by itself. Where the told key is c but row 1 held b, the report
    // contradicts the index. Both have to lead to a rebuild.
    const Case cases[] = {
        {"the index's own row", {"a", "b", "c", "d"}, 1, QStringLiteral("b"), 1},
        {"the last row", {"a", "b", "c", "d"}, 3, QStringLiteral("d"), 1},
        {"a key two rows hold", {"a", "b", "b", "d"}, 1, QStringLiteral("b"), 2},
        {"told of another key", {"a", "b", "c", "d"}, 1, QStringLiteral("c"), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Row> rows;
        for (const QString &id : c.ids)
            rows.push_back({id});
        AgentVaultRowIndex index;
        ASSERT_EQ(index.find(rows, QStringLiteral("a"), key_of), std::optional<std::size_t>(0));
        // The row goes first and the index is told afterwards, with the shortened rows and the
        // position the row had before.
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(c.erase_at));
        index.erased(rows, c.erase_at, c.told_key);
        // Looks up the erased key and one that never existed as well. A miss must not set off a
        // rebuild, or the count below would be higher than one.
        for (const char *key : {"a", "b", "c", "d", "x"})
            EXPECT_EQ(index.find(rows, QString::fromLatin1(key), key_of), scan(rows, QString::fromLatin1(key))) << key;
        EXPECT_EQ(index.rebuild_count(), c.rebuilds_after);
    }
}

// A completion group's rows are erased together: the entries after them move up by the erased
// rows before each, with no rebuild, and a telling that does not match its rows still rebuilds.
TEST(AgentVaultRowIndexTest, ManyErasuresAtOnceNeedNoRebuild)
{
    struct Row
    {
        QString id;
    };
    const auto key_of = [](const Row &r) { return QStringView(r.id); };
    struct Case
    {
        const char *name;
        // Positions in the rows as they were before any erasure, in ascending order, with the key
        // of each at the same place in the next list.
        std::vector<std::size_t> erase_at;
        QStringList told_keys;
        int rebuilds_after;
    };
    // With {0, 3, 6} erased from a to g, b moves from 1 to 0, c from 2 to 1, e from 4 to 2 and f
    // from 5 to 3: an entry moves up by the number of erased rows that stood before it. Two
    // positions with one key cannot be matched, so that case rebuilds.
    const Case cases[] = {
        {"none", {}, {}, 1},
        {"one in the middle", {2}, {"c"}, 1},
        {"first, middle and last", {0, 3, 6}, {"a", "d", "g"}, 1},
        {"a run", {1, 2, 3, 4}, {"b", "c", "d", "e"}, 1},
        {"every row", {0, 1, 2, 3, 4, 5, 6}, {"a", "b", "c", "d", "e", "f", "g"}, 1},
        {"told of another key", {1, 3}, {"b", "e"}, 2},
        {"told of fewer keys", {1, 3}, {"b"}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Row> rows;
        for (const char *id : {"a", "b", "c", "d", "e", "f", "g"})
            rows.push_back({QString::fromLatin1(id)});
        AgentVaultRowIndex index;
        ASSERT_EQ(index.find(rows, QStringLiteral("a"), key_of), std::optional<std::size_t>(0));
        // The surviving rows are gathered in a new vector, so the positions in erase_at keep
        // meaning the old rows while it is filled.
        std::vector<Row> kept;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (std::find(c.erase_at.begin(), c.erase_at.end(), i) == c.erase_at.end())
                kept.push_back(rows[i]);
        }
        index.erased(kept, c.erase_at, c.told_keys);
        for (const char *key : {"a", "b", "c", "d", "e", "f", "g", "x"}) {
            std::optional<std::size_t> expected;
            // The ids differ from one another, so running on after a match changes nothing.
            for (std::size_t i = 0; i < kept.size(); ++i) {
                if (kept[i].id == QLatin1String(key))
                    expected = i;
            }
            EXPECT_EQ(index.find(kept, QString::fromLatin1(key), key_of), expected) << key;
        }
        EXPECT_EQ(index.rebuild_count(), c.rebuilds_after);
    }
}

// Thousands of ended rows stay in memory during a first sync: adding, finding and updating one
// must not walk the others, so the indexes are built once, not once per row.
TEST_F(Coordinator, ThousandsOfRowsAreFoundWithoutRebuildingTheIndexes)
{
    constexpr int kRows = 3000;
    // One admission per row rather than one for all of them, so a rebuild at each admission would
    // show as thousands in the counts below.
    for (int i = 0; i < kRows; ++i) {
        const DesktopVaultResumeRecord r = resume(QStringLiteral("t%1").arg(i));
        coordinator->publish_durable_admission({r}, {AgentVaultTransferCoordinatorService::make_queue_record(
                                                         r, State::completed)});
    }
    // Every seventh row is failed: 0, 7, 14 and so on. The check after the removal relies on the
    // same rule to know which state to expect.
    for (int i = 0; i < kRows; i += 7) {
        const QString id = QStringLiteral("vault:t%1").arg(i);
        std::optional<DesktopTransferQueueRecord> row = coordinator->queue_record(id);
        ASSERT_TRUE(row) << i;
        EXPECT_EQ(row->transfer_id, QStringLiteral("t%1").arg(i));
        row->state = State::failed;
        coordinator->upsert_queue_record(*row, false, false);
    }
    EXPECT_FALSE(coordinator->queue_record(QStringLiteral("vault:none")));
    ASSERT_EQ(vault().vault_records.size(), static_cast<std::size_t>(kRows));
    ASSERT_EQ(vault().transfers.size(), static_cast<std::size_t>(kRows));
    // At most one build in 3000 additions and hundreds of lookups and updates; appending a row
    // must extend the index rather than discard it.
    EXPECT_LE(impl().queue_row_index.rebuild_count(), 1);
    EXPECT_LE(impl().snapshot_row_index.rebuild_count(), 1);

    // A removal in the middle moves the rows after it; the next look-ups still find each row.
    coordinator->remove_queue_record(QStringLiteral("vault:t5"), false, false);
    // Takes the transfer's snapshot out of the other list, which has an index of its own, so that
    // both indexes go through an erasure.
    impl().erase_transfer_snapshot(QStringLiteral("t5"));
    EXPECT_FALSE(coordinator->queue_record(QStringLiteral("vault:t5")));
    // Rows before the gap, just after it and at the very end. Of these, row 0 alone is a multiple
    // of seven and so failed; 2999 leaves a remainder of 3 and is still completed.
    for (int i : {0, 4, 6, kRows - 1}) {
        const std::optional<DesktopTransferQueueRecord> row = coordinator->queue_record(QStringLiteral("vault:t%1").arg(i));
        ASSERT_TRUE(row) << i;
        EXPECT_EQ(row->state, i % 7 == 0 ? State::failed : State::completed) << i;
    }
    ASSERT_EQ(vault().transfers.size(), static_cast<std::size_t>(kRows - 1));
    EXPECT_EQ(vault().transfers[5].transfer_id, QStringLiteral("t6"));
    // The row is reached through the index here. An entry not moved up would mark position 6,
    // which now holds t7.
    impl().mark_snapshot_cancelled(QStringLiteral("t6"));
    EXPECT_EQ(vault().transfers[5].state, vault::VaultTransferState::cancelled);
}

TEST_F(Coordinator, RemovalOfAnUnknownIdIsStillPublished)
{
    // The window may still show a row the agent no longer has, so the removal is announced all the
    // same, under the trimmed id. The observer hears nothing, as there was no failed record to
    // resolve.
    coordinator->remove_queue_record(QStringLiteral(" vault:none "), true, true);
    EXPECT_EQ(removals, QStringList({QStringLiteral("vault:none")}));
    EXPECT_TRUE(observer.resolved.isEmpty());
    // An id of blanks names nothing and is not announced, so the count stays at one.
    coordinator->remove_queue_record(QStringLiteral("  "), true, true);
    EXPECT_EQ(removals.size(), 1);
}

// A removal the database refused was announced and forgotten, so the row came back at the next
// start. It is deleted again by each scheduler pass until it is gone; a row admitted again under
// its id meanwhile is left alone.
TEST_F(Coordinator, ARefusedRowRemovalIsRetriedUntilTheRowIsGone)
{
    // Holds deletes from the queue table alone; other writes to it still go through.
    const auto hold_rows = [this](bool hold) { hold_deletes(QStringLiteral("transfer_queue"), hold); };
    for (const char *id : {"t1", "t2"})
        admit(resume(QString::fromLatin1(id)), State::completed);
    hold_rows(true);
    coordinator->remove_queue_record(QStringLiteral("vault:t1"), true, true);
    coordinator->remove_queue_record(QStringLiteral("vault:t2"), true, true);
    // Memory and window are brought up to date at once although both deletes were refused. Only
    // the stored rows are left, and their ids are noted for another try.
    EXPECT_EQ(removals, QStringList({QStringLiteral("vault:t1"), QStringLiteral("vault:t2")}));
    EXPECT_FALSE(coordinator->queue_record(QStringLiteral("vault:t1")));
    EXPECT_TRUE(store->transfer_queue_record(QStringLiteral("vault:t1")));
    EXPECT_EQ(impl().stored_queue_removals_pending.size(), 2);

    // Still refused: kept for the next pass.
    impl().schedule();
    EXPECT_TRUE(store->transfer_queue_record(QStringLiteral("vault:t1")));
    EXPECT_EQ(impl().stored_queue_removals_pending.size(), 2);

    hold_rows(false);
    // Brings t2 back into the queue under its old id without saving it. The noted removal no
    // longer applies then, and carrying it out would delete the row of a live transfer.
    coordinator->upsert_queue_record(*store->transfer_queue_record(QStringLiteral("vault:t2")), false, false);
    impl().schedule();
    EXPECT_FALSE(store->transfer_queue_record(QStringLiteral("vault:t1")));
    EXPECT_TRUE(store->transfer_queue_record(QStringLiteral("vault:t2")));
    // Both notes are gone, for different reasons: t1 was deleted, and t2 was given up because its
    // row is in use again.
    EXPECT_TRUE(impl().stored_queue_removals_pending.isEmpty());
}

TEST_F(Coordinator, SyncConditionsFollowTheFailedState)
{
    admit(resume(QStringLiteral("t1")), State::failed);
    // Published through admission with notify_sync: a failed condition with its resume record.
    EXPECT_EQ(observer.failed, QStringList({QStringLiteral("vault:t1")}));
    // The record is found because admission published it together with the row.
    EXPECT_EQ(observer.failed_with_resume, QList<bool>({true}));
    DesktopTransferQueueRecord r = *coordinator->queue_record(QStringLiteral("vault:t1"));
    // Goes from failed to failed. A condition is resolved when the row leaves the failed state,
    // not whenever a row is written.
    coordinator->upsert_queue_record(r, false, true);
    EXPECT_TRUE(observer.resolved.isEmpty()) << "failed to failed resolves nothing";
    r.state = State::queued;
    coordinator->upsert_queue_record(r, false, false);
    EXPECT_TRUE(observer.resolved.isEmpty()) << "without notify_sync the engine hears nothing";
    // Set back to failed quietly, so that the next change is again one from failed to queued, this
    // time with the observer told.
    r.state = State::failed;
    coordinator->upsert_queue_record(r, false, false);
    r.state = State::queued;
    coordinator->upsert_queue_record(r, false, true);
    EXPECT_EQ(observer.resolved, QStringList({QStringLiteral("vault:t1")}));

    // A failed row whose id has no resume record in memory. The observer is still told, with a
    // null record, so it must be able to do without one.
    DesktopTransferQueueRecord orphan = r;
    orphan.queue_id = QStringLiteral("vault:t9");
    orphan.transfer_id = orphan.resume_id = QStringLiteral("t9");
    orphan.state = State::failed;
    coordinator->upsert_queue_record(orphan, false, true);
    EXPECT_EQ(observer.failed_with_resume.last(), false);
    // Removing a failed row resolves its condition just as leaving the failed state does;
    // otherwise the condition would outlast its transfer.
    coordinator->remove_queue_record(QStringLiteral("vault:t9"), false, true);
    EXPECT_EQ(observer.resolved.last(), QStringLiteral("vault:t9"));
}

TEST_F(Coordinator, CancelOfAQueuedDownloadRemovesResumeRowSecretsAndPartial)
{
    // A download, because it is the direction that leaves a partial file to be removed.
    DesktopVaultResumeRecord r = resume(QStringLiteral("t1"), vault::VaultTransferDirection::download);
    r.upload_prepare_token_ref = QStringLiteral("vf_vault_upload_token:t1");
    admit(r);
    // No worker is registered for this transfer, so the cancel itself does all the cleaning up.
    // The test of a running transfer shows the other way.
    ASSERT_TRUE(coordinator->cancel_queue_record(QStringLiteral("vault:t1")));
    EXPECT_FALSE(vault().resume_records.contains(QStringLiteral("t1")));
    EXPECT_TRUE(store->all_vault_resume_records().empty());
    EXPECT_EQ(secret_removals, QStringList({QStringLiteral("vf_vault_upload_token:t1")}));
    // Built from the target's folder, a dot, the file's name, the transfer id and ".part". The id
    // in it keeps two downloads to one target from sharing a partial file.
    EXPECT_EQ(file_removals, QStringList({QStringLiteral("/d/.a.txt.t1.part")}));
    const std::optional<DesktopTransferQueueRecord> stored = store->transfer_queue_record(QStringLiteral("vault:t1"));
    // Unlike the resume record, the queue row stays, as cancelled and with an end time.
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->state, State::cancelled);
    EXPECT_GT(stored->completed_at, 0);
    EXPECT_EQ(vault().transfers.front().state, vault::VaultTransferState::cancelled);
    EXPECT_FALSE(coordinator->cancel_queue_record(QStringLiteral("vault:none")));
}

// A finished transfer's secrets and partial file go only once the commit that removes its row
// stands: let go before it, a refused commit leaves a row that resumes with nothing.
TEST_F(Coordinator, ASecretAndPartialOfAFinishedTransferStayWhileTheCommitRemovingItsRowIsRefused)
{
    DesktopVaultResumeRecord r = resume(QStringLiteral("t1"), vault::VaultTransferDirection::download);
    r.upload_prepare_token_ref = QStringLiteral("vf_vault_upload_token:t1");
    admit(r, State::running);
    // Filled inside the commit hook, so these hold what had been released at the very moment the
    // commit was asked for, not afterwards.
    QStringList secrets_at_commit;
    QStringList files_at_commit;
    int refusals = 0;
    // The hook is global to the process. The guard clears it even when an ASSERT leaves the test
    // early; otherwise later tests would call a lambda whose captured variables are gone.
    const auto restore = qScopeGuard([] { state_store::set_write_group_commit_hook_for_testing({}); });
    // Returning false makes the store treat the commit as failed. The counter proves that the
    // completion did go through a grouped commit, without which the two lists would be empty for
    // the wrong reason.
    state_store::set_write_group_commit_hook_for_testing([&](QString *error) {
        secrets_at_commit += secret_removals;
        files_at_commit += file_removals;
        ++refusals;
        if (error)
            *error = QStringLiteral("disk I/O error");
        return false;
    });
    vault::VaultTransferSnapshot done = snapshot_from_resume_record(r);
    done.state = vault::VaultTransferState::completed;
    // The second argument is the control generation the worker was launched under. Zero matches a
    // transfer to which no control has been applied.
    impl().sync_resume_record(done, 0);
    // Taken out here so that the retry below can commit.
    state_store::set_write_group_commit_hook_for_testing({});
    ASSERT_EQ(refusals, 1) << "the completion was not written in a group";
    EXPECT_TRUE(secrets_at_commit.isEmpty()) << secrets_at_commit.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(files_at_commit.isEmpty()) << files_at_commit.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(secret_removals.isEmpty()) << "let go although the row still stands";
    EXPECT_TRUE(file_removals.isEmpty());
    // The refused commit left the resume record in place, so a restart could still resume the
    // transfer with its secrets and partial file.
    EXPECT_EQ(store->all_vault_resume_records().size(), 1u);

    // Owed, the clean-up runs once the database takes it, and lets both go then.
    impl().retry_resume_cleanups();
    EXPECT_TRUE(store->all_vault_resume_records().empty());
    EXPECT_EQ(secret_removals, QStringList({QStringLiteral("vf_vault_upload_token:t1")}));
    EXPECT_EQ(file_removals, QStringList({QStringLiteral("/d/.a.txt.t1.part")}));
}

// A prepare token column that holds no sealed value and no name of the old form is damage: the
// item it happens to name (the profile's sealing key, say) is never handed to clean-up.
TEST_F(Coordinator, ADamagedTokenColumnNamesNoItemForCleanUp)
{
    // The names to remove are gathered by two routes, from the database when it is open and from
    // the record in memory when it is closed. The rule has to hold on both.
    for (const bool open_store : {true, false}) {
        SCOPED_TRACE(open_store ? "open store" : "closed store");
        session.state_store_open = open_store;
        secret_removals.clear();
        const QString id = open_store ? QStringLiteral("t1") : QStringLiteral("t2");
        DesktopVaultResumeRecord r = resume(id);
        // Puts the name of the shared sealing key where this transfer's token belongs. Handing it
        // on would remove the key under which other rows are sealed.
        r.upload_prepare_token_ref = desktop_vault_transfer_seal_key_ref();
        r.upload_file_key_ref = QStringLiteral("vf_vault_upload_key:") + id;
        if (open_store)
            admit(r);
        else
            coordinator->publish_durable_admission({r}, {});
        // Succeeds in spite of the damaged column: the damage keeps one name out of the clean-up
        // and does not stop the rest.
        ASSERT_TRUE(impl().remove_resume_record_and_secrets(id, true));
        EXPECT_EQ(secret_removals, QStringList({QStringLiteral("vf_vault_upload_key:") + id}));
    }
}

// The same for every secret column: a damaged note, access code or file key column hands no
// item to clean-up, while the row's own names in the other columns still go with it.
TEST_F(Coordinator, ADamagedSecretColumnNamesNoItemForCleanUp)
{
    int n = 0;
    // The loop variable points to a member, so one body damages a different column each time. The
    // prepare token column is covered by the test above.
    for (QString DesktopVaultResumeRecord::*column :
         {&DesktopVaultResumeRecord::upload_file_key_ref, &DesktopVaultResumeRecord::sender_note_ref,
          &DesktopVaultResumeRecord::access_code_ref}) {
        for (const bool open_store : {true, false}) {
            SCOPED_TRACE(open_store ? "open store" : "closed store");
            SCOPED_TRACE(n);
            session.state_store_open = open_store;
            secret_removals.clear();
            // A new id in each round, as the records share one database and a repeated id would
            // overwrite an earlier round's.
            const QString id = QStringLiteral("c%1").arg(++n);
            DesktopVaultResumeRecord r = resume(id);
            r.upload_file_key_ref = QStringLiteral("vf_vault_upload_key:") + id;
            r.upload_prepare_token_ref = QStringLiteral("vf_vault_upload_token:") + id;
            r.sender_note_ref = QStringLiteral("vf_vault_public_sender_note:") + id;
            r.access_code_ref = QStringLiteral("vf_vault_public_access_code:") + id;
            QStringList expected = {r.upload_file_key_ref, r.upload_prepare_token_ref, r.sender_note_ref,
                                    r.access_code_ref};
            // Done before the column is overwritten: it takes the proper name out by its value.
            // One line later the column would hold the sealing key's name, and nothing would be
            // taken out of the list.
            expected.removeAll(r.*column);
            r.*column = desktop_vault_transfer_seal_key_ref();
            if (open_store)
                admit(r);
            else
                coordinator->publish_durable_admission({r}, {});
            ASSERT_TRUE(impl().remove_resume_record_and_secrets(id, true));
            // The order counts as well: file key, prepare token, sender note, access code, less
            // the damaged one.
            EXPECT_EQ(secret_removals, expected);
        }
    }
}

// A session that does not open is lost for good, never paused: a sync upload's rows go and its
// root plans the file again; any other upload fails saying to start it again.
TEST_F(Coordinator, ALostUploadSessionReplansASyncUploadAndFailsAnyOther)
{
    DesktopVaultResumeRecord sync = resume(QStringLiteral("s1"));
    // The batch id marks a sync transfer, and what follows the colon is the root's id. This is how
    // the coordinator knows to ask r1 for a new plan.
    sync.batch_id = QStringLiteral("vault-sync:r1");
    sync.relative_path = QStringLiteral("Docs/a.txt");
    DesktopVaultResumeRecord browser = resume(QStringLiteral("b1"));
    for (const DesktopVaultResumeRecord &r : {sync, browser})
        admit(r, State::queued);
    impl().fail_lost_upload_session(QStringLiteral("s1"));
    impl().fail_lost_upload_session(QStringLiteral("b1"));
    // One replan for the sync upload and none for the browser's, which has no root that could plan
    // it again.
    EXPECT_EQ(observer.replans, QStringList({QStringLiteral("r1")}));
    EXPECT_FALSE(coordinator->queue_record(QStringLiteral("vault:s1")));
    EXPECT_FALSE(store->transfer_queue_record(QStringLiteral("vault:s1")));
    EXPECT_FALSE(vault().resume_records.contains(QStringLiteral("s1")));
    const std::optional<DesktopTransferQueueRecord> failed = store->transfer_queue_record(QStringLiteral("vault:b1"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, State::failed);
    // The text is saved with the row, so it is still there after a restart.
    EXPECT_EQ(failed->safe_error_message, desktop_vault_upload_session_lost_text());
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:b1"))->state, State::failed);
}

// Rows sealed under a key the keyring no longer holds are said for, in the log and as a
// condition of each synchronised folder they belong to, before any new key is made.
TEST_F(Coordinator, SealedRowsWhoseKeyIsGoneRaiseAConditionBeforeAnyKeyIsMade)
{
    // The key is remembered for the whole process, so one left by an earlier test would make the
    // lookup succeed without reading this test's store.
    forget_desktop_vault_transfer_seal_keys();
    DesktopVaultSyncRoot root;
    root.sync_root_id = QStringLiteral("r1");
    root.workspace_id = QStringLiteral("w1");
    root.vault_id = QStringLiteral("v1");
    root.local_path = dir.filePath(QStringLiteral("sync"));
    // The root must be stored, as a condition is kept per root and read back by its id below.
    ASSERT_TRUE(store->save_vault_sync_root(root));
    // The round with the key runs first, since the second one removes what the first one made. It
    // also shows that a key which is present raises nothing.
    for (const bool key_stored : {true, false}) {
        SCOPED_TRACE(key_stored ? "key stored" : "key gone");
        if (key_stored) {
            QString error;
            ASSERT_TRUE(desktop_vault_transfer_seal_key(*secrets, session.secure_store_service, &error));
            forget_desktop_vault_transfer_seal_keys();
        } else {
            ASSERT_TRUE(secrets->remove(desktop_vault_transfer_seal_key_ref(), nullptr));
        }
        // Each round stands for a new process, which has read no key yet.
        forget_desktop_vault_transfer_seal_keys();
        DesktopVaultResumeRecord r = resume(QStringLiteral("s1"));
        r.batch_id = QStringLiteral("vault-sync:r1");
        r.relative_path = QStringLiteral("a.txt");
        // The prefix marks the column as holding a sealed value rather than a name. The record for
        // b1 has no such value, so the report must count one upload and not two.
        r.upload_prepare_token_ref = desktop_sealed_transfer_secret_prefix() + QStringLiteral("AAAA");
        // Counted before the report and compared after it: looking for the key must not create
        // one, as the check on the stored item below confirms.
        const int writes = secrets->calls(vorlen::test::InMemorySecureStore::Operation::write);
        impl().report_missing_seal_key({r, resume(QStringLiteral("b1"))});
        int raised = 0;
        for (const DesktopVaultSyncCondition &condition : store->vault_sync_conditions(QStringLiteral("r1"))) {
            if (condition.reason == QStringLiteral("transfer_seal_key_missing")) {
                ++raised;
                EXPECT_EQ(condition.severity, QStringLiteral("warning"));
                EXPECT_TRUE(condition.message.contains(QStringLiteral("1 upload(s) start again")))
                    << condition.message.toStdString();
            }
        }
        EXPECT_EQ(raised, key_stored ? 0 : 1);
        EXPECT_EQ(secrets->calls(vorlen::test::InMemorySecureStore::Operation::write), writes);
        EXPECT_EQ(secrets->value(desktop_vault_transfer_seal_key_ref()).has_value(), key_stored);
    }
    // Leaves no remembered key behind for tests that run later in the same process.
    forget_desktop_vault_transfer_seal_keys();
}

TEST_F(Coordinator, CancelOfARunningTransferLeavesCleanUpToTheWorker)
{
    DesktopVaultResumeRecord r = resume(QStringLiteral("t1"), vault::VaultTransferDirection::download);
    admit(r);
    // Never started. Its entry in the worker table is what makes the transfer count as running.
    vault::VaultTransferWorker worker(vault::VaultDownloadTransferRequest{}, nullptr);
    vault().transfer_workers.insert(QStringLiteral("t1"), &worker);
    ASSERT_TRUE(coordinator->cancel_queue_record(QStringLiteral("vault:t1")));
    // The table holds plain pointers and the worker lives on this function's stack, so the entry
    // has to go before the function ends.
    vault().transfer_workers.clear();
    // While a worker runs it may still write to the partial file and need its record. The cancel
    // therefore marks the row alone, and the clean-up waits for the worker's end.
    EXPECT_TRUE(vault().resume_records.contains(QStringLiteral("t1")));
    EXPECT_EQ(store->all_vault_resume_records().size(), 1u);
    EXPECT_TRUE(file_removals.isEmpty());
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t1"))->state, State::cancelled);
}

TEST_F(Coordinator, ClosedStoreGathersSecretsItselfAndSkipsBundleEntries)
{
    // With the database closed the stored columns cannot be read, so the names have to come from
    // the records in memory.
    session.state_store_open = false;
    DesktopVaultResumeRecord single = resume(QStringLiteral("t1"));
    single.upload_file_key_ref = QStringLiteral("vf_vault_upload_key:t1");
    single.sender_note_ref = QStringLiteral("vf_vault_public_sender_note:t1");
    DesktopVaultResumeRecord bundled = resume(QStringLiteral("t2"));
    // This reference points to an entry wrapped under a key that the uploads of a bundle share. It
    // is no item of its own in the secure store, so it must be absent from the list below while
    // the access code beside it is present.
    bundled.upload_file_key_ref = desktop_vault_upload_key_bundle_entry_ref(QStringLiteral("b1"), QStringLiteral("t2"));
    bundled.access_code_ref = QStringLiteral("vf_vault_public_access_code:t2");
    coordinator->publish_durable_admission({single, bundled}, {});
    ASSERT_TRUE(impl().remove_resume_record_and_secrets(QStringLiteral("t1"), true));
    ASSERT_TRUE(impl().remove_resume_record_and_secrets(QStringLiteral("t2"), true));
    EXPECT_EQ(secret_removals, QStringList({QStringLiteral("vf_vault_upload_key:t1"), QStringLiteral("vf_vault_public_sender_note:t1"),
                                            QStringLiteral("vf_vault_public_access_code:t2")}));
    EXPECT_TRUE(file_removals.isEmpty()) << "uploads have no partial file";
    // A blank id is the one case here in which the call reports failure.
    EXPECT_FALSE(impl().remove_resume_record_and_secrets(QStringLiteral("  "), true));
}

TEST_F(Coordinator, SyncRecordRemovalLeavesUnfinishedRowsUnlessAsked)
{
    // The first four states are unfinished and the last three ended, which gives the counts of 3
    // and then 4 below.
    const State states[] = {State::queued, State::running, State::paused, State::retrying,
                            State::completed, State::failed, State::cancelled};
    int n = 0;
    for (const State state : states) {
        DesktopVaultResumeRecord r = resume(QStringLiteral("t%1").arg(++n));
        r.batch_id = QStringLiteral("vault-sync:r1");
        // Each row has its own path, because admitting a sync transfer for the path of a failed
        // one removes the failed row, as a later test shows, and would upset the counts.
        r.relative_path = QStringLiteral("f%1.txt").arg(n);
        admit(r, state);
    }
    DesktopVaultResumeRecord other = resume(QStringLiteral("x1"));
    other.batch_id = QStringLiteral("vault-sync:r2");
    admit(other, State::completed);

    // Takes the completed, failed and cancelled rows of r1. Of eight rows five are left: four
    // unfinished and the one of r2. The blanks around the root id are trimmed.
    EXPECT_EQ(coordinator->remove_sync_transfer_records(QStringLiteral(" r1 "), false, false), 3);
    EXPECT_EQ(vault().vault_records.size(), 5u);
    for (const DesktopTransferQueueRecord &record : vault().vault_records)
        EXPECT_TRUE(record.state == State::queued || record.state == State::running || record.state == State::paused
                    || record.state == State::retrying || record.batch_id == QStringLiteral("vault-sync:r2"));
    // The second argument now includes unfinished rows, so the other four of r1 go too, while the
    // row of r2 stays in memory and in the database.
    EXPECT_EQ(coordinator->remove_sync_transfer_records(QStringLiteral("r1"), true, true), 4);
    EXPECT_EQ(vault().vault_records.size(), 1u);
    EXPECT_EQ(store->transfer_queue_records().size(), 1u);
    EXPECT_EQ(coordinator->remove_sync_transfer_records(QStringLiteral("  "), true, true), 0);
}

TEST_F(Coordinator, SyncPathActivityCountsSnapshotsAndOrphanedResumeRecords)
{
    DesktopVaultResumeRecord r = resume(QStringLiteral("t1"));
    r.batch_id = QStringLiteral("vault-sync:r1");
    r.relative_path = QStringLiteral("docs/a.txt");
    // Publishes the record without a queue row, which is the state the first check needs.
    coordinator->publish_durable_admission({r}, {});
    // The resume record has no queue record: still active.
    vault().transfers.front().state = vault::VaultTransferState::completed;
    const auto active = [&](const char *root, const char *path) {
        // Paths are compared in their normalised form, so "./docs//a.txt" and "docs/a.txt" are the
        // same path.
        return coordinator->active_sync_paths(QString::fromLatin1(root))
            .contains(vault_sync::normalize_relative_path(QString::fromLatin1(path)));
    };
    EXPECT_TRUE(active("r1", "./docs//a.txt"));
    // With a completed row beside it the record is no longer without a row, and the snapshot has
    // ended too, so nothing keeps the path busy.
    coordinator->upsert_queue_record(AgentVaultTransferCoordinatorService::make_queue_record(r, State::completed),
                                     false, false);
    EXPECT_FALSE(active("r1", "docs/a.txt"));
    // A snapshot in progress makes the path active by itself, even beside a row that says
    // completed.
    vault().transfers.front().state = vault::VaultTransferState::uploading;
    EXPECT_TRUE(active("r1", "docs/a.txt"));
    EXPECT_EQ(coordinator->active_sync_paths(QStringLiteral("r1")), QSet<QString>{QStringLiteral("docs/a.txt")});
    EXPECT_FALSE(active("r2", "docs/a.txt"));
    EXPECT_FALSE(active("r1", "."));
}

// A first sync completes thousands of transfers; kept, their rows alone outgrew the 16 MiB an IPC
// message may carry (past some 7,000 rows), so no snapshot reached the window any more. A
// completed sync row's outcome is in the root's tracking row: the queue row and the snapshot go,
// and the window is told, so its mirror holds what is still to do.
TEST_F(Coordinator, CompletedSyncTransfersLeaveTheQueueSoTheSnapshotStaysSmall)
{
    // Memory only here: the stored rows are proven below with a few.
    session.state_store_open = false;
    constexpr int kRows = 10000;
    // Ids as long as the service's: a row's JSON is then as large as a real one's.
    const auto uuid = [](char kind, int n) {
        // One letter, seven digits and 28 fixed characters make 36, the length of a UUID in text
        // form. The number is padded with zeros, so the length is the same for each n.
        return QStringLiteral("%1%2-5b1e-4c2a-9d3f-0123456789ab").arg(QLatin1Char(kind)).arg(n, 7, 10, QLatin1Char('0'));
    };
    const QString root = uuid('r', 1);
    const auto sync_resume = [&](int i) {
        DesktopVaultResumeRecord r = resume(uuid('t', i));
        r.workspace_id = uuid('w', 1);
        r.vault_id = uuid('v', 1);
        r.parent_object_id = uuid('p', i % 100);
        r.search_scope_object_id = uuid('s', 1);
        r.batch_id = QStringLiteral("vault-sync:") + root;
        // A path of its own for each file, spread over a hundred folders, so no admission
        // supersedes another one.
        r.relative_path = QStringLiteral("folder %1/file %2.bin").arg(i % 100).arg(i);
        r.local_path = QStringLiteral("/home/someone/Documents/Synced with VorlenFile/") + r.relative_path;
        r.display_name = QStringLiteral("file %1.bin").arg(i);
        r.source_identity_json = QStringLiteral("{\"device\":\"2049\",\"inode\":\"%1\",\"size\":\"4096\","
                                                "\"modified_ms\":\"1766921234567\"}").arg(1000000 + i);
        r.file_size = 4096;
        r.file_last_modified_ms = 1766921234567;
        r.upload_file_key_ref = QStringLiteral("vf_vault_upload_key_bundle_entry:%1:%2").arg(uuid('b', 1), r.transfer_id);
        return r;
    };
    // Admitted as passes admit them, 500 at a time; all but three complete: of the first
    // pass's first three, one fails and two still run.
    constexpr int kPass = 500;
    // Kept for the whole test, so that the ends and the final checks can refer to a transfer by
    // its index.
    std::vector<DesktopVaultResumeRecord> resumes;
    for (int first = 0; first < kRows; first += kPass) {
        std::vector<DesktopVaultResumeRecord> admitted;
        std::vector<DesktopTransferQueueRecord> rows;
        for (int i = first; i < first + kPass; ++i) {
            resumes.push_back(sync_resume(i));
            admitted.push_back(resumes.back());
            rows.push_back(AgentVaultTransferCoordinatorService::make_queue_record(resumes.back(), State::running));
        }
        coordinator->publish_durable_admission(admitted, rows);
        // Starts at 3 in the first pass and at the pass's own first index after that. Transfers 0,
        // 1 and 2 are left over, so 10000 - 3 = 9997 complete.
        for (int i = std::max(first, 3); i < first + kPass; ++i) {
            vault::VaultTransferSnapshot done = snapshot_from_resume_record(resumes[static_cast<std::size_t>(i)]);
            done.state = vault::VaultTransferState::completed;
            done.object_id = uuid('o', i);
            done.bytes_done = 4096;
            // The pruning happens within this call: when it returns, the row, the snapshot and the
            // map entries of the transfer are gone from memory.
            impl().sync_resume_record(done, 0);
        }
    }
    vault::VaultTransferSnapshot failed = snapshot_from_resume_record(resumes[0]);
    failed.state = vault::VaultTransferState::failed;
    failed.safe_error_message = QStringLiteral("Vault rejected the upload.");
    impl().sync_resume_record(failed, 0);

    // One failed and two running. Each structure is checked by itself, since an entry left in any
    // of them would grow with the number of files synchronised.
    EXPECT_EQ(vault().vault_records.size(), 3u);
    EXPECT_EQ(vault().transfers.size(), 3u);
    EXPECT_EQ(vault().transfer_queue_order.size(), 3);
    EXPECT_EQ(vault().transfer_queue_ids.size(), 3);
    EXPECT_EQ(vault().resume_records.size(), 3);
    // Each pruned row moved the index entries after it, rather than rehashing every id.
    EXPECT_LE(impl().queue_row_index.rebuild_count(), 2);
    // Nearly ten thousand erasures with at most two builds. Rehashing the ids at each one would
    // make the work grow with the square of the number of rows.
    EXPECT_LE(impl().snapshot_row_index.rebuild_count(), 2);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:") + resumes[0].transfer_id)->state, State::failed);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:") + resumes[2].transfer_id)->state, State::running);
    // The window saw each completion, then the row leave: its mirror matches the queue.
    EXPECT_EQ(removals.size(), kRows - 3);
    // Checked against the mirror rather than the publications: a row pruned without a removal
    // message would leave the window holding it.
    EXPECT_EQ(window_rows.size(), 3);
    for (const DesktopTransferQueueRecord &row : vault().vault_records)
        EXPECT_EQ(window_rows.value(row.queue_id).state, row.state) << row.queue_id.toStdString();
    int completed_snapshots = 0;
    for (const vault::VaultTransferSnapshot &s : std::as_const(snapshots))
        completed_snapshots += s.state == vault::VaultTransferState::completed;
    // A completion is shown before its row disappears; a transfer that vanished without a
    // completed snapshot would look cancelled.
    EXPECT_EQ(completed_snapshots, kRows - 3);
    // And each pruned transfer left the window's list of transfers as well, once.
    EXPECT_EQ(transfer_removals.size(), kRows - 3);
    // As many different ids as there are messages, so no transfer was announced as removed twice.
    EXPECT_EQ(QSet<QString>(transfer_removals.begin(), transfer_removals.end()).size(), kRows - 3);
    // Nothing ended blocks a path; what runs still does.
    const QSet<QString> active = coordinator->active_sync_paths(root);
    // Transfer 7 has completed, so its path is free for a new plan; transfer 2 is still running
    // and keeps its path busy.
    EXPECT_FALSE(active.contains(resumes[7].relative_path));
    EXPECT_TRUE(active.contains(resumes[2].relative_path));

    // The agent's whole snapshot document fits one IPC message with room to spare.
    const DesktopBuildMetadata &metadata = desktop_build_metadata();
    const QString profile = QStringLiteral("work");
    const QString endpoint = QStringLiteral("/tmp/io.vorlen.test");
    QElapsedTimer uptime;
    uptime.start();
    AgentAuthState auth;
    AgentPowerState power;
    AgentTeamsState teams;
    AgentRelayState relay;
    AgentUpdatesState updates;
    AgentMainLoopLag lag;
    // The states other than the session and the vault are fresh ones, so what is measured is the
    // document with the three remaining transfers in it.
    const AgentRuntimeSnapshotBuilder builder(AgentRuntimeSnapshotBuilder::Dependencies{
        metadata, profile, endpoint, uptime, [] { return 1; }, session, auth, power, teams,
        [&relay]() -> const AgentRelayState & { return relay; }, updates, vault(), lag, {}, {}, {}});
    const QJsonObject document = builder.build(1);
    EXPECT_EQ(document.value(QStringLiteral("transfer_queue")).toObject().value(QStringLiteral("vault_records"))
                  .toArray().size(), 3);
    EXPECT_EQ(document.value(QStringLiteral("vault")).toObject().value(QStringLiteral("transfers")).toArray().size(), 3);
    // Measured in the compact form, without the line breaks and indents that would add to its
    // size.
    const qsizetype bytes = QJsonDocument(document).toJson(QJsonDocument::Compact).size();
    // One mebibyte is far tighter than the message limit on the next line, so the test fails long
    // before a growing document would stop fitting.
    EXPECT_LT(bytes, qsizetype{1024 * 1024}) << bytes;
    EXPECT_LT(bytes, static_cast<qsizetype>(vorlen::desktop::ipc::kMaxJsonFramePayload));
}

// The queue row of a completed sync transfer leaves the database with it; one whose resume
// clean-up the database refused stays until that clean-up is done, and a browser transfer's
// completed row stays for "Clear completed".
TEST_F(Coordinator, CompletedSyncRowsLeaveTheDatabaseOnceTheirResumeRecordIsGone)
{
    // Feeds in the completed snapshot a worker would send. It is built from the record, so its id,
    // batch and path match the stored ones.
    const auto complete = [&](const DesktopVaultResumeRecord &r) {
        vault::VaultTransferSnapshot done = snapshot_from_resume_record(r);
        done.state = vault::VaultTransferState::completed;
        impl().sync_resume_record(done, 0);
    };
    DesktopVaultResumeRecord sync = resume(QStringLiteral("t1"), vault::VaultTransferDirection::download);
    sync.batch_id = QStringLiteral("vault-sync:r1");
    sync.relative_path = QStringLiteral("a.txt");
    DesktopVaultResumeRecord held = sync;
    // A second sync transfer with its own id and path; sharing either with the first would let one
    // affect the other.
    held.transfer_id = QStringLiteral("t2");
    held.relative_path = QStringLiteral("b.txt");
    DesktopVaultResumeRecord browser = resume(QStringLiteral("t3"), vault::VaultTransferDirection::download);
    for (const DesktopVaultResumeRecord &r : {sync, held, browser})
        admit(r, State::running);

    complete(sync);
    complete(browser);
    EXPECT_FALSE(coordinator->queue_record(QStringLiteral("vault:t1")));
    EXPECT_FALSE(store->transfer_queue_record(QStringLiteral("vault:t1")));
    // The row and the snapshot are kept in separate lists, and both have to lose the transfer.
    EXPECT_FALSE(impl().snapshot_position(QStringLiteral("t1")));
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t3"))->state, State::completed);
    EXPECT_EQ(store->transfer_queue_record(QStringLiteral("vault:t3"))->state, State::completed);

    // The resume record's removal is refused: the completed row waits for the retry.
    const auto hold = [this](bool on) { hold_deletes(QStringLiteral("vault_resume_transfers"), on); };
    hold(true);
    // The resume record cannot be deleted now. Were the completed row dropped all the same, the
    // record left alone would look like an unfinished transfer at the next start.
    complete(held);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t2"))->state, State::completed);
    const std::optional<DesktopTransferQueueRecord> waiting = store->transfer_queue_record(QStringLiteral("vault:t2"));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->state, State::completed);
    hold(false);
    // Deletes the record left over, and with it gone the completed row may leave memory and
    // database as well.
    impl().retry_resume_cleanups();
    EXPECT_FALSE(coordinator->queue_record(QStringLiteral("vault:t2")));
    EXPECT_FALSE(store->transfer_queue_record(QStringLiteral("vault:t2")));
    // The window hears of t2 after the retry alone, so the order shows that its removal was not
    // announced early. The browser's t3 is not in the list.
    EXPECT_EQ(removals, QStringList({QStringLiteral("vault:t1"), QStringLiteral("vault:t2")}));
}

// A completed sync row leaves the database in the commit that writes its end: it is never
// saved as completed on the way, while a browser transfer's completed row is.
TEST_F(Coordinator, ACompletedSyncRowIsDeletedWithoutFirstBeingSavedAsCompleted)
{
    // A second connection that watches the queue table through triggers. Reading the table
    // afterwards could not show a state that was written and then deleted.
    const QString connection = QStringLiteral("queue-states");
    {
        QSqlDatabase watch = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        watch.setDatabaseName(session.state_store_path);
        ASSERT_TRUE(watch.open());
        QSqlQuery query(watch);
        // One trigger for inserts and one for updates, so a state is noted whichever way the store
        // writes the row. The notes go to a table of their own and outlive the row they describe.
        for (const QString &sql :
             {QStringLiteral("create table seen_queue_states(queue_id text, state text)"),
              QStringLiteral("create trigger seen_queue_insert after insert on transfer_queue begin "
                             "insert into seen_queue_states values(new.queue_id, new.state); end"),
              QStringLiteral("create trigger seen_queue_update after update on transfer_queue begin "
                             "insert into seen_queue_states values(new.queue_id, new.state); end")})
            ASSERT_TRUE(query.exec(sql)) << query.lastError().text().toStdString();
    }
    const auto states_of = [&](const QString &queue_id) {
        QStringList states;
        // The handle and the query live in this lambda alone, so none is left when the connection
        // is removed at the end.
        QSqlDatabase watch = QSqlDatabase::database(connection);
        QSqlQuery query(watch);
        // Ordered by row id, so that the states come out in the order they were written.
        query.prepare(QStringLiteral("select state from seen_queue_states where queue_id = :id order by rowid"));
        query.bindValue(QStringLiteral(":id"), queue_id);
        EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
        while (query.next())
            states << query.value(0).toString();
        return states;
    };
    DesktopVaultResumeRecord sync = resume(QStringLiteral("t1"), vault::VaultTransferDirection::download);
    sync.batch_id = QStringLiteral("vault-sync:r1");
    sync.relative_path = QStringLiteral("a.txt");
    DesktopVaultResumeRecord browser = resume(QStringLiteral("t2"), vault::VaultTransferDirection::download);
    for (const DesktopVaultResumeRecord &r : {sync, browser})
        admit(r, State::running);
    for (const DesktopVaultResumeRecord &r : {sync, browser}) {
        vault::VaultTransferSnapshot done = snapshot_from_resume_record(r);
        done.state = vault::VaultTransferState::completed;
        impl().sync_resume_record(done, 0);
    }
    EXPECT_FALSE(store->transfer_queue_record(QStringLiteral("vault:t1")));
    EXPECT_FALSE(states_of(QStringLiteral("vault:t1")).contains(QStringLiteral("completed")))
        << states_of(QStringLiteral("vault:t1")).join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(store->transfer_queue_record(QStringLiteral("vault:t2"))->state, State::completed);
    // The counterpart that gives the check above its weight: it shows that the triggers do record
    // a completed state when one is saved.
    EXPECT_TRUE(states_of(QStringLiteral("vault:t2")).contains(QStringLiteral("completed")));
    EXPECT_EQ(removals, QStringList({QStringLiteral("vault:t1")}));
    QSqlDatabase::removeDatabase(connection);
}

// A Vault Sync upload whose file left its path while it waited for a lane (a checkout, a move)
// is planned again, as a launch that finds it gone does; it does not end as a failed row that
// raises a condition. Any other upload, or another failure, is left to the failure path.
TEST_F(Coordinator, ASyncUploadWhoseFileWentBeforeItOpenedIsPlannedAgainNotFailed)
{
    // The case is recognised by this text, so the words must match those the worker reports. The
    // second case differs from the first in its message alone.
    const QString gone = QStringLiteral("The selected file is no longer available.");
    const struct
    {
        const char *name;
        bool sync;
        // A null pointer stands for the message about the file being gone; a case with text here
        // uses that text instead.
        const char *error;
        bool planned_again;
    } cases[] = {
        {"a sync upload whose file went", true, nullptr, true},
        {"a sync upload that could not open its file", true, "Could not open the selected file.", false},
        {"an upload the user chose whose file went", false, nullptr, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("gone%1").arg(++n);
        DesktopVaultResumeRecord r = resume(id);
        if (c.sync) {
            r.batch_id = QStringLiteral("vault-sync:r1");
            r.relative_path = QStringLiteral("Docs/a.txt");
        }
        admit(r, State::running);
        // Cleared after the admission, so what is found later comes from the failure alone.
        observer.replans.clear();
        observer.failed.clear();
        vault::VaultTransferSnapshot ended = snapshot_from_resume_record(r);
        ended.state = vault::VaultTransferState::failed;
        ended.safe_error_message = c.error ? QString::fromLatin1(c.error) : gone;
        impl().sync_resume_record(ended, 0);
        const QString queue_id = QStringLiteral("vault:") + id;
        if (c.planned_again) {
            EXPECT_EQ(observer.replans, QStringList({QStringLiteral("r1")}));
            // Row, stored row and resume record all go: a leftover would collide with the transfer
            // the new plan admits for the same path.
            EXPECT_FALSE(coordinator->queue_record(queue_id).has_value());
            EXPECT_FALSE(store->transfer_queue_record(queue_id).has_value());
            EXPECT_FALSE(vault().resume_records.contains(id));
            EXPECT_TRUE(observer.failed.isEmpty());
        } else {
            // Left to the failure path: its row and record stay.
            EXPECT_TRUE(observer.replans.isEmpty());
            EXPECT_TRUE(coordinator->queue_record(queue_id).has_value());
            EXPECT_TRUE(store->transfer_queue_record(queue_id).has_value());
            EXPECT_TRUE(vault().resume_records.contains(id));
        }
    }
}

TEST_F(Coordinator, NewSyncAdmissionPrunesTheFailedRowItSupersedes)
{
    DesktopVaultResumeRecord old = resume(QStringLiteral("t1"));
    old.batch_id = QStringLiteral("vault-sync:r1");
    // Differs from the new admission's path in case alone, so the match has to ignore case.
    old.relative_path = QStringLiteral("Docs/A.txt");
    admit(old, State::failed);
    DesktopVaultResumeRecord paused_by_user = resume(QStringLiteral("t2"));
    paused_by_user.batch_id = old.batch_id;
    paused_by_user.relative_path = QStringLiteral("docs/a.txt");
    DesktopTransferQueueRecord paused_row =
        AgentVaultTransferCoordinatorService::make_queue_record(paused_by_user, State::failed);
    // The state is failed, as for t1, and this flag is the one thing that protects the row. It is
    // set by hand because make_queue_record sets it for paused rows alone.
    paused_row.user_paused = true;
    ASSERT_TRUE(store->save_vault_resume_and_transfer_queue_records({paused_by_user}, {paused_row}));
    coordinator->publish_durable_admission({paused_by_user}, {paused_row});

    DesktopVaultResumeRecord fresh = resume(QStringLiteral("t3"));
    fresh.batch_id = old.batch_id;
    fresh.relative_path = QStringLiteral("docs/a.txt");
    // By now the queue holds two older failed rows for this path. The plain one has to go, and the
    // one the user paused has to stay.
    admit(fresh);
    EXPECT_FALSE(coordinator->queue_record(QStringLiteral("vault:t1")).has_value());
    EXPECT_FALSE(vault().resume_records.contains(QStringLiteral("t1")));
    EXPECT_TRUE(coordinator->queue_record(QStringLiteral("vault:t2")).has_value());
    EXPECT_TRUE(coordinator->queue_record(QStringLiteral("vault:t3")).has_value());
    // The records of t2 and t3 remain; that of t1 left the database together with its row.
    EXPECT_EQ(store->all_vault_resume_records().size(), 2u);
}

QString key_text(char fill, int size, bool padded = false)
{
    // The key is one byte repeated. 32 bytes give 43 characters without padding and 44 with it,
    // and both forms have to be read.
    const QByteArray bytes(size, fill);
    return QString::fromLatin1(bytes.toBase64(padded ? QByteArray::Base64UrlEncoding
                                                     : QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

TEST_F(Coordinator, SingleKeysResolveFromTheSecureStore)
{
    // One message for a key that is absent, of the wrong length or unreadable, since the remedy
    // for the user is the same.
    const QString missing = QStringLiteral("The Vault upload resume key is missing. Start this upload again.");
    struct Case
    {
        const char *name;
        QString ref;
        std::optional<QString> value;
        bool resolves;
        QString error;
    };
    const QString ref = QStringLiteral("vf_vault_upload_key:t1");
    // The lengths on either side of 32 show that the size must be exact. A bundle reference needs
    // two parts that are not blank after its prefix; the malformed ones are looked up as single
    // items under their whole text.
    const Case cases[] = {
        {"plain", ref, key_text('k', 32), true, QString()},
        {"padded", ref, key_text('k', 32, true), true, QString()},
        {"blank around", ref, QStringLiteral("  \n") + key_text('k', 32) + QStringLiteral(" "), true, QString()},
        {"reference blanks around", QStringLiteral("  ") + ref + QStringLiteral(" "), key_text('k', 32), true,
         QString()},
        {"31 bytes", ref, key_text('k', 31), false, missing},
        {"33 bytes", ref, key_text('k', 33), false, missing},
        {"not base64", ref, QStringLiteral("!!!!"), false, missing},
        {"item gone", ref, std::nullopt, false, missing},
        {"blank reference", QStringLiteral("   "), std::nullopt, false, missing},
        // Not a bundle reference, so read as a single item, which does not exist.
        {"bundle prefix, one part", QStringLiteral("vf_vault_upload_bundle:b1"), std::nullopt, false, missing},
        {"bundle prefix, three parts", QStringLiteral("vf_vault_upload_bundle:b1:t1:x"), std::nullopt, false, missing},
        {"bundle prefix, blank transfer", QStringLiteral("vf_vault_upload_bundle:b1: "), std::nullopt, false, missing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away what the previous round stored, so the cases without a value really find
        // nothing.
        secrets->remove(ref.trimmed(), nullptr);
        if (c.value)
            secrets->put(c.ref.trimmed(), *c.value);
        DesktopVaultResumeRecord r = resume(QStringLiteral("t1"));
        r.upload_file_key_ref = c.ref;
        // Both outputs start with old text. The call has to overwrite them even on success, or a
        // caller would read an earlier failure into this one.
        QString error = QStringLiteral("stale");
        QString bundle = QStringLiteral("stale");
        const std::optional<AgentVaultKey> key = impl().resolve_upload_file_key(r, &error, &bundle);
        EXPECT_EQ(key.has_value(), c.resolves);
        if (key) {
            EXPECT_EQ((*key)[0], 'k');
        }
        EXPECT_EQ(error, c.error);
        // A failure of a single key names no bundle, which tells the caller to pause this one
        // upload and leave others alone.
        EXPECT_TRUE(bundle.isEmpty());
    }
}

TEST_F(Coordinator, SingleKeyFailuresPauseThatUploadOnly)
{
    // Has to be followed by build(), as the pointer to the secure store is handed over there.
    with_secure_store = false;
    build();
    DesktopVaultResumeRecord r = resume(QStringLiteral("t1"));
    r.upload_file_key_ref = QStringLiteral("vf_vault_upload_key:t1");
    admit(r);
    admit(resume(QStringLiteral("t2")));
    QString error;
    QString bundle;
    EXPECT_FALSE(impl().resolve_upload_file_key(r, &error, &bundle).has_value());
    EXPECT_EQ(error, QStringLiteral("Secure storage is required to resume this Vault upload."));
    // Takes the bundle and message just as the resolving call returned them. With no bundle named,
    // just this upload is paused.
    impl().fail_upload_key_resolution(r, bundle, error);
    const std::optional<DesktopTransferQueueRecord> paused = store->transfer_queue_record(QStringLiteral("vault:t1"));
    ASSERT_TRUE(paused.has_value());
    EXPECT_EQ(paused->state, State::paused);
    // Not marked as paused by the user, so the row can be told from one that was stopped by
    // choice.
    EXPECT_FALSE(paused->user_paused);
    EXPECT_EQ(paused->safe_error_message, error);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t2"))->state, State::queued);
    // A blank message still tells the user why.
    impl().fail_upload_key_resolution(resume(QStringLiteral("t2")), QString(), QStringLiteral("  "));
    // A message of blanks is replaced by a general one; otherwise the row would stand paused
    // without a reason.
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t2"))->safe_error_message,
              QStringLiteral("Waiting for Vault access."));
}

// Adds uploads whose file keys are wrapped under one shared key. That key is a single item in the
// secure store and the wrapped entries lie in the database, so losing the item stops every upload
// that still has to unwrap its entry.
class CoordinatorBundle : public Coordinator
{
protected:
    // Saves one upload per state, all of bundle b1, with their wrapped keys.
    void admit_bundle(const std::vector<std::pair<QString, State>> &uploads)
    {
        std::vector<DesktopVaultUploadKeyBundlePlainEntry> plain;
        for (const auto &upload : uploads) {
            DesktopVaultUploadKeyBundlePlainEntry entry;
            entry.transfer_id = upload.first;
            // Fills the key with the length of the transfer id: 2 for "t1" and 3 for "t22". A test
            // can thus tell whose key it got back.
            entry.file_key.fill(static_cast<std::uint8_t>(upload.first.size()));
            plain.push_back(entry);
        }
        DesktopVaultUploadKeyBundle bundle;
        QString error;
        // Makes the shared key, stores it under the bundle's reference and returns the wrapped
        // entries, which are saved further down.
        ASSERT_TRUE(create_desktop_vault_upload_key_bundle(*secrets, plain, &bundle, &error))
            << error.toStdString();
        // Overwritten by each call, so a test with two bundles has to copy the first one's values
        // before it admits the second.
        bundle_secret_ref = bundle.secret_ref;
        bundle_id = bundle.bundle_id;
        std::vector<DesktopVaultResumeRecord> resumes;
        std::vector<DesktopTransferQueueRecord> rows;
        for (const auto &upload : uploads) {
            DesktopVaultResumeRecord r = resume(upload.first);
            r.batch_id = QStringLiteral("batch-1");
            r.upload_file_key_ref = desktop_vault_upload_key_bundle_entry_ref(bundle_id, upload.first);
            DesktopTransferQueueRecord q = AgentVaultTransferCoordinatorService::make_queue_record(r, upload.second);
            // A paused upload stands for one the user paused, which the pausing of a whole bundle
            // must leave as it is.
            if (upload.second == State::paused)
                q.user_paused = true;
            resumes.push_back(r);
            rows.push_back(q);
        }
        // Records, rows and wrapped keys are saved by one call, as an upload without its entry
        // could not be resumed.
        ASSERT_TRUE(store->save_vault_resume_transfer_queue_and_upload_key_bundle_records(
            resumes, rows, bundle.bundle_id, bundle.secret_ref, bundle.entries, &error))
            << error.toStdString();
        coordinator->publish_durable_admission(resumes, rows);
    }

    QString bundle_secret_ref;
    QString bundle_id;
};

TEST_F(CoordinatorBundle, BundleEntriesUnwrapUnderTheBundleKey)
{
    // The ids differ in length on purpose, since the length is the fill byte of the key.
    admit_bundle({{QStringLiteral("t1"), State::queued}, {QStringLiteral("t22"), State::queued}});
    QString error;
    QString bundle;
    const std::optional<AgentVaultKey> key =
        impl().resolve_upload_file_key(vault().resume_records.value(QStringLiteral("t22")), &error, &bundle);
    ASSERT_TRUE(key.has_value()) << error.toStdString();
    // The last of the 32 bytes is checked, so the whole key was unwrapped; 3 is the length of
    // "t22".
    EXPECT_EQ((*key)[31], 3);
    EXPECT_TRUE(error.isEmpty());

    // One entry gone pauses only its upload.
    DesktopVaultResumeRecord lost = vault().resume_records.value(QStringLiteral("t1"));
    // Points into the same bundle but at an entry that was never made. The shared key is fine, so
    // the fault lies with this upload alone.
    lost.upload_file_key_ref = desktop_vault_upload_key_bundle_entry_ref(bundle_id, QStringLiteral("t9"));
    EXPECT_FALSE(impl().resolve_upload_file_key(lost, &error, &bundle).has_value());
    EXPECT_EQ(error, QStringLiteral("The Vault upload resume key metadata is missing. Start this upload again."));
    // Empty although the reference names a bundle: reporting the bundle here would pause t22 too,
    // whose key can still be unwrapped.
    EXPECT_TRUE(bundle.isEmpty());
    impl().fail_upload_key_resolution(lost, bundle, error);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t1"))->state, State::paused);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t22"))->state, State::queued);
}

TEST_F(CoordinatorBundle, AMissingBundleKeyPausesEveryWaitingUploadOfTheBundle)
{
    std::vector<std::pair<QString, State>> uploads;
    // Ten queued uploads and the retrying one below make the eleven that wait. The paused, the
    // running and the one outside the bundle are there to stay untouched.
    for (int i = 0; i < 10; ++i)
        uploads.emplace_back(QStringLiteral("q%1").arg(i), State::queued);
    uploads.emplace_back(QStringLiteral("retrying"), State::retrying);
    uploads.emplace_back(QStringLiteral("user-paused"), State::paused);
    uploads.emplace_back(QStringLiteral("running"), State::running);
    admit_bundle(uploads);
    admit(resume(QStringLiteral("elsewhere")));
    // The wrapped entries stay in the database, so what fails now is the shared key and thus every
    // upload that needs it.
    secrets->remove(bundle_secret_ref, nullptr);

    QString error;
    QString bundle;
    const DesktopVaultResumeRecord first = vault().resume_records.value(QStringLiteral("q0"));
    EXPECT_FALSE(impl().resolve_upload_file_key(first, &error, &bundle).has_value());
    EXPECT_EQ(bundle, bundle_id);
    EXPECT_FALSE(error.isEmpty());
    // Counted after the first failure. The second upload of the bundle must fail without another
    // read, as asking the keyring for each of thousands of uploads would be slow.
    const int reads = secrets->calls(vorlen::test::InMemorySecureStore::Operation::read);
    // Within the pass the failure is remembered, not read again.
    EXPECT_FALSE(impl().resolve_upload_file_key(vault().resume_records.value(QStringLiteral("q1")), &error, &bundle)
                     .has_value());
    EXPECT_EQ(secrets->calls(vorlen::test::InMemorySecureStore::Operation::read), reads);

    published.clear();
    // Ten queued and one retrying. The running upload has its key already, and the blanks around
    // the bundle id are trimmed.
    EXPECT_EQ(impl().pause_upload_bundle_after_shared_key_failure(QStringLiteral(" ") + bundle_id + QStringLiteral(" "), error), 11);
    EXPECT_EQ(published.size(), 11);
    // Reads the database, not memory, so the pauses are shown to have been saved.
    for (const DesktopTransferQueueRecord &row : store->transfer_queue_records()) {
        SCOPED_TRACE(row.queue_id.toStdString());
        if (row.queue_id == QStringLiteral("vault:user-paused")) {
            // The user's pause keeps its mark and gets no message; overwriting it would turn a
            // choice into an error.
            EXPECT_TRUE(row.user_paused);
            EXPECT_TRUE(row.safe_error_message.isEmpty());
        } else if (row.queue_id == QStringLiteral("vault:running")) {
            EXPECT_EQ(row.state, State::running);
        } else if (row.queue_id == QStringLiteral("vault:elsewhere")) {
            EXPECT_EQ(row.state, State::queued);
        } else {
            EXPECT_EQ(row.state, State::paused);
            EXPECT_FALSE(row.user_paused);
            // A retrying row loses its next attempt time with the pause, so it does not start
            // again by itself.
            EXPECT_EQ(row.next_attempt_at, 0);
            EXPECT_EQ(row.safe_error_message, error);
        }
    }
    // Nothing left waiting: the launch's upload alone is paused.
    EXPECT_EQ(impl().pause_upload_bundle_after_shared_key_failure(bundle_id, error), 0);
    // A blank id matches no upload; it must not be read as meaning those without a bundle.
    EXPECT_EQ(impl().pause_upload_bundle_after_shared_key_failure(QStringLiteral("  "), error), 0);
}

// One bundle's key is gone: its uploads wait, another bundle's keep their place and their key.
TEST_F(CoordinatorBundle, AMissingBundleKeyLeavesAnotherBundleQueued)
{
    admit_bundle({{QStringLiteral("a1"), State::queued}, {QStringLiteral("a2"), State::retrying}});
    // Copied now, since the next admission puts the second bundle's values into the fixture's
    // fields.
    const QString lost_bundle = bundle_id;
    const QString lost_ref = bundle_secret_ref;
    admit_bundle({{QStringLiteral("b1"), State::queued}, {QStringLiteral("b2"), State::retrying}});
    ASSERT_NE(bundle_id, lost_bundle);
    secrets->remove(lost_ref, nullptr);

    QString error;
    QString bundle;
    const DesktopVaultResumeRecord launched = vault().resume_records.value(QStringLiteral("a1"));
    EXPECT_FALSE(impl().resolve_upload_file_key(launched, &error, &bundle).has_value());
    EXPECT_EQ(bundle, lost_bundle);
    // Pauses the launched a1 and, through the named bundle, a2 that waits in the retrying state.
    impl().fail_upload_key_resolution(launched, bundle, error);

    const std::pair<const char *, State> expected[] = {
        {"vault:a1", State::paused}, {"vault:a2", State::paused},
        {"vault:b1", State::queued}, {"vault:b2", State::retrying}};
    for (const auto &[id, state] : expected) {
        SCOPED_TRACE(id);
        const QString queue_id = QString::fromLatin1(id);
        EXPECT_EQ(coordinator->queue_record(queue_id)->state, state);
        const std::optional<DesktopTransferQueueRecord> stored = store->transfer_queue_record(queue_id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->state, state);
        // The uploads of the other bundle must have been given no message along with keeping their
        // state.
        EXPECT_EQ(stored->safe_error_message, state == State::paused ? error : QString());
    }
    // The remembered failure belongs to one bundle: the key of the other is still read and unwraps
    // its entry.
    const std::optional<AgentVaultKey> other =
        impl().resolve_upload_file_key(vault().resume_records.value(QStringLiteral("b1")), &error, &bundle);
    EXPECT_TRUE(other.has_value()) << error.toStdString();
}

// The upload being launched is paused with the bundle's message whether or not anything else of
// its bundle still waits: here the others run or were paused by the user, and stay so.
TEST_F(CoordinatorBundle, ALaunchedUploadWhoseBundleKeyFailsIsPausedWhenNothingElseWaits)
{
    // The launched upload may be queued or already marked running when its key fails. The pass
    // over the bundle skips running rows, so it has to be paused in its own right.
    for (const State launched_state : {State::queued, State::running}) {
        SCOPED_TRACE(static_cast<int>(launched_state));
        // Both rounds share one database, so the ids carry the state's number to stay apart.
        const QString suffix = QString::number(static_cast<int>(launched_state));
        const QString launched_id = QStringLiteral("launched-") + suffix;
        const QString held_id = QStringLiteral("held-") + suffix;
        const QString busy_id = QStringLiteral("busy-") + suffix;
        admit_bundle({{launched_id, launched_state}, {held_id, State::paused}, {busy_id, State::running}});
        secrets->remove(bundle_secret_ref, nullptr);
        QString error;
        QString bundle;
        const DesktopVaultResumeRecord launched = vault().resume_records.value(launched_id);
        EXPECT_FALSE(impl().resolve_upload_file_key(launched, &error, &bundle).has_value());
        ASSERT_EQ(bundle, bundle_id);
        ASSERT_FALSE(error.isEmpty());
        impl().fail_upload_key_resolution(launched, bundle, error);

        const std::optional<DesktopTransferQueueRecord> paused =
            store->transfer_queue_record(QStringLiteral("vault:") + launched_id);
        ASSERT_TRUE(paused.has_value());
        EXPECT_EQ(paused->state, State::paused);
        EXPECT_FALSE(paused->user_paused);
        EXPECT_EQ(paused->safe_error_message, error);
        // Memory and database must agree; the stored row was compared a few lines above.
        EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:") + launched_id)->safe_error_message, error);
        const std::optional<DesktopTransferQueueRecord> held = store->transfer_queue_record(QStringLiteral("vault:") + held_id);
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(held->user_paused);
        EXPECT_TRUE(held->safe_error_message.isEmpty());
        // Another upload of the bundle that runs keeps running, as it unwrapped its key before the
        // shared one was lost.
        EXPECT_EQ(store->transfer_queue_record(QStringLiteral("vault:") + busy_id)->state, State::running);
    }
}

TEST_F(CoordinatorBundle, ClosedStoreOrNoSecureStoreReportTheBundle)
{
    admit_bundle({{QStringLiteral("t1"), State::queued}, {QStringLiteral("t2"), State::queued}});
    // A copy, so it still serves after the state has changed and the coordinator has been
    // replaced.
    const DesktopVaultResumeRecord r = vault().resume_records.value(QStringLiteral("t1"));
    QString error;
    QString bundle;
    session.state_store_open = false;
    EXPECT_FALSE(impl().resolve_upload_file_key(r, &error, &bundle).has_value());
    // The wrapped entries are in the database, so a closed one is a reason of its own, reported
    // before the secure store comes into question. It concerns the bundle as a whole, hence the
    // bundle id below.
    EXPECT_EQ(error, QStringLiteral("Local state storage is required to resume this Vault upload bundle."));
    EXPECT_EQ(bundle, bundle_id);
    impl().fail_upload_key_resolution(r, bundle, error);
    // Paused in memory, nothing saved while the database is closed.
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t2"))->state, State::paused);
    EXPECT_EQ(store->transfer_queue_record(QStringLiteral("vault:t2"))->state, State::queued);

    // The database is open again and the secure store is taken away, so the second reason is seen
    // by itself.
    session.state_store_open = true;
    with_secure_store = false;
    build();
    EXPECT_FALSE(impl().resolve_upload_file_key(r, &error, &bundle).has_value());
    EXPECT_EQ(error, QStringLiteral("Secure storage is required to resume this Vault upload bundle."));
    EXPECT_EQ(bundle, bundle_id);
}

TEST_F(Coordinator, ParallelismFollowsWorkersChunksAndTheBufferBudget)
{
    // The limits in force: eight workers, four blocks a transfer, 256 MiB of buffers and 64 MiB as
    // the least size for parallel work.
    tuning.max_block_workers = 8;
    tuning.max_blocks_per_transfer = 4;
    tuning.buffer_budget_bytes = 268435456;
    tuning.parallel_min_file_size = 67108864;
    build();
    const qint64 gib = 1024LL * 1024 * 1024;
    const qint64 mib = 1024LL * 1024;
    struct Case
    {
        const char *name;
        int running;
        qint64 size;
        qint64 chunk;
        int chunks;
        int workers;
        int in_flight;
    };
    // Beside one running transfer the eight workers are shared by two, which leaves four. With 32
    // MiB chunks the buffer budget allows three blocks, with 4 MiB chunks the limit of four
    // decides, and with two chunks in all just two blocks are of use. The 10 MiB file is below 64
    // MiB and gets one of each.
    const Case cases[] = {
        {"1 GiB in 32 MiB chunks, idle", 0, gib, 32 * mib, 32, 8, 3},
        {"the same beside one transfer", 1, gib, 32 * mib, 32, 4, 3},
        {"1 GiB in 4 MiB chunks", 0, gib, 4 * mib, 256, 8, 4},
        {"10 MiB file", 0, 10 * mib, 32 * mib, 1, 1, 1},
        {"fewer chunks than blocks", 0, gib, 32 * mib, 2, 8, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Entries of the previous case would count as running transfers. The number of entries is
        // what matters here, so null pointers will do.
        vault().transfer_workers.clear();
        for (int i = 0; i < c.running; ++i)
            vault().transfer_workers.insert(QStringLiteral("busy-%1").arg(i), nullptr);
        const vault::VaultTransferParallelConfig config = impl().adaptive_parallel_config(c.size, c.chunk, c.chunks);
        EXPECT_EQ(config.max_block_workers, c.workers);
        EXPECT_EQ(config.block_worker_limit, c.in_flight);
        EXPECT_EQ(config.parallel_min_file_size_bytes, 67108864);
        EXPECT_EQ(config.parallel_buffer_budget_bytes, 268435456);
    }
    vault().transfer_workers.clear();
    // Half the size of one chunk, so the budget has room for none. The answer must still be one
    // block, as with zero the transfer could not move at all.
    tuning.buffer_budget_bytes = 16 * mib;
    build();
    EXPECT_EQ(impl().adaptive_parallel_config(gib, 32 * mib, 32).block_worker_limit, 1);
}

TEST_F(Coordinator, HeldSnapshotsKeepOnlyTheNewestAndNeverDisplaceAnEnd)
{
    DesktopVaultResumeRecord r = resume(QStringLiteral("t1"), vault::VaultTransferDirection::download);
    admit(r, State::running);
    // The current worker generation. An event that carries another one is treated as coming from
    // workers of an earlier time.
    const std::uint64_t generation = *runtime.transfer_coordinator_runtime_references().worker_generation;
    control_in_flight = true;
    // Three snapshots of one transfer. A later one replaces the one already held, so the hold
    // grows with the number of transfers and not with their progress.
    for (int done : {1, 2, 3}) {
        vault::VaultTransferSnapshot s = snapshot_from_resume_record(r);
        s.state = vault::VaultTransferState::downloading;
        s.bytes_done = done;
        impl().deliver_worker_snapshot(s, generation, 0);
    }
    EXPECT_EQ(impl().control_delivery.events.size(), 1);
    EXPECT_EQ(vault().transfers.front().bytes_done, 0) << "nothing applied while the control is in flight";
    // The timer has to run while something is held, as it brings the next pass that can let it go.
    EXPECT_TRUE(runtime.transfer_coordinator_runtime_references().transfer_queue_timer->isActive());

    // The hold passes once no control is in flight: only the last snapshot lands.
    control_in_flight = false;
    snapshots.clear();
    // A pass first delivers what is held. One snapshot arrives, with 3 bytes done; those with 1
    // and 2 were replaced and are not sent late.
    coordinator->schedule();
    EXPECT_TRUE(impl().control_delivery.events.isEmpty());
    ASSERT_EQ(snapshots.size(), 1);
    EXPECT_EQ(snapshots.front().bytes_done, 3);

    // A held end stays ahead of a later snapshot of the same transfer.
    control_in_flight = true;
    int ends = 0;
    // The second argument marks the event as one that must not be lost, as a worker's end is.
    ASSERT_TRUE(impl().defer_control_event(QStringLiteral("t1"), true, [&ends] { ++ends; }));
    vault::VaultTransferSnapshot later = snapshot_from_resume_record(r);
    later.bytes_done = 9;
    impl().deliver_worker_snapshot(later, generation, 0);
    // Still one event, and still the end. Had the snapshot replaced it, the worker's end would
    // never be handled and its lane never given back.
    EXPECT_EQ(impl().control_delivery.events.size(), 1);
    EXPECT_TRUE(impl().control_delivery.events.value(QStringLiteral("t1")).durable);
    control_in_flight = false;
    coordinator->schedule();
    EXPECT_EQ(ends, 1);
}

// Every lane handed on by a completed upload whose end is not yet handled runs its next worker:
// a queue control then holds two transfers' events a lane, which the hold once refused by throwing
// (ending the agent) as soon as the lanes' count was passed. A brief upload that waited behind
// the one that ended hands its lane on in turn: three a lane.
TEST_F(Coordinator, EndsOfUploadsThatHandedTheirLanesOnWaitBesideTheNextWorkersDuringAControl)
{
    const std::uint64_t generation = *runtime.transfer_coordinator_runtime_references().worker_generation;
    const int lanes = runtime.transfer_coordinator_runtime_references().lane_pool->capacity();
    // One ended upload a lane is the ordinary case; with two, a brief upload took the lane over
    // and ended as well before its end was handled.
    for (const int ended_per_lane : { 1, 2 }) {
        SCOPED_TRACE(ended_per_lane);
        // The round, the lane and the position are all part of the id, so no two transfers of this
        // test are the same.
        const auto id = [ended_per_lane](const char *what, int lane, int k = 0) {
            return QStringLiteral("%1-%2-%3-%4").arg(QLatin1String(what)).arg(ended_per_lane).arg(lane).arg(k);
        };
        // Owns the workers for the whole round, as the table holds plain pointers that
        // finish_worker is given once more.
        std::vector<std::unique_ptr<vault::VaultTransferWorker>> ended;
        std::vector<vault::VaultTransferSnapshot> ends;
        for (int i = 0; i < lanes; ++i) {
            for (int k = 0; k < ended_per_lane; ++k) {
                const DesktopVaultResumeRecord r = resume(id("ended", i, k));
                admit(r, State::running);
                ended.push_back(std::make_unique<vault::VaultTransferWorker>(vault::VaultUploadTransferRequest{}, nullptr));
                vault().transfer_workers.insert(r.transfer_id, ended.back().get());
                // Notes that this upload's lane was handed on already, so its entry in the table
                // no longer occupies one.
                impl().lanes_freed_before_end.insert(r.transfer_id);
                vault::VaultTransferSnapshot end = snapshot_from_resume_record(r);
                end.state = vault::VaultTransferState::completed;
                ends.push_back(end);
            }
            admit(resume(id("next", i)), State::running);
        }
        control_in_flight = true;
        for (int i = 0; i < lanes; ++i) {
            vault::VaultTransferSnapshot running = snapshot_from_resume_record(resume(id("next", i)));
            running.state = vault::VaultTransferState::uploading;
            running.bytes_done = 7;
            // A snapshot of the next worker and the ends of those before it wait together, under
            // different transfer ids.
            EXPECT_NO_THROW(impl().deliver_worker_snapshot(running, generation, 0));
            for (int k = 0; k < ended_per_lane; ++k) {
                // The ends were added lane by lane: with two a lane, lane 3 has entries 6 and 7.
                const auto at = static_cast<std::size_t>(i * ended_per_lane + k);
                EXPECT_NO_THROW(impl().finish_worker(ends[at], {}, ended[at].get(), generation, 0, Impl::WorkerKind::upload));
            }
        }
        // Two events a lane in the first round and three in the second, with none lost or merged.
        EXPECT_EQ(impl().control_delivery.events.size(), (ended_per_lane + 1) * lanes);
        for (int i = 0; i < lanes; ++i) {
            for (int k = 0; k < ended_per_lane; ++k)
                EXPECT_TRUE(vault().transfer_workers.contains(id("ended", i, k))) << "its end waits";
        }

        control_in_flight = false;
        // One pass runs all the held ends, and each takes its worker out of the table.
        coordinator->schedule();
        EXPECT_TRUE(impl().control_delivery.events.isEmpty());
        for (int i = 0; i < lanes; ++i) {
            for (int k = 0; k < ended_per_lane; ++k)
                EXPECT_FALSE(vault().transfer_workers.contains(id("ended", i, k)));
        }
    }
}

TEST_F(Coordinator, ANewWorkerGenerationRunsHeldEndsAndDropsHeldSnapshots)
{
    AgentVaultControlDelivery delivery;
    // Sets how many transfers may have an event waiting. Two are held below, and the third is
    // refused by an exception.
    delivery.lane_bound = 2;
    int snapshot_runs = 0;
    int end_runs = 0;
    // The arguments are generation, transfer, whether it must not be lost, whether to hold it by
    // force, and the action. A false result means that the caller has to act on the event at once.
    EXPECT_FALSE(delivery.defer(0, QStringLiteral("a"), false, false, [&] { ++snapshot_runs; }))
        << "nothing waits, so nothing is held without force";
    EXPECT_TRUE(delivery.defer(0, QStringLiteral("a"), false, true, [&] { ++snapshot_runs; }));
    EXPECT_TRUE(delivery.defer(0, QStringLiteral("b"), true, true, [&] { ++end_runs; }));
    EXPECT_THROW(delivery.defer(0, QStringLiteral("c"), false, true, [] {}), std::logic_error);
    // The waiting events belong to generation 0. A snapshot of the old workers says nothing about
    // the new ones and is dropped, while an end has to run to finish its book-keeping.
    delivery.drain(1);
    EXPECT_EQ(snapshot_runs, 0);
    EXPECT_EQ(end_runs, 1);
    EXPECT_TRUE(delivery.events.isEmpty());
    EXPECT_EQ(delivery.generation, 1u);

    // A snapshot of an older worker generation is dropped at once.
    DesktopVaultResumeRecord r = resume(QStringLiteral("t1"), vault::VaultTransferDirection::download);
    admit(r, State::running);
    snapshots.clear();
    vault::VaultTransferSnapshot s = snapshot_from_resume_record(r);
    s.state = vault::VaultTransferState::downloading;
    // The generation handed in is not the current one, so nothing is published although no control
    // is in flight.
    impl().deliver_worker_snapshot(s, *runtime.transfer_coordinator_runtime_references().worker_generation + 1, 0);
    EXPECT_TRUE(snapshots.isEmpty());
}

TEST_F(Coordinator, ControlsSupersedeOnlySnapshotsOfWorkersLaunchedBeforeThem)
{
    DesktopVaultResumeRecord r = resume(QStringLiteral("t1"), vault::VaultTransferDirection::download);
    admit(r, State::running);
    // The generation a worker launched now would carry. It stands for the worker whose snapshots
    // arrive late below.
    const std::uint64_t before = impl().control_generation(QStringLiteral("t1"));
    // A pause applied to the running transfer raises its control generation.
    impl().control_generations.insert(QStringLiteral("t1"), before + 1);
    DesktopTransferQueueRecord paused = *coordinator->queue_record(QStringLiteral("vault:t1"));
    paused.state = State::paused;
    paused.user_paused = true;
    coordinator->upsert_queue_record(paused, true, false);
    // Superseded, as the worker started under a lower number than the transfer has now. A worker
    // started after the pause carries the new number and is heard.
    EXPECT_TRUE(impl().control_supersedes_snapshot(QStringLiteral("t1"), before));
    const std::uint64_t after = impl().control_generation(QStringLiteral("t1"));
    EXPECT_FALSE(impl().control_supersedes_snapshot(QStringLiteral("t1"), after));

    // A stale snapshot still moves the resume record, not the queue record.
    vault::VaultTransferSnapshot s = snapshot_from_resume_record(r);
    s.state = vault::VaultTransferState::downloading;
    s.chunks_done = 2;
    // The progress itself is true, so the record keeps it for a later resume. The state
    // downloading is out of date and must not undo the pause.
    impl().sync_resume_record(s, before);
    EXPECT_EQ(vault().resume_records.value(QStringLiteral("t1")).chunks_done, 2);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t1"))->state, State::paused);
    // ... but a completion still lands.
    s.state = vault::VaultTransferState::completed;
    // Nothing is left to pause in a completed transfer, so its end wins over the control. The row
    // is no sync transfer's and therefore stays, as completed.
    impl().sync_resume_record(s, before);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t1"))->state, State::completed);
    EXPECT_FALSE(vault().resume_records.contains(QStringLiteral("t1")));
}

TEST_F(Coordinator, ABatchCancelFencePassesOneFinalSnapshot)
{
    // A blank id sets up no fence, so none can be left behind that no snapshot would ever lift.
    impl().install_committed_batch_cancel_fence(QStringLiteral("   "));
    EXPECT_TRUE(impl().committed_batch_cancel_fences.isEmpty());
    impl().install_committed_batch_cancel_fence(QStringLiteral(" t1 "));
    // The cancellation is already saved, so a late progress snapshot must not bring the transfer
    // back to life.
    EXPECT_FALSE(impl().committed_batch_cancel_fence_allows_snapshot(QStringLiteral("t1"),
                                                                     vault::VaultTransferState::uploading));
    // The final state passes, and the fence is used up by it: the uploading snapshot after it is
    // let through, as it would belong to a new run under the same id.
    EXPECT_TRUE(impl().committed_batch_cancel_fence_allows_snapshot(QStringLiteral(" t1"),
                                                                    vault::VaultTransferState::cancelled));
    EXPECT_TRUE(impl().committed_batch_cancel_fence_allows_snapshot(QStringLiteral("t1"),
                                                                    vault::VaultTransferState::uploading));
    // A new worker generation forgets every fence.
    impl().install_committed_batch_cancel_fence(QStringLiteral("t2"));
    // Raises the shared generation directly, as happens when the workers are replaced. No worker
    // from before the cancel can report any more, so the fence for t2 has nothing left to stop.
    ++*runtime.transfer_coordinator_runtime_references().worker_generation;
    EXPECT_TRUE(impl().committed_batch_cancel_fence_allows_snapshot(QStringLiteral("t2"),
                                                                    vault::VaultTransferState::uploading));
}

TEST_F(Coordinator, FailedSnapshotsRetryOnlyTransientVaultSyncFailures)
{
    // Two retries and a wait of 60000 ms; the checks on the next attempt time below count on these
    // 60 seconds.
    tuning.transient_retry_limit = 2;
    tuning.transient_retry_delay_ms = 60000;
    build();
    struct Case
    {
        const char *name;
        const char *batch;
        const char *error;
        vault::VaultTransferFailureReason reason;
        vault::VaultTransferDirection direction;
        int retry_count;
        State state;
        int retry_count_after;
        bool delayed;
    };
    const auto down = vault::VaultTransferDirection::download;
    const auto up = vault::VaultTransferDirection::upload;
    const auto none = vault::VaultTransferFailureReason::none;
    // The first failure raises the count from 0 to 1. At 2 the limit is reached and the row fails.
    // A source file in use is retried even with a count of 5 and leaves the count alone, as it
    // says nothing about the service.
    const Case cases[] = {
        {"sync 503 retried", "vault-sync:r1", "GET failed 503: Service Unavailable", none, down, 0, State::retrying, 1,
         true},
        {"sync 503 at the cap", "vault-sync:r1", "GET failed 503: Service Unavailable", none, down, 2, State::failed, 2,
         false},
        {"not a sync batch", "b-1", "GET failed 503: Service Unavailable", none, down, 0, State::failed, 0, false},
        {"sync 404 is not transient", "vault-sync:r1", "GET failed 404: Not Found", none, down, 0, State::failed, 0,
         false},
        {"source in use, uncounted", "vault-sync:r1", "The file is in use.",
         vault::VaultTransferFailureReason::upload_source_in_use, up, 5, State::retrying, 5, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopVaultResumeRecord r = resume(QStringLiteral("f%1").arg(++n), c.direction);
        r.batch_id = QString::fromUtf8(c.batch);
        // A path of its own in each case, so that no admission removes the failed row of the case
        // before.
        r.relative_path = QStringLiteral("x%1.txt").arg(n);
        r.upload_file_key_ref = QStringLiteral("vf_vault_upload_key:%1").arg(r.transfer_id);
        DesktopTransferQueueRecord q = AgentVaultTransferCoordinatorService::make_queue_record(r, State::running);
        q.retry_count = c.retry_count;
        q.created_at = q.updated_at = 100;
        ASSERT_TRUE(store->save_vault_resume_and_transfer_queue_records({r}, {q}));
        coordinator->publish_durable_admission({r}, {q});
        vault::VaultTransferSnapshot s = snapshot_from_resume_record(r);
        s.state = vault::VaultTransferState::failed;
        s.safe_error_message = QString::fromUtf8(c.error);
        s.failure_reason = c.reason;
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        impl().sync_resume_record(s, 0);
        const DesktopTransferQueueRecord after = *coordinator->queue_record(q.queue_id);
        EXPECT_EQ(after.state, c.state);
        EXPECT_EQ(after.retry_count, c.retry_count_after);
        EXPECT_EQ(after.safe_error_message, QString::fromUtf8(c.error));
        if (c.delayed) {
            // The clock may move on by a second during the call, so the time is held between two
            // bounds, each 60 seconds after a reading taken before or after it.
            EXPECT_GE(after.next_attempt_at, before + 60);
            EXPECT_LE(after.next_attempt_at, QDateTime::currentSecsSinceEpoch() + 60);
        } else {
            EXPECT_EQ(after.next_attempt_at, 0);
            // A row that has failed for good gets an end time and no next attempt; a retrying one
            // is the reverse.
            EXPECT_GT(after.completed_at, 0);
        }
        EXPECT_TRUE(vault().resume_records.contains(r.transfer_id)) << "a failed transfer keeps its resume record";
    }
}

TEST_F(Coordinator, SnapshotsOfFinishedRowsChangeNothingAndPausesMarkTheUser)
{
    DesktopVaultResumeRecord r = resume(QStringLiteral("t1"), vault::VaultTransferDirection::download);
    admit(r, State::running);
    vault::VaultTransferSnapshot s = snapshot_from_resume_record(r);
    // A worker reports paused because it was asked to, so the row is marked as the user's pause
    // and not as an error.
    s.state = vault::VaultTransferState::paused;
    impl().sync_resume_record(s, 0);
    DesktopTransferQueueRecord q = *coordinator->queue_record(QStringLiteral("vault:t1"));
    EXPECT_EQ(q.state, State::paused);
    EXPECT_TRUE(q.user_paused);
    // Running while the user paused it: stays paused; repeating it writes nothing.
    s.state = vault::VaultTransferState::downloading;
    published.clear();
    // A worker may send one more progress snapshot after the pause. The row must stay paused, and
    // as it did not change it is not published again.
    impl().sync_resume_record(s, 0);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t1"))->state, State::paused);
    EXPECT_TRUE(published.isEmpty());

    q.state = State::cancelled;
    coordinator->upsert_queue_record(q, true, false);
    s.state = vault::VaultTransferState::downloading;
    // The row has ended, so a late progress snapshot changes nothing. The resume record is kept
    // for now, as the worker has not reported its own end.
    impl().sync_resume_record(s, 0);
    EXPECT_TRUE(vault().resume_records.contains(QStringLiteral("t1")));
    s.state = vault::VaultTransferState::cancelled;
    // The cancelled snapshot is the worker's last word. Now the record goes and the partial file
    // is handed over for removal, which a cancel of a running transfer leaves undone.
    impl().sync_resume_record(s, 0);
    EXPECT_FALSE(vault().resume_records.contains(QStringLiteral("t1")));
    EXPECT_EQ(file_removals, QStringList({QStringLiteral("/d/.a.txt.t1.part")}));
}

TEST_F(Coordinator, ARetryingRowAheadKeepsTheTimerArmedWithoutALaunch)
{
    QTimer *timer = runtime.transfer_coordinator_runtime_references().transfer_queue_timer;
    DesktopVaultResumeRecord r = resume(QStringLiteral("t1"));
    DesktopTransferQueueRecord q = AgentVaultTransferCoordinatorService::make_queue_record(r, State::retrying);
    // Five seconds ahead, enough for the pass below to run before the row is due.
    q.next_attempt_at = QDateTime::currentSecsSinceEpoch() + 5;
    coordinator->publish_durable_admission({r}, {q});
    coordinator->schedule();
    // Nothing runs and nothing can start yet, so without the timer no later pass would pick the
    // row up.
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t1"))->state, State::retrying)
        << "not launched before its time";
    // Once it is due the pass launches it; with no workspace here the launch is refused.
    DesktopTransferQueueRecord due = *coordinator->queue_record(QStringLiteral("vault:t1"));
    // One second in the past, so the row is due whatever the rounding to whole seconds does.
    due.next_attempt_at = QDateTime::currentSecsSinceEpoch() - 1;
    coordinator->upsert_queue_record(due, false, false);
    coordinator->schedule();
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t1"))->state, State::paused);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t1"))->safe_error_message,
              QStringLiteral("Sign in to the matching workspace before resuming this transfer."));
    // Nothing pending or running: the timer stops.
    EXPECT_FALSE(timer->isActive());

    // A control in flight holds even the drain.
    control_in_flight = true;
    // The same row is queued again and due. Apart from the control it would be launched and
    // refused as above, so its staying queued shows that the pass did not touch it.
    due.state = State::queued;
    due.user_paused = false;
    coordinator->upsert_queue_record(due, false, false);
    coordinator->schedule();
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:t1"))->state, State::queued);
    // Kept running so that a pass follows once the control is over.
    EXPECT_TRUE(timer->isActive());
}

// With every lane busy nothing can start, so a scheduling pass does not walk the thousands of
// ended rows; once a lane is free the queued rows behind them are still reached.
TEST_F(Coordinator, ABusyLaneStopsTheSchedulingWalkBeforeTheEndedRows)
{
    // Ended rows that stand before the two queued ones in the order, so a walk in order would have
    // to pass them all first.
    for (int i = 0; i < 3000; ++i) {
        const DesktopVaultResumeRecord r = resume(QStringLiteral("done%1").arg(i));
        coordinator->publish_durable_admission({r}, {AgentVaultTransferCoordinatorService::make_queue_record(
                                                         r, State::completed)});
    }
    for (const char *id : {"a", "b"})
        admit(resume(QString::fromLatin1(id)));
    ASSERT_EQ(vault().transfer_queue_order.size(), 3002);
    // Under the fixture's own tuning this one entry is enough to leave no lane free. The pointer
    // is null because the entry alone is counted.
    vault().transfer_workers.insert(QStringLiteral("busy"), nullptr);
    // Lookups in the row index stand for the length of the walk: a full one would add about 3002.
    const qint64 before = impl().queue_row_index.lookup_count();
    coordinator->schedule();
    EXPECT_LT(impl().queue_row_index.lookup_count() - before, 10);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:a"))->state, State::queued);

    // A free lane: both queued rows are tried (here refused for want of a workspace).
    vault().transfer_workers.remove(QStringLiteral("busy"));
    // Both rows are reached in a single pass, since a refused launch gives its lane back at once
    // and the walk goes on.
    coordinator->schedule();
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:a"))->state, State::paused);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:b"))->state, State::paused);
}

// A completed upload frees its lane for the next queued transfer before its own end is
// written; an upload that ended otherwise, and a download, write their end first.
TEST_F(Coordinator, ACompletedUploadsLaneTakesTheNextTransferBeforeItsEndIsWritten)
{
    struct Case
    {
        const char *name;
        vault::VaultTransferDirection direction;
        vault::VaultTransferState state;
        bool next_first;
    };
    // Only a completed upload may hand its lane on early. The other two cases guard the opposite
    // order, which a change to the fast path could easily break.
    const std::vector<Case> cases {
        {"completed upload", vault::VaultTransferDirection::upload, vault::VaultTransferState::completed, true},
        {"failed upload", vault::VaultTransferDirection::upload, vault::VaultTransferState::failed, false},
        {"completed download", vault::VaultTransferDirection::download, vault::VaultTransferState::completed, false},
    };
    const std::uint64_t generation = *runtime.transfer_coordinator_runtime_references().worker_generation;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString ended = QStringLiteral("ended%1").arg(n);
        const QString next = QStringLiteral("next%1").arg(n++);
        DesktopVaultResumeRecord r = resume(ended, c.direction);
        // What the store binds an upload's end to.
        r.upload_file_key_ref = QStringLiteral("vf_vault_upload_key:") + ended;
        DesktopTransferQueueRecord q = AgentVaultTransferCoordinatorService::make_queue_record(r, State::running);
        // Publishing gives a creation time to a row that has none, but after the save. Set here,
        // it is in the stored row as well.
        q.created_at = QDateTime::currentSecsSinceEpoch();
        ASSERT_TRUE(store->save_vault_resume_and_transfer_queue_records({r}, {q}));
        coordinator->publish_durable_admission({r}, {q});
        admit(resume(next));
        // Takes up the lane, so next cannot start before this entry gives it back.
        vault().transfer_workers.insert(ended, nullptr);
        published.clear();
        vault::VaultTransferSnapshot end = snapshot_from_resume_record(r);
        end.state = c.state;
        impl().finish_worker(end, {}, nullptr, generation, 0,
                             c.direction == vault::VaultTransferDirection::upload ? Impl::WorkerKind::upload
                                                                                  : Impl::WorkerKind::download);
        EXPECT_FALSE(vault().transfer_workers.contains(ended));
        qsizetype ended_at = -1;
        qsizetype next_at = -1;
        for (qsizetype i = 0; i < published.size(); ++i) {
            // The first publication in which the ended transfer no longer runs. Its position in
            // the list is compared with that of the next transfer, as the list keeps the order of
            // events.
            if (ended_at < 0 && published[i].transfer_id == ended && published[i].state != State::running)
                ended_at = i;
            if (next_at < 0 && published[i].transfer_id == next)
                next_at = i;
        }
        // No workspace here: the launch of the next one is tried and refused, which shows when.
        ASSERT_GE(next_at, 0);
        EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:") + next)->state, State::paused);
        ASSERT_GE(ended_at, 0);
        EXPECT_EQ(next_at < ended_at, c.next_first);
        // The launch refused, the next row is out of the way of the next case.
        DesktopTransferQueueRecord done = *coordinator->queue_record(QStringLiteral("vault:") + next);
        // Still paused, the row would remain in the queue for the following cases; failed, it is
        // of no more interest to the scheduler.
        done.state = State::failed;
        coordinator->upsert_queue_record(done, true, false);
    }
}

// A lane whose upload had completed used to wait for the upload's rows to be written on the
// runtime thread (the completed snapshot's commits, then the end) before it got its next
// transfer. The completed snapshot now hands the lane on first; the worker stays registered
// until its end, so a control still finds it running.
TEST_F(Coordinator, ACompletedUploadsSnapshotHandsItsLaneOnBeforeItsRowsAreWritten)
{
    // Set before build(), which hands it over only if it is there. Work that the coordinator puts
    // off is posted to it.
    runtime_context = std::make_unique<AgentIpcRuntimeCommandService>();
    // Every lane busy but the ended upload's: the next one launches only once that lane is free.
    tuning.max_active_transfers = 2;
    build();
    const std::uint64_t generation = *runtime.transfer_coordinator_runtime_references().worker_generation;
    DesktopVaultResumeRecord r = resume(QStringLiteral("ended"));
    // What the store binds an upload's end to.
    r.upload_file_key_ref = QStringLiteral("vf_vault_upload_key:ended");
    DesktopTransferQueueRecord q = AgentVaultTransferCoordinatorService::make_queue_record(r, State::running);
    q.created_at = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(store->save_vault_resume_and_transfer_queue_records({r}, {q}));
    coordinator->publish_durable_admission({r}, {q});
    admit(resume(QStringLiteral("next")));
    auto worker = std::make_unique<vault::VaultTransferWorker>(vault::VaultUploadTransferRequest{}, nullptr);
    vault().transfer_workers.insert(QStringLiteral("ended"), worker.get());
    // Starts at 1, as the ended upload holds the first lane itself. With the others taken, next
    // can start on that one lane alone.
    for (int i = 1; i < runtime.transfer_coordinator_runtime_references().lane_pool->capacity(); ++i)
        vault().transfer_workers.insert(QStringLiteral("busy%1").arg(i), nullptr);
    // Connects the worker's signals as a launch does, so the snapshot below takes the real way in
    // instead of a direct call.
    impl().connect_worker(worker.get(), generation, Impl::WorkerKind::upload, QStringLiteral("ended"));
    published.clear();

    vault::VaultTransferSnapshot end = snapshot_from_resume_record(r);
    end.state = vault::VaultTransferState::completed;
    emit worker->snapshotChanged(end);
    qsizetype ended_at = -1;
    qsizetype next_at = -1;
    // Looks for the first sign of each transfer, as in the test above; the signal was handled
    // before emit returned.
    for (qsizetype i = 0; i < published.size(); ++i) {
        if (ended_at < 0 && published[i].transfer_id == QStringLiteral("ended") && published[i].state != State::running)
            ended_at = i;
        if (next_at < 0 && published[i].transfer_id == QStringLiteral("next"))
            next_at = i;
    }
    // No workspace here: the next launch is tried and refused, which shows when it ran.
    ASSERT_GE(next_at, 0) << "the lane was not handed on";
    ASSERT_GE(ended_at, 0);
    EXPECT_LT(next_at, ended_at);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:ended"))->state, State::completed);
    // Still in the table although its lane is gone: the worker object exists until its end, and a
    // control that comes now has to find it.
    EXPECT_TRUE(vault().transfer_workers.contains(QStringLiteral("ended")));

    // Its end frees nothing more and leaves nothing registered.
    impl().finish_worker(end, {}, worker.get(), generation, 0, Impl::WorkerKind::upload);
    EXPECT_FALSE(vault().transfer_workers.contains(QStringLiteral("ended")));
    for (int i = 1; i < runtime.transfer_coordinator_runtime_references().lane_pool->capacity(); ++i)
        vault().transfer_workers.remove(QStringLiteral("busy%1").arg(i));
}

// A one-block upload's only progress checkpoint came right after its prepare and wrote nothing
// new, at the price of a durable commit (5 % of the agent's processor time). The run's first
// progress that its prepare commit already holds is answered from that commit's receipt; any
// other progress still goes to the database (which here holds no such row, so it refuses).
TEST_F(Coordinator, ProgressThatTheRunsPrepareCommitAlreadyHoldsIsNotCommittedAgain)
{
    const std::uint64_t generation = *runtime.transfer_coordinator_runtime_references().worker_generation;
    // Not saved and not published, so an attempt to store progress for it has no row to change and
    // comes back without a receipt.
    const DesktopVaultResumeRecord r = resume(QStringLiteral("one"));
    vault::VaultTransferSnapshot at_start = snapshot_from_resume_record(r);
    at_start.object_id = QStringLiteral("obj-1");
    at_start.bytes_done = 0;
    at_start.chunks_done = 0;
    // The receipt the prepare commit would have left: the object is known, and no bytes or chunks
    // are done.
    DesktopVaultUploadCheckpointReceipt prepared_receipt;
    prepared_receipt.object_id = QStringLiteral("obj-1");
    prepared_receipt.prepared = true;
    struct Case
    {
        const char *name;
        bool prepared_this_run;
        qint64 bytes_done;
        const char *object_id;
        bool answered_without_commit;
    };
    // The first case matches the receipt in full. Each of the others departs from it in one point:
    // no receipt, ten bytes done, or a different object.
    for (const Case &c : {Case{"first progress after the prepare", true, 0, "obj-1", true},
                          Case{"no prepare in this run", false, 0, "obj-1", false},
                          Case{"progress the prepare does not hold", true, 10, "obj-1", false},
                          Case{"another object", true, 0, "obj-2", false}}) {
        SCOPED_TRACE(c.name);
        // A new holder in each case. The persister shares it with the run's prepare step, which
        // would put the receipt in.
        const auto prepared = std::make_shared<AgentVaultPreparedReceipt>();
        if (c.prepared_this_run)
            prepared->put(prepared_receipt);
        const vault::VaultPersistUploadProgress persist = impl().make_progress_persister(r, generation, prepared);
        vault::VaultTransferSnapshot progress = at_start;
        progress.bytes_done = c.bytes_done;
        progress.object_id = QString::fromLatin1(c.object_id);
        const std::optional<DesktopVaultUploadCheckpointReceipt> answer = persist(progress);
        // Without a receipt the progress went to the database and was refused there, which is how
        // the two ways are told apart.
        ASSERT_EQ(answer.has_value(), c.answered_without_commit);
        if (answer) {
            EXPECT_EQ(answer->object_id, QStringLiteral("obj-1"));
            EXPECT_EQ(answer->bytes_done, 0);
            // Taken once: the run's next checkpoint is a commit again.
            EXPECT_FALSE(persist(progress).has_value());
        }
    }
}

// Lost access on a sync download used to reach Vault Sync only on its next pass; it now puts
// the root to waiting as an upload's does. Other refusals and non-sync transfers stay out.
TEST_F(Coordinator, ASyncDownloadRefusedForLostAccessReachesVaultSyncAsAnUploadDoes)
{
    using Direction = vault::VaultTransferDirection;
    struct Case
    {
        const char *name;
        Direction direction;
        const char *batch_id;
        int status;
        const char *code;
        const char *reached;
    };
    // Status and code both count: 403 and 409 with an authorization code reach the observer, while
    // 500 on a sync download does not. Every sync case has its own root, so the string recorded
    // shows whose root was told.
    const std::vector<Case> cases {
        {"sync upload revoked", Direction::upload, "vault-sync:r1", 403, "vault_authorization_revoked", "r1:403"},
        {"sync download revoked", Direction::download, "vault-sync:r2", 403, "vault_authorization_revoked", "r2:403"},
        {"sync download stale", Direction::download, "vault-sync:r3", 409, "vault_authorization_generation_stale",
         "r3:409"},
        {"sync download other failure", Direction::download, "vault-sync:r4", 500, "internal_error", ""},
        {"plain download revoked", Direction::download, "", 403, "vault_authorization_revoked", ""},
    };
    const std::uint64_t generation = *runtime.transfer_coordinator_runtime_references().worker_generation;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        observer.authorization_failures.clear();
        const QString id = QStringLiteral("refused%1").arg(n++);
        DesktopVaultResumeRecord r = resume(id, c.direction);
        r.batch_id = QString::fromLatin1(c.batch_id);
        DesktopTransferQueueRecord q = AgentVaultTransferCoordinatorService::make_queue_record(r, State::running);
        ASSERT_TRUE(store->save_vault_resume_and_transfer_queue_records({r}, {q}));
        coordinator->publish_durable_admission({r}, {q});
        // Registered so that finish_worker has an entry to take out, as checked at the end of the
        // round.
        vault().transfer_workers.insert(id, nullptr);
        vault::VaultTransferSnapshot end = snapshot_from_resume_record(r);
        end.state = vault::VaultTransferState::failed;
        end.http_status = c.status;
        // The code is set beside the status, as a status such as 409 may be used for other
        // conflicts as well.
        end.error_code = QString::fromLatin1(c.code);
        impl().finish_worker(end, {}, nullptr, generation, 0,
                             c.direction == Direction::upload ? Impl::WorkerKind::upload : Impl::WorkerKind::download);
        const QStringList expected = *c.reached ? QStringList{QString::fromLatin1(c.reached)} : QStringList{};
        EXPECT_EQ(observer.authorization_failures, expected);
        EXPECT_FALSE(vault().transfer_workers.contains(id));
    }
}

// Fills the database without publishing, as an earlier run of the agent would have left it. Memory
// stays empty until restore_from_state reads it, so what a test finds there comes from the
// restore.
class CoordinatorRestore : public Coordinator
{
protected:
    void save(const DesktopVaultResumeRecord &r, std::optional<State> state, bool user_paused = false,
              const QString &message = {})
    {
        std::vector<DesktopTransferQueueRecord> rows;
        // Without a state just the resume record is saved, which stands for a transfer whose queue
        // row was lost.
        if (state) {
            DesktopTransferQueueRecord q = AgentVaultTransferCoordinatorService::make_queue_record(r, *state);
            q.user_paused = user_paused;
            q.safe_error_message = message;
            rows.push_back(q);
        }
        ASSERT_TRUE(store->save_vault_resume_and_transfer_queue_records({r}, rows));
    }
};

TEST_F(CoordinatorRestore, RebuildsTheQueueFromTheStateDatabase)
{
    // Marked to resume by itself. It still comes back paused, as its message below says it waits.
    DesktopVaultResumeRecord running = resume(QStringLiteral("running"));
    running.auto_resume = true;
    save(running, State::running);
    save(resume(QStringLiteral("no-row")), std::nullopt);
    DesktopVaultResumeRecord unsupported = resume(QStringLiteral("unsupported"), vault::VaultTransferDirection::download);
    // Has an object but no expected file format, so there is nothing to check the encrypted file
    // against. The restore fails it and gives up its partial file instead of resuming.
    unsupported.object_id = QStringLiteral("o1");
    save(unsupported, std::nullopt);
    // Row completed but record still there: what is left when the clean-up after a completion did
    // not happen. The row has to win, and the record has to go.
    save(resume(QStringLiteral("completed")), State::completed);
    DesktopVaultResumeRecord mine = resume(QStringLiteral("mine"));
    save(mine, State::paused, true, QStringLiteral("Paused by me."));
    // The reverse case, a row without a record. It cannot be resumed, so it is shown paused with
    // the reason.
    DesktopTransferQueueRecord orphan = AgentVaultTransferCoordinatorService::make_queue_record(
        resume(QStringLiteral("orphan")), State::running);
    ASSERT_TRUE(store->save_transfer_queue_record(orphan));
    DesktopTransferQueueRecord sync_orphan = AgentVaultTransferCoordinatorService::make_queue_record(
        resume(QStringLiteral("sync-orphan")), State::running);
    // The same for a sync transfer, which is dropped altogether, in memory and in the database,
    // since no user chose it and its root can plan the file again.
    sync_orphan.batch_id = QStringLiteral("vault-sync:r1");
    ASSERT_TRUE(store->save_transfer_queue_record(sync_orphan));

    coordinator->restore_from_state();
    const auto row = [&](const char *id) { return coordinator->queue_record(QStringLiteral("vault:%1").arg(id)); };
    ASSERT_TRUE(row("running").has_value());
    EXPECT_EQ(row("running")->state, State::paused);
    EXPECT_EQ(row("running")->safe_error_message, QStringLiteral("Waiting to auto-resume."))
        << "no key context yet, so it waits";
    EXPECT_EQ(row("no-row")->state, State::paused);
    EXPECT_EQ(row("no-row")->safe_error_message, QStringLiteral("Paused after app restart."));
    EXPECT_EQ(row("unsupported")->state, State::failed);
    EXPECT_EQ(row("unsupported")->safe_error_message,
              QStringLiteral("Vault encrypted-file format is unsupported or malformed."));
    EXPECT_EQ(file_removals, QStringList({QStringLiteral("/d/.a.txt.unsupported.part")}));
    EXPECT_EQ(row("completed")->state, State::completed);
    EXPECT_FALSE(vault().resume_records.contains(QStringLiteral("completed")));
    EXPECT_EQ(row("mine")->state, State::paused);
    EXPECT_TRUE(row("mine")->user_paused);
    // A pause by the user keeps its own message; the restart must not put its general one in its
    // place.
    EXPECT_EQ(row("mine")->safe_error_message, QStringLiteral("Paused by me."));
    EXPECT_EQ(row("orphan")->state, State::paused);
    EXPECT_EQ(row("orphan")->safe_error_message, QStringLiteral("This Vault transfer does not have resume metadata."));
    EXPECT_FALSE(row("sync-orphan").has_value());
    EXPECT_FALSE(store->transfer_queue_record(QStringLiteral("vault:sync-orphan")).has_value());
    // No worker survives a restart, so a stored row that still said running would be untrue.
    for (const DesktopTransferQueueRecord &stored : store->transfer_queue_records())
        EXPECT_NE(stored.state, State::running) << stored.queue_id.toStdString();
    bool completed_resume_stored = false;
    for (const DesktopVaultResumeRecord &stored : store->all_vault_resume_records())
        completed_resume_stored |= stored.transfer_id == QStringLiteral("completed");
    EXPECT_FALSE(completed_resume_stored);

    // A second restore does nothing.
    published.clear();
    // Doing it twice would reset rows that have moved on since, so the second call publishes
    // nothing.
    coordinator->restore_from_state();
    EXPECT_TRUE(published.isEmpty());
}

// Rows a first sync completed before this agent pruned them, or before a crash let it: they are
// not brought back, and leave the database; a completion whose resume record survived the crash
// is applied first.
TEST_F(CoordinatorRestore, CompletedSyncRowsAreNotBroughtBack)
{
    QStringList completed_seen;
    // Fifty completed rows of one root, each with its own path. The first has its resume record as
    // well, which must be cleared before the row may go.
    for (int i = 0; i < 50; ++i) {
        DesktopVaultResumeRecord r = resume(QStringLiteral("done%1").arg(i));
        r.batch_id = QStringLiteral("vault-sync:r1");
        r.relative_path = QStringLiteral("f%1.txt").arg(i);
        DesktopTransferQueueRecord q = AgentVaultTransferCoordinatorService::make_queue_record(r, State::completed);
        // The first one's resume record outlived the crash.
        ASSERT_TRUE(i == 0 ? store->save_vault_resume_and_transfer_queue_records({r}, {q})
                           : store->save_transfer_queue_record(q));
    }
    save(resume(QStringLiteral("browser")), State::completed);
    coordinator->restore_from_state();
    for (const DesktopTransferQueueRecord &row : vault().vault_records)
        EXPECT_FALSE(row.batch_id.startsWith(QStringLiteral("vault-sync:"))) << row.queue_id.toStdString();
    // The browser's completed transfer is brought back, so it is the sync batch and not the
    // completed state alone that keeps a row out.
    ASSERT_EQ(vault().transfers.size(), 1u);
    EXPECT_EQ(vault().transfers.front().transfer_id, QStringLiteral("browser"));
    ASSERT_EQ(store->transfer_queue_records().size(), 1u);
    EXPECT_EQ(store->transfer_queue_records().front().queue_id, QStringLiteral("vault:browser"));
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:browser"))->state, State::completed);
    EXPECT_TRUE(store->all_vault_resume_records().empty());
    EXPECT_FALSE(window_rows.contains(QStringLiteral("vault:done0")));
}

TEST_F(CoordinatorRestore, FailedSyncRowsRetryBelowTheLimitAndSupersededOnesGo)
{
    // One retry used is below this limit and two are at it, which is what sets the rows "below"
    // and "at-limit" apart.
    tuning.transient_retry_limit = 2;
    // Held back, so that the scheduling pass after the restore launches nothing.
    work_allowed = false;
    build();
    // The restore asks the root's consent before it queues a failed sync transfer again, and the
    // fake refuses unless told otherwise.
    observer.allow_resume = true;
    const auto sync_resume = [&](const char *id, const char *path) {
        DesktopVaultResumeRecord r = resume(QString::fromUtf8(id), vault::VaultTransferDirection::download);
        r.batch_id = QStringLiteral("vault-sync:r1");
        r.relative_path = QString::fromUtf8(path);
        r.object_id = QStringLiteral("o-%1").arg(QString::fromUtf8(id));
        // With the format filled in, these downloads pass the check that fails a record without
        // one, so the outcome depends on the retries alone.
        r.has_authenticated_format_expectation = true;
        r.expected_file_format.format_id = QString::fromLatin1(vault::kVaultV1FormatId);
        r.expected_file_format.format_version = 1;
        r.expected_file_format.chunk_nonce_scheme = QString::fromLatin1(vault::kVaultV1ChunkNonceScheme);
        r.expected_file_format.manifest_auth_algorithm = QString::fromLatin1(vault::kVaultV1ManifestAuthAlgorithm);
        return r;
    };
    const auto save_failed = [&](const DesktopVaultResumeRecord &r, int retries, qint64 updated) {
        DesktopTransferQueueRecord q = AgentVaultTransferCoordinatorService::make_queue_record(r, State::failed);
        q.retry_count = retries;
        // A transient failure by its text; a row with a lasting error would not be retried
        // whatever its count.
        q.safe_error_message = QStringLiteral("GET failed 503: Service Unavailable");
        q.created_at = 1;
        q.updated_at = updated;
        ASSERT_TRUE(store->save_vault_resume_and_transfer_queue_records({r}, {q}));
    };
    save_failed(sync_resume("below", "a.txt"), 1, 10);
    save_failed(sync_resume("at-limit", "b.txt"), 2, 10);
    // These two have one path but for its case. The row updated at 5 is superseded by the one
    // updated at 9, although it has retries left and the newer one has none.
    save_failed(sync_resume("old", "c.txt"), 0, 5);
    save_failed(sync_resume("new", "C.txt"), 2, 9);
    coordinator->restore_from_state();
    // Below the limit it goes again.
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:below"))->state, State::queued);
    EXPECT_EQ(coordinator->queue_record(QStringLiteral("vault:at-limit"))->state, State::failed);
    EXPECT_FALSE(coordinator->queue_record(QStringLiteral("vault:old")).has_value());
    // The superseded row leaves the database too, or the next start would have to sort it out
    // again.
    EXPECT_FALSE(store->transfer_queue_record(QStringLiteral("vault:old")).has_value());
    EXPECT_TRUE(coordinator->queue_record(QStringLiteral("vault:new")).has_value());
}

} // namespace agent_vault_coordinator_test
