/*
 * Prepares a download from a link or from saved resume state, up to the opening of its socket and
 * partial file. start_receive and restore_receive both claim a context in download_contexts, run
 * the preflight check, work out the link and leave through finish_download_setup. A lookup that
 * fails for a passing reason keeps the same context pending and calls the setup method again from
 * a timer. Delayed work holds its context by shared pointer, so it first checks that the map still
 * names that context. The helpers at the end choose the partial path and open the file.
 */
#include "native_relay/transport/relay_transport.h"

#include "core/desktop_url_rule.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_endpoint_rule.h"
#include "desktop_client/relay/relay_file_placement.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_transfer.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QWebSocket>

namespace vorlen::desktop::relay {

namespace {

using namespace detail;

const QString kInvalidLink = QStringLiteral("Invalid Zazuv download link.");

// A null transfer counts as terminal, so callers can test once and then use the pointer.
bool terminal(const std::shared_ptr<RelayTransfer> &transfer)
{
    return !transfer || relay_is_terminal_state(transfer->snapshot().state);
}

// A bundle child names its stream by its bundle options; its address is the bundle's.
RelayDownloadLink bundle_child_link(const StartRelayReceiveRequest &request)
{
    QUrl url = request.bundle_transfer_url;
    if (!url.isValid() || url.host().isEmpty())
        url = QUrl(request.download_link);
    url.setFragment(QString());
    if (url.scheme() == QLatin1String("http"))
        url.setScheme(QStringLiteral("ws"));
    else if (url.scheme() == QLatin1String("https"))
        url.setScheme(QStringLiteral("wss"));
    url.setPath(QString(), QUrl::DecodedMode);
    url.setQuery(QString());
    RelayDownloadLink link;
    link.endpoint = url;
    link.encrypted = true;
    link.content_key = request.bundle_content_key;
    link.resume_profile = QString::fromLatin1(kRelayFixedProfileName);
    link.encryption_attempt_id = request.bundle_encryption_attempt_id;
    // Both the receiver capability and the content key must be exactly 32 bytes. An expected size
    // of zero is accepted, so an empty bundle child is still a valid download.
    link.valid = url.isValid() && !url.host().isEmpty() && !request.bundle_child_id.trimmed().isEmpty()
        && request.bundle_receiver_capability.size() == 32 && request.bundle_content_key.size() == 32
        && request.expected_size >= 0;
    if (!link.valid)
        link.error = QStringLiteral("Bundle download metadata is invalid.");
    return link;
}

// Yields an empty array when decoding reports failure. Callers judge the result themselves, by its
// 32-byte length or by comparing it with the key in the link.
QByteArray decode_key_text(const QString &text)
{
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return decoded ? decoded.decoded : QByteArray();
}

} // namespace

QWebSocketRelayTransport::DownloadContext::~DownloadContext()
{
    // A destructor body runs before the members are destroyed, so the socket is let go while the
    // rest of the context still exists.
    socket.reset();
}

// The digest, its byte count, the carried bytes and the recorded identities describe one stretch
// of received data, so they are dropped together. Keeping one of them would mix old progress with
// new bytes.
void QWebSocketRelayTransport::DownloadContext::reset_compatibility_receive()
{
    compat_digest.reset();
    compat_digest_bytes = 0;
    compat_checkpoint_offset.reset();
    compat_carry = QByteArray();
    committed_identity.reset();
    checkpoint_identity.reset();
}

// Puts the retry delay back to 1000 ms along with the flag and the fallback URL, so a later direct
// attempt doesn't inherit a delay from this one.
void clear_coordination_direct_attempt(QWebSocketRelayTransport::DownloadContext &context)
{
    context.direct_attempt_active = false;
    context.direct_fallback_url = QUrl();
    context.direct_retry_after_ms = 1000;
}

// Gives null once the socket's shared state is marked released, even if the socket object still
// exists. Callers therefore need only the null test before using the socket.
QWebSocket *QWebSocketRelayTransport::live_download_socket(const DownloadContext &context)
{
    if (!context.socket.state || context.socket.state->released.load() || !context.socket.socket)
        return nullptr;
    return context.socket.socket.data();
}

bool QWebSocketRelayTransport::download_control_is_current(
    const Download &context, quint64 generation) const
{
    // The map is compared by pointer, not just by id: a transfer that was set up anew has another
    // context under the same id, and callbacks of the old one must stop here.
    if (!context || !context->transfer || download_contexts.value(context->transfer->id()) != context)
        return false;
    const RelayTransferState state = context->transfer->snapshot().state;
    // A paused transfer isn't current either. The generation check catches control changes that
    // happened after the callback was queued, even if the state looks the same again.
    return state != RelayTransferState::paused && !relay_is_terminal_state(state)
        && context->transfer->control_generation() == generation;
}

bool QWebSocketRelayTransport::download_packet_is_current(
    const Download &context, const DownloadPacketIdentity &identity) const
{
    // Work on a packet may finish after the socket or the processing run it came from was
    // replaced. The packet counts only if its socket is still the live one and the cpu, socket and
    // control generations all match; otherwise old bytes could enter a new stream.
    return context && identity.socket && live_download_socket(*context) == identity.socket.data()
        && identity.cpu_generation == context->cpu_generation
        && identity.socket_generation == context->socket_generation
        && download_control_is_current(context, identity.control_generation);
}

QWebSocketRelayTransport::Download QWebSocketRelayTransport::claim_download_setup(
    const std::shared_ptr<RelayTransfer> &transfer, const StartRelayReceiveRequest &request)
{
    Download context = download_contexts.value(transfer->id());
    // A context whose setup is still pending is reused, which keeps its retry count across
    // deferred attempts. Otherwise a new context takes the map entry, and timers holding the
    // former one fail their pointer comparison.
    if (!context || !context->setup_pending)
        context = std::make_shared<DownloadContext>();
    context->transfer = transfer;
    context->request = request;
    context->setup_pending = true;
    // Cleared for this attempt; if the attempt defers itself again, defer_download_setup sets it
    // before finish_download_setup reads it.
    context->setup_deferred = false;
    download_contexts.insert(transfer->id(), context);
    return context;
}

bool QWebSocketRelayTransport::download_setup_allowed(
    const Download &context, const StartRelayReceiveRequest &request)
{
    // Runs on each attempt, including deferred ones, since local files can change during the wait.
    // On refusal the download has already been failed, so the caller just returns.
    if (request.preflight_check) {
        QString error;
        if (!request.preflight_check(&error)) {
            fail_download(context, RelayErrorCategory::local_file_changed, error);
            return false;
        }
    }
    return true;
}

void QWebSocketRelayTransport::start_receive(
    const std::shared_ptr<RelayTransfer> &transfer, const StartRelayReceiveRequest &request)
{
    BusyScope busy(this);
    if (terminal(transfer))
        return;
    // Checked before a context is claimed, so waiting here leaves the map untouched. The whole
    // call is repeated after 10 ms, starting with the terminal test.
    if (!background_work_allowed()) {
        QTimer::singleShot(10, this, [this, transfer, request] { start_receive(transfer, request); });
        return;
    }
    const Download context = claim_download_setup(transfer, request);
    // The guard covers each return below it, so setup_pending is settled whether setup succeeds,
    // fails or is deferred.
    const auto finish = qScopeGuard([this, context] { finish_download_setup(context); });
    if (!download_setup_allowed(context, request))
        return;
    if (!request.bundle_id.trimmed().isEmpty()) {
        context->link = bundle_child_link(request);
    } else {
        const RelaySingleLink single = parse_relay_single_link(request.download_link);
        // A link that carries the "single" key but doesn't parse is refused here. Without this
        // test it would fall through to the ordinary link parser and be reported as a different
        // problem.
        if (!single.valid && download_fragment_has_key(request.download_link, QStringLiteral("single"))) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Zazuv single-file link is invalid."));
            return;
        }
        RelayErrorCategory category = RelayErrorCategory::invalid_transition;
        if (!resolve_single_link(request.download_link, &context->link,
                &context->single_link_transfer_id, &category)) {
            // Failure to resolve is an error only for a link that parsed as single-file. Others go
            // on to parse_relay_download_link, which decides whether they are valid.
            if (single.valid) {
                const bool handled = retry_download_lookup(context, category,
                    [this, transfer, request] { start_receive(transfer, request); });
                if (!handled)
                    fail_download(context, category,
                        QStringLiteral("Zazuv single-file link could not be resolved."));
                return;
            }
            context->link = parse_relay_download_link(request.download_link);
        }
        if (single.valid) {
            context->single_link_locator = single.locator;
            context->single_link_key = single.key;
        }
    }
    // The transfer may have ended while the link was being resolved, and no socket should be
    // opened for it then.
    if (context->finished || terminal(transfer))
        return;
    context->partial_path = request.partial_path;
    download_contexts.insert(transfer->id(), context);
    if (!context->link.valid) {
        fail_download(context, RelayErrorCategory::invalid_transition,
            context->link.error.isEmpty() ? kInvalidLink : context->link.error);
        return;
    }
    // The endpoint came from outside: it is held to the URL rule before any socket opens.
    if (!desktop_url_is_allowed(context->link.endpoint, config.allow_local_http)) {
        fail_download(context, RelayErrorCategory::invalid_transition, kInvalidLink);
        return;
    }
    open_download_socket(context, context->link.endpoint, false);
}

