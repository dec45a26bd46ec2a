// Every method of the vault client against the devservice's vault API over real sockets, with
// vaults made by the seeding helper: what the service stored comes back, the service refuses
// what the real one would, and no name ever travels or rests in the clear.

#include "core/logger.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"
#include "devservice/core/dev_service_host.h"

#include "support/qt_gtest_printers.h"
#include "support/vault_devservice_seed.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

namespace vorlen::desktop::vault {
namespace vault_client_service_test {

using devservice::DevFault;
using devservice::DevRequest;
using devservice::DevServiceHost;
using testing::SeedAccount;
using testing::SeedObject;
using testing::SeedVault;
using testing::VaultDevServiceSeed;

// The service clock reads this value for the whole of a test, as no test here stores another one.
// The second-factor test computes its one-time code from the same constant, so the code is current
// only while clock and constant agree.
constexpr std::int64_t kStart = 1'800'000'000;

// The name a decrypted envelope holds, or empty when it does not open.
QString name_of(const Key32 &key, const QString &vault_id, const QString &parent_id,
                const QString &object_id, const VaultEncryptedMetadata &metadata)
{
    // Decryption takes the vault, parent and object ids beside the key, so a caller has to pass
    // the parent the entry is listed under, not just the id of the object. The kind is fixed to
    // "folder", which limits this helper to folder entries.
    const VaultMetadataDecryptResult opened = decrypt_vault_object_metadata(
        key, metadata, vault_id, parent_id, QStringLiteral("folder"), {},
        VaultObjectUuid(object_id));
    // A failed decryption and a payload without a name both give an empty string. The callers
    // compare the result with a non-empty literal, so either case fails their expectation without
    // a check of its own.
    return opened.ok ? opened.metadata.value(QStringLiteral("name")).toString() : QString();
}

// Each test gets its own running service, a signed-in account for Ada and a seeding helper bound
// to that service. Seeding puts vaults and folders there, a VaultClient built from config() then
// talks to the same host, and the test compares the answers with the ids and keys the seed structs
// kept. Where the client's view is not enough, the test looks at the service itself through
// host.service(): its recorded requests, its stored state and its queued faults.
class VaultClientServiceTest : public ::testing::Test
{
protected:
    // The host has to be up before an account can be seeded on it. The assertions are fatal on
    // purpose: GoogleTest skips the test body when SetUp ends with a fatal failure, so no test
    // runs without a service or a session cookie.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        // The lambda loads the value at each call, so storing into the member is enough to move
        // the service's time; the clock need not be set again.
        host.service().set_clock([this] { return now.load(); });
        ada = seed.account(QStringLiteral("ada"));
        ASSERT_FALSE(ada.cookie.isEmpty());
    }

    // Ada's first vault, made once per test that needs it (Argon2id costs a moment).
    const SeedVault &ada_vault()
    {
        // The vault stays in the fixture's optional, so the returned reference holds for the whole
        // test and later calls cost nothing. Some tests call this just for that effect and then
        // read the member. The check is an EXPECT because GoogleTest's fatal assertions do not
        // compile in a function that returns a value.
        if (!vault) {
            vault = seed.first_personal_vault(ada, QStringLiteral("Household"));
            EXPECT_TRUE(vault.has_value()) << seed.last_error().toStdString();
        }
        return *vault;
    }

    // The generation defaults to "1", which is what a freshly seeded vault stands at. Tests about
    // staleness pass another value: "1" spelled out for a client that lags behind, or an empty
    // string for one that starts without a generation and has to take it from the workspace list.
    VaultClientConfig config(const SeedAccount &account, const QString &generation = QStringLiteral("1"))
    {
        VaultClientConfig c = seed.config(account, generation);
        // Each rotated cookie is appended rather than stored over the last, so a test can tell one
        // rotation from two. The callback holds a pointer to the fixture, so a client must not
        // outlive it; the clients here are locals of the test bodies.
        c.on_session_cookie_changed = [this](const QString &rotated) { rotations.append(rotated); };
        return c;
    }

    // The search goes by object id, since the service returns entries without a readable name. An
    // empty parent lists the top level of the vault. Tests use the entry for its current version
    // and metadata generation, which later requests must quote.
    VaultEntry entry_named(VaultClient &client, const SeedVault &v, const QString &parent,
                           const QString &object_id)
    {
        const VaultBrowserResult listed = client.browser(v.vault_id, parent, QString(), QString());
        EXPECT_TRUE(listed.ok) << listed.error.toStdString();
        for (const VaultEntry &entry : listed.browser.entries) {
            if (entry.object_id == object_id)
                return entry;
        }
        // A missing entry is recorded as a failure, but the test goes on with a default entry. The
        // requests built from that entry may then fail too, so the first message is the one to
        // read.
        ADD_FAILURE() << "no entry " << object_id.toStdString();
        return {};
    }

    // One queued fault answers one request to the path, and the next request there reaches the
    // service's own handler. The fault table test depends on this when it makes the same call
    // twice. Queue the fault right before the call it is meant for.
    void fault_once(const QString &path, int status, const QByteArray &body)
    {
        DevFault fault;
        fault.status = status;
        fault.body = body;
        host.service().queue_fault(path, fault);
    }

