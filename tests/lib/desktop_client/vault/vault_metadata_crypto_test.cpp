// Metadata envelopes, sender notes and the download metadata commitment.

#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_download_auth.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>

#include "lib/desktop_client/vault/vault_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace vorlen::desktop::vault {
namespace vault_metadata_crypto_test {

using test::v1_format;

// The four identifiers are all lower-case version 4 UUIDs, so tests can pass one where another
// belongs and be sure the failure comes from the binding and not from the format.
const QString kVault = QStringLiteral("7d1e0c52-5a7b-4f0e-9a51-2b8c6d4e1f00");
const QString kParent = QStringLiteral("0b9c2d6e-1f3a-4b5c-8d7e-6f5a4b3c2d1e");
const QString kObject = QStringLiteral("3f2c8a4e-9b1d-4c6e-8f0a-1b2c3d4e5f60");
// Differs from kObject only in the last digit.
const QString kOtherObject = QStringLiteral("3f2c8a4e-9b1d-4c6e-8f0a-1b2c3d4e5f61");

// Seals as a file in kVault under kParent for kObject. The default generation is 4 and not 1, so a
// value that was dropped and replaced by 1 would be noticed.
VaultMetadataEncryptResult seal_v2(const Key32 &root, const QJsonObject &payload,
                                   int generation = 4, int schema = 1)
{
    return encrypt_vault_object_metadata(root, payload, kVault, kParent, QStringLiteral("file"),
                                         VaultMetadataGeneration(generation),
                                         VaultMetadataSchemaVersion(schema),
                                         VaultObjectUuid(kObject), VaultMetadataAead::v2);
}

// The defaults mirror what seal_v2 binds, so a test overrides just the field it wants to get
// wrong. Generation, schema version and algorithm are not arguments: they are read from the
// envelope. The default intake context is empty, which suits envelopes sealed under the vault key.
VaultMetadataDecryptResult open(const Key32 &root, const VaultEncryptedMetadata &envelope,
                                const QString &parent = kParent,
                                const QString &kind = QStringLiteral("file"),
                                const QString &uuid = kObject, const QString &vault = kVault,
                                const VaultIntakeKeyContext &intake = {})
{
    return decrypt_vault_object_metadata(root, envelope, vault, parent, kind, intake,
                                         VaultObjectUuid(uuid));
}

// One shared intake key pair: ML-KEM key generation is cheap but not free.
const VaultIntakeCreateKeyMaterial &intake_material()
{
    // Built on first use and kept until the program ends. The UMK that wraps the private key is a
    // temporary and is lost, so tests have to use the plain private key in the result.
    static const VaultIntakeCreateKeyMaterial material =
        create_vault_intake_key_material(generate_vault_file_key());
    return material;
}

// Returns a new copy each time, so a test can clear the key or change the algorithm without
// touching the shared pair.
VaultIntakeKeyContext intake_context()
{
    VaultIntakeKeyContext context;
    context.private_key = intake_material().private_key;
    context.public_key = intake_material().public_key;
    context.algorithm = intake_material().algorithm;
    return context;
}

TEST(VaultMetadataPayload, NameSplitAndTimestamp)
{
    struct Case { const char *name; const char *base; const char *extension; };
    // The name is trimmed, then split at the last dot, but only when something stands on both
    // sides of it. So "archive.tar.gz" gives "archive.tar" and "gz", while the leading dot of
    // ".bashrc" and the trailing dot of "draft." stay in the base name.
    for (const Case c : {Case{" report.pdf ", "report", "pdf"}, Case{"README", "README", ""},
                         Case{".bashrc", ".bashrc", ""}, Case{"draft.", "draft.", ""},
                         Case{"archive.tar.gz", "archive.tar", "gz"}}) {
        const QJsonObject p = build_vault_metadata_payload(QString::fromLatin1(c.name),
                                                           QStringLiteral("text/plain"), 1);
        EXPECT_EQ(p.value(QStringLiteral("base_name")).toString(), QString::fromLatin1(c.base))
            << c.name;
        EXPECT_EQ(p.value(QStringLiteral("extension")).toString(),
                  QString::fromLatin1(c.extension))
            << c.name;
        EXPECT_EQ(p.value(QStringLiteral("mime_hint")).toString(), "text/plain");
    }
    // The time is in milliseconds since 1970: 1714552200 seconds is 08:30 UTC on 1 May 2024,
    // written in UTC with three decimals whatever the machine's time zone.
    const QJsonObject fixed = build_vault_metadata_payload(QStringLiteral("a"), QString(),
                                                           1714552200000);
    EXPECT_EQ(fixed.value(QStringLiteral("client_modified_at")).toString(),
              "2024-05-01T08:30:00.000Z");
    EXPECT_EQ(fixed.value(QStringLiteral("metadata_schema_version")).toInt(), 1);
    EXPECT_EQ(fixed.value(QStringLiteral("name")).toString(), "a");

    // The second of slack keeps the lower bound below the stamp even if the two clock readings
    // fall very close together.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    // Zero and negative times mean that the time is unknown, and the payload then carries the
    // current time.
    for (const qint64 unset : {qint64(0), qint64(-5)}) {
        const QDateTime stamped = QDateTime::fromString(
            build_vault_metadata_payload(QStringLiteral("a"), QString(), unset)
                .value(QStringLiteral("client_modified_at"))
                .toString(),
            Qt::ISODateWithMs);
        EXPECT_TRUE(stamped >= before && stamped <= QDateTime::currentDateTimeUtc()) << unset;
    }
}

// The control comes first: the untouched envelope opens. Each later attempt then changes a single
// input, so a failure can be put down to that input.
TEST(VaultMetadataCrypto, VersionTwoOpensOnlyWithEveryBoundFieldUnchanged)
{
    const Key32 root = generate_vault_file_key();
    const QJsonObject payload = build_vault_metadata_payload(QStringLiteral("Plan.odt"), {}, 1);
    const VaultMetadataEncryptResult sealed = seal_v2(root, payload);
    ASSERT_TRUE(sealed.ok) << sealed.error.toStdString();
    EXPECT_EQ(sealed.metadata.metadata_aead_alg, 2);
    EXPECT_EQ(sealed.metadata.metadata_generation, 4);
    EXPECT_EQ(sealed.metadata.metadata_key_source, 1);
    // Key source 1 derives the metadata key from the vault key, so there is no wrapped key to
    // carry.
    EXPECT_TRUE(sealed.metadata.metadata_wrapped_key_b64.isEmpty());

    const VaultMetadataDecryptResult opened = open(root, sealed.metadata);
    ASSERT_TRUE(opened.ok) << opened.error.toStdString();
    EXPECT_EQ(opened.metadata.value(QStringLiteral("name")).toString(), "Plan.odt");
    // The payload was built without any UUID, so version 2 sealing itself writes the object's UUID
    // into it. Version 1 does not.
    EXPECT_EQ(opened.metadata.value(QStringLiteral("object_uuid")).toString(), kObject);

    // Generation and schema version travel in the envelope unencrypted. Changing them in a copy
    // must break authentication, which shows that they are bound and not merely stored.
    VaultEncryptedMetadata other_generation = sealed.metadata;
    other_generation.metadata_generation = 5;
    VaultEncryptedMetadata other_schema = sealed.metadata;
    other_schema.metadata_schema_version = 2;
    struct Case { const char *name; std::function<VaultMetadataDecryptResult()> attempt; };
    // The vault row passes kParent as the vault and the parent row passes kVault as the parent:
    // valid UUIDs in the wrong place.
    const Case cases[] = {
        {"vault", [&] { return open(root, sealed.metadata, kParent, "file", kObject, kParent); }},
        {"object", [&] { return open(root, sealed.metadata, kParent, "file", kOtherObject); }},
        {"parent", [&] { return open(root, sealed.metadata, kVault); }},
        {"kind", [&] { return open(root, sealed.metadata, kParent, "folder"); }},
        {"generation", [&] { return open(root, other_generation); }},
        {"schema", [&] { return open(root, other_schema); }},
        {"key", [&] { return open(generate_vault_file_key(), sealed.metadata); }},
    };
    for (const Case &c : cases) {
        const VaultMetadataDecryptResult r = c.attempt();
        EXPECT_FALSE(r.ok) << c.name;
        // All rows give the same text, so the error does not tell which field was wrong.
        EXPECT_EQ(r.error, "AES-GCM metadata authentication failed") << c.name;
        // A failed open must hand back no metadata, not even part of it.
        EXPECT_TRUE(r.metadata.isEmpty()) << c.name;
    }
}

TEST(VaultMetadataCrypto, TruncatedOrAlteredEnvelopes)
{
    const Key32 root = generate_vault_file_key();
    const VaultEncryptedMetadata sealed =
        seal_v2(root, build_vault_metadata_payload(QStringLiteral("x"), {}, 1)).metadata;
    // The bytes are taken once from the sealed envelope; the rows cut them and encode them again,
    // so the base64 stays valid and only the length is wrong.
    const QByteArray ciphertext = QByteArray::fromBase64(sealed.ciphertext_b64.toLatin1());

    struct Case { const char *name; std::function<void(VaultEncryptedMetadata &)> change; const char *error; };
    // An AES-GCM tag is 16 bytes, so 15 bytes cannot hold one and are refused for length. The
    // longest text allowed covers 262144 bytes plus the tag: 262160 bytes take 349548 base64
    // characters, and the oversized row has 349549. In the last row no intake key is supplied, yet
    // the wrap algorithm is what gets reported, so it is checked first.
    const Case cases[] = {
        {"truncated ciphertext",
         [&](auto &m) { m.ciphertext_b64 = QString::fromLatin1(ciphertext.left(ciphertext.size() - 1).toBase64()); },
         "AES-GCM metadata authentication failed"},
        {"ciphertext shorter than a tag",
         [&](auto &m) { m.ciphertext_b64 = QString::fromLatin1(ciphertext.left(15).toBase64()); },
         "vault metadata ciphertext is too short"},
        {"nonce of 11 bytes",
         [](auto &m) { m.nonce_b64 = QString::fromLatin1(QByteArray(11, 'n').toBase64()); },
         "vault metadata nonce must be 12 bytes"},
        {"unknown aead", [](auto &m) { m.metadata_aead_alg = 3; },
         "Unsupported Vault metadata AEAD algorithm"},
        {"unknown key source", [](auto &m) { m.metadata_key_source = 0; },
         "Unsupported Vault metadata key source"},
        {"oversized text", [](auto &m) { m.ciphertext_b64 = QString(349549, QLatin1Char('A')); },
         "Vault metadata exceeds the 256 KiB limit"},
        {"intake wrap algorithm", [](auto &m) { m.metadata_key_source = 2; m.metadata_wrap_algorithm = 1; },
         "Unsupported Vault Intake metadata wrap algorithm"},
    };
    for (const Case &c : cases) {
        // Each row damages its own copy, so one change cannot carry over into the next.
        VaultEncryptedMetadata m = sealed;
        c.change(m);
        const auto r = open(root, m);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }
}

TEST(VaultMetadataCrypto, SizeLimitIsExactly256KiB)
{
    const Key32 root = generate_vault_file_key();
    // The UUID is included from the start because version 2 sealing would otherwise add it after
    // the length was measured and push the payload over the limit.
    QJsonObject payload{{QStringLiteral("pad"), QString()}, {QStringLiteral("metadata_schema_version"), 1},
                        {QStringLiteral("object_uuid"), kObject}};
    // The length of the compact JSON with an empty pad. Each "p" adds exactly one byte, so a pad
    // of 262144 - base characters brings the whole payload to 262144 bytes.
    const qsizetype base = QJsonDocument(payload).toJson(QJsonDocument::Compact).size();
    payload.insert(QStringLiteral("pad"), QString(262144 - base, QLatin1Char('p')));
    const VaultMetadataEncryptResult at_limit = seal_v2(root, payload);
    ASSERT_TRUE(at_limit.ok) << at_limit.error.toStdString();
    // The limit must agree on both sides: whatever may be sealed must also open.
    EXPECT_TRUE(open(root, at_limit.metadata).ok);

    // One character more is 262145 bytes, the smallest payload over the limit.
    payload.insert(QStringLiteral("pad"), QString(262144 - base + 1, QLatin1Char('p')));
    const VaultMetadataEncryptResult over = seal_v2(root, payload);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error, "Vault metadata exceeds the 256 KiB limit");
}

