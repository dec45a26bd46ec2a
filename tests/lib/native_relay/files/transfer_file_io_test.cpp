/*
 * Exercises TransferFileIo against real files in a temporary folder: opening, reading, staged,
 * durable and gathered writes, resizing, closing and duplicating. Payloads are mostly generated by
 * pattern, wrapped together with a memory grant by the fixture, passed to the object under test
 * and then compared with what a separate QFile reads back. Failures and short transfers come from
 * a fault hook installed through a free function, so it stays in force until it is replaced or
 * cleared. Refusals are checked by their error text as well as their result, because the text
 * tells which check stopped the call.
 */
#include "native_relay/files/transfer_file_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "support/transfer_host_memory_samples.h"

#include <algorithm>
#include <cstring>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <unistd.h>

namespace transfer_file_io_test {

using namespace vorlen::native;
using Mode = TransferFileIo::OpenMode;
using transfer_file_io_detail::TransferFileCall;
using transfer_file_io_detail::TransferFileFault;
using transfer_file_io_detail::set_transfer_file_fault_hook;

constexpr long long mib = 1024 * 1024;

// Byte i is (i * 31 + seed * 7 + i / 4093) mod 256, so with seed 1 byte 0 is 7 and byte 1 is 38.
// The first term alone would repeat every 256 bytes; the i / 4093 term shifts the sequence now and
// then, so data that lands one 4096-byte page off does not compare equal. The value does not
// depend on size, so pattern(3000, 9) is a prefix of pattern(5000, 9), which a later test relies
// on.
QByteArray pattern(qsizetype size, int seed = 1)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Taking the pointer once avoids the detach check that the non-const index operator of
    // QByteArray makes for each byte.
    char *const bytes_out = bytes.data();
    for (qsizetype i = 0; i < size; ++i)
        bytes_out[i] = static_cast<char>((i * 31 + seed * 7 + i / 4093) & 0xff);
    return bytes;
}

// Reads through a descriptor of its own, so it sees what any other reader of the path would see. A
// file that cannot be opened gives "<missing>", which keeps it apart from an empty file in
// comparisons.
QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The ASSERT macros return from this helper only; the calling test runs on after a failure here,
// though it is marked as failed. The QFile destructor flushes and closes, so the bytes are visible
// to other descriptors once the call returns.
void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Gives each test a fresh folder and a fresh TransferResources with one registered owner, from
// which grant draws its reservations. A test body does not run if SetUp fails an ASSERT, so the
// bodies may use owner without checking it.
class TransferFileIoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        owner = resources->register_owner(&owner_object, 256);
        ASSERT_TRUE(owner);
    }
    // The hooks are lambdas that mostly capture locals of the test body by reference. A test that
    // leaves early through an ASSERT skips its own reset, and without this one the next test would
    // call into variables that no longer exist.
    void TearDown() override { set_transfer_file_fault_hook({}); }

    // A refused reservation is recorded as a failure but still returned, so the caller then gets a
    // null pointer.
    std::shared_ptr<TransferMemoryReservation> grant(std::uint64_t bytes)
    {
        auto reservation = resources->reserve_memory(owner, bytes);
        EXPECT_TRUE(reservation);
        return reservation;
    }

    // Funds the larger of capacity and size, since a write is charged for the whole allocation and
    // not just for the bytes in use. The maximum matters for arrays made with fromRawData: they
    // own no allocation, their capacity is 0, and only the size says how much they cover.
    TransferFileBuffer buffer(const QByteArray &bytes)
    {
        return TransferFileBuffer {grant(std::max<qsizetype>(bytes.capacity(), bytes.size())),
            {}, bytes, 0};
    }

    // Opens a name inside the test folder and prints the error text when that fails. It returns
    // null in that case, so callers assert on the result before using it.
    std::unique_ptr<TransferFileIo> open(const QString &name, Mode mode)
    {
        QString error;
        auto io = TransferFileIo::open(dir.filePath(name), mode, &error);
        EXPECT_TRUE(io) << error.toStdString();
        return io;
    }

    QTemporaryDir dir;
    QObject owner_object;
    std::shared_ptr<TransferResources> resources = std::make_shared<TransferResources>(
        TransferResourceLimits {}, [] { return vf::test_support::host_memory(); });
    std::shared_ptr<TransferResourceOwner> owner;
};

TEST_F(TransferFileIoTest, OpenRefusesReceiptsLinksAndExistingNames)
{
    QString error;
    const QString path = dir.filePath(QStringLiteral("a.part"));
    int receipts = 0;
    // Counts its calls, so the final check that receipts is still 0 shows that the refused open
    // below never reached the callback.
    const TransferFileCreationReceipt receipt = [&](const QString &, QString *) {
        ++receipts;
        return true;
    };
    // CreateOrTruncate may meet a file that already exists, and a receipt only makes sense for one
    // that is new. The refusal has to come before anything is created, which the check for a
    // missing path confirms.
    EXPECT_FALSE(TransferFileIo::open(path, Mode::CreateOrTruncate, &error, receipt));
    EXPECT_EQ(error, QStringLiteral("A creation receipt requires a newly created transfer file."));
    EXPECT_FALSE(QFile::exists(path));

    QString identity;
    // The identity handed to the receipt must be the one the opened object reports later, since
    // whoever recorded it can recognise the file by nothing else.
    auto io = TransferFileIo::open(path, Mode::CreateExclusive, &error,
        [&](const QString &id, QString *) {
            identity = id;
            return true;
        });
    ASSERT_TRUE(io);
    EXPECT_EQ(io->identity(), identity);
    EXPECT_FALSE(identity.isEmpty());
    EXPECT_EQ(io->path(), path);

    error.clear();
    // The name is now taken by our own file, and exclusive creation refuses it just as it would
    // refuse a stranger's.
    EXPECT_FALSE(TransferFileIo::open(path, Mode::CreateExclusive, &error));
    EXPECT_EQ(error, QStringLiteral("Could not safely open the transfer file."));

    // A link at the name is never followed, whatever the mode.
    const QString target = dir.filePath(QStringLiteral("outside"));
    write_file(target, "keep");
    const QString link = dir.filePath(QStringLiteral("link.part"));
    ASSERT_TRUE(QFile::link(target, link));
    for (const Mode mode : {Mode::CreateExclusive, Mode::CreateOrTruncate,
             Mode::CreateOrOpenReadWrite, Mode::OpenExistingReadWrite,
             Mode::OpenExistingReadOnly}) {
        // Cleared on each round, so the text left by the previous mode cannot satisfy the
        // comparison.
        error.clear();
        EXPECT_FALSE(TransferFileIo::open(link, mode, &error));
        EXPECT_EQ(error, QStringLiteral("Could not safely open the transfer file."));
    }
    // Also covers CreateOrTruncate: had it followed the link, the target would now be empty.
    EXPECT_EQ(file_bytes(target), QByteArray("keep"));
    EXPECT_EQ(receipts, 0);
}

