/*
 * Checks SHA-256 hashing of a source file in bounded reads, through an operation the caller pumps,
 * a blocking call, and a hash that runs on its own thread. The fixture writes the file, records
 * its identity and builds a request that shares the resource governor and a stop record with the
 * test. Reads need memory from the governor, which is serviced on the test's thread, so a test
 * that hashes elsewhere keeps servicing it while it waits. Endings covered are a digest, a changed
 * source and a cancellation, and several tests check that no memory stays reserved.
 */
#include "native_relay/files/transfer_source_hash.h"
#include "native_relay/files/transfer_source_hash_thread.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "support/file_write_lock_process.h"
#include "support/transfer_host_memory_samples.h"

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace transfer_source_hash_test {

using namespace vorlen::native;
using vorlen::desktop::DesktopUploadSourceGuard;

constexpr long long mib = 1024 * 1024;

// The rule of tools/source_hash_vectors/generate.py.
QByteArray content(long long size)
{
    // The loop below writes each byte, so the array can start uninitialized; a size of 0 yields an
    // empty array.
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    char *const bytes_out = bytes.data();
    // The product is cut to 32 bits, shifted right by 13 and reduced to its low byte. Index 0
    // gives 0; index 1 gives 2654435761 >> 13 = 324027, whose low byte is 0xBB; index 2 wraps to
    // 1013904226 and gives 0x77. The stored digests were made from the same rule, so changing one
    // side breaks the comparison.
    for (long long i = 0; i < size; ++i)
        bytes_out[i] = static_cast<char>(((static_cast<std::uint64_t>(i) * 2654435761ull) & 0xffffffffull) >> 13);
    return bytes;
}

class SourceHashTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    TransferSourceHashRequest request_for(const QByteArray &bytes, long long read_size = 4 * mib)
    {
        // The same name is reused and truncated, so a new request replaces the file behind an
        // earlier one. Tests change the file later through the path stored here.
        path = dir.filePath(QStringLiteral("source.bin"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        EXPECT_EQ(file.write(bytes), bytes.size());
        file.close();
        // The guard lasts only as long as this function; the request takes the identity from its
        // snapshot, which the hash needs to recognise the file.
        DesktopUploadSourceGuard guard;
        QString error;
        EXPECT_TRUE(guard.open(path, &error, true)) << error.toStdString();
        TransferSourceHashRequest request;
        request.path = path;
        request.identity = guard.snapshot.identity;
        request.resources = resources;
        // The request shares this record instead of copying its state, so setting a flag on it
        // later reaches the hash. A test that wants a fresh record must replace the member before
        // calling this function.
        request.stop = stop;
        request.read_size = read_size;
        return request;
    }

    // Pumps, keeping the governor on this thread serviced, until done says so.
    template <typename Done>
    void drive(TransferSourceHashOperation &operation, Done done)
    {
        // The condition is tested before any work, so a drive that is already done pumps nothing.
        // Pumping alone is not enough: an operation waiting for memory moves on when the
        // governor's pending requests are serviced on this thread.
        while (!done()) {
            operation.pump();
            resources->service_pending();
            std::this_thread::yield();
        }
    }

    QTemporaryDir dir;
    QString path;
    std::shared_ptr<TransferResources> resources = std::make_shared<TransferResources>(
        TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
    std::shared_ptr<TransferStageStop> stop = std::make_shared<TransferStageStop>();
};

TEST_F(SourceHashTest, DigestsMatchTheIndependentVectors)
{
    QFile vectors(QStringLiteral(VF_SOURCE_HASH_VECTORS));
    ASSERT_TRUE(vectors.open(QIODevice::ReadOnly));
    const QJsonArray cases = QJsonDocument::fromJson(vectors.readAll()).object()
                                 .value(QStringLiteral("vectors")).toArray();
    // Pins the number of vectors, since an unreadable or empty list would otherwise skip the loop
    // and pass.
    ASSERT_EQ(cases.size(), 6);
    for (const auto value : cases) {
        const long long size = value.toObject().value(QStringLiteral("size")).toInteger();
        SCOPED_TRACE(size);
        auto request = request_for(content(size));
        long long last_progress = -1;
        int progress_calls = 0;
        request.progress = [&](long long hashed) {
            last_progress = hashed;
            ++progress_calls;
        };
        const auto result = transfer_source_sha256(request);
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_FALSE(result.source_changed);
        EXPECT_EQ(QString::fromLatin1(result.sha256.toHex()),
            value.toObject().value(QStringLiteral("sha256")).toString());
        // Progress is reported once per read, so the count is the size divided by 4 MiB, rounded
        // up. One byte over 4 MiB gives 2 calls, and an empty file gives 0, which is why the last
        // value is checked for nonempty files alone.
        EXPECT_EQ(progress_calls, (size + 4 * mib - 1) / (4 * mib));
        if (size > 0) {
            EXPECT_EQ(last_progress, size);
        }
        EXPECT_EQ(result.identity.file_id, request.identity.file_id);
    }
    // The snapshot is taken after all the hashes, so a reservation left by any of them would show
    // here.
    EXPECT_EQ(resources->snapshot().managed_reserved_bytes, 0u);
}

TEST_F(SourceHashTest, AChangeBetweenChunksEndsWithTheChangedMessage)
{
    const QString helper = QStringLiteral(VF_PLATFORM_TEST_HELPER);
    for (const char *change : {"append", "ofd", "posix"}) {
        SCOPED_TRACE(change);
        // 10.5 MiB in 1 MiB reads takes 11 reads, which leaves plenty of the file unread when the
        // gate closes after the first.
        auto request = request_for(content(10 * mib + mib / 2), mib);
        bool gate_open = true;
        bool gated = false;
        request.can_proceed = [&] { return gate_open; };
        // Closes the gate once, after the first chunk entered the digest.
        request.progress = [&](long long) {
            // Once gated is set, later progress calls leave the gate alone. Without it the gate
            // would close again after the next chunk and the second drive would never finish.
            if (!gated)
                gate_open = false;
            gated = true;
        };
        TransferSourceHashOperation operation(request);
        // Also stops if the operation ends early, so an unexpected failure reaches the assertion
        // below instead of looping forever.
        drive(operation, [&] { return !gate_open || operation.finished(); });
        ASSERT_FALSE(operation.finished());
        // Declared outside the branch so that the helper process keeps its lock until the
        // operation has finished.
        std::unique_ptr<vf::test_support::FileWriteLockProcess> writer;
        if (std::string(change) == "append") {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::Append));
            file.write("x");
        } else {
            // POSIX record locks belong to a process and do not conflict within it, so the lock
            // has to be taken by another process for the hash to meet it.
            writer = std::make_unique<vf::test_support::FileWriteLockProcess>(
                helper, QString::fromLatin1(change), path);
            ASSERT_TRUE(writer->locked());
        }
        gate_open = true;
        drive(operation, [&] { return operation.finished(); });
        const auto result = operation.result();
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.source_changed);
        EXPECT_EQ(result.error, vorlen::desktop::desktop_upload_source_changed_error_message(path));
        EXPECT_TRUE(result.sha256.isEmpty());
    }
}