// Version 1 is looser than version 2: it accepts an empty object UUID when sealing, and it
// compares the UUID inside the payload after decryption instead of requiring one.
TEST(VaultMetadataCrypto, VersionOneBindingAndRaisedNumbers)
{
    const Key32 root = generate_vault_file_key();
    const QJsonObject payload = build_vault_metadata_payload(QStringLiteral("Photos"), {}, 1);
    // Zero for generation and schema version is raised to 1 before sealing, as the two checks
    // after it show.
    const VaultMetadataEncryptResult folder = encrypt_vault_object_metadata(
        root, payload, kVault, kParent, QStringLiteral("folder"), VaultMetadataGeneration(0),
        VaultMetadataSchemaVersion(0), VaultObjectUuid(QString()), VaultMetadataAead::v1);
    ASSERT_TRUE(folder.ok);
    EXPECT_EQ(folder.metadata.metadata_generation, 1);
    EXPECT_EQ(folder.metadata.metadata_schema_version, 1);
    // A folder without "object_uuid" opens whatever UUID is expected.
    EXPECT_TRUE(open(root, folder.metadata, kParent, "folder", kOtherObject).ok);
    // Stored zeros are authenticated as 1.
    VaultEncryptedMetadata zeros = folder.metadata;
    zeros.metadata_generation = 0;
    // Negative numbers are raised to 1 as well, so this altered copy authenticates with the same
    // values as the sealed one.
    zeros.metadata_schema_version = -3;
    EXPECT_TRUE(open(root, zeros, kParent, "folder", kObject).ok);

    // A file must carry the expected UUID.
    const VaultMetadataEncryptResult file = encrypt_vault_object_metadata(
        root, payload, kVault, kParent, QStringLiteral("file"), VaultMetadataGeneration(1),
        VaultMetadataSchemaVersion(1), VaultObjectUuid(kObject), VaultMetadataAead::v1);
    ASSERT_TRUE(file.ok);
    // The UUID was passed when sealing, but version 1 does not write it into the payload.
    // Decryption succeeds, and the comparison afterwards finds no UUID in a file.
    EXPECT_EQ(open(root, file.metadata, kParent, "file", kObject).error,
              "Vault metadata object binding failed");
    // A blank expected UUID, even a single space, turns that comparison off.
    EXPECT_TRUE(open(root, file.metadata, kParent, "file", QStringLiteral(" ")).ok);

    // Version 1 and version 2 envelopes do not open as each other.
    VaultEncryptedMetadata as_v2 = seal_v2(root, payload).metadata;
    // Only the label changes. The payload carries kObject, which is also what open expects, so the
    // refusal cannot come from the UUID comparison.
    as_v2.metadata_aead_alg = 1;
    EXPECT_FALSE(open(root, as_v2).ok);
}

