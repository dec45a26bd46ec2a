/*
 * Writes share links, singly or as a list, as JSON for the window. Each link carries its target's
 * ancestors as a nested array, built by a local helper that treats their encrypted metadata as the
 * link treats its own. The has-metadata flags decide whether an envelope key appears at all, while
 * the other keys are always present. Status texts, flags and times are copied as held, without
 * working one out from another.
 */
#include "desktop_client/vault/vault_share_link.h"
#include "desktop_client/transfers/json_list.h"
#include "desktop_client/vault/vault_json_readers.h"

namespace vorlen::desktop::vault {

namespace {

// The flag is written in both cases, so a reader can tell an ancestor without metadata from one
// whose envelope holds only defaults.
QJsonObject parent_to_json(const VaultShareLinkParent &p)
{
    QJsonObject o;
    o.insert(QStringLiteral("object_id"), p.object_id);
    o.insert(QStringLiteral("parent_object_id"), p.parent_object_id);
    o.insert(QStringLiteral("has_encrypted_metadata"), p.has_encrypted_metadata);
    if (p.has_encrypted_metadata)
        o.insert(QStringLiteral("encrypted_metadata"),
                 vault_encrypted_metadata_to_json(p.encrypted_metadata));
    return o;
}

} // namespace

QJsonObject vault_share_link_to_json(const VaultShareLink &l)
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), l.id);
    o.insert(QStringLiteral("target_object_id"), l.target_object_id);
    o.insert(QStringLiteral("target_name"), l.target_name);
    o.insert(QStringLiteral("target_type"), l.target_type);
    o.insert(QStringLiteral("target_path"), l.target_path);
    o.insert(QStringLiteral("status"), l.status);
    o.insert(QStringLiteral("created_at"), l.created_at);
    o.insert(QStringLiteral("expires_at"), l.expires_at);
    // The three epochs are 64-bit and go out as decimal text, so a reader that holds numbers as
    // doubles cannot round them. The counts below are plain ints, which a double holds exactly.
    o.insert(QStringLiteral("created_at_epoch"), json_decimal_text(l.created_at_epoch));
    o.insert(QStringLiteral("expires_at_epoch"), json_decimal_text(l.expires_at_epoch));
    o.insert(QStringLiteral("revoked_at_epoch"), json_decimal_text(l.revoked_at_epoch));
    o.insert(QStringLiteral("object_count"), l.object_count);
    o.insert(QStringLiteral("download_count"), l.download_count);
    o.insert(QStringLiteral("max_downloads"), l.max_downloads);
    o.insert(QStringLiteral("is_active"), l.is_active);
    o.insert(QStringLiteral("is_revoked"), l.is_revoked);
    o.insert(QStringLiteral("is_expired"), l.is_expired);
    o.insert(QStringLiteral("can_revoke"), l.can_revoke);
    o.insert(QStringLiteral("share_protocol_version"), l.share_protocol_version);
    o.insert(QStringLiteral("public_locator_hash_b64"), l.public_locator_hash_b64);
    o.insert(QStringLiteral("management_locator_wrapped_b64"), l.management_locator_wrapped_b64);
    o.insert(QStringLiteral("management_secret_wrapped_b64"), l.management_secret_wrapped_b64);
    o.insert(QStringLiteral("public_base_url"), l.public_base_url);
    o.insert(QStringLiteral("public_metadata_wrapped_b64"), l.public_metadata_wrapped_b64);
    o.insert(QStringLiteral("target_parent_object_id"), l.target_parent_object_id);
    o.insert(QStringLiteral("has_target_encrypted_metadata"), l.has_target_encrypted_metadata);
    // Contents left in the envelope while the flag is false are not written, so set the flag
    // together with the envelope.
    if (l.has_target_encrypted_metadata)
        o.insert(QStringLiteral("target_encrypted_metadata"),
                 vault_encrypted_metadata_to_json(l.target_encrypted_metadata));
    // Ancestors keep the order of the vector, and a link with none still gets an empty array
    // rather than a missing key.
    QJsonArray chain;
    for (const auto &p : l.target_parent_chain)
        chain.append(parent_to_json(p));
    o.insert(QStringLiteral("target_parent_chain"), chain);
    return o;
}

// Passes the single-link writer to the list encoder, so a key added there reaches lists as well.
QJsonArray vault_share_links_to_json(const std::vector<VaultShareLink> &links)
{
    return encode_json_list(links, vault_share_link_to_json);
}

} // namespace vorlen::desktop::vault
