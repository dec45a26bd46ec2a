/*
 * Drives the vault upload worker from prepare to finalization against an in-process development
 * service, then checks the snapshots it emits, the requests and blocks the service logged, and the
 * bytes a download gives back. A typical test builds a transfer request whose persist callbacks
 * record into an UploadRun, plants a hold, fault, pause or file change in one of them, and runs
 * the worker on its own thread or on a lane. The fixtures own the service, the seeded accounts and
 * vaults, the shared resource governor and a temporary directory. Callbacks capture the run by
 * reference, so it has to outlive its worker. The tests near the end call the block PUT, link,
 * record, content type and block plan functions without a worker.
 */
#include "native_relay/vault/vault_transfer_worker.h"
#include "native_relay/vault/vault_transfer_worker_testing.h"
#include "native_relay/governor/transfer_resources_p.h"
#include "native_relay/vault/vault_block_put.h"
#include "native_relay/vault/vault_block_stage.h"
#include "native_relay/vault/vault_block_storage.h"
#include "native_relay/vault/vault_upload_support.h"

#include "desktop_client/transfers/desktop_upload_source.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_download_auth.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"
#include "desktop_client/vault/vault_intake_link.h"
#include "devservice/core/dev_service_host.h"
#include "support/pattern_bytes.h"
#include "support/transfer_host_memory_samples.h"
#include "support/vault_devservice_seed.h"
#include "support/wait_until.h"
#include "thread_creation_count.h"
#include "core/logger.h"
#include "vault_block_storage_idle.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QScopeGuard>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QElapsedTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vault_upload_run_test {

using namespace vorlen::desktop::vault;
using vorlen::devservice::DevServiceHost;
using vorlen::native::TransferResourceLimits;
using vorlen::native::TransferResources;

// The plaintext size of a full block, 32 * 1024 * 1024. Block counts and write offsets below are
// derived from it: kBlock + 1 bytes make two blocks of 33554432 and 1, and 2 * kBlock + 5 make
// three. It has to equal the chunk_size the worker reports, or the expected plans and checkpoints
// no longer line up.
constexpr qint64 kBlock = 33554432;

// Byte i is (i * 131 + seed * 7 + (i >> 13)) & 0xff.
QByteArray content_of(qint64 size, int seed)
{
    // The offset is seed * 7, and 7 is odd, so two seeds less than 256 apart give contents of one
    // size that differ in every byte: seeds 1 and 2 lie 7 apart, modulo 256, at each position.
    // Tests that upload a second revision, or compare a download, depend on such contents never
    // being equal.
    return vf::test_support::affine_pattern_bytes(size, 131, seed * 7, 13);
}

// What one run emitted and which durable steps it took.
struct UploadRun
{
    // Every snapshot in the order it was emitted, recorded by the fixture's start(). run_on_lane
    // fills neither this nor `finishes`, so a test that runs its worker on a lane can look only at
    // `end` and at what the persist callbacks saved.
    std::vector<VaultTransferSnapshot> changes;
    VaultTransferSnapshot end;
    int finishes = 0;
    // Guards the three members below it, since the persist callbacks may run on a governor thread
    // while the test or a watcher runs elsewhere. The tests read those members without the lock
    // once the worker has ended, when no callback is left to write them. `changes` and `finishes`
    // are written outside it, by slots on the emitting thread.
    std::mutex mutex;
    QString saved_token;
    QString saved_finalize;
    // The first entry is {0, 0}, taken before any block, and the last block adds none. A file of 2
    // * kBlock + 5 bytes therefore leaves {0, 0}, {kBlock, 1}, {2 * kBlock, 2}: three entries for
    // three blocks, ending one block short of the file.
    std::vector<std::pair<qint64, int>> progress; // bytes, blocks per checkpoint
};

// Runs `worker` on `lane` until it ends (its end lands in `run.end`), then deletes it there;
// false when it did not end in time.
bool run_on_lane(QThread &lane, VaultTransferWorker *worker, UploadRun &run)
{
    // A local that the slot below captures by reference. That is why the worker has to be gone
    // before this function returns, also when the wait times out. The caller must not itself be on
    // `lane`, which needs a running event loop: the start and the deletion are both posted to it.
    std::atomic_bool ended {false};
    // The direct connection runs the slot on the lane while the signal is being emitted. It writes
    // `run.end` first and sets the atomic flag second, so once the waiting thread reads true it
    // also sees the whole snapshot. With the two assignments swapped, the waiter could read a
    // half-written end.
    QObject::connect(worker, &VaultTransferWorker::finished, worker,
        [&run, &ended](const VaultTransferSnapshot &s) {
            run.end = s;
            ended = true;
        },
        Qt::DirectConnection);
    // The worker can be moved because it was made on the calling thread and has no parent. Moving
    // it before the call is posted makes the queued `start` run on the lane, so the worker does
    // its work there rather than on the thread that waits.
    worker->moveToThread(&lane);
    QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection);
    const bool done = vf::test_support::wait_until([&] { return ended.load(); }, 30000);
    // Deletes the worker on the thread it lives on and waits until that is done, so no slot can
    // touch `run` or `ended` afterwards. The call is served only when the lane returns to its
    // event loop: after a timeout it therefore still waits for whatever `start` is doing.
    QMetaObject::invokeMethod(worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
    return done;
}

// How many threads code running on `lane` has started so far. The governor's pools are not among
// them: their threads start on the governor's thread, which hands them the stages.
std::uint64_t threads_started_on(QThread &lane)
{
    // The count belongs to the thread that asks, so it has to be read by code running on the lane.
    // The probe object supplies that: the functor runs in the thread its context object lives in.
    // Writing to this local from there is sound because the blocking call returns only after the
    // functor has finished.
    std::uint64_t started = 0;
    auto *probe = new QObject;
    probe->moveToThread(&lane);
    QMetaObject::invokeMethod(probe, [probe, &started] {
        started = vf::test_support::thread_creations_from_this_thread();
        delete probe;
    }, Qt::BlockingQueuedConnection);
    return started;
}

// GoogleTest makes a new fixture for each test, so the service, its logs, the vault and the
// transfer counter start fresh. Tests lean on that when they expect totals, such as one finalize
// request, without subtracting an earlier count. A test that loops over cases shares one service
// between them, and then has to clear the request log or compare with a count taken before.
class VaultUploadRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(dir.isValid());
        ada = seed.account(QStringLiteral("ada"));
        auto made = seed.first_personal_vault(ada, QStringLiteral("Household"));
        ASSERT_TRUE(made) << seed.last_error().toStdString();
        vault = *made;
        resources = std::make_shared<TransferResources>(
            TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
    }

    // Uses EXPECT because the fatal ASSERT macros need a function that returns void. Opening with
    // WriteOnly truncates, so a second call with the same name replaces the content while the path
    // stays the same; the revision tests depend on this to upload new bytes under an unchanged
    // name. The file is closed when `file` goes out of scope.
    QString write_source(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(bytes), bytes.size());
        return path;
    }

    // What a later run resumes an upload with, as the row the first run left gives it.
    VaultUploadTransferRequest resume_request_for(const QString &path, UploadRun &run,
        const VaultUploadTransferRequest &original, const VaultTransferSnapshot &ended,
        const QString &token, int chunks_done)
    {
        // Starts from a new request, with its own transfer id and callbacks that record into the
        // second run, then puts the first run's identity over it. The file key must be the first
        // run's, since the blocks it committed are sealed with it. It comes from `original` and
        // not from the snapshot, which is why the resume tests set a generated key before the
        // first run.
        VaultUploadTransferRequest r = request_for(path, run);
        r.file_key = original.file_key;
        r.has_file_key = true;
        r.prepared = true;
        r.object_id = ended.object_id;
        r.upload_prepare_token = token;
        // What the saved row counted, which can be less than what the service holds: the one-block
        // resume passes 0 although its block was already completed, and the worker is expected to
        // learn the rest from the service.
        r.chunks_done = chunks_done;
        r.source_identity_json = ended.source_identity_json;
        return r;
    }

    // Describes an upload by `ada` into the root folder of her vault, with callbacks that accept
    // every save. Tests change the result before handing it to a worker. To observe or disturb a
    // step they copy a callback, replace it with a wrapper and call the copy from there, so the
    // recording into `run` is kept.
    VaultUploadTransferRequest request_for(const QString &path, UploadRun &run)
    {
        VaultUploadTransferRequest r;
        r.transfer_id = QStringLiteral("t-%1").arg(++counter);
        r.resources = resources;
        r.client_config = seed.config(ada, vault.authorization_generation);
        r.client_config.timeout_ms = 15000;
        r.workspace_id = QStringLiteral("w");
        r.vault_id = vault.vault_id;
        r.parent_object_id = vault.root_object_id;
        r.local_path = path;
        r.vault_key = vault.root_dir_key;
        r.vault_key_available = true;
        // The tests use this callback as the first moment at which the object id is known and no
        // block has been sent yet. Holds and faults for a block are keyed by object id, so
        // planting them here puts them in place before the first PUT.
        r.persist_upload_session = [&run](const VaultTransferSnapshot &, const QString &token) {
            std::lock_guard lock(run.mutex);
            run.saved_token = token;
            return true;
        };
        // The receipt repeats the counts it was given, which tells the worker that exactly this
        // progress is on record. The callback may block: several tests keep it waiting to see
        // which stages go on meanwhile, and what is held back until the receipt comes.
        r.persist_progress = [&run](const VaultTransferSnapshot &s)
            -> std::optional<vorlen::desktop::DesktopVaultUploadCheckpointReceipt> {
            std::lock_guard lock(run.mutex);
            run.progress.emplace_back(s.bytes_done, s.chunks_done);
            vorlen::desktop::DesktopVaultUploadCheckpointReceipt receipt;
            receipt.bytes_done = s.bytes_done;
            receipt.chunks_done = s.chunks_done;
            return receipt;
        };
        // Returning true means the finalization is on record, and the request goes out only
        // afterwards. The one-block resume test replaces this with a callback that returns false:
        // the worker then ends as failed, with its block already completed at the service.
        r.persist_finalize_request = [&run](const VaultTransferSnapshot &, const QString &json) {
            std::lock_guard lock(run.mutex);
            run.saved_finalize = json;
            return true;
        };
        return r;
    }

    // Runs the worker on the calling thread and returns once it has ended, so tests read `run.end`
    // on the next line. Anything that has to happen during the run must therefore come from a
    // callback, a snapshot slot or another thread. Direct connections record each snapshot at the
    // moment it is emitted, in order.
    void start(VaultTransferWorker &worker, UploadRun &run)
    {
        QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker,
            [&run](const VaultTransferSnapshot &s) { run.changes.push_back(s); },
            Qt::DirectConnection);
        QObject::connect(&worker, &VaultTransferWorker::finished, &worker,
            [&run](const VaultTransferSnapshot &s) {
                run.end = s;
                ++run.finishes;
            },
            Qt::DirectConnection);
        worker.start();
    }

    // The two waits in order: `hashed` can be true only if `held` is, because the digest is looked
    // for only after the block was seen waiting at the store. A result of {true, false} means the
    // block was caught but the digest did not arrive in time.
    struct HeldDigest
    {
        bool held = false;
        bool hashed = false;
    };

    // Waits for block `index`'s PUT body to be held at the store, then for the worker's source
    // digest, and releases the block either way.
    HeldDigest digest_while_block_held(
        const std::function<QString()> &object_id, int index, const VaultTransferWorker &worker, int wait_ms)
    {
        // One deadline covers both waits, so time spent waiting for the hold is taken from the
        // wait for the digest. The object id comes as a function because a watcher thread can get
        // here before the session is saved; while it returns an empty string the loop just asks
        // again.
        QDeadlineTimer deadline(wait_ms);
        HeldDigest got;
        QString object;
        while (!deadline.hasExpired() && !got.held) {
            object = object_id();
            got.held = !object.isEmpty() && host.service().vault_block_held(object, index, QStringLiteral("put"));
            QThread::yieldCurrentThread();
        }
        while (!deadline.hasExpired() && got.held && !got.hashed) {
            got.hashed = VaultTransferWorkerTesting::upload_digest_done_beside_blocks(worker);
            QThread::yieldCurrentThread();
        }
        // The PUT stays unanswered until it is released, and the worker waits for that answer.
        // Releasing also after a failed wait lets the run end, so the test fails on its
        // expectations instead of hanging. With no object id known there is nothing to name in the
        // release.
        if (!object.isEmpty())
            host.service().vault_blocks_release(object, index, QStringLiteral("put"));
        return got;
    }

    // The finalized metadata names the file's own SHA-256.
    void expect_finalized_sha256(const UploadRun &run, const QByteArray &content)
    {
        // Reads the digest the way the vault's owner could: it parses the saved request, requires
        // it to name the run's object, and opens the encrypted metadata with the folder key. The
        // expected value is hashed here from the test's own bytes. A fatal failure leaves only
        // this helper, so the calling test goes on to its next statement.
        const auto saved = deserialize_finalization_request(run.saved_finalize, run.end.object_id);
        ASSERT_TRUE(saved);
        const VaultMetadataDecryptResult opened = decrypt_vault_object_metadata(vault.root_dir_key,
            saved->encrypted_metadata, vault.vault_id, vault.root_object_id, QStringLiteral("file"), {},
            VaultObjectUuid(run.end.object_id));
        ASSERT_TRUE(opened.ok) << opened.error.toStdString();
        EXPECT_EQ(opened.metadata.value(QStringLiteral("plaintext_sha256_b64")).toString(),
            QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toBase64()));
    }

    // ...and the stored object, three blocks, reads back as it.
    void expect_finalized_as(const UploadRun &run, const QByteArray &content)
    {
        // Fits only contents that make three blocks, from 2 * kBlock + 1 to 3 * kBlock bytes, and
        // runs without a retry: the PUT count includes refused attempts, so a single resent block
        // would make it 4.
        expect_finalized_sha256(run, content);
        EXPECT_EQ(block_requests(run.end.object_id, "PUT"), 3);
        EXPECT_EQ(download(run.end.object_id), content);
    }

    // The stored file as the download side would see it: every block decrypted.
    QByteArray download(const QString &object_id)
    {
        // Goes through the prepared download page by page: each page names the block the next one
        // starts at, until has_more_blocks is false. The client, the commitment check and the
        // unwrapping of the file key run again for each page. A refused page returns an empty
        // array, which would equal an empty file's content, so the failed expectation just before
        // it is what reports that case.
        VaultClient client(seed.config(ada, vault.authorization_generation));
        QByteArray plain;
        int start_block = 0;
        for (bool more = true; more;) {
            VaultPrepareDownloadRequest request;
            request.object_id = object_id;
            request.start_block_index = start_block;
            const VaultPrepareDownloadResult page = client.prepare_download(vault.vault_id, request);
            EXPECT_TRUE(page.ok) << page.error.toStdString();
            if (!page.ok)
                return {};
            // The validator returns the error it found, so no value is the good outcome. It checks
            // that the metadata and file format the service hands back belong together for this
            // object before any of its blocks is opened.
            EXPECT_FALSE(validate_v1_prepared_download_metadata_commitment(
                page, VaultObjectUuid(object_id), vault.root_dir_key, {})
                             .has_value());
            const Key32 key = unwrap_vault_download_file_key(vault.root_dir_key, {},
                VaultFileKeyWrapMode(page.file_key_wrap_mode),
                VaultKeyWrapVersion(page.key_wrap_version),
                VaultIntakeKeyAlgorithm(page.vault_intake_key_algorithm),
                VaultWrappedFileKeyB64(page.wrapped_file_key_b64));
            for (const VaultDownloadBlock &block : page.blocks) {
                const auto got = vorlen::desktop::vault::testing::VaultDevServiceSeed::block_request(
                    "GET", block.url, {}, {});
                EXPECT_EQ(got.status, 200);
                const VaultFileChunkDecryptResult opened = decrypt_vault_file_chunk(key, object_id,
                    block.block_index, got.body, VaultBlockCiphertextSize(block.cipher_byte_size));
                EXPECT_TRUE(opened.ok) << opened.error.toStdString();
                plain += opened.data;
            }
            start_block = page.next_block_index;
            more = page.has_more_blocks;
        }
        return plain;
    }

    // Counts every logged attempt of the method, whatever its status, so a PUT refused twice and
    // then accepted counts as 3. Use puts_stored where only accepted blocks matter. An expectation
    // on this number therefore also says that nothing was sent again.
    int block_requests(const QString &object_id, const char *method)
    {
        int n = 0;
        for (const auto &value : host.service().vault_blocks_log()) {
            const QJsonObject entry = value.toObject();
            if (entry.value(QStringLiteral("object_id")).toString() == object_id
                && entry.value(QStringLiteral("method")).toString() == QLatin1String(method))
                ++n;
        }
        return n;
    }

    // PUTs the store answered 200, of one object (of any when the id is empty).
    int puts_stored(const QString &object_id)
    {
        // Differs from block_requests in counting only answers of 200. Checkpoint code can call it
        // with an empty id and still get an exact number, because the fixture's store holds
        // nothing but the blocks of the test that is running.
        int n = 0;
        for (const auto &value : host.service().vault_blocks_log()) {
            const QJsonObject entry = value.toObject();
            if ((object_id.isEmpty() || entry.value(QStringLiteral("object_id")).toString() == object_id)
                && entry.value(QStringLiteral("method")).toString() == QLatin1String("PUT")
                && entry.value(QStringLiteral("status")).toInt() == 200)
                ++n;
        }
        return n;
    }

    // The object of an upload, readable from any thread once its session is saved.
    struct SessionObject
    {
        // The session callback writes the id and a watcher thread polls it, so both go through
        // this lock. get() returns a copy, which stays empty until the session has been saved; the
        // watchers take empty as not started yet.
        std::mutex mutex;
        QString id;
        QString get()
        {
            std::lock_guard lock(mutex);
            return id;
        }
    };

    // Holds block `index`'s PUT body at the store from the moment the upload session is saved.
    void hold_put_from_session(VaultUploadTransferRequest &r, int index, SessionObject &object)
    {
        // The original callback is copied into the wrapper, so the token is still recorded.
        // `object` is captured by reference and has to outlive the worker. Call this before the
        // request is moved into a worker, since it changes the request in place.
        const auto save_session = r.persist_upload_session;
        r.persist_upload_session = [this, index, &object, save_session](
                                       const VaultTransferSnapshot &s, const QString &token) {
            // The hold is placed before the id is published below. A watcher that reads a
            // non-empty id can therefore count on the hold being there, and the block cannot slip
            // through, as no PUT goes out before the session is saved.
            EXPECT_TRUE(host.service().vault_blocks_hold(s.object_id, index, QStringLiteral("put"), 0));
            {
                std::lock_guard lock(object.mutex);
                object.id = s.object_id;
            }
            return save_session(s, token);
        };
    }

    // Matches on the end of the path, so it counts a step over all vaults, and intake routes too,
    // since the last clear_requests. Repeats of a request count as well, which is how several
    // tests show that a step was sent once.
    int api_requests(const QString &suffix)
    {
        int n = 0;
        for (const auto &request : host.service().requests()) {
            if (request.path.endsWith(suffix))
                ++n;
        }
        return n;
    }

    // Declared first because `seed` is built from it, and because members are destroyed in reverse
    // order: the seed, the governor handle and the directory go while the service still exists.
    DevServiceHost host {{QStringLiteral("EU")}};
    vorlen::desktop::vault::testing::VaultDevServiceSeed seed {host};
    vorlen::desktop::vault::testing::SeedAccount ada;
    vorlen::desktop::vault::testing::SeedVault vault;
    // request_for copies this pointer into the request it builds. A test that needs other limits
    // or another memory sampler has to replace the governor before it calls request_for, otherwise
    // the worker runs on the old one.
    std::shared_ptr<TransferResources> resources;
    QTemporaryDir dir;
    int counter = 0;
};

