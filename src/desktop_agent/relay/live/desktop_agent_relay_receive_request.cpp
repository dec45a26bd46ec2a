/*
 * Turns a receive request into either a cloud receive or a queued live download. The link decides
 * first: one whose fragment carries a cloud item is parsed and handed to the cloud handler, and
 * the rest need a usable output path before a queue record is built. The live record then goes to
 * the same admission step that sends use, so a true return there means the reply comes later.
 * Refusals put their text in state.receive_error and complete the request as failed at once.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_bundle_destinations.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

namespace vorlen::desktop::agent_detail {

namespace {

constexpr qint64 kMaxNameBytes = 255;

QString new_identifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Counts bytes, not QString's UTF-16 units: "é" is one unit but two bytes, and the name limit is
// in bytes.
qint64 utf8_size(const QString &text)
{
    return text.toUtf8().size();
}

} // namespace

bool relay_link_is_cloud(const QString &link)
{
    const QUrl url(link.trimmed(), QUrl::TolerantMode);
    // The fragment is read as a query string, so both "#cloud=x" and "#a=1&cloud=x" match. Keeping
    // it encoded stops an escaped "&" inside a value from splitting it into items.
    return QUrlQuery(url.fragment(QUrl::FullyEncoded)).hasQueryItem(QStringLiteral("cloud"));
}

// Shortens the stem and never the number, so long names stay distinct for different n.
// "report.pdf" with 2 gives the ending " (2).pdf", 8 bytes, which leaves 247 for the stem.
QString bundle_conflict_name(const QString &name, qint64 n)
{
    // Unlike the bundle's own names, a trailing dot is no suffix: "a." stays the stem.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot < 0 ? QString() : name.mid(dot + 1);
    const QString tag = QStringLiteral(" (%1)").arg(n);
    QString ending = tag;
    if (!suffix.isEmpty()) {
        // The 2 reserves one byte for the dot and one for the stem, so an overlong suffix cannot
        // use up the whole name.
        const QString cut = relay::truncate_utf8(suffix, kMaxNameBytes - 2 - utf8_size(tag));
        if (!cut.isEmpty())
            ending = tag + QLatin1Char('.') + cut;
    }
    const QString stem = suffix.isEmpty() ? name : name.left(dot);
    return relay::truncate_utf8(stem, kMaxNameBytes - utf8_size(ending)) + ending;
}

void AgentRelayRuntimeService::Impl::handle_begin_receive(
    const QJsonObject &request, std::function<void(QJsonObject)> reply)
{
    const QString request_id = ipc::request_id(request);
    const QJsonObject params = ipc::request_params(request);
    const auto refuse = [&](const QString &message) {
        state.receive_error = message;
        complete(reply, request_id, false);
    };

    // The secret keeps the link exactly as sent; only its kind is read from the trimmed text.
    const QString link = params.value(QStringLiteral("download_link")).toString();
    if (relay_link_is_cloud(link)) {
        // Called cloud by its fragment, so never queued as a live link, even when it does not parse.
        const QUrl url(link.trimmed(), QUrl::TolerantMode);
        QUrl base = url;
        base.setFragment(QString());
        if (!native::cloud_transfer::parse_cloud_link(url, base, 2, relay_config_for_receive().allow_local_http).valid)
            return refuse(QStringLiteral("Could not verify the cloud download link."));
        return handle_begin_cloud_receive(request_id, params, url, std::move(reply));
    }
    const QString output_path = params.value(QStringLiteral("output_path")).toString();
    const bool resumable_requested = params.value(QStringLiteral("resumable_requested")).toBool(true);
    // A relative path would land wherever the agent happens to run, and one ending in a
    // separator names a folder: neither is a file the user chose.
    if (link.trimmed().isEmpty() || output_path.trimmed().isEmpty() || !QDir::isAbsolutePath(output_path)
        || output_path.endsWith(QLatin1Char('/')))
        return refuse(QStringLiteral("Choose where to save the download."));

    Record record;
    // Made before the partial path, which is derived from it; the payload stores both, so they
    // must stay a matching pair.
    record.queue_id = QStringLiteral("relay:%1").arg(new_identifier());
    const QString absolute_output = QFileInfo(output_path).absoluteFilePath();
    const QString partial_path = relay::relay_partial_download_path(absolute_output, record.queue_id, QString());
    if (partial_path.isEmpty())
        return refuse(QStringLiteral("Could not prepare the download path."));
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::receive;
    record.state = DesktopTransferQueueState::queued;
    record.display_name = QFileInfo(absolute_output).fileName();
    // The record holds just this reference. The link itself travels separately in receive_secret
    // and stays out of payload_json.
    record.secret_ref = QStringLiteral("vf_relay_download_link:%1").arg(new_identifier());
    record.payload_json = compact_json(QJsonObject{
        {QStringLiteral("output_path"), absolute_output},
        {QStringLiteral("partial_path"), partial_path},
        {QStringLiteral("partial_queue_id"), record.queue_id},
        {QStringLiteral("resumable_requested"), resumable_requested},
    });

    AgentRelayQueueAdmissionRequest admission;
    if (session_state != nullptr) {
        admission.state_database_path = session_state->state_store_path;
        admission.state_store_ready = session_state->state_store_open;
        admission.secure_store_service = session_state->secure_store_service;
    }
    admission.secure_store_timeout_ms = secure_store_timeout_ms;
    admission.record = std::move(record);
    admission.receive_secret = link;
    admission.open_secure_store = admission_secure_store_factory;
    // The reply is passed as a copy because refuse still needs it when nothing could be queued.
    if (!enqueue_relay_queue_admission(request_id, std::move(admission), reply))
        refuse(QStringLiteral("IPC worker is unavailable."));
}

} // namespace vorlen::desktop::agent_detail
