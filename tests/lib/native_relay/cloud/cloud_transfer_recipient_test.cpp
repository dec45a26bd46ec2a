// The cloud coordinator's recipient side against the devservice over real sockets: the
// bootstrap route across three regions, the password gate, the descriptor, receive sessions
// whose token is stored before first use, their release, cancel and rebind after a move.

#include "native_relay/cloud/cloud_control.h"
#include "native_relay/cloud/cloud_transfer_coordinator.h"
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
namespace cloud_transfer_recipient_test {

using devservice::DevAccount;
using devservice::DevCloudFault;
using devservice::DevServiceHost;
using test::CloudPeerFile;
using test::CloudPeerTransfer;
using test::CloudScriptedPeer;

// The service's clock returns this constant, so its notion of the current time does not advance
// while a test runs.
constexpr qint64 kNow = 1800000000;

// A store whose reads can be watched and whose writes can fail, over the in-memory one.
class WatchedStore : public NativeSecureStore
{
public:
    // With fail_writes set, the call returns before reaching the inner store, so a failed write
    // leaves the old record as it was. Reads and removals still work in that state.
    bool write_text(const QString &key, const QString &value, QString *error) override
    {
        if (fail_writes) {
            if (error)
                *error = QStringLiteral("The secure store is locked.");
            return false;
        }
        return inner.write_text(key, value, error);
    }
    std::optional<QString> read_text(const QString &key, QString *error) override
    {
        return inner.read_text(key, error);
    }
    bool remove(const QString &key, QString *error) override { return inner.remove(key, error); }

    // Public so that tests can plant and inspect records directly, past the fail_writes switch.
    InMemoryNativeSecureStore inner;
    bool fail_writes = false;
};

class CloudRecipientTest : public ::testing::Test
{
protected:
    // Starts the service, gives it one account with an open session, and builds the coordinator
    // over real requests. The session cookie serves the sending side, which creates and seals
    // transfers; the recipient side under test works from the link.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        host.service().set_clock([] { return kNow; });
        DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        cookie = host.service().open_session(QStringLiteral("ada"));
        ASSERT_FALSE(cookie.isEmpty());
        QtCloudControlAdapter reach(manager, eu, {}, true);
        // Has to be set before the lambda below is made, because the lambda keeps its own copy of
        // the adapter and would not see a later change.
        reach.deadline_ms = 10000;
        // The hook is looked up on each request, not when the executor is built. A test can
        // therefore set or clear before_request at any time, and it also acts on coordinators it
        // creates itself from this executor.
        executor = [reach, this](const CloudControlRequest &request) {
            if (before_request)
                before_request(request);
            return reach(request);
        };
        coordinator = std::make_unique<CloudTransferCoordinator>(store, executor, eu, true);
    }

    // A sealed transfer of empty files (or a folder of folders) homed at `home`, whose link
    // points at EU.
    CloudPeerTransfer sealed(const QUrl &home, int files = 2, const QString &password = {})
    {
        // The files have size 0, so these tests can go through routes, sessions and confirmation
        // without moving any segment data.
        QList<CloudPeerFile> list;
        for (int i = 0; i < files; ++i)
            list.append({ {}, QStringLiteral("empty-%1.txt").arg(i), 0, {} });
        auto made = CloudScriptedPeer::make_transfer(list, eu, {}, 32);
        EXPECT_TRUE(made);
        // An omitted password is sent as an empty string, which gives a transfer that previews
        // without one. Retention is 7 * 86400 = 604800 seconds.
        const QJsonObject choices { { "funding", "free_account" },
            { "workspace_id", "private_workspace" }, { "friendly_name", "Holiday" },
            { "password", password }, { "retention_seconds", 7 * 86400 } };
        EXPECT_EQ(
            peer.create(home, cookie, CloudScriptedPeer::create_body(*made, choices)).status, 201);
        const auto seal = CloudScriptedPeer::seal_body(*made);
        EXPECT_TRUE(seal);
        const int status
            = peer.seal(home, cookie, made->transfer_id, seal.value_or(QJsonObject {})).status;
        EXPECT_TRUE(status == 200 || status == 201 || status == 204) << status;
        return *made;
    }

    // The address a link is expected to start from. It is on EU for every transfer, wherever its
    // home is, because sealed() makes all links point at EU.
    QUrl expected() const { return eu.resolved(QUrl(QStringLiteral("/dl"))); }

    // Queues a rule that overwrites the given members in an otherwise genuine answer, so a case
    // differs from a good one only in those members. A rule is used up by the answer it changes:
    // after a patched receive, the next one succeeds. An empty region is used where the test does
    // not care which region answers.
    void patch(const QString &route, const QString &region, const QJsonObject &members)
    {
        DevCloudFault rule;
        rule.route = route;
        rule.region = region;
        rule.fault.patch = members;
        host.service().add_cloud_fault(rule);
    }

    // Counts requests the service logged for a route. Tests use it to prove that something was
    // refused before being sent, or how many requests an operation took, mostly as a difference
    // from an earlier count.
    int count(const QString &route, const QString &transfer_id = {})
    {
        int n = 0;
        for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
            n += entry.toObject().value("route").toString() == route;
        return n;
    }

    static QString origin_text(const QUrl &url) { return url.toString(QUrl::StripTrailingSlash); }

    // Declared before the three URLs because their initialisers ask it for its addresses. Members
    // are destroyed in reverse order, so the coordinator goes first, while the executor, the
    // store, the network manager and the service it relies on still exist.
    DevServiceHost host { { QStringLiteral("EU"), QStringLiteral("US"), QStringLiteral("AP") } };
    QUrl eu { host.base_url(QStringLiteral("EU")) };
    QUrl us { host.base_url(QStringLiteral("US")) };
    QUrl ap { host.base_url(QStringLiteral("AP")) };
    QNetworkAccessManager manager;
    WatchedStore store;
    CloudScriptedPeer peer;
    QString cookie;
    std::function<void(const CloudControlRequest &)> before_request;
    CloudControlExecutor executor;
    std::unique_ptr<CloudTransferCoordinator> coordinator;
};

