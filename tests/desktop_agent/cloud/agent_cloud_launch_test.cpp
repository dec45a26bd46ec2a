/*
 * Drives the agent's relay runtime through the life of a cloud-backed transfer: gating of file
 * work, launch and refusal, staging, retry, start-up clean-up, folder checks, listing, and the
 * removal of finished or cancelled parents. Small builders make a matching envelope, secret, child
 * record and parent record, linked by one shared parent id. CloudHarness adds an in-memory secret
 * store and stores a first checkpoint, so a launch can read back the secret that belongs to its
 * record. Most tests put records into the runtime or its store, call one runtime method, then look
 * at the record, the registered context or the listed rows. Table-driven cases differ from a
 * common starting point by as little as possible, so a failing case name points at the condition
 * that changed.
 */
#include "../relay/agent_relay_devservice_session.h"
#include "../relay/agent_relay_runtime_harness.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_checkpoints.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_client.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/session/desktop_session_client.h"
#include "native_relay/cloud/cloud_upload_staging.h"
#include "native_relay/receive/relay_directory_destination.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "support/in_memory_secure_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

namespace agent_cloud_launch_test {

using vorlen::desktop::DesktopTransferQueueDirection;
using vorlen::desktop::DesktopTransferQueueProduct;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::desktop::agent_detail::compact_json;
using vorlen::desktop::agent_detail::json_object_from_compact;
using vorlen::desktop_agent::CloudRelayQueueAdapter;
using vorlen::desktop_agent::CloudRelayQueueEnvelope;
using vorlen::native::CloudCheckpoint;
using vorlen::native::CloudCheckpointDirection;
using vorlen::native::CloudCheckpointSecret;
using Impl = vorlen::desktop::agent_detail::AgentRelayRuntimeService::Impl;
using S = DesktopTransferQueueState;
using D = DesktopTransferQueueDirection;

// The two ids tie the fixtures together without being passed around: a child finds its parent
// through kParent in its batch id and payload, and the start of kFile goes into the secret
// reference. Changing one in a single builder would break that link.
const QString kParent = QStringLiteral("0b6c3f0e-58d1-4a8e-9d1c-3e7a5b2f9c41");
const QString kFile = QStringLiteral("7e2d9a14-0c3b-4f6a-8b5e-1d2c3a4b5c6d");

// Builds the public half of a checkpoint. A send names its source and a receive names its output
// and partial paths, so the fields of the other direction stay unset. Tests that compare sizes,
// attempts or accounts rely on the values here: 1024 bytes, attempt 1 and owner account-7.
CloudRelayQueueEnvelope envelope(CloudCheckpointDirection direction, const QString &folder = QStringLiteral("/tmp"))
{
    CloudRelayQueueEnvelope e;
    e.transfer_id = kParent;
    e.file_id = kFile;
    e.owner_identity = QStringLiteral("account-7");
    // The last letter keeps the two directions apart for the same file: a send gives
    // cloud-checkpoint:7e2d9a14s and a receive cloud-checkpoint:7e2d9a14r. The same text later
    // serves as the key under which the transfer's context is registered.
    e.secret_ref = QStringLiteral("cloud-checkpoint:") + kFile.left(8) + (direction == CloudCheckpointDirection::send ? u's' : u'r');
    e.funding = direction == CloudCheckpointDirection::send ? QStringLiteral("free_account") : QStringLiteral("recipient");
    e.direction = direction;
    if (direction == CloudCheckpointDirection::send) {
        e.source_identity = QStringLiteral("{\"inode\":9}");
    } else {
        e.output_path = folder + QStringLiteral("/report.pdf");
        e.partial_path = folder + QStringLiteral("/report.pdf.part");
    }
    e.logical_size = 1024;
    e.generation = 1;
    e.attempt = 1;
    e.frames_per_segment = 4;
    e.api_origin = QUrl(QStringLiteral("https://cloud.example.test"));
    e.edge_origin = QUrl(QStringLiteral("https://edge.example.test"));
    return e;
}

// Copies version, ids and owner from the envelope so that both halves of the checkpoint describe
// the same file. Set the envelope's version before calling this, or the secret carries the old
// one. The bearer text is looked for again in the download test, where it must turn up in the
// context.
CloudCheckpointSecret secret_of(const CloudRelayQueueEnvelope &e)
{
    CloudCheckpointSecret s;
    s.version = e.checkpoint_version;
    s.transfer_id = e.transfer_id;
    s.file_id = e.file_id;
    s.owner_identity = e.owner_identity;
    s.link = QStringLiteral("ZGVmZ2hpamtsbW5vcHFycw");
    s.receiving_session_bearer = QStringLiteral("bearer");
    s.job_key = QByteArray(32, '\x05');
    return s;
}

// Makes the queue record of one file under the shared parent. The envelope is turned into the
// public payload first and the extra keys go in last, at the top level, so an extra key replaces
// one of the same name. Fields inside the nested cloud object have to be edited by the test
// itself. The transfer id is left empty, as for a file that has not started.
DesktopTransferQueueRecord child(D direction, S state, const QJsonObject &extra = {}, int version = 5)
{
    CloudRelayQueueEnvelope e = envelope(direction == D::send ? CloudCheckpointDirection::send : CloudCheckpointDirection::receive);
    e.checkpoint_version = version;
    QJsonObject payload = CloudRelayQueueAdapter::public_payload(e);
    payload.insert(QStringLiteral("cloud_parent_transfer_id"), kParent);
    for (auto it = extra.begin(); it != extra.end(); ++it)
        payload.insert(it.key(), it.value());
    DesktopTransferQueueRecord r;
    // The last part of the id tells the directions apart, 1 for send and 2 for receive, so a send
    // child and a receive child of the same parent can be stored together.
    r.queue_id = QStringLiteral("relay:cloud:%1:%2").arg(kParent, direction == D::send ? QStringLiteral("1") : QStringLiteral("2"));
    r.product = DesktopTransferQueueProduct::relay;
    r.direction = direction;
    r.state = state;
    r.workspace_id = QStringLiteral("private");
    r.batch_id = kParent;
    r.secret_ref = e.secret_ref;
    r.payload_json = compact_json(payload);
    return r;
}

// Makes the parent record. The id prefix and the marker in the payload both depend on the
// direction, and both the transfer id and the batch id are kParent, which is what the child's
// batch id has to match.
DesktopTransferQueueRecord parent(D direction, S state, bool user_paused = false)
{
    DesktopTransferQueueRecord r;
    r.queue_id = (direction == D::send ? QStringLiteral("relay:cloud-parent:%1") : QStringLiteral("relay:cloud-receive-parent:%1")).arg(kParent);
    r.product = DesktopTransferQueueProduct::relay;
    r.direction = direction;
    r.state = state;
    r.user_paused = user_paused;
    r.workspace_id = QStringLiteral("private");
    r.transfer_id = kParent;
    r.batch_id = kParent;
    r.payload_json = compact_json(QJsonObject{
        {direction == D::send ? QStringLiteral("cloud_parent_draft") : QStringLiteral("cloud_recipient_parent"), true}});
    return r;
}

// Checks the gate in front of a file's work, one fresh runtime per case. Version 6 children are
// varied by the parent's background progress while the parent keeps running. Version 5 children
// are varied by the parent record and by the runtime's own sets of parents being restored or
// resumed.
TEST(AgentCloudLaunch, ChildWorkIsBlockedUntilItsParentIsReady)
{
    using Progress = Impl::CloudBackgroundProgress;
    const auto ready = [](Progress &p) { p.progress_known = true; };
    struct Case
    {
        const char *name;
        int version;
        QJsonObject extra;
        // Two kinds of absence are told apart here: nullopt means that the runtime holds no
        // progress entry, while a function that changes nothing gives an entry whose progress is
        // still unknown. Both must block a version 6 child.
        std::optional<std::function<void(Progress &)>> progress;
        std::function<void(Impl &)> runtime;
        std::optional<DesktopTransferQueueRecord> parent_record;
        bool blocked;
    };
    const QJsonObject staged{{QStringLiteral("cloud_payload_staged"), true}};
    const auto none = [](Impl &) {};
    // Builds a progress change with a known status and a chosen repair flag. The lambda keeps the
    // bare text pointer, which is sound because the callers pass string literals that live as long
    // as the program.
    const auto status = [](const char *text, bool repair) {
        return std::function<void(Progress &)>([text, repair](Progress &p) {
            p.progress_known = true;
            p.repair_requested = repair;
            p.last_progress.insert(QStringLiteral("status"), QString::fromLatin1(text));
        });
    };
    // A repair request lifts some blocks and not others: an accepted hand-off and
    // attention_required open up under repair, unavailable stays shut. In the version 5 rows there
    // is no progress entry, yet queued, running and retrying parents let the child through, so the
    // progress conditions belong to version 6. A user pause blocks even when the parent's state is
    // still running.
    const std::vector<Case> cases = {
        {"version 6 without a progress entry", 6, {}, std::nullopt, none, parent(D::send, S::running), true},
        {"version 6 already staged", 6, staged, ready, none, parent(D::send, S::running), true},
        {"version 6 with a step in flight", 6, {}, [](Progress &p) { p.progress_known = true; p.in_flight = true; }, none, parent(D::send, S::running), true},
        {"version 6 with progress unknown", 6, {}, [](Progress &) {}, none, parent(D::send, S::running), true},
        {"version 6 finalizing", 6, {}, [](Progress &p) { p.progress_known = true; p.finalization_started = true; }, none, parent(D::send, S::running), true},
        {"version 6 sealed", 6, {}, [](Progress &p) { p.progress_known = true; p.seal_sent = true; }, none, parent(D::send, S::running), true},
        {"version 6 hand-off accepted", 6, {}, [](Progress &p) { p.progress_known = true; p.last_progress.insert(QStringLiteral("handoff_accepted"), true); }, none, parent(D::send, S::running), true},
        {"version 6 hand-off accepted under repair", 6, {}, [](Progress &p) { p.progress_known = true; p.repair_requested = true; p.last_progress.insert(QStringLiteral("handoff_accepted"), true); }, none, parent(D::send, S::running), false},
        {"version 6 attention", 6, {}, status("attention_required", false), none, parent(D::send, S::running), true},
        {"version 6 attention under repair", 6, {}, status("attention_required", true), none, parent(D::send, S::running), false},
        {"version 6 unavailable even under repair", 6, {}, status("unavailable", true), none, parent(D::send, S::running), true},
        {"version 6 ready", 6, {}, ready, none, parent(D::send, S::running), false},
        {"parent under restore", 5, {}, std::nullopt, [](Impl &i) { i.restoring_cloud_recipient_parents.insert(kParent); }, parent(D::send, S::running), true},
        {"parent under resume", 5, {}, std::nullopt, [](Impl &i) { i.resumes_in_progress.insert(kParent); }, parent(D::send, S::running), true},
        {"parent missing", 5, {}, std::nullopt, none, std::nullopt, true},
        {"parent paused by the user", 5, {}, std::nullopt, none, parent(D::send, S::running, true), true},
        {"parent paused", 5, {}, std::nullopt, none, parent(D::send, S::paused), true},
        {"parent completed", 5, {}, std::nullopt, none, parent(D::send, S::completed), true},
        {"parent failed", 5, {}, std::nullopt, none, parent(D::send, S::failed), true},
        {"parent cancelled", 5, {}, std::nullopt, none, parent(D::send, S::cancelled), true},
        {"parent of the other direction", 5, {}, std::nullopt, none, parent(D::receive, S::running), true},
        {"parent queued", 5, {}, std::nullopt, none, parent(D::send, S::queued), false},
        {"parent running", 5, {}, std::nullopt, none, parent(D::send, S::running), false},
        {"parent retrying", 5, {}, std::nullopt, none, parent(D::send, S::retrying), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vf::relay_test::RelayRuntimeHarness h;
        Impl &impl = h.impl();
        if (c.parent_record) {
            ASSERT_TRUE(impl.upsert_relay_queue_record(*c.parent_record, false, false));
        }
        const DesktopTransferQueueRecord r = child(D::send, S::queued, c.extra, c.version);
        if (c.progress) {
            auto progress = std::make_shared<Progress>();
            (*c.progress)(*progress);
            // The entry is keyed by the parent's queue id, not by the child's or by the bare
            // transfer id. The text must equal the id that parent() gives a send, or the gate
            // would find no entry and block the version 6 cases that should pass.
            impl.cloud_background_progress.insert(QStringLiteral("relay:cloud-parent:%1").arg(kParent), progress);
        }
        c.runtime(impl);
        EXPECT_EQ(impl.cloud_child_work_blocked(r, json_object_from_compact(r.payload_json)), c.blocked);
    }
    // A record with an empty payload is let through although no parent is stored, whereas the
    // cloud child in the "parent missing" case is blocked. The gate therefore has to recognise
    // cloud work before it asks for a parent, or ordinary relay records would stall.
    vf::relay_test::RelayRuntimeHarness h;
    DesktopTransferQueueRecord live;
    live.payload_json = QStringLiteral("{}");
    EXPECT_FALSE(h.impl().cloud_child_work_blocked(live, QJsonObject{}));
}

// A runtime whose secure store holds the first checkpoint of a cloud file.
struct CloudHarness
{
    // The order of the members matters: impl is a reference taken from h while the members are
    // initialised, so h has to be declared before it.
    vf::relay_test::RelayRuntimeHarness h;
    std::shared_ptr<vorlen::test::InMemorySecureStore> secrets = std::make_shared<vorlen::test::InMemorySecureStore>();
    Impl &impl = h.impl();
    std::unique_ptr<vorlen::desktop::DesktopSessionClient> session;

    // Hands the runtime a plain pointer to the secret store and makes the lane factory return the
    // same store, so a secret written through either route is visible through the other. The
    // account id carries spaces on both sides on purpose: the stored owner is account-7 without
    // them, and registration still has to accept the match.
    CloudHarness()
    {
        impl.secure_store = secrets.get();
        impl.secure_store_timeout_ms = 5000;
        h.session.secure_store_service = QStringLiteral("vorlenfile-test");
        vorlen::desktop::agent_detail::set_cloud_lane_secure_store_factory(
            [this](const QString &, int) { return std::static_pointer_cast<vorlen::desktop::SecureStore>(secrets); });
        impl.active_account_id = [] { return QStringLiteral(" account-7 "); };
    }
    // The factory is set through a free function and captures this harness, so it would outlive
    // the harness if it were not cleared here. For the same reason two of these harnesses should
    // not be alive at once: the later one replaces the factory of the earlier one, and the first
    // to go clears it for both.
    ~CloudHarness() { vorlen::desktop::agent_detail::set_cloud_lane_secure_store_factory({}); }

    // Stores a child together with its first checkpoint. The envelope is read back from the
    // finished payload instead of being built again, so the chosen version reaches the secret too.
    // The optional is dereferenced unchecked, so the extra keys must leave a payload that still
    // parses. The record is stored after the checkpoint, so its secret reference already leads
    // somewhere.
    DesktopTransferQueueRecord stored_child(D direction, S state = S::queued, const QJsonObject &extra = {}, int version = 5)
    {
        DesktopTransferQueueRecord r = child(direction, state, extra, version);
        const auto e = *CloudRelayQueueAdapter::envelope_from_payload(
            json_object_from_compact(r.payload_json),
            direction == D::send ? CloudCheckpointDirection::send : CloudCheckpointDirection::receive);
        EXPECT_TRUE(CloudRelayQueueAdapter::persist_initial(*secrets, e, secret_of(e),
                                                            [](const CloudCheckpoint &, QString *) { return true; }));
        EXPECT_TRUE(impl.upsert_relay_queue_record(r, true, false));
        return r;
    }
    // Kept out of the constructor because a download needs no session here, while a send does. The
    // session stays owned by this harness and the runtime gets a bare pointer to it. A failed
    // assertion leaves this function but not the calling test.
    void sign_in()
    {
        session = std::make_unique<vorlen::desktop::DesktopSessionClient>(
            QUrl(QStringLiteral("https://api.example.test")), nullptr, nullptr, nullptr, true);
        ASSERT_TRUE(session->adopt_rotated_session_cookie(QStringLiteral("vf_sid=abc"), nullptr, false));
        impl.session_client = session.get();
    }
    const DesktopTransferQueueRecord *record(const QString &queue_id) { return impl.relay_queue_record_by_id(queue_id); }
};

// Each refusal must leave the stored record failed with its own sentence, and no context under the
// secret reference. A leftover context would keep the receiving session's credentials registered
// for a download that does not run.
TEST(AgentCloudLaunch, CloudDownloadLaunchRefusalsLeaveNoContext)
{
    struct Case
    {
        const char *name;
        std::function<void(CloudHarness &, DesktopTransferQueueRecord &)> change;
        QString message;
    };
    const std::vector<Case> cases = {
        {"no secure store", [](CloudHarness &c, DesktopTransferQueueRecord &) { c.impl.secure_store = nullptr; },
         QStringLiteral("Secure storage is required for cloud downloads.")},
        {"destination edited after admission", [](CloudHarness &, DesktopTransferQueueRecord &r) {
             // Edits the top-level output path while the one inside the cloud object stays
             // /tmp/report.pdf. The two no longer agree, and the launch must refuse instead of
             // writing to a place that the checkpoint was not made for.
             QJsonObject p = json_object_from_compact(r.payload_json);
             p.insert(QStringLiteral("output_path"), QStringLiteral("/tmp/elsewhere.pdf"));
             r.payload_json = compact_json(p); },
         QStringLiteral("Cloud download destination changed.")},
        // The checkpoint store's own sentence stands over the store's.
        {"secret unreadable", [](CloudHarness &c, DesktopTransferQueueRecord &) {
             c.secrets->fail(vorlen::test::InMemorySecureStore::Operation::read, QStringLiteral("Secure store is not available"), -1); },
         QStringLiteral("Cloud checkpoint context is unavailable.")},
        {"no client to start on", [](CloudHarness &, DesktopTransferQueueRecord &) {},
         QStringLiteral("Could not start the cloud download.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CloudHarness ch;
        DesktopTransferQueueRecord r = ch.stored_child(D::receive);
        // The common starting point is a record that agrees with its checkpoint: the path added
        // here equals the one in the envelope. The case's change runs afterwards and can overwrite
        // it. In the last case nothing is changed and the launch gets as far as starting the
        // transfer, where it stops because no client was installed.
        QJsonObject p = json_object_from_compact(r.payload_json);
        p.insert(QStringLiteral("output_path"), QStringLiteral("/tmp/report.pdf"));
        r.payload_json = compact_json(p);
        c.change(ch, r);
        EXPECT_FALSE(ch.impl.launch_cloud_download(r, json_object_from_compact(r.payload_json)));
        const auto *after = ch.record(r.queue_id);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->state, S::failed);
        EXPECT_EQ(after->safe_error_message, c.message);
        EXPECT_FALSE(ch.impl.cloud_contexts->context(r.secret_ref).has_value());
    }
}

// Follows one download from launch to release. The context must appear at launch, survive the end
// of the file itself, and go once the parent has ended as well.
TEST(AgentCloudLaunch, ACloudDownloadRunsOnItsContextUntilItsParentEnds)
{
    CloudHarness ch;
    ch.h.install_client(D::receive);
    ASSERT_TRUE(ch.impl.upsert_relay_queue_record(parent(D::receive, S::running), true, false));
    DesktopTransferQueueRecord r = ch.stored_child(D::receive);
    QJsonObject p = json_object_from_compact(r.payload_json);
    p.insert(QStringLiteral("output_path"), QStringLiteral("/tmp/report.pdf"));
    r.payload_json = compact_json(p);
    // The record is stored again after the path is added, so the runtime's copy and the one passed
    // to the launch are the same. The payload object p is passed beside it and must match the
    // record's text.
    ASSERT_TRUE(ch.impl.upsert_relay_queue_record(r, true, false));
    ASSERT_TRUE(ch.impl.launch_cloud_download(r, p));
    const auto *running = ch.record(r.queue_id);
    ASSERT_EQ(running->state, S::running);
    ASSERT_FALSE(running->transfer_id.isEmpty());
    const auto context = ch.impl.cloud_contexts->context(r.secret_ref);
    ASSERT_TRUE(context.has_value());
    EXPECT_TRUE(bool(context->destination_recorder));
    // The bearer was put into the secret store and is not set in the record by this test, so
    // finding it here shows that the launch read the checkpoint's secret and carried it into the
    // context.
    EXPECT_EQ(context->receive_session_token, QStringLiteral("bearer"));

    // Finished while its parent still runs: the context stays for the parent's work.
    const auto transfer = ch.impl.receive_runtime.client->transfer(running->transfer_id);
    ASSERT_TRUE(transfer);
    // Two things have to end before the file counts as finished: the client's transfer, ended here
    // by a transport event, and the queue record, set to completed below. With both done, the
    // parent's running state is what still holds the context.
    vorlen::desktop::relay::RelayTransportEvent finished;
    finished.type = vorlen::desktop::relay::RelayTransportEventType::failed;
    ASSERT_TRUE(transfer->apply_transport_event(finished));
    DesktopTransferQueueRecord done = *running;
    done.state = S::completed;
    ASSERT_TRUE(ch.impl.upsert_relay_queue_record(done, true, false));
    ch.impl.release_finished_cloud_contexts();
    EXPECT_TRUE(ch.impl.cloud_contexts->context(r.secret_ref).has_value());
    // A copy of the stored parent is changed, not a newly built one, so the state is the one field
    // that differs. The next release call then finds neither the file nor its parent at work.
    DesktopTransferQueueRecord parent_done = *ch.record(parent(D::receive, S::running).queue_id);
    parent_done.state = S::completed;
    ASSERT_TRUE(ch.impl.upsert_relay_queue_record(parent_done, true, false));
    ch.impl.release_finished_cloud_contexts();
    EXPECT_FALSE(ch.impl.cloud_contexts->context(r.secret_ref).has_value());
}

// Registration must tie the credentials to one account, one file and one size. A success returns
// the secret reference as the key. A refusal returns nothing, registers nothing and leaves a
// reason on the record.
TEST(AgentCloudLaunch, CloudSendContextsAreRegisteredOnlyForTheirOwnerAndFile)
{
    struct Case
    {
        const char *name;
        std::function<void(CloudHarness &, vorlen::desktop::relay::StartRelaySendRequest &)> change;
        QString message; // empty: registered
    };
    const QString unavailable = QStringLiteral("Cloud transfer credentials are unavailable.");
    const std::vector<Case> cases = {
        {"registered", [](CloudHarness &, vorlen::desktop::relay::StartRelaySendRequest &) {}, QString()},
        {"no secure store", [](CloudHarness &c, vorlen::desktop::relay::StartRelaySendRequest &) { c.impl.secure_store = nullptr; },
         QStringLiteral("Secure storage is required for cloud transfers.")},
        {"checkpoint of another account", [](CloudHarness &c, vorlen::desktop::relay::StartRelaySendRequest &) {
             // The stored owner is account-7, so a signed-in account-8 must not get the context
             // although the checkpoint itself can be read. The wording is the same as for a wrong
             // size or a second file, and does not tell which check refused.
             c.impl.active_account_id = [] { return QStringLiteral("account-8"); }; }, unavailable},
        {"file size differs", [](CloudHarness &, vorlen::desktop::relay::StartRelaySendRequest &r) { r.files[0].size = 1025; }, unavailable},
        {"two files", [](CloudHarness &, vorlen::desktop::relay::StartRelaySendRequest &r) { r.files.append(r.files[0]); }, unavailable},
        {"signed out", [](CloudHarness &c, vorlen::desktop::relay::StartRelaySendRequest &) { c.impl.session_client = nullptr; },
         QStringLiteral("Sign in before resuming this cloud transfer.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CloudHarness ch;
        ch.sign_in();
        ASSERT_TRUE(ch.impl.upsert_relay_queue_record(parent(D::send, S::running), true, false));
        DesktopTransferQueueRecord r = ch.stored_child(D::send);
        vorlen::desktop::relay::StartRelaySendRequest request;
        vorlen::desktop::relay::RelayFileSnapshot file;
        // One file of 1024 bytes is what the envelope records as its logical size. The cases start
        // from this agreement: 1025 bytes or a second copy of the file is enough to be refused.
        file.size = 1024;
        request.files = {file};
        c.change(ch, request);
        const auto key = ch.impl.register_cloud_send_context(r, json_object_from_compact(r.payload_json), request);
        if (c.message.isEmpty()) {
            ASSERT_TRUE(key.has_value());
            EXPECT_EQ(*key, r.secret_ref);
            const auto context = ch.impl.cloud_contexts->context(*key);
            ASSERT_TRUE(context.has_value());
            EXPECT_EQ(context->session_cookie, QStringLiteral("vf_sid=abc"));
            EXPECT_TRUE(bool(ch.impl.cloud_contexts->progress_callback(*key)));
        } else {
            EXPECT_FALSE(key.has_value());
            // A refused send is paused, unlike the refused download above, which is failed.
            // Several of the causes, such as being signed out, can be cured by the user, and a
            // paused record can still be resumed.
            EXPECT_EQ(ch.record(r.queue_id)->state, S::paused);
            EXPECT_EQ(ch.record(r.queue_id)->safe_error_message, c.message);
            EXPECT_FALSE(ch.impl.cloud_contexts->context(r.secret_ref).has_value());
        }
    }
}

// Checks the storage callbacks that a background upload is given: whether they are bound at all,
// whether they work from another thread, and whether they turn away a segment that belongs to a
// different attempt.
TEST(AgentCloudLaunch, AStagedSegmentIsSavedAndLoadedBackThroughTheLaneConnection)
{
    CloudHarness ch;
    DesktopTransferQueueRecord r = ch.stored_child(D::send, S::running, {}, 6);
    CloudRelayQueueEnvelope e = envelope(CloudCheckpointDirection::send);
    // The version must be raised before secret_of copies it, so that envelope, secret and the
    // stored version 6 child agree.
    e.checkpoint_version = 6;
    auto context = *CloudRelayQueueAdapter::context(e, secret_of(e), QStringLiteral("c"));
    vorlen::native::CloudTransferContext live = context;
    // With background upload off, binding must leave the callbacks empty. Callers can thus tell
    // from the callback itself whether staging applies. The other context keeps the setting that
    // the adapter gave it and gets all three.
    live.background_upload = false;
    vorlen::desktop::agent_detail::bind_cloud_staging_storage(live, r, ch.h.session.state_store_path,
                                                              QStringLiteral("vorlenfile-test"), 5000);
    EXPECT_FALSE(bool(live.save_staged_segment));
    vorlen::desktop::agent_detail::bind_cloud_staging_storage(context, r, ch.h.session.state_store_path,
                                                              QStringLiteral("vorlenfile-test"), 5000);
    ASSERT_TRUE(bool(context.save_staged_segment) && bool(context.load_staged_segment) && bool(context.save_staging_progress));

    vorlen::native::CloudUploadStagingSegment segment;
    segment.identity = vorlen::native::cloud_upload_staging_identity(*context.checkpoint);
    segment.segment = 0;
    // A SHA-512 digest is 512 bits, which makes 128 hexadecimal digits, hence the length of this
    // text.
    segment.sha512 = QByteArray(128, 'a');
    std::optional<vorlen::native::CloudUploadStagingSegment> loaded;
    QString error;
    // Saving and loading run on a thread of their own, as the callbacks have to work away from the
    // thread that bound them. The join comes before loaded and error are read, so there is no race
    // on them. A failed assertion inside the lambda ends just the lambda; loaded then stays empty
    // and the check after the join stops the test.
    std::thread lane([&] {
        ASSERT_TRUE(context.save_staged_segment(segment, &error)) << error.toStdString();
        loaded = context.load_staged_segment(0, &error);
    });
    lane.join();
    ASSERT_TRUE(loaded.has_value()) << error.toStdString();
    EXPECT_EQ(loaded->sha512, segment.sha512);

    vorlen::native::CloudUploadStagingSegment foreign = segment;
    // The envelope was built with attempt 1, so attempt 2 no longer matches the bound checkpoint.
    // The save returns false without an error text, so a caller cannot rely on the text alone to
    // notice that nothing was stored.
    foreign.identity.attempt = 2;
    error.clear();
    EXPECT_FALSE(context.save_staged_segment(foreign, &error));
    EXPECT_TRUE(error.isEmpty());
    vorlen::native::CloudUploadStagingProgress progress;
    progress.identity = segment.identity;
    // Segment 0 has been saved, so the next one to stage is 1. The progress carries the same
    // identity as the segment, which the refusal above shows to be checked for segments.
    progress.next_staged_segment = 1;
    progress.commitment_chain = QString(64, u'0');
    EXPECT_TRUE(context.save_staging_progress(progress, &error)) << error.toStdString();
    // The lookup goes through the harness's own store object and not through the callbacks, so a
    // result shows that the write reached the shared database file. Segments count from 0, so -1
    // cannot be the number of a segment.
    EXPECT_TRUE(ch.h.store.cloud_upload_staging(r.queue_id, -1).has_value());
}

// The same network failure leads to two outcomes, depending on whether the record still names its
// checkpoint's secret: a retry can pick up from a checkpoint, while without one the file fails for
// good.
TEST(AgentCloudLaunch, AFailedCloudFileWithACheckpointIsRetriedOnNetworkFailures)
{
    for (const bool with_checkpoint : {true, false}) {
        SCOPED_TRACE(with_checkpoint ? "with a checkpoint" : "without one");
        CloudHarness ch;
        auto &client = ch.h.install_client(D::receive);
        DesktopTransferQueueRecord r = ch.stored_child(D::receive, S::running);
        // A record that no longer names its checkpoint's secret has nothing to go on from.
        if (!with_checkpoint)
            r.secret_ref = QStringLiteral("other-secret");
        vorlen::desktop::relay::StartRelayReceiveRequest request;
        request.cloud_context_id = r.secret_ref;
        const auto transfer = client.start_receive(request);
        ASSERT_TRUE(transfer);
        // Copying the client's transfer id into the record is what lets the refresh match the two.
        // It has to be stored before the refresh, or the failure would have no record to land on.
        r.transfer_id = transfer->id();
        ASSERT_TRUE(ch.impl.upsert_relay_queue_record(r, true, false));
        vorlen::desktop::relay::RelayTransportEvent failed;
        failed.type = vorlen::desktop::relay::RelayTransportEventType::failed;
        failed.error_category = vorlen::desktop::relay::RelayErrorCategory::network_error;
        ASSERT_TRUE(transfer->apply_transport_event(failed));
        ch.impl.refresh_relay_state();
        const auto *after = ch.record(r.queue_id);
        ASSERT_NE(after, nullptr);
        if (with_checkpoint) {
            EXPECT_EQ(after->state, S::retrying);
            // The first retry is set five units of the harness's wall clock ahead. The clock is
            // under the test's control, so the comparison can be exact.
            EXPECT_EQ(after->next_attempt_at, ch.h.clock->wall.load() + 5);
        } else {
            EXPECT_EQ(after->state, S::failed);
        }
    }
}

} // namespace agent_cloud_launch_test

namespace agent_cloud_launch_test {

// Asks the same question of a local service with the switch off and on. The cookie is valid in
// both passes, so the switch is what decides between an answer and a refusal.
TEST(AgentCloudLaunch, LoopbackHttpReachesTheServiceOnlyUnderTheSwitch)
{
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    const QString cookie = vf::relay_test::open_devservice_account(host);
    ASSERT_FALSE(cookie.isEmpty());
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "switch on" : "switch off");
        vorlen::test::InMemorySecureStore secrets;
        // The order of these locals matters for the clean-up: the harness holds plain pointers to
        // the secrets and the resolver, the resolver points to the store, and the store's file
        // lies in the directory. Being declared in that order, they are destroyed in reverse, user
        // before used.
        QTemporaryDir dir;
        vorlen::desktop::SqliteDesktopStateStore store(dir.filePath(QStringLiteral("s.sqlite3")));
        ASSERT_TRUE(store.open());
        vorlen::desktop::DesktopConfig config = vorlen::desktop::DesktopConfig::production_defaults();
        config.bootstrap_app_base_url = host.base_url();
        config.bootstrap_api_base_url = host.base_url();
        config.allow_local_http = allow;
        vorlen::desktop::DesktopEndpointResolver resolver(config, &store);
        vorlen::desktop::agent_detail::AgentRelayRuntimeService::Dependencies dependencies;
        dependencies.secure_store = &secrets;
        dependencies.endpoint_resolver = &resolver;
        vf::relay_test::RelayRuntimeHarness h(std::move(dependencies));
        ASSERT_TRUE(h.impl().cloud_coordinator);
        // The service host is shared by both passes, so its log is compared with its length just
        // before the call instead of with zero. An unchanged log in the first pass shows that the
        // request was held back on this side, and was not sent and then rejected.
        const qsizetype before = host.service().cloud_log().size();
        QString error;
        const auto mode = h.impl().cloud_coordinator->upload_processing_mode(QStringLiteral("private_workspace"), cookie, &error);
        EXPECT_EQ(mode.has_value(), allow) << error.toStdString();
        EXPECT_EQ(host.service().cloud_log().size() > before, allow);
    }
    // Without a secure store there is no coordinator at all.
    vf::relay_test::RelayRuntimeHarness bare;
    EXPECT_FALSE(bare.impl().cloud_coordinator);
}

} // namespace agent_cloud_launch_test

namespace agent_cloud_launch_test {

// Runs the start-up sweep over a download folder that holds two cloud partials and one leftover of
// a live receive. The cloud files must stay, since a cloud download's partial may hold data that
// is still wanted.
TEST(AgentCloudLaunch, TheStartUpSweepLeavesACloudDownloadsFilesAlone)
{
    CloudHarness ch;
    const QString downloads = QFileInfo(ch.h.session.state_store_path).absolutePath() + QStringLiteral("/relay-downloads");
    ASSERT_TRUE(QDir().mkpath(downloads + QStringLiteral("/cloud-staging")));
    // The two files test different grounds for being spared. The first is named by a stored record
    // as its partial path; the second is named by no record and lies in the cloud-staging folder.
    const QStringList files = {downloads + QStringLiteral("/report.pdf.part"),
                               downloads + QStringLiteral("/cloud-staging/segment.part")};
    for (const QString &path : files) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write("partial"), 7);
    }
    DesktopTransferQueueRecord r = child(D::receive, S::cancelled);
    QJsonObject p = json_object_from_compact(r.payload_json);
    // The partial path sits in the nested cloud object. Qt's JSON objects are values, so the
    // changed copy has to be put back into the payload, and the payload back into the record, or
    // the edit is lost.
    QJsonObject cloud = p.value(QStringLiteral("cloud")).toObject();
    cloud.insert(QStringLiteral("partial_path"), files[0]);
    p.insert(QStringLiteral("cloud"), cloud);
    r.payload_json = compact_json(p);
    ASSERT_TRUE(ch.h.store.save_transfer_queue_record(r));
    // A live receive's orphaned partial beside them shows the sweep ran.
    const QString orphan = downloads + QStringLiteral("/old.bin.vfrelay-0123456789abcdef.part");
    {
        QFile file(orphan);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QStringList swept;
    // The recorder replaces the real clean-up, so nothing handed to it is deleted. The existence
    // checks at the end therefore catch something else: a sweep that removed the cloud files
    // without going through this hook.
    ch.impl.clean_up_files = [&swept](QList<QString> paths, const QString &) { swept << paths; };
    ch.impl.reconcile_relay_startup_artifacts();
    EXPECT_TRUE(swept.contains(QFileInfo(orphan).absoluteFilePath())) << swept.join(u' ').toStdString();
    for (const QString &path : files) {
        EXPECT_FALSE(swept.contains(path)) << path.toStdString();
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    }
}

} // namespace agent_cloud_launch_test

namespace agent_cloud_launch_test {

// A folder download must write into the very folders that its parent created. The test takes the
// validator through four situations: parent key absent, key present, folder replaced, and a parent
// that has no folders to check.
TEST(AgentCloudLaunch, AFolderDownloadChildChecksTheFoldersItsParentCreated)
{
    CloudHarness ch;
    QTemporaryDir chosen;
    vorlen::desktop::relay::RelayBundleManifest manifest;
    manifest.version = 2;
    const QString folder_id = QStringLiteral("3c9f1d2e-7a6b-4c5d-8e9f-0a1b2c3d4e5f");
    manifest.directories = {{folder_id, QString(), QStringLiteral("docs")}};
    manifest.files = {{kFile, 1024, QStringLiteral("report.pdf"), folder_id}};
    // Creates the docs folder under the chosen directory and returns a record of what was created.
    // That record is what the later check compares the disk with, so it must come from the real
    // folder and not be written by hand.
    const auto destination = vorlen::native::relay_prepare_directory_destination(manifest, chosen.path());
    ASSERT_TRUE(destination.ok) << destination.error.toStdString();

    vorlen::desktop::relay::RelayBundleSafeState safe;
    // Schema version 2 marks the parent as a folder download. Near the end the same state is set
    // to 1, and the runtime then asks for no check.
    safe.schema_version = 2;
    safe.bundle_id = kParent;
    safe.total_size = 0;
    safe.direction = vorlen::desktop::relay::RelayTransferDirection::receive;
    DesktopTransferQueueRecord folder_parent = parent(D::receive, S::running);
    folder_parent.secret_ref = QStringLiteral("relay-bundle-local:test");
    folder_parent.payload_json = compact_json(QJsonObject{
        {QStringLiteral("cloud_recipient_parent"), true},
        {QStringLiteral("bundle_safe_state"), vorlen::desktop::relay::relay_bundle_safe_state_to_json(safe)}});
    const QByteArray key(32, '\x11');
    // The call takes the parent by pointer and changes it, with the ownership record going in
    // under the key. It therefore has to follow the payload above, which would overwrite it, and
    // come before the upsert, which stores the result.
    ASSERT_TRUE(vorlen::desktop::agent_detail::store_bundle_local_state(
        &folder_parent, key, QJsonObject{{QStringLiteral("directory_ownership"), destination.record}}));
    ASSERT_TRUE(ch.impl.upsert_relay_queue_record(folder_parent, true, false));

    DesktopTransferQueueRecord r = child(D::receive, S::queued);
    QJsonObject p = json_object_from_compact(r.payload_json);
    QJsonObject cloud = p.value(QStringLiteral("cloud")).toObject();
    const QString docs = QDir(chosen.path()).filePath(QStringLiteral("docs"));
    cloud.insert(QStringLiteral("output_path"), docs + QStringLiteral("/report.pdf"));
    cloud.insert(QStringLiteral("partial_path"), docs + QStringLiteral("/report.pdf.part"));
    p.insert(QStringLiteral("cloud"), cloud);
    r.payload_json = compact_json(p);

    // Without the parent's key the record cannot be read: the check refuses.
    QString error;
    // An unreadable ownership record must still give a validator, one that refuses. An empty
    // function would mean that no check is needed, and the download would go ahead unverified.
    auto check = ch.impl.cloud_directory_validator(r);
    ASSERT_TRUE(bool(check));
    EXPECT_FALSE(check(&error));
    EXPECT_EQ(error, QStringLiteral("The transfer destination changed. Its contents were preserved."));

    ASSERT_TRUE(ch.secrets->write_text(folder_parent.secret_ref,
                                       vorlen::desktop::agent_detail::bundle_local_state_key_text(key), nullptr));
    // The validator is fetched again once the key is in the secret store, so the test does not
    // depend on whether the key is read when the validator is built or when it is called.
    check = ch.impl.cloud_directory_validator(r);
    error.clear();
    EXPECT_TRUE(check(&error)) << error.toStdString();

    // The recorded folder replaced by another of the same name.
    ASSERT_TRUE(QDir(chosen.path()).rename(QStringLiteral("docs"), QStringLiteral("docs-old")));
    ASSERT_TRUE(QDir(chosen.path()).mkdir(QStringLiteral("docs")));
    EXPECT_FALSE(check(&error));
    EXPECT_EQ(error, QStringLiteral("The transfer destination changed. Its contents were preserved."));

    // A single-file parent, or none, asks for no check.
    safe.schema_version = 1;
    QJsonObject flat = json_object_from_compact(folder_parent.payload_json);
    flat.insert(QStringLiteral("bundle_safe_state"), vorlen::desktop::relay::relay_bundle_safe_state_to_json(safe));
    DesktopTransferQueueRecord flat_parent = folder_parent;
    flat_parent.payload_json = compact_json(flat);
    ASSERT_TRUE(ch.impl.upsert_relay_queue_record(flat_parent, true, false));
    EXPECT_FALSE(bool(ch.impl.cloud_directory_validator(r)));
    // No parent is stored for this batch id, which must also give an empty function. The runtime
    // finds the parent through the child's batch id.
    r.batch_id = QStringLiteral("another-batch");
    EXPECT_FALSE(bool(ch.impl.cloud_directory_validator(r)));
}

} // namespace agent_cloud_launch_test

namespace agent_cloud_launch_test {

// A parent may be dropped from the list once it has ended, its files have ended, their transport
// is quiet and no clean-up, revocation or release is still owed. Dropping it sooner would lose the
// record that says what remains to be done.
TEST(AgentCloudLaunch, AFinishedCloudParentIsForgottenOnlyWhenNothingOfItRunsOrIsOwed)
{
    vf::relay_test::RelayRuntimeHarness h;
    h.install_client(D::send);
    h.install_client(D::receive);
    auto &impl = h.impl();
    // Takes the record by value and returns the changed copy, so fixtures such as file_done can be
    // reused by several cases without carrying over each other's flags.
    const auto with = [](DesktopTransferQueueRecord record, const QJsonObject &extra) {
        QJsonObject payload = json_object_from_compact(record.payload_json);
        for (auto it = extra.begin(); it != extra.end(); ++it)
            payload.insert(it.key(), it.value());
        record.payload_json = compact_json(payload);
        return record;
    };
    const auto in_workspace = [](DesktopTransferQueueRecord record, const QString &workspace) {
        record.workspace_id = workspace;
        return record;
    };
    const QJsonObject pending{{QStringLiteral("cloud_cleanup_pending"), true}};
    struct Case
    {
        const char *name;
        DesktopTransferQueueRecord parent;
        std::vector<DesktopTransferQueueRecord> others;
        bool busy_transport;
        bool forget;
    };
    DesktopTransferQueueRecord file_done = child(D::send, S::completed);
    // child() leaves the transfer id empty. This file needs one, because the busy case is about
    // the transport of a transfer that has already been started.
    file_done.transfer_id = QStringLiteral("t-file");
    // The last rows settle which files count as the parent's own. The names private,
    // private_workspace and an empty one all mean the personal workspace, so a running file under
    // any of them holds the parent back. A file of team-1 or of the other direction does not, even
    // though it shares the batch id.
    const std::vector<Case> cases{
        {"completed, its files completed and quiet", parent(D::send, S::completed), {file_done}, false, true},
        {"failed without files", parent(D::send, S::failed), {}, false, true},
        {"still running", parent(D::send, S::running), {file_done}, false, false},
        {"a file still running", parent(D::send, S::completed), {child(D::send, S::running)}, false, false},
        {"a file's transport not quiet", parent(D::send, S::completed), {file_done}, true, false},
        {"a file's clean-up owed", parent(D::send, S::completed), {with(file_done, pending)}, false, false},
        {"revocation owed", with(parent(D::send, S::cancelled), {{QStringLiteral("cloud_revoke_pending"), true}}),
         {}, false, false},
        {"download release owed",
         with(parent(D::receive, S::completed), {{QStringLiteral("cloud_receive_release_pending"), true}}), {},
         false, false},
        {"download clean-up owed", with(parent(D::receive, S::completed), pending), {}, false, false},
        {"a running file of another workspace", parent(D::send, S::completed),
         {in_workspace(child(D::send, S::running), QStringLiteral("team-1"))}, false, true},
        {"a running file of the personal workspace named otherwise", parent(D::send, S::completed),
         {in_workspace(child(D::send, S::running), QStringLiteral("private_workspace"))}, false, false},
        {"a running file of the personal workspace named empty", parent(D::send, S::completed),
         {in_workspace(child(D::send, S::running), QString())}, false, false},
        {"a running file of the other direction", parent(D::send, S::completed), {child(D::receive, S::running)},
         false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One harness serves all the cases, so the flag has to be set in each round; otherwise the
        // busy case would leak into those after it. The cast relies on install_client having put
        // the inert transport in place.
        static_cast<vf::relay_test::InertRelayTransport &>(*impl.send_runtime.transport).quiescent = !c.busy_transport;
        std::vector<DesktopTransferQueueRecord> records = c.others;
        // The parent is added to its own list, as it would be in the stored records. A finished
        // parent among them must not keep itself from being forgotten.
        records.push_back(c.parent);
        EXPECT_EQ(impl.can_forget_cloud_parent(c.parent, records), c.forget);
    }
}

} // namespace agent_cloud_launch_test

namespace agent_cloud_launch_test {

// The one row a cloud parent shows, from its stored record and its files' records alone.
TEST(AgentCloudLaunch, ACloudParentIsListedAsOneRowFromItsRecords)
{
    // Ten segments of eight frames of 1,048,576 bytes, 83,886,080 bytes in all. Three committed
    // segments therefore amount to 25,165,824 bytes, which the first case expects as bytes sent.
    constexpr qint64 kSize = 10 * 8 * 1048576;
    const auto safe_state_json = [](D direction) {
        vorlen::desktop::relay::RelayBundleSafeState safe;
        safe.schema_version = 1;
        safe.bundle_id = kParent;
        safe.workspace_id = QStringLiteral("private");
        safe.direction = direction == D::send ? vorlen::desktop::relay::RelayTransferDirection::send
                                              : vorlen::desktop::relay::RelayTransferDirection::receive;
        safe.total_size = kSize;
        vorlen::desktop::relay::RelayBundleChildSafeState file;
        file.child_id = kFile;
        file.size = kSize;
        safe.children.append(file);
        return vorlen::desktop::relay::relay_bundle_safe_state_to_json(safe);
    };
    struct Case
    {
        const char *name;
        D direction;
        QJsonObject parent_extra;
        S file_state;
        qint64 committed_segments;
        qint64 bytes_sent;
        QString phase;
        QString message;
    };
    const QJsonObject admitted{{QStringLiteral("cloud_admitted"), true}};
    // The phase depends on more than the parent's state, which is running throughout. A send shows
    // authorizing until it is admitted, then queued, and finalizing_upload when its files are
    // done. A receive whose files are placed shows confirming_download. A pending release puts the
    // row back to authorizing and adds a sentence for the user.
    const std::vector<Case> cases{
        {"3 of 10 segments of 8 frames", D::send, admitted, S::queued, 3, 3 * 8 * 1048576, QStringLiteral("queued"), {}},
        {"all 10 segments", D::send, admitted, S::running, 10, kSize, QStringLiteral("queued"), {}},
        {"not yet admitted", D::send, {}, S::queued, 0, 0, QStringLiteral("authorizing"), {}},
        {"every file done, admitted", D::send, admitted, S::completed, 10, kSize, QStringLiteral("finalizing_upload"), {}},
        {"every file placed", D::receive, {}, S::completed, 10, kSize, QStringLiteral("confirming_download"), {}},
        {"release pending", D::receive, {{QStringLiteral("cloud_receive_release_pending"), true}}, S::queued, 0, 0,
         QStringLiteral("authorizing"), QStringLiteral("Download stopped. Waiting to free the link.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vf::relay_test::RelayRuntimeHarness h;
        DesktopTransferQueueRecord p = parent(c.direction, S::running);
        QJsonObject payload = json_object_from_compact(p.payload_json);
        payload.insert(QStringLiteral("transport_mode"), QStringLiteral("cloud_backed"));
        payload.insert(QStringLiteral("bundle"), true);
        payload.insert(QStringLiteral("bundle_safe_state"), safe_state_json(c.direction));
        // The case's keys go in after the common ones, so a case could replace any of them. For a
        // receive, the file state and the safe state are built for the same direction, as the row
        // joins the two.
        for (auto it = c.parent_extra.begin(); it != c.parent_extra.end(); ++it)
            payload.insert(it.key(), it.value());
        p.payload_json = compact_json(payload);
        DesktopTransferQueueRecord f = child(c.direction, c.file_state);
        QJsonObject file_payload = json_object_from_compact(f.payload_json);
        QJsonObject cloud = file_payload.value(QStringLiteral("cloud")).toObject();
        // Replaces the builder's four frames per segment. With four, three segments would come to
        // 12,582,912 bytes, half of what the first case expects, so this shows that the record's
        // own segment length is used.
        cloud.insert(QStringLiteral("frames_per_segment"), 8);
        cloud.insert(QStringLiteral("next_committed_segment"), c.committed_segments);
        // The size is written as decimal text, because JSON numbers are doubles and cannot hold
        // every 64-bit integer exactly.
        cloud.insert(QStringLiteral("logical_size"), QString::number(kSize));
        file_payload.insert(QStringLiteral("cloud"), cloud);
        f.payload_json = compact_json(file_payload);
        ASSERT_TRUE(h.impl().upsert_relay_queue_record(p, false, false));
        ASSERT_TRUE(h.impl().upsert_relay_queue_record(f, false, false));
        h.impl().refresh_relay_state();
        // Two records are stored but one row is expected: the file has to be folded into its
        // parent and not be listed beside it.
        ASSERT_EQ(h.impl().state.transfers.size(), 1);
        const auto &row = h.impl().state.transfers.first();
        EXPECT_EQ(row.queue_id, p.queue_id);
        EXPECT_EQ(row.transport_mode, QStringLiteral("cloud_backed"));
        EXPECT_TRUE(row.client_encrypted);
        EXPECT_EQ(row.bytes_sent, c.bytes_sent);
        EXPECT_EQ(row.activity.phase, c.phase);
        EXPECT_EQ(row.safe_error_message, c.message);
        // The elapsed time may have any value here, but it must fall on a whole second, the step
        // in which cloud activity is advanced.
        EXPECT_EQ(row.activity.elapsed_ms % 1000, 0);
    }
}

} // namespace agent_cloud_launch_test

namespace agent_cloud_launch_test {

// Between two reductions the cloud counters move on in whole seconds of the runtime's clock.
TEST(AgentCloudLaunch, CloudActivityAdvancesInWholeSecondsOfTheRuntimeClock)
{
    vf::relay_test::RelayRuntimeHarness h;
    auto &impl = h.impl();
    vorlen::desktop::relay::RelayTransferSnapshot running;
    running.transfer_id = QStringLiteral("t-cloud");
    running.transport_mode = QStringLiteral("cloud_backed");
    running.state = vorlen::desktop::relay::RelayTransferState::transferring;
    running.activity.phase = QStringLiteral("finalizing_upload");
    running.activity.retry_after_ms = 2500;
    vorlen::desktop::relay::RelayTransferActivity file_activity;
    file_activity.phase = QStringLiteral("queued");
    file_activity.retry_after_ms = -1;
    // A bundle's files keep activity of their own as JSON inside the row. This one has a retry
    // time of -1, which must come through unchanged, whereas the row's own 2500 is counted down.
    running.bundle_child_details.append(QJsonObject{
        {QStringLiteral("activity"), vorlen::desktop::relay::relay_transfer_activity_to_json(file_activity)}});
    // Both copies differ from the running row in one respect, the state or the transport mode, so
    // that each condition for advancing a row is tested by itself.
    vorlen::desktop::relay::RelayTransferSnapshot paused = running;
    paused.transfer_id = QStringLiteral("t-paused");
    paused.state = vorlen::desktop::relay::RelayTransferState::paused;
    vorlen::desktop::relay::RelayTransferSnapshot live = running;
    live.transfer_id = QStringLiteral("t-live");
    live.transport_mode = QStringLiteral("live");
    impl.state.transfers = {running, paused, live};
    // The steps below set the steady clock to absolute readings, so the expected values hold as
    // long as the harness clock starts close to zero.
    impl.cloud_activity_clock_started_ms = h.clock->steady.load();
    impl.cloud_activity_advanced_ms = 0;
    struct Step
    {
        qint64 at_ms;
        qint64 elapsed_ms;
        qint64 retry_after_ms;
    };
    // At 2400 two whole seconds have passed and the retry time falls from 2500 to 500. At 2900 no
    // further second is complete, so nothing moves. At 3100 one more second would take the retry
    // time to -500, and it stops at 0. At 9100 six seconds are added in one call, so a late timer
    // loses no time.
    for (const Step &step : {Step{2400, 2000, 500}, Step{2900, 2000, 500}, Step{3100, 3000, 0}, Step{9100, 9000, 0}}) {
        SCOPED_TRACE(step.at_ms);
        h.clock->steady = step.at_ms;
        impl.advance_cloud_activity();
        const auto &advanced = impl.state.transfers.at(0);
        EXPECT_EQ(advanced.activity.elapsed_ms, step.elapsed_ms);
        EXPECT_EQ(advanced.activity.progress_idle_ms, step.elapsed_ms);
        EXPECT_EQ(advanced.activity.retry_after_ms, step.retry_after_ms);
        const auto detail = vorlen::desktop::relay::relay_transfer_activity_from_json(
            advanced.bundle_child_details.at(0).toObject().value(QStringLiteral("activity")).toObject());
        EXPECT_EQ(detail.elapsed_ms, step.elapsed_ms);
        EXPECT_EQ(detail.retry_after_ms, -1);
        EXPECT_EQ(impl.state.transfers.at(1).activity.elapsed_ms, 0);
        EXPECT_EQ(impl.state.transfers.at(2).activity.elapsed_ms, 0);
    }
    // A reduction with nothing cloud-backed running stops the 1000 ms timer and restarts the clock.
    impl.cloud_activity_timer.start();
    impl.refresh_relay_state();
    EXPECT_FALSE(impl.cloud_activity_timer.isActive());
    EXPECT_FALSE(impl.cloud_parent_poll_timer.isActive());
    EXPECT_EQ(impl.cloud_activity_advanced_ms, 0);
}

} // namespace agent_cloud_launch_test

namespace agent_cloud_launch_test {

// Before the same cloud transfer can be received again, the earlier download under that id has to
// go. It may go when it was cancelled, its link was freed and nothing of it is still moving. The
// result is either a removal of parent and files together or a refusal that leaves the store as it
// was.
TEST(AgentCloudLaunch, AnEarlierReceiveOfTheSameCloudTransferIsRetiredOnlyWhenCancelledAndSettled)
{
    // The two sentences divide the refusals: this one is for a cancelled download that will settle
    // by itself, the next for a record that is not a cancelled receive, where waiting would not
    // help.
    const QString busy = QStringLiteral("The cancelled Cloud download is still being cleaned up. Try again shortly.");
    const QString listed = QStringLiteral("This Cloud download is already in Transfers.");
    const QJsonObject released{{QStringLiteral("cloud_receive_release_done"), true}};
    const auto with = [](DesktopTransferQueueRecord record, const QJsonObject &extra) {
        QJsonObject payload = json_object_from_compact(record.payload_json);
        for (auto it = extra.begin(); it != extra.end(); ++it)
            payload.insert(it.key(), it.value());
        record.payload_json = compact_json(payload);
        return record;
    };
    struct Case
    {
        const char *name;
        std::optional<DesktopTransferQueueRecord> parent;
        std::vector<DesktopTransferQueueRecord> children;
        bool release_in_flight;
        bool cleanup_in_flight;
        bool busy_transport;
        QString error; // empty: retired
    };
    // Having nothing stored counts as success, since there is nothing in the way. A completed
    // download is refused even with its link freed, so the release flag alone is not enough. In
    // the case without files a transport that is not quiet still refuses, so the parent's own
    // transfer is asked about as well.
    const std::vector<Case> cases{
        {"nothing stored", std::nullopt, {}, false, false, false, {}},
        {"a completed download", with(parent(D::receive, S::completed), released), {}, false, false, false, listed},
        {"a running download", parent(D::receive, S::running), {}, false, false, false, listed},
        {"a cancelled send parent under that id", with(parent(D::send, S::cancelled), released), {}, false, false,
         false, listed},
        {"cancelled, link not yet freed", parent(D::receive, S::cancelled), {}, false, false, false, busy},
        {"cancelled, a release in flight", with(parent(D::receive, S::cancelled), released), {}, true, false, false,
         busy},
        {"cancelled, a clean-up in flight", with(parent(D::receive, S::cancelled), released), {}, false, true, false,
         busy},
        {"cancelled with a running file", with(parent(D::receive, S::cancelled), released),
         {child(D::receive, S::running)}, false, false, false, busy},
        {"cancelled with a file's transport not quiet", with(parent(D::receive, S::cancelled), released),
         {child(D::receive, S::cancelled)}, false, false, true, busy},
        {"cancelled without files, its transfer not quiet", with(parent(D::receive, S::cancelled), released), {},
         false, false, true, busy},
        {"cancelled and settled", with(parent(D::receive, S::cancelled), released), {child(D::receive, S::cancelled)},
         false, false, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vf::relay_test::RelayRuntimeHarness h;
        h.install_client(D::send);
        h.install_client(D::receive);
        auto &impl = h.impl();
        static_cast<vf::relay_test::InertRelayTransport &>(*impl.receive_runtime.transport).quiescent
            = !c.busy_transport;
        const QString queue_id = QStringLiteral("relay:cloud-receive-parent:%1").arg(kParent);
        // Another cancelled receive with its own batch id is stored in all the cases. It would
        // reveal a removal that went by state or direction instead of by family.
        DesktopTransferQueueRecord unrelated = parent(D::receive, S::cancelled);
        unrelated.queue_id = QStringLiteral("relay:cloud-receive-parent:other");
        unrelated.transfer_id = unrelated.batch_id = QStringLiteral("other");
        ASSERT_TRUE(h.store.save_transfer_queue_record(unrelated));
        if (c.parent) {
            DesktopTransferQueueRecord stored = *c.parent;
            // Puts the case's record under the id being retired. For a receive parent this changes
            // nothing; for the send parent it creates the clash that the case is about, since its
            // own id has a different prefix.
            stored.queue_id = queue_id;
            ASSERT_TRUE(h.store.save_transfer_queue_record(stored));
        }
        for (const DesktopTransferQueueRecord &r : c.children)
            ASSERT_TRUE(h.store.save_transfer_queue_record(r));
        // Work in flight is known from sets in the runtime and not from the stored record, so
        // these two cases store a record that looks settled and mark the work here.
        if (c.release_in_flight)
            impl.cloud_releases_in_progress.insert(queue_id);
        if (c.cleanup_in_flight)
            impl.cloud_cleanups_in_progress.insert(queue_id);
        const auto before = h.store.transfer_queue_records();

        QString error;
        EXPECT_EQ(impl.retire_cancelled_cloud_receive(queue_id, &error), c.error.isEmpty());
        EXPECT_EQ(error, c.error);
        const auto after = h.store.transfer_queue_records();
        // The case with nothing stored also succeeds but takes the other branch, as there is no
        // family to remove and the count stays at one.
        if (c.error.isEmpty() && c.parent) {
            // The whole family goes; the other transfer's download stays.
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(after.front().queue_id, unrelated.queue_id);
        } else {
            EXPECT_EQ(after.size(), before.size());
        }
    }
}

} // namespace agent_cloud_launch_test
