// The bridges over recording stand-ins of Vault Sync's engine: each "Delete now" reservation is
// reserved at most once and ends exactly once; a created vault resets its workspace's sync
// state. And the folders of the agent's own files that no sync root may touch.
#include "desktop_agent/runtime/desktop_agent_runtime_composition_hooks.h"
#include "desktop_agent/runtime/desktop_agent_runtime_vault_bridges.h"

#include <QDir>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace vorlen::desktop::agent_detail::agent_vault_bridges_test {

// The job is made in prepare and handed back to activate, abandon and commit, so the ids in the
// recorded lines show that the bridge kept the same job through the whole reservation.
struct Job
{
    QString workspace_id;
    QList<QString> object_ids;
};

struct Preparation
{
    // Becomes the reservation's required flag. While it is false the bridge reports prepared as
    // true, even though the field below is false.
    bool applies = false;
    bool prepared = false;
    Job job;
    QString message;
};

class RecordingEngine
{
public:
    // Returns a copy of next with the job rebuilt from the arguments. A test therefore sets just
    // the flags and the message, and any job it puts in next is overwritten.
    Preparation prepare_immediate_trash(const QString &workspace_id, const QList<QString> &object_ids)
    {
        calls.append(QStringLiteral("prepare"));
        Preparation preparation = next;
        preparation.job = Job{workspace_id, object_ids};
        return preparation;
    }
    // Writes the error on refusal and only through a non-null pointer. On success it leaves the
    // text alone, so an error string that ends up empty after a successful activation was cleared
    // by the bridge.
    bool activate_immediate_trash_reservation(const Job &job, QString *error)
    {
        calls.append(QStringLiteral("activate ") + job.object_ids.join(QLatin1Char(',')));
        if (!activate_ok && error)
            *error = QStringLiteral("Another local deletion is being prepared.");
        return activate_ok;
    }
    void abandon_immediate_trash_reservation(const Job &job)
    {
        calls.append(QStringLiteral("abandon ") + job.workspace_id);
    }
    void commit_immediate_trash_reservation(Job job, const QString &cookie, const QString &account)
    {
        // The three-argument form of arg fills the places in one pass, so a percent sign inside a
        // cookie or account would not be taken for another place marker.
        calls.append(QStringLiteral("commit %1 %2 %3").arg(job.workspace_id, cookie, account));
    }
    // Blocks for a single pair, workspace w1 with an id "busy" among the ids. Being const, it
    // cannot append to calls, so restore checks leave no trace in the recorded order.
    bool immediate_trash_intersects_restore(const QString &workspace_id, const QList<QString> &object_ids) const
    {
        return workspace_id == QLatin1String("w1") && object_ids.contains(QStringLiteral("busy"));
    }

    // Has to be set before the bridge's prepare is called, because prepare copies it at that
    // moment.
    Preparation next;
    bool activate_ok = true;
    QStringList calls;
};

vault::VaultWorkspace workspace()
{
    vault::VaultWorkspace w;
    w.workspace_id = QStringLiteral("w1");
    return w;
}

TEST(RuntimeVaultImmediateDeleteBridge, AFolderNoSyncCoversNeedsNoReservation)
{
    RecordingEngine engine;
    RuntimeVaultImmediateDeleteBridge<RecordingEngine> bridge(&engine);
    // The engine's next still has its defaults here, so applies is false and the deletion may go
    // ahead with nothing reserved.
    const auto reservation = bridge.prepare(workspace(), {QStringLiteral("a")});
    EXPECT_FALSE(reservation.required);
    EXPECT_TRUE(reservation.prepared);
    // None of the three callbacks is set, so a caller has to look at required before it calls one
    // of them.
    EXPECT_FALSE(reservation.activate || reservation.abandon || reservation.commit);

    // Applies but could not be prepared: the reservation is required, carries the engine's message
    // as its failure reason, and again has no callbacks to call.
    engine.next = Preparation{true, false, {}, QStringLiteral("Could not read the Vault Sync root before deletion.")};
    const auto refused = bridge.prepare(workspace(), {QStringLiteral("a")});
    EXPECT_TRUE(refused.required);
    EXPECT_FALSE(refused.prepared);
    EXPECT_EQ(refused.failure_reason, QStringLiteral("Could not read the Vault Sync root before deletion."));
    EXPECT_FALSE(refused.activate || refused.abandon || refused.commit);

    // One busy id among several is enough to block the restore, while the same id in another
    // workspace blocks nothing.
    EXPECT_TRUE(bridge.blocks_restore(QStringLiteral("w1"), {QStringLiteral("x"), QStringLiteral("busy")}));
    EXPECT_FALSE(bridge.blocks_restore(QStringLiteral("w2"), {QStringLiteral("busy")}));
}

