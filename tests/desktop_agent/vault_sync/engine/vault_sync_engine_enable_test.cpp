// Enabling a folder: the plan check against the devservice over real sockets, the folders
// Vault Sync refuses, and a changed folder that starts afresh instead of inheriting tracking.

#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_jobs.h"
#include "devservice/core/dev_service_host.h"
#include "support/vault_devservice_seed.h"
#include "vault_sync_engine_rig.h"
#include "vault_sync_engine_store_rows.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vorlen::desktop::agent_detail {
namespace {

using namespace vault_sync_engine_testing;
using vault::testing::SeedAccount;
using vault::testing::VaultDevServiceSeed;

// These texts are compared whole with what the job returns, so a changed wording there fails here.
// The three constants also tell the refusals apart: the app's own folders, another saved root, and
// a path that cannot serve as a folder at all.
const QString kOwnFiles =
    QStringLiteral("This folder holds VorlenFile's own files. Choose another folder for Vault Sync.");
const QString kOverlap = QStringLiteral("This folder overlaps another Vault Sync folder. Choose another folder.");
const QString kChoose = QStringLiteral("Choose a local folder for Vault Sync.");

// Calls run_vault_sync_enable_job directly on the test thread, without an engine or an event loop.
// The devservice host, its seed and the account are made once for the suite, while each test gets
// its own temporary directory and state database.
class EnableJobTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The order matters: the seed is built on the host and the account comes from the seed.
        // Nothing is asserted at this point, so a host that did not start or an account without a
        // session shows up in SetUp.
        host = new devservice::DevServiceHost();
        seed = new VaultDevServiceSeed(*host);
        account = new SeedAccount(seed->account(QStringLiteral("ann")));
    }
    static void TearDownTestSuite()
    {
        // Torn down in reverse of the setup, so the host goes last and the seed never refers to
        // one already deleted.
        delete account;
        delete seed;
        delete host;
    }

    void SetUp() override
    {
        // The ASSERT macros leave SetUp at the first failure and GoogleTest then skips the test
        // body, so no test runs against a half-built fixture.
        ASSERT_TRUE(host->started());
        ASSERT_FALSE(account->cookie.isEmpty()) << seed->last_error().toStdString();
        ASSERT_TRUE(dir.isValid());
        // The devservice outlives the single test, so a plan that an earlier test switched off
        // would still be off. Each test therefore starts from a plan with Vault Sync.
        set_plan(true);
        data = dir.filePath(QStringLiteral("agent-data"));
        ASSERT_TRUE(QDir().mkpath(data));
        // The state file sits in agent-data, and the request names that folder through this path
        // alone. The refusals for the data folder therefore depend on the job working out the
        // folder from the database path.
        database = data + QStringLiteral("/state.sqlite");
        // This is the test's own view of the database. The request carries the path and not this
        // object, so reading through the store afterwards shows what the job really wrote to the
        // file.
        store = std::make_unique<SqliteDesktopStateStore>(database);
        ASSERT_TRUE(store->open());
        logs = dir.filePath(QStringLiteral("agent-logs"));
        ASSERT_TRUE(QDir().mkpath(logs));
    }

    static void set_plan(bool vault_sync) { set_vault_sync_plan(*seed, vault_sync); }

    // Builds a request that would succeed for a usable local_path: open storage, a signed-in
    // session, and root-1 as the root. Tests change one field afterwards to provoke one refusal,
    // so a new required field belongs in this helper.
    AgentVaultSyncEnableRequest request(const QString &local_path) const
    {
        AgentVaultSyncEnableRequest r;
        r.database_path = database;
        r.store_open = true;
        r.root = sample_root(QStringLiteral("root-1"), local_path);
        r.root.last_error.clear();
        const vault::VaultClientConfig config = seed->config(*account);
        r.product_context.api_base_url = config.api_base_url;
        r.product_context.session_cookie = config.session_cookie;
        r.product_context.timeout_ms = config.timeout_ms;
        r.product_context.allow_local_http = config.allow_local_http;
        // The same key is used after a success to check that the setting is gone, so it must be
        // derived for the id given to the root above.
        r.safety_pending_key = vault_sync::vault_sync_safety_pending_key(QStringLiteral("root-1"));
        // The log folder is a sibling of agent-data, not a child of it, so the database path says
        // nothing about it. It is refused because it is listed here.
        r.own_folders = {logs};
        return r;
    }

    static inline devservice::DevServiceHost *host = nullptr;
    static inline VaultDevServiceSeed *seed = nullptr;
    static inline SeedAccount *account = nullptr;
    // Members are destroyed in reverse order of declaration, so the store goes before the
    // temporary directory that holds its database file. Keep the directory declared first.
    QTemporaryDir dir;
    QString data;
    QString logs;
    QString database;
    std::unique_ptr<SqliteDesktopStateStore> store;
};

TEST_F(EnableJobTest, APlanWithoutVaultSyncRefusesButItsEntitlementsComeBack)
{
    set_plan(false);
    const AgentVaultSyncEnableResult result = run_vault_sync_enable_job(request(dir.filePath(QStringLiteral("sync"))));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("Vault Sync is not available for this plan."));
    // The job's verdict and the answer to the plan check are separate: result.ok is false while
    // context.ok is true. A caller can thus still use the entitlements of a refused request.
    EXPECT_TRUE(result.context.ok);
    EXPECT_TRUE(result.context.entitlements.loaded);
    EXPECT_FALSE(result.context.entitlements.vault_sync_enabled);
    EXPECT_FALSE(store->vault_sync_root(QStringLiteral("root-1")).has_value());
    // The wanted folder did not exist before the call, so its absence shows that the plan is
    // judged before any folder is made.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("sync"))));
}

