// The engine's Sync Trash over a real folder, a real worker pool and a real settings database:
// which refresh is published, when pruning runs on the injected clock, the refusals of the
// interactive refresh and of restore and empty, and the wait for refresh threads at quit.
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_testing.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_runtime.h"
#include "desktop_agent/vault_sync/engine/trash/desktop_agent_vault_sync_trash_refresh.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "desktop_client/vault_sync/vault_sync_trash_store_testing.h"
#include "support/qt_gtest_printers.h"
#include "support/wait_until.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <semaphore>

namespace vault_sync_engine_trash_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;

constexpr qint64 kHourMs = 3600000;
// 2026-03-14 09:26:53 UTC.
constexpr qint64 kNowMs = 1773480413000;

// Gives the name of a trash batch created at that second: kNowMs / 1000 becomes "20260314-092653".
// The conversion is done in UTC, so names and ages do not depend on the machine's time zone.
QString stamp_at(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc())
        .toString(QStringLiteral("yyyyMMdd-hhmmss"));
}

bool write(const QString &path, const QByteArray &bytes)
{
    // Creating the parents here is what lets a test plant a whole batch by writing a single file
    // in it.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

// A file that cannot be opened yields "<missing>", which keeps it distinct from a file that exists
// but is empty.
QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// An engine over one enabled root in a temporary folder, with its own state database, worker
// pool and clock; no service, no pass. The test's thread is the runtime thread.
struct TrashFixture
{
    // Declared first and so destroyed last, after the store whose database file lies inside it.
    QTemporaryDir dir;
    QString root_path;
    AgentVaultState vault_state;
    AgentSessionState session;
    std::unique_ptr<SqliteDesktopStateStore> store;
    QObject context;
    std::unique_ptr<AgentIpcBlockingWorkerPool> pool
        = std::make_unique<AgentIpcBlockingWorkerPool>();
    // Once set, it stays set: reset_state does not touch it, so a test that stops the runtime does
    // so as its last act.
    std::shared_ptr<std::atomic_bool> stopping = std::make_shared<std::atomic_bool>(false);
    // Atomic because refresh threads read it while the test's thread changes it.
    std::shared_ptr<std::atomic<bool>> allowed = std::make_shared<std::atomic<bool>>(true);
    // Set by a test to hold a refresh thread inside the predicate it asks first.
    std::shared_ptr<std::counting_semaphore<64>> gate;
    // The engine's clock callback reads this member on every call, so a test moves time by
    // assigning to it. Neither reset_state nor the machine's clock changes it.
    qint64 clock = kNowMs;
    int broadcasts = 0;
    std::unique_ptr<AgentVaultSyncEngineService> engine;

    // With false the pool object still exists, but the engine gets a null pointer, which reaches
    // the "IPC worker is unavailable" answers.
    explicit TrashFixture(bool with_pool = true)
    {
        // The batches planted here count as filled when their names say, so the engine's clock
        // alone decides their age, whatever the machine's clock says.
        vault_sync::set_vault_sync_trash_change_time_script_for_tests(
            [](const QString &relative, qint64 changed_at) -> std::optional<qint64> {
                // The first path component is the batch: "20250301-101500/docs/a.txt" is judged by
                // "20250301-101500". A first component that does not parse as a stamp keeps its
                // real change time.
                const qint64 named = vault_sync::vault_sync_parse_trash_batch_created_at(
                    relative.section(QLatin1Char('/'), 0, 0));
                return named > 0 ? named : changed_at;
            });
        EXPECT_TRUE(dir.isValid());
        root_path = dir.filePath(QStringLiteral("Sync"));
        EXPECT_TRUE(QDir().mkpath(root_path));
        // The engine is given this path as well as the open store, and both name the same
        // database. A test that blanks the path makes the engine report its storage as
        // unavailable.
        session.state_store_path = dir.filePath(QStringLiteral("agent.sqlite"));
        session.state_store_open = true;
        store = std::make_unique<SqliteDesktopStateStore>(session.state_store_path);
        EXPECT_TRUE(store->open());
        AgentVaultSyncEngineService::Dependencies deps;
        deps.vault_state = &vault_state;
        deps.session_state = &session;
        deps.state_store = store.get();
        deps.runtime_context = &context;
        deps.ipc_worker_pool = with_pool ? pool.get() : nullptr;
        deps.runtime_stopping = stopping;
        // The slot is captured by address so that a test can install a gate after the engine is
        // built. That address is valid only while the fixture lives, so refresh threads must be
        // joined before it goes.
        deps.background_work_allowed = [allowed = allowed, gate_slot = &gate] {
            // The local copy keeps the semaphore alive for a thread blocked in it, even if the
            // test drops its own pointer meanwhile.
            if (const std::shared_ptr<std::counting_semaphore<64>> held = *gate_slot) {
                // The permit is handed back at once, so a single release by the test lets every
                // waiting thread through, one after another.
                held->acquire();
                held->release();
            }
            return allowed->load();
        };
        deps.clock_ms = [this] { return clock; };
        deps.broadcast_snapshot = [this] {
            ++broadcasts;
            return QJsonObject();
        };
        engine = std::make_unique<AgentVaultSyncEngineService>(std::move(deps));
        DesktopVaultSyncRoot root;
        root.sync_root_id = QStringLiteral("root-1");
        root.workspace_id = QStringLiteral("ws-1");
        root.vault_id = QStringLiteral("vault-1");
        root.local_path = root_path;
        root.enabled = true;
        // The root is published in memory only. The database has no row for it until a test saves
        // one.
        vault_state.selected_workspace_id = root.workspace_id;
        vault_state.sync.root = root;
    }

    ~TrashFixture()
    {
        // A thread held at the gate cannot end by itself, and stopping the refresh threads waits
        // until each has ended, so the gate must open first.
        if (gate)
            gate->release();
        // The order is threads, engine, pool: the threads use the engine's callbacks, which reach
        // into this fixture, and the engine holds a raw pointer to the pool.
        engine->stop_refresh_threads();
        engine.reset();
        pool->stop(1500);
        // The script does not belong to one fixture. When a fixture ends, it is also removed for
        // another that is still alive, so a second fixture should come last in a test.
        vault_sync::set_vault_sync_trash_change_time_script_for_tests({});
    }

    // A vault transfer of the root's sync batch in the given state.
    void add_root_transfer(DesktopTransferQueueState state)
    {
        // The batch id alone ties the record to root-1. It exists in memory only, and nothing is
        // written to the database.
        DesktopTransferQueueRecord record;
        record.product = DesktopTransferQueueProduct::vault;
        record.batch_id = vault_sync::batch_id(QStringLiteral("root-1"));
        record.state = state;
        vault_state.vault_records.push_back(record);
    }

    // Back to the enabled root with nothing running, for the next row of a table.
    void reset_state(const DesktopVaultSyncRoot &root)
    {
        // Covers the busy flags, root, pass, error, trash settings, transfers and prune times. The
        // clock, the gate, the session, the published trash figures and the files on disk carry
        // over from one row to the next.
        const AgentVaultSyncRuntime::Resources r = resources();
        *r.control_busy = false;
        *r.settings_busy = false;
        *r.trash_operation_busy = false;
        vault_state.sync.root = root;
        vault_state.sync.pass_running = false;
        vault_state.sync.pass_root_id.clear();
        vault_state.sync.trash_error.clear();
        vault_state.sync.trash_auto_prune_enabled = true;
        vault_state.sync.trash_retention_days = 14;
        vault_state.vault_records.clear();
        // Without this, a prune recorded by one row would suppress pruning in the next for an
        // hour, and a row could pass for the wrong reason.
        impl().last_prune_ms_by_root.clear();
        broadcasts = 0;
    }

    AgentVaultSyncEngineService::Impl &impl() { return AgentVaultSyncEngineTesting::impl(*engine); }
    AgentVaultSyncRuntime::Resources resources() { return impl().resources(); }
    AgentVaultSyncState &sync() { return vault_state.sync; }
    DesktopVaultSyncRoot root() { return *vault_state.sync.root; }
    QString trash(const QString &relative) const
    {
        // An empty argument gives the trash folder's path with a trailing slash, which matters to
        // callers that need the name of the folder itself.
        return QDir(root_path).filePath(QStringLiteral(".vorlenfile-sync/trash/") + relative);
    }

    // Waits for every refresh thread to end and its result to be handled.
    [[nodiscard]] bool settle()
    {
        // Returns at once when no thread is listed, so it proves something only after a refresh
        // has been started. It gives up with false after 30 seconds.
        return vf::test_support::wait_until(
            [this] { return resources().refresh_threads->isEmpty(); }, 30000);
    }

    // Waits until every refresh thread's body has returned, handling none of their results.
    [[nodiscard]] bool threads_done()
    {
        // QThread::wait blocks this thread without running its event loop, so results posted to it
        // stay queued. That gap lets a test change state between the measuring and the publishing.
        for (QThread *thread : std::as_const(*resources().refresh_threads)) {
            if (!thread->wait(30000))
                return false;
        }
        return true;
    }

    // Waits for the answer only, not for the refresh it may start; call settle() before looking at
    // the figures. On a timeout the result is empty, which equals neither true nor false in a
    // comparison.
    std::optional<bool> interactive_refresh()
    {
        std::optional<bool> answer;
        engine->refresh_trash_interactive([&answer](bool ok) { answer = ok; });
        EXPECT_TRUE(vf::test_support::wait_until([&answer] { return answer.has_value(); }, 30000));
        return answer;
    }

    // With restore true, brings back the given paths of the batch; with false, empties the trash.
    // Like interactive_refresh, it returns before the refresh that follows has been handled.
    std::optional<bool> mutate(bool restore, const QString &batch, const QList<QString> &paths = {})
    {
        std::optional<bool> answer;
        engine->mutate_trash_interactive(
            { restore, batch, paths }, [&answer](bool ok) { answer = ok; });
        EXPECT_TRUE(vf::test_support::wait_until([&answer] { return answer.has_value(); }, 30000));
        return answer;
    }

    // The age counts back from kNowMs, not from the movable clock, so it finds the same folder
    // after a test has moved time on.
    bool stamped_batch_exists(qint64 age_seconds) const
    {
        return QFileInfo::exists(trash(stamp_at(kNowMs / 1000 - age_seconds)));
    }
};

// ---- The window's batch list ------------------------------------------------------------------

QJsonObject vectors()
{
    // An unreadable file yields an empty object, which the caller's check for a non-empty case
    // list turns into a failure instead of a test that compares nothing.
    QFile file(QStringLiteral(VF_VAULT_SYNC_VECTORS));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Whole objects are compared, so a missing member, an extra one or a different value type fails
// just as a wrong value does.
TEST(VaultSyncEngineTrash, BatchObjectsAreTheVectorsMemberForMember)
{
    const QJsonArray cases = vectors().value(QStringLiteral("trash_batch_objects")).toArray();
    ASSERT_FALSE(cases.isEmpty()) << VF_VAULT_SYNC_VECTORS;
    for (const QJsonValue &value : cases) {
        const QJsonObject batch = value.toObject().value(QStringLiteral("batch")).toObject();
        const QJsonObject expected = value.toObject().value(QStringLiteral("json")).toObject();
        vault_sync::VaultSyncTrashBatch made;
        made.batch_id = batch.value(QStringLiteral("batch_id")).toString();
        made.bytes = batch.value(QStringLiteral("bytes")).toInteger();
        made.files = batch.value(QStringLiteral("files")).toInt();
        for (const QJsonValue &path : batch.value(QStringLiteral("relative_paths")).toArray())
            made.relative_paths.append(path.toString());
        made.relative_paths_truncated
            = batch.value(QStringLiteral("relative_paths_truncated")).toBool();
        // As the statistics fill them: from the name.
        made.created_at = vault_sync::vault_sync_parse_trash_batch_created_at(made.batch_id);
        // A name that does not parse gives no positive time, and the batch then counts as not
        // timestamped.
        made.timestamped = made.created_at > 0;
        const QJsonArray json = trash_batches_to_json({ made });
        ASSERT_EQ(json.size(), 1);
        EXPECT_EQ(json.first().toObject(), expected)
            << QJsonDocument(json.first().toObject()).toJson().toStdString() << "\nwanted\n"
            << QJsonDocument(expected).toJson().toStdString();
    }
}

TEST(VaultSyncEngineTrash, SizeTextsStepByPowersOf1024)
{
    // Zero and negative sizes give no text, and plain bytes have no decimals. The unit is chosen
    // before rounding, so 1048575 reads "1024.0 KiB" and not "1.0 MiB". PiB is the last unit, so
    // 1024 times as much stays "1024.0 PiB".
    const std::pair<qint64, const char *> cases[] = {
        { -1, "" },
        { 0, "" },
        { 1, "1 B" },
        { 512, "512 B" },
        { 1023, "1023 B" },
        { 1024, "1.0 KiB" },
        { 1536, "1.5 KiB" },
        { 1048575, "1024.0 KiB" },
        { 1048576, "1.0 MiB" },
        { 1073741824, "1.0 GiB" },
        { 1099511627776LL, "1.0 TiB" },
        { 1125899906842624LL, "1.0 PiB" },
        { 1152921504606846976LL, "1024.0 PiB" },
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(vault_sync_trash_size_text(bytes), QString::fromLatin1(text)) << bytes;
}

// ---- Refresh ------------------------------------------------------------------------------------

TEST(VaultSyncEngineTrash, ARefreshPublishesTheMeasuredTrashOnce)
{
    TrashFixture f;
    ASSERT_TRUE(
        write(f.trash(QStringLiteral("20250301-101500/docs/a.txt")), QByteArray(1024, 'a')));
    ASSERT_TRUE(write(f.trash(QStringLiteral("20250302-101500/b.txt")), "bb"));
    f.sync().trash_error = QStringLiteral("an old error");
    // The second argument allows pruning and the third reloads the stored settings first. Both
    // batches are about a year old on the fixture's clock, so with pruning allowed they would be
    // deleted under the 14 days kept.
    f.impl().refresh_trash_for_root(f.root(), false, false);
    EXPECT_TRUE(f.sync().trash_error.isEmpty()) << "cleared as the refresh starts";
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.broadcasts, 1);
    const AgentVaultSyncState &s = f.sync();
    // 1024 bytes of "a" plus the 2 bytes of "bb".
    EXPECT_EQ(s.trash_bytes, 1026);
    EXPECT_EQ(s.trash_files, 2);
    EXPECT_EQ(s.trash_batches, 2);
    // The stamp of the older batch, 20250301-101500, read as UTC.
    EXPECT_EQ(s.trash_oldest_created_at, 1740824100);
    ASSERT_EQ(s.trash_batch_list.size(), 2);
    // The list runs from newest to oldest, so the batch of 2 March comes first although it was
    // planted second.
    const QJsonObject newest = s.trash_batch_list.at(0).toObject();
    EXPECT_EQ(newest.value(u"batch_id").toString(), QStringLiteral("20250302-101500"));
    EXPECT_EQ(newest.value(u"label").toString(),
        QStringLiteral("2025-03-02 10:15 UTC - 2 B - 1 file(s)"));
    EXPECT_EQ(s.trash_batch_list.at(1).toObject().value(u"relativePaths").toArray(),
        QJsonArray { QStringLiteral("docs/a.txt") });
    EXPECT_TRUE(s.trash_error.isEmpty());
}

TEST(VaultSyncEngineTrash, ARootWithoutAFolderIsAnEmptyTrashWithoutAThread)
{
    TrashFixture f;
    f.sync().trash_bytes = 9;
    f.sync().trash_batch_list = QJsonArray { QJsonObject {} };
    f.sync().trash_error = QStringLiteral("old");
    // Only this copy loses its path; the published root keeps its folder. A path of nothing but
    // spaces counts as none.
    DesktopVaultSyncRoot blank = f.root();
    blank.local_path = QStringLiteral("   ");
    f.impl().refresh_trash_for_root(blank, true, true);
    // The cleared figures are in place as soon as the call returns, so no settle() is needed here,
    // even though pruning and a reload were asked for.
    EXPECT_TRUE(f.resources().refresh_threads->isEmpty());
    EXPECT_EQ(f.sync().trash_bytes, 0);
    EXPECT_TRUE(f.sync().trash_batch_list.isEmpty());
    EXPECT_TRUE(f.sync().trash_error.isEmpty());
}

TEST(VaultSyncEngineTrash, ARefreshThatReloadsTheSettingsDuringAWriteStartsNothing)
{
    TrashFixture f;
    ASSERT_TRUE(f.store->set_setting(QStringLiteral("app.vault_sync.trash.retention_days.v1"),
                                     QStringLiteral("5")));
    *f.resources().settings_busy = true;
    // While a settings write is under way the stored value may be about to change, so the call is
    // refused and remembered as pending. The 14 days in memory stay although the database already
    // says 5.
    EXPECT_FALSE(f.impl().start_trash_refresh(f.root(), true, true));
    EXPECT_TRUE(*f.resources().settings_refresh_pending);
    EXPECT_TRUE(f.resources().refresh_threads->isEmpty());
    EXPECT_EQ(f.sync().trash_retention_days, 14);

    *f.resources().settings_busy = false;
    // A start that succeeds clears the pending mark and reads the settings before it returns, so
    // the 5 is visible without waiting for the thread.
    EXPECT_TRUE(f.impl().start_trash_refresh(f.root(), true, true));
    EXPECT_FALSE(*f.resources().settings_refresh_pending);
    EXPECT_EQ(f.sync().trash_retention_days, 5) << "read before the refresh started";
    ASSERT_TRUE(f.settle());
}

// Both threads finish their measuring before either result is handled. The newer refresh is
// therefore what makes the first result stale, not a difference in speed.
TEST(VaultSyncEngineTrash, OfTwoRefreshesInARowOnlyTheSecondIsPublished)
{
    TrashFixture f;
    ASSERT_TRUE(write(f.trash(QStringLiteral("20250301-101500/a.txt")), "first"));
    f.impl().refresh_trash_for_root(f.root(), false, false);
    // The first has measured one batch; its result waits for the runtime thread.
    ASSERT_TRUE(f.threads_done());
    ASSERT_TRUE(write(f.trash(QStringLiteral("20250302-101500/b.txt")), "second"));
    f.impl().refresh_trash_for_root(f.root(), false, false);
    ASSERT_TRUE(f.threads_done());
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.broadcasts, 1);
    EXPECT_EQ(f.sync().trash_batches, 2);
    // "first" has 5 bytes and "second" has 6; the superseded result would have shown 5.
    EXPECT_EQ(f.sync().trash_bytes, 11);
}

TEST(VaultSyncEngineTrash, ARefreshWhoseRootChangedOrIsGonePublishesNothing)
{
    // Each entry alters the published state after the trash was measured but before the result is
    // handled. A result counts only for a root that is still present and enabled, with the same id
    // and folder.
    const std::function<void(TrashFixture &)> changes[] = {
        [](TrashFixture &f) { f.sync().root->enabled = false; },
        [](TrashFixture &f) {
            f.sync().root->local_path = f.dir.filePath(QStringLiteral("Elsewhere"));
        },
        [](TrashFixture &f) { f.sync().root->sync_root_id = QStringLiteral("root-2"); },
        [](TrashFixture &f) { f.sync().root.reset(); },
        // A Vault reset makes every running refresh stale.
        [](TrashFixture &f) { f.engine->clear_for_vault_state_reset(); },
    };
    int round = 0;
    TrashFixture f;
    const DesktopVaultSyncRoot original = f.root();
    ASSERT_TRUE(write(f.trash(QStringLiteral("20250301-101500/a.txt")), "kept"));
    // The reset comes last: it leaves the runtime as a Vault reset does.
    for (const auto &change : changes) {
        SCOPED_TRACE(round++);
        f.reset_state(original);
        f.impl().refresh_trash_for_root(f.root(), false, false);
        // The measuring must be over before the change is made; otherwise the row would test a
        // refresh that never saw the original root's files.
        ASSERT_TRUE(f.threads_done());
        change(f);
        ASSERT_TRUE(f.settle());
        // No row publishes, so the figures are still the initial ones, although the folder holds
        // one batch throughout.
        EXPECT_EQ(f.broadcasts, 0);
        EXPECT_EQ(f.sync().trash_batches, 0);
        EXPECT_TRUE(f.sync().trash_batch_list.isEmpty());
    }
}

TEST(VaultSyncEngineTrash, AnUnsafeTrashPublishesEmptyFiguresWithItsReason)
{
    TrashFixture f;
    QTemporaryDir outside;
    // The outside folder looks like a valid old batch, so a prune that followed the link would
    // have something to delete.
    ASSERT_TRUE(write(
        QDir(outside.path()).filePath(QStringLiteral("20250301-101500/secret.txt")), "outside"));
    ASSERT_TRUE(QDir().mkpath(QDir(f.root_path).filePath(QStringLiteral(".vorlenfile-sync"))));
    // The trailing slash is cut off so that the link itself takes the name "trash"; with the
    // slash, the path would refer to something inside it.
    ASSERT_TRUE(QFile::link(outside.path(), f.trash(QString()).chopped(1)));
    // Starts at 4 so that the zero below shows the figures were replaced and not just never set.
    f.sync().trash_batches = 4;
    // Pruning is allowed here on purpose: the file behind the link must survive even a refresh
    // that may delete.
    f.impl().refresh_trash_for_root(f.root(), true, false);
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.sync().trash_batches, 0);
    EXPECT_EQ(f.sync().trash_bytes, 0);
    EXPECT_EQ(f.sync().trash_error,
        QStringLiteral("A linked or non-folder item blocks the local sync path."));
    EXPECT_TRUE(QFileInfo::exists(
        QDir(outside.path()).filePath(QStringLiteral("20250301-101500/secret.txt"))));
}