TEST_F(VaultUploadRunTest, FilesOfEveryBlockShapeUploadAndReadBackEqual)
{
    // The edges of the block cut: an empty file still makes one block, of no plaintext, and one
    // byte more than a full block makes a second block of a single byte. The sizes also serve in
    // the file names, so the cases do not overwrite each other.
    const struct
    {
        qint64 size;
        int blocks;
    } cases[] = {{0, 1}, {1, 1}, {kBlock + 1, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const QByteArray content = content_of(c.size, static_cast<int>(c.size % 97));
        const QString path = write_source(QStringLiteral("f%1.bin").arg(c.size), content);
        UploadRun run;
        VaultTransferWorker worker(request_for(path, run));
        start(worker, run);
        ASSERT_EQ(run.finishes, 1);
        ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
        EXPECT_EQ(run.end.bytes_done, c.size);
        EXPECT_EQ(run.end.chunks_total, c.blocks);
        EXPECT_EQ(run.end.chunk_size, kBlock);
        EXPECT_FALSE(run.saved_token.isEmpty());
        // One checkpoint before the first block and one per committed block but the last,
        // whose progress goes down with the saved finalization.
        ASSERT_EQ(run.progress.size(), static_cast<std::size_t>(c.blocks));
        // For kBlock + 1 bytes c.blocks is 2, so the last checkpoint is {33554432, 1}, although
        // the run's end reports all 33554433 bytes. For 0 and 1 bytes the only checkpoint is the
        // opening {0, 0}.
        EXPECT_EQ(run.progress.back(),
            std::make_pair(static_cast<qint64>(c.blocks - 1) * kBlock, c.blocks - 1));
        const auto saved = deserialize_finalization_request(run.saved_finalize, run.end.object_id);
        ASSERT_TRUE(saved);
        // A new file is finalized against generation 1. The finalization itself moves the object
        // on to generation 2, which the stale edit test further down starts from.
        EXPECT_EQ(saved->expected_metadata_generation, 1);
        EXPECT_EQ(block_requests(run.end.object_id, "PUT"), c.blocks);
        EXPECT_EQ(download(run.end.object_id), content);
        // Blocks in state order: encrypting, finalizing and uploading per block.
        std::vector<VaultTransferState> states;
        for (const auto &s : run.changes)
            states.push_back(s.state);
        EXPECT_EQ(states.front(), VaultTransferState::preparing);
        EXPECT_EQ(states.back(), VaultTransferState::completed);
    }
}

// A lane once made a network manager, and so a new connection, for every upload. Now its
// uploads share the lane's: one connection to the service, and still each call sends only its
// own account's cookie, nothing a former upload left in the manager.
TEST_F(VaultUploadRunTest, UploadsOneAfterAnotherOnALaneShareOneConnectionAndOnlyTheirOwnCookie)
{
    auto bob = seed.account(QStringLiteral("bob"));
    auto bobs = seed.first_personal_vault(bob, QStringLiteral("Workshop"));
    ASSERT_TRUE(bobs) << seed.last_error().toStdString();
    QThread lane;
    lane.start();
    // Destroying a QThread that still runs aborts the process, and an ASSERT below returns from
    // the test early. The guard stops the lane on every way out, and as it is declared after the
    // lane it runs before the lane is destroyed.
    const auto stop_lane = qScopeGuard([&] {
        lane.quit();
        lane.wait();
    });
    // The accounts alternate, ada, bob, ada, so a cookie left over from the upload before would
    // belong to somebody else and show in the next one's calls. With a single account such a
    // leftover would look right.
    const struct
    {
        const vorlen::desktop::vault::testing::SeedAccount *account;
        const vorlen::desktop::vault::testing::SeedVault *vault;
    } uploads[] = {{&ada, &vault}, {&bob, &*bobs}, {&ada, &vault}};
    // Where each upload's requests begin in the service's log, plus the log's size at the end.
    // Three uploads give four marks, and upload i owns the entries from mark i up to mark i + 1.
    // Seeding bob's account and vault happened before the first mark, so those calls, made outside
    // the lane, are not examined.
    std::vector<qsizetype> first_request;
    int n = 0;
    for (const auto &u : uploads) {
        SCOPED_TRACE(n);
        first_request.push_back(host.service().requests().size());
        ++n;
        const QString path = write_source(QStringLiteral("lane-%1.bin").arg(n), content_of(4096, n));
        UploadRun run;
        VaultUploadTransferRequest r = request_for(path, run);
        // request_for describes an upload into ada's vault, so the account and everything that
        // belongs to the vault has to be replaced together: the client configuration, vault,
        // parent folder and folder key. A mix of the two would be refused or could not be opened.
        r.client_config = seed.config(*u.account, u.vault->authorization_generation);
        r.client_config.timeout_ms = 15000;
        r.vault_id = u.vault->vault_id;
        r.parent_object_id = u.vault->root_object_id;
        r.vault_key = u.vault->root_dir_key;
        ASSERT_TRUE(run_on_lane(lane, new VaultTransferWorker(std::move(r)), run));
        ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
    }
    first_request.push_back(host.service().requests().size());
    const QList<vorlen::devservice::DevRequest> requests = host.service().requests();
    QSet<quint16> ports;
    for (std::size_t i = 0; i + 1 < first_request.size(); ++i) {
        const QByteArray cookie = "vf_sid=" + uploads[i].account->cookie.toUtf8();
        int calls = 0;
        for (qsizetype at = first_request[i]; at < first_request[i + 1]; ++at) {
            const auto &request = requests.at(at);
            if (!request.path.startsWith(QLatin1String("/api/v1/vaults/")))
                continue;
            ++calls;
            // The peer port is the client's end of the connection, so requests that share one TCP
            // connection show the same port. A set that ends with one entry means all three
            // uploads used a single connection, across the change of account.
            ports.insert(request.peer_port);
            EXPECT_EQ(request.header_values("Cookie"), QList<QByteArray> {cookie}) << request.path.toStdString();
        }
        EXPECT_GE(calls, 3) << "prepare, complete and finalize of upload " << i;
    }
    EXPECT_EQ(ports.size(), 1);
}

// A lane once started threads for every upload: a network manager's own thread, a hash thread.
// Once its first uploads have made what the lane keeps, further small uploads start none, so
// the threads started do not grow with the files.
TEST_F(VaultUploadRunTest, SmallUploadsOneAfterAnotherOnALaneStartNoThreadsOfTheirOwn)
{
    // Under a sanitizer the counter is not available, so the difference below would say nothing.
    // The test is skipped there instead of passing emptily.
    if (!vf::test_support::thread_creations_counted())
        GTEST_SKIP() << "thread starts are not counted under a sanitizer";
    QThread lane;
    lane.start();
    const auto stop_lane = qScopeGuard([&] {
        lane.quit();
        lane.wait();
    });
    const auto upload_on_lane = [&](int n) {
        UploadRun run;
        const QString path = write_source(QStringLiteral("threads-%1.bin").arg(n), content_of(4096, n));
        EXPECT_TRUE(run_on_lane(lane, new VaultTransferWorker(request_for(path, run)), run));
        return run.end;
    };
    // Two uploads go first so that the lane has already made what it keeps from one upload to the
    // next, and the pools have their threads. Counting from the first upload would charge that
    // one-time cost to the uploads measured.
    for (int n = 0; n < 2; ++n)
        ASSERT_EQ(upload_on_lane(n).state, VaultTransferState::completed);
    const std::uint64_t before = vf::test_support::thread_creations();
    // Six uploads against an allowance of two: if each upload still started one thread the
    // difference would be at least 6, well over the limit, while a single late growth of a pool or
    // of the service stays within it.
    constexpr int kUploads = 6;
    for (int n = 2; n < 2 + kUploads; ++n) {
        SCOPED_TRACE(n);
        const VaultTransferSnapshot end = upload_on_lane(n);
        ASSERT_EQ(end.state, VaultTransferState::completed) << end.safe_error_message.toStdString();
    }
    // Never one an upload: a loaded machine may grow the pool and the service's side once each.
    EXPECT_LE(vf::test_support::thread_creations() - before, 2u);
}

// A thread of its own for a worker, as the agent's lanes are, and how many stages the governor
// handed to its pools meanwhile.
struct CountedLane
{
    // The hook is global to the process, so only one of these may exist at a time. It counts every
    // stage handed to a pool from here on, whichever worker caused it; a test that runs several
    // uploads has to subtract the count before each one if it wants a number per upload.
    CountedLane()
    {
        lane.start();
        vorlen::native::transfer_resource_detail::set_stage_dispatched_hook([this] { ++handed_to_pools; });
    }
    // The hook captures this object, so it is taken away first, before the lane stops and the
    // counter is destroyed. Stopping the lane here also covers a test that leaves early through a
    // failed ASSERT.
    ~CountedLane()
    {
        vorlen::native::transfer_resource_detail::set_stage_dispatched_hook({});
        lane.quit();
        lane.wait();
    }
    QThread lane;
    // Atomic because the dispatching thread raises it while the test's thread reads it.
    std::atomic_int handed_to_pools{0};
};

// Each block PUT opened a connection to the block store of its own. Now one after another they
// ride one, still with no cookie; one the store ends while it lies idle costs a new connection,
// not the block: each is stored once. On the main thread a one-block file's PUT goes to the
// governor's network pool, whose thread keeps the connection; on a lane the lane makes the PUT
// itself and keeps it.
class KeptStoreConnectionTest : public VaultUploadRunTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(KeptStoreConnectionTest, BlockPutsOneAfterAnotherShareAStoreConnectionThatMayCloseWhileIdle)
{
    // False runs the worker on the main thread and true on the lane. What the store must see is
    // the same for both; only the number of stages handed to the pools differs at the end: 3
    // uploads times read, seal, PUT and checkpoint make 12, while the lane hands over one
    // checkpoint each, 3 in all.
    const bool on_lane = GetParam();
    CountedLane counted;
    QThread &lane = counted.lane;
    std::atomic_int &handed_to_pools = counted.handed_to_pools;
    std::vector<QString> objects;
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        // Once the store's side of the kept connection waits for its next request.
        if (n == 2) {
            EXPECT_TRUE(vf::test_support::wait_until([&] { return host.service().vault_blocks_close_idle() == 1; }));
        }
        const QString path = write_source(QStringLiteral("kept-%1.bin").arg(n), content_of(4096, n));
        UploadRun run;
        if (on_lane) {
            ASSERT_TRUE(run_on_lane(lane, new VaultTransferWorker(request_for(path, run)), run));
        } else {
            VaultTransferWorker worker(request_for(path, run));
            start(worker, run);
        }
        ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
        objects.push_back(run.end.object_id);
    }
    // The store gives each connection a number and logs it with the request. The expected pattern
    // over the three PUTs is a, a, b: the second rides the first one's connection, and the third
    // needs a new one because the store closed the old one in between.
    std::vector<qint64> connections;
    for (const auto &value : host.service().vault_blocks_log()) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("method")).toString() != QLatin1String("PUT"))
            continue;
        EXPECT_FALSE(entry.value(QStringLiteral("cookie")).toBool());
        EXPECT_EQ(entry.value(QStringLiteral("status")).toInt(), 200);
        connections.push_back(entry.value(QStringLiteral("connection")).toInteger());
    }
    // Exactly three logged PUTs also show that the closed connection did not cause a block to
    // reach the store twice. The size is asserted before the elements are read, as the indexes
    // below would otherwise run past the end.
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_EQ(connections[0], connections[1]);
    EXPECT_NE(connections[1], connections[2]);
    for (const QString &object : objects)
        EXPECT_EQ(puts_stored(object), 1);
    // A one-block file's read, seal and PUT go to pool threads from the main thread; a lane does
    // them itself and hands over only its checkpoint.
    EXPECT_EQ(handed_to_pools.load(), on_lane ? 3 : 12);
}

