/*
 * These tests drive a desktop app controller through its Vault settings: reading, saving,
 * deleting, restoring, uploading a logo and refreshing. State goes in either as a snapshot passed
 * to publish or through calls on access_, and comes out as properties, error texts and signals on
 * controller_. Accepted actions are then checked against the requests recorded for the scripted
 * agent, and refused ones must leave no request behind. Several tests walk a table whose rows
 * share one running fixture, so the position of a row can matter as much as its content.
 */
#include "desktop_app_controller_vault_fixture.h"

namespace desktop_app_controller_vault_settings_test {

using namespace vault_test_support;
using vf::test_support::wait_until;
using Answer = ScriptedAgentServer::Answer;
using vorlen::desktop::vault::VaultSettings;

// Baseline for tests that hand a struct straight to access_. It carries two notify targets so that
// both their order and their joined text can be tested; fields not set here keep their struct
// defaults.
VaultSettings settings(const char *vault = "vault-w1")
{
    VaultSettings s;
    s.vault_id = QString::fromUtf8(vault);
    s.display_name = QStringLiteral("Team");
    s.vault_intake_settings.notify_targets
        = { QStringLiteral("a@x.test"), QStringLiteral("b@x.test") };
    return s;
}

// Snapshot form of the settings, with a different content from the struct above: it has no notify
// targets but turns branding on, which the logo upload tests need to get past the branding check.
QJsonObject settings_json(const QString &name)
{
    return { { QStringLiteral("vault_id"), QStringLiteral("vault-w1") },
        { QStringLiteral("display_name"), name },
        { QStringLiteral("branding"),
            QJsonObject { { QStringLiteral("branding_enabled"), true } } } };
}

class VaultSettingsFixture : public VaultFixture
{
protected:
    // Publishes a complete section rather than a patch. Besides loading settings, tests call it
    // between actions to end the busy state, and to go back to a section in which this code sets
    // no MFA flag.
    void load_settings(const QString &name = QStringLiteral("Team"))
    {
        QJsonObject section = vault_section();
        section.insert(QStringLiteral("settings_loaded"), true);
        section.insert(QStringLiteral("settings"), settings_json(name));
        publish(section);
    }
};

// The revision must rise by exactly one, with one signal, when an editable value or the workspace
// changes, and stay put for repeated or purely informational data.
TEST_F(VaultSettingsFixture, TheRevisionMovesOnlyForAnotherWorkspaceOrAnEdit)
{
    start();
    publish(vault_section());
    // The bumps field is the expected rise for the whole step, even where act makes two calls.
    struct Step
    {
        const char *name;
        std::function<void()> act;
        int bumps;
    };
    QSignalSpy revision(controller_.get(), &DesktopAppController::vaultSettingsRevisionChanged);
    // The lambdas capture this by reference and edit it in place, so changes pile up from step to
    // step. Reordering or removing a step changes what the next one is compared with.
    VaultSettings held = settings();
    const std::vector<Step> steps = {
        { "clear with nothing held", [&] { access_->clear_vault_settings(); }, 0 },
        { "first settings", [&] { access_->apply_vault_settings(held); }, 1 },
        { "identical again", [&] { access_->apply_vault_settings(held); }, 0 },
        { "logo and deleting-at only",
            [&] {
                // These four fields change together without a bump, so a new logo or deletion date
                // does not count as an edit of the settings.
                held.branding.has_logo = true;
                held.branding.logo_size_label = QStringLiteral("3 KiB");
                held.deleting_at = QStringLiteral("tomorrow");
                held.soft_delete_grace_days = 9;
                access_->apply_vault_settings(held);
            },
            0 },
        { "notify targets reordered",
            [&] {
                // Same two addresses, swapped: the order of the targets is part of the comparison,
                // so this counts as an edit.
                std::swap(held.vault_intake_settings.notify_targets[0],
                    held.vault_intake_settings.notify_targets[1]);
                access_->apply_vault_settings(held);
            },
            1 },
        { "max upload size",
            [&] {
                // The expected bump relies on the default limit being something other than 0.
                held.vault_intake_settings.max_upload_size_bytes = 0;
                access_->apply_vault_settings(held);
            },
            1 },
        { "another workspace",
            [&] {
                // The settings are identical to those of the previous step, so the workspace
                // switch alone accounts for the bump. Switching and applying together must give
                // one, not two.
                access_->set_active_vault_workspace(QStringLiteral("w2"));
                access_->apply_vault_settings(held);
            },
            1 },
        { "clear with settings held", [&] { access_->clear_vault_settings(); }, 1 },
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        // Both counters are sampled before each step, so a failed step does not shift the
        // expectations of the later ones.
        const qulonglong before = controller_->vaultSettingsRevision();
        const int signals_before = revision.count();
        step.act();
        // The subtraction is unsigned: a revision that went backwards would wrap to a huge number
        // and fail too.
        EXPECT_EQ(controller_->vaultSettingsRevision() - before, qulonglong(step.bumps));
        EXPECT_EQ(revision.count() - signals_before, step.bumps);
    }
}

TEST_F(VaultSettingsFixture, PropertiesClampAndComposeTheirTexts)
{
    start();
    publish(vault_section());
    struct Case
    {
        const char *name;
        std::function<void(VaultSettings &)> change;
        std::function<void()> check;
    };
    // Numbers are clamped on reading: revisions at 0 or more, expiry at 1 day or more, so 0 and 1
    // both read as 1 while 2 stays 2. The logo text joins whichever details are present with " - "
    // and falls back to a fixed sentence when there are none.
    const std::vector<Case> cases = {
        { "negative revisions", [](VaultSettings &s) { s.keep_revision_count = -3; },
            [&] { EXPECT_EQ(controller_->vaultSettingsKeepRevisionCount(), 0); } },
        { "expiry of 0", [](VaultSettings &s) { s.vault_intake_settings.expire_after_days = 0; },
            [&] { EXPECT_EQ(controller_->vaultIntakeExpireAfterDays(), 1); } },
        { "expiry of 1", [](VaultSettings &s) { s.vault_intake_settings.expire_after_days = 1; },
            [&] { EXPECT_EQ(controller_->vaultIntakeExpireAfterDays(), 1); } },
        { "expiry of 2", [](VaultSettings &s) { s.vault_intake_settings.expire_after_days = 2; },
            [&] { EXPECT_EQ(controller_->vaultIntakeExpireAfterDays(), 2); } },
        { "no logo", [](VaultSettings &) {},
            [&] { EXPECT_EQ(controller_->vaultBrandingLogoText(), "No logo uploaded"); } },
        { "logo without details", [](VaultSettings &s) { s.branding.has_logo = true; },
            [&] { EXPECT_EQ(controller_->vaultBrandingLogoText(), "Logo uploaded"); } },
        { "logo with a size only",
            [](VaultSettings &s) {
                s.branding.has_logo = true;
                // The padding must survive: the label is shown as it came, with no separator when
                // it is the only detail.
                s.branding.logo_size_label = QStringLiteral(" 3 KiB ");
            },
            [&] { EXPECT_EQ(controller_->vaultBrandingLogoText(), " 3 KiB "); } },
        { "logo with every detail",
            [](VaultSettings &s) {
                s.branding.has_logo = true;
                s.branding.logo_content_type = QStringLiteral("image/png");
                s.branding.logo_size_label = QStringLiteral("3 KiB");
                s.branding.logo_updated_at = QStringLiteral("today");
            },
            [&] { EXPECT_EQ(controller_->vaultBrandingLogoText(), "image/png - 3 KiB - today"); } },
        { "targets and size",
            [](VaultSettings &s) { s.vault_intake_settings.max_upload_size_bytes = 2097152; },
            [&] {
                // Targets are joined one per line, and 2097152 bytes is 2 * 1024 * 1024, hence
                // "2.0 MiB".
                EXPECT_EQ(controller_->vaultIntakeNotifyTargetsText(), "a@x.test\nb@x.test");
                EXPECT_EQ(controller_->vaultIntakeMaxUploadSizeText(), "2.0 MiB");
            } },
        { "pending delete by date",
            [](VaultSettings &s) { s.fully_deleted_at = QStringLiteral(" x "); },
            [&] {
                // A full-deletion date is enough to count as pending, even with deleting_at left
                // unset.
                EXPECT_TRUE(controller_->vaultSettingsPendingDelete());
                EXPECT_EQ(controller_->vaultSettingsFullyDeletedAt(), " x ");
            } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new baseline, so unlike the revision steps these rows do not
        // depend on one another.
        VaultSettings s = settings();
        c.change(s);
        access_->apply_vault_settings(s);
        c.check();
    }
}

// Walks the refusals first, then sends four accepted actions and compares their parameters.
TEST_F(VaultSettingsFixture, EveryRefusalInItsOrderAndTheParamsAsSent)
{
    start();
    publish(vault_section());
    // Most texts are padded with spaces so that the final comparison shows which ones are trimmed
    // before sending.
    const auto save = [&](const QString &name) {
        return controller_->vaultSaveSettings(name, true, 5, true, QStringLiteral(" Brand "),
            QStringLiteral(" Drop here "), true, true, QStringLiteral(" 1234 "), false, true, 7,
            true, QStringLiteral(" a@x.test \n b@x.test "), true, QStringLiteral(" 2 GiB "));
    };
    struct Refusal
    {
        const char *name;
        std::function<void()> setup;
        std::function<bool()> act;
        const char *error;
    };
    // Rows build on the state left by earlier ones; two have an empty setup and rely on the
    // settings cleared just before. For the logo upload the rows climb through the checks:
    // sign-in, workspace, branding settings, then a local file.
    const std::vector<Refusal> refusals = {
        { "save signed out", [&] { access_->set_signed_in(false); },
            [&] { return save(QStringLiteral("Team")); },
            "Sign in before changing Vault settings." },
        { "save without a name", [&] { access_->set_signed_in(true); },
            [&] { return save(QStringLiteral("  ")); }, "Vault name is required." },
        { "logo signed out", [&] { access_->set_signed_in(false); },
            [&] { return controller_->vaultUploadBrandingLogo(QUrl::fromLocalFile("/tmp/l.png")); },
            "Sign in before changing Vault branding." },
        { "logo without a workspace",
            [&] {
                access_->set_signed_in(true);
                access_->set_active_vault_workspace(QStringLiteral("gone"));
            },
            [&] { return controller_->vaultUploadBrandingLogo(QUrl::fromLocalFile("/tmp/l.png")); },
            "Select a Vault workspace first." },
        { "logo without settings",
            [&] { access_->set_active_vault_workspace(QStringLiteral("w1")); },
            [&] { return controller_->vaultUploadBrandingLogo(QUrl::fromLocalFile("/tmp/l.png")); },
            "Enable and save branding before uploading a logo." },
        { "logo from the web", [&] { load_settings(); },
            [&] {
                // The settings were just loaded with branding enabled, so the URL scheme is the
                // only thing left to refuse.
                return controller_->vaultUploadBrandingLogo(
                    QUrl(QStringLiteral("https://example.test/l.png")));
            },
            "Select a local logo file." },
        { "remove logo without a workspace",
            [&] { access_->set_active_vault_workspace(QStringLiteral("gone")); },
            [&] { return controller_->vaultRemoveBrandingLogo(); },
            "Select a Vault workspace first." },
        { "prepare delete signed out",
            [&] {
                // Undoes the "gone" workspace from the previous row, so that only the missing
                // sign-in is left to report.
                access_->set_active_vault_workspace(QStringLiteral("w1"));
                access_->set_signed_in(false);
            },
            [&] { return controller_->vaultPrepareVaultDeleteAction(); },
            "Sign in before deleting a Vault." },
        { "prepare delete without settings",
            [&] {
                // The cleared settings also serve the delete and restore rows that follow.
                access_->set_signed_in(true);
                access_->clear_vault_settings();
            },
            [&] { return controller_->vaultPrepareVaultDeleteAction(); },
            "Load Vault settings before deleting this Vault." },
        { "delete without settings", [] {},
            [&] { return controller_->vaultDeleteActiveVault(false, {}); },
            "Load Vault settings before deleting this Vault." },
        { "restore without settings", [] {}, [&] { return controller_->vaultRestoreActiveVault(); },
            "Load Vault settings before restoring this Vault." },
        { "restore of a live vault", [&] { load_settings(); },
            [&] { return controller_->vaultRestoreActiveVault(); },
            "This Vault is not pending deletion." },
        { "delete needs a code",
            [&] {
                // Built by hand because load_settings does not set the MFA flag. The code of two
                // spaces must count as missing.
                QJsonObject section = vault_section();
                section.insert(QStringLiteral("settings_loaded"), true);
                section.insert(QStringLiteral("settings"), settings_json(QStringLiteral("Team")));
                section.insert(QStringLiteral("delete_action_requires_mfa"), true);
                publish(section);
            },
            [&] { return controller_->vaultDeleteActiveVault(false, QStringLiteral("  ")); },
            "Enter your 2FA code or recovery code." },
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        r.setup();
        EXPECT_FALSE(r.act());
        EXPECT_EQ(controller_->vaultAdminError(), QString::fromUtf8(r.error));
    }
    // None of the refusals may have reached the agent. The last row leaves the controller signed
    // in, on w1 and with settings loaded, which the accepted actions below start from.
    EXPECT_TRUE(vault_methods().isEmpty());

    ASSERT_TRUE(save(QStringLiteral(" Team ")));
    EXPECT_TRUE(controller_->vaultActionBusy());
    // Refused while the first save is pending, so it must not add an entry to the requests counted
    // below.
    EXPECT_FALSE(save(QStringLiteral("Again"))) << "busy";
    ASSERT_TRUE(settle());
    // The agent's next snapshot ends each action, as it reports the busy flag.
    QJsonObject mfa = vault_section();
    mfa.insert(QStringLiteral("settings_loaded"), true);
    mfa.insert(QStringLiteral("settings"), settings_json(QStringLiteral("Team")));
    mfa.insert(QStringLiteral("delete_action_requires_mfa"), true);
    publish(mfa);
    // The MFA flag from the snapshot above is still set, so a code is needed here; it is sent
    // trimmed.
    ASSERT_TRUE(controller_->vaultDeleteActiveVault(true, QStringLiteral(" 123456 ")));
    ASSERT_TRUE(settle());
    load_settings();
    // After load_settings the blank code is accepted and goes out as an empty credential.
    ASSERT_TRUE(controller_->vaultDeleteActiveVault(false, QStringLiteral("  ")));
    ASSERT_TRUE(settle());
    load_settings();
    ASSERT_TRUE(controller_->vaultUploadBrandingLogo(
        QUrl::fromLocalFile(QStringLiteral("/tmp/ logo.png"))));
    ASSERT_TRUE(settle());
    const auto sent = vault_requests();
    // Stops the test on a wrong count, before the indexes below could run past the end.
    ASSERT_EQ(sent.size(), 4);
    // The whole object is compared, so an extra key fails as well as a missing one. Only the name
    // is trimmed; the other texts, including the access code, targets and size, travel exactly as
    // typed.
    EXPECT_EQ(sent[0].params,
        (QJsonObject { { "display_name", "Team" }, { "versioning_enabled", true },
            { "keep_revision_count", 5 }, { "branding_enabled", true },
            { "branding_display_name", " Brand " }, { "vault_intake_instructions", " Drop here " },
            { "require_sender_note", true }, { "require_access_code", true },
            { "access_code", " 1234 " }, { "require_human_verification", false },
            { "auto_expire", true }, { "expire_after_days", 7 }, { "notify_on_upload", true },
            { "notify_targets_text", " a@x.test \n b@x.test " },
            { "allow_directory_uploads", true }, { "max_upload_size_text", " 2 GiB " } }));
    EXPECT_EQ(sent[1].params, (QJsonObject { { "delete_now", true }, { "credential", "123456" } }));
    EXPECT_EQ(sent[2].params, (QJsonObject { { "delete_now", false }, { "credential", "" } }));
    // The URL arrives as a plain local path, with the space inside the file name kept.
    EXPECT_EQ(sent[3].params, (QJsonObject { { "local_path", "/tmp/ logo.png" } }));
}

// With a deletion already pending, preparing succeeds locally, a second delete is refused and
// restoring is the one action that sends a request.
TEST_F(VaultSettingsFixture, APendingDeletionOffersRestoreWithoutAskingTheAgent)
{
    start();
    QJsonObject section = vault_section();
    section.insert(QStringLiteral("settings_loaded"), true);
    section.insert(QStringLiteral("settings"),
        with(settings_json(QStringLiteral("Team")), QStringLiteral("deleting_at"),
            QStringLiteral("2026-12-31")));
    // The MFA flag and the old error are planted so that the checks after the prepare call prove
    // something: it must report no MFA need and wipe the error.
    section.insert(QStringLiteral("delete_action_requires_mfa"), true);
    section.insert(QStringLiteral("admin_error"), QStringLiteral("old"));
    publish(section);
    EXPECT_TRUE(controller_->vaultSettingsPendingDelete());
    ASSERT_TRUE(controller_->vaultPrepareVaultDeleteAction());
    EXPECT_FALSE(controller_->vaultDeleteActionRequiresMfa());
    EXPECT_TRUE(controller_->vaultAdminError().isEmpty());
    // A code is supplied, so the refusal can only come from the pending deletion.
    EXPECT_FALSE(controller_->vaultDeleteActiveVault(false, QStringLiteral("1")));
    EXPECT_EQ(controller_->vaultAdminError(), "This Vault is already pending deletion.");
    EXPECT_TRUE(vault_methods().isEmpty());
    ASSERT_TRUE(controller_->vaultRestoreActiveVault());
    ASSERT_TRUE(settle());
    EXPECT_EQ(vault_methods(), QStringList { "vault.restoreActiveVault" });
}

// Save and refresh each report their outcome through a finished signal with a bool, which must
// fire once per request whether it succeeds or fails.
TEST_F(VaultSettingsFixture, SaveAndRefreshFinishOncePerRequest)
{
    // The request itself succeeds but its result says ok is false, and the save must then be
    // reported as failed.
    server_->script(
        QStringLiteral("vault.saveSettings"), Answer::success({ { QStringLiteral("ok"), false } }));
    start();
    load_settings();
    QSignalSpy saved(controller_.get(), &DesktopAppController::vaultSettingsSaveFinished);
    QSignalSpy refreshed(controller_.get(), &DesktopAppController::vaultSettingsRefreshFinished);
    ASSERT_TRUE(controller_->vaultSaveSettings(QStringLiteral("New"), true, 1, false, {}, {}, false,
        false, {}, true, false, 30, false, {}, false, {}));
    ASSERT_TRUE(wait_until([&] { return saved.count() == 1; }));
    EXPECT_FALSE(saved.first().first().toBool());
    ASSERT_TRUE(controller_->vaultRefreshSettings());
    // Read before waiting, while the refresh is still outstanding.
    EXPECT_TRUE(controller_->vaultAdminLoading());
    ASSERT_TRUE(wait_until([&] { return refreshed.count() == 1; }));
    EXPECT_TRUE(refreshed.first().first().toBool());
    server_->script(QStringLiteral("vault.refresh"),
        Answer::failure(QStringLiteral("failed"), QStringLiteral("Settings are unavailable.")));
    // Refreshing the settings panel reports through the same signal as vaultRefreshSettings, so
    // the count goes from 1 to 2. The agent's failure message must end up in vaultError and the
    // loading flag must drop.
    ASSERT_TRUE(controller_->vaultRefreshPanel(QStringLiteral("settings"), true));
    ASSERT_TRUE(wait_until([&] { return refreshed.count() == 2; }));
    EXPECT_FALSE(refreshed.last().first().toBool());
    EXPECT_EQ(controller_->vaultError(), "Settings are unavailable.");
    EXPECT_FALSE(controller_->vaultAdminLoading());
    // The waits above return as soon as a count is reached; settling first lets a late duplicate
    // signal show up in the final counts.
    ASSERT_TRUE(settle());
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(refreshed.count(), 2);
}

} // namespace desktop_app_controller_vault_settings_test