TEST(RuntimeVaultImmediateDeleteBridge, AReservationIsTakenOnceAndEndsOnce)
{
    RecordingEngine engine;
    engine.next.applies = true;
    engine.next.prepared = true;
    RuntimeVaultImmediateDeleteBridge<RecordingEngine> bridge(&engine);

    // Activated twice: one reservation; committed: abandon does nothing after.
    {
        const auto reservation = bridge.prepare(workspace(), {QStringLiteral("a"), QStringLiteral("b")});
        ASSERT_TRUE(reservation.required && reservation.prepared);
        // Starts with old text to show that a successful activation empties the caller's error
        // string.
        QString error = QStringLiteral("stale");
        EXPECT_TRUE(reservation.activate(&error));
        EXPECT_TRUE(error.isEmpty());
        // The second activation reports success again without asking the engine, since the list
        // below holds a single activate entry. It also shows that a null error pointer is
        // accepted.
        EXPECT_TRUE(reservation.activate(nullptr));
        const auto copy = reservation; // the callbacks share one state
        // Ends the reservation through the copy. The abandon, commit and activate made afterwards
        // through the original must see that end, or the engine would be called a second time.
        copy.commit(QStringLiteral("cookie"), QStringLiteral("account"));
        reservation.abandon();
        reservation.commit(QStringLiteral("again"), QStringLiteral("again"));
        EXPECT_FALSE(reservation.activate(&error));
        // This text comes from the bridge: the engine's activate_ok is still true and would have
        // accepted the call.
        EXPECT_EQ(error, QStringLiteral("Could not safely prepare the local Vault Sync deletion."));
    }
    // Comparing the whole list checks both the order and the number of calls, so an extra abandon
    // or commit would fail here too.
    EXPECT_EQ(engine.calls, (QStringList{QStringLiteral("prepare"), QStringLiteral("activate a,b"),
                                         QStringLiteral("commit w1 cookie account")}));

    // Abandoned: a commit after it does nothing.
    engine.calls.clear();
    {
        const auto reservation = bridge.prepare(workspace(), {QStringLiteral("c")});
        EXPECT_TRUE(reservation.activate(nullptr));
        reservation.abandon();
        reservation.abandon();
        reservation.commit(QStringLiteral("cookie"), QStringLiteral("account"));
    }
    EXPECT_EQ(engine.calls, (QStringList{QStringLiteral("prepare"), QStringLiteral("activate c"),
                                         QStringLiteral("abandon w1")}));

    // A refused activation ends it; an end without a reservation hands the engine nothing.
    engine.calls.clear();
    // Makes the engine refuse, so the first error below is the engine's own text passed through.
    engine.activate_ok = false;
    {
        const auto reservation = bridge.prepare(workspace(), {QStringLiteral("d")});
        QString error;
        EXPECT_FALSE(reservation.activate(&error));
        EXPECT_EQ(error, QStringLiteral("Another local deletion is being prepared."));
        // The engine would now accept, so the second refusal can only come from the bridge
        // remembering that this reservation has ended.
        engine.activate_ok = true;
        EXPECT_FALSE(reservation.activate(&error));
        EXPECT_EQ(error, QStringLiteral("Could not safely prepare the local Vault Sync deletion."));
        reservation.abandon();
        reservation.commit(QStringLiteral("cookie"), QStringLiteral("account"));
    }
    {
        // Prepared but not activated: the commit below has nothing reserved to finish, and the
        // engine sees the prepare alone.
        const auto never = bridge.prepare(workspace(), {QStringLiteral("e")});
        never.commit(QStringLiteral("cookie"), QStringLiteral("account"));
    }
    // Dropping the last copy of an activated reservation calls nothing.
    {
        // Destruction is no implicit abandon, so whoever holds an activated reservation has to end
        // it explicitly.
        const auto dropped = bridge.prepare(workspace(), {QStringLiteral("f")});
        EXPECT_TRUE(dropped.activate(nullptr));
    }
    // Reads as three runs: d is prepared and refused, e is prepared and its commit dropped, f is
    // prepared and activated with no end recorded.
    EXPECT_EQ(engine.calls, (QStringList{QStringLiteral("prepare"), QStringLiteral("activate d"),
                                         QStringLiteral("prepare"), QStringLiteral("prepare"),
                                         QStringLiteral("activate f")}));
}