// A one-block file larger than that keeps its read, seal and PUT on the pools, also on a lane.
TEST_F(VaultUploadRunTest, ALargerOneBlockFileOnALaneHandsItsStagesToThePools)
{
    CountedLane counted;
    QThread &lane = counted.lane;
    std::atomic_int &handed_to_pools = counted.handed_to_pools;
    // The limit belongs to the small side. A block of exactly kVaultBlockStagesHereBytes is read,
    // sealed and sent by the lane, which hands over just the checkpoint, 1 stage; one byte more
    // sends all four stages to the pools.
    for (const qint64 size : {vorlen::native::kVaultBlockStagesHereBytes, vorlen::native::kVaultBlockStagesHereBytes + 1}) {
        SCOPED_TRACE(size);
        // The counter runs on over both sizes, so each upload is judged by the difference from
        // here.
        const int before = handed_to_pools.load();
        UploadRun run;
        const QString path = write_source(QStringLiteral("sized-%1.bin").arg(size), content_of(size, 3));
        ASSERT_TRUE(run_on_lane(lane, new VaultTransferWorker(request_for(path, run)), run));
        ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
        EXPECT_EQ(handed_to_pools.load() - before, size > vorlen::native::kVaultBlockStagesHereBytes ? 4 : 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, KeptStoreConnectionTest, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "OnALane" : "OnTheMainThread"; });

// Qt sends a request again by itself when its connection closes before any answer: after a
// service closed it idle, but also after the service carried the request out and the answer was
// lost. A repeated prepare opens a second upload (an intake refuses it), so a prepare now goes at
// most once: over a kept connection the service ended while idle it is still answered once, and
// a lost answer is the run's failure, one request at the service, never a silent copy. The run
// that tries again is answered as usual.
TEST_F(VaultUploadRunTest, APrepareIsSentOnceWhetherItsKeptConnectionClosedIdleOrItsAnswerWasLost)
{
    QThread lane;
    lane.start();
    const auto stop_lane = qScopeGuard([&] {
        lane.quit();
        lane.wait();
    });
    const QString prepare = QStringLiteral("/api/v1/vaults/%1/prepare-upload").arg(vault.vault_id);
    const auto upload_on_lane = [&](const QString &name) {
        UploadRun run;
        const QString path = write_source(name, content_of(4096, 5));
        EXPECT_TRUE(run_on_lane(lane, new VaultTransferWorker(request_for(path, run)), run));
        return run.end;
    };
    // Asks the service anew at each call, so the list grows as the test goes on. The sizes
    // expected below are totals since the fixture was made: 1 after the first upload, 2 after the
    // second, 3 after the lost answer and 4 after the repeat.
    const auto prepares = [&] { return host.service().requests_to(prepare); };

    ASSERT_EQ(upload_on_lane(QStringLiteral("first.bin")).state, VaultTransferState::completed);
    const quint16 first_port = prepares().back().peer_port;
    // Closing is only begun here, so the next line waits until no connection is open. Without that
    // wait the second upload could start on a connection the service had not yet ended, and the
    // case of one closed while idle would not be reached.
    ASSERT_GE(host.service().close_idle_connections(), 1);
    ASSERT_TRUE(vf::test_support::wait_until([&] { return host.service().open_connections() == 0; }));
    const VaultTransferSnapshot after_idle = upload_on_lane(QStringLiteral("second.bin"));
    EXPECT_EQ(after_idle.state, VaultTransferState::completed) << after_idle.safe_error_message.toStdString();
    ASSERT_EQ(prepares().size(), 2);
    // A different client port proves the prepare went over a new connection, and with two prepares
    // in all it was not also sent on the old one. The zero on the next line means this request did
    // get its answer.
    EXPECT_NE(prepares().back().peer_port, first_port);
    EXPECT_EQ(prepares().back().unanswered_status, 0);

    vorlen::devservice::DevFault lost;
    // The service carries out the prepare and then drops the connection without replying.
    // unanswered_status keeps the status it would have sent, so 200 below says that an upload
    // really was opened, although the worker saw only a failure.
    lost.drop_after_apply = true;
    host.service().queue_fault(prepare, lost);
    const VaultTransferSnapshot unanswered = upload_on_lane(QStringLiteral("third.bin"));
    EXPECT_EQ(unanswered.state, VaultTransferState::failed);
    EXPECT_FALSE(unanswered.safe_error_message.isEmpty());
    ASSERT_EQ(prepares().size(), 3);
    EXPECT_EQ(prepares().back().unanswered_status, 200);
    // The same name and bytes as the attempt whose answer was lost: the upload that attempt left
    // open at the service does not stand in the way of a new run.
    const VaultTransferSnapshot again = upload_on_lane(QStringLiteral("third.bin"));
    EXPECT_EQ(again.state, VaultTransferState::completed) << again.safe_error_message.toStdString();
    EXPECT_EQ(prepares().size(), 4);
    EXPECT_EQ(download(again.object_id), content_of(4096, 5));
}

// A block's completion and the finalization are answered as what they already did when they
// come again, so the network layer's own repeat after a lost answer is harmless: the upload
// completes and reads back equal.
TEST_F(VaultUploadRunTest, ACompletionOrFinalizationWhoseAnswerIsLostIsAnsweredAgainAsTheSame)
{
    for (const char *step : {"complete-upload", "finalize-upload"}) {
        SCOPED_TRACE(step);
        const QString route = QStringLiteral("/api/v1/vaults/%1/%2").arg(vault.vault_id, QLatin1String(step));
        vorlen::devservice::DevFault lost;
        lost.drop_after_apply = true;
        host.service().queue_fault(route, lost);
        // Both passes use one vault, so its log already holds entries when the second begins: the
        // first pass's upload was itself finalized once. Only the entries from `before` on belong
        // to this pass.
        const qsizetype before = host.service().requests_to(route).size();
        // The step's first letter serves as the seed, 'c' being 99 and 'f' 102, so the two uploads
        // carry different bytes and reading back one pass's object cannot pass for the other's.
        const QByteArray content = content_of(4096, step[0]);
        UploadRun run;
        VaultTransferWorker worker(request_for(write_source(QLatin1String(step) + QStringLiteral(".bin"), content), run));
        start(worker, run);
        ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
        const QList<vorlen::devservice::DevRequest> sent = host.service().requests_to(route).mid(before);
        // One request whose answer was dropped and one that repeated it. Equal bodies on the lines
        // below show that the second is the same call sent again, not a new step with other
        // content.
        ASSERT_EQ(sent.size(), 2);
        EXPECT_EQ(sent.front().unanswered_status, 200);
        EXPECT_EQ(sent.front().body, sent.back().body);
        EXPECT_EQ(download(run.end.object_id), content);
    }
}

// Every upload started a hash thread of its own, which for a small file cost more than its
// hash. A small file is now hashed on the lane after its block, a larger one still beside its
// blocks, and either way the finalized digest is the file's.
TEST_F(VaultUploadRunTest, ASmallFileIsHashedOnItsLaneAndALargerOneBesideItsBlocks)
{
    // The limit is 1048576 bytes, and the last two cases sit on either side of it: the size itself
    // is still hashed on the lane, one byte more is hashed beside the blocks.
    const struct
    {
        qint64 size;
        bool beside;
    } cases[] = {{4096, false}, {1048576, false}, {1048577, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        QTemporaryDir logs;
        ASSERT_TRUE(logs.isValid());
        // Where the hash ran cannot be seen in the result, which is the same both ways. The log
        // tells: a hash beside the blocks writes an upload_source_hashed line and one on the lane
        // does not. Each case logs into a directory of its own, so lines of an earlier case cannot
        // be found.
        Logger::Init("vault_hash_log", triv::info, 1 << 20, 1, logs.path().toStdString(), false);
        auto reset = qScopeGuard([] { Logger::ResetForTesting(); });
        const QByteArray content = content_of(c.size, 11);
        const QString path = write_source(QStringLiteral("hashed-%1.bin").arg(c.size), content);
        UploadRun run;
        VaultTransferWorker worker(request_for(path, run));
        start(worker, run);
        ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
        // Resetting the logger writes out what is still queued, so the file is complete before it
        // is read. The guard is then dismissed, as it exists only for the ways out above this
        // line.
        Logger::ResetForTesting();
        reset.dismiss();
        QFile file(QDir(logs.path()).filePath(QStringLiteral("vault_hash_log.log")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll().contains("desktop_vault upload_source_hashed"), c.beside);
        expect_finalized_sha256(run, content);
    }
}

// A file of one block is hashed from the plaintext its block sealed, not read again. What a
// second read would have caught still stops it: the file changed in place, or another file put
// at its path with the same bytes (an editor's save), while its block was on its way.
TEST_F(VaultUploadRunTest, AOneBlockFileChangedAfterItsBlockWasReadIsNeverFinalized)
{
    const QByteArray content = content_of(4096, 23);
    const struct
    {
        const char *name;
        std::function<void(const QString &)> change;
    } cases[] = {
        {"rewritten in place",
            [](const QString &path) {
                // Changes one byte and keeps the size, so the length gives nothing away. Byte 7 of
                // this content is (7 * 131 + 23 * 7) & 0xff = 54, and 'Z' is 90, so the write
                // really alters the file.
                QFile file(path);
                ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                ASSERT_TRUE(file.seek(7));
                ASSERT_EQ(file.write("Z", 1), 1);
                file.close();
                // Sets a fixed modification time and leaves the access time alone. The change then
                // shows in the file's time even where two writes fall within one tick of the file
                // system's clock.
                struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
                ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
            }},
        {"replaced by a renamed copy of the same bytes",
            [&content](const QString &path) {
                // After the rename the path names another file with the same size and the same
                // bytes. Comparing contents would find nothing; the worker has to notice that the
                // file it opened is no longer the one at the path.
                const QString saved = path + QStringLiteral(".saving");
                QFile file(saved);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                ASSERT_EQ(file.write(content), content.size());
                file.close();
                ASSERT_EQ(::rename(QFile::encodeName(saved).constData(), QFile::encodeName(path).constData()), 0);
            }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The expectation below is that the count has not moved. A case that behaves leaves it as
        // it was, so the second case gets the same file name, and write_source puts the original
        // content back over the first case's change.
        const int finalizes = api_requests(QStringLiteral("/finalize-upload"));
        const QString path = write_source(QStringLiteral("one-block-%1.bin").arg(finalizes), content);
        UploadRun run;
        VaultUploadTransferRequest r = request_for(path, run);
        std::mutex object_mutex;
        QString object;
        const auto save_session = r.persist_upload_session;
        r.persist_upload_session = [&, save_session](const VaultTransferSnapshot &s, const QString &token) {
            EXPECT_TRUE(host.service().vault_blocks_hold(s.object_id, 0, QStringLiteral("put"), 0));
            {
                std::lock_guard lock(object_mutex);
                object = s.object_id;
            }
            return save_session(s, token);
        };
        // The block's body waits at the store, read and sealed, while the file changes.
        std::atomic_bool changed {false};
        // start() blocks this thread until the run ends, so the change has to come from another
        // one. It waits until the store reports the body as held: by then the block was read and
        // sealed, and whatever happens to the file after that can be caught only by a later check.
        std::thread changer([&] {
            QDeadlineTimer deadline(30000);
            QString held;
            while (!deadline.hasExpired()) {
                {
                    std::lock_guard lock(object_mutex);
                    held = object;
                }
                if (!held.isEmpty() && host.service().vault_block_held(held, 0, QStringLiteral("put")))
                    break;
                QThread::yieldCurrentThread();
            }
            // Without an object id the session was never saved and no block can be released.
            // `changed` stays false, and the assertion after the join reports it.
            if (held.isEmpty())
                return;
            c.change(path);
            changed = true;
            host.service().vault_blocks_release(held, 0, QStringLiteral("put"));
        });
        VaultTransferWorker worker(std::move(r));
        start(worker, run);
        // Joined before any assertion, since destroying a std::thread that is still joinable ends
        // the process. The reference to `path` and the other locals the thread captured is also no
        // longer needed after this.
        changer.join();
        ASSERT_TRUE(changed.load());
        // A changed source is a pause with a reason, not a failure. The block is at the store by
        // now, yet neither a finalize request nor a saved finalization exists, so no object is
        // left that claims the old bytes.
        EXPECT_EQ(run.end.state, VaultTransferState::paused);
        EXPECT_EQ(run.end.failure_reason, VaultTransferFailureReason::upload_source_changed);
        EXPECT_EQ(run.end.safe_error_message, vorlen::desktop::desktop_upload_source_changed_error_message(path));
        EXPECT_EQ(api_requests(QStringLiteral("/finalize-upload")), finalizes);
        EXPECT_TRUE(run.saved_finalize.isEmpty());
    }
}

// Once the finalization has gone out, the service holds the bytes the upload proved the file's
// before it: a file removed or rewritten while that answer is on its way ends complete, with those
// bytes in the vault, so its owner records the version and sees the removal or the edit next.
// Reported stopped, it left a version no sync row knew of, and a file a checkout had just removed
// came back down.
TEST_F(VaultUploadRunTest, AFileRemovedOrRewrittenWhileItsFinalizationIsAnsweredEndsComplete)
{
    const QByteArray content = content_of(4096, 31);
    const struct
    {
        const char *name;
        std::function<bool(const QString &)> change;
    } cases[] = {
        {"removed", [](const QString &path) { return QFile::remove(path); }},
        {"rewritten in place",
            [](const QString &path) {
                QFile file(path);
                return file.open(QIODevice::ReadWrite) && file.seek(7) && file.write("Z", 1) == 1;
            }},
    };
    const QString finalize = QStringLiteral("/api/v1/vaults/%1/finalize-upload").arg(vault.vault_id);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int finalizes = api_requests(QStringLiteral("/finalize-upload"));
        const QString path = write_source(QStringLiteral("finalized-%1.bin").arg(finalizes), content);
        UploadRun run;
        VaultUploadTransferRequest r = request_for(path, run);
        vorlen::devservice::DevFault held;
        // The service carries out the request but keeps its reply until release_held. That opens
        // the window the test needs: the finalization has taken effect, while the worker is still
        // waiting to hear of it.
        held.hold_reply = true;
        host.service().queue_fault(finalize, held);
        std::atomic_bool changed {false};
        std::thread changer([&] {
            // The finalization is carried out at the service; only its answer waits.
            QDeadlineTimer deadline(30000);
            while (!deadline.hasExpired() && api_requests(QStringLiteral("/finalize-upload")) == finalizes)
                QThread::yieldCurrentThread();
            // Once the deadline has passed the file is left alone and `changed` stays false, which
            // fails the test. The reply is released either way, since the worker would otherwise
            // go on waiting for it.
            if (!deadline.hasExpired())
                changed = c.change(path);
            host.service().release_held();
        });
        VaultTransferWorker worker(std::move(r));
        start(worker, run);
        changer.join();
        ASSERT_TRUE(changed.load());
        EXPECT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
        // One finalization more than before the case: the changed source neither stopped the run
        // nor made it finalize a second time. The download then has to give the original bytes,
        // not those now at the path.
        EXPECT_EQ(api_requests(QStringLiteral("/finalize-upload")), finalizes + 1);
        EXPECT_EQ(download(run.end.object_id), content);
    }
}

TEST_F(VaultUploadRunTest, ParallelBlocksAreStillCommittedAndCheckpointedInBlockOrder)
{
    // Three PUTs at once may finish in any order; the complete calls and checkpoints may not.
    ASSERT_TRUE(resources->configure_network_workers(3));
    // Two full blocks and one of 5 bytes. The short one is sealed and sent much faster than the
    // others, so with three PUTs at once it is likely to finish first, which is the disorder the
    // test is after.
    const qint64 size = 2 * kBlock + 5;
    const QByteArray content = content_of(size, 11);
    const QString path = write_source(QStringLiteral("three.bin"), content);
    UploadRun run;
    VaultUploadTransferRequest r = request_for(path, run);
    r.parallelism = {3, 3, 0, 268435456};
    VaultTransferWorker worker(std::move(r));
    start(worker, run);
    ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
    // Read from the bodies of the complete calls, so it holds whether the blocks come one to a
    // call or several. A block without an index would appear as -1 and break the comparison.
    std::vector<int> completed;
    for (const auto &request : host.service().requests()) {
        if (!request.path.endsWith(QStringLiteral("/complete-upload")))
            continue;
        for (const auto &block : QJsonDocument::fromJson(request.body).object().value(QStringLiteral("blocks")).toArray())
            completed.push_back(block.toObject().value(QStringLiteral("block_index")).toInt(-1));
    }
    EXPECT_EQ(completed, (std::vector<int> {0, 1, 2}));
    // No entry for the third block: its progress is saved with the finalization. An out-of-order
    // checkpoint would show as a count that jumps or falls.
    const std::vector<std::pair<qint64, int>> expected {{0, 0}, {kBlock, 1}, {2 * kBlock, 2}};
    EXPECT_EQ(run.progress, expected);
    EXPECT_EQ(block_requests(run.end.object_id, "PUT"), 3);
    EXPECT_EQ(download(run.end.object_id), content);
}

TEST_F(VaultUploadRunTest, TheSourceIsHashedWhileTheBlocksAreStillOnTheirWay)
{
    // The last block's body is held at the store until the worker has its source digest; a
    // hash that waited for the blocks would never get there. The digest is still the file's.
    // Two PUTs at once: the short last block may well be sealed and sent first, and its hold
    // must leave a network slot for the others.
    ASSERT_TRUE(resources->configure_network_workers(2));
    const qint64 size = 2 * kBlock + 9;
    const QByteArray content = content_of(size, 17);
    const QString path = write_source(QStringLiteral("beside.bin"), content);
    UploadRun run;
    VaultUploadTransferRequest r = request_for(path, run);
    r.parallelism = {2, 2, 0, 268435456};
    const auto save_session = r.persist_upload_session;
    r.persist_upload_session = [&, save_session](const VaultTransferSnapshot &s, const QString &token) {
        EXPECT_TRUE(host.service().vault_blocks_hold(s.object_id, 2, QStringLiteral("put"), 0));
        return save_session(s, token);
    };
    // The progress callback needs the worker, but is built before the worker exists because the
    // request is moved into it. The pointer is filled in just before start(), and no callback runs
    // earlier than that.
    VaultTransferWorker *watched = nullptr;
    std::atomic_bool held_last {false};
    std::atomic_bool hashed_while_held {false};
    const auto save = r.persist_progress;
    r.persist_progress = [&, save](const VaultTransferSnapshot &s) {
        // Block 1's checkpoint runs while block 2 is on its way (or about to be).
        if (s.chunks_done == 2) {
            // The checkpoint itself waits here, for up to 30 seconds. The worker has to keep
            // sending block 2 and hashing the file while one of its callbacks is blocked; if
            // either waited for the checkpoint, the deadline would pass and one of the two flags
            // would stay false.
            const HeldDigest got = digest_while_block_held([&s] { return s.object_id; }, 2, *watched, 30000);
            held_last = got.held;
            hashed_while_held = got.hashed;
        }
        return save(s);
    };
    VaultTransferWorker worker(std::move(r));
    watched = &worker;
    start(worker, run);
    ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
    EXPECT_TRUE(held_last.load());
    EXPECT_TRUE(hashed_while_held.load());
    expect_finalized_as(run, content);
}

TEST_F(VaultUploadRunTest, TheSourceHashMovesWhileLaterBlocksAreNotYetAdmitted)
{
    // One CPU worker and one PUT: the window holds one block, so block 1 is admitted only once
    // block 0 is sent. Block 0's body is held at the store until the worker has its digest; a
    // hash that waited for the last block's admission would never get there.
    resources = std::make_shared<TransferResources>(
        TransferResourceLimits {1, 70}, [] { return vf::test_support::host_memory(); });
    const qint64 size = 2 * kBlock + 9;
    const QByteArray content = content_of(size, 19);
    const QString path = write_source(QStringLiteral("ahead.bin"), content);
    UploadRun run;
    VaultUploadTransferRequest r = request_for(path, run);
    r.parallelism = {1, 1, 0, 268435456};
    SessionObject object;
    // Block 0 is held as soon as the session exists. With room for one block the worker cannot
    // admit block 1 until block 0's PUT is answered, so a finished digest must have read blocks 1
    // and 2 by itself, ahead of their admission.
    hold_put_from_session(r, 0, object);
    VaultTransferWorker worker(std::move(r));
    std::atomic_bool held_first {false};
    std::atomic_bool hashed_while_held {false};
    // The watcher is needed because start() occupies this thread. It gets 10 seconds for both
    // waits and then releases the block, so a hash that does wait for the blocks leads to a failed
    // expectation, not to a run that never ends.
    std::thread watcher([&] {
        const HeldDigest got = digest_while_block_held([&] { return object.get(); }, 0, worker, 10000);
        held_first = got.held;
        hashed_while_held = got.hashed;
    });
    start(worker, run);
    watcher.join();
    ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
    EXPECT_TRUE(held_first.load());
    EXPECT_TRUE(hashed_while_held.load());
    expect_finalized_as(run, content);
}

TEST_F(VaultUploadRunTest, ABlockCheckpointInProgressLetsLaterBlocksMoveButNotComplete)
{
    // One PUT at a time. The first block's checkpoint is held until every block has been sent,
    // which only a pipeline that keeps feeding its stages meanwhile gets to; yet no block is
    // completed before the checkpoint of the block ahead of it has come back.
    const qint64 size = 3 * kBlock + 5;
    // Four blocks, the last of 5 bytes. Three checkpoints follow the opening one, and the first of
    // them is the one kept waiting.
    const QByteArray content = content_of(size, 13);
    const QString path = write_source(QStringLiteral("held.bin"), content);
    UploadRun run;
    VaultUploadTransferRequest r = request_for(path, run);
    const auto save = r.persist_progress;
    std::atomic_bool all_sent_during_hold {false};
    // Sent blocks waiting behind the held checkpoint give their storage back at once.
    std::atomic_bool storage_back_during_hold {false};
    // The storage counters are shared by the whole process, so the test starts only when no region
    // is lent or kept from earlier work. Otherwise the check for zero lent regions during the hold
    // could fail because of somebody else's block.
    ASSERT_TRUE(vf::test_support::block_storage_idle());
    const auto storage_before = vorlen::native::VaultBlockStorage::counters();
    std::mutex seen_mutex;
    std::vector<std::pair<int, int>> completes_at_receipt; // blocks done, complete calls then
    r.persist_progress = [&, save](const VaultTransferSnapshot &s) {
        if (s.chunks_done == 1) {
            QDeadlineTimer deadline(60000);
            while (!deadline.hasExpired()
                && !(all_sent_during_hold.load() && storage_back_during_hold.load())) {
                // Four stored PUTs are all the blocks of this file, and they arrive while the
                // first checkpoint has not yet returned. Only then is the storage looked at:
                // blocks that were sent but not completed are expected to have given their regions
                // back already.
                all_sent_during_hold = puts_stored(QString()) == 4;
                storage_back_during_hold = all_sent_during_hold.load()
                    && vorlen::native::VaultBlockStorage::counters().lent_regions == 0;
                QThread::yieldCurrentThread();
            }
        }
        const auto receipt = save(s);
        std::lock_guard lock(seen_mutex);
        // Counted right after the save, so each pair sets the blocks done against the complete
        // calls sent by then. For the held checkpoint that gives {1, 1}: all four blocks were at
        // the store, yet only block 0 had been completed. A worker that completed ahead would show
        // {1, 2} or more.
        completes_at_receipt.emplace_back(s.chunks_done, api_requests(QStringLiteral("/complete-upload")));
        return receipt;
    };
    VaultTransferWorker worker(std::move(r));
    start(worker, run);
    ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
    EXPECT_TRUE(all_sent_during_hold.load());
    EXPECT_TRUE(storage_back_during_hold.load());
    // Every block was read and sealed in lent storage, and none of it outlives the upload.
    const auto storage_after = vorlen::native::VaultBlockStorage::counters();
    // Each of the four blocks took a region, either newly mapped or reused, so the sum grows by at
    // least 4. Zero lent and zero kept regions, and as many unmaps as maps, then show that all of
    // it was handed back to the system when the upload ended.
    EXPECT_GE(storage_after.maps + storage_after.reuses - storage_before.maps - storage_before.reuses, 4u);
    EXPECT_EQ(storage_after.lent_regions, 0u);
    EXPECT_EQ(storage_after.kept_regions, 0u);
    EXPECT_EQ(storage_after.maps - storage_before.maps, storage_after.unmaps - storage_before.unmaps);
    const std::vector<std::pair<int, int>> expected {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    EXPECT_EQ(completes_at_receipt, expected);
    const std::vector<std::pair<qint64, int>> progress {
        {0, 0}, {kBlock, 1}, {2 * kBlock, 2}, {3 * kBlock, 3}};
    EXPECT_EQ(run.progress, progress);
    EXPECT_EQ(block_requests(run.end.object_id, "PUT"), 4);
    EXPECT_EQ(download(run.end.object_id), content);
}

TEST_F(VaultUploadRunTest, BlocksAheadOfASlowPutHoldAtMostTwoBlocksOfMemory)
{
    // Three PUTs allowed and block 0 held at the store until every later block is sent: the
    // pipeline runs as far ahead as it may, yet never maps more than two blocks' storage, each
    // sealed in place over its plaintext. The stored file still reads back as the source.
    ASSERT_TRUE(vf::test_support::block_storage_idle());
    ASSERT_TRUE(resources->configure_network_workers(3));
    const qint64 size = 3 * kBlock + 5;
    const QByteArray content = content_of(size, 23);
    const QString path = write_source(QStringLiteral("ahead.bin"), content);
    UploadRun run;
    VaultUploadTransferRequest r = request_for(path, run);
    r.parallelism = {3, 3, 0, 268435456};
    SessionObject object;
    hold_put_from_session(r, 0, object);
    std::atomic_bool later_sent_while_held {false};
    // Lets block 0 go only when the three later blocks are stored and block 0 is still waiting. At
    // that point the pipeline has run as far ahead as this file allows, so the peak read
    // afterwards includes the worst moment.
    std::thread releaser([&] {
        QDeadlineTimer deadline(60000);
        QString id;
        while (!deadline.hasExpired()) {
            id = object.get();
            if (!id.isEmpty() && puts_stored(id) == 3
                && host.service().vault_block_held(id, 0, QStringLiteral("put"))) {
                later_sent_while_held = true;
                break;
            }
            QThread::yieldCurrentThread();
        }
        if (!id.isEmpty())
            host.service().vault_blocks_release(id, 0, QStringLiteral("put"));
    });
    // The peak is also kept for the whole process. It is reset after the wait for idle storage and
    // before the worker exists, so that it measures this upload alone.
    vorlen::native::VaultBlockStorage::reset_peak();
    const auto before = vorlen::native::VaultBlockStorage::counters();
    VaultTransferWorker worker(std::move(r));
    start(worker, run);
    releaser.join();
    ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
    EXPECT_TRUE(later_sent_while_held.load());
    const auto after = vorlen::native::VaultBlockStorage::counters();
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // The size of the mapping for one block: its plaintext plus 16 bytes, rounded up to whole
    // pages. With 4096-byte pages 5 bytes need 21 and take 4096, and a full block needs 33554448
    // and takes 33558528. The limit below is then 2 * 33558528 + 4096 = 67121152 bytes.
    const auto region_of = [page](std::uint64_t plain) { return (plain + 16 + page - 1) / page * page; };
    EXPECT_GT(after.maps + after.reuses, before.maps + before.reuses);
    // Two full blocks, and the short last one's own page beside the region kept for reuse.
    EXPECT_LE(after.peak_bytes, 2 * region_of(kBlock) + region_of(5));
    EXPECT_EQ(after.lent_regions, 0u);
    EXPECT_EQ(block_requests(run.end.object_id, "PUT"), 4);
    EXPECT_EQ(download(run.end.object_id), content);
}

TEST_F(VaultUploadRunTest, APauseAfterTheSavedFinalizationIsFinishedByReplayAlone)
{
    const QByteArray content = content_of(4096, 3);
    const QString path = write_source(QStringLiteral("replay.bin"), content);
    UploadRun first;
    auto request = request_for(path, first);
    VaultTransferWorker *self = nullptr;
    const auto save = request.persist_finalize_request;
    // The pause is asked for inside the save, and the save still succeeds. The worker then has to
    // stop between the record and the request: the finalization is on file, while the service has
    // not been asked, as the count of 0 below shows.
    request.persist_finalize_request = [&](const VaultTransferSnapshot &s, const QString &json) {
        self->pause();
        return save(s, json);
    };
    VaultTransferWorker worker(request);
    self = &worker;
    start(worker, first);
    ASSERT_EQ(first.end.state, VaultTransferState::paused) << first.end.safe_error_message.toStdString();
    EXPECT_EQ(api_requests(QStringLiteral("/finalize-upload")), 0);
    ASSERT_FALSE(first.saved_finalize.isEmpty());

    // The next run replays it, with the source gone.
    ASSERT_TRUE(QFile::remove(path));
    UploadRun second;
    auto replay = request_for(path, second);
    // The saved request is what turns the run into a replay: no file key, object id or prepared
    // flag is set. The token has to be passed beside it because the saved text does not contain
    // it.
    replay.finalize_upload_request_json = first.saved_finalize;
    replay.upload_prepare_token = first.saved_token;
    VaultTransferWorker again(replay);
    start(again, second);
    ASSERT_EQ(second.end.state, VaultTransferState::completed) << second.end.safe_error_message.toStdString();
    EXPECT_EQ(second.end.object_id, first.end.object_id);
    // Over both runs together there is one finalize request and one PUT. The second run sent no
    // block, and it could not have, as its source was removed.
    EXPECT_EQ(api_requests(QStringLiteral("/finalize-upload")), 1);
    EXPECT_EQ(block_requests(first.end.object_id, "PUT"), 1);
    EXPECT_EQ(download(first.end.object_id), content);

    // A replay answered for another object leaves the saved request to the caller.
    auto other = *deserialize_finalization_request(first.saved_finalize, QString());
    VaultFinalizeUploadResult answer;
    answer.ok = true;
    answer.object_id = QStringLiteral("00000000-0000-4000-8000-000000000000");
    answer.encrypted_file_format = other.encrypted_file_format;
    try {
        validate_replayed_v1_finalization_response(other, answer);
        FAIL();
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(),
            "Vault finalization replay response did not match the persisted V1 request.");
    }
    // Back to the right object but with another authentication tag: the encrypted file format has
    // to match as well as the id. Only the last answer, equal in both, is accepted without an
    // exception.
    answer.object_id = other.object_id;
    answer.encrypted_file_format.manifest_auth_tag_b64 = QStringLiteral("AAAA");
    EXPECT_THROW(validate_replayed_v1_finalization_response(other, answer), std::runtime_error);
    answer.encrypted_file_format = other.encrypted_file_format;
    EXPECT_NO_THROW(validate_replayed_v1_finalization_response(other, answer));
}

TEST_F(VaultUploadRunTest, RequestsThatCannotBeTrustedFailBeforeAnyRequest)
{
    const QString path = write_source(QStringLiteral("bad.bin"), content_of(10, 1));
    // A real upload supplies the raw material: a valid saved finalization to edit, and an object
    // id and source identity for the case that claims to be prepared. Each case then differs from
    // something valid in one point, so its message can be traced to that point.
    UploadRun reference;
    VaultTransferWorker good(request_for(path, reference));
    start(good, reference);
    ASSERT_EQ(reference.end.state, VaultTransferState::completed);
    const QString saved = reference.saved_finalize;
    QJsonObject object = QJsonDocument::fromJson(saved.toUtf8()).object();
    // Works on a copy, so the edits of one case do not reach the next. Written back as compact
    // JSON, the text stays well-formed and is refused for the edited value alone.
    const auto edited = [&](const std::function<void(QJsonObject &)> &edit) {
        QJsonObject copy = object;
        edit(copy);
        return QString::fromUtf8(QJsonDocument(copy).toJson(QJsonDocument::Compact));
    };
    const QString invalid_saved
        = QStringLiteral("The saved Vault finalization request is invalid. Start this upload again.");
    const struct
    {
        const char *name;
        int format_version;
        QString finalize;
        QString token;
        bool prepared;
        bool has_key;
        QString message;
    } cases[] = {
        {"format version 0", 0, QString(), QString(), false, true,
            QStringLiteral("This Vault upload was queued by an older client and cannot be resumed safely. Start this upload again.")},
        {"format version 2", 2, saved, QStringLiteral("t"), false, true,
            QStringLiteral("This Vault upload was queued by an older client and cannot be resumed safely. Start this upload again.")},
        {"empty object id", 1,
            edited([](QJsonObject &o) { o.insert(QStringLiteral("object_id"), QStringLiteral(" ")); }),
            QStringLiteral("t"), false, true, invalid_saved},
        {"generation 0", 1,
            edited([](QJsonObject &o) { o.insert(QStringLiteral("expected_metadata_generation"), 0); }),
            QStringLiteral("t"), false, true, invalid_saved},
        {"a format of another kind", 1,
            edited([](QJsonObject &o) {
                QJsonObject f = o.value(QStringLiteral("encrypted_file_format")).toObject();
                f.insert(QStringLiteral("format_version"), 2);
                o.insert(QStringLiteral("encrypted_file_format"), f);
            }),
            QStringLiteral("t"), false, true, invalid_saved},
        {"not JSON", 1, QStringLiteral("{"), QStringLiteral("t"), false, true, invalid_saved},
        {"no session token", 1, saved, QString(), false, true,
            QStringLiteral("The saved Vault upload session is incomplete. Start this upload again.")},
        {"resume without its file key", 1, QString(), QStringLiteral("t"), true, false,
            QStringLiteral("The Vault upload resume key is missing. Start this upload again.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the API requests but leaves the block log, which still holds the reference
        // upload's PUT. The blocks are therefore compared with the count taken on the next line,
        // and the API requests with empty.
        host.service().clear_requests();
        const int puts = static_cast<int>(host.service().vault_blocks_log().size());
        UploadRun run;
        auto r = request_for(path, run);
        r.upload_format_version = c.format_version;
        r.finalize_upload_request_json = c.finalize;
        r.upload_prepare_token = c.token;
        r.prepared = c.prepared;
        r.object_id = c.prepared ? reference.end.object_id : QString();
        r.source_identity_json = c.prepared ? reference.end.source_identity_json : QString();
        r.has_file_key = c.has_key;
        VaultTransferWorker worker(r);
        start(worker, run);
        EXPECT_EQ(run.end.state, VaultTransferState::failed);
        EXPECT_EQ(run.end.safe_error_message, c.message);
        EXPECT_TRUE(host.service().requests().isEmpty());
        EXPECT_EQ(host.service().vault_blocks_log().size(), puts);
        if (c.prepared) {
            // A prepared upload without its file key cannot go on, since its remaining blocks
            // could not be sealed to match the earlier ones. The snapshot has to say so, or the
            // caller would offer a resume that must fail again.
            EXPECT_FALSE(run.end.resume_eligible);
        }
    }
}

TEST_F(VaultUploadRunTest, ASyncUploadWhoseParentIsGoneEndsWithInvalidParentFolder)
{
    // The sync engine resets a root on this text; a browser upload has nothing to reset.
    const auto trashed = seed.folder(ada, vault, QString(), QStringLiteral("Gone"));
    ASSERT_TRUE(trashed) << seed.last_error().toStdString();
    {
        VaultClient client(seed.config(ada, vault.authorization_generation));
        VaultDeleteObjectRequest trash;
        trash.object_id = trashed->object_id;
        trash.object_ids = {trashed->object_id};
        trash.authorization_generation = vault.authorization_generation;
        const VaultMutationResult moved = client.delete_object(vault.vault_id, trash);
        ASSERT_TRUE(moved.ok) << moved.error.toStdString();
    }
    // A random id the service has never seen. Together with the trashed folder it covers the two
    // ways a parent can be gone, which the service answers alike: 404 with vault_object_not_found.
    const QString missing = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString invalid = QStringLiteral("Invalid parent folder");
    const QString kept = QStringLiteral("Could not prepare Vault upload.");
    // The batch id decides the wording. Spaces around it do not matter, as " vault-sync:root-1 "
    // still counts as a sync upload, but the prefix with nothing behind it names no root and is
    // treated like a browser upload.
    const struct
    {
        const char *name;
        QString batch_id;
        QString parent;
        QString message;
    } cases[] = {
        {"sync upload, parent never existed", QStringLiteral("vault-sync:root-1"), missing, invalid},
        {"sync upload, parent in Vault Trash", QStringLiteral(" vault-sync:root-1 "), trashed->object_id, invalid},
        {"browser upload, parent never existed", QString(), missing, kept},
        {"browser upload, parent in Vault Trash", QStringLiteral("browser-batch"), trashed->object_id, kept},
        {"a sync batch naming no root", QStringLiteral("vault-sync: "), missing, kept},
    };
    const QString path = write_source(QStringLiteral("orphan.bin"), content_of(64, 3));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UploadRun run;
        auto r = request_for(path, run);
        r.batch_id = c.batch_id;
        r.parent_object_id = c.parent;
        VaultTransferWorker worker(r);
        start(worker, run);
        ASSERT_EQ(run.finishes, 1);
        EXPECT_EQ(run.end.state, VaultTransferState::failed);
        EXPECT_EQ(run.end.safe_error_message, c.message);
        EXPECT_EQ(run.end.http_status, 404);
        EXPECT_EQ(run.end.error_code, QStringLiteral("vault_object_not_found"));
        // An empty token shows that the prepare was refused before a session came to exist, so
        // nothing is left behind that a later run might try to resume.
        EXPECT_TRUE(run.saved_token.isEmpty());
    }
    // Another refusal of a sync upload keeps its own text.
    UploadRun run;
    auto r = request_for(path, run);
    r.batch_id = QStringLiteral("vault-sync:root-1");
    // A planted 404 in place of the service's own refusal. The status is the same as in the cases
    // above, yet the general text is kept, so 404 alone does not make a sync upload report an
    // invalid parent.
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/%1/prepare-upload").arg(vault.vault_id),
        vorlen::devservice::DevFault {404, {}, "gone"});
    VaultTransferWorker worker(r);
    start(worker, run);
    EXPECT_EQ(run.end.state, VaultTransferState::failed);
    EXPECT_EQ(run.end.http_status, 404);
    EXPECT_EQ(run.end.safe_error_message, kept);
}

TEST_F(VaultUploadRunTest, ASyncEditWhosePrepareAnswersANewerGenerationIsRefusedBeforeAnyBlock)
{
    // The service takes a finalisation over whatever generation the prepare reply carried, so
    // only the upload's own check keeps another device's revision from being overwritten.
    const QString path = write_source(QStringLiteral("edited.bin"), content_of(4096, 1));
    {
        // Makes the object the two cases below revise. The scope ends with the worker gone, and
        // the next upload of the same name into the same folder addresses the same object.
        UploadRun first;
        auto r = request_for(path, first);
        r.batch_id = QStringLiteral("vault-sync:root-1");
        VaultTransferWorker worker(r);
        start(worker, first);
        ASSERT_EQ(first.end.state, VaultTransferState::completed) << first.end.safe_error_message.toStdString();
    }
    // The first finalisation left generation 2: a pass that planned against 1 is stale.
    write_source(QStringLiteral("edited.bin"), content_of(4096, 2));
    // The order matters: the refused case leaves the object at generation 2, so the second case
    // still matches it. The other way round, the successful upload would move the generation on
    // before the stale plan was tried.
    const struct
    {
        const char *name;
        int planned;
        bool refused;
    } cases[] = {{"planned against the generation before", 1, true},
        {"planned against the current generation", 2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto blocks_before = host.service().vault_blocks_log().size();
        const int finalizes_before = api_requests(QStringLiteral("/finalize-upload"));
        UploadRun run;
        auto r = request_for(path, run);
        r.batch_id = QStringLiteral("vault-sync:root-1");
        // The generation the caller planned against. The prepare answer carries 2 in the first
        // case, which differs from the planned 1, and the worker stops there with a 409 of its own
        // making. The unchanged block and finalize counts show that it stopped before sending
        // anything more.
        r.metadata_generation = c.planned;
        VaultTransferWorker worker(r);
        start(worker, run);
        ASSERT_EQ(run.finishes, 1);
        if (c.refused) {
            EXPECT_EQ(run.end.state, VaultTransferState::failed);
            EXPECT_EQ(run.end.http_status, 409);
            EXPECT_EQ(run.end.error_code, QStringLiteral("vault_metadata_generation_stale"));
            EXPECT_EQ(run.end.safe_error_message,
                QStringLiteral("The Vault file changed after this upload was planned."));
            EXPECT_EQ(host.service().vault_blocks_log().size(), blocks_before);
            EXPECT_EQ(api_requests(QStringLiteral("/finalize-upload")), finalizes_before);
        } else {
            EXPECT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
        }
    }
}

// A new file's prepare answers the envelope the run sealed, which it does not open again; a
// revision's answers the file's current one, which is opened and checked before any block.
TEST_F(VaultUploadRunTest, AnAnsweredEnvelopeOtherThanTheSealedOneIsOpenedAndAnUnreadableOneRefused)
{
    const QString path = write_source(QStringLiteral("revised.bin"), content_of(4096, 1));
    QString object_id;
    // The first pass creates the object and the second revises it: the same name in the same
    // folder has to lead to the same object id. That the second pass completes shows a readable
    // current envelope gets through the check.
    for (const int revision : {1, 2}) {
        SCOPED_TRACE(revision);
        write_source(QStringLiteral("revised.bin"), content_of(4096, revision));
        UploadRun run;
        VaultTransferWorker worker(request_for(path, run));
        start(worker, run);
        ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
        if (revision == 2) {
            EXPECT_EQ(run.end.object_id, object_id) << "a revision of the same file";
        }
        object_id = run.end.object_id;
    }
    // Damages the metadata envelope stored at the service, so the next prepare answers with one
    // that cannot be opened. The run has to fail while reading that answer, as the operation named
    // at the end of the message says, and the block log must not grow.
    ASSERT_TRUE(host.service().vault_tamper(vault.vault_id, object_id, QStringLiteral("metadata")));
    write_source(QStringLiteral("revised.bin"), content_of(4096, 3));
    const auto blocks_before = host.service().vault_blocks_log().size();
    UploadRun run;
    VaultTransferWorker worker(request_for(path, run));
    start(worker, run);
    ASSERT_EQ(run.finishes, 1);
    EXPECT_EQ(run.end.state, VaultTransferState::failed);
    EXPECT_TRUE(run.end.safe_error_message.endsWith(QStringLiteral("(operation: prepare_upload_response)")))
        << run.end.safe_error_message.toStdString();
    EXPECT_EQ(host.service().vault_blocks_log().size(), blocks_before);
}

TEST_F(VaultUploadRunTest, RefusedPutsAreRetriedWithAFreshTargetThenFail)
{
    // A block gets three attempts, the first and two retries. Two refusals leave the third attempt
    // to succeed and three use them all up, so both cases show a retry count of 2 and 3 PUTs and
    // differ only in how they end.
    for (const int refusals : {2, 3}) {
        SCOPED_TRACE(refusals);
        const QString path
            = write_source(QStringLiteral("refused%1.bin").arg(refusals), content_of(2048, 5));
        // The first case ends with a finalization. The log is cleared for each case so that the
        // second can expect none at all.
        host.service().clear_requests();
        UploadRun run;
        auto r = request_for(path, run);
        const auto save = r.persist_upload_session;
        r.persist_upload_session = [&](const VaultTransferSnapshot &s, const QString &token) {
            EXPECT_TRUE(host.service().vault_blocks_faults(QJsonObject {
                {QStringLiteral("object_id"), s.object_id}, {QStringLiteral("block_index"), 0},
                {QStringLiteral("direction"), QStringLiteral("put")},
                {QStringLiteral("status"), 403}, {QStringLiteral("times"), refusals}}));
            return save(s, token);
        };
        VaultTransferWorker worker(r);
        start(worker, run);
        EXPECT_EQ(run.end.retry_count, 2);
        if (refusals == 3) {
            EXPECT_EQ(run.end.state, VaultTransferState::failed);
            EXPECT_EQ(run.end.safe_error_message, QStringLiteral("PUT failed 403."));
            EXPECT_EQ(api_requests(QStringLiteral("/finalize-upload")), 0);
        } else {
            EXPECT_EQ(run.end.state, VaultTransferState::completed)
                << run.end.safe_error_message.toStdString();
        }
        EXPECT_EQ(block_requests(run.end.object_id, "PUT"), 3);
        // The service's refusal text never reaches the snapshot.
        EXPECT_FALSE(run.end.safe_error_message.contains(QStringLiteral("planted")));
    }
}

TEST_F(VaultUploadRunTest, LogLinesNameBlockTargetsByEndpointOnlyAndKeepServiceTextOutOfTheSnapshot)
{
    QTemporaryDir logs;
    ASSERT_TRUE(logs.isValid());
    Logger::Init("vault_upload_log", triv::debug, 1 << 20, 1, logs.path().toStdString(), true);
    auto reset = qScopeGuard([] { Logger::ResetForTesting(); });
    const QString path = write_source(QStringLiteral("logged.bin"), content_of(4096, 6));
    UploadRun run;
    auto r = request_for(path, run);
    const auto save = r.persist_upload_session;
    r.persist_upload_session = [&](const VaultTransferSnapshot &s, const QString &token) {
        // Three refusals use up all attempts, so the run passes through sending, retrying and
        // failing with the most detailed log level on. Those are the paths where a target address
        // or a service's text would be written.
        EXPECT_TRUE(host.service().vault_blocks_faults(QJsonObject {
            {QStringLiteral("object_id"), s.object_id}, {QStringLiteral("block_index"), 0},
            {QStringLiteral("direction"), QStringLiteral("put")},
            {QStringLiteral("status"), 403}, {QStringLiteral("times"), 3}}));
        return save(s, token);
    };
    VaultTransferWorker worker(r);
    start(worker, run);
    ASSERT_EQ(run.end.safe_error_message, QStringLiteral("PUT failed 403."));
    Logger::ResetForTesting(); // writes every queued line
    reset.dismiss();
    QFile file(QDir(logs.path()).filePath(QStringLiteral("vault_upload_log.log")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // Without its trailing slash the address is the bare endpoint, which may be logged. The same
    // text followed by a slash would be the start of a block's path, so the two checks below tell
    // the allowed form from the forbidden one.
    const QString blocks = host.service().block_url().toString(QUrl::StripTrailingSlash);
    EXPECT_TRUE(text.contains(QStringLiteral("put_block")));
    EXPECT_TRUE(text.contains(blocks)); // the endpoint
    EXPECT_FALSE(text.contains(blocks + QLatin1Char('/'))) << "a block path was logged";
    EXPECT_FALSE(text.contains(run.saved_token));
    EXPECT_FALSE(text.contains(run.end.object_id));
    EXPECT_FALSE(text.contains(path));
    for (const auto &s : run.changes)
        EXPECT_FALSE(s.safe_error_message.contains(QStringLiteral("planted")));
}

TEST_F(VaultUploadRunTest, ASourceRewrittenMidUploadPausesWithoutFinalizing)
{
    const QString path = write_source(QStringLiteral("changing.bin"), content_of(kBlock + 10, 9));
    UploadRun run;
    auto r = request_for(path, run);
    const auto save = r.persist_progress;
    r.persist_progress = [&, path](const VaultTransferSnapshot &s) {
        if (s.chunks_done == 1) {
            // Same size, one byte and the time changed.
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::ReadWrite));
            // Byte 1 of the second block, changed when the first block is already committed. The
            // stored first block still matches the file, so the change can be found only by
            // looking at the source again and not by anything in the first block.
            file.seek(kBlock + 1);
            file.write("Z", 1);
            file.close();
            struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
            EXPECT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        }
        return save(s);
    };
    VaultTransferWorker worker(r);
    start(worker, run);
    EXPECT_EQ(run.end.state, VaultTransferState::paused);
    EXPECT_EQ(run.end.failure_reason, VaultTransferFailureReason::upload_source_changed);
    // Unlike a pause the user asked for, this one cannot be resumed: the blocks already stored
    // came from a file that no longer exists in that form, and adding new ones would mix two
    // contents in one object.
    EXPECT_FALSE(run.end.resume_eligible);
    EXPECT_EQ(run.end.safe_error_message,
        vorlen::desktop::desktop_upload_source_changed_error_message(path));
    EXPECT_EQ(api_requests(QStringLiteral("/finalize-upload")), 0);
    EXPECT_TRUE(run.saved_finalize.isEmpty());
}

TEST_F(VaultUploadRunTest, APausedUploadResumesWithoutSendingCommittedBlocksAgain)
{
    const QByteArray content = content_of(2 * kBlock + 5, 11);
    const QString path = write_source(QStringLiteral("resume.bin"), content);
    UploadRun first;
    auto r = request_for(path, first);
    VaultTransferWorker *self = nullptr;
    const auto save = r.persist_progress;
    // Pauses from within the checkpoint that records the first block, and still saves it. The row
    // a later run starts from therefore counts exactly one block, which is the 1 passed to
    // resume_request_for.
    r.persist_progress = [&](const VaultTransferSnapshot &s) {
        if (s.chunks_done == 1)
            self->pause();
        return save(s);
    };
    r.file_key = generate_vault_file_key();
    r.has_file_key = true;
    VaultTransferWorker worker(r);
    self = &worker;
    start(worker, first);
    ASSERT_EQ(first.end.state, VaultTransferState::paused) << first.end.safe_error_message.toStdString();
    EXPECT_TRUE(first.end.resume_eligible);
    EXPECT_EQ(first.progress.back(), std::make_pair(kBlock, 1));
    // A PUT the pause cut off may reach the store after the worker ended, even after a quiet
    // store: the resumed run's PUTs are told by the URLs the refresh handed out, not by when.
    const std::int64_t granted_before = host.service().vault_block_grants();

    UploadRun second;
    const auto resumed = resume_request_for(path, second, r, first.end, first.saved_token, 1);
    VaultTransferWorker again(resumed);
    start(again, second);
    ASSERT_EQ(second.end.state, VaultTransferState::completed) << second.end.safe_error_message.toStdString();
    // Still the first run's prepare. The resumed run keeps the object and its session and asks for
    // new upload addresses through refresh instead, as a second prepare would open another upload.
    EXPECT_EQ(api_requests(QStringLiteral("/prepare-upload")), 1);
    EXPECT_GE(api_requests(QStringLiteral("/refresh-upload")), 1);
    // Block 0 was committed before the pause: the resumed run never sends it.
    int block0 = 0;
    for (const auto &value : host.service().vault_blocks_log()) {
        const QJsonObject e = value.toObject();
        if (e.value(QStringLiteral("object_id")).toString() == first.end.object_id
            && e.value(QStringLiteral("method")).toString() == QLatin1String("PUT")
            && e.value(QStringLiteral("block_index")).toInt() == 0)
            ++block0;
    }
    EXPECT_EQ(block0, 1);
    // Grants are numbered as the service hands them out, so a PUT with a number above the mark
    // used an address issued after the pause. A late PUT of the first run carries a lower number
    // and is not counted, whenever it arrives.
    int resumed_puts = 0;
    for (const auto &value : host.service().vault_blocks_log()) {
        const QJsonObject e = value.toObject();
        if (e.value(QStringLiteral("object_id")).toString() == first.end.object_id
            && e.value(QStringLiteral("method")).toString() == QLatin1String("PUT")
            && e.value(QStringLiteral("grant")).toInteger() > granted_before)
            ++resumed_puts;
    }
    // Of the three blocks, 1 and 2 are still to be committed, so the second run has at most two to
    // send.
    EXPECT_LE(resumed_puts, 2);
    EXPECT_GE(resumed_puts, 1);
    EXPECT_EQ(download(first.end.object_id), content);
}

// A one-block upload saves no progress after its block: one stopped before its finalization
// was saved holds a row that counts no block, and its resume must learn from the service.
TEST_F(VaultUploadRunTest, AnUploadStoppedBeforeItsFinalizationWasSavedResumesWithoutSendingItsBlockAgain)
{
    const QByteArray content = content_of(4096, 5);
    const QString path = write_source(QStringLiteral("one.bin"), content);
    UploadRun first;
    auto r = request_for(path, first);
    // The save fails after the block was sent and completed but before any finalize request. The
    // row is left with the opening {0, 0} alone, although the service already has the whole file.
    r.persist_finalize_request = [](const VaultTransferSnapshot &, const QString &) { return false; };
    r.file_key = generate_vault_file_key();
    r.has_file_key = true;
    VaultTransferWorker worker(r);
    start(worker, first);
    ASSERT_EQ(first.end.state, VaultTransferState::failed);
    const std::vector<std::pair<qint64, int>> saved {{0, 0}};
    EXPECT_EQ(first.progress, saved);
    ASSERT_EQ(block_requests(first.end.object_id, "PUT"), 1);
    ASSERT_EQ(api_requests(QStringLiteral("/complete-upload")), 1);

    UploadRun second;
    // The resume says 0 blocks done. A worker that believed the row would send block 0 again; the
    // counts below stay at one PUT and one complete call over both runs, so it must have taken the
    // state from the service.
    const auto resumed = resume_request_for(path, second, r, first.end, first.saved_token, 0);
    VaultTransferWorker again(resumed);
    start(again, second);
    ASSERT_EQ(second.end.state, VaultTransferState::completed) << second.end.safe_error_message.toStdString();
    EXPECT_EQ(second.end.bytes_done, content.size());
    EXPECT_EQ(block_requests(first.end.object_id, "PUT"), 1);
    EXPECT_EQ(api_requests(QStringLiteral("/complete-upload")), 1);
    EXPECT_EQ(api_requests(QStringLiteral("/prepare-upload")), 1);
    EXPECT_EQ(download(first.end.object_id), content);
}

TEST_F(VaultUploadRunTest, APauseDuringAPacedBlockIsPublishedAtOnceAndTheNextRunFinishes)
{
    const QByteArray content = content_of(kBlock + 700, 14);
    const QString path = write_source(QStringLiteral("paced.bin"), content);
    // A block takes seconds to send: the pause lands while it is on its way.
    ASSERT_TRUE(host.service().vault_blocks_rate(8 * 1024 * 1024));
    UploadRun first;
    auto r = request_for(path, first);
    r.parallelism = {1, 1, 0, 268435456};
    r.file_key = generate_vault_file_key();
    r.has_file_key = true;
    std::atomic_bool sending {false};
    std::atomic_bool ended {false};
    std::atomic<qint64> paused_at {0};
    QElapsedTimer clock;
    clock.start();
    auto *worker = new VaultTransferWorker(r);
    QThread lane;
    // The worker lives on the lane and a failed ASSERT can leave while it is still sending. The
    // guard cancels it, waits for its end, stops the lane, and only then deletes the worker, when
    // no thread is running its code any more.
    const auto stop_lane = qScopeGuard([&] {
        worker->cancel();
        (void)vf::test_support::wait_until([&] { return ended.load(); }, 60000);
        lane.quit();
        lane.wait();
        delete worker;
    });
    worker->moveToThread(&lane);
    QObject::connect(worker, &VaultTransferWorker::snapshotChanged, worker,
        [&](const VaultTransferSnapshot &s) {
            if (s.state == VaultTransferState::encrypting && s.current_block_index == 0)
                sending = true;
            // Keeps the time of the first paused snapshot only, taken on the emitting thread, so
            // the delay until the test's thread wakes up is not part of the measurement. Zero
            // serves as not yet paused.
            if (s.state == VaultTransferState::paused && paused_at.load() == 0)
                paused_at = clock.nsecsElapsed();
        },
        Qt::DirectConnection);
    QObject::connect(worker, &VaultTransferWorker::finished, worker,
        [&](const VaultTransferSnapshot &s) {
            std::lock_guard lock(first.mutex);
            first.end = s;
            ended = true;
        },
        Qt::DirectConnection);
    lane.start();
    QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection);
    ASSERT_TRUE(vf::test_support::wait_until([&] { return sending.load() || ended.load(); }, 120000));
    ASSERT_FALSE(ended.load());
    // Read just before the pause is asked for. At 8 MiB a second a full block of 32 MiB takes
    // about 4 seconds, so a worker that let the block finish first would miss the limit of 100
    // milliseconds many times over.
    const qint64 asked = clock.nsecsElapsed();
    worker->pause();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return ended.load(); }, 120000));
    ASSERT_GT(paused_at.load(), 0);
    EXPECT_LT(paused_at.load() - asked, 100 * 1000 * 1000) << (paused_at.load() - asked) / 1000000 << " ms";
    VaultTransferSnapshot paused;
    QString token;
    {
        std::lock_guard lock(first.mutex);
        paused = first.end;
        token = first.saved_token;
    }
    ASSERT_EQ(paused.state, VaultTransferState::paused) << paused.safe_error_message.toStdString();
    EXPECT_TRUE(paused.resume_eligible);
    // The block on its way was not committed, so the resume starts from 0 blocks with the same
    // object and token. As no block counts as done, the second run has the whole file to account
    // for.
    EXPECT_EQ(paused.chunks_done, 0);

    ASSERT_TRUE(host.service().vault_blocks_rate(0));
    UploadRun second;
    const auto resumed = resume_request_for(path, second, r, paused, token, 0);
    VaultTransferWorker again(resumed);
    start(again, second);
    ASSERT_EQ(second.end.state, VaultTransferState::completed) << second.end.safe_error_message.toStdString();
    EXPECT_EQ(api_requests(QStringLiteral("/prepare-upload")), 1);
    EXPECT_EQ(download(paused.object_id), content);
}

