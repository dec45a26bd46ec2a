/*
 * Checks how a cloud download is set up, using real files in a temporary folder. An open plan is
 * run on a transfer file session, where a fresh receive creates its partial file and hands the
 * identity to a recorder, and a restore opens the file its checkpoint names. The result then goes
 * with the committed progress to a second check, which either refuses with a reply or names the
 * next stage. The last test covers re-reading a committed prefix, where each planned read is
 * hashed into a running chain of segments.
 */
#include "native_relay/cloud/cloud_receive_setup.h"

#include "native_relay/governor/transfer_resources.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>

using namespace vorlen::native;
using vf::test_support::wait_until;
namespace crypto = vorlen::crypto;

namespace cloud_receive_setup_test {

constexpr qint64 kMiB = 1048576;

// QFile does not create folders, so tests that write below "in" have to make that folder first.
void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Builds the device:inode text that the session reports as an identity. lstat does not follow
// links, so a link, even a dangling one, yields its own identity and a swap of link for file would
// show. A missing path gives a null string.
QString identity_of(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return QStringLiteral("%1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino));
}

class CloudReceiveSetupTest : public ::testing::Test
{
public:
    // The "in" folder is named but not created, so a fresh open has to make it. Table tests call
    // this again after swapping dir, since these paths and the checkpoint's copies of them must
    // name the new folder.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        partial = dir.filePath(QStringLiteral("in/report.pdf.part"));
        output = dir.filePath(QStringLiteral("in/report.pdf"));
        checkpoint.direction = CloudCheckpointDirection::receive;
        checkpoint.partial_path = partial;
        checkpoint.output_path = output;
    }

    // The plan's open run on a real file session, as the set-up runs it.
    TransferFileResult open(const CloudReceiveOpenPlan &plan)
    {
        TransferFileSession session(resources);
        std::optional<TransferFileResult> result;
        // The error pointer carries the plan's own reason into the session's result, where the
        // tests read it as result.error.
        EXPECT_EQ(session.open([plan](QString *error) { return cloud_receive_open_target(plan, error); },
                               [&](TransferFileResult r) { result = std::move(r); }),
                  TransferFileSubmitStatus::accepted);
        EXPECT_TRUE(wait_until([&] { return result.has_value(); }));
        // The session is closed after failed opens too, and is settled before the result is
        // returned, so a later open of the same path starts with no session still active on it.
        EXPECT_TRUE(session.request_close());
        EXPECT_TRUE(wait_until([&] { return session.settled(); }));
        return result.value_or(TransferFileResult{});
    }

    void write_existing(const char *bytes) { write_file(partial, QByteArray(bytes)); }
    // A link is described by its target, because reading through it would show the other file's
    // bytes. A missing file gives a marker that differs from an empty file.
    QByteArray read_existing() const
    {
        if (QFileInfo(partial).isSymLink())
            return QFile::symLinkTarget(partial).toUtf8();
        QFile file(partial);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    }

    // Builds the plan of a first-time receive from the fixture's current paths, so call it after
    // SetUp. Its recorder writes into this fixture, which must outlive the plan's use.
    CloudReceiveOpenPlan fresh()
    {
        CloudReceiveOpenPlan plan{partial, output, false, checkpoint, {}};
        plan.destination_recorder = [this](const CloudCheckpoint &created, QString *) {
            // The record is made while the new file is still empty.
            recorded_size = QFileInfo(partial).size();
            recorded = created;
            return recorder_answer;
        };
        return plan;
    }

    QTemporaryDir dir;
    QString partial;
    QString output;
    CloudCheckpoint checkpoint;
    // Stays empty until the recorder runs, so tests can also use it to prove that no record was
    // made.
    std::optional<CloudCheckpoint> recorded;
    // No file has size -1, so reading 0 later shows both that the recorder ran and that the file
    // was empty at that moment.
    qint64 recorded_size = -1;
    bool recorder_answer = true;
    std::shared_ptr<TransferResources> resources = std::make_shared<TransferResources>(
        TransferResourceLimits{}, [] { return vf::test_support::host_memory(); });
};

TEST_F(CloudReceiveSetupTest, AFreshReceiveCreatesItsFileAndRecordsItsIdentityFirst)
{
    const CloudReceiveOpenPlan plan = fresh();
    const TransferFileResult result = open(plan);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded_size, 0);
    // The fixture's checkpoint carries no identity here, so this value was filled in by the open,
    // from the file it had just created.
    EXPECT_EQ(recorded->recipient_destination_identity, result.identity);
    EXPECT_EQ(result.identity, identity_of(partial));
    EXPECT_EQ(QFileInfo(partial).dir().path(), dir.filePath(QStringLiteral("in")));
    // A partial download must not be readable by the group or by others.
    EXPECT_EQ(QFileInfo(partial).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);

