// The request frame against the devservice over real sockets, with canned replies: headers,
// verbs, the order of error texts, the time limit, the stop flag, the reply size limit, the
// address rule and cookie rotation.

#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_client_p.h"
#include "devservice/core/dev_service_host.h"

#include "support/qt_gtest_printers.h"
#include "support/wait_until.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

namespace vorlen::desktop::vault {

// Reaches the frame's private request path for the verb and header cases.
class VaultClientFrameProbe
{
public:
    // Forwards to the client's private send_json_request. The reply body is the return value,
    // while the HTTP status and error text come back through the caller's pointers. A null
    // generation, the default, leaves the configured one in force, and a non-empty one replaces
    // it.
    static QByteArray send(VaultClient &client, const QString &method, const QString &path,
                           const QJsonObject &body, int *status, QString *error,
                           const QString &generation = QString(),
                           const QString &operation = QStringLiteral("probe"))
    {
        // The call also reports a network code, which is dropped here because the cases using the
        // probe judge status, error text, body and recorded request only.
        int network = 0;
        return client.send_json_request(operation, method, path, body, status, &network, error,
                                        generation);
    }
};

namespace vault_client_frame_test {

using devservice::DevFault;
using devservice::DevRequest;
using devservice::DevServiceHost;

// Each case that sends here first queues its own reply for this path, so the result does not
// depend on how the service would route it.
const QString kProbePath = QStringLiteral("/api/v1/vaults/probe/folders");

// GoogleTest builds a new fixture for every test, so host, session and rotation list start fresh.
// Clients are locals of the test bodies and are gone before these members, which matters because
// their callback points back into the fixture.
class VaultClientFrameTest : public ::testing::Test
{
protected:
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no case runs against a host
    // that did not start or with an empty session.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        devservice::DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        // The session is opened for the account added just above, so the name here has to match
        // that account's username.
        cookie = host.service().open_session(QStringLiteral("ada"));
        ASSERT_FALSE(cookie.isEmpty());
    }

    // Gives a configuration that works against the local host. Tests change only the fields they
    // are about, before building the client from it.
    VaultClientConfig config()
    {
        VaultClientConfig c;
        c.api_base_url = host.base_url();
        c.session_cookie = cookie;
        c.timeout_ms = 5000;
        // Records each cookie the client reports as changed, in order. A test can then tell one
        // adoption from two, and none from one.
        c.on_session_cookie_changed = [this](const QString &rotated) { rotations.append(rotated); };
        return c;
    }

    // Queues one canned answer for a path. Tests queue it before the request it is meant for, and
    // queue another for each further request that needs one.
    void reply_once(const QString &path, int status, const QByteArray &body,
                    devservice::HeaderPairs headers = {})
    {
        DevFault fault;
        fault.status = status;
        fault.body = body;
        fault.headers = std::move(headers);
        host.service().queue_fault(path, fault);
    }

    // Fits only when exactly one request has reached the path since the last clear_requests(). It
    // uses EXPECT because ASSERT cannot be used in a function that returns a value, and it returns
    // a default request for an empty list so that back() is not called on nothing.
    DevRequest only_request(const QString &path)
    {
        const QList<DevRequest> requests = host.service().requests_to(path);
        EXPECT_EQ(requests.size(), 1);
        return requests.isEmpty() ? DevRequest() : requests.back();
    }

