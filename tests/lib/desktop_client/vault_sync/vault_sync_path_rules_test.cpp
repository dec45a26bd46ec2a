#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// Remote names made into local ones.
namespace materialize {

using vorlen::desktop::vault_sync::LocalPathPlatform;
using vorlen::desktop::vault_sync::materialize_path_segment;
using vorlen::desktop::vault_sync::materialize_relative_path;

constexpr LocalPathPlatform kAllPlatforms[] = {LocalPathPlatform::Host, LocalPathPlatform::Posix,
                                                LocalPathPlatform::Windows};

struct SegmentCase
{
    const char *label;
    QString name;
    QString fallback;
    LocalPathPlatform platform;
    QString expected;
};

TEST(VaultSyncMaterializePathSegment, MakesEachRemoteNameOneSafeLocalName)
{
    const QChar tab(0x09);
    const SegmentCase cases[] = {
        {"backslash keeps its last part", QStringLiteral("  \\b.txt "), QString(), LocalPathPlatform::Posix,
         QStringLiteral("b.txt")},
        {"a slash keeps its last part", QStringLiteral("a/b"), QStringLiteral("File"), LocalPathPlatform::Host,
         QStringLiteral("b")},
        {"Windows characters stay elsewhere", QStringLiteral("x:y?.txt"), QString(), LocalPathPlatform::Posix,
         QStringLiteral("x:y?.txt")},
        {"Windows characters stay on this host", QStringLiteral("x:y?.txt"), QString(), LocalPathPlatform::Host,
         QStringLiteral("x:y?.txt")},
        {"Windows characters on Windows", QStringLiteral("x:y?.txt"), QString(), LocalPathPlatform::Windows,
         QStringLiteral("x_y_.txt")},
        {"every Windows character", QStringLiteral("<>:\"|?*"), QString(), LocalPathPlatform::Windows,
         QStringLiteral("_______")},
        {"a tab", QStringLiteral("a") + tab + QStringLiteral("b"), QString(), LocalPathPlatform::Posix,
         QStringLiteral("a_b")},
        {"each control character", QStringLiteral("r") + QChar(0x01) + QChar(0x1f) + QStringLiteral("x"),
         QString(), LocalPathPlatform::Host, QStringLiteral("r__x")},
        {"0x7f is no control below 0x20", QStringLiteral("a") + QChar(0x7f), QString(), LocalPathPlatform::Host,
         QStringLiteral("a") + QChar(0x7f)},
        {"a device name", QStringLiteral("aux.log"), QString(), LocalPathPlatform::Windows,
         QStringLiteral("_aux.log")},
        {"device names in any case", QStringLiteral("con.txt"), QString(), LocalPathPlatform::Windows,
         QStringLiteral("_con.txt")},
        {"COM1 is reserved", QStringLiteral("Com1"), QString(), LocalPathPlatform::Windows, QStringLiteral("_Com1")},
        {"LPT9 is reserved", QStringLiteral("lpt9.x"), QString(), LocalPathPlatform::Windows,
         QStringLiteral("_lpt9.x")},
        {"COM0 is not", QStringLiteral("COM0"), QString(), LocalPathPlatform::Windows, QStringLiteral("COM0")},
        {"COM10 is not", QStringLiteral("COM10"), QString(), LocalPathPlatform::Windows, QStringLiteral("COM10")},
        {"device names are fine elsewhere", QStringLiteral("aux.log"), QString(), LocalPathPlatform::Posix,
         QStringLiteral("aux.log")},
        {"trailing dots and blanks on Windows", QStringLiteral("name. . "), QString(), LocalPathPlatform::Windows,
         QStringLiteral("name")},
        {"trailing dots stay elsewhere", QStringLiteral("name.."), QString(), LocalPathPlatform::Posix,
         QStringLiteral("name..")},
        {"dot dot takes the fallback", QStringLiteral(".."), QStringLiteral("obj-1"), LocalPathPlatform::Posix,
         QStringLiteral("obj-1")},
        {"dot takes the fallback", QStringLiteral(" . "), QStringLiteral("Folder"), LocalPathPlatform::Host,
         QStringLiteral("Folder")},
        {"dot dot without a fallback", QStringLiteral(".."), QString(), LocalPathPlatform::Host,
         QStringLiteral("Vault item")},
        {"blanks without a fallback", QStringLiteral("   "), QString(), LocalPathPlatform::Posix,
         QStringLiteral("Vault item")},
        {"blanks with a blank fallback", QStringLiteral("   "), QStringLiteral("  "), LocalPathPlatform::Posix,
         QStringLiteral("Vault item")},
        {"only dots on Windows", QStringLiteral("..."), QStringLiteral("File"), LocalPathPlatform::Windows,
         QStringLiteral("File")},
        {"a trailing slash leaves nothing", QStringLiteral("a/"), QStringLiteral("File"), LocalPathPlatform::Host,
         QStringLiteral("File")},
        {"the fallback is made safe too", QStringLiteral(".."), QStringLiteral("../x:y"),
         LocalPathPlatform::Windows, QStringLiteral("x_y")},
        {"an unsafe fallback that is only dots", QStringLiteral(""), QStringLiteral(".."), LocalPathPlatform::Host,
         QStringLiteral("Vault item")},
        {"a lone high surrogate", QStringLiteral("a") + QChar(0xd83d) + QStringLiteral("b"), QString(),
         LocalPathPlatform::Host, QStringLiteral("a_b")},
        {"a lone low surrogate", QStringLiteral("a") + QChar(0xde00), QString(), LocalPathPlatform::Posix,
         QStringLiteral("a_")},
        {"two high surrogates then a pair", QString(QChar(0xd83d)) + QChar(0xd83d) + QChar(0xde00), QString(),
         LocalPathPlatform::Host, QStringLiteral("_") + QChar(0xd83d) + QChar(0xde00)},
        {"a pair stays", QStringLiteral("smile ") + QChar(0xd83d) + QChar(0xde00) + QStringLiteral(".txt"),
         QString(), LocalPathPlatform::Windows, QStringLiteral("smile ") + QChar(0xd83d) + QChar(0xde00) + QStringLiteral(".txt")},
    };
    for (const SegmentCase &c : cases)
        EXPECT_EQ(materialize_path_segment(c.name, c.fallback, c.platform), c.expected) << c.label;
}

TEST(VaultSyncMaterializePathSegment, AnyNameGivesANonEmptyNameThatRoundTripsThroughUtf8)
{
    const QString hostile[] = {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("/"),
                               QStringLiteral("\\"), QStringLiteral("a/.."), QStringLiteral(" .. "),
                               QString(QChar(0xdc00)), QString(QChar(0xd800)) + QChar(0x0a),
                               QStringLiteral("con"), QStringLiteral(". ."), QStringLiteral("x/")};
    for (const LocalPathPlatform platform : kAllPlatforms) {
        for (const QString &name : hostile) {
            for (const QString &fallback : {QString(), QStringLiteral(".."), QStringLiteral("obj-1")}) {
                const QString made = materialize_path_segment(name, fallback, platform);
                EXPECT_FALSE(made.isEmpty());
                EXPECT_NE(made, QStringLiteral("."));
                EXPECT_NE(made, QStringLiteral(".."));
                EXPECT_FALSE(made.contains(QLatin1Char('/')));
                EXPECT_FALSE(made.contains(QLatin1Char('\\')));
                EXPECT_EQ(QString::fromUtf8(made.toUtf8()), made) << name.toStdString();
            }
        }
    }
}

struct PathCase
{
    const char *label;
    QString path;
    QString fallback;
    LocalPathPlatform platform;
    QString expected;
};

TEST(VaultSyncMaterializeRelativePath, MakesEverySegmentSafeAndKeepsTheCanonicalForm)
{
    const PathCase cases[] = {
        {"the dot dot segment becomes the fallback", QStringLiteral("a/../b"), QStringLiteral("id"),
         LocalPathPlatform::Posix, QStringLiteral("a/id/b")},
        {"empty", QString(), QStringLiteral("id"), LocalPathPlatform::Host, QString()},
        {"dot alone", QStringLiteral("."), QStringLiteral("id"), LocalPathPlatform::Host, QString()},
        {"dot slash alone", QStringLiteral("./"), QStringLiteral("id"), LocalPathPlatform::Host, QString()},
        {"leading dot slash and doubled slashes", QStringLiteral("./a//b"), QString(), LocalPathPlatform::Host,
         QStringLiteral("a/b")},
        {"a leading slash cannot make it absolute", QStringLiteral("/etc/passwd"), QString(),
         LocalPathPlatform::Host, QStringLiteral("etc/passwd")},
        {"an inner dot takes the fallback", QStringLiteral("a/./b"), QStringLiteral("id"), LocalPathPlatform::Host,
         QStringLiteral("a/id/b")},
        {"Windows rules per segment", QStringLiteral("aux/x:y. "), QString(), LocalPathPlatform::Windows,
         QStringLiteral("_aux/x_y")},
        {"control characters per segment", QStringLiteral("a\tb/c"), QString(), LocalPathPlatform::Host,
         QStringLiteral("a_b/c")},
        {"a backslash stays inside its segment as its last part", QStringLiteral("a\\b/c"), QString(),
         LocalPathPlatform::Host, QStringLiteral("b/c")},
    };
    for (const PathCase &c : cases)
        EXPECT_EQ(materialize_relative_path(c.path, c.fallback, c.platform), c.expected) << c.label;
}

} // namespace materialize

