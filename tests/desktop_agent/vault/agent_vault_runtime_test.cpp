// The vault runtime's clear, the selection writer, the presentation reconcile and the method
// lists the router registers.
#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"
#include "desktop_agent/vault/admin/desktop_agent_vault_admin_service.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_browser_mutation_service.h"
#include "desktop_agent/vault/desktop_agent_vault_lifecycle_service.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_mutation_support.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_presentation_support.h"
#include "desktop_agent/vault/desktop_agent_vault_provisioning_service.h"
#include "desktop_agent/vault/intake/desktop_agent_vault_public_intake_service.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_transfer_admission_service.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_lane_pool.h"
#include "desktop_agent/vault/desktop_agent_vault_unavailable.h"
#include "desktop_agent/vault/admin/desktop_agent_vault_verification_export_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_worker_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service.h"

#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_crypto.h"

#include <QTemporaryDir>
#include <QTimer>

#include <functional>

#include <gtest/gtest.h>

namespace vorlen::desktop::agent_detail::agent_vault_runtime_test {

// Dirties the selection, the keys, the sync options, some flags and a cache, clears once, then
// checks that the counters moved from 0 to 1 and the rest is back at its default. Exactly 1
// matters: a counter stepped twice within one clear would read 2 and fail here.
TEST(AgentVaultRuntime, ClearStateAdvancesEveryCounterOnceAndLeavesTheDefaults)
{
    AgentVaultRuntimeService runtime(AgentVaultRuntimeService::Configuration{});
    // Both bundles point into the runtime instead of copying from it, so the writes below land in
    // its own fields and the same pointers show the result after the clear.
    const auto w = runtime.workspace_runtime_references();
    const auto a = runtime.workspace_activation_runtime_references();
    AgentVaultState &s = runtime.state();
    s.selected_workspace_id = QStringLiteral("w");
    s.key_material_unlocked = true;
    s.user_master_key = std::array<std::uint8_t, 32>{1};
    s.workspace_key_contexts.insert(QStringLiteral("w"), AgentVaultWorkspaceKeyContext{});
    s.sync.trash_retention_days = 3;
    s.verification_export_cancel = std::make_shared<std::atomic<bool>>(false);
    // A second owner of the flag. The clear may let go of the pointer held in the state, so the
    // check has to read the flag through this copy.
    const auto cancel = s.verification_export_cancel;
    *w.workspace_selection_saving = true;
    *w.workspaces_refresh_running = true;
    // One entry is enough for the two containers: each starts non-empty, so an isEmpty() after the
    // clear proves that it was emptied and not just found empty.
    w.side_refresh_pending->insert(4);
    a.transfer_key_cache->insert(QStringLiteral("k"), {});

    runtime.clear_state();
    // Counters from both bundles, gathered by address so that one loop can check them. A counter
    // added to the clear belongs in this list, or a missed step would go unnoticed here.
    const std::uint64_t *once[] = {w.worker_generation, w.activity_refresh_generation, w.browser_revision,
                                   w.action_generation, w.workspaces_generation,
                                   w.workspace_selection_generation, w.settings_refresh_generation,
                                   w.vault_intakes_refresh_generation, w.workspace_metadata_revision,
                                   a.workspace_activation_generation};
    for (const std::uint64_t *counter : once)
        EXPECT_EQ(*counter, 1u);
    // This counter and the next are atomics behind a pointer, so they are loaded one by one
    // instead of joining the array. The rule is the same: one step for one clear.
    EXPECT_EQ(a.remembered_unlock_generation->load(), 1u);
    EXPECT_EQ(w.selection_persistence_generation->load(), 1u);
    // Dropping the pointer would not be enough. The clear must raise the flag itself, because
    // whoever shares it learns of the cancel only by reading true.
    EXPECT_TRUE(cancel->load());
    EXPECT_FALSE(*w.workspace_selection_saving);
    // This running flag is lowered by the clear, unlike presentation_refresh_running, which the
    // bundle test further down expects to survive it.
    EXPECT_FALSE(*w.workspaces_refresh_running);
    EXPECT_TRUE(w.side_refresh_pending->isEmpty());
    EXPECT_TRUE(a.transfer_key_cache->isEmpty());
    EXPECT_TRUE(s.selected_workspace_id.isEmpty());
    EXPECT_FALSE(s.key_material_unlocked);
    EXPECT_FALSE(s.user_master_key.has_value());
    EXPECT_TRUE(s.workspace_key_contexts.isEmpty());
    // The 3 set above must give way to 14, so the sync options are really reset and not carried
    // over to the next session.
    EXPECT_EQ(s.sync.trash_retention_days, 14);
    EXPECT_TRUE(s.sync.pause_on_empty_scan);
    EXPECT_TRUE(s.sync.progress.indeterminate);
}

// Each case is the valid request with at most one field changed, so a different result can be
// traced to that field. The cases share one database path, and the one that writes comes last.
TEST(AgentVaultWorker, SelectionIsWrittenOnlyByTheLatestRequest)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.sqlite"));
    // The shared counter stands at 2. A request whose expected_generation is also 2 is the latest;
    // the overtaken case expects 1, finds 2 and gives up.
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(2);
    auto mutex = std::make_shared<std::mutex>();
    // The fields are filled by position: the path, whether the store is enabled, the key, the
    // value, the shared counter and mutex, and last the generation the request expects to find.
    AgentVaultWorkspaceSelectionPersistenceRequest request{path, true, QStringLiteral("vault.active_workspace.g"),
                                                           QStringLiteral("w2"), generation, mutex, 2};
    struct Case
    {
        const char *name;
        AgentVaultWorkspaceSelectionPersistenceRequest request;
        bool ok;
        bool stale;
        const char *error;
        // Null means that the case stores nothing to look for, and the database is then not opened
        // at the end of the loop.
        const char *stored;
    };
    // Works on a copy, so a change made for one case does not leak into the base request or into
    // the cases after it.
    auto with = [&](auto change) {
        AgentVaultWorkspaceSelectionPersistenceRequest r = request;
        change(r);
        return r;
    };
    // Three outcomes are kept apart. A disabled store or a blank key is a quiet success, a blank
    // workspace id is a failure with a message, and an overtaken request is ok but stale. A caller
    // that looks only at ok would take the overtaken request for a written one.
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
        // A fresh store object reads the file back, so the value must have reached the disk and
        // not just the memory of the writer. It closes at the end of each pass, before the
        // temporary directory is removed.
        SqliteDesktopStateStore store(path);
        QString error;
        if (c.stored) {
            ASSERT_TRUE(store.open(&error));
            // A missing setting turns into an empty string, so it shows up as a plain mismatch
            // with "w2" instead of an access to an empty optional.
            EXPECT_EQ(store.setting(QStringLiteral("vault.active_workspace.g"), &error).value_or(QString()),
                      QString::fromUtf8(c.stored))
                << c.name;
        }
    }
}