TEST(VaultMetadataCrypto, UuidFormsAndAlgorithms)
{
    const Key32 root = generate_vault_file_key();
    const QJsonObject payload = build_vault_metadata_payload(QStringLiteral("a"), {}, 1);
    // Upper case is refused, not converted: the UUID is bound as text, and two spellings would
    // bind differently.
    const auto upper = encrypt_vault_object_metadata(
        root, payload, kVault, kParent, QStringLiteral("file"), VaultMetadataGeneration(1),
        VaultMetadataSchemaVersion(1), VaultObjectUuid(kObject.toUpper()), VaultMetadataAead::v2);
    EXPECT_EQ(upper.error, "Vault metadata V2 object UUID is invalid");
    // The cast makes a value that the enumeration does not name, to show that it is refused and
    // not treated as one of the known versions.
    const auto unknown = encrypt_vault_object_metadata(
        root, payload, kVault, kParent, QStringLiteral("file"), VaultMetadataGeneration(1),
        VaultMetadataSchemaVersion(1), VaultObjectUuid(kObject), static_cast<VaultMetadataAead>(3));
    EXPECT_EQ(unknown.error, "Unsupported Vault metadata AEAD algorithm");
    // The same strictness holds when opening, but the text differs, since here it is the caller's
    // expectation that is unusable.
    EXPECT_EQ(open(root, seal_v2(root, payload).metadata, kParent, "file", kObject.toUpper()).error,
              "Vault metadata V2 requires an expected object UUID");
}

TEST(VaultMetadataCrypto, ValidationAgainstTheLocalName)
{
    const Key32 root = generate_vault_file_key();
    const VaultEncryptedMetadata sealed =
        seal_v2(root, build_vault_metadata_payload(QStringLiteral("Plan.odt"), {}, 1)).metadata;
    // Always checks the same envelope, for kObject named "Plan.odt"; only the local name and the
    // key vary.
    const auto validate = [&](const QString &name, const Key32 &key) {
        return validate_vault_object_metadata(key, sealed, kVault, kParent, QStringLiteral("file"),
                                              name, {}, VaultObjectUuid(kObject));
    };
    // The local name is trimmed before it is compared.
    EXPECT_TRUE(validate(QStringLiteral(" Plan.odt "), root).ok);
    // An empty local name skips the comparison, leaving only the decryption to succeed.
    EXPECT_TRUE(validate(QString(), root).ok);
    const auto renamed = validate(QStringLiteral("Plan (1).odt"), root);
    EXPECT_FALSE(renamed.ok);
    EXPECT_EQ(renamed.error, "Encrypted Vault metadata name does not match the local item.");
    // Decryption succeeded here, but a name mismatch still withholds the metadata.
    EXPECT_TRUE(renamed.metadata.isEmpty());
    // The name is right and the key is wrong: authentication is reported, since there is no name
    // to compare until the envelope has opened.
    EXPECT_EQ(validate(QStringLiteral("Plan.odt"), generate_vault_file_key()).error,
              "AES-GCM metadata authentication failed");
}

