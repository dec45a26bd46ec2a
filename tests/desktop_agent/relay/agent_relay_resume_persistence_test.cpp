/*
 * These tests check how a running relay transfer's resume state is made durable: the resume
 * record, the queue row and the secrets in the secure store have to agree after each checkpoint. A
 * test starts a transfer, feeds it transport events up to the running state, reports resume
 * metadata as one more event, then asks the runtime to persist or commit it. Persisting reads what
 * the transfer was last told, so the report has to come first, while a commit is handed the
 * metadata itself. Results are read back from the harness's state store, the runtime's own queue
 * records and the secret store. Where "not written again" must be shown, a test deletes or alters
 * the stored data and looks whether it comes back.
 */
#include "desktop_agent/relay/agent_relay_runtime_harness.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_queue_indexes.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/secure_store/secure_store.h"
#include "support/in_memory_secure_store.h"

#include <gtest/gtest.h>

#include <QUrlQuery>

namespace {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using namespace vorlen::desktop::relay;
using vf::relay_test::RelayRuntimeHarness;
using vorlen::test::InMemorySecureStore;
using Service = AgentRelayRuntimeService;
using Type = RelayTransportEventType;

// A harness with an in-memory secure store that counts its writes.
struct ResumeHarness
{
    // The lambda runs while `h` is being initialised and takes the address of `secrets`, which
    // works because `h` is the last member declared: everything it points to is already built, and
    // is destroyed only after it. Passing false leaves `secure_store` at its default, which the
    // single-file link test uses for a runtime without a secret store.
    explicit ResumeHarness(bool with_secure_store = true)
        : h([this, with_secure_store] {
            Service::Dependencies dependencies;
            if (with_secure_store)
                dependencies.secure_store = &secrets;
            // This callback only records what it was asked to release; the entries stay in
            // `secrets`. A test that needs a secret to be really gone has to remove it from the
            // store itself.
            dependencies.clean_up_secrets = [this](QList<QString> refs, const QString &reason) {
                cleaned += refs;
                cleanup_reasons.append(reason);
            };
            return dependencies;
        }())
    {
        // Counts only writes, which is enough for tests that expect secrets not to be saved twice.
        // The later-checkpoints test installs a hook of its own to count reads as well, so it does
        // not look at `secret_writes`.
        secrets.set_before_operation([this](InMemorySecureStore::Operation operation, const QString &) {
            if (operation == InMemorySecureStore::Operation::write)
                ++secret_writes;
        });
    }

    // A running send over the inert transport, its queue record admitted under `queue_id`.
    std::shared_ptr<RelayTransfer> running_send(const QString &queue_id, bool client_encrypted = true)
    {
        // A client already installed for sending is used again, so a test can start several
        // transfers in one runtime, as the one with a failed and a completed transfer does.
        RelayClient &client = h.impl().send_runtime.client ? *h.impl().send_runtime.client
                                                           : h.install_client(DesktopTransferQueueDirection::send);
        StartRelaySendRequest request;
        request.use_client_encryption = client_encrypted;
        auto transfer = client.start_send(request);
        // The transfer is given its size and encryption flag first, then moved through connecting
        // to started. The two state changes must be accepted, because the tests that follow rely
        // on a transfer that is really running.
        RelayTransportEvent details;
        details.type = Type::details_updated;
        details.bytes_total = 1000;
        details.client_encrypted = client_encrypted;
        transfer->apply_transport_event(details);
        RelayTransportEvent connecting;
        connecting.type = Type::connecting;
        EXPECT_TRUE(transfer->apply_transport_event(connecting));
        RelayTransportEvent started;
        started.type = Type::transfer_started;
        EXPECT_TRUE(transfer->apply_transport_event(started));
        // An empty id skips the queue record, leaving a live transfer that no queue row refers to.
        // Otherwise the row is tied to the transfer by `transfer_id`, which is how a checkpoint
        // made with only the transfer's id can be related to its row.
        if (!queue_id.isEmpty()) {
            DesktopTransferQueueRecord record;
            record.queue_id = queue_id;
            record.product = DesktopTransferQueueProduct::relay;
            record.direction = DesktopTransferQueueDirection::send;
            record.state = DesktopTransferQueueState::running;
            record.transfer_id = transfer->id();
            EXPECT_TRUE(h.impl().upsert_relay_queue_record(record, true, false));
        }
        return transfer;
    }

    // Stores the metadata in the transfer without calling the persistence itself. It is static so
    // that the keyring test, which builds its harness by hand, can use it too. The ASSERT leaves
    // only this function on failure, so the calling test would carry on.
    static void report(const std::shared_ptr<RelayTransfer> &transfer, const RelayResumeMetadata &metadata)
    {
        RelayTransportEvent event;
        event.type = Type::resume_metadata_updated;
        event.resume_metadata = metadata;
        ASSERT_TRUE(transfer->apply_transport_event(event));
    }

