/*
 * Drives a RelaySendPipeline over a real temporary file and checks which packets come out, when,
 * and what holds them back. A typical test builds a memory governor, opens a ScriptedSource, calls
 * prepare_reader and then pumps until front has a packet, which consume_front removes. The
 * pipeline reads through a ScriptedHandle, so the fixture's HandleScript is shared between the
 * test thread and the worker that reads. Encrypted packets are opened again with the same key and
 * compared with the bytes the fixture wrote.
 */
#include "native_relay/send/relay_send_pipeline.h"

#include "client_side_crypto/ws_relay_encryption.h"
#include "native_relay/send/local_relay_source.h"

#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

#include <QFile>
#include <QObject>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>

namespace relay_send_pipeline_test {

using namespace vorlen::native;
using vf::test_support::kGiB;
using vf::test_support::wait_until;

constexpr std::int64_t mib = 1048576;

// The sample adds a tenth of the 16 GiB total to the budget asked for. The sampler captures by
// value because it outlives this call inside the governor.
std::shared_ptr<TransferResources> governor_with_budget(std::uint64_t budget)
{
    const std::uint64_t total = 16 * kGiB;
    return std::make_shared<TransferResources>(TransferResourceLimits {},
        [=] { return vf::test_support::host_memory(total, total / 10 + budget); });
}

// Byte i is i * 11 + 1 cut to eight bits, so byte 31 is 342 - 256 = 86. The key is the same on
// each call, which lets open_frame rebuild it.
QByteArray frame_key()
{
    QByteArray key(32, Qt::Uninitialized);
    for (int i = 0; i < key.size(); ++i)
        key[i] = char(i * 11 + 1);
    return key;
}

// What the test lets the handle do: hold the read of one offset back until released, report
// another identity, and count reads and closes.
struct HandleScript
{
    // No read starts at a negative offset, so -1 holds nothing back.
    std::int64_t hold_offset = -1;
    bool foreign_identity = false;
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::atomic<int> reads { 0 };
    std::atomic<int> closes { 0 };
    std::atomic<bool> holding { false };

    // Setting the flag under the mutex keeps a worker from missing the wake-up between testing it
    // and going to sleep. The flag is never cleared, so a second call changes nothing and later
    // reads at the held offset pass straight through.
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        released_cv.notify_all();
    }
};

// Forwards to a real handle and applies the script around it. The script is a bare pointer into
// the fixture, so the fixture has to outlive the handle and any read still running in it.
class ScriptedHandle : public RelaySourceReadHandle
{
public:
    ScriptedHandle(std::shared_ptr<RelaySourceReadHandle> inner, HandleScript *script)
        : inner(std::move(inner))
        , script(script)
    {
        // this-> is needed: the parameter of the same name has been moved from and is null by now.
        // The identity is copied here, so foreign_identity takes effect only if it is set before
        // the handle is made.
        identity_ = this->inner->identity();
        if (script->foreign_identity)
            identity_.size += 1;
    }
    const RelaySourceIdentity &identity() const override { return identity_; }
    RelaySourceReadResult read_at(long long offset, long long length,
        const std::atomic<bool> &cancel, std::span<char> buffer) override
    {
        // The match is on the exact start of a read. With 1 MiB frames a hold_offset of 2 MiB
        // stops the read of the third frame; a read that merely runs across that offset would not
        // stop.
        if (offset == script->hold_offset) {
            // Held on the worker until the test lets go; the cancel flag does not end it.
            script->holding = true;
            std::unique_lock lock(script->mutex);
            script->released_cv.wait(lock, [this] { return script->released; });
        }
        // Counted after the hold, so a read that is still held does not show in reads.
        ++script->reads;
        return inner->read_at(offset, length, cancel, buffer);
    }
    bool close(QString *error) override
    {
        ++script->closes;
        return inner->close(error);
    }

private:
    std::shared_ptr<RelaySourceReadHandle> inner;
    HandleScript *script;
    RelaySourceIdentity identity_;
};

