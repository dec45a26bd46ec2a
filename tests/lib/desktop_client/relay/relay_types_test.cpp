/*
 * Checks how relay enums and records turn into text and JSON and back, and pins the fallbacks used
 * for unknown or malformed input. Most tests run a value through a writer, a reader or both, then
 * compare the result with literals, so wire names, key counts, enum order and defaults are all
 * fixed here. Each test builds its own values and shares no state with the others, so they can run
 * in any order.
 */
#include "desktop_client/relay/relay_client_config.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_types.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace vorlen::desktop::relay {
namespace {

TEST(RelayTypes, StateAndDirectionReaders)
{
    // The reader ignores case and surrounding spaces but needs the whole name: "pause" is not a
    // prefix match for "paused" and falls back to queued, as empty text does.
    EXPECT_EQ(relay_transfer_state_from_string(" PAUSED "), RelayTransferState::paused);
    EXPECT_EQ(relay_transfer_state_from_string("pause"), RelayTransferState::queued);
    EXPECT_EQ(relay_transfer_state_from_string(""), RelayTransferState::queued);
    // Ten is one past the last state. The writer gives "unknown" here, while the reader never
    // reports failure and picks queued.
    EXPECT_EQ(relay_transfer_state_to_string(static_cast<RelayTransferState>(10)), "unknown");
    // Relies on the states being numbered 0 to 9 without gaps, with the terminal ones last: 6 is
    // not terminal, while 7, 8 and 9 are. Inserting or reordering a state shifts that boundary.
    for (int value = 0; value <= 9; ++value) {
        const auto state = static_cast<RelayTransferState>(value);
        EXPECT_EQ(relay_transfer_state_from_string(relay_transfer_state_to_string(state)), state);
        EXPECT_EQ(relay_is_terminal_state(state), value >= 7);
    }
    EXPECT_EQ(relay_transfer_direction_from_string("RECEIVE "), RelayTransferDirection::receive);
    EXPECT_EQ(relay_transfer_direction_from_string("recv"), RelayTransferDirection::send);
    EXPECT_EQ(relay_transfer_direction_from_string(""), RelayTransferDirection::send);
    // Unlike states, an out-of-range direction is written as "send", which matches the reader's
    // own fallback.
    EXPECT_EQ(relay_transfer_direction_to_string(static_cast<RelayTransferDirection>(5)), "send");
}

TEST(RelayTypes, ErrorCategories)
{
    EXPECT_EQ(relay_error_category_from_server_code(" Too_Many_Requests"),
        RelayErrorCategory::rate_limited);
    // No code means no error, so empty text gives none, whereas a non-empty code that isn't
    // recognised gives unknown.
    EXPECT_EQ(relay_error_category_from_server_code(""), RelayErrorCategory::none);
    EXPECT_EQ(
        relay_error_category_from_server_code("unauthorized"), RelayErrorCategory::auth_expired);
    EXPECT_EQ(relay_error_category_from_server_code("relay_transfer_not_resumable"),
        RelayErrorCategory::invalid_transition);
    EXPECT_EQ(relay_error_category_from_server_code("something_new"), RelayErrorCategory::unknown);

    // One past the last category: it must not count as transient, and it still gets a general
    // message instead of an empty one. Only none is expected to have no text.
    const auto out_of_range = static_cast<RelayErrorCategory>(19);
    EXPECT_EQ(relay_error_category_to_string(out_of_range), "unknown");
    EXPECT_FALSE(relay_error_category_is_transient(out_of_range));
    EXPECT_EQ(relay_safe_error_message(out_of_range), "Zazuv transfer failed.");
    EXPECT_EQ(relay_safe_error_message(RelayErrorCategory::none), "");

    // The state store reads categories back through the server-code reader.
    int transient_mask = 0;
    // Every name the category writer produces must also be accepted as a server code, or a stored
    // category would come back as a different one.
    for (int value = 0; value <= 18; ++value) {
        const auto category = static_cast<RelayErrorCategory>(value);
        EXPECT_EQ(relay_error_category_from_server_code(relay_error_category_to_string(category)),
            category);
        if (relay_error_category_is_transient(category))
            transient_mask |= 1 << value;
        if (category != RelayErrorCategory::none) {
            EXPECT_TRUE(relay_safe_error_message(category).endsWith('.')) << value;
        }
    }
    // Each transient category sets the bit of its enum value. 0x70000 is bits 16 to 18 and 0x380
    // is bits 7 to 9, so exactly those six are transient. Renumbering the enum changes this mask.
    EXPECT_EQ(transient_mask, 0x70380);
}

TEST(RelayTypes, ClientKindNames)
{
    using vorlen::relay::RelayClientKind;
    EXPECT_EQ(vorlen::relay::relay_client_kind_name(RelayClientKind::mobile), "mobile");
    EXPECT_EQ(vorlen::relay::relay_client_kind_name(static_cast<RelayClientKind>(3)), "");
}

TEST(RelayTypes, FileSnapshotJson)
{
    RelayFileSnapshot file;
    file.local_path = "/tmp/a.bin";
    file.display_name = "a.bin";
    // This is 2^40, too large for 32 bits, so a narrowing conversion anywhere in the round trip
    // would show. Sizes are written as decimal strings.
    file.size = 1099511627776;
    file.last_modified_ms = 5;
    QJsonObject json = relay_file_snapshot_to_json(file);
    EXPECT_EQ(json.size(), 5);
    EXPECT_EQ(json.value("size").toString(), "1099511627776");
    file.source_id = "src";
    json = relay_file_snapshot_to_json(file);
    EXPECT_EQ(json.value("source_id").toString(), "src");

    const RelayFileSnapshot back = relay_file_snapshot_from_json(json);
    EXPECT_EQ(back.size, 1099511627776);
    EXPECT_EQ(back.source_id, "src");

    // Sizes are read from numbers or strings. A fraction is cut off, so 12.9 gives 12, but a
    // string must parse completely: "1x" gives 0, not 1. Booleans and null also give 0.
    const struct
    {
        QJsonValue value;
        qint64 size;
    } sizes[] = { { QJsonValue(12), 12 }, { QJsonValue(12.9), 12 }, { QJsonValue("12"), 12 },
        { QJsonValue("1x"), 0 }, { QJsonValue(true), 0 }, { QJsonValue(), 0 } };
    for (const auto &c : sizes) {
        QJsonObject object;
        object.insert("size", c.value);
        EXPECT_EQ(relay_file_snapshot_from_json(object).size, c.size);
    }
}

TEST(RelayTypes, FileSnapshotArrayDropsBlankEntries)
{
    // An entry survives if a path, source id or display name has non-blank text. The first is kept
    // for its source id, the second has only spaces, the third is not an object, and the fourth
    // has a name, leaving two in their original order.
    QJsonArray array;
    array.append(QJsonObject { { "local_path", "  " }, { "source_id", "s1" } });
    array.append(QJsonObject { { "local_path", " " }, { "display_name", " " } });
    array.append(QJsonValue(7));
    array.append(QJsonObject { { "display_name", "b" } });
    const auto files = relay_file_snapshots_from_json(array);
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].source_id, "s1");
    EXPECT_EQ(files[1].display_name, "b");
}

