/*
 * Checks the stored progress of a resumable vault download, from its start through single blocks
 * to the point where it may be committed. Each test begins with a checkpoint for transfer d1, adds
 * blocks through record() with a running count, and reads back the segments that hold one bit and
 * one 16-byte tag per block. A segment covers 4096 blocks. Raw SQL damages rows to show which
 * states a read refuses and when a new begin may throw progress away. Marking ready comes last: it
 * needs all blocks and ends further recording.
 */
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "lib/desktop_client/state/state_store_test_support.h"

#include <functional>

namespace vorlen::desktop {
namespace {

using testing::RawConnection;
using testing::StateStoreTest;

// Describes the download the tests ask for. The default of 5000 blocks needs two segments, one
// full with 4096 and one with the remaining 904. The id is padded, so finding the row under "d1"
// shows that it is trimmed. Begin doesn't require the sizes to agree: 1000 bytes in 64-byte blocks
// would not make 5000 blocks, and it is still accepted.
DesktopVaultDownloadResumeCheckpoint wanted(std::int32_t blocks = 5000)
{
    DesktopVaultDownloadResumeCheckpoint c;
    c.transfer_id = QStringLiteral(" d1 ");
    c.descriptor_json = QStringLiteral("{\"d\":1}");
    c.vault_id = QStringLiteral("vault");
    c.object_id = QStringLiteral("object");
    c.object_version = 3;
    c.plain_byte_size = 1000;
    c.block_size_bytes = 64;
    c.block_count = blocks;
    c.layout_digest_b64 = QStringLiteral("bGF5b3V0");
    c.destination_root = QStringLiteral("/tmp/root");
    c.output_path = QStringLiteral("/tmp/root/out");
    c.partial_path = QStringLiteral("/tmp/root/out.part");
    c.output_commit_policy = 1;
    return c;
}

// 16 bytes is the tag size the store takes; tests below show 15 and 17 refused.
QByteArray tag(char fill)
{
    return QByteArray(16, fill);
}

// Passed with the blocks and again when marking ready, where a different text is refused.
const QString kIdentity = QStringLiteral("{\"partial\":1}");

// Gives each test an open store that already holds an empty checkpoint for d1. A failed ASSERT in
// SetUp keeps the test body from running.
class DownloadCheckpointTest : public StateStoreTest
{
protected:
    void SetUp() override
    {
        StateStoreTest::SetUp();
        store_ = open_store();
        QString error;
        ASSERT_TRUE(store_->begin_vault_download_resume_checkpoint(wanted(), nullptr, &error))
            << error.toStdString();
    }
    // Records one block with the fixed identity and partial size. The count is the total including
    // this block, so callers pass the previous count plus one; repeating or skipping a number is
    // not a neutral choice.
    bool record(std::int32_t block, std::int32_t count, QString *error = nullptr,
        const QByteArray &block_tag = tag('t'))
    {
        return store_->checkpoint_vault_download_block(
            QStringLiteral("d1"), block, kIdentity, 1000, count, block_tag, error);
    }
    std::unique_ptr<SqliteDesktopStateStore> store_;
};

TEST_F(DownloadCheckpointTest, BlocksLandInTheirSegmentBitsAndTagSlots)
{
    QString error;
    // Blocks need not arrive in sequence. These three pick an inner bit, the last bit of segment 0
    // and the first bit of segment 1.
    ASSERT_TRUE(record(10, 1, &error)) << error.toStdString();
    ASSERT_TRUE(record(4095, 2, &error, tag('x'))) << error.toStdString();
    ASSERT_TRUE(record(4096, 3, &error, tag('y'))) << error.toStdString();
    const auto read = store_->vault_download_resume_checkpoint(QStringLiteral(" d1 "), &error);
    ASSERT_TRUE(read) << error.toStdString();
    EXPECT_EQ(read->completed_block_count, 3);
    EXPECT_EQ(read->partial_identity_json, kIdentity);
    ASSERT_EQ(read->segments.size(), 2U);
    const auto &s0 = read->segments[0];
    // 4096 bits make 512 bytes, and 4096 tags of 16 bytes make 65536. Both are at full length
    // although only two blocks of this segment are done.
    ASSERT_EQ(s0.completed_bits.size(), 512);
    EXPECT_EQ(s0.authentication_tags.size(), 65536);
    // Bits count from the lowest: block 10 is byte 10 / 8 = 1, bit 10 % 8 = 2, so 0x04. Block 4095
    // is byte 511, bit 7, so 0x80.
    EXPECT_EQ(static_cast<unsigned char>(s0.completed_bits[1]), 0x04);
    EXPECT_EQ(static_cast<unsigned char>(s0.completed_bits[511]), 0x80);
    // A tag starts at its block number within the segment times 16: 10 gives 160, and 4095 gives
    // 65520, the last slot.
    EXPECT_EQ(s0.authentication_tags.mid(160, 16), tag('t'));
    EXPECT_EQ(s0.authentication_tags.mid(65520, 16), tag('x'));
    // Slot 11 belongs to a block that wasn't recorded, so it stays zero.
    EXPECT_EQ(s0.authentication_tags.mid(176, 16), QByteArray(16, '\0'));
    const auto &s1 = read->segments[1];
    EXPECT_EQ(s1.segment_index, 1);
    // Block 4096 is number 0 within segment 1, hence the lowest bit and the first tag slot.
    EXPECT_EQ(static_cast<unsigned char>(s1.completed_bits[0]), 0x01);
    EXPECT_EQ(s1.authentication_tags.left(16), tag('y'));
}

TEST_F(DownloadCheckpointTest, RefusedBlocksLeaveTheCheckpointAsItWas)
{
    ASSERT_TRUE(record(3, 1));
    ASSERT_TRUE(record(4, 2));
    RawConnection raw(path());
    // A dump of the data taken before the refusals; comparing it at the end catches a partial
    // write in any table it covers.
    const QString before = testing::data_dump(raw);
    struct Case
    {
        std::int32_t block;
        std::int32_t count;
        std::int64_t size;
        QString identity;
        QByteArray tag;
        const char *error;
    };
    // Blocks 3 and 4 are done, so the next count must be 3. Arguments that are wrong by
    // themselves, such as a 15-byte tag, a negative block or a blank identity, are called invalid.
    // Those that clash with the stored checkpoint are called inconsistent, such as count 2 again
    // or block 5000 when the last one is 4999.
    const Case cases[] = {
        { 3, 3, 1000, kIdentity, tag('t'), "Vault download block was already checkpointed" },
        { 5, 2, 1000, kIdentity, tag('t'), "Vault download resume block checkpoint is inconsistent" },
        { 5000, 3, 1000, kIdentity, tag('t'),
            "Vault download resume block checkpoint is inconsistent" },
        { 5, 3, 999, kIdentity, tag('t'), "Vault download resume block checkpoint is inconsistent" },
        { 5, 3, 1000, kIdentity, QByteArray(15, 't'),
            "Vault download resume block checkpoint is invalid" },
        { 5, 3, 1000, kIdentity, QByteArray(17, 't'),
            "Vault download resume block checkpoint is invalid" },
        { -1, 3, 1000, kIdentity, tag('t'), "Vault download resume block checkpoint is invalid" },
        { 5, 0, 1000, kIdentity, tag('t'), "Vault download resume block checkpoint is invalid" },
        { 5, 3, 1000, QStringLiteral("  "), tag('t'),
            "Vault download resume block checkpoint is invalid" },
    };
    for (const Case &c : cases) {
        QString error;
        EXPECT_FALSE(store_->checkpoint_vault_download_block(
            QStringLiteral("d1"), c.block, c.identity, c.size, c.count, c.tag, &error));
        EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.block << "/" << c.count;
    }
    QString error;
    // Recording a block doesn't create a checkpoint; begin must have run for that transfer.
    EXPECT_FALSE(store_->checkpoint_vault_download_block(
        QStringLiteral("other"), 0, kIdentity, 1000, 1, tag('t'), &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume checkpoint is missing"));
    EXPECT_EQ(testing::data_dump(raw), before);
}

TEST_F(DownloadCheckpointTest, ReusedOnlyWhenAllTwelveValuesMatch)
{
    ASSERT_TRUE(record(7, 1));
    bool reused = false;
    QString error;
    // The same request again returns the stored progress instead of an empty checkpoint.
    auto again = store_->begin_vault_download_resume_checkpoint(wanted(), &reused, &error);
    ASSERT_TRUE(again) << error.toStdString();
    EXPECT_TRUE(reused);
    EXPECT_EQ(again->completed_block_count, 1);
    EXPECT_EQ(again->segments.size(), 1U);

    using Change = std::function<void(DesktopVaultDownloadResumeCheckpoint &)>;
    // Each entry changes a single value, so each one alone must be enough to prevent reuse. The
    // descriptor is compared as text: one added space counts, although it means nothing in JSON.
    const std::vector<Change> changes = {
        [](auto &c) { c.descriptor_json += QLatin1Char(' '); },
        [](auto &c) { c.vault_id = QStringLiteral("vault2"); },
        [](auto &c) { c.object_id = QStringLiteral("object2"); },
        [](auto &c) { c.object_version = 4; },
        [](auto &c) { c.plain_byte_size = 1001; },
        [](auto &c) { c.block_size_bytes = 65; },
        [](auto &c) { c.block_count = 4999; },
        [](auto &c) { c.layout_digest_b64 = QStringLiteral("b3RoZXI="); },
        [](auto &c) { c.destination_root = QStringLiteral("/tmp/root2"); },
        [](auto &c) { c.output_path = QStringLiteral("/tmp/root/out2"); },
        [](auto &c) { c.partial_path = QStringLiteral("/tmp/root/out2.part"); },
        [](auto &c) { c.output_commit_policy = 0; },
    };
    RawConnection raw(path());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Put progress back under the original values, then ask with one value changed.
        ASSERT_TRUE(store_->begin_vault_download_resume_checkpoint(wanted(), &reused));
        // The first round still has the block from above. In later rounds the previous changed
        // request replaced the checkpoint, so the block must be recorded again or there would be
        // no progress to lose.
        if (!reused) {
            ASSERT_TRUE(record(7, 1));
        }
        DesktopVaultDownloadResumeCheckpoint changed = wanted();
        changes[i](changed);
        auto fresh = store_->begin_vault_download_resume_checkpoint(changed, &reused, &error);
        ASSERT_TRUE(fresh) << i << ": " << error.toStdString();
        EXPECT_FALSE(reused) << i;
        EXPECT_EQ(fresh->completed_block_count, 0) << i;
        // The segments must go along with the old checkpoint; leftover bits would contradict the
        // new count of 0.
        EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_download_resume_segments")),
            QStringLiteral("0"))
            << i;
    }
}

TEST_F(DownloadCheckpointTest, AnInvalidStoredCheckpointIsReplacedButAFailedReadKeepsIt)
{
    ASSERT_TRUE(record(7, 1));
    RawConnection raw(path());
    // The bitmap no longer adds up: progress is unusable and starts over.
    ASSERT_EQ(raw.exec(QStringLiteral(
                  "update vault_download_resume_checkpoints set completed_block_count = 2")),
        QString());
    // Starts as true so that the check below proves the call wrote false.
    bool reused = true;
    QString error;
    auto fresh = store_->begin_vault_download_resume_checkpoint(wanted(), &reused, &error);
    ASSERT_TRUE(fresh) << error.toStdString();
    EXPECT_FALSE(reused);
    EXPECT_EQ(fresh->completed_block_count, 0);
    EXPECT_EQ(raw.scalar(QStringLiteral("select count(*) from vault_download_resume_segments")),
        QStringLiteral("0"));

    // A read that cannot run reports its error and keeps the verified progress.
    ASSERT_TRUE(record(7, 1));
    // With the column renamed, the query itself fails. That says nothing about whether the
    // progress is good, so begin must return the error and not start over as it does for damaged
    // data.
    ASSERT_EQ(raw.exec(QStringLiteral("alter table vault_download_resume_segments rename column "
                                      "authentication_tags to tags_gone")),
        QString());
    EXPECT_FALSE(store_->begin_vault_download_resume_checkpoint(wanted(), &reused, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(reused);
    // The block recorded before the rename is still counted.
    EXPECT_EQ(raw.scalar(QStringLiteral(
                  "select completed_block_count from vault_download_resume_checkpoints")),
        QStringLiteral("1"));
}

TEST_F(DownloadCheckpointTest, ReadRefusesBadRows)
{
    RawConnection raw(path());
    struct Case
    {
        const char *sql;
        const char *error;
    };
    // Segment rows hold transfer id, index, bits and tags. With 5000 blocks, segment 1 uses 904
    // bits, or 113 bytes, so a bit in the byte after them marks block 5000, which doesn't exist;
    // index 2 is past the last segment. Bits must be 512 bytes long, and 16 bytes of tags are
    // neither empty nor full length. One set bit against a count of 0 is a mismatch, not a bad
    // bitmap.
    const Case cases[] = {
        { "update vault_download_resume_checkpoints set commit_phase = 2",
            "Vault download resume checkpoint has an invalid state" },
        { "update vault_download_resume_checkpoints set output_commit_policy = 5",
            "Vault download resume checkpoint has an invalid state" },
        { "update vault_download_resume_checkpoints set descriptor_json = ' '",
            "Vault download resume checkpoint is invalid" },
        { "update vault_download_resume_checkpoints set destination_root = ''",
            "Vault download resume checkpoint is invalid" },
        { "update vault_download_resume_checkpoints set completed_block_count = 5001",
            "Vault download resume checkpoint is invalid" },
        { "insert into vault_download_resume_segments values('d1', 1, "
          "zeroblob(113) || X'01' || zeroblob(398), X'')",
            "Vault download resume bitmap is invalid" },
        { "insert into vault_download_resume_segments values('d1', 2, zeroblob(512), X'')",
            "Vault download resume bitmap is invalid" },
        { "insert into vault_download_resume_segments values('d1', 0, zeroblob(511), X'')",
            "Vault download resume bitmap is invalid" },
        { "insert into vault_download_resume_segments values('d1', 0, zeroblob(512), "
          "zeroblob(16))",
            "Vault download resume bitmap is invalid" },
        { "insert into vault_download_resume_segments values('d1', 0, X'01' || zeroblob(511), "
          "X'')",
            "Vault download resume bitmap does not match its checkpoint" },
        { "update vault_download_resume_checkpoints set commit_phase = 1",
            "Vault download ready-to-commit checkpoint is invalid" },
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(store_->begin_vault_download_resume_checkpoint(wanted()));
        // Clearing removes the damaged checkpoint together with its segments, so the begin that
        // follows starts from nothing and each case sees only its own damage.
        ASSERT_TRUE(store_->clear_vault_download_resume_checkpoint(QStringLiteral("d1")));
        ASSERT_TRUE(store_->begin_vault_download_resume_checkpoint(wanted()));
        ASSERT_EQ(raw.exec(QString::fromUtf8(c.sql)), QString());
        QString error;
        EXPECT_FALSE(store_->vault_download_resume_checkpoint(QStringLiteral("d1"), &error));
        EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.sql;
    }
    // A segment with empty tags still reads, but no block can be recorded in it.
    ASSERT_TRUE(store_->clear_vault_download_resume_checkpoint(QStringLiteral("d1")));
    ASSERT_TRUE(store_->begin_vault_download_resume_checkpoint(wanted()));
    ASSERT_EQ(raw.exec(QStringLiteral("insert into vault_download_resume_segments values('d1', 0, "
                                      "X'01' || zeroblob(511), X'')")),
        QString());
    // Brings the checkpoint into line with the one bit set above, so the read has no mismatch to
    // refuse.
    ASSERT_EQ(raw.exec(QStringLiteral("update vault_download_resume_checkpoints set "
                                      "completed_block_count = 1, partial_size = 1000, "
                                      "partial_identity_json = 'x'")),
        QString());
    QString error;
    EXPECT_TRUE(store_->vault_download_resume_checkpoint(QStringLiteral("d1"), &error))
        << error.toStdString();
    // Block 1 with count 2 is the right next step, so the refusal comes from the segment: it has
    // no room for the tag at offset 16.
    EXPECT_FALSE(store_->checkpoint_vault_download_block(
        QStringLiteral("d1"), 1, kIdentity, 1000, 2, tag('t'), &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume bitmap is invalid"));

    // A blank id is an error, while an unknown id gives no checkpoint and an empty error. Clearing
    // an unknown id succeeds.
    EXPECT_FALSE(store_->vault_download_resume_checkpoint(QStringLiteral(" "), &error));
    EXPECT_EQ(error, QStringLiteral("Vault download transfer ID is required"));
    EXPECT_FALSE(store_->vault_download_resume_checkpoint(QStringLiteral("never"), &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(store_->clear_vault_download_resume_checkpoint(QStringLiteral("never"), &error));
}

TEST_F(DownloadCheckpointTest, BeginRefusesAnIncompleteCheckpoint)
{
    using Change = std::function<void(DesktopVaultDownloadResumeCheckpoint &)>;
    // Each entry spoils one value of a request that is otherwise complete. Blank texts count as
    // missing, and zero is refused for the version, the block size and the block count.
    const std::vector<Change> changes = {
        [](auto &c) { c.transfer_id = QStringLiteral(" "); },
        [](auto &c) { c.vault_id.clear(); },
        [](auto &c) { c.object_version = 0; },
        [](auto &c) { c.plain_byte_size = -1; },
        [](auto &c) { c.block_size_bytes = 0; },
        [](auto &c) { c.block_count = 0; },
        [](auto &c) { c.destination_root = QStringLiteral("  "); },
        [](auto &c) { c.partial_path.clear(); },
    };
    for (const Change &change : changes) {
        DesktopVaultDownloadResumeCheckpoint c = wanted();
        change(c);
        QString error;
        // Passing null for the reuse flag is allowed here.
        EXPECT_FALSE(store_->begin_vault_download_resume_checkpoint(c, nullptr, &error));
        EXPECT_EQ(error, QStringLiteral("Vault download resume checkpoint is incomplete"));
    }
}

TEST_F(DownloadCheckpointTest, ReadyNeedsEveryBlockAndHappensOnce)
{
    ASSERT_TRUE(store_->clear_vault_download_resume_checkpoint(QStringLiteral("d1")));
    // Three blocks keep the full count within reach of a few calls.
    ASSERT_TRUE(store_->begin_vault_download_resume_checkpoint(wanted(3)));
    ASSERT_TRUE(record(0, 1));
    ASSERT_TRUE(record(2, 2));
    QString error;
    // Two of the three blocks are done; block 1 is the gap.
    EXPECT_FALSE(store_->mark_vault_download_resume_ready_to_commit(
        QStringLiteral("d1"), kIdentity, 1000, &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume checkpoint is incomplete"));
    ASSERT_TRUE(record(1, 3));
    // Now all blocks are there, but the identity differs from the recorded one, so the partial
    // file can't be taken for the one that was checkpointed.
    EXPECT_FALSE(store_->mark_vault_download_resume_ready_to_commit(
        QStringLiteral("d1"), QStringLiteral("{\"other\":1}"), 1000, &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume checkpoint is incomplete"));
    // A blank identity is refused as a bad argument and has its own message.
    EXPECT_FALSE(store_->mark_vault_download_resume_ready_to_commit(
        QStringLiteral("d1"), QStringLiteral(" "), 1000, &error));
    EXPECT_EQ(error, QStringLiteral("Vault download commit checkpoint is invalid"));
    ASSERT_TRUE(store_->mark_vault_download_resume_ready_to_commit(
        QStringLiteral(" d1 "), kIdentity, 1000, &error))
        << error.toStdString();
    // The step from phase 0 to phase 1 happens once; repeating it with the same values is a
    // failure, not a silent success.
    EXPECT_FALSE(store_->mark_vault_download_resume_ready_to_commit(
        QStringLiteral("d1"), kIdentity, 1000, &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume checkpoint was not writable"));
    // Block 1 is already recorded, yet the message speaks of inconsistency: the checks against the
    // checkpoint row come before the look at the bitmap.
    EXPECT_FALSE(record(1, 4, &error));
    EXPECT_EQ(error, QStringLiteral("Vault download resume block checkpoint is inconsistent"));
    const auto read = store_->vault_download_resume_checkpoint(QStringLiteral("d1"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->commit_phase, 1);

    // Removing the resume record takes the checkpoint and its segments along.
    DesktopVaultResumeRecord resume;
    resume.transfer_id = QStringLiteral("d1");
    ASSERT_TRUE(store_->save_vault_resume_record(resume));
    ASSERT_TRUE(store_->remove_vault_resume_record(QStringLiteral(" d1 "), &error));
    RawConnection raw(path());
    // Adds the row counts of all three tables, so 0 means that each of them is empty.
    EXPECT_EQ(raw.scalar(QStringLiteral(
                  "select (select count(*) from vault_download_resume_segments) + (select "
                  "count(*) from vault_download_resume_checkpoints) + (select count(*) from "
                  "vault_resume_transfers)")),
        QStringLiteral("0"));
    EXPECT_TRUE(store_->remove_vault_resume_record(QStringLiteral("never"), &error));
}

// Unlike the similar case above, this row has real progress, 1 of 5000 blocks. A ready phase is
// believed only when the count is complete, so a read can't hand out a partial file as finished.
TEST_F(DownloadCheckpointTest, ARowReadyButShortOfBlocksReadsInvalid)
{
    ASSERT_TRUE(record(0, 1));
    RawConnection raw(path());
    ASSERT_EQ(raw.exec(QStringLiteral("update vault_download_resume_checkpoints set commit_phase = 1")),
        QString());
    QString error;
    EXPECT_FALSE(store_->vault_download_resume_checkpoint(QStringLiteral("d1"), &error));
    EXPECT_EQ(error, QStringLiteral("Vault download ready-to-commit checkpoint is invalid"));
}

} // namespace
} // namespace vorlen::desktop
