/*
 * Runs whole Vault downloads against a dev service hosted in the test process and checks what they
 * leave behind: the output file, the hidden partial, the resume checkpoint and the service's
 * request log. The fixture uploads a file, builds a request whose callbacks write to an SQLite
 * store, and runs a worker to its end while collecting its snapshots. Tests wrap those callbacks,
 * listen to snapshots or plant faults in the service, so that a pause, cancel or file swap lands
 * at one chosen step. A second run with the same transfer id and output path then shows what was
 * kept.
 */
#include "native_relay/governor/transfer_resources_p.h"
#include "native_relay/vault/vault_block_storage.h"
#include "native_relay/vault/vault_download_output.h"
#include "native_relay/vault/vault_transfer_worker.h"
#include "native_relay/vault/vault_transfer_worker_testing.h"

#include "core/logger.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "devservice/core/dev_service_host.h"
#include "support/pattern_bytes.h"
#include "support/transfer_host_memory_samples.h"
#include "support/vault_devservice_seed.h"
#include "support/wait_until.h"
#include "support/tree_digests.h"
#include "vault_block_storage_idle.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <iostream>
#include <random>
#include <vector>

namespace vault_download_run_test {

using namespace vorlen::desktop::vault;
using vorlen::desktop::DesktopVaultDownloadResumeCheckpoint;
using vorlen::desktop::SqliteDesktopStateStore;
using vorlen::devservice::DevServiceHost;
using vf::test_support::sha256_of_file;
using vorlen::native::TransferResourceLimits;
using vorlen::native::TransferResources;
using vorlen::desktop::vault::testing::SeedFile;
using vf::test_support::wait_until;

// Plaintext bytes in a full block, 32 MiB. A stored block is 16 bytes longer for its tag, and the
// last block holds the rest, so a file of 2 * kBlock + 5 bytes has three blocks with 5 bytes in
// the third.
constexpr qint64 kBlock = 33554432;

// The permission bits of the entry at `path`, never through a link at its name; -1 when none.
int mode_of(const QString &path)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // The mask drops the file type bits but keeps set-uid, set-gid and sticky beside the nine
    // permission bits, so a comparison with 0600 fails on those as well.
    return static_cast<int>(status.st_mode & 07777);
}

// Every file below `folder`, hidden ones included, relative to it and sorted.
QStringList files_below(const QString &folder)
{
    QStringList files;
    // Without FollowSymlinks the iterator does not descend into linked folders, so files moved
    // away behind a link are not counted. QDir::System brings in entries such as pipes and
    // dangling links that QDir::Files alone would leave out.
    QDirIterator it(
        folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    // The iterator gives no fixed order; sorting lets callers compare the result with a plain
    // list.
    files.sort();
    return files;
}

// Byte i is (i * 131 + seed * 7 + (i >> 13)) & 0xff.
QByteArray content_of(qint64 size, int seed)
{
    // With seed 4, byte 0 is 28, byte 1 is 159 and byte 8192 is 29: the shift by 13 moves the
    // pattern on by one every 8 KiB, so neighbouring 8 KiB runs differ.
    return vf::test_support::affine_pattern_bytes(size, 131, seed * 7, 13);
}

// What one run published, with the changes in the order they were emitted. finishes is counted
// apart from end so that a test can tell a run that finished once from one that finished twice or
// not at all, in which case end keeps its default values.
struct DownloadRun
{
    std::vector<VaultTransferSnapshot> changes;
    VaultTransferSnapshot end;
    int finishes = 0;
};

// GoogleTest builds a new fixture object for each test, so each one has its own service, account,
// vault, temporary folder and state database. Checkpoints start from nothing, and a transfer id
// such as d-1 can be used again in another test.
class VaultDownloadRunTest : public ::testing::Test
{
protected:
    // GoogleTest skips the test body when SetUp has a fatal failure, so the tests may use the
    // vault and the open store without checking them again.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(dir.isValid());
        ada = seed.account(QStringLiteral("ada"));
        auto made = seed.first_personal_vault(ada, QStringLiteral("Household"));
        ASSERT_TRUE(made) << seed.last_error().toStdString();
        vault = *made;
        // A request copies this pointer when request_for builds it, so a test that wants other
        // limits or its own memory readings has to replace it before that call.
        resources = std::make_shared<TransferResources>(
            TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
        store = std::make_unique<SqliteDesktopStateStore>(dir.filePath(QStringLiteral("state.sqlite")));
        QString error;
        ASSERT_TRUE(store->open(&error)) << error.toStdString();
    }

    SeedFile upload(const QString &name, const QByteArray &content)
    {
        // A failed upload is reported without ending the test, because a function that returns a
        // value cannot use ASSERT. The caller then goes on with an empty SeedFile, so the error
        // printed here is the one to read first.
        const auto file = seed.upload_file(ada, vault, QString(), name, content);
        EXPECT_TRUE(file) << seed.last_error().toStdString();
        return file ? *file : SeedFile {};
    }

    // A download whose resume store is the real state database.
    VaultDownloadTransferRequest request_for(const SeedFile &file, const QString &output,
        const QString &transfer_id = QStringLiteral("d-1"))
    {
        // The defaults describe a valid download of a file seeded just before; a test changes the
        // fields it is about. Calling this again with the same file, output and transfer id gives
        // a request with fresh, unwrapped callbacks, which is how a resuming run is built.
        VaultDownloadTransferRequest r;
        r.transfer_id = transfer_id;
        r.resources = resources;
        r.client_config = seed.config(ada, vault.authorization_generation);
        r.client_config.timeout_ms = 15000;
        r.workspace_id = QStringLiteral("w");
        r.vault_id = vault.vault_id;
        r.object_id = file.object_id;
        r.expected_object_version = 1;
        r.output_path = output;
        r.expected_file_format = file.format;
        r.has_authenticated_format_expectation = true;
        r.file_name = file.name;
        r.vault_key = vault.root_dir_key;
        // The callbacks hold the raw store pointer and their own copy of the id, so the request
        // can be copied freely but must not be used once the fixture's store is gone. They use the
        // store from whichever thread the worker runs on, which is the test's own thread for
        // workers started through run().
        auto *db = store.get();
        const QString id = transfer_id;
        r.begin_checkpoint = [db](const DesktopVaultDownloadResumeCheckpoint &c, bool *reused,
                                 QString *error) {
            return db->begin_vault_download_resume_checkpoint(c, reused, error);
        };
        // The worker's callback does not pass the transfer id that the store's call needs; the
        // captured copy fills it in, here and in the callbacks below.
        r.checkpoint_block = [db, id](std::int32_t index, const QString &identity,
                                 std::int64_t size, std::int32_t count, const QByteArray &tag,
                                 QString *error) {
            return db->checkpoint_vault_download_block(id, index, identity, size, count, tag, error);
        };
        r.ready_to_commit = [db, id](const QString &identity, std::int64_t size, QString *error) {
            return db->mark_vault_download_resume_ready_to_commit(id, identity, size, error);
        };
        r.clear_checkpoint = [db, id](QString *error) {
            return db->clear_vault_download_resume_checkpoint(id, error);
        };
        r.read_checkpoint = [db, id](QString *error) { return db->vault_download_resume_checkpoint(id, error); };
        return r;
    }

    // start() carries out the whole transfer on the calling thread, and the direct connections put
    // each snapshot into result while the signal is being emitted, so result is complete when
    // start() returns. Both connections refer to this call's local result, so a given worker goes
    // through here once.
    DownloadRun run(VaultTransferWorker &worker)
    {
        DownloadRun result;
        QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker,
            [&result](const VaultTransferSnapshot &s) { result.changes.push_back(s); },
            Qt::DirectConnection);
        QObject::connect(&worker, &VaultTransferWorker::finished, &worker,
            [&result](const VaultTransferSnapshot &s) {
                result.end = s;
                ++result.finishes;
            },
            Qt::DirectConnection);
        worker.start();
        return result;
    }

    // For runs that need no access to the worker. It is destroyed before this returns, so a
    // following run shares nothing with it but the store, the service, the resources and the files
    // on disk.
    DownloadRun run(const VaultDownloadTransferRequest &request)
    {
        VaultTransferWorker worker(request);
        return run(worker);
    }

    // Counts the block GETs the service logged for one object. A negative block_index takes in all
    // its blocks, so after an undisturbed three-block download gets(id) is 3 and gets(id, 1) is 1.
    // The count covers the whole test, earlier runs included.
    int gets(const QString &object_id, int block_index = -1)
    {
        int n = 0;
        for (const auto &value : host.service().vault_blocks_log()) {
            const QJsonObject entry = value.toObject();
            if (entry.value(QStringLiteral("object_id")).toString() == object_id
                && entry.value(QStringLiteral("method")).toString() == QLatin1String("GET")
                && (block_index < 0 || entry.value(QStringLiteral("block_index")).toInt() == block_index))
                ++n;
        }
        return n;
    }

    // Counts page requests for all files together, so a test takes the number before a run and
    // compares it afterwards instead of expecting a fixed value.
    int prepares()
    {
        int n = 0;
        for (const auto &request : host.service().requests())
            n += request.path.endsWith(QStringLiteral("/prepare-download")) ? 1 : 0;
        return n;
    }

    // Reads through the fixture's own connection, so it shows what has reached the database and
    // not what a worker holds in memory. Empty when the transfer has no record.
    std::optional<DesktopVaultDownloadResumeCheckpoint> checkpoint(const QString &id = QStringLiteral("d-1"))
    {
        return store->vault_download_resume_checkpoint(id);
    }

    // Plants a fault for one GET of the given block. With times at 1 it is spent after that, so a
    // later run gets the real block and can finish, which the retry checks depend on.
    bool get_fault(const SeedFile &file, int block, const QJsonObject &extra)
    {
        QJsonObject body {{QStringLiteral("object_id"), file.object_id},
            {QStringLiteral("block_index"), block}, {QStringLiteral("direction"), QStringLiteral("get")},
            {QStringLiteral("times"), 1}};
        // insert() replaces a key that is already there, so extra can also override one of the
        // defaults above, such as times.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            body.insert(it.key(), it.value());
        return host.service().vault_blocks_faults(body);
    }

    // Looks only at entries lying directly in dir. A partial whose output is in a subfolder does
    // not show here; those tests use files_below or the partial's own path.
    QStringList hidden_files() const
    {
        return QDir(dir.path()).entryList(QStringList {QStringLiteral(".*.part")},
            QDir::Files | QDir::Hidden | QDir::System);
    }

    // A destination folder whose path runs through a link above it, as a home folder moved to
    // another disk does: <dir>/<name> links to <dir>/disk/<name>, which holds sync/docs. The
    // folder's path through the link.
    QString root_below_a_link(const QString &name)
    {
        // For the name home, disk/home/sync/docs is made, home becomes a link to disk/home, and
        // the path home/sync is returned. The root is thus a real folder itself and only a folder
        // above it is a link, which is the difference the link tests turn on.
        const QString real = dir.filePath(QStringLiteral("disk/") + name);
        EXPECT_TRUE(QDir().mkpath(real + QStringLiteral("/sync/docs")));
        EXPECT_TRUE(QFile::link(real, dir.filePath(name)));
        return dir.filePath(name + QStringLiteral("/sync"));
    }

    // A download into that folder as Vault Sync admits one: bound to the folder, never replacing.
    VaultDownloadTransferRequest bound_request_for(const SeedFile &file, const QString &root,
        const QString &output, const QString &transfer_id)
    {
        auto request = request_for(file, output, transfer_id);
        // Both root fields get the same spelling of the path, link included; the tests later
        // expect the checkpoint to hold it unresolved.
        request.destination_root = root;
        request.stored_destination_root = root;
        request.output_commit_policy = 1;
        request.batch_id = QStringLiteral("vault-sync:linked");
        return request;
    }

    // The order of these members matters: seed is built from host, so host has to come first. They
    // are destroyed in reverse, which lets go of the store before dir removes the folder its
    // database lies in.
    DevServiceHost host {{QStringLiteral("EU")}};
    vorlen::desktop::vault::testing::VaultDevServiceSeed seed {host};
    vorlen::desktop::vault::testing::SeedAccount ada;
    vorlen::desktop::vault::testing::SeedVault vault;
    std::shared_ptr<TransferResources> resources;
    QTemporaryDir dir;
    std::unique_ptr<SqliteDesktopStateStore> store;
};

