// Whole cloud receives against the devservice over real sockets: a file sent and sealed, then
// received through its link into a real folder, checked byte for byte and chain for chain.

#include "native_relay/cloud/cloud_relay_transport.h"
#include "crypto_hash/sha512_lanes.h"
#include "native_relay/cloud/cloud_receive_state.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"
#include "native_relay/cloud/cloud_transfer_resource_budget.h"

#include "cloud_test_vectors.h"
#include "support/cloud_transport_harness.h"
#include "support/qt_gtest_printers.h"
#include "support/transfer_host_memory_samples.h"
#include "support/tree_digests.h"

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <map>
#include <numeric>
#include <tuple>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace vorlen::native {
namespace cloud_receive_test {

using desktop::relay::RelayTransferState;
using test::CloudScriptedPeer;
using test::CloudTransportHarness;
using test::CloudTransportSend;

// Typed as qint64 so that products such as 100 * MiB stay 64-bit. With one frame per segment a
// segment holds 1 MiB of file data, so 3 * MiB + 5 makes four segments, the last of five bytes,
// and 4 * MiB + 9 makes five. The counts expected throughout the tests rest on this.
constexpr qint64 MiB = 1048576;

// Aggregate, so the many braced cases may leave out the trailing background flag and get an
// ordinary send.
struct ReceiveCase
{
    // Zero is a valid size and gives a file of no segments, which the checks on GETs, grants and
    // inventory pages treat apart.
    qint64 size;
    int frames_per_segment;
    // Handed to the service as the order in which its inventory lists the segments. The value
    // "seeded" also needs a seed in the request, which the test adds.
    const char *order; // null: as committed
    bool background = false; // sent in the staged mode
};

// GoogleTest finds this by argument-dependent lookup and uses it when it names a case in its
// output. The null check on the order is needed because a null C string must not be streamed.
void PrintTo(const ReceiveCase &c, std::ostream *out)
{
    *out << c.size << " bytes, " << c.frames_per_segment << " frames"
         << (c.order ? ", listed " : "") << (c.order ? c.order : "")
         << (c.background ? ", staged" : "");
}

// The bytes of the fixed vectors' files.
QByteArray vector_plaintext(qint64 size)
{
    // The buffer may start uninitialised because the loop writes every byte. data() is taken once,
    // outside the loop, so that the implicitly shared array is not checked for detaching at each
    // of up to millions of bytes.
    QByteArray bytes(size, Qt::Uninitialized);
    char *const bytes_out = bytes.data();
    // Offsets 0, 1 and 2 give 7, 138 and 18. The pattern repeats every 251 bytes, which does not
    // divide 1 MiB: the second MiB starts at offset 1048576, which is 149 modulo 251, and so with
    // the value 199. Segments swapped or written at the wrong place therefore change the bytes.
    for (qint64 o = 0; o < size; ++o)
        bytes_out[o] = char((o * 131 + 7) % 251);
    return bytes;
}

// A receiving side as the runtime binds it: checkpoints saved and published in order.
struct Recipient
{
    // Guards the saved and published lists and the save errors. The transport's callbacks take it,
    // and the tests take it to look at the lists while a receive is still running.
    std::mutex mutex;
    // Holds only what the store accepted, in order. The last entry is also what the next save
    // names as the checkpoint it replaces, so a refused save must not be added.
    std::vector<CloudCheckpoint> saved;
    // The last entry is where a restore starts. A test can replace the list to choose that point,
    // as the kill test does with the checkpoint its child left.
    std::vector<CloudCheckpoint> published;
    // The lookup callback returns a copy of this, so clocks, budgets, schedulers and recorders
    // have to be set before the transport is started. Its checkpoint must be present: the first
    // save dereferences it.
    CloudTransferContext context;
    // Also the key of both lookups. They compare this pointer, so a test that makes a new transfer
    // has to store it here before it starts or restores the receive.
    std::shared_ptr<desktop::relay::RelayTransfer> transfer;
    QString output;
    // Not owned. It points into the fixture's harness, or to a local store in the kill tests'
    // child, and has to be set before anything is saved.
    CloudCheckpointStore *store = nullptr;
    std::vector<QString> save_errors;
    // Kept without a checkpoint binding. Each save works on a copy and binds that, so one save's
    // binding is not carried into the next.
    CloudCheckpointSecret secret;
    // While this is off the transfer is not told that it may be resumed. A test that expects
    // resume_eligible after a failure has to turn it on first, and resetting the recipient does
    // not turn it off again.
    bool publish_resume = false;
    // Runs with the mutex held, after the checkpoint was added to the published list. It must not
    // lock the mutex itself, which is not recursive.
    std::function<void(const CloudCheckpoint &)> on_publish;

    // The four callbacks given here look up the context, look up the checkpoint to restore from,
    // save a checkpoint and publish one. All of them capture this object, so it has to outlive the
    // transport. The mutex also makes the struct impossible to copy or move, which is why the
    // two-receiver test copies it field by field.
    std::unique_ptr<CloudRelayTransport> transport()
    {
        return std::make_unique<CloudRelayTransport>(
            [this](const std::shared_ptr<desktop::relay::RelayTransfer> &t,
                   desktop::relay::RelayTransferDirection) -> std::optional<CloudTransferContext> {
                // A transport still holding an earlier transfer gets nothing, so it cannot pick up
                // the context made for the one that replaced it.
                if (t != transfer)
                    return std::nullopt;
                return context;
            },
            [this](const std::shared_ptr<desktop::relay::RelayTransfer> &t,
                   desktop::relay::RelayTransferDirection,
                   const desktop::relay::RelayResumeMetadata &) -> std::optional<CloudCheckpoint> {
                if (t != transfer)
                    return std::nullopt;
                std::lock_guard guard(mutex);
                // Before anything was published the context's own checkpoint stands in, so a
                // restore at that stage starts from the beginning. The resume metadata passed in
                // is ignored.
                return published.empty() ? context.checkpoint : published.back();
            },
            [this](const CloudCheckpoint &checkpoint) {
                // The checkpoint store binds the secret to each new checkpoint, as the runtime's.
                CloudCheckpointSecret bound = secret;
                // The binding is computed from the checkpoint being saved, so it has to be made
                // anew whenever the checkpoint changes.
                bound.public_checkpoint_binding = cloud_checkpoint_binding(checkpoint);
                QString error;
                // Held across the whole save, so the entry read as the current one is still the
                // last when the new checkpoint is appended.
                std::lock_guard guard(mutex);
                // The first save replaces the checkpoint the context was prepared with, later ones
                // the last accepted. The store is given this as the checkpoint it is expected to
                // hold.
                const CloudCheckpoint held = saved.empty() ? *context.checkpoint : saved.back();
                // The callback inside the store's save only agrees. Publishing is recorded by the
                // transport's own publish callback below, which keeps the two lists separate.
                const bool ok = store->save(checkpoint, bound,
                                            [](const CloudCheckpoint &, QString *) { return true; },
                                            &error, &held);
                // The error text is kept because the callback can only answer yes or no; the
                // placement test prints the first one when a receive does not end well.
                if (ok)
                    saved.push_back(checkpoint);
                else
                    save_errors.push_back(error);
                return ok;
            },
            [this](const CloudCheckpoint &checkpoint) {
                std::lock_guard guard(mutex);
                published.push_back(checkpoint);
                // Called before the callback returns to the transport, so what the hook writes is
                // out before the receive goes on from this checkpoint. The kill tests' child
                // depends on that order.
                if (on_publish)
                    on_publish(checkpoint);
                if (publish_resume) {
                    // As the runtime publishes it: the transfer may be resumed from here.
                    desktop::relay::RelayTransportEvent update;
                    update.type = desktop::relay::RelayTransportEventType::resume_metadata_updated;
                    desktop::relay::RelayResumeMetadata metadata;
                    metadata.transfer_id = context.transfer_id;
                    metadata.staked_offset = 0;
                    metadata.resume_eligible = true;
                    // Taken from the checkpoint and not from the request, so the transfer names
                    // the same partial file that a restore would prove.
                    metadata.partial_path = checkpoint.partial_path;
                    update.resume_metadata = metadata;
                    (void)transfer->apply_transport_event(update);
                }
                return true;
            });
    }
};

// The usual order is send_and_seal, prepare_recipient, then a transport made by the recipient and
// either run or a wait of the test's own. Each step leaves its result in the members for the next:
// the sent file in send, the chain to compare with in sender_chain, the request and context for
// the receive. Sending again replaces the earlier send, so counts read through it start again from
// zero.
class CloudReceiveBase : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so the tests need not check the
    // harness themselves.
    void SetUp() override { ASSERT_TRUE(harness.ready()); }

    // Sends and seals a file of `size`; false when any step fails.
    bool send_and_seal(const ReceiveCase &c)
    {
        QString error;
        // The earlier send is replaced even when this one fails, so no test can go on with a stale
        // transfer by mistake.
        send = harness.make_send(c.size, c.frames_per_segment, c.background, &error);
        // The helpers that return a value pair an EXPECT with a plain return, because GoogleTest's
        // ASSERT macros return nothing and compile only in void functions. The caller asserts the
        // result.
        EXPECT_TRUE(send) << error.toStdString();
        if (!send)
            return false;
        staging = std::make_unique<test::CloudStagingRecords>();
        // Bound before the transport is made from this send, so that the staging records are in
        // the context the transport is given.
        if (c.background)
            staging->bind(send->context);
        auto transport = harness.make_transport(*send);
        desktop::relay::StartRelaySendRequest request;
        request.files = {send->file};
        transport->start_send(send->transfer, request);
        const QString id = send->transfer->id();
        // Waits on the job and not only on the transfer's state, because a staged send stays in
        // its finalizing phase and reaches no completed state here. The long limit is for the
        // files of 100 MiB.
        EXPECT_TRUE(vf::test_support::wait_until(
            [&] {
                const auto &job = transport->current_job();
                return job && job->stopped && transport->is_quiescent(id);
            },
            240000));
        if (c.background) {
            // Every byte is with the service; what it commits is listed as it goes.
            EXPECT_TRUE(send->transfer->snapshot().finalizing);
            EXPECT_NE(send->transfer->snapshot().state, RelayTransferState::failed)
                << send->transfer->snapshot().safe_error_message.toStdString();
        } else {
            EXPECT_EQ(send->transfer->snapshot().state, RelayTransferState::completed);
        }
        // What the harness recorded during the send. Two cases below replace it, since the seal
        // needs at least one checkpoint to restore the sender from.
        auto saved = harness.saved_checkpoints();
        if (c.background) {
            // A staged send's checkpoint never moves: the one admission made is saved once.
            const CloudCheckpoint &made = *send->context.checkpoint;
            // Built by hand from the checkpoint's own identity fields together with the link and
            // job key of the admission, so that the secret and the checkpoint name the same
            // transfer, file and owner.
            CloudCheckpointSecret secret;
            secret.version = made.checkpoint_version;
            secret.transfer_id = made.transfer_id;
            secret.file_id = made.file_id;
            secret.owner_identity = made.owner_identity;
            secret.link = send->admission.locator;
            secret.job_key = send->admission.job_key;
            std::optional<CloudCheckpoint> published;
            // The checkpoint is taken from the store's callback rather than from the one passed
            // in, so the seal uses what the store kept. If the save does not get as far as the
            // callback, the optional stays empty and the send counts as failed.
            EXPECT_TRUE(harness.checkpoint_store.save(
                made, secret,
                [&](const CloudCheckpoint &kept, QString *) {
                    published = kept;
                    return true;
                },
                &error))
                << error.toStdString();
            if (!published)
                return false;
            saved = {*published};
        } else if (saved.empty() && transport->current_job()->checkpoint) {
            // The send recorded no save of its own, so the job's last checkpoint is put through
            // the same progress callback by hand and the list is read again.
            EXPECT_TRUE(harness.checkpoint_progress(*send)(*transport->current_job()->checkpoint));
            saved = harness.saved_checkpoints();
        }
        if (saved.empty())
            return false;
        // The last checkpoint covers the whole file in an ordinary send, so its chain is the one
        // the receiver has to arrive at.
        sender_chain = saved.back().commitment_chain;
        std::vector<CloudUploadStagingProgress> staged;
        if (c.background) {
            // The progress records are guarded by their own mutex. Only the last is needed: it
            // stands for the whole file, as the one checkpoint of a staged send does not move and
            // its chain says nothing about the end.
            std::lock_guard guard(staging->mutex);
            EXPECT_FALSE(staging->progress.empty());
            if (staging->progress.empty())
                return false;
            staged.push_back(staging->progress.back());
            sender_chain = staged.back().commitment_chain;
        }
        // A copy, brought up to date with the stream limit, admission mode and edge origin the
        // coordinator holds now. The admission in send stays as it was made, which the later
        // lookups of link, key and file use.
        CloudSenderAdmission admitted = send->admission;
        const auto policy = harness.coordinator->sender_concurrency_policy(admitted.transfer_id);
        EXPECT_TRUE(policy);
        if (!policy)
            return false;
        admitted.max_concurrent_relay_streams = policy->max_concurrent_relay_streams;
        admitted.relay_admission_mode = policy->relay_admission_mode;
        admitted.edge_origin = harness.coordinator->sender_edge_origin(admitted.transfer_id);
        EXPECT_TRUE(harness.coordinator->restore_sender(admitted, harness.cookie, {saved.back()}, &error))
            << error.toStdString();
        // The two kinds of send take their proof from different places: an ordinary seal from the
        // checkpoint just restored, a staged one from the staging progress passed in. The sender
        // has to be restored before either body can be prepared.
        const auto body = c.background
            ? harness.coordinator->prepare_staged_seal_body(admitted.transfer_id, harness.cookie,
                                                            QList<CloudUploadStagingProgress>(staged.begin(), staged.end()),
                                                            std::nullopt, &error)
            : harness.coordinator->prepare_seal_body(admitted.transfer_id, harness.cookie,
                                                     std::nullopt, &error);
        EXPECT_TRUE(body) << error.toStdString();
        if (!body)
            return false;
        const bool sealed = harness.coordinator->send_seal_body(admitted.transfer_id, harness.cookie,
                                                                *body, &error);
        EXPECT_TRUE(sealed) << error.toStdString();
        if (sealed && c.background) {
            // The service commits what it holds in steps of its own; the transfer's final
            // inventory exists once every segment is committed after the seal.
            EXPECT_TRUE(vf::test_support::wait_until(
                [&] {
                    return harness.host.service()
                        .cloud_transfer(admitted.transfer_id)
                        .value(QStringLiteral("seal"))
                        .toObject()
                        .value(QStringLiteral("complete"))
                        .toBool();
                },
                60000));
        }
        return sealed;
    }

