/*
 * Runs transfer workers on the test's own thread, so start() has emitted what it has to by the
 * time it returns and the checks can follow at once. Seam reaches into a worker to swap its run
 * for a lambda, publish snapshots and set the shared stop flags, while Recorder keeps what the
 * signals carried. A test therefore builds the worker, replaces the run if it needs to, attaches
 * the recorder and then calls start(), in that order. Tables check the error classifier and the
 * block worker count, which need no worker. The last test moves a worker to a second thread and
 * receives its snapshots through queued signals.
 */
#include "native_relay/vault/vault_transfer_worker.h"
#include "native_relay/vault/vault_transfer_worker_testing.h"

#include "desktop_client/transfers/desktop_upload_source.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QMetaType>
#include <QThread>
#include <QUuid>

#include <memory>
#include <stdexcept>
#include <vector>

namespace vault_transfer_worker_test {

using namespace vorlen::desktop::vault;
using vorlen::desktop::desktop_upload_source_changed_error_message;
using vorlen::desktop::desktop_upload_source_lock_error_message;
using vorlen::native::TransferStageCancelled;
using Seam = VaultTransferWorkerTesting;

// Everything one worker emitted, in order, received on the worker's own thread.
struct Recorder
{
    // Kept in emission order, so back() is the latest snapshot and can be compared with the one
    // that finished carries.
    std::vector<VaultTransferSnapshot> changes;
    std::vector<VaultTransferSnapshot> finishes;

    // Must be called before start(), or early snapshots are lost. The lambdas hold a bare pointer
    // to this recorder, so it has to stay in place while the worker can still emit.
    void attach(VaultTransferWorker &worker)
    {
        // A direct connection runs the lambda inside the emit, so the vectors are filled without
        // an event loop.
        QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker,
            [this](const VaultTransferSnapshot &s) { changes.push_back(s); },
            Qt::DirectConnection);
        QObject::connect(&worker, &VaultTransferWorker::finished, &worker,
            [this](const VaultTransferSnapshot &s) { finishes.push_back(s); },
            Qt::DirectConnection);
    }
};

// Gives the fields distinct values, so that one copied into the wrong place shows up in a
// comparison. An empty id makes the worker choose its own.
VaultUploadTransferRequest upload_request(const QString &id = QStringLiteral("t-1"))
{
    VaultUploadTransferRequest r;
    r.transfer_id = id;
    // Tests that use the real run count on there being no file at this path.
    r.local_path = QStringLiteral("/home/u/report.pdf");
    r.file_name = QStringLiteral("report.pdf");
    r.vault_id = QStringLiteral("v-1");
    r.workspace_id = QStringLiteral("w-1");
    r.parent_object_id = QStringLiteral("p-1");
    r.search_scope_object_id = QStringLiteral("s-1");
    r.object_id = QStringLiteral("o-1");
    r.chunk_size = 1234;
    r.auto_resume = true;
    r.restored = true;
    r.batch_id = QStringLiteral("b-1");
    r.relative_path = QStringLiteral("a/report.pdf");
    r.source_identity_json = QStringLiteral("{\"x\":1}");
    r.client_config.authorization_generation = QStringLiteral("g-7");
    return r;
}

// The gate is polled again after it answers false, and the second poll cancels. A worker that
// looked at the gate alone would keep polling here, since it never opens.
TEST(VaultTransferWorkerTest, CancelBeforeThePriorityGateOpensEndsCancelledWithoutARun)
{
    auto request = upload_request();
    // The gate's lambda has to exist before the worker that takes the request, so it reaches the
    // worker through this pointer, which is set before start() makes the first poll.
    VaultTransferWorker *self = nullptr;
    int polls = 0;
    request.background_priority_ready = [&] {
        // The cancel lands while the gate is still closed.
        if (++polls == 2)
            self->cancel();
        // Still closed after the cancel, so the end can come from the cancel alone and not from an
        // opened gate.
        return false;
    };
    VaultTransferWorker worker(std::move(request));
    self = &worker;
    bool ran = false;
    Seam::replace_run(worker, [&] { ran = true; });
    Recorder recorder;
    recorder.attach(worker);
    worker.start();

    EXPECT_FALSE(ran);
    // One change in total: the wait at the gate publishes nothing of its own before the cancelled
    // snapshot.
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0].state, VaultTransferState::cancelled);
    EXPECT_TRUE(recorder.changes[0].safe_error_message.isEmpty());
    ASSERT_EQ(recorder.finishes.size(), 1u);
    EXPECT_EQ(recorder.finishes[0].state, VaultTransferState::cancelled);
}