    // A second region listens on its own port: another origin for the redirect case.
    DevServiceHost host{{QStringLiteral("EU"), QStringLiteral("US")}};
    // The value SetUp obtained from the service. It stays unchanged when a client rotates its own
    // copy, so tests can compare against it.
    QString cookie;
    QStringList rotations;
};

// Each row gives four inputs and the exact values expected for three headers. A generation is sent
// only as a plain positive decimal that fits a signed 64-bit integer: "9" and 9223372036854775807
// go out, while "0", "01", " 1" and 9223372036854775808 leave the header off.
TEST_F(VaultClientFrameTest, CommonAndGenerationHeadersFollowTheirRules)
{
    const struct
    {
        const char *name;
        QString cookie;
        QString release;
        QString configured;
        // An argument wins even when it is unusable: with "17" configured, "42" sends 42, but "0"
        // sends no header instead of falling back to 17. A null argument leaves the configured
        // value in use.
        QString argument;
        // Lists tell an absent header (empty list) from one sent with an empty value, and would
        // also expose a header sent twice.
        QList<QByteArray> cookie_header;
        QList<QByteArray> release_header;
        QList<QByteArray> generation_header;
    } cases[] = {
        {"defaults", QStringLiteral("c1"), QStringLiteral("desktop/3"), {}, {}, {"vf_sid=c1"},
         {"desktop/3"}, {}},
        {"no cookie", {}, QStringLiteral("desktop/3"), {}, {}, {}, {"desktop/3"}, {}},
        // Sent as held; HTTP drops the white space that ends a header line.
        {"cookie with spaces as held", QStringLiteral(" c 2 "), QStringLiteral("desktop/3"), {},
         {}, {"vf_sid= c 2"}, {"desktop/3"}, {}},
        {"release trimmed", QStringLiteral("c1"), QStringLiteral("  desktop/3  "), {}, {},
         {"vf_sid=c1"}, {"desktop/3"}, {}},
        {"release of blanks", QStringLiteral("c1"), QStringLiteral("   "), {}, {}, {"vf_sid=c1"},
         {}, {}},
        {"configured generation", {}, {}, QStringLiteral("17"), {}, {}, {}, {"17"}},
        {"argument replaces it", {}, {}, QStringLiteral("17"), QStringLiteral("42"), {}, {},
         {"42"}},
        {"invalid argument replaces a valid one", {}, {}, QStringLiteral("17"),
         QStringLiteral("0"), {}, {}, {}},
        {"largest", {}, {}, QStringLiteral("9223372036854775807"), {}, {}, {},
         {"9223372036854775807"}},
        {"2^63", {}, {}, QStringLiteral("9223372036854775808"), {}, {}, {}, {}},
        {"leading zero", {}, {}, QStringLiteral("01"), {}, {}, {}, {}},
        {"leading blank", {}, {}, QStringLiteral(" 1"), {}, {}, {}, {}},
        {"single digit", {}, {}, QStringLiteral("9"), {}, {}, {}, {"9"}},
    };
    // Cookie, release and configured generation reach the client through its constructor, so every
    // row builds a new one.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VaultClientConfig conf = config();
        conf.session_cookie = c.cookie;
        conf.client_release = c.release;
        conf.authorization_generation = c.configured;
        VaultClient client(conf);
        // Without this, requests left from the previous row would be counted too and only_request
        // would fail from the second row on.
        host.service().clear_requests();
        reply_once(kProbePath, 200, "{}");
        int status = 0;
        QString error;
        VaultClientFrameProbe::send(client, QStringLiteral("POST"), kProbePath, QJsonObject(),
                                    &status, &error, c.argument);
        EXPECT_EQ(status, 200);
        const DevRequest request = only_request(kProbePath);
        EXPECT_EQ(request.header_values("Cookie"), c.cookie_header);
        EXPECT_EQ(request.header_values("X-VorlenFile-Client-Release"), c.release_header);
        EXPECT_EQ(request.header_values("X-VorlenFile-Vault-Authorization-Generation"),
                  c.generation_header);
        // These two do not vary with the row: they are sent even though the body object is empty
        // and the cookie or release may be missing.
        EXPECT_EQ(request.header_values("Accept"), QList<QByteArray>{"application/json"});
        EXPECT_EQ(request.header_values("Content-Type"), QList<QByteArray>{"application/json"});
    }
}

// list_workspaces takes the direct path instead of send_json_request. The configured "5" would be
// valid there, so its absence shows that the path leaves it out, not that the value was rejected.
TEST_F(VaultClientFrameTest, DirectRequestsNeverSendTheGeneration)
{
    VaultClientConfig conf = config();
    conf.authorization_generation = QStringLiteral("5");
    VaultClient client(conf);
    reply_once(QStringLiteral("/api/v1/vault/list"), 200, "[]");
    EXPECT_TRUE(client.list_workspaces().ok);
    const DevRequest request = only_request(QStringLiteral("/api/v1/vault/list"));
    EXPECT_TRUE(request.header_values("X-VorlenFile-Vault-Authorization-Generation").isEmpty());
    // This sets the direct GET apart from a GET sent through the private request path, which does
    // carry a Content-Type, as the verb cases check.
    EXPECT_TRUE(request.header_values("Content-Type").isEmpty());
    EXPECT_EQ(request.method, QByteArray("GET"));
}

