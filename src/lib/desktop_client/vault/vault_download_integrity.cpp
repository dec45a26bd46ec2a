/*
 * Verifies one block by encrypting its plaintext again with AES-256-GCM and comparing the
 * resulting tag with the expected one. The IV is derived from the block index and the associated
 * data from the object id and index, so the tag covers where the block belongs as well as its
 * bytes. Arguments are checked first, then the device is positioned, the cipher set up, the
 * plaintext streamed through it and the tag compared.
 */
#include "desktop_client/vault/vault_download_integrity.h"

#include <QIODevice>
#include <QUuid>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace vorlen::desktop::vault {

namespace {

// 32 MiB, inclusive: a block of exactly 33554432 bytes is still accepted.
constexpr qint64 kMaxBlockPlainBytes = 33554432;
constexpr qint64 kReadBytes = 65536;
constexpr int kTagBytes = 16;

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};

} // namespace

VaultDownloadBlockVerification verify_vault_download_block(
    QIODevice &device, const vorlen::vault::Key32 &file_key, const QString &object_id,
    qint64 block_index, qint64 offset, qint64 plaintext_size, const QByteArray &expected_tag,
    const std::function<bool()> &keep_going)
{
    using Result = VaultDownloadBlockVerification;
    // The tag length has to be checked up front, because the final comparison reads 16 bytes from
    // expected_tag whatever its size.
    if (plaintext_size > kMaxBlockPlainBytes || block_index < 0 || offset < 0
        || plaintext_size < 0 || expected_tag.size() != kTagBytes)
        return Result::Failed;
    if (!device.seek(offset))
        return Result::Failed;
    // QUuid turns unparsable text into the null id, so malformed ids and the all-zero id are both
    // refused here.
    const QUuid uuid = QUuid::fromString(object_id.trimmed());
    if (uuid.isNull())
        return Result::Failed;
    const QByteArray id_bytes = uuid.toRfc4122();
    vorlen::vault::Array16 id{};
    std::copy(id_bytes.cbegin(), id_bytes.cend(), id.begin());

    const auto index = static_cast<std::uint64_t>(block_index);
    const auto iv = vorlen::vault::make_iv_for_chunk(index);
    const vorlen::vault::Bytes aad = vorlen::vault::make_chunk_aad(id, index);
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    int written = 0;
    // The order matters to GCM: cipher first, then the IV length, then key and IV. The associated
    // data goes in before any plaintext, marked as such by the null output buffer.
    if (!context
        || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                               nullptr)
               != 1
        || EVP_EncryptInit_ex(context.get(), nullptr, nullptr, file_key.data(), iv.data()) != 1
        || EVP_EncryptUpdate(context.get(), nullptr, &written, aad.data(),
                             static_cast<int>(aad.size()))
               != 1)
        return Result::Failed;

    // Only the tag is wanted: the ciphertext goes to a scratch buffer and is dropped.
    std::unique_ptr<unsigned char[]> input(new unsigned char[kReadBytes]);
    std::unique_ptr<unsigned char[]> scratch(new unsigned char[kReadBytes + 32]);
    qint64 remaining = plaintext_size;
    // The body runs at least once, so an empty block still asks keep_going and is then judged by
    // its associated data alone. A block of 150000 bytes is read as 65536, 65536 and 18928.
    do {
        if (keep_going && !keep_going())
            return Result::Cancelled;
        if (remaining == 0)
            break;
        const qint64 wanted = std::min(remaining, kReadBytes);
        // A short read fails the block, so one that reaches past the end of the device is never
        // judged on fewer bytes.
        if (device.read(reinterpret_cast<char *>(input.get()), wanted) != wanted)
            return Result::Failed;
        if (EVP_EncryptUpdate(context.get(), scratch.get(), &written, input.get(),
                              static_cast<int>(wanted))
            != 1)
            return Result::Failed;
        remaining -= wanted;
    } while (remaining > 0);

    std::array<unsigned char, kTagBytes> tag{};
    if (EVP_EncryptFinal_ex(context.get(), scratch.get(), &written) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1)
        return Result::Failed;
    return CRYPTO_memcmp(tag.data(), expected_tag.constData(), kTagBytes) == 0 ? Result::Verified
                                                                               : Result::Failed;
}

} // namespace vorlen::desktop::vault
