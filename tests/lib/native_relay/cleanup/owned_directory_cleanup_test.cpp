/*
 * Tests the removal of an empty folder by way of a journal, on a real temporary tree, and checks
 * that everything else survives interruptions, swaps and tampering. The fixture builds an anchor
 * with the owned folder below it, decoys outside the anchor, and a snapshot of all that must not
 * change. Step hooks look into a running removal, throw, swap entries or kill a forked child; a
 * later removal or recovery pass on the same anchor then has to finish the job or put the folder
 * back. A hook stays installed until it is replaced, so it must be cleared before a call that
 * should run undisturbed. The closing tests cover the cloud entry points and the cleaning of
 * checkpoint paths.
 */
#include "native_relay/cleanup/owned_directory_cleanup_posix.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cleanup/cloud_recipient_cleanup.h"

#include "support/qt_gtest_printers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlen::native::detail {
namespace {

// Expected when a real folder stands where the owned one should be but its identity differs, both
// before the claim and after it.
const QString kChanged = QStringLiteral("The transfer folder changed. Its contents were preserved.");

// Every entry under `root` by its relative path, with its kind, identity and mode; links are
// recorded, never followed.
void record(const QByteArray &root, const QByteArray &relative, QMap<QByteArray, QByteArray> *out)
{
    // The root stays fixed while the relative part grows with the recursion, so keys read like
    // "anchor/sub/owned" whatever the temporary path is.
    const QByteArray path = relative.isEmpty() ? root : root + '/' + relative;
    // A folder that cannot be opened adds no children, but its own entry was already recorded by
    // the caller.
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return;
    // readdir also returns names that start with a dot, which matters because the recovery folders
    // are hidden.
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray child = relative.isEmpty() ? name : relative + '/' + name;
        // The value holds inode, octal mode and size: a private regular file of 4 bytes with inode
        // 812 gives "812 100600 4". Replacing, resizing or changing the permissions of an entry
        // therefore shows up as a difference.
        struct stat st {};
        if (::lstat((root + '/' + child).constData(), &st) != 0)
            continue;
        (*out)[child] = QByteArray::number(quint64(st.st_ino)) + ' '
                        + QByteArray::number(st.st_mode, 8) + ' ' + QByteArray::number(st.st_size);
        // The mode comes from lstat, so a link to a folder does not count as a folder here; that
        // keeps the walk inside the root and free of loops.
        if (S_ISDIR(st.st_mode))
            record(root, child, out);
    }
    ::closedir(dir);
}

