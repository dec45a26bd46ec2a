/*
 * Runs cloud_remove_owned_partial against a real temporary tree and checks which file goes, what
 * stays and which message comes back. The fixture builds a staging folder with one partial file, a
 * file beside that folder which must survive, and a receive checkpoint that records the partial's
 * path and identity. Tests alter the tree or the arguments before the call, or swap entries in the
 * middle of it through a step hook. Snapshots taken before and after then show that nothing but
 * the owned file has changed. The hook is set through a free function and not per fixture, so it
 * has to be cleared after each test.
 */
#include "native_relay/cleanup/cloud_recipient_cleanup.h"

#include "native_relay/cloud/cloud_checkpoint.h"

#include "../cloud/cloud_test_vectors.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace vorlen::native {
namespace cloud_owned_partial_test {

using Removal = CloudOwnedFileRemoval;

// Has to agree with the receive checkpoint vector: the table below changes nothing but this stem
// in the partial's path and expects a refusal.
const QString kFileId = QStringLiteral("1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d");

// Gives device and inode in decimal joined by a colon, so device 2049 and inode 77 give "2049:77".
// SetUp stores the result in the checkpoint, so the form must stay the one the removal compares
// with. A path that cannot be read gives an empty string.
QString identity_of(const QString &path)
{
    struct stat st {};
    // lstat reports a link itself, so a link put in place of the file gets an identity of its own
    // and not that of its target.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return QString::number(quint64(st.st_dev)) + u':' + QString::number(quint64(st.st_ino));
}

// True when the whole buffer was accepted. Writing to an existing path truncates that file and
// keeps its inode, so this alone cannot stand for a replaced file.
bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Every entry under a folder, links not followed, with its identity.
std::map<QString, QString> tree(const QString &root)
{
    std::map<QString, QString> entries;
    // Hidden and System are needed to list dot files and links whose target is gone; a link left
    // dangling by a swap would otherwise be missing from the snapshot.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Equal maps mean the same paths with the same inodes. A rewrite of a file's contents in
        // place does not show here.
        entries[QDir(root).relativeFilePath(path)] = identity_of(path);
    }
    return entries;
}

// Members are public because the table's lambdas reach them through a CloudOwnedPartialTest
// reference.
class CloudOwnedPartialTest : public ::testing::Test
{
public:
    // The table test calls this again for each of its cases, so it must rebuild all the state and
    // not rely on a fresh object.
    void SetUp() override
    {
        // Assigning a new directory destroys the earlier QTemporaryDir, which deletes the tree of
        // the previous case.
        m_root_dir = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(m_root_dir->isValid());
        // The temporary path may itself run through a link, and links in the staging path lead to
        // a refusal, so it is resolved first.
        m_root = QDir(m_root_dir->path()).canonicalPath();
        m_staging = m_root + QStringLiteral("/staging");
        ASSERT_TRUE(QDir().mkdir(m_staging));
        m_partial = m_staging + u'/' + kFileId + QStringLiteral(".part");
        ASSERT_TRUE(write_file(m_partial, "partial bytes"));
        ASSERT_TRUE(write_file(m_root + QStringLiteral("/outside"), "not ours"));
        QString error;
        m_staging_identity = cloud_staging_directory_identity(m_staging, &error);
        ASSERT_FALSE(m_staging_identity.isEmpty()) << error.toStdString();
        // Starting from a full receive vector keeps the other fields valid. The validity check at
        // the end shows that a later refusal comes from what the test changed.
        m_checkpoint = test::cloud::checkpoint_from(test::cloud::checkpoint_vectors()
                                                        .value(u"checkpoints")
                                                        .toObject()
                                                        .value(u"receive")
                                                        .toObject());
        m_checkpoint.partial_path = m_partial;
        m_checkpoint.output_path = m_root + QStringLiteral("/out.bin");
        m_checkpoint.recipient_destination_identity = identity_of(m_partial);
        ASSERT_TRUE(cloud_checkpoint_is_valid(m_checkpoint, nullptr));
    }

    // Hooks capture locals of the test body by reference, so one left installed would use dead
    // variables in the next removal.
    void TearDown() override { detail::set_cloud_owned_partial_step_hook({}); }

