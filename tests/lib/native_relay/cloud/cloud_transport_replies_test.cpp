#include "native_relay/cloud/cloud_transport_replies.h"
#include "native_relay/cloud/cloud_upload_staging.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

using namespace vorlen::native::cloud_replies;

namespace cloud_transport_replies_test {

const QString kTransfer = QStringLiteral("0b5f3c1e-8a7d-4c2b-9e61-3f0a2d4c5b6e");
const QString kFile = QStringLiteral("7c2e9a41-5d3b-4f6a-8b1c-0e9d8f7a6b5c");
const QByteArray kSha = QByteArray(128, 'a');
constexpr qint64 kCiphertext = 1048604;
constexpr qint64 kNow = 1900000000;

SendIdentity identity()
{
    return SendIdentity{kTransfer, kFile, 3, 2, 1};
}

QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

using Mutation = std::function<void(QJsonObject &)>;

Mutation set(const char *key, QJsonValue value)
{
    return [key, value](QJsonObject &o) { o.insert(QLatin1String(key), value); };
}

Mutation drop(const char *key)
{
    return [key](QJsonObject &o) { o.remove(QLatin1String(key)); };
}

Mutation in_upload(Mutation inner)
{
    return [inner](QJsonObject &o) {
        QJsonObject upload = o.value(QLatin1String("upload")).toObject();
        inner(upload);
        o.insert(QLatin1String("upload"), upload);
    };
}

QJsonObject valid_grant()
{
    QJsonObject headers{{"content-type", "application/octet-stream"}, {"if-none-match", "*"}};
    QJsonObject upload{{"url", "https://store.example.net/o/abc?sig=1"},
                       {"method", "PUT"},
                       {"expires_at", double(kNow + 600)},
                       {"expected_ciphertext_size", double(kCiphertext)},
                       {"required_headers", headers}};
    return QJsonObject{{"edge_origin", "https://edge.example.net"},
                       {"grant_id", "g-1"},
                       {"grant_token", "t-1"},
                       {"expires_at", double(kNow + 900)},
                       {"upload", upload}};
}


TEST(CloudTransportRepliesTest, InventoryIntegerTakesOnlyExactNonNegativeIntegers)
{
    struct Case
    {
        const char *json; // an array holding the one value
        bool accepted;
    };
    const Case cases[] = {
        {"[0]", true},
        {"[-0]", true},
        {"[-0.0]", true},
        {"[9007199254740991]", true},
        {"[9007199254740992]", false},
        {"[1.5]", false},
        {"[-1]", false},
        {"[1e300]", false},
        {"[\"1\"]", false},
        {"[true]", false},
        {"[null]", false},
        {"[{}]", false},
    };
    for (const auto &c : cases) {
        const QJsonValue value = QJsonDocument::fromJson(c.json).array().at(0);
        EXPECT_EQ(inventory_integer(value), c.accepted) << c.json;
    }
    EXPECT_FALSE(inventory_integer(QJsonValue(std::nan(""))));
    EXPECT_FALSE(inventory_integer(QJsonValue(std::numeric_limits<double>::infinity())));
}

TEST(CloudTransportRepliesTest, OriginsAreHttpsOrLoopbackHttpWhenAllowed)
{
    struct Case
    {
        const char *url;
        bool loopback;
        bool accepted;
    };
    const Case cases[] = {
        {"https://edge.example.net", false, true},
        {"https://edge.example.net/", false, true},
        {"https://edge.example.net:8443", false, true},
        {"https://edge.example.net/v1", false, false},
        {"https://edge.example.net?a=1", false, false},
        {"https://edge.example.net#f", false, false},
        {"https://user@edge.example.net", false, false},
        {"https://user:pw@edge.example.net", false, false},
        {"http://127.0.0.1:8080", false, false},
        {"http://127.0.0.1:8080", true, true},
        {"http://[::1]:8080", true, true},
        {"http://localhost:8080", true, false},
        {"http://edge.example.net", true, false},
        {"ftp://edge.example.net", true, false},
        {"https://", false, false},
        {"", false, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(valid_origin(QUrl(QString::fromLatin1(c.url)), c.loopback), c.accepted)
            << c.url << " loopback=" << c.loopback;
}

TEST(CloudTransportRepliesTest, GrantNeedsAnOriginAnIdAndAToken)
{
    struct Case
    {
        const char *name;
        Mutation change;
        QUrl context_edge;
        bool accepted;
        const char *edge; // the edge origin used when accepted
    };
    const QUrl context_edge(QStringLiteral("https://context-edge.example.net"));
    const Case cases[] = {
        {"valid", [](QJsonObject &) {}, context_edge, true, "https://edge.example.net"},
        {"no edge origin: the context's", drop("edge_origin"), context_edge, true,
         "https://context-edge.example.net"},
        {"no edge origin, context invalid", drop("edge_origin"), QUrl(QStringLiteral("http://x.example")),
         false, ""},
        {"edge with a path", set("edge_origin", "https://edge.example.net/p"), context_edge, false, ""},
        {"edge not a text", set("edge_origin", 5), context_edge, false, ""},
        {"edge http remote", set("edge_origin", "http://edge.example.net"), context_edge, false, ""},
        {"edge loopback http, not allowed", set("edge_origin", "http://127.0.0.1:9"), context_edge,
         false, ""},
        {"empty grant id", set("grant_id", ""), context_edge, false, ""},
        {"grant id not a text", set("grant_id", 7), context_edge, false, ""},
        {"no token", drop("grant_token"), context_edge, false, ""},
        {"empty token", set("grant_token", ""), context_edge, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject reply = valid_grant();
        c.change(reply);
        UploadGrant grant;
        Failure failure;
        const bool ok = check_upload_grant(reply, c.context_edge, false, &grant, &failure);
        EXPECT_EQ(ok, c.accepted);
        if (ok) {
            EXPECT_EQ(grant.edge_origin, QUrl(QString::fromLatin1(c.edge)));
            EXPECT_EQ(grant.grant_token, QStringLiteral("t-1"));
        } else {
            EXPECT_EQ(failure.status, 400);
            EXPECT_EQ(failure.message, QStringLiteral("Cloud upload grant is invalid."));
        }
    }
    UploadGrant grant;
    Failure failure;
    QJsonObject loopback = valid_grant();
    loopback.insert(QLatin1String("edge_origin"), QStringLiteral("http://127.0.0.1:9"));
    EXPECT_TRUE(check_upload_grant(loopback, QUrl(), true, &grant, &failure));
}

TEST(CloudTransportRepliesTest, DirectUploadDescriptorIsCheckedRuleByRule)
{
    struct Case
    {
        const char *name;
        Mutation change;
        bool loopback;
        bool accepted;
    };
    const Case cases[] = {
        {"valid", [](QJsonObject &) {}, false, true},
        {"loopback http allowed", in_upload(set("url", "http://127.0.0.1:9/o/1")), true, true},
        {"loopback ipv6 allowed", in_upload(set("url", "http://[::1]:9/o/1")), true, true},
        {"loopback http not allowed", in_upload(set("url", "http://127.0.0.1:9/o/1")), false, false},
        {"http remote", in_upload(set("url", "http://store.example.net/o/1")), true, false},
        {"http localhost", in_upload(set("url", "http://localhost:9/o/1")), true, false},
        {"other scheme", in_upload(set("url", "ftp://store.example.net/o/1")), false, false},
        {"user info", in_upload(set("url", "https://u:p@store.example.net/o/1")), false, false},
        {"fragment", in_upload(set("url", "https://store.example.net/o/1#x")), false, false},
        {"url missing", in_upload(drop("url")), false, false},
        {"method POST", in_upload(set("method", "POST")), false, false},
        {"method put", in_upload(set("method", "put")), false, false},
        {"size off by one", in_upload(set("expected_ciphertext_size", double(kCiphertext + 1))), false, false},
        {"size as text", in_upload(set("expected_ciphertext_size", "1048604")), false, false},
        {"upload expiry missing", in_upload(drop("expires_at")), false, false},
        {"upload expiry 0", in_upload(set("expires_at", 0)), false, false},
        {"upload expiry fractional", in_upload(set("expires_at", double(kNow) + 600.5)), false, false},
        {"grant expiry missing", drop("expires_at"), false, false},
        {"grant expiry 0", set("expires_at", 0), false, false},
        {"grant expiry fractional", set("expires_at", 1.5), false, false},
        {"a third header",
         in_upload(set("required_headers", QJsonObject{{"content-type", "application/octet-stream"},
                                                       {"if-none-match", "*"},
                                                       {"x-extra", "1"}})),
         false, false},
        {"one header",
         in_upload(set("required_headers", QJsonObject{{"content-type", "application/octet-stream"}})),
         false, false},
        {"other content type",
         in_upload(set("required_headers", QJsonObject{{"content-type", "text/plain"},
                                                       {"if-none-match", "*"}})),
         false, false},
        {"if-none-match other than *",
         in_upload(set("required_headers", QJsonObject{{"content-type", "application/octet-stream"},
                                                       {"if-none-match", "\"abc\""}})),
         false, false},
        {"header names in capitals",
         in_upload(set("required_headers", QJsonObject{{"Content-Type", "application/octet-stream"},
                                                       {"If-None-Match", "*"}})),
         false, false},
        {"headers as an array", in_upload(set("required_headers", QJsonArray{})), false, false},
        {"no upload object", drop("upload"), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject reply = valid_grant();
        c.change(reply);
        UploadGrant grant;
        Failure failure;
        ASSERT_TRUE(check_upload_grant(reply, QUrl(), false, &grant, &failure));
        DirectUpload upload;
        const bool ok = check_direct_upload(grant, kCiphertext, false, c.loopback, kNow, &upload,
                                            &failure);
        EXPECT_EQ(ok, c.accepted);
        if (ok) {
            EXPECT_FALSE(upload.expired);
            ASSERT_EQ(upload.headers.size(), 2);
        } else {
            EXPECT_EQ(failure.status, 400);
            EXPECT_EQ(failure.message, QStringLiteral("Cloud direct upload descriptor is invalid."));
        }
    }
}

// The relevant expiry must be more than 9 seconds away: the upload's before the PUT, the grant's
// once the object is stored.
TEST(CloudTransportRepliesTest, GrantsNineSecondsFromExpiryAreExpired)
{
    struct Case
    {
        qint64 upload_left;
        qint64 grant_left;
        bool payload_uploaded;
        bool expired;
    };
    const Case cases[] = {
        {10, 900, false, false}, {9, 900, false, true},  {0, 900, false, true},
        {-5, 900, false, true},  {900, 10, true, false}, {900, 9, true, true},
        {5, 900, true, false},   {900, 5, false, false},
    };
    for (const auto &c : cases) {
        QJsonObject reply = valid_grant();
        reply.insert(QLatin1String("expires_at"), double(kNow + c.grant_left));
        in_upload(set("expires_at", double(kNow + c.upload_left)))(reply);
        UploadGrant grant;
        Failure failure;
        ASSERT_TRUE(check_upload_grant(reply, QUrl(), false, &grant, &failure));
        DirectUpload upload;
        ASSERT_TRUE(check_direct_upload(grant, kCiphertext, c.payload_uploaded, false, kNow,
                                        &upload, &failure));
        EXPECT_EQ(upload.expired, c.expired)
            << c.upload_left << " " << c.grant_left << " " << c.payload_uploaded;
    }
}

TEST(CloudTransportRepliesTest, CommitReceiptMustEchoThePreparedSegment)
{
    const QJsonObject valid{{"status", "committed"},
                            {"transfer_id", kTransfer},
                            {"file_id", kFile},
                            {"generation", 3},
                            {"attempt", 2},
                            {"segment_index", 4},
                            {"ciphertext_size", double(kCiphertext)},
                            {"sha512", QString::fromLatin1(kSha)},
                            {"object_etag", "\"e1\""},
                            {"integrity_ms", 17}};
    struct Case
    {
        const char *name;
        Mutation change;
        bool accepted;
        qint64 integrity_ms;
    };
    const Case cases[] = {
        {"valid", [](QJsonObject &) {}, true, 17},
        {"already committed", set("status", "already_committed"), true, 17},
        {"no integrity time", drop("integrity_ms"), true, 0},
        {"etag of 128", set("object_etag", QString(128, 'e')), true, 17},
        {"other status", set("status", "staged"), false, 0},
        {"other transfer", set("transfer_id", kFile), false, 0},
        {"transfer in capitals", set("transfer_id", kTransfer.toUpper()), false, 0},
        {"other file", set("file_id", kTransfer), false, 0},
        {"other generation", set("generation", 4), false, 0},
        {"generation as text", set("generation", "3"), false, 0},
        {"other attempt", set("attempt", 1), false, 0},
        {"other index", set("segment_index", 5), false, 0},
        {"other size", set("ciphertext_size", double(kCiphertext - 1)), false, 0},
        {"other digest", set("sha512", QString(128, 'b')), false, 0},
        {"digest in capitals", set("sha512", QString(128, 'A')), false, 0},
        {"etag empty", set("object_etag", ""), false, 0},
        {"etag of 129", set("object_etag", QString(129, 'e')), false, 0},
        {"etag missing", drop("object_etag"), false, 0},
        {"integrity time fractional", set("integrity_ms", 1.5), false, 0},
        {"integrity time negative", set("integrity_ms", -1), false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject reply = valid;
        c.change(reply);
        CommitReceipt receipt;
        Failure failure;
        const bool ok = check_commit_receipt(reply, identity(), 4, kCiphertext, kSha, &receipt,
                                             &failure);
        EXPECT_EQ(ok, c.accepted);
        if (ok) {
            EXPECT_EQ(receipt.integrity_ms, c.integrity_ms);
        } else {
            EXPECT_EQ(failure.status, 400);
            EXPECT_EQ(failure.message,
                      QStringLiteral("Cloud confirmation does not match the prepared segment."));
        }
    }
}

TEST(CloudTransportRepliesTest, UploadedReportCountsOnlyStaged)
{
    EXPECT_TRUE(upload_was_staged(parse(R"({"status":"staged"})")));
    EXPECT_FALSE(upload_was_staged(parse(R"({"status":"already_committed"})")));
    EXPECT_FALSE(upload_was_staged(parse(R"({"status":"Staged"})")));
    EXPECT_FALSE(upload_was_staged(parse(R"({})")));
}

TEST(CloudTransportRepliesTest, UploadProgressCursorIsThePositionBeforeTheSegment)
{
    EXPECT_EQ(upload_progress_query(0, 0), QString());
    EXPECT_EQ(upload_progress_query(1, 0), QStringLiteral("after_file=0&after_segment=4294967295"));
    EXPECT_EQ(upload_progress_query(2, 7), QStringLiteral("after_file=2&after_segment=6"));
    EXPECT_EQ(upload_progress_query(0, 1), QStringLiteral("after_file=0&after_segment=0"));
}


// One entry of the job's file (ordinal 1) unless said otherwise.
QJsonObject entry(qint64 segment, const char *status = "committed", qint64 file = 1)
{
    return QJsonObject{{"file_ordinal", double(file)},
                       {"segment_index", double(segment)},
                       {"generation", 3},
                       {"attempt", 2},
                       {"status", status},
                       {"file_id", file == 1 ? kFile : QStringLiteral("other")}};
}

QJsonObject page(QJsonArray segments, bool has_more)
{
    return QJsonObject{{"generation", 3},
                       {"upload_processing_mode", "background_v1"},
                       {"status", "uploading"},
                       {"segments", segments},
                       {"has_more", has_more}};
}


TEST(CloudTransportRepliesTest, UploadProgressPagesAreCheckedAndWindowed)
{
    constexpr quint64 kOpen = k_window_end_unbounded;
    enum Outcome { accepted, unreadable, identity_invalid };
    auto with = [](QJsonObject o, const char *key, QJsonValue v) {
        o.insert(QLatin1String(key), v);
        return o;
    };
    auto entry_with = [](QJsonObject e, const char *key, QJsonValue v) {
        e.insert(QLatin1String(key), v);
        return e;
    };
    QJsonArray full;
    for (int i = 0; i < 128; ++i)
        full.append(entry(4 + i));
    QJsonArray too_many = full;
    too_many.append(entry(200));
    struct Case
    {
        const char *name;
        QJsonObject reply;
        Outcome outcome;
        quint64 window_end;
        std::size_t listed;
    };
    const Case cases[] = {
        {"empty and final: nothing held", page({}, false), accepted, kOpen, 0},
        {"two held, more to come", page({entry(4), entry(5, "needs_upload")}, true), accepted, 6, 2},
        {"two held, final", page({entry(4), entry(6, "failed")}, false), accepted, kOpen, 2},
        {"moved on to a later file", page({entry(9), entry(0, "queued", 2)}, true), accepted, kOpen, 1},
        {"later file's id not compared", page({entry(0, "queued", 3)}, true), accepted, kOpen, 0},
        {"128 entries", page(full, true), accepted, 132, 128},
        {"129 entries", page(too_many, true), unreadable, 0, 0},
        {"other mode", with(page({}, false), "upload_processing_mode", "confirmed_v1"), unreadable, 0, 0},
        {"other generation", with(page({}, false), "generation", 4), unreadable, 0, 0},
        {"status unavailable", with(page({}, false), "status", "unavailable"), unreadable, 0, 0},
        {"has_more a text", with(page({}, false), "has_more", "false"), unreadable, 0, 0},
        {"has_more missing", [&] { auto p = page({}, false); p.remove(QLatin1String("has_more")); return p; }(),
         unreadable, 0, 0},
        {"segments an object", with(page({}, false), "segments", QJsonObject{}), unreadable, 0, 0},
        {"empty page claiming more", page({}, true), identity_invalid, 0, 0},
        {"duplicated", page({entry(4), entry(4)}, false), identity_invalid, 0, 0},
        {"out of order", page({entry(5), entry(4)}, false), identity_invalid, 0, 0},
        {"below the wanted segment", page({entry(3)}, false), identity_invalid, 0, 0},
        {"earlier file", page({entry(9, "committed", 0)}, false), identity_invalid, 0, 0},
        {"file going back", page({entry(0, "queued", 2), entry(5)}, false), identity_invalid, 0, 0},
        {"other attempt", page({entry_with(entry(4), "attempt", 1)}, false), identity_invalid, 0, 0},
        {"other entry generation", page({entry_with(entry(4), "generation", 2)}, false),
         identity_invalid, 0, 0},
        {"other file id", page({entry_with(entry(4), "file_id", kTransfer)}, false), identity_invalid, 0, 0},
        {"unknown status", page({entry(4, "lost")}, false), identity_invalid, 0, 0},
        {"index missing", page({[] { auto e = entry(4); e.remove(QLatin1String("segment_index")); return e; }()}, false),
         identity_invalid, 0, 0},
        {"index fractional", page({entry_with(entry(4), "segment_index", 4.5)}, false), identity_invalid, 0, 0},
        {"entry not an object", page({QJsonValue(4)}, false), identity_invalid, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UploadProgressPage result;
        Failure failure;
        const bool ok = check_upload_progress_page(c.reply, identity(), 4, 200, &result, &failure);
        EXPECT_EQ(ok, c.outcome == accepted);
        if (c.outcome == accepted) {
            EXPECT_EQ(result.window_begin, 4u);
            EXPECT_EQ(result.window_end, c.window_end);
            EXPECT_EQ(result.statuses.size(), c.listed);
        } else if (c.outcome == unreadable) {
            EXPECT_EQ(failure.status, 200);
            EXPECT_EQ(failure.message, QStringLiteral("Could not reconcile cloud upload progress."));
        } else {
            EXPECT_EQ(failure.status, 400);
            EXPECT_EQ(failure.message, QStringLiteral("Cloud upload progress identity is invalid."));
        }
    }
}

TEST(CloudTransportRepliesTest, ParallelAuthorizationsOnlyForTheStableCookieMode)
{
    struct Case
    {
        QJsonValue mode;
        bool parallel;
    };
    const Case cases[] = {
        {QJsonValue("parallel_stable_cookie_v1"), true},
        {QJsonValue("serial"), false},
        {QJsonValue(true), false},
        {QJsonValue(QJsonValue::Undefined), false},
    };
    for (const auto &c : cases) {
        QJsonObject reply = page({entry(4, "needs_upload")}, false);
        if (!c.mode.isUndefined())
            reply.insert(QLatin1String("upload_authorization_mode"), c.mode);
        UploadProgressPage result;
        Failure failure;
        ASSERT_TRUE(check_upload_progress_page(reply, identity(), 4, 200, &result, &failure));
        EXPECT_EQ(result.parallel_authorizations, c.parallel);
        EXPECT_EQ(result.statuses.at(4), QStringLiteral("needs_upload"));
    }
}

TEST(CloudTransportRepliesTest, StagedSegmentsMustBeThisJobsAndWellFormed)
{
    using vorlen::native::CloudUploadStagingIdentity;
    using vorlen::native::CloudUploadStagingSegment;
    CloudUploadStagingIdentity job{kTransfer, kFile, QStringLiteral("owner"), QStringLiteral("1:2"),
                                   3, 1, 4, 1, 67108864};
    const QByteArray digest = QByteArray(64, '\xab').toHex();
    auto record = [&](auto change) {
        CloudUploadStagingSegment r{job, 7, digest};
        change(r);
        return std::optional<CloudUploadStagingSegment>(r);
    };
    auto same = [](CloudUploadStagingSegment &) {};
    struct Case
    {
        const char *name;
        std::optional<CloudUploadStagingSegment> record;
        QString error;
        bool accepted;
        QByteArray digest;
    };
    const Case cases[] = {
        {"this job's record", record(same), {}, true, digest},
        {"no record: nothing to reuse", std::nullopt, {}, true, {}},
        {"the read failed", std::nullopt, QStringLiteral("disk"), false, {}},
        {"a record but the read failed", record(same), QStringLiteral("disk"), false, {}},
        {"another segment", record([](auto &r) { r.segment = 8; }), {}, false, {}},
        {"another generation", record([](auto &r) { r.identity.generation = 4; }), {}, false, {}},
        {"another source", record([](auto &r) { r.identity.source_identity = QStringLiteral("9:9"); }),
         {}, false, {}},
        {"upper-case digest", record([](auto &r) { r.sha512 = r.sha512.toUpper(); }), {}, false, {}},
        {"127 characters", record([](auto &r) { r.sha512.chop(1); }), {}, false, {}},
        {"not hex", record([](auto &r) { r.sha512[5] = 'g'; }), {}, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray reused = "stale";
        Failure failure;
        const bool ok = check_staged_segment(c.record, c.error, job, 7, &reused, &failure);
        EXPECT_EQ(ok, c.accepted);
        if (ok) {
            EXPECT_EQ(reused, c.digest);
        } else {
            EXPECT_EQ(failure.status, 500);
            EXPECT_EQ(failure.message,
                      QStringLiteral("Cloud staging recovery storage could not be read safely."));
        }
    }
}
} // namespace cloud_transport_replies_test
