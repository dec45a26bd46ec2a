#pragma once

#include "core/shared_value.h"
#include "desktop_client/vault/vault_encrypted_file_format.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"
#include "desktop_client/vault/vault_result_header.h"

#include <QAnyStringView>
#include <QString>

#include <cstdint>
#include <vector>

namespace vorlen::desktop::vault {

// One live folder or file of a sync scope.
struct VaultSyncItem
{
    QString object_id;
    QString parent_object_id; // empty only for the root
    QString object_kind; // "folder" or "file"
    std::int64_t plain_byte_size = 0;
    std::int64_t deleting_at_epoch = 0;
    int object_version = 1;
    int metadata_generation = 1;
    int metadata_schema_version = 1;
    // Never set by the snapshot: where Vault Sync keeps the envelope's texts while they are
    // apart (below); -1 while they are in place.
    std::int32_t envelope_texts_slot = -1;
    // The flags lie together, so a large scope's items carry no padding between them.
    bool is_current_version = true;
    bool is_pending_delete = false;
    bool has_encrypted_metadata = false;
    bool has_authenticated_format_expectation = false;
    // Never set by the snapshot: Vault Sync keeps the envelope's texts apart once it has read the
    // name, and puts them back where a plan needs them.
    bool envelope_texts_apart = false;
    // Never set by the snapshot: the expected format's manifest tag waits apart with the
    // envelope's texts, and comes back with them.
    bool format_tag_apart = false;
    // Behind a shared holder: once its texts are apart only the numbers are left, which most
    // items of a scope share, so a large scope keeps one envelope for many items.
    SharedValue<VaultEncryptedMetadata> encrypted_metadata;
    // Never filled by the snapshot: Vault Sync sets it once it has opened the metadata. Items
    // may share one.
    SharedValue<VaultEncryptedFileFormat> authenticated_format_expectation;
};

// Takes the envelope texts of the snapshot's items while the reply is read, so a large scope
// never holds all of them as text at once. Called on the reading thread, item by item in order.
class VaultSyncEnvelopeSink
{
public:
    virtual ~VaultSyncEnvelopeSink() = default;
    // The texts of the next item of `items` (the wrapped key null when the envelope has none),
    // once every rule of that item holds. A slot of 0 or more when the sink keeps them: the
    // item then holds none, says `envelope_texts_apart` and carries the slot. -1 leaves them in
    // the item.
    // The views hold the texts as decoded (null for a missing key) and last only for the call.
    [[nodiscard]] virtual std::int32_t take(QAnyStringView ciphertext_b64,
                                            QAnyStringView nonce_b64,
                                            QAnyStringView wrapped_key_b64) = 0;
    // Nothing taken so far belongs to an item any more: the array starts again, or the reply
    // is refused.
    virtual void clear() = 0;
};

// One object of the scope that was deleted in the vault.
struct VaultSyncTombstone
{
    QString object_id;
    QString parent_object_id; // as sent; may be empty
    QString object_kind; // "folder" or "file" in any letter case
    std::int64_t deleted_at_epoch = 0; // never later than the snapshot
    VaultEncryptedMetadata encrypted_metadata; // as sent, unchecked
    bool has_encrypted_metadata = false;
};

// The whole remote side of a sync scope in one reply. When `ok` is false every field after the
// header is at its default: a partial snapshot is never handed out.
struct VaultSyncSnapshotResult : VaultResultHeader
{
    QString vault_id;
    QString root_object_id;
    QString scope_object_id;
    bool read_only = false;
    std::int64_t snapshot_at = 0;
    int snapshot_protocol_version = 0;
    bool snapshot_complete = false;
    QString snapshot_id;
    int tombstone_protocol_version = 0;
    int sync_mutation_protocol_version = 0;
    QString authorization_generation;
    VaultSyncItem root;
    std::vector<VaultSyncItem> items;
    std::vector<VaultSyncTombstone> tombstones;
};

} // namespace vorlen::desktop::vault
