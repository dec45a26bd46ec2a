// Stand-ins for the vault-side apply stages until they land; removed with their merge. Each
// refuses, so nothing counts as applied.
#include "desktop_agent/vault_sync/vault_sync_worker_p.h"

#include <QCoreApplication>

namespace vorlen::desktop::vault_sync {

namespace {

VaultSyncPhaseExit apply_remote_pending_refusal(VaultSyncPass &pass)
{
    return pass.failed_result(QCoreApplication::translate(
        "QObject", "Vault Sync cannot change the Vault in this version yet."));
}

} // namespace

VaultSyncPhaseExit vault_sync_apply_create_remote_dir(VaultSyncPass &pass, VaultSyncApplyState &, const Action &)
{
    return apply_remote_pending_refusal(pass);
}

VaultSyncPhaseExit vault_sync_apply_remote_delete(VaultSyncPass &pass, VaultSyncApplyState &, const Action &)
{
    return apply_remote_pending_refusal(pass);
}

VaultSyncPhaseExit vault_sync_apply_remote_rename(VaultSyncPass &pass, VaultSyncApplyState &, const Action &)
{
    return apply_remote_pending_refusal(pass);
}

VaultSyncPhaseExit vault_sync_apply_remote_move(VaultSyncPass &pass, VaultSyncApplyState &, const Action &)
{
    return apply_remote_pending_refusal(pass);
}

} // namespace vorlen::desktop::vault_sync
