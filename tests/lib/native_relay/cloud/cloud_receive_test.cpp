// Whole cloud receives against the devservice over real sockets: a file sent and sealed, then
// received through its link into a real folder, checked byte for byte and chain for chain.

#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_receive_state.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"
#include "native_relay/cloud/cloud_transfer_resource_budget.h"

#include "support/cloud_transport_harness.h"
#include "support/qt_gtest_printers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace vorlen::native {
namespace cloud_receive_test {

using desktop::relay::RelayTransferState;
using test::CloudScriptedPeer;
using test::CloudTransportHarness;
using test::CloudTransportSend;

constexpr qint64 MiB = 1048576;

struct ReceiveCase
{
    qint64 size;
    int frames_per_segment;
    const char *order; // null: as committed
};

void PrintTo(const ReceiveCase &c, std::ostream *out)
{
    *out << c.size << " bytes, " << c.frames_per_segment << " frames"
         << (c.order ? ", listed " : "") << (c.order ? c.order : "");
}

// A receiving side as the runtime binds it: checkpoints saved and published in order.
struct Recipient
{
    std::mutex mutex;
    std::vector<CloudCheckpoint> saved;
    std::vector<CloudCheckpoint> published;
    CloudTransferContext context;
    std::shared_ptr<desktop::relay::RelayTransfer> transfer;
    QString output;
    CloudCheckpointStore *store = nullptr;
    std::vector<QString> save_errors;
    CloudCheckpointSecret secret;

