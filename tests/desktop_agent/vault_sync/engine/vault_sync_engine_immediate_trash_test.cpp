// "Delete now" in the engine over the real vault services and a real profile database: what a
// preparation binds and refuses, the reservation with its quiesce, the queue persisted under the
// account and restored at start, the processing rules, and what a finished job leaves behind
// (retries on the injected clock, warnings, status texts). The job body itself runs in the
// process tests, against the devservice's tombstones.

#include "desktop_agent/runtime/desktop_agent_runtime_vault_bridges.h"
#include "vault_sync_engine_rig.h"
#include "vault_sync_engine_store_rows.h"

#include "desktop_client/vault_sync/vault_sync_immediate_trash_runtime.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <gtest/gtest.h>

namespace vorlen::desktop::agent_detail {
namespace {

using namespace vault_sync_engine_testing;
using vault_sync::VaultSyncImmediateTrashJob;
using vault_sync::VaultSyncImmediateTrashResult;
using vault_sync::VaultSyncImmediateTrashTargetOutcome;

// Drives one "Delete now" job through its stages and checks what each stage stores, publishes or
// refuses. The fixture publishes a folder on disk, saves tracking rows for it and injects its own
// clock, account and session binding into the engine. A job is prepared, then reserved by an
// activation, then committed to the queue; a commit without a live reservation hands over nothing.
// Completions are mostly fed by finish_front, which takes the front job off the queue and passes a
// made-up result to the engine in place of a worker. The tests share the store, the published root
// and the queue, so the looping tests put these back between rounds.
const QString kAccount = QStringLiteral("0f4e2c1a-5b7d-4e1f-9a3c-2d8b6e4f1a07");
// The queue is stored under a key that ends in the account, so without an account there is no key
// to read or write.
const QString kSettingKey = QStringLiteral("vault_sync_immediate_trash_jobs:") + kAccount;
// 2026-03-04 05:06:07 UTC.
constexpr qint64 kStartMs = 1772600767000;

// Holds the folder, the tracking rows and the injected clock, with helpers that bring a job to a
// given stage. The rows form a small tree: a.txt, b.txt and docs lie under the remote root, docs
// holds x.txt and deep, and deep holds y.txt.
class ImmediateTrashTest : public EngineRigTest
{
public:
    // The order matters: the root must be published before its remote object id can be read, and
    // that id must be known before the top-level rows can name it as their parent.
    void SetUp() override
    {
        EngineRigTest::SetUp();
        // A fatal failure inside the base SetUp only returns from that function, so it has to be
        // asked for here. Without this, the lines below would go on with a rig that was never
        // built.
        if (HasFatalFailure())
            return;
        // The clock reads the member at each call, so a test moves time simply by assigning
        // clock_ms.
        impl().dependencies.clock_ms = [this] { return clock_ms; };
        impl().dependencies.active_account_guid = [] { return kAccount; };
        record_session_bindings();
        folder = dir.filePath(QStringLiteral("Sync"));
        root = publish_root(QStringLiteral("root-1"), folder);
        // Makes both levels at once. It must come before the writes below, because opening a file
        // for writing does not create its directory.
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/docs/deep")));
        write(QStringLiteral("a.txt"));
        write(QStringLiteral("docs/x.txt"));
        write(QStringLiteral("docs/deep/y.txt"));
        remote_root = agent->workspace_context().active_root_object_id(workspace());
        ASSERT_FALSE(remote_root.isEmpty());
        track(QStringLiteral("a.txt"), QStringLiteral("obj-a"), remote_root, QStringLiteral("file"));
        // b.txt is tracked but not written to disk. It is the row outside the usual selection,
        // used to show what a job must not capture, protect or cancel.
        track(QStringLiteral("b.txt"), QStringLiteral("obj-b"), remote_root, QStringLiteral("file"));
        track(QStringLiteral("docs"), QStringLiteral("obj-docs"), remote_root, QStringLiteral("folder"));
        track(QStringLiteral("docs/x.txt"), QStringLiteral("obj-x"), QStringLiteral("obj-docs"), QStringLiteral("file"));
        track(QStringLiteral("docs/deep"), QStringLiteral("obj-deep"), QStringLiteral("obj-docs"),
              QStringLiteral("folder"));
        track(QStringLiteral("docs/deep/y.txt"), QStringLiteral("obj-y"), QStringLiteral("obj-deep"),
              QStringLiteral("file"));
    }

    // Each binding is counted by account; a bound client reports rotations into `rotations`.
    void record_session_bindings()
    {
        // Replaces the engine's binding step, so a test can tell how many clients were bound and
        // for which account, and can call the rotation callback by hand.
        impl().dependencies.bind_vault_sync_session
            = [this](vault::VaultClientConfig *config, const QString &account) {
                  bound_accounts.append(account);
                  config->on_session_cookie_changed
                      = [this](const QString &cookie) { rotations.append(cookie); };
              };
    }