TEST_F(EnableJobTest, FoldersVaultSyncMustNotTakeAreRefusedAndNothingIsMade)
{
    const QString other = dir.filePath(QStringLiteral("other-root"));
    ASSERT_TRUE(QDir().mkpath(other + QStringLiteral("/inner")));
    DesktopVaultSyncRoot enabled_other = sample_root(QStringLiteral("root-2"), other);
    // The job has to find this root in the database, since nothing in the request mentions root-2.
    ASSERT_TRUE(store->save_vault_sync_root(enabled_other));
    const QString file = dir.filePath(QStringLiteral("plain.txt"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // The links' own paths lie outside agent-data and other-root, so comparing path texts would
    // let both through. They are refused only if the job follows a link before it compares.
    const QString link = dir.filePath(QStringLiteral("link-to-data"));
    ASSERT_TRUE(QFile::link(data, link));
    const QString link_other = dir.filePath(QStringLiteral("link-to-other"));
    ASSERT_TRUE(QFile::link(other + QStringLiteral("/inner"), link_other));

    struct Case
    {
        const char *name;
        QString path;
        QString error;
    };
    // Overlap counts in both directions: a path inside a protected folder and a path that holds
    // one. dir.path() contains agent-data and other-root alike and is expected to give kOwnFiles,
    // so that check answers before the overlap check. The spelling " /./ " has to be trimmed and
    // cleaned to "/" first. The missing new/deeper has no canonical path of its own, yet it must
    // still be recognised as lying inside the data folder.
    const Case cases[] = {
        {"blank", QStringLiteral("   "), kChoose},
        {"relative", QStringLiteral("sync-here"), kChoose},
        {"a file", file, kChoose},
        {"the file-system root", QStringLiteral("/"), kOwnFiles},
        {"the root spelled loosely", QStringLiteral(" /./ "), kOwnFiles},
        {"the data folder", data, kOwnFiles},
        {"inside the data folder, missing", data + QStringLiteral("/new/deeper"), kOwnFiles},
        {"holding the data folder", dir.path(), kOwnFiles},
        {"inside the log folder", logs + QStringLiteral("/x"), kOwnFiles},
        {"a link to the data folder", link, kOwnFiles},
        {"another root", other, kOverlap},
        {"inside another root", other + QStringLiteral("/inner"), kOverlap},
        {"a link into another root", link_other, kOverlap},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const AgentVaultSyncEnableResult result = run_vault_sync_enable_job(request(c.path));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        // Nothing saved root-1 beforehand, so a row found here could only come from a refused
        // request.
        EXPECT_FALSE(store->vault_sync_root(QStringLiteral("root-1")).has_value());
    }
    // Both paths were missing when they were asked for. A job that made the folder first and
    // checked it later would leave them behind inside the app's own directories.
    EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/new")));
    EXPECT_FALSE(QFileInfo::exists(logs + QStringLiteral("/x")));

    // A folder holding another root overlaps it too, unless that root is disabled.
    const QString holder = dir.filePath(QStringLiteral("holder"));
    // Neither holder nor holder/r3 exists on disk at this point, so the overlap has to be found
    // from the saved path and not from the file system.
    ASSERT_TRUE(store->save_vault_sync_root(sample_root(QStringLiteral("root-3"), holder + QStringLiteral("/r3"))));
    EXPECT_EQ(run_vault_sync_enable_job(request(holder)).error, kOverlap);
    // Saving under the same id, root-3, replaces the enabled row. The identical request that was
    // just refused then passes, which leaves the enabled flag as the one difference between the
    // two calls.
    DesktopVaultSyncRoot disabled = sample_root(QStringLiteral("root-3"), holder + QStringLiteral("/r3"));
    disabled.enabled = false;
    ASSERT_TRUE(store->save_vault_sync_root(disabled));
    EXPECT_TRUE(run_vault_sync_enable_job(request(holder)).ok);
}

TEST_F(EnableJobTest, SuccessMakesTheFolderSavesTheRootAndDropsItsOpenReview)
{
    // Neither new nor new/sync exists yet, so the job has to make the parent as well as the folder
    // itself.
    const QString wanted = dir.filePath(QStringLiteral("new/sync"));
    const PopulatedRoot populated = populated_root(QStringLiteral("root-1"), wanted);
    write_populated_root(*store, populated);
    // Blanks around the path and the trailing "/./" must be removed before the path is compared
    // with the saved one. Compared as typed, the same folder would look like a new one and its
    // tracking would be released.
    AgentVaultSyncEnableRequest r = request(QStringLiteral("  ") + wanted + QStringLiteral("/./ "));

    const AgentVaultSyncEnableResult result = run_vault_sync_enable_job(r);

    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_TRUE(result.context.entitlements.vault_sync_enabled);
    EXPECT_EQ(result.root.local_path, wanted);
    EXPECT_TRUE(QFileInfo(wanted).isDir());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(QStringLiteral("new"))).constData(), &info), 0);
    // Checks the parent folder, which the job made on the way to new/sync. Masking with 0777
    // leaves the permission bits, and 0700 means that group and others get no access even to the
    // intermediate folder.
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    const std::optional<DesktopVaultSyncRoot> saved = store->vault_sync_root(QStringLiteral("root-1"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->local_path, wanted);
    EXPECT_TRUE(saved->enabled);
    EXPECT_TRUE(saved->last_error.isEmpty());
    // Enabling ends the open review: the root's conditions and the pending setting under
    // safety_pending_key both go, although the tracked items and the transfer queue stay as they
    // were.
    EXPECT_TRUE(store->vault_sync_conditions(QStringLiteral("root-1")).empty());
    EXPECT_FALSE(store->setting(r.safety_pending_key).has_value());
    // The same folder keeps what was agreed with the vault.
    EXPECT_FALSE(result.released_binding.has_value());
    EXPECT_EQ(store->vault_sync_items(QStringLiteral("root-1")).size(), 2U);
    EXPECT_EQ(store->transfer_queue_records().size(), populated.queue.size());
}