    std::unique_ptr<CloudRelayTransport> transport()
    {
        return std::make_unique<CloudRelayTransport>(
            [this](const std::shared_ptr<desktop::relay::RelayTransfer> &t,
                   desktop::relay::RelayTransferDirection) -> std::optional<CloudTransferContext> {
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
                return published.empty() ? context.checkpoint : published.back();
            },
            [this](const CloudCheckpoint &checkpoint) {
                // The checkpoint store binds the secret to each new checkpoint, as the runtime's.
                CloudCheckpointSecret bound = secret;
                bound.public_checkpoint_binding = cloud_checkpoint_binding(checkpoint);
                QString error;
                std::lock_guard guard(mutex);
                const CloudCheckpoint held = saved.empty() ? *context.checkpoint : saved.back();
                const bool ok = store->save(checkpoint, bound,
                                            [](const CloudCheckpoint &, QString *) { return true; },
                                            &error, &held);
                if (ok)
                    saved.push_back(checkpoint);
                else
                    save_errors.push_back(error);
                return ok;
            },
            [this](const CloudCheckpoint &checkpoint) {
                std::lock_guard guard(mutex);
                published.push_back(checkpoint);
                return true;
            });
    }
};

class CloudReceiveBase : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(harness.ready()); }

    // Sends and seals a file of `size`; false when any step fails.
    bool send_and_seal(const ReceiveCase &c)
    {
        QString error;
        send = harness.make_send(c.size, c.frames_per_segment, false, &error);
        EXPECT_TRUE(send) << error.toStdString();
        if (!send)
            return false;
        auto transport = harness.make_transport(*send);
        desktop::relay::StartRelaySendRequest request;
        request.files = {send->file};
        transport->start_send(send->transfer, request);
        const QString id = send->transfer->id();
        EXPECT_TRUE(vf::test_support::wait_until(
            [&] {
                const auto &job = transport->current_job();
                return job && job->stopped && transport->is_quiescent(id);
            },
            240000));
        EXPECT_EQ(send->transfer->snapshot().state, RelayTransferState::completed);
        auto saved = harness.saved_checkpoints();
        if (saved.empty() && transport->current_job()->checkpoint) {
            EXPECT_TRUE(harness.checkpoint_progress(*send)(*transport->current_job()->checkpoint));
            saved = harness.saved_checkpoints();
        }
        if (saved.empty())
            return false;
        sender_chain = saved.back().commitment_chain;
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
        const auto body = harness.coordinator->prepare_seal_body(admitted.transfer_id, harness.cookie,
                                                                 std::nullopt, &error);
        EXPECT_TRUE(body) << error.toStdString();
        if (!body)
            return false;
        const bool sealed = harness.coordinator->send_seal_body(admitted.transfer_id, harness.cookie,
                                                                *body, &error);
        EXPECT_TRUE(sealed) << error.toStdString();
        return sealed;
    }

    // The recipient's context for the sent file, as the runtime completes it.
    bool prepare_recipient()
    {
        QString error;
        const QUrl expected = harness.api.resolved(QUrl(QStringLiteral("/dl")));
        preview = harness.coordinator->preview_recipient(send->peer.link, expected, {}, &error, nullptr);
        EXPECT_TRUE(preview) << error.toStdString();
        if (!preview)
            return false;
        const QDir folder(harness.folder.filePath(QStringLiteral("received-%1").arg(++folders)));
        recipient.output = cloud_checkpoint_canonical_path(folder.filePath(QStringLiteral("file.bin")));
        const QString partial = cloud_checkpoint_canonical_path(folder.filePath(QStringLiteral(".file.bin.part")));
        const auto context = harness.coordinator->begin_recipient(
            *preview, send->admission.files.at(0).file_id, partial, recipient.output, &error);
        EXPECT_TRUE(context) << error.toStdString();
        if (!context)
            return false;
        recipient.context = *context;
        recipient.context.resources = harness.resources;
        // The runtime saves the first checkpoint with its secret before the transfer starts.
        recipient.store = &harness.checkpoint_store;
        recipient.secret.transfer_id = recipient.context.transfer_id;
        recipient.secret.file_id = recipient.context.file_id;
        recipient.secret.owner_identity = recipient.context.checkpoint->owner_identity;
        recipient.secret.link = send->admission.locator;
        recipient.secret.receiving_session_bearer = recipient.context.receive_session_token;
        recipient.secret.job_key = recipient.context.job_key;
        {
            CloudCheckpointSecret bound = recipient.secret;
            bound.public_checkpoint_binding = cloud_checkpoint_binding(*recipient.context.checkpoint);
            EXPECT_TRUE(harness.checkpoint_store.save(*recipient.context.checkpoint, bound,
                                                      [](const CloudCheckpoint &, QString *) { return true; },
                                                      &error))
                << error.toStdString();
        }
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
        recipient.transfer->begin_preparing();
        receive_request = request;
        return true;
    }

    // Starts (or restores, from the last published checkpoint) a receive and waits for its end.
    desktop::relay::RelayTransferSnapshot run(CloudRelayTransport &transport, bool restore = false)
    {
        if (restore) {
            recipient.transfer = std::make_shared<desktop::relay::RelayTransfer>(
                QStringLiteral("receive-%1").arg(++runs), receive_request,
                desktop::relay::RelayRetryPolicy{}, harness.clock);
            recipient.transfer->begin_preparing();
            transport.restore_receive(recipient.transfer, receive_request, desktop::relay::RelayResumeMetadata{});
        } else {
            transport.start_receive(recipient.transfer, receive_request);
        }
        const QString id = recipient.transfer->id();
        EXPECT_TRUE(vf::test_support::wait_until(
            [&] {
                const auto &job = transport.current_job();
                return harness.terminal(recipient.transfer) && (!job || transport.is_quiescent(id));
            },
            120000));
        return recipient.transfer->snapshot();
    }

    int dev(const char *route, QJsonObject body)
    {
        body.insert("transfer_id", send->admission.transfer_id);
        return CloudScriptedPeer().call(harness.api, "POST", QStringLiteral("/__dev/cloud/%1").arg(QLatin1String(route)), {}, body).status;
    }

    int gets() const
    {
        int count = 0;
        for (const QJsonValue &value : const_cast<CloudTransportHarness &>(harness).requests(*send))
            count += value.toObject().value(QStringLiteral("route")).toString() == QLatin1String("object_get") ? 1 : 0;
        return count;
    }

    QString partial_path() const { return receive_request.partial_path; }

    void reset_recipient()
    {
        std::lock_guard guard(recipient.mutex);
        recipient.saved.clear();
        recipient.published.clear();
        recipient.save_errors.clear();
        recorded.reset();
    }

    int folders = 0;

    CloudTransportHarness harness;
    int runs = 1;
    std::optional<CloudTransportSend> send;
    QString sender_chain;
    std::optional<CloudRecipientPreview> preview;
    Recipient recipient;
    std::optional<CloudCheckpoint> recorded;
    desktop::relay::StartRelayReceiveRequest receive_request;
};

class CloudReceive : public CloudReceiveBase, public ::testing::WithParamInterface<ReceiveCase>
{
};