// GET, DELETE and PUT are recognised in any letter case, and PATCH goes out as POST. The same body
// object is passed for each row, but a GET sends it empty.
TEST_F(VaultClientFrameTest, VerbsAreChosenIgnoringCase)
{
    const QJsonObject body{{QStringLiteral("k"), QStringLiteral("v")}};
    const struct
    {
        const char *method;
        QByteArray verb;
        QByteArray body;
    } cases[] = {
        {"get", "GET", ""},        {"Get", "GET", ""},      {"GET", "GET", ""},
        {"PATCH", "POST", R"({"k":"v"})"}, {"post", "POST", R"({"k":"v"})"},
        {"delete", "DELETE", R"({"k":"v"})"}, {"Put", "PUT", R"({"k":"v"})"},
    };
    // One client serves all rows because only the method argument changes between them.
    VaultClient client(config());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        host.service().clear_requests();
        reply_once(kProbePath, 200, "{}");
        int status = 0;
        QString error;
        VaultClientFrameProbe::send(client, QString::fromLatin1(c.method), kProbePath, body,
                                    &status, &error);
        const DevRequest request = only_request(kProbePath);
        EXPECT_EQ(request.method, c.verb);
        // For the three GET rows this proves the body was dropped, since {"k":"v"} was passed in.
        // For the others it pins the compact JSON form, without blanks.
        EXPECT_EQ(request.body, c.body);
        EXPECT_EQ(request.header_values("Content-Type"), QList<QByteArray>{"application/json"});
    }
}

// Every canned reply goes to two methods: list_workspaces on the direct path and rename_object on
// the private request path. A 401, a 429 or a challenge gives both the same text, and the other
// failures give each method its own sentence. Words from the reply body do not reach the error
// text.
TEST_F(VaultClientFrameTest, ErrorTextsComeInOrderAndNeverFromTheService)
{
    // The redirect row appends a path without a leading slash, so it relies on this base URL
    // ending in one.
    const QByteArray other_origin = host.base_url(QStringLiteral("US")).toString().toUtf8();
    const struct
    {
        const char *name;
        int status;
        QByteArray body;
        devservice::HeaderPairs headers;
        QString list_error;
        QString rename_error;
        // The code is taken from the reply's "error" field, not from "error_category": the first
        // row gives "x", not "y". A value with a space, such as "a b", gives an empty code, though
        // the status and sentence remain.
        QString code;
    } cases[] = {
        {"404 with codes", 404, R"({"error":"x","error_category":"y","message":"z"})", {},
         QStringLiteral("Could not load Vault workspaces."),
         QStringLiteral("Could not rename Vault object."), QStringLiteral("x")},
        {"code with spaces", 409, R"({"error":"a b","message":"devservice: no"})", {},
         QStringLiteral("Could not load Vault workspaces."),
         QStringLiteral("Could not rename Vault object."), {}},
        {"401", 401, R"({"error":"session_expired","message":"devservice: expired"})", {},
         QStringLiteral("Sign in required"), QStringLiteral("Sign in required"),
         QStringLiteral("session_expired")},
        {"403 challenge", 403, "<html>Just a moment</html>",
         {{"Content-Type", "text/html"}, {"cf-mitigated", "challenge"}},
         desktop_cloudflare_challenge_message(), desktop_cloudflare_challenge_message(), {}},
        {"429", 429, "devservice: slow", {},
         QStringLiteral("Request was rate limited. Wait a moment and try again."),
         QStringLiteral("Request was rate limited. Wait a moment and try again."), {}},
        {"500 html", 500, "<!doctype html><h1>devservice broke</h1>",
         {{"Content-Type", "text/html"}}, QStringLiteral("Could not load Vault workspaces."),
         QStringLiteral("Could not rename Vault object."), {}},
        {"500 plain text", 500, "devservice: plain words", {{"Content-Type", "text/plain"}},
         QStringLiteral("Could not load Vault workspaces."),
         QStringLiteral("Could not rename Vault object."), {}},
        {"302 to another origin", 302, "", {{"Location", other_origin + "api/v1/vault/list"}},
         QStringLiteral("Could not load Vault workspaces."),
         QStringLiteral("Could not rename Vault object."), {}},
    };
    VaultClient client(config());
    // Renaming posts to the vault's folders path, the same one folder creation uses, so the canned
    // reply has to be queued there.
    const QString rename_path = QStringLiteral("/api/v1/vaults/v1/folders");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host.service().clear_requests();
        // Both replies are queued before either call, one per path, so each method meets the same
        // failure.
        reply_once(QStringLiteral("/api/v1/vault/list"), c.status, c.body, c.headers);
        reply_once(rename_path, c.status, c.body, c.headers);
        const ListVaultWorkspacesResult list = client.list_workspaces();
        EXPECT_FALSE(list.ok);
        // The status is reported as received, so the 302 row shows 302 itself and not the outcome
        // of a followed redirect.
        EXPECT_EQ(list.http_status, c.status);
        EXPECT_EQ(list.error, c.list_error);
        EXPECT_EQ(list.error_code, c.code);
        VaultRenameObjectRequest rename;
        rename.object_id = QStringLiteral("o1");
        const VaultMutationResult renamed = client.rename_object(QStringLiteral("v1"), rename);
        EXPECT_FALSE(renamed.ok);
        EXPECT_EQ(renamed.http_status, c.status);
        EXPECT_EQ(renamed.error, c.rename_error);
        EXPECT_EQ(renamed.error_code, c.code);
        // Nothing followed a redirect: each method sent exactly its one request.
        EXPECT_EQ(host.service().requests().size(), 2);
    }
}

