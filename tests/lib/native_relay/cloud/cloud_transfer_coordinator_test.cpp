// The cloud coordinator's control adapter and sender side against the devservice's cloud
// routes over real sockets: what may be sent where, how answers are classified, admission,
// restore, revoke and the seal, with every hostile answer refused in fixed words.

#include "native_relay/cloud/cloud_control.h"
#include "native_relay/cloud/cloud_transfer_coordinator.h"
#include "native_relay/cloud/cloud_transfer_policy.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/in_memory_native_secure_store.h"
#include "support/cloud_scripted_peer.h"
#include "support/qt_gtest_printers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace vorlen::native {
namespace cloud_transfer_coordinator_test {

using devservice::DevAccount;
using devservice::DevCloudFault;
using devservice::DevServiceHost;
using test::CloudPeerFile;
using test::CloudPeerTransfer;
using test::CloudScriptedPeer;

// Runs the cloud coordinator and its control adapter against a devservice living in the same
// process, mostly through tables whose rows each spoil one part of a good input. The fixture
// starts the service, signs in two accounts and builds transfers with admissions that match them.
// Tests plant a fault, call the coordinator, then compare the fixed error text and look at the
// requests the service recorded, which tells a local refusal from a refused answer. Lifecycle
// tests follow a needed order: admit_sender, sender_context for the first checkpoints,
// restore_sender, then preparing and sending the seal body. Background senders go from contexts to
// staging records without the restore.
constexpr qint64 kNow = 1800000000;
// The owner an admission claims. It is a field of the admission and separate from the session
// cookie, so a test can change the owner and keep the cookie valid, as the adoption check in
// AdmitsOnceAndIssuesContexts does.
const QString kOwner = QStringLiteral("account-ada");

// Gives a fresh random id on each call, so inside a case table it stands for a transfer or file
// that nothing else in the test knows.
QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Shared ground for the socket tests. Coordinators are built inside the tests, so they are gone
// before the host, network manager and store they work with, which are members here.
class CloudCoordinatorTest : public ::testing::Test
{
protected:
    // A failed ASSERT here keeps the test body from running, so no test goes on with a dead host
    // or an empty session cookie.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        // The service's clock stands still, so its answers do not depend on when or how slowly a
        // test runs.
        host.service().set_clock([] { return kNow; });
        for (const QString &name : { QStringLiteral("ada"), QStringLiteral("bob") }) {
            DevAccount account;
            account.username = name;
            account.email = name + QStringLiteral("@example.test");
            account.password = QStringLiteral("correct horse");
            host.service().add_account(account);
        }
        cookie = host.service().open_session(QStringLiteral("ada"));
        // A live session of another account. When a call refuses this cookie, the reason is that
        // it is not the transfer's session, not that the session is unknown.
        bob_cookie = host.service().open_session(QStringLiteral("bob"));
        ASSERT_FALSE(cookie.isEmpty());
    }

    // Returns a fresh adapter by value, so a test can change the deadline or set the rotation
    // callback on its own copy without touching other adapters.
    QtCloudControlAdapter adapter(bool loopback = true) const
    {
        QtCloudControlAdapter made(manager, eu, {}, loopback);
        // Long enough that an ordinary local answer does not run out of time; the stall case in
        // AdapterClassifiesAnswers sets its own 300 ms instead.
        made.deadline_ms = 10000;
        return made;
    }

    // The executor reaches the devservice; `loopback` only decides what the coordinator accepts.
    std::unique_ptr<CloudTransferCoordinator> coordinator(bool loopback = true)
    {
        // The lambda takes this adapter by copy because the coordinator keeps calling it after
        // this function has returned and the local is gone.
        QtCloudControlAdapter reach = adapter(true);
        return std::make_unique<CloudTransferCoordinator>(
            store, [reach](const CloudControlRequest &request) { return reach(request); }, eu,
            loopback);
    }

    // Builds a transfer with one file for each size, in order. The name uses the list's length
    // before the append, so sizes 5 and 7 become file-0.bin and file-1.bin. An empty size list is
    // allowed and, with a directory, gives a transfer of folders only.
    CloudPeerTransfer transfer(const QList<qint64> &sizes, const QJsonArray &directories = {})
    {
        QList<CloudPeerFile> files;
        for (qint64 size : sizes)
            files.append({ {}, QStringLiteral("file-%1.bin").arg(files.size()), size, {} });
        // EXPECT is used because ASSERT cannot return from a function that has a value. On failure
        // the caller gets an empty transfer, and the test is already marked as failed.
        auto made = CloudScriptedPeer::make_transfer(files, eu, directories, 1);
        EXPECT_TRUE(made.has_value());
        return made.value_or(CloudPeerTransfer {});
    }

    // One top-level folder, shown by its empty parent id. Passing it to transfer() makes a folder
    // transfer, which may hold no files and whose file names are compared exactly.
    static QJsonArray directories()
    {
        return QJsonArray { QJsonObject { { QStringLiteral("directory_id"), uuid() },
            { QStringLiteral("parent_id"), QString() },
            { QStringLiteral("name"), QStringLiteral("Photos") } } };
    }

    // Builds the admission from the transfer's own descriptor, so ids, names, sizes and parents
    // agree with the encrypted copy by construction. Tests rely on this: they start from an
    // accepted admission and break a single field to see which check answers.
    CloudSenderAdmission admission(const CloudPeerTransfer &made, bool background = false) const
    {
        CloudSenderAdmission a;
        a.owner_identity = kOwner;
        a.transfer_id = made.transfer_id;
        a.locator = made.locator;
        a.job_key = made.job_key;
        // Must equal the generation inside the descriptor. AdmissionIsBoundToItsDescriptor seals a
        // descriptor with generation 2 against this 1 and expects a refusal.
        a.generation = 1;
        a.attempt = 1;
        a.frames_per_segment = made.frames_per_segment;
        a.api_origin = eu;
        a.version = made.version;
        a.directories = made.descriptor.value(QStringLiteral("directories")).toArray();
        // What the caller supplies for the create call. The locator and capability hashes are not
        // put in here; the body returned by bound_create_body carries them.
        a.create_body = QJsonObject { { QStringLiteral("funding"), QStringLiteral("free_account") },
            { QStringLiteral("workspace_id"), QStringLiteral("private_workspace") },
            { QStringLiteral("friendly_name"), QStringLiteral("Holiday") },
            { QStringLiteral("password"), QString() },
            { QStringLiteral("retention_seconds"), 7 * 86400 },
            { QStringLiteral("encrypted_descriptor"), made.encrypted_descriptor } };
        // Without this member the sender works in confirmed mode: its context reports
        // background_upload as false and its checkpoints have version 5 instead of 6.
        if (background)
            a.create_body.insert(
                QStringLiteral("upload_processing_mode"), QStringLiteral("background_v1"));
        // Counts files in descriptor order. It is read for source_identity before it is advanced
        // at f.ordinal, so the first file gets 64768:1000 with ordinal 0 and the second 64768:1001
        // with ordinal 1.
        qint64 ordinal = 0;
        for (const QJsonValue &value : made.descriptor.value(QStringLiteral("files")).toArray()) {
            const QJsonObject file = value.toObject();
            CloudSenderFile f;
            f.file_id = file.value(QStringLiteral("file_id")).toString();
            f.name = file.value(QStringLiteral("name")).toString();
            f.path = QStringLiteral("/home/ada/") + f.name;
            f.source_identity = QStringLiteral("64768:%1").arg(1000 + ordinal);
            // The descriptor carries sizes as decimal text, not as JSON numbers, so the value is
            // parsed here.
            f.size = file.value(QStringLiteral("size")).toString().toLongLong();
            f.ordinal = ordinal++;
            f.parent_id = file.value(QStringLiteral("parent_id")).toString();
            a.files.append(f);
        }
        return a;
    }

    // Counts the create calls in the service's log for one transfer; each comparison adds 0 or 1.
    // A create counts even when the coordinator then refuses its answer, which is how tests tell a
    // refusal after sending from a repeat that was never sent.
    int creates(const QString &transfer_id)
    {
        int count = 0;
        for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
            count += entry.toObject().value(QStringLiteral("route")).toString()
                == QLatin1String("create");
        return count;
    }

    // Plants a rule that changes members of the service's own answer on the given route. The rest
    // of the answer stays genuine, so a refusal can only come from the patched members.
    void patch_next(const QString &route, const QJsonObject &patch)
    {
        DevCloudFault rule;
        rule.route = route;
        rule.fault.patch = patch;
        host.service().add_cloud_fault(rule);
    }

