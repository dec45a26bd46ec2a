#pragma once

#include "desktop_client/relay/relay_client_config.h"
#include "desktop_client/relay/relay_http_records.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_transport.h"
#include "desktop_client/relay/relay_transport_event.h"
#include "desktop_client/relay/relay_types.h"
#include "core/relay_allocator_tuning.h"
#include "crypto_hash/digest.h"
#include "native_relay/files/relay_commit_file_digest.h"
#include "native_relay/receive/relay_download_credit.h"
#include "native_relay/receive/relay_receive_cpu_queue.h"
#include "native_relay/receive/relay_receive_commit_hash.h"
#include "native_relay/receive/relay_receive_file_lane.h"
#include "native_relay/receive/relay_receive_staged_copy.h"
#include "native_relay/receive/relay_receive_socket.h"
#include "native_relay/send/relay_send_pipeline.h"
#include "native_relay/send/relay_source.h"
#include "native_relay/transport/relay_transport_helpers.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

class QWebSocket;

namespace vorlen::desktop::relay {

namespace detail {
// The replay ring of an encrypted send never holds more than this, whatever is configured.
inline constexpr quint64 k_relay_encrypted_replay_ring_bytes = 33554432;
// A pump pass stops at this many pieces, at this many bytes sent, and while the socket holds
// more than the queue limit.
inline constexpr int k_relay_pump_pieces_per_pass = 8;
inline constexpr qint64 k_relay_pump_bytes_per_pass = 8388608;
inline constexpr qint64 k_relay_socket_queue_limit = 8388607;
// A transfer that the governor has granted no memory for this long says so: a log line, and a
// visible waiting phase even while the governor has no valid memory sample.
inline constexpr qint64 k_relay_memory_wait_report_ms = 30000;
// The activity reason of that phase while the governor's memory sample is not valid.
inline constexpr auto k_relay_memory_unmeasured_reason = "memory_unmeasured";

// Since when a transfer has waited for the governor's memory, by the transfer's clock.
struct RelayMemoryWait
{
    qint64 since_ms = -1;
    bool reported = false;
};
} // namespace detail

// The live relay transport: sends one file per transfer through the relay service's WebSocket
// while both sides are online. Everything runs on the thread that created it; every REST call
// blocks that thread in a local event loop, so every step after one re-checks what it holds.
class QWebSocketRelayTransport : public QObject, public RelayTransport
{
public:
    struct UploadContext
    {
        struct EncryptedReplayFrame
        {
            qint64 frame_index = 0;
            std::shared_ptr<const native::RelaySendPacket> packet; // empty: sealed by the own pump
            QByteArray bytes;
        };

        // A socket taken out of service with the packets it still held, until its clean-up ran.
        struct UploadSocketRetirement
        {
            std::deque<std::shared_ptr<const native::RelaySendPacket>> packets;
            QWebSocket *socket = nullptr;
            bool done = false;
        };

        UploadContext() = default;
        UploadContext(const UploadContext &) = delete;
        UploadContext &operator=(const UploadContext &) = delete;
        ~UploadContext();

