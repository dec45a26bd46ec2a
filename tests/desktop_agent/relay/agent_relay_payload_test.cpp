/*
 * Checks the relay payload helpers, the static predicates of the relay worker service and the
 * cloud queue adapter, and the admission mode check as plain calls on values, with no running
 * service or store. Some tests walk arrays of a JSON vector file, where a null expected value
 * marks an input that must be refused. The others use tables written in place or payloads from
 * bundle_payload. The tests share no mutable state: records are built inside each test, and random
 * keys are generated where they are used.
 */
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;

// The macro has to expand to a string literal, because QStringLiteral works at compile time. An
// unreadable file or broken JSON gives an empty object, which the size checks in the callers then
// turn into a failure.
QJsonObject vectors()
{
    QFile file(QStringLiteral(VF_RELAY_PAYLOAD_VECTORS));
    // EXPECT is needed here, since the ASSERT macros return without a value and do not compile in
    // a function that returns one.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Text that is malformed or not an object parses to an empty object, so a typo in a literal shows
// up as {} and not as a parse error.
QJsonObject object_of(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The bundle has a safe state but no children. The extra "kept" key lets a test see whether a
// rewrite of the payload preserves keys it does not know.
QJsonObject bundle_payload(const QString &direction, const QString &bundle_id)
{
    relay::RelayBundleSafeState state;
    state.schema_version = 2;
    state.bundle_id = bundle_id;
    state.direction = relay::relay_transfer_direction_from_string(direction);
    QJsonObject payload;
    payload.insert(QStringLiteral("bundle"), true);
    payload.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(state));
    payload.insert(QStringLiteral("kept"), QStringLiteral("unknown keys survive"));
    return payload;
}

// A well-formed UUID. The sealing test shows that a bundle id such as "nope" is refused, so this
// value cannot be swapped for arbitrary text.
const QString kBundleId = QStringLiteral("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");

TEST(AgentRelayPayload, ReadsOnlyObjectsAndWritesEmptyAsEmpty)
{
    struct Case { const char *text; const char *expected; };
    // Blank text, an array, a truncated object and a bare string all read as {}, so callers get no
    // error for damaged input. White space around a real object is accepted.
    const Case cases[] = {
        {"", "{}"},
        {"   \n ", "{}"},
        {"[1,2]", "{}"},
        {"{\"a\":", "{}"},
        {"\"text\"", "{}"},
        {"\n {\"a\":1} \r\n", "{\"a\":1}"},
        {"{\"b\":{\"c\":[true]}}", "{\"b\":{\"c\":[true]}}"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(json_object_from_compact(QString::fromUtf8(c.text)), object_of(c.expected)) << c.text;

    // The empty object is written as empty text and not as "{}". Reading that text gives {} again,
    // so the round trip holds.
    EXPECT_EQ(compact_json(QJsonObject()), QString());
    // QJsonObject keeps its keys sorted, so input in the order b, a comes out as a, b. The blank
    // inside the string value is data and stays.
    EXPECT_EQ(compact_json(object_of("{\"b\":1,\"a\":\"x y\"}")), QStringLiteral("{\"a\":\"x y\",\"b\":1}"));
}

TEST(AgentRelayPayload, KeyTextsMatchTheFixedVectors)
{
    const QJsonArray cases = vectors().value(QStringLiteral("key_texts")).toArray();
    // The lower bound keeps the loop from passing with nothing to check when the vector file fails
    // to load or loses its array.
    ASSERT_GE(cases.size(), 10);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const QString text = c.value(QStringLiteral("text")).toString();
        const auto key = bundle_local_state_key_from_text(text);
        // A null key means the text must not decode, so there is nothing to compare and the case
        // ends here.
        if (c.value(QStringLiteral("key")).isNull()) {
            EXPECT_FALSE(key) << c.value(QStringLiteral("name")).toString().toStdString();
            continue;
        }
        // The expected key is stored as hex. An accepted text is checked both ways: it decodes to
        // the key, and the key encodes to exactly this text again.
        const QByteArray expected = QByteArray::fromHex(c.value(QStringLiteral("key")).toString().toLatin1());
        ASSERT_TRUE(key) << text.toStdString();
        EXPECT_EQ(*key, expected);
        EXPECT_EQ(bundle_local_state_key_text(expected), text);
    }
    // One byte below and one byte above the key length of 32 both give empty text, not a shorter
    // or longer encoding.
    EXPECT_EQ(bundle_local_state_key_text(QByteArray(31, 'k')), QString());
    EXPECT_EQ(bundle_local_state_key_text(QByteArray(33, 'k')), QString());
    for (int i = 0; i < 64; ++i) {
        // Random keys cover byte values the vectors may not have. 32 bytes are 256 bits, and at
        // six bits a character that takes 43 characters without padding.
        const QByteArray key = relay::relay_bundle_generate_local_state_key();
        const QString text = bundle_local_state_key_text(key);
        EXPECT_EQ(text.size(), 43);
        EXPECT_EQ(bundle_local_state_key_from_text(text), key);
    }
}

TEST(AgentRelayPayload, OpensOnlyTheSealedStatesOfTheFixedVectors)
{
    const QJsonArray cases = vectors().value(QStringLiteral("payloads")).toArray();
    ASSERT_GE(cases.size(), 15);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        DesktopTransferQueueRecord record;
        // The queue id is the same for every vector, so the outcome can differ only through the
        // payload and the key text.
        record.queue_id = QStringLiteral("relay:q");
        record.payload_json = c.value(QStringLiteral("payload_json")).toString();
        const auto opened = bundle_local_state_from_record(record, c.value(QStringLiteral("key_text")).toString());
        const QString name = c.value(QStringLiteral("name")).toString();
        if (c.value(QStringLiteral("local_state")).isNull()) {
            EXPECT_FALSE(opened) << name.toStdString();
        } else {
            // ASSERT is needed before the dereference: reading an empty optional on the next line
            // would be undefined behaviour.
            ASSERT_TRUE(opened) << name.toStdString();
            EXPECT_EQ(*opened, c.value(QStringLiteral("local_state")).toObject()) << name.toStdString();
        }
    }
}

TEST(AgentRelayPayload, SealsIntoThePayloadAndKeepsOtherKeys)
{
    const QByteArray key = relay::relay_bundle_generate_local_state_key();
    const QString key_text = bundle_local_state_key_text(key);
    const QJsonObject local = object_of("{\"job_key\":\"abc\",\"sources\":[]}");

    DesktopTransferQueueRecord record;
    record.payload_json = compact_json(bundle_payload(QStringLiteral("send"), kBundleId));
    // The call rewrites payload_json in place, so the payload is parsed again below to look at the
    // result.
    ASSERT_TRUE(store_bundle_local_state(&record, key, local));
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    EXPECT_EQ(payload.value(QStringLiteral("kept")).toString(), QStringLiteral("unknown keys survive"));
    const QString sealed = payload.value(QStringLiteral("bundle_local_state_ciphertext")).toString();
    // The ciphertext is carried without padding characters, and the key that opens it must not
    // appear anywhere in the same payload.
    EXPECT_FALSE(sealed.contains(QLatin1Char('=')));
    EXPECT_FALSE(record.payload_json.contains(key_text));
    EXPECT_EQ(bundle_local_state_from_record(record, key_text), local);

    // Sealed for a send, it does not open once the safe state says receive.
    DesktopTransferQueueRecord turned = record;
    // The ciphertext, key and bundle id stay the same and only the direction changes, so the
    // refusal shows that the seal is bound to the direction.
    QJsonObject turned_payload = bundle_payload(QStringLiteral("receive"), kBundleId);
    turned_payload.insert(QStringLiteral("bundle_local_state_ciphertext"), sealed);
    turned.payload_json = compact_json(turned_payload);
    EXPECT_FALSE(bundle_local_state_from_record(turned, key_text));

    // Every refusal leaves the record as it was.
    struct Case { const char *name; QString payload; QByteArray key; };
    // One input is spoiled per row: the safe state, the JSON, the bundle id, or the key, which
    // left(31) makes one byte too short.
    const Case refused[] = {
        {"no safe state", QStringLiteral("{\"bundle\":true}"), key},
        {"damaged payload", QStringLiteral("{\"bundle\":"), key},
        {"bad bundle id", compact_json(bundle_payload(QStringLiteral("send"), QStringLiteral("nope"))), key},
        {"short key", compact_json(bundle_payload(QStringLiteral("send"), kBundleId)), key.left(31)},
    };
    for (const Case &c : refused) {
        DesktopTransferQueueRecord untouched;
        untouched.payload_json = c.payload;
        EXPECT_FALSE(store_bundle_local_state(&untouched, c.key, local)) << c.name;
        EXPECT_EQ(untouched.payload_json, c.payload) << c.name;
    }
    EXPECT_FALSE(store_bundle_local_state(nullptr, key, local));
}

TEST(AgentRelayPayload, ReservationIdsMatchTheFixedVectors)
{
    const QJsonArray cases = vectors().value(QStringLiteral("reservation_ids")).toArray();
    ASSERT_GE(cases.size(), 8);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        DesktopTransferQueueRecord record;
        record.queue_id = c.value(QStringLiteral("queue_id")).toString();
        record.payload_json = c.value(QStringLiteral("payload_json")).toString();
        // The record text is streamed on failure, because queue id and payload together identify
        // the vector.
        EXPECT_EQ(dero_zaru_reservation_id(record), c.value(QStringLiteral("expected")).toString())
            << record.queue_id.toStdString() << " " << record.payload_json.toStdString();
    }
}