// A 2xx status alone does not make a result ok. The body must also have the form the method needs,
// and when it does not, the real status is kept beside the method's own sentence.
TEST_F(VaultClientFrameTest, UnusableSuccessBodiesGiveTheMethodsSentence)
{
    VaultClient client(config());
    // An object where the workspace list is expected; the other tests use "[]" as the smallest
    // accepted list.
    reply_once(QStringLiteral("/api/v1/vault/list"), 200, "{}");
    const ListVaultWorkspacesResult list = client.list_workspaces();
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(list.http_status, 200);
    EXPECT_EQ(list.error, QStringLiteral("Could not load Vault workspaces."));

    // The reverse mismatch: an empty array is refused because the overview has to be an object.
    reply_once(QStringLiteral("/api/v1/vaults/v1/overview"), 200, "[]");
    const VaultOverviewResult overview = client.overview(QStringLiteral("v1"));
    EXPECT_FALSE(overview.ok);
    EXPECT_EQ(overview.http_status, 200);
    EXPECT_EQ(overview.error, QStringLiteral("Could not load Vault overview."));

    // Here the outer type is an object, yet an empty one is not enough for a search result. The
    // private_search flag must also stay false, so a caller cannot take the failure for a
    // completed private search.
    reply_once(QStringLiteral("/api/v1/vaults/v1/search"), 200, "{}");
    const VaultPrivateSearchResult search = client.private_search(QStringLiteral("v1"), {});
    EXPECT_FALSE(search.ok);
    EXPECT_EQ(search.error, QStringLiteral("Could not search Vault."));
    EXPECT_FALSE(search.private_search);

    VaultCreateFolderRequest folder;
    // Creation compares the id in the reply with the one the caller chose. Sending "c1" and
    // receiving "c2" is a failure even with status 201, and it has a sentence of its own.
    folder.client_object_id = QStringLiteral("c1");
    reply_once(QStringLiteral("/api/v1/vaults/v1/folders"), 201, R"({"object_id":"c2"})");
    const VaultMutationResult created = client.create_folder(QStringLiteral("v1"), folder);
    EXPECT_FALSE(created.ok);
    EXPECT_EQ(created.http_status, 201);
    EXPECT_EQ(created.error,
              QStringLiteral("Vault folder creation returned an unexpected object ID."));
}

// No replies are canned here and the results are discarded: only what the service recorded
// matters, in the order the four calls were made.
TEST_F(VaultClientFrameTest, PathsAndQueriesCarryIdsAsOneSegmentOrItem)
{
    VaultClient client(config());
    host.service().clear_requests();
    (void)client.browser(QStringLiteral(" a/b c "), QStringLiteral(" p&x=1 "), QStringLiteral(" "),
                         QStringLiteral("s+1"));
    (void)client.unlock_vault(QString(), QStringLiteral("  recovery "));
    (void)client.activity(QStringLiteral("v"), {30, 5, QStringLiteral(" g ")});
    (void)client.activity(QStringLiteral("v"), {0, 0, QStringLiteral("g")});
    const QList<DevRequest> requests = host.service().requests();
    // An ASSERT, because the checks below index into the list and must not run if a request is
    // absent.
    ASSERT_EQ(requests.size(), 4);
    // The id " a/b c " is trimmed first and then encoded, so its slash becomes %2F and its inner
    // blank %20. An unencoded slash would split the id into two segments and address another path.
    EXPECT_EQ(requests[0].path, QStringLiteral("/api/v1/vaults/a%2Fb%20c/browser"));
    // Trimming leaves the third argument empty, so its item is omitted altogether. Encoding & and
    // = keeps "p&x=1" from adding an item named x, and + becomes %2B because many query parsers
    // read a bare + as a blank.
    EXPECT_EQ(requests[0].query, QStringLiteral("parent_object_id=p%26x%3D1&selected_object_id=s%2B1"));
    // A null vault id is not refused: it leaves an empty segment between the two slashes and the
    // request is still sent.
    EXPECT_EQ(requests[1].path, QStringLiteral("/api/v1/vaults//unlock"));
    EXPECT_EQ(requests[1].body, QByteArray(R"({"wrap_type":"recovery"})"));
    // The limit is held to the range 1 to 25, so 30 becomes 25 here and 0 becomes 1 in the next
    // query. The guid is trimmed from " g " to "g".
    EXPECT_EQ(requests[2].query, QStringLiteral("limit=25&before_event_at=5&before_guid=g"));
    // With an event time of 0 both paging items are left out, even though a guid was given: the
    // guid is sent only together with a time.
    EXPECT_EQ(requests[3].query, QStringLiteral("limit=1"));
}