// Tests that use another folder set m_target and m_identity together, since the helpers read both
// at the time of the call.
class OwnedDirectoryCleanupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        // With links resolved, the prefix can be cut off by its length and a link in a path is one
        // that the test planted.
        m_root = QFileInfo(m_tmp.path()).canonicalFilePath();
        m_anchor = m_root + QStringLiteral("/anchor");
        m_target = m_anchor + QStringLiteral("/sub/owned");
        ASSERT_TRUE(QDir().mkpath(m_target));
        // The sibling shares the parent with the owned folder, so a removal that took more than
        // its target would change the snapshot.
        ASSERT_TRUE(QDir().mkpath(m_anchor + QStringLiteral("/sub/sibling")));
        ASSERT_TRUE(QDir().mkpath(m_root + QStringLiteral("/outside/decoy")));
        write(m_anchor + QStringLiteral("/sub/sibling/keep.txt"), "keep");
        write(m_root + QStringLiteral("/outside/file.txt"), "outside");
        // Belongs to this one directory. A test that deletes and recreates the target must read it
        // again, because the new folder is a different one.
        m_identity = posix_directory_identity(m_target);
        ASSERT_FALSE(m_identity.isEmpty());
        // Has to come after the decoys are written, or they would show up later as changes.
        m_before = outside_snapshot();
    }

    // Hooks hold references to locals of the finished test, so none may stay installed.
    void TearDown() override { set_owned_directory_cleanup_step_hook({}); }

    // A failed assertion in here leaves just this helper; the test is marked as failed but goes
    // on.
    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Everything except the folder under removal, the journal's own recovery folders and what
    // the test itself moves, one line per entry so that a difference reads plainly.
    std::string outside_snapshot(const QStringList &also_excluded = {}) const
    {
        QMap<QByteArray, QByteArray> all;
        record(QFile::encodeName(m_root), {}, &all);
        QStringList excluded = also_excluded;
        // Turns the target into a path relative to the root: with the root "/tmp/x", dropping 7
        // characters from "/tmp/x/anchor/sub/owned" leaves "anchor/sub/owned". Matching is by
        // prefix, so everything below the target is left out as well. As m_target is read now, two
        // snapshots can be compared only if it was the same for both.
        excluded << m_target.mid(m_root.size() + 1) << QStringLiteral("anchor/.vorlenfile-cleanup-");
        std::string lines;
        // QMap iterates in key order, so the text does not depend on the order in which the file
        // system lists entries.
        for (auto it = all.cbegin(); it != all.cend(); ++it) {
            const QString key = QString::fromUtf8(it.key());
            if (std::any_of(excluded.cbegin(), excluded.cend(),
                            [&](const QString &prefix) { return key.startsWith(prefix); }))
                continue;
            lines += it.key().toStdString() + ' ' + it.value().toStdString() + '\n';
        }
        return lines;
    }

    QStringList recovery_folders() const
    {
        // The Hidden filter is required, as the names start with a dot and would not be listed
        // without it.
        return QDir(m_anchor).entryList({QStringLiteral(".vorlenfile-cleanup-*")},
                                        QDir::AllEntries | QDir::Hidden | QDir::System);
    }

    // Collects the jobs of all recovery folders under the anchor, so an empty list means that no
    // work is pending anywhere in it.
    QStringList pending_jobs() const
    {
        QStringList jobs;
        for (const QString &folder : recovery_folders())
            jobs += QDir(m_anchor + u'/' + folder).entryList({QStringLiteral("job-*")},
                                                             QDir::AllEntries | QDir::Hidden | QDir::System);
        return jobs;
    }

    // Finds where the journal keeps the folder it has claimed. The job name is computed from the
    // target path, its identity and the anchor's identity, so m_target and m_identity must still
    // be those the removal was given. Empty when nothing has been claimed.
    QString claimed_path() const
    {
        const QByteArray job = owned_directory_cleanup_job_name(m_target, m_identity,
                                                                posix_directory_identity(m_anchor));
        for (const QString &folder : recovery_folders()) {
            const QString claimed = m_anchor + u'/' + folder + u'/' + QString::fromUtf8(job)
                                    + QStringLiteral("/directory");
            // exists() follows links and is false for a dangling one, so the link test is needed
            // to find a claimed entry that was swapped for a link.
            if (QFileInfo(claimed).isSymLink() || QFileInfo::exists(claimed))
                return claimed;
        }
        return {};
    }

    bool remove(QString *error) const
    {
        return posix_remove_owned_empty_directory(m_target, m_identity, m_anchor, error);
    }

    static bool is_link(const QString &path) { return QFileInfo(path).isSymLink(); }

    QTemporaryDir m_tmp;
    QString m_root;
    QString m_anchor;
    QString m_target;
    QString m_identity;
    std::string m_before;
};

// A journal can outlive the process that wrote it, and a later call must recognise it, so names
// and documents are compared byte for byte with stored vectors.
TEST_F(OwnedDirectoryCleanupTest, JournalNamesAndDocumentsMatchTheIndependentVectors)
{
    QFile file(QStringLiteral(VF_OWNED_CLEANUP_VECTORS));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject vectors = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonArray jobs = vectors.value(QStringLiteral("jobs")).toArray();
    const QJsonArray documents = vectors.value(QStringLiteral("documents")).toArray();
    // Fixed counts keep a vector file without these arrays from passing, since the loops below
    // would then check nothing.
    ASSERT_EQ(jobs.size(), 5);
    ASSERT_EQ(documents.size(), 4);
    for (const QJsonValue &value : jobs) {
        const QJsonObject job = value.toObject();
        EXPECT_EQ(owned_directory_cleanup_job_name(job.value(QStringLiteral("path")).toString(),
                                                   job.value(QStringLiteral("expected")).toString(),
                                                   job.value(QStringLiteral("anchor")).toString()),
                  job.value(QStringLiteral("job")).toString().toUtf8());
    }
    for (const QJsonValue &value : documents) {
        const QJsonObject document = value.toObject();
        EXPECT_EQ(owned_directory_cleanup_document(document.value(QStringLiteral("object")).toObject()),
                  document.value(QStringLiteral("bytes")).toString().toUtf8());
    }
}