TEST(RelayTypes, ActivityJson)
{
    EXPECT_TRUE(relay_transfer_activity_to_json(RelayTransferActivity {}).isEmpty());

    RelayTransferActivity activity;
    activity.phase = "retry_wait";
    activity.elapsed_ms = 1500;
    activity.retry_after_ms = 2000;
    activity.reason = "timeout";
    activity.affected_files = 2;
    activity.active_files = 3;
    const RelayTransferActivity back
        = relay_transfer_activity_from_json(relay_transfer_activity_to_json(activity));
    EXPECT_EQ(back.phase, "retry_wait");
    EXPECT_EQ(back.elapsed_ms, 1500);
    EXPECT_EQ(back.retry_after_ms, 2000);
    EXPECT_EQ(back.affected_files, 2);

    // Phase names are case-sensitive, unlike state names. An unrecognised phase discards the whole
    // activity, so the elapsed time of 10 is lost too.
    const RelayTransferActivity capital = relay_transfer_activity_from_json(
        QJsonObject { { "phase", "Uploading" }, { "elapsed_ms", 10 } });
    EXPECT_EQ(capital.phase, "");
    EXPECT_EQ(capital.elapsed_ms, 0);

    // Out-of-range numbers are clamped, not rejected. Elapsed time stops at 31536000000 ms, which
    // is 365 days. Negative counts and idle times become 0, but a negative retry delay becomes -1,
    // the same value as when the key is absent.
    const RelayTransferActivity clamped = relay_transfer_activity_from_json(QJsonObject {
        { "phase", "retry_wait" }, { "retry_after_ms", -5 }, { "elapsed_ms", 99999999999999.0 },
        { "progress_idle_ms", -3 }, { "affected_files", -1 } });
    EXPECT_EQ(clamped.retry_after_ms, -1);
    EXPECT_EQ(clamped.elapsed_ms, 31536000000);
    EXPECT_EQ(clamped.progress_idle_ms, 0);
    EXPECT_EQ(clamped.affected_files, 0);
    EXPECT_EQ(
        relay_transfer_activity_from_json(QJsonObject { { "phase", "queued" } }).retry_after_ms,
        -1);
}