    // The recipient's context for the sent file, as the runtime completes it.
    bool prepare_recipient()
    {
        QString error;
        // The download page's address on this harness's own service, which the link is previewed
        // against.
        const QUrl expected = harness.api.resolved(QUrl(QStringLiteral("/dl")));
        preview = harness.coordinator->preview_recipient(send->peer.link, expected, {}, &error, nullptr);
        EXPECT_TRUE(preview) << error.toStdString();
        if (!preview)
            return false;
        // Each call makes a new folder name, received-1, then received-2, so a second receive in
        // the same test does not meet the output or partial file of the first.
        const QDir folder(harness.folder.filePath(QStringLiteral("received-%1").arg(++folders)));
        recipient.output = cloud_checkpoint_canonical_path(folder.filePath(QStringLiteral("file.bin")));
        // In the same folder as the output, with a leading dot. A listing that looks for leftovers
        // therefore has to ask for hidden files as well.
        const QString partial = cloud_checkpoint_canonical_path(folder.filePath(QStringLiteral(".file.bin.part")));
        const auto context = harness.coordinator->begin_recipient(
            *preview, send->admission.files.at(0).file_id, partial, recipient.output, &error);
        EXPECT_TRUE(context) << error.toStdString();
        if (!context)
            return false;
        // Replaces the whole context, including any budget, clock, scheduler or governor set for
        // an earlier receive. Tests therefore set those after this call and set them again for
        // each case. The two publish settings lie outside the context and survive.
        recipient.context = *context;
        // The harness's shared governor, so its counts cover this receive. A test that needs
        // memory to look different puts its own governor here afterwards.
        recipient.context.resources = harness.resources;
        // The runtime saves the first checkpoint with its secret before the transfer starts.
        recipient.store = &harness.checkpoint_store;
        // Everything in the secret but the binding is fixed for the life of this receive, so it is
        // filled once and copied for each save.
        recipient.secret.transfer_id = recipient.context.transfer_id;
        recipient.secret.file_id = recipient.context.file_id;
        recipient.secret.owner_identity = recipient.context.checkpoint->owner_identity;
        recipient.secret.link = send->admission.locator;
        recipient.secret.receiving_session_bearer = recipient.context.receive_session_token;
        recipient.secret.job_key = recipient.context.job_key;
        {
            CloudCheckpointSecret bound = recipient.secret;
            // This save goes to the store directly and not through the recipient's callback, so it
            // does not appear in the saved list. That list therefore holds only what the transport
            // itself saved.
            bound.public_checkpoint_binding = cloud_checkpoint_binding(*recipient.context.checkpoint);
            EXPECT_TRUE(harness.checkpoint_store.save(*recipient.context.checkpoint, bound,
                                                      [](const CloudCheckpoint &, QString *) { return true; },
                                                      &error))
                << error.toStdString();
        }
        // Remembers the checkpoint with the new destination and stores a clean-up record for it.
        // It reads the recipient's checkpoint when it is called, not when it is made, so it fits
        // only the receive the fixture currently holds; the two-receiver test has to replace it
        // for its first leg.
        recipient.context.destination_recorder = [this](const CloudCheckpoint &created, QString *error) {
            recorded = created;
            return cloud_save_cleanup_destination(harness.store, *recipient.context.checkpoint,
                                                  created, error);
        };
        desktop::relay::StartRelayReceiveRequest request;
        request.output_path = recipient.output;
        request.partial_path = partial;
        recipient.transfer = std::make_shared<desktop::relay::RelayTransfer>(
            QStringLiteral("receive-1"), request, desktop::relay::RelayRetryPolicy{}, harness.clock);
        // Moves the transfer into its preparing state before any transport is handed it, as is
        // done for every transfer made in these tests.
        recipient.transfer->begin_preparing();
        receive_request = request;
        return true;
    }

    // Starts (or restores, from the last published checkpoint) a receive and waits for its end.
    desktop::relay::RelayTransferSnapshot run(CloudRelayTransport &transport, bool restore = false)
    {
        if (restore) {
            // A restore is given a transfer of its own, stored in the recipient before the
            // transport is called, since the lookups answer only for that pointer. The counter
            // starts at 1, so the first restore is named receive-2 and does not share an id with
            // the receive-1 made while preparing.
            recipient.transfer = std::make_shared<desktop::relay::RelayTransfer>(
                QStringLiteral("receive-%1").arg(++runs), receive_request,
                desktop::relay::RelayRetryPolicy{}, harness.clock);
            recipient.transfer->begin_preparing();
            // The metadata can be empty because the recipient's lookup ignores it and answers with
            // the last published checkpoint.
            transport.restore_receive(recipient.transfer, receive_request, desktop::relay::RelayResumeMetadata{});
        } else {
            transport.start_receive(recipient.transfer, receive_request);
        }
        // Read only now, because a restore has just replaced the transfer and with it the id.
        const QString id = recipient.transfer->id();
        EXPECT_TRUE(vf::test_support::wait_until(
            [&] {
                const auto &job = transport.current_job();
                // A terminal state alone is not enough: the transport must have settled too before
                // the caller opens, compares or changes the files. No job at all also counts as
                // settled.
                return harness.terminal(recipient.transfer) && (!job || transport.is_quiescent(id));
            },
            120000));
        // Returned even if the wait ran out, which only records a failure. Callers have to check
        // the state before they rely on the rest.
        return recipient.transfer->snapshot();
    }

    // Acts on the transfer of the current send. Once send has been moved away or replaced, dev_for
    // has to be used with the id.
    int dev(const char *route, QJsonObject body) { return dev_for(send->admission.transfer_id, route, body); }

    // Posts to the service's control routes, which hold, release, damage or fault a transfer, and
    // returns the HTTP status for the caller to compare with 200.
    int dev_for(const QString &transfer_id, const char *route, QJsonObject body)
    {
        body.insert("transfer_id", transfer_id);
        return CloudScriptedPeer().call(harness.api, "POST", QStringLiteral("/__dev/cloud/%1").arg(QLatin1String(route)), {}, body).status;
    }

    // Counts over the whole life of the current send, across every receive of it. A test with
    // several receives notes the number first and compares the difference. The cast is there
    // because this method is const while the harness's request log is read through a non-const
    // reference.
    int gets() const
    {
        int count = 0;
        for (const QJsonValue &value : const_cast<CloudTransportHarness &>(harness).requests(*send))
            count += value.toObject().value(QStringLiteral("route")).toString() == QLatin1String("object_get") ? 1 : 0;
        return count;
    }

    // The path in the request of the current receive. A restore uses the same request again, so
    // this stays valid from one transport to the next.
    QString partial_path() const { return receive_request.partial_path; }

    // Forgets the checkpoints of the receive before. Left in place, its last saved checkpoint
    // would be named as the one replaced by the next receive's first save, and its last published
    // one would be used for a restore. The context, the transfer and the publish settings are not
    // touched.
    void reset_recipient()
    {
        std::lock_guard guard(recipient.mutex);
        recipient.saved.clear();
        recipient.published.clear();
        recipient.save_errors.clear();
        recorded.reset();
    }

    // The service's final inventory, verified against the last saved checkpoint, then the
    // saved confirmation, as the runtime sends them once the file is placed.
    void confirm_saved()
    {
        QString error;
        std::vector<CloudCheckpoint> saved;
        {
            // Copied under the lock, so the calls to the service below do not hold up a callback
            // that needs the mutex.
            std::lock_guard guard(recipient.mutex);
            saved = recipient.saved;
        }
        ASSERT_FALSE(saved.empty());
        const QString token = recipient.context.receive_session_token;
        // The order matters: the session is restored from the last saved checkpoint, the file is
        // marked as placed, and only then is the inventory prepared and sent.
        ASSERT_TRUE(harness.coordinator->restore_recipient_session(*preview, token, {saved.back()}, &error))
            << error.toStdString();
        ASSERT_TRUE(harness.coordinator->mark_sink_placed(*preview, recipient.context.file_id, saved.back(), &error))
            << error.toStdString();
        const auto inventory = harness.coordinator->prepare_saved_inventory(*preview, token, std::nullopt, &error);
        ASSERT_TRUE(inventory) << error.toStdString();
        ASSERT_TRUE(harness.coordinator->send_saved_inventory(*preview, token, *inventory, &error))
            << error.toStdString();
        // Read from the service's own record, so the test sees that the confirmation arrived and
        // not merely that it was sent.
        const QJsonObject dump = harness.host.service().cloud_transfer(send->admission.transfer_id);
        EXPECT_EQ(dump.value(QStringLiteral("delivery")).toString(), QStringLiteral("saved"));
    }

    // A receive of a four-segment file left after its first two segments are checkpointed;
    // the transport that made it is gone, its partial file is kept.
    void receive_two_of_four()
    {
        ASSERT_TRUE(send_and_seal({3 * MiB + 5, 1, nullptr}));
        // Set before the receive starts, so the third segment cannot slip through. The receive
        // then comes to rest at exactly two committed segments.
        ASSERT_EQ(dev("hold", {{"direction", "download"}, {"after_segments", 2}}), 200);
        ASSERT_TRUE(prepare_recipient());
        {
            // The inner scope ends this transport without a pause or a cancel, and the hold is
            // lifted only afterwards. Released earlier, the first transport could fetch the
            // remaining segments and leave a restore nothing to do.
            auto first = recipient.transport();
            first->start_receive(recipient.transfer, receive_request);
            ASSERT_TRUE(vf::test_support::wait_until(
                [&] {
                    std::lock_guard guard(recipient.mutex);
                    return !recipient.published.empty()
                        && recipient.published.back().next_committed_segment == 2;
                },
                20000));
        }
        ASSERT_EQ(dev("release", {}), 200);
    }

