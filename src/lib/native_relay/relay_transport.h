/*
 * Declares a QObject transport that drives file sends over a WebSocket, and the state it keeps for
 * each. A transfer id maps to a shared UploadContext, while a set-up put off for later waits in a
 * second table as a PendingUploadSetup. The private steps pass the context along from set-up
 * through socket and control messages to the data pumps. Because blocking REST calls run a nested
 * event loop, delayed steps carry generation and attempt numbers that identify the try they belong
 * to, and BusyScope holds a nesting count on the transport.
 */
#pragma once

#include "desktop_client/relay/relay_client_config.h"
#include "desktop_client/relay/relay_http_records.h"
#include "desktop_client/relay/relay_transport.h"
#include "desktop_client/relay/relay_transport_event.h"
#include "desktop_client/relay/relay_types.h"
#include "native_relay/relay_source.h"
#include "native_relay/relay_transport_helpers.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

class QWebSocket;

namespace vorlen::desktop::relay {

namespace detail {
// The replay ring of an encrypted send never holds more than this, whatever is configured.
inline constexpr quint64 k_relay_encrypted_replay_ring_bytes = 33554432;
// A pump pass stops at this many pieces, at this many bytes sent, and while the socket holds
// more than the queue limit.
inline constexpr int k_relay_pump_pieces_per_pass = 8;
inline constexpr qint64 k_relay_pump_bytes_per_pass = 8388608;
// One less than 8388608: a queue of exactly 8388607 bytes still lets the pass go on, 8388608 stops
// it.
inline constexpr qint64 k_relay_socket_queue_limit = 8388607;
} // namespace detail

// The live relay transport: sends one file per transfer through the relay service's WebSocket
// while both sides are online. Everything runs on the thread that created it; every REST call
// blocks that thread in a local event loop, so every step after one re-checks what it holds.
class QWebSocketRelayTransport : public QObject, public RelayTransport
{
public:
    // Everything one send keeps between steps. It is passed around as a shared pointer and cannot
    // be copied, since two copies would both own the raw socket pointer.
    struct UploadContext
    {
        struct EncryptedReplayFrame
        {
            qint64 frame_index = 0;
            QByteArray bytes;
        };

        UploadContext() = default;
        UploadContext(const UploadContext &) = delete;
        UploadContext &operator=(const UploadContext &) = delete;
        // Defined out of line because QWebSocket is only forward-declared here, and deleting
        // `socket` needs its full definition.
        ~UploadContext();

        std::shared_ptr<RelayTransfer> transfer;
        StartRelaySendRequest request;
        RelayConnectionMetaResult connection;
        CreateRelaySessionResult session;
        RelayResumeMetadata restored_metadata;
        QWebSocket *socket = nullptr; // owned; see replace_socket
        std::unique_ptr<native::RelaySource> source;
        native::RelaySourceIdentity source_identity;
        QByteArray encryption_key;
        qint64 send_credit_bytes = 0;
        qint64 staked_offset = 0;
        qint64 socket_queued_bytes = 0;
        qint64 drained_bytes = 0;
        native::RelayPayloadTiming payload_timing;
        qint64 progress_event_count = 0;
        // Invalid until started, so elapsed() gives no meaningful value before the first start.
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
        // on_upload_progress_timeout receives a generation by value next to the context, which
        // lets a timeout armed for an earlier watchdog be told from the current one.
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
    };

    // A set-up postponed by defer_upload_setup. It holds the transfer and the full request, so the
    // set-up can start again without an UploadContext, and the failure fields keep the reason
    // given for the delay.
    struct PendingUploadSetup
    {
        std::shared_ptr<RelayTransfer> transfer;
        StartRelaySendRequest request;
        RelayErrorCategory failure_category = RelayErrorCategory::none;
        QString failure_message;
        bool retryable = true;
        // restart_pending_upload_setup takes a generation too, so a restart timed for a replaced
        // entry can be recognised: a call carrying 3 does not belong to an entry that holds 4.
        quint64 generation = 0;
        // A default QDeadlineTimer has already expired, so an entry counts as due until a deadline
        // is set.
        QDeadlineTimer due;
    };

    using Context = std::shared_ptr<UploadContext>;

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
    // Declaring this override hides the base class's other overloads of the same name; the
    // using-declaration below makes them callable on this type again.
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
        // value() returns a null pointer for an unknown id and adds no entry, so callers have to
        // test the result.
        return upload_contexts.value(id);
    }
    [[nodiscard]] bool has_pending_setup_for_tests(const QString &id) const
    {
        return pending_upload_setups.contains(id);
    }

private:
    friend struct BusyScope;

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
    // The generation and attempt travel with the delayed call, so that upload_attempt_is_current
    // can judge them when the delay ends. Without them, a reopening planned for an earlier socket
    // could not be told from one for the present socket.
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
    // A pump pass stops after 8 pieces or 8388608 bytes, so a larger file needs further passes to
    // be scheduled.
    void schedule_upload_pump(const Context &context);
    void pump_plain_file_bytes(const Context &context);
    void pump_encrypted_file_bytes(const Context &context);
    bool send_upload_bytes(const Context &context, const QByteArray &bytes);
    void update_drained_upload_progress(const Context &context);
    void arm_upload_progress_watchdog(const Context &context);
    // The weak reference and the QPointer keep an armed timeout from holding the context or the
    // socket alive. Either may be empty by the time it runs and has to be tested before use.
    void on_upload_progress_timeout(const std::weak_ptr<UploadContext> &weak,
        const QPointer<QWebSocket> &socket, qint32 generation, qint64 events, int timeout_ms);
    bool ensure_upload_source_open(const Context &context);
    void release_upload_read_lease(const Context &context, bool close_source);
    [[nodiscard]] bool source_fully_handed_over(const UploadContext &context) const;

    // Logging.
    [[nodiscard]] static QString server_fp(const UploadContext &context);

    // A count rather than a flag, because a nested event loop can start a second scope within the
    // first: the depth goes from 1 to 2, and the inner end leaves 1, so the transport still counts
    // as busy.
    qint32 busy_depth = 0;
    RelayClientConfig config;
    quint64 cookie_generation = 0;
    quint64 applied_cookie_generation = 0;
    // Removing an entry destroys the context only if nobody else holds it. Steps take the pointer
    // by const reference, so a caller that would pass the table's own element must copy it first
    // if the step may remove the entry.
    QHash<QString, Context> upload_contexts;
    QHash<QString, PendingUploadSetup> pending_upload_setups;
    quint64 pending_setup_generation = 0;
};

// Holds the transport's busy count for a scope, and lets go only while the transport exists.
struct BusyScope
{
    explicit BusyScope(QWebSocketRelayTransport *transport);
    ~BusyScope();
    // A copy would let go of the same count twice.
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;
    // Becomes null if the transport is destroyed inside the scope, which a nested event loop makes
    // possible; a raw pointer would then dangle in the destructor.
    QPointer<QWebSocketRelayTransport> transport;
};

void clear_coordination_direct_attempt(QWebSocketRelayTransport::UploadContext &context);

} // namespace vorlen::desktop::relay
