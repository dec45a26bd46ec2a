/*
 * Carries out queued secure-store writes of rotated session cookies and lets tests observe or hold
 * back the steps. A write fires its start hook first, then takes the coordinator's persistence
 * mutex and compares its epoch and sequence with the coordinator's values before it opens a store.
 * The hooks are one process-wide set behind a mutex of their own.
 */
#include "desktop_agent/auth/desktop_agent_session_cookie_rotation.h"
#include "desktop_agent/auth/desktop_agent_session_cookie_rotation_testing.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/secure_store/secure_store.h"

namespace vorlen::desktop::agent_detail {

namespace {

std::mutex hooks_mutex;
AgentCookieRotationHooksForTests hooks;

void run_hook(std::function<void(const QString &)> AgentCookieRotationHooksForTests::*member,
              const QString &cookie)
{
    // Copied under the lock but called after its release, so a hook that blocks, or that installs
    // other hooks, does not stall or deadlock threads waiting for the mutex.
    std::function<void(const QString &)> hook;
    {
        const std::lock_guard<std::mutex> lock(hooks_mutex);
        hook = hooks.*member;
    }
    if (hook)
        hook(cookie);
}

} // namespace

void set_cookie_rotation_hooks_for_tests(AgentCookieRotationHooksForTests replacement)
{
    const std::lock_guard<std::mutex> lock(hooks_mutex);
    hooks = std::move(replacement);
}

void cookie_rotation_report_numbered(const QString &cookie)
{
    run_hook(&AgentCookieRotationHooksForTests::report_numbered, cookie);
}

void perform_rotated_cookie_write(AgentSessionCookieRotationCoordinator &coordinator,
                                  const AgentRotatedCookieWrite &write)
{
    run_hook(&AgentCookieRotationHooksForTests::write_started, write.session_cookie);
    const std::lock_guard<std::mutex> lock(coordinator.persistence_mutex);
    // Both numbers must match: a write with sequence 4 ends here once the latest is 5, and a
    // changed epoch ends it whatever its sequence.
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
    run_hook(&AgentCookieRotationHooksForTests::store_write, write.session_cookie);
    QString error;
    if (!store->write_text(write.secure_store_key, write.session_cookie, &error))
        VF_LOG_WARNING("desktop_agent {} rotated_cookie_persist_failed error={}", write.scope,
                       error);
}

} // namespace vorlen::desktop::agent_detail
