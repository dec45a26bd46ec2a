// relay.beginSend on the live road: its refusals, the record it builds and the admission
// hand-off on the real worker pool, against a real state database and the devservice.

#include "../agent_relay_devservice_session.h"
#include "../agent_relay_runtime_harness.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/relay/relay_transfer_clock.h"
#include "devservice/core/dev_service_host.h"
#include "devservice/core/dev_service_reply.h"
#include "support/in_memory_secure_store.h"
#include "support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QUuid>

#include <gtest/gtest.h>

#include <vector>

namespace agent_relay_send_request_test {

using namespace vorlen::desktop;
using vf::relay_test::RelayRuntimeHarness;
using vf::test_support::wait_until;

// The request that authorizes a pass. Tests count the calls to it: none for a refused request, one
// for each pass send that reaches admission.
const QString kAuthPath = QStringLiteral("/api/v1/create-fp-auth-code");

// Keeps only the verdict of a reply; the reason for a refusal is read from the runtime's
// state.error.
struct Answer
{
    bool ok = false;
};

// Drives relay.beginSend through the service's IPC entry, with a real worker pool and an account
// opened at the devservice. A request refused by the first checks is answered inside the call,
// while an admitted one goes to a worker and is answered later on the runtime thread. Tests of
// admission therefore wait for answers to grow before they look at the queue rows in memory, the
// rows in the database, the secrets in store or the requests the devservice has logged.
class AgentRelaySendRequest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(files.isValid());
        // The service has to know the same pass, id 7 with 100000 bytes, that make_limits_ready
        // puts into the local limits. The local checks use one and the authorization the other.
        host.service().set_file_passes(
            QString(), QByteArrayLiteral(R"([{"dero_zaru_id":"7","tier":"T2","max_file_size_raw_decimal":"100000"}])"));
        // The account must exist first, because its cookie is what connects the session client
        // below.
        const QString cookie = vf::relay_test::open_devservice_account(host);
        ASSERT_FALSE(cookie.isEmpty());

        ASSERT_TRUE(vf::relay_test::connect_to_devservice(
            host, h.store, &secrets, &network, cookie, config, resolver, session_client));

        auto &impl = h.impl();
        impl.endpoint_resolver = resolver.get();
        impl.session_client = session_client.get();
        impl.timer_context = &context;
        impl.worker_pool = &pool;
        // Has to match the account part of the context key "acct-1:private"; a different account
        // there makes the limits count as not loaded.
        impl.active_account_id = [] { return QStringLiteral("acct-1"); };
        // Admissions write their secrets to a store of their own, apart from the session's, so an
        // empty store means that no admission left anything behind. Shared ownership lets a job
        // keep it for as long as it runs.
        impl.admission_secure_store_factory = [this]() -> std::shared_ptr<SecureStore> { return store; };
        make_limits_ready(1000);
    }

    // Stops the workers while the members their jobs may use still exist.
    void TearDown() override { pool.stop(5000); }

    // Puts the runtime in the state it has after the limits were read. Tests call it again to undo
    // a change or to imitate a second reading.
    void make_limits_ready(qint64 max_file_size)
    {
        auto &context = h.impl().state.product_context;
        // Starting from an empty context keeps changes made by an earlier case, such as another
        // account's key, from surviving.
        context = {};
        context.context_key = QStringLiteral("acct-1:private");
        context.workspace_id = QStringLiteral("private");
        context.ready = true;
        context.entitlements.loaded = true;
        context.entitlements.plan = QStringLiteral("Free");
        // With the usual 1000 here and 100000 on the pass, a send of 5000 bytes is possible only
        // by using the pass.
        context.entitlements.max_file_size = max_file_size;
        context.entitlements.resume_enabled = true;
        context.entitlements.max_concurrent_relay_streams = 3;
        context.account_settings.loaded = true;
        context.dero_zarues = {vorlen::native::WorkspaceFilePass{QStringLiteral("7"), QStringLiteral("T2"), 100000}};
        context.dero_zarues_loaded = true;
        context.dero_zarues_supported = true;
    }

    // Creates the file as well as its description, so the size in the request agrees with what a
    // worker finds on disk.
    QJsonObject file_json(const QString &name, qint64 size)
    {
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'v'));
        file.close();
        return QJsonObject{{QStringLiteral("local_path"), path}, {QStringLiteral("display_name"), name},
            {QStringLiteral("size"), size}, {QStringLiteral("last_modified_ms"), 0}};
    }

    // The smallest valid request; 100 bytes is well under the plan's 1000. Refusal cases spoil one
    // aspect of it.
    QJsonObject one_file_params(qint64 size = 100)
    {
        return QJsonObject{{QStringLiteral("files"), QJsonArray{file_json(QStringLiteral("a.bin"), size)}},
            {QStringLiteral("workspace_id"), QStringLiteral("private")}};
    }

    // Sends the request and returns without waiting. The reply, whether it comes during the call
    // or later, is appended to answers, so callers clear that list before a new round.
    void begin_send(const QJsonObject &params)
    {
        h.service->handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("send-%1").arg(answers.size())},
                                  {QStringLiteral("method"), QStringLiteral("relay.beginSend")},
                                  {QStringLiteral("params"), params}},
            [this](const QJsonObject &response) {
                // A reply without a result or without ok reads as false and so counts as a
                // refusal.
                answers.push_back(Answer{
                    response.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool()});
            });
    }

    // Reads the database, not the list in memory, to show what would survive a restart.
    [[nodiscard]] std::vector<DesktopTransferQueueRecord> stored_rows()
    {
        QString error;
        return h.store.transfer_queue_records(&error);
    }

    // Declared first and so destroyed last, after the harness, the clients and the pool that talk
    // to it.
    vorlen::devservice::DevServiceHost host;
    RelayRuntimeHarness h;
    QTemporaryDir files;
    DesktopConfig config;
    std::unique_ptr<DesktopEndpointResolver> resolver;
    vorlen::test::InMemorySecureStore secrets;
    // Holds what admissions save: bundle secrets and pass codes. The session's secrets are in the
    // other store.
    std::shared_ptr<vorlen::test::InMemorySecureStore> store = std::make_shared<vorlen::test::InMemorySecureStore>();
    QNetworkAccessManager network;
    std::unique_ptr<DesktopSessionClient> session_client;
    QObject context;
    vorlen::desktop::agent_detail::AgentIpcBlockingWorkerPool pool;
    std::vector<Answer> answers;
};

