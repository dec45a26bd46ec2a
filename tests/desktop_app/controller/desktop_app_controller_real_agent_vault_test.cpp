// The window's vault state against the real agent and the devservice's vault API: a vault made
// over IPC shows in the list, locks and unlocks (remembering the password in the keyring),
// browses and searches folders, saves its settings (also when the service fails), copies and
// opens a Vault Intake link, and survives the agent killed mid-browse; and the window's vault
// actions from upload, download, folder changes and share links to a recovery-phrase unlock and
// a send to a Vault Intake that its owner then lists, reads and saves.

#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app_controller_test_access.h"

#include "desktop_app/models/vault_entry_list_model.h"
#include "desktop_app/models/vault_share_link_list_model.h"
#include "desktop_app/models/vault_workspace_list_model.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/secure_store/secure_store.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/serialized_http_client.h"
#include "support/agent_process_fixture.h"
#include "support/vault_devservice_seed.h"
#include "support/wait_until.h"

#include <QAbstractItemModel>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace desktop_app_controller_real_agent_vault_test {

using vf::test_support::wait_until;
using vorlen::desktop::testing::AgentProcessFixture;

// Stands in for the browser by taking over the process-wide http and https handlers of
// QDesktopServices. An openUrl call for either scheme then lands in opened instead of starting a
// browser, and the test fetches or compares the address itself. It needs Q_OBJECT, and so the moc
// include at the end, because Qt finds the handler slot by its name at run time.
class VaultUrlRecorder : public QObject
{
    Q_OBJECT

public:
    VaultUrlRecorder()
    {
        for (const char *scheme : { "http", "https" })
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~VaultUrlRecorder() override
    {
        // The handlers belong to the process and not to this object, so they are taken off with
        // it. The tests here run one after another and register their own recorder.
        for (const char *scheme : { "http", "https" })
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    // Addresses in the order they were opened. The walks wait for a size of 1, so a test that
    // signs in first clears the list afterwards if it wants to count later openings from zero.
    QList<QUrl> opened;

public slots:
    // Its name and QUrl parameter have to match the "open" given to setUrlHandler. A mismatch
    // would still compile, and the opened addresses would then not be recorded.
    void open(const QUrl &url) { opened.append(url); }
};

// The account a walk signs in with, known to the service by its name.
void add_walk_account(vorlen::devservice::DevServiceHost &host, const QString &name, const QString &password)
{
    vorlen::devservice::DevAccount dev;
    dev.username = name;
    dev.email = name + QStringLiteral("@example.test");
    dev.password = password;
    host.service().add_account(dev);
}

// An agent of its own profile, bootstrapped against the service of the walk.
vorlen::desktop::testing::AgentProcessOptions walk_agent_options(vorlen::devservice::DevServiceHost &host,
                                                                 const QString &profile)
{
    vorlen::desktop::testing::AgentProcessOptions options;
    options.profile = profile;
    // App and API share one address here, because the devservice answers for both.
    const QString base = host.base_url().toString();
    options.config = QJsonObject { { QStringLiteral("bootstrap_app_base_url"), base },
        { QStringLiteral("bootstrap_api_base_url"), base } };
    return options;
}

// The walk's agent and the window's controller linked to it, as the window starts one: the
// agent's secure store, a resolver for the walk's service and what the controller opens in a
// browser. Members go in the order the controller needs them, so they end in the reverse.
struct WalkWindow
{
    explicit WalkWindow(const vorlen::desktop::testing::AgentProcessOptions &options) : fixture(options) {}

    // Starts the agent first, because the store's service name and the controller's endpoint both
    // come from the running fixture. The ASSERT inside only leaves this method, so callers wrap it
    // in ASSERT_NO_FATAL_FAILURE; without that a test would go on and dereference a null
    // controller.
    void start(vorlen::devservice::DevServiceHost &host)
    {
        QString error;
        ASSERT_TRUE(fixture.start(&error)) << error.toStdString();
        // Opened under the service name derived from the agent's profile, so a test can read back
        // from the keyring what was remembered for that profile and doesn't meet entries of
        // another one.
        store = vorlen::desktop::make_platform_secure_store(
            vorlen::desktop::desktop_secure_store_service_name(fixture.profile()), 5000);
        config.bootstrap_app_base_url = host.base_url();
        config.bootstrap_api_base_url = host.base_url();
        // The production defaults are overridden in three places, the two addresses and this
        // switch, before the resolver is built from the config.
        config.allow_local_http = true;
        resolver = std::make_unique<vorlen::desktop::DesktopEndpointResolver>(config, nullptr);
        vorlen::desktop::DesktopAgentStartupResult startup;
        startup.endpoint = fixture.endpoint();
        // The controller is told that the agent's start is still pending, and start() returns
        // without waiting for the link. This is why the tests begin by waiting for the status text
        // "Agent ready".
        startup.start_pending = true;
        // The resolver and the store go in as raw pointers and stay owned by this struct, so both
        // have to outlive the controller.
        controller = std::make_unique<DesktopAppController>(
            resolver.get(), store.get(), host.base_url(), true, nullptr, nullptr, startup);
        access = std::make_unique<DesktopAppControllerTestAccess>(*controller);
    }

    AgentProcessFixture fixture;
    std::unique_ptr<vorlen::desktop::SecureStore> store;
    vorlen::desktop::DesktopConfig config = vorlen::desktop::DesktopConfig::production_defaults();
    std::unique_ptr<vorlen::desktop::DesktopEndpointResolver> resolver;
    VaultUrlRecorder browser;
    std::unique_ptr<DesktopAppController> controller;
    // Holds a reference to the controller's object, so it is declared last and goes first.
    std::unique_ptr<DesktopAppControllerTestAccess> access;
};

// Shared by the vaults made through create_params. It differs from the account password of the
// walks, so signing in and unlocking can't be mistaken for one another.
const QString kPassphrase = QStringLiteral("correct vault battery staple");
// Eight words, the same length that the generated phrase is checked for in the actions walk.
const QString kPhrase = QStringLiteral("apple banana cherry delta eagle falcon grape harbor");

// Builds the complete parameter object for vault.createVault, with the optional features switched
// off, so a test states only the name and whether the vault takes intake uploads. A test that
// wants more replaces single keys with insert, which overwrites the value already there. The 30
// days are sent although auto_expire is false.
QJsonObject create_params(const QString &name, bool intake)
{
    return { { QStringLiteral("name"), name },
        { QStringLiteral("team_id"), QStringLiteral("private_workspace") },
        { QStringLiteral("passphrase"), kPassphrase },
        { QStringLiteral("passphrase_confirm"), kPassphrase },
        { QStringLiteral("recovery_phrase"), kPhrase }, { QStringLiteral("vault_intake"), intake },
        { QStringLiteral("vault_intake_instructions"), QString() },
        { QStringLiteral("require_sender_note"), false },
        { QStringLiteral("require_access_code"), false },
        { QStringLiteral("access_code"), QString() },
        { QStringLiteral("require_human_verification"), false },
        { QStringLiteral("auto_expire"), false }, { QStringLiteral("expire_after_days"), 30 },
        { QStringLiteral("notify_on_upload"), false },
        { QStringLiteral("notify_targets_text"), QString() },
        { QStringLiteral("allow_directory_uploads"), false },
        { QStringLiteral("max_upload_size_text"), QString() } };
}

// One long walk in which each stage starts from the state the stage before left behind, so the
// order of the stages matters. ASSERT guards what later steps build on, and EXPECT records an
// observation the walk can go on without. Since the controller answers calls before the agent has
// done the work, a returned true means the request was taken, and the outcome is waited for
// separately.
TEST(DesktopAppControllerRealAgentVault, FollowsTheAgentsVaultFromCreationToAKilledAgent)
{
    // Declared before the window, so the service is still there while the window and its agent are
    // torn down.
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    const QString password = QStringLiteral("correct horse battery");
    add_walk_account(host, QStringLiteral("vera"), password);
    const vorlen::desktop::testing::AgentProcessOptions options
        = walk_agent_options(host, QStringLiteral("controller-real-vault"));
    const QString base = host.base_url().toString();
    WalkWindow window(options);
    QString error;
    ASSERT_NO_FATAL_FAILURE(window.start(host));
    // The controller and its test access exist only once start() has run, so these references are
    // bound after it.
    AgentProcessFixture &fixture = window.fixture;
    const std::unique_ptr<vorlen::desktop::SecureStore> &store = window.store;
    VaultUrlRecorder &browser = window.browser;
    DesktopAppController &controller = *window.controller;
    DesktopAppControllerTestAccess &access = *window.access;
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent ready"); }, 30000))
        << controller.agentErrorText().toStdString();

    // Signing in goes through the browser: the controller opens an address, the recorder catches
    // it, and the test fetches it as the browser would. The 200 shows the service took the visit,
    // and the agent then reports the account as signed in some time later, hence the second wait.
    ASSERT_TRUE(controller.signIn(QStringLiteral("vera"), password, true));
    ASSERT_TRUE(wait_until([&] { return browser.opened.size() == 1; }, 20000));
    vorlen::native::SerializedHttpClient http;
    ASSERT_EQ(http.get(QNetworkRequest(browser.opened.last()), 5000, -1).http_status, 200);
    ASSERT_TRUE(wait_until([&] { return controller.signedIn(); }, 20000))
        << controller.authError().toStdString();
    // Emptied so that the intake link opened much later in this walk is the first entry again.
    browser.opened.clear();
    // The refresh after sign-in reaches the agent and ends, whatever it answers.
    ASSERT_TRUE(
        wait_until([&] { return !controller.vaultLoading() && !access.vault_pending(); }, 20000));

    // A vault made as the create dialog sends it.
    ASSERT_TRUE(access.vault(
        QStringLiteral("vault.createVault"), create_params(QStringLiteral("Family"), false)));
    // The test access sends the request past the controller's own create method, so the end is
    // read from the pending state and not from a result of the call.
    ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }, 30000));
    ASSERT_EQ(controller.vaultWorkspaceCount(), 1) << controller.vaultError().toStdString();
    // Created, the vault is open at its root.
    EXPECT_TRUE(controller.vaultUnlocked());
    // Two states are checked: vaultUnlocked for the vault that is open, and
    // vaultKeyMaterialUnlocked for the keys. After a lock and an unlock they don't return
    // together; the walk selects the workspace before it waits for the first one.
    EXPECT_TRUE(controller.vaultKeyMaterialUnlocked());
    EXPECT_EQ(controller.vaultBreadcrumbText(), QStringLiteral("Root"));
    auto *workspaces = qobject_cast<QAbstractItemModel *>(controller.vaultWorkspaces());
    EXPECT_EQ(controller.vaultWorkspaceCount(), 1);
    // Asserted, because the reads of row 0 below need a row to exist.
    ASSERT_EQ(workspaces->rowCount(), 1);
    EXPECT_FALSE(workspaces->index(0, 0)
                     .data(VaultWorkspaceListModel::StorageTextRole)
                     .toString()
                     .isEmpty());
    // Kept as the id of the first vault, because the walk comes back to it after the unlock and
    // again after the intake vault was selected. A row number would not do once a second vault is
    // in the list.
    const QString workspaceId
        = workspaces->index(0, 0).data(VaultWorkspaceListModel::WorkspaceIdRole).toString();

    // Lock, a wrong password, then the right one remembered.
    controller.vaultLock();
    // An action of the window's whose answer is still on its way keeps it busy, and an unlock
    // asked meanwhile is refused: the snapshot shows the lock before that answer may come.
    ASSERT_TRUE(wait_until(
        [&] { return !controller.vaultKeyMaterialUnlocked() && !controller.vaultActionBusy(); }, 20000));
    // With the keys locked, the two texts say so instead of showing a stale listing or the old
    // path.
    EXPECT_EQ(controller.vaultContentsText(), QStringLiteral("Unlock key material to browse"));
    EXPECT_EQ(controller.vaultBreadcrumbText(), QStringLiteral("Locked"));
    // The call returns true even for a wrong password, since it reports only that the unlock was
    // sent. The refusal arrives later as vaultUnlockError.
    ASSERT_TRUE(controller.vaultUnlockKeyMaterial(
        QStringLiteral("wrong"), QStringLiteral("passphrase"), false));
    ASSERT_TRUE(wait_until([&] { return !controller.vaultUnlockError().isEmpty(); }, 30000));
    EXPECT_FALSE(controller.vaultKeyMaterialUnlocked());
    // The error can show before the action has ended, and an unlock sent while the window is busy
    // is refused, so the right password has to wait for this.
    ASSERT_TRUE(wait_until([&] { return !controller.vaultActionBusy(); }, 30000));
    EXPECT_TRUE(controller.vaultRememberPasswordAvailable());
    // The last argument asks to remember the password; the wrong attempt above passed false.
    ASSERT_TRUE(controller.vaultUnlockKeyMaterial(kPassphrase, QStringLiteral("passphrase"), true));
    ASSERT_TRUE(wait_until([&] { return controller.vaultKeyMaterialUnlocked(); }, 30000));
    // The keyring entry is keyed by a fixed prefix followed by the account's guid. It is built
    // here, while the account is active, and kept for the check after sign-out.
    const QString key
        = QStringLiteral("pj_idvfz_uzgiaqmrop:") + controller.activeGlobalAccountGuid();
    QString storeError;
    // Reads the keyring directly and not through the controller, so it shows that the password was
    // really stored. An empty optional means there was no value to read, and storeError then says
    // why if the store gave a reason.
    EXPECT_TRUE(store->read_text(key, &storeError).has_value()) << storeError.toStdString();
    // Unlocking the keys doesn't by itself stand for an open vault in this walk; the workspace is
    // selected and its listing awaited before folders are made in it.
    ASSERT_TRUE(controller.vaultSelectWorkspace(workspaceId));
    ASSERT_TRUE(wait_until(
        [&] { return controller.vaultUnlocked() && !controller.vaultLoading(); }, 30000));

    // Folders made over IPC; open, go up, search, leave search.
    for (const char *name : { "Photos", "Taxes" }) {
        ASSERT_TRUE(access.vault(QStringLiteral("vault.createFolder"),
            { { QStringLiteral("folder_name"), QString::fromUtf8(name) } }));
        // Waits out the first folder's request before the second is sent, so the two creations
        // don't overlap.
        ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }, 20000));
    }
    auto *entries = qobject_cast<QAbstractItemModel *>(controller.vaultEntries());
    // Joins the shown names for the failure message below. In the entry model the role UserRole +
    // 2 is the name and UserRole + 1 the id, which the later lookups use as well.
    const auto names = [&] {
        QStringList shown;
        for (int row = 0; row < entries->rowCount(); ++row)
            shown << entries->index(row, 0).data(Qt::UserRole + 2).toString();
        return shown.join(QStringLiteral(", ")).toStdString();
    };
    // The end of a create request and the arrival of the new listing are separate events, so the
    // count gets its own wait. On a timeout the message shows which entries came.
    ASSERT_TRUE(wait_until([&] { return controller.vaultEntryCount() == 2; }, 20000))
        << controller.vaultEntryCount() << " entries (" << names()
        << "), vault error: " << controller.vaultError().toStdString() << ", busy "
        << controller.vaultActionBusy();
    // Found by name, because the test makes no assumption about the order of the two rows.
    QString photos;
    for (int row = 0; row < entries->rowCount(); ++row)
        if (entries->index(row, 0).data(Qt::UserRole + 2).toString() == QLatin1String("Photos"))
            photos = entries->index(row, 0).data(Qt::UserRole + 1).toString();
    ASSERT_FALSE(photos.isEmpty());
    ASSERT_TRUE(controller.vaultOpenEntry(photos));
    // Checked directly after the call without a wait: the pending state and the target's name have
    // to be set before the agent has answered, since the window shows them meanwhile.
    EXPECT_TRUE(controller.vaultNavigationPending());
    EXPECT_EQ(controller.vaultPendingNavigationName(), QStringLiteral("Photos"));
    // Both have to end. The breadcrumb and the entries are read only after the navigation is over
    // and the listing has loaded.
    ASSERT_TRUE(wait_until(
        [&] { return !controller.vaultNavigationPending() && !controller.vaultLoading(); }, 20000));
    EXPECT_EQ(controller.vaultBreadcrumbText(), QStringLiteral("Root / Photos"));
    ASSERT_TRUE(controller.vaultNavigateUp());
    ASSERT_TRUE(wait_until(
        [&] { return controller.vaultBreadcrumbText() == QLatin1String("Root"); }, 20000))
        << controller.vaultBreadcrumbText().toStdString();
    // The search runs from the root, where two folders lie. "Taxes" matches one of them, so the
    // count goes from 2 to 1 and the breadcrumb shows the query instead of a path.
    ASSERT_TRUE(controller.vaultSearch(QStringLiteral("Taxes")));
    ASSERT_TRUE(wait_until(
        [&] { return controller.vaultSearchActive() && !controller.vaultLoading(); }, 20000));
    EXPECT_EQ(controller.vaultBreadcrumbText(), QStringLiteral("Search: Taxes"));
    EXPECT_EQ(controller.vaultEntryCount(), 1);
    // Leaving the search has to bring the root listing back too, so the wait asks for the flag to
    // drop and for both folders to be shown again.
    ASSERT_TRUE(controller.vaultClearSearch());
    ASSERT_TRUE(wait_until(
        [&] { return !controller.vaultSearchActive() && controller.vaultEntryCount() == 2; },
        20000));

    // Settings: a saved name bumps the revision once and patches one role of the row.
    QSignalSpy refreshed(&controller, &DesktopAppController::vaultSettingsRefreshFinished);
    // The spy exists before the refresh is asked for, so its signal can't slip by between the call
    // and the wait.
    ASSERT_TRUE(controller.vaultRefreshPanel(QStringLiteral("settings"), true));
    ASSERT_TRUE(wait_until([&] { return refreshed.count() == 1; }, 20000));
    ASSERT_TRUE(controller.vaultSettingsLoaded());
    // The baseline for both saves. If it is 4 here, the successful save makes it 5, and the failed
    // one after it has to leave it at 5.
    const qulonglong revision = controller.vaultSettingsRevision();
    QSignalSpy saved(&controller, &DesktopAppController::vaultSettingsSaveFinished);
    // Passes the loaded versioning values back unchanged, so that the name is the one setting the
    // save means to alter and the role check below can be strict.
    const auto save = [&](const QString &name) {
        return controller.vaultSaveSettings(name, controller.vaultSettingsVersioningEnabled(),
            controller.vaultSettingsKeepRevisionCount(), false, {}, {}, false, false, {}, false,
            false, 30, false, {}, false, {});
    };
    // The agent renames the selected row as it saves, so the row changes with the save itself.
    QSignalSpy rows(workspaces, &QAbstractItemModel::dataChanged);
    // Watched from before the save until after the refresh. A reset would make views drop their
    // rows and selection, where a dataChanged patches the row in place.
    QSignalSpy resets(workspaces, &QAbstractItemModel::modelReset);
    const auto row_name = [&] {
        return workspaces->index(0, 0).data(VaultWorkspaceListModel::NameRole).toString();
    };
    ASSERT_TRUE(save(QStringLiteral("Family archive")));
    ASSERT_TRUE(wait_until([&] { return saved.count() == 1; }, 20000));
    // The first argument of the finished signal tells whether the save worked. The signal comes in
    // both cases, so counting it alone would not tell success from failure.
    ASSERT_TRUE(saved.first().first().toBool()) << controller.vaultAdminError().toStdString();
    {
        EXPECT_EQ(controller.vaultSettingsRevision(), revision + 1);
        // The row's change has its own wait, as the order of the finished signal and the model's
        // patch isn't relied on.
        ASSERT_TRUE(wait_until([&] { return !rows.isEmpty(); }, 20000));
        EXPECT_EQ(row_name(), QStringLiteral("Family archive"));
        // A refresh afterwards reads the same name: no reset, and nothing but the name patched.
        ASSERT_TRUE(controller.vaultRefresh());
        // The refresh has to be over before resets and changes are counted, or a late reset would
        // go unnoticed.
        ASSERT_TRUE(wait_until(
            [&] { return !controller.vaultLoading() && !access.vault_pending(); }, 20000));
        EXPECT_EQ(row_name(), QStringLiteral("Family archive"));
        EXPECT_EQ(resets.count(), 0);
        // Argument 2 of dataChanged is the list of roles. Qt reads an empty list as "everything
        // may have changed", so comparing with exactly NameRole also rejects a change that names
        // no role.
        for (const QList<QVariant> &change : std::as_const(rows))
            EXPECT_EQ(change.at(2).value<QList<int>>(),
                QList<int> { VaultWorkspaceListModel::NameRole });

        // The same save with the service's settings route failing.
        const QString vaultId
            = workspaces->index(0, 0).data(VaultWorkspaceListModel::VaultIdRole).toString();
        vorlen::devservice::DevFault fault;
        fault.status = 500;
        // The route contains the vault's own id, so the fault is aimed at this vault's settings
        // and the rest of the service keeps answering normally.
        host.service().queue_fault(QStringLiteral("/api/v1/vaults/%1/settings").arg(vaultId), fault);
        ASSERT_TRUE(save(QStringLiteral("Family archive 2")));
        // The spy still holds the first save, so the failed one is entry 2, read with last().
        ASSERT_TRUE(wait_until([&] { return saved.count() == 2; }, 20000));
        EXPECT_FALSE(saved.last().first().toBool());
        // Settings failures belong to the admin banner, not the browser's error line.
        EXPECT_FALSE(controller.vaultAdminError().isEmpty());
        // The failed save must not count as a revision, and the row must keep the name the service
        // accepted last. Otherwise the window would show a name that was not saved.
        EXPECT_EQ(controller.vaultSettingsRevision(), revision + 1);
        EXPECT_EQ(row_name(), QStringLiteral("Family archive"));
    }

    // An intake vault's link, copied and opened.
    ASSERT_TRUE(access.vault(
        QStringLiteral("vault.createVault"), create_params(QStringLiteral("Drop box"), true)));
    ASSERT_TRUE(wait_until([&] { return controller.vaultWorkspaceCount() == 2; }, 30000));
    // The intake vault is picked by its role and not by position, since the list now holds two
    // vaults in an order the test doesn't assume.
    QString intakeWorkspace;
    for (int row = 0; row < workspaces->rowCount(); ++row)
        if (workspaces->index(row, 0).data(VaultWorkspaceListModel::VaultIntakeRole).toBool())
            intakeWorkspace = workspaces->index(row, 0)
                                  .data(VaultWorkspaceListModel::WorkspaceIdRole)
                                  .toString();
    ASSERT_TRUE(controller.vaultSelectWorkspace(intakeWorkspace));
    ASSERT_TRUE(wait_until([&] { return !controller.vaultLoading(); }, 30000));
    // The intakes are a list of their own with their own refresh; selecting the workspace alone is
    // not taken to fill it.
    ASSERT_TRUE(controller.vaultRefreshVaultIntakees());
    ASSERT_TRUE(wait_until([&] { return controller.vaultIntakeCount() > 0; }, 20000));
    auto *intakes = qobject_cast<QAbstractItemModel *>(controller.vaultIntakes());
    const QString intakeId = intakes->index(0, 0).data(Qt::UserRole + 1).toString();
    QStringList copied;
    // Replaces the clipboard write with one into the list, so the test can read the text and
    // leaves the desktop's clipboard alone. Returning true tells the controller that the copy
    // worked.
    access.set_clipboard_writer([&](const QString &text) {
        copied.append(text);
        return true;
    });
    ASSERT_TRUE(controller.vaultCopyVaultIntakeLink(intakeId));
    // Read without a wait, so the intake link has to be at hand when the call returns. The share
    // link in the actions walk is different: its copy is waited for.
    ASSERT_EQ(copied.size(), 1);
    EXPECT_TRUE(copied.first().startsWith(base)) << copied.first().toStdString();
    ASSERT_TRUE(controller.vaultOpenVaultIntake(intakeId));
    ASSERT_EQ(browser.opened.size(), 1);
    // Copying and opening must give the same address, including anything after the path.
    EXPECT_EQ(browser.opened.first(), QUrl(copied.first()));

    // The agent killed while a browse is outstanding, then started again.
    access.set_grace_ms(1500);
    // The intake vault was the selected one, and the id in photos belongs to the first vault, so
    // that vault has to be open again before the browse.
    ASSERT_TRUE(controller.vaultSelectWorkspace(workspaceId));
    ASSERT_TRUE(wait_until([&] { return !controller.vaultLoading(); }, 30000));
    // No wait follows this call on purpose of the scene: the kill comes while the navigation may
    // still lack its answer.
    ASSERT_TRUE(controller.vaultOpenEntry(photos));
    fixture.kill();
    // The answer may not come any more, so the pending state has to end with the lost link. If it
    // waited for a reply, the window would stay stuck on the navigation.
    ASSERT_TRUE(wait_until([&] { return !controller.vaultNavigationPending(); }, 20000));
    // The grace was set to 1500 ms and the agent isn't started again yet, so the grace runs out
    // well within the 20000 ms and the status goes to unavailable. The restart test below uses a
    // long grace to stay on the other side of this.
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent unavailable"); }, 20000));
    EXPECT_FALSE(controller.vaultLoading());
    EXPECT_EQ(controller.vaultError(), QStringLiteral("Could not contact VorlenFile Agent."));
    // The same fixture and so the same profile is started again while the controller lives on. The
    // window has to find the new agent by itself.
    ASSERT_TRUE(fixture.start(&error)) << error.toStdString();
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent ready"); }, 30000));
    // The two vaults and an idle sign-in state show that the account came back with the agent,
    // without a second visit to the browser.
    ASSERT_TRUE(wait_until(
        [&] { return controller.vaultWorkspaceCount() == 2 && !controller.authBusy(); }, 30000));

    // Sign-out forgets the remembered password.
    ASSERT_TRUE(controller.signOut());
    ASSERT_TRUE(wait_until([&] { return !controller.signedIn(); }, 20000));
    // Polled, because the entry may be removed a little after signedIn turns false. It looks up
    // the same key that was found after the remembered unlock.
    ASSERT_TRUE(wait_until([&] { return !store->read_text(key, &storeError).has_value(); }, 20000));
}

