#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <vector>

namespace vorlen::desktop::vault {

enum class VaultTransferDirection : std::int32_t {
    upload = 0,
    download = 1,
};

enum class VaultTransferState : std::int32_t {
    queued = 0,
    paused = 1,
    preparing = 2,
    encrypting = 3,
    uploading = 4,
    downloading = 5,
    decrypting = 6,
    finalizing = 7,
    completed = 8,
    failed = 9,
    cancelled = 10,
};

enum class VaultTransferFailureReason : std::int32_t {
    none = 0,
    upload_source_in_use = 1,
    upload_source_changed = 2,
    download_output_changed = 3,
};

enum class VaultAuthorizationFailureKind : std::int32_t {
    none = 0,
    revoked = 1, // authentication failed or the vault authorization was revoked
    stale_generation = 2, // the request acted on an outdated authorization generation
};

// Progress of one vault upload or download, as the transfer worker reports it.
struct VaultTransferSnapshot
{
    QString transfer_id;
    VaultTransferDirection direction = VaultTransferDirection::upload;
    VaultTransferState state = VaultTransferState::queued;
    QString file_name;
    QString local_path;
    QString vault_id;
    QString object_id;
    QString workspace_id;
    QString parent_object_id;
    QString search_scope_object_id;
    QString scope_object_id;
    QString batch_id;
    QString relative_path;
    qint64 bytes_done = 0;
    qint64 bytes_total = 0;
    qint64 file_last_modified_ms = 0;
    qint64 chunk_size = 0;
    qint32 chunks_done = 0;
    qint32 chunks_total = 0;
    qint32 current_block_index = -1; // -1 before the first block
    qint32 retry_count = 0;
    bool resume_eligible = false;
    bool can_resume = false;
    bool auto_resume = false;
    bool restored = false;
    bool waiting_for_transfer_memory = false;
    VaultTransferFailureReason failure_reason = VaultTransferFailureReason::none;
    QString source_identity_json;
    // Kept for a finalisation retry after a restart; stays in the agent, never published.
    QString finalize_upload_request_json;
    // Lower-case hex SHA-256 of what a completed upload read and sent, set with its final
    // snapshot; stays in the agent, never published.
    QString plaintext_sha256;
    QString safe_error_message;
    qint32 http_status = 0;
    QString error_code;
    QString error_category;
    QString authorization_generation;

    // Every field, so a cached conversion of an equal snapshot is the snapshot's own.
    bool operator==(const VaultTransferSnapshot &) const = default;
};

QString vault_transfer_direction_to_string(VaultTransferDirection direction);
QString vault_transfer_state_to_string(VaultTransferState state);
QString vault_transfer_failure_reason_to_string(VaultTransferFailureReason reason);
bool vault_transfer_is_terminal_state(VaultTransferState state);
bool vault_transfer_is_active_state(VaultTransferState state);

bool vault_error_has_authorization_generation_failure_context(
    const QString &authorization_generation, const QString &error_code);
bool vault_transfer_has_authorization_generation_failure_context(
    const VaultTransferSnapshot &snapshot);
VaultAuthorizationFailureKind classify_vault_authorization_failure(int http_status,
    const QString &error_code, const QString &error_category, bool generation_failure_context);

QJsonObject vault_transfer_snapshot_to_json(const VaultTransferSnapshot &snapshot);
QJsonArray vault_transfer_snapshots_to_json(const std::vector<VaultTransferSnapshot> &snapshots);

} // namespace vorlen::desktop::vault

Q_DECLARE_METATYPE(vorlen::desktop::vault::VaultTransferSnapshot)