// Covers both request paths against a service that takes the request and does not answer. Status 0
// marks that no HTTP status was received.
TEST_F(VaultClientFrameTest, TimeLimitEndsTheWaitWithItsOwnText)
{
    VaultClientConfig conf = config();
    // Short enough to keep the test quick, and it reappears in the expected text, which shows that
    // the message uses the configured limit.
    conf.timeout_ms = 150;
    VaultClient client(conf);
    DevFault stall;
    stall.stall = true;
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/v1/objects"), stall);
    host.service().queue_fault(QStringLiteral("/api/v1/vault/list"), stall);
    const VaultMutationResult deleted = client.delete_object(QStringLiteral("v1"), {});
    EXPECT_FALSE(deleted.ok);
    EXPECT_EQ(deleted.http_status, 0);
    EXPECT_EQ(deleted.error, QStringLiteral("Network timeout after 150 ms."));
    const ListVaultWorkspacesResult list = client.list_workspaces();
    EXPECT_EQ(list.http_status, 0);
    EXPECT_EQ(list.error, QStringLiteral("Network timeout after 150 ms."));
}

// The flag gives two different texts. Raised before sending, it reports the changed file; raised
// during the wait, it gives "Operation canceled".
TEST_F(VaultClientFrameTest, StopFlagBeforeSendsNothingAndDuringAbortsTheRequest)
{
    VaultClient client(config());
    // Shared ownership lets the test keep changing the flag after the client has received it.
    auto stop = std::make_shared<std::atomic_bool>(true);
    client.set_upload_source_change_stop(stop);
    host.service().clear_requests();
    // All three calls run while this list is being built, before the first pass of the loop, so
    // the body only inspects finished results.
    for (const VaultMutationResult &r :
         {client.create_folder(QStringLiteral("v1"), {}),
          client.delete_object(QStringLiteral("v1"), {}), client.restore_vault(QStringLiteral("v1"))}) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.http_status, 0);
        EXPECT_EQ(r.error, QStringLiteral("The selected file changed and cannot be uploaded safely."));
    }
    EXPECT_TRUE(host.service().requests().isEmpty());
    // The direct pattern takes no stop flag.
    reply_once(QStringLiteral("/api/v1/vault/list"), 200, "[]");
    EXPECT_TRUE(client.list_workspaces().ok);

    // Lowered again so that restore_object gets past the check before sending; otherwise the wait,
    // which the second half is about, would not be reached.
    stop->store(false);
    DevFault stall;
    stall.stall = true;
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/v1/objects/restore"), stall);
    // Raised once the request is in the service's hands, from the client's own event loop.
    QTimer raise;
    // The test thread is blocked inside restore_object by then, so this handler can run only
    // because the client's wait processes events. Waiting for the recorded request makes sure the
    // flag rises during the wait and not before sending.
    QObject::connect(&raise, &QTimer::timeout, [&] {
        if (!host.service().requests_to(QStringLiteral("/api/v1/vaults/v1/objects/restore")).isEmpty())
            stop->store(true);
    });
    raise.start(5);
    const VaultMutationResult restored = client.restore_object(QStringLiteral("v1"), {});
    EXPECT_FALSE(restored.ok);
    EXPECT_EQ(restored.http_status, 0);
    EXPECT_EQ(restored.error, QStringLiteral("Operation canceled"));
}

