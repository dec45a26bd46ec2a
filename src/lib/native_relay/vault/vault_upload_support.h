#pragma once

#include "client_side_crypto/vault_encryption.h"
#include "desktop_client/vault/vault_encrypted_file_format.h"
#include "desktop_client/vault/vault_upload_session.h"
#include "native_relay/files/transfer_stage.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace vorlen::desktop {
class DesktopUploadSourceGuard;
}

namespace vorlen::desktop::vault {

inline constexpr qint64 kVaultUploadBlockSize = 33554432;

// The plan of a file: 32 MiB blocks named "part-N", at least one (an empty file has one
// block of 0 plain bytes).
std::vector<VaultUploadBlockDescriptor> vault_upload_block_plan(qint64 file_size);

// For a source holding a read lease: a changed file raises the stop's source-changed flag and
// throws TransferStageCancelled. Others pass unchecked.
void require_active_upload_source(
    DesktopUploadSourceGuard &source, const std::shared_ptr<native::TransferStageStop> &stop);
// The check above, and for a leased source a raised cancel or pause refuses the request.
void admit_active_upload_request(
    DesktopUploadSourceGuard &source, const std::shared_ptr<native::TransferStageStop> &stop);
// The target of one block, or an empty one (invalid URL) when there is none.
VaultUploadTarget upload_for_block(const std::vector<VaultUploadTarget> &targets, int block_index);

// Throws "Vault v1 upload format is invalid." for a bad object id, size or block list.
VaultEncryptedFileFormat make_vault_v1_encrypted_file_format(const Key32 &file_key,
    const QString &object_id, qint64 plain_size,
    const std::vector<VaultUploadBlockDescriptor> &blocks);
// The five keys of a V1 format.
QJsonObject vault_encrypted_file_format_to_json(const VaultEncryptedFileFormat &format);

// The saved finalization as a later run replays it; the session token is not part of it.
QString serialize_finalization_request(const VaultFinalizeUploadRequest &request);
// Nothing unless every rule of a saved V1 finalization holds.
std::optional<VaultFinalizeUploadRequest> deserialize_finalization_request(
    const QString &json, const QString &expected_object_id);
// Throws "Vault finalization replay response did not match the persisted V1 request."
void validate_replayed_v1_finalization_response(
    const VaultFinalizeUploadRequest &request, const VaultFinalizeUploadResult &result);

} // namespace vorlen::desktop::vault
