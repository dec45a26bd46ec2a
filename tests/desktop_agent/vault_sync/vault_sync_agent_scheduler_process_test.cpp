// The pass scheduler in the real agent, over IPC against the devservice: a review a pass raised
// is shown again after the agent restarts, and quitting while a pass waits on the service ends
// that pass within the stop limit and keeps its result out of the database.
#include "desktop_client/vault_sync/vault_sync_safety_event.h"
#include "devservice/core/dev_service.h"
#include "support/vault_sync_agent.h"
#include "support/vault_sync_agent_test.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace vault_sync_scheduler_process_test {

using vorlen::desktop::DesktopVaultSyncRoot;
using vorlen::desktop::testing::VaultSyncAgent;
using vorlen::desktop::testing::VaultSyncAgentTest;

const QString kPassStarted = QStringLiteral("desktop_agent vault_sync start sync_root_fp=");
const QString kStopTimeout = QStringLiteral("desktop_agent vault_sync pass_stop_timeout");
const QString kPollArmed = QStringLiteral("desktop_agent vault_sync poll_armed sync_root_fp=");

class VaultSyncSchedulerProcessTest : public VaultSyncAgentTest
{
protected:
    VaultSyncSchedulerProcessTest()
        : VaultSyncAgentTest(QStringLiteral("bea"), QStringLiteral("Studio"), QStringLiteral("vault-sync-scheduler"))
    {
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(VaultSyncAgentTest::SetUp());
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/plans")));
    }

    void write(const QString &relative_path, const QByteArray &content)
    {
        QFile file(folder + QLatin1Char('/') + relative_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

    // Enabled, its first pass handled and what it queued uploaded: every item tracked. The
    // next poll is a minute away, so nothing else runs until the test asks.
    void enable_and_settle(std::size_t tracked_items)
    {
        const int handled = agent->log_count(kPollArmed);
        ASSERT_TRUE(VaultSyncAgent::result_ok(agent->enable(folder))) << log_tail();
        ASSERT_TRUE(agent->wait_for_log_count(kPollArmed, handled + 1)) << log_tail();
        const QString root_id = agent->sync_root_id();
        ASSERT_FALSE(root_id.isEmpty());
        ASSERT_TRUE(agent->process().wait_for(
            [&] {
                return agent->unfinished_sync_rows(root_id).empty()
                    && agent->tracking_rows(root_id).size() == tracked_items;
            },
            60000))
            << log_tail();
    }

    [[nodiscard]] QString snapshot_path() const
    {
        return QStringLiteral("/api/v1/vaults/%1/sync-snapshot").arg(vault.vault_id);
    }

    std::string log_tail() { return "\nlog tail:\n" + agent->log_text().right(4000).toStdString(); }

};

TEST_F(VaultSyncSchedulerProcessTest, AReviewAPassRaisedIsShownAgainAfterTheAgentRestarts)
{
    ASSERT_NO_FATAL_FAILURE(write(QStringLiteral("notes.txt"), "first notes"));
    ASSERT_NO_FATAL_FAILURE(write(QStringLiteral("plans/a.txt"), "a plan"));
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked(true));
    ASSERT_NO_FATAL_FAILURE(enable_and_settle(3));
    const QString root_id = agent->sync_root_id();

    // The folder emptied behind the agent's back: the next pass stops for the user.
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/notes.txt")));
    ASSERT_TRUE(QDir(folder + QStringLiteral("/plans")).removeRecursively());
    (void)agent->request(QStringLiteral("vault.sync.now"));
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) {
        return sync.value(u"safety_pending").toBool();
    })) << log_tail();
    const QJsonObject shown = agent->sync();
    const QString fingerprint
        = shown.value(u"safety_event").toObject().value(u"fingerprint").toString();
    EXPECT_EQ(fingerprint.size(), 64);
    EXPECT_EQ(shown.value(u"status_text").toString(), QStringLiteral("Review empty sync folder"));
    ASSERT_TRUE(
        agent->setting(vorlen::desktop::vault_sync::vault_sync_safety_pending_key(root_id)));
    const std::optional<DesktopVaultSyncRoot> paused = agent->stored_root(root_id);
    ASSERT_TRUE(paused);
    EXPECT_TRUE(paused->paused);

    QString error;
    ASSERT_TRUE(agent->stop(&error)) << error.toStdString();
    ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    // The remembered password opens the vault again in the background; the review comes back
    // with the root's workspace.
    ASSERT_TRUE(agent->wait_for_sync([&fingerprint](const QJsonObject &sync) {
        return sync.value(u"safety_pending").toBool()
            && sync.value(u"safety_event").toObject().value(u"fingerprint").toString()
            == fingerprint;
    })) << agent->sync().value(u"status_text").toString().toStdString()
        << log_tail();
    // Still the user's to decide: nothing syncs around it.
    const vorlen::desktop::ipc::RpcResponse now = agent->request(QStringLiteral("vault.sync.now"));
    EXPECT_FALSE(VaultSyncAgent::result_ok(now));
    EXPECT_EQ(VaultSyncAgent::sync_of(now).value(u"error").toString(),
        QStringLiteral("Inspect the Vault Sync review before syncing."));
    EXPECT_TRUE(agent->stored_root(root_id)->paused);
}