TEST_P(CloudReceive, PlacesTheFileWithTheSendersChainAndOneGetPerSegment)
{
    const ReceiveCase c = GetParam();
    ASSERT_TRUE(send_and_seal(c));
    if (c.order != nullptr) {
        QJsonObject body{{"transfer_id", send->admission.transfer_id}, {"order", c.order}};
        if (QByteArrayView(c.order) == "seeded")
            body.insert("seed", 11);
        ASSERT_EQ(CloudScriptedPeer().call(harness.api, "POST", "/__dev/cloud/inventory-order", {}, body).status, 200);
    }
    ASSERT_TRUE(prepare_recipient());

    auto transport = recipient.transport();
    transport->start_receive(recipient.transfer, receive_request);
    const QString id = recipient.transfer->id();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            const auto &job = transport->current_job();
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
    EXPECT_EQ(QCryptographicHash::hash(received, QCryptographicHash::Sha256),
              QCryptographicHash::hash(send->bytes, QCryptographicHash::Sha256));
    EXPECT_EQ(received.size(), c.size);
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
    EXPECT_EQ(saved.front().recipient_destination_identity, recorded->recipient_destination_identity);
    const CloudCheckpoint &last = saved.back();
    const auto geometry = cloud_transfer::segment_geometry(quint64(c.size), quint64(c.frames_per_segment));
    ASSERT_TRUE(geometry);
    EXPECT_EQ(last.next_committed_segment, geometry->segment_count);
    EXPECT_EQ(last.commitment_chain, sender_chain);
    QString error;
    ASSERT_TRUE(placed.seek(0));
    const auto reread = cloud_checkpoint_prefix_digest(placed, c.size, quint64(c.frames_per_segment),
                                                       geometry->segment_count, &error);
    ASSERT_TRUE(reread) << error.toStdString();
    EXPECT_EQ(geometry->segment_count == 0 ? QString(128, u'0') : last.recipient_prefix_sha512, *reread);
    for (std::size_t at = 1; at < saved.size(); ++at)
        EXPECT_GE(saved[at].next_committed_segment, saved[at - 1].next_committed_segment);

    // One GET per segment, grants and inventory on the bearer, no cookie anywhere.
    int gets = 0;
    for (const QJsonValue &value : harness.requests(*send)) {
        const QJsonObject entry = value.toObject();
        const QString route = entry.value(QStringLiteral("route")).toString();
        if (route == QLatin1String("object_get")) {
            ++gets;
            EXPECT_FALSE(entry.value(QStringLiteral("cookie")).toBool());
            EXPECT_FALSE(entry.value(QStringLiteral("authorization")).toBool());
        } else if (route == QLatin1String("inventory") || route == QLatin1String("download_grant")) {
            EXPECT_FALSE(entry.value(QStringLiteral("cookie")).toBool()) << route.toStdString();
            EXPECT_TRUE(entry.value(QStringLiteral("authorization")).toBool()) << route.toStdString();
        }
    }
    EXPECT_EQ(gets, int(geometry->segment_count));
}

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
                         }));

struct FaultCase
{
    const char *name;
    const char *route;
    QJsonObject rule;
    const char *message; // null: completes
};

void PrintTo(const FaultCase &c, std::ostream *out)
{
    *out << c.name;
}

class CloudReceiveFault : public CloudReceiveBase, public ::testing::WithParamInterface<FaultCase>
{
};

