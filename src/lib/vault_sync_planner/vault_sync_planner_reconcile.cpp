#include "vault_sync_planner/vault_sync_planner_p.h"

namespace vorlen::desktop::vault_sync::planner {

// Folders and local files are not reconciled yet: nothing is created, uploaded or saved.
void plan_folders(PlannerState &state)
{
    Q_UNUSED(state);
}

void plan_local_files(PlannerState &state)
{
    Q_UNUSED(state);
}

} // namespace vorlen::desktop::vault_sync::planner
