// Seeded network faults and hostile answers against whole cloud transfers in process: the
// transports and the coordinator here, the devservice over real sockets. Each seed draws a size
// around frame and segment boundaries, a segment shape, a mode and its faults; recoverable ones
// must end with the source's bytes, a hostile one with its reason, and no seed ever places a file
// with another digest. A failing seed prints its number and draws for a replay.

#include "native_relay/cloud/cloud_relay_transport.h"

#include "support/cloud_transport_harness.h"
#include "support/qt_gtest_printers.h"
#include "support/tree_digests.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace vorlen::native {
namespace cloud_fault_seeds_test {

using desktop::relay::RelayErrorCategory;
using desktop::relay::RelayTransferState;
using devservice::DevCloudFault;
using devservice::DevFault;
using test::CloudScriptedPeer;
using test::CloudStagingRecords;
using test::CloudTransportHarness;
using test::CloudTransportSend;

constexpr qint64 kMiB = 1048576;
constexpr quint64 kFrameCipher = kMiB + 28;
// Caps the restores after a network end: run_send and run_receive count runs 0 to 5, so a side
// gets its first run and up to five more before its failure is returned as it stands.
constexpr int kRestores = 5;

// Filled in stages: draw_shape sets the sizes and mode, the fault draws append to `faults`, and a
// hostile draw sets `hostile` and `expected` together. The receive path tells the two kinds of
// seed apart by `hostile` being empty.
struct Draws
{
    int seed = 0;
    qint64 size = 0;
    int frames = 1;
    bool background = false;
    QStringList faults; // what was applied, for the replay line
    QString hostile; // empty: every fault is recoverable
    QString expected; // the hostile answer's text
};

// The markers are filled one after another, so a fault's text must not itself hold a marker such
// as %6, or the next argument would land inside it.
std::string describe(const Draws &d)
{
    return QStringLiteral("seed %1: %2 bytes, %3 frames, %4, faults [%5]%6")
        .arg(d.seed)
        .arg(d.size)
        .arg(d.frames)
        .arg(d.background ? QStringLiteral("background") : QStringLiteral("confirmed"))
        .arg(d.faults.join(QStringLiteral(", ")))
        .arg(d.hostile.isEmpty() ? QString() : QStringLiteral(", hostile ") + d.hostile)
        .toStdString();
}

// An unset, non-numeric, zero or negative value falls back to 64 seeds. The count is read when the
// suite's parameters are generated, so it must be in the environment before the program starts.
int seed_count()
{
    const int wanted = qEnvironmentVariableIntValue("VF_CLOUD_FAULT_SEEDS");
    return wanted > 0 ? wanted : 64;
}

// GoogleTest builds a new fixture for each seed, so the harness, its service, the random engine
// and the counters start afresh and one seed's faults cannot reach another's transfer.
class CloudFaultSeed : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so a plain run reports the seeds as
        // skipped and draws nothing.
        if (qEnvironmentVariableIsEmpty("VF_CLOUD_LONG_RUN"))
            GTEST_SKIP() << "the seeds run in native_relay_cloud_fault_seeds_test";
        ASSERT_TRUE(harness.ready());
        // Unsigned arithmetic wraps, which spreads neighbouring seeds far apart: seed 0 starts the
        // engine at 1, seed 1 at 2654435762.
        random.seed(quint32(GetParam()) * 2654435761u + 1);
        draws.seed = GetParam();
    }

    // `below` must be at least 1, as 0 would ask for the range 0 to -1. Each call consumes from
    // the one engine, so adding, removing or reordering a draw changes what later draws of the
    // same seed give. The standard leaves the distribution's mapping to the library, so a seed
    // replays with the same standard library.
    int pick(int below) { return int(std::uniform_int_distribution<int>(0, below - 1)(random)); }

    // 0 to 48 MiB, most often one byte either side of a frame or segment boundary.
    void draw_shape()
    {
        static const int kFrames[] = { 1, 4, 8, 16, 32 };
        draws.frames = kFrames[pick(5)];
        draws.background = pick(2) == 1;
        // Half the seeds measure in frames of 1 MiB, the other half in whole segments. With 32
        // frames a segment unit is 32 MiB, and 48 / 32 leaves a count of 0 or 1.
        const qint64 unit = pick(2) == 0 ? kMiB : qint64(draws.frames) * kMiB;
        const qint64 count = std::uniform_int_distribution<qint64>(0, 48 * kMiB / unit)(random);
        // The last term is -1, 0 or +1. For example 8 frames with count 2 gives 16 MiB less one
        // byte, exactly 16 MiB, or one byte more.
        qint64 size = count * unit + (pick(3) - 1);
        // One seed in five drops the boundary size for any size in the range.
        if (pick(5) == 0)
            size = std::uniform_int_distribution<qint64>(0, 48 * kMiB)(random);
        // Brings the two ends back in: count 0 with -1 would be a negative size, and 48 MiB with
        // +1 would pass the limit.
        draws.size = std::clamp<qint64>(size, 0, 48 * kMiB);
    }

    // A shape the geometry refuses counts as having no segments, so callers can test for zero
    // instead of handling a missing value.
    quint64 segments() const
    {
        const auto geometry
            = cloud_transfer::segment_geometry(quint64(draws.size), quint64(draws.frames));
        return geometry ? geometry->segment_count : 0;
    }

    // Without segments it answers 0 without drawing, since pick(0) has no valid range. That 0 then
    // names no real segment, so the recoverable draws check segments() > 0 first, and hostile
    // seeds are given at least two.
    qint64 some_segment() { return segments() == 0 ? 0 : qint64(pick(int(segments()))); }

    // The ciphertext size of one segment.
    qint64 cipher_of(qint64 segment) const
    {
        // An index the layout refuses gives 0. The cut-off faults take half of this value, so the
        // connection ends part way through the segment's body.
        const auto layout = cloud_transfer::segment_layout(
            quint64(draws.size), quint64(draws.frames), quint64(segment));
        return layout ? qint64(layout->ciphertext_size) : 0;
    }

    // Places a rule straight in the in-process service. It reads the transfer id from `send`, so
    // it can be called once make_send has succeeded, and it ties the fault to this seed's
    // transfer.
    void control_fault(const QString &route, const DevFault &fault, qint64 segment = -1)
    {
        DevCloudFault rule;
        rule.route = route;
        rule.transfer_id = send->admission.transfer_id;
        rule.segment_index = segment;
        rule.fault = fault;
        harness.host.service().add_cloud_fault(rule);
    }

    // Goes through the service's HTTP fault route rather than a direct call. The ASSERT leaves
    // just this function: a refused rule fails the test, but the caller carries on with its draw.
    void object_fault(QJsonObject rule)
    {
        rule.insert(QStringLiteral("transfer_id"), send->admission.transfer_id);
        ASSERT_EQ(
            CloudScriptedPeer().call(harness.api, "POST", "/__dev/cloud/faults", {}, rule).status,
            200)
            << QJsonDocument(rule).toJson().toStdString();
    }

    // One recoverable fault; in `upload` the sender's, otherwise the receiver's.
    void draw_recoverable()
    {
        // Kinds 0 to 2 trouble the sender, 3 to 6 the receiver, 8 either one, and 7 caps the rate.
        // Kinds 2, 3 and 6 need a segment; with an empty file they fall through to the rate cap at
        // the end, so a call places a fault whatever it draws.
        int kind = pick(9);
        // A 403 on a PUT is retried only as its segment's first retry: it takes the send alone.
        if (put_refused && kind <= 2)
            kind = 7;
        DevFault fault;
        const int statuses[] = { 500, 502, 503, 429, 408 };
        if (kind == 0) {
            // The modes report a stored segment by different routes, so the list follows the mode:
            // a confirmed send picks from two routes, a background send from three. A rule for the
            // other mode's route would never be met.
            QStringList routes { QStringLiteral("authorize") };
            routes << (draws.background ? QStringLiteral("uploaded") : QStringLiteral("confirm"));
            if (draws.background)
                routes << QStringLiteral("upload_progress");
            // Drawn from the list's own length, so adding a route above needs no change here.
            const QString route = routes.at(pick(int(routes.size())));
            if (pick(5) == 0)
                fault.drop = true;
            else
                fault.status = statuses[pick(5)];
            control_fault(route, fault);
            draws.faults << route
                    + (fault.drop ? QStringLiteral(" drop")
                                  : QStringLiteral(" %1").arg(fault.status));
            ++send_faults;
        } else if (kind == 1) {
            // Past the shortened response deadline.
            fault.delay_ms = 1500;
            // The delay of 1500 ms has to stay above the 1000 ms response deadline set in
            // overrides(); raising that deadline past it would turn this fault into a slow but
            // good answer.
            control_fault(QStringLiteral("authorize"), fault);
            draws.faults << QStringLiteral("authorize late");
            ++send_faults;
        } else if (kind == 2 && segments() > 0) {
            // Three of these names are flags set to true in the rule; "drop_after_bytes" and
            // "status" carry a number and are handled apart below.
            const qint64 segment = some_segment();
            static const char *kPut[]
                = { "drop", "drop_after_bytes", "stall", "request_timeout", "status" };
            const char *what = kPut[pick(5)];
            QJsonObject rule { { "route", "object_put" }, { "segment_index", segment } };
            // A refusal that comes after another send fault might not meet its segment's first
            // try, so it becomes a plain drop. Together with the check at the top of the function,
            // a 403 is the sender's single fault.
            if (QByteArrayView(what) == "status" && send_faults > 0)
                what = "drop";
            if (QByteArrayView(what) == "drop_after_bytes")
                rule.insert("drop_after_bytes", cipher_of(segment) / 2);
            else if (QByteArrayView(what) == "status")
                rule.insert("status", 403);
            else
                rule.insert(QLatin1String(what), true);
            // This can overwrite the flag without losing a true: once it is set, kinds 0 to 2 are
            // turned into the rate cap and this branch is not reached again.
            put_refused = QByteArrayView(what) == "status";
            object_fault(rule);
            draws.faults << QStringLiteral("put %1 of %2").arg(QLatin1String(what)).arg(segment);
            ++send_faults;
        } else if (kind == 3 && segments() > 0) {
            // An expired grant differs from the ended jobs below: the receiver is expected to
            // renew it and go on within the same run.
            const qint64 segment = some_segment();
            object_fault(
                { { "route", "object_get" }, { "segment_index", segment }, { "expire", true } });
            draws.faults << QStringLiteral("get expired %1").arg(segment);
        } else if (kind == 4 || kind == 5) {
            // The receive side retries nothing but renewals: these end a job, which is restored.
            const QString routes[]
                = { QStringLiteral("inventory"), QStringLiteral("download_grant") };
            // Kinds 4 and 5 share this branch, so a failing inventory or grant request is drawn
            // twice as often as any other single kind.
            const QString route = routes[pick(2)];
            if (pick(3) == 0)
                fault.drop = true;
            else
                fault.status = statuses[pick(3)];
            control_fault(route, fault);
            draws.faults << route
                    + (fault.drop ? QStringLiteral(" drop")
                                  : QStringLiteral(" %1").arg(fault.status));
        } else if (kind == 6 && segments() > 0) {
            const qint64 segment = some_segment();
            QJsonObject rule { { "route", "object_get" }, { "segment_index", segment } };
            // 0 drops the connection, 1 answers 503 and 2 cuts the body at half the ciphertext.
            // The replay line prints this number, not a name.
            const int how = pick(3);
            if (how == 0)
                rule.insert("drop", true);
            else if (how == 1)
                rule.insert("status", 503);
            else
                rule.insert("drop_after_bytes", cipher_of(segment) / 2);
            object_fault(rule);
            draws.faults << QStringLiteral("get fault %1 of %2").arg(how).arg(segment);
        } else if (kind == 8) {
            // Grants answered valid for 9 s, which are renewed at once, on either side.
            const qint64 soon = harness.host.service().cloud_now() + 9;
            // pick(2) stands first so that the draw is consumed even when a refused PUT forces the
            // download side; the order keeps later draws in step.
            const bool upload = pick(2) == 0 && !put_refused;
            DevCloudFault rule;
            rule.route = upload ? QStringLiteral("authorize") : QStringLiteral("download_grant");
            rule.transfer_id = send->admission.transfer_id;
            // One to three grants in a row are answered short, so a renewal may itself bring back
            // a grant that needs renewing.
            rule.times = 1 + pick(3);
            // The upload answer carries the expiry in two places and both are changed alike. The
            // download one is dated back to 121 seconds before now, which makes a grant of 130
            // seconds with 9 left.
            rule.fault.patch = upload
                ? QJsonObject { { "expires_at", soon },
                      { "upload", QJsonObject { { "expires_at", soon } } } }
                // Issued long enough before to pass the lifetime floor.
                : QJsonObject { { "issued_at", soon - 130 }, { "expires_at", soon } };
            harness.host.service().add_cloud_fault(rule);
            draws.faults << QStringLiteral("%1 %2 grants of 9 s")
                                .arg(rule.times)
                                .arg(upload ? "upload" : "download");
            // Counted as a send fault so that a later draw does not add a 403 on top of it.
            send_faults += upload ? 1 : 0;
        } else {
            // The cap belongs to the service, not to one transfer, and drawing it twice sets the
            // same value again.
            harness.host.service().set_cloud_rate_limit(96 * kMiB);
            draws.faults << QStringLiteral("rate capped");
        }
    }

    // The hostile answers, one per hostile seed in turn: three of the sending side, the rest
    // of the receiving side.
    static constexpr int kSendHostiles = 3;
    // Must equal the three send answers plus the receive kinds 0 to 10 of draw_hostile_receive. A
    // larger number would send the extra kinds to that switch's default and repeat its answer.
    static constexpr int kHostiles = 14;

    // A sending side's hostile answer, set before the send; the mode follows the answer.
    void draw_hostile_send(int kind)
    {
        // Kind 0 needs the confirm route and kinds 1 and 2 the upload_progress route. The test
        // sets the matching mode before make_send; otherwise the rule would wait unused and the
        // send would succeed.
        DevFault fault;
        if (kind == 0) {
            // 128 hex digits are the length of a SHA-512, so the receipt is well formed and fails
            // by its value alone.
            fault.patch = { { "sha512", QString(128, u'a') } };
            control_fault(QStringLiteral("confirm"), fault, some_segment());
            draws.hostile = QStringLiteral("mismatched receipt");
            draws.expected
                = QStringLiteral("Cloud confirmation does not match the prepared segment.");
            return;
        }
        // Kind 2 lists one committed segment twice, kind 1 lists it once as failed. The entry is
        // otherwise the same, which leaves the repetition or the status as the reason for the
        // refusal.
        const bool duplicated = kind == 2;
        const QJsonObject entry { { "file_ordinal", 0 }, { "segment_index", 0 },
            { "generation", 1 }, { "attempt", 1 },
            { "status", duplicated ? "committed" : "failed" }, { "file_id", send->file_id } };
        fault.patch
            = { { "segments", duplicated ? QJsonArray { entry, entry } : QJsonArray { entry } } };
        control_fault(QStringLiteral("upload_progress"), fault);
        draws.hostile = duplicated ? QStringLiteral("duplicated progress entry")
                                   : QStringLiteral("failed progress entry");
        draws.expected = duplicated
            ? QStringLiteral("Cloud upload progress identity is invalid.")
            : QStringLiteral("Cloud integrity verification failed. Start a new transfer.");
    }

    // Hostile answers of the receiving side, drawn once the transfer is sealed. `page` is the
    // file's real first inventory page.
    bool draw_hostile_receive(int kind, const QJsonObject &page)
    {
        // A page that could not be read has no items either, so a failed read by the test's own
        // session also ends here with false and fails the test's assertion.
        const QJsonArray items = page.value(QStringLiteral("items")).toArray();
        if (items.size() < 2)
            return false;
        const qint64 segment = some_segment();
        DevFault fault;
        // Edits go into `changed`, while `item` reads the untouched `items`, so a case can copy a
        // value from an entry without seeing its own changes.
        QJsonArray changed = items;
        const auto item = [&](int at) { return items.at(at).toObject(); };
        // Cases 0 to 4 and 10 act on stored objects or grants and return on their own. The others
        // bend the inventory page and break out to the shared ending, which serves it.
        switch (kind) {
        case 0:
            // The offset lies inside the segment's ciphertext and within its first MiB. The size
            // and headers of the object stay right, so the damage has to be found by the digest
            // check.
            EXPECT_EQ(CloudScriptedPeer()
                          .call(harness.api, "POST", "/__dev/cloud/objects/damage", {},
                              QJsonObject { { "transfer_id", send->admission.transfer_id },
                                  { "file_id", send->file_id }, { "segment_index", segment },
                                  { "offset",
                                      pick(int(std::min<qint64>(cipher_of(segment), 1 << 20))) } })
                          .status,
                200);
            draws.hostile = QStringLiteral("flipped stored byte");
            draws.expected = QStringLiteral("Cloud segment integrity verification failed.");
            return true;
        case 1:
        case 2:
        case 3: {
            // Kinds 1, 2 and 3 map to entries 0, 1 and 2. All three are expected to end with the
            // same general download message.
            static const char *kObject[] = { "weak_etag", "content_range", "wrong_length" };
            object_fault({ { "route", "object_get" }, { "segment_index", segment },
                { QLatin1String(kObject[kind - 1]), true } });
            draws.hostile = QString::fromLatin1(kObject[kind - 1]);
            draws.expected = QStringLiteral("Cloud segment download failed.");
            return true;
        }
        case 4:
        case 10: {
            // Kind 4 is a plain http URL to a named host, kind 10 one with a user name in front of
            // the host. Both must be refused as descriptors.
            const QString url = kind == 4 ? QStringLiteral("http://objects.example.test/o")
                                          : QStringLiteral("http://ada@127.0.0.1:9/o");
            fault.patch = { { "url", url } };
            control_fault(QStringLiteral("download_grant"), fault);
            draws.hostile = QStringLiteral("grant URL ") + url;
            draws.expected = QStringLiteral("Cloud download descriptor is invalid.");
            return true;
        }
        case 5: {
            // The borrowed digest is a real one from the next entry, so its form passes and just
            // its place is wrong.
            QJsonObject first = item(0);
            first.insert("sha512", item(1).value("sha512"));
            changed[0] = first;
            draws.hostile = QStringLiteral("inventory SHA-512 of another object");
            // The grant names the object's real digest, so the listing is caught there.
            draws.expected = QStringLiteral("Cloud download descriptor is invalid.");
            break;
        }
        case 6: {
            QJsonObject last = items.last().toObject();
            QJsonObject first = item(0);
            // The change must really change something. At 3 MiB + 1 with one frame the last
            // segment is shorter and its size is borrowed; at exactly 4 MiB the sizes are equal,
            // so one byte is taken off instead.
            if (first.value("expected_ciphertext_size") == last.value("expected_ciphertext_size"))
                first.insert("expected_ciphertext_size",
                    first.value("expected_ciphertext_size").toInteger() - 1);
            else
                first.insert("expected_ciphertext_size", last.value("expected_ciphertext_size"));
            changed[0] = first;
            draws.hostile = QStringLiteral("inventory size of another object");
            draws.expected = QStringLiteral("Cloud inventory encryption identity is invalid.");
            break;
        }
        case 7: {
            QJsonObject again = item(0);
            again.insert("sha512", item(1).value("sha512"));
            // The repeat gets a sequence one above the last entry, and the cursor is moved to
            // match. Order and cursor then stay valid, and the one thing left to object to is the
            // changed digest of a known segment.
            again.insert("sequence", items.last().toObject().value("sequence").toInteger() + 1);
            changed.append(again);
            fault.patch.insert("cursor", again.value("sequence"));
            draws.hostile = QStringLiteral("repeated segment with other content");
            draws.expected = QStringLiteral("Cloud inventory segment changed.");
            break;
        }
        // The items stay as the service listed them, so the cursor alone is at fault.
        case 9:
            fault.patch.insert("cursor", QStringLiteral("x"));
            draws.hostile = QStringLiteral("wrong cursor");
            draws.expected = QStringLiteral("Cloud inventory cursor is invalid.");
            break;
        // Reached by kind 8, the one receive kind without a label. The second entry takes the
        // first one's sequence, so the order stands still instead of rising.
        default: {
            QJsonObject second = item(1);
            second.insert("sequence", item(0).value("sequence"));
            changed[1] = second;
            draws.hostile = QStringLiteral("non-increasing sequence");
            draws.expected = QStringLiteral("Cloud inventory encryption identity is invalid.");
            break;
        }
        }
        fault.patch.insert("items", changed);
        control_fault(QStringLiteral("inventory"), fault);
        return true;
    }

    // The send as the runtime runs it, restored from its last checkpoint after a network end.
    desktop::relay::RelayTransferSnapshot run_send()
    {
        QString error;
        for (int run = 0;; ++run) {
            // A new transport for each run carries nothing over in memory; a restored run has the
            // saved checkpoint to go on from. It lives until the end of the loop body, after the
            // wait for it to fall quiet.
            auto transport = make_send_transport();
            desktop::relay::StartRelaySendRequest request;
            request.files = { send->file };
            if (run == 0) {
                transport->start_send(send->transfer, request);
            } else {
                // The restored job is a new transfer with its own id, tied to the same cloud
                // transfer through the metadata. It must take in the metadata before the transport
                // is asked to restore it.
                send->transfer = std::make_shared<desktop::relay::RelayTransfer>(
                    QStringLiteral("seed-send-%1").arg(run), request,
                    desktop::relay::RelayRetryPolicy {}, harness.clock);
                desktop::relay::RelayResumeMetadata metadata;
                metadata.transfer_id = send->admission.transfer_id;
                metadata.resume_eligible = true;
                metadata.file = send->file;
                send->transfer->restore_from_resume(metadata);
                transport->restore_send(send->transfer, request, metadata);
            }
            const QString id = send->transfer->id();
            // A background send may stop at `finalizing` without a terminal state, and that counts
            // as done here. On a timeout the expectation fails, but the snapshot is still read and
            // judged below.
            EXPECT_TRUE(vf::test_support::wait_until(
                [&] {
                    const auto s = send->transfer->snapshot();
                    return (CloudTransportHarness::terminal(send->transfer)
                               || (draws.background && s.finalizing))
                        && transport->is_quiescent(id);
                },
                budget_left()))
                << "the seed's time ran out: " << describe(draws);
            const auto s = send->transfer->snapshot();
            // Network and rate-limit ends are worth another run. Any other failure, such as a
            // hostile answer's, is returned at once so that its message is the one compared.
            const bool retry = s.state == RelayTransferState::failed
                && (s.last_error_category == RelayErrorCategory::network_error
                    || s.last_error_category == RelayErrorCategory::rate_limited);
            if (!retry || run == kRestores)
                return s;
        }
    }

    std::unique_ptr<CloudRelayTransport> make_send_transport()
    {
        // The callbacks hold plain pointers to `send` and the fixture, so the transport must be
        // gone before either is. run_send keeps it local for that reason.
        CloudTransportSend *held = send.get();
        return std::make_unique<CloudRelayTransport>(
            [held](const std::shared_ptr<desktop::relay::RelayTransfer> &,
                desktop::relay::RelayTransferDirection) -> std::optional<CloudTransferContext> {
                return held->context;
            },
            [this](const std::shared_ptr<desktop::relay::RelayTransfer> &,
                desktop::relay::RelayTransferDirection,
                const desktop::relay::RelayResumeMetadata &) -> std::optional<CloudCheckpoint> {
                // Asked for anew at each restore, so it gives the newest saved checkpoint; the
                // context's initial one serves until something has been saved.
                const auto saved = harness.saved_checkpoints();
                return saved.empty() ? send->context.checkpoint
                                     : std::optional<CloudCheckpoint>(saved.back());
            },
            harness.checkpoint_progress(*send), CloudRelayTransport::CheckpointCallback {});
    }

    // The whole seal: from the checkpoints, or from the staging records in background mode.
    bool seal(QString *error)
    {
        // A copy is brought up to date with the coordinator's present policy and edge origin,
        // leaving the admission held by `send` as it was. A missing policy returns false without a
        // text in `error`.
        CloudSenderAdmission admitted = send->admission;
        const auto policy = harness.coordinator->sender_concurrency_policy(admitted.transfer_id);
        if (!policy)
            return false;
        admitted.max_concurrent_relay_streams = policy->max_concurrent_relay_streams;
        admitted.relay_admission_mode = policy->relay_admission_mode;
        admitted.edge_origin = harness.coordinator->sender_edge_origin(admitted.transfer_id);
        std::optional<QJsonObject> body;
        if (draws.background) {
            // Copied under the lock so that the coordinator is called without holding it. The
            // newest record is the one that is sealed.
            std::vector<CloudUploadStagingProgress> progress;
            {
                std::lock_guard guard(staging.mutex);
                progress = staging.progress;
            }
            if (progress.empty())
                return false;
            body = harness.coordinator->prepare_staged_seal_body(
                admitted.transfer_id, harness.cookie, { progress.back() }, std::nullopt, error);
        } else {
            // An empty file commits nothing: its initial checkpoint is already its whole.
            const auto saved = harness.saved_checkpoints();
            const CloudCheckpoint last = saved.empty() ? *send->context.checkpoint : saved.back();
            // The confirmed way first gives the coordinator the last checkpoint; the seal body
            // prepared next is built from that restored state.
            if (!harness.coordinator->restore_sender(admitted, harness.cookie, { last }, error))
                return false;
            body = harness.coordinator->prepare_seal_body(
                admitted.transfer_id, harness.cookie, std::nullopt, error);
        }
        return body
            && harness.coordinator->send_seal_body(
                admitted.transfer_id, harness.cookie, *body, error);
    }

    // The recipient as the runtime binds it, restored from its last published checkpoint after
    // a network end, as the runtime's retry will.
    desktop::relay::RelayTransferSnapshot run_receive(QString *error)
    {
        // Early returns in this method give an empty snapshot. The reason, where a coordinator
        // call gave one, is left in `error`, which the test prints with its failure.
        const QUrl expected = harness.api.resolved(QUrl(QStringLiteral("/dl")));
        const auto preview
            = harness.coordinator->preview_recipient(send->peer.link, expected, {}, error, nullptr);
        if (!preview)
            return {};
        const QDir folder(harness.folder.filePath(QStringLiteral("received")));
        QDir().mkpath(folder.path());
        // Kept in members, because watch_output and the test's final checks must look at the same
        // paths as the job. Until this line runs, `output` is empty and watch_output does nothing.
        output = cloud_checkpoint_canonical_path(folder.filePath(QStringLiteral("file.bin")));
        partial
            = cloud_checkpoint_canonical_path(folder.filePath(QStringLiteral(".file.bin.part")));
        auto context
            = harness.coordinator->begin_recipient(*preview, send->file_id, partial, output, error);
        if (!context)
            return {};
        context->resources = harness.resources;
        overrides(*context);
        // The receiver's own retry timing, set here because overrides() covers what both sides
        // share. The scheduler ignores the requested delay and goes on after 1 ms, so backoff
        // costs the seed no time.
        context->download_retry_base_ms = 1;
        context->download_retry_scheduler
            = [](int, std::function<void()> then) { QTimer::singleShot(1, std::move(then)); };
        // Holds the parts that stay the same for the whole job. The binding depends on the
        // checkpoint's content, so `save` adds it to a copy each time.
        CloudCheckpointSecret secret;
        secret.transfer_id = context->transfer_id;
        secret.file_id = context->file_id;
        secret.owner_identity = context->checkpoint->owner_identity;
        secret.link = send->admission.locator;
        secret.receiving_session_bearer = context->receive_session_token;
        secret.job_key = context->job_key;
        std::mutex mutex;
        std::optional<CloudCheckpoint> published;
        // Passes the last stored checkpoint along with the new one, or null for the first.
        // `published` moves on after a successful save alone, so after a failed one the next call
        // still refers to what the store really holds.
        const auto save = [&](const CloudCheckpoint &checkpoint) {
            CloudCheckpointSecret bound = secret;
            bound.public_checkpoint_binding = cloud_checkpoint_binding(checkpoint);
            std::lock_guard guard(mutex);
            const bool ok = harness.checkpoint_store.save(
                checkpoint, bound, [](const CloudCheckpoint &, QString *) { return true; }, nullptr,
                published ? &*published : nullptr);
            if (ok)
                published = checkpoint;
            return ok;
        };
        // The initial checkpoint must be stored before the first run, since a run that ends early
        // is restored from `published`.
        if (!save(*context->checkpoint))
            return {};
        // Copied by value into the recorder below, which ties the created file to this first
        // checkpoint however far `published` has moved by then.
        const CloudCheckpoint initial = *context->checkpoint;
        context->destination_recorder
            = [this, initial](const CloudCheckpoint &created, QString *failure) {
                  return cloud_save_cleanup_destination(harness.store, initial, created, failure);
              };
        desktop::relay::StartRelayReceiveRequest request;
        request.output_path = output;
        request.partial_path = partial;
        desktop::relay::RelayTransferSnapshot s;
        for (int run = 0;; ++run) {
            // `held` and `loaded` are declared before the transport, whose callbacks refer to
            // them, so they are destroyed after it.
            CloudTransferContext held = *context;
            // A job that ended before publishing the checkpoint naming its partial file: the
            // clean-up record kept the file's identity, as a restarted runtime finds it.
            std::optional<CloudCheckpoint> loaded;
            {
                std::lock_guard guard(mutex);
                loaded = published;
            }
            // The checkpoint store is asked first, the clean-up record second. If neither knows
            // the file, the run goes on with the checkpoint as loaded.
            if (run > 0 && loaded && loaded->recipient_destination_identity.isEmpty()) {
                auto recovered = harness.checkpoint_store.recover_initial_receive_destination(
                    *loaded, loaded->owner_identity, nullptr);
                if (!recovered)
                    recovered = cloud_recover_cleanup_destination(
                        harness.store, *loaded, loaded->owner_identity, nullptr);
                if (recovered)
                    loaded = recovered;
            }
            auto transport = std::make_unique<CloudRelayTransport>(
                [&](const std::shared_ptr<desktop::relay::RelayTransfer> &,
                    desktop::relay::RelayTransferDirection) -> std::optional<CloudTransferContext> {
                    return held;
                },
                [&](const std::shared_ptr<desktop::relay::RelayTransfer> &,
                    desktop::relay::RelayTransferDirection,
                    const desktop::relay::RelayResumeMetadata &) -> std::optional<CloudCheckpoint> {
                    return loaded;
                },
                save, [](const CloudCheckpoint &) { return true; });
            auto transfer = std::make_shared<desktop::relay::RelayTransfer>(
                QStringLiteral("seed-receive-%1").arg(run), request,
                desktop::relay::RelayRetryPolicy {}, harness.clock);
            transfer->begin_preparing();
            // The first run starts from the context; later ones are restored, with the checkpoint
            // coming through the callback and not through the empty metadata.
            if (run == 0)
                transport->start_receive(transfer, request);
            else
                transport->restore_receive(transfer, request, {});
            // The condition also checks the output at each look, so a wrong file that is placed
            // and later removed can still be noticed.
            EXPECT_TRUE(vf::test_support::wait_until(
                [&] {
                    watch_output();
                    return CloudTransportHarness::terminal(transfer)
                        && transport->is_quiescent(transfer->id());
                },
                budget_left()))
                << "the seed's time ran out: " << describe(draws);
            s = transfer->snapshot();
            const bool retry = s.state == RelayTransferState::failed
                && (s.last_error_category == RelayErrorCategory::network_error
                    || s.last_error_category == RelayErrorCategory::rate_limited);
            if (!retry || run == kRestores)
                return s;
        }
    }

    // Applied to the sender's and the receiver's context alike. The short deadlines are what let a
    // late or stalled answer end within a seed's time, and the fault delays are chosen against
    // them.
    void overrides(CloudTransferContext &context)
    {
        context.diagnostic_overrides = true;
        context.response_deadline_ms = 1000;
        context.payload_deadline_ms = 2000;
        context.upload_retry_base_ms = 1;
        context.upload_retry_scheduler
            = [](int, std::function<void()> then) { QTimer::singleShot(1, std::move(then)); };
        context.clock_seconds = [this] { return harness.host.service().cloud_now(); };
    }

    // Any file at the output path must be the source's bytes, at every moment we look.
    void watch_output()
    {
        if (output.isEmpty())
            return;
        const QFileInfo info(output);
        if (!info.exists())
            return;
        // Each wait looks every few milliseconds: a file already read, unchanged since, is not
        // hashed again (hashing the whole file at every look was most of a seed's time).
        const QString look = QStringLiteral("%1:%2:%3")
                                 .arg(info.size())
                                 .arg(info.lastModified().toMSecsSinceEpoch())
                                 .arg(info.metadataChangeTime().toMSecsSinceEpoch());
        // A file that cannot be opened is not remembered as seen, so the next look tries it again.
        QFile file(output);
        if (look == last_look || !file.open(QIODevice::ReadOnly))
            return;
        last_look = look;
        // Counted instead of failed on the spot, since this runs inside a polling loop; the test
        // checks the count once after the receive.
        if (vf::test_support::sha256_of(file.readAll()) != source_digest)
            ++wrong_outputs;
    }

    // One deadline for the whole seed, every run of both sides: a seed that stops moving fails
    // with its draws, well before the program's own ctest deadline ends it unexplained.
    static constexpr qint64 kSeedBudgetMs = 240000;
    // Both sides draw on the same remaining time: if the send took 200 s, the receive has 40 s
    // left. Once it is used up, further waits get 0.
    int budget_left() const
    {
        return int(std::clamp<qint64>(budget.remainingTime(), 0, kSeedBudgetMs));
    }

    // Runs from the fixture's construction, so starting the harness and preparing the file count
    // towards it too.
    QDeadlineTimer budget { kSeedBudgetMs };
    CloudTransportHarness harness;
    std::mt19937 random;
    Draws draws;
    std::unique_ptr<CloudTransportSend> send;
    CloudStagingRecords staging;
    QByteArray source_digest;
    QString output;
    QString partial;
    QString last_look;
    // Distinct wrong states of the output file, as watch_output skips a file it has already read.
    int wrong_outputs = 0;
    // Faults placed on the sender so far; a 403 on a PUT is allowed while this is 0.
    int send_faults = 0;
    bool put_refused = false;
};