TEST_F(SourceHashTest, CancelAndLateStopsThrowCancelled)
{
    {
        auto request = request_for(content(6 * mib), mib);
        TransferSourceHashOperation operation(request);
        // Here the condition itself pumps and ends the drive at the first call that returns true,
        // so the cancel arrives after work has begun.
        drive(operation, [&] { return operation.pump(); });
        operation.cancel();
        // Cancelling does not finish the operation by itself. Asking for the result too early is a
        // logic error, and more pumping is needed before the cancellation is reported.
        EXPECT_THROW(operation.result(), std::logic_error);
        drive(operation, [&] { return operation.finished(); });
        EXPECT_THROW(operation.result(), TransferStageCancelled);
        operation.cancel(); // finished: nothing
    }
    {
        bool late_stop = false;
        auto request = request_for(content(3000), 1000);
        // The stop condition is consulted again when the result is fetched: the same finished
        // operation first returns its digest and then throws once late_stop is true.
        request.should_stop = [&] { return late_stop; };
        TransferSourceHashOperation operation(request);
        drive(operation, [&] { return operation.finished(); });
        EXPECT_TRUE(operation.result().ok);
        late_stop = true;
        EXPECT_THROW(operation.result(), TransferStageCancelled);
    }
}

TEST_F(SourceHashTest, NothingIsReservedWhileTheGateIsClosed)
{
    auto request = request_for(content(2 * mib), mib);
    bool gate_open = false;
    request.can_proceed = [&] { return gate_open; };
    TransferSourceHashOperation operation(request);
    // The gate comes before the memory request. A closed gate makes pump() return false with
    // nothing reserved and no request waiting, so a held-back hash takes no memory from others.
    EXPECT_FALSE(operation.pump());
    EXPECT_FALSE(operation.waiting_for_memory());
    EXPECT_EQ(resources->snapshot().managed_reserved_bytes, 0u);
    gate_open = true;
    drive(operation, [&] { return operation.finished(); });
    EXPECT_TRUE(operation.result().ok);
}

