#pragma once

#include "desktop_client/vault/vault_encrypted_metadata.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace vorlen::desktop::vault {

// Renames, moves and deletes of existing objects. Their JSON is both the request body and the
// form Vault Sync keeps in a mutation intent to replay after a crash. The expectation fields
// (version 2) carry the state Vault Sync last saw, so a change based on a stale view is refused;
// browser changes leave the version at 0 and send none.

struct VaultRenameObjectRequest
{
    QString object_id;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    int name_lookup_token_version = 1;
    QJsonObject search_index;
    int sync_mutation_protocol_version = 0;
    QString expected_parent_object_id;
    int expected_object_version = 0;
    int expected_metadata_generation = 0;
    bool allow_unchanged_name_lookup_token = false;
    QString authorization_generation;

    friend bool operator==(const VaultRenameObjectRequest &, const VaultRenameObjectRequest &) =
        default;
};

// New metadata and lookup token of one moved object: both are bound to its parent folder.
struct VaultMoveMetadataUpdate
{
    QString object_id;
    int expected_metadata_generation = 0;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    int name_lookup_token_version = 1;
    QJsonObject search_index;

    friend bool operator==(const VaultMoveMetadataUpdate &, const VaultMoveMetadataUpdate &) =
        default;
};

struct VaultMoveObjectRequest
{
    QString object_id;
    QString parent_object_id;
    std::vector<QString> object_ids;
    std::vector<VaultMoveMetadataUpdate> metadata_updates;
    int sync_mutation_protocol_version = 0;
    QString expected_parent_object_id;
    int expected_object_version = 0;
    int expected_metadata_generation = 0;
    QString authorization_generation;

    friend bool operator==(const VaultMoveObjectRequest &, const VaultMoveObjectRequest &) =
        default;
};

// The expected state of one object of a deleted subtree.
struct VaultDeleteObjectPrecondition
{
    QString object_id;
    QString expected_parent_object_id;
    int expected_object_version = 0;
    int expected_metadata_generation = 0;
    bool expected_pending_delete = false;

    friend bool operator==(const VaultDeleteObjectPrecondition &,
                           const VaultDeleteObjectPrecondition &) = default;
};

struct VaultDeleteObjectRequest
{
    QString object_id;
    std::vector<QString> object_ids;
    bool delete_now = false;
    int sync_mutation_protocol_version = 0;
    QString expected_parent_object_id;
    int expected_object_version = 0;
    int expected_metadata_generation = 0;
    std::vector<VaultDeleteObjectPrecondition> expected_subtree;
    QString authorization_generation;

    friend bool operator==(const VaultDeleteObjectRequest &, const VaultDeleteObjectRequest &) =
        default;
};

// The stored forms. Writers write every field as held; the expectations and the generation only
// for a version above 0.
[[nodiscard]] QJsonObject vault_rename_object_request_to_json(const VaultRenameObjectRequest &r);
[[nodiscard]] QJsonObject vault_move_object_request_to_json(const VaultMoveObjectRequest &r);
[[nodiscard]] QJsonObject vault_delete_object_request_to_json(const VaultDeleteObjectRequest &r);

// Strict readers of what Vault Sync stored: only a complete version-2 request with every
// expectation and a valid authorization generation comes back; anything else is nothing.
[[nodiscard]] std::optional<VaultRenameObjectRequest>
vault_rename_object_request_from_json(const QJsonObject &object);
[[nodiscard]] std::optional<VaultMoveObjectRequest>
vault_move_object_request_from_json(const QJsonObject &object);
[[nodiscard]] std::optional<VaultDeleteObjectRequest>
vault_delete_object_request_from_json(const QJsonObject &object);

} // namespace vorlen::desktop::vault