        std::shared_ptr<RelayTransfer> transfer;
        StartRelaySendRequest request;
        RelayConnectionMetaResult connection;
        CreateRelaySessionResult session;
        RelayResumeMetadata restored_metadata;
        QWebSocket *socket = nullptr; // owned; see replace_socket
        // The owning transport's busy count, for the socket's retirement.
        std::weak_ptr<const qint32> transport_busy;
        std::unique_ptr<native::RelaySource> source;
        native::RelaySourceIdentity source_identity;
        QByteArray encryption_key;
        qint64 send_credit_bytes = 0;
        qint64 staked_offset = 0;
        qint64 socket_queued_bytes = 0;
        qint64 drained_bytes = 0;
        native::RelayPayloadTiming payload_timing;
        qint64 progress_event_count = 0;
        QElapsedTimer last_progress;
        bool pump_running = false;
        qint64 encrypted_resume_frame_index = 0;
        qint64 encrypted_frame_count = 0;
        QString encryption_attempt_id;
        QString profile_tag;
        qint64 checkpoint_frame_index = 0;
        qint64 checkpoint_offset = 0;
        QString checkpoint_tag;
        std::deque<EncryptedReplayFrame> replay_frames;
        qint64 replay_bytes = 0;
        bool all_frames_checkpointed = false;
        qint32 redirect_count = 0;
        bool direct_attempt_active = false;
        QUrl direct_fallback_url;
        qint32 direct_fallback_delay_ms = 1000;
        qint32 progress_watchdog_generation = 0;
        bool stopped = false;
        bool pending_close_received = false;
        bool completed = false;
        bool restored = false;
        bool resume_socket = false;
        bool resume_message_sent = false;
        bool admission_requested = false;
        bool admission_granted = false;
        bool pump_scheduled = false;
        qint32 session_phase = 0;
        std::unique_ptr<QTimer> progress_watchdog;
        QUrl share_url;
        qint64 share_expires_at = 0;
        QUrl transfer_url;
        QString single_link_locator;
        QByteArray single_link_key;
        QString single_link_transfer_id;
        qint64 single_link_revision = 0;
        bool single_link_unconfirmed = false;
        bool single_link_publishing = false;
        quint64 socket_attempt = 0;
        QString direct_url_token;
        QString sealed_descriptor;
        // The shared send on the transfer governor.
        std::unique_ptr<native::RelaySendPipeline> send_pipeline;
        std::shared_ptr<native::TransferResourceOwner> resource_owner;
        std::shared_ptr<native::TransferMemoryReservation> memory_reservation;
        detail::RelayMemoryWait memory_wait;
        QMetaObject::Connection resources_connection;
        std::deque<std::shared_ptr<const native::RelaySendPacket>> shared_packets;
        std::shared_ptr<UploadSocketRetirement> shared_send_state;
        bool shared_stop_requested = false;
        bool shared_retirement_scheduled = false;
        bool shared_restart_pending = false;
        qint64 shared_restart_offset = 0;
        // Freed pages stay for the next messages from the first payload byte until this ends.
        std::shared_ptr<vorlen::desktop::RelayStreamAllocationScope> allocation_scope;
    };

    struct PendingUploadSetup
    {
        std::shared_ptr<RelayTransfer> transfer;
        StartRelaySendRequest request;
        RelayErrorCategory failure_category = RelayErrorCategory::none;
        QString failure_message;
        bool retryable = true;
        quint64 generation = 0;
        QDeadlineTimer due;
    };

    // One metadata-only look-up: no file, no resume state, no transfer; its callback runs once.
    struct MetadataContext
    {
        MetadataContext() = default;
        MetadataContext(const MetadataContext &) = delete;
        MetadataContext &operator=(const MetadataContext &) = delete;
        ~MetadataContext();

        QString id;
        QString download_link;
        RelayDownloadLink link;
        std::function<void(RelayDownloadMetadata)> callback;
        QWebSocket *socket = nullptr; // owned
        qint32 redirects = 0;
        bool finished = false;
    };

    // What every received message carries, so work of an older socket or control is dropped.
    struct DownloadPacketIdentity
    {
        QPointer<QWebSocket> socket;
        quint64 control_generation = 0;
        quint64 cpu_generation = 0;
        quint64 socket_generation = 0;
    };

    // The state of one receive. On the transport's own path bytes are decrypted inline and
    // written directly; on the shared governor they pass the receive queue and the file lane.
    struct DownloadContext
    {
        struct DeferredEvent
        {
            bool binary = false;
            QString text;
            QByteArray bytes;
            DownloadPacketIdentity identity;
            // Accounts for the held message on the governor while it waits.
            std::shared_ptr<native::TransferMemoryReservation> reservation;
        };