    CloudReceiveOpened opened;
    cloud_replies::Failure failure;
    // Nothing is committed yet of 5 bytes in all, so there is no prefix to verify and the next
    // stage is sizing the file.
    ASSERT_TRUE(cloud_receive_check_opened(plan, result, {0, 0, 5, 1}, &opened, &failure));
    EXPECT_FALSE(opened.output_complete);
    EXPECT_FALSE(opened.partial_bound);
    EXPECT_EQ(opened.next, CloudReceiveStage::size_partial);

    // Without a checkpoint there is nothing to bind and no receipt.
    ASSERT_TRUE(QFile::remove(partial));
    // Cleared so that the record of the first open is not mistaken for one made by the second.
    recorded.reset();
    // With no checkpoint an empty recorder is accepted. With a checkpoint the same empty recorder
    // is refused, as the last row of the next test shows.
    CloudReceiveOpenPlan bare{partial, output, false, std::nullopt, {}};
    EXPECT_TRUE(open(bare).ok);
    EXPECT_FALSE(recorded);
}

// Every refusal leaves what was there as it was.
TEST_F(CloudReceiveSetupTest, ATakenOrUnsafePathIsRefusedAndLeftUntouched)
{
    // arrange runs after SetUp on a fresh plan and may change the folder, the plan or both.
    struct Case
    {
        const char *name;
        std::function<void(CloudReceiveSetupTest &, CloudReceiveOpenPlan &)> arrange;
        const char *message;
    };
    const Case cases[] = {
        {"an empty file at the partial path",
         [](CloudReceiveSetupTest &t, CloudReceiveOpenPlan &) {
             // Even an empty file is refused: the path being taken is what counts, not what the
             // file holds.
             ASSERT_TRUE(QDir().mkpath(t.dir.filePath("in")));
             t.write_existing("");
         },
         "Cloud download staging path already exists or is unsafe."},
        {"a file with content",
         [](CloudReceiveSetupTest &t, CloudReceiveOpenPlan &) {
             ASSERT_TRUE(QDir().mkpath(t.dir.filePath("in")));
             t.write_existing("someone else's");
         },
         "Cloud download staging path already exists or is unsafe."},
        {"a link to a file",
         [](CloudReceiveSetupTest &t, CloudReceiveOpenPlan &) {
             ASSERT_TRUE(QDir().mkpath(t.dir.filePath("in")));
             write_file(t.dir.filePath("victim"), "keep");
             ASSERT_TRUE(QFile::link(t.dir.filePath("victim"), t.partial));
         },
         "Cloud download staging path already exists or is unsafe."},
        {"a dangling link",
         [](CloudReceiveSetupTest &t, CloudReceiveOpenPlan &) {
             ASSERT_TRUE(QDir().mkpath(t.dir.filePath("in")));
             // A create that followed this link would make a file at "nowhere", so the link itself
             // has to count as taken.
             ASSERT_TRUE(QFile::link(t.dir.filePath("nowhere"), t.partial));
         },
         "Cloud download staging path already exists or is unsafe."},
        {"a link when restoring",
         [](CloudReceiveSetupTest &t, CloudReceiveOpenPlan &plan) {
             ASSERT_TRUE(QDir().mkpath(t.dir.filePath("in")));
             write_file(t.dir.filePath("victim"), "keep");
             ASSERT_TRUE(QFile::link(t.dir.filePath("victim"), t.partial));
             // Restoring normally opens an existing partial file, but a link at that path is still
             // refused.
             plan.restoring = true;
         },
         "Cloud download staging path already exists or is unsafe."},
        {"a file where the folder goes",
         [](CloudReceiveSetupTest &t, CloudReceiveOpenPlan &) {
             write_file(t.dir.filePath("in"), "not a folder");
         },
         "Could not create the cloud download folder."},
        {"a link where the folder goes",
         [](CloudReceiveSetupTest &t, CloudReceiveOpenPlan &) {
             ASSERT_TRUE(QDir().mkpath(t.dir.filePath("elsewhere")));
             // The folder link leads to a real folder, so creating through it would work and put
             // the download in "elsewhere". The loop checks that no file turned up there.
             ASSERT_TRUE(QFile::link(t.dir.filePath("elsewhere"), t.dir.filePath("in")));
         },
         "Could not create the cloud download folder."},
        {"no way to record ownership",
         [](CloudReceiveSetupTest &, CloudReceiveOpenPlan &plan) { plan.destination_recorder = {}; },
         "Cloud download cleanup ownership is unavailable."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir fresh_dir;
        dir.swap(fresh_dir);
        SetUp();
        // Made after SetUp because the plan takes the paths of this row's folder.
        CloudReceiveOpenPlan plan = fresh();
        c.arrange(*this, plan);
        // Taken after arrange and compared after the open. The identity catches a file replaced by
        // one with equal bytes, and the bytes catch a change made in place.
        const QString before_identity = identity_of(partial);
        const QByteArray before_bytes = read_existing();
        const TransferFileResult result = open(plan);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, QString::fromLatin1(c.message));
        // The recorder fills this when it runs, so each refusal must come before anything is
        // recorded.
        EXPECT_FALSE(recorded);
        EXPECT_EQ(identity_of(partial), before_identity);
        EXPECT_EQ(read_existing(), before_bytes);
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("elsewhere/report.pdf.part")));
        // Only the rows that link to "victim" create it; the others skip this check.
        if (QFileInfo(dir.filePath("victim")).exists()) {
            QFile victim(dir.filePath("victim"));
            ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
            EXPECT_EQ(victim.readAll(), QByteArray("keep"));
        }
        cloud_replies::Failure failure;
        // A failed open is turned into a 400 reply with the session's own message. Empty progress
        // and a null output are enough on this path.
        EXPECT_FALSE(cloud_receive_check_opened(plan, result, {}, nullptr, &failure));
        EXPECT_EQ(failure.status, 400);
        EXPECT_EQ(failure.message, QString::fromLatin1(c.message));
    }
}

