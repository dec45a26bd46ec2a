// The vault runtime's clear, the selection writer, the presentation reconcile and the method
// lists the router registers.
#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"
#include "desktop_agent/vault/desktop_agent_vault_admin_service.h"
#include "desktop_agent/vault/desktop_agent_vault_browser_mutation_service.h"
#include "desktop_agent/vault/desktop_agent_vault_lifecycle_service.h"
#include "desktop_agent/vault/desktop_agent_vault_mutation_support.h"
#include "desktop_agent/vault/desktop_agent_vault_presentation_support.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_agent/vault/desktop_agent_vault_unavailable.h"
#include "desktop_agent/vault/desktop_agent_vault_verification_export_service.h"
#include "desktop_agent/vault/desktop_agent_vault_worker_service.h"
#include "desktop_agent/vault/desktop_agent_vault_workspace_service.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorlen::desktop::agent_detail::agent_vault_runtime_test {

TEST(AgentVaultRuntime, ClearStateAdvancesEveryCounterOnceAndLeavesTheDefaults)
{
    AgentVaultRuntimeService runtime(AgentVaultRuntimeService::Configuration{});
    const auto w = runtime.workspace_runtime_references();
    const auto a = runtime.workspace_activation_runtime_references();
    AgentVaultState &s = runtime.state();
    s.selected_workspace_id = QStringLiteral("w");
    s.key_material_unlocked = true;
    s.user_master_key = std::array<std::uint8_t, 32>{1};
    s.workspace_key_contexts.insert(QStringLiteral("w"), AgentVaultWorkspaceKeyContext{});
    s.sync.trash_retention_days = 3;
    s.verification_export_cancel = std::make_shared<std::atomic<bool>>(false);
    const auto cancel = s.verification_export_cancel;
    *w.workspace_selection_saving = true;
    *w.workspaces_refresh_running = true;
    w.side_refresh_pending->insert(4);
    a.transfer_key_cache->insert(QStringLiteral("k"), {});

    runtime.clear_state();
    const std::uint64_t *once[] = {w.worker_generation, w.activity_refresh_generation, w.browser_revision,
                                   w.action_generation, w.workspaces_generation,
                                   w.workspace_selection_generation, w.settings_refresh_generation,
                                   w.vault_intakes_refresh_generation, w.workspace_metadata_revision,
                                   a.workspace_activation_generation};
    for (const std::uint64_t *counter : once)
        EXPECT_EQ(*counter, 1u);
    EXPECT_EQ(a.remembered_unlock_generation->load(), 1u);
    EXPECT_EQ(w.selection_persistence_generation->load(), 1u);
    EXPECT_TRUE(cancel->load());
    EXPECT_FALSE(*w.workspace_selection_saving);
    EXPECT_FALSE(*w.workspaces_refresh_running);
    EXPECT_TRUE(w.side_refresh_pending->isEmpty());
    EXPECT_TRUE(a.transfer_key_cache->isEmpty());
    EXPECT_TRUE(s.selected_workspace_id.isEmpty());
    EXPECT_FALSE(s.key_material_unlocked);
    EXPECT_FALSE(s.user_master_key.has_value());
    EXPECT_TRUE(s.workspace_key_contexts.isEmpty());
    EXPECT_EQ(s.sync.trash_retention_days, 14);
    EXPECT_TRUE(s.sync.pause_on_empty_scan);
    EXPECT_TRUE(s.sync.progress.indeterminate);
}