        DownloadContext() = default;
        DownloadContext(const DownloadContext &) = delete;
        DownloadContext &operator=(const DownloadContext &) = delete;
        ~DownloadContext();
        void reset_compatibility_receive();

        bool setup_pending = false;
        bool setup_deferred = false;
        bool resume_after_setup = false;
        qint32 setup_retry_count = 0;
        std::shared_ptr<RelayTransfer> transfer;
        StartRelayReceiveRequest request;
        RelayDownloadLink link;
        native::RelayReceiveSocket socket;
        std::unique_ptr<QFile> output_file;
        native::RelayReceiveCredit receive_credit;
        native::RelayPayloadTiming payload_timing;
        quint64 socket_attempts = 0;
        QJsonObject ready_descriptor;
        QJsonObject resume_descriptor;
        quint64 cpu_generation = 0;
        bool completion_retry_pending = false;
        std::unique_ptr<native::RelayCommitFileDigest> commit_digest;
        // The running SHA-256 of a verified receive's plaintext (commit mode 1), the leading
        // bytes it covers, and the prefix rebuild of a checkpoint.
        std::unique_ptr<crypto::Digest> compat_digest;
        qint64 compat_digest_bytes = 0;
        std::optional<qint64> compat_checkpoint_offset;
        QByteArray compat_carry;
        std::optional<native::RelayCommitFileIdentity> committed_identity;
        std::optional<native::RelayCommitFileIdentity> checkpoint_identity;
        bool checking_saved_reported = false;
        bool finalization_scheduled = false;
        quint64 finalization_token = 0;
        QByteArray commit_sha256;
        bool committed_recovery = false;
        bool commit_certified = false;
        bool commit_digest_ready = false;
        bool commit_digest_scheduled = false;
        quint64 commit_digest_generation = 0;
        QElapsedTimer phase_report_clock;
        QString partial_path;
        QByteArray carry_bytes;
        DownloadPacketIdentity carry_identity;
        std::deque<DeferredEvent> deferred_events;
        qint64 deferred_bytes = 0;
        qint64 durable_offset = 0;
        qint64 progress_ticks = 0;
        qint64 file_size = 0;
        qint64 next_frame_index = 0;
        bool fully_received = false;
        QString file_name;
        QString server_transfer_id;
        QUrl transfer_url;
        QString plan_entitlement;
        qint64 last_flush_offset = 0;
        qint64 persisted_resume_offset = -1;
        // What the last durable resume write stored: the same state is not written again.
        std::optional<RelayResumeMetadata> persisted_resume_metadata;
        qint32 direct_attempts = 0;
        bool direct_attempt_active = false;
        QUrl direct_fallback_url;
        qint32 direct_retry_after_ms = 1000;
        qint32 progress_watchdog_generation = 0;
        qint32 handshake_watchdog_generation = 0;
        bool finished = false;
        bool eof_received = false;
        bool socket_resume = false;
        bool resume_handshake_pending = false;
        bool ready_accepted = false;
        bool admission_requested = false;
        bool admission_granted = false;
        bool close_pending_retry = false;
        bool deferred_pump_scheduled = false;
        // A saved checkpoint whose staking point waits for the background gate to open.
        bool staking_point_owed = false;
        bool deferred_overflow = false;
        quint64 socket_generation = 0;
        std::unique_ptr<QTimer> progress_watchdog;
        std::unique_ptr<QTimer> handshake_watchdog;
        QString single_link_locator;
        QByteArray single_link_key;
        QString single_link_transfer_id;
        bool single_link_refreshed = false;
        bool single_link_refresh_used = false;