// A refused receipt removes the file it was asked about, so the name can be created again; a
// file put in its place meanwhile is left alone.
TEST_F(TransferFileIoTest, AFailedReceiptKeepsItsTextAndRemovesOnlyTheFileItMade)
{
    // own_text is what the receipt writes before it returns false, or null when it writes nothing.
    // In the second case the open must supply a text of its own, so a refusal never comes back
    // without a reason.
    struct Case
    {
        const char *own_text;
        const char *expected;
    };
    const Case cases[] = {
        {"Owned elsewhere.", "Owned elsewhere."},
        {nullptr, "Could not record transfer file cleanup ownership."},
    };
    int index = 0;
    for (const Case &c : cases) {
        const QString path = dir.filePath(QStringLiteral("r%1").arg(index++));
        QString error;
        EXPECT_FALSE(TransferFileIo::open(path, Mode::CreateExclusive, &error,
            [&](const QString &, QString *text) {
                if (c.own_text)
                    *text = QString::fromLatin1(c.own_text);
                return false;
            }));
        EXPECT_EQ(error, QString::fromLatin1(c.expected));
        EXPECT_FALSE(QFile::exists(path));
        // Exclusive creation succeeds only if the refused attempt left nothing at the name.
        EXPECT_TRUE(TransferFileIo::open(path, Mode::CreateExclusive, &error));
    }

    const QString path = dir.filePath(QStringLiteral("swapped"));
    QString error;
    EXPECT_FALSE(TransferFileIo::open(path, Mode::CreateExclusive, &error,
        [&](const QString &, QString *) {
            // The new file is not visible at its path during the receipt, which is what lets
            // write_file put a foreign file there. Cleanup after the refusal must then not remove
            // by name alone, or it would delete that foreign file.
            EXPECT_FALSE(QFile::exists(path));
            write_file(path, "someone else's");
            return false;
        }));
    EXPECT_EQ(file_bytes(path), QByteArray("someone else's"));
}

// The receipt runs while the new file has no name yet, so a crash at any moment leaves either
// nothing at the path or the file the receipt recorded. Whatever ends the open between receipt
// and name leaves nothing of ours, and a file that took the name meanwhile is refused and kept.
TEST_F(TransferFileIoTest, ANewFileTakesItsNameOnlyAfterItsReceipt)
{
    // One way for an open to end: what the receipt answers, what happens to the name meanwhile,
    // whether the naming call fails, and whether an object is expected back.
    struct Case
    {
        const char *name;
        bool receipt_ok;
        bool foreign_file; // someone else's file appears at the name during the receipt
        int link_error; // the naming itself fails
        bool opened;
    };
    const Case cases[] = {
        {"recorded, then named", true, false, 0, true},
        {"receipt refused", false, false, 0, false},
        {"a foreign file took the name", true, true, 0, false},
        {"recorded, naming failed", true, false, EIO, false},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, so a listing shows only what that case left behind.
        const QString folder = dir.filePath(QStringLiteral("c%1").arg(index++));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString path = QDir(folder).filePath(QStringLiteral("x.part"));
        set_transfer_file_fault_hook([&](TransferFileCall call) {
            // A link_error of 0 injects no error and the naming call goes ahead; EIO makes that
            // one call fail after the receipt has already agreed. Calls of other kinds run
            // unchanged.
            return call == TransferFileCall::link ? TransferFileFault {c.link_error, -1} : TransferFileFault {};
        });
        QString recorded;
        QStringList seen_during_receipt;
        QString error;
        auto io = TransferFileIo::open(path, Mode::CreateExclusive, &error,
            [&](const QString &identity, QString *) {
                recorded = identity;
                // Hidden and System are included so that a temporary file under a dotted name, or
                // a dangling link, would show up as well. The list must be empty: the file exists
                // at this point but has no name in the folder.
                seen_during_receipt = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                    | QDir::NoDotAndDotDot);
                if (c.foreign_file)
                    write_file(path, "someone else's");
                return c.receipt_ok;
            });
        // Cleared before the checks, because the cases that open the path again need the naming
        // call to work.
        set_transfer_file_fault_hook({});
        EXPECT_FALSE(recorded.isEmpty());
        EXPECT_TRUE(seen_during_receipt.isEmpty()) << seen_during_receipt.join(u',').toStdString();
        EXPECT_EQ(bool(io), c.opened) << error.toStdString();
        const QStringList left
            = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        if (c.opened) {
            ASSERT_TRUE(io);
            EXPECT_EQ(io->identity(), recorded);
            EXPECT_EQ(left, QStringList {QStringLiteral("x.part")});
            struct stat status {};
            ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
            // The identity is the device and inode numbers in decimal, joined by a colon.
            // Comparing it with a fresh stat of the path proves that the named file is the very
            // one the receipt recorded, not a copy made afterwards.
            EXPECT_EQ(QStringLiteral("%1:%2").arg(quint64(status.st_dev)).arg(quint64(status.st_ino)), recorded);
            // A link count of 1 means that no second name for the file was left anywhere on the
            // file system.
            EXPECT_EQ(status.st_nlink, 1u);
            EXPECT_EQ(status.st_mode & 0777, 0600u);
            // Writes land in the named file.
            EXPECT_TRUE(io->write_durable(0, buffer("abc"), &error)) << error.toStdString();
            EXPECT_EQ(file_bytes(path), QByteArray("abc"));
        } else if (c.foreign_file) {
            // The receipt agreed here, so it is the naming step that fails, and it must fail
            // rather than replace the file that got there first.
            EXPECT_EQ(error, QStringLiteral("Could not safely open the transfer file."));
            EXPECT_EQ(left, QStringList {QStringLiteral("x.part")});
            EXPECT_EQ(file_bytes(path), QByteArray("someone else's"));
        } else {
            EXPECT_TRUE(left.isEmpty()) << left.join(u',').toStdString();
            EXPECT_FALSE(error.isEmpty());
            // The name is free for the next attempt.
            EXPECT_TRUE(TransferFileIo::open(path, Mode::CreateExclusive, &error));
        }
    }
}

