/*
 * Sets up and records cloud sends that a test runs against a local service. make_send writes a
 * source file, has the coordinator admit a transfer that describes it, and returns the file's
 * context with a relay transfer; make_transport then builds a transport whose callbacks answer for
 * that send alone. Checkpoints go through checkpoint_store and end up in `saved`, while
 * CloudStagingRecords can be bound to a context to keep its staging records. The callbacks hold
 * plain pointers to the harness, the send and the staging records, so these must outlive the
 * transport. Countdown counters make the next writes or saves fail.
 */
#pragma once

// What a cloud transport test needs around one send: the devservice over real sockets with a
// signed-in account, a transfer admitted by the coordinator and its file's context as the
// runtime completes it, a real governor, a real file, a relay transfer on an injected clock,
// and recorders of the checkpoints the transport saves.

#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/relay/relay_transfer_clock.h"
#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"
#include "native_client/in_memory_native_secure_store.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/cloud/cloud_control.h"
#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_transfer_coordinator.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/cloud/cloud_upload_staging.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/send/local_relay_source.h"
#include "support/random_bytes.h"
#include "support/cloud_scripted_peer.h"
#include "support/wait_until.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vorlen::test {

// The coordinator's secure store, which can be told to fail its next writes.
class FailableNativeSecureStore final : public native::NativeSecureStore
{
public:
    // With fail_writes at 2, the next two writes are refused and the third reaches `inner`. A
    // refused write changes nothing there, so read_text still gives the earlier value. Reads and
    // removals are not affected by the counter.
    bool write_text(const QString &key, const QString &value, QString *error) override
    {
        if (fail_writes.load() > 0) {
            fail_writes.fetch_sub(1);
            if (error)
                *error = QStringLiteral("The secure store refused the write.");
            return false;
        }
        return inner.write_text(key, value, error);
    }
    std::optional<QString> read_text(const QString &key, QString *error) override
    {
        return inner.read_text(key, error);
    }
    bool remove(const QString &key, QString *error) override { return inner.remove(key, error); }

    std::atomic<int> fail_writes { 0 };

private:
    native::InMemoryNativeSecureStore inner;
};

// A relay clock that only moves when a test moves it.
class DrivenRelayClock final : public desktop::relay::RelayTransferClock
{
public:
    qint64 steady_ms() const override { return now_ms.load(); }
    // Derived from the same counter as steady_ms, so both clocks move together. Whole seconds
    // only: 1000 and 1999 ms both give 1800000001, 2000 ms gives 1800000002.
    qint64 wall_seconds() const override { return 1800000000 + now_ms.load() / 1000; }
    std::atomic<qint64> now_ms { 1000 };
};

// Holds worker threads at a point until a test lets them go.
class CloudWorkerGate
{
public:
    ~CloudWorkerGate() { open(); }
    // Holds back later calls of pass(); a thread that has already gone through is not stopped. A
    // new gate is open until this is called.
    void close()
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    void open()
    {
        std::lock_guard guard(mutex_);
        closed_ = false;
        // Each woken thread checks closed_ again, so one that has not yet run when close() follows
        // stays held.
        changed_.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so a test can see through arrived() that a worker has reached
        // the gate while it is still blocked. Passes through an open gate count too, and the
        // number never goes down.
        ++arrived_;
        changed_.wait(lock, [this] { return !closed_; });
    }
    int arrived() const
    {
        std::lock_guard guard(mutex_);
        return arrived_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    int arrived_ = 0;
};

// One file of one admitted transfer, with its context and its relay transfer.
struct CloudTransportSend
{
    CloudPeerTransfer peer;
    native::CloudSenderAdmission admission;
    // make_transport's callbacks read this at each call, so a change made after the transport was
    // built is still seen.
    native::CloudTransferContext context;
    QString path;
    // The plaintext written to `path`, kept for comparing with what the service received.
    QByteArray bytes;
    desktop::relay::RelayFileSnapshot file;
    std::shared_ptr<desktop::relay::RelayTransfer> transfer;
    QString file_id;
};

// Staging records kept the way the runtime binds them: only the bound identity is accepted,
// each record is protected with the transfer's staging key and kept as text.
struct CloudStagingRecords
{
    // Guards `segments` and `progress`. `identity` and `key` are read without it, so they must be
    // settled before the callbacks run.
    std::mutex mutex;
    native::CloudUploadStagingIdentity identity;
    QByteArray key = QByteArray(32, '\x5a');
    std::map<quint64, QString> segments;
    // Every accepted save in order, repeats included.
    std::vector<native::CloudUploadStagingProgress> progress;
    std::atomic<int> fail_segment_saves { 0 };
    // Counts accepted saves, so saving a segment again raises it while `segments` keeps its size.
    std::atomic<int> segment_saves { 0 };

