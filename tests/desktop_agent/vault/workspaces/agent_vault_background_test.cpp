// The background unlock from a remembered password, the per-workspace key cache and the open's
// Vault Sync context.
#include "../agent_vault_test_support.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_crypto.h"

namespace vorlen::desktop::agent_detail::agent_vault_background_test {

using devservice::DevFault;
using vault_testing::VaultAgent;
using vault_testing::names_of_entries;
using vault_testing::remembered_key;

// Vault Sync's side of the bootstrap as the activation sees it: the retry is armed and fired by
// hand, and the roots it starts are counted.
class ManualBootstrapScheduler final : public AgentVaultWorkspaceActivationSyncObserver
{
public:
    // Returns the counter after the increment, so the first token is 1 and the newest token is the
    // only one context_is_current() accepts: after a second call 2 passes and 1 does not.
    std::uint64_t begin_context_transition() override { return ++transitions; }
    bool context_is_current(std::uint64_t token) const override { return token == transitions; }
    void prepare_for_workspace_activation(const vault::VaultWorkspace &) override {}
    void complete_workspace_activation(const vault::VaultWorkspace &, bool) override {}
    // Only the armed flag falls; armed_delay_ms keeps the last delay asked for, so read it
    // together with armed.
    void stop_for_lock() override { armed = false; }
    // Starts no timer. A second call while armed just overwrites the delay, so at most one retry
    // is pending at a time.
    void schedule_bootstrap(int delay_ms) override
    {
        armed = true;
        armed_delay_ms = delay_ms;
    }
    // Tells the caller whether a retry was pending and drops it in the same step; a second call in
    // a row returns false.
    bool cancel_bootstrap() override { return std::exchange(armed, false); }
    // The counter goes up once per call whatever the return value says, so roots_started is the
    // number of times the roots were started, not the number of roots.
    int seed_startup_roots() override
    {
        ++roots_started;
        return 1;
    }
    bool run_next_root(bool) override { return true; }
    void schedule_poll(int) override {}

    // The retry's time has come: the engine hands it to the activation as "retry".
    void fire(AgentVaultWorkspaceActivationService &activation)
    {
        // Disarms before making the request. If the activation arms a new retry from inside that
        // call, the new one stays set; clearing the flag afterwards would lose it. With nothing
        // armed this does nothing.
        if (std::exchange(armed, false))
            activation.request_background_sync_bootstrap(QStringLiteral("retry"));
    }

    std::uint64_t transitions = 0;
    bool armed = false;
    // -1 means that no retry was ever scheduled, which a real delay of 0 could not express.
    int armed_delay_ms = -1;
    int roots_started = 0;
};

// The service, the account, the secret store and the agent factory used below come from the base
// fixture. The helpers here only count recorded requests and prepare a profile with a remembered
// password.
class AgentVaultBackgroundTest : public vault_testing::SeededVaultTest
{
protected:
    // Counts since the last clear_requests(), so a test clears the log just before the step it
    // wants to measure.
    int list_requests()
    {
        return static_cast<int>(host.service().requests_to(QStringLiteral("/api/v1/vault/list")).size());
    }

    // Matches by path ending, so it adds up the key material unlock at /vault/unlock and any other
    // path that ends in /unlock. A full open can therefore count more than one; a test that wants
    // the key material alone has to match the longer ending.
    int unlock_requests()
    {
        int count = 0;
        for (const devservice::DevRequest &request : host.service().requests()) {
            if (request.path.endsWith(QLatin1String("/unlock")))
                ++count;
        }
        return count;
    }

