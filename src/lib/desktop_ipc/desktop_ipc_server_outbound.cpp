// Every frame to a peer leaves here: directly on the caller's thread, or (the I/O server) through
// per-peer bounded queues whose signing and sealing run on process-wide encoder pools.

#include "desktop_ipc/desktop_ipc_server_p.h"
#include "desktop_ipc/desktop_ipc_server_testing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include "core/desktop_diagnostics.h"

#include <QJsonArray>

namespace vorlen::desktop::ipc {

namespace {

// Jobs allowed at once per lane in the whole process, indexed by the lane's enum value: one for
// acknowledgements, two for replies and two for events. Separate lanes keep a flood of events from
// holding up replies.
constexpr int kLaneLimits[3] = {1, 2, 2};
std::atomic<std::int32_t> lane_jobs[3];

int lane_index(EncoderLane lane)
{
    return static_cast<int>(lane);
}

IpcWorkerPool encoder_pool(EncoderLane lane)
{
    switch (lane) {
    case EncoderLane::Accepted:
        return IpcWorkerPool::AcceptedEncoder;
    case EncoderLane::Reply:
        return IpcWorkerPool::ReplyEncoder;
    case EncoderLane::Event:
        break;
    }
    return IpcWorkerPool::EventEncoder;
}

// Same lock-free scheme as for the decode slots. With one reply job running, two threads may both
// try to go from 1 to 2; one succeeds, the other reloads 2, meets the limit and gets false.
bool try_take_lane(EncoderLane lane)
{
    std::atomic<std::int32_t> &jobs = lane_jobs[lane_index(lane)];
    std::int32_t value = jobs.load();
    while (value < kLaneLimits[lane_index(lane)]) {
        if (jobs.compare_exchange_weak(value, value + 1))
            return true;
    }
    return false;
}

// Gives back one place and sets a count that fell below zero to 0. It wakes nobody, so the caller
// must also call notify_outbound_encoder_waiters.
void release_lane(EncoderLane lane)
{
    if (lane_jobs[lane_index(lane)].fetch_sub(1) < 1)
        lane_jobs[lane_index(lane)].store(0);
}

TargetRegistry &outbound_encoder_registry()
{
    static TargetRegistry registry;
    return registry;
}

// Guards all three test hooks. Their users copy the function under this lock and call the copy
// after letting it go, so a hook may itself install another.
std::mutex &observer_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void(const QString &)> &peer_close_observer()
{
    static std::function<void(const QString &)> observer;
    return observer;
}

std::function<void()> &encoder_hook()
{
    static std::function<void()> hook;
    return hook;
}

std::function<void()> &encoder_posted_hook()
{
    static std::function<void()> hook;
    return hook;
}

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, while 6 & 5 is 4.
// close_peer uses this to log the 1st, 2nd, 4th and 8th close for a reason and so on.
bool is_power_of_two(std::uint64_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

// Acknowledgements are queued at the small reservation without being measured. This check
// justifies that: exactly five members, an id of limited length and a result that holds nothing
// but accepted.
bool acknowledgement_has_shape(const QJsonObject &object)
{
    if (object.size() != 5)
        return false;
    const QJsonValue id = object.value(QLatin1String("id"));
    const QJsonObject result = object.value(QLatin1String("result")).toObject();
    return object.value(QLatin1String("protocol")).toInt() == 1 && id.isString()
           && id.toString().size() <= kAcknowledgementIdLimit
           && object.value(QLatin1String("ok")) == QJsonValue(true)
           && object.value(QLatin1String("accepted")) == QJsonValue(true)
           && object.value(QLatin1String("result")).isObject() && result.size() == 1
           && result.value(QLatin1String("accepted")) == QJsonValue(true);
}

std::int64_t string_estimate(const QString &text)
{
    return 6 * static_cast<std::int64_t>(text.size()) + 2;
}

// Deducts the cost only if it fits. With 10 left, a cost of 12 returns false and leaves the 10
// untouched.
bool take(std::int64_t &remaining, std::int64_t cost)
{
    if (cost > remaining)
        return false;
    remaining -= cost;
    return true;
}

// Null, bool and number cost the same in both measures; nothing for other types.
std::optional<std::int64_t> scalar_cost(const QJsonValue &value)
{
    // These are upper bounds: 5 is the length of false, and 64 leaves room for any number.
    // Strings, arrays and objects yield nothing, which tells the callers to measure them
    // themselves.
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return 4;
    case QJsonValue::Bool:
        return 5;
    case QJsonValue::Double:
        return 64;
    default:
        return std::nullopt;
    }
}

// Walks the text for a closer measure than string_estimate. An a, a double quote and an é cost 1,
// 2 and 6, which with the enclosing quotes makes 11. Non-ASCII units are charged as full escapes.
bool exact_string_fits(const QString &text, std::int64_t &remaining)
{
    std::int64_t cost = 2;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u > 0x7f)
            cost += 6;
        else if (u == '"' || u == '\\')
            cost += 2;
        else
            cost += 1;
    }
    return take(remaining, cost);
}

