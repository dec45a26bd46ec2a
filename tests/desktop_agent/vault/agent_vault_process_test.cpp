// The real agent over its real socket, signed in through IPC and driven as the window drives
// it: unlock end to end, the background unlock of a restarted agent, and kills at the points
// where a crash must lose nothing.
#include "devservice/core/dev_service_host.h"
#include "support/agent_log_scan.h"
#include "support/relay_agent_process.h"
#include "support/vault_devservice_seed.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace agent_vault_process_test {

using vorlen::desktop::testing::RelayAgentProcess;
using vorlen::desktop::vault::testing::SeedAccount;
using vorlen::desktop::vault::testing::SeedVault;
using vorlen::desktop::vault::testing::VaultDevServiceSeed;
namespace ipc = vorlen::desktop::ipc;

// One minute in milliseconds, the limit handed to the waits for a snapshot, for the process to end
// and for requests to reach the service.
constexpr int kWaitMs = 60000;
// Handed to secret_keys to look up the remembered password in the agent's keyring. The tests
// expect one key after an unlock that remembers, and none after a lock or an unlock by recovery
// phrase.
const QString kRemembered = QStringLiteral("pj_idvfz_uzgiaqmrop:");

// Takes a snapshot or the result of a reply alike, since both carry the vault's state under the
// same key. A missing value gives an empty object, so chained lookups end in an empty string,
// false or an empty array instead of failing.
QJsonObject vault_of(const QJsonObject &snapshot)
{
    return snapshot.value(QStringLiteral("vault")).toObject();
}

// Sorted, so a comparison does not hang on the order in which the agent lists entries. The sort is
// case sensitive and puts capitals first, so expected lists must be written that way: "Garden
// plans", "Taxes", "report.pdf".
QStringList entry_names(const QJsonObject &snapshot)
{
    QStringList names;
    for (const QJsonValue &entry : vault_of(snapshot).value(QStringLiteral("browser")).toObject().value(
             QStringLiteral("entries")).toArray())
        names.append(entry.toObject().value(QStringLiteral("name")).toString());
    names.sort();
    return names;
}

// Each test gets its own dev service, an account with one vault that holds a folder and a file,
// and an agent that is set up but not yet started. The test starts the agent itself, so it can
// seed more data or choose a crash point first.
class AgentVaultProcessTest : public ::testing::Test
{
protected:
    // The order matters: the vault needs the account, and the entries need the vault. When an
    // ASSERT fails here, the test body is skipped but TearDown still runs, possibly with no agent
    // made.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ada = seed.account(QStringLiteral("ada"));
        auto made = seed.first_personal_vault(ada, QStringLiteral("Household"));
        ASSERT_TRUE(made) << seed.last_error().toStdString();
        v = *made;
        // This folder and the file below are the names opened_with_names waits for and TearDown
        // searches the logs for, so a change of either name has to be made in all three places.
        ASSERT_TRUE(seed.folder(ada, v, QString(), QStringLiteral("Taxes")));
        ASSERT_TRUE(seed.upload_file(ada, v, QString(), QStringLiteral("report.pdf"), "contents"));
        // A profile of its own per test: the keyring outlives each test of the executable.
        agent = std::make_unique<RelayAgentProcess>(
            QStringLiteral("vault-agent-%1").arg(++profiles),
            RelayAgentProcess::service_config(host.service()));
    }

    // Runs after a failed SetUp as well, hence the checks for a null agent. The agent is stopped
    // before its logs are scanned, so what it writes while shutting down is covered too.
    void TearDown() override
    {
        // A test that quits the agent itself has already checked that stop; this one serves the
        // tests that leave it running or give up halfway.
        if (agent && agent->running()) {
            QString error;
            EXPECT_TRUE(agent->stop(&error)) << error.toStdString();
        }
        // Nothing of the vault, its entries or its secrets reaches a log line in clear.
        if (agent && QDir(agent->fixture().log_dir()).exists()) {
            // Lists only what all the tests share. A secret made inside one test, such as the key
            // part of a share link, is unknown here, so that test has to search the log for it
            // itself.
            vf::test_support::expect_logs_hold_nothing_in_clear(
                agent->fixture().log_dir(),
                {v.vault_id, QStringLiteral("Household"), QStringLiteral("Taxes"), QStringLiteral("report.pdf"),
                 ada.password, ada.recovery_phrase},
                host.service());
        }
    }

    // Signing in and unlocking are separate: the password used here belongs to the service account
    // and differs from ada.password, which opens the vault. After this call the vault is still
    // locked.
    void start_and_sign_in(const QString &crash_point = QString())
    {
        QString error;
        // The crash point is given to the process as it starts, so a test has to choose it before
        // the agent runs.
        ASSERT_TRUE(agent->start(&error, crash_point)) << error.toStdString();
        ASSERT_TRUE(agent->sign_in(host.service(), ada.username,
                                   QStringLiteral("sign-in password of ") + ada.username, &error))
            << error.toStdString();
    }

    // Starts the same agent object again without signing in and without a crash point. The session
    // has to come from what the agent kept in its profile and keyring, and a second run gets past
    // the point that ended the first.
    void restart()
    {
        QString error;
        ASSERT_TRUE(agent->start(&error)) << error.toStdString();
    }

    // The two ok flags mean different things: the outer one belongs to the call, the inner one to
    // the operation. Enabling sync on a locked vault, for example, gives a valid reply with the
    // outer flag true and the inner one false.
    bool result_ok(const ipc::RpcResponse &response)
    {
        return response.valid && response.ok && response.result.value(QStringLiteral("ok")).toBool();
    }

    // Watches snapshots and not a reply, because an agent that unlocks by itself after a restart
    // has no request of ours to answer. The match is exact, so it holds only while the open folder
    // lists just the two seeded entries; after a folder is added or a file is moved, a test needs
    // its own condition.
    bool opened_with_names()
    {
        return agent->wait_for_snapshot(
            [](const QJsonObject &snapshot) {
                return vault_of(snapshot).value(QStringLiteral("browser_loaded")).toBool()
                       && entry_names(snapshot)
                              == QStringList{QStringLiteral("Taxes"), QStringLiteral("report.pdf")};
            },
            kWaitMs);
    }

    // The last 3000 bytes of the log, for failure messages. It gives an empty string when the log
    // cannot be opened, so a failure is still reported. What is streamed into a gtest assertion is
    // evaluated only when the assertion fails, so a passing test does not read the file.
    std::string log_tail()
    {
        QFile log(agent->fixture().log_file());
        return log.open(QIODevice::ReadOnly) ? log.readAll().right(3000).toStdString() : std::string();
    }

    // Names no method, unlike open_by_recovery, and the secret is then taken as the password.
    ipc::RpcResponse unlock(bool remember)
    {
        return agent->request(QStringLiteral("vault.unlock"),
                              {{QStringLiteral("secret"), ada.password},
                               {QStringLiteral("remember_password"), remember}});
    }

    // For a case past the unlock: the recovery phrase opens the same vault without an Argon2id
    // over 256 MiB, and leaves nothing remembered, as an unlock(false) does.
    ipc::RpcResponse open_by_recovery()
    {
        return agent->request(QStringLiteral("vault.unlock"),
                              {{QStringLiteral("secret"), ada.recovery_phrase},
                               {QStringLiteral("method"), QStringLiteral("recovery")}});
    }

    // The member order matters. The seed is built from the host, so the host has to be declared
    // first, and because members are destroyed in reverse, the agent goes before the service it
    // talks to.
    vorlen::devservice::DevServiceHost host;
    VaultDevServiceSeed seed{host};
    SeedAccount ada;
    SeedVault v;
    std::unique_ptr<RelayAgentProcess> agent;
    // Static because gtest builds a new fixture object for each test: an ordinary member would
    // start at 0 every time, and every test would get the profile vault-agent-1.
    static inline int profiles = 0;
};