TEST(VaultMetadataCrypto, IntakeMetadataOpensWithTheIntakeKeyWhateverTheParent)
{
    const QJsonObject payload = build_vault_metadata_payload(QStringLiteral("scan.pdf"), {}, 1);
    // Sealing for the intake takes the public key and no parent, so the folder is not part of what
    // is bound.
    const VaultMetadataEncryptResult sealed = encrypt_vault_intake_object_metadata(
        intake_material().public_key, payload, kVault, QStringLiteral("file"),
        VaultMetadataGeneration(1), VaultMetadataSchemaVersion(1), VaultRecipientKeyVersion(0),
        VaultObjectUuid(kObject), VaultMetadataAead::v2);
    ASSERT_TRUE(sealed.ok) << sealed.error.toStdString();
    EXPECT_EQ(sealed.metadata.metadata_key_source, 2);
    EXPECT_EQ(sealed.metadata.metadata_wrap_algorithm, 3);
    // A recipient key version of 0 is stored as 1.
    EXPECT_EQ(sealed.metadata.metadata_recipient_key_version, 1);
    // The metadata key is sealed to the intake key in the same 1160-byte form as a team grant: a
    // 1088-byte ML-KEM ciphertext and a 72-byte wrap.
    EXPECT_EQ(decode_vault_b64(sealed.metadata.metadata_wrapped_key_b64).size(), 1160u);

    // A random key unrelated to the envelope: opening with it shows that the vault key plays no
    // part when the key source is 2.
    const Key32 unused_root = generate_vault_file_key();
    for (const QString &parent : {QString(), kParent}) {
        const auto r = open(unused_root, sealed.metadata, parent, "file", kObject, kVault,
                            intake_context());
        EXPECT_TRUE(r.ok) << r.error.toStdString();
    }
    // The key itself is still the right one; its declared algorithm alone causes the refusal.
    VaultIntakeKeyContext legacy = intake_context();
    legacy.algorithm = 1;
    EXPECT_EQ(open(unused_root, sealed.metadata, kParent, "file", kObject, kVault, legacy).error,
              "Vault Intake metadata is not wrapped for ML-KEM-768");
    // The default context holds no private key, and that is reported before anything is decrypted.
    EXPECT_EQ(open(unused_root, sealed.metadata).error, "Vault Intake private key is unavailable");
    EXPECT_EQ(encrypt_vault_intake_object_metadata({}, payload, kVault, QStringLiteral("file"),
                                                   VaultMetadataGeneration(1),
                                                   VaultMetadataSchemaVersion(1),
                                                   VaultRecipientKeyVersion(1),
                                                   VaultObjectUuid(kObject), VaultMetadataAead::v2)
                  .error,
              "Vault Intake public key is missing.");
}

