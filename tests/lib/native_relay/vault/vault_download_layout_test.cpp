/*
 * Covers what a vault download must establish before it fetches a block: that the prepared pages
 * describe a consistent layout and that this layout matches what the owner's key authenticates.
 * The first tests feed hand-built pages, stored vectors and failed replies straight to the layout
 * functions. The service tests upload real files to an in-process devservice, then run the whole
 * proof against its replies, altering the stored format, the metadata envelope or the HTTP status.
 * The devservice's block log is used to confirm that the proof requests no block.
 */
#include "native_relay/vault/vault_download_layout.h"
#include "native_relay/vault/vault_transfer_requests.h"

#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "devservice/core/dev_service_host.h"
#include "support/vault_devservice_seed.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vault_download_layout_test {

using namespace vorlen::desktop::vault;
using vorlen::devservice::DevServiceHost;

// 32 MiB, the block size used throughout: by the built pages, the digest vectors and the two-block
// upload.
constexpr std::int64_t kBlock = 33554432;

// Page `start` of a file of `plain` bytes, pages of 25 blocks, as a well-behaved service sends it.
VaultPrepareDownloadResult page_of(std::int64_t plain, int start)
{
    VaultPrepareDownloadResult page;
    page.ok = true;
    page.vault_id = QStringLiteral("v");
    page.object_id = QStringLiteral("a1b2c3d4-0000-4fff-8aaa-000000000026");
    page.object_version = 1;
    page.plain_byte_size = plain;
    page.block_size_bytes = kBlock;
    // Rounds up, so 26 full blocks plus one byte give 27. An empty file still has one block, which
    // the formula alone would make zero.
    page.block_count = plain == 0 ? 1 : static_cast<int>((plain + kBlock - 1) / kBlock);
    page.start_block_index = start;
    page.wrapped_file_key_b64 = QStringLiteral("wrapped");
    page.file_key_wrap_mode = QStringLiteral("root_dir_key_xchacha20poly1305");
    page.has_encrypted_file_format = true;
    page.encrypted_file_format_is_object = true;
    page.encrypted_file_format.format_id = QStringLiteral("vorlenfile-vault");
    page.encrypted_file_format.format_version = 1;
    page.encrypted_file_format.manifest_auth_tag_b64 = QStringLiteral("tag");
    // For 27 blocks the page at 0 ends at 25 with more to come; the page at 25 ends at 27 and is
    // the last.
    const int end = std::min(page.block_count, start + 25);
    for (int i = start; i < end; ++i) {
        VaultDownloadBlock b;
        b.block_index = i;
        // Full blocks are capped at kBlock and the last takes what is left: block 26 of the 27
        // holds 1 byte, 17 with its tag. The single block of an empty file holds 0 and 16.
        b.plain_byte_size = std::clamp<std::int64_t>(plain - i * kBlock, 0, kBlock);
        b.cipher_byte_size = b.plain_byte_size + 16;
        page.blocks.push_back(b);
    }
    page.next_block_index = end;
    page.has_more_blocks = end < page.block_count;
    return page;
}