    // Member order matters here. The clock callback reads this value and the seed is built on the
    // host, so the value comes first, then the host, then the seed. Destruction runs the other
    // way, and the host is gone before the value its clock reads.
    std::atomic<std::int64_t> now{kStart};
    DevServiceHost host{{QStringLiteral("EU"), QStringLiteral("US")}};
    VaultDevServiceSeed seed{host};
    SeedAccount ada;
    std::optional<SeedVault> vault;
    QStringList rotations;
};

// Ada should see two whole vaults, her own and the team's, while Cleo sees the one folder shared
// with her. The test then follows Cleo's keys from her password down to a folder name, and ends at
// the edge of what she was given.
TEST_F(VaultClientServiceTest, WorkspacesListPersonalTeamAndSharedFolders)
{
    const SeedVault &personal = ada_vault();
    SeedAccount bob = seed.account(QStringLiteral("bob"));
    // A seeded account has no key material until it gets a first vault, as the 404 for dan in the
    // next test shows. Bob therefore gets a personal vault before the team vault is made with him.
    ASSERT_TRUE(seed.first_personal_vault(bob, QStringLiteral("Bob's")));
    const std::optional<SeedVault> team
        = seed.team_vault(bob, ada, QStringLiteral("team-1"), QStringLiteral("Studio"));
    ASSERT_TRUE(team) << seed.last_error().toStdString();
    SeedAccount cleo = seed.account(QStringLiteral("cleo"));
    const auto shared = seed.shared_folder(ada, personal, cleo, QStringLiteral("Shared plans"),
                                           false, {QStringLiteral("Inner")});
    ASSERT_TRUE(shared) << seed.last_error().toStdString();

    VaultClient client(config(ada));
    const ListVaultWorkspacesResult ada_list = client.list_workspaces();
    ASSERT_TRUE(ada_list.ok) << ada_list.error.toStdString();
    // The two are "Household" and "Studio". Bob's personal vault lives on the same service and
    // must not appear, so a count of three would mean that another account's vault leaked into the
    // list.
    ASSERT_EQ(ada_list.workspaces.size(), 2u);
    for (const VaultWorkspace &w : ada_list.workspaces) {
        EXPECT_EQ(w.authorization_generation, QStringLiteral("1"));
        // For a whole vault the workspace id is the vault id. A shared folder breaks that rule
        // further down: it keeps the vault id of its owner's vault but has a workspace id of its
        // own, so code must not use one for the other.
        EXPECT_EQ(w.workspace_id, w.vault_id);
        EXPECT_FALSE(w.is_shared_scope);
        EXPECT_TRUE(w.can_write);
    }
    // The entry is looked up by vault id, so the test does not depend on the order in which the
    // service lists workspaces.
    const auto team_workspace = std::find_if(ada_list.workspaces.begin(), ada_list.workspaces.end(),
        [&](const VaultWorkspace &w) { return w.vault_id == team->vault_id; });
    ASSERT_NE(team_workspace, ada_list.workspaces.end());
    EXPECT_EQ(team_workspace->team_id, QStringLiteral("team-1"));

    VaultClient cleo_client(config(cleo));
    const ListVaultWorkspacesResult cleo_list = cleo_client.list_workspaces();
    ASSERT_TRUE(cleo_list.ok);
    const auto folder = std::find_if(cleo_list.workspaces.begin(), cleo_list.workspaces.end(),
        [](const VaultWorkspace &w) { return w.is_shared_scope; });
    ASSERT_NE(folder, cleo_list.workspaces.end());
    EXPECT_EQ(folder->vault_id, personal.vault_id);
    EXPECT_NE(folder->workspace_id, personal.vault_id);
    EXPECT_EQ(folder->workspace_type, QStringLiteral("shared_folder"));
    EXPECT_EQ(folder->scope_object_id, shared->folder.object_id);
    // A shared workspace is rooted at the shared folder, not at the root of the vault it lies in.
    // The helper has to give the scope object here, or a browser opened on this workspace would
    // start outside the grant.
    EXPECT_EQ(vault_workspace_active_root_object_id(*folder), shared->folder.object_id);
    EXPECT_FALSE(folder->can_write);

    // The shared folder opens with the grantee's own key material only.
    const VaultUnlockMaterialResult own = cleo_client.unlock_material(QStringLiteral("passphrase"));
    ASSERT_TRUE(own.ok);
    // This is the first link of the chain: the password opens the user material and yields the
    // user's master key. That key, with the material of the vault and of the scope, then opens the
    // folder's key. Ada's secrets are not used at any step.
    const VaultUnlockedUserMaterial user
        = unlock_user_key_material(own.material, cleo.password, VaultSecretKind::passphrase);
    ASSERT_TRUE(user.ok) << user.error.toStdString();
    const VaultScopeUnlockMaterialResult scope
        = cleo_client.unlock_scope(personal.vault_id, shared->folder.object_id, QString());
    ASSERT_TRUE(scope.ok) << scope.error.toStdString();
    const VaultUnlockMaterialResult vault_material
        = cleo_client.unlock_vault(personal.vault_id, QString());
    const VaultUnlockedKeys keys
        = unlock_shared_scope_keys_with_umk(vault_material.material, scope.material, user.umk);
    ASSERT_TRUE(keys.ok) << keys.error.toStdString();
    // For a shared scope the field called root_dir_key holds the key of the shared folder, not the
    // root key of the vault. It is what the name below is opened with.
    EXPECT_EQ(keys.root_dir_key, shared->scope_key);
    // Its objects open under the scope key.
    const VaultBrowserResult inside
        = cleo_client.browser(personal.vault_id, shared->folder.object_id,
                              shared->folder.object_id, QString());
    ASSERT_TRUE(inside.ok) << inside.error.toStdString();
    ASSERT_EQ(inside.browser.entries.size(), 1u);
    const VaultEntry &inner = inside.browser.entries[0];
    // "Inner" lies directly in the shared folder, so that folder's id is passed as the parent, not
    // the vault's root id.
    EXPECT_EQ(name_of(keys.root_dir_key, personal.vault_id, shared->folder.object_id,
                      inner.object_id, inner.encrypted_metadata),
              QStringLiteral("Inner"));
    // Outside its folder the grantee sees nothing.
    const VaultBrowserResult root = cleo_client.browser(personal.vault_id, personal.root_object_id,
                                                        QString(), QString());
    EXPECT_FALSE(root.ok);
    EXPECT_EQ(root.error, QStringLiteral("Could not browse Vault."));
}

TEST_F(VaultClientServiceTest, UnlockMaterialOpensWithEitherSecret)
{
    const SeedVault &v = ada_vault();
    VaultClient client(config(ada));
    // Both secrets must lead to the same keys. The padded " recovery " has to be accepted like the
    // plain word, and an empty wrap type has to bring material the password opens, so a caller may
    // leave it out.
    for (const auto &[wrap_type, secret, kind] :
         {std::tuple{QStringLiteral(" recovery "), ada.recovery_phrase, VaultSecretKind::recovery},
          std::tuple{QString(), ada.password, VaultSecretKind::passphrase}}) {
        const VaultUnlockMaterialResult user = client.unlock_material(wrap_type);
        ASSERT_TRUE(user.ok) << user.error.toStdString();
        // Material fetched for the user alone carries no vault context, while material fetched for
        // a vault does. The flag tells the two apart; the first gives the user's master key, and
        // the second goes on to the vault's root key.
        EXPECT_FALSE(user.material.has_vault_context);
        const VaultUnlockedUserMaterial opened = unlock_user_key_material(user.material, secret, kind);
        ASSERT_TRUE(opened.ok) << opened.error.toStdString();
        // The password and the recovery phrase wrap one and the same master key, so this value is
        // equal in both rounds of the loop.
        EXPECT_EQ(opened.umk, ada.umk);
        const VaultUnlockMaterialResult material = client.unlock_vault(v.vault_id, wrap_type);
        ASSERT_TRUE(material.ok);
        EXPECT_TRUE(material.material.has_vault_context);
        const VaultUnlockedKeys keys = unlock_vault_keys(material.material, secret, kind);
        ASSERT_TRUE(keys.ok) << keys.error.toStdString();
        EXPECT_EQ(keys.root_dir_key, v.root_dir_key);
    }
    // An account without key material has nothing to unlock.
    VaultClient dan(config(seed.account(QStringLiteral("dan"))));
    const VaultUnlockMaterialResult none = dan.unlock_material(QString());
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.http_status, 404);
    EXPECT_EQ(none.error_code, QStringLiteral("vault_key_material_not_found"));
    EXPECT_EQ(none.error, QStringLiteral("Could not load Vault unlock material."));
}

