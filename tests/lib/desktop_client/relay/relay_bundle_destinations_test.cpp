/*
 * Checks how names from a bundle manifest become names and relative paths that can be stored on
 * disk. Single names are made portable and cut to 255 UTF-8 bytes, and names that collide without
 * regard to case get a number before the extension. The path tests apply the same rules to a
 * folder tree and to entries that already exist at the destination.
 */
#include "desktop_client/relay/relay_bundle_destinations.h"

#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

namespace vorlen::desktop::relay {
namespace relay_bundle_destinations_test {

// Pads n with zeros to 12 digits, so id(10) ends in 000000000010 and keeps the length of a UUID.
QString id(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// Makes a manifest of one-byte files with no parent and ids counted from 1, so equal names still
// belong to distinct files.
RelayBundleManifest flat(const QStringList &names)
{
    RelayBundleManifest manifest;
    for (int i = 0; i < names.size(); ++i)
        manifest.files.append({id(i + 1), 1, names.at(i), {}});
    return manifest;
}

// The third a.txt becomes "a (3).txt" because "A (2).TXT" already takes number 2 when case is
// ignored. Each result keeps the spelling of its own file, not that of the first one.
TEST(RelayBundleDestinationNames, CollisionsCountFromEachFilesOwnName)
{
    const auto result = relay_bundle_destination_names(flat(
        {QStringLiteral("a.txt"), QStringLiteral("A.TXT"), QStringLiteral("a.txt"),
            QStringLiteral("b"), QStringLiteral("B"), QStringLiteral(".cfg")}));
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.names,
        QStringList({QStringLiteral("a.txt"), QStringLiteral("A (2).TXT"), QStringLiteral("a (3).txt"),
            QStringLiteral("b"), QStringLiteral("B (2)"), QStringLiteral(".cfg")}));
}

TEST(RelayBundleDestinationNames, Refusals)
{
    // Two dot names that differ only in case are an error, not a numbered pair.
    EXPECT_EQ(relay_bundle_destination_names(flat({QStringLiteral(".abc"), QStringLiteral(".ABC")})).error,
        QStringLiteral("Bundle file name cannot be safely stored."));
    // The flat function takes no version 2 manifest, even one without directories.
    RelayBundleManifest v2 = flat({QStringLiteral("a")});
    v2.version = 2;
    EXPECT_EQ(relay_bundle_destination_names(v2).error, QStringLiteral("Bundle manifest is invalid."));
    EXPECT_EQ(relay_bundle_destination_names(flat({QStringLiteral("..")})).error,
        QStringLiteral("Bundle manifest is invalid."));
    EXPECT_FALSE(relay_bundle_destination_names(flat({QStringLiteral("x"), QStringLiteral("x")}))
                     .names.isEmpty());
}

TEST(RelayBundleDestinationNames, ALongCollidingNameKeepsItsExtension)
{
    // 251 letters and ".txt" fill the limit of 255 bytes exactly. The marker " (2)" needs 4 bytes,
    // so the stem gives up 4 letters and keeps 247, while the extension stays whole.
    const QString name = QString(251, QLatin1Char('s')) + QStringLiteral(".txt");
    ASSERT_EQ(name.toUtf8().size(), 255);
    const auto result = relay_bundle_destination_names(flat({name, name}));
    ASSERT_TRUE(result.ok);
    const QString second = result.names.at(1);
    EXPECT_EQ(second.toUtf8().size(), 255);
    EXPECT_TRUE(second.endsWith(QStringLiteral(" (2).txt")));
    EXPECT_TRUE(second.startsWith(QString(247, QLatin1Char('s'))));
}

TEST(RelayBundleSuffixName, ShortensWithoutSplittingAPair)
{
    // 63 four-byte characters and an "a": 253 bytes; the marker needs 4 of them.
    QString stem;
    for (int i = 0; i < 63; ++i)
        stem += QString::fromUcs4(U"\U0001F600");
    // The stem is now 63 * 4 + 2 = 254 bytes. With 4 bytes for the marker only 251 remain, which
    // hold 62 whole characters, or 248 bytes.
    stem += QStringLiteral("aa");
    const QString named = detail::relay_bundle_suffix_name(stem, 2);
    EXPECT_LE(named.toUtf8().size(), 255);
    // The marker is 4 units long, so this is the last unit of the stem. A high surrogate here
    // would mean a pair was cut in half.
    EXPECT_FALSE(named.at(named.size() - 5).isHighSurrogate());
    EXPECT_TRUE(named.endsWith(QStringLiteral(" (2)")));
    // A trailing dot is dropped before the number is added, and only the last extension moves
    // behind it.
    EXPECT_EQ(detail::relay_bundle_suffix_name(QStringLiteral("a."), 3), QStringLiteral("a (3)"));
    EXPECT_EQ(detail::relay_bundle_suffix_name(QStringLiteral("x.tar.gz"), 2), QStringLiteral("x.tar (2).gz"));
}

// The limit counts UTF-8 bytes while QString counts UTF-16 units. With a limit of 8, "a" and two
// 4-byte characters need 9 bytes, so the result stops at 5.
TEST(RelayTruncateUtf8, CutsWholeCharactersToTheByteLimit)
{
    const QString smile = QString::fromUcs4(U"\U0001F600"); // 4 bytes, a surrogate pair
    const struct
    {
        const char *name;
        QString text;
        qint64 limit;
        QString expected;
    } cases[] = {
        {"fits", QStringLiteral("abc"), 3, QStringLiteral("abc")},
        {"empty", QString(), 0, QString()},
        {"ascii cut", QStringLiteral("abcdef"), 4, QStringLiteral("abcd")},
        {"two-byte character kept whole", QStringLiteral("a\u00e9b"), 2, QStringLiteral("a")},
        {"pair never halved", QStringLiteral("a") + smile + smile, 8, QStringLiteral("a") + smile},
        {"pair dropped whole", QStringLiteral("a") + smile, 4, QStringLiteral("a")},
        {"nothing fits", smile, 3, QString()},
        {"negative limit", QStringLiteral("a"), -1, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(truncate_utf8(c.text, c.limit), c.expected);
    }
}

// Unlike the flat name rule, this function repairs a name instead of refusing it. Device names get
// an underscore in front, and a name with nothing left becomes "file". The long case keeps 63 of
// 64 pairs: 126 units, or 252 bytes.
TEST(RelayBundlePortableName, Table)
{
    QString long_pairs;
    for (int i = 0; i < 64; ++i)
        long_pairs += QString::fromUcs4(U"\U0001F600"); // 256 bytes
    const struct
    {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("..."), QStringLiteral("file")},
        {QStringLiteral(". ."), QStringLiteral("file")},
        {QStringLiteral("NUL"), QStringLiteral("_NUL")},
        {QStringLiteral("nul.txt"), QStringLiteral("_nul.txt")},
        {QStringLiteral("console.txt"), QStringLiteral("console.txt")},
        {QStringLiteral("a:b"), QStringLiteral("a_b")},
        {QStringLiteral("..\\..\\x"), QStringLiteral(".._.._x")},
        {QStringLiteral("C:\\x"), QStringLiteral("C__x")},
        {QStringLiteral("a\nb\x7f"), QStringLiteral("a_b_")},
        {QStringLiteral(" a. "), QStringLiteral("a")},
        {QStringLiteral("e\u0301"), QStringLiteral("\u00e9")},
        {QStringLiteral("a\u2215b"), QStringLiteral("a\u2215b")},
        {long_pairs, long_pairs.left(126)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(relay_bundle_portable_name(c.in), c.out) << c.in.toStdString();
}

// "Photos" gives way to the existing "photos", and its new name carries into every path below it.
// Folders take their names before files, so the file "DOC" yields to the folder "doc". The
// decomposed e with accent is composed first and then collides with the existing capital letter.
TEST(RelayBundleDestinationPaths, FoldersFirstAndExistingEntriesKeepTheirNames)
{
    RelayBundleManifest manifest;
    manifest.version = 2;
    manifest.directories = {{id(10), {}, QStringLiteral("Photos")}, {id(11), id(10), QStringLiteral("raw")},
        {id(12), {}, QStringLiteral("doc")}};
    manifest.files = {{id(1), 1, QStringLiteral("a.jpg"), id(11)}, {id(2), 1, QStringLiteral("DOC"), {}},
        {id(3), 1, QStringLiteral("CON"), id(10)}, {id(4), 1, QStringLiteral("e\u0301"), {}}};
    const auto result = relay_bundle_destination_paths(
        manifest, {QStringLiteral("photos"), QStringLiteral("\u00c9")});
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.directory_paths.value(id(10)), QStringLiteral("Photos (2)"));
    EXPECT_EQ(result.directory_paths.value(id(11)), QStringLiteral("Photos (2)/raw"));
    EXPECT_EQ(result.directory_paths.value(id(12)), QStringLiteral("doc"));
    EXPECT_EQ(result.file_paths,
        QStringList({QStringLiteral("Photos (2)/raw/a.jpg"), QStringLiteral("DOC (2)"),
            QStringLiteral("Photos (2)/_CON"), QStringLiteral("\u00e9 (2)")}));
}

TEST(RelayBundleDestinationPaths, FlatManifestsAndRefusals)
{
    const auto flat_paths = relay_bundle_destination_paths(
        flat({QStringLiteral("a"), QStringLiteral("A")}), {QStringLiteral("x")});
    ASSERT_TRUE(flat_paths.ok);
    EXPECT_EQ(flat_paths.file_paths, QStringList({QStringLiteral("a"), QStringLiteral("A (2)")}));

    // Each directory names the other as its parent, so no path from the root exists and the whole
    // manifest is refused.
    RelayBundleManifest loop;
    loop.version = 2;
    loop.directories = {{id(10), id(11), QStringLiteral("a")}, {id(11), id(10), QStringLiteral("b")}};
    EXPECT_EQ(relay_bundle_destination_paths(loop, {}).error,
        QStringLiteral("Directory transfer metadata is invalid."));
}

} // namespace relay_bundle_destinations_test
} // namespace vorlen::desktop::relay