// Cancel and pause behave alike here. Unlike the upload source flag, they give the same text
// whether they are raised before sending or during the wait.
TEST_F(VaultClientFrameTest, TransferCancelAndPauseStopBeforeSendingAndCutAWait)
{
    for (const bool use_pause : {false, true}) {
        SCOPED_TRACE(use_pause ? "pause" : "cancel");
        VaultClient client(config());
        auto cancel = std::make_shared<std::atomic_bool>(false);
        auto pause = std::make_shared<std::atomic_bool>(false);
        client.set_transfer_stop_flags(cancel, pause);
        // Picks the flag this round raises while the other stays false, so each is shown to be
        // enough alone.
        auto &raised = use_pause ? *pause : *cancel;
        raised.store(true);
        host.service().clear_requests();
        const VaultMutationResult refused = client.create_folder(QStringLiteral("v1"), {});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.http_status, 0);
        EXPECT_EQ(refused.error, QStringLiteral("Operation canceled"));
        EXPECT_TRUE(host.service().requests().isEmpty());

        // The same client is used again: a refusal does not stick, and once the flag is lowered
        // the next request is sent.
        raised.store(false);
        DevFault stall;
        stall.stall = true;
        host.service().queue_fault(QStringLiteral("/api/v1/vaults/v1/objects/restore"), stall);
        // Declared inside the round, so it is destroyed before the flags its handler refers to.
        QTimer raise;
        QObject::connect(&raise, &QTimer::timeout, [&] {
            if (!host.service().requests_to(QStringLiteral("/api/v1/vaults/v1/objects/restore")).isEmpty())
                raised.store(true);
        });
        raise.start(5);
        const VaultMutationResult cut = client.restore_object(QStringLiteral("v1"), {});
        EXPECT_FALSE(cut.ok);
        EXPECT_EQ(cut.http_status, 0);
        EXPECT_EQ(cut.error, QStringLiteral("Operation canceled"));
    }
}

TEST_F(VaultClientFrameTest, WaitEndedByTheThreadsStopAbortsItsRequest)
{
    DevFault stall;
    stall.stall = true;
    host.service().queue_fault(QStringLiteral("/api/v1/vault/list"), stall);
    ListVaultWorkspacesResult result;
    // Built on the test thread, so the worker only reads the finished copy and does not touch the
    // host through config().
    const VaultClientConfig conf = config();
    std::unique_ptr<QThread> worker(QThread::create([&] {
        // Created inside the worker because Qt's network objects belong to the thread that makes
        // them and are to be used there.
        VaultClient client(conf);
        result = client.list_workspaces();
    }));
    worker->start();
    // quit() ends event loops that are already running, so the test first waits until the service
    // holds the request and the worker is waiting for its reply.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return !host.service().requests_to(QStringLiteral("/api/v1/vault/list")).isEmpty(); }));
    worker->quit(); // as the blocking worker pool's stop does
    // The worker writes result without a lock. Reading it below is valid only after wait() has
    // confirmed that the thread finished.
    ASSERT_TRUE(worker->wait(5000));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.http_status, 0);
    // The text tells this ending from the time limit, which would also give status 0 but report a
    // timeout.
    EXPECT_EQ(result.error, QStringLiteral("Operation canceled"));
}

TEST_F(VaultClientFrameTest, RepliesBeyondSixteenMebibytesAreCutOff)
{
    VaultClient client(config());
    // The limit itself is still accepted and one byte more is not. An oversized body comes back
    // empty instead of cut to the limit, so no caller parses half a reply.
    for (const auto &[size, kept] : std::initializer_list<std::pair<qint64, bool>>{
             {kVaultReplyBodyLimit, true}, {kVaultReplyBodyLimit + 1, false}}) {
        DevFault big;
        big.status = 200;
        big.filler_bytes = size;
        host.service().queue_fault(kProbePath, big);
        int status = 0;
        QString error;
        const QByteArray body = VaultClientFrameProbe::send(client, QStringLiteral("POST"),
                                                            kProbePath, {}, &status, &error);
        // The status arrives ahead of the body, so it stays 200 even when the body is discarded.
        EXPECT_EQ(status, 200) << size;
        EXPECT_EQ(body.size(), kept ? size : 0) << size;
    }
    DevFault big;
    big.status = 200;
    big.body = "[";
    // Together with the "[" above, the reply is exactly one byte over the limit.
    big.filler_bytes = kVaultReplyBodyLimit;
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/v1/overview"), big);
    const VaultOverviewResult overview = client.overview(QStringLiteral("v1"));
    EXPECT_FALSE(overview.ok);
    EXPECT_EQ(overview.http_status, 200);
    EXPECT_EQ(overview.error, QStringLiteral("Could not load Vault overview."));
}

