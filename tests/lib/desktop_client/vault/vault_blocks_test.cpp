// File keys, share-link keys and block encryption.

#include "desktop_client/vault/vault_crypto.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <type_traits>

namespace vorlen::desktop::vault {
namespace vault_blocks_test {

// Arguments that callers are known to mix up must not convert into each other.
static_assert(!std::is_convertible_v<qint64, VaultBlockCiphertextSize>);
// These checks run at compile time and concern implicit conversion only. Explicit construction
// such as `VaultBlockCiphertextSize(16)` stays possible, and the tests below rely on it.
static_assert(!std::is_convertible_v<QString, VaultFileKeyWrapMode>);
static_assert(!std::is_convertible_v<VaultWrappedFileKeyB64, VaultFileKeyWrapMode>);
// Convertibility holds in one direction at a time, so the pair needs this mirrored check as well.
static_assert(!std::is_convertible_v<VaultFileKeyWrapMode, VaultWrappedFileKeyB64>);
static_assert(!std::is_convertible_v<VaultKeyWrapVersion, VaultIntakeKeyAlgorithm>);
static_assert(!std::is_convertible_v<VaultMetadataGeneration, VaultMetadataSchemaVersion>);
static_assert(!std::is_convertible_v<int, VaultMetadataGeneration>);
static_assert(!std::is_convertible_v<QString, VaultObjectUuid>);
static_assert(!std::is_convertible_v<int, VaultMetadataAead>);

// The two ids differ only in their last hex digit, 0 against 1, which is a single bit of the id.
const QString kObjectId = QStringLiteral("3f2c8a4e-9b1d-4c6e-8f0a-1b2c3d4e5f60");
const QString kOtherObjectId = QStringLiteral("3f2c8a4e-9b1d-4c6e-8f0a-1b2c3d4e5f61");
// 32 * 1024 * 1024 bytes, the largest plaintext block the tests seal. With the 16-byte tag its
// ciphertext is 33554448 bytes long.
constexpr std::size_t kMiB32 = 33554432;

// Gives the same bytes on each run: 7, 138, 13 (269 & 0xff) and so on. Because 131 is odd, 256
// consecutive bytes hold each value once, so shifted or swapped data shows up in a comparison.
// Size 0 gives an empty array.
QByteArray pattern_bytes(qsizetype size)
{
    // The array starts with indeterminate contents, so the loop has to write each position before
    // the data is read.
    QByteArray data(size, Qt::Uninitialized);
    char *out = data.data();
    for (qsizetype i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return data;
}

// The span owns nothing. The array must outlive it and must not be resized or reassigned while the
// span is in use.
std::span<const std::uint8_t> as_span(const QByteArray &data)
{
    return {reinterpret_cast<const std::uint8_t *>(data.constData()),
            static_cast<std::size_t>(data.size())};
}

// The non-const `data()` detaches an implicitly shared array first, so writes through the span
// don't reach other copies. Take the span after the last copy or resize of the array, otherwise it
// can point at old storage.
std::span<std::uint8_t> as_writable_span(QByteArray &data)
{
    return {reinterpret_cast<std::uint8_t *>(data.data()), static_cast<std::size_t>(data.size())};
}

TEST(VaultBlocks, RoundTripAtZeroOneAndFullBlockSize)
{
    const Key32 file_key = generate_vault_file_key();
    for (const qsizetype size : {qsizetype(0), qsizetype(1), qsizetype(kMiB32)}) {
        const QByteArray plain = pattern_bytes(size);
        const VaultFileChunkEncryptResult sealed = encrypt_vault_file_chunk(file_key, kObjectId, 5, plain);
        ASSERT_TRUE(sealed.ok) << sealed.error.toStdString();
        // The ciphertext is the plaintext length plus a 16-byte tag, so even the empty block
        // yields 16 bytes.
        ASSERT_EQ(sealed.data.size(), size + 16);

        const VaultFileChunkDecryptResult opened = decrypt_vault_file_chunk(
            file_key, kObjectId, 5, sealed.data, VaultBlockCiphertextSize::for_plain_size(size));
        ASSERT_TRUE(opened.ok) << size << ": " << opened.error.toStdString();
        // Comparing inside `EXPECT_TRUE` keeps a failure from printing up to 32 MiB of data.
        EXPECT_TRUE(opened.data == plain) << size;
    }
}

TEST(VaultBlocks, OversizedBlockIsRefusedOnDecryptionWithTheSizeText)
{
    const Key32 file_key = generate_vault_file_key();
    // One byte more than the ciphertext of a full block. The expected size passed below equals the
    // real size, so the upper limit is the only size rule left to refuse it. The filler is not a
    // sealed block either, so the size text shows that the length is reported ahead of an
    // authentication failure.
    const QByteArray ciphertext(qsizetype(kMiB32) + 17, 'x');
    const VaultFileChunkDecryptResult opened = decrypt_vault_file_chunk(
        file_key, kObjectId, 0, ciphertext, VaultBlockCiphertextSize(ciphertext.size()));
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, "Vault block ciphertext size did not match the expected size");

    // The output only has to be one tag shorter; reuse the input's memory for it.
    QByteArray buffer = ciphertext;
    QString error;
    // The output span is 33554433 bytes, exactly the input less its tag. Both spans therefore
    // agree with each other, and the refusal comes from the block limit.
    EXPECT_FALSE(decrypt_vault_file_chunk_into(file_key, kObjectId, 0, as_span(ciphertext),
                                               as_writable_span(buffer).first(kMiB32 + 1),
                                               &error));
    EXPECT_EQ(error, "Vault block ciphertext size did not match the expected size");
}

TEST(VaultBlocks, ExpectedSizeBounds)
{
    const Key32 file_key = generate_vault_file_key();
    const VaultFileChunkEncryptResult empty = encrypt_vault_file_chunk(file_key, kObjectId, 0, {});
    ASSERT_TRUE(empty.ok);
    EXPECT_TRUE(decrypt_vault_file_chunk(file_key, kObjectId, 0, empty.data,
                                         VaultBlockCiphertextSize(16))
                    .ok);
    // The real ciphertext has 16 bytes. 15 is too short to hold a tag, 33554449 is above the
    // largest block, and 17 is within the limits but differs from the real length. All three give
    // the same text.
    for (const qint64 expected : {qint64(15), qint64(kMiB32) + 17, qint64(17)}) {
        const auto r = decrypt_vault_file_chunk(file_key, kObjectId, 0, empty.data,
                                                VaultBlockCiphertextSize(expected));
        EXPECT_FALSE(r.ok) << expected;
        EXPECT_EQ(r.error, "Vault block ciphertext size did not match the expected size");
    }
}

// Regression guard for callers that pass the plain size where the ciphertext size belongs.
TEST(VaultBlocks, PlainSizeInPlaceOfCiphertextSizeIsRefused)
{
    const Key32 file_key = generate_vault_file_key();
    const QByteArray plain = pattern_bytes(100);
    const auto sealed = encrypt_vault_file_chunk(file_key, kObjectId, 0, plain);
    // The sealed block has 116 bytes while 100 is announced.
    const auto r = decrypt_vault_file_chunk(file_key, kObjectId, 0, sealed.data,
                                            VaultBlockCiphertextSize(plain.size()));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Vault block ciphertext size did not match the expected size");
}

TEST(VaultBlocks, SwappedIndexOtherObjectOrOtherKeyFailsAuthentication)
{
    const Key32 file_key = generate_vault_file_key();
    const QByteArray plain = pattern_bytes(4096);
    const auto block2 = encrypt_vault_file_chunk(file_key, kObjectId, 2, plain);
    const VaultBlockCiphertextSize size(block2.data.size());
    // Each case changes one input and keeps the other two, so each failure shows that this input
    // alone is bound to the block. The size is correct throughout, which leaves authentication as
    // the check that refuses.
    struct Case { const char *name; Key32 key; QString object; qint64 index; };
    for (const Case &c : {Case{"index 3", file_key, kObjectId, 3},
                          Case{"other object", file_key, kOtherObjectId, 2},
                          Case{"other key", generate_vault_file_key(), kObjectId, 2}}) {
        const auto r = decrypt_vault_file_chunk(c.key, c.object, c.index, block2.data, size);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, "AES-GCM authentication failed") << c.name;
    }
    // A negative index is block 0.
    const auto block0 = encrypt_vault_file_chunk(file_key, kObjectId, -4, plain);
    // `size` can be reused here because both blocks seal the same 4096 bytes and so have equal
    // ciphertext lengths.
    EXPECT_TRUE(decrypt_vault_file_chunk(file_key, kObjectId, 0, block0.data, size).ok);
}

TEST(VaultBlocks, BufferFormsRoundTripAndNeedExactSpans)
{
    const Key32 file_key = generate_vault_file_key();
    const QByteArray plain = pattern_bytes(64);
    QByteArray into(64 + 16, '\0');
    QByteArray back(64, '\0');
    QString round_trip_error;
    ASSERT_TRUE(encrypt_vault_file_chunk_into(file_key, kObjectId, 9, as_span(plain),
                                              as_writable_span(into), &round_trip_error));
    // Two separate calls give identical bytes, so sealing depends only on key, object id, index
    // and plaintext, with no random part.
    EXPECT_EQ(into, encrypt_vault_file_chunk(file_key, kObjectId, 9, plain).data);
    ASSERT_TRUE(decrypt_vault_file_chunk_into(file_key, kObjectId, 9, as_span(into),
                                              as_writable_span(back), &round_trip_error));
    EXPECT_TRUE(back == plain);
    EXPECT_TRUE(round_trip_error.isEmpty());
    // 64 plaintext bytes need exactly 80 bytes of output. 79 and 81 are both refused, so a larger
    // buffer has to be cut to size by the caller.
    for (const qsizetype output_size : {qsizetype(64 + 15), qsizetype(64 + 17)}) {
        QByteArray output(output_size, '\0');
        QString error;
        EXPECT_FALSE(encrypt_vault_file_chunk_into(file_key, kObjectId, 0, as_span(plain),
                                                   as_writable_span(output), &error));
        EXPECT_EQ(error, "Vault block ciphertext size did not match the expected size");
    }
    const auto sealed = encrypt_vault_file_chunk(file_key, kObjectId, 0, plain);
    // The 80-byte ciphertext opens to 64 bytes, so 63 is one short.
    QByteArray short_output(63, '\0');
    QString error;
    EXPECT_FALSE(decrypt_vault_file_chunk_into(file_key, kObjectId, 0, as_span(sealed.data),
                                               as_writable_span(short_output), &error));
    EXPECT_EQ(error, "Vault block ciphertext size did not match the expected size");
}

TEST(VaultBlocks, InPlaceFormsGiveTheSameBytes)
{
    // The transfer pipelines seal and open a block inside one region: ciphertext over its
    // plaintext with the tag behind, and back. The bytes are those of the separate forms.
    const Key32 file_key = generate_vault_file_key();
    // 1048579 is not a multiple of the 16-byte AES block, so the last step works on a partial
    // block of 3 bytes.
    for (const qsizetype size : {qsizetype(0), qsizetype(1), qsizetype(1048576 + 3)}) {
        const QByteArray plain = pattern_bytes(size);
        const QByteArray apart = encrypt_vault_file_chunk(file_key, kObjectId, 7, plain).data;
        // The tail reserves room for the tag. Its nonzero filler would make the comparison with
        // `apart` fail if the tag were not written.
        QByteArray region = plain + QByteArray(16, '\x5a');
        // Input and output are both cut from this one span, so they start at the same address.
        // Calling `as_writable_span` separately for each could not be relied on if `region` were
        // shared or changed in between.
        const std::span<std::uint8_t> whole = as_writable_span(region);
        QString error;
        ASSERT_TRUE(encrypt_vault_file_chunk_into(file_key, kObjectId, 7, whole.first(size), whole, &error))
            << error.toStdString();
        EXPECT_TRUE(region == apart) << size;
        ASSERT_TRUE(decrypt_vault_file_chunk_into(file_key, kObjectId, 7, whole, whole.first(size), &error))
            << error.toStdString();
        EXPECT_TRUE(region.first(size) == plain) << size;
        // Opening writes only the plaintext part and leaves the tag behind it as it was.
        EXPECT_TRUE(region.last(16) == apart.right(16)) << size;
    }
}

TEST(VaultBlocks, ObjectIdForms)
{
    const auto canonical = vault_object_id_bytes(kObjectId);
    // Upper case, braces, missing hyphens and surrounding spaces all lead to the same id bytes, so
    // a block sealed under one spelling belongs to the same object under another.
    for (const QString &form : {kObjectId.toUpper(), QStringLiteral("{") + kObjectId + "}",
                                QString(kObjectId).remove(QLatin1Char('-')),
                                QStringLiteral("  ") + kObjectId + "  "}) {
        EXPECT_EQ(vault_object_id_bytes(form), canonical) << form.toStdString();
    }
    const QString hex = QString(kObjectId).remove(QLatin1Char('-'));
    // 31 digits, 33 digits, 32 characters with non-hex letters, and a null string. The "+1" case
    // matters because a number parser may accept a sign, which is not a hex digit.
    for (const QString &bad : {hex.left(31), hex + "0", hex.left(30) + "zz", hex.left(30) + "+1",
                               QString()}) {
        EXPECT_THROW((void)vault_object_id_bytes(bad), std::invalid_argument) << bad.toStdString();
        // The id function throws, whereas the block function reports the same problem through its
        // result's error text.
        const auto r = encrypt_vault_file_chunk(generate_vault_file_key(), bad, 0, "x");
        EXPECT_EQ(r.error, "Invalid vault object id");
    }
}

TEST(VaultFileKeys, WrapUnwrapAndWrongLength)
{
    const Key32 wrapping = generate_vault_file_key();
    const Key32 file_key = generate_vault_file_key();
    const QString wrapped = wrap_vault_file_key_b64(wrapping, file_key);
    // 72 bytes in base64: 72 / 3 * 4 = 96 characters without padding. That is the 32-byte key plus
    // 40 bytes added by the wrap.
    EXPECT_EQ(wrapped.size(), 96);
    EXPECT_EQ(unwrap_vault_file_key(wrapping, wrapped), file_key);
    EXPECT_EQ(unwrap_vault_key_b64(wrapping, QStringLiteral(" ") + wrapped + " "), file_key);
    // 92 characters are still well-formed base64 and decode to 69 bytes, so the length check is
    // what fails. The explicit try block is there to compare the message text.
    try {
        (void)unwrap_vault_file_key(wrapping, wrapped.left(92));
        FAIL() << "a 69-byte wrap was accepted";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "vector must contain 72 bytes");
    }
    // The length is right here, so the wrong wrapping key alone causes the exception.
    EXPECT_THROW((void)unwrap_vault_file_key(generate_vault_file_key(), wrapped),
                 std::runtime_error);
}