// Adds a vault that takes uploads from people without an account. `ada` owns it and can read what
// arrives, while the uploads know just the link's token and the public key. The base fixture's
// vault stays available, so a test can mix both kinds of upload.
class VaultIntakeUploadRunTest : public VaultUploadRunTest
{
protected:
    void SetUp() override
    {
        VaultUploadRunTest::SetUp();
        VaultIntakeSettings settings;
        settings.require_human_verification = true;
        settings.require_sender_note = false;
        auto made = seed.intake_vault(ada, QStringLiteral("Client uploads"), settings, QString());
        ASSERT_TRUE(made) << seed.last_error().toStdString();
        intake = *made;
        token = seed.intake_token(intake);
        ASSERT_FALSE(token.isEmpty());
        // A client with an address and no account, as a sender would have. It gets the public key
        // from the manifest the service gives out for the token, so the tests seal with the
        // published key and not with one taken from the seed.
        VaultClientConfig anonymous_config;
        anonymous_config.api_base_url = host.base_url();
        VaultClient anonymous(anonymous_config);
        const auto manifest = anonymous.public_vault_intake_manifest(token);
        ASSERT_TRUE(manifest.ok) << manifest.error.toStdString();
        public_key_b64 = manifest.manifest.vault_intake_public_key_b64;
        // No field of the request carries this value, yet the prepare call has to send it; the
        // sealing test looks for it there.
        host.service().vault_intake_human_check(QStringLiteral("dev-humancheck-placeholder-value-z"));
    }

