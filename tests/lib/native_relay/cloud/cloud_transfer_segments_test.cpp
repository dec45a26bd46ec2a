// The cloud coordinator with real segments on both sides: a sender admitted by the coordinator
// whose files the scripted peer uploads with the contexts it issued, checkpointed, restored and
// sealed in both upload modes; a recipient that previews, begins, downloads every segment into
// its partial files, checkpoints, restores, places and confirms, at home and after a move.
// Secrets live in the real Secret Service inside the test keyring, else in memory.

#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/cloud/cloud_control.h"
#include "native_relay/cloud/cloud_transfer_coordinator.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/cloud/cloud_upload_staging.h"

#include "desktop_client/secure_store/secure_store.h"
#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/in_memory_native_secure_store.h"
#include "support/cloud_scripted_peer.h"
#include "support/qt_gtest_printers.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vorlen::native {
namespace cloud_transfer_segments_test {

using devservice::DevAccount;
using devservice::DevCloudFault;
using devservice::DevCloudSettings;
using devservice::DevServiceHost;
using test::CloudPeerFile;
using test::CloudPeerReceiveProgress;
using test::CloudPeerSendProgress;
using test::CloudPeerTransfer;
using test::CloudScriptedPeer;

// The dev service's clock is pinned to this value in SetUp, so service time stands still however
// long a test runs.
constexpr qint64 kNow = 1800000000;
const QString kOwner = QStringLiteral("account-ada");

// The same size and seed give the same bytes on every run, so a test can rebuild or compare
// content without keeping files around. The buffer starts uninitialized and the loop writes every
// byte of it; size 0 gives an empty array.
QByteArray content_of(qint64 size, quint32 seed)
{
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &c : bytes)
        c = static_cast<char>(generator.bounded(256));
    return bytes;
}

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The device and inode of a file, as checkpoints name a destination.
QString identity_of(const QString &path)
{
    // The result has the form "device:inode", for example "64768:2001", the same form admission()
    // invents for its source files. A path that cannot be read by stat gives an empty string, so
    // the file must exist before this is called.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return QStringLiteral("%1:%2").arg(quint64(info.st_dev)).arg(quint64(info.st_ino));
}

