// The cloud transfers management client against the devservice's own cloud routes: what the
// service accepts comes back as its object, what it refuses as a failure in fixed words.

#include "native_relay/cloud/cloud_transfer_client.h"

#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"
#include "support/qt_gtest_printers.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace vorlen::native {
namespace cloud_transfer_client_service_test {

using devservice::DevAccount;
using devservice::DevCloudFault;
using devservice::DevRequest;
using devservice::DevServiceHost;

// The same text for every refusal except a lost sign-in; the error code is what tells refusals
// apart.
const QString kFallback = QStringLiteral("Cloud transfer request failed. Try again.");
const QString kSignInRequired = QStringLiteral("Sign in required");
// The service's clock, fixed so that seeded times mean the same on every run.
constexpr qint64 kNow = 1800000000;

// Each test gets its own service with two signed-in accounts, so that one can hold transfers the
// other must not see.
class CloudTransferClientServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        // Set before any account, session or transfer is created, so that everything the service
        // stamps uses the fixed time.
        host.service().set_clock([] { return kNow; });
        owner_cookie = add_signed_in(QStringLiteral("cloud-owner"));
        stranger_cookie = add_signed_in(QStringLiteral("cloud-stranger"));
        ASSERT_FALSE(owner_cookie.isEmpty());
        ASSERT_FALSE(stranger_cookie.isEmpty());
    }

    // Returns the session cookie of the new account. SetUp treats an empty one as a failure.
    QString add_signed_in(const QString &username)
    {
        DevAccount account;
        account.username = username;
        account.email = username + QStringLiteral("@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        return host.service().open_session(username);
    }

    // An empty cookie makes a signed-out client.
    CloudTransferClientConfig config(const QString &cookie) const
    {
        CloudTransferClientConfig made;
        made.api_base_url = host.base_url();
        made.session_cookie = cookie;
        made.allow_local_http = true;
        made.timeout_ms = 10000;
        return made;
    }

    // One record per name, of the owner unless told, in the private workspace.
    QStringList seed(
        const QJsonArray &records, const QString &username = QStringLiteral("cloud-owner"))
    {
        // The ids come back in the order of the records, which the tests rely on to name them.
        return host.service().seed_cloud_transfers(username, records);
    }

    DevServiceHost host;
    QString owner_cookie;
    QString stranger_cookie;
};

using Operation = std::function<CloudTransferResult(CloudTransferClient &)>;