// ---- Pruning --------------------------------------------------------------------------------

TEST(VaultSyncEngineTrash, PruningRunsAtMostHourlyOnTheEngineClockAndAtOnceAfterARetentionChange)
{
    TrashFixture f;
    const auto old_batch = [&f](qint64 age_days) {
        return write(
            f.trash(stamp_at(kNowMs / 1000 - age_days * 86400) + QStringLiteral("/old.txt")),
            "old");
    };
    ASSERT_TRUE(old_batch(20));
    f.impl().refresh_trash_for_root(f.root(), true, false);
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(f.stamped_batch_exists(20 * 86400)) << "20 days is past the 14 days kept";
    // The recorded time comes from the injected clock and opens the hour in which no further prune
    // runs for this root.
    EXPECT_EQ(f.impl().last_prune_ms_by_root.value(QStringLiteral("root-1")), kNowMs);

    struct Step
    {
        const char *name;
        qint64 clock_ms;
        bool allow_prune;
        bool pruned;
    };
    // The clock only moves forward; each step plants a batch 21 days older than its clock.
    const Step steps[] = {
        { "59 minutes after", kNowMs + 59 * 60000, true, false },
        { "61 minutes after, but not allowed", kNowMs + 61 * 60000, false, false },
        { "61 minutes after", kNowMs + 61 * 60000, true, true },
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        f.clock = step.clock_ms;
        const QString batch = f.trash(stamp_at(step.clock_ms / 1000 - 21 * 86400));
        ASSERT_TRUE(write(batch + QStringLiteral("/x"), "x"));
        f.impl().refresh_trash_for_root(f.root(), step.allow_prune, false);
        ASSERT_TRUE(f.settle());
        EXPECT_EQ(QFileInfo::exists(batch), !step.pruned);
        // The last two steps share a clock and so a batch name; a leftover from one would be
        // mistaken for the batch of the other.
        QDir(batch).removeRecursively();
    }
    EXPECT_EQ(f.impl().last_prune_ms_by_root.value(QStringLiteral("root-1")), kNowMs + 61 * 60000);

    // A retention change forgets the spacing: the refresh it starts prunes within the hour.
    f.clock += 60000;
    // Three days is within the 14 days kept so far but past the 2 set below, so this batch goes
    // only if the new retention is in force.
    const QString three_days = f.trash(stamp_at(f.clock / 1000 - 3 * 86400));
    ASSERT_TRUE(write(three_days + QStringLiteral("/y"), "y"));
    std::optional<bool> set;
    f.engine->set_trash_retention_days_interactive(2, [&set](bool ok) { set = ok; });
    ASSERT_TRUE(vf::test_support::wait_until([&set] { return set.has_value(); }, 30000));
    EXPECT_TRUE(*set);
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(QFileInfo::exists(three_days));
    // One minute after the prune at 61 minutes, so the hourly spacing alone would have refused
    // this one.
    EXPECT_EQ(f.impl().last_prune_ms_by_root.value(QStringLiteral("root-1")), f.clock);
}

