/*
 * Answers a local relocation with an empty phase exit, changing neither the pass nor the apply
 * state.
 */
#include "desktop_agent/vault_sync/vault_sync_worker_p.h"

namespace vorlen::desktop::vault_sync {

VaultSyncPhaseExit vault_sync_apply_remote_local_relocation(
    VaultSyncPass &pass, VaultSyncApplyState &apply, const Action &action)
{
    (void)pass;
    (void)apply;
    (void)action;
    return std::nullopt;
}

} // namespace vorlen::desktop::vault_sync
