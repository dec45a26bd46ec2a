#pragma once

#include <QString>

#include <cstdint>

namespace vorlen::desktop {

// A vault-side change Vault Sync is about to make, or a local file it preserves before a
// download replaces it; saved before the request so a later pass can finish or undo it.
struct DesktopVaultSyncMutationIntent
{
    QString intent_id;
    QString sync_root_id;
    QString mutation_kind;
    QString mutation_state;
    QString object_id;
    QString source_relative_path;
    QString source_local_relative_path;
    QString destination_relative_path;
    QString destination_local_relative_path;
    QString destination_native_identity;
    QString source_replacement_native_identity;
    std::int32_t request_payload_version = 0;
    QString request_payload_json;
    QString expected_parent_object_id;
    std::int32_t expected_object_version = 1;
    std::int32_t expected_metadata_generation = 1;
    QString authorization_generation;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

} // namespace vorlen::desktop