// Every workspace made here starts with the same name and size label. Tests rely on "Listed name"
// and "1 GB" as the values that mean nothing was copied in.
vault::VaultWorkspace workspace(const QString &id, const QString &vault_id)
{
    vault::VaultWorkspace w;
    w.workspace_id = id;
    w.vault_id = vault_id;
    w.name = QStringLiteral("Listed name");
    w.storage_current_size_label = QStringLiteral("1 GB");
    return w;
}

// Settings are the source here; the selected workspace and the overview are the targets. Both
// belong to vault v1, so only the vault id in the settings decides whether anything moves.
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
    // Names and labels follow different rules. For a shared scope the name stays "Listed name"
    // while the label still becomes "2 GB"; blank texts leave both alone, yet the pending-delete
    // flag is copied even then.
    const Case cases[] = {
        {"same vault", "v1", "From settings", "2 GB", false, "From settings", "2 GB", true},
        {"blank texts never erase", "v1", "   ", "", false, "Listed name", "1 GB", true},
        {"a shared folder keeps its own name", "v1", "From settings", "2 GB", true, "Listed name", "2 GB", true},
        {"another vault changes nothing", "v2", "From settings", "2 GB", false, "Listed name", "1 GB", false},
    };
    for (const Case &c : cases) {
        AgentVaultState state;
        // The first workspace is a bystander. It sits before the selected one, so code that took
        // the first entry instead of looking up the selected id would rename it and fail the last
        // check.
        state.workspaces = {workspace(QStringLiteral("w0"), QStringLiteral("v0")),
                            workspace(QStringLiteral("w1"), QStringLiteral("v1"))};
        state.workspaces[1].is_shared_scope = c.shared_scope;
        state.selected_workspace_id = QStringLiteral("w1");
        vault::VaultSettings settings;
        settings.vault_id = QString::fromLatin1(c.settings_vault);
        settings.display_name = QString::fromUtf8(c.settings_name);
        settings.storage_current_size_label = QString::fromUtf8(c.label);
        // The flag is false by default in the two targets, so finding it true there proves that
        // the copy happened even in the case where all texts are blank.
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
        // One expectation serves both targets: the workspace and the overview are either both
        // updated or both left alone.
        EXPECT_EQ(selected.is_pending_delete, c.overview_touched) << c.name;
        EXPECT_EQ(state.overview->is_pending_delete, c.overview_touched) << c.name;
        EXPECT_EQ(state.workspaces[0].name, QStringLiteral("Listed name")) << c.name;
    }
}

// The opposite direction: the selected workspace is the source. Settings share its vault id and
// are updated, while the overview names another vault and must keep its text.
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
    // The date was set on the workspace only, so it can have reached the settings by no other way
    // than this copy.
    EXPECT_EQ(state.settings->deleting_at, QStringLiteral("2031-02-03"));
    EXPECT_EQ(state.overview->display_name, QStringLiteral("Untouched"));
    // Nothing selected: nothing changes.
    state.selected_workspace_id = QStringLiteral("gone");
    // A marker that differs from the workspace's name. If the unknown id still led to a copy,
    // "Kept" would turn back into "Listed name".
    state.settings->display_name = QStringLiteral("Kept");
    reconcile_vault_presentation_from_selected_workspace(state);
    EXPECT_EQ(state.settings->display_name, QStringLiteral("Kept"));
}

// The presentation fields of any of the three records, to compare them across types.
struct Presentation
{
    QString name;
    // Kept in a fixed order: current size, workspace current size, included size, offering. The
    // offering label is last, and the round-trip test reads it with last().
    QStringList labels;
    bool billing = false;
    bool pending_delete = false;
    QString deleting_at;
    bool intake = false;
    // The defaulted comparison covers each member, so a field added to this struct is compared at
    // once, provided that presentation_of fills it.
    friend bool operator==(const Presentation &, const Presentation &) = default;
};

