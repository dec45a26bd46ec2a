#include "native_relay/receive/relay_directory_destination.h"

#include "native_relay/cleanup/owned_directory_cleanup_posix.h"

#include "support/qt_gtest_printers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlen::native {
namespace {

using desktop::relay::RelayBundleManifest;

const QString kChanged = QStringLiteral("The transfer destination changed. Its contents were preserved.");
const QString kFolderChanged = QStringLiteral("A transfer folder changed. Its contents were preserved.");

QString id(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QChar(u'0'));
}

// Folder a with a/b holding one file, and folder c with nothing below it.
RelayBundleManifest tree_manifest()
{
    RelayBundleManifest manifest;
    manifest.version = 2;
    manifest.directories = {{id(10), {}, QStringLiteral("a")},
                            {id(11), id(10), QStringLiteral("b")},
                            {id(12), {}, QStringLiteral("c")}};
    manifest.files = {{id(1), 3, QStringLiteral("f.txt"), id(11)}, {id(2), 1, QStringLiteral("top"), {}}};
    return manifest;
}

QStringList tree(const QString &root)
{
    QStringList entries;
    const QDir base(root);
    std::function<void(const QString &)> walk = [&](const QString &folder) {
        for (const QFileInfo &info : QDir(folder).entryInfoList(
                 QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
            // The clean-up journal's own recovery folders stay in the root by design.
            if (info.fileName().startsWith(QStringLiteral(".vorlenfile-cleanup-")))
                continue;
            entries << base.relativeFilePath(info.filePath()) + (info.isSymLink() ? QStringLiteral(" link") : QString());
            if (info.isDir() && !info.isSymLink())
                walk(info.filePath());
        }
    };
    walk(root);
    return entries;
}

class RelayDirectoryDestinationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_root = QFileInfo(m_tmp.path()).canonicalFilePath();
        m_dest = m_root + QStringLiteral("/dest");
        ASSERT_TRUE(QDir().mkpath(m_dest));
        ASSERT_TRUE(QDir().mkpath(m_root + QStringLiteral("/outside/decoy")));
        QFile file(m_dest + QStringLiteral("/a"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)); // an existing entry keeps its name
        QFile theirs(m_root + QStringLiteral("/outside/decoy/theirs.txt"));
        ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
        m_outside_before = outside();
    }

    void TearDown() override
    {
        detail::set_directory_destination_create_hook({});
        EXPECT_EQ(outside(), m_outside_before);
    }

    // Every entry beside the chosen folder, with its identity, so a removed and re-made folder
    // counts as touched.
    QStringList outside() const
    {
        QStringList entries;
        for (const QString &entry : tree(m_root)) {
            if (entry == QStringLiteral("dest") || entry.startsWith(QStringLiteral("dest/")))
                continue;
            struct stat st {};
            const QByteArray path = QFile::encodeName(m_root + u'/' + entry.section(u' ', 0, 0));
            if (::lstat(path.constData(), &st) != 0)
                entries << entry + QStringLiteral(" gone");
            else
                entries << entry + QStringLiteral(" %1:%2:%3").arg(st.st_dev).arg(st.st_ino).arg(st.st_mtim.tv_nsec);
        }
        return entries;
    }

    // The clean-up journal's pending removals under the chosen folder.
    QStringList pending_jobs() const
    {
        QStringList jobs;
        const QStringList folders = QDir(m_dest).entryList({QStringLiteral(".vorlenfile-cleanup-*")},
                                                           QDir::AllEntries | QDir::Hidden | QDir::System);
        for (const QString &folder : folders)
            jobs += QDir(m_dest + u'/' + folder).entryList({QStringLiteral("job-*")},
                                                           QDir::AllEntries | QDir::Hidden | QDir::System);
        return jobs;
    }

    QTemporaryDir m_tmp;
    QString m_root;
    QString m_dest;
    QStringList m_outside_before;
};