    // A first profile that unlocked once with the password remembered.
    void remember_password()
    {
        // The handle is local to this helper. A later agent() call with the same profile name
        // starts from what was stored, not from this agent's memory. The helper returns void
        // because the ASSERT macros leave through a bare return.
        auto first = agent(QStringLiteral("profile"));
        ASSERT_TRUE(VaultAgent::ok(first->call(QStringLiteral("vault.refreshWorkspaces"))));
        ASSERT_TRUE(first->settle());
        ASSERT_TRUE(VaultAgent::ok(first->call(
            QStringLiteral("vault.unlock"),
            QJsonObject{{QStringLiteral("secret"), ada.password}, {QStringLiteral("remember_password"), true}})));
        ASSERT_TRUE(first->settle());
        // Guards the starting point of the callers: without a stored password, a test that expects
        // no unlock would pass for the wrong reason.
        ASSERT_EQ(secrets->value(remembered_key()), ada.password);
    }
};

TEST_F(AgentVaultBackgroundTest, RestartedAgentUnlocksFromTheRememberedPasswordAndOpensItsWorkspace)
{
    remember_password();
    // The same profile started again: nothing asked of it but the session's bootstrap.
    auto again = agent(QStringLiteral("profile"));
    again->activation().request_background_sync_bootstrap(QStringLiteral("session-restore"));
    // The request returns before the work is done. browser_loaded is waited for rather than the
    // key material flag, so that the entries can be read right after; 30000 ms is only the upper
    // limit.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return again->state().browser_loaded; }, 30000));
    EXPECT_TRUE(again->state().key_material_unlocked);
    EXPECT_TRUE(again->state().unlocked);
    EXPECT_EQ(names_of_entries(again->state()), (QStringList{QStringLiteral("Taxes"), QStringLiteral("report.pdf")}));
    EXPECT_EQ(again->state().key_material_unlock_method, QStringLiteral("passphrase"));

    // A lock forbids the background unlock until the next interactive unlock.
    ASSERT_TRUE(VaultAgent::ok(again->call(QStringLiteral("vault.lock"))));
    // Locking also removes the stored password.
    EXPECT_FALSE(secrets->value(remembered_key()).has_value());
    // Put back by hand so that a missing password cannot explain the result: with it present, only
    // the ban set by the lock can keep the unlock from running.
    secrets->put(remembered_key(), ada.password);
    host.service().clear_requests();
    again->activation().request_background_sync_bootstrap(QStringLiteral("session-keepalive"));
    // Something that must not happen cannot be waited for, so the agent is run until idle and the
    // state is read then.
    ASSERT_TRUE(again->settle());
    EXPECT_FALSE(again->state().key_material_unlocked);
    EXPECT_EQ(unlock_requests(), 0);
}

TEST_F(AgentVaultBackgroundTest, ARememberedPasswordThatNoLongerOpensIsRemovedOnce)
{
    remember_password();
    // The password was changed elsewhere.
    const vault::VaultUserKeyMaterialCreateResult changed = vault::create_user_key_material(
        QStringLiteral("another password"), QStringLiteral("another recovery phrase words"));
    ASSERT_TRUE(changed.ok);
    // Replaces the account's key material on the service while the secret store still holds the
    // old password. The new wrapped keys were made from another password, so the remembered one
    // can no longer unwrap them.
    ASSERT_EQ(seed.control(QStringLiteral("/__dev/vault/user-key-material"),
                           QJsonObject{{QStringLiteral("username"), ada.username},
                                       {QStringLiteral("umk_salt_b64"), changed.umk_salt_b64},
                                       {QStringLiteral("wrapped_umk_b64"), changed.wrapped_umk_b64},
                                       {QStringLiteral("wrapped_recovery_umk_b64"), changed.wrapped_recovery_umk_b64},
                                       {QStringLiteral("wrapped_access_private_key_b64"),
                                        changed.wrapped_access_private_key_b64},
                                       {QStringLiteral("access_public_key_b64"), changed.access_public_key_b64}}),
              200);
    auto again = agent(QStringLiteral("profile"));
    host.service().clear_requests();
    again->activation().request_background_sync_bootstrap(QStringLiteral("sign-in"));
    // The removal of the stored password is the visible end of the failed attempt; the browser
    // never loads on this path, so waiting for it would run into the time limit.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !secrets->value(remembered_key()).has_value(); },
                                             30000));
    ASSERT_TRUE(again->settle());
    EXPECT_FALSE(again->state().key_material_unlocked);
    // Exactly one: the failed attempt was neither repeated nor followed by a further unlock call.
    EXPECT_EQ(unlock_requests(), 1);
    // The next bootstrap finds nothing to try.
    again->activation().request_background_sync_bootstrap(QStringLiteral("retry"));
    ASSERT_TRUE(again->settle());
    // The log was not cleared in between, so a total that is still 1 means the second bootstrap
    // sent no unlock.
    EXPECT_EQ(unlock_requests(), 1);
}