// An empty file still has one block, and a file of exactly kBlock bytes has one too, not an empty
// second one. The last case puts three blocks on three workers, so they may finish out of order
// and the file must still come out equal.
TEST_F(VaultDownloadRunTest, FilesOfEveryBlockShapeComeBackEqualThroughAPromotedPartial)
{
    const struct
    {
        qint64 size;
        int blocks;
        int workers;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {kBlock, 1, 3}, {2 * kBlock + 5, 3, 3}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // Gives each size a pattern of its own: kBlock % 89 is 8 and (2 * kBlock + 5) % 89 is 21,
        // while sizes 0 and 1 give seeds 0 and 1.
        const QByteArray content = content_of(c.size, static_cast<int>(c.size % 89));
        const SeedFile file = upload(QStringLiteral("f%1.bin").arg(c.size), content);
        const QString id = QStringLiteral("round-%1").arg(++n);
        auto request = request_for(file, dir.filePath(QStringLiteral("out-%1.bin").arg(n)), id);
        request.parallelism = {c.workers, c.workers, 0, 268435456};
        // The counters are shared by the whole process, so the run has to start from idle storage;
        // otherwise the differences below would mix in regions of an earlier run.
        ASSERT_TRUE(vf::test_support::block_storage_idle());
        const auto storage_before = vorlen::native::VaultBlockStorage::counters();
        const DownloadRun result = run(request);
        // Every block came into lent storage, and the finished run holds none of it.
        const auto storage_after = vorlen::native::VaultBlockStorage::counters();
        // A lent region is either newly mapped or a kept one used again, so the sum is what
        // counts: three blocks pass as three maps or as one map and two reuses.
        EXPECT_GE(storage_after.maps + storage_after.reuses - storage_before.maps - storage_before.reuses,
            static_cast<std::uint64_t>(c.blocks));
        EXPECT_EQ(storage_after.lent_regions, 0u);
        EXPECT_EQ(storage_after.kept_regions, 0u);
        // Equal differences mean the run unmapped as many regions as it mapped, not merely that it
        // stopped lending them.
        EXPECT_EQ(storage_after.maps - storage_before.maps, storage_after.unmaps - storage_before.unmaps);
        ASSERT_EQ(result.finishes, 1);
        ASSERT_EQ(result.end.state, VaultTransferState::completed)
            << result.end.safe_error_message.toStdString();
        EXPECT_EQ(result.end.bytes_done, c.size);
        EXPECT_EQ(result.end.chunks_total, c.blocks);
        EXPECT_EQ(sha256_of_file(request.output_path),
            vf::test_support::sha256_of(content));
        EXPECT_EQ(QFileInfo(request.output_path).size(), c.size);
        EXPECT_EQ(gets(file.object_id), c.blocks);
        EXPECT_TRUE(hidden_files().isEmpty()) << hidden_files().join(',').toStdString();
        const auto kept = checkpoint(id);
        // The checkpoint outlives a completed run, in phase 1 and with all blocks counted. A later
        // run of the same transfer relies on it to find the file already promoted.
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->commit_phase, 1);
        EXPECT_EQ(kept->completed_block_count, c.blocks);
        EXPECT_EQ(result.changes.front().state, VaultTransferState::preparing);
    }
}

// The run ended with the file whole, and no more than one block's region (ciphertext and tag, in
// whole pages) was ever lent, none of it left lent.
void expect_whole_within_one_block_of_storage(const DownloadRun &result, const QString &output,
    const QByteArray &content)
{
    // A failed ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_EQ(result.end.state, VaultTransferState::completed) << result.end.safe_error_message.toStdString();
    EXPECT_EQ(sha256_of_file(output), vf::test_support::sha256_of(content));
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // Rounds ciphertext plus tag up to whole pages: with 4096-byte pages, 33554432 + 16 bytes
    // become 8193 pages, or 33558528 bytes. A second block's region, or another one of that size
    // for the plaintext, would go past this bound.
    EXPECT_LE(vorlen::native::VaultBlockStorage::counters().peak_bytes, (kBlock + 16 + page - 1) / page * page);
    EXPECT_EQ(vorlen::native::VaultBlockStorage::counters().lent_regions, 0u);
}

// Three blocks pass through, so storage has to come back twice before the run can go on. Should
// one block's region be lent before the last one is returned, the peak would show it.
TEST_F(VaultDownloadRunTest, ABlockIsOpenedInPlaceInOneBlockOfStorage)
{
    // One CPU worker and one GET: one block at a time, its ciphertext opened where it landed,
    // so no more than one block's region (ciphertext and tag) is ever mapped.
    resources = std::make_shared<TransferResources>(
        TransferResourceLimits {1, 70}, [] { return vf::test_support::host_memory(); });
    const QByteArray content = content_of(2 * kBlock + 5, 29);
    const SeedFile file = upload(QStringLiteral("in-place.bin"), content);
    auto request = request_for(file, dir.filePath(QStringLiteral("in-place.bin")), QStringLiteral("in-place"));
    request.parallelism = {1, 1, 0, 268435456};
    ASSERT_TRUE(vf::test_support::block_storage_idle());
    const DownloadRun result = run(request);
    ASSERT_NO_FATAL_FAILURE(expect_whole_within_one_block_of_storage(result, request.output_path, content));
}

// Holds the first stage whose work returns once armed, while a block region is lent, on its
// pool thread before it lets go of that block's memory, until `others` more stages have run
// and the lane has then gone round its admission twice (the lane's priority gate counts
// rounds, at most two asks each). Whatever the lane lent meanwhile is in `lent_while_held`.
class ReleaseHold
{
public:
    // others is the number of further stages that have to run during the hold: 0 when only the
    // lane has to move, 1 when another stage works on what the held stage produced.
    explicit ReleaseHold(int others)
        : state_(std::make_shared<State>())
    {
        state_->others = others;
        // The hook and the gate share ownership of the state, so a call that arrives late still
        // finds it alive. There is one hook for the whole process, so only one ReleaseHold can be
        // in use at a time.
        vorlen::native::transfer_resource_detail::set_stage_ran_hook([s = state_] { ran(*s); });
    }
    // Takes the hook out again, so that stages of later tests are not held.
    ~ReleaseHold() { vorlen::native::transfer_resource_detail::set_stage_ran_hook({}); }
    // Not copyable, because a copy's destructor would remove the hook while the first object still
    // needs it.
    ReleaseHold(const ReleaseHold &) = delete;
    ReleaseHold &operator=(const ReleaseHold &) = delete;

    // Called from a sync watch in one test and from a snapshot handler in another. The flag is
    // atomic because ran() reads it on a pool thread, and arm() does not take the mutex.
    void arm() { state_->armed = true; }
    // This gate is open at all times and serves as a counter: each ask is one look by the lane at
    // whether it may go on, and the notify wakes the held stage to check its condition again.
    VaultTransferPriorityGate gate() const
    {
        return [s = state_] {
            std::lock_guard lock(s->mutex);
            ++s->asks;
            s->changed.notify_all();
            return true;
        };
    }
    // Meant to be read after the run has ended. If no hold took place, holds is 0 and the other
    // two keep their starting values, so a test checks holds first.
    int holds() const { return state_->holds; }
    bool went_round() const { return state_->went_round; }
    std::uint64_t lent_while_held() const { return state_->lent_while_held; }

private:
    // Once the hook is in, the plain members are touched only under the mutex. The atomics are
    // those that arm() and the accessors use without it.
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::atomic_bool armed = false;
        bool holding = false;
        int others = 0;
        int others_ran = 0;
        int asks = 0;
        int asks_at_last = 0;
        std::atomic_int holds = 0;
        std::atomic_bool went_round = false;
        std::atomic<std::uint64_t> lent_while_held = 0;
    };

    // Runs on a pool thread each time a stage's work has returned. While one stage is held, others
    // only count themselves and go on; they can take the mutex because wait_for gives it up while
    // it waits.
    static void ran(State &s)
    {
        std::unique_lock lock(s.mutex);
        if (s.holding) {
            ++s.others_ran;
            // Starts the count of asks afresh, so that the rounds waited for are those made after
            // the last other stage has run, when the lane can take its result.
            s.asks_at_last = s.asks;
            s.changed.notify_all();
            return;
        }
        // A stage passes unheld before arming, after the one hold has been used up, and when no
        // region is lent, since there is then no block memory it could be slow to give back.
        if (!s.armed || s.holds > 0 || vorlen::native::VaultBlockStorage::counters().lent_regions == 0)
            return;
        s.holding = true;
        // Asks made before the hold do not count. If the lane has asked 12 times so far and no
        // other stage runs, the wait ends at the 17th.
        s.asks_at_last = s.asks;
        // The first round may have looked before this stage's result was ready, the second
        // takes it and admits, a third begins after that admission: five asks at most.
        s.went_round = s.changed.wait_for(lock, std::chrono::seconds(60),
            [&] { return s.others_ran >= s.others && s.asks >= s.asks_at_last + 5; });
        // Read while this stage still has its region, so 1 stands for that region alone and 2
        // would show that the lane took the next block's storage early. Should the 60 seconds run
        // out, went_round is false and the run goes on instead of hanging.
        s.lent_while_held = vorlen::native::VaultBlockStorage::counters().lent_regions;
        s.holding = false;
        ++s.holds;
    }

    std::shared_ptr<State> state_;
};

TEST_F(VaultDownloadRunTest, TheNextBlockWaitsWhileAWrittenBlocksStorageIsStillHeld)
{
    // The pool thread that wrote block 0 is held after its receipt is ready and before it lets
    // go of the block: the lane records the block, but the next block's storage is not taken
    // until the first one's is back.
    resources = std::make_shared<TransferResources>(
        TransferResourceLimits {1, 70}, [] { return vf::test_support::host_memory(); });
    const QByteArray content = content_of(2 * kBlock + 5, 31);
    const SeedFile file = upload(QStringLiteral("held.bin"), content);
    auto request = request_for(file, dir.filePath(QStringLiteral("held.bin")), QStringLiteral("held"));
    request.parallelism = {1, 1, 0, 268435456};
    // No other stage is needed during this hold: the block is already written, and what the test
    // watches is the lane recording it and going round.
    ReleaseHold hold(0);
    request.background_priority_ready = hold.gate();
    VaultTransferWorker worker(request);
    // Block 0 is synced inside its write stage, so with one CPU worker the next stage to return is
    // that same write stage, which is the one to hold. Arming from the start would catch an
    // earlier stage instead.
    VaultTransferWorkerTesting::watch_download_block_syncs(worker, [&hold](int index) {
        if (index == 0)
            hold.arm();
    });
    ASSERT_TRUE(vf::test_support::block_storage_idle());
    const DownloadRun result = run(worker);
    ASSERT_NO_FATAL_FAILURE(expect_whole_within_one_block_of_storage(result, request.output_path, content));
    // Without this check, a run in which nothing was held would look like a lane that waited as it
    // should.
    ASSERT_EQ(hold.holds(), 1);
    EXPECT_TRUE(hold.went_round());
    // The one region is the written block's own. went_round shows that the lane had the chance to
    // take another and did not.
    EXPECT_EQ(hold.lent_while_held(), 1u);
}

