#pragma once

// Private state of LocalRpcServer, shared by its implementation files only.

#include "desktop_ipc/desktop_ipc_auth.h"
#include "desktop_ipc/desktop_ipc_crypto.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "desktop_ipc/desktop_ipc_peer_lock_file.h"
#include "desktop_ipc/desktop_ipc_server.h"

#include "core/native_process_memory.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonValue>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace vorlen::desktop::ipc {

// Places for sockets through the channel handshake; those still in it have places of their own
// and a deadline, so idle connections can never take an authenticated client's place.
inline constexpr int kMaxAdmittedSockets = 64;
inline constexpr int kMaxHandshakingSockets = 16;
inline constexpr int kHandshakeDeadlineMs = 5000;
inline constexpr std::int64_t kDroppedSocketLogIntervalUs = 10000000;
inline constexpr int kSocketReadBufferBytes = 262144;
inline constexpr int kMaxPendingDedicatedRequests = 256;

// Inbound.
inline constexpr std::int64_t kReadBudgetBytes = 262144;
inline constexpr int kFrameBudget = 16;
inline constexpr std::int64_t kReadTimeBudgetNs = 2000000;
inline constexpr std::uint32_t kInlineDecryptLimit = 65536;
inline constexpr int kDecodeSlots = 2;
inline constexpr int kDecodeDeadlineMs = 1000;

// Outbound.
inline constexpr std::int64_t kSmallReservation = 65536;
inline constexpr std::int64_t kLargeReservation = 16777252;
inline constexpr std::int64_t kSmallEstimateBytes = 65024;
inline constexpr std::int64_t kSmallEstimateValues = 1024;
inline constexpr int kSmallEstimateDepth = 16;
inline constexpr std::int64_t kPriorityLaneBudget = 1048576;
inline constexpr std::int64_t kRegularLaneBudget = 16 * kLargeReservation;
inline constexpr int kItemLimit = 32;
inline constexpr int kPlainEventLimit = 16;
inline constexpr int kAcknowledgementIdLimit = 10752;
inline constexpr std::int64_t kAcknowledgementBacklog = 196608;
inline constexpr int kBacklogTimerMs = 500;
inline constexpr std::int64_t kRegularBacklog = 16777251;
inline constexpr std::int64_t kWriteBacklogLimit = 16777252;
inline constexpr std::int64_t kAcknowledgementPreencodeBudget = 65024;
inline constexpr std::int64_t kPreencodeBudget = 16776704;
inline constexpr int kPreencodeDepth = 64;
inline constexpr std::int64_t kPlainFrameLimit = 16777216;
inline constexpr int kEncoderWaiterLimit = 64;
inline constexpr int kRetryBatch = 8;
static_assert(kRegularLaneBudget == 268436032);
static_assert(kLargeReservation == kMaxSealedFramePayload + kFrameLengthBytes);

// Events.
inline constexpr int kMailboxLimit = 4;
inline constexpr int kFanoutSlice = 8;
inline constexpr auto kSnapshotChangedEvent = "agent.snapshotChanged";

// Enrolment grants.
inline constexpr int kMaxPendingGrants = 32;
inline constexpr int kIngressListenAttempts = 4;
inline constexpr int kGrantRefusalsTolerated = 3;
inline constexpr int kEnrollmentSweepMs = 25;

std::int64_t steady_now_us();
// kHandshakeDeadlineMs unless a test shortened it.
int handshake_deadline_ms();

// Posts fn to run on context's thread, in posting order.
void post_to(QObject *context, std::function<void()> fn);

[[nodiscard]] bool small_outbound_value_fits_reservation(const QJsonValue &value,
                                                         std::int64_t &remaining_bytes,
                                                         std::int64_t &remaining_values,
                                                         int depth);
[[nodiscard]] bool outbound_json_value_fits_preencode_budget(const QJsonValue &value,
                                                             std::int64_t &remaining_bytes,
                                                             int depth);

// The handle through which work on other threads reports back to one server.
struct ReplyDispatchTarget
{
    std::mutex mutex;
    LocalRpcServer *server = nullptr;
    bool active = false;
};
using TargetPtr = std::shared_ptr<ReplyDispatchTarget>;

// Weak references to the targets of every server that waits on a process-wide slot.
class TargetRegistry
{
public:
    void add(const TargetPtr &target);
    void remove(const TargetPtr &target);
    std::vector<TargetPtr> live();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<ReplyDispatchTarget>> targets_;
};