TEST_F(EnableJobTest, ANewFolderReleasesTheOldBindingAndPairsAfresh)
{
    const QString old_folder = dir.filePath(QStringLiteral("old"));
    ASSERT_TRUE(QDir().mkpath(old_folder));
    const PopulatedRoot populated = populated_root(QStringLiteral("root-1"), old_folder);
    write_populated_root(*store, populated);
    const QString new_folder = dir.filePath(QStringLiteral("new"));
    AgentVaultSyncEnableRequest r = request(new_folder);
    // The request carries the caller's queue and resume records beside the database path, so that
    // the release can name the entries its caller must drop from memory too.
    r.queue_records = populated.queue;
    r.resume_records = populated.resumes_in_memory;

    const AgentVaultSyncEnableResult result = run_vault_sync_enable_job(r);

    ASSERT_TRUE(result.ok) << result.error.toStdString();
    ASSERT_TRUE(result.released_binding.has_value());
    EXPECT_TRUE(result.released_binding->ok);
    // Seven queue rows and five resume records of the sample data belong to root-1. The store must
    // shrink by exactly those seven rows, so rows of other origin survive the release.
    EXPECT_EQ(result.released_binding->removed_queue_ids.size(), 7);
    EXPECT_EQ(result.released_binding->removed_resume_records.size(), 5U);
    EXPECT_TRUE(store->vault_sync_items(QStringLiteral("root-1")).empty());
    EXPECT_EQ(store->transfer_queue_records().size(), populated.queue.size() - 7);
    const std::optional<DesktopVaultSyncRoot> saved = store->vault_sync_root(QStringLiteral("root-1"));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->enabled);
    EXPECT_EQ(saved->local_path, new_folder);
    // Nothing in the old folder was touched.
    EXPECT_TRUE(QFileInfo(old_folder).isDir());

    // Another vault behind the same folder is a new binding as well.
    write_populated_root(*store, populated_root(QStringLiteral("root-1"), new_folder));
    AgentVaultSyncEnableRequest moved = request(new_folder);
    moved.root.vault_id = QStringLiteral("vault-2");
    const AgentVaultSyncEnableResult rebound = run_vault_sync_enable_job(moved);
    ASSERT_TRUE(rebound.ok) << rebound.error.toStdString();
    EXPECT_TRUE(rebound.released_binding.has_value());
    EXPECT_TRUE(store->vault_sync_items(QStringLiteral("root-1")).empty());
}

TEST_F(EnableJobTest, WithoutStorageOrSessionNothingIsAsked)
{
    AgentVaultSyncEnableRequest closed = request(dir.filePath(QStringLiteral("s")));
    // The request still holds a valid database path, so the refusal rests on the store_open flag
    // alone.
    closed.store_open = false;
    EXPECT_EQ(run_vault_sync_enable_job(closed).error,
              QStringLiteral("Local state storage is required for Vault Sync."));
    AgentVaultSyncEnableRequest no_cookie = request(dir.filePath(QStringLiteral("s")));
    // A cookie made of blanks counts as signed out, so the job must trim it before deciding
    // whether there is a session.
    no_cookie.product_context.session_cookie = QStringLiteral("  ");
    EXPECT_EQ(run_vault_sync_enable_job(no_cookie).error, QStringLiteral("Sign in before enabling Vault Sync."));
    AgentVaultSyncEnableRequest bad_cookie = request(dir.filePath(QStringLiteral("s")));
    // This cookie is not blank, so it passes the local check and is turned down by the plan check.
    // The exact text is left open; what counts is that an error is given and that the status is
    // not 200.
    bad_cookie.product_context.session_cookie = QStringLiteral("not-a-session");
    const AgentVaultSyncEnableResult rejected = run_vault_sync_enable_job(bad_cookie);
    EXPECT_FALSE(rejected.ok);
    EXPECT_FALSE(rejected.error.isEmpty());
    EXPECT_NE(rejected.http_status, 200);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("s"))));
}

} // namespace
} // namespace vorlen::desktop::agent_detail

// ---- The engine: refusals on the runtime thread, the result applied, stale results ----------