    // The order of these members matters: `h` holds a pointer to `secrets` and a callback that
    // appends to the two lists, so it must stay last.
    InMemorySecureStore secrets;
    int secret_writes = 0;
    QList<QString> cleaned;
    QStringList cleanup_reasons;
    RelayRuntimeHarness h;
};

// `server_id` is the id the relay knows the transfer by and becomes part of the record key, the
// secret references and the queue id; it is not the local `transfer->id()` passed to the runtime.
// The defaults describe a complete encrypted checkpoint, so a test changes only the field it is
// about. The link's fragment carries a `k` item on purpose, to show that it is taken out before
// saving.
RelayResumeMetadata metadata(const QString &server_id, qint64 offset = 100)
{
    RelayResumeMetadata m;
    m.transfer_id = server_id;
    m.staked_offset = offset;
    m.relay_session_token = QStringLiteral("session-token-secret");
    m.local_encryption_key = QStringLiteral("local-key-secret");
    m.encryption_profile = QStringLiteral("fixed-v1");
    m.encryption_attempt_id = QStringLiteral("attempt-1");
    m.profile_tag = QStringLiteral("profile-tag");
    m.checkpoint_tag = QStringLiteral("checkpoint-1");
    m.share_url = QUrl(QStringLiteral("https://relay.example/t/abc#k=secretkey&v=2&a=attempt"));
    return m;
}

// Follows one transfer through a first save, an identical save and a save with a new offset. The
// admission id must give way to the resumable one on the first save, and the secrets are written
// just that once.
TEST(AgentRelayResumePersistence, SameMetadataWritesOnceAndAChangedOffsetWritesAgain)
{
    ResumeHarness r;
    auto transfer = r.running_send(QStringLiteral("admission-queue-id"));
    ResumeHarness::report(transfer, metadata(QStringLiteral("srv-1")));
    r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());

    const auto row = r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-1"));
    ASSERT_TRUE(row);
    // The record holds references, not secrets. Each is built from the server id, so `srv-1` gives
    // `vf_relay_session:send:srv-1` for the token, with the direction in it, and
    // `vf_relay_ul_key:srv-1` for the key.
    EXPECT_EQ(row->metadata.relay_session_token_ref, QStringLiteral("vf_relay_session:send:srv-1"));
    EXPECT_EQ(row->local_encryption_key_ref, QStringLiteral("vf_relay_ul_key:srv-1"));
    EXPECT_EQ(r.secrets.value(QStringLiteral("vf_relay_session:send:srv-1")), QStringLiteral("session-token-secret"));
    EXPECT_EQ(r.secrets.value(QStringLiteral("vf_relay_ul_key:srv-1")), QStringLiteral("local-key-secret"));
    // A client-encrypted transfer's link loses only its key.
    const QUrlQuery fragment(row->metadata.share_url.fragment());
    EXPECT_FALSE(fragment.hasQueryItem(QStringLiteral("k")));
    EXPECT_EQ(fragment.queryItemValue(QStringLiteral("v")), QStringLiteral("2"));
    EXPECT_EQ(fragment.queryItemValue(QStringLiteral("a")), QStringLiteral("attempt"));
    // One write for the session token and one for the local key. This count is the baseline for
    // the two checks further down.
    EXPECT_EQ(r.secret_writes, 2);

    // The queue record now carries the resumable id; the admission id is gone everywhere.
    EXPECT_EQ(r.h.service->queue_records().front().queue_id, QStringLiteral("relay:send:srv-1"));
    EXPECT_TRUE(r.h.store.transfer_queue_record(QStringLiteral("relay:send:srv-1")));
    EXPECT_FALSE(r.h.store.transfer_queue_record(QStringLiteral("admission-queue-id")));
    EXPECT_TRUE(r.h.removed.contains(QStringLiteral("admission-queue-id")));

