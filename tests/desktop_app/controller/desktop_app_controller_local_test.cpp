// What the controller does without the agent: construction, computed getters, window
// geometry on a real state database, browser actions and the app-local settings.

#include "desktop_app_controller_fixture.h"

#include "core/desktop_url_rule.h"
#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/updates/desktop_update_client.h"

using vf::test_support::wait_until;
using vorlen::desktop::BrowserAction;
using vorlen::desktop::DesktopAgentStartupResult;
using vorlen::desktop::SqliteDesktopStateStore;

// Pins the values a new controller shows before any agent has answered. The consent setting is
// stored before the controller is built, and every later variation builds its own controller.
TEST_F(ControllerFixture, ConstructionStartsFromTheBuildAndTheStore)
{
    ASSERT_TRUE(store_->set_setting(
        QStringLiteral("cloud_transfer_always_agree_policy_revision"), QStringLiteral("1")));
    auto controller = make(DesktopAgentStartupResult {});
    // The expectation comes from the same check on the same metadata, so the test holds for builds
    // with and without update support.
    const bool supported = vorlen::desktop::DesktopUpdateClient::update_check_supported(
        vorlen::desktop::desktop_build_metadata());
    EXPECT_EQ(controller->updateSupported(), supported);
    EXPECT_EQ(controller->updateStatusText(),
        supported ? QStringLiteral("Updates available for this build") : QString());
    EXPECT_EQ(controller->appVersion(), vorlen::desktop::desktop_build_metadata().version);
    EXPECT_TRUE(controller->relayCloudAlwaysAgreePolicy());
    EXPECT_EQ(controller->transferAvailableCpuWorkers(), 1);
    EXPECT_EQ(controller->transferMemoryPercent(), 70);
    EXPECT_EQ(controller->relayTransportMode(), QStringLiteral("live"));
    EXPECT_TRUE(controller->vaultSettingsVersioningEnabled());
    EXPECT_EQ(controller->vaultSettingsKeepRevisionCount(), 1);
    EXPECT_EQ(controller->vaultIntakeExpireAfterDays(), 30);
    EXPECT_NE(controller->account(), nullptr);
    // Read twice on purpose: both calls must return an equal value, so the getter cannot build a
    // new object per call.
    EXPECT_EQ(controller->transferQueue(), controller->transferQueue());
    EXPECT_EQ(controller->homeFolderUrl(), QUrl::fromLocalFile(QDir::homePath()));

    // Only the exact text "1" counts as consent. Another revision, an empty value and " 1" with
    // its leading space all read as not agreed, so this setting must not be trimmed.
    for (const QString &value : { QStringLiteral("2"), QStringLiteral(""), QStringLiteral(" 1") }) {
        ASSERT_TRUE(store_->set_setting(
            QStringLiteral("cloud_transfer_always_agree_policy_revision"), value));
        EXPECT_FALSE(make(DesktopAgentStartupResult {})->relayCloudAlwaysAgreePolicy())
            << value.toStdString();
    }
    ASSERT_TRUE(
        store_->remove_setting(QStringLiteral("cloud_transfer_always_agree_policy_revision")));
    EXPECT_FALSE(make(DesktopAgentStartupResult {})->relayCloudAlwaysAgreePolicy());
    // This store was never opened, so it cannot answer. That must read as no consent, not as
    // agreement.
    SqliteDesktopStateStore unopened(dir_.filePath(QStringLiteral("never-opened.sqlite")));
    EXPECT_FALSE(make(DesktopAgentStartupResult {}, &unopened)->relayCloudAlwaysAgreePolicy());
}

