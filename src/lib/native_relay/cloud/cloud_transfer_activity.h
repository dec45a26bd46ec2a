#pragma once

#include "desktop_client/relay/relay_transport_event.h"
#include "desktop_client/relay/relay_types.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace vorlen::native {

namespace cloud_relay_transport_detail {

// The one steady clock of cloud activities and diagnostic clocks, in nanoseconds. Tests
// replace it; an empty function puts the real one back.
void set_steady_clock(std::function<std::int64_t()> clock);
[[nodiscard]] std::int64_t steady_now_ns();

} // namespace cloud_relay_transport_detail

// "vorlenfile.cloud.performance": performance records and file-worker lines, warning and up
// unless the logging rules enable its info level.
const QLoggingCategory &cloud_performance_log();
[[nodiscard]] bool cloud_performance_enabled();

// Times a stage only when the performance category was enabled at construction; otherwise it
// never reads the clock and answers 0.
class DiagnosticClock
{
public:
    DiagnosticClock();
    explicit DiagnosticClock(bool enabled);

    bool enabled() const { return enabled_; }
    bool running() const { return start_ns_ >= 0; }
    void restart();
    void stop() { start_ns_ = -1; }
    [[nodiscard]] qint64 elapsed() const;
    [[nodiscard]] std::int64_t elapsed_ns() const;

private:
    bool enabled_ = false;
    std::int64_t start_ns_ = -1;
};

// What one job or one segment record is doing; its first fields are the published ones.
struct CloudTransferActivity
{
    QString phase;
    qint64 elapsed_ms = 0;
    qint64 progress_idle_ms = 0;
    qint64 retry_after_ms = -1;
    QString reason;
    qint32 affected_files = 0;
    qint32 active_files = 0;
    std::int64_t since_ns = 0;

    void set(const QString &phase, qint64 retry_after_ms, const QString &reason);
    // With the time since it was set, and a retry delay counted down to 0.
    [[nodiscard]] desktop::relay::RelayTransferActivity published() const;
    // 2 for a waiting retry, 1 for an access renewal, else 0.
    [[nodiscard]] int priority() const;
};

// The record that best describes a job. A send (`own` null) shows nothing unless the lowest
// uncommitted segment has a record; a receive starts from its own activity. A waiting retry
// anywhere beats a renewal, which beats the lowest segment's phase; among equals, the lowest.
template <typename Records, typename ActivityOf>
const CloudTransferActivity *choose_cloud_activity(const Records &records, quint64 lowest,
                                                   const CloudTransferActivity *own,
                                                   ActivityOf activity_of)
{
    const CloudTransferActivity *candidate = own;
    const auto found = records.find(lowest);
    if (found != records.end())
        candidate = &activity_of(found->second);
    if (candidate == nullptr)
        return nullptr;
    for (const auto &entry : records) {
        const CloudTransferActivity &activity = activity_of(entry.second);
        if (activity.priority() > candidate->priority())
            candidate = &activity;
    }
    return candidate;
}

// What a performance record says about the job around its counters.
struct CloudPerformanceShape
{
    bool receive = false;
    quint64 file_ordinal = 0;
    bool background_upload = false;
    qint64 logical_size = 0;
    bool has_payload_budget = false;
    std::int32_t budget_payloads = 0;
    std::int64_t budget_payload_bytes = 0;
    std::uint64_t governor_memory_budget_bytes = 0;
    qint64 prefetch_limit = 0;
    qint64 durable_bytes = 0;
};

// The per-file, per-run performance record of a cloud job.
class CloudPerformanceReport
{
public:
    static constexpr double k_interim_interval_ms = 5000.0;
    static constexpr std::int64_t k_send_payload_budget_bytes = 536870912;

    CloudPerformanceReport();
    explicit CloudPerformanceReport(bool enabled);

    bool enabled() const { return enabled_; }
    // The accounting of one applied event: starts a run, follows progress, ends active time.
    void on_event(desktop::relay::RelayTransportEventType type, qint64 bytes,
                  qint64 committed_bytes, const CloudPerformanceShape &shape);
    // Pause and cancel end the active interval and write a final record.
    void stop_active();
    void add_stage(const char *key, double value);
    // The record when one is due (and writes its line when the category is on); none when the
    // run has not started or the last report is under 5 s of active time ago.
    std::optional<QJsonObject> report(const char *status, bool final,
                                      const CloudPerformanceShape &shape);

    quint64 run() const { return run_; }
    qint64 run_bytes() const { return run_bytes_; }
    const QJsonObject &stages() const { return stages_; }

    // The process-wide run counter; for tests.
    static std::atomic<quint64> &run_counter();

private:
    double active_ms() const;

    bool enabled_ = false;
    DiagnosticClock wall_clock_;
    DiagnosticClock active_clock_;
    std::int64_t active_ns_ = 0;
    qint64 run_start_bytes_ = 0;
    qint64 run_bytes_ = 0;
    qint64 reported_bytes_ = 0;
    double reported_active_ms_ = 0.0;
    quint64 run_ = 0;
    QJsonObject stages_;
};

// Counts the file workers of one direction while the performance category is on.
class CloudFileWorkerScope
{
public:
    explicit CloudFileWorkerScope(bool receive);
    ~CloudFileWorkerScope();
    CloudFileWorkerScope(const CloudFileWorkerScope &) = delete;
    CloudFileWorkerScope &operator=(const CloudFileWorkerScope &) = delete;

    void log(const char *status, unsigned count) const;

    static std::atomic<unsigned> &active_send_workers();
    static std::atomic<unsigned> &active_receive_workers();

private:
    bool receive_;
    std::atomic<unsigned> &counter_;
    bool enabled_;
};

} // namespace vorlen::native