// The signed object as the frame carries it; empty when it cannot be signed. An event's payload
// is serialized once, for its signature and its frame alike.
QByteArray signed_frame_json(const QJsonObject &object, const QByteArray &secret)
{
    if (object_is_event(object))
        return signed_ipc_event_json(object, secret);
    // An empty result means that signing failed; both senders then treat the frame as one that
    // could not be sealed.
    const QJsonObject signed_object = sign_ipc_response(object, secret);
    return signed_object.isEmpty() ? QByteArray() : compact_json(signed_object);
}

} // namespace

void set_peer_close_observer_for_tests(std::function<void(const QString &reason)> observer)
{
    std::lock_guard lock(observer_mutex());
    peer_close_observer() = std::move(observer);
}

// The hook runs on the pool thread at the start of each job, before the socket's state is looked
// at, so a test can stop the socket at that point.
void set_outbound_encoder_hook_for_tests(std::function<void()> hook)
{
    std::lock_guard lock(observer_mutex());
    encoder_hook() = std::move(hook);
}

// This one runs at the end of the job, after the delivery has been posted; a job that finds its
// socket stopped returns without reaching it.
void set_outbound_encoder_posted_hook_for_tests(std::function<void()> hook)
{
    std::lock_guard lock(observer_mutex());
    encoder_posted_hook() = std::move(hook);
}

// A quick upper bound that decides between the small and the large reservation. Both allowances
// are shared by the whole recursion and stay partly spent after a false, so they cannot be used
// again. An object with the one-letter key a and the value 1 uses 4 + 8 + 64 = 76 bytes and two
// values.
bool small_outbound_value_fits_reservation(const QJsonValue &value, std::int64_t &remaining_bytes,
                                           std::int64_t &remaining_values, int depth)
{
    // Each value uses up one count, containers included, so a wide object is given up early and a
    // deep one at the depth limit.
    if (remaining_values-- <= 0 || depth > kSmallEstimateDepth)
        return false;
    if (const auto cost = scalar_cost(value))
        return take(remaining_bytes, *cost);
    switch (value.type()) {
    case QJsonValue::String:
        return take(remaining_bytes, string_estimate(value.toString()));
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        // An array with more elements than values left is refused without visiting them. The size
        // plus 2 covers the brackets and the commas, with one byte to spare.
        if (array.size() > remaining_values || !take(remaining_bytes, array.size() + 2))
            return false;
        for (const QJsonValue &element : array)
            if (!small_outbound_value_fits_reservation(element, remaining_bytes,
                                                       remaining_values, depth + 1))
                return false;
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        // Twice the size covers a colon and a comma for each member, and 2 covers the braces.
        if (object.size() > remaining_values || !take(remaining_bytes, 2 * object.size() + 2))
            return false;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!take(remaining_bytes, string_estimate(it.key()))
                || !small_outbound_value_fits_reservation(it.value(), remaining_bytes,
                                                          remaining_values, depth + 1))
                return false;
        }
        return true;
    }
    default:
        break;
    }
    return false;
}

// The closer measure, taken on the encoder thread before the object is serialized, so an oversized
// one is refused without its text being built. An array of 1 and true costs 2 + 64 + 1 + 5 = 72.
// Unlike the quick estimate it has no limit on the number of values; bytes and depth bound it.
bool outbound_json_value_fits_preencode_budget(const QJsonValue &value,
                                               std::int64_t &remaining_bytes, int depth)
{
    if (depth > kPreencodeDepth)
        return false;
    if (const auto cost = scalar_cost(value))
        return take(remaining_bytes, *cost);
    switch (value.type()) {
    case QJsonValue::String:
        return exact_string_fits(value.toString(), remaining_bytes);
    case QJsonValue::Array: {
        if (!take(remaining_bytes, 2))
            return false;
        bool first = true;
        for (const QJsonValue &element : value.toArray()) {
            if ((!first && !take(remaining_bytes, 1))
                || !outbound_json_value_fits_preencode_budget(element, remaining_bytes,
                                                              depth + 1))
                return false;
            first = false;
        }
        return true;
    }
    case QJsonValue::Object: {
        if (!take(remaining_bytes, 2))
            return false;
        // Kept in a local because both iterators must come from the same object.
        const QJsonObject object = value.toObject();
        bool first = true;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if ((!first && !take(remaining_bytes, 1))
                || !exact_string_fits(it.key(), remaining_bytes) || !take(remaining_bytes, 1)
                || !outbound_json_value_fits_preencode_budget(it.value(), remaining_bytes,
                                                              depth + 1))
                return false;
            first = false;
        }
        return true;
    }
    default:
        break;
    }
    return false;
}

OutboundSocketState::~OutboundSocketState()
{
    auth_secret.fill('\0');
    // The lanes are shared by every server in the process: a frame whose delivery never ran
    // must not keep its slot after the socket's state is gone.
    if (encoder_admission_held) {
        // No lock is taken, as the last reference is gone by now. The shared release function
        // cannot be used, since it needs a shared pointer to the state.
        encoder_admission_held = false;
        release_lane(admission_lane);
        notify_outbound_encoder_waiters();
    }
}