// A caller opening many items derives the metadata key once: each envelope opens, or fails with
// the same text, as it does from the vault key itself, an intake envelope by the intake key; and
// so it does from the bytes its texts stand for.
TEST(VaultMetadataCrypto, AMetadataKeyDerivedOnceOpensWhatTheVaultKeyOpens)
{
    const Key32 root = generate_vault_file_key();
    // The key the vault-key functions arrive at on their own; passing it in directly must change
    // nothing else.
    const Key32 derived = vorlen::vault::derive_vault_metadata_key(root);
    const QJsonObject payload = build_vault_metadata_payload(QStringLiteral("a.txt"), {}, 1);
    const VaultEncryptedMetadata v2 = seal_v2(root, payload).metadata;
    const VaultEncryptedMetadata v1 =
        encrypt_vault_object_metadata(root, payload, kVault, kParent, QStringLiteral("file"),
                                      VaultMetadataGeneration(1), VaultMetadataSchemaVersion(1),
                                      VaultObjectUuid(kObject), VaultMetadataAead::v1)
            .metadata;
    // Well formed and bound to the same fields, but sealed under an unrelated vault key.
    VaultEncryptedMetadata other_key = seal_v2(generate_vault_file_key(), payload).metadata;
    VaultEncryptedMetadata unknown_source = v2;
    unknown_source.metadata_key_source = 0;
    const VaultEncryptedMetadata intake =
        encrypt_vault_intake_object_metadata(intake_material().public_key, payload, kVault,
                                             QStringLiteral("file"), VaultMetadataGeneration(1),
                                             VaultMetadataSchemaVersion(1),
                                             VaultRecipientKeyVersion(1), VaultObjectUuid(kObject),
                                             VaultMetadataAead::v2)
            .metadata;
    VaultEncryptedMetadata truncated = v2;
    // Drops the last byte of the decoded ciphertext, so the tag can no longer verify.
    truncated.ciphertext_b64 = QString::fromLatin1(
        QByteArray::fromBase64(v2.ciphertext_b64.toLatin1()).chopped(1).toBase64());
    VaultEncryptedMetadata short_nonce = v2;
    short_nonce.nonce_b64 = QString::fromLatin1(QByteArray(11, 'n').toBase64());
    // One byte past the limit, its base64 still within the text's limit.
    VaultEncryptedMetadata oversized = v2;
    // 262161 is 262144 plus the 16-byte tag plus one. It divides by three, so its base64 needs no
    // padding and is 349548 characters long, the same as for the largest ciphertext allowed. Only
    // a check on the decoded length can catch it.
    oversized.ciphertext_b64 = QString::fromLatin1(QByteArray(262161, 'c').toBase64());
    // Guards the premise of this row: a longer text would be refused for its text length and test
    // something else.
    ASSERT_EQ(oversized.ciphertext_b64.size(), 349548);
    // ok is the expected outcome from the vault key; the other ways of opening are then compared
    // with that result.
    struct Case { const char *name; VaultEncryptedMetadata envelope; QString parent; QString uuid; VaultIntakeKeyContext intake; bool ok; };
    // The first version 1 row expects no UUID because its payload contains none. The row after it
    // expects kObject and fails for that reason.
    const Case cases[] = {
        {"v2", v2, kParent, kObject, {}, true},
        {"truncated", truncated, kParent, kObject, {}, false},
        {"a short nonce", short_nonce, kParent, kObject, {}, false},
        {"one byte past the limit", oversized, kParent, kObject, {}, false},
        {"v1", v1, kParent, {}, {}, true},
        {"v1 of another object", v1, kParent, kObject, {}, false},
        {"another parent", v2, kOtherObject, kObject, {}, false},
        {"another vault key", other_key, kParent, kObject, {}, false},
        {"unknown key source", unknown_source, kParent, kObject, {}, false},
        {"intake", intake, kParent, kObject, intake_context(), true},
        {"intake without its key", intake, kParent, kObject, {}, false},
    };
    for (const Case &c : cases) {
        // The reference result. The table checks it, and the variants below are checked against
        // it, so their error texts must agree as well.
        const auto plain = open(root, c.envelope, c.parent, QStringLiteral("file"), c.uuid, kVault, c.intake);
        const auto once = decrypt_vault_object_metadata_with_metadata_key(
            derived, c.envelope, kVault, c.parent, QStringLiteral("file"), c.intake,
            VaultObjectUuid(c.uuid));
        EXPECT_EQ(plain.ok, c.ok) << c.name << " " << plain.error.toStdString();
        EXPECT_EQ(once.ok, plain.ok) << c.name;
        EXPECT_EQ(once.error, plain.error) << c.name;
        EXPECT_EQ(once.metadata, plain.metadata) << c.name;
        // The texts held as their bytes open the same; the envelope's own texts are not read.
        const Bytes ciphertext = decode_vault_b64(c.envelope.ciphertext_b64);
        const Bytes nonce = decode_vault_b64(c.envelope.nonce_b64);
        const Bytes wrapped = decode_vault_b64(c.envelope.metadata_wrapped_key_b64);
        // Keeps the generation, schema version, algorithm and key source, which the byte reader
        // still takes from the envelope.
        VaultEncryptedMetadata numbers = c.envelope;
        // Three bytes of valid base64, too short to hold a tag: if this text were read, the rows
        // that must open would fail.
        numbers.ciphertext_b64 = QStringLiteral("AAAA");
        numbers.nonce_b64.clear();
        numbers.metadata_wrapped_key_b64.clear();
        const auto from_bytes = decrypt_vault_object_metadata_bytes_with_metadata_key(
            derived, numbers, VaultEncryptedMetadataBytes{ciphertext, nonce, wrapped}, kVault,
            c.parent, QStringLiteral("file"), c.intake, VaultObjectUuid(c.uuid));
        EXPECT_EQ(from_bytes.ok, plain.ok) << c.name;
        EXPECT_EQ(from_bytes.error, plain.error) << c.name;
        EXPECT_EQ(from_bytes.metadata, plain.metadata) << c.name;
        // Validation against the local name, too, with the key derived once.
        for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("b.txt")}) {
            const auto checked = validate_vault_object_metadata(root, c.envelope, kVault, c.parent,
                QStringLiteral("file"), name, c.intake, VaultObjectUuid(c.uuid));
            const auto checked_once = validate_vault_object_metadata_with_metadata_key(derived,
                c.envelope, kVault, c.parent, QStringLiteral("file"), name, c.intake,
                VaultObjectUuid(c.uuid));
            // Two conditions have to hold together: the envelope opens, and the names agree.
            EXPECT_EQ(checked.ok, c.ok && name == QStringLiteral("a.txt")) << c.name;
            EXPECT_EQ(checked_once.ok, checked.ok) << c.name;
            EXPECT_EQ(checked_once.error, checked.error) << c.name;
            EXPECT_EQ(checked_once.metadata, checked.metadata) << c.name;
        }
    }
    // Sealed under the key derived once, an envelope is one the vault key opens, bound alike.
    for (const VaultMetadataAead aead : {VaultMetadataAead::v1, VaultMetadataAead::v2}) {
        // Sealing with the derived key must produce an ordinary envelope, so it is opened below
        // with the vault key and not with the derived one.
        const VaultMetadataEncryptResult sealed = encrypt_vault_object_metadata_with_metadata_key(
            derived, payload, kVault, kParent, QStringLiteral("file"), VaultMetadataGeneration(3),
            VaultMetadataSchemaVersion(1), VaultObjectUuid(kObject), aead);
        ASSERT_TRUE(sealed.ok) << sealed.error.toStdString();
        EXPECT_EQ(sealed.metadata.metadata_generation, 3);
        EXPECT_EQ(sealed.metadata.metadata_aead_alg, static_cast<int>(aead));
        EXPECT_EQ(sealed.metadata.metadata_key_source, 1);
        // Version 1 leaves the UUID out of the payload and opens only with a blank expectation for
        // a file, while version 2 demands the exact one.
        const QString uuid = aead == VaultMetadataAead::v2 ? kObject : QString();
        const auto opened = open(root, sealed.metadata, kParent, QStringLiteral("file"), uuid);
        ASSERT_TRUE(opened.ok) << opened.error.toStdString();
        EXPECT_EQ(opened.metadata.value(QStringLiteral("name")).toString(), QStringLiteral("a.txt"));
        // A wrong parent and a wrong vault key must still fail, so sealing by this route binds as
        // much as the usual one.
        EXPECT_FALSE(open(root, sealed.metadata, kOtherObject, QStringLiteral("file"), uuid).ok);
        EXPECT_FALSE(open(generate_vault_file_key(), sealed.metadata, kParent, QStringLiteral("file"), uuid).ok);
    }
    // The UUID check of version 2 applies on this route too.
    EXPECT_FALSE(encrypt_vault_object_metadata_with_metadata_key(derived, payload, kVault, kParent,
        QStringLiteral("file"), VaultMetadataGeneration(1), VaultMetadataSchemaVersion(1),
        VaultObjectUuid(QStringLiteral("not-a-uuid")), VaultMetadataAead::v2).ok);
}

