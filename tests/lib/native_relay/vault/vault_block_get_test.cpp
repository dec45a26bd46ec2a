/*
 * Fetches one stored vault block through vault_get_block and checks good, refused, faulty and
 * stopped requests. The fixture starts a development service, seeds an account, a vault and a
 * 1000-byte file, then prepares a download, which yields the single block that the tests ask for.
 * Faults are planted in the service before a request is made. The service's own block log shows
 * whether a request went out: a refusal has to leave its length unchanged.
 */
#include "native_relay/vault/vault_block_get.h"

#include "desktop_client/vault/vault_crypto.h"
#include "devservice/core/dev_service_host.h"
#include "support/transfer_host_memory_samples.h"
#include "support/vault_devservice_seed.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

namespace vault_block_get_test {

using namespace vorlen::desktop::vault;
using vorlen::devservice::DevServiceHost;
using vorlen::native::TransferResourceLimits;
using vorlen::native::TransferResources;
using vorlen::native::TransferStageScope;
using vorlen::native::TransferStageStop;
using vorlen::native::VaultBlockMemory;

class VaultBlockGetTest : public ::testing::Test
{
protected:
    // Each step feeds the next: the account owns the vault, the vault takes the file, and the
    // file's object_id is what the download is prepared for. A fatal failure here makes GoogleTest
    // skip the test body, so no test runs with a half-filled block.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ada = seed.account(QStringLiteral("ada"));
        auto made = seed.first_personal_vault(ada, QStringLiteral("Household"));
        ASSERT_TRUE(made) << seed.last_error().toStdString();
        vault = *made;
        // 1000 bytes have to fit in one block, as the check on page.blocks.size() confirms.
        // fault() and the decryption below both rely on that block having index 0.
        content = QByteArray(1000, 'g');
        auto uploaded = seed.upload_file(ada, vault, QString(), QStringLiteral("g.bin"), content);
        ASSERT_TRUE(uploaded) << seed.last_error().toStdString();
        file = *uploaded;
        VaultClient client(seed.config(ada, vault.authorization_generation));
        VaultPrepareDownloadRequest request;
        request.object_id = file.object_id;
        const auto page = client.prepare_download(vault.vault_id, request);
        ASSERT_TRUE(page.ok);
        ASSERT_EQ(page.blocks.size(), 1u);
        block = page.blocks[0];
        resources = std::make_shared<TransferResources>(
            TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
        scope = std::make_unique<TransferStageScope>(resources, stop, 4);
    }

    // Gives each call its own 1 MiB reservation, so bytes counted by one case take no room from
    // the next. The result is returned unchecked because GoogleTest's fatal assertions work only
    // in functions returning void.
    VaultDownloadedBlock get(const VaultDownloadBlock &target)
    {
        auto memory = std::make_shared<VaultBlockMemory>(scope->try_reserve_memory(1 << 20));
        VaultBlockGetInput input;
        input.timeout_ms = 5000;
        input.transfer_id = QStringLiteral("t");
        input.block = target;
        // Neither this flag nor stop is raised, so a failure from get() comes from the input or
        // the answer, not from a cancel.
        const std::atomic_bool pool_cancel {false};
        return vault_get_block(input, memory, stop, pool_cancel);
    }