TEST_F(TransferFileIoTest, WritesReadsResizesAndReportsTheSize)
{
    auto io = open(QStringLiteral("f"), Mode::CreateOrOpenReadWrite);
    ASSERT_TRUE(io);
    QString error;
    const QByteArray first = pattern(3000);
    const QByteArray second = pattern(5000, 2);
    ASSERT_TRUE(io->write_durable(0, buffer(first), &error)) << error.toStdString();
    // Starts where the first write ended, at 3000, so both together make 8000 bytes. This write
    // does not flush by itself, hence the separate sync.
    ASSERT_TRUE(io->write_uncommitted(3000, buffer(second), &error));
    ASSERT_TRUE(io->sync(&error));
    EXPECT_EQ(io->size(&error), 8000);
    EXPECT_EQ(file_bytes(dir.filePath(QStringLiteral("f"))), first + second);

    // Bytes 1000 to 4999 cross the seam at 3000, taking 2000 bytes from each write. The result
    // carries the grant that paid for it, so the reservation lives as long as the bytes do.
    auto read = io->read(1000, 4000, grant(4000), &error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bytes, (first + second).mid(1000, 4000));
    EXPECT_EQ(read->caller_value, 0u);
    EXPECT_FALSE(read->keepalive);
    EXPECT_EQ(read->reservation->granted_bytes(), 4000u);

    // With a preallocated region the bytes land in it, without an allocation of their own.
    std::vector<char> storage(6000, 0);
    // The last argument of read is an offset into the region. With 6000 bytes of storage and an
    // offset of 1000, the 2000 bytes land at 1000 to 2999, and the pointer comparison shows that
    // nothing was copied elsewhere.
    auto regional = grant(6000);
    regional->region = {storage.data(), storage.size()};
    read = io->read(0, 2000, regional, &error, 1000);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bytes.constData(), storage.data() + 1000);
    EXPECT_EQ(read->bytes, first.left(2000));
    // One byte too far: 4001 + 2000 is 6001, and the region holds 6000.
    EXPECT_FALSE(io->read(0, 2000, regional, &error, 4001));
    EXPECT_EQ(error, QStringLiteral("The transfer file read was incomplete."));
    // Here the offset itself lies beyond the region. A check that computed 6000 - 6001 in an
    // unsigned type would wrap to a huge remainder and let the read through, so this case is
    // tested apart from the one above.
    EXPECT_FALSE(io->read(0, 2000, regional, &error, 6001));
    EXPECT_EQ(error, QStringLiteral("The transfer file read was incomplete."));

    // Past the end is a short read.
    EXPECT_FALSE(io->read(7000, 2000, grant(2000), &error));
    // The file ends at 8000, so only 1000 of the 2000 bytes exist. A partial result is not handed
    // out; the whole read fails.
    EXPECT_EQ(error, QStringLiteral("The transfer file read was incomplete."));

    ASSERT_TRUE(io->resize_durable(100, &error));
    EXPECT_EQ(io->size(&error), 100);
    EXPECT_EQ(file_bytes(dir.filePath(QStringLiteral("f"))), first.left(100));
    const auto identity = io->content_identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size, 100);
}

TEST_F(TransferFileIoTest, BadArgumentsAndModesFailWithTheirTexts)
{
    // The order matters: OpenExistingReadOnly needs the file that the exclusive open creates.
    auto writer = open(QStringLiteral("w"), Mode::CreateExclusive);
    auto reader = open(QStringLiteral("w"), Mode::OpenExistingReadOnly);
    ASSERT_TRUE(writer && reader);
    const std::int64_t top = std::numeric_limits<std::int64_t>::max();
    const QString durable = QStringLiteral("Could not durably write the transfer file.");
    const QString staged = QStringLiteral("Could not write the staged transfer file.");
    const QString read_failed = QStringLiteral("Could not read the transfer file.");
    QString error;

    TransferFileBuffer unfunded {nullptr, {}, QByteArray("abc"), 0};
    EXPECT_FALSE(writer->write_durable(0, unfunded, &error));
    EXPECT_EQ(error, durable);
    // Three bytes against a grant of two. The staged write has an error text of its own, which
    // tells its failures apart from those of a durable write.
    TransferFileBuffer small {grant(2), {}, QByteArray("abc"), 0};
    EXPECT_FALSE(writer->write_uncommitted(0, small, &error));
    EXPECT_EQ(error, staged);
    // Capacity counts: a large array holding few bytes needs a grant for all of it.
    QByteArray roomy;
    roomy.reserve(4096);
    roomy.append("abc");
    TransferFileBuffer capacity {grant(100), {}, roomy, 0};
    EXPECT_FALSE(writer->write_durable(0, capacity, &error));
    EXPECT_EQ(error, durable);
    EXPECT_FALSE(writer->write_durable(-1, buffer("abc"), &error));
    EXPECT_EQ(error, durable);
    // The offset alone is valid, but top - 1 plus 3 bytes would pass the largest 64-bit value. The
    // end of the range has to be checked without computing an overflowing sum.
    EXPECT_FALSE(writer->write_durable(top - 1, buffer("abc"), &error));
    EXPECT_EQ(error, durable);
    EXPECT_FALSE(reader->write_durable(0, buffer("abc"), &error));
    EXPECT_EQ(error, durable);

    EXPECT_FALSE(writer->read(0, 0, grant(1), &error));
    EXPECT_EQ(error, read_failed);
    EXPECT_FALSE(reader->read(-1, 1, grant(1), &error));
    EXPECT_EQ(error, read_failed);
    EXPECT_FALSE(reader->read(0, -1, grant(1), &error));
    EXPECT_EQ(error, read_failed);
    EXPECT_FALSE(reader->read(top, 1, grant(1), &error));
    EXPECT_EQ(error, read_failed);
    // The file is empty, so this read would come up short in any case. The text is the one for a
    // refused request and not the one for an incomplete read, which shows that the funding is
    // checked before the file is read.
    EXPECT_FALSE(reader->read(0, 2, grant(1), &error));
    EXPECT_EQ(error, read_failed);
    EXPECT_FALSE(reader->read(0, 1, nullptr, &error));
    EXPECT_EQ(error, read_failed);

    // A handle opened read-only refuses to flush, with the text of the flush and not a general
    // one.
    EXPECT_FALSE(reader->sync(&error));
    EXPECT_EQ(error, QStringLiteral("Could not durably flush the transfer file."));
    EXPECT_FALSE(writer->resize_durable(-1, &error));
    EXPECT_EQ(error, QStringLiteral("Could not durably resize the transfer file."));
    // None of the refused calls may have touched the file. An empty array also proves that it
    // still exists, since a missing file would read as "<missing>".
    EXPECT_EQ(file_bytes(dir.filePath(QStringLiteral("w"))), QByteArray());
}