TEST_F(VaultDownloadRunTest, TheNextVerifiedBlockWaitsWhileAReadBlocksStorageIsStillHeld)
{
    // The finished file is read back block by block to prove it: the pool thread that read
    // block 0 is held before it lets go, while the block is verified and the lane goes round;
    // the next block's storage is not taken until the first one's is back.
    resources = std::make_shared<TransferResources>(
        TransferResourceLimits {1, 70}, [] { return vf::test_support::host_memory(); });
    // Two full blocks are enough here: the first is held after it is read back, and the second is
    // the one that must wait.
    const QByteArray content = content_of(2 * kBlock, 37);
    const SeedFile file = upload(QStringLiteral("proved.bin"), content);
    auto request = request_for(file, dir.filePath(QStringLiteral("proved.bin")), QStringLiteral("proved"));
    request.parallelism = {1, 1, 0, 268435456};
    // The stage that verifies block 0 has to run during the hold. Asks count only from then on,
    // since the lane has no reason to go on to block 1 before that result is in.
    ReleaseHold hold(1);
    request.background_priority_ready = hold.gate();
    VaultTransferWorker worker(request);
    // Every block stage has ended before the run says it is finalizing.
    QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker,
        [&hold](const VaultTransferSnapshot &s) {
            // Arming any earlier would catch a stage that fetches or writes a block, not one that
            // reads the finished file back.
            if (s.state == VaultTransferState::finalizing)
                hold.arm();
        },
        Qt::DirectConnection);
    ASSERT_TRUE(vf::test_support::block_storage_idle());
    const DownloadRun result = run(worker);
    ASSERT_NO_FATAL_FAILURE(expect_whole_within_one_block_of_storage(result, request.output_path, content));
    ASSERT_EQ(hold.holds(), 1);
    EXPECT_TRUE(hold.went_round());
    EXPECT_EQ(hold.lent_while_held(), 1u);
}

TEST_F(VaultDownloadRunTest, AFolderOutputGetsASafeNameAndTheSecondRunFindsItPromoted)
{
    const QByteArray content = content_of(5000, 4);
    const SeedFile file = upload(QStringLiteral("report.pdf"), content);
    const QString folder = dir.filePath(QStringLiteral("inbox"));
    ASSERT_TRUE(QDir().mkpath(folder));
    auto request = request_for(file, folder);
    // The name tries to leave the folder and contains characters some file systems refuse. The
    // result bad_na_me_ shows what happens: the part up to the backslash is dropped, the colon,
    // bar and question mark each become an underscore, and the trailing dot and space go.
    request.file_name = QStringLiteral("..\\bad:na|me?. ");
    const DownloadRun first = run(request);
    ASSERT_EQ(first.end.state, VaultTransferState::completed) << first.end.safe_error_message.toStdString();
    const QString output = QDir(folder).filePath(QStringLiteral("bad_na_me_"));
    EXPECT_EQ(first.end.local_path, output);
    EXPECT_EQ(sha256_of_file(output), vf::test_support::sha256_of(content));
    EXPECT_EQ(gets(file.object_id), 1);

    // The same transfer again: the layout is proved, no block is fetched, nothing is written.
    const auto before = QFileInfo(output).lastModified();
    // The first run's checkpoint is still there, so this run recognises the file at the chosen
    // name as its own instead of replacing it or making a second one beside it.
    const DownloadRun second = run(request);
    ASSERT_EQ(second.end.state, VaultTransferState::completed) << second.end.safe_error_message.toStdString();
    EXPECT_EQ(gets(file.object_id), 1);
    EXPECT_EQ(QFileInfo(output).lastModified(), before);
    // Hidden files are counted too, so a partial left beside the output would make this 2.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(VaultDownloadRunTest, APausedDownloadResumesWithoutFetchingItsRecordedBlocksAgain)
{
    const QByteArray content = content_of(2 * kBlock + 77, 8);
    const SeedFile file = upload(QStringLiteral("three.bin"), content);
    auto request = request_for(file, dir.filePath(QStringLiteral("three.bin")));
    // The callback has to be in the request before the worker is built from it, so it reaches the
    // worker through this pointer, which is set once the worker exists. Nothing calls back before
    // start(), so it is not used while null.
    VaultTransferWorker *self = nullptr;
    const auto record = request.checkpoint_block;
    request.checkpoint_block = [&](std::int32_t index, const QString &identity, std::int64_t size,
                                   std::int32_t count, const QByteArray &tag, QString *error) {
        // The block is recorded before the pause is asked for, and the callback's result is passed
        // on unchanged, so the worker sees an ordinary successful record and then stops.
        const bool ok = record(index, identity, size, count, tag, error);
        self->pause();
        return ok;
    };
    VaultTransferWorker worker(request);
    self = &worker;
    const DownloadRun first = run(worker);
    ASSERT_EQ(first.end.state, VaultTransferState::paused) << first.end.safe_error_message.toStdString();
    EXPECT_EQ(first.end.chunks_done, 1);
    const auto kept = checkpoint();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->completed_block_count, 1);
    EXPECT_EQ(kept->commit_phase, 0);
    ASSERT_EQ(kept->segments.size(), 1u);
    // Bit i of the bitmap's first byte stands for block i. One bit is set here, so the values 1, 2
    // and 4 mean block 0, 1 and 2. Which of them it is depends on the write that finished first.
    const auto first_bits = static_cast<unsigned char>(kept->segments[0].completed_bits.at(0));
    const int recorded = first_bits == 1 ? 0 : first_bits == 2 ? 1 : 2;
    const QString partial = vault_partial_download_path(request.output_path, request.transfer_id);
    ASSERT_TRUE(QFileInfo::exists(partial));
    // The partial already has its full length with one block of three recorded. Its size therefore
    // says nothing about progress; the checkpoint's bits do.
    EXPECT_EQ(QFileInfo(partial).size(), content.size());
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(partial).constData(), &status), 0);
    // The partial holds decrypted bytes, so only its owner may read it, even before the download
    // is complete.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(QFileInfo::exists(request.output_path));

    // A new request, without the pausing callback. The same transfer id and output path lead it to
    // the kept checkpoint and partial.
    const DownloadRun second = run(request_for(file, request.output_path));
    ASSERT_EQ(second.end.state, VaultTransferState::completed) << second.end.safe_error_message.toStdString();
    EXPECT_EQ(sha256_of_file(request.output_path), vf::test_support::sha256_of(content));
    // The recorded block is never fetched again; one fetched but unwritten may be.
    for (int block = 0; block < 3; ++block) {
        if (block == recorded)
            EXPECT_EQ(gets(file.object_id, block), 1);
        else
            EXPECT_LE(gets(file.object_id, block), 2);
    }
    EXPECT_FALSE(QFileInfo::exists(partial));
}

TEST_F(VaultDownloadRunTest, EachBlockIsCheckpointedOnceAndOnlyAfterItsWriteWasSynced)
{
    const QByteArray content = content_of(2 * kBlock + 5, 13);
    const SeedFile file = upload(QStringLiteral("synced.bin"), content);
    auto request = request_for(file, dir.filePath(QStringLiteral("synced.bin")));
    // The sync watch is called from a write stage on a pool thread while the checkpoint callback
    // runs on the lane, so the lists need the lock.
    std::mutex lock;
    std::vector<int> synced;
    std::vector<int> checkpointed;
    std::vector<int> unsynced_when_checkpointed;
    const auto record = request.checkpoint_block;
    request.checkpoint_block = [&](std::int32_t index, const QString &identity, std::int64_t size,
                                   std::int32_t count, const QByteArray &tag, QString *error) {
        {
            const std::lock_guard guard(lock);
            // If a block were recorded before its sync, a crash could lose its bytes and keep the
            // record, and a resume would take missing bytes as written. The index is noted instead
            // of asserted on the spot, so the run goes on and its end can be checked too.
            if (std::find(synced.begin(), synced.end(), index) == synced.end())
                unsynced_when_checkpointed.push_back(index);
            checkpointed.push_back(index);
        }
        return record(index, identity, size, count, tag, error);
    };
    VaultTransferWorker worker(request);
    VaultTransferWorkerTesting::watch_download_block_syncs(worker, [&](int index) {
        const std::lock_guard guard(lock);
        synced.push_back(index);
    });
    const DownloadRun result = run(worker);
    EXPECT_TRUE(unsynced_when_checkpointed.empty());
    ASSERT_EQ(result.end.state, VaultTransferState::completed) << result.end.safe_error_message.toStdString();
    EXPECT_EQ(sha256_of_file(request.output_path), vf::test_support::sha256_of(content));
    // Blocks may finish in any order, so a copy is sorted first. Equality with 0, 1, 2 then rules
    // out both a missing checkpoint and a repeated one.
    std::vector<int> each = checkpointed;
    std::sort(each.begin(), each.end());
    EXPECT_EQ(each, (std::vector<int> {0, 1, 2}));
    // One sync per block: a block is never written twice.
    EXPECT_EQ(synced.size(), 3u);
}

TEST_F(VaultDownloadRunTest, APriorityGateClosingMidDownloadKeepsEveryFetchedBlock)
{
    // A window request closes the gate for a while: blocks already fetched are kept and
    // written once it opens again, so no block crosses the network twice.
    const QByteArray content = content_of(3 * kBlock + 9, 21);
    const SeedFile file = upload(QStringLiteral("gated.bin"), content);
    auto request = request_for(file, dir.filePath(QStringLiteral("gated.bin")));
    // The closure is measured in answers and not in time, so it does not depend on how fast the
    // machine is.
    constexpr int kClosedAnswers = 200;
    std::atomic_int closed_left {0};
    std::atomic_int closed_answers {0};
    std::atomic_bool closed_once {false};
    // Each ask during the closure uses up one of the 200 answers; the first ask after them finds
    // the gate open again.
    request.background_priority_ready = [&] {
        if (closed_left.load() > 0) {
            closed_left.fetch_sub(1);
            closed_answers.fetch_add(1);
            return false;
        }
        return true;
    };
    const auto record = request.checkpoint_block;
    request.checkpoint_block = [&](std::int32_t index, const QString &identity, std::int64_t size,
                                   std::int32_t count, const QByteArray &tag, QString *error) {
        // exchange() returns the old value, so only the first recorded block closes the gate and
        // the later ones leave it alone. Other blocks may be fetched or on their way at that
        // moment, and those are the ones that must be kept.
        if (!closed_once.exchange(true))
            closed_left.store(kClosedAnswers);
        return record(index, identity, size, count, tag, error);
    };
    const DownloadRun result = run(request);
    ASSERT_EQ(result.end.state, VaultTransferState::completed) << result.end.safe_error_message.toStdString();
    // All 200 answers were used, so the run went on asking until the gate opened instead of ending
    // at the first refusal.
    EXPECT_EQ(closed_answers.load(), kClosedAnswers);
    EXPECT_EQ(sha256_of_file(request.output_path), vf::test_support::sha256_of(content));
    // 3 * kBlock + 9 bytes make four blocks. A count of 2 for one of them would mean that a
    // fetched block was dropped during the closure and had to be asked for again.
    for (int block = 0; block < 4; ++block)
        EXPECT_EQ(gets(file.object_id, block), 1) << "block " << block;
}

