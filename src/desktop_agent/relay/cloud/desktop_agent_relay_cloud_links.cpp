/*
 * Builds the share link of a cloud transfer from its parts, and hands a stored link back only when
 * it equals the link those parts would give. The record's payload supplies the origin and the
 * schema version, while the local state supplies the locator, the key and the stored link if there
 * is one. A stored link and a rebuilt one both go through the same parse and the same comparison.
 */
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_links.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

namespace vorlen::desktop::agent_detail {

namespace {

QByteArray decoded_key(const QString &text)
{
    // Text that is not base64url ends as an empty key, as empty text does, and is left to the link
    // checks further on.
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

} // namespace

QUrl cloud_link_from_credentials(const QUrl &api_origin, const QString &locator,
                                 const QByteArray &key, int version)
{
    QUrl link = api_origin;
    link.setPath(QStringLiteral("/dl"), QUrl::DecodedMode);
    link.setQuery(QString());
    // Locator and key are filled in by one call, so a "%3" inside the locator is not taken for a
    // placeholder. A 32-byte key takes 43 characters here, 44 with its padding.
    link.setFragment(QStringLiteral("cloud=v%1&j=%2&k=%3")
                         .arg(version == 2 ? 2 : 1)
                         .arg(locator,
                              QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding
                                                               | QByteArray::OmitTrailingEquals))));
    return link;
}

QUrl cloud_link_from_local_state(const DesktopTransferQueueRecord &record,
                                 const QJsonObject &local_state, bool allow_local_http)
{
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    const auto safe_state = relay::relay_bundle_safe_state_from_json(
        payload.value(QStringLiteral("bundle_safe_state")).toObject());
    const QUrl origin(payload.value(QStringLiteral("cloud_api_origin")).toString());
    // A stored origin is trusted no further than the envelope trusts one.
    if (!safe_state || !desktop_agent::CloudRelayQueueAdapter::valid_origin(origin, allow_local_http))
        return {};
    const QString locator = local_state.value(QStringLiteral("locator")).toString();
    const QByteArray key = decoded_key(local_state.value(QStringLiteral("job_key")).toString());
    const int version = safe_state->schema_version;
    QUrl link(local_state.value(QStringLiteral("share_url")).toString());
    if (link.isEmpty())
        link = cloud_link_from_credentials(origin, locator, key, version);
    const native::cloud_transfer::CloudLink parsed = native::cloud_transfer::parse_cloud_link(
        link, origin.resolved(QUrl(QStringLiteral("/dl"))), 2, allow_local_http);
    if (!parsed.valid)
        return {};
    // The whole URL has to match, so a link that parsed is still refused if it carries another
    // locator, key or version, or an added query.
    if (link != cloud_link_from_credentials(origin, locator, key, version))
        return {};
    return link;
}

} // namespace vorlen::desktop::agent_detail
