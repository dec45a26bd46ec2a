/*
 * Plain data for one vault transfer, with no code of its own: a default-constructed record is an
 * upload at version 1 with no progress, and whoever fills it has to set the rest.
 */
#pragma once

#include "desktop_client/vault/vault_encrypted_file_format.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"

#include <QString>
#include <QUrl>

#include <cstdint>

namespace vorlen::desktop {

// What a vault upload or download needs to resume after a restart; one row of
// `vault_resume_transfers`. Secrets appear only as secure-store references.
struct DesktopVaultResumeRecord
{
    QString transfer_id;
    vault::VaultTransferDirection direction = vault::VaultTransferDirection::upload;
    QString workspace_id;
    QString vault_id;
    QString parent_object_id;
    QString search_scope_object_id;
    QString scope_object_id;
    QString object_id;
    std::int32_t object_version = 1;
    std::int32_t metadata_generation = 1;
    QString local_path;
    QString destination_root;
    std::int32_t output_commit_policy = 0;
    QString display_name;
    QString batch_id;
    QString relative_path;
    QString local_relative_path;
    std::int64_t file_size = 0;
    std::int64_t file_last_modified_ms = 0;
    QString source_identity_json;
    vault::VaultEncryptedFileFormat expected_file_format;
    bool has_authenticated_format_expectation = false;
    bool require_output_path_absent = false;
    std::int64_t chunk_size = 0;
    std::int32_t chunk_count = 0;
    std::int32_t chunks_done = 0;
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
    bool prepared = false;
    // Starts true while `auto_resume` starts false, so a fresh record may be resumed but has not
    // been marked to do so by itself. The same field in DesktopVaultUploadCheckpointReceipt starts
    // false.
    bool resume_eligible = true;
    bool auto_resume = false;
    QString upload_file_key_ref;
    bool public_vault_intake_upload = false;
    // The state store looks for '/vault-secure-inbox/' in this column, and for its '/api/v1' form
    // in the next, at each check of the file's schema, so the column names are tied to that query.
    QUrl public_vault_intake_url;
    QUrl public_vault_intake_api_base_url;
    QString vault_intake_public_key_b64;
    QString upload_prepare_token_ref;
    QString sender_note_ref;
    QString access_code_ref;
    bool require_human_verification = false;
    std::int32_t upload_format_version = 1;
    // This and `upload_prepare_token_ref` are the two columns DesktopVaultUploadCheckpointField
    // chooses between.
    QString finalize_upload_request_json;
    QString authorization_generation;
    QString last_error;
    std::int64_t updated_at = 0;
};

} // namespace vorlen::desktop
