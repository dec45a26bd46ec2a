/*
 * Runs the close step of a cloud download on real files in a temporary folder and checks what is
 * left at the partial and output paths. A test opens a transfer file session, which yields the
 * identity of the open file, then closes it with an action built from a placement: both paths,
 * that identity, the expected length, whether the output is already in place, and a hook. The hook
 * runs before the close reports its result, so tests use it as a sign of progress and as a moment
 * to interfere. Refusals are judged by error text and by comparing files before and after.
 */
#include "native_relay/cloud/cloud_receive_completion.h"

#include "native_relay/governor/transfer_resources.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

#include <gtest/gtest.h>

#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

#include <functional>
#include <memory>
#include <optional>

using namespace vorlen::native;
using vf::test_support::wait_until;

namespace cloud_receive_completion_test {

using Mode = TransferFileIo::OpenMode;

// A file that cannot be opened reads as a marker text, so a missing file and an empty one compare
// as different.
QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Creates the file or truncates an existing one. A failed ASSERT here leaves this helper but does
// not stop the calling test.
void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

class CloudReceiveCompletionTest : public ::testing::Test
{
public:
    // Also called by hand for each table row after the folder is swapped, because both paths are
    // built from dir and would otherwise still name the previous folder.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        partial = dir.filePath(QStringLiteral("report.pdf.part"));
        output = dir.filePath(QStringLiteral("report.pdf"));
        owner = resources->register_owner(&owner_object, 16);
    }

    // Opens `path` on a session, writes `bytes` when given, and returns the open's identity.
    QString open(TransferFileSession &session, const QString &path, Mode mode,
                 const QByteArray &bytes = {})
    {
        // Stays empty until the session's callback fires, which is how the wait below tells that
        // the open has finished, whether it succeeded or not.
        std::optional<TransferFileResult> opened;
        EXPECT_EQ(session.open(
                      [path, mode](QString *) {
                          return std::optional<TransferFileOpen>(TransferFileOpen{path, mode, {}});
                      },
                      [&](TransferFileResult r) { opened = std::move(r); }),
                  TransferFileSubmitStatus::accepted);
        EXPECT_TRUE(wait_until([&] { return opened.has_value(); }));
        // Read-only opens pass no bytes and so skip the write.
        if (!bytes.isEmpty()) {
            std::optional<TransferFileResult> written;
            // The memory reservation is made in the name of owner, so SetUp has to register it
            // before any write.
            EXPECT_EQ(session.write(0,
                                    TransferFileBuffer{resources->reserve_memory(owner, 4096), {},
                                                       bytes, 0},
                                    [&](TransferFileResult r) { written = std::move(r); }),
                      TransferFileSubmitStatus::accepted);
            EXPECT_TRUE(wait_until([&] { return written.has_value(); }));
            // Testing the optional first avoids reading an empty one when the wait gave up.
            EXPECT_TRUE(written && written->ok);
        }
        // A failed open returns a null string, which callers can test with isEmpty.
        return opened && opened->ok ? opened->identity : QString();
    }

    // Hands the placement to the session as its close action and waits until the session has
    // settled, so the files can be examined as soon as this returns.
    TransferFileResult close(TransferFileSession &session, CloudReceivePlacement placement)
    {
        EXPECT_TRUE(session.request_close(cloud_receive_close_action(std::move(placement))));
        EXPECT_TRUE(wait_until([&] { return session.settled(); }));
        return session.close_result().value_or(TransferFileResult{});
    }

    QTemporaryDir dir;
    QString partial;
    QString output;
    QObject owner_object;
    std::shared_ptr<TransferResources> resources = std::make_shared<TransferResources>(
        TransferResourceLimits{}, [] { return vf::test_support::host_memory(); });
    // Members are destroyed in reverse order, so the owner handle goes before resources and
    // owner_object.
    std::shared_ptr<TransferResourceOwner> owner;
};

TEST_F(CloudReceiveCompletionTest, AFinishedDownloadIsPlacedAndProvenAtItsOutput)
{
    TransferFileSession session(resources);
    const QString identity = open(session, partial, Mode::CreateExclusive, "payload");
    ASSERT_FALSE(identity.isEmpty());
    bool placed = false;
    // The expected length 7 is the size of "payload", and false says that nothing has been placed
    // at the output yet.
    const TransferFileResult result =
        close(session, {partial, output, identity, 7, false, [&] {
                            placed = true;
                            // Placed and synced before the hook: the partial name is gone.
                            EXPECT_FALSE(QFileInfo::exists(partial));
                        }});
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_TRUE(placed);
    EXPECT_EQ(read(output), QByteArray("payload"));
    EXPECT_FALSE(QFileInfo::exists(partial));
    EXPECT_TRUE(cloud_path_names_open_destination(output, identity));
    // An identity has the form device:inode. A well-formed one of another file and an empty one
    // must both be refused, so a failed open cannot pass as a match.
    EXPECT_FALSE(cloud_path_names_open_destination(output, QStringLiteral("1:2")));
    EXPECT_FALSE(cloud_path_names_open_destination(output, QString()));
}