// Checks the getters first on untouched records and then after changing the records in place. The
// test access hands out references into the controller, so an assignment shows in the next getter
// call without a signal or a refresh.
TEST_F(ControllerFixture, PropertiesReadTheEmbeddedRecords)
{
    auto controller = make(DesktopAgentStartupResult {});
    EXPECT_TRUE(controller->vaultIntakeRequireHumanVerification());
    EXPECT_TRUE(controller->vaultPublicVaultIntakeNeedsBrowserVerification());
    EXPECT_FALSE(controller->vaultPublicVaultIntakeLoaded());
    EXPECT_TRUE(controller->vaultSyncProgressIndeterminate());
    EXPECT_FALSE(controller->vaultSyncEnabled());
    EXPECT_FALSE(controller->vaultSyncPaused());
    EXPECT_TRUE(controller->relayResumableTransfersEnabled());
    EXPECT_FALSE(controller->relayStoreFileNamesEnabled());

    DesktopAppControllerTestAccess access(*controller);
    access.vault_settings().display_name = QStringLiteral("Plans");
    access.vault_settings().keep_revision_count = 4;
    access.vault_settings().branding.has_logo = true;
    // The surrounding spaces must survive: instructions are shown as entered, not trimmed.
    access.vault_settings().vault_intake_settings.instructions = QStringLiteral(" Notes ");
    EXPECT_EQ(controller->vaultSettingsDisplayName(), QStringLiteral("Plans"));
    EXPECT_EQ(controller->vaultSettingsKeepRevisionCount(), 4);
    EXPECT_TRUE(controller->vaultBrandingHasLogo());
    EXPECT_EQ(controller->vaultIntakeInstructions(), QStringLiteral(" Notes "));

    // A vault id made only of spaces counts as not loaded, so the check has to trim before it
    // tests for empty.
    access.public_intake().vault_id = QStringLiteral("  ");
    EXPECT_FALSE(controller->vaultPublicVaultIntakeLoaded());
    access.public_intake().vault_id = QStringLiteral("v1");
    access.public_intake().name = QStringLiteral("Drop box");
    EXPECT_TRUE(controller->vaultPublicVaultIntakeLoaded());
    EXPECT_EQ(controller->vaultPublicVaultIntakeName(), QStringLiteral("Drop box"));

    // Paused counts only for a root that is loaded and enabled.
    access.sync_root() = vorlen::desktop::DesktopVaultSyncRoot {};
    // A default-built root is already enabled, which is why only the paused flag is set. Before
    // the assignment above there was no root and the enabled getter read false.
    access.sync_root()->paused = true;
    EXPECT_TRUE(controller->vaultSyncEnabled());
    EXPECT_TRUE(controller->vaultSyncPaused());
    // The paused flag is still true at this point, yet the getter must report false because the
    // root is disabled.
    access.sync_root()->enabled = false;
    EXPECT_FALSE(controller->vaultSyncEnabled());
    EXPECT_FALSE(controller->vaultSyncPaused());

    access.safety_event().pending = true;
    access.safety_event().title = QStringLiteral("Empty folder");
    EXPECT_TRUE(controller->vaultSyncSafetyPending());
    EXPECT_EQ(controller->vaultSyncSafetyTitle(), QStringLiteral("Empty folder"));
    access.relay_account_settings().store_file_names_enabled = true;
    EXPECT_TRUE(controller->relayStoreFileNamesEnabled());
}

// Three start results are told apart: an empty one, a pending one and a failed one.
TEST_F(ControllerFixture, StartStatusTexts)
{
    EXPECT_EQ(
        make(DesktopAgentStartupResult {})->statusText(), QStringLiteral("Agent unavailable"));
    EXPECT_EQ(make(pending_start())->statusText(), QStringLiteral("Agent starting"));
    // The endpoint is known but the error holds only spaces. The blank text must be replaced by
    // the stock sentence, or the user would see an empty error.
    DesktopAgentStartupResult failed;
    failed.endpoint = server_->endpoint();
    failed.error = QStringLiteral("  ");
    auto controller = make(failed);
    EXPECT_EQ(controller->statusText(), QStringLiteral("Agent unavailable"));
    EXPECT_EQ(controller->agentErrorText(), QStringLiteral("VorlenFile Agent is not available."));
}

