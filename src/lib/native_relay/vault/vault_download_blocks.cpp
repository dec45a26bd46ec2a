#include "native_relay/vault/vault_download_blocks.h"

#include <unistd.h>

#include <limits>
#include <stdexcept>

namespace vorlen::desktop::vault {

DownloadBlockResult vault_decrypt_download_block(const Key32 &file_key, const QString &object_id,
    int block_index, const std::shared_ptr<const native::VaultBlockBuffer> &ciphertext,
    qint64 plain_byte_size, const std::shared_ptr<native::VaultBlockMemory> &memory,
    const std::shared_ptr<native::TransferStageStop> &stop, const std::atomic_bool &pool_cancel)
{
    DownloadBlockResult result;
    result.block_index = block_index;
    result.plain_byte_size = plain_byte_size;
    if (native::vault_block_stage_stopped(stop.get(), pool_cancel)) {
        result.stopped = true;
        return result;
    }
    if (!ciphertext || plain_byte_size < 0) {
        result.error = QStringLiteral("Vault block size was outside the supported range.");
        return result;
    }
    const QByteArray &cipher = ciphertext->bytes();
    const std::uint64_t storage = memory && memory->reservation ? memory->reservation->region.size : 0;
    std::shared_ptr<const native::VaultBlockBuffer> plain;
    if (storage > 0) {
        if (storage < static_cast<std::uint64_t>(plain_byte_size))
            throw std::runtime_error("Vault block exceeded its committed storage.");
        const auto view = memory->storage(0, static_cast<std::uint64_t>(plain_byte_size));
        QString error;
        if (!decrypt_vault_file_chunk_into(file_key, object_id, block_index,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(cipher.constData()),
                    static_cast<std::size_t>(cipher.size())),
                std::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(view.data()), view.size()),
                &error)) {
            result.error = error;
            return result;
        }
        if (native::vault_block_stage_stopped(stop.get(), pool_cancel)) {
            result.stopped = true;
            return result;
        }
        plain = native::VaultBlockBuffer::over_storage(memory, 0, static_cast<std::uint64_t>(plain_byte_size));
    } else {
        VaultFileChunkDecryptResult opened = decrypt_vault_file_chunk(file_key, object_id,
            block_index, cipher, VaultBlockCiphertextSize::for_plain_size(plain_byte_size));
        if (!opened.ok) {
            result.error = opened.error;
            return result;
        }
        if (native::vault_block_stage_stopped(stop.get(), pool_cancel)) {
            result.stopped = true;
            return result;
        }
        plain = native::VaultBlockBuffer::owning(memory, std::move(opened.data));
    }
    result.buffer = plain;
    result.plaintext = plain->bytes();
    result.authentication_tag = cipher.right(16);
    result.ok = true;
    return result;
}

VaultDurableWriteReceipt write_download_block(const VaultFileIoRecipe &recipe, qint64 offset,
    const std::shared_ptr<const native::VaultBlockBuffer> &plaintext)
{
    VaultDurableWriteReceipt receipt;
    if (offset < 0 || !plaintext
        || offset > std::numeric_limits<qint64>::max() - plaintext->bytes().size())
        return receipt;
    VaultLocalIoFile handle;
    if (!handle.open(recipe, QIODevice::ReadWrite))
        return receipt;
    const QByteArray &bytes = plaintext->bytes();
    receipt.written = handle.file.seek(offset) && handle.file.write(bytes) == bytes.size()
        && handle.file.flush() && ::fsync(handle.descriptor) == 0;
    receipt.closed = handle.close();
    return receipt;
}

} // namespace vorlen::desktop::vault
