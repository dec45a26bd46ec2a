#pragma once

#include <QString>

// The kill seam of the crash tests. When VF_TEST_CRASH_POINT names one of the known points at
// start ("point@n": at its n-th arrival), the agent kills itself with SIGKILL when it reaches that
// point, after writing out the lines its log still holds; nothing else changes. It can only end
// this process at a place where a crash must already lose nothing.
namespace vorlen::desktop::agent_detail {

// Reads the variable once; an armed point is logged at warning. Later calls change nothing.
void arm_agent_test_crash_point();
// The armed point for `point`, else nothing. Safe on any thread.
void agent_test_crash_point(const char *point);
// Whether `name` is a point the seam knows.
[[nodiscard]] bool agent_test_crash_point_is_known(const QString &name);

} // namespace vorlen::desktop::agent_detail
