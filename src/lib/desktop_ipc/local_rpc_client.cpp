/*
 * Provides a blocking request client and two helpers, for verifying inbound objects and writing
 * sealed frames, that work on state passed in by the caller. A call needs a connected socket; it
 * sets up the channel keys on first use, may reconnect once to enrol the peer, then signs and
 * sends the request and reads frames until the answer with its id arrives or time runs out.
 * Connecting resets keys, buffer and replay cache, and the process id recorded then keeps a forked
 * child off the parent's channel.
 */
#include "desktop_ipc/local_rpc_client.h"

#include "core/native_process_memory.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QUuid>

#include <algorithm>

namespace vorlen::desktop::ipc {

namespace {

RpcResponse failure(const QString &text)
{
    RpcResponse response;
    response.local_error = text;
    return response;
}

int remaining_ms(const QDeadlineTimer &deadline)
{
    return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0));
}

// The desktop never speaks unsigned plain frames to the agent, which refuses them anyway.
const char *const kNoSecretError = "IPC encryption handshake failed: IPC crypto secret is unavailable.";

} // namespace

// Checks an object's proof with the verifier for its kind, since events and responses have
// separate ones. Without a valid secret there is nothing to check against and the result is true,
// so callers test the secret first, as process_inbound_data and ensure_crypto_session do.
bool verify_inbound_object_auth(const QJsonObject &object, const QByteArray &secret,
                                IpcReplayCache &cache, QString *error, const IpcClock &clock)
{
    if (!ipc_auth_secret_is_valid(secret))
        return true;
    const IpcAuthVerifyResult result =
        object_is_event(object)
            ? verify_ipc_event_auth(object, secret, cache, kIpcAuthWindowMs, clock)
            : verify_ipc_response_auth(object, secret, cache, kIpcAuthWindowMs, clock);
    if (result.ok)
        return true;
    if (error) {
        const QString message = result.error_message.trimmed();
        *error = message.isEmpty() ? QStringLiteral("IPC authentication failed.") : message;
    }
    return false;
}

// Seals and queues one object. An empty sealed result means encryption failed, and a short write
// counts as failure. True means the socket took the whole frame, not that it has been sent; the
// blocking client waits for that in its own write_outbound_object.
bool write_sealed_frame(QLocalSocket &socket, IpcCryptoSession &session,
                        const QJsonObject &object, QString *error)
{
    QString seal_error;
    const QByteArray sealed = session.encrypt_object(object, &seal_error);
    if (sealed.isEmpty()) {
        if (error)
            *error = seal_error;
        return false;
    }
    const QByteArray frame = encode_raw_frame(sealed);
    if (socket.write(frame) != frame.size()) {
        if (error)
            *error = QStringLiteral("Failed to write IPC request");
        return false;
    }
    return true;
}

LocalRpcClient::LocalRpcClient() = default;

LocalRpcClient::~LocalRpcClient()
{
    disconnect_from_endpoint();
}

// Runs a single request on a client of its own, whose destructor closes the connection. The two
// timeouts are separate budgets, so the second does not shrink when connecting is slow.
RpcResponse LocalRpcClient::call_once(const QString &endpoint, const QString &method,
                                      const QJsonObject &params, int connect_timeout_ms,
                                      int response_timeout_ms, const QByteArray &secret)
{
    LocalRpcClient client;
    client.set_auth_secret(secret);
    QString error;
    if (!client.connect_to_endpoint(endpoint, connect_timeout_ms, &error))
        return failure(error);
    return client.call(method, params, response_timeout_ms);
}

bool LocalRpcClient::secret_valid() const
{
    return ipc_auth_secret_is_valid(auth_secret_);
}

void LocalRpcClient::set_auth_secret(const QByteArray &secret)
{
    if (secret == auth_secret_)
        return;
    auth_secret_ = secret;
    // The socket stays open here, but clearing this flag and the session makes the next
    // ensure_crypto_session reconnect and negotiate keys under the new secret.
    secure_connect_attempted_ = false;
    identity_retry_done_ = false;
    replay_cache_.clear();
    crypto_session_.reset();
}

// One deadline covers enrolment and connecting: with 3000 ms and an enrolment of 800, the socket
// gets 2200. An earlier connection is closed first. Unavailable leaves target at the public
// endpoint, while Failed ends the attempt without that fallback.
bool LocalRpcClient::connect_to_endpoint(const QString &endpoint, int timeout_ms, QString *error)
{
    disconnect_from_endpoint();
    owner_pid_ = vf::process_memory::self_pid();
    endpoint_name_ = endpoint.trimmed();
    const QDeadlineTimer deadline(std::max(timeout_ms, 1), Qt::CoarseTimer);
    if (!secret_valid()) {
        if (error)
            *error = QString::fromLatin1(kNoSecretError);
        return false;
    }
    QString target = endpoint_name_;
    secure_connect_attempted_ = true;
    const PeerEnrollmentResult enrolled =
        enroll_peer_sync(endpoint_name_, auth_secret_, remaining_ms(deadline));
    if (enrolled.status == PeerEnrollmentStatus::Failed) {
        if (error)
            *error = QStringLiteral("IPC peer identity enrollment failed.");
        return false;
    }
    if (enrolled.status == PeerEnrollmentStatus::Granted) {
        target = enrolled.endpoint;
        peer_enrolled_ = true;
    }
    if (deadline.hasExpired()) {
        if (error)
            *error = QStringLiteral("IPC connection timed out.");
        return false;
    }
    socket_.connectToServer(target, QIODevice::ReadWrite);
    if (socket_.waitForConnected(std::max(remaining_ms(deadline), 1)))
        return true;
    if (error)
        *error = socket_.errorString();
    return false;
}