TEST(VaultSyncEngineTrash, APruneOvertakenByANewerRefreshStillCountsForTheHour)
{
    TrashFixture f;
    const QString old = f.trash(stamp_at(kNowMs / 1000 - 20 * 86400));
    ASSERT_TRUE(write(old + QStringLiteral("/old.txt"), "old"));
    f.impl().refresh_trash_for_root(f.root(), true, false);
    // The prune has deleted the batch; its result still waits for the runtime thread when the
    // next refresh overtakes it.
    ASSERT_TRUE(f.threads_done());
    EXPECT_FALSE(QFileInfo::exists(old));
    // The newer refresh does not prune. The recorded prune time checked below can therefore come
    // only from the overtaken one, whose figures are dropped.
    f.impl().refresh_trash_for_root(f.root(), false, false);
    ASSERT_TRUE(f.threads_done());
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.broadcasts, 1);
    // The deletion happened whether or not its figures were published, so its time is kept even
    // though the result was stale.
    EXPECT_EQ(f.impl().last_prune_ms_by_root.value(QStringLiteral("root-1")), kNowMs);

    f.clock = kNowMs + 59 * 60000;
    // At 21 days it is well past the 14 kept; only the hour counted from the overtaken prune
    // protects it.
    const QString later = f.trash(stamp_at(f.clock / 1000 - 21 * 86400));
    ASSERT_TRUE(write(later + QStringLiteral("/x"), "x"));
    f.impl().refresh_trash_for_root(f.root(), true, false);
    ASSERT_TRUE(f.settle());
    EXPECT_TRUE(QFileInfo::exists(later)) << "pruned again inside the hour";
}