TEST_F(VaultDownloadRunTest, AStopArrivingWhileABlockSyncsStillRecordsThatBlock)
{
    const struct
    {
        const char *what;
        bool cancel;
    } cases[] = {{"pause", false}, {"cancel", true}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray content = content_of(2 * kBlock + 3, 20 + n);
        const QString id = QStringLiteral("held-%1").arg(n);
        const SeedFile file = upload(QStringLiteral("held-%1.bin").arg(n), content);
        auto request = request_for(file, dir.filePath(QStringLiteral("held-%1.bin").arg(n++)), id);
        int recorded = -1;
        const auto record = request.checkpoint_block;
        request.checkpoint_block = [&](std::int32_t index, const QString &identity,
                                       std::int64_t size, std::int32_t count, const QByteArray &tag,
                                       QString *error) {
            // Keeps the first index only, so that a wrongly recorded second block could not hide
            // which one came first.
            if (recorded < 0)
                recorded = index;
            return record(index, identity, size, count, tag, error);
        };
        VaultTransferWorker worker(request);
        int stops = 0;
        // The stop lands inside the first write stage, after its sync and before its receipt.
        VaultTransferWorkerTesting::watch_download_block_syncs(worker, [&](int) {
            // The first sync asks for the stop. The counter still goes up at later ones, so the
            // test can see whether another block was written after it.
            if (stops++ == 0)
                c.cancel ? worker.cancel() : worker.pause();
        });
        const DownloadRun result = run(worker);
        ASSERT_EQ(result.end.state, c.cancel ? VaultTransferState::cancelled : VaultTransferState::paused)
            << result.end.safe_error_message.toStdString();
        ASSERT_GE(recorded, 0); // the started write was finished and recorded before stopping
        // One sync in the whole run: once the stop is in, no further block is written. The
        // recorded block is therefore the one that was syncing when the stop arrived.
        EXPECT_EQ(stops, 1);
        // A cancel also undoes the block that was just recorded. The checkpoint is cleared and the
        // partial removed, so this case has nothing to resume and ends here.
        if (c.cancel) {
            EXPECT_FALSE(checkpoint(id));
            EXPECT_FALSE(QFileInfo::exists(vault_partial_download_path(request.output_path, id)));
            continue;
        }
        const auto kept = checkpoint(id);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->completed_block_count, 1);
        const DownloadRun second = run(request_for(file, request.output_path, id));
        ASSERT_EQ(second.end.state, VaultTransferState::completed) << second.end.safe_error_message.toStdString();
        EXPECT_EQ(sha256_of_file(request.output_path), vf::test_support::sha256_of(content));
        // One GET over both runs shows that the recorded block was taken from the partial the
        // second time.
        EXPECT_EQ(gets(file.object_id, recorded), 1);
    }
}

TEST_F(VaultDownloadRunTest, APartialChangedBetweenRunsIsThrownAwayAndFetchedAgainInTheSameRun)
{
    const QByteArray content = content_of(kBlock + 9, 5);
    const SeedFile file = upload(QStringLiteral("two.bin"), content);
    auto request = request_for(file, dir.filePath(QStringLiteral("two.bin")));
    VaultTransferWorker *self = nullptr;
    const auto record = request.checkpoint_block;
    request.checkpoint_block = [&](std::int32_t index, const QString &identity, std::int64_t size,
                                   std::int32_t count, const QByteArray &tag, QString *error) {
        // The pause is asked for before the block is recorded here, which changes nothing for the
        // record: the callback still runs to its end and the worker stops after it.
        self->pause();
        return record(index, identity, size, count, tag, error);
    };
    VaultTransferWorker worker(request);
    self = &worker;
    ASSERT_EQ(run(worker).end.state, VaultTransferState::paused);
    const QString partial = vault_partial_download_path(request.output_path, request.transfer_id);
    // Blocks are written as they are decrypted: flip a byte of the one that was recorded.
    const auto paused = checkpoint();
    ASSERT_TRUE(paused);
    ASSERT_EQ(paused->segments.size(), 1u);
    // The file has two blocks and one is recorded, so if bit 0 is not set it must be block 1.
    const int recorded = (paused->segments[0].completed_bits.at(0) & 1) ? 0 : 1;
    // Byte 5 of the recorded block, which exists in either one: block 0 is full and block 1 holds
    // 9 bytes. For block 1 the position in the file is 33554437.
    const qint64 at = recorded * kBlock + 5;
    {
        // The inner scope closes the file, which flushes the changed byte before the next run
        // opens the partial.
        QFile file_on_disk(partial);
        ASSERT_TRUE(file_on_disk.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file_on_disk.seek(at));
        char byte = 0;
        ASSERT_TRUE(file_on_disk.getChar(&byte));
        ASSERT_TRUE(file_on_disk.seek(at));
        ASSERT_TRUE(file_on_disk.putChar(static_cast<char>(byte ^ 0x20)));
    }
    // The store vouches for the file as it is now, so only the verification pass can notice.
    auto resumed = request_for(file, request.output_path);
    const auto begin = resumed.begin_checkpoint;
    int begun = 0;
    resumed.begin_checkpoint = [&](const DesktopVaultDownloadResumeCheckpoint &c, bool *reused,
                                   QString *error) {
        auto got = begin(c, reused, error);
        // Only the first begin is given the changed file's identity. The second belongs to the
        // partial made after the old one was thrown away and keeps what the store returned, so the
        // new attempt is an ordinary one.
        if (got && ++begun == 1)
            got->partial_identity_json = *vault_download_file_identity(partial);
        return got;
    };
    const DownloadRun second = run(resumed);
    ASSERT_EQ(second.end.state, VaultTransferState::completed) << second.end.safe_error_message.toStdString();
    EXPECT_EQ(sha256_of_file(request.output_path), vf::test_support::sha256_of(content));
    // Once in each run: the damaged block had to cross the network again even though the
    // checkpoint had it as done.
    EXPECT_EQ(gets(file.object_id, recorded), 2);
    EXPECT_EQ(begun, 2); // the restart began a checkpoint of its own
}

TEST_F(VaultDownloadRunTest, ACancelRemovesThePartialFileAndTheCheckpoint)
{
    const QByteArray content = content_of(kBlock + 1, 6);
    const SeedFile file = upload(QStringLiteral("gone.bin"), content);
    auto request = request_for(file, dir.filePath(QStringLiteral("gone.bin")));
    VaultTransferWorker *self = nullptr;
    const auto record = request.checkpoint_block;
    request.checkpoint_block = [&](std::int32_t index, const QString &identity, std::int64_t size,
                                   std::int32_t count, const QByteArray &tag, QString *error) {
        // The cancel is in before the record is written, so by the time the worker stops there is
        // both a partial and a checkpoint with a block in it, and the worker has to clear the two
        // on its way out.
        self->cancel();
        return record(index, identity, size, count, tag, error);
    };
    VaultTransferWorker worker(request);
    self = &worker;
    const DownloadRun result = run(worker);
    EXPECT_EQ(result.end.state, VaultTransferState::cancelled);
    EXPECT_FALSE(checkpoint());
    EXPECT_TRUE(hidden_files().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(request.output_path));
}

TEST_F(VaultDownloadRunTest, AResumeCancelledBeforeItReopensTheKeptPartialStillRemovesIt)
{
    const struct
    {
        const char *when;
        bool during_layout; // else once the kept checkpoint is found, while its partial is proved
    } cases[] = {{"while the layout is proved", true}, {"while the kept partial is proved", false}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.when);
        const QByteArray content = content_of(kBlock + 9, 12 + n);
        const SeedFile file = upload(QStringLiteral("kept-%1.bin").arg(n), content);
        const QString id = QStringLiteral("kept-%1").arg(n++);
        // n has been raised by now, so the file uploaded as kept-0.bin is saved as kept-1.bin. The
        // resumed request takes its path from this one and so still matches.
        auto request = request_for(file, dir.filePath(QStringLiteral("kept-%1.bin").arg(n)), id);
        VaultTransferWorker *self = nullptr;
        const auto record = request.checkpoint_block;
        request.checkpoint_block = [&](std::int32_t index, const QString &identity, std::int64_t size,
                                       std::int32_t count, const QByteArray &tag, QString *error) {
            const bool ok = record(index, identity, size, count, tag, error);
            self->pause();
            return ok;
        };
        {
            // The scope ends the paused worker before self is pointed at the resuming one; the two
            // never exist together.
            VaultTransferWorker worker(request);
            self = &worker;
            ASSERT_EQ(run(worker).end.state, VaultTransferState::paused);
        }
        const QString partial = vault_partial_download_path(request.output_path, id);
        ASSERT_TRUE(QFileInfo::exists(partial));
        ASSERT_TRUE(checkpoint(id));

        auto resumed = request_for(file, request.output_path, id);
        const auto begin = resumed.begin_checkpoint;
        resumed.begin_checkpoint = [&](const DesktopVaultDownloadResumeCheckpoint &kept, bool *reused,
                                       QString *error) {
            // The kept checkpoint is looked up first and the cancel follows at once, so the worker
            // has been told of the partial but has not yet reopened it.
            auto begun = begin(kept, reused, error);
            self->cancel();
            return begun;
        };
        VaultTransferWorker worker(resumed);
        self = &worker;
        if (c.during_layout) {
            QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker,
                [&](const VaultTransferSnapshot &s) {
                    // The preparing state is published at the start of a run, before a page is
                    // requested, so a cancel from this handler is the earliest one a snapshot can
                    // trigger. The page count below confirms it.
                    if (s.state == VaultTransferState::preparing)
                        self->cancel();
                },
                Qt::DirectConnection);
        }
        const int pages = prepares();
        const DownloadRun second = run(worker);
        EXPECT_EQ(second.end.state, VaultTransferState::cancelled);
        if (c.during_layout) {
            EXPECT_EQ(prepares(), pages); // stopped before the first page was asked for
        }
        // Both go although this worker wrote none of the partial itself: a cancel answers for what
        // the earlier run of the same transfer left behind.
        EXPECT_FALSE(checkpoint(id));
        EXPECT_FALSE(QFileInfo::exists(partial));
        EXPECT_FALSE(QFileInfo::exists(request.output_path));
    }
    EXPECT_TRUE(hidden_files().isEmpty());
}

TEST_F(VaultDownloadRunTest, AStoredBlockWithOneFlippedBitFailsForGoodAndLeavesNothing)
{
    const SeedFile file = upload(QStringLiteral("bit.bin"), content_of(kBlock + 40, 2));
    // Block 1 is the short second block, 40 bytes and its tag. Block 0 is good and may be written
    // and recorded before the flip is met, so there can be a partial and a checkpoint that the
    // failure has to remove.
    ASSERT_TRUE(host.service().vault_tamper_with(vault.vault_id, QStringLiteral("block"),
        {{QStringLiteral("object_id"), file.object_id}, {QStringLiteral("block_index"), 1}}));
    const auto request = request_for(file, dir.filePath(QStringLiteral("bit.bin")));
    const DownloadRun result = run(request);
    ASSERT_EQ(result.end.state, VaultTransferState::failed);
    EXPECT_FALSE(result.end.safe_error_message.isEmpty());
    // A retry would fetch the same stored bytes and fail again, so the text must not count as a
    // passing error, and nothing is kept to resume from.
    EXPECT_FALSE(vault_transfer_error_is_retryable_transient(result.end.safe_error_message))
        << result.end.safe_error_message.toStdString();
    EXPECT_FALSE(checkpoint());
    EXPECT_TRUE(hidden_files().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(request.output_path));
}

