// Queue admission and its rollback on the calling thread, against the devservice over real
// sockets, a real state database file and the in-memory secure store.

#include "agent_relay_devservice_session.h"
#include "agent_relay_runtime_harness.h"

#include "crypto_hash/digest.h"
#include "desktop_agent/relay/desktop_agent_relay_admission.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service_host.h"
#include "support/in_memory_secure_store.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

namespace agent_relay_admission_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using vorlen::devservice::DevFault;
using vorlen::test::InMemorySecureStore;
using Worker = AgentRelayWorkerService;

// These paths serve two purposes: they select the requests the devservice has recorded and they
// address the replies queued for it. The bundles path is also the stem of a bundle's cancel path,
// which is built as this path, the bundle id and "/cancel".
const QString kAuthPath = QStringLiteral("/api/v1/create-fp-auth-code");
const QString kReleasePath = QStringLiteral("/api/v1/release-fp-auth-code");
const QString kBundlesPath = QStringLiteral("/api/v1/relay-bundles");
const QString kTeam = QStringLiteral("team-1");
// The largest size that goes through without a pass, and the limit is inclusive: 1000 is admitted,
// 1001 needs a pass. The sizes in the tests are picked around it, 10 to stay below, 5000 to go
// above, and 600 + 900 so that only the sum of a bundle crosses it.
constexpr qint64 kPlanMax = 1000;

// Ids are made without braces because they end up after the colon of a queue id and as a segment
// of the cancel path.
QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Text that does not parse, or parses to something other than an object, gives an empty object
// here. Lookups on it then return empty values, so a check for an absent key also passes on a
// broken payload.
QJsonObject payload_of(const DesktopTransferQueueRecord &record)
{
    return QJsonDocument::fromJson(record.payload_json.toUtf8()).object();
}

// The authorize and release requests carry form bodies, which read like a query string. An absent
// key and an empty value both come back as an empty string, so tests that need an absent key ask
// hasQueryItem.
QUrlQuery form_of(const QByteArray &body)
{
    return QUrlQuery(QString::fromUtf8(body));
}

