/*
 * Measures cloud transfers and writes the results to one logging category. A replaceable monotonic
 * clock feeds the diagnostic clocks and the activity timestamps. Transport events drive the
 * performance report, which starts a run at the first transfer_started, gathers bytes, active time
 * and stage values, and turns them into JSON records. Worker scopes count the running file workers
 * for each direction. The clocks, reports and scopes take their enabled state at construction, so
 * a later change of the log level does not affect existing objects.
 */
#include "native_relay/cloud/cloud_transfer_activity.h"

#include <QJsonDocument>

#include <chrono>
#include <cmath>
#include <mutex>

// The default threshold is warning, so info output, and with it the measuring, stays off until
// logging rules enable it.
Q_LOGGING_CATEGORY(vf_cloud_performance, "vorlenfile.cloud.performance", QtWarningMsg)

namespace vorlen::native {

namespace cloud_relay_transport_detail {

namespace {

// Guards the replacement clock, which one thread may set while others read the time.
std::mutex clock_lock;
std::function<std::int64_t()> &clock_override()
{
    static std::function<std::int64_t()> clock;
    return clock;
}

} // namespace

// Passing an empty function brings back the real steady clock.
void set_steady_clock(std::function<std::int64_t()> clock)
{
    std::lock_guard guard(clock_lock);
    clock_override() = std::move(clock);
}

std::int64_t steady_now_ns()
{
    {
        // The lock is held while the replacement clock runs, so that function must not call
        // steady_now_ns or set_steady_clock itself, or it would deadlock.
        std::lock_guard guard(clock_lock);
        if (clock_override())
            return clock_override()();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace cloud_relay_transport_detail

using cloud_relay_transport_detail::steady_now_ns;
using desktop::relay::RelayTransportEventType;

const QLoggingCategory &cloud_performance_log()
{
    return vf_cloud_performance();
}

bool cloud_performance_enabled()
{
    return vf_cloud_performance().isInfoEnabled();
}

DiagnosticClock::DiagnosticClock()
    : DiagnosticClock(cloud_performance_enabled())
{
}

DiagnosticClock::DiagnosticClock(bool enabled)
    : enabled_(enabled)
{
}

// A disabled clock does not read the time, and its elapsed values stay 0.
void DiagnosticClock::restart()
{
    if (enabled_)
        start_ns_ = steady_now_ns();
}

std::int64_t DiagnosticClock::elapsed_ns() const
{
    if (!enabled_ || start_ns_ < 0)
        return 0;
    // A replacement clock may run backwards, so negative spans are cut to 0.
    return std::max<std::int64_t>(0, steady_now_ns() - start_ns_);
}

qint64 DiagnosticClock::elapsed() const
{
    return elapsed_ns() / 1000000;
}

// Resets every field first, so counts and idle time from the previous phase do not carry over. The
// arguments must not refer to this object's own phase or reason, because the reset would clear
// them before they are copied.
void CloudTransferActivity::set(const QString &phase_, qint64 retry_after_ms_, const QString &reason_)
{
    *this = CloudTransferActivity{};
    phase = phase_;
    retry_after_ms = retry_after_ms_;
    reason = reason_;
    since_ns = steady_now_ns();
}

desktop::relay::RelayTransferActivity CloudTransferActivity::published() const
{
    desktop::relay::RelayTransferActivity out;
    out.phase = phase;
    out.reason = reason;
    out.elapsed_ms = std::max<std::int64_t>(0, steady_now_ns() - since_ns) / 1000000;
    out.progress_idle_ms = progress_idle_ms;
    out.affected_files = affected_files;
    out.active_files = active_files;
    // A negative delay means there is no retry time and is passed on unchanged. Otherwise the
    // remaining wait is published: 5000 ms with 1200 elapsed gives 3800, and with 6000 elapsed it
    // gives 0.
    if (retry_after_ms < 0) {
        out.retry_after_ms = retry_after_ms;
    } else {
        const qint64 remaining = retry_after_ms - out.elapsed_ms;
        out.retry_after_ms = remaining < 1 ? 0 : remaining;
    }
    return out;
}

// A higher number is more pressing: waiting for a retry ranks above any renewal, and a renewal
// above all other phases.
int CloudTransferActivity::priority() const
{
    if (phase == QLatin1String("retry_wait"))
        return 2;
    if (phase.startsWith(QLatin1String("renewing_")))
        return 1;
    return 0;
}

CloudPerformanceReport::CloudPerformanceReport()
    : CloudPerformanceReport(cloud_performance_enabled())
{
}

CloudPerformanceReport::CloudPerformanceReport(bool enabled)
    : enabled_(enabled)
    , wall_clock_(enabled)
    , active_clock_(enabled)
{
}

// Shared by all reports in the process, so run numbers are not repeated between files. The first
// run is 1.
std::atomic<quint64> &CloudPerformanceReport::run_counter()
{
    static std::atomic<quint64> counter{0};
    return counter;
}

void CloudPerformanceReport::on_event(RelayTransportEventType type, qint64 bytes,
                                      qint64 committed_bytes, const CloudPerformanceShape &shape)
{
    if (!enabled_)
        return;
    switch (type) {
    case RelayTransportEventType::transfer_started:
        // Only the first start sets the run number and the byte baselines. The wall clock keeps
        // running after a failure, so a later start resumes active time within the same run.
        if (!(wall_clock_.enabled() && wall_clock_.running())) {
            wall_clock_.restart();
            run_ = run_counter().fetch_add(1) + 1;
            // Bytes committed before the run become its baseline, so a resumed transfer is not
            // credited with them.
            run_start_bytes_ = committed_bytes;
            run_bytes_ = committed_bytes;
            reported_bytes_ = committed_bytes;
        }
        if (active_clock_.enabled() && !active_clock_.running())
            active_clock_.restart();
        break;
    case RelayTransportEventType::progress:
    case RelayTransportEventType::upload_stored:
        // Progress may arrive out of order, and taking the maximum keeps the run's byte count from
        // falling.
        run_bytes_ = std::max(run_bytes_, bytes);
        (void)report("transferring", false, shape);
        break;
    case RelayTransportEventType::upload_finished:
        stop_active();
        (void)report("staged", true, shape);
        break;
    case RelayTransportEventType::failed:
        stop_active();
        (void)report("failed", true, shape);
        break;
    case RelayTransportEventType::completed:
        stop_active();
        (void)report("completed", true, shape);
        break;
    default:
        break;
    }
}

// The running span is added to the total before the clock stops, since stopping ends the
// measurement. Calling it again while stopped adds nothing.
void CloudPerformanceReport::stop_active()
{
    if (active_clock_.running()) {
        active_ns_ += active_clock_.elapsed_ns();
        active_clock_.stop();
    }
}

// Values under one key add up, so 12.5 and then 7.5 are reported as 20. Negative and non-finite
// values are dropped, as one NaN would spoil the sum for good.
void CloudPerformanceReport::add_stage(const char *key, double value)
{
    if (!enabled_ || !std::isfinite(value) || value < 0.0)
        return;
    const QString name = QString::fromLatin1(key);
    stages_.insert(name, stages_.value(name).toDouble(0.0) + value);
}

double CloudPerformanceReport::active_ms() const
{
    return double(active_ns_ + active_clock_.elapsed_ns()) / 1000000.0;
}

// Returns nothing when disabled, before a run has started, or when an interim report comes too
// early. Those early returns leave the interval baselines alone, so the next record covers the
// whole span.
std::optional<QJsonObject> CloudPerformanceReport::report(const char *status, bool final,
                                                          const CloudPerformanceShape &shape)
{
    if (!enabled_ || !wall_clock_.enabled() || !wall_clock_.running())
        return std::nullopt;
    const double active = active_ms();
    const double interval = active - reported_active_ms_;
    // The spacing is measured in active time, so pauses do not count towards it. A final report is
    // not held back.
    if (!final && interval < k_interim_interval_ms)
        return std::nullopt;

    const bool receive = shape.receive;
    const bool staged = shape.background_upload;
    const qint64 moved = std::max<qint64>(0, run_bytes_ - run_start_bytes_);
    // Starts from the stage values, so a stage that shares a name with a fixed field below is
    // overwritten.
    QJsonObject record = stages_;
    record.insert(QStringLiteral("run"), double(run_));
    record.insert(QStringLiteral("scope"), QStringLiteral("file"));
    record.insert(QStringLiteral("direction"), receive ? QStringLiteral("receive") : QStringLiteral("send"));
    record.insert(QStringLiteral("status"), QString::fromLatin1(status));
    record.insert(QStringLiteral("file_ordinal"), double(shape.file_ordinal));
    record.insert(staged ? QStringLiteral("staged_bytes") : QStringLiteral("confirmed_bytes"), double(moved));
    record.insert(staged ? QStringLiteral("total_staged_bytes") : QStringLiteral("total_confirmed_bytes"),
                  double(run_bytes_));
    record.insert(QStringLiteral("background_upload"), shape.background_upload);
    record.insert(QStringLiteral("total_bytes"), double(shape.logical_size));
    record.insert(QStringLiteral("upload_slots"), receive ? 0 : 16);
    record.insert(QStringLiteral("download_slots"), receive ? 16 : 0);
    qint64 prefetch = 0;
    if (receive)
        prefetch = shape.has_payload_budget
                       ? std::min<qint64>(shape.budget_payloads, shape.prefetch_limit)
                       : shape.prefetch_limit;
    record.insert(QStringLiteral("download_file_prefetch"), double(prefetch));
    if (shape.has_payload_budget) {
        record.insert(QStringLiteral("mobile_payload_envelope_bytes"), double(shape.budget_payload_bytes));
        // Replaces the fixed count of 16 inserted above, since insert overwrites an existing key.
        record.insert(QStringLiteral("upload_slots"), receive ? 0 : shape.budget_payloads);
    }
    record.insert(QStringLiteral("download_record_window"),
                  receive ? (shape.has_payload_budget ? shape.budget_payloads : 64) : 0);
    record.insert(QStringLiteral("download_durable_bytes"), receive ? double(shape.durable_bytes) : 0.0);
    double payload_budget = 0;
    if (shape.has_payload_budget)
        payload_budget = double(shape.budget_payload_bytes);
    else
        payload_budget = receive ? double(shape.governor_memory_budget_bytes)
                                 : double(k_send_payload_budget_bytes);
    record.insert(QStringLiteral("payload_budget_bytes"), payload_budget);
    if (shape.has_payload_budget)
        record.insert(QStringLiteral("managed_pipeline_budget_bytes"),
                      double(shape.governor_memory_budget_bytes));
    record.insert(QStringLiteral("verifier_slots"), receive ? 0 : -1);
    record.insert(QStringLiteral("elapsed_ms"), double(wall_clock_.elapsed()));
    record.insert(QStringLiteral("active_ms"), active);
    // Bytes times 0.008 over milliseconds gives megabits per second: 12500000 bytes in 1000 ms
    // make 100. Zero active time yields 0 and avoids the division.
    record.insert(QStringLiteral("average_mbps"), active > 0 ? double(moved) * 0.008 / active : 0.0);
    const qint64 since_report = std::max<qint64>(0, run_bytes_ - reported_bytes_);
    record.insert(QStringLiteral("interval_mbps"),
                  interval > 0 ? double(since_report) * 0.008 / interval : 0.0);

    // A report can be enabled by its constructor argument while the category is off. It then still
    // returns the record but logs nothing.
    if (cloud_performance_enabled())
        qCInfo(vf_cloud_performance).noquote().nospace()
            << "vorlenfile.cloud.performance "
            << QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
    reported_active_ms_ = active;
    reported_bytes_ = run_bytes_;
    return record;
}

std::atomic<unsigned> &CloudFileWorkerScope::active_send_workers()
{
    static std::atomic<unsigned> counter{0};
    return counter;
}

std::atomic<unsigned> &CloudFileWorkerScope::active_receive_workers()
{
    static std::atomic<unsigned> counter{0};
    return counter;
}

// The enabled state is kept for the object's lifetime, so the destructor lowers the counter
// exactly when the constructor raised it, even if the log level changes in between.
CloudFileWorkerScope::CloudFileWorkerScope(bool receive)
    : receive_(receive)
    , counter_(receive ? active_receive_workers() : active_send_workers())
    , enabled_(cloud_performance_enabled())
{
    if (enabled_)
        log("started", counter_.fetch_add(1) + 1);
}

CloudFileWorkerScope::~CloudFileWorkerScope()
{
    // fetch_sub returns the value before the change, so 1 is taken off to log the number of
    // workers still running.
    if (enabled_)
        log("stopped", counter_.fetch_sub(1) - 1);
}

void CloudFileWorkerScope::log(const char *status, unsigned count) const
{
    qCInfo(vf_cloud_performance).noquote().nospace()
        << "vorlenfile.cloud.file_workers status=" << status
        << " direction=" << (receive_ ? "receive" : "send") << " active_file_workers=" << count;
}

} // namespace vorlen::native
