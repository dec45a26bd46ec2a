/*
 * Checks how an executable's path is turned into an identity made of a cleaned path, a SHA-256
 * digest and an error text. Each test builds what it needs in its own temporary folder, calls
 * desktop_executable_identity, and compares path, digest, error and validity together, since a
 * failed lookup still returns whatever path could be worked out. The last test skips the lookup
 * and fills the struct by hand to pin down the rule behind valid().
 */
#include "desktop_client/config/desktop_executable_identity.h"

#include "crypto_hash/digest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace desktop_executable_identity_test {

using namespace vorlen::desktop;

// Uses EXPECT rather than ASSERT because a fatal gtest assertion can only stand in a function
// returning void. The QFile closes on return, so the content is flushed before a caller hashes the
// path.
QString write_file(const QString &path, const QByteArray &content)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return path;
}

TEST(DesktopExecutableIdentityTest, BlankPath)
{
    for (const QString &blank : {QString(), QStringLiteral("  \t ")}) {
        const DesktopExecutableIdentity identity = desktop_executable_identity(blank);
        EXPECT_TRUE(identity.path.isEmpty());
        EXPECT_TRUE(identity.sha256.isEmpty());
        EXPECT_EQ(identity.error, QStringLiteral("Executable path is empty."));
        EXPECT_FALSE(identity.valid());
        EXPECT_TRUE(identity.fingerprint().isEmpty());
    }
}

TEST(DesktopExecutableIdentityTest, FolderAndMissingFileAreNotFound)
{
    QTemporaryDir dir;
    const QString canonical_dir = QFileInfo(dir.path()).canonicalFilePath();
    const DesktopExecutableIdentity folder = desktop_executable_identity(dir.path() + "/");
    EXPECT_EQ(folder.path, canonical_dir);
    EXPECT_EQ(folder.error, QStringLiteral("Executable was not found: ") + canonical_dir);
    EXPECT_FALSE(folder.valid());

    // The working folder belongs to the whole process, so it is put back right after the call,
    // before a check can end the test early. The relative path loses its outer spaces, "a/.."
    // cancels out and the double slash collapses, leaving b/agent, though neither a nor b exists.
    const QString current = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const DesktopExecutableIdentity missing =
        desktop_executable_identity(QStringLiteral(" ./a/../b//agent "));
    QDir::setCurrent(current);
    EXPECT_EQ(missing.path, canonical_dir + QStringLiteral("/b/agent"));
    EXPECT_EQ(missing.error, QStringLiteral("Executable was not found: ") + missing.path);
    EXPECT_TRUE(missing.sha256.isEmpty());
}

TEST(DesktopExecutableIdentityTest, HashesEmptyAndMultiChunkFilesThroughLinks)
{
    QTemporaryDir dir;
    const QString canonical_dir = QFileInfo(dir.path()).canonicalFilePath();

    const DesktopExecutableIdentity empty =
        desktop_executable_identity(write_file(dir.filePath(QStringLiteral("empty")), {}));
    EXPECT_TRUE(empty.valid()) << empty.error.toStdString();
    EXPECT_EQ(empty.sha256,
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(empty.fingerprint(), QStringLiteral("e3b0c44298fc"));

    // 17 bytes beyond three MiB make the last chunk a short one. The shift adds 1 every 4096
    // bytes, so neighbouring 4 KiB blocks differ: byte 0 is 0, byte 4096 is 1.
    QByteArray big(3 * 1048576 + 17, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + (i >> 12));
    const QString real = write_file(dir.filePath(QStringLiteral("agent")), big);
    const QString link = dir.filePath(QStringLiteral("agent-link"));
    ASSERT_TRUE(QFile::link(real, link));
    const DesktopExecutableIdentity identity = desktop_executable_identity(link);
    EXPECT_TRUE(identity.valid()) << identity.error.toStdString();
    EXPECT_EQ(identity.path, canonical_dir + QStringLiteral("/agent"));
    EXPECT_EQ(identity.sha256, QString::fromLatin1(vorlen::crypto::sha256(big).toHex()));
    EXPECT_EQ(identity.fingerprint().size(), 12);
    EXPECT_EQ(stable_executable_path(link), identity.path);
}

TEST(DesktopExecutableIdentityTest, ValidNeedsPathDigestAndNoError)
{
    DesktopExecutableIdentity identity{QStringLiteral("/x"), QString(64, QLatin1Char('a')), {}};
    EXPECT_TRUE(identity.valid());
    identity.error = QStringLiteral(" failed ");
    EXPECT_FALSE(identity.valid());
    // An error of spaces alone counts as no error, while " failed " does not.
    identity.error = QStringLiteral("   ");
    EXPECT_TRUE(identity.valid());
    // 63 digits are no longer a full digest, yet fingerprint() still gives the first 12.
    identity.sha256.chop(1);
    EXPECT_FALSE(identity.valid());
    EXPECT_EQ(identity.fingerprint(), QString(12, QLatin1Char('a')));
}

} // namespace desktop_executable_identity_test