// Holds one dev service with three regions, one signed-in account, and the store, executor and
// coordinator built on them. Tests replace the coordinator to play a restart, while the store and
// the service live on for the whole test.
class CloudSegmentsTest : public ::testing::Test
{
protected:
    // The order counts here: the platform store and the executor must be in place before the
    // coordinator is made, because make_coordinator() picks the store and takes the executor at
    // that moment.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        host.service().set_clock([] { return kNow; });
        // The settings are read, changed in one field and written back, so the other fields keep
        // the service's defaults.
        DevCloudSettings settings = host.service().cloud_settings();
        settings.background_step_ms = 0; // processing moves only when a test says so
        host.service().set_cloud_settings(settings);
        DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        cookie = host.service().open_session(QStringLiteral("ada"));
        ASSERT_FALSE(cookie.isEmpty());
        // With the variable set, secrets go to the platform's store. The process id and a random
        // number in the name keep runs side by side, or one after another, from meeting each
        // other's records. A store that cannot be made stops the test here instead of falling back
        // to memory.
        if (!qEnvironmentVariableIsEmpty("VF_TEST_KEYRING")) {
            platform = desktop::make_platform_secure_store(
                QStringLiteral("vf-cloud-segments-%1-%2")
                    .arg(QCoreApplication::applicationPid())
                    .arg(QRandomGenerator::global()->generate()),
                5000);
            ASSERT_TRUE(platform);
        }
        // The deadline is set before the lambda copies the adapter; a change to this local
        // afterwards would not reach the copy that serves the requests.
        QtCloudControlAdapter reach(manager, eu, {}, true);
        reach.deadline_ms = 20000;
        // Every control request of every coordinator in the fixture goes through this function.
        // The hook is looked up through this at call time, so a test may set or clear it after
        // SetUp. It runs to its end before the request is handed on. The peer is not given this
        // executor.
        executor = [reach, this](const CloudControlRequest &request) {
            if (before_request)
                before_request(request);
            return reach(request);
        };
        coordinator = make_coordinator();
        ASSERT_TRUE(folder.isValid());
    }

    // The choice is made on each call, but a coordinator keeps the store it was built with. The
    // cast gives both branches one type; without it the conditional would have two different store
    // classes and would not compile.
    NativeSecureStore &store() { return platform ? static_cast<NativeSecureStore &>(*platform) : memory; }

    // A new coordinator shares the store and the service with the one before it but none of its
    // objects in memory. Whatever a test expects to survive a restart must therefore come from the
    // store or be handed in again through a restore call.
    std::unique_ptr<CloudTransferCoordinator> make_coordinator()
    {
        return std::make_unique<CloudTransferCoordinator>(store(), executor, eu, true);
    }

    // Builds the descriptor only; nothing is sent to the service yet. Names count up from the
    // list's size before the append, so three sizes give file-0.bin, file-1.bin and file-2.bin.
    // The link names EU whatever home the transfer gets later.
    CloudPeerTransfer transfer(const QList<qint64> &sizes, int frames_per_segment)
    {
        QList<CloudPeerFile> files;
        for (qint64 size : sizes)
            files.append({ {}, QStringLiteral("file-%1.bin").arg(files.size()), size, {} });
        auto made = CloudScriptedPeer::make_transfer(files, eu, {}, frames_per_segment);
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded and an empty transfer goes back to the caller. The other helpers with a result
        // do the same.
        EXPECT_TRUE(made.has_value());
        return made.value_or(CloudPeerTransfer {});
    }

    static QJsonObject choices()
    {
        // Shared by both ways of creating a transfer, through the coordinator and straight through
        // the peer, so the two ask for the same terms. Retention is 7 * 86400 = 604800 seconds,
        // seven days.
        return { { "funding", "free_account" }, { "workspace_id", "private_workspace" },
            { "friendly_name", "Holiday" }, { "password", QString() },
            { "retention_seconds", 7 * 86400 } };
    }

    CloudSenderAdmission admission(const CloudPeerTransfer &made, bool background) const
    {
        // What the coordinator is asked to admit is read back from the descriptor the peer made,
        // so ids, names and sizes agree with the encrypted descriptor sent beside them. The edge
        // origin and the concurrency policy stay unset, since they are known only after admission.
        CloudSenderAdmission a;
        a.owner_identity = kOwner;
        a.transfer_id = made.transfer_id;
        a.locator = made.locator;
        a.job_key = made.job_key;
        a.frames_per_segment = made.frames_per_segment;
        a.api_origin = eu;
        a.version = made.version;
        a.create_body = choices();
        a.create_body.insert("encrypted_descriptor", made.encrypted_descriptor);
        // The key is added only for background uploads; in the confirmed mode the body does not
        // carry it at all.
        if (background)
            a.create_body.insert("upload_processing_mode", "background_v1");
        // Ordinals follow the order of the descriptor's array. The first file gets ordinal 0 and
        // source identity "64768:2000", the second 1 and "64768:2001"; the increment comes last
        // because the identity is built from the value before it.
        qint64 ordinal = 0;
        for (const QJsonValue &value : made.descriptor.value("files").toArray()) {
            const QJsonObject file = value.toObject();
            CloudSenderFile f;
            f.file_id = file.value("file_id").toString();
            f.name = file.value("name").toString();
            f.path = QStringLiteral("/home/ada/") + f.name;
            f.source_identity = QStringLiteral("64768:%1").arg(2000 + ordinal);
            // The descriptor carries sizes as strings, so the value is taken as text first and
            // then parsed; asking the JSON value for a number would give 0.
            f.size = file.value("size").toString().toLongLong();
            f.ordinal = ordinal++;
            a.files.append(f);
        }
        return a;
    }

    // The checkpoint saved through the store over the one published before (none for a file's
    // first); the one it publishes is what a queue record keeps.
    std::optional<CloudCheckpoint> save(const CloudCheckpoint &checkpoint, const QByteArray &job_key,
        const QString &locator, const QString &bearer, const std::optional<CloudCheckpoint> &before)
    {
        // The secret repeats the checkpoint's version, transfer, file and owner beside the link,
        // key and bearer, so the two halves describe the same file. A sender has no receiving
        // session and passes an empty bearer.
        CloudCheckpointSecret secret;
        secret.version = checkpoint.checkpoint_version;
        secret.transfer_id = checkpoint.transfer_id;
        secret.file_id = checkpoint.file_id;
        secret.owner_identity = checkpoint.owner_identity;
        secret.link = locator;
        secret.job_key = job_key;
        secret.receiving_session_bearer = bearer;
        std::optional<CloudCheckpoint> published;
        QString error;
        CloudCheckpointStore checkpoints(store());
        const bool saved = checkpoints.save(
            checkpoint, secret,
            [&](const CloudCheckpoint &made, QString *) {
                // The callback stands in for the queue: it keeps the checkpoint it is given and
                // accepts it by returning true. Callers must go on from this published copy, not
                // from the one they passed in, because the next save is compared against it as the
                // predecessor.
                published = made;
                return true;
            },
            &error, before ? &*before : nullptr);
        EXPECT_TRUE(saved) << error.toStdString();
        // A failed save returns nothing even if the callback already ran, so a caller cannot go on
        // from a checkpoint whose save did not finish.
        return saved ? published : std::nullopt;
    }

    int logged(const QString &route, const QString &transfer_id, int status_class = 0)
    {
        // Counts log entries of one route for one transfer. A status class of 0 counts every
        // answer; 2 counts 200 to 299, since integer division turns 204 / 100 into 2. Tests read
        // it before and after a step to see how many requests that step caused.
        int n = 0;
        for (const QJsonValue &entry : host.service().cloud_log(transfer_id)) {
            const QJsonObject e = entry.toObject();
            n += e.value("route").toString() == route
                && (status_class == 0 || e.value("status").toInt() / 100 == status_class);
        }
        return n;
    }

    QList<QString> seal_bodies(const QString &transfer_id)
    {
        // Only seals the service answered with 200 are kept, in the order of its log. The hash is
        // the one the service recorded for the body, so comparing two entries compares what was
        // sent.
        QList<QString> bodies;
        for (const QJsonValue &entry : host.service().cloud_log(transfer_id)) {
            if (entry.toObject().value("route").toString() == QLatin1String("seal")
                && entry.toObject().value("status").toInt() == 200)
                bodies.append(entry.toObject().value("body_sha256").toString());
        }
        return bodies;
    }

    QJsonObject segment_dump(const QString &transfer_id, int ordinal, qint64 index)
    {
        const QJsonArray segments = host.service()
                                        .cloud_transfer(transfer_id)
                                        .value("files")
                                        .toArray()
                                        .at(ordinal)
                                        .toObject()
                                        .value("segments")
                                        .toArray();
        for (const QJsonValue &value : segments) {
            if (value.toObject().value("segment_index").toInteger() == index)
                return value.toObject();
        }
        return {};
    }

    // Members are initialized from top to bottom and destroyed from bottom to top. The host must
    // come before the three addresses, which ask it for their value, and the stores, network
    // manager and executor must come before the coordinator, so that it goes away before the
    // things it uses.
    DevServiceHost host { { QStringLiteral("EU"), QStringLiteral("US"), QStringLiteral("AP") } };
    QUrl eu { host.base_url(QStringLiteral("EU")) };
    QUrl us { host.base_url(QStringLiteral("US")) };
    QUrl ap { host.base_url(QStringLiteral("AP")) };
    QNetworkAccessManager manager;
    InMemoryNativeSecureStore memory;
    std::unique_ptr<desktop::SecureStore> platform;
    CloudScriptedPeer peer;
    QString cookie;
    // Empty unless a test sets it. A hook that captures a test's locals by reference must not be
    // called once those locals are gone.
    std::function<void(const CloudControlRequest &)> before_request;
    CloudControlExecutor executor;
    std::unique_ptr<CloudTransferCoordinator> coordinator;
    QTemporaryDir folder;
};