TEST_F(VaultClientFrameTest, FolderListingsHaveTheirOwnLargerBound)
{
    // The first row below expects a size just over the plain limit to be accepted, which can hold
    // only while the listing limit is the larger one.
    static_assert(kVaultListingReplyBodyLimit > kVaultReplyBodyLimit);
    VaultClient client(config());
    const QByteArray listing = R"({"vault_id":"v1","current_object_id":"f1",)"
                               R"("entries":[{"id":"e1","type":"file"}]})";
    const QString path = QStringLiteral("/api/v1/vaults/v1/browser");
    // Padded with blanks, the listing stays readable JSON: only its size can refuse it.
    for (const auto &[size, kept] : std::initializer_list<std::pair<qint64, bool>>{
             {kVaultReplyBodyLimit + 1, true},
             {kVaultListingReplyBodyLimit, true},
             {kVaultListingReplyBodyLimit + 1, false}}) {
        DevFault big;
        big.status = 200;
        big.body = listing;
        big.filler_byte = ' ';
        // The filler makes up the rest, so body and filler together come to exactly the size under
        // test.
        big.filler_bytes = size - listing.size();
        host.service().queue_fault(path, big);
        const VaultBrowserResult result = client.browser(QStringLiteral("v1"), QString(), QString(), QString());
        EXPECT_EQ(result.ok, kept) << size;
        EXPECT_EQ(result.http_status, 200) << size;
        if (kept) {
            EXPECT_EQ(result.browser.current_object_id, QStringLiteral("f1")) << size;
            // Stops the test before entries[0] is read from an empty list.
            ASSERT_EQ(result.browser.entries.size(), 1u) << size;
            EXPECT_EQ(result.browser.entries[0].object_id, QStringLiteral("e1"));
        } else {
            EXPECT_EQ(result.error, QStringLiteral("Could not browse Vault."));
            EXPECT_TRUE(result.browser.entries.empty());
        }
    }
    // Other replies keep the plain bound.
    DevFault big;
    big.status = 200;
    big.body = R"({"vault_id":"v1"})";
    big.filler_byte = ' ';
    // One byte over the plain limit in total. The same size was accepted for a listing in the
    // first row above, so the refusal comes from the method's own bound.
    big.filler_bytes = kVaultReplyBodyLimit + 1 - big.body.size();
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/v1/overview"), big);
    EXPECT_FALSE(client.overview(QStringLiteral("v1")).ok);
}

TEST_F(VaultClientFrameTest, RefusedAddressSendsNothing)
{
    // Three ways to be refused: plain http to a host that is not local, a scheme other than http
    // even on the loopback address, and an empty address.
    for (const char *base : {"http://vault.example.test/", "ftp://127.0.0.1/", ""}) {
        SCOPED_TRACE(base);
        VaultClientConfig conf = config();
        conf.api_base_url = QUrl(QString::fromLatin1(base));
        VaultClient client(conf);
        host.service().clear_requests();
        const ListVaultWorkspacesResult list = client.list_workspaces();
        EXPECT_FALSE(list.ok);
        EXPECT_EQ(list.http_status, 0);
        EXPECT_EQ(list.error, QStringLiteral("The service address is not allowed."));
        // Repeats the check through the private request path, so both ways of sending apply the
        // address rule.
        const VaultMutationResult restored = client.restore_vault(QStringLiteral("v1"));
        EXPECT_EQ(restored.http_status, 0);
        EXPECT_EQ(restored.error, QStringLiteral("The service address is not allowed."));
        EXPECT_TRUE(host.service().requests().isEmpty());
    }
    // The configuration's flag lets plain http reach any host: the address is then tried.
    VaultClientConfig conf = config();
    conf.allow_local_http = true;
    // The .invalid domain is reserved and does not resolve, so the request passes the address rule
    // and then fails for another reason.
    conf.api_base_url = QUrl(QStringLiteral("http://vault.invalid/"));
    conf.timeout_ms = 2000;
    VaultClient client(conf);
    // Only the refusal text is ruled out, because how the failure is worded depends on the
    // machine's network.
    EXPECT_NE(client.list_workspaces().error, QStringLiteral("The service address is not allowed."));
}

// A vault id the service or a stored record gives is a path segment: one that is a path step
// would be folded away and name another endpoint, so nothing is sent for it.
TEST_F(VaultClientFrameTest, AnIdThatIsAPathStepSendsNothing)
{
    VaultClient client(config());
    // The last id shows that the check sees the trimmed value: " .. " becomes ".." and is refused
    // like the first.
    for (const char *id : {"..", ".", " .. "}) {
        SCOPED_TRACE(id);
        host.service().clear_requests();
        const VaultMutationResult restored = client.restore_vault(QString::fromLatin1(id));
        EXPECT_FALSE(restored.ok);
        EXPECT_EQ(restored.http_status, 0);
        EXPECT_EQ(restored.error, QStringLiteral("The service address is not allowed."));
        EXPECT_FALSE(client.overview(QString::fromLatin1(id)).ok);
        EXPECT_TRUE(host.service().requests().isEmpty());
    }
    // An id that merely holds dots is sent, encoded, to its own path.
    host.service().clear_requests();
    (void)client.overview(QStringLiteral("a..b"));
    // Exactly one request must exist before front() is read, and the count also shows that the
    // refusals above did not block this client.
    ASSERT_EQ(host.service().requests().size(), 1);
    EXPECT_EQ(host.service().requests().front().path, QStringLiteral("/api/v1/vaults/a..b/overview"));
}

