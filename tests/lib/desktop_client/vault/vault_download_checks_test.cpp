// Download format checks and block re-verification.

#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault/vault_download_integrity.h"

#include <QBuffer>
#include <QUuid>
#include <QJsonDocument>

#include "lib/desktop_client/vault/vault_test_support.h"

#include <gtest/gtest.h>

namespace vorlen::desktop::vault {
namespace vault_download_checks_test {

using test::v1_format;

// The hex letters matter: one check passes this id in capitals and expects a refusal, which digits
// alone could not show. It is also the id that seal_block binds the sealed blocks to.
const QString kObjectId = QStringLiteral("3f2c8a4e-9b1d-4c6e-8f0a-1b2c3d4e5f60");

// Builds a reply that the validators accept as it stands, so a test can spoil one thing and know
// what caused the refusal. The fields are set directly, without JSON parsing, which is why
// presence and object type have to be given as separate flags. Version 3 is the number the version
// checks compare against.
VaultPrepareDownloadResult reply_with_format(const VaultEncryptedFileFormat &format)
{
    VaultPrepareDownloadResult result;
    result.ok = true;
    result.object_id = kObjectId;
    result.object_version = 3;
    result.has_encrypted_file_format = true;
    result.encrypted_file_format_is_object = true;
    result.encrypted_file_format = format;
    return result;
}

// Takes the real parsing path. Text that is not valid JSON becomes an empty object here instead of
// an error, so a typo in a literal would make an expected refusal pass for the wrong reason.
VaultEncryptedFileFormat format_from(const char *json)
{
    return encrypted_file_format_from_json(QJsonDocument::fromJson(json).object());
}

TEST(VaultDownloadAuth, VersionOneRecognition)
{
    EXPECT_TRUE(is_vault_v1_encrypted_file_format(v1_format()));
    // JSON has a single number type, so 1.0 must count as the integer 1.
    EXPECT_TRUE(is_vault_v1_encrypted_file_format(format_from(
        R"({"format_id": "vorlenfile-vault", "format_version": 1.0,
            "chunk_nonce_scheme": "fixed-zero32-be64-index-v1",
            "manifest_auth_algorithm": "HMAC-SHA-256"})")));
    // Each entry is pasted unquoted into the JSON: a fraction, a string holding 1, and 2147483648,
    // one more than a signed 32-bit integer can hold. None may be rounded, converted or wrapped
    // into an acceptable version.
    for (const char *version : {"1.5", "\"1\"", "2147483648"}) {
        const QByteArray json = QByteArray(R"({"format_id": "vorlenfile-vault", "format_version": )")
                                + version
                                + R"(, "chunk_nonce_scheme": "fixed-zero32-be64-index-v1",
                                  "manifest_auth_algorithm": "HMAC-SHA-256"})";
        EXPECT_FALSE(is_vault_v1_encrypted_file_format(format_from(json))) << version;
    }
    VaultEncryptedFileFormat legacy = v1_format();
    // Every other field still describes version one, so this flag alone must be enough to refuse.
    legacy.has_legacy_file_base_nonce = true;
    EXPECT_FALSE(is_vault_v1_encrypted_file_format(legacy));
    VaultEncryptedFileFormat lower = v1_format();
    // Algorithm names are compared with case, so the lower-case spelling is a different name.
    lower.manifest_auth_algorithm = QStringLiteral("hmac-sha-256");
    EXPECT_FALSE(is_vault_v1_encrypted_file_format(lower));
}

TEST(VaultDownloadAuth, FormatsMatchOnlyWithEqualTags)
{
    EXPECT_TRUE(encrypted_file_format_matches(v1_format(), v1_format()));
    EXPECT_FALSE(encrypted_file_format_matches(v1_format(), v1_format(QStringLiteral("b3RoZXI="))));
    // A descriptor with an invalid version does not match even itself. Two equally malformed
    // descriptors therefore cannot pass as agreement.
    VaultEncryptedFileFormat invalid = v1_format();
    invalid.format_version_valid = false;
    EXPECT_FALSE(encrypted_file_format_matches(invalid, invalid));
}

TEST(VaultDownloadAuth, DescriptorCheck)
{
    // The format field keeps its good contents here and in the next case, so the refusal can only
    // come from the flags.
    VaultPrepareDownloadResult missing = reply_with_format(v1_format());
    missing.has_encrypted_file_format = false;
    missing.encrypted_file_format_is_object = false;
    EXPECT_EQ(validate_prepared_download_encrypted_file_format(missing),
              "Vault encrypted-file format descriptor is invalid.");
    // The key is present but its value is not an object, as with JSON null. It gets the same
    // message as an absent key.
    VaultPrepareDownloadResult null_value = reply_with_format(v1_format());
    null_value.encrypted_file_format_is_object = false;
    EXPECT_EQ(validate_prepared_download_encrypted_file_format(null_value),
              "Vault encrypted-file format descriptor is invalid.");
    // With both flags good the contents are judged, and the message changes to the unsupported
    // one.
    VaultEncryptedFileFormat v2 = v1_format();
    v2.format_version = 2;
    EXPECT_EQ(validate_prepared_download_encrypted_file_format(reply_with_format(v2)),
              "Vault encrypted-file format is unsupported or malformed.");
    // The validators return an error message or nothing, so a false result means the reply was
    // accepted.
    EXPECT_FALSE(validate_prepared_download_encrypted_file_format(reply_with_format(v1_format())));
}

TEST(VaultDownloadAuth, ObjectIdAndVersion)
{
    const VaultPrepareDownloadResult reply = reply_with_format(v1_format());
    // Spaces around the requested id are ignored.
    EXPECT_FALSE(validate_prepared_download_object_id(reply, QStringLiteral(" ") + kObjectId + " "));
    // A blank request never matches, and capitals are refused here, although block verification
    // further down accepts them for the same object.
    for (const QString &requested : {QString(), QStringLiteral("   "), kObjectId.toUpper()}) {
        EXPECT_EQ(validate_prepared_download_object_id(reply, requested),
                  "Vault download response did not match the requested object.");
    }
    EXPECT_FALSE(validate_prepared_download_object_version(reply, 3));
    EXPECT_EQ(validate_prepared_download_object_version(reply, 4),
              "Vault download object version did not match the authenticated object.");
    // Both sides are 0 and so equal, yet the reply is refused: equality is not enough without a
    // real version number.
    VaultPrepareDownloadResult zero = reply;
    zero.object_version = 0;
    EXPECT_EQ(validate_prepared_download_object_version(zero, 0),
              "Vault download object version did not match the authenticated object.");
}

TEST(VaultDownloadAuth, AuthenticatedExpectation)
{
    const VaultPrepareDownloadResult reply = reply_with_format(v1_format());
    // The descriptors are identical, so only the false flag can cause this refusal. Agreement
    // counts for nothing until the expected format has been authenticated.
    EXPECT_EQ(validate_authenticated_download_format_expectation(reply, v1_format(), false),
              "Vault download format was not authenticated before the download was queued.");
    EXPECT_FALSE(validate_authenticated_download_format_expectation(reply, v1_format(), true));
    EXPECT_EQ(validate_authenticated_download_format_expectation(
                  reply, v1_format(QStringLiteral("b3RoZXI=")), true),
              "Vault download response descriptor did not match the authenticated V1 format "
              "commitment.");
}

// ---- block re-verification ----

struct SealedBlock
{
    // The bytes before encryption. Re-verification reads these from the file and checks them
    // against the tag, so the ciphertext is not kept.
    QByteArray plain;
    QByteArray tag;
};

// Seals with the production encryption routine and keeps the last 16 bytes of its output as the
// tag. A size of 0 works too and still yields a tag.
SealedBlock seal_block(const Key32 &key, qint64 index, qsizetype size)
{
    QByteArray plain(size, Qt::Uninitialized);
    char *const plain_out = plain.data();
    // Gives a repeatable pattern that shifts with the index: index 4 starts 4, 17, 30, and byte 20
    // is 264, which wraps to 8.
    for (qsizetype i = 0; i < size; ++i)
        plain_out[i] = static_cast<char>(i * 13 + index);
    const auto sealed = encrypt_vault_file_chunk(key, kObjectId, index, plain);
    EXPECT_TRUE(sealed.ok);
    return {plain, sealed.data.right(16)};
}

// Runs one check on a fresh device at position 0, so the verifier has to find the offset itself.
// Leaving out keep_going passes an empty function, which means the check cannot be cancelled.
VaultDownloadBlockVerification verify(const QByteArray &file, const Key32 &key, qint64 index,
                                      qint64 offset, qint64 size, const QByteArray &tag,
                                      const std::function<bool()> &keep_going = {})
{
    // QBuffer needs a modifiable array and only points to it, so the copy is declared first and
    // outlives the device.
    QByteArray copy = file;
    QBuffer device(&copy);
    device.open(QIODevice::ReadOnly);
    return verify_vault_download_block(device, key, kObjectId, index, offset, size, tag,
                                       keep_going);
}

TEST(VaultDownloadIntegrity, VerifiesAStoredBlockAndRefusesChanges)
{
    const Key32 key = generate_vault_file_key();
    // Larger than one 64 KiB read, at an offset inside a file.
    const SealedBlock block = seal_block(key, 4, 200000);
    // The block fills bytes 100 to 200099. The filler on both sides makes a wrong start or an
    // overrun change the result. At 64 KiB a read it takes three full reads and a last one of 3392
    // bytes.
    const QByteArray file = QByteArray(100, 'h') + block.plain + QByteArray(50, 't');
    EXPECT_EQ(verify(file, key, 4, 100, block.plain.size(), block.tag),
              VaultDownloadBlockVerification::Verified);

    QByteArray changed = file;
    // Flips one bit at block byte 149900, which falls in the third read, so a check of the first
    // or last part alone would miss it.
    changed[150000] = static_cast<char>(changed[150000] ^ 1);
    EXPECT_EQ(verify(changed, key, 4, 100, block.plain.size(), block.tag),
              VaultDownloadBlockVerification::Failed);
    // Bytes and tag are intact but the index is wrong. The tag depends on the index, so a block
    // cannot stand in for another.
    EXPECT_EQ(verify(file, key, 5, 100, block.plain.size(), block.tag),
              VaultDownloadBlockVerification::Failed);
    // Braces and capitals name the same object.
    QByteArray copy = file;
    QBuffer device(&copy);
    device.open(QIODevice::ReadOnly);
    EXPECT_EQ(verify_vault_download_block(device, key, "{" + kObjectId.toUpper() + "}", 4, 100,
                                          block.plain.size(), block.tag, {}),
              VaultDownloadBlockVerification::Verified);
}

TEST(VaultDownloadIntegrity, RefusedArguments)
{
    const Key32 key = generate_vault_file_key();
    const SealedBlock block = seal_block(key, 0, 10);
    struct Case { const char *name; qint64 index; qint64 offset; qint64 size; QByteArray tag; };
    // Rows depart from a valid request of index 0, offset 0, size 10 and the full tag. 33554433 is
    // 32 MiB plus one byte. The last two rows run out of data: 11 bytes are asked of 10, and
    // offset 5 leaves only 5.
    const Case cases[] = {
        {"size above 32 MiB", 0, 0, 33554433, block.tag},
        {"negative index", -1, 0, 10, block.tag},
        {"negative offset", 0, -1, 10, block.tag},
        {"negative size", 0, 0, -1, block.tag},
        {"short tag", 0, 0, 10, block.tag.left(15)},
        {"short read", 0, 0, 11, block.tag},
        {"offset beyond the end", 0, 5, 10, block.tag},
    };
    for (const Case &c : cases) {
        int asked = 0;
        // The callback always answers true, so the outcome must be Failed and cannot be a
        // cancellation.
        EXPECT_EQ(verify(block.plain, key, c.index, c.offset, c.size, c.tag,
                         [&asked] { return ++asked > 0; }),
                  VaultDownloadBlockVerification::Failed)
            << c.name;
    }
    QByteArray copy = block.plain;
    QBuffer device(&copy);
    device.open(QIODevice::ReadOnly);
    EXPECT_EQ(verify_vault_download_block(device, key, QStringLiteral("not-a-uuid"), 0, 0, 10,
                                          block.tag, {}),
              VaultDownloadBlockVerification::Failed);
    // The null id is well-formed text, so this case gets past a check of syntax alone, but the
    // block was sealed for another object.
    EXPECT_EQ(verify_vault_download_block(device, key, QUuid().toString(), 0, 0, 10, block.tag,
                                          {}),
              VaultDownloadBlockVerification::Failed);
}

TEST(VaultDownloadIntegrity, EmptyBlockAndCancellation)
{
    const Key32 key = generate_vault_file_key();
    const SealedBlock empty = seal_block(key, 2, 0);
    int asked = 0;
    EXPECT_EQ(verify({}, key, 2, 0, 0, empty.tag, [&asked] { return ++asked > 0; }),
              VaultDownloadBlockVerification::Verified);
    // An empty block needs no data, yet the callback is still asked once, so it can be cancelled
    // like any other.
    EXPECT_EQ(asked, 1);
    // The tag is good, but a refusal from the callback wins over a successful check.
    EXPECT_EQ(verify({}, key, 2, 0, 0, empty.tag, [] { return false; }),
              VaultDownloadBlockVerification::Cancelled);

    // Asked before each 64 KiB read and never after the last one.
    const SealedBlock block = seal_block(key, 1, 3 * 65536);
    asked = 0;
    EXPECT_EQ(verify(block.plain, key, 1, 0, block.plain.size(), block.tag,
                     [&asked] { return ++asked > 0; }),
              VaultDownloadBlockVerification::Verified);
    EXPECT_EQ(asked, 3);
    asked = 0;
    // The first question gets 1 < 2 and goes on, the second gets 2 < 2 and stops, so cancellation
    // comes after one read with two still to go.
    EXPECT_EQ(verify(block.plain, key, 1, 0, block.plain.size(), block.tag,
                     [&asked] { return ++asked < 2; }),
              VaultDownloadBlockVerification::Cancelled);
}

} // namespace vault_download_checks_test
} // namespace vorlen::desktop::vault