    void write(const QString &relative)
    {
        // The parent directory must exist already. A failed ASSERT leaves only this helper, and
        // the calling test runs on with the failure recorded.
        QFile file(folder + QLatin1Char('/') + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("content of " + relative.toUtf8());
    }

    // Saves one tracking row under the fixture's root. Parents are named by object id and not by
    // path, so the ids passed here have to agree with the tree that the paths describe.
    void track(const QString &path, const QString &object_id, const QString &parent, const QString &kind)
    {
        DesktopVaultSyncItem item;
        item.sync_root_id = root.sync_root_id;
        item.relative_path = path;
        item.object_id = object_id;
        item.parent_object_id = parent;
        item.object_kind = kind;
        // The counter goes up before use and is printed in base 16, so the six rows of SetUp get
        // identities ending in 1 to 6. They are distinct but invented; they are not the identities
        // of the files on disk.
        item.local_native_identity = QStringLiteral("v1:801:0:%1").arg(++inode, 0, 16);
        // Folder rows get a non-zero value here and file rows get 0. Since the preparations below
        // bind docs all the same, a value in this field does not keep a folder from being
        // selected.
        item.local_missing_since_ms = kind == QStringLiteral("file") ? 0 : 5;
        item.updated_at = 10;
        ASSERT_TRUE(store->save_vault_sync_item(item));
    }

    AgentVaultSyncImmediateTrashPreparation prepare(const QList<QString> &ids)
    {
        return engine->prepare_immediate_trash(workspace().workspace_id, ids);
    }

    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // After a failure the job of the refused preparation is still returned, and the failure text
    // is in the log.
    VaultSyncImmediateTrashJob prepared_job(const QList<QString> &ids)
    {
        const AgentVaultSyncImmediateTrashPreparation p = prepare(ids);
        EXPECT_TRUE(p.applies);
        EXPECT_TRUE(p.prepared) << p.message.toStdString();
        return p.job;
    }

    // A job taken by the queue, as a commit after the vault's deletion leaves it.
    VaultSyncImmediateTrashJob queued_job(const QList<QString> &ids)
    {
        VaultSyncImmediateTrashJob job = prepared_job(ids);
        QString error;
        EXPECT_TRUE(engine->activate_immediate_trash_reservation(job, &error)) << error.toStdString();
        // The commit needs the activation before it, as it hands over a job only while that job's
        // reservation is held. The session cookie and the account come in here and are not part of
        // the preparation.
        engine->commit_immediate_trash_reservation(job, agent->cookie(), kAccount);
        EXPECT_TRUE(jobs()->pendingFrontJob());
        // Returns a copy of the job as the queue holds it, which by now carries the client session
        // the prepared one lacked. If the queue took nothing, the prepared job is returned, so no
        // null pointer is followed.
        return jobs()->pendingFrontJob() ? *jobs()->pendingFrontJob() : job;
    }

    // Asked of the engine at each call. The restart test destroys the engine and builds another,
    // and a pointer kept from before would dangle.
    vault_sync::VaultSyncImmediateTrashRuntime *jobs() { return impl().immediate_trash_runtime(); }

    QStringList reasons() const
    {
        // Keeps one entry per condition, duplicates included, so a test can count how often a
        // reason occurs.
        QStringList out;
        for (const DesktopVaultSyncCondition &c : store->vault_sync_conditions(QStringLiteral("root-1")))
            out.append(c.reason);
        return out;
    }

    std::optional<DesktopVaultSyncCondition> condition(const QString &reason) const
    {
        for (const DesktopVaultSyncCondition &c : store->vault_sync_conditions(QStringLiteral("root-1"))) {
            // Returns the first condition with this reason. Where a reason may occur more than
            // once, the test walks the list itself.
            if (c.reason == reason)
                return c;
        }
        return std::nullopt;
    }

    QTimer *timer() { return resources().immediate_trash_timer; }

    // The result of a run in which the listed targets failed (retryable) and the rest moved.
    static VaultSyncImmediateTrashResult result_for(const VaultSyncImmediateTrashJob &job, int failed,
                                                    bool retryable = true)
    {
        VaultSyncImmediateTrashResult result;
        for (std::size_t i = 0; i < job.targets.size(); ++i) {
            VaultSyncImmediateTrashTargetOutcome outcome;
            outcome.target = job.targets[i];
            // The failures come first in target order. With three targets and failed = 1, index 0
            // fails and indexes 1 and 2 count as moved, giving one failure, two moved paths and ok
            // = false.
            outcome.moved = static_cast<int>(i) >= failed;
            // A moved target is not marked retryable, whatever the caller asked for.
            outcome.retryable = !outcome.moved && retryable;
            if (!outcome.moved) {
                outcome.message = QStringLiteral("Could not move the item.");
                ++result.failures;
            } else {
                result.moved_local_relative_paths.append(outcome.target.local_relative_path);
            }
            result.outcomes.push_back(outcome);
        }
        result.ok = failed == 0;
        return result;
    }

    // The front job as the runtime would hand it to its worker, and its completion.
    void finish_front(const std::function<VaultSyncImmediateTrashResult(const VaultSyncImmediateTrashJob &)> &make,
                      const QStringList &watched = {})
    {
        ASSERT_TRUE(jobs()->pendingFrontJob());
        // Copied before the discard, which removes the job that the pointer refers to.
        const VaultSyncImmediateTrashJob job = *jobs()->pendingFrontJob();
        // The queue has to be empty of this job before the completion runs. A job found pending
        // afterwards is then one that the completion itself queued again.
        ASSERT_TRUE(jobs()->discardPendingFront());
        impl().finish_immediate_trash(job, make(job), watched);
    }

    // Current time for the injected clock, in milliseconds since the epoch. It starts at the
    // moment that gives the batch id 20260304-050607.
    qint64 clock_ms = kStartMs;
    QStringList bound_accounts;
    QStringList rotations;
    int inode = 0;
    QString folder;
    QString remote_root;
    // The root as first published. Tests change copies of it and save this one again to undo the
    // change, so it should not be altered in place.
    DesktopVaultSyncRoot root;
};

// ---- Preparation ------------------------------------------------------------------------------

TEST_F(ImmediateTrashTest, APreparationBindsTheRootItsTrackingAndTheRemoteRoot)
{
    // The second id has blanks around it and still selects docs, which shows that ids are trimmed
    // before they are looked up.
    const AgentVaultSyncImmediateTrashPreparation p =
        prepare({QStringLiteral("obj-a"), QStringLiteral(" obj-docs ")});
    ASSERT_TRUE(p.applies);
    ASSERT_TRUE(p.prepared) << p.message.toStdString();
    const VaultSyncImmediateTrashJob &job = p.job;
    EXPECT_EQ(job.root.sync_root_id, QStringLiteral("root-1"));
    // The batch id is the injected clock's time written as UTC date and time, so it does not
    // depend on the time zone of the machine.
    EXPECT_EQ(job.batch_id, QStringLiteral("20260304-050607"));
    EXPECT_EQ(job.state_database_path, agent->session().state_store_path);
    EXPECT_FALSE(job.storage_device_id.isEmpty());
    EXPECT_TRUE(job.root_identity);
    EXPECT_EQ(job.remote_root_object_id, remote_root);
    EXPECT_TRUE(job.require_remote_authority);
    // A fresh job has no retries behind it and no waiting time, so it may run as soon as the queue
    // reaches it.
    EXPECT_EQ(job.retry_count, 0);
    EXPECT_EQ(job.not_before_epoch_ms, 0);
    EXPECT_FALSE(job.client_config.api_base_url.isEmpty());
    ASSERT_EQ(job.targets.size(), 2u);
    EXPECT_EQ(job.targets[0].local_relative_path, QStringLiteral("a.txt"));
    EXPECT_EQ(job.targets[1].local_relative_path, QStringLiteral("docs"));
    EXPECT_EQ(job.targets[1].object_kind, QStringLiteral("folder"));
    // The folder's whole subtree is captured and protected; b.txt is neither.
    QStringList captured;
    for (const DesktopVaultSyncItem &item : job.captured_tracking_items)
        captured.append(item.relative_path);
    // Compared as an ordered list: the captured rows come sorted by path, which puts docs/deep and
    // its file before docs/x.txt. Two selected ids give five rows, since docs brings its three
    // descendants along.
    EXPECT_EQ(captured, QStringList({QStringLiteral("a.txt"), QStringLiteral("docs"), QStringLiteral("docs/deep"),
                                     QStringLiteral("docs/deep/y.txt"), QStringLiteral("docs/x.txt")}));
    for (const QString &id : {QStringLiteral("obj-a"), QStringLiteral("obj-docs"), QStringLiteral("obj-x"),
                              QStringLiteral("obj-deep"), QStringLiteral("obj-y")})
        EXPECT_TRUE(job.protected_object_ids.contains(id)) << id.toStdString();
    EXPECT_FALSE(job.protected_object_ids.contains(QStringLiteral("obj-b")));
    EXPECT_TRUE(reasons().isEmpty());
    // A file inside a folder: the folder's row is captured as the file's authority, not protected.
    const AgentVaultSyncImmediateTrashPreparation inner = prepare({QStringLiteral("obj-y")});
    ASSERT_TRUE(inner.prepared) << inner.message.toStdString();
    QStringList inner_captured;
    for (const DesktopVaultSyncItem &item : inner.job.captured_tracking_items)
        inner_captured.append(item.relative_path);
    // Here the capture goes upwards: one selected file gives three rows, itself and the two
    // folders above it.
    EXPECT_EQ(inner_captured, QStringList({QStringLiteral("docs"), QStringLiteral("docs/deep"),
                                           QStringLiteral("docs/deep/y.txt")}));
    EXPECT_TRUE(inner.job.protected_object_ids.contains(QStringLiteral("obj-y")));
    EXPECT_FALSE(inner.job.protected_object_ids.contains(QStringLiteral("obj-docs")));
    // Nothing is reserved by a preparation alone.
    EXPECT_FALSE(impl().immediate_trash_affects_root(QStringLiteral("root-1")));
}

// One case in which nothing local has to be deleted. `arrange` changes the fixture first, then
// `ids` is what the preparation is asked for.
struct NotNeededRow
{
    const char *name;
    std::function<void(ImmediateTrashTest &)> arrange;
    QList<QString> ids;
};

// "Not needed" is told apart from "refused" by the two flags: applies is false while prepared
// stays true and the message is empty. A caller that looked at applies alone could not tell that
// nothing went wrong.
TEST_F(ImmediateTrashTest, PreparationsThatConcernNoLocalCopyAreNotNeeded)
{
    const std::vector<NotNeededRow> rows = {
        {"empty list", [](ImmediateTrashTest &) {}, {}},
        {"blank ids only", [](ImmediateTrashTest &) {}, {QStringLiteral(" "), QString()}},
        {"disabled root",
         [](ImmediateTrashTest &t) {
             // Works on a copy, so the fixture's own root stays enabled and can be saved again
             // after the row.
             DesktopVaultSyncRoot off = t.root;
             off.enabled = false;
             ASSERT_TRUE(t.store->save_vault_sync_root(off));
         },
         {QStringLiteral("obj-a")}},
        {"closed store", [](ImmediateTrashTest &t) { t.agent->session().state_store_open = false; },
         {QStringLiteral("obj-a")}},
    };
    for (const NotNeededRow &row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange(*this);
        const AgentVaultSyncImmediateTrashPreparation p = prepare(row.ids);
        EXPECT_FALSE(p.applies);
        EXPECT_TRUE(p.prepared);
        EXPECT_TRUE(p.message.isEmpty());
        // Undoes what any row may have arranged, whether or not this one did. The store has to be
        // marked open again before the root is saved.
        agent->session().state_store_open = true;
        ASSERT_TRUE(store->save_vault_sync_root(root));
    }
    // A workspace without a sync root.
    const AgentVaultSyncImmediateTrashPreparation other =
        engine->prepare_immediate_trash(QStringLiteral("another-workspace"), {QStringLiteral("obj-a")});
    EXPECT_FALSE(other.applies);
    EXPECT_TRUE(reasons().isEmpty());
}

// One refusal with its two texts: `condition_message` is kept in the store as a warning, while
// `error` goes back to the caller of the preparation.
struct RefusalRow
{
    const char *name;
    std::function<void(ImmediateTrashTest &)> arrange;
    QString reason;
    QString condition_message;
    QString error;
};

// A refusal sets applies and clears prepared, so the caller knows that a local copy is concerned
// but could not be bound. Each row breaks one binding and expects the reason that belongs to it.
TEST_F(ImmediateTrashTest, PreparationsThatCannotBindSafelyAreRefusedWithAWarning)
{
    const std::vector<RefusalRow> rows = {
        {"folder gone",
         [](ImmediateTrashTest &t) { ASSERT_TRUE(QDir(t.folder).removeRecursively()); },
         QStringLiteral("immediate-trash-storage-unavailable"),
         QStringLiteral("Could not bind local deletion to the current storage device. No local item was moved."),
         QStringLiteral("Could not verify the storage device for the local Vault Sync folder.")},
        {"folder swapped for a link",
         [](ImmediateTrashTest &t) {
             const QString real = t.dir.filePath(QStringLiteral("Real"));
             ASSERT_TRUE(QDir().mkpath(real));
             ASSERT_TRUE(QDir(t.folder).removeRecursively());
             // The path still leads to an existing directory on a device, so the storage check
             // passes and the refusal comes from the root's own identity.
             ASSERT_TRUE(QFile::link(real, t.folder));
         },
         QStringLiteral("immediate-trash-root-identity-unavailable"),
         QStringLiteral("Could not bind local deletion to the current sync folder. No local item was moved."),
         QStringLiteral("Could not verify the local Vault Sync folder before deletion.")},
        {"root of another vault",
         [](ImmediateTrashTest &t) {
             DesktopVaultSyncRoot moved = t.root;
             // The row still names the same workspace id, but its vault no longer matches that
             // workspace.
             moved.vault_id = QStringLiteral("another-vault");
             ASSERT_TRUE(t.store->save_vault_sync_root(moved));
         },
         QStringLiteral("immediate-trash-workspace-unavailable"),
         QStringLiteral("Could not verify the matching Vault workspace before local deletion."),
         QStringLiteral("Could not verify the matching Vault workspace before deletion.")},
        {"root bound to another remote folder",
         [](ImmediateTrashTest &t) {
             DesktopVaultSyncRoot moved = t.root;
             // Root and workspace still match here; what differs is the remote folder that the
             // root is scoped to.
             moved.scope_object_id = QStringLiteral("another-folder");
             ASSERT_TRUE(t.store->save_vault_sync_root(moved));
         },
         QStringLiteral("immediate-trash-remote-root-unavailable"),
         QStringLiteral("Could not bind local deletion to the matching remote sync root."),
         QStringLiteral("Could not verify the matching remote Vault Sync root before deletion.")},
    };
    for (const RefusalRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the warnings of the row before, so that the reason looked up below can only come
        // from this row.
        ASSERT_TRUE(store->resolve_vault_sync_conditions_for_root(QStringLiteral("root-1"), 1));
        // Removes the link left by the second row; on a plain directory the call fails and that is
        // ignored. Without it, mkpath would accept the link as an existing directory and the later
        // rows would stop at the identity check.
        QFile::remove(folder);
        ASSERT_TRUE(QDir().mkpath(folder));
        row.arrange(*this);
        const AgentVaultSyncImmediateTrashPreparation p = prepare({QStringLiteral("obj-a")});
        EXPECT_TRUE(p.applies);
        EXPECT_FALSE(p.prepared);
        EXPECT_EQ(p.message, row.error);
        const std::optional<DesktopVaultSyncCondition> warning = condition(row.reason);
        ASSERT_TRUE(warning) << reasons().join(QLatin1Char(',')).toStdString();
        EXPECT_EQ(warning->severity, QStringLiteral("warning"));
        EXPECT_EQ(warning->category, QStringLiteral("local-filesystem"));
        EXPECT_EQ(warning->message, row.condition_message);
        // Needed after the last two rows, which saved a changed root under the same id. For the
        // others it writes the same values again.
        ASSERT_TRUE(store->save_vault_sync_root(root));
    }
}

TEST_F(ImmediateTrashTest, OneUnmappedIdFailsTheWholePreparationWithOneWarningPerId)
{
    // obj-a alone would bind. It is listed with two unknown ids to show that a partly mapped
    // selection gives no job at all, not a smaller one.
    const AgentVaultSyncImmediateTrashPreparation p =
        prepare({QStringLiteral("obj-a"), QStringLiteral("unknown-1"), QStringLiteral("unknown-2")});
    EXPECT_TRUE(p.applies);
    EXPECT_FALSE(p.prepared);
    EXPECT_EQ(p.message, QStringLiteral("A selected local Vault Sync item could not be mapped safely."));
    std::vector<DesktopVaultSyncCondition> unmapped;
    for (const DesktopVaultSyncCondition &c : store->vault_sync_conditions(QStringLiteral("root-1"))) {
        if (c.reason == QStringLiteral("immediate-trash-local-unmapped"))
            unmapped.push_back(c);
    }
    ASSERT_EQ(unmapped.size(), 2u);
    EXPECT_EQ(unmapped[0].message,
              QStringLiteral("The local Vault item could not be mapped immediately. Normal Vault Sync will retry it."));
    // The reason and the text are the same for both ids, so the condition id has to differ by
    // object. Otherwise the second warning would overwrite the first.
    EXPECT_NE(unmapped[0].condition_id, unmapped[1].condition_id);
    // Asked again, the same warnings update their rows.
    (void)prepare({QStringLiteral("unknown-1")});
    // Still two and not three: the repeated unknown-1 maps to the condition id it had before.
    EXPECT_EQ(reasons().count(QStringLiteral("immediate-trash-local-unmapped")), 2);
    EXPECT_EQ(jobs()->pendingCount(), 0);
}

// ---- Reservation, quiesce, commit and abandon ---------------------------------------------------

TEST_F(ImmediateTrashTest, OneReservationPerRootAndWorkspaceUntilCommitOrAbandon)
{
    const VaultSyncImmediateTrashJob job = prepared_job({QStringLiteral("obj-a")});
    // Filled beforehand to show that a successful activation clears the text and does not leave an
    // older error standing.
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(engine->activate_immediate_trash_reservation(job, &error));
    EXPECT_TRUE(error.isEmpty());
    // The root id is trimmed before the comparison, while an id of blanks alone, checked below,
    // matches no root.
    EXPECT_TRUE(impl().immediate_trash_affects_root(QStringLiteral(" root-1 ")));
    EXPECT_TRUE(impl().immediate_trash_affects_workspace(workspace().workspace_id));
    EXPECT_FALSE(impl().immediate_trash_affects_root(QStringLiteral(" ")));

    EXPECT_FALSE(engine->activate_immediate_trash_reservation(job, &error));
    EXPECT_EQ(error, QStringLiteral("Another local Vault Sync deletion is already being prepared."));
    VaultSyncImmediateTrashJob sibling = job;
    // Only the root id differs, so this refusal comes from the workspace the two jobs share. One
    // reservation therefore shuts out other roots of the same workspace too.
    sibling.root.sync_root_id = QStringLiteral("root-2");
    EXPECT_FALSE(engine->activate_immediate_trash_reservation(sibling, &error));
    EXPECT_EQ(error, QStringLiteral("Another local Vault Sync deletion is already being prepared."));

    engine->abandon_immediate_trash_reservation(job);
    EXPECT_FALSE(impl().immediate_trash_affects_root(QStringLiteral("root-1")));
    // A commit after the abandon hands nothing to the queue.
    engine->commit_immediate_trash_reservation(job, agent->cookie(), kAccount);
    EXPECT_FALSE(jobs()->busy());
    EXPECT_FALSE(store->setting(kSettingKey));

    // The same job can be reserved again after an abandon, because giving up removes the
    // reservation and leaves the job as it was.
    ASSERT_TRUE(engine->activate_immediate_trash_reservation(job, &error)) << error.toStdString();
    engine->commit_immediate_trash_reservation(job, agent->cookie(), kAccount);
    EXPECT_EQ(jobs()->pendingCount(), 1);
    // The first commit used the reservation up, so the second finds none and cannot queue the job
    // twice.
    engine->commit_immediate_trash_reservation(job, agent->cookie(), kAccount);
    EXPECT_EQ(jobs()->pendingCount(), 1);
    // Reserved no longer, but the queued job still holds the root.
    EXPECT_TRUE(resources().reserved_root_ids->isEmpty());
    EXPECT_TRUE(impl().immediate_trash_affects_root(QStringLiteral("root-1")));
}

TEST_F(ImmediateTrashTest, TheRootsRunningPassIsCancelledAndWaitedForOthersAreLeftAlone)
{
    const VaultSyncImmediateTrashJob job = prepared_job({QStringLiteral("obj-a")});
    // Another root's pass neither stops nor counts.
    auto other = start_pass(QStringLiteral("root-9"));
    QString error;
    ASSERT_TRUE(engine->activate_immediate_trash_reservation(job, &error)) << error.toStdString();
    // The flag belongs to root-9. Activation returned although that pass was still running, so it
    // waits only for passes of its own root.
    EXPECT_FALSE(other->load());
    engine->abandon_immediate_trash_reservation(job);

    // The root's own pass ends once it sees its cancel flag.
    auto cancel = start_pass(QStringLiteral("root-1"));
    QTimer pass;
    // The test thread is inside the activation call while this timer has to fire, so the
    // activation must keep handling events while it waits. The pass ends only after its flag is
    // set; without the cancel it would run on until the limit.
    QObject::connect(&pass, &QTimer::timeout, [&] {
        if (cancel->load())
            sync().pass_running = false;
    });
    pass.start(1);
    ASSERT_TRUE(engine->activate_immediate_trash_reservation(job, &error)) << error.toStdString();
    EXPECT_TRUE(cancel->load());
    engine->abandon_immediate_trash_reservation(job);
}

// A loaded machine once stretched a cancelled scan's last step past the client's time limit,
// which then bounded the wait: "Delete now" failed while the scan was stopping as it should.
TEST_F(ImmediateTrashTest, AScanSlowerToStopThanTheClientsTimeLimitIsWaitedFor)
{
    VaultSyncImmediateTrashJob job = prepared_job({QStringLiteral("obj-a")});
    // Far below the time the scan takes to stop. If the client's limit still bounded this wait,
    // the activation would fail even with the one-second minimum.
    job.client_config.timeout_ms = 1;
    auto cancel = start_pass(QStringLiteral("root-1"));
    // Its step ends half a second after the one second a client's limit ever gave it.
    QTimer step;
    step.setSingleShot(true);
    step.setInterval(1500);
    QObject::connect(&step, &QTimer::timeout, [&] { sync().pass_running = false; });
    QTimer sees;
    QObject::connect(&sees, &QTimer::timeout, [&] {
        // Starts the step once. Calling start on a running QTimer restarts it, so without the
        // isActive check this 1 ms timer would keep pushing the step back and the pass would not
        // end.
        if (cancel->load() && !step.isActive() && sync().pass_running)
            step.start();
    });
    sees.start(1);
    QString error;
    EXPECT_TRUE(engine->activate_immediate_trash_reservation(job, &error)) << error.toStdString();
    // The activation came back only after the pass had really ended, and did not merely ask it to
    // stop.
    EXPECT_FALSE(sync().pass_running);
    engine->abandon_immediate_trash_reservation(job);
}

TEST_F(ImmediateTrashTest, AQuiesceThatCannotStopOrFindsTheRootChangedReleasesTheReservation)
{
    VaultSyncImmediateTrashJob job = prepared_job({QStringLiteral("obj-a")});
    // A scan is taken as hung after its own limit; the transfers' drain ends at the client's
    // time limit, at least one second.
    impl().immediate_trash_scan_stop_limit_ms = 200;
    // This value lies under the one-second minimum, so the transfer wait below takes about a
    // second and not 200 ms.
    job.client_config.timeout_ms = 200;
    QString error;

    auto cancel = start_pass(QStringLiteral("root-1"));
    EXPECT_FALSE(engine->activate_immediate_trash_reservation(job, &error));
    EXPECT_EQ(error, QStringLiteral("An active Vault Sync scan did not stop before deletion."));
    EXPECT_TRUE(cancel->load());
    // A failed activation gives its reservation back. That is what lets the same job be activated
    // again in the steps that follow.
    EXPECT_FALSE(impl().immediate_trash_affects_root(QStringLiteral("root-1")));
    // Nothing else ends this pass, and while it runs each later activation would fail at the scan
    // and not reach its own check.
    sync().pass_running = false;

    // A running download of the target is cancelled; one of another path is not.
    DesktopVaultResumeRecord touching = resume_row(QStringLiteral("t-a"), QStringLiteral("root-1"),
                                                   vault::VaultTransferDirection::download, folder + "/a.txt");
    touching.relative_path = QStringLiteral("a.txt");
    touching.object_id = QStringLiteral("obj-a");
    DesktopVaultResumeRecord apart = resume_row(QStringLiteral("t-b"), QStringLiteral("root-1"),
                                                vault::VaultTransferDirection::download, folder + "/b.txt");
    apart.relative_path = QStringLiteral("b.txt");
    apart.object_id = QStringLiteral("obj-b");
    // Each record has the transfer id of a worker started below. The record holds the path and the
    // object that the transfer touches, which decides whether it stands in the way of the job.
    agent->state().resume_records.insert(touching.transfer_id, touching);
    agent->state().resume_records.insert(apart.transfer_id, apart);
    vault::VaultTransferWorker *a = running_worker(QStringLiteral("t-a"));
    vault::VaultTransferWorker *b = running_worker(QStringLiteral("t-b"));
    EXPECT_FALSE(engine->activate_immediate_trash_reservation(job, &error));
    EXPECT_EQ(error, QStringLiteral("An active Vault Sync transfer did not stop before deletion."));
    EXPECT_TRUE(vault::VaultTransferWorkerTesting::stop(*a)->cancelled.load());
    // The job's target is a.txt only, so a transfer of b.txt under the same root goes on running.
    EXPECT_FALSE(vault::VaultTransferWorkerTesting::stop(*b)->cancelled.load());
    // This worker was told to stop but did not end, so it is taken out by hand. Otherwise the next
    // activation would wait for it again and fail for that reason.
    agent->state().transfer_workers.remove(QStringLiteral("t-a"));

    // The folder was bound elsewhere meanwhile.
    DesktopVaultSyncRoot moved = root;
    // Only the local path changes; the root id stays the same. Activation must therefore compare
    // the stored root with the one in the job and not just look for its id.
    moved.local_path = dir.filePath(QStringLiteral("Elsewhere"));
    ASSERT_TRUE(store->save_vault_sync_root(moved));
    EXPECT_FALSE(engine->activate_immediate_trash_reservation(job, &error));
    EXPECT_EQ(error, QStringLiteral("The Vault Sync folder changed while active transfers were stopping."));
    ASSERT_TRUE(store->save_vault_sync_root(root));

    // A captured tracking row changed meanwhile.
    DesktopVaultSyncItem changed = job.captured_tracking_items.front();
    // The job still holds the row as it was captured, so a new version in the store is enough to
    // refuse it. The changed row is left in place, since the preparation below captures the rows
    // afresh.
    changed.object_version = 7;
    ASSERT_TRUE(store->save_vault_sync_item(changed));
    EXPECT_FALSE(engine->activate_immediate_trash_reservation(job, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(impl().immediate_trash_affects_root(QStringLiteral("root-1")));

    // The bridge: a failed activation finishes the reservation for good.
    RuntimeVaultImmediateDeleteBridge<AgentVaultSyncEngineService> bridge(engine.get());
    AgentVaultImmediateDeleteBridge::Reservation reservation = bridge.prepare(workspace(), {QStringLiteral("obj-a")});
    ASSERT_TRUE(reservation.required);
    ASSERT_TRUE(reservation.prepared) << reservation.failure_reason.toStdString();
    // Changed between prepare and activate, so the preparation succeeds and the activation is what
    // fails.
    ASSERT_TRUE(store->save_vault_sync_root(moved));
    EXPECT_FALSE(reservation.activate(&error));
    ASSERT_TRUE(store->save_vault_sync_root(root));
    // The root is back to what the reservation was prepared against, yet activation is refused
    // with the bridge's general text. A caller has to prepare anew after a failed activation.
    EXPECT_FALSE(reservation.activate(&error));
    EXPECT_EQ(error, QStringLiteral("Could not safely prepare the local Vault Sync deletion."));
    // With the reservation finished by the failure, a late commit must not bring its job into the
    // queue.
    reservation.commit(agent->cookie(), kAccount);
    EXPECT_FALSE(jobs()->busy());
}

TEST_F(ImmediateTrashTest, BridgesOverTheRealEngine)
{
    RuntimeVaultImmediateDeleteBridge<AgentVaultSyncEngineService> bridge(engine.get());
    // No folder synchronises that workspace: no reservation at all.
    vault::VaultWorkspace unsynced = workspace();
    // A copy with another id; the rest of the workspace is unchanged, so the missing reservation
    // follows from the id alone.
    unsynced.workspace_id = QStringLiteral("another-workspace");
    AgentVaultImmediateDeleteBridge::Reservation outside = bridge.prepare(unsynced, {QStringLiteral("obj-a")});
    EXPECT_FALSE(outside.required);
    EXPECT_TRUE(outside.prepared);
    // The callback is an empty function here, so a caller must look at `required` before calling
    // it.
    EXPECT_FALSE(outside.activate);

    AgentVaultImmediateDeleteBridge::Reservation reservation =
        bridge.prepare(workspace(), {QStringLiteral("obj-docs")});
    ASSERT_TRUE(reservation.required && reservation.prepared) << reservation.failure_reason.toStdString();
    QString error;
    EXPECT_TRUE(reservation.activate(&error));
    // Activating twice through the bridge succeeds and leaves one reserved root, although the
    // engine itself refuses a second activation of the same job.
    EXPECT_TRUE(reservation.activate(&error));
    EXPECT_EQ(resources().reserved_root_ids->size(), 1);
    reservation.commit(agent->cookie(), kAccount);
    // An abandon after the commit must not take the job out of the queue, so callers may abandon
    // on their way out without asking whether they committed.
    reservation.abandon();
    EXPECT_EQ(jobs()->pendingCount(), 1);
    EXPECT_TRUE(resources().reserved_root_ids->isEmpty());
    // obj-y was not selected itself; it lies two levels below the queued docs. A restore is held
    // back for any object the job protects, but not for obj-b, nor for the same id in another
    // workspace.
    EXPECT_TRUE(bridge.blocks_restore(workspace().workspace_id, {QStringLiteral("obj-y")}));
    EXPECT_FALSE(bridge.blocks_restore(workspace().workspace_id, {QStringLiteral("obj-b")}));
    EXPECT_FALSE(bridge.blocks_restore(QStringLiteral("another-workspace"), {QStringLiteral("obj-y")}));

    RuntimeVaultProvisioningSyncBridge<AgentVaultSyncEngineService> provisioning(engine.get());
    // The reset drops the root of the earlier workspace, makes the created one the context and
    // takes read-only from the second argument.
    provisioning.reset_for_created_workspace(QStringLiteral("created-workspace"), true);
    EXPECT_FALSE(sync().root);
    EXPECT_EQ(sync().context_workspace_id, QStringLiteral("created-workspace"));
    EXPECT_TRUE(sync().read_only);
}

// ---- Enqueue and persistence ------------------------------------------------------------------

TEST_F(ImmediateTrashTest, ACommittedJobIsPersistedPublishedAndTimed)
{
    // Counted before the commit, so the later comparison shows that queueing published a new
    // state.
    const int before = broadcasts;
    const VaultSyncImmediateTrashJob job = queued_job({QStringLiteral("obj-a"), QStringLiteral("obj-docs")});
    const std::optional<QString> stored = store->setting(kSettingKey);
    ASSERT_TRUE(stored);
    const QJsonArray array = QJsonDocument::fromJson(stored->toUtf8()).array();
    // One entry per job and not per target: the two selected objects belong to the same job.
    ASSERT_EQ(array.size(), 1);
    EXPECT_FALSE(stored->contains(agent->cookie())) << "the cookie is never stored";
    EXPECT_EQ(sync().status_text, QStringLiteral("Local deletion queued for Sync Trash"));
    EXPECT_TRUE(sync().immediate_trash_running);
    EXPECT_EQ(sync().immediate_trash_root_id, QStringLiteral("root-1"));
    EXPECT_TRUE(sync().immediate_trash_workspace_ids.contains(workspace().workspace_id));
    EXPECT_GT(broadcasts, before);
    EXPECT_TRUE(timer()->isActive());
    EXPECT_EQ(timer()->interval(), 250);
    EXPECT_EQ(job.client_config.session_cookie, agent->cookie());
    // One commit binds one client, even with two targets.
    EXPECT_EQ(bound_accounts, QStringList { kAccount });
    ASSERT_TRUE(job.client_config.on_session_cookie_changed);
    job.client_config.on_session_cookie_changed(QStringLiteral("rotated"));
    EXPECT_EQ(rotations, QStringList { QStringLiteral("rotated") });

    // A job the queue cannot take leaves a warning and the root to normal Vault Sync.
    VaultSyncImmediateTrashJob broken = prepared_job({QStringLiteral("obj-b")});
    QString error;
    // The first job is still queued for this root and yet the activation succeeds. Another
    // reservation blocks a new one; a queued job does not.
    ASSERT_TRUE(engine->activate_immediate_trash_reservation(broken, &error)) << error.toStdString();
    // Emptied after the activation, so the reservation goes through and the refusal comes from the
    // queue at the commit.
    broken.client_config.api_base_url = QUrl();
    engine->commit_immediate_trash_reservation(broken, agent->cookie(), kAccount);
    EXPECT_EQ(jobs()->pendingCount(), 1);
    const std::optional<DesktopVaultSyncCondition> warning = condition(QStringLiteral("immediate-trash-binding-unavailable"));
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->message,
              QStringLiteral("Could not preserve a safe local deletion binding. Normal Vault Sync will retry it."));
}

TEST_F(ImmediateTrashTest, StoredJobsComeBackAfterARestartAndStaleOnesAreDropped)
{
    VaultSyncImmediateTrashJob job = queued_job({QStringLiteral("obj-a")});
    // A job waiting for its third retry keeps its count and time.
    job.retry_count = 2;
    job.not_before_epoch_ms = kStartMs + 8000;
    // A second job whose folder is no longer the one it was bound to.
    VaultSyncImmediateTrashJob gone = job;
    // No root is stored under this id, so the restored job cannot be matched with a current one.
    gone.root.sync_root_id = QStringLiteral("root-gone");
    // The text is kept because it is stored twice: for this restart and again for the one after
    // the folder has been replaced.
    const QString text = QString::fromUtf8(
        QJsonDocument(vault_sync::vault_sync_immediate_trash_jobs_to_safe_json({job, gone})).toJson(QJsonDocument::Compact));

    // The agent starts again over the same database.
    engine.reset();
    make_engine();
    // The injected functions live in the engine and went away with the old one, so they are set
    // again before anything is restored.
    impl().dependencies.clock_ms = [this] { return clock_ms; };
    impl().dependencies.active_account_guid = [] { return kAccount; };
    record_session_bindings();
    // Forgets the binding made by the commit, so that the list below holds only what the restore
    // bound.
    bound_accounts.clear();
    // Written only after the old engine is gone, so that engine cannot overwrite it with its own
    // queue.
    ASSERT_TRUE(store->set_setting(kSettingKey, text));
    engine->restore_immediate_trash_jobs();
    ASSERT_EQ(jobs()->pendingCount(), 1);
    // Only the job that is still current gets a client, bound to the account of now.
    EXPECT_EQ(bound_accounts, QStringList { kAccount });
    const VaultSyncImmediateTrashJob *restored = jobs()->pendingFrontJob();
    EXPECT_EQ(restored->root.sync_root_id, QStringLiteral("root-1"));
    EXPECT_EQ(restored->retry_count, 2);
    EXPECT_EQ(restored->not_before_epoch_ms, kStartMs + 8000);
    EXPECT_EQ(restored->state_database_path, agent->session().state_store_path);
    // The stored text does not contain the cookie, so a value here was taken from the present
    // session during the restore.
    EXPECT_FALSE(restored->client_config.session_cookie.isEmpty());
    ASSERT_TRUE(restored->client_config.on_session_cookie_changed);
    restored->client_config.on_session_cookie_changed(QStringLiteral("rotated-after-restart"));
    EXPECT_EQ(rotations, QStringList { QStringLiteral("rotated-after-restart") });
    // Its captured rows still prove the tracking unchanged, so the job can run.
    QString error;
    EXPECT_TRUE(impl().quiesce_immediate_trash_activity(*restored, &error)) << error.toStdString();
    EXPECT_TRUE(sync().immediate_trash_running);
    EXPECT_TRUE(timer()->isActive());
    // The timer fires at once although the job is not due for another 8 seconds. Processing looks
    // at the due time itself and arms the timer again for what is left.
    EXPECT_EQ(timer()->interval(), 0);
    // Rewritten without the stale job.
    EXPECT_EQ(QJsonDocument::fromJson(store->setting(kSettingKey)->toUtf8()).array().size(), 1);
    // A second call while the queue holds jobs reads nothing again.
    engine->restore_immediate_trash_jobs();
    EXPECT_EQ(jobs()->pendingCount(), 1);

    // The folder replaced by another one of the same name: a new identity, the job dropped.
    engine.reset();
    make_engine();
    impl().dependencies.active_account_guid = [] { return kAccount; };
    // Renamed and not deleted: as long as the old directory exists, the file system cannot give
    // its identity to the new one. With a deletion the two could look the same and the job would
    // be kept.
    ASSERT_TRUE(QDir().rename(folder, dir.filePath(QStringLiteral("Sync-before"))));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(store->set_setting(kSettingKey, text));
    engine->restore_immediate_trash_jobs();
    EXPECT_FALSE(jobs()->busy());
    // An emptied queue removes the setting; it does not leave an empty array behind.
    EXPECT_FALSE(store->setting(kSettingKey));
}

TEST_F(ImmediateTrashTest, AStoredQueueThatIsNotAJsonArrayIsRemovedAtStart)
{
    // Three ways to miss: valid JSON of the wrong type, text that does not parse, and a bare
    // number. Each is removed, so it is not read again at the next start.
    for (const QString &text : {QStringLiteral("{\"jobs\":[]}"), QStringLiteral("not json ["), QStringLiteral("7")}) {
        SCOPED_TRACE(text.toStdString());
        ASSERT_TRUE(store->set_setting(kSettingKey, text));
        engine->restore_immediate_trash_jobs();
        EXPECT_FALSE(store->setting(kSettingKey));
        EXPECT_FALSE(jobs()->busy());
    }
    // Without an account there is no key: nothing is read, nothing removed.
    ASSERT_TRUE(store->set_setting(kSettingKey, QStringLiteral("garbage")));
    // An account id of blanks counts as none.
    impl().dependencies.active_account_guid = [] { return QStringLiteral("  "); };
    engine->restore_immediate_trash_jobs();
    EXPECT_EQ(store->setting(kSettingKey), QStringLiteral("garbage"));
    // Saving the queue fails for the same reason and reports it by returning false, without
    // touching the stored text.
    EXPECT_FALSE(impl().persist_immediate_trash_jobs());
}

// ---- Processing -------------------------------------------------------------------------------

TEST_F(ImmediateTrashTest, ProcessingWaitsForPassesInteractiveWorkTheRetryTimeAndTransfers)
{
    (void)queued_job({QStringLiteral("obj-a")});
    // Stopped so that a tick of its own does not process the job. The intervals read below are
    // then set by the calls made here.
    timer()->stop();

    // A refusal of background work is looked at again after 25 ms, while a running pass or busy
    // settings are tried after 250 ms.
    impl().dependencies.background_work_allowed = [] { return false; };
    impl().process_immediate_trash();
    EXPECT_EQ(timer()->interval(), 25);
    impl().dependencies.background_work_allowed = [] { return true; };

    sync().pass_running = true;
    impl().process_immediate_trash();
    EXPECT_EQ(timer()->interval(), 250);
    sync().pass_running = false;
    *resources().settings_busy = true;
    impl().process_immediate_trash();
    EXPECT_EQ(timer()->interval(), 250);
    *resources().settings_busy = false;
    // Being put off did not cost the job its place in the queue.
    EXPECT_EQ(jobs()->pendingCount(), 1);

    // A retry not yet due arms the timer for what is left, at most the timer's range.
    VaultSyncImmediateTrashJob later = *jobs()->pendingFrontJob();
    // The waiting job is swapped for a changed copy, which was taken on the line above because the
    // discard removes the original.
    ASSERT_TRUE(jobs()->discardPendingFront());
    later.not_before_epoch_ms = clock_ms + 4000;
    later.client_config.session_cookie = agent->cookie();
    ASSERT_TRUE(jobs()->enqueue(later));
    impl().process_immediate_trash();
    EXPECT_EQ(timer()->interval(), 4000);
    // Sets the clock back by 864,000,000,000 ms, which is 10,000 days. The time left no longer
    // fits the timer's int, so it is cut to 2147483647 ms, about 24.8 days. The LL suffix keeps
    // the product itself in 64 bits.
    clock_ms -= 10LL * 24 * 3600 * 1000 * 1000;
    impl().process_immediate_trash();
    EXPECT_EQ(timer()->interval(), 2147483647);
    // Exactly the due time. The job gets past the time check and on to the transfers, so a due
    // time equal to now counts as reached.
    clock_ms = kStartMs + 4000;

    // A running download of the target is cancelled and waited for.
    DesktopVaultResumeRecord touching = resume_row(QStringLiteral("t-a"), QStringLiteral("root-1"),
                                                   vault::VaultTransferDirection::download, folder + "/a.txt");
    touching.relative_path = QStringLiteral("a.txt");
    touching.object_id = QStringLiteral("obj-a");
    agent->state().resume_records.insert(touching.transfer_id, touching);
    vault::VaultTransferWorker *worker = running_worker(QStringLiteral("t-a"));
    impl().process_immediate_trash();
    EXPECT_TRUE(vault::VaultTransferWorkerTesting::stop(*worker)->cancelled.load());
    EXPECT_EQ(timer()->interval(), 250);
    // The worker must not start while a transfer still touches the target. The job stays pending
    // and is tried again at the next tick.
    EXPECT_FALSE(jobs()->running());
    EXPECT_EQ(jobs()->pendingCount(), 1);
}

TEST_F(ImmediateTrashTest, AFrontJobWhoseRootChangedIsDroppedWithAWarning)
{
    (void)queued_job({QStringLiteral("obj-a")});
    DesktopVaultSyncRoot moved = root;
    moved.local_path = dir.filePath(QStringLiteral("Elsewhere"));
    // Saved after the commit, so the reservation's own check has passed already and it is the
    // processing that must notice the change.
    ASSERT_TRUE(store->save_vault_sync_root(moved));
    const int before = broadcasts;
    impl().process_immediate_trash();
    EXPECT_FALSE(jobs()->busy());
    // The job is dropped from the stored queue as well, or the next start would bring it back.
    EXPECT_FALSE(store->setting(kSettingKey));
    EXPECT_FALSE(sync().immediate_trash_running);
    EXPECT_EQ(sync().status_text, QStringLiteral("Local deletion stopped because Vault Sync changed"));
    const std::optional<DesktopVaultSyncCondition> warning = condition(QStringLiteral("immediate-trash-root-changed"));
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->message, QStringLiteral("The Vault Sync folder changed before local deletion started. No "
                                               "local item was moved."));
    EXPECT_GT(broadcasts, before);
    // Nothing of the folder moved.
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/a.txt")));
}

TEST_F(ImmediateTrashTest, TheStatusTextFollowsTheJobAndThePausedRoot)
{
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        // Empties the queue and waits for a running worker, so the second round starts without
        // anything of the first.
        jobs()->clearAndJoin();
        DesktopVaultSyncRoot r = root;
        r.paused = paused;
        ASSERT_TRUE(store->save_vault_sync_root(r));
        // The paused flag is set both in the store and in the engine's own copy of the root, so
        // both agree on it when the text is chosen.
        sync().root = r;

        (void)queued_job({QStringLiteral("obj-a")});
        EXPECT_EQ(sync().status_text, paused ? QStringLiteral("Local deletion is queued. Vault Sync remains paused")
                                             : QStringLiteral("Local deletion queued for Sync Trash"));

        // A job left without targets is dropped and left to normal Vault Sync.
        VaultSyncImmediateTrashJob empty = *jobs()->pendingFrontJob();
        jobs()->clearAndJoin();
        // A job loses its targets here by hand, after being queued normally. Processing must drop
        // it without starting a worker.
        empty.targets.clear();
        empty.client_config.session_cookie = agent->cookie();
        ASSERT_TRUE(jobs()->enqueue(empty));
        impl().process_immediate_trash();
        EXPECT_FALSE(jobs()->busy());
        EXPECT_EQ(sync().status_text, paused ? QStringLiteral("Local deletion is pending. Vault Sync remains paused")
                                             : QStringLiteral("Local deletion is pending normal Vault Sync"));

        // A job that starts says so before its worker answers.
        (void)queued_job({QStringLiteral("obj-a")});
        impl().process_immediate_trash();
        // Checked straight after the call, before this thread has handled an event that could
        // bring the worker's answer.
        EXPECT_TRUE(jobs()->running());
        EXPECT_EQ(sync().status_text,
                  paused ? QStringLiteral("Deleted items are being moved to Sync Trash. Vault Sync remains paused")
                         : QStringLiteral("Moving deleted items to Sync Trash"));
        EXPECT_TRUE(sync().immediate_trash_running);
        // Its proof fails at the service (the rows are this test's own): nothing of the folder moves.
        ASSERT_TRUE(vf::test_support::wait_until([&] { return !jobs()->running(); }, 30000));
        EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/a.txt")));
    }