// The set answers membership quickly and the list keeps the order of arrival; the two must hold
// the same sockets. The list is searched only when the set had the socket.
void EncoderWaiters::remove(QLocalSocket *socket)
{
    if (members.remove(socket))
        std::erase(order, socket);
}

void EncoderWaiters::clear()
{
    order.clear();
    members.clear();
}

void register_outbound_encoder_target(const TargetPtr &target)
{
    outbound_encoder_registry().add(target);
}

void unregister_outbound_encoder_target(const TargetPtr &target)
{
    outbound_encoder_registry().remove(target);
}

// The encoder lanes are shared by the process, so each registered server is told to try its own
// waiting sockets.
void notify_outbound_encoder_waiters()
{
    for (const TargetPtr &target : outbound_encoder_registry().live())
        post_via_target(target, [](LocalRpcServer *server) {
            server_private(server)->schedule_outbound_encoder_retry();
        });
}

// Gives the lane back once, however many paths ask: the job, the delivery, the fallback of the
// post and the state's destructor all test the same flag, and the first one clears it. The waiters
// are notified after the mutex is let go.
void release_outbound_encoder_admission(const OutboundStatePtr &state)
{
    EncoderLane lane;
    {
        std::lock_guard lock(state->mutex);
        if (!state->encoder_admission_held)
            return;
        state->encoder_admission_held = false;
        lane = state->admission_lane;
    }
    release_lane(lane);
    notify_outbound_encoder_waiters();
}

// Ends all sending for a socket. The callbacks are collected under the lock and run after it,
// because they may enter code that locks the same mutex. A second call finds the queues and
// callbacks empty and reports nothing twice.
void stop_outbound_socket(const OutboundStatePtr &state)
{
    if (!state)
        return;
    std::vector<LocalRpcServer::ReplyCallback> admitted;
    std::vector<LocalRpcServer::ReplyCallback> written;
    {
        std::lock_guard lock(state->mutex);
        for (OutboundObject &item : state->priority_queue)
            if (item.admitted_callback)
                admitted.push_back(std::move(item.admitted_callback));
        if (state->active_admitted_callback)
            admitted.push_back(std::move(state->active_admitted_callback));
        for (OutboundObject &item : state->priority_queue)
            if (item.written_callback)
                written.push_back(std::move(item.written_callback));
        for (OutboundObject &item : state->regular_queue)
            if (item.written_callback)
                written.push_back(std::move(item.written_callback));
        // deliver_outbound_item copies this callback into pending_writes, so both may be collected
        // here; the wrapper made by write_object passes on only the first call.
        if (state->active_written_callback)
            written.push_back(std::move(state->active_written_callback));
        for (PendingSocketWrite &pending : state->pending_writes)
            if (pending.written_callback)
                written.push_back(std::move(pending.written_callback));
        // encoding and encoder_admission_held are left as they are, since a job on the pool may
        // still have its lane to give back.
        state->stopped = true;
        state->priority_queue.clear();
        state->regular_queue.clear();
        state->pending_writes.clear();
        state->queued_reservation_bytes = 0;
        state->priority_reservation_bytes = 0;
        state->active_reservation_bytes = 0;
        state->queued_items = 0;
        state->low_priority_events = 0;
        state->active_priority_lane = false;
        state->active_reply_encoder = false;
        state->active_low_priority_event = false;
        state->active_admitted_callback = {};
        state->active_written_callback = {};
        state->backlog_timer_armed = false;
        // Makes a backlog timer that is still running recognise itself as outdated.
        ++state->backlog_timer_generation;
    }
    for (const auto &callback : admitted)
        callback(false);
    for (const auto &callback : written)
        callback(false);
}

// The result says whether the object was queued, or on the direct path written; it does not say
// that the peer got it. The callback reports the outcome: true once the frame's bytes have left
// the socket's buffer, or on the direct path once Qt has taken them.
bool LocalRpcServerPrivate::write_object(QLocalSocket *socket, const QJsonObject &object,
                                         LocalRpcServer::ReplyCallback callback)
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState) {
        if (callback)
            callback(false);
        return false;
    }
    if (!outbound_queue_enabled)
        return write_direct(socket, object, callback);
    // Shared by all copies of the wrapper and by this function. A failed delivery can reach the
    // callback from the active item and from the pending write, and a refused enqueue reaches it
    // from here; the caller hears of one.
    auto once = std::make_shared<std::atomic<bool>>(false);
    LocalRpcServer::ReplyCallback wrapper;
    if (callback)
        wrapper = [once, callback](bool ok) {
            if (!once->exchange(true))
                callback(ok);
        };
    const bool queued = enqueue_outbound_object(socket, object, {}, false, wrapper);
    if (!queued && callback && !once->exchange(true))
        callback(false);
    return queued;
}