TEST_F(TransferFileIoTest, AFileReplacedAtItsPathIsNeverWritten)
{
    const QString path = dir.filePath(QStringLiteral("p"));
    auto io = open(QStringLiteral("p"), Mode::CreateOrOpenReadWrite);
    ASSERT_TRUE(io);
    QString error;
    ASSERT_TRUE(io->write_durable(0, buffer("first"), &error));
    ASSERT_TRUE(io->content_identity());

    // Three ways the path can stop naming the opened file: nothing is there, another file is
    // there, or a symbolic link leads back to the same file. The last is the subtle one, because a
    // check that followed links would find the same inode and accept it.
    enum class Change { moved, renamed_over, link_to_itself };
    for (const Change change : {Change::moved, Change::renamed_over, Change::link_to_itself}) {
        SCOPED_TRACE(static_cast<int>(change));
        const QString away = dir.filePath(QStringLiteral("away"));
        ASSERT_EQ(::rename(QFile::encodeName(path).constData(), QFile::encodeName(away).constData()), 0);
        if (change == Change::renamed_over)
            write_file(path, "other");
        if (change == Change::link_to_itself) {
            ASSERT_TRUE(QFile::link(away, path));
        }

        // The write is aimed at offset 5, right behind "first". If it got through, the file now
        // called away would grow, and the size and content checks below would notice.
        EXPECT_FALSE(io->write_durable(5, buffer("second"), &error));
        EXPECT_EQ(error, QStringLiteral("Could not durably write the transfer file."));
        EXPECT_FALSE(io->matches_path(&error));
        EXPECT_EQ(error, QStringLiteral("The transfer file path changed."));
        EXPECT_FALSE(io->content_identity());
        // The descriptor itself is still the file we opened.
        EXPECT_EQ(io->size(&error), 5);
        EXPECT_EQ(file_bytes(away), QByteArray("first"));
        if (change == Change::renamed_over) {
            EXPECT_EQ(file_bytes(path), QByteArray("other"));
        }

        // Removes whatever the round put at the path. For a link that is the link itself and not
        // its target; in the moved case there is nothing to remove, so the result is ignored.
        QFile::remove(path);
        ASSERT_EQ(::rename(QFile::encodeName(away).constData(), QFile::encodeName(path).constData()), 0);
        // A changed path does not spoil the handle for good: once the file is back under its name,
        // the comparison succeeds again and the next round starts from a good state.
        ASSERT_TRUE(io->matches_path(&error));
    }
}

