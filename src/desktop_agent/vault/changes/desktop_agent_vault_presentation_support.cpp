/*
 * Keeps the names, storage labels and deletion state of a vault the same in the three places that
 * hold them: the workspace record, the overview and the settings. The record types are reached
 * through one set of field pointers, and the reconcile functions differ only in which record is
 * the source. They work on the selected workspace and copy between records of the same vault id.
 * Blank texts for names and storage labels do not replace what is already shown.
 */
#include "desktop_agent/vault/changes/desktop_agent_vault_presentation_support.h"

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

// A source of blanks alone counts as missing and leaves the target as it is. Otherwise the text is
// copied untrimmed.
void merge_nonempty_vault_metadata_text(const QString &source, QString &target)
{
    if (source.trimmed().isEmpty())
        return;
    if (source != target)
        target = source;
}

// Read and write views of the shared fields, so one routine serves the three record types.
struct PresentationFields
{
    // The pointers lead into the record itself, so a view must not outlive it, and writing through
    // one changes the record.
    QString *name;
    QString *labels[4];
    bool *billing_visible;
    bool *pending_delete;
    QString *deleting_at;
    bool *vault_intake;
};

// The labels are merged by position, so the three overloads must list them in the same order; a
// swap in one of them would show one size under another's heading.
PresentationFields fields_of(vault::VaultWorkspace &w)
{
    return {&w.name,
            {&w.storage_current_size_label, &w.storage_workspace_current_size_label,
             &w.storage_included_size_label, &w.storage_offering_label},
            &w.storage_billing_details_visible, &w.is_pending_delete, &w.deleting_at,
            &w.is_vault_intake};
}

PresentationFields fields_of(vault::VaultOverview &o)
{
    return {&o.display_name,
            {&o.storage_current_size_label, &o.storage_workspace_current_size_label,
             &o.storage_included_size_label, &o.storage_offering_label},
            &o.storage_billing_details_visible, &o.is_pending_delete, &o.deleting_at,
            &o.is_vault_intake};
}

PresentationFields fields_of(vault::VaultSettings &s)
{
    return {&s.display_name,
            {&s.storage_current_size_label, &s.storage_workspace_current_size_label,
             &s.storage_included_size_label, &s.storage_offering_label},
            &s.storage_billing_details_visible, &s.is_pending_delete, &s.deleting_at,
            &s.is_vault_intake};
}

// Storage figures come as a set: all-blank labels mean the source did not carry them, so
// neither they nor the billing flag replace what the target shows.
void merge_storage(const PresentationFields &source, const PresentationFields &target)
{
    bool any_label = false;
    for (const QString *label : source.labels)
        any_label = any_label || !label->trimmed().isEmpty();
    if (!any_label)
        return;
    // With source labels "5 GB" and three blanks, the first is copied, the target keeps its other
    // three, and the billing flag is taken over.
    for (int i = 0; i < 4; ++i)
        merge_nonempty_vault_metadata_text(*source.labels[i], *target.labels[i]);
    *target.billing_visible = *source.billing_visible;
}

// Copies one record's shared fields over another's. The direction matters: the source is the
// record that was just refreshed.
void apply(const PresentationFields &source, const PresentationFields &target, bool shared_scope)
{
    // A shared folder shows its own name, never the vault's.
    if (!shared_scope)
        merge_nonempty_vault_metadata_text(*source.name, *target.name);
    // The deletion state and intake flag that follow are copied even when false or blank, unlike
    // the texts, so a deletion that was called off also disappears from the target.
    merge_storage(source, target);
    *target.pending_delete = *source.pending_delete;
    *target.deleting_at = *source.deleting_at;
    *target.vault_intake = *source.vault_intake;
}

// Returns a pointer into the state's own list, or null when the selected id is not in it. It is
// valid only until that list is changed.
vault::VaultWorkspace *selected(AgentVaultState &state)
{
    for (vault::VaultWorkspace &workspace : state.workspaces) {
        if (workspace.workspace_id == state.selected_workspace_id)
            return &workspace;
    }
    return nullptr;
}

} // namespace

// The settings are the source here. Nothing happens unless the selected workspace belongs to their
// vault, so settings left from another vault cannot rename it.
void reconcile_vault_presentation_from_settings(AgentVaultState &state)
{
    if (!state.settings)
        return;
    vault::VaultWorkspace *workspace = selected(state);
    if (!workspace || workspace->vault_id != state.settings->vault_id)
        return;
    const bool shared = workspace->is_shared_scope;
    apply(fields_of(*state.settings), fields_of(*workspace), shared);
    // The overview may be absent or belong to another vault; the workspace record has been updated
    // by then either way.
    if (!state.overview || state.overview->vault_id != state.settings->vault_id)
        return;
    apply(fields_of(*state.settings), fields_of(*state.overview), shared);
}

// The same steps with the overview as the source, called after a new overview has been stored in
// the state.
void reconcile_vault_presentation_from_overview(AgentVaultState &state)
{
    if (!state.overview)
        return;
    vault::VaultWorkspace *workspace = selected(state);
    if (!workspace || workspace->vault_id != state.overview->vault_id)
        return;
    const bool shared = workspace->is_shared_scope;
    apply(fields_of(*state.overview), fields_of(*workspace), shared);
    if (!state.settings || state.settings->vault_id != state.overview->vault_id)
        return;
    apply(fields_of(*state.overview), fields_of(*state.settings), shared);
}

// Updates held records in place from a fetched list. It adds, removes and reorders nothing: a held
// workspace missing from the list stays as it was, and a fetched one that is not held is ignored.
// Rights and scope are not copied.
void merge_vault_workspace_presentation_metadata(std::vector<vault::VaultWorkspace> &target,
                                                 const std::vector<vault::VaultWorkspace> &source)
{
    for (vault::VaultWorkspace &held : target) {
        const auto fetched = std::find_if(source.begin(), source.end(),
                                          [&held](const vault::VaultWorkspace &candidate) {
                                              // Both ids must match, so a record that now points
                                              // to another vault does not pass its sizes to the
                                              // held one.
                                              return candidate.workspace_id == held.workspace_id
                                                     && candidate.vault_id == held.vault_id;
                                          });
        if (fetched == source.end())
            continue;
        // The list's own name, shared scope or not: it is the name the list shows.
        merge_nonempty_vault_metadata_text(fetched->name, held.name);
        held.is_vault_intake = fetched->is_vault_intake;
        held.is_pending_delete = fetched->is_pending_delete;
        held.deleting_at = fetched->deleting_at;
        // The views are writable, so they look at a copy of the fetched entry.
        vault::VaultWorkspace from = *fetched;
        merge_storage(fields_of(from), fields_of(held));
    }
}

// Carries the workspace record's values on to the settings and overview, for use after the list
// has been merged. Each is updated on its own, so one missing or belonging to another vault does
// not hold back the other.
void reconcile_vault_presentation_from_selected_workspace(AgentVaultState &state)
{
    vault::VaultWorkspace *workspace = selected(state);
    if (!workspace)
        return;
    // In a shared scope the workspace's name is the folder's, so it must not replace the display
    // names of the vault.
    const bool shared = workspace->is_shared_scope;
    if (state.settings && state.settings->vault_id == workspace->vault_id)
        apply(fields_of(*workspace), fields_of(*state.settings), shared);
    if (state.overview && state.overview->vault_id == workspace->vault_id)
        apply(fields_of(*workspace), fields_of(*state.overview), shared);
}

} // namespace vorlen::desktop::agent_detail