// Runs the features with no agent behind the controller. Each refusal must return false and put
// its text in the error property of its own feature, leaving the others alone.
TEST_F(ControllerFixture, UnavailableFeaturesSayItOnTheirOwnLine)
{
    auto controller = make(DesktopAgentStartupResult {});
    // The count goes from 1 to 2 below because each refused Vault call emits once. The wording
    // also differs between loading Vault and using it.
    QSignalSpy vault(controller.get(), &DesktopAppController::vaultStateChanged);
    EXPECT_FALSE(controller->vaultRefresh());
    EXPECT_EQ(controller->vaultError(), QStringLiteral("Sign in to load Vault."));
    EXPECT_EQ(vault.count(), 1);
    EXPECT_FALSE(controller->vaultCreateFolder(QStringLiteral("New")));
    EXPECT_EQ(controller->vaultError(), QStringLiteral("Sign in to use Vault."));
    EXPECT_EQ(vault.count(), 2);
    // Signed out, the Cloud lists send nothing and leave their lines empty.
    EXPECT_FALSE(controller->cloudTransfersRefresh());
    EXPECT_EQ(controller->cloudTransfersError(), QString());
    EXPECT_FALSE(controller->cloudLinksRefresh());
    EXPECT_EQ(controller->savedCloudLinksError(), QString());
    EXPECT_FALSE(controller->teamsRefresh());
    EXPECT_EQ(controller->teamsError(), QStringLiteral("Could not contact VorlenFile Agent."));
    // The loading flag must not be left set after a refusal, or the list would look busy with no
    // request to end it.
    EXPECT_FALSE(controller->teamsLoading());
    // No failure names a root, and no root is current.
    EXPECT_FALSE(controller->vaultSyncClearAllFailures());
    EXPECT_EQ(controller->vaultSyncReviewActionError(),
        QStringLiteral("The Vault Sync review root is unavailable."));
    // The four Vault Sync settings refuse silently.
    QSignalSpy settings(controller.get(), &DesktopAppController::appSettingsChanged);
    // These calls return false but emit no settings change, and the error line checked at the end
    // stays empty.
    EXPECT_FALSE(controller->setAppSettingVaultSyncPauseOnEmptyScan(false));
    EXPECT_FALSE(controller->setVaultSyncRestoreLocalDeletes(true));
    EXPECT_FALSE(controller->setVaultSyncTrashRetentionDays(3));
    EXPECT_FALSE(controller->setVaultSyncTrashAutoPruneEnabled(false));
    EXPECT_EQ(settings.count(), 0);
    EXPECT_TRUE(controller->vaultSyncError().isEmpty());
}

// Needs no fixture, agent or state store, since these getters compute their results from plain
// fields. The one controller is reused for all the rows, so each row sets every field its getter
// depends on.
TEST(DesktopAppControllerGetters, UpdateProgressIssueAndWorkspaceText)
{
    // The computed getters read fields the features set; the test access sets them here.
    struct Progress
    {
        qint64 received;
        qint64 total;
        int percent;
    };
    // A total of 0 must give 0 without dividing. 1 of 3 is cut down to 33, and 20 of 10 would be
    // 200 but is capped at 100.
    const QList<Progress> progress { { 0, 0, 0 }, { 5, 0, 0 }, { 0, 10, 0 }, { 5, 10, 50 },
        { 1, 3, 33 }, { 20, 10, 100 } };
    vorlen::test::InMemorySecureStore store;
    DesktopAppController controller(nullptr, &store, QUrl(), false, nullptr, nullptr, {});
    for (const Progress &p : progress) {
        DesktopAppControllerTestAccess(controller).set_update_bytes(p.received, p.total);
        EXPECT_EQ(controller.updateProgressPercent(), p.percent) << p.received << "/" << p.total;
    }

    struct Issue
    {
        bool reconnecting, connected, starting;
        QString error;
        bool visible;
    };
    // Reconnecting hides the issue even when an error is set. With no connection the issue shows
    // without any error text, unless the agent is still starting. Once connected, only an error
    // with visible characters shows, so two spaces stay hidden.
    const QList<Issue> issues {
        { true, false, false, QStringLiteral("x"), false },
        { false, false, false, QString(), true },
        { false, false, true, QString(), false },
        { false, true, false, QStringLiteral("  "), false },
        { false, true, false, QStringLiteral("broken"), true },
    };
    for (const Issue &i : issues) {
        DesktopAppControllerTestAccess(controller)
            .set_agent_flags(i.reconnecting, i.connected, i.starting, i.error);
        EXPECT_EQ(controller.agentIssueVisible(), i.visible);
    }

    struct Workspace
    {
        bool signedIn, isPrivate;
        QString id, name, owner, text;
    };
    // The rows follow the order of precedence. Signed out wins over a team id, and the private
    // flag or a blank id means personal. After that a trimmed name is used, so " Acme " gives
    // "Acme - Team workspace", and a blank name falls back to the trimmed owner.
    const QList<Workspace> workspaces {
        { false, false, QStringLiteral("t"), QStringLiteral("Team"), QString(),
            QStringLiteral("Signed-out workspace") },
        { true, true, QStringLiteral("t"), QStringLiteral("Team"), QString(),
            QStringLiteral("Personal workspace") },
        { true, false, QStringLiteral("  "), QStringLiteral("Team"), QString(),
            QStringLiteral("Personal workspace") },
        { true, false, QStringLiteral("t"), QStringLiteral(" Acme "), QString(),
            QStringLiteral("Acme - Team workspace") },
        { true, false, QStringLiteral("t"), QStringLiteral(" "), QStringLiteral(" o@x.test "),
            QStringLiteral("Team workspace - Owner: o@x.test") },
    };
    for (const Workspace &w : workspaces) {
        DesktopAppControllerTestAccess(controller)
            .set_workspace(w.signedIn, w.isPrivate, w.id, w.name, w.owner);
        EXPECT_EQ(controller.workspaceContextText(), w.text);
    }
}