TEST_F(AgentVaultBackgroundTest, BootstrapWaitsWhileBackgroundWorkIsNotAllowedAndAfterSignOut)
{
    remember_password();
    auto again = agent(QStringLiteral("profile"));
    host.service().clear_requests();
    // Two conditions are tried in turn: signed in but not allowed, then allowed but signed out.
    again->background_allowed = false;
    again->activation().request_background_sync_bootstrap(QStringLiteral("sign-in"));
    // The sign-out comes before the permission returns, so there is no moment at which the first,
    // deferred bootstrap would find both conditions met.
    again->session().signed_in = false;
    again->background_allowed = true;
    again->activation().request_background_sync_bootstrap(QStringLiteral("sign-in"));
    ASSERT_TRUE(again->settle());
    // Counts every request, not just unlocks: a bootstrap that is held back must not even list the
    // workspaces.
    EXPECT_EQ(host.service().requests().size(), 0);
    EXPECT_FALSE(again->state().key_material_unlocked);
}

TEST_F(AgentVaultBackgroundTest, ARestoreBootstrapDeferredByARequestInFlightStillOpensTheWorkspace)
{
    remember_password();
    auto again = agent(QStringLiteral("profile"));
    host.service().clear_requests();
    // The restored session's one bootstrap lands while the window's first request is served.
    again->background_allowed = false;
    again->activation().request_background_sync_bootstrap(QStringLiteral("session-restore"));
    // The deferral is still pending here and settling must succeed all the same; the two checks
    // below show that nothing was unlocked meanwhile.
    ASSERT_TRUE(again->settle());
    EXPECT_EQ(unlock_requests(), 0);
    EXPECT_FALSE(again->state().key_material_unlocked);
    // Nothing asks again: the request that ends is the only event.
    again->background_allowed = true;
    ASSERT_TRUE(vf::test_support::wait_until([&] { return again->state().browser_loaded; }, 30000));
    EXPECT_TRUE(again->state().key_material_unlocked);
    ASSERT_TRUE(again->settle());
    // One remembered-password unlock: the retry ran once, not on every deferral.
    int material_requests = 0;
    // Uses the longer ending on purpose. Opening the workspace may send an unlock of its own,
    // which unlock_requests() would count as well and so hide whether the password was tried
    // twice.
    for (const devservice::DevRequest &request : host.service().requests())
        material_requests += request.path.endsWith(QLatin1String("/vault/unlock")) ? 1 : 0;
    EXPECT_EQ(material_requests, 1);
}

