/*
 * Checks that a PeerLockFile excludes a second holder and removes its file on release, that the
 * stale-file sweep spares held locks and foreign files, and that a server's listen and close leave
 * nothing behind. The tests work in the real peer directory and judge the results from outside, by
 * rebuilding paths and looking for files. Names carry a fresh UUID so that tests sharing the
 * directory do not meet. The last test derives the two lock names itself, so it depends on the
 * naming scheme the server uses.
 */
#include "desktop_ipc/desktop_ipc_peer_enrollment.h"
#include "desktop_ipc/desktop_ipc_peer_lock_file.h"
#include "desktop_ipc/desktop_ipc_server.h"

#include "core/native_process_memory.h"
#include "crypto_hash/digest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorlen::desktop::ipc;

namespace {

// The Id128 form gives 32 hex digits without braces or hyphens, so a name reads "test-", the
// digits, then the suffix. The suffix decides whether the sweep regards the file as a lock file.
QByteArray unique_name(const char *suffix)
{
    return "test-" + QUuid::createUuid().toByteArray(QUuid::Id128) + suffix;
}

QString path_of(const QByteArray &name)
{
    return peer_enrollment::directory() + QLatin1Char('/') + QString::fromLatin1(name);
}

// A lock file as a process leaves it when it dies holding it: present, held by nobody.
void leave_stale(const QByteArray &name)
{
    // O_CREAT makes the file but not its parent directories, so the folder has to exist first.
    QDir().mkpath(peer_enrollment::directory());
    const int fd = ::open(QFile::encodeName(path_of(name)).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A fatal assertion ends just this helper; the calling test goes on and fails later at its own
    // checks.
    ASSERT_GE(fd, 0);
    ::close(fd);
}

} // namespace

TEST(PeerLockFile, IsExclusiveAndGoesWithItsSlot)
{
    const QByteArray name = unique_name(".lock");
    auto first = PeerLockFile::acquire(name);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(QFile::exists(path_of(name)));
    // Both attempts come from the same process, so exclusion has to hold between two handles and
    // not merely between two processes.
    EXPECT_EQ(PeerLockFile::acquire(name), nullptr) << "held by the first";
    first.reset();
    EXPECT_FALSE(QFile::exists(path_of(name))) << "freed slots leave no file";
    auto again = PeerLockFile::acquire(name);
    EXPECT_NE(again, nullptr);
    again.reset();
    EXPECT_FALSE(QFile::exists(path_of(name)));

    // Four kinds of name yield null: one that climbs out of the directory, one without a lock
    // suffix, one starting with a dot, and an empty one.
    for (const QByteArray &refused : {QByteArray("../escape.lock"), QByteArray("plain-name"),
                                      QByteArray(".hidden.lock"), QByteArray()})
        EXPECT_EQ(PeerLockFile::acquire(refused), nullptr) << refused.constData();
}

TEST(PeerLockFile, SweepRemovesOnlyLockFilesNobodyHolds)
{
    const QByteArray stale_lock = unique_name(".lock");
    const QByteArray stale_listener = unique_name(".listener-lock");
    const QByteArray other = unique_name(".other");
    leave_stale(stale_lock);
    leave_stale(stale_listener);
    leave_stale(other);
    const QByteArray held_name = unique_name(".listener-lock");
    auto held = PeerLockFile::acquire(held_name);
    ASSERT_NE(held, nullptr);

    // A lower bound, because the directory is shared and may hold stale files from elsewhere
    // besides the two made here.
    EXPECT_GE(sweep_stale_peer_lock_files(), 2);
    EXPECT_FALSE(QFile::exists(path_of(stale_lock)));
    EXPECT_FALSE(QFile::exists(path_of(stale_listener)));
    EXPECT_TRUE(QFile::exists(path_of(other))) << "not a lock file of ours";
    EXPECT_TRUE(QFile::exists(path_of(held_name))) << "a held slot is never swept";
    EXPECT_EQ(PeerLockFile::acquire(held_name), nullptr) << "and stays held";
    held.reset();
    // The sweep leaves this file alone, so the test has to delete it itself.
    QFile::remove(path_of(other));
}

// The agent's server takes a listener lock and an enrolment lock for its endpoint: closing it
// removes both, so a day of starts and stops leaves nothing in the peer folder.
TEST(PeerLockFile, ServerListenAndCloseLeaveNoLockFiles)
{
    const QString endpoint = QDir::temp().filePath(
        QStringLiteral("vf-lock-test-") + QUuid::createUuid().toString(QUuid::Id128));
    // The name is the hex SHA-256 of the canonical directory plus the file name. Only the
    // directory is canonicalised, since canonicalFilePath() returns an empty string for a path
    // that does not exist, and the endpoint does not exist yet.
    const QString listener_lock = path_of(
        vorlen::crypto::sha256(
            (QFileInfo(QDir::tempPath()).canonicalFilePath() + QLatin1Char('/')
             + QFileInfo(endpoint).fileName())
                .toUtf8())
            .toHex()
        + ".listener-lock");
    const QString enrollment_lock = peer_enrollment::auxiliary(endpoint) + QStringLiteral(".lock");
    // The second round listens on the same endpoint, so it also shows that the first close
    // released both locks.
    for (int round = 0; round < 2; ++round) {
        LocalRpcServer server;
        server.set_auth_secret(QByteArray(32, 'k'));
        // The registry has to be handed over before listen(); a server that is already listening
        // refuses it.
        ASSERT_TRUE(server.set_process_memory_registry(
            std::make_shared<vf::process_memory::Registry>(static_cast<std::uint64_t>(::getpid()), 8)));
        QString error;
        ASSERT_TRUE(server.listen(endpoint, &error)) << error.toStdString();
        EXPECT_TRUE(QFile::exists(listener_lock)) << round;
        EXPECT_TRUE(QFile::exists(enrollment_lock)) << round;
        server.close();
        EXPECT_FALSE(QFile::exists(listener_lock)) << round;
        EXPECT_FALSE(QFile::exists(enrollment_lock)) << round;
    }
}