    // The counterpart of request_for for a sender with a link. It has no callback for the upload
    // session, so a test that needs the object id early uses the progress callback, and one that
    // needs the token reads it from a request the service logged.
    VaultIntakeUploadTransferRequest intake_request_for(const QString &path, UploadRun &run)
    {
        VaultIntakeUploadTransferRequest r;
        r.transfer_id = QStringLiteral("i-%1").arg(++counter);
        r.resources = resources;
        // Whatever the caller hands over, an intake upload goes without the session.
        r.client_config = seed.config(ada, QStringLiteral("1"));
        // The token is percent-encoded because it is one path segment: a slash in it would
        // otherwise end the segment early. The link test at the end covers the reverse, where
        // a%2Fb is read back as a/b.
        r.intake_url = host.base_url().toString(QUrl::StripTrailingSlash)
            + QStringLiteral("/vault-intake/") + QString::fromLatin1(QUrl::toPercentEncoding(token));
        r.vault_id = intake.vault_id;
        r.parent_object_id = intake.root_object_id;
        r.local_path = path;
        r.sender_note = QStringLiteral("From the front desk");
        r.vault_intake_public_key_b64 = public_key_b64;
        r.require_human_verification = true;
        r.persist_progress = [&run](const VaultTransferSnapshot &s)
            -> std::optional<vorlen::desktop::DesktopVaultUploadCheckpointReceipt> {
            std::lock_guard lock(run.mutex);
            run.progress.emplace_back(s.bytes_done, s.chunks_done);
            vorlen::desktop::DesktopVaultUploadCheckpointReceipt receipt;
            receipt.bytes_done = s.bytes_done;
            receipt.chunks_done = s.chunks_done;
            return receipt;
        };
        r.persist_finalize_request = [&run](const VaultTransferSnapshot &, const QString &json) {
            std::lock_guard lock(run.mutex);
            run.saved_finalize = json;
            return true;
        };
        return r;
    }