TEST(VaultSyncEngineTrash, PruningNeverRunsWhileTheRootHasWorkOrPruningIsOff)
{
    struct Case
    {
        const char *name;
        std::function<void(TrashFixture &)> arrange;
    };
    // A paused transfer counts as work too, since it may still resume. Retention 0 means no age
    // limit here, not that every batch has expired.
    const Case cases[] = {
        { "a pass of the root runs",
            [](TrashFixture &f) {
                f.sync().pass_running = true;
                f.sync().pass_root_id = QStringLiteral("root-1");
            } },
        { "a transfer of the root waits",
            [](TrashFixture &f) { f.add_root_transfer(DesktopTransferQueueState::paused); } },
        { "auto-prune is off", [](TrashFixture &f) { f.sync().trash_auto_prune_enabled = false; } },
        { "retention 0 keeps everything",
            [](TrashFixture &f) { f.sync().trash_retention_days = 0; } },
    };
    TrashFixture f;
    const DesktopVaultSyncRoot original = f.root();
    // Planted once for all rows: at 400 days it is due under the default settings, so the arranged
    // condition alone keeps it.
    ASSERT_TRUE(write(f.trash(stamp_at(kNowMs / 1000 - 400 * 86400) + QStringLiteral("/a")), "a"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        f.reset_state(original);
        c.arrange(f);
        f.impl().refresh_trash_for_root(f.root(), true, false);
        ASSERT_TRUE(f.settle());
        EXPECT_TRUE(f.stamped_batch_exists(400 * 86400));
        EXPECT_EQ(f.sync().trash_batches, 1) << "the figures are still published";
        // A skipped prune leaves no time behind, so the next refresh that may prune does not have
        // to wait out an hour.
        EXPECT_FALSE(f.impl().last_prune_ms_by_root.contains(QStringLiteral("root-1")));
    }
}

// Root, state and source path are the same in every intent, so only the kind and the destination
// can explain why one guards a batch and another does not.
DesktopVaultSyncMutationIntent trash_intent(
    const QString &id, const QString &kind, const QString &destination)
{
    DesktopVaultSyncMutationIntent intent;
    intent.intent_id = id;
    intent.sync_root_id = QStringLiteral("root-1");
    intent.mutation_kind = kind;
    intent.mutation_state = QStringLiteral("prepared");
    intent.object_id = QStringLiteral("object-") + id;
    intent.source_local_relative_path = QStringLiteral("docs/report.txt");
    intent.destination_local_relative_path = destination;
    return intent;
}

// The local file a vault revision is to replace waits in the trash until the download lands;
// a download that never does must not cost the user that version at the next prune.
TEST(VaultSyncEngineTrash, AnOpenDownloadReplacementKeepsItsBatchUntilTheIntentIsGone)
{
    TrashFixture f;
    // The fixture publishes its root in memory only; here it also gets a row, as the stored
    // intents name it by id.
    ASSERT_TRUE(f.store->save_vault_sync_root(f.root()));
    // Batches of 20, 21 and 22 days are all past the 14 days kept, so without a guard each of them
    // would be deleted.
    const QString held = stamp_at(kNowMs / 1000 - 20 * 86400);
    const QString moved = stamp_at(kNowMs / 1000 - 21 * 86400);
    const QString odd = stamp_at(kNowMs / 1000 - 22 * 86400);
    ASSERT_TRUE(write(f.trash(held + QStringLiteral("/docs/report.txt")), "the user's version"));
    ASSERT_TRUE(write(f.trash(moved + QStringLiteral("/docs/report.txt")), "moved away"));
    ASSERT_TRUE(write(f.trash(odd + QStringLiteral("/x")), "named oddly"));
    const QString trash = QStringLiteral(".vorlenfile-sync/trash/");
    // The destination runs through the trash into the held batch. The batch component of that path
    // is what tells the prune which folder to spare.
    const DesktopVaultSyncMutationIntent replacement = trash_intent(QStringLiteral("r"),
        QStringLiteral("download_replacement"), trash + held + QStringLiteral("/docs/report.txt"));
    ASSERT_TRUE(f.store->save_vault_sync_mutation_intent(replacement));
    // Only a replacement guards its batch; a malformed one guards nothing and stops nothing.
    ASSERT_TRUE(f.store->save_vault_sync_mutation_intent(trash_intent(QStringLiteral("m"),
        QStringLiteral("move"), trash + moved + QStringLiteral("/docs/report.txt"))));
    // The kind is right, but the destination starts with "docs/" and not with the trash folder, so
    // it names no batch although the stamp appears in it.
    ASSERT_TRUE(f.store->save_vault_sync_mutation_intent(
        trash_intent(QStringLiteral("o"), QStringLiteral("download_replacement"),
            QStringLiteral("docs/") + odd + QStringLiteral("/x"))));

    f.impl().refresh_trash_for_root(f.root(), true, false);
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(
        read(f.trash(held + QStringLiteral("/docs/report.txt"))), QByteArray("the user's version"));
    EXPECT_FALSE(QFileInfo::exists(f.trash(moved)));
    EXPECT_FALSE(QFileInfo::exists(f.trash(odd)));
    // Sparing one batch does not make the prune incomplete: it is recorded, and the hourly spacing
    // starts as usual.
    EXPECT_EQ(f.impl().last_prune_ms_by_root.value(QStringLiteral("root-1")), kNowMs);
    EXPECT_EQ(f.sync().trash_batches, 1);

    // Settled, the intent is gone: the next prune treats the batch like any other.
    ASSERT_TRUE(f.store->remove_vault_sync_mutation_intent(replacement.intent_id));
    // Past the hour since the last prune; without this step the batch would stay because of the
    // spacing, whether or not the intent is gone.
    f.clock = kNowMs + 61 * 60000;
    f.impl().refresh_trash_for_root(f.root(), true, false);
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(QFileInfo::exists(f.trash(held)));
    EXPECT_EQ(f.sync().trash_batches, 0);
}

// Without the open replacements the prune cannot know what to keep, so it waits for a read.
TEST(VaultSyncEngineTrash, PruningWaitsWhenTheOpenReplacementsCannotBeRead)
{
    struct Case
    {
        const char *name;
        std::function<void(TrashFixture &)> arrange;
    };
    // The dropped table comes last: nothing brings it back.
    const Case cases[] = {
        { "the state store is closed",
            [](TrashFixture &f) { f.session.state_store_open = false; } },
        { "the intents cannot be read",
            [](TrashFixture &f) {
                ASSERT_TRUE(
                    f.store->exec_sql(QStringLiteral("drop table vault_sync_mutation_intents")));
            } },
    };
    TrashFixture f;
    const DesktopVaultSyncRoot original = f.root();
    ASSERT_TRUE(write(f.trash(stamp_at(kNowMs / 1000 - 400 * 86400) + QStringLiteral("/a")), "a"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        f.reset_state(original);
        // reset_state does not cover the session, so the flag cleared by the first row has to be
        // set again here.
        f.session.state_store_open = true;
        c.arrange(f);
        f.impl().refresh_trash_for_root(f.root(), true, false);
        ASSERT_TRUE(f.settle());
        EXPECT_TRUE(f.stamped_batch_exists(400 * 86400));
        EXPECT_EQ(f.sync().trash_batches, 1) << "the figures are still published";
        // The postponed prune is not shown to the user as a trash error; only the missing prune
        // time below tells that it did not run.
        EXPECT_TRUE(f.sync().trash_error.isEmpty());
        EXPECT_FALSE(f.impl().last_prune_ms_by_root.contains(QStringLiteral("root-1")))
            << "the next refresh tries again";
    }
    f.session.state_store_open = true;
}

TEST(VaultSyncEngineTrash, ARefreshWaitsWhileBackgroundWorkIsNotAllowedAndEndsWhenTheRuntimeStops)
{
    TrashFixture f;
    ASSERT_TRUE(write(f.trash(QStringLiteral("20250301-101500/a.txt")), "a"));
    f.allowed->store(false);
    f.impl().refresh_trash_for_root(f.root(), false, false);
    ASSERT_EQ(f.resources().refresh_threads->size(), 1);
    QThread *thread = *f.resources().refresh_threads->begin();
    // The wait blocks for 100 ms and returns false because the thread is still running. The thread
    // keeps asking for permission, so storing true is enough to let it go on.
    EXPECT_FALSE(thread->wait(100)) << "paused, not abandoned";
    f.allowed->store(true);
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.sync().trash_batches, 1);

    // Stopping the runtime ends a paused refresh with nothing measured.
    f.allowed->store(false);
    f.impl().refresh_trash_for_root(f.root(), false, false);
    // Background work is still not allowed, so the stop flag alone has to end the wait.
    f.stopping->store(true);
    ASSERT_TRUE(f.settle());
    // The folder still holds its batch and the earlier refresh had published 1; the stopped
    // refresh leaves empty figures in its place.
    EXPECT_EQ(f.sync().trash_batches, 0);
}

// ---- Interactive refresh ----------------------------------------------------------------------

TEST(VaultSyncEngineTrash, InteractiveRefreshRefusesWhileAnotherOperationRuns)
{
    // Each accessor returns a pointer into the engine's runtime state, so setting the flag
    // imitates a running operation without starting one.
    const std::pair<std::function<bool *(const AgentVaultSyncRuntime::Resources &)>, QString>
        cases[] = {
            { [](const AgentVaultSyncRuntime::Resources &r) { return r.control_busy; },
                QStringLiteral("A Vault Sync control update is already in progress.") },
            { [](const AgentVaultSyncRuntime::Resources &r) { return r.settings_busy; },
                QStringLiteral("Wait for the active Vault Sync settings update to finish.") },
            { [](const AgentVaultSyncRuntime::Resources &r) { return r.trash_operation_busy; },
                QStringLiteral("A Sync Trash operation is already in progress.") },
        };
    TrashFixture f;
    for (const auto &[flag, text] : cases) {
        SCOPED_TRACE(text.toStdString());
        *flag(f.resources()) = true;
        EXPECT_EQ(f.interactive_refresh(), std::optional<bool>(false));
        // The refusal goes to the trash's own error and leaves the general sync error empty, so it
        // shows up only where the user asked.
        EXPECT_EQ(f.sync().trash_error, text);
        EXPECT_TRUE(f.sync().error.isEmpty());
        EXPECT_TRUE(f.resources().refresh_threads->isEmpty());
        *flag(f.resources()) = false;
    }
}

TEST(VaultSyncEngineTrash, InteractiveRefreshReadsTheStoredSettingsThenRefreshes)
{
    TrashFixture f;
    // Five days is kept under the default of 14 but not under the stored 3, so its deletion proves
    // that the settings were applied before pruning.
    ASSERT_TRUE(write(f.trash(stamp_at(kNowMs / 1000 - 5 * 86400) + QStringLiteral("/a")), "a"));
    ASSERT_TRUE(f.store->set_setting(
        QStringLiteral("app.vault_sync.trash.retention_days.v1"), QStringLiteral("3")));
    // Two spellings of a stored switch are covered: "off" reads as false and "yes" as true.
    ASSERT_TRUE(f.store->set_setting(
        QStringLiteral("app.vault_sync.pause_on_empty_scan.v1"), QStringLiteral("off")));
    ASSERT_TRUE(f.store->set_setting(
        QStringLiteral("app.vault_sync.restore_local_deletes.v1"), QStringLiteral("yes")));
    EXPECT_EQ(f.interactive_refresh(), std::optional<bool>(true));
    EXPECT_EQ(f.sync().trash_retention_days, 3);
    EXPECT_FALSE(f.sync().pause_on_empty_scan);
    EXPECT_TRUE(f.sync().restore_local_deletes);
    // Nothing is stored for this setting, so it keeps its enabled state.
    EXPECT_TRUE(f.sync().trash_auto_prune_enabled);
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(f.stamped_batch_exists(5 * 86400)) << "pruned under the retention just read";
    EXPECT_EQ(f.sync().trash_batches, 0);
}

TEST(VaultSyncEngineTrash, InteractiveRefreshAnswersFalseWhenItsReadIsOvertaken)
{
    struct Case
    {
        const char *name;
        std::function<void(TrashFixture &)> meanwhile;
    };
    // The first entry only raises the generation and leaves the busy flag clear: a write that
    // began and ended during the read is noticed by the number alone.
    const Case cases[] = {
        { "a setting was written", [](TrashFixture &f) { ++*f.resources().settings_generation; } },
        { "a setting is being written",
            [](TrashFixture &f) { *f.resources().settings_busy = true; } },
        { "the root changed",
            [](TrashFixture &f) { f.sync().root->sync_root_id = QStringLiteral("root-2"); } },
        { "the root is gone", [](TrashFixture &f) { f.sync().root.reset(); } },
    };
    TrashFixture f;
    const DesktopVaultSyncRoot original = f.root();
    ASSERT_TRUE(f.store->set_setting(
        QStringLiteral("app.vault_sync.trash.retention_days.v1"), QStringLiteral("3")));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        f.reset_state(original);
        std::optional<bool> answer;
        // The event loop does not run between this call and the change below, so even a read that
        // finishes at once is handled after the change.
        f.engine->refresh_trash_interactive([&answer](bool ok) { answer = ok; });
        // The read runs on the pool; its answer is handled only below.
        c.meanwhile(f);
        ASSERT_TRUE(vf::test_support::wait_until([&answer] { return answer.has_value(); }, 30000));
        EXPECT_FALSE(*answer);
        // The database holds 3 and reset_state put 14 back, so a stale read that was applied would
        // show as 3.
        EXPECT_EQ(f.sync().trash_retention_days, 14) << "nothing read was applied";
        EXPECT_TRUE(f.resources().refresh_threads->isEmpty());
        EXPECT_TRUE(f.sync().trash_error.isEmpty());
    }
}