void LocalRpcClient::disconnect_from_endpoint()
{
    secure_connect_attempted_ = false;
    peer_enrolled_ = false;
    identity_retry_done_ = false;
    receive_buffer_.clear();
    crypto_session_.reset();
    // A replay into the next connection cannot pass its new channel keys.
    replay_cache_.clear();
    if (owner_pid_ != 0) {
        const std::int64_t owner = owner_pid_;
        // Zero means that no channel is claimed, which makes call() refuse until the next connect.
        owner_pid_ = 0;
        if (owner != vf::process_memory::self_pid()) {
            // The channel belongs to the parent process; close only our copy.
            socket_.abort();
            return;
        }
    }
    if (socket_.state() != QLocalSocket::UnconnectedState) {
        // Gives buffered output up to 100 ms to drain before abort() discards it.
        socket_.disconnectFromServer();
        if (socket_.state() != QLocalSocket::UnconnectedState)
            socket_.waitForDisconnected(100);
        socket_.abort();
    }
}

// Does the key exchange once per connection; later calls return at the active() test. When no
// connect was attempted since the last reset, it opens the connection itself before sending the
// hello.
bool LocalRpcClient::ensure_crypto_session(int timeout_ms, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (!secret_valid())
        return fail(QString::fromLatin1(kNoSecretError));
    if (crypto_session_.active())
        return true;
    if (!secure_connect_attempted_ && !connect_to_endpoint(endpoint_name_, timeout_ms, error))
        return false;
    if (endpoint_name_.trimmed().isEmpty())
        return fail(QStringLiteral("IPC endpoint name is empty"));

    IpcCryptoClientHandshake handshake;
    QJsonObject hello;
    QString hello_error;
    if (!make_ipc_crypto_client_hello(endpoint_name_, auth_secret_, &handshake, &hello,
                                      &hello_error))
        return fail(QStringLiteral("IPC encryption handshake failed: %1").arg(hello_error));
    const QByteArray frame = encode_frame(hello);
    if (socket_.write(frame) != frame.size())
        return fail(QStringLiteral("Failed to write IPC encryption handshake."));
    // waitForBytesWritten also returns false when nothing is left to write, so it is an error only
    // with bytes still queued.
    if (!socket_.waitForBytesWritten(std::max(timeout_ms, 1)) && socket_.bytesToWrite() > 0)
        return fail(socket_.errorString());

    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < timeout_ms) {
        receive_buffer_.append(socket_.readAll());
        FrameDecodeResult taken = try_take_frame(receive_buffer_, kMaxHandshakeFramePayload);
        if (taken.status == FrameDecodeStatus::Incomplete) {
            // Waits in slices of at most 100 ms and at least 1: with 3000 ms allowed and 2950 gone
            // the slice is 50. A slice that ends without data is fine while the socket is
            // connected.
            const int wait = static_cast<int>(
                std::min<qint64>(std::max<qint64>(timeout_ms - elapsed.elapsed(), 1), 100));
            if (!socket_.waitForReadyRead(wait)
                && socket_.state() != QLocalSocket::ConnectedState)
                return fail(socket_.errorString());
            continue;
        }
        if (taken.status == FrameDecodeStatus::Error)
            return fail(QStringLiteral("IPC encryption handshake failed: %1").arg(taken.error));
        if (object_is_ipc_crypto_server_hello(taken.object)) {
            QString finish_error;
            const bool finished = finish_ipc_crypto_client_handshake(
                handshake, taken.object, endpoint_name_, auth_secret_, &crypto_session_,
                &finish_error);
            handshake.clear();
            if (finished)
                return true;
            return fail(QStringLiteral("IPC encryption handshake failed: %1").arg(finish_error));
        }
        if (verify_inbound_object_auth(taken.object, auth_secret_, replay_cache_, nullptr))
            return fail(QStringLiteral("IPC encryption handshake failed: legacy authenticated IPC "
                                       "endpoint does not support encrypted IPC."));
        return fail(QStringLiteral(
            "IPC encryption handshake failed: server did not return a crypto server hello."));
    }
    return fail(QStringLiteral("IPC encryption handshake timed out."));
}

