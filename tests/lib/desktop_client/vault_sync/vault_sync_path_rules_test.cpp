#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>
#include <utility>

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

TEST(VaultSyncPathRules, DepthCountsSegmentsOfTheCanonicalPath)
{
    const std::pair<const char *, int> cases[] = {
        {"", 0}, {".", 0}, {" ./ ", 0}, {"a", 1}, {"a/b/", 3}, {"./a//b", 2}, {"/a", 2}, {"a/../b", 3},
    };
    for (const auto &[path, depth] : cases)
        EXPECT_EQ(path_depth(QString::fromUtf8(path)), depth) << path;
}

TEST(VaultSyncPathRules, IgnoresControlScratchAndSystemEntries)
{
    const char *ignored[] = {
        "Docs/.DS_Store", "x/Thumbs.DB", "a/._b", "report.TMP", "~$letter.docx", "#notes#",
        ".vorlenfile-sync/trash/x", ".vorlenfile-sync", "a/../b", "./.", "a/./b", "/a", "", " . ",
        "a/.Trashes/b", "$RECYCLE.BIN", "Desktop.ini", "System Volume Information/x", ".fseventsd",
        ".TemporaryItems", ".Spotlight-V100", ".#lock", "movie.mkv.PART", "x.temp", "x.swp", "x.swo",
        "get.crdownload", "get.download", "get.partial", "backup~", "deep/er/cache.Tmp/file.txt", "##",
    };
    for (const char *path : ignored)
        EXPECT_TRUE(path_is_ignored(QString::fromUtf8(path))) << path;
    const char *kept[] = {
        ".Vorlenfile-Sync", ".VORLENFILE-SYNC/trash/x", "#", "a#", "#a", "notes.txt", "a/b/c",
        ".env", "tmp", "part", "x.tmp.txt", "download/x", "trashes", "a b/c d",
        ".vorlenfile-sync-old", "_.ds_store",
    };
    for (const char *path : kept)
        EXPECT_FALSE(path_is_ignored(QString::fromUtf8(path))) << path;
    // Case folding, not only ASCII lower-casing, decides the name lists.
    EXPECT_TRUE(path_is_ignored(QStringLiteral("THUMBS.DB")));
    EXPECT_TRUE(path_is_ignored(QStringLiteral("Straße/x.TEMP")));
}