// The tree is "Quarterly budget" and "Taxes" at the top, with "Receipts" inside the first. The
// counts, the search hit and the newest activity below all follow from these three folders and the
// order in which they are made.
TEST_F(VaultClientServiceTest, BrowseOverviewSearchAndActivityReadWhatWasStored)
{
    const SeedVault &v = ada_vault();
    const auto budget = seed.folder(ada, v, QString(), QStringLiteral("Quarterly budget"));
    const auto taxes = seed.folder(ada, v, QString(), QStringLiteral("Taxes"));
    ASSERT_TRUE(budget && taxes) << seed.last_error().toStdString();
    const auto receipts = seed.folder(ada, v, budget->object_id, QStringLiteral("Receipts"));
    ASSERT_TRUE(receipts);
    VaultClient client(config(ada));

    // The parent is the budget folder, so just its direct child may come back. "Taxes" in the list
    // would mean that the parent was ignored.
    const VaultBrowserResult listed = client.browser(v.vault_id, budget->object_id, QString(), QString());
    ASSERT_TRUE(listed.ok) << listed.error.toStdString();
    EXPECT_EQ(listed.browser.current_object_id, budget->object_id);
    ASSERT_EQ(listed.browser.entries.size(), 1u);
    const VaultEntry &entry = listed.browser.entries[0];
    EXPECT_EQ(entry.type, QStringLiteral("folder"));
    EXPECT_TRUE(entry.name.isEmpty()); // the service holds no name
    EXPECT_EQ(name_of(v.root_dir_key, v.vault_id, budget->object_id, entry.object_id,
                      entry.encrypted_metadata),
              QStringLiteral("Receipts"));
    // The tree holds at least the root and the open folder. The root comes first, and the active
    // mark must sit on the folder that was browsed, which is how a view knows where it stands.
    ASSERT_GE(listed.browser.folder_tree.size(), 2u);
    EXPECT_EQ(listed.browser.folder_tree.front().object_id, v.root_object_id);
    const auto active = std::find_if(listed.browser.folder_tree.begin(), listed.browser.folder_tree.end(),
        [](const VaultFolder &f) { return f.active; });
    ASSERT_NE(active, listed.browser.folder_tree.end());
    EXPECT_EQ(active->object_id, budget->object_id);

    const VaultOverviewResult overview = client.overview(v.vault_id);
    ASSERT_TRUE(overview.ok) << overview.error.toStdString();
    // Three is budget, taxes and receipts. The vault's root folder is not counted, although it
    // does appear in the folder tree above.
    EXPECT_EQ(overview.overview.folder_count, 3);
    EXPECT_EQ(overview.overview.file_count, 0);
    EXPECT_EQ(overview.overview.object_count, 3);
    EXPECT_FALSE(overview.overview.summary_cards.empty());

    // The search word is turned into a query with the vault's root key on the client side.
    // "budget" is one word of "Quarterly budget" and in another case than a user might type, so
    // the hit shows that names can be found by a part.
    VaultPrivateSearchRequest query
        = build_vault_private_search_query(v.root_dir_key, v.root_object_id, QStringLiteral("budget"));
    // The builder is given the root id, yet the scope of the search is a separate field that the
    // caller fills. Here it is the root, so the search covers the whole vault.
    query.scope_object_ids = {v.root_object_id};
    const VaultPrivateSearchResult found = client.private_search(v.vault_id, query);
    ASSERT_TRUE(found.ok) << found.error.toStdString();
    ASSERT_EQ(found.browser.entries.size(), 1u);
    EXPECT_EQ(found.browser.entries[0].object_id, budget->object_id);
    EXPECT_EQ(found.result_count, 1);

    // Two pages of activity, newest first, joined by the cursor.
    const VaultActivityResult first = client.activity(v.vault_id, {2, 0, QString()});
    ASSERT_TRUE(first.ok) << first.error.toStdString();
    ASSERT_EQ(first.items.size(), 2u);
    EXPECT_TRUE(first.has_more);
    EXPECT_GT(first.next_before_event_at, 0);
    // The cursor is a pair, the time and the id from the first page, and both must be passed on
    // together. The service clock stands still in this test, so a time alone may not say where the
    // first page ended.
    const VaultActivityResult second = client.activity(
        v.vault_id, {2, first.next_before_event_at, first.next_before_guid});
    ASSERT_TRUE(second.ok) << second.error.toStdString();
    ASSERT_FALSE(second.items.empty());
    for (const VaultActivityItem &older : second.items) {
        for (const VaultActivityItem &newer : first.items)
            EXPECT_NE(older.id, newer.id);
    }
    // "Receipts" was made last, so it has to lead the first page. This is the check on the order;
    // the loop above shows just that the pages do not overlap.
    EXPECT_EQ(first.items[0].target_object_id, receipts->object_id);
    EXPECT_TRUE(first.items[0].has_encrypted_metadata);
    // A valid time with a malformed id is refused. Treating it as no cursor would hand out the
    // first page again, and a caller that pages to the end might never get there.
    const VaultActivityResult bad_cursor
        = client.activity(v.vault_id, {2, first.next_before_event_at, QStringLiteral("nope")});
    EXPECT_FALSE(bad_cursor.ok);
    EXPECT_EQ(bad_cursor.error_code, QStringLiteral("vault_activity_cursor_invalid"));
    EXPECT_EQ(bad_cursor.error, QStringLiteral("Could not load Vault activity."));
}

TEST_F(VaultClientServiceTest, IntakeVaultListsItsIntake)
{
    (void)ada_vault();
    VaultIntakeSettings settings;
    settings.instructions = QStringLiteral("Send your forms");
    settings.require_access_code = true;
    settings.notify_targets = {QStringLiteral("ada@example.test")};
    // The access code is passed beside the settings, not inside them. What the listing gives back
    // about it below is a flag that a code is configured.
    const auto intake = seed.intake_vault(ada, QStringLiteral("Client uploads"), settings,
                                          QStringLiteral("open sesame"));
    ASSERT_TRUE(intake) << seed.last_error().toStdString();
    EXPECT_TRUE(intake->is_vault_intake);
    VaultClient client(config(ada));
    const VaultIntakeListResult listed = client.list_vault_intakes(intake->vault_id);
    ASSERT_TRUE(listed.ok) << listed.error.toStdString();
    EXPECT_EQ(listed.vault_id, intake->vault_id);
    EXPECT_EQ(listed.vault_intake_settings.instructions, QStringLiteral("Send your forms"));
    EXPECT_TRUE(listed.vault_intake_settings.access_code_configured);
    ASSERT_EQ(listed.items.size(), 1u);
    // The public link must start at the service the client talks to. The trailing slash of the
    // base URL is stripped first, because the path added here brings its own.
    EXPECT_TRUE(listed.items[0].public_url.startsWith(
        host.base_url().toString(QUrl::StripTrailingSlash) + QStringLiteral("/vault-intake/")));
    const VaultUnlockMaterialResult material = client.unlock_vault(intake->vault_id, QString());
    ASSERT_TRUE(material.ok);
    EXPECT_TRUE(material.material.is_vault_intake);
    // Opening with the master key skips the password step, so this checks the vault's own wrapped
    // keys. The intake public key must match the one the seed made, or senders would encrypt to a
    // key this vault does not hold.
    const VaultUnlockedKeys keys = unlock_vault_keys_with_umk(material.material, ada.umk);
    ASSERT_TRUE(keys.ok) << keys.error.toStdString();
    EXPECT_EQ(keys.intake.public_key, intake->intake.public_key);
    // A vault that is not an intake vault lists none.
    const VaultIntakeListResult plain = client.list_vault_intakes(vault->vault_id);
    // An ordinary vault answers with success and an empty list, not with an error, so callers can
    // ask about a vault without knowing its kind first.
    ASSERT_TRUE(plain.ok);
    EXPECT_TRUE(plain.items.empty());
}