// Each stage feeds the next: the remembered unlock leaves the key that the restarted agent opens
// with, and the lock after it sets up the refusal to enable sync.
TEST_F(AgentVaultProcessTest, UnlockRemembersAndARestartedAgentOpensByItself)
{
    start_and_sign_in();
    const ipc::RpcResponse refreshed = agent->request(
        QStringLiteral("vault.refresh"),
        {{QStringLiteral("domains"), QJsonArray{QStringLiteral("workspaces"), QStringLiteral("browser")}}});
    ASSERT_TRUE(result_ok(refreshed)) << vault_of(refreshed.result).value(QStringLiteral("error")).toString().toStdString();
    // Listing the workspaces needs no key: one is already selected while the vault is still
    // locked.
    EXPECT_FALSE(vault_of(refreshed.result).value(QStringLiteral("unlocked")).toBool());
    EXPECT_FALSE(vault_of(refreshed.result).value(QStringLiteral("selected_workspace_id")).toString().isEmpty());

    const ipc::RpcResponse unlocked = unlock(true);
    ASSERT_TRUE(result_ok(unlocked));
    EXPECT_TRUE(vault_of(unlocked.result).value(QStringLiteral("error")).toString().isEmpty())
        << vault_of(unlocked.result).value(QStringLiteral("error")).toString().toStdString();
    ASSERT_TRUE(opened_with_names());
    EXPECT_EQ(agent->secret_keys(kRemembered).size(), 1);

    // Started again on the same profile and keyring: no vault request from us.
    QString error;
    ASSERT_TRUE(agent->stop(&error)) << error.toStdString();
    restart();
    ASSERT_TRUE(opened_with_names());
    EXPECT_TRUE(vault_of(agent->snapshot()).value(QStringLiteral("key_material_unlocked")).toBool());

    // A lock does more than drop the keys in memory: the remembered password leaves the keyring
    // too, so an agent started afterwards has nothing to unlock with.
    const ipc::RpcResponse locked = agent->request(QStringLiteral("vault.lock"));
    ASSERT_TRUE(result_ok(locked));
    EXPECT_FALSE(vault_of(locked.result).value(QStringLiteral("unlocked")).toBool());
    EXPECT_TRUE(agent->secret_keys(kRemembered).isEmpty());

    // Vault Sync answers for itself: with the vault locked, enabling binds nothing.
    const ipc::RpcResponse enable = agent->request(
        QStringLiteral("vault.sync.enable"), QJsonObject{{QStringLiteral("local_path"), QDir::tempPath()}});
    // Not result_ok: the call itself has to succeed, and the refusal has to come as an answer
    // inside its result.
    ASSERT_TRUE(enable.valid && enable.ok) << enable.error_message.toStdString();
    EXPECT_FALSE(enable.result.value(QStringLiteral("ok")).toBool());
    const QJsonObject sync = vault_of(enable.result).value(QStringLiteral("sync")).toObject();
    // Sync reports its error in its own object below the vault, not in the vault's error field
    // that the other tests read.
    EXPECT_EQ(sync.value(QStringLiteral("error")).toString(),
              QStringLiteral("Unlock key material before enabling sync."));
    EXPECT_FALSE(sync.value(QStringLiteral("root_loaded")).toBool());

    // Nothing secret or plain in the agent's log.
    QFile log(agent->fixture().log_file());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Read while the agent is still running. TearDown searches again after the stop, and through
    // the whole log directory.
    const QByteArray text = log.readAll();
    for (const QString &secret : {QStringLiteral("Taxes"), QStringLiteral("report.pdf"), ada.password})
        EXPECT_FALSE(text.contains(secret.toUtf8())) << secret.toStdString();
}