TEST(AgentRelayPayload, DecimalDeroZaruIds)
{
    struct Case { const char *text; bool decimal; };
    // Blanks around the number are ignored, while zero, a leading zero, a sign, a fraction and
    // inner blanks are refused. The last entry is the Arabic-Indic digit one: QChar::isDigit would
    // accept it, so the check must be for 0 to 9.
    const Case cases[] = {{"7", true}, {" 1234 ", true}, {"90", true}, {"0", false}, {"012", false},
        {"-5", false}, {"1.5", false}, {"", false}, {"12a", false}, {"1 2", false}, {"\u0661", false}};
    for (const Case &c : cases)
        EXPECT_EQ(is_decimal_dero_zaru_id(QString::fromUtf8(c.text)), c.decimal) << c.text;
}

TEST(AgentRelayPayload, StartupIdentityAndBundleParents)
{
    QJsonObject bundle = bundle_payload(QStringLiteral("send"), kBundleId);
    QJsonObject other_parent = bundle;
    other_parent.insert(QStringLiteral("bundle_parent_transfer_id"), QStringLiteral("someone-else"));
    QJsonObject same_parent = bundle;
    // The leading blank checks that the parent id is trimmed before it is compared with the
    // bundle's own id.
    same_parent.insert(QStringLiteral("bundle_parent_transfer_id"), QString(QStringLiteral(" ") + kBundleId));

    struct Case { const char *name; QString payload; QString expected; };
    // The stored transfer id is "t-1" throughout, so the result shows its source: a bundle takes
    // the id from its safe state, the two cloud parents keep the stored one, and other rows come
    // back with none.
    const Case cases[] = {
        {"plain send", QStringLiteral("{\"file\":{}}"), QString()},
        {"damaged payload", QStringLiteral("{\"bundle\":tr"), QString()},
        {"bundle", compact_json(bundle), kBundleId},
        {"bundle naming its own parent", compact_json(same_parent), kBundleId},
        {"bundle naming another parent", compact_json(other_parent), QString()},
        {"bundle without safe state", QStringLiteral("{\"bundle\":true}"), QString()},
        {"cloud sender parent", QStringLiteral("{\"bundle\":true,\"cloud_parent_draft\":true}"), QStringLiteral("t-1")},
        {"cloud recipient parent", QStringLiteral("{\"cloud_recipient_parent\":true}"), QStringLiteral("t-1")},
    };
    for (const Case &c : cases) {
        DesktopTransferQueueRecord record;
        record.queue_id = QStringLiteral("relay:q");
        record.transfer_id = QStringLiteral("t-1");
        record.payload_json = c.payload;
        record.display_name = QStringLiteral("kept");
        const DesktopTransferQueueRecord restored = AgentRelayWorkerService::restore_relay_startup_identity(record);
        EXPECT_EQ(restored.transfer_id, c.expected) << c.name;
        EXPECT_EQ(restored.payload_json, record.payload_json) << c.name;
        EXPECT_EQ(restored.display_name, record.display_name) << c.name;
    }

    DesktopTransferQueueRecord record;
    record.payload_json = compact_json(bundle);
    // The first call has the payload's bundle id in both arguments. Changing the last one to "x"
    // is enough to break the match.
    EXPECT_TRUE(AgentRelayWorkerService::refresh_bundle_parent_matches(record, kBundleId, kBundleId));
    EXPECT_FALSE(AgentRelayWorkerService::refresh_bundle_parent_matches(record, kBundleId, QStringLiteral("x")));
    // A payload that names another parent does not match even when both ids passed in are blank.
    record.payload_json = compact_json(other_parent);
    EXPECT_FALSE(AgentRelayWorkerService::refresh_bundle_parent_matches(record, QString(), QString()));
}