// A sign-in's bootstrap put off while requests were in flight arms a retry. An unlock by hand
// meanwhile started the roots itself, and the retry still came a second later, listed the
// workspaces and started the roots again. A bootstrap that begins after the retry was armed
// takes its place; one that never began leaves it, and with nothing else the retry runs.
TEST_F(AgentVaultBackgroundTest, ABootstrapThatBeganAfterADeferralTakesThePlaceOfItsRetry)
{
    struct Case
    {
        const char *name;
        // The retry is armed by a wake, not by the sign-in's deferral.
        bool wake;
        // The vault is unlocked by hand while the retry is due, and its bootstrap asked for.
        bool unlock_by_hand;
        // A pass of Vault Sync runs when that bootstrap is asked for, so it never begins.
        bool pass_running;
        // Read before the retry is fired; after it has been fired the flag must be false in all
        // four cases.
        bool retry_still_armed;
        // Bootstraps that started the roots, and workspace lists, once the retry's time came.
        int roots_started;
        // Counts only lists sent after the log is cleared, just before firing, whereas
        // roots_started runs from the start of the case and includes a start made by the unlock's
        // bootstrap.
        int lists;
    };
    // Traced: in the second case the unlock's bootstrap starts the roots and cancels the retry, so
    // firing does nothing and the result is 1 and 0. In the third it never begins, so the retry
    // does the work: 1 and 1. In the fourth both run: the unlock's bootstrap starts the roots
    // once, the retry lists and starts them again, giving 2 and 1.
    const Case cases[] = {
        // First: only this one unlocks from the remembered password, which the unlocks by
        // hand below do not keep.
        {"nothing else", false, false, false, true, 1, 1},
        {"an unlock by hand", false, true, false, false, 1, 0},
        {"an unlock by hand that met a pass", false, true, true, true, 1, 1},
        // A wake's bootstrap lists the workspaces, which the unlock's does not: it still comes.
        {"an unlock by hand after a wake", true, true, false, true, 2, 1},
    };
    // Runs once for the whole table. The cases share one profile and one secret store, so what a
    // case leaves behind is seen by the next and their order matters.
    remember_password();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto a = agent(QStringLiteral("profile"));
        ManualBootstrapScheduler scheduler;
        a->activation().set_sync_observer(&scheduler);
        ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
        ASSERT_TRUE(a->settle());

        if (c.wake) {
            // Armed on the scheduler directly, so the activation has no deferral of its own on
            // record and its later bootstrap must leave this retry alone. Background work stays
            // allowed in this branch.
            scheduler.schedule_bootstrap(0);
        } else {
            a->background_allowed = false;
            a->activation().request_background_sync_bootstrap(QStringLiteral("sign-in"));
            // The activation's own choice of delay. Nothing here waits for it, since the test
            // fires the retry itself.
            EXPECT_EQ(scheduler.armed_delay_ms, 25);
        }
        ASSERT_TRUE(scheduler.armed);
        if (c.unlock_by_hand) {
            ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.unlock"),
                                               QJsonObject{{QStringLiteral("secret"), ada.password}})));
            ASSERT_TRUE(a->settle());
            ASSERT_TRUE(a->state().unlocked);
            // Set only around the request, because whether a bootstrap begins is decided inside
            // that call. Left set, it would also hold up the retry fired below.
            a->state().sync.pass_running = c.pass_running;
            // Background work is still not allowed in the sign-in cases, yet the second case
            // expects the retry to be gone right after this call: a bootstrap for a vault that is
            // already unlocked is not put off by that flag.
            a->activation().request_background_sync_bootstrap(QStringLiteral("unlock"));
            a->state().sync.pass_running = false;
        }
        EXPECT_EQ(scheduler.armed, c.retry_still_armed);

        a->background_allowed = true;
        // Drops the requests of the refresh and of the unlock by hand, so that the list count
        // covers only what the retry causes.
        host.service().clear_requests();
        scheduler.fire(a->activation());
        // Waits for at least the expected number, then settles, and only then compares for
        // equality. A surplus start thus has time to show up instead of being missed.
        ASSERT_TRUE(
            vf::test_support::wait_until([&] { return scheduler.roots_started >= c.roots_started; }, 30000));
        ASSERT_TRUE(a->settle());
        EXPECT_TRUE(a->state().browser_loaded);
        EXPECT_EQ(scheduler.roots_started, c.roots_started);
        EXPECT_EQ(list_requests(), c.lists);
        // A retry that ran must not have armed another.
        EXPECT_FALSE(scheduler.armed);
        // The scheduler is declared after the agent and so is destroyed first. Detaching it here
        // keeps the activation from holding a pointer to a dead observer while the agent shuts
        // down.
        a->activation().set_sync_observer(nullptr);
    }
}

TEST_F(AgentVaultBackgroundTest, KeyCacheAnswersWithoutARequestAndRefusesLockedMaterial)
{
    auto a = agent(QStringLiteral("cache"));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(a->settle());
    const QString id = a->state().selected_workspace_id;
    QString error;
    // The workspace is listed but the vault is still locked: the lookup gives no key and names the
    // lock as the reason.
    EXPECT_FALSE(a->activation().workspace_key_context_for_id(id, &error).has_value());
    EXPECT_EQ(error, QStringLiteral("Unlock key material before syncing this Vault."));
    // Still locked, yet the message differs: the id is looked up before the lock is considered, so
    // an unknown workspace is not reported as a locked one.
    EXPECT_FALSE(a->activation().workspace_key_context_for_id(QStringLiteral("unknown"), &error));
    EXPECT_EQ(error, QStringLiteral("Sign in to the matching workspace before resuming this transfer."));

    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.unlock"),
                                       QJsonObject{{QStringLiteral("secret"), ada.password}})));
    ASSERT_TRUE(a->settle());
    // The unlock by hand has already opened the selected workspace and filled the cache; clearing
    // now makes the zero below speak for the lookup alone.
    host.service().clear_requests();
    std::optional<AgentVaultWorkspaceKeyContext> cached = a->activation().workspace_key_context_for_id(id, &error);
    ASSERT_TRUE(cached.has_value()) << error.toStdString();
    EXPECT_EQ(cached->vault_key, v.root_dir_key);
    EXPECT_FALSE(cached->restricted);
    EXPECT_EQ(host.service().requests().size(), 0);

    // An entry that no longer matches the listed workspace is not used, and a fresh unlock
    // replaces it.
    a->state().workspace_key_contexts[id].vault_id = QStringLiteral("another vault");
    // The same call still answers in place, but the mismatched entry costs one unlock request,
    // counted below.
    cached = a->activation().workspace_key_context_for_id(id, &error);
    ASSERT_TRUE(cached.has_value()) << error.toStdString();
    EXPECT_EQ(cached->vault_id, v.vault_id);
    // The stored entry is checked besides the returned one: if only the result were right, the
    // next lookup would have to ask the service again.
    EXPECT_EQ(a->state().workspace_key_contexts.value(id).vault_id, v.vault_id);
    EXPECT_EQ(unlock_requests(), 1);
}

