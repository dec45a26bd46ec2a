/*
 * Checks how JSON records from the agent become structs: active sessions, transfer queue rows and
 * vault sync conditions, along with the low-level integer readers. Queue rows and conditions are
 * written with the agent's own safe-form writer and then decoded, which ties both sides to the
 * same keys. Literal JSON covers what a writer would not produce, such as wrong types, blanks and
 * odd letter case. Single decoders answer with an optional, and the list decoders drop whatever
 * yields nothing while keeping order and duplicates.
 */
#include "desktop_client/transfers/agent_record_json_readers.h"
#include "desktop_client/transfers/desktop_agent_record_decoders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace vorlen::desktop {
namespace desktop_agent_record_decoders_test {

// A broken literal silently becomes an empty object here. That is harmless where a result is
// expected, but it could hide a typo where none is.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

TEST(AgentJsonReaders, ThreeSixtyFourBitRulesDiffer)
{
    // One input with the result expected from each of the three readers. The fallback passed in is
    // -1, and no row holds a genuine -1, so -1 in a column means the reader refused the value.
    struct Case
    {
        const char *json;
        std::int64_t rounded;
        std::int64_t relay;
        std::int64_t vault;
    };
    // Fractions are what separates the columns: 7.6 rounds to 8 but truncates to 7, and -2.5
    // rounds away from zero to -3 but truncates to -2. Strings must be plain decimal integers once
    // surrounding white space is gone, so "1e3" and "0x10" are refused. INT64_MAX must survive
    // exactly, both as a string and as a number, which a detour through double would not allow.
    const Case cases[] = {
        {R"({"v": 512})", 512, 512, 512},
        {R"({"v": "512"})", 512, 512, 512},
        {R"({"v": 7.6})", 8, 7, 7},
        {R"({"v": 2.5})", 3, 2, 2},
        {R"({"v": -2.5})", -3, -2, -2},
        {R"({"v": "17x"})", -1, -1, -1},
        {R"({"v": "1e3"})", -1, -1, -1},
        {R"({"v": " 42\t"})", 42, 42, 42},
        {R"({"v": "0x10"})", -1, -1, -1},
        {R"({"v": "9223372036854775807"})", INT64_MAX, INT64_MAX, INT64_MAX},
        {R"({"v": "9223372036854775808"})", -1, -1, -1},
        {R"({"v": 9223372036854775807})", INT64_MAX, INT64_MAX, INT64_MAX},
        {R"({"v": true})", -1, -1, -1},
        {R"({"v": null})", -1, -1, -1},
        {R"({})", -1, -1, -1},
    };
    for (const Case &c : cases) {
        const QJsonValue v = obj(c.json).value(QStringLiteral("v"));
        EXPECT_EQ(agent_json::i64_rounded(v, -1), c.rounded) << c.json;
        EXPECT_EQ(agent_json::i64_relay_truncated(v, -1), c.relay) << c.json;
        EXPECT_EQ(agent_json::i64_vault_strict(v, -1), c.vault) << c.json;
    }
}

TEST(AgentJsonReaders, AuthorizationGeneration)
{
    // The last value is the largest signed 64-bit integer, the upper end of the range.
    for (const char *good : {"1", "42", "9223372036854775807"})
        EXPECT_TRUE(agent_json::valid_authorization_generation(QString::fromLatin1(good)));
    // A generation has a single accepted spelling, so signs, spaces and leading zeros fail
    // although a lenient number parser might take them. The two long values overflow, the first of
    // them by just one.
    for (const char *bad : {"", "0", "01", " 1", "+1", "-1", "9223372036854775808",
                            "12345678901234567890", "1a"})
        EXPECT_FALSE(agent_json::valid_authorization_generation(QString::fromLatin1(bad))) << bad;
}

TEST(ActiveSessionDecoder, ReadsWhatTheAgentWritesAndJudgesEmptiness)
{
    // The three timestamps arrive as a number, a numeric string and a fraction. The fraction shows
    // that sessions use the rounding reader: 7.6 becomes 8. Vertical codes are trimmed and
    // upper-cased, while the account id is trimmed but keeps its letter case.
    const auto session = desktop_active_session_from_safe_json(obj(R"({
        "home_vertical": " eu ", "current_vertical": "us",
        "app_base_url": " https://app.example.test/ ", "api_base_url": "https://api.example.test",
        "global_account_guid": " AbC-1 ", "auth_stale": true, "remembered": false,
        "session_expires_at": 512, "last_validated_at": "512", "updated_at": 7.6})"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->home_vertical, u"EU");
    EXPECT_EQ(session->current_vertical, u"US");
    EXPECT_EQ(session->app_base_url, QUrl(QStringLiteral("https://app.example.test/")));
    EXPECT_EQ(session->api_base_url, QUrl(QStringLiteral("https://api.example.test")));
    EXPECT_EQ(session->global_account_guid, u"AbC-1");
    EXPECT_TRUE(session->auth_stale);
    EXPECT_FALSE(session->remembered);
    EXPECT_EQ(session->session_expires_at, 512);
    EXPECT_EQ(session->last_validated_at, 512);
    EXPECT_EQ(session->updated_at, 8);
    // The input has no such key, and the decoder must not fill the field from anything else.
    EXPECT_TRUE(session->secure_store_key.isEmpty());

    // A current vertical by itself does not make a session, but a single base URL does. The flags
    // missing from that small session take their defaults: remembered is true and auth_stale is
    // false.
    EXPECT_FALSE(desktop_active_session_from_safe_json(QJsonObject()));
    EXPECT_FALSE(desktop_active_session_from_safe_json(obj(R"({"current_vertical": "EU"})")));
    const auto url_only =
        desktop_active_session_from_safe_json(obj(R"({"app_base_url": "https://a.test"})"));
    ASSERT_TRUE(url_only);
    EXPECT_TRUE(url_only->remembered);
    EXPECT_FALSE(url_only->auth_stale);
}

// Builds a row whose fields are mostly set to telling values, so that one dropped in transit
// differs from its default. The spaces around workspace_id and safe_error_message show that the
// round trip does not trim them.
DesktopTransferQueueRecord relay_row()
{
    DesktopTransferQueueRecord r;
    r.queue_id = QStringLiteral("q-1");
    r.product = DesktopTransferQueueProduct::relay;
    r.direction = DesktopTransferQueueDirection::receive;
    r.state = DesktopTransferQueueState::paused;
    r.workspace_id = QStringLiteral(" ws ");
    r.transfer_id = QStringLiteral("t-1");
    r.resume_id = QStringLiteral("r-1");
    r.display_name = QStringLiteral("photo.jpg");
    r.batch_id = QStringLiteral("b-1");
    r.secret_ref = QStringLiteral("secret-item");
    // The payload mixes keys that shape the safe form with a token that must not leave. From
    // cloud_parent_draft the decoded payload gets cloud_aggregate true and the cloud_backed
    // transport mode, while the parent id and history_only come through with their values.
    r.payload_json = QStringLiteral(
        R"({"cloud_parent_draft":true,"cloud_parent_transfer_id":"p-9","history_only":false,"token":"x"})");
    r.user_paused = true;
    r.retry_count = 3;
    // This value needs more than 32 bits, so narrowing anywhere on the way would change it.
    r.next_attempt_at = 1700000000123;
    r.safe_error_message = QStringLiteral(" Try later ");
    r.created_at = 1;
    r.updated_at = 2;
    r.completed_at = 3;
    r.activity_cleared = true;
    return r;
}

TEST(TransferQueueDecoder, RoundTripsTheAgentsSafeForm)
{
    const DesktopTransferQueueRecord row = relay_row();
    const auto decoded =
        desktop_transfer_queue_record_from_safe_json(desktop_transfer_queue_record_to_safe_json(row));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->queue_id, row.queue_id);
    EXPECT_EQ(decoded->product, row.product);
    EXPECT_EQ(decoded->direction, row.direction);
    EXPECT_EQ(decoded->state, row.state);
    EXPECT_EQ(decoded->workspace_id, row.workspace_id);
    EXPECT_EQ(decoded->transfer_id, row.transfer_id);
    EXPECT_EQ(decoded->resume_id, row.resume_id);
    EXPECT_EQ(decoded->display_name, row.display_name);
    EXPECT_EQ(decoded->batch_id, row.batch_id);
    // The row had a secret reference. It is the one field in this run of checks that must not come
    // back.
    EXPECT_TRUE(decoded->secret_ref.isEmpty());
    EXPECT_EQ(decoded->user_paused, row.user_paused);
    EXPECT_EQ(decoded->retry_count, row.retry_count);
    EXPECT_EQ(decoded->next_attempt_at, row.next_attempt_at);
    EXPECT_EQ(decoded->safe_error_message, row.safe_error_message);
    EXPECT_EQ(decoded->created_at, row.created_at);
    EXPECT_EQ(decoded->updated_at, row.updated_at);
    EXPECT_EQ(decoded->completed_at, row.completed_at);
    EXPECT_EQ(decoded->activity_cleared, row.activity_cleared);
    // Only the derived keys come back; nothing else of the payload leaves the agent.
    EXPECT_EQ(desktop_transfer_queue_payload_object(decoded->payload_json),
              obj(R"({"transport_mode":"cloud_backed","cloud_aggregate":true,
                      "cloud_parent_transfer_id":"p-9","history_only":false})"));

    // A vault row takes another path: the prefix of its batch id marks a directory download, and
    // the planned size travels with it, so the decoder can rebuild the kind and the 512 bytes.
    DesktopTransferQueueRecord vault;
    vault.queue_id = QStringLiteral("v-1");
    vault.batch_id = QStringLiteral("vault-download:abc");
    vault.payload_json = QStringLiteral(R"({"kind":"vault_directory_download","planned_bytes":512})");
    const auto vault_decoded = desktop_transfer_queue_record_from_safe_json(
        desktop_transfer_queue_record_to_safe_json(vault));
    ASSERT_TRUE(vault_decoded);
    EXPECT_EQ(desktop_transfer_queue_payload_object(vault_decoded->payload_json),
              obj(R"({"kind":"vault_directory_download","planned_bytes":512})"));
}

TEST(TransferQueueDecoder, FieldRules)
{
    // Expected product, direction and payload text for one input. An empty payload means that the
    // decoder had nothing to derive one from.
    struct Case
    {
        const char *json;
        DesktopTransferQueueProduct product;
        DesktopTransferQueueDirection direction;
        const char *payload;
    };
    using P = DesktopTransferQueueProduct;
    using D = DesktopTransferQueueDirection;
    // Product and direction are trimmed and matched in any case, and fall back to vault and upload
    // when missing or of another type. The transport mode is matched exactly, so "CLOUD_BACKED"
    // yields no payload. A relay row with just history_only gets a payload with the live mode.
    // Planned bytes count for a vault row whose batch id starts with "vault-download:", and then
    // "512" is read as 512 while -5 is dropped.
    const Case cases[] = {
        {R"({"queue_id":"q","product":" RELAY "})", P::relay, D::upload, ""},
        {R"({"queue_id":"q","product":7,"direction":"UPLOAD"})", P::vault, D::upload, ""},
        {R"({"queue_id":"q","direction":" DownLoad "})", P::vault, D::download, ""},
        {R"({"queue_id":"q","product":"relay","transport_mode":"cloud_backed"})", P::relay,
         D::upload, R"({"cloud_aggregate":false,"history_only":false,"transport_mode":"cloud_backed"})"},
        {R"({"queue_id":"q","product":"relay","transport_mode":"CLOUD_BACKED"})", P::relay,
         D::upload, ""},
        {R"({"queue_id":"q","product":"relay","history_only":true})", P::relay, D::upload,
         R"({"cloud_aggregate":false,"history_only":true,"transport_mode":"live"})"},
        {R"({"queue_id":"q","batch_id":"vault-download:x","batch_planned_bytes":"512"})", P::vault,
         D::upload, R"({"kind":"vault_directory_download","planned_bytes":512})"},
        {R"({"queue_id":"q","batch_id":"vault-download:x","batch_planned_bytes":-5})", P::vault,
         D::upload, ""},
        {R"({"queue_id":"q","batch_id":"vault-batch:x","batch_planned_bytes":"5"})", P::vault,
         D::upload, ""},
        {R"({"queue_id":"q","product":"relay","batch_id":"vault-download:x","batch_planned_bytes":"5"})",
         P::relay, D::upload, ""},
    };
    for (const Case &c : cases) {
        const auto r = desktop_transfer_queue_record_from_safe_json(obj(c.json));
        ASSERT_TRUE(r) << c.json;
        EXPECT_EQ(r->product, c.product) << c.json;
        EXPECT_EQ(r->direction, c.direction) << c.json;
        // The payload is compared as text. QJsonObject keeps its keys sorted, so the expected
        // strings list them alphabetically and without spaces.
        EXPECT_EQ(r->payload_json, QString::fromLatin1(c.payload)) << c.json;
    }
    // The retry count must be a JSON number: "3" leaves it at 0, unlike the planned bytes above,
    // which may be a string.
    EXPECT_EQ(desktop_transfer_queue_record_from_safe_json(obj(R"({"queue_id":"q","retry_count":"3"})"))
                  ->retry_count,
              0);
}

TEST(TransferQueueDecoder, ListSkipsRowsWithoutIdKeepingOrder)
{
    // Rows need a queue id that is not blank. The second "a" stays, because decoding does not
    // merge duplicates.
    const QJsonArray array = QJsonDocument::fromJson(
        R"(["x", 4, {"queue_id":"a"}, {"queue_id":"  "}, {}, {"queue_id":"b"}, {"queue_id":"a"}])")
                                 .array();
    const auto records = desktop_transfer_queue_records_from_safe_json(array);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].queue_id, u"a");
    EXPECT_EQ(records[1].queue_id, u"b");
    EXPECT_EQ(records[2].queue_id, u"a");
}