namespace vorlen::desktop::agent_detail {
namespace {

using namespace vault_sync_engine_testing;

// These tests go through engine->enable_interactive on the runtime thread. A refusal made up front
// answers before the call returns, while the job's result is posted back to this thread, so a test
// must run the event loop, through wait or drain, to receive it.
class EngineEnableTest : public EngineRigTest
{
};

TEST_F(EngineEnableTest, RefusalsComeInTheirOrderAndChangeNothing)
{
    const QString folder = dir.filePath(QStringLiteral("sync"));
    struct Case
    {
        const char *name;
        std::function<void(EngineEnableTest &)> arrange;
        QString path;
        QString error;
    };
    // The trash case also sets settings_busy, yet expects the trash text, which fixes the order of
    // those two checks. The other cases set one cause each, so the text identifies the check that
    // refused.
    const Case cases[] = {
        {"control running", [](EngineEnableTest &t) { *t.resources().control_busy = true; }, folder,
         QStringLiteral("A Vault Sync control update is already in progress.")},
        {"trash operation running",
         [](EngineEnableTest &t) {
             *t.resources().trash_operation_busy = true;
             *t.resources().settings_busy = true;
         },
         folder, QStringLiteral("Wait for the active Sync Trash operation to finish.")},
        {"settings write running", [](EngineEnableTest &t) { *t.resources().settings_busy = true; }, folder,
         QStringLiteral("Wait for the active Vault Sync settings update to finish.")},
        {"no state storage", [](EngineEnableTest &t) { t.agent->session().state_store_open = false; }, folder,
         QStringLiteral("Local state storage is required for Vault Sync.")},
        {"signed out", [](EngineEnableTest &t) { t.agent->signed_out = true; }, folder,
         QStringLiteral("Sign in before enabling Vault Sync.")},
        {"no workspace", [](EngineEnableTest &t) { t.agent->state().selected_workspace_id.clear(); }, folder,
         QStringLiteral("Select a Vault workspace first.")},
        {"vault locked", [](EngineEnableTest &t) { t.agent->state().unlocked = false; }, folder,
         QStringLiteral("Unlock key material before enabling sync.")},
        {"blank folder", [](EngineEnableTest &) {}, QStringLiteral("  "),
         QStringLiteral("Choose a local folder for Vault Sync.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest has already called SetUp once, so that rig is taken down before a new one is
        // built. Each case starts from a fresh state, and the TearDown after the test body matches
        // the last SetUp.
        TearDown();
        SetUp();
        c.arrange(*this);
        // Read after arrange has run, so the comparison below measures the refused call and not
        // the preparation.
        const std::uint64_t control_generation = *resources().control_generation;
        Outcome outcome;
        engine->enable_interactive(c.path, outcome.callback());
        // There is no wait before this line: the callback must have run by the time
        // enable_interactive returns, and exactly once.
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(sync().error, c.error);
        EXPECT_EQ(*resources().control_generation, control_generation);
        EXPECT_FALSE(sync().context_loading);
        EXPECT_FALSE(sync().root.has_value());
        EXPECT_TRUE(store->vault_sync_roots().empty());
    }
}

TEST_F(EngineEnableTest, SuccessPublishesTheRootAndCachesThePlan)
{
    const QString folder = dir.filePath(QStringLiteral("sync"));
    // Left over on purpose: the text must be gone as soon as a new enable starts, before its
    // result is known.
    sync().error = QStringLiteral("an earlier failure");
    Outcome outcome;
    // Immediate and scheduled broadcasts are added together, so the check holds whichever of the
    // two the engine uses to announce the change.
    const int published = broadcasts + scheduled_broadcasts;
    engine->enable_interactive(folder, outcome.callback());
    EXPECT_TRUE(*resources().control_busy);
    EXPECT_TRUE(sync().context_loading);
    EXPECT_TRUE(sync().error.isEmpty());
    // The window sees the plan check while the job runs.
    EXPECT_GT(broadcasts + scheduled_broadcasts, published);
    // The second request is refused while the first still runs, and it writes its refusal into the
    // shared error text. The first must nevertheless succeed, and its result must clear that text
    // again.
    Outcome second;
    engine->enable_interactive(folder, second.callback());
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(sync().error, QStringLiteral("A Vault Sync control update is already in progress."));
    ASSERT_TRUE(wait(outcome));

    EXPECT_TRUE(outcome.ok);
    EXPECT_FALSE(*resources().control_busy);
    EXPECT_FALSE(sync().context_loading);
    EXPECT_EQ(sync().status_text, QStringLiteral("Vault Sync is enabled"));
    EXPECT_TRUE(sync().error.isEmpty());
    ASSERT_TRUE(sync().root.has_value());
    EXPECT_EQ(sync().root->local_path, folder);
    EXPECT_EQ(sync().root->workspace_id, workspace().workspace_id);
    EXPECT_EQ(sync().root->vault_id, workspace().vault_id);
    EXPECT_FALSE(sync().root->read_only);
    EXPECT_TRUE(sync().entitlements.vault_sync_enabled);
    // The plan is kept twice: as the current entitlements and in the map keyed by workspace id,
    // which is how it can be looked up for a given workspace later.
    EXPECT_TRUE(sync().entitlements_by_workspace.value(workspace().workspace_id).vault_sync_enabled);
    const std::optional<DesktopVaultSyncRoot> saved = store->vault_sync_root(sync().root->sync_root_id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->local_path, folder);

    // Enabling again keeps the root's id.
    const QString id = sync().root->sync_root_id;
    // A new id would leave a second root for the same folder and cut the tracked items off from
    // it, since they are stored under the root id.
    Outcome again;
    engine->enable_interactive(folder, again.callback());
    ASSERT_TRUE(wait(again));
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(sync().root->sync_root_id, id);
}

TEST_F(EngineEnableTest, RefusalsOfTheJobComeBackAsTheError)
{
    struct Case
    {
        const char *name;
        bool plan;
        QString path;
        QString error;
    };
    const QString other = dir.filePath(QStringLiteral("other"));
    // This root is saved to the store but never published in sync(), so the overlap in the last
    // case has to be found in the database.
    ASSERT_TRUE(store->save_vault_sync_root(sample_root(QStringLiteral("root-other"), other, QStringLiteral("w2"))));
    const Case cases[] = {
        {"plan without Vault Sync", false, dir.filePath(QStringLiteral("a")),
         QStringLiteral("Vault Sync is not available for this plan.")},
        {"the file-system root", true, QStringLiteral("/"),
         QStringLiteral("This folder holds VorlenFile's own files. Choose another folder for Vault Sync.")},
        {"the agent's log folder", true, dir.filePath(QStringLiteral("logs/x")),
         QStringLiteral("This folder holds VorlenFile's own files. Choose another folder for Vault Sync.")},
        {"inside another root", true, other + QStringLiteral("/inner"),
         QStringLiteral("This folder overlaps another Vault Sync folder. Choose another folder.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_plan(c.plan);
        // All cases share one rig, so the cache is emptied first. The entry found after the job
        // was then put there by this case and not by the one before.
        sync().entitlements_by_workspace.clear();
        Outcome outcome;
        engine->enable_interactive(c.path, outcome.callback());
        ASSERT_TRUE(wait(outcome));
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(sync().error, c.error);
        EXPECT_EQ(sync().context_error, c.error);
        EXPECT_FALSE(sync().context_loading);
        EXPECT_FALSE(*resources().control_busy);
        EXPECT_FALSE(sync().root.has_value());
        // The plan is remembered even when the folder was refused.
        EXPECT_TRUE(sync().entitlements_by_workspace.contains(workspace().workspace_id));
        EXPECT_EQ(sync().entitlements_by_workspace.value(workspace().workspace_id).vault_sync_enabled, c.plan);
    }
    // After four refusals the single row left is root-other, so no refused folder was saved.
    EXPECT_EQ(store->vault_sync_roots().size(), 1U);
}

// A result that comes back stale is never applied; while the same workspace is still selected
// the job runs again against the new context, else the user reads why nothing happened.
TEST_F(EngineEnableTest, AChangeDuringTheJobRunsItAgainOrSaysWhy)
{
    const QString changed =
        QStringLiteral("The Vault workspace changed while Vault Sync was being enabled. Enable it again.");
    struct Case
    {
        const char *name;
        std::function<void(EngineEnableTest &)> meanwhile;
        bool enabled;
        QString error;
    };
    // The first three cases move a generation counter but leave the workspace selected and
    // unlocked, so the second run succeeds. With the vault locked, the rerun meets the ordinary
    // check and gives its text. With no workspace selected there is nothing to run against, so the
    // user reads the changed text.
    const Case cases[] = {
        {"workspace selection moved", [](EngineEnableTest &t) { ++t.agent->runtime().workspace_selection_generation(); },
         true, QString()},
        {"workspace list refreshed", [](EngineEnableTest &t) { ++t.agent->runtime().workspaces_generation(); }, true,
         QString()},
        {"context moved on", [](EngineEnableTest &t) { (void)t.engine->begin_context_transition(); }, true, QString()},
        {"vault locked", [](EngineEnableTest &t) { t.agent->state().unlocked = false; }, false,
         QStringLiteral("Unlock key material before enabling sync.")},
        {"workspace no longer selected", [](EngineEnableTest &t) { t.agent->state().selected_workspace_id.clear(); },
         false, changed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const QString folder = dir.filePath(QStringLiteral("sync"));
        Outcome outcome;
        engine->enable_interactive(folder, outcome.callback());
        // The result is posted to this thread, so it cannot arrive before the change.
        c.meanwhile(*this);
        ASSERT_TRUE(wait(outcome));
        // The job may run twice, but the caller is answered once, with the final outcome.
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.ok, c.enabled);
        EXPECT_FALSE(*resources().control_busy);
        EXPECT_FALSE(sync().context_loading);
        EXPECT_EQ(sync().error, c.error);
        EXPECT_EQ(sync().root.has_value(), c.enabled);
        EXPECT_EQ(sync().status_text == QStringLiteral("Vault Sync is enabled"), c.enabled);
        // The second run keeps the id the first one saved: one root, never two.
        EXPECT_LE(store->vault_sync_roots().size(), 1U);
        if (c.enabled) {
            ASSERT_EQ(store->vault_sync_roots().size(), 1U);
            EXPECT_EQ(store->vault_sync_roots().front().sync_root_id, sync().root->sync_root_id);
            EXPECT_EQ(sync().root->local_path, folder);
        }
    }
}

// Bumps the workspace list before every queued result reaches the runtime thread.
class RefreshBeforeEachResult : public QObject
{
public:
    // The counter belongs to the runtime and is changed in place through this pointer, so it must
    // outlive the filter.
    explicit RefreshBeforeEachResult(std::uint64_t *generation) : generation_(generation) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Qt delivers queued calls to an object as MetaCall events, and an event filter sees them
        // before the receiver does. The counter has therefore already moved when the engine
        // compares it, which makes each arriving result stale.
        if (event->type() == QEvent::MetaCall)
            ++*generation_;
        // Returning false lets the event go on to its receiver. Returning true would swallow the
        // job's result, and the enable would never be answered.
        return false;
    }

private:
    std::uint64_t *generation_;
};

TEST_F(EngineEnableTest, AWorkspaceListThatKeepsChangingEndsTheEnableWithItsReason)
{
    RefreshBeforeEachResult refresh(&agent->runtime().workspaces_generation());
    // The engine's results are posted to this object, so a filter on it sees each of them.
    context.installEventFilter(&refresh);
    Outcome outcome;
    engine->enable_interactive(dir.filePath(QStringLiteral("sync")), outcome.callback());
    // Every result arrives stale although the workspace stays selected, so rerunning without a
    // limit would never end. That the wait returns at all shows that the engine gives up after a
    // bounded number of runs.
    ASSERT_TRUE(wait(outcome));
    context.removeEventFilter(&refresh);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(*resources().control_busy);
    EXPECT_FALSE(sync().root.has_value());
    EXPECT_EQ(sync().error,
              QStringLiteral("The Vault workspace changed while Vault Sync was being enabled. Enable it again."));
    EXPECT_LE(store->vault_sync_roots().size(), 1U);
}

TEST_F(EngineEnableTest, ANewFolderReleasesTheOldRootsTransfersInMemoryToo)
{
    const QString old_folder = dir.filePath(QStringLiteral("old"));
    const DesktopVaultSyncRoot root = publish_root(QStringLiteral("root-1"), old_folder);
    PopulatedRoot populated = populated_root(QStringLiteral("root-1"), old_folder);
    // The sample root is replaced by the published one, so that the row written to the store and
    // the root in memory describe the same binding. The change of folder is then the only
    // difference the enable finds.
    populated.root = root;
    write_populated_root(*store, populated);
    // The same transfers are placed in memory as well as in the database. Releasing them in the
    // store alone would leave the agent working on transfers whose rows are gone.
    for (const DesktopTransferQueueRecord &row : populated.queue)
        agent->coordinator().upsert_queue_record(row, false, false);
    for (const DesktopVaultResumeRecord &resume : populated.resumes_in_memory)
        agent->state().resume_records.insert(resume.transfer_id, resume);
    vault::VaultTransferWorker *worker = running_worker(QStringLiteral("t-running"));
    // The path is worked out before the enable, from the first in-memory resume record and the
    // transfer id, to be compared with the removals recorded during the release.
    const QString partial = vault::vault_partial_download_path(populated.resumes_in_memory[0].local_path,
                                                               QStringLiteral("t-running"));

    Outcome outcome;
    engine->enable_interactive(dir.filePath(QStringLiteral("new")), outcome.callback());
    ASSERT_TRUE(wait(outcome));

    ASSERT_TRUE(outcome.ok) << sync().error.toStdString();
    EXPECT_EQ(sync().root->sync_root_id, QStringLiteral("root-1"));
    EXPECT_EQ(sync().root->local_path, dir.filePath(QStringLiteral("new")));
    EXPECT_TRUE(store->vault_sync_items(QStringLiteral("root-1")).empty());
    QStringList left;
    for (const DesktopTransferQueueRecord &row : agent->state().vault_records)
        left.append(row.queue_id);
    left.sort();
    // The vault queue holds no relay row.
    EXPECT_EQ(left, QStringList({QStringLiteral("q-browser"), QStringLiteral("q-other-root")}));
    EXPECT_FALSE(agent->state().resume_records.contains(QStringLiteral("t-running")));
    EXPECT_TRUE(agent->state().resume_records.contains(QStringLiteral("t-other-root")));
    // Removing the records does not end a transfer already under way, so its worker must be told
    // to stop. Its partial download and its stored upload key have to go as well, since no record
    // would lead to them any more.
    EXPECT_TRUE(vault::VaultTransferWorkerTesting::stop(*worker)->cancelled.load());
    EXPECT_TRUE(file_removes.contains(partial));
    EXPECT_TRUE(secure_removes.contains(QStringLiteral("vf_vault_upload_key:t-running")));
}

TEST_F(EngineEnableTest, ANewFolderWaitsForThePassOfItsRootToEnd)
{
    const QString old_folder = dir.filePath(QStringLiteral("old"));
    publish_root(QStringLiteral("root-1"), old_folder);
    const auto cancel = start_pass();

    Outcome outcome;
    engine->enable_interactive(dir.filePath(QStringLiteral("new")), outcome.callback());
    // The running pass is asked to stop within the call itself, before the event loop turns, and
    // the control stays busy from then on.
    EXPECT_TRUE(cancel->load());
    EXPECT_TRUE(*resources().control_busy);
    // Several turns of the event loop bring no answer while pass_running is true, so the enable
    // waits for the pass and not merely for a posted event. The saved root must still point to the
    // old folder.
    for (int i = 0; i < 5; ++i)
        drain();
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_EQ(store->vault_sync_root(QStringLiteral("root-1"))->local_path, old_folder);
    Outcome refused;
    // The waiting enable holds the control, so another control such as pause is refused rather
    // than slipped in between.
    engine->control_interactive(AgentVaultSyncEngineService::InteractiveControl::pause, {}, refused.callback());
    EXPECT_FALSE(refused.ok);

    // A transfer the stopping pass queued for the old folder goes with it.
    const DesktopTransferQueueRecord late =
        queue_row(QStringLiteral("q-late"), QStringLiteral("root-1"), DesktopTransferQueueState::queued,
                  QStringLiteral("t-late"));
    // The row appears after the enable was requested. It is released only if the engine collects
    // the transfers when the pass has ended, not when the user asked.
    ASSERT_TRUE(store->save_transfer_queue_record(late));
    agent->coordinator().upsert_queue_record(late, false, false);
    // Ends the pass by hand: the running flag and the cancel flag are cleared first, because
    // reconcile_finished lets the waiting enable go on and must find no pass running.
    sync().pass_running = false;
    sync().pass_cancel.reset();
    impl().reconcile_finished();
    ASSERT_TRUE(wait(outcome));
    EXPECT_TRUE(outcome.ok) << sync().error.toStdString();
    EXPECT_EQ(store->vault_sync_root(QStringLiteral("root-1"))->local_path, dir.filePath(QStringLiteral("new")));
    EXPECT_FALSE(agent->coordinator().queue_record(QStringLiteral("q-late")).has_value());
    EXPECT_FALSE(store->transfer_queue_record(QStringLiteral("q-late")).has_value());

    // A Vault reset while one waits: the next request finds it stale and it answers false.
    sync().pass_running = true;
    Outcome waiting;
    engine->enable_interactive(dir.filePath(QStringLiteral("third")), waiting.callback());
    EXPECT_EQ(waiting.calls, 0);
    engine->clear_for_vault_state_reset();
    Outcome next;
    engine->sync_now_interactive(next.callback());
    EXPECT_EQ(waiting.calls, 1);
    EXPECT_FALSE(waiting.ok);
}

// The pass that a change of folder waits for may still succeed: its uploads of the old folder
// would outlive the release and track rows that the new folder's first pairing reads as
// deletions to send to Vault Trash.
TEST_F(EngineEnableTest, APassEndingWhileItsFolderChangesQueuesNothingOfTheOldFolder)
{
    const QString old_folder = dir.filePath(QStringLiteral("old"));
    const DesktopVaultSyncRoot old_root = publish_root(QStringLiteral("root-1"), old_folder);
    (void)start_pass();
    Outcome outcome;
    engine->enable_interactive(dir.filePath(QStringLiteral("new")), outcome.callback());
    drain();
    EXPECT_EQ(outcome.calls, 0);
    end_pass_with_upload(old_root, QStringLiteral("planned.txt"));
    // Checked right after the pass ends and again once the enable is done and the event loop has
    // been drained, so an upload queued late by a posted event would be caught too.
    EXPECT_FALSE(transfer_queued_for(QStringLiteral("planned.txt")));
    ASSERT_TRUE(wait(outcome));
    EXPECT_TRUE(outcome.ok) << sync().error.toStdString();
    drain();
    EXPECT_EQ(store->vault_sync_root(QStringLiteral("root-1"))->local_path,
        dir.filePath(QStringLiteral("new")));
    EXPECT_FALSE(transfer_queued_for(QStringLiteral("planned.txt")));
    EXPECT_TRUE(store->vault_sync_items(QStringLiteral("root-1")).empty());
    // The user's file stays where it was.
    EXPECT_TRUE(QFileInfo::exists(QDir(old_folder).filePath(QStringLiteral("planned.txt"))));
}

// The old folder's binding is released before the new folder is saved; when that save fails
// the root stays released, and memory says so as the database does instead of still showing
// the old folder enabled.
TEST_F(EngineEnableTest, ANewFolderThatCannotBeSavedLeavesTheRootReleased)
{
    const QString old_folder = dir.filePath(QStringLiteral("old"));
    const QString new_folder = dir.filePath(QStringLiteral("new"));
    const DesktopVaultSyncRoot old_root = publish_root(QStringLiteral("root-1"), old_folder);
    PopulatedRoot populated = populated_root(QStringLiteral("root-1"), old_folder);
    populated.root = old_root;
    write_populated_root(*store, populated);
    // The triggers are made through the store's own connection but are kept in the database file,
    // so they also act on writes that the job makes through another connection.
    QSqlQuery query(QSqlDatabase::database(store->connection_name()));
    // Both events are covered, so the save fails whether it inserts the row or updates it. The
    // WHEN clause matches the new path alone: the release, which writes root-1 with its old path
    // and enabled off, still goes through.
    for (const char *event : { "INSERT", "UPDATE" }) {
        ASSERT_TRUE(query.exec(
            QStringLiteral("CREATE TRIGGER refuse_new_folder_%1 BEFORE %1 ON vault_sync_roots "
                           "WHEN NEW.local_path = '%2' BEGIN "
                           "SELECT RAISE(ABORT, 'the disk refused the row'); END")
                .arg(QString::fromLatin1(event), new_folder)))
            << query.lastError().text().toStdString();
    }
    Outcome outcome;
    engine->enable_interactive(new_folder, outcome.callback());
    ASSERT_TRUE(wait(outcome));
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(sync().error.isEmpty());
    const std::optional<DesktopVaultSyncRoot> stored
        = store->vault_sync_root(QStringLiteral("root-1"));
    ASSERT_TRUE(stored);
    // The row is disabled and keeps the old path, with its items gone: the release stands and is
    // not rolled back when the later save fails. Memory must match this state field by field.
    EXPECT_FALSE(stored->enabled);
    EXPECT_EQ(stored->local_path, old_folder);
    EXPECT_TRUE(store->vault_sync_items(QStringLiteral("root-1")).empty());
    ASSERT_TRUE(sync().root);
    EXPECT_FALSE(sync().root->enabled);
    EXPECT_EQ(sync().root->local_path, old_folder);
    EXPECT_FALSE(*resources().control_busy);
}

// The same folder keeps its tracking and does not wait for the pass.
TEST_F(EngineEnableTest, TheSameFolderDuringAPassEnablesAtOnce)
{
    const QString folder = dir.filePath(QStringLiteral("same"));
    publish_root(QStringLiteral("root-1"), folder);
    PopulatedRoot populated = populated_root(QStringLiteral("root-1"), folder);
    // Uses the root as it was published, so that writing the sample rows does not change the
    // binding the enable is compared with.
    populated.root = *sync().root;
    write_populated_root(*store, populated);
    const auto cancel = start_pass();
    Outcome outcome;
    // The trailing slash must not count as a change of folder. If it did, the enable would cancel
    // the pass and wait for it, and the two tracked items would be released.
    engine->enable_interactive(folder + QStringLiteral("/"), outcome.callback());
    ASSERT_TRUE(wait(outcome));
    EXPECT_TRUE(outcome.ok) << sync().error.toStdString();
    EXPECT_FALSE(cancel->load());
    EXPECT_EQ(store->vault_sync_items(QStringLiteral("root-1")).size(), 2U);
}

TEST_F(EngineEnableTest, ARootIsReadOnlyWhereTheWorkspaceCannotBeWritten)
{
    struct Case
    {
        const char *name;
        bool shared_scope;
        bool can_write;
        bool read_only;
    };
    // A shared folder gives a read-only root even when can_write is true, so either condition is
    // enough on its own.
    const Case cases[] = {
        {"writable", false, true, false},
        {"without write access", false, false, true},
        {"a shared folder", true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (vault::VaultWorkspace &w : agent->state().workspaces) {
            if (w.workspace_id == agent->state().selected_workspace_id) {
                w.is_shared_scope = c.shared_scope;
                w.can_write = c.can_write;
                // Set in each case, also where the workspace is not shared. The empty
                // scope_object_id expected there shows that the id is taken over because of
                // is_shared_scope and not because it is present.
                w.search_scope_object_id = QStringLiteral("scope-folder");
            }
        }
        Outcome outcome;
        engine->enable_interactive(dir.filePath(QStringLiteral("sync")), outcome.callback());
        ASSERT_TRUE(wait(outcome));
        ASSERT_TRUE(outcome.ok) << sync().error.toStdString();
        EXPECT_EQ(sync().root->read_only, c.read_only);
        EXPECT_EQ(sync().read_only, c.read_only);
        EXPECT_EQ(sync().root->scope_object_id,
                  c.shared_scope ? agent->workspace_context().search_scope_object_id(workspace()) : QString());
        EXPECT_EQ(sync().root->scope_object_id.isEmpty(), !c.shared_scope);
    }
}

TEST_F(EngineEnableTest, TheFolderIsCheckedBeforeEachPass)
{
    const QString file = dir.filePath(QStringLiteral("a-file"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("fine/inner"))));
    struct Case
    {
        const char *name;
        QString path;
        bool ok;
        QString error;
        QString cleaned;
    };
    // A missing folder and a plain file give the same text. In the last case "fine/inner/../" is
    // reduced to "fine" and written back into the root, which is why the function takes the root
    // by pointer.
    const Case cases[] = {
        {"blank", QStringLiteral("  "), false, QStringLiteral("Choose a local folder for Vault Sync."), {}},
        {"missing", dir.filePath(QStringLiteral("gone")), false,
         QStringLiteral("The local sync folder is missing or cannot be read."), {}},
        {"a file", file, false, QStringLiteral("The local sync folder is missing or cannot be read."), {}},
        {"a folder spelled loosely", dir.filePath(QStringLiteral("fine/inner/../")), true, QString(),
         dir.filePath(QStringLiteral("fine"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopVaultSyncRoot root = sample_root(QStringLiteral("r"), c.path);
        // Starts with an old text, so a successful check must empty it and not just leave it
        // alone.
        QString error = QStringLiteral("earlier");
        EXPECT_EQ(impl().validate_local_folder(&root, &error), c.ok);
        EXPECT_EQ(error, c.error);
        if (c.ok) {
            EXPECT_EQ(root.local_path, c.cleaned);
        }
    }
    QString error;
    EXPECT_FALSE(impl().validate_local_folder(nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Choose a local folder for Vault Sync."));

    // The scheduler's pass of a root whose folder went away pauses the root instead.
    const DesktopVaultSyncRoot root = publish_root(QStringLiteral("root-1"), dir.filePath(QStringLiteral("vanishing")));
    ASSERT_TRUE(QDir(root.local_path).removeRecursively());
    // Caches a plan that allows Vault Sync for this workspace, so the pass gets as far as the
    // folder check instead of stopping for want of a plan.
    native::WorkspaceEntitlements plan;
    plan.loaded = true;
    plan.vault_sync_enabled = true;
    sync().entitlements_by_workspace.insert(workspace().workspace_id, plan);
    const std::uint64_t sequence = *resources().run_sequence;
    // The timer is active but a minute away, so it cannot fire during the test. Finding it
    // inactive below means that pausing stopped it.
    resources().poll_timer->start(60000);
    EXPECT_FALSE(impl().run_root(root, true));
    EXPECT_TRUE(sync().root->paused);
    EXPECT_EQ(sync().root->last_error, QStringLiteral("The local sync folder is missing or cannot be read."));
    EXPECT_EQ(sync().error, sync().root->last_error);
    EXPECT_EQ(sync().status_text, QStringLiteral("Vault Sync is paused"));
    EXPECT_FALSE(sync().pass_running);
    // The sequence moves on although no pass started, so anything that still holds the earlier
    // number no longer matches.
    EXPECT_GT(*resources().run_sequence, sequence);
    EXPECT_FALSE(resources().poll_timer->isActive());
    const std::optional<DesktopVaultSyncRoot> saved = store->vault_sync_root(QStringLiteral("root-1"));
    ASSERT_TRUE(saved);
    // The pause and its reason are saved as well as shown, so they are still there when the root
    // is next read from the store.
    EXPECT_TRUE(saved->paused);
    EXPECT_EQ(saved->last_error, sync().root->last_error);
}

} // namespace
} // namespace vorlen::desktop::agent_detail