    // Counts page requests over the whole life of the send. As a page lists at most 64 segments,
    // 101 segments need at least (101 + 63) / 64 = 2 of them.
    int inventory_requests() const
    {
        int count = 0;
        for (const QJsonValue &value : const_cast<CloudTransportHarness &>(harness).requests(*send))
            count += value.toObject().value(QStringLiteral("route")).toString() == QLatin1String("inventory") ? 1 : 0;
        return count;
    }

    // Raised by each prepared recipient. It names the receive folders and, in the kill test, the
    // file the child writes its checkpoints to.
    int folders = 0;

    // Declared before the harness, and so destroyed after it. The members below the harness go
    // first, among them the recipient, which points to the harness's checkpoint store.
    std::unique_ptr<test::CloudStagingRecords> staging;
    CloudTransportHarness harness;
    int runs = 1;
    std::optional<CloudTransportSend> send;
    // The commitment chain after the sender's last segment. A receiver that verified every segment
    // in file order ends with the same value, whatever order they were listed or fetched in.
    QString sender_chain;
    std::optional<CloudRecipientPreview> preview;
    Recipient recipient;
    // Set by the destination recorder when the partial file is made; empty means that no
    // destination was recorded since the last reset.
    std::optional<CloudCheckpoint> recorded;
    desktop::relay::StartRelayReceiveRequest receive_request;
};

class CloudReceive : public CloudReceiveBase, public ::testing::WithParamInterface<ReceiveCase>
{
};

TEST_P(CloudReceive, PlacesTheFileWithTheSendersChainAndOneGetPerSegment)
{
    // The wait is written out here instead of using run, because the peaks of reserved memory and
    // of the window can only be seen while the receive is going on.
    const ReceiveCase c = GetParam();
    ASSERT_TRUE(send_and_seal(c));
    if (c.order != nullptr) {
        QJsonObject body{{"transfer_id", send->admission.transfer_id}, {"order", c.order}};
        // Compared by content through the view; comparing the two pointers would depend on how the
        // compiler stores its literals.
        if (QByteArrayView(c.order) == "seeded")
            body.insert("seed", 11);
        ASSERT_EQ(CloudScriptedPeer().call(harness.api, "POST", "/__dev/cloud/inventory-order", {}, body).status, 200);
    }
    ASSERT_TRUE(prepare_recipient());

    auto transport = recipient.transport();
    transport->start_receive(recipient.transfer, receive_request);
    const QString id = recipient.transfer->id();
    std::uint64_t most_reserved = 0;
    std::size_t most_window = 0;
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            // These peaks are what the polling happens to see, so the real ones may be higher. The
            // upper limits checked later can miss a short excess but cannot fail on a receive that
            // kept to them.
            most_reserved = std::max(most_reserved, harness.resources->snapshot().managed_reserved_bytes);
            const auto &job = transport->current_job();
            if (job && job->rx)
                most_window = std::max(most_window, job->rx->downloads.size());
            return harness.terminal(recipient.transfer) && (!job || transport->is_quiescent(id));
        },
        120000))
        << "state " << int(recipient.transfer->snapshot().state) << " stage "
        << (transport->current_job() && transport->current_job()->rx ? int(transport->current_job()->rx->stage) : -1)
        << " " << recipient.transfer->snapshot().safe_error_message.toStdString() << " "
        << (recipient.save_errors.empty() ? std::string() : recipient.save_errors.front().toStdString());
    const auto snapshot = recipient.transfer->snapshot();
    ASSERT_EQ(snapshot.state, RelayTransferState::completed) << snapshot.safe_error_message.toStdString();

    QFile placed(recipient.output);
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    const QByteArray received = placed.readAll();
    // Digests are compared instead of the arrays because a failed EXPECT_EQ prints both sides,
    // here up to 100 MiB each.
    EXPECT_EQ(vf::test_support::sha256_of(received),
              vf::test_support::sha256_of(send->bytes));
    EXPECT_EQ(received.size(), c.size);
    // One file means the output alone. Hidden files are included since the partial's name starts
    // with a dot.
    EXPECT_EQ(QDir(QFileInfo(recipient.output).path()).entryList(QDir::Files | QDir::Hidden).size(), 1)
        << "no partial file is left";

    // The identity was recorded before the file held a byte, and bound by the first save.
    ASSERT_TRUE(recorded);
    std::vector<CloudCheckpoint> saved;
    {
        std::lock_guard guard(recipient.mutex);
        saved = recipient.saved;
    }
    ASSERT_FALSE(saved.empty());
    // Shows that the transport's first save already carried the identity taken when the file was
    // made, so there was no checkpoint that left the destination open.
    EXPECT_EQ(saved.front().recipient_destination_identity, recorded->recipient_destination_identity);
    const CloudCheckpoint &last = saved.back();
    // A file of 5 MiB + 3 at four frames has two segments, one of 4 MiB and one of 1 MiB + 3. The
    // same geometry gives the expected checkpoint, the number of GETs and the least number of
    // pages.
    const auto geometry = cloud_transfer::segment_geometry(quint64(c.size), quint64(c.frames_per_segment));
    ASSERT_TRUE(geometry);
    EXPECT_EQ(last.next_committed_segment, geometry->segment_count);
    // Holds for the reversed and seeded listings too, so the listing order has no influence on the
    // chain.
    EXPECT_EQ(last.commitment_chain, sender_chain);
    QString error;
    // Reading the whole file left its position at the end; it goes back to the start before the
    // digest is computed from the file again.
    ASSERT_TRUE(placed.seek(0));
    const auto reread = cloud_checkpoint_prefix_digest(placed, c.size, quint64(c.frames_per_segment),
                                                       geometry->segment_count, &error);
    ASSERT_TRUE(reread) << error.toStdString();
    // A file of no segments has no step in its prefix chain, so there the digest read again is
    // compared with 128 zero digits instead of the saved field.
    EXPECT_EQ(geometry->segment_count == 0 ? QString(128, u'0') : last.recipient_prefix_sha512, *reread);
    // Equal neighbours are allowed: a save may change something other than progress. A step back
    // would mean that committed segments were given up.
    for (std::size_t at = 1; at < saved.size(); ++at)
        EXPECT_GE(saved[at].next_committed_segment, saved[at - 1].next_committed_segment);

    // One GET per segment, grants and inventory on the bearer, no cookie anywhere.
    int gets = 0;
    for (const QJsonValue &value : harness.requests(*send)) {
        const QJsonObject entry = value.toObject();
        const QString route = entry.value(QStringLiteral("route")).toString();
        if (route == QLatin1String("object_get")) {
            // The object requests must carry neither credential: the session's bearer belongs to
            // the service's own routes, and the cookie belongs to the sender.
            ++gets;
            EXPECT_FALSE(entry.value(QStringLiteral("cookie")).toBool());
            EXPECT_FALSE(entry.value(QStringLiteral("authorization")).toBool());
        } else if (route == QLatin1String("inventory") || route == QLatin1String("download_grant")) {
            EXPECT_FALSE(entry.value(QStringLiteral("cookie")).toBool()) << route.toStdString();
            EXPECT_TRUE(entry.value(QStringLiteral("authorization")).toBool()) << route.toStdString();
        }
    }
    // Exact and not just a lower limit, so a segment fetched twice fails the test even though the
    // file would still be right.
    EXPECT_EQ(gets, int(geometry->segment_count));
    // Never more than a window of 64 segments, each within its own reservation.
    EXPECT_LE(most_window, 64u);
    // An empty file has no segment 0 whose layout could be asked for, so the memory limit is
    // checked only when there is one.
    if (geometry->segment_count > 0) {
        const auto first = cloud_transfer::segment_layout(quint64(c.size), quint64(c.frames_per_segment), 0);
        ASSERT_TRUE(first);
        // The first segment is the largest, so its share bounds them all. With one frame the sum
        // is about 1 + 3 + 2 = 6 MiB and the floor of 32 MiB applies, 2 GiB for a full window.
        // With 32 frames it is about 32 + 96 + 2 = 130 MiB and the sum applies.
        const std::uint64_t each = std::max<std::uint64_t>(32 * quint64(MiB),
                                                           first->plaintext_size + 3 * first->ciphertext_size + 2 * quint64(MiB));
        EXPECT_LE(most_reserved, 64 * each);
    }
    const QJsonObject dump = harness.host.service().cloud_transfer(send->admission.transfer_id);
    // Counted by the service as requests arrive, so unlike the polled values above it does not
    // miss a short peak.
    const int most_gets = dump.value(QStringLiteral("most_gets_in_flight")).toInt();
    EXPECT_LE(most_gets, int(CloudDownloadScheduler::kSlotCapacity));
    // True on both sides for a file with segments and false on both for an empty one, so the check
    // also proves that an empty file fetched nothing.
    EXPECT_EQ(most_gets >= 1, geometry->segment_count > 0);
    // Pages hold 64 at most, so a longer file takes as many pages at least; a file of no
    // segments asks for none.
    if (geometry->segment_count == 0)
        EXPECT_EQ(inventory_requests(), 0);
    else
        EXPECT_GE(inventory_requests(), int((geometry->segment_count + 63) / 64));

    // Comes last because it marks the file as placed and moves the delivery on at the service,
    // after the counts above were taken.
    confirm_saved();
}

// The sizes sit at the edges: nothing, one byte, one byte past a frame, one byte past a full
// segment of 32 frames, and more segments than a page or window holds. The staged cases repeat
// these without a listing order.
INSTANTIATE_TEST_SUITE_P(Sizes, CloudReceive,
                         ::testing::ValuesIn(std::vector<ReceiveCase>{
                             {0, 8, nullptr},
                             {1, 8, nullptr},
                             {MiB + 1, 1, nullptr},
                             {3 * MiB + 5, 1, "reverse"},
                             {5 * MiB + 3, 4, "seeded"},
                             {32 * MiB + 1, 32, nullptr},
                             // 101 segments: the inventory wraps its pages of 64, the window slides.
                             {100 * MiB + 1, 1, nullptr},
                             {0, 8, nullptr, true},
                             {1, 8, nullptr, true},
                             {MiB + 1, 1, nullptr, true},
                             {32 * MiB + 1, 32, nullptr, true},
                             {100 * MiB + 1, 1, nullptr, true},
                         }));

// The receiver's prefix chain, checkpoint by checkpoint, against the chains an independent
// implementation computed for the same files; the placed file re-read gives the last one.
TEST_F(CloudReceiveBase, ThePrefixChainMatchesTheFixedVectors)
{
    const QJsonArray cases = test::cloud::protocol_vectors().value(QStringLiteral("prefix_chains")).toArray();
    // Guards the loop: if the vectors were missing the array would be empty, and the test would
    // pass without comparing anything.
    ASSERT_GE(cases.size(), 5);
    for (const QJsonValue &value : cases) {
        const QJsonObject v = value.toObject();
        const qint64 size = v.value(QStringLiteral("size")).toInteger();
        const int frames = int(v.value(QStringLiteral("frames_per_segment")).toInteger());
        SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(frames) + " frames");
        // One digest for each segment, so the value after n segments is at index n - 1, and the
        // number of steps is the number of segments.
        const QJsonArray steps = v.value(QStringLiteral("steps")).toArray();
        const QString expected = v.value(QStringLiteral("recipient_prefix_sha512")).toString();
        // Has to be set before the send, which takes its content from here; the vectors hold only
        // for these exact bytes.
        harness.next_content = vector_plaintext(size);
        // Without this the checkpoints of the case before would stay in the list and be compared
        // with this case's steps.
        reset_recipient();
        ASSERT_TRUE(send_and_seal({size, frames, nullptr}));
        ASSERT_TRUE(prepare_recipient());
        auto transport = recipient.transport();
        const auto snapshot = run(*transport);
        ASSERT_EQ(snapshot.state, RelayTransferState::completed) << snapshot.safe_error_message.toStdString();
        std::vector<CloudCheckpoint> saved;
        {
            std::lock_guard guard(recipient.mutex);
            saved = recipient.saved;
        }
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(saved.back().next_committed_segment, quint64(steps.size()));
        for (const CloudCheckpoint &checkpoint : saved) {
            // A checkpoint saved before the first segment has no step to compare with; its index
            // would be -1.
            if (checkpoint.next_committed_segment > 0) {
                EXPECT_EQ(checkpoint.recipient_prefix_sha512,
                          steps.at(qsizetype(checkpoint.next_committed_segment - 1)).toString());
            }
        }
        QFile placed(recipient.output);
        ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
        QString error;
        // Computed from the placed file alone, without the receiver's running state, so it also
        // shows that the bytes on disk are those the chain was built from.
        const auto reread = cloud_checkpoint_prefix_digest(placed, size, quint64(frames),
                                                           quint64(steps.size()), &error);
        ASSERT_TRUE(reread) << error.toStdString();
        EXPECT_EQ(*reread, expected);
    }
}