// ---- Sender -------------------------------------------------------------------------------

// The coordinator admits, each file gets its context, the peer uploads with the context's key,
// ordinal and origins (grants name no edge, so the context's edge is the one confirmed at), every
// committed checkpoint is saved, and a restored sender seals once; after a restart the stored
// body is sent again byte for byte. In background mode the pages are walked file by file until
// "complete", and the seal is made from the staging records the peer left.
TEST_F(CloudSegmentsTest, SenderEndToEndInBothModes)
{
    DevCloudSettings settings = host.service().cloud_settings();
    settings.grant_edge_origin = false;
    // One entry per page makes the four files below take several pages, so the paging cursor is
    // exercised and not just the first answer.
    settings.page_size = 1;
    host.service().set_cloud_settings(settings);
    // The sizes cover an empty file, a file of a few bytes, and files just past one and two
    // mebibytes, whose last segment holds only a few bytes.
    const QList<qint64> sizes = { 2 * 1048576 + 5, 0, 1048577, 3 };
    // Both modes run the same steps on a transfer of their own, so the log counts and segment
    // dumps of one do not mix with those of the other.
    for (const bool background : { false, true }) {
        SCOPED_TRACE(background ? "background" : "confirmed");
        const CloudPeerTransfer made = transfer(sizes, 1);
        const CloudSenderAdmission asked = admission(made, background);
        QString error;
        ASSERT_TRUE(coordinator->admit_sender(asked, cookie, &error)) << error.toStdString();
        // The draft is the admission plus what the coordinator learned while admitting: the edge
        // origin and the concurrency policy. The restores and the progress calls below get this
        // completed form, not the one first asked for.
        CloudSenderAdmission draft = asked;
        draft.edge_origin = coordinator->sender_edge_origin(asked.transfer_id);
        const auto policy = coordinator->sender_concurrency_policy(asked.transfer_id);
        ASSERT_TRUE(policy);
        draft.max_concurrent_relay_streams = policy->max_concurrent_relay_streams;
        draft.relay_admission_mode = policy->relay_admission_mode;

        // These three lists get one entry per file, in ordinal order, and are later indexed by
        // ordinal. A file that added to one and not to the others would shift every comparison
        // after it.
        QList<CloudCheckpoint> published;
        QList<CloudUploadStagingProgress> staging;
        QList<QByteArray> contents;
        for (const CloudSenderFile &file : asked.files) {
            SCOPED_TRACE(file.ordinal);
            const auto context = coordinator->sender_context(asked.transfer_id, file.file_id, cookie, &error);
            ASSERT_TRUE(context && context->checkpoint) << error.toStdString();
            EXPECT_EQ(context->job_key, made.job_key);
            EXPECT_EQ(context->file_ordinal, quint64(file.ordinal));
            EXPECT_EQ(context->background_upload, background);
            EXPECT_EQ(context->edge_origin, host.service().cloud_edge_url("EU"));
            EXPECT_TRUE(context->allow_loopback_http);
            // The peer works from what the context says, not from what the test made.
            CloudPeerTransfer as_context = made;
            as_context.job_key = context->job_key;
            as_context.frames_per_segment = int(context->frames_per_segment);
            peer.remember_edge_origin(context->transfer_id, context->edge_origin);
            contents.append(content_of(file.size, quint32(1000 + file.ordinal)));
            CloudPeerSendProgress progress;
            // The peer extends the commitment chain from the value in the coordinator's first
            // checkpoint. Both sides must start from the same value, or the seal made from the
            // result would not match.
            progress.commitment_chain = context->checkpoint->commitment_chain;
            // The first checkpoint is saved before any segment goes out and has no predecessor. In
            // background mode it is also the last one saved for the file.
            auto last = save(*context->checkpoint, context->job_key, made.locator, {}, std::nullopt);
            ASSERT_TRUE(last);
            const auto geometry = cloud_transfer::segment_geometry(quint64(file.size), context->frames_per_segment);
            ASSERT_TRUE(geometry);
            // Each pass must move progress on by sending a segment or leave the test through the
            // assertion. A file whose geometry has no segments skips the loop and publishes its
            // first checkpoint unchanged.
            while (progress.next_committed_segment < geometry->segment_count) {
                ASSERT_TRUE(peer.send_segment(context->api_origin, context->session_cookie, as_context,
                    int(context->file_ordinal), contents.last(), background, &progress, &error))
                    << error.toStdString();
                if (background)
                    continue; // a background sender's progress lives in its staging records
                // Starts from the checkpoint published last and changes only the two progress
                // fields, so everything that save() settled earlier is carried along. The segment
                // count and the chain move together, since the chain covers exactly the segments
                // counted.
                CloudCheckpoint next = *last;
                next.next_committed_segment = progress.next_committed_segment;
                next.commitment_chain = progress.commitment_chain;
                last = save(next, context->job_key, made.locator, {}, last);
                ASSERT_TRUE(last);
            }
            published.append(*last);
            // Recorded in both modes. Background sealing takes its progress from here, while in
            // confirmed mode the record only serves as the peer's own chain to compare the
            // published checkpoint with at the end.
            CloudUploadStagingProgress record;
            record.identity = cloud_upload_staging_identity(*context->checkpoint);
            record.next_staged_segment = progress.next_committed_segment;
            record.commitment_chain = progress.commitment_chain;
            staging.append(record);
        }

        // A restored sender (a fresh coordinator, as after a restart) prepares and sends the seal.
        auto restored = make_coordinator();
        ASSERT_TRUE(restored->restore_sender(draft, cookie, published, &error)) << error.toStdString();
        // No stored body is passed the first time, so the coordinator builds one. The background
        // form also needs the staging records, because the checkpoints it was restored with still
        // stand at the start of each file.
        const auto body = background
            ? restored->prepare_staged_seal_body(asked.transfer_id, cookie, staging, std::nullopt, &error)
            : restored->prepare_seal_body(asked.transfer_id, cookie, std::nullopt, &error);
        ASSERT_TRUE(body) << error.toStdString();
        // QJsonObject keeps its keys sorted, so writing the same object in compact form gives the
        // same bytes again. The comparison with the body prepared after the second restart depends
        // on that.
        const QByteArray persisted = QJsonDocument(*body).toJson(QJsonDocument::Compact);
        ASSERT_TRUE(restored->send_seal_body(asked.transfer_id, cookie, *body, &error)) << error.toStdString();

        if (background) {
            // Pages file by file (one entry each) until the service says "complete".
            QString status;
            // The status tested is the one on the last page of a walk. The service is told to
            // process after each walk, so what it gets done shows in the next one. The limits of 4
            // walks and 16 pages turn a state that never completes into a failure instead of an
            // endless loop.
            for (int pass = 0; pass < 4 && status != QLatin1String("complete"); ++pass) {
                // Both cursors at -1 ask for the beginning. Afterwards the file cursor comes from
                // the page and the segment cursor is 0. With four files at one entry a page, a
                // full walk sees four entries; a file skipped or sent twice would change that
                // count.
                int after_file = -1;
                qint64 after_segment = -1;
                int files_seen = 0;
                for (int pages = 0; pages < 16; ++pages) {
                    const auto page = restored->upload_progress(draft, cookie, after_file, after_segment, &error);
                    ASSERT_TRUE(page) << error.toStdString();
                    files_seen += page->value("files").toArray().size();
                    status = page->value("status").toString();
                    EXPECT_TRUE(page->value("handoff_accepted").toBool());
                    if (!page->value("files_has_more").toBool())
                        break;
                    after_file = int(page->value("next_file").toInteger());
                    after_segment = 0;
                }
                EXPECT_EQ(files_seen, sizes.size());
                host.service().process_cloud(asked.transfer_id, 1);
            }
            EXPECT_EQ(status, QStringLiteral("complete"));
        }

        // One seal; the stored body, prepared again after another restart, is the same bytes.
        const QJsonObject dump = host.service().cloud_transfer(asked.transfer_id);
        EXPECT_EQ(dump.value("seal").toObject().value("final_commitment_hash"), body->value("final_commitment_hash"));
        EXPECT_EQ(dump.value("seal").toObject().value("complete"), QJsonValue(true));
        auto again = make_coordinator();
        ASSERT_TRUE(again->restore_sender(draft, cookie, published, &error)) << error.toStdString();
        // The body is parsed back from the saved bytes, as it would be after a restart, and handed
        // in as the stored one.
        const QJsonObject stored = QJsonDocument::fromJson(persisted).object();
        const auto reprepared = background
            ? again->prepare_staged_seal_body(asked.transfer_id, cookie, staging, stored, &error)
            : again->prepare_seal_body(asked.transfer_id, cookie, stored, &error);
        ASSERT_TRUE(reprepared) << error.toStdString();
        EXPECT_EQ(QJsonDocument(*reprepared).toJson(QJsonDocument::Compact), persisted);
        ASSERT_TRUE(again->send_seal_body(asked.transfer_id, cookie, *reprepared, &error)) << error.toStdString();
        const QList<QString> bodies = seal_bodies(asked.transfer_id);
        // Both sends were accepted and had the same body. Comparing the service's hash with that
        // of the saved bytes also shows that what went over the wire is exactly what was saved,
        // not merely equal JSON.
        ASSERT_EQ(bodies.size(), 2);
        EXPECT_EQ(bodies.at(0), bodies.at(1));
        EXPECT_EQ(bodies.at(0), QString::fromLatin1(sha256(persisted).toHex()));

        // Every segment stored once, at its size, and the recipient's bytes are the sender's.
        for (int ordinal = 0; ordinal < sizes.size(); ++ordinal) {
            SCOPED_TRACE(ordinal);
            const QJsonArray segments = dump.value("files").toArray().at(ordinal).toObject().value("segments").toArray();
            const auto geometry = cloud_transfer::segment_geometry(quint64(sizes.at(ordinal)), 1);
            EXPECT_EQ(quint64(segments.size()), geometry->segment_count);
            for (const QJsonValue &segment : segments) {
                // One put per segment means nothing was uploaded again, neither by the restores
                // nor by the repeated seal. A confirmed upload leaves one confirmation and no
                // report for each segment, a background upload the reverse.
                EXPECT_EQ(segment.toObject().value("puts"), QJsonValue(1));
                EXPECT_EQ(segment.toObject().value("status"), QJsonValue("committed"));
                EXPECT_EQ(segment.toObject().value("confirmations"), QJsonValue(background ? 0 : 1));
                EXPECT_EQ(segment.toObject().value("uploaded_reports"), QJsonValue(background ? 1 : 0));
            }
        }
        // The peer now plays the recipient under a new session token. It must open the session
        // before it asks for pages.
        const QString token = CloudScriptedPeer::make_session_token();
        ASSERT_EQ(peer.receive(eu, made, token).status, 200);
        for (int ordinal = 0; ordinal < sizes.size(); ++ordinal) {
            CloudPeerReceiveProgress received;
            for (int pages = 0; !received.terminal && pages < 20; ++pages)
                ASSERT_TRUE(peer.receive_page(eu, token, made, ordinal, &received, &error)) << error.toStdString();
            EXPECT_TRUE(sha256(received.plaintext) == sha256(contents.at(ordinal)));
            // The chain is computed anew from the downloaded segments, so this match ties the
            // recipient's view to the sender's. Published checkpoints are compared only in
            // confirmed mode, because in background mode they still hold the starting chain.
            EXPECT_EQ(received.commitment_chain, staging.at(ordinal).commitment_chain);
            if (!background) {
                EXPECT_EQ(published.at(ordinal).commitment_chain, staging.at(ordinal).commitment_chain);
            }
        }
    }
}