TEST_F(VaultClientFrameTest, RotatedCookieIsAdoptedOnceAndSentNext)
{
    VaultClient client(config());
    reply_once(QStringLiteral("/api/v1/vault/list"), 200, "[]",
               {{"Set-Cookie", "vf_sid=rotated-1; Path=/; HttpOnly"}});
    ASSERT_TRUE(client.list_workspaces().ok);
    // Only the cookie's value is passed on, without its name or the attributes after the
    // semicolon.
    EXPECT_EQ(rotations, QStringList{QStringLiteral("rotated-1")});
    EXPECT_EQ(client.session_cookie(), QStringLiteral("rotated-1"));
    host.service().clear_requests();
    // Offers the value the client already holds, so this one exchange checks both that the new
    // cookie is sent and that repeating it is not reported as a change.
    reply_once(QStringLiteral("/api/v1/vault/list"), 200, "[]",
               {{"Set-Cookie", "vf_sid=rotated-1; Path=/; HttpOnly"}});
    ASSERT_TRUE(client.list_workspaces().ok);
    EXPECT_EQ(only_request(QStringLiteral("/api/v1/vault/list")).header_values("Cookie"),
              QList<QByteArray>{"vf_sid=rotated-1"});
    EXPECT_EQ(rotations.size(), 1); // the same cookie again calls nothing
}

// A manager shared with other clients finishes their replies too: a cookie another origin sets
// must not become the session this client sends.
TEST_F(VaultClientFrameTest, SharedManagerAdoptsCookiesFromItsOwnRepliesOnly)
{
    // Declared before the client so that it is destroyed after it, since the client works through
    // this manager.
    QNetworkAccessManager shared;
    VaultClient client(config(), &shared);
    const QString foreign_path = QStringLiteral("/elsewhere");
    DevFault fault;
    fault.status = 200;
    fault.body = "{}";
    fault.headers = {{"Set-Cookie", "vf_sid=foreign; Path=/; HttpOnly"}};
    host.service().queue_fault(foreign_path, fault);
    QNetworkRequest other(host.base_url(QStringLiteral("US")).resolved(QUrl(foreign_path)));
    // Sent on the manager directly, without the client, so its reply ends on the shared manager
    // while the client exists.
    QNetworkReply *reply = shared.get(other);
    ASSERT_TRUE(vf::test_support::wait_until([reply] { return reply->isFinished(); }));
    // The code that called get() has to dispose of the reply.
    reply->deleteLater();
    EXPECT_TRUE(rotations.isEmpty());
    EXPECT_EQ(client.session_cookie(), cookie);

    host.service().clear_requests();
    ASSERT_TRUE(client.list_workspaces().ok);
    // The whole header list is compared, so a foreign value added by the manager's own cookie
    // store would fail here as well.
    EXPECT_EQ(only_request(QStringLiteral("/api/v1/vault/list")).header_values("Cookie"),
              QList<QByteArray>{"vf_sid=" + cookie.toUtf8()});
}

// A client without a session stays without one: a cookie its reply offers is not picked up.
TEST_F(VaultClientFrameTest, ASignedOutClientNeverPicksUpACookie)
{
    VaultClientConfig conf = config();
    conf.session_cookie.clear();
    VaultClient client(conf);
    // Two rounds are needed: the first reply offers the cookie, and only a second request can show
    // that it was not kept and sent.
    for (int round = 0; round < 2; ++round) {
        host.service().clear_requests();
        reply_once(QStringLiteral("/api/v1/vault/list"), 200, "[]",
                   {{"Set-Cookie", "vf_sid=offered; Path=/; HttpOnly"}});
        ASSERT_TRUE(client.list_workspaces().ok);
        EXPECT_TRUE(only_request(QStringLiteral("/api/v1/vault/list")).header_values("Cookie").isEmpty());
    }
    // Checks the client's own state too, as the header test alone would not notice a cookie that
    // was stored but not sent.
    EXPECT_TRUE(client.session_cookie().isEmpty());
    EXPECT_TRUE(rotations.isEmpty());
}

} // namespace vault_client_frame_test
} // namespace vorlen::desktop::vault