TEST_F(AgentVaultBackgroundTest, OpenShowsTheStoredSyncRootItsReviewAndThePlan)
{
    // Set before the agent is created, so its first refresh already meets this plan.
    host.service().set_entitlements(QString(), QJsonObject{{QStringLiteral("vault_sync_enabled"), true},
                                                           {QStringLiteral("plan"), QStringLiteral("pro")}});
    auto a = agent(QStringLiteral("sync"));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(a->settle());
    const QString workspace_id = a->state().selected_workspace_id;
    EXPECT_TRUE(a->state().sync.entitlements.loaded);
    // The plan allows syncing but no root is stored yet, so the status asks for a folder.
    EXPECT_EQ(a->state().sync.status_text, QStringLiteral("Choose a local folder to sync this Vault"));

    // A second connection to the agent's own state store. The agent is not told of these writes,
    // so they can show up only because an open reads the store again.
    SqliteDesktopStateStore store(a->session().state_store_path);
    QString error;
    ASSERT_TRUE(store.open(&error)) << error.toStdString();
    DesktopVaultSyncRoot root;
    // The id stays the same throughout, so each save updates this one root; it is also part of the
    // name of the setting that holds the review.
    root.sync_root_id = QStringLiteral("root-1");
    root.workspace_id = workspace_id;
    root.vault_id = v.vault_id;
    root.local_path = dir.filePath(QStringLiteral("synced"));
    const QString review = QStringLiteral(
        "{\"sync_root_id\":\"root-1\",\"workspace_id\":\"%1\",\"fingerprint\":\"fp\","
        "\"reason\":\"%2\"}");
    struct Case
    {
        bool enabled;
        bool paused;
        std::int64_t last_scan_at;
        const char *reason;
        const char *status;
        bool event;
    };
    // The rows fix the precedence of the status: disabled comes first, then paused, then whether a
    // scan was recorded. The third row has a nonzero last_scan_at and still reads as paused. The
    // event depends on the reason alone, so a paused or disabled root still shows its review,
    // while an unrecognised reason gives none.
    const Case cases[] = {
        {true, false, 0, "empty-tracked-local-scan", "Vault Sync is enabled", true},
        {true, false, 1700000000, "other-reason", "Last sync completed", false},
        {true, true, 1700000000, "empty-tracked-local-scan", "Vault Sync is paused", true},
        {false, false, 0, "empty-tracked-local-scan", "Vault Sync is disabled", true},
    };
    for (const Case &c : cases) {
        root.enabled = c.enabled;
        root.paused = c.paused;
        root.last_scan_at = c.last_scan_at;
        ASSERT_TRUE(store.save_vault_sync_root(root, &error)) << error.toStdString();
        // The two-argument arg() fills both markers in one pass, so text in the workspace id can
        // never be taken for the second marker.
        ASSERT_TRUE(store.set_setting(QStringLiteral("vault_sync.safety.pending.root-1.v1"),
                                      review.arg(workspace_id, QString::fromLatin1(c.reason)), &error));
        // Empty until the callback runs, which tells an open that has not finished from one that
        // finished with false. The callback writes to this local by reference, so the wait has to
        // come before the end of the scope.
        std::optional<bool> opened;
        a->activation().schedule_active_workspace_open([&](bool ok) { opened = ok; });
        ASSERT_TRUE(vf::test_support::wait_until([&] { return opened.has_value(); }, 30000));
        EXPECT_TRUE(*opened);
        const AgentVaultSyncState &sync = a->state().sync;
        ASSERT_TRUE(sync.root.has_value()) << c.status;
        EXPECT_EQ(sync.status_text, QString::fromLatin1(c.status));
        EXPECT_EQ(sync.safety_event.has_value(), c.event) << c.status;
        EXPECT_TRUE(sync.entitlements.loaded);
        EXPECT_TRUE(sync.entitlements.vault_sync_enabled);
    }

    // A plan that cannot be loaded shows our sentence, never the service's.
    DevFault fault;
    fault.status = 500;
    fault.body = R"({"error":"internal","message":"devservice: plans are down"})";
    host.service().queue_fault(QStringLiteral("/api/v1/get-user-entitlements"), fault);
    std::optional<bool> opened;
    a->activation().schedule_active_workspace_open([&](bool ok) { opened = ok; });
    // The open must still report back when the plan fails to load. Only the fact that it did is
    // needed here, so the value is not checked.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return opened.has_value(); }, 30000));
    EXPECT_EQ(a->state().sync.context_error, QStringLiteral("Could not verify Vault Sync availability."));
    // The opens above had loaded the plan; a failed load takes that back rather than keeping the
    // earlier answer.
    EXPECT_FALSE(a->state().sync.entitlements.loaded);
    // The same sentence is also kept under the workspace's id.
    EXPECT_EQ(a->state().sync.entitlement_errors_by_workspace.value(workspace_id),
              QStringLiteral("Could not verify Vault Sync availability."));
}

