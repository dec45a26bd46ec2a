/*
 * Saves relay resume records and checks how they are keyed, which fields survive the round trip
 * and how rows in an older shape are read. Records start from one small builder and go through the
 * store, while a RawConnection on the same path shows what really reached the columns or inserts
 * rows that a save would not produce. The raw look matters for secrets, since a typed read alone
 * could hide a value that was stored.
 */
#include "lib/desktop_client/state/state_store_test_support.h"

#include <QDateTime>

namespace vorlen::desktop::testing {
namespace {

using relay::RelayErrorCategory;
using relay::RelayTransferDirection;

// The smallest record the cases need. The id is passed on untrimmed so that callers can test
// spacing, and updated_at is non-zero because a save replaces 0 with the current time.
DesktopRelayResumeRecord resume_record(RelayTransferDirection direction, const QString &id)
{
    DesktopRelayResumeRecord record;
    record.direction = direction;
    record.metadata.transfer_id = id;
    record.metadata.workspace_id = "ws";
    record.updated_at = 100;
    return record;
}

using RelayResumeTableTest = StateStoreTest;

TEST_F(RelayResumeTableTest, KeyIsDirectionAndTrimmedId)
{
    auto store = open_store();
    ASSERT_TRUE(store->save_relay_resume_record(
        resume_record(RelayTransferDirection::receive, " ABC ")));
    RawConnection raw(path());
    // Joins both columns so that one comparison shows the difference: the key is built from the
    // trimmed id, "receive:ABC", while transfer_id keeps " ABC " as given.
    EXPECT_EQ(raw.scalar("select resume_key || '|' || transfer_id from relay_resume_transfers"),
              "receive:ABC| ABC ");

    QString error = "stale";
    const auto found = store->relay_resume_record(RelayTransferDirection::receive, "ABC", &error);
    ASSERT_TRUE(found);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(found->metadata.transfer_id, " ABC ");
    EXPECT_EQ(found->direction, RelayTransferDirection::receive);
    // The same id in the other direction is a miss and not a failure, so the result is empty and
    // so is the error.
    EXPECT_FALSE(store->relay_resume_record(RelayTransferDirection::send, "ABC", &error));
    EXPECT_TRUE(error.isEmpty());

    // A send and a receive of one server transfer are two rows.
    ASSERT_TRUE(store->save_relay_resume_record(resume_record(RelayTransferDirection::send, "ABC")));
    EXPECT_EQ(store->all_relay_resume_records().size(), 2u);
}

TEST_F(RelayResumeTableTest, BlankTransferIdIsRefusedAndNeverLooked)
{
    auto store = open_store();
    QString error;
    EXPECT_FALSE(
        store->save_relay_resume_record(resume_record(RelayTransferDirection::send, "  "), &error));
    EXPECT_EQ(error, "Transfer ID is required");
    // Only saving treats a blank id as an error. The lookup finds nothing and clears the refusal's
    // text left in the string, and removal of a blank or unknown id reports success.
    EXPECT_FALSE(store->relay_resume_record(RelayTransferDirection::send, " ", &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(store->remove_relay_resume_record(RelayTransferDirection::send, "", &error));
    EXPECT_TRUE(store->remove_relay_resume_record(RelayTransferDirection::send, "missing", &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(RelayResumeTableTest, RowMappingRoundTrip)
{
    auto store = open_store();
    DesktopRelayResumeRecord record = resume_record(RelayTransferDirection::send, "T1");
    relay::RelayResumeMetadata &m = record.metadata;
    // A blank workspace comes back as "private", so a record without a workspace still belongs to
    // one.
    m.workspace_id = "  ";
    m.history_file_name = "h.txt";
    m.transfer_url = QUrl("https://relay.test/t/1");
    m.relay_http_route = QUrl("https://relay.test/");
    // The fragment carries two parts. Saving drops k and keeps t, so "#k=secret&t=abc" comes back
    // as "#t=abc".
    m.share_url = QUrl("https://x.test/dl#k=secret&t=abc");
    // 2^35 is 34359738368, too large for 32 bits, where it would be cut to 0; the round trip shows
    // that the expiry keeps its full width.
    m.share_expires_at = 1LL << 35;
    m.relay_session_token_ref = "vf_relay_token:1";
    // The token itself must come back empty; only the reference to it, set on the line above, is
    // stored.
    m.relay_session_token = "the-token";
    m.relay_token_expires_at = 77;
    m.relay_vertical = " eu ";
    m.chunk_size = 4096;
    m.staked_offset = 8192;
    m.encrypted_staked_chunk_index = 2;
    m.encryption_profile = "fixed-v1";
    m.encryption_attempt_id = "att";
    m.encrypted_next_frame_index = 3;
    m.checkpoint_tag = "ct";
    m.profile_tag = "pt";
    m.client_encryption_format = "fmt";
    m.resume_eligible = true;
    m.last_error_category = RelayErrorCategory::rate_limited;
    m.file.local_path = "/tmp/a.bin";
    m.file.display_name = "a.bin";
    m.file.size = 12345;
    m.file.last_modified_ms = 999;
    m.file.source_identity_json = R"({"version":1})";
    // This field and relay_admission_mode have no place in the stored row. They are filled here so
    // that reading them back empty means something.
    m.file.source_id = "not stored";
    m.partial_path = "/tmp/.a.part";
    m.relay_admission_mode = "not stored";
    // An explicit false, which the read must return as a value and not confuse with a flag that
    // was never set.
    m.upload_init_accepted = false;
    record.local_encryption_key_ref = "vf_relay_key:1";
    ASSERT_TRUE(store->save_relay_resume_record(record));

    const auto read = store->relay_resume_record(RelayTransferDirection::send, "T1");
    ASSERT_TRUE(read);
    const relay::RelayResumeMetadata &r = read->metadata;
    EXPECT_EQ(r.workspace_id, "private");
    EXPECT_EQ(r.history_file_name, "h.txt");
    EXPECT_EQ(r.transfer_url, m.transfer_url);
    EXPECT_EQ(r.relay_http_route, m.relay_http_route);
    EXPECT_EQ(r.share_url.toString(), "https://x.test/dl#t=abc");
    EXPECT_EQ(r.share_expires_at, 1LL << 35);
    EXPECT_EQ(r.relay_session_token_ref, "vf_relay_token:1");
    EXPECT_EQ(r.relay_session_token, "") << "secrets are never stored";
    EXPECT_EQ(r.relay_token_expires_at, 77);
    EXPECT_EQ(r.relay_vertical, "EU");
    EXPECT_EQ(r.chunk_size, 4096);
    EXPECT_EQ(r.staked_offset, 8192);
    EXPECT_EQ(r.encrypted_staked_chunk_index, 2);
    EXPECT_EQ(r.encryption_profile, "fixed-v1");
    EXPECT_EQ(r.encryption_attempt_id, "att");
    EXPECT_EQ(r.encrypted_next_frame_index, 3);
    EXPECT_EQ(r.checkpoint_tag, "ct");
    EXPECT_EQ(r.profile_tag, "pt");
    EXPECT_EQ(r.client_encryption_format, "fmt");
    EXPECT_TRUE(r.resume_eligible);
    EXPECT_EQ(r.last_error_category, RelayErrorCategory::rate_limited);
    EXPECT_EQ(r.file.local_path, "/tmp/a.bin");
    EXPECT_EQ(r.file.display_name, "a.bin");
    EXPECT_EQ(r.file.size, 12345);
    EXPECT_EQ(r.file.last_modified_ms, 999);
    EXPECT_EQ(r.file.source_identity_json, R"({"version":1})");
    EXPECT_EQ(r.file.source_id, "");
    EXPECT_EQ(r.partial_path, "/tmp/.a.part");
    EXPECT_EQ(r.relay_admission_mode, "");
    // Not set by this test, so 1 is what a record carries without the caller's help.
    EXPECT_EQ(r.schema_version, 1);
    EXPECT_EQ(r.upload_init_accepted, std::optional<bool>(false));
    EXPECT_EQ(read->local_encryption_key_ref, "vf_relay_key:1");
    EXPECT_EQ(read->updated_at, 100);
    EXPECT_FALSE(read->legacy_archive_enabled);

    RawConnection raw(path());
    // Looks at the column itself: the typed read above would also pass if the key were stored and
    // removed only on reading.
    EXPECT_FALSE(raw.scalar("select share_url from relay_resume_transfers").contains("secret"));
}

TEST_F(RelayResumeTableTest, ShareUrlsAndOptionalFlag)
{
    auto store = open_store();
    RawConnection raw(path());
    DesktopRelayResumeRecord record = resume_record(RelayTransferDirection::receive, "T1");
    record.metadata.share_url = QUrl("https://x.test/dl");
    record.metadata.upload_init_accepted.reset();
    // Zero asks the save to stamp the current time. The clock is read before saving, so the stamp
    // can be equal or later but not earlier, and no slack is needed.
    record.updated_at = 0;
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(store->save_relay_resume_record(record));
    EXPECT_EQ(raw.scalar("select share_url from relay_resume_transfers"), "https://x.test/dl");
    auto read = store->relay_resume_record(RelayTransferDirection::receive, "T1");
    EXPECT_FALSE(read->metadata.upload_init_accepted.has_value());
    EXPECT_GE(read->updated_at, before);

    // An empty URL is written as NULL over the earlier address, so a saved link can be taken away
    // again; it reads back as an empty URL.
    record.metadata.share_url = QUrl();
    ASSERT_TRUE(store->save_relay_resume_record(record));
    EXPECT_EQ(raw.scalar("select share_url from relay_resume_transfers"), "<null>");
    EXPECT_TRUE(store->relay_resume_record(RelayTransferDirection::receive, "T1")
                    ->metadata.share_url.isEmpty());
}

TEST_F(RelayResumeTableTest, LegacyRowsAndTheirArchiveManifest)
{
    auto store = open_store();
    RawConnection raw(path());
    // Only a JSON false or a NULL column turns the archive flag off. A missing "enabled", one that
    // is text such as "no", or a manifest that does not parse all read as on. The path is given
    // only when the flag is on: "off" names /old/a.zip yet reads as an empty path.
    const struct
    {
        const char *id;
        const char *manifest; // SQL literal
        bool enabled;
        const char *archive_path;
    } cases[] = {
        { "off", R"('{"enabled":false,"archive_path":"/old/a.zip"}')", false, "" },
        { "path-only", R"('{"archive_path":"/old/b.zip"}')", true, "/old/b.zip" },
        { "enabled-text", R"('{"enabled":"no","archive_path":"/old/c.zip"}')", true, "/old/c.zip" },
        { "not-json", "'garbage'", true, "" },
        { "null", "null", false, "" },
    };
    for (const auto &c : cases) {
        // Inserted by hand because a save does not write the manifest. The row also has an
        // upper-case direction, an empty workspace and a differently spelled error category, all
        // of which the read must accept. Both values go into a single arg() call, so a percent
        // sign inside the manifest would not be taken for a placeholder.
        ASSERT_EQ(raw.exec(QStringLiteral("insert into relay_resume_transfers(resume_key, "
                                          "transfer_id, direction, workspace_id, updated_at, "
                                          "last_error_category, archive_manifest_json) "
                                          "values('send:%1', '%1', 'SEND', '', 5, "
                                          "'Too_Many_Requests', %2)")
                               .arg(QLatin1String(c.id), QLatin1String(c.manifest))),
                  "");
        const auto read = store->relay_resume_record(RelayTransferDirection::send, c.id);
        ASSERT_TRUE(read) << c.id;
        EXPECT_EQ(read->legacy_archive_enabled, c.enabled) << c.id;
        EXPECT_EQ(read->legacy_archive_path, QString::fromUtf8(c.archive_path)) << c.id;
        EXPECT_EQ(read->metadata.workspace_id, "private") << c.id;
        EXPECT_EQ(read->metadata.last_error_category, RelayErrorCategory::rate_limited) << c.id;
        // The insert leaves chunk_size out, and the missing number reads as 0.
        EXPECT_EQ(read->metadata.chunk_size, 0) << c.id;
    }

    // Saving again never writes the manifest: the old row keeps it.
    auto off = store->relay_resume_record(RelayTransferDirection::send, "off");
    // Changes one stored field so that the save has a real update to make: the offset must move to
    // 64 while the manifest stays byte for byte the same.
    off->metadata.staked_offset = 64;
    ASSERT_TRUE(store->save_relay_resume_record(*off));
    EXPECT_EQ(raw.scalar("select archive_manifest_json from relay_resume_transfers where "
                         "resume_key = 'send:off'"),
              R"({"enabled":false,"archive_path":"/old/a.zip"})");
    EXPECT_EQ(store->relay_resume_record(RelayTransferDirection::send, "off")->metadata.staked_offset,
              64);
}

TEST_F(RelayResumeTableTest, ListIsNewestFirstAndRemoveDeletesOneRow)
{
    auto store = open_store();
    // Saved in the order 10, 30, 20, so neither insertion order nor its reverse gives the expected
    // new, mid, old; only sorting by updated_at, latest first, does.
    for (const auto &[id, updated] : { std::pair{ "old", 10 }, { "new", 30 }, { "mid", 20 } }) {
        DesktopRelayResumeRecord record = resume_record(RelayTransferDirection::send, id);
        record.updated_at = updated;
        ASSERT_TRUE(store->save_relay_resume_record(record));
    }
    QStringList order;
    for (const auto &record : store->all_relay_resume_records())
        order << record.metadata.transfer_id;
    EXPECT_EQ(order, (QStringList{ "new", "mid", "old" }));

    // Removal trims the id as the key does, so " mid " deletes the row saved as "mid" and the
    // other two remain.
    ASSERT_TRUE(store->remove_relay_resume_record(RelayTransferDirection::send, " mid "));
    EXPECT_FALSE(store->relay_resume_record(RelayTransferDirection::send, "mid"));
    EXPECT_EQ(store->all_relay_resume_records().size(), 2u);
}

} // namespace
} // namespace vorlen::desktop::testing