// Follows the window geometry from one controller through the store to another, then through
// refused, damaged and unavailable storage.
TEST_F(ControllerFixture, WindowGeometryRoundTripAcrossInstances)
{
    {
        // The scope destroys the first controller, so what the second one returns can only come
        // from the store.
        auto first = make(DesktopAgentStartupResult {});
        // Width 299 is one below the minimum of 300. The refused save must also leave nothing
        // behind, which the next line checks.
        EXPECT_FALSE(first->saveWindowGeometry(10, 20, 299, 400, 300, 200));
        EXPECT_FALSE(first->savedWindowGeometry(300, 200).value(QStringLiteral("valid")).toBool());
        EXPECT_TRUE(first->saveWindowGeometry(10, 20, 600, 400, 300, 200));
    }
    // Pins the exact stored text: compact JSON with its keys in alphabetical order, as QJsonObject
    // writes them, and a schema version. Installed profiles hold this form, so changing it means
    // handling the old one too.
    EXPECT_EQ(store_->setting(QStringLiteral("app.window_geometry.v1")),
        QStringLiteral(R"({"height":400,"schema_version":1,"width":600,"x":10,"y":20})"));
    auto second = make(DesktopAgentStartupResult {});
    const QVariantMap saved = second->savedWindowGeometry(300, 200);
    ASSERT_TRUE(saved.value(QStringLiteral("valid")).toBool());
    EXPECT_EQ(saved.value(QStringLiteral("width")).toInt(), 600);
    EXPECT_EQ(saved.value(QStringLiteral("height")).toInt(), 400);
    // The arguments are a default size of 700 by 500 and the minimum of 300 by 200. The saved
    // width of 600 must win over the default of 700.
    const QVariantMap startup = second->startupWindowGeometry(700, 500, 300, 200);
    EXPECT_TRUE(startup.value(QStringLiteral("valid")).toBool());
    EXPECT_EQ(startup.value(QStringLiteral("width")).toInt(), 600);
    // A refused save leaves the stored entry alone.
    EXPECT_FALSE(second->saveWindowGeometry(0, 0, 600, 100, 300, 200));
    EXPECT_EQ(second->savedWindowGeometry(300, 200).value(QStringLiteral("height")).toInt(), 400);

    // Bad stored values read as nothing and stay as they are.
    ASSERT_TRUE(
        store_->set_setting(QStringLiteral("app.window_geometry.v1"), QStringLiteral("{oops")));
    // The saved getter reports the broken text as invalid, while the startup getter still returns
    // a usable geometry. The window can therefore open whatever the store holds.
    EXPECT_FALSE(second->savedWindowGeometry(300, 200).value(QStringLiteral("valid")).toBool());
    EXPECT_TRUE(
        second->startupWindowGeometry(700, 500, 300, 200).value(QStringLiteral("valid")).toBool());
    EXPECT_EQ(store_->setting(QStringLiteral("app.window_geometry.v1")), QStringLiteral("{oops"));

    // A store error is logged and read as nothing; a save fails.
    SqliteDesktopStateStore unopened(dir_.filePath(QStringLiteral("never-opened.sqlite")));
    auto broken = make(DesktopAgentStartupResult {}, &unopened);
    EXPECT_FALSE(broken->savedWindowGeometry(300, 200).value(QStringLiteral("valid")).toBool());
    EXPECT_TRUE(
        broken->startupWindowGeometry(700, 500, 300, 200).value(QStringLiteral("valid")).toBool());
    EXPECT_FALSE(broken->saveWindowGeometry(0, 0, 600, 400, 300, 200));
    auto storeless = make(DesktopAgentStartupResult {}, nullptr, false);
    EXPECT_FALSE(storeless->saveWindowGeometry(0, 0, 600, 400, 300, 200));
    // Compares the whole map, so an invalid result carries the flag alone and no leftover position
    // or size.
    EXPECT_EQ(storeless->savedWindowGeometry(300, 200),
        (QVariantMap { { QStringLiteral("valid"), false } }));
}