TEST(VaultSyncEngineTrash, InteractiveRefreshWithoutARootClearsTheFiguresAndWithoutAStoreFails)
{
    {
        TrashFixture f;
        // With no root there is nothing to measure, which counts as success: the old figures and
        // the old error are cleared.
        f.sync().root.reset();
        f.sync().trash_files = 3;
        f.sync().trash_error = QStringLiteral("old");
        EXPECT_EQ(f.interactive_refresh(), std::optional<bool>(true));
        EXPECT_EQ(f.sync().trash_files, 0);
        EXPECT_TRUE(f.sync().trash_error.isEmpty());
    }
    {
        TrashFixture f;
        // A path of nothing but spaces counts as no path, although the store object itself is
        // still open.
        f.session.state_store_path = QStringLiteral("  ");
        EXPECT_EQ(f.interactive_refresh(), std::optional<bool>(false));
        EXPECT_EQ(f.sync().trash_error, QStringLiteral("Local Vault Sync storage is unavailable."));
    }
    {
        // The read of the settings needs the pool, so without one the request ends with an error
        // and is not done on the runtime thread.
        TrashFixture f(false);
        EXPECT_EQ(f.interactive_refresh(), std::optional<bool>(false));
        EXPECT_EQ(f.sync().trash_error, QStringLiteral("IPC worker is unavailable."));
    }
}

