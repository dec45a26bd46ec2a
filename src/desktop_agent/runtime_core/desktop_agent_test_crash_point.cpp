/*
 * Ends the process at one named place in the code, chosen through an environment variable. Arming
 * parses and checks the variable once and publishes the result through an atomic flag; the calls
 * placed along the agent's work then compare their own name with the armed one and count the
 * matches. Arming has to come first, since arrivals before it are neither matched nor counted.
 */
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"

#include "core/desktop_diagnostics.h"
#include "core/logger.h"

#include <QByteArray>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <csignal>
#include <mutex>

namespace vorlen::desktop::agent_detail {

namespace {

// Arming accepts a name only if it stands in this list, while the call at the point itself does
// not consult it. A new point therefore has to be added here too, or it can never be armed.
const QStringList &known_points()
{
    static const QStringList points{
        QStringLiteral("cloud.cancel.saved"),
        QStringLiteral("cloud.checkpoint.journal_written"),
        QStringLiteral("cloud.checkpoint.payload_saved"),
        QStringLiteral("cloud.rebind.committed"),
        QStringLiteral("cloud.rebind.staged"),
        QStringLiteral("cloud.receive.completed"),
        QStringLiteral("cloud.receive.inventory_saved"),
        QStringLiteral("cloud.receive.partial_recorded"),
        QStringLiteral("cloud.receive.placed"),
        QStringLiteral("cloud.receive.receipt_saved"),
        QStringLiteral("cloud.receive.setup_saved"),
        QStringLiteral("cloud.revoke.pending_saved"),
        QStringLiteral("cloud.receive.segment_written"),
        QStringLiteral("cloud.send.admitted"),
        QStringLiteral("cloud.send.draft_saved"),
        QStringLiteral("cloud.send.seal_saved"),
        QStringLiteral("cloud.send.sealed"),
        QStringLiteral("cloud.send.segment_committed"),
        QStringLiteral("cloud.send.segment_stored"),
        QStringLiteral("relay.admission.saved"),
        QStringLiteral("relay.resume.row_saved"),
        QStringLiteral("relay.resume_token.secret_saved"),
        QStringLiteral("relay.terminal.saved"),
        QStringLiteral("relay.bundle_child.completed"),
        QStringLiteral("vault.admission.key_written"),
        QStringLiteral("vault.admission.saved"),
        QStringLiteral("vault.folder.records_saved"),
        QStringLiteral("vault.directory_download.saved"),
        QStringLiteral("vault.download.block_checkpointed"),
        QStringLiteral("vault.intake.prepared"),
        QStringLiteral("vault.intake.secret_written"),
        QStringLiteral("vault.download.ready_to_commit"),
        QStringLiteral("vault.queue.control_saved"),
        QStringLiteral("vault.remembered_password.saved"),
        QStringLiteral("vault.selection.saved"),
        QStringLiteral("vault.transfer.completed_received"),
        QStringLiteral("vault.transfer.completion_committed"),
        QStringLiteral("vault.transfer.completion_written"),
        QStringLiteral("vault.upload.finalize_saved"),
        QStringLiteral("vault.upload.progress_saved"),
        QStringLiteral("vault.upload.session_saved"),
        QStringLiteral("vault_sync.control.saved"),
        QStringLiteral("vault_sync.delete.accepted"),
        QStringLiteral("vault_sync.delete.intent_saved"),
        QStringLiteral("vault_sync.enable.saved"),
        QStringLiteral("vault_sync.immediate_trash.finished"),
        QStringLiteral("vault_sync.immediate_trash.queued"),
        QStringLiteral("vault_sync.pass.before_save"),
        QStringLiteral("vault_sync.queue.saved"),
        QStringLiteral("vault_sync.relocation.accepted"),
        QStringLiteral("vault_sync.remote_relocation.renamed"),
        QStringLiteral("vault_sync.replacement.preserved"),
        QStringLiteral("vault_sync.tree_trash.moved"),
    };
    return points;
}

std::once_flag armed_once;
// Written once under armed_once before any point can match; read lock-free afterwards.
QByteArray armed_point;
// "point@n" ends the agent at the n-th arrival; a bare name at the first.
std::int64_t armed_arrival = 1;
// Counts only arrivals at the armed point; calls with other names return before they reach it.
std::atomic<std::int64_t> arrivals{0};
// Guards the two plain variables above: the release store after writing them pairs with the
// acquire load in agent_test_crash_point, so a thread that sees true also sees the finished name
// and arrival.
std::atomic<bool> armed{false};

} // namespace

bool agent_test_crash_point_is_known(const QString &name)
{
    return known_points().contains(name);
}

void arm_agent_test_crash_point()
{
    // An early return from the lambda still uses up the once flag, so a value that is refused
    // leaves the seam unarmed for the life of the process.
    std::call_once(armed_once, [] {
        const QString value = qEnvironmentVariable("VF_TEST_CRASH_POINT").trimmed();
        // For "relay.terminal.saved@3" the sign is at index 20: the name is the first 20
        // characters and the arrival is 3. Without a sign the index is -1 and the whole value is
        // the name.
        const qsizetype at = value.indexOf(QLatin1Char('@'));
        const QString name = at < 0 ? value : value.left(at);
        std::int64_t arrival = 1;
        if (at >= 0) {
            bool ok = false;
            arrival = value.mid(at + 1).toLongLong(&ok);
            // An empty or non-numeric count, as in "name@", fails the conversion and arms nothing,
            // just like a count outside 1 to 1000000.
            if (!ok || arrival < 1 || arrival > 1000000)
                return;
        }
        if (!agent_test_crash_point_is_known(name))
            return;
        armed_point = name.toUtf8();
        armed_arrival = arrival;
        armed.store(true, std::memory_order_release);
        VF_LOG_WARNING("desktop_agent test_crash_point armed point={} arrival={}", name, arrival);
    });
}

void agent_test_crash_point(const char *point)
{
    if (!armed.load(std::memory_order_acquire) || armed_point != point)
        return;
    // fetch_add returns the old count, so with an arrival of 3 the third caller gets 2, and 2 + 1
    // matches. Each caller gets a different number, so only one thread goes on even when several
    // arrive together.
    if (arrivals.fetch_add(1, std::memory_order_acq_rel) + 1 != armed_arrival)
        return;
    // The log's writer thread may not have reached the last lines yet: a test reads the log of
    // the killed run up to this point (secrets in clear, which calls were made), so it is
    // written out first. Lines other threads log after this are dropped.
    Logger::Shutdown();
    // SIGKILL cannot be caught or blocked, so no destructor, exit handler or buffered write runs
    // after this.
    std::raise(SIGKILL);
}

} // namespace vorlen::desktop::agent_detail