    Removal remove(QString *error)
    {
        return cloud_remove_owned_partial(m_checkpoint, m_staging, m_staging_identity, error);
    }

    // Swaps of the tree a rival process could make.
    void folder_to_link()
    {
        // The old path still reaches the same partial through the link, staging to moved, so the
        // file's identity alone would not reveal this swap.
        ASSERT_EQ(::rename(QFile::encodeName(m_staging).constData(), QFile::encodeName(moved()).constData()), 0);
        ASSERT_EQ(::symlink("moved", QFile::encodeName(m_staging).constData()), 0);
    }
    void folder_to_other()
    {
        // Here the path holds a real folder with a file of the right name; what differs is the
        // inode of both.
        ASSERT_EQ(::rename(QFile::encodeName(m_staging).constData(), QFile::encodeName(moved()).constData()), 0);
        ASSERT_TRUE(QDir().mkdir(m_staging));
        ASSERT_TRUE(write_file(m_partial, "a decoy with the same name"));
    }
    void file_replaced()
    {
        // The new file exists before the old one goes, so it cannot reuse the old inode.
        const QString fresh = m_staging + QStringLiteral("/fresh");
        ASSERT_TRUE(write_file(fresh, "someone else's"));
        ASSERT_EQ(::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(m_partial).constData()), 0);
    }
    void file_removed() { ASSERT_TRUE(QFile::remove(m_partial)); }
    void file_to_link()
    {
        // From inside staging, "../outside" resolves to the file that must survive, so a removal
        // that followed the link would destroy it.
        ASSERT_TRUE(QFile::remove(m_partial));
        ASSERT_EQ(::symlink("../outside", QFile::encodeName(m_partial).constData()), 0);
    }

    // Both folder swaps move the folder here, and the race test spells the same name as "moved/"
    // when it looks for the owned file.
    QString moved() const { return m_root + QStringLiteral("/moved"); }

    std::unique_ptr<QTemporaryDir> m_root_dir;
    QString m_root;
    QString m_staging;
    QString m_partial;
    QString m_staging_identity;
    CloudCheckpoint m_checkpoint;
};

TEST_F(CloudOwnedPartialTest, RemovesTheOwnedFileDurably)
{
    // Starts with old text to prove that a success clears the error.
    QString error = QStringLiteral("stale");
    EXPECT_EQ(remove(&error), Removal::removed);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(QFile::exists(m_partial));
    EXPECT_TRUE(QFile::exists(m_root + QStringLiteral("/outside")));
    EXPECT_TRUE(QDir(m_staging).exists());
    // Once gone it stays "absent".
    EXPECT_EQ(remove(&error), Removal::absent);
    // Without the staging folder there is no identity left to compare, yet the answer is still
    // "absent" and not a refusal.
    ASSERT_TRUE(QDir(m_staging).removeRecursively());
    EXPECT_EQ(remove(&error), Removal::absent);
}

TEST_F(CloudOwnedPartialTest, PartialSuffix)
{
    // A rename keeps the inode, so the recorded identity still holds and the new suffix is the one
    // thing under test.
    const QString partial = m_staging + u'/' + kFileId + QStringLiteral(".partial");
    ASSERT_TRUE(QFile::rename(m_partial, partial));
    m_checkpoint.partial_path = partial;
    QString error;
    EXPECT_EQ(remove(&error), Removal::removed);
    EXPECT_FALSE(QFile::exists(partial));
}

// The arrange function changes the tree through the fixture and edits copies of the checkpoint and
// staging path; the message is compared word for word.
struct EdgeCase
{
    const char *name;
    std::function<void(CloudOwnedPartialTest &, CloudCheckpoint &, QString &staging)> arrange;
    Removal expected;
    const char *message;
};

class CloudOwnedPartialEdges : public CloudOwnedPartialTest
{
};