// ---- Restore and empty --------------------------------------------------------------------------

TEST(VaultSyncEngineTrash, RestoreAndEmptyRefuseWhatTheStateDoesNotAllowAndMoveNothing)
{
    struct Case
    {
        const char *name;
        std::function<void(TrashFixture &)> arrange;
        QString restore_text;
        QString empty_text;
    };
    // Only the refusals for running work differ between restore and empty; the other rows give the
    // same text for both.
    const QString work_restore
        = QStringLiteral("Pause or finish active Vault Sync work before restoring sync trash.");
    const QString work_empty
        = QStringLiteral("Pause or finish active Vault Sync work before emptying sync trash.");
    const Case cases[] = {
        { "no root", [](TrashFixture &f) { f.sync().root.reset(); },
            QStringLiteral("Enable Vault Sync first."),
            QStringLiteral("Enable Vault Sync first.") },
        { "a disabled root", [](TrashFixture &f) { f.sync().root->enabled = false; },
            QStringLiteral("Enable Vault Sync first."),
            QStringLiteral("Enable Vault Sync first.") },
        { "a control update", [](TrashFixture &f) { *f.resources().control_busy = true; },
            QStringLiteral("A Vault Sync control update is already in progress."),
            QStringLiteral("A Vault Sync control update is already in progress.") },
        { "another trash operation",
            [](TrashFixture &f) { *f.resources().trash_operation_busy = true; },
            QStringLiteral("A Sync Trash operation is already in progress."),
            QStringLiteral("A Sync Trash operation is already in progress.") },
        { "a settings update", [](TrashFixture &f) { *f.resources().settings_busy = true; },
            QStringLiteral("Wait for the active Vault Sync settings update to finish."),
            QStringLiteral("Wait for the active Vault Sync settings update to finish.") },
        { "a pass of the root",
            [](TrashFixture &f) {
                f.sync().pass_running = true;
                // The spaces are deliberate: the ids are compared after trimming, so " root-1 "
                // still counts as a pass of this root.
                f.sync().pass_root_id = QStringLiteral(" root-1 ");
            },
            work_restore, work_empty },
        { "a queued transfer of the root",
            [](TrashFixture &f) { f.add_root_transfer(DesktopTransferQueueState::queued); },
            work_restore, work_empty },
    };
    TrashFixture f;
    const DesktopVaultSyncRoot original = f.root();
    ASSERT_TRUE(write(f.trash(QStringLiteral("20250301-101500/a.txt")), "a"));
    for (const Case &c : cases) {
        for (const bool restore : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (restore ? " restore" : " empty"));
            f.reset_state(original);
            c.arrange(f);
            EXPECT_EQ(
                f.mutate(restore, QStringLiteral("20250301-101500")), std::optional<bool>(false));
            EXPECT_EQ(f.sync().trash_error, restore ? c.restore_text : c.empty_text);
            EXPECT_TRUE(f.sync().error.isEmpty());
            // Checked from both sides: the file is still in its batch, and nothing was restored
            // into the root.
            EXPECT_EQ(read(f.trash(QStringLiteral("20250301-101500/a.txt"))), QByteArray("a"));
            EXPECT_FALSE(QFileInfo::exists(QDir(f.root_path).filePath(QStringLiteral("a.txt"))));
        }
    }
    // Created after the table has finished, because the end of this fixture also removes the
    // change time script that the first one uses.
    TrashFixture without_pool(false);
    EXPECT_EQ(without_pool.mutate(false, QString()), std::optional<bool>(false));
    EXPECT_EQ(without_pool.sync().trash_error, QStringLiteral("IPC worker is unavailable."));
    // A request that could not be handed to the pool must not leave the flag set, or every later
    // trash operation would be refused.
    EXPECT_FALSE(*without_pool.resources().trash_operation_busy);
}

