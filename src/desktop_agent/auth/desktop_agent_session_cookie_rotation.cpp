#include "desktop_agent/auth/desktop_agent_session_cookie_rotation.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/secure_store/secure_store.h"

namespace vorlen::desktop::agent_detail {

void perform_rotated_cookie_write(AgentSessionCookieRotationCoordinator &coordinator,
                                  const AgentRotatedCookieWrite &write)
{
    const std::lock_guard<std::mutex> lock(coordinator.persistence_mutex);
    if (coordinator.persistence_epoch.load() != write.epoch
        || coordinator.latest_persistence_sequence.load() != write.sequence)
        return;
    const std::unique_ptr<SecureStore> store =
        make_platform_secure_store(write.secure_store_service, write.secure_store_timeout_ms);
    if (!store) {
        VF_LOG_WARNING("desktop_agent {} rotated_cookie_persist_failed error=no_secure_store",
                       write.scope);
        return;
    }
    QString error;
    if (!store->write_text(write.secure_store_key, write.session_cookie, &error))
        VF_LOG_WARNING("desktop_agent {} rotated_cookie_persist_failed error={}", write.scope,
                       error);
}

} // namespace vorlen::desktop::agent_detail