// Rebuilds the context from the request and the saved metadata, then tests that both describe the
// same stream before the saved offset is accepted. Unlike start_receive it ends with the state
// prepared and doesn't call open_download_socket itself.
void QWebSocketRelayTransport::restore_receive(const std::shared_ptr<RelayTransfer> &transfer,
    const StartRelayReceiveRequest &request, const RelayResumeMetadata &metadata)
{
    BusyScope busy(this);
    if (terminal(transfer))
        return;
    const Download context = claim_download_setup(transfer, request);
    const auto finish = qScopeGuard([this, context] { finish_download_setup(context); });
    if (!download_setup_allowed(context, request))
        return;
    // Here the context is already claimed, so the wait goes through defer_download_setup. That
    // keeps setup_pending set, and the repeated call picks up the same context.
    if (!background_work_allowed()) {
        defer_download_setup(context, 10,
            [this, transfer, request, metadata] { restore_receive(transfer, request, metadata); });
        return;
    }
    // These saved values are starting points. If the link text below parses as a single-file link,
    // its locator and key replace them, and resolve_single_link is given the id to fill in.
    context->single_link_locator = metadata.single_link_locator;
    context->single_link_key = decode_key_text(metadata.single_link_key);
    context->single_link_transfer_id = metadata.single_link_transfer_id;
    const bool bundle = !request.bundle_id.trimmed().isEmpty();
    if (bundle) {
        context->link = bundle_child_link(request);
    } else {
        QString text = request.download_link;
        // The share link is rebuilt only when a locator and a full 32-byte key were saved. Its
        // origin comes from the given link if that parses, then from the saved route, then from
        // the configured base URL. If the result is empty or invalid, the request's own link text
        // stays in use.
        if (!metadata.single_link_locator.isEmpty() && context->single_link_key.size() == 32) {
            const RelaySingleLink given = parse_relay_single_link(request.download_link);
            QUrl origin = given.valid ? given.origin
                : !metadata.relay_http_route.isEmpty() ? metadata.relay_http_route
                                                        : config.relay_http_base_url;
            // A stored route is outside input as well: only an allowed HTTP origin rebuilds the link.
            if (!given.valid && !metadata.relay_http_route.isEmpty()
                && !desktop_url_is_allowed(origin, config.allow_local_http))
                origin = config.relay_http_base_url;
            const QUrl candidate
                = relay_single_link_share_url(origin, metadata.single_link_locator, context->single_link_key);
            if (candidate.isValid() && !candidate.isEmpty())
                text = candidate.toString(QUrl::FullyEncoded);
        }
        const RelaySingleLink single = parse_relay_single_link(text);
        if (!single.valid && download_fragment_has_key(text, QStringLiteral("single"))) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Zazuv single-file link is invalid."));
            return;
        }
        RelayErrorCategory category = RelayErrorCategory::invalid_transition;
        if (!resolve_single_link(text, &context->link, &context->single_link_transfer_id, &category)) {
            // A saved single-file id is enough to treat this as a failed lookup, even if the text
            // no longer parses as such a link. Parsing it as an ordinary link would lose the tie
            // to the saved transfer.
            if (single.valid || !metadata.single_link_transfer_id.isEmpty()) {
                const bool handled = retry_download_lookup(context, category,
                    [this, transfer, request, metadata] { restore_receive(transfer, request, metadata); });
                if (!handled)
                    fail_download(context, category,
                        QStringLiteral("Zazuv single-file link could not be resolved. Check your "
                                       "connection and retry."));
                return;
            }
            context->link = parse_relay_download_link(text);
        }
        if (single.valid) {
            // The request copy in the context takes the rebuilt link, so later steps that read it
            // see the text that was actually resolved.
            context->request.download_link = text;
            context->single_link_locator = single.locator;
            context->single_link_key = single.key;
        }
    }
    if (context->finished || terminal(transfer))
        return;
    const auto identity_changed = [this, context] {
        fail_download(context, RelayErrorCategory::invalid_transition,
            QStringLiteral("Zazuv single-file encryption identity changed."));
    };
    // The link now leads to another transfer than the one saved, so the bytes in the partial file
    // don't belong to it and resuming would join two different files.
    if (!metadata.single_link_transfer_id.isEmpty()
        && metadata.single_link_transfer_id != context->single_link_transfer_id) {
        fail_download(context, RelayErrorCategory::invalid_transition,
            QStringLiteral("Zazuv single-file link identity changed."));
        return;
    }
    // A single-file link's descriptor may have been sealed again: the stream it names must be
    // the one the saved state belongs to.
    if (context->link.valid && !metadata.single_link_transfer_id.isEmpty()) {
        const bool encrypted = metadata.client_encryption_format == QLatin1String("v2");
        if (encrypted != context->link.encrypted) {
            identity_changed();
            return;
        }
        // Key, profile and attempt id must all equal the saved ones. With a different key or
        // attempt, the frames still to come would not continue the stream that filled the partial
        // file.
        if (encrypted
            && (decode_key_text(metadata.local_encryption_key) != context->link.content_key
                || metadata.encryption_profile != context->link.resume_profile
                || metadata.encryption_attempt_id != context->link.encryption_attempt_id)) {
            identity_changed();
            return;
        }
    } else if (!context->link.valid) {
        // A bundle child has no other source for its key and capability, so an invalid bundle link
        // ends the resume. Other downloads fall back to a plain link made from the saved transfer
        // URL.
        if (bundle) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Bundle download resume metadata is invalid."));
            return;
        }
        context->link = RelayDownloadLink();
        context->link.endpoint = metadata.transfer_url;
    }
    context->partial_path = request.partial_path.trimmed();
    // The path saved with the metadata comes second, and a new one is derived only if both are
    // blank. A changed path would lose the bytes already written.
    if (context->partial_path.isEmpty())
        context->partial_path = metadata.partial_path.trimmed();
    if (context->partial_path.isEmpty())
        context->partial_path = relay_partial_download_path(
            request.output_path, metadata.transfer_id, request.partial_root_dir);
    context->durable_offset = std::max<qint64>(0, metadata.staked_offset);
    context->file_size = metadata.file.size;
    // The saved chunk index must fit an unsigned 32-bit number, 0 to 4294967295. The test is
    // limited to encrypted links because only they use the index.
    if (context->link.encrypted
        && (metadata.encrypted_staked_chunk_index < 0
            || metadata.encrypted_staked_chunk_index > qint64(0xFFFFFFFF))) {
        fail_download(context, RelayErrorCategory::invalid_transition,
            QStringLiteral("Zazuv encryption resume index is invalid."));
        return;
    }
    if (context->link.resume_profile == QLatin1String(kRelayFixedProfileName)) {
        const qint64 n = metadata.encrypted_next_frame_index;
        const qint64 frames = relay_fixed_frame_count(context->file_size);
        const QByteArray tag = relay_fixed_checkpoint_tag(context->link.content_key,
            context->link.encryption_attempt_id, metadata.staked_offset, n);
        // For the fixed profile, the frame index and the offset must describe the same point, and
        // the tag computed from key, attempt, offset and index must match the saved one. An index
        // equal to the frame count is allowed and means that every frame was stored.
        const bool valid = metadata.encryption_profile == context->link.resume_profile
            && metadata.encryption_attempt_id == context->link.encryption_attempt_id && n >= 0
            && n <= frames && relay_fixed_frame_offset(context->file_size, n) == metadata.staked_offset
            && relay_fixed_tag_matches(metadata.checkpoint_tag, tag);
        if (!valid) {
            fail_download(context, RelayErrorCategory::invalid_transition,
                QStringLiteral("Encrypted Zazuv resume state is invalid."));
            return;
        }
        context->next_frame_index = n;
    } else {
        // The saved index names the last stored chunk, so index 4 resumes at 5. At offset 0
        // nothing is stored, and the result is 0 whatever the index says; without the offset test,
        // a saved index of 0 would skip the first chunk.
        context->next_frame_index = context->link.encrypted && context->durable_offset > 0
            ? metadata.encrypted_staked_chunk_index + 1
            : 0;
    }
    context->file_name = metadata.file.display_name;
    context->server_transfer_id = metadata.transfer_id;
    // The stored address is outside input: it must pass the rule against the link's endpoint.
    context->transfer_url = relay_endpoint_allowed(metadata.transfer_url, config, context->link.endpoint)
        ? metadata.transfer_url
        : QUrl();
    // Takes the offset as saved, before the step back below can lower durable_offset.
    context->persisted_resume_offset = context->durable_offset;
    download_contexts.insert(transfer->id(), context);
    // Applies when every frame is stored but the file isn't yet committed. With 5 frames and
    // next_frame_index 5, the index goes back to 4 and the offset to where frame 4 begins. Both
    // must move together, as the checkpoint rule above ties them to each other.
    if (prepare_committed_download_recovery(context) && !context->committed_recovery
        && context->link.resume_profile == QLatin1String(kRelayFixedProfileName)
        && context->durable_offset == context->file_size
        && context->next_frame_index == relay_fixed_frame_count(context->durable_offset)) {
        // The sender sends the last frame again, so completion runs on it.
        --context->next_frame_index;
        context->durable_offset = relay_fixed_frame_offset(context->file_size, context->next_frame_index);
    }
}

