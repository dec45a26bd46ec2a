/*
 * Checks how the controller asks the agent for vault data and what it shows while answers are
 * awaited, refused, late or lost. Most tests script an agent method to hold its answer, start the
 * controller, publish a snapshot, call the controller and then compare its state with the requests
 * the agent saw. Refreshes pass through a throttle and, while another vault request runs, through
 * a queue that is flushed as one merged request. Workspace switches and navigation show their
 * effect at once and are confirmed, rolled back or dropped later, so request ids decide which
 * answers still count. Held answers let a test fix the order in which those events happen.
 */
#include "desktop_app_controller_vault_fixture.h"

#include "desktop_app/models/vault_workspace_list_model.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"

#include <QSet>

namespace desktop_app_controller_vault_refresh_test {

using namespace vault_test_support;
using vf::test_support::wait_until;
using Answer = ScriptedAgentServer::Answer;

// Keeps the order on the wire, so callers can compare lists exactly. A missing or non-array
// "domains" value reads as an empty list.
QStringList domains_of(const ScriptedAgentServer::Request &request)
{
    QStringList out;
    for (const QJsonValue &value : request.params.value(QStringLiteral("domains")).toArray())
        out.append(value.toString());
    return out;
}

class VaultRefreshFixture : public VaultFixture
{
protected:
    // Goes through vault_requests(), so a call waits for the link to deliver everything sent
    // before it and an unexpected refresh cannot slip past the count.
    QList<ScriptedAgentServer::Request> refreshes()
    {
        QList<ScriptedAgentServer::Request> out;
        for (const auto &request : vault_requests())
            if (request.method == QLatin1String("vault.refresh"))
                out.append(request);
        return out;
    }
};

TEST_F(VaultRefreshFixture, PanelsAndDomainsNormaliseAndTheThrottleHoldsThirtySeconds)
{
    start();
    publish(vault_section());
    // The panel name is trimmed and lower-cased before use. Each call is settled before the next,
    // because a refresh made while another is running would be queued and merged, and the count of
    // five below would not hold.
    ASSERT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("  Settings "), false));
    EXPECT_EQ(access_->vault_panel(), "settings");
    ASSERT_TRUE(settle());
    // An unknown panel name falls back to the browser panel instead of being refused.
    ASSERT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("unknown"), false));
    EXPECT_EQ(access_->vault_panel(), "browser");
    ASSERT_TRUE(settle());
    ASSERT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("links"), false));
    ASSERT_TRUE(settle());
    // One millisecond short of the window, the call still returns true but sends nothing. After
    // one more millisecond the age is 30000 and the same call goes out.
    now_ += 29999;
    EXPECT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("links"), false)) << "throttled";
    ASSERT_TRUE(settle());
    now_ += 1;
    ASSERT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("links"), false));
    ASSERT_TRUE(settle());
    // No time has passed since the last links refresh, so it is the force flag alone that gets
    // this one past the throttle.
    ASSERT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("links"), true)) << "forced";
    ASSERT_TRUE(settle());
    const auto sent = refreshes();
    // Settings, browser, links, links after the full window and forced links make five; the
    // throttled call leaves no request.
    ASSERT_EQ(sent.size(), 5);
    EXPECT_EQ(domains_of(sent[0]), (QStringList { "settings", "sync_trash" }));
    EXPECT_EQ(sent[0].params.value(QStringLiteral("reason")).toString(), "panel");
    // The default of true makes a missing key fail here, so the agent must receive an explicit
    // false.
    EXPECT_FALSE(sent[0].params.value(QStringLiteral("force")).toBool(true));
    EXPECT_EQ(domains_of(sent[1]), QStringList { "browser" });
    EXPECT_EQ(domains_of(sent[2]), QStringList { "links" });
    EXPECT_EQ(domains_of(sent[3]), QStringList { "links" });
    EXPECT_EQ(sent[4].params.value(QStringLiteral("reason")).toString(), "manual");
    EXPECT_TRUE(sent[4].params.value(QStringLiteral("force")).toBool());
    EXPECT_EQ(sent[0].params.keys(), (QStringList { "domains", "force", "reason" }));

    // Another workspace has keys of its own.
    publish(with(vault_section(), QStringLiteral("selected_workspace_id"), QStringLiteral("w2")));
    // The clock has not moved since the last links refresh of w1, so a sixth request proves that
    // the throttle counts per workspace as well as per domain.
    ASSERT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("links"), false));
    ASSERT_TRUE(settle());
    EXPECT_EQ(refreshes().size(), 6);

    // The settings panel refresh is the manual one of the main button too.
    ASSERT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("settings"), false));
    ASSERT_TRUE(settle());
    // This follows an unforced settings refresh at the same clock value and is still sent. Its
    // list starts with workspaces and browser and adds the domains of the panel opened last, here
    // settings.
    ASSERT_TRUE(controller_->vaultRefresh());
    ASSERT_TRUE(settle());
    const auto all = refreshes();
    EXPECT_EQ(domains_of(all.last()),
        (QStringList { "workspaces", "browser", "settings", "sync_trash" }));
    EXPECT_EQ(all.last().params.value(QStringLiteral("reason")).toString(), "manual");
}

