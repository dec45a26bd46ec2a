#pragma once

#include "desktop_client/vault/vault_encrypted_file_format.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"
#include "desktop_client/vault/vault_result_header.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <vector>

namespace vorlen::desktop::vault {

// One page of a stored file's download plan to ask for.
struct VaultPrepareDownloadRequest
{
    QString object_id;
    QString scope_object_id;
    int start_block_index = 0; // below 1 is sent as 0
    int max_blocks = 25; // below 2 is sent as 1
    VaultEncryptedFileFormat expected_encrypted_file_format;
    bool has_expected_encrypted_file_format = false;
    int expected_object_version = 0;
    bool has_expected_object_version = false;
};

// One signed block target of a download page. The URL is read as sent; it must pass the
// URL rule before it is fetched.
struct VaultDownloadBlock
{
    int block_index = 0;
    QString blob_guid;
    QUrl url;
    QString method;
    qint64 plain_byte_size = 0;
    qint64 cipher_byte_size = 0;
    qint64 expires_in_seconds = 0;
};

// One page of a stored file's download plan.
struct VaultPrepareDownloadResult : VaultResultHeader
{
    QString vault_id;
    QString object_id;
    QString parent_object_id;
    QString object_kind;
    QString name;
    QString mime_type;
    qint64 plain_byte_size = 0;
    qint64 block_size_bytes = 0;
    int block_count = 0;
    int start_block_index = 0;
    int next_block_index = 0;
    bool has_more_blocks = false;
    QString wrapped_file_key_b64;
    int key_wrap_version = 1;
    QString file_key_wrap_mode;
    int vault_intake_key_algorithm = 0;
    VaultEncryptedMetadata encrypted_metadata;
    bool has_encrypted_metadata = false;
    VaultEncryptedFileFormat encrypted_file_format;
    bool has_encrypted_file_format = false;
    bool encrypted_file_format_is_object = false;
    int object_version = 0;
    std::vector<VaultDownloadBlock> blocks;
};

// Reads a usable (2xx, non-empty object) prepare-download reply. Only an object version
// outside 1..2147483647 fails; then nothing else is read. Everything else is lenient and
// left for the download's own checks.
VaultPrepareDownloadResult prepared_download_from_json(const QJsonObject &object);

} // namespace vorlen::desktop::vault
