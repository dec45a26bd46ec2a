#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QJsonValue>

#include <cmath>

// The recipient parent of a cloud download: what its stored record proves about the link.
namespace vorlen::desktop::agent_detail {

namespace {

bool payload_flag(const QJsonObject &payload, const char *key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

// Strict unpadded base64url; anything else decodes to nothing, so the length check refuses it.
QByteArray strict_base64url(const QString &text)
{
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

bool origin_is_valid(const QUrl &url)
{
    return url.isValid() && !url.isEmpty() && !url.host().isEmpty();
}

} // namespace

std::optional<native::CloudRecipientPreview> cloud_recipient_preview_from_parent_draft(
    const DesktopTransferQueueRecord &record, const QString &key_text, QString *error)
{
    const auto fail = [error](const char *message) -> std::optional<native::CloudRecipientPreview> {
        if (error)
            *error = QString::fromLatin1(message);
        return std::nullopt;
    };
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    const auto safe_state = relay::relay_bundle_safe_state_from_json(
        payload.value(QStringLiteral("bundle_safe_state")).toObject());
    const auto local_state = bundle_local_state_from_record(record, key_text);
    if (!safe_state || !local_state || !payload_flag(payload, "cloud_recipient_parent")
        || safe_state->direction != relay::RelayTransferDirection::receive || safe_state->bundle_id != record.transfer_id)
        return fail("Cloud download draft is invalid.");

    native::CloudRecipientPreview preview;
    preview.transfer_id = record.transfer_id;
    preview.locator = local_state->value(QStringLiteral("locator")).toString();
    preview.password = local_state->value(QStringLiteral("password")).toString();
    preview.descriptor = local_state->value(QStringLiteral("descriptor")).toObject();
    preview.api_origin = QUrl(local_state->value(QStringLiteral("api_origin")).toString(), QUrl::TolerantMode);
    preview.edge_origin = QUrl(local_state->value(QStringLiteral("edge_origin")).toString(), QUrl::TolerantMode);
    preview.job_key = strict_base64url(local_state->value(QStringLiteral("job_key")).toString());
    preview.recipient_capability = native::cloud_transfer::recipient_capability(preview.job_key, preview.transfer_id);

    // A stream limit is a whole number: 4.5 or the text "4" never stands for 4.
    const QJsonValue streams = local_state->value(QStringLiteral("max_concurrent_relay_streams"));
    const double limit = streams.toDouble(0);
    preview.max_concurrent_relay_streams = streams.isDouble() ? streams.toInt(0) : 0;
    if (!streams.isDouble() || limit != std::floor(limit) || limit < 1 || limit > 10
        || static_cast<int>(limit) != safe_state->max_concurrent_relay_streams)
        return fail("Cloud download concurrency is invalid.");
    preview.max_concurrent_relay_streams = static_cast<int>(limit);

    const QJsonValue stored_version = local_state->value(QStringLiteral("link_version"));
    const qint64 link_version
        = stored_version.isUndefined() ? safe_state->schema_version : stored_version.toInteger(-1);
    const QJsonValue described_version = preview.descriptor.value(QStringLiteral("version"));
    const qint64 descriptor_version = described_version.isUndefined() ? 0 : described_version.toInteger(-1);
    if (preview.job_key.size() != 32 || preview.locator.isEmpty() || preview.recipient_capability.size() != 32
        || !native::cloud_transfer::validate_descriptor(preview.descriptor)
        || preview.descriptor.value(QStringLiteral("transfer_id")).toString() != record.transfer_id
        || link_version != safe_state->schema_version || descriptor_version != link_version
        || !origin_is_valid(preview.api_origin) || !origin_is_valid(preview.edge_origin))
        return fail("Cloud download credentials are invalid.");
    return preview;
}

} // namespace vorlen::desktop::agent_detail