TEST_F(VaultRefreshFixture, DomainListsNormaliseAndOneStaleDomainSendsTheList)
{
    start();
    struct Case
    {
        QStringList in;
        QStringList out;
    };
    // Names are trimmed and lower-cased, then unknown, blank and repeated ones are dropped while
    // the given order is kept. When nothing remains, as for "bogus" alone or an empty list, the
    // default pair of workspaces and browser is used.
    const std::vector<Case> cases = {
        { { " Browser", "browser", "bogus", "" }, { "browser" } },
        { { "bogus" }, { "workspaces", "browser" } },
        { {}, { "workspaces", "browser" } },
        { { "LINKS", " activity ", "vault_intake", "sync_trash", "settings", "workspaces" },
            { "links", "activity", "vault_intake", "sync_trash", "settings", "workspaces" } },
    };
    for (const Case &c : cases)
        EXPECT_EQ(access_->normalized_vault_domains(c.in), c.out) << c.in.join(',').toStdString();
    EXPECT_TRUE(access_->vault_domains_throttled({}, now_)) << "an empty list is throttled";
    // A forced refresh also records its time, so it opens the window that the checks below measure
    // from now_.
    ASSERT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("links"), true));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(access_->vault_domains_throttled({ "links" }, now_ + 29999));
    EXPECT_FALSE(access_->vault_domains_throttled({ "links" }, now_ + 30000));
    // Links was requested a moment ago, but activity never was. The list counts as throttled just
    // when all its domains are, so a mixed list is sent whole.
    EXPECT_FALSE(access_->vault_domains_throttled({ "links", "activity" }, now_ + 1))
        << "one never-requested domain sends the whole list";
}

