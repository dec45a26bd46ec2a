// Vault administration against the devservice: deletion with a second factor and restore,
// settings with Vault Intake set-up, and the branding logo.
#include "../agent_vault_test_support.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace vorlen::desktop::agent_detail::agent_vault_admin_test {

using devservice::DevFault;
using vault_testing::SeedAccount;
using vault_testing::VaultAgent;

// Reads a text from the vault part of a response. A missing field or one that is not a string
// comes back empty, so an expected error text cannot match by accident.
QString field(const QJsonObject &response, const char *name)
{
    return VaultAgent::vault_of(response).value(QLatin1String(name)).toString();
}

class AgentVaultAdminTest : public vault_testing::SeededVaultTest
{
protected:
    // Each name gets its own database file in the test's folder, so agents with different names
    // share no local state. A second agent with the same name would open the first one's file.
    std::unique_ptr<VaultAgent> agent_of(SeedAccount &account, const QString &name)
    {
        return std::make_unique<VaultAgent>(host, seed, account, secrets, dir.filePath(name + QStringLiteral(".sqlite")));
    }

    // Listed, the workspace of `vault_id` selected (the first one when empty) and its settings loaded.
    bool listed(VaultAgent &a, const QString &vault_id = QString())
    {
        // Each call is followed by settle(), so the step after it works on what the call has
        // brought in and not on a half-updated state.
        if (!VaultAgent::ok(a.call(QStringLiteral("vault.refreshWorkspaces"))) || !a.settle())
            return false;
        if (!vault_id.isEmpty()) {
            // Workspaces are selected by their own id, so the vault id is first looked up in the
            // refreshed list. When it is not there the function returns false and sends no
            // selection, which also lets a test notice a vault that has disappeared.
            QString wanted;
            for (const vault::VaultWorkspace &workspace : a.state().workspaces) {
                if (workspace.vault_id == vault_id)
                    wanted = workspace.workspace_id;
            }
            if (wanted.isEmpty()
                || !VaultAgent::ok(a.call(QStringLiteral("vault.selectWorkspace"),
                                          QJsonObject{{QStringLiteral("workspace_id"), wanted}}))
                || !a.settle())
                return false;
        }
        return VaultAgent::ok(a.call(QStringLiteral("vault.refreshSettings"))) && a.settle();
    }

    // The path as the dev service records it, used both to find requests and to aim faults. An
    // empty tail addresses the vault itself, where deletions go, and leaves no trailing slash.
    QString vault_path(const QString &vault_id, const QString &tail = QString()) const
    {
        return tail.isEmpty() ? QStringLiteral("/api/v1/vaults/%1").arg(vault_id)
                              : QStringLiteral("/api/v1/vaults/%1/%2").arg(vault_id, tail);
    }