// ---- Recipient ----------------------------------------------------------------------------

class CloudSegmentsRecipientTest : public CloudSegmentsTest
{
protected:
    // What the peer sent, kept with its plaintext so that the download can be compared byte for
    // byte; contents are in ordinal order.
    struct Sealed
    {
        CloudPeerTransfer transfer;
        QList<QByteArray> contents;
    };

    // A transfer with content, uploaded and sealed by the peer at `home`; its link names EU.
    Sealed sealed_at(const QUrl &home, const QList<qint64> &sizes, int frames_per_segment)
    {
        // The peer does the whole sending side here, without the coordinator. The order is fixed:
        // create first, then every file, and the seal last, since its body needs the final
        // commitment of each file.
        Sealed out;
        out.transfer = transfer(sizes, frames_per_segment);
        EXPECT_EQ(peer.create(home, cookie, CloudScriptedPeer::create_body(out.transfer, choices())).status, 201);
        QHash<QString, QString> commitments;
        const QJsonArray files = out.transfer.descriptor.value("files").toArray();
        for (int i = 0; i < sizes.size(); ++i) {
            out.contents.append(content_of(sizes.at(i), quint32(7000 + i)));
            CloudPeerSendProgress progress;
            QString error;
            EXPECT_TRUE(peer.send_file(home, cookie, out.transfer, i, out.contents.at(i), false, &progress, &error))
                << error.toStdString();
            // The final chain is stored under the file id, which is how the seal body looks it up,
            // not under the position in the list.
            commitments.insert(files.at(i).toObject().value("file_id").toString(), progress.commitment_chain);
        }
        const auto seal = CloudScriptedPeer::seal_body(out.transfer, commitments);
        EXPECT_TRUE(seal);
        EXPECT_EQ(peer.seal(home, cookie, out.transfer.transfer_id, seal.value_or(QJsonObject {})).status, 200);
        return out;
    }