    // Needs a context that already has its checkpoint, as the identity is taken from it. The
    // callbacks compare with the member, not a copy: binding a second context replaces the
    // identity, and saves for the first are then refused. Use one object per file.
    void bind(native::CloudTransferContext &context)
    {
        identity = native::cloud_upload_staging_identity(*context.checkpoint);
        context.save_staged_segment = [this](const native::CloudUploadStagingSegment &segment,
                                             QString *error) {
            // Checked ahead of the failure counter, so a record with a foreign identity does not
            // use up a planned failure.
            if (!native::cloud_upload_staging_identity_matches(segment.identity, identity))
                return false;
            if (fail_segment_saves.load() > 0) {
                fail_segment_saves.fetch_sub(1);
                return false;
            }
            const QString text = native::cloud_upload_staging_segment_text(segment, key);
            if (text.isEmpty()) {
                if (error)
                    *error = QStringLiteral("Cloud staging recovery data is invalid.");
                return false;
            }
            std::lock_guard guard(mutex);
            // A segment saved again replaces its earlier text.
            segments[segment.segment] = text;
            segment_saves.fetch_add(1);
            return true;
        };
        context.load_staged_segment = [this](quint64 segment, QString *error)
            -> std::optional<native::CloudUploadStagingSegment> {
            QString text;
            {
                // The text is copied out under the lock, so that decoding it below does not hold
                // up other saves.
                std::lock_guard guard(mutex);
                const auto found = segments.find(segment);
                // A segment that was never saved gives nothing and leaves `error` untouched.
                if (found == segments.end())
                    return std::nullopt;
                text = found->second;
            }
            return native::cloud_upload_staging_segment(text, key, identity, segment, error);
        };
        context.save_staging_progress = [this](const native::CloudUploadStagingProgress &saved,
                                               QString *) {
            if (!native::cloud_upload_staging_identity_matches(saved.identity, identity))
                return false;
            std::lock_guard guard(mutex);
            progress.push_back(saved);
            return true;
        };
    }
};

// Several sends can be made from one harness. They share its account, governor, clock and list of
// saved checkpoints, while each gets its own transfer and source file.
class CloudTransportHarness
{
public:
    CloudTransportHarness()
        : resources(std::make_shared<native::TransferResources>())
    {
        devservice::DevAccount account;
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        cookie = host.service().open_session(QStringLiteral("ada"));
        native::QtCloudControlAdapter reach(manager, api, {}, true);
        // Must be set before the lambda below captures `reach`, which it does by copy.
        reach.deadline_ms = 10000;
        coordinator = std::make_unique<native::CloudTransferCoordinator>(
            store, [reach](const native::CloudControlRequest &request) { return reach(request); },
            api, true);
    }

    // The constructor reports no failure itself, so ask here before the first send: the host must
    // have started and the login must have given a cookie.
    bool ready() const { return host.started() && !cookie.isEmpty(); }