TEST_F(CloudReceiveSetupTest, AFailedRecordFailsTheOpenWithItsReason)
{
    CloudReceiveOpenPlan plan = fresh();
    // Stands in for a record that cannot be saved. By the time it is called the partial file has
    // been created, so the open has to undo that.
    plan.destination_recorder = [](const CloudCheckpoint &, QString *error) {
        *error = QStringLiteral("Cloud cleanup destination changed its protected context.");
        return false;
    };
    const TransferFileResult result = open(plan);
    EXPECT_FALSE(result.ok);
    cloud_replies::Failure failure;
    EXPECT_FALSE(cloud_receive_check_opened(plan, result, {}, nullptr, &failure));
    EXPECT_EQ(failure.message,
              QStringLiteral("Cloud cleanup destination changed its protected context."));
    // The unrecorded partial is gone, so the next fresh receive can make it again.
    EXPECT_FALSE(QFileInfo::exists(plan.partial_path));
    // Would be refused as a taken path if the failed open had left its file behind.
    EXPECT_TRUE(open(fresh()).ok);
}

// A restore opens what the checkpoint names and proves it is that file, long enough.
TEST_F(CloudReceiveSetupTest, ARestoreOpensItsOwnPartialOrThePlacedOutput)
{
    // Sizes describe the files on disk, while the committed counts describe what the checkpoint's
    // progress claims. The two are set apart on purpose to provoke refusals.
    struct Case
    {
        const char *name;
        qint64 partial_size; // -1: no partial file
        qint64 output_size;  // -1: no output
        bool bind_partial;   // the checkpoint names the file that is there
        quint64 committed_segments;
        qint64 committed_bytes;
        const char *prefix; // null: empty
        const char *message;
        // The expected stage and output_complete are compared on successful rows only; rows with a
        // message check just the refusal.
        CloudReceiveStage next;
        bool output_complete;
    };
    // A chain of segment digests starts as 128 zero digits, the length of a SHA-512 in hex. An
    // empty download commits no segment, so its chain must still have this value.
    const QByteArray zeros(128, '0');
    const QByteArray other(128, 'a');
    // A partial file may be longer than the committed bytes but not shorter: kMiB + 9 passes and
    // kMiB - 1 fails when kMiB is committed. A placed output has to match exactly, in size and in
    // segments. At 1 MiB a segment, kMiB + 1 bytes take two segments, so a count of one is
    // refused.
    const Case cases[] = {
        {"partial as committed", kMiB, -1, true, 1, kMiB, nullptr, nullptr,
         CloudReceiveStage::verify_prefix, false},
        {"partial longer: cut back later", kMiB + 9, -1, true, 1, kMiB, nullptr, nullptr,
         CloudReceiveStage::verify_prefix, false},
        {"bound, nothing committed: no verification", 7, -1, true, 0, 0, nullptr, nullptr,
         CloudReceiveStage::size_partial, false},
        {"partial shorter", kMiB - 1, -1, true, 1, kMiB, nullptr,
         "Cloud checkpoint partial file changed.", CloudReceiveStage::open, false},
        {"another partial", kMiB, -1, false, 1, kMiB, nullptr,
         "Cloud checkpoint partial file changed.", CloudReceiveStage::open, false},
        {"placed output whole", -1, kMiB + 1, true, 2, kMiB + 1, nullptr, nullptr,
         CloudReceiveStage::verify_prefix, true},
        {"placed output of another size", -1, kMiB + 2, true, 2, kMiB + 1, nullptr,
         "Cloud completed download output changed.", CloudReceiveStage::open, true},
        {"placed output not the recorded file", -1, kMiB + 1, false, 2, kMiB + 1, nullptr,
         "Cloud completed download output changed.", CloudReceiveStage::open, true},
        {"placed output short of segments", -1, kMiB + 1, true, 1, kMiB + 1, nullptr,
         "Cloud completed download output changed.", CloudReceiveStage::open, true},
        {"placed empty output, initial prefix", -1, 0, true, 0, 0, "zeros", nullptr,
         CloudReceiveStage::size_partial, true},
        {"placed empty output, another prefix", -1, 0, true, 0, 0, "other",
         "Cloud completed download output integrity changed.", CloudReceiveStage::open, true},
        {"neither file", -1, -1, true, 1, kMiB, nullptr, "Could not safely open the transfer file.",
         CloudReceiveStage::open, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir fresh_dir;
        dir.swap(fresh_dir);
        SetUp();
        ASSERT_TRUE(QDir().mkpath(dir.filePath("in")));
        if (c.partial_size >= 0)
            write_file(partial, QByteArray(c.partial_size, 'p'));
        if (c.output_size >= 0)
            write_file(output, QByteArray(c.output_size, 'o'));
        // The identity is taken from the file this row created. With neither file it is an empty
        // string, and the open itself then fails.
        const QString there = identity_of(c.partial_size >= 0 ? partial : output);
        // "1:2" plays the part of a recorded identity that belongs to some other file.
        checkpoint.recipient_destination_identity = c.bind_partial ? there : QStringLiteral("1:2");
        if (c.prefix != nullptr)
            checkpoint.recipient_prefix_sha512 =
                QString::fromLatin1(QByteArrayView(c.prefix) == "zeros" ? zeros : other);
        // The recorder is left empty although there is a checkpoint: a restore creates no file, so
        // there is no new identity to record.
        CloudReceiveOpenPlan plan{partial, output, true, checkpoint, {}};
        const TransferFileResult result = open(plan);
        CloudReceiveOpened opened;
        cloud_replies::Failure failure;
        // The total follows the output's real size when there is one. In the row of another size
        // both are kMiB + 2, so the refusal comes from the committed kMiB + 1 bytes.
        const bool ok = cloud_receive_check_opened(
            plan, result,
            {c.committed_segments, c.committed_bytes, c.output_size >= 0 ? c.output_size : kMiB + 1, 1},
            &opened, &failure);
        if (c.message == nullptr) {
            ASSERT_TRUE(ok) << failure.message.toStdString();
            EXPECT_EQ(opened.next, c.next);
            EXPECT_EQ(opened.output_complete, c.output_complete);
            // Holds for a placed output as well as for a partial file, since both were matched
            // against the recorded identity.
            EXPECT_TRUE(opened.partial_bound);
            EXPECT_EQ(opened.identity, there);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(failure.status, 400);
            EXPECT_EQ(failure.message, QString::fromLatin1(c.message));
        }
        // A restore never creates, moves or changes a file at open.
        if (c.partial_size >= 0) {
            // With kMiB + 9 on disk and kMiB committed, the extra 9 bytes must still be there
            // after the open.
            EXPECT_EQ(QFileInfo(partial).size(), c.partial_size);
        } else {
            EXPECT_FALSE(QFileInfo::exists(partial));
        }
        if (c.output_size >= 0) {
            EXPECT_EQ(QFileInfo(output).size(), c.output_size);
        }
    }
}

} // namespace cloud_receive_setup_test

