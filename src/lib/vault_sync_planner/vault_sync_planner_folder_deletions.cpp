#include "vault_sync_planner/vault_sync_planner_p.h"

namespace vorlen::desktop::vault_sync::planner {

void plan_folder_deletions(PlannerState &state)
{
    Q_UNUSED(state);
}

} // namespace vorlen::desktop::vault_sync::planner
