/*
 * Turns vault activity events into JSON. One function writes a single event as an object, and the
 * list function hands that same function to encode_json_list, so an event has the same shape alone
 * or in a page. Neither keeps state or changes its input.
 */
#include "desktop_client/vault/vault_activity_item.h"
#include "desktop_client/transfers/json_list.h"
#include "desktop_client/vault/vault_json_readers.h"

namespace vorlen::desktop::vault {

QJsonObject vault_activity_item_to_json(const VaultActivityItem &i)
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), i.id);
    o.insert(QStringLiteral("event_type"), i.event_type);
    o.insert(QStringLiteral("title"), i.title);
    o.insert(QStringLiteral("body"), i.body);
    o.insert(QStringLiteral("when"), i.when);
    o.insert(QStringLiteral("user_email"), i.user_email);
    o.insert(QStringLiteral("target_object_id"), i.target_object_id);
    o.insert(QStringLiteral("target_parent_object_id"), i.target_parent_object_id);
    o.insert(QStringLiteral("target_kind"), i.target_kind);
    o.insert(QStringLiteral("object_kind"), i.object_kind);
    o.insert(QStringLiteral("transfer_kind"), i.transfer_kind);
    // The std::int64_t values go through json_decimal_text, while strings and flags are inserted
    // as they are. A reader that holds JSON numbers as doubles is exact only up to 2^53:
    // 9007199254740993 would become 9007199254740992.
    o.insert(QStringLiteral("event_at_epoch"), json_decimal_text(i.event_at_epoch));
    o.insert(QStringLiteral("bytes_delta"), json_decimal_text(i.bytes_delta));
    o.insert(QStringLiteral("bytes_before"), json_decimal_text(i.bytes_before));
    o.insert(QStringLiteral("bytes_after"), json_decimal_text(i.bytes_after));
    o.insert(QStringLiteral("is_transfer_activity"), i.is_transfer_activity);
    o.insert(QStringLiteral("display_target_name"), i.display_target_name);
    o.insert(QStringLiteral("has_encrypted_metadata"), i.has_encrypted_metadata);
    // Without an envelope the key is absent, not null; has_encrypted_metadata is written either
    // way and tells the two cases apart.
    if (i.has_encrypted_metadata)
        o.insert(QStringLiteral("encrypted_metadata"),
                 vault_encrypted_metadata_to_json(i.encrypted_metadata));
    o.insert(QStringLiteral("metadata_decrypted"), i.metadata_decrypted);
    return o;
}

QJsonArray vault_activity_items_to_json(const std::vector<VaultActivityItem> &items)
{
    return encode_json_list(items, vault_activity_item_to_json);
}

} // namespace vorlen::desktop::vault
