/*
 * Describes share links and the ancestors of their targets as plain values, and declares their
 * JSON writers. Encrypted metadata is held by value beside a flag that says whether it counts,
 * both for the target and for each ancestor.
 */
#pragma once

#include "desktop_client/vault/vault_encrypted_metadata.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace vorlen::desktop::vault {

// One ancestor of a shared object, so the window can name the path without the server.
struct VaultShareLinkParent
{
    QString object_id;
    QString parent_object_id;
    VaultEncryptedMetadata encrypted_metadata;
    // While false, `encrypted_metadata` is left out of the JSON, whatever it holds.
    bool has_encrypted_metadata = false;

    friend bool operator==(const VaultShareLinkParent &, const VaultShareLinkParent &) = default;
};

struct VaultShareLink
{
    QString id;
    QString target_object_id;
    QString target_name;
    QString target_type;
    QString target_path;
    QString status;
    QString created_at;
    QString expires_at;
    std::int64_t created_at_epoch = 0;
    std::int64_t expires_at_epoch = 0;
    std::int64_t revoked_at_epoch = 0;
    int object_count = 0;
    int download_count = 0;
    int max_downloads = 0;
    // These four flags are stored separately from `status` and the epochs; changing one updates
    // none of the others.
    bool is_active = false;
    bool is_revoked = false;
    bool is_expired = false;
    bool can_revoke = false;
    int share_protocol_version = 0;
    QString public_locator_hash_b64;
    QString management_locator_wrapped_b64;
    QString management_secret_wrapped_b64;
    QString public_base_url;
    QString public_metadata_wrapped_b64;
    QString target_parent_object_id;
    VaultEncryptedMetadata target_encrypted_metadata;
    bool has_target_encrypted_metadata = false;
    // Each entry names its own parent through `parent_object_id`, and the JSON keeps the entries
    // in this order.
    std::vector<VaultShareLinkParent> target_parent_chain;

    // Compares the envelope even when its flag is false, so two links can differ here and still
    // give the same JSON.
    friend bool operator==(const VaultShareLink &, const VaultShareLink &) = default;
};

// The agent's form for the window: 64-bit values as decimal text, envelopes only when flagged.
[[nodiscard]] QJsonObject vault_share_link_to_json(const VaultShareLink &link);
[[nodiscard]] QJsonArray vault_share_links_to_json(const std::vector<VaultShareLink> &links);

} // namespace vorlen::desktop::vault