// The unlock is held by the agent, so two panel refreshes made meanwhile have to wait. They must
// go out as one request once the unlock is answered.
TEST_F(VaultRefreshFixture, RefreshesWaitBehindARunningVaultRequestAndFlushOnce)
{
    server_->script(QStringLiteral("vault.unlock"), Answer::held());
    start();
    publish(vault_section());
    ASSERT_TRUE(controller_->vaultUnlockKeyMaterial(
        QStringLiteral(" "), QStringLiteral("passphrase"), false));
    // Waits until the agent really holds the unlock, since its id is needed to complete it later.
    ASSERT_TRUE(wait_until([&] { return !server_->held_ids().isEmpty(); }));
    // A queued refresh returns true just like a sent one. The loading flags rise when the request
    // goes out, not when it is queued, which is why the links are not yet loading below.
    EXPECT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("activity"), false));
    EXPECT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("links"), true));
    EXPECT_TRUE(refreshes().isEmpty());
    EXPECT_FALSE(controller_->vaultShareLinksLoading());
    // The secret reaches the agent untrimmed: a single space is a valid password, and altering it
    // could make a correct password fail.
    EXPECT_EQ(vault_requests().first().params.value(QStringLiteral("secret")).toString(), " ");

    ASSERT_TRUE(server_->complete(server_->held_ids().first(), Answer::success()));
    ASSERT_TRUE(wait_until([&] { return refreshes().size() == 1; }));
    const auto sent = refreshes().first();
    const QStringList domains = domains_of(sent);
    // Compared as sets, since the order of merged domains is not part of the rule.
    EXPECT_EQ(
        QSet<QString>(domains.begin(), domains.end()), (QSet<QString> { "activity", "links" }));
    // The activity refresh was unforced and the links one forced. One forced member makes the
    // merged request forced with the reason "manual", so the user's explicit refresh is not
    // weakened by what it was queued with.
    EXPECT_EQ(sent.params.value(QStringLiteral("reason")).toString(), "manual");
    EXPECT_TRUE(sent.params.value(QStringLiteral("force")).toBool());
    EXPECT_TRUE(controller_->vaultShareLinksLoading());
    EXPECT_TRUE(controller_->vaultAdminLoading());
    ASSERT_TRUE(settle());
    // After everything has settled the count is still one, so the queue was emptied by the flush
    // and does not send itself again.
    EXPECT_EQ(refreshes().size(), 1);

    // A queue without a forced member keeps its first reason; an empty one flushes as
    // "background".
    server_->script(QStringLiteral("vault.lock"), Answer::held());
    controller_->vaultLock();
    ASSERT_TRUE(wait_until([&] { return !server_->held_ids().isEmpty(); }));
    // Moves well past the thirty-second window, so the throttle plays no part in what is queued
    // here.
    now_ += 60000;
    EXPECT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("vault_intake"), false));
    ASSERT_TRUE(server_->complete(server_->held_ids().first(), Answer::success()));
    ASSERT_TRUE(wait_until([&] { return refreshes().size() == 2; }));
    EXPECT_EQ(refreshes().last().params.value(QStringLiteral("reason")).toString(), "panel");
}

TEST_F(VaultRefreshFixture, RefusalsWithoutSignInOrAgent)
{
    // No snapshot is published, as the refusals here depend on sign-in and the link and not on
    // vault content.
    start();
    access_->set_signed_in(false);
    // The spy is set up before both refusals, so its final count of one also shows that the
    // signed-out vaultRefresh() did not emit the signal.
    QSignalSpy refreshed(controller_.get(), &DesktopAppController::vaultSettingsRefreshFinished);
    EXPECT_FALSE(controller_->vaultRefresh());
    EXPECT_EQ(controller_->vaultError(), "Sign in to load Vault.");
    EXPECT_FALSE(controller_->vaultLoading());
    access_->set_signed_in(true);
    server_->close();
    // The client may be gone or merely disconnected after the close; both count as no agent.
    ASSERT_TRUE(
        wait_until([&] { return !access_->client() || !access_->client()->is_connected(); }));
    // Forced, so the throttle cannot answer before the link is tried. The signal with false has to
    // be emitted inside this call, because no event loop runs between it and the check, and a
    // waiting screen would otherwise stay busy.
    EXPECT_FALSE(controller_->vaultRefreshPanel(QStringLiteral("settings"), true));
    EXPECT_EQ(controller_->vaultError(), "Could not contact VorlenFile Agent.");
    EXPECT_FALSE(controller_->vaultAdminLoading());
    ASSERT_EQ(refreshed.count(), 1) << "the settings refresh ends before the call returns";
    EXPECT_FALSE(refreshed.first().first().toBool());
}