TEST_F(TransferFileIoTest, GatherWritesCheckTheirFunding)
{
    auto io = open(QStringLiteral("g"), Mode::CreateOrOpenReadWrite);
    ASSERT_TRUE(io);
    const QString invalid = QStringLiteral("The transfer write batch is invalid.");
    const QString funded = QStringLiteral("The transfer write batch exceeds its funded limit.");
    const QString shared = QStringLiteral("The transfer write batch reuses an insufficient memory grant.");
    const QByteArray three = pattern(3 * mib);
    const auto four = grant(4 * mib);
    const auto eight = grant(8 * mib + 1);
    TransferFileBuffer one_byte = buffer("x");
    // A raw view of three, so the bytes are not copied and only the size counts against the grant.
    // The array three must stay alive and unchanged while the views are in use.
    TransferFileBuffer over {eight, {}, QByteArray::fromRawData(three.constData(), 3 * mib), 0};

    struct Case
    {
        const char *name;
        std::int64_t offset;
        QList<TransferFileBuffer> buffers;
        QString error;
    };
    // The expected texts also fix the order of the checks. Two 3 MiB views each fit a 4 MiB grant
    // but need 6 MiB together, so the reuse is named. Three such views come to 9 MiB, which passes
    // the 8 MiB batch limit as well as their shared grant, and the limit is what gets reported.
    // Nine buffers are refused by count, one more than the batch of eight that succeeds below.
    const std::vector<Case> cases = {
        {"empty", 0, {}, invalid},
        {"nine", 0, QList<TransferFileBuffer>(9, one_byte), invalid},
        {"negative offset", -1, {one_byte}, invalid},
        {"no reservation", 0, {TransferFileBuffer {nullptr, {}, "x", 0}}, funded},
        {"over the grant", 0, {TransferFileBuffer {grant(1), {}, "xy", 0}}, funded},
        {"above 8 MiB", 0,
            {TransferFileBuffer {eight, {}, QByteArray(8 * mib + 1, 'a'), 0}}, funded},
        {"two 3 MiB in one 4 MiB grant", 0,
            {TransferFileBuffer {four, {}, QByteArray::fromRawData(three.constData(), 3 * mib), 0},
                TransferFileBuffer {four, {}, QByteArray::fromRawData(three.constData(), 3 * mib), 0}},
            shared},
        {"three views totalling 9 MiB", 0, {over, over, over}, funded},
        {"offset overflow", std::numeric_limits<std::int64_t>::max(), {one_byte},
            QStringLiteral("Could not prepare the transfer write batch.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        // Filled with 7 so that a refused batch has to reset the counters; values left untouched
        // would fail the checks for 0.
        TransferFileIo::GatherStats stats {7, 7, 7};
        EXPECT_FALSE(io->write_gather_durable(c.offset, c.buffers, &error, &stats));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(stats.frames, 0);
        EXPECT_EQ(stats.file_sync_operations, 0);
    }
    QString error;
    EXPECT_EQ(io->size(&error), 0);

    // Two views sharing one grant that covers both, and eight buffers at once.
    const QByteArray a = pattern(mib, 3);
    // Exactly enough for the two 1 MiB views that share it, so the sum may reach the grant but not
    // exceed it.
    const auto both = grant(2 * mib);
    QList<TransferFileBuffer> batch {TransferFileBuffer {both, {}, QByteArray::fromRawData(a.constData(), mib), 1},
        TransferFileBuffer {both, {}, QByteArray::fromRawData(a.constData(), mib), 2}};
    for (int i = 0; i < 6; ++i)
        batch.append(buffer(pattern(1000, i)));
    TransferFileIo::GatherStats stats;
    // Starts at offset 10 in an empty file, which leaves a gap that reads as zeros. That is why
    // expected begins with ten zero bytes. All eight buffers are covered by a single flush.
    ASSERT_TRUE(io->write_gather_durable(10, batch, &error, &stats)) << error.toStdString();
    EXPECT_EQ(stats.frames, 8);
    EXPECT_EQ(stats.file_sync_operations, 1);
    EXPECT_EQ(stats.parent_sync_operations, 0);
    QByteArray expected(10, '\0');
    for (const auto &b : batch)
        expected += b.bytes;
    EXPECT_EQ(file_bytes(dir.filePath(QStringLiteral("g"))), expected);
}

TEST_F(TransferFileIoTest, DataReachesTheDiskBeforeTheFlushAndOnlyDurableWritesFlush)
{
    auto io = open(QStringLiteral("o"), Mode::CreateOrOpenReadWrite);
    ASSERT_TRUE(io);
    std::vector<TransferFileCall> calls;
    // Records the kind of each call in order and injects nothing, so the operations run for real
    // while the sequence is captured.
    set_transfer_file_fault_hook([&](TransferFileCall call) {
        calls.push_back(call);
        return TransferFileFault {};
    });
    QString error;
    using C = TransferFileCall;
    ASSERT_TRUE(io->write_uncommitted(0, buffer("abc"), &error));
    EXPECT_EQ(calls, std::vector<C>({C::write}));
    calls.clear();
    ASSERT_TRUE(io->write_durable(0, buffer("abc"), &error));
    EXPECT_EQ(calls, std::vector<C>({C::write, C::sync}));
    calls.clear();
    // Two buffers, yet only one write call is expected: the batch goes out as a unit and is
    // followed by one flush.
    ASSERT_TRUE(io->write_gather_durable(3, {buffer("de"), buffer("fg")}, &error, nullptr));
    EXPECT_EQ(calls, std::vector<C>({C::write, C::sync}));
    calls.clear();
    ASSERT_TRUE(io->resize_durable(4, &error));
    EXPECT_EQ(calls, std::vector<C>({C::resize, C::sync}));
}

// Pages of `path` the page cache holds now; -1 when it cannot be told.
long long cached_pages(const QString &path)
{
    // An empty file also ends in -1, because a mapping of length 0 is not allowed and there would
    // be no pages to ask about.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // mincore answers for mapped memory, so the file is mapped first. Mapping reads nothing in by
    // itself, so the measurement does not change what it measures, and the mapping stays valid
    // after the descriptor is closed.
    void *map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return -1;
    const long page = ::sysconf(_SC_PAGESIZE);
    // One entry per page, rounded up so that a partly filled last page counts. With 4096-byte
    // pages, 4097 bytes need two entries.
    std::vector<unsigned char> resident(static_cast<size_t>((st.st_size + page - 1) / page));
    const bool told = ::mincore(map, static_cast<size_t>(st.st_size), resident.data()) == 0;
    ::munmap(map, static_cast<size_t>(st.st_size));
    // Only the lowest bit says whether a page is resident; the other bits are reserved, so they
    // are masked out before counting.
    return told ? std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }) : -1;
}

// A received file once filled its receiver's page cache: each batch took fresh pages, which
// cost far more than the copy where a host lends the memory, so the first run was slow.
TEST_F(TransferFileIoTest, DurableWritesGiveTheirCachedPagesBackAndUncommittedOnesKeepThem)
{
    struct statfs fs {};
    ASSERT_EQ(::statfs(QFile::encodeName(dir.path()).constData(), &fs), 0);
    if (fs.f_type == 0x01021994) // tmpfs: its pages are the file, nothing to give back
        GTEST_SKIP() << "the test folder is memory-backed";
    const QByteArray first = pattern(2 * mib, 3);
    const QByteArray second = pattern(mib, 4);
    QString error;
    {
        auto io = open(QStringLiteral("durable"), Mode::CreateOrOpenReadWrite);
        ASSERT_TRUE(io);
        // The first 2 MiB go in as two buffers of 1 MiB, which covers the gathered path; the last
        // MiB goes through write_durable to cover the single one.
        ASSERT_TRUE(io->write_gather_durable(0, {buffer(first.left(mib)), buffer(first.mid(mib))}, &error, nullptr))
            << error.toStdString();
        // Must run before the content is compared, since reading the file back would itself fill
        // the cache.
        EXPECT_EQ(cached_pages(dir.filePath(QStringLiteral("durable"))), 0);
        ASSERT_TRUE(io->write_durable(2 * mib, buffer(second), &error)) << error.toStdString();
        EXPECT_EQ(cached_pages(dir.filePath(QStringLiteral("durable"))), 0);
        ASSERT_TRUE(io->close(&error)) << error.toStdString();
    }
    EXPECT_EQ(file_bytes(dir.filePath(QStringLiteral("durable"))), first + second);
    {
        auto io = open(QStringLiteral("staged"), Mode::CreateOrOpenReadWrite);
        ASSERT_TRUE(io);
        ASSERT_TRUE(io->write_uncommitted(0, buffer(first), &error)) << error.toStdString();
        // Every page is expected to be still cached: 2 MiB is 512 pages of 4096 bytes. This also
        // shows that cached_pages can report something other than 0, so the checks above mean
        // something.
        EXPECT_EQ(cached_pages(dir.filePath(QStringLiteral("staged"))), 2 * mib / ::sysconf(_SC_PAGESIZE));
        ASSERT_TRUE(io->close(&error)) << error.toStdString();
    }
}