// Posts fn to the target's server while it is active; fn runs only if it still is, and
// on_inactive (on that thread) when the server went inactive before fn's turn came.
bool post_via_target(const TargetPtr &target, std::function<void(LocalRpcServer *)> fn,
                     std::function<void()> on_inactive = {});

struct InboundCryptoDecodeSlot
{
    InboundCryptoDecodeSlot() = default;
    InboundCryptoDecodeSlot(const InboundCryptoDecodeSlot &) = delete;
    InboundCryptoDecodeSlot &operator=(const InboundCryptoDecodeSlot &) = delete;
    ~InboundCryptoDecodeSlot();
};

struct InboundCryptoSessionState
{
    std::shared_ptr<IpcCryptoSession> session;
    std::shared_ptr<InboundCryptoDecodeSlot> decode_slot;
    bool decode_in_flight = false;
    std::uint64_t generation = 0;
};
using InboundStatePtr = std::shared_ptr<InboundCryptoSessionState>;

struct OutboundObject
{
    QJsonObject object;
    std::int64_t reservation_bytes = 0;
    bool accepted = false;
    bool reply = false;
    LocalRpcServer::ReplyCallback admitted_callback;
    LocalRpcServer::ReplyCallback written_callback;
    bool prevalidated = false;
};

struct PendingSocketWrite
{
    std::int64_t remaining_bytes = 0;
    LocalRpcServer::ReplyCallback written_callback;
};

enum class EncoderLane : int { Accepted = 0, Reply = 1, Event = 2 };

struct OutboundSocketState
{
    std::mutex mutex;
    QPointer<QLocalSocket> socket;
    TargetPtr reply_target;
    QByteArray auth_secret;
    std::shared_ptr<IpcCryptoSession> sender_session;
    std::deque<OutboundObject> priority_queue;
    std::deque<OutboundObject> regular_queue;
    std::int64_t queued_reservation_bytes = 0;
    std::int64_t priority_reservation_bytes = 0;
    std::int64_t active_reservation_bytes = 0;
    std::int32_t queued_items = 0;
    std::int32_t low_priority_events = 0;
    bool active_priority_lane = false;
    bool active_reply_encoder = false;
    bool active_low_priority_event = false;
    bool encoder_admission_held = false;
    EncoderLane admission_lane = EncoderLane::Event;
    LocalRpcServer::ReplyCallback active_admitted_callback;
    LocalRpcServer::ReplyCallback active_written_callback;
    std::deque<PendingSocketWrite> pending_writes;
    bool backlog_timer_armed = false;
    std::int64_t backlog_timer_generation = 0;
    bool encoding = false;
    bool stopped = false;

    ~OutboundSocketState();
};
using OutboundStatePtr = std::shared_ptr<OutboundSocketState>;

// One FIFO of sockets waiting for an encoder slot of a lane, with a membership set.
struct EncoderWaiters
{
    std::deque<QLocalSocket *> order;
    QSet<QLocalSocket *> members;
    void remove(QLocalSocket *socket);
    void clear();
};

struct RequestLifecycle
{
    QString method;
    QString id;
    std::int64_t received_at_us = 0;
    bool admission_released = false;
};

struct DedicatedRequestLifecycle
{
    std::atomic<bool> invalidated{false};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::int32_t> pending{0};
    std::mutex mutex;
    QPointer<LocalRpcServer> server;

    bool current(std::uint64_t captured) const
    {
        return !invalidated.load() && generation.load() == captured;
    }
    void release_pending(std::uint64_t captured);
};
using DedicatedLifecyclePtr = std::shared_ptr<DedicatedRequestLifecycle>;

struct PendingEvent
{
    QJsonObject event;
    bool snapshot = false;
    bool supersedable = false;
};

struct EventPreflightMailbox
{
    std::mutex mutex;
    std::deque<PendingEvent> events;
    std::int32_t retained_items = 0;
    std::uint64_t generation = 0;
    std::uint64_t recovery_count = 0;
    bool preflight_running = false;
    bool closed = false;
    bool recovery_pending = false;
    bool recovery_posted = false;
};
using MailboxPtr = std::shared_ptr<EventPreflightMailbox>;

struct DedicatedIoDispatchTarget
{
    std::mutex mutex;
    LocalRpcServer *server = nullptr;
    bool active = false;
    MailboxPtr mailbox;
};
using IoTargetPtr = std::shared_ptr<DedicatedIoDispatchTarget>;