TEST_F(VaultSyncSchedulerProcessTest, ARevokedVaultWaitsForAccessAndTheRootRunsAgainOnceItIsBack)
{
    ASSERT_NO_FATAL_FAILURE(write(QStringLiteral("notes.txt"), "first notes"));
    // With the password remembered, as a user's agent mostly is when access goes and comes back.
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked(true));
    ASSERT_NO_FATAL_FAILURE(enable_and_settle(2));
    const QString root_id = agent->sync_root_id();

    ASSERT_TRUE(host.service().vault_revoke(vault.vault_id, account.username));
    (void)agent->request(QStringLiteral("vault.sync.now"));
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) {
        return sync.value(u"status_text").toString() == QStringLiteral("Waiting for Vault access")
            && !sync.value(u"background_busy").toBool();
    })) << agent->sync().value(u"status_text").toString().toStdString()
        << log_tail();
    std::optional<DesktopVaultSyncRoot> waiting = agent->stored_root(root_id);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->enabled);
    EXPECT_FALSE(waiting->paused);
    EXPECT_EQ(waiting->last_error, QStringLiteral("waiting_for_access"));
    EXPECT_EQ(agent->tracking_rows(root_id).size(), 2u);

    // Access given back: the same root syncs again, nothing was lost meanwhile.
    ASSERT_TRUE(host.service().vault_revoke(vault.vault_id, account.username, true));
    const int mark = agent->passes_started();
    (void)agent->request(QStringLiteral("vault.sync.now"));
    QString error;
    ASSERT_TRUE(agent->wait_for_pass_after(mark, &error)) << error.toStdString() << log_tail();
    const std::optional<DesktopVaultSyncRoot> back = agent->stored_root(root_id);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->last_error.isEmpty());
    EXPECT_GE(back->last_scan_at, waiting->last_scan_at);
    EXPECT_EQ(agent->tracking_rows(root_id).size(), 2u);
}

TEST_F(VaultSyncSchedulerProcessTest, QuittingWhileAPassWaitsOnTheServiceEndsItAndDropsItsResult)
{
    ASSERT_NO_FATAL_FAILURE(write(QStringLiteral("notes.txt"), "first notes"));
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked());
    ASSERT_NO_FATAL_FAILURE(enable_and_settle(2));
    const QString root_id = agent->sync_root_id();

    // The next snapshot the service serves waits until the test lets it go, which it never does.
    const qsizetype asked = host.service().requests_to(snapshot_path()).size();
    vorlen::devservice::DevFault hold;
    hold.hold_reply = true;
    host.service().queue_fault(snapshot_path(), hold);
    const int mark = agent->passes_started();
    (void)agent->request(QStringLiteral("vault.sync.now"));
    ASSERT_TRUE(agent->wait_for_log_count(kPassStarted, mark + 1)) << log_tail();
    ASSERT_TRUE(agent->process().wait_for(
        [&] { return host.service().requests_to(snapshot_path()).size() > asked; }, 60000))
        << log_tail();
    // The snapshot that says so may still be on its way.
    ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return sync.value(u"background_busy").toBool(); }))
        << log_tail();
    // Nothing else runs beside the held pass, so the row now is what a dropped result leaves.
    const std::optional<DesktopVaultSyncRoot> before = agent->stored_root(root_id);
    ASSERT_TRUE(before);

    QString error;
    ASSERT_TRUE(agent->stop(&error)) << error.toStdString() << log_tail();
    EXPECT_EQ(agent->log_count(kStopTimeout), 0) << log_tail();
    const std::optional<DesktopVaultSyncRoot> after = agent->stored_root(root_id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->updated_at, before->updated_at);
    EXPECT_EQ(after->last_scan_at, before->last_scan_at);
    EXPECT_EQ(after->last_error, before->last_error);
    EXPECT_FALSE(after->paused);
}

} // namespace vault_sync_scheduler_process_test
