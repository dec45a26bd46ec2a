#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

namespace vorlen::desktop::agent_detail {

// The twelve methods the control plane and the core IPC service answer themselves.
const QStringList &agent_core_ipc_methods();

// The method lists of the feature services, in the order the services publish them. They
// live here so the registry is complete before every service exists; each service's
// ipc_methods() returns its own list from here.
const QStringList &agent_auth_ipc_methods();
const QStringList &agent_cloud_transfer_ipc_methods();
const QStringList &agent_power_ipc_methods();
const QStringList &agent_transfer_resource_ipc_methods();
const QStringList &agent_teams_ipc_methods();
const QStringList &agent_vault_runtime_ipc_methods();
const QStringList &agent_relay_ipc_methods();
const QStringList &agent_transfer_queue_ipc_methods();

// Name prefixes whose unknown names the runtime path hands to the family's own service, which
// answers them in its words ("vault.sync.").
const QStringList &agent_ipc_method_families();
[[nodiscard]] bool agent_ipc_method_in_family(const QString &method, const QStringList &families);

// Every method the agent serves (114 names).
const QSet<QString> &agent_ipc_methods();
// The methods only a feature-router handler may serve (87 names).
const QSet<QString> &agent_ipc_async_dispatch_only_methods();

} // namespace vorlen::desktop::agent_detail