    QString write_file(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // Starts with a fixed head of 16 bytes and fills up with zeros to the exact length, so size
    // must be at least 16: 4096 gives 16 bytes of head and 4080 of padding. The contents are not a
    // complete picture.
    static QByteArray png_of(qsizetype size)
    {
        QByteArray data = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
        data.append(QByteArray(size - data.size(), '\0'));
        return data;
    }
};

TEST_F(AgentVaultAdminTest, ASecondFactorGuardsTheDeletionWhichARestoreUndoes)
{
    devservice::DevAccount tina;
    tina.username = QStringLiteral("tina");
    tina.email = QStringLiteral("tina@example.test");
    tina.password = QStringLiteral("sign-in password of tina");
    tina.totp_secret = QByteArrayLiteral("12345678901234567890");
    tina.recovery_codes = {QStringLiteral("rescue-one-1111"), QStringLiteral("rescue-two-2222")};
    // The account has to exist in the service before the seed can work with it.
    host.service().add_account(tina);
    SeedAccount account = seed.account(QStringLiteral("tina"));
    auto home = seed.first_personal_vault(account, QStringLiteral("Tina home"));
    ASSERT_TRUE(home) << seed.last_error().toStdString();
    // Gives the agent another vault to turn to once the first is deleted, which is where the used
    // recovery code is tried again.
    auto spare = seed.personal_vault(account, QStringLiteral("Tina spare"));
    ASSERT_TRUE(spare) << seed.last_error().toStdString();
    auto a = agent_of(account, QStringLiteral("tina"));
    ASSERT_TRUE(listed(*a, home->vault_id));
    // The method acts on whichever vault is active, so listed() decides what gets deleted.
    const auto remove = [&](const QJsonObject &params) { return a->call(QStringLiteral("vault.deleteActiveVault"), params); };

    // Settings not loaded, and a second factor required but not given: nothing is sent.
    const std::optional<vault::VaultSettings> loaded = a->state().settings;
    a->state().settings.reset();
    EXPECT_EQ(field(remove({}), "admin_error"), QStringLiteral("Load Vault settings before deleting this Vault."));
    a->state().settings = loaded;
    // Preparing finds out whether a second factor is required and raises the flag that the blank
    // credential below runs into.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.prepareDeleteAction"))));
    ASSERT_TRUE(a->state().delete_action_requires_mfa);
    // Cleared after preparing, so the vault's path stays empty unless a deletion is really sent.
    host.service().clear_requests();
    // Spaces do not count as a credential: the value is trimmed before it is tested for being
    // empty.
    EXPECT_EQ(field(remove({{QStringLiteral("credential"), QStringLiteral("   ")}}), "admin_error"),
              QStringLiteral("Enter your 2FA code or recovery code."));
    EXPECT_TRUE(host.service().requests_to(vault_path(home->vault_id)).isEmpty());

    // A wrong code: its own text, the session left alone.
    a->state().error = QStringLiteral("untouched");
    a->rejections.clear();
    const QJsonObject wrong = remove({{QStringLiteral("credential"), QStringLiteral("000000")}});
    EXPECT_FALSE(VaultAgent::ok(wrong));
    EXPECT_EQ(field(wrong, "admin_error"), QStringLiteral("Invalid authentication code."));
    EXPECT_EQ(field(wrong, "error"), QStringLiteral("untouched"));
    EXPECT_TRUE(a->rejections.isEmpty());
    // Takes the marker out again so that it does not linger in the steps that follow.
    a->state().error.clear();

    // A current code schedules the deletion; the settings are refreshed beside the reply.
    a->internal_methods.clear();
    // The code depends on the time, so it is computed immediately before it is sent.
    const QString code = devservice::DevService::totp_code(tina.totp_secret, QDateTime::currentSecsSinceEpoch());
    // The spaces around the code must not reach the service; the body compared below holds the
    // bare code.
    const QJsonObject scheduled = remove({{QStringLiteral("credential"), QStringLiteral(" %1 ").arg(code)}});
    ASSERT_TRUE(VaultAgent::ok(scheduled)) << field(scheduled, "admin_error").toStdString();
    ASSERT_TRUE(a->state().settings);
    EXPECT_TRUE(a->state().settings->is_pending_delete);
    EXPECT_FALSE(a->state().settings->fully_deleted_at.isEmpty());
    // Success uses up the prepared state, which is why the later deletions prepare again before
    // they send a credential.
    EXPECT_FALSE(a->state().delete_action_requires_mfa);
    // The pending mark has to appear in the workspace list as well as in the settings, so that
    // both show the same thing.
    bool entry_pending = false;
    for (const vault::VaultWorkspace &workspace : a->state().workspaces)
        entry_pending = entry_pending || (workspace.vault_id == home->vault_id && workspace.is_pending_delete);
    EXPECT_TRUE(entry_pending);
    EXPECT_TRUE(a->internal_methods.contains(QStringLiteral("vault.refreshSettings")));
    // The wrong code was sent to the same path earlier, so the accepted request is the last one
    // and not the first.
    const QJsonObject sent = QJsonDocument::fromJson(host.service().requests_to(vault_path(home->vault_id)).back().body).object();
    EXPECT_EQ(sent, (QJsonObject{{QStringLiteral("delete_now"), false}, {QStringLiteral("code"), code}}));
    // Waits for the settings refresh that was started beside the reply, so it cannot overlap the
    // next attempt.
    ASSERT_TRUE(a->settle());
    // Refused from the loaded settings, with a text of its own, although the credential is one
    // that was accepted a moment ago.
    EXPECT_EQ(field(remove({{QStringLiteral("credential"), code}}), "admin_error"),
              QStringLiteral("This Vault is already pending deletion."));

    const QJsonObject restored = a->call(QStringLiteral("vault.restoreActiveVault"));
    ASSERT_TRUE(VaultAgent::ok(restored)) << field(restored, "admin_error").toStdString();
    EXPECT_FALSE(a->state().settings->is_pending_delete);
    EXPECT_TRUE(a->state().settings->deleting_at.isEmpty());
    ASSERT_TRUE(a->settle());
    EXPECT_EQ(field(a->call(QStringLiteral("vault.restoreActiveVault")), "admin_error"),
              QStringLiteral("This Vault is not pending deletion."));

    // A recovery code deletes at once and is used up; the vault leaves the list.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.prepareDeleteAction"))));
    // delete_now turns the request into an immediate deletion; left out, it goes out as false and
    // the vault is merely scheduled.
    const QJsonObject gone = remove({{QStringLiteral("credential"), QStringLiteral("rescue-one-1111")},
                                     {QStringLiteral("delete_now"), true}});
    ASSERT_TRUE(VaultAgent::ok(gone)) << field(gone, "admin_error").toStdString();
    ASSERT_TRUE(a->settle());
    // The list is read again from the service, so the loop below does not judge by what the agent
    // remembered.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(a->settle());
    for (const vault::VaultWorkspace &workspace : a->state().workspaces)
        EXPECT_NE(workspace.vault_id, home->vault_id);
    ASSERT_TRUE(listed(*a, spare->vault_id));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.prepareDeleteAction"))));
    // The same recovery code is refused for a different vault, which shows that using it counts
    // for the account and not for the deleted vault.
    EXPECT_EQ(field(remove({{QStringLiteral("credential"), QStringLiteral("rescue-one-1111")}}), "admin_error"),
              QStringLiteral("Invalid authentication code."));
}

TEST_F(AgentVaultAdminTest, ACredentialIsSentAsACodeOnlyWhenItIsSixDigits)
{
    auto a = agent(QStringLiteral("credentials"));
    ASSERT_TRUE(listed(*a));
    struct Case
    {
        QString credential;
        // The name under which the credential is expected in the request body.
        const char *key; // nullptr: neither
    };
    // Six digits after trimming make a code; five, seven, or six characters with a letter among
    // them are sent as a recovery code. The row with the digits U+0660 to U+0665 counts as six
    // digits too and is passed on as typed, not converted to ASCII. The empty credential adds no
    // key.
    const Case cases[] = {
        {QStringLiteral(" 123456 "), "code"},
        {QStringLiteral("12345"), "recovery_code"},
        {QStringLiteral("1234567"), "recovery_code"},
        {QStringLiteral("12345a"), "recovery_code"},
        {QString::fromUtf8("\u0660\u0661\u0662\u0663\u0664\u0665"), "code"},
        {QString(), nullptr},
    };
    for (const Case &c : cases) {
        DevFault refused;
        // The service fails each deletion, so the vault survives and the next case can use it
        // again.
        refused.status = 500;
        host.service().queue_fault(vault_path(v.vault_id), refused);
        host.service().clear_requests();
        // delete_now is given as the text yes, and the body still carries false: a value that is
        // not a boolean must not trigger an immediate deletion.
        const QJsonObject answer = a->call(QStringLiteral("vault.deleteActiveVault"),
                                           QJsonObject{{QStringLiteral("credential"), c.credential},
                                                       {QStringLiteral("delete_now"), QStringLiteral("yes")}});
        EXPECT_EQ(field(answer, "admin_error"), QStringLiteral("Could not delete Vault.")) << c.credential.toStdString();
        // Exactly one request, so the failure was not answered with another attempt.
        ASSERT_EQ(host.service().requests_to(vault_path(v.vault_id)).size(), 1);
        const QJsonObject body =
            QJsonDocument::fromJson(host.service().requests_to(vault_path(v.vault_id)).front().body).object();
        QJsonObject expected{{QStringLiteral("delete_now"), false}};
        if (c.key)
            expected.insert(QLatin1String(c.key), c.credential.trimmed());
        // Whole objects are compared, so a credential sent under both names would fail as surely
        // as one under the wrong name.
        EXPECT_EQ(body, expected) << c.credential.toStdString();
    }
    // The sign-in rule: without a cookie nothing is asked of the service.
    a->signed_out = true;
    EXPECT_EQ(field(a->call(QStringLiteral("vault.restoreActiveVault")), "admin_error"),
              QStringLiteral("Sign in before restoring a Vault."));
    EXPECT_EQ(field(a->call(QStringLiteral("vault.saveSettings")), "admin_error"),
              QStringLiteral("Sign in before changing Vault settings."));
    a->signed_out = false;
}

TEST_F(AgentVaultAdminTest, VaultIntakeSetUpKeepsTheAccessCodeOutOfTheStateAndGuardsSenders)
{
    vault::VaultIntakeSettings initial;
    // Switched off from the start, and again in the saves that are meant to work, so that the
    // seeded senders further down can upload without such a step.
    initial.require_human_verification = false;
    auto intake = seed.intake_vault(ada, QStringLiteral("Drop box"), initial, QString());
    ASSERT_TRUE(intake) << seed.last_error().toStdString();
    auto a = agent(QStringLiteral("intake"));
    ASSERT_TRUE(listed(*a, intake->vault_id));
    ASSERT_TRUE(a->state().settings && a->state().settings->is_vault_intake);
    // An intake vault's settings load goes on to its intake list; that read ends first, so what
    // the service sees below is only what the saves ask of it.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !a->state().admin_loading; }, 30000));
    // Fills in the vault's name unless the case brings its own. A blank name is an error in itself
    // and would hide the refusal a case is after.
    const auto save = [&](QJsonObject params) {
        if (!params.contains(QStringLiteral("display_name")))
            params.insert(QStringLiteral("display_name"), QStringLiteral("Drop box"));
        return a->call(QStringLiteral("vault.saveSettings"), params);
    };

    struct Refusal
    {
        QJsonObject params;
        const char *error;
    };
    // Only separators leave no notification target, and 10 k has a unit that is not understood.
    // 8589934592 GiB is 2^33 times 2^30, so 2^63 bytes, one more than a signed 64-bit number can
    // hold; it gets the text for too large and not the one for a malformed number.
    const Refusal refusals[] = {
        {{{QStringLiteral("display_name"), QStringLiteral("  ")}, {QStringLiteral("require_access_code"), true}},
         "Vault name is required."},
        {{{QStringLiteral("require_access_code"), true}, {QStringLiteral("access_code"), QStringLiteral("  ")}},
         "Enter an access code before requiring Vault Intake access protection."},
        {{{QStringLiteral("notify_on_upload"), true}, {QStringLiteral("notify_targets_text"), QStringLiteral(" ;, ")}},
         "Enter at least one notification target."},
        {{{QStringLiteral("max_upload_size_text"), QStringLiteral("10 k")}}, "Maximum upload size must be a positive number."},
        {{{QStringLiteral("max_upload_size_text"), QStringLiteral("0")}}, "Maximum upload size must be a positive number."},
        {{{QStringLiteral("max_upload_size_text"), QStringLiteral("8589934592 gib")}}, "Maximum upload size is too large."},
    };
    host.service().clear_requests();
    for (const Refusal &r : refusals) {
        const QJsonObject refused = save(r.params);
        EXPECT_FALSE(VaultAgent::ok(refused)) << r.error;
        EXPECT_EQ(field(refused, "admin_error"), QString::fromLatin1(r.error));
    }
    // Checked once after the whole loop: none of the refused saves sent anything, so the input is
    // judged before the first request.
    EXPECT_TRUE(host.service().requests().isEmpty());

    a->internal_methods.clear();
    // Carries values that have to be cleaned up on the way: spaces around the instructions and the
    // access code, a size written with a unit, and a revision count of 0.
    const QJsonObject saved = save({{QStringLiteral("vault_intake_instructions"), QStringLiteral(" Scans only ")},
                                    {QStringLiteral("require_sender_note"), true},
                                    {QStringLiteral("require_access_code"), true},
                                    {QStringLiteral("require_human_verification"), false},
                                    {QStringLiteral("access_code"), QStringLiteral(" meadow-42 ")},
                                    {QStringLiteral("max_upload_size_text"), QStringLiteral("5 MiB")},
                                    {QStringLiteral("allow_directory_uploads"), false},
                                    {QStringLiteral("versioning_enabled"), true},
                                    {QStringLiteral("keep_revision_count"), 0}});
    ASSERT_TRUE(VaultAgent::ok(saved)) << field(saved, "admin_error").toStdString();
    // An intake vault's save asks for the intake list again, because the list shows settings that
    // have just changed.
    EXPECT_TRUE(a->internal_methods.contains(QStringLiteral("vault.refreshVaultIntakees")));
    ASSERT_TRUE(a->settle());
    // The intake list read again after the save, not the one read before it.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return !a->state().admin_loading && !a->state().vault_intakes.empty(); }, 30000));
    // Refers into the agent's state, so it is read here before the later saves replace the
    // settings.
    const vault::VaultIntakeSettings &now = a->state().settings->vault_intake_settings;
    EXPECT_EQ(now.instructions, QStringLiteral("Scans only"));
    EXPECT_TRUE(now.require_sender_note);
    EXPECT_TRUE(now.access_code_configured);
    // 5 MiB is 5 times 1048576, so 5242880 bytes.
    EXPECT_EQ(now.max_upload_size_bytes, std::optional<std::int64_t>(5 * 1048576));
    // The 0 that was sent comes back as 1: with versioning on, at least one revision is kept.
    EXPECT_EQ(a->state().settings->keep_revision_count, 1);
    ASSERT_FALSE(a->state().vault_intakes.empty());
    EXPECT_TRUE(a->state().vault_intakes.front().settings.access_code_configured);
    // The snapshot is what leaves the agent, so it may say that a code is configured but must not
    // contain the code.
    EXPECT_FALSE(QJsonDocument(a->snapshot()).toJson().contains("meadow-42"));
    const QJsonObject body = QJsonDocument::fromJson(host.service().requests_to(vault_path(intake->vault_id, QStringLiteral("settings"))).back().body).object();
    EXPECT_TRUE(QJsonDocument(body).toJson().contains("meadow-42")) << "the code travels in the body only";

    // Senders: the code is required, and so is the size limit.
    const QString token = seed.intake_token(*intake);
    vault::testing::SeedIntakeSender with_code{QStringLiteral("From the office"), QStringLiteral("meadow-42"), {}};
    // The sender gives the required note but no code, so the missing code is the one thing that
    // can cause the refusal.
    EXPECT_FALSE(seed.intake_upload(token, intake->root_object_id, QStringLiteral("a.txt"), "x",
                                    {QStringLiteral("From the office"), QString(), {}}));
    // 6 MiB is 6291456 bytes, above the limit of 5242880. Note and code are right, so the size
    // alone is to blame.
    EXPECT_FALSE(seed.intake_upload(token, intake->root_object_id, QStringLiteral("big.bin"),
                                    QByteArray(6 * 1048576, 'b'), with_code));
    // The same sender succeeds with a single byte, which confirms that the two refusals above came
    // from the code and the size.
    EXPECT_TRUE(seed.intake_upload(token, intake->root_object_id, QStringLiteral("b.txt"), "y", with_code))
        << seed.last_error().toStdString();

    // A code already configured need not be given again.
    const QJsonObject again = save({{QStringLiteral("require_access_code"), true},
                                    {QStringLiteral("require_human_verification"), false}});
    ASSERT_TRUE(VaultAgent::ok(again)) << field(again, "admin_error").toStdString();
    ASSERT_TRUE(a->settle());

    // The branding call fails after the settings call: the new settings stay, the reply says no.
    DevFault broken;
    broken.status = 500;
    // Aimed at the branding path alone, so the settings call that comes first still succeeds.
    host.service().queue_fault(vault_path(intake->vault_id, QStringLiteral("branding")), broken);
    a->internal_methods.clear();
    const QJsonObject half = save({{QStringLiteral("display_name"), QStringLiteral("Renamed box")},
                                   {QStringLiteral("require_human_verification"), false}});
    EXPECT_FALSE(VaultAgent::ok(half));
    EXPECT_EQ(field(half, "admin_error"), QStringLiteral("Could not update Vault branding."));
    // The new name has already been accepted by the service, so undoing it locally would make the
    // agent disagree with it.
    EXPECT_EQ(a->state().settings->display_name, QStringLiteral("Renamed box"));
    // A save that fails halfway does not go on to refresh the intake list.
    EXPECT_FALSE(a->internal_methods.contains(QStringLiteral("vault.refreshVaultIntakees")));
}

TEST_F(AgentVaultAdminTest, ABrandingLogoUpToTwoMebibytesIsShownAndRemoved)
{
    auto a = agent(QStringLiteral("logo"));
    ASSERT_TRUE(listed(*a));
    const auto upload = [&](const QString &path) {
        return a->call(QStringLiteral("vault.uploadBrandingLogo"), QJsonObject{{QStringLiteral("local_path"), path}});
    };
    // 2097152 is 2 times 1048576, the largest size that is still allowed.
    const QString exact = write_file(QStringLiteral("exact.png"), png_of(2097152));
    EXPECT_EQ(field(upload(exact), "admin_error"), QStringLiteral("Enable and save branding before uploading a logo."));
    // Without settings the two calls answer differently: removing asks for the settings to be
    // loaded, while uploading treats missing settings like branding that is switched off.
    const std::optional<vault::VaultSettings> loaded = a->state().settings;
    a->state().settings.reset();
    EXPECT_EQ(field(a->call(QStringLiteral("vault.removeBrandingLogo")), "admin_error"),
              QStringLiteral("Load Vault settings before changing branding."));
    EXPECT_EQ(field(upload(exact), "admin_error"), QStringLiteral("Enable and save branding before uploading a logo."));
    a->state().settings = loaded;
    // Branding has to be saved as enabled before any upload gets past the first check, so the
    // refusals below are about the file and not about branding.
    const QJsonObject enabled = a->call(QStringLiteral("vault.saveSettings"),
                                        QJsonObject{{QStringLiteral("display_name"), QStringLiteral("Household")},
                                                    {QStringLiteral("branding_enabled"), true},
                                                    {QStringLiteral("branding_display_name"), QStringLiteral(" Home ")}});
    ASSERT_TRUE(VaultAgent::ok(enabled)) << field(enabled, "admin_error").toStdString();
    ASSERT_TRUE(a->state().settings->branding.branding_enabled);

    struct Refusal
    {
        QString path;
        const char *error;
        // Whether the refusal comes from the service, after one request, or from the agent, before
        // any.
        bool sent;
    };
    // 2097153 is one byte over the limit. The cases up to the GIF are stopped locally; photo.jpg
    // has an accepted name and size, so it is sent and fails at the service.
    const Refusal refusals[] = {
        {QStringLiteral("   "), "Select a local logo file.", false},
        {dir.filePath(QStringLiteral("missing.png")), "The selected file is no longer available.", false},
        {write_file(QStringLiteral("empty.png"), {}), "Empty files are not supported.", false},
        {write_file(QStringLiteral("large.png"), png_of(2097153)), "Logo upload is limited to 2 MiB.", false},
        {write_file(QStringLiteral("moving.gif"), QByteArray("GIF89a") + QByteArray(64, '\0')),
         "Logo must be a PNG, JPEG, or WebP image.", false},
        // The name decides the type; the service checks the bytes and refuses.
        {write_file(QStringLiteral("photo.jpg"), png_of(4096)), "Could not upload Vault branding logo.", true},
    };
    for (const Refusal &r : refusals) {
        host.service().clear_requests();
        const QJsonObject refused = upload(r.path);
        EXPECT_FALSE(VaultAgent::ok(refused)) << r.error;
        EXPECT_EQ(field(refused, "admin_error"), QString::fromLatin1(r.error));
        const auto sent = host.service().requests_to(vault_path(v.vault_id, QStringLiteral("branding/logo")));
        ASSERT_EQ(sent.size(), r.sent ? 1 : 0) << r.error;
        if (r.sent) {
            // The type follows from the .jpg ending although png_of wrote the bytes, and that
            // mismatch is what the service turns down.
            EXPECT_EQ(sent.front().header_values("Content-Type"), QList<QByteArray>{QByteArrayLiteral("image/jpeg")});
        }
    }

    // The file of exactly 2097152 bytes is accepted, so the limit includes its own value.
    const QJsonObject uploaded = upload(exact);
    ASSERT_TRUE(VaultAgent::ok(uploaded)) << field(uploaded, "admin_error").toStdString();
    EXPECT_TRUE(a->state().settings->branding.has_logo);
    EXPECT_EQ(a->state().settings->branding.logo_size_bytes, 2097152);
    EXPECT_EQ(a->state().settings->branding.logo_content_type, QStringLiteral("image/png"));

    // The selection changes while an upload is out.
    auto second = seed.personal_vault(ada, QStringLiteral("Second"));
    ASSERT_TRUE(second);
    // Refreshes the list so that the second vault is known to the agent, while the first one stays
    // selected.
    ASSERT_TRUE(listed(*a, v.vault_id));
    ASSERT_TRUE(a->state().settings->branding.branding_enabled);
    DevFault held;
    // The service records the request but keeps its answer until release_held(), which leaves room
    // to change things in between.
    held.hold_reply = true;
    host.service().queue_fault(vault_path(v.vault_id, QStringLiteral("branding/logo")), held);
    host.service().clear_requests();
    // Started without waiting, since a blocking call could not return before the held answer is
    // released. The result turns up in changing later.
    const auto changing = a->start(QStringLiteral("vault.uploadBrandingLogo"), QJsonObject{{QStringLiteral("local_path"), exact}});
    // The selection may change only once the request has reached the service; earlier, the upload
    // might not have begun and a different check would be tested.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return !host.service().requests_to(vault_path(v.vault_id, QStringLiteral("branding/logo"))).isEmpty(); }, 30000));
    const QString first = a->state().selected_workspace_id;
    for (const vault::VaultWorkspace &workspace : a->state().workspaces) {
        // Written straight into the state and not through vault.selectWorkspace, so no other call
        // runs while the upload is out.
        if (workspace.vault_id == second->vault_id)
            a->state().selected_workspace_id = workspace.workspace_id;
    }
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return changing->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**changing));
    // The answer belongs to a vault that is no longer selected, so it is not applied and the user
    // is told why.
    EXPECT_EQ(a->state().admin_error, QStringLiteral("Vault workspace changed while changing branding."));
    // Put back so that the uploads that follow act on the first vault again.
    a->state().selected_workspace_id = first;

    // A logo address the agent may not open is not kept.
    DevFault remote;
    // Replaces a single field in the otherwise successful answer, so the logo is accepted and just
    // its address is in doubt.
    remote.patch = QJsonObject{{QStringLiteral("logo_url"), QStringLiteral("http://logos.example.test/a.png")}};
    host.service().queue_fault(vault_path(v.vault_id, QStringLiteral("branding/logo")), remote);
    ASSERT_TRUE(VaultAgent::ok(upload(exact)));
    // The upload still counts: the logo is known to exist, and only the address is left empty.
    EXPECT_TRUE(a->state().settings->branding.has_logo);
    EXPECT_TRUE(a->state().settings->branding.logo_url.isEmpty());

    const QJsonObject removed = a->call(QStringLiteral("vault.removeBrandingLogo"));
    ASSERT_TRUE(VaultAgent::ok(removed)) << field(removed, "admin_error").toStdString();
    EXPECT_FALSE(a->state().settings->branding.has_logo);

    // A reset while an upload is out: the late answer leaves the newer state's text and says why
    // itself.
    host.service().queue_fault(vault_path(v.vault_id, QStringLiteral("branding/logo")), held);
    host.service().clear_requests();
    // Started without waiting again, because the reset has to happen between the request and its
    // answer.
    const auto reset = a->start(QStringLiteral("vault.uploadBrandingLogo"), QJsonObject{{QStringLiteral("local_path"), exact}});
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return !host.service().requests_to(vault_path(v.vault_id, QStringLiteral("branding/logo"))).isEmpty(); }, 30000));
    a->runtime().clear_state();
    // Set after the reset, as the text of a newer state that the late answer must not overwrite.
    a->state().admin_error = QStringLiteral("newer");
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return reset->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**reset));
    EXPECT_EQ(a->state().admin_error, QStringLiteral("newer"));
    // When the selection merely changed, the reason went into the state. Here the state was reset
    // in the meantime, so the reason is carried in the reply's own error field and the caller
    // still learns it.
    EXPECT_EQ((*reset)->value(QStringLiteral("result")).toObject().value(QStringLiteral("error")).toString(),
              QStringLiteral("Vault workspace changed while changing branding."));
}

} // namespace vorlen::desktop::agent_detail::agent_vault_admin_test
