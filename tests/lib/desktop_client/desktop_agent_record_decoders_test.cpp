/*
 * Checks how JSON sent by the agent is read back into session and transfer queue records. The
 * lowest layer is a set of number and text readers, tested with tables that give input beside
 * expected output. On top of them, the session decoder returns nothing when the object holds too
 * little, and the queue decoder is tested both on hand-written JSON and on a round trip through
 * the agent's own writer. The round trip also shows which fields are held back on the way out.
 */
#include "desktop_client/agent_record_json_readers.h"
#include "desktop_client/desktop_agent_record_decoders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace vorlen::desktop {
namespace {

// Malformed text yields an empty object instead of an error, so a typo in a test's JSON looks the
// same as an object without keys.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

TEST(AgentJsonReaders, ThreeSixtyFourBitRulesDiffer)
{
    struct Case
    {
        const char *json;
        std::int64_t rounded;
        std::int64_t relay;
        std::int64_t vault;
    };
    // -1 is the fallback passed in, so it marks input the reader refused. Text is trimmed and must
    // then be a whole decimal number: " 42\t" works, "1e3", "0x10" and "17x" do not. Fractions
    // separate the readers: -2.5 becomes -3 when rounded, halves going away from zero, and -2 when
    // cut off. The unquoted maximum passes only if it stays an integer on the way, since a double
    // would round it up to 2^63.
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
        // For the row without the key this is an undefined value, which must lead to the fallback
        // just as null does.
        const QJsonValue v = obj(c.json).value(QStringLiteral("v"));
        EXPECT_EQ(agent_json::i64_rounded(v, -1), c.rounded) << c.json;
        EXPECT_EQ(agent_json::i64_relay_truncated(v, -1), c.relay) << c.json;
        EXPECT_EQ(agent_json::i64_vault_strict(v, -1), c.vault) << c.json;
    }
}

TEST(AgentJsonReaders, AuthorizationGeneration)
{
    for (const char *good : {"1", "42", "9223372036854775807"})
        EXPECT_TRUE(agent_json::valid_authorization_generation(QString::fromLatin1(good)));
    // Only the plain decimal form of 1 up to 2^63 - 1 passes: no sign, space or leading zero. The
    // 20-digit value would fit an unsigned 64-bit number, so it catches a check made with the
    // wrong signedness.
    for (const char *bad : {"", "0", "01", " 1", "+1", "-1", "9223372036854775808",
                            "12345678901234567890", "1a"})
        EXPECT_FALSE(agent_json::valid_authorization_generation(QString::fromLatin1(bad))) << bad;
}

TEST(ActiveSessionDecoder, ReadsWhatTheAgentWritesAndJudgesEmptiness)
{
    // Verticals are trimmed and put in upper case, while the account id is trimmed but keeps its
    // case. Times may be numbers or text, and 7.6 becoming 8 shows that the rounding reader is
    // used.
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
    EXPECT_TRUE(session->secure_store_key.isEmpty());

    EXPECT_FALSE(desktop_active_session_from_safe_json(QJsonObject()));
    // A current vertical alone does not make a session, whereas an app URL alone does.
    EXPECT_FALSE(desktop_active_session_from_safe_json(obj(R"({"current_vertical": "EU"})")));
    const auto url_only =
        desktop_active_session_from_safe_json(obj(R"({"app_base_url": "https://a.test"})"));
    ASSERT_TRUE(url_only);
    // A missing remembered flag reads as true and a missing auth_stale as false, so the first
    // object had to state the opposite of both for its checks to mean anything.
    EXPECT_TRUE(url_only->remembered);
    EXPECT_FALSE(url_only->auth_stale);
}

// Gives the fields values that show up mistakes in the mapping: the three timestamps differ,
// next_attempt_at needs more than 32 bits, and two texts have outer spaces that must survive
// untrimmed.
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
    // Of these keys, cloud_parent_draft comes back as cloud_aggregate, the parent id and
    // history_only keep their names, and token must vanish. A transport_mode of cloud_backed is
    // added although it is not in this text.
    r.payload_json = QStringLiteral(
        R"({"cloud_parent_draft":true,"cloud_parent_transfer_id":"p-9","history_only":false,"token":"x"})");
    r.user_paused = true;
    r.retry_count = 3;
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
    // The reference to the secret is set in the row but must not appear in the safe form.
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

    // A row with little more than an id, a batch and a payload. Its kind and byte count must be
    // rebuilt on decoding, which depends on the vault-download: prefix of batch_id.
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
    struct Case
    {
        const char *json;
        DesktopTransferQueueProduct product;
        DesktopTransferQueueDirection direction;
        const char *payload;
    };
    using P = DesktopTransferQueueProduct;
    using D = DesktopTransferQueueDirection;
    // Product and direction ignore case and outer spaces, and anything missing or of the wrong
    // type falls back to vault and upload. transport_mode is stricter: "CLOUD_BACKED" counts as
    // absent and leaves the payload empty. A true history_only is enough to build a relay payload,
    // with the mode then set to live. The directory payload needs three things at once: the vault
    // product, the vault-download: prefix and a positive byte count, so -5, vault-batch:x and a
    // relay row each give none.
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
        // Compared as text, unlike in the round trip, so the expected strings must be compact and
        // have their keys in sorted order, as QJsonObject writes them.
        EXPECT_EQ(r->payload_json, QString::fromLatin1(c.payload)) << c.json;
    }
    // The retry count accepts only a JSON number; the text "3" reads as 0, although byte counts
    // and times may come as text.
    EXPECT_EQ(desktop_transfer_queue_record_from_safe_json(obj(R"({"queue_id":"q","retry_count":"3"})"))
                  ->retry_count,
              0);
}

TEST(TransferQueueDecoder, ListSkipsRowsWithoutIdKeepingOrder)
{
    // Seven entries, three survivors: the text, the number, the blank id and the empty object are
    // dropped without failing the list. The repeated "a" stays, so the decoder does not merge rows
    // by id.
    const QJsonArray array = QJsonDocument::fromJson(
        R"(["x", 4, {"queue_id":"a"}, {"queue_id":"  "}, {}, {"queue_id":"b"}, {"queue_id":"a"}])")
                                 .array();
    const auto records = desktop_transfer_queue_records_from_safe_json(array);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].queue_id, u"a");
    EXPECT_EQ(records[1].queue_id, u"b");
    EXPECT_EQ(records[2].queue_id, u"a");
}

} // namespace
} // namespace vorlen::desktop