TEST(VaultSyncEngineTrash, ARestoreBringsTheFilesBackUnderAConflictNameAndRefreshes)
{
    TrashFixture f;
    ASSERT_TRUE(write(f.trash(QStringLiteral("20250301-101500/docs/a.txt")), "trashed"));
    ASSERT_TRUE(write(f.trash(QStringLiteral("20250301-101500/b.txt")), "kept in the batch"));
    // The same relative path is taken in the root, so the restore has to pick another name or
    // overwrite the user's file.
    ASSERT_TRUE(write(QDir(f.root_path).filePath(QStringLiteral("docs/a.txt")), "in place"));
    std::optional<bool> answer;
    // Only one of the batch's two files is selected; "b.txt" must stay in the trash.
    f.engine->mutate_trash_interactive(
        { true, QStringLiteral("20250301-101500"), { QStringLiteral("docs/a.txt") } },
        [&answer](bool ok) { answer = ok; });
    // The flag is set before the call returns, so nothing can slip in between the request and its
    // start on the pool.
    EXPECT_TRUE(*f.resources().trash_operation_busy);
    // One operation at a time: a refresh asked meanwhile is refused.
    EXPECT_EQ(f.interactive_refresh(), std::optional<bool>(false));
    EXPECT_EQ(
        f.sync().trash_error, QStringLiteral("A Sync Trash operation is already in progress."));
    ASSERT_TRUE(vf::test_support::wait_until([&answer] { return answer.has_value(); }, 30000));
    EXPECT_TRUE(*answer);
    EXPECT_FALSE(*f.resources().trash_operation_busy);
    EXPECT_EQ(f.sync().status_text, QStringLiteral("Sync trash restored"));
    // The refused refresh had left its text here; the successful restore clears it.
    EXPECT_TRUE(f.sync().trash_error.isEmpty());
    EXPECT_EQ(
        read(QDir(f.root_path).filePath(QStringLiteral("docs/a.txt"))), QByteArray("in place"));
    const QStringList docs
        = QDir(QDir(f.root_path).filePath(QStringLiteral("docs"))).entryList(QDir::Files);
    ASSERT_EQ(docs.size(), 2) << docs.join(',').toStdString();
    // One of the two files is the original in place; the other, whatever its exact name, is the
    // restored copy.
    const QString restored = docs.at(0) == QStringLiteral("a.txt") ? docs.at(1) : docs.at(0);
    // Only the start and the end of the name are checked, because the part between them is not
    // fixed by this test.
    EXPECT_TRUE(restored.startsWith(QStringLiteral("a (VorlenFile restored ")))
        << restored.toStdString();
    EXPECT_TRUE(restored.endsWith(QStringLiteral(").txt"))) << restored.toStdString();
    EXPECT_EQ(read(QDir(f.root_path).filePath(QStringLiteral("docs/") + restored)),
        QByteArray("trashed"));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.sync().trash_files, 1) << "the refresh after it shows what is left";
    EXPECT_EQ(f.sync().trash_batch_list.at(0).toObject().value(u"relativePaths").toArray(),
        QJsonArray { QStringLiteral("b.txt") });
}

