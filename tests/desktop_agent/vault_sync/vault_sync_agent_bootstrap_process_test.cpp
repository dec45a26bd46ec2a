// The Vault Sync bootstrap in the real agent, over IPC against the devservice: one that runs
// while the vault is already open (a wake from sleep; a retry due since before a manual unlock
// did too, before the unlock's own bootstrap took its place) used to list the workspaces, reset
// the syncing root to "Choose a local folder" and open the vault again under its pass; now it
// leaves the root, its watches and its pass alone.
// After a restart the roots still start by themselves once the vault opens.
#include "devservice/core/dev_service.h"
#include "support/fake_logind.h"
#include "support/qt_gtest_printers.h"
#include "support/vault_sync_agent.h"
#include "support/vault_sync_agent_test.h"
#include "support/vault_sync_peer.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vault_sync_bootstrap_process_test {

using vorlen::desktop::DesktopVaultSyncItem;
using vorlen::desktop::testing::FakeLogind;
using vorlen::desktop::testing::VaultSyncAgent;
using vorlen::desktop::testing::VaultSyncAgentTest;
using vorlen::desktop::testing::VaultSyncLedger;
using vorlen::desktop::vault::testing::SeedVault;
using vorlen::desktop::vault::testing::seed_vault_list_record;
using vorlen::desktop::vault::testing::VaultSyncPeer;
namespace ipc = vorlen::desktop::ipc;

constexpr int kWaitMs = 120000;
const QString kVaultCreatedReset = QStringLiteral("vault_sync watcher_reset generation=");
const QString kVaultCreatedReason = QStringLiteral(" reason=vault-created ");
const QString kRetryDone = QStringLiteral("desktop_agent vault_sync bootstrap_done reason=retry ");
const QString kCurrent = QStringLiteral("Vault Sync is current");
const QString kChooseFolder = QStringLiteral("Choose a local folder to sync this Vault");

// How the vault was opened before the bootstrap ran.
struct Unlock
{
    const char *name;
    bool remember_password;
};