// The agent restarted while the window stays open, inside the reconnect grace. A new agent
// holds only what it restored (no remembered password here: the vault comes back locked), so the
// window asks it again for the Vault list, the open panel and the team workspaces it showed.
TEST(DesktopAppControllerRealAgentVault, ARestartedAgentIsAskedAgainForWhatTheWindowShowed)
{
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    const QString password = QStringLiteral("correct horse battery");
    add_walk_account(host, QStringLiteral("rhea"), password);
    // Has a profile of its own, so its agent and keyring entries don't mix with those of the walk
    // above.
    WalkWindow window(walk_agent_options(host, QStringLiteral("controller-real-restart")));
    QString error;
    ASSERT_NO_FATAL_FAILURE(window.start(host));
    AgentProcessFixture &fixture = window.fixture;
    VaultUrlRecorder &browser = window.browser;
    DesktopAppController &controller = *window.controller;
    DesktopAppControllerTestAccess &access = *window.access;
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent ready"); }, 30000));
    ASSERT_TRUE(controller.signIn(QStringLiteral("rhea"), password, true));
    ASSERT_TRUE(wait_until([&] { return browser.opened.size() == 1; }, 20000));
    vorlen::native::SerializedHttpClient http;
    ASSERT_EQ(http.get(QNetworkRequest(browser.opened.last()), 5000, -1).http_status, 200);
    ASSERT_TRUE(wait_until([&] { return controller.signedIn(); }, 20000));
    ASSERT_TRUE(
        wait_until([&] { return !controller.vaultLoading() && !access.vault_pending(); }, 20000));
    ASSERT_TRUE(access.vault(
        QStringLiteral("vault.createVault"), create_params(QStringLiteral("Family"), false)));
    ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }, 30000));
    ASSERT_EQ(controller.vaultWorkspaceCount(), 1) << controller.vaultError().toStdString();
    ASSERT_TRUE(controller.vaultUnlocked());
    ASSERT_TRUE(wait_until([&] { return controller.teamsWorkspaceCount() > 0; }, 20000));
    // A baseline from before the kill. The number depends on what the service gives the account,
    // so the test compares with it later and doesn't assume a fixed one.
    const int teamWorkspaces = controller.teamsWorkspaceCount();
    // Opens the settings panel, so that there is a panel the window has to ask for again after the
    // restart.
    ASSERT_TRUE(controller.vaultRefreshPanel(QStringLiteral("settings"), false));
    ASSERT_TRUE(wait_until([&] { return controller.vaultSettingsLoaded(); }, 20000));
    // Compared after the restart to show that the window talks to a new process and not to the old
    // one.
    const qint64 pid = controller.agentPid();

    // Longer than the two waits that follow together, 20000 ms to notice the loss and 30000 ms to
    // be ready again, so the grace doesn't run out while the restart is going on.
    access.set_grace_ms(60000);
    fixture.kill();
    ASSERT_TRUE(wait_until([&] { return controller.agentReconnecting(); }, 20000));
    ASSERT_TRUE(fixture.start(&error)) << error.toStdString();
    ASSERT_TRUE(wait_until(
        [&] {
            // Asks for the end of the reconnect and for the ready text together, so the pid below
            // is read with the link back in place.
            return !controller.agentReconnecting()
                && controller.agentStatusText() == QLatin1String("Agent ready");
        },
        30000))
        << controller.agentStatusText().toStdString();
    EXPECT_NE(controller.agentPid(), pid);
    ASSERT_TRUE(wait_until(
        [&] {
            // The list, the panel and the teams are answered separately, in no fixed order, so one
            // wait asks for everything at once. The pending and loading checks keep it from
            // passing while a request is still out.
            return controller.vaultWorkspaceCount() == 1 && controller.vaultSettingsLoaded()
                && controller.teamsWorkspaceCount() == teamWorkspaces && !access.vault_pending()
                && !controller.vaultLoading();
        },
        20000))
        << "workspaces " << controller.vaultWorkspaceCount() << ", settings "
        << controller.vaultSettingsLoaded() << ", teams " << controller.teamsWorkspaceCount()
        << ", error " << controller.vaultError().toStdString();
    // The new agent never opened the vault: the window says so, and no error stands.
    EXPECT_FALSE(controller.vaultKeyMaterialUnlocked());
    // The password was not remembered in this test, so the new agent can't open the vault. A
    // window still showing it as open would be showing the old agent's state.
    EXPECT_FALSE(controller.vaultUnlocked());
    EXPECT_EQ(controller.vaultBreadcrumbText(), QStringLiteral("Locked"));
    EXPECT_TRUE(controller.vaultError().isEmpty()) << controller.vaultError().toStdString();
}