// The callback here means something other than in write_object: with queues it reports that the
// acknowledgement was admitted to its encoder lane, before it is encoded or written. On the direct
// path it reports the write itself.
void LocalRpcServerPrivate::queue_accepted_object(QLocalSocket *socket,
                                                  const QJsonObject &acknowledgement,
                                                  LocalRpcServer::ReplyCallback callback)
{
    if (!callback)
        return;
    if (!socket || socket->state() != QLocalSocket::ConnectedState) {
        callback(false);
        return;
    }
    if (!outbound_queue_enabled) {
        callback(write_object(socket, acknowledgement, {}));
        return;
    }
    // The callback goes in as the admitted one, and no written callback is given. When the object
    // is refused it was not stored anywhere, so it has to be answered here.
    if (!enqueue_outbound_object(socket, acknowledgement, callback, false, {}))
        callback(false);
}

// Signs, seals and writes on the calling thread. With a secret set, nothing goes out in plain:
// without an active session the write is refused, and a failure to sign or seal closes the peer.
bool LocalRpcServerPrivate::write_direct(QLocalSocket *socket, const QJsonObject &object,
                                         const LocalRpcServer::ReplyCallback &callback)
{
    QByteArray frame;
    if (ipc_auth_secret_is_valid(auth_secret)) {
        const InboundStatePtr state = inbound_crypto_states.value(socket);
        if (!state || !state->session || !state->session->active()) {
            if (callback)
                callback(false);
            return false;
        }
        const QByteArray json = signed_frame_json(object, auth_secret);
        QString error;
        // Sealing here uses the session that also opens inbound frames, not the clone made for the
        // encoder pool.
        const QByteArray sealed = json.isEmpty() ? QByteArray() : state->session->encrypt_json(json, &error);
        if (sealed.isEmpty()) {
            close_peer(socket, QStringLiteral("crypto_send_failure"), false, nullptr);
            if (callback)
                callback(false);
            return false;
        }
        frame = encode_raw_frame(sealed);
    } else {
        frame = encode_frame(object);
    }
    // True means that Qt accepted the whole frame, not that the peer has read it.
    const bool ok = socket->write(frame) == frame.size();
    if (callback)
        callback(ok);
    return ok;
}

// Sorts an object into one of two queues and charges it against that queue's byte budget.
// Acknowledgements go to the priority queue; replies and events share the regular one. False means
// that nothing was stored, and the caller must then answer its own callbacks.
bool LocalRpcServerPrivate::enqueue_outbound_object(QLocalSocket *socket,
                                                    const QJsonObject &object,
                                                    LocalRpcServer::ReplyCallback admitted_callback,
                                                    bool prevalidated,
                                                    LocalRpcServer::ReplyCallback written_callback)
{
    const OutboundStatePtr state = outbound_states.value(socket);
    if (!state)
        return false;
    const bool accepted = object.value(QLatin1String("accepted")).toBool(false);
    const QJsonValue event_name = object.value(QLatin1String("event"));
    // The event that reports a finished request counts as a reply: it uses the reply lane and is
    // exempt from the limit on plain events.
    const bool reply = !event_name.isString()
                       || event_name.toString() == QLatin1String(kRequestCompletedEvent);
    const bool snapshot = !reply && event_name.toString() == QLatin1String(kSnapshotChangedEvent);
    // Only two sizes are charged, so accounting does not need the exact length. Acknowledgements
    // skip the estimate because their shape is checked below.
    std::int64_t reservation = kSmallReservation;
    if (!accepted) {
        std::int64_t bytes = kSmallEstimateBytes;
        std::int64_t values = kSmallEstimateValues;
        if (!small_outbound_value_fits_reservation(object, bytes, values, 0))
            reservation = kLargeReservation;
    }
    bool overflow = false;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopped)
            return false;
        // A snapshot event replaces another one only if that is the very last item queued, so it
        // does not overtake anything. Item counts stay the same, and the byte total swaps one
        // reservation for the other: a total of 10 with an old 4 and a new 6 becomes 12.
        if (snapshot && !state->regular_queue.empty()
            && state->regular_queue.back().object.value(QLatin1String("event")).toString()
                   == QLatin1String(kSnapshotChangedEvent)) {
            OutboundObject &last = state->regular_queue.back();
            const std::int64_t total =
                state->queued_reservation_bytes - last.reservation_bytes + reservation;
            if (total > kRegularLaneBudget) {
                overflow = true;
            } else {
                state->queued_reservation_bytes = total;
                last.object = object;
                last.reservation_bytes = reservation;
                last.prevalidated = prevalidated;
                return true;
            }
        } else if (accepted) {
            // The item limit covers both queues together, while each queue has its own byte
            // budget. An item being encoded still counts in both, since deliver_outbound_item is
            // what gives its share back.
            if (!acknowledgement_has_shape(object) || state->queued_items > kItemLimit - 1
                || state->priority_reservation_bytes + reservation > kPriorityLaneBudget) {
                overflow = true;
            } else {
                state->priority_queue.push_back(OutboundObject{object, reservation, true, false,
                                                               std::move(admitted_callback),
                                                               std::move(written_callback),
                                                               prevalidated});
                state->priority_reservation_bytes += reservation;
            }
        } else {
            if (state->queued_items > kItemLimit - 1
                || state->queued_reservation_bytes + reservation > kRegularLaneBudget
                || (!reply && state->low_priority_events > kPlainEventLimit - 1)) {
                overflow = true;
            } else {
                state->regular_queue.push_back(OutboundObject{object, reservation, false, reply,
                                                              {}, std::move(written_callback),
                                                              prevalidated});
                state->queued_reservation_bytes += reservation;
            }
        }
        if (!overflow) {
            ++state->queued_items;
            if (!accepted && !reply)
                ++state->low_priority_events;
        }
    }
    if (overflow) {
        // Done after the lock has been let go, because close_peer takes the same mutex. A peer
        // that falls too far behind is disconnected instead of silently missing frames.
        close_peer(socket, QStringLiteral("outbound_queue_overflow"), false, state);
        return false;
    }
    start_next_outbound_item(state);
    return true;
}