// A grant that is valid 10 s more is used; one valid 9 s is renewed at 1, 2, 4 … 60 s, each
// wait told to the transfer, and the eleventh fails. Renewals that run out on GETs answered
// 403 after expiry leave the transfer resumable.
TEST_F(CloudReceiveBase, GrantRenewalsBackOffAndTheEleventhEndsTheReceive)
{
    struct Case
    {
        const char *name;
        std::int64_t ahead; // the receiver's clock ahead of the service's, in seconds
        bool expire_gets;
        // The waits expected, in milliseconds. The length is also the number of renewals allowed
        // before the receive ends, and an empty list means that the grant is used as it is.
        std::vector<int> delays;
    };
    // Doubles from one second to 32; the next step would be 64 and is capped at 60, which then
    // repeats. That makes ten waits, together 303 seconds if they were real.
    const std::vector<int> ten{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000};
    // Grants live 300 s by the service's clock, which stands still here unless a GET's expiry
    // moves it.
    const qint64 frozen = QDateTime::currentSecsSinceEpoch();
    // Frozen so that the seconds left on a grant depend only on the case. With a lifetime of 300
    // seconds, a receiver 290 ahead sees ten left and one 291 ahead sees nine.
    harness.host.service().set_clock([frozen] { return frozen; });
    const std::vector<Case> cases{
        {"ten seconds left", 290, false, {}},
        {"nine seconds left", 291, false, ten},
        {"expired at the GET", 0, true, ten},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_recipient();
        // A single byte makes a single segment, so all renewals seen belong to one grant.
        ASSERT_TRUE(send_and_seal({1, 8, nullptr}));
        if (c.expire_gets) {
            // The fault has to last for all eleven GETs; if it ran out early, a later one would
            // succeed and the receive would complete.
            ASSERT_EQ(dev("faults", {{"route", "object_get"}, {"expire", true}, {"times", -1}}), 200);
        }
        ASSERT_TRUE(prepare_recipient());
        std::vector<int> delays;
        std::vector<int> told;
        // Needed for the last case, which expects the failed transfer to be resumable: the
        // transfer learns that only from a published update.
        recipient.publish_resume = true;
        recipient.context.diagnostic_overrides = true;
        // Notes the wait asked for and then goes on at once through the event loop, so the test
        // does not take minutes and the continuation does not run inside the scheduler's own call.
        // The retry count is read at the same moment, which shows that the transfer was told
        // before the wait began.
        recipient.context.download_retry_scheduler = [&](int delay, std::function<void()> then) {
            delays.push_back(delay);
            told.push_back(recipient.transfer->snapshot().retry_count);
            QTimer::singleShot(0, std::move(then));
        };
        const std::int64_t ahead = c.ahead;
        // Built on the service's clock, so when an expired GET moves that clock the receiver's
        // moves with it and stays ahead by the same amount.
        recipient.context.clock_seconds = [this, ahead] { return harness.host.service().cloud_now() + ahead; };
        auto transport = recipient.transport();
        const auto snapshot = run(*transport);
        EXPECT_EQ(delays, c.delays);
        // Ten waits give the counts 1 to 10, and no waits give an empty list, so one comparison
        // serves all cases.
        std::vector<int> counts(c.delays.size());
        std::iota(counts.begin(), counts.end(), 1);
        EXPECT_EQ(told, counts);
        if (c.delays.empty()) {
            EXPECT_EQ(snapshot.state, RelayTransferState::completed) << snapshot.safe_error_message.toStdString();
            EXPECT_EQ(gets(), 1);
        } else {
            EXPECT_EQ(snapshot.state, RelayTransferState::failed);
            EXPECT_EQ(snapshot.safe_error_message,
                      QStringLiteral("Cloud download authorization renewal limit reached."));
            EXPECT_FALSE(QFileInfo::exists(recipient.output));
            // When the grant runs out at the GET there are eleven requests, the first and one
            // after each of the ten renewals. When it is already too short on arrival, no GET is
            // sent at all.
            if (c.expire_gets) {
                EXPECT_TRUE(snapshot.resume_eligible);
                EXPECT_EQ(gets(), 11);
            } else {
                EXPECT_EQ(gets(), 0);
            }
        }
    }
}

// While the governor's memory is constrained no segment is reserved: the receive shows the
// wait and fetches nothing, then goes on once memory is known again.
TEST_F(CloudReceiveBase, AConstrainedGovernorHoldsTheWindowAndShowsTheWait)
{
    ASSERT_TRUE(send_and_seal({3 * MiB + 5, 1, nullptr}));
    ASSERT_TRUE(prepare_recipient());
    // Shared, so the flag lives as long as the governor that samples it, and atomic, since the
    // sample may be taken on another thread than the one that changes it.
    auto sample = std::make_shared<std::atomic<bool>>(true);
    // Real host figures with only the validity flag under the test's control, so the governor
    // behaves normally again as soon as the flag is set.
    auto governor = std::make_shared<TransferResources>(TransferResourceLimits{}, [sample] {
        auto memory = vf::test_support::host_memory();
        memory.host_valid = sample->load();
        return memory;
    });
    recipient.context.resources = governor;
    // Done before the receive starts. The governor acts on its last sample, so changing the flag
    // has no effect until the memory is refreshed.
    sample->store(false);
    governor->refresh_memory();
    ASSERT_TRUE(governor->snapshot().memory_constrained);
    auto transport = recipient.transport();
    transport->start_receive(recipient.transfer, receive_request);
    std::size_t most_window = 0;
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            if (const auto &job = transport->current_job(); job && job->rx)
                most_window = std::max(most_window, job->rx->downloads.size());
            return recipient.transfer->snapshot().activity.phase == QLatin1String("waiting_for_transfer_memory");
        },
        30000))
        << recipient.transfer->snapshot().safe_error_message.toStdString();
    // One segment may stand in the window waiting for its reservation, but no second is taken
    // while the first has none.
    EXPECT_LE(most_window, 1u);
    EXPECT_EQ(gets(), 0);
    // The wait is shown as an activity only; the transfer is neither paused nor failed, so nothing
    // but memory is needed for it to go on.
    EXPECT_EQ(recipient.transfer->snapshot().state, RelayTransferState::transferring);
    sample->store(true);
    governor->refresh_memory();
    const QString id = recipient.transfer->id();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return harness.terminal(recipient.transfer) && transport->is_quiescent(id); }, 60000));
    ASSERT_EQ(recipient.transfer->snapshot().state, RelayTransferState::completed)
        << recipient.transfer->snapshot().safe_error_message.toStdString();
    QFile placed(recipient.output);
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    EXPECT_TRUE(placed.readAll() == send->bytes);
}

// The first segment's GET held, nothing can be written, while every later segment could be
// fetched: only the scheduler's prefetch limit of segments past the write position is taken,
// and the bytes the governor counts as held never pass that many segments. Released, the file
// arrives whole and the bound holds to the end.
TEST_F(CloudReceiveBase, SegmentsAheadOfTheWriteStayWithinThePrefetchLimit)
{
    struct Case
    {
        qint64 size;
        int frames_per_segment;
    };
    // 65 segments of 1 MiB and 25 of up to 4 MiB: both files have far more than 16 segments, so it
    // is the limit that stops the window and not the end of the file.
    for (const Case c : {Case{64 * MiB + 5, 1}, Case{96 * MiB + 1, 4}}) {
        SCOPED_TRACE(c.frames_per_segment);
        // An assignment would build the new send before it dropped the old one, so the earlier
        // file's bytes are released here first.
        send.reset();
        reset_recipient();
        ASSERT_TRUE(send_and_seal({c.size, c.frames_per_segment, nullptr}));
        // Segments are written in file order, so holding the first keeps the write position at
        // zero while all the later ones remain free to be fetched.
        ASSERT_EQ(dev("hold", {{"route", "object_get"}, {"segment_index", 0}}), 200);
        ASSERT_TRUE(prepare_recipient());
        const auto layout = cloud_transfer::segment_layout(quint64(c.size), quint64(c.frames_per_segment), 0);
        ASSERT_TRUE(layout);
        const quint64 limit = CloudDownloadScheduler::instance().prefetch_limit();
        // The limit is shared out among the registered receivers, and 16 is what one alone gets.
        // The numbers below depend on it, so another receiver still registered would show here
        // first.
        ASSERT_EQ(limit, 16u);
        // A segment may be held as ciphertext and plaintext together. That makes about 16 * 2 = 32
        // MiB with one frame and about 128 MiB with four.
        const std::uint64_t bound = limit * (layout->plaintext_size + layout->ciphertext_size);

        auto transport = recipient.transport();
        transport->start_receive(recipient.transfer, receive_request);
        const QString id = recipient.transfer->id();
        std::uint64_t most_resident = 0;
        std::size_t most_ahead = 0;
        std::size_t most_window = 0;
        std::size_t ready = 0;
        std::size_t fetched = 0;
        quint64 furthest_prepared = 0;
        // The ready and fetched counts are those of the latest look, while the others are peaks
        // kept over the whole case. A look that finds no receive running leaves the counts as they
        // were.
        const auto observe = [&] {
            most_resident = std::max(most_resident, harness.resources->snapshot().managed_resident_bytes);
            const auto &job = transport->current_job();
            if (!job || !job->rx)
                return;
            std::size_t ahead = 0;
            ready = 0;
            fetched = 0;
            for (const auto &[index, record] : job->rx->downloads) {
                ahead += record->durable ? 0 : 1;
                ready += record->ready ? 1 : 0;
                fetched += record->prepared ? 1 : 0;
                if (record->preparation && !record->durable)
                    furthest_prepared = std::max(furthest_prepared, index);
            }
            most_ahead = std::max(most_ahead, ahead);
            most_window = std::max(most_window, job->rx->downloads.size());
        };
        // Segments open alone within reach of the write position, or, where their digests go
        // side by side, in groups of one size.
        const int most = cloud_receive_opening_most(unsigned(limit), true,
                                                    crypto::Sha512Lanes::vector_unit_available(), false);
        // In groups a whole group may be open. Otherwise the reach counts from the write position,
        // which the held segment occupies without being ready, so one fewer can be.
        const std::size_t prepared_ahead = most > 1 ? std::size_t(most) : std::size_t(k_cloud_prepare_ahead) - 1;
        std::size_t largest_group = 0;
        // Segments opened together share one preparation object, so counting the records that
        // point to the same object gives the group's size. The map is made anew at each look,
        // since members come and go.
        const auto observe_groups = [&] {
            const auto &job = transport->current_job();
            if (!job || !job->rx)
                return;
            std::map<const CloudSegmentPreparation *, std::size_t> members;
            for (const auto &[index, record] : job->rx->downloads) {
                if (record->preparation)
                    largest_group = std::max(largest_group, ++members[record->preparation.get()]);
            }
        };
        // A terminal state also ends the wait, so a receive that failed is reported by the checks
        // below at once instead of after the full minute.
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] {
                observe();
                observe_groups();
                return (fetched >= limit - 1 && ready >= prepared_ahead)
                       || harness.terminal(recipient.transfer);
            },
            60000))
            << recipient.transfer->snapshot().safe_error_message.toStdString();
        // Every segment the limit allows but the held one is fetched; only those within reach of
        // the write position, or one full group, are opened, the rest wait with their
        // ciphertext. No more were taken into the window.
        EXPECT_EQ(fetched, limit - 1);
        EXPECT_EQ(ready, prepared_ahead);
        // The exact reach is checked only when segments open alone; in groups the last index
        // depends on which segments had arrived when a group was formed.
        if (most == 1) {
            EXPECT_EQ(furthest_prepared, k_cloud_prepare_ahead - 1);
        }
        EXPECT_EQ(most_window, std::size_t(limit));
        EXPECT_LE(most_resident, bound);
        // The fifteen fetched and the held one, which has reached the service and counts as a
        // request although it was not answered.
        EXPECT_EQ(gets(), int(limit));

        ASSERT_EQ(dev("release", {}), 200);
        // As the writes move on, decryption never runs further ahead of them than a segment's
        // reach or, in groups, the prefetch limit, and no group is larger than it may be.
        quint64 widest_reach = 0;
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] {
                observe();
                observe_groups();
                if (const auto &job = transport->current_job(); job && job->rx) {
                    for (const auto &[index, record] : job->rx->downloads) {
                        // With five segments durable, a preparation at index 7 has a reach of 7 +
                        // 1 - 5 = 3. Segments already durable are left out, as they are no longer
                        // ahead of the write.
                        if (record->preparation && !record->durable)
                            widest_reach = std::max(widest_reach, index + 1 - job->rx->durable.segments);
                    }
                }
                return harness.terminal(recipient.transfer) && transport->is_quiescent(id);
            },
            120000));
        const auto snapshot = recipient.transfer->snapshot();
        ASSERT_EQ(snapshot.state, RelayTransferState::completed) << snapshot.safe_error_message.toStdString();
        EXPECT_LE(widest_reach, most > 1 ? limit : k_cloud_prepare_ahead);
        EXPECT_LE(largest_group, std::size_t(most));
        // The peaks include the time before the release, so these limits cover the whole receive
        // and not only its end.
        EXPECT_LE(most_ahead, std::size_t(limit));
        EXPECT_LE(most_resident, bound);
        QFile placed(recipient.output);
        ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
        EXPECT_TRUE(placed.readAll() == send->bytes);
    }
}