// The window's vault actions end to end.

QByteArray sha256_of(const QString &path)
{
    // A file that can't be opened gives an empty array, which differs from the hash of a file that
    // exists. Callers can therefore poll on equality: a missing download compares unequal, and so
    // does one that is only partly written. The source file has to exist, or two empty results
    // would match.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Returns the first row with that name or -1. The waits use both answers: a row of 0 or more means
// the entry has arrived, and -1 means it is gone from the current listing.
int row_of(QAbstractItemModel *model, const QString &name)
{
    for (int row = 0; row < model->rowCount(); ++row)
        if (model->index(row, 0).data(Qt::UserRole + 2).toString() == name)
            return row;
    return -1;
}

// Looks the id up afresh at each use, so callers don't hold on to a row number across a listing
// change. An unknown name gives an empty string.
QString id_of(QAbstractItemModel *model, const QString &name)
{
    const int row = row_of(model, name);
    return row < 0 ? QString() : model->index(row, 0).data(Qt::UserRole + 1).toString();
}

// The window's create, sent while the vault list the sign-in asked for is still unanswered:
// the create ends without waiting for that list, and the list, fetched before the create began,
// leaves the new vault open whether it lands before the create's answer or after it.
TEST(DesktopAppControllerRealAgentVault, CreateDuringTheSignInVaultListEndsTheAction)
{
    struct Case
    {
        const char *name;
        // The create's own list answers this late, so the sign-in list lands while it runs; the
        // outcome asked for holds in either order, the delay only picks the one that matters.
        int create_list_delay_ms;
    };
    // With 0 the create runs to its end while the first list is held, and the old list lands
    // afterwards. With 3000 the create's own list answers three seconds late, so the released
    // first list lands in the middle of the create.
    const Case cases[] = { { "create ends while the list waits", 0 },
        { "the list lands while the create runs", 3000 } };
    // The host, the agent and the window are made anew for each case and end with it, so no fault,
    // vault or recorded request carries over to the next.
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        vorlen::devservice::DevServiceHost host;
        ASSERT_TRUE(host.started());
        const QString password = QStringLiteral("correct horse battery");
        add_walk_account(host, QStringLiteral("vera"), password);
        const vorlen::desktop::testing::AgentProcessOptions options
            = walk_agent_options(host, QStringLiteral("controller-real-vault-create"));
        const QString base = host.base_url().toString();
        WalkWindow window(options);
        ASSERT_NO_FATAL_FAILURE(window.start(host));
        VaultUrlRecorder &browser = window.browser;
        DesktopAppController &controller = *window.controller;
        DesktopAppControllerTestAccess &access = *window.access;
        ASSERT_TRUE(wait_until(
            [&] { return controller.agentStatusText() == QLatin1String("Agent ready"); }, 30000))
            << controller.agentErrorText().toStdString();

        // The vault list the sign-in refresh asks for waits until released.
        vorlen::devservice::DevFault hold;
        hold.hold_reply = true;
        // Queued before the sign-in, because the refresh that follows the sign-in makes the first
        // request to this route, and that is the one to be held.
        host.service().queue_fault(QStringLiteral("/api/v1/vault/list"), hold);
        ASSERT_TRUE(controller.signIn(QStringLiteral("vera"), password, true));
        ASSERT_TRUE(wait_until([&] { return browser.opened.size() == 1; }, 20000));
        vorlen::native::SerializedHttpClient http;
        ASSERT_EQ(http.get(QNetworkRequest(browser.opened.last()), 5000, -1).http_status, 200);
        // Lists the requests the service has seen, for failure messages, so a timeout shows how
        // far the exchange got.
        const auto trace = [&] {
            std::string out;
            for (const vorlen::devservice::DevRequest &request : host.service().requests())
                out += request.method.toStdString() + " " + request.path.toStdString() + "\n";
            return out;
        };
        // Adds 1 for each recorded request whose method and path both match. It serves to tell the
        // sign-in list, number 1, from the create's list, number 2.
        const auto count = [&](const char *method, const char *path) {
            int n = 0;
            for (const vorlen::devservice::DevRequest &request : host.service().requests())
                n += request.method == method && request.path == QLatin1String(path);
            return n;
        };
        // Being signed in isn't enough: the list request has to have reached the service and taken
        // the hold. Otherwise the create could start first, and the hold could meet the wrong
        // request.
        ASSERT_TRUE(wait_until(
            [&] { return controller.signedIn() && count("GET", "/api/v1/vault/list") == 1; },
            20000))
            << controller.authError().toStdString() << "\n"
            << trace();

        // Queued after the first list took its fault, so the delay falls on the next list request,
        // which is the one the create makes.
        if (row.create_list_delay_ms > 0) {
            vorlen::devservice::DevFault slow;
            slow.delay_ms = row.create_list_delay_ms;
            host.service().queue_fault(QStringLiteral("/api/v1/vault/list"), slow);
        }
        const QJsonObject p = create_params(QStringLiteral("Family"), false);
        // Uses the controller's own create method and not the raw request, because the busy state
        // of the window's action is what is being tested. The positional values repeat those of
        // create_params.
        ASSERT_TRUE(controller.vaultCreateVault(p.value(QStringLiteral("name")).toString(),
            p.value(QStringLiteral("team_id")).toString(), kPassphrase, kPassphrase, kPhrase,
            false, QString(), false, false, QString(), false, false, 30, false, QString(), false,
            QString()));
        // Busy has to be set when the call returns, before the agent has answered.
        EXPECT_TRUE(controller.vaultActionBusy());
        const auto state = [&] {
            return QStringLiteral("busy=%1 unlocked=%2 pending=%3 count=%4 error=%5")
                .arg(controller.vaultActionBusy())
                .arg(controller.vaultUnlocked())
                .arg(access.vault_pending())
                .arg(controller.vaultWorkspaceCount())
                .arg(controller.vaultError())
                .toStdString();
        };
        if (row.create_list_delay_ms > 0) {
            // Once the second list request is in, the create is waiting out its delay. Releasing
            // the held list at this point puts the old list before the create's answer.
            ASSERT_TRUE(wait_until([&] { return count("GET", "/api/v1/vault/list") == 2; }, 20000))
                << trace();
        } else {
            // The create needs nothing from the held list.
            EXPECT_TRUE(wait_until(
                [&] { return !controller.vaultActionBusy() && controller.vaultUnlocked(); },
                20000))
                << state();
        }
        // Sends the old list on its way. It was asked for before the vault existed, so applying it
        // as the newest state would drop or close the vault that the create has just opened.
        host.service().release_held();
        // Waits for both answers to be handled, so the checks below see the final state in either
        // order.
        ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }, 30000))
            << state() << trace();
        EXPECT_FALSE(controller.vaultActionBusy()) << state();
        EXPECT_EQ(controller.vaultWorkspaceCount(), 1) << state();
        EXPECT_TRUE(controller.vaultUnlocked()) << state();
        EXPECT_EQ(controller.vaultBreadcrumbText(), QStringLiteral("Root")) << state();
    }
}