// Hostile object answers and damaged objects: the receive fails with the service's reason,
// nothing is placed and no unverified byte is written; an expired grant is renewed.
TEST_P(CloudReceiveFault, FailsWithTheReasonOrRenewsAnExpiredGrant)
{
    const FaultCase c = GetParam();
    ASSERT_TRUE(send_and_seal({3 * MiB + 5, 1, nullptr}));
    QJsonObject rule = c.rule;
    if (QByteArrayView(c.route) == "objects/damage")
        rule.insert("file_id", send->admission.files.at(0).file_id);
    ASSERT_EQ(dev(c.route, rule), 200);
    ASSERT_TRUE(prepare_recipient());
    // Renewals wait for nothing here.
    recipient.context.diagnostic_overrides = true;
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

INSTANTIATE_TEST_SUITE_P(
    Faults, CloudReceiveFault,
    ::testing::ValuesIn(std::vector<FaultCase>{
        {"weak etag", "faults", {{"route", "object_get"}, {"weak_etag", true}, {"segment_index", 1}}, "Cloud segment download failed."},
        {"a range", "faults", {{"route", "object_get"}, {"content_range", true}, {"segment_index", 1}}, "Cloud segment download failed."},
        {"one more stated", "faults", {{"route", "object_get"}, {"wrong_length", true}, {"segment_index", 1}}, "Cloud segment download failed."},
        {"body one short", "faults", {{"route", "object_get"}, {"wrong_length", QJsonObject{{"announced", 0}, {"sent", -1}}}, {"segment_index", 1}}, "Cloud segment download failed."},
        {"403 before expiry", "faults", {{"route", "object_get"}, {"status", 403}, {"segment_index", 1}}, "Cloud segment download failed."},
        {"503", "faults", {{"route", "object_get"}, {"status", 503}, {"segment_index", 1}}, "Cloud segment download failed."},
        {"a changed object", "objects/damage", {{"segment_index", 1}, {"offset", 9}}, "Cloud segment integrity verification failed."},
        {"a changed object announced", "objects/damage", {{"segment_index", 1}, {"offset", 9}, {"announce", "flipped"}}, "Cloud segment integrity verification failed."},
        {"an expired grant", "faults", {{"route", "object_get"}, {"expire", true}, {"segment_index", 1}}, nullptr},
    }));

// A receive stopped after two of four segments, then restored from its last checkpoint in a
// new transport, with its partial file as it was, changed, cut short or grown.
struct ResumeCase
{
    const char *name;
    std::function<void(const QString &partial)> change;
    const char *message; // null: completes
};

void PrintTo(const ResumeCase &c, std::ostream *out)
{
    *out << c.name;
}

class CloudReceiveResume : public CloudReceiveBase, public ::testing::WithParamInterface<ResumeCase>
{
};

const std::vector<ResumeCase> resume_cases = {
        {"as left", [](const QString &) {}, nullptr},
        {"longer: cut back", [](const QString &path) {
             QFile f(path);
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write("stray bytes");
         }, nullptr},
        {"a byte flipped in the prefix", [](const QString &path) {
             QFile f(path);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             ASSERT_TRUE(f.seek(17));
             char b = 0;
             ASSERT_TRUE(f.getChar(&b));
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
            std::lock_guard guard(recipient.mutex);
            committed = int(recipient.published.back().next_committed_segment);
        }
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
                EXPECT_EQ(recipient.saved.back().commitment_chain, sender_chain);
            }

            // Placed, its partial gone: a restore proves the output and fetches nothing.
            const int placed_gets = gets();
            auto third = recipient.transport();
            const auto again = run(*third, true);
            EXPECT_EQ(again.state, RelayTransferState::completed) << again.safe_error_message.toStdString();
            EXPECT_EQ(gets(), placed_gets);
        } else {
            EXPECT_EQ(snapshot.state, RelayTransferState::failed);
            EXPECT_EQ(snapshot.safe_error_message, QString::fromLatin1(c.message));
            EXPECT_EQ(gets(), before);
            EXPECT_FALSE(QFileInfo::exists(recipient.output));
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
    transport->update_session_cookie(QStringLiteral("rotated-cookie"));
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
    for (const QJsonValue &value : harness.requests(*send)) {
        const QString route = value.toObject().value(QStringLiteral("route")).toString();
        if (route == QLatin1String("inventory") || route == QLatin1String("download_grant")
            || route == QLatin1String("object_get")) {
            EXPECT_FALSE(value.toObject().value(QStringLiteral("cookie")).toBool()) << route.toStdString();
        }
    }

    // A second receive of the same file, cancelled while held: it settles, nothing is placed.
    ASSERT_EQ(dev("hold", {{"direction", "download"}, {"after_segments", 0}}), 200);
    reset_recipient();
    ASSERT_TRUE(prepare_recipient());
    auto cancelled = recipient.transport();
    cancelled->start_receive(recipient.transfer, receive_request);
    const QString second = recipient.transfer->id();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            std::lock_guard guard(recipient.mutex);
            return !recipient.published.empty();
        },
        20000));
    ASSERT_TRUE(recipient.transfer->cancel());
    cancelled->cancel(second);
    ASSERT_TRUE(vf::test_support::wait_until([&] { return cancelled->is_quiescent(second); }, 20000));
    EXPECT_FALSE(QFileInfo::exists(recipient.output));
    ASSERT_EQ(dev("release", {}), 200);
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
    for (const Case c : {Case{2, 16 * MiB, nullptr},
                         Case{1, MiB, "Cloud payload exceeds the mobile memory budget."}}) {
        SCOPED_TRACE(c.payloads);
        if (!send) {
            ASSERT_TRUE(send_and_seal({3 * MiB + 5, 1, nullptr}));
        }
        reset_recipient();
        ASSERT_TRUE(prepare_recipient());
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
            EXPECT_FALSE(QFileInfo::exists(recipient.output));
        }
    }
}

} // namespace cloud_receive_test
} // namespace vorlen::native
