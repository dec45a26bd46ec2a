/*
 * Checks how a transfer snapshot is read back from the JSON that relay_transfer_snapshot_to_json
 * writes, and how single fields behave when they are missing, oddly spelled or of the wrong type.
 * Decoding yields an optional that is filled when there is a transfer id; a bad value in another
 * field falls back to that field's default and does not reject the record. Diagnostics are read
 * from their own object or, without one, copied from the top level. The last test covers the
 * delayed-activity rule and the encoding of staged files.
 */
#include "desktop_client/relay/relay_transfer_snapshot_decoder.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace vorlen::desktop::relay {
namespace relay_transfer_snapshot_decoder_test {

// Text that does not parse as a JSON object gives an empty object here, with no error. A typing
// slip in a test's JSON therefore shows up later, as a snapshot without a transfer id.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

TEST(RelaySnapshotDecoder, RoundTripsTheAgentsForm)
{
    RelayTransferSnapshot s;
    s.queue_id = QStringLiteral("q");
    s.transport_mode = QStringLiteral("cloud_backed");
    s.workspace_id = QStringLiteral("ws");
    s.finalizing = true;
    s.uploaded_bytes = 2048;
    s.cloud_safe_to_close = true;
    s.speed_bytes_per_second = 12.5;
    s.eta_seconds = 3;
    s.direction = RelayTransferDirection::receive;
    s.transfer_id = QStringLiteral("t-1");
    s.state = RelayTransferState::transferring;
    // Both counts are odd and above 2^53, so a double cannot hold either: 9007199254740993 would
    // come back as 9007199254740992. Even values could pass by luck.
    s.bytes_sent = 9007199254740993; // above 2^53: only the decimal text keeps it
    s.bytes_total = 9007199254740999;
    s.retry_count = 2;
    s.resume_eligible = true;
    s.cloud_job_can_cancel = true;
    s.last_error_category = RelayErrorCategory::network_error;
    s.safe_error_message = QStringLiteral("Network trouble");
    s.share_url = QUrl(QStringLiteral("https://share.example.test/s/1"));
    s.share_expires_at = 1700000000;
    s.transfer_url = QUrl(QStringLiteral("https://relay.example.test/t/1"));
    s.relay_vertical = QStringLiteral("EU");
    s.local_path = QStringLiteral("/home/u/file.bin");
    s.client_encrypted = true;
    s.plan_entitlement = QStringLiteral("pro");
    s.server_transfer_id = QStringLiteral("srv-1");
    s.bundle_child_details = QJsonArray{QJsonObject{{QStringLiteral("n"), 1}}};
    s.activity.phase = QStringLiteral("uploading");
    // 10000 ms is the lowest idle time that counts as delayed, which the activity check after
    // decoding relies on.
    s.activity.progress_idle_ms = 10000;
    s.diagnostics.direction = s.direction;
    s.diagnostics.transfer_id = s.transfer_id;
    // Differs from the top-level state on purpose. If the decoder mirrored the top level although
    // diagnostics are present, this would come back as transferring.
    s.diagnostics.state = RelayTransferState::failed;
    s.diagnostics.local_path = s.local_path;
    s.diagnostics.local_file_display_name = QStringLiteral("/home/u/file.bin");

    const auto d = relay_transfer_snapshot_from_json(relay_transfer_snapshot_to_json(s));
    // ASSERT and not EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->queue_id, s.queue_id);
    EXPECT_EQ(d->transport_mode, s.transport_mode);
    EXPECT_EQ(d->workspace_id, s.workspace_id);
    EXPECT_TRUE(d->finalizing);
    EXPECT_EQ(d->uploaded_bytes, 2048);
    EXPECT_TRUE(d->cloud_safe_to_close);
    EXPECT_EQ(d->speed_bytes_per_second, 12.5);
    EXPECT_EQ(d->eta_seconds, 3);
    EXPECT_EQ(d->direction, RelayTransferDirection::receive);
    EXPECT_EQ(d->state, RelayTransferState::transferring);
    EXPECT_EQ(d->bytes_sent, s.bytes_sent);
    EXPECT_EQ(d->bytes_total, s.bytes_total);
    EXPECT_EQ(d->retry_count, 2);
    EXPECT_TRUE(d->resume_eligible);
    EXPECT_TRUE(d->cloud_job_can_cancel);
    EXPECT_EQ(d->last_error_category, RelayErrorCategory::network_error);
    EXPECT_EQ(d->safe_error_message, s.safe_error_message);
    EXPECT_EQ(d->share_url, s.share_url);
    EXPECT_EQ(d->share_expires_at, s.share_expires_at);
    EXPECT_EQ(d->transfer_url, s.transfer_url);
    EXPECT_EQ(d->relay_vertical, s.relay_vertical);
    EXPECT_EQ(d->local_path, s.local_path);
    EXPECT_TRUE(d->client_encrypted);
    EXPECT_EQ(d->plan_entitlement, s.plan_entitlement);
    EXPECT_EQ(d->server_transfer_id, s.server_transfer_id);
    EXPECT_EQ(d->bundle_child_details, s.bundle_child_details);
    EXPECT_EQ(d->activity.phase, u"uploading");
    EXPECT_TRUE(relay_transfer_activity_delayed(d->activity));
    EXPECT_EQ(d->diagnostics.state, RelayTransferState::failed);
    EXPECT_EQ(d->diagnostics.transfer_id, s.transfer_id);
    // The agent redacts the diagnostics' paths to file names; they are kept as received.
    EXPECT_EQ(d->diagnostics.local_path, u"file.bin");
    EXPECT_TRUE(d->peer_client_kind.isEmpty());
}

TEST(RelaySnapshotDecoder, FieldRules)
{
    // One wrong or unusual form per field. The id is trimmed, and the direction and state are
    // matched without regard to case. A bare number is not taken for uploaded_bytes, while
    // bytes_sent accepts one and cuts 100.9 to 100. Text for bytes_total must be plain digits, so
    // "1e3" reads as 0. Speed does not accept text and stays at -1, its mark for unknown, as does
    // the absent eta_seconds. An object in place of the bundle_child_details array leaves the list
    // empty.
    const auto d = relay_transfer_snapshot_from_json(obj(R"({
        "transfer_id": " t ", "uploaded_bytes": 2048, "bytes_sent": 100.9, "bytes_total": "1e3",
        "speed_bytes_per_second": "5", "direction": " RECEIVE ", "state": "TRANSFERRING",
        "last_error_category": "unauthorized", "bundle_child_details": {"a": 1},
        "share_expires_at": 77, "relay_vertical": "EU", "retry_count": 4})"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->transfer_id, u"t");
    EXPECT_EQ(d->uploaded_bytes, 0);
    EXPECT_EQ(d->bytes_sent, 100);
    EXPECT_EQ(d->bytes_total, 0);
    EXPECT_EQ(d->speed_bytes_per_second, -1);
    EXPECT_EQ(d->eta_seconds, -1);
    EXPECT_EQ(d->direction, RelayTransferDirection::receive);
    EXPECT_EQ(d->state, RelayTransferState::transferring);
    // The category name "unauthorized" is read as an alias of auth_expired.
    EXPECT_EQ(d->last_error_category, RelayErrorCategory::auth_expired);
    EXPECT_TRUE(d->bundle_child_details.isEmpty());
    // Without diagnostics they mirror the top level.
    EXPECT_EQ(d->diagnostics.direction, RelayTransferDirection::receive);
    EXPECT_EQ(d->diagnostics.transfer_id, u"t");
    EXPECT_EQ(d->diagnostics.state, RelayTransferState::transferring);
    EXPECT_EQ(d->diagnostics.bytes_sent, 100);
    EXPECT_EQ(d->diagnostics.retry_count, 4);
    EXPECT_EQ(d->diagnostics.last_error_category, RelayErrorCategory::auth_expired);
    EXPECT_EQ(d->diagnostics.share_expires_at, 77);
    EXPECT_EQ(d->diagnostics.relay_vertical, u"EU");
    EXPECT_TRUE(d->diagnostics.local_file_display_name.isEmpty());

    // Only "receive" selects a receive; near words and a missing direction fall back to send. Each
    // text carries a transfer_id because the result is dereferenced without a check.
    for (const char *dir : {R"({"transfer_id":"t","direction":"recv"})",
                            R"({"transfer_id":"t","direction":"download"})",
                            R"({"transfer_id":"t"})"})
        EXPECT_EQ(relay_transfer_snapshot_from_json(obj(dir))->direction,
                  RelayTransferDirection::send);
    // An empty category means no error, while a name that is not known becomes unknown, so an
    // error from a differing vocabulary is not lost.
    EXPECT_EQ(relay_transfer_snapshot_from_json(obj(R"({"transfer_id":"t","last_error_category":""})"))
                  ->last_error_category,
              RelayErrorCategory::none);
    EXPECT_EQ(relay_transfer_snapshot_from_json(obj(R"({"transfer_id":"t","last_error_category":"zzz"})"))
                  ->last_error_category,
              RelayErrorCategory::unknown);
}

// The peer the agent notes in the diagnostics is its own record, not the row's: the decoded
// snapshot leaves it empty wherever it is written.
TEST(RelaySnapshotDecoder, PeerIsNotReadFromTheRecord)
{
    // The peer fields are placed in the diagnostics and at the top level, and the last case makes
    // diagnostics a string, which must not reject the record either.
    const char *cases[] = {
        R"({"transfer_id":"t","diagnostics":{"peer_client_kind":"browser","peer_durable_restart_resume":true}})",
        R"({"transfer_id":"t","peer_client_kind":"mobile","peer_durable_restart_resume":true})",
        R"({"transfer_id":"t","diagnostics":"browser"})",
    };
    for (const char *json : cases) {
        SCOPED_TRACE(json);
        const auto d = relay_transfer_snapshot_from_json(obj(json));
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->peer_client_kind.isEmpty());
        EXPECT_FALSE(d->peer_durable_restart_resume);
        EXPECT_TRUE(d->diagnostics.peer_client_kind.isEmpty());
        EXPECT_FALSE(d->diagnostics.peer_durable_restart_resume);
    }
}

