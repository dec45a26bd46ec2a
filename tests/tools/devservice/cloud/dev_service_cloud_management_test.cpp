/*
 * Drives the cloud management routes (list, options, get, rename, expiry and revoke) and the
 * /__dev/cloud control routes through a scripted peer, and compares the replies with the service's
 * own state. Tests set up transfers either by seeding records directly or by creating them through
 * the peer. Refusals are kept in tables of name, expected status and error code, often framed by
 * dumps showing that nothing changed. Region, cookie and clock are shared by the steps of a test,
 * so the order of its steps matters.
 */
#include "dev_service_cloud_test_support.h"

#include "support/wait_until.h"

#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <thread>

namespace vorlen::devservice::test {
namespace dev_service_cloud_management_test {

// Gives an empty string when the reply carries no error text.
QString code_of(const CloudPeerReply &reply)
{
    return reply.body.value(QStringLiteral("error")).toString();
}

// Text that does not parse as a JSON object gives an empty object, with no failure reported here.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

// The test's own copy of what was seeded. Filters and sort orders are worked out on these values,
// so the expected lists do not depend on the service.
struct Seeded
{
    QString id;
    int funding = 0;
    int cleanup = 0;
    qint64 created_at = 0;
    qint64 expires_at = 0;
    qint64 accounted = 0;
    QString name;
};

class CloudManagementTest : public CloudServiceTest
{
protected:
    // 60 records whose every sort key is distinct, so each sort has one right order.
    QList<Seeded> seed_sixty()
    {
        QList<Seeded> seeded;
        QJsonArray records;
        for (int i = 0; i < 60; ++i) {
            // 37, 13 and 7 share no factor with 60, so each product modulo 60 runs through 0 to 59
            // once. For i = 2 this gives funding 3, cleanup 3, an expiry 14000 s after kStart +
            // kDay, 26000 accounted bytes and the name "O transfer14". Letters repeat after 26
            // names, but the trailing number keeps them distinct.
            Seeded s { QUuid::createUuid().toString(QUuid::WithoutBraces), 1 + i % 3, 1 + i % 5,
                kStart - i * 100, kStart + kDay + (i * 37 % 60) * 1000, (i * 13 % 60) * 1000,
                QStringLiteral("%1 transfer").arg(QChar(u'A' + (i * 7 % 60) % 26))
                    + QString::number(i * 7 % 60) };
            if (i == 5)
                s.name.clear(); // sorted by its id
            if (i == 10)
                s.expires_at = 0; // no end: last by expiry
            seeded.append(s);
            // note is a key that no filter or sort here uses.
            records.append(QJsonObject { { "transfer_id", s.id }, { "funding", s.funding },
                { "cleanup_state", s.cleanup }, { "created_at", s.created_at },
                { "expires_at", s.expires_at }, { "accounted_bytes", s.accounted },
                { "friendly_name", s.name }, { "note", "kept" } });
        }
        EXPECT_EQ(service().seed_cloud_transfers(QStringLiteral("ada"), records).size(), 60);
        return seeded;
    }