// The hint reserves space once, at the next write and from its offset; the size stays what was
// written, so a file cut short or resized says exactly what it holds.
TEST_F(TransferFileIoTest, AnExtentHintReservesSpaceButNeverChangesTheSize)
{
    const QString path = dir.filePath(QStringLiteral("hinted"));
    // st_blocks counts units of 512 bytes whatever the block size of the file system, so this is
    // the space in use on disk and not the file size. A failed stat gives -1, which cannot be
    // mistaken for an empty file.
    const auto allocated = [&] {
        struct stat status {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_blocks * 512LL : -1LL;
    };
    const QByteArray bytes = pattern(mib + 3, 5);
    QString error;
    auto io = open(QStringLiteral("hinted"), Mode::CreateOrOpenReadWrite);
    ASSERT_TRUE(io);
    io->set_extent_hint(8 * mib);
    EXPECT_EQ(allocated(), 0); // nothing before a write
    // The buffers hold 1 MiB and 3 bytes, so the file ends at 1048579 while the reservation runs
    // to 8 MiB. The odd length would reveal a size rounded up to a block or taken from the hint.
    ASSERT_TRUE(io->write_gather_durable(0, {buffer(bytes.left(mib)), buffer(bytes.mid(mib))}, &error, nullptr))
        << error.toStdString();
    EXPECT_EQ(io->size(&error), mib + 3);
    EXPECT_EQ(QFileInfo(path).size(), mib + 3);
    const long long reserved = allocated();
    struct statfs fs {};
    ASSERT_EQ(::statfs(QFile::encodeName(dir.path()).constData(), &fs), 0);
    // Reserving depends on the file system, so the amount is only asserted where it is known to
    // work. The size checks hold on any of them.
    if (fs.f_type == 0xEF53 || fs.f_type == 0x01021994) { // ext2/3/4 and tmpfs reserve
        EXPECT_GE(reserved, 8 * mib);
    }
    const auto identity = io->content_identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size, mib + 3);
    // A hint at or below the write's offset reserves nothing more.
    io->set_extent_hint(mib);
    // The write begins at 1 MiB + 3, beyond the new hint of 1 MiB. Its four bytes fit into space
    // the file already has, so the allocated amount must stay exactly the same.
    ASSERT_TRUE(io->write_durable(mib + 3, buffer(QByteArray("tail")), &error)) << error.toStdString();
    EXPECT_EQ(allocated(), reserved);
    ASSERT_TRUE(io->resize_durable(1000, &error)) << error.toStdString();
    // QFileInfo keeps what it has once looked up, so a new object is made for each check to get
    // the current size.
    EXPECT_EQ(QFileInfo(path).size(), 1000);
    ASSERT_TRUE(io->close(&error)) << error.toStdString();
    EXPECT_EQ(file_bytes(path), bytes.left(1000));
}

// Page-aligned batches take the path around the page cache and the others the usual one; mixed on
// one file, over ranges the other path wrote and cached before, the file holds what came last.
TEST_F(TransferFileIoTest, AlignedAndUnalignedBatchesMixOnOneFile)
{
    constexpr std::size_t page = 4096;
    constexpr qsizetype block = 64 * 1024;
    // Memory from the aligned form of operator new must be released with the matching aligned
    // delete; the default deleter of unique_ptr would not do that.
    const auto release = [](char *data) { ::operator delete[](data, std::align_val_t {page}); };
    std::unique_ptr<char[], decltype(release)> storage(
        static_cast<char *>(::operator new[](4 * block, std::align_val_t {page})), release);
    const QByteArray first = pattern(4 * block, 6);
    const QByteArray second = pattern(4 * block, 7);
    // Copies the bytes to the same position in the aligned storage and wraps them without another
    // copy, so the address stays as aligned as from is. The buffer is only a view: a later call
    // for the same range changes what an earlier buffer shows, so each batch has to be written
    // before its range is reused.
    const auto aligned = [&](const QByteArray &bytes, qsizetype from, qsizetype length) {
        std::memcpy(storage.get() + from, bytes.constData() + from, static_cast<size_t>(length));
        return buffer(QByteArray::fromRawData(storage.get() + from, length));
    };
    const QString path = dir.filePath(QStringLiteral("mixed"));
    QString error;
    auto io = open(QStringLiteral("mixed"), Mode::CreateOrOpenReadWrite);
    ASSERT_TRUE(io);
    // Unaligned first, and read back so its pages are cached.
    ASSERT_TRUE(io->write_uncommitted(0, buffer(first), &error)) << error.toStdString();
    ASSERT_TRUE(io->read(0, 4 * block, grant(4 * block), &error));
    // Aligned over it: the cached pages must not hide the new bytes.
    ASSERT_TRUE(io->write_gather_durable(0, {aligned(second, 0, block), aligned(second, block, block)}, &error, nullptr))
        << error.toStdString();
    // The aligned batch replaced the first two blocks, 131072 bytes, and the rest still comes from
    // the unaligned write. file_bytes reads through the page cache, so stale pages would show up
    // here.
    QByteArray expected = second.left(2 * block) + first.mid(2 * block);
    EXPECT_EQ(file_bytes(path), expected);
    auto read = io->read(0, 4 * block, grant(4 * block), &error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bytes, expected);
    // An aligned address at an unaligned offset, then an odd-length tail past the end.
    ASSERT_TRUE(io->write_gather_durable(2 * block + 512, {aligned(second, 2 * block, block)}, &error, nullptr))
        << error.toStdString();
    // Starting at 131072 + 512, the block reaches into the next one and ends at 197120. An aligned
    // address is not enough for the path around the cache; the file offset counts too.
    expected.replace(2 * block + 512, block, second.mid(2 * block, block));
    // Both views start at the same storage address, which is harmless because they carry the same
    // bytes. The batch appends 65536 + 100 bytes, so the file ends at 327780, a length that is no
    // multiple of a page.
    ASSERT_TRUE(io->write_gather_durable(4 * block, {aligned(second, 3 * block, block), aligned(second, 3 * block, 100)},
        &error, nullptr))
        << error.toStdString();
    expected += second.mid(3 * block, block) + second.mid(3 * block, 100);
    EXPECT_EQ(io->size(&error), expected.size());
    EXPECT_EQ(file_bytes(path), expected);
    // One durable buffer takes the same paths: aligned over cached pages, then unaligned.
    ASSERT_TRUE(io->write_uncommitted(block, buffer(first.left(block)), &error)) << error.toStdString();
    ASSERT_TRUE(io->read(0, 4 * block, grant(4 * block), &error));
    // Overwrites the whole block that was just staged, so the staged bytes never enter expected.
    // Were they to reappear, newer data would have lost to older cached pages.
    ASSERT_TRUE(io->write_durable(block, aligned(first, 2 * block, block), &error)) << error.toStdString();
    expected.replace(block, block, first.mid(2 * block, block));
    // Neither the offset nor the length of 1000 fits a page, so this one changes part of a page
    // written just before by the aligned call.
    ASSERT_TRUE(io->write_durable(block + 100, aligned(second, 0, 1000), &error)) << error.toStdString();
    expected.replace(block + 100, 1000, second.left(1000));
    read = io->read(0, expected.size(), grant(expected.size()), &error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bytes, expected);
    ASSERT_TRUE(io->close(&error)) << error.toStdString();
    EXPECT_EQ(file_bytes(path), expected);
}