TEST(VaultSyncPathRules, FingerprintsNeedASizeAndATime)
{
    struct Case
    {
        std::int64_t size;
        std::int64_t modified_ms;
        const char *expected;
    };
    const Case cases[] = {
        {0, 5, "0:5"},
        {5, 0, ""},
        {-1, 5, ""},
        {5, -1, ""},
        {12345, 1700000000123, "12345:1700000000123"},
        {std::numeric_limits<std::int64_t>::max(), 1, "9223372036854775807:1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(local_fingerprint(c.size, c.modified_ms), QString::fromUtf8(c.expected)) << c.size << ":" << c.modified_ms;
}

// The comparison a scan makes instead of the text holds exactly where the text would be equal.
TEST(VaultSyncPathRules, AFingerprintComparesAsItsText)
{
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::pair<std::int64_t, std::int64_t> values[] = {
        {0, 5}, {5, 0}, {-1, 5}, {5, -1}, {12345, 1700000000123}, {max, max}, {max, 1}, {1, max}};
    const QString texts[] = {QString(), QStringLiteral(""), QStringLiteral("0:5"), QStringLiteral("0:05"),
        QStringLiteral("12345:1700000000123"), QStringLiteral("12345:1700000000124"),
        QStringLiteral("12345:1700000000123 "), QStringLiteral("12345:170000000012"),
        QStringLiteral("9223372036854775807:9223372036854775807"), QStringLiteral("9223372036854775807:1"),
        QStringLiteral("1:9223372036854775807"), QStringLiteral("\u0661:5")};
    for (const auto &[size, modified] : values) {
        for (const QString &text : texts)
            EXPECT_EQ(local_fingerprint_equals(text, size, modified), text == local_fingerprint(size, modified))
                << size << ":" << modified << " against " << text.toStdString();
        EXPECT_TRUE(local_fingerprint_equals(local_fingerprint(size, modified), size, modified));
    }
}

TEST(VaultSyncPathRules, ConflictCopiesSitBesideTheFileWithTheTagBeforeTheExtension)
{
    const QString stamp = QStringLiteral("20260102-030405");
    const std::pair<const char *, const char *> cases[] = {
        {"/r/a/report.final.txt", "/r/a/report.final (VorlenFile conflict 20260102-030405).txt"},
        {"/r/Makefile", "/r/Makefile (VorlenFile conflict 20260102-030405)"},
        {"/r/.env", "/r/.env (VorlenFile conflict 20260102-030405).env"},
        {"/Makefile", "/Makefile (VorlenFile conflict 20260102-030405)"},
        {"notes.md", "./notes (VorlenFile conflict 20260102-030405).md"},
        {"/r/archive.tar.gz", "/r/archive.tar (VorlenFile conflict 20260102-030405).gz"},
        {"/r/trailing.", "/r/trailing (VorlenFile conflict 20260102-030405)"},
    };
    for (const auto &[path, expected] : cases)
        EXPECT_EQ(conflict_path(QString::fromUtf8(path), stamp), QString::fromUtf8(expected)) << path;
    EXPECT_EQ(conflict_path(QStringLiteral("/r/a.txt"), QStringLiteral("  S  ")),
              QStringLiteral("/r/a (VorlenFile conflict S).txt"));
}

TEST(VaultSyncPathRules, ABlankStampIsTheCurrentUtcTime)
{
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const QString made = conflict_path(QStringLiteral("/r/a.txt"), QStringLiteral("  "));
    const QString trashed = trash_path(QStringLiteral("/r"), QStringLiteral("a.txt"), QString());
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    const QRegularExpression conflict(QStringLiteral(R"(^/r/a \(VorlenFile conflict (\d{8}-\d{6})\)\.txt$)"));
    const QRegularExpression trash(QStringLiteral(R"(^/r/\.vorlenfile-sync/trash/(\d{8}-\d{6})/a\.txt$)"));
    for (const auto &[text, pattern] : {std::pair{made, conflict}, std::pair{trashed, trash}}) {
        const QRegularExpressionMatch match = pattern.match(text);
        ASSERT_TRUE(match.hasMatch()) << text.toStdString();
        QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyyMMdd-hhmmss"));
        stamp.setTimeSpec(Qt::UTC);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
}

TEST(VaultSyncPathRules, TrashPathsKeepTheCanonicalPathBelowTheBatchFolder)
{
    struct Case
    {
        const char *root;
        const char *relative;
        const char *expected;
    };
    const Case cases[] = {
        {"/r", "./a//b.txt", "/r/.vorlenfile-sync/trash/S/a/b.txt"},
        {"/r/", "a", "/r/.vorlenfile-sync/trash/S/a"},
        {"/r", "", "/r/.vorlenfile-sync/trash/S/"},
        {"/", "x", "/.vorlenfile-sync/trash/S/x"},
        {"rel", "x", "rel/.vorlenfile-sync/trash/S/x"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(trash_path(QString::fromUtf8(c.root), QString::fromUtf8(c.relative), QStringLiteral(" S ")),
                  QString::fromUtf8(c.expected))
            << c.root << " " << c.relative;
}

TEST(VaultSyncPathRules, SafeTrashPathsStayInsideTheTrash)
{
    const std::pair<QString, QString> accepted[] = {
        {QStringLiteral("a/b.txt"), QStringLiteral("a/b.txt")},
        {QStringLiteral(" ./a//b "), QStringLiteral("a/b")},
        {QStringLiteral("docs/.vorlenfile-sync"), QStringLiteral("docs/.vorlenfile-sync")},
        {QStringLiteral("a/"), QStringLiteral("a/")},
        {QStringLiteral("..a/b.."), QStringLiteral("..a/b..")},
    };
    for (const auto &[path, expected] : accepted)
        EXPECT_EQ(vault_sync_safe_trash_relative_path(path).value_or(QStringLiteral("<none>")), expected)
            << path.toStdString();
    const QString refused[] = {
        QString(), QStringLiteral("."), QStringLiteral("./"), QStringLiteral("/etc/passwd"), QStringLiteral("a/../b"),
        QStringLiteral(".."), QStringLiteral("a/./b"), QStringLiteral("a/.."), QStringLiteral(".vorlenfile-sync/trash"),
        QStringLiteral(".VorlenFile-Sync"), QStringLiteral("./.vorlenfile-sync/x"),
        QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QStringLiteral("a/b") + QChar(0),
    };
    for (const QString &path : refused)
        EXPECT_FALSE(vault_sync_safe_trash_relative_path(path).has_value()) << path.toStdString();
}

TEST(VaultSyncPathRules, SubtreesAreTheFolderAndWhatLiesBelowIt)
{
    struct Case
    {
        const char *path;
        const char *folder;
        bool inside;
    };
    const Case cases[] = {
        {"a", "a", true},       {"a/b", "a", true},     {"./a//b/c", "a/b", true}, {"ab", "a", false},
        {"a", "a/b", false},    {"A/b", "a", false},    {"a", "", false},         {"", "", false},
        {"x", " . ", false},    {"a/b", "a/", false},   {"a//b", "a", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vault_sync_tracking_path_in_subtree(QString::fromUtf8(c.path), QString::fromUtf8(c.folder)), c.inside)
            << c.path << " in " << c.folder;
}

TEST(VaultSyncPathRules, ItemKindsCompareTrimmedInLowerCase)
{
    const std::pair<const char *, const char *> cases[] = {
        {"folder", "folder"}, {" FILE ", "file"}, {"Directory", "folder"}, {"dir", "dir"}, {"", ""},
    };
    for (const auto &[kind, expected] : cases) {
        vorlen::desktop::vault::VaultSyncItem item;
        item.object_kind = QString::fromUtf8(kind);
        EXPECT_EQ(vault_sync_item_kind(item), QString::fromUtf8(expected)) << kind;
    }
}

TEST(VaultSyncPathRules, ANewRevisionOfTheTrackedObjectNeedsConfirmation)
{
    struct Case
    {
        const char *label;
        const char *tracked_id;
        const char *remote_id;
        int tracked_version;
        int remote_version;
        bool deleted;
        bool pending_delete;
        bool expected;
    };
    const Case cases[] = {
        {"new revision", "o1", "o1", 1, 2, false, false, true},
        {"same revision", "o1", "o1", 3, 3, false, false, false},
        {"older remote counts too", "o1", "o1", 3, 2, false, false, true},
        {"ids compare trimmed", " o1 ", "o1  ", 1, 2, false, false, true},
        {"another object", "o1", "o2", 1, 2, false, false, false},
        {"ids differ in case", "o1", "O1", 1, 2, false, false, false},
        {"blank ids", "  ", "  ", 1, 2, false, false, false},
        {"deleted row", "o1", "o1", 1, 2, true, false, false},
        {"pending delete", "o1", "o1", 1, 2, false, true, false},
    };
    for (const Case &c : cases) {
        vorlen::desktop::DesktopVaultSyncItem tracked;
        tracked.object_id = QString::fromUtf8(c.tracked_id);
        tracked.object_version = c.tracked_version;
        tracked.deleted = c.deleted;
        vorlen::desktop::vault::VaultSyncItem remote;
        remote.object_id = QString::fromUtf8(c.remote_id);
        remote.object_version = c.remote_version;
        remote.is_pending_delete = c.pending_delete;
        EXPECT_EQ(sync_revision_needs_confirmation(tracked, remote), c.expected) << c.label;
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
    // A folding volume takes the decomposed and the composed name as one; an exact one does not.
    EXPECT_EQ(materialized_relative_path_key(QStringLiteral("Cafe\u0301/x"),
                                             LocalPathPolicy{LocalPathPlatform::Posix, true}),
              QStringLiteral("caf\u00e9/x"));
    EXPECT_EQ(materialized_relative_path_key(QStringLiteral("Cafe\u0301"),
                                             LocalPathPolicy{LocalPathPlatform::Posix, false}),
              QStringLiteral("Cafe\u0301"));
    QSet<QString> used{materialized_relative_path_key(QStringLiteral("caf\u00e9.txt"),
                                                      LocalPathPolicy{LocalPathPlatform::Posix, true})};
    EXPECT_NE(materialize_unique_relative_path(QStringLiteral("cafe\u0301.txt"), QStringLiteral("id"), used,
                                               LocalPathPolicy{LocalPathPlatform::Posix, true}),
              QStringLiteral("cafe\u0301.txt"));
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

QString object_tag(const QString &seed)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(seed.trimmed().toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
}

TEST(VaultSyncMaterializeUniqueRelativePath, TakenKeysGetTheObjectSuffixThenNumberedOnes)
{
    using vorlen::desktop::vault_sync::LocalPathPolicy;
    using vorlen::desktop::vault_sync::materialize_unique_relative_path;
    const LocalPathPolicy folding{LocalPathPlatform::Posix, true};
    const LocalPathPolicy exact{LocalPathPlatform::Posix, false};
    EXPECT_EQ(materialize_unique_relative_path(QStringLiteral("A.txt"), QStringLiteral("abc"), {QStringLiteral("a.txt")}, folding),
              QStringLiteral("A (ba7816bf).txt"));
    EXPECT_EQ(materialize_unique_relative_path(QStringLiteral("A.txt"), QStringLiteral("abc"), {QStringLiteral("a.txt")}, exact),
              QStringLiteral("A.txt"));
    EXPECT_EQ(materialize_unique_relative_path(QStringLiteral("A.txt"), QStringLiteral(" abc "), {QStringLiteral("a.txt")}, folding),
              QStringLiteral("A (ba7816bf).txt"));
    const QSet<QString> taken{QStringLiteral("a.txt"), QStringLiteral("a (ba7816bf).txt")};
    EXPECT_EQ(materialize_unique_relative_path(QStringLiteral("A.txt"), QStringLiteral("abc"), taken, folding),
              QStringLiteral("A (%1).txt").arg(object_tag(QStringLiteral("abc-2"))));
    EXPECT_EQ(materialize_unique_relative_path(QStringLiteral("d/Makefile"), QStringLiteral("abc"), {QStringLiteral("d/Makefile")}, exact),
              QStringLiteral("d/Makefile (ba7816bf)"));
    EXPECT_EQ(materialize_unique_relative_path(QStringLiteral("d/.env"), QStringLiteral("abc"), {QStringLiteral("d/.env")}, exact),
              QStringLiteral("d/.env (ba7816bf).env"));
    EXPECT_EQ(materialize_unique_relative_path(QString(), QStringLiteral("abc"), {QString()}, exact), QString());
    EXPECT_EQ(materialize_unique_relative_path(QStringLiteral("./"), QStringLiteral("abc"), {}, exact), QString());
    // The object id stands in for an unusable segment before any suffix is needed.
    EXPECT_EQ(materialize_unique_relative_path(QStringLiteral("a/../b"), QStringLiteral("abc"), {}, exact),
              QStringLiteral("a/abc/b"));
    // An id with placeholders in it is text, not a format.
    EXPECT_EQ(materialize_unique_relative_path(QStringLiteral("x"), QStringLiteral("%1"),
                                               {QStringLiteral("x"), QStringLiteral("x (%1)").arg(object_tag(QStringLiteral("%1")))}, exact),
              QStringLiteral("x (%1)").arg(object_tag(QStringLiteral("%1-2"))));
}

TEST(VaultSyncMaterializeUniqueRelativePath, CallersThatRecordEachKeyGetDistinctNamesInOrder)
{
    using vorlen::desktop::vault_sync::LocalPathPolicy;
    using vorlen::desktop::vault_sync::materialize_unique_relative_path;
    using vorlen::desktop::vault_sync::materialized_relative_path_key;
    const LocalPathPolicy folding{LocalPathPlatform::Windows, true};
    QSet<QString> used;
    QStringList made;
    // Names that all end up as one local name on a folding Windows volume.
    const QString names[] = {QStringLiteral("Report.txt"), QStringLiteral("report.txt"), QStringLiteral("REPORT.txt. "),
                             QStringLiteral("a/report.txt"), QStringLiteral("report.txt"), QStringLiteral("report.txt")};
    for (const QString &name : names) {
        const QString path = materialize_unique_relative_path(name, QStringLiteral("same-id"), used, folding);
        const QString key = materialized_relative_path_key(path, folding);
        EXPECT_FALSE(used.contains(key)) << path.toStdString();
        used.insert(key);
        made.append(path);
    }
    EXPECT_EQ(made.at(0), QStringLiteral("Report.txt"));
    EXPECT_EQ(made.at(1), QStringLiteral("report (%1).txt").arg(object_tag(QStringLiteral("same-id"))));
    EXPECT_EQ(made.at(2), QStringLiteral("REPORT (%1).txt").arg(object_tag(QStringLiteral("same-id-2"))));
    EXPECT_EQ(made.at(3), QStringLiteral("a/report.txt"));
    EXPECT_EQ(made.at(4), QStringLiteral("report (%1).txt").arg(object_tag(QStringLiteral("same-id-3"))));
    EXPECT_EQ(made.at(5), QStringLiteral("report (%1).txt").arg(object_tag(QStringLiteral("same-id-4"))));
}

// On a volume that folds case a vault folder ".VorlenFile-Sync" would open the control folder:
// the Sync Trash would then be listed as content and what the user deleted would leave the
// device. There every spelling is the control folder, and a vault name spelled so gets another.
TEST(VaultSyncMaterializeUniqueRelativePath, NoSpellingOfTheControlFolderIsMadeOrListedWhereNamesFold)
{
    using vorlen::desktop::vault_sync::LocalPathPolicy;
    using vorlen::desktop::vault_sync::materialize_unique_relative_path;
    const LocalPathPolicy folding{LocalPathPlatform::Posix, true};
    const LocalPathPolicy exact{LocalPathPlatform::Posix, false};
    // U+017F, the long s, folds to "s".
    const QString long_s = QString::fromUtf8(".vorlenfile-\xC5\xBFync");
    struct IgnoreCase
    {
        QString path;
        bool folding;
        bool exact;
    };
    const IgnoreCase ignore_cases[] = {
        {QStringLiteral(".vorlenfile-sync/trash/x"), true, true},
        {QStringLiteral(".VorlenFile-Sync"), true, false},
        {QStringLiteral(".VORLENFILE-SYNC/trash/20260101-000000/a.txt"), true, false},
        {QStringLiteral("docs/.Vorlenfile-Sync/x"), true, false},
        {long_s + QStringLiteral("/trash"), true, false},
        {QStringLiteral(".VorlenFile-Sync-old/x"), false, false},
        {QStringLiteral("VorlenFile-Sync"), false, false},
        {QStringLiteral("docs/a.txt"), false, false},
    };
    for (const IgnoreCase &c : ignore_cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(path_is_ignored(c.path, folding), c.folding);
        EXPECT_EQ(path_is_ignored(c.path, exact), c.exact);
    }

    struct SegmentCase
    {
        QString name;
        QString fallback;
        QString folding;
    };
    const SegmentCase segments[] = {
        {QStringLiteral(".VorlenFile-Sync"), QStringLiteral("obj-1"), QStringLiteral("obj-1")},
        {QStringLiteral(" .VORLENFILE-SYNC "), QStringLiteral("obj-1"), QStringLiteral("obj-1")},
        {long_s, QStringLiteral("obj-1"), QStringLiteral("obj-1")},
        {QStringLiteral("a/.vorlenfile-sync"), QStringLiteral("obj-1"), QStringLiteral("obj-1")},
        // A fallback that folds to it too, or none, gives the last resort.
        {QStringLiteral(".VorlenFile-Sync"), QStringLiteral(".vorlenfile-SYNC"), QStringLiteral("Vault item")},
        {QStringLiteral(".VorlenFile-Sync"), QStringLiteral("  "), QStringLiteral("Vault item")},
        {QStringLiteral(".VorlenFile-Sync-old"), QStringLiteral("obj-1"), QStringLiteral(".VorlenFile-Sync-old")},
    };
    for (const SegmentCase &c : segments) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(materialize_path_segment(c.name, c.fallback, folding), c.folding);
        EXPECT_EQ(materialize_path_segment(c.name, c.fallback, exact),
                  materialize_path_segment(c.name, c.fallback, LocalPathPlatform::Posix));
    }

    EXPECT_EQ(materialize_relative_path(QStringLiteral(".VorlenFile-Sync/trash/x.txt"), QStringLiteral("obj-1"), folding),
              QStringLiteral("obj-1/trash/x.txt"));
    EXPECT_EQ(materialize_relative_path(QStringLiteral(".VorlenFile-Sync/trash/x.txt"), QStringLiteral("obj-1"), exact),
              QStringLiteral(".VorlenFile-Sync/trash/x.txt"));
    const QString made = materialize_unique_relative_path(QStringLiteral(".VorlenFile-Sync/trash"), QStringLiteral("obj-1"),
                                                          {}, folding);
    EXPECT_EQ(made, QStringLiteral("obj-1/trash"));
    EXPECT_FALSE(path_is_ignored(made, folding));
    EXPECT_EQ(materialize_unique_relative_path(QStringLiteral(".VorlenFile-Sync"), QStringLiteral("obj-1"), {}, exact),
              QStringLiteral(".VorlenFile-Sync"));
}

} // namespace materialize

// ---- Absolute paths of a sync root ----------------------------------------------------------

namespace root_paths {

TEST(VaultSyncRootPaths, CleansAbsolutePathsAndComparesWholeSegments)
{
    EXPECT_EQ(vault_sync_clean_absolute_path(QString()), QString());
    EXPECT_EQ(vault_sync_clean_absolute_path(QStringLiteral("/r//a/./b/../c/")),
        QStringLiteral("/r/a/c"));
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
        { "/r", "/r", true },
        { "/r/", "/r", true },
        { "/r/a", "/r", true },
        { "/r/a/b", "/r/", true },
        { "/r/a/../b", "/r", true },
        { "/rx", "/r", false },
        { "/r-sibling/a", "/r", false },
        { "/r/../x", "/r", false },
        { "/R/a", "/r", false },
        { "/r", "/r/a", false },
        { "/anything", "/", true },
        { "/r", "", false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.container);
        EXPECT_EQ(vault_sync_path_inside_or_equal(
                      QString::fromUtf8(c.path), QString::fromUtf8(c.container)),
            c.inside);
    }

    EXPECT_EQ(vault_sync_trash_root_path(QStringLiteral(" /r ")),
        QStringLiteral("/r/.vorlenfile-sync/trash"));
    EXPECT_EQ(vault_sync_trash_root_path(QStringLiteral("/r/")),
        QStringLiteral("/r/.vorlenfile-sync/trash"));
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
        { "/r/.vorlenfile-sync", true },
        { "/r/.vorlenfile-sync/trash/S/a.txt", true },
        { "/r/.VorlenFile-SYNC/x", true },
        { "/r/./.vorlenfile-sync//x", true },
        { "/r", false },
        { "/r/a/.vorlenfile-sync", false },
        { "/r/.vorlenfile-sync-other", false },
        { "/elsewhere/.vorlenfile-sync", false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(
            vault_sync_path_uses_control_root(QStringLiteral("/r"), QString::fromUtf8(c.path)),
            c.control);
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

    const QString outside
        = QStringLiteral("The local sync path is outside the configured sync folder.");
    const QString unsafe_root = QStringLiteral("The local sync folder is not a safe directory.");
    const QString blocked
        = QStringLiteral("A linked or non-folder item blocks the local sync path.");
    struct Case
    {
        QString root;
        QString path;
        QString error; // empty: accepted
    };
    const Case cases[] = {
        { root, root, QString() },
        { root, root + QStringLiteral("/a/b"), QString() },
        { root, root + QStringLiteral("/a/./b/"), QString() },
        { root, root + QStringLiteral("/a/missing"), blocked },
        { root, root + QStringLiteral("/a/file"), blocked },
        { root, root + QStringLiteral("/linked/b"), blocked },
        { root, base, outside },
        { root, root + QStringLiteral("-sibling"), outside },
        { root, root + QStringLiteral("/a") + QChar(u'\0'), outside },
        { base + QStringLiteral("/rootlink"), base + QStringLiteral("/rootlink/a"), unsafe_root },
        { base + QStringLiteral("/missing"), base + QStringLiteral("/missing/a"), unsafe_root },
        { root + QChar(u'\0'), root + QChar(u'\0'), unsafe_root },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QString error = QStringLiteral("stale");
        EXPECT_EQ(vault_sync_validate_existing_real_directory_chain(c.root, c.path, &error),
            c.error.isEmpty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(vault_sync_validate_existing_real_directory_chain(c.root, c.path, nullptr),
            c.error.isEmpty());
    }
}

} // namespace root_paths

} // namespace vault_sync_path_rules_test