TEST(RelayTypes, DiagnosticsKeepOnlyFileNames)
{
    // Both path fields are cut to the last component, with slash and backslash both treated as
    // separators, so directory and user names stay out of the output.
    RelayDiagnosticsSnapshot diagnostics;
    diagnostics.local_path = "/home/someone/secret-folder/report.pdf";
    diagnostics.local_file_display_name = "C:\\Users\\x\\report.pdf";
    diagnostics.bytes_total = 10;
    const QJsonObject json = diagnostics.to_redacted_json();
    EXPECT_EQ(json.size(), 20);
    EXPECT_EQ(json.value("local_path").toString(), "report.pdf");
    EXPECT_EQ(json.value("local_file_display_name").toString(), "report.pdf");
    EXPECT_EQ(json.value("bytes_total").toString(), "10");
    EXPECT_EQ(json.value("file_validation_status").toString(), "valid");
}

TEST(RelayTypes, TransferSnapshotJson)
{
    RelayTransferSnapshot snapshot;
    // Here the full path is kept, in contrast to the redacted diagnostics.
    snapshot.local_path = "/tmp/full/path.bin";
    snapshot.peer_client_kind = "mobile";
    const QJsonObject json = relay_transfer_snapshot_to_json(snapshot);
    EXPECT_EQ(json.size(), 32);
    EXPECT_EQ(json.value("transport_mode").toString(), "live");
    EXPECT_EQ(json.value("local_path").toString(), "/tmp/full/path.bin");
    EXPECT_EQ(json.value("speed_bytes_per_second").toDouble(), -1);
    EXPECT_EQ(json.value("uploaded_bytes").toString(), "0");
    EXPECT_FALSE(json.contains("peer_client_kind"));
    EXPECT_TRUE(json.value("activity").toObject().isEmpty());
    EXPECT_EQ(relay_transfer_snapshots_to_json({ snapshot, snapshot }).size(), 2);
}

TEST(RelayTypes, ResumeMetadataJsonHoldsNoSecret)
{
    RelayResumeMetadata metadata;
    metadata.transfer_id = "T";
    metadata.workspace_id = "  ";
    metadata.relay_session_token = "token-secret";
    metadata.local_encryption_key = "key-secret";
    metadata.single_link_key = "link-secret";
    metadata.single_link_locator = "locator-secret";
    metadata.share_url = QUrl("https://example.test/dl#single=1&k=abc");
    // An unset optional omits its key, while false is written. That is why the object has 27 keys
    // here and 28 once a value is assigned below.
    metadata.upload_init_accepted.reset();

    const QJsonObject json = relay_resume_metadata_to_json(metadata);
    EXPECT_EQ(json.size(), 27);
    EXPECT_EQ(json.value("workspace_id").toString(), "private");
    // A link whose fragment carries single=1 and k is stored as empty text; the later one with
    // only t is stored unchanged.
    EXPECT_EQ(json.value("share_url").toString(), "");
    EXPECT_EQ(json.value("chunk_size").toString(), "1048576");
    EXPECT_FALSE(json.contains("upload_init_accepted"));
    // Searching the serialized document covers every key and value at once. All four sensitive
    // fields contain the word "secret", so a leak under any key name fails.
    const QString text = QString::fromUtf8(QJsonDocument(json).toJson());
    EXPECT_FALSE(text.contains("secret"));

    metadata.share_url = QUrl("https://example.test/dl#t=abc");
    metadata.upload_init_accepted = false;
    const QJsonObject second = relay_resume_metadata_to_json(metadata);
    EXPECT_EQ(second.value("share_url").toString(), "https://example.test/dl#t=abc");
    EXPECT_EQ(second.size(), 28);
    // The default of true makes a missing or non-boolean value fail, so only a stored false
    // passes.
    EXPECT_FALSE(second.value("upload_init_accepted").toBool(true));
}

TEST(RelayTypes, DisplayNameForPath)
{
    EXPECT_EQ(relay_display_name_for_path("C:\\a\\b.txt"), "b.txt");
    // A trailing separator leaves no last component, so the placeholder is used, as for an empty
    // path.
    EXPECT_EQ(relay_display_name_for_path("/tmp/dir/"), "Selected file");
    EXPECT_EQ(relay_display_name_for_path(""), "Selected file");
    EXPECT_EQ(relay_display_name_for_path("name"), "name");
}

TEST(RelayTypes, ClientConfigDefaults)
{
    // Nothing is assigned, so these are the values callers get when they leave a field alone. The
    // replay limit is 32 MiB, and the transfer resources start out empty.
    const RelayClientConfig config;
    EXPECT_EQ(config.http_timeout_ms, 30000u);
    EXPECT_EQ(config.socket_open_timeout_ms, 30000u);
    EXPECT_EQ(config.progress_timeout_ms, 0u);
    EXPECT_EQ(config.max_reconnect_attempts, 3);
    EXPECT_EQ(config.encrypted_replay_limit_bytes, 33554432u);
    EXPECT_EQ(config.client_kind, vorlen::relay::RelayClientKind::desktop);
    EXPECT_TRUE(config.durable_restart_resume);
    EXPECT_FALSE(config.background_work_allowed);
    EXPECT_FALSE(config.transfer_resources);
}

} // namespace
} // namespace vorlen::desktop::relay
