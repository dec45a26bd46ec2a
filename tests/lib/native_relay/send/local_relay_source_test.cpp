/*
 * Exercises a local file source against a real 4096-byte file: reading in sequence, handing out
 * handles that read at absolute offsets, and comparing its identity with a saved one. The fixture
 * writes the file before each test and keeps the same bytes in memory, so expected data is sliced
 * from that array. A source must be opened before it yields an identity, and handles and resume
 * checks are then built from that identity. The later tests edit the file, lock it or name an
 * absent one to pin down which failure kind or message comes back.
 */
#include "native_relay/send/local_relay_source.h"
#include "native_relay/transport/relay_transport_helpers.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/file_write_lock_process.h"

#include <functional>
#include <sys/stat.h>
#include <thread>

using namespace vorlen::native;

namespace {

// Expected both when a handle is asked for bytes outside the file and when a saved identity no
// longer matches.
const QString resume_changed = QStringLiteral("The selected file changed and cannot be resumed safely.");

class LocalRelaySourceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("send.bin"));
        // The i / 256 term makes each 256-byte row differ from the one before: byte 0 is 0, while
        // byte 256 is 1792 + 1 = 1793, stored as 1. With i * 7 alone the pattern would repeat
        // every 256 bytes, and a read from the wrong row could pass.
        for (int i = 0; i < 4096; ++i)
            bytes.append(static_cast<char>(i * 7 + i / 256));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The local QFile closes when SetUp returns, which flushes its buffer before a test opens
        // the path.
        file.write(bytes);
    }

    QTemporaryDir dir;
    QString path;
    QByteArray bytes;
    // Stays false for the whole test, so both reader threads can share it as their cancel flag.
    std::atomic<bool> no_cancel {false};
};