// The cases form one sequence against one service, so their order matters. Beta is revoked before
// the second revoke is refused and before its record is read, and the rename of alpha is checked
// again at the end. Moving or removing a case can change what later ones see.
TEST_F(CloudTransferClientServiceTest, TheServiceAnswersAndRefusals)
{
    const QStringList ids = seed(QJsonArray {
        QJsonObject { { "friendly_name", "Alpha" }, { "funding", 3 }, { "created_at", kNow - 100 },
            { "expires_at", kNow + 86400 } },
        QJsonObject { { "friendly_name", "Beta" }, { "funding", 2 }, { "created_at", kNow - 50 } },
        QJsonObject { { "friendly_name", "Old" }, { "funding", 3 }, { "created_at", kNow - 10 } },
    });
    ASSERT_EQ(ids.size(), 3);
    const QString alpha = ids.at(0);
    const QString beta = ids.at(1);
    const QString old = ids.at(2);
    // Expires this one transfer directly. Moving the service's clock forward instead could also
    // have expired the others.
    ASSERT_TRUE(host.service().expire_cloud_transfer(old));
    const QStringList foreign = seed(QJsonArray { QJsonObject { { "friendly_name", "Theirs" } } },
        QStringLiteral("cloud-stranger"));
    ASSERT_EQ(foreign.size(), 1);

    // check_body may be left empty, and it is called only for cases that expect success.
    struct Case
    {
        const char *name;
        bool signed_in;
        Operation call;
        int status;
        QString code; // empty: ok
        std::function<void(const QJsonObject &)> check_body;
    };
    // A body without a transfer gives an empty object, so the comparison that follows fails as a
    // normal expectation.
    const auto transfer_of
        = [](const QJsonObject &body) { return body.value(QStringLiteral("transfer")).toObject(); };
    // Several of these lambdas capture the ids above by reference, so the table must not outlive
    // them.
    const std::vector<Case> cases = {
        { "options signed out are the defaults", false,
            [](CloudTransferClient &c) { return c.options(QString()); }, 200, {},
            [](const QJsonObject &body) {
                // The default is true, so a missing field fails the check instead of passing as
                // false.
                EXPECT_FALSE(body.value("preview").toObject().value("authenticated").toBool(true));
                // Seven days in seconds: 7 * 86400.
                EXPECT_EQ(body.value("default_expiry_seconds").toInteger(), 604800);
            } },
        { "options of the private workspace", true,
            [](CloudTransferClient &c) { return c.options(QStringLiteral("private")); }, 200, {},
            [](const QJsonObject &body) {
                EXPECT_TRUE(body.value("preview").toObject().value("authenticated").toBool());
            } },
        { "options of a team the service does not know", true,
            [](CloudTransferClient &c) { return c.options(QStringLiteral("team-unknown")); }, 403,
            QStringLiteral("workspace_forbidden"), {} },
        { "the first page by name", true,
            [](CloudTransferClient &c) {
                // With a limit of 1 and three transfers of this owner, Alpha comes first by name
                // and the rest must be reachable through a cursor.
                return c.list(QJsonObject {
                    { "limit", 1 }, { "sort", "name" }, { "workspace_id", "private" } });
            },
            200, {},
            [](const QJsonObject &body) {
                const QJsonArray items = body.value("items").toArray();
                ASSERT_EQ(items.size(), 1);
                EXPECT_EQ(items.at(0).toObject().value("friendly_name").toString(),
                    QStringLiteral("Alpha"));
                // A string here, not null or a missing key, is how the service says that another
                // page follows.
                EXPECT_TRUE(body.value("cursor").isString());
            } },
        { "a sort the service does not offer", true,
            [](CloudTransferClient &c) {
                return c.list(QJsonObject { { "sort", "sideways" } });
            },
            400, QStringLiteral("invalid_request"), {} },
        { "a cursor the service never issued", true,
            [](CloudTransferClient &c) {
                return c.list(QJsonObject { { "cursor", "forged" } });
            },
            400, QStringLiteral("invalid_request"), {} },
        { "an upper-case id is the same transfer", true,
            [&](CloudTransferClient &c) {
                return c.metadata(alpha.toUpper(), QStringLiteral("private"));
            },
            200, {},
            [&](const QJsonObject &body) {
                // The answer carries the id as it was first issued, not in the upper-case spelling
                // that was asked for.
                EXPECT_EQ(transfer_of(body).value("transfer_id").toString(), alpha);
            } },
        { "another workspace's view of it", true,
            [&](CloudTransferClient &c) { return c.metadata(alpha, QStringLiteral("team-7")); },
            404, QStringLiteral("cloud_transfer_not_found"), {} },
        { "another account's transfer", true,
            [&](CloudTransferClient &c) { return c.metadata(foreign.at(0), QString()); }, 404,
            QStringLiteral("cloud_transfer_not_found"), {} },
        { "a blank name", true,
            [&](CloudTransferClient &c) {
                // Two spaces are not an empty string, so this shows that a name made only of
                // spaces is refused too.
                return c.rename(alpha, QString(), QStringLiteral("  "));
            },
            400, QStringLiteral("invalid_friendly_name"), {} },
        { "a name with a control character", true,
            [&](CloudTransferClient &c) {
                return c.rename(alpha, QString(), QStringLiteral("a\u0007b"));
            },
            400, QStringLiteral("invalid_friendly_name"), {} },
        { "a rename", true,
            [&](CloudTransferClient &c) {
                // The angle brackets must come back exactly as sent, neither escaped nor removed.
                return c.rename(alpha, QStringLiteral("private"), QStringLiteral("Gamma <1>"));
            },
            200, {},
            [&](const QJsonObject &body) {
                EXPECT_EQ(transfer_of(body).value("friendly_name").toString(),
                    QStringLiteral("Gamma <1>"));
            } },
        { "a free transfer's expiry is not extendable", true,
            [&](CloudTransferClient &c) { return c.extend_expiry(beta, QString(), kNow + 700000); },
            409, QStringLiteral("cloud_expiry_not_extendable"), {} },
        { "an expiry before the current one", true,
            [&](CloudTransferClient &c) { return c.extend_expiry(alpha, QString(), kNow + 86399); },
            400, QStringLiteral("invalid_expiry"), {} },
        { "revoke is an empty 204", true,
            [&](CloudTransferClient &c) { return c.revoke(beta, QStringLiteral("private")); }, 204,
            {}, [](const QJsonObject &body) { EXPECT_TRUE(body.isEmpty()); } },
        { "a second revoke is not found", true,
            [&](CloudTransferClient &c) { return c.revoke(beta, QString()); }, 404,
            QStringLiteral("cloud_transfer_not_found"), {} },
        { "an expired transfer is not renamed", true,
            [&](CloudTransferClient &c) { return c.rename(old, QString(), QStringLiteral("New")); },
            410, QStringLiteral("cloud_transfer_expired"), {} },
        { "nor extended", true,
            [&](CloudTransferClient &c) { return c.extend_expiry(old, QString(), kNow + 90000); },
            409, QStringLiteral("cloud_transfer_expired"), {} },
        { "its record shows delivery code 6", true,
            [&](CloudTransferClient &c) { return c.metadata(old, QString()); }, 200, {},
            [&](const QJsonObject &body) {
                // Expiry does not hide the record: it can still be read, although renaming and
                // extending it were both refused.
                EXPECT_EQ(transfer_of(body).value("delivery_state").toInt(), 6);
            } },
        { "and it can still be revoked", true,
            [&](CloudTransferClient &c) { return c.revoke(old, QString()); }, 204, {}, {} },
        { "the revoked record shows delivery code 5", true,
            [&](CloudTransferClient &c) { return c.metadata(beta, QString()); }, 200, {},
            [&](const QJsonObject &body) {
                // A revoked transfer also stays readable, while revoking it a second time answers
                // as if it did not exist.
                EXPECT_EQ(transfer_of(body).value("delivery_state").toInt(), 5);
            } },
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so no cookie or other client state carries over; what the
        // cases share is the state of the service.
        CloudTransferClient client(config(c.signed_in ? owner_cookie : QString()));
        const CloudTransferResult result = c.call(client);
        // Status and code are checked separately because neither implies the other. An expired
        // transfer gives the same code for a rename and for an extension, but 410 for the first
        // and 409 for the second.
        EXPECT_EQ(result.http_status, c.status);
        EXPECT_EQ(result.ok, c.code.isEmpty());
        EXPECT_EQ(result.error_code, c.code);
        // No case here may ask for a sign-in, not even the signed-out one or the 403: that flag is
        // for a session that has ended.
        EXPECT_FALSE(result.authentication_required);
        if (c.code.isEmpty()) {
            EXPECT_TRUE(result.error_message.isEmpty());
            if (c.check_body)
                c.check_body(result.body);
        } else {
            EXPECT_EQ(result.error_message, kFallback);
            // A failure hands over no body, so callers cannot mistake the service's error object
            // for a transfer.
            EXPECT_TRUE(result.body.isEmpty());
        }
    }

    // The refusals changed nothing: the rename that went through is the only change to alpha.
    CloudTransferClient client(config(owner_cookie));
    // Read afresh from the service, so that it shows what was stored and not what an earlier
    // answer claimed.
    const CloudTransferResult read = client.metadata(alpha, QString());
    ASSERT_TRUE(read.ok);
    const QJsonObject record = read.body.value(QStringLiteral("transfer")).toObject();
    EXPECT_EQ(record.value("friendly_name").toString(), QStringLiteral("Gamma <1>"));
    // Still the seeded expiry: the refused attempt to set it to kNow + 86399, one second earlier,
    // left no trace.
    EXPECT_EQ(record.value("expires_at").toInteger(), kNow + 86400);

    // The service saw our credentials only where they belong.
    for (const DevRequest &request : host.service().requests()) {
        // The log covers the whole service, so requests to other routes are passed over.
        if (!request.path.startsWith(QLatin1String("/api/v1/cloud-transfers")))
            continue;
        // The management client identifies itself by the session cookie, so an Authorization
        // header on these routes would be a credential sent where it is not used.
        EXPECT_TRUE(request.header_values("Authorization").isEmpty());
    }
}