// ---- Absolute paths of a sync root ----------------------------------------------------------

namespace root_paths {

TEST(VaultSyncRootPaths, CleansAbsolutePathsAndComparesWholeSegments)
{
    EXPECT_EQ(vault_sync_clean_absolute_path(QString()), QString());
    EXPECT_EQ(vault_sync_clean_absolute_path(QStringLiteral("/r//a/./b/../c/")), QStringLiteral("/r/a/c"));
    EXPECT_EQ(vault_sync_clean_absolute_path(QStringLiteral("/")), QStringLiteral("/"));
    EXPECT_EQ(vault_sync_clean_absolute_path(QStringLiteral("rel/x")),
              QDir::cleanPath(QDir::currentPath() + QStringLiteral("/rel/x")));

    struct Case
    {
        const char *path;
        const char *container;
        bool inside;
    };
    const Case cases[] = {
        {"/r", "/r", true},
        {"/r/", "/r", true},
        {"/r/a", "/r", true},
        {"/r/a/b", "/r/", true},
        {"/r/a/../b", "/r", true},
        {"/rx", "/r", false},
        {"/r-sibling/a", "/r", false},
        {"/r/../x", "/r", false},
        {"/R/a", "/r", false},
        {"/r", "/r/a", false},
        {"/anything", "/", true},
        {"/r", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.container);
        EXPECT_EQ(vault_sync_path_inside_or_equal(QString::fromUtf8(c.path), QString::fromUtf8(c.container)),
                  c.inside);
    }

    EXPECT_EQ(vault_sync_trash_root_path(QStringLiteral(" /r ")), QStringLiteral("/r/.vorlenfile-sync/trash"));
    EXPECT_EQ(vault_sync_trash_root_path(QStringLiteral("/r/")), QStringLiteral("/r/.vorlenfile-sync/trash"));
    EXPECT_EQ(vault_sync_trash_root_path(QStringLiteral("   ")), QString());
}

TEST(VaultSyncRootPaths, ControlFolderIsFoundInAnyCaseButNotAtTheRoot)
{
    struct Case
    {
        const char *path;
        bool control;
    };
    const Case cases[] = {
        {"/r/.vorlenfile-sync", true},
        {"/r/.vorlenfile-sync/trash/S/a.txt", true},
        {"/r/.VorlenFile-SYNC/x", true},
        {"/r/./.vorlenfile-sync//x", true},
        {"/r", false},
        {"/r/a/.vorlenfile-sync", false},
        {"/r/.vorlenfile-sync-other", false},
        {"/elsewhere/.vorlenfile-sync", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(vault_sync_path_uses_control_root(QStringLiteral("/r"), QString::fromUtf8(c.path)), c.control);
    }
}

TEST(VaultSyncRootPaths, ExistingChainMustBeRealFoldersAllTheWay)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString base = QFileInfo(scratch.path()).canonicalFilePath();
    const QString root = base + QStringLiteral("/root");
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/a/b")));
    QFile file(root + QStringLiteral("/a/file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/a"), root + QStringLiteral("/linked")));
    ASSERT_TRUE(QFile::link(root, base + QStringLiteral("/rootlink")));