TEST(VaultSenderNote, RoundTripAndLimits)
{
    // 1004 characters with the outer spaces, exactly 1000 without them: the limit is applied after
    // trimming, and the trimmed text is what gets sealed.
    const QString note = QStringLiteral("  ") + QString(1000, QLatin1Char('n')) + "  ";
    const VaultIntakeSenderNoteEncryptResult sealed = encrypt_vault_intake_sender_note(
        intake_material().public_key, note, kVault, VaultObjectUuid(kObject),
        VaultRecipientKeyVersion(3));
    ASSERT_TRUE(sealed.ok);
    // What the service returns passes the strict envelope reader.
    const auto read = vault_intake_sender_note_envelope_from_json(
        vault_intake_sender_note_envelope_to_json(sealed.envelope));
    ASSERT_TRUE(read.has_value());
    // Opens the envelope that was read back from JSON, so a field lost or altered on the way would
    // show up here.
    const VaultIntakeSenderNoteDecryptResult opened =
        decrypt_vault_intake_sender_note(intake_context(), *read, kVault, VaultObjectUuid(kObject));
    ASSERT_TRUE(opened.ok) << opened.error.toStdString();
    EXPECT_EQ(opened.note, note.trimmed());

    // The note is bound to its object, so it cannot be shown with another one that uses the same
    // intake key.
    EXPECT_EQ(decrypt_vault_intake_sender_note(intake_context(), sealed.envelope, kVault,
                                               VaultObjectUuid(kOtherObject))
                  .error,
              "AES-GCM metadata authentication failed");

    // Sealing a note throws on bad input, whereas opening one returns an error in its result. This
    // returns the thrown text, or an empty string when nothing is thrown, which then fails the
    // comparison.
    const auto throws = [](const std::function<void()> &call) -> std::string {
        try {
            call();
        } catch (const std::exception &e) {
            return e.what();
        }
        return {};
    };
    // One character past the limit, with no spaces that trimming could remove.
    EXPECT_EQ(throws([&] {
                  (void)encrypt_vault_intake_sender_note(intake_material().public_key,
                                                         QString(1001, QLatin1Char('n')), kVault,
                                                         VaultObjectUuid(kObject),
                                                         VaultRecipientKeyVersion(1));
              }),
              "Vault Intake sender note exceeds the 1000 character limit.");
    // One set of inputs for sealing a note; each row below spoils a single field.
    struct Context
    {
        QString vault;
        QString object;
        int version;
    };
    // Upper-case UUIDs are refused here for both the vault and the object. A recipient key version
    // of 0 is an error for notes, whereas intake metadata raises it to 1.
    for (const Context &context : {Context{kVault.toUpper(), kObject, 1},
                                   Context{kVault, kObject.toUpper(), 1},
                                   Context{kVault, kObject, 0}}) {
        EXPECT_EQ(throws([&] {
                      (void)encrypt_vault_intake_sender_note(intake_material().public_key,
                                                             QStringLiteral("hi"), context.vault,
                                                             VaultObjectUuid(context.object),
                                                             VaultRecipientKeyVersion(context.version));
                  }),
                  "Vault Intake sender note encryption context is invalid.");
    }
}

TEST(VaultSenderNote, MalformedEnvelopesAndPlaintexts)
{
    // The valid envelope that the rows below copy and alter.
    const VaultIntakeSenderNoteEnvelope good =
        encrypt_vault_intake_sender_note(intake_material().public_key, QStringLiteral("hello"),
                                         kVault, VaultObjectUuid(kObject),
                                         VaultRecipientKeyVersion(1))
            .envelope;
    struct Case { const char *name; std::function<void(VaultIntakeSenderNoteEnvelope &)> change; const char *error; };
    // The first five rows are refused for their form: a number outside what is accepted, a nonce
    // that is not 12 bytes, or a ciphertext shorter than the 16-byte tag. In the last row version
    // 2 is acceptable in itself, but the note was sealed with 1 and the number is authenticated,
    // so it fails only at decryption.
    const Case cases[] = {
        {"key version", [](auto &e) { e.key_version = 2; }, "Vault Intake sender note envelope is invalid."},
        {"wrap algorithm", [](auto &e) { e.wrap_algorithm = 1; }, "Vault Intake sender note envelope is invalid."},
        {"recipient version", [](auto &e) { e.recipient_key_version = 0; }, "Vault Intake sender note envelope is invalid."},
        {"short nonce", [](auto &e) { e.nonce_b64 = QString::fromLatin1(QByteArray(11, 'n').toBase64()); },
         "Vault Intake sender note ciphertext is invalid."},
        {"short ciphertext", [](auto &e) { e.ciphertext_b64 = QString::fromLatin1(QByteArray(15, 'c').toBase64()); },
         "Vault Intake sender note ciphertext is invalid."},
        {"other recipient version", [](auto &e) { e.recipient_key_version = 2; },
         "AES-GCM metadata authentication failed"},
    };
    for (const Case &c : cases) {
        VaultIntakeSenderNoteEnvelope e = good;
        c.change(e);
        EXPECT_EQ(decrypt_vault_intake_sender_note(intake_context(), e, kVault, VaultObjectUuid(kObject)).error,
                  c.error)
            << c.name;
    }
    // Without the private key the answer is the same text as for a malformed envelope, so the
    // message does not tell the two apart.
    VaultIntakeKeyContext no_key = intake_context();
    no_key.private_key.clear();
    EXPECT_EQ(decrypt_vault_intake_sender_note(no_key, good, kVault, VaultObjectUuid(kObject)).error,
              "Vault Intake sender note envelope is invalid.");

    // A note sealed by hand with a plaintext the sender's client would never write.
    const auto seal_plaintext = [&](const QByteArray &json) {
        // A fresh key and nonce for each plaintext; everything around the plaintext stays valid,
        // so only its content can cause a refusal.
        const Key32 key = generate_vault_file_key();
        const Bytes nonce = vorlen::vault::random_bytes(12);
        VaultIntakeSenderNoteEnvelope e = good;
        // The final 1 has to equal the recipient key version copied from the valid envelope. With
        // any other number authentication would fail first and the plaintext would never be
        // examined.
        e.ciphertext_b64 = encode_vault_b64(vorlen::vault::encrypt_vault_intake_sender_note_aes_256_gcm(
            key, nonce, Bytes(json.begin(), json.end()), kVault.toStdString(), kObject.toStdString(), 1));
        e.nonce_b64 = encode_vault_b64(nonce);
        // The new content key must be sealed as well, since the copied envelope still holds the
        // wrap of the old one.
        e.wrapped_key_b64 = seal_vault_key_for_vault_intake_b64(intake_material().public_key, key);
        return decrypt_vault_intake_sender_note(intake_context(), e, kVault, VaultObjectUuid(kObject));
    };
    const QByteArray uuid = kObject.toLatin1();
    // The control: a correct plaintext sealed this way opens, so the refusals below come from the
    // plaintext and not from the sealing.
    EXPECT_TRUE(seal_plaintext(R"({"schema_version":1,"object_uuid":")" + uuid + R"(","sender_note":"hi"})").ok);
    // In turn: a note that is not trimmed, an unknown schema version, the UUID of another object,
    // a note that is a number, and text that is not JSON. The UUID inside is compared even though
    // the envelope is already bound to kObject.
    for (const QByteArray &bad :
         {QByteArray(R"({"schema_version":1,"object_uuid":")" + uuid + R"(","sender_note":" hi"})"),
          QByteArray(R"({"schema_version":2,"object_uuid":")" + uuid + R"(","sender_note":"hi"})"),
          QByteArray(R"({"schema_version":1,"object_uuid":")" + kOtherObject.toLatin1() + R"(","sender_note":"hi"})"),
          QByteArray(R"({"schema_version":1,"object_uuid":")" + uuid + R"(","sender_note":3})"),
          QByteArray("not json")}) {
        EXPECT_EQ(seal_plaintext(bad).error, "Vault Intake sender note plaintext is invalid.")
            << bad.constData();
    }
}