TEST(VaultDownloadLayoutTest, PagesFollowTheV1LayoutAndAgreeWithTheFirst)
{
    const std::int64_t plain = 26 * kBlock + 1; // 27 blocks, two pages
    const auto first = page_of(plain, 0);
    using Edit = std::function<void(VaultPrepareDownloadResult &)>;
    // Each case spoils one aspect of an otherwise valid page. Edits at start 25 work on the short
    // second page, whose blocks[1] is block 26 with a single plain byte, so a size of 2 there is
    // wrong.
    const struct
    {
        const char *name;
        // The page's first block index; -1 marks the empty file, which is tested as page 0 against
        // its own reference.
        int start;
        Edit edit;
        bool valid;
    } cases[] = {
        {"first page", 0, [](auto &) {}, true},
        {"second page", 25, [](auto &) {}, true},
        {"an empty file", -1, [](auto &) {}, true},
        {"block size one short", 0, [](auto &p) { p.block_size_bytes = kBlock - 1; }, false},
        {"block count against the size", 0, [](auto &p) { p.block_count = 28; }, false},
        {"more blocks at the end", 25, [](auto &p) { p.has_more_blocks = true; }, false},
        {"another object version", 25, [](auto &p) { p.object_version = 2; }, false},
        {"another wrapped key", 25, [](auto &p) { p.wrapped_file_key_b64 = QStringLiteral("other"); }, false},
        {"another format field", 25,
            [](auto &p) { p.encrypted_file_format.chunk_nonce_scheme = QStringLiteral("x"); }, false},
        {"another tag", 25,
            [](auto &p) { p.encrypted_file_format.manifest_auth_tag_b64 = QStringLiteral("tah"); }, false},
        {"a start that was not asked", 25, [](auto &p) { p.start_block_index = 24; }, false},
        {"a block out of order", 0, [](auto &p) { std::swap(p.blocks[0], p.blocks[1]); }, false},
        {"a cipher size off by one", 25, [](auto &p) { p.blocks[1].cipher_byte_size += 1; }, false},
        {"a block of the wrong size", 25, [](auto &p) { p.blocks[1].plain_byte_size = 2; }, false},
        {"no blocks", 25, [](auto &p) { p.blocks.clear(); p.next_block_index = 25; }, false},
        {"a next index past the end", 25, [](auto &p) { p.next_block_index = 28; }, false},
        {"too large a file", 0, [](auto &p) { p.plain_byte_size = kVaultDownloadMaxPlainSize + 1; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool empty = c.start < 0;
        // Later pages are held against the first one, which is how a changed version, key or
        // format field on page two is noticed even though that page is consistent in itself.
        const auto reference = empty ? page_of(0, 0) : first;
        auto page = page_of(empty ? 0 : plain, empty ? 0 : c.start);
        c.edit(page);
        // Both outputs start with leftovers, one default block and -1 bytes, so the checks below
        // show that a refusal really resets them to empty and 0.
        std::vector<VaultDownloadBlock> blocks {VaultDownloadBlock {}};
        std::int64_t bytes = -1;
        const auto error
            = validate_prepared_download_page(page, reference, empty ? 0 : c.start, blocks, bytes);
        EXPECT_EQ(!error.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(blocks.size(), page.blocks.size());
            std::int64_t sum = 0;
            for (const auto &b : page.blocks)
                sum += b.plain_byte_size;
            // The byte total is that of this page and not of the file: 1 byte past one full block
            // for the second page.
            EXPECT_EQ(bytes, sum);
        } else {
            EXPECT_EQ(*error, QStringLiteral("Vault download metadata is incomplete or unavailable."));
            EXPECT_TRUE(blocks.empty());
            EXPECT_EQ(bytes, 0);
        }
    }
}

TEST(VaultDownloadLayoutTest, LayoutDigestsMatchTheIndependentVectors)
{
    QFile file(QStringLiteral(VF_VAULT_DOWNLOAD_OUTPUT_VECTORS));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray cases
        = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("layout_digests")).toArray();
    // A missing file section would parse to an empty array and the loop would pass without
    // comparing anything, so the count is fixed first.
    ASSERT_EQ(cases.size(), 4);
    for (const auto &value : cases) {
        const QJsonObject c = value.toObject();
        // JSON numbers arrive as doubles, which hold whole numbers exactly up to 2^53, far beyond
        // an int.
        const auto plain = static_cast<std::uint64_t>(c.value(QStringLiteral("plain_size")).toDouble());
        const auto count = static_cast<std::uint64_t>(c.value(QStringLiteral("block_count")).toInt());
        VaultDownloadLayoutDigest digest(c.value(QStringLiteral("object_id")).toString(), plain,
            static_cast<std::uint64_t>(kBlock), count);
        for (std::uint64_t i = 0; i < count; ++i) {
            // The subtraction is unsigned and would wrap if the offset passed the size, hence the
            // comparison first. An empty file gives its one block a size of 0 and a cipher size of
            // 16.
            const std::uint64_t left = plain > i * kBlock ? plain - i * kBlock : 0;
            const std::uint64_t size = std::min<std::uint64_t>(left, kBlock);
            // Blocks are added in index order, and the digest is finished once after the last.
            digest.add_block(i, size, size + 16);
        }
        EXPECT_EQ(digest.finish(), c.value(QStringLiteral("digest_b64")).toString());
    }
}

TEST(VaultDownloadLayoutTest, CheckpointDescriptorsMatchTheIndependentVectors)
{
    QFile file(QStringLiteral(VF_VAULT_DOWNLOAD_OUTPUT_VECTORS));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray cases
        = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("descriptors")).toArray();
    ASSERT_EQ(cases.size(), 2);
    for (const auto &value : cases) {
        const QJsonObject fields = value.toObject().value(QStringLiteral("fields")).toObject();
        // Seven fields are filled from the vector and the rest keep their defaults.
        VaultPrepareDownloadResult layout;
        layout.object_id = fields.value(QStringLiteral("object_id")).toString();
        layout.object_version = fields.value(QStringLiteral("object_version")).toInt();
        auto &f = layout.encrypted_file_format;
        f.format_id = fields.value(QStringLiteral("format_id")).toString();
        f.format_version = fields.value(QStringLiteral("format_version")).toInt();
        f.chunk_nonce_scheme = fields.value(QStringLiteral("chunk_nonce_scheme")).toString();
        f.manifest_auth_algorithm = fields.value(QStringLiteral("manifest_auth_algorithm")).toString();
        f.manifest_auth_tag_b64 = fields.value(QStringLiteral("manifest_auth_tag_b64")).toString();
        // Compared as text and not as parsed JSON, so key order and spacing are part of what must
        // stay the same.
        EXPECT_EQ(vault_download_checkpoint_descriptor_json(layout),
            value.toObject().value(QStringLiteral("text")).toString());
    }
}