TEST_F(VaultClientServiceTest, EveryMethodFailsWithItsOwnSentenceThroughFaults)
{
    const SeedVault &v = ada_vault();
    VaultClient client(config(ada));
    const QString base = QStringLiteral("/api/v1/vaults/") + v.vault_id;
    // Each row names the path the call must hit, the sentence the user should read and the call
    // itself, cut down to the common result header so one loop can check them all. Creating,
    // renaming and moving share the path ending in /folders but need three different sentences, so
    // the sentence has to come from the method, not from the path. A new client method needs a row
    // here.
    const struct
    {
        QString path;
        QString sentence;
        std::function<VaultResultHeader()> call;
    } cases[] = {
        {QStringLiteral("/api/v1/vault/list"), QStringLiteral("Could not load Vault workspaces."),
         [&] { return VaultResultHeader(client.list_workspaces()); }},
        {QStringLiteral("/api/v1/vault/unlock"), QStringLiteral("Could not load Vault unlock material."),
         [&] { return VaultResultHeader(client.unlock_material(QString())); }},
        {base + QStringLiteral("/unlock"), QStringLiteral("Could not load Vault unlock material."),
         [&] { return VaultResultHeader(client.unlock_vault(v.vault_id, QString())); }},
        {base + QStringLiteral("/scopes/x/unlock"),
         QStringLiteral("Could not load shared folder unlock material."),
         [&] { return VaultResultHeader(client.unlock_scope(v.vault_id, QStringLiteral("x"), QString())); }},
        {base + QStringLiteral("/overview"), QStringLiteral("Could not load Vault overview."),
         [&] { return VaultResultHeader(client.overview(v.vault_id)); }},
        {base + QStringLiteral("/browser"), QStringLiteral("Could not browse Vault."),
         [&] { return VaultResultHeader(client.browser(v.vault_id, {}, {}, {})); }},
        {base + QStringLiteral("/search"), QStringLiteral("Could not search Vault."),
         [&] { return VaultResultHeader(client.private_search(v.vault_id, {})); }},
        {base + QStringLiteral("/activity"), QStringLiteral("Could not load Vault activity."),
         [&] { return VaultResultHeader(client.activity(v.vault_id, {})); }},
        {base + QStringLiteral("/vault-intakes"), QStringLiteral("Could not load Vault Intake settings."),
         [&] { return VaultResultHeader(client.list_vault_intakes(v.vault_id)); }},
        {QStringLiteral("/api/v1/vaults"), QStringLiteral("Could not create Vault."),
         [&] { return VaultResultHeader(client.create_vault({})); }},
        {base, QStringLiteral("Could not delete Vault."),
         [&] { return VaultResultHeader(client.delete_vault(v.vault_id, {})); }},
        {base + QStringLiteral("/restore"), QStringLiteral("Could not restore Vault."),
         [&] { return VaultResultHeader(client.restore_vault(v.vault_id)); }},
        {base + QStringLiteral("/folders"), QStringLiteral("Could not create folder."),
         [&] { return VaultResultHeader(client.create_folder(v.vault_id, {})); }},
        {base + QStringLiteral("/folders"), QStringLiteral("Could not rename Vault object."),
         [&] { return VaultResultHeader(client.rename_object(v.vault_id, {})); }},
        {base + QStringLiteral("/folders"), QStringLiteral("Could not move Vault object."),
         [&] { return VaultResultHeader(client.move_object(v.vault_id, {})); }},
        {base + QStringLiteral("/objects"), QStringLiteral("Could not delete Vault object."),
         [&] { return VaultResultHeader(client.delete_object(v.vault_id, {})); }},
        {base + QStringLiteral("/objects/restore"), QStringLiteral("Could not restore Vault object."),
         [&] { return VaultResultHeader(client.restore_object(v.vault_id, {})); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sentence.toStdString() + " " + c.path.toStdString());
        // The fault is queued just before the call that uses it up. If a row had the wrong path,
        // the fault would stay in the queue, the call would get the service's own answer and the
        // 503 check would fail.
        fault_once(c.path, 503, R"({"error":"unavailable","message":"devservice: down for a moment"})");
        const VaultResultHeader failed = c.call();
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.http_status, 503);
        // The machine-readable code passes through to the caller unchanged, while the service's
        // message is replaced by the method's sentence. Code that needs to react to a failure
        // should therefore look at the code and the status.
        EXPECT_EQ(failed.error, c.sentence);
        EXPECT_EQ(failed.error_code, QStringLiteral("unavailable"));
        // And the service's own refusals never show its text either.
        const VaultResultHeader refused = c.call();
        // With the fault used up, this second call is answered by the service itself. The empty
        // requests sent to /folders must be refused; for the other paths success is accepted too,
        // since listing workspaces, for example, is a valid call.
        EXPECT_FALSE(refused.ok && c.path.endsWith(QLatin1String("folders")));
        EXPECT_FALSE(refused.error.contains(QLatin1String("devservice")));
    }
}