TEST_F(LocalRelaySourceTest, OpensReadsAndHandsOutPositionalHandles)
{
    LocalRelaySource source(path, QStringLiteral("file-1"), QString(), false);
    // open() fills in the identity; until then not even the key given to the constructor is
    // reported.
    EXPECT_TRUE(source.identity().source_key.isEmpty());
    EXPECT_FALSE(source.uses_windows_journal());
    QString error;
    ASSERT_TRUE(source.open(&error)) << error.toStdString();
    const RelaySourceIdentity identity = source.identity();
    EXPECT_EQ(identity.source_key, QStringLiteral("file-1"));
    EXPECT_EQ(identity.size, bytes.size());
    EXPECT_TRUE(source.verify_identity(identity, &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(source.read(100, &error), bytes.left(100));
    EXPECT_EQ(source.position(), 100);
    EXPECT_TRUE(source.seek(bytes.size(), &error));
    // The end of the file, 4096, is a legal position, but 4097 is refused. The refusal sets
    // failure() and leaves the source usable, as the next seek shows.
    EXPECT_FALSE(source.seek(bytes.size() + 1, &error));
    EXPECT_EQ(error, QStringLiteral("Could not seek the selected file."));
    EXPECT_EQ(source.failure(), RelaySourceFailure::Unreadable);
    EXPECT_TRUE(source.seek(10, &error));
    char exact[20];
    // The array's own size sets the length, so this reads bytes 10 to 29 and nothing less would
    // count as success.
    EXPECT_TRUE(source.read_into(exact, &error));
    EXPECT_EQ(QByteArray(exact, 20), bytes.mid(10, 20));
    // A zero-length read is an error on the source itself, whereas a handle accepts one within the
    // file's bounds.
    EXPECT_TRUE(source.read(0, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Could not read the selected file."));

    auto handle = source.make_read_handle(identity, &error);
    ASSERT_TRUE(handle);
    // Two threads on one handle always get their own bytes and never move the source.
    const qint64 position = source.position();
    // Reads reach at most 2048 + 99 + 512 = 2659, below 4096, so each must return a full 512
    // bytes. The lambda returns a bool, which is checked on the test's thread after the joins.
    auto reader = [&](long long base) {
        for (int i = 0; i < 1000; ++i) {
            const long long offset = base + (i % 100);
            const auto result = handle->read_at(offset, 512, no_cancel, {});
            if (!result.ok || result.bytes != bytes.mid(offset, 512))
                return false;
        }
        return true;
    };
    bool first = false;
    bool second = false;
    std::thread a([&] { first = reader(0); });
    std::thread b([&] { second = reader(2048); });
    a.join();
    b.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(source.position(), position);

    // The handle outlives the source's close.
    source.close();
    EXPECT_FALSE(source.is_open());
    char buffer[8];
    // 4088 + 8 = 4096, so this ends exactly at the last byte. Given a buffer, the result points
    // into it instead of owning a copy, so late.bytes must not be used after the buffer is gone.
    const auto late = handle->read_at(4088, 8, no_cancel, buffer);
    EXPECT_TRUE(late.ok);
    EXPECT_EQ(late.bytes, bytes.right(8));
    EXPECT_EQ(late.bytes.constData(), buffer);
    EXPECT_TRUE(handle->close(&error));
    // A second close succeeds too. Reading afterwards is reported as a changed source, not as a
    // separate kind of error.
    EXPECT_TRUE(handle->close(&error));
    EXPECT_TRUE(handle->read_at(0, 1, no_cancel, {}).source_changed);
}

TEST_F(LocalRelaySourceTest, HandleReadsCheckTheirBounds)
{
    LocalRelaySource source(path, QString(), QString(), false);
    QString error;
    ASSERT_TRUE(source.open(&error));
    // With an empty key the path takes its place.
    EXPECT_EQ(source.identity().source_key, path);
    auto handle = source.make_read_handle(source.identity(), &error);
    ASSERT_TRUE(handle);
    const long long size = bytes.size();
    // An offset equal to the size is legal only with length 0: {4096, 0} succeeds, while {4096, 1}
    // would end one byte past the file. Requests out of range come back as a changed source.
    struct Case
    {
        long long offset;
        long long length;
        bool ok;
        bool changed;
    } cases[] = {
        {size, 0, true, false},
        {size, 1, false, true},
        {-1, 1, false, true},
        {0, -1, false, true},
        {size + 1, 0, false, true},
        {0, size, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        const auto result = handle->read_at(c.offset, c.length, no_cancel, {});
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.source_changed, c.changed);
        EXPECT_EQ(result.error, c.changed ? resume_changed : QString());
    }
    char small[4];
    // Eight bytes do not fit into four. This failure carries no message and no changed flag, so a
    // caller must test ok and not rely on the error text.
    const auto short_buffer = handle->read_at(0, 8, no_cancel, small);
    EXPECT_FALSE(short_buffer.ok);
    EXPECT_FALSE(short_buffer.source_changed);
    EXPECT_TRUE(short_buffer.error.isEmpty());
    std::atomic<bool> cancel {true};
    const auto stopped = handle->read_at(0, 8, cancel, {});
    EXPECT_FALSE(stopped.ok);
    EXPECT_FALSE(stopped.source_changed);
    EXPECT_EQ(stopped.error, QStringLiteral("Transfer processing stopped."));

    std::shared_ptr<RelaySourceReadHandle> elsewhere;
    // A handle cannot be made on a thread other than the one that created and opened the source,
    // though a finished handle may be read from several.
    std::thread([&] { elsewhere = source.make_read_handle(source.identity(), nullptr); }).join();
    EXPECT_FALSE(elsewhere);
}

TEST_F(LocalRelaySourceTest, AnEditedFileOpensButCannotBeResumed)
{
    LocalRelaySource before(path, QString(), QString(), false);
    QString error;
    ASSERT_TRUE(before.open(&error));
    const RelaySourceIdentity saved = before.identity();
    auto handle = before.make_read_handle(saved, &error);
    ASSERT_TRUE(handle);
    before.close();
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::Append));
        // The file grows from 4096 to 4100 bytes. The first ten bytes are still the same, yet the
        // handle refuses them, because it checks the file as a whole and not the range asked for.
        file.write("more");
    }
    EXPECT_TRUE(handle->read_at(0, 10, no_cancel, {}).source_changed);

    // Passing the outdated identity in does not stop open(); the mismatch shows only in
    // verify_identity and make_read_handle. Neither counts as a failure of the source, so
    // failure() stays None.
    LocalRelaySource after(path, QString(), saved.source_identity_json, false);
    ASSERT_TRUE(after.open(&error));
    EXPECT_FALSE(after.verify_identity(saved, &error));
    EXPECT_EQ(error, resume_changed);
    EXPECT_FALSE(after.make_read_handle(saved, &error));
    EXPECT_EQ(error, resume_changed);
    EXPECT_EQ(after.failure(), RelaySourceFailure::None);
}

TEST_F(LocalRelaySourceTest, OpenFailuresKeepTheGuardsKind)
{
    // This identity parses but does not describe the file, and here open() itself refuses with
    // Changed, unlike the edited file in the test above.
    auto v2 = vorlen::desktop::desktop_upload_source_identity_from_json(QStringLiteral(
        R"({"version":2,"device_id":"1","file_id":"2","size":"3","last_write_stamp":"4","birth_stamp":"5","data_generation":"6"})"));
    ASSERT_TRUE(v2);
    QString error;
    LocalRelaySource generation(path, QString(),
        vorlen::desktop::desktop_upload_source_identity_to_json(*v2), false);
    EXPECT_FALSE(generation.open(&error));
    EXPECT_EQ(generation.failure(), RelaySourceFailure::Changed);

    LocalRelaySource missing(dir.filePath(QStringLiteral("absent")), QString(), QString(), false);
    EXPECT_FALSE(missing.open(&error));
    EXPECT_EQ(missing.failure(), RelaySourceFailure::Missing);

    vf::test_support::FileWriteLockProcess writer(
        QStringLiteral(VF_PLATFORM_TEST_HELPER), QStringLiteral("ofd"), path);
    // The lock belongs to another process and must be in place before open() runs. It lasts as
    // long as writer does, so writer has to outlive the checks below.
    ASSERT_TRUE(writer.locked());
    LocalRelaySource locked(path, QString(), QString(), false);
    EXPECT_FALSE(locked.open(&error));
    EXPECT_EQ(locked.failure(), RelaySourceFailure::Locked);
    // The error text alone is enough to recognise a lock that is worth retrying.
    EXPECT_TRUE(vorlen::desktop::desktop_upload_source_error_is_retryable_lock(error));
}

TEST_F(LocalRelaySourceTest, MatchesASnapshotOverlaidOnItsIdentity)
{
    using vorlen::desktop::relay::RelayFileSnapshot;
    using vorlen::desktop::relay::detail::relay_source_matches_snapshot;
    LocalRelaySource source(path, QStringLiteral("file-1"), QString(), false);
    RelayFileSnapshot snapshot;
    EXPECT_FALSE(relay_source_matches_snapshot(source, snapshot)); // closed: no identity
    QString error;
    ASSERT_TRUE(source.open(&error));
    const RelaySourceIdentity identity = source.identity();
    EXPECT_TRUE(relay_source_matches_snapshot(source, snapshot)); // nothing recorded to overlay
    snapshot.source_id = QStringLiteral("file-1");
    snapshot.size = identity.size;
    snapshot.last_modified_ms = identity.last_modified_ms;
    snapshot.source_identity_json = identity.source_identity_json;
    EXPECT_TRUE(relay_source_matches_snapshot(source, snapshot));
    struct Case
    {
        const char *name;
        std::function<void(RelayFileSnapshot &)> edit;
    } cases[] = {
        {"other id", [](RelayFileSnapshot &s) { s.source_id = QStringLiteral("file-2"); }},
        {"other size", [](RelayFileSnapshot &s) { s.size += 1; }},
        {"other time", [](RelayFileSnapshot &s) { s.last_modified_ms += 1; }},
        {"unreadable identity", [](RelayFileSnapshot &s) { s.source_identity_json = QStringLiteral("{}"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the matching snapshot and alters one field, so a failure
        // points to that field.
        RelayFileSnapshot edited = snapshot;
        c.edit(edited);
        EXPECT_FALSE(relay_source_matches_snapshot(source, edited));
    }
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("x");
    }
    // The source is still open and the snapshot unaltered; one byte added to the file is enough to
    // break the match.
    EXPECT_FALSE(relay_source_matches_snapshot(source, snapshot));
}

} // namespace