struct PrevalidatedEventFanout
{
    QJsonObject event;
    QList<QPointer<QLocalSocket>> sockets;
    qsizetype next_index = 0;
    IoTargetPtr target;
    MailboxPtr mailbox;
    std::uint64_t generation = 0;
};

// An enrolled socket until its first authenticated request: the custody owns the socket, and
// lives as long as its holder object, a child of the server.
struct PeerSocketCustody
{
    std::shared_ptr<PeerEnrollmentTicket> ticket;
    QLocalSocket *socket = nullptr;
    QPointer<QObject> holder;

    PeerSocketCustody() = default;
    PeerSocketCustody(const PeerSocketCustody &) = delete;
    PeerSocketCustody &operator=(const PeerSocketCustody &) = delete;
    ~PeerSocketCustody() { delete socket; }
};
using CustodyPtr = std::shared_ptr<PeerSocketCustody>;

// A one-time ingress endpoint handed to one enrolled process.
struct PeerGrant
{
    std::shared_ptr<PeerEnrollmentTicket> ticket;
    std::shared_ptr<QLocalServer> listener;
    QString grant_id;
    std::int32_t rejected_connections = 0;
    bool consumed = false;
};
using GrantPtr = std::shared_ptr<PeerGrant>;

// The endpoint's lock; releasing it frees the endpoint and removes its file.
struct ListenerLease
{
    std::unique_ptr<PeerLockFile> lock;
};

class LocalRpcServerPrivate
{
public:
    explicit LocalRpcServerPrivate(LocalRpcServer *q);
    ~LocalRpcServerPrivate();

    LocalRpcServer *q;

    // Listener.
    QLocalServer *local_server = nullptr;
    QString endpoint_name;
    std::shared_ptr<ListenerLease> listener_lease;
    QString listener_generation;

    // Handlers and configuration. The handlers are read by the control and runtime stages on
    // their own threads.
    mutable std::mutex handler_mutex;
    LocalRpcServer::ControlHandler control_handler;
    LocalRpcServer::DeferredHandler deferred_handler;
    QPointer<QObject> deferred_context;
    LocalRpcServer::TransportAsyncHandler transport_async_handler;
    LocalRpcServer::RequestHandler request_handler;
    std::atomic<bool> immediate_acknowledgements{false};
    bool dedicated_io_enabled = false;
    bool outbound_queue_enabled = false;
    bool unauthenticated_allowed = false;
    QByteArray auth_secret;
    QString enrollment_generation;
    QSet<QString> unauthenticated_methods;
    std::shared_ptr<vf::process_memory::Registry> process_memory_registry;

    // Per connection.
    QHash<QLocalSocket *, QByteArray> receive_buffers;
    QHash<QLocalSocket *, std::int64_t> receive_started_at_us;
    QSet<QLocalSocket *> read_dispatch_scheduled;
    QHash<QLocalSocket *, InboundStatePtr> inbound_crypto_states;
    QSet<QLocalSocket *> inbound_crypto_decode_waiters;
    QHash<QLocalSocket *, OutboundStatePtr> outbound_states;
    EncoderWaiters encoder_waiters[3];
    bool outbound_encoder_retry_posted = false;
    QHash<QString, std::uint64_t> peer_close_counts;
    QSet<QLocalSocket *> authenticated_sockets;
    // Authenticated sockets whose first reply is already queued: the client counts itself
    // authenticated only once it has that reply, so no event may overtake it.
    QSet<QLocalSocket *> event_sockets;
    QHash<QLocalSocket *, vf::process_memory::Capture> peer_captures;
    QSet<QLocalSocket *> published_identities;
    // Missing reports of authenticated sockets that could not be published, held while each
    // socket lasts.
    QHash<QLocalSocket *, std::shared_ptr<void>> missing_identities;
    QHash<QLocalSocket *, CustodyPtr> peer_custodies;
    // Sockets not through the channel handshake yet, by admission order, with their deadline.
    struct HandshakeWait
    {
        std::uint64_t order = 0;
        QPointer<QTimer> deadline; // a child of the socket
    };
    QHash<QLocalSocket *, HandshakeWait> handshaking_sockets;
    std::uint64_t next_handshake_order = 0;
    std::uint64_t dropped_sockets_unlogged = 0;
    std::int64_t dropped_sockets_logged_at_us = 0;

    // Enrolment.
    std::unique_ptr<PeerEnrollmentServer> peer_enrollment_server;
    QHash<QString, GrantPtr> peer_grants;
    QTimer *peer_enrollment_timer = nullptr;
    bool peer_enrollment_active = false;