    const QString outside = QStringLiteral("The local sync path is outside the configured sync folder.");
    const QString unsafe_root = QStringLiteral("The local sync folder is not a safe directory.");
    const QString blocked = QStringLiteral("A linked or non-folder item blocks the local sync path.");
    struct Case
    {
        QString root;
        QString path;
        QString error; // empty: accepted
    };
    const Case cases[] = {
        {root, root, QString()},
        {root, root + QStringLiteral("/a/b"), QString()},
        {root, root + QStringLiteral("/a/./b/"), QString()},
        {root, root + QStringLiteral("/a/missing"), blocked},
        {root, root + QStringLiteral("/a/file"), blocked},
        {root, root + QStringLiteral("/linked/b"), blocked},
        {root, base, outside},
        {root, root + QStringLiteral("-sibling"), outside},
        {root, root + QStringLiteral("/a") + QChar(u'\0'), outside},
        {base + QStringLiteral("/rootlink"), base + QStringLiteral("/rootlink/a"), unsafe_root},
        {base + QStringLiteral("/missing"), base + QStringLiteral("/missing/a"), unsafe_root},
        {root + QChar(u'\0'), root + QChar(u'\0'), unsafe_root},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QString error = QStringLiteral("stale");
        EXPECT_EQ(vault_sync_validate_existing_real_directory_chain(c.root, c.path, &error), c.error.isEmpty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(vault_sync_validate_existing_real_directory_chain(c.root, c.path, nullptr), c.error.isEmpty());
    }
}

} // namespace root_paths

} // namespace vault_sync_path_rules_test