    // Must be declared before eu and us: members are initialised in declaration order, and both
    // URLs ask the host for its base address.
    mutable DevServiceHost host { { QStringLiteral("EU"), QStringLiteral("US"),
        QStringLiteral("AP") } };
    QUrl eu { host.base_url(QStringLiteral("EU")) };
    // A second working origin of the same devservice. It is well formed and reachable, so when a
    // request to it is refused the reason is that the session belongs to eu.
    QUrl us { host.base_url(QStringLiteral("US")) };
    // Mutable because adapter() is const and still has to hand out a manager that can send
    // requests.
    mutable QNetworkAccessManager manager;
    // The one store given to the coordinators and to CloudCheckpointStore. A second coordinator
    // built in the same test can therefore play a restarted program that finds its secure storage
    // as it was left.
    InMemoryNativeSecureStore store;
    QString cookie;
    QString bob_cookie;
};

// A grant needs a whole number of streams from 1 to 10 and a known mode spelled exactly. If either
// is wrong there is no policy at all; nothing is clamped or replaced by a default.
TEST(CloudTransferPolicy, ReadsOnlyExactGrants)
{
    struct Case
    {
        // Kept as raw JSON values so that the table can hold wrong types: the text "4", true and
        // null are refused just like a number out of range.
        QJsonValue streams;
        QJsonValue mode;
        int expected; // 0: no policy
    };
    // JSON does not tell 4.0 from 4, so 4.0 is accepted as four streams, while 2.5 is refused
    // rather than rounded. The range includes 10 and ends before 11, and "Free" fails because
    // modes are compared with their case.
    const std::vector<Case> cases = {
        { 1, QStringLiteral("free"), 1 },
        { 10, QStringLiteral("subscription_included"), 10 },
        { 4.0, QStringLiteral("dero_zaru"), 4 },
        { 0, QStringLiteral("free"), 0 },
        { 11, QStringLiteral("free"), 0 },
        { 2.5, QStringLiteral("free"), 0 },
        { QStringLiteral("4"), QStringLiteral("free"), 0 },
        { true, QStringLiteral("free"), 0 },
        { QJsonValue(), QStringLiteral("free"), 0 },
        { 4, QStringLiteral("Free"), 0 },
        { 4, QStringLiteral("metered"), 0 },
        { 4, 1, 0 },
        { 4, QJsonValue(QJsonValue::Undefined), 0 },
    };
    for (const Case &c : cases) {
        QJsonObject json { { QStringLiteral("max_concurrent_relay_streams"), c.streams } };
        // An undefined mode means the member is missing altogether, which differs from the null
        // used in the streams column: that one is inserted as a real JSON null.
        if (!c.mode.isUndefined())
            json.insert(QStringLiteral("relay_admission_mode"), c.mode);
        const auto policy = ::vorlen::cloud_transfer::file_concurrency_policy(json);
        SCOPED_TRACE(QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(policy.has_value(), c.expected != 0);
        // Guards the reads below, since the EXPECT above does not stop the test when a policy is
        // missing.
        if (policy) {
            EXPECT_EQ(policy->max_concurrent_relay_streams, c.expected);
            EXPECT_EQ(policy->relay_admission_mode, c.mode.toString());
        }
    }
    // Far beyond the range of an int, and converting such a double to int is undefined in C++, so
    // the limit has to be applied to the double itself.
    EXPECT_FALSE(::vorlen::cloud_transfer::file_stream_limit(QJsonValue(1e300)).has_value());
    EXPECT_FALSE(::vorlen::cloud_transfer::file_stream_limit(QJsonValue(-1)).has_value());
}

// ---- The control adapter ------------------------------------------------------------------

TEST_F(CloudCoordinatorTest, AdapterRefusesBeforeSending)
{
    const QString options = QStringLiteral("/api/v1/cloud-transfers/options");
    struct Case
    {
        const char *name;
        // The second member is the path, the third the session cookie, the fourth the bearer token
        // and the last the origin. An empty origin means the adapter's own, here eu.
        CloudControlRequest request;
        bool loopback;
    };
    // Each of these is eu with a single part added or changed, so the host would still be
    // reachable and only that part can cause the refusal.
    QUrl with_path = eu;
    with_path.setPath(QStringLiteral("/api"));
    QUrl with_query = eu;
    with_query.setQuery(QStringLiteral("a=1"));
    QUrl with_fragment = eu;
    with_fragment.setFragment(QStringLiteral("x"));
    QUrl with_user = eu;
    with_user.setUserName(QStringLiteral("ada"));
    // The port stays the same and only the spelling of the host changes. Even with the loopback
    // flag on, an origin that uses the name localhost is refused.
    QUrl by_name = eu;
    by_name.setHost(QStringLiteral("localhost"));
    // A path that begins with two slashes would replace the host when resolved against the origin,
    // so a leading slash alone is not enough. A cookie and a bearer token exclude each other, and
    // the cookie may not travel to another origin, even one that is as well formed as us.
    const std::vector<Case> cases = {
        { "cookie and bearer", { "GET", options, cookie, QStringLiteral("token"), {}, {} }, true },
        { "path to another host", { "GET", QStringLiteral("//evil.test/x"), {}, {}, {}, {} },
            true },
        { "relative path", { "GET", QStringLiteral("api/v1/cloud-transfers"), {}, {}, {}, {} },
            true },
        { "method PUT", { "PUT", options, cookie, {}, {}, {} }, true },
        { "cookie to another origin", { "GET", options, cookie, {}, {}, us }, true },
        { "loopback http without the flag", { "GET", options, {}, {}, {}, {} }, false },
        { "origin with a path", { "GET", options, {}, {}, {}, with_path }, true },
        { "origin with a query", { "GET", options, {}, {}, {}, with_query }, true },
        { "origin with a fragment", { "GET", options, {}, {}, {}, with_fragment }, true },
        { "origin with a user", { "GET", options, {}, {}, {}, with_user }, true },
        { "loopback spelled as a name", { "GET", options, {}, {}, {}, by_name }, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the request record so that the check below speaks for this row only.
        host.service().clear_requests();
        const CloudControlResponse response = adapter(c.loopback)(c.request);
        // Status 0 is the adapter's answer for a request it did not send as well as for an
        // unusable reply, always with an empty body. The check on the service's record is what
        // tells the two apart here.
        EXPECT_EQ(response.status, 0);
        EXPECT_TRUE(response.body.isEmpty());
        EXPECT_TRUE(host.service().requests().isEmpty());
        QString error;
        // With status 0 there is no error code to look up, so the sentence is the label passed in
        // followed by "was rejected."
        EXPECT_FALSE(CloudTransferCoordinator::response_ok(
            response, &error, QStringLiteral("Cloud upload options")));
        EXPECT_EQ(error, QStringLiteral("Cloud upload options was rejected."));
    }
}

// A 200 counts only with a JSON object of acceptable size; otherwise it becomes status 0. Statuses
// such as 204, 302 and 409 pass through as they came, because callers decide by them.
TEST_F(CloudCoordinatorTest, AdapterClassifiesAnswers)
{
    const QString options = QStringLiteral("/api/v1/cloud-transfers/options");
    // The fixed text around the filler takes 8 bytes, 6 before it and 2 after. For 2097152 bytes
    // that leaves 2097144 letters, which the last check of the loop counts again. The size must be
    // at least 8.
    const auto body_of = [](qsizetype size) {
        // {"a":"xxx..."} of exactly `size` bytes.
        return QByteArray("{\"a\":\"") + QByteArray(size - 8, 'x') + QByteArray("\"}");
    };
    struct Case
    {
        const char *name;
        devservice::DevFault fault;
        int deadline_ms;
        int status;
        QString error_code; // of the body kept
    };
    // The plain 200 that the other 200 faults copy before they set a body.
    devservice::DevFault empty;
    empty.status = 200;
    devservice::DevFault not_json = empty;
    not_json.body = "not json";
    devservice::DevFault array = empty;
    array.body = "[1,2]";
    // The redirect points to a host outside the devservice. Getting 302 back shows the adapter
    // reported the redirect itself instead of going there.
    devservice::DevFault redirect;
    redirect.status = 302;
    redirect.headers = { { "Location", "https://evil.test/" } };
    devservice::DevFault exact = empty;
    // The limit of 2 MiB is inclusive: 2097152 bytes are read in full and 2097153 are refused as a
    // whole, not cut short.
    exact.body = body_of(2097152);
    devservice::DevFault over = empty;
    over.body = body_of(2097153);
    // The service takes the request and does not answer, so the result is decided by the deadline
    // alone.
    devservice::DevFault stall;
    stall.stall = true;
    devservice::DevFault no_content;
    no_content.status = 204;
    // The body of an error answer has to survive, since response_ok picks its sentence by the code
    // in "error".
    devservice::DevFault zaru;
    zaru.status = 409;
    zaru.body = R"({"error":"cloud_dero_zaru_unavailable","message":"<script>"})";
    const std::vector<Case> cases = {
        { "200 with an empty body", empty, 10000, 0, {} },
        { "200 not JSON", not_json, 10000, 0, {} },
        { "200 with an array", array, 10000, 0, {} },
        { "a redirect is not followed", redirect, 10000, 302, {} },
        { "a body at the limit", exact, 10000, 200, {} },
        { "one byte over the limit", over, 10000, 0, {} },
        { "no answer within the deadline", stall, 300, 0, {} },
        { "204", no_content, 10000, 204, {} },
        { "409 keeps its body", zaru, 10000, 409, QStringLiteral("cloud_dero_zaru_unavailable") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DevCloudFault rule;
        rule.route = QStringLiteral("options");
        rule.fault = c.fault;
        host.service().add_cloud_fault(rule);
        QtCloudControlAdapter run = adapter();
        // Set for each row, because only the stalled request is meant to run out of time; the
        // others keep 10 seconds.
        run.deadline_ms = c.deadline_ms;
        const CloudControlResponse response = run({ "GET", options, cookie, {}, {}, {} });
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body.value(QStringLiteral("error")).toString(), c.error_code);
        // Checks that the whole value arrived, so a body at the limit is neither truncated nor
        // emptied.
        if (c.status == 200) {
            EXPECT_EQ(response.body.value(QStringLiteral("a")).toString().size(), 2097152 - 8);
        }
    }
    // The stalled request is still parked in the service although the client gave up on it long
    // ago; it is let go before the fixture takes the host down.
    host.service().release_held();
}

// A new cookie is reported only when the request itself carried one. Reporting it after an
// anonymous or bearer request would replace the signed-in session with a cookie that was not
// issued for it.
TEST_F(CloudCoordinatorTest, AdapterReportsARotatedCookieOnlyForCookieRequests)
{
    QStringList rotated;
    QtCloudControlAdapter run = adapter();
    // Collects each reported cookie, so the test can check both that nothing was reported and that
    // one rotation is reported exactly once.
    run.cookie_rotated = [&](const QString &fresh) { rotated.append(fresh); };
    const auto rotate_next = [&](const QString &route) {
        DevCloudFault rule;
        rule.route = route;
        rule.fault.rotate_cookie = true;
        host.service().add_cloud_fault(rule);
    };
    rotate_next(QStringLiteral("options"));
    const CloudControlResponse anonymous
        = run({ "GET", QStringLiteral("/api/v1/cloud-transfers/options"), {}, {}, {}, {} });
    EXPECT_EQ(anonymous.status, 200);
    EXPECT_TRUE(rotated.isEmpty());

    rotate_next(QStringLiteral("final_inventory"));
    const CloudControlResponse bearer
        = run({ "GET", QStringLiteral("/api/v1/cloud-transfers/%1/inventory").arg(uuid()), {},
            QStringLiteral("token"), {}, {} });
    // The transfer id is random, so the exact status does not matter. What matters is that an
    // answer came back, otherwise the silent callback would prove nothing.
    EXPECT_NE(bearer.status, 0);
    EXPECT_TRUE(rotated.isEmpty());

    rotate_next(QStringLiteral("options"));
    const CloudControlResponse signed_in
        = run({ "GET", QStringLiteral("/api/v1/cloud-transfers/options"), cookie, {}, {}, {} });
    EXPECT_EQ(signed_in.status, 200);
    // ASSERT, because the lines below read element 0 and would go out of range if nothing had been
    // reported.
    ASSERT_EQ(rotated.size(), 1);
    EXPECT_NE(rotated.at(0), cookie);
    EXPECT_TRUE(host.service().session_is_valid(rotated.at(0)));
}

// Four service codes have a sentence of their own; any other failure, with or without a body,
// falls back to the label and "was rejected." Success statuses need no body.
TEST(CloudTransferCoordinatorResponse, EveryCodeHasItsSentence)
{
    struct Case
    {
        int status;
        QJsonObject body;
        bool ok;
        QString message;
    };
    // Each coded body also carries a message with markup in it. The whole sentence is compared
    // below, so any text taken over from the service would show up.
    const auto code = [](const char *text) {
        return QJsonObject { { QStringLiteral("error"), QLatin1String(text) },
            { QStringLiteral("message"), QStringLiteral("<b>from the service</b>") } };
    };
    const std::vector<Case> cases = {
        { 200, {}, true, {} },
        { 204, {}, true, {} },
        { 413, code("cloud_storage_limit"), false,
            QStringLiteral("There is not enough account storage. Manage retained files or choose "
                           "a Dero Zaru.") },
        { 402, code("cloud_transfer_limit"), false,
            QStringLiteral("The selected funding does not cover this transfer. Review your limits "
                           "or choose another funding option.") },
        { 409, code("cloud_dero_zaru_unavailable"), false,
            QStringLiteral("This Dero Zaru is unavailable or reserved by another transfer.") },
        { 429, code("cloud_dero_zaru_attempt_limit"), false,
            QStringLiteral("This Dero Zaru has reached its cloud upload attempt limit. Use Live "
                           "delivery or another Dero Zaru.") },
        { 409, {}, false, QStringLiteral("Cloud transfer admission was rejected.") },
        { 500, code("internal"), false, QStringLiteral("Cloud transfer admission was rejected.") },
        { 0, {}, false, QStringLiteral("Cloud transfer admission was rejected.") },
    };
    for (const Case &c : cases) {
        // Preset to see that success leaves the caller's text alone, while a failure replaces all
        // of it.
        QString error = QStringLiteral("untouched");
        const bool ok = CloudTransferCoordinator::response_ok(
            { c.status, c.body }, &error, QStringLiteral("Cloud transfer admission"));
        EXPECT_EQ(ok, c.ok) << c.status;
        EXPECT_EQ(error, c.ok ? QStringLiteral("untouched") : c.message) << c.status;
    }
    // This is the published SHA-256 of "abc" in lower-case hex, so it pins both the hash function
    // and the spelling that the service is sent. The error pointer may be null.
    EXPECT_EQ(CloudTransferCoordinator::locator_hash(QStringLiteral("abc"), nullptr),
        QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// ---- Sender admission ---------------------------------------------------------------------

TEST_F(CloudCoordinatorTest, UploadProcessingModeReadsTheOptions)
{
    // One coordinator serves all rows, so the mode has to be read from the service's current
    // options on each call rather than remembered from the row before.
    auto c = coordinator();
    struct Case
    {
        QJsonObject options;
        QString mode; // empty: invalid
    };
    // Without an override the service's own options lead to background_v1. A list with only
    // confirmed_v1 gives that mode, and so does a null in place of the list. A list that offers
    // only background_v1 is invalid, as is plain text instead of a list.
    const std::vector<Case> cases = {
        { {}, QStringLiteral("background_v1") },
        { { { "upload_processing_modes", QJsonArray { "confirmed_v1" } } },
            QStringLiteral("confirmed_v1") },
        { { { "upload_processing_modes", QJsonArray { "background_v1" } } }, {} },
        { { { "upload_processing_modes", QStringLiteral("confirmed_v1") } }, {} },
        { { { "upload_processing_modes", QJsonValue() } }, QStringLiteral("confirmed_v1") },
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(QJsonDocument(row.options).toJson(QJsonDocument::Compact).toStdString());
        // Goes back to the default options first, so that an override from the row before cannot
        // carry over. For the first row this reset is the whole setup.
        ASSERT_TRUE(host.service().set_cloud_options(QStringLiteral("ada"), {}));
        if (!row.options.isEmpty()) {
            ASSERT_TRUE(host.service().set_cloud_options(QStringLiteral("ada"), row.options));
        }
        QString error;
        const auto mode = c->upload_processing_mode(QString(), cookie, &error);
        EXPECT_EQ(mode.value_or(QString()), row.mode);
        EXPECT_EQ(error,
            row.mode.isEmpty() ? QStringLiteral("Cloud upload processing options are invalid.")
                               : QString());
    }
    QString error;
    // A cookie of blanks counts as none and gets a sentence about signing in. The unknown name
    // below is different: there the service turns the request down and the general sentence is
    // used.
    EXPECT_FALSE(c->upload_processing_mode(QString(), QStringLiteral("  "), &error));
    EXPECT_EQ(error, QStringLiteral("Sign in to check cloud upload options."));
    EXPECT_FALSE(c->upload_processing_mode(QStringLiteral("team-unknown"), cookie, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud upload options was rejected."));
}

// Admission is remembered by transfer: the same admission again succeeds without a second create,
// and the grant then answers for the policy, the edge origin and the contexts. Those are handed
// out only for a known file and the current cookie.
TEST_F(CloudCoordinatorTest, AdmitsOnceAndIssuesContexts)
{
    auto c = coordinator();
    // An empty file beside one of 3145733 bytes, five past a whole number of MiB, so the second
    // size cannot be mistaken for a rounded one.
    const CloudPeerTransfer made = transfer({ 0, 3 * 1048576 + 5 });
    const CloudSenderAdmission a = admission(made);
    QString error;
    ASSERT_TRUE(c->admit_sender(a, cookie, &error)) << error.toStdString();
    // The repeat has to succeed, so a caller may retry after an unclear result. The count below
    // shows that no second create was sent.
    ASSERT_TRUE(c->admit_sender(a, cookie, &error)) << error.toStdString();
    EXPECT_EQ(creates(a.transfer_id), 1);
    EXPECT_EQ(host.service()
                  .cloud_transfer(a.transfer_id)
                  .value("record")
                  .toObject()
                  .value("transfer_id")
                  .toString(),
        a.transfer_id);

    // Same transfer, same valid cookie, only the owner differs. The refusal comes from the
    // coordinator's own record, since the number of creates stays at 1.
    CloudSenderAdmission other = a;
    other.owner_identity = QStringLiteral("account-bob");
    EXPECT_FALSE(c->admit_sender(other, cookie, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud transfer cannot be adopted by a different account."));
    EXPECT_EQ(creates(a.transfer_id), 1);

    const auto policy = c->sender_concurrency_policy(a.transfer_id);
    ASSERT_TRUE(policy);
    // The 4 comes from the service's answer; the admission built by the fixture names no limit.
    EXPECT_EQ(policy->max_concurrent_relay_streams, 4);
    EXPECT_TRUE(::vorlen::cloud_transfer::valid_admission_mode(policy->relay_admission_mode));
    EXPECT_TRUE(valid_control_origin(c->sender_edge_origin(a.transfer_id), true));

    const auto context = c->sender_context(a.transfer_id, a.files.at(1).file_id, cookie, &error);
    ASSERT_TRUE(context) << error.toStdString();
    EXPECT_EQ(context->file_ordinal, 1u);
    EXPECT_EQ(context->logical_size, a.files.at(1).size);
    EXPECT_EQ(context->job_key, a.job_key);
    EXPECT_EQ(context->edge_origin, c->sender_edge_origin(a.transfer_id));
    EXPECT_TRUE(context->allow_loopback_http);
    EXPECT_FALSE(context->background_upload);
    ASSERT_TRUE(context->checkpoint);
    // Version 5 is the confirmed kind; the background test gets 6. The chain of 64 zeros is the
    // starting value of a file with no committed segment, and restore_sender expects that form at
    // segment 0.
    EXPECT_EQ(context->checkpoint->checkpoint_version, 5);
    EXPECT_EQ(context->checkpoint->commitment_chain, QString(64, u'0'));
    // The reference is made of the transfer and file ids, so each file of a transfer has its own
    // entry in the secure store.
    EXPECT_EQ(context->checkpoint->secret_ref,
        QStringLiteral("cloud-context:send:%1:%2").arg(a.transfer_id, a.files.at(1).file_id));
    EXPECT_TRUE(cloud_checkpoint_is_valid(*context->checkpoint, &error)) << error.toStdString();

    EXPECT_FALSE(c->sender_context(a.transfer_id, uuid(), cookie, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud sender context is unavailable."));
    // From here on the old cookie gets no context and the new one does, although the service never
    // issued "fresh-cookie". The comparison is with the cookie the coordinator holds, so after a
    // rotation this call must come before the next context is asked for.
    c->update_sender_cookie(QStringLiteral("fresh-cookie"));
    EXPECT_FALSE(c->sender_context(a.transfer_id, a.files.at(0).file_id, cookie, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud sender context is unavailable."));
    EXPECT_TRUE(c->sender_context(
        a.transfer_id, a.files.at(0).file_id, QStringLiteral("fresh-cookie"), &error));
}

// The service carries out the create and only its answer is altered. A refused answer must leave
// nothing behind: no context, no policy, and no second try.
TEST_F(CloudCoordinatorTest, HostileCreateAnswersAdmitNothing)
{
    struct Case
    {
        const char *name;
        QJsonObject patch;
        bool background;
        QString message;
    };
    const QString identity = QStringLiteral("Cloud admission identity changed.");
    const QString concurrency = QStringLiteral("Cloud admission concurrency is invalid.");
    const QString edge = QStringLiteral("Cloud admission edge origin is invalid.");
    // The answer must repeat the transfer, its generation and a mode that fits what was asked,
    // which is why the confirmed row needs a background admission. The http edge is refused even
    // with loopback allowed, because its address is not a loopback one, and an edge origin may not
    // have a path.
    const std::vector<Case> cases = {
        { "no generation", { { "generation", QJsonValue() } }, false, identity },
        { "another transfer", { { "transfer_id", uuid() } }, false, identity },
        { "confirmed to a background sender", { { "upload_processing_mode", "confirmed_v1" } },
            true, identity },
        { "eleven streams", { { "max_concurrent_relay_streams", 11 } }, false, concurrency },
        { "2.5 streams", { { "max_concurrent_relay_streams", 2.5 } }, false, concurrency },
        { "streams as text", { { "max_concurrent_relay_streams", "4" } }, false, concurrency },
        { "unknown mode", { { "relay_admission_mode", "metered" } }, false, concurrency },
        { "plain http edge", { { "edge_origin", "http://198.51.100.7" } }, false, edge },
        { "edge with a path", { { "edge_origin", "https://edge.test/x" } }, false, edge },
    };
    auto c = coordinator();
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        // A new transfer for each row, so that nothing kept from an earlier row can answer for
        // this one and the create count starts at zero.
        const CloudSenderAdmission a = admission(transfer({ 10 }), row.background);
        patch_next(QStringLiteral("create"), row.patch);
        QString error;
        EXPECT_FALSE(c->admit_sender(a, cookie, &error));
        EXPECT_EQ(error, row.message);
        EXPECT_FALSE(c->sender_context(a.transfer_id, a.files.at(0).file_id, cookie, nullptr));
        EXPECT_FALSE(c->sender_concurrency_policy(a.transfer_id));
        // Exactly one create went out, so the refusal came from reading the answer and was not
        // followed by a retry.
        EXPECT_EQ(creates(a.transfer_id), 1);
    }
}

// The executor here may still reach the service, so the create is answered normally. It is the
// loopback http edge in that answer that the coordinator refuses, and it keeps no edge for the
// transfer.
TEST_F(CloudCoordinatorTest, LoopbackFlagOffRefusesTheDevserviceEdge)
{
    auto c = coordinator(false);
    const CloudSenderAdmission a = admission(transfer({ 10 }));
    QString error;
    EXPECT_FALSE(c->admit_sender(a, cookie, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud admission edge origin is invalid."));
    EXPECT_FALSE(c->sender_edge_origin(a.transfer_id).isValid());

    // And the production executor's rule: without the flag nothing reaches the service.
    host.service().clear_requests();
    const CloudControlResponse refused
        = adapter(false)({ "POST", QStringLiteral("/api/v1/cloud-transfers"), cookie, {}, {}, {} });
    EXPECT_EQ(refused.status, 0);
    EXPECT_TRUE(host.service().requests().isEmpty());
}

// The create call is allowed only if the encrypted descriptor, once opened, says the same as the
// admission. The four sentences separate a malformed admission, a descriptor of something else, a
// different number of files and a file that differs.
TEST_F(CloudCoordinatorTest, AdmissionIsBoundToItsDescriptor)
{
    const CloudPeerTransfer made = transfer({ 5, 7 });
    const CloudSenderAdmission base = admission(made);
    const QString unbound
        = QStringLiteral("Cloud create descriptor is not bound to this admission.");
    const QString list = QStringLiteral("Cloud create file list changed.");
    const QString identity = QStringLiteral("Cloud create file identity changed.");
    const QString invalid = QStringLiteral("Cloud sender admission is invalid.");

    // Encrypts an altered descriptor with the transfer's real key and locator. It opens correctly,
    // so the refusal can only come from what it says and not from a failed decryption.
    const auto sealed = [&](QJsonObject descriptor) {
        const QByteArray bytes = cloud_transfer::encrypt_descriptor(
            descriptor, made.job_key, made.locator, QByteArray(24, '\x07'));
        return QString::fromLatin1(
            bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    QJsonObject leading_zero = made.descriptor;
    {
        // QJsonObject and QJsonArray hand out copies, so the changed file has to be put back into
        // the array and the array back into the descriptor.
        QJsonArray files = leading_zero.value("files").toArray();
        QJsonObject first = files.at(0).toObject();
        // "05" has the same numeric value as the admission's 5. It is refused because a size has
        // to be in its one exact spelling, not merely parse to the right number.
        first.insert("size", "05");
        files.replace(0, first);
        leading_zero.insert("files", files);
    }
    QJsonObject second_generation = made.descriptor;
    second_generation.insert("generation", 2);

    struct Case
    {
        const char *name;
        std::function<void(CloudSenderAdmission &)> change;
        QString message;
    };
    // The 31-byte row takes one byte off a 32-byte key. A list one file short is reported as a
    // changed list, but an emptied list in a version 1 transfer is already invalid; only a folder
    // transfer may have no files.
    const std::vector<Case> cases = {
        { "another transfer's descriptor", [&](CloudSenderAdmission &a) { a.transfer_id = uuid(); },
            unbound },
        { "another generation",
            [&](CloudSenderAdmission &a) {
                a.create_body.insert("encrypted_descriptor", sealed(second_generation));
            },
            unbound },
        { "a size with a leading zero",
            [&](CloudSenderAdmission &a) {
                a.create_body.insert("encrypted_descriptor", sealed(leading_zero));
            },
            unbound },
        { "another number of files", [&](CloudSenderAdmission &a) { a.files.removeLast(); }, list },
        { "another size", [&](CloudSenderAdmission &a) { a.files[1].size = 8; }, identity },
        { "another name", [&](CloudSenderAdmission &a) { a.files[0].name = "other"; }, identity },
        { "frames per segment 2", [&](CloudSenderAdmission &a) { a.frames_per_segment = 2; },
            invalid },
        { "a 31-byte key", [&](CloudSenderAdmission &a) { a.job_key.chop(1); }, invalid },
        { "a blank owner", [&](CloudSenderAdmission &a) { a.owner_identity = "  "; }, invalid },
        { "a negative size", [&](CloudSenderAdmission &a) { a.files[0].size = -1; }, invalid },
        { "an unknown processing mode",
            [&](CloudSenderAdmission &a) { a.create_body.insert("upload_processing_mode", 1); },
            invalid },
        { "version 1 without files", [&](CloudSenderAdmission &a) { a.files.clear(); }, invalid },
    };
    auto c = coordinator();
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        // Each row starts from the good admission again, so the changes do not add up.
        CloudSenderAdmission a = base;
        row.change(a);
        QString error;
        EXPECT_FALSE(c->admit_sender(a, cookie, &error));
        EXPECT_EQ(error, row.message);
    }
    EXPECT_EQ(creates(QString()), 0);

    // Names: composed for plain files, exactly as sent in a folder transfer.
    auto decomposed = CloudScriptedPeer::make_transfer(
        { { {}, QString::fromUtf8("caf\u00e9.txt"), 3, {} } }, eu, {}, 1);
    ASSERT_TRUE(decomposed);
    CloudSenderAdmission plain = admission(*decomposed);
    // This spells the accented letter as "e" plus a combining accent, while the descriptor has the
    // single composed character. The two look the same but differ as strings, and they match only
    // after composing.
    plain.files[0].name = QString::fromUtf8("cafe\u0301.txt");
    QString error;
    EXPECT_TRUE(CloudTransferCoordinator::bound_create_body(plain, &error)) << error.toStdString();
    auto folder = CloudScriptedPeer::make_transfer(
        { { {}, QString::fromUtf8("caf\u00e9.txt"), 3, {} } }, eu, directories(), 1);
    ASSERT_TRUE(folder);
    CloudSenderAdmission v2 = admission(*folder);
    v2.files[0].name = QString::fromUtf8("cafe\u0301.txt");
    // The same pair of names fails here, because the directory in the transfer makes the
    // comparison exact.
    EXPECT_FALSE(CloudTransferCoordinator::bound_create_body(v2, &error));
    EXPECT_EQ(error, identity);

    // The body carries hashes only, never the locator or the key.
    const auto body = CloudTransferCoordinator::bound_create_body(base, &error);
    ASSERT_TRUE(body);
    // The hashes are added by bound_create_body itself; the admission passed in does not contain
    // them.
    EXPECT_EQ(body->value("locator_hash").toString(), made.locator_hash);
    EXPECT_EQ(body->value("recipient_capability_hash").toString(), made.recipient_capability_hash);
    const QByteArray text = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    // Searching the serialised text finds a leaked locator or capability under any member name and
    // at any depth.
    EXPECT_FALSE(text.contains(made.locator.toLatin1()));
    EXPECT_FALSE(text.contains(made.recipient_capability_text.toLatin1()));
}

// Covers a restore that finishes while the create for the same transfer is still waiting. When the
// create returns, admit_sender has to see that the state was replaced and leave it, yet still
// report success.
TEST_F(CloudCoordinatorTest, RestoreDuringAdmissionKeepsTheRestoredState)
{
    auto c = coordinator();
    // Folders only, so the restore needs no checkpoints and can be given an empty list.
    CloudSenderAdmission a = admission(transfer({}, directories()));
    // Restore takes its policy from the admission. The value 2 is chosen to differ from the 4 that
    // the service grants, so the last check can tell which of the two survived.
    a.max_concurrent_relay_streams = 2;
    a.relay_admission_mode = QStringLiteral("free");
    ASSERT_TRUE(a.files.isEmpty());

    // The executor queues a restore of the same transfer, which runs while the held create
    // waits in the adapter's loop.
    QtCloudControlAdapter reach = adapter();
    bool restored = false;
    // The executor is passed to the constructor of the very coordinator it must call back, so it
    // goes through this pointer, which is set before the first request.
    CloudTransferCoordinator *self = nullptr;
    CloudTransferCoordinator nested(
        store,
        [&](const CloudControlRequest &request) {
            if (request.method == QLatin1String("POST")) {
                // The hold must be in place before the request leaves, or the create could be
                // answered before the restore has run.
                host.service().hold_cloud(QStringLiteral("create"));
                // A zero timer fires once an event loop runs, and that is the loop inside
                // reach(request) below. Calling the restore directly here would run it before the
                // create was sent.
                QTimer::singleShot(0, [&] {
                    QString error;
                    restored = self->restore_sender(a, cookie, {}, &error);
                    // Without this release the held create would not be answered and the adapter
                    // would wait until its deadline.
                    host.service().release_cloud();
                });
            }
            return reach(request);
        },
        eu, true);
    self = &nested;
    QString error;
    EXPECT_TRUE(nested.admit_sender(a, cookie, &error)) << error.toStdString();
    EXPECT_TRUE(restored);
    EXPECT_EQ(creates(a.transfer_id), 1);
    // The restored state stands: its saved values, not the grant of the create that raced it.
    EXPECT_FALSE(nested.sender_edge_origin(a.transfer_id).isValid());
    // The restored limit of 2 is still there, not the service's 4. The edge origin above is
    // invalid for the same reason: this admission never had one set.
    EXPECT_EQ(nested.sender_concurrency_policy(a.transfer_id)->max_concurrent_relay_streams, 2);
}

// ---- Upload progress ----------------------------------------------------------------------

TEST(CloudUploadProgressPage, ChecksEveryMember)
{
    // Filled in by hand, since the page check needs only an admission and a JSON object and no
    // service.
    CloudSenderAdmission a;
    a.owner_identity = kOwner;
    a.transfer_id = uuid();
    a.locator = QString(22, u'A');
    a.job_key = QByteArray(32, '\x01');
    // Differs from the attempt below, so a check that mixed up the two numbers would fail.
    a.generation = 3;
    a.attempt = 1;
    a.frames_per_segment = 1;
    a.create_body = { { "upload_processing_mode", "background_v1" } };
    // The first file is empty and the second has 3145728 bytes. With one frame per segment that
    // makes three segments, all in file 1, and file 0 has none.
    a.files = { { uuid(), "a", "/a", "1:1", 0, 0, {} },
        { uuid(), "b", "/b", "1:2", 3 * 1048576, 1, {} } };
    const QString total = QString::number(3 * 1048576);
    // A page in the middle of an upload: all 3 segments are uploaded, 1 is committed (1048576
    // bytes) and 2 are pending. It lists only file 0, so more files follow and the next one is 1.
    // Segments 0 and 2 without 1 are accepted, since the list must rise but may have gaps. Byte
    // counts are decimal text, counters are numbers.
    const QJsonObject valid {
        { "total_bytes", total },
        { "uploaded_bytes", total },
        { "committed_bytes", "1048576" },
        { "status", "uploading" },
        { "generation", 3 },
        { "upload_processing_mode", "background_v1" },
        { "handoff_accepted", true },
        { "safe_to_close", false },
        { "accounting_pending", false },
        { "has_more", false },
        { "files_has_more", true },
        { "next_file", 1 },
        { "total_segments", 3 },
        { "uploaded_segments", 3 },
        { "pending_segments", 2 },
        { "failed_segments", 0 },
        { "files",
            QJsonArray { QJsonObject { { "file_ordinal", 0 }, { "file_id", a.files[0].file_id },
                { "total_bytes", "0" }, { "uploaded_bytes", "0" }, { "committed_bytes", "0" } } } },
        { "segments",
            QJsonArray { QJsonObject { { "file_ordinal", 1 }, { "segment_index", 0 },
                             { "generation", 3 }, { "attempt", 1 }, { "status", "committed" },
                             { "file_id", a.files[1].file_id } },
                QJsonObject { { "file_ordinal", 1 }, { "segment_index", 2 }, { "generation", 3 },
                    { "attempt", 1 }, { "status", "queued" },
                    { "file_id", a.files[1].file_id } } } },
    };
    // If the unchanged page were refused, each row that expects false would pass for the wrong
    // reason, so the test stops here.
    ASSERT_TRUE(detail::cloud_upload_progress_page_is_valid(a, valid));

    // Makes a well-formed queued entry, with the file id taken from the ordinal. Only the index or
    // the order can then be wrong.
    const auto segment = [&](qint64 ordinal, qint64 index) {
        return QJsonObject { { "file_ordinal", ordinal }, { "segment_index", index },
            { "generation", 3 }, { "attempt", 1 }, { "status", "queued" },
            { "file_id", a.files[ordinal].file_id } };
    };
    QJsonArray many_files;
    for (int i = 0; i < 129; ++i)
        many_files.append(valid.value("files").toArray().at(0));
    QJsonArray many_segments;
    for (int i = 0; i < 129; ++i)
        many_segments.append(segment(1, 0));

    struct Case
    {
        const char *name;
        QJsonObject patch;
        bool valid;
    };
    // Totals are worked out from the admission, so 2 segments instead of 3 fail. A complete
    // transfer may not have accounting pending, while an unavailable one with all bytes committed
    // may. File 1 has indexes 0 to 2, so index 3 is out of range, and file 0 has no index at all.
    // After a page showing file 0, the next file can only be 1: 0 would go back and 2 lies past
    // the list.
    const std::vector<Case> cases = {
        { "total bytes as a number", { { "total_bytes", 3 * 1048576 } }, false },
        { "total bytes with a leading zero", { { "total_bytes", "0" + total } }, false },
        { "another total", { { "total_bytes", "5" } }, false },
        { "committed above uploaded", { { "committed_bytes", total }, { "uploaded_bytes", "1" } },
            false },
        { "another generation", { { "generation", 4 } }, false },
        { "confirmed mode", { { "upload_processing_mode", "confirmed_v1" } }, false },
        { "unknown status", { { "status", "done" } }, false },
        { "a flag as text", { { "has_more", "false" } }, false },
        { "segments above the total", { { "uploaded_segments", 4 } }, false },
        { "another segment total", { { "total_segments", 2 } }, false },
        { "complete with accounting pending",
            { { "status", "complete" }, { "committed_bytes", total }, { "safe_to_close", true },
                { "accounting_pending", true }, { "pending_segments", 0 } },
            false },
        { "complete and consistent",
            { { "status", "complete" }, { "committed_bytes", total }, { "safe_to_close", true },
                { "pending_segments", 0 } },
            true },
        { "safe to close with a failed segment",
            { { "safe_to_close", true }, { "failed_segments", 1 } }, false },
        { "accounting pending while unavailable",
            { { "accounting_pending", true }, { "status", "unavailable" },
                { "committed_bytes", total } },
            true },
        { "a repeated segment", { { "segments", QJsonArray { segment(1, 1), segment(1, 1) } } },
            false },
        { "segments out of order", { { "segments", QJsonArray { segment(1, 1), segment(1, 0) } } },
            false },
        { "an index at the count", { { "segments", QJsonArray { segment(1, 3) } } }, false },
        { "a segment of an empty file", { { "segments", QJsonArray { segment(0, 0) } } }, false },
        { "129 files", { { "files", many_files } }, false },
        { "129 segments", { { "segments", many_segments } }, false },
        { "a file of another id",
            { { "files",
                QJsonArray { QJsonObject { { "file_ordinal", 0 }, { "file_id", uuid() },
                    { "total_bytes", "0" }, { "uploaded_bytes", "0" },
                    { "committed_bytes", "0" } } } } },
            false },
        { "next file behind the page", { { "next_file", 0 } }, false },
        { "next file past the files", { { "next_file", 2 } }, false },
        { "files list missing", { { "files", QJsonValue() } }, false },
    };
    for (const Case &row : cases) {
        QJsonObject page = valid;
        for (auto it = row.patch.begin(); it != row.patch.end(); ++it) {
            // A null in a patch means that the member is taken out of the page, which is how the
            // last row tests a missing list.
            if (it.value().isNull())
                page.remove(it.key());
            else
                page.insert(it.key(), it.value());
        }
        EXPECT_EQ(detail::cloud_upload_progress_page_is_valid(a, page), row.valid) << row.name;
    }

    // A transfer of only empty files expects nothing at all.
    CloudSenderAdmission empty = a;
    // Only file 0 is left, so next_file keeps its value 1, which is now the end of the list and
    // agrees with files_has_more being false.
    empty.files = { a.files[0] };
    QJsonObject nothing = valid;
    nothing.insert("total_bytes", "0");
    nothing.insert("uploaded_bytes", "0");
    nothing.insert("committed_bytes", "0");
    nothing.insert("total_segments", 0);
    nothing.insert("uploaded_segments", 0);
    nothing.insert("pending_segments", 0);
    nothing.insert("files_has_more", false);
    nothing.insert("segments", QJsonArray {});
    EXPECT_TRUE(detail::cloud_upload_progress_page_is_valid(empty, nothing));
}

// Each of these requests is refused inside the coordinator, which the empty request record
// confirms.
TEST_F(CloudCoordinatorTest, UploadProgressRefusesBadPositionsWithoutSending)
{
    auto c = coordinator();
    const CloudSenderAdmission background = admission(transfer({ 10 }), true);
    const CloudSenderAdmission confirmed = admission(transfer({ 10 }));
    struct Case
    {
        // Points to one of the two admissions above, which outlive the table.
        const CloudSenderAdmission *admission;
        int after_file;
        qint64 after_segment;
    };
    // The transfer has a single file, so position 3 is past it. A segment without a file and
    // values below -1 are no positions either, and 4294967296 is 2 to the power of 32, one more
    // than 32 bits can hold. The last row differs from the others in its mode: a confirmed sender
    // has no background progress to ask for.
    const std::vector<Case> cases = {
        { &background, 3, -1 },
        { &background, -1, 0 },
        { &background, -2, -2 },
        { &background, 0, 4294967296LL },
        { &confirmed, -1, -1 },
    };
    for (const Case &row : cases) {
        host.service().clear_requests();
        QString error;
        EXPECT_FALSE(
            c->upload_progress(*row.admission, cookie, row.after_file, row.after_segment, &error));
        EXPECT_EQ(error, QStringLiteral("Cloud upload progress is unavailable."));
        EXPECT_TRUE(host.service().requests().isEmpty());
    }
}

// ---- Restore, revoke and seal -------------------------------------------------------------

class CloudSenderLifecycleTest : public CloudCoordinatorTest
{
protected:
    // Each file's first checkpoint saved with its secret, as the transport would.
    QList<CloudCheckpoint> save_initial_checkpoints(
        CloudTransferCoordinator &c, const CloudSenderAdmission &a, const QString &with_cookie)
    {
        // Filled in the order of the admission's files. Restore tests depend on that order when
        // they change entry 0 or 1.
        QList<CloudCheckpoint> saved;
        CloudCheckpointStore checkpoints(store);
        for (const CloudSenderFile &file : a.files) {
            QString error;
            const auto context = c.sender_context(a.transfer_id, file.file_id, with_cookie, &error);
            EXPECT_TRUE(context) << error.toStdString();
            // The EXPECT above does not stop the loop, so a missing context is skipped before it
            // is read. The list then comes out short, which the callers that check its size
            // notice.
            if (!context)
                continue;
            CloudCheckpoint checkpoint = *context->checkpoint;
            checkpoint.file_ordinal = static_cast<quint64>(file.ordinal);
            // The locator and job key go into the secret and not into the checkpoint, which only
            // names the entry through secret_ref. Version, ids and owner are repeated here so that
            // the two can be matched when they are loaded.
            CloudCheckpointSecret secret;
            secret.version = checkpoint.checkpoint_version;
            secret.transfer_id = a.transfer_id;
            secret.file_id = file.file_id;
            secret.owner_identity = a.owner_identity;
            secret.link = a.locator;
            secret.job_key = a.job_key;
            // The callback agrees at once, as this test has no further record to write along with
            // the checkpoint.
            EXPECT_TRUE(checkpoints.save(
                checkpoint, secret, [&](const CloudCheckpoint &, QString *) { return true; },
                &error))
                << error.toStdString();
            saved.append(checkpoint);
        }
        return saved;
    }

    // The admission as the draft keeps it: with the granted edge and policy.
    CloudSenderAdmission granted(const CloudTransferCoordinator &c, CloudSenderAdmission a) const
    {
        // Must run after admit_sender, because the edge and policy come from the coordinator's
        // state. Without a policy the limit stays unset, and restore_sender refuses such a draft,
        // as RestoreChecksEveryCheckpoint shows with 0 streams.
        a.edge_origin = c.sender_edge_origin(a.transfer_id);
        const auto policy = c.sender_concurrency_policy(a.transfer_id);
        if (policy) {
            a.max_concurrent_relay_streams = policy->max_concurrent_relay_streams;
            a.relay_admission_mode = policy->relay_admission_mode;
        }
        return a;
    }
};

// An empty file has no segments, so its first checkpoint is already complete and the transfer can
// be sealed without uploading anything. The test takes the body through prepare, send and restart
// and expects a single successful seal.
TEST_F(CloudSenderLifecycleTest, EmptyFilesSealOnceAcrossARestart)
{
    const CloudSenderAdmission asked = admission(transfer({ 0, 0 }));
    // Declared outside the block because they play what the program saved; the coordinator itself
    // is destroyed at the end of the block.
    QJsonObject persisted;
    QList<CloudCheckpoint> saved;
    {
        auto c = coordinator();
        QString error;
        ASSERT_TRUE(c->admit_sender(asked, cookie, &error)) << error.toStdString();
        saved = save_initial_checkpoints(*c, asked, cookie);
        ASSERT_EQ(saved.size(), 2);
        const CloudSenderAdmission draft = granted(*c, asked);
        // Hands over the saved checkpoints, which prepare_seal_body does not take as an argument.
        ASSERT_TRUE(c->restore_sender(draft, cookie, saved, &error)) << error.toStdString();
        const auto body = c->prepare_seal_body(asked.transfer_id, cookie, std::nullopt, &error);
        ASSERT_TRUE(body) << error.toStdString();
        // Asking twice must give the same body. A manifest encrypted again under a new nonce would
        // differ, and a retry would then try to seal the transfer with something else.
        const auto again = c->prepare_seal_body(asked.transfer_id, cookie, std::nullopt, &error);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *body);
        persisted = *body;

        // Only the body that was prepared may be sent, and only with the transfer's own cookie.
        // Both refusals use the same sentence, and bob's cookie is a live session.
        QJsonObject other = *body;
        other.insert("generation", 2);
        EXPECT_FALSE(c->send_seal_body(asked.transfer_id, cookie, other, &error));
        EXPECT_EQ(error, QStringLiteral("Cloud seal is unavailable."));
        EXPECT_FALSE(c->send_seal_body(asked.transfer_id, bob_cookie, *body, &error));
        EXPECT_EQ(error, QStringLiteral("Cloud seal is unavailable."));
        ASSERT_TRUE(c->send_seal_body(asked.transfer_id, cookie, *body, &error))
            << error.toStdString();
    }
    const QJsonObject dump = host.service().cloud_transfer(asked.transfer_id);
    // Both checks are needed: a missing member reads as undefined, for which isNull() is false.
    EXPECT_FALSE(dump.value("seal").isNull());
    EXPECT_FALSE(dump.value("seal").isUndefined());

    // After a restart the stored body is reused byte for byte.
    auto restarted = coordinator();
    QString error;
    // The new coordinator has no grant to copy from, so the edge and policy are written in by hand
    // as a stored draft would supply them.
    CloudSenderAdmission draft = asked;
    draft.edge_origin = eu;
    draft.max_concurrent_relay_streams = 4;
    draft.relay_admission_mode = QStringLiteral("free");
    ASSERT_TRUE(restarted->restore_sender(draft, cookie, saved, &error)) << error.toStdString();
    // Passing the stored body lets the coordinator check it and take it over instead of encrypting
    // a new one.
    const auto body = restarted->prepare_seal_body(asked.transfer_id, cookie, persisted, &error);
    ASSERT_TRUE(body) << error.toStdString();
    EXPECT_EQ(QJsonDocument(*body).toJson(QJsonDocument::Compact),
        QJsonDocument(persisted).toJson(QJsonDocument::Compact));
    // Counts only successful seals: dividing by 100 maps any 2xx status to 2. Preparing the body
    // after the restart sends nothing, so the count stays at 1.
    int seals = 0;
    for (const QJsonValue &entry : host.service().cloud_log(asked.transfer_id))
        seals += entry.toObject().value("route").toString() == QLatin1String("seal")
            && entry.toObject().value("status").toInt() / 100 == 2;
    EXPECT_EQ(seals, 1);
}

// A stored body is accepted only in its exact spelling and only if its manifest opens and fits
// this transfer. Every changed body gets the same sentence.
TEST_F(CloudSenderLifecycleTest, StoredBodiesMustStillSealTheManifest)
{
    auto c = coordinator();
    const CloudSenderAdmission asked = admission(transfer({ 0 }));
    QString error;
    ASSERT_TRUE(c->admit_sender(asked, cookie, &error));
    const QList<CloudCheckpoint> saved = save_initial_checkpoints(*c, asked, cookie);
    const CloudSenderAdmission draft = granted(*c, asked);
    ASSERT_TRUE(c->restore_sender(draft, cookie, saved, &error)) << error.toStdString();
    const auto body = c->prepare_seal_body(asked.transfer_id, cookie, std::nullopt, &error);
    ASSERT_TRUE(body);
    const QString sealed = body->value("encrypted_final_manifest").toString();
    // The raw bytes of the manifest, so that the rows below can write the very same content in
    // another base64 form.
    const QByteArray bytes
        = QByteArray::fromBase64(sealed.toLatin1(), QByteArray::Base64UrlEncoding);

    // Another transfer of the same shape: its manifest opens under another key.
    const CloudSenderAdmission foreign = admission(transfer({ 0 }));
    // The second transfer has to be admitted first, since the helper below looks up its state and
    // key by transfer id.
    ASSERT_TRUE(c->admit_sender(foreign, cookie, &error));
    const auto foreign_body = detail::cloud_seal_body_with_nonce(
        *c, foreign.transfer_id, cookie, QByteArray(24, '\x01'), &error);

    struct Case
    {
        const char *name;
        std::function<void(QJsonObject &)> change;
    };
    // The first three rows keep the meaning and change only the spelling: hex in upper case,
    // base64 with padding, base64 in the other alphabet. They are refused because the stored text
    // has to be the same text that was produced, not just decode to it.
    const std::vector<Case> cases = {
        { "upper-case hash",
            [](QJsonObject &b) {
                b.insert(
                    "final_commitment_hash", b.value("final_commitment_hash").toString().toUpper());
            } },
        { "padded manifest",
            [&](QJsonObject &b) {
                // Padded as a standard encoder would; "=" ends it when the length needs none.
                QByteArray padded = bytes.toBase64(QByteArray::Base64UrlEncoding);
                if (!padded.endsWith('='))
                    padded += "=";
                b.insert("encrypted_final_manifest", QString::fromLatin1(padded));
            } },
        { "standard alphabet",
            [&](QJsonObject &b) {
                b.insert("encrypted_final_manifest",
                    QString::fromLatin1(bytes.toBase64(QByteArray::OmitTrailingEquals)));
            } },
        { "another generation", [](QJsonObject &b) { b.insert("generation", 2); } },
        { "generation as text", [](QJsonObject &b) { b.insert("generation", "1"); } },
        { "another transfer's envelope",
            [&](QJsonObject &b) { b = foreign_body.value_or(QJsonObject {}); } },
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        // Changes a copy, so the good body remains available for the comparison at the end of each
        // row.
        QJsonObject changed = *body;
        row.change(changed);
        EXPECT_FALSE(c->prepare_seal_body(asked.transfer_id, cookie, changed, &error));
        EXPECT_EQ(error, QStringLiteral("Cloud final manifest envelope is inconsistent."));
        // The body handed out before is kept.
        EXPECT_EQ(c->prepare_seal_body(asked.transfer_id, cookie, std::nullopt, &error), body);
    }
}

// Restore must find one fitting checkpoint for every file of the draft. Wrong attempt or
// generation is reported as not bound; wrong position, size, chain or a missing file as
// inconsistent progress.
TEST_F(CloudSenderLifecycleTest, RestoreChecksEveryCheckpoint)
{
    auto c = coordinator();
    // The second file has two segments, so its next committed segment can be 0, 1 or 2, and the
    // row with 3 is just past the end.
    const CloudSenderAdmission asked = admission(transfer({ 0, 2 * 1048576 }));
    QString error;
    ASSERT_TRUE(c->admit_sender(asked, cookie, &error));
    const QList<CloudCheckpoint> saved = save_initial_checkpoints(*c, asked, cookie);
    ASSERT_EQ(saved.size(), 2);
    const CloudSenderAdmission draft = granted(*c, asked);

    struct Case
    {
        const char *name;
        std::function<void(QList<CloudCheckpoint> &)> change;
        QString message;
    };
    const QString unbound = QStringLiteral("Cloud checkpoint is not bound to the descriptor.");
    const QString inconsistent = QStringLiteral("Cloud checkpoint progress is inconsistent.");
    // At segment 0 the chain must be 64 zeros, so 63 fail. The row past the count also sets a
    // chain of 64 letters, the right length for a file under way, so that the position alone is
    // wrong. Version 6 belongs to background senders and is refused without any text.
    const std::vector<Case> cases = {
        { "attempt 2", [](QList<CloudCheckpoint> &l) { l[1].attempt = 2; }, unbound },
        { "another generation", [](QList<CloudCheckpoint> &l) { l[1].generation = 2; }, unbound },
        { "ordinal 1 for position 0", [](QList<CloudCheckpoint> &l) { l[0].file_ordinal = 1; },
            inconsistent },
        { "a 63-character chain at segment 0",
            [](QList<CloudCheckpoint> &l) { l[1].commitment_chain = QString(63, u'0'); },
            inconsistent },
        { "past the segment count",
            [](QList<CloudCheckpoint> &l) {
                l[1].next_committed_segment = 3;
                l[1].commitment_chain = QString(64, u'a');
            },
            inconsistent },
        { "another size", [](QList<CloudCheckpoint> &l) { l[1].logical_size = 5; }, inconsistent },
        { "a file left out", [](QList<CloudCheckpoint> &l) { l.removeLast(); }, inconsistent },
        { "a wrong version", [](QList<CloudCheckpoint> &l) { l[0].checkpoint_version = 6; },
            QString() },
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        QList<CloudCheckpoint> list = saved;
        row.change(list);
        // The version row expects no text at all, so a sentence left from the row before would
        // make the comparison fail.
        error.clear();
        EXPECT_FALSE(c->restore_sender(draft, cookie, list, &error));
        EXPECT_EQ(error, row.message);
    }
    // Two checkpoints for one file: the first counts.
    QList<CloudCheckpoint> doubled = saved;
    CloudCheckpoint stale = saved.at(1);
    // Attempt 2 is refused when it is the checkpoint in use, as the first row shows. That this
    // restore succeeds proves the later duplicate is not looked at.
    stale.attempt = 2;
    doubled.append(stale);
    EXPECT_TRUE(c->restore_sender(draft, cookie, doubled, &error)) << error.toStdString();

    CloudSenderAdmission no_policy = draft;
    // Zero streams is the unset state of the field and not a limit, so the draft counts as having
    // no grant.
    no_policy.max_concurrent_relay_streams = 0;
    EXPECT_FALSE(c->restore_sender(no_policy, cookie, saved, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud sender restore is invalid."));

    // A confirmed-mode checkpoint cannot restore a background sender: no text of its own.
    CloudSenderAdmission background = draft;
    background.create_body.insert("upload_processing_mode", "background_v1");
    error.clear();
    EXPECT_FALSE(c->restore_sender(background, cookie, saved, &error));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
}

// Cancelling needs a session and goes only to the origin that the session belongs to. Repeating it
// is harmless, so a caller may try again when the first result was lost.
TEST_F(CloudSenderLifecycleTest, RevokeGoesOnlyToTheSessionOrigin)
{
    auto c = coordinator();
    const CloudSenderAdmission a = admission(transfer({ 0 }));
    QString error;
    ASSERT_TRUE(c->admit_sender(a, cookie, &error));
    EXPECT_TRUE(c->revoke_sender(a, cookie, &error)) << error.toStdString();
    EXPECT_TRUE(host.service().cloud_transfer(a.transfer_id).value("revoked").toBool());
    // Gone already: a second revoke is answered 404 and still succeeds.
    EXPECT_TRUE(c->revoke_sender(a, cookie, &error)) << error.toStdString();

    host.service().clear_requests();
    EXPECT_FALSE(c->revoke_sender(a, QStringLiteral("   "), &error));
    EXPECT_EQ(error, QStringLiteral("Sign in before cancelling this cloud transfer."));
    CloudSenderAdmission elsewhere = a;
    // The cookie belongs to eu and us is another origin, so the adapter refuses to send it. The
    // resulting status 0 becomes the general sentence with this label.
    elsewhere.api_origin = us;
    EXPECT_FALSE(c->revoke_sender(elsewhere, cookie, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud transfer cancellation was rejected."));
    // Covers both calls above: neither the blank cookie nor the foreign origin led to a request.
    EXPECT_TRUE(host.service().requests().isEmpty());
}

// A background sender is sealed from what has been staged locally, not from committed checkpoints,
// so no restore is needed first. There must be exactly one complete record for each file.
TEST_F(CloudSenderLifecycleTest, BackgroundSenderSealsFromItsStagingRecords)
{
    auto c = coordinator();
    const CloudSenderAdmission asked = admission(transfer({ 0, 0 }), true);
    QString error;
    ASSERT_TRUE(c->admit_sender(asked, cookie, &error)) << error.toStdString();
    QList<CloudUploadStagingProgress> progress;
    for (const CloudSenderFile &file : asked.files) {
        const auto context = c->sender_context(asked.transfer_id, file.file_id, cookie, &error);
        ASSERT_TRUE(context && context->background_upload);
        EXPECT_EQ(context->checkpoint->checkpoint_version, 6);
        CloudUploadStagingProgress record;
        // The identity is taken from the checkpoint, so file, attempt and the rest agree with the
        // admission until a row changes them.
        record.identity = cloud_upload_staging_identity(*context->checkpoint);
        // Zero is already complete for an empty file, because there are no segments to stage, and
        // the chain keeps its starting value of 64 zeros.
        record.next_staged_segment = 0;
        record.commitment_chain = QString(64, u'0');
        progress.append(record);
    }
    struct Case
    {
        const char *name;
        std::function<void(QList<CloudUploadStagingProgress> &)> change;
        QString message;
    };
    // The repeated record keeps the count right, so counting alone would miss that the second file
    // has no record. That is why it has a check and a sentence of its own. A foreign file, another
    // attempt and a 63-character chain all mean that the expected file is not fully staged.
    const std::vector<Case> cases = {
        { "fewer records", [](auto &l) { l.removeLast(); },
            QStringLiteral("Cloud staging manifest is unavailable.") },
        { "a repeated file", [](auto &l) { l[1] = l[0]; },
            QStringLiteral("Cloud staging manifest repeats a file.") },
        { "a foreign file", [](auto &l) { l[1].identity.file_id = uuid(); },
            QStringLiteral("Cloud file has not been completely staged.") },
        { "another attempt", [](auto &l) { l[1].identity.attempt = 2; },
            QStringLiteral("Cloud file has not been completely staged.") },
        { "a short chain", [](auto &l) { l[1].commitment_chain.chop(1); },
            QStringLiteral("Cloud file has not been completely staged.") },
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        // Each row changes its own copy, so the good records are intact for the seal below.
        QList<CloudUploadStagingProgress> list = progress;
        row.change(list);
        EXPECT_FALSE(
            c->prepare_staged_seal_body(asked.transfer_id, cookie, list, std::nullopt, &error));
        EXPECT_EQ(error, row.message);
    }
    const auto body
        = c->prepare_staged_seal_body(asked.transfer_id, cookie, progress, std::nullopt, &error);
    ASSERT_TRUE(body) << error.toStdString();
    ASSERT_TRUE(c->send_seal_body(asked.transfer_id, cookie, *body, &error)) << error.toStdString();
    EXPECT_TRUE(host.service().cloud_transfer(asked.transfer_id).value("seal").isObject());
    // A confirmed sender has no staging manifest.
    const CloudSenderAdmission confirmed = admission(transfer({ 0 }));
    ASSERT_TRUE(c->admit_sender(confirmed, cookie, &error));
    // One record for a transfer of one file, so the count is right and the confirmed mode is what
    // stands in the way.
    EXPECT_FALSE(c->prepare_staged_seal_body(
        confirmed.transfer_id, cookie, progress.mid(0, 1), std::nullopt, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud staging manifest is unavailable."));
}

} // namespace cloud_transfer_coordinator_test
} // namespace vorlen::native