// Holds one devservice, one temporary folder, one state database and one secure store for a test.
// The framework builds a new fixture for each TEST_F, so nothing carries over between tests, but
// cases looped inside one test share all of it and must clear what they count.
class AgentRelayAdmissionTest : public ::testing::Test
{
public:
    // Signs in and seeds the service before a request is built. A fatal assertion here keeps the
    // test body from running, so the tests can rely on the cookie, the pass, the team and the open
    // database.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(dir.isValid());
        cookie = vf::relay_test::open_devservice_account(host);
        ASSERT_FALSE(cookie.isEmpty());
        // Pass 7 with a limit of 100000 is given to the private account and to the team. The id
        // and the limit are the same ones request_for puts in the request, so the service and the
        // caller agree unless a test changes one side.
        const QByteArray passes
            = R"([{"dero_zaru_id":"7","tier":"T2","max_file_size_raw_decimal":"100000"}])";
        host.service().set_file_passes(QString(), passes);
        host.service().set_file_passes(kTeam, passes);
        ASSERT_TRUE(host.service().teams_seed(kTeam, QStringLiteral("Team"), QStringLiteral("ada")));
        // The service's plan repeats the limit that request_for states. The stream count of 3 is
        // checked again in the payload of an admitted bundle, where it shows that the number came
        // from the service.
        const QJsonObject plan { { QStringLiteral("plan"), QStringLiteral("Free") },
            { QStringLiteral("max_file_size"), QString::number(kPlanMax) },
            { QStringLiteral("resume_enabled"), true },
            { QStringLiteral("max_concurrent_relay_streams"), 3 } };
        host.service().set_entitlements(QString(), plan);
        host.service().set_entitlements(kTeam, plan);
        // Admission gets only this path, while the fixture reads through its own store object.
        // Both must point to the same file, or the row checks would look at a database that
        // admission never wrote to.
        database_path = store.database_path();
        ASSERT_TRUE(store.open());
    }

    // Builds a request whose surroundings are all in order, so that a test can spoil one field and
    // know what caused the refusal. The callbacks capture the fixture, so the request must not
    // outlive it.
    AgentRelayQueueAdmissionRequest request_for(const DesktopTransferQueueRecord &record)
    {
        AgentRelayQueueAdmissionRequest request;
        request.state_database_path = database_path;
        request.state_store_ready = true;
        request.secure_store_service = QStringLiteral("VorlenFileDesktop.test");
        request.relay_config.relay_http_base_url = host.base_url();
        request.relay_config.session_cookie = cookie;
        request.relay_config.allow_local_http = true;
        // The domains an address returned by the service may belong to. They are set to the
        // devservice's own host; with another domain in the list the creation of a bundle is
        // refused, as a test below shows.
        request.relay_config.relay_domains = { host.base_url().host() };
        request.relay_config.http_timeout_ms = 10000;
        request.record = record;
        request.product_context_checked = true;
        request.relay_limits_loaded = true;
        // These limits are the caller's own copy of what the service was seeded with. A test can
        // change them here to play a stale or ineligible selection without touching the service.
        request.relay_max_file_size = kPlanMax;
        request.selected_dero_zaru_id = QStringLiteral("7");
        request.selected_dero_zaru_max_size = 100000;
        // Hands out the same store each time it is called, so the fixture can look up what
        // admission wrote and inject failures into it. Tests replace this callback to play a store
        // that is absent or throws.
        request.open_secure_store = [this]() -> std::shared_ptr<SecureStore> { return secrets; };
        // Waits are recorded and not slept. A release that uses up its retries would otherwise
        // cost 50 + 100 + 200 + 400 + 800 = 1550 ms.
        request.sleep_ms = [this](int ms) { sleeps.push_back(ms); };
        request.clock = clock;
        return request;
    }

    // Writes a real file of exactly the given size, since admission compares the source with its
    // snapshot. The QFile is destroyed on return, which flushes and closes it before the caller
    // uses the path. A size of 0 gives an empty file.
    QString write_file(const QString &name, qint64 size)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
        return path;
    }

    // Builds a send of one file as it would be staged. The queue id ends in a fresh uuid after the
    // colon, and that last section is what the tests expect as the reservation id. Keys in extra
    // are inserted first, so the file and pass keys set below win over equal ones.
    DesktopTransferQueueRecord single_send(qint64 size, bool use_pass, QJsonObject extra = {})
    {
        // The counter gives each call a file of its own. Cases in a loop can then shrink or use
        // their source without changing that of another case.
        const QString path = write_file(QStringLiteral("single-%1.bin").arg(++files), size);
        DesktopTransferQueueRecord record;
        record.queue_id = QStringLiteral("relay-send:") + uuid();
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = DesktopTransferQueueDirection::send;
        record.workspace_id = QStringLiteral("private");
        record.display_name = QStringLiteral("single.bin");
        // Only a send with a pass has something to keep in the secure store. Without a pass the
        // reference is empty, and left() then reports no secret without asking the store.
        record.secret_ref
            = use_pass ? QStringLiteral("vf_relay_dero_zaru_auth:") + record.queue_id : QString();
        extra.insert(QStringLiteral("file"),
            relay::relay_file_snapshot_to_json(
                { path, QStringLiteral("single.bin"), size, 0, {}, {} }));
        extra.insert(QStringLiteral("use_dero_zaru"), use_pass);
        if (use_pass)
            extra.insert(QStringLiteral("dero_zaru_id"), QStringLiteral("7"));
        record.payload_json = compact(extra);
        return record;
    }

    // Builds a bundle whose children and sources stand in the same order, with ordinals counted
    // from 0. For sizes 600 and 900 the ordinals are 0 and 1 and the total is 1500, which is above
    // the plan limit although each file is below it.
    DesktopTransferQueueRecord bundle_send(const QList<qint64> &sizes, bool use_pass = false)
    {
        relay::RelayBundleSafeState state;
        state.bundle_id = uuid();
        QJsonArray sources;
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            relay::RelayBundleChildSafeState child;
            child.ordinal = static_cast<qint32>(i);
            child.child_id = uuid();
            child.size = sizes.at(i);
            state.children.append(child);
            state.total_size += sizes.at(i);
            const QString name = QStringLiteral("part-%1.bin").arg(++files);
            sources.append(relay::relay_file_snapshot_to_json(
                { write_file(name, sizes.at(i)), name, sizes.at(i), 0, {}, {} }));
        }
        DesktopTransferQueueRecord record;
        record.queue_id = QStringLiteral("relay-bundle:") + uuid();
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = DesktopTransferQueueDirection::send;
        record.workspace_id = QStringLiteral("private");
        // A bundle has a secret reference with or without a pass, because the key that opens its
        // sealed local state is stored under it.
        record.secret_ref = QStringLiteral("vf_relay_bundle:") + record.queue_id;
        QJsonObject payload { { QStringLiteral("bundle"), true },
            { QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(state) },
            { QStringLiteral("bundle_sources"), sources },
            { QStringLiteral("use_dero_zaru"), use_pass } };
        if (use_pass)
            payload.insert(QStringLiteral("dero_zaru_id"), QStringLiteral("7"));
        record.payload_json = compact(payload);
        return record;
    }

    // A bundle receive sealed the way its set-up seals it, with an empty staging folder.
    DesktopTransferQueueRecord bundle_receive(QString *key_text, QString *staging)
    {
        relay::RelayBundleSafeState state;
        state.bundle_id = uuid();
        state.direction = relay::RelayTransferDirection::receive;
        relay::RelayBundleChildSafeState child;
        child.child_id = uuid();
        child.size = 5;
        state.children.append(child);
        // The total has to agree with the children, here one child of 5.
        state.total_size = 5;
        DesktopTransferQueueRecord record;
        record.queue_id = QStringLiteral("relay-bundle-receive:") + uuid();
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = DesktopTransferQueueDirection::receive;
        record.workspace_id = QStringLiteral("private");
        record.secret_ref = QStringLiteral("vf_relay_bundle_receive:") + record.queue_id;
        // The payload must be in place before the local state is stored, because sealing works on
        // this record and bundle_local_state_from_record later reads the result back from it.
        record.payload_json = compact({ { QStringLiteral("bundle"), true },
            { QStringLiteral("bundle_safe_state"),
                relay::relay_bundle_safe_state_to_json(state) } });
        *staging = dir.filePath(QStringLiteral("staging-") + child.child_id);
        // Only the folder is created; the partial file and the commit marker named below do not
        // exist. A failed admission is expected to remove this folder, and one that succeeds to
        // leave it.
        EXPECT_TRUE(QDir().mkpath(*staging));
        const QJsonObject local { { QStringLiteral("staging_path"), *staging },
            { QStringLiteral("children"),
                QJsonArray { QJsonObject { { QStringLiteral("child_id"), child.child_id },
                    { QStringLiteral("partial_path"),
                        *staging + QLatin1Char('/') + child.child_id + QStringLiteral(".part") },
                    { QStringLiteral("commit_marker_path"),
                        *staging + QLatin1Char('/') + child.child_id
                            + QStringLiteral(".committed") } } } } };
        const QByteArray key = relay::relay_bundle_generate_local_state_key();
        // Seals the local state under a key that is not kept in the secure store yet. The caller
        // gets the key as text and passes it as receive_secret, which is how admission can open
        // the state.
        EXPECT_TRUE(store_bundle_local_state(&record, key, local));
        *key_text = bundle_local_state_key_text(key);
        return record;
    }

    // What the service, the secure store and the file hold after an exit.
    struct Left
    {
        // The request counts run since the last clear_requests, not since the start of the case. A
        // loop that expects exactly one request must clear them first.
        qsizetype authorizations = 0;
        qsizetype releases = 0;
        qsizetype creates = 0;
        qsizetype cancels = 0;
        bool secret = false;
        bool row = false;
    };
    // Collects the traces of one record so that a test can check all the exits together.
    // Authorizations, releases and creations are counted for the whole service, but cancels only
    // for the bundle named in the record.
    Left left(const DesktopTransferQueueRecord &record)
    {
        Left l;
        l.authorizations = host.service().requests_to(kAuthPath).size();
        l.releases = host.service().requests_to(kReleasePath).size();
        l.creates = host.service().requests_to(kBundlesPath).size();
        // A payload without a readable bundle state falls back to an empty state, so the id is
        // empty and cancels stays 0. That lets single sends, receives and damaged payloads go
        // through the same helper.
        const QString bundle_id = relay::relay_bundle_safe_state_from_json(
            payload_of(record).value(QStringLiteral("bundle_safe_state")).toObject())
                                      .value_or(relay::RelayBundleSafeState {})
                                      .bundle_id;
        if (!bundle_id.isEmpty())
            l.cancels = host.service()
                            .requests_to(kBundlesPath + QLatin1Char('/') + bundle_id
                                + QStringLiteral("/cancel"))
                            .size();
        l.secret = !record.secret_ref.isEmpty() && secrets->value(record.secret_ref).has_value();
        // Rows are looked up by the trimmed id because admission trims the id before it saves. A
        // padded id would otherwise seem to have no row.
        l.row = store.transfer_queue_record(record.queue_id.trimmed()).has_value();
        return l;
    }

    // The cancel the service accepted: its capability hashes to what the create registered.
    void expect_bundle_cancelled(const DesktopTransferQueueRecord &record)
    {
        // The record passed in must carry a readable bundle state, since the result is used
        // without a check. Records from bundle_send qualify, both before and after admission.
        const QString bundle_id = relay::relay_bundle_safe_state_from_json(
            payload_of(record).value(QStringLiteral("bundle_safe_state")).toObject())
                                      ->bundle_id;
        // Exactly one creation and one cancel are expected since the requests were last cleared. A
        // fatal assertion here ends only this helper; the calling test goes on with its own
        // checks.
        const auto creates = host.service().requests_to(kBundlesPath);
        ASSERT_EQ(creates.size(), 1);
        const auto cancels = host.service().requests_to(
            kBundlesPath + QLatin1Char('/') + bundle_id + QStringLiteral("/cancel"));
        ASSERT_EQ(cancels.size(), 1);
        // The creation registers only a hash, and the cancel reveals the value behind it. The hash
        // is taken over the decoded bytes and not over the base64url text, so the decoding has to
        // come first.
        const QByteArray capability
            = relay::relay_base64url_decode_strict(QJsonDocument::fromJson(cancels.front().body)
                                                       .object()
                                                       .value(QStringLiteral("cancel_capability"))
                                                       .toString());
        EXPECT_EQ(QString::fromLatin1(vorlen::crypto::sha256(capability).toHex()),
            QJsonDocument::fromJson(creates.front().body)
                .object()
                .value(QStringLiteral("cancel_capability_hash"))
                .toString());
    }

    // A reservation the service already holds, so that a release is answered 200.
    void reserve(const QString &reservation)
    {
        // Reserves through the real client, so the call is recorded under the authorization path
        // and would use up a reply queued there. It therefore has to run before queue_reply for
        // that path.
        relay::RelayClientConfig config;
        config.relay_http_base_url = host.base_url();
        config.session_cookie = cookie;
        relay::RelayHttpClient client(config);
        const auto result = client.create_dero_zaru_authorization(
            { 100, QString(), QStringLiteral("7"), reservation });
        ASSERT_TRUE(result.ok) << result.error.toStdString();
    }

    void queue_reply(const QString &path, int status, const QByteArray &body, int times = 1)
    {
        // Each queued reply answers one request to the path, and after them the service answers by
        // itself again. Five queued conflicts followed by a sixth request thus give five 409
        // replies and one real answer. A count of 0 queues nothing.
        DevFault fault;
        fault.status = status;
        fault.body = body;
        for (int i = 0; i < times; ++i)
            host.service().queue_fault(path, fault);
    }

    vorlen::devservice::DevServiceHost host;
    QString cookie;
    // Must be declared before the store, whose initializer takes the database path from it.
    // Members are destroyed in reverse order, so the store also goes before the folder that holds
    // its file.
    QTemporaryDir dir;
    QString database_path;
    SqliteDesktopStateStore store { dir.filePath(QStringLiteral("state.sqlite3")) };
    std::shared_ptr<InMemorySecureStore> secrets = std::make_shared<InMemorySecureStore>();
    // Time moves only when a test sets it, so the timestamps of a saved record can be compared
    // exactly.
    std::shared_ptr<vf::relay_test::ManualRelayClock> clock
        = std::make_shared<vf::relay_test::ManualRelayClock>();
    std::vector<int> sleeps;
    int files = 0;
};