TEST_F(TransferFileIoTest, ShortTransfersContinueAndFaultsAreReportedNotHidden)
{
    const QString path = dir.filePath(QStringLiteral("s"));
    auto io = open(QStringLiteral("s"), Mode::CreateOrOpenReadWrite);
    ASSERT_TRUE(io);
    const QByteArray data = pattern(100000);
    QString error;

    // The kernel may move fewer bytes than asked: every call moves at most 777 here.
    set_transfer_file_fault_hook([](TransferFileCall) { return TransferFileFault {0, 777}; });
    ASSERT_TRUE(io->write_durable(0, buffer(data.left(50000)), &error));
    // Steps of 777 do not divide 20000: after 25 of them 19425 bytes are out, and the next may end
    // inside the second buffer. Resuming must therefore find the right buffer and the right
    // position in it.
    ASSERT_TRUE(io->write_gather_durable(50000,
        {buffer(data.mid(50000, 20000)), buffer(data.mid(70000, 30000))}, &error, nullptr));
    auto read = io->read(0, 100000, grant(100001), &error);
    ASSERT_TRUE(read) << error.toStdString();
    EXPECT_EQ(read->bytes, data);
    EXPECT_EQ(file_bytes(path), data);

    // run performs one operation that has to fail with text. fail_at counts only calls of the kind
    // in call, starting at 1.
    struct Case
    {
        const char *name;
        TransferFileCall call;
        int fail_at; // the n-th call of that kind fails with ENOSPC / EIO
        std::function<bool(QString *)> run;
        QString text;
    };
    const std::vector<Case> cases = {
        {"write runs out of space midway", TransferFileCall::write, 2,
            [&](QString *e) { return io->write_durable(0, buffer(pattern(5000, 9)), e); },
            QStringLiteral("Could not durably write the transfer file.")},
        {"staged write runs out of space", TransferFileCall::write, 1,
            [&](QString *e) { return io->write_uncommitted(0, buffer(pattern(5000, 9)), e); },
            QStringLiteral("Could not write the staged transfer file.")},
        {"flush of a write fails", TransferFileCall::sync, 1,
            [&](QString *e) { return io->write_durable(0, buffer(data.left(10)), e); },
            QStringLiteral("Could not durably write the transfer file.")},
        {"batch runs out of space", TransferFileCall::write, 3,
            [&](QString *e) {
                return io->write_gather_durable(0, {buffer(pattern(3000, 9)), buffer(pattern(3000, 8))}, e, nullptr);
            },
            QStringLiteral("Could not write the complete transfer batch.")},
        {"flush of a batch fails", TransferFileCall::sync, 1,
            [&](QString *e) { return io->write_gather_durable(0, {buffer(data.left(10))}, e, nullptr); },
            QStringLiteral("Could not durably write the transfer batch.")},
        {"resize fails", TransferFileCall::resize, 1,
            [&](QString *e) { return io->resize_durable(10, e); },
            QStringLiteral("Could not durably resize the transfer file.")},
        {"flush fails", TransferFileCall::sync, 1, [&](QString *e) { return io->sync(e); },
            QStringLiteral("Could not durably flush the transfer file.")},
        {"read fails midway", TransferFileCall::read, 2,
            [&](QString *e) { return io->read(0, 5000, grant(5001), e).has_value(); },
            QStringLiteral("The transfer file read was incomplete.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int seen = 0;
        // Every other call moves at most 1000 bytes, which makes "midway" exact: a write failing
        // at its second call has already stored 1000 bytes, and the batch failing at its third has
        // stored 2000.
        set_transfer_file_fault_hook([&](TransferFileCall call) {
            if (call != c.call)
                return TransferFileFault {0, 1000};
            ++seen;
            return seen == c.fail_at ? TransferFileFault {ENOSPC, -1} : TransferFileFault {0, 1000};
        });
        QString text;
        EXPECT_FALSE(c.run(&text));
        EXPECT_EQ(text, c.text);
        set_transfer_file_fault_hook({});
        // A failed operation never closes the descriptor, and the file is still whole.
        EXPECT_EQ(io->size(&error), 100000);
        // The hook has been cleared by now, so these checks reach the real file. The handle must
        // remain usable, because the following cases go on with the same one.
        EXPECT_TRUE(io->matches_path(&error));
    }
    // What reached the file before the space ran out is there; nothing beyond.
    const QByteArray after = file_bytes(path);
    // The batch leaves the first 2000 bytes of pattern(3000, 9) in place, and the later flush case
    // rewrites bytes 0 to 9 with the original data. So bytes 10 to 1999 hold the pattern with seed
    // 9, and everything from 2000 on is untouched.
    EXPECT_EQ(after.mid(10, 1990), pattern(3000, 9).mid(10, 1990));
    EXPECT_EQ(after.mid(2000), data.mid(2000));
}

// A durable write is held inside its flush on a second thread while each other operation is tried
// from this one. All of them must be turned away at once instead of waiting.
TEST_F(TransferFileIoTest, OneOperationAtATime)
{
    auto io = open(QStringLiteral("b"), Mode::CreateOrOpenReadWrite);
    ASSERT_TRUE(io);
    std::latch entered(1);
    std::latch release(1);
    set_transfer_file_fault_hook([&](TransferFileCall call) {
        if (call == TransferFileCall::sync) {
            entered.count_down();
            release.wait();
        }
        return TransferFileFault {};
    });
    QString first_error;
    bool first = false;
    std::thread writer([&] { first = io->write_durable(0, buffer("abc"), &first_error); });
    // Waiting here makes sure the writer is inside the flush, so the refusals below do not depend
    // on timing.
    entered.wait();
    const QString busy = QStringLiteral("The file already has an active operation.");
    QString error = QStringLiteral("kept");
    // close is in the list as well: letting it through would take the descriptor away from the
    // flush that is still running.
    const std::vector<std::function<bool()>> others = {
        [&] { return io->write_durable(0, buffer("x"), &error); },
        [&] { return io->write_gather_durable(0, {buffer("x")}, &error, nullptr); },
        [&] { return io->read(0, 1, grant(1), &error).has_value(); },
        [&] { return io->size(&error).has_value(); },
        [&] { return io->sync(&error); },
        [&] { return io->resize_durable(0, &error); },
        [&] { return io->matches_path(&error); },
        [&] { return io->close(&error); },
    };
    for (const auto &other : others) {
        error.clear();
        EXPECT_FALSE(other());
        EXPECT_EQ(error, busy);
    }
    release.count_down();
    // The join must come before first and first_error are read, since the other thread writes them
    // without any lock.
    writer.join();
    EXPECT_TRUE(first) << first_error.toStdString();
    // Three bytes from the held write and nothing else: neither the refused writes nor the resize
    // to 0 had any effect.
    EXPECT_EQ(io->size(&error), 3);
}

TEST_F(TransferFileIoTest, CloseRepeatsItsFirstOutcome)
{
    auto io = open(QStringLiteral("c"), Mode::CreateExclusive);
    ASSERT_TRUE(io);
    QString error;
    EXPECT_TRUE(io->close(&error));
    EXPECT_TRUE(io->closed());
    EXPECT_TRUE(io->close(&error));
    EXPECT_FALSE(io->matches_path(&error));
    EXPECT_FALSE(io->write_durable(0, buffer("x"), &error));
    EXPECT_FALSE(io->size(&error));
    // The text comes from the last call, size, and is what a closed handle reports, as distinct
    // from the busy text or that of a changed path.
    EXPECT_EQ(error, QStringLiteral("The transfer file handle is unavailable or changed."));
    EXPECT_FALSE(io->content_identity());

    auto failing = open(QStringLiteral("d"), Mode::CreateExclusive);
    ASSERT_TRUE(failing);
    set_transfer_file_fault_hook([](TransferFileCall call) {
        return call == TransferFileCall::close ? TransferFileFault {EIO, -1} : TransferFileFault {};
    });
    // The injected EIO must reach the caller, since a failing close can be the first sign that
    // data was lost.
    EXPECT_FALSE(failing->close(&error));
    EXPECT_EQ(error, QStringLiteral("The transfer file close reported an error."));
    set_transfer_file_fault_hook({});
    error.clear();
    // The hook is gone, so a real second close would not see the injected error. Getting the same
    // failure again shows that the outcome is remembered. On Linux a descriptor is released even
    // when close reports an error, and by a second attempt its number may belong to another file.
    EXPECT_FALSE(failing->close(&error));
    EXPECT_EQ(error, QStringLiteral("The transfer file close reported an error."));
}

TEST_F(TransferFileIoTest, DuplicatesACertifiedFileOnlyOnItsThread)
{
    const QString path = dir.filePath(QStringLiteral("cert"));
    write_file(path, "certified");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QString error;
    // The object works on a descriptor of its own, and the QFile stays open and with its owner, as
    // the next checks show.
    auto io = TransferFileIo::duplicate_certified(file, path, &error);
    ASSERT_TRUE(io) << error.toStdString();
    EXPECT_TRUE(file.isOpen());
    auto read = io->read(0, 9, grant(10), &error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bytes, QByteArray("certified"));
    EXPECT_TRUE(io->sync(&error));

    std::unique_ptr<TransferFileIo> elsewhere;
    QString thread_error;
    // The same open file is refused when asked for from another thread than the one it belongs to.
    // Joining at once lets elsewhere and thread_error be read without a race.
    std::thread([&] { elsewhere = TransferFileIo::duplicate_certified(file, path, &thread_error); }).join();
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(thread_error, QStringLiteral("The certified transfer file is unavailable on this lane."));

    QFile closed(path);
    // This QFile was never opened, so there is no descriptor to duplicate; the text is the same as
    // for the wrong thread.
    EXPECT_FALSE(TransferFileIo::duplicate_certified(closed, path, &error));
    EXPECT_EQ(error, QStringLiteral("The certified transfer file is unavailable on this lane."));

    // The file is open and on its own thread, but the path given does not name it, so the handle
    // is refused just like one whose file was moved.
    EXPECT_FALSE(TransferFileIo::duplicate_certified(file, dir.filePath(QStringLiteral("other")), &error));
    EXPECT_EQ(error, QStringLiteral("The transfer file path changed."));
}

} // namespace transfer_file_io_test