    // A transfer of one file of `size` random bytes, admitted; its context as the runtime
    // completes it, bound to this harness's governor.
    // With `files` above 1 the transfer holds that many files of the same size, and the send is
    // that of file `which`.
    std::optional<CloudTransportSend> make_send(qint64 size, int frames_per_segment,
                                                bool background, QString *error, int files = 1,
                                                int which = 0)
    {
        // `error` must not be null, since failures below write to it unchecked. The steps depend
        // on each other: the source identity needs the file on disk, admission needs that identity
        // and the described file ids, and the context needs the admitted transfer.
        CloudTransportSend send;
        // The number is raised first, so the first send has file-1.bin and queue-1. A failed
        // attempt uses up its number as well.
        send.path = folder.filePath(QStringLiteral("file-%1.bin").arg(++files_made));
        // Prepared content of another size is left waiting: with 4096 bytes set, a send of 1024
        // gets random bytes and the 4096 remain for a later send. A match is taken out, so just
        // one send gets it.
        if (next_content && next_content->size() == size) {
            send.bytes = *std::exchange(next_content, std::nullopt);
        } else {
            send.bytes = vf::test_support::random_bytes(size);
        }
        {
            // The block closes the file, and so flushes it, before the probe opens it.
            QFile out(send.path);
            if (!out.open(QIODevice::WriteOnly) || out.write(send.bytes) != size) {
                *error = QStringLiteral("cannot write the source");
                return std::nullopt;
            }
        }
        native::LocalRelaySource probe(send.path, QString(), QString(), false);
        QString ignored;
        if (!probe.open(&ignored)) {
            *error = QStringLiteral("cannot open the source");
            return std::nullopt;
        }
        // Read while the probe is open. The same identity goes into the admission and into the
        // relay snapshot, so both name the same state of the source.
        const QString identity = probe.identity().source_identity_json;
        probe.close();

        QList<CloudPeerFile> listed;
        // The ids are left empty for make_transfer to fill. These names count from 0 and are not
        // the name on disk: the first send lists file-0.bin but reads file-1.bin.
        for (int at = 0; at < files; ++at)
            listed.append(CloudPeerFile { {}, QStringLiteral("file-%1.bin").arg(at), size, {} });
        auto peer = CloudScriptedPeer::make_transfer(listed, api, {}, frames_per_segment);
        if (!peer) {
            *error = QStringLiteral("no transfer");
            return std::nullopt;
        }
        send.peer = *peer;
        native::CloudSenderAdmission &a = send.admission;
        a.owner_identity = QStringLiteral("account-ada");
        a.transfer_id = peer->transfer_id;
        a.locator = peer->locator;
        a.job_key = peer->job_key;
        a.frames_per_segment = frames_per_segment;
        a.api_origin = api;
        a.version = peer->version;
        a.create_body = QJsonObject { { QStringLiteral("funding"), QStringLiteral("free_account") },
                                      { QStringLiteral("workspace_id"), QStringLiteral("private_workspace") },
                                      { QStringLiteral("friendly_name"), QStringLiteral("Holiday") },
                                      { QStringLiteral("password"), QString() },
                                      { QStringLiteral("retention_seconds"), 7 * 86400 },
                                      { QStringLiteral("encrypted_descriptor"), peer->encrypted_descriptor } };
        if (background)
            a.create_body.insert(QStringLiteral("upload_processing_mode"),
                                 QStringLiteral("background_v1"));
        // The file ids were made inside make_transfer, so they are read back from the descriptor,
        // matched by position.
        const QJsonArray described = peer->descriptor.value(QStringLiteral("files")).toArray();
        for (int at = 0; at < files; ++at) {
            native::CloudSenderFile f;
            f.file_id = described.at(at).toObject().value(QStringLiteral("file_id")).toString();
            f.name = described.at(at).toObject().value(QStringLiteral("name")).toString();
            // All entries point at the one file on disk, so a transfer of three files needs its
            // bytes written only once.
            f.path = send.path;
            f.source_identity = identity;
            f.size = size;
            f.ordinal = at;
            a.files.append(f);
        }
        if (!coordinator->admit_sender(a, cookie, error))
            return std::nullopt;
        // `which` must be from 0 to files - 1, as at() does not accept an index out of range.
        const native::CloudSenderFile &f = a.files.at(which);
        send.file_id = f.file_id;
        auto context = coordinator->sender_context(a.transfer_id, f.file_id, cookie, error);
        if (!context)
            return std::nullopt;
        send.context = *context;
        send.context.resources = resources;
        send.file.local_path = send.path;
        send.file.display_name = f.name;
        send.file.size = size;
        send.file.source_identity_json = identity;
        desktop::relay::StartRelaySendRequest request;
        request.files = { send.file };
        // Runs on the driven clock: the time this transfer reads stands still until a test moves
        // now_ms.
        send.transfer = std::make_shared<desktop::relay::RelayTransfer>(
            QStringLiteral("queue-%1").arg(files_made), request, desktop::relay::RelayRetryPolicy {},
            clock);
        send.transfer->begin_preparing();
        return send;
    }

    // The checkpoint-progress callback as the runtime binds it: the checkpoint store saves the
    // secret, then the queue record takes the checkpoint.
    native::CloudRelayTransport::CheckpointCallback checkpoint_progress(const CloudTransportSend &send)
    {
        // Copied into the callback, so later changes to the send's admission do not reach it.
        native::CloudCheckpointSecret secret;
        secret.transfer_id = send.admission.transfer_id;
        secret.file_id = send.file_id;
        secret.owner_identity = send.admission.owner_identity;
        secret.link = send.admission.locator;
        secret.job_key = send.admission.job_key;
        return [this, secret](const native::CloudCheckpoint &checkpoint) {
            // Called before the failure counter is read and before saved_mutex is taken. While a
            // test blocks a save here, saved_checkpoints() still answers, and a failure planned
            // meanwhile hits this very save.
            if (before_save)
                before_save();
            // A planned failure returns before the store is touched, so `saved` stays as it was.
            if (fail_saves.load() > 0) {
                fail_saves.fetch_sub(1);
                return false;
            }
            native::CloudCheckpointSecret bound = secret;
            // A background sender's checkpoints are version 6; the secret follows its checkpoint.
            bound.version = checkpoint.checkpoint_version;
            // Computed anew for each checkpoint, because the binding is made from the checkpoint
            // being saved.
            bound.public_checkpoint_binding = native::cloud_checkpoint_binding(checkpoint);
            QString error;
            std::optional<native::CloudCheckpoint> published;
            {
                // The lock must end with this block: the callback passed to save() takes
                // saved_mutex again, and a std::mutex locked twice by one thread would deadlock.
                std::lock_guard guard(saved_mutex);
                // Runs to the end without stopping, so the latest match wins. If `saved` holds A1,
                // B1, A2, where the letter stands for the secret_ref, a new A checkpoint is saved
                // with A2 as the published one. With no match, save() gets a null pointer.
                for (const native::CloudCheckpoint &earlier : saved)
                    if (earlier.secret_ref == checkpoint.secret_ref)
                        published = earlier;
            }
            return checkpoint_store.save(
                checkpoint, bound,
                [this](const native::CloudCheckpoint &made, QString *) {
                    std::lock_guard guard(saved_mutex);
                    saved.push_back(made);
                    return true;
                },
                &error, published ? &*published : nullptr);
        };
    }