    QByteArray download_intake(const QString &object_id)
    {
        // Reads as the owner, with the intake's own keys, since a sender cannot open what was
        // sealed to the public key. It asks for one page of blocks only, which is enough for the
        // small files used with it.
        VaultClient client(seed.config(ada, intake.authorization_generation));
        VaultPrepareDownloadRequest request;
        request.object_id = object_id;
        const VaultPrepareDownloadResult page = client.prepare_download(intake.vault_id, request);
        EXPECT_TRUE(page.ok) << page.error.toStdString();
        EXPECT_FALSE(validate_v1_prepared_download_metadata_commitment(
            page, VaultObjectUuid(object_id), intake.root_dir_key, intake.intake)
                         .has_value());
        const Key32 key = unwrap_vault_download_file_key(intake.root_dir_key, intake.intake,
            VaultFileKeyWrapMode(page.file_key_wrap_mode), VaultKeyWrapVersion(page.key_wrap_version),
            VaultIntakeKeyAlgorithm(page.vault_intake_key_algorithm),
            VaultWrappedFileKeyB64(page.wrapped_file_key_b64));
        QByteArray plain;
        for (const VaultDownloadBlock &block : page.blocks) {
            const auto got = vorlen::desktop::vault::testing::VaultDevServiceSeed::block_request(
                "GET", block.url, {}, {});
            const auto opened = decrypt_vault_file_chunk(key, object_id, block.block_index,
                got.body, VaultBlockCiphertextSize(block.cipher_byte_size));
            EXPECT_TRUE(opened.ok) << opened.error.toStdString();
            plain += opened.data;
        }
        return plain;
    }

    vorlen::desktop::vault::testing::SeedVault intake;
    QString token;
    QString public_key_b64;
};

TEST_F(VaultIntakeUploadRunTest, AnonymousUploadsSealTheFileAndTheNoteForTheIntake)
{
    // Both accepted format versions are tried, 1 and 3; the refusal test shows that 0 and 2 are
    // turned away. The version also decides the release header that every call has to carry:
    // desktop/2 for version 1 and desktop/3 for version 3.
    for (const int version : {1, 3}) {
        SCOPED_TRACE(version);
        host.service().clear_requests();
        const QByteArray content = content_of(5000 + version, version);
        const QString path = write_source(QStringLiteral("intake%1.txt").arg(version), content);
        UploadRun run;
        auto r = intake_request_for(path, run);
        r.upload_format_version = version;
        r.access_code = QStringLiteral("4711-desk");
        // One refused PUT, planted once the service named the object, makes the run refresh.
        const auto save = r.persist_progress;
        std::atomic_bool planted {false};
        // The progress callback stands in for a session callback, which intake uploads lack. It
        // can be called before the object has an id, so it waits for one, and the exchange makes
        // sure the fault is planted once even though the callback comes again.
        r.persist_progress = [&, save](const VaultTransferSnapshot &s) {
            if (!s.object_id.isEmpty() && !planted.exchange(true)) {
                EXPECT_TRUE(host.service().vault_blocks_faults({{QStringLiteral("object_id"), s.object_id},
                    {QStringLiteral("block_index"), 0}, {QStringLiteral("direction"), QStringLiteral("put")},
                    {QStringLiteral("status"), 503}, {QStringLiteral("times"), 1}}));
            }
            return save(s);
        };
        VaultTransferWorker worker(r);
        start(worker, run);
        ASSERT_EQ(run.end.state, VaultTransferState::completed)
            << run.end.safe_error_message.toStdString() << " " << run.end.http_status << " "
            << run.end.error_code.toStdString();
        EXPECT_EQ(run.end.workspace_id, QStringLiteral("public-vault-intake"));
        EXPECT_EQ(download_intake(run.end.object_id), content);
        const QString release = version == 3 ? QStringLiteral("desktop/3") : QStringLiteral("desktop/2");
        int intake_calls = 0;
        int refreshes = 0;
        for (const auto &request : host.service().requests()) {
            if (!request.path.contains(QStringLiteral("/vault-intake/")))
                continue;
            ++intake_calls;
            EXPECT_TRUE(request.header_values("Cookie").isEmpty()) << request.path.toStdString();
            EXPECT_TRUE(request.header_values("X-VorlenFile-Vault-Authorization-Generation").isEmpty());
            EXPECT_EQ(request.header_values("X-VorlenFile-Client-Release"),
                QList<QByteArray> {release.toUtf8()});
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            if (request.path.endsWith(QStringLiteral("/prepare-upload"))) {
                EXPECT_EQ(body.value(QStringLiteral("cf-turnstile-response")).toString(),
                    QStringLiteral("dev-humancheck-placeholder-value-z"));
            }
            if (request.path.endsWith(QStringLiteral("/complete-upload"))
                || request.path.endsWith(QStringLiteral("/refresh-upload"))) {
                // Each complete and refresh call has to repeat the note and the access code, so
                // the service can check the sender anew at every step. Just one refresh is
                // expected in all, caused by the single refused PUT.
                refreshes += request.path.endsWith(QStringLiteral("/refresh-upload")) ? 1 : 0;
                EXPECT_EQ(body.value(QStringLiteral("sender_note")).toString(), r.sender_note) << request.path.toStdString();
                EXPECT_EQ(body.value(QStringLiteral("access_code")).toString(), r.access_code) << request.path.toStdString();
            }
            if (request.path.endsWith(QStringLiteral("/finalize-upload"))) {
                EXPECT_EQ(body.value(QStringLiteral("encrypted_sender_note")).toObject().size(), 8);
            }
        }
        // With one block and one refusal the calls are prepare, refresh, complete and finalize,
        // which makes 4.
        EXPECT_GE(intake_calls, 4);
        EXPECT_EQ(refreshes, 1);
        // The saved request lies on the sender's disk until it is sent. Neither the access code
        // nor the note's plain text may be in it; the note is there in sealed form only, which the
        // owner's intake keys open again below.
        EXPECT_FALSE(run.saved_finalize.contains(r.access_code));
        const auto saved = deserialize_vault_intake_finalization_request(run.saved_finalize, run.end.object_id);
        ASSERT_TRUE(saved);
        ASSERT_TRUE(saved->encrypted_sender_note);
        EXPECT_FALSE(run.saved_finalize.contains(r.sender_note));
        const auto note = decrypt_vault_intake_sender_note(intake.intake, *saved->encrypted_sender_note,
            intake.vault_id, VaultObjectUuid(run.end.object_id));
        ASSERT_TRUE(note.ok) << note.error.toStdString();
        EXPECT_EQ(note.note, r.sender_note);
    }
}

// An intake upload made a network manager, and so a thread and a connection, of its own. On a
// lane it now shares the lane's with the lane's session uploads: it starts no thread, rides the
// lane's connection, and still sends no cookie, while the session's calls before and after it
// send only their own.
TEST_F(VaultIntakeUploadRunTest, IntakeUploadsOnALaneShareItsManagerButNeverItsSessionCookie)
{
    QThread lane;
    lane.start();
    const auto stop_lane = qScopeGuard([&] {
        lane.quit();
        lane.wait();
    });
    const auto session_upload = [&](int n) {
        UploadRun run;
        const QString path = write_source(QStringLiteral("session-%1.bin").arg(n), content_of(4096, n));
        EXPECT_TRUE(run_on_lane(lane, new VaultTransferWorker(request_for(path, run)), run));
        EXPECT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
    };
    session_upload(0);
    // Drops the first session upload and the setup calls from the log, so that what follows is
    // three intake uploads and one session upload, all from the lane. The setup used other
    // connections, which would spoil the count of ports.
    host.service().clear_requests();
    // Taken after one session upload, when the lane already has its network manager. From here on
    // an intake upload that made a manager of its own would raise the count.
    const std::uint64_t before = threads_started_on(lane);
    constexpr int kIntakes = 3;
    for (int n = 0; n < kIntakes; ++n) {
        SCOPED_TRACE(n);
        UploadRun run;
        const QString path = write_source(QStringLiteral("intake-lane-%1.txt").arg(n), content_of(3000, n));
        ASSERT_TRUE(run_on_lane(lane, new VaultTransferWorker(intake_request_for(path, run)), run));
        ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
    }
    // Counted on the lane alone: a manager of its own would start its thread there. A loaded
    // machine may also grow the governor's pools, as a stage is handed out before the thread
    // that ran the last one is back in its pool, but that is the governor's thread, not the lane's.
    const std::uint64_t started = threads_started_on(lane) - before;
    // Runs after the thread count was read, so it does not influence it. It shows that the intake
    // uploads in between did not take the account's cookie away from the lane's later calls.
    session_upload(1);
    if (vf::test_support::thread_creations_counted()) {
        EXPECT_EQ(started, 0u) << "threads started by " << kIntakes << " intake uploads";
    }
    const QByteArray cookie = "vf_sid=" + ada.cookie.toUtf8();
    QSet<quint16> ports;
    int intake_calls = 0;
    int session_calls = 0;
    for (const auto &request : host.service().requests()) {
        // Sorts the calls by path: those of the intake must carry no cookie at all, those of the
        // vault API exactly ada's. Both kinds add their port to one set, so a single port at the
        // end means they shared a connection.
        const bool intake_call = request.path.contains(QStringLiteral("/vault-intake/"));
        if (!intake_call && !request.path.startsWith(QLatin1String("/api/v1/vaults/")))
            continue;
        ports.insert(request.peer_port);
        if (intake_call) {
            ++intake_calls;
            EXPECT_TRUE(request.header_values("Cookie").isEmpty()) << request.path.toStdString();
        } else {
            ++session_calls;
            EXPECT_EQ(request.header_values("Cookie"), QList<QByteArray> {cookie}) << request.path.toStdString();
        }
    }
    // Three calls for each of the three uploads, prepare, complete and finalize, give 9.
    EXPECT_GE(intake_calls, 3 * kIntakes);
    EXPECT_GE(session_calls, 3);
    EXPECT_EQ(ports.size(), 1);
}

