/*
 * Turns one snapshot of local, tracked and vault state into an ordered list of sync actions, and
 * holds the path, row and budget helpers the stages share. plan_sync first sets vault name
 * collisions aside, then plan_stages builds one PlannerState and hands it through the stages in a
 * fixed order. What an earlier stage records in that state decides what a later one leaves alone.
 * Transfers offered through the state draw on a single action budget, and those beyond it are
 * counted as deferred instead of entering the plan.
 */
#include "vault_sync_planner/vault_sync_planner.h"

#include "vault_sync_planner/vault_sync_planner_p.h"

#include <QDateTime>
#include <QDir>

#include <limits>

namespace vorlen::desktop::vault_sync {

namespace planner {

// Equal texts stay equal through trimming or normalising, so only differing ones pay for it.
static bool vault_sync_planner_same_trimmed(const QString &a, const QString &b)
{
    return a == b || a.trimmed() == b.trimmed();
}

static bool vault_sync_planner_same_normalized(const QString &a, const QString &b)
{
    return a == b || normalize_relative_path(a) == normalize_relative_path(b);
}

// updated_at takes no part, so a caller that has just stamped a row with the current time, as
// emit_roots does, still finds it equal and saves nothing. Numbers and flags come first, so a
// difference there ends the test before any text is trimmed or normalised.
bool tracking_items_equivalent(const VaultSyncTrackedRow &a, const DesktopVaultSyncItem &b)
{
    return a.local_size == b.local_size && a.local_last_modified_ms == b.local_last_modified_ms
        && a.local_missing_since_ms == b.local_missing_since_ms
        // A row saved before change times were kept learns the file's at the next pass.
        && a.local_change_stamp == b.local_change_stamp
        && a.object_version == b.object_version && a.metadata_generation == b.metadata_generation
        && a.deleted == b.deleted && a.conflict == b.conflict
        && a.local_fingerprint_equals(b.local_fingerprint)
        && a.local_native_identity_equals(b.local_native_identity)
        && vault_sync_planner_same_trimmed(a.sync_root_id(), b.sync_root_id)
        && vault_sync_planner_same_normalized(a.relative_path, b.relative_path)
        && ((a.relative_path == b.relative_path && a.local_relative_path() == b.local_relative_path)
            || tracked_local_relative_path(a) == tracked_local_relative_path(b))
        && vault_sync_planner_same_trimmed(a.object_id, b.object_id)
        && vault_sync_planner_same_trimmed(a.parent_object_id(), b.parent_object_id)
        && (a.object_kind() == b.object_kind
            || normalized_object_kind(a.object_kind()) == normalized_object_kind(b.object_kind));
}

bool item_is_file(const vault::VaultSyncItem &item)
{
    if (item.object_kind == QLatin1String("file")) {
        return true;
    }
    // Reached only by an inexact spelling: " File " still counts as a file, while an empty kind
    // does not.
    return item.object_kind.trimmed().toLower() == QLatin1String("file");
}

bool local_paths_equal(const QString &a, const QString &b, bool case_insensitive)
{
    if (a == b) {
        return true;
    }
    if (case_insensitive) {
        return folded_path(a) == folded_path(b);
    }
    return normalize_relative_path(a) == normalize_relative_path(b);
}

// Compares raw text, so both arguments must already be in the same form, normalised or folded. An
// empty base matches nothing; otherwise a blank path would cover the whole root.
static bool vault_sync_planner_same_or_below(const QString &path, const QString &base)
{
    if (path.isEmpty() || base.isEmpty()) {
        return false;
    }
    // The slash test keeps siblings apart: with base "docs", "docs/a" has a slash at index 4 and
    // matches, while "docs2" has '2' there and does not.
    return path == base
        || (path.size() > base.size() && path.startsWith(base) && path.at(base.size()) == u'/');
}

bool path_is_same_or_descendant(const QString &path, const QString &base)
{
    return vault_sync_planner_same_or_below(
        normalize_relative_path(path), normalize_relative_path(base));
}

bool local_path_is_same_or_descendant(
    const QString &path, const QString &base, bool case_insensitive)
{
    if (case_insensitive) {
        return vault_sync_planner_same_or_below(folded_path(path), folded_path(base));
    }
    return path_is_same_or_descendant(path, base);
}

int relative_path_depth(const QString &path)
{
    const QString normalized = normalize_relative_path(path);
    // "a/b/c" has two slashes and so depth 3; the root's empty path is 0, not 1.
    return normalized.isEmpty() ? 0 : int(normalized.count(u'/')) + 1;
}

// Puts "z" before "a/b", so a folder always precedes what lies inside it. topmost_roots relies on
// this: an enclosing root is already kept when its descendants are tested.
bool depth_then_path_before(const QString &a, const QString &b)
{
    const int depth_a = relative_path_depth(a);
    const int depth_b = relative_path_depth(b);
    if (depth_a != depth_b) {
        return depth_a < depth_b;
    }
    return a < b;
}

// Versions are compared for difference, not for order, so a lower vault version counts as a change
// too. A row with no parent stored is not held to differ for that alone.
static bool vault_sync_planner_identity_changed(const QString &object_id, const QString &parent_object_id,
    std::int32_t object_version, std::int32_t metadata_generation, const vault::VaultSyncItem &item)
{
    return object_id != item.object_id
        || (!parent_object_id.trimmed().isEmpty() && parent_object_id != item.parent_object_id)
        || object_version != item.object_version || metadata_generation != item.metadata_generation;
}

bool remote_identity_changed(const DesktopVaultSyncItem &tracking, const vault::VaultSyncItem &item)
{
    return vault_sync_planner_identity_changed(tracking.object_id, tracking.parent_object_id,
        tracking.object_version, tracking.metadata_generation, item);
}

bool remote_identity_changed(const VaultSyncTrackedRow &tracking, const vault::VaultSyncItem &item)
{
    return vault_sync_planner_identity_changed(tracking.object_id, tracking.parent_object_id(),
        tracking.object_version, tracking.metadata_generation, item);
}

// Takes over the vault's new version for a row whose object, path and parent are unchanged.
// metadata_generation is left as it was, so remote_identity_changed still reports a difference
// there.
void bind_same_path_revision(DesktopVaultSyncItem &tracking, const RemoteNode &remote)
{
    const vault::VaultSyncItem &item = remote.item;
    if (!tracking.deleted && !tracking.object_id.isEmpty() && tracking.object_id == item.object_id
        && !item.is_pending_delete && tracking.object_version != item.object_version
        && normalize_relative_path(tracking.relative_path) == remote.relative_path
        && tracking.parent_object_id == item.parent_object_id) {
        tracking.object_version = item.object_version;
    }
}

// QSet iterates in no dependable order; sorting lets equal inputs give equal plans.
QStringList sorted_members(const QSet<QString> &set)
{
    QStringList members(set.cbegin(), set.cend());
    std::sort(members.begin(), members.end());
    return members;
}

PlannerState::PlannerState(const PlanInput &planner_input)
    : input(planner_input)
    , sync_root_id(planner_input.sync_root_id.trimmed())
    , now_seconds(planner_input.now_seconds > 0 ? planner_input.now_seconds
                                                : QDateTime::currentSecsSinceEpoch())
{
    // Negative means no limit; the unsigned view folds every negative value onto the maximum.
    constexpr std::uint32_t no_limit = std::numeric_limits<std::int32_t>::max();
    const auto requested = static_cast<std::uint32_t>(planner_input.action_budget);
    // A requested 5 stays 5 and 0 stays 0, which admits no budgeted action; -1 reads as 4294967295
    // and becomes 2147483647.
    budget = requested < no_limit ? std::int32_t(requested) : std::int32_t(no_limit);
    // A refreshed row is nearly always its stored row with new numbers: it keeps only those.
    if (planner_input.tracking_saves_apart)
        plan.tracking_saves = VaultSyncRefreshedRows(planner_input.tracked_items);
}

// Without a supplied time this reads the clock at every call, so two calls may differ, whereas
// now_seconds is fixed once in the constructor.
std::int64_t PlannerState::now_ms() const
{
    return input.now_ms > 0 ? input.now_ms : QDateTime::currentMSecsSinceEpoch();
}

// Returns true only if the action entered the plan. With a budget of 2, a third upload is refused
// and counted in deferred_uploads; a refused action that is no transfer leaves no count, so its
// caller must act on the result.
bool PlannerState::emit_budgeted(const Action &action)
{
    // Set before the budget is checked, so even an upload that is refused makes downloads wait.
    if (action.kind == ActionKind::Upload) {
        upload_offered = true;
    }
    if (budgeted_count < budget) {
        ++budgeted_count;
        plan.actions.append(action);
        return true;
    }
    if (action.kind == ActionKind::Upload) {
        ++plan.deferred_uploads;
        if (input.keep_deferred_uploads) {
            // Held until the pass ends, for every file of a first sync: the files of one folder
            // come one after another and share its texts, and a path equal to the local one is
            // kept once.
            DeferredUpload deferred{action.relative_path, action.local_relative_path,
                action.parent_relative_path, action.parent_object_id};
            // The texts are already equal; assigning one to the other makes both strings share one
            // buffer and frees the duplicate.
            if (deferred.local_relative_path == deferred.relative_path) {
                deferred.local_relative_path = deferred.relative_path;
            }
            // Only the previous entry is compared, which keeps the cost constant however long the
            // list grows.
            if (!plan.deferred_upload_list.empty()) {
                const DeferredUpload &last = plan.deferred_upload_list.back();
                if (deferred.parent_relative_path == last.parent_relative_path) {
                    deferred.parent_relative_path = last.parent_relative_path;
                }
                if (deferred.parent_object_id == last.parent_object_id) {
                    deferred.parent_object_id = last.parent_object_id;
                }
            }
            plan.deferred_upload_list.push_back(std::move(deferred));
        }
    } else if (action.kind == ActionKind::Download) {
        ++plan.deferred_downloads;
    }
    return false;
}

bool PlannerState::downloads_wait() const
{
    return upload_offered || !input.transfer_queue_idle;
}

// A download is counted as deferred once at most: here when it must wait, or in emit_budgeted when
// the budget is spent.
bool PlannerState::offer_download(const Action &action)
{
    if (downloads_wait()) {
        ++plan.deferred_downloads;
        return false;
    }
    return emit_budgeted(action);
}

QString PlannerState::absolute_local_path(const QString &local_relative_path) const
{
    return QDir(input.local_root_path).filePath(local_relative_path);
}

// On a case-sensitive volume the key is the text exactly as passed, not normalised, so callers
// must build and look up keys from paths in the same form.
QString PlannerState::local_key(const QString &path) const
{
    return input.case_insensitive ? folded_path(path) : path;
}

// A match on either side is enough, so an item moved on one side only is still covered by the
// folder it left on the other.
bool PlannerState::covers(
    const QList<PathPair> &pairs, const QString &remote_path, const QString &local_path) const
{
    for (const PathPair &pair : pairs) {
        if (path_is_same_or_descendant(remote_path, pair.relative_path)
            || local_path_is_same_or_descendant(
                local_path, pair.local_relative_path, input.case_insensitive)) {
            return true;
        }
    }
    return false;
}

// The collected relocation and local deletion actions enter the plan after the folder passes
// and before any upload, so the vault already reflects them when transfers start.
static void vault_sync_planner_append_collected_actions(PlannerState &state)
{
    state.plan.actions.append(state.relocation_actions);
    state.plan.actions.append(state.local_deletion_actions);
}

} // namespace planner

Action skip_action(const QString &path, const QString &reason)
{
    Action action;
    action.kind = ActionKind::Skip;
    action.relative_path = normalize_relative_path(path);
    action.reason = reason;
    return action;
}

Plan plan_sync(const PlanInput &input)
{
    QList<Action> name_collisions;
    // Empty when there is nothing to replace; the caller's input is then planned directly.
    const std::optional<PlanInput> without_collisions
        = planner::without_vault_name_collisions(input, &name_collisions);
    Plan plan = planner::plan_stages(without_collisions ? *without_collisions : input);
    // Last, so the positions the tracking saves hold stay those of the actions before them.
    plan.actions.append(name_collisions);
    plan.vault_name_collisions = std::int32_t(name_collisions.size());
    return plan;
}

namespace planner {

// The order matters. plan_folder_deletions needs the indexes and fills the tombstone and
// deleted-root sets that later stages consult. plan_downloads must follow plan_local_files,
// because it reads the planned upload paths and holds downloads back once an upload has been
// offered.
Plan plan_stages(const PlanInput &input)
{
    planner::PlannerState state(input);
    planner::build_indexes(state);
    planner::build_aliases(state);
    planner::plan_folder_deletions(state);
    planner::plan_inbound_relocations(state);
    planner::detect_local_relocations(state);
    planner::emit_local_relocations(state);
    planner::plan_local_deletions(state);
    planner::release_remote_by_object_id(state);
    planner::plan_folders(state);
    planner::vault_sync_planner_append_collected_actions(state);
    planner::plan_local_files(state);
    planner::plan_downloads(state);
    planner::release_indexes(state);
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // plan would be copied.
    return std::move(state.plan);
}

} // namespace planner

} // namespace vorlen::desktop::vault_sync
