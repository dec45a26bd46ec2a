/*
 * Keeps up an authenticated, encrypted local-socket connection to the agent and carries requests,
 * answers and events over it without blocking. A connect attempt enrols the peer, opens the
 * socket, trades plain hello frames for channel keys and then sends a signed agent.hello; requests
 * are refused until that is answered. Inbound bytes go through one loop that unseals and verifies
 * frames, then hands on responses before events. Signal handlers may re-enter the client, so a
 * generation counter tells running code that its connection has been replaced. A failed attempt
 * fails pending requests and arms a reconnect timer with a growing delay.
 */
#include "desktop_ipc/local_rpc_async_client.h"

#include "core/native_process_memory.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "desktop_ipc/local_rpc_client.h"

#include <QMetaType>
#include <QPointer>
#include <QUuid>

#include <algorithm>
#include <utility>

namespace vorlen::desktop::ipc {

namespace {

constexpr auto kSnapshotEvent = "agent.snapshotChanged";

RpcResponse local_failure(const QString &id, const QString &text)
{
    RpcResponse response;
    response.id = id;
    response.local_error = text;
    return response;
}

} // namespace

LocalRpcAsyncClient::LocalRpcAsyncClient(QObject *parent)
    : QObject(parent)
    , replay_cache_(kClientReplayCacheCapacity)
    , owner_pid_(vf::process_memory::self_pid())
{
    qRegisterMetaType<RpcResponse>("vorlen::desktop::ipc::RpcResponse");
    qRegisterMetaType<RpcEvent>("vorlen::desktop::ipc::RpcEvent");
    reconnect_timer_.setSingleShot(true);
    handshake_timer_.setSingleShot(true);
    event_delivery_timer_.setSingleShot(true);
    slow_request_timer_.setInterval(1000);
    connect(&socket_, &QLocalSocket::connected, this, &LocalRpcAsyncClient::handle_connected);
    connect(&socket_, &QLocalSocket::disconnected, this,
            &LocalRpcAsyncClient::finalize_disconnection);
    connect(&socket_, &QLocalSocket::readyRead, this, &LocalRpcAsyncClient::process_inbound_data);
    connect(&socket_, &QLocalSocket::errorOccurred, this, &LocalRpcAsyncClient::handle_error);
    connect(&reconnect_timer_, &QTimer::timeout, this, &LocalRpcAsyncClient::connect_socket);
    connect(&handshake_timer_, &QTimer::timeout, this,
            &LocalRpcAsyncClient::handle_handshake_timeout);
    connect(&event_delivery_timer_, &QTimer::timeout, this,
            &LocalRpcAsyncClient::deliver_pending_events);
    connect(&slow_request_timer_, &QTimer::timeout, this,
            &LocalRpcAsyncClient::report_slow_pending_requests);
}

LocalRpcAsyncClient::~LocalRpcAsyncClient()
{
    // Signals of a dying object reach nobody worth telling; stop quietly.
    const QSignalBlocker blocker(this);
    stop();
    // The socket member outlives this body, and closing signals from its own destructor must not
    // reach slots of a half-destroyed client.
    socket_.disconnect(this);
}

bool LocalRpcAsyncClient::secret_valid() const
{
    return ipc_auth_secret_is_valid(auth_secret_);
}

// False in a process forked from the one that created or last claimed the client. The socket is
// shared with the parent there, so a child's reads or writes would disturb the parent's stream;
// stop() makes the current process the owner.
bool LocalRpcAsyncClient::is_owner() const
{
    return owner_pid_ == vf::process_memory::self_pid();
}

// A deadline without end reports -1 and an expired one 0; both become 0 here, which callers treat
// as no time left.
int LocalRpcAsyncClient::identity_remaining_ms() const
{
    return static_cast<int>(std::max<qint64>(identity_deadline_.remainingTime(), 0));
}

bool LocalRpcAsyncClient::is_connected() const
{
    return is_owner() && socket_.state() == QLocalSocket::ConnectedState && secret_valid()
           && authenticated_;
}

void LocalRpcAsyncClient::start(const QString &endpoint_name)
{
    stop();
    endpoint_name_ = endpoint_name.trimmed();
    if (endpoint_name_.isEmpty()) {
        emit transport_error(QStringLiteral("IPC endpoint name is empty"));
        return;
    }
    started_ = true;
    reconnect_delay_ms_ = reconnect_min_delay_ms_;
    connect_socket_for_enrollment(false);
}

void LocalRpcAsyncClient::reconnect_now()
{
    if (!is_owner())
        stop();
    if (endpoint_name_.trimmed().isEmpty()) {
        emit transport_error(QStringLiteral("IPC endpoint name is empty"));
        return;
    }
    started_ = true;
    reconnect_timer_.stop();
    reconnect_delay_ms_ = reconnect_min_delay_ms_;
    connect_socket_for_enrollment(false);
}

// The minimum is at least 1 because the backoff doubles the delay and 0 would stay 0. A maximum
// below it is raised: (500, 200) gives 500 and 500, and a current delay of 100 is clamped up to
// 500.
void LocalRpcAsyncClient::set_reconnect_delays(int initial_ms, int max_ms)
{
    reconnect_min_delay_ms_ = initial_ms >= 2 ? initial_ms : 1;
    reconnect_max_delay_ms_ = std::max(max_ms, reconnect_min_delay_ms_);
    reconnect_delay_ms_ =
        std::clamp(reconnect_delay_ms_, reconnect_min_delay_ms_, reconnect_max_delay_ms_);
}

void LocalRpcAsyncClient::connect_socket()
{
    connect_socket_for_enrollment(false);
}

// Starts one connection pass. The first has retry false and opens a fresh identity budget; the
// second, started after a key exchange over the public endpoint, has retry true and runs on what
// is left, so 1200 ms used of 3000 leaves it 1800.
void LocalRpcAsyncClient::connect_socket_for_enrollment(bool retry)
{
    if (!is_owner()) {
        stop();
        return;
    }
    if (!started_ || endpoint_name_.isEmpty())
        return;
    reconnect_timer_.stop();
    if (!retry)
        identity_deadline_ = QDeadlineTimer(identity_budget_ms_, Qt::CoarseTimer);
    via_enrollment_ingress_ = false;
    enrollment_retry_ = retry;
    // Bumped before the teardown so that a late enrolment callback or a decoding loop further up
    // the stack sees that its connection is gone.
    const std::uint64_t generation = ++connection_generation_;
    if (enrollment_client_)
        enrollment_client_->cancel();
    if (socket_.state() != QLocalSocket::UnconnectedState) {
        // Run by hand so that answers already received are delivered and the remaining requests
        // fail; it sets failure_handled_, which makes the disconnected signal from abort() a
        // no-op.
        finalize_disconnection();
        socket_.abort();
    }
    // finalize_disconnection may just have armed the timer, and its firing would cut off this
    // attempt.
    reconnect_timer_.stop();
    if (connected_reported_) {
        connected_reported_ = false;
        emit connection_changed(false);
    }
    reset_connection_state();
    failure_handled_ = false;

    // Without the shared secret there is no channel the agent would accept.
    if (!secret_valid()) {
        fail_connection(
            QStringLiteral("IPC encryption handshake failed: IPC crypto secret is unavailable."));
        return;
    }
    if (identity_remaining_ms() <= 0) {
        fail_connection(QStringLiteral("IPC identity preparation timed out."));
        return;
    }
    if (!enrollment_client_)
        enrollment_client_ = std::make_unique<PeerEnrollmentClient>();
    QPointer<LocalRpcAsyncClient> self(this);
    enrollment_client_->start(endpoint_name_, auth_secret_, identity_remaining_ms(),
                              [self, generation](const PeerEnrollmentResult &result) {
                                  if (self)
                                      self->handle_enrollment_result(result, generation);
                              });
}

// Opens the socket on the endpoint the enrolment chose. Failed ends the attempt instead of falling
// back to the public endpoint; that fallback is reserved for Unavailable. Results from a
// superseded attempt are dropped by the generation check.
void LocalRpcAsyncClient::handle_enrollment_result(const PeerEnrollmentResult &result,
                                                   std::uint64_t generation)
{
    if (!started_ || generation != connection_generation_)
        return;
    switch (result.status) {
    case PeerEnrollmentStatus::Failed:
        fail_connection(QStringLiteral("IPC peer identity enrollment failed."));
        return;
    case PeerEnrollmentStatus::Granted:
        via_enrollment_ingress_ = true;
        socket_.connectToServer(result.endpoint, QIODevice::ReadWrite);
        return;
    case PeerEnrollmentStatus::Unavailable:
        via_enrollment_ingress_ = false;
        socket_.connectToServer(endpoint_name_, QIODevice::ReadWrite);
        return;
    }
}

void LocalRpcAsyncClient::handle_connected()
{
    reconnect_delay_ms_ = reconnect_min_delay_ms_;
    authenticated_ = false;
    send_crypto_handshake();
}

// Sends the first frame of a connection, in plain form because no channel keys exist yet. The
// handshake timer gets the rest of the identity budget, not a fresh period.
void LocalRpcAsyncClient::send_crypto_handshake()
{
    if (!is_owner() || socket_.state() != QLocalSocket::ConnectedState || !secret_valid())
        return;
    if (identity_remaining_ms() <= 0) {
        fail_connection(QStringLiteral("IPC identity preparation timed out."));
        return;
    }
    QJsonObject hello;
    QString error;
    if (!make_ipc_crypto_client_hello(endpoint_name_, auth_secret_, &crypto_handshake_, &hello,
                                      &error)) {
        fail_connection(QStringLiteral("IPC encryption handshake failed: %1").arg(error));
        return;
    }
    const QByteArray frame = encode_frame(hello);
    if (socket_.write(frame) != frame.size()) {
        fail_connection(QStringLiteral("Failed to write IPC encryption handshake."));
        return;
    }
    crypto_hello_sent_ = true;
    handshake_timer_.start(identity_remaining_ms());
}

void LocalRpcAsyncClient::handle_crypto_handshake_response(const QJsonObject &object)
{
    if (!crypto_hello_sent_) {
        fail_connection(
            QStringLiteral("IPC encryption failed: unexpected crypto handshake response."));
        return;
    }
    if (object_is_ipc_crypto_server_hello(object)) {
        QString error;
        const bool finished = finish_ipc_crypto_client_handshake(
            crypto_handshake_, object, endpoint_name_, auth_secret_, &crypto_session_, &error);
        crypto_handshake_.clear();
        crypto_hello_sent_ = false;
        if (!finished) {
            fail_connection(QStringLiteral("IPC encryption handshake failed: %1").arg(error));
            return;
        }
        // New channel keys: nothing recorded under the old ones can be replayed into them.
        replay_cache_.clear();
        // A channel reached through the enrolment endpoint goes straight on to agent.hello. One on
        // the public endpoint is dropped once and the enrolment tried again; on that second pass
        // enrollment_retry_ is true, so even another Unavailable proceeds and the client cannot
        // loop here.
        if (via_enrollment_ingress_ || enrollment_retry_)
            send_auth_handshake();
        else
            connect_socket_for_enrollment(true);
        return;
    }
    if (verify_inbound_object_auth(object, auth_secret_, replay_cache_, nullptr, clock_)) {
        fail_connection(QStringLiteral("IPC encryption handshake failed: legacy authenticated IPC "
                                       "endpoint does not support encrypted IPC."));
        return;
    }
    fail_connection(QStringLiteral(
        "IPC encryption handshake failed: server did not return a crypto server hello."));
}

void LocalRpcAsyncClient::send_auth_handshake()
{
    if (!is_owner() || socket_.state() != QLocalSocket::ConnectedState || !secret_valid())
        return;
    if (identity_remaining_ms() <= 0) {
        fail_connection(QStringLiteral("IPC identity preparation timed out."));
        return;
    }
    // Kept apart from pending_requests_, so this exchange raises no request_finished;
    // handle_auth_handshake_response matches the answer by this id.
    auth_request_id_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject request = sign_ipc_request(
        make_request(auth_request_id_, QStringLiteral("agent.hello"), QJsonObject()),
        auth_secret_, clock_);
    QString error;
    if (!write_outbound_object(request, &error)) {
        fail_connection(error.trimmed().isEmpty()
                            ? QStringLiteral("Failed to write IPC authentication handshake.")
                            : error);
        return;
    }
    handshake_timer_.start(identity_remaining_ms());
}

void LocalRpcAsyncClient::handle_auth_handshake_response(const RpcResponse &response)
{
    if (auth_request_id_.isEmpty() || auth_request_id_ != response.id) {
        fail_connection(QStringLiteral(
            "IPC authentication failed: unexpected response before handshake completed."));
        return;
    }
    if (response.ok && response.accepted) {
        fail_connection(
            QStringLiteral("IPC authentication failed: handshake was accepted without completing."));
        return;
    }
    if (response.ok) {
        handshake_timer_.stop();
        auth_request_id_.clear();
        authenticated_ = true;
        if (!connected_reported_) {
            connected_reported_ = true;
            emit connection_changed(true);
        }
        return;
    }
    const QString message = response.error_message.trimmed();
    fail_connection(QStringLiteral("IPC authentication failed: %1")
                        .arg(message.isEmpty() ? QStringLiteral("IPC authentication handshake failed.")
                                               : message));
}

void LocalRpcAsyncClient::handle_handshake_timeout()
{
    if (!secret_valid() || authenticated_)
        return;
    if (crypto_hello_sent_ || !crypto_session_.active())
        fail_connection(QStringLiteral("IPC encryption handshake timed out."));
    else
        fail_connection(QStringLiteral("IPC authentication handshake timed out."));
}

// Ends the current attempt and arms the next. failure_handled_ is set before abort() so that the
// disconnected signal is not handled as a second failure, and the authenticated state is dropped
// before the requests fail, so a send_request from a request_finished handler is refused rather
// than written to the closing channel.
void LocalRpcAsyncClient::fail_connection(const QString &message)
{
    QString text = message.trimmed();
    if (text.isEmpty())
        text = QStringLiteral("IPC transport failed.");
    failure_handled_ = true;
    emit transport_error(text);
    reset_connection_state();
    fail_pending_requests(text);
    const bool was_reported = connected_reported_;
    connected_reported_ = false;
    if (socket_.state() != QLocalSocket::UnconnectedState)
        socket_.abort();
    if (was_reported)
        emit connection_changed(false);
    schedule_reconnect();
}

// Arms the timer with the current delay, then doubles it up to the maximum: with the defaults 100,
// 200, 400, 800, 1600, 2000, 2000. An active timer is left alone, so several failure paths for one
// loss advance the delay once.
void LocalRpcAsyncClient::schedule_reconnect()
{
    if (!started_ || endpoint_name_.isEmpty() || reconnect_timer_.isActive())
        return;
    reconnect_timer_.start(reconnect_delay_ms_);
    reconnect_delay_ms_ = std::min(reconnect_max_delay_ms_, 2 * reconnect_delay_ms_);
}

// Handles a lost connection that fail_connection has not dealt with. Bytes still buffered in the
// socket are decoded first, while the keys are in place, so an answer sent just before the peer
// closed reaches its request instead of being replaced by a disconnect error.
void LocalRpcAsyncClient::finalize_disconnection()
{
    if (failure_handled_)
        return;
    failure_handled_ = true;
    process_inbound_data();
    const bool was_started = started_;
    reset_connection_state();
    fail_pending_requests(QStringLiteral("IPC disconnected"));
    if (connected_reported_) {
        connected_reported_ = false;
        emit connection_changed(false);
    }
    if (was_started && started_)
        schedule_reconnect();
}

void LocalRpcAsyncClient::handle_error(QLocalSocket::LocalSocketError error)
{
    if (error == QLocalSocket::PeerClosedError) {
        finalize_disconnection();
        return;
    }
    if (failure_handled_ || !started_)
        return;
    const QString text = socket_.errorString();
    fail_connection(text.isEmpty() ? QStringLiteral("IPC socket error") : text);
}

void LocalRpcAsyncClient::reset_connection_state()
{
    handshake_timer_.stop();
    auth_request_id_.clear();
    crypto_session_.reset();
    crypto_handshake_.clear();
    crypto_hello_sent_ = false;
    authenticated_ = false;
    inbound_buffer_.clear();
    pending_events_.clear();
    events_held_since_.invalidate();
    event_delivery_timer_.stop();
}

void LocalRpcAsyncClient::stop()
{
    const bool owner = is_owner();
    // After a fork the copied requests and events belong to the parent, so they are dropped
    // without signals and this process takes over the object.
    if (!owner) {
        owner_pid_ = vf::process_memory::self_pid();
        pending_requests_.clear();
        pending_events_.clear();
    }
    ++connection_generation_;
    if (enrollment_client_)
        enrollment_client_->cancel();
    started_ = false;
    reconnect_timer_.stop();
    const bool was_reported = connected_reported_;
    connected_reported_ = false;
    failure_handled_ = true;
    reset_connection_state();
    fail_pending_requests(QStringLiteral("IPC client stopped"));
    if (socket_.state() != QLocalSocket::UnconnectedState) {
        if (owner)
            socket_.disconnectFromServer();
        socket_.abort();
    }
    if (was_reported)
        emit connection_changed(false);
}

void LocalRpcAsyncClient::set_auth_secret(QByteArray secret)
{
    if (!is_owner())
        stop();
    if (secret == auth_secret_)
        return;
    const bool was_connected = is_connected();
    const std::uint64_t generation = ++connection_generation_;
    if (enrollment_client_)
        enrollment_client_->cancel();
    // Moved aside so that a handler that calls stop() finds nothing left to fail; the loop below
    // then ends each request once.
    const QHash<QString, PendingRequest> moved = std::exchange(pending_requests_, {});
    failure_handled_ = true;
    reconnect_timer_.stop();
    handshake_timer_.stop();
    event_delivery_timer_.stop();
    slow_request_timer_.stop();
    pending_events_.clear();
    inbound_buffer_.clear();
    auth_secret_ = std::move(secret);
    replay_cache_.clear();
    crypto_session_.reset();
    crypto_handshake_.clear();
    crypto_hello_sent_ = false;
    authenticated_ = false;
    auth_request_id_.clear();
    connected_reported_ = false;
    socket_.abort();
    if (was_connected)
        emit connection_changed(false);
    for (auto it = moved.cbegin(); it != moved.cend(); ++it)
        emit request_finished(local_failure(it.key(), QStringLiteral("IPC authentication changed")));
    // A handler above that started or stopped the client has moved the generation on, and its
    // decision stands.
    if (started_ && connection_generation_ == generation)
        connect_socket_for_enrollment(false);
}

// Returns the id that a later request_finished will carry. An empty id means the request was
// refused, with transport_error as the report and no request_finished to follow.
QString LocalRpcAsyncClient::send_request(const QString &method, const QJsonObject &params)
{
    if (!is_owner()) {
        stop();
        emit transport_error(QStringLiteral("Inherited IPC channels require a fresh connection."));
        return {};
    }
    if (!is_connected()) {
        emit transport_error(socket_.state() == QLocalSocket::ConnectedState && secret_valid()
                                 ? QStringLiteral("IPC client is not authenticated")
                                 : QStringLiteral("IPC client is not connected"));
        return {};
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject request =
        sign_ipc_request(make_request(id, method, params), auth_secret_, clock_);
    QString error;
    if (write_outbound_object(request, &error)) {
        PendingRequest pending;
        pending.method = method.trimmed();
        pending.elapsed_timer.start();
        pending.next_report_ms = 5000;
        pending_requests_.insert(id, pending);
        if (!slow_request_timer_.isActive())
            slow_request_timer_.start();
        return id;
    }
    const QString text =
        error.trimmed().isEmpty() ? QStringLiteral("Failed to write IPC request") : error;
    // Posted to the event loop so that the caller has the returned id before the failure carrying
    // it is signalled.
    QTimer::singleShot(0, this, [this, id, text] {
        emit request_finished(local_failure(id, text));
        if (pending_requests_.isEmpty() && !pending_events_.isEmpty())
            event_delivery_timer_.start(0);
    });
    return id;
}

bool LocalRpcAsyncClient::write_outbound_object(const QJsonObject &object, QString *error)
{
    return write_sealed_frame(socket_, crypto_session_, object, error);
}

// Reads what the socket has and decodes complete frames; a partial one stays in inbound_buffer_
// for the next call. Responses and events are collected first and signalled after the loop, so
// their handlers do not run in the middle of decoding. A bad frame ends the connection, and
// responses collected before it are dropped: their requests fail with the connection's error
// instead.
void LocalRpcAsyncClient::process_inbound_data()
{
    if (!is_owner()) {
        stop();
        return;
    }
    const std::uint64_t generation = connection_generation_;
    inbound_buffer_.append(socket_.readAll());
    QList<RpcResponse> responses;
    QList<RpcEvent> events;
    const auto still_current = [&] { return connection_generation_ == generation; };
    const auto still_open = [&] {
        return still_current() && is_owner()
               && socket_.state() == QLocalSocket::ConnectedState;
    };

    while (still_current()) {
        if (!secret_valid())
            return;
        if (!crypto_session_.active()) {
            FrameDecodeResult taken = try_take_frame(inbound_buffer_, kMaxHandshakeFramePayload);
            if (taken.status == FrameDecodeStatus::Incomplete)
                break;
            if (taken.status == FrameDecodeStatus::Error) {
                fail_connection(QStringLiteral("IPC encryption handshake failed: %1").arg(taken.error));
                return;
            }
            handle_crypto_handshake_response(taken.object);
            // The step may have failed the connection or replaced it for the enrolment retry, and
            // in both cases the buffer no longer belongs to this loop.
            if (!still_open())
                return;
            continue;
        }
        RawFrameDecodeResult raw = try_take_raw_frame(inbound_buffer_, kMaxSealedFramePayload);
        if (raw.status == FrameDecodeStatus::Incomplete)
            break;
        if (raw.status == FrameDecodeStatus::Error) {
            fail_connection(raw.error);
            return;
        }
        QJsonObject object;
        QString error;
        // Decrypting comes first because the proof is inside the sealed object; it is then checked
        // against the secret and the replay cache before the object is interpreted.
        if (!crypto_session_.decrypt_object(raw.payload, &object, &error)) {
            fail_connection(error);
            return;
        }
        if (!verify_inbound_object_auth(object, auth_secret_, replay_cache_, &error, clock_)) {
            fail_connection(error);
            return;
        }
        if (object_is_event(object)) {
            if (!authenticated_) {
                fail_connection(QStringLiteral(
                    "IPC authentication failed: unexpected event before handshake completed."));
                return;
            }
            const RpcEvent event = parse_event(object);
            if (!event.valid) {
                fail_connection(event.local_error);
                return;
            }
            // A completion arrives in the form of an event but answers a request that was accepted
            // earlier, so it joins the responses and is not held back.
            if (event_is_request_completion(object)) {
                const RpcResponse completed = parse_request_completion(object);
                if (!completed.valid) {
                    fail_connection(completed.local_error);
                    return;
                }
                responses.append(completed);
            } else {
                events.append(event);
            }
            continue;
        }
        const RpcResponse response = parse_response(object);
        if (!response.valid) {
            fail_connection(response.local_error);
            return;
        }
        if (authenticated_) {
            responses.append(response);
            continue;
        }
        // Once this authenticates the connection, frames already buffered behind the agent.hello
        // answer are handled by the next rounds as ordinary traffic.
        handle_auth_handshake_response(response);
        if (!still_open())
            return;
    }
    if (!still_current())
        return;

    for (const RpcResponse &response : responses) {
        if (!still_current())
            return;
        // An accepted answer is interim: the request stays pending, and its slow-report clock
        // restarts from the acceptance.
        if (response.accepted) {
            const auto it = pending_requests_.find(response.id);
            if (it == pending_requests_.end())
                continue;
            it->elapsed_timer.restart();
            it->next_report_ms = 5000;
            emit request_accepted(it->method, response.id);
            continue;
        }
        finish_request(response);
    }
    for (const RpcEvent &event : events) {
        if (!still_current())
            return;
        enqueue_event(event);
    }
}

// Checks for pending requests again after the signal: a handler that sends a follow-up request
// keeps the queued events waiting.
void LocalRpcAsyncClient::finish_request(const RpcResponse &response)
{
    pending_requests_.remove(response.id);
    if (pending_requests_.isEmpty())
        slow_request_timer_.stop();
    emit request_finished(response);
    // Restarts a running hold timer too: held events are due now.
    if (pending_requests_.isEmpty() && !pending_events_.isEmpty())
        event_delivery_timer_.start(0);
}

// Queues an event. A new snapshot replaces a queued one and goes to the end: snapshot A, change 1,
// then snapshot B leaves change 1, B. The hold clock starts with the first event and is not
// restarted by later ones, so a steady stream cannot postpone delivery.
void LocalRpcAsyncClient::enqueue_event(const RpcEvent &event)
{
    if (event.event == QLatin1String(kSnapshotEvent)) {
        pending_events_.removeIf(
            [](const RpcEvent &queued) { return queued.event == QLatin1String(kSnapshotEvent); });
    }
    if (!events_held_since_.isValid())
        events_held_since_.start();
    pending_events_.append(event);
    schedule_event_delivery();
}

void LocalRpcAsyncClient::schedule_event_delivery()
{
    if (event_delivery_timer_.isActive() || pending_events_.isEmpty())
        return;
    if (pending_requests_.isEmpty()) {
        event_delivery_timer_.start(0);
        return;
    }
    // Waits for the rest of the hold limit: with 2000 ms and events held for 600, the timer runs
    // 1400. An overdue queue gets 0, which fires on a coming turn of the event loop.
    const qint64 held = events_held_since_.isValid() ? events_held_since_.elapsed() : 0;
    event_delivery_timer_.start(static_cast<int>(std::max<qint64>(event_hold_limit_ms_ - held, 0)));
}

// Delivers a batch of at most kEventsPerTurn events, then returns to the event loop. Twenty queued
// events with nothing pending go out as 8, 8 and 4.
void LocalRpcAsyncClient::deliver_pending_events()
{
    const bool held_too_long = events_held_since_.isValid()
                               && events_held_since_.elapsed() >= event_hold_limit_ms_;
    if (!pending_requests_.isEmpty() && !held_too_long) {
        schedule_event_delivery();
        return;
    }
    const std::uint64_t generation = connection_generation_;
    const bool had_pending = !pending_requests_.isEmpty();
    for (int i = 0; i < kEventsPerTurn && !pending_events_.isEmpty(); ++i) {
        if (connection_generation_ != generation)
            return;
        const RpcEvent event = pending_events_.takeFirst();
        emit event_received(event);
        if (!had_pending && !pending_requests_.isEmpty())
            break;
    }
    if (connection_generation_ != generation)
        return;
    if (pending_events_.isEmpty()) {
        events_held_since_.invalidate();
        return;
    }
    // The clock restarts for what is left, so behind a request that stays pending the next batch
    // waits another full hold limit.
    events_held_since_.start();
    if (pending_requests_.isEmpty()) {
        if (!event_delivery_timer_.isActive())
            event_delivery_timer_.start(0);
        return;
    }
    schedule_event_delivery();
}

void LocalRpcAsyncClient::report_slow_pending_requests()
{
    const int pending_count = static_cast<int>(pending_requests_.size());
    const QList<QString> ids = pending_requests_.keys();
    for (const QString &id : ids) {
        const auto it = pending_requests_.find(id);
        if (it == pending_requests_.end())
            continue;
        const qint64 elapsed = it->elapsed_timer.elapsed();
        if (elapsed < it->next_report_ms)
            continue;
        it->next_report_ms = elapsed + 30000;
        // Copied because a handler that adds or removes requests can invalidate the hash entry.
        const QString method = it->method;
        emit request_pending_slow(method, id, elapsed, pending_count);
    }
}

// Works on a copy of the ids because handlers may re-enter. An id that is no longer in the hash
// was ended by a nested call and is skipped, so it is not signalled twice.
void LocalRpcAsyncClient::fail_pending_requests(const QString &message)
{
    const QList<QString> ids = pending_requests_.keys();
    for (const QString &id : ids) {
        if (!pending_requests_.remove(id))
            continue;
        emit request_finished(local_failure(id, message));
    }
    slow_request_timer_.stop();
}

} // namespace vorlen::desktop::ipc