struct RecordingSyncEngine
{
    void reset_for_created_workspace(const QString &workspace_id, bool read_only)
    {
        // The flag is written out as a word, so a bridge that dropped or inverted it would show up
        // in the recorded line.
        calls.append(QStringLiteral("reset %1 %2").arg(workspace_id, read_only ? QStringLiteral("read-only")
                                                                               : QStringLiteral("writable")));
    }
    QStringList calls;
};

TEST(RuntimeVaultProvisioningSyncBridge, ACreatedVaultResetsVaultSyncForItsWorkspace)
{
    RecordingSyncEngine engine;
    RuntimeVaultProvisioningSyncBridge<RecordingSyncEngine> bridge(&engine);
    // The calls go through the base class, so they have to reach the template's override by
    // virtual dispatch.
    AgentVaultProvisioningSyncBridge &as_base = bridge;
    as_base.reset_for_created_workspace(QStringLiteral("w1"), false);
    as_base.reset_for_created_workspace(QStringLiteral("team-2"), true);
    EXPECT_EQ(engine.calls, (QStringList{QStringLiteral("reset w1 writable"),
                                         QStringLiteral("reset team-2 read-only")}));
}

TEST(AgentVaultSyncOwnFileFolders, HoldsTheAgentsFoldersOnceEachCleanedAndAbsolute)
{
    // The first and third arguments are file paths and count through their parent folders, while
    // the second is a folder itself. Its "logs/../logs/" must come out as the plain logs path,
    // with no trailing slash.
    const QStringList folders = agent_vault_sync_own_file_folders(
        QStringLiteral("/tmp/vf-own/profiles/p1/vorlenfile-desktop.sqlite"),
        QStringLiteral("/tmp/vf-own/logs/../logs/"), QStringLiteral("/tmp/vf-own/conf/agent.json"));
    EXPECT_TRUE(folders.contains(QStringLiteral("/tmp/vf-own/profiles/p1")));
    EXPECT_TRUE(folders.contains(QStringLiteral("/tmp/vf-own/logs")));
    EXPECT_TRUE(folders.contains(QStringLiteral("/tmp/vf-own/conf")));
    // The application's data folder is listed beside the given ones. It differs by platform and
    // application name, so the test asks Qt for it and cleans it the same way.
    EXPECT_TRUE(folders.contains(QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))));
    for (const QString &folder : folders) {
        EXPECT_FALSE(folder.isEmpty());
        EXPECT_TRUE(QDir::isAbsolutePath(folder)) << folder.toStdString();
        // Counts exact strings, so two spellings of one folder have to be cleaned before they are
        // compared for duplicates.
        EXPECT_EQ(folders.count(folder), 1) << folder.toStdString();
    }

    // Nothing given: the application's own locations only, and no empty entry.
    const QStringList fallback = agent_vault_sync_own_file_folders(QString(), QString(), QString());
    EXPECT_FALSE(fallback.isEmpty());
    // A null and an empty QString compare equal, so this catches either kind of blank entry left
    // by the three blank arguments.
    EXPECT_FALSE(fallback.contains(QString()));
    // The same folder given twice is listed once.
    const QStringList same = agent_vault_sync_own_file_folders(
        QStringLiteral("/tmp/vf-own/data/state.sqlite"), QStringLiteral("/tmp/vf-own/data"), QString());
    // The parent of state.sqlite and the folder given as the second argument are the same path,
    // reached in two ways.
    EXPECT_EQ(same.count(QStringLiteral("/tmp/vf-own/data")), 1);
}

} // namespace vorlen::desktop::agent_detail::agent_vault_bridges_test