// Takes the next item of a socket to an encoder. Only one item per socket is encoded at a time,
// which keeps its frames in order. It is tried after each enqueue, delivery and drained write, on
// a freed lane and by the backlog timer; when nothing can start, it simply returns.
void LocalRpcServerPrivate::start_next_outbound_item(const OutboundStatePtr &state)
{
    if (!state)
        return;
    OutboundObject item;
    EncoderLane lane;
    QPointer<QLocalSocket> socket;
    {
        std::unique_lock lock(state->mutex);
        socket = state->socket;
        if (state->stopped || state->encoding || !socket
            || socket->state() != QLocalSocket::ConnectedState)
            return;
        bool from_priority = false;
        if (!state->priority_queue.empty()) {
            // While an acknowledgement waits for the socket to drain, regular items wait behind
            // it. The timer is armed once for this wait; bytesWritten usually brings the method
            // back earlier.
            if (socket->bytesToWrite() > kAcknowledgementBacklog) {
                if (state->backlog_timer_armed)
                    return;
                state->backlog_timer_armed = true;
                // The generation goes with the timer, so one left over from an earlier wait can be
                // told from the current one.
                const std::int64_t generation = ++state->backlog_timer_generation;
                // Qt is called without the mutex held.
                lock.unlock();
                QTimer::singleShot(kBacklogTimerMs, Qt::PreciseTimer, q,
                                   [this, state, generation] {
                                       backlog_timer_fired(state, generation);
                                   });
                return;
            }
            // The backlog has drained far enough, so the timer is disarmed and any shot still to
            // come is outdated.
            state->backlog_timer_armed = false;
            ++state->backlog_timer_generation;
            from_priority = true;
        } else {
            // Regular items have no deadline: they stay queued until bytesWritten reports enough
            // progress.
            if (state->regular_queue.empty() || socket->bytesToWrite() > kRegularBacklog)
                return;
        }
        std::deque<OutboundObject> &queue =
            from_priority ? state->priority_queue : state->regular_queue;
        item = std::move(queue.front());
        queue.pop_front();
        // Set under the same lock that removed the item, so a nested call cannot start a second
        // one. The item's callbacks move into the state, where stop_outbound_socket finds them
        // while the item is in no queue. Its reservation stays in the queue's total.
        state->encoding = true;
        state->active_reservation_bytes = item.reservation_bytes;
        state->active_priority_lane = item.accepted;
        state->active_reply_encoder = item.reply;
        state->active_low_priority_event = !item.reply;
        if (item.accepted)
            state->active_admitted_callback = std::move(item.admitted_callback);
        state->active_written_callback = std::move(item.written_callback);
        lane = item.accepted ? EncoderLane::Accepted
                             : (item.reply ? EncoderLane::Reply : EncoderLane::Event);
    }
    if (!try_take_lane(lane)) {
        LocalRpcServer::ReplyCallback admitted;
        LocalRpcServer::ReplyCallback written;
        bool stopped = false;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped) {
                stopped = true;
                admitted = std::move(state->active_admitted_callback);
                written = std::move(state->active_written_callback);
            } else {
                item.admitted_callback = std::move(state->active_admitted_callback);
                item.written_callback = std::move(state->active_written_callback);
                std::deque<OutboundObject> &queue =
                    item.accepted ? state->priority_queue : state->regular_queue;
                // No lane was free, so the item returns to the front with its callbacks, and the
                // order of the frames is unchanged. The active fields are cleared as if it had not
                // been taken.
                queue.push_front(std::move(item));
                state->encoding = false;
                state->active_reservation_bytes = 0;
                state->active_priority_lane = false;
                state->active_reply_encoder = false;
                state->active_low_priority_event = false;
            }
        }
        if (stopped) {
            if (admitted)
                admitted(false);
            if (written)
                written(false);
            return;
        }
        EncoderWaiters &waiters = encoder_waiters[lane_index(lane)];
        if (socket && !waiters.members.contains(socket.data())) {
            // The limit applies to all three lanes of this server together. A socket that already
            // waits in the lane keeps its place.
            const qsizetype waiting = encoder_waiters[0].members.size()
                                      + encoder_waiters[1].members.size()
                                      + encoder_waiters[2].members.size();
            if (waiting >= kEncoderWaiterLimit) {
                close_peer(socket.data(), QStringLiteral("outbound_encoder_waiter_overflow"),
                           false, state);
            } else {
                waiters.order.push_back(socket.data());
                waiters.members.insert(socket.data());
            }
        }
        return;
    }
    TargetPtr target;
    LocalRpcServer::ReplyCallback admitted;
    {
        std::unique_lock lock(state->mutex);
        if (state->stopped) {
            // The lane is released by hand here because encoder_admission_held is not set yet, so
            // no other path knows of it.
            release_lane(lane);
            notify_outbound_encoder_waiters();
            return;
        }
        // From here the slot belongs to the state, and whichever path first clears the flag gives
        // it back.
        state->encoder_admission_held = true;
        state->admission_lane = lane;
        target = state->reply_target;
        admitted = std::move(state->active_admitted_callback);
    }
    // Tells the caller that the acknowledgement has its encoder slot. It runs without the lock, as
    // it may send something itself.
    if (admitted)
        admitted(true);

    const bool accepted = item.accepted;
    const bool prevalidated = item.prevalidated;
    QJsonObject object = std::move(item.object);
    // The job holds the state and the target by shared pointer and does not capture the server, so
    // it may outlast it. It produces a frame or a failure reason; touching the socket is left to
    // the delivery on the server's thread.
    const bool started = start_ipc_worker_job(encoder_pool(lane),
                                              [state, target, object, accepted, prevalidated] {
        std::function<void()> hook;
        {
            std::lock_guard lock(observer_mutex());
            hook = encoder_hook();
        }
        if (hook)
            hook();
        QByteArray secret;
        std::shared_ptr<IpcCryptoSession> session;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped) {
                // Done in place, since release_outbound_encoder_admission would lock the mutex
                // that is already held here.
                if (state->encoder_admission_held) {
                    state->encoder_admission_held = false;
                    release_lane(state->admission_lane);
                }
                notify_outbound_encoder_waiters();
                return;
            }
            // Read when the job runs, not when it was queued, and under the mutex, because the
            // handshake sets sender_session on the server's thread.
            secret = state->auth_secret;
            session = state->sender_session;
        }
        QByteArray frame;
        QString reason;
        std::int64_t budget = accepted ? kAcknowledgementPreencodeBudget : kPreencodeBudget;
        // Items marked prevalidated skip this measure. A refusal is not handled here but travels
        // as a reason to the delivery, which closes the peer.
        if (!prevalidated && !outbound_json_value_fits_preencode_budget(object, budget, 0)) {
            reason = QStringLiteral("outbound_encoder_failure");
        } else if (ipc_auth_secret_is_valid(secret)) {
            const QByteArray json = signed_frame_json(object, secret);
            QByteArray sealed;
            QString error;
            // With a secret set, a missing or inactive session leaves sealed empty and so becomes
            // a failure; the plain branch is not used as a fallback.
            if (session && session->active() && !json.isEmpty())
                sealed = session->encrypt_json(json, &error);
            if (sealed.isEmpty())
                reason = QStringLiteral("crypto_send_failure");
            else
                frame = encode_raw_frame(sealed);
        } else {
            const QByteArray json = compact_json(object);
            // The budget above is an estimate, so the real size is checked once more after
            // serializing.
            if (json.size() > kPlainFrameLimit)
                reason = QStringLiteral("outbound_encoder_failure");
            else
                frame = encode_raw_frame(json);
        }
        secret.fill('\0');
        // A server that closes after this post but before the delivery's turn never runs the
        // delivery; the slot is given back all the same.
        const bool posted = post_via_target(
            target,
            [state, frame, reason](LocalRpcServer *s) {
                server_private(s)->deliver_outbound_item(state, frame, reason);
            },
            [state] { release_outbound_encoder_admission(state); });
        // No delivery will run, so the lane is given back at once. If the fallback has already
        // done so, the cleared flag turns this release into nothing.
        if (!posted) {
            release_outbound_encoder_admission(state);
            notify_outbound_encoder_waiters();
        }
        std::function<void()> posted_hook;
        {
            std::lock_guard lock(observer_mutex());
            posted_hook = encoder_posted_hook();
        }
        if (posted_hook)
            posted_hook();
    });
    // The application is ending: nothing more is written, and the lane is given back.
    if (!started)
        release_outbound_encoder_admission(state);
}

