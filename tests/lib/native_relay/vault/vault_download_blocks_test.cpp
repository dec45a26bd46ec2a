/*
 * Takes a downloaded vault block through its two local steps, decryption and the durable write
 * into a partial file, with no service involved. One block is sealed with a fresh key and opened
 * again, then each bit of the sealed bytes is flipped in turn to see the change refused. The write
 * cases derive a recipe from an open temporary file, write through it at an offset and read the
 * result back through the same QFile. The fixture supplies the memory reservations the buffers are
 * tied to, drawn from one stage scope per test.
 */
#include "native_relay/vault/vault_download_blocks.h"

#include "support/transfer_host_memory_samples.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace vault_download_blocks_test {

using namespace vorlen::desktop::vault;
using vorlen::native::TransferResourceLimits;
using vorlen::native::TransferResources;
using vorlen::native::TransferStageScope;
using vorlen::native::TransferStageStop;
using vorlen::native::VaultBlockBuffer;
using vorlen::native::VaultBlockMemory;

const QString kObject = QStringLiteral("3f2c9d1e-5b7a-4c8d-9e0f-112233445566");

class VaultDownloadBlocksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resources = std::make_shared<TransferResources>(
            TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
        scope = std::make_unique<TransferStageScope>(resources, stop, 4);
        key = generate_vault_file_key();
    }

    std::shared_ptr<VaultBlockMemory> memory()
    {
        // Each call reserves a fresh 1 MiB, well over the 1056 bytes of a sealed test block. The
        // flip loop takes one per attempt and drops it at the end of that round.
        return std::make_shared<VaultBlockMemory>(scope->try_reserve_memory(1 << 20));
    }

    std::shared_ptr<TransferResources> resources;
    // Exists before SetUp, which hands it to the scope; the decryption calls pass the same object.
    // No case here raises it.
    std::shared_ptr<TransferStageStop> stop = std::make_shared<TransferStageStop>();
    std::unique_ptr<TransferStageScope> scope;
    Key32 key {};
};

TEST_F(VaultDownloadBlocksTest, EverySingleBitFlipOfABlockAndItsTagIsRefused)
{
    QByteArray plain(1040, Qt::Uninitialized);
    for (int i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<char>(i * 37);
    const auto sealed = encrypt_vault_file_chunk(key, kObject, 3, plain);
    ASSERT_TRUE(sealed.ok);
    ASSERT_EQ(sealed.data.size(), 1056);
    const std::atomic_bool pool_cancel {false};
    auto block = memory();
    // The unaltered block has to open first, or a decryption that refused everything would pass
    // the flip loop below.
    const auto good = vault_decrypt_download_block(key, kObject, 3,
        VaultBlockBuffer::owning(block, sealed.data), plain.size(), block, stop, pool_cancel);
    ASSERT_TRUE(good.ok) << good.error.toStdString();
    EXPECT_EQ(good.plaintext, plain);
    EXPECT_EQ(good.authentication_tag, sealed.data.right(16));
    // Another block index opens nothing: the nonce and the binding are the block's own.
    auto other = memory();
    EXPECT_FALSE(vault_decrypt_download_block(key, kObject, 4,
        VaultBlockBuffer::owning(other, sealed.data), plain.size(), other, stop, pool_cancel).ok);

    int refused = 0;
    for (int byte = 0; byte < sealed.data.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            QByteArray flipped = sealed.data;
            flipped[byte] = static_cast<char>(flipped.at(byte) ^ (1 << bit));
            auto m = memory();
            const auto result = vault_decrypt_download_block(key, kObject, 3,
                VaultBlockBuffer::owning(m, flipped), plain.size(), m, stop, pool_cancel);
            // A refusal counts when it also gives an error text and hands back no buffer, so a
            // failed tag check cannot leak plaintext to the caller.
            if (!result.ok && !result.error.isEmpty() && !result.buffer)
                ++refused;
        }
    }
    // 1056 sealed bytes times 8 bits: the 1040 bytes of ciphertext and the 16 of the tag are
    // covered alike.
    EXPECT_EQ(refused, 8448);
}