// Works for the three record types because they use the same member names for these fields. Only
// the name differs (name or display_name), so the caller passes it in. The overage label is not
// part of the comparison.
template <typename Record>
Presentation presentation_of(const Record &r, const QString &name)
{
    return {name,
            {r.storage_current_size_label, r.storage_workspace_current_size_label,
             r.storage_included_size_label, r.storage_offering_label},
            r.storage_billing_details_visible, r.is_pending_delete, r.deleting_at, r.is_vault_intake};
}

Presentation of(const vault::VaultWorkspace &w) { return presentation_of(w, w.name); }
Presentation of(const vault::VaultOverview &o) { return presentation_of(o, o.display_name); }
Presentation of(const vault::VaultSettings &s) { return presentation_of(s, s.display_name); }

// Gives each label its own ending, so labels copied into the wrong slot are noticed: "Held" yields
// "Held a" to "Held d". The flags argument drives three booleans and the date together, and false
// leaves the date empty.
template <typename Record>
void fill(Record &r, QString &name, const QString &text, bool flags)
{
    // The name argument refers to a member of the same record, so this line writes into r. The
    // text must not be that same member, as the labels below are built from it after this
    // assignment.
    name = text;
    r.storage_current_size_label = text + QStringLiteral(" a");
    r.storage_workspace_current_size_label = text + QStringLiteral(" b");
    r.storage_included_size_label = text + QStringLiteral(" c");
    r.storage_offering_label = text + QStringLiteral(" d");
    r.storage_billing_details_visible = flags;
    r.is_pending_delete = flags;
    r.deleting_at = flags ? QStringLiteral("2032-04-05") : QString();
    r.is_vault_intake = flags;
}

// Starting point of the overview tests: workspace w1, the overview and the settings share vault v1
// but hold three different texts. Only the overview has its flags raised, so any copy from it
// shows in both the texts and the flags.
AgentVaultState held_state()
{
    AgentVaultState state;
    state.workspaces = {workspace(QStringLiteral("w0"), QStringLiteral("v0")),
                        workspace(QStringLiteral("w1"), QStringLiteral("v1"))};
    fill(state.workspaces[1], state.workspaces[1].name, QStringLiteral("Held"), false);
    state.selected_workspace_id = QStringLiteral("w1");
    vault::VaultOverview overview;
    overview.vault_id = QStringLiteral("v1");
    fill(overview, overview.display_name, QStringLiteral("Overview"), true);
    // A label outside the shared presentation fields, set so that a test can see that the
    // overview, as the source, keeps it.
    overview.storage_overage_size_label = QStringLiteral("overage");
    state.overview = overview;
    vault::VaultSettings settings;
    settings.vault_id = QStringLiteral("v1");
    fill(settings, settings.display_name, QStringLiteral("Settings"), false);
    state.settings = settings;
    return state;
}