    // Requests.
    IpcReplayCache replay_cache{kIpcReplayCacheCapacity};
    std::uint64_t replay_cache_full_count = 0;
    std::map<std::uint64_t, RequestLifecycle> request_lifecycles;
    std::uint64_t next_request_lifecycle_id = 0;
    std::uint64_t request_completion_sequence = 0;
    TargetPtr reply_dispatch_target;

    // Dedicated mode (outer server only).
    QThread *io_thread = nullptr;
    LocalRpcServer *io_server = nullptr;
    QThread *control_thread = nullptr;
    mutable std::mutex dedicated_mutex; // guards the two context pointers for other threads
    QPointer<QObject> control_context;
    QThread *runtime_thread = nullptr;
    QPointer<QObject> runtime_context;
    bool owns_runtime_context = false;
    std::atomic<std::int32_t> dedicated_client_count{0};
    std::atomic<std::uint64_t> dedicated_listen_generation{0};
    DedicatedLifecyclePtr dedicated_request_lifecycle;
    int max_pending_dedicated_requests = kMaxPendingDedicatedRequests;
    std::shared_ptr<DedicatedIoDispatchTarget> dedicated_io_target; // atomic access only

    // Configuration and listening.
    bool listen_local(const QString &endpoint, QString *error);
    bool listen_attempt(const std::shared_ptr<ListenerLease> &lease);
    void close_local();
    bool dedicated_parts_exist() const;
    void reset_connection_security();

    // Admission.
    void handle_new_connection();
    bool admit_socket(QLocalSocket *socket, std::optional<vf::process_memory::Capture> capture,
                      std::shared_ptr<PeerEnrollmentTicket> ticket);
    void remove_socket(QLocalSocket *socket);
    QList<QLocalSocket *> admitted_sockets() const { return receive_buffers.keys(); }
    bool sockets_capped() const { return outbound_queue_enabled || process_memory_registry; }
    int established_socket_count() const
    {
        return static_cast<int>(receive_buffers.size() - handshaking_sockets.size());
    }
    void start_handshake_wait(QLocalSocket *socket);
    void finish_handshake_wait(QLocalSocket *socket);
    void drop_handshaking_socket(QLocalSocket *socket, const char *reason);
    void note_dropped_socket(const char *reason);

    // Enrolment.
    void start_peer_enrollment();
    void stop_peer_enrollment();
    void fail_peer_enrollments();
    void expire_peer_enrollments();
    // The expiry sweep runs only while a grant or a custody may expire.
    void arm_peer_enrollment_sweep();
    std::optional<PeerEnrollmentGrant>
    create_peer_grant(const std::shared_ptr<PeerEnrollmentTicket> &ticket);
    void accept_peer_grant(const GrantPtr &grant);
    bool peer_ticket_current(const std::shared_ptr<PeerEnrollmentTicket> &ticket) const;
    bool has_custody(QLocalSocket *socket) const;
    bool custody_ticket_current(QLocalSocket *socket) const;
    void release_custody(QLocalSocket *socket);

    // Inbound.
    void handle_ready_read(QLocalSocket *socket);
    void handle_ready_read_guarded(QLocalSocket *socket);
    void schedule_read_dispatch(QLocalSocket *socket);
    bool answer_handshake(QLocalSocket *socket, const QJsonObject &client_hello);
    bool reserve_inbound_crypto_decode(QLocalSocket *socket, const InboundStatePtr &state);
    void release_inbound_crypto_decode(const InboundStatePtr &state);
    void start_inbound_crypto_decode(QLocalSocket *socket, const InboundStatePtr &state,
                                     QByteArray payload, std::int64_t received_at_us);
    void complete_inbound_crypto_decode(QLocalSocket *socket, const InboundStatePtr &state,
                                        const std::shared_ptr<IpcCryptoSession> &session,
                                        bool decrypted, const QJsonObject &request,
                                        const std::optional<IpcAuthProof> &proof,
                                        std::int64_t received_at_us);
    void schedule_inbound_crypto_decode_waiters();
    void drop_inbound_state(const InboundStatePtr &state);
    void activate_reply_dispatch_target();
    void invalidate_reply_dispatch_target();