// Unlike a cancel at the gate, both of these stops leave a transfer that can be taken up again, so
// they share the paused state.
TEST(VaultTransferWorkerTest, AClosedGateEndsPausedOnPauseAndOnAChangedSource)
{
    for (const bool source_changed : {false, true}) {
        auto request = upload_request();
        VaultTransferWorker *self = nullptr;
        request.background_priority_ready = [&] {
            // The flag is set on the worker's stop object directly, without a call to pause(). The
            // wait must look at it between polls, because the gate stays closed and start() would
            // otherwise not return.
            if (source_changed)
                Seam::stop(*self)->source_changed = true;
            else
                self->pause();
            return false;
        };
        VaultTransferWorker worker(std::move(request));
        self = &worker;
        Recorder recorder;
        recorder.attach(worker);
        worker.start();
        ASSERT_EQ(recorder.changes.size(), 1u) << source_changed;
        EXPECT_EQ(recorder.changes[0].state, VaultTransferState::paused);
        ASSERT_EQ(recorder.finishes.size(), 1u);
    }
}

// How a run's end maps onto the final snapshot.
struct EndCase
{
    const char *name;
    // This and the next two flags are raised inside the run before it throws, so the mapping sees
    // the request and the exception together.
    bool pause;
    bool cancel;
    bool source_changed;
    int throws; // 0 nothing, 1 runtime_error, 2 TransferStageCancelled, 3 a non-standard value
    VaultTransferState state;
    const char *message; // nullptr: the changed-source text
    VaultTransferFailureReason reason;
};