TEST_F(VaultRefreshFixture, WorkspaceSwitchShowsAtOnceAndOnlyTheLatestAnswerCounts)
{
    server_->script(QStringLiteral("vault.selectWorkspace"), Answer::held());
    start();
    // The listing starts with one entry, so that an empty model after the switch shows it was
    // cleared.
    QJsonObject section = vault_section(entries({ entry_json("a") }));
    QJsonObject w3 = workspace_json("w3");
    w3.insert(QStringLiteral("secondary"), QStringLiteral("Shared by Ann"));
    section.insert(QStringLiteral("workspaces"),
        QJsonArray { workspace_json("w1"), workspace_json("w2"), w3 });
    publish(section);

    // A blank id is refused before anything is sent; the agent later sees two selections, not
    // three.
    EXPECT_FALSE(controller_->vaultSelectWorkspace(QStringLiteral("   ")));
    EXPECT_EQ(controller_->vaultError(), "That Vault workspace is no longer available.");
    // The new workspace's name and the loading texts appear before any answer, and the old entries
    // go at once so that they cannot be taken for those of w2. The earlier error is cleared as
    // well.
    ASSERT_TRUE(controller_->vaultSelectWorkspace(QStringLiteral(" w2 ")));
    EXPECT_EQ(controller_->vaultActiveWorkspaceName(), "Vault w2");
    EXPECT_EQ(controller_->vaultBreadcrumbText(), "Loading");
    EXPECT_EQ(controller_->vaultContentsText(), "Loading Vault");
    EXPECT_TRUE(controller_->vaultLoading());
    EXPECT_TRUE(controller_->vaultError().isEmpty());
    EXPECT_EQ(entries_model()->rowCount(), 0);
    ASSERT_TRUE(controller_->vaultSelectWorkspace(QStringLiteral("w3")));
    // The detail line joins the scope label and the "secondary" text with " - "; a workspace
    // without the latter shows the label alone.
    EXPECT_EQ(controller_->vaultActiveWorkspaceDetail(), "Personal - Shared by Ann");
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 2; }));
    const auto requests = vault_requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].params,
        (QJsonObject { { QStringLiteral("workspace_id"), QStringLiteral("w2") } }));

    // The first answer, even a refusal, changes nothing.
    ASSERT_TRUE(
        server_->complete(requests[0].id, Answer::success({ { QStringLiteral("ok"), false } })));
    // The agent releasing the first id does not mean the controller has handled the answer. The
    // second wait, for its outstanding count to drop from 2 to 1, covers that.
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return access_->vault_request_count() == 1; }));
    EXPECT_EQ(controller_->vaultActiveWorkspaceId(), "w3");
    EXPECT_TRUE(controller_->vaultError().isEmpty());

    // The latest one is refused: back to the workspace active before the switch.
    ASSERT_TRUE(
        server_->complete(requests[1].id, Answer::success({ { QStringLiteral("ok"), false } })));
    ASSERT_TRUE(wait_until([&] { return !controller_->vaultLoading(); }));
    EXPECT_EQ(controller_->vaultActiveWorkspaceId(), "w2")
        << "the previous workspace is the one shown when the second switch was sent";
    EXPECT_EQ(controller_->vaultError(), "Could not switch Vault workspace.");
    // Both ids are cleared after the rollback; a leftover pending selection would make later
    // snapshots look as if a switch were still running.
    EXPECT_TRUE(access_->pending_workspace_selection().isEmpty());
    EXPECT_TRUE(access_->previous_workspace().isEmpty());
}

// Selecting the workspace already selected closes and reopens it in the agent; a snapshot sent
// before the agent took the selection named the same workspace, still open, and made the window
// look ready while the agent was about to close it (a folder made then was lost).
TEST_F(VaultRefreshFixture, ReselectingTheOpenWorkspaceIgnoresSnapshotsSentBeforeTheSwitch)
{
    server_->script(QStringLiteral("vault.selectWorkspace"), Answer::held());
    start();
    publish(vault_section(entries({ entry_json("a", "folder", "Photos") })));
    ASSERT_TRUE(wait_until([&] { return controller_->vaultEntryCount() == 1; }));
    // Selecting the open workspace again is treated as a full switch: it is sent, and the vault
    // counts as closed until the answer comes.
    ASSERT_TRUE(controller_->vaultSelectWorkspace(QStringLiteral("w1")));
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    const QString held = server_->held_ids().first();

    // Sent before the agent took the selection: the workspace still open with its listing.
    publish(vault_section(entries({ entry_json("a", "folder", "Photos") })));
    // publish() has returned, so the controller has processed this snapshot's sequence number; the
    // empty closed state shows that the vault part was ignored, not that it had yet to arrive.
    EXPECT_FALSE(controller_->vaultUnlocked());
    EXPECT_TRUE(controller_->vaultLoading());
    EXPECT_EQ(controller_->vaultEntryCount(), 0);
    EXPECT_EQ(controller_->vaultBreadcrumbText(), "Loading");

    // The answer's own snapshot, taken after the selection, applies; so does what follows.
    QJsonObject closed = vault_section();
    // The workspace id stays w1, so the id cannot tell this snapshot from the stale one. What
    // counts is that it comes inside the answer to the selection.
    closed.insert(QStringLiteral("unlocked"), false);
    closed.insert(QStringLiteral("browser_loaded"), false);
    closed.insert(QStringLiteral("loading"), true);
    ASSERT_TRUE(server_->complete(held,
        Answer::success({ { QStringLiteral("ok"), true },
            { QStringLiteral("snapshot"), QJsonObject { { QStringLiteral("vault"), closed } } } })));
    // The answer ends the pending selection, and from then on published snapshots apply again.
    ASSERT_TRUE(wait_until([&] { return access_->pending_workspace_selection().isEmpty(); }));
    EXPECT_FALSE(controller_->vaultUnlocked());
    EXPECT_TRUE(controller_->vaultLoading());
    // Two entries instead of one, so the count tells this listing from the earlier ones.
    publish(vault_section(
        entries({ entry_json("a", "folder", "Photos"), entry_json("b", "folder", "Taxes") })));
    ASSERT_TRUE(wait_until([&] { return controller_->vaultEntryCount() == 2; }));
    EXPECT_TRUE(controller_->vaultUnlocked());
    EXPECT_FALSE(controller_->vaultLoading());
}

