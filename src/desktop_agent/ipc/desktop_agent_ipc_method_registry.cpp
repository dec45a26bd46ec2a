/*
 * Holds the IPC method names as one fixed list per feature and derives two lookup sets from them:
 * the full set, and a narrower one for names reserved to feature handlers. Each accessor builds
 * its container on the first call and returns a reference to that same object from then on; C++
 * runs the build once even when threads race for it. The sets are unions of the lists, so a name
 * added to a list reaches them without a second edit, and the choice of list decides whether it
 * enters the narrower set. A separate prefix test covers method families, whose names need not be
 * listed.
 */
#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"

namespace vorlen::desktop::agent_detail {

// The prefix of a name does not decide its list: "auth.cancel" stands here and not with the other
// "auth." names. This list feeds agent_ipc_methods() but not
// agent_ipc_async_dispatch_only_methods().
const QStringList &agent_core_ipc_methods()
{
    static const QStringList methods{
        QStringLiteral("agent.hello"),        QStringLiteral("agent.status"),
        QStringLiteral("agent.snapshot"),     QStringLiteral("agent.subscribe"),
        QStringLiteral("agent.shutdownForUpdate"), QStringLiteral("updates.check"),
        QStringLiteral("updates.download"),   QStringLiteral("updates.install"),
        QStringLiteral("updates.dismiss"),    QStringLiteral("auth.cancel"),
        QStringLiteral("teams.selectWorkspace"), QStringLiteral("teams.clearVaultAccessUnlock"),
    };
    return methods;
}

// Joined into the full set only. "auth.startSignIn" and "auth.beginSignIn" are separate entries
// because the sets compare whole names and know no aliases.
const QStringList &agent_auth_ipc_methods()
{
    static const QStringList methods{
        QStringLiteral("account.execute"),     QStringLiteral("auth.registerAccount"),
        QStringLiteral("auth.startSignIn"),    QStringLiteral("auth.beginSignIn"),
        QStringLiteral("auth.submitSignIn"),   QStringLiteral("auth.submitTotp"),
        QStringLiteral("auth.submitRecoveryCode"), QStringLiteral("auth.signOut"),
        QStringLiteral("auth.confirmRejected"),
    };
    return methods;
}

// Like the auth list, this one stays out of the dispatch-only set.
const QStringList &agent_cloud_transfer_ipc_methods()
{
    static const QStringList methods{
        QStringLiteral("cloudTransfers.options"), QStringLiteral("cloudTransfers.list"),
        QStringLiteral("cloudTransfers.get"),     QStringLiteral("cloudTransfers.rename"),
        QStringLiteral("cloudTransfers.revoke"),  QStringLiteral("cloudTransfers.extendExpiry"),
    };
    return methods;
}

// A single name is still kept as a list, so that union_of() can take its address like that of the
// longer ones.
const QStringList &agent_power_ipc_methods()
{
    static const QStringList methods{QStringLiteral("power.setPreventSleep")};
    return methods;
}

const QStringList &agent_transfer_resource_ipc_methods()
{
    static const QStringList methods{
        QStringLiteral("transfers.resources.setLimits"),
        QStringLiteral("transfers.resources.memoryObservation"),
    };
    return methods;
}

// These names enter both sets. "teams.selectWorkspace" and "teams.clearVaultAccessUnlock" are in
// the core list instead; moving them here would make them dispatch-only as well.
const QStringList &agent_teams_ipc_methods()
{
    static const QStringList methods{
        QStringLiteral("teams.refreshWorkspaces"), QStringLiteral("teams.refreshMembers"),
        QStringLiteral("teams.refreshVaultAccess"), QStringLiteral("teams.createTeam"),
        QStringLiteral("teams.saveTeamSettings"), QStringLiteral("teams.deleteTeam"),
        QStringLiteral("teams.leaveTeam"),        QStringLiteral("teams.inviteMember"),
        QStringLiteral("teams.updateMemberRole"), QStringLiteral("teams.removeMember"),
        QStringLiteral("teams.unlockVaultAccess"), QStringLiteral("teams.saveVaultAccess"),
        QStringLiteral("teams.removeVaultAccess"),
    };
    return methods;
}

// The "vault.sync." names are spelled out although the family prefix matches them too. The sets
// hold whole names, so a new one left out of this list would pass agent_ipc_method_in_family() and
// yet be absent from agent_ipc_methods().
const QStringList &agent_vault_runtime_ipc_methods()
{
    // Nine vault services, concatenated in this order: Vault Sync, workspace, public
    // intake, lifecycle, browser mutation, admin, provisioning, transfer admission and
    // verification export.
    static const QStringList methods{
        QStringLiteral("vault.sync.enable"),
        QStringLiteral("vault.sync.disable"),
        QStringLiteral("vault.sync.pause"),
        QStringLiteral("vault.sync.resume"),
        QStringLiteral("vault.sync.cancel"),
        QStringLiteral("vault.sync.now"),
        QStringLiteral("vault.sync.safetyApply"),
        QStringLiteral("vault.sync.safetyRevert"),
        QStringLiteral("vault.sync.trash.refresh"),
        QStringLiteral("vault.sync.trash.empty"),
        QStringLiteral("vault.sync.trash.restore"),
        QStringLiteral("vault.sync.settings.setPauseOnEmptyScan"),
        QStringLiteral("vault.sync.settings.setRestoreLocalDeletes"),
        QStringLiteral("vault.sync.trash.setRetentionDays"),
        QStringLiteral("vault.sync.trash.setAutoPrune"),
        QStringLiteral("vault.sync.refreshContext"),
        QStringLiteral("vault.refresh"),
        QStringLiteral("vault.refreshWorkspaces"),
        QStringLiteral("vault.selectWorkspace"),
        QStringLiteral("vault.browse"),
        QStringLiteral("vault.browseMoveDestination"),
        QStringLiteral("vault.loadIntakeSenderNote"),
        QStringLiteral("vault.search"),
        QStringLiteral("vault.refreshShareLinks"),
        QStringLiteral("vault.refreshSettings"),
        QStringLiteral("vault.refreshVaultIntakees"),
        QStringLiteral("vault.refreshActivity"),
        QStringLiteral("vault.prepareDeleteAction"),
        QStringLiteral("vault.loadPublicVaultIntake"),
        QStringLiteral("vault.queuePublicVaultIntakeUpload"),
        QStringLiteral("vault.reopenPublicVaultIntakeVerification"),
        QStringLiteral("vault.unlock"),
        QStringLiteral("vault.lock"),
        QStringLiteral("vault.createFolder"),
        QStringLiteral("vault.renameEntry"),
        QStringLiteral("vault.moveEntries"),
        QStringLiteral("vault.deleteEntries"),
        QStringLiteral("vault.restoreEntries"),
        QStringLiteral("vault.createShareLink"),
        QStringLiteral("vault.revokeShareLink"),
        QStringLiteral("vault.resolveShareLink"),
        QStringLiteral("vault.deleteActiveVault"),
        QStringLiteral("vault.restoreActiveVault"),
        QStringLiteral("vault.uploadBrandingLogo"),
        QStringLiteral("vault.removeBrandingLogo"),
        QStringLiteral("vault.saveSettings"),
        QStringLiteral("vault.createVault"),
        QStringLiteral("vault.queueUploadFile"),
        QStringLiteral("vault.queueFolderUpload"),
        QStringLiteral("vault.queueDownloadFile"),
        QStringLiteral("vault.queueSelectedDownloadDirectory"),
        QStringLiteral("vault.exportForVerification"),
        QStringLiteral("vault.cancelVerificationExport"),
    };
    return methods;
}

// The "relay." names are split: those that pause, resume or cancel a transfer are in
// agent_transfer_queue_ipc_methods(). Both lists feed the same two sets, so the split does not
// show there.
const QStringList &agent_relay_ipc_methods()
{
    static const QStringList methods{
        QStringLiteral("relay.beginSend"),           QStringLiteral("relay.beginReceive"),
        QStringLiteral("relay.beginBundleReceive"),  QStringLiteral("relay.retryBundleChild"),
        QStringLiteral("relay.fetchDownloadMetadata"), QStringLiteral("relay.refreshProductContext"),
        QStringLiteral("cloudLinks.list"),           QStringLiteral("cloudLinks.forget"),
    };
    return methods;
}

// "relay.pauseTransfer" and "transferQueue.pause" are distinct names, and a lookup of one does not
// find the other, so both have to be listed.
const QStringList &agent_transfer_queue_ipc_methods()
{
    static const QStringList methods{
        QStringLiteral("relay.pauseTransfer"),       QStringLiteral("relay.resumeTransfer"),
        QStringLiteral("relay.cancelTransfer"),      QStringLiteral("transferQueue.pause"),
        QStringLiteral("transferQueue.resume"),      QStringLiteral("transferQueue.cancel"),
        QStringLiteral("transferQueue.pauseBatch"),  QStringLiteral("transferQueue.resumeBatch"),
        QStringLiteral("transferQueue.cancelBatch"), QStringLiteral("transferQueue.clearCompleted"),
        QStringLiteral("transferQueue.clearFailed"),
    };
    return methods;
}

namespace {

// Takes pointers so that no list is copied into the initializer list. Each must be non-null, which
// the callers meet by passing addresses of function-local statics. The order of the lists is lost,
// and a name found in two of them is kept once.
QSet<QString> union_of(std::initializer_list<const QStringList *> lists)
{
    QSet<QString> methods;
    for (const QStringList *list : lists) {
        for (const QString &method : *list)
            methods.insert(method);
    }
    return methods;
}

} // namespace

// The trailing dot is part of the prefix: it takes in "vault.sync.foo" but not "vault.syncfoo".
const QStringList &agent_ipc_method_families()
{
    static const QStringList families{QStringLiteral("vault.sync.")};
    return families;
}

// Tests the spelling alone, with case, and does not ask whether the name is registered:
// "vault.sync.enable" and "vault.sync.foo" both give true. With no families the answer is false.
bool agent_ipc_method_in_family(const QString &method, const QStringList &families)
{
    for (const QString &family : families) {
        // The length test demands at least one character after the prefix. "vault.sync." itself
        // has 11 characters, so 11 > 11 fails, while "vault.sync.x" passes with 12. An empty
        // prefix would match every non-empty name.
        if (method.size() > family.size() && method.startsWith(family))
            return true;
    }
    return false;
}

// Calling the accessors makes sure that each list exists before its address is used. A new list
// has to be added here too, or lookups in this set will not find its names.
const QSet<QString> &agent_ipc_methods()
{
    static const QSet<QString> methods = union_of({
        &agent_core_ipc_methods(),
        &agent_auth_ipc_methods(),
        &agent_cloud_transfer_ipc_methods(),
        &agent_power_ipc_methods(),
        &agent_transfer_resource_ipc_methods(),
        &agent_teams_ipc_methods(),
        &agent_vault_runtime_ipc_methods(),
        &agent_relay_ipc_methods(),
        &agent_transfer_queue_ipc_methods(),
    });
    return methods;
}

// A subset of agent_ipc_methods(), because the lists joined here are joined there as well; a list
// added only here would break that. "auth.signOut", for example, is in the full set but not in
// this one.
const QSet<QString> &agent_ipc_async_dispatch_only_methods()
{
    static const QSet<QString> methods = union_of({
        &agent_power_ipc_methods(),
        &agent_transfer_resource_ipc_methods(),
        &agent_teams_ipc_methods(),
        &agent_vault_runtime_ipc_methods(),
        &agent_relay_ipc_methods(),
        &agent_transfer_queue_ipc_methods(),
    });
    return methods;
}

} // namespace vorlen::desktop::agent_detail