// Exits before anything is sent, stored or saved.
TEST_F(AgentRelayAdmissionTest, RefusalsBeforeAnyWork)
{
    struct Case
    {
        const char *name;
        // Spoils a request that is otherwise complete. It runs after the record is built, so it
        // can change the record, the limits or the secret.
        std::function<void(AgentRelayQueueAdmissionRequest &)> shape;
        QString error; // empty: the source check's own text
    };
    const QString incomplete = QStringLiteral("Zazuv queue metadata is incomplete.");
    const QString download = QStringLiteral("Zazuv download metadata is incomplete.");
    const QString upload = QStringLiteral("Zazuv upload metadata is incomplete.");
    const QString invalid
        = QStringLiteral("Zazuv Dero Zaru confirmation is invalid. Select a pass and try again.");
    const QString ineligible = QStringLiteral(
        "The selected Dero Zaru is no longer eligible for this transfer. Refresh and try again.");
    // Turns the send into a complete receive of one file, with a secret reference, an output path
    // and a link. The cases that use it then blank one of these, so that the refusal can be traced
    // to that part.
    const auto receive = [](AgentRelayQueueAdmissionRequest &r) {
        r.record.direction = DesktopTransferQueueDirection::receive;
        r.record.secret_ref = QStringLiteral("vf_relay_download_link:") + r.record.queue_id;
        r.record.payload_json = QStringLiteral(R"({"output_path":"/tmp/x"})");
        r.receive_secret = QStringLiteral("https://example.test/r/abc#k=1");
    };
    const auto set_payload = [](const char *text) {
        return [text](AgentRelayQueueAdmissionRequest &r) {
            r.record.payload_json = QString::fromUtf8(text);
        };
    };
    // Changes only the pass id and keeps the rest of the payload. The ids 0 and 012 are refused as
    // malformed, while 8 is well formed but is not the selected pass 7 and is refused as
    // ineligible.
    const auto pass_id = [](const char *id) {
        return [id](AgentRelayQueueAdmissionRequest &r) {
            QJsonObject payload = payload_of(r.record);
            payload.insert(QStringLiteral("dero_zaru_id"), QString::fromUtf8(id));
            r.record.payload_json = compact(payload);
        };
    };
    // The texts tell the refusals apart. Blank link and absent bundle key both mean no receive
    // secret, yet the bundle flag in the payload leads to a different message. The two limit cases
    // work on a file of 1001: a pass limit of 1000 is one too small, and a limit of 0 means not
    // eligible at all.
    const std::vector<Case> cases = {
        { "blank queue id", [](auto &r) { r.record.queue_id = QStringLiteral("   "); },
            incomplete },
        { "vault record", [](auto &r) { r.record.product = DesktopTransferQueueProduct::vault; },
            incomplete },
        { "receive without secret reference",
            [&](auto &r) {
                receive(r);
                // Blanks count as empty for the reference, as they do for the queue id and the
                // link in the neighbouring cases.
                r.record.secret_ref = QStringLiteral("  ");
            },
            download },
        { "single receive without link",
            [&](auto &r) {
                receive(r);
                r.receive_secret = QStringLiteral(" ");
            },
            download },
        { "bundle receive without key",
            [&](auto &r) {
                receive(r);
                r.record.payload_json = QStringLiteral(R"({"bundle":true})");
                r.receive_secret.clear();
            },
            QStringLiteral("Zazuv bundle metadata could not be verified.") },
        { "cloud payload with a link key",
            set_payload(R"({"transport_mode":"cloud_backed","cloud":{},"link_key":"x"})"),
            QStringLiteral("Cloud queue credentials are invalid.") },
        { "empty send payload", set_payload(""), upload },
        { "array send payload", set_payload("[1]"), upload },
        { "archive send payload", set_payload(R"({"archive":{"archive_path":"/tmp/a.zip"}})"),
            upload },
        { "bundle without sources",
            [](auto &r) {
                QJsonObject payload = payload_of(r.record);
                payload.insert(QStringLiteral("bundle"), true);
                // The state has an id but no children, and the payload has no bundle_sources, so
                // there is nothing to send.
                relay::RelayBundleSafeState state;
                state.bundle_id = uuid();
                payload.insert(QStringLiteral("bundle_safe_state"),
                    relay::relay_bundle_safe_state_to_json(state));
                r.record.payload_json = compact(payload);
            },
            QStringLiteral("Zazuv bundle metadata is incomplete.") },
        { "source changed since staged",
            [&](auto &r) {
                QJsonObject payload = payload_of(r.record);
                // The file on disk shrinks from 1001 to 7 while the snapshot in the payload still
                // says 1001. The message comes from the source check, so the case only asks that
                // it is not blank.
                QFile::resize(payload.value(QStringLiteral("file"))
                                  .toObject()
                                  .value(QStringLiteral("local_path"))
                                  .toString(),
                    7);
            },
            QString() },
        { "limits not loaded", [](auto &r) { r.relay_limits_loaded = false; },
            QStringLiteral("Refresh Zazuv limits before beginning the transfer.") },
        { "pass id 0", pass_id("0"), invalid },
        { "pass id 012", pass_id("012"), invalid },
        { "another pass", pass_id("8"), ineligible },
        { "pass below the size", [](auto &r) { r.selected_dero_zaru_max_size = kPlanMax; },
            ineligible },
        { "pass not eligible", [](auto &r) { r.selected_dero_zaru_max_size = 0; }, ineligible },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The base request is one over the plan limit and has a matching pass, so neither the size
        // nor the pass is a reason to refuse it before the case is applied.
        AgentRelayQueueAdmissionRequest request = request_for(single_send(kPlanMax + 1, true));
        c.shape(request);
        const auto result = Worker::admit_queue_record(request);
        EXPECT_FALSE(result.ok);
        if (c.error.isEmpty())
            EXPECT_FALSE(result.error.trimmed().isEmpty());
        else
            EXPECT_EQ(result.error, c.error);
        // The requests are not cleared between cases, so a zero here also covers the cases that
        // ran before.
        const Left l = left(request.record);
        EXPECT_EQ(l.authorizations, 0);
        EXPECT_EQ(l.releases, 0);
        EXPECT_EQ(l.creates, 0);
        EXPECT_FALSE(l.secret);
        EXPECT_FALSE(l.row);
    }
    // Looks at the whole store, not just at the record's reference, so a secret under another name
    // would be noticed. The write count also catches one that was stored and then removed again.
    EXPECT_TRUE(secrets->keys().isEmpty());
    EXPECT_EQ(secrets->calls(InMemorySecureStore::Operation::write), 0);
}