        // The governor path: frames decrypted on the governor's workers, written by the lane.
        std::unique_ptr<native::RelayReceiveCpuQueue> receive_cpu;
        std::unique_ptr<native::RelayReceiveFileLane> file_lane;
        bool lane_file_attached = false;
        std::optional<native::RelayStreamedWriteProof> lane_proof;
        bool finish_retry_scheduled = false;
        qint64 rewind_offset = 0;
        bool rewind_pending = false;
        quint64 cpu_control_generation = 0;
        quint64 cpu_pump_token = 0;
        bool cpu_pump_scheduled = false;
        bool cpu_pump_immediate = false;
        bool cpu_pump_running = false;
        bool close_pending_drain = false;
        bool close_drained = false;
        std::shared_ptr<native::TransferResourceOwner> resource_owner;
        detail::RelayMemoryWait memory_wait;
        // What the receive pipeline reports once per download.
        quint64 ready_requests = 0;
        quint64 ready_services = 0;
        quint64 ready_poll_services = 0;
        quint64 ready_promotions = 0;
        quint64 ready_cpu_during_io = 0;
        quint64 ready_notified_io_polls = 0;
        quint64 ready_early_observations = 0;
        native::RelayReceiveDelayStats delay_cpu_work_to_observe;
        native::RelayReceiveDelayStats delay_cpu_work_to_delivery;
        native::RelayReceiveDelayStats delay_cpu_delivery_to_observe;
        native::RelayReceiveDelayStats delay_io_work_to_delivery;
        native::RelayReceiveDelayStats delay_io_delivery_to_reconcile;
        quint64 gather_submissions = 0;
        quint64 gather_durable_batches = 0;
        quint64 gather_frames = 0;
        quint64 gather_max_frames = 0;
        quint64 gather_file_syncs = 0;
        quint64 gather_parent_syncs = 0;
        quint64 gather_write_ns = 0;
        quint64 gather_file_sync_ns = 0;
        quint64 gather_parent_sync_ns = 0;
        // From a batch's submission to its receipt, and from a receipt to the next submission.
        quint64 gather_in_flight_ns = 0;
        quint64 gather_between_ns = 0;
        long long gather_submitted_ns = 0;
        long long gather_receipt_ns = 0;
        bool ready_stats_logged = false;
        bool gather_stats_logged = false;
        // Every durable write the pump took: (start offset, end offset, frames), for tests and
        // the gather statistics.
        std::vector<std::tuple<qint64, qint64, qint64, qint64>> gather_log;
        // The governor path's digest of a finished or committed file, and its staged copy.
        std::unique_ptr<native::RelayReceiveCommitHash> shared_commit_hash;
        std::unique_ptr<native::RelayReceiveStagedCopy> staged_copy;
        bool staged_copy_started = false;
        bool staged_copy_winding_down = false;
        bool copy_pump_scheduled = false;
        bool copy_cleanup_reported = false;
        quint64 staged_copy_generation = 0;
        // Freed pages stay for the next messages from the first payload byte until this ends.
        std::shared_ptr<vorlen::desktop::RelayStreamAllocationScope> allocation_scope;
    };
    using Download = std::shared_ptr<DownloadContext>;

    // A stopped receive queue kept until its workers have let go of it.
    struct ReceiveCpuRetirement
    {
        QString transfer_id;
        std::unique_ptr<native::RelayReceiveCpuQueue> queue;
    };

    // A stopped digest kept until its last read has ended.
    struct CommitHashRetirement
    {
        QString transfer_id;
        std::unique_ptr<native::RelayReceiveCommitHash> hash;
    };

    using Context = std::shared_ptr<UploadContext>;

    // A transfer's first payload byte, sent or received: its payload timing starts, and freed
    // pages stay for its next messages until its context ends.
    template <typename Transfer>
    static void note_payload_started(Transfer &context, std::int64_t now_ns)
    {
        if (context.payload_timing.first_ns < 0)
            context.payload_timing.first_ns = now_ns;
        if (!context.allocation_scope)
            context.allocation_scope = std::make_shared<vorlen::desktop::RelayStreamAllocationScope>();
    }