// Both orders run on one agent and one vault, so the second pass starts from what the first one
// left: an agent restarted, signed in and unlocked.
TEST_F(AgentVaultProcessTest, APasswordOpensTheVaultAfterARestartThatFollowedARecoveryPhraseUnlock)
{
    // The window lists the workspaces when it finds the agent signed in; the user may type the
    // password before that list has come back, or after.
    const struct
    {
        const char *name;
        bool list_first;
    } orders[] = {{"list, then the password", true}, {"the password, then the list", false}};
    for (const auto &order : orders) {
        SCOPED_TRACE(order.name);
        // On the first pass the agent is not running yet, so it is started and signed in. On the
        // second it still runs with the vault open, and the lock brings it back to a closed vault
        // before the recovery phrase is used.
        if (!agent->running()) {
            start_and_sign_in();
            ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
        } else {
            ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.lock"))));
        }
        {
            const ipc::RpcResponse recovered = agent->request(
                QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.recovery_phrase},
                                                 {QStringLiteral("method"), QStringLiteral("recovery")}});
            ASSERT_TRUE(result_ok(recovered));
            // Waits until the vault is really open before the agent is stopped, so the restart
            // follows a finished recovery unlock and not one cut short.
            ASSERT_TRUE(opened_with_names()) << log_tail();
            EXPECT_TRUE(agent->secret_keys(kRemembered).isEmpty()) << "a recovery phrase is never remembered";
        }
        QString error;
        ASSERT_TRUE(agent->stop(&error)) << error.toStdString();
        restart();
        // The recovery phrase left nothing in the keyring, so the restarted agent stays locked and
        // the opening further down is the work of the typed password alone.
        EXPECT_FALSE(vault_of(agent->snapshot()).value(QStringLiteral("key_material_unlocked")).toBool());
        // An ASSERT that fails inside a lambda returns from the lambda only. The calls are
        // therefore wrapped in ASSERT_NO_FATAL_FAILURE, which ends the test as well.
        const auto list = [&] {
            const ipc::RpcResponse listed = agent->request(QStringLiteral("vault.refreshWorkspaces"));
            ASSERT_TRUE(result_ok(listed)) << vault_of(listed.result).value(QStringLiteral("error")).toString().toStdString();
        };
        if (order.list_first) {
            ASSERT_NO_FATAL_FAILURE(list());
        }
        // In the second order this is the first request after the restart, so the password has to
        // be accepted before this run of the agent has been asked for its workspaces.
        const ipc::RpcResponse unlocked = unlock(false);
        ASSERT_TRUE(result_ok(unlocked))
            << vault_of(unlocked.result).value(QStringLiteral("unlock_error")).toString().toStdString();
        // Here the list arrives after the unlock and must not close the vault again, which the
        // wait below checks.
        if (!order.list_first) {
            ASSERT_NO_FATAL_FAILURE(list());
        }
        ASSERT_TRUE(opened_with_names()) << vault_of(agent->snapshot()).value(QStringLiteral("error")).toString().toStdString()
                                         << log_tail();
    }
}

// The agent ends itself once the password is in the keyring, before the test has seen any reply.
// The next run has to open the vault from that saved password alone.
TEST_F(AgentVaultProcessTest, KilledRightAfterThePasswordWasSavedUnlocksFromItOnRestart)
{
    start_and_sign_in(QStringLiteral("vault.remembered_password.saved"));
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    // Sent without waiting for a reply, because the process ends while it handles this request.
    agent->send(QStringLiteral("vault.unlock"),
                {{QStringLiteral("secret"), ada.password}, {QStringLiteral("remember_password"), true}});
    // The event loop turns so the request leaves; the agent ends at its crash point.
    agent->wait_for([&] { return !agent->running(); }, kWaitMs);
    // The wait above only keeps the event loop turning and its result is dropped. This is the
    // check that the agent ended by its crash; without it, the restart below would prove nothing
    // about a kill.
    ASSERT_TRUE(agent->wait_for_crash(kWaitMs)) << log_tail();
    // Neither a sign-in nor an unlock follows, so the names can appear only through the stored
    // session and the saved password.
    restart();
    ASSERT_TRUE(opened_with_names());
    // Still exactly one key: opening from the remembered password neither uses it up nor stores a
    // second one.
    EXPECT_EQ(agent->secret_keys(kRemembered).size(), 1);
}