// ---- the readers every envelope goes through ----

// Envelopes from the service are read as QByteArray::fromBase64 reads the text's Latin-1 form,
// whatever the text holds.
TEST(VaultBase64, ReadsEveryTextAsTheLenientReaderDoes)
{
    // Fourteen bytes need one padding character, and the first thirteen would need two, so the
    // encoded forms below cover both padded lengths, the URL alphabet and omitted padding.
    const QByteArray random = QByteArray::fromHex("00ff10e3a5c77b0139f2c4d80e6a");
    // The fixed texts cover the odd inputs: spaces and line breaks inside, padding too early or
    // too long, a lone character, leftover bits as in "QR==", and characters outside ASCII and
    // outside Latin-1.
    QStringList texts = {QString(), QStringLiteral(""), QStringLiteral("QQ=="), QStringLiteral("QUI="),
        QStringLiteral("QUJD"), QStringLiteral(" QUJD\n"), QStringLiteral("QU JD"), QStringLiteral("Q"),
        QStringLiteral("QQ"), QStringLiteral("QQ=Q"), QStringLiteral("=QUJD"), QStringLiteral("QUJD===="),
        QStringLiteral("QU-_JD"), QStringLiteral("QR=="), QStringLiteral("////"), QStringLiteral("++++"),
        QStringLiteral("QU\u00e9JD"), QStringLiteral("QU\u4e00JD"), QStringLiteral("QUJDQUJD\tQUJD"),
        QString::fromLatin1(random.toBase64()), QString::fromLatin1(random.toBase64()).insert(7, u'\u00a0'),
        QString::fromLatin1(random.toBase64(QByteArray::Base64UrlEncoding)),
        QString::fromLatin1(random.left(13).toBase64(QByteArray::OmitTrailingEquals))};
    // 1001 characters leave one over after 250 groups of four. Its six bits do not fill a byte, so
    // 750 bytes are expected, from an input long enough to reach any bulk path.
    texts.append(QString(1000, QLatin1Char('A')) + QStringLiteral("B"));
    for (const QString &text : texts) {
        // The reference is Qt's own decoder, which skips characters outside the base64 alphabet
        // instead of failing.
        const QByteArray expected = QByteArray::fromBase64(text.trimmed().toLatin1());
        const Bytes got = decode_vault_b64(text);
        // Built with an explicit length, so zero bytes inside the data are compared too.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(got.data()), static_cast<qsizetype>(got.size())),
                  expected)
            << text.toStdString();
    }
}

