// The run's own temporary folder: everything temporary lands in it, and what killed runs left
// is removed by the next one while a run still going keeps its folder.

#include "support/agent_process_fixture.h"
#include "support/test_run_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vf::test_support {
namespace {

TEST(TestRunFolder, TheRunsTemporaryFoldersLiveInItsOwnLockedFolder)
{
    const QString run = QDir::tempPath();
    ASSERT_TRUE(QFileInfo(run).fileName().startsWith(QLatin1String(kRunFolderPrefix))) << run.toStdString();
    EXPECT_TRUE(QFileInfo::exists(QDir(run).filePath(QLatin1String(kRunLockName))));
    // Open to others as the system's temporary folder is, but only the run writes in it.
    EXPECT_EQ(QFileInfo(run).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFile::ReadOther | QFile::ExeOther);
    EXPECT_EQ(QFileInfo(kept_files_folder()).absoluteFilePath(), QFileInfo(run).absolutePath());
    QTemporaryDir own;
    EXPECT_TRUE(own.path().startsWith(run + QLatin1Char('/')));
    vorlen::desktop::testing::AgentProcessFixture agent;
    EXPECT_TRUE(agent.log_dir().startsWith(run + QLatin1Char('/')));
    // A run still going is never taken for an ended one.
    TestRunFolder::remove_ended_runs(kept_files_folder());
    EXPECT_TRUE(QFileInfo::exists(run));
}

TEST(TestRunFolder, OnlyFoldersOfEndedRunsAreRemoved)
{
    QTemporaryDir outer;
    ASSERT_TRUE(outer.isValid());
    const QDir base(outer.path());
    const auto make_run = [&base](const QString &name, bool with_lock) {
        EXPECT_TRUE(base.mkpath(name + QStringLiteral("/data/locked")));
        QFile big(base.filePath(name + QStringLiteral("/data/blob")));
        EXPECT_TRUE(big.open(QIODevice::WriteOnly));
        big.write(QByteArray(4096, 'x'));
        big.close();
        // A name that is not text: only its bytes can remove it.
        const int odd = ::open((QFile::encodeName(base.filePath(name + QStringLiteral("/data/"))) + "bad\xff").constData(),
                               O_CREAT | O_WRONLY, 0600);
        EXPECT_GE(odd, 0);
        ::close(odd);
        if (with_lock) {
            QFile lock(base.filePath(name + QLatin1Char('/') + QLatin1String(kRunLockName)));
            EXPECT_TRUE(lock.open(QIODevice::WriteOnly));
        }
        // A case may leave a folder it made read-only.
        EXPECT_TRUE(QFile::setPermissions(base.filePath(name + QStringLiteral("/data/locked")),
                                          QFile::ReadOwner | QFile::ExeOwner));
        return base.filePath(name);
    };
    const QString ended = make_run(QLatin1String(kRunFolderPrefix) + QStringLiteral("ended"), true);
    const QString going = make_run(QLatin1String(kRunFolderPrefix) + QStringLiteral("going"), true);
    const QString starting = make_run(QLatin1String(kRunFolderPrefix) + QStringLiteral("starting"), false);
    const QString other = make_run(QStringLiteral("someone-else"), true);
    // The run still going holds its lock.
    const int held = ::open(QFile::encodeName(QDir(going).filePath(QLatin1String(kRunLockName))).constData(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(TestRunFolder::remove_ended_runs(outer.path()), 1);
    EXPECT_FALSE(QFileInfo::exists(ended));
    EXPECT_TRUE(QFileInfo::exists(going));
    EXPECT_TRUE(QFileInfo::exists(starting));
    EXPECT_TRUE(QFileInfo::exists(other));

    // Once its lock is free it goes too.
    ::close(held);
    EXPECT_EQ(TestRunFolder::remove_ended_runs(outer.path()), 1);
    EXPECT_FALSE(QFileInfo::exists(going));
    for (const QString &left : {starting, other})
        EXPECT_TRUE(remove_folder_tree(left));
    EXPECT_TRUE(QDir(outer.path()).isEmpty());
}

TEST(TestRunFolder, ARunStartingWhileAnotherCleansUpKeepsItsFolder)
{
    // Another run's clean-up sweeps the same outer folder the whole time these runs start.
    const QString outer = QDir::tempPath();
    const QByteArray kept = qgetenv("VF_TEST_OUTER_TMPDIR");
    std::atomic_bool done {false};
    std::thread sweeper([&] {
        while (!done.load())
            TestRunFolder::remove_ended_runs(outer);
    });
    int lost = 0;
    for (int i = 0; i < 3000; ++i) {
        TestRunFolder run;
        if (run.path().isEmpty() || !QFileInfo::exists(QDir(run.path()).filePath(QLatin1String(kRunLockName))))
            ++lost;
    }
    done.store(true);
    sweeper.join();
    qputenv("VF_TEST_OUTER_TMPDIR", kept);
    EXPECT_EQ(lost, 0);
}

} // namespace
} // namespace vf::test_support
