#include "vault_sync_planner/vault_sync_planner_p.h"

namespace vorlen::desktop::vault_sync::planner {

// Vault-side moves and renames are not followed yet: nothing is planned for them.
void plan_inbound_relocations(PlannerState &state)
{
    Q_UNUSED(state);
}

} // namespace vorlen::desktop::vault_sync::planner
