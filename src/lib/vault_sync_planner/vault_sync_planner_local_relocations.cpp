#include "vault_sync_planner/vault_sync_planner_p.h"

namespace vorlen::desktop::vault_sync::planner {

// Local moves and renames are not replayed yet: nothing is matched or emitted.
void detect_local_relocations(PlannerState &state)
{
    Q_UNUSED(state);
}

void emit_local_relocations(PlannerState &state)
{
    Q_UNUSED(state);
}

bool PlannerState::inside_relocated_folder(const QString &remote_path, const QString &local_path) const
{
    for (const RelocatedFolderRoot &root : relocated_folder_roots) {
        if (path_is_same_or_descendant(remote_path, root.source_relative_path)
            || path_is_same_or_descendant(remote_path, root.destination_relative_path)
            || local_path_is_same_or_descendant(local_path, root.source_local_relative_path,
                                                input.case_insensitive)
            || local_path_is_same_or_descendant(local_path, root.destination_local_relative_path,
                                                input.case_insensitive)) {
            return true;
        }
    }
    return false;
}

} // namespace vorlen::desktop::vault_sync::planner
