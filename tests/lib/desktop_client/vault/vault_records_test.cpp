/*
 * Checks a set of vault readers and writers that differ in how much bad input they tolerate.
 * Lenient readers replace a mistyped value with a default, the strict metadata reader returns
 * nothing without ciphertext and nonce, the download reader reports failure through ok and an
 * error text, and the sender note reader refuses an envelope over a single wrong field. JSON
 * literals go through a helper that fails the test if the text does not parse. The sender note
 * tests start from one valid envelope and change it a key at a time.
 */
#include "desktop_client/vault/vault_encrypted_file_format.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"
#include "desktop_client/vault/vault_intake_sender_note_envelope.h"
#include "desktop_client/vault/vault_prepare_download_result.h"
#include "desktop_client/vault/vault_private_search_request.h"
#include "desktop_client/vault/vault_unlock_material.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace vorlen::desktop::vault {
namespace vault_records_test {

// The check is an EXPECT because gtest's fatal ASSERT macros need a function returning void. After
// broken JSON the test is marked as failed but continues with an empty object.
QJsonObject parse(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonObject object = QJsonDocument::fromJson(json, &error).object();
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json.constData();
    return object;
}

// ---- unlock material ----

TEST(VaultUnlockMaterial, EmptyWrapTypeAndMissingKeysGiveDefaults)
{
    // An empty wrap_type is treated like a missing one and gives "passphrase", so callers do not
    // see a blank type.
    const VaultUnlockMaterial m = unlock_material_from_json(parse(R"({"wrap_type": ""})"));
    EXPECT_EQ(m.wrap_type, "passphrase");
    EXPECT_EQ(m.scope, "private");
    EXPECT_EQ(m.key_version, 1);
    EXPECT_EQ(m.umk_wrap_algorithm, 1);
    EXPECT_EQ(m.access_key_algorithm, 0);
    EXPECT_TRUE(m.vault_id.isEmpty());
    EXPECT_TRUE(m.wrapped_umk_b64.isEmpty());
    EXPECT_FALSE(m.has_vault_context);
    EXPECT_FALSE(m.is_vault_intake);
}

TEST(VaultUnlockMaterial, MistypedValuesFallBackAndStringsStayUntrimmed)
{
    const VaultUnlockMaterial m = unlock_material_from_json(parse(R"({
        "vault_id": 17, "umk_salt_b64": " c2FsdA== ", "key_version": " 3 ",
        "wrap_version": 2.5, "tmk_version": "abc", "is_vault_intake": "true",
        "scope": " team "})"));
    EXPECT_TRUE(m.vault_id.isEmpty());
    EXPECT_EQ(m.umk_salt_b64, " c2FsdA== ");
    EXPECT_EQ(m.key_version, 3);
    EXPECT_EQ(m.wrap_version, 1);
    EXPECT_EQ(m.tmk_version, 0);
    EXPECT_FALSE(m.is_vault_intake);
    EXPECT_EQ(m.scope, "team");
}

// A real boolean flag decides, even against the root key. If the flag is missing or is not a
// boolean, as with "no", a non-empty wrapped_root_dir_key_b64 decides instead.
TEST(VaultUnlockMaterial, VaultContextFollowsTheFlagElseTheRootKey)
{
    struct Case { const char *json; bool expected; };
    for (const Case c : {
             Case{R"({"wrapped_root_dir_key_b64": "abc"})", true},
             Case{R"({"wrapped_root_dir_key_b64": "abc", "has_vault_context": false})", false},
             Case{R"({"wrapped_root_dir_key_b64": "abc", "has_vault_context": "no"})", true},
             Case{R"({"has_vault_context": true})", true},
             Case{R"({})", false},
         }) {
        EXPECT_EQ(unlock_material_from_json(parse(c.json)).has_vault_context, c.expected)
            << c.json;
    }
}

TEST(VaultScopeUnlockMaterial, MissingNumbersTakeTheirDefaults)
{
    // A number in place of the wrapped key is not turned into text; the field stays empty.
    const VaultScopeUnlockMaterial m = scope_unlock_material_from_json(
        parse(R"({"scope_key_wrap_mode": "x", "wrapped_scope_key_b64": 5})"));
    EXPECT_EQ(m.scope_key_version, 1);
    EXPECT_EQ(m.wrap_algorithm, 0);
    EXPECT_EQ(m.scope_key_wrap_mode, "x");
    EXPECT_TRUE(m.wrapped_scope_key_b64.isEmpty());
}

// ---- encrypted metadata envelope ----

TEST(VaultEncryptedMetadata, LenientReaderOfAnEmptyObjectGivesDefaults)
{
    const VaultEncryptedMetadata m = encrypted_metadata_from_json({});
    EXPECT_EQ(m, VaultEncryptedMetadata{});
    EXPECT_EQ(m.metadata_wrap_algorithm, 0);
    EXPECT_EQ(m.metadata_generation, 1);
}

// The two readers part ways only on numbers sent as text: " 7 " is 7 for the lenient one and the
// default 1 for the strict one. 3000000000 exceeds a 32-bit int and gives 1 in both, not a wrapped
// value.
TEST(VaultEncryptedMetadata, GenerationValuesForBothReaders)
{
    struct Case { const char *value; int lenient; int strict; };
    for (const Case c : {Case{"7", 7, 7}, Case{"\" 7 \"", 7, 1}, Case{"\"7a\"", 1, 1},
                         Case{"2.5", 1, 1}, Case{"3000000000", 1, 1}, Case{"true", 1, 1},
                         Case{"null", 1, 1}}) {
        // Ciphertext and nonce are filled in so that the strict reader returns a value and the
        // generation is the only thing that varies.
        const QJsonObject o = parse(QByteArray(R"({"ciphertext_b64": "c", "nonce_b64": "n", )"
                                               R"("metadata_generation": )")
                                    + c.value + "}");
        EXPECT_EQ(encrypted_metadata_from_json(o).metadata_generation, c.lenient) << c.value;
        ASSERT_TRUE(vault_encrypted_metadata_from_json(o).has_value());
        EXPECT_EQ(vault_encrypted_metadata_from_json(o)->metadata_generation, c.strict)
            << c.value;
    }
}

// Blankness is judged on the trimmed text, but the stored text is left as sent, so " c " keeps its
// spaces. A missing wrapped key is no reason to refuse.
TEST(VaultEncryptedMetadata, StrictReaderRefusesBlankCiphertextOrNonce)
{
    EXPECT_FALSE(vault_encrypted_metadata_from_json(
                     parse(R"({"ciphertext_b64": "   ", "nonce_b64": "n"})"))
                     .has_value());
    EXPECT_FALSE(vault_encrypted_metadata_from_json(parse(R"({"ciphertext_b64": "c"})")));
    const auto kept = vault_encrypted_metadata_from_json(
        parse(R"({"ciphertext_b64": " c ", "nonce_b64": "n"})"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->ciphertext_b64, " c ");
    EXPECT_TRUE(kept->metadata_wrapped_key_b64.isEmpty());
}

TEST(VaultEncryptedMetadata, WriterAlwaysWritesTenKeysAndRoundTrips)
{
    const QJsonObject empty = vault_encrypted_metadata_to_json({});
    EXPECT_EQ(empty.size(), 10);
    EXPECT_TRUE(empty.value(QStringLiteral("ciphertext_b64")).isString());

    // Ciphertext and nonce have to be set for this round trip, because the strict reader returns
    // nothing without them.
    VaultEncryptedMetadata m;
    m.ciphertext_b64 = QStringLiteral("Y2lwaGVy");
    m.nonce_b64 = QStringLiteral("bm9uY2U=");
    m.metadata_wrapped_key_b64 = QStringLiteral("d3JhcA==");
    m.metadata_generation = 9;
    m.metadata_aead_alg = 2;
    m.metadata_key_source = 2;
    m.metadata_wrap_algorithm = 3;
    m.metadata_recipient_key_version = 4;
    EXPECT_EQ(vault_encrypted_metadata_from_json(vault_encrypted_metadata_to_json(m)), m);
}

// ---- file format descriptor ----

TEST(VaultEncryptedFileFormat, VersionConversion)
{
    // A version must be a JSON number with a whole value in the 32-bit range, so 1.0 passes and
    // "1" does not. 4294967296 is 2^32 and would wrap to 0 if merely narrowed. The lowest int is
    // written as a subtraction because 2147483648, before its minus sign, does not fit an int.
    struct Case { const char *value; int version; bool valid; };
    for (const Case c : {Case{"1.0", 1, true}, Case{"\"1\"", 0, false},
                         Case{"4294967296", 0, false}, Case{"2147483648", 0, false},
                         Case{"1.5", 0, false}, Case{"-2147483648", -2147483647 - 1, true},
                         Case{"null", 0, false}}) {
        const VaultEncryptedFileFormat f = encrypted_file_format_from_json(
            parse(QByteArray(R"({"format_version": )") + c.value + "}"));
        EXPECT_EQ(f.format_version, c.version) << c.value;
        EXPECT_EQ(f.format_version_valid, c.valid) << c.value;
    }
    const VaultEncryptedFileFormat missing = encrypted_file_format_from_json({});
    EXPECT_FALSE(missing.format_version_valid);
    EXPECT_TRUE(missing.format_id.isEmpty());
}

// The presence of the key sets the flag, so null and an empty string count as much as a real
// nonce.
TEST(VaultEncryptedFileFormat, LegacyNonceKeyCountsWhateverItsValue)
{
    EXPECT_TRUE(encrypted_file_format_from_json(parse(R"({"legacy_file_base_nonce_b64": null})"))
                    .has_legacy_file_base_nonce);
    EXPECT_TRUE(encrypted_file_format_from_json(parse(R"({"legacy_file_base_nonce_b64": ""})"))
                    .has_legacy_file_base_nonce);
    const QJsonObject written = encrypted_file_format_to_json({});
    EXPECT_EQ(written.size(), 5);
    EXPECT_FALSE(written.contains(QStringLiteral("legacy_file_base_nonce_b64")));
}

// ---- private search request ----

TEST(VaultPrivateSearchRequest, BodyNormalisesVersionsOperatorAndLists)
{
    // Starts from values that all need correcting. Page size and versions are raised to 1, a blank
    // operator becomes "and", and list items are trimmed and dropped if nothing is left.
    VaultPrivateSearchRequest r;
    r.page_size = 0;
    r.index_version = 0;
    r.normalization_version = -3;
    r.match_operator = QStringLiteral("   ");
    r.scope_object_ids = {QStringLiteral(" s1 "), QStringLiteral("  ")};
    r.tokens_b64 = {QStringLiteral(" "), QStringLiteral("")};
    r.cursor = QStringLiteral("   ");
    const QJsonObject body = vault_private_search_request_to_json(r);
    EXPECT_EQ(body.value(QStringLiteral("page_size")).toInt(), 1);
    EXPECT_EQ(body.value(QStringLiteral("index_version")).toInt(), 1);
    EXPECT_EQ(body.value(QStringLiteral("normalization_version")).toInt(), 1);
    EXPECT_EQ(body.value(QStringLiteral("operator")).toString(), "and");
    EXPECT_EQ(body.value(QStringLiteral("scope_object_ids")).toArray(), QJsonArray{"s1"});
    // The type is checked first because toArray() also returns an empty array for a missing key.
    // The body has to carry tokens_b64 even when no token remains.
    ASSERT_TRUE(body.value(QStringLiteral("tokens_b64")).isArray());
    EXPECT_TRUE(body.value(QStringLiteral("tokens_b64")).toArray().isEmpty());
    // A blank cursor is left out of the body entirely, not sent as an empty string.
    EXPECT_FALSE(body.contains(QStringLiteral("cursor")));

    // A page size of 250 passes unchanged; the operator and the cursor are trimmed before they are
    // written.
    r.page_size = 250;
    r.match_operator = QStringLiteral(" or ");
    r.cursor = QStringLiteral(" next ");
    const QJsonObject second = vault_private_search_request_to_json(r);
    EXPECT_EQ(second.value(QStringLiteral("page_size")).toInt(), 250);
    EXPECT_EQ(second.value(QStringLiteral("operator")).toString(), "or");
    EXPECT_EQ(second.value(QStringLiteral("cursor")).toString(), "next");
}

// ---- prepared download ----

TEST(VaultPrepareDownloadResult, ObjectVersionMustBeAPositive32BitWholeNumber)
{
    // The object version is the one field that can fail the whole result here. It does not accept
    // text, and 2147483648 is one past the 32-bit limit.
    for (const char *value : {"\"3\"", "0", "2.5", "2147483648", "-1", "null"}) {
        const VaultPrepareDownloadResult r = prepared_download_from_json(
            parse(QByteArray(R"({"object_id": "o", "object_version": )") + value + "}"));
        EXPECT_FALSE(r.ok) << value;
        EXPECT_EQ(r.error, "Vault download response has an invalid object version.") << value;
        // The JSON holds the id "o", yet it is not copied: a refused response gives the caller the
        // error and no half-filled result.
        EXPECT_TRUE(r.object_id.isEmpty()) << value;
    }
    const VaultPrepareDownloadResult missing = prepared_download_from_json(parse(R"({"a": 1})"));
    EXPECT_FALSE(missing.ok);
    // A whole number written as 1.0 is accepted, and a missing object_id does not prevent ok.
    const VaultPrepareDownloadResult one =
        prepared_download_from_json(parse(R"({"object_version": 1.0})"));
    EXPECT_TRUE(one.ok);
    EXPECT_EQ(one.object_version, 1);
}

// Without a sent value, the next index is the start plus the raw number of elements in blocks,
// including ones that are not objects. Here 10 + 3 = 13 although only two blocks are kept, and 13
// is below the count of 20, so more remain.
TEST(VaultPrepareDownloadResult, PagingDefaultsCountEveryBlockElement)
{
    const VaultPrepareDownloadResult r = prepared_download_from_json(parse(R"({
        "object_version": 2, "start_block_index": 10, "block_count": 20,
        "blocks": [{"block_index": 10, "url": "https://h/b", "plain_byte_size": "5"},
                   7, {"block_index": "11", "method": " PUT "}]})"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.next_block_index, 13);
    EXPECT_TRUE(r.has_more_blocks);
    ASSERT_EQ(r.blocks.size(), 2u);
    EXPECT_EQ(r.blocks[0].method, "GET");
    EXPECT_EQ(r.blocks[0].url, QUrl(QStringLiteral("https://h/b")));
    EXPECT_EQ(r.blocks[0].plain_byte_size, 5);
    // A block index sent as text is not converted and reads as 0, while the byte size "5" above
    // was accepted as 5.
    EXPECT_EQ(r.blocks[1].block_index, 0);
    EXPECT_EQ(r.blocks[1].method, "PUT");

    // Here the start index is accepted as text, and 10 + 3 reaches the block count of 13, so
    // nothing is left to fetch.
    const VaultPrepareDownloadResult last = prepared_download_from_json(parse(R"({
        "object_version": 2, "start_block_index": "10", "block_count": 13,
        "has_more_blocks": "false", "blocks": [{}, {}, {}]})"));
    EXPECT_EQ(last.start_block_index, 10);
    EXPECT_EQ(last.next_block_index, 13);
    EXPECT_FALSE(last.has_more_blocks);
}

TEST(VaultPrepareDownloadResult, KeyFieldsAndPresenceFlags)
{
    const VaultPrepareDownloadResult r = prepared_download_from_json(parse(R"({
        "object_version": 1, "block_count": "4", "vault_intake_key_algorithm": "3",
        "file_key_wrap_mode": " Root ", "encrypted_file_format": null,
        "encrypted_metadata": {}})"));
    // A block count sent as text is ignored, whereas the key algorithm "3" is read as 3. The wrap
    // mode keeps its case and its spaces.
    EXPECT_EQ(r.block_count, 0);
    EXPECT_EQ(r.key_wrap_version, 1);
    EXPECT_EQ(r.vault_intake_key_algorithm, 3);
    EXPECT_EQ(r.file_key_wrap_mode, " Root ");
    // The key is present with null, so the presence flag is set while the object flag is not. The
    // format struct then holds its defaults, where format_version_valid is true, so that field
    // says something about the response only if the object flag is set.
    EXPECT_TRUE(r.has_encrypted_file_format);
    EXPECT_FALSE(r.encrypted_file_format_is_object);
    EXPECT_TRUE(r.encrypted_file_format.format_version_valid);
    EXPECT_FALSE(r.has_encrypted_metadata);

    const VaultPrepareDownloadResult with = prepared_download_from_json(parse(R"({
        "object_version": 1, "key_wrap_version": 3,
        "encrypted_file_format": {"format_id": "vorlenfile-vault", "format_version": 1},
        "encrypted_metadata": {"ciphertext_b64": "c", "metadata_generation": "4"}})"));
    EXPECT_EQ(with.key_wrap_version, 3);
    EXPECT_TRUE(with.encrypted_file_format_is_object);
    EXPECT_EQ(with.encrypted_file_format.format_version, 1);
    // A ciphertext without a nonce is enough for this flag, and the generation "4" is read as a
    // number: prepared downloads follow the lenient metadata rules, not the strict ones.
    EXPECT_TRUE(with.has_encrypted_metadata);
    EXPECT_EQ(with.encrypted_metadata.metadata_generation, 4);

    const VaultPrepareDownloadResult none = prepared_download_from_json(parse(
        R"({"object_version": 1})"));
    EXPECT_FALSE(none.has_encrypted_file_format);
    EXPECT_FALSE(none.encrypted_file_format_is_object);
}

// ---- sender note envelope ----

QString b64_of_size(int bytes)
{
    // The limits under test apply to decoded bytes, not to the text. 12 bytes become 16 characters
    // without padding, and 17 bytes become 24 characters ending in one '='.
    return QString::fromLatin1(QByteArray(bytes, '\x5a').toBase64());
}

// The sizes lie within what the reader accepts: 40 is between 16 and 8192, while 12 and 1160 are
// the exact lengths required. Versions and algorithms not set here come from the struct's
// defaults, so those defaults have to be acceptable to the reader as well.
QJsonObject valid_note_json()
{
    VaultIntakeSenderNoteEnvelope note;
    note.ciphertext_b64 = b64_of_size(40);
    note.nonce_b64 = b64_of_size(12);
    note.wrapped_key_b64 = b64_of_size(1160);
    note.recipient_key_version = 7;
    return vault_intake_sender_note_envelope_to_json(note);
}

TEST(VaultIntakeSenderNoteEnvelope, ValidEnvelopeRoundTrips)
{
    const auto note = vault_intake_sender_note_envelope_from_json(valid_note_json());
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->recipient_key_version, 7);
    // Comparing the JSON objects also catches a key that is written once but lost or added on the
    // second pass.
    EXPECT_EQ(vault_intake_sender_note_envelope_to_json(*note), valid_note_json());
}

TEST(VaultIntakeSenderNoteEnvelope, EveryMalformedFieldIsRefused)
{
    struct Case { const char *name; const char *key; QJsonValue value; bool valid; };
    const QString nonce = b64_of_size(12);
    // Neighbouring sizes show that the ciphertext limits are inclusive. The padding row uses 17
    // bytes because a 12-byte nonce has no '=' to remove. The url-safe row repeats a byte that
    // encodes to '-' and '_', and its 60 bytes need no padding and are within the size limits, so
    // the alphabet alone is the reason for refusal.
    const Case cases[] = {
        {"nonce 11 bytes", "nonce_b64", b64_of_size(11), false},
        {"nonce 13 bytes", "nonce_b64", b64_of_size(13), false},
        {"ciphertext 15 bytes", "ciphertext_b64", b64_of_size(15), false},
        {"ciphertext 16 bytes", "ciphertext_b64", b64_of_size(16), true},
        {"ciphertext 8192 bytes", "ciphertext_b64", b64_of_size(8192), true},
        {"ciphertext 8193 bytes", "ciphertext_b64", b64_of_size(8193), false},
        {"wrapped key 1159 bytes", "wrapped_key_b64", b64_of_size(1159), false},
        {"wrapped key 1161 bytes", "wrapped_key_b64", b64_of_size(1161), false},
        {"padding removed", "ciphertext_b64", b64_of_size(17).remove(QLatin1Char('=')), false},
        {"space inside", "nonce_b64", nonce.left(4) + QLatin1Char(' ') + nonce.mid(4), false},
        {"line break inside", "nonce_b64", nonce.left(4) + QLatin1Char('\n') + nonce.mid(4),
         false},
        {"url-safe alphabet", "ciphertext_b64",
         QString::fromLatin1(QByteArray(60, '\xfb').toBase64(QByteArray::Base64UrlEncoding)),
         false},
        {"nonce as number", "nonce_b64", 12, false},
        {"key version 1.0", "key_version", 1.0, true},
        {"key version as text", "key_version", QStringLiteral("1"), false},
        {"key version 2", "key_version", 2, false},
        {"schema version 2", "schema_version", 2, false},
        {"aead algorithm 0", "aead_algorithm", 0, false},
        {"wrap algorithm 1", "wrap_algorithm", 1, false},
        {"recipient 2.5", "recipient_key_version", 2.5, false},
        {"recipient 0", "recipient_key_version", 0, false},
        {"recipient -1", "recipient_key_version", -1, false},
        {"recipient beyond 32 bits", "recipient_key_version", 4294967296.0, false},
    };
    for (const Case &c : cases) {
        QJsonObject o = valid_note_json();
        // Replaces the value of an existing key. A key name misspelt in a row would add a key
        // instead, and the envelope would then be refused for its key set, hiding what the row is
        // meant to check.
        o.insert(QString::fromLatin1(c.key), c.value);
        EXPECT_EQ(vault_intake_sender_note_envelope_from_json(o).has_value(), c.valid) << c.name;
    }
}

// An unknown key is refused just like a missing one, so adding a field to the envelope means
// changing writer and reader together.
TEST(VaultIntakeSenderNoteEnvelope, KeySetMustBeExact)
{
    QJsonObject extra = valid_note_json();
    extra.insert(QStringLiteral("note"), QStringLiteral("x"));
    EXPECT_FALSE(vault_intake_sender_note_envelope_from_json(extra));
    QJsonObject missing = valid_note_json();
    missing.remove(QStringLiteral("recipient_key_version"));
    EXPECT_FALSE(vault_intake_sender_note_envelope_from_json(missing));
    EXPECT_FALSE(vault_intake_sender_note_envelope_from_json({}));
}

} // namespace vault_records_test
} // namespace vorlen::desktop::vault