TEST_F(OwnedDirectoryCleanupTest, RemovesAnEmptyOwnedFolderThroughAPrivateJournal)
{
    // While the job runs its journal is in a private recovery folder with its owner document.
    int seen = 0;
    // The hook runs inside the removal, which is the moment to see the journal, because a
    // completed job leaves none behind.
    set_owned_directory_cleanup_step_hook([&](QByteArrayView step) {
        if (step != "prepared")
            return;
        const QStringList folders = recovery_folders();
        ASSERT_EQ(folders.size(), 1);
        const QString recovery = m_anchor + u'/' + folders.front();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(recovery).constData(), &st), 0);
        // The mask drops the file type and keeps the permission and special bits: 040700 becomes
        // 0700, which is access for the owner alone.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(QFileInfo::exists(recovery + QStringLiteral("/.owner.json")));
        EXPECT_EQ(pending_jobs().size(), 1);
        ++seen;
    });
    QString error;
    ASSERT_TRUE(remove(&error)) << error.toStdString();
    // Proves that the step was reported, and once; without this count the checks in the hook could
    // be skipped unnoticed.
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(m_target));
    // Its work done, the recovery folder goes too: nothing of the journal stays in the anchor.
    EXPECT_TRUE(recovery_folders().isEmpty());
    EXPECT_EQ(outside_snapshot(), m_before);

    // Gone stays a success, and each removal leaves the anchor as clean.
    ASSERT_TRUE(QDir().mkpath(m_target));
    // The new folder is another directory at the same path, and the old identity would make the
    // removal refuse it.
    m_identity = posix_directory_identity(m_target);
    EXPECT_TRUE(remove(&error)) << error.toStdString();
    // Second call with the same arguments: the folder is already gone, and that counts as success.
    EXPECT_TRUE(remove(&error)) << error.toStdString();
    EXPECT_TRUE(recovery_folders().isEmpty());
    EXPECT_EQ(outside_snapshot(), m_before);
}

// A hidden recovery folder stayed in the home folder for good after a completed Cloud receive,
// empty but for its owner document. One whose jobs are done goes at the next call on its anchor;
// one that still holds a job, or anything not the journal's, stays.
TEST_F(OwnedDirectoryCleanupTest, ARecoveryFolderWhoseWorkIsDoneGoesAndOneStillNeededStays)
{
    QString error;
    // An interrupted job keeps its recovery folder until a later call on the anchor carries
    // it out: another folder's removal puts the claimed one back first, then both are done.
    set_owned_directory_cleanup_step_hook([&](QByteArrayView step) {
        // Throwing stops the removal right after the folder has moved into the journal. The call
        // turns the exception into a false result and leaves the job behind, much like an
        // interrupted process.
        if (step == "claimed")
            throw std::runtime_error("stop here");
    });
    EXPECT_FALSE(remove(&error));
    // With the hook still in place the next removal would stop at the same step.
    set_owned_directory_cleanup_step_hook({});
    ASSERT_EQ(recovery_folders().size(), 1);
    ASSERT_EQ(pending_jobs().size(), 1);
    const QString other = m_anchor + QStringLiteral("/sub/other");
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(posix_remove_owned_empty_directory(other, posix_directory_identity(other), m_anchor, &error))
        << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(other));
    // The same identity shows that the folder itself was moved back and not recreated.
    EXPECT_EQ(posix_directory_identity(m_target), m_identity);
    EXPECT_TRUE(pending_jobs().isEmpty());
    EXPECT_TRUE(recovery_folders().isEmpty());

    // A folder an earlier version left, owner document and nothing else, goes at the next call.
    const auto leave_recovery_folder = [&] {
        // Stops after the folder is gone but before the journal is tidied. It works on m_target,
        // so the caller must have recreated the folder and refreshed m_identity first.
        set_owned_directory_cleanup_step_hook([&](QByteArrayView step) {
            if (step == "removed")
                throw std::runtime_error("stop before the journal is tidied");
        });
        static_cast<void>(remove(&error));
        set_owned_directory_cleanup_step_hook({});
        ASSERT_EQ(recovery_folders().size(), 1);
    };
    // Built by hand in the journal's own form: the known prefix with a UUID, mode 0700, and an
    // owner document that names both this folder and the anchor by identity.
    const QString earlier = m_anchor + QStringLiteral("/.vorlenfile-cleanup-")
                            + QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_EQ(::mkdir(QFile::encodeName(earlier).constData(), 0700), 0);
    const QString owner_path = earlier + QStringLiteral("/.owner.json");
    write(owner_path, owned_directory_cleanup_document(
                          {{QStringLiteral("version"), 1},
                           {QStringLiteral("directory_identity"), posix_directory_identity(earlier)},
                           {QStringLiteral("anchor_identity"), posix_directory_identity(m_anchor)}}));
    // A new file may be readable by others, depending on the umask, so it is narrowed to its
    // owner.
    ASSERT_TRUE(QFile::setPermissions(owner_path, QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(posix_recover_owned_directory_cleanup(m_anchor, &error)) << error.toStdString();
    EXPECT_TRUE(recovery_folders().isEmpty());
    // So does one whose job a crash left: the next call finishes the job, then the folder goes.
    ASSERT_TRUE(QDir().mkpath(m_target));
    m_identity = posix_directory_identity(m_target);
    // An assertion that fails inside the lambda ends only the lambda; the wrapper makes it end the
    // test too.
    ASSERT_NO_FATAL_FAILURE(leave_recovery_folder());
    ASSERT_TRUE(posix_recover_owned_directory_cleanup(m_anchor, &error)) << error.toStdString();
    EXPECT_TRUE(recovery_folders().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(m_target));

    // Anything not the journal's in a recovery folder keeps it, and that file.
    ASSERT_TRUE(QDir().mkpath(m_target));
    m_identity = posix_directory_identity(m_target);
    ASSERT_NO_FATAL_FAILURE(leave_recovery_folder());
    const QString foreign = m_anchor + u'/' + recovery_folders().front() + QStringLiteral("/notes.txt");
    write(foreign, "mine");
    // The pass still succeeds and finishes the job; a stray file keeps the recovery folder but is
    // not an error.
    ASSERT_TRUE(posix_recover_owned_directory_cleanup(m_anchor, &error)) << error.toStdString();
    EXPECT_EQ(recovery_folders().size(), 1);
    QFile kept(foreign);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("mine"));
    // With the stray file gone, the folder holds just the journal's own files again, so the child
    // below can begin to retire it.
    ASSERT_TRUE(QFile::remove(foreign));

    // Killed between its owner document and the folder itself, the empty folder goes next time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set in the child, so the parent's hook is not affected.
        set_owned_directory_cleanup_step_hook([](QByteArrayView step) {
            // SIGKILL cannot be caught and runs no destructors, so the files stay just as they
            // were at this step.
            if (step == "recovery-retiring")
                ::raise(SIGKILL);
        });
        QString ignored;
        static_cast<void>(posix_recover_owned_directory_cleanup(m_anchor, &ignored));
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child exits with 3 if the step never comes, so ending by this signal proves that it was
    // killed at the intended point.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(recovery_folders().size(), 1);
    // The owner document is already gone here, so the next pass has to accept a recovery folder
    // that can no longer say whose it is, because it is empty.
    EXPECT_TRUE(QDir(m_anchor + u'/' + recovery_folders().front())
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                    .isEmpty());
    ASSERT_TRUE(posix_recover_owned_directory_cleanup(m_anchor, &error)) << error.toStdString();
    EXPECT_TRUE(recovery_folders().isEmpty());
    EXPECT_EQ(outside_snapshot(), m_before);
}