TEST_F(VaultClientServiceTest, ServiceRefusesForeignAccountsStaleGenerationsAndRevokedGrants)
{
    const SeedVault &v = ada_vault();
    const auto folder = seed.folder(ada, v, QString(), QStringLiteral("Letters"));
    ASSERT_TRUE(folder);
    SeedAccount eve = seed.account(QStringLiteral("eve"));
    VaultClient stranger(config(eve));
    // To an account without access the vault is answered as not found, with 404 and not 403, so
    // the answer does not tell a stranger that such a vault exists.
    const VaultBrowserResult foreign = stranger.browser(v.vault_id, QString(), QString(), QString());
    EXPECT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.http_status, 404);
    EXPECT_EQ(foreign.error_code, QStringLiteral("vault_not_found"));
    EXPECT_EQ(foreign.error, QStringLiteral("Could not browse Vault."));

    // This call is more than a read: other tests rename under generation 1 after the same seeding
    // and succeed, so it is what moves the vault on to 2. From here on a client configured with
    // "1" is stale.
    EXPECT_EQ(host.service().vault_generation(v.vault_id), 2);
    VaultClient old(config(ada, QStringLiteral("1")));
    // The 2 at the end is the generation of the new metadata, one above that of the fresh folder,
    // and has nothing to do with the authorization generation. The request is therefore sound
    // apart from the stale "1" in the client's configuration.
    const VaultMutationResult stale
        = old.rename_object(v.vault_id, seed.rename_request(v, *folder, QStringLiteral("Post"), 2));
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.http_status, 409);
    EXPECT_EQ(stale.error_code, QStringLiteral("vault_authorization_generation_stale"));
    EXPECT_EQ(stale.error, QStringLiteral("Could not rename Vault object."));
    // The classifier gets the status, the code and the category, and is also told whether the code
    // belongs to a request that carried a generation. Stale means that refreshing the workspace
    // and trying again can help, as the next lines do.
    EXPECT_EQ(classify_vault_authorization_failure(
                  stale.http_status, stale.error_code, stale.error_category,
                  vault_error_has_authorization_generation_failure_context(QStringLiteral("1"),
                                                                           stale.error_code)),
              VaultAuthorizationFailureKind::stale_generation);
    // The refreshed workspace carries the new generation, and the rename goes through with it.
    VaultClient fresh(config(ada, QString()));
    const ListVaultWorkspacesResult listed = fresh.list_workspaces();
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.workspaces.size(), 1u);
    EXPECT_EQ(listed.workspaces[0].authorization_generation, QStringLiteral("2"));
    VaultRenameObjectRequest rename = seed.rename_request(v, *folder, QStringLiteral("Post"), 2);
    // This client was configured without a generation, so the request has to carry the one from
    // the refreshed list. The metadata generation stays 2, because the refused rename changed
    // nothing.
    rename.authorization_generation = listed.workspaces[0].authorization_generation;
    const VaultMutationResult renamed = fresh.rename_object(v.vault_id, rename);
    EXPECT_TRUE(renamed.ok) << renamed.error_code.toStdString();
    EXPECT_TRUE(renamed.name_changed);

    // A grantee whose grant is taken back is refused as revoked.
    SeedAccount bob = seed.account(QStringLiteral("bob"));
    ASSERT_TRUE(seed.first_personal_vault(bob, QStringLiteral("Bob's")));
    const auto team = seed.team_vault(ada, ada, QStringLiteral("team-2"), QStringLiteral("Shop"));
    ASSERT_TRUE(team) << seed.last_error().toStdString();
    // The control call makes bob a member of the team, but membership alone gives him no key. The
    // grant that follows seals the team's key to his public key, so both steps are needed before
    // he can open the vault.
    ASSERT_EQ(seed.control(QStringLiteral("/__dev/vault/teams"),
                           {{QStringLiteral("team_id"), QStringLiteral("team-2")},
                            {QStringLiteral("owner"), QStringLiteral("ada")},
                            {QStringLiteral("members"), QJsonArray{QStringLiteral("bob")}}}),
              200);
    ASSERT_TRUE(host.service().vault_team_grants(
        team->vault_id, QStringLiteral("bob"),
        seal_team_member_tmk_grant_b64(bob.access_public_key, team->tmk), 2));
    VaultClient member(config(bob));
    const VaultUnlockMaterialResult before = member.unlock_vault(team->vault_id, QString());
    ASSERT_TRUE(before.ok) << before.error_code.toStdString();
    const VaultUnlockedKeys keys = unlock_vault_keys_with_umk(before.material, bob.umk);
    ASSERT_TRUE(keys.ok) << keys.error.toStdString();
    // Bob reaches the same root key as the team's owner, starting from his own master key. This
    // proves that the grant worked, so the refusal after the revocation cannot be put down to a
    // grant that was broken from the start.
    EXPECT_EQ(keys.root_dir_key, team->root_dir_key);
    // The folder is made before the grant is taken back, so the rename that follows names a real
    // object with valid metadata and can be refused only for the missing grant.
    const auto inside = seed.folder(ada, *team, QString(), QStringLiteral("Stock"));
    ASSERT_TRUE(inside) << seed.last_error().toStdString();
    ASSERT_TRUE(host.service().vault_revoke(team->vault_id, QStringLiteral("bob")));
    const VaultMutationResult revoked = member.rename_object(
        team->vault_id, seed.rename_request(*team, *inside, QStringLiteral("Sold"), 2));
    EXPECT_FALSE(revoked.ok);
    EXPECT_EQ(revoked.http_status, 403);
    EXPECT_EQ(revoked.error_code, QStringLiteral("vault_authorization_revoked"));
    // The helper gets the same "1" as in the stale case above, but the code now yields a different
    // kind. The difference matters to callers: a stale client can refresh and retry, while a
    // revoked one has lost its access.
    EXPECT_EQ(classify_vault_authorization_failure(
                  revoked.http_status, revoked.error_code, revoked.error_category,
                  vault_error_has_authorization_generation_failure_context(QStringLiteral("1"),
                                                                           revoked.error_code)),
              VaultAuthorizationFailureKind::revoked);
}

TEST_F(VaultClientServiceTest, SecondUserKeyMaterialIsRefusedAndNothingIsReplaced)
{
    (void)ada_vault();
    // This is a complete and valid second set of user keys. Were it accepted, it would take the
    // place of the first, and what is wrapped under Ada's present master key could no longer be
    // opened with her password.
    const VaultUserKeyMaterialCreateResult other
        = create_user_key_material(QStringLiteral("another password"), QStringLiteral("another phrase"));
    ASSERT_TRUE(other.ok);
    VaultCreateVaultRequest request;
    request.name = QStringLiteral("Second");
    request.umk_salt_b64 = other.umk_salt_b64;
    request.wrapped_umk_b64 = other.wrapped_umk_b64;
    request.wrapped_recovery_umk_b64 = other.wrapped_recovery_umk_b64;
    request.wrapped_access_private_key_b64 = other.wrapped_access_private_key_b64;
    request.access_public_key_b64 = other.access_public_key_b64;
    request.wrapped_root_dir_key_b64 = wrap_vault_key_b64(other.umk, vorlen::vault::generate_random_key_32());
    // The metadata is encrypted under the key of the existing vault, not under the random key
    // wrapped above, and with blank ids. The service cannot open either, so that makes no
    // difference here; the fields are filled so that the key material is the reason for the
    // refusal.
    request.encrypted_metadata
        = encrypt_vault_object_metadata(
              vault->root_dir_key,
              build_vault_metadata_payload(request.name, QStringLiteral("inode/directory"), 0),
              QString(), QString(), QStringLiteral("folder"), VaultMetadataGeneration(1),
              VaultMetadataSchemaVersion(1), VaultObjectUuid(QString()), VaultMetadataAead::v1)
              .metadata;
    request.name_lookup_token_b64 = make_vault_name_lookup_token_b64(
        vault->root_dir_key, QString(), QString(), QStringLiteral("folder"), request.name);
    VaultClient client(config(ada));
    const VaultCreateVaultResult refused = client.create_vault(request);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.http_status, 409);
    EXPECT_EQ(refused.error_code, QStringLiteral("vault_key_material_exists"));
    EXPECT_EQ(refused.error, QStringLiteral("Could not create Vault."));
    // The material held is still the first one.
    const VaultUnlockMaterialResult material = client.unlock_material(QString());
    ASSERT_TRUE(material.ok);
    // Opening with Ada's first password shows that the refused request left the stored material
    // alone. The status code by itself would not prove that.
    EXPECT_TRUE(unlock_user_key_material(material.material, ada.password, VaultSecretKind::passphrase).ok);
    // Further vaults go without the group, under the held key.
    const auto second = seed.personal_vault(ada, QStringLiteral("Second"));
    ASSERT_TRUE(second) << seed.last_error().toStdString();
}