void QWebSocketRelayTransport::defer_download_setup(
    const Download &context, int delay_ms, std::function<void()> again)
{
    // Must be set before the caller returns, because its scope guard then runs
    // finish_download_setup, which leaves the setup pending only if it sees this flag.
    context->setup_deferred = true;
    QTimer::singleShot(std::max(0, delay_ms), this, [this, context, again = std::move(again)] {
        // During the delay the download may have finished, or another setup may have taken its map
        // entry. In either case the repeat is dropped.
        if (context->finished || !context->transfer
            || download_contexts.value(context->transfer->id()) != context || terminal(context->transfer))
            return;
        again();
    });
}

// True means the caller has nothing more to do: a retry is queued or the download is already over.
// False means the caller must fail the download itself, either because the error isn't a server,
// network or rate-limit one or because the transfer's retry policy has given up.
bool QWebSocketRelayTransport::retry_download_lookup(
    const Download &context, RelayErrorCategory category, std::function<void()> again)
{
    if (context->finished || terminal(context->transfer))
        return true;
    if (category != RelayErrorCategory::server_error && category != RelayErrorCategory::network_error
        && category != RelayErrorCategory::rate_limited)
        return false;
    const RelayRetryDecision decision
        = context->transfer->setup_retry_decision(context->setup_retry_count, category);
    if (!decision.retry)
        return false;
    // Counted after the decision, so the policy is asked with the number of retries already made.
    ++context->setup_retry_count;
    defer_download_setup(context, decision.delay_ms, std::move(again));
    return true;
}