// Covers folders that differ before the call begins. A folder that holds a file is a normal
// outcome and returns true with no message; a different folder or a link returns false.
TEST_F(OwnedDirectoryCleanupTest, KeepsFoldersThatAreNotTheOwnedEmptyOne)
{
    struct Case
    {
        const char *name;
        std::function<void()> change;
        bool result;
        QString message;
    };
    const std::vector<Case> cases{
        {"holds a file",
         [this] { write(m_target + QStringLiteral("/.hidden"), "x"); },
         true, QString()},
        {"replaced by another folder",
         [this] {
             // Made before the old one goes, so the new folder cannot reuse its inode.
             ASSERT_TRUE(QDir().mkdir(m_target + QStringLiteral("-new")));
             ASSERT_TRUE(QDir().rmdir(m_target));
             ASSERT_TRUE(QDir().rename(m_target + QStringLiteral("-new"), m_target));
         },
         false, kChanged},
        {"replaced by a link to an empty folder",
         [this] {
             // The link leads to an empty folder, which could be removed if the path were
             // followed, so the entry itself must be examined.
             ASSERT_TRUE(QDir().rmdir(m_target));
             ASSERT_TRUE(QFile::link(m_root + QStringLiteral("/outside/decoy"), m_target));
         },
         false, QStringLiteral("Could not verify transfer folder ownership.")},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new name for each case, so that what an earlier case left behind cannot affect this
        // one.
        m_target = m_anchor + QStringLiteral("/sub/case") + QString::number(index++);
        ASSERT_TRUE(QDir().mkpath(m_target));
        m_identity = posix_directory_identity(m_target);
        c.change();
        // Uses the full record and not outside_snapshot, which leaves out the target: here the
        // target and its contents have to stay unchanged too.
        QMap<QByteArray, QByteArray> before;
        record(QFile::encodeName(m_root), {}, &before);
        QString error;
        EXPECT_EQ(remove(&error), c.result);
        EXPECT_EQ(error, c.message);
        QMap<QByteArray, QByteArray> after;
        record(QFile::encodeName(m_root), {}, &after);
        EXPECT_EQ(after, before);
        // The refusal comes without leaving a recovery folder behind.
        EXPECT_TRUE(recovery_folders().isEmpty());
    }
}