TEST_F(VaultClientServiceTest, DeletingAVaultOfASecondFactorAccountNeedsACurrentCode)
{
    devservice::DevAccount account;
    account.username = QStringLiteral("tess");
    account.email = QStringLiteral("tess@example.test");
    account.password = QStringLiteral("sign-in password");
    account.totp_secret = QByteArray("12345678901234567890");
    account.recovery_codes = {QStringLiteral("aaaa-bbbb")};
    // The account with its second factor is added to the service before the seed is asked for the
    // same user name, so the seeded Tess is one whose vaults need a code to be deleted.
    host.service().add_account(account);
    SeedAccount tess = seed.account(QStringLiteral("tess"));
    const auto first = seed.first_personal_vault(tess, QStringLiteral("One"));
    ASSERT_TRUE(first) << seed.last_error().toStdString();
    const auto second = seed.personal_vault(tess, QStringLiteral("Two"));
    const auto third = seed.personal_vault(tess, QStringLiteral("Three"));
    ASSERT_TRUE(second && third);
    VaultClient client(config(tess));

    // The three values are delete at once, one-time code and recovery code. With both codes empty
    // the service answers 401, and the client then shows its sign-in sentence instead of "Could
    // not delete Vault.", so a 401 takes precedence over the method's own text.
    const VaultMutationResult bare = client.delete_vault(first->vault_id, {true, {}, {}});
    EXPECT_FALSE(bare.ok);
    EXPECT_EQ(bare.http_status, 401);
    EXPECT_EQ(bare.error_code, QStringLiteral("mfa_code_invalid"));
    EXPECT_EQ(bare.error, QStringLiteral("Sign in required"));

    const QString code = devservice::DevService::totp_code(account.totp_secret, kStart);
    // With false as the first value the vault is put into a waiting state instead of being
    // removed. It counts as deleted and as pending at once, so code that wants to know whether it
    // can still be restored must look at the pending flag.
    const VaultMutationResult with_code = client.delete_vault(first->vault_id, {false, code, {}});
    ASSERT_TRUE(with_code.ok) << with_code.error_code.toStdString();
    EXPECT_TRUE(with_code.deleted);
    EXPECT_TRUE(with_code.is_pending_delete);
    EXPECT_FALSE(with_code.delete_now);
    EXPECT_EQ(with_code.vault_id, first->vault_id);
    // The waiting time is 30 days of 86400 seconds, so the two times lie 2592000 seconds apart.
    EXPECT_EQ(with_code.fully_deleted_at_epoch - with_code.deleting_at_epoch, 30 * 86400);
    // Restoring takes no code, even for this account. A second restore is refused because the
    // vault is no longer pending, so the call cannot simply be repeated as if nothing had changed.
    const VaultMutationResult restored = client.restore_vault(first->vault_id);
    ASSERT_TRUE(restored.ok) << restored.error_code.toStdString();
    EXPECT_TRUE(restored.restored);
    EXPECT_FALSE(restored.is_pending_delete);
    const VaultMutationResult again = client.restore_vault(first->vault_id);
    EXPECT_EQ(again.error_code, QStringLiteral("vault_not_pending_delete"));

    // The recovery code is accepted with spaces around it, as it may arrive from a paste. It is
    // used up by this call, which removes the second vault at once.
    const VaultMutationResult by_recovery
        = client.delete_vault(second->vault_id, {true, {}, QStringLiteral(" aaaa-bbbb ")});
    ASSERT_TRUE(by_recovery.ok) << by_recovery.error_code.toStdString();
    EXPECT_TRUE(by_recovery.delete_now);
    // The third vault still exists and the code is the one that just worked, now without spaces.
    // The 401 can therefore only mean that a recovery code counts once.
    const VaultMutationResult reused
        = client.delete_vault(third->vault_id, {true, {}, QStringLiteral("aaaa-bbbb")});
    EXPECT_FALSE(reused.ok);
    EXPECT_EQ(reused.http_status, 401);
    const ListVaultWorkspacesResult left = client.list_workspaces();
    ASSERT_TRUE(left.ok);
    EXPECT_EQ(left.workspaces.size(), 2u); // the one deleted at once is gone
}

TEST_F(VaultClientServiceTest, NoNameTravelsOrRestsInTheClear)
{
    const SeedVault &v = ada_vault();
    // The names hold umlauts and spaces on purpose: their UTF-8 bytes differ from their
    // percent-encoded form, so the search below has to look for one in the bodies and for the
    // other in paths and queries.
    const QStringList names{QStringLiteral("Geheime Pläne"), QStringLiteral("Steuer 2026"),
                            QStringLiteral("Kündigung"), QStringLiteral("Umzug Köln")};
    const auto a = seed.folder(ada, v, QString(), names[0]);
    const auto b = seed.folder(ada, v, QString(), names[1]);
    ASSERT_TRUE(a && b);
    VaultClient client(config(ada));
    ASSERT_TRUE(client.rename_object(v.vault_id, seed.rename_request(v, *a, names[2], 2)).ok);
    // The seed object from the first call still holds the old name. The move encrypts the name
    // anew from the object it is given, so it needs this copy with the current name, or the move
    // would undo the rename.
    const SeedObject renamed{a->object_id, a->parent_object_id, names[2]};
    VaultMoveObjectRequest move;
    move.object_id = renamed.object_id;
    move.parent_object_id = b->object_id;
    move.object_ids = {renamed.object_id};
    // A move sends fresh metadata as well, because the encryption takes in the parent id. The 2 is
    // the generation the rename has just set.
    move.metadata_updates = {seed.move_update(v, renamed, b->object_id, 2)};
    const VaultMutationResult moved = client.move_object(v.vault_id, move);
    ASSERT_TRUE(moved.ok) << moved.error_code.toStdString();
    // The folder is stored as "Kündigung" and searched for in lower case. One hit after a rename
    // and a move shows that case is folded, umlaut included, and that the search entries kept up
    // with both changes.
    VaultPrivateSearchRequest query
        = build_vault_private_search_query(v.root_dir_key, v.root_object_id, QStringLiteral("kündigung"));
    query.scope_object_ids = {v.root_object_id};
    const VaultPrivateSearchResult found = client.private_search(v.vault_id, query);
    ASSERT_TRUE(found.ok) << found.error_code.toStdString();
    ASSERT_EQ(found.browser.entries.size(), 1u);
    EXPECT_EQ(found.browser.entries[0].object_id, a->object_id);

    // The whole stored state of the vault is turned into one text, so a name is found wherever it
    // might rest, without a list of the fields to look in.
    const QByteArray state = QJsonDocument(host.service().vault_state(v.vault_id)).toJson();
    // Folder names only: a vault's own name is the service's to show.
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray bytes = name.toUtf8();
        EXPECT_FALSE(state.contains(bytes));
        // QByteArray lowers ASCII letters and leaves the bytes of an umlaut as they are. The same
        // lowering is applied to the request bodies below, so both sides of that comparison stay
        // alike.
        EXPECT_FALSE(state.contains(bytes.toLower()));
        // The recorded requests cover the whole test up to here: creating, renaming, moving and
        // searching. The search is the one that is easy to forget, since it starts from text the
        // user typed.
        for (const DevRequest &request : host.service().requests()) {
            EXPECT_FALSE(request.body.contains(bytes)) << request.path.toStdString();
            EXPECT_FALSE(request.body.toLower().contains(bytes.toLower()));
            EXPECT_FALSE(request.path.toUtf8().contains(QUrl::toPercentEncoding(name)));
            EXPECT_FALSE(request.query.toUtf8().contains(QUrl::toPercentEncoding(name)));
        }
    }
}