TEST_F(VaultDownloadRunTest, BlockFaultsFailWithFixedTextsAndKeepThePartialOnlyWhenRetryable)
{
    // A chunked body one byte short, a stall, a 503 and a 429 keep the partial for a later run;
    // the other cases remove it. An empty error text means that the test accepts whatever text the
    // run ends with.
    const struct
    {
        const char *name;
        QJsonObject fault;
        QString error;
        bool kept;
        // The block the fault meets. The stall's short time-out holds for every request of its
        // run, so it meets the first block: only the small page request comes before it. Behind
        // the second, the first block's 32 MiB would have to come in under it too, and a busy
        // machine can take longer than that.
        int block = 1;
    } cases[] = {
        {"404 with a body naming a path",
            {{QStringLiteral("status"), 404},
                {QStringLiteral("body"), QStringLiteral(R"({"error":"not_found","message":"<b>/srv/blocks/secret-path</b>"})")}},
            QStringLiteral("GET failed 404."), false},
        {"Content-Length doubled", {{QStringLiteral("content_length_form"), QStringLiteral("doubled")}},
            QStringLiteral("Vault block response Content-Length was invalid."), false},
        {"Content-Length in hex", {{QStringLiteral("content_length_form"), QStringLiteral("hex")}},
            QStringLiteral("Vault block response Content-Length was invalid."), false},
        {"Content-Length -1", {{QStringLiteral("content_length_form"), QStringLiteral("negative")}},
            QStringLiteral("Vault block response Content-Length was invalid."), false},
        {"chunked, one byte more",
            {{QStringLiteral("content_length_form"), QStringLiteral("missing")}, {QStringLiteral("content_length_delta"), 1}},
            QStringLiteral("Vault block response exceeded the expected block size."), false},
        {"chunked, one byte less",
            {{QStringLiteral("content_length_form"), QStringLiteral("missing")}, {QStringLiteral("content_length_delta"), -1}},
            QStringLiteral("Vault block response did not match the expected block size."), true},
        {"headers, then silence", {{QStringLiteral("stall_ms"), 20000}},
            QStringLiteral("Network timeout after 700 ms."), true, 0},
        {"503", {{QStringLiteral("status"), 503}}, QStringLiteral("GET failed 503."), true},
        {"429", {{QStringLiteral("status"), 429}}, QStringLiteral("GET failed 429."), true},
        {"cut short under its Content-Length", {{QStringLiteral("truncate"), 16}},
            QStringLiteral("Connection closed"), false},
        {"Content-Length off by one", {{QStringLiteral("content_length_delta"), 1}},
            QStringLiteral("Vault block response Content-Length did not match the expected block size."), false},
        {"a stored byte changed in flight", {{QStringLiteral("corrupt"), true}}, QString(), false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SeedFile file = upload(QStringLiteral("fault-%1.bin").arg(n), content_of(kBlock + 1, n));
        const QString id = QStringLiteral("fault-%1").arg(++n);
        ASSERT_TRUE(get_fault(file, c.block, c.fault));
        auto request = request_for(file, dir.filePath(QStringLiteral("fault-%1.bin").arg(n)), id);
        // Only the stall waits for the time-out; the others get one a busy machine cannot reach
        // on the blocks before the fault, so each ends with its own text.
        request.client_config.timeout_ms = c.fault.contains(QStringLiteral("stall_ms")) ? 700 : 60000;
        const DownloadRun result = run(request);
        // The service's words and paths stay out of everything the run publishes.
        for (const auto &change : result.changes) {
            // Searches the JSON form of each snapshot and not just the final error text, so the
            // service's words are found in whichever published field they turn up.
            const QString published = QString::fromUtf8(
                QJsonDocument(vault_transfer_snapshot_to_json(change)).toJson());
            EXPECT_FALSE(published.contains(QStringLiteral("secret-path")));
            EXPECT_FALSE(published.contains(QStringLiteral("<b>")));
        }
        ASSERT_EQ(result.end.state, VaultTransferState::failed);
        if (!c.error.isEmpty()) {
            EXPECT_EQ(result.end.safe_error_message, c.error);
        }
        const QString partial = vault_partial_download_path(request.output_path, id);
        // Partial and checkpoint are kept or dropped together, since a resume needs both: the
        // bytes and the record of which blocks are in them.
        EXPECT_EQ(QFileInfo::exists(partial), c.kept);
        EXPECT_EQ(checkpoint(id).has_value(), c.kept);
        EXPECT_FALSE(QFileInfo::exists(request.output_path));
        if (c.kept) {
            // The next run picks up where the failed one stopped, with the long time-out: the
            // fault is spent, and a busy machine must not end it on a slow block.
            auto resumed = request;
            resumed.client_config.timeout_ms = 60000;
            const DownloadRun again = run(resumed);
            ASSERT_EQ(again.end.state, VaultTransferState::completed)
                << again.end.safe_error_message.toStdString();
            // Block 0 may have met the fault itself, or been fetched and not yet recorded when
            // block 1 failed. In both cases the second run fetches it at most once more.
            EXPECT_LE(gets(file.object_id, 0), 2);
            EXPECT_FALSE(QFileInfo::exists(partial));
            // n was raised after the upload, so n - 1 is the seed the file was made with.
            EXPECT_EQ(sha256_of_file(request.output_path),
                vf::test_support::sha256_of(content_of(kBlock + 1, n - 1)));
        }
    }
}

TEST_F(VaultDownloadRunTest, AFileAppearingAtABoundOutputIsNeverReplaced)
{
    const QByteArray content = content_of(300, 1);
    const SeedFile file = upload(QStringLiteral("bound.bin"), content);
    const QString root = dir.filePath(QStringLiteral("sync-root"));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/docs")));
    auto request = request_for(file, root + QStringLiteral("/docs/bound.bin"));
    request.destination_root = root;
    request.require_output_path_absent = true;
    const auto mark = request.ready_to_commit;
    // Runs after the partial is complete and before it takes the output's name. The other
    // program's file thus turns up too late for a check made at the start of the run, and only the
    // commit itself can notice it.
    request.ready_to_commit = [&](const QString &identity, std::int64_t size, QString *error) {
        QFile other(request.output_path);
        EXPECT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("theirs");
        return mark(identity, size, error);
    };
    const DownloadRun result = run(request);
    ASSERT_EQ(result.end.state, VaultTransferState::failed);
    EXPECT_EQ(result.end.safe_error_message,
        QStringLiteral("The Vault download target was recreated before the Vault file could be saved."));
    EXPECT_EQ(result.end.failure_reason, VaultTransferFailureReason::download_output_changed);
    // The run is not offered for resume, although the partial is still there below: its bytes are
    // complete, and only the name was taken.
    EXPECT_FALSE(result.end.resume_eligible);
    QFile theirs(request.output_path);
    ASSERT_TRUE(theirs.open(QIODevice::ReadOnly));
    EXPECT_EQ(theirs.readAll(), QByteArray("theirs"));
    EXPECT_TRUE(QFileInfo::exists(vault_partial_download_path(request.output_path, request.transfer_id)));

    // Without the file in the way the bound promotion succeeds.
    auto clean = request_for(file, root + QStringLiteral("/docs/fresh.bin"), QStringLiteral("d-2"));
    clean.destination_root = root;
    // Here policy 1 alone asks for a commit that does not replace; require_output_path_absent is
    // left as it was.
    clean.output_commit_policy = 1;
    const DownloadRun done = run(clean);
    ASSERT_EQ(done.end.state, VaultTransferState::completed) << done.end.safe_error_message.toStdString();
    EXPECT_EQ(sha256_of_file(clean.output_path), vf::test_support::sha256_of(content));
}

TEST_F(VaultDownloadRunTest, UnsafeOutputsAreRefusedBeforeAnyRequest)
{
    const SeedFile file = upload(QStringLiteral("safe.bin"), content_of(10, 1));
    const QString root = dir.filePath(QStringLiteral("root"));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/.VorlenFile-Sync")));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/real")));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/folder-at-output")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/real"), root + QStringLiteral("/linked")));
    // A link to nothing. QFile::exists follows links and would report this name as free, so the
    // check has to look at the link itself.
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/nowhere"), root + QStringLiteral("/real/dangling")));
    const QString linked_root = dir.filePath(QStringLiteral("root-link"));
    ASSERT_TRUE(QFile::link(root, linked_root));
    const struct
    {
        const char *name;
        QString root;
        QString output;
        QString batch;
        QString error;
    } cases[] = {
        {"the control folder of a sync batch", root, root + QStringLiteral("/.VorlenFile-Sync/x.bin"),
            QStringLiteral("vault-sync:1"), QStringLiteral("Vault refused an unsafe local download path.")},
        {"a link in the chain", root, root + QStringLiteral("/linked/x.bin"), QString(),
            QStringLiteral("A linked or non-folder item blocks the Vault download path.")},
        {"a missing folder", root, root + QStringLiteral("/missing/x.bin"), QString(),
            QStringLiteral("A linked or non-folder item blocks the Vault download path.")},
        {"the root a link", linked_root, linked_root + QStringLiteral("/real/x.bin"), QString(),
            QStringLiteral("Vault download destination folder is not a safe directory.")},
        {"outside the root", root, dir.filePath(QStringLiteral("x.bin")), QString(),
            QStringLiteral("Vault refused an unsafe local download path.")},
        {"a dangling link at the output", root, root + QStringLiteral("/real/dangling"), QString(),
            QStringLiteral("A linked or non-file item blocks the Vault download path.")},
    };
    // These refusals come from looking at local folders alone, so the count of page requests must
    // not move and no block may be fetched.
    const int before = prepares();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto request = request_for(file, c.output);
        request.destination_root = c.root;
        request.batch_id = c.batch;
        const DownloadRun result = run(request);
        EXPECT_EQ(result.end.state, VaultTransferState::failed);
        EXPECT_EQ(result.end.safe_error_message, c.error);
    }
    EXPECT_EQ(prepares(), before);
    EXPECT_EQ(gets(file.object_id), 0);

    // A pipe at the partial name is not ours to remove, and asking about it does not hang.
    const QString output = dir.filePath(QStringLiteral("piped.bin"));
    const QString partial = vault_partial_download_path(output, QStringLiteral("d-1"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(partial).constData(), 0600), 0);
    // Opening a pipe for reading normally waits until somebody opens it for writing, so the
    // identity has to be refused without such an open. The empty result also keeps a pipe from
    // being taken for a partial of an earlier run.
    EXPECT_FALSE(vault_download_file_identity(partial));
    const DownloadRun piped = run(request_for(file, output));
    EXPECT_EQ(piped.end.safe_error_message,
        QStringLiteral("Could not replace an invalid Vault partial output file."));
    EXPECT_EQ(gets(file.object_id), 0);
    // Without a destination folder to check, a missing folder fails where the file is made.
    const DownloadRun nowhere = run(request_for(file, dir.filePath(QStringLiteral("nowhere/x.bin")), QStringLiteral("d-9")));
    EXPECT_EQ(nowhere.end.safe_error_message, QStringLiteral("Could not create the output file."));
    EXPECT_EQ(gets(file.object_id), 0);
}

