#pragma once

// Seams of the session-cookie rotation for tests; never set in the programs.

#include <QString>

#include <functional>

namespace vorlen::desktop::agent_detail {

struct AgentCookieRotationHooksForTests
{
    // On the reporting thread, after a report got its number and before it is handed to the
    // runtime thread: a test can hold an older report while a newer one goes ahead.
    std::function<void(const QString &cookie)> report_numbered;
    // On the pool thread, as a queued write begins, before it looks whether it is the newest.
    std::function<void(const QString &cookie)> write_started;
    // On the pool thread, right before a write goes to the secure store.
    std::function<void(const QString &cookie)> store_write;
};

// Replaces every hook; an empty set removes them.
void set_cookie_rotation_hooks_for_tests(AgentCookieRotationHooksForTests hooks);

} // namespace vorlen::desktop::agent_detail