// Each row lists the stored texts and the values a new controller must derive from them. Keys a
// row leaves out must fall back to the defaults in the first row.
TEST_F(ControllerFixture, AppLocalSettingsLoadFromTheStore)
{
    struct Case
    {
        QHash<QString, QString> stored;
        QString theme;
        bool sidebar;
        bool preventSleep;
        bool autoPrune;
        int retention;
    };
    const QString theme = QStringLiteral("app.appearance.theme");
    const QString sidebar = QStringLiteral("sidebar_collapsed");
    const QString sleep = QStringLiteral("app.power.prevent_sleep.v1");
    const QString prune = QStringLiteral("app.vault_sync.trash.auto_prune.v1");
    const QString days = QStringLiteral("app.vault_sync.trash.retention_days.v1");
    // Switches are trimmed and ignore case, so " YES " is true, while "maybe" and an empty text
    // keep the default. The theme is matched exactly, so " dark" and "Light" become "system". Days
    // are limited to 0 through 3650, so -3 gives 0 and 4000 gives 3650. 99999999999 does not fit
    // in a 32-bit int and gives the default 14, not the upper limit.
    const QList<Case> cases {
        { {}, QStringLiteral("system"), false, true, true, 14 },
        { { { theme, QStringLiteral("dark") }, { sidebar, QStringLiteral(" YES ") },
              { sleep, QStringLiteral("off") }, { prune, QStringLiteral("0") },
              { days, QStringLiteral("30") } },
            QStringLiteral("dark"), true, false, false, 30 },
        { { { theme, QStringLiteral(" dark") }, { sidebar, QStringLiteral("maybe") },
              { sleep, QStringLiteral("") }, { days, QStringLiteral("-3") } },
            QStringLiteral("system"), false, true, true, 0 },
        { { { theme, QStringLiteral("Light") }, { days, QStringLiteral("99999999999") } },
            QStringLiteral("system"), false, true, true, 14 },
        { { { theme, QStringLiteral("light") }, { days, QStringLiteral("4000") } },
            QStringLiteral("light"), false, true, true, 3650 },
    };
    for (const Case &c : cases) {
        // All rows share one store, so the five keys are cleared first. Otherwise a value from the
        // previous row would stand in for a missing one.
        for (const QString &key : { theme, sidebar, sleep, prune, days })
            ASSERT_TRUE(store_->remove_setting(key));
        for (auto it = c.stored.begin(); it != c.stored.end(); ++it)
            ASSERT_TRUE(store_->set_setting(it.key(), it.value()));
        auto controller = make(DesktopAgentStartupResult {});
        EXPECT_EQ(controller->appSettingTheme(), c.theme);
        EXPECT_EQ(controller->sidebarCollapsed(), c.sidebar);
        EXPECT_EQ(controller->appSettingPreventSleepDuringTransfers(), c.preventSleep);
        EXPECT_EQ(controller->vaultSyncTrashAutoPruneEnabled(), c.autoPrune);
        EXPECT_EQ(controller->vaultSyncTrashRetentionDays(), c.retention);
        // Reading never repairs what is stored.
        for (auto it = c.stored.begin(); it != c.stored.end(); ++it)
            EXPECT_EQ(store_->setting(it.key()), it.value());
    }
    // A store that cannot be read gives the same defaults as an empty one.
    SqliteDesktopStateStore unopened(dir_.filePath(QStringLiteral("never-opened.sqlite")));
    auto broken = make(DesktopAgentStartupResult {}, &unopened);
    EXPECT_EQ(broken->appSettingTheme(), QStringLiteral("system"));
    EXPECT_EQ(broken->vaultSyncTrashRetentionDays(), 14);
}