// Takes one account through the window's actions in sequence, using the controller's public
// methods for most of them and the shown lists as proof. Later stages use what earlier ones left:
// the generated phrase unlocks the vault again, the actions done so far fill the activity pages,
// and the intake gets files which the same account then reads as the owner.
TEST(DesktopAppControllerRealAgentVault, ActionsFromUploadToARecoveryUnlock)
{
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    const QString password = QStringLiteral("correct horse battery");
    add_walk_account(host, QStringLiteral("rhea"), password);
    const vorlen::desktop::testing::AgentProcessOptions options
        = walk_agent_options(host, QStringLiteral("controller-real-vault-actions"));
    const QString base = host.base_url().toString();
    WalkWindow window(options);
    QString error;
    ASSERT_NO_FATAL_FAILURE(window.start(host));
    AgentProcessFixture &fixture = window.fixture;
    VaultUrlRecorder &browser = window.browser;
    DesktopAppController &controller = *window.controller;
    DesktopAppControllerTestAccess &access = *window.access;
    // Collects the copied text for the whole test. It is emptied before the intake link is copied,
    // so both checks can expect a single entry.
    QStringList copied;
    access.set_clipboard_writer([&](const QString &text) {
        copied.append(text);
        return true;
    });
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent ready"); }, 30000))
        << controller.agentErrorText().toStdString();
    ASSERT_TRUE(controller.signIn(QStringLiteral("rhea"), password, true));
    ASSERT_TRUE(wait_until([&] { return browser.opened.size() == 1; }, 20000));
    vorlen::native::SerializedHttpClient http;
    ASSERT_EQ(http.get(QNetworkRequest(browser.opened.last()), 5000, -1).http_status, 200);
    ASSERT_TRUE(wait_until([&] { return controller.signedIn(); }, 20000));
    browser.opened.clear();
    ASSERT_TRUE(
        wait_until([&] { return !controller.vaultLoading() && !access.vault_pending(); }, 20000));

    // A private vault made as the create dialog makes it, with a generated phrase.
    const QVariantList targets = controller.vaultCreateTargets();
    ASSERT_EQ(targets.size(), 1) << "no team: the private target only";
    // Kept because it does three jobs later on: it unlocks the vault after a lock, serves as the
    // intake vault's phrase and is looked for in the agent's log.
    const QString phrase = controller.vaultGenerateRecoveryPhrase();
    ASSERT_EQ(phrase.split(QLatin1Char(' ')).size(), 8);
    const QString passphrase = QStringLiteral("rhea vault passphrase");
    // The team id comes from the offered target, as the dialog would pass it, and not from a
    // literal.
    ASSERT_TRUE(controller.vaultCreateVault(QStringLiteral("Rhea"),
        targets.first().toMap().value(QStringLiteral("workspaceId")).toString(), passphrase,
        passphrase, phrase, false, {}, false, false, {}, false, false, 30, false, {}, false, {}));
    ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }, 30000));
    ASSERT_EQ(controller.vaultWorkspaceCount(), 1) << controller.vaultError().toStdString();
    // The listing has to be in before uploads start, because the waits below read the entries of
    // the open folder.
    ASSERT_TRUE(wait_until(
        [&] { return controller.vaultUnlocked() && !controller.vaultLoading(); }, 30000));

    // One file, then a folder with a nested folder, an empty file and a link.
    QTemporaryDir dir;
    // The canonical path has symbolic links resolved, so the paths handed to the controller and
    // the one searched for in the log are the real ones.
    const QString root = QDir(dir.path()).canonicalPath();
    // Creates missing parent folders before it writes. The file object goes out of scope at the
    // end of the call, which closes the file, so the bytes are on disk before an upload reads
    // them.
    const auto write = [&](const QString &relative, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(root + QLatin1Char('/') + relative).absolutePath());
        QFile f(root + QLatin1Char('/') + relative);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // 70000 bytes are 70000 / 1024 = 68.36 KiB, which the details round to the "68.4 KiB" checked
    // below.
    write(QStringLiteral("single.bin"), QByteArray(70000, 's'));
    write(QStringLiteral("Album/cover.txt"), "cover");
    write(QStringLiteral("Album/empty"), {});
    write(QStringLiteral("Album/Inner/deep.txt"), "deep");
    ASSERT_TRUE(
        QFile::link(root + QStringLiteral("/single.bin"), root + QStringLiteral("/Album/ln")));
    auto *entries = qobject_cast<QAbstractItemModel *>(controller.vaultEntries());
    ASSERT_TRUE(
        controller.vaultUploadFile(QUrl::fromLocalFile(root + QStringLiteral("/single.bin"))));
    ASSERT_TRUE(
        wait_until([&] { return row_of(entries, QStringLiteral("single.bin")) >= 0; }, 30000))
        << controller.vaultError().toStdString();
    ASSERT_TRUE(controller.vaultSelectEntry(id_of(entries, QStringLiteral("single.bin"))));
    QStringList details;
    // Flattens the values of the detail rows into one list, so the size is found whatever its
    // label or position is.
    for (const QVariant &detail : controller.vaultSelectedObjectDetailRows())
        for (const QVariant &value : detail.toMap())
            details.append(value.toString());
    EXPECT_TRUE(details.contains(QStringLiteral("68.4 KiB")))
        << details.join(QStringLiteral(" | ")).toStdString();
    controller.vaultClearSelection();
    ASSERT_TRUE(controller.vaultPrepareFolderUploadPreview(
        QUrl::fromLocalFile(root + QStringLiteral("/Album"))));
    // The three files are cover.txt, empty and Inner/deep.txt, so an empty file counts. The two
    // directories are Album itself and Inner, and the skipped item is the link ln.
    EXPECT_EQ(controller.vaultFolderUploadPreviewFileCount(), 3);
    EXPECT_EQ(controller.vaultFolderUploadPreviewDirectoryCount(), 2);
    EXPECT_EQ(controller.vaultFolderUploadPreviewSkippedCount(), 1);
    ASSERT_TRUE(controller.vaultConfirmFolderUpload());
    // The end of the preparation doesn't mean the folder is listed yet, so the row has its own
    // wait.
    ASSERT_TRUE(wait_until([&] { return !controller.vaultFolderUploadPreparing(); }, 30000));
    ASSERT_TRUE(wait_until([&] { return row_of(entries, QStringLiteral("Album")) >= 0; }, 30000))
        << controller.vaultError().toStdString();

    // A download saves the same bytes.
    ASSERT_TRUE(controller.vaultRequestDownload(id_of(entries, QStringLiteral("single.bin"))));
    // The destination doesn't exist yet, so its hash is empty and can't match before the download
    // has written it.
    const QString saved = root + QStringLiteral("/saved.bin");
    ASSERT_TRUE(controller.vaultBeginDownload(
        id_of(entries, QStringLiteral("single.bin")), QUrl::fromLocalFile(saved)));
    // Compares the content and not the mere presence of the file, since a file that is still being
    // written exists too.
    ASSERT_TRUE(wait_until(
        [&] { return sha256_of(saved) == sha256_of(root + QStringLiteral("/single.bin")); }, 30000))
        << controller.vaultError().toStdString();

    // Folder, rename, move, delete, restore, delete now.
    ASSERT_TRUE(controller.vaultCreateFolder(QStringLiteral("Box")));
    ASSERT_TRUE(wait_until([&] { return row_of(entries, QStringLiteral("Box")) >= 0; }, 20000))
        << controller.vaultError().toStdString();

    // A folder and a file saved together rebuild the tree.
    controller.vaultSetBatchSelectionMode(true);
    // Checking entries belongs to the batch selection mode, which is switched on first and off
    // again after the download, before the single-entry actions continue.
    ASSERT_TRUE(controller.vaultSetEntryChecked(id_of(entries, QStringLiteral("Box")), true));
    ASSERT_TRUE(
        controller.vaultSetEntryChecked(id_of(entries, QStringLiteral("single.bin")), true));
    const QString tree = root + QStringLiteral("/tree");
    ASSERT_TRUE(QDir().mkpath(tree));
    const bool sentTree = controller.vaultBeginSelectedDirectoryDownload(QUrl::fromLocalFile(tree));
    ASSERT_TRUE(sentTree) << controller.vaultError().toStdString();
    ASSERT_TRUE(wait_until(
        [&] {
            return sha256_of(tree + QStringLiteral("/single.bin"))
                == sha256_of(root + QStringLiteral("/single.bin"));
        },
        30000))
        << controller.vaultError().toStdString();
    // Box is still empty at this point, so this shows that a folder without files is written out
    // as a directory as well.
    EXPECT_TRUE(QFileInfo(tree + QStringLiteral("/Box")).isDir());
    controller.vaultSetBatchSelectionMode(false);

    // The id is looked up under the old name, and the wait then looks for the new one.
    ASSERT_TRUE(controller.vaultRenameEntry(
        id_of(entries, QStringLiteral("single.bin")), QStringLiteral("renamed.bin")));
    ASSERT_TRUE(
        wait_until([&] { return row_of(entries, QStringLiteral("renamed.bin")) >= 0; }, 20000))
        << controller.vaultError().toStdString();
    // A move takes several steps: begin it, let the destination list load, browse into the target
    // folder, then commit. The commit names no target, since it uses the folder that was browsed
    // to.
    ASSERT_TRUE(controller.vaultBeginMove(id_of(entries, QStringLiteral("renamed.bin"))));
    ASSERT_TRUE(wait_until(
        [&] {
            return !controller.vaultMoveDestinationLoading()
                && controller.vaultMoveDestinationError().isEmpty();
        },
        20000))
        << controller.vaultMoveDestinationError().toStdString();
    // Box is looked up in the entries of the window, which still show the root while the
    // destination is being browsed.
    ASSERT_TRUE(controller.vaultBrowseMoveDestination(id_of(entries, QStringLiteral("Box"))));
    ASSERT_TRUE(wait_until([&] { return !controller.vaultMoveDestinationLoading(); }, 20000));
    ASSERT_TRUE(controller.vaultCommitMoveDestination());
    // The end of the move mode and the new listing are awaited one after the other. The file
    // counts as moved once the root no longer lists renamed.bin.
    ASSERT_TRUE(wait_until([&] { return !controller.vaultMoveMode(); }, 20000))
        << controller.vaultMoveDestinationError().toStdString();
    ASSERT_TRUE(
        wait_until([&] { return row_of(entries, QStringLiteral("renamed.bin")) == -1; }, 20000));
    // With false the folder is only marked: its row stays and carries PendingDeleteRole, which is
    // what makes the restore below possible. With true, further down, the row disappears.
    ASSERT_TRUE(controller.vaultDeleteEntry(id_of(entries, QStringLiteral("Box")), false));
    ASSERT_TRUE(wait_until(
        [&] {
            const int row = row_of(entries, QStringLiteral("Box"));
            return row >= 0
                && entries->index(row, 0).data(VaultEntryListModel::PendingDeleteRole).toBool();
        },
        20000))
        << controller.vaultError().toStdString();
    ASSERT_TRUE(controller.vaultRestoreEntry(id_of(entries, QStringLiteral("Box"))));
    ASSERT_TRUE(wait_until(
        [&] {
            const int row = row_of(entries, QStringLiteral("Box"));
            // Also waits for the request to end, so that the error check after it doesn't run
            // before a late failure could show, and the next delete doesn't meet a restore still
            // under way.
            return !access.vault_pending() && row >= 0
                && !entries->index(row, 0).data(VaultEntryListModel::PendingDeleteRole).toBool();
        },
        20000))
        << controller.vaultError().toStdString();
    EXPECT_TRUE(controller.vaultError().isEmpty()) << controller.vaultError().toStdString();
    // Box holds renamed.bin by now, so this delete is asked for a folder that isn't empty.
    ASSERT_TRUE(controller.vaultDeleteEntry(id_of(entries, QStringLiteral("Box")), true));
    ASSERT_TRUE(wait_until([&] { return row_of(entries, QStringLiteral("Box")) < 0; }, 20000))
        << controller.vaultError().toStdString();

    // A share link created, copied, opened and revoked.
    write(QStringLiteral("shared.txt"), "shared");
    ASSERT_TRUE(
        controller.vaultUploadFile(QUrl::fromLocalFile(root + QStringLiteral("/shared.txt"))));
    ASSERT_TRUE(
        wait_until([&] { return row_of(entries, QStringLiteral("shared.txt")) >= 0; }, 30000))
        << controller.vaultError().toStdString();
    ASSERT_TRUE(
        controller.vaultCreateShareLink(id_of(entries, QStringLiteral("shared.txt")), 7, 0));
    // An action asked for while another is running is refused, so the walk waits for the window to
    // be idle between creating, copying, opening and revoking the link.
    ASSERT_TRUE(wait_until([&] { return !controller.vaultActionBusy(); }, 20000));
    ASSERT_TRUE(controller.vaultRefreshShareLinks());
    ASSERT_TRUE(wait_until([&] { return controller.vaultShareLinkCount() == 1; }, 20000))
        << controller.vaultError().toStdString();
    auto *links = qobject_cast<QAbstractItemModel *>(controller.vaultShareLinks());
    // The id, read by the same role number as in the entry model. It stays valid for the three
    // actions below even if the list is refreshed.
    const QString linkId = links->index(0, 0).data(Qt::UserRole + 1).toString();
    ASSERT_TRUE(wait_until([&] { return !controller.vaultShareLinksLoading(); }, 20000));
    ASSERT_TRUE(controller.vaultCopyShareLink(linkId)) << controller.vaultError().toStdString();
    // The copy is finished only after the call has returned, so the text is waited for, unlike
    // that of an intake link.
    ASSERT_TRUE(wait_until([&] { return copied.size() == 1; }, 20000))
        << controller.vaultError().toStdString();
    EXPECT_TRUE(copied.first().startsWith(base)) << copied.first().toStdString();
    // The part after the # is the URL's fragment, which a browser doesn't send to the server with
    // the request.
    EXPECT_TRUE(copied.first().contains(QLatin1Char('#'))) << "the link carries its key";
    ASSERT_TRUE(wait_until([&] { return !controller.vaultActionBusy(); }, 20000));
    ASSERT_TRUE(controller.vaultOpenShareLink(linkId));
    ASSERT_TRUE(wait_until([&] { return browser.opened.size() == 1; }, 20000));
    // Compared as text with the copied link, so a lost or altered fragment would show.
    EXPECT_EQ(browser.opened.first().toString(), copied.first());
    ASSERT_TRUE(wait_until([&] { return !controller.vaultActionBusy(); }, 20000));
    ASSERT_TRUE(controller.vaultRevokeShareLink(linkId));
    ASSERT_TRUE(wait_until(
        [&] {
            // A revoked link may leave the list or stay as an inactive row; both count. The count
            // is tested first, so row 0 isn't read from an empty list.
            return controller.vaultShareLinkCount() == 0
                || !links->index(0, 0).data(VaultShareLinkListModel::ActiveRole).toBool();
        },
        20000))
        << controller.vaultError().toStdString();

    // The activity over two pages.
    ASSERT_TRUE(wait_until([&] { return !controller.vaultActionBusy(); }, 20000));
    // A page of three entries is small enough for the actions of this walk to fill more than one,
    // so no extra activity has to be made for the paging.
    ASSERT_TRUE(host.service().vault_activity_page_size(3));
    ASSERT_TRUE(controller.vaultRefreshActivity());
    ASSERT_TRUE(wait_until(
        [&] { return controller.vaultActivityCount() > 0 && !controller.vaultAdminLoading(); },
        20000))
        << controller.vaultAdminError().toStdString();
    EXPECT_EQ(controller.vaultActivityPage(), 1);
    ASSERT_TRUE(controller.vaultActivityHasNextPage());
    ASSERT_TRUE(controller.vaultActivityNextPage());
    // The page number changes once the page has been loaded, so it is waited for in both
    // directions.
    ASSERT_TRUE(wait_until([&] { return controller.vaultActivityPage() == 2; }, 20000));
    ASSERT_TRUE(controller.vaultActivityPreviousPage());
    ASSERT_TRUE(wait_until([&] { return controller.vaultActivityPage() == 1; }, 20000));

    // The phrase unlocks the vault after a lock.
    controller.vaultLock();
    ASSERT_TRUE(wait_until(
        [&] { return !controller.vaultKeyMaterialUnlocked() && !controller.vaultActionBusy(); }, 20000));
    // The second argument picks the kind of secret. The earlier walk passes "passphrase" with the
    // password; here "recovery" goes with the generated phrase.
    ASSERT_TRUE(controller.vaultUnlockKeyMaterial(phrase, QStringLiteral("recovery"), false));
    ASSERT_TRUE(wait_until([&] { return controller.vaultKeyMaterialUnlocked(); }, 30000))
        << controller.vaultUnlockError().toStdString();

    // An intake vault asking for a note, a code and the browser check: its public link loads
    // with what it asks for; sending to it waits on the agent's public intake upload.
    const QString accessCode = QStringLiteral("intake-code-4821");
    const QString senderNote = QStringLiteral("from the walk, note 77");
    // Starts from the plain intake parameters and overwrites some. The passphrase and the phrase
    // are those of the first vault, so one unlock at the end of the test fits both.
    QJsonObject intake = create_params(QStringLiteral("Inbox"), true);
    intake.insert(QStringLiteral("passphrase"), passphrase);
    intake.insert(QStringLiteral("passphrase_confirm"), passphrase);
    intake.insert(QStringLiteral("recovery_phrase"), phrase);
    intake.insert(QStringLiteral("require_sender_note"), true);
    intake.insert(QStringLiteral("require_access_code"), true);
    intake.insert(QStringLiteral("access_code"), accessCode);
    intake.insert(QStringLiteral("require_human_verification"), true);
    // Counted beforehand, so the wait looks for one vault more and doesn't rely on how many the
    // account had.
    const int vaults = controller.vaultWorkspaceCount();
    ASSERT_TRUE(access.vault(QStringLiteral("vault.createVault"), intake));
    ASSERT_TRUE(wait_until([&] { return controller.vaultWorkspaceCount() == vaults + 1; }, 30000))
        << controller.vaultError().toStdString();
    ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }, 30000));
    ASSERT_TRUE(controller.vaultRefreshVaultIntakees());
    ASSERT_TRUE(wait_until([&] { return controller.vaultIntakeCount() > 0; }, 20000))
        << controller.vaultAdminError().toStdString();
    auto *intakes = qobject_cast<QAbstractItemModel *>(controller.vaultIntakes());
    copied.clear();
    ASSERT_TRUE(controller.vaultCopyVaultIntakeLink(
        intakes->index(0, 0).data(Qt::UserRole + 1).toString()));
    ASSERT_EQ(copied.size(), 1);
    ASSERT_TRUE(controller.vaultLoadPublicVaultIntake(copied.first()));
    // Ends on success or on an error, so a failed load is reported at once with its text and
    // doesn't use up the whole wait.
    ASSERT_TRUE(wait_until(
        [&] {
            return controller.vaultPublicVaultIntakeLoaded()
                || !controller.vaultPublicVaultIntakeError().isEmpty();
        },
        20000));
    ASSERT_TRUE(controller.vaultPublicVaultIntakeLoaded())
        << controller.vaultPublicVaultIntakeError().toStdString();
    // The loaded page has to repeat the demands set when the vault was created, because the
    // sender's form is built from them before anything is sent.
    EXPECT_TRUE(controller.vaultPublicVaultIntakeRequireSenderNote());
    EXPECT_TRUE(controller.vaultPublicVaultIntakeRequireAccessCode());
    write(QStringLiteral("gift/a.txt"), "gift a");
    write(QStringLiteral("gift/b.txt"), "gift b");
    const QVariantList gifts { QUrl::fromLocalFile(root + QStringLiteral("/gift/a.txt")),
        QUrl::fromLocalFile(root + QStringLiteral("/gift/b.txt")) };
    // The intake sits on loopback, where the agent skips the browser step and sends its
    // placeholder check instead; the devservice is told to take that one.
    EXPECT_FALSE(controller.vaultPublicVaultIntakeNeedsBrowserVerification());
    host.service().vault_intake_human_check(QStringLiteral("dev-humancheck-placeholder-value-z"));
    // Without the note the agent refuses and sends nothing.
    ASSERT_TRUE(controller.vaultUploadPublicVaultIntakeFileUrls(gifts, QString(), accessCode));
    // The call itself returned true, so the refusal is found in the error text. Waiting for the
    // request to end as well keeps the second send from overlapping with the first.
    ASSERT_TRUE(wait_until(
        [&] {
            return !access.vault_pending()
                && controller.vaultPublicVaultIntakeError() == QStringLiteral("Sender note is required.");
        },
        20000))
        << controller.vaultPublicVaultIntakeError().toStdString();
    ASSERT_TRUE(controller.vaultUploadPublicVaultIntakeFileUrls(gifts, senderNote, accessCode));
    ASSERT_TRUE(wait_until([&] { return !access.vault_pending(); }, 30000));
    // Also shows that the error of the refused attempt was taken away by the successful one.
    EXPECT_EQ(controller.vaultPublicVaultIntakeError(), QString());
    // The owner, here the same account, finds both files in the intake vault.
    ASSERT_TRUE(wait_until(
        [&] {
            return row_of(entries, QStringLiteral("a.txt")) >= 0
                && row_of(entries, QStringLiteral("b.txt")) >= 0;
        },
        30000))
        << controller.vaultActiveWorkspaceName().toStdString() << " "
        << controller.vaultError().toStdString() << " "
        << controller.vaultPublicVaultIntakeError().toStdString();
    // The role sets files that came in through the intake apart from the owner's own uploads.
    EXPECT_TRUE(entries->index(row_of(entries, QStringLiteral("a.txt")), 0)
                    .data(VaultEntryListModel::VaultIntakeUploadRole)
                    .toBool());
    // Its details carry the sender's note once the agent has fetched it.
    ASSERT_TRUE(controller.vaultSelectEntry(id_of(entries, QStringLiteral("a.txt"))));
    // Finds the note by the label of its row and returns an empty string while the row isn't
    // there. The wait below can therefore poll it until the note has been fetched.
    const auto shownNote = [&] {
        for (const QVariant &row : controller.vaultSelectedObjectDetailRows()) {
            const QVariantMap shown = row.toMap();
            if (shown.value(QStringLiteral("label")) == QStringLiteral("Sender note"))
                return shown.value(QStringLiteral("value")).toString();
        }
        return QString();
    };
    ASSERT_TRUE(wait_until([&] { return shownNote() == senderNote; }, 20000))
        << shownNote().toStdString();
    ASSERT_TRUE(controller.vaultRequestDownload(id_of(entries, QStringLiteral("a.txt"))));
    const QString gotGift = root + QStringLiteral("/gift-a.txt");
    ASSERT_TRUE(controller.vaultBeginDownload(
        id_of(entries, QStringLiteral("a.txt")), QUrl::fromLocalFile(gotGift)));
    // The owner's copy is compared with the sender's source file, which covers the way from
    // sending through the intake to saving.
    ASSERT_TRUE(wait_until(
        [&] { return sha256_of(gotGift) == sha256_of(root + QStringLiteral("/gift/a.txt")); }, 30000))
        << controller.vaultError().toStdString();

    // The agent killed right after a folder upload was confirmed: the preparing state ends
    // with the lost link, and after a restart no file of the folder shows twice.
    write(QStringLiteral("Second/one.txt"), "one");
    write(QStringLiteral("Second/two.txt"), "two");
    access.set_grace_ms(1500);
    // The count to expect after the restart, now including the intake vault.
    const int workspaces = controller.vaultWorkspaceCount();
    ASSERT_TRUE(controller.vaultPrepareFolderUploadPreview(
        QUrl::fromLocalFile(root + QStringLiteral("/Second"))));
    // Confirmed and then killed without a wait, so the kill falls into the preparation or shortly
    // after it. How much of the folder got through is left open.
    ASSERT_TRUE(controller.vaultConfirmFolderUpload());
    fixture.kill();
    ASSERT_TRUE(wait_until([&] { return !controller.vaultFolderUploadPreparing(); }, 20000));
    EXPECT_EQ(controller.vaultError(), QStringLiteral("Could not contact VorlenFile Agent."));
    ASSERT_TRUE(fixture.start(&error)) << error.toStdString();
    ASSERT_TRUE(wait_until([&] { return controller.vaultWorkspaceCount() == workspaces; }, 30000));
    // The restarted agent opens the vault in the background first; the unlock waits for it.
    ASSERT_TRUE(wait_until([&] { return !controller.vaultActionBusy() && !access.vault_pending(); }, 30000));
    // The restarted agent may or may not have the keys open, so the passphrase is sent only if
    // they are still locked.
    if (!controller.vaultKeyMaterialUnlocked()) {
        ASSERT_TRUE(
            controller.vaultUnlockKeyMaterial(passphrase, QStringLiteral("passphrase"), false))
            << controller.vaultUnlockError().toStdString();
    }
    ASSERT_TRUE(wait_until([&] { return controller.vaultKeyMaterialUnlocked(); }, 30000));
    // An empty id is a valid outcome: the kill may have come before the folder was made. The test
    // asks only that nothing shows twice.
    const QString second = id_of(entries, QStringLiteral("Second"));
    if (!second.isEmpty()) {
        ASSERT_TRUE(controller.vaultOpenEntry(second));
        ASSERT_TRUE(wait_until([&] { return !controller.vaultNavigationPending(); }, 20000));
        QStringList names;
        for (int row = 0; row < entries->rowCount(); ++row)
            names.append(entries->index(row, 0).data(Qt::UserRole + 2).toString());
        // Zero or one is accepted, because the upload may have been cut off before this file. Two
        // would mean it was sent again as a new entry after the restart.
        EXPECT_LE(names.count(QStringLiteral("one.txt")), 1);
        EXPECT_LE(names.count(QStringLiteral("two.txt")), 1);
    }

    // The agent's log holds none of the secrets, codes, notes or paths used.
    const QString log = fixture.log_text();
    // The entry root covers the paths of the files used, as they lie below it. The message names
    // the secret that was found.
    for (const QString &secret : { passphrase, phrase, root, accessCode, senderNote })
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
}