// Preparation runs against one deadline, while the wait for the answer starts its own clock with
// the full timeout_ms: 5000 with 1000 spent on handshakes can take about 6000 to time out.
RpcResponse LocalRpcClient::call(const QString &method, const QJsonObject &params, int timeout_ms)
{
    const std::int64_t self = vf::process_memory::self_pid();
    if (owner_pid_ != 0 && owner_pid_ != self) {
        // A forked child gives up its copy of the channel before failing, so it needs a
        // connect_to_endpoint of its own next.
        disconnect_from_endpoint();
        return failure(QStringLiteral("Inherited IPC channels require a fresh connection."));
    }
    if (owner_pid_ != self || socket_.state() != QLocalSocket::ConnectedState)
        return failure(QStringLiteral("IPC client is not connected"));

    const QDeadlineTimer deadline(std::max(timeout_ms, 1), Qt::CoarseTimer);
    QString error;
    if (!ensure_crypto_session(remaining_ms(deadline), &error))
        return failure(error);

    // A connection to the public endpoint gets one more enrolment attempt before the request.
    if (!peer_enrolled_ && !identity_retry_done_) {
        bool ok = !deadline.hasExpired()
                  && connect_to_endpoint(endpoint_name_, remaining_ms(deadline), &error);
        if (ok) {
            // Set after connect_to_endpoint because that call clears it. From then on calls on
            // this connection skip the retry, even if the peer still is not enrolled.
            identity_retry_done_ = true;
            ok = !deadline.hasExpired()
                 && ensure_crypto_session(remaining_ms(deadline), &error);
        }
        if (!ok || deadline.hasExpired())
            return failure(error.isEmpty() ? QStringLiteral("IPC identity preparation timed out.")
                                           : error);
    }

    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject request = sign_ipc_request(make_request(id, method, params), auth_secret_);
    if (!write_outbound_object(request, timeout_ms, &error))
        return failure(error);

    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < timeout_ms) {
        receive_buffer_.append(socket_.readAll());
        // Empties the buffer of complete frames before waiting again, because data already read
        // triggers no further readiness.
        for (;;) {
            FrameDecodeResult taken = try_take_inbound_object();
            if (taken.status == FrameDecodeStatus::Incomplete)
                break;
            if (taken.status == FrameDecodeStatus::Error)
                return failure(taken.error);
            QString auth_error;
            if (!verify_inbound_object_auth(taken.object, auth_secret_, replay_cache_,
                                            &auth_error))
                return failure(auth_error);
            if (object_is_event(taken.object)) {
                // Events other than completions have no receiver in this client and are dropped.
                if (!event_is_request_completion(taken.object))
                    continue;
                RpcResponse completed = parse_request_completion(taken.object);
                // An invalid completion ends the call whatever its id, since it cannot be matched
                // reliably.
                if (!completed.valid || completed.id == id)
                    return completed;
                continue;
            }
            RpcResponse response = parse_response(taken.object);
            if (!response.valid)
                return response;
            // Another id can belong to an earlier call that timed out; accepted means that the
            // final answer is still to come.
            if (response.id != id || response.accepted)
                continue;
            return response;
        }
        const int wait = static_cast<int>(
            std::min<qint64>(std::max<qint64>(timeout_ms - elapsed.elapsed(), 1), 100));
        // A closed socket with bytes left gets another round, so an answer sent just before the
        // close is still read.
        if (!socket_.waitForReadyRead(wait) && socket_.state() != QLocalSocket::ConnectedState
            && socket_.bytesAvailable() == 0)
            return failure(socket_.errorString());
    }
    return failure(QStringLiteral("IPC request timed out"));
}

bool LocalRpcClient::write_outbound_object(const QJsonObject &object, int timeout_ms,
                                           QString *error)
{
    if (!write_sealed_frame(socket_, crypto_session_, object, error))
        return false;
    if (!socket_.waitForBytesWritten(std::max(timeout_ms, 1)) && socket_.bytesToWrite() > 0) {
        if (error)
            *error = socket_.errorString();
        return false;
    }
    return true;
}

// Takes one sealed frame from the buffer and decrypts it. Incomplete tells the caller to read
// more; a failed decryption is turned into Error with the object emptied, so a partly filled one
// is not used.
FrameDecodeResult LocalRpcClient::try_take_inbound_object()
{
    FrameDecodeResult result;
    RawFrameDecodeResult raw = try_take_raw_frame(receive_buffer_, kMaxSealedFramePayload);
    result.status = raw.status;
    if (raw.status != FrameDecodeStatus::Complete) {
        result.error = raw.error;
        return result;
    }
    QString error;
    if (!crypto_session_.decrypt_object(raw.payload, &result.object, &error)) {
        result.status = FrameDecodeStatus::Error;
        result.error = error;
        result.object = {};
    }
    return result;
}

} // namespace vorlen::desktop::ipc