    // Every page of a query, following its cursor.
    QStringList walk(const QString &query, int *pages = nullptr)
    {
        QStringList ids;
        QString cursor;
        // The bound turns a cursor that never ends into a test failure instead of an endless loop.
        // Sixty records at 25 a page need 3 rounds, well below 10.
        for (int page = 0; page < 10; ++page) {
            QString q = query;
            if (!cursor.isEmpty())
                q += (q.isEmpty() ? "" : "&") + QStringLiteral("cursor=") + cursor;
            const CloudPeerReply reply = peer.list(eu, cookie, q);
            EXPECT_EQ(reply.status, 200) << reply.raw.constData();
            for (const QJsonValue &item : reply.body.value("items").toArray())
                ids.append(item.toObject().value("transfer_id").toString());
            // Updated in each round, so the count is right whichever way the loop is left.
            if (pages)
                *pages = page + 1;
            // A null cursor marks the last page.
            if (reply.body.value("cursor").isNull())
                return ids;
            // The cursor is treated as opaque text, so characters with a meaning in a query string
            // must be escaped before it is sent back.
            cursor = QString::fromLatin1(
                QUrl::toPercentEncoding(reply.body.value("cursor").toString()));
        }
        ADD_FAILURE() << "the cursor never ended";
        return ids;
    }
};

// Runs each filter with each sort, 5 times 6 queries, and compares the joined pages with a list
// computed from the seeded values. Comparing whole id lists catches a record that is skipped or
// repeated at a page border as well as a wrong order.
TEST_F(CloudManagementTest, ListPagesThroughSixtySeededRecordsForEachFilterAndSort)
{
    const QList<Seeded> seeded = seed_sixty();
    // Another account's record and one homed elsewhere never show.
    service().seed_cloud_transfers(
        QStringLiteral("bob"), { QJsonObject { { "friendly_name", "bob's" } } });
    service().seed_cloud_transfers(QStringLiteral("ada"), { QJsonObject { { "region", "US" } } });

    using Order = std::function<bool(const Seeded &, const Seeded &)>;
    // Names sort by their lower-case UTF-8 bytes, and a record without a name takes its id as the
    // key. That places record 5 among the others.
    const auto key
        = [](const Seeded &s) { return (s.name.isEmpty() ? s.id : s.name).toLower().toUtf8(); };
    const Order recent
        = [](const Seeded &a, const Seeded &b) { return a.created_at > b.created_at; };
    // The empty query shares its order with sort=recent, which pins recent as the default.
    const QList<std::pair<QString, Order>> sorts = {
        { "", recent },
        { "sort=recent", recent },
        { "sort=expiry",
            [](const Seeded &a, const Seeded &b) {
                // An expiry of 0 means no end. Compared as a plain number it would come first, so
                // records with an end are put ahead of it.
                if ((a.expires_at > 0) != (b.expires_at > 0))
                    return a.expires_at > 0;
                return a.expires_at < b.expires_at;
            } },
        { "sort=size", [](const Seeded &a, const Seeded &b) { return a.accounted > b.accounted; } },
        { "sort=name", [&key](const Seeded &a, const Seeded &b) { return key(a) < key(b); } },
        { "sort=name_desc", [&key](const Seeded &a, const Seeded &b) { return key(a) > key(b); } },
    };
    using Filter = std::function<bool(const Seeded &)>;
    // private_workspace matches every seeded record, just as leaving the workspace out does.
    const QList<std::pair<QString, Filter>> filters = {
        { "", [](const Seeded &) { return true; } },
        { "funding=2", [](const Seeded &s) { return s.funding == 2; } },
        { "cleanup_state=3", [](const Seeded &s) { return s.cleanup == 3; } },
        { "funding=1&cleanup_state=1",
            [](const Seeded &s) { return s.funding == 1 && s.cleanup == 1; } },
        { "workspace_id=private_workspace", [](const Seeded &) { return true; } },
    };
    for (const auto &[filter_query, filter] : filters) {
        for (const auto &[sort_query, order] : sorts) {
            QString query = filter_query;
            if (!sort_query.isEmpty())
                query += (query.isEmpty() ? "" : "&") + sort_query;
            // Added last and never empty, so the finished query always has at least this item.
            query += (query.isEmpty() ? "" : "&") + QStringLiteral("limit=25");
            SCOPED_TRACE(query.toStdString());
            QList<Seeded> expected;
            std::copy_if(seeded.begin(), seeded.end(), std::back_inserter(expected), filter);
            std::sort(expected.begin(), expected.end(), order);
            QStringList expected_ids;
            for (const Seeded &s : expected)
                expected_ids.append(s.id);
            int pages = 0;
            EXPECT_EQ(walk(query, &pages), expected_ids);
            // Rounds up: 60 records give 84 / 25 = 3 pages and the 20 with funding 2 give 44 / 25
            // = 1. The lower bound of 1 covers an empty result, which still takes one request.
            EXPECT_EQ(pages, std::max<qsizetype>(1, (expected.size() + 24) / 25));
        }
    }
    EXPECT_EQ(peer.list(eu, cookie).body.value("items").toArray().size(), 25); // the default limit
    EXPECT_EQ(walk("limit=100").size(), 60);

    // Ten of sixty records leave more to come, so this reply carries a real cursor for the
    // refusals below.
    const CloudPeerReply first = peer.list(eu, cookie, "sort=expiry&limit=10");
    const QString cursor
        = QString::fromLatin1(QUrl::toPercentEncoding(first.body.value("cursor").toString()));
    // Holds the request's parts; the request itself is sent in the loop further down.
    struct Case
    {
        const char *name;
        QString cookie;
        QString query;
        int status;
        const char *error;
    };
    // A cursor is bound to the sort and the account it was issued for, so the same text is refused
    // under sort=name or with bob's cookie. A limit is taken from 1 to 100 and without a leading
    // zero, so 010 is refused although it would parse. An unknown query item is an error, not
    // ignored.
    const QList<Case> refused = {
        { "limit 0", cookie, "limit=0", 400, "invalid_request" },
        { "limit 101", cookie, "limit=101", 400, "invalid_request" },
        { "limit 010", cookie, "limit=010", 400, "invalid_request" },
        { "an unknown sort", cookie, "sort=oldest", 400, "invalid_request" },
        { "funding 4", cookie, "funding=4", 400, "invalid_request" },
        { "cleanup 6", cookie, "cleanup_state=6", 400, "invalid_request" },
        { "an empty funding", cookie, "funding=", 400, "invalid_request" },
        { "a forged cursor", cookie, "sort=expiry&cursor=AAAA", 400, "invalid_request" },
        { "a cursor of another sort", cookie, "sort=name&cursor=" + cursor, 400,
            "invalid_request" },
        { "a cursor of another account", bob_cookie, "sort=expiry&cursor=" + cursor, 400,
            "invalid_request" },
        { "an unknown item", cookie, "page=2", 400, "invalid_request" },
        { "an unknown team", cookie, "workspace_id=team-x", 403, "workspace_forbidden" },
        { "no cookie", QString(), "", 401, "session_expired" },
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        const CloudPeerReply reply = peer.list(eu, c.cookie, c.query);
        EXPECT_EQ(reply.status, c.status) << reply.raw.constData();
        EXPECT_EQ(code_of(reply), QString::fromLatin1(c.error));
    }
    // The cursor still continues its own query.
    EXPECT_EQ(peer.list(eu, cookie, "sort=expiry&limit=10&cursor=" + cursor).status, 200);
}

// Compares whole JSON values wherever possible, so a renamed, missing or additional key fails, and
// so does a number sent as text.
TEST_F(CloudManagementTest, OptionsAndRecordsCarryTheKeysAndCodesTheWindowReads)
{
    // Without a cookie the options are still served, marked as not authenticated. A cookie the
    // service does not know is refused instead, as checked further down.
    const CloudPeerReply anonymous = peer.options(eu, QString());
    ASSERT_EQ(anonymous.status, 200);
    EXPECT_EQ(anonymous.body.value("preview").toObject().value("authenticated"), QJsonValue(false));
    const CloudPeerReply options = peer.options(eu, cookie, "workspace_id=private_workspace");
    ASSERT_EQ(options.status, 200);
    const QJsonObject &o = options.body;
    EXPECT_EQ(o.value("enabled"),
        QJsonValue(json(R"({"dero_zaru":true,"free_account":true,"relay_subscription":true})")));
    const QJsonObject preview = o.value("preview").toObject();
    EXPECT_EQ(preview.value("authenticated"), QJsonValue(true));
    EXPECT_EQ(preview.value("funding"),
        QJsonValue(json(
            R"({"dero_zaru":{"eligible":true},"free_account":{"eligible":true},"relay_subscription":{"eligible":true}})")));
    const QJsonObject storage
        = preview.value("storage").toObject().value("free_account").toObject();
    EXPECT_EQ(storage.value("policy_loaded"), QJsonValue(true));
    // Nothing has been created yet, so the whole quota is available. Byte amounts in the storage
    // preview are text.
    EXPECT_EQ(storage.value("available_bytes").toString(),
        QString::number(service().cloud_settings().storage_quota_bytes));
    const QJsonObject relay = preview.value("relay").toObject();
    EXPECT_EQ(relay.value("state"), QJsonValue("active"));
    EXPECT_TRUE(relay.value("remaining_included_bytes").isString());
    EXPECT_EQ(o.value("upload_processing_modes"),
        QJsonValue(QJsonArray { "confirmed_v1", "background_v1" }));
    EXPECT_EQ(o.value("min_retention_seconds"), QJsonValue(86400));
    EXPECT_EQ(o.value("max_retention_seconds"), QJsonValue(2592000));
    EXPECT_EQ(o.value("default_expiry_seconds"), QJsonValue(604800));
    EXPECT_EQ(code_of(peer.options(eu, cookie, "workspace_id=team-x")), "workspace_forbidden");
    // Sends a second credential next to the cookie, which is refused even though the cookie alone
    // is good.
    EXPECT_EQ(code_of(peer.call(eu, "GET", "/api/v1/cloud-transfers/options", { cookie, "token" })),
        "unexpected_credentials");
    EXPECT_EQ(code_of(peer.options(eu, "stale-cookie")), "session_expired");

    // Hostile options are served as set, over the defaults.
    ASSERT_TRUE(service().set_cloud_options(QStringLiteral("ada"),
        json(R"({"enabled":{"dero_zaru":"yes"},"upload_processing_modes":null})")));
    const CloudPeerReply hostile = peer.options(eu, cookie);
    // The three checks show how the override merges: a value replaces the default whatever its
    // type, null removes the key, and a sibling that was not named keeps its default.
    EXPECT_EQ(hostile.body.value("enabled").toObject().value("dero_zaru"), QJsonValue("yes"));
    EXPECT_FALSE(hostile.body.contains("upload_processing_modes"));
    EXPECT_EQ(hostile.body.value("enabled").toObject().value("free_account"), QJsonValue(true));
    service().set_cloud_options(QStringLiteral("ada"), {});

    // One file with content and one empty file. The logical size is 3145728 + 5 = 3145733 bytes,
    // and the accounted size expected below adds 4 * 28 = 112, giving 3145845.
    const CloudPeerTransfer t = with_files({ 3 * 1048576 + 5, 0 });
    ASSERT_EQ(peer.create(eu, cookie,
                      CloudScriptedPeer::create_body(t, choices("relay_subscription", "pw")))
                  .status,
        201);
    // Any letter case for a management id, as the client sends it.
    const CloudPeerReply got = peer.get(eu, cookie, t.transfer_id.toUpper());
    ASSERT_EQ(got.status, 200) << got.raw.constData();
    const QJsonObject r = got.body.value("transfer").toObject();
    // The complete record right after creation. Nothing has been uploaded, so retained bytes and
    // completion time are 0 while the accounted bytes are already reserved. The owner id and the
    // storage prefix are chosen by the service, so they are copied from the reply here and checked
    // on their own below.
    const QJsonObject expected {
        { "transfer_id", t.transfer_id },
        { "friendly_name", "Holiday" },
        { "workspace_id", "private_workspace" },
        { "password_enabled", true },
        { "file_count", 2 },
        { "upload_processing_mode", "confirmed_v1" },
        { "funding", 3 },
        { "logical_bytes", 3 * 1048576 + 5 },
        { "retained_cipher_bytes", 0 },
        { "accounted_bytes", 3 * 1048576 + 5 + 4 * 28 },
        { "created_at", kStart },
        { "expires_at", kStart + 7 * kDay },
        { "upload_completed_at", 0 },
        { "upload_state", 1 },
        { "delivery_state", 1 },
        { "cleanup_state", 1 },
        { "locator_hash", t.locator_hash },
        { "recipient_capability_hash", t.recipient_capability_hash },
        { "owner_account_guid", r.value("owner_account_guid") },
        { "storage_prefix", r.value("storage_prefix") },
    };
    EXPECT_EQ(r, expected);
    EXPECT_FALSE(r.value("owner_account_guid").toString().isEmpty());
    EXPECT_TRUE(r.value("storage_prefix").toString().contains(t.transfer_id));
    // The list and the single read must give the same record, key for key.
    EXPECT_EQ(peer.list(eu, cookie).body.value("items").toArray().at(0).toObject(), r);
    // The free storage shrinks by the accounted bytes as soon as the transfer exists, although no
    // content was sent and relay_subscription funds it.
    EXPECT_EQ(peer.options(eu, cookie)
                  .body.value("preview")
                  .toObject()
                  .value("storage")
                  .toObject()
                  .value("free_account")
                  .toObject()
                  .value("available_bytes")
                  .toString(),
        QString::number(service().cloud_settings().storage_quota_bytes
            - r.value("accounted_bytes").toInteger()));

    // Holds a finished reply. The requests run while the table is being built, and the loop merely
    // compares.
    struct Case
    {
        const char *name;
        CloudPeerReply reply;
        int status;
        const char *error;
    };
    // A wrong workspace, account or region gets the same 404 and code, so the answer does not tell
    // which one was wrong. Ids need hyphens and no braces; letter case is the one freedom, as the
    // upper-case read above shows.
    const QList<Case> refused = {
        { "another workspace", peer.get(eu, cookie, t.transfer_id, "workspace_id=team-a"), 404,
            "cloud_transfer_not_found" },
        { "another account", peer.get(eu, bob_cookie, t.transfer_id), 404,
            "cloud_transfer_not_found" },
        { "another region", peer.get(us, cookie, t.transfer_id), 404, "cloud_transfer_not_found" },
        { "an id in braces", peer.get(eu, cookie, "{" + t.transfer_id + "}"), 400,
            "invalid_request" },
        { "an id without hyphens", peer.get(eu, cookie, QString(t.transfer_id).remove('-')), 400,
            "invalid_request" },
        { "an unknown query item", peer.get(eu, cookie, t.transfer_id, "x=1"), 400,
            "invalid_request" },
        { "no cookie", peer.get(eu, QString(), t.transfer_id), 401, "session_expired" },
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.raw.constData();
        EXPECT_EQ(code_of(c.reply), QString::fromLatin1(c.error));
    }
    // Naming the right workspace works, so the refusal for team-a came from its value and not from
    // the query item.
    EXPECT_EQ(peer.get(eu, cookie, t.transfer_id, "workspace_id=private_workspace").status, 200);

    // The settable answer forms.
    DevCloudSettings forms;
    // With this set, the record's fields stand at the top of the reply instead of under transfer.
    forms.get_answers_top_level = true;
    // With this set, the revoke answer carries the changed record, which lets the states be read
    // without another request.
    forms.revoke_answers_record = true;
    service().set_cloud_settings(forms);
    EXPECT_EQ(
        peer.get(eu, cookie, t.transfer_id).body.value("transfer_id").toString(), t.transfer_id);
    const CloudPeerReply revoked
        = peer.revoke(eu, cookie, t.transfer_id.toUpper(), "workspace_id=private_workspace");
    EXPECT_EQ(revoked.status, 200);
    // Revoking moves both the delivery and the upload state to 5.
    EXPECT_EQ(revoked.body.value("transfer").toObject().value("delivery_state"), QJsonValue(5));
    EXPECT_EQ(revoked.body.value("transfer").toObject().value("upload_state"), QJsonValue(5));
}

// Tries refused changes first and compares the stored transfer before and after, then the accepted
// values right at the limits. Two transfers are needed because the expiry of the free one cannot
// be extended.
TEST_F(CloudManagementTest, NameAndExpiryAcceptOnlyWhatTheyPromise)
{
    const CloudPeerTransfer free = folder();
    const CloudPeerTransfer paid = folder();
    ASSERT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(free, choices())).status, 201);
    ASSERT_EQ(
        peer.create(eu, cookie, CloudScriptedPeer::create_body(paid, choices("relay_subscription")))
            .status,
        201);
    // Written out for the malformed bodies, which peer.rename cannot express.
    const QString name_path
        = QStringLiteral("/api/v1/cloud-transfers/%1/name").arg(free.transfer_id);

