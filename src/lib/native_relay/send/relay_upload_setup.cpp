/*
 * Prepares relay uploads up to the moment a socket may open, and rebuilds them after a restart. A
 * new send passes through checks, key setup, address lookup, session creation and the first save
 * of its resume record, and then opens the socket. The steps share an UploadContext held in
 * upload_contexts under the transfer id. A setup that can't go on yet is reduced to its request
 * and kept in pending_upload_setups, where a timer picks it up and runs the whole sequence again.
 * Network calls and events may change or end the transfer, or destroy the transport, so code after
 * them rechecks its state before going on.
 */
#include "native_relay/transport/relay_transport.h"

#include "client_side_crypto/ws_relay_encryption.h"
#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "core/fmt_qt.h"
#include "desktop_client/relay/relay_endpoint_rule.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_transfer.h"

#include <QEventLoop>
#include <QUuid>

#include <algorithm>

namespace vorlen::desktop::relay {

namespace {

using namespace detail;

// Log lines carry this fingerprint in place of the transfer id itself.
QString setup_fp(const QString &text)
{
    return diagnostic_fingerprint(text, 12);
}

bool is_terminal(const std::shared_ptr<RelayTransfer> &transfer)
{
    return relay_is_terminal_state(transfer->snapshot().state);
}

RelayTransferState state_of(const std::shared_ptr<RelayTransfer> &transfer)
{
    return transfer->snapshot().state;
}

// Turns a missing or negative size into 1048576 and caps the rest. The encrypted cap is 28 bytes
// below the plain one: a request for 8388608 stays as it is for a plain upload but becomes 8388580
// for an encrypted one. Applying it twice gives the same result, so a deferred request can pass
// through start_send again.
qint64 normalized_chunk_size(qint64 chunk, bool encrypted)
{
    if (chunk <= 0)
        chunk = 1048576;
    return std::min<qint64>(chunk, encrypted ? 8388580 : 8388608);
}

QUrl origin_of(const QUrl &url)
{
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    origin.setPort(url.port());
    return origin;
}

bool is_http_base(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

// The HTTP origin that serves a WebSocket URL's links.
QUrl http_origin_of_socket_url(const QUrl &url)
{
    QUrl origin = origin_of(url);
    origin.setScheme(url.scheme().toLower() == QLatin1String("wss") ? QStringLiteral("https")
                                                                    : QStringLiteral("http"));
    return origin;
}

// A reconnect address as a caller may hand it in: absolute, a host, nothing but scheme, host,
// port and path, and a WebSocket scheme or its HTTP twin.
std::optional<QUrl> acceptable_socket_url(const QUrl &input)
{
    // port() is -1 when the URL names no port, so this turns away only an explicit port 0.
    if (!input.isValid() || input.isEmpty() || input.isRelative() || input.host().isEmpty()
        || !input.userInfo().isEmpty() || input.hasQuery() || input.hasFragment()
        || input.port() == 0)
        return std::nullopt;
    QUrl url = input;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("ws") || scheme == QLatin1String("wss"))
        url.setScheme(scheme);
    else if (scheme == QLatin1String("http"))
        url.setScheme(QStringLiteral("ws"));
    else if (scheme == QLatin1String("https"))
        url.setScheme(QStringLiteral("wss"));
    else
        return std::nullopt;
    return url;
}

// Waits without blocking the thread's other work.
void wait_in_event_loop(int ms)
{
    // Other handlers on this thread run during the wait and may stop the transfer or destroy the
    // transport, so callers must recheck both afterwards.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Encodes the 16 raw bytes of a random UUID, so each new encrypted attempt gets its own id to bind
// its tags to.
QString encryption_attempt_id_fresh()
{
    return base64url_encode(QUuid::createUuid().toRfc4122());
}

} // namespace

// Runs one full setup pass and may be called again for the same transfer after a deferral. Each
// pass builds a new context from the request alone. A key or attempt id generated in an earlier
// pass is therefore dropped, which is harmless to resuming because no resume record is emitted
// before the last point where setup can be parked.
void QWebSocketRelayTransport::start_send(
    const std::shared_ptr<RelayTransfer> &transfer, const StartRelaySendRequest &input)
{
    BusyScope busy(this);
    // Becomes null if the transport is destroyed during one of the calls below. Members must not
    // be touched after such a call until this has been tested.
    QPointer<QWebSocketRelayTransport> self(this);
    if (!transfer || is_terminal(transfer))
        return;
    StartRelaySendRequest request = input;
    request.chunk_size = normalized_chunk_size(request.chunk_size, request.use_client_encryption);
    // Nothing has been built yet at this point, so the bare request is queued for another try in
    // 10 ms.
    if (!background_work_allowed()) {
        defer_upload_setup(transfer, request, 10, RelayErrorCategory::none, QString(), true);
        return;
    }
    // This pass replaces any queued one. A timer still running for the old entry finds nothing
    // under the id and does nothing.
    pending_upload_setups.remove(transfer->id());
    // Later steps call files.first() without a check of their own and rely on this test. The
    // context made here only carries the failure and is not put into upload_contexts.
    if (request.files.size() != 1) {
        auto context = std::make_shared<UploadContext>();
        context->transport_busy = busy_depth;
        context->transfer = transfer;
        context->request = request;
        fail_transfer(context, RelayErrorCategory::unsupported,
            QStringLiteral("Phase 4A supports one file per Zazuv transfer."));
        return;
    }
    // An encrypted send started here uses this size whatever the caller asked for.
    if (request.use_client_encryption)
        request.chunk_size = 1048576;
    auto context = std::make_shared<UploadContext>();
    context->transport_busy = busy_depth;
    context->transfer = transfer;
    context->request = request;
    upload_contexts.insert(transfer->id(), context);

    if (request.use_client_encryption) {
        // A key supplied by the caller is used as it is, otherwise a new 256-bit key is made. The
        // size check below covers both, so a failed generation and a supplied key of the wrong
        // length end the same way.
        context->encryption_key = request.content_key.isEmpty()
            ? byte_array_from_u8(crypto::generate_aes_gcm_key(256))
            : request.content_key;
        if (context->encryption_key.size() != 32) {
            fail_transfer(context, RelayErrorCategory::unknown,
                QStringLiteral("Could not initialize Zazuv encryption."));
            return;
        }
    }
    if (!ensure_upload_source_open(context))
        return;
    const RelayFileSnapshot &file = context->request.files.first();
    if (request.use_client_encryption) {
        const qint64 count = relay_fixed_frame_count(file.size);
        // The upper limit is 2 to the power of 32 frames, so the highest zero-based frame index,
        // 4294967295, still fits in 32 bits. A count below 1 is turned away as well.
        if (count < 1 || count > 4294967296LL) {
            fail_transfer(context, RelayErrorCategory::unsupported,
                QStringLiteral("Zazuv encryption file is too large."));
            return;
        }
        context->encrypted_frame_count = count;
        context->encryption_attempt_id = request.encryption_attempt_id.isEmpty()
            ? encryption_attempt_id_fresh()
            : request.encryption_attempt_id;
        // The profile tag ties key, attempt id, file size, frame count and source identity
        // together. The checkpoint tag covers offset 0 and frame 0, the state before anything is
        // sent. restore_send computes both again from the saved values and refuses the resume if
        // either differs.
        const QByteArray profile = relay_fixed_profile_tag(context->encryption_key,
            context->encryption_attempt_id, file.size, count, file.source_identity_json);
        const QByteArray checkpoint
            = relay_fixed_checkpoint_tag(context->encryption_key, context->encryption_attempt_id, 0, 0);
        if (profile.size() != 32 || checkpoint.size() != 32) {
            fail_transfer(context, RelayErrorCategory::unknown,
                QStringLiteral("Could not authenticate Zazuv resume state."));
            return;
        }
        context->profile_tag = base64url_encode(profile);
        context->checkpoint_tag = base64url_encode(checkpoint);
    }
    // Permission for background work may have gone while the source was opened and the tags
    // computed, so it is asked for again before the first network step.
    if (!background_work_allowed()) {
        park_setup(context, 10);
        return;
    }

    resolve_upload_connection(context);
    // The transfer may have been cancelled or the transport destroyed during the lookup, so this
    // comes before the result is read.
    if (!self || context->stopped || is_terminal(transfer))
        return;
    if (!context->connection.ok) {
        handle_upload_setup_failure(context, context->connection.error_category,
            relay_safe_error_message(context->connection.error_category), true);
        return;
    }
    // Parking before the session request means that a paused transfer creates no session on the
    // server. With a delay of 0 the timer fires at once, finds the transfer paused and leaves the
    // entry waiting.
    if (state_of(transfer) == RelayTransferState::paused) {
        park_setup(context, 0);
        return;
    }
    CreateRelaySessionRequest session_request;
    session_request.file_size = file.size;
    session_request.file_name = request.history_file_name;
    // The workspace name "private" stands for no team, so a null team id is sent for it.
    session_request.team_id = request.workspace_id == QLatin1String("private")
        ? QString()
        : request.workspace_id;
    session_request.fp_auth_code = request.fp_auth_code;
    if (!background_work_allowed()) {
        park_setup(context, 10);
        return;
    }
    obtain_upload_session(context, session_request);
    if (!self)
        return;
    // A cancel can arrive while the session request is under way, and the server then holds a
    // session nobody will use. This test has to come before the general stopped check below, which
    // could return first and leave that session open.
    if (context->session.ok && state_of(transfer) == RelayTransferState::cancelled) {
        reconcile_cancelled_upload_session(context, 0);
        return;
    }
    if (context->stopped || is_terminal(transfer))
        return;
    if (!context->session.ok) {
        handle_upload_setup_failure(context, context->session.error_category,
            relay_safe_error_message(context->session.error_category),
            relay_create_session_failure_retry_allowed(context->session));
        return;
    }
    // A link is prepared only for a send without a bundle whose session reports "v1" lookup.
    // obtain_upload_session doesn't fill in that field when it reuses an existing session.
    if (request.bundle_id.trimmed().isEmpty()
        && context->session.single_link_lookup == QLatin1String("v1")) {
        if (!prepare_single_link(context))
            return;
    }
    // A transfer URL given in the request takes precedence over the address from the connection
    // lookup.
    context->transfer_url = request.transfer_url.isEmpty() ? context->connection.ws_url
                                                           : request.transfer_url;
    // Phase 1 means the session exists but the upload init has not been accepted. Phase 2 is the
    // accepted state, and the resume record stores only whether phase 2 was reached.
    context->session_phase = 1;
    // The resume record is saved before the socket opens, so a crash after the first bytes still
    // finds one. Saving can itself fail the transfer or let it be stopped, hence the check that
    // follows.
    emit_upload_resume_metadata(context, context->transfer_url);
    if (!self || context->stopped)
        return;
    if (request.use_client_encryption && request.resumable_requested) {
        // An unset callback counts as a refusal, so a resumable encrypted send can't start without
        // a reservation.
        if (!config.reserve_encrypted_resume_state
            || !config.reserve_encrypted_resume_state(transfer->id())) {
            fail_transfer(context, RelayErrorCategory::unknown,
                QStringLiteral("Could not reserve encrypted Zazuv resume state."));
            return;
        }
    }
    // If the transfer was paused in the meantime, the prepared context stays in upload_contexts
    // and no socket is opened here.
    if (state_of(transfer) != RelayTransferState::paused)
        open_upload_socket(context, context->transfer_url, false);
}

// Ends this pass without an error and queues the request again. The category none makes
// restart_pending_upload_setup call start_send instead of replaying a failure.
void QWebSocketRelayTransport::park_setup(const Context &context, int delay_ms)
{
    context->stopped = true;
    finish_context(context);
    defer_upload_setup(context->transfer, context->request, delay_ms, RelayErrorCategory::none,
        QString(), true);
}

// Leaves its result in context->connection. If the transport goes away during the lookup, the
// context is left unchanged and the caller has to notice that through its own QPointer.
void QWebSocketRelayTransport::resolve_upload_connection(const Context &context)
{
    const StartRelaySendRequest &request = context->request;
    RelayConnectionMetaResult connection;
    // A request that names both an existing transfer and a socket address with a host needs no
    // lookup. Its HTTP route is the origin of the configured base URL, or is derived from the
    // socket address when that base is not a usable http or https URL.
    if (!request.existing_transfer_id.trimmed().isEmpty() && request.transfer_url.isValid()
        && !request.transfer_url.host().isEmpty()) {
        connection.ok = true;
        connection.ws_url = request.transfer_url;
        connection.http_route = is_http_base(config.relay_http_base_url)
            ? origin_of(config.relay_http_base_url)
            : http_origin_of_socket_url(request.transfer_url);
        context->connection = connection;
        return;
    }
    QPointer<QWebSocketRelayTransport> self(this);
    {
        RelayHttpClient client(make_http_client_config());
        connection = client.get_connection_meta();
    }
    if (!self)
        return;
    if (connection.ok && !relay_endpoint_allowed(connection.ws_url, config)) {
        // The first socket address comes from the service alone; it must lie in our domains.
        connection.ok = false;
        connection.error_category = RelayErrorCategory::server_error;
        connection.error = QStringLiteral("invalid_relay_endpoint");
    }
    // An empty or disallowed route doesn't fail the lookup. It is replaced by the origin of the
    // configured base URL.
    if (connection.ok
        && (connection.http_route.isEmpty()
            || !desktop_url_is_allowed(connection.http_route, config.allow_local_http))) {
        connection.http_route = origin_of(config.relay_http_base_url);
    }
    context->connection = connection;
}

// Reuses the session when the request carries both a transfer id and a session token, and
// otherwise asks the server for a new one. An id without a token is not enough and leads to a new
// session.
void QWebSocketRelayTransport::obtain_upload_session(
    const Context &context, const CreateRelaySessionRequest &session_request)
{
    const StartRelaySendRequest &request = context->request;
    if (!request.existing_transfer_id.trimmed().isEmpty()
        && !request.relay_session_token.trimmed().isEmpty()) {
        CreateRelaySessionResult session;
        session.ok = true;
        session.transfer_id = request.existing_transfer_id;
        session.relay_session_token = request.relay_session_token;
        session.relay_token_expires_at = request.relay_token_expires_at;
        context->session = session;
        return;
    }
    QPointer<QWebSocketRelayTransport> self(this);
    CreateRelaySessionResult session;
    {
        RelayHttpClient client(make_http_client_config());
        session = client.create_transfer_session(session_request);
    }
    if (self)
        context->session = session;
}

bool QWebSocketRelayTransport::prepare_single_link(const Context &context)
{
    // Unlike origin_of, this keeps the path of the configured base URL. publish_single_link later
    // uses the stored route both as the base for its requests and as the start of the share URL,
    // so the two must come from the same value.
    QUrl route = config.relay_http_base_url;
    route.setQuery(QString());
    route.setFragment(QString());
    context->connection.http_route = route;
    context->single_link_locator = relay_single_link_generate_locator();
    context->single_link_key = relay_single_link_generate_key();
    context->single_link_transfer_id = context->session.transfer_id;
    // Checking locator, key and transfer id here ends the send before any data moves.
    // publish_single_link would otherwise refuse the same values later.
    if (context->single_link_locator.isEmpty() || context->single_link_key.size() != 32
        || context->single_link_transfer_id.isEmpty()) {
        fail_transfer(context, RelayErrorCategory::unknown,
            QStringLiteral("Could not create the Zazuv single-file link."));
        return false;
    }
    return true;
}

// Rebuilds the context of an earlier upload from its saved record and registers it, without
// opening a socket. Each check that fails returns before the registration at the end, so a
// rejected resume never appears in upload_contexts.
void QWebSocketRelayTransport::restore_send(const std::shared_ptr<RelayTransfer> &transfer,
    const StartRelaySendRequest &input, const RelayResumeMetadata &metadata)
{
    BusyScope busy(this);
    if (!transfer)
        return;
    auto context = std::make_shared<UploadContext>();
    context->transport_busy = busy_depth;
    context->transfer = transfer;
    context->request = input;
    context->request.chunk_size
        = normalized_chunk_size(input.chunk_size, input.use_client_encryption);
    context->restored_metadata = metadata;
    context->restored = true;
    const StartRelaySendRequest &request = context->request;

    context->session.ok = true;
    context->session.transfer_id = metadata.transfer_id;
    // A token in the request wins over the saved one, while the expiry time is still taken from
    // the record.
    context->session.relay_session_token = request.relay_session_token.isEmpty()
        ? metadata.relay_session_token
        : request.relay_session_token;
    context->session.relay_token_expires_at = metadata.relay_token_expires_at;
    context->session.relay_vertical = metadata.relay_vertical;
    context->session.relay_admission_mode = metadata.relay_admission_mode;

    context->connection.ok = true;
    context->connection.ws_url = metadata.transfer_url;
    // The saved route is preferred, then the origin of the share URL, then the configured base.
    if (!metadata.relay_http_route.isEmpty())
        context->connection.http_route = metadata.relay_http_route;
    else if (!metadata.share_url.isEmpty())
        context->connection.http_route = origin_of(metadata.share_url);
    else
        context->connection.http_route = origin_of(config.relay_http_base_url);
    context->transfer_url = metadata.transfer_url;

    if (!metadata.transfer_id.isEmpty() && metadata.transfer_id == request.existing_transfer_id) {
        if (const auto refreshed = acceptable_socket_url(request.transfer_url)) {
            context->transfer_url = *refreshed;
            context->connection.ws_url = *refreshed;
            context->connection.http_route = http_origin_of_socket_url(*refreshed);
        }
    }

    context->share_url = metadata.share_url;
    context->share_expires_at = metadata.share_expires_at;
    context->single_link_locator = metadata.single_link_locator;
    context->single_link_key = crypto::decode_base64url(metadata.single_link_key.toLatin1());
    context->single_link_transfer_id = metadata.single_link_transfer_id;
    context->single_link_revision = metadata.single_link_revision;
    // The earlier run may have written the link without recording the answer. Marking it
    // unconfirmed makes the next publish read the stored link before it writes.
    context->single_link_unconfirmed = !context->single_link_locator.isEmpty();
    if (!context->single_link_locator.isEmpty()) {
        // A single link lives under the route it was created on, so the saved route is put back
        // even if a refreshed socket address has just replaced it.
        if (!metadata.relay_http_route.isEmpty())
            context->connection.http_route = metadata.relay_http_route;
        if (context->single_link_key.size() != 32 || context->single_link_transfer_id.isEmpty()) {
            fail_transfer(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Zazuv single-file resume credentials are invalid."));
            return;
        }
    }

    const qint64 file_size = request.files.isEmpty() ? 0 : request.files.first().size;
    // A saved offset outside the file is pulled into range: 900 for a 500-byte file becomes 500,
    // and without a file it becomes 0. Encrypted sends are held to the unclamped value further
    // down and fail if it doesn't fit.
    context->staked_offset = std::clamp<qint64>(metadata.staked_offset, 0, std::max<qint64>(0, file_size));
    const bool explicit_init = metadata.upload_init_accepted.has_value();
    // Progress, a true init flag or a share URL without a locator each prove acceptance. A share
    // URL with a locator is weaker evidence and counts only when the record has no init flag and
    // the revision is above 0. With offset 0, a locator and revision 3, a flag of false therefore
    // gives phase 1, while a missing flag gives phase 2. A bundle id also counts only when the
    // flag is missing.
    const bool accepted = metadata.encrypted_next_frame_index > 0 || metadata.staked_offset > 0
        || metadata.upload_init_accepted.value_or(false)
        || (!metadata.share_url.isEmpty()
            && (metadata.single_link_locator.isEmpty()
                || (!explicit_init && metadata.single_link_revision > 0)))
        || (!explicit_init && !request.bundle_id.trimmed().isEmpty());
    context->session_phase = accepted ? 2 : 1;
    context->encrypted_resume_frame_index = std::max<qint64>(0, metadata.encrypted_next_frame_index);

    if (request.use_client_encryption) {
        if (metadata.encryption_profile != QLatin1String(kRelayFixedProfileName)
            || metadata.encryption_attempt_id.isEmpty()) {
            fail_transfer(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Encrypted Zazuv resumes require the fixed-v1 profile."));
            return;
        }
        // The key must come from the request. The copy in the metadata is not used here.
        context->encryption_key = request.restore_content_key;
        if (context->encryption_key.size() != 32) {
            fail_transfer(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Zazuv encryption resume key is invalid."));
            return;
        }
        const qint64 n = metadata.encrypted_next_frame_index;
        const qint64 count = relay_fixed_frame_count(file_size);
        const QString identity
            = request.files.isEmpty() ? QString() : request.files.first().source_identity_json;
        // The range of n is tested first, so the offset is computed only for a frame index that
        // exists or for the end position n == count. The saved offset must be exactly the start of
        // frame n. The two tags then show that file size, source identity, offset and index belong
        // to this key and attempt, so an edited record or a changed source identity is refused.
        const bool valid = n >= 0 && n <= count
            && relay_fixed_frame_offset(file_size, n) == metadata.staked_offset
            && relay_fixed_tag_matches(metadata.profile_tag,
                relay_fixed_profile_tag(context->encryption_key, metadata.encryption_attempt_id,
                    file_size, count, identity))
            && relay_fixed_tag_matches(metadata.checkpoint_tag,
                relay_fixed_checkpoint_tag(context->encryption_key, metadata.encryption_attempt_id,
                    metadata.staked_offset, n));
        if (!valid) {
            fail_transfer(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Encrypted Zazuv resume state is invalid."));
            return;
        }
        context->encrypted_frame_count = count;
        context->encrypted_resume_frame_index = n;
        context->encryption_attempt_id = metadata.encryption_attempt_id;
        context->profile_tag = metadata.profile_tag;
        context->checkpoint_tag = metadata.checkpoint_tag;
        context->checkpoint_frame_index = n;
        context->checkpoint_offset = metadata.staked_offset;
        // When n equals count, each frame was checkpointed before the restart and none is left to
        // encrypt.
        context->all_frames_checkpointed = n == count;
    }
    upload_contexts.insert(transfer->id(), context);
}

// Collects the state that restore_send reads back, so a field added on one side needs its match on
// the other. The request must hold a file. The result contains the session token and, for
// encrypted sends, the content key, so it has to be handled as a secret.
RelayResumeMetadata QWebSocketRelayTransport::build_upload_resume_metadata(
    const Context &context, const QUrl &url) const
{
    const StartRelaySendRequest &request = context->request;
    const RelayTransferSnapshot snapshot = context->transfer->snapshot();
    RelayResumeMetadata m;
    m.schema_version = 1;
    m.transfer_id = context->session.transfer_id;
    m.workspace_id = request.workspace_id.trimmed().isEmpty() ? QStringLiteral("private")
                                                              : request.workspace_id.trimmed();
    m.history_file_name = request.history_file_name;
    m.transfer_url = url;
    m.relay_http_route = context->connection.http_route;
    m.share_url = context->share_url;
    m.share_expires_at = context->share_expires_at;
    m.relay_session_token = context->session.relay_session_token;
    m.relay_token_expires_at = context->session.relay_token_expires_at;
    m.relay_vertical = context->session.relay_vertical;
    m.relay_admission_mode = context->session.relay_admission_mode;
    m.peer_client_kind = snapshot.peer_client_kind;
    m.peer_durable_restart_resume = snapshot.peer_durable_restart_resume;
    m.chunk_size = request.chunk_size;
    // For encrypted sends the offset, frame index and tag must all describe the same checkpoint,
    // or the tag check on restore fails. That is why checkpoint_offset is stored here and not the
    // running staked_offset.
    m.staked_offset
        = request.use_client_encryption ? context->checkpoint_offset : context->staked_offset;
    m.encrypted_staked_chunk_index = context->encrypted_resume_frame_index;
    m.resume_eligible = request.resumable_requested;
    m.file = request.files.first();
    m.upload_init_accepted = context->session_phase == 2;
    m.single_link_locator = context->single_link_locator;
    if (!context->single_link_key.isEmpty())
        m.single_link_key = base64url_encode(context->single_link_key);
    m.single_link_transfer_id = context->single_link_transfer_id;
    m.single_link_revision = context->single_link_revision;
    if (request.use_client_encryption) {
        m.client_encryption_format = QStringLiteral("v2");
        m.encryption_profile = QString::fromLatin1(kRelayFixedProfileName);
        m.encryption_attempt_id = context->encryption_attempt_id;
        m.encrypted_next_frame_index = context->checkpoint_frame_index;
        m.checkpoint_tag = context->checkpoint_tag;
        m.profile_tag = context->profile_tag;
        m.local_encryption_key = base64url_encode(context->encryption_key);
    }
    return m;
}

// Hands the record to the transfer first and saves it only if the transfer accepts the event. A
// failed save fails the transfer, but only while this context is still the active one.
void QWebSocketRelayTransport::emit_upload_resume_metadata(const Context &context, const QUrl &url)
{
    if (!context || !context->transfer || context->request.files.isEmpty()
        || context->session.transfer_id.isEmpty())
        return;
    const RelayResumeMetadata metadata = build_upload_resume_metadata(context, url);
    // Both counters are read before the event is applied. If a listener pauses, cancels or
    // reconnects in response and a counter moves, the comparison below notices it and the outdated
    // record is not saved.
    const quint64 generation = context->transfer->control_generation();
    const quint64 attempt = context->socket_attempt;
    RelayTransportEvent event;
    event.type = RelayTransportEventType::resume_metadata_updated;
    event.resume_metadata = metadata;
    if (!context->transfer->apply_transport_event(event))
        return;
    QPointer<QWebSocketRelayTransport> self(this);
    // A restored send commits while still paused, before its first socket.
    auto current = [&] {
        // self is tested first because the other conditions read members of the transport. The
        // last one catches a context that has been replaced under the same transfer id.
        return self && context->socket_attempt == attempt && !context->stopped
            && context->transfer->control_generation() == generation
            && upload_contexts.value(context->transfer->id()) == context;
    };
    if (!current())
        return;
    const bool committed = commit_resume_metadata(context->transfer->id(), metadata);
    if (!committed && current()) {
        fail_transfer(context, RelayErrorCategory::unknown,
            QStringLiteral("Could not save Zazuv resume state."));
    }
}

// Writes the encrypted link descriptor to the server and, on success, sets the share URL and its
// expiry. It returns false for missing data, an outdated attempt, a conflict or used-up retries,
// and leaves it to the caller to decide what that means for the transfer.
bool QWebSocketRelayTransport::publish_single_link(
    const Context &context, quint64 generation, quint64 attempt)
{
    QPointer<QWebSocketRelayTransport> self(this);
    if (context->single_link_locator.isEmpty() || context->single_link_key.size() != 32
        || context->single_link_transfer_id.isEmpty() || context->direct_url_token.isEmpty()
        || !upload_attempt_is_current(context, generation, attempt))
        return false;
    // The waits below run an event loop, so another handler can call this method again for the
    // same context. The flag turns that second call away.
    if (context->single_link_publishing)
        return false;
    context->single_link_publishing = true;
    // Resets the flag on every way out. It holds its own shared pointer, so the context still
    // exists when the destructor runs.
    struct Clear
    {
        std::shared_ptr<UploadContext> c;
        ~Clear() { c->single_link_publishing = false; }
    } clear { context };
    auto current = [&] { return self && upload_attempt_is_current(context, generation, attempt); };

    const bool encrypted = context->request.use_client_encryption;
    RelaySingleLinkDescriptor descriptor;
    descriptor.version = 1;
    descriptor.transfer_id = context->single_link_transfer_id;
    descriptor.direct_url_token = context->direct_url_token;
    descriptor.encryption = encrypted ? QStringLiteral("v2") : QStringLiteral("none");
    if (encrypted)
        descriptor.content_key = context->encryption_key;
    if (!context->encryption_attempt_id.isEmpty())
        descriptor.resume_profile = QString::fromLatin1(kRelayFixedProfileName);
    descriptor.encryption_attempt_id = context->encryption_attempt_id;

    RelayClientConfig client_config = make_http_client_config();
    client_config.relay_http_base_url = context->connection.http_route;
    RelayHttpClient client(client_config);

    // A write that may have landed unseen is read back before the next one, so a lost answer
    // does not turn into a revision conflict.
    auto confirm = [&]() -> bool {
        // Suppose the first write reached the server but its answer was lost. The read then
        // returns, say, revision 1 with a descriptor equal to ours, and the next write expects 1
        // instead of 0. If the stored descriptor can't be decrypted or differs in any field, the
        // link is not ours to overwrite and publishing stops.
        if (!context->single_link_unconfirmed)
            return true;
        const GetRelaySingleLinkResult read = client.get_single_link(context->single_link_locator);
        if (!current())
            return false;
        if (read.ok) {
            const auto stored = relay_single_link_decrypt_descriptor(read.encrypted_descriptor,
                context->single_link_locator, context->single_link_key,
                context->single_link_transfer_id);
            if (!stored || stored->version != descriptor.version
                || stored->transfer_id != descriptor.transfer_id
                || stored->direct_url_token != descriptor.direct_url_token
                || stored->encryption != descriptor.encryption
                || stored->content_key != descriptor.content_key
                || stored->resume_profile != descriptor.resume_profile
                || stored->encryption_attempt_id != descriptor.encryption_attempt_id)
                return false;
            context->single_link_revision = read.revision;
            context->single_link_unconfirmed = false;
            return true;
        }
        // Not found together with revision 0 means that no write ever landed, so a first write may
        // go ahead. With a higher revision the link should exist, and its absence ends the
        // attempt.
        if (read.http_status == 404 && context->single_link_revision == 0) {
            context->single_link_unconfirmed = false;
            return true;
        }
        return false;
    };
    if (!confirm())
        return false;
    // The sealed text is kept in the context, so retries, and later calls while it is still set,
    // send the same text instead of encrypting again.
    if (context->sealed_descriptor.isEmpty()) {
        context->sealed_descriptor = relay_single_link_encrypt_descriptor(
            descriptor, context->single_link_locator, context->single_link_key)
                                         .value_or(QString());
        if (context->sealed_descriptor.isEmpty())
            return false;
    }
    PutRelaySingleLinkResult result;
    // Makes up to three writes, waiting 250 ms before the second and 500 ms before the third. Each
    // retry first settles what became of the previous write.
    for (int write = 0; write < 3; ++write) {
        if (write > 0) {
            wait_in_event_loop(write == 1 ? 250 : 500);
            if (!current() || !confirm())
                return false;
        }
        PutRelaySingleLinkRequest put;
        put.locator = context->single_link_locator;
        put.transfer_id = context->single_link_transfer_id;
        put.encrypted_descriptor = context->sealed_descriptor;
        put.expected_revision = context->single_link_revision;
        // Set before the request goes out, so an exit at any point after this leaves the mark in
        // place and the next call reads back before writing.
        context->single_link_unconfirmed = true;
        result = client.put_single_link(put);
        if (!current())
            return false;
        if (result.ok)
            break;
        const int status = result.http_status;
        // Only no answer, 408, 429 and statuses from 500 up are tried again. Another status, such
        // as 409, ends the call at once.
        if (!(status <= 0 || status == 408 || status == 429 || status > 499))
            return false;
    }
    if (!result.ok || result.transfer_id != context->single_link_transfer_id)
        return false;
    // The stored revision never moves backwards, even if the answer carries a lower number than
    // one already seen.
    context->single_link_revision = std::max(context->single_link_revision, result.revision);
    context->single_link_unconfirmed = false;
    context->share_expires_at = result.expires_at;
    context->share_url = relay_single_link_share_url(context->connection.http_route,
        context->single_link_locator, context->single_link_key);
    return context->share_url.isValid() && !context->share_url.isEmpty();
}

// Chooses between waiting, retrying and failing. A paused transfer keeps its error for later, a
// retryable transient error is scheduled again, and the rest fails the transfer.
void QWebSocketRelayTransport::handle_upload_setup_failure(const Context &context,
    RelayErrorCategory category, const QString &message, bool retryable)
{
    if (!context || !context->transfer)
        return;
    const QString detail
        = message.trimmed().isEmpty() ? relay_safe_error_message(category) : message.trimmed();
    const auto &transfer = context->transfer;
    if (state_of(transfer) == RelayTransferState::paused) {
        context->stopped = true;
        finish_context(context);
        // The failure itself is queued, not a plain restart. After the transfer leaves the paused
        // state, restart_pending_upload_setup brings the error back here, and it is then retried
        // or reported.
        defer_upload_setup(transfer, context->request, 0, category, detail, retryable);
        return;
    }
    if (retryable && relay_error_category_is_transient(category)) {
        RelayTransportEvent event;
        event.type = RelayTransportEventType::retry_requested;
        event.error_category = category;
        event.error_message = detail;
        // The transfer decides whether another retry is allowed and how long to wait. If it
        // refuses the event, the context is closed and nothing is queued.
        if (transfer->apply_transport_event(event)) {
            const int delay = std::max(0, transfer->next_retry_delay_ms());
            const RelayTransferSnapshot snapshot = transfer->snapshot();
            VF_LOG_WARNING("desktop_relay setup_retry_scheduled direction=send transfer_fp={} "
                           "state={} retry_count={} category={} delay_ms={}",
                setup_fp(transfer->id()), relay_transfer_state_to_string(snapshot.state),
                snapshot.retry_count, relay_error_category_to_string(category), delay);
            context->stopped = true;
            finish_context(context);
            defer_upload_setup(transfer, context->request, delay, RelayErrorCategory::none,
                QString(), true);
        } else {
            context->stopped = true;
            finish_context(context);
        }
        return;
    }
    fail_transfer(context, category, detail);
}

// Keeps at most one entry for each transfer, the newest. A negative delay counts as 0.
void QWebSocketRelayTransport::defer_upload_setup(const std::shared_ptr<RelayTransfer> &transfer,
    const StartRelaySendRequest &request, int delay_ms, RelayErrorCategory category,
    const QString &message, bool retryable)
{
    if (!transfer)
        return;
    const int delay = std::max(0, delay_ms);
    PendingUploadSetup setup;
    setup.transfer = transfer;
    setup.request = request;
    setup.failure_category = category;
    setup.failure_message = message;
    setup.retryable = retryable;
    // The number ties the timer to this entry. If the entry is replaced before the timer fires,
    // the numbers differ and the old timer does nothing, so a transfer is not started twice.
    setup.generation = ++pending_setup_generation;
    setup.due = QDeadlineTimer(delay);
    const QString id = transfer->id();
    const quint64 generation = setup.generation;
    pending_upload_setups.insert(id, setup);
    QTimer::singleShot(delay, this, [this, id, generation] { restart_pending_upload_setup(id, generation); });
}

void QWebSocketRelayTransport::restart_pending_upload_setup(const QString &id, quint64 generation)
{
    const auto it = pending_upload_setups.constFind(id);
    if (it == pending_upload_setups.constEnd() || it->generation != generation)
        return;
    if (!it->transfer || is_terminal(it->transfer)) {
        pending_upload_setups.remove(id);
        return;
    }
    const RelayTransferState state = state_of(it->transfer);
    // The entry stays in the map but no timer is set, so a paused transfer waits without polling
    // until this method is called again with the same generation.
    if (state == RelayTransferState::paused)
        return;
    if (state == RelayTransferState::preparing || state == RelayTransferState::connecting
        || state == RelayTransferState::reconnecting) {
        // A call can come before the deadline, for example after a short pause or from a coarse
        // timer that fires early. The remaining time is then waited out, at least 1 ms, so a retry
        // delay isn't cut short.
        if (!it->due.hasExpired()) {
            const int remaining = int(std::max<qint64>(1, it->due.remainingTime()));
            QTimer::singleShot(remaining, this, [this, id, generation] {
                restart_pending_upload_setup(id, generation);
            });
            return;
        }
        if (!background_work_allowed()) {
            QTimer::singleShot(10, this, [this, id, generation] {
                restart_pending_upload_setup(id, generation);
            });
            return;
        }
        // The entry is moved into a local copy first. start_send removes or replaces the map
        // entry, and a reference into the map would not survive that.
        const PendingUploadSetup setup = pending_upload_setups.take(id);
        if (setup.failure_category == RelayErrorCategory::none) {
            start_send(setup.transfer, setup.request);
        } else {
            // A queued failure has no context left, so a minimal one is built just to carry it
            // through the failure handling.
            auto context = std::make_shared<UploadContext>();
            context->transport_busy = busy_depth;
            context->transfer = setup.transfer;
            context->request = setup.request;
            handle_upload_setup_failure(
                context, setup.failure_category, setup.failure_message, setup.retryable);
        }
        return;
    }
    // In any other state the upload no longer needs its setup, so the entry is dropped.
    pending_upload_setups.remove(id);
}

// Asks the server to cancel a session that was obtained for a transfer cancelled in the meantime.
// Failure is only logged, since the local transfer has already ended.
void QWebSocketRelayTransport::reconcile_cancelled_upload_session(const Context &context, int attempt)
{
    BusyScope busy(this);
    if (!context || !context->transfer)
        return;
    // The cancel request needs the session's transfer id from the server, not the local id that
    // serves as key in the maps.
    const QString server_id = context->session.transfer_id.trimmed();
    if (server_id.isEmpty())
        return;
    QPointer<QWebSocketRelayTransport> self(this);
    CancelRelaySessionRequest request;
    request.transfer_id = server_id;
    CancelRelaySessionResult result;
    {
        RelayHttpClient client(make_http_client_config());
        result = client.cancel_transfer_session(request);
    }
    if (!self)
        return;
    if (result.ok) {
        VF_LOG_INFO("desktop_relay cancelled_created_session_reconciled transfer_fp={} "
                    "server_transfer_fp={} attempt={}",
            setup_fp(context->transfer->id()), setup_fp(server_id), attempt + 1);
        return;
    }
    VF_LOG_WARNING("desktop_relay cancelled_created_session_reconcile_failed transfer_fp={} "
                   "server_transfer_fp={} attempt={} http_status={} category={} error_code={}",
        setup_fp(context->transfer->id()), setup_fp(server_id), attempt + 1, result.http_status,
        relay_error_category_to_string(result.error_category), diagnostic_text(result.error));
    // Makes at most three tries: attempt 0 waits 250 ms, attempt 1 waits 500 ms, and attempt 2 is
    // the last. The lambda holds the context, so the session id is still there when the timer
    // fires, and the timer is dropped if the transport is destroyed first.
    if (attempt <= 1 && relay_error_category_is_transient(result.error_category)) {
        QTimer::singleShot((attempt + 1) * 250, this, [this, context, attempt] {
            reconcile_cancelled_upload_session(context, attempt + 1);
        });
    }
}

} // namespace vorlen::desktop::relay