// A real file whose read handles follow the script.
class ScriptedSource : public RelaySource
{
public:
    ScriptedSource(const QString &path, HandleScript *script)
        : inner(path, QString(), QString(), false)
        , script(script)
    {
    }
    bool open(QString *error) override { return inner.open(error); }
    void close() override { inner.close(); }
    bool is_open() const override { return inner.is_open(); }
    RelaySourceFailure failure() const override { return inner.failure(); }
    long long size() const override { return inner.size(); }
    long long position() const override { return inner.position(); }
    bool seek(long long position, QString *error) override { return inner.seek(position, error); }
    QByteArray read(long long max_bytes, QString *error) override { return inner.read(max_bytes, error); }
    RelaySourceIdentity identity() const override { return inner.identity(); }
    bool verify_identity(const RelaySourceIdentity &expected, QString *error) const override
    {
        return inner.verify_identity(expected, error);
    }
    std::shared_ptr<RelaySourceReadHandle> make_read_handle(
        const RelaySourceIdentity &expected, QString *error) override
    {
        auto handle = inner.make_read_handle(expected, error);
        if (!handle)
            return {};
        return std::make_shared<ScriptedHandle>(std::move(handle), script);
    }

    LocalRelaySource inner;
    HandleScript *script;
};

class RelaySendPipelineTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Leaves the written content in bytes as the expected result. The pattern starts 1, 6, 10 and
    // repeats every 2048 bytes, so whole 1 MiB frames hold equal plaintext; index and offset tell
    // them apart, not content.
    QString write_file(std::int64_t size)
    {
        bytes = QByteArray(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 37 + 11) >> 3);
        const QString path = dir.filePath(QStringLiteral("source-%1.bin").arg(size));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    std::unique_ptr<ScriptedSource> open_source(std::int64_t size)
    {
        auto source = std::make_unique<ScriptedSource>(write_file(size), &script);
        QString error;
        EXPECT_TRUE(source->open(&error)) << error.toStdString();
        return source;
    }

    // The two generations differ so that a test can see each one reach its own field in the
    // packet.
    RelaySendProfile plain_profile(std::int64_t size, std::int64_t chunk)
    {
        RelaySendProfile profile;
        profile.file_size = size;
        profile.chunk_bytes = chunk;
        profile.control_generation = 3;
        profile.attempt_generation = 4;
        return profile;
    }

    RelaySendProfile encrypted_profile(std::int64_t size)
    {
        RelaySendProfile profile;
        profile.file_size = size;
        // Rounds up: 2 MiB gives 2 and 2 MiB + 1 gives 3. An empty file still needs one frame to
        // carry the final mark.
        profile.frame_count = size == 0 ? 1 : (size - 1) / mib + 1;
        profile.key = frame_key();
        profile.encrypted = true;
        return profile;
    }

    // Pumps until a packet is at the front and takes it.
    std::shared_ptr<const RelaySendPacket> take(RelaySendPipeline &pipeline, std::int64_t budget)
    {
        std::shared_ptr<const RelaySendPacket> packet;
        // A failed pipeline also ends the wait, so the caller gets null instead of a timeout;
        // consume_front is then skipped because it throws when nothing is at the front. Pumping
        // comes before the take and not after it, so no piece has yet been planned in place of the
        // one taken.
        EXPECT_TRUE(wait_until([&] {
            pipeline.pump(true, budget, 0);
            packet = pipeline.front();
            return packet || pipeline.failed;
        }));
        if (packet)
            pipeline.consume_front();
        return packet;
    }

    QTemporaryDir dir;
    QByteArray bytes;
    HandleScript script;
    QObject lane;
};

// Returns the plaintext, or a word naming the step that failed, so that a comparison with the
// file's bytes fails and shows which step it was.
QByteArray open_frame(const RelaySendPacket &packet)
{
    vorlen::crypto::VfHeader header;
    const auto *data = reinterpret_cast<const std::uint8_t *>(packet.bytes.constData());
    if (!vorlen::crypto::parse_header(data, std::size_t(packet.bytes.size()), header))
        return "unparsed";
    QByteArray plain(qsizetype(header.plaintext_length), Qt::Uninitialized);
    const QByteArray key = frame_key();
    if (!vorlen::crypto::decrypt_relay_frame_into(
            std::span(reinterpret_cast<const std::uint8_t *>(key.constData()), 32), header,
            std::span(data, std::size_t(packet.bytes.size())),
            std::span(reinterpret_cast<std::uint8_t *>(plain.data()), std::size_t(plain.size()))))
        return "unsealed";
    // Decryption alone does not tie the frame to the packet's own labels, so the header's index
    // and final flag are compared with them as well.
    if (header.chunk_index != packet.frame_index
        || bool(header.flags & vorlen::crypto::kRelayFrameFinalFlag) != packet.final_frame)
        return "mislabelled";
    return plain;
}