    QUrl expected() const { return eu.resolved(QUrl(QStringLiteral("/dl"))); }

    struct Received
    {
        // Everything a restored session needs: the preview, the one token shared by all files, and
        // the checkpoints in descriptor order.
        CloudRecipientPreview preview;
        QString token;
        QList<CloudCheckpoint> checkpoints; // as last published, one per file
        QList<QString> outputs;
    };

    // Previews, begins every file (one session), downloads each into its partial file with the
    // peer, saving a checkpoint after every page, then restores a fresh coordinator and places.
    std::optional<Received> receive_all(const Sealed &sealed, const QString &name)
    {
        // Each call needs a name of its own within a test, because the partial and output paths
        // are built from it: "hops" gives hops.part-0 and hops-0.bin. A second call with the same
        // name would find its files already there.
        Received out;
        QString error;
        const auto preview = coordinator->preview_recipient(sealed.transfer.link, expected(), {}, &error, nullptr);
        EXPECT_TRUE(preview) << error.toStdString();
        if (!preview)
            return std::nullopt;
        out.preview = *preview;
        const QJsonArray files = preview->descriptor.value("files").toArray();
        for (int i = 0; i < files.size(); ++i) {
            const QString partial = folder.filePath(QStringLiteral("%1.part-%2").arg(name).arg(i));
            const QString output = folder.filePath(QStringLiteral("%1-%2.bin").arg(name).arg(i));
            // Called once per file, yet the files share one receiving session; the two-hop test
            // counts a single receive request for four files. The token from the last context is
            // thus the token of them all.
            const auto context = coordinator->begin_recipient(
                *preview, files.at(i).toObject().value("file_id").toString(), partial, output, &error);
            EXPECT_TRUE(context && context->checkpoint) << error.toStdString();
            if (!context || !context->checkpoint)
                return std::nullopt;
            EXPECT_EQ(context->api_origin, preview->api_origin);
            EXPECT_EQ(context->job_key, sealed.transfer.job_key);
            out.token = context->receive_session_token;
            auto last = save(*context->checkpoint, preview->job_key, preview->locator, out.token, std::nullopt);
            if (!last)
                return std::nullopt;
            // The peer downloads into the partial file, page by page, as the transport would.
            QFile sink(partial);
            // NewOnly makes the open fail if the partial file exists, so old bytes cannot end up
            // under a new checkpoint. The file is then limited to its owner, because it holds
            // decrypted content.
            EXPECT_TRUE(sink.open(QIODevice::WriteOnly | QIODevice::NewOnly));
            sink.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            CloudPeerTransfer as_context = sealed.transfer;
            as_context.job_key = context->job_key;
            CloudPeerReceiveProgress received;
            qsizetype written = 0;
            // The peer gathers the plaintext of all pages in one buffer, and written marks how
            // much of it is already in the file. If the buffer grows from 4 to 9 mebibytes, only
            // the last 5 are appended.
            for (int pages = 0; !received.terminal && pages < 40; ++pages) {
                if (!peer.receive_page(context->api_origin, context->receive_session_token, as_context,
                        int(context->file_ordinal), &received, &error, 2)) {
                    ADD_FAILURE() << error.toStdString();
                    return std::nullopt;
                }
                sink.write(received.plaintext.mid(written));
                written = received.plaintext.size();
                // The flush comes before the save, so that a checkpoint never counts bytes that
                // are still in QFile's own buffer.
                EXPECT_TRUE(sink.flush());
                // A page can end without a newly finished segment. There is no progress to record
                // then, and the checkpoint published last stays valid.
                if (received.next_segment == last->next_committed_segment)
                    continue;
                // The segment count, both chains, the server's cursor and the file's identity
                // describe one moment and are saved together. The identity is read from the
                // partial file after it exists; a rename within the folder keeps device and inode,
                // so it fits the placed file too.
                CloudCheckpoint next = *last;
                next.next_committed_segment = received.next_segment;
                next.commitment_chain = received.commitment_chain;
                next.recipient_prefix_sha512 = received.prefix_chain;
                next.server_availability_cursor = received.after;
                next.recipient_destination_identity = identity_of(partial);
                last = save(next, preview->job_key, preview->locator, out.token, last);
                if (!last)
                    return std::nullopt;
            }
            sink.close();
            EXPECT_TRUE(received.terminal);
            // The prefix chain the peer kept is the one the partial file gives when read again.
            QFile reread(partial);
            EXPECT_TRUE(reread.open(QIODevice::ReadOnly));
            // The digest is worked out from the file alone, up to the committed segment. With no
            // segment committed the expected value is 128 zeros, the hex width of a SHA-512
            // digest. A digest that failed becomes an empty string and cannot match.
            const auto prefix = cloud_checkpoint_prefix_digest(reread, context->logical_size,
                context->frames_per_segment, last->next_committed_segment, &error);
            EXPECT_EQ(prefix.value_or(QString()),
                last->next_committed_segment == 0 ? QString(128, u'0') : last->recipient_prefix_sha512);
            // Placed as the transport would, atomically.
            EXPECT_TRUE(reread.seek(0));
            EXPECT_TRUE(sha256(reread.readAll()) == sha256(sealed.contents.at(i)));
            reread.close();
            // QFile::rename does not overwrite, so an output file that already exists fails here
            // instead of being replaced.
            EXPECT_TRUE(QFile::rename(partial, output));
            out.checkpoints.append(*last);
            out.outputs.append(output);
        }
        // The restored session, in a fresh coordinator, is the one that places and confirms.
        coordinator = make_coordinator();
        EXPECT_TRUE(coordinator->restore_recipient_session(out.preview, out.token, out.checkpoints, &error))
            << error.toStdString();
        for (const CloudCheckpoint &checkpoint : out.checkpoints) {
            EXPECT_TRUE(coordinator->mark_sink_placed(out.preview, checkpoint.file_id, checkpoint, &error))
                << error.toStdString();
        }
        return out;
    }