    // Plants a fault for a single get of block 0. The entries of extra go in last, so one with the
    // same key as a default, such as times, replaces it.
    bool fault(const QJsonObject &extra)
    {
        QJsonObject body {{QStringLiteral("object_id"), file.object_id},
            {QStringLiteral("block_index"), 0}, {QStringLiteral("direction"), QStringLiteral("get")},
            {QStringLiteral("times"), 1}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            body.insert(it.key(), it.value());
        return host.service().vault_blocks_faults(body);
    }

    // The order of these members matters: seed is built from host, and scope, declared last, is
    // destroyed first, while its resources and stop flag still exist.
    DevServiceHost host {{QStringLiteral("EU")}};
    vorlen::desktop::vault::testing::VaultDevServiceSeed seed {host};
    vorlen::desktop::vault::testing::SeedAccount ada;
    vorlen::desktop::vault::testing::SeedVault vault;
    vorlen::desktop::vault::testing::SeedFile file;
    QByteArray content;
    VaultDownloadBlock block;
    std::shared_ptr<TransferResources> resources;
    std::shared_ptr<TransferStageStop> stop = std::make_shared<TransferStageStop>();
    std::unique_ptr<TransferStageScope> scope;
};

TEST_F(VaultBlockGetTest, AStoredBlockComesBackWhole)
{
    const auto got = get(block);
    ASSERT_TRUE(got.ok) << got.error.toStdString();
    ASSERT_TRUE(got.buffer);
    // The buffer holds ciphertext, so it is opened with the file's key, object_id and chunk index
    // 0 before the comparison with the uploaded bytes.
    const auto opened = decrypt_vault_file_chunk(file.file_key, file.object_id, 0,
        got.buffer->bytes(), VaultBlockCiphertextSize(block.cipher_byte_size));
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(opened.data, content);
    // The last log entry belongs to the get above, and its cookie field has to be empty.
    const QJsonObject logged = host.service().vault_blocks_log().last().toObject();
    EXPECT_TRUE(logged.value(QStringLiteral("cookie")).toString().isEmpty());
}

TEST_F(VaultBlockGetTest, RefusedTargetsAndSizesSendNothing)
{
    const int before = static_cast<int>(host.service().vault_blocks_log().size());
    // The address cases use 1016, a size within the range, so only the address can be refused. The
    // last case has both values wrong and expects the address text, which fixes the order of the
    // checks: address first, then size.
    const struct
    {
        const char *name;
        QString url;
        qint64 cipher;
        QString error;
    } cases[] = {
        {"size 15", block.url.toString(), 15, QStringLiteral("Vault block size was outside the supported range.")},
        {"size past 32 MiB + 16", block.url.toString(), kVaultLargestCipherBlock + 1,
            QStringLiteral("Vault block size was outside the supported range.")},
        {"a file address", QStringLiteral("file:///etc/passwd"), 1016, QStringLiteral("Download URL was invalid.")},
        {"an ftp address", QStringLiteral("ftp://127.0.0.1/x"), 1016, QStringLiteral("Download URL was invalid.")},
        {"remote http", QStringLiteral("http://vorlenfile.example/x"), 1016, QStringLiteral("Download URL was invalid.")},
        {"invalid address and size", QString(), 15, QStringLiteral("Download URL was invalid.")},
    };
    for (const auto &c : cases) {
        auto target = block;
        target.url = QUrl(c.url);
        target.cipher_byte_size = c.cipher;
        const auto got = get(target);
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_FALSE(got.retryable) << c.name;
        EXPECT_EQ(got.error, c.error) << c.name;
    }
    EXPECT_EQ(host.service().vault_blocks_log().size(), before);
    // The largest block size is accepted (the store then answers with the real length).
    auto largest = block;
    // The upper limit is inclusive: this size passes, while one byte more was refused above. The
    // reservation in get() is only 1 MiB, yet the error is about Content-Length, so the header is
    // compared before such a block could run out of memory.
    largest.cipher_byte_size = kVaultLargestCipherBlock;
    EXPECT_EQ(get(largest).error,
        QStringLiteral("Vault block response Content-Length did not match the expected block size."));
}

TEST_F(VaultBlockGetTest, ServiceFaultsEndWithFixedTextsAndTheirRetryMark)
{
    // A second service serves as the redirect target, so its log can tell whether the redirect was
    // followed.
    DevServiceHost elsewhere {{QStringLiteral("EU")}};
    ASSERT_TRUE(elsewhere.started());
    const struct
    {
        const char *name;
        QJsonObject fault;
        QString error;
        bool retryable;
    } cases[] = {
        {"404", {{QStringLiteral("status"), 404}}, QStringLiteral("GET failed 404."), false},
        {"503", {{QStringLiteral("status"), 503}}, QStringLiteral("GET failed 503."), true},
        {"429", {{QStringLiteral("status"), 429}}, QStringLiteral("GET failed 429."), true},
        {"Content-Length one more", {{QStringLiteral("content_length_delta"), 1}},
            QStringLiteral("Vault block response Content-Length did not match the expected block size."), false},
        {"Content-Length one less", {{QStringLiteral("content_length_delta"), -1}},
            QStringLiteral("Vault block response Content-Length did not match the expected block size."), false},
        {"a redirect", {{QStringLiteral("redirect_to"), elsewhere.service().block_url().toString() + QStringLiteral("/x")}},
            QStringLiteral("GET failed 302."), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fault lasts for one request, so a second attempt inside vault_get_block would
        // succeed and hide the error. Retrying is therefore left to the caller, guided by
        // retryable: true for 503 and 429, false for 404, a wrong length or a redirect.
        ASSERT_TRUE(fault(c.fault));
        const auto got = get(block);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.retryable, c.retryable);
        EXPECT_FALSE(got.error.contains(QStringLiteral("planted")));
    }
    EXPECT_TRUE(elsewhere.service().vault_blocks_log().isEmpty());
    // Afterwards the block is served whole again.
    EXPECT_TRUE(get(block).ok);
}

TEST_F(VaultBlockGetTest, AStopRaisedFirstSendsNothing)
{
    const int before = static_cast<int>(host.service().vault_blocks_log().size());
    auto memory = std::make_shared<VaultBlockMemory>(scope->try_reserve_memory(1 << 20));
    VaultBlockGetInput input;
    input.block = block;
    // Only the pool's flag is raised and stop stays untouched, so this flag has to be enough by
    // itself to prevent the request.
    const std::atomic_bool pool_cancel {true};
    const auto got = vault_get_block(input, memory, stop, pool_cancel);
    // A stop is reported in its own field, which lets a caller tell it from a failed download
    // although ok is false in both.
    EXPECT_TRUE(got.stopped);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(host.service().vault_blocks_log().size(), before);
}

} // namespace vault_block_get_test
