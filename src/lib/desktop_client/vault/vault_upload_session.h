/*
 * Holds the data passed between the steps of a vault upload: prepare, refresh, complete and
 * finalize each have a request and a result. The prepare result supplies the token and the object
 * ids that the later requests carry again, along with the authorization generation. The block
 * index ties a planned block to its upload target and to the lists of blocks still to send. These
 * are plain values with no checks of their own, so filling them consistently is up to the code
 * that builds them.
 */
#pragma once

#include "desktop_client/vault/vault_encrypted_file_format.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"
#include "desktop_client/vault/vault_result_header.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <utility>
#include <vector>

namespace vorlen::desktop::vault {

// One block of a file as the client plans it.
struct VaultUploadBlockDescriptor
{
    // Targets and the remaining and skipped lists refer to blocks by this index, so it must be
    // unique within a file.
    int block_index = 0;
    QString blob_guid; // "part-<index>", or empty
    // Plain and encrypted sizes are kept apart because encryption can add bytes to a block. Both
    // are 64-bit, so sizes beyond 2 GiB fit.
    std::int64_t plain_byte_size = 0;
    std::int64_t cipher_byte_size = 0;
    QString content_type;
};

// A directory to create along with the files. Its parent can be named by object id or by client
// id, the latter for a parent that has no object id yet.
struct VaultPrepareUploadDirectory
{
    QString client_directory_id;
    QString client_object_id;
    QString parent_client_directory_id;
    QString parent_object_id;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    int name_lookup_token_version = 1;
    QJsonObject search_index;
};

struct VaultPrepareUploadFile
{
    QString parent_object_id;
    QString parent_client_directory_id;
    VaultEncryptedMetadata encrypted_metadata;
    QString name_lookup_token_b64;
    int name_lookup_token_version = 1;
    QJsonObject search_index;
    std::int64_t plain_byte_size = 0;
    // Size, block size and block count describe the same split as the block list below, so change
    // them together.
    std::int64_t block_size_bytes = 0;
    int block_count = 0;
    QString wrapped_file_key_b64;
    int key_wrap_version = 1;
    std::vector<VaultUploadBlockDescriptor> blocks;
};

// The upload prepare token is a credential of the session: bodies only, never a log line.
struct VaultPrepareUploadRequest
{
    QString upload_prepare_token;
    QString authorization_generation; // empty: the client's own
    std::vector<VaultPrepareUploadDirectory> directories;
    std::vector<VaultPrepareUploadFile> files;
};

struct VaultRefreshUploadRequest
{
    QString object_id;
    QString upload_prepare_token;
    QString authorization_generation;
    std::vector<VaultUploadBlockDescriptor> blocks;
};

// Carries the same fields as the refresh request but stays a separate type, so the two steps
// cannot be mixed up in a call.
struct VaultCompleteUploadRequest
{
    QString object_id;
    QString upload_prepare_token;
    QString authorization_generation;
    std::vector<VaultUploadBlockDescriptor> blocks;
};

// Also what the transfer worker keeps to send a finalisation again after a restart.
struct VaultFinalizeUploadRequest
{
    QString object_id;
    QString upload_prepare_token;
    QString authorization_generation;
    int expected_metadata_generation = 0;
    VaultEncryptedMetadata encrypted_metadata;
    VaultEncryptedFileFormat encrypted_file_format;
};

// A signed place for one block body. The URL is read as sent; whoever requests it passes it
// through the URL rule first and sends no cookie.
struct VaultUploadTarget
{
    int block_index = 0;
    QString blob_guid;
    QUrl url;
    QString method;
    std::int64_t expires_in_seconds = 0;
    // A list of pairs keeps the order and allows a header name to occur twice, which a map would
    // not.
    std::vector<std::pair<QString, QString>> required_headers;
};

struct VaultPreparedUploadDirectory
{
    // Sent back beside the object id so the caller can match each reply entry to the directory it
    // asked for.
    QString client_directory_id;
    QString object_id;
    QString parent_object_id;
    VaultEncryptedMetadata encrypted_metadata;
    // Tells metadata that was absent from metadata that is present but holds default values.
    bool has_encrypted_metadata = false;
    bool created = false;
};

struct VaultPreparedUploadFile
{
    QString object_id;
    std::int64_t plain_byte_size = 0;
    std::int64_t block_size_bytes = 0;
    int block_count = 0;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    std::vector<VaultUploadTarget> uploads;
};

struct VaultPrepareUploadResult : VaultResultHeader
{
    QString vault_id;
    QString upload_prepare_token;
    std::vector<VaultPreparedUploadDirectory> directories;
    std::vector<VaultPreparedUploadFile> files;
};

struct VaultRefreshUploadResult : VaultResultHeader
{
    QString vault_id;
    QString object_id;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    std::vector<VaultUploadTarget> uploads;
    // Blocks still to send, kept apart from those skipped as already complete.
    std::vector<int> remaining_block_indexes;
    std::vector<int> skipped_completed_block_indexes;
};

struct VaultCompleteUploadResult : VaultResultHeader
{
    QString vault_id;
    QString object_id;
    // False until set, so a result that was never filled does not claim the object can be
    // downloaded.
    bool ready_for_download = false;
    std::vector<int> remaining_block_indexes;
};

struct VaultFinalizeUploadResult : VaultResultHeader
{
    QString vault_id;
    QString object_id;
    bool ready_for_download = false;
    bool idempotent = false;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    VaultEncryptedFileFormat encrypted_file_format;
};

} // namespace vorlen::desktop::vault