// Ends the wait of an acknowledgement. A stopped state, a disarmed timer or another generation
// means that the wait is already over. Otherwise the item is started if the socket has drained by
// now, and the peer is closed if it has not.
void LocalRpcServerPrivate::backlog_timer_fired(const OutboundStatePtr &state,
                                                std::int64_t generation)
{
    QPointer<QLocalSocket> socket;
    bool start = false;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopped || !state->backlog_timer_armed
            || state->backlog_timer_generation != generation)
            return;
        state->backlog_timer_armed = false;
        if (state->priority_queue.empty())
            return;
        // The decision is made under the lock and carried out after it, since both outcomes lock
        // the state again.
        socket = state->socket;
        start = socket && socket->state() == QLocalSocket::ConnectedState
                && socket->bytesToWrite() <= kAcknowledgementBacklog;
    }
    if (start)
        start_next_outbound_item(state);
    else
        close_peer(socket.data(), QStringLiteral("accepted_reply_backlog_timeout"), false, state);
}

// Runs on the server's thread with the finished frame or the reason why there is none. Each way
// out gives the encoder lane back, which other sockets of the process may be waiting for. Only the
// success path resets encoding; a failed socket is stopped and starts nothing more.
void LocalRpcServerPrivate::deliver_outbound_item(const OutboundStatePtr &state,
                                                  const QByteArray &bytes,
                                                  const QString &failure_reason)
{
    QPointer<QLocalSocket> socket;
    bool stopped = false;
    {
        std::lock_guard lock(state->mutex);
        stopped = state->stopped;
        socket = state->socket;
    }
    // Despite its name it serves the success path too: it returns the lane and posts a retry for
    // waiting sockets.
    auto finish_failed = [&] {
        release_outbound_encoder_admission(state);
        schedule_outbound_encoder_retry();
    };
    if (stopped) {
        finish_failed();
        return;
    }
    if (!failure_reason.isEmpty()) {
        close_peer(socket.data(), failure_reason, false, state);
        finish_failed();
        return;
    }
    if (!socket || socket->state() != QLocalSocket::ConnectedState) {
        stop_outbound_socket(state);
        finish_failed();
        return;
    }
    // Written as a subtraction from the limit: with a limit of 100 bytes and 70 still unsent, a
    // frame of 30 passes and one of 31 closes the peer.
    if (bytes.size() > kWriteBacklogLimit - socket->bytesToWrite()) {
        close_peer(socket.data(), QStringLiteral("outbound_write_backlog_overflow"), false, state);
        finish_failed();
        return;
    }
    bool write_failed = false;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopped)
            write_failed = true;
        else
            state->pending_writes.push_back(
                PendingSocketWrite{bytes.size(), state->active_written_callback});
    }
    if (!write_failed)
        write_failed = socket->write(bytes) < bytes.size();
    if (write_failed) {
        close_peer(socket.data(), QStringLiteral("outbound_writer_failure"), false, state);
        finish_failed();
        return;
    }
    {
        std::unique_lock lock(state->mutex);
        // Writing may raise signals whose slots stop this state; its counters are then already
        // cleared and must not be adjusted again.
        if (state->stopped) {
            lock.unlock();
            finish_failed();
            return;
        }
        // Gives back the item's reservation to the queue it came from, and its place in the item
        // and plain event limits.
        std::int64_t &lane_total = state->active_priority_lane ? state->priority_reservation_bytes
                                                               : state->queued_reservation_bytes;
        lane_total = std::max<std::int64_t>(0, lane_total - state->active_reservation_bytes);
        state->active_reservation_bytes = 0;
        state->queued_items = std::max(0, state->queued_items - 1);
        if (state->active_low_priority_event)
            state->low_priority_events = std::max(0, state->low_priority_events - 1);
        state->active_priority_lane = false;
        state->active_reply_encoder = false;
        state->active_low_priority_event = false;
        // From now on only the pending entry answers for the frame, with true when its bytes are
        // out or false if the socket is stopped first.
        state->active_written_callback = {};
        state->encoding = false;
    }
    // The lane is returned before the next item is tried. The acknowledgement lane holds one job,
    // so a following acknowledgement would otherwise be turned away by its own predecessor.
    finish_failed();
    start_next_outbound_item(state);
}