TEST_F(CloudRecipientTest, PreviewFollowsTwoHopsAcrossThreeRegions)
{
    const CloudPeerTransfer t = sealed(ap);
    // EU sends the recipient to US, which knows the home is AP.
    patch(QStringLiteral("bootstrap"), QStringLiteral("EU"), { { "api_origin", origin_text(us) } });
    QString error;
    // Starts with leftover text to show that a successful preview clears the code instead of
    // leaving an earlier one for the caller to act on.
    QString code = QStringLiteral("stale");
    const auto preview = coordinator->preview_recipient(t.link, expected(), {}, &error, &code);
    ASSERT_TRUE(preview) << error.toStdString();
    EXPECT_TRUE(code.isEmpty());
    EXPECT_EQ(preview->transfer_id, t.transfer_id);
    EXPECT_EQ(preview->locator, t.locator);
    EXPECT_EQ(preview->job_key, t.job_key);
    EXPECT_EQ(preview->recipient_capability, t.recipient_capability);
    EXPECT_EQ(preview->descriptor, t.descriptor);
    EXPECT_EQ(origin_text(preview->api_origin), origin_text(ap));
    EXPECT_EQ(origin_text(preview->edge_origin), origin_text(host.service().cloud_edge_url("AP")));
    EXPECT_EQ(preview->max_concurrent_relay_streams, 4);
    // One bootstrap each at EU, US and AP. The descriptor is asked for once, so the intermediate
    // regions are not asked for it.
    EXPECT_EQ(count(QStringLiteral("bootstrap"), t.transfer_id), 3);
    EXPECT_EQ(count(QStringLiteral("descriptor"), t.transfer_id), 1);

    // Without the local-service switch the devservice's link does not even parse.
    CloudTransferCoordinator strict(store, executor, eu, false);
    EXPECT_FALSE(strict.preview_recipient(t.link, expected(), {}, &error, nullptr));
    EXPECT_EQ(error, QStringLiteral("Cloud link is invalid."));

    // An https link that reaches EU anyway: its answer names the home's plain-http origin.
    const QUrl named(QStringLiteral("https://link.example.test"));
    QtCloudControlAdapter reach(manager, eu, {}, true);
    CloudTransferCoordinator rewritten(
        store,
        [&](CloudControlRequest request) {
            // Sends the request for the made-up https origin to the real EU service. Without this
            // the lookup itself would fail and the refusal below would say nothing about the route
            // in the answer.
            if (request.origin == named)
                request.origin = eu;
            return reach(request);
        },
        named, false);
    QUrl link = t.link;
    link.setScheme(QStringLiteral("https"));
    link.setHost(named.host());
    // Port -1 removes the explicit port of the local service, so that the link has the same origin
    // as `named`.
    link.setPort(-1);
    EXPECT_FALSE(rewritten.preview_recipient(
        link, named.resolved(QUrl(QStringLiteral("/dl"))), {}, &error, nullptr));
    EXPECT_EQ(error, QStringLiteral("Cloud recipient route is invalid."));
}

TEST_F(CloudRecipientTest, HostileRoutesAndDescriptorsPreviewNothing)
{
    // A descriptor whose text ends in a partial group, so that it has a padded spelling.
    const CloudPeerTransfer t = [&] {
        // Tries 2 to 5 files until the text length is not a multiple of 4. The candidate with 5
        // files is returned in any case so that the loop ends, and the assertion below reports it
        // if it does not qualify either.
        for (int files = 2;; ++files) {
            CloudPeerTransfer candidate = sealed(ap, files);
            if (candidate.encrypted_descriptor.size() % 4 != 0 || files == 5)
                return candidate;
        }
    }();
    const CloudPeerTransfer other = sealed(ap, 1);
    // Other spellings of the very descriptor: only its one canonical unpadded form is read.
    const QString canonical = t.encrypted_descriptor;
    ASSERT_NE(canonical.size() % 4, 0) << "the padded spelling needs a partial last group";
    // A last group of 2 characters gets "==" and one of 3 gets "=", which is the usual padded form
    // of the same bytes.
    const QString padded = canonical + QString(4 - canonical.size() % 4, u'=');
    QString standard_alphabet = canonical;
    standard_alphabet.replace(u'-', u'+').replace(u'_', u'/');
    // If the text held neither "-" nor "_", the replacement would change nothing and the case
    // would send the valid descriptor.
    ASSERT_NE(standard_alphabet, canonical);
    static const QString kAlphabet
        = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    QString spare_bits = canonical;
    // In a partial last group the low bits of the last character belong to no byte and are zero in
    // the canonical form. Setting the lowest one turns "Q" (16) into "R" (17), which a lenient
    // decoder reads as the same bytes.
    spare_bits.back() = kAlphabet.at(kAlphabet.indexOf(spare_bits.back()) | 1);
    ASSERT_NE(spare_bits, canonical);
    struct Patch
    {
        QString route;
        QString region;
        QJsonObject members;
    };
    struct Case
    {
        const char *name;
        std::vector<Patch> patches;
        QString message;
    };
    // The region of a patch selects the hop that lies. An unpatched preview goes from EU to the
    // home AP. With AP naming EU again the route is EU, AP, EU, which is a cycle. With EU naming
    // US, the route EU, US, AP is still allowed, as the preview test shows, and only a further
    // origin from AP exceeds the limit.
    const std::vector<Case> cases = {
        { "back to the link's origin",
            { { "bootstrap", "AP", { { "api_origin", origin_text(eu) } } } },
            QStringLiteral("Cloud recipient route forms a cycle.") },
        { "a third api_origin",
            { { "bootstrap", "EU", { { "api_origin", origin_text(us) } } },
                { "bootstrap", "AP", { { "api_origin", "https://fourth.example.test" } } } },
            QStringLiteral("Cloud recipient route exceeds its limit.") },
        { "an api_origin with a path",
            { { "bootstrap", "EU", { { "api_origin", origin_text(us) + "/api" } } } },
            QStringLiteral("Cloud recipient route is invalid.") },
        { "an http api_origin elsewhere",
            { { "bootstrap", "EU", { { "api_origin", "http://198.51.100.7" } } } },
            QStringLiteral("Cloud recipient route is invalid.") },
        { "a changed transfer id",
            { { "bootstrap", "AP", { { "transfer_id", other.transfer_id } } } },
            QStringLiteral("Cloud recipient route changed the transfer identity.") },
        { "status 2", { { "bootstrap", "AP", { { "status", 2 } } } },
            QStringLiteral("This Cloud transfer has expired.") },
        { "status 3", { { "bootstrap", "AP", { { "status", 3 } } } },
            QStringLiteral("This Cloud transfer is no longer available.") },
        { "an http edge origin",
            { { "bootstrap", "AP", { { "edge_origin", "http://198.51.100.7" } } } },
            QStringLiteral("Cloud recipient edge origin is invalid.") },
        { "another transfer's descriptor",
            { { "descriptor", "AP", { { "encrypted_manifest", other.encrypted_descriptor } } } },
            QStringLiteral("Cloud descriptor verification failed.") },
        { "a descriptor that is not base64url",
            { { "descriptor", "AP", { { "encrypted_manifest", "***" } } } },
            QStringLiteral("Cloud descriptor verification failed.") },
        { "the descriptor padded with \"=\"",
            { { "descriptor", "AP", { { "encrypted_manifest", padded } } } },
            QStringLiteral("Cloud descriptor verification failed.") },
        { "the descriptor in the standard alphabet",
            { { "descriptor", "AP", { { "encrypted_manifest", standard_alphabet } } } },
            QStringLiteral("Cloud descriptor verification failed.") },
        { "the descriptor with spare bits set",
            { { "descriptor", "AP", { { "encrypted_manifest", spare_bits } } } },
            QStringLiteral("Cloud descriptor verification failed.") },
        { "a stream limit of 0",
            { { "descriptor", "AP", { { "max_concurrent_relay_streams", 0 } } } },
            QStringLiteral("Cloud download concurrency is invalid.") },
        { "a stream limit of 11",
            { { "descriptor", "AP", { { "max_concurrent_relay_streams", 11 } } } },
            QStringLiteral("Cloud download concurrency is invalid.") },
        { "a stream limit of 2.5",
            { { "descriptor", "AP", { { "max_concurrent_relay_streams", 2.5 } } } },
            QStringLiteral("Cloud download concurrency is invalid.") },
        { "a stream limit as text",
            { { "descriptor", "AP", { { "max_concurrent_relay_streams", "4" } } } },
            QStringLiteral("Cloud download concurrency is invalid.") },
    };
    // One coordinator serves all rows, so rules must not leak from one into the next. The two
    // unchecked previews at the end of each round use up what is left; the first may itself be
    // stopped by a leftover rule, which is why there are two and their results are ignored.
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        for (const Patch &p : row.patches)
            patch(p.route, p.region, p.members);
        QString error;
        QString code;
        EXPECT_FALSE(coordinator->preview_recipient(t.link, expected(), {}, &error, &code));
        EXPECT_EQ(error, row.message);
        // Only the message is given for these refusals. A code would make a caller treat them like
        // the password gate, which can be retried with other input.
        EXPECT_TRUE(code.isEmpty());
        host.service().release_cloud();
        // Rules a case did not reach are dropped with the next clean preview.
        (void)coordinator->preview_recipient(t.link, expected(), {}, nullptr, nullptr);
        (void)coordinator->preview_recipient(t.link, expected(), {}, nullptr, nullptr);
    }
    // A refusal's own words never reach the user.
    DevCloudFault refusal;
    refusal.route = QStringLiteral("descriptor");
    refusal.fault.status = 500;
    refusal.fault.body = R"({"error":"internal","message":"<script>"})";
    host.service().add_cloud_fault(refusal);
    QString refused;
    EXPECT_FALSE(coordinator->preview_recipient(t.link, expected(), {}, &refused, nullptr));
    EXPECT_EQ(refused, QStringLiteral("Cloud descriptor was rejected."));

    // A flipped byte in the descriptor.
    QByteArray bytes
        = QByteArray::fromBase64(t.encrypted_descriptor.toLatin1(), QByteArray::Base64UrlEncoding);
    // Changes one bit in the middle and encodes the result again in the canonical unpadded form.
    // The spelling is then right, so the refusal comes from the content and not from the text
    // checks covered above.
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
    patch("descriptor", "AP",
        { { "encrypted_manifest",
            QString::fromLatin1(bytes.toBase64(
                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) } });
    QString error;
    EXPECT_FALSE(coordinator->preview_recipient(t.link, expected(), {}, &error, nullptr));
    EXPECT_EQ(error, QStringLiteral("Cloud descriptor verification failed."));
}