TEST_F(VaultDownloadRunTest, ARootReachedThroughALinkedFolderAboveItReceivesItsFiles)
{
    // The folders above the root are the user's choice, links or not; every record keeps the
    // path as the user gave it.
    const QString root = root_below_a_link(QStringLiteral("home"));
    // The same folder by its real path. Files are looked up here to show where they landed, while
    // requests and checkpoints use the path through the link.
    const QString real = dir.filePath(QStringLiteral("disk/home/sync/docs"));
    const struct
    {
        const char *name;
        QString batch;
        int policy;
        bool require_absent;
    } cases[] = {
        { "a new Vault Sync file", QStringLiteral("vault-sync:linked"), 1, false },
        { "a Vault Sync file whose local version was moved aside",
            QStringLiteral("vault-sync:linked"), 1, true },
        { "a folder download's file", QStringLiteral("vault-download:linked"), 1, true },
        { "the replacing commit", QString(), 0, false },
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Size and seed both change with the case, so a file left by another case could not pass
        // the digest check.
        const QByteArray content = content_of(4000 + n, 40 + n);
        const SeedFile file = upload(QStringLiteral("linked-%1.bin").arg(n), content);
        const QString id = QStringLiteral("linked-%1").arg(n++);
        const QString output = root + QStringLiteral("/docs/") + file.name;
        auto request = bound_request_for(file, root, output, id);
        request.batch_id = c.batch;
        request.output_commit_policy = c.policy;
        request.require_output_path_absent = c.require_absent;
        const DownloadRun result = run(request);
        ASSERT_EQ(result.end.state, VaultTransferState::completed)
            << result.end.safe_error_message.toStdString();
        EXPECT_EQ(result.end.local_path, output);
        const QString landed = real + QLatin1Char('/') + file.name;
        EXPECT_EQ(sha256_of_file(landed), vf::test_support::sha256_of(content));
        EXPECT_EQ(mode_of(landed), 0600);
        const auto kept = checkpoint(id);
        ASSERT_TRUE(kept);
        // Resolved paths in the record would no longer equal the ones a later request for the same
        // folder is built with.
        EXPECT_EQ(kept->destination_root, root);
        EXPECT_EQ(kept->output_path, output);
        EXPECT_EQ(kept->partial_path, vault_partial_download_path(output, id));
    }
    // The names come out sorted as built, as files_below returns them. Equality also shows that no
    // partial is left beside the four files.
    QStringList landed;
    for (int i = 0; i < n; ++i)
        landed.append(QStringLiteral("linked-%1.bin").arg(i));
    EXPECT_EQ(files_below(real), landed);
}

// A file saved where the user chose: the folder it goes into counts as given, a link itself or
// below one, and only the file's own name refuses a link.
TEST_F(VaultDownloadRunTest, AFileSavedIntoALinkedFolderLandsInTheFolderItNames)
{
    const QString real = dir.filePath(QStringLiteral("disk/saved"));
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/sub")));
    ASSERT_TRUE(QFile::link(real, dir.filePath(QStringLiteral("saved-link"))));
    ASSERT_TRUE(QFile::link(
        dir.filePath(QStringLiteral("disk")), dir.filePath(QStringLiteral("above-link"))));
    const struct
    {
        const char *name;
        QString folder;
        QString landed_in;
    } cases[] = {
        { "the folder itself a link", dir.filePath(QStringLiteral("saved-link")), real },
        { "a folder above it a link", dir.filePath(QStringLiteral("above-link/saved/sub")),
            real + QStringLiteral("/sub") },
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray content = content_of(3000 + n, 60 + n);
        const SeedFile file = upload(QStringLiteral("saved-%1.bin").arg(n), content);
        const QString id = QStringLiteral("saved-%1").arg(n++);
        const QString output = c.folder + QLatin1Char('/') + file.name;
        // No destination_root is set, so the run has no root below which it would refuse links,
        // and the folder is used as the user gave it.
        const DownloadRun result = run(request_for(file, output, id));
        ASSERT_EQ(result.end.state, VaultTransferState::completed)
            << result.end.safe_error_message.toStdString();
        EXPECT_EQ(result.end.local_path, output);
        const QString landed = c.landed_in + QLatin1Char('/') + file.name;
        EXPECT_EQ(sha256_of_file(landed), vf::test_support::sha256_of(content));
        EXPECT_EQ(mode_of(landed), 0600);
        const auto kept = checkpoint(id);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->output_path, output);
    }

    // The file's own name a link to a file elsewhere: the save replaces the link the user chose
    // to save over and never writes through it.
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere.txt"));
    QFile other(elsewhere);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("theirs");
    // Closed before the run, so that the bytes are in the file and a write through the link would
    // show as a change.
    other.close();
    const QByteArray content = content_of(2000, 70);
    const SeedFile file = upload(QStringLiteral("named-link.bin"), content);
    const QString output = dir.filePath(QStringLiteral("saved-link/named-link.bin"));
    ASSERT_TRUE(QFile::link(elsewhere, real + QStringLiteral("/named-link.bin")));
    const DownloadRun saved = run(request_for(file, output, QStringLiteral("named-link")));
    ASSERT_EQ(saved.end.state, VaultTransferState::completed)
        << saved.end.safe_error_message.toStdString();
    QFile check(elsewhere);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("theirs"));
    const QFileInfo landed(real + QStringLiteral("/named-link.bin"));
    // The name now belongs to a regular file of its own. This is what a rename onto a link does:
    // it replaces the link and leaves the link's target alone.
    EXPECT_FALSE(landed.isSymLink());
    EXPECT_EQ(sha256_of_file(landed.filePath()), vf::test_support::sha256_of(content));
}

TEST_F(VaultDownloadRunTest, ADownloadBelowALinkedFolderResumesFromItsPartialOrCancelsIt)
{
    const struct
    {
        const char *stop;
        bool cancel;
    } cases[] = { { "pause", false }, { "cancel", true } };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stop);
        const QString name = QStringLiteral("stop-%1").arg(n);
        const QString root = root_below_a_link(name);
        const QString real = dir.filePath(QStringLiteral("disk/%1/sync/docs").arg(name));
        // Two blocks, so that a stop after the first record leaves the second run something to
        // fetch and something to reuse.
        const QByteArray content = content_of(kBlock + 9, 50 + n++);
        const SeedFile file = upload(name + QStringLiteral(".bin"), content);
        const QString output = root + QStringLiteral("/docs/") + file.name;
        auto request = bound_request_for(file, root, output, name);
        VaultTransferWorker *self = nullptr;
        int recorded = -1;
        const auto record = request.checkpoint_block;
        request.checkpoint_block
            = [&](std::int32_t index, const QString &identity, std::int64_t size,
                  std::int32_t count, const QByteArray &tag, QString *error) {
                  const bool ok = record(index, identity, size, count, tag, error);
                  if (recorded < 0)
                      recorded = index;
                  c.cancel ? self->cancel() : self->pause();
                  return ok;
              };
        {
            VaultTransferWorker worker(request);
            self = &worker;
            const DownloadRun first = run(worker);
            ASSERT_EQ(first.end.state,
                c.cancel ? VaultTransferState::cancelled : VaultTransferState::paused)
                << first.end.safe_error_message.toStdString();
        }
        const QString partial = vault_partial_download_path(output, name);
        // The partial's path runs through the link. Its file name joined to the real folder names
        // the same file directly, so the checks on disk do not depend on the link.
        const QString partial_on_disk = real + QLatin1Char('/') + QFileInfo(partial).fileName();
        if (c.cancel) {
            // The partial this run made goes with the cancel, reached below the link as well.
            EXPECT_FALSE(checkpoint(name));
            // Nothing is left in the folder, hidden files included, so the cancel did not just
            // miss the partial because of the link.
            EXPECT_EQ(files_below(real), QStringList());
            continue;
        }
        const auto kept = checkpoint(name);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->partial_path, partial);
        EXPECT_EQ(mode_of(partial_on_disk), 0600);

        const DownloadRun second = run(bound_request_for(file, root, output, name));
        ASSERT_EQ(second.end.state, VaultTransferState::completed)
            << second.end.safe_error_message.toStdString();
        // One GET over both runs: the partial below the link was found again and its recorded
        // block used.
        EXPECT_EQ(gets(file.object_id, recorded), 1);
        EXPECT_EQ(sha256_of_file(real + QLatin1Char('/') + file.name),
            vf::test_support::sha256_of(content));
        EXPECT_EQ(mode_of(real + QLatin1Char('/') + file.name), 0600);
        EXPECT_EQ(files_below(real), QStringList { file.name });
    }
}

TEST_F(VaultDownloadRunTest, LinksBelowARootReachedThroughALinkAreStillRefused)
{
    // The moment at which a link is put in place: before the run starts, when the checkpoint
    // begins and the partial is not made yet, or when the finished partial is about to be
    // committed.
    enum class Swap { none, folder_before_partial, root_before_partial, folder_before_commit };
    const struct
    {
        const char *name;
        Swap swap;
        QString error;
    } cases[] = {
        { "the root itself a link", Swap::none,
            QStringLiteral("Vault download destination folder is not a safe directory.") },
        { "a folder made a link before the partial is made", Swap::folder_before_partial,
            QStringLiteral("Could not create the output file.") },
        { "the root made a link before the partial is made", Swap::root_before_partial,
            QStringLiteral("Could not create the output file.") },
        { "a folder made a link before the commit", Swap::folder_before_commit,
            QStringLiteral("A linked or non-folder item blocks the Vault download path.") },
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("swap-%1").arg(n);
        QString root = root_below_a_link(name);
        const QString moved = dir.filePath(QStringLiteral("elsewhere-%1").arg(n++));
        // The docs folder can be reached through the linked root as well, so the refusal cannot
        // come from a missing folder, only from the root being a link.
        if (c.swap == Swap::none) {
            // A link beside the real root, reached through the linked folder above both.
            const QString linked_root = root + QStringLiteral("-link");
            ASSERT_TRUE(QFile::link(root, linked_root));
            root = linked_root;
        }
        const SeedFile file = upload(name + QStringLiteral(".bin"), content_of(3000, n));
        const QString output = root + QStringLiteral("/docs/") + file.name;
        auto request = bound_request_for(file, root, output, name);
        // Another program puts a link where a folder was, to the folder it moved away.
        const QString swapped
            = c.swap == Swap::root_before_partial ? root : root + QStringLiteral("/docs");
        // After the swap the old path still leads to the same folder, now through a link. An
        // ordinary open would succeed, so the worker has to notice the link itself and not wait
        // for a missing folder.
        const auto swap = [&] {
            EXPECT_TRUE(QFile::rename(swapped, moved));
            EXPECT_TRUE(QFile::link(moved, swapped));
        };
        const auto begin = request.begin_checkpoint;
        request.begin_checkpoint
            = [&](const DesktopVaultDownloadResumeCheckpoint &kept, bool *reused, QString *error) {
                  // The checks at the start of the run have seen real folders by now, which leaves
                  // the making of the partial as the step that has to refuse.
                  if (c.swap == Swap::folder_before_partial || c.swap == Swap::root_before_partial)
                      swap();
                  return begin(kept, reused, error);
              };
        const auto mark = request.ready_to_commit;
        request.ready_to_commit = [&](const QString &identity, std::int64_t size, QString *error) {
            // The partial is complete in the real folder at this point and the move takes it
            // along, so the commit is the step that meets the link.
            if (c.swap == Swap::folder_before_commit)
                swap();
            return mark(identity, size, error);
        };
        const int before = prepares();
        const DownloadRun result = run(request);
        ASSERT_EQ(result.end.state, VaultTransferState::failed);
        EXPECT_EQ(result.end.safe_error_message, c.error);
        if (c.swap == Swap::none) {
            EXPECT_EQ(prepares(), before);
        }
        // Nothing was written through the link: only the partial the move carried along is
        // there, and it is not removed through the link either.
        const QStringList expected = c.swap == Swap::folder_before_commit
            ? QStringList { QFileInfo(vault_partial_download_path(output, name)).fileName() }
            : QStringList();
        // In the first case nothing is moved and the folder named by moved does not exist, so the
        // list is empty there as well.
        EXPECT_EQ(files_below(moved), expected);
        // The iterator does not descend into the swapped-in link, so this covers what is left in
        // the original place and does not count the moved partial a second time.
        EXPECT_EQ(files_below(dir.filePath(QStringLiteral("disk/%1").arg(name))), QStringList());
    }
}