TEST(VaultSyncEngineTrash, AFailedRestoreSaysWhyAndAnEmptyRemovesEverything)
{
    TrashFixture f;
    ASSERT_TRUE(write(f.trash(QStringLiteral("20250301-101500/a.txt")), "a"));
    // Lies directly in the trash and belongs to no batch, yet it counts in the figures and has to
    // go when the trash is emptied.
    ASSERT_TRUE(write(f.trash(QStringLiteral("loose.txt")), "loose"));
    // ".." is refused as a name, since it would lead out of the trash, while "20990101-000000" is
    // well formed and merely does not exist.
    const std::pair<QString, QString> failures[] = {
        { QStringLiteral(".."), QStringLiteral("Choose a valid sync trash batch.") },
        { QStringLiteral("20990101-000000"),
            QStringLiteral("The selected sync trash batch is not available.") },
    };
    for (const auto &[batch, text] : failures) {
        EXPECT_EQ(f.mutate(true, batch), std::optional<bool>(false)) << batch.toStdString();
        // Has to be read before settle(): the refresh that follows a failed restore replaces the
        // reason with the state it measures.
        EXPECT_EQ(f.sync().trash_error, text);
        ASSERT_TRUE(f.settle());
        EXPECT_EQ(f.sync().trash_error, QString())
            << "the refresh after it measured a healthy trash";
        EXPECT_EQ(f.sync().trash_files, 2);
    }
    // A root that lost its folder path has nothing to restore into.
    const DesktopVaultSyncRoot original = f.root();
    // The root stays enabled, so the request passes the earlier refusals and fails on the missing
    // folder itself.
    f.sync().root->local_path = QStringLiteral("  ");
    EXPECT_EQ(f.mutate(true, QStringLiteral("20250301-101500")), std::optional<bool>(false));
    EXPECT_EQ(f.sync().trash_error, QStringLiteral("Vault Sync local folder is unavailable."));
    f.reset_state(original);

    EXPECT_EQ(f.mutate(false, QString()), std::optional<bool>(true));
    EXPECT_EQ(f.sync().status_text, QStringLiteral("Sync trash emptied"));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.sync().trash_files, 0);
    EXPECT_EQ(f.sync().trash_batches, 0);
    EXPECT_TRUE(QFileInfo(f.trash(QString())).isDir()) << "the trash folder itself stays";
    // Hidden and system entries are included, so a leftover dot file would also fail this check.
    EXPECT_TRUE(
        QDir(f.trash(QString()))
            .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
}

TEST(VaultSyncEngineTrash, AnOperationOvertakenByAVaultResetAnswersFalseAndChangesNoState)
{
    TrashFixture f;
    ASSERT_TRUE(write(f.trash(QStringLiteral("20250301-101500/a.txt")), "a"));
    std::optional<bool> answer;
    f.engine->mutate_trash_interactive(
        { false, QString(), {} }, [&answer](bool ok) { answer = ok; });
    // The reset runs before the event loop can deliver the pool's answer, so the operation is
    // stale when it is handled, however fast it was.
    f.engine->clear_for_vault_state_reset();
    // The reset releases the flag itself and does not wait for the operation, so new trash
    // requests are not blocked by the old one.
    EXPECT_FALSE(*f.resources().trash_operation_busy);
    ASSERT_TRUE(vf::test_support::wait_until([&answer] { return answer.has_value(); }, 30000));
    // The caller still gets an answer, so it is not left waiting. The folder is not checked, as
    // the files may already have been removed when the reset came.
    EXPECT_FALSE(*answer);
    EXPECT_NE(f.sync().status_text, QStringLiteral("Sync trash emptied"));
    EXPECT_TRUE(f.resources().refresh_threads->isEmpty()) << "no refresh for a stale operation";
}

// ---- Quit -------------------------------------------------------------------------------------

TEST(VaultSyncEngineTrash, QuitWaitsForEachRefreshThreadThenWarnsAndWaitsOn)
{
    TrashFixture f;
    EXPECT_EQ(f.impl().refresh_stop_wait_ms, 1500);
    // Shortened so that the held threads run past the limit quickly; the default checked above
    // would only make the test slower.
    f.impl().refresh_stop_wait_ms = 20;
    int timeouts = 0;
    f.impl().refresh_stop_timed_out = [&] {
        // The gate opens only on the first timeout, so the stop can return only if it keeps
        // waiting after it has warned.
        if (++timeouts == 1)
            f.gate->release();
    };
    // Held inside its first question, where no interruption reaches it.
    f.gate = std::make_shared<std::counting_semaphore<64>>(0);
    f.impl().refresh_trash_for_root(f.root(), false, false);
    f.impl().refresh_trash_for_root(f.root(), false, false);
    // The second refresh makes the first one stale but does not take it off the list: both threads
    // still have to be joined.
    ASSERT_EQ(f.resources().refresh_threads->size(), 2);
    f.engine->stop_refresh_threads();
    // The other thread passes the gate once the first is let go; on a loaded machine it may
    // still need longer than its short wait.
    EXPECT_GE(timeouts, 1);
    const int after_held = timeouts;
    EXPECT_TRUE(f.resources().refresh_threads->isEmpty());
    // With no gate installed, the predicate goes straight on to the allowed flag, so the next
    // refresh can finish by itself.
    f.gate.reset();

    // A thread that ends in time is joined without a warning.
    f.impl().refresh_trash_for_root(f.root(), false, false);
    f.impl().refresh_stop_wait_ms = 30000;
    f.engine->stop_refresh_threads();
    // With 30 seconds to end in, the ungated thread is joined on the first wait, and the count
    // stays where the held threads left it.
    EXPECT_EQ(timeouts, after_held);
    EXPECT_TRUE(f.resources().refresh_threads->isEmpty());
}

} // namespace vault_sync_engine_trash_test