TEST_F(CloudRecipientTest, PasswordGate)
{
    const CloudPeerTransfer t = sealed(ap, 1, QStringLiteral("open sesame"));
    QString error;
    QString code;
    EXPECT_FALSE(coordinator->preview_recipient(t.link, expected(), {}, &error, &code));
    EXPECT_EQ(error, QStringLiteral("Enter the password for this Cloud link."));
    EXPECT_EQ(code, QStringLiteral("cloud_transfer_password_required"));
    // The missing password is reported before the descriptor is requested, so nothing about the
    // files has been fetched at this point.
    EXPECT_EQ(count(QStringLiteral("descriptor"), t.transfer_id), 0);

    // A wrong password gives the same code as a missing one but another message, so a caller can
    // keep asking on the code alone and show the text as it is.
    EXPECT_FALSE(
        coordinator->preview_recipient(t.link, expected(), QStringLiteral("wrong"), &error, &code));
    EXPECT_EQ(error, QStringLiteral("Password was not accepted. Try again."));
    EXPECT_EQ(code, QStringLiteral("cloud_transfer_password_required"));

    const auto preview = coordinator->preview_recipient(
        t.link, expected(), QStringLiteral("open sesame"), &error, &code);
    ASSERT_TRUE(preview) << error.toStdString();
    EXPECT_TRUE(code.isEmpty());
    EXPECT_EQ(preview->password, QStringLiteral("open sesame"));
}