    // As the replies are collected while each table is built, a dump taken ahead of the table
    // shows the state before any of its requests.
    struct Case
    {
        const char *name;
        CloudPeerReply reply;
        int status;
        const char *error;
    };
    // Must be taken before the table below, whose initializers already send the requests.
    const QJsonObject before = dump(free.transfer_id);
    // Blank means empty after trimming, and 201 characters is one too many. A value of the wrong
    // type or an extra key is an invalid request rather than an invalid name, and a form body is
    // refused by its media type.
    const QList<Case> names = {
        { "blank", peer.rename(eu, cookie, free.transfer_id, "   "), 400, "invalid_friendly_name" },
        { "201 characters", peer.rename(eu, cookie, free.transfer_id, QString(201, u'x')), 400,
            "invalid_friendly_name" },
        { "a tab inside", peer.rename(eu, cookie, free.transfer_id, "a\tb"), 400,
            "invalid_friendly_name" },
        { "a number",
            peer.call(
                eu, "POST", name_path, { cookie, {} }, QJsonObject { { "friendly_name", 5 } }),
            400, "invalid_request" },
        { "an extra key",
            peer.call(eu, "POST", name_path, { cookie, {} },
                QJsonObject { { "friendly_name", "a" }, { "x", 1 } }),
            400, "invalid_request" },
        { "a form body",
            peer.call_raw(eu, "POST", name_path, { cookie, {} }, "friendly_name=a",
                "application/x-www-form-urlencoded"),
            415, "unsupported_media_type" },
        { "another account", peer.rename(eu, bob_cookie, free.transfer_id, "Mine"), 404,
            "cloud_transfer_not_found" },
    };
    for (const Case &c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.raw.constData();
        EXPECT_EQ(code_of(c.reply), QString::fromLatin1(c.error));
    }
    // Covers the whole table at once: no refused rename left a trace in the stored transfer.
    EXPECT_EQ(dump(free.transfer_id), before);
    // The name is trimmed at both ends and keeps its inner space.
    const CloudPeerReply renamed
        = peer.rename(eu, cookie, free.transfer_id.toUpper(), "  Trip photos  ");
    ASSERT_EQ(renamed.status, 200);
    EXPECT_EQ(renamed.body.value("transfer").toObject().value("friendly_name"),
        QJsonValue("Trip photos"));
    // The longest name allowed, one character below the refused length.
    EXPECT_EQ(peer.rename(eu, cookie, free.transfer_id, QString(200, u'y')).status, 200);

