#include "vault_sync_planner/vault_sync_planner_p.h"

namespace vorlen::desktop::vault_sync::planner {

bool PlannerState::path_is_claimed(const QString &remote_path, const QString &local_path) const
{
    const bool ci = input.case_insensitive;
    for (const InboundRemoteRelocationRoot &root : inbound_relocation_roots) {
        if (path_is_same_or_descendant(remote_path, root.source_relative_path)
            || local_path_is_same_or_descendant(local_path, root.source_local_relative_path, ci)) {
            return true;
        }
        // A replaced item's new place is free for the later stages to fill.
        if (root.outcome != InboundRelocationOutcome::Replaced
            && (path_is_same_or_descendant(remote_path, root.destination_relative_path)
                || local_path_is_same_or_descendant(local_path, root.destination_local_relative_path,
                                                    ci))) {
            return true;
        }
    }
    if (relocated_source_paths.contains(remote_path) || relocated_source_local_paths.contains(local_path)
        || relocated_destination_paths.contains(remote_path)
        || relocated_destination_local_paths.contains(local_path)
        || claimed_remote_paths.contains(remote_path) || claimed_local_paths.contains(local_path)) {
        return true;
    }
    if (inside_relocated_folder(remote_path, local_path)) {
        return true;
    }
    for (auto rejection = source_rejections.cbegin(); rejection != source_rejections.cend(); ++rejection) {
        const int source_position = rejection.key();
        if (unplaced_rejected_sources.contains(source_position) || source_position < 0
            || source_position >= relocation_sources.size()) {
            continue;
        }
        const RelocationSource &source = relocation_sources.at(source_position);
        if (!source.is_folder) {
            continue;
        }
        if (path_is_same_or_descendant(remote_path, source.relative_path)
            || local_path_is_same_or_descendant(local_path, source.local_relative_path, ci)) {
            return true;
        }
        const auto match = relocation_matches.constFind(source_position);
        if (match != relocation_matches.cend() && *match >= 0 && *match < relocation_destinations.size()) {
            const RelocationDestination &destination = relocation_destinations.at(*match);
            if (path_is_same_or_descendant(remote_path, destination.relative_path)
                || local_path_is_same_or_descendant(local_path, destination.local_relative_path, ci)) {
                return true;
            }
        }
    }
    return false;
}

void plan_local_deletions(PlannerState &state)
{
    Q_UNUSED(state);
}

} // namespace vorlen::desktop::vault_sync::planner