// A restore under a payload budget funds every 1 MiB recovery chunk before reading it, and
// gives each share back, so the download after it is funded too; a budget that can never fund
// a chunk fails the restore before anything is read or fetched.
TEST_F(CloudReceiveBase, RecoveryChunksAreFundedByTheBudget)
{
    receive_two_of_four();
    struct Case
    {
        std::int32_t payloads;
        std::int64_t bytes;
        const char *message; // null: completes
    };
    // The refusing budget comes first: it must leave the partial file as it was, and the second
    // case then restores from that same file. The other way round the file would be placed and no
    // partial left. One byte over 1 MiB still counts as too little, so a chunk is charged more
    // than its own bytes.
    for (const Case c : {Case{1, MiB + 1, "Cloud recovery exceeds the mobile memory budget."},
                         Case{1, 8 * MiB, nullptr}}) {
        SCOPED_TRACE(c.bytes);
        const int before = gets();
        // Set on the context prepared earlier, which is not made again here, so each case has to
        // bring a budget of its own.
        recipient.context.payload_budget = std::make_shared<CloudTransferResourceBudget>(c.payloads, c.bytes);
        auto transport = recipient.transport();
        const auto snapshot = run(*transport, true);
        if (c.message == nullptr) {
            ASSERT_EQ(snapshot.state, RelayTransferState::completed) << snapshot.safe_error_message.toStdString();
            QFile placed(recipient.output);
            ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
            EXPECT_TRUE(placed.readAll() == send->bytes);
            // Only the third and fourth segments; the two committed ones are read back from the
            // partial file.
            EXPECT_EQ(gets() - before, 2);
        } else {
            EXPECT_EQ(snapshot.state, RelayTransferState::failed);
            EXPECT_EQ(snapshot.safe_error_message, QString::fromLatin1(c.message));
            EXPECT_EQ(gets(), before);
            // Still both committed segments, neither cut nor grown, so the refusal came before
            // anything was written.
            EXPECT_EQ(QFileInfo(partial_path()).size(), 2 * qint64(MiB));
        }
    }
}

struct FaultCase
{
    const char *name;
    // The control route the rule is posted to: "faults" changes how requests are answered,
    // "objects/damage" changes the stored object itself.
    const char *route;
    // Posted as it stands, except that the test adds the file's id for a damaged object, which is
    // not known until the file was sent.
    QJsonObject rule;
    const char *message; // null: completes
};

// Prints the short name instead of the raw bytes of the struct, which would include pointers that
// differ from run to run.
void PrintTo(const FaultCase &c, std::ostream *out)
{
    *out << c.name;
}

class CloudReceiveFault : public CloudReceiveBase, public ::testing::WithParamInterface<FaultCase>
{
};

// Two receives of two transfers, each transport on a thread of its own, share the
// process-wide download slots: never more than 16 out, never a ninth to either while both are
// registered, and neither window holds more than 64 segments. Both files arrive whole.
TEST_F(CloudReceiveBase, TwoReceiversOnTwoThreadsShareTheSlotsFairly)
{
    constexpr qint64 size = 66 * MiB + 1; // 67 segments: each window can fill
    // What the first receive still needs after the fixture's members have been filled again for
    // the second: the sent file, the request and the bytes to compare with.
    struct Leg
    {
        std::optional<CloudTransportSend> send;
        std::optional<CloudRecipientPreview> preview;
        desktop::relay::StartRelayReceiveRequest request;
        QString output;
        QByteArray bytes;
    };
    Recipient first;
    Leg a;
    ASSERT_TRUE(send_and_seal({size, 1, nullptr}));
    ASSERT_TRUE(prepare_recipient());
    // The first leg keeps its own copies; the fixture's members go on to the second.
    first.context = recipient.context;
    // Copied one by one, since the recipient cannot be copied whole. The lists stay empty and the
    // first receive fills its own.
    first.transfer = recipient.transfer;
    first.output = recipient.output;
    first.store = recipient.store;
    first.secret = recipient.secret;
    // The prepared recorder reads the fixture's checkpoint when called, and by then that belongs
    // to the second receive. This one keeps a copy of the first receive's checkpoint instead.
    first.context.destination_recorder = [this, made = *recipient.context.checkpoint](
                                             const CloudCheckpoint &created, QString *error) {
        return cloud_save_cleanup_destination(harness.store, made, created, error);
    };
    a.send = std::move(send);
    a.preview = preview;
    a.request = receive_request;
    a.output = recipient.output;
    a.bytes = a.send->bytes;
    // Addressed by id because send has been moved from. Holding the inventory at -1 keeps even
    // segment 0 unlisted, so neither receive can fetch before both are registered.
    ASSERT_EQ(dev_for(a.send->admission.transfer_id, "hold", {{"route", "inventory"}, {"after_segment", -1}}), 200);

    reset_recipient();
    ASSERT_TRUE(send_and_seal({size, 1, nullptr}));
    ASSERT_TRUE(prepare_recipient());
    ASSERT_EQ(dev("hold", {{"route", "inventory"}, {"after_segment", -1}}), 200);

    // Atomic because the samplers write them on the receivers' threads while the test reads them
    // on its own.
    struct Most
    {
        std::atomic<std::size_t> window{0};
        std::atomic<std::uint32_t> granted{0};
        // Only while the other receiver is registered too: once it has gone, the one left may
        // take the slots it gave back.
        std::atomic<std::uint32_t> granted_shared{0};
    };
    Most most_a, most_b;
    std::atomic<std::uint32_t> most_active{0};
    // Raises a peak without losing a larger value stored meanwhile. A failed exchange loads the
    // current value: with 5 held and 7 to store, a rival 6 leads to another try, while a rival 9
    // ends the loop.
    const auto raise = [](auto &held, auto value) {
        for (auto seen = held.load(); value > seen && !held.compare_exchange_weak(seen, value);) {
        }
    };
    QThread thread_a, thread_b;
    thread_a.start();
    thread_b.start();
    // These objects only carry work to the threads: a call invoked on one runs in the thread it
    // was moved to.
    QObject context_a, context_b;
    context_a.moveToThread(&thread_a);
    context_b.moveToThread(&thread_b);
    std::unique_ptr<CloudRelayTransport> transport_a, transport_b;
    // Each transport is made, started, sampled and destroyed on its own thread.
    const auto start = [&](QObject &context, std::unique_ptr<CloudRelayTransport> &transport, Recipient &r,
                           const desktop::relay::StartRelayReceiveRequest &request, Most &most) {
        // The blocking connection returns only when the work is done, so the references captured
        // stay valid during the call, and the transport exists before the test goes on.
        QMetaObject::invokeMethod(&context, [&] {
            transport = r.transport();
            transport->start_receive(r.transfer, request);
            // Made on the receiver's thread, so its looks at the job do not run at the same time
            // as the transport's work there. It is a child of the context object, which is how it
            // is found again when the transport is stopped.
            auto *sampler = new QTimer(&context);
            QObject::connect(sampler, &QTimer::timeout, &context, [&, held = transport.get()] {
                const auto &job = held->current_job();
                if (!job || !job->rx)
                    return;
                raise(most.window, job->rx->downloads.size());
                // The receiver is empty until the receive has registered with the scheduler, and
                // only then is there a share to ask for.
                if (job->rx->receiver) {
                    const auto share = CloudDownloadScheduler::instance().share(job->rx->receiver);
                    raise(most.granted, share.granted);
                    if (share.registered >= 2)
                        raise(most.granted_shared, share.granted);
                }
            });
            sampler->start(1);
        }, Qt::BlockingQueuedConnection);
    };
    // The sampler holds a plain pointer to the transport, so it has to be deleted first. Both
    // happen on the transport's own thread.
    const auto stop = [](QObject &context, std::unique_ptr<CloudRelayTransport> &transport) {
        QMetaObject::invokeMethod(&context, [&] {
            qDeleteAll(context.findChildren<QTimer *>());
            transport.reset();
        }, Qt::BlockingQueuedConnection);
    };
    // Whatever happens below, each transport goes on its own thread before the threads end.
    const std::shared_ptr<void> teardown(nullptr, [&](void *) {
        // The guard is an empty shared pointer whose deleter runs at the end of the scope, also
        // when an ASSERT returns early. The transports go while the event loops still run, because
        // the blocking calls need them; then the threads are asked to quit and waited for before
        // they are destroyed.
        stop(context_a, transport_a);
        stop(context_b, transport_b);
        thread_a.quit();
        thread_b.quit();
        thread_a.wait();
        thread_b.wait();
    });
    start(context_a, transport_a, first, a.request, most_a);
    start(context_b, transport_b, recipient, receive_request, most_b);
    // Both registered before the inventories list a single segment.
    ASSERT_TRUE(vf::test_support::wait_until(
        [] { return CloudDownloadScheduler::instance().prefetch_limit() == CloudDownloadScheduler::kSlotCapacity / 2; },
        20000));
    ASSERT_EQ(dev("release", {}), 200);
    // The total of active downloads is sampled here on the test's thread, beside the samples each
    // receiver takes of its own share.
    const bool ended = vf::test_support::wait_until(
        [&] {
            raise(most_active, CloudDownloadScheduler::instance().active());
            return harness.terminal(first.transfer) && harness.terminal(recipient.transfer);
        },
        240000);
    ASSERT_TRUE(ended);

    for (const auto &[transfer, output, bytes] :
         {std::tuple{first.transfer, a.output, a.bytes}, std::tuple{recipient.transfer, recipient.output, send->bytes}}) {
        ASSERT_EQ(transfer->snapshot().state, RelayTransferState::completed)
            << transfer->snapshot().safe_error_message.toStdString();
        QFile placed(output);
        ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
        EXPECT_TRUE(placed.readAll() == bytes);
    }
    EXPECT_LE(most_active.load(), CloudDownloadScheduler::kSlotCapacity);
    // The lower limits here and below show that downloads overlapped and that both receivers were
    // granted slots while registered together. Without them the upper limits would also pass if
    // nothing ran in parallel.
    EXPECT_GE(most_active.load(), 2u);
    for (const Most *most : {&most_a, &most_b}) {
        // Half of the 16 slots, the most either may hold while the other is registered.
        EXPECT_LE(most->granted_shared.load(), CloudDownloadScheduler::kSlotCapacity / 2);
        EXPECT_GE(most->granted_shared.load(), 1u);
        // Alone, a receiver may have every slot, and never more.
        EXPECT_LE(most->granted.load(), CloudDownloadScheduler::kSlotCapacity);
        EXPECT_LE(most->window.load(), 64u);
    }
    // What the service saw agrees: at most eight of each transfer's GETs at once.
    for (const QString &id : {a.send->admission.transfer_id, send->admission.transfer_id}) {
        const int gets_at_once = harness.host.service().cloud_transfer(id).value(QStringLiteral("most_gets_in_flight")).toInt();
        EXPECT_LE(gets_at_once, int(CloudDownloadScheduler::kSlotCapacity / 2));
    }
    EXPECT_LE(harness.host.service().cloud_most_gets_in_flight(), int(CloudDownloadScheduler::kSlotCapacity));
}