    // Again taken before the table, for the transfer that the following requests aim at.
    const QJsonObject paid_before = dump(paid.transfer_id);
    const QString expiry_path
        = QStringLiteral("/api/v1/cloud-transfers/%1/expiry").arg(paid.transfer_id);
    // The paid transfer ends at kStart + 7 * kDay, so one second less is refused as going
    // backwards. The upper limit is creation plus 30 days, and one second more is refused. A
    // fraction or text is an invalid request rather than an invalid expiry.
    const QList<Case> expiries = {
        { "a free transfer", peer.extend(eu, cookie, free.transfer_id, kStart + 8 * kDay), 409,
            "cloud_expiry_not_extendable" },
        { "before the current expiry",
            peer.extend(eu, cookie, paid.transfer_id, kStart + 7 * kDay - 1), 400,
            "invalid_expiry" },
        { "beyond the maximum retention",
            peer.extend(eu, cookie, paid.transfer_id, kStart + 30 * kDay + 1), 400,
            "invalid_expiry" },
        { "a fraction",
            peer.call(eu, "POST", expiry_path, { cookie, {} },
                QJsonObject { { "expires_at", kStart + 8 * kDay + 0.5 } }),
            400, "invalid_request" },
        { "as text",
            peer.call(eu, "POST", expiry_path, { cookie, {} },
                QJsonObject { { "expires_at", "1800777600" } }),
            400, "invalid_request" },
    };
    for (const Case &c : expiries) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.raw.constData();
        EXPECT_EQ(code_of(c.reply), QString::fromLatin1(c.error));
    }
    // The refused expiries left the paid transfer as it was.
    EXPECT_EQ(dump(paid.transfer_id), paid_before);
    EXPECT_EQ(peer.extend(eu, cookie, paid.transfer_id, kStart + 7 * kDay).status,
        200); // unchanged is allowed
    // Exactly the maximum retention, counted from creation and not from the current expiry.
    const CloudPeerReply extended = peer.extend(eu, cookie, paid.transfer_id, kStart + 30 * kDay);
    ASSERT_EQ(extended.status, 200);
    EXPECT_EQ(extended.body.value("transfer").toObject().value("expires_at").toInteger(),
        kStart + 30 * kDay);
    // Once that end has passed, nothing after now is left to choose.
    service().set_cloud_clock_offset(10 * kDay);
    EXPECT_EQ(
        code_of(peer.extend(eu, cookie, paid.transfer_id, kStart + 10 * kDay)), "invalid_expiry");
}