    explicit QWebSocketRelayTransport(RelayClientConfig config, QObject *parent = nullptr);
    ~QWebSocketRelayTransport() override;

    void start_send(
        const std::shared_ptr<RelayTransfer> &transfer, const StartRelaySendRequest &request) override;
    void start_receive(const std::shared_ptr<RelayTransfer> &transfer,
        const StartRelayReceiveRequest &request) override;
    void restore_send(const std::shared_ptr<RelayTransfer> &transfer,
        const StartRelaySendRequest &request, const RelayResumeMetadata &metadata) override;
    void restore_receive(const std::shared_ptr<RelayTransfer> &transfer,
        const StartRelayReceiveRequest &request, const RelayResumeMetadata &metadata) override;
    void fetch_download_metadata(const StartRelayDownloadMetadataRequest &request,
        std::function<void(RelayDownloadMetadata)> callback) override;
    void cancel(const QString &id) override;
    void pause(const QString &id) override;
    void resume(const QString &id) override;
    void update_session_cookie(const QString &cookie) override;
    using RelayTransport::update_session_cookie;
    [[nodiscard]] bool is_quiescent(const QString &id) const override;

    // The configuration of a REST client about to be built; its cookie rotations count only
    // while no newer cookie was handed in or adopted.
    [[nodiscard]] RelayClientConfig make_http_client_config();
    [[nodiscard]] bool background_work_allowed() const;
    bool commit_resume_metadata(const QString &id, const RelayResumeMetadata &metadata);

    // For tests and diagnostics.
    [[nodiscard]] const RelayClientConfig &config_for_tests() const { return config; }
    [[nodiscard]] Context upload_context_for_tests(const QString &id) const
    {
        return upload_contexts.value(id);
    }
    [[nodiscard]] bool has_pending_setup_for_tests(const QString &id) const
    {
        return pending_upload_setups.contains(id);
    }
    [[nodiscard]] Download download_context_for_tests(const QString &id) const
    {
        return download_contexts.value(id);
    }
    // Takes the place of a commit digest's own step when set: a test paces a long digest.
    std::function<int(native::RelayCommitFileDigest &digest, const std::function<bool()> &keep_going)>
        commit_digest_step_for_tests;

private:
    friend struct BusyScope;
    friend class QWebSocketRelayTransportTestAccess;

    // Set-up.
    void handle_upload_setup_failure(const Context &context, RelayErrorCategory category,
        const QString &message, bool retryable);
    void defer_upload_setup(const std::shared_ptr<RelayTransfer> &transfer,
        const StartRelaySendRequest &request, int delay_ms, RelayErrorCategory category,
        const QString &message, bool retryable);
    void restart_pending_upload_setup(const QString &transfer_id, quint64 generation);
    void reconcile_cancelled_upload_session(const Context &context, int attempt);
    void emit_upload_resume_metadata(const Context &context, const QUrl &transfer_url);
    RelayResumeMetadata build_upload_resume_metadata(const Context &context, const QUrl &url) const;
    bool publish_single_link(const Context &context, quint64 control_generation, quint64 attempt);
    void resolve_upload_connection(const Context &context);
    void obtain_upload_session(const Context &context, const CreateRelaySessionRequest &request);
    bool prepare_single_link(const Context &context);
    void park_setup(const Context &context, int delay_ms);

    // Socket and control messages.
    [[nodiscard]] bool upload_attempt_is_current(
        const Context &context, quint64 control_generation, quint64 attempt) const;
    void schedule_upload_open(const Context &context, const QUrl &url, bool resume, int delay_ms,
        quint64 control_generation, quint64 attempt);
    void open_upload_socket(const Context &context, const QUrl &url, bool resume);
    bool acquire_upload_reconnect_admission(const Context &context, const QUrl &url, bool resume);
    void release_upload_reconnect_admission(const Context &context);
    void arm_upload_socket_watchdog(const Context &context, QWebSocket *socket);
    void send_upload_init(const Context &context, bool resume);
    void handle_text_message(const Context &context, const QString &text);
    void handle_resume_accepted(const Context &context, const RelayUploadServerMessage &message,
        quint64 generation, quint64 attempt);
    void handle_socket_closed(const Context &context);
    void fail_transfer(const Context &context, RelayErrorCategory category, const QString &message,
        std::optional<quint64> control_generation = std::nullopt);
    void finish_context(const Context &context);
    bool apply_peer_pending(const Context &context, quint64 generation);