TEST(RelaySnapshotDecoder, ListSkipsSnapshotsWithoutTransferId)
{
    // A blank id and an entry that is not an object are dropped without failing the list. The rest
    // keep their order, and a repeated id is kept: five entries give a, b, a.
    const auto list = relay_transfer_snapshots_from_json(QJsonDocument::fromJson(
        R"([{"transfer_id":"a"}, {"transfer_id":"  "}, "x", {"transfer_id":"b"}, {"transfer_id":"a"}])")
                                                             .array());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].transfer_id, u"a");
    EXPECT_EQ(list[1].transfer_id, u"b");
    EXPECT_EQ(list[2].transfer_id, u"a");
}

TEST(RelaySnapshotDecoder, DelayedActivityAndStagedFiles)
{
    RelayTransferActivity a;
    a.phase = QStringLiteral("uploading");
    // An activity is delayed from 10000 ms of idle time on, so 9999 is the last value that is not.
    a.progress_idle_ms = 9999;
    EXPECT_FALSE(relay_transfer_activity_delayed(a));
    a.progress_idle_ms = 10000;
    EXPECT_TRUE(relay_transfer_activity_delayed(a));
    // With no phase there is no activity to be late, however long the idle time.
    a.phase.clear();
    a.progress_idle_ms = 60000;
    EXPECT_FALSE(relay_transfer_activity_delayed(a));

    RelayFileSnapshot first;
    first.display_name = QStringLiteral("a.txt");
    RelayFileSnapshot second;
    second.display_name = QStringLiteral("b.txt");
    const QJsonArray files = relay_file_snapshots_to_json({first, second});
    ASSERT_EQ(files.size(), 2);
    // The list form must hold exactly what the single-file form writes, in the order given.
    EXPECT_EQ(files[0].toObject(), relay_file_snapshot_to_json(first));
    EXPECT_EQ(files[1].toObject(), relay_file_snapshot_to_json(second));
    EXPECT_TRUE(relay_file_snapshots_to_json({}).isEmpty());
}

} // namespace relay_transfer_snapshot_decoder_test
} // namespace vorlen::desktop::relay