// The sender's side of an intake on a host that isn't loopback, where the upload stops until a
// check in the browser has been passed. The test fetches the opened page and then marks the
// challenge as verified at the service, and the upload goes on by itself without a second call.
TEST(DesktopAppControllerRealAgentVault, ASendToAnIntakeOffLoopbackWaitsForTheBrowserVerification)
{
    // The whole scene depends on this address. On loopback the agent skips the browser step, so
    // without another interface the test is skipped and not failed.
    const QHostAddress address = vorlen::devservice::DevServiceHost::non_loopback_ipv4();
    if (address.isNull())
        GTEST_SKIP() << "this machine has no non-loopback IPv4 address to serve the intake from";
    vorlen::devservice::DevServiceHost host({ QStringLiteral("EU") }, address);
    ASSERT_TRUE(host.started()) << address.toString().toStdString();
    // The intake's owner is made straight at the service; the sender's agent never signs in.
    vorlen::desktop::vault::testing::VaultDevServiceSeed seed(host);
    auto owner = seed.account(QStringLiteral("petra"));
    // The owner gets a personal vault before the intake vault is made for the same account.
    ASSERT_TRUE(seed.first_personal_vault(owner, QStringLiteral("Petra home")))
        << seed.last_error().toStdString();
    vorlen::desktop::vault::VaultIntakeSettings settings;
    settings.require_human_verification = true;
    settings.require_sender_note = true;
    settings.require_access_code = true;
    const QString accessCode = QStringLiteral("remote-code-9");
    auto intake = seed.intake_vault(owner, QStringLiteral("Remote inbox"), settings, accessCode);
    ASSERT_TRUE(intake) << seed.last_error().toStdString();
    // The bare token is loaded below, where the actions walk passes the full copied link; the same
    // method takes both.
    const QString token = seed.intake_token(*intake);
    host.service().vault_intake_human_check(QString());

    vorlen::desktop::testing::AgentProcessOptions options
        = walk_agent_options(host, QStringLiteral("controller-real-vault-remote-intake"));
    // Plain http off loopback, as the test configuration allows; the host stays a remote one.
    options.config.insert(QStringLiteral("allow_local_http"), true);
    WalkWindow window(options);
    ASSERT_NO_FATAL_FAILURE(window.start(host));
    VaultUrlRecorder &browser = window.browser;
    DesktopAppController &controller = *window.controller;
    ASSERT_TRUE(wait_until(
        [&] { return controller.agentStatusText() == QLatin1String("Agent ready"); }, 30000))
        << controller.agentErrorText().toStdString();

    ASSERT_TRUE(controller.vaultLoadPublicVaultIntake(token));
    ASSERT_TRUE(wait_until(
        [&] {
            return controller.vaultPublicVaultIntakeLoaded()
                || !controller.vaultPublicVaultIntakeError().isEmpty();
        },
        20000));
    ASSERT_TRUE(controller.vaultPublicVaultIntakeLoaded())
        << controller.vaultPublicVaultIntakeError().toStdString();
    // The counterpart of the loopback case in the actions walk, where the same question is
    // answered with false.
    EXPECT_TRUE(controller.vaultPublicVaultIntakeNeedsBrowserVerification());

    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    for (const QString &name : { QStringLiteral("a.txt"), QStringLiteral("b.txt") }) {
        QFile f(root + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("remote gift " + name.toUtf8());
    }
    const QVariantList gifts { QUrl::fromLocalFile(root + QStringLiteral("/a.txt")),
        QUrl::fromLocalFile(root + QStringLiteral("/b.txt")) };
    // Forgets the requests for loading the intake, so the loop at the end looks at what was sent
    // from here on.
    host.service().clear_requests();
    // Returns as soon as the upload has been taken on. The note and the code are given at this
    // point, and the upload then waits for the challenge.
    ASSERT_TRUE(controller.vaultUploadPublicVaultIntakeFileUrls(
        gifts, QStringLiteral("remote note"), accessCode));

    // The challenge page reaches the URL handler; the test plays the browser and passes it.
    ASSERT_TRUE(wait_until([&] { return browser.opened.size() == 1; }, 30000))
        << controller.vaultPublicVaultIntakeError().toStdString();
    const QUrl challenge = browser.opened.first();
    // The page has to come from the intake's own host and not from a loopback address.
    EXPECT_EQ(challenge.host(), address.toString());
    EXPECT_TRUE(controller.vaultPublicVaultIntakeVerificationPending());
    vorlen::native::SerializedHttpClient http;
    // Fetching the page alone doesn't pass the check; it shows that the address is served. The
    // verdict is set in the next step.
    ASSERT_EQ(http.get(QNetworkRequest(challenge), 5000, -1).http_status, 200);
    // The last part of the path names the challenge, so a path of /x/y/abc gives abc. With the
    // verdict "verified" the waiting upload can continue.
    ASSERT_TRUE(host.service().vault_intake_challenges(
        challenge.path().section(QLatin1Char('/'), -1), QStringLiteral("verified")));

    // The owner's listing shows both files as intake uploads.
    const auto intakeFiles = [&] {
        // Counts at the service and not in the window, as the sender has no view of the owner's
        // vault. An object has to be a file, be marked as an intake upload and have at least one
        // revision, so an entry whose content hasn't arrived isn't counted.
        int count = 0;
        for (const QJsonValue &object :
            host.service().vault_state(intake->vault_id).value(QStringLiteral("objects")).toArray()) {
            const QJsonObject o = object.toObject();
            if (o.value(QStringLiteral("type")).toString() == QStringLiteral("file")
                && o.value(QStringLiteral("is_vault_intake_upload")).toBool()
                && !o.value(QStringLiteral("revisions")).toArray().isEmpty())
                ++count;
        }
        return count;
    };
    ASSERT_TRUE(wait_until([&] { return intakeFiles() == 2; }, 30000))
        << controller.vaultPublicVaultIntakeError().toStdString();
    // The files can be in place before the window has heard the end, so the pending state is
    // waited for and the error is read after it.
    ASSERT_TRUE(wait_until([&] { return !controller.vaultPublicVaultIntakeVerificationPending(); }, 20000));
    EXPECT_EQ(controller.vaultPublicVaultIntakeError(), QString());
    // Two files went out under one challenge, so one opened page has to be enough for both.
    EXPECT_EQ(browser.opened.size(), 1) << "the page opens once per challenge";
    for (const auto &call : host.service().requests()) {
        // The sender isn't signed in, so no request of this exchange may carry a cookie. The
        // test's own fetch of the challenge page is among those looked at.
        EXPECT_TRUE(call.header_values("Cookie").isEmpty()) << call.path.toStdString();
        if (call.path.endsWith(QStringLiteral("/prepare-upload"))) {
            EXPECT_FALSE(QJsonDocument::fromJson(call.body).object().contains(
                QStringLiteral("cf-turnstile-response")));
        }
    }
}

} // namespace desktop_app_controller_real_agent_vault_test

#include "desktop_app_controller_real_agent_vault_test.moc"
