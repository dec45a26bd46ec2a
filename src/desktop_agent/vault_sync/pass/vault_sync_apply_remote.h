#pragma once

// The apply stages that change the vault: folders that uploads need, Vault Trash of local
// deletions under a guard of the whole remote subtree, and renames and moves of existing items
// with their metadata sealed again. Every change of an existing item is preceded by a stored
// intent, and a pass sends at most one that succeeds.

#include "desktop_agent/vault_sync/pass/vault_sync_intent_recovery.h"
#include "desktop_agent/vault_sync/pass/vault_sync_worker.h"

#include <QJsonObject>
#include <QString>

#include <vector>

namespace vorlen::desktop::vault_sync {

// A folder `name` under `parent_object_id`, sealed and indexed with the workspace's keys. True
// when the vault made it and named its id; otherwise `error` holds a user-safe sentence and,
// when the vault answered, the status, code and category are set. Null outputs are skipped.
[[nodiscard]] bool create_vault_sync_folder(const VaultSyncCreateFolderCall &create,
    const vault::VaultWorkspace &workspace, const vault::Key32 &metadata_key,
    const QString &search_scope_object_id, const QString &parent_object_id, const QString &name,
    const QString &authorization_generation, QString *created_object_id, QString *error,
    int *http_status, QString *error_code, QString *error_category);

// One expectation per object of the subtree rooted at `object_id`, sorted by object id; empty
// when the snapshot cannot prove the whole subtree (a blank id or parent, a duplicate id, a
// cycle, an unknown object, a version or generation below 1).
[[nodiscard]] std::vector<vault::VaultDeleteObjectPrecondition> vault_sync_expected_delete_subtree(
    const std::vector<vault::VaultSyncItem> &items, const QString &object_id);

// The metadata of a renamed or moved item, sealed for its new name and parent.
struct VaultSyncRelocationMetadata
{
    vault::VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    QJsonObject search_index;
    // What the vault must still hold, and what the new envelope carries (one more).
    int expected_metadata_generation = 1;
    int new_metadata_generation = 2;
    bool allow_unchanged_name_lookup_token = false;
    bool ok = false;
};

} // namespace vorlen::desktop::vault_sync