// A slow piece holds back the ones behind it; what comes out is always in file order.
TEST_F(RelaySendPipelineTest, PiecesComeOutInFileOrderBehindAHeldPiece)
{
    auto governor = governor_with_budget(kGiB);
    // Six frames: five full ones and a last one of 3 bytes.
    const std::int64_t size = 5 * mib + 3;
    auto source = open_source(size);
    script.hold_offset = 2 * mib;
    // A failed ASSERT returns early, and the guard still wakes the worker then. It is destroyed
    // after the pipeline but before the source and the governor.
    const auto unblock = qScopeGuard([&] { script.release(); });
    RelaySendPipeline pipeline(governor, &lane, encrypted_profile(size), {});
    ASSERT_TRUE(pipeline.prepare_reader(*source, source->identity(), 0));
    // A budget of 0 is enough here: it limits plain pieces, while encrypted ones are planned
    // regardless.
    for (std::int64_t k = 0; k < 2; ++k) {
        const auto packet = take(pipeline, 0);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->offset, k * mib);
    }
    ASSERT_TRUE(wait_until([&] {
        pipeline.pump(true, 0, 0);
        return script.holding.load();
    }));
    // Frames 3 to 5 may be finished by now, but none may appear while frame 2 is missing.
    for (int i = 0; i < 20; ++i) {
        pipeline.pump(true, 0, 0);
        EXPECT_FALSE(pipeline.front());
    }
    EXPECT_TRUE(pipeline.pending_work());
    EXPECT_THROW(pipeline.consume_front(), std::logic_error);
    script.release();
    QByteArray received;
    for (std::int64_t k = 2; k < 6; ++k) {
        const auto packet = take(pipeline, 0);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->frame_index, std::uint32_t(k));
        EXPECT_EQ(packet->offset, k * mib);
        received += open_frame(*packet);
    }
    EXPECT_EQ(received, bytes.mid(2 * mib));
    EXPECT_FALSE(pipeline.pending_work());
    EXPECT_FALSE(pipeline.failed);
}

// At most 64 pieces are in flight: the 65th is planned only once the first is taken.
TEST_F(RelaySendPipelineTest, TheSixtyFifthRecordWaits)
{
    auto governor = governor_with_budget(kGiB);
    auto source = open_source(100);
    // One-byte chunks make 100 pieces, and a budget of 1000 exceeds the file, so only the limit on
    // records can stop planning.
    RelaySendPipeline pipeline(governor, &lane, plain_profile(100, 1), {});
    ASSERT_TRUE(pipeline.prepare_reader(*source, source->identity(), 0));
    // Waiting until no work is pending shows that finished but untaken pieces still count against
    // the 64.
    ASSERT_TRUE(wait_until([&] {
        pipeline.pump(true, 1000, 0);
        return !pipeline.pending_work() && pipeline.record_count() == 64;
    }));
    pipeline.pump(true, 1000, 0);
    EXPECT_EQ(pipeline.record_count(), 64u);
    const auto first = take(pipeline, 1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, bytes.left(1));
    EXPECT_EQ(first->control_generation, 3u);
    EXPECT_EQ(first->attempt_generation, 4u);
    // take pumps while 64 records still fill the limit and then consumes, which leaves 63 until
    // the next pump plans one more.
    EXPECT_EQ(pipeline.record_count(), 63u);
    pipeline.pump(true, 1000, 0);
    EXPECT_EQ(pipeline.record_count(), 64u);
    QByteArray received = first->bytes;
    while (received.size() < 100) {
        const auto packet = take(pipeline, 1000);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->offset, received.size());
        received += packet->bytes;
    }
    EXPECT_EQ(received, bytes);
}

// Expected split of a file of size bytes: the number of frames and the plaintext length of the
// last one; the frames before it are 1 MiB.
struct FrameCase
{
    const char *name;
    std::int64_t size;
    std::int64_t frames;
    std::int64_t last_length;
};

class RelaySendPipelineFrames : public RelaySendPipelineTest,
                                public ::testing::WithParamInterface<FrameCase>
{
};