// Covers the setters that are handled without the agent: what they accept, when they emit and what
// they write.
TEST_F(ControllerFixture, AppLocalSettingsSetters)
{
    auto controller = make(DesktopAgentStartupResult {});
    QSignalSpy settings(controller.get(), &DesktopAppController::appSettingsChanged);
    QSignalSpy vault(controller.get(), &DesktopAppController::vaultStateChanged);
    // Matching is exact, so "Dark" is refused. Setting the current value again succeeds but emits
    // nothing, which keeps the count at 0.
    EXPECT_FALSE(controller->setAppSettingTheme(QStringLiteral("Dark")));
    EXPECT_TRUE(controller->setAppSettingTheme(QStringLiteral("system")));
    EXPECT_EQ(settings.count(), 0);
    EXPECT_TRUE(controller->setAppSettingTheme(QStringLiteral("dark")));
    EXPECT_EQ(settings.count(), 1);
    EXPECT_EQ(store_->setting(QStringLiteral("app.appearance.theme")), QStringLiteral("dark"));

    // The sidebar reports through vaultStateChanged, not appSettingsChanged. The value is already
    // false, so this first call must stay silent.
    controller->setSidebarCollapsed(false);
    EXPECT_EQ(vault.count(), 0);
    controller->setSidebarCollapsed(true);
    EXPECT_EQ(vault.count(), 1);
    EXPECT_EQ(store_->setting(QStringLiteral("sidebar_collapsed")), QStringLiteral("true"));
    controller->setVerificationExportsEnabled(true);
    EXPECT_TRUE(controller->verificationExportsEnabled());
    EXPECT_EQ(
        store_->setting(QStringLiteral("verification_exports_enabled")), QStringLiteral("true"));

    // A failing write keeps the old values and says why.
    SqliteDesktopStateStore unopened(dir_.filePath(QStringLiteral("never-opened.sqlite")));
    auto broken = make(DesktopAgentStartupResult {}, &unopened);
    EXPECT_FALSE(broken->setAppSettingTheme(QStringLiteral("light")));
    EXPECT_EQ(broken->appSettingTheme(), QStringLiteral("system"));
    // A failed appearance write puts its reason in the Vault Sync error line, so that is the
    // property to check here.
    EXPECT_FALSE(broken->vaultSyncError().isEmpty());
    broken->setSidebarCollapsed(true);
    EXPECT_FALSE(broken->sidebarCollapsed());
    auto storeless = make(DesktopAgentStartupResult {}, nullptr, false);
    EXPECT_FALSE(storeless->setAppSettingTheme(QStringLiteral("light")));
    EXPECT_EQ(storeless->vaultSyncError(), QStringLiteral("Could not save appearance settings."));
    // With no store there is no write to fail, so the sidebar still changes in memory. This
    // differs from the unopened store above, where the failed write keeps the old value, and from
    // the theme, which is refused in both cases.
    storeless->setSidebarCollapsed(true);
    EXPECT_TRUE(storeless->sidebarCollapsed());
}

// Holds the agent's reply back so that the state between request and answer can be examined.
TEST_F(ControllerFixture, PreventSleepIsBusyAcrossItsRequest)
{
    server_->script(QStringLiteral("power.setPreventSleep"), ScriptedAgentServer::Answer::held());
    auto controller = make_ready();
    QSignalSpy settings(controller.get(), &DesktopAppController::appSettingsChanged);
    ASSERT_TRUE(controller->setAppSettingPreventSleepDuringTransfers(false));
    EXPECT_TRUE(controller->appSettingPreventSleepBusy());
    // A second change during the request is refused and must not be queued. The check below relies
    // on the server holding just one request.
    EXPECT_FALSE(controller->setAppSettingPreventSleepDuringTransfers(true));
    // The request reaches the server asynchronously, so its parameters can only be read once it
    // shows up as held.
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    EXPECT_EQ(
        server_->requests().last().params, (QJsonObject { { QStringLiteral("enabled"), false } }));
    server_->complete(server_->held_ids().first(), ScriptedAgentServer::Answer::success());
    ASSERT_TRUE(wait_until([&] { return !controller->appSettingPreventSleepBusy(); }));
    // The whole round trip may emit two signals in total, with the refused call included.
    EXPECT_EQ(settings.count(), 2);
    // The value itself follows the agent's snapshot, not the request.
    EXPECT_TRUE(controller->appSettingPreventSleepDuringTransfers());
}