TEST_F(CloudRecipientTest, SessionTokenIsStoredBeforeTheServiceSeesIt)
{
    const CloudPeerTransfer t = sealed(ap);
    QString error;
    const auto preview = coordinator->preview_recipient(t.link, expected(), {}, &error, nullptr);
    ASSERT_TRUE(preview) << error.toStdString();
    // The first key is the current one and the second the legacy one. The part after the last
    // colon is the key fingerprint that the stored record must repeat.
    const QList<QString> refs = CloudTransferCoordinator::recipient_token_refs(*preview);
    ASSERT_EQ(refs.size(), 2);

    // While the receive request is held, the record is already in the store.
    std::optional<QString> seen;
    host.service().hold_cloud(QStringLiteral("receive"));
    // The hook runs just before the request goes out, so it only queues the work. The zero timer
    // fires once the event loop turns, which is while the executor waits for the held answer.
    // Releasing there is necessary, or the request would wait until its deadline.
    before_request = [&](const CloudControlRequest &request) {
        if (!request.path.endsWith(QLatin1String("/receive")))
            return;
        QTimer::singleShot(0, [&] {
            seen = store.inner.read_text(refs.at(0), nullptr);
            host.service().release_cloud();
        });
    };
    // The first begin opens the receive session and the later one takes it from the coordinator,
    // which is why a single receive is logged for two files and both contexts carry one token.
    const QJsonArray files = preview->descriptor.value("files").toArray();
    QList<CloudTransferContext> contexts;
    for (int i = 0; i < files.size(); ++i) {
        const QString id = files.at(i).toObject().value("file_id").toString();
        const auto context = coordinator->begin_recipient(*preview, id,
            QStringLiteral("/home/bob/Downloads/.part-%1").arg(i),
            QStringLiteral("/home/bob/Downloads/empty-%1.txt").arg(i), &error);
        ASSERT_TRUE(context) << error.toStdString();
        contexts.append(*context);
    }
    // Cleared because the hook refers to local variables and would otherwise act on the later
    // receive requests as well.
    before_request = {};
    ASSERT_TRUE(seen);
    const QJsonObject record = QJsonDocument::fromJson(seen->toUtf8()).object();
    EXPECT_EQ(record.value("token").toString(), contexts.at(0).receive_session_token);
    EXPECT_EQ(record.value("protocol_version").toInt(), 1);
    EXPECT_EQ(record.value("key_fingerprint").toString(), refs.at(0).section(':', -1));
    EXPECT_EQ(count(QStringLiteral("receive"), t.transfer_id), 1);
    EXPECT_EQ(contexts.at(1).receive_session_token, contexts.at(0).receive_session_token);
    EXPECT_EQ(contexts.at(1).file_ordinal, 1u);
    ASSERT_TRUE(contexts.at(1).checkpoint);
    const CloudCheckpoint &checkpoint = *contexts.at(1).checkpoint;
    EXPECT_EQ(checkpoint.direction, CloudCheckpointDirection::receive);
    // A new checkpoint starts from 64 zero digits with segment 0 next, meaning that nothing has
    // been committed. The destination identity is still empty, and validation has to accept it in
    // that state.
    EXPECT_EQ(checkpoint.commitment_chain, QString(64, u'0'));
    EXPECT_EQ(checkpoint.next_committed_segment, 0u);
    EXPECT_TRUE(checkpoint.recipient_destination_identity.isEmpty());
    // A recipient needs no account here: the owner is derived from the locator's hash.
    EXPECT_EQ(checkpoint.owner_identity, QStringLiteral("recipient:") + t.locator_hash);
    EXPECT_TRUE(cloud_checkpoint_is_valid(checkpoint, &error)) << error.toStdString();

    // Equal partial and output paths are refused before anything is sent.
    EXPECT_FALSE(
        coordinator->begin_recipient(*preview, files.at(0).toObject().value("file_id").toString(),
            QStringLiteral("/home/bob/x/../a"), QStringLiteral("/home/bob/a"), &error));
    EXPECT_EQ(error, QStringLiteral("Cloud recipient context is invalid."));

    // A restarted coordinator, whose first try failed after storing the token, sends the same.
    CloudTransferCoordinator restarted(store, executor, eu, true);
    DevCloudFault down;
    down.route = QStringLiteral("receive");
    down.fault.status = 503;
    host.service().add_cloud_fault(down);
    EXPECT_FALSE(restarted.begin_recipient_session(*preview, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud receive session was rejected."));
    const auto again = restarted.begin_recipient_session(*preview, &error);
    ASSERT_TRUE(again) << error.toStdString();
    EXPECT_EQ(*again, contexts.at(0).receive_session_token);
    const QJsonObject sessions
        = host.service().cloud_transfer(t.transfer_id).value("receive_sessions").toObject();
    // Repeating the token joined the existing session. A new token on each attempt would have left
    // more than one session on the service.
    EXPECT_EQ(sessions.value("count").toInt(), 1);
    EXPECT_EQ(sessions.value("live").toInt(), 1);
}

TEST_F(CloudRecipientTest, StoredTokenRecordsAreCheckedBeforeUse)
{
    const CloudPeerTransfer t = sealed(ap);
    QString error;
    const auto preview = coordinator->preview_recipient(t.link, expected(), {}, &error, nullptr);
    ASSERT_TRUE(preview) << error.toStdString();
    const QList<QString> refs = CloudTransferCoordinator::recipient_token_refs(*preview);
    const QString token = CloudScriptedPeer::make_session_token();
    // A record that would be accepted, tied to this transfer, locator and key. The cases below
    // each change one member, so each refusal points to one check.
    const QJsonObject good { { "version", 1 }, { "protocol_version", 1 },
        { "transfer_id", t.transfer_id }, { "locator", t.locator },
        { "key_fingerprint", refs.at(0).section(':', -1) }, { "token", token } };
    const auto with = [&](const char *key, const QJsonValue &value) {
        QJsonObject changed = good;
        if (value.isNull())
            changed.remove(QLatin1String(key));
        else
            changed.insert(QLatin1String(key), value);
        return QString::fromUtf8(QJsonDocument(changed).toJson(QJsonDocument::Compact));
    };
    struct Case
    {
        const char *name;
        QString record;
    };
    const std::vector<Case> cases = {
        { "version 2", with("version", 2) },
        { "another locator", with("locator", QString(22, u'B')) },
        { "another key's fingerprint", with("key_fingerprint", QString(64, u'a')) },
        { "a 42-character token", with("token", token.left(42)) },
        { "a padded token", with("token", token + "=") },
        { "another protocol version", with("protocol_version", 2) },
        { "not JSON", QStringLiteral("{") },
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        // Written through the inner store under the current key, as if an earlier run had left it
        // there.
        ASSERT_TRUE(store.inner.write_text(refs.at(0), row.record, nullptr));
        EXPECT_FALSE(coordinator->begin_recipient_session(*preview, &error));
        EXPECT_EQ(error, QStringLiteral("Cloud receive token state is invalid."));
        EXPECT_EQ(count(QStringLiteral("receive"), t.transfer_id), 0);
        // The unusable record is neither replaced nor removed. Overwriting it with a new token
        // would lose the only trace of a session that may still be open.
        EXPECT_EQ(store.inner.read_text(refs.at(0), nullptr), row.record);
    }

    // A legacy record is taken only without "protocol_version", and moved to the current key.
    ASSERT_TRUE(store.inner.remove(refs.at(0), nullptr));
    QJsonObject legacy = good;
    // The fingerprint belongs to the key the record is stored under, so a legacy record carries
    // the legacy one.
    legacy.insert("key_fingerprint", refs.at(1).section(':', -1));
    ASSERT_TRUE(store.inner.write_text(refs.at(1),
        QString::fromUtf8(QJsonDocument(legacy).toJson(QJsonDocument::Compact)), nullptr));
    EXPECT_FALSE(coordinator->begin_recipient_session(*preview, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud receive token state is invalid."));
    legacy.remove("protocol_version");
    ASSERT_TRUE(store.inner.write_text(refs.at(1),
        QString::fromUtf8(QJsonDocument(legacy).toJson(QJsonDocument::Compact)), nullptr));
    const auto begun = coordinator->begin_recipient_session(*preview, &error);
    ASSERT_TRUE(begun) << error.toStdString();
    EXPECT_EQ(*begun, token);
    // The move deletes the legacy record and writes the token under the current key with the
    // current fingerprint and protocol version 1, so the result equals `good`. The token itself
    // does not change, which keeps an open session usable.
    EXPECT_FALSE(store.inner.read_text(refs.at(1), nullptr));
    EXPECT_EQ(
        QJsonDocument::fromJson(store.inner.read_text(refs.at(0), nullptr)->toUtf8()).object(),
        good);

    // A write that fails sends nothing.
    CloudTransferCoordinator fresh(store, executor, eu, true);
    ASSERT_TRUE(store.inner.remove(refs.at(0), nullptr));
    store.fail_writes = true;
    const int before = count(QStringLiteral("receive"), t.transfer_id);
    EXPECT_FALSE(fresh.begin_recipient_session(*preview, &error));
    EXPECT_EQ(error, QStringLiteral("The secure store is locked."));
    // A token the store did not take must not be sent, since after a restart nobody could resume
    // or release the session opened with it.
    EXPECT_EQ(count(QStringLiteral("receive"), t.transfer_id), before);
}

TEST_F(CloudRecipientTest, HostileReceiveAndReleaseAnswers)
{
    const CloudPeerTransfer t = sealed(ap);
    QString error;
    const auto preview = coordinator->preview_recipient(t.link, expected(), {}, &error, nullptr);
    ASSERT_TRUE(preview) << error.toStdString();

    // The service answers with a token other than the one it was sent. The answer must echo the
    // token, so this one is refused.
    patch(QStringLiteral("receive"), {},
        { { "session_token", CloudScriptedPeer::make_session_token() } });
    EXPECT_FALSE(coordinator->begin_recipient_session(*preview, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud receive session is invalid."));
    QString stored_error;
    // The refused answer did not touch the stored record: the token read here is the one the next
    // begin sends and gets confirmed.
    const auto stored = coordinator->recipient_session_token(*preview, &stored_error);
    ASSERT_TRUE(stored);
    const auto token = coordinator->begin_recipient_session(*preview, &error);
    ASSERT_TRUE(token) << error.toStdString();
    EXPECT_EQ(*token, *stored);

    patch(QStringLiteral("release"), {}, { { "status", "done" } });
    error = QStringLiteral("stale");
    EXPECT_FALSE(coordinator->release_recipient_session(*preview, *token, &error));
    // A release whose answer is not understood returns false with an empty error, and even the
    // earlier text is gone. The return value is what tells, not the message.
    EXPECT_TRUE(error.isEmpty());
    // Retired although the release did not succeed: the cached session is cancelled.
    EXPECT_FALSE(coordinator->begin_recipient_session(*preview, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud download was cancelled."));
    // Restoring must not bring back a session that has been retired, even with the correct token.
    EXPECT_FALSE(coordinator->restore_recipient_session(*preview, *token, {}, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud recipient restore is invalid."));
    // The release can be repeated after a failed answer. Once it succeeds, neither the current nor
    // the legacy key holds a record.
    EXPECT_TRUE(coordinator->release_recipient_session(*preview, *token, &error))
        << error.toStdString();
    for (const QString &key : CloudTransferCoordinator::recipient_token_refs(*preview))
        EXPECT_FALSE(store.inner.read_text(key, nullptr));
    // The shortened token is refused for its form, with the message for an invalid session.
    EXPECT_FALSE(coordinator->release_recipient_session(*preview, token->left(42), &error));
    EXPECT_EQ(error, QStringLiteral("Cloud receive session is invalid."));
}

TEST_F(CloudRecipientTest, CancelWhileTheReceiveWaitsRecordsNothing)
{
    const CloudPeerTransfer t = sealed(ap);
    QString error;
    const auto preview = coordinator->preview_recipient(t.link, expected(), {}, &error, nullptr);
    ASSERT_TRUE(preview) << error.toStdString();
    host.service().hold_cloud(QStringLiteral("receive"));
    // Cancels from the event loop while the receive is held, then lets the answer through. The
    // order matters: releasing first could let begin finish before the cancel arrives.
    before_request = [&](const CloudControlRequest &) {
        QTimer::singleShot(0, [&] {
            coordinator->invalidate_recipient_session(t.transfer_id);
            // A second begin meanwhile fails too: nothing is cached yet and the cancel counts.
            host.service().release_cloud();
        });
    };
    EXPECT_FALSE(coordinator->begin_recipient_session(*preview, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud download was cancelled."));
    // Left in place, the hook would cancel the next begin too.
    before_request = {};
    // The service confirmed it, but nothing was cached: the next begin asks again.
    const int before = count(QStringLiteral("receive"), t.transfer_id);
    // A cancel during the wait ends that attempt only. This differs from a session that was
    // already cached and then released, where a later begin keeps being refused.
    EXPECT_TRUE(coordinator->begin_recipient_session(*preview, &error)) << error.toStdString();
    EXPECT_EQ(count(QStringLiteral("receive"), t.transfer_id), before + 1);
}

TEST_F(CloudRecipientTest, ASecondBeginMeanwhileSendsTheSameToken)
{
    const CloudPeerTransfer t = sealed(ap);
    QString error;
    const auto preview = coordinator->preview_recipient(t.link, expected(), {}, &error, nullptr);
    ASSERT_TRUE(preview) << error.toStdString();
    std::optional<QString> nested;
    // The nested begin sends a request and so runs the hook again. Without this flag it would
    // queue another nested begin from inside the first.
    bool first = true;
    host.service().hold_cloud(QStringLiteral("receive"));
    before_request = [&](const CloudControlRequest &) {
        if (!first)
            return;
        first = false;
        QTimer::singleShot(0, [&] {
            // Runs while the outer receive waits: the stored record gives it the same token.
            host.service().release_cloud();
            // This begin runs inside the wait of the outer one, when no session is cached yet. It
            // therefore sends its own receive, with the token the outer call has already stored.
            QString nested_error;
            nested = coordinator->begin_recipient_session(*preview, &nested_error);
        });
    };
    const auto outer = coordinator->begin_recipient_session(*preview, &error);
    before_request = {};
    ASSERT_TRUE(outer) << error.toStdString();
    ASSERT_TRUE(nested);
    EXPECT_EQ(*nested, *outer);
    // Two receives with one token count as one session at the service.
    EXPECT_EQ(host.service()
                  .cloud_transfer(t.transfer_id)
                  .value("receive_sessions")
                  .toObject()
                  .value("count")
                  .toInt(),
        1);
    EXPECT_EQ(coordinator->begin_recipient_session(*preview, &error), outer);
    // The outer and the nested call each sent one receive. The third begin was answered from the
    // cache and added none.
    EXPECT_EQ(count(QStringLiteral("receive"), t.transfer_id), 2);
}

TEST_F(CloudRecipientTest, RebindAfterAMoveRenewsTheSameToken)
{
    const CloudPeerTransfer t = sealed(us);
    QString error;
    // This preview still names US after the move below. It stands for what a recipient saved
    // before the transfer changed its home.
    const auto saved = coordinator->preview_recipient(t.link, expected(), {}, &error, nullptr);
    ASSERT_TRUE(saved) << error.toStdString();
    const QJsonArray files = saved->descriptor.value("files").toArray();
    QList<CloudRecipientRebindLane> lanes;
    for (int i = 0; i < files.size(); ++i) {
        const auto context = coordinator->begin_recipient(*saved,
            files.at(i).toObject().value("file_id").toString(),
            QStringLiteral("/home/bob/.part-%1").arg(i), QStringLiteral("/home/bob/f-%1").arg(i),
            &error);
        ASSERT_TRUE(context) << error.toStdString();
        // Each lane pairs a file's checkpoint with a new secret reference. The random part keeps
        // the references distinct, which the rebind insists on.
        lanes.append({ *context->checkpoint,
            QStringLiteral("cloud-context:receive:%1")
                .arg(QUuid::createUuid().toString(QUuid::WithoutBraces)) });
    }
    // One token covers all files of a transfer, so a single stored value is enough for all lanes.
    const QString token
        = lanes.isEmpty() ? QString() : *coordinator->recipient_session_token(*saved, nullptr);
    ASSERT_TRUE(host.service().move_cloud_transfer(t.transfer_id, QStringLiteral("AP")));

    // Follows the same link again. Both the service origin and the edge origin have to change,
    // since segments are fetched from an edge belonging to the home.
    const auto fresh = coordinator->refresh_recipient_preview(*saved, t.link, expected(), &error);
    ASSERT_TRUE(fresh) << error.toStdString();
    EXPECT_EQ(origin_text(fresh->api_origin), origin_text(ap));
    EXPECT_EQ(origin_text(fresh->edge_origin), origin_text(host.service().cloud_edge_url("AP")));

    // Lanes that share a file or a secret reference fail before any request.
    const int receives = count(QStringLiteral("receive"), t.transfer_id);
    // The first round gives two lanes the same checkpoint and so the same file, the second the
    // same secret reference. Either would make two lanes write over one another's state.
    for (int shared = 0; shared < 2; ++shared) {
        QList<CloudRecipientRebindLane> bad = lanes;
        if (shared == 0)
            bad[1].checkpoint = bad[0].checkpoint;
        else
            bad[1].secret_ref = bad[0].secret_ref;
        EXPECT_FALSE(coordinator->prepare_recipient_rebind(*saved, *fresh, token, bad, &error));
        EXPECT_EQ(error, QStringLiteral("Cloud recipient rebind checkpoint is invalid."));
    }
    EXPECT_EQ(count(QStringLiteral("receive"), t.transfer_id), receives);

    const auto plan = coordinator->prepare_recipient_rebind(*saved, *fresh, token, lanes, &error);
    ASSERT_TRUE(plan) << error.toStdString();
    EXPECT_EQ(plan->session_token, token);
    ASSERT_EQ(plan->contexts.size(), lanes.size());
    // Contexts come back in the order of the lanes, so they can be matched by index. Each
    // checkpoint takes over the lane's new secret reference and the new edge origin, while the
    // token remains the old one.
    for (int i = 0; i < lanes.size(); ++i) {
        const CloudTransferContext &context = plan->contexts.at(i);
        EXPECT_EQ(context.receive_session_token, token);
        EXPECT_EQ(origin_text(context.api_origin), origin_text(ap));
        ASSERT_TRUE(context.checkpoint);
        EXPECT_EQ(context.checkpoint->secret_ref, lanes.at(i).secret_ref);
        EXPECT_EQ(origin_text(context.checkpoint->edge_origin), origin_text(host.service().cloud_edge_url("AP")));
    }
    // The plan alone could be built without asking anybody. The log shows that the new home really
    // confirmed the token.
    bool renewed_at_ap = false;
    for (const QJsonValue &entry : host.service().cloud_log(t.transfer_id)) {
        const QJsonObject e = entry.toObject();
        renewed_at_ap |= e.value("route").toString() == "receive"
            && e.value("region").toString() == "AP" && e.value("status").toInt() == 200;
    }
    EXPECT_TRUE(renewed_at_ap);

    // A cancel while the rebind's receive waits wins over the service's answer.
    host.service().hold_cloud(QStringLiteral("receive"));
    before_request = [&](const CloudControlRequest &) {
        QTimer::singleShot(0, [&] {
            coordinator->invalidate_recipient_session(t.transfer_id);
            host.service().release_cloud();
        });
    };
    EXPECT_FALSE(coordinator->prepare_recipient_rebind(*saved, *fresh, token, lanes, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud recipient rebind session changed."));
    before_request = {};
}

// ---- Final inventory and saved confirmation -----------------------------------------------

class CloudReceiptTest : public CloudRecipientTest
{
protected:
    // A transfer taken as far as the tests need it, together with what a recipient would keep. The
    // checkpoints are in the order of the descriptor's files.
    struct Ready
    {
        CloudPeerTransfer transfer;
        CloudRecipientPreview preview;
        QString token;
        QList<CloudCheckpoint> checkpoints;
    };

    // Stores a checkpoint with a secret that names the same version, transfer, file and owner. The
    // callback stands where a caller does its own work during the save, and it agrees without
    // doing anything.
    void save(const CloudCheckpoint &checkpoint, const CloudRecipientPreview &preview,
        const QString &token)
    {
        CloudCheckpointSecret secret;
        secret.version = checkpoint.checkpoint_version;
        secret.transfer_id = checkpoint.transfer_id;
        secret.file_id = checkpoint.file_id;
        secret.owner_identity = checkpoint.owner_identity;
        secret.link = preview.locator;
        secret.job_key = preview.job_key;
        secret.receiving_session_bearer = token;
        QString error;
        CloudCheckpointStore checkpoints(store);
        EXPECT_TRUE(checkpoints.save(
            checkpoint, secret, [](const CloudCheckpoint &, QString *) { return true; }, &error))
            << error.toStdString();
    }

    // Every empty file received, its checkpoint saved and the session restored from them.
    std::optional<Ready> receive(const QUrl &home, bool place = true)
    {
        Ready ready;
        ready.transfer = sealed(home);
        QString error;
        const auto preview
            = coordinator->preview_recipient(ready.transfer.link, expected(), {}, &error, nullptr);
        EXPECT_TRUE(preview) << error.toStdString();
        // The function returns a value, so it cannot use the ASSERT macros. It records the failure
        // and returns nothing, and the caller's ASSERT then stops the test.
        if (!preview)
            return std::nullopt;
        ready.preview = *preview;
        const QJsonArray files = preview->descriptor.value("files").toArray();
        for (int i = 0; i < files.size(); ++i) {
            const auto context = coordinator->begin_recipient(*preview,
                files.at(i).toObject().value("file_id").toString(),
                QStringLiteral("/home/bob/.part-%1").arg(i),
                QStringLiteral("/home/bob/empty-%1.txt").arg(i), &error);
            EXPECT_TRUE(context) << error.toStdString();
            if (!context)
                return std::nullopt;
            ready.token = context->receive_session_token;
            // Saved before the restore below, following the order of a real resume: the checkpoint
            // is durable first, and the session is then rebuilt from it.
            save(*context->checkpoint, *preview, ready.token);
            ready.checkpoints.append(*context->checkpoint);
        }
        EXPECT_TRUE(coordinator->restore_recipient_session(
            *preview, ready.token, ready.checkpoints, &error))
            << error.toStdString();
        // Placing comes after the restore, because a file can be marked as placed only with the
        // checkpoint the session was restored from. A test passes false to do this step itself.
        if (place) {
            for (const CloudCheckpoint &checkpoint : ready.checkpoints)
                EXPECT_TRUE(
                    coordinator->mark_sink_placed(*preview, checkpoint.file_id, checkpoint, &error))
                    << error.toStdString();
        }
        return ready;
    }

    // True only when both the current and the legacy key are empty, so a record left under either
    // one counts as still present.
    bool tokens_gone(const CloudRecipientPreview &preview)
    {
        for (const QString &key : CloudTransferCoordinator::recipient_token_refs(preview)) {
            if (store.inner.read_text(key, nullptr))
                return false;
        }
        return true;
    }

    QString delivery(const QString &transfer_id)
    {
        return host.service().cloud_transfer(transfer_id).value("delivery").toString();
    }
};

TEST_F(CloudReceiptTest, ConfirmsAVerifiedInventoryOnce)
{
    // The files are received but not yet marked as placed, which is the state the first refusal
    // needs.
    const auto ready = receive(eu, false);
    ASSERT_TRUE(ready);
    QString error;
    const int before = count(QStringLiteral("final_inventory"));
    EXPECT_FALSE(
        coordinator->prepare_saved_inventory(ready->preview, ready->token, std::nullopt, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud receiver sink is not durably placed."));
    // The refusal is local: no inventory was requested while a file might not be in its final
    // place.
    EXPECT_EQ(count(QStringLiteral("final_inventory")), before);

    // A checkpoint other than the one restored was never durably accepted.
    CloudCheckpoint other = ready->checkpoints.at(0);
    // 128 hex digits are the right length for a SHA-512 value, so the checkpoint is well formed
    // and is refused only for differing from the restored one.
    other.recipient_prefix_sha512 = QString(128, u'a');
    EXPECT_FALSE(coordinator->mark_sink_placed(ready->preview, other.file_id, other, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud receiver checkpoint was not durably accepted."));
    for (const CloudCheckpoint &checkpoint : ready->checkpoints)
        ASSERT_TRUE(
            coordinator->mark_sink_placed(ready->preview, checkpoint.file_id, checkpoint, &error));

    const auto inventory
        = coordinator->prepare_saved_inventory(ready->preview, ready->token, std::nullopt, &error);
    ASSERT_TRUE(inventory) << error.toStdString();
    EXPECT_EQ(inventory->size(), 2);

    // The same hash value in capital letters. The text has to match exactly, so an inventory that
    // was altered in storage is refused even where the change looks harmless.
    QJsonObject upper = *inventory;
    upper.insert(
        "final_commitment_hash", upper.value("final_commitment_hash").toString().toUpper());
    EXPECT_FALSE(coordinator->prepare_saved_inventory(ready->preview, ready->token, upper, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud final commitment verification failed."));
    // Another transfer's sealed manifest, with its own correct hash.
    const auto foreign = receive(eu);
    ASSERT_TRUE(foreign);
    const auto foreign_inventory = coordinator->prepare_saved_inventory(
        foreign->preview, foreign->token, std::nullopt, &error);
    ASSERT_TRUE(foreign_inventory);
    EXPECT_FALSE(coordinator->prepare_saved_inventory(
        ready->preview, ready->token, *foreign_inventory, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud final manifest verification failed."));

    ASSERT_TRUE(coordinator->send_saved_inventory(ready->preview, ready->token, *inventory, &error))
        << error.toStdString();
    // The service now counts the transfer as saved, and the stored tokens are removed because the
    // session has served its purpose.
    EXPECT_EQ(delivery(ready->transfer.transfer_id), QStringLiteral("saved"));
    EXPECT_TRUE(tokens_gone(ready->preview));
}

TEST_F(CloudReceiptTest, FollowsMovedTransfersToTheirNewHome)
{
    // One session renewed at the new home by a rebind, one not.
    const auto rebound = receive(eu);
    const auto stale = receive(eu);
    ASSERT_TRUE(rebound && stale);
    QString error;
    QHash<QString, QJsonObject> prepared;
    // Both inventories are prepared while the transfer is still at EU and sent after it has moved,
    // as happens when a move falls between the two steps.
    for (const auto *ready : { &*rebound, &*stale }) {
        const auto inventory = coordinator->prepare_saved_inventory(
            ready->preview, ready->token, std::nullopt, &error);
        ASSERT_TRUE(inventory) << error.toStdString();
        prepared.insert(ready->transfer.transfer_id, *inventory);
        ASSERT_TRUE(
            host.service().move_cloud_transfer(ready->transfer.transfer_id, QStringLiteral("US")));
    }
    const auto fresh = coordinator->refresh_recipient_preview(
        rebound->preview, rebound->transfer.link, expected(), &error);
    ASSERT_TRUE(fresh) << error.toStdString();
    QList<CloudRecipientRebindLane> lanes;
    // The suffix gives each new reference its own value, different from the old one and, because
    // the old ones differ, from the other lane's.
    for (const CloudCheckpoint &checkpoint : rebound->checkpoints)
        lanes.append({ checkpoint, checkpoint.secret_ref + QStringLiteral("-us") });
    const auto plan = coordinator->prepare_recipient_rebind(
        rebound->preview, *fresh, rebound->token, lanes, &error);
    ASSERT_TRUE(plan) << error.toStdString();

    // The numbers are the further requests that one send should cause, per route.
    struct Case
    {
        const Ready *ready;
        int bootstraps;
        int saved;
        int renewals;
    };
    // Both sends start from the old preview, so the first try goes to EU and one bootstrap then
    // leads to US. The rebound session is known there, giving 2 saved requests and no receive. The
    // other has to be renewed first, giving 3 saved requests and 1 receive.
    for (const Case &row : { Case { &*rebound, 1, 2, 0 }, Case { &*stale, 1, 3, 1 } }) {
        const QString id = row.ready->transfer.transfer_id;
        // Counted before the send because receiving and rebinding have already logged bootstraps
        // and receives for these transfers.
        const int bootstraps = count(QStringLiteral("bootstrap"), id);
        const int saved = count(QStringLiteral("saved"), id);
        const int receives = count(QStringLiteral("receive"), id);
        ASSERT_TRUE(coordinator->send_saved_inventory(
            row.ready->preview, row.ready->token, prepared.value(id), &error))
            << error.toStdString();
        EXPECT_EQ(count(QStringLiteral("bootstrap"), id) - bootstraps, row.bootstraps);
        EXPECT_EQ(count(QStringLiteral("saved"), id) - saved, row.saved);
        EXPECT_EQ(count(QStringLiteral("receive"), id) - receives, row.renewals);
        EXPECT_EQ(delivery(id), QStringLiteral("saved"));
        EXPECT_TRUE(tokens_gone(row.ready->preview));
    }
}

TEST_F(CloudReceiptTest, UnusableRoutesAndCancelsConfirmNothing)
{
    QString error;
    // Each case replaces part of the bootstrap answer that should lead to the new home. They share
    // one message, so a caller learns that the route is unusable but not why.
    struct Case
    {
        const char *name;
        QJsonObject bootstrap_patch;
        QString message;
    };
    const std::vector<Case> cases = {
        { "the origin just tried", { { "api_origin", origin_text(eu) } },
            QStringLiteral("Cloud saved confirmation route is unavailable.") },
        { "an http origin elsewhere", { { "api_origin", "http://198.51.100.7" } },
            QStringLiteral("Cloud saved confirmation route is unavailable.") },
        { "another transfer",
            { { "transfer_id", QUuid::createUuid().toString(QUuid::WithoutBraces) } },
            QStringLiteral("Cloud saved confirmation route is unavailable.") },
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        // A new transfer for each case, since the previous one has been moved and left
        // unconfirmed.
        const auto ready = receive(eu);
        ASSERT_TRUE(ready);
        const auto inventory = coordinator->prepare_saved_inventory(
            ready->preview, ready->token, std::nullopt, &error);
        ASSERT_TRUE(inventory);
        ASSERT_TRUE(
            host.service().move_cloud_transfer(ready->transfer.transfer_id, QStringLiteral("US")));
        // Added after the receive and the move. Set any earlier, the rule would be used up by the
        // bootstrap of the preview and the send would find a genuine route.
        patch(QStringLiteral("bootstrap"), QStringLiteral("EU"), row.bootstrap_patch);
        EXPECT_FALSE(
            coordinator->send_saved_inventory(ready->preview, ready->token, *inventory, &error));
        EXPECT_EQ(error, row.message);
        // The tokens stay because the service has not recorded the transfer as saved, and a later
        // attempt still needs them.
        EXPECT_FALSE(tokens_gone(ready->preview));
        EXPECT_NE(delivery(ready->transfer.transfer_id), QStringLiteral("saved"));
    }
    {
        SCOPED_TRACE("a bootstrap answered 201");
        const auto ready = receive(eu);
        ASSERT_TRUE(ready);
        const auto inventory = coordinator->prepare_saved_inventory(
            ready->preview, ready->token, std::nullopt, &error);
        ASSERT_TRUE(inventory);
        ASSERT_TRUE(
            host.service().move_cloud_transfer(ready->transfer.transfer_id, QStringLiteral("US")));
        DevCloudFault created;
        created.route = QStringLiteral("bootstrap");
        created.fault.status = 201;
        // The body is a usable route with the right transfer and its real new home, so the status
        // 201 is the only thing that can cause the refusal.
        created.fault.body
            = QJsonDocument(QJsonObject { { "transfer_id", ready->transfer.transfer_id },
                                { "api_origin", origin_text(us) } })
                  .toJson(QJsonDocument::Compact);
        host.service().add_cloud_fault(created);
        EXPECT_FALSE(
            coordinator->send_saved_inventory(ready->preview, ready->token, *inventory, &error));
        EXPECT_EQ(error, QStringLiteral("Cloud saved confirmation route is unavailable."));
    }
    {
        // A cancel while the saved request waits wins over the service's 2xx.
        const auto ready = receive(eu);
        ASSERT_TRUE(ready);
        const auto inventory = coordinator->prepare_saved_inventory(
            ready->preview, ready->token, std::nullopt, &error);
        ASSERT_TRUE(inventory);
        host.service().hold_cloud(QStringLiteral("saved"));
        before_request = [&](const CloudControlRequest &request) {
            // Sending the confirmation may involve other routes. The filter makes sure that the
            // cancel falls into the wait for the saved request and not an earlier one.
            if (!request.path.endsWith(QLatin1String("/saved")))
                return;
            QTimer::singleShot(0, [&] {
                coordinator->invalidate_recipient_session(ready->transfer.transfer_id);
                host.service().release_cloud();
            });
        };
        EXPECT_FALSE(
            coordinator->send_saved_inventory(ready->preview, ready->token, *inventory, &error));
        before_request = {};
        // The answer may be positive, but the recipient has withdrawn in the meantime. The send
        // reports failure and leaves the stored tokens alone, so success is never reported for a
        // cancelled session.
        EXPECT_EQ(error, QStringLiteral("Cloud saved confirmation is no longer current."));
        EXPECT_FALSE(tokens_gone(ready->preview));
    }
}

} // namespace cloud_transfer_recipient_test
} // namespace vorlen::native