TEST_F(OwnedDirectoryCleanupTest, RefusesBadArgumentsBeforeTouchingAnything)
{
    const QString invalid = QStringLiteral("Transfer folder cleanup ownership is invalid.");
    struct Case
    {
        QString path;
        QString identity;
        QString anchor;
    };
    // Apart from the last row, one argument at a time is malformed while the others stay valid: a
    // path that is relative, unclean or ends in a slash, an empty identity, and an anchor that is
    // not above the target, ends in a slash or is relative. The last row passes the root folder
    // with no anchor.
    const std::vector<Case> cases{
        {QStringLiteral("anchor/sub/owned"), m_identity, m_anchor},
        {m_anchor + QStringLiteral("/sub/../sub/owned"), m_identity, m_anchor},
        {m_target + u'/', m_identity, m_anchor},
        {m_target, QString(), m_anchor},
        {m_target, m_identity, m_root + QStringLiteral("/outside")},
        {m_target, m_identity, m_anchor + u'/'},
        {m_target, m_identity, QStringLiteral("anchor")},
        {QStringLiteral("/"), m_identity, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " / " + c.anchor.toStdString());
        QString error;
        EXPECT_FALSE(posix_remove_owned_empty_directory(c.path, c.identity, c.anchor, &error));
        EXPECT_EQ(error, invalid);
    }
    EXPECT_TRUE(QFileInfo(m_target).isDir());
    EXPECT_TRUE(recovery_folders().isEmpty());
    EXPECT_EQ(outside_snapshot(), m_before);
}

TEST_F(OwnedDirectoryCleanupTest, OneCleanupPerAnchorAtATime)
{
    QString inner_error;
    // Starts as true, so the test fails if the hook never runs.
    bool inner_result = true;
    set_owned_directory_cleanup_step_hook([&](QByteArrayView step) {
        // This call runs on the same thread while the outer removal holds the anchor. It has to
        // fail at once, since waiting for the outer one would never end.
        if (step == "prepared")
            inner_result = posix_recover_owned_directory_cleanup(m_anchor, &inner_error);
    });
    QString error;
    EXPECT_TRUE(remove(&error)) << error.toStdString();
    EXPECT_FALSE(inner_result);
    EXPECT_EQ(inner_error, QStringLiteral("Could not claim transfer folder cleanup."));
    EXPECT_FALSE(QFileInfo::exists(m_target));
}

TEST_F(OwnedDirectoryCleanupTest, AFileArrivingAfterTheClaimPutsTheFolderBack)
{
    set_owned_directory_cleanup_step_hook([&](QByteArrayView step) {
        // At this step the folder is already inside the journal, so the file is written there and
        // not at the target path.
        if (step == "marked-claimed")
            write(claimed_path() + QStringLiteral("/late.txt"), "late");
    });
    QString error;
    EXPECT_TRUE(remove(&error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    // The removal gives way to the new content: the same folder returns to its old path with the
    // file inside, and the call still counts as a success.
    EXPECT_EQ(posix_directory_identity(m_target), m_identity);
    EXPECT_TRUE(QFileInfo::exists(m_target + QStringLiteral("/late.txt")));
    EXPECT_TRUE(pending_jobs().isEmpty());
    EXPECT_EQ(outside_snapshot(), m_before);
}

// At every step the folder (where it is at that moment) or its parent is swapped for a link
// to a decoy; the decoy and the folder must both survive.
TEST_F(OwnedDirectoryCleanupTest, AFolderSwappedForALinkAtAnyStepIsNeverRemoved)
{
    // The claimed flag tells where the folder is at that step, at its own path or in the journal;
    // swap_parent swaps the parent folder in its place.
    struct Case
    {
        const char *step;
        bool swap_parent;
        bool claimed;
    };
    const std::vector<Case> cases{
        {"prepared", false, false},     {"claiming", false, false},
        {"claiming", true, false},      {"claimed", false, true},
        {"marked-claimed", false, true}, {"marked-claimed", true, true},
        {"removing", false, true},
    };
    // The decoy is empty, so a removal that followed the link would succeed and the identity check
    // below would notice.
    const QString decoy = m_root + QStringLiteral("/outside/decoy");
    const QString decoy_identity = posix_directory_identity(decoy);
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.swap_parent ? " parent" : " folder"));
        const QString parent = m_anchor + QStringLiteral("/run") + QString::number(index);
        const QString aside = m_root + QStringLiteral("/aside") + QString::number(index++);
        m_target = parent + QStringLiteral("/owned");
        ASSERT_TRUE(QDir().mkpath(m_target));
        m_identity = posix_directory_identity(m_target);
        // The test itself moves these two, so they are left out of both snapshots; all the rest
        // must match.
        const QStringList moved_by_test{parent.mid(m_root.size() + 1), aside.mid(m_root.size() + 1)};
        const std::string before = outside_snapshot(moved_by_test);
        QString moved;
        set_owned_directory_cleanup_step_hook([&](QByteArrayView step) {
            // One swap per case: once moved is set, later reports of the step change nothing.
            if (step != c.step || !moved.isEmpty())
                return;
            // The parent comes first in this choice, so for the case with both flags set the
            // parent is swapped although the folder is in the journal.
            const QString from = c.swap_parent ? parent : c.claimed ? claimed_path() : m_target;
            moved = from;
            // The folder is moved and not deleted, which lets the test check later that it
            // survived.
            ASSERT_TRUE(QDir().rename(from, aside));
            ASSERT_TRUE(QFile::link(decoy, from));
        });
        QString error;
        EXPECT_FALSE(remove(&error));
        // The message depends on the step at which the swap is noticed, so the test asks only that
        // there is one.
        EXPECT_FALSE(error.isEmpty());
        set_owned_directory_cleanup_step_hook({});
        ASSERT_FALSE(moved.isEmpty());
        EXPECT_EQ(posix_directory_identity(decoy), decoy_identity);
        EXPECT_TRUE(QFileInfo(aside).isDir());
        // A job left behind puts back whatever it claimed, link or folder, and nothing else.
        EXPECT_TRUE(posix_recover_owned_directory_cleanup(m_anchor, &error)) << error.toStdString();
        EXPECT_TRUE(pending_jobs().isEmpty());
        // Compared after the recovery pass, because the failed removal may leave a pending job
        // behind.
        EXPECT_EQ(outside_snapshot(moved_by_test), before);
    }
}