TEST(AgentVaultWorker, SelectionIsWrittenOnlyByTheLatestRequest)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.sqlite"));
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(2);
    auto mutex = std::make_shared<std::mutex>();
    AgentVaultWorkspaceSelectionPersistenceRequest request{path, true, QStringLiteral("vault.active_workspace.g"),
                                                           QStringLiteral("w2"), generation, mutex, 2};
    struct Case
    {
        const char *name;
        AgentVaultWorkspaceSelectionPersistenceRequest request;
        bool ok;
        bool stale;
        const char *error;
        const char *stored;
    };
    auto with = [&](auto change) {
        AgentVaultWorkspaceSelectionPersistenceRequest r = request;
        change(r);
        return r;
    };
    const Case cases[] = {
        {"store closed", with([](auto &r) { r.enabled = false; }), true, false, "", nullptr},
        {"no key", with([](auto &r) { r.key = QStringLiteral("  "); }), true, false, "", nullptr},
        {"no workspace", with([](auto &r) { r.value = QStringLiteral(" "); }), false, false,
         "Vault workspace selection is unavailable.", nullptr},
        {"overtaken", with([](auto &r) { r.expected_generation = 1; }), true, true, "", nullptr},
        {"latest", request, true, false, "", "w2"},
    };
    for (const Case &c : cases) {
        const AgentVaultWorkspaceSelectionPersistenceResult result =
            AgentVaultWorkerService::persist_workspace_selection(c.request);
        EXPECT_EQ(result.ok, c.ok) << c.name;
        EXPECT_EQ(result.stale, c.stale) << c.name;
        EXPECT_EQ(result.error, QString::fromUtf8(c.error)) << c.name;
        SqliteDesktopStateStore store(path);
        QString error;
        if (c.stored) {
            ASSERT_TRUE(store.open(&error));
            EXPECT_EQ(store.setting(QStringLiteral("vault.active_workspace.g"), &error).value_or(QString()),
                      QString::fromUtf8(c.stored))
                << c.name;
        }
    }
}

vault::VaultWorkspace workspace(const QString &id, const QString &vault_id)
{
    vault::VaultWorkspace w;
    w.workspace_id = id;
    w.vault_id = vault_id;
    w.name = QStringLiteral("Listed name");
    w.storage_current_size_label = QStringLiteral("1 GB");
    return w;
}

TEST(AgentVaultPresentation, SettingsReachTheSelectedWorkspaceAndOverviewOfTheSameVault)
{
    struct Case
    {
        const char *name;
        const char *settings_vault;
        const char *settings_name;
        const char *label;
        bool shared_scope;
        const char *expected_name;
        const char *expected_label;
        bool overview_touched;
    };
    const Case cases[] = {
        {"same vault", "v1", "From settings", "2 GB", false, "From settings", "2 GB", true},
        {"blank texts never erase", "v1", "   ", "", false, "Listed name", "1 GB", true},
        {"a shared folder keeps its own name", "v1", "From settings", "2 GB", true, "Listed name", "2 GB", true},
        {"another vault changes nothing", "v2", "From settings", "2 GB", false, "Listed name", "1 GB", false},
    };
    for (const Case &c : cases) {
        AgentVaultState state;
        state.workspaces = {workspace(QStringLiteral("w0"), QStringLiteral("v0")),
                            workspace(QStringLiteral("w1"), QStringLiteral("v1"))};
        state.workspaces[1].is_shared_scope = c.shared_scope;
        state.selected_workspace_id = QStringLiteral("w1");
        vault::VaultSettings settings;
        settings.vault_id = QString::fromLatin1(c.settings_vault);
        settings.display_name = QString::fromUtf8(c.settings_name);
        settings.storage_current_size_label = QString::fromUtf8(c.label);
        settings.is_pending_delete = true;
        settings.deleting_at = QStringLiteral("2030-01-01");
        state.settings = settings;
        vault::VaultOverview overview;
        overview.vault_id = QStringLiteral("v1");
        state.overview = overview;

        reconcile_vault_presentation_from_settings(state);
        const vault::VaultWorkspace &selected = state.workspaces[1];
        EXPECT_EQ(selected.name, QString::fromUtf8(c.expected_name)) << c.name;
        EXPECT_EQ(selected.storage_current_size_label, QString::fromUtf8(c.expected_label)) << c.name;
        EXPECT_EQ(selected.is_pending_delete, c.overview_touched) << c.name;
        EXPECT_EQ(state.overview->is_pending_delete, c.overview_touched) << c.name;
        EXPECT_EQ(state.workspaces[0].name, QStringLiteral("Listed name")) << c.name;
    }
}

