#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/transfers/desktop_transfer_queue_tile.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace vorlen::desktop {
namespace desktop_transfer_queue_record_test {

using relay::RelayTransferDirection;

DesktopTransferQueueRecord relay_row(
    DesktopTransferQueueDirection direction, const QString &resume_id, const QString &payload = {})
{
    DesktopTransferQueueRecord record;
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = direction;
    record.resume_id = resume_id;
    record.payload_json = payload;
    return record;
}

// The window adds the agent's counts of left-out rows to its tiles: a count it cannot read, or
// a negative one, must not take rows off a tile or turn a figure into nonsense.
TEST(DesktopTransferQueueTileCounts, UnreadableOrNegativeCountsFromTheAgentReadAsZero)
{
    const struct
    {
        const char *name;
        const char *json;
        DesktopTransferQueueTileCounts expected;
    } cases[] = {
        { "all four", R"({"active":1,"queued":2,"done":30000,"errors":4})", { 1, 2, 30000, 4 } },
        { "missing ones", R"({"done":7})", { 0, 0, 7, 0 } },
        { "negative", R"({"done":-5,"errors":3})", { 0, 0, 0, 3 } },
        { "text and null", R"({"active":"12","queued":null,"done":true,"errors":[1]})", { 0, 0, 0, 0 } },
        { "unknown keys", R"({"paused":9,"cancelled":9})", { 0, 0, 0, 0 } },
    };
    for (const auto &c : cases) {
        const QJsonObject object = QJsonDocument::fromJson(QByteArray(c.json)).object();
        EXPECT_EQ(desktop_transfer_queue_tile_counts_from_json(object), c.expected) << c.name;
    }
    // What the agent writes reads back the same, and zero counters are left out.
    const DesktopTransferQueueTileCounts counts { 0, 12, 0, 3 };
    const QJsonObject written = desktop_transfer_queue_tile_counts_to_json(counts);
    EXPECT_EQ(written.keys(), (QStringList { QStringLiteral("errors"), QStringLiteral("queued") }));
    EXPECT_EQ(desktop_transfer_queue_tile_counts_from_json(written), counts);
}

// Each state lands on the tile the Transfers screen shows it under; rows the list never shows
// as their own count nowhere, whatever their state.
TEST(DesktopTransferQueueTileCounts, RecordsCountUnderTheirStatesTileUnlessTheListHidesThem)
{
    using State = DesktopTransferQueueState;
    using Tile = DesktopTransferQueueTile;
    const struct
    {
        State state;
        Tile tile;
    } states[] = {
        { State::queued, Tile::queued }, { State::running, Tile::active }, { State::retrying, Tile::active },
        { State::paused, Tile::none }, { State::completed, Tile::done }, { State::failed, Tile::errors },
        { State::cancelled, Tile::none },
    };
    for (const auto &c : states) {
        DesktopTransferQueueRecord record;
        record.state = c.state;
        EXPECT_EQ(desktop_transfer_queue_record_tile(record), c.tile) << static_cast<int>(c.state);
    }
    DesktopTransferQueueRecord cleared;
    cleared.state = State::completed;
    cleared.activity_cleared = true;
    DesktopTransferQueueRecord history;
    history.state = State::completed;
    history.payload_json = QStringLiteral(R"({"history_only":true})");
    DesktopTransferQueueRecord sync;
    sync.state = State::failed;
    sync.batch_id = QStringLiteral("vault-sync:root-1");
    DesktopTransferQueueRecord relayNamedLikeSync = sync;
    relayNamedLikeSync.product = DesktopTransferQueueProduct::relay;
    EXPECT_EQ(desktop_transfer_queue_record_tile(cleared), Tile::none);
    EXPECT_EQ(desktop_transfer_queue_record_tile(history), Tile::none);
    EXPECT_EQ(desktop_transfer_queue_record_tile(sync), Tile::none);
    EXPECT_EQ(desktop_transfer_queue_record_tile(relayNamedLikeSync), Tile::errors);
}

// A Cloud child is shown, and counted, through its aggregate only when that aggregate is in
// the same list with the child's direction and workspace; the agent's records mark an
// aggregate one way, the window's decoded ones another, and both must count alike.
TEST(DesktopTransferQueueTileCounts, ACloudChildCountsThroughItsAggregateInTheSameList)
{
    using Direction = DesktopTransferQueueDirection;
    const auto relay_row = [](const QString &transfer_id, const char *payload) {
        DesktopTransferQueueRecord record;
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = Direction::send;
        record.workspace_id = QStringLiteral("w1");
        record.transfer_id = transfer_id;
        record.state = DesktopTransferQueueState::completed;
        record.payload_json = QString::fromLatin1(payload);
        return record;
    };
    const DesktopTransferQueueRecord child = relay_row({}, R"({"cloud_parent_transfer_id":"agg"})");
    const struct
    {
        const char *name;
        DesktopTransferQueueRecord aggregate;
        bool shown_through;
    } cases[] = {
        { "the agent's draft parent", relay_row(QStringLiteral("agg"), R"({"cloud_parent_draft":true})"), true },
        { "the agent's recipient parent", relay_row(QStringLiteral("agg"), R"({"cloud_recipient_parent":true})"), true },
        { "the window's decoded aggregate", relay_row(QStringLiteral("agg"), R"({"cloud_aggregate":true})"), true },
        { "a row that is no aggregate", relay_row(QStringLiteral("agg"), R"({"cloud_aggregate":false})"), false },
        { "an aggregate of another id", relay_row(QStringLiteral("other"), R"({"cloud_aggregate":true})"), false },
        { "an aggregate of the other direction",
            [&] {
                auto row = relay_row(QStringLiteral("agg"), R"({"cloud_aggregate":true})");
                row.direction = Direction::receive;
                return row;
            }(),
            false },
        { "an aggregate of another workspace",
            [&] {
                auto row = relay_row(QStringLiteral("agg"), R"({"cloud_aggregate":true})");
                row.workspace_id = QStringLiteral("w2");
                return row;
            }(),
            false },
    };
    for (const auto &c : cases) {
        DesktopTransferQueueCloudAggregates aggregates;
        aggregates.add(c.aggregate);
        EXPECT_EQ(aggregates.shows(child), c.shown_through) << c.name;
        const std::vector<DesktopTransferQueueRecord> list { c.aggregate, child, child };
        EXPECT_EQ(desktop_transfer_queue_list_tile_counts(list)[static_cast<std::size_t>(
                      DesktopTransferQueueTile::done)],
            c.shown_through ? 1 : 3)
            << c.name;
    }
}

TEST(DesktopTransferQueueRecord, DefaultsAreVaultUploadQueued)
{
    const DesktopTransferQueueRecord record;
    EXPECT_EQ(record.product, DesktopTransferQueueProduct::vault);
    EXPECT_EQ(record.direction, DesktopTransferQueueDirection::upload);
    EXPECT_EQ(record.state, DesktopTransferQueueState::queued);
}

TEST(DesktopTransferQueueRecord, StateTextsReadLeniently)
{
    const struct
    {
        const char *text;
        DesktopTransferQueueState state;
    } cases[] = {
        { " Completed ", DesktopTransferQueueState::completed },
        { "RUNNING", DesktopTransferQueueState::running },
        { "paused", DesktopTransferQueueState::paused },
        { "retrying", DesktopTransferQueueState::retrying },
        { "failed", DesktopTransferQueueState::failed },
        { "cancelled", DesktopTransferQueueState::cancelled },
        { "done", DesktopTransferQueueState::queued },
        { "", DesktopTransferQueueState::queued },
        { "queued", DesktopTransferQueueState::queued },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(desktop_transfer_queue_state_from_string(QString::fromUtf8(c.text)), c.state)
            << c.text;
    }
    EXPECT_EQ(desktop_transfer_queue_state_to_string(static_cast<DesktopTransferQueueState>(42)),
        "queued");
    EXPECT_EQ(
        desktop_transfer_queue_state_to_string(DesktopTransferQueueState::cancelled), "cancelled");
}

TEST(DesktopTransferQueueRecord, DirectionAndProductTextsReadLeniently)
{
    const struct
    {
        const char *text;
        DesktopTransferQueueDirection direction;
    } cases[] = {
        { "UPLOAD", DesktopTransferQueueDirection::upload },
        { "up", DesktopTransferQueueDirection::upload },
        { "", DesktopTransferQueueDirection::upload },
        { "Download", DesktopTransferQueueDirection::download },
        { " send", DesktopTransferQueueDirection::send },
        { "receive ", DesktopTransferQueueDirection::receive },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(
            desktop_transfer_queue_direction_from_string(QString::fromUtf8(c.text)), c.direction)
            << c.text;
    }
    EXPECT_EQ(
        desktop_transfer_queue_direction_to_string(static_cast<DesktopTransferQueueDirection>(9)),
        "upload");
    EXPECT_EQ(
        desktop_transfer_queue_product_from_string(" Relay "), DesktopTransferQueueProduct::relay);
    EXPECT_EQ(
        desktop_transfer_queue_product_from_string("relays"), DesktopTransferQueueProduct::vault);
    EXPECT_EQ(desktop_transfer_queue_product_to_string(static_cast<DesktopTransferQueueProduct>(7)),
        "vault");
}

TEST(DesktopTransferQueueRecord, ResumeKeysAndQueueIds)
{
    EXPECT_EQ(desktop_relay_transfer_queue_resume_key(RelayTransferDirection::send, "  "), "");
    EXPECT_EQ(desktop_relay_transfer_queue_id_for_resume(RelayTransferDirection::send, ""), "");
    EXPECT_EQ(desktop_relay_transfer_queue_resume_key(RelayTransferDirection::receive, " x "),
        "receive:x");
    EXPECT_EQ(desktop_relay_transfer_queue_id_for_resume(RelayTransferDirection::send, "ABC"),
        "relay:send:ABC");
}

TEST(DesktopTransferQueueRecord, LogicalKeys)
{
    EXPECT_EQ(desktop_relay_transfer_queue_logical_key(
                  relay_row(DesktopTransferQueueDirection::receive, "ABC")),
        "resume:receive:ABC");
    EXPECT_EQ(desktop_relay_transfer_queue_logical_key(relay_row(
                  DesktopTransferQueueDirection::receive, " ", R"({"output_path":"/a/b/../c/"})")),
        "receive-output:/a/c");
    EXPECT_EQ(desktop_relay_transfer_queue_logical_key(
                  relay_row(DesktopTransferQueueDirection::receive, "", R"({"output_path":"  "})")),
        "");
    // The receive-output rule is for receives only.
    EXPECT_EQ(desktop_relay_transfer_queue_logical_key(
                  relay_row(DesktopTransferQueueDirection::send, "", R"({"output_path":"/a/b"})")),
        "");
    DesktopTransferQueueRecord vault_row;
    vault_row.resume_id = "ABC";
    EXPECT_EQ(desktop_relay_transfer_queue_logical_key(vault_row), "");
    // Repeated separators and "." segments clean away; malformed payload gives no key.
    EXPECT_EQ(desktop_relay_transfer_queue_receive_output_key(relay_row(
                  DesktopTransferQueueDirection::receive, "", R"({"output_path":"/d//./x"})")),
        "receive-output:/d/x");
    EXPECT_EQ(desktop_relay_transfer_queue_receive_output_key(
                  relay_row(DesktopTransferQueueDirection::receive, "", "{not json")),
        "");
}

TEST(DesktopTransferQueueRecord, SemanticEqualityIgnoresOnlyUpdatedAt)
{
    DesktopTransferQueueRecord a;
    a.queue_id = "q";
    DesktopTransferQueueRecord b = a;
    b.updated_at = 99;
    EXPECT_TRUE(desktop_transfer_queue_record_semantically_equal(a, b));
    b.activity_cleared = true;
    EXPECT_FALSE(desktop_transfer_queue_record_semantically_equal(a, b));
    b = a;
    b.queue_id = "q ";
    EXPECT_FALSE(desktop_transfer_queue_record_semantically_equal(a, b));
}

TEST(DesktopTransferQueueRecord, SameAdmissionIgnoresStateAndProgress)
{
    DesktopTransferQueueRecord a;
    a.queue_id = "q";
    a.transfer_id = "t";
    a.secret_ref = "s";
    DesktopTransferQueueRecord b = a;
    b.state = DesktopTransferQueueState::failed;
    b.resume_id = "r";
    b.payload_json = "{}";
    b.retry_count = 3;
    EXPECT_TRUE(desktop_transfer_queue_records_same_admission(a, b));
    b.batch_id = "other";
    EXPECT_FALSE(desktop_transfer_queue_records_same_admission(a, b));
}

TEST(DesktopTransferQueueRecord, VaultFolderAdmissionFailure)
{
    DesktopTransferQueueRecord vault;
    vault.queue_id = " vault:admission:x";
    EXPECT_TRUE(desktop_transfer_queue_is_vault_folder_admission_failure(vault));

    DesktopTransferQueueRecord relay = vault;
    relay.product = DesktopTransferQueueProduct::relay;
    EXPECT_FALSE(desktop_transfer_queue_is_vault_folder_admission_failure(relay));

    DesktopTransferQueueRecord by_kind;
    by_kind.queue_id = "vault:1";
    by_kind.payload_json = R"({"kind":"vault_folder_admission_failure"})";
    EXPECT_TRUE(desktop_transfer_queue_is_vault_folder_admission_failure(by_kind));
    by_kind.payload_json = R"({"kind":"vault_folder_admission_failure")";
    EXPECT_FALSE(desktop_transfer_queue_is_vault_folder_admission_failure(by_kind));
}

TEST(DesktopTransferQueueRecord, VaultPendingWork)
{
    DesktopTransferQueueRecord held;
    held.user_paused = true;
    EXPECT_FALSE(desktop_vault_transfer_queue_has_pending_work({ held }));

    DesktopTransferQueueRecord running;
    running.state = DesktopTransferQueueState::running;
    DesktopTransferQueueRecord relay_queued;
    relay_queued.product = DesktopTransferQueueProduct::relay;
    EXPECT_FALSE(desktop_vault_transfer_queue_has_pending_work({ held, running, relay_queued }));

    DesktopTransferQueueRecord retrying;
    retrying.state = DesktopTransferQueueState::retrying;
    EXPECT_TRUE(desktop_vault_transfer_queue_has_pending_work({ held, retrying }));
}

// --- safe JSON ---

QJsonObject safe(const DesktopTransferQueueRecord &record)
{
    return desktop_transfer_queue_record_to_safe_json(record);
}

TEST(DesktopTransferQueueSafeJson, NeverCarriesSecretOrPayloadAndWritesTimesAsText)
{
    DesktopTransferQueueRecord record;
    record.queue_id = "vault:1";
    record.secret_ref = "vf_vault_upload_token:abc";
    record.payload_json = R"({"kind":"vault_upload","secret":"x"})";
    record.retry_count = 2;
    record.created_at = 1700000000;
    const QJsonObject json = safe(record);

    const QString text = QString::fromUtf8(QJsonDocument(json).toJson());
    EXPECT_FALSE(text.contains("vf_vault_upload_token"));
    EXPECT_FALSE(json.contains("secret_ref"));
    EXPECT_FALSE(json.contains("payload_json"));
    EXPECT_EQ(json.value("next_attempt_at").toString(), "0");
    EXPECT_EQ(json.value("created_at").toString(), "1700000000");
    EXPECT_TRUE(json.value("updated_at").isString());
    EXPECT_TRUE(json.value("completed_at").isString());
    EXPECT_TRUE(json.value("retry_count").isDouble());
    EXPECT_EQ(json.value("retry_count").toInt(), 2);
    EXPECT_EQ(json.value("product").toString(), "vault");
    EXPECT_EQ(json.value("direction").toString(), "upload");
    EXPECT_EQ(json.size(), 17);
    // Vault rows carry none of the relay-only members.
    EXPECT_FALSE(json.contains("transport_mode"));
    EXPECT_FALSE(json.contains("cloud_aggregate"));
    EXPECT_FALSE(json.contains("batch_planned_bytes"));
}

TEST(DesktopTransferQueueSafeJson, VaultDirectoryDownloadPlannedBytes)
{
    DesktopTransferQueueRecord record;
    const struct
    {
        const char *payload;
        const char *expected;
    } cases[] = {
        { R"({"kind":"vault_directory_download","planned_bytes":1099511627776})", "1099511627776" },
        { R"({"kind":"vault_directory_download","planned_bytes":"42"})", "42" },
        { R"({"kind":"vault_directory_download","planned_bytes":true})", "0" },
        { R"({"kind":"vault_directory_download"})", "0" },
    };
    for (const auto &c : cases) {
        record.payload_json = QString::fromUtf8(c.payload);
        EXPECT_EQ(safe(record).value("batch_planned_bytes").toString(), c.expected) << c.payload;
    }
    record.payload_json = R"({"kind":"Vault_directory_download","planned_bytes":5})";
    EXPECT_FALSE(safe(record).contains("batch_planned_bytes"));
}

TEST(DesktopTransferQueueSafeJson, RelayDerivedMembers)
{
    const struct
    {
        const char *payload;
        const char *transport_mode;
        bool cloud_aggregate;
        bool history_only;
    } cases[] = {
        { "", "live", false, false },
        { "not json", "live", false, false },
        { R"({"cloud_recipient_parent":true,"transport_mode":"live"})", "cloud_backed", true,
            false },
        { R"({"cloud_parent_draft":true})", "cloud_backed", true, false },
        { R"({"transport_mode":7})", "live", false, false },
        { R"({"transport_mode":""})", "", false, false },
        { R"({"transport_mode":"cloud_backed"})", "cloud_backed", false, false },
        { R"({"history_only":true})", "live", false, true },
        { R"({"history_only":"yes"})", "live", false, false },
    };
    for (const auto &c : cases) {
        DesktopTransferQueueRecord record
            = relay_row(DesktopTransferQueueDirection::send, "", QString::fromUtf8(c.payload));
        const QJsonObject json = safe(record);
        EXPECT_EQ(json.value("transport_mode").toString(), c.transport_mode) << c.payload;
        EXPECT_EQ(json.value("cloud_aggregate").toBool(), c.cloud_aggregate) << c.payload;
        EXPECT_EQ(json.value("history_only").toBool(), c.history_only) << c.payload;
        EXPECT_FALSE(json.contains("cloud_parent_transfer_id")) << c.payload;
    }
}

TEST(DesktopTransferQueueSafeJson, CloudParentTransferIdPassesThroughWhateverItsType)
{
    DesktopTransferQueueRecord record = relay_row(
        DesktopTransferQueueDirection::send, "", R"({"cloud_parent_transfer_id":null})");
    QJsonObject json = safe(record);
    ASSERT_TRUE(json.contains("cloud_parent_transfer_id"));
    EXPECT_TRUE(json.value("cloud_parent_transfer_id").isNull());

    record.payload_json = R"({"cloud_parent_transfer_id":{"a":1}})";
    EXPECT_EQ(safe(record).value("cloud_parent_transfer_id").toObject().value("a").toInt(), 1);
}

TEST(DesktopTransferQueueSafeJson, ListKeepsOrderAndEveryRecord)
{
    EXPECT_TRUE(desktop_transfer_queue_records_to_safe_json({}).isEmpty());
    DesktopTransferQueueRecord a;
    a.queue_id = "a";
    DesktopTransferQueueRecord b;
    b.queue_id = "b";
    const QJsonArray array = desktop_transfer_queue_records_to_safe_json({ b, a, b });
    ASSERT_EQ(array.size(), 3);
    EXPECT_EQ(array.at(0).toObject().value("queue_id").toString(), "b");
    EXPECT_EQ(array.at(1).toObject().value("queue_id").toString(), "a");
}

} // namespace desktop_transfer_queue_record_test
} // namespace vorlen::desktop