TEST_F(CloudTransferClientServiceTest, AnEndedSessionAsksForASignIn)
{
    // At least one session must have ended, or the request below would succeed. The client still
    // holds the old cookie text, which the service no longer accepts.
    ASSERT_GE(host.service().end_sessions(QStringLiteral("cloud-owner")), 1);
    CloudTransferClient client(config(owner_cookie));
    const CloudTransferResult result = client.list(QJsonObject());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.http_status, 401);
    // This flag, with its own message in place of the general one, lets a caller offer a sign-in
    // rather than a retry.
    EXPECT_TRUE(result.authentication_required);
    EXPECT_EQ(result.error_code, QStringLiteral("session_expired"));
    EXPECT_EQ(result.error_message, kSignInRequired);
}

TEST_F(CloudTransferClientServiceTest, ARotationByTheServiceIsCarriedToTheNextCall)
{
    const QStringList ids = seed(QJsonArray { QJsonObject { { "friendly_name", "Kept" } } });
    ASSERT_EQ(ids.size(), 1);
    DevCloudFault rule;
    // Limited to the list route, so the metadata calls further down do not rotate the cookie
    // again.
    rule.route = QStringLiteral("list");
    rule.fault.rotate_cookie = true;
    host.service().add_cloud_fault(rule);

    QStringList reported;
    CloudTransferClientConfig made = config(owner_cookie);
    // The callback writes to a local by reference. That list is declared before the client and so
    // outlives it.
    made.session_cookie_rotated = [&reported](const QString &fresh) { reported.append(fresh); };
    CloudTransferClient client(std::move(made));
    ASSERT_TRUE(client.list(QJsonObject()).ok);
    ASSERT_EQ(reported.size(), 1);
    EXPECT_NE(reported.front(), owner_cookie);
    // The client has to adopt the new cookie itself as well as report it; the callback alone would
    // leave its next request with the old one.
    EXPECT_EQ(client.session_cookie(), reported.front());

    // The old cookie stopped working; the client's next call carries the new one and succeeds.
    CloudTransferClient stale(config(owner_cookie));
    // A second client with the old cookie is turned away, which proves that the success below
    // comes from the rotated cookie and not from the old one still being valid.
    EXPECT_EQ(stale.metadata(ids.front(), QString()).http_status, 401);
    const CloudTransferResult next = client.metadata(ids.front(), QString());
    EXPECT_TRUE(next.ok) << next.error_code.toStdString();
    // Still one report: a call that brings no new cookie must not trigger the callback.
    EXPECT_EQ(reported.size(), 1);
}

} // namespace cloud_transfer_client_service_test
} // namespace vorlen::native