TEST_F(RelayDirectoryDestinationTest, CreatesEveryFolderAfterItsParentAndRecordsIt)
{
    const RelayDirectoryDestination result = relay_prepare_directory_destination(tree_manifest(), m_dest + u'/');
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_TRUE(result.error.isEmpty());
    EXPECT_EQ(result.file_paths, QStringList({m_dest + QStringLiteral("/a (2)/b/f.txt"),
                                              m_dest + QStringLiteral("/top")}));
    EXPECT_EQ(result.record.value(QStringLiteral("root_path")).toString(), m_dest);
    EXPECT_EQ(result.record.value(QStringLiteral("root_identity")).toString(),
              detail::posix_directory_identity(m_dest));
    const QJsonArray directories = result.record.value(QStringLiteral("directories")).toArray();
    ASSERT_EQ(directories.size(), 3);
    struct Expected
    {
        QString directory_id;
        QString relative;
        bool keep_empty;
    };
    const std::vector<Expected> expected{{id(10), QStringLiteral("a (2)"), false},
                                         {id(12), QStringLiteral("c"), true},
                                         {id(11), QStringLiteral("a (2)/b"), false}};
    for (qsizetype i = 0; i < directories.size(); ++i) {
        const QJsonObject entry = directories.at(i).toObject();
        const QString path = m_dest + u'/' + expected[size_t(i)].relative;
        EXPECT_EQ(entry.value(QStringLiteral("directory_id")).toString(), expected[size_t(i)].directory_id);
        EXPECT_EQ(entry.value(QStringLiteral("path")).toString(), path);
        EXPECT_EQ(entry.value(QStringLiteral("identity")).toString(), detail::posix_directory_identity(path));
        EXPECT_EQ(entry.value(QStringLiteral("keep_empty")).toBool(), expected[size_t(i)].keep_empty);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }

    QString error;
    EXPECT_TRUE(relay_verify_directory_destination(result.record, &error));
    EXPECT_TRUE(relay_verify_directory_destination(result.record, &error, result.file_paths.front()));
    for (const QString &bad : {m_dest, m_root + QStringLiteral("/outside/x"), m_dest + QStringLiteral("x/y")}) {
        EXPECT_FALSE(relay_verify_directory_destination(result.record, &error, bad));
        EXPECT_EQ(error, kChanged);
    }
}

TEST_F(RelayDirectoryDestinationTest, RefusesAChosenFolderWithoutAnIdentity)
{
    ASSERT_TRUE(QFile::link(m_dest, m_root + QStringLiteral("/link")));
    for (const QString &chosen : {m_root + QStringLiteral("/link"), QStringLiteral("/"),
                                  m_root + QStringLiteral("/missing"), m_dest + QStringLiteral("/a")}) {
        const RelayDirectoryDestination result = relay_prepare_directory_destination(tree_manifest(), chosen);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, QStringLiteral("Could not verify the selected destination folder."));
    }
    EXPECT_EQ(tree(m_dest), QStringList({QStringLiteral("a")}));
    ASSERT_TRUE(QFile::remove(m_root + QStringLiteral("/link"))); // ours, made above
}

TEST_F(RelayDirectoryDestinationTest, AManifestWithoutFoldersGivesItsFilePathsOnly)
{
    RelayBundleManifest manifest;
    manifest.files = {{id(1), 1, QStringLiteral("a"), {}}};
    const RelayDirectoryDestination result = relay_prepare_directory_destination(manifest, m_dest);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.file_paths, QStringList({m_dest + QStringLiteral("/a (2)")}));
    EXPECT_TRUE(result.record.value(QStringLiteral("directories")).toArray().isEmpty());
}