    // Data pumps.
    void pump_file_bytes(const Context &context);
    void schedule_upload_pump(const Context &context);
    void pump_plain_file_bytes(const Context &context);
    void pump_encrypted_file_bytes(const Context &context);
    void pump_shared_file_bytes(const Context &context);
    enum class PacketSend { sent, refused, failed };
    PacketSend send_shared_packet(const Context &context,
        const std::shared_ptr<const native::RelaySendPacket> &packet, bool check_generations,
        quint64 control_generation, quint64 attempt);
    void keep_replay_packet(UploadContext &context,
        const std::shared_ptr<const native::RelaySendPacket> &packet) const;
    void stop_shared_send(const Context &context, bool clear_replay, bool retire_socket);
    bool drain_shared_send(const Context &context);
    void schedule_shared_send_retirement(const Context &context);
    void retire_shared_upload_socket(const Context &context);
    // Notes one more refusal of the transfer's memory; true once the wait has lasted
    // k_relay_memory_wait_report_ms, and then, the first time, logs why it waits.
    bool note_memory_wait(detail::RelayMemoryWait &wait, const RelayTransfer &transfer,
        const char *direction) const;
    // Ends a wait; one that was reported logs its end.
    void end_memory_wait(detail::RelayMemoryWait &wait, const RelayTransfer &transfer,
        const char *direction) const;
    // False while the send waits for transfer memory (it reopens by itself).
    bool admit_upload_memory(const Context &context, const QUrl &url, bool resume,
        quint64 control_generation, quint64 attempt);
    bool send_upload_bytes(const Context &context, const QByteArray &bytes);
    void update_drained_upload_progress(const Context &context);
    // Logs the attempt's payload timing once and tells the configuration's observer.
    void report_payload_timing(native::RelayPayloadTiming &timing, const QString &transfer_id,
        const QString &direction, quint64 attempt, bool payload_complete) const;
    void arm_upload_progress_watchdog(const Context &context);
    void on_upload_progress_timeout(const std::weak_ptr<UploadContext> &weak,
        const QPointer<QWebSocket> &socket, qint32 generation, qint64 events, int timeout_ms);
    bool ensure_upload_source_open(const Context &context);
    void release_upload_read_lease(const Context &context, bool close_source);
    [[nodiscard]] bool source_fully_handed_over(const UploadContext &context) const;

    // Receive side: link resolution and the metadata-only look-up.
    bool resolve_single_link(const QString &text, RelayDownloadLink *link, QString *transfer_id,
        RelayErrorCategory *category);
    void open_metadata_socket(const std::shared_ptr<MetadataContext> &context, const QUrl &url);
    void send_metadata_init(const std::shared_ptr<MetadataContext> &context);
    void handle_metadata_text_message(
        const std::shared_ptr<MetadataContext> &context, const QString &text);
    void handle_metadata_socket_closed(const std::shared_ptr<MetadataContext> &context);
    void finish_metadata_context(
        const std::shared_ptr<MetadataContext> &context, RelayDownloadMetadata metadata);