// Builds a condition with all compared fields set. The path, display name and message carry outer
// spaces that must survive, and the reason keeps its capitals.
DesktopVaultSyncCondition full_condition()
{
    DesktopVaultSyncCondition c;
    c.condition_id = QStringLiteral("c-1");
    c.sync_root_id = QStringLiteral("root-1");
    c.workspace_id = QStringLiteral("ws-1");
    c.vault_id = QStringLiteral("vault-1");
    c.severity = QStringLiteral("warning");
    c.category = QStringLiteral("upload");
    c.reason = QStringLiteral("FileLocked");
    c.relative_path = QStringLiteral("Docs/a.txt");
    c.local_relative_path = QStringLiteral("docs/a.txt");
    c.local_path = QStringLiteral(" /home/u/Vault/docs/a.txt ");
    c.display_name = QStringLiteral(" a.txt ");
    c.message = QStringLiteral("  Another program holds the file.  ");
    c.queue_id = QStringLiteral("q-7");
    c.transfer_id = QStringLiteral("t-7");
    c.object_fingerprint = QStringLiteral("fp-7");
    c.created_at = 1700000000123;
    // A double cannot hold INT64_MAX exactly, so this catches a timestamp sent through floating
    // point. The negative value below shows that the sign is kept as well.
    c.updated_at = INT64_MAX;
    c.resolved_at = -42;
    return c;
}