class VaultSyncBootstrapProcessTest : public VaultSyncAgentTest
{
protected:
    VaultSyncBootstrapProcessTest()
        : VaultSyncAgentTest(QStringLiteral("cleo"), QStringLiteral("Archive"), QStringLiteral("vault-sync-bootstrap"))
    {
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(VaultSyncAgentTest::SetUp());
        ASSERT_TRUE(logind.registered());
        agent->set_environment_value(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                                     qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
        // The unlock helpers wait for a bootstrap the agent deferred at sign-in only when its
        // log states the deferral.
        agent->set_environment_value(QStringLiteral("VORLENFILE_DESKTOP_LOG_DEBUG"), QStringLiteral("1"));
        ASSERT_TRUE(QDir().mkpath(folder));
    }

    std::string log_tail()
    {
        QStringList kept;
        for (const QString &line : agent->log_text().split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral("vault_sync")) || line.contains(QStringLiteral("[WARNING]"))
                || line.contains(QStringLiteral("refresh_workspaces")) || line.contains(QStringLiteral("workspace_preload"))
                || line.contains(QStringLiteral("bootstrap")))
                kept.append(line);
        }
        return "\nlog tail:\n" + kept.join(QLatin1Char('\n')).right(6000).toStdString();
    }

    [[nodiscard]] int vault_created_resets()
    {
        int count = 0;
        for (const QString &line : agent->log_text().split(QLatin1Char('\n')))
            count += line.contains(kVaultCreatedReset) && line.contains(kVaultCreatedReason);
        return count;
    }

    [[nodiscard]] static QString list_path() { return QStringLiteral("/api/v1/vault/list"); }
    [[nodiscard]] QString unlock_path() const { return QStringLiteral("/api/v1/vaults/%1/unlock").arg(vault.vault_id); }
    [[nodiscard]] static QString entitlements_path() { return QStringLiteral("/api/v1/get-user-entitlements"); }

    // The next reply to the path waits for release_held().
    void hold_next(const QString &path)
    {
        vorlen::devservice::DevFault held;
        held.hold_reply = true;
        host.service().queue_fault(path, held);
    }

    // The machine sleeps and wakes, as logind tells it.
    void sleep_and_wake()
    {
        ASSERT_TRUE(logind.prepare_for_sleep(true));
        ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return sync.value(u"suspended").toBool(); }))
            << log_tail();
        ASSERT_TRUE(logind.prepare_for_sleep(false));
        ASSERT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return !sync.value(u"suspended").toBool(); }))
            << log_tail();
    }

    // Signed in and opened, and the bootstrap the unlock asked for has ended, so the next one
    // the test counts is its own.
    void start_opened(bool remember_password)
    {
        ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked(remember_password));
        ASSERT_TRUE(agent->process().wait_for(
            [&] {
                const QString log = agent->log_text();
                for (const char *line : {"bootstrap_done reason=unlock ", "bootstrap_skipped reason=unlock ",
                                         "bootstrap_deferred_for_ipc reason=unlock"}) {
                    if (log.contains(QLatin1String(line)))
                        return true;
                }
                return false;
            },
            kWaitMs))
            << log_tail();
        QString error;
        ASSERT_TRUE(agent->wait_for_deferred_bootstrap(&error)) << error.toStdString();
    }

    // Sleep and wake until the bootstrap the wake asks for is past its checks and its list is at
    // the service: one that met a pass of the root (a follow-up) ends without listing.
    void wake_until_the_bootstrap_lists()
    {
        const QString skipped = QStringLiteral("vault_sync bootstrap_skipped reason=retry ");
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int skips = agent->log_count(skipped);
            ASSERT_NO_FATAL_FAILURE(sleep_and_wake());
            ASSERT_TRUE(agent->process().wait_for(
                [&] { return !host.service().requests_to(list_path()).isEmpty() || agent->log_count(skipped) > skips; },
                kWaitMs))
                << log_tail();
            if (!host.service().requests_to(list_path()).isEmpty())
                return;
        }
        FAIL() << "every bootstrap after a wake met a pass" << log_tail();
    }

    // Enabled on the folder and current, every item tracked; the object of `relative_path`.
    QString enable_and_settle(const QString &relative_path)
    {
        QString error;
        EXPECT_TRUE(agent->enable_and_wait(folder, &error)) << error.toStdString() << log_tail();
        EXPECT_TRUE(agent->wait_until_current(&error)) << error.toStdString() << log_tail();
        for (const DesktopVaultSyncItem &item : agent->tracking_rows(agent->sync_root_id())) {
            if (item.relative_path == relative_path)
                return item.object_id;
        }
        ADD_FAILURE() << relative_path.toStdString() << " is not tracked" << log_tail();
        return {};
    }

    // Waits, without asking for a pass, until the vault holds `content` as the object, and says
    // whether the root claimed to be current before it did (or showed it was not set up).
    void expect_reaches_the_vault(const QString &object_id, const QByteArray &content)
    {
        VaultSyncPeer peer(seed, account, vault);
        const QString wanted = VaultSyncPeer::plaintext_sha256_of(content);
        QStringList early;
        const bool arrived = agent->wait_for_sync(
            [&](const QJsonObject &sync) {
                const QString status = sync.value(u"status_text").toString();
                const bool in_vault = peer.plaintext_sha256(object_id) == wanted;
                if ((!in_vault && status == kCurrent) || status == kChooseFolder || !sync.value(u"enabled").toBool())
                    early.append(status);
                return in_vault && status == kCurrent && !sync.value(u"background_busy").toBool();
            },
            kWaitMs);
        EXPECT_TRUE(arrived) << "the edit did not reach the vault: "
                             << agent->sync().value(u"status_text").toString().toStdString() << log_tail();
        EXPECT_EQ(early, QStringList()) << "said while the edit was only on this disk" << log_tail();
    }

    FakeLogind logind;
    VaultSyncLedger ledger;
};

class BootstrapWhileOpenTest : public VaultSyncBootstrapProcessTest, public ::testing::WithParamInterface<Unlock>
{
};

