#include "vault_sync_planner/vault_sync_planner_p.h"

namespace vorlen::desktop::vault_sync::planner {

// Vault files are not downloaded yet, and files deleted in the vault are left in place.
void plan_downloads(PlannerState &state)
{
    Q_UNUSED(state);
}

} // namespace vorlen::desktop::vault_sync::planner
