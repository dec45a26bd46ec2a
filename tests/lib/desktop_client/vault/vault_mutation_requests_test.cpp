/*
 * Checks the JSON writers and readers for vault rename, move and delete requests against a file of
 * test vectors. Helpers turn a vector's "record" object into a request struct, recording a test
 * failure when a checked field is absent or has the wrong type. One test compares written JSON
 * with the vector's expected JSON, a second checks which inputs the readers accept and what they
 * produce, and a third writes accepted records and reads them back. Each test loads the vectors
 * afresh, so they share no state and can run in any order.
 */
#include "desktop_client/vault/vault_mutation_requests.h"

#include "support/qt_gtest_printers.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace vorlen::desktop::vault {
namespace vault_mutation_requests_test {

// The vectors' records name every field: reading one strictly catches a vector and a record
// that drifted apart.
QString text_of(const QJsonObject &o, const char *key)
{
    // The check has to be an EXPECT: gtest's ASSERT macros return void and won't compile in a
    // function that returns a value. After a failure the helper carries on with an empty string,
    // and the key in the message tells which field was at fault.
    const QJsonValue v = o.value(QLatin1String(key));
    EXPECT_TRUE(v.isString()) << key;
    return v.toString();
}

int int_of(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    EXPECT_TRUE(v.isDouble()) << key;
    return v.toInt();
}

bool bool_of(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    EXPECT_TRUE(v.isBool()) << key;
    return v.toBool();
}

// An absent key and an empty array both give an empty vector here, because toArray() falls back to
// an empty array.
std::vector<QString> texts_of(const QJsonObject &o, const char *key)
{
    std::vector<QString> texts;
    for (const QJsonValue &v : o.value(QLatin1String(key)).toArray())
        texts.push_back(v.toString());
    return texts;
}

// If the caller's nested object is missing, it arrives here empty, and every field then reports
// its own failure by key.
VaultEncryptedMetadata envelope_of(const QJsonObject &o)
{
    VaultEncryptedMetadata m;
    m.ciphertext_b64 = text_of(o, "ciphertext_b64");
    m.nonce_b64 = text_of(o, "nonce_b64");
    m.metadata_wrapped_key_b64 = text_of(o, "metadata_wrapped_key_b64");
    m.metadata_key_version = int_of(o, "metadata_key_version");
    m.metadata_generation = int_of(o, "metadata_generation");
    m.metadata_schema_version = int_of(o, "metadata_schema_version");
    m.metadata_aead_alg = int_of(o, "metadata_aead_alg");
    m.metadata_key_source = int_of(o, "metadata_key_source");
    m.metadata_wrap_algorithm = int_of(o, "metadata_wrap_algorithm");
    m.metadata_recipient_key_version = int_of(o, "metadata_recipient_key_version");
    return m;
}

// Fills the five members that the rename, move and delete requests have in common. As a template
// it needs only matching member names, not a shared base type.
template <typename R>
void expectations_of(R &r, const QJsonObject &o)
{
    r.sync_mutation_protocol_version = int_of(o, "sync_mutation_protocol_version");
    r.expected_parent_object_id = text_of(o, "expected_parent_object_id");
    r.expected_object_version = int_of(o, "expected_object_version");
    r.expected_metadata_generation = int_of(o, "expected_metadata_generation");
    r.authorization_generation = text_of(o, "authorization_generation");
}

VaultRenameObjectRequest rename_of(const QJsonObject &o)
{
    VaultRenameObjectRequest r;
    r.object_id = text_of(o, "object_id");
    r.encrypted_metadata = envelope_of(o.value(QStringLiteral("encrypted_metadata")).toObject());
    r.name_lookup_token_b64 = text_of(o, "name_lookup_token_b64");
    r.name_lookup_token_version = int_of(o, "name_lookup_token_version");
    // Kept as raw JSON rather than split into fields, so equality on the request compares the
    // whole object.
    r.search_index = o.value(QStringLiteral("search_index")).toObject();
    r.allow_unchanged_name_lookup_token = bool_of(o, "allow_unchanged_name_lookup_token");
    expectations_of(r, o);
    return r;
}

VaultMoveObjectRequest move_of(const QJsonObject &o)
{
    VaultMoveObjectRequest r;
    r.object_id = text_of(o, "object_id");
    r.parent_object_id = text_of(o, "parent_object_id");
    r.object_ids = texts_of(o, "object_ids");
    for (const QJsonValue &v : o.value(QStringLiteral("metadata_updates")).toArray()) {
        const QJsonObject u = v.toObject();
        VaultMoveMetadataUpdate update;
        update.object_id = text_of(u, "object_id");
        // Each update carries its own expected generation, separate from the request-wide one that
        // expectations_of sets below.
        update.expected_metadata_generation = int_of(u, "expected_metadata_generation");
        update.encrypted_metadata
            = envelope_of(u.value(QStringLiteral("encrypted_metadata")).toObject());
        update.name_lookup_token_b64 = text_of(u, "name_lookup_token_b64");
        update.name_lookup_token_version = int_of(u, "name_lookup_token_version");
        update.search_index = u.value(QStringLiteral("search_index")).toObject();
        r.metadata_updates.push_back(update);
    }
    expectations_of(r, o);
    return r;
}

VaultDeleteObjectRequest delete_of(const QJsonObject &o)
{
    VaultDeleteObjectRequest r;
    r.object_id = text_of(o, "object_id");
    r.object_ids = texts_of(o, "object_ids");
    r.delete_now = bool_of(o, "delete_now");
    for (const QJsonValue &v : o.value(QStringLiteral("expected_subtree")).toArray()) {
        const QJsonObject p = v.toObject();
        // The braces fill members by position, so this order must match the struct's declaration.
        // Neighbouring members share a type, so swapping the two strings or the two integers would
        // still compile and put values in the wrong place.
        r.expected_subtree.push_back({text_of(p, "object_id"),
                                      text_of(p, "expected_parent_object_id"),
                                      int_of(p, "expected_object_version"),
                                      int_of(p, "expected_metadata_generation"),
                                      bool_of(p, "expected_pending_delete")});
    }
    expectations_of(r, o);
    return r;
}

// The macro must expand to a string literal, since QStringLiteral needs one. If the file can't be
// opened or parsed, the result is an empty object, and its "writer" and "reader" arrays are empty
// too.
QJsonObject vectors()
{
    QFile file(QStringLiteral(VF_VAULT_MUTATION_REQUEST_VECTORS));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << VF_VAULT_MUTATION_REQUEST_VECTORS;
    return QJsonDocument::fromJson(file.readAll()).object();
}

TEST(VaultMutationRequestVectors, WritersMakeExactlyTheIndependentJson)
{
    const QJsonArray cases = vectors().value(QStringLiteral("writer")).toArray();
    // Without this floor, an empty or truncated vector file would let the loop pass having tested
    // nothing.
    ASSERT_GE(cases.size(), 10);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        const QString kind = c.value(QStringLiteral("kind")).toString();
        const QJsonObject record = c.value(QStringLiteral("record")).toObject();
        const QJsonObject expected = c.value(QStringLiteral("json")).toObject();
        QJsonObject written;
        if (kind == QLatin1String("rename"))
            written = vault_rename_object_request_to_json(rename_of(record));
        else if (kind == QLatin1String("move"))
            written = vault_move_object_request_to_json(move_of(record));
        else
            written = vault_delete_object_request_to_json(delete_of(record));
        // Object equality ignores key order but covers every key, so a surplus, missing or
        // differently typed field fails.
        EXPECT_EQ(written, expected);
    }
}