TEST_P(RelaySendPipelineFrames, FramesCoverTheFileAndOnlyTheLastIsFinal)
{
    const FrameCase c = GetParam();
    auto governor = governor_with_budget(kGiB);
    auto source = open_source(c.size);
    RelaySendPipeline pipeline(governor, &lane, encrypted_profile(c.size), {});
    ASSERT_TRUE(pipeline.prepare_reader(*source, source->identity(), 0));
    QByteArray received;
    for (std::int64_t k = 0; k < c.frames; ++k) {
        const auto packet = take(pipeline, 0);
        ASSERT_TRUE(packet) << pipeline.failure.toStdString();
        EXPECT_TRUE(packet->encrypted);
        EXPECT_EQ(packet->final_frame, k + 1 == c.frames);
        const std::int64_t length = k + 1 == c.frames ? c.last_length : mib;
        EXPECT_EQ(packet->length, length);
        // A frame is 28 bytes longer than its plaintext, so the empty file still yields a packet
        // of 28 bytes.
        EXPECT_EQ(packet->bytes.size(), length + 28);
        received += open_frame(*packet);
    }
    EXPECT_EQ(received, bytes);
    pipeline.pump(true, 0, 0);
    EXPECT_FALSE(pipeline.front());
    EXPECT_EQ(pipeline.record_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RelaySendPipelineFrames,
    ::testing::Values(FrameCase { "WholeFrames", 2 * mib, 2, mib },
        FrameCase { "OneByteMore", 2 * mib + 1, 3, 1 }, FrameCase { "Empty", 0, 1, 0 }),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return std::string(info.param.name); });

// Sealed frames lie in pooled blocks that their packets keep: the pieces after one still held,
// made in the blocks that others let go of, never touch its frame.
TEST_F(RelaySendPipelineTest, AHeldPacketKeepsItsPooledFrameWhileLaterPiecesReuseBlocks)
{
    // 25 frames, the last of 5 bytes. The loop drops each packet at the end of its turn, which
    // gives up its share of the block, while held keeps the first one.
    const std::int64_t size = 24 * mib + 5;
    auto governor = governor_with_budget(64 * mib);
    auto source = open_source(size);
    RelaySendPipeline pipeline(governor, &lane, encrypted_profile(size), {});
    ASSERT_TRUE(pipeline.prepare_reader(*source, source->identity(), 0));
    const auto held = take(pipeline, 0);
    ASSERT_TRUE(held) << pipeline.failure.toStdString();
    const QByteArray first = open_frame(*held);
    QByteArray received = first;
    for (std::int64_t k = 1; k < 25; ++k) {
        const auto packet = take(pipeline, 0);
        ASSERT_TRUE(packet) << pipeline.failure.toStdString();
        ASSERT_TRUE(packet->block);
        EXPECT_EQ(packet->bytes.constData(), packet->block.get());
        EXPECT_NE(packet->bytes.constData(), held->bytes.constData());
        received += open_frame(*packet);
    }
    EXPECT_EQ(received, bytes);
    // Opened a second time after 24 later frames: a block written over would fail to decrypt or
    // carry another index.
    EXPECT_EQ(open_frame(*held), first);
    EXPECT_EQ(first, bytes.left(mib));
}

TEST_F(RelaySendPipelineTest, PlainBudgetZeroPlansNothing)
{
    auto governor = governor_with_budget(kGiB);
    auto source = open_source(1000);
    RelaySendPipeline pipeline(governor, &lane, plain_profile(1000, 100), {});
    ASSERT_TRUE(pipeline.prepare_reader(*source, source->identity(), 0));
    EXPECT_FALSE(pipeline.pump(true, 0, 0));
    EXPECT_EQ(pipeline.record_count(), 0u);
    EXPECT_FALSE(pipeline.pending_work());
    EXPECT_FALSE(pipeline.front());
    // A budget of 150 funds one whole piece and half of the next.
    const auto first = take(pipeline, 150);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length, 100);
    // Covers bytes 100 to 149 and keeps that length although this take offers a new 150.
    const auto second = take(pipeline, 150);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->length, 50);
    EXPECT_EQ(second->bytes, bytes.mid(100, 50));
}

TEST_F(RelaySendPipelineTest, ForeignReadHandleIdentityFailsBeforeAnyRead)
{
    auto governor = governor_with_budget(kGiB);
    auto source = open_source(3 * mib);
    // Has to come before prepare_reader, which makes the handle. The handle then reports a size
    // one byte larger than the identity the pipeline was given.
    script.foreign_identity = true;
    RelaySendPipeline pipeline(governor, &lane, encrypted_profile(3 * mib), {});
    EXPECT_FALSE(pipeline.prepare_reader(*source, source->identity(), 0));
    EXPECT_TRUE(pipeline.failed);
    EXPECT_TRUE(pipeline.source_changed);
    EXPECT_EQ(pipeline.failure, QStringLiteral("The selected file changed and cannot be resumed safely."));
    EXPECT_FALSE(pipeline.pump(true, 0, 0));
    EXPECT_FALSE(pipeline.front());
    EXPECT_TRUE(wait_until([&] { return pipeline.settled(); }));
    EXPECT_EQ(script.reads.load(), 0);
}