// A wake's bootstrap runs after the vault was opened by hand while a root syncs: its workspace
// list is held until an edit's pass has started, and the reopen it used to start is held as
// well, so what it did to the root can be seen.
TEST_P(BootstrapWhileOpenTest, ABootstrapAfterTheVaultOpenedLeavesTheSyncingRootItsWatchesAndItsPassAlone)
{
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("notes.txt"), "first notes"));
    ASSERT_NO_FATAL_FAILURE(start_opened(GetParam().remember_password));
    const QString object_id = enable_and_settle(QStringLiteral("notes.txt"));
    ASSERT_FALSE(object_id.isEmpty());
    const QString root_id = agent->sync_root_id();

    const int resets = vault_created_resets();
    const int retries = agent->log_count(kRetryDone);
    host.service().clear_requests();
    hold_next(list_path());
    hold_next(unlock_path());
    ASSERT_NO_FATAL_FAILURE(wake_until_the_bootstrap_lists());
    const int passes = agent->passes_started();
    const QByteArray edited = "second notes, written while the bootstrap listed the workspaces";
    ASSERT_TRUE(ledger.save_atomically(folder, QStringLiteral("notes.txt"), edited));
    ASSERT_TRUE(agent->process().wait_for([&] { return agent->passes_started() > passes; }, kWaitMs)) << log_tail();
    host.service().release_held();

    // The bootstrap ended, or its refresh reset the root and is opening the vault again.
    ASSERT_TRUE(agent->process().wait_for(
        [&] { return agent->log_count(kRetryDone) > retries || vault_created_resets() > resets; }, kWaitMs))
        << log_tail();
    EXPECT_EQ(vault_created_resets(), resets) << "the bootstrap reset the syncing root" << log_tail();
    EXPECT_TRUE(host.service().requests_to(unlock_path()).isEmpty()) << "the open vault was opened again";
    const ipc::RpcResponse now = agent->request(QStringLiteral("vault.sync.now"), {{QStringLiteral("sync_root_id"), root_id}});
    EXPECT_TRUE(VaultSyncAgent::result_ok(now)) << VaultSyncAgent::sync_of(now).value(u"error").toString().toStdString();
    EXPECT_TRUE(VaultSyncAgent::sync_of(now).value(u"enabled").toBool());
    EXPECT_EQ(VaultSyncAgent::sync_of(now).value(u"root")[u"sync_root_id"].toString(), root_id);

    host.service().release_held();
    host.service().clear_faults(unlock_path());
    ASSERT_NO_FATAL_FAILURE(expect_reaches_the_vault(object_id, edited));
    EXPECT_EQ(vault_created_resets(), resets) << log_tail();
}

INSTANTIATE_TEST_SUITE_P(Unlocks, BootstrapWhileOpenTest,
                         ::testing::Values(Unlock{"RecoveryPhrase", false}, Unlock{"Password", true}),
                         [](const ::testing::TestParamInfo<Unlock> &info) { return std::string(info.param.name); });

// What the service's workspace list says of the open vault at the window's next refresh.
struct ListChange
{
    const char *name;
    // The list's body; empty: the service's own answer.
    std::function<QJsonArray(const SeedVault &)> list;
    // The vault is opened again and its Vault Sync root read anew, or closed (no list entry).
    bool reopened;
    bool closed;
    // The root afterwards takes no change to the vault.
    bool read_only = false;
};

class ListChangeTest : public VaultSyncBootstrapProcessTest, public ::testing::WithParamInterface<ListChange>
{
};