TEST_F(OwnedDirectoryCleanupTest, AnotherEmptyFolderSwappedInBeforeTheRemovalGoesBack)
{
    QString swapped_identity;
    set_owned_directory_cleanup_step_hook([&](QByteArrayView step) {
        if (step != "removing")
            return;
        const QString claimed = claimed_path();
        // Both folders exist at the same time, so they cannot share an inode and the identities
        // are sure to differ.
        ASSERT_TRUE(QDir().mkdir(claimed + QStringLiteral("-other")));
        ASSERT_TRUE(QDir().rename(claimed, m_root + QStringLiteral("/aside")));
        ASSERT_TRUE(QDir().rename(claimed + QStringLiteral("-other"), claimed));
        swapped_identity = posix_directory_identity(claimed);
    });
    QString error;
    EXPECT_FALSE(remove(&error));
    EXPECT_EQ(error, kChanged);
    // The stranger goes back to the target path, as that is where the claimed entry came from; the
    // owned folder stays in "aside", where the test put it.
    EXPECT_EQ(posix_directory_identity(m_target), swapped_identity);
    EXPECT_TRUE(pending_jobs().isEmpty());
}

TEST_F(OwnedDirectoryCleanupTest, ARecoveryFolderThatCannotBeMadePrivateKeepsItsMarker)
{
    set_owned_directory_cleanup_step_hook([&](QByteArrayView step) {
        if (step == "recovery-secured") {
            // Grants the group read and search access, mode 0750, after the journal has secured
            // the folder, as if the permissions could not be held.
            ASSERT_TRUE(QFile::setPermissions(m_anchor + u'/' + recovery_folders().front(),
                                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                  | QFile::ReadGroup | QFile::ExeGroup));
        }
    });
    QString error;
    EXPECT_FALSE(remove(&error));
    EXPECT_EQ(error, QStringLiteral("Could not protect private transfer folder recovery."));
    const QStringList folders = recovery_folders();
    ASSERT_EQ(folders.size(), 1);
    // The marker stays in place of an owner document and tells the next removal that private
    // folders do not work under this anchor.
    EXPECT_TRUE(QFileInfo(m_anchor + u'/' + folders.front() + QStringLiteral("/.unavailable")).isFile());
    EXPECT_FALSE(QFileInfo::exists(m_anchor + u'/' + folders.front() + QStringLiteral("/.owner.json")));
    set_owned_directory_cleanup_step_hook({});

    // Runs without the hook and is still refused, now because of the marker. The unchanged list
    // shows that no second recovery folder is made.
    EXPECT_FALSE(remove(&error));
    EXPECT_EQ(error, QStringLiteral("Private transfer folder recovery permissions are unavailable."));
    EXPECT_EQ(recovery_folders(), folders);
    EXPECT_TRUE(QFileInfo(m_target).isDir());
    // No job was started, so recovery has nothing to do and succeeds in spite of the marker.
    EXPECT_TRUE(posix_recover_owned_directory_cleanup(m_anchor, &error)) << error.toStdString();
    EXPECT_EQ(outside_snapshot(), m_before);
}

