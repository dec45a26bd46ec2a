#pragma once

#include "client_side_crypto/vault_encryption.h"
#include "desktop_client/state/desktop_vault_download_resume_checkpoint.h"
#include "desktop_client/state/desktop_vault_upload_checkpoint_receipt.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_encrypted_file_format.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vorlen::native {
class TransferResources;
}

namespace vorlen::desktop::vault {

// What the coordination grants one transfer of block parallelism; the run turns it into its
// block-worker count with `vault_transfer_block_workers`.
struct VaultTransferParallelConfig
{
    std::int32_t block_worker_limit = 1;
    std::int32_t max_block_workers = 1;
    std::int64_t parallel_min_file_size_bytes = 67108864;
    // 0 or less: no budget.
    std::int64_t parallel_buffer_budget_bytes = 268435456;
};

// 1 unless both limits allow two and the file is long enough for two blocks; otherwise the
// smallest of the limits, the block count and what the buffer budget holds (at least 1).
std::int32_t vault_transfer_block_workers(const VaultTransferParallelConfig &config,
    std::int64_t file_size, std::int64_t block_count, std::int64_t block_size);

using VaultTransferPriorityGate = std::function<bool()>;
using VaultPersistTransferText
    = std::function<bool(const VaultTransferSnapshot &, const QString &)>;
// The session token and the finalization request of one run, saved in one commit.
using VaultPersistSessionAndFinalize
    = std::function<bool(const VaultTransferSnapshot &, const QString &token, const QString &finalization)>;
using VaultPersistUploadProgress = std::function<std::optional<DesktopVaultUploadCheckpointReceipt>(
    const VaultTransferSnapshot &)>;

// The download's durable resume store, bound to its transfer by the caller.
using VaultBeginDownloadCheckpoint
    = std::function<std::optional<DesktopVaultDownloadResumeCheckpoint>(
        const DesktopVaultDownloadResumeCheckpoint &checkpoint, bool *reused, QString *error)>;
using VaultCheckpointDownloadBlock = std::function<bool(std::int32_t block_index,
    const QString &partial_identity_json, std::int64_t plain_size,
    std::int32_t completed_block_count, const QByteArray &authentication_tag, QString *error)>;
using VaultDownloadReadyToCommit = std::function<bool(
    const QString &partial_identity_json, std::int64_t plain_size, QString *error)>;
using VaultClearDownloadCheckpoint = std::function<bool(QString *error)>;
// The stored checkpoint as it is, without beginning one.
using VaultReadDownloadCheckpoint
    = std::function<std::optional<DesktopVaultDownloadResumeCheckpoint>(QString *error)>;

// Holds keys: never logged.
struct VaultUploadTransferRequest
{
    QString transfer_id;
    std::shared_ptr<native::TransferResources> resources;
    VaultClientConfig client_config;
    QString workspace_id;
    QString vault_id;
    QString parent_object_id;
    QString search_scope_object_id; // empty: the parent
    QString local_path;
    QString file_name; // empty: the source file's own name
    Key32 vault_key {};
    Key32 file_key {}; // only with has_file_key
    bool vault_key_available = false;
    std::int64_t chunk_size = 33554432;
    QString object_id;
    QString upload_prepare_token;
    std::int32_t metadata_generation = 1;
    std::int32_t chunks_done = 0;
    std::int32_t upload_format_version = 1;
    bool has_file_key = false;
    bool prepared = false;
    bool restored = false;
    bool auto_resume = false;
    QString batch_id;
    QString relative_path;
    QString source_identity_json;
    // Non-empty: the run only replays this saved finalization.
    QString finalize_upload_request_json;
    VaultPersistTransferText persist_finalize_request;
    VaultPersistUploadProgress persist_progress;
    VaultPersistTransferText persist_upload_session;
    // Optional, for a fresh run of one small block: asked once its prepare is back; true, the
    // session is saved only with the finalization, through `persist_session_and_finalize`, and a
    // run killed before that commit is sent again from its start.
    std::function<bool()> defer_upload_session;
    VaultPersistSessionAndFinalize persist_session_and_finalize;
    VaultTransferParallelConfig parallelism;
    VaultTransferPriorityGate background_priority_ready;
};

// Holds keys: never logged.
struct VaultDownloadTransferRequest
{
    QString transfer_id;
    std::shared_ptr<native::TransferResources> resources;
    VaultClientConfig client_config;
    QString workspace_id;
    QString vault_id;
    QString object_id;
    std::int32_t expected_object_version = 0;
    QString scope_object_id;
    QString output_path; // a file, or a folder that receives file_name
    QString stored_destination_root;
    std::int32_t output_commit_policy = 0; // 1: bound no-replace promotion
    VaultEncryptedFileFormat expected_file_format;
    bool has_authenticated_format_expectation = false;
    QString destination_root; // empty: no containment checks
    QString file_name;
    Key32 vault_key {};
    VaultIntakeKeyContext intake_key_context;
    QString partial_path; // empty: the default partial name
    bool require_output_path_absent = false;
    bool restored = false;
    QString batch_id;
    QString relative_path;
    VaultBeginDownloadCheckpoint begin_checkpoint;
    VaultCheckpointDownloadBlock checkpoint_block;
    VaultDownloadReadyToCommit ready_to_commit;
    VaultClearDownloadCheckpoint clear_checkpoint;
    // Optional: read before a cancel or a failure for good clears the checkpoint, so the partial
    // file an earlier run left is removed even when this run stopped before reaching it.
    VaultReadDownloadCheckpoint read_checkpoint;
    VaultTransferParallelConfig parallelism;
    VaultTransferPriorityGate background_priority_ready;
};

// Holds keys, the sender note and the access code: never logged.
struct VaultIntakeUploadTransferRequest
{
    QString transfer_id;
    std::shared_ptr<native::TransferResources> resources;
    VaultClientConfig client_config;
    // The public intake page; the run names the intake by the token in it.
    QString intake_url;
    QString vault_id; // the vault the manifest reported: binds metadata and the note
    QString parent_object_id;
    QString parent_client_directory_id;
    QString local_path;
    QString file_name;
    QString sender_note;
    QString access_code;
    QString upload_prepare_token;
    QString object_id;
    QString vault_intake_public_key_b64;
    Key32 file_key {};
    bool has_file_key = false;
    std::int32_t upload_format_version = 1; // 1 or 3
    bool prepared = false;
    bool restored = false;
    bool auto_resume = false;
    bool require_human_verification = false;
    std::int64_t chunk_size = 33554432;
    QString batch_id;
    QString relative_path;
    QString source_identity_json;
    QString finalize_upload_request_json;
    VaultPersistTransferText persist_finalize_request;
    VaultPersistUploadProgress persist_progress;
    VaultTransferParallelConfig parallelism;
    VaultTransferPriorityGate background_priority_ready;
};

} // namespace vorlen::desktop::vault
