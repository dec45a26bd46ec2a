/*
 * Lists, creates and revokes the share links of a vault. Listing and creating parse each link with
 * share_link_from_json, so both give the same shape, and both fall back to the caller's vault id
 * when the reply names none. Revoking judges the reply itself by its status instead of using the
 * shared reply composers, because a success there need not have a readable body. The keys and
 * locators in a create request are passed on as the caller prepared them; no encryption happens
 * here.
 */
#include "desktop_client/vault/vault_client.h"

#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace vorlen::desktop::vault {

namespace {

// Leaves both outputs untouched when the key is missing, is not an object or is an empty object.
// The caller's flag must therefore start out false, and metadata may be used only when it is set.
void links_read_envelope(const QJsonObject &o, const QString &key, VaultEncryptedMetadata *metadata,
                   bool *present)
{
    const QJsonObject envelope = o.value(key).toObject();
    if (envelope.isEmpty())
        return;
    *present = true;
    *metadata = encrypted_metadata_from_json(envelope);
}

// Path of the link collection: listing and creating use it directly, and revoking appends the link
// id and an action to it.
QString links_path(const QString &vault_id)
{
    return QStringLiteral("/api/v1/vaults/%1/share-links").arg(vault_path_segment(vault_id));
}

} // namespace

VaultShareLink share_link_from_json(const QJsonObject &o)
{
    VaultShareLink l;
    // The id may arrive under either name; share_link_id is used only when id gives no value.
    l.id = json_string_or(o, QStringLiteral("id"), json_plain_string(o, QStringLiteral("share_link_id")));
    l.target_object_id = json_plain_string(o, QStringLiteral("target_object_id"));
    l.target_name = json_plain_string(o, QStringLiteral("target_name"));
    l.target_type = json_plain_string(o, QStringLiteral("target_type"));
    l.target_path = json_plain_string(o, QStringLiteral("target_path"));
    l.status = json_plain_string(o, QStringLiteral("status"));
    l.created_at = json_plain_string(o, QStringLiteral("created_at"));
    l.expires_at = json_plain_string(o, QStringLiteral("expires_at"));
    l.created_at_epoch = json_int64_or(o, QStringLiteral("created_at_epoch"), 0);
    l.expires_at_epoch = json_int64_or(o, QStringLiteral("expires_at_epoch"), 0);
    l.revoked_at_epoch = json_int64_or(o, QStringLiteral("revoked_at_epoch"), 0);
    l.object_count = json_int_or(o, QStringLiteral("object_count"), 0);
    l.download_count = json_int_or(o, QStringLiteral("download_count"), 0);
    l.max_downloads = json_int_or(o, QStringLiteral("max_downloads"), 0);
    l.share_protocol_version = json_int_or(o, QStringLiteral("share_protocol_version"), 0);
    l.is_active = json_bool_or(o, QStringLiteral("is_active"), false);
    l.is_revoked = json_bool_or(o, QStringLiteral("is_revoked"), false);
    l.is_expired = json_bool_or(o, QStringLiteral("is_expired"), false);
    // Falls back to the opposite of is_revoked, so that flag has to be read first. Without
    // can_revoke in the reply, an active link can be revoked and a revoked one cannot. Expiry
    // plays no part in this fallback.
    l.can_revoke = json_bool_or(o, QStringLiteral("can_revoke"), !l.is_revoked);
    l.public_locator_hash_b64 = json_plain_string(o, QStringLiteral("public_locator_hash_b64"));
    l.management_locator_wrapped_b64
        = json_plain_string(o, QStringLiteral("management_locator_wrapped_b64"));
    l.management_secret_wrapped_b64
        = json_plain_string(o, QStringLiteral("management_secret_wrapped_b64"));
    l.public_base_url = json_plain_string(o, QStringLiteral("public_base_url"));
    l.public_metadata_wrapped_b64
        = json_plain_string(o, QStringLiteral("public_metadata_wrapped_b64"));
    l.target_parent_object_id = json_plain_string(o, QStringLiteral("target_parent_object_id"));
    links_read_envelope(o, QStringLiteral("target_encrypted_metadata"), &l.target_encrypted_metadata,
                  &l.has_target_encrypted_metadata);
    // Keeps the parents in the order the service sent them. Entries that are not objects are
    // dropped without an error, so a chain of three with one null gives two parents, and a missing
    // key gives an empty chain.
    for (const QJsonValue &value : o.value(QStringLiteral("target_parent_chain")).toArray()) {
        if (!value.isObject())
            continue;
        const QJsonObject p = value.toObject();
        VaultShareLinkParent parent;
        // A parent's id also has two accepted names, here with object_id first and id as the
        // fallback.
        parent.object_id = json_string_or(p, QStringLiteral("object_id"),
                                          json_plain_string(p, QStringLiteral("id")));
        parent.parent_object_id = json_plain_string(p, QStringLiteral("parent_object_id"));
        links_read_envelope(p, QStringLiteral("encrypted_metadata"), &parent.encrypted_metadata,
                      &parent.has_encrypted_metadata);
        l.target_parent_chain.push_back(std::move(parent));
    }
    return l;
}