// Compares field by field so that a failure names the field that differs. A field added to the
// struct needs a line here, or the round trip will not cover it.
void expect_same_condition(const DesktopVaultSyncCondition &a, const DesktopVaultSyncCondition &b)
{
    EXPECT_EQ(a.condition_id, b.condition_id);
    EXPECT_EQ(a.sync_root_id, b.sync_root_id);
    EXPECT_EQ(a.workspace_id, b.workspace_id);
    EXPECT_EQ(a.vault_id, b.vault_id);
    EXPECT_EQ(a.severity, b.severity);
    EXPECT_EQ(a.category, b.category);
    EXPECT_EQ(a.reason, b.reason);
    EXPECT_EQ(a.relative_path, b.relative_path);
    EXPECT_EQ(a.local_relative_path, b.local_relative_path);
    EXPECT_EQ(a.local_path, b.local_path);
    EXPECT_EQ(a.display_name, b.display_name);
    EXPECT_EQ(a.message, b.message);
    EXPECT_EQ(a.queue_id, b.queue_id);
    EXPECT_EQ(a.transfer_id, b.transfer_id);
    EXPECT_EQ(a.object_fingerprint, b.object_fingerprint);
    EXPECT_EQ(a.created_at, b.created_at);
    EXPECT_EQ(a.updated_at, b.updated_at);
    EXPECT_EQ(a.resolved_at, b.resolved_at);
}