// What the kill tests hand their child process: the receive's context and request as the
// runtime completed them, and where the child writes each checkpoint it publishes.
QJsonObject checkpoint_json(const CloudCheckpoint &c)
{
    // The unsigned 64-bit counters go as decimal text, since a JSON value takes signed integers
    // and doubles only; the signed size goes as a number. The reader has to parse them the same
    // way, so a field changed here must be changed there too.
    return QJsonObject{
        {"checkpoint_version", c.checkpoint_version},
        {"direction", c.direction == CloudCheckpointDirection::receive ? "receive" : "send"},
        {"transfer_id", c.transfer_id}, {"file_id", c.file_id}, {"owner_identity", c.owner_identity},
        {"source_identity", c.source_identity}, {"partial_path", c.partial_path},
        {"output_path", c.output_path}, {"secret_ref", c.secret_ref},
        {"recipient_destination_identity", c.recipient_destination_identity},
        {"generation", QString::number(c.generation)}, {"attempt", QString::number(c.attempt)},
        {"frames_per_segment", QString::number(c.frames_per_segment)},
        {"file_ordinal", QString::number(c.file_ordinal)},
        {"next_committed_segment", QString::number(c.next_committed_segment)},
        {"logical_size", c.logical_size}, {"server_availability_cursor", c.server_availability_cursor},
        {"commitment_chain", c.commitment_chain}, {"recipient_prefix_sha512", c.recipient_prefix_sha512},
        {"api_origin", c.api_origin.toString()}, {"edge_origin", c.edge_origin.toString()}};
}

// The child reads these keys by name, so both sides have to change together. The job key goes as
// hex because it is raw bytes. The context must hold a checkpoint, which is dereferenced here.
QJsonObject kill_plan(const Recipient &r, const desktop::relay::StartRelayReceiveRequest &request,
                      const QString &point, int occurrence, const QString &published_file)
{
    const CloudTransferContext &c = r.context;
    return QJsonObject{
        {"point", point}, {"occurrence", occurrence}, {"published", published_file},
        {"transfer_id", c.transfer_id}, {"file_id", c.file_id},
        {"generation", QString::number(c.generation)}, {"attempt", QString::number(c.attempt)},
        {"frames_per_segment", QString::number(c.frames_per_segment)},
        {"file_ordinal", QString::number(c.file_ordinal)}, {"logical_size", c.logical_size},
        {"api_origin", c.api_origin.toString()}, {"edge_origin", c.edge_origin.toString()},
        {"job_key", QString::fromLatin1(c.job_key.toHex())}, {"owner_identity", c.owner_identity},
        {"token", c.receive_session_token}, {"link", r.secret.link},
        {"checkpoint", checkpoint_json(*c.checkpoint)},
        {"output_path", request.output_path}, {"partial_path", request.partial_path}};
}

// The kill tests' child: runs the planned receive in this process and is killed (SIGKILL) at
// the planned crash point. Skipped unless started by a kill test.
TEST(CloudReceiveKillChild, ReceivesUntilKilledAtThePlannedPoint)
{
    // The plan arrives in the environment because the command line is used for the test filter.
    const QByteArray text = qgetenv("VF_CLOUD_RECEIVE_KILL_PLAN");
    if (text.isEmpty())
        GTEST_SKIP() << "runs only as a kill test's child";
    const QJsonObject plan = QJsonDocument::fromJson(text).object();
    ASSERT_FALSE(plan.isEmpty());
    const QString point = plan.value("point").toString();
    const int occurrence = int(plan.value("occurrence").toInteger());
    auto seen = std::make_shared<std::atomic<int>>(0);
    // The name is compared first, so only passes of the planned point are counted. For occurrence
    // 3 the third pass finds 2 in the counter, and 2 + 1 matches. SIGKILL cannot be caught, so no
    // destructor, flush or clean-up runs and the files stay as they were at that moment.
    cloud_relay_transport_detail::set_test_point_hook([point, occurrence, seen](const char *name) {
        if (point == QLatin1String(name) && seen->fetch_add(1) + 1 == occurrence)
            ::kill(::getpid(), SIGKILL);
    });

    // This store lives in the child's memory and is lost with it. What the parent learns comes
    // from the files on disk and from the checkpoints written out.
    native::InMemoryNativeSecureStore store;
    CloudCheckpointStore checkpoints(store);
    // Declared after both stores, so it is destroyed before the objects its pointer and callbacks
    // refer to.
    Recipient r;
    r.store = &checkpoints;
    CloudTransferContext &c = r.context;
    // The context is put together field by field from the plan, because the recipient session was
    // already begun by the parent and the child only carries it on.
    c.direction = desktop::relay::RelayTransferDirection::receive;
    c.transfer_id = plan.value("transfer_id").toString();
    c.file_id = plan.value("file_id").toString();
    c.generation = plan.value("generation").toString().toULongLong();
    c.attempt = plan.value("attempt").toString().toULongLong();
    c.frames_per_segment = plan.value("frames_per_segment").toString().toULongLong();
    c.file_ordinal = plan.value("file_ordinal").toString().toULongLong();
    c.logical_size = plan.value("logical_size").toInteger();
    c.api_origin = QUrl(plan.value("api_origin").toString());
    c.edge_origin = QUrl(plan.value("edge_origin").toString());
    c.job_key = QByteArray::fromHex(plan.value("job_key").toString().toLatin1());
    c.owner_identity = plan.value("owner_identity").toString();
    c.receive_session_token = plan.value("token").toString();
    c.checkpoint = test::cloud::checkpoint_from(plan.value("checkpoint").toObject());
    c.allow_loopback_http = true;
    c.resources = std::make_shared<TransferResources>(TransferResourceLimits{},
                                                      [] { return vf::test_support::host_memory(); });
    // The counterpart of the fixture's recorder, with the first checkpoint copied in and this
    // process's own store as the target.
    c.destination_recorder = [&store, made = *c.checkpoint](const CloudCheckpoint &created, QString *error) {
        return cloud_save_cleanup_destination(store, made, created, error);
    };
    r.secret.transfer_id = c.transfer_id;
    r.secret.file_id = c.file_id;
    r.secret.owner_identity = c.checkpoint->owner_identity;
    r.secret.link = plan.value("link").toString();
    r.secret.receiving_session_bearer = c.receive_session_token;
    r.secret.job_key = c.job_key;
    {
        CloudCheckpointSecret bound = r.secret;
        // The child's store starts empty, so the first checkpoint has to be saved here before the
        // transport can save one in its place.
        bound.public_checkpoint_binding = cloud_checkpoint_binding(*c.checkpoint);
        QString error;
        ASSERT_TRUE(checkpoints.save(*c.checkpoint, bound, [](const CloudCheckpoint &, QString *) { return true; },
                                     &error))
            << error.toStdString();
    }
    // Each published checkpoint goes to the parent's file before the transport goes on.
    QFile published(plan.value("published").toString());
    ASSERT_TRUE(published.open(QIODevice::WriteOnly | QIODevice::Append));
    r.on_publish = [&published](const CloudCheckpoint &checkpoint) {
        // One compact JSON object to a line. The flush hands it from QFile's buffer to the system,
        // where it survives the kill; without it the last checkpoints could be lost with the
        // process.
        published.write(QJsonDocument(checkpoint_json(checkpoint)).toJson(QJsonDocument::Compact) + '\n');
        published.flush();
    };
    desktop::relay::StartRelayReceiveRequest request;
    request.output_path = plan.value("output_path").toString();
    request.partial_path = plan.value("partial_path").toString();
    r.transfer = std::make_shared<desktop::relay::RelayTransfer>(
        QStringLiteral("receive-child"), request, desktop::relay::RelayRetryPolicy{},
        std::make_shared<test::DrivenRelayClock>());
    r.transfer->begin_preparing();
    auto transport = r.transport();
    transport->start_receive(r.transfer, request);
    EXPECT_TRUE(vf::test_support::wait_until([&] { return CloudTransportHarness::terminal(r.transfer); }, 120000));
    // Reached only if the planned point was not passed often enough, or not within two minutes.
    // The state and message say how far the receive got.
    ADD_FAILURE() << "not killed; the receive ended as " << int(r.transfer->snapshot().state) << " "
                  << r.transfer->snapshot().safe_error_message.toStdString();
}