// Goes through the ways a test can disturb the service: patched answers, status faults, cookie
// rotation and held replies. Each part also checks when the disturbance ends, since a rule that
// lingered would upset the steps after it.
TEST_F(CloudManagementTest, FaultsPatchesHoldsAndTheLogFollowRoutesByName)
{
    const CloudPeerTransfer t = folder();
    ASSERT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(t, choices())).status, 201);

    // A patch makes one field hostile and leaves the rest of the route's answer.
    ASSERT_EQ(
        peer.call(eu, "POST", "/__dev/cloud/faults", {},
                json(
                    R"({"route":"get","patch":{"transfer":{"friendly_name":null,"funding":"x"}}})"))
            .status,
        200);
    // The null in the patch removed friendly_name and the text replaced the numeric funding, while
    // the id came through untouched.
    const QJsonObject patched
        = peer.get(eu, cookie, t.transfer_id).body.value("transfer").toObject();
    EXPECT_FALSE(patched.contains("friendly_name"));
    EXPECT_EQ(patched.value("funding"), QJsonValue("x"));
    EXPECT_EQ(patched.value("transfer_id").toString(), t.transfer_id);
    // The rule gave no count, so it served one reply and the next read is whole again.
    EXPECT_TRUE(peer.get(eu, cookie, t.transfer_id)
                    .body.value("transfer")
                    .toObject()
                    .contains("friendly_name"));

    // A status rule counts down, by region and transfer.
    DevCloudFault unavailable;
    // All conditions must match. The EU bootstrap below is answered normally and does not use up
    // one of the two faults.
    unavailable.route = QStringLiteral("bootstrap");
    unavailable.region = QStringLiteral("US");
    unavailable.transfer_id = t.transfer_id;
    unavailable.times = 2;
    unavailable.fault.status = 503;
    service().add_cloud_fault(unavailable);
    EXPECT_EQ(peer.bootstrap(eu, t.locator_hash).status, 200);
    EXPECT_EQ(peer.bootstrap(us, t.locator_hash).status, 503);
    EXPECT_EQ(peer.bootstrap(us, t.locator_hash).status, 503);
    // Both faults are spent, so the third US request goes through.
    EXPECT_EQ(peer.bootstrap(us, t.locator_hash).status, 200);
    QList<int> statuses;
    for (const QJsonValue &entry : service().cloud_log(t.transfer_id)) {
        if (entry.toObject().value("route") == QJsonValue("bootstrap"))
            statuses.append(entry.toObject().value("status").toInt());
    }
    // Faulted replies are logged like any others, in the order of the requests.
    EXPECT_EQ(statuses, (QList<int> { 200, 503, 503, 200 }));
    // The oldest entry comes first, so index 0 is the create from the start of this test.
    const QJsonObject created_entry = service().cloud_log(t.transfer_id).at(0).toObject();
    EXPECT_EQ(created_entry.value("route"), QJsonValue("create"));
    EXPECT_EQ(created_entry.value("region"), QJsonValue("EU"));
    EXPECT_EQ(created_entry.value("status"), QJsonValue(201));
    EXPECT_EQ(created_entry.value("cookie"), QJsonValue(true));
    // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal characters.
    EXPECT_EQ(created_entry.value("body_sha256").toString().size(), 64);
    EXPECT_EQ(peer.call(eu, "GET", "/__dev/cloud/log/" + t.transfer_id).body.value("log").toArray(),
        service().cloud_log(t.transfer_id));

    // The landed exact-path faults still apply to cloud paths, and a rule with a cookie
    // rotation rotates it.
    DevFault exact;
    // Queued by exact path instead of by route name, which is the other way to set a fault.
    exact.status = 500;
    service().queue_fault(QStringLiteral("/api/v1/cloud-transfers/options"), exact);
    EXPECT_EQ(peer.options(eu, cookie).status, 500);
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/faults", {},
                      json(R"({"route":"list","rotate_cookie":true})"))
                  .status,
        200);
    // This request still goes out with the old cookie and succeeds; the rotation takes effect with
    // its answer.
    const CloudPeerReply rotated = peer.list(eu, cookie);
    EXPECT_EQ(rotated.status, 200);
    EXPECT_TRUE(rotated.header("Set-Cookie").startsWith("vf_sid="));
    // The old cookie is dead after the rotation.
    EXPECT_EQ(code_of(peer.list(eu, cookie)), "session_expired");
    // Skips the 7 characters of "vf_sid=" and cuts at the first semicolon, which drops the
    // cookie's attributes. The fixture's cookie has to be replaced because all later calls in this
    // test use it.
    cookie = QString::fromLatin1(rotated.header("Set-Cookie").mid(7).split(';').front());
    EXPECT_EQ(peer.list(eu, cookie).status, 200);

    // An unknown route, a count of zero, a patch that is not an object and a filler size out of
    // range are each refused.
    const QList<QJsonObject> bad_rules = { json(R"({"route":"upload"})"),
        json(R"({"route":"get","times":0})"), json(R"({"route":"get","patch":[1]})"),
        json(R"({"route":"get","filler_bytes":1e12})") };
    for (const QJsonObject &rule : bad_rules)
        EXPECT_EQ(peer.call(eu, "POST", "/__dev/cloud/faults", {}, rule).status, 400);
    EXPECT_EQ(
        peer.call(eu, "POST", "/__dev/cloud/hold", {}, json(R"({"route":"nothing"})")).status, 400);

    // A held create is carried out at once; only its answer waits for the release.
    const CloudPeerTransfer held = folder();
    ASSERT_EQ(
        peer.call(eu, "POST", "/__dev/cloud/hold-reply", {}, json(R"({"route":"create"})")).status,
        200);
    CloudPeerReply late;
    std::atomic<bool> answered { false };
    // The create runs on its own thread because it blocks until the release, and it uses its own
    // peer while this thread goes on working with the fixture's.
    std::thread sender([&] {
        CloudScriptedPeer own;
        late = own.create(eu, cookie, CloudScriptedPeer::create_body(held, choices()));
        answered = true;
    });
    // Waits for the transfer to appear in the service, which proves that the create was carried
    // out.
    const bool made
        = vf::test_support::wait_until([&] { return !dump(held.transfer_id).isEmpty(); });
    EXPECT_TRUE(made);
    // The transfer exists by now, so an unset flag means the answer is still being held back.
    EXPECT_FALSE(answered.load());
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/release", {}, QJsonObject {}).status, 200);
    // late is a plain object written by the thread, so it may be read only after the join.
    sender.join();
    EXPECT_EQ(late.status, 201);
    // hold-reply caught a single answer. Were the rule still active, this call would wait for a
    // release that nobody sends.
    EXPECT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(folder(), choices())).status,
        201); // one reply only
}