// Accounts for a frame that does not pass through an encoder, as the server hello does. It must be
// called before the write, and after false the bytes must not be written, because the socket has
// been stopped.
bool LocalRpcServerPrivate::queue_outbound_socket_write(const OutboundStatePtr &state,
                                                        std::int64_t byte_count,
                                                        LocalRpcServer::ReplyCallback callback)
{
    if (!state || byte_count < 1)
        return false;
    std::lock_guard lock(state->mutex);
    if (state->stopped)
        return false;
    state->pending_writes.push_back(PendingSocketWrite{byte_count, std::move(callback)});
    return true;
}

// Settles frames in the order in which they were written. With 100 and 50 bytes pending, a report
// of 120 completes the first and leaves 30 of the second; the next 30 complete that one. The
// callbacks run after the lock is released, since they may send more.
void LocalRpcServerPrivate::complete_outbound_socket_writes(const OutboundStatePtr &state,
                                                            std::int64_t written)
{
    if (!state || written < 1)
        return;
    std::vector<LocalRpcServer::ReplyCallback> done;
    {
        std::lock_guard lock(state->mutex);
        while (!state->pending_writes.empty()) {
            PendingSocketWrite &front = state->pending_writes.front();
            const std::int64_t used = std::min(front.remaining_bytes, written);
            front.remaining_bytes -= used;
            written -= used;
            if (front.remaining_bytes > 0)
                break;
            if (front.written_callback)
                done.push_back(std::move(front.written_callback));
            state->pending_writes.pop_front();
            if (written <= 0)
                break;
        }
    }
    for (const auto &callback : done)
        callback(true);
}