// Too little memory leaves the pipeline unfunded; it goes on once memory comes free and the
// governor says so.
TEST_F(RelaySendPipelineTest, TinyMemoryBudgetBlocksFundingUntilCapacityComesBack)
{
    auto governor = governor_with_budget(kGiB);
    // Read back from the governor instead of assumed, so the blocker leaves exactly 1 MiB. That is
    // less than the 8716512 bytes an encrypted pipeline reserves first.
    const std::uint64_t budget = governor->snapshot().memory_budget_bytes;
    ASSERT_GT(budget, 4u * 1048576u);
    QObject other;
    auto blocker_owner = governor->register_owner(&other, 4);
    auto blocker = governor->reserve_memory(blocker_owner, budget - 1048576);
    ASSERT_TRUE(blocker);
    auto source = open_source(3 * mib);
    RelaySendPipeline pipeline(governor, &lane, encrypted_profile(3 * mib), {});
    EXPECT_FALSE(pipeline.prepare_reader(*source, source->identity(), 0));
    // Lack of memory is a wait and not a failure: failed stays false and the governor counts a
    // waiter, so prepare_reader can be called again.
    EXPECT_TRUE(pipeline.funding_blocked);
    EXPECT_FALSE(pipeline.failed);
    EXPECT_EQ(governor->snapshot().memory_waiters, 1u);
    int capacity = 0;
    // Connected before the blocker lets go, so the signal cannot come too early to be counted.
    QObject::connect(governor.get(), &TransferResources::capacityChanged, &lane, [&] { ++capacity; });
    blocker.reset();
    ASSERT_TRUE(wait_until([&] { return capacity > 0; }));
    ASSERT_TRUE(pipeline.prepare_reader(*source, source->identity(), 0));
    QByteArray received;
    for (int k = 0; k < 3; ++k) {
        const auto packet = take(pipeline, 0);
        ASSERT_TRUE(packet);
        EXPECT_FALSE(pipeline.funding_blocked);
        received += open_frame(*packet);
    }
    EXPECT_EQ(received, bytes);
}

// A cancelled pipeline is settled only once its last stage has ended and the reader is closed.
TEST_F(RelaySendPipelineTest, SettledOnlyAfterStagesAndRetirement)
{
    auto governor = governor_with_budget(kGiB);
    auto source = open_source(2 * mib);
    script.hold_offset = 0;
    const auto unblock = qScopeGuard([&] { script.release(); });
    RelaySendPipeline pipeline(governor, &lane, encrypted_profile(2 * mib), {});
    ASSERT_TRUE(pipeline.prepare_reader(*source, source->identity(), 0));
    ASSERT_TRUE(wait_until([&] {
        pipeline.pump(true, 0, 0);
        return script.holding.load();
    }));
    pipeline.cancel();
    EXPECT_FALSE(pipeline.pump(true, 0, 0));
    EXPECT_FALSE(pipeline.front());
    // The held read ignores the cancel, so its stage has not ended. Processing events must not
    // settle the pipeline, and the handle must not be closed under a running read.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        EXPECT_FALSE(pipeline.settled());
    }
    EXPECT_EQ(script.closes.load(), 0);
    EXPECT_TRUE(pipeline.close_error().isEmpty());
    script.release();
    ASSERT_TRUE(wait_until([&] { return pipeline.settled(); }));
    EXPECT_EQ(script.closes.load(), 1);
    EXPECT_TRUE(pipeline.close_error().isEmpty());
}

TEST_F(RelaySendPipelineTest, ConstructionRefusesABadProfileOrMissingLane)
{
    auto governor = governor_with_budget(kGiB);
    RelaySendProfile behind = plain_profile(10, 1);
    behind.start_offset = 11;
    EXPECT_THROW(RelaySendPipeline(governor, &lane, behind, {}), std::invalid_argument);
    EXPECT_THROW(RelaySendPipeline(governor, nullptr, plain_profile(10, 1), {}), std::invalid_argument);
    EXPECT_THROW(RelaySendPipeline({}, &lane, plain_profile(10, 1), {}), std::invalid_argument);
    auto owner = governor->register_owner(&lane, 256);
    const auto encrypted = RelaySendPipeline::reserve_first(governor, owner, true);
    ASSERT_TRUE(encrypted);
    // Pins the exact size of the first reservation in either mode; changing how much the pipeline
    // asks for up front changes these two figures.
    EXPECT_EQ(encrypted->granted_bytes(), 8716512u);
    const auto plain = RelaySendPipeline::reserve_first(governor, owner, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->granted_bytes(), 851968u);
}

} // namespace relay_send_pipeline_test