    bool tokens_gone(const CloudRecipientPreview &preview)
    {
        // The keys come from the preview through a static method, so the check needs no live
        // session. One record still found is enough to answer false.
        for (const QString &key : CloudTransferCoordinator::recipient_token_refs(preview)) {
            if (store().read_text(key, nullptr))
                return false;
        }
        return true;
    }
};

// Through two bootstrap hops over three regions, one session for every file with its token
// stored before the service sees it, real segments downloaded, checkpointed, restored, placed,
// verified against the final inventory and confirmed once.
TEST_F(CloudSegmentsRecipientTest, RecipientEndToEndThroughTwoHops)
{
    // The home is AP while the link names EU, so the recipient has to find its way there. The
    // sizes at four frames a segment cover an empty file as well as files that need one segment
    // and several.
    const Sealed sealed = sealed_at(ap, { 3 * 1048576 + 11, 0, 1048576, 9 * 1048576 }, 4);
    // EU sends the recipient to US, which knows the home is AP.
    DevCloudFault hop;
    hop.route = QStringLiteral("bootstrap");
    hop.region = QStringLiteral("EU");
    hop.times = -1;
    hop.fault.patch = { { "api_origin", us.toString(QUrl::StripTrailingSlash) } };
    host.service().add_cloud_fault(hop);

    // While the one receive request is held, its token's record is already in the store.
    std::optional<QString> seen;
    QList<QString> refs;
    // Holding the receive request opens a moment in which the coordinator waits for an answer that
    // has not been given, which is when the store is looked at.
    host.service().hold_cloud(QStringLiteral("receive"));
    before_request = [&](const CloudControlRequest &request) {
        if (!request.path.endsWith(QLatin1String("/receive")))
            return;
        // The timer fires once the event loop runs again, while the coordinator waits for the held
        // answer. Only then is the store read, and after that the hold is released; without the
        // release the request would wait until its deadline.
        QTimer::singleShot(0, [&] {
            if (!refs.isEmpty())
                seen = store().read_text(refs.at(0), nullptr);
            host.service().release_cloud();
        });
    };
    QString error;
    const auto preview = coordinator->preview_recipient(sealed.transfer.link, expected(), {}, &error, nullptr);
    ASSERT_TRUE(preview) << error.toStdString();
    EXPECT_EQ(preview->api_origin, ap);
    // The hook holds refs by reference and needs it filled before the receive request goes out.
    // That request comes with the first begin_recipient in receive_all, so this is early enough.
    refs = CloudTransferCoordinator::recipient_token_refs(*preview);
    ASSERT_FALSE(refs.isEmpty());
    // One bootstrap for each region asked: EU points to US, US points to AP, and AP is the home,
    // which makes three. The count is read now because receive_all previews again and adds its
    // own.
    const int bootstraps = logged("bootstrap", sealed.transfer.transfer_id);
    EXPECT_EQ(bootstraps, 3);

    const auto received = receive_all(sealed, QStringLiteral("hops"));
    // The hook refers to locals of this test and has done its work, so it is cleared before the
    // remaining requests.
    before_request = {};
    ASSERT_TRUE(received);
    ASSERT_TRUE(seen);
    EXPECT_EQ(QJsonDocument::fromJson(seen->toUtf8()).object().value("token").toString(), received->token);
    const QString id = sealed.transfer.transfer_id;
    EXPECT_EQ(logged("receive", id), 1);
    for (int ordinal = 0; ordinal < 4; ++ordinal) {
        SCOPED_TRACE(ordinal);
        for (const QJsonValue &segment : host.service().cloud_transfer(id).value("files").toArray().at(ordinal).toObject().value("segments").toArray()) {
            // One grant and one get for each segment: the checkpoints and the restore in between
            // caused no second download.
            EXPECT_EQ(segment.toObject().value("gets"), QJsonValue(1));
            EXPECT_EQ(segment.toObject().value("grants"), QJsonValue(1));
        }
    }

    const auto inventory = coordinator->prepare_saved_inventory(received->preview, received->token, std::nullopt, &error);
    ASSERT_TRUE(inventory) << error.toStdString();
    // A checkpoint one segment short does not match the sealed manifest.
    QHash<QString, CloudCheckpoint> short_of_one;
    for (const CloudCheckpoint &checkpoint : received->checkpoints)
        short_of_one.insert(checkpoint.file_id, checkpoint);
    CloudCheckpoint &first = short_of_one[received->checkpoints.at(0).file_id];
    first.next_committed_segment -= 1;
    EXPECT_FALSE(CloudTransferCoordinator::verify_final_inventory(received->preview, *inventory, short_of_one, &error));
    ASSERT_TRUE(coordinator->send_saved_inventory(received->preview, received->token, *inventory, &error))
        << error.toStdString();
    EXPECT_EQ(logged("saved", id, 2), 1);
    EXPECT_EQ(host.service().cloud_transfer(id).value("delivery").toString(), QStringLiteral("saved"));
    EXPECT_TRUE(tokens_gone(received->preview));
}

