#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace vault_sync_path_rules_test {

using vorlen::desktop::vault_sync::LocalPathPlatform;
using vorlen::desktop::vault_sync::materialize_path_segment;
using vorlen::desktop::vault_sync::materialize_relative_path;

constexpr LocalPathPlatform kAllPlatforms[] = {LocalPathPlatform::Host, LocalPathPlatform::MacOS,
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
        {"backslash keeps its last part", QStringLiteral("  \\b.txt "), QString(), LocalPathPlatform::MacOS,
         QStringLiteral("b.txt")},
        {"a slash keeps its last part", QStringLiteral("a/b"), QStringLiteral("File"), LocalPathPlatform::Host,
         QStringLiteral("b")},
        {"Windows characters stay elsewhere", QStringLiteral("x:y?.txt"), QString(), LocalPathPlatform::MacOS,
         QStringLiteral("x:y?.txt")},
        {"Windows characters stay on this host", QStringLiteral("x:y?.txt"), QString(), LocalPathPlatform::Host,
         QStringLiteral("x:y?.txt")},
        {"Windows characters on Windows", QStringLiteral("x:y?.txt"), QString(), LocalPathPlatform::Windows,
         QStringLiteral("x_y_.txt")},
        {"every Windows character", QStringLiteral("<>:\"|?*"), QString(), LocalPathPlatform::Windows,
         QStringLiteral("_______")},
        {"a tab", QStringLiteral("a") + tab + QStringLiteral("b"), QString(), LocalPathPlatform::MacOS,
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
        {"device names are fine elsewhere", QStringLiteral("aux.log"), QString(), LocalPathPlatform::MacOS,
         QStringLiteral("aux.log")},
        {"trailing dots and blanks on Windows", QStringLiteral("name. . "), QString(), LocalPathPlatform::Windows,
         QStringLiteral("name")},
        {"trailing dots stay elsewhere", QStringLiteral("name.."), QString(), LocalPathPlatform::MacOS,
         QStringLiteral("name..")},
        {"dot dot takes the fallback", QStringLiteral(".."), QStringLiteral("obj-1"), LocalPathPlatform::MacOS,
         QStringLiteral("obj-1")},
        {"dot takes the fallback", QStringLiteral(" . "), QStringLiteral("Folder"), LocalPathPlatform::Host,
         QStringLiteral("Folder")},
        {"dot dot without a fallback", QStringLiteral(".."), QString(), LocalPathPlatform::Host,
         QStringLiteral("Vault item")},
        {"blanks without a fallback", QStringLiteral("   "), QString(), LocalPathPlatform::MacOS,
         QStringLiteral("Vault item")},
        {"blanks with a blank fallback", QStringLiteral("   "), QStringLiteral("  "), LocalPathPlatform::MacOS,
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
        {"a lone low surrogate", QStringLiteral("a") + QChar(0xde00), QString(), LocalPathPlatform::MacOS,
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
         LocalPathPlatform::MacOS, QStringLiteral("a/id/b")},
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

} // namespace vault_sync_path_rules_test
