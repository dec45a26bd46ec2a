#pragma once

#include "client_side_crypto/vault_encryption.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_encrypted_file_format.h"
#include "desktop_client/vault/vault_intake_upload.h"
#include "desktop_client/vault/vault_upload_session.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"
#include "native_relay/files/transfer_source_hash.h"
#include "native_relay/files/transfer_stage.h"
#include "native_relay/governor/transfer_resources.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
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

// Binds the guard to the source and to the identity saved at admission; false means the
// source changed (the snapshot says so), throws for a file in use or one that cannot be opened.
bool open_bound_upload_source(DesktopUploadSourceGuard &guard, const QString &path,
    bool allow_empty, const QString &source_identity_json, bool resuming,
    const std::shared_ptr<native::TransferStageStop> &stop, VaultTransferSnapshot &snapshot,
    QString &error);

// The MIME type the platform database gives `path` by default: by its name, and where the name
// does not decide, by its first 16 KiB, read from the guard's open file instead of the path.
QString upload_source_mime_type(const DesktopUploadSourceGuard &guard, const QString &path);

struct SourceDigest
{
    QByteArray digest;
    bool ok = false;
};

// The hash request over the guarded source (4 MiB reads, the run's stop and priority gate).
native::TransferSourceHashRequest upload_source_hash_request(DesktopUploadSourceGuard &guard,
    const std::shared_ptr<native::TransferResources> &resources,
    const std::shared_ptr<native::TransferStageStop> &stop,
    const std::function<bool()> &priority_ready, const std::function<void(bool)> &memory_wait);
// A finished hash as the upload takes it: ok once the source still holds what was hashed.
SourceDigest settle_upload_source_hash(DesktopUploadSourceGuard &guard,
    const native::TransferSourceHashResult &hashed,
    const std::shared_ptr<native::TransferStageStop> &stop, QString *error);
// The SHA-256 of the guarded source on the governor's pools; not ok (with the reason) when it
// changed or was stopped, throws for any other failure.
SourceDigest sha256_upload_source(DesktopUploadSourceGuard &guard,
    const std::shared_ptr<native::TransferResources> &resources,
    const std::shared_ptr<native::TransferStageStop> &stop,
    const std::function<bool()> &priority_ready, QString *error,
    const std::function<void(bool)> &memory_wait);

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

// The intake twins: the saved request may carry the sender note's eight-key envelope.
QString serialize_vault_intake_finalization_request(const VaultIntakeFinalizeUploadRequest &request);
std::optional<VaultIntakeFinalizeUploadRequest> deserialize_vault_intake_finalization_request(
    const QString &json, const QString &expected_object_id);
std::optional<VaultIntakeSenderNoteEnvelope> vault_intake_sender_note_from_json(
    const QJsonObject &object);

} // namespace vorlen::desktop::vault