TEST_F(RelayDirectoryDestinationTest, CleanupWithAndWithoutRespectingKeepEmpty)
{
    const RelayDirectoryDestination result = relay_prepare_directory_destination(tree_manifest(), m_dest);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    QString error;
    EXPECT_TRUE(relay_cleanup_directory_destination(result.record, true, &error)) << error.toStdString();
    EXPECT_EQ(tree(m_dest), QStringList({QStringLiteral("a"), QStringLiteral("c")}));
    EXPECT_TRUE(relay_cleanup_directory_destination(result.record, false, &error)) << error.toStdString();
    EXPECT_EQ(tree(m_dest), QStringList({QStringLiteral("a")}));
    // Everything is gone already: a second pass has nothing in its way.
    EXPECT_TRUE(relay_cleanup_directory_destination(result.record, false, &error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(m_dest).isDir());
}

TEST_F(RelayDirectoryDestinationTest, ChangedFoldersAndFoldersWithContentsStay)
{
    const RelayDirectoryDestination result = relay_prepare_directory_destination(tree_manifest(), m_dest);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    // c is replaced by another folder with a file, a/b holds a hidden file.
    ASSERT_TRUE(QDir().mkdir(m_dest + QStringLiteral("/c2")));
    ASSERT_TRUE(QDir().rmdir(m_dest + QStringLiteral("/c")));
    ASSERT_TRUE(QDir().rename(m_dest + QStringLiteral("/c2"), m_dest + QStringLiteral("/c")));
    QFile theirs(m_dest + QStringLiteral("/c/theirs.txt"));
    ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
    QFile hidden(m_dest + QStringLiteral("/a (2)/b/.hidden"));
    ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));

    QString error;
    EXPECT_FALSE(relay_verify_directory_destination(result.record, &error));
    EXPECT_EQ(error, kChanged);
    EXPECT_TRUE(relay_verify_directory_destination(result.record, &error, result.file_paths.front()));
    EXPECT_FALSE(relay_cleanup_directory_destination(result.record, false, &error));
    EXPECT_EQ(error, kFolderChanged);
    EXPECT_EQ(tree(m_dest), QStringList({QStringLiteral("a"), QStringLiteral("a (2)"),
                                         QStringLiteral("a (2)/b"), QStringLiteral("a (2)/b/.hidden"),
                                         QStringLiteral("c"), QStringLiteral("c/theirs.txt")}));
}

TEST_F(RelayDirectoryDestinationTest, AFolderSwappedForALinkIsNeverFollowedOrRemoved)
{
    const RelayDirectoryDestination result = relay_prepare_directory_destination(tree_manifest(), m_dest);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    ASSERT_TRUE(QDir().rmdir(m_dest + QStringLiteral("/c")));
    ASSERT_TRUE(QFile::link(m_root + QStringLiteral("/outside/decoy"), m_dest + QStringLiteral("/c")));
    ASSERT_TRUE(QDir().rmdir(m_dest + QStringLiteral("/a (2)/b")));

    QString error;
    EXPECT_FALSE(relay_verify_directory_destination(result.record, &error));
    EXPECT_FALSE(relay_cleanup_directory_destination(result.record, false, &error));
    EXPECT_EQ(error, kFolderChanged);
    // The missing a/b is skipped, the emptied a goes, the link and its target stay.
    EXPECT_EQ(tree(m_dest), QStringList({QStringLiteral("a"), QStringLiteral("c link")}));
    EXPECT_TRUE(QFileInfo(m_root + QStringLiteral("/outside/decoy")).isDir());
}

TEST_F(RelayDirectoryDestinationTest, ACleanupRecordOutsideItsRootOrWithAChangedRootDoesNothing)
{
    const RelayDirectoryDestination result = relay_prepare_directory_destination(tree_manifest(), m_dest);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    QJsonObject outside = result.record;
    QJsonArray directories = outside.value(QStringLiteral("directories")).toArray();
    directories.append(QJsonObject{{QStringLiteral("path"), m_root + QStringLiteral("/outside/decoy")},
                                   {QStringLiteral("identity"),
                                    detail::posix_directory_identity(m_root + QStringLiteral("/outside/decoy"))}});
    outside[QStringLiteral("directories")] = directories;
    QString error;
    EXPECT_FALSE(relay_cleanup_directory_destination(outside, false, &error));
    EXPECT_FALSE(relay_verify_directory_destination(outside, &error));

    QJsonObject moved = result.record;
    moved[QStringLiteral("root_identity")] = QStringLiteral("1:1");
    EXPECT_FALSE(relay_cleanup_directory_destination(moved, false, &error));
    EXPECT_EQ(error, kChanged);
    EXPECT_EQ(tree(m_dest).size(), 4);
}

