/*
 * Holds one vault activity event as a plain value and declares its JSON encoders, for one event
 * and for a vector of them. The struct enforces no rule between its fields.
 */
#pragma once

#include "desktop_client/vault/vault_encrypted_metadata.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace vorlen::desktop::vault {

// One event of a vault's activity page.
struct VaultActivityItem
{
    QString id;
    QString event_type;
    QString title;
    QString body;
    QString when;
    QString user_email;
    QString target_object_id;
    QString target_parent_object_id;
    QString target_kind;
    QString object_kind;
    QString transfer_kind;
    std::int64_t event_at_epoch = 0;
    std::int64_t bytes_delta = 0;
    std::int64_t bytes_before = 0;
    std::int64_t bytes_after = 0;
    bool is_transfer_activity = false;
    QString display_target_name;
    VaultEncryptedMetadata encrypted_metadata;
    // Decides whether encrypted_metadata is written to JSON; while false, the envelope is left out
    // whatever it holds.
    bool has_encrypted_metadata = false;
    bool metadata_decrypted = false;

    // Compares every field, so a difference in encrypted_metadata counts even when
    // has_encrypted_metadata is false in both.
    friend bool operator==(const VaultActivityItem &, const VaultActivityItem &) = default;
};

[[nodiscard]] QJsonObject vault_activity_item_to_json(const VaultActivityItem &item);
[[nodiscard]] QJsonArray vault_activity_items_to_json(const std::vector<VaultActivityItem> &items);

} // namespace vorlen::desktop::vault