TEST(AgentVaultPresentation, TheSelectedWorkspaceReachesSettingsAndOverview)
{
    AgentVaultState state;
    state.workspaces = {workspace(QStringLiteral("w1"), QStringLiteral("v1"))};
    state.workspaces[0].deleting_at = QStringLiteral("2031-02-03");
    state.selected_workspace_id = QStringLiteral("w1");
    vault::VaultSettings settings;
    settings.vault_id = QStringLiteral("v1");
    settings.display_name = QStringLiteral("Old");
    state.settings = settings;
    vault::VaultOverview overview;
    overview.vault_id = QStringLiteral("other");
    overview.display_name = QStringLiteral("Untouched");
    state.overview = overview;
    reconcile_vault_presentation_from_selected_workspace(state);
    EXPECT_EQ(state.settings->display_name, QStringLiteral("Listed name"));
    EXPECT_EQ(state.settings->storage_current_size_label, QStringLiteral("1 GB"));
    EXPECT_EQ(state.settings->deleting_at, QStringLiteral("2031-02-03"));
    EXPECT_EQ(state.overview->display_name, QStringLiteral("Untouched"));
    // Nothing selected: nothing changes.
    state.selected_workspace_id = QStringLiteral("gone");
    state.settings->display_name = QStringLiteral("Kept");
    reconcile_vault_presentation_from_selected_workspace(state);
    EXPECT_EQ(state.settings->display_name, QStringLiteral("Kept"));
}

TEST(AgentVaultRouting, TheServicesAndStandInsCoverTheRegistryInItsOrder)
{
    QStringList covered;
    for (const QStringList *list :
         {&agent_vault_sync_ipc_methods(), static_cast<const QStringList *>(&AgentVaultWorkspaceService::ipc_methods()),
          &agent_vault_public_intake_ipc_methods(),
          static_cast<const QStringList *>(&AgentVaultLifecycleService::ipc_methods()),
          static_cast<const QStringList *>(&AgentVaultBrowserMutationService::ipc_methods()),
          static_cast<const QStringList *>(&AgentVaultAdminService::ipc_methods()),
          &agent_vault_provisioning_ipc_methods(), &agent_vault_transfer_admission_ipc_methods(),
          static_cast<const QStringList *>(&AgentVaultVerificationExportService::ipc_methods())})
        covered.append(*list);
    EXPECT_EQ(covered, agent_vault_runtime_ipc_methods());
    EXPECT_EQ(AgentVaultWorkspaceService::ipc_methods().size(), 12);
}

