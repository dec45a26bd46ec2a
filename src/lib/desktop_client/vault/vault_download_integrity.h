#pragma once

#include "client_side_crypto/vault_encryption.h"

#include <QByteArray>
#include <QString>

#include <functional>

class QIODevice;

namespace vorlen::desktop::vault {

enum class VaultDownloadBlockVerification : int {
    Verified = 0,
    Failed = 1,
    Cancelled = 2,
};

// Re-encrypts a block's plaintext read from `device` (open and seekable) at `offset` and
// compares the tag with `expected_tag` (16 bytes) in constant time. Streams in 64 KiB reads;
// `keep_going`, when set, is asked before each read and cancels when it returns false.
[[nodiscard]] VaultDownloadBlockVerification verify_vault_download_block(
    QIODevice &device, const vorlen::vault::Key32 &file_key, const QString &object_id,
    qint64 block_index, qint64 offset, qint64 plaintext_size, const QByteArray &expected_tag,
    const std::function<bool()> &keep_going);

} // namespace vorlen::desktop::vault