// Checks which web base the browser router uses after a refresh, with and without an explicit
// override.
TEST_F(ControllerFixture, BrowserRouterFollowsOnlyAllowedBases)
{
    vorlen::desktop::DesktopConfig config;
    config.allow_local_http = false;
    vorlen::desktop::DesktopEndpointResolver resolver(config, store_.get());
    const QUrl configured(QStringLiteral("https://web.example.test"));
    {
        // The fourth argument marks the configured URL as an override. Neither form of refresh may
        // then replace it with the resolver's endpoint.
        DesktopAppController overridden(
            &resolver, &secure_store_, configured, true, store_.get(), nullptr, {});
        DesktopAppControllerTestAccess access(overridden);
        access.refresh_router(true);
        access.refresh_router(false);
        EXPECT_EQ(access.web_base(), configured);
    }
    DesktopAppController controller(
        &resolver, &secure_store_, configured, false, store_.get(), nullptr, {});
    DesktopAppControllerTestAccess access(controller);
    const QUrl bootstrap = resolver.bootstrap_endpoint().app_base_url;
    access.refresh_router(false);
    // The bootstrap endpoint depends on the build, so the test applies the same rule to choose its
    // expectation. An empty or disallowed base keeps the configured URL, and an allowed one
    // replaces it.
    if (bootstrap.isEmpty() || !vorlen::desktop::desktop_url_is_allowed(bootstrap, false))
        EXPECT_EQ(access.web_base(), configured);
    else
        EXPECT_EQ(access.web_base(), bootstrap);
}

// Walks through opening URLs and the prompt that goes with them: no prompt, a shown prompt, a
// replaced one, one that times out and a refused URL. The steps share one spy and one recorder, so
// the counts build up and the order matters.
TEST_F(ControllerFixture, BrowserActionsAndThePrompt)
{
    // Collects the URLs the controller opens. It is declared before the controller and so outlives
    // it.
    UrlRecorder recorder;
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy prompt(controller.get(), &DesktopAppController::browserInteractionPromptChanged);

    // Hiding a hidden, empty prompt emits nothing.
    access.hide_prompt();
    EXPECT_EQ(prompt.count(), 0);

    // Blank texts open without a prompt.
    access.open_action(BrowserAction::Billing, QStringLiteral("Could not open billing"),
        QStringLiteral("  "), QStringLiteral(" "));
    // ASSERT is needed because last() on an empty list is undefined.
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(recorder.opened.last(), QUrl(QStringLiteral("https://web.example.test/dash")));
    EXPECT_FALSE(controller->browserInteractionPromptVisible());

    // Runs the action values 0 to 11 and compares each with a router built on the same base. A
    // further action needs a higher bound to be covered. Both prompt texts are empty, so the
    // prompt count must still be 0 afterwards.
    for (int action = 0; action < 12; ++action) {
        access.open_action(
            static_cast<BrowserAction>(action), QStringLiteral("failed"), QString(), QString());
        EXPECT_EQ(recorder.opened.last(),
            vorlen::desktop::BrowserActionRouter(QUrl(QStringLiteral("https://web.example.test")))
                .url_for(static_cast<BrowserAction>(action)));
    }
    EXPECT_EQ(prompt.count(), 0);

    access.open_action(BrowserAction::Register, QStringLiteral("Could not open registration"),
        QStringLiteral("Continue in your browser"),
        QStringLiteral("Create your account in the browser window that just opened."));
    EXPECT_TRUE(controller->browserInteractionPromptVisible());
    EXPECT_EQ(
        controller->browserInteractionPromptTitle(), QStringLiteral("Continue in your browser"));
    // Showing the prompt sets the visible flag, the title and the message, but must emit only
    // once.
    EXPECT_EQ(prompt.count(), 1);

    // A second prompt replaces the texts and runs a full interval again.
    access.set_prompt_ms(60000);
    ASSERT_TRUE(access.open_with_prompt(QUrl(QStringLiteral("https://web.example.test/x")),
        QStringLiteral("Second"), QStringLiteral("Again")));
    EXPECT_EQ(controller->browserInteractionPromptTitle(), QStringLiteral("Second"));
    // With an interval of 60000 ms, more than 30000 ms left shows that the second prompt restarted
    // the timer. The wide margin keeps a slow machine from failing the test.
    EXPECT_GT(access.prompt_remaining_ms(), 30000);
    // The new interval applies from the next opening. The third prompt therefore has to replace
    // the running 60-second timer, or the wait below would run out after 5 seconds.
    access.set_prompt_ms(20);
    ASSERT_TRUE(access.open_with_prompt(QUrl(QStringLiteral("https://web.example.test/y")),
        QStringLiteral("Third"), QStringLiteral("Last")));
    // QSignalSpy::wait() returns only for a signal that arrives after it is called. The one from
    // showing the prompt has already been counted, so this one is the timeout hiding it.
    ASSERT_TRUE(prompt.wait(5000));
    EXPECT_FALSE(controller->browserInteractionPromptVisible());
    EXPECT_TRUE(controller->browserInteractionPromptTitle().isEmpty());

    // A refused URL takes the failure path: no prompt, the failure text.
    const int opened = recorder.opened.size();
    // A local file and plain http to a remote host are both refused, and the prompt must stay
    // hidden for each.
    EXPECT_FALSE(access.open_with_prompt(
        QUrl(QStringLiteral("file:///etc/passwd")), QStringLiteral("T"), QStringLiteral("M")));
    EXPECT_FALSE(access.open_with_prompt(QUrl(QStringLiteral("http://remote.example.test/")),
        QStringLiteral("T"), QStringLiteral("M")));
    EXPECT_FALSE(controller->browserInteractionPromptVisible());
    EXPECT_EQ(recorder.opened.size(), opened);
    // Dismissing a prompt that is already hidden must not emit, just like the hide call at the
    // top.
    const int prompts = prompt.count();
    controller->dismissBrowserInteractionPrompt();
    EXPECT_EQ(prompt.count(), prompts);
}

