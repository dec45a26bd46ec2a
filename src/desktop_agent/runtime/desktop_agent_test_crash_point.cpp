#include "desktop_agent/runtime/desktop_agent_test_crash_point.h"

#include "core/desktop_diagnostics.h"

#include <QByteArray>
#include <QStringList>

#include <atomic>
#include <csignal>
#include <mutex>

namespace vorlen::desktop::agent_detail {

namespace {

const QStringList &known_points()
{
    static const QStringList points{
        QStringLiteral("cloud.checkpoint.journal_written"),
        QStringLiteral("cloud.checkpoint.payload_saved"),
        QStringLiteral("cloud.receive.placed"),
        QStringLiteral("cloud.receive.segment_written"),
        QStringLiteral("cloud.send.segment_committed"),
        QStringLiteral("cloud.send.segment_stored"),
        QStringLiteral("relay.admission.saved"),
        QStringLiteral("relay.resume.row_saved"),
        QStringLiteral("relay.resume_token.secret_saved"),
        QStringLiteral("relay.terminal.saved"),
        QStringLiteral("relay.bundle_child.completed"),
        QStringLiteral("vault.remembered_password.saved"),
        QStringLiteral("vault.selection.saved"),
    };
    return points;
}

std::once_flag armed_once;
// Written once under armed_once before any point can match; read lock-free afterwards.
QByteArray armed_point;
std::atomic<bool> armed{false};

} // namespace

bool agent_test_crash_point_is_known(const QString &name)
{
    return known_points().contains(name);
}

void arm_agent_test_crash_point()
{
    std::call_once(armed_once, [] {
        const QString name = qEnvironmentVariable("VF_TEST_CRASH_POINT").trimmed();
        if (!agent_test_crash_point_is_known(name))
            return;
        armed_point = name.toUtf8();
        armed.store(true, std::memory_order_release);
        VF_LOG_WARNING("desktop_agent test_crash_point armed point={}", name);
    });
}

void agent_test_crash_point(const char *point)
{
    if (!armed.load(std::memory_order_acquire) || armed_point != point)
        return;
    std::raise(SIGKILL);
}

} // namespace vorlen::desktop::agent_detail