namespace cloud_receive_setup_test {

// The committed prefix re-read in whole segments, or in 1 MiB chunks under a budget: the same
// chain, the one a plain re-read of the file gives.
TEST(CloudReceivePrefixTest, BudgetedChunksGiveTheSameChainAsWholeSegments)
{
    // One byte more than a full 32 MiB segment, so the prefix has two segments and the last one is
    // a single byte.
    const qint64 size = 32 * kMiB + 1;
    QByteArray file_bytes(size, Qt::Uninitialized);
    char *const file_bytes_out = file_bytes.data();
    // i * 7 alone repeats every 256 bytes, which would make all 1 MiB chunks equal and hide a
    // mix-up of their order. Adding i / 1000 shifts them: chunk 0 starts with byte 0 and chunk 1,
    // at 1048576, with 1048 & 0xff = 24.
    for (qint64 i = 0; i < size; ++i)
        file_bytes_out[i] = char((i * 7 + i / 1000) & 0xff);

    // Re-reads both segments as a restore would and returns the final chain. hashed counts bytes
    // within the current segment and restarts at 0 for the next, while the planned offset counts
    // from the start of the file. Only the reads of segment 0 are counted, because segment 1 takes
    // one read either way.
    auto run = [&](bool budgeted, int *reads) {
        QString chain(128, QLatin1Char('0'));
        // Carries the unfinished digest of a segment from one chunk to the next, so it has to live
        // outside the read loop.
        std::shared_ptr<crypto::Digest> running;
        for (quint64 segment = 0; segment < 2; ++segment) {
            qint64 hashed = 0;
            for (;;) {
                cloud_replies::Failure failure;
                const auto read =
                    cloud_receive_prefix_read(size, 32, segment, hashed, budgeted, &failure);
                EXPECT_TRUE(read) << failure.message.toStdString();
                if (!read)
                    return QString();
                if (segment == 0)
                    ++*reads;
                // Without a budget one read covers the whole segment, so no running digest is
                // passed.
                chain = cloud_receive_prefix_hash(
                    chain, QByteArrayView(file_bytes.constData() + read->offset, read->length),
                    *read, budgeted ? &running : nullptr);
                EXPECT_FALSE(chain.isEmpty());
                hashed += read->length;
                if (read->completes_segment)
                    break;
            }
        }
        return chain;
    };
    int budgeted_reads = 0;
    int whole_reads = 0;
    const QString budgeted = run(true, &budgeted_reads);
    const QString whole = run(false, &whole_reads);
    // Segment 0 holds 32 MiB, read 1 MiB at a time.
    EXPECT_EQ(budgeted_reads, 32);
    EXPECT_EQ(whole_reads, 1);
    EXPECT_EQ(budgeted, whole);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("prefix"));
    write_file(path, file_bytes);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString error;
    // The expected chain computed another way, straight from a file. Comparing with it shows that
    // the two runs are right and not merely equal to each other.
    const auto reread = cloud_checkpoint_prefix_digest(file, size, 32, 2, &error);
    ASSERT_TRUE(reread) << error.toStdString();
    EXPECT_EQ(whole, *reread);