// Unlike hold-reply, hold stays in force for all matching requests until the release. Two renames
// show this, with a second transfer as the counterexample.
TEST_F(CloudManagementTest, HoldWithholdsEveryMatchingReplyUntilReleased)
{
    const CloudPeerTransfer t = folder();
    const CloudPeerTransfer other = folder();
    ASSERT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(t, choices())).status, 201);
    ASSERT_EQ(
        peer.create(eu, cookie, CloudScriptedPeer::create_body(other, choices())).status, 201);
    // Narrowed to one transfer, so the rename of the other one below is answered at once.
    ASSERT_EQ(peer.call(eu, "POST", "/__dev/cloud/hold", {},
                      QJsonObject { { "route", "name" }, { "transfer_id", t.transfer_id } })
                  .status,
        200);
    EXPECT_EQ(peer.rename(eu, cookie, other.transfer_id, "Not held").status, 200);

    // Two renames of the held transfer: both are carried out, neither is answered.
    std::atomic<int> answered { 0 };
    // Starts at 0, which is no HTTP status, so a thread that never got its answer would show up in
    // the final checks.
    std::array<std::atomic<int>, 2> statuses {};
    std::thread first([&] {
        CloudScriptedPeer own;
        statuses[0] = own.rename(eu, cookie, t.transfer_id, "One").status;
        ++answered;
    });
    // The second rename must not start before the first is visible. Otherwise the two could land
    // in either order, and with "One" written last the wait for "Two" might never end.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return record(t.transfer_id).value("friendly_name") == QJsonValue("One"); }));
    std::thread second([&] {
        CloudScriptedPeer own;
        statuses[1] = own.rename(eu, cookie, t.transfer_id, "Two").status;
        ++answered;
    });
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return record(t.transfer_id).value("friendly_name") == QJsonValue("Two"); }));
    // Both new names are stored at this point, yet neither thread has its reply.
    EXPECT_EQ(answered.load(), 0);
    // A single release lets both waiting replies go.
    service().release_cloud();
    first.join();
    second.join();
    EXPECT_EQ(statuses[0].load(), 200);
    EXPECT_EQ(statuses[1].load(), 200);
    // The rule ended with the release.
    EXPECT_EQ(peer.rename(eu, cookie, t.transfer_id, "Three").status, 200);
}