// The intake refuses a prepare's repeat as a name being uploaded already, so the network
// layer's own copy after a lost answer turned an opened upload into that refusal, the true
// outcome hidden. It goes once now, and the lost answer is the run's failure as it is.
TEST_F(VaultIntakeUploadRunTest, AnIntakePrepareWhoseAnswerIsLostIsNotSentAgain)
{
    host.service().clear_requests();
    const QString path = write_source(QStringLiteral("lost.txt"), content_of(3000, 9));
    const auto prepares = [&] {
        int n = 0;
        for (const auto &request : host.service().requests())
            n += request.path.contains(QStringLiteral("/vault-intake/")) && request.path.endsWith(QStringLiteral("/prepare-upload"));
        return n;
    };
    // Returns the route as the service logged it. The token is part of it, so the test takes it
    // from a real request instead of building it, and needs an answered upload first.
    const auto prepare_path = [&]() -> QString {
        for (const auto &request : host.service().requests()) {
            if (request.path.contains(QStringLiteral("/vault-intake/")) && request.path.endsWith(QStringLiteral("/prepare-upload")))
                return request.path;
        }
        return {};
    };
    {
        // Learn the intake's prepare route from a first, answered upload.
        UploadRun run;
        VaultTransferWorker worker(intake_request_for(write_source(QStringLiteral("first.txt"), content_of(100, 1)), run));
        start(worker, run);
        ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
    }
    const QString route = prepare_path();
    ASSERT_FALSE(route.isEmpty());
    vorlen::devservice::DevFault lost;
    lost.drop_after_apply = true;
    host.service().queue_fault(route, lost);
    UploadRun unanswered;
    {
        VaultTransferWorker worker(intake_request_for(path, unanswered));
        start(worker, unanswered);
    }
    EXPECT_EQ(unanswered.end.state, VaultTransferState::failed);
    // One prepare belongs to the upload that served to learn the route and one to the upload whose
    // answer was lost. A repeat by the network layer would make it 3.
    EXPECT_EQ(prepares(), 2);
    EXPECT_EQ(host.service().requests_to(route).back().unanswered_status, 200);
}

TEST_F(VaultIntakeUploadRunTest, RefusedIntakeRequestsTouchNeitherFileNorNetwork)
{
    const QString empty = write_source(QStringLiteral("empty.txt"), QByteArray());
    const QString some = write_source(QStringLiteral("some.txt"), content_of(100, 2));
    const QString older = QStringLiteral("This Vault Intake upload was queued by an older client and cannot be resumed safely. Start this upload again.");
    const QString no_link = QStringLiteral("Load a Vault Intake link before uploading.");
    // An intake takes no empty file, unlike an upload into one's own vault, where 0 bytes make one
    // block. A null link in a row keeps the valid one of the request; the last row sets a link
    // that ends where the token should begin.
    const struct
    {
        const char *name;
        QString path;
        int version;
        QString intake_url;
        QString message;
    } cases[] = {
        {"empty source", empty, 1, QString(), QStringLiteral("Empty files are not supported.")},
        {"format version 2", some, 2, QString(), older},
        {"format version 0", some, 0, QString(), older},
        {"no token in the link", some, 1, host.base_url().toString() + QStringLiteral("/vault-intake/"), no_link},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host.service().clear_requests();
        UploadRun run;
        auto r = intake_request_for(c.path, run);
        r.upload_format_version = c.version;
        if (!c.intake_url.isNull())
            r.intake_url = c.intake_url;
        VaultTransferWorker worker(r);
        start(worker, run);
        EXPECT_EQ(run.end.state, VaultTransferState::failed);
        EXPECT_EQ(run.end.safe_error_message, c.message);
        // The refusal has to come from the request itself. Any logged call would mean that a
        // sender's token or note went out for an upload that could not take place.
        EXPECT_TRUE(host.service().requests().isEmpty());
    }
}

TEST_F(VaultIntakeUploadRunTest, SavedIntakeRequestsAreReadStrictly)
{
    const QString path = write_source(QStringLiteral("strict.txt"), content_of(300, 4));
    UploadRun run;
    VaultTransferWorker worker(intake_request_for(path, run));
    start(worker, run);
    ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
    // The session token the coordination would keep in the secure store.
    QString session_token;
    // The request has no callback that hands over the session token, so it is taken from the body
    // of a complete call. The saved finalization does not contain it, and the replay below needs
    // both.
    for (const auto &request : host.service().requests()) {
        if (request.path.endsWith(QStringLiteral("/complete-upload")))
            session_token = QJsonDocument::fromJson(request.body)
                                .object()
                                .value(QStringLiteral("upload_prepare_token"))
                                .toString();
    }
    ASSERT_FALSE(session_token.isEmpty());
    const QJsonObject saved = QJsonDocument::fromJson(run.saved_finalize.toUtf8()).object();
    const QJsonObject note = saved.value(QStringLiteral("encrypted_sender_note")).toObject();
    ASSERT_EQ(note.size(), 8);
    // Replaces the whole sealed note in a copy of the saved request. The helper after it changes
    // one field of the note and goes through this one, so everything outside the note stays as it
    // was saved.
    const auto with_note = [&](const QJsonValue &value) {
        QJsonObject copy = saved;
        copy.insert(QStringLiteral("encrypted_sender_note"), value);
        return QString::fromUtf8(QJsonDocument(copy).toJson(QJsonDocument::Compact));
    };
    const auto edited = [&](const char *key, const QJsonValue &value) {
        QJsonObject copy = note;
        copy.insert(QLatin1String(key), value);
        return with_note(copy);
    };
    const QString nonce13 = QString::fromLatin1(QByteArray(13, 'n').toBase64());
    QString loose = note.value(QStringLiteral("ciphertext_b64")).toString();
    loose.chop(1); // drops padding or a character: no longer canonical
    // The sealed note must be null or an object of exactly its eight fields, each of the right
    // form. A ninth field makes the whole text invalid, even though the other eight are intact. A
    // null note is valid: a sender need not leave one.
    const struct
    {
        const char *name;
        QString text;
        bool valid;
    } cases[] = {
        {"as saved", run.saved_finalize, true},
        {"a null note", with_note(QJsonValue::Null), true},
        {"a ninth key", edited("extra", 1), false},
        {"a 13-byte nonce", edited("nonce_b64", nonce13), false},
        {"non-canonical Base64", edited("ciphertext_b64", loose), false},
        {"wrap algorithm 2", edited("wrap_algorithm", 2), false},
        {"a note that is not an object", with_note(QStringLiteral("x")), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(deserialize_vault_intake_finalization_request(c.text, QString()).has_value(), c.valid)
            << c.name;

    // A saved request is replayed alone; an invalid one is refused before any request.
    for (const bool valid : {false, true}) {
        // The invalid text comes first because the valid pass removes the source file. Clearing
        // the log for each pass lets the invalid one expect no request at all.
        host.service().clear_requests();
        UploadRun replay;
        auto r = intake_request_for(path, replay);
        r.finalize_upload_request_json = valid ? run.saved_finalize : edited("wrap_algorithm", 2);
        r.upload_prepare_token = session_token;
        if (valid) {
            ASSERT_TRUE(QFile::remove(path)); // a replay never reads the source
        }
        VaultTransferWorker again(r);
        start(again, replay);
        if (valid) {
            // The object is already finalised: the service answers the same finalisation again.
            EXPECT_EQ(replay.end.state, VaultTransferState::completed)
                << replay.end.safe_error_message.toStdString() << " " << replay.end.http_status
                << " " << replay.end.error_code.toStdString();
            EXPECT_EQ(replay.end.object_id, run.end.object_id);
        } else {
            EXPECT_EQ(replay.end.safe_error_message,
                QStringLiteral("The saved Vault Intake finalization request is invalid. Start this upload again."));
            EXPECT_TRUE(host.service().requests().isEmpty());
        }
    }
}

TEST(VaultIntakeLinkTest, TokensAndLoopbackHostsAreReadLiterally)
{
    // The token is the segment right after vault-intake, decoded and then trimmed: a%2Fb%20c
    // becomes "a/b c" and %20t%20 becomes "t". Segments before it or behind it are ignored, and a
    // link without that segment gives an empty token, which the worker treats as no link.
    const struct
    {
        const char *url;
        const char *token;
    } links[] = {
        {"https://vorlenfile.example/vault-intake/abc", "abc"},
        {"https://vorlenfile.example/eu/vault-intake/a%2Fb%20c/extra", "a/b c"},
        {"https://vorlenfile.example/vault-intake/%20t%20", "t"},
        {"https://vorlenfile.example/vault-intake", ""},
        {"https://vorlenfile.example/other/abc", ""},
        {"not a url at all", ""},
    };
    for (const auto &l : links)
        EXPECT_EQ(vault_intake_token_from_url(QUrl(QString::fromUtf8(l.url))), QString::fromUtf8(l.token))
            << l.url;
    // Only localhost in any letter case, ::1 and a complete dotted address starting with 127
    // count. A name that merely begins with 127, the short form 127.1 and an address with a part
    // above 255 do not, as none of them may be taken for this machine by its looks.
    const struct
    {
        const char *host;
        bool loopback;
    } hosts[] = {
        {"localhost", true}, {"LocalHost", true}, {"::1", true}, {"127.0.0.1", true},
        {"127.255.3.4", true}, {"127.example.com", false}, {"127.0.0.1.evil.net", false},
        {"127.1", false}, {"128.0.0.1", false}, {"127.0.0.256", false}, {"", false},
    };
    for (const auto &h : hosts)
        EXPECT_EQ(vault_intake_host_is_loopback(QString::fromUtf8(h.host)), h.loopback) << h.host;
}

// A service-given header that could write its own request lines, or take over one the client
// owns, is refused before any connection: nothing listens at the target, so a request that went
// out would read "Connection refused." instead.
TEST(VaultBlockHeaders, AHeaderThatCouldWriteItsOwnRequestLinesIsRefusedBeforeAnyConnection)
{
    const struct
    {
        const char *name;
        QByteArray value;
        bool sendable;
    } cases[] = {
        {"Content-Type", "application/octet-stream", true},
        {"x-amz-meta-part", "7", true},
        {"If-None-Match", "*", true},
        {"X-Empty", "", true},
        {"X-Split", "a\r\nX-Injected: 1", false},
        {"X-Split", "a\nb", false},
        {"X-Nul", QByteArray("a\0b", 3), false},
        {"Bad Name", "1", false},
        {"Bad:Name", "1", false},
        {"", "1", false},
        {"Content-Length", "3", false},
        {"transfer-encoding", "chunked", false},
        {"Host", "elsewhere.example", false},
        {"Connection", "close", false},
        {"Expect", "100-continue", false},
        {"Cookie", "vf_sid=1", false},
    };
    // Listening once and closing again yields a port that nothing answers on. A header that is let
    // through then fails with a refused connection and one that is not fails earlier, with the
    // text for an invalid target, so the error tells how far the call got.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    for (const auto &c : cases) {
        // The rule is asked directly as well as through a PUT, which ties the function to what is
        // really sent. Names are compared without regard to case, as transfer-encoding in small
        // letters is refused like the others.
        EXPECT_EQ(vault_block_header_is_sendable(QByteArray(c.name), c.value), c.sendable) << c.name;
        VaultUploadTarget target;
        target.url = QUrl(QStringLiteral("http://127.0.0.1:%1/block").arg(port));
        target.required_headers = {{QString::fromUtf8(c.name), QString::fromUtf8(c.value)}};
        const auto put = vault_put_block(target, QByteArray(16, 'c'), 5000, true, nullptr, nullptr, QString());
        EXPECT_FALSE(put.ok) << c.name;
        EXPECT_EQ(put.error, c.sendable ? QStringLiteral("Connection refused.") : QStringLiteral("Upload URL was invalid."))
            << c.name;
    }
}

// Answers one PUT once its whole body is in; `on_body` sees the request while the client still
// waits for the reply.
struct OnePutServer
{
    // Lives on the test's own thread, so its slots run while the PUT being tested turns an event
    // loop there. It takes one request and then closes the connection; `head` and `body` stay
    // readable after the reply.
    QTcpServer server;
    QByteArray head;
    QByteArray body;
    std::function<void()> on_body;

    OnePutServer()
    {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            QTcpSocket *socket = server.nextPendingConnection();
            // The request arrives in pieces, so each readyRead adds to this buffer until the whole
            // is there. The slot holds it by shared pointer, which keeps one buffer for each
            // socket and frees it with the connection.
            auto seen = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, seen] {
                *seen += socket->readAll();
                const qsizetype end = seen->indexOf("\r\n\r\n");
                // Waits for the blank line that ends the headers. Once `head` is set the request
                // has been answered, and later data must not set off a second reply.
                if (end < 0 || !head.isEmpty())
                    return;
                qint64 length = -1;
                // The field name with its colon is 15 characters long, so the number starts there;
                // trimming removes the space and the carriage return that splitting on line feeds
                // leaves behind. Without this header the length stays -1 and no reply is ever
                // sent, so a chunked body would run into the client's timeout.
                for (const QByteArray &line : seen->left(end).split('\n')) {
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                }
                if (length < 0 || seen->size() - end - 4 < length)
                    return;
                head = seen->left(end).toLower();
                body = seen->mid(end + 4, length);
                // Called when the body is complete and before the reply is written. The client
                // cannot have finished yet, which lets a test look at what is still alive and
                // counted at that moment.
                if (on_body)
                    on_body();
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
            });
        });
    }
    VaultUploadTarget target() const
    {
        VaultUploadTarget t;
        t.url = QUrl(QStringLiteral("http://127.0.0.1:%1/block").arg(server.serverPort()));
        return t;
    }
};

TEST_F(VaultUploadRunTest, CiphertextInCommittedStorageIsSentFromThereWithoutACopy)
{
    using vorlen::native::TransferStageScope;
    using vorlen::native::TransferStageStop;
    using vorlen::native::VaultBlockBuffer;
    using vorlen::native::VaultBlockMemory;
    // Several socket writes' worth, so the body is read from the device piece by piece.
    const std::uint64_t plain = 3 * 1024 * 1024 + 5;
    // Stands in for the stage a worker would run in: memory is reserved through a scope of the
    // fixture's governor, and the reservation passes to the block's memory object below, which
    // gives it back when it is done.
    TransferStageScope scope(resources, std::make_shared<TransferStageStop>(), 4);
    auto reservation = scope.try_reserve_memory(8 * plain + 1048704, 0, 2 * plain + 16);
    ASSERT_TRUE(reservation);
    // This governor hands out no storage, so the block is lent a region as a granting one would.
    QByteArray region = content_of(static_cast<qint64>(2 * plain + 16), 5);
    reservation->region = {region.data(), static_cast<std::uint64_t>(region.size())};
    auto memory = std::make_shared<VaultBlockMemory>(std::move(reservation));
    // The region has room for two parts: the plaintext at 0 and the ciphertext, 16 bytes longer,
    // from `plain` on. This buffer covers the second part, 3145749 bytes starting at 3145733. It
    // must not outlive `region`, which only this test owns.
    auto cipher = VaultBlockBuffer::over_storage(memory, plain, plain + 16);
    const QByteArray view = cipher->bytes();
    // The array's data lies at the expected place inside the region, so it is a view and not a
    // copy. The PUT has to send from that very address to count as sent from storage.
    ASSERT_EQ(view.constData(), region.constData() + plain);
    const std::weak_ptr<const VaultBlockBuffer> watched = cipher;

    OnePutServer server;
    bool alive_on_the_wire = false;
    std::uint64_t counted_on_the_wire = 0;
    server.on_body = [&] {
        alive_on_the_wire = !watched.expired();
        counted_on_the_wire = memory->resident();
    };
    // The buffer's ownership moves into the call, and `watched` does not keep it alive. During the
    // PUT the request is therefore its only owner, which makes the checks after it meaningful:
    // alive while on the wire, gone once the call has returned.
    const auto put = vault_put_block(server.target(), view, 15000, true, nullptr, nullptr,
        QStringLiteral("t"), std::shared_ptr<const void>(std::move(cipher)));
    ASSERT_TRUE(put.ok) << put.error.toStdString();
    EXPECT_TRUE(put.from_storage);
    EXPECT_EQ(server.body, region.mid(static_cast<qsizetype>(plain)));
    EXPECT_TRUE(server.head.contains("\ncontent-length: " + QByteArray::number(plain + 16)));
    EXPECT_FALSE(server.head.contains("transfer-encoding"));
    // The region stays alive and paid for while it is on the wire, and is let go with the reply.
    EXPECT_TRUE(alive_on_the_wire);
    // Only the ciphertext's part counts as in use, plain + 16 = 3145749 bytes, and not the whole
    // region with room for the plaintext. After the reply it falls to 0.
    EXPECT_EQ(counted_on_the_wire, plain + 16);
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(memory->resident(), 0u);
    EXPECT_TRUE(memory->quiet());

    // An owned array keeps the plain road.
    OnePutServer plain_server;
    // An array that owns its bytes and comes without an owner handle. It arrives just the same,
    // but from_storage stays false, so the flag really tells the two ways apart.
    const QByteArray owned = content_of(4096, 9);
    const auto array_put = vault_put_block(plain_server.target(), owned, 15000, true, nullptr,
        nullptr, QStringLiteral("t"));
    ASSERT_TRUE(array_put.ok) << array_put.error.toStdString();
    EXPECT_FALSE(array_put.from_storage);
    EXPECT_EQ(plain_server.body, owned);
}