    // Queued while another workspace is selected: the selected one's text stays.
    jobs()->clearAndJoin();
    ASSERT_TRUE(store->save_vault_sync_root(root));
    sync().status_text = QStringLiteral("Vault Sync is current");
    const VaultSyncImmediateTrashJob job = prepared_job({QStringLiteral("obj-a")});
    QString error;
    ASSERT_TRUE(engine->activate_immediate_trash_reservation(job, &error)) << error.toStdString();
    const QString selected = agent->state().selected_workspace_id;
    // Changed around the commit alone. The preparation and the activation above ran with the job's
    // workspace selected, so the difference in the text comes from the commit.
    agent->state().selected_workspace_id = QStringLiteral("another-workspace");
    engine->commit_immediate_trash_reservation(job, agent->cookie(), kAccount);
    agent->state().selected_workspace_id = selected;
    EXPECT_EQ(jobs()->pendingCount(), 1);
    // The job is queued just the same; only the text is held back, because it belongs to the
    // workspace that the user is looking at.
    EXPECT_EQ(sync().status_text, QStringLiteral("Vault Sync is current"));
}

// ---- Completion -------------------------------------------------------------------------------

TEST_F(ImmediateTrashTest, RetryableFailuresAreRetriedEightTimesOnTheClockThenDropped)
{
    (void)queued_job({QStringLiteral("obj-a"), QStringLiteral("obj-docs")});
    // The wait is 2000 ms doubled for each earlier retry: attempt 0 gives 2000, attempt 3 gives
    // 16000 and attempt 7 gives 256000. Together the eight waits come to 510 seconds.
    const QList<qint64> expected = {2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000};
    for (int attempt = 0; attempt < expected.size(); ++attempt) {
        SCOPED_TRACE(attempt);
        // The first target fails again each time; the second moved on the first run.
        finish_front([&](const VaultSyncImmediateTrashJob &job) { return result_for(job, 1); });
        ASSERT_EQ(jobs()->pendingCount(), 1);
        const VaultSyncImmediateTrashJob &retry = *jobs()->pendingFrontJob();
        EXPECT_EQ(retry.retry_count, attempt + 1);
        // Measured from the clock at completion and not from the time the job was first queued.
        EXPECT_EQ(retry.not_before_epoch_ms - clock_ms, expected[attempt]);
        ASSERT_EQ(retry.targets.size(), 1u);
        EXPECT_EQ(retry.targets[0].object_id, QStringLiteral("obj-a"));
        // The retry is cut down to what failed. The selected docs has moved, so its ids are no
        // longer requested or protected, and the five captured rows shrink to the one of a.txt.
        EXPECT_EQ(retry.requested_object_ids, QStringList({QStringLiteral("obj-a")}));
        EXPECT_TRUE(retry.protected_object_ids.contains(QStringLiteral("obj-a")));
        EXPECT_FALSE(retry.protected_object_ids.contains(QStringLiteral("obj-x")));
        ASSERT_EQ(retry.captured_tracking_items.size(), 1u);
        EXPECT_EQ(QJsonDocument::fromJson(store->setting(kSettingKey)->toUtf8()).array().size(), 1);
        EXPECT_EQ(sync().status_text, QStringLiteral("Some local deletions are pending normal Vault Sync"));
        // Moves time to the moment the retry falls due, so the next wait is counted from there.
        clock_ms = retry.not_before_epoch_ms;
    }
    // The ninth completion meets a job with eight retries behind it and does not queue it again.
    // The stored queue goes with it.
    finish_front([&](const VaultSyncImmediateTrashJob &job) { return result_for(job, 1); });
    EXPECT_FALSE(jobs()->busy());
    EXPECT_FALSE(store->setting(kSettingKey));
    // The failure's warning stays for the user.
    const std::optional<DesktopVaultSyncCondition> failed = condition(QStringLiteral("immediate-trash-local-failed"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message, QStringLiteral("Could not move the item."));
    EXPECT_EQ(failed->local_relative_path, QStringLiteral("a.txt"));
}

// One completion and what it must leave. `failed` is the number of leading targets that did not
// move, a non-empty `message` stands for a failed clean-up of the tracking state, and
// `pending_after` tells whether a retry is queued.
struct CompletionRow
{
    const char *name;
    int failed;
    bool retryable;
    bool paused;
    bool stale;
    QString message;
    QString status;
    int pending_after;
};

TEST_F(ImmediateTrashTest, WhatACompletionLeavesBehind)
{
    // The number in the status counts targets and not files: a.txt, b.txt and docs make 3,
    // whatever docs contains.
    const std::vector<CompletionRow> rows = {
        {"all moved", 0, true, false, false, {}, QStringLiteral("Moved 3 item(s) to Sync Trash"), 0},
        {"all moved, paused", 0, true, true, false, {},
         QStringLiteral("Moved 3 item(s) to Sync Trash. Vault Sync remains paused"), 0},
        {"one of three failed", 1, false, false, false, {},
         QStringLiteral("Some local deletions are pending normal Vault Sync"), 0},
        {"one of three failed, paused", 1, true, true, false, {},
         QStringLiteral("Some local deletions are pending. Vault Sync remains paused"), 1},
        {"stale: nothing retried", 3, true, false, true, {},
         QStringLiteral("Some local deletions are pending normal Vault Sync"), 0},
        {"state clean-up failed: the whole job again", 0, true, false, false,
         QStringLiteral("Could not update Vault Sync tracking."),
         QStringLiteral("Some local deletions are pending normal Vault Sync"), 1},
    };
    for (const CompletionRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Some rows leave a retry in the queue. Without this, the next row would finish that old
        // job and not its own.
        jobs()->clearAndJoin();
        DesktopVaultSyncRoot r = root;
        r.paused = row.paused;
        ASSERT_TRUE(store->save_vault_sync_root(r));
        sync().root = r;
        (void)queued_job({QStringLiteral("obj-a"), QStringLiteral("obj-b"), QStringLiteral("obj-docs")});
        finish_front(
            [&](const VaultSyncImmediateTrashJob &job) {
                VaultSyncImmediateTrashResult result = result_for(job, row.failed, row.retryable);
                // Stale wins over retryable: all three targets failed and may be retried, yet
                // nothing is queued again.
                result.stale = row.stale;
                result.message = row.message;
                // A failed clean-up comes without outcomes per target, so the completion cannot
                // tell which targets are done and has to rely on the message.
                if (!row.message.isEmpty())
                    result.outcomes.clear();
                return result;
            },
            {folder, folder + QStringLiteral("/docs"), folder + QStringLiteral("/docs/deep")});
        EXPECT_EQ(sync().status_text, row.status);
        EXPECT_EQ(jobs()->pendingCount(), row.pending_after);
        if (!row.message.isEmpty()) {
            const std::optional<DesktopVaultSyncCondition> cleanup =
                condition(QStringLiteral("immediate-trash-state-cleanup-failed"));
            ASSERT_TRUE(cleanup);
            EXPECT_EQ(cleanup->message, row.message);
            ASSERT_EQ(jobs()->pendingCount(), 1);
            // All three targets are back, unlike after a target's own failure, where the retry
            // keeps just the ones that failed.
            EXPECT_EQ(jobs()->pendingFrontJob()->targets.size(), 3u);
        }
    }
}

} // namespace
} // namespace vorlen::desktop::agent_detail