TEST(VaultShareLinks, KeyTextsAndDerivations)
{
    const Key32 locator = generate_vault_share_public_locator();
    const Key32 fragment = generate_vault_share_fragment_secret();
    const Key32 guest = generate_vault_share_guest_key();
    const Key32 management = generate_vault_file_key();

    const QString url = vault_key_to_base64url(locator);
    // 32 bytes take 43 base64 characters without padding, and 44 with the single "=" of the
    // standard form.
    EXPECT_EQ(url.size(), 43);
    EXPECT_FALSE(url.contains(QLatin1Char('=')));
    EXPECT_EQ(vault_key_to_base64(locator).size(), 44);

    const Key32 hash = derive_vault_share_public_locator_hash(locator);
    EXPECT_EQ(hash, derive_vault_share_public_locator_hash(locator));
    EXPECT_NE(hash, locator);
    // Both derivations get the same two inputs and must still differ, so that a key made for
    // wrapping the locator can't open the wrapped secret.
    const Key32 locator_wrap = derive_vault_share_management_locator_wrap_key(management, hash);
    const Key32 secret_wrap = derive_vault_share_management_secret_wrap_key(management, hash);
    EXPECT_NE(locator_wrap, secret_wrap);
    const Key32 guest_wrap = derive_vault_share_guest_wrap_key(fragment, locator);
    // The locator and its hash have the same type, so the compiler can't catch one passed for the
    // other. The derived key differs, and unwrapping with it would fail.
    EXPECT_NE(guest_wrap, derive_vault_share_guest_wrap_key(fragment, hash));

    // The owner recovers the link from the service; a guest needs the fragment secret.
    EXPECT_EQ(unwrap_vault_key_b64(locator_wrap, wrap_vault_key_b64(locator_wrap, locator)),
              locator);
    EXPECT_EQ(unwrap_vault_key_b64(guest_wrap, wrap_vault_key_b64(guest_wrap, guest)), guest);

    const QJsonObject metadata{{QStringLiteral("name"), QStringLiteral("Q3 report.pdf")}};
    // The metadata is sealed under the guest key itself. Opening the blob with the general unwrap
    // function checks the stored format independently of a matching metadata reader.
    const Bytes blob = decode_vault_b64(wrap_vault_share_public_metadata_b64(guest, metadata));
    const Bytes opened = vorlen::vault::unwrap_secret_xchacha20poly1305(guest, blob);
    // Parsing before comparing makes the check independent of key order and whitespace in the JSON
    // text.
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char *>(opened.data()),
                                                 qsizetype(opened.size())))
                  .object(),
              metadata);
}

TEST(VaultSecretKind, ConversionTable)
{
    struct Case { const char *text; VaultSecretKind kind; };
    // Case and surrounding spaces are ignored, but the rest must match "recovery" in full. Empty
    // text and "recovery-phrase" fall back to passphrase without an error.
    for (const Case c : {Case{"recovery", VaultSecretKind::recovery},
                         Case{"  RECOVERY ", VaultSecretKind::recovery},
                         Case{"", VaultSecretKind::passphrase},
                         Case{"passphrase", VaultSecretKind::passphrase},
                         Case{"recovery-phrase", VaultSecretKind::passphrase}}) {
        EXPECT_EQ(vault_secret_kind_from_string(QString::fromLatin1(c.text)), c.kind) << c.text;
    }
    EXPECT_EQ(vault_secret_kind_to_api_value(VaultSecretKind::recovery), "recovery");
    // A value outside the named kinds falls back to "passphrase" too, the same default as in the
    // other direction.
    EXPECT_EQ(vault_secret_kind_to_api_value(static_cast<VaultSecretKind>(7)), "passphrase");
}

} // namespace vault_blocks_test
} // namespace vorlen::desktop::vault