TEST_F(VaultRefreshFixture, AFailedSwitchRollsBackWithItsMessageOrToAnEmptyHeader)
{
    // The agent's message is shown trimmed, so the surrounding spaces must not reach the error
    // text.
    server_->script(QStringLiteral("vault.selectWorkspace"),
        Answer::failure(QStringLiteral("failed"), QStringLiteral("  No access.  ")));
    start();
    QJsonObject section = vault_section();
    // With no workspace selected before the switch there is nothing to go back to, so the rollback
    // leaves an empty name and the "Locked" breadcrumb.
    section.insert(QStringLiteral("selected_workspace_id"), QString());
    publish(section);
    ASSERT_TRUE(controller_->vaultSelectWorkspace(QStringLiteral("w1")));
    ASSERT_TRUE(wait_until([&] { return !controller_->vaultLoading(); }));
    EXPECT_EQ(controller_->vaultError(), "No access.");
    EXPECT_TRUE(controller_->vaultActiveWorkspaceName().isEmpty());
    EXPECT_EQ(controller_->vaultBreadcrumbText(), "Locked");

    // After a confirmed switch, a refusal brings back that workspace's shell.
    server_->script(QStringLiteral("vault.selectWorkspace"), Answer::success());
    ASSERT_TRUE(controller_->vaultSelectWorkspace(QStringLiteral("w1")));
    ASSERT_TRUE(settle());
    // The snapshot confirms w1 as the active workspace, which makes it the one the next failed
    // switch returns to.
    publish(vault_section());
    // A failed call without a message falls back to the general update text, unlike an "ok" of
    // false, which gives the switch's own text.
    server_->script(QStringLiteral("vault.selectWorkspace"),
        Answer::failure(QStringLiteral("failed"), QString()));
    ASSERT_TRUE(controller_->vaultSelectWorkspace(QStringLiteral("w2")));
    ASSERT_TRUE(wait_until([&] { return !controller_->vaultLoading(); }));
    EXPECT_EQ(controller_->vaultActiveWorkspaceName(), "Vault w1");
    EXPECT_EQ(controller_->vaultActiveWorkspaceDetail(), "Personal");
    EXPECT_EQ(controller_->vaultError(), "Could not update Vault.");
}

