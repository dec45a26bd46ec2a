#pragma once

#include <QStringList>

namespace vorlen::desktop::agent_detail {

// The methods of the vault services a later version brings, one list per service, in the
// order the router registers them. Until a service exists its methods get the refusal of
// agent_vault_feature_unavailable_handler().
const QStringList &agent_vault_sync_ipc_methods();

} // namespace vorlen::desktop::agent_detail