TEST(VaultDownloadLayoutTest, FailedRepliesAreRetryableByStatusOrTransientText)
{
    // The listed statuses 408, 425, 429 and the 5xx ones, tried at 500, 503 and 599, are retryable
    // whatever the text says. Otherwise the text decides: a 404 saying "Host not found" is
    // retryable, a bare 404 is not, and status 0 with blank text is not either.
    const struct
    {
        int status;
        const char *error;
        bool retryable;
    } cases[] = {
        {503, "", true}, {500, "x", true}, {599, "", true}, {408, "", true}, {425, "", true},
        {429, "", true}, {404, "", false}, {403, "Could not prepare Vault download.", false},
        {404, "Host not found", true}, {0, "Connection refused.", true}, {0, "  ", false},
        {400, "Operation canceled", true},
    };
    for (const auto &c : cases) {
        VaultPrepareDownloadResult reply;
        reply.http_status = c.status;
        reply.error = QString::fromUtf8(c.error);
        EXPECT_EQ(retryable_prepare_download_failure(reply), c.retryable) << c.status << c.error;
    }
}

// Gives each test its own devservice with one account and one personal vault, and builds the
// download request a caller would hold for an uploaded file.
class VaultDownloadLayoutServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ada = seed.account(QStringLiteral("ada"));
        auto made = seed.first_personal_vault(ada, QStringLiteral("Household"));
        ASSERT_TRUE(made) << seed.last_error().toStdString();
        vault = *made;
    }

    VaultDownloadTransferRequest request_for(const vorlen::desktop::vault::testing::SeedFile &file)
    {
        // The expectation comes from the format recorded at upload, not from a service reply, so a
        // later change to the service's copy shows up as a mismatch. Version 1 is that of a file
        // uploaded once.
        VaultDownloadTransferRequest r;
        r.vault_id = vault.vault_id;
        r.object_id = file.object_id;
        r.expected_object_version = 1;
        r.expected_file_format = file.format;
        r.has_authenticated_format_expectation = true;
        r.vault_key = vault.root_dir_key;
        return r;
    }

    int gets() const
    {
        // The log is not cleared between steps, so zero at the end of a test means no block was
        // fetched since the fixture was set up.
        int n = 0;
        for (const auto &value : const_cast<DevServiceHost &>(host).service().vault_blocks_log())
            n += value.toObject().value(QStringLiteral("method")).toString() == QLatin1String("GET");
        return n;
    }

    // Declared ahead of the seed, which is constructed from it; members are destroyed in reverse,
    // so the host outlives the seed.
    DevServiceHost host {{QStringLiteral("EU")}};
    vorlen::desktop::vault::testing::VaultDevServiceSeed seed {host};
    vorlen::desktop::vault::testing::SeedAccount ada;
    vorlen::desktop::vault::testing::SeedVault vault;
};

