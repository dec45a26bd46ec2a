/*
 * Drives RelayReceiveCommitHash over a real temporary file and checks when its receipt may say
 * verified. The fixture writes the file and owns the TransferResources that the checks run on; run
 * then pumps a check and serves the resources in turn until the check is finished, and the tests
 * read the receipt after that. The cases go from an untouched file, through paths refused at
 * construction and a file altered at two different stages, to checks that are stopped midway.
 */
#include "native_relay/receive/relay_receive_commit_hash.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/transfer_host_memory_samples.h"

#include <atomic>
#include <latch>
#include <thread>

#include <sys/stat.h>

using namespace vorlen::native;

namespace {

const QString changed_before = QStringLiteral("The Zazuv partial file changed before content verification.");

class RelayReceiveCommitHashTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("committed.bin"));
        // The size is 3145745 bytes, 17 past a whole 3 MiB, so the hash also has to deal with an
        // uneven tail.
        content = QByteArray(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>((i * 131) >> 5);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

    // Pumps the check and serves the resources in turn on the calling thread. The hook runs after
    // both in a round, so it sees the state they just left; a check that is already finished gets
    // no round and no hook call.
    void run(RelayReceiveCommitHash &check, const std::function<void()> &each = {})
    {
        while (!check.finished()) {
            check.pump();
            resources->service_pending();
            if (each)
                each();
            std::this_thread::yield();
        }
    }

    QTemporaryDir dir;
    QString path;
    QByteArray content;
    std::shared_ptr<TransferResources> resources = std::make_shared<TransferResources>(
        TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
};

TEST_F(RelayReceiveCommitHashTest, VerifiesAnUnchangedFile)
{
    RelayReceiveCommitHash check(resources, path, content.size(), {});
    EXPECT_FALSE(check.finished());
    long long last = 0;
    // Gathered in a flag and judged after the run, so a count that goes backwards is reported once
    // and not in every later round.
    bool monotonic = true;
    run(check, [&] {
        monotonic = monotonic && check.bytes_read() >= last;
        last = check.bytes_read();
    });
    EXPECT_TRUE(monotonic);
    const auto &receipt = check.receipt();
    ASSERT_TRUE(receipt.verified) << receipt.error.toStdString();
    EXPECT_TRUE(receipt.error.isEmpty());
    EXPECT_EQ(receipt.digest, QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    EXPECT_EQ(receipt.identity, *relay_commit_file_identity(path));
    EXPECT_EQ(check.bytes_read(), content.size());
    // A pump after the end returns false and leaves the count at 3145745, so a surplus call by the
    // owner does no harm to the receipt.
    EXPECT_FALSE(check.pump());
    EXPECT_EQ(check.bytes_read(), content.size());
}

TEST_F(RelayReceiveCommitHashTest, RefusesAtCreationWhatIsNotTheExpectedFile)
{
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(path, link));
    struct Case
    {
        const char *name;
        QString path;
        long long size;
    };
    // The link carries the right size, so it is refused for being a link and not for its length.
    // The other size is 3145744, a single byte short.
    const Case cases[] = {
        {"negative size", path, -1},
        {"other size", path, content.size() - 1},
        {"folder", folder, 0},
        {"missing", dir.filePath(QStringLiteral("missing")), 0},
        {"link", link, content.size()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RelayReceiveCommitHash check(resources, c.path, c.size, {});
        // The refusal is settled in the constructor: the check is finished before a first pump.
        EXPECT_TRUE(check.finished());
        EXPECT_FALSE(check.receipt().verified);
        EXPECT_EQ(check.receipt().error, changed_before);
        EXPECT_FALSE(check.pump());
    }
}

TEST_F(RelayReceiveCommitHashTest, AFileChangedWhileHashedIsRefused)
{
    bool touched = false;
    // Stays null until the constructor has returned, so a callback made during construction does
    // not reach into a half-built check.
    RelayReceiveCommitHash *current = nullptr;
    // Changed once the last byte was hashed: the hash's own end check catches it.
    RelayReceiveCommitHash check(resources, path, content.size(), [&] {
        if (!touched && current && current->bytes_read() == content.size()) {
            touched = true;
            // A new mode leaves the bytes and the size as they were, so the digest would still
            // match; the file's metadata alone tells of the change.
            EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
        }
        // False lets the check go on: the callback serves as a hook into the hashing here, not as
        // a stop request.
        return false;
    });
    current = &check;
    run(check);
    EXPECT_TRUE(touched);
    EXPECT_FALSE(check.receipt().verified);
    EXPECT_TRUE(check.receipt().digest.isEmpty());
    EXPECT_FALSE(check.receipt().error.isEmpty());
}

TEST_F(RelayReceiveCommitHashTest, AFileChangedAfterTheHashsOwnCheckIsRefusedToo)
{
    // Every CPU worker is held once all bytes are hashed, so the final digest step waits in
    // the queue after the hash verified the file; the change lands exactly then. When the final
    // step was already dispatched before the workers were held, the round is run again. Only
    // with every holder running is a queued CPU step the digest's: the last hash step counts as
    // running a moment after it ended, and a holder queued behind it is no sign of the verify.
    QObject blocker_object;
    const auto blockers = resources->register_owner(&blocker_object, 256);
    ASSERT_TRUE(blockers);
    const auto workers = static_cast<std::uint64_t>(resources->snapshot().effective_cpu_workers);
    // Phase 0 waits for the last byte to be hashed, phase 1 has the holders submitted, and phase 2
    // means the file was changed while the digest step was queued.
    int phase = 0;
    for (int round = 0; round < 100 && phase != 2; ++round) {
        phase = 0;
        std::latch release(1);
        std::atomic<std::uint64_t> holding{0};
        RelayReceiveCommitHash check(resources, path, content.size(), {});
        run(check, [&] {
            const auto snapshot = resources->snapshot();
            if (phase == 0 && check.bytes_read() == content.size()) {
                for (std::uint64_t i = 0; i < workers; ++i)
                    ASSERT_TRUE(resources->submit_cpu(blockers, [&](const std::atomic_bool &) {
                        holding.fetch_add(1);
                        release.wait();
                    }, {}));
                phase = 1;
            } else if (phase == 1 && holding.load() == workers && snapshot.queued_cpu > 0) {
                EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
                release.count_down();
                phase = 2;
            }
        });
        // Phase 2 has already counted the latch down, and a std::latch must not go below zero. In
        // the other phases the holders still need this release, or the wait below would never end.
        if (phase != 2)
            release.count_down();
        // The held workers end before their latch goes.
        while (!blockers->idle()) {
            resources->service_pending();
            std::this_thread::yield();
        }
        if (phase == 2) {
            EXPECT_FALSE(check.receipt().verified);
            EXPECT_EQ(check.receipt().error, QStringLiteral("The Zazuv file failed its content check."));
        }
    }
    // Without this, a hundred rounds that all missed the moment would pass with nothing checked.
    ASSERT_EQ(phase, 2);
}

TEST_F(RelayReceiveCommitHashTest, ACancelledCheckIsNeverVerified)
{
    RelayReceiveCommitHash check(resources, path, content.size(), {});
    // One pump first, so the cancel meets a check that has been started.
    check.pump();
    check.cancel();
    run(check);
    EXPECT_FALSE(check.receipt().verified);
    EXPECT_EQ(check.receipt().error, QStringLiteral("Zazuv content verification stopped."));

    bool stop = false;
    RelayReceiveCommitHash stopped(resources, path, content.size(), [&] { return stop; });
    stopped.pump();
    // The second way to stop: the callback's answer turns true after the first pump, with no call
    // to cancel.
    stop = true;
    run(stopped);
    EXPECT_FALSE(stopped.receipt().verified);
    EXPECT_FALSE(stopped.receipt().error.isEmpty());
}

} // namespace