TEST_F(AgentVaultProcessTest, KilledRightAfterTheSelectionWasSavedSelectsItOnRestart)
{
    // Seeded before the agent starts, so the first list already holds two workspaces and there is
    // another one to change to.
    auto second = seed.personal_vault(ada, QStringLiteral("Second"));
    ASSERT_TRUE(second) << seed.last_error().toStdString();
    start_and_sign_in(QStringLiteral("vault.selection.saved"));
    const ipc::RpcResponse listed = agent->request(QStringLiteral("vault.refreshWorkspaces"));
    // This reply arrives, so the selection that comes with the first list does not end the agent.
    // The crash point is reached by the explicit change further down.
    ASSERT_TRUE(result_ok(listed));
    const QString selected = vault_of(listed.result).value(QStringLiteral("selected_workspace_id")).toString();
    QString other;
    // Picks a workspace the agent did not choose by itself. Had the test sent the one already
    // selected, a restart that merely fell back to the default would pass as well.
    for (const QJsonValue &w : vault_of(listed.result).value(QStringLiteral("workspaces")).toArray()) {
        const QString id = w.toObject().value(QStringLiteral("workspace_id")).toString();
        if (id != selected)
            other = id;
    }
    // With a single workspace in the list this would be empty, and there would be no change of
    // selection to save.
    ASSERT_FALSE(other.isEmpty());
    agent->send(QStringLiteral("vault.selectWorkspace"), {{QStringLiteral("workspace_id"), other}});
    // The event loop turns so the request leaves; the agent ends at its crash point.
    agent->wait_for([&] { return !agent->running(); }, kWaitMs);
    ASSERT_TRUE(agent->wait_for_crash(kWaitMs)) << log_tail();
    restart();
    const ipc::RpcResponse again = agent->request(QStringLiteral("vault.refreshWorkspaces"));
    ASSERT_TRUE(result_ok(again));
    // Read from the reply to a fresh list, so the saved choice also has to survive the workspaces
    // being loaded again.
    EXPECT_EQ(vault_of(again.result).value(QStringLiteral("selected_workspace_id")).toString(), other);
}

TEST_F(AgentVaultProcessTest, SignOutResetsTheVaultAndAQuitWithWorkInFlightIsClean)
{
    start_and_sign_in();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(result_ok(open_by_recovery()));
    ASSERT_TRUE(opened_with_names());
    const ipc::RpcResponse signed_out = agent->request(QStringLiteral("auth.signOut"));
    ASSERT_TRUE(signed_out.valid && signed_out.ok);
    // All four conditions have to hold in one and the same snapshot: no workspaces, no key, no
    // selection and an empty browser. The reply to the sign-out alone does not show that.
    ASSERT_TRUE(agent->wait_for_snapshot(
        [](const QJsonObject &snapshot) {
            const QJsonObject vault = vault_of(snapshot);
            return vault.value(QStringLiteral("workspaces")).toArray().isEmpty()
                   && !vault.value(QStringLiteral("key_material_unlocked")).toBool()
                   && vault.value(QStringLiteral("selected_workspace_id")).toString().isEmpty()
                   && vault.value(QStringLiteral("browser")).toObject().isEmpty();
        },
        kWaitMs));

    // Signed in again: an unlock and a browse the service never answers are out when the
    // agent is asked to quit.
    QString error;
    ASSERT_TRUE(agent->sign_in(host.service(), ada.username,
                               QStringLiteral("sign-in password of ") + ada.username, &error))
        << error.toStdString();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(result_ok(open_by_recovery()));
    ASSERT_TRUE(opened_with_names());
    // Forgets the requests made so far. Otherwise an earlier browse of this vault could satisfy
    // the wait below before the stalled one has arrived.
    host.service().clear_requests();
    vorlen::devservice::DevFault stall;
    stall.stall = true;
    // Both faults have to be queued before the requests go out, or the service would simply answer
    // them.
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/%1/browser").arg(v.vault_id), stall);
    host.service().queue_fault(QStringLiteral("/api/v1/vault/unlock"), stall);
    // Both are sent without waiting, because the service holds them and a reply is not to be
    // expected.
    agent->send(QStringLiteral("vault.browse"));
    agent->send(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password}});
    // Asking the agent to quit only makes sense once the service has both requests; before that,
    // the stop might find nothing in flight.
    ASSERT_TRUE(agent->wait_for(
        [&] {
            return !host.service().requests_to(QStringLiteral("/api/v1/vault/unlock")).isEmpty()
                   && !host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/browser").arg(v.vault_id)).isEmpty();
        },
        kWaitMs));
    // The stop has to succeed although neither request was ever answered. TearDown then finds the
    // agent no longer running and only scans its logs.
    EXPECT_TRUE(agent->stop(&error)) << error.toStdString();
}