    // Reads that cannot be: past the last segment, a segment already hashed, a whole segment
    // read from its middle.
    cloud_replies::Failure failure;
    // The prefix has segments 0 and 1, so 2 is the first index out of range.
    EXPECT_FALSE(cloud_receive_prefix_read(size, 32, 2, 0, false, &failure));
    EXPECT_EQ(failure.message, QStringLiteral("Cloud checkpoint progress is invalid."));
    // Segment 1 holds a single byte, so with one byte hashed nothing is left to read.
    EXPECT_FALSE(cloud_receive_prefix_read(size, 32, 1, 1, true, &failure));
    EXPECT_EQ(failure.message, QStringLiteral("Cloud recovery chunk is invalid."));
    // Without a budget a read has to start at the beginning of its segment, so 1 MiB into segment
    // 0 is refused.
    EXPECT_FALSE(cloud_receive_prefix_read(size, 32, 0, kMiB, false, &failure));
    EXPECT_EQ(failure.message, QStringLiteral("Cloud recovery chunk is invalid."));
    // A short chunk hashes to nothing.
    const auto read = cloud_receive_prefix_read(size, 32, 1, 0, false, &failure);
    ASSERT_TRUE(read);
    EXPECT_TRUE(cloud_receive_prefix_hash(whole, QByteArrayView(), *read, nullptr).isEmpty());
}

} // namespace cloud_receive_setup_test