TEST_F(VaultRefreshFixture, UnlockAndLockRefusals)
{
    start();
    publish(vault_section());
    // Sign-in is checked before the secret: a usable password still gets the sign-in message.
    access_->set_signed_in(false);
    EXPECT_FALSE(controller_->vaultUnlockKeyMaterial(
        QStringLiteral("pw"), QStringLiteral("passphrase"), true));
    EXPECT_EQ(controller_->vaultUnlockError(), "Sign in before unlocking Vault key material.");
    access_->set_signed_in(true);
    // An empty secret is refused locally and never reaches the agent, which the count of one
    // request further down confirms.
    EXPECT_FALSE(
        controller_->vaultUnlockKeyMaterial(QString(), QStringLiteral("passphrase"), true));
    EXPECT_EQ(controller_->vaultUnlockError(), "Enter your Vault password or recovery phrase.");
    // The user is signed in here, yet remembering is unavailable; it takes a known account GUID as
    // well.
    EXPECT_FALSE(controller_->vaultRememberPasswordAvailable());
    server_->script(QStringLiteral("vault.unlock"), Answer::held());
    // While this unlock is held the controller is busy, and the earlier error is cleared as soon
    // as the request starts. A second unlock is then refused instead of queued, unlike a refresh.
    ASSERT_TRUE(controller_->vaultUnlockKeyMaterial(
        QStringLiteral("pw"), QStringLiteral("recovery"), false));
    EXPECT_TRUE(controller_->vaultActionBusy());
    EXPECT_TRUE(controller_->vaultUnlockError().isEmpty());
    EXPECT_FALSE(controller_->vaultUnlockKeyMaterial(
        QStringLiteral("pw"), QStringLiteral("recovery"), false))
        << "busy";
    const auto sent = vault_requests();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].params.keys(), (QStringList { "method", "remember_password", "secret" }));
    EXPECT_EQ(sent[0].params.value(QStringLiteral("method")).toString(), "recovery");

    access_->set_folder_upload_preparing(true);
    EXPECT_TRUE(controller_->vaultActionBusy());

    server_->close();
    ASSERT_TRUE(wait_until(
        [&] { return !controller_->vaultActionBusy() || !access_->client()->is_connected(); }));
    // The wait above may also end on an idle controller, so the broken link is awaited on its own;
    // the lock below has to meet it to give the contact error.
    ASSERT_TRUE(wait_until([&] { return !access_->client()->is_connected(); }));
    controller_->vaultLock();
    EXPECT_EQ(controller_->vaultError(), "Could not contact VorlenFile Agent.");
}