TEST_F(SourceHashTest, BadRequestsAndForeignThreadsAreRefused)
{
    auto request = request_for(content(10));
    // The two sizes lie just outside the accepted range: 0 is too small, and 4194305 is one byte
    // above the 4 MiB that other tests use successfully.
    for (const long long size : {0LL, 4194305LL}) {
        auto bad = request;
        bad.read_size = size;
        try {
            TransferSourceHashOperation operation(bad);
            FAIL();
        } catch (const std::invalid_argument &error) {
            EXPECT_STREQ(error.what(), "Source hashing requires a verified identity and bounded reads.");
        }
    }
    auto no_identity = request;
    no_identity.identity.file_id.clear();
    EXPECT_THROW(TransferSourceHashOperation {no_identity}, std::invalid_argument);
    EXPECT_THROW(TransferSourceHashOperation::read_memory_bytes(4194305), std::invalid_argument);
    // The figures fit twice the read size plus 262144 bytes: 2 * 4194304 + 262144 = 8650752. The
    // base figure adds another 262144, giving 8912896, and the 1 MiB pair follows the same sums.
    EXPECT_EQ(TransferSourceHashOperation::read_memory_bytes(4 * mib), 8650752u);
    EXPECT_EQ(TransferSourceHashOperation::base_memory_bytes(4 * mib), 8912896u);
    EXPECT_EQ(TransferSourceHashOperation::read_memory_bytes(mib), 2359296u);
    EXPECT_EQ(TransferSourceHashOperation::base_memory_bytes(mib), 2621440u);

    // The operation is tied to the thread that builds it, so a pump from another thread must
    // throw. The exception is caught inside that thread, because one that escapes a std::thread
    // terminates the program.
    TransferSourceHashOperation operation(request);
    std::string message;
    std::thread other([&] {
        try {
            operation.pump();
        } catch (const std::logic_error &error) {
            message = error.what();
        }
    });
    other.join();
    EXPECT_EQ(message, "Source hashing must remain on its orchestration thread.");
    // A missing stop record counts as a cancellation, not as an invalid argument like the other
    // bad requests.
    auto without_stop = request;
    without_stop.stop.reset();
    EXPECT_THROW(TransferSourceHashOperation {without_stop}, TransferStageCancelled);
}

// The governor lives on this test's thread: it is served here while the hash's own thread and
// its starter run elsewhere.
void serve_until(const std::shared_ptr<TransferResources> &resources, const std::function<bool()> &done)
{
    QDeadlineTimer deadline(60000);
    while (!done() && !deadline.hasExpired()) {
        resources->service_pending();
        std::this_thread::yield();
    }
    // The condition is evaluated once more, so work that ended right at the 60 second limit still
    // passes. A failed assertion here returns from this helper alone, and the caller goes on to
    // its own join.
    ASSERT_TRUE(done()) << "the hash did not end";
}

TEST_F(SourceHashTest, AHashOnItsOwnThreadMovesWhileItsStarterIsBlocked)
{
    const QByteArray bytes = content(10 * mib + 123);
    const auto request = request_for(bytes, mib);
    // Publishes the address of an object on the starter's stack. It stays valid while the starter
    // is blocked on the promise, so the pointer must not be used after release is set.
    std::atomic<TransferSourceHashThread *> started {nullptr};
    std::promise<void> release;
    std::optional<TransferSourceHashResult> result;
    std::thread starter([&] {
        TransferSourceHashThread hash(request);
        started = &hash;
        // Blocked until the hash has ended: nothing on this thread moves it.
        release.get_future().wait();
        result = hash.result();
    });
    serve_until(resources, [&] { return started.load() != nullptr; });
    serve_until(resources, [&] { return started.load()->finished(); });
    release.set_value();
    starter.join();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok) << result->error.toStdString();
    // The expected digest comes from a single pass over the bytes in memory, independent of how
    // the file was split into reads.
    EXPECT_EQ(result->sha256, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
    EXPECT_EQ(resources->snapshot().managed_reserved_bytes, 0u);
}