// Another program takes a folder's name between the listing and the creation: the preparation
// fails, the folders made before it that are still empty go again, and the other program's
// folder with its contents stays.
TEST_F(RelayDirectoryDestinationTest, AFolderTakenBeforeItsCreationUndoesTheEarlierOnes)
{
    struct Case
    {
        QString taken; // relative to the chosen folder
        QStringList left;
    };
    const std::vector<Case> cases{
        {QStringLiteral("a (2)"), {QStringLiteral("a"), QStringLiteral("a (2)"), QStringLiteral("a (2)/theirs")}},
        {QStringLiteral("c"), {QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("c/theirs")}},
        // a (2) was ours but now holds the other program's folder, so it stays too.
        {QStringLiteral("a (2)/b"),
         {QStringLiteral("a"), QStringLiteral("a (2)"), QStringLiteral("a (2)/b"), QStringLiteral("a (2)/b/theirs")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.taken.toStdString());
        for (const QString &entry : QDir(m_dest).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            ASSERT_TRUE(QDir(m_dest + u'/' + entry).removeRecursively());
        const QString taken = m_dest + u'/' + c.taken;
        detail::set_directory_destination_create_hook([&](const QString &path) {
            if (path == taken) {
                ASSERT_TRUE(QDir().mkdir(path));
                QFile file(path + QStringLiteral("/theirs"));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            }
        });
        const RelayDirectoryDestination result = relay_prepare_directory_destination(tree_manifest(), m_dest);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, QStringLiteral("Could not create a new transfer folder. Select the destination again."));
        EXPECT_EQ(result.file_paths.size(), 2) << "the paths are known before any folder is made";
        EXPECT_EQ(tree(m_dest), c.left);
    }
}

// Two manifest folders of one name under one parent, and a folder named like a file beside it,
// each get a folder of their own; nothing is merged.
TEST_F(RelayDirectoryDestinationTest, ManifestFoldersWhoseNamesCollideGetFoldersOfTheirOwn)
{
    RelayBundleManifest manifest;
    manifest.version = 2;
    manifest.directories = {{id(10), {}, QStringLiteral("x")}, {id(11), {}, QStringLiteral("x")},
                            {id(12), {}, QStringLiteral("y")}};
    manifest.files = {{id(1), 1, QStringLiteral("y"), {}}, {id(2), 1, QStringLiteral("f"), id(10)},
                      {id(3), 1, QStringLiteral("f"), id(11)}};
    const RelayDirectoryDestination result = relay_prepare_directory_destination(manifest, m_dest);
    if (!result.ok) {
        // Refusing the manifest is as good as separating it, as long as nothing was made.
        EXPECT_FALSE(result.error.isEmpty());
        EXPECT_EQ(tree(m_dest), QStringList({QStringLiteral("a")}));
        return;
    }
    const QJsonArray directories = result.record.value(QStringLiteral("directories")).toArray();
    ASSERT_EQ(directories.size(), 3);
    QSet<QString> paths;
    for (const QJsonValue &entry : directories)
        paths.insert(entry.toObject().value(QStringLiteral("path")).toString());
    EXPECT_EQ(paths.size(), 3);
    QSet<QString> files(result.file_paths.cbegin(), result.file_paths.cend());
    EXPECT_EQ(files.size(), 3);
    for (const QString &file : result.file_paths)
        EXPECT_FALSE(paths.contains(file)) << file.toStdString();
}

// A recorded folder replaced by another program's empty folder stays; the other empty folders
// still go, deepest first.
TEST_F(RelayDirectoryDestinationTest, AReplacedFolderStaysWhileTheOtherEmptyFoldersGo)
{
    const RelayDirectoryDestination result = relay_prepare_directory_destination(tree_manifest(), m_dest);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    // Made before ours goes, so it cannot take over the freed inode number.
    ASSERT_TRUE(QDir().mkdir(m_dest + QStringLiteral("/c2")));
    ASSERT_TRUE(QDir().rmdir(m_dest + QStringLiteral("/c")));
    ASSERT_TRUE(QDir().rename(m_dest + QStringLiteral("/c2"), m_dest + QStringLiteral("/c")));
    const QString theirs = detail::posix_directory_identity(m_dest + QStringLiteral("/c"));

    QString error;
    EXPECT_FALSE(relay_verify_directory_destination(result.record, &error));
    EXPECT_EQ(error, kChanged);
    for (const bool respect_keep_empty : {true, false}) {
        EXPECT_FALSE(relay_cleanup_directory_destination(result.record, respect_keep_empty, &error));
        EXPECT_EQ(error, kFolderChanged);
        EXPECT_EQ(tree(m_dest), QStringList({QStringLiteral("a"), QStringLiteral("c")}));
        EXPECT_EQ(detail::posix_directory_identity(m_dest + QStringLiteral("/c")), theirs);
    }
}

// The record goes with the bundle's local state under its own key, and only a record there
// counts as one.
TEST_F(RelayDirectoryDestinationTest, TheRecordIsKeptUnderItsKey)
{
    const RelayDirectoryDestination result = relay_prepare_directory_destination(tree_manifest(), m_dest);
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    QJsonObject local_state{{QStringLiteral("staging_path"), m_root + QStringLiteral("/staging")}};
    EXPECT_TRUE(relay_directory_ownership(local_state).isEmpty());
    relay_set_directory_ownership(&local_state, result.record);
    EXPECT_EQ(local_state.value(QStringLiteral("directory_ownership")).toObject(), result.record);
    EXPECT_EQ(relay_directory_ownership(local_state), result.record);
    relay_set_directory_ownership(&local_state, {});
    EXPECT_FALSE(local_state.contains(QStringLiteral("directory_ownership")));
    EXPECT_EQ(local_state.size(), 1);
}

// A clean-up killed inside a folder's removal is carried on by the next clean-up, which first
// finishes or puts back what the killed one left: no journal job stays and only our empty
// folders are gone.
TEST_F(RelayDirectoryDestinationTest, ACleanupKilledInsideARemovalIsFinishedByTheNext)
{
    struct Case
    {
        const char *step;
        bool respect_keep_empty;
    };
    const std::vector<Case> cases{{"claimed", false}, {"marked-claimed", true}, {"removed", false},
                                  {"claimed", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.respect_keep_empty ? " keeping" : " all"));
        for (const QString &entry : QDir(m_dest).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            ASSERT_TRUE(QDir(m_dest + u'/' + entry).removeRecursively());
        const RelayDirectoryDestination result = relay_prepare_directory_destination(tree_manifest(), m_dest);
        ASSERT_TRUE(result.ok) << result.error.toStdString();

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            detail::set_owned_directory_cleanup_step_hook([&](QByteArrayView step) {
                if (step == c.step)
                    ::raise(SIGKILL);
            });
            QString ignored;
            static_cast<void>(relay_cleanup_directory_destination(result.record, c.respect_keep_empty, &ignored));
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(pending_jobs().size(), 1);

        QString error;
        EXPECT_TRUE(relay_cleanup_directory_destination(result.record, c.respect_keep_empty, &error))
            << error.toStdString();
        EXPECT_TRUE(pending_jobs().isEmpty());
        EXPECT_EQ(tree(m_dest), c.respect_keep_empty ? QStringList({QStringLiteral("a"), QStringLiteral("c")})
                                                     : QStringList({QStringLiteral("a")}));
    }
}

// A folder above the next one replaced between two creations is found before anything is made
// in it; the folders still ours go, the replacement and the moved original stay.
TEST_F(RelayDirectoryDestinationTest, AnAncestorReplacedDuringPreparationStopsIt)
{
    int created = 0;
    detail::set_directory_destination_create_hook([&](const QString &path) {
        ++created;
        if (path == m_dest + QStringLiteral("/c")) {
            ASSERT_TRUE(QDir().rename(m_dest + QStringLiteral("/a (2)"), m_dest + QStringLiteral("/moved")));
            ASSERT_TRUE(QDir().mkdir(m_dest + QStringLiteral("/a (2)")));
        }
    });
    const RelayDirectoryDestination result = relay_prepare_directory_destination(tree_manifest(), m_dest);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, kChanged);
    EXPECT_EQ(created, 2) << "a (2)/b is never attempted";
    EXPECT_EQ(tree(m_dest), QStringList({QStringLiteral("a"), QStringLiteral("a (2)"), QStringLiteral("moved")}));
}