TEST_F(CloudOwnedPartialEdges, Table)
{
    // This text answers a path, name, direction or link that does not fit the checkpoint; the next
    // one answers a file that does not match the recorded identity.
    const char *unverified = "Cloud staging ownership could not be verified.";
    const char *file_changed = "Cloud partial file ownership changed.";
    const std::vector<EdgeCase> cases = {
        {"suffix .tmp", [](auto &t, auto &c, auto &) { const QString p = t.m_staging + u'/' + kFileId + QStringLiteral(".tmp"); QFile::rename(c.partial_path, p); c.partial_path = p; }, Removal::refused, unverified},
        {"another file id", [](auto &t, auto &c, auto &) { c.partial_path = t.m_staging + QStringLiteral("/0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0.part"); }, Removal::refused, unverified},
        {"a file in a sub-folder", [](auto &t, auto &c, auto &) { QDir().mkdir(t.m_staging + QStringLiteral("/sub")); const QString p = t.m_staging + QStringLiteral("/sub/") + kFileId + QStringLiteral(".part"); QFile::rename(c.partial_path, p); c.partial_path = p; }, Removal::refused, unverified},
        {"the root as staging folder", [](auto &, auto &, auto &s) { s = QStringLiteral("/"); }, Removal::refused, unverified},
        {"a relative staging folder", [](auto &, auto &, auto &s) { s = QStringLiteral("staging"); }, Removal::refused, unverified},
        {"an unclean staging folder", [](auto &, auto &, auto &s) { s += QStringLiteral("/./"); }, Removal::refused, unverified},
        {"a send checkpoint", [](auto &, auto &c, auto &) { c.direction = CloudCheckpointDirection::send; }, Removal::refused, unverified},
        {"no recorded destination identity", [](auto &, auto &c, auto &) { c.recipient_destination_identity.clear(); }, Removal::refused, file_changed},
        {"the file replaced by another", [](auto &t, auto &, auto &) { t.file_replaced(); }, Removal::refused, file_changed},
        {"the file replaced by a link", [](auto &t, auto &, auto &) { t.file_to_link(); }, Removal::refused, file_changed},
        {"the folder replaced by another", [](auto &t, auto &, auto &) { t.folder_to_other(); }, Removal::refused, "Cloud staging directory ownership changed."},
        {"the folder replaced by a link", [](auto &t, auto &, auto &) { t.folder_to_link(); }, Removal::refused, unverified},
        {"a link above the folder", [](auto &t, auto &c, auto &s) {
             const QString real = t.m_root + QStringLiteral("/real");
             QDir().rename(t.m_staging, real);
             QDir().mkdir(t.m_root + QStringLiteral("/up"));
             ::symlink(QFile::encodeName(real).constData(), QFile::encodeName(t.m_root + QStringLiteral("/up/staging")).constData());
             s = t.m_root + QStringLiteral("/up/staging");
             c.partial_path = s + u'/' + kFileId + QStringLiteral(".part");
         }, Removal::refused, unverified},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the case a fresh tree, as the previous one may have renamed or replaced parts of
        // it.
        SetUp();
        CloudCheckpoint checkpoint = m_checkpoint;
        QString staging = m_staging;
        c.arrange(*this, checkpoint, staging);
        // Taken after the arrangement, so a difference can come from the call alone.
        const auto before = tree(m_root);
        QString error;
        EXPECT_EQ(cloud_remove_owned_partial(checkpoint, staging, m_staging_identity, &error), c.expected);
        EXPECT_EQ(error, QString::fromLatin1(c.message));
        EXPECT_EQ(tree(m_root), before) << "refused, so nothing may change";
    }
}

// race_name uses the value as an index into its text array, so the two orders must stay equal.
enum class Swap { folder_to_link, folder_to_other, file_replaced, file_removed };

struct RaceCase
{
    const char *step;
    Swap swap;
    Removal expected;
    const char *message;
};

class CloudOwnedPartialRace : public CloudOwnedPartialTest, public ::testing::WithParamInterface<RaceCase>
{
};

