/*
 * Looks up the name, size and plan data of a download link through a short-lived WebSocket,
 * without starting the transfer. A single-file link is first exchanged over HTTP for an ordinary
 * share link; then a socket opens, sends the init message and waits for the reply. Each lookup
 * lives in a MetadataContext, which metadata_contexts keeps alive while the socket's slots hold
 * weak references. Reply, malformed message, close, timeout and bad link all end in
 * finish_metadata_context, whose finished flag lets the first of them win.
 */
#include "native_relay/transport/relay_transport.h"

#include "core/desktop_url_rule.h"
#include "desktop_client/relay/relay_endpoint_rule.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_protocol.h"

#include <QUuid>
#include <QWebSocket>

namespace vorlen::desktop::relay {

namespace {

const QString kSingleLinkInvalid = QStringLiteral("Zazuv single-file link is invalid.");
const QString kMetadataInvalidLink = QStringLiteral("Invalid Zazuv download link.");

RelayDownloadMetadata metadata_error(const QString &text)
{
    RelayDownloadMetadata metadata;
    metadata.error = text;
    return metadata;
}

} // namespace

// Matters for a context dropped unfinished, since finish_metadata_context takes the socket out
// first. Signals are cut before abort so that no slot runs for a dying context.
QWebSocketRelayTransport::MetadataContext::~MetadataContext()
{
    if (socket) {
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    }
}

// Turns a single-file link into the ordinary download link behind it. The category stays
// invalid_transition for text that is no such link and for a descriptor that cannot be decrypted,
// takes the client's category when the lookup fails, and is none on success.
bool QWebSocketRelayTransport::resolve_single_link(const QString &text, RelayDownloadLink *link,
    QString *transfer_id, RelayErrorCategory *category)
{
    if (category)
        *category = RelayErrorCategory::invalid_transition;
    if (!link)
        return false;
    const RelaySingleLink single = parse_relay_single_link(text);
    if (!single.valid)
        return false;
    RelayClientConfig http_config = make_http_client_config();
    // The lookup goes to the origin named in the link, not to the configured base URL.
    http_config.relay_http_base_url = single.origin;
    RelayHttpClient client(http_config);
    const GetRelaySingleLinkResult stored = client.get_single_link(single.locator);
    if (!stored.ok) {
        if (category)
            *category = stored.error_category;
        return false;
    }
    const auto descriptor = relay_single_link_decrypt_descriptor(
        stored.encrypted_descriptor, single.locator, single.key, stored.transfer_id);
    if (!descriptor)
        return false;
    // A "v2" share link must also carry the content key and attempt id; other links need the token
    // alone. Parsing the built URL again gives callers the same structure as a link pasted
    // directly.
    const QUrl share = descriptor->encryption == QLatin1String("v2")
        ? relay_encrypted_share_url(single.origin, descriptor->direct_url_token,
              descriptor->content_key, descriptor->encryption_attempt_id)
        : relay_share_url(single.origin, descriptor->direct_url_token);
    *link = parse_relay_download_link(share.toString(QUrl::FullyEncoded));
    if (transfer_id)
        *transfer_id = stored.transfer_id;
    // By now link and transfer_id have been written, so callers must go by the return value and
    // not by their contents.
    if (!link->valid)
        return false;
    if (category)
        *category = RelayErrorCategory::none;
    return true;
}

// Runs the callback at most once, and before returning when the link is refused; destroying the
// transport drops it uncalled.
void QWebSocketRelayTransport::fetch_download_metadata(
    const StartRelayDownloadMetadataRequest &request,
    std::function<void(RelayDownloadMetadata)> callback)
{
    BusyScope busy(this);
    auto context = std::make_shared<MetadataContext>();
    context->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    context->download_link = request.download_link;
    context->callback = std::move(callback);
    // A link that carries the "single" key but does not parse is refused here; otherwise it would
    // fall through to the ordinary parser below and get a less fitting error.
    if (detail::download_fragment_has_key(request.download_link, QStringLiteral("single"))
        && !parse_relay_single_link(request.download_link).valid) {
        finish_metadata_context(context, metadata_error(kSingleLinkInvalid));
        return;
    }
    if (!resolve_single_link(request.download_link, &context->link, nullptr, nullptr))
        context->link = parse_relay_download_link(request.download_link);
    if (!context->link.valid) {
        finish_metadata_context(context,
            metadata_error(context->link.error.isEmpty() ? kMetadataInvalidLink : context->link.error));
        return;
    }
    // The endpoint came from outside: it is held to the URL rule before any socket opens.
    if (!desktop_url_is_allowed(context->link.endpoint, config.allow_local_http)) {
        finish_metadata_context(context, metadata_error(kMetadataInvalidLink));
        return;
    }
    metadata_contexts.insert(context->id, context);
    // The cap at INT_MAX comes before the cast, since a larger quint32 would turn negative. A
    // setting of 0 gives 1000 ms and 5000 stays 5000.
    const int timeout = std::max<int>(1000, int(std::min<quint32>(config.socket_open_timeout_ms, INT_MAX)));
    // One timer covers the whole lookup; redirects do not restart it. It holds the context
    // strongly until it fires, and then does nothing if the lookup has finished.
    QTimer::singleShot(timeout, timeout < 2000 ? Qt::PreciseTimer : Qt::CoarseTimer, this,
        [this, context] {
            if (!context->finished)
                finish_metadata_context(
                    context, metadata_error(QStringLiteral("Zazuv metadata request timed out.")));
        });
    open_metadata_socket(context, context->link.endpoint);
}

void QWebSocketRelayTransport::open_metadata_socket(
    const std::shared_ptr<MetadataContext> &context, const QUrl &url)
{
    if (!context || context->finished)
        return;
    // On a redirect the previous socket is silenced before it is aborted, or its disconnected
    // signal would be taken for the end of the lookup.
    if (context->socket) {
        context->socket->disconnect();
        context->socket->abort();
        context->socket->deleteLater();
    }
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::Version13);
    context->socket = socket;
    // The context refers to the socket, so slots holding the context strongly would keep it alive
    // as long as the socket exists.
    const std::weak_ptr<MetadataContext> weak = context;
    connect(socket, &QWebSocket::connected, this, [this, weak] {
        if (const auto c = weak.lock(); c && !c->finished)
            send_metadata_init(c);
    });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, weak](const QString &text) {
        if (const auto c = weak.lock())
            handle_metadata_text_message(c, text);
    });
    connect(socket, &QWebSocket::disconnected, this, [this, weak] {
        if (const auto c = weak.lock())
            handle_metadata_socket_closed(c);
    });
    socket->open(url);
}