    // Preparation and dispatch.
    QJsonObject prepare_request(QLocalSocket *socket, const QJsonObject &request, bool *prepared,
                                const IpcAuthProof *proof);
    QJsonObject handle_request(QLocalSocket *socket, const QJsonObject &request,
                               const IpcAuthProof *proof);
    void dispatch_decoded_request(QLocalSocket *socket, const QJsonObject &request,
                                  std::int64_t received_at_us,
                                  const std::optional<IpcAuthProof> &proof);
    // Called as a reply to the socket is queued; events follow from then on.
    void mark_event_socket(QLocalSocket *socket);
    void deliver_reply(QPointer<QLocalSocket> guard, QLocalSocket *socket, std::uint64_t lifecycle,
                       const QString &method, const QString &id,
                       LocalRpcServer::ReplyCallback write_completion, const QJsonObject &object,
                       LocalRpcServer::AsyncReplyKind kind, LocalRpcServer::ReplyCallback callback);
    void release_admission(std::uint64_t lifecycle);
    void emit_request_stage_timing(std::uint64_t lifecycle, const QString &stage, bool end);
    void abandon_pending_requests();

    // Dedicated mode.
    bool listen_dedicated(const QString &endpoint, QString *error);
    void close_dedicated();
    DedicatedLifecyclePtr activate_dedicated_request_lifecycle(std::uint64_t generation);
    void invalidate_dedicated_request_lifecycle();
    void dispatch_dedicated_request(const DedicatedLifecyclePtr &lifecycle,
                                    const QJsonObject &request, LocalRpcServer::AsyncReply reply,
                                    std::uint64_t generation);

    // Outbound.
    bool write_object(QLocalSocket *socket, const QJsonObject &object,
                      LocalRpcServer::ReplyCallback callback);
    void queue_accepted_object(QLocalSocket *socket, const QJsonObject &acknowledgement,
                               LocalRpcServer::ReplyCallback callback);
    bool enqueue_outbound_object(QLocalSocket *socket, const QJsonObject &object,
                                 LocalRpcServer::ReplyCallback admitted_callback,
                                 bool prevalidated,
                                 LocalRpcServer::ReplyCallback written_callback);
    void start_next_outbound_item(const OutboundStatePtr &state);
    void backlog_timer_fired(const OutboundStatePtr &state, std::int64_t generation);
    void deliver_outbound_item(const OutboundStatePtr &state, const QByteArray &bytes,
                               const QString &failure_reason);
    bool queue_outbound_socket_write(const OutboundStatePtr &state, std::int64_t byte_count,
                                     LocalRpcServer::ReplyCallback callback);
    void complete_outbound_socket_writes(const OutboundStatePtr &state, std::int64_t written);
    void schedule_outbound_encoder_retry();
    void retry_outbound_encoders();
    void close_peer(QLocalSocket *socket, const QString &reason, bool abort,
                    OutboundStatePtr state);
    bool write_direct(QLocalSocket *socket, const QJsonObject &object,
                      const LocalRpcServer::ReplyCallback &callback);

    // Events.
    void activate_dedicated_io_dispatch_target(LocalRpcServer *server);
    void invalidate_dedicated_io_dispatch_target();
    void broadcast_prevalidated_event(const QJsonObject &event, const IoTargetPtr &target,
                                      const MailboxPtr &mailbox, std::uint64_t generation);
    void continue_prevalidated_event_fanout(const std::shared_ptr<PrevalidatedEventFanout> &f);
    void recover_from_event_preflight_overflow(const MailboxPtr &mailbox);
};

// Process-wide pieces shared by every server.
void stop_outbound_socket(const OutboundStatePtr &state);
void release_outbound_encoder_admission(const OutboundStatePtr &state);
void notify_outbound_encoder_waiters();
void register_outbound_encoder_target(const TargetPtr &target);
void unregister_outbound_encoder_target(const TargetPtr &target);
void register_inbound_crypto_decode_target(const TargetPtr &target);
void unregister_inbound_crypto_decode_target(const TargetPtr &target);
void notify_inbound_crypto_decode_waiters();
bool try_take_inbound_decode_job();

// The worker pools every server of the process shares. They belong to the application: its end
// waits for their jobs and ends their threads, so none runs on into the process's exit, where
// the statics and the logger their jobs use are destroyed.
enum class IpcWorkerPool : int {
    InboundDecode = 0,
    EventPreflight = 1,
    AcceptedEncoder = 2,
    ReplyEncoder = 3,
    EventEncoder = 4,
};
// Queues a job; false, and nothing runs, without an application or once its end has begun.
bool start_ipc_worker_job(IpcWorkerPool pool, std::function<void()> job);

void enqueue_dedicated_broadcast_event(const IoTargetPtr &target, const QJsonObject &envelope);

LocalRpcServerPrivate *server_private(LocalRpcServer *server);

} // namespace vorlen::desktop::ipc