TEST_F(VaultClientServiceTest, VaultSyncFormsReplayAndAreCheckedByTheirExpectations)
{
    const SeedVault &v = ada_vault();
    const auto top = seed.folder(ada, v, QString(), QStringLiteral("Top"));
    const auto target = seed.folder(ada, v, QString(), QStringLiteral("Target"));
    const auto child = seed.folder(ada, v, top->object_id, QStringLiteral("Child"));
    ASSERT_TRUE(top && target && child);
    VaultClient client(config(ada));
    // This is the state the sync form will quote. It must be read before the rename is built,
    // because the expected version and generation are compared with what the service holds when
    // the request arrives.
    const VaultEntry seen = entry_named(client, v, QString(), top->object_id);

    // Rename: stored, read back, sent.
    VaultRenameObjectRequest rename = seed.rename_request(v, *top, QStringLiteral("Top renamed"),
                                                          seen.encrypted_metadata.metadata_generation + 1);
    // The sync form adds what the client believed when it planned the change: the parent, the
    // version and the metadata generation. The new metadata is one generation above the expected
    // one, so a folder seen at 1 is renamed with 2.
    rename.sync_mutation_protocol_version = 2;
    rename.expected_parent_object_id = v.root_object_id;
    rename.expected_object_version = seen.version;
    rename.expected_metadata_generation = seen.encrypted_metadata.metadata_generation;
    rename.authorization_generation = QStringLiteral("1");
    // The request goes through JSON text and back, as it would when kept for a later replay. The
    // comparison that follows fails if a field is dropped on the way, so a new request field needs
    // both conversions.
    const auto stored_rename = vault_rename_object_request_from_json(
        QJsonDocument::fromJson(QJsonDocument(vault_rename_object_request_to_json(rename)).toJson())
            .object());
    ASSERT_TRUE(stored_rename);
    EXPECT_EQ(*stored_rename, rename);
    const VaultMutationResult renamed = client.rename_object(v.vault_id, *stored_rename);
    ASSERT_TRUE(renamed.ok) << renamed.error_code.toStdString();
    // Seeding the folders used the same path, so the last request there is the rename. It is read
    // now, before the replay below adds another one.
    const DevRequest sent = host.service().requests_to(
        QStringLiteral("/api/v1/vaults/") + v.vault_id + QStringLiteral("/folders")).back();
    // The authorization generation belongs in a header, not in the body. A copy in the body would
    // go unnoticed by the service's answer, which is why the raw request is inspected.
    EXPECT_FALSE(QJsonDocument::fromJson(sent.body).object().contains(
        QStringLiteral("authorization_generation")));
    EXPECT_EQ(sent.header_values("X-VorlenFile-Vault-Authorization-Generation"),
              QList<QByteArray>{"1"});
    // The same replay again rests on a state that is gone.
    const VaultMutationResult replayed = client.rename_object(v.vault_id, *stored_rename);
    // The first rename moved the folder past the version and the generation quoted in the stored
    // request. The expectations no longer hold, so a replay gives a conflict and does not apply
    // the change twice.
    EXPECT_FALSE(replayed.ok);
    EXPECT_EQ(replayed.http_status, 409);

    // Move.
    const VaultEntry top_now = entry_named(client, v, QString(), top->object_id);
    // The move builds its metadata from the name in this object, so it has to carry the new name.
    // The one held in the first seed object is out of date since the rename.
    const SeedObject top_renamed{top->object_id, v.root_object_id, QStringLiteral("Top renamed")};
    VaultMoveObjectRequest move;
    move.object_id = top->object_id;
    move.parent_object_id = target->object_id;
    move.object_ids = {top->object_id};
    // Unlike the rename request, which took the next generation, this helper is given the current
    // one, read again after the rename.
    move.metadata_updates = {seed.move_update(v, top_renamed, target->object_id,
                                              top_now.encrypted_metadata.metadata_generation)};
    move.sync_mutation_protocol_version = 2;
    move.expected_parent_object_id = QStringLiteral("  ") + v.root_object_id; // read back trimmed
    move.expected_object_version = top_now.version;
    move.expected_metadata_generation = top_now.encrypted_metadata.metadata_generation;
    move.authorization_generation = QStringLiteral("1");
    const auto stored_move = vault_move_object_request_from_json(vault_move_object_request_to_json(move));
    ASSERT_TRUE(stored_move);
    EXPECT_EQ(stored_move->expected_parent_object_id, v.root_object_id);
    // Just the expected parent is changed, so the conflict can come from nothing else. The refused
    // request must leave no trace: the correct one is sent right after it with the same expected
    // version and succeeds.
    VaultMoveObjectRequest wrong_place = *stored_move;
    wrong_place.expected_parent_object_id = target->object_id;
    const VaultMutationResult refused = client.move_object(v.vault_id, wrong_place);
    EXPECT_EQ(refused.http_status, 409);
    EXPECT_EQ(refused.error_code, QStringLiteral("sync_mutation_precondition_failed"));
    const VaultMutationResult moved = client.move_object(v.vault_id, *stored_move);
    ASSERT_TRUE(moved.ok) << moved.error_code.toStdString();
    EXPECT_TRUE(moved.moved);

    // Delete: the subtree as Vault Sync last saw it.
    const VaultEntry moved_top = entry_named(client, v, target->object_id, top->object_id);
    // Both entries are read after the move. The child still has the top folder as its parent; just
    // the top folder's own place has changed.
    const VaultEntry seen_child = entry_named(client, v, top->object_id, child->object_id);
    VaultDeleteObjectRequest remove;
    remove.object_id = top->object_id;
    remove.object_ids = {top->object_id};
    remove.sync_mutation_protocol_version = 2;
    remove.expected_parent_object_id = target->object_id;
    remove.expected_object_version = moved_top.version;
    remove.expected_metadata_generation = moved_top.encrypted_metadata.metadata_generation;
    remove.authorization_generation = QStringLiteral("1");
    // Each line of the subtree gives the id, the parent, the version and the metadata generation
    // of one object. This first list names the top folder and leaves out the child.
    remove.expected_subtree = {
        {top->object_id, target->object_id, moved_top.version,
         moved_top.encrypted_metadata.metadata_generation, false},
    };
    const auto partial = vault_delete_object_request_from_json(vault_delete_object_request_to_json(remove));
    ASSERT_TRUE(partial);
    // The service compares the list with what really lies under the folder. The unlisted child
    // leads to a refusal, which keeps a sync client from deleting something it has not seen.
    // Nothing is deleted, so the full list below can use the same versions.
    EXPECT_EQ(client.delete_object(v.vault_id, *partial).error_code,
              QStringLiteral("sync_mutation_precondition_failed"));
    remove.expected_subtree.push_back({child->object_id, top->object_id, seen_child.version,
                                       seen_child.encrypted_metadata.metadata_generation, false});
    const auto stored_delete = vault_delete_object_request_from_json(vault_delete_object_request_to_json(remove));
    ASSERT_TRUE(stored_delete);
    EXPECT_EQ(*stored_delete, remove);
    const VaultMutationResult deleted = client.delete_object(v.vault_id, *stored_delete);
    ASSERT_TRUE(deleted.ok) << deleted.error_code.toStdString();
    EXPECT_TRUE(deleted.deleted);
    EXPECT_TRUE(deleted.is_pending_delete);
    // The restore names just the top folder, and the child must come back along with it. That is
    // what the last check reads, by listing the top folder again.
    const VaultMutationResult restored
        = client.restore_object(v.vault_id, {top->object_id, {top->object_id}});
    ASSERT_TRUE(restored.ok) << restored.error_code.toStdString();
    EXPECT_TRUE(restored.restored);
    EXPECT_EQ(entry_named(client, v, top->object_id, child->object_id).is_pending_delete, false);
}

TEST_F(VaultClientServiceTest, CookieRotatedByTheServiceIsAdoptedOnce)
{
    (void)ada_vault();
    // With just the rotation set, the queued fault does not fail the request: it is answered as
    // usual and brings a new cookie along.
    DevFault rotate;
    rotate.rotate_cookie = true;
    host.service().queue_fault(QStringLiteral("/api/v1/vault/list"), rotate);
    VaultClient client(config(ada));
    ASSERT_TRUE(client.list_workspaces().ok);
    // One rotation must give one callback. It is checked again after the next request, where an
    // unchanged cookie must not be reported a second time.
    ASSERT_EQ(rotations.size(), 1);
    EXPECT_NE(rotations.front(), ada.cookie);
    EXPECT_EQ(client.session_cookie(), rotations.front());
    const VaultOverviewResult next = client.overview(vault->vault_id);
    EXPECT_TRUE(next.ok) << next.error_code.toStdString(); // the old cookie is gone
    // The header is compared as a whole list, so a request that carried the old cookie beside the
    // new one would fail here.
    EXPECT_EQ(host.service().requests().back().header_values("Cookie"),
              QList<QByteArray>{"vf_sid=" + rotations.front().toUtf8()});
    EXPECT_EQ(rotations.size(), 1);
}

