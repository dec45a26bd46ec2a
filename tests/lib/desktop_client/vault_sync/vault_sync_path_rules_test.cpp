#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vault_sync_path_rules_test {

using namespace vorlen::desktop::vault_sync;

struct PathCase
{
    const char *path;
    const char *normalized;
    const char *parent;
    const char *name;
};

TEST(VaultSyncPathRules, NormalizesAndSplitsRelativePaths)
{
    const PathCase cases[] = {
        {" ./././a//b/ ", "a/b/", "a/b", ""},
        {".//a", "/a", "", "a"},
        {".", "", "", ""},
        {"./", "", "", ""},
        {"a/./b", "a/./b", "a/.", "b"},
        {"/a", "/a", "", "a"},
        {"a", "a", "", "a"},
        {"a///b", "a/b", "a", "b"},
        {"a/b/c.txt", "a/b/c.txt", "a/b", "c.txt"},
        {"  ", "", "", ""},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(normalize_relative_path(QString::fromUtf8(c.path)), QString::fromUtf8(c.normalized));
        EXPECT_EQ(parent_relative_path(QString::fromUtf8(c.path)), QString::fromUtf8(c.parent));
        EXPECT_EQ(file_name(QString::fromUtf8(c.path)), QString::fromUtf8(c.name));
    }
}

TEST(VaultSyncPathRules, BatchIdsNameTheirRootBothWays)
{
    EXPECT_EQ(batch_id(QStringLiteral("  r1 ")), QStringLiteral("vault-sync:r1"));
    EXPECT_EQ(batch_id(QString()), QStringLiteral("vault-sync:"));
    struct Case
    {
        const char *batch;
        const char *root; // null: none
    };
    const Case cases[] = {
        {"  vault-sync: r1  ", "r1"},
        {"vault-sync:r1", "r1"},
        {"vault-sync:", nullptr},
        {"vault-sync:   ", nullptr},
        {"VAULT-SYNC:r1", nullptr},
        {"vault-download:r1", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.batch);
        const std::optional<QString> root = sync_root_id_from_batch_id(QString::fromUtf8(c.batch));
        if (c.root)
            EXPECT_EQ(root.value_or(QStringLiteral("<none>")), QString::fromUtf8(c.root));
        else
            EXPECT_FALSE(root.has_value());
    }
}

TEST(VaultSyncPathRules, KeysFoldCaseOnlyWhereTheVolumeDoes)
{
    EXPECT_EQ(materialized_relative_path_key(QStringLiteral("./Docs//A.txt"), LocalPathPlatform::Posix),
              QStringLiteral("Docs/A.txt"));
    EXPECT_EQ(materialized_relative_path_key(QStringLiteral("Docs/A.txt"), LocalPathPlatform::Windows),
              QStringLiteral("docs/a.txt"));
    // The empty path cannot be asked, so the host form folds.
    EXPECT_EQ(materialized_relative_path_key(QStringLiteral("Docs/A.txt"), LocalPathPlatform::Host),
              QStringLiteral("docs/a.txt"));
    EXPECT_EQ(materialized_relative_path_key(QStringLiteral("Ärger/ΣΟΦΙΑ"),
                                             LocalPathPolicy{LocalPathPlatform::Posix, true}),
              QStringLiteral("ärger/σοφια"));
    EXPECT_EQ(materialized_relative_path_key(QStringLiteral("Ärger"),
                                             LocalPathPolicy{LocalPathPlatform::Posix, false}),
              QStringLiteral("Ärger"));
}

TEST(VaultSyncPathRules, RootPolicyOfTmpfsIsCaseSensitive)
{
    if (!QDir(QStringLiteral("/dev/shm")).exists())
        GTEST_SKIP() << "no /dev/shm on this machine";
    QTemporaryDir dir(QStringLiteral("/dev/shm/vf-policy-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    const LocalPathPolicy policy = local_path_policy_for_root(dir.path());
    EXPECT_EQ(policy.platform, LocalPathPlatform::Posix);
    EXPECT_FALSE(policy.case_insensitive);
}

TEST(VaultSyncPathRules, UnanswerableRootsCountAsCaseInsensitive)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const QString &root : {QString(), dir.filePath(QStringLiteral("missing/folder"))}) {
        SCOPED_TRACE(root.toStdString());
        const LocalPathPolicy policy = local_path_policy_for_root(root);
        EXPECT_EQ(policy.platform, LocalPathPlatform::Posix);
        EXPECT_TRUE(policy.case_insensitive);
    }
}

TEST(VaultSyncPathRules, RootPolicyOfAVfatVolumeIsCaseInsensitive)
{
    const QString mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.vfat"));
    if (mkfs.isEmpty())
        GTEST_SKIP() << "mkfs.vfat is not installed, so no vfat image can be made";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = dir.filePath(QStringLiteral("fat.img"));
    const QString mount_point = dir.filePath(QStringLiteral("mnt"));
    ASSERT_TRUE(QDir().mkpath(mount_point));
    {
        QFile file(image);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(8 * 1024 * 1024));
    }
    if (QProcess::execute(mkfs, {image}) != 0)
        GTEST_SKIP() << "mkfs.vfat failed";
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image,
                                                    mount_point})
        != 0)
        GTEST_SKIP() << "this test may not mount a loop image here";
    const LocalPathPolicy policy = local_path_policy_for_root(mount_point);
    QProcess::execute(QStringLiteral("umount"), {mount_point});
    EXPECT_TRUE(policy.case_insensitive);
}

} // namespace vault_sync_path_rules_test