// Holds four different requests, cuts the link and checks that each kind of pending state is
// cleared. The old answers are then fed in after a reconnect to show that their ids mean nothing
// any more.
TEST_F(VaultRefreshFixture, ALostLinkForgetsEveryPendingVaultRequest)
{
    server_->script(QStringLiteral("vault.browse"), Answer::held());
    server_->script(QStringLiteral("vault.saveSettings"), Answer::held());
    server_->script(QStringLiteral("vault.refresh"), Answer::held());
    server_->script(QStringLiteral("vault.resolveShareLink"), Answer::held());
    start();
    publish(vault_section(entries({ entry_json("f1", "folder", "Photos") })));
    QStringList copied;
    // Replaces the system clipboard with a list, so a copy made from a late answer would be seen.
    access_->set_clipboard_writer([&](const QString &t) {
        copied.append(t);
        return true;
    });
    QSignalSpy refreshed(controller_.get(), &DesktopAppController::vaultSettingsRefreshFinished);
    QSignalSpy saved(controller_.get(), &DesktopAppController::vaultSettingsSaveFinished);
    // The refresh goes first because it would be queued behind another running vault request and
    // never be held by the agent. The folder opening, the save and the link resolution may start
    // while it runs.
    ASSERT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("settings"), true));
    ASSERT_TRUE(controller_->vaultOpenEntry(QStringLiteral("f1")));
    ASSERT_TRUE(controller_->vaultSaveSettings(QStringLiteral("Name"), true, 3, false, {}, {},
        false, false, {}, true, false, 30, false, {}, false, {}));
    ASSERT_TRUE(access_->vault_share_link(false));
    EXPECT_TRUE(controller_->vaultNavigationPending());
    EXPECT_FALSE(access_->settings_refresh_request().isEmpty());
    // All four have to be at the agent before the cut, otherwise one might never have been in
    // flight.
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 4; }));

    server_->close();
    ASSERT_TRUE(wait_until([&] { return !access_->client()->is_connected(); }));
    // The client reports the lost link separately from the controller's clean-up, so the clean-up
    // is awaited before the states below are read.
    ASSERT_TRUE(wait_until([&] { return !controller_->vaultNavigationPending(); }));
    EXPECT_FALSE(controller_->vaultLoading());
    EXPECT_FALSE(controller_->vaultActionBusy());
    EXPECT_FALSE(controller_->vaultAdminLoading());
    EXPECT_FALSE(access_->vault_pending());
    EXPECT_TRUE(access_->settings_save_request().isEmpty());
    EXPECT_TRUE(access_->settings_refresh_request().isEmpty());
    EXPECT_EQ(access_->share_link_resolutions(), 0);
    // The queue must be empty too, or refreshes asked for on the old link would go out after the
    // reconnect.
    EXPECT_EQ(access_->queued_refresh_domains(), 0);
    EXPECT_TRUE(copied.isEmpty());
    // The screen waiting on them hears once that they did not finish.
    ASSERT_EQ(refreshed.count(), 1);
    EXPECT_FALSE(refreshed.first().first().toBool());
    ASSERT_EQ(saved.count(), 1);
    EXPECT_FALSE(saved.first().first().toBool());
    // Lost with the link, they read as the agent being out of reach.
    EXPECT_EQ(controller_->vaultError(), QStringLiteral("Could not contact VorlenFile Agent."));

    // Their answers, arriving after a reconnect, change nothing: no copy, no URL, no entries.
    UrlRecorder urls;
    ASSERT_TRUE(server_->listen());
    ASSERT_TRUE(
        wait_until([&] { return access_->client()->is_connected() && controller_->agentReady(); }));
    // The count is taken after the reconnect, so a listing changed by reconnecting is not blamed
    // on the late answers. The spy below starts at the same point for the same reason.
    const int entriesBefore = controller_->vaultEntryCount();
    QSignalSpy vault(controller_.get(), &DesktopAppController::vaultStateChanged);
    // One payload carries something for each kind of request: a link to copy or open and a listing
    // of two entries, so applying any part of it would be visible.
    const QJsonObject late { { QStringLiteral("ok"), true },
        { QStringLiteral("share_url"), QStringLiteral("https://example.test/s/late#key") },
        { QStringLiteral("snapshot"),
            QJsonObject { { QStringLiteral("vault"),
                vault_section(entries({ entry_json("g1", "file", "late.txt"),
                    entry_json("g2", "file", "later.txt") })) } } } };
    // The answers are handed to the controller directly under their old ids, since the connection
    // they belonged to is gone.
    for (const auto &request : server_->requests())
        if (request.method.startsWith(QLatin1String("vault.")))
            access_->deliver({ true, true, false, request.id, late, {}, {}, false, {} });
    EXPECT_TRUE(copied.isEmpty());
    EXPECT_TRUE(urls.opened.isEmpty());
    EXPECT_EQ(controller_->vaultEntryCount(), entriesBefore);
    EXPECT_FALSE(controller_->vaultNavigationPending());
    // Still one signal each, from the lost link. A second would tell the screen that an operation
    // it had already given up had finished.
    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(vault.count(), 0);
}

// A lock must forget link resolutions still awaiting an answer, since a link that arrives
// afterwards would expose vault content after the vault was closed.
TEST_F(VaultRefreshFixture, ALockDropsTheShareLinkResolutionsInFlight)
{
    server_->script(QStringLiteral("vault.resolveShareLink"), Answer::held());
    start();
    publish(vault_section());
    UrlRecorder urls;
    QStringList copied;
    access_->set_clipboard_writer([&](const QString &t) {
        copied.append(t);
        return true;
    });
    ASSERT_TRUE(access_->vault_share_link(true));
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    // The id is kept so that exactly this request can be answered after the lock.
    const QString held = server_->held_ids().first();
    controller_->vaultLock();
    ASSERT_TRUE(settle()) << "the dropped resolution no longer holds refreshes back";
    EXPECT_EQ(access_->share_link_resolutions(), 0);
    // Sent directly and not queued, which shows that the held resolution no longer counts as a
    // running vault request, although the agent has not answered it.
    ASSERT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("links"), true));
    ASSERT_TRUE(settle());
    EXPECT_EQ(refreshes().size(), 1);
    // Its late answer opens and copies nothing.
    ASSERT_TRUE(server_->complete(held,
        Answer::success({ { QStringLiteral("ok"), true },
            { QStringLiteral("share_url"), QStringLiteral("https://web.example.test/s/x") } })));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(vault_methods().contains(QStringLiteral("vault.lock")));
    EXPECT_TRUE(urls.opened.isEmpty());
    EXPECT_TRUE(copied.isEmpty());
}

