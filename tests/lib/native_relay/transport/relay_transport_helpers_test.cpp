/*
 * Checks the small functions the relay transport leans on: frame arithmetic, key and tag
 * derivation, the reading of close reasons, retry decisions, conversions and the timing log line.
 * The expected values come from tables written here, except for the derived keys and tags, which
 * are compared with a JSON file of vectors found through a compile-time path. The tests share no
 * state, but the timing test redirects the process-wide logger to a temporary folder and resets it
 * before reading what was written.
 */
#include "native_relay/transport/relay_transport_helpers.h"

#include "core/logger.h"
#include "support/qt_gtest_printers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace vorlen::desktop::relay::detail {
namespace {

// Gives an empty object when the file cannot be opened. The loop over the hkdf rows would then run
// zero times without a failure; the size assertion on fixed_tags is what turns a missing file into
// a failed test.
QJsonObject vectors()
{
    QFile file(QStringLiteral(VF_RELAY_LINK_VECTORS));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A missing JSON value reads as an empty string and so becomes an empty byte array.
QByteArray hex(const QJsonValue &value)
{
    return QByteArray::fromHex(value.toString().toLatin1());
}

TEST(RelayFixedFramesTest, Arithmetic)
{
    // A negative size has no count and gives -1, while an empty file still has one frame. One byte
    // over a frame makes a second one: 1048577 gives 2. The last row writes its expectation as
    // (max - 1) / 1048576 + 1 because rounding up by adding 1048575 first would overflow qint64.
    const struct
    {
        qint64 size;
        qint64 count;
    } counts[] = {{-1, -1}, {0, 1}, {1, 1}, {1048576, 1}, {1048577, 2}, {2097152, 2},
        {std::numeric_limits<qint64>::max(), (std::numeric_limits<qint64>::max() - 1) / 1048576 + 1}};
    for (const auto &c : counts)
        EXPECT_EQ(relay_fixed_frame_count(c.size), c.count) << c.size;

    // Offset and length treat the index just past the end differently. With 2097152 bytes there
    // are two frames, so index 2 still has the offset 2097152 but the length -1; index 3 has
    // neither. For the empty file, index 0 is a frame of length 0 and index 1 is the one past the
    // end.
    const struct
    {
        qint64 size;
        qint64 index;
        qint64 offset;
        qint64 length;
    } frames[] = {
        {2097152, 0, 0, 1048576},
        {2097152, 1, 1048576, 1048576},
        {2097152, 2, 2097152, -1},
        {2097152, 3, -1, -1},
        {2097152, -1, -1, -1},
        {0, 0, 0, 0},
        {0, 1, 0, -1},
        {1048577, 1, 1048576, 1},
        {-1, 0, -1, -1},
    };
    for (const auto &f : frames) {
        EXPECT_EQ(relay_fixed_frame_offset(f.size, f.index), f.offset) << f.size << ' ' << f.index;
        EXPECT_EQ(relay_fixed_frame_length(f.size, f.index), f.length) << f.size << ' ' << f.index;
    }
}

TEST(RelayFixedTagsTest, MatchTheFixedVectorsAndEveryInputCounts)
{
    const QJsonObject all = vectors();
    for (const QJsonValue &value : all.value(QStringLiteral("hkdf")).toArray()) {
        const QJsonObject c = value.toObject();
        const QString name = c.value(QStringLiteral("info")).toString();
        // The info field of a row holds the name of a label; the bytes that go into the derivation
        // are looked up under labels.
        const QByteArray label = all.value(QStringLiteral("labels")).toObject().value(name).toString().toLatin1();
        EXPECT_EQ(relay_hkdf_sha256_32(hex(c.value(QStringLiteral("ikm"))), label).toHex(),
            c.value(QStringLiteral("okm")).toString().toLatin1())
            << name.toStdString();
    }

    const QJsonArray cases = all.value(QStringLiteral("fixed_tags")).toArray();
    // Stops here when the vectors did not load, since the set sizes below mean nothing without the
    // rows.
    ASSERT_GE(cases.size(), 9);
    // The sets collect distinct tags. If a derivation ignored one of its inputs, the case that
    // changes this input would give the base tag again and the set would come out smaller than
    // expected.
    QSet<QByteArray> profile_tags;
    QSet<QByteArray> checkpoint_tags;
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const QByteArray key = hex(c.value(QStringLiteral("key")));
        const QString attempt = c.value(QStringLiteral("attempt")).toString();
        const QByteArray profile = relay_fixed_profile_tag(key, attempt,
            c.value(QStringLiteral("size")).toInteger(), c.value(QStringLiteral("count")).toInteger(),
            c.value(QStringLiteral("identity")).toString());
        const QByteArray checkpoint = relay_fixed_checkpoint_tag(key, attempt,
            c.value(QStringLiteral("offset")).toInteger(), c.value(QStringLiteral("index")).toInteger());
        EXPECT_EQ(profile, hex(c.value(QStringLiteral("profile_tag"))));
        EXPECT_EQ(checkpoint, hex(c.value(QStringLiteral("checkpoint_tag"))));
        profile_tags.insert(profile);
        checkpoint_tags.insert(checkpoint);
    }
    // The first case is the base; every other one changes one input. Profile inputs: key,
    // attempt, size, count, identity (and the second attempt); checkpoint: key, attempts,
    // offset, index.
    EXPECT_EQ(profile_tags.size(), 7);
    EXPECT_EQ(checkpoint_tags.size(), 6);
}

TEST(RelayFixedTagsTest, Matching)
{
    // Thirty-three bytes, so the same constant supplies the expected tag (the first 32), one that
    // is a byte too short and one that is a byte too long.
    const QByteArray tag = QByteArray::fromHex(
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fe0");
    const QByteArray expected = tag.left(32);
    const QString url = QString::fromLatin1(expected.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    EXPECT_TRUE(relay_fixed_tag_matches(url, expected));
    // Padding is optional: 32 bytes encode to 43 characters plus one '=', and both spellings
    // match.
    EXPECT_TRUE(relay_fixed_tag_matches(url + QLatin1Char('='), expected));
    EXPECT_TRUE(relay_fixed_tag_matches(QString::fromLatin1(expected.toBase64()), expected));
    // Both sides are equal here and still do not match, because a tag must have 32 bytes.
    EXPECT_FALSE(relay_fixed_tag_matches(QString::fromLatin1(tag.left(31).toBase64()), tag.left(31)));
    // The longer tag begins with the expected one, so comparing only the common part would accept
    // it.
    EXPECT_FALSE(relay_fixed_tag_matches(QString::fromLatin1(tag.toBase64()), expected));
    EXPECT_FALSE(relay_fixed_tag_matches(url, QByteArray()));
    EXPECT_FALSE(relay_fixed_tag_matches(QString(), expected));
    QByteArray flipped = expected;
    // Changes the lowest bit of the last byte, so a comparison that stops early is caught.
    flipped[31] = char(flipped[31] ^ 1);
    EXPECT_FALSE(relay_fixed_tag_matches(url, flipped));
}

TEST(RelayCloseReasonTest, CoordinationCloses)
{
    // The delay is held between 100 and 30000 ms and is 1000 when absent or not a number: 50 and
    // -5 give 100, 99999 gives 30000, "soon" gives 1000, and the string "2500" counts as a number.
    // An empty or malformed connect_to is dropped while the close still counts as coordination.
    // When both fields are present, error decides: "other" there hides a matching code.
    const struct
    {
        const char *reason;
        bool coordination;
        int delay;
        const char *connect_to;
    } cases[] = {
        {"relay_resume_claim_pending", true, 1000, ""},
        {"  relay_resume_claim_pending\n", true, 1000, ""},
        {R"({"error":"dero_zaru_claim_pending","retry_after_ms":50})", true, 100, ""},
        {R"({"code":"relay_resume_claim_unavailable","retry_after_ms":"2500"})", true, 2500, ""},
        {R"({"error":"relay_resume_claim_pending","retry_after_ms":99999})", true, 30000, ""},
        {R"({"error":"relay_resume_claim_pending","retry_after_ms":-5})", true, 100, ""},
        {R"({"error":"relay_resume_claim_pending","retry_after_ms":"soon"})", true, 1000, ""},
        {R"({"error":"relay_resume_claim_pending","connect_to":"wss://d1.example.test/x"})", true, 1000,
            "wss://d1.example.test/x"},
        {R"({"error":"relay_resume_claim_pending","connect_to":""})", true, 1000, ""},
        {R"({"error":"relay_resume_claim_pending","connect_to":"http://[::1"})", true, 1000, ""},
        {R"({"error":"other","code":"relay_resume_claim_pending"})", false, 0, ""},
        {"RELAY_RESUME_CLAIM_PENDING", false, 0, ""},
        {"   ", false, 0, ""},
        {"[1,2]", false, 0, ""},
        {"Failed resume attempt, ok for retry", false, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        const auto close = relay_coordination_close_from_reason(QString::fromUtf8(c.reason));
        ASSERT_EQ(close.has_value(), c.coordination);
        if (!close)
            continue;
        EXPECT_EQ(close->retry_after_ms, c.delay);
        // An absent address becomes an empty QUrl, so rows without one can state it as an empty
        // text.
        EXPECT_EQ(close->connect_to.value_or(QUrl()).toString(), QString::fromUtf8(c.connect_to));
    }
}

TEST(RelayCloseReasonTest, TextsAndStableFallback)
{
    // The phrase is found anywhere in the reason and in any letter case, but the part about the
    // retry has to be there.
    EXPECT_TRUE(relay_close_reason_is_resume_retryable(
        QStringLiteral("closing: FAILED RESUME ATTEMPT, OK FOR RETRY (x)")));
    EXPECT_FALSE(relay_close_reason_is_resume_retryable(QStringLiteral("Failed resume attempt")));
    EXPECT_TRUE(relay_close_reason_is_resume_fatal(QStringLiteral("Failed resume attempt, should not retry")));
    EXPECT_FALSE(relay_close_reason_is_resume_fatal(QStringLiteral("Failed resume attempt, ok for retry")));
    EXPECT_TRUE(relay_close_reason_is_dero_zaru_authorization_failure(QStringLiteral("dero ZARU is already in use")));
    EXPECT_TRUE(relay_close_reason_is_dero_zaru_authorization_failure(QStringLiteral("Invalid dero zaru authorization")));
    EXPECT_FALSE(relay_close_reason_is_dero_zaru_authorization_failure(QStringLiteral("dero zaru")));

    const RelayCoordinationClose coordination;
    // Closes such as 1000 or 1006 allow the fallback whatever their reason. Code 1008 does so only
    // with a blank reason, and 4001 only when the close was also read as a coordination close.
    const struct
    {
        int code;
        const char *reason;
        bool coordination;
        bool fallback;
    } cases[] = {
        {1000, "bye", false, true}, {1001, "bye", false, true}, {1005, "bye", false, true},
        {1006, "bye", false, true}, {1015, "bye", false, true}, {1008, "bye", false, false},
        {1002, "bye", false, false}, {1014, "bye", false, false}, {1008, "", false, true},
        {1008, "  ", false, true}, {4001, "bye", true, true}, {4001, "bye", false, false},
        {999, "bye", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(relay_direct_owner_close_allows_stable_fallback(c.code, QString::fromUtf8(c.reason),
                      c.coordination ? std::optional(coordination) : std::nullopt),
            c.fallback)
            << c.code << " '" << c.reason << "'";
    }
}

TEST(RelayTransportHelpersTest, CreateSessionRetryIsForChallengesAndRateLimitsOnly)
{
    using C = RelayErrorCategory;
    // Category and HTTP status must agree. A rate limit is retried with status 429 but not with
    // 503 or 0, and 429 alone is not enough when the category is quota_exceeded.
    const struct
    {
        int status;
        C category;
        bool retry;
    } cases[] = {
        {403, C::cloudflare_challenge, true}, {0, C::cloudflare_challenge, false},
        {-1, C::cloudflare_challenge, false}, {429, C::rate_limited, true},
        {503, C::rate_limited, false}, {0, C::rate_limited, false}, {429, C::quota_exceeded, false},
        {0, C::network_error, false}, {503, C::server_error, false}, {401, C::auth_expired, false},
    };
    for (const auto &c : cases) {
        CreateRelaySessionResult result;
        result.http_status = c.status;
        result.error_category = c.category;
        EXPECT_EQ(relay_create_session_failure_retry_allowed(result), c.retry)
            << c.status << ' ' << relay_error_category_to_string(c.category).toStdString();
    }
}

TEST(RelayTransportHelpersTest, ConversionsAndBundleOptions)
{
    EXPECT_TRUE(byte_array_from_u8({}).isEmpty());
    EXPECT_EQ(byte_array_from_u8({0, 255}), QByteArray("\x00\xff", 2));
    EXPECT_EQ(u8_vector_from_byte_array(QByteArray("\x01\x80", 2)), (std::vector<std::uint8_t>{1, 128}));
    // The bits of fb ff split into 62, 63 and 60, which are '-', '_' and '8' in the URL alphabet;
    // the missing fourth character is not padded.
    EXPECT_EQ(base64url_encode(QByteArray("\xfb\xff", 2)), QStringLiteral("-_8"));

    StartRelayReceiveRequest request;
    request.bundle_id = QStringLiteral("b1");
    request.bundle_child_id = QStringLiteral("c1");
    request.bundle_receiver_capability = QByteArray(32, 'k');
    // Only the bundle fields come from the request. The encryption fields stay empty and the frame
    // index 0, so these options describe a download from the start.
    const RelayDownloadInitOptions options = bundle_download_options(request);
    EXPECT_EQ(options.bundle_id, request.bundle_id);
    EXPECT_EQ(options.bundle_child_id, request.bundle_child_id);
    EXPECT_EQ(options.bundle_receiver_capability, request.bundle_receiver_capability);
    EXPECT_EQ(options.client_kind, vorlen::relay::RelayClientKind::desktop);
    EXPECT_TRUE(options.durable_restart_resume);
    EXPECT_TRUE(options.encryption_profile.isEmpty());
    EXPECT_TRUE(options.checkpoint_tag.isEmpty());
    EXPECT_EQ(options.encrypted_next_frame_index, 0);
}

TEST(RelayPayloadTimingTest, ReportsOnce)
{
    QTemporaryDir logs;
    ::Logger::Init("timing", triv::info, 1 << 20, 1, logs.path().toStdString(), false);
    // With no times set nothing is reported, and the reported flag stays false so that a later
    // report is still possible.
    vorlen::native::RelayPayloadTiming unstarted;
    EXPECT_FALSE(unstarted.report(QStringLiteral("t"), QStringLiteral("send"), 1, true));
    EXPECT_FALSE(unstarted.reported);

    vorlen::native::RelayPayloadTiming timing;
    timing.first_ns = 100;
    timing.last_ns = 350;
    timing.plain_bytes = 7;
    timing.wire_bytes = 9;
    EXPECT_TRUE(timing.report(QStringLiteral("transfer-1"), QStringLiteral("send"), 2, true));
    EXPECT_FALSE(timing.report(QStringLiteral("transfer-1"), QStringLiteral("send"), 2, true));
    // The last time lies before the first, which gives -1 as the elapsed time instead of a
    // negative difference of -5.
    vorlen::native::RelayPayloadTiming receive;
    receive.first_ns = 10;
    receive.last_ns = 5;
    EXPECT_TRUE(receive.report(QStringLiteral("transfer-2"), QStringLiteral("receive"), 1, false));
    EXPECT_EQ(receive.elapsed_ns(), -1);
    ::Logger::ResetForTesting();

    QString text;
    // Reads every file in the folder, so the test does not depend on how the logger names its
    // file.
    for (const QString &name : QDir(logs.path()).entryList(QDir::Files)) {
        QFile file(QDir(logs.path()).filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    // One line for the send and one for the receive; neither the timing without times nor the
    // repeated report adds one.
    EXPECT_EQ(text.count(QStringLiteral("payload_timing")), 2) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral(
        "desktop_relay payload_timing direction=send transfer_fp=")));
    EXPECT_TRUE(text.contains(QStringLiteral("attempt=2 payload_complete=true plain_bytes=7 wire_bytes=9 "
                                             "first_ns=100 last_ns=350 elapsed_ns=250 "
                                             "scope=first_payload_enqueue_to_last_socket_drain")));
    EXPECT_TRUE(text.contains(QStringLiteral(
        "elapsed_ns=-1 scope=first_binary_fragment_to_last_ordered_write_receipt")));
    EXPECT_FALSE(text.contains(QStringLiteral("transfer-1")));
}

} // namespace
} // namespace vorlen::desktop::relay::detail