// The limit decides in both directions: a pass that is not needed is refused just like one that is
// needed and absent. On an uncapped plan the size of 1001 passes without one.
TEST_F(AgentRelayAdmissionTest, ThePlanLimitDecidesWhetherAPassIsWanted)
{
    struct Case
    {
        const char *name;
        qint64 size;
        bool use_pass;
        bool uncapped;
        // An empty text means that the send is admitted. A question mark stands for a refusal
        // whose wording is not checked, since an empty text is already taken.
        QString error;
    };
    const std::vector<Case> cases = {
        { "at the plan maximum", kPlanMax, false, false, {} },
        { "at the plan maximum with a pass", kPlanMax, true, false,
            QStringLiteral(
                "A Dero Zaru is not required for this transfer. Refresh Zazuv and try again.") },
        { "above it without a pass", kPlanMax + 1, false, false,
            QStringLiteral(
                "A Dero Zaru is required for this transfer. Refresh Zazuv and select a pass.") },
        { "above it on an uncapped plan", kPlanMax + 1, false, true, {} },
        { "an empty file", 0, false, false, QStringLiteral("?") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AgentRelayQueueAdmissionRequest request = request_for(single_send(c.size, c.use_pass));
        request.relay_size_uncapped = c.uncapped;
        const auto result = Worker::admit_queue_record(request);
        EXPECT_EQ(result.ok, c.error.isEmpty()) << result.error.toStdString();
        if (c.error == QLatin1String("?"))
            EXPECT_FALSE(result.error.isEmpty());
        else
            EXPECT_EQ(result.error, c.error);
        // The row follows the result: an admitted send is in the database and a refused one is
        // not.
        EXPECT_EQ(left(request.record).row, result.ok);
    }
    // No pass means no secret and no call to the service.
    EXPECT_EQ(secrets->calls(InMemorySecureStore::Operation::write), 0);
    EXPECT_EQ(host.service().requests_to(kAuthPath).size(), 0);
}

// Covers what admission changes in a plain send: the id is trimmed, authorization codes are taken
// out of the payload and the timestamps are set. The rest of the record has to come through, and
// the saved text must equal the returned one.
TEST_F(AgentRelayAdmissionTest, ASingleSendIsSavedWithoutAuthorizationCodes)
{
    const QJsonObject codes { { QStringLiteral("auth_code"), QStringLiteral("a") },
        { QStringLiteral("fp_auth_code"), QStringLiteral("b") },
        { QStringLiteral("dero_zaru_auth_code"), QStringLiteral("c") } };
    auto record = single_send(10, false, codes);
    record.queue_id = QStringLiteral("  ") + record.queue_id + QStringLiteral(" ");
    // A creation time that is already set is kept and only the update time follows the clock.
    // Further down the creation time is 0, and then it is filled in from the clock as well.
    record.created_at = 1;
    clock->wall = 1'800'000'000;
    const auto result = Worker::admit_queue_record(request_for(record));
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.record.queue_id, record.queue_id.trimmed());
    EXPECT_EQ(result.record.created_at, 1);
    EXPECT_EQ(result.record.updated_at, 1'800'000'000);
    const QJsonObject payload = payload_of(result.record);
    for (const QString &key : codes.keys())
        EXPECT_FALSE(payload.contains(key)) << key.toStdString();
    // The size is written as a string in the payload, so it is compared as text; toInt on it would
    // give 0.
    EXPECT_EQ(
        payload.value(QStringLiteral("file")).toObject().value(QStringLiteral("size")).toString(),
        QStringLiteral("10"));
    const auto stored = store.transfer_queue_record(result.record.queue_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->payload_json, result.record.payload_json);

    // Not saved when the agent has no state store.
    auto unsaved = request_for(single_send(10, false));
    // Without a state store the admission still succeeds and returns the finished record, but
    // nothing reaches the database even though the path is set.
    unsaved.state_store_ready = false;
    unsaved.record.created_at = 0;
    const auto quiet = Worker::admit_queue_record(unsaved);
    ASSERT_TRUE(quiet.ok) << quiet.error.toStdString();
    EXPECT_EQ(quiet.record.created_at, 1'800'000'000);
    EXPECT_FALSE(store.transfer_queue_record(quiet.record.queue_id));
}

// The reservation id is taken from the queue id, sent to the service and written into the payload.
// A rollback can therefore release the authorization from the record alone. The code itself goes
// to the secure store under the record's reference.
TEST_F(AgentRelayAdmissionTest, ASendWithAPassKeepsItsAuthorization)
{
    auto record = single_send(5000, true);
    // A workspace other than the private one is sent as the team id. The service was seeded with
    // the pass and the plan for this team too, so the authorization goes through.
    record.workspace_id = kTeam;
    const auto result = Worker::admit_queue_record(request_for(record));
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    const QString reservation = record.queue_id.section(QLatin1Char(':'), -1);
    EXPECT_EQ(
        payload_of(result.record).value(QStringLiteral("dero_zaru_reservation_id")).toString(),
        reservation);
    const auto sent = host.service().requests_to(kAuthPath);
    ASSERT_EQ(sent.size(), 1);
    const QUrlQuery form = form_of(sent.front().body);
    EXPECT_EQ(form.queryItemValue(QStringLiteral("team_id")), kTeam);
    EXPECT_EQ(form.queryItemValue(QStringLiteral("reservation_id")), reservation);
    EXPECT_EQ(form.queryItemValue(QStringLiteral("file_size")), QStringLiteral("5000"));
    const auto secret = secrets->value(record.secret_ref);
    ASSERT_TRUE(secret);
    EXPECT_FALSE(secret->isEmpty());
    EXPECT_TRUE(store.transfer_queue_record(record.queue_id));
    // A release on the way out would take back the authorization that the queued send still needs.
    EXPECT_EQ(host.service().requests_to(kReleasePath).size(), 0);
}

// The service answers with success but for a pass other than the one asked for. Admission must
// refuse it and also give the authorization back, since the service regards it as granted.
TEST_F(AgentRelayAdmissionTest, AnAuthorizationForAnotherPassIsReleased)
{
    auto record = single_send(5000, true);
    const QString reservation = record.queue_id.section(QLatin1Char(':'), -1);
    // The queued reply only pretends to authorize, so the reservation has to exist beforehand.
    // Without it the release would be answered 409 and retried, and the count of one below would
    // not hold. Reserving first also leaves the queued reply for admission.
    reserve(reservation);
    queue_reply(kAuthPath, 200, R"({"auth_code":"other-code","dero_zaru_id":"8"})");
    const auto result = Worker::admit_queue_record(request_for(record));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error,
        QStringLiteral("Could not authorize this Zazuv Dero Zaru. Select a pass and try again."));
    const auto releases = host.service().requests_to(kReleasePath);
    ASSERT_EQ(releases.size(), 1);
    const QUrlQuery form = form_of(releases.front().body);
    EXPECT_EQ(form.queryItemValue(QStringLiteral("reservation_id")), reservation);
    // The code from the refused answer goes along with the release, although it was never stored.
    EXPECT_EQ(form.queryItemValue(QStringLiteral("auth_code")), QStringLiteral("other-code"));
    // The private workspace is expressed by leaving the team id out, not by sending it empty.
    EXPECT_FALSE(form.hasQueryItem(QStringLiteral("team_id")));
    EXPECT_FALSE(left(record).secret);
    EXPECT_FALSE(left(record).row);
}

// An error from the service is turned into a message by its kind, and its own code does not reach
// the text. The release is attempted even though the authorization failed.
TEST_F(AgentRelayAdmissionTest, AuthorizationFailuresByCategory)
{
    struct Case
    {
        int status;
        QByteArray body;
        QString error;
    };
    const std::vector<Case> cases = {
        { 403, R"({"error":"dero_zaru_required"})",
            QStringLiteral("This Dero Zaru is no longer available. Select another Dero Zaru and "
                           "confirm again.") },
        { 401, R"({"error":"session_expired"})",
            QStringLiteral("Sign in before using this Dero Zaru.") },
        { 503, R"({"error":"server_error"})",
            QStringLiteral("Could not authorize the Zazuv Dero Zaru. Try again shortly.") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        host.service().clear_requests();
        const auto record = single_send(5000, true);
        queue_reply(kAuthPath, c.status, c.body);
        // The release guard runs; an unknown reservation answers 409 until it gives up.
        const auto result = Worker::admit_queue_record(request_for(record));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        // The first try plus five retries make six. Nothing was reserved, because the queued reply
        // took the place of the authorization, so each release is answered with a conflict.
        EXPECT_EQ(host.service().requests_to(kReleasePath).size(), 6);
        EXPECT_FALSE(left(record).row);
    }
}

// Follows a bundle from its registration to the saved row. The payload keeps only what may be read
// openly, while sessions, addresses and the link are found in the sealed local state, which opens
// with the key from the secure store.
TEST_F(AgentRelayAdmissionTest, ABundleSendIsRegisteredAndSealed)
{
    // Three files with an empty one in the middle: the creation lists two children and the local
    // state holds two sessions. The sum of 15 is far below the plan limit, so no pass is involved.
    auto record = bundle_send({ 6, 0, 9 });
    const auto result = Worker::admit_queue_record(request_for(record));
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    const auto creates = host.service().requests_to(kBundlesPath);
    ASSERT_EQ(creates.size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(creates.front().body).object();
    EXPECT_EQ(body.value(QStringLiteral("children")).toArray().size(), 2)
        << "the empty file gets no session";

    const QJsonObject payload = payload_of(result.record);
    const auto state = relay::relay_bundle_safe_state_from_json(
        payload.value(QStringLiteral("bundle_safe_state")).toObject());
    ASSERT_TRUE(state);
    EXPECT_EQ(result.record.transfer_id, state->bundle_id);
    EXPECT_EQ(
        payload.value(QStringLiteral("bundle_parent_transfer_id")).toString(), state->bundle_id);
    EXPECT_EQ(payload.value(QStringLiteral("bundle_max_concurrent_relay_streams")).toInt(), 3);
    EXPECT_EQ(state->max_concurrent_relay_streams, 3);
    // Compared as a JSON value because an absent key would also read as false through toBool. This
    // way the key has to be there.
    EXPECT_EQ(payload.value(QStringLiteral("bundle_recipient_started")), QJsonValue(false));
    EXPECT_FALSE(payload.value(QStringLiteral("bundle_expires_at")).toString().isEmpty());
    // The list of source files is dropped from the open payload once the bundle is sealed.
    EXPECT_FALSE(payload.contains(QStringLiteral("bundle_sources")));
    EXPECT_FALSE(result.record.payload_json.contains(QStringLiteral("job_key")));

    // The value stored under the record's reference has to be the key that opens the state in the
    // returned record. If the two came from different sealings, the queued bundle could not be
    // resumed.
    const auto key = secrets->value(record.secret_ref);
    ASSERT_TRUE(key);
    const auto local = bundle_local_state_from_record(result.record, *key);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->value(QStringLiteral("sessions")).toArray().size(), 2);
    EXPECT_TRUE(local->value(QStringLiteral("transfer_url"))
                    .toString()
                    .startsWith(QStringLiteral("ws://")));
    const QString link = local->value(QStringLiteral("bundle_link")).toString();
    EXPECT_TRUE(link.startsWith(host.base_url().toString(QUrl::StripTrailingSlash)))
        << link.toStdString();
    const auto stored = store.transfer_queue_record(record.queue_id);
    ASSERT_TRUE(stored);
    // The saved row must hold the same sealed text that was returned, or the stored key would fit
    // only one of the two.
    EXPECT_EQ(stored->payload_json, result.record.payload_json);
}

TEST_F(AgentRelayAdmissionTest, AChildThatIsNotPendingCancelsTheBundle)
{
    auto record = bundle_send({ 6 });
    const auto state = relay::relay_bundle_safe_state_from_json(
        payload_of(record).value(QStringLiteral("bundle_safe_state")).toObject());
    ASSERT_TRUE(state);
    // The reply is well formed and names the right bundle, child and size. Only the status differs
    // from the pending reply used in the next test, so the refusal comes from that alone.
    const QJsonObject reply { { QStringLiteral("bundle_id"), state->bundle_id },
        { QStringLiteral("parent_transfer_id"), state->bundle_id },
        { QStringLiteral("transfer_url"),
            QStringLiteral("ws://%1/relay/x").arg(host.base_url().authority()) },
        { QStringLiteral("max_concurrent_relay_streams"), 2 },
        { QStringLiteral("children"),
            QJsonArray { QJsonObject { { QStringLiteral("ordinal"), 0 },
                { QStringLiteral("child_transfer_id"), state->children.front().child_id },
                { QStringLiteral("file_size"), QStringLiteral("6") },
                { QStringLiteral("status"), QStringLiteral("delivered") },
                { QStringLiteral("relay_session_token"), QStringLiteral("token") } } } } };
    queue_reply(kBundlesPath, 200, QJsonDocument(reply).toJson(QJsonDocument::Compact));
    const auto result = Worker::admit_queue_record(request_for(record));
    EXPECT_FALSE(result.ok);
    // The client already refuses the reply, so admission never sees the child.
    EXPECT_EQ(result.error, QStringLiteral("Could not create the Zazuv bundle."));
    // The queued reply kept the service from creating the bundle, yet the cancel is still sent.
    // From the caller's side a creation that was answered may have taken effect.
    EXPECT_EQ(left(record).cancels, 1);
    EXPECT_FALSE(left(record).secret);
    EXPECT_FALSE(left(record).row);
}

// Whatever the service's creation reply lacks or gets wrong, the bundle is cancelled and
// nothing of it is kept.
TEST_F(AgentRelayAdmissionTest, MalformedBundleRepliesCancelTheCreation)
{
    struct Case
    {
        const char *name;
        // Receives the reply and its single child separately. Changes to the child count only
        // because it is put into the reply afterwards.
        std::function<void(QJsonObject &reply, QJsonObject &child)> shape;
    };
    const std::vector<Case> cases = {
        { "child without a session",
            [](QJsonObject &, QJsonObject &child) {
                child.remove(QStringLiteral("relay_session_token"));
            } },
        { "child with a blank session",
            [](QJsonObject &, QJsonObject &child) {
                child.insert(QStringLiteral("relay_session_token"), QStringLiteral("  "));
            } },
        { "no children",
            [](QJsonObject &reply, QJsonObject &) {
                reply.insert(QStringLiteral("children"), QJsonArray {});
            } },
        { "another bundle",
            [](QJsonObject &reply, QJsonObject &) {
                reply.insert(QStringLiteral("bundle_id"), uuid());
            } },
        { "transfer url of another scheme",
            [this](QJsonObject &reply, QJsonObject &) {
                reply.insert(QStringLiteral("transfer_url"),
                    QStringLiteral("ftp://%1/relay/x").arg(host.base_url().authority()));
            } },
        { "transfer url that is no url",
            [](QJsonObject &reply, QJsonObject &) {
                reply.insert(QStringLiteral("transfer_url"), QStringLiteral("javascript:alert(1)"));
            } },
        { "no transfer url",
            [](QJsonObject &reply, QJsonObject &) {
                reply.remove(QStringLiteral("transfer_url"));
            } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.service().clear_requests();
        const auto record = bundle_send({ 6 });
        const auto state = relay::relay_bundle_safe_state_from_json(
            payload_of(record).value(QStringLiteral("bundle_safe_state")).toObject());
        ASSERT_TRUE(state);
        // The child and the reply start out valid and match the ids of this case's record, so the
        // change made by the case is the only thing wrong with them.
        QJsonObject child { { QStringLiteral("ordinal"), 0 },
            { QStringLiteral("child_transfer_id"), state->children.front().child_id },
            { QStringLiteral("file_size"), QStringLiteral("6") },
            { QStringLiteral("status"), QStringLiteral("pending") },
            { QStringLiteral("relay_session_token"), QStringLiteral("token") } };
        QJsonObject reply { { QStringLiteral("bundle_id"), state->bundle_id },
            { QStringLiteral("parent_transfer_id"), state->bundle_id },
            { QStringLiteral("transfer_url"),
                QStringLiteral("ws://%1/relay/x").arg(host.base_url().authority()) },
            { QStringLiteral("max_concurrent_relay_streams"), 2 } };
        c.shape(reply, child);
        // The case has to be applied first, because a JSON array stores a copy of the child. The
        // test for the key keeps the empty list of the case without children from being
        // overwritten.
        if (!reply.contains(QStringLiteral("children")))
            reply.insert(QStringLiteral("children"), QJsonArray { child });
        queue_reply(kBundlesPath, 200, QJsonDocument(reply).toJson(QJsonDocument::Compact));
        const auto result = Worker::admit_queue_record(request_for(record));
        EXPECT_FALSE(result.ok);
        // Either the client or admission may be the one that notices the defect, and their
        // messages differ. The test accepts both, since what counts is that the bundle is
        // cancelled and nothing is kept.
        EXPECT_TRUE(result.error == QStringLiteral("Could not create the Zazuv bundle.")
            || result.error.startsWith(QStringLiteral("Zazuv bundle")))
            << result.error.toStdString();
        const Left l = left(record);
        EXPECT_EQ(l.creates, 1);
        EXPECT_EQ(l.cancels, 1);
        EXPECT_FALSE(l.secret);
        EXPECT_FALSE(l.row);
    }
}

// Here the service does create the bundle, and only the address it returns is turned down. The
// cancel can therefore be checked against the capability hash that the creation registered.
TEST_F(AgentRelayAdmissionTest, ABundleAddressOutsideTheRelayDomainsIsRefused)
{
    auto request = request_for(bundle_send({ 6 }));
    request.relay_config.relay_domains = { QStringLiteral("relay.example.test") };
    const auto result = Worker::admit_queue_record(request);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("Could not create the Zazuv bundle."));
    expect_bundle_cancelled(request.record);
    EXPECT_FALSE(left(request.record).row);
}

// The service's own codes stay out of the window; only the quota is explained.
TEST_F(AgentRelayAdmissionTest, RefusedBundleCreationsAreCancelledAndReleaseTheirPass)
{
    struct Case
    {
        const char *name;
        int status;
        QByteArray body;
        QString error;
    };
    const QString failed = QStringLiteral("Could not create the Zazuv bundle.");
    const std::vector<Case> cases = {
        { "quota", 403, R"({"error":"quota_exceeded"})",
            relay::relay_safe_error_message(relay::RelayErrorCategory::quota_exceeded) },
        { "bundle exists", 409, R"({"error":"relay_bundle_exists"})", failed },
        { "server error", 500, R"({"error":"server_error"})", failed },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.service().clear_requests();
        // The two files add up to 1500 and need a pass, so an authorization is granted before the
        // creation is refused. Only the creation gets a queued reply; the authorization, the
        // cancel and the release are answered by the service itself.
        const auto record = bundle_send({ 600, 900 }, true);
        queue_reply(kBundlesPath, c.status, c.body);
        const auto result = Worker::admit_queue_record(request_for(record));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        const Left l = left(record);
        EXPECT_EQ(l.authorizations, 1);
        EXPECT_EQ(l.creates, 1);
        EXPECT_EQ(l.cancels, 1) << "the creation is cancelled even when it was refused";
        // One request is enough because the reservation really exists and the release is accepted
        // at the first try.
        EXPECT_EQ(l.releases, 1);
        EXPECT_FALSE(l.secret);
        EXPECT_FALSE(l.row);
    }
}

// The write fails after the service has both authorized the pass and created the bundle, so both
// have to be undone. The store's own message is passed on to the caller.
TEST_F(AgentRelayAdmissionTest, ASecretThatCannotBeWrittenCancelsTheBundleAndReleasesThePass)
{
    auto record = bundle_send({ 600, 900 }, true);
    // Set before admission runs, so the first write already fails and no secret can be left
    // behind.
    secrets->fail(InMemorySecureStore::Operation::write, QStringLiteral("The keyring is locked."));
    const auto result = Worker::admit_queue_record(request_for(record));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("The keyring is locked."));
    expect_bundle_cancelled(record);
    const auto releases = host.service().requests_to(kReleasePath);
    ASSERT_EQ(releases.size(), 1) << "the authorization is released on the first try";
    EXPECT_EQ(form_of(releases.front().body).queryItemValue(QStringLiteral("reservation_id")),
        record.queue_id.section(QLatin1Char(':'), -1));
    EXPECT_FALSE(left(record).secret);
    EXPECT_FALSE(left(record).row);
}

// These exits come after the bundle has been created, which is why the cancel is checked in each
// case. The first three never get a store, the last two have written the key and must take it out
// again.
TEST_F(AgentRelayAdmissionTest, SecureStoreAndStateStoreExits)
{
    struct Case
    {
        const char *name;
        std::function<void(AgentRelayQueueAdmissionRequest &)> shape;
        QString error;
        // Whether the secure store has been asked to remove something. This is only possible once
        // it was opened.
        bool secret_removed;
    };
    const std::vector<Case> cases = {
        { "no store",
            [](auto &r) { r.open_secure_store = [] { return std::shared_ptr<SecureStore>(); }; },
            QStringLiteral("Secure storage is required to queue Zazuv transfers."), false },
        { "store throws a standard exception",
            [](auto &r) {
                r.open_secure_store
                    = []() -> std::shared_ptr<SecureStore> { throw std::runtime_error("no bus"); };
            },
            QStringLiteral("no bus"), false },
        { "store throws something else",
            [](auto &r) {
                // Throws an int to reach the handling of exceptions that do not derive from
                // std::exception. There is no text to take over, so a fixed message is expected.
                r.open_secure_store = []() -> std::shared_ptr<SecureStore> { throw 7; };
            },
            QStringLiteral("Could not open secure storage for the Zazuv transfer."), false },
        { "no database path", [](auto &r) { r.state_database_path = QStringLiteral(" "); },
            QStringLiteral("Local state storage is required for Zazuv transfers."), true },
        { "database cannot be opened", [this](auto &r) { r.state_database_path = dir.path(); },
            QString(), true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.service().clear_requests();
        auto request = request_for(bundle_send({ 4 }));
        c.shape(request);
        const auto result = Worker::admit_queue_record(request);
        EXPECT_FALSE(result.ok);
        if (c.error.isEmpty())
            EXPECT_FALSE(result.error.isEmpty());
        else
            EXPECT_EQ(result.error, c.error);
        expect_bundle_cancelled(request.record);
        EXPECT_FALSE(left(request.record).secret);
        EXPECT_FALSE(left(request.record).row);
        // The count of removals is not reset between cases, so those that expect none must stand
        // before those that expect one. A new case without a removal belongs at the front of the
        // list.
        EXPECT_EQ(secrets->calls(InMemorySecureStore::Operation::remove) > 0, c.secret_removed);
    }
}

// A receive sends nothing to the service to create a bundle; its secret comes from the caller. A
// single receive stores the link as it is, while a bundle receive uses the given key to open its
// state and is then stored under a different key.
TEST_F(AgentRelayAdmissionTest, ReceivesKeepTheirSecret)
{
    DesktopTransferQueueRecord single;
    single.queue_id = QStringLiteral("relay-receive:") + uuid();
    single.product = DesktopTransferQueueProduct::relay;
    single.direction = DesktopTransferQueueDirection::receive;
    single.secret_ref = QStringLiteral("vf_relay_download_link:") + single.queue_id;
    single.payload_json = QStringLiteral(R"({"output_path":"/tmp/out.bin"})");
    auto request = request_for(single);
    request.receive_secret = QStringLiteral("https://example.test/r/abc#k=1");
    const auto result = Worker::admit_queue_record(request);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.record.payload_json, single.payload_json)
        << "a single receive keeps its payload text";
    EXPECT_EQ(secrets->value(single.secret_ref), request.receive_secret);

    // A bundle receive is sealed again under a new key; a failure removes its empty staging.
    QString key_text;
    QString staging;
    const auto bundle = bundle_receive(&key_text, &staging);
    auto bundle_request = request_for(bundle);
    bundle_request.receive_secret = key_text;
    const auto sealed = Worker::admit_queue_record(bundle_request);
    ASSERT_TRUE(sealed.ok) << sealed.error.toStdString();
    const auto new_key = secrets->value(bundle.secret_ref);
    ASSERT_TRUE(new_key);
    // The key handed in must no longer be the valid one. The new key is checked against the
    // returned record, which proves that the state was sealed again and not just stored under a
    // new name.
    EXPECT_NE(*new_key, key_text);
    EXPECT_TRUE(bundle_local_state_from_record(sealed.record, *new_key));
    EXPECT_TRUE(QFileInfo::exists(staging));

    // A second bundle with a key and a staging folder of its own; both variables are overwritten.
    // The folder of the admitted bundle is not touched by the failure that follows.
    const auto failing = bundle_receive(&key_text, &staging);
    auto failing_request = request_for(failing);
    failing_request.receive_secret = key_text;
    // The store fails without a text of its own, so admission has to supply the message. Compare
    // the locked keyring above, whose text is passed on.
    secrets->fail(InMemorySecureStore::Operation::write, QString());
    const auto refused = Worker::admit_queue_record(failing_request);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, QStringLiteral("Could not save the Zazuv transfer credential."));
    EXPECT_FALSE(QFileInfo::exists(staging));
    EXPECT_EQ(host.service().requests_to(kBundlesPath).size(), 0);
}