TEST_P(CloudFaultSeed, EndsWithTheSourcesBytesOrTheHostileAnswersReason)
{
    draw_shape();
    // One seed in four takes one hostile answer, each answer in turn.
    const bool hostile = GetParam() % 4 == 3;
    // Follows from the seed's number, not from a draw: seed 3 takes kind 0, seed 7 kind 1, seed 55
    // kind 13 and seed 59 kind 0 again. A full round therefore takes 56 seeds, which the default
    // 64 cover.
    const int hostile_kind = (GetParam() / 4) % kHostiles;
    const bool hostile_send = hostile && hostile_kind < kSendHostiles;
    if (hostile)
        draws.background = hostile_kind == 0 ? false
            : hostile_kind < kSendHostiles   ? true
                                             : draws.background;
    // Every hostile answer needs two segments to bend.
    if (hostile && segments() < 2) {
        // Replaces the drawn shape with four one-frame segments, the last holding a single byte.
        draws.frames = 1;
        draws.size = 3 * kMiB + 1;
    }
    QString error;
    // Comes after the shape and mode are final and before any fault is placed, because the rules
    // need the transfer id made here.
    auto made = harness.make_send(draws.size, draws.frames, draws.background, &error);
    ASSERT_TRUE(made) << describe(draws) << " " << error.toStdString();
    send = std::make_unique<CloudTransportSend>(std::move(*made));
    source_digest = vf::test_support::sha256_of(send->bytes);
    if (draws.background)
        staging.bind(send->context);
    overrides(send->context);
    // The initial checkpoint is saved before the send starts, as the relay runtime saves it.
    ASSERT_TRUE(harness.checkpoint_progress(*send)(*send->context.checkpoint));
    if (hostile_send)
        draw_hostile_send(hostile_kind);
    // Hostile seeds get no recoverable faults, so the message at the end can come from the hostile
    // answer alone. Others get one to three, all placed before the send; those for the receiver
    // wait until their route is used.
    if (!hostile) {
        for (int faults = 1 + pick(3); faults > 0; --faults)
            draw_recoverable();
    }
    // The text is built now, before a receiving side's hostile answer is drawn. That is why later
    // checks call describe again and the line is printed a second time below.
    SCOPED_TRACE(describe(draws));
    // Every seed's draws, so a run shows what it covered.
    std::printf("%s\n", describe(draws).c_str());

    const auto sent = run_send();
    // The transfer never gets as far as a seal, so there is nothing to receive.
    if (hostile_send) {
        EXPECT_EQ(sent.state, RelayTransferState::failed) << describe(draws);
        EXPECT_EQ(sent.safe_error_message, draws.expected) << describe(draws);
        return;
    }
    // Asks for "not failed" instead of "completed", because a background send is handed on while
    // still finalizing.
    ASSERT_NE(sent.state, RelayTransferState::failed)
        << describe(draws) << " " << sent.safe_error_message.toStdString();
    ASSERT_TRUE(seal(&error)) << describe(draws) << " " << error.toStdString();

    if (hostile) {
        // The real first page, read through a session of our own, is what a hostile page bends.
        CloudScriptedPeer reader;
        const QString token = CloudScriptedPeer::make_session_token();
        QJsonObject page;
        if (draws.background) {
            // In background mode the send returns before the service need have committed all
            // segments, and a page read too early could lack entries the hostile page is built
            // from.
            ASSERT_TRUE(vf::test_support::wait_until(
                [&] {
                    return harness.service_file(*send).value("committed_segments").toInteger()
                        == qint64(segments());
                },
                60000));
        }
        if (reader.receive(harness.api, send->peer, token).status == 200)
            page = reader
                       .inventory(
                           harness.api, token, send->admission.transfer_id, send->file_id, 64, 0)
                       .body;
        // Shifts the kinds by the three send answers, so 3 to 13 become 0 to 10.
        ASSERT_TRUE(draw_hostile_receive(hostile_kind - kSendHostiles, page)) << describe(draws);
        std::printf("%s\n", describe(draws).c_str());
    }
    const auto received = run_receive(&error);
    // One more look after the last run, for a file placed since the wait's final check.
    watch_output();
    EXPECT_EQ(wrong_outputs, 0) << describe(draws);
    if (!draws.hostile.isEmpty()) {
        EXPECT_EQ(received.state, RelayTransferState::failed) << describe(draws);
        EXPECT_EQ(received.safe_error_message, draws.expected) << describe(draws);
        // The right message is not enough: a refused download must leave nothing at the output
        // path, not even good bytes.
        EXPECT_FALSE(QFileInfo::exists(output)) << describe(draws);
        return;
    }
    ASSERT_EQ(received.state, RelayTransferState::completed)
        << describe(draws) << " " << received.safe_error_message.toStdString() << " "
        << error.toStdString();
    // Read afresh, so a completed run is checked against the source even if watch_output skipped
    // the file.
    QFile placed(output);
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    EXPECT_EQ(vf::test_support::sha256_of(placed.readAll()), source_digest)
        << describe(draws);
    EXPECT_FALSE(QFileInfo::exists(partial))
        << "a completed run leaves no partial file: " << describe(draws);
}

// The upper bound is excluded, so 64 seeds run as 0 to 63.
INSTANTIATE_TEST_SUITE_P(Seeds, CloudFaultSeed, ::testing::Range(0, seed_count()));

} // namespace cloud_fault_seeds_test
} // namespace vorlen::native
