/*
 * Checks how transfer snapshots are read back from JSON. One test sends a filled snapshot through
 * the encoder and the decoder and compares the results; the other feeds hand-written JSON to pin
 * how odd, missing or mistyped fields are treated. Bad optional fields fall back to defaults,
 * whereas a blank transfer id rejects the whole snapshot.
 */
#include "desktop_client/vault/vault_transfer_snapshot_decoder.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace vorlen::desktop::vault {
namespace vault_transfer_snapshot_decoder_test {

// Malformed JSON yields an empty object rather than an error, so a typo in a literal shows up as
// missing fields.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

TEST(VaultTransferSnapshotDecoder, RoundTripsTheAgentsForm)
{
    // The ids and counters carry different values, so a decoder that mixed up two of them would
    // fail the comparison.
    VaultTransferSnapshot s;
    s.transfer_id = QStringLiteral("t-1");
    s.direction = VaultTransferDirection::download;
    s.state = VaultTransferState::decrypting;
    s.file_name = QStringLiteral(" name ");
    s.local_path = QStringLiteral("/tmp/out");
    s.vault_id = QStringLiteral("v");
    s.object_id = QStringLiteral("o");
    s.workspace_id = QStringLiteral("w");
    s.parent_object_id = QStringLiteral("p");
    s.search_scope_object_id = QStringLiteral("ss");
    s.scope_object_id = QStringLiteral("s");
    s.batch_id = QStringLiteral("b");
    s.relative_path = QStringLiteral("a/b");
    // This is 2^53 + 1, which a double cannot hold. It comes back exact only if the byte counts
    // never pass through a JSON number read as a double.
    s.bytes_done = 9007199254740993;
    s.bytes_total = 9007199254740995;
    s.file_last_modified_ms = 1700000000123;
    s.chunk_size = 4194304;
    s.chunks_done = 2;
    s.chunks_total = 5;
    s.current_block_index = 1;
    s.retry_count = 3;
    s.resume_eligible = s.can_resume = s.auto_resume = s.restored = true;
    s.waiting_for_transfer_memory = true;
    s.failure_reason = VaultTransferFailureReason::download_output_changed;
    s.source_identity_json = QStringLiteral(R"({"inode":1})");
    // The encoder leaves this field out, so it must be empty after decoding.
    s.finalize_upload_request_json = QStringLiteral("kept in the agent");
    s.safe_error_message = QStringLiteral("msg");
    s.http_status = 409;
    s.error_code = QStringLiteral("stale");
    s.error_category = QStringLiteral("auth");
    s.authorization_generation = QStringLiteral("9223372036854775807");

    const auto d = vault_transfer_snapshot_from_json(vault_transfer_snapshot_to_json(s));
    ASSERT_TRUE(d);
    VaultTransferSnapshot expected = s;
    expected.finalize_upload_request_json.clear();
    EXPECT_EQ(vault_transfer_snapshot_to_json(*d), vault_transfer_snapshot_to_json(expected));
    EXPECT_EQ(d->bytes_done, s.bytes_done);
    EXPECT_TRUE(d->finalize_upload_request_json.isEmpty());
}

TEST(VaultTransferSnapshotDecoder, FieldRules)
{
    EXPECT_EQ(vault_transfer_state_from_string(QStringLiteral(" UPLOADING ")),
              VaultTransferState::uploading);
    // "unknown" is what the encoder writes for a state outside the enumeration, so such a state
    // comes back as queued.
    for (const char *t : {"queued", "unknown", ""})
        EXPECT_EQ(vault_transfer_state_from_string(QString::fromLatin1(t)), VaultTransferState::queued);
    EXPECT_EQ(vault_transfer_failure_reason_from_string(QStringLiteral("UPLOAD_SOURCE_IN_USE")),
              VaultTransferFailureReason::upload_source_in_use);
    EXPECT_EQ(vault_transfer_failure_reason_from_string(QStringLiteral("other")),
              VaultTransferFailureReason::none);

    // Byte counts are accepted as a number or as a string. A numeric state is not taken as an
    // enumerator value and becomes queued, a status given as a string becomes 0, and a generation
    // with a leading zero is dropped.
    const auto d = vault_transfer_snapshot_from_json(obj(R"({"transfer_id":" t ","state":4,
        "direction":" DOWNLOAD ","bytes_total":512,"bytes_done":"512",
        "authorization_generation":"0123","http_status":"500"})"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->transfer_id, u"t");
    EXPECT_EQ(d->state, VaultTransferState::queued);
    EXPECT_EQ(d->direction, VaultTransferDirection::download);
    EXPECT_EQ(d->bytes_total, 512);
    EXPECT_EQ(d->bytes_done, 512);
    EXPECT_EQ(d->current_block_index, -1);
    EXPECT_EQ(d->http_status, 0);
    EXPECT_TRUE(d->authorization_generation.isEmpty());
    EXPECT_FALSE(vault_transfer_snapshot_from_json(obj(R"({"transfer_id":"  "})")));

    // Of the four elements, the number and the entry with an empty id are skipped without failing
    // the list, and the others keep their order.
    const auto list = vault_transfer_snapshots_from_json(QJsonDocument::fromJson(
        R"([{"transfer_id":"a"}, 3, {"transfer_id":""}, {"transfer_id":"b"}])").array());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].transfer_id, u"a");
    EXPECT_EQ(list[1].transfer_id, u"b");
}

} // namespace vault_transfer_snapshot_decoder_test
} // namespace vorlen::desktop::vault