    // The same report again touches neither the file nor the secret store.
    ASSERT_TRUE(r.h.store.remove_relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-1")));
    r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
    EXPECT_FALSE(r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-1")));
    EXPECT_EQ(r.secret_writes, 2);

    ResumeHarness::report(transfer, metadata(QStringLiteral("srv-1"), 200));
    r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
    const auto again = r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->metadata.staked_offset, 200);
    EXPECT_EQ(r.secret_writes, 2); // unchanged secrets are not written again
}

// Shows that the runtime remembers which secrets it has saved, and when it must forget. After the
// first checkpoint the count of store calls stays still; a release, a changed value or a queue
// removal each make it write again.
TEST(AgentRelayResumePersistence, LaterCheckpointsLeaveTheSecretStoreAloneUntilASecretIsReleased)
{
    ResumeHarness r;
    int store_calls = 0;
    // Reads count here as well as writes, since a checkpoint that only read a secret back to
    // compare it would still go to the store every time.
    r.secrets.set_before_operation([&](InMemorySecureStore::Operation operation, const QString &) {
        if (operation == InMemorySecureStore::Operation::read || operation == InMemorySecureStore::Operation::write)
            ++store_calls;
    });
    const QByteArray link_key = relay_single_link_generate_key();
    RelayResumeMetadata m = metadata(QStringLiteral("srv-c"));
    m.single_link_locator = relay_single_link_generate_locator();
    // The metadata carries the key as unpadded URL-safe base64 text, whereas the share link below
    // is built from the raw bytes. Both come from the same `link_key`, so they describe the same
    // link.
    m.single_link_key = QString::fromLatin1(link_key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    m.single_link_transfer_id = QStringLiteral("link-transfer");
    m.relay_http_route = QUrl(QStringLiteral("https://relay.example"));
    m.share_url = relay_single_link_share_url(m.relay_http_route, m.single_link_locator, link_key);
    auto transfer = r.running_send(QStringLiteral("q"));
    // `m` is captured by reference, so any field a later step changes goes out with the next
    // checkpoint. The result is the offset read back from the store, or -1 without a record, so
    // comparing it proves that the checkpoint was really saved.
    const auto checkpoint = [&](qint64 offset) {
        m.staked_offset = offset;
        ResumeHarness::report(transfer, m);
        r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
        const auto row = r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-c"));
        return row ? row->metadata.staked_offset : -1;
    };

    ASSERT_EQ(checkpoint(100), 100);
    const int first = store_calls;
    EXPECT_GE(first, 3); // the session token, the key and the link, each asked once
    // The link's reference is made from the queue id at admission, `q`, and keeps it although the
    // queue row is renamed after the server id. The same reference is therefore still the right
    // one at offset 700.
    const QString link_ref = QStringLiteral("vf_relay_single_link:q");
    ASSERT_TRUE(r.secrets.value(link_ref));
    for (const qint64 offset : {200, 300, 400})
        EXPECT_EQ(checkpoint(offset), offset);
    EXPECT_EQ(store_calls, first);

    // A secret this runtime released is saved again by the next checkpoint.
    QString error;
    // Two steps are needed: the first takes the entry out of the store, the second tells the
    // runtime that it was released. The harness callback removes nothing, and without the second
    // call the runtime would have no reason to save the key again.
    ASSERT_TRUE(r.secrets.remove(QStringLiteral("vf_relay_ul_key:srv-c"), &error));
    r.h.impl().clean_up_secrets({QStringLiteral("vf_relay_ul_key:srv-c")}, QStringLiteral("test"));
    EXPECT_EQ(checkpoint(500), 500);
    EXPECT_EQ(r.secrets.value(QStringLiteral("vf_relay_ul_key:srv-c")), QStringLiteral("local-key-secret"));

    // A changed secret is written at once.
    m.relay_session_token = QStringLiteral("renewed-session-token");
    EXPECT_EQ(checkpoint(600), 600);
    EXPECT_EQ(r.secrets.value(QStringLiteral("vf_relay_session:send:srv-c")), QStringLiteral("renewed-session-token"));

    // A queue control releases secrets through its own job: the store is asked again.
    ASSERT_TRUE(r.secrets.remove(link_ref, &error));
    // The removed row belongs to another transfer, yet the next checkpoint restores the missing
    // link secret. What the runtime remembers is thus dropped on any such removal and not only for
    // the secrets of the row concerned.
    DesktopTransferQueueRecord other;
    other.queue_id = QStringLiteral("relay:send:other");
    r.h.service->apply_persisted_queue_removal(other);
    EXPECT_EQ(checkpoint(700), 700);
    EXPECT_TRUE(r.secrets.value(link_ref));
}

// Uses `updated_at` as the witness for a queue row write: the clock is moved before each
// checkpoint, so a rewritten row would carry the new time.
TEST(AgentRelayResumePersistence, ACheckpointThatChangesNothingInTheQueueRowLeavesItUnwritten)
{
    ResumeHarness r;
    auto transfer = r.running_send(QStringLiteral("admission-q"));
    const auto checkpoint = [&](const RelayResumeMetadata &m) {
        ResumeHarness::report(transfer, m);
        r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
    };
    const auto stored_row = [&] { return r.h.store.transfer_queue_record(QStringLiteral("relay:send:srv-w")); };
    r.h.clock->wall = 1'700'000'000;
    checkpoint(metadata(QStringLiteral("srv-w"), 100));
    ASSERT_TRUE(stored_row());
    EXPECT_EQ(stored_row()->updated_at, 1'700'000'000);

    // Only the offset changes here, from 100 to 200. It belongs to the resume record, which must
    // be saved, while the queue row has nothing new and keeps the time of the first write,
    // 1'700'000'000.
    r.h.clock->wall = 1'700'000'050;
    checkpoint(metadata(QStringLiteral("srv-w"), 200));
    EXPECT_EQ(r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-w"))->metadata.staked_offset, 200);
    EXPECT_EQ(stored_row()->updated_at, 1'700'000'000);
    EXPECT_EQ(r.h.service->queue_records().front().queue_id, QStringLiteral("relay:send:srv-w"));

    // A row the store holds otherwise than the runtime is written again.
    DesktopTransferQueueRecord changed = *stored_row();
    changed.display_name = QStringLiteral("stale");
    ASSERT_TRUE(r.h.store.save_transfer_queue_record(changed));
    r.h.clock->wall = 1'700'000'090;
    checkpoint(metadata(QStringLiteral("srv-w"), 300));
    EXPECT_EQ(stored_row()->updated_at, 1'700'000'090);
    EXPECT_NE(stored_row()->display_name, QStringLiteral("stale"));
}

// The transfer-queue service saves a pause or cancel in its job and the runtime takes it only
// when the job's completion comes back to its thread: a checkpoint in between used to write
// the row back as running, so a pause took hold in memory while the database lost it.
TEST(AgentRelayResumePersistence, CheckpointBetweenAControlsSaveAndItsCompletionKeepsThePauseOrCancel)
{
    struct Case
    {
        const char *name;
        DesktopTransferQueueState state;
        bool user_paused;
        // Whether the row is stored under its resumable id before the control, or moves to
        // it with the checkpoint.
        bool bound_before;
    };
    const Case cases[] = {
        {"pause", DesktopTransferQueueState::paused, true, true},
        {"cancel", DesktopTransferQueueState::cancelled, false, true},
        {"pause before the first checkpoint", DesktopTransferQueueState::paused, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResumeHarness r;
        auto transfer = r.running_send(QStringLiteral("admission-q"));
        const auto checkpoint = [&](qint64 offset) {
            ResumeHarness::report(transfer, metadata(QStringLiteral("srv-p"), offset));
            r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
        };
        if (c.bound_before)
            checkpoint(100);
        // With `bound_before` this is `relay:send:srv-p`. Without it the row is still stored as
        // `admission-q`, and the checkpoint has to carry the pause over while it moves the row to
        // its new id.
        const QString held_id = r.h.service->queue_records().front().queue_id;

        // What the control's job saves, planned from the row the runtime holds.
        std::optional<DesktopTransferQueueRecord> planned = r.h.store.transfer_queue_record(held_id);
        ASSERT_TRUE(planned);
        planned->state = c.state;
        planned->user_paused = c.user_paused;
        if (c.state == DesktopTransferQueueState::cancelled)
            planned->completed_at = r.h.clock->wall;
        // Written straight to the store, past the runtime, as the control's job would do it. The
        // check below makes sure that memory still says running, without which the case would
        // prove nothing.
        ASSERT_TRUE(r.h.store.save_transfer_queue_record(*planned));
        ASSERT_EQ(r.h.service->queue_records().front().state, DesktopTransferQueueState::running);

        checkpoint(200);
        const auto resume = r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-p"));
        ASSERT_TRUE(resume);
        EXPECT_EQ(resume->metadata.staked_offset, 200);
        // The row is looked up under the resumable id in all cases. The user's state, the pause
        // flag and the completion time must come from the control, while `resume_id` comes from
        // the checkpoint: the two are merged rather than one replacing the other. A count of one
        // shows that no row was left behind under the admission id.
        const auto stored = r.h.store.transfer_queue_record(QStringLiteral("relay:send:srv-p"));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->state, c.state);
        EXPECT_EQ(stored->user_paused, c.user_paused);
        EXPECT_EQ(stored->completed_at, planned->completed_at);
        EXPECT_EQ(stored->resume_id, QStringLiteral("srv-p"));
        EXPECT_EQ(r.h.store.transfer_queue_records().size(), 1u);
        // Memory takes the stored word at once rather than waiting for the completion.
        ASSERT_EQ(r.h.service->queue_records().size(), 1u);
        EXPECT_EQ(r.h.service->queue_records().front().state, c.state);
        EXPECT_EQ(r.h.service->queue_records().front().user_paused, c.user_paused);

        // The completion then finds the row as it left it.
        if (c.state == DesktopTransferQueueState::paused && c.bound_before) {
            r.h.service->apply_persisted_queue_update(*planned, Service::QueueControlOperation::pause);
            EXPECT_EQ(transfer->snapshot().state, RelayTransferState::paused);
            EXPECT_EQ(r.h.store.transfer_queue_record(held_id)->state, DesktopTransferQueueState::paused);
            EXPECT_EQ(r.h.service->queue_records().front().state, DesktopTransferQueueState::paused);
        }
    }
}

// A new server id means a new record and new references. The new secrets have to be stored before
// the old record and its secrets are given up; in the other order, a failing secret store would
// leave the transfer with nothing to resume from.
TEST(AgentRelayResumePersistence, RotationWhoseNewSecretFailsKeepsTheOldRowAndSecrets)
{
    ResumeHarness r;
    auto transfer = r.running_send(QStringLiteral("q"));
    ResumeHarness::report(transfer, metadata(QStringLiteral("srv-old")));
    r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
    ASSERT_TRUE(r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-old")));

    // The local key keeps its value, but its reference contains the server id, so it too must be
    // stored under a new name along with the new token.
    RelayResumeMetadata rotated = metadata(QStringLiteral("srv-new"));
    rotated.relay_session_token = QStringLiteral("new-session-token");
    ResumeHarness::report(transfer, rotated);
    r.secrets.fail(InMemorySecureStore::Operation::write, QStringLiteral("locked"), -1);
    r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
    EXPECT_TRUE(r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-old")));
    EXPECT_FALSE(r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-new")));
    EXPECT_TRUE(r.secrets.value(QStringLiteral("vf_relay_session:send:srv-old")));
    // Nothing may be handed over for release while the old record is still the one in use, since
    // it refers to those very secrets. The queue row keeps its old id for the same reason.
    EXPECT_TRUE(r.cleaned.isEmpty());
    EXPECT_EQ(r.h.service->queue_records().front().queue_id, QStringLiteral("relay:send:srv-old"));

    // Once the store takes writes again the rotation completes and retires the old secrets.
    r.secrets.clear_faults();
    // No new report comes before this call. The failed attempt must therefore not have been
    // remembered as saved, or the same metadata would be skipped here as unchanged.
    r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
    EXPECT_FALSE(r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-old")));
    EXPECT_TRUE(r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-new")));
    EXPECT_EQ(r.cleaned, (QList<QString>{QStringLiteral("vf_relay_session:send:srv-old"),
                             QStringLiteral("vf_relay_ul_key:srv-old")}));
    EXPECT_EQ(r.cleanup_reasons, QStringList{QStringLiteral("relay-resume-id-rotation")});
    EXPECT_EQ(r.h.service->queue_records().front().queue_id, QStringLiteral("relay:send:srv-new"));
    EXPECT_TRUE(r.h.removed.contains(QStringLiteral("relay:send:srv-old")));
}

// Goes through the reasons for not saving, and sets the failed transfer against them as the one
// that is saved. The record table is checked to be empty while nothing has been allowed through
// yet.
TEST(AgentRelayResumePersistence, NothingIsWrittenForBlankIdsFinishedTransfersOrCloudOwners)
{
    ResumeHarness r;
    auto transfer = r.running_send(QStringLiteral("q"));
    // An id made only of spaces counts as no id; otherwise a record and secret references would be
    // made under a blank key.
    ResumeHarness::report(transfer, metadata(QStringLiteral("   ")));
    r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
    EXPECT_TRUE(r.h.store.all_relay_resume_records().empty());

    // A cloud-backed record owns the server id: its own persistence keeps it.
    DesktopTransferQueueRecord cloud;
    cloud.queue_id = QStringLiteral("relay:send:cloud");
    cloud.product = DesktopTransferQueueProduct::relay;
    cloud.payload_json = compact_json(QJsonObject{
        {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
        {QStringLiteral("cloud"), QJsonObject{{QStringLiteral("transfer_id"), QStringLiteral("srv-c")}}}});
    ASSERT_TRUE(r.h.impl().upsert_relay_queue_record(cloud, false, false));
    // The live transfer now reports the id that the cloud row names in its payload under
    // `cloud.transfer_id`. That match alone stops the save, although the transfer has a queue row
    // of its own.
    ResumeHarness::report(transfer, metadata(QStringLiteral("srv-c")));
    r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
    EXPECT_TRUE(r.h.store.all_relay_resume_records().empty());

    // A failed transfer is still saved; a completed one is not.
    auto failed = r.running_send(QString());
    ResumeHarness::report(failed, metadata(QStringLiteral("srv-f")));
    RelayTransportEvent failure;
    failure.type = Type::failed;
    failure.error_category = RelayErrorCategory::unsupported;
    ASSERT_TRUE(failed->apply_transport_event(failure));
    ASSERT_EQ(failed->snapshot().state, RelayTransferState::failed);
    r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, failed->id());
    EXPECT_TRUE(r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-f")));
    // ... but a commit for it is refused.
    EXPECT_FALSE(r.h.impl().commit_worker_resume(
        RelayTransferDirection::send, failed->id(), metadata(QStringLiteral("srv-f"), 300)));

    auto done = r.running_send(QString());
    ResumeHarness::report(done, metadata(QStringLiteral("srv-d")));
    RelayTransportEvent completed;
    completed.type = Type::completed;
    ASSERT_TRUE(done->apply_transport_event(completed));
    r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, done->id());
    EXPECT_FALSE(r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-d")));
}

// The link's key cannot be rebuilt from the resume record, so a record without the stored link
// would be of no use. Both ways of lacking the secret, no store and a failing one, must leave no
// record at all; the third harness shows the complete save.
TEST(AgentRelayResumePersistence, SingleFileLinkIsSavedOnlyWithItsSecret)
{
    const QByteArray link_key = relay_single_link_generate_key();
    // Each call generates a new locator and so a different link. The last part keeps its metadata
    // in `m` for that reason, to compare the stored secret with exactly the link that was
    // reported.
    const auto single_link = [&link_key](const QString &server_id) {
        RelayResumeMetadata m = metadata(server_id);
        m.single_link_locator = relay_single_link_generate_locator();
        m.single_link_key = QString::fromLatin1(link_key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        m.single_link_transfer_id = QStringLiteral("link-transfer");
        m.single_link_revision = 7;
        m.relay_http_route = QUrl(QStringLiteral("https://relay.example"));
        m.share_url = relay_single_link_share_url(m.relay_http_route, m.single_link_locator, link_key);
        return m;
    };

    {
        ResumeHarness without_store(false);
        auto transfer = without_store.running_send(QStringLiteral("q"));
        ResumeHarness::report(transfer, single_link(QStringLiteral("srv-s")));
        without_store.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
        EXPECT_TRUE(without_store.h.store.all_relay_resume_records().empty());
    }
    {
        ResumeHarness failing;
        auto transfer = failing.running_send(QStringLiteral("q"));
        ResumeHarness::report(transfer, single_link(QStringLiteral("srv-s")));
        failing.secrets.fail(InMemorySecureStore::Operation::write, QStringLiteral("locked"), 3);
        failing.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
        EXPECT_TRUE(failing.h.store.all_relay_resume_records().empty());
    }

    ResumeHarness r;
    auto transfer = r.running_send(QStringLiteral("q"));
    const RelayResumeMetadata m = single_link(QStringLiteral("srv-s"));
    ResumeHarness::report(transfer, m);
    r.h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
    const auto row = r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-s"));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->metadata.share_url.isEmpty()); // the link with its key lives only in the store
    const auto stored = r.secrets.value(QStringLiteral("vf_relay_single_link:q"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, m.share_url.toString(QUrl::FullyEncoded));
    // The queue row gets the link's transfer id and revision in plain form, but only a reference
    // to the link itself, so reading the payload does not reveal the key.
    const QJsonObject payload = json_object_from_compact(r.h.service->queue_records().front().payload_json);
    EXPECT_EQ(payload.value(QStringLiteral("single_link_secret_ref")).toString(), QStringLiteral("vf_relay_single_link:q"));
    EXPECT_EQ(payload.value(QStringLiteral("single_link_transfer_id")).toString(), QStringLiteral("link-transfer"));
    EXPECT_EQ(payload.value(QStringLiteral("single_link_revision")).toInteger(), 7);
}

TEST(AgentRelayResumePersistence, ShareUrlLosesOnlyItsKeyItem)
{
    struct Case
    {
        const char *in;
        const char *out;
    };
    // In the second case `v=1&k=K&k=L&a=x` becomes `v=1&a=x`: every `k` goes, and the rest keeps
    // its order. A link with no fragment, or with none of these items, must come back unchanged.
    for (const Case &c : {Case{"https://h/t#k=K&v=1", "https://h/t#v=1"},
             Case{"https://h/t#v=1&k=K&k=L&a=x", "https://h/t#v=1&a=x"},
             Case{"https://h/t", "https://h/t"}, Case{"https://h/t#v=1", "https://h/t#v=1"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(relay_share_url_without_encryption_key(QUrl(QString::fromUtf8(c.in))).toString(QUrl::FullyEncoded),
            QString::fromUtf8(c.out));
    }
}

// The return value tells the caller whether it may count on this metadata being saved, so it has
// to be true for a repeat and false whenever the database cannot take it.
TEST(AgentRelayResumeCommit, CommitAnswersWhetherTheMetadataIsSaved)
{
    ResumeHarness r;
    auto transfer = r.running_send(QStringLiteral("q"));
    const RelayResumeMetadata m = metadata(QStringLiteral("srv-1"));
    EXPECT_TRUE(r.h.impl().commit_worker_resume(RelayTransferDirection::send, transfer->id(), m));
    EXPECT_TRUE(r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-1")));
    // Already saved: true again without another write.
    ASSERT_TRUE(r.h.store.remove_relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-1")));
    EXPECT_TRUE(r.h.impl().commit_worker_resume(RelayTransferDirection::send, transfer->id(), m));
    EXPECT_FALSE(r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-1")));

    // A closed database cannot confirm anything.
    r.h.session.state_store_open = false;
    // Offset 500 differs from what was saved, so the earlier save cannot answer for it. The next
    // line asks with the saved metadata, but for receiving, where this send was never saved.
    EXPECT_FALSE(r.h.impl().commit_worker_resume(RelayTransferDirection::send, transfer->id(), metadata(QStringLiteral("srv-1"), 500)));
    EXPECT_FALSE(r.h.impl().commit_worker_resume(RelayTransferDirection::receive, transfer->id(), m));
}

// Starts from metadata that is durable and spoils one field per case, so each false has a single
// cause. A new harness for each case keeps a save remembered in one from answering for another.
TEST(AgentRelayResumeCommit, DurableCheckpointTable)
{
    struct Case
    {
        const char *name;
        void (*change)(RelayResumeMetadata &);
        bool durable;
    };
    const Case cases[] = {
        {"fixed profile with its key saved", [](RelayResumeMetadata &) {}, true},
        {"another profile", [](RelayResumeMetadata &m) { m.encryption_profile = QStringLiteral("stream-v2"); }, false},
        {"empty checkpoint tag", [](RelayResumeMetadata &m) { m.checkpoint_tag.clear(); }, false},
        {"no attempt id", [](RelayResumeMetadata &m) { m.encryption_attempt_id.clear(); }, false},
        {"no local key, so no key reference", [](RelayResumeMetadata &m) { m.local_encryption_key.clear(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResumeHarness r;
        auto transfer = r.running_send(QStringLiteral("q"));
        RelayResumeMetadata m = metadata(QStringLiteral("srv-1"));
        c.change(m);
        ResumeHarness::report(transfer, m);
        // The test itself does not persist between the report and this question, so the answer may
        // not rely on the caller having done so.
        EXPECT_EQ(r.h.impl().relay_send_checkpoint_is_durable(transfer->id()), c.durable);
    }
}

// Each checkpoint of a live transfer read the payload of every queue row to learn whether a
// cloud row owns its server id, so a receive slowed with the length of the user's history.
TEST(AgentRelayResumeCommit, ACheckpointReadsNoPayloadOfTheHistoryAndStillSeesACloudOwner)
{
    const QString server_id = QStringLiteral("srv-live");
    std::optional<std::uint64_t> parses_without_history;
    for (const int history : {0, 3000}) {
        SCOPED_TRACE(history);
        ResumeHarness r;
        std::vector<DesktopTransferQueueRecord> finished;
        for (int i = 0; i < history; ++i) {
            DesktopTransferQueueRecord row;
            row.queue_id = QStringLiteral("relay:receive:old-%1").arg(i);
            row.product = DesktopTransferQueueProduct::relay;
            row.direction = DesktopTransferQueueDirection::receive;
            row.state = DesktopTransferQueueState::completed;
            row.resume_id = QStringLiteral("old-%1").arg(i);
            row.created_at = 1'600'000'000 + i;
            row.completed_at = row.created_at + 60;
            row.payload_json = compact_json(QJsonObject{
                {QStringLiteral("output_path"), QStringLiteral("/home/u/Downloads/file-%1.bin").arg(i)},
                {QStringLiteral("finished_bytes"), 1048576 + i}});
            finished.push_back(row);
        }
        ASSERT_TRUE(r.h.store.save_transfer_queue_records(finished));
        // Held as a start-up restore leaves them, without its row-by-row pass.
        r.h.impl().state.relay_queue_records = finished;
        // The rows were assigned directly, so the lookup indexes still describe the earlier empty
        // list. Without the rebuild the runtime could not find these rows by their ids.
        rebuild_relay_queue_indexes(r.h.impl().state);
        ASSERT_EQ(r.h.service->queue_records().size(), std::size_t(history));

        RelayClient &client = r.h.install_client(DesktopTransferQueueDirection::receive);
        auto transfer = client.start_receive(StartRelayReceiveRequest{});
        for (Type type : {Type::connecting, Type::transfer_started}) {
            RelayTransportEvent event;
            event.type = type;
            ASSERT_TRUE(transfer->apply_transport_event(event));
        }
        DesktopTransferQueueRecord live;
        live.queue_id = QStringLiteral("relay:receive:%1").arg(server_id);
        live.product = DesktopTransferQueueProduct::relay;
        live.direction = DesktopTransferQueueDirection::receive;
        live.state = DesktopTransferQueueState::running;
        live.transfer_id = transfer->id();
        live.resume_id = server_id;
        live.payload_json = compact_json(QJsonObject{{QStringLiteral("output_path"), QStringLiteral("/home/u/Downloads/film.mkv")}});
        ASSERT_TRUE(r.h.impl().upsert_relay_queue_record(live, true, false));

        const auto checkpoint = [&](qint64 offset) {
            return r.h.impl().commit_worker_resume(RelayTransferDirection::receive, transfer->id(), metadata(server_id, offset));
        };
        const auto saved_offset = [&] {
            const auto row = r.h.store.relay_resume_record(RelayTransferDirection::receive, server_id);
            return row ? row->metadata.staked_offset : -1;
        };
        // The first checkpoint, at 8 << 20, which equals 1 << 23, stays outside the count, so that
        // one-time work on the first save does not blur the comparison.
        ASSERT_TRUE(checkpoint(8 << 20));
        constexpr int kCheckpoints = 8;
        const std::uint64_t before = desktop_transfer_queue_payload_parse_count();
        // `i` runs from 2 to 9, so the last offset is 9 << 23, or 75497472, the same as `(1 +
        // kCheckpoints) << 23` in the check below.
        for (int i = 2; i < 2 + kCheckpoints; ++i)
            ASSERT_TRUE(checkpoint(qint64(i) << 23));
        const std::uint64_t parses = desktop_transfer_queue_payload_parse_count() - before;
        EXPECT_EQ(saved_offset(), qint64(1 + kCheckpoints) << 23);
        // The pass without history sets the figure and the pass with 3000 rows has to match it.
        // The upper bound, 8 * 8 = 64 parses, also catches a cost that is high in both passes and
        // would go unnoticed by the comparison.
        if (!parses_without_history)
            parses_without_history = parses;
        EXPECT_EQ(parses, *parses_without_history);
        EXPECT_LE(parses, std::uint64_t(8 * kCheckpoints));

        // A row of the history that comes to name the server id as its cloud transfer stops the
        // next checkpoint; once it names another, checkpoints are saved again.
        if (history == 0)
            continue;
        // Changes a row in the middle of the history through the ordinary upsert, which must keep
        // the lookup of cloud owners current. Checking only the rows' first state would miss an
        // index that is never updated.
        const auto name_cloud_transfer = [&](const QString &id) {
            DesktopTransferQueueRecord row = r.h.service->queue_records()[history / 2];
            row.payload_json = compact_json(QJsonObject{{QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
                {QStringLiteral("cloud"), QJsonObject{{QStringLiteral("transfer_id"), id}}}});
            ASSERT_TRUE(r.h.impl().upsert_relay_queue_record(row, false, false));
        };
        name_cloud_transfer(server_id);
        // The refused checkpoint must also leave the record alone, so the saved offset is still 9
        // << 23. After the row names another id, 21 << 23 goes through, which shows that the old
        // owner was forgotten too.
        EXPECT_FALSE(checkpoint(qint64(20) << 23));
        EXPECT_EQ(saved_offset(), qint64(1 + kCheckpoints) << 23);
        name_cloud_transfer(QStringLiteral("srv-another"));
        EXPECT_TRUE(checkpoint(qint64(21) << 23));
        EXPECT_EQ(saved_offset(), qint64(21) << 23);
    }
}

// A transfer registered as a bundle child is answered for by its bundle row. A standalone send
// record under the child's id must not be taken as proof in its place.
TEST(AgentRelayResumeCommit, BundleChildWithAStandaloneSendRowIsNotDurable)
{
    ResumeHarness r;
    auto transfer = r.running_send(QString());
    const RelayResumeMetadata m = metadata(QStringLiteral("srv-child"));
    ResumeHarness::report(transfer, m);
    // Ties the transfer to a bundle queue id and a child id. No queue row with that bundle id is
    // added in this test, neither before the first question nor after it.
    r.h.impl().bundle_child_runtimes.insert(transfer->id(), {QStringLiteral("relay:send:bundle"), QStringLiteral("child-1")});
    // No bundle row at all: nothing to answer from.
    EXPECT_FALSE(r.h.impl().bundle_child_resume_checkpoint_is_durable(transfer->id(), m));

    DesktopRelayResumeRecord stray;
    stray.direction = RelayTransferDirection::send;
    stray.metadata = m;
    stray.metadata.transfer_id = QStringLiteral("child-1");
    ASSERT_TRUE(r.h.store.save_relay_resume_record(stray));
    EXPECT_FALSE(r.h.impl().bundle_child_resume_checkpoint_is_durable(transfer->id(), m));
    // The general question has to agree with the one for bundle children. The metadata has the
    // same fields as the durable case in the table above, so they are not what makes the answer
    // false.
    EXPECT_FALSE(r.h.impl().relay_send_checkpoint_is_durable(transfer->id()));
}

} // namespace

namespace {

// The same save on the platform store (ctest runs this executable inside a throw-away keyring).
TEST(AgentRelayResumePersistence, SecretsReachTheSecretServiceOnce)
{
    // Declared before the harness, which is given only a raw pointer to it; the store must outlive
    // the runtime that uses it.
    const auto secrets = make_platform_secure_store(
        desktop_secure_store_service_name(QStringLiteral("relay-resume-test")), 5000);
    ASSERT_TRUE(secrets);
    Service::Dependencies dependencies;
    dependencies.secure_store = secrets.get();
    RelayRuntimeHarness h(std::move(dependencies));
    RelayClient &client = h.install_client(DesktopTransferQueueDirection::send);
    StartRelaySendRequest request;
    auto transfer = client.start_send(request);
    for (Type type : {Type::connecting, Type::transfer_started}) {
        RelayTransportEvent event;
        event.type = type;
        ASSERT_TRUE(transfer->apply_transport_event(event));
    }
    RelayTransportEvent details;
    details.type = Type::details_updated;
    details.client_encrypted = true;
    details.bytes_total = 1000;
    ASSERT_TRUE(transfer->apply_transport_event(details));
    ResumeHarness::report(transfer, metadata(QStringLiteral("srv-keyring")));

    h.impl().persist_relay_resume_state(RelayTransferDirection::send, transfer->id());
    const auto row = h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-keyring"));
    ASSERT_TRUE(row);
    QString error;
    // Reads through the reference found in the record rather than a name spelled out here, so it
    // also proves that the reference leads to the secret in the real store.
    EXPECT_EQ(secrets->read_text(row->metadata.relay_session_token_ref, &error),
        std::optional<QString>(QStringLiteral("session-token-secret")))
        << error.toStdString();
    EXPECT_EQ(secrets->read_text(row->local_encryption_key_ref, &error),
        std::optional<QString>(QStringLiteral("local-key-secret")));
    // An unchanged secret is not written again: the stored value stays what it was.
    EXPECT_TRUE(vorlen::desktop_agent::persist_relay_resume_secret(
        *secrets, row->local_encryption_key_ref, QStringLiteral("local-key-secret"), &error));
    // The test takes out both entries it made, and the removal succeeding shows that they were
    // still there after the repeated save.
    EXPECT_TRUE(secrets->remove(row->metadata.relay_session_token_ref, &error));
    EXPECT_TRUE(secrets->remove(row->local_encryption_key_ref, &error));
}

} // namespace