TEST_F(OwnedDirectoryCleanupTest, ATamperedPendingJobIsLeftAndReported)
{
    set_owned_directory_cleanup_step_hook([&](QByteArrayView step) {
        if (step == "claimed")
            throw std::runtime_error("stop here");
    });
    QString error;
    EXPECT_FALSE(remove(&error));
    EXPECT_EQ(error, QStringLiteral("Could not safely complete transfer folder cleanup."));
    set_owned_directory_cleanup_step_hook({});
    const QString claimed = claimed_path();
    ASSERT_FALSE(claimed.isEmpty());
    // The job's intent document lies beside the claimed folder in the job's own folder.
    const QString intent = QFileInfo(claimed).path() + QStringLiteral("/intent.json");
    // Adds read access for others, which gives mode 0604. That is enough for recovery to leave the
    // job alone, although the contents did not change.
    ASSERT_TRUE(QFile::setPermissions(intent, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));

    EXPECT_FALSE(posix_recover_owned_directory_cleanup(m_anchor, &error));
    EXPECT_EQ(error, QStringLiteral("Transfer folder recovery remains pending."));
    // Nothing is lost while the job is pending: the folder stays in the journal and its old path
    // stays empty.
    EXPECT_TRUE(QFileInfo(claimed).isDir());
    EXPECT_FALSE(QFileInfo::exists(m_target));

    // Back at mode 0600 the same job is accepted, so the earlier refusal did no lasting harm.
    ASSERT_TRUE(QFile::setPermissions(intent, QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_TRUE(posix_recover_owned_directory_cleanup(m_anchor, &error)) << error.toStdString();
    EXPECT_EQ(posix_directory_identity(m_target), m_identity);
    EXPECT_TRUE(pending_jobs().isEmpty());
}

TEST_F(OwnedDirectoryCleanupTest, APutBackNeverReplacesAFolderThatTookTheOldName)
{
    set_owned_directory_cleanup_step_hook([&](QByteArrayView step) {
        if (step == "claimed")
            throw std::runtime_error("stop here");
    });
    QString error;
    EXPECT_FALSE(remove(&error));
    set_owned_directory_cleanup_step_hook({});
    const QString claimed = claimed_path();
    ASSERT_TRUE(QFileInfo(claimed).isDir());
    // Empty, so that only an exclusive rename keeps it from being replaced.
    ASSERT_TRUE(QDir().mkdir(m_target));
    const QString newcomer = posix_directory_identity(m_target);

    EXPECT_FALSE(posix_recover_owned_directory_cleanup(m_anchor, &error));
    EXPECT_EQ(error, QStringLiteral("Transfer folder recovery remains pending."));
    EXPECT_EQ(posix_directory_identity(m_target), newcomer);
    // Both folders survive: the newcomer keeps the path and the owned one waits in the journal.
    EXPECT_EQ(posix_directory_identity(claimed), m_identity);

    // With the name free again, the job that was pending can be completed by the next pass.
    ASSERT_TRUE(QDir().rmdir(m_target));
    EXPECT_TRUE(posix_recover_owned_directory_cleanup(m_anchor, &error)) << error.toStdString();
    EXPECT_EQ(posix_directory_identity(m_target), m_identity);
    EXPECT_TRUE(pending_jobs().isEmpty());
}

enum class Next { Removal, Recovery };

// With refill set, a file is put into the claimed folder so that the removal turns back, which is
// how the "restoring" step is reached. folder_remains is the expected state after the next call.
struct KillCase
{
    const char *step;
    bool refill;
    Next next;
    bool folder_remains;
};

// A child process runs the removal and is killed at one step; the next call in this process
// must carry the job forward (the same removal) or put the folder back (the recovery pass).
TEST_F(OwnedDirectoryCleanupTest, ARemovalKilledAfterTheClaimIsFinishedOrPutBack)
{
    // A claimed folder is removed if the same removal is repeated, but put back if only recovery
    // runs. After "removed" it is gone either way, and a refilled folder returns either way.
    const std::vector<KillCase> cases{
        {"claimed", false, Next::Removal, false},        {"claimed", false, Next::Recovery, true},
        {"marked-claimed", false, Next::Removal, false}, {"marked-claimed", false, Next::Recovery, true},
        {"removed", false, Next::Removal, false},        {"removed", false, Next::Recovery, false},
        {"restoring", true, Next::Removal, true},        {"restoring", true, Next::Recovery, true},
    };
    int index = 0;
    for (const KillCase &c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.next == Next::Removal ? " then removal" : " then recovery"));
        m_target = m_anchor + QStringLiteral("/kill") + QString::number(index++);
        ASSERT_TRUE(QDir().mkpath(m_target));
        m_identity = posix_directory_identity(m_target);
        const std::string before = outside_snapshot();

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            set_owned_directory_cleanup_step_hook([&](QByteArrayView step) {
                // The file is written one step before the kill, so that the removal finds the
                // folder in use and begins to put it back.
                if (c.refill && step == "marked-claimed") {
                    QFile file(claimed_path() + QStringLiteral("/late.txt"));
                    // Leaving with status 4 is not an end by signal, so the parent's check fails
                    // if the file could not be made.
                    if (!file.open(QIODevice::WriteOnly))
                        ::_exit(4);
                }
                if (step == c.step)
                    ::raise(SIGKILL);
            });
            QString ignored;
            static_cast<void>(remove(&ignored));
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The kill must leave the job on disk, otherwise the next call would have nothing to carry
        // forward.
        EXPECT_EQ(pending_jobs().size(), 1);

        QString error;
        const bool result = c.next == Next::Removal
                                ? remove(&error)
                                : posix_recover_owned_directory_cleanup(m_anchor, &error);
        EXPECT_TRUE(result) << error.toStdString();
        EXPECT_EQ(QFileInfo::exists(m_target), c.folder_remains);
        if (c.folder_remains) {
            // The original folder has to return; an empty one newly made at the same path would
            // not pass.
            EXPECT_EQ(posix_directory_identity(m_target), m_identity);
        }
        if (c.refill) {
            EXPECT_TRUE(QFileInfo::exists(m_target + QStringLiteral("/late.txt")));
        }
        EXPECT_TRUE(pending_jobs().isEmpty());
        // The job done, its recovery folder went with it.
        EXPECT_TRUE(recovery_folders().isEmpty());
        EXPECT_EQ(outside_snapshot(), before);
    }
}