// `count` folders with short names, nearly all in the chosen folder and every twentieth inside
// the one before it, so 12,000 of them fit the manifest size limit; one file in folder "j".
RelayBundleManifest wide_manifest(int count)
{
    RelayBundleManifest manifest;
    manifest.version = 2;
    manifest.directories.reserve(count);
    for (int n = 0; n < count; ++n) {
        const bool nested = n % 20 == 19;
        manifest.directories.append(
            {id(100000 + n), nested ? id(100000 + n - 1) : QString(), QString::number(n, 36)});
    }
    manifest.files = {{id(1), 3, QStringLiteral("f.txt"), id(100019)}};
    return manifest;
}

// A hostile manifest costs each folder its own depth, not the number of folders made before it.
TEST(RelayDirectoryDestinationScaleTest, TwelveThousandFoldersPrepareInUnderTwoSeconds)
{
    // On a memory file system, as the agent's worst case, when there is one.
    const QString base = QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm/vf-dest-XXXXXX")
                                                                            : QString();
    QTemporaryDir tmp(base);
    ASSERT_TRUE(tmp.isValid());
    const QString dest = QFileInfo(tmp.path()).canonicalFilePath();
    const RelayBundleManifest manifest = wide_manifest(12000);
    // The preparation's own CPU time, not the wall clock: a loaded machine stretches the
    // latter, while a check that grew with the folders made before would cost minutes of both.
    const auto thread_cpu_ms = [] {
        timespec now {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    };
    const qint64 started = thread_cpu_ms();
    const RelayDirectoryDestination result = relay_prepare_directory_destination(manifest, dest);
    const qint64 elapsed = thread_cpu_ms() - started;
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.record.value(QStringLiteral("directories")).toArray().size(), 12000);
    EXPECT_EQ(result.file_paths, QStringList({dest + QStringLiteral("/i/j/f.txt")}));
    EXPECT_LT(elapsed, 2000) << "prepared in " << elapsed << " ms of CPU time";
}