// One spoiled request: change edits a valid one-file request, and error is the text that must
// appear in state.error.
struct RefusalCase
{
    const char *name;
    std::function<void(QJsonObject &)> change;
    const char *error;
};

// Each case starts from a request that would otherwise do, so its text can be tied to a single
// change. The checks for leftovers come after all cases, where a row or service call from any of
// them would still show.
TEST_F(AgentRelaySendRequest, RefusalsAnswerFalseWithTheirTextAndStoreNothing)
{
    // Entries repeat the name and size of the request's own file, so manifest(1, 1) is off in its
    // version and manifest(2, 2) in its number of files.
    const auto manifest = [](int version, int count) {
        QJsonArray entries;
        for (int i = 0; i < count; ++i)
            entries.append(QJsonObject{{QStringLiteral("child_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                {QStringLiteral("size"), QStringLiteral("100")}, {QStringLiteral("file_name"), QStringLiteral("a.bin")},
                {QStringLiteral("parent_id"), QString()}});
        return QJsonObject{{QStringLiteral("version"), version}, {QStringLiteral("files"), entries},
            {QStringLiteral("directories"), QJsonArray()}};
    };
    const std::vector<RefusalCase> cases{
        {"transport mode null", [](QJsonObject &p) { p.insert(QStringLiteral("transport_mode"), QJsonValue::Null); },
            "Select a supported Zazuv transport mode before beginning the transfer."},
        {"transport mode Live",
            [](QJsonObject &p) { p.insert(QStringLiteral("transport_mode"), QStringLiteral("Live")); },
            "Select a supported Zazuv transport mode before beginning the transfer."},
        {"archive", [](QJsonObject &p) { p.insert(QStringLiteral("archive"), QJsonObject()); },
            "Zazuv upload metadata is invalid."},
        {"manifest of version 1",
            [&](QJsonObject &p) { p.insert(QStringLiteral("tree_manifest"), manifest(1, 1)); },
            "The selected directory inventory is invalid."},
        {"manifest of another count",
            [&](QJsonObject &p) { p.insert(QStringLiteral("tree_manifest"), manifest(2, 2)); },
            "The selected directory inventory is invalid."},
        {"another workspace",
            [](QJsonObject &p) { p.insert(QStringLiteral("workspace_id"), QStringLiteral("team-1")); },
            "The selected workspace changed. Refresh Zazuv and try again."},
        {"no files", [](QJsonObject &p) { p.remove(QStringLiteral("files")); },
            "Select files before beginning the transfer."},
        {"dero zaru id with a leading zero",
            [](QJsonObject &p) {
                p.insert(QStringLiteral("use_dero_zaru"), true);
                // Not a valid id although it is all digits. Surrounding spaces, in contrast, are
                // accepted: a later test sends " 7 " and gets "7".
                p.insert(QStringLiteral("dero_zaru_id"), QStringLiteral("012"));
            },
            "Select a valid Dero Zaru before beginning the transfer."},
        {"pass not in the limits",
            [](QJsonObject &p) {
                p.insert(QStringLiteral("use_dero_zaru"), true);
                // Well formed, but the loaded limits list only pass 7.
                p.insert(QStringLiteral("dero_zaru_id"), QStringLiteral("8"));
            },
            "Refresh Zazuv limits and select an eligible Dero Zaru before beginning the transfer."},
        {"cloud backed without the policy accepted",
            [](QJsonObject &p) {
                // The limits from make_limits_ready have the account settings loaded, but do not
                // mark the cloud policy as accepted.
                p.insert(QStringLiteral("transport_mode"), QStringLiteral("cloud_backed"));
                p.insert(QStringLiteral("funding"), QStringLiteral("free_account"));
            },
            "Sign in and accept the cloud transfer policy before beginning."},
        {"bundle of one file", [](QJsonObject &p) { p.insert(QStringLiteral("bundle"), true); },
            "Zazuv bundles require multiple files."},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        // Some neighbouring cases expect the same text, so an old message must not be able to pass
        // for a new one.
        h.impl().state.error.clear();
        QJsonObject params = one_file_params();
        c.change(params);
        begin_send(params);
        // Checked without waiting: these refusals have to be answered before begin_send returns.
        ASSERT_EQ(answers.size(), 1U);
        EXPECT_FALSE(answers[0].ok);
        EXPECT_EQ(h.impl().state.error, QString::fromUtf8(c.error));
    }

    // Limits loaded for another account, or not loaded at all.
    for (const bool other_account : {true, false}) {
        answers.clear();
        // Rebuilds good limits each round, since the round before left its own fault in them.
        make_limits_ready(1000);
        // The key "acct-2:private" disagrees with the active account acct-1. The other round keeps
        // the right key but has no account settings; both end in the same text.
        if (other_account)
            h.impl().state.product_context.context_key = QStringLiteral("acct-2:private");
        else
            h.impl().state.product_context.account_settings.loaded = false;
        begin_send(one_file_params());
        ASSERT_EQ(answers.size(), 1U);
        EXPECT_FALSE(answers[0].ok);
        EXPECT_EQ(h.impl().state.error, QStringLiteral("Refresh Zazuv limits before beginning the transfer."));
    }
    EXPECT_TRUE(h.impl().state.relay_queue_records.empty());
    EXPECT_TRUE(stored_rows().empty());
    // Two of the cases ask for a pass, yet a refused request must not get as far as authorizing
    // one at the service.
    EXPECT_TRUE(host.service().requests_to(kAuthPath).isEmpty());
}

// Follows a plain request through admission and checks the answer, the row in memory, its payload
// and the stored row.
TEST_F(AgentRelaySendRequest, ALiveSingleFileIsAdmittedSavedAndAnswered)
{
    // Both errors are set beforehand to show that a successful send clears the send error and
    // leaves the receive error alone.
    h.impl().state.error = QStringLiteral("an earlier send error");
    h.impl().state.receive_error = QStringLiteral("an earlier receive error");
    QJsonObject params = one_file_params(100);
    params.insert(QStringLiteral("chunk_size"), 9000000);
    params.insert(QStringLiteral("history_file_name"), QStringLiteral("report"));
    begin_send(params);
    EXPECT_TRUE(answers.empty()); // answered by the hand-off once the worker is done
    ASSERT_TRUE(wait_until([&] { return answers.size() == 1; }));
    EXPECT_TRUE(answers[0].ok);
    EXPECT_TRUE(h.impl().state.error.isEmpty());
    EXPECT_EQ(h.impl().state.receive_error, QStringLiteral("an earlier receive error"));

    ASSERT_EQ(h.impl().state.relay_queue_records.size(), 1U);
    const DesktopTransferQueueRecord &record = h.impl().state.relay_queue_records.front();
    EXPECT_TRUE(record.queue_id.startsWith(QStringLiteral("relay:")));
    // "relay:" is 6 characters and a UUID without braces is 36, which makes 42.
    EXPECT_EQ(record.queue_id.size(), 6 + 36);
    // The requested history name "report" goes into the payload only; the row is still shown under
    // the file's name.
    EXPECT_EQ(record.display_name, QStringLiteral("a.bin"));
    // A plain send without a pass has no secret to refer to.
    EXPECT_TRUE(record.secret_ref.isEmpty());
    const QJsonObject payload = vorlen::desktop::agent_detail::json_object_from_compact(record.payload_json);
    // The requested 9000000 is cut to 8388580, which is 28 bytes less than 8388608, because this
    // send is encrypted by the client.
    EXPECT_EQ(payload.value(QStringLiteral("chunk_size")).toInteger(), 8388580);
    EXPECT_EQ(payload.value(QStringLiteral("history_file_name")).toString(), QStringLiteral("report"));
    // The request mentions neither resuming nor encryption, so both are defaults that admission
    // writes out. Reading with false as the fallback makes a missing key fail.
    EXPECT_TRUE(payload.value(QStringLiteral("resumable_requested")).toBool(false));
    EXPECT_TRUE(payload.value(QStringLiteral("use_client_encryption")).toBool(false));
    // Copied from the limits that were loaded when the request was admitted.
    EXPECT_EQ(payload.value(QStringLiteral("max_concurrent_relay_streams")).toInt(), 3);
    EXPECT_EQ(relay::relay_file_snapshot_from_json(payload.value(QStringLiteral("file")).toObject()).size, 100);
    EXPECT_FALSE(payload.contains(QStringLiteral("transport_mode")));

    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows.front().queue_id, record.queue_id);
}

// Several files, or a folder (even of one file), become one bundle record registered with the
// service, its secrets under the bundle's own reference.
TEST_F(AgentRelaySendRequest, BundlesOfFilesAndFoldersAreAdmittedAsOneRecord)
{
    struct Case
    {
        const char *name;
        int files;
        bool folder;
        const char *label;
        // The safe state's schema: 1 for a flat list of files, 2 as soon as there is a folder
        // tree.
        int schema;
    };
    const Case cases[] = {
        {"three files", 3, false, "3 files", 1},
        {"folder of two files", 2, true, "2 files, 1 folder", 2},
        {"folder of one file", 1, true, "1 file, 1 folder", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        // Clears only the list in memory. The database keeps its rows, which is what the count
        // after the loop relies on.
        h.impl().state.relay_queue_records.clear();
        QJsonArray list;
        QJsonArray entries;
        const QString folder_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        for (int i = 0; i < c.files; ++i) {
            // All cases write into one directory, so the case name is part of the file name to
            // keep them apart.
            const QString name = QStringLiteral("%1-part-%2.bin").arg(c.name).arg(i);
            // Sizes go up by one, which makes order visible: three files have 40, 41 and 42 bytes,
            // and the last child must report 42.
            list.append(file_json(name, 40 + i));
            entries.append(QJsonObject{{QStringLiteral("child_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                {QStringLiteral("size"), QString::number(40 + i)}, {QStringLiteral("file_name"), name},
                {QStringLiteral("parent_id"), folder_id}});
        }
        QJsonObject params{{QStringLiteral("files"), list}, {QStringLiteral("workspace_id"), QStringLiteral("private")}};
        // A tree manifest alone makes a bundle, even of one file. The bundle flag does not do
        // that, as its one-file request is refused above.
        if (c.folder)
            params.insert(QStringLiteral("tree_manifest"),
                QJsonObject{{QStringLiteral("version"), 2}, {QStringLiteral("files"), entries},
                    {QStringLiteral("directories"),
                        QJsonArray{QJsonObject{{QStringLiteral("directory_id"), folder_id},
                            {QStringLiteral("parent_id"), QString()}, {QStringLiteral("name"), QStringLiteral("docs")}}}}});
        else
            params.insert(QStringLiteral("bundle"), true);
        begin_send(params);
        ASSERT_TRUE(wait_until([&] { return answers.size() == 1; }));
        ASSERT_TRUE(answers[0].ok) << h.impl().state.error.toStdString();

        ASSERT_EQ(h.impl().state.relay_queue_records.size(), 1U);
        // Copied so that the checks do not depend on the queue's list staying unchanged.
        const DesktopTransferQueueRecord record = h.impl().state.relay_queue_records.front();
        EXPECT_EQ(record.display_name, QString::fromUtf8(c.label));
        const QJsonObject payload = vorlen::desktop::agent_detail::json_object_from_compact(record.payload_json);
        EXPECT_TRUE(payload.value(QStringLiteral("bundle")).toBool());
        // The request gives no chunk size, so the default of 1048576 applies.
        EXPECT_EQ(payload.value(QStringLiteral("chunk_size")).toInteger(), 1048576);
        const auto safe = relay::relay_bundle_safe_state_from_json(
            payload.value(QStringLiteral("bundle_safe_state")).toObject());
        ASSERT_TRUE(safe);
        EXPECT_EQ(safe->schema_version, c.schema);
        ASSERT_EQ(safe->children.size(), c.files);
        EXPECT_EQ(safe->children.back().size, 40 + c.files - 1);
        // The secret's name is derived from the bundle id, so the row and the safe state must
        // agree on that id.
        EXPECT_EQ(record.secret_ref, QStringLiteral("vf_relay_bundle:") + safe->bundle_id);
        QString error;
        EXPECT_TRUE(store->read_text(record.secret_ref, &error).has_value());
        // The sources and the tree live only in the sealed local state.
        EXPECT_FALSE(payload.contains(QStringLiteral("bundle_sources")));
        EXPECT_FALSE(payload.contains(QStringLiteral("bundle_tree_manifest")));
        // The service's log grows over the cases, and the pointer difference gives the position of
        // the case: the second one expects 2 requests. Each bundle is thus registered exactly
        // once.
        EXPECT_EQ(host.service().requests_to(QStringLiteral("/api/v1/relay-bundles")).size(), &c - cases + 1);
    }
    // One row for each case, however many files it had.
    EXPECT_EQ(stored_rows().size(), std::size(cases));
}

// Zero takes the plural, and a count of no folders is still spelled out, unlike the plain "3
// files" that labels a flat bundle.
TEST(AgentRelayDirectoryLabel, CountsTakeTheSingularOnlyForOne)
{
    using vorlen::desktop::agent_detail::directory_count_label;
    EXPECT_EQ(directory_count_label(1, 0), QStringLiteral("1 file, 0 folders"));
    EXPECT_EQ(directory_count_label(3, 1), QStringLiteral("3 files, 1 folder"));
    EXPECT_EQ(directory_count_label(0, 2), QStringLiteral("0 files, 2 folders"));
}

// Answered false like the refusals above, but the test waits for the reply because this check
// belongs to the admission. Nothing may be left in memory or in the database.
TEST_F(AgentRelaySendRequest, AnEmptyFileIsRefusedByTheAdmission)
{
    begin_send(one_file_params(0));
    ASSERT_TRUE(wait_until([&] { return answers.size() == 1; }));
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(h.impl().state.error, QStringLiteral("Empty files are not supported."));
    EXPECT_TRUE(h.impl().state.relay_queue_records.empty());
    EXPECT_TRUE(stored_rows().empty());
}

// 5000 bytes is over the plan's 1000 and under the pass's 100000. The authorization code must end
// up in the secret store, with the row holding only a reference to it.
TEST_F(AgentRelaySendRequest, ADeroZaruSendKeepsItsCodeUnderItsOwnReference)
{
    QJsonObject params = one_file_params(5000); // above the plan's 1000 bytes
    params.insert(QStringLiteral("use_dero_zaru"), true);
    params.insert(QStringLiteral("dero_zaru_id"), QStringLiteral(" 7 "));
    begin_send(params);
    ASSERT_TRUE(wait_until([&] { return answers.size() == 1; }));
    ASSERT_TRUE(answers[0].ok) << h.impl().state.error.toStdString();
    const DesktopTransferQueueRecord &record = h.impl().state.relay_queue_records.front();
    EXPECT_TRUE(record.secret_ref.startsWith(QStringLiteral("vf_relay_dero_zaru_auth:")));
    const QJsonObject payload = vorlen::desktop::agent_detail::json_object_from_compact(record.payload_json);
    // The spaces around the requested id are gone, so later uses of the payload see the plain id.
    EXPECT_EQ(payload.value(QStringLiteral("dero_zaru_id")).toString(), QStringLiteral("7"));
    // The length of a UUID without braces.
    EXPECT_EQ(payload.value(QStringLiteral("dero_zaru_reservation_id")).toString().size(), 36);
    EXPECT_EQ(host.service().requests_to(kAuthPath).size(), 1);
    // Checks that the reference leads to a code that is not blank, not merely that a name was
    // written.
    EXPECT_FALSE(store->value(record.secret_ref).value_or(QString()).trimmed().isEmpty());
}

// A send above the plan's limit on a pass: authorized once under its reservation, its lease
// renewed while it waits for the receiver, released once it has been delivered.
TEST_F(AgentRelaySendRequest, ADeroZaruSendIsAuthorizedRenewedAndReleasedOnce)
{
    auto &impl = h.impl();
    // The launch has to read the code that admission saved, and later the receive its link, so the
    // runtime is given the same store.
    impl.secure_store = store.get();
    // Takes the system clock, so that time in the transfers and leases passes by itself while the
    // test waits.
    impl.clock = vorlen::desktop::relay::relay_system_transfer_clock();
    // Short enough for a renewal to be seen within the waits below, and set before the service is
    // initialized.
    impl.lease_renewal_timer.setInterval(100);
    h.service->initialize();

    // A UUID with braces is 38 bytes, and 200 copies make 7600: over the plan's limit, within the
    // pass. The random text differs on each run, so old output could not match it.
    const QByteArray bytes = QUuid::createUuid().toByteArray().repeated(200); // 7600 bytes
    const QString source = files.filePath(QStringLiteral("pass.bin"));
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    const QJsonObject file{{QStringLiteral("local_path"), source}, {QStringLiteral("display_name"), QStringLiteral("pass.bin")},
        {QStringLiteral("size"), bytes.size()}, {QStringLiteral("last_modified_ms"), 0}};
    begin_send(QJsonObject{{QStringLiteral("files"), QJsonArray{file}}, {QStringLiteral("workspace_id"), QStringLiteral("private")},
        {QStringLiteral("use_dero_zaru"), true}, {QStringLiteral("dero_zaru_id"), QStringLiteral("7")}});
    ASSERT_TRUE(wait_until([&] { return answers.size() == 1; }));
    ASSERT_TRUE(answers[0].ok) << impl.state.error.toStdString();
    // The same reservation has to turn up in the authorization, the renewals and the release, so
    // it is read from the row once and compared throughout.
    const QString reservation = vorlen::desktop::agent_detail::dero_zaru_reservation_id(impl.state.relay_queue_records.front());
    ASSERT_FALSE(reservation.isEmpty());
    const auto authorizations = host.service().requests_to(kAuthPath);
    ASSERT_EQ(authorizations.size(), 1);
    EXPECT_TRUE(authorizations.front().body.contains("reservation_id=" + reservation.toUtf8()));

    const QString release_path = QStringLiteral("/api/v1/release-fp-auth-code");
    const QString renew_path = QStringLiteral("/api/v1/renew-fp-auth-code");
    impl.schedule_relay_queue();
    const DesktopTransferQueueRecord *send = nullptr;
    ASSERT_TRUE(wait_until([&] {
        // Looked up again on every poll, because the list may change between polls and leave an
        // earlier pointer invalid.
        send = impl.state.relay_queue_records.empty() ? nullptr : &impl.state.relay_queue_records.front();
        return send != nullptr && send->state == DesktopTransferQueueState::running && !send->transfer_id.isEmpty();
    })) << (send ? send->safe_error_message.toStdString() : std::string());
    // From here on the test holds the transfer itself, as adding the receive row later may move
    // the records that send points into.
    const auto sender = impl.send_runtime.client->transfer(send->transfer_id);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(wait_until([&] {
        return sender->snapshot().state == vorlen::desktop::relay::RelayTransferState::waiting_for_receiver
            || vorlen::desktop::relay::relay_is_terminal_state(sender->snapshot().state);
    }, 30000));
    ASSERT_EQ(sender->snapshot().state, vorlen::desktop::relay::RelayTransferState::waiting_for_receiver)
        << sender->snapshot().safe_error_message.toStdString();
    // The lease timer renews the reservation of the open send.
    ASSERT_TRUE(wait_until([&] {
        // The log is searched for this reservation, since a renewal counts only if it names the
        // right one.
        for (const auto &request : host.service().requests_to(renew_path)) {
            if (request.body.contains("reservation_id=" + reservation.toUtf8()))
                return true;
        }
        return false;
    }));
    // Renewed but not released: the lease has to last for as long as the send is still waiting for
    // a receiver.
    EXPECT_TRUE(host.service().requests_to(release_path).isEmpty());

    vorlen::desktop::relay::RelayClientConfig receive_config = impl.relay_config_for_receive();
    receive_config.transfer_resources.reset();
    // The receiving side gets a runtime of its own inside the same harness, so one process plays
    // both ends of the transfer.
    ASSERT_TRUE(impl.ensure_relay_runtime(impl.receive_runtime, receive_config));
    DesktopTransferQueueRecord receive;
    receive.queue_id = QStringLiteral("relay:receive:pass");
    receive.product = DesktopTransferQueueProduct::relay;
    receive.direction = DesktopTransferQueueDirection::receive;
    receive.state = DesktopTransferQueueState::queued;
    receive.workspace_id = QStringLiteral("private");
    receive.secret_ref = QStringLiteral("vf_relay_download_link:pass");
    const QString output = files.filePath(QStringLiteral("out/pass.bin"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(output).absolutePath()));
    receive.payload_json = vorlen::desktop::agent_detail::compact_json(QJsonObject{{QStringLiteral("output_path"), output}});
    QString error;
    // The share link goes into the secret store and the row carries only its name. It has to be
    // there before the row is scheduled, since the receive has no other way to find the sender.
    ASSERT_TRUE(store->write_text(receive.secret_ref, sender->snapshot().share_url.toString(), &error));
    ASSERT_TRUE(impl.upsert_relay_queue_record(receive, true, false));
    impl.schedule_relay_queue();

    // The longest wait, because the whole transfer has to finish before the reservation is
    // released.
    ASSERT_TRUE(wait_until([&] { return impl.released_dero_zaru_reservations.contains(reservation); }, 60000))
        << int(sender->snapshot().state);
    EXPECT_EQ(sender->snapshot().state, vorlen::desktop::relay::RelayTransferState::completed);
    QFile out(output);
    // The sender can be done, and its reservation released, a little before the receiver's file
    // has its final name.
    ASSERT_TRUE(wait_until([&] { return out.exists(); }, 30000));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), bytes);
    // Gone at the service, and never asked for again.
    vorlen::desktop::relay::RelayHttpClient client(impl.dero_zaru_client_config());
    // A conflict status means that the service has no lease left to renew under this reservation.
    EXPECT_EQ(client.renew_dero_zaru_authorization({{}, reservation, {}}).http_status, 409);
    // At least one release is required, and the number reached is then frozen: another scheduling
    // pass and a refresh must not add to it.
    const qsizetype releases = host.service().requests_to(release_path).size();
    EXPECT_GE(releases, 1);
    impl.schedule_relay_queue();
    impl.refresh_relay_state();
    EXPECT_EQ(host.service().requests_to(release_path).size(), releases);
    // Counted over the whole life of the send: launch, renewals and release made do with the
    // authorization from admission.
    EXPECT_EQ(host.service().requests_to(kAuthPath).size(), 1);
}

// A change to the runtime made while an admission is still with the worker.
struct StaleCase
{
    const char *name;
    std::function<void(RelayRuntimeHarness &)> change;
};

// An admission whose account or limits have gone by the time the worker finishes must not become a
// queue row. Everything it did has to be taken back: the stored row, the saved code and the
// authorization at the service.
TEST_F(AgentRelaySendRequest, AnAdmissionMadeStaleIsRolledBackAndAnsweredFalse)
{
    const std::vector<StaleCase> cases{
        {"signed out", [](RelayRuntimeHarness &h) { h.service->clear_state(); }},
        {"limits replaced", [](RelayRuntimeHarness &h) { h.service->invalidate_product_context(); }},
    };
    for (const StaleCase &c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        make_limits_ready(1000);
        QJsonObject params = one_file_params(5000);
        params.insert(QStringLiteral("use_dero_zaru"), true);
        params.insert(QStringLiteral("dero_zaru_id"), QStringLiteral("7"));
        // The service's log carries over from the previous case, so the count is taken before the
        // request and compared with one more.
        const int authorizations = static_cast<int>(host.service().requests_to(kAuthPath).size());
        begin_send(params);
        // Nothing waits between begin_send and this call, so the runtime thread cannot have
        // handled the result yet.
        c.change(h); // before the worker's result reaches the runtime thread
        // Any text set by the change itself is dropped, so the message checked below must come
        // from the rejected admission.
        h.impl().state.error.clear();
        ASSERT_TRUE(wait_until([&] { return answers.size() == 1; }));
        EXPECT_FALSE(answers[0].ok);
        // A refusal always says why.
        EXPECT_EQ(h.impl().state.error,
            QStringLiteral("Zazuv limits changed while the transfer was queued. Try again."));
        EXPECT_TRUE(h.impl().state.relay_queue_records.empty());
        // The pass was authorized even though the send was refused, which is why a rollback is
        // needed at the service too.
        EXPECT_EQ(host.service().requests_to(kAuthPath).size(), authorizations + 1);
        // The rollback job removes the row, the code and the authorization.
        ASSERT_TRUE(wait_until([&] { return stored_rows().empty() && store->keys().isEmpty(); }));
        // The row is already gone, so the reservation id is taken from the body of this round's
        // authorization, the last one logged.
        const auto authorization = host.service().requests_to(kAuthPath).constLast();
        const QString reservation
            = vorlen::devservice::form_value(vorlen::devservice::parse_form(authorization.body), QStringLiteral("reservation_id"))
                  .value_or(QString());
        ASSERT_FALSE(reservation.isEmpty());
        // The authorization is gone at the service: its reservation can no longer be renewed.
        vorlen::desktop::relay::RelayHttpClient client(h.impl().dero_zaru_client_config());
        // Polled because the release at the service may come later than the clean-up of the local
        // row and code.
        ASSERT_TRUE(wait_until(
            [&] { return client.renew_dero_zaru_authorization({{}, reservation, {}}).http_status == 409; }));
    }
}

// The window reads the limits again once a pass is spent, which may land while the send is
// still being admitted; the same account's limits read again leave the admission standing.
TEST_F(AgentRelaySendRequest, TheSameLimitsReadAgainDuringAnAdmissionLeaveItStanding)
{
    QJsonObject params = one_file_params(5000);
    params.insert(QStringLiteral("use_dero_zaru"), true);
    params.insert(QStringLiteral("dero_zaru_id"), QStringLiteral("7"));
    begin_send(params);
    // What a forced read does to the runtime before the worker's result arrives.
    ++h.impl().product_context_generation;
    // Builds the same account, workspace and values as before, so only the generation number
    // differs. That alone must not undo an admission, unlike the invalidated context in the test
    // above.
    make_limits_ready(1000);
    ASSERT_TRUE(wait_until([&] { return answers.size() == 1; }));
    // The state is included in the message because a wrongly rejected admission explains itself
    // there.
    EXPECT_TRUE(answers[0].ok) << h.impl().state.error.toStdString();
    EXPECT_TRUE(h.impl().state.error.isEmpty()) << h.impl().state.error.toStdString();
    EXPECT_EQ(h.impl().state.relay_queue_records.size(), 1u);
    EXPECT_EQ(stored_rows().size(), 1u);
}

// Zero and negative requests fall back to 1048576, and small ones such as 4096 pass unchanged.
// 9000000 is cut to 8388608, or to 8388580 when the flag is true, the same figure the encrypted
// single-file send ends up with.
TEST(AgentRelaySendChunkSize, RequestedSizesAreBoundedByTheFrame)
{
    using vorlen::desktop::agent_detail::relay_send_chunk_size;
    EXPECT_EQ(relay_send_chunk_size(0, true), 1048576);
    EXPECT_EQ(relay_send_chunk_size(-5, false), 1048576);
    EXPECT_EQ(relay_send_chunk_size(9000000, true), 8388580);
    EXPECT_EQ(relay_send_chunk_size(9000000, false), 8388608);
    EXPECT_EQ(relay_send_chunk_size(4096, true), 4096);
}

} // namespace agent_relay_send_request_test