// A cancel wins over a pause and over a changed source; a pause or a changed source gives paused;
// an exception with none of these gives failed, even when it is the stage's own stop. The
// exception's text becomes the message, except that a changed source puts its own text in place of
// "disk is slow".
TEST(VaultTransferWorkerTest, TheRunsEndIsMappedOntoOneFinalSnapshot)
{
    // A foreign exception has no text to take. A plain failure then gets a general sentence, while
    // a cancelled transfer keeps the message published before, here "earlier text".
    const EndCase cases[] = {
        {"pause and cancel", true, true, false, 2, VaultTransferState::cancelled,
            "Transfer processing stopped.", VaultTransferFailureReason::none},
        {"paused run throws", true, false, false, 1, VaultTransferState::paused, "disk is slow",
            VaultTransferFailureReason::none},
        {"plain failure", false, false, false, 1, VaultTransferState::failed, "disk is slow",
            VaultTransferFailureReason::none},
        {"stage stop without request", false, false, false, 2, VaultTransferState::failed,
            "Transfer processing stopped.", VaultTransferFailureReason::none},
        {"foreign exception", false, false, false, 3, VaultTransferState::failed,
            "The Vault transfer stopped unexpectedly.", VaultTransferFailureReason::none},
        {"foreign exception while cancelled", false, true, false, 3,
            VaultTransferState::cancelled, "earlier text", VaultTransferFailureReason::none},
        {"changed source", false, false, true, 1, VaultTransferState::paused, nullptr,
            VaultTransferFailureReason::upload_source_changed},
        {"changed source and cancel", false, true, true, 2, VaultTransferState::cancelled,
            "Transfer processing stopped.", VaultTransferFailureReason::none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VaultTransferWorker worker(upload_request());
        Recorder recorder;
        recorder.attach(worker);
        Seam::replace_run(worker, [&] {
            // Leaves 10 of 100 bytes, 1 of 4 chunks, block 1 and a message in the snapshot, so
            // that the end has something to keep or reset.
            Seam::publish(worker, VaultTransferState::uploading, 10, 100, 1, 4, 1,
                QStringLiteral("earlier text"));
            if (c.pause)
                worker.pause();
            if (c.cancel)
                worker.cancel();
            if (c.source_changed)
                Seam::stop(worker)->source_changed = true;
            switch (c.throws) {
            case 1:
                throw std::runtime_error("disk is slow");
            case 2:
                throw TransferStageCancelled();
            case 3:
                // An int is not a std::exception, so a handler for that type misses it; the worker
                // needs a catch-all to turn it into a snapshot.
                throw 7;
            default:
                break;
            }
        });
        worker.start();
        // A failed ASSERT leaves the whole test, so the remaining rows are not run; it also guards
        // the access to finishes[0] below.
        ASSERT_EQ(recorder.finishes.size(), 1u);
        const auto &end = recorder.finishes[0];
        EXPECT_EQ(end.state, c.state);
        const QString expected = c.message
            ? QString::fromUtf8(c.message)
            : desktop_upload_source_changed_error_message(QStringLiteral("/home/u/report.pdf"));
        EXPECT_EQ(end.safe_error_message, expected);
        EXPECT_EQ(end.failure_reason, c.reason);
        // A failed or cancelled transfer may still be resumed. In this table the changed source is
        // the one end that forbids it, as the partial upload belongs to different content.
        EXPECT_EQ(end.resume_eligible, c.reason == VaultTransferFailureReason::none);
        // Counters survive the failure; the block index does not.
        EXPECT_EQ(end.bytes_done, 10);
        EXPECT_EQ(end.chunks_total, 4);
        EXPECT_EQ(end.current_block_index, -1);
        ASSERT_FALSE(recorder.changes.empty());
        EXPECT_EQ(vault_transfer_snapshot_to_json(recorder.changes.back()),
            vault_transfer_snapshot_to_json(end));
        // Compared on its own, so the check holds whether or not the JSON form carries this field.
        EXPECT_EQ(recorder.changes.back().finalize_upload_request_json,
            end.finalize_upload_request_json);
    }
}

// A count of -1 means "not given" and leaves the earlier value. A message is trimmed, and one that
// is blank after trimming leaves the earlier text, so "  first " is stored as "first" and outlives
// " \t ".
TEST(VaultTransferWorkerTest, PublishKeepsWhatItIsNotGiven)
{
    VaultTransferWorker worker(upload_request());
    Recorder recorder;
    recorder.attach(worker);
    Seam::publish(worker, VaultTransferState::uploading, 5, 50, 1, 2, 0, QStringLiteral("  first "));
    // The block index is given here, so it moves from 0 to 1 while the four counts stay at 5, 50,
    // 1 and 2.
    Seam::publish(worker, VaultTransferState::uploading, -1, -1, -1, -1, 1, QStringLiteral(" \t "));
    ASSERT_EQ(recorder.changes.size(), 2u);
    const auto &s = recorder.changes[1];
    EXPECT_EQ(s.safe_error_message, QStringLiteral("first"));
    EXPECT_EQ(s.bytes_done, 5);
    EXPECT_EQ(s.bytes_total, 50);
    EXPECT_EQ(s.chunks_done, 1);
    EXPECT_EQ(s.chunks_total, 2);
    EXPECT_EQ(s.current_block_index, 1);

    // The memory-wait mark survives active states only.
    const struct
    {
        VaultTransferState state;
        bool kept;
    } marks[] = {
        {VaultTransferState::preparing, true},
        {VaultTransferState::finalizing, true},
        {VaultTransferState::queued, false},
        {VaultTransferState::paused, false},
        {VaultTransferState::completed, false},
        {VaultTransferState::failed, false},
        {VaultTransferState::cancelled, false},
    };
    // One worker goes through the whole table, so publish is also called after final states such
    // as completed and must still apply the state it is given.
    for (const auto &m : marks) {
        // Set again for each row, because the row before may have cleared it; without this the
        // false rows would pass with nothing to clear. The cast writes to the worker's live
        // snapshot, which the next publish starts from.
        const_cast<VaultTransferSnapshot &>(Seam::snapshot(worker)).waiting_for_transfer_memory
            = true;
        Seam::publish(worker, m.state, -1, -1, -1, -1, -1, QString());
        EXPECT_EQ(recorder.changes.back().waiting_for_transfer_memory, m.kept)
            << static_cast<int>(m.state);
    }
}

// Covers the three request types. No worker is started, so the values read here are those the
// constructors set.
TEST(VaultTransferWorkerTest, ConstructorsNameTheTransferAndCopyTheirRequest)
{
    VaultTransferWorker given(upload_request(QStringLiteral("keep-me")));
    EXPECT_EQ(Seam::snapshot(given).transfer_id, QStringLiteral("keep-me"));

    VaultTransferWorker upload(upload_request(QString()));
    const auto &u = Seam::snapshot(upload);
    EXPECT_FALSE(u.transfer_id.contains(QLatin1Char('{')));
    // fromString gives a null id for text it can't parse. It accepts the form with braces too,
    // which is why the braces are checked apart.
    EXPECT_FALSE(QUuid::fromString(u.transfer_id).isNull());
    // 32 hex digits and 4 hyphens.
    EXPECT_EQ(u.transfer_id.size(), 36);
    EXPECT_EQ(u.state, VaultTransferState::queued);
    EXPECT_EQ(u.direction, VaultTransferDirection::upload);
    EXPECT_EQ(u.current_block_index, -1);
    EXPECT_TRUE(u.resume_eligible);
    EXPECT_EQ(u.search_scope_object_id, QStringLiteral("s-1"));
    EXPECT_EQ(u.chunk_size, 1234);
    EXPECT_TRUE(u.auto_resume);
    EXPECT_EQ(u.source_identity_json, QStringLiteral("{\"x\":1}"));
    EXPECT_EQ(u.authorization_generation, QStringLiteral("g-7"));

    VaultDownloadTransferRequest d;
    d.output_path = QStringLiteral("/home/u/out.bin");
    d.scope_object_id = QStringLiteral("scope");
    d.client_config.authorization_generation = QStringLiteral("g-2");
    VaultTransferWorker download(std::move(d));
    const auto &ds = Seam::snapshot(download);
    EXPECT_EQ(ds.direction, VaultTransferDirection::download);
    // A download's target path takes the same snapshot field as an upload's source path.
    EXPECT_EQ(ds.local_path, QStringLiteral("/home/u/out.bin"));
    EXPECT_EQ(ds.scope_object_id, QStringLiteral("scope"));
    EXPECT_EQ(ds.authorization_generation, QStringLiteral("g-2"));
    EXPECT_EQ(ds.chunk_size, 0);

    VaultIntakeUploadTransferRequest i;
    i.chunk_size = 99;
    // Set so that the check below means something: an intake upload must leave the generation out
    // of its snapshot even when its config holds one.
    i.client_config.authorization_generation = QStringLiteral("never");
    i.sender_note = QStringLiteral("private note");
    VaultTransferWorker intake(std::move(i));
    const auto &is = Seam::snapshot(intake);
    // A fixed name, as the request sets no workspace.
    EXPECT_EQ(is.workspace_id, QStringLiteral("public-vault-intake"));
    EXPECT_EQ(is.direction, VaultTransferDirection::upload);
    EXPECT_TRUE(is.authorization_generation.isEmpty());
    EXPECT_EQ(is.chunk_size, 99);
    // The whole JSON is searched as text, so the note would be found under whatever key it had
    // slipped in.
    EXPECT_FALSE(QString::fromUtf8(QJsonDocument(vault_transfer_snapshot_to_json(is)).toJson())
                     .contains(QStringLiteral("private note")));
}

TEST(VaultTransferWorkerTest, ADownloadWithoutAFileFailsBeforeAnyRequest)
{
    // The run is not replaced, so the real check of the request is what fails. No gate is set
    // either, and that must not hold up the start.
    VaultTransferWorker worker(VaultDownloadTransferRequest {});
    Recorder recorder;
    recorder.attach(worker);
    worker.start();
    ASSERT_EQ(recorder.finishes.size(), 1u);
    EXPECT_EQ(recorder.finishes[0].state, VaultTransferState::failed);
    EXPECT_EQ(recorder.finishes[0].safe_error_message,
        QStringLiteral("Select a Vault file to download."));
}

TEST(VaultTransferWorkerTest, AnIntakeUploadWithoutItsLinkFailsBeforeAnyRequest)
{
    // As with the empty download, the real run has to notice the missing link and end with a text
    // for the user.
    VaultTransferWorker worker(VaultIntakeUploadTransferRequest {});
    Recorder recorder;
    recorder.attach(worker);
    worker.start();
    ASSERT_EQ(recorder.finishes.size(), 1u);
    EXPECT_EQ(recorder.finishes[0].state, VaultTransferState::failed);
    EXPECT_EQ(recorder.finishes[0].safe_error_message,
        QStringLiteral("Load a Vault Intake link before uploading."));
}

TEST(VaultTransferWorkerTest, AnUploadWhoseSourceIsGoneFailsBeforeAnyRequest)
{
    // The request is complete apart from the file itself, so the failure comes from looking at the
    // path.
    VaultTransferWorker worker(upload_request());
    Recorder recorder;
    recorder.attach(worker);
    worker.start();
    ASSERT_EQ(recorder.finishes.size(), 1u);
    EXPECT_EQ(recorder.finishes[0].state, VaultTransferState::failed);
    EXPECT_EQ(recorder.finishes[0].safe_error_message,
        QStringLiteral("The selected file is no longer available."));
}

// A cancel clears the artifacts even when the transfer is also paused or the failure could be
// retried. Without a cancel, a pause keeps them, and otherwise the retryable mark decides.
TEST(VaultTransferWorkerTest, DownloadArtifactsSurviveOnlyAPauseOrARetryableFailure)
{
    const struct
    {
        bool pause;
        bool cancel;
        // Overrides the error's text: "GET failed 503." counts as transient by its wording, yet
        // the first row passes 0 and the artifacts are cleared.
        int retryable;
        bool cleared;
    } cases[] = {
        {false, false, 0, true},
        {false, false, 1, false},
        {true, false, 0, false},
        {true, false, 1, false},
        {false, true, 1, true},
        {true, true, 0, true},
    };
    for (const auto &c : cases) {
        int clears = 0;
        VaultDownloadTransferRequest request;
        // Stands for a checkpoint store that clears without trouble. The count shows that clearing
        // happens once and not again on a later step of the end.
        request.clear_checkpoint = [&clears](QString *) {
            ++clears;
            return true;
        };
        VaultTransferWorker worker(std::move(request));
        Seam::replace_run(worker, [&] {
            // Set before the throw, so the artifacts are pending when the worker decides what to
            // do with them.
            Seam::set_download_artifacts(worker, true, c.retryable);
            if (c.pause)
                worker.pause();
            if (c.cancel)
                worker.cancel();
            throw std::runtime_error("GET failed 503.");
        });
        worker.start();
        EXPECT_EQ(clears, c.cleared ? 1 : 0) << c.pause << c.cancel << c.retryable;
        EXPECT_EQ(Seam::download_artifacts_pending(worker), !c.cleared);
    }
}

// Case and outer spaces don't matter. After "GET failed", 401, 403, 408, 425, 429 and 500 to 599
// are retryable, with 499 and 600 testing the edges. "Operation canceled" must be the whole text,
// while a phrase such as "connection refused" may stand anywhere in it.
TEST(VaultTransferWorkerTest, RetryableTransientErrorsAreRecognisedByTheirText)
{
    const struct
    {
        const char *text;
        bool retryable;
    } cases[] = {
        {"GET failed 503: x", true},
        {" get FAILED 403.", true},
        {"GET failed 404: x", false},
        {"GET failed 404: host not found", true}, // a later row still matches
        {"GET failed 401", true},
        {"GET failed 408.", true},
        {"GET failed 425", true},
        {"GET failed 429.", true},
        {"GET failed 500", true},
        {"GET failed 599.", true},
        {"GET failed 600", false},
        {"GET failed 499", false},
        {"GET failed abc", false},
        {"GET failed", false},
        {"PUT failed 503.", false},
        {"Operation canceled", true},
        {"OPERATION CANCELED", true},
        {"operation canceled now", false},
        {"Network timeout after 15000 ms.", true},
        {"Connection closed by the peer", true},
        {"Host not found", true},
        {"The proxy said: connection refused.", true},
        {"Network is unreachable", true},
        {"Temporary network failure.", true},
        {"Remote host closed the connection.", true},
        {"SSL handshake failed.", true},
        {"TLS initialization failed", true},
        {"Cloudflare could not parse the reply", true},
        {"The origin web server sent a response that was invalid", true},
        {"Vault V1 manifest authentication failed.", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vault_transfer_error_is_retryable_transient(QString::fromUtf8(c.text)),
            c.retryable)
            << c.text;
    // Built by the function that words the lock error, so a change of wording that the classifier
    // doesn't follow fails here.
    const QString lock = desktop_upload_source_lock_error_message(QStringLiteral("/home/u/a.txt"));
    EXPECT_TRUE(vault_transfer_error_is_retryable_transient(lock));
}

// The result is the smallest of the two limits, the number of blocks and what the budget holds,
// but at least 1. A file below the minimum size gets 1 whatever the rest says, so 67108863 bytes
// gives 1 where one byte more gives 2.
TEST(VaultTransferWorkerTest, BlockWorkersFollowTheLimitsTheFileAndTheBudget)
{
    // 32 MiB, so the 1 GiB file in the table has 32 blocks.
    const std::int64_t block = 33554432;
    const struct
    {
        std::int32_t limit;
        std::int32_t max;
        // Zero or less means no budget. 256 MiB over 32 MiB would be 8, so the 3 in the first row
        // shows that a worker is charged for more than its one block.
        std::int64_t budget;
        std::int64_t size;
        std::int64_t blocks;
        std::int32_t workers;
    } cases[] = {
        {4, 4, 268435456, 1073741824, 32, 3}, // 1 GiB, the default budget holds three
        {4, 4, 268435456, 10485760, 1, 1}, // 10 MiB
        {4, 4, 0, 1073741824, 32, 4}, // no budget
        {4, 4, -1, 1073741824, 32, 4},
        {1, 4, 268435456, 1073741824, 32, 1},
        {4, 1, 268435456, 1073741824, 32, 1},
        {8, 8, 268435456, 67108864, 2, 2}, // exactly the minimum size
        {8, 8, 268435456, 67108863, 2, 1},
        {8, 8, 1, 1073741824, 32, 1}, // a tiny budget still allows one
        {2, 5, 268435456, 1073741824, 32, 2},
    };
    for (const auto &c : cases) {
        VaultTransferParallelConfig config;
        config.block_worker_limit = c.limit;
        config.max_block_workers = c.max;
        config.parallel_buffer_budget_bytes = c.budget;
        EXPECT_EQ(vault_transfer_block_workers(config, c.size, c.blocks, block), c.workers)
            << c.limit << " " << c.max << " " << c.budget << " " << c.size;
    }
    const VaultTransferParallelConfig defaults;
    // The table leaves this field at its default, so its rows at the size boundary depend on this
    // value.
    EXPECT_EQ(defaults.parallel_min_file_size_bytes, 67108864);
    // With the default settings even a 1 GiB file is sent by one worker; more of them must be
    // asked for.
    EXPECT_EQ(vault_transfer_block_workers(defaults, 1073741824, 32, block), 1);
}

TEST(VaultTransferWorkerTest, SnapshotsCrossFromTheLaneThreadAsQueuedCopies)
{
    // A queued signal copies its argument through the meta-type system, so the snapshot type must
    // be known there, under its full name.
    EXPECT_TRUE(QMetaType::fromName("vorlen::desktop::vault::VaultTransferSnapshot").isValid());
    EXPECT_STREQ(VaultTransferWorker::staticMetaObject.className(),
        "vorlen::desktop::vault::VaultTransferWorker");

    QThread lane;
    lane.start();
    // Made without a parent, since Qt won't move an object that has one to another thread. The
    // connection to deleteLater below frees it.
    auto *worker = new VaultTransferWorker(upload_request());
    Seam::replace_run(*worker, [worker] {
        Seam::publish(*worker, VaultTransferState::uploading, 1, 2, 0, 1, 0, QString());
        Seam::publish(*worker, VaultTransferState::completed, 2, 2, 1, 1, -1, QString());
    });
    // Done after the run is replaced and before the start is queued, so the test no longer touches
    // the worker directly once the lane has it.
    worker->moveToThread(&lane);
    // Lives on the test's thread, so the queued lambdas run here and the vectors need no lock.
    QObject receiver;
    std::vector<VaultTransferSnapshot> changes;
    std::vector<VaultTransferSnapshot> finishes;
    std::vector<QThread *> threads;
    QEventLoop loop;
    QObject::connect(worker, &VaultTransferWorker::snapshotChanged, &receiver,
        [&](const VaultTransferSnapshot &s) {
            changes.push_back(s);
            threads.push_back(QThread::currentThread());
        },
        Qt::QueuedConnection);
    // Queued calls to one receiver arrive in the order they were posted, so both changes are in
    // before this one ends the loop.
    QObject::connect(worker, &VaultTransferWorker::finished, &receiver,
        [&](const VaultTransferSnapshot &s) {
            finishes.push_back(s);
            loop.quit();
        },
        Qt::QueuedConnection);
    // Deletion waits for the lane's event loop, after start() has returned, so the worker isn't
    // destroyed while it is still emitting.
    QObject::connect(worker, &VaultTransferWorker::finished, worker, &QObject::deleteLater);
    // Calls start by name and through the queue, so it runs on the lane's thread and not on this
    // one.
    QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection);
    // The lane may be done before this line. Its signals then wait in this thread's queue, so
    // quit() can't come before exec().
    loop.exec();
    lane.quit();
    lane.wait();

    // The run publishes twice, and ending on completed adds no further change.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(threads[0], QThread::currentThread());
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(finishes[0].state, VaultTransferState::completed);
    EXPECT_EQ(vault_transfer_snapshot_to_json(finishes[0]),
        vault_transfer_snapshot_to_json(changes.back()));
}

} // namespace vault_transfer_worker_test