TEST_F(VaultUploadRunTest, BlockTargetsGoOnlyWhereTheUrlRuleAllowsAndNeverFollowARedirect)
{
    const QString landing = dir.filePath(QStringLiteral("landing.bin"));
    // Four kinds of refusal: a local file, another protocol, plain http to a host that is not
    // local, and an empty address. Allowing local http, as three of the rows do, opens no other
    // scheme.
    const struct
    {
        const char *url;
        bool allow_local_http;
    } refused[] = {
        {"file:///tmp/vault-put-target.bin", true},
        {"ftp://127.0.0.1/x", true},
        {"http://vorlenfile.example/x", false},
        {"", true},
    };
    for (const auto &c : refused) {
        VaultUploadTarget target;
        target.url = QUrl(QString::fromUtf8(c.url));
        const auto put = vault_put_block(target, QByteArray(32, 'c'), 5000, c.allow_local_http,
            nullptr, nullptr, QStringLiteral("t"));
        EXPECT_FALSE(put.ok) << c.url;
        EXPECT_EQ(put.error, QStringLiteral("Upload URL was invalid.")) << c.url;
    }
    // Qt's network classes can write to file addresses, so a target like this could create a file
    // on the user's disk. The check that the file does not exist says more than the failed result
    // alone.
    VaultUploadTarget file_target;
    file_target.url = QUrl::fromLocalFile(landing);
    EXPECT_FALSE(vault_put_block(file_target, "x", 5000, true, nullptr, nullptr, QString()).ok);
    EXPECT_FALSE(QFile::exists(landing));

    // A redirect is one failed attempt; its target never hears of the block.
    DevServiceHost elsewhere {{QStringLiteral("EU")}};
    ASSERT_TRUE(elsewhere.started());
    const QString path = write_source(QStringLiteral("redirected.bin"), content_of(3000, 8));
    UploadRun run;
    auto r = request_for(path, run);
    const auto save = r.persist_upload_session;
    r.persist_upload_session = [&](const VaultTransferSnapshot &s, const QString &token) {
        EXPECT_TRUE(host.service().vault_blocks_faults(QJsonObject {
            {QStringLiteral("object_id"), s.object_id}, {QStringLiteral("block_index"), 0},
            {QStringLiteral("direction"), QStringLiteral("put")}, {QStringLiteral("times"), 1},
            {QStringLiteral("redirect_to"), elsewhere.service().block_url().toString() + QStringLiteral("/x")}}));
        return save(s, token);
    };
    elsewhere.service().clear_requests();
    VaultTransferWorker worker(r);
    start(worker, run);
    ASSERT_EQ(run.end.state, VaultTransferState::completed) << run.end.safe_error_message.toStdString();
    // The redirect used up one attempt and the retry went to the proper store. The second
    // service's empty logs show that the block was not carried over to it, although the redirect
    // named its address.
    EXPECT_EQ(run.end.retry_count, 1);
    EXPECT_TRUE(elsewhere.service().vault_blocks_log().isEmpty());
    EXPECT_TRUE(elsewhere.service().requests().isEmpty());
    // No block request carried the session.
    for (const auto &value : host.service().vault_blocks_log()) {
        EXPECT_TRUE(value.toObject().value(QStringLiteral("cookie")).toString().isEmpty());
        EXPECT_TRUE(value.toObject().value(QStringLiteral("authorization")).toString().isEmpty());
    }
}

TEST_F(VaultUploadRunTest, AConstrainedGovernorHoldsTheBlockAndSaysItIsWaiting)
{
    const struct
    {
        const char *then;
        VaultTransferState end;
    } cases[] = {{"granted", VaultTransferState::completed}, {"paused", VaultTransferState::paused},
        {"cancelled", VaultTransferState::cancelled}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.then);
        std::atomic_bool valid {true};
        // The sampler reports real memory but lets the test mark the sample as invalid. The new
        // governor is in place before request_for, so this worker uses it, and each case gets one
        // of its own.
        resources = std::make_shared<TransferResources>(TransferResourceLimits {}, [&valid] {
            auto sample = vf::test_support::host_memory();
            sample.host_valid = valid.load();
            return sample;
        });
        const QString path = write_source(QStringLiteral("constrained-%1.bin").arg(QLatin1String(c.then)),
            content_of(1000, 12));
        UploadRun run;
        auto r = request_for(path, run);
        const auto save = r.persist_upload_session;
        r.persist_upload_session = [&](const VaultTransferSnapshot &s, const QString &token) {
            // The source's hash began before this, beside the upload: an invalid sample taken
            // while it still holds memory freezes the budget at that much, and the block would
            // fit in it once the hash is done. Frozen at nothing, no block is granted.
            EXPECT_TRUE(vf::test_support::wait_until(
                [&] { return resources->snapshot().managed_reserved_bytes == 0; }, 30000));
            valid = false;
            resources->refresh_memory();
            EXPECT_EQ(resources->snapshot().memory_budget_bytes, 0u);
            return save(s, token);
        };
        VaultTransferWorker worker(r);
        bool saw_waiting = false;
        // Connected before start() so that the first waiting snapshot is seen. The reaction runs
        // inside the signal, while the worker is still emitting it, so granting, pausing and
        // cancelling all have to work from within the worker's own call.
        QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker,
            [&](const VaultTransferSnapshot &s) {
                // Acts on the first waiting snapshot only. Later ones may still carry the flag
                // until the wait has ended, and answering each would repeat the pause or the
                // cancel.
                if (!s.waiting_for_transfer_memory || saw_waiting)
                    return;
                saw_waiting = true;
                // The block is refused while constrained; a valid sample, a pause or a cancel
                // ends the wait.
                if (c.end == VaultTransferState::completed) {
                    valid = true;
                    resources->refresh_memory();
                } else if (c.end == VaultTransferState::paused) {
                    worker.pause();
                } else {
                    worker.cancel();
                }
            },
            Qt::DirectConnection);
        start(worker, run);
        ASSERT_EQ(run.end.state, c.end) << run.end.safe_error_message.toStdString();
        EXPECT_TRUE(saw_waiting);
        EXPECT_FALSE(run.end.waiting_for_transfer_memory);
        // It cleared once the block was granted, or the run stopped.
        bool waiting = false;
        bool cleared = false;
        // Looks for a snapshot without the flag after one that had it. It is not enough that the
        // final snapshot is clear: the change has to be published, so that a view following the
        // snapshots stops showing the wait.
        for (const auto &s : run.changes) {
            if (s.waiting_for_transfer_memory)
                waiting = true;
            else if (waiting)
                cleared = true;
        }
        EXPECT_TRUE(cleared);
    }
}

TEST(VaultFinalizationRecordTest, SavedRequestsMatchTheIndependentVectors)
{
    // The vectors hold requests and the exact text each must be saved as. Comparing whole strings
    // pins the order of keys and the spacing too, so a record saved earlier stays readable and a
    // change of form is noticed.
    QFile file(QStringLiteral(VF_VAULT_DOWNLOAD_OUTPUT_VECTORS));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject all = QJsonDocument::fromJson(file.readAll()).object().value(
        QStringLiteral("finalizations")).toObject();
    const auto request_of = [](const QJsonObject &o) {
        VaultFinalizeUploadRequest r;
        r.object_id = o.value(QStringLiteral("object_id")).toString();
        r.expected_metadata_generation = o.value(QStringLiteral("expected_metadata_generation")).toInt();
        r.encrypted_metadata = encrypted_metadata_from_json(o.value(QStringLiteral("encrypted_metadata")).toObject());
        r.encrypted_file_format = encrypted_file_format_from_json(o.value(QStringLiteral("encrypted_file_format")).toObject());
        // Set on purpose although the vectors know nothing of it: if the serializer wrote the
        // token, the text would no longer match. The token read back is expected to be empty for
        // the same reason.
        r.upload_prepare_token = QStringLiteral("never written");
        return r;
    };
    const QJsonObject upload = all.value(QStringLiteral("upload")).toObject();
    const auto request = request_of(upload.value(QStringLiteral("request")).toObject());
    const QString text = upload.value(QStringLiteral("text")).toString();
    EXPECT_EQ(serialize_finalization_request(request), text);
    // The expected object id may have spaces around it, as they are trimmed before comparing. An
    // id that names another object, as a few lines further down, gives no request at all.
    const auto read = deserialize_finalization_request(text, QStringLiteral(" 3f2c9d1e-5b7a-4c8d-9e0f-112233445566 "));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->object_id, request.object_id);
    EXPECT_EQ(read->encrypted_metadata, request.encrypted_metadata);
    EXPECT_TRUE(read->upload_prepare_token.isEmpty());
    EXPECT_FALSE(deserialize_finalization_request(text, QStringLiteral("00000000-0000-4000-8000-000000000000")));

    const QJsonObject intake_vector = all.value(QStringLiteral("intake")).toObject();
    const QJsonObject intake_object = intake_vector.value(QStringLiteral("request")).toObject();
    VaultIntakeFinalizeUploadRequest intake;
    intake.finalize = request_of(intake_object);
    intake.encrypted_sender_note = vault_intake_sender_note_from_json(
        intake_object.value(QStringLiteral("encrypted_sender_note")).toObject());
    ASSERT_TRUE(intake.encrypted_sender_note);
    // The plain note sits beside its sealed form in the request. As with the token, equal text
    // proves that it is left out of what is saved.
    intake.sender_note = QStringLiteral("never written either");
    const QString intake_text = intake_vector.value(QStringLiteral("text")).toString();
    EXPECT_EQ(serialize_vault_intake_finalization_request(intake), intake_text);
    const auto intake_read = deserialize_vault_intake_finalization_request(intake_text, QString());
    ASSERT_TRUE(intake_read);
    EXPECT_EQ(intake_read->encrypted_sender_note, intake.encrypted_sender_note);
}

// The content type goes into the file's metadata: read through the guard's open file, it must be
// what the database names the file by its path, whatever the name and the bytes say.
TEST(VaultUploadMimeTypeTest, TheGuardedFilesTypeIsTheOneItsPathGetsForEveryNameAndContent)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452") + QByteArray(64, '\0');
    const QByteArray pdf = QByteArrayLiteral("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n");
    const QByteArray gzip = QByteArray::fromHex("1f8b0800000000000003") + QByteArray(32, 'x');
    const QByteArray text = QByteArrayLiteral("plain words on a line\nand another\n");
    const QByteArray binary = vf::test_support::affine_pattern_bytes(4096, 131, 7, 13);
    // The PDF marker starts at byte 17000, behind a long run of letters, and the type is still
    // expected to be text/plain. Reading the content must not look further than the database does,
    // or the two would disagree on such a file.
    QByteArray late_magic = QByteArray(20000, 'a');
    late_magic.replace(17000, 8, "%PDF-1.7");
    // A null type means that only agreement with the database is required, because the name's type
    // may differ between installations. Where one is given, both have to arrive at exactly that.
    const struct
    {
        const char *name;
        QByteArray bytes;
        const char *type;
    } cases[] = {
        {"notes.txt", text, "text/plain"},
        {"f-00001.bin", binary, "application/octet-stream"},
        {"image.bin", png, "image/png"},
        {"report", pdf, "application/pdf"},
        {"letter", text, "text/plain"},
        {"empty", QByteArray(), "application/x-zerosize"},
        {"empty.txt", QByteArray(), "text/plain"},
        {"photo.png", pdf, "image/png"},
        {"archive.pdf", png, "application/pdf"},
        {"bundle.tar.gz", gzip, "application/x-compressed-tar"},
        {"packed", gzip, "application/gzip"},
        {"Makefile", text, "text/x-makefile"},
        // Names only a wildcard pattern or a pattern in other letter case matches.
        {"README", text, nullptr},
        {"draft.txt~", text, nullptr},
        {"ls.1", text, nullptr},
        {"Makefile.am", text, nullptr},
        {"PHOTO.PNG", pdf, "image/png"},
        {"bundle.TAR.GZ", gzip, "application/x-compressed-tar"},
        {"f-00002.bin", png, "image/png"},
        {"long-text", late_magic, "text/plain"},
        // Two types claim the name: the bytes choose.
        {"translation.ts", QByteArrayLiteral("<?xml version=\"1.0\"?>\n<TS version=\"2.1\">\n</TS>\n"),
            "text/vnd.trolltech.linguist"},
        {"clip.ts", (QByteArray(1, '\x47') + QByteArray(187, '\0')).repeated(8), "video/mp2t"},
    };
    const QMimeDatabase database;
    for (const auto &c : cases) {
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(c.bytes), c.bytes.size());
        file.close();
        vorlen::desktop::DesktopUploadSourceGuard guard;
        QString error;
        ASSERT_TRUE(guard.open(path, &error, true)) << error.toStdString();
        // The guard's handle is the one the file's content is read through, so finding out the
        // type must leave its position where it was. A moved position would make a later
        // sequential read start in the middle of the file.
        const off_t before = ::lseek(guard.file.handle(), 0, SEEK_CUR);
        const std::string ours = upload_source_mime_type(guard, path).toStdString();
        EXPECT_EQ(ours, database.mimeTypeForFile(path).name().toStdString()) << c.name;
        if (c.type) {
            EXPECT_EQ(ours, c.type) << c.name;
        }
        EXPECT_EQ(::lseek(guard.file.handle(), 0, SEEK_CUR), before) << c.name;
    }
}

TEST(VaultUploadPlanTest, BlocksAreCutAt32MiB)
{
    // A file is cut into full blocks and a rest, but a rest of zero makes no block of its own: 2 *
    // kBlock bytes give two blocks, not three. The exception is an empty file, which gets one
    // block of 0 bytes so that every object has at least one.
    const struct
    {
        qint64 size;
        std::vector<qint64> plains;
    } cases[] = {
        {0, {0}},
        {1, {1}},
        {kBlock, {kBlock}},
        {kBlock + 1, {kBlock, 1}},
        {2 * kBlock, {kBlock, kBlock}},
    };
    for (const auto &c : cases) {
        const auto plan = vault_upload_block_plan(c.size);
        ASSERT_EQ(plan.size(), c.plains.size()) << c.size;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].block_index, static_cast<int>(i));
            EXPECT_EQ(plan[i].blob_guid, QStringLiteral("part-%1").arg(i));
            EXPECT_EQ(plan[i].plain_byte_size, c.plains[i]);
            // Sealing adds 16 bytes to each block, so even the empty file's block takes 16 bytes
            // at the store, and kBlock + 1 bytes take 33554448 and 17.
            EXPECT_EQ(plan[i].cipher_byte_size, c.plains[i] + 16);
        }
    }
    Key32 key {};
    // The all-zero key is enough here, since these calls are about the other arguments. The object
    // id has to be a UUID, the size must not be negative, and each is tried with a plan that is
    // itself valid.
    EXPECT_THROW(make_vault_v1_encrypted_file_format(key, QStringLiteral("not-a-uuid"), 0,
                     vault_upload_block_plan(0)),
        std::runtime_error);
    EXPECT_THROW(make_vault_v1_encrypted_file_format(key,
                     QStringLiteral("00000000-0000-4000-8000-000000000001"), -1,
                     vault_upload_block_plan(0)),
        std::runtime_error);
    auto broken = vault_upload_block_plan(10);
    // A block of 10 plain bytes needs 10 + 16 = 26. One less contradicts the plan's own plaintext
    // size, and the format must be refused rather than describe a block that cannot exist.
    broken[0].cipher_byte_size = 25;
    EXPECT_THROW(make_vault_v1_encrypted_file_format(key,
                     QStringLiteral("00000000-0000-4000-8000-000000000001"), 10, broken),
        std::runtime_error);
    // The same arguments with an untouched plan go through, so the refusal above comes from the
    // changed block size and from nothing else.
    const auto format = make_vault_v1_encrypted_file_format(key,
        QStringLiteral("00000000-0000-4000-8000-000000000001"), 10, vault_upload_block_plan(10));
    EXPECT_TRUE(is_vault_v1_encrypted_file_format(format));
    EXPECT_EQ(vault_encrypted_file_format_to_json(format).keys().size(), 5);
}

} // namespace vault_upload_run_test