void QWebSocketRelayTransport::send_metadata_init(const std::shared_ptr<MetadataContext> &context)
{
    if (!context || !context->socket)
        return;
    RelayDownloadInitOptions options;
    options.client_kind = config.client_kind;
    options.durable_restart_resume = config.durable_restart_resume;
    context->socket->sendTextMessage(QString::fromUtf8(relay_control_message_text(
        relay_download_init_payload(context->link.token, true, false, options))));
}

void QWebSocketRelayTransport::handle_metadata_text_message(
    const std::shared_ptr<MetadataContext> &context, const QString &text)
{
    if (!context || context->finished || !context->socket)
        return;
    const RelayDownloadServerMessageParseResult parsed = parse_relay_download_server_message(text);
    if (!parsed.ok) {
        finish_metadata_context(context, metadata_error(QStringLiteral("Zazuv server sent malformed JSON.")));
        return;
    }
    const RelayDownloadServerMessage &m = parsed.message;
    switch (m.kind) {
    // Either message is enough to answer the request; the lookup then closes the socket instead of
    // going on to the data.
    case RelayDownloadServerMessageKind::Ok:
    case RelayDownloadServerMessageKind::Ready: {
        RelayDownloadMetadata metadata;
        metadata.ok = true;
        metadata.file_name = m.file_name;
        metadata.file_size = m.file_size;
        metadata.transfer_id = m.transfer_id;
        metadata.transfer_url = m.transfer_url;
        metadata.plan_entitlement = m.plan_entitlement;
        finish_metadata_context(context, metadata);
        return;
    }
    case RelayDownloadServerMessageKind::Ping:
        context->socket->sendTextMessage(QString::fromUtf8(relay_control_message_text(relay_pong_payload())));
        return;
    // These carry nothing for a lookup, which keeps waiting under the running timeout.
    case RelayDownloadServerMessageKind::Eof:
    case RelayDownloadServerMessageKind::ResumeMeta:
        return;
    case RelayDownloadServerMessageKind::Other:
        // The service's own status text never reaches the user: only the fixed sentence does.
        finish_metadata_context(
            context, metadata_error(QStringLiteral("Zazuv server did not return download metadata.")));
        return;
    }
}

// A close can be a redirect, with the next address in its close reason. A refused address or a
// used-up limit falls through to the general error.
void QWebSocketRelayTransport::handle_metadata_socket_closed(
    const std::shared_ptr<MetadataContext> &context)
{
    if (!context || context->finished)
        return;
    if (context->socket) {
        const auto redirect = relay_redirect_url_from_close_reason(context->socket->closeReason());
        if (redirect && relay_endpoint_allowed(*redirect, config, context->socket->requestUrl())) {
            // Counts before following: with a limit of 3, three redirects are followed and the
            // fourth close ends the lookup.
            if (context->redirects++ < config.max_reconnect_attempts) {
                const QUrl target = *redirect;
                // Queued, so the old socket is replaced after its own disconnected handler has
                // returned and not inside it.
                QTimer::singleShot(0, this, [this, context, target] { open_metadata_socket(context, target); });
                return;
            }
        }
    }
    finish_metadata_context(context, metadata_error(QStringLiteral("Could not read Zazuv download metadata.")));
}

void QWebSocketRelayTransport::finish_metadata_context(
    const std::shared_ptr<MetadataContext> &context, RelayDownloadMetadata metadata)
{
    if (!context || context->finished)
        return;
    // Set before the socket is closed and the callback runs, so anything that re-enters here
    // returns at once.
    context->finished = true;
    if (QWebSocket *socket = std::exchange(context->socket, nullptr)) {
        // Cut before close, whose disconnected signal would otherwise come back to
        // handle_metadata_socket_closed.
        socket->disconnect(this);
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        socket->deleteLater();
    }
    metadata_contexts.remove(context->id);
    // Runs last, with the socket and map entry already gone, so the callback may start another
    // lookup.
    if (auto callback = std::exchange(context->callback, nullptr))
        callback(std::move(metadata));
}

} // namespace vorlen::desktop::relay
