#pragma once

#include "desktop_client/vault/vault_crypto.h"
#include "native_relay/vault/vault_block_stage.h"
#include "native_relay/vault/vault_download_verify.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

namespace vorlen::desktop::vault {

// One decrypted block as the download pipeline keeps it.
struct DownloadBlockResult
{
    int block_index = 0;
    qint64 plain_byte_size = 0;
    bool ok = false;
    bool stopped = false;
    QString error;
    std::shared_ptr<const native::VaultBlockBuffer> buffer;
    QByteArray plaintext; // shares the buffer's bytes
    QByteArray authentication_tag; // the ciphertext's last 16 bytes
};

// The decrypt stage: the block's ciphertext opened under its own nonce; a flipped bit
// anywhere, tag included, is refused with the decryption's text.
DownloadBlockResult vault_decrypt_download_block(const Key32 &file_key, const QString &object_id,
    int block_index, const std::shared_ptr<const native::VaultBlockBuffer> &ciphertext,
    qint64 plain_byte_size, const std::shared_ptr<native::VaultBlockMemory> &memory,
    const std::shared_ptr<native::TransferStageStop> &stop, const std::atomic_bool &pool_cancel);

struct VaultDurableWriteReceipt
{
    bool written = false; // written, flushed and synced to disk
    bool closed = false;
};

// The durable write stage: the plaintext at its offset through a handle of its own, then a
// sync of the descriptor before the block may be checkpointed.
VaultDurableWriteReceipt write_download_block(const VaultFileIoRecipe &recipe, qint64 offset,
    const std::shared_ptr<const native::VaultBlockBuffer> &plaintext);

} // namespace vorlen::desktop::vault