TEST_F(VaultDownloadRunTest, ABoundCommitBelowALinkedFolderNeverReplacesAFileThatAppeared)
{
    const QByteArray content = content_of(700, 3);
    const SeedFile file = upload(QStringLiteral("appeared.bin"), content);
    const QString root = root_below_a_link(QStringLiteral("appeared"));
    const QString real = dir.filePath(QStringLiteral("disk/appeared/sync/docs"));
    const QString output = root + QStringLiteral("/docs/appeared.bin");
    auto request = bound_request_for(file, root, output, QStringLiteral("appeared"));
    // Asks for an absent output on top of policy 1, which the bound request already carries.
    request.require_output_path_absent = true;
    const auto mark = request.ready_to_commit;
    // Written through the link path once the partial is complete, so the file is in place when the
    // commit tries to take the name.
    request.ready_to_commit = [&](const QString &identity, std::int64_t size, QString *error) {
        QFile other(output);
        EXPECT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("theirs");
        return mark(identity, size, error);
    };
    const DownloadRun result = run(request);
    ASSERT_EQ(result.end.state, VaultTransferState::failed);
    EXPECT_EQ(result.end.safe_error_message,
        QStringLiteral(
            "The Vault Sync target was recreated before the Vault file could be saved."));
    // The reason identifies a taken name without reading the text, which for Vault Sync is worded
    // differently from the one for other bound downloads.
    EXPECT_EQ(result.end.failure_reason, VaultTransferFailureReason::download_output_changed);
    QFile theirs(real + QStringLiteral("/appeared.bin"));
    ASSERT_TRUE(theirs.open(QIODevice::ReadOnly));
    EXPECT_EQ(theirs.readAll(), QByteArray("theirs"));
    // The verified bytes stay beside it, owner-only.
    const QString partial = vault_partial_download_path(output, request.transfer_id);
    const QString partial_on_disk = real + QLatin1Char('/') + QFileInfo(partial).fileName();
    EXPECT_EQ(sha256_of_file(partial_on_disk), vf::test_support::sha256_of(content));
    EXPECT_EQ(mode_of(partial_on_disk), 0600);
}

TEST_F(VaultDownloadRunTest, AResumedPartialWhoseModeWasOpenedIsNotRepaired)
{
    const SeedFile file = upload(QStringLiteral("mode.bin"), content_of(kBlock + 3, 3));
    auto request = request_for(file, dir.filePath(QStringLiteral("mode.bin")));
    VaultTransferWorker *self = nullptr;
    const auto record = request.checkpoint_block;
    request.checkpoint_block = [&](std::int32_t index, const QString &identity, std::int64_t size,
                                   std::int32_t count, const QByteArray &tag, QString *error) {
        self->pause();
        return record(index, identity, size, count, tag, error);
    };
    VaultTransferWorker worker(request);
    self = &worker;
    ASSERT_EQ(run(worker).end.state, VaultTransferState::paused);
    const QString partial = vault_partial_download_path(request.output_path, request.transfer_id);
    // Group and others can now read decrypted bytes that were meant for the owner alone. Setting
    // the mode back would not undo that, since a program that opened the file in the meantime
    // keeps its access.
    ASSERT_EQ(::chmod(QFile::encodeName(partial).constData(), 0644), 0);
    // The store still vouches for the file as it is now (its identity follows the mode change).
    auto resumed = request_for(file, request.output_path);
    const auto begin = resumed.begin_checkpoint;
    resumed.begin_checkpoint = [&](const DesktopVaultDownloadResumeCheckpoint &c, bool *reused,
                                   QString *error) {
        auto got = begin(c, reused, error);
        // The mode change alters the identity. With the old one the run could turn the partial
        // away as a changed file, and the test would not get as far as the mode check.
        if (got)
            got->partial_identity_json = *vault_download_file_identity(partial);
        return got;
    };
    const DownloadRun result = run(resumed);
    EXPECT_EQ(result.end.state, VaultTransferState::failed);
    EXPECT_EQ(result.end.safe_error_message, QStringLiteral("Could not create the output file."));
    // Never taken into use: the failed transfer's files go with it.
    EXPECT_FALSE(QFileInfo::exists(request.output_path));
    EXPECT_FALSE(checkpoint());
}

TEST_F(VaultDownloadRunTest, AReadyToCommitPartialIsPromotedWithoutAnyBlockFetched)
{
    const QByteArray content = content_of(kBlock + 11, 7);
    const SeedFile file = upload(QStringLiteral("commit.bin"), content);
    auto request = request_for(file, dir.filePath(QStringLiteral("commit.bin")));
    VaultTransferWorker *self = nullptr;
    const auto mark = request.ready_to_commit;
    request.ready_to_commit = [&](const QString &identity, std::int64_t size, QString *error) {
        // Marked first and paused after, so the checkpoint says the partial is ready while the
        // output does not have its name yet. This is the state a program ended between the two
        // steps would leave.
        const bool ok = mark(identity, size, error);
        self->pause();
        return ok;
    };
    VaultTransferWorker worker(request);
    self = &worker;
    const DownloadRun first = run(worker);
    ASSERT_EQ(first.end.state, VaultTransferState::paused) << first.end.safe_error_message.toStdString();
    ASSERT_TRUE(checkpoint());
    EXPECT_EQ(checkpoint()->commit_phase, 1);
    EXPECT_FALSE(QFileInfo::exists(request.output_path));
    // Taken between the runs, so that any growth afterwards is a block fetched by the second one.
    // How many GETs the first needed does not matter here.
    const int fetched = gets(file.object_id);

    const DownloadRun second = run(request_for(file, request.output_path));
    ASSERT_EQ(second.end.state, VaultTransferState::completed) << second.end.safe_error_message.toStdString();
    EXPECT_EQ(gets(file.object_id), fetched);
    EXPECT_EQ(sha256_of_file(request.output_path), vf::test_support::sha256_of(content));
}

TEST_F(VaultDownloadRunTest, RequestsWithoutAnAuthenticatedFormatAreRefusedAndNotResumable)
{
    const SeedFile file = upload(QStringLiteral("fmt.bin"), content_of(10, 1));
    auto request = request_for(file, dir.filePath(QStringLiteral("fmt.bin")));
    // The expected format itself is still filled in, but without this flag it does not count as
    // authenticated and the run has to refuse it.
    request.has_authenticated_format_expectation = false;
    const DownloadRun result = run(request);
    EXPECT_EQ(result.end.state, VaultTransferState::failed);
    EXPECT_EQ(result.end.safe_error_message,
        QStringLiteral("Vault encrypted-file format is unsupported or malformed."));
    EXPECT_FALSE(result.end.resume_eligible);
    // An output path of nothing but spaces is treated as no choice at all, with a text that asks
    // for one.
    auto no_output = request_for(file, QStringLiteral("  "));
    EXPECT_EQ(run(no_output).end.safe_error_message,
        QStringLiteral("Choose where to save the Vault download."));
    EXPECT_EQ(gets(file.object_id), 0);
}

TEST_F(VaultDownloadRunTest, RewrittenPagesAreRefusedBeforeAnyBlockIsFetched)
{
    const struct
    {
        const char *name;
        const char *what;
        // How many page requests go through unchanged before the altered one. 0 alters the first
        // page, read while the layout is proved; 1 leaves that page good and alters the one the
        // fetch loop asks for.
        int skip;
        QString error;
    } cases[] = {
        // The fetch loop's page disagrees with the proved one.
        {"another wrapped key later", "wrapped_key", 1, QStringLiteral("Vault download metadata is incomplete or unavailable.")},
        {"another object version later", "object_version", 1,
            QStringLiteral("Vault download object version did not match the authenticated object.")},
        {"another format field later", "format", 1,
            QStringLiteral("Vault download response descriptor did not match the authenticated V1 format commitment.")},
        {"more blocks announced at the end", "has_more", 0, QStringLiteral("Vault download metadata is incomplete or unavailable.")},
        {"a block count against the size", "block_count", 0, QStringLiteral("Vault download metadata is incomplete or unavailable.")},
        // The admitted expectation catches a changed tag before the manifest is computed.
        {"a tag that does not authenticate", "tag", 0,
            QStringLiteral("Vault download response descriptor did not match the authenticated V1 format commitment.")},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SeedFile file = upload(QStringLiteral("page-%1.bin").arg(n), content_of(2000, n));
        const QString id = QStringLiteral("page-%1").arg(++n);
        ASSERT_TRUE(host.service().vault_download_pages(file.object_id, 0, QString::fromLatin1(c.what), c.skip));
        const auto request = request_for(file, dir.filePath(QStringLiteral("page-%1.bin").arg(n)), id);
        const DownloadRun result = run(request);
        ASSERT_EQ(result.end.state, VaultTransferState::failed);
        EXPECT_EQ(result.end.safe_error_message, c.error);
        // No block is asked for, although with skip at 1 the layout had already been proved. The
        // later page is held against it before its blocks are used.
        EXPECT_EQ(gets(file.object_id), 0);
        EXPECT_FALSE(QFileInfo::exists(request.output_path));
        EXPECT_FALSE(QFileInfo::exists(vault_partial_download_path(request.output_path, id)));
    }
}

TEST_F(VaultDownloadRunTest, SeededBitFlipsInStoredBlocksEachFailForGood)
{
    const QByteArray content = content_of(2 * kBlock + 100, 9);
    const SeedFile file = upload(QStringLiteral("flip.bin"), content);
    // The fixed seed gives the same 64 blocks, offsets and bits in each run of the test, so a
    // failing round can be repeated.
    std::mt19937 random(20261219);
    // Flips one bit of a stored block. The same flip done twice gives back the original byte,
    // which the loop uses to restore the file after each round.
    const auto flip = [&](int block, qint64 offset, int bit) {
        return host.service().vault_tamper_with(vault.vault_id, QStringLiteral("block"),
            {{QStringLiteral("object_id"), file.object_id}, {QStringLiteral("block_index"), block},
                {QStringLiteral("offset"), offset}, {QStringLiteral("bit"), bit}});
    };
    for (int round = 0; round < 64; ++round) {
        SCOPED_TRACE(round);
        const int block = static_cast<int>(random() % 3);
        // The stored length of the chosen block: 33554448 bytes for the two full ones, and 100 +
        // 16 = 116 for the last. The offset is drawn from the whole length, so flips can fall in
        // the ciphertext or in the tag.
        const qint64 cipher = block < 2 ? kBlock + 16 : 116;
        const qint64 offset = static_cast<qint64>(random() % static_cast<std::uint32_t>(cipher));
        const int bit = static_cast<int>(random() % 8);
        ASSERT_TRUE(flip(block, offset, bit));
        const QString id = QStringLiteral("flip-%1").arg(round);
        const auto request = request_for(file, dir.filePath(QStringLiteral("flip-%1.bin").arg(round)), id);
        DownloadRun result = run(request);
        // A busy machine may end a run on a passing failure before the flipped block; the next
        // run goes on from its partial, as the queue's retry would, and meets the flip. What
        // passed is shown, so a passing failure that keeps coming is seen.
        for (int again = 0; again < 3 && result.end.state == VaultTransferState::failed
             && vault_transfer_error_is_retryable_transient(result.end.safe_error_message);
             ++again) {
            std::cout << "round " << round << ": a passing failure first: "
                      << result.end.safe_error_message.toStdString() << std::endl;
            result = run(request);
        }
        // The same flip again restores the stored block for the next round.
        ASSERT_TRUE(flip(block, offset, bit));
        ASSERT_EQ(result.end.state, VaultTransferState::failed);
        EXPECT_FALSE(vault_transfer_error_is_retryable_transient(result.end.safe_error_message));
        // Each round has its own transfer id and output, so whatever were found here could only
        // come from this round.
        EXPECT_FALSE(checkpoint(id));
        EXPECT_FALSE(QFileInfo::exists(request.output_path));
        EXPECT_FALSE(QFileInfo::exists(vault_partial_download_path(request.output_path, id)));
    }
    // Nothing but the flips was wrong with the stored blocks.
    const auto whole = request_for(file, dir.filePath(QStringLiteral("flip-whole.bin")), QStringLiteral("flip-whole"));
    ASSERT_EQ(run(whole).end.state, VaultTransferState::completed);
    EXPECT_EQ(sha256_of_file(whole.output_path), vf::test_support::sha256_of(content));
}

