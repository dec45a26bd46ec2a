#include "desktop_agent/vault/desktop_agent_vault_unavailable.h"

#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"

namespace vorlen::desktop::agent_detail {

namespace {

// The registry's vault list is every vault service's list concatenated; each stand-in takes
// its run of it, from its first method to the next service's first.
QStringList run_of(const QString &first, const QString &last)
{
    const QStringList &all = agent_vault_runtime_ipc_methods();
    const qsizetype from = all.indexOf(first);
    const qsizetype to = all.indexOf(last);
    return from < 0 || to < from ? QStringList() : all.mid(from, to - from + 1);
}

} // namespace

const QStringList &agent_vault_sync_ipc_methods()
{
    static const QStringList methods = run_of(QStringLiteral("vault.sync.enable"),
                                              QStringLiteral("vault.sync.refreshContext"));
    return methods;
}

} // namespace vorlen::desktop::agent_detail