TEST(AgentRelayPayload, BundleWorkStoppedAndRecipientStarted)
{
    using State = DesktopTransferQueueState;
    struct Case { const char *payload; State state; bool stopped; };
    // The flags count only as JSON booleans, so the text "true" does not make a bundle. A failed
    // bundle is not stopped, unlike a completed or cancelled one, and an array payload reads as {}
    // and therefore as no bundle.
    const Case cases[] = {
        {"{\"history_only\":true}", State::running, true},
        {"{}", State::completed, false},
        {"{\"bundle\":true}", State::running, false},
        {"{\"bundle\":true}", State::completed, true},
        {"{\"bundle\":true}", State::cancelled, true},
        {"{\"bundle\":true}", State::failed, false},
        {"{\"bundle\":true,\"bundle_cancel_pending\":true}", State::queued, true},
        {"{\"bundle\":true,\"bundle_clear_pending\":true}", State::paused, true},
        {"{\"bundle\":true,\"bundle_clear_pending\":false}", State::paused, false},
        {"{\"bundle\":\"true\",\"bundle_cancel_pending\":true}", State::queued, false},
        {"[{\"bundle\":true}]", State::cancelled, false},
    };
    for (const Case &c : cases) {
        DesktopTransferQueueRecord record;
        record.payload_json = QString::fromUtf8(c.payload);
        record.state = c.state;
        EXPECT_EQ(AgentRelayWorkerService::bundle_work_stopped(record), c.stopped)
            << c.payload << " state " << static_cast<int>(c.state);
    }

    // Only an explicit false means not started. An absent key, null and the number 0 all read as
    // started, so the default must stay true.
    EXPECT_TRUE(bundle_recipient_started(object_of("{}")));
    EXPECT_TRUE(bundle_recipient_started(object_of("{\"bundle_recipient_started\":null}")));
    EXPECT_TRUE(bundle_recipient_started(object_of("{\"bundle_recipient_started\":0}")));
    EXPECT_TRUE(bundle_recipient_started(object_of("{\"bundle_recipient_started\":true}")));
    EXPECT_FALSE(bundle_recipient_started(object_of("{\"bundle_recipient_started\":false}")));
}