TEST_F(VaultDownloadRunTest, AConstrainedGovernorHoldsTheBlockAndSaysItIsWaiting)
{
    const struct
    {
        const char *then;
        VaultTransferState end;
    } cases[] = {{"granted", VaultTransferState::completed}, {"paused", VaultTransferState::paused},
        {"cancelled", VaultTransferState::cancelled}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.then);
        // Atomic, since the governor may take a reading on another thread while the test changes
        // the value.
        std::atomic_bool valid {true};
        resources = std::make_shared<TransferResources>(TransferResourceLimits {}, [&valid] {
            auto sample = vf::test_support::host_memory();
            sample.host_valid = valid.load();
            return sample;
        });
        const QByteArray content = content_of(5000, 12);
        const QString name = QStringLiteral("constrained-%1.bin").arg(QLatin1String(c.then));
        const SeedFile file = upload(name, content);
        const QString id = QStringLiteral("constrained-%1").arg(QLatin1String(c.then));
        auto request = request_for(file, dir.filePath(name), id);
        const auto begin = request.begin_checkpoint;
        request.begin_checkpoint = [&](const DesktopVaultDownloadResumeCheckpoint &kept, bool *reused,
                                       QString *error) {
            // The reading turns invalid after the layout is proved and before the first block is
            // asked for, so that block is what the governor holds back. refresh_memory makes it
            // take the new reading now and not at some later time.
            valid = false;
            resources->refresh_memory();
            return begin(kept, reused, error);
        };
        VaultTransferWorker worker(request);
        bool saw_waiting = false;
        QObject::connect(&worker, &VaultTransferWorker::snapshotChanged, &worker,
            [&](const VaultTransferSnapshot &s) {
                // Acts on the first waiting snapshot only. What it does next can publish further
                // snapshots while this handler is still running, and those must not act again.
                if (!s.waiting_for_transfer_memory || saw_waiting)
                    return;
                saw_waiting = true;
                // A block may not be fetched before there is memory granted to receive it, so
                // waiting has to mean that no GET has gone out.
                EXPECT_EQ(gets(file.object_id), 0);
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
        const DownloadRun result = run(worker);
        ASSERT_EQ(result.end.state, c.end) << result.end.safe_error_message.toStdString();
        EXPECT_TRUE(saw_waiting);
        EXPECT_FALSE(result.end.waiting_for_transfer_memory);
        // Looks for a snapshot without the flag after one that had it. The run has to take the
        // waiting message back itself, also when it was paused or cancelled and memory was not
        // granted.
        bool waiting = false;
        bool cleared = false;
        for (const auto &s : result.changes) {
            if (s.waiting_for_transfer_memory)
                waiting = true;
            else if (waiting)
                cleared = true;
        }
        EXPECT_TRUE(cleared);
        const QString partial = vault_partial_download_path(request.output_path, id);
        if (c.end == VaultTransferState::completed) {
            EXPECT_EQ(sha256_of_file(request.output_path), vf::test_support::sha256_of(content));
        } else {
            // A pause keeps what the next run continues from; a cancel leaves nothing.
            const bool kept = c.end == VaultTransferState::paused;
            EXPECT_EQ(checkpoint(id).has_value(), kept);
            EXPECT_EQ(QFileInfo::exists(partial), kept);
            EXPECT_FALSE(QFileInfo::exists(request.output_path));
        }
    }
}

TEST_F(VaultDownloadRunTest, APauseDuringAPacedBlockIsPublishedAtOnceAndTheNextRunFinishes)
{
    const QByteArray content = content_of(kBlock + 500, 13);
    const SeedFile file = upload(QStringLiteral("paced.bin"), content);
    // A block takes seconds: the pause lands while its GET is running.
    ASSERT_TRUE(host.service().vault_blocks_rate(8 * 1024 * 1024));
    auto request = request_for(file, dir.filePath(QStringLiteral("paced.bin")));
    request.parallelism = {1, 1, 0, 268435456};
    std::mutex mutex;
    std::vector<VaultTransferSnapshot> seen;
    std::atomic_bool fetching {false};
    std::atomic_bool ended {false};
    std::atomic<qint64> paused_at {0};
    QElapsedTimer clock;
    clock.start();
    // The worker runs on a lane of its own, so its checkpoints use a connection opened there.
    const QString database = dir.filePath(QStringLiteral("state.sqlite"));
    // Copies of the callbacks share this one holder. The first call on the lane opens the
    // connection there, and the finished handler closes it there as well, so the connection does
    // not cross threads.
    auto lane_store = std::make_shared<std::unique_ptr<SqliteDesktopStateStore>>();
    const auto on_lane = [lane_store, database]() -> SqliteDesktopStateStore & {
        if (!*lane_store) {
            *lane_store = std::make_unique<SqliteDesktopStateStore>(database);
            EXPECT_TRUE((*lane_store)->open());
        }
        return **lane_store;
    };
    const QString id = request.transfer_id;
    request.begin_checkpoint = [on_lane](const DesktopVaultDownloadResumeCheckpoint &c, bool *reused, QString *error) {
        return on_lane().begin_vault_download_resume_checkpoint(c, reused, error);
    };
    request.checkpoint_block = [on_lane, id](std::int32_t index, const QString &identity, std::int64_t size,
                                   std::int32_t count, const QByteArray &tag, QString *error) {
        return on_lane().checkpoint_vault_download_block(id, index, identity, size, count, tag, error);
    };
    request.ready_to_commit = [on_lane, id](const QString &identity, std::int64_t size, QString *error) {
        return on_lane().mark_vault_download_resume_ready_to_commit(id, identity, size, error);
    };
    request.clear_checkpoint = [on_lane, id](QString *error) {
        return on_lane().clear_vault_download_resume_checkpoint(id, error);
    };
    // Created without a parent, because an object that has one cannot be moved to another thread.
    // The guard below owns it and deletes it.
    auto *worker = new VaultTransferWorker(request);
    QThread lane;
    // Also runs when an ASSERT leaves the test early. The order matters: cancel, wait for the
    // finished handler, stop the event loop, wait for the thread, and only then delete the worker.
    // The guard is declared after lane and so runs before lane is destroyed; destroying a QThread
    // that is still running ends the program.
    const auto stop_lane = qScopeGuard([&] {
        worker->cancel();
        (void)wait_until([&] { return ended.load(); }, 60000);
        lane.quit();
        lane.wait();
        delete worker;
    });
    worker->moveToThread(&lane);
    QObject::connect(worker, &VaultTransferWorker::snapshotChanged, worker,
        [&](const VaultTransferSnapshot &s) {
            std::lock_guard lock(mutex);
            seen.push_back(s);
            // A block index of 0 or more shows that a particular block is under way, so the pause
            // does not land between the state change and the GET.
            if (s.state == VaultTransferState::downloading && s.current_block_index >= 0)
                fetching = true;
            // 0 stands for not paused yet, so the time kept is that of the first paused snapshot
            // and later ones do not move it.
            if (s.state == VaultTransferState::paused && paused_at.load() == 0)
                paused_at = clock.nsecsElapsed();
        },
        Qt::DirectConnection);
    QObject::connect(worker, &VaultTransferWorker::finished, worker,
        [&, lane_store] {
            // The lane's connection is closed before ended is set, so the test does not go on to
            // read the database while the lane still has it open.
            lane_store->reset();
            ended = true;
        },
        Qt::DirectConnection);
    lane.start();
    // Queued, so that start() runs on the lane's thread. A direct call would carry out the whole
    // download here, and nobody would be left to pause it.
    QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection);
    ASSERT_TRUE(wait_until([&] { return fetching.load() || ended.load(); }, 120000));
    // If the run were over already, the pause would have nothing to interrupt and the time
    // measured below would mean nothing.
    ASSERT_FALSE(ended.load());
    const qint64 asked = clock.nsecsElapsed();
    worker->pause();
    ASSERT_TRUE(wait_until([&] { return ended.load(); }, 120000));
    ASSERT_GT(paused_at.load(), 0);
    // The limit is 100 million nanoseconds, or 100 ms, while the paced block takes seconds. The
    // pause is thus published without waiting for the GET to end.
    EXPECT_LT(paused_at.load() - asked, 100 * 1000 * 1000) << (paused_at.load() - asked) / 1000000 << " ms";
    ASSERT_TRUE(checkpoint());
    const QString partial = vault_partial_download_path(request.output_path, request.transfer_id);
    EXPECT_TRUE(QFileInfo::exists(partial));

    ASSERT_TRUE(host.service().vault_blocks_rate(0));
    // request_for supplies callbacks on the fixture's own store again, as this run is back on the
    // test's thread.
    const DownloadRun second = run(request_for(file, request.output_path));
    ASSERT_EQ(second.end.state, VaultTransferState::completed) << second.end.safe_error_message.toStdString();
    EXPECT_EQ(sha256_of_file(request.output_path), vf::test_support::sha256_of(content));
}

TEST_F(VaultDownloadRunTest, LogLinesCarryNoPathIdOrServiceWords)
{
    QTemporaryDir logs;
    ASSERT_TRUE(logs.isValid());
    // An error body reaches only a debug line, which this level leaves out.
    Logger::Init("vault_download_log", triv::info, 1 << 20, 1, logs.path().toStdString(), true);
    // For an ASSERT that leaves the test early. On the normal path the logger is reset by hand
    // below, because the log has to be written out before it is read, and the guard is then
    // dismissed.
    auto reset = qScopeGuard([] { Logger::ResetForTesting(); });
    const SeedFile file = upload(QStringLiteral("logged.bin"), content_of(kBlock + 20, 4));
    ASSERT_TRUE(get_fault(file, 1,
        {{QStringLiteral("status"), 503},
            {QStringLiteral("body"), QStringLiteral(R"(<html><b>/srv/blocks/secret-path</b></html>)")}}));
    const auto request = request_for(file, dir.filePath(QStringLiteral("logged-output.bin")));
    const DownloadRun result = run(request);
    ASSERT_EQ(result.end.safe_error_message, QStringLiteral("GET failed 503."));
    Logger::ResetForTesting(); // writes every queued line
    reset.dismiss();
    QFile log(QDir(logs.path()).filePath(QStringLiteral("vault_download_log.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // The block service's base address without its trailing slash. The check below adds one slash,
    // so it finds any path under the address but lets the bare address pass.
    const QString blocks = host.service().block_url().toString(QUrl::StripTrailingSlash);
    // These two lines have to be there; otherwise an empty log would pass all the checks that
    // follow.
    EXPECT_TRUE(text.contains(QStringLiteral("get_block")));
    EXPECT_TRUE(text.contains(QStringLiteral("transfer_parallelism")));
    EXPECT_FALSE(text.contains(blocks + QLatin1Char('/'))) << "a block path was logged";
    EXPECT_FALSE(text.contains(QStringLiteral("secret-path")));
    EXPECT_FALSE(text.contains(QStringLiteral("<b>")));
    EXPECT_FALSE(text.contains(file.object_id));
    EXPECT_FALSE(text.contains(vault.vault_id));
    EXPECT_FALSE(text.contains(request.output_path));
    EXPECT_FALSE(text.contains(dir.path()));
    // The id d-1 is short enough to turn up by chance inside other text, so the check looks for it
    // as the whole value of its field, up to the space that ends it.
    EXPECT_FALSE(text.contains(QStringLiteral("transfer_fp=") + request.transfer_id + QLatin1Char(' ')));
}

} // namespace vault_download_run_test