TEST_F(VaultDownloadLayoutServiceTest, AStoredFileIsProvedBeforeAnyBlockAndRefusedWhenItsCopyChanged)
{
    // One full block and 3 bytes, the smallest shape with both a full block and a short last one.
    // The expected digest below therefore adds 19 cipher bytes for block 1.
    const auto file = seed.upload_file(ada, vault, QString(), QStringLiteral("two.bin"),
        QByteArray(kBlock + 3, 'q'));
    ASSERT_TRUE(file) << seed.last_error().toStdString();
    VaultClient client(seed.config(ada, vault.authorization_generation));
    VaultTransferSnapshot snapshot;
    int retryable = 0;
    const auto proof = prove_vault_download_layout(client, request_for(*file), {}, snapshot, retryable);
    EXPECT_FALSE(proof.stopped);
    EXPECT_EQ(proof.file_key, file->file_key);
    EXPECT_EQ(proof.layout.block_count, 2);
    VaultDownloadLayoutDigest expected(file->object_id, kBlock + 3, kBlock, 2);
    expected.add_block(0, kBlock, kBlock + 16);
    expected.add_block(1, 3, 19);
    EXPECT_EQ(proof.layout_digest_b64, expected.finish());
    EXPECT_EQ(gets(), 0);

    // A stop asked for before the first page is proved.
    const auto stopped
        = prove_vault_download_layout(client, request_for(*file), [] { return true; }, snapshot, retryable);
    // A stop is reported in the result and not thrown, and the key stays zeroed, so callers must
    // look at this flag before using the proof.
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(stopped.file_key, Key32 {});

    // Turns the thrown refusal into its text. An empty string means the proof went through; an
    // exception of another type would escape and fail the test.
    const auto refused = [&](VaultDownloadTransferRequest r) {
        try {
            (void)prove_vault_download_layout(client, r, {}, snapshot, retryable);
        } catch (const std::runtime_error &error) {
            return QString::fromUtf8(error.what());
        }
        return QString();
    };
    auto unversioned = request_for(*file);
    unversioned.expected_object_version = 0;
    EXPECT_FALSE(refused(unversioned).isEmpty());

    // The service's copy of the format changes after the download was admitted.
    ASSERT_TRUE(host.service().vault_tamper_with(vault.vault_id, QStringLiteral("format"),
        QJsonObject {{QStringLiteral("object_id"), file->object_id}}));
    // The service compares the admitted expectation with its copy and refuses the page.
    snapshot = VaultTransferSnapshot {};
    // The snapshot was emptied just before, so the 409 read from it belongs to this call.
    EXPECT_EQ(refused(request_for(*file)), QStringLiteral("Could not prepare Vault download."));
    EXPECT_EQ(snapshot.http_status, 409) << snapshot.error_code.toStdString();
    // Admitted with the changed copy, the page is still refused: the metadata the owner
    // encrypted commits to the original format.
    VaultPrepareDownloadRequest probe;
    // The probe states no expected format, so the service has nothing to compare and returns its
    // changed copy. Using that copy as the expectation gets the next request past the service,
    // leaving the refusal to the client's check against the encrypted metadata.
    probe.object_id = file->object_id;
    const auto changed = client.prepare_download(vault.vault_id, probe);
    ASSERT_TRUE(changed.ok);
    auto late = request_for(*file);
    late.expected_file_format = changed.encrypted_file_format;
    EXPECT_EQ(refused(late).toStdString(),
        "Vault V1 download descriptor does not match authenticated metadata.");
    EXPECT_EQ(gets(), 0);
    // The counter was handed to each proof above, so zero says that none of these refusals, the
    // 409 included, was counted as worth a retry.
    EXPECT_EQ(retryable, 0);
}