TEST(AgentVaultRouting, AStandInAnswersItsSentenceAsAnError)
{
    QJsonObject answer;
    agent_vault_feature_unavailable_handler()(
        QJsonObject{{QStringLiteral("id"), QStringLiteral("r1")}, {QStringLiteral("method"), QStringLiteral("vault.createVault")}},
        [&answer](QJsonObject response) { answer = std::move(response); });
    EXPECT_FALSE(answer.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(answer.value(QStringLiteral("id")).toString(), QStringLiteral("r1"));
    const QJsonObject error = answer.value(QStringLiteral("error")).toObject();
    EXPECT_EQ(error.value(QStringLiteral("code")).toString(), QStringLiteral("method_not_found"));
    EXPECT_EQ(error.value(QStringLiteral("message")).toString(),
              QStringLiteral("This Vault feature is not available in this version yet."));
    EXPECT_FALSE(error.value(QStringLiteral("retryable")).toBool());
}

TEST(AgentVaultMutationSupport, EntryPayloadsFillTheirNamePartsAndRefuseAFileWithoutItsFormat)
{
    struct Case
    {
        const char *type;
        const char *fallback_name;
        const char *name;
        const char *base_name;
        const char *extension;
    };
    const Case cases[] = {
        {"folder", "", "Folder", "Folder", ""},
        {"folder", " .profile ", ".profile", ".profile", ""},
        {"folder", "archive.tar.gz", "archive.tar.gz", "archive.tar", "gz"},
        {"folder", "report.", "report.", "report", ""},
    };
    vault::VaultWorkspace workspace;
    workspace.vault_id = QStringLiteral("vault-1");
    for (const Case &c : cases) {
        vault::VaultEntry entry;
        entry.object_id = QStringLiteral("object-1");
        entry.type = QString::fromLatin1(c.type);
        QString name;
        QString error = QStringLiteral("stale");
        const std::optional<QJsonObject> payload = vault_mutation_support::build_entry_metadata_payload(
            entry, QString::fromLatin1(c.fallback_name), vault::Key32{}, workspace, QStringLiteral("root"),
            {}, &name, &error);
        ASSERT_TRUE(payload.has_value()) << c.fallback_name << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(name, QString::fromLatin1(c.name));
        EXPECT_EQ(payload->value(QStringLiteral("name")).toString(), QString::fromLatin1(c.name));
        EXPECT_EQ(payload->value(QStringLiteral("base_name")).toString(), QString::fromLatin1(c.base_name));
        EXPECT_EQ(payload->value(QStringLiteral("extension")).toString(), QString::fromLatin1(c.extension));
        EXPECT_EQ(payload->value(QStringLiteral("metadata_schema_version")).toInt(), 1);
        EXPECT_FALSE(payload->value(QStringLiteral("client_modified_at")).toString().isEmpty());
    }
    vault::VaultEntry file;
    file.object_id = QStringLiteral("object-2");
    file.type = QStringLiteral("file");
    QString error;
    EXPECT_FALSE(vault_mutation_support::build_entry_metadata_payload(
        file, QStringLiteral("a.txt"), vault::Key32{}, workspace, QString(), {}, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Vault encrypted-file format is unsupported or malformed."));
    file.has_encrypted_metadata = true;
    file.encrypted_metadata.ciphertext_b64 = QStringLiteral("AAAA");
    EXPECT_FALSE(vault_mutation_support::build_entry_metadata_payload(
        file, QStringLiteral("a.txt"), vault::Key32{}, workspace, QString(), {}, nullptr, &error));
    EXPECT_FALSE(error.isEmpty()) << "a sealed payload that does not open";
}

TEST(AgentVaultMutationSupport, SizeTextsReadUnitsAndRefuseWhatIsNotAPositiveSize)
{
    struct Case
    {
        const char *text;
        std::optional<std::int64_t> bytes;
        const char *error;
    };
    const Case cases[] = {
        {"", std::nullopt, ""},
        {"   ", std::nullopt, ""},
        {"1,000 kb", 1000000, ""},
        {"1,5 b", 15, ""},
        {"1.5 MiB", 1572864, ""},
        {"10kb", 10000, ""},
        {"10 KiB", 10240, ""},
        {"512", 512, ""},
        {"512 b", 512, ""},
        {"5 MiB", 5242880, ""},
        {"2 GB", 2000000000, ""},
        {"0.4 b", 0, ""},
        {"0", std::nullopt, "Maximum upload size must be a positive number."},
        {"-1", std::nullopt, "Maximum upload size must be a positive number."},
        {"abc", std::nullopt, "Maximum upload size must be a positive number."},
        {"10 k", std::nullopt, "Maximum upload size must be a positive number."},
        {"inf", std::nullopt, "Maximum upload size must be a positive number."},
        {"8589934592 gib", std::nullopt, "Maximum upload size is too large."},
    };
    for (const Case &c : cases) {
        QString error = QStringLiteral("stale");
        EXPECT_EQ(vault_mutation_support::parse_vault_size_text(QString::fromLatin1(c.text), &error), c.bytes) << c.text;
        EXPECT_EQ(error, QString::fromLatin1(c.error)) << c.text;
    }
}

TEST(AgentVaultMutationSupport, IntakeSettingsComeFromTheParamsWithTheFirstRefusalReported)
{
    QString code = QStringLiteral("  door-7 ");
    QString error = QStringLiteral("stale");
    vault::VaultIntakeSettings settings = vault_mutation_support::build_vault_intake_settings(
        QJsonObject{{QStringLiteral("vault_intake_instructions"), QStringLiteral(" Hello ")},
                    {QStringLiteral("expire_after_days"), -5},
                    {QStringLiteral("notify_on_upload"), true},
                    {QStringLiteral("notify_targets_text"), QStringLiteral(" alpha, beta;;\n gamma ")},
                    {QStringLiteral("require_access_code"), true}},
        &code, &error, false);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(code, QStringLiteral("door-7"));
    EXPECT_EQ(settings.instructions, QStringLiteral("Hello"));
    EXPECT_EQ(settings.expire_after_days, 1);
    EXPECT_TRUE(settings.require_human_verification) << "absent means true";
    EXPECT_EQ(settings.notify_targets,
              (std::vector<QString>{QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma")}));
    EXPECT_EQ(vault_mutation_support::build_vault_intake_settings({}, nullptr, &error, false).expire_after_days, 30);

    struct Case
    {
        QJsonObject params;
        bool configured;
        const char *error;
    };
    const Case cases[] = {
        {{{QStringLiteral("require_access_code"), true}, {QStringLiteral("access_code"), QStringLiteral("  ")}}, false,
         "Enter an access code before requiring Vault Intake access protection."},
        {{{QStringLiteral("require_access_code"), true}}, true, ""},
        {{{QStringLiteral("notify_on_upload"), true}, {QStringLiteral("notify_targets_text"), QStringLiteral(" ; ")}}, false,
         "Enter at least one notification target."},
        {{{QStringLiteral("require_access_code"), true},
          {QStringLiteral("notify_on_upload"), true},
          {QStringLiteral("max_upload_size_text"), QStringLiteral("nothing")}},
         false, "Maximum upload size must be a positive number."},
    };
    for (const Case &c : cases) {
        vault_mutation_support::build_vault_intake_settings(c.params, nullptr, &error, c.configured);
        EXPECT_EQ(error, QString::fromLatin1(c.error)) << c.error;
    }
}

TEST(AgentVaultMutationSupport, SharePathsAreMadeOfSafeNames)
{
    struct Case
    {
        QString name;
        QString fallback;
        QString safe;
    };
    const QString long_name = QString(238, QLatin1Char('a')) + QStringLiteral(". b");
    const Case cases[] = {
        {QStringLiteral("../a/b:c?.txt"), QString(), QStringLiteral("b_c_.txt")},
        {QStringLiteral("C:\\dir\\name"), QString(), QStringLiteral("name")},
        {QStringLiteral(" .. "), QString(), QStringLiteral("vorlenfile-download")},
        {QStringLiteral(" .. "), QStringLiteral("File"), QStringLiteral("File")},
        {QStringLiteral("tab\there"), QString(), QStringLiteral("tab_here")},
        {long_name + QStringLiteral("cdef"), QString(), QString(238, QLatin1Char('a'))},
        {QString(300, QLatin1Char('x')), QString(), QString(240, QLatin1Char('x'))},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vault_mutation_support::safe_share_path_segment(c.name, c.fallback), c.safe) << c.name.toStdString();
    EXPECT_EQ(vault_mutation_support::join_share_relative_path(QStringLiteral(" docs "), QString()),
              QStringLiteral("docs/Object"));
    EXPECT_EQ(vault_mutation_support::join_share_relative_path(QString(), QStringLiteral("x/y")), QStringLiteral("y"));
}

} // namespace vorlen::desktop::agent_detail::agent_vault_runtime_test