// A version-2 envelope is bound to a canonical version-4 object UUID: the same forms as the
// anchored pattern accepts, trailing line feed included, open it.
TEST(VaultMetadataCrypto, TheObjectUuidFormsAVersionTwoEnvelopeAccepts)
{
    const Key32 root = generate_vault_file_key();
    const QJsonObject payload = build_vault_metadata_payload(QStringLiteral("a"), {}, 1);
    // The third group must start with 4 and the fourth with 8, 9, a or b. In this kind of pattern
    // "$" also matches before a single final line feed, so kObject with one line feed counts as
    // canonical and with two it does not.
    const QRegularExpression v4(QStringLiteral(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    // Index 14 holds the version digit, 19 the variant digit and 8 the first dash. The list also
    // shifts a dash while keeping all 36 characters, uses 36 dashes, and ends one text with an
    // Arabic-Indic zero, which is a digit in Unicode but not in the pattern.
    const QStringList forms = {kObject, kObject + "\n", kObject + "\n\n", kObject + " ", "\n" + kObject,
        kObject.toUpper(), QString(kObject).replace(14, 1, "5"), QString(kObject).replace(19, 1, "c"),
        QString(kObject).replace(19, 1, "9"), QString(kObject).replace(19, 1, "a"),
        QString(kObject).replace(19, 1, "b"), QString(kObject).replace(8, 1, "x"), kObject.left(35),
        kObject + "0", QString(kObject).remove(8, 1).insert(9, "-"), QString(kObject).replace(0, 1, "g"),
        QString(kObject).replace(35, 1, QString(QChar(0x0660))), QString(36, QLatin1Char('-')), QString()};
    for (const QString &uuid : forms) {
        // The pattern decides what is expected, so the table needs no separate list of outcomes.
        const bool canonical = v4.match(uuid).hasMatch();
        const auto sealed = encrypt_vault_object_metadata(root, payload, kVault, kParent,
            QStringLiteral("file"), VaultMetadataGeneration(1), VaultMetadataSchemaVersion(1),
            VaultObjectUuid(uuid), VaultMetadataAead::v2);
        EXPECT_EQ(sealed.ok, canonical) << uuid.toStdString();
        if (!canonical) {
            EXPECT_EQ(sealed.error, "Vault metadata V2 object UUID is invalid");
        }
        // The envelope is always sealed for kObject; here the form under test is the UUID expected
        // when opening.
        const auto opened = open(root, seal_v2(root, payload).metadata, kParent, "file", uuid);
        // Two outcomes must be kept apart. A form outside the pattern is refused with its own
        // text. One that fits but is not kObject, such as the text with 9 at index 19 or with the
        // final line feed, passes that check and must still fail to open.
        if (!canonical)
            EXPECT_EQ(opened.error, "Vault metadata V2 requires an expected object UUID") << uuid.toStdString();
        else
            EXPECT_EQ(opened.ok, uuid == kObject) << uuid.toStdString();
    }
}

// Whatever form the metadata uses, the digest comes back as 64 lower-case hex digits, or as an
// empty string when no usable one is found.
TEST(VaultMetadataDigest, PlaintextSha256Forms)
{
    const QString hex(64, QLatin1Char('a'));
    // 64 digits once the blanks are removed, in upper case, to show that both spacing and case are
    // normalised.
    const QString spaced = QStringLiteral(" ") + QString(32, QLatin1Char('A')) + " \t\n" + QString(32, QLatin1Char('A'));
    // 32 bytes of 0x11, which is 64 times the digit 1 in hex.
    const QString b64 = QString::fromLatin1(QByteArray(32, '\x11').toBase64());
    struct Case { QJsonObject metadata; QString expected; };
    // A hex text of 63 digits is not an error in itself: the search goes on to the base64 field,
    // and the result is empty only if that fails too. Base64 has to decode to 32 bytes, so 31 give
    // nothing. Hex and base64 are each accepted under a name with and without the "plaintext_"
    // prefix.
    const Case cases[] = {
        {{{QStringLiteral("sha256_hex"), spaced}}, hex},
        {{{QStringLiteral("plaintext_sha256_hex"), hex.left(63)}, {QStringLiteral("sha256_b64"), b64}},
         QString(64, QLatin1Char('1'))},
        {{{QStringLiteral("sha256_hex"), hex.left(63)}}, QString()},
        {{{QStringLiteral("plaintext_sha256_b64"), QString::fromLatin1(QByteArray(31, 'x').toBase64())}}, QString()},
        {{}, QString()},
        {{{QStringLiteral("plaintext_sha256_hex"), hex}}, hex},
        {{{QStringLiteral("plaintext_sha256_hex"), QString(64, QLatin1Char('F'))}}, QString(64, QLatin1Char('f'))},
        {{{QStringLiteral("plaintext_sha256_hex"), QString(64, QLatin1Char('g'))}}, QString()},
        {{{QStringLiteral("plaintext_sha256_b64"), QString::fromLatin1(QByteArray::fromHex(
              "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff").toBase64())}},
         QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vault_plaintext_sha256_hex_from_metadata(c.metadata), c.expected);
}

// ---- the download's metadata commitment ----

VaultPrepareDownloadResult prepared(const Key32 &root, const QString &committed_uuid,
                                    const QString &committed_tag, const QString &reply_tag)
{
    // Builds a download reply whose sealed metadata and open fields are set separately, so a test
    // can make them disagree in the UUID or in the tag.
    QJsonObject payload = build_vault_metadata_payload(QStringLiteral("f.bin"), {}, 1);
    const VaultEncryptedFileFormat committed = v1_format(committed_tag);
    const QJsonObject committed_json = encrypted_file_format_to_json(committed);
    // The format's fields go into the payload side by side with the name, so they are
    // authenticated with it. This is the commitment that the open descriptor is later compared
    // with.
    for (auto it = committed_json.constBegin(); it != committed_json.constEnd(); ++it)
        payload.insert(it.key(), it.value());
    // Has to be added by hand, because version 1 sealing does not write the UUID into the payload.
    payload.insert(QStringLiteral("object_uuid"), committed_uuid);
    const auto sealed = encrypt_vault_object_metadata(
        root, payload, kVault, kParent, QStringLiteral("file"), VaultMetadataGeneration(1),
        VaultMetadataSchemaVersion(1), VaultObjectUuid(committed_uuid), VaultMetadataAead::v1);
    // EXPECT and not ASSERT, since ASSERT can only be used in functions that return void.
    EXPECT_TRUE(sealed.ok);
    VaultPrepareDownloadResult reply;
    reply.ok = true;
    reply.vault_id = kVault;
    // Stays kObject whichever UUID was sealed, which is how the reply can name one object and its
    // metadata another.
    reply.object_id = kObject;
    reply.parent_object_id = kParent;
    reply.object_version = 1;
    reply.encrypted_metadata = sealed.metadata;
    reply.has_encrypted_metadata = true;
    // Made from the second tag; when it equals the first, the descriptor and the commitment agree.
    reply.encrypted_file_format = v1_format(reply_tag);
    reply.has_encrypted_file_format = true;
    reply.encrypted_file_format_is_object = true;
    return reply;
}

TEST(VaultDownloadCommitment, MetadataMustCommitToTheRepliedFormatAndObject)
{
    const Key32 root = generate_vault_file_key();
    const QString tag = QStringLiteral("dGFnLW9uZQ==");
    const QString other_tag = QStringLiteral("dGFnLXR3bw==");
    const VaultObjectUuid expected(kObject);
    // A result that converts to false means that the commitment holds; otherwise it carries the
    // text of the refusal.
    EXPECT_FALSE(validate_v1_prepared_download_metadata_commitment(
        prepared(root, kObject, tag, tag), expected, root, {}));

    const QString mismatch =
        QStringLiteral("Vault V1 download descriptor does not match authenticated metadata.");
    // Only the tag in the open descriptor differs, so the metadata opens and the comparison of the
    // two formats is what fails.
    EXPECT_EQ(validate_v1_prepared_download_metadata_commitment(prepared(root, kObject, tag, other_tag),
                                                                expected, root, {}),
              mismatch);
    // Another object is caught by the metadata's own binding first, or by the commitment
    // when no UUID is expected.
    EXPECT_EQ(validate_v1_prepared_download_metadata_commitment(
                  prepared(root, kOtherObject, tag, tag), expected, root, {}),
              "Vault metadata object binding failed");
    // The blank expectation turns off the metadata's own UUID check, leaving the sealed
    // kOtherObject to be compared with the kObject named in the reply.
    EXPECT_EQ(validate_v1_prepared_download_metadata_commitment(
                  prepared(root, kOtherObject, tag, tag), VaultObjectUuid(QString()), root, {}),
              mismatch);

    VaultPrepareDownloadResult no_metadata = prepared(root, kObject, tag, tag);
    // The envelope is still in the reply; the flag alone makes it count as unavailable.
    no_metadata.has_encrypted_metadata = false;
    EXPECT_EQ(validate_v1_prepared_download_metadata_commitment(no_metadata, expected, root, {}),
              "Vault V1 download metadata is unavailable.");
    VaultPrepareDownloadResult legacy = prepared(root, kObject, tag, tag);
    // Set only in the open descriptor, after sealing: a descriptor with the legacy nonce is
    // refused as a format and not reported as a mismatch.
    legacy.encrypted_file_format.has_legacy_file_base_nonce = true;
    EXPECT_EQ(validate_v1_prepared_download_metadata_commitment(legacy, expected, root, {}),
              "Vault encrypted-file format is unsupported or malformed.");
    // With the wrong vault key the error of the decryption itself is passed on unchanged, since
    // there is no commitment to compare.
    EXPECT_EQ(validate_v1_prepared_download_metadata_commitment(prepared(root, kObject, tag, tag),
                                                                expected, generate_vault_file_key(), {}),
              "AES-GCM metadata authentication failed");
}

} // namespace vault_metadata_crypto_test
} // namespace vorlen::desktop::vault