TEST(VaultMutationRequestVectors, ReadersAcceptAndReadExactlyWhatTheRulesSay)
{
    const QJsonArray cases = vectors().value(QStringLiteral("reader")).toArray();
    ASSERT_GE(cases.size(), 30);
    int accepted = 0;
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        const QString kind = c.value(QStringLiteral("kind")).toString();
        const QJsonObject input = c.value(QStringLiteral("input")).toObject();
        const bool accept = c.value(QStringLiteral("accepted")).toBool();
        const QJsonObject record = c.value(QStringLiteral("record")).toObject();
        accepted += accept ? 1 : 0;
        if (kind == QLatin1String("rename")) {
            const auto read = vault_rename_object_request_from_json(input);
            // ASSERT ends the whole test at the first wrong verdict. It also means the comparison
            // below runs only for accepted vectors, so rejected ones need no usable "record".
            ASSERT_EQ(read.has_value(), accept);
            if (read) {
                EXPECT_EQ(*read, rename_of(record));
            }
        } else if (kind == QLatin1String("move")) {
            const auto read = vault_move_object_request_from_json(input);
            ASSERT_EQ(read.has_value(), accept);
            if (read) {
                EXPECT_EQ(*read, move_of(record));
            }
        } else {
            const auto read = vault_delete_object_request_from_json(input);
            ASSERT_EQ(read.has_value(), accept);
            if (read) {
                EXPECT_EQ(*read, delete_of(record));
            }
        }
    }
    // These bounds keep both outcomes covered, so a reader that accepts or refuses everything
    // can't pass. With 30 cases, for example, between 8 and 10 must be accepted, leaving at least
    // 20 rejections.
    EXPECT_GE(accepted, 8);
    EXPECT_LE(accepted, cases.size() - 20);
}

// Vault Sync replays what it stored: a written request reads back as itself.
TEST(VaultMutationRequestVectors, AcceptedRecordsSurviveAWriteAndRead)
{
    for (const QJsonValue &value : vectors().value(QStringLiteral("reader")).toArray()) {
        const QJsonObject c = value.toObject();
        // Rejected vectors have no request to replay, so they are skipped before their record is
        // read.
        if (!c.value(QStringLiteral("accepted")).toBool())
            continue;
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        const QString kind = c.value(QStringLiteral("kind")).toString();
        const QJsonObject record = c.value(QStringLiteral("record")).toObject();
        if (kind == QLatin1String("rename")) {
            const VaultRenameObjectRequest r = rename_of(record);
            // The reader returns an optional, compared here directly with a plain request. An
            // empty optional never equals a value, so a refused read fails just as a changed field
            // does.
            EXPECT_EQ(vault_rename_object_request_from_json(vault_rename_object_request_to_json(r)), r);
        } else if (kind == QLatin1String("move")) {
            const VaultMoveObjectRequest r = move_of(record);
            EXPECT_EQ(vault_move_object_request_from_json(vault_move_object_request_to_json(r)), r);
        } else {
            const VaultDeleteObjectRequest r = delete_of(record);
            EXPECT_EQ(vault_delete_object_request_from_json(vault_delete_object_request_to_json(r)), r);
        }
    }
}

} // namespace vault_mutation_requests_test
} // namespace vorlen::desktop::vault
