#pragma once

#include "desktop_client/vault/vault_encrypted_metadata.h"
#include "desktop_client/vault/vault_result_header.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace vorlen::desktop::vault {

// A new folder under an id the client chose, so a retried create cannot make a second one.
struct VaultCreateFolderRequest
{
    QString parent_object_id;
    QString client_object_id;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    int name_lookup_token_version = 1;
    QJsonObject search_index;
    QString authorization_generation; // empty: the client's own
};

struct VaultRestoreObjectRequest
{
    QString object_id;
    std::vector<QString> object_ids;
};

// What every folder, object and vault change reports. When `ok` is false only the five header
// fields carry meaning.
struct VaultMutationResult : VaultResultHeader
{
    QString vault_id;
    QString object_id;
    QString destination_path;
    bool created = false;
    bool name_changed = false;
    bool moved = false;
    bool deleted = false;
    bool restored = false;
    bool delete_now = false;
    bool is_pending_delete = false;
    QString deleting_at;
    std::int64_t deleting_at_epoch = 0;
    QString fully_deleted_at;
    std::int64_t fully_deleted_at_epoch = 0;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
};

} // namespace vorlen::desktop::vault