// The override flag keeps the plain http base in place, so the refusal happens when the action is
// opened.
TEST_F(ControllerFixture, ADisallowedWebBaseFailsItsAction)
{
    UrlRecorder recorder;
    DesktopAppController controller(nullptr, &secure_store_,
        QUrl(QStringLiteral("http://remote.example.test")), true, store_.get(), nullptr, {});
    DesktopAppControllerTestAccess access(controller);
    access.open_action(BrowserAction::AccountRecovery,
        QStringLiteral("Could not open account recovery"),
        QStringLiteral("Continue in your browser"), QStringLiteral("Recover"));
    // The caller's failure text becomes the status text. The prompt texts passed along with it are
    // dropped, since no browser window was opened.
    EXPECT_EQ(controller.statusText(), QStringLiteral("Could not open account recovery"));
    EXPECT_FALSE(controller.browserInteractionPromptVisible());
    EXPECT_TRUE(recorder.opened.isEmpty());
}

// Account support opens at the web base without a prompt; a base the URL rule refuses fails
// with the status text and opens nothing.
TEST_F(ControllerFixture, AccountSupportOpensAtTheWebBase)
{
    UrlRecorder recorder;
    auto controller = make({});
    controller->openAccountSupport();
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(recorder.opened.first(),
        QUrl(QStringLiteral("https://web.example.test/mobile/account/support")));
    EXPECT_FALSE(controller->browserInteractionPromptVisible());
    // The status must not carry the failure text after a successful opening. This gives the second
    // half of the test its contrast.
    EXPECT_NE(controller->statusText(), QStringLiteral("Could not open account support"));

    DesktopAppController refused(nullptr, &secure_store_,
        QUrl(QStringLiteral("http://remote.example.test")), true, store_.get(), nullptr, {});
    refused.openAccountSupport();
    EXPECT_EQ(refused.statusText(), QStringLiteral("Could not open account support"));
    // The recorder is shared by both controllers, so a count still at 1 means the refused one
    // opened nothing.
    EXPECT_EQ(recorder.opened.size(), 1);
}

// Destroys the controller while a reply is still outstanding. A completion handler that touched
// the destroyed controller could crash the test here.
TEST_F(ControllerFixture, DestroyingWithRequestsPendingFailsThemSafely)
{
    server_->script(QStringLiteral("vault.refresh"), ScriptedAgentServer::Answer::held());
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(access.vault(QStringLiteral("vault.refresh")));
    ASSERT_TRUE(access.teams_refresh());
    // Only vault.refresh is scripted to be held, so one held id is expected even though a teams
    // refresh was sent too. Waiting for it makes sure the request has reached the server before
    // the controller goes away.
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    // The test access still refers to the destroyed controller after this line and must not be
    // used again.
    controller.reset();
    SUCCEED();
}