// Merges many wake-ups into one posted retry, as several lanes may be freed before the event loop
// gets to it.
void LocalRpcServerPrivate::schedule_outbound_encoder_retry()
{
    if (outbound_encoder_retry_posted)
        return;
    outbound_encoder_retry_posted = true;
    post_to(q, [this] { retry_outbound_encoders(); });
}

void LocalRpcServerPrivate::retry_outbound_encoders()
{
    // Cleared before the loop, so that a lane freed while it runs can post a further retry.
    outbound_encoder_retry_posted = false;
    for (const EncoderLane lane : {EncoderLane::Accepted, EncoderLane::Reply, EncoderLane::Event}) {
        EncoderWaiters &waiters = encoder_waiters[lane_index(lane)];
        // Stops once the lane is full, since a socket taken from the front in vain would rejoin at
        // the back and lose its place. The batch limit bounds the work done for one lane in one
        // turn.
        for (int i = 0; i < kRetryBatch && !waiters.order.empty()
                        && lane_jobs[lane_index(lane)].load() < kLaneLimits[lane_index(lane)];
             ++i) {
            QLocalSocket *socket = waiters.order.front();
            // Removed before the start, because start_next_outbound_item may enter the socket
            // again. It picks whatever item is next by then, which may belong to another lane.
            waiters.order.pop_front();
            waiters.members.remove(socket);
            if (const OutboundStatePtr state = outbound_states.value(socket))
                start_next_outbound_item(state);
        }
    }
}

// Counts and perhaps logs the close, fails all that is still queued, then ends the connection. It
// must be called without the state's mutex, which it takes itself.
void LocalRpcServerPrivate::close_peer(QLocalSocket *socket, const QString &reason, bool abort,
                                       OutboundStatePtr state)
{
    if (!socket)
        return;
    if (!state)
        state = outbound_states.value(socket);
    // With a secret set, a peer that has not authenticated is closed without being counted or
    // logged, so strangers cannot fill the log.
    if (!ipc_auth_secret_is_valid(auth_secret) || authenticated_sockets.contains(socket)) {
        const QString text = reason.isEmpty() ? QStringLiteral("unknown") : reason;
        const std::uint64_t count = ++peer_close_counts[text];
        std::function<void(const QString &)> observer;
        {
            std::lock_guard lock(observer_mutex());
            observer = peer_close_observer();
        }
        if (observer)
            observer(text);
        if (is_power_of_two(count)) {
            int priority_items = 0, regular_items = 0, pending_writes = 0, queued_items = 0,
                low_priority_events = 0;
            std::int64_t queued_bytes = 0, priority_bytes = 0, active_bytes = 0;
            bool encoding = false, held = false, reply_encoder = false, priority_lane = false,
                 sender_active = false;
            if (state) {
                // The figures are copied before stop_outbound_socket below resets them, and under
                // the mutex, as encoder jobs change some of them.
                std::lock_guard lock(state->mutex);
                queued_items = state->queued_items;
                priority_items = static_cast<int>(state->priority_queue.size());
                regular_items = static_cast<int>(state->regular_queue.size());
                low_priority_events = state->low_priority_events;
                pending_writes = static_cast<int>(state->pending_writes.size());
                queued_bytes = state->queued_reservation_bytes;
                priority_bytes = state->priority_reservation_bytes;
                active_bytes = state->active_reservation_bytes;
                encoding = state->encoding;
                held = state->encoder_admission_held;
                reply_encoder = state->active_reply_encoder;
                priority_lane = state->active_priority_lane;
                sender_active = state->sender_session && state->sender_session->active();
            }
            VF_LOG_WARNING(
                "desktop_ipc peer_close reason={} count={} authenticated=1 queued_items={} "
                "priority_items={} regular_items={} low_priority_events={} pending_writes={} "
                "queued_reservation_bytes={} priority_reservation_bytes={} "
                "active_reservation_bytes={} write_backlog_bytes={} encoding={} "
                "encoder_admission_held={} active_reply_encoder={} active_priority_lane={} "
                "sender_active={} event_encoder_jobs={} reply_encoder_jobs={} "
                "accepted_encoder_jobs={}",
                text, count, queued_items, priority_items, regular_items, low_priority_events,
                pending_writes, queued_bytes, priority_bytes, active_bytes,
                socket->bytesToWrite(), int(encoding), int(held), int(reply_encoder),
                int(priority_lane), int(sender_active), lane_jobs[2].load(), lane_jobs[1].load(),
                lane_jobs[0].load());
        }
    }
    // The callbacks hear of the failure before the connection is ended, which may itself lead to
    // remove_socket.
    if (state)
        stop_outbound_socket(state);
    if (socket->state() == QLocalSocket::ConnectedState) {
        // abort() drops what Qt has not sent yet, whereas disconnectFromServer() lets pending
        // bytes go out first. A socket that is already closing is left to finish.
        if (abort)
            socket->abort();
        else
            socket->disconnectFromServer();
    }
}

} // namespace vorlen::desktop::ipc