void QWebSocketRelayTransport::finish_download_setup(const Download &context)
{
    if (context->setup_deferred)
        return;
    context->setup_pending = false;
    // A resume request noted during setup is carried out from the event loop, after the setup
    // method has returned. The captured generation drops it if control of the transfer changes
    // first. A deferred setup returns above, so the request waits for the attempt that ends the
    // setup.
    if (context->resume_after_setup && !context->finished && context->transfer) {
        context->resume_after_setup = false;
        const quint64 generation = context->transfer->control_generation();
        const QString id = context->transfer->id();
        QTimer::singleShot(0, this, [this, context, generation, id] {
            if (download_control_is_current(context, generation))
                resume(id);
        });
    }
}

QString QWebSocketRelayTransport::ensure_download_partial_path(const Download &context)
{
    if (!context)
        return {};
    if (context->partial_path.trimmed().isEmpty())
        context->partial_path = context->request.partial_path.trimmed();
    // The derived path depends on the server's transfer id. It is stored on first use, so later
    // calls return the same file even if that id changes.
    if (context->partial_path.trimmed().isEmpty())
        context->partial_path = relay_partial_download_path(context->request.output_path,
            context->server_transfer_id, context->request.partial_root_dir);
    return context->partial_path;
}

bool QWebSocketRelayTransport::open_download_partial_file(
    const Download &context, bool reset, QString *error)
{
    const auto refuse = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    // In committed recovery the final file already exists, so it is opened read-only and the
    // partial file isn't touched. The digest is asked twice whether the file is unchanged, because
    // it could be replaced between the first check and the open.
    if (context->committed_recovery) {
        if (context->commit_digest_ready && context->commit_digest && context->commit_digest->unchanged()) {
            context->output_file = std::make_unique<QFile>();
            if (relay_open_regular_file_no_follow(context->output_file.get(), context->request.output_path,
                    RelayNoFollowFileOpenMode::OpenExistingReadOnly)
                && context->commit_digest->unchanged())
                return true;
        }
        return refuse(QStringLiteral("The committed Zazuv file could not be verified."));
    }
    const QString partial = ensure_download_partial_path(context);
    if (partial.trimmed().isEmpty())
        return refuse(QStringLiteral("Could not prepare the partial output file."));
    // Bundle children and downloads with a commit id keep their partial file apart from the
    // result. If both paths named one file, unfinished data would stand where the finished file
    // belongs.
    if (!context->request.bundle_id.trimmed().isEmpty() || !context->request.commit_id.trimmed().isEmpty()) {
        if (QFileInfo(partial).isSymLink()
            || relay_absolute_clean_path(partial) == relay_absolute_clean_path(context->request.output_path))
            return refuse(QStringLiteral("The durable Zazuv partial path must be separate from the final file."));
    }
    if (!relay_ensure_directory_no_follow(QFileInfo(relay_absolute_clean_path(partial)).absolutePath()))
        return refuse(QStringLiteral("Could not create the download destination folder."));
    context->output_file = std::make_unique<QFile>();
    // With commit mode 1 the open call doesn't truncate; a requested reset is done by resize(0) on
    // the opened file. In other modes reset truncates during the open. Without reset, the stored
    // bytes are kept in both cases.
    const bool truncate = context->request.commit_mode != 1 && reset;
    if (!relay_open_regular_file_no_follow(context->output_file.get(), partial,
            truncate ? RelayNoFollowFileOpenMode::CreateOrTruncate
                     : RelayNoFollowFileOpenMode::CreateOrOpenReadWrite))
        return refuse(download_write_error(context, QStringLiteral("Could not open the destination file.")));
    if (context->request.commit_mode == 1 && reset && !context->output_file->resize(0))
        return refuse(QStringLiteral("Could not prepare the Zazuv partial file."));
    return true;
}

QString QWebSocketRelayTransport::download_write_error(const Download &context, const QString &fallback) const
{
    if (!context || !context->output_file)
        return fallback;
    const QString text = context->output_file->errorString().trimmed();
    // Qt gives "Unknown error" when it has no detail, which would add nothing for the user. With a
    // real reason the two are joined, for example "Could not open the destination file. Permission
    // denied".
    if (text.isEmpty() || text == QLatin1String("Unknown error"))
        return fallback;
    return QStringLiteral("%1 %2").arg(fallback, text);
}

} // namespace vorlen::desktop::relay