TEST_F(AgentVaultBackgroundTest, OpenReadsTheFourVaultSyncSettingsLeniently)
{
    auto a = agent(QStringLiteral("sync-settings"));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(a->settle());
    SqliteDesktopStateStore store(a->session().state_store_path);
    QString error;
    ASSERT_TRUE(store.open(&error)) << error.toStdString();
    // The order is part of the test: stored[i] is written under keys[i], and the four expected
    // fields follow the same order.
    const QString keys[] = {QStringLiteral("app.vault_sync.pause_on_empty_scan.v1"),
                            QStringLiteral("app.vault_sync.restore_local_deletes.v1"),
                            QStringLiteral("app.vault_sync.trash.auto_prune.v1"),
                            QStringLiteral("app.vault_sync.trash.retention_days.v1")};
    struct Case
    {
        const char *name;
        // Null: no row.
        const char *stored[4];
        bool pause_on_empty_scan;
        bool restore_local_deletes;
        bool auto_prune;
        int retention_days;
    };
    // A value that cannot be read falls back to the default of the first row: "maybe" leaves the
    // pause on, and "2.5" is not rounded but gives 14 days. A whole number outside the range is
    // moved to its nearest end instead: 5000 becomes 3650 and -5 becomes 0.
    const Case cases[] = {
        {"nothing stored", {nullptr, nullptr, nullptr, nullptr}, true, false, true, 14},
        {"as written", {"false", "true", "false", "30"}, false, true, false, 30},
        {"any case, padded", {" OFF ", "Yes", "0", " 7 "}, false, true, false, 7},
        {"unreadable", {"maybe", "2", "", "2.5"}, true, false, true, 14},
        {"out of range", {"1", "no", "on", "5000"}, true, false, true, 3650},
        {"negative", {"true", "false", "true", "-5"}, true, false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes or removes all four rows, so no value from the case before it can carry
        // over.
        for (int i = 0; i < 4; ++i) {
            if (c.stored[i])
                ASSERT_TRUE(store.set_setting(keys[i], QString::fromUtf8(c.stored[i]), &error));
            else
                ASSERT_TRUE(store.remove_setting(keys[i], &error));
        }
        std::optional<bool> opened;
        // The settings are read as part of an open, so each case needs a new one before its values
        // appear in the state.
        a->activation().schedule_active_workspace_open([&](bool ok) { opened = ok; });
        ASSERT_TRUE(vf::test_support::wait_until([&] { return opened.has_value(); }, 30000));
        EXPECT_TRUE(*opened);
        const AgentVaultSyncState &sync = a->state().sync;
        EXPECT_EQ(sync.pause_on_empty_scan, c.pause_on_empty_scan);
        EXPECT_EQ(sync.restore_local_deletes, c.restore_local_deletes);
        EXPECT_EQ(sync.trash_auto_prune_enabled, c.auto_prune);
        EXPECT_EQ(sync.trash_retention_days, c.retention_days);
    }
}

} // namespace vorlen::desktop::agent_detail::agent_vault_background_test