TEST_P(CloudOwnedPartialRace, SwapAtAStep)
{
    const RaceCase &c = GetParam();
    std::map<QString, QString> after_swap;
    // Limits the swap to one, and the later assertion on it catches a step name that was never
    // reported; without that, a misspelt step would run as a plain removal.
    bool swapped = false;
    detail::set_cloud_owned_partial_step_hook([&](QByteArrayView step) {
        if (step != QByteArrayView(c.step) || swapped)
            return;
        swapped = true;
        switch (c.swap) {
        case Swap::folder_to_link: folder_to_link(); break;
        case Swap::folder_to_other: folder_to_other(); break;
        case Swap::file_replaced: file_replaced(); break;
        case Swap::file_removed: file_removed(); break;
        }
        // Taken inside the call right after the swap, so what differs at the end is the removal's
        // own work.
        after_swap = tree(m_root);
    });
    QString error;
    const Removal result = remove(&error);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(error, QString::fromLatin1(c.message));
    auto now = tree(m_root);
    if (result == Removal::removed) {
        // Only our file went, from the folder we held open, wherever that folder now is.
        const bool folder_moved = c.swap == Swap::folder_to_link || c.swap == Swap::folder_to_other;
        // After a folder swap the owned file is at "moved/" plus its name. With folder_to_other a
        // decoy remains under "staging/", stays in the expected map and so must survive.
        const QString ours = (folder_moved ? QStringLiteral("moved/") : QStringLiteral("staging/")) + kFileId + QStringLiteral(".part");
        ASSERT_EQ(after_swap.count(ours), 1u);
        after_swap.erase(ours);
    }
    EXPECT_EQ(now, after_swap);
    EXPECT_TRUE(QFile::exists(m_root + QStringLiteral("/outside")));
}

// Differs from the table's message for a replaced folder: this one is for a folder that changed
// while the call was running.
const char *kChanged = "Cloud staging directory changed before cleanup.";
const char *kFileChanged = "Cloud partial file ownership changed.";

// Joins step and swap, so "walked" with folder_to_link becomes "walkedFolderToLink". GoogleTest
// wants unique names of letters, digits and underscores, so a step with a hyphen would not fit.
std::string race_name(const ::testing::TestParamInfo<RaceCase> &info)
{
    static const char *swaps[] = {"FolderToLink", "FolderToOther", "FileReplaced", "FileRemoved"};
    return std::string(info.param.step) + swaps[int(info.param.swap)];
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CloudOwnedPartialRace,
    ::testing::Values(
        RaceCase{"walked", Swap::folder_to_link, Removal::refused, kChanged},
        RaceCase{"walked", Swap::folder_to_other, Removal::refused, kChanged},
        RaceCase{"walked", Swap::file_replaced, Removal::refused, kFileChanged},
        RaceCase{"walked", Swap::file_removed, Removal::absent, ""},
        RaceCase{"opened", Swap::folder_to_link, Removal::refused, kChanged},
        RaceCase{"opened", Swap::folder_to_other, Removal::refused, kChanged},
        RaceCase{"opened", Swap::file_replaced, Removal::refused, kFileChanged},
        RaceCase{"opened", Swap::file_removed, Removal::absent, ""},
        // After the last check of the folder, everything works on the folder we hold: a swapped
        // path is never followed, and our file goes from our folder wherever it moved.
        RaceCase{"rechecked", Swap::folder_to_link, Removal::removed, ""},
        RaceCase{"rechecked", Swap::folder_to_other, Removal::removed, ""},
        RaceCase{"rechecked", Swap::file_replaced, Removal::refused, kFileChanged},
        RaceCase{"rechecked", Swap::file_removed, Removal::absent, ""},
        RaceCase{"unlinking", Swap::folder_to_link, Removal::removed, ""},
        RaceCase{"unlinking", Swap::folder_to_other, Removal::removed, ""},
        RaceCase{"unlinking", Swap::file_removed, Removal::absent, ""}),
    race_name);

// POSIX removes by name only: a file swapped in between the last identity check and the unlink
// goes instead of ours. The window is one system call wide and inside our own folder.
TEST_F(CloudOwnedPartialTest, SwapBetweenTheLastCheckAndTheUnlinkStaysInTheFolder)
{
    detail::set_cloud_owned_partial_step_hook([&](QByteArrayView step) {
        if (step == QByteArrayView("unlinking"))
            file_replaced();
    });
    QString error;
    // The owned file was already dropped by the rename that replaced it, and the unlink then takes
    // the newcomer, so the name ends up free.
    EXPECT_EQ(remove(&error), Removal::removed);
    EXPECT_FALSE(QFile::exists(m_partial));
    EXPECT_TRUE(QFile::exists(m_root + QStringLiteral("/outside")));
}

} // namespace cloud_owned_partial_test
} // namespace vorlen::native
