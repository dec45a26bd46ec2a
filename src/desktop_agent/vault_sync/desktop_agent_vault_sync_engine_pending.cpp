// Placeholders that keep the agent linking while the rest of the engine is written; each
// group goes when the file that defines it arrives.
#include "desktop_agent/vault_sync/desktop_agent_vault_sync_engine_service_p.h"

namespace vorlen::desktop::agent_detail {

} // namespace vorlen::desktop::agent_detail