// Builds the body for create_share_link. An empty item list is still sent, as an empty array.
QJsonObject create_share_link_to_json(const VaultCreateShareLinkRequest &r)
{
    QJsonArray items;
    for (const VaultCreateShareLinkItem &item : r.items) {
        items.append(QJsonObject{
            {QStringLiteral("object_id"), item.object_id},
            {QStringLiteral("fek_wrapped_for_share_b64"), item.fek_wrapped_for_share_b64},
            {QStringLiteral("public_metadata_wrapped_b64"), item.public_metadata_wrapped_b64},
        });
    }
    // Strings go out untrimmed, exactly as given. The two limits are floored: an expires_in_days
    // of -7 is sent as 0 and 1 stays 1, and the same holds for max_downloads.
    return {
        {QStringLiteral("target_object_id"), r.target_object_id},
        {QStringLiteral("share_protocol_version"), r.share_protocol_version},
        {QStringLiteral("public_locator_b64"), r.public_locator_b64},
        {QStringLiteral("management_locator_wrapped_b64"), r.management_locator_wrapped_b64},
        {QStringLiteral("management_secret_wrapped_b64"), r.management_secret_wrapped_b64},
        {QStringLiteral("guest_key_wrapped_b64"), r.guest_key_wrapped_b64},
        {QStringLiteral("public_metadata_wrapped_b64"), r.public_metadata_wrapped_b64},
        {QStringLiteral("expires_in_days"), r.expires_in_days < 1 ? 0 : r.expires_in_days},
        {QStringLiteral("max_downloads"), r.max_downloads < 1 ? 0 : r.max_downloads},
        {QStringLiteral("items"), items},
    };
}

VaultShareLinkListResult VaultClient::list_share_links(const QString &vault_id)
{
    VaultShareLinkListResult result;
    const VaultReplyParts reply = direct_request(QStringLiteral("list_share_links"), "GET",
                                                 request_url(links_path(vault_id)), nullptr);
    QJsonObject object;
    // On failure the result already holds the error, so it is returned with no items and without a
    // vault id.
    if (!compose_direct_reply(result, reply, VaultReplyShape::object,
                              QStringLiteral("Could not load Vault share links."), &object,
                              nullptr))
        return result;
    result.vault_id = json_string_or(object, QStringLiteral("vault_id"), vault_id);
    // One malformed entry does not spoil the list: values that are not objects are skipped, so
    // there can be fewer items than the service sent.
    for (const QJsonValue &value : object.value(QStringLiteral("items")).toArray()) {
        if (value.isObject())
            result.items.push_back(share_link_from_json(value.toObject()));
    }
    return result;
}

VaultCreateShareLinkResult VaultClient::create_share_link(const QString &vault_id,
                                                          const VaultCreateShareLinkRequest &request)
{
    VaultCreateShareLinkResult result;
    int status = 0;
    int network = 0;
    QString text;
    const QByteArray body = send_json_request(
        QStringLiteral("create_share_link"), QStringLiteral("POST"), links_path(vault_id),
        create_share_link_to_json(request), &status, &network, &text, QString());
    // The lambda fills the local result by reference and borrows vault_id, so it is valid only
    // during this call.
    compose_json_reply(result, status, network, text, body,
                       QStringLiteral("Could not create Vault share link."),
                       [&](const QJsonObject &o) {
                           result.vault_id = json_string_or(o, QStringLiteral("vault_id"), vault_id);
                           result.share_link = share_link_from_json(o);
                       });
    return result;
}

// The link id is a path segment and the body is an empty object. The reply is sorted into three
// cases: no HTTP answer, a status outside 200 to 299, and success.
VaultRevokeShareLinkResult VaultClient::revoke_share_link(const QString &vault_id,
                                                          const QString &share_link_id)
{
    VaultRevokeShareLinkResult result;
    int status = 0;
    int network = 0;
    QString text;
    const QByteArray body = send_json_request(
        QStringLiteral("revoke_share_link"), QStringLiteral("POST"),
        QStringLiteral("%1/%2/revoke").arg(links_path(vault_id), vault_path_segment(share_link_id)),
        QJsonObject(), &status, &network, &text, QString());
    // Set before the first return so that failed results carry the status too.
    result.http_status = status;
    // Only a network error without any HTTP status ends here, with the transport's text as the
    // error. A network error that came with a 404 goes on to the next check, where fill_error also
    // gets the body.
    if (network != 0 && status == 0) {
        result.error = text;
        return result;
    }
    if (status < 200 || status > 299) {
        fill_error(result, status, body, text, QStringLiteral("Could not revoke Vault share link."));
        return result;
    }
    // Any success counts, whatever its body says.
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    result.ok = true;
    // Both ids are the caller's own, the link id trimmed, since the body may not name them.
    result.vault_id = vault_id;
    result.share_link_id = share_link_id.trimmed();
    // An empty or non-JSON body parses to an empty object and so counts as deleted. An explicit
    // false is kept, while ok stays true.
    result.deleted = json_bool_or(object, QStringLiteral("deleted"), true);
    result.link_status = json_plain_string(object, QStringLiteral("status"));
    return result;
}

} // namespace vorlen::desktop::vault