// A receive killed at a crash point, then restored in this process from the last checkpoint its
// child published: written but unsaved segments are cut back and fetched again, and a file
// placed just before the kill is proved and completed without a download.
TEST_F(CloudReceiveBase, AReceiveKilledAtACrashPointIsRestoredFromItsLastCheckpoint)
{
    struct Case
    {
        // The name of the point in the transport at which the child dies, and below it on which
        // pass, counted from one.
        const char *point;
        int occurrence;
        // Whether the file had already been given its final name at that point, which decides what
        // the restore finds on disk.
        bool placed;
    };
    // The file has five segments, so the third write is well inside it, while the file is placed
    // only once.
    for (const Case c : {Case{"cloud.receive.segment_written", 3, false}, Case{"cloud.receive.placed", 1, true}}) {
        SCOPED_TRACE(c.point);
        reset_recipient();
        ASSERT_TRUE(send_and_seal({4 * MiB + 9, 1, nullptr}));
        ASSERT_TRUE(prepare_recipient());
        const QString published_file = harness.folder.filePath(QStringLiteral("published-%1.jsonl").arg(folders));
        QProcess child;
        // The child inherits everything else from this process, so that it runs under the same
        // settings as the test that started it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VF_CLOUD_RECEIVE_KILL_PLAN"),
                           QString::fromUtf8(QJsonDocument(kill_plan(recipient, receive_request, QString::fromLatin1(c.point),
                                                                     c.occurrence, published_file))
                                                 .toJson(QJsonDocument::Compact)));
        // The child picks its one test by name: a shard split inherited would leave it none.
        environment.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
        environment.remove(QStringLiteral("GTEST_SHARD_INDEX"));
        child.setProcessEnvironment(environment);
        // The child's messages on standard error are passed through to help with a failure; its
        // standard output, a test report of its own, is dropped so that it does not mix with this
        // one.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.setStandardOutputFile(QProcess::nullDevice());
        // Starts this same test program again, limited to the child's test.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=CloudReceiveKillChild.*")});
        ASSERT_TRUE(child.waitForStarted(10000));
        ASSERT_TRUE(vf::test_support::wait_until([&] { return child.state() == QProcess::NotRunning; }, 120000));
        // Qt reports an end by signal as a crash. A normal exit means that the child ran on past
        // the planned point.
        ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << "the child was not killed";

        std::optional<CloudCheckpoint> last;
        QFile lines(published_file);
        ASSERT_TRUE(lines.open(QIODevice::ReadOnly));
        while (!lines.atEnd()) {
            // A line that was cut off does not parse and gives an empty object, so it is passed
            // over and the last whole checkpoint counts.
            const QJsonObject line = QJsonDocument::fromJson(lines.readLine()).object();
            if (!line.isEmpty())
                last = test::cloud::checkpoint_from(line);
        }
        ASSERT_TRUE(last);
        // Together with the next line: exactly one of the two files exists, the output after the
        // placing and the partial before it.
        EXPECT_EQ(QFileInfo::exists(recipient.output), c.placed);
        EXPECT_EQ(QFileInfo::exists(partial_path()), !c.placed);
        if (!c.placed) {
            // Written past what was saved: the restore has bytes to cut back.
            EXPECT_GT(QFileInfo(partial_path()).size(), qint64(last->next_committed_segment * MiB));
        }
        {
            std::lock_guard guard(recipient.mutex);
            // Replaces the list, so the restore below starts from the child's last checkpoint
            // instead of the one the context was prepared with.
            recipient.published = {*last};
        }
        const int before = gets();
        auto transport = recipient.transport();
        const auto snapshot = run(*transport, true);
        ASSERT_EQ(snapshot.state, RelayTransferState::completed) << snapshot.safe_error_message.toStdString();
        QFile placed(recipient.output);
        ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
        EXPECT_TRUE(placed.readAll() == send->bytes);
        EXPECT_FALSE(QFileInfo::exists(partial_path()));
        // A placed file needs no GET. Otherwise only what the checkpoint does not cover is
        // fetched: with two of the five segments committed, 5 - 2 = 3.
        if (c.placed)
            EXPECT_EQ(gets(), before);
        else
            EXPECT_EQ(gets() - before, 5 - int(last->next_committed_segment));
        // A placed file was already covered by its final checkpoint: nothing more is saved.
        std::lock_guard guard(recipient.mutex);
        // The list was cleared at the start of the case and the child's saves went to its own
        // store, so any entry here was made by the restore.
        EXPECT_EQ(recipient.saved.empty(), c.placed);
        // With nothing saved since, the child's last checkpoint has to cover the whole file by
        // itself.
        const CloudCheckpoint &final_checkpoint = recipient.saved.empty() ? *last : recipient.saved.back();
        EXPECT_EQ(final_checkpoint.next_committed_segment, 5u);
        EXPECT_EQ(final_checkpoint.commitment_chain, sender_chain);
    }
}

// Hostile object answers and damaged objects: the receive fails with the service's reason,
// nothing is placed and no unverified byte is written; an expired grant is renewed.
TEST_P(CloudReceiveFault, FailsWithTheReasonOrRenewsAnExpiredGrant)
{
    const FaultCase c = GetParam();
    ASSERT_TRUE(send_and_seal({3 * MiB + 5, 1, nullptr}));
    QJsonObject rule = c.rule;
    // The file's id exists only after the send, so it cannot be part of the table of cases.
    if (QByteArrayView(c.route) == "objects/damage")
        rule.insert("file_id", send->admission.files.at(0).file_id);
    ASSERT_EQ(dev(c.route, rule), 200);
    ASSERT_TRUE(prepare_recipient());
    // Renewals wait for nothing here.
    recipient.context.diagnostic_overrides = true;
    // Goes on through the event loop at once, whatever wait was asked for, so that the case with a
    // renewal does not last for real seconds.
    recipient.context.download_retry_scheduler = [](int, std::function<void()> then) {
        QTimer::singleShot(0, std::move(then));
    };
    // Grants expire on the service's clock, which an expiry moves.
    recipient.context.clock_seconds = [this] { return harness.host.service().cloud_now(); };
    auto transport = recipient.transport();
    const auto snapshot = run(*transport);
    if (c.message == nullptr) {
        EXPECT_EQ(snapshot.state, RelayTransferState::completed) << snapshot.safe_error_message.toStdString();
        // The moved clock expires every grant issued before it: each is renewed once at most.
        EXPECT_GE(gets(), 5);
        // Four segments plus the one answered as expired make at least five GETs. If each of the
        // four needs a second one, there are eight.
        EXPECT_LE(gets(), 8);
        EXPECT_GE(snapshot.retry_count, 1);
        QFile placed(recipient.output);
        ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
        EXPECT_TRUE(placed.readAll() == send->bytes);
    } else {
        EXPECT_EQ(snapshot.state, RelayTransferState::failed);
        EXPECT_EQ(snapshot.safe_error_message, QString::fromLatin1(c.message));
        EXPECT_FALSE(QFileInfo::exists(recipient.output));
        // Segment 1 never became durable, so nothing past segment 0 is in the file.
        EXPECT_LE(QFileInfo(partial_path()).size(), qint64(MiB));
    }
}

// All rules aim at segment 1, so segment 0 may arrive and be written, and the check on the
// partial's size can allow 1 MiB. Answers refused for their status or headers, or for a body of
// the wrong length, end as a failed download; full-length bytes that do not verify end as an
// integrity failure.
INSTANTIATE_TEST_SUITE_P(
    Faults, CloudReceiveFault,
    ::testing::ValuesIn(std::vector<FaultCase>{
        {"weak etag", "faults", {{"route", "object_get"}, {"weak_etag", true}, {"segment_index", 1}}, "Cloud segment download failed."},
        {"a range", "faults", {{"route", "object_get"}, {"content_range", true}, {"segment_index", 1}}, "Cloud segment download failed."},
        {"one more stated", "faults", {{"route", "object_get"}, {"wrong_length", true}, {"segment_index", 1}}, "Cloud segment download failed."},
        {"body one short", "faults", {{"route", "object_get"}, {"wrong_length", QJsonObject{{"announced", 0}, {"sent", -1}}}, {"segment_index", 1}}, "Cloud segment download failed."},
        {"403 before expiry", "faults", {{"route", "object_get"}, {"status", 403}, {"segment_index", 1}}, "Cloud segment download failed."},
        {"503", "faults", {{"route", "object_get"}, {"status", 503}, {"segment_index", 1}}, "Cloud segment download failed."},
        // The redirect names the object's own signed URL: following it would have succeeded.
        {"a redirect", "faults", {{"route", "object_get"}, {"status", 307}, {"segment_index", 1}}, "Cloud segment download failed."},
        {"a changed object", "objects/damage", {{"segment_index", 1}, {"offset", 9}}, "Cloud segment integrity verification failed."},
        {"a changed object announced", "objects/damage", {{"segment_index", 1}, {"offset", 9}, {"announce", "flipped"}}, "Cloud segment integrity verification failed."},
        {"an expired grant", "faults", {{"route", "object_get"}, {"expire", true}, {"segment_index", 1}}, nullptr},
    }));

// A receive stopped after two of four segments, then restored from its last checkpoint in a
// new transport, with its partial file as it was, changed, cut short or grown.
struct ResumeCase
{
    const char *name;
    // Called with the partial file's path after the first transport has gone and before the second
    // is made, so nothing else has the file in use.
    std::function<void(const QString &partial)> change;
    const char *message; // null: completes
};

// Prints the case's name; the function it holds has no readable form.
void PrintTo(const ResumeCase &c, std::ostream *out)
{
    *out << c.name;
}

class CloudReceiveResume : public CloudReceiveBase, public ::testing::WithParamInterface<ResumeCase>
{
};

// Two cases must complete and two must be refused. Extra bytes at the end can be cut away because
// the checkpoint tells where the file should end, but a changed or missing byte before that point
// cannot be made good from the file.
const std::vector<ResumeCase> resume_cases = {
        {"as left", [](const QString &) {}, nullptr},
        {"longer: cut back", [](const QString &path) {
             // Opened to append, so the eleven bytes land behind what was committed and the prefix
             // stays intact.
             QFile f(path);
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write("stray bytes");
         }, nullptr},
        {"a byte flipped in the prefix", [](const QString &path) {
             QFile f(path);
             // Opened for reading and writing, as opening for writing alone would empty the file.
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             ASSERT_TRUE(f.seek(17));
             char b = 0;
             ASSERT_TRUE(f.getChar(&b));
             // Reading the byte moved the position on to 18, so it is set back before the changed
             // byte is written. The size stays the same, and only the digest of the prefix can
             // tell the difference.
             ASSERT_TRUE(f.seek(17));
             ASSERT_TRUE(f.putChar(char(b ^ 1)));
         }, "Cloud checkpoint partial file integrity changed."},
        {"shorter than committed", [](const QString &path) { ASSERT_TRUE(QFile::resize(path, 17)); },
         "Cloud checkpoint partial file changed."},
};

