#pragma once

#include "desktop_client/relay/relay_retry_policy.h"
#include "desktop_client/relay/relay_transfer_clock.h"
#include "desktop_client/relay/relay_transport_event.h"
#include "desktop_client/relay/relay_types.h"

#include <QString>
#include <QUrl>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vorlen::desktop::relay {

// Bytes per second over the last three seconds of cumulative byte counts.
struct RelayThroughputMeter
{
    struct Sample
    {
        qint64 time_ms = 0;
        qint64 bytes = 0;
    };

    std::deque<Sample> samples;
    double last_rate = -1;

    // Records at most one sample per 250 ms; −1 until the samples span a second. A gap above
    // three seconds, or a clock or count that went backwards, starts over.
    double sample(qint64 bytes, qint64 now_ms);
    void reset(qint64 bytes, qint64 now_ms);
};

// The one record of a relay transfer (a file sent or received, or a bundle child): its state
// machine, byte accounting, speed, user-safe error, retry decisions and the control generation
// that marks a transport's older work stale. Every public operation holds the transfer's own
// mutex for its whole duration and never calls out, so it is safe from any thread.
class RelayTransfer : public std::enable_shared_from_this<RelayTransfer>
{
public:
    RelayTransfer(QString id, StartRelaySendRequest request, RelayRetryPolicy policy,
        std::shared_ptr<RelayTransferClock> clock = {});
    RelayTransfer(QString id, StartRelayReceiveRequest request, RelayRetryPolicy policy,
        std::shared_ptr<RelayTransferClock> clock = {});

    RelayTransfer(const RelayTransfer &) = delete;
    RelayTransfer &operator=(const RelayTransfer &) = delete;

    [[nodiscard]] QString id() const;
    // The transfer's steady clock, in milliseconds (any origin).
    [[nodiscard]] qint64 clock_ms() const;
    // Logically read-only, but advances the speed meter.
    [[nodiscard]] RelayTransferSnapshot snapshot() const;
    [[nodiscard]] std::optional<RelayResumeMetadata> resume_metadata() const;
    [[nodiscard]] qint32 next_retry_delay_ms() const;
    // For a transport's own set-up retries.
    [[nodiscard]] RelayRetryDecision setup_retry_decision(int attempt, RelayErrorCategory category);
    [[nodiscard]] qint64 bundle_waiting_expires_at() const;
    void update_bundle_waiting_expiry(qint64 seconds);
    [[nodiscard]] quint64 control_generation() const;
    // Whether background preparation bound to `expected` may go on, and under which generation.
    [[nodiscard]] std::optional<quint64> preparation_generation(quint64 expected, bool restored) const;

    bool begin_preparing();
    bool restore_from_resume(const RelayResumeMetadata &metadata);
    // Applies the event whatever the generation; true when the reducer accepted it.
    bool apply_transport_event(const RelayTransportEvent &event);
    // Empty when the event belongs to an older generation and was dropped; otherwise what the
    // reducer said. `applied_generation` receives the generation the event was applied under.
    std::optional<bool> apply_transport_event_if_current(const RelayTransportEvent &event,
        quint64 generation, bool restored = false, quint64 *applied_generation = nullptr);
    bool pause();
    bool resume();
    bool cancel();

private:
    friend class RelayTransferTestAccess;

    RelayTransfer(QString id, RelayTransferDirection direction, RelayRetryPolicy policy,
        std::shared_ptr<RelayTransferClock> clock);

    bool transition_to(RelayTransferState target);
    bool control_move(RelayTransferState target);
    bool apply_transport_event_locked(const RelayTransportEvent &event);
    void set_failure(RelayErrorCategory category, const QString &message);
    void set_invalid_transition();
    void apply_retry_requested(const RelayTransportEvent &event, bool *result);
    void apply_resume_metadata(const RelayTransportEvent &event);
    void take_peer(const QString &kind, bool durable);
    [[nodiscard]] bool is_waiting_bundle_child() const;
    [[nodiscard]] RelayDiagnosticsSnapshot diagnostics_locked() const;
    [[nodiscard]] qint64 now_ms() const;

    mutable std::mutex mutex_;
    std::shared_ptr<RelayTransferClock> clock_;
    QString id_;
    StartRelaySendRequest send_request_;
    StartRelayReceiveRequest receive_request_;
    RelayRetryPolicy retry_policy_;
    RelayTransferDirection direction_ = RelayTransferDirection::send;
    RelayTransferState state_ = RelayTransferState::queued;
    qint64 bytes_total_ = 0;
    qint64 bytes_sent_ = 0;
    qint64 uploaded_bytes_ = 0;
    bool background_upload_ = false;
    bool finalizing_ = false;
    bool completion_confirmed_ = false;
    qint64 highest_bytes_sent_ = 0;
    qint64 highest_send_resume_offset_ = 0;
    qint64 counted_bytes_ = 0;
    mutable RelayThroughputMeter throughput_meter_;
    qint32 retry_count_ = 0;
    qint32 bundle_wait_retry_count_ = 0;
    quint64 control_generation_ = 0;
    bool receiver_started_ = false;
    qint32 next_retry_delay_ms_ = 0;
    RelayErrorCategory last_error_category_ = RelayErrorCategory::none;
    QString safe_error_message_;
    bool resume_eligible_ = false;
    std::optional<RelayResumeMetadata> resume_metadata_;
    RelayFileValidationStatus file_validation_status_ = RelayFileValidationStatus::valid;
    QUrl share_url_;
    qint64 share_expires_at_ = 0;
    QUrl transfer_url_;
    QString relay_vertical_;
    QString local_file_display_name_;
    QString local_path_;
    bool client_encrypted_ = false;
    QString plan_entitlement_;
    QString server_transfer_id_;
    QString peer_client_kind_;
    bool peer_durable_restart_resume_ = false;
    RelayTransferActivity activity_;
    qint64 activity_updated_at_ms_ = 0;
    qint64 last_progress_at_ms_ = 0;
};

} // namespace vorlen::desktop::relay