// Two more transfers with content, moved to another region before their confirmation: one
// session renewed there by a rebind, which rebuilds every lane's checkpoint on the new route,
// and one not, which the confirmation renews itself. Both token records go on success.
TEST_F(CloudSegmentsRecipientTest, MovedTransfersAreConfirmedAtTheirNewHome)
{
    const Sealed rebound_sent = sealed_at(eu, { 2 * 1048576 + 1, 7 }, 1);
    const Sealed stale_sent = sealed_at(eu, { 1048577 }, 1);
    const auto rebound = receive_all(rebound_sent, QStringLiteral("rebound"));
    ASSERT_TRUE(rebound);
    const auto stale = receive_all(stale_sent, QStringLiteral("stale"));
    ASSERT_TRUE(stale);
    // The second receive_all made a fresh coordinator: restore the first session there too.
    QString error;
    ASSERT_TRUE(coordinator->restore_recipient_session(rebound->preview, rebound->token, rebound->checkpoints, &error))
        << error.toStdString();
    for (const CloudCheckpoint &checkpoint : rebound->checkpoints)
        ASSERT_TRUE(coordinator->mark_sink_placed(rebound->preview, checkpoint.file_id, checkpoint, &error));

    // Both confirmations are prepared while the transfers are still at EU, and each transfer moves
    // only after that. The bodies kept here are sent unchanged once the home is US.
    QHash<QString, QJsonObject> prepared;
    for (const auto *ready : { &*rebound, &*stale }) {
        const auto inventory = coordinator->prepare_saved_inventory(ready->preview, ready->token, std::nullopt, &error);
        ASSERT_TRUE(inventory) << error.toStdString();
        prepared.insert(ready->preview.transfer_id, *inventory);
        ASSERT_TRUE(host.service().move_cloud_transfer(ready->preview.transfer_id, QStringLiteral("US")));
    }
    const auto fresh = coordinator->refresh_recipient_preview(rebound->preview, rebound_sent.transfer.link, expected(), &error);
    ASSERT_TRUE(fresh) << error.toStdString();
    EXPECT_EQ(fresh->api_origin, us);
    QList<CloudRecipientRebindLane> lanes;
    // Each lane gets a secret reference of its own, the old one with "-us" added, so the secret
    // for the new route does not take the place of the old one.
    for (const CloudCheckpoint &checkpoint : rebound->checkpoints)
        lanes.append({ checkpoint, checkpoint.secret_ref + QStringLiteral("-us") });
    const auto plan = coordinator->prepare_recipient_rebind(rebound->preview, *fresh, rebound->token, lanes, &error);
    ASSERT_TRUE(plan) << error.toStdString();
    ASSERT_EQ(plan->contexts.size(), lanes.size());
    for (int i = 0; i < lanes.size(); ++i) {
        SCOPED_TRACE(i);
        // The route changes and the progress does not: origins and secret reference are new, while
        // the segment count and both chains are the old ones, so a moved download goes on where it
        // stopped.
        const CloudCheckpoint &moved = *plan->contexts.at(i).checkpoint;
        EXPECT_EQ(moved.api_origin, us);
        EXPECT_EQ(moved.edge_origin, host.service().cloud_edge_url("US"));
        EXPECT_EQ(moved.next_committed_segment, lanes.at(i).checkpoint.next_committed_segment);
        EXPECT_EQ(moved.commitment_chain, lanes.at(i).checkpoint.commitment_chain);
        EXPECT_EQ(moved.recipient_prefix_sha512, lanes.at(i).checkpoint.recipient_prefix_sha512);
        EXPECT_EQ(moved.secret_ref, lanes.at(i).secret_ref);
    }
    // The renewed session serves the new home: its inventory lists every segment there.
    const QString rebound_file = rebound->checkpoints.at(0).file_id;
    // The old token is accepted at US after the rebind. The file has 2097153 bytes, one more than
    // two mebibytes, at one frame a segment, and so three segments are listed.
    EXPECT_EQ(peer.inventory(us, rebound->token, rebound->preview.transfer_id, rebound_file, 64, 0)
                  .body.value("items")
                  .toArray()
                  .size(),
        3);

    // The three numbers are the requests that the confirmation alone adds to the log: bootstraps,
    // saved calls, and receive calls that renew the session.
    struct Case
    {
        const Received *ready;
        int bootstraps;
        int saved;
        int renewals;
    };
    // Both rows confirm with the old preview, which still names EU, and so look up the home once.
    // The rebound session is known at US and needs two saved calls and no renewal. The stale one
    // needs one receive call to renew and a third saved call.
    for (const Case &row : { Case { &*rebound, 1, 2, 0 }, Case { &*stale, 1, 3, 1 } }) {
        const QString id = row.ready->preview.transfer_id;
        SCOPED_TRACE(id.toStdString());
        // Earlier steps already logged requests on these routes, so the counts before the call are
        // kept and only the difference is compared.
        const int bootstraps = logged("bootstrap", id);
        const int saved = logged("saved", id);
        const int receives = logged("receive", id);
        ASSERT_TRUE(coordinator->send_saved_inventory(row.ready->preview, row.ready->token, prepared.value(id), &error))
            << error.toStdString();
        EXPECT_EQ(logged("bootstrap", id) - bootstraps, row.bootstraps);
        EXPECT_EQ(logged("saved", id) - saved, row.saved);
        EXPECT_EQ(logged("receive", id) - receives, row.renewals);
        EXPECT_EQ(host.service().cloud_transfer(id).value("delivery").toString(), QStringLiteral("saved"));
        EXPECT_TRUE(tokens_gone(row.ready->preview));
    }
}