    // Receive side: start, restore and set-up.
    // Start and restore both take over a pending set-up's context, or make a fresh one.
    Download claim_download_setup(
        const std::shared_ptr<RelayTransfer> &transfer, const StartRelayReceiveRequest &request);
    // False once it has failed the download for what no receive may start with.
    bool download_setup_allowed(const Download &context, const StartRelayReceiveRequest &request);
    void defer_download_setup(const Download &context, int delay_ms, std::function<void()> again);
    bool retry_download_lookup(
        const Download &context, RelayErrorCategory category, std::function<void()> again);
    void finish_download_setup(const Download &context);
    QString ensure_download_partial_path(const Download &context);
    bool open_download_partial_file(const Download &context, bool reset, QString *error);
    [[nodiscard]] QString download_write_error(const Download &context, const QString &fallback) const;
    [[nodiscard]] bool download_control_is_current(const Download &context, quint64 generation) const;
    [[nodiscard]] bool download_packet_is_current(
        const Download &context, const DownloadPacketIdentity &identity) const;
    [[nodiscard]] static QWebSocket *live_download_socket(const DownloadContext &context);

    // Receive side: socket, control messages and intake.
    void schedule_download_open(const Download &context, const QUrl &url, bool resume, int delay_ms,
        quint64 generation, bool clear_refresh);
    void open_download_socket(const Download &context, const QUrl &url, bool resume);
    bool acquire_download_reconnect_admission(const Download &context, const QUrl &url, bool resume);
    void release_download_reconnect_admission(const Download &context);
    void arm_download_socket_watchdog(const Download &context, QWebSocket *socket);
    void send_download_init(const Download &context, bool resume);
    void handle_download_text_message(
        const Download &context, const QString &text, const DownloadPacketIdentity &identity);
    bool process_download_text_phase(const Download &context, const QString &text,
        const DownloadPacketIdentity &identity,
        const std::shared_ptr<native::TransferMemoryReservation> &reservation = {});
    bool send_receive_credit(const Download &context, QWebSocket *socket, quint64 control_generation,
        quint64 cpu_generation);
    bool configure_receive_credit(const Download &context, const QJsonObject &message,
        QWebSocket *socket, quint64 control_generation, quint64 cpu_generation);
    void handle_download_binary_message(
        const Download &context, const QByteArray &message, const DownloadPacketIdentity &identity);
    bool process_download_binary_data(const Download &context, const QByteArray &bytes,
        const DownloadPacketIdentity &identity, qint64 *consumed,
        const std::shared_ptr<native::TransferMemoryReservation> &reservation = {});
    bool enqueue_deferred_download_event(
        const Download &context, DownloadContext::DeferredEvent event);
    void process_deferred_download_events(const Download &context);
    void schedule_deferred_download_pump(const Download &context);
    bool ensure_receive_file(const Download &context, bool fresh, QString *error,
        std::shared_ptr<native::TransferMemoryReservation> reservation = {});
    std::shared_ptr<native::TransferMemoryReservation> reserve_plain_deferred_memory(
        const Download &context, quint64 bytes, quint64 minimum);

    // Receive side: the governor path's queue, pump and file lane.
    bool ensure_receive_cpu(const Download &context);
    void configure_receive_cpu(const Download &context, quint64 control_generation);
    void stop_receive_cpu(const Download &context);
    void schedule_receive_cpu_pump(const Download &context, bool urgent);
    void pump_receive_cpu(const Download &context);
    void schedule_receive_cpu_retirement();
    void install_receive_ready_callbacks(const Download &context, quint64 control_generation);
    bool drain_receive_file_epoch(const Download &context);
    bool rewind_receive_file(const Download &context, qint64 offset);
    bool close_receive_file(const Download &context);
    [[nodiscard]] static bool carry_holds_whole_frame(const DownloadContext &context);
    void schedule_shared_download_commit_digest(const Download &context, const QUrl &url, bool resume);
    void stop_shared_download_commit_digest(const Download &context);
    // Stops the shared digest and forgets any digest result, for a file about to be rewritten.
    void discard_download_commit_digest(const Download &context);
    void schedule_commit_hash_retirement();
    bool advance_receive_staged_copy(const Download &context, const QString &source, const QString &destination);
    void schedule_receive_copy_pump(const Download &context);
    void stop_receive_staged_copy(const Download &context);
    void report_receive_copy_cleanup(const Download &context);