// A one-block upload hashes its file on the lane through transfer_source_sha256: each of its
// steps, and the retirement after them, must wake the lane when it ends. With the idle wait
// raised far past the test's deadline, a drive that waits out its limit never ends in time.
TEST_F(SourceHashTest, ASmallFileHashedOnALaneWakesWithEachStepNotWithTheIdleWait)
{
    set_source_hash_drive_idle_wait_for_testing(std::chrono::seconds(30));
    // The idle wait is shared beyond this test, so the destructor puts back 1 ms even when a
    // failed assertion leaves the body early.
    struct Restore
    {
        ~Restore() { set_source_hash_drive_idle_wait_for_testing(std::chrono::milliseconds(1)); }
    } restore;
    // Covers no read at all, one short read, and three reads of which the last holds 5 bytes.
    for (const long long size : {0LL, 4096LL, 2 * mib + 5}) {
        SCOPED_TRACE(size);
        const QByteArray bytes = content(size);
        const auto request = request_for(bytes, mib);
        std::atomic_bool ended {false};
        std::optional<TransferSourceHashResult> result;
        std::thread lane([&] {
            // The result is stored before the flag is raised, and the test joins the thread before
            // looking at it.
            result = transfer_source_sha256(request);
            ended = true;
        });
        serve_until(resources, [&] { return ended.load(); });
        lane.join();
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->ok) << result->error.toStdString();
        EXPECT_EQ(result->sha256, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
        EXPECT_EQ(resources->snapshot().managed_reserved_bytes, 0u);
    }
}

TEST_F(SourceHashTest, AHashOnItsOwnThreadEndsWithItsStopsAndItsOwner)
{
    // Each way a hash on its own thread ends before its digest: it stops, it is left, its
    // starter is interrupted. None leaves memory reserved.
    enum class End { paused, destroyed_waiting, destroyed_reading, starter_interrupted };
    for (const End end : {End::paused, End::destroyed_waiting, End::destroyed_reading, End::starter_interrupted}) {
        SCOPED_TRACE(static_cast<int>(end));
        // Each round needs a new record, since an earlier one may have been paused or cancelled.
        // It must be in place before request_for stores the pointer in the request.
        stop = std::make_shared<TransferStageStop>();
        auto request = request_for(content(12 * mib), mib);
        // Atomic because the hash's own thread reads the gate while this thread or the starter
        // sets it up. It starts closed for the case that must still be waiting when it is
        // destroyed.
        std::atomic_bool gate_open {end != End::destroyed_waiting};
        request.can_proceed = [&] { return gate_open.load(); };
        if (end == End::paused) {
            stop->paused = true;
            TransferSourceHashThread hash(request);
            serve_until(resources, [&] { return hash.finished(); });
            EXPECT_THROW(hash.result(), TransferStageCancelled);
        } else if (end == End::starter_interrupted) {
            // With the gate closed the hash cannot reach its digest, so the interruption is what
            // ends it.
            gate_open = false;
            std::atomic_bool ended {false};
            bool cancelled = false;
            // A QThread is used because the interruption flag belongs to QThread. The test then
            // expects the shared stop record to be cancelled, unlike in the destructor cases
            // below.
            std::unique_ptr<QThread> starter(QThread::create([&] {
                TransferSourceHashThread hash(request);
                QThread::currentThread()->requestInterruption();
                while (!hash.wait_for(std::chrono::milliseconds(1))) {
                }
                try {
                    hash.result();
                } catch (const TransferStageCancelled &) {
                    cancelled = true;
                }
                ended = true;
            }));
            starter->start();
            serve_until(resources, [&] { return ended.load(); });
            starter->wait();
            EXPECT_TRUE(cancelled);
            EXPECT_TRUE(stop->cancelled.load());
        } else {
            // Left unfinished: the destructor cancels it and returns once its stages are done.
            auto hash = std::make_unique<TransferSourceHashThread>(request);
            // The open gate gives the hash 2 ms to get under way, and the outcome of that wait is
            // not checked. In the other case the closed gate means that the wait must time out.
            if (end == End::destroyed_reading)
                hash->wait_for(std::chrono::milliseconds(2));
            else
                EXPECT_FALSE(hash->wait_for(std::chrono::milliseconds(5)));
            // No serve_until runs around this call, so the destructor has to return without help
            // from the test's own servicing loop.
            hash.reset();
            EXPECT_FALSE(stop->cancelled.load()); // the job's own stop record is not touched
        }
        EXPECT_EQ(resources->snapshot().managed_reserved_bytes, 0u);
    }
}

} // namespace transfer_source_hash_test
