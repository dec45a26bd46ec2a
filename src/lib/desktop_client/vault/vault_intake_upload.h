#pragma once

#include "desktop_client/vault/vault_intake_sender_note_envelope.h"
#include "desktop_client/vault/vault_intake_settings.h"
#include "desktop_client/vault/vault_result_header.h"
#include "desktop_client/vault/vault_upload_session.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <vector>

namespace vorlen::desktop::vault {

// The calls below name the intake by its token: the token is the capability. The note and the
// access code travel in the clear in the bodies, since the service enforces the intake's rules
// on them; nothing logs a body.

struct VaultIntakeManifestResult : VaultResultHeader
{
    VaultIntakeManifest manifest;
};

struct VaultIntakeVerificationChallengeResult : VaultResultHeader
{
    QString challenge_id;
    // On the intake's origin when the service sent a path; empty when it sent none. Whoever
    // opens it passes it through the URL rule first.
    QUrl challenge_url;
    QString upload_prepare_token;
    QString status;
    bool verified = false;
    std::int64_t expires_at = 0;
};

// `status` is the service's state, or "network_error", "server_error" or "unknown".
struct VaultIntakeVerificationChallengeStatusResult : VaultResultHeader
{
    QString status;
    bool verified = false;
    std::int64_t expires_at = 0;
};

struct VaultIntakePrepareUploadDirectory
{
    QString client_directory_id;
    QString client_object_id;
    QString parent_client_directory_id;
    QString parent_object_id;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    int name_lookup_token_version = 1;
};

struct VaultIntakePrepareUploadFile
{
    QString parent_object_id;
    QString parent_client_directory_id;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    int name_lookup_token_version = 1;
    std::int64_t plain_byte_size = 0;
    std::int64_t block_size_bytes = 0;
    int block_count = 0;
    QString sealed_file_key_b64; // sealed to the intake's public key
    int key_wrap_version = 1;
    std::vector<VaultUploadBlockDescriptor> blocks;
};

struct VaultIntakePrepareUploadRequest
{
    QString sender_note;
    QString access_code;
    QString human_verification_token; // only without an upload prepare token
    QString upload_prepare_token;
    std::vector<VaultIntakePrepareUploadDirectory> directories;
    std::vector<VaultIntakePrepareUploadFile> files;
};

struct VaultIntakeRefreshUploadRequest
{
    QString sender_note;
    QString access_code;
    QString upload_prepare_token;
    QString object_id;
    std::vector<VaultUploadBlockDescriptor> blocks;
};

struct VaultIntakeCompleteUploadRequest
{
    QString sender_note;
    QString access_code;
    QString upload_prepare_token;
    QString object_id;
    std::vector<VaultUploadBlockDescriptor> blocks;
};

struct VaultIntakeFinalizeUploadRequest
{
    VaultFinalizeUploadRequest finalize; // its authorization generation is never used
    QString sender_note;
    QString access_code;
    QString upload_prepare_token;
    std::optional<VaultIntakeSenderNoteEnvelope> encrypted_sender_note;
};

// The sealed note an intake sender left with an object; absent when there is none.
struct VaultIntakeSenderNoteResult : VaultResultHeader
{
    QString vault_id;
    QString object_id;
    std::optional<VaultIntakeSenderNoteEnvelope> encrypted_sender_note;
};

} // namespace vorlen::desktop::vault