    // Receive side: checkpoints, completion, close and watchdogs.
    bool flush_download_file(const Download &context, bool durable, const QString &text);
    std::optional<RelayResumeMetadata> persist_download_resume_metadata(const Download &context);
    // The service resumes a fixed-v1 receive at `offset` (frame `frame`), below the saved
    // checkpoint: the checkpoint goes back there before the file is cut; false once it failed.
    bool lower_saved_download_checkpoint(const Download &context, qint64 offset, qint64 frame);
    void emit_download_resume_metadata(const Download &context, bool force);
    // Whether an unforced checkpoint would be written now.
    static bool download_checkpoint_due(const DownloadContext &context);
    void send_download_staking_point(const Download &context, const RelayResumeMetadata &metadata);
    bool position_download_checkpoint(const Download &context, qint64 offset);
    bool write_or_compare_download_bytes(const Download &context, const QByteArray &bytes);
    bool prepare_committed_download_recovery(const Download &context);
    void maybe_complete_download(const Download &context);
    [[nodiscard]] bool verified_receive_eof(const Download &context) const;
    void schedule_receive_finalization(const Download &context);
    void schedule_download_commit_digest(const Download &context, const QUrl &url, bool resume);
    bool certify_committed_download(const Download &context);
    void acknowledge_committed_download(const Download &context);
    void close_download_socket_after_drain(const Download &context);
    void finish_download_context(const Download &context);
    void handle_download_socket_closed(const Download &context);
    void fail_download(const Download &context, RelayErrorCategory category, const QString &message,
        std::optional<quint64> control_generation = std::nullopt);
    void arm_download_progress_watchdog(const Download &context);
    void arm_download_resume_handshake_watchdog(const Download &context);
    void stop_download_resume_handshake_watchdog(const Download &context);

    // Logging.
    [[nodiscard]] static QString server_fp(const UploadContext &context);

    // How many of this transport's handlers run now; shared so that a retired socket can wait
    // for it after the transport is gone.
    std::shared_ptr<qint32> busy_depth = std::make_shared<qint32>(0);
    RelayClientConfig config;
    quint64 cookie_generation = 0;
    quint64 applied_cookie_generation = 0;
    QHash<QString, Context> upload_contexts;
    QHash<QString, PendingUploadSetup> pending_upload_setups;
    QHash<QString, std::shared_ptr<MetadataContext>> metadata_contexts;
    QHash<QString, Download> download_contexts;
    mutable std::vector<std::shared_ptr<native::RelayReceiveSocketState>> receive_socket_states;
    std::vector<ReceiveCpuRetirement> receive_cpu_retirements;
    bool receive_cpu_retirement_scheduled = false;
    std::vector<CommitHashRetirement> commit_hash_retirements;
    bool commit_hash_retirement_scheduled = false;
    quint64 pending_setup_generation = 0;
};

// Holds the transport's busy count for a scope.
struct BusyScope
{
    explicit BusyScope(QWebSocketRelayTransport *transport);
    ~BusyScope();
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;
    std::shared_ptr<qint32> depth;
};

// Takes a socket out of service: no signal of it reaches anyone any more, and it is deleted once
// no handler of its transport runs. A handler may wait in a local event loop while this socket's
// own signal is still below it on the stack; a deferred delete posted inside that loop would run
// there and pull the socket from under it.
void retire_relay_socket(QWebSocket *socket, const std::weak_ptr<const qint32> &transport_busy);

void clear_coordination_direct_attempt(QWebSocketRelayTransport::UploadContext &context);
void clear_coordination_direct_attempt(QWebSocketRelayTransport::DownloadContext &context);

} // namespace vorlen::desktop::relay
