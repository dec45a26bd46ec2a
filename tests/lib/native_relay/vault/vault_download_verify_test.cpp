/*
 * Runs verify_download_blocks over files on disk and checks when it accepts them, rejects them or
 * throws. The fixture encrypts a two-block plaintext once and keeps only the 16-byte tag of each
 * block plus a bitmap of completed blocks; each test then writes some version of the plaintext and
 * has it checked against those tags. Content that does not fit comes back as false, while an
 * interruption or missing resources arrives as a std::runtime_error. The cancel and pause flags
 * and the stop object are shared with the call, so the tests read them afterwards to see what it
 * changed.
 */
#include "native_relay/vault/vault_download_verify.h"

#include "support/transfer_host_memory_samples.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace vault_download_verify_test {

using namespace vorlen::desktop::vault;
using vorlen::native::TransferResourceLimits;
using vorlen::native::TransferResources;
using vorlen::native::TransferStageStop;

constexpr std::int64_t kBlock = 33554432;
const QString kObject = QStringLiteral("3f2c9d1e-5b7a-4c8d-9e0f-112233445566");

class VaultDownloadVerifyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // One whole block and a short one of 777 bytes, so the short last block is covered as
        // well.
        plain = QByteArray(kBlock + 777, Qt::Uninitialized);
        // The shifted term adds one every 2048 bytes: byte 0 is 0 and byte 2048 is 1, where i * 7
        // alone would repeat every 256 bytes.
        for (qsizetype i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<char>((i * 7 + (i >> 11)) & 0xff);
        key = generate_vault_file_key();
        layout.object_id = kObject;
        layout.plain_byte_size = plain.size();
        layout.block_size_bytes = kBlock;
        layout.block_count = 2;
        // A segment covers 4096 blocks: 512 bytes of bits here and 65536 bytes of tags, 16 per
        // block, below. Bits 0 and 1 mark both blocks completed.
        bits[0] = QByteArray(512, '\0');
        bits[0][0] = 0x03;
        tags[0] = QByteArray(65536, '\0');
        for (int i = 0; i < 2; ++i) {
            const auto sealed = encrypt_vault_file_chunk(key, kObject, i, QByteArrayView(plain).sliced(i * kBlock, std::min<qsizetype>(kBlock, plain.size() - i * kBlock)));
            ASSERT_TRUE(sealed.ok);
            // The tag is the last 16 bytes of the sealed chunk; block i has its tag at offset 16 *
            // i.
            tags[0].replace(16 * i, 16, sealed.data.right(16));
        }
        resources = std::make_shared<TransferResources>(
            TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
    }

    QString write(const QByteArray &bytes)
    {
        // The counter gives each call a path of its own, and the file is flushed and closed when f
        // goes out of scope.
        const QString path = dir.filePath(QStringLiteral("partial-%1").arg(++files));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_EQ(f.write(bytes), bytes.size());
        return path;
    }

    bool verify(const QString &path, const QHash<int, QByteArray> &b, const QHash<int, QByteArray> &t)
    {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        // The expected size is that of the original plaintext, whatever the file holds, which is
        // what makes the longer and shorter files fail.
        return verify_download_blocks(f, plain.size(), b, t, layout, key, context());
    }

    VaultDownloadVerifyContext context()
    {
        VaultDownloadVerifyContext c;
        c.resources = resources;
        c.stop = stop;
        c.cancel_requested = &cancel;
        c.pause_requested = &pause;
        return c;
    }

    QTemporaryDir dir;
    QByteArray plain;
    Key32 key {};
    VaultPrepareDownloadResult layout;
    QHash<int, QByteArray> bits;
    QHash<int, QByteArray> tags;
    std::shared_ptr<TransferResources> resources;
    std::shared_ptr<TransferStageStop> stop = std::make_shared<TransferStageStop>();
    std::atomic_bool cancel {false};
    std::atomic_bool pause {false};
    int files = 0;
};

TEST_F(VaultDownloadVerifyTest, OnlyTheDownloadedPlaintextReproducesTheRecordedTags)
{
    QByteArray flipped = plain;
    // Byte 5 of the second block, so the same flipped file can be wrong or acceptable depending on
    // whether bit 1 is set.
    const qsizetype at = static_cast<qsizetype>(kBlock) + 5;
    flipped[at] = static_cast<char>(flipped.at(at) ^ 0x20);
    QByteArray longer = plain + "x";
    QHash<int, QByteArray> none {{0, QByteArray(512, '\0')}};
    QHash<int, QByteArray> first_only {{0, QByteArray(512, '\0')}};
    first_only[0][0] = 0x01;
    QHash<int, QByteArray> beyond = bits;
    // Sets bit 2, although the layout has only blocks 0 and 1.
    beyond[0][0] = 0x07;
    QHash<int, QByteArray> empty_tags {{0, QByteArray()}};
    const struct
    {
        const char *name;
        QByteArray content;
        QHash<int, QByteArray> bits;
        QHash<int, QByteArray> tags;
        bool verified;
    } cases[] = {
        {"every block as downloaded", plain, bits, tags, true},
        {"no completed block", plain, none, tags, true},
        {"one byte longer", longer, bits, tags, false},
        {"one byte shorter", plain.chopped(1), bits, tags, false},
        {"a flipped byte in a completed block", flipped, bits, tags, false},
        {"garbage in a block not yet completed", flipped, first_only, tags, true},
        {"a bit beyond the layout", plain, beyond, tags, false},
        {"a segment without its tags", plain, bits, empty_tags, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(verify(write(c.content), c.bits, c.tags), c.verified) << c.name;
    // Failed checks are no interruption: neither the pause flag nor the stop object may have been
    // set by the cases above.
    EXPECT_FALSE(pause.load());
    EXPECT_FALSE(stop->paused.load());
}

TEST_F(VaultDownloadVerifyTest, APauseOrCancelInterruptsAndOnlyThePauseKeepsTheTransfer)
{
    const QString path = write(plain);
    for (const bool cancelled : {false, true}) {
        // A new stop object for each pass, as the pause pass leaves paused set and the cancel pass
        // expects it clear.
        stop = std::make_shared<TransferStageStop>();
        pause = false;
        cancel = cancelled;
        if (!cancelled)
            pause = true;
        try {
            (void)verify(path, bits, tags);
            ADD_FAILURE();
        } catch (const std::runtime_error &error) {
            EXPECT_STREQ(error.what(), "Vault download verification was interrupted.");
        }
        // After a pause both the flag and stop->paused are set; after a cancel both stay clear.
        EXPECT_EQ(pause.load(), !cancelled);
        EXPECT_EQ(stop->paused.load(), !cancelled);
    }
    // With both flags cleared, the missing resources are the only reason left to throw.
    cancel = false;
    pause = false;
    stop = std::make_shared<TransferStageStop>();
    resources.reset();
    try {
        (void)verify(path, bits, tags);
        ADD_FAILURE();
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Vault transfer resources are unavailable.");
    }
}

} // namespace vault_download_verify_test