// Only a list that changes the open workspace opens it again (resetting its root) or closes it;
// the same record listed again leaves the syncing root as it is.
TEST_P(ListChangeTest, ARefreshResetsTheSyncingRootOnlyWhenTheOpenWorkspaceChanged)
{
    const ListChange &change = GetParam();
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("notes.txt"), "first notes"));
    ASSERT_NO_FATAL_FAILURE(start_opened(false));
    ASSERT_FALSE(enable_and_settle(QStringLiteral("notes.txt")).isEmpty());
    const QString root_id = agent->sync_root_id();
    const int resets = vault_created_resets();
    host.service().clear_requests();
    if (change.list) {
        vorlen::devservice::DevFault listed;
        listed.status = 200;
        listed.body = QJsonDocument(change.list(vault)).toJson(QJsonDocument::Compact);
        // The service says so to every list from now on: a list the agent makes by itself
        // after the upload may meet the change first, and the refresh then joins the one it asks.
        for (int i = 0; i < 4; ++i)
            host.service().queue_fault(list_path(), listed);
    }

    const ipc::RpcResponse refreshed = agent->request(QStringLiteral("vault.refreshWorkspaces"));
    ASSERT_TRUE(refreshed.valid) << log_tail();
    const auto settled = [&](const QJsonObject &snapshot) {
        const QJsonObject state = snapshot.value(u"vault").toObject();
        const QJsonObject sync = VaultSyncAgent::sync_of(snapshot);
        return (vault_created_resets() > resets) == change.reopened
               && !host.service().requests_to(unlock_path()).isEmpty() == change.reopened
               && state.value(u"unlocked").toBool() == !change.closed
               && (change.closed
                   || (sync.value(u"enabled").toBool() && sync.value(u"root")[u"sync_root_id"].toString() == root_id
                       && sync.value(u"status_text").toString() != kChooseFolder
                       && sync.value(u"read_only").toBool() == change.read_only));
    };
    // With nothing changed the refresh's own answer must already hold.
    if (change.list) {
        EXPECT_TRUE(agent->process().wait_for_snapshot(settled, kWaitMs)) << log_tail();
    }
    const QJsonObject state =
        (change.list ? agent->process().snapshot() : refreshed.result).value(u"vault").toObject();
    EXPECT_EQ(vault_created_resets() > resets, change.reopened) << log_tail();
    EXPECT_EQ(!host.service().requests_to(unlock_path()).isEmpty(), change.reopened);
    EXPECT_EQ(state.value(u"unlocked").toBool(), !change.closed);
    EXPECT_EQ(state.value(u"selected_workspace_id").toString().isEmpty(), change.closed);
    if (!change.closed) {
        const QJsonObject sync =
            change.list ? VaultSyncAgent::sync_of(agent->process().snapshot()) : VaultSyncAgent::sync_of(refreshed);
        EXPECT_TRUE(sync.value(u"enabled").toBool()) << sync.value(u"status_text").toString().toStdString();
        EXPECT_EQ(sync.value(u"root")[u"sync_root_id"].toString(), root_id);
        EXPECT_NE(sync.value(u"status_text").toString(), kChooseFolder);
        EXPECT_EQ(sync.value(u"read_only").toBool(), change.read_only);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListChangeTest,
    ::testing::Values(ListChange{"TheSameRecord", {}, false, false},
                      ListChange{"WriteAccessTaken",
                                 [](const SeedVault &v) {
                                     QJsonObject record = seed_vault_list_record(v);
                                     record.insert(QStringLiteral("can_write"), false);
                                     return QJsonArray{record};
                                 },
                                 true, false, true},
                      ListChange{"AnotherSearchScope",
                                 [](const SeedVault &v) {
                                     QJsonObject record = seed_vault_list_record(v);
                                     record.insert(QStringLiteral("search_scope_object_id"), QStringLiteral("elsewhere"));
                                     return QJsonArray{record};
                                 },
                                 true, false},
                      ListChange{"Removed", [](const SeedVault &) { return QJsonArray{}; }, false, true}),
    [](const ::testing::TestParamInfo<ListChange> &info) { return std::string(info.param.name); });

// The list the agent makes by itself after an upload merged only names and sizes: one that
// said write access was taken left the syncing root writable until the window refreshed.
// The reopen it asks for shows the root read-only as it begins, before it opens the vault
// again; the check for the reopen once waited only for that and, under load, came too early.
// The entitlements read the reopen makes before opening the vault is held, so the gap is
// there every time.
TEST_F(VaultSyncBootstrapProcessTest, ABackgroundListThatSeesWriteAccessTakenLeavesTheRootReadOnly)
{
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("notes.txt"), "first notes"));
    ASSERT_NO_FATAL_FAILURE(start_opened(false));
    const QString object_id = enable_and_settle(QStringLiteral("notes.txt"));
    ASSERT_FALSE(object_id.isEmpty());
    const QString root_id = agent->sync_root_id();
    const int resets = vault_created_resets();
    host.service().clear_requests();
    vorlen::devservice::DevFault taken;
    taken.status = 200;
    QJsonObject record = seed_vault_list_record(vault);
    record.insert(QStringLiteral("can_write"), false);
    taken.body = QJsonDocument(QJsonArray{record}).toJson(QJsonDocument::Compact);
    // The service says so to every list from now on: the background one and what it asks for.
    for (int i = 0; i < 3; ++i)
        host.service().queue_fault(list_path(), taken);
    hold_next(entitlements_path());

    const QByteArray edited = "second notes, whose upload makes the agent list the workspaces";
    ASSERT_TRUE(ledger.save_atomically(folder, QStringLiteral("notes.txt"), edited));
    EXPECT_TRUE(agent->wait_for_sync([](const QJsonObject &sync) { return sync.value(u"read_only").toBool(); }, kWaitMs))
        << "the root stayed writable" << log_tail();
    host.service().release_held();
    // The reopen has ended once the vault is open again and the root read anew with the rights.
    const auto reopened = [&](const QJsonObject &snapshot) {
        const QJsonObject sync = VaultSyncAgent::sync_of(snapshot);
        return !host.service().requests_to(unlock_path()).isEmpty()
               && snapshot.value(u"vault")[u"unlocked"].toBool() && sync.value(u"enabled").toBool()
               && sync.value(u"root")[u"sync_root_id"].toString() == root_id
               && sync.value(u"status_text").toString() != kChooseFolder && sync.value(u"read_only").toBool();
    };
    EXPECT_TRUE(agent->process().wait_for_snapshot(reopened, kWaitMs))
        << "the reopen did not end: " << agent->sync().value(u"status_text").toString().toStdString() << log_tail();
    EXPECT_GT(vault_created_resets(), resets) << log_tail();
    EXPECT_FALSE(host.service().requests_to(unlock_path()).isEmpty()) << "the vault was not opened again";
}