// Every failure keeps the partial file and puts nothing at the output.
TEST_F(CloudReceiveCompletionTest, PlacementRefusesAnythingButTheFileItWrote)
{
    // One way to disturb the files between the write and the close. logical_size is compared with
    // the 7 bytes of "payload", so 8 and 6 fall just either side of it.
    struct Case
    {
        const char *name;
        qint64 logical_size;
        // Runs while the session still holds the partial file open.
        std::function<void(CloudReceiveCompletionTest &)> before_close;
        const char *message;
        bool partial_kept;
    };
    const Case cases[] = {
        {"a file appeared at the output", 7,
         [](CloudReceiveCompletionTest &t) { write_file(t.output, "theirs"); },
         "Could not safely place the cloud download.", true},
        {"a link appeared at the output", 7,
         [](CloudReceiveCompletionTest &t) {
             // The link points at nothing. An existence test that follows links would report the
             // output as free, yet the name is taken and must not be replaced.
             ASSERT_TRUE(QFile::link(t.dir.filePath("nowhere"), t.output));
         },
         "Could not safely place the cloud download.", true},
        {"the partial file was replaced", 7,
         [](CloudReceiveCompletionTest &t) {
             // "swapped" is 7 bytes long like "payload", so the length cannot give the replacement
             // away; the identity has to.
             write_file(t.dir.filePath("swap"), "swapped");
             // The system rename replaces an existing target, whereas QFile::rename refuses to.
             ASSERT_TRUE(::rename(QFile::encodeName(t.dir.filePath("swap")).constData(),
                                  QFile::encodeName(t.partial).constData())
                         == 0);
         },
         "Cloud download staging file changed.", true},
        {"the partial file was removed", 7,
         [](CloudReceiveCompletionTest &t) { ASSERT_TRUE(QFile::remove(t.partial)); },
         "Cloud download staging file changed.", false},
        {"the length is short", 8, [](CloudReceiveCompletionTest &) {},
         "Cloud download length is incomplete.", true},
        {"the length is long", 6, [](CloudReceiveCompletionTest &) {},
         "Cloud download length is incomplete.", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir fresh;
        // fresh now holds the previous row's folder and deletes it at the end of the iteration,
        // while this row starts in an empty one.
        dir.swap(fresh);
        SetUp();
        TransferFileSession session(resources);
        const QString identity = open(session, partial, Mode::CreateExclusive, "payload");
        c.before_close(*this);
        // For a link the target text is compared. Reading through a dangling link would give the
        // same marker as no link at all, and its removal would go unnoticed.
        const QByteArray output_before = QFileInfo(output).isSymLink()
                                             ? QFile::symLinkTarget(output).toUtf8()
                                             : read(output);
        // Taken after the disturbance, so the row with the replaced file expects "swapped" to
        // survive, not "payload".
        const QByteArray partial_before = read(partial);
        bool placed = false;
        const TransferFileResult result =
            close(session, {partial, output, identity, c.logical_size, false, [&] { placed = true; }});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, QString::fromLatin1(c.message));
        EXPECT_FALSE(placed);
        if (c.partial_kept) {
            EXPECT_EQ(read(partial), partial_before);
        }
        const QByteArray output_after = QFileInfo(output).isSymLink()
                                            ? QFile::symLinkTarget(output).toUtf8()
                                            : read(output);
        // On rows where nothing was put at the output both values are the missing marker, so
        // equality also proves that no file was placed there.
        EXPECT_EQ(output_after, output_before);
    }
}

TEST_F(CloudReceiveCompletionTest, AnOutputAlreadyPlacedIsOnlySyncedAndRechecked)
{
    // No partial file exists in this test. The placement still names its path, but the flag set to
    // true tells the close that the output is already in place.
    write_file(output, "payload");
    {
        TransferFileSession session(resources);
        const QString identity = open(session, output, Mode::OpenExistingReadOnly);
        bool placed = false;
        const TransferFileResult result =
            close(session, {partial, output, identity, 7, true, [&] { placed = true; }});
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_TRUE(placed);
        EXPECT_EQ(read(output), QByteArray("payload"));
    }
    // Swapped after the syncs: the re-check is what catches it.
    TransferFileSession session(resources);
    const QString identity = open(session, output, Mode::OpenExistingReadOnly);
    const TransferFileResult result = close(session, {partial, output, identity, 7, true, [&] {
                                                          // Made while the old one exists, so
                                                          // it cannot reuse its inode.
                                                          const QString swap = dir.filePath("swap");
                                                          // The replacement has the same bytes and length as
                                                          // the original, so only its identity differs.
                                                          write_file(swap, "payload");
                                                          ASSERT_EQ(::rename(QFile::encodeName(swap).constData(),
                                                                             QFile::encodeName(output).constData()),
                                                                    0);
                                                      }});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("Cloud completed download output changed."));
}

} // namespace cloud_receive_completion_test