// Checks that the control routes over HTTP have the same effect as the direct service calls, and
// that bad input is refused. The transfer made here moves region and passes its end on the way,
// which the last checks rely on.
TEST_F(CloudManagementTest, SurfaceRoutesMatchTheirCalls)
{
    const CloudPeerTransfer t = folder();
    ASSERT_EQ(peer.create(eu, cookie, CloudScriptedPeer::create_body(t, choices())).status, 201);
    // Names three settings only.
    const CloudPeerReply settings = peer.call(eu, "POST", "/__dev/cloud/settings", {},
        json(
            R"({"max_concurrent_relay_streams":2,"relay_admission_mode":"dero_zaru","receive_session_limit":3})"));
    ASSERT_EQ(settings.status, 200);
    EXPECT_EQ(service().cloud_settings().max_concurrent_relay_streams, 2);
    EXPECT_EQ(service().cloud_settings().receive_session_limit, 3);
    // The answer to a change is the full set of settings, the same as a plain read gives.
    EXPECT_EQ(peer.call(eu, "GET", "/__dev/cloud/settings").body, settings.body);
    // An unknown key is refused rather than skipped, and in the next call so is a number given as
    // text.
    EXPECT_EQ(
        peer.call(eu, "POST", "/__dev/cloud/settings", {}, json(R"({"bogus":1})")).status, 400);
    EXPECT_EQ(peer.call(eu, "POST", "/__dev/cloud/settings", {}, json(R"({"free_cap_bytes":"1"})"))
                  .status,
        400);
    EXPECT_EQ(peer.call(eu, "POST", "/__dev/cloud/options", {},
                      json(R"({"username":"ada","enabled":{"free_account":false}})"))
                  .status,
        200);
    // The route's change for ada is visible in her own options.
    EXPECT_EQ(peer.options(eu, cookie).body.value("enabled").toObject().value("free_account"),
        QJsonValue(false));
    EXPECT_EQ(
        peer.call(eu, "POST", "/__dev/cloud/options", {}, json(R"({"username":"nobody"})")).status,
        404);

    // An unknown region is not found, whereas the lower-case "us" in the next call is accepted and
    // stored as "US".
    EXPECT_EQ(peer.call(eu, "POST", "/__dev/cloud/move", {},
                      QJsonObject { { "transfer_id", t.transfer_id }, { "region", "XX" } })
                  .status,
        404);
    EXPECT_EQ(peer.call(eu, "POST", "/__dev/cloud/move", {},
                      QJsonObject { { "transfer_id", t.transfer_id }, { "region", "us" } })
                  .status,
        200);
    EXPECT_EQ(dump(t.transfer_id).value("home"), QJsonValue("US"));
    // The transfer ends 7 days after its creation, so 8 days puts the service's clock past that
    // end.
    EXPECT_EQ(peer.call(eu, "POST", "/__dev/cloud/clock", {},
                      QJsonObject { { "offset_seconds", 8 * kDay } })
                  .status,
        200);
    // Asked in the US region because the transfer has just moved there. Its delivery state has
    // become 6 through the clock alone, with no request that changed it.
    EXPECT_EQ(peer.get(us, cookie, t.transfer_id)
                  .body.value("transfer")
                  .toObject()
                  .value("delivery_state"),
        QJsonValue(6));
    EXPECT_EQ(
        peer.call(eu, "POST", "/__dev/cloud/clock", {}, QJsonObject { { "offset_seconds", "8" } })
            .status,
        400);
    EXPECT_EQ(
        peer.call(eu, "GET", "/__dev/cloud/transfers/" + t.transfer_id).body, dump(t.transfer_id));
    // A well-formed id that belongs to no transfer.
    EXPECT_EQ(
        peer.call(eu, "GET", "/__dev/cloud/transfers/00000000-0000-4000-8000-000000000000").status,
        404);

    // Seeding takes states that would otherwise need an upload, and keeps a key it does not know,
    // such as extra.
    const CloudPeerReply seeded = peer.call(eu, "POST", "/__dev/cloud/transfers", {},
        json(
            R"({"username":"ada","transfers":[{"friendly_name":"Seeded","funding":1,"upload_state":3,"delivery_state":4,"extra":{"a":1}}]})"));
    ASSERT_EQ(seeded.status, 200);
    const QString seeded_id = seeded.body.value("transfer_ids").toArray().at(0).toString();
    // Reads the stored record back to show that the given fields were kept as sent, the nested
    // object included.
    const QJsonObject r = record(seeded_id);
    EXPECT_EQ(r.value("funding"), QJsonValue(1));
    EXPECT_EQ(r.value("delivery_state"), QJsonValue(4));
    EXPECT_EQ(r.value("extra"), QJsonValue(json(R"({"a":1})")));
    // A refused record seeds nothing of its batch.
    const CloudPeerReply refused = peer.call(eu, "POST", "/__dev/cloud/transfers", {},
        json(R"({"username":"ada","transfers":[{"friendly_name":"Fine"},{"funding":7}]})"));
    // The second record's funding is out of range, which refuses the request as a whole.
    EXPECT_EQ(refused.status, 400);
    // The one item is the record seeded above. "Fine" was not stored although it was valid and
    // came first, and the created transfer is not listed here because its home is now US.
    EXPECT_EQ(peer.list(eu, cookie, "limit=100").body.value("items").toArray().size(), 1);
}

} // namespace dev_service_cloud_management_test
} // namespace vorlen::devservice::test