// A store that runs a hook on a read, as a nested call would run while the platform's store
// answers over its bus.
class HookedStore : public NativeSecureStore
{
public:
    // The inner store is held by reference and not owned, so it must outlive this object. Writes
    // and removals go straight through, and a look at the inner store therefore shows their
    // effect.
    explicit HookedStore(NativeSecureStore &inner)
        : inner_(inner)
    {
    }
    bool write_text(const QString &key, const QString &value, QString *error) override
    {
        return inner_.write_text(key, value, error);
    }
    std::optional<QString> read_text(const QString &key, QString *error) override
    {
        // The hook is taken out before it is called, so it runs once, and a read made from inside
        // it does not start it again. It runs ahead of the inner read: the caller gets its value
        // only after the hook has acted.
        if (auto hook = std::exchange(on_read, {}))
            hook();
        return inner_.read_text(key, error);
    }
    bool remove(const QString &key, QString *error) override { return inner_.remove(key, error); }

    std::function<void()> on_read;

private:
    NativeSecureStore &inner_;
};

// A cancel while a restore reads its secrets wins: the restore fails as cancelled and records
// no session, so nothing can be confirmed from it; a restore afterwards goes on.
TEST_F(CloudSegmentsRecipientTest, ACancelDuringARestoreRecordsNothing)
{
    const Sealed sealed = sealed_at(eu, { 1048576 + 3, 2 }, 1);
    const auto received = receive_all(sealed, QStringLiteral("cancelled"));
    ASSERT_TRUE(received);
    HookedStore hooked(store());
    // Declared after the hooked store and therefore destroyed before it. The hook can be set only
    // now, because it refers to this coordinator; received and its preview must also stay alive
    // until it has run.
    CloudTransferCoordinator restarted(hooked, executor, eu, true);
    hooked.on_read = [&] { restarted.invalidate_recipient_session(received->preview.transfer_id); };
    QString error;
    EXPECT_FALSE(restarted.restore_recipient_session(received->preview, received->token, received->checkpoints, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud download was cancelled."));
    EXPECT_FALSE(restarted.mark_sink_placed(received->preview, received->checkpoints.at(0).file_id, received->checkpoints.at(0), &error));
    // The count is taken around the refused call to show that it ends before any inventory request
    // reaches the service.
    const int inventories = logged("final_inventory", received->preview.transfer_id);
    EXPECT_FALSE(restarted.prepare_saved_inventory(received->preview, received->token, std::nullopt, &error));
    EXPECT_EQ(error, QStringLiteral("Cloud saved confirmation is unavailable."));
    EXPECT_EQ(logged("final_inventory", received->preview.transfer_id), inventories);

    // The hook was used up by the first restore, so this one reads its secrets undisturbed. It
    // succeeds with the same preview, token and checkpoints: the cancel ended that one attempt and
    // left the stored secrets in place.
    ASSERT_TRUE(restarted.restore_recipient_session(received->preview, received->token, received->checkpoints, &error))
        << error.toStdString();
    for (const CloudCheckpoint &checkpoint : received->checkpoints)
        ASSERT_TRUE(restarted.mark_sink_placed(received->preview, checkpoint.file_id, checkpoint, &error));
    const auto inventory = restarted.prepare_saved_inventory(received->preview, received->token, std::nullopt, &error);
    ASSERT_TRUE(inventory) << error.toStdString();
    ASSERT_TRUE(restarted.send_saved_inventory(received->preview, received->token, *inventory, &error))
        << error.toStdString();
    EXPECT_TRUE(tokens_gone(received->preview));
}

} // namespace cloud_transfer_segments_test
} // namespace vorlen::native