TEST_F(VaultDownloadBlocksTest, BlocksAreWrittenDurablyOnlyThroughTheFileTheRecipeNames)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile partial(dir.filePath(QStringLiteral(".out.1.part")));
    ASSERT_TRUE(partial.open(QIODevice::ReadWrite));
    // Growing the file fills it with zeros. The block lands on bytes 40 to 46, so bytes 0 to 6
    // must still be zero when the stale recipe is refused.
    ASSERT_TRUE(partial.resize(100));
    const auto recipe = vault_file_io_recipe(partial);
    ASSERT_TRUE(recipe);
    auto m = memory();
    const auto bytes = VaultBlockBuffer::owning(m, QByteArray("durable"));
    const auto receipt = write_download_block(*recipe, 40, bytes);
    EXPECT_TRUE(receipt.written);
    EXPECT_TRUE(receipt.closed);
    ASSERT_TRUE(partial.seek(40));
    EXPECT_EQ(partial.read(7), QByteArray("durable"));
    EXPECT_FALSE(write_download_block(*recipe, -1, bytes).written);
    EXPECT_FALSE(write_download_block(*recipe, 0, nullptr).written);

    // A descriptor number that now names another file is never written.
    auto stale = *recipe;
    stale.identity = QStringLiteral("1:2");
    const auto refused = write_download_block(stale, 0, bytes);
    EXPECT_FALSE(refused.written);
    EXPECT_FALSE(refused.closed);
    ASSERT_TRUE(partial.seek(0));
    EXPECT_EQ(partial.read(7), QByteArray(7, '\0'));
}

TEST_F(VaultDownloadBlocksTest, BlocksLargerThanOneWritebackPieceLandWholeAtTheirOffset)
{
    // An empty block, exactly 4 MiB, one byte more, and 9 MiB + 7, which spans several 4 MiB
    // stretches. Odd offsets such as 3 and 5 keep the writes off any alignment.
    const struct
    {
        qint64 offset;
        qint64 size;
    } cases[] = {{0, 0}, {3, 4 * 1024 * 1024}, {5, 4 * 1024 * 1024 + 1}, {4096, 9 * 1024 * 1024 + 7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QFile partial(dir.filePath(QStringLiteral(".big.1.part")));
        ASSERT_TRUE(partial.open(QIODevice::ReadWrite));
        // Nine spare bytes after the block show a write that runs past its end.
        ASSERT_TRUE(partial.resize(c.offset + c.size + 9));
        const auto recipe = vault_file_io_recipe(partial);
        ASSERT_TRUE(recipe);
        QByteArray plain(c.size, Qt::Uninitialized);
        // 7 * 4 MiB is a multiple of 256, so the first term alone would repeat in each 4 MiB
        // stretch and hide swapped pieces. The second term adds 13 per MiB, shifting the next
        // stretch by 52.
        for (qint64 i = 0; i < c.size; ++i)
            plain[i] = static_cast<char>((i * 7 + (i >> 20) * 13) & 0xff); // no 4 MiB period
        auto m = std::make_shared<VaultBlockMemory>(scope->try_reserve_memory(16 << 20));
        const auto receipt = write_download_block(*recipe, c.offset, VaultBlockBuffer::owning(m, plain));
        EXPECT_TRUE(receipt.written);
        EXPECT_TRUE(receipt.closed);
        ASSERT_TRUE(partial.seek(0));
        const QByteArray all = partial.readAll();
        EXPECT_EQ(all.mid(c.offset, c.size), plain);
        EXPECT_EQ(all.left(c.offset), QByteArray(c.offset, '\0'));
        EXPECT_EQ(all.mid(c.offset + c.size), QByteArray(9, '\0'));
    }
}

} // namespace vault_download_blocks_test