// Rollback.

TEST_F(AgentRelayAdmissionTest, AReleaseRetriesOnlyConflicts)
{
    struct Case
    {
        const char *name;
        int conflicts;
        int other_status;
        qsizetype requests;
        std::vector<int> sleeps;
    };
    const std::vector<Case> cases = {
        { "409 five times, then 200", 5, 0, 6, { 50, 100, 200, 400, 800 } },
        { "409 six times", 6, 0, 6, { 50, 100, 200, 400, 800 } },
        { "500", 0, 500, 1, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.service().clear_requests();
        // The recorded waits pile up in the fixture, so they are cleared to compare only those of
        // this case.
        sleeps.clear();
        const QString reservation = uuid();
        // Once the queued replies are used up the service answers by itself, and it accepts a
        // release only for a reservation it holds. With five conflicts the sixth try reaches it;
        // with six it never does.
        reserve(reservation);
        queue_reply(kReleasePath, 409, R"({"error":"dero_zaru_unavailable"})", c.conflicts);
        if (c.other_status != 0)
            queue_reply(kReleasePath, c.other_status, R"({"error":"server_error"})");
        relay::ReleaseFilePassAuthorizationRequest release;
        release.reservation_id = reservation;
        // The request is built from an empty record because only its relay settings are needed
        // here.
        const auto result = release_dero_zaru_authorization_with_retry(
            request_for({}).relay_config, release, [this](int ms) { sleeps.push_back(ms); });
        EXPECT_EQ(result.ok, c.conflicts < 6 && c.other_status == 0);
        EXPECT_EQ(host.service().requests_to(kReleasePath).size(), c.requests);
        EXPECT_EQ(sleeps, c.sleeps);
    }
}

// Admits a send with a pass and then takes it back completely: the authorization, the secret and
// the row. The release goes to the same team that the authorization was made for.
TEST_F(AgentRelayAdmissionTest, RollbackUndoesAnAdmittedSend)
{
    struct Case
    {
        const char *name;
        QString workspace;
        QString team_sent; // empty: no team id in the form
    };
    for (const Case &c : { Case { "private workspace", QStringLiteral("private"), QString() },
             Case { "team workspace", kTeam, kTeam } }) {
        SCOPED_TRACE(c.name);
        host.service().clear_requests();
        auto record = single_send(5000, true);
        record.workspace_id = c.workspace;
        auto request = request_for(record);
        const auto admitted = Worker::admit_queue_record(request);
        ASSERT_TRUE(admitted.ok) << admitted.error.toStdString();
        ASSERT_TRUE(left(admitted.record).secret);
        ASSERT_TRUE(left(admitted.record).row);

        // The rollback must be given the record that admission returned, not the one that was
        // handed in. The reservation id was added to its payload during admission.
        request.record = admitted.record;
        queue_reply(kReleasePath, 409, R"({"error":"dero_zaru_unavailable"})", 5);
        (void)Worker::rollback_queue_admission(request);
        const auto releases = host.service().requests_to(kReleasePath);
        // Five queued conflicts and then the real answer, which shows that the rollback uses the
        // same retries as the helper tested above. The last request is the one that was accepted,
        // so its form is the one examined.
        ASSERT_EQ(releases.size(), 6);
        const QUrlQuery form = form_of(releases.back().body);
        EXPECT_EQ(form.hasQueryItem(QStringLiteral("team_id")), !c.team_sent.isEmpty());
        EXPECT_EQ(form.queryItemValue(QStringLiteral("team_id")), c.team_sent);
        // The rollback names the authorization by its reservation id alone and does not send the
        // stored code.
        EXPECT_FALSE(form.hasQueryItem(QStringLiteral("auth_code")));
        EXPECT_FALSE(left(admitted.record).secret);
        EXPECT_FALSE(left(admitted.record).row);
    }
}

// A rollback used to ignore what the database and the secure store answered, so a row it could
// not delete came back at the next start as a send nobody had asked for, and a secret it could
// not remove stayed for good. What it could not undo is said, and a secret left is queued for
// the secure store's clean-up.
TEST_F(AgentRelayAdmissionTest, RollbackSaysWhatItCouldNotUndo)
{
    struct Case
    {
        const char *name;
        bool hold_rows;
        bool fail_secret_removal;
    };
    const Case cases[] = {
        {"everything undone", false, false},
        {"the database keeps the row", true, false},
        {"the secure store keeps the secret", false, true},
        {"both kept", true, true},
    };
    const QString connection = QStringLiteral("rollback-faults");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto request = request_for(single_send(5000, true));
        const auto admitted = Worker::admit_queue_record(request);
        ASSERT_TRUE(admitted.ok) << admitted.error.toStdString();
        request.record = admitted.record;
        ASSERT_FALSE(admitted.record.secret_ref.isEmpty());
        {
            // The database handle and the query live in this block so that both are gone before
            // the connection is removed. Qt warns and the connection stays in use if a handle
            // still refers to it at that point.
            QSqlDatabase faults = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            faults.setDatabaseName(database_path);
            ASSERT_TRUE(faults.open());
            QSqlQuery query(faults);
            // The trigger makes SQLite abort a delete from the queue table while inserts and reads
            // still work. It lives in the database file and outlasts its case: the second case
            // creates it, the third drops it, and the fourth can then create it again under the
            // same name.
            ASSERT_TRUE(query.exec(c.hold_rows
                    ? QStringLiteral("create trigger hold_rows before delete on transfer_queue "
                                     "begin select raise(abort, 'held by the test'); end")
                    : QStringLiteral("drop trigger if exists hold_rows")))
                << query.lastError().text().toStdString();
        }
        QSqlDatabase::removeDatabase(connection);
        if (c.fail_secret_removal)
            secrets->fail(InMemorySecureStore::Operation::remove, QStringLiteral("The keyring is locked."));

        const AgentRelayQueueRollbackResult result = Worker::rollback_queue_admission(request);
        // Cleared right after the rollback so that the next case starts with a working store. The
        // results below are read from what the rollback already did.
        secrets->clear_faults();
        // What the rollback reports is compared with what is really there, for the row and for the
        // secret separately. One failure must not keep the other part from being undone.
        EXPECT_EQ(result.row_left, c.hold_rows);
        EXPECT_EQ(left(admitted.record).row, c.hold_rows);
        EXPECT_EQ(result.secret_left, c.fail_secret_removal);
        EXPECT_EQ(left(admitted.record).secret, c.fail_secret_removal);
        EXPECT_EQ(result.secret_cleanup_queued, c.fail_secret_removal);
        // The removal of a row queues its secret by itself; a secret left beside a kept row is
        // queued by the rollback.
        bool queued = false;
        // Searches for the reference of this record, because entries from earlier cases may still
        // be in the list.
        for (const auto &intent : store.pending_secure_store_cleanup(std::numeric_limits<std::int64_t>::max() / 2))
            queued = queued || intent.secret_ref == admitted.record.secret_ref;
        if (c.fail_secret_removal) {
            EXPECT_TRUE(queued);
        }
        EXPECT_EQ(result.error.isEmpty(), !c.hold_rows && !c.fail_secret_removal)
            << result.error.toStdString();
    }
}