TEST(VaultSyncConditionDecoder, RoundTripsTheAgentsSafeForm)
{
    const DesktopVaultSyncCondition condition = full_condition();
    const auto decoded = desktop_vault_sync_condition_from_safe_json(
        desktop_vault_sync_condition_to_safe_json(condition));
    ASSERT_TRUE(decoded);
    expect_same_condition(*decoded, condition);

    // The store computes the id of a condition written without one; the window agrees.
    DesktopVaultSyncCondition unnamed = condition;
    unnamed.condition_id.clear();
    const auto computed = desktop_vault_sync_condition_from_safe_json(
        desktop_vault_sync_condition_to_safe_json(unnamed));
    ASSERT_TRUE(computed);
    // The expected id comes from the condition that still has its own id "c-1", while the decoded
    // one had none. They can agree only if the computed id does not depend on condition_id.
    EXPECT_EQ(computed->condition_id, desktop_vault_sync_condition_id(condition));
    EXPECT_EQ(computed->condition_id.size(), 64);
}

TEST(VaultSyncConditionDecoder, NormalisesAndJudgesOutsideInput)
{
    // One outside input with the result expected from it. Where yields is false the last two
    // columns are not looked at, because there is no record to compare them with.
    struct Case
    {
        const char *name;
        const char *json;
        bool yields;
        const char *severity;
        std::int64_t created_at;
    };
    // A root, a severity and a category are required, and a blank or a value of another type
    // counts as missing. A missing id is no obstacle, since one is computed. Severity is not held
    // to a fixed list, so "odd" stays. An unreadable timestamp becomes 0 and does not void the
    // record, while 7.6 rounds to 8.
    const Case cases[] = {
        {"capital severity and category are lower-cased",
         R"({"condition_id":"c","sync_root_id":"r","severity":" FAILURE ","category":"Upload",
             "created_at":"17"})", true, "failure", 17},
        {"unknown severity stays", R"({"condition_id":"c","sync_root_id":"r","severity":"odd",
             "category":"x","created_at":7.6})", true, "odd", 8},
        {"no id is computed", R"({"sync_root_id":"r","severity":"warning","category":"x"})",
         true, "warning", 0},
        {"timestamp with letters", R"({"condition_id":"c","sync_root_id":"r","severity":"s",
             "category":"x","created_at":"17x"})", true, "s", 0},
        {"timestamp of another type", R"({"condition_id":"c","sync_root_id":"r","severity":"s",
             "category":"x","created_at":[1]})", true, "s", 0},
        {"no category with an id", R"({"condition_id":"c","sync_root_id":"r","severity":"s"})",
         false, "", 0},
        {"no category without an id", R"({"sync_root_id":"r","severity":"s"})", false, "", 0},
        {"blank root", R"({"condition_id":"c","sync_root_id":"  ","severity":"s","category":"x"})",
         false, "", 0},
        {"root of another type", R"({"condition_id":"c","sync_root_id":5,"severity":"s",
             "category":"x"})", false, "", 0},
        {"blank severity", R"({"condition_id":"c","sync_root_id":"r","severity":" \t",
             "category":"x"})", false, "", 0},
        {"empty object", "{}", false, "", 0},
    };
    for (const Case &c : cases) {
        // Parsed here without the obj helper, so that a malformed literal fails the assertion.
        // Through the helper it would become an empty object, and a row that expects no result
        // would pass for the wrong reason.
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray(c.json));
        ASSERT_TRUE(document.isObject()) << c.name;
        const auto decoded = desktop_vault_sync_condition_from_safe_json(document.object());
        // This has to come before the field checks: it stops the test when a result is missing
        // unexpectedly, so the skip below applies just to rows that should yield nothing.
        ASSERT_EQ(decoded.has_value(), c.yields) << c.name;
        if (!decoded)
            continue;
        EXPECT_EQ(decoded->severity, QString::fromLatin1(c.severity)) << c.name;
        EXPECT_EQ(decoded->created_at, c.created_at) << c.name;
        EXPECT_FALSE(decoded->condition_id.isEmpty()) << c.name;
    }

    // Identifiers and codes are trimmed, but text for people and local paths are kept as they are,
    // since spaces may belong to a file name.
    const auto kept = desktop_vault_sync_condition_from_safe_json(obj(R"({"condition_id":" c ",
        "sync_root_id":"r","severity":"s","category":"x","reason":" Locked ","message":"  m  ",
        "local_path":" /p "})"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->condition_id, u"c");
    EXPECT_EQ(kept->reason, u"Locked");
    EXPECT_EQ(kept->message, u"  m  ");
    EXPECT_EQ(kept->local_path, u" /p ");
}

TEST(VaultSyncConditionDecoder, ListSkipsWhatYieldsNothingKeepingOrder)
{
    // The object "z" has an id but no category, so it is dropped like the three values that are
    // not objects. The repeated "a" is kept in its place.
    const QJsonArray array = QJsonDocument::fromJson(R"(["x", 4, null,
        {"condition_id":"a","sync_root_id":"r","severity":"s","category":"c"},
        {"condition_id":"z","sync_root_id":"r","severity":"s"},
        {"condition_id":"b","sync_root_id":"r","severity":"s","category":"c"},
        {"condition_id":"a","sync_root_id":"r","severity":"s","category":"c"}])")
                                 .array();
    const auto conditions = desktop_vault_sync_conditions_from_safe_json(array);
    ASSERT_EQ(conditions.size(), 3u);
    EXPECT_EQ(conditions[0].condition_id, u"a");
    EXPECT_EQ(conditions[1].condition_id, u"b");
    EXPECT_EQ(conditions[2].condition_id, u"a");
    EXPECT_TRUE(desktop_vault_sync_conditions_from_safe_json(QJsonArray()).empty());
}

} // namespace desktop_agent_record_decoders_test
} // namespace vorlen::desktop