TEST_F(VaultRefreshFixture, ASwitchDropsTheNavigationAndItsLateAnswerIsIgnored)
{
    server_->script(QStringLiteral("vault.browse"), Answer::held());
    server_->script(QStringLiteral("vault.selectWorkspace"), Answer::held());
    start();
    publish(vault_section(entries({ entry_json("f1", "folder", "Photos") })));
    ASSERT_TRUE(controller_->vaultOpenEntry(QStringLiteral("f1")));
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    // Taken before the switch, while the browse is the one held id; afterwards the agent holds
    // two.
    const QString browse = server_->held_ids().first();
    ASSERT_TRUE(controller_->vaultSelectWorkspace(QStringLiteral("w2")));
    // The navigation ends with the switch itself and does not wait for the browse answer, because
    // the folder belongs to the workspace being left.
    EXPECT_FALSE(controller_->vaultNavigationPending());
    EXPECT_TRUE(access_->navigation_request().isEmpty());
    EXPECT_EQ(access_->vault_request_count(), 1) << "only the switch is still awaited";

    // The browse answer of the old workspace arrives with its listing: nothing of it applies.
    QSignalSpy changed(controller_.get(), &DesktopAppController::vaultStateChanged);
    // The late snapshot names w1, lists an entry and carries an error, so applying any of it would
    // change the workspace, the rows or the error text checked below.
    QJsonObject late = vault_section(entries({ entry_json("old") }));
    late.insert(QStringLiteral("error"), QStringLiteral("late"));
    ASSERT_TRUE(server_->complete(browse,
        Answer::success({ { QStringLiteral("ok"), true },
            { QStringLiteral("snapshot"), QJsonObject { { QStringLiteral("vault"), late } } } })));
    // One held id remains, the switch, so the vault is still expected to be loading at the end.
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    const auto requests = vault_requests();
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(controller_->vaultActiveWorkspaceId(), "w2");
    EXPECT_TRUE(controller_->vaultError().isEmpty());
    EXPECT_EQ(entries_model()->rowCount(), 0);
    EXPECT_TRUE(controller_->vaultLoading()) << "the switch is still loading";
}

// Remembering needs both a signed-in user and an account GUID. This test builds its own controller
// in place of start(), to pass in a resolver whose session has a GUID.
TEST_F(VaultRefreshFixture, RememberingThePasswordNeedsASignedInAccount)
{
    ASSERT_TRUE(server_->listen());
    // Declared before the controller, which is given its address, so that the resolver outlives
    // it.
    vorlen::desktop::DesktopEndpointResolver resolver(
        vorlen::desktop::DesktopConfig::production_defaults(), store_.get());
    vorlen::desktop::DesktopActiveSession session;
    // The spaces around the GUID must not reach the storage key, or the same account could end up
    // with two different keys.
    session.global_account_guid = QStringLiteral(" guid-7 ");
    resolver.set_active_session_override(session);
    DesktopAppController controller(&resolver, &secure_store_,
        QUrl(QStringLiteral("https://web.example.test")), false, store_.get(), nullptr,
        pending_start());
    DesktopAppControllerTestAccess access(controller);
    // The key is available while signed out, since it depends on the GUID; the sign-in gates the
    // feature and not the key.
    EXPECT_EQ(controller.rememberedVaultPasswordKey(), "pj_idvfz_uzgiaqmrop:guid-7");
    EXPECT_FALSE(controller.vaultRememberPasswordAvailable()) << "signed out, a GUID known";
    access.set_signed_in(true);
    EXPECT_TRUE(controller.vaultRememberPasswordAvailable());
}

} // namespace desktop_app_controller_vault_refresh_test