// Three limits of a rollback: it cancels a bundle without releasing a pass that was never used, it
// does not guess from a payload it cannot read, and it leaves the database alone when the agent
// has no state store.
TEST_F(AgentRelayAdmissionTest, RollbackCancelsABundleAndKeepsToItsPayload)
{
    auto request = request_for(bundle_send({ 4, 5 }));
    const auto admitted = Worker::admit_queue_record(request);
    ASSERT_TRUE(admitted.ok) << admitted.error.toStdString();
    request.record = admitted.record;
    EXPECT_FALSE(Worker::rollback_queue_admission(request).row_left);
    expect_bundle_cancelled(admitted.record);
    EXPECT_EQ(host.service().requests_to(kReleasePath).size(), 0);
    EXPECT_FALSE(left(admitted.record).secret);
    EXPECT_FALSE(left(admitted.record).row);

    // A damaged payload still loses its row and secret, and nothing else is attempted.
    host.service().clear_requests();
    auto damaged = request_for(single_send(5000, true));
    const auto second = Worker::admit_queue_record(damaged);
    ASSERT_TRUE(second.ok) << second.error.toStdString();
    damaged.record = second.record;
    // Valid JSON, but an array, and it contains the name of the pass key as a string. A search in
    // the text would find it; reading it as an object finds nothing, so no release is expected
    // although a pass was authorized.
    damaged.record.payload_json = QStringLiteral("[\"use_dero_zaru\"]");
    (void)Worker::rollback_queue_admission(damaged);
    EXPECT_EQ(host.service().requests_to(kReleasePath).size(), 0);
    EXPECT_FALSE(left(damaged.record).secret);
    EXPECT_FALSE(left(damaged.record).row);

    // Not saved: the database is not asked.
    auto unsaved = request_for(single_send(10, false));
    unsaved.state_store_ready = false;
    // The row is put there by the test itself. The rollback has the path and the id and could
    // delete it, so its survival shows that the state_store_ready flag is respected.
    ASSERT_TRUE(store.save_transfer_queue_record(unsaved.record));
    (void)Worker::rollback_queue_admission(unsaved);
    EXPECT_TRUE(store.transfer_queue_record(unsaved.record.queue_id));
}

} // namespace agent_relay_admission_test