TEST_F(AgentVaultProcessTest, SidePanelsAnswerOverIpcAndAQuitWithLoadsInFlightIsClean)
{
    start_and_sign_in();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(result_ok(open_by_recovery()));
    ASSERT_TRUE(opened_with_names());

    // Limits the check of request bodies below to what is sent from here on. It is not repeated
    // later in this test, so the settings requests counted at the end start from here too.
    host.service().clear_requests();
    const ipc::RpcResponse found =
        agent->request(QStringLiteral("vault.search"), {{QStringLiteral("query"), QStringLiteral("repo")}});
    ASSERT_TRUE(result_ok(found)) << vault_of(found.result).value(QStringLiteral("error")).toString().toStdString();
    // "repo" is part of "report.pdf" and not of "Taxes". Search results take the place of the
    // folder's listing under the same key, which is why entry_names can read them.
    EXPECT_EQ(entry_names(found.result), QStringList{QStringLiteral("report.pdf")});
    EXPECT_TRUE(vault_of(found.result).value(QStringLiteral("search_active")).toBool());
    // The words searched for must not leave the agent, so no request body sent since the clear may
    // contain them.
    for (const vorlen::devservice::DevRequest &request : host.service().requests())
        EXPECT_FALSE(request.body.contains("repo"));

    const ipc::RpcResponse settings = agent->request(QStringLiteral("vault.refreshSettings"));
    ASSERT_TRUE(result_ok(settings)) << vault_of(settings.result).value(QStringLiteral("admin_error")).toString().toStdString();
    EXPECT_TRUE(vault_of(settings.result).value(QStringLiteral("settings_loaded")).toBool());
    const ipc::RpcResponse prepared = agent->request(QStringLiteral("vault.prepareDeleteAction"));
    ASSERT_TRUE(result_ok(prepared)) << vault_of(prepared.result).value(QStringLiteral("admin_error")).toString().toStdString();
    EXPECT_FALSE(vault_of(prepared.result).value(QStringLiteral("delete_action_requires_mfa")).toBool());

    // The export is answered by its own service, never the stand-in.
    const ipc::RpcResponse exported = agent->request(
        QStringLiteral("vault.exportForVerification"),
        {{QStringLiteral("object_id"), QStringLiteral("x")}, {QStringLiteral("object_version"), 0},
         {QStringLiteral("directory"), QStringLiteral("/tmp")}});
    // A malformed request, here version 0, is still a proper reply whose result says no. The exact
    // text below shows that the export's own check answered.
    ASSERT_TRUE(exported.valid && exported.ok) << exported.error_message.toStdString();
    EXPECT_FALSE(exported.result.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(vault_of(exported.result).value(QStringLiteral("error")).toString(),
              QStringLiteral("Verification export request is invalid."));
    // The export above was refused, so none is running; cancelling is accepted all the same.
    const ipc::RpcResponse cancelled = agent->request(QStringLiteral("vault.cancelVerificationExport"));
    EXPECT_TRUE(result_ok(cancelled));

    // A settings load and an activity page held by the service when the agent quits.
    vorlen::devservice::DevFault stalled;
    stalled.stall = true;
    // Queued only now, after the settings load above has been answered: a fault queued earlier
    // would have held that one instead.
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/%1/settings").arg(v.vault_id), stalled);
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/%1/activity").arg(v.vault_id), stalled);
    agent->send(QStringLiteral("vault.refreshSettings"));
    agent->send(QStringLiteral("vault.refreshActivity"));
    // Settings have to be asked for twice, because the load answered above already counts as one
    // since the clear. The second is the stalled one, so the stop meets a load in flight.
    ASSERT_TRUE(agent->wait_for([&] {
        return !host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/activity").arg(v.vault_id)).isEmpty()
               && host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/settings").arg(v.vault_id)).size() >= 2;
    }));
    QString error;
    EXPECT_TRUE(agent->stop(&error)) << error.toStdString() << log_tail();
}

// Goes through the refusals in the order the agent checks them, first the name and then the lock,
// before a folder is really created.
TEST_F(AgentVaultProcessTest, ANewFolderIsNamedOnlyInsideItsEnvelopeAndShowsInTheBrowse)
{
    start_and_sign_in();
    const QString text_of = QStringLiteral("error");
    // A blank name is refused before anything else, even with nothing selected.
    const ipc::RpcResponse blank =
        agent->request(QStringLiteral("vault.createFolder"), {{QStringLiteral("folder_name"), QStringLiteral("  ")}});
    ASSERT_TRUE(blank.valid && blank.ok);
    EXPECT_FALSE(blank.result.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(vault_of(blank.result).value(text_of).toString(), QStringLiteral("Enter a folder name."));
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    // The workspaces are listed but nothing is unlocked, so a proper name passes the first check
    // and stops at the missing key.
    const ipc::RpcResponse locked = agent->request(QStringLiteral("vault.createFolder"),
                                                   {{QStringLiteral("folder_name"), QStringLiteral("Plans")}});
    EXPECT_EQ(vault_of(locked.result).value(text_of).toString(),
              QStringLiteral("Unlock key material before creating folders."));

    ASSERT_TRUE(result_ok(open_by_recovery()));
    ASSERT_TRUE(opened_with_names());
    host.service().clear_requests();
    const ipc::RpcResponse created = agent->request(
        QStringLiteral("vault.createFolder"), {{QStringLiteral("folder_name"), QStringLiteral(" Garden plans ")}});
    ASSERT_TRUE(result_ok(created)) << vault_of(created.result).value(text_of).toString().toStdString();
    // The name was sent with blanks around it and is listed without them: " Garden plans " becomes
    // "Garden plans".
    EXPECT_EQ(entry_names(created.result),
              (QStringList{QStringLiteral("Garden plans"), QStringLiteral("Taxes"), QStringLiteral("report.pdf")}))
        << "the reply is the browse of the open folder";
    // By the time the reply arrives the action is over, so the window is not left showing a busy
    // state.
    EXPECT_FALSE(vault_of(created.result).value(QStringLiteral("action_busy")).toBool());
    // Shows that the folder request did reach the service. Without it, the loop below could pass
    // by looking through an empty list.
    ASSERT_FALSE(host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/folders").arg(v.vault_id)).isEmpty());
    // The name must not appear in clear in the body, the path or the query of any request, so all
    // three are searched.
    for (const vorlen::devservice::DevRequest &request : host.service().requests()) {
        EXPECT_FALSE(request.body.contains("Garden")) << request.path.toStdString();
        EXPECT_FALSE(request.path.contains(QStringLiteral("Garden")));
        EXPECT_FALSE(request.query.contains(QStringLiteral("Garden")));
    }
    // The new folder is found by private search like any other.
    const ipc::RpcResponse found =
        agent->request(QStringLiteral("vault.search"), {{QStringLiteral("query"), QStringLiteral("garden")}});
    ASSERT_TRUE(result_ok(found));
    // Typed in lower case and still found, so the search does not depend on capitals.
    EXPECT_EQ(entry_names(found.result), QStringList{QStringLiteral("Garden plans")});
}

TEST_F(AgentVaultProcessTest, RenamesSealANewNameUnderAHigherGenerationAndShowInTheBrowse)
{
    start_and_sign_in();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(result_ok(open_by_recovery()));
    ASSERT_TRUE(opened_with_names());
    QString report_id;
    QString taxes_id;
    // The seeded vault holds one file and one folder, so the type alone decides which of the two
    // variables receives the id.
    for (const QJsonValue &value : vault_of(agent->snapshot()).value(QStringLiteral("browser")).toObject().value(
             QStringLiteral("entries")).toArray()) {
        const QJsonObject entry = value.toObject();
        (entry.value(QStringLiteral("type")).toString() == QLatin1String("file") ? report_id : taxes_id) =
            entry.value(QStringLiteral("object_id")).toString();
    }
    ASSERT_FALSE(report_id.isEmpty());
    ASSERT_FALSE(taxes_id.isEmpty());
    // Read from the service's own state and not from the agent's listing, so it shows what was
    // really stored. An object the service does not have gives -1.
    const auto generation_of = [&](const QString &object_id) {
        for (const QJsonValue &object : host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray()) {
            if (object.toObject().value(QStringLiteral("id")).toString() == object_id)
                return object.toObject().value(QStringLiteral("metadata_generation")).toInt();
        }
        return -1;
    };
    // Taken before any rename, as the base for the comparison further down.
    const int before = generation_of(report_id);
    const auto mime_hint_of = [](const QJsonObject &result, const QString &object_id) {
        for (const QJsonValue &value : vault_of(result).value(QStringLiteral("browser")).toObject().value(
                 QStringLiteral("entries")).toArray()) {
            if (value.toObject().value(QStringLiteral("object_id")).toString() == object_id)
                return value.toObject().value(QStringLiteral("mime_hint")).toString();
        }
        return QString();
    };
    const QString hint_before = mime_hint_of(agent->snapshot(), report_id);
    // An entry without a hint, or one not listed, gives an empty string. Without this check, the
    // later comparison could hold between two empty strings.
    ASSERT_FALSE(hint_before.isEmpty());
    const auto rename = [&](const QString &object_id, const QString &name) {
        return agent->request(QStringLiteral("vault.renameEntry"),
                              {{QStringLiteral("object_id"), object_id}, {QStringLiteral("new_name"), name}});
    };
    struct Refusal
    {
        QString object_id;
        QString name;
        const char *error;
    };
    // One id that is not in the listing and one blank name for a real entry. Each has to be
    // refused with its own text, and neither may write anything to the service.
    const Refusal refusals[] = {
        {QStringLiteral("not-shown"), QStringLiteral("x"), "Select a Vault item to rename."},
        {report_id, QStringLiteral("   "), "Enter a new name."},
    };
    host.service().clear_requests();
    for (const Refusal &r : refusals) {
        const ipc::RpcResponse refused = rename(r.object_id, r.name);
        EXPECT_FALSE(refused.result.value(QStringLiteral("ok")).toBool()) << r.error;
        EXPECT_EQ(vault_of(refused.result).value(QStringLiteral("error")).toString(), QString::fromLatin1(r.error));
    }
    // Nothing written: the open vault's side panels may still be read meanwhile.
    QStringList written;
    // Collects every request that is not a GET, with its method and path, so that a failure names
    // what was written.
    for (const vorlen::devservice::DevRequest &request : host.service().requests()) {
        if (request.method != "GET")
            written << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
    }
    EXPECT_TRUE(written.isEmpty()) << written.join(QStringLiteral(", ")).toStdString();

    ipc::RpcResponse renamed = rename(report_id, QStringLiteral(" report.final.pdf "));
    ASSERT_TRUE(result_ok(renamed)) << vault_of(renamed.result).value(QStringLiteral("error")).toString().toStdString();
    renamed = rename(taxes_id, QStringLiteral("Tax papers"));
    ASSERT_TRUE(result_ok(renamed)) << vault_of(renamed.result).value(QStringLiteral("error")).toString().toStdString();
    // Checked once, after the second rename: its reply lists the open folder, so it shows both new
    // names. The first was sent with blanks around it, which are gone here.
    EXPECT_EQ(entry_names(renamed.result),
              (QStringList{QStringLiteral("Tax papers"), QStringLiteral("report.final.pdf")}));
    EXPECT_EQ(mime_hint_of(renamed.result, report_id), hint_before) << "the hint of the current metadata stays";
    // A generation below 1 counts as 1, and the rename adds one. A stored 0 and a stored 1 thus
    // both lead to 2, and a stored 4 to 5.
    EXPECT_EQ(generation_of(report_id), std::max(before, 1) + 1);
    // Nothing was cleared since before the refusals, so this covers both renames. It looks for
    // "final" because the word is only in the new name, while "report" was in the old one too.
    for (const vorlen::devservice::DevRequest &request : host.service().requests()) {
        for (const char *name : {"final", "Tax papers"}) {
            EXPECT_FALSE(request.body.contains(name)) << request.path.toStdString();
            EXPECT_FALSE(request.path.contains(QLatin1String(name)));
        }
    }

    // Stored metadata that no longer opens: the decryption's text, nothing sent.
    ASSERT_TRUE(host.service().vault_tamper(v.vault_id, taxes_id, QStringLiteral("metadata")));
    // Browsed again so that the agent picks up the damaged metadata. The browse itself has to
    // succeed although one of its entries can no longer be opened.
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.browse"))));
    host.service().clear_requests();
    const ipc::RpcResponse tampered = rename(taxes_id, QStringLiteral("Other"));
    EXPECT_FALSE(tampered.result.value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(vault_of(tampered.result).value(QStringLiteral("error")).toString().isEmpty());
    // The rename failed before the service was asked for anything on this object, so the damaged
    // metadata was not replaced.
    EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/objects/%2").arg(v.vault_id, taxes_id)).isEmpty());
    // The failing path has to end the busy state too, or the window would be stuck after the
    // error.
    EXPECT_FALSE(vault_of(tampered.result).value(QStringLiteral("action_busy")).toBool());
}

TEST_F(AgentVaultProcessTest, MovesTrashRestoresAndDeleteNowAnswerWithTheOpenFolder)
{
    start_and_sign_in();
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(result_ok(open_by_recovery()));
    ASSERT_TRUE(opened_with_names());
    // Looks a name up in the listing of the open folder and gives an empty string when it is not
    // there.
    const auto id_of = [](const QJsonObject &result, const QString &name) {
        for (const QJsonValue &value : vault_of(result).value(QStringLiteral("browser")).toObject().value(
                 QStringLiteral("entries")).toArray()) {
            if (value.toObject().value(QStringLiteral("name")).toString() == name)
                return value.toObject().value(QStringLiteral("object_id")).toString();
        }
        return QString();
    };
    const auto pending = [](const QJsonObject &result, const QString &name) {
        for (const QJsonValue &value : vault_of(result).value(QStringLiteral("browser")).toObject().value(
                 QStringLiteral("entries")).toArray()) {
            if (value.toObject().value(QStringLiteral("name")).toString() == name)
                return value.toObject().value(QStringLiteral("is_pending_delete")).toBool();
        }
        return false;
    };
    const auto error_of = [](const ipc::RpcResponse &response) {
        return vault_of(response.result).value(QStringLiteral("error")).toString().toStdString();
    };
    const ipc::RpcResponse created = agent->request(QStringLiteral("vault.createFolder"),
                                                    {{QStringLiteral("folder_name"), QStringLiteral("Box")}});
    ASSERT_TRUE(result_ok(created)) << error_of(created);
    const QString box = id_of(created.result, QStringLiteral("Box"));
    // Kept for the trash, the restore and the final delete: the object keeps its id through all of
    // them.
    const QString taxes = id_of(created.result, QStringLiteral("Taxes"));
    ASSERT_FALSE(box.isEmpty());

    const ipc::RpcResponse moved = agent->request(
        QStringLiteral("vault.moveEntries"),
        {{QStringLiteral("object_ids"), QJsonArray{id_of(created.result, QStringLiteral("report.pdf"))}},
         {QStringLiteral("parent_object_id"), box}});
    ASSERT_TRUE(result_ok(moved)) << error_of(moved);
    // The file now lies inside the new folder. The reply still shows the folder that is open, so
    // the file is missing from it, and this is also why only "Box" is left at the end.
    EXPECT_EQ(entry_names(moved.result), (QStringList{QStringLiteral("Box"), QStringLiteral("Taxes")}));

    const ipc::RpcResponse trashed = agent->request(
        QStringLiteral("vault.deleteEntries"), {{QStringLiteral("object_ids"), QJsonArray{taxes}}});
    ASSERT_TRUE(result_ok(trashed)) << error_of(trashed);
    // Without delete_now the entry stays in the listing and is only marked, so the user can still
    // see it and restore it.
    EXPECT_TRUE(pending(trashed.result, QStringLiteral("Taxes")));
    const ipc::RpcResponse restored = agent->request(
        QStringLiteral("vault.restoreEntries"), {{QStringLiteral("object_ids"), QJsonArray{taxes}}});
    ASSERT_TRUE(result_ok(restored)) << error_of(restored);
    EXPECT_FALSE(pending(restored.result, QStringLiteral("Taxes")));

    const ipc::RpcResponse deleted = agent->request(
        QStringLiteral("vault.deleteEntries"),
        {{QStringLiteral("object_ids"), QJsonArray{taxes}}, {QStringLiteral("delete_now"), true}});
    ASSERT_TRUE(result_ok(deleted)) << error_of(deleted);
    // Waits for the reloaded listing. browser_loaded is part of the condition, so a listing that
    // is still being loaded is not compared.
    ASSERT_TRUE(agent->wait_for_snapshot(
        [](const QJsonObject &snapshot) {
            return vault_of(snapshot).value(QStringLiteral("browser_loaded")).toBool()
                   && entry_names(snapshot) == QStringList{QStringLiteral("Box")};
        },
        kWaitMs))
        << "the reload after Delete now no longer lists it";
    // Looks at the service's own objects, since an entry missing from the listing might only be
    // hidden. After delete_now the object itself has to be gone.
    bool left = false;
    for (const QJsonValue &object : host.service().vault_state(v.vault_id).value(QStringLiteral("objects")).toArray())
        left = left || object.toObject().value(QStringLiteral("id")).toString() == taxes;
    EXPECT_FALSE(left);
}

// Works on two vaults of one account: the share link is made in the seeded one, the access code is
// set on the intake vault. Both secrets are then searched for in the log.
TEST_F(AgentVaultProcessTest, ShareLinksAndAVaultIntakeSetUpOverIpcLeaveNoSecretInTheLog)
{
    vorlen::desktop::vault::VaultIntakeSettings initial;
    initial.require_human_verification = false;
    // Seeded before the sign-in, so that the first list contains its workspace.
    auto intake = seed.intake_vault(ada, QStringLiteral("Drop box"), initial, QString());
    ASSERT_TRUE(intake) << seed.last_error().toStdString();
    start_and_sign_in();
    const ipc::RpcResponse listed = agent->request(QStringLiteral("vault.refreshWorkspaces"));
    ASSERT_TRUE(result_ok(listed));
    QString home_workspace;
    QString intake_workspace;
    // The account has two workspaces here. The one whose vault id matches the intake vault is
    // taken as such, and the other has to be the seeded one.
    for (const QJsonValue &w : vault_of(listed.result).value(QStringLiteral("workspaces")).toArray()) {
        const QJsonObject workspace = w.toObject();
        (workspace.value(QStringLiteral("vault_id")).toString() == intake->vault_id ? intake_workspace : home_workspace) =
            workspace.value(QStringLiteral("workspace_id")).toString();
    }
    ASSERT_FALSE(intake_workspace.isEmpty());
    // Selected explicitly, because with two workspaces the test cannot rely on which one the list
    // selects; the report is only in this one.
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.selectWorkspace"),
                                         {{QStringLiteral("workspace_id"), home_workspace}})));
    ASSERT_TRUE(result_ok(open_by_recovery()));
    ASSERT_TRUE(opened_with_names());
    QString report_id;
    for (const QJsonValue &value : vault_of(agent->snapshot()).value(QStringLiteral("browser")).toObject().value(
             QStringLiteral("entries")).toArray()) {
        if (value.toObject().value(QStringLiteral("name")).toString() == QLatin1String("report.pdf"))
            report_id = value.toObject().value(QStringLiteral("object_id")).toString();
    }
    const ipc::RpcResponse created =
        agent->request(QStringLiteral("vault.createShareLink"), {{QStringLiteral("object_id"), report_id}});
    ASSERT_TRUE(result_ok(created)) << vault_of(created.result).value(QStringLiteral("error")).toString().toStdString();
    const QJsonArray links = vault_of(created.result).value(QStringLiteral("share_links")).toArray();
    ASSERT_EQ(links.size(), 1);
    const QString link_id = links.first().toObject().value(QStringLiteral("id")).toString();
    // The address is fetched by the link's id in a request of its own. Its error and share_url
    // stand at the top of the result and not under the vault.
    const ipc::RpcResponse resolved =
        agent->request(QStringLiteral("vault.resolveShareLink"), {{QStringLiteral("share_link_id"), link_id}});
    ASSERT_TRUE(result_ok(resolved)) << resolved.result.value(QStringLiteral("error")).toString().toStdString();
    const QString url = resolved.result.value(QStringLiteral("share_url")).toString();
    EXPECT_TRUE(url.contains(QStringLiteral("/vault-share/"))) << url.toStdString();
    // Takes everything after the marker. An address without the marker gives an empty string,
    // which the length check below turns into a failure.
    const QString fragment = url.section(QStringLiteral("#k="), 1);
    // The log is searched for it below: an empty one would be found anywhere.
    ASSERT_EQ(fragment.size(), 43);

    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.selectWorkspace"),
                                         {{QStringLiteral("workspace_id"), intake_workspace}})));
    // The settings are loaded for the newly selected vault before they are changed.
    ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.refreshSettings"))));
    const ipc::RpcResponse saved = agent->request(
        QStringLiteral("vault.saveSettings"),
        {{QStringLiteral("display_name"), QStringLiteral("Drop box")},
         {QStringLiteral("require_access_code"), true},
         {QStringLiteral("require_human_verification"), false},
         {QStringLiteral("access_code"), QStringLiteral("meadow-42")}});
    ASSERT_TRUE(result_ok(saved)) << vault_of(saved.result).value(QStringLiteral("admin_error")).toString().toStdString();
    // Turns the whole reply into text and searches it, so the access code is caught in whatever
    // field it might come back.
    EXPECT_FALSE(QJsonDocument(saved.result).toJson().contains("meadow-42"));

    // A change the service holds is out when the agent is asked to quit.
    vorlen::devservice::DevFault stall;
    stall.stall = true;
    // Queued after the load and the save above were answered, so that it holds the next settings
    // request and not one of those.
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/%1/settings").arg(intake->vault_id), stall);
    agent->send(QStringLiteral("vault.saveSettings"), {{QStringLiteral("display_name"), QStringLiteral("Held")}});
    // The requests were not cleared in this test, so the count includes the settings requests made
    // earlier for this vault.
    ASSERT_TRUE(agent->wait_for(
        [&] { return host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/settings").arg(intake->vault_id)).size() >= 3; },
        kWaitMs));
    QString error;
    // Stopped before the log is read, so lines written while quitting with a held change are
    // searched as well.
    EXPECT_TRUE(agent->stop(&error)) << error.toStdString() << log_tail();

    QFile log(agent->fixture().log_file());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // The access code and the link's key part are known only in this test, so TearDown cannot look
    // for them.
    for (const QString &secret : {QStringLiteral("meadow-42"), fragment, QStringLiteral("report.pdf")})
        EXPECT_FALSE(text.contains(secret.toUtf8())) << secret.toStdString();
}

} // namespace agent_vault_process_test