TEST_F(OwnedDirectoryCleanupTest, StagingFolderEntryPointsCheckTheirPaths)
{
    QString error;
    // Must equal the identity the POSIX helper gives, since the removal further down receives that
    // one.
    EXPECT_EQ(cloud_staging_directory_identity(m_target, &error), m_identity);
    EXPECT_TRUE(error.isEmpty());
    // Covers an empty path, the root, a relative path and an unclean one; both entry points refuse
    // them, each with its own message.
    for (const QString &bad : {QString(), QStringLiteral("/"), QStringLiteral("relative"),
                               m_target + QStringLiteral("/.")}) {
        EXPECT_TRUE(cloud_staging_directory_identity(bad, &error).isEmpty());
        EXPECT_EQ(error, QStringLiteral("Cloud staging directory is invalid."));
        EXPECT_FALSE(cloud_remove_empty_owned_staging_directory(bad, m_identity, &error));
        EXPECT_EQ(error, QStringLiteral("Cloud staging directory ownership could not be verified."));
    }
    ASSERT_TRUE(QFile::link(m_target, m_anchor + QStringLiteral("/link")));
    // The link leads to the owned folder itself, yet its path is refused, so an identity is not
    // taken through a link.
    EXPECT_TRUE(cloud_staging_directory_identity(m_anchor + QStringLiteral("/link"), &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Could not verify cloud staging directory ownership."));
    EXPECT_FALSE(cloud_remove_empty_owned_staging_directory(m_target, QString(), &error));

    // With no job pending, recovery succeeds and clears the message of the failed call above.
    EXPECT_TRUE(cloud_recover_owned_directory_cleanup(m_anchor, &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(cloud_remove_empty_owned_staging_directory(m_target, m_identity, &error, m_anchor))
        << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(m_target));
    // The link now points to nothing, so it is checked as a link; an existence test would follow
    // it and report false.
    EXPECT_TRUE(QFileInfo(m_anchor + QStringLiteral("/link")).isSymLink());
}

TEST(CloudCheckpointCanonicalPathTest, CleansAndAnchorsPaths)
{
    // An empty path stays empty and does not turn into the current folder.
    EXPECT_EQ(cloud_checkpoint_canonical_path(QString()), QString());
    // The double slash collapses, "." drops out, "c/.." cancels itself and the final slash goes,
    // which leaves "/a/b/d".
    EXPECT_EQ(cloud_checkpoint_canonical_path(QStringLiteral("/a//b/./c/../d/")), QStringLiteral("/a/b/d"));
    EXPECT_EQ(cloud_checkpoint_canonical_path(QStringLiteral("/")), QStringLiteral("/"));
    // A relative path is placed under the current folder of the process, so the result depends on
    // where the test runs.
    EXPECT_EQ(cloud_checkpoint_canonical_path(QStringLiteral("x/y")),
              QDir::cleanPath(QDir::currentPath() + QStringLiteral("/x/y")));
    // The accented letter must come back as the same single code point and not be split into a
    // letter and a combining accent.
    EXPECT_EQ(cloud_checkpoint_canonical_path(QStringLiteral("/caf\u00e9")), QStringLiteral("/caf\u00e9"));
}

} // namespace
} // namespace vorlen::native::detail