TEST(AgentRelayPayload, CloudPredicates)
{
    using vorlen::desktop_agent::CloudRelayQueueAdapter;
    struct Case { const char *payload; bool backed; bool parent; };
    // The two answers are independent: a payload can be backed, a parent, both or neither. The
    // transport mode is compared with its case, and the parent flags must be real booleans.
    const Case cases[] = {
        {"{}", false, false},
        {"{\"transport_mode\":\"cloud_backed\"}", true, false},
        {"{\"transport_mode\":\"Cloud_Backed\"}", false, false},
        {"{\"transport_mode\":\"cloud_backed\",\"cloud_parent_draft\":true}", true, true},
        {"{\"cloud_recipient_parent\":true}", false, true},
        {"{\"cloud_recipient_parent\":\"true\",\"cloud_parent_draft\":false}", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CloudRelayQueueAdapter::is_cloud_backed(object_of(c.payload)), c.backed) << c.payload;
        EXPECT_EQ(CloudRelayQueueAdapter::is_cloud_aggregate_parent(object_of(c.payload)), c.parent) << c.payload;
    }
    // Modes are matched as whole text. A capital letter, a leading blank or the bare prefix
    // "subscription" is enough to be refused.
    for (const char *mode : {"free", "dero_zaru", "free_fallback", "trial_included", "subscription_metered",
             "subscription_included"})
        EXPECT_TRUE(vorlen::cloud_transfer::valid_admission_mode(QString::fromLatin1(mode))) << mode;
    for (const char *mode : {"", "Free", " free", "subscription", "paid"})
        EXPECT_FALSE(vorlen::cloud_transfer::valid_admission_mode(QString::fromLatin1(mode))) << mode;
}

} // namespace