    std::unique_ptr<native::CloudRelayTransport> make_transport(CloudTransportSend &send)
    {
        // Keeps the address of the send, so it must not be moved or destroyed while the transport
        // lives; growing a vector that holds it would be enough to break this.
        auto *held = &send;
        return std::make_unique<native::CloudRelayTransport>(
            [held](const std::shared_ptr<desktop::relay::RelayTransfer> &transfer,
                   desktop::relay::RelayTransferDirection) -> std::optional<native::CloudTransferContext> {
                if (transfer != held->transfer)
                    return std::nullopt;
                return held->context;
            },
            [held](const std::shared_ptr<desktop::relay::RelayTransfer> &transfer,
                   desktop::relay::RelayTransferDirection direction,
                   const desktop::relay::RelayResumeMetadata &) -> std::optional<native::CloudCheckpoint> {
                if (transfer != held->transfer || direction != held->context.direction)
                    return std::nullopt;
                // Answers what the context holds now, not the last entry of `saved`. To resume
                // from a saved checkpoint, a test puts it into the context first.
                return held->context.checkpoint;
            },
            checkpoint_progress(send), native::CloudRelayTransport::CheckpointCallback {});
    }

    // Returns a copy made under the lock, since a worker may append at the same time.
    std::vector<native::CloudCheckpoint> saved_checkpoints()
    {
        std::lock_guard guard(saved_mutex);
        return saved;
    }

    static bool terminal(const std::shared_ptr<desktop::relay::RelayTransfer> &transfer)
    {
        return desktop::relay::relay_is_terminal_state(transfer->snapshot().state);
    }

    // The service's view of the send's file: its segments with their digests.
    QJsonObject service_file(const CloudTransportSend &send)
    {
        const QJsonObject dump = host.service().cloud_transfer(send.admission.transfer_id);
        for (const QJsonValue &file : dump.value(QStringLiteral("files")).toArray())
            if (file.toObject().value(QStringLiteral("file_id")).toString() == send.file_id)
                return file.toObject();
        // An empty object when the service does not list the file.
        return {};
    }

    // The cloud requests of the send, by route.
    QJsonArray requests(const CloudTransportSend &send)
    {
        return host.service().cloud_log(send.admission.transfer_id);
    }

    // The order of these members matters: `api` asks `host` for its address, and checkpoint_store
    // and the coordinator are given `store`. Destruction runs in reverse, so the coordinator goes
    // before the store, the manager and the host it works with.
    devservice::DevServiceHost host;
    QUrl api { host.base_url(QStringLiteral("EU")) };
    QNetworkAccessManager manager;
    FailableNativeSecureStore store;
    native::CloudCheckpointStore checkpoint_store { store };
    std::unique_ptr<native::CloudTransferCoordinator> coordinator;
    std::shared_ptr<native::TransferResources> resources;
    std::shared_ptr<DrivenRelayClock> clock = std::make_shared<DrivenRelayClock>();
    QTemporaryDir folder;
    QString cookie;
    std::mutex saved_mutex;
    // Checkpoints of every send, in the order they were published; secret_ref tells them apart.
    std::vector<native::CloudCheckpoint> saved;
    // Runs on the storage worker before each checkpoint save; a test may block it there.
    std::function<void()> before_save;
    // The next saves answer false.
    std::atomic<int> fail_saves { 0 };
    // The bytes of the next file made, when of its size; random bytes otherwise.
    std::optional<QByteArray> next_content;
    int files_made = 0;
};

} // namespace vorlen::test