// The set-up's stop (its quit or cancel) ends a preparation between two folders, and what was
// made is undone.
TEST_F(RelayDirectoryDestinationTest, AStopDuringPreparationEndsItAndUndoesTheFolders)
{
    std::atomic<bool> stop{false};
    int created = 0;
    detail::set_directory_destination_create_hook([&](const QString &) {
        if (++created == 10)
            stop.store(true);
    });
    const RelayDirectoryDestination result = relay_prepare_directory_destination(wide_manifest(2000), m_dest, &stop);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("Preparing the transfer folders was stopped."));
    EXPECT_EQ(created, 10);
    EXPECT_EQ(result.record.value(QStringLiteral("directories")).toArray().size(), 10);
    EXPECT_EQ(tree(m_dest), QStringList({QStringLiteral("a")}));
}

// More folders than the limit are refused with the set-up's text before anything is made.
TEST_F(RelayDirectoryDestinationTest, AManifestWithMoreFoldersThanTheLimitIsRefused)
{
    // Should a folder be made all the same, the first one ends the preparation.
    std::atomic<bool> stop{false};
    int created = 0;
    detail::set_directory_destination_create_hook([&](const QString &) {
        ++created;
        stop.store(true);
    });
    const RelayDirectoryDestination result = relay_prepare_directory_destination(
        wide_manifest(int(kRelayDestinationMaxDirectories) + 1), m_dest, &stop);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("Zazuv bundle metadata could not be verified."));
    EXPECT_EQ(created, 0);
    EXPECT_EQ(tree(m_dest), QStringList({QStringLiteral("a")}));
}

} // namespace
} // namespace vorlen::native