// How the restarted agent's vault opens: by itself from the remembered password, or by hand.
struct Reopen
{
    const char *name;
    bool remember_password;
    // vault.unlock's parameters after the restart; empty when the agent unlocks by itself.
    const char *method;
};

class RestartTest : public VaultSyncBootstrapProcessTest, public ::testing::WithParamInterface<Reopen>
{
};

// The bootstrap is what starts the roots once the vault opens after a restart: an edit made
// while the agent was stopped reaches the vault with nobody asking for a pass.
TEST_P(RestartTest, AnEditMadeWhileStoppedReachesTheVaultOnceTheVaultOpensAfterTheRestart)
{
    const Reopen &reopen = GetParam();
    ASSERT_TRUE(ledger.write(folder, QStringLiteral("notes.txt"), "first notes"));
    ASSERT_NO_FATAL_FAILURE(start_signed_in_and_unlocked(reopen.remember_password));
    const QString object_id = enable_and_settle(QStringLiteral("notes.txt"));
    ASSERT_FALSE(object_id.isEmpty());
    QString error;
    ASSERT_TRUE(agent->stop(&error)) << error.toStdString();
    const QByteArray edited = "second notes, written while the agent was stopped";
    ASSERT_TRUE(ledger.save_atomically(folder, QStringLiteral("notes.txt"), edited));
    // The log goes on across the restart.
    const QString nothing_to_unlock_with = QStringLiteral("skip=no-remembered-password");
    const int skips = agent->log_count(nothing_to_unlock_with);

    ASSERT_NO_FATAL_FAILURE(start_agent());
    if (QString::fromLatin1(reopen.method).isEmpty()) {
        ASSERT_TRUE(agent->wait_until_open(&error)) << error.toStdString() << log_tail();
    } else {
        // The window lists the workspaces and asks for the secret; the restored session's own
        // bootstrap found nothing to unlock with and ended first.
        ASSERT_TRUE(VaultSyncAgent::result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces")))) << log_tail();
        ASSERT_TRUE(agent->wait_for_log_count(nothing_to_unlock_with, skips + 1, kWaitMs)) << log_tail();
        const QString secret = QString::fromLatin1(reopen.method) == QLatin1String("recovery") ? account.recovery_phrase
                                                                                              : account.password;
        const ipc::RpcResponse unlocked = agent->request(
            QStringLiteral("vault.unlock"),
            {{QStringLiteral("secret"), secret}, {QStringLiteral("method"), QString::fromLatin1(reopen.method)}});
        ASSERT_TRUE(VaultSyncAgent::result_ok(unlocked)) << unlocked.error_message.toStdString() << log_tail();
        ASSERT_TRUE(agent->wait_until_open(&error)) << error.toStdString() << log_tail();
    }
    ASSERT_NO_FATAL_FAILURE(expect_reaches_the_vault(object_id, edited));
}

INSTANTIATE_TEST_SUITE_P(Reopens, RestartTest,
                         ::testing::Values(Reopen{"RememberedPassword", true, ""},
                                           Reopen{"RecoveryPhraseByHand", false, "recovery"},
                                           Reopen{"PasswordByHand", false, "passphrase"}),
                         [](const ::testing::TestParamInfo<Reopen> &info) { return std::string(info.param.name); });

} // namespace vault_sync_bootstrap_process_test