TEST_F(VaultDownloadLayoutServiceTest, EverySingleBitFlipOfTheStoredMetadataEnvelopeIsRefused)
{
    const auto file = seed.upload_file(ada, vault, QString(), QStringLiteral("m"), QByteArray(3, 'm'));
    ASSERT_TRUE(file) << seed.last_error().toStdString();
    VaultClient client(seed.config(ada, vault.authorization_generation));
    VaultPrepareDownloadRequest probe;
    probe.object_id = file->object_id;
    const VaultPrepareDownloadResult page = client.prepare_download(vault.vault_id, probe);
    ASSERT_TRUE(page.ok);
    ASSERT_TRUE(page.has_encrypted_metadata);
    const VaultEncryptedMetadata stored = page.encrypted_metadata;
    // Opening depends on the vault, the parent, the kind and the object's id as well as the key.
    // These stay right throughout, so a refusal below can come only from the flipped envelope.
    const auto opens = [&](const VaultEncryptedMetadata &envelope) {
        return decrypt_vault_object_metadata(vault.root_dir_key, envelope, vault.vault_id,
            file->parent_object_id, QStringLiteral("file"), {}, VaultObjectUuid(file->object_id))
            .ok;
    };
    ASSERT_TRUE(opens(stored));
    // Returns an error when the commitment fails, so false is the good outcome here and true the
    // expected one in the loop.
    ASSERT_FALSE(validate_v1_prepared_download_metadata_commitment(
        page, VaultObjectUuid(file->object_id), vault.root_dir_key, {}));

    // The ciphertext carries its tag at the end; the nonce is a field of its own.
    const struct
    {
        const char *field;
        QString VaultEncryptedMetadata::*member;
    } fields[] = {{"ciphertext and tag", &VaultEncryptedMetadata::ciphertext_b64},
        {"nonce", &VaultEncryptedMetadata::nonce_b64}};
    int flips = 0;
    for (const auto &f : fields) {
        SCOPED_TRACE(f.field);
        // Flips are made on the decoded bytes and encoded again. In the base64 text itself a
        // changed character could be invalid, or touch padding bits that decode to the same bytes.
        const QByteArray bytes = QByteArray::fromBase64((stored.*f.member).toLatin1());
        ASSERT_FALSE(bytes.isEmpty());
        ASSERT_LT(bytes.size(), 2048) << "a small envelope keeps the table exhaustive and quick";
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                QByteArray flipped = bytes;
                flipped[i] = static_cast<char>(flipped.at(i) ^ (1 << bit));
                VaultEncryptedMetadata envelope = stored;
                envelope.*f.member = QString::fromLatin1(flipped.toBase64());
                ASSERT_FALSE(opens(envelope)) << i << ":" << bit;
                // Nor does the download take a format commitment from it.
                VaultPrepareDownloadResult changed = page;
                changed.encrypted_metadata = envelope;
                ASSERT_TRUE(validate_v1_prepared_download_metadata_commitment(
                    changed, VaultObjectUuid(file->object_id), vault.root_dir_key, {}))
                    << i << ":" << bit;
                ++flips;
            }
        }
    }
    // A lower bound on the work done: more than 224 flips means that over 28 bytes were covered
    // across the two fields.
    EXPECT_GT(flips, 8 * (12 + 16));
}

TEST_F(VaultDownloadLayoutServiceTest, AFailedPageLeavesItsStatusAndSaysWhetherToRetry)
{
    const auto file = seed.upload_file(ada, vault, QString(), QStringLiteral("one.bin"), QByteArray(1, 'z'));
    ASSERT_TRUE(file) << seed.last_error().toStdString();
    VaultClient client(seed.config(ada, vault.authorization_generation));
    // One status from each side of the retry rule, with the same body, so the difference in the
    // counter comes from the status alone.
    for (const int status : {503, 404}) {
        vorlen::devservice::DevFault fault;
        fault.status = status;
        fault.body = R"({"error":"busy","message":"devservice: <b>no</b>"})";
        host.service().queue_fault(
            QStringLiteral("/api/v1/vaults/%1/prepare-download").arg(vault.vault_id), fault);
        VaultTransferSnapshot snapshot;
        int retryable = 0;
        try {
            (void)prove_vault_download_layout(client, request_for(*file), {}, snapshot, retryable);
            // Reached when the proof returns normally, which would mean the failed page was
            // accepted.
            ADD_FAILURE();
        } catch (const std::runtime_error &error) {
            // The thrown text is the client's fixed sentence; the markup in the service's message
            // does not reach it.
            EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("Could not prepare Vault download."));
        }
        EXPECT_EQ(snapshot.http_status, status);
        EXPECT_EQ(snapshot.error_code, QStringLiteral("busy"));
        // The counter starts at 0 for each status and goes up by one for the 503, while the 404
        // leaves it untouched.
        EXPECT_EQ(retryable, status == 503 ? 1 : 0);
    }
}

} // namespace vault_download_layout_test