// Each case bends the held state, runs the reconcile and compares with the state before it. The
// overview is the source; the selected workspace and the settings are the targets.
TEST(AgentVaultPresentation, TheOverviewReachesTheSelectedWorkspaceThenTheSettings)
{
    struct Case
    {
        const char *name;
        std::function<void(AgentVaultState &)> arrange;
        std::function<void(const AgentVaultState &before, const AgentVaultState &after)> check;
    };
    // Looks only at the two possible targets, the workspace at index 1 and the settings. The
    // overview is left out because it is what the cases copy from.
    const auto same_presentation = [](const AgentVaultState &a, const AgentVaultState &b) {
        EXPECT_EQ(of(a.workspaces[1]), of(b.workspaces[1]));
        EXPECT_EQ(of(*a.settings), of(*b.settings));
    };
    const Case cases[] = {
        {"both targets take the overview",
         [](AgentVaultState &) {},
         [](const AgentVaultState &, const AgentVaultState &after) {
             EXPECT_EQ(of(after.workspaces[1]), of(*after.overview));
             EXPECT_EQ(of(*after.settings), of(*after.overview));
             EXPECT_EQ(after.overview->storage_overage_size_label, QStringLiteral("overage"));
         }},
        {"all four labels blank keep labels and billing, copy the lifecycle",
         [](AgentVaultState &s) {
             // A space here and a tab below count as blank just like an empty string. Only when
             // the texts are tested after trimming does this case see four blank labels.
             s.overview->storage_current_size_label = QStringLiteral(" ");
             s.overview->storage_workspace_current_size_label.clear();
             s.overview->storage_included_size_label.clear();
             s.overview->storage_offering_label = QStringLiteral("\t");
         },
         [](const AgentVaultState &before, const AgentVaultState &after) {
             EXPECT_EQ(of(after.workspaces[1]).labels, of(before.workspaces[1]).labels);
             // The overview's billing flag is true, but with no label to go with it the flag is
             // not copied, so the two stay a pair. The delete and intake flags do not depend on
             // the labels and are copied anyway.
             EXPECT_FALSE(after.workspaces[1].storage_billing_details_visible);
             EXPECT_FALSE(after.settings->storage_billing_details_visible);
             EXPECT_TRUE(after.workspaces[1].is_pending_delete);
             EXPECT_EQ(after.settings->deleting_at, QStringLiteral("2032-04-05"));
             EXPECT_TRUE(after.settings->is_vault_intake);
         }},
        {"a blank name is not copied",
         [](AgentVaultState &s) { s.overview->display_name = QStringLiteral("   "); },
         [](const AgentVaultState &, const AgentVaultState &after) {
             EXPECT_EQ(after.workspaces[1].name, QStringLiteral("Held"));
             EXPECT_EQ(after.settings->display_name, QStringLiteral("Settings"));
         }},
        {"a name keeps its surrounding blanks",
         [](AgentVaultState &s) { s.overview->display_name = QStringLiteral(" Spaced "); },
         [](const AgentVaultState &, const AgentVaultState &after) {
             // Trimming only decides whether the name is blank. The value copied is the untrimmed
             // one, so " Spaced " arrives with both its spaces.
             EXPECT_EQ(after.workspaces[1].name, QStringLiteral(" Spaced "));
             EXPECT_EQ(after.settings->display_name, QStringLiteral(" Spaced "));
         }},
        {"a shared scope keeps the three names apart",
         [](AgentVaultState &s) { s.workspaces[1].is_shared_scope = true; },
         [](const AgentVaultState &, const AgentVaultState &after) {
             EXPECT_EQ(after.workspaces[1].name, QStringLiteral("Held"));
             // The shared scope of the workspace also protects the name in the settings, although
             // the settings have no such flag themselves. The labels and the intake flag still
             // pass.
             EXPECT_EQ(after.settings->display_name, QStringLiteral("Settings"));
             EXPECT_EQ(after.settings->storage_offering_label, QStringLiteral("Overview d"));
             EXPECT_TRUE(after.workspaces[1].is_vault_intake);
         }},
        {"a selected workspace of another vault changes nothing",
         [](AgentVaultState &s) { s.workspaces[1].vault_id = QStringLiteral("v9"); }, same_presentation},
        {"no selected workspace changes nothing",
         [](AgentVaultState &s) { s.selected_workspace_id = QStringLiteral("w7"); }, same_presentation},
        {"settings of another vault stay as they are",
         [](AgentVaultState &s) { s.settings->vault_id = QStringLiteral("v9"); },
         [](const AgentVaultState &before, const AgentVaultState &after) {
             // The vault of the settings is checked on its own, so a mismatch there does not hold
             // back the update of the workspace.
             EXPECT_EQ(of(after.workspaces[1]), of(*after.overview));
             EXPECT_EQ(of(*after.settings), of(*before.settings));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AgentVaultState state = held_state();
        c.arrange(state);
        // Built and arranged a second time in the same way, so it equals the state just before the
        // reconcile, including the change made by the case.
        AgentVaultState before = held_state();
        c.arrange(before);
        reconcile_vault_presentation_from_overview(state);
        c.check(before, state);
        EXPECT_EQ(state.workspaces[0].name, QStringLiteral("Listed name"));
    }
    AgentVaultState no_overview = held_state();
    // With no overview there is no source, so the call must return without reading the empty
    // optional and leave "Held" in place.
    no_overview.overview.reset();
    reconcile_vault_presentation_from_overview(no_overview);
    EXPECT_EQ(no_overview.workspaces[1].name, QStringLiteral("Held"));
}

// Held and fetched entries are paired by workspace id and must also agree on the vault id. The
// four held entries cover a moved vault, an absence, a shared scope and blank labels; the fetched
// w9 has no held partner.
TEST(AgentVaultPresentation, AFetchedListRefreshesKnownWorkspacesOnly)
{
    std::vector<vault::VaultWorkspace> held = {workspace(QStringLiteral("w1"), QStringLiteral("v1")),
                                               workspace(QStringLiteral("w2"), QStringLiteral("v2")),
                                               workspace(QStringLiteral("w3"), QStringLiteral("v3")),
                                               workspace(QStringLiteral("w4"), QStringLiteral("v4"))};
    held[2].is_shared_scope = true;
    held[3].storage_billing_details_visible = true;
    std::vector<vault::VaultWorkspace> fetched = {
        workspace(QStringLiteral("w1"), QStringLiteral("v1-moved")),
        workspace(QStringLiteral("w9"), QStringLiteral("v9")),
        workspace(QStringLiteral("w3"), QStringLiteral("v3")),
        workspace(QStringLiteral("w4"), QStringLiteral("v4")),
    };
    for (vault::VaultWorkspace &w : fetched) {
        // Runs over the whole list first; the lines after it then blank the labels of the last
        // entry only.
        fill(w, w.name, QStringLiteral("Fetched ") + w.workspace_id, true);
    }
    // Blank labels: the held figures and billing flag stay, the lifecycle still follows.
    fetched[3].storage_current_size_label.clear();
    fetched[3].storage_workspace_current_size_label.clear();
    fetched[3].storage_included_size_label = QStringLiteral(" ");
    fetched[3].storage_offering_label.clear();
    // The held billing flag is true and the fetched one false. Since the fetched labels are all
    // blank, true must survive, which shows that the flag moves only together with labels.
    fetched[3].storage_billing_details_visible = false;
    // A full copy taken before the merge, so that the two untouched entries can be compared as
    // whole records and not just by their presentation fields.
    const std::vector<vault::VaultWorkspace> before = held;

    merge_vault_workspace_presentation_metadata(held, fetched);

    ASSERT_EQ(held.size(), 4u) << "nothing added, nothing removed";
    EXPECT_EQ(held[0], before[0]) << "another vault id: left unmerged";
    EXPECT_EQ(held[1], before[1]) << "missing from the fetched list: kept";
    // This differs from the reconcile calls, where a shared scope keeps its name. Here source and
    // target describe the same workspace, so the name belongs to both.
    EXPECT_EQ(held[2].name, QStringLiteral("Fetched w3")) << "a shared scope takes the list's name";
    EXPECT_EQ(of(held[2]), of(fetched[2]));
    EXPECT_EQ(held[3].name, QStringLiteral("Fetched w4"));
    EXPECT_EQ(held[3].storage_current_size_label, QStringLiteral("1 GB"));
    EXPECT_TRUE(held[3].storage_billing_details_visible);
    EXPECT_TRUE(held[3].is_pending_delete && held[3].is_vault_intake);
    EXPECT_EQ(held[3].deleting_at, QStringLiteral("2032-04-05"));
}

// Chains the merge and the three reconciles, changing one source before each. The order matters:
// each step starts from the records the previous one left, and a change made in one of them must
// reach the other two.
TEST(AgentVaultPresentation, ARoundThroughTheFourLeavesTheThreeRecordsAgreeing)
{
    AgentVaultState state = held_state();
    std::vector<vault::VaultWorkspace> fetched = {state.workspaces[1]};
    fill(fetched[0], fetched[0].name, QStringLiteral("Renamed"), true);
    merge_vault_workspace_presentation_metadata(state.workspaces, fetched);
    // Spreads "Renamed" and the raised flags from the workspace to the overview and the settings,
    // which held their own texts until now.
    reconcile_vault_presentation_from_selected_workspace(state);
    // Takes the pending delete back in the overview alone, so the next call has to carry a false
    // flag over two true ones. Copying only raised flags would leave the workspace pending.
    state.overview->deleting_at.clear();
    state.overview->is_pending_delete = false;
    reconcile_vault_presentation_from_overview(state);
    state.settings->storage_offering_label = QStringLiteral("Bigger plan");
    reconcile_vault_presentation_from_settings(state);

    const Presentation workspace_view = of(state.workspaces[1]);
    EXPECT_EQ(workspace_view, of(*state.overview));
    EXPECT_EQ(workspace_view, of(*state.settings));
    EXPECT_EQ(workspace_view.name, QStringLiteral("Renamed"));
    EXPECT_EQ(workspace_view.labels.last(), QStringLiteral("Bigger plan"));
    EXPECT_FALSE(workspace_view.pending_delete);
}

// Complements the first clear test with the bundles not used there. It checks what is reset and
// also what must survive, since running work and threads outlast a clear.
TEST(AgentVaultRuntime, ClearStateReachesEveryBundleAndLeavesThreadsAndRunningWorkAlone)
{
    // The values are, in order, the number of lanes and the intervals in milliseconds of the
    // intake, queue and refresh timers, as the configuration test below spells out.
    AgentVaultRuntimeService runtime(AgentVaultRuntimeService::Configuration{2, 1000, 250, 1250});
    const auto intake = runtime.public_vault_intake_runtime_references();
    const auto refresh = runtime.presentation_refresh_runtime_references();
    const auto coordinator = runtime.transfer_coordinator_runtime_references();
    const auto provisioning = runtime.provisioning_runtime_references();
    const auto admission = runtime.transfer_admission_runtime_references();
    const auto queue = runtime.transfer_queue_ipc_runtime_references();
    const auto workspace_refs = runtime.workspace_runtime_references();
    const auto resources = runtime.runtime_thread_resources();
    // The bundles must lead to one and the same state object. A bundle with a copy of its own
    // would miss the clear and the changes made through the others.
    for (AgentVaultState *state : {intake.state, refresh.state, coordinator.state, provisioning.state,
                                   admission.admission.state, admission.verification_export.state,
                                   queue.state})
        EXPECT_EQ(state, &runtime.state());
    *intake.public_intake_poll_in_flight = true;
    *refresh.presentation_refresh_requested = true;
    *refresh.presentation_refresh_running = true;
    *refresh.presentation_refresh_started_at = 77;
    *refresh.presentation_refresh_workspace_id = QStringLiteral("w1");
    *refresh.workspace_metadata_retry_at = 99;
    *workspace_refs.side_refresh_sequence = 5;
    coordinator.transfer_key_cache->insert(QStringLiteral("t"), {});
    for (QTimer *timer : {intake.public_intake_poll_timer, coordinator.transfer_queue_timer,
                          refresh.presentation_refresh_timer})
        timer->start();
    // Two default transfers are enough to show that the list is emptied.
    runtime.state().transfers.resize(2);

    runtime.clear_state();

    for (const std::uint64_t *counter :
         {intake.public_intake_load_generation, intake.public_intake_upload_generation,
          intake.public_intake_verification_generation, refresh.presentation_refresh_generation,
          refresh.vault_state_epoch, refresh.workspace_metadata_revision, refresh.browser_revision,
          coordinator.worker_generation, provisioning.workspaces_generation,
          provisioning.action_generation})
        EXPECT_EQ(*counter, 1u);
    // The atomic mirror has to step together with the plain counter checked above, or a reader of
    // the mirror would still see the old generation.
    EXPECT_EQ(refresh.presentation_refresh_generation_mirror->load(), 1u);
    EXPECT_EQ(runtime.checkpoint_lifetime()->generation(), 1u);
    EXPECT_FALSE(*intake.public_intake_poll_in_flight);
    EXPECT_FALSE(*refresh.presentation_refresh_requested);
    EXPECT_TRUE(refresh.presentation_refresh_workspace_id->isEmpty());
    EXPECT_EQ(*refresh.workspace_metadata_retry_at, 0);
    EXPECT_TRUE(coordinator.transfer_key_cache->isEmpty());
    EXPECT_TRUE(runtime.state().transfers.empty());
    // The timers were started before the clear, so being inactive now means that the clear stopped
    // them.
    for (QTimer *timer : {intake.public_intake_poll_timer, coordinator.transfer_queue_timer,
                          refresh.presentation_refresh_timer})
        EXPECT_FALSE(timer->isActive());
    // What a running refresh, the side requests and the threads own is left to them.
    EXPECT_TRUE(*refresh.presentation_refresh_running);
    // The start time stays with the running flag above: both describe a refresh that has not ended
    // yet. The requested flag and the workspace id concern the next one and are reset.
    EXPECT_EQ(*refresh.presentation_refresh_started_at, 77);
    // A sequence number that went back to 0 would hand out numbers already given to earlier
    // requests, so it keeps counting from 5.
    EXPECT_EQ(*workspace_refs.side_refresh_sequence, 5u);
    EXPECT_EQ(coordinator.lane_pool, &resources.lane_pool);
    EXPECT_EQ(resources.lane_pool.capacity(), 2);
    EXPECT_EQ(resources.refresh_thread.objectName(), QStringLiteral("VaultTransferRefresh"));
    EXPECT_EQ(refresh.refresh_context, &resources.refresh_context);
}

// Lane counts and intervals below 1 are raised to 1, and larger values pass unchanged, 8 lanes
// included. The floor matters for the timers, since a QTimer with interval 0 fires on every pass
// of the event loop.
TEST(AgentVaultRuntime, ConfigurationGivesOneMillisecondTimersAtLeastAndTheLanesAsked)
{
    struct Case
    {
        AgentVaultRuntimeService::Configuration configuration;
        int lanes;
        int intake_ms;
        int queue_ms;
        int refresh_ms;
    };
    // The first two rows put a value below 1 in each of the four fields at least once: 0 and -3
    // lanes both give 1 lane, and an interval of 0 gives 1 ms.
    const Case cases[] = {
        {{0, 0, 1, 0}, 1, 1, 1, 1},
        {{-3, 1, 0, 1}, 1, 1, 1, 1},
        {{2, 2, 250, 1250}, 2, 2, 250, 1250},
        {{5, 1000, 250, 1250}, 5, 1000, 250, 1250},
        {{8, 1000, 250, 1250}, 8, 1000, 250, 1250},
    };
    for (const Case &c : cases) {
        AgentVaultRuntimeService runtime(c.configuration);
        const auto intake = runtime.public_vault_intake_runtime_references();
        const auto refresh = runtime.presentation_refresh_runtime_references();
        const auto coordinator = runtime.transfer_coordinator_runtime_references();
        EXPECT_EQ(coordinator.lane_pool->capacity(), c.lanes) << c.configuration.lane_count;
        EXPECT_EQ(intake.public_intake_poll_timer->interval(), c.intake_ms);
        EXPECT_EQ(coordinator.transfer_queue_timer->interval(), c.queue_ms);
        EXPECT_EQ(refresh.presentation_refresh_timer->interval(), c.refresh_ms);
        EXPECT_FALSE(intake.public_intake_poll_timer->isSingleShot());
        EXPECT_FALSE(coordinator.transfer_queue_timer->isSingleShot());
        // The refresh timer fires once per start, so a repeat needs a new start; the other two
        // keep firing until they are stopped.
        EXPECT_TRUE(refresh.presentation_refresh_timer->isSingleShot());
    }
}

// Joins the lists of the services and compares the result with the registry as one list.
// QStringList equality covers length and order, so a method that is missing, doubled or moved
// makes this fail; the lists must therefore be joined in the registry's order.
TEST(AgentVaultRouting, TheServicesAndStandInsCoverTheRegistryInItsOrder)
{
    QStringList covered;
    for (const QStringList *list :
         {&agent_vault_sync_ipc_methods(), static_cast<const QStringList *>(&AgentVaultWorkspaceService::ipc_methods()),
          static_cast<const QStringList *>(&AgentVaultPublicVaultIntakeService::ipc_methods()),
          static_cast<const QStringList *>(&AgentVaultLifecycleService::ipc_methods()),
          static_cast<const QStringList *>(&AgentVaultBrowserMutationService::ipc_methods()),
          static_cast<const QStringList *>(&AgentVaultAdminService::ipc_methods()),
          static_cast<const QStringList *>(&AgentVaultProvisioningService::ipc_methods()),
          static_cast<const QStringList *>(&AgentVaultTransferAdmissionService::ipc_methods()),
          static_cast<const QStringList *>(&AgentVaultVerificationExportService::ipc_methods())})
        covered.append(*list);
    EXPECT_EQ(covered, agent_vault_runtime_ipc_methods());
    EXPECT_EQ(AgentVaultWorkspaceService::ipc_methods().size(), 12);
}

// The answer is read right after the call, so the handler has to invoke the callback before it
// returns. It also has to echo the request id, by which the client matches the response.
TEST(AgentVaultRouting, AStandInAnswersItsSentenceAsAnError)
{
    QJsonObject answer;
    agent_vault_feature_unavailable_handler()(
        QJsonObject{{QStringLiteral("id"), QStringLiteral("r1")}, {QStringLiteral("method"), QStringLiteral("vault.queueFolderUpload")}},
        [&answer](QJsonObject response) { answer = std::move(response); });
    EXPECT_FALSE(answer.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(answer.value(QStringLiteral("id")).toString(), QStringLiteral("r1"));
    const QJsonObject error = answer.value(QStringLiteral("error")).toObject();
    EXPECT_EQ(error.value(QStringLiteral("code")).toString(), QStringLiteral("method_not_found"));
    EXPECT_EQ(error.value(QStringLiteral("message")).toString(),
              QStringLiteral("This Vault feature is not available in this version yet."));
    EXPECT_FALSE(error.value(QStringLiteral("retryable")).toBool());
}

// A folder may be built from its fallback name alone, whereas a file needs sealed metadata that
// opens. The second half of the test covers the two ways in which a file is refused.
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
    // The name is trimmed and then split at its last dot: "archive.tar.gz" gives "archive.tar" and
    // "gz". A leading dot starts no extension, so ".profile" stays whole, and a trailing dot gives
    // an empty one. An empty name becomes "Folder".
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
        // Filled beforehand so that the later isEmpty() check proves that a success clears an old
        // message.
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
    // The file has no sealed metadata, so the fallback name "a.txt" does not help and the call
    // returns no payload. The name output may be null, as it is here.
    EXPECT_FALSE(vault_mutation_support::build_entry_metadata_payload(
        file, QStringLiteral("a.txt"), vault::Key32{}, workspace, QString(), {}, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("Vault encrypted-file format is unsupported or malformed."));
    // Now the file claims sealed metadata, which gets it past the first refusal, but the content
    // cannot be opened. Only the presence of a message is checked, not its wording.
    file.has_encrypted_metadata = true;
    file.encrypted_metadata.ciphertext_b64 = QStringLiteral("AAAA");
    EXPECT_FALSE(vault_mutation_support::build_entry_metadata_payload(
        file, QStringLiteral("a.txt"), vault::Key32{}, workspace, QString(), {}, nullptr, &error));
    EXPECT_FALSE(error.isEmpty()) << "a sealed payload that does not open";
}

// Runs listings from empty to 4003 entries, with damage spread at fixed steps, so a failure at one
// entry must neither stop the others nor shift results to a neighbour.
TEST(AgentVaultMutationSupport, ListingsOfEverySizeOpenEachEntryAndLeaveTheDamagedOnesAlone)
{
    const vault::Key32 key = vault::generate_vault_file_key();
    const QString vault_id = QStringLiteral("vault-1");
    const QString parent = QStringLiteral("parent-1");
    // Sealed once and reused: what matters is which entries open, not their count of seals.
    const auto seal = [&](const QString &id, const QString &name) {
        // The seal takes in the key, the vault, the parent and the object id. An entry opens only
        // if it carries the same ids, which is why the browser and the entries below repeat them.
        const vault::VaultMetadataEncryptResult sealed = vault::encrypt_vault_object_metadata(
            key, vault::build_vault_metadata_payload(name, QStringLiteral("text/plain"), 0), vault_id, parent,
            QStringLiteral("file"), vault::VaultMetadataGeneration(1), vault::VaultMetadataSchemaVersion(1),
            vault::VaultObjectUuid(id), vault::VaultMetadataAead::v2);
        // An EXPECT and not an ASSERT, because ASSERT returns without a value and this lambda has
        // to return the metadata.
        EXPECT_TRUE(sealed.ok);
        return sealed.metadata;
    };
    for (const int count : {0, 1, 999, 2000, 4003}) {
        SCOPED_TRACE(count);
        vault::VaultBrowser browser;
        browser.vault_id = vault_id;
        for (int i = 0; i < count; ++i) {
            vault::VaultEntry entry;
            // Only eight different object ids are used, ending in 0 to 7 and padded to twelve
            // digits, so longer listings contain the same id many times and results must be kept
            // by position.
            entry.object_id = QStringLiteral("7d7f2c2e-0000-4000-8000-%1").arg(i % 8, 12, 10, QLatin1Char('0'));
            entry.parent_object_id = parent;
            entry.type = QStringLiteral("file");
            entry.name = QStringLiteral("service name");
            // Every fifth entry, from index 4 on, has no sealed metadata at all and has to keep
            // its service name.
            entry.has_encrypted_metadata = i % 5 != 4;
            if (entry.has_encrypted_metadata)
                entry.encrypted_metadata = seal(entry.object_id, QStringLiteral("file %1.txt").arg(i % 8));
            // Every seventh carries another entry's seal, which names another object.
            if (i % 7 == 3)
                entry.encrypted_metadata = seal(QStringLiteral("7d7f2c2e-1111-4000-8000-000000000000"), QStringLiteral("other"));
            browser.entries.push_back(entry);
        }
        vault_mutation_support::decrypt_browser_metadata(browser, key, {});
        int opened = 0;
        for (int i = 0; i < count; ++i) {
            const vault::VaultEntry &entry = browser.entries[static_cast<std::size_t>(i)];
            // The two kinds of damage repeat every 35 entries, and 24 of each 35 open. At index 3
            // the seal is foreign, at index 4 there is none, and index 24 meets both conditions.
            // For 2000 entries that makes 57 times 24 plus 3, or 1371.
            const bool opens = i % 5 != 4 && i % 7 != 3;
            // Stops at the first mismatch, as thousands of follow-up failures would hide the index
            // that matters.
            ASSERT_EQ(entry.metadata_decrypted, opens) << i;
            // An entry that does not open keeps its earlier name and an empty type hint, so
            // nothing half-read from a seal reaches the listing.
            EXPECT_EQ(entry.name, opens ? QStringLiteral("file %1.txt").arg(i % 8) : QStringLiteral("service name")) << i;
            EXPECT_EQ(entry.mime_hint, opens ? QStringLiteral("text/plain") : QString()) << i;
            opened += opens ? 1 : 0;
        }
        int expected = 0;
        for (int i = 0; i < count; ++i)
            expected += i % 5 != 4 && i % 7 != 3 ? 1 : 0;
        EXPECT_EQ(opened, expected);
    }
}

// An empty result has two meanings: with no message the text was blank and sets no limit, with a
// message it was refused. Callers have to look at the error to tell them apart.
TEST(AgentVaultMutationSupport, SizeTextsReadUnitsAndRefuseWhatIsNotAPositiveSize)
{
    struct Case
    {
        const char *text;
        std::optional<std::int64_t> bytes;
        const char *error;
    };
    // Commas are dropped, not read as decimal points: "1,000 kb" is 1000 times 1000, and "1,5 b"
    // is 15. The kb and GB units count in thousands, KiB and MiB in 1024s, so 1.5 MiB is 1572864.
    // "0.4 b" passes as positive although it comes to 0 whole bytes. 8589934592 GiB is 2 to the
    // power 63, one more than a signed 64-bit integer holds.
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
        // Each row starts with an old message, so rows that expect an empty error also prove that
        // it is cleared.
        QString error = QStringLiteral("stale");
        EXPECT_EQ(vault_mutation_support::parse_vault_size_text(QString::fromLatin1(c.text), &error), c.bytes) << c.text;
        EXPECT_EQ(error, QString::fromLatin1(c.error)) << c.text;
    }
}

// Valid params come first, to show how values are trimmed and bounded; the table after that covers
// the refusals and their order.
TEST(AgentVaultMutationSupport, IntakeSettingsComeFromTheParamsWithTheFirstRefusalReported)
{
    // Passed in and out: the code is not among the params, so this text is what satisfies
    // require_access_code, and it comes back trimmed.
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
    // A given value below 1 is raised to 1, so -5 becomes one day, while an absent value becomes
    // 30, as the call with empty params shows.
    EXPECT_EQ(settings.expire_after_days, 1);
    EXPECT_TRUE(settings.require_human_verification) << "absent means true";
    // The text is split at commas, semicolons and line breaks, the pieces are trimmed and blank
    // ones dropped, so ";;" followed by a line break adds no empty targets.
    EXPECT_EQ(settings.notify_targets,
              (std::vector<QString>{QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma")}));
    EXPECT_EQ(vault_mutation_support::build_vault_intake_settings({}, nullptr, &error, false).expire_after_days, 30);

    struct Case
    {
        QJsonObject params;
        bool configured;
        const char *error;
    };
    // The second row passes without a code because one is already configured. The last row has
    // three faults at once and reports the size, so the size is checked before the code and the
    // targets.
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
        // The error is not reset between rows. The second row expects none right after the first
        // has left one, so a success has to clear it.
        vault_mutation_support::build_vault_intake_settings(c.params, nullptr, &error, c.configured);
        EXPECT_EQ(error, QString::fromLatin1(c.error)) << c.error;
    }
}

// A name is reduced to its last part after a slash or backslash, and characters such as a colon, a
// question mark or a tab become underscores. That keeps a name from adding folders to the path or
// climbing out of it.
TEST(AgentVaultMutationSupport, SharePathsAreMadeOfSafeNames)
{
    struct Case
    {
        QString name;
        QString fallback;
        QString safe;
    };
    // 241 characters: 238 letters, a dot, a space and a "b". Cutting at 240 removes the "b" and
    // what follows, which leaves a dot and a space at the end. They must be stripped after the
    // cut, giving 238 letters.
    const QString long_name = QString(238, QLatin1Char('a')) + QStringLiteral(". b");
    // " .. " leaves nothing usable, so the fallback is taken, or the built-in name when the
    // fallback is empty too. The row with 300 letters shows the plain cut to 240.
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
    // The parent is trimmed and an empty name becomes "Object". With an empty parent, as in the
    // next check, no slash is put in front, so the result stays relative.
    EXPECT_EQ(vault_mutation_support::join_share_relative_path(QStringLiteral(" docs "), QString()),
              QStringLiteral("docs/Object"));
    EXPECT_EQ(vault_mutation_support::join_share_relative_path(QString(), QStringLiteral("x/y")), QStringLiteral("y"));
}

} // namespace vorlen::desktop::agent_detail::agent_vault_runtime_test