TEST_P(CloudReceiveResume, ProvesItsPrefixBeforeGoingOn)
{
    const ResumeCase c = GetParam();
    int committed = 0;
    {
        ASSERT_TRUE(send_and_seal({3 * MiB + 5, 1, nullptr}));
        // Grants of the first two segments go through, the rest wait.
        ASSERT_EQ(dev("hold", {{"direction", "download"}, {"after_segments", 2}}), 200);
        ASSERT_TRUE(prepare_recipient());
        {
            auto first = recipient.transport();
            first->start_receive(recipient.transfer, receive_request);
            ASSERT_TRUE(vf::test_support::wait_until(
                [&] {
                    std::lock_guard guard(recipient.mutex);
                    return !recipient.published.empty()
                        && recipient.published.back().next_committed_segment == 2;
                },
                20000));
            // Declared after the transport, so the lock is released before the transport is
            // destroyed and a last callback could still take it.
            std::lock_guard guard(recipient.mutex);
            committed = int(recipient.published.back().next_committed_segment);
        }
        // Lifted only after the first transport is gone, so that no further segment is added to
        // the partial before it is changed.
        ASSERT_EQ(dev("release", {}), 200);
        c.change(partial_path());
        const int before = gets();
        auto second = recipient.transport();
        const auto snapshot = run(*second, true);
        if (c.message == nullptr) {
            ASSERT_EQ(snapshot.state, RelayTransferState::completed) << snapshot.safe_error_message.toStdString();
            QFile placed(recipient.output);
            ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
            EXPECT_TRUE(placed.readAll() == send->bytes);
            EXPECT_EQ(gets() - before, 4 - committed); // only what was not committed
            {
                std::lock_guard guard(recipient.mutex);
                // The chain continued from the checkpoint ends where an uninterrupted one would,
                // so the restore picked it up at the right segment.
                EXPECT_EQ(recipient.saved.back().commitment_chain, sender_chain);
            }

            // Placed, its partial gone: a restore proves the output and fetches nothing.
            const int placed_gets = gets();
            // The last published checkpoint now covers the whole file, and that is what this
            // restore starts from.
            auto third = recipient.transport();
            const auto again = run(*third, true);
            EXPECT_EQ(again.state, RelayTransferState::completed) << again.safe_error_message.toStdString();
            EXPECT_EQ(gets(), placed_gets);
        } else {
            EXPECT_EQ(snapshot.state, RelayTransferState::failed);
            EXPECT_EQ(snapshot.safe_error_message, QString::fromLatin1(c.message));
            // No new GET: the prefix is proved before the download goes on, so a refused file
            // costs no transfer.
            EXPECT_EQ(gets(), before);
            EXPECT_FALSE(QFileInfo::exists(recipient.output));
            // A refused partial is left where it is and not deleted.
            EXPECT_TRUE(QFileInfo::exists(partial_path()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Partials, CloudReceiveResume, ::testing::ValuesIn(resume_cases));

// Pause and resume, then cancel, of a receive held after its first two segments; a session
// cookie handed over meanwhile changes none of its requests.
TEST_F(CloudReceiveBase, APausedReceiveResumesFromItsCheckpointAndACancelledOneSettles)
{
    ASSERT_TRUE(send_and_seal({4 * MiB + 9, 1, nullptr}));
    ASSERT_EQ(dev("hold", {{"direction", "download"}, {"after_segments", 2}}), 200);
    ASSERT_TRUE(prepare_recipient());
    auto transport = recipient.transport();
    transport->start_receive(recipient.transfer, receive_request);
    const QString id = recipient.transfer->id();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            std::lock_guard guard(recipient.mutex);
            return !recipient.published.empty() && recipient.published.back().next_committed_segment == 2;
        },
        20000));
    // Given while the receive holds an open session, so that the requests after the resume would
    // show it if it were used.
    transport->update_session_cookie(QStringLiteral("rotated-cookie"));
    // The transfer's state changes first and the transport is told after; resuming and cancelling
    // follow the same order. The hold is lifted while paused, so the state checked next shows that
    // the release alone does not set the receive going again.
    ASSERT_TRUE(recipient.transfer->pause());
    transport->pause(id);
    ASSERT_EQ(dev("release", {}), 200);
    EXPECT_EQ(recipient.transfer->snapshot().state, RelayTransferState::paused);

    ASSERT_TRUE(recipient.transfer->resume());
    transport->resume(id);
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return harness.terminal(recipient.transfer) && transport->is_quiescent(id); }, 10000))
        << [&] {
               const auto &job = transport->current_job();
               if (!job || !job->rx)
                   return std::string("no job");
               // Put together only when the wait fails, since GoogleTest evaluates the streamed
               // part only then. Each arg call fills the lowest marker left, so the order of the
               // calls has to follow the numbers in the text.
               const auto &rx = *job->rx;
               return QStringLiteral("state %1 stage %2 downloads %3 inventory %4 next %5 committed %6 "
                                     "queued %7 pumping %8 waiting %9 in_flight %10 receiver %11 paused %12 stopped %13 failure %14")
                   .arg(int(recipient.transfer->snapshot().state)).arg(int(rx.stage)).arg(rx.downloads.size())
                   .arg(rx.inventory.items.size()).arg(job->next_segment).arg(job->committed_segments)
                   .arg(rx.pump_queued).arg(rx.pumping).arg(rx.inventory_waiting).arg(rx.inventory_in_flight)
                   .arg(bool(rx.receiver)).arg(job->paused).arg(job->stopped)
                   .arg(rx.failure ? rx.failure->message : QString())
                   .toStdString();
           }();
    const auto snapshot = recipient.transfer->snapshot();
    ASSERT_EQ(snapshot.state, RelayTransferState::completed) << snapshot.safe_error_message.toStdString();
    QFile placed(recipient.output);
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    EXPECT_TRUE(placed.readAll() == send->bytes);
    // Covers the requests made before the cookie was handed over as well as those after it.
    for (const QJsonValue &value : harness.requests(*send)) {
        const QString route = value.toObject().value(QStringLiteral("route")).toString();
        if (route == QLatin1String("inventory") || route == QLatin1String("download_grant")
            || route == QLatin1String("object_get")) {
            EXPECT_FALSE(value.toObject().value(QStringLiteral("cookie")).toBool()) << route.toStdString();
        }
    }

    // A second receive of the same file, cancelled while held: it settles, nothing is placed.
    ASSERT_EQ(dev("hold", {{"direction", "download"}, {"after_segments", 0}}), 200);
    // Forgets the first receive's checkpoints, because the wait below looks for any published
    // checkpoint and an old one would satisfy it at once.
    reset_recipient();
    ASSERT_TRUE(prepare_recipient());
    auto cancelled = recipient.transport();
    cancelled->start_receive(recipient.transfer, receive_request);
    const QString second = recipient.transfer->id();
    // With every segment held, the only checkpoint that can come is the one made before any
    // segment is committed. The cancel therefore meets a receive that has begun and has its
    // partial file, but no data.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            std::lock_guard guard(recipient.mutex);
            return !recipient.published.empty();
        },
        20000));
    ASSERT_TRUE(recipient.transfer->cancel());
    cancelled->cancel(second);
    // Waits for the transport alone to settle; the output is looked for only after that, when
    // nothing more can place it.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return cancelled->is_quiescent(second); }, 20000));
    EXPECT_FALSE(QFileInfo::exists(recipient.output));
    ASSERT_EQ(dev("release", {}), 200);
}

// An inventory that lists nothing yet shows the receive waiting for data; once the listing
// goes on, so does the receive.
TEST_F(CloudReceiveBase, AnInventoryThatListsNothingYetShowsTheWaitForData)
{
    ASSERT_TRUE(send_and_seal({MiB + 1, 1, nullptr}));
    ASSERT_EQ(dev("hold", {{"route", "inventory"}, {"after_segment", -1}}), 200);
    ASSERT_TRUE(prepare_recipient());
    auto transport = recipient.transport();
    transport->start_receive(recipient.transfer, receive_request);
    // Shown once the first, empty page is in.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            // The request count is checked as well, so that the phase is not accepted before the
            // service was asked.
            return inventory_requests() >= 1
                && recipient.transfer->snapshot().activity.phase == QLatin1String("waiting_for_data");
        },
        20000))
        << recipient.transfer->snapshot().activity.phase.toStdString();
    EXPECT_EQ(gets(), 0);
    ASSERT_EQ(dev("release", {}), 200);
    const QString id = recipient.transfer->id();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return harness.terminal(recipient.transfer) && transport->is_quiescent(id); }, 30000));
    EXPECT_EQ(recipient.transfer->snapshot().state, RelayTransferState::completed)
        << recipient.transfer->snapshot().safe_error_message.toStdString();
    // MiB + 1 at one frame has two segments, and each is fetched once after the empty page.
    EXPECT_EQ(gets(), 2);
}

// Bytes past the last checkpoint when a receive is paused are cut away on resume before the
// download goes on: stray bytes added while paused never reach the placed file.
TEST_F(CloudReceiveBase, AResumeCutsThePartialFileBackToItsCheckpointFirst)
{
    ASSERT_TRUE(send_and_seal({4 * MiB + 9, 1, nullptr}));
    ASSERT_EQ(dev("hold", {{"direction", "download"}, {"after_segments", 2}}), 200);
    ASSERT_TRUE(prepare_recipient());
    auto transport = recipient.transport();
    transport->start_receive(recipient.transfer, receive_request);
    const QString id = recipient.transfer->id();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            std::lock_guard guard(recipient.mutex);
            return !recipient.published.empty() && recipient.published.back().next_committed_segment == 2;
        },
        20000));
    ASSERT_TRUE(recipient.transfer->pause());
    transport->pause(id);
    {
        QFile partial(partial_path());
        ASSERT_TRUE(partial.open(QIODevice::Append));
        // The two committed segments and these bytes reach 5 MiB + 77, past the real end at 4 MiB
        // + 9. If they were not cut off, the download of the remaining segments would not cover
        // them all and the file would end up too long.
        ASSERT_EQ(partial.write(QByteArray(3 * MiB + 77, 'x')), 3 * MiB + 77);
    }
    ASSERT_EQ(dev("release", {}), 200);
    // Resumes the same transport, so this checks the way back from a pause, where no restore from
    // the stored checkpoint takes part.
    ASSERT_TRUE(recipient.transfer->resume());
    transport->resume(id);
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return harness.terminal(recipient.transfer) && transport->is_quiescent(id); }, 30000));
    ASSERT_EQ(recipient.transfer->snapshot().state, RelayTransferState::completed)
        << recipient.transfer->snapshot().safe_error_message.toStdString();
    QFile placed(recipient.output);
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    EXPECT_TRUE(placed.readAll() == send->bytes);
}

// The partial is made and recorded, then its first checkpoint save fails: the retry still holds
// the checkpoint without a destination, so the failed attempt takes its own partial away and
// the retry creates it afresh instead of refusing it ("Cloud download staging path already
// exists or is unsafe.").
TEST_F(CloudReceiveBase, ARetryAfterAFailedFirstCheckpointSaveStartsItsPartialAfresh)
{
    ASSERT_TRUE(send_and_seal({2 * MiB + 3, 1, nullptr}));
    ASSERT_TRUE(prepare_recipient());
    // The prepared recorder is kept and called by the one that replaces it, so the clean-up record
    // is still made as usual.
    const auto record = recipient.context.destination_recorder;
    // Shared, because the context and with it this function are copied for the transport. A flag
    // held by value would be fresh in each copy, and the save could be refused again on the retry.
    auto refuse_once = std::make_shared<bool>(true);
    recipient.context.destination_recorder = [&, record, refuse_once](const CloudCheckpoint &created,
                                                                       QString *error) {
        // If the record itself could not be stored, the refusal stays unused and the error is
        // passed on as it is.
        if (!record(created, error))
            return false;
        // The clean-up record is stored; the journal write of the first checkpoint is refused.
        if (std::exchange(*refuse_once, false))
            harness.store.fail_writes.store(1);
        return true;
    };
    auto transport = recipient.transport();
    const auto first = run(*transport);
    EXPECT_NE(first.state, RelayTransferState::completed);
    EXPECT_EQ(first.safe_error_message, QStringLiteral("Could not durably save cloud download destination."));
    // The partial has to be gone here already, before the retry, since nothing in between removes
    // it.
    EXPECT_FALSE(QFileInfo::exists(partial_path()));

    // A new transfer, but a plain start and not a restore: the context still holds the checkpoint
    // without a destination, so the partial file is made again. The same transport object serves
    // both attempts.
    recipient.transfer = std::make_shared<desktop::relay::RelayTransfer>(
        QStringLiteral("receive-retry"), receive_request, desktop::relay::RelayRetryPolicy{}, harness.clock);
    recipient.transfer->begin_preparing();
    const auto again = run(*transport);
    EXPECT_EQ(again.state, RelayTransferState::completed) << again.safe_error_message.toStdString();
    QFile placed(recipient.output);
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    EXPECT_TRUE(placed.readAll() == send->bytes);
}

// Under a payload budget every segment is funded before its memory and slot; a budget that can
// never fund one fails the receive.
TEST_F(CloudReceiveBase, ABudgetFundsEachSegmentAndRefusesOneItCannotHold)
{
    struct Case
    {
        std::int32_t payloads;
        std::int64_t bytes;
        const char *message; // null: completes
    };
    // The first budget holds two payloads and 16 MiB, enough for segments of 1 MiB. The second
    // holds exactly 1 MiB, which is less than a whole segment needs once more than its plain bytes
    // is counted.
    for (const Case c : {Case{2, 16 * MiB, nullptr},
                         Case{1, MiB, "Cloud payload exceeds the mobile memory budget."}}) {
        SCOPED_TRACE(c.payloads);
        // The file is sent once and received twice. Each case still begins a session of its own,
        // with a new folder and empty lists.
        if (!send) {
            ASSERT_TRUE(send_and_seal({3 * MiB + 5, 1, nullptr}));
        }
        reset_recipient();
        ASSERT_TRUE(prepare_recipient());
        // Set after the recipient is prepared, which replaces the context and would drop a budget
        // set before.
        recipient.context.payload_budget = std::make_shared<CloudTransferResourceBudget>(c.payloads, c.bytes);
        auto transport = recipient.transport();
        const auto snapshot = run(*transport);
        if (c.message == nullptr) {
            ASSERT_EQ(snapshot.state, RelayTransferState::completed) << snapshot.safe_error_message.toStdString();
            QFile placed(recipient.output);
            ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
            EXPECT_TRUE(placed.readAll() == send->bytes);
        } else {
            EXPECT_EQ(snapshot.state, RelayTransferState::failed);
            EXPECT_EQ(snapshot.safe_error_message, QString::fromLatin1(c.message));
            // A segment that can never be funded ends the receive instead of leaving it to wait,
            // and no output appears.
            EXPECT_FALSE(QFileInfo::exists(recipient.output));
        }
    }
}

} // namespace cloud_receive_test
} // namespace vorlen::native