// The network stack would send a request again on a connection that closed before any answer;
// a vault change that copy would find already applied comes back refused, hiding that the first
// one took effect. A change is sent once, and a lost answer reads as unknown (no status).
TEST_F(VaultClientServiceTest, ChangeWhoseAnswerIsLostIsSentOnceAndReadsAsUnknown)
{
    const SeedVault &v = ada_vault();
    const auto made = seed.folder(ada, v, QString(), QStringLiteral("Lost"));
    ASSERT_TRUE(made);
    VaultClient client(config(ada));
    // An answered request first, so the change rides a reused connection as it does in a pass.
    ASSERT_TRUE(client.browser(v.vault_id, QString(), QString(), QString()).ok);
    const QString objects = QStringLiteral("/api/v1/vaults/%1/objects").arg(v.vault_id);
    DevFault lost;
    // The service carries out the change and then closes the connection without an answer. This is
    // the case in which a client cannot tell whether its change took effect.
    lost.drop_after_apply = true;
    host.service().queue_fault(objects, lost);
    // Clearing the record leaves the queued fault in place and makes the count below cover the
    // delete alone.
    host.service().clear_requests();
    VaultDeleteObjectRequest remove;
    remove.object_id = made->object_id;
    remove.object_ids = {made->object_id};
    const VaultMutationResult result = client.delete_object(v.vault_id, remove);
    EXPECT_FALSE(result.ok);
    // Status 0 means that no answer came, which is different from a refusal. A caller must not
    // take it as proof that the vault is unchanged; the recorded 200 below shows that the service
    // had in fact carried the delete out.
    EXPECT_EQ(result.http_status, 0);
    EXPECT_FALSE(result.error.isEmpty());
    const QList<DevRequest> sent = host.service().requests_to(objects);
    // Exactly one request arrived, so neither the client nor the network layer sent the delete
    // again. With two, the second could be answered as a refusal and cover up the success of the
    // first.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.front().unanswered_status, 200);
    // The next change on the same client is answered as usual.
    const VaultMutationResult restored
        = client.restore_object(v.vault_id, VaultRestoreObjectRequest{made->object_id, {made->object_id}});
    EXPECT_TRUE(restored.ok) << restored.error.toStdString();
}

TEST_F(VaultClientServiceTest, CreatedFolderMustComeBackUnderItsOwnId)
{
    const SeedVault &v = ada_vault();
    const auto made = seed.folder(ada, v, QString(), QStringLiteral("Once"));
    ASSERT_TRUE(made);
    VaultClient client(config(ada));
    // The same id again is refused, and the client reports it without a second folder.
    VaultCreateFolderRequest again;
    again.parent_object_id = v.root_object_id;
    // The client chooses the id of a new folder. Here it takes one that is in use, while the
    // lookup token and the search index are made for the new name "Again", so the conflict is
    // about the id and not about the name.
    again.client_object_id = made->object_id;
    again.encrypted_metadata = entry_named(client, v, QString(), made->object_id).encrypted_metadata;
    again.name_lookup_token_b64 = make_vault_name_lookup_token_b64(
        v.root_dir_key, v.vault_id, v.root_object_id, QStringLiteral("folder"), QStringLiteral("Again"));
    again.search_index = build_vault_private_search_index(v.root_dir_key, v.root_object_id,
                                                          QStringLiteral("Again"), QString());
    const VaultMutationResult twice = client.create_folder(v.vault_id, again);
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.http_status, 409);
    EXPECT_EQ(twice.error_code, QStringLiteral("vault_object_exists"));
    EXPECT_EQ(twice.error, QStringLiteral("Could not create folder."));
}


TEST_F(VaultClientServiceTest, LogLinesNameTheOperationAndOnlyTheOrigin)
{
    const SeedVault &v = ada_vault();
    const auto folder = seed.folder(ada, v, QString(), QStringLiteral("Logged"));
    ASSERT_TRUE(folder);
    QTemporaryDir logs;
    ASSERT_TRUE(logs.isValid());
    // The logger writes to a directory of this test alone and at trace level, so the finest lines
    // are searched too.
    Logger::Init("vault_client_log", triv::trace, 1 << 20, 1, logs.path().toStdString(), false);
    // The guard resets the logger when a fatal assertion leaves the test early. On the normal path
    // the reset is called by hand further down, since the file has to be complete before it is
    // read, and the guard is then dismissed.
    auto reset = qScopeGuard([] { Logger::ResetForTesting(); });
    QString page_guid;
    {
        VaultClient client(config(ada));
        // The folder id is passed twice, so it is part of the request and would show up in the log
        // if the client wrote out its full address.
        ASSERT_TRUE(client.browser(v.vault_id, folder->object_id, QString(), folder->object_id).ok);
        const VaultActivityResult page = client.activity(v.vault_id, {1, 0, QString()});
        ASSERT_TRUE(page.ok);
        page_guid = page.next_before_guid;
        ASSERT_FALSE(page_guid.isEmpty());
        // The second page is asked for with the id from the first, which puts that id into a
        // request. This makes the later search for it in the log meaningful.
        ASSERT_TRUE(client.activity(v.vault_id, {1, page.next_before_event_at, page.next_before_guid}).ok);
        ASSERT_TRUE(client.rename_object(v.vault_id, seed.rename_request(v, *folder, QStringLiteral("Logged 2"), 2)).ok);
        VaultClientConfig refused = config(ada);
        // This base URL ends in a slash and leads to no answer. The expected log line shows status
        // 0 and the origin without the slash, so failed calls are logged under the same rule as
        // answered ones.
        refused.api_base_url = QUrl(QStringLiteral("http://vault.example.test/"));
        EXPECT_FALSE(VaultClient(refused).overview(v.vault_id).ok);
    }
    Logger::ResetForTesting(); // writes every queued line
    reset.dismiss();
    QFile file(QDir(logs.path()).filePath(QStringLiteral("vault_client_log.log")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(file.readAll());
    const QString origin = host.base_url().toString(QUrl::StripTrailingSlash);
    // The lines that must be there are checked first. Without them, an empty log would pass the
    // search for secrets below.
    EXPECT_TRUE(log.contains(QStringLiteral("desktop_vault http op=browser endpoint=%1 status=200 "
                                            "network_error=0 timed_out=false elapsed_ms=").arg(origin)))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("op=activity endpoint=%1 status=200").arg(origin)));
    EXPECT_TRUE(log.contains(QStringLiteral("op=rename_object endpoint=%1 status=200").arg(origin)));
    EXPECT_TRUE(log.contains(QStringLiteral("op=overview endpoint=http://vault.example.test status=0")));
    // The list holds the ids used in the requests, the cookie, the cursor id and the start of the
    // API path, which rules out logged paths as a whole. "Logged" covers the new name "Logged 2"
    // as well, since it begins with the same word.
    for (const QString &secret : {v.vault_id, folder->object_id, ada.cookie, v.root_object_id,
                                  page_guid, QStringLiteral("/api/v1/"), QStringLiteral("Logged")})
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
}

} // namespace vault_client_service_test
} // namespace vorlen::desktop::vault
