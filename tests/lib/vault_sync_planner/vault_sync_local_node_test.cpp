#include "vault_sync_planner/vault_sync_types.h"

#include "desktop_client/vault_sync/vault_sync_filesystem.h"
#include "support/native_identity_cases.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorlen::desktop::vault_sync {
namespace {

LocalNode entry(std::int64_t size, std::int64_t modified_ms, bool folder = false)
{
    LocalNode node;
    node.size = size;
    node.last_modified_ms = modified_ms;
    node.is_directory = folder;
    return node;
}

// A scanned entry keeps no text of its fingerprint: read from its numbers, it must be exactly
// the text the scan used to keep, compare with a row's text the same way, and a fingerprint set
// as text (any form) must read back as set.
TEST(VaultSyncLocalNode, AFingerprintFromTheNumbersReadsAsTheTextTheScanKept)
{
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const struct
    {
        const char *name;
        LocalNode node;
        QString kept;
    } cases[] = {
        {"a file", entry(5, 2000), QStringLiteral("5:2000")},
        {"an empty file", entry(0, 1767225600123), QStringLiteral("0:1767225600123")},
        {"the largest numbers", entry(kMax, kMax), QString::number(kMax) + u':' + QString::number(kMax)},
        {"a folder", entry(0, 2000, true), QStringLiteral("dir")},
        {"a file the scan could not read", entry(-1, 2000), QString()},
        {"a time before 1970", entry(5, -1), QString()},
        {"no time", entry(5, 0), QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LocalNode scanned = c.node;
        scanned.set_fingerprint_from_numbers();
        LocalNode kept = c.node;
        kept.set_fingerprint(c.kept);
        EXPECT_FALSE(scanned.holds_fingerprint_text());
        EXPECT_TRUE(kept.holds_fingerprint_text());
        EXPECT_EQ(scanned.fingerprint(), c.kept);
        EXPECT_EQ(scanned.fingerprint().isEmpty(), c.kept.isEmpty());
        // Equal texts in separate buffers, an empty one, a row's text of another file, and
        // a text in another form.
        for (const QString &row : {QString(c.kept.constData(), c.kept.size()), QString(), QStringLiteral(""),
                 QStringLiteral("5:2001"), QStringLiteral("dir"), QStringLiteral(" 5:2000"), QStringLiteral("05:2000")}) {
            SCOPED_TRACE(row.toStdString());
            EXPECT_EQ(scanned.fingerprint_equals(row), kept.fingerprint() == row);
            EXPECT_EQ(scanned.fingerprint_equals(row), kept.fingerprint_equals(row));
        }
    }
    // Never set: no fingerprint, whatever the numbers, as an entry that never had one.
    EXPECT_TRUE(entry(5, 2000).fingerprint().isNull());
    EXPECT_TRUE(entry(5, 2000).fingerprint_equals(QString()));
    EXPECT_FALSE(entry(5, 2000).fingerprint_equals(QStringLiteral("5:2000")));
}

// A tracking row keeps no text of a fingerprint its own numbers give: an entry compares with it
// exactly as with the text, numbers against numbers where both are made from them.
TEST(VaultSyncLocalNode, ARowsFingerprintMadeFromItsNumbersComparesAsItsText)
{
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const auto row_of = [](std::int64_t size, std::int64_t modified_ms, const QString &text) {
        DesktopVaultSyncItem item;
        item.relative_path = QStringLiteral("f");
        item.local_size = size;
        item.local_last_modified_ms = modified_ms;
        item.local_fingerprint = text;
        return item;
    };
    const DesktopVaultSyncItem rows[] = {
        row_of(5, 2000, QStringLiteral("5:2000")),
        row_of(5, 2001, QStringLiteral("5:2001")),
        row_of(6, 2000, QStringLiteral("6:2000")),
        row_of(kMax, kMax, QString::number(kMax) + u':' + QString::number(kMax)),
        // Texts the numbers do not give: kept as they are.
        row_of(5, 2000, QStringLiteral("5:2001")),
        row_of(5, 2001, QStringLiteral("5:2000")),
        row_of(0, 2000, QStringLiteral("dir")),
        row_of(5, 2000, QStringLiteral("")),
        row_of(5, 2000, QString()),
        row_of(-1, 2000, QString()),
        row_of(5, 0, QString()),
    };
    const VaultSyncTrackedTable table(std::begin(rows), std::end(rows));
    const LocalNode nodes[] = {entry(5, 2000), entry(5, 2001), entry(6, 2000), entry(kMax, kMax),
        entry(0, 2000, true), entry(-1, 2000), entry(5, 0), entry(0, 2000)};
    for (qsizetype r = 0; r < table.size(); ++r) {
        const VaultSyncTrackedRow &row = table.at(r);
        const QString text = rows[r].local_fingerprint;
        SCOPED_TRACE(text.toStdString() + " of " + std::to_string(row.local_size) + ":"
            + std::to_string(row.local_last_modified_ms));
        EXPECT_EQ(row.local_fingerprint(), text);
        EXPECT_EQ(row.local_fingerprint().isNull(), text.isNull());
        EXPECT_EQ(row.local_fingerprint_from_numbers(), r < 4);
        for (const LocalNode &node : nodes) {
            SCOPED_TRACE(node.size);
            LocalNode scanned = node;
            scanned.set_fingerprint_from_numbers();
            LocalNode kept = node;
            kept.set_fingerprint(scanned.fingerprint());
            EXPECT_EQ(scanned.fingerprint_equals(row), scanned.fingerprint() == text);
            EXPECT_EQ(kept.fingerprint_equals(row), scanned.fingerprint() == text);
            // Never set: equal only to no fingerprint.
            EXPECT_EQ(node.fingerprint_equals(row), text.isEmpty());
        }
    }
}

// The rarer texts (a fingerprint set as text, a content digest) live in one block the entry's
// copies share: a change to a copy must stay its own, and clearing one text keeps the other.
TEST(VaultSyncLocalNode, SetTextsStayTheirOwnAcrossCopiesAndKeepEachOther)
{
    const QString digest(64, QLatin1Char('a'));
    const QString odd = QStringLiteral("caf\u00e9 not a fingerprint");
    LocalNode node = entry(5, 2000);
    node.set_fingerprint(odd);
    node.set_content_sha256(digest);
    const LocalNode copy = node;
    node.set_fingerprint_from_numbers();
    EXPECT_EQ(node.fingerprint(), QStringLiteral("5:2000"));
    EXPECT_EQ(node.content_sha256(), digest);
    EXPECT_EQ(copy.fingerprint(), odd);
    EXPECT_EQ(copy.content_sha256(), digest);

    node.set_content_sha256(QString());
    EXPECT_TRUE(node.content_sha256().isNull());
    EXPECT_EQ(node.fingerprint(), QStringLiteral("5:2000"));
    EXPECT_EQ(copy.content_sha256(), digest);
    // A later change of the numbers shows in a fingerprint made from them, not in one set.
    node.size = 6;
    EXPECT_EQ(node.fingerprint(), QStringLiteral("6:2000"));
    LocalNode set = entry(5, 2000);
    set.set_fingerprint(QStringLiteral("5:2000"));
    set.size = 6;
    EXPECT_EQ(set.fingerprint(), QStringLiteral("5:2000"));
    EXPECT_TRUE(LocalNode().content_sha256().isNull());
}

// The name is read from the path's last segment wherever it is that segment, and kept as a text
// of its own only where it is not: either way it reads back as it was set, whichever was set
// first and however the path changes after.
TEST(VaultSyncLocalNode, TheNameReadsAsSetWhetherItIsThePathsTailOrNot)
{
    const QString none;
    const QString empty = QStringLiteral("");
    const struct
    {
        const char *name;
        QString path;
        QString listed;
        // Set before the path, as a node copied and given another path has it.
        bool name_first;
        // The path the entry is given afterwards; null for none.
        QString later_path;
        bool holds_text;
    } cases[] = {
        {"the path's tail", QStringLiteral("docs/a.txt"), QStringLiteral("a.txt"), false, none, false},
        {"a root-level entry", QStringLiteral("a.txt"), QStringLiteral("a.txt"), false, none, false},
        {"set before the path", QStringLiteral("docs/a.txt"), QStringLiteral("a.txt"), true, none, false},
        {"a name the path spells otherwise", QStringLiteral("docs/Cafe\u0301.txt"),
            QStringLiteral("Caf\u00e9.txt"), false, none, true},
        {"the end of the last segment only", QStringLiteral("docs/xa.txt"), QStringLiteral("a.txt"), false, none,
            true},
        {"a name holding the separator", QStringLiteral("docs/a.txt"), QStringLiteral("docs/a.txt"), false,
            none, true},
        {"a path changed to end otherwise", QStringLiteral("docs/a.txt"), QStringLiteral("a.txt"), false,
            QStringLiteral("docs/b.txt"), true},
        {"a path changed to another folder", QStringLiteral("docs/a.txt"), QStringLiteral("a.txt"), false,
            QStringLiteral("other/a.txt"), false},
        {"a path changed to end in the name", QStringLiteral("docs/a.txt"), QStringLiteral("b.txt"), false,
            QStringLiteral("docs/b.txt"), false},
        {"a path changed to none", QStringLiteral("a.txt"), QStringLiteral("a.txt"), false, empty, true},
        {"an empty path and name", empty, empty, false, none, false},
        {"an empty name of a path ending in the separator", QStringLiteral("docs/"), empty, false, none, false},
        {"an empty name of a path that has one", QStringLiteral("docs/a.txt"), empty, false, none, true},
        {"an empty name and no path", none, empty, false, none, true},
        {"no name", QStringLiteral("docs/a.txt"), none, false, QStringLiteral("docs/b.txt"), false},
    };
    // A path in a block of its own, as the scan's are: a literal keeps none a name could view.
    const auto own = [](const QString &text) { return text.isNull() ? text : QString(text.constData(), text.size()); };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LocalNode node;
        if (c.name_first)
            node.set_name(c.listed);
        node.set_relative_path(own(c.path));
        if (!c.name_first)
            node.set_name(c.listed);
        if (!c.later_path.isNull())
            node.set_relative_path(own(c.later_path));
        const QString path = c.later_path.isNull() ? c.path : c.later_path;
        EXPECT_EQ(node.relative_path(), path);
        EXPECT_EQ(node.relative_path().isNull(), path.isNull());
        const QString name = node.name();
        EXPECT_EQ(name, c.listed);
        EXPECT_EQ(name.isNull(), c.listed.isNull());
        EXPECT_EQ(node.holds_name_text(), c.holds_text);
        // Read from the path, the name is the end of the path's own text.
        if (!c.holds_text && !name.isEmpty()) {
            EXPECT_EQ(name.constData() + name.size(), node.relative_path().constData() + path.size());
        }
        // A copy reads the same, and a name set again to what it reads changes nothing.
        LocalNode copy = node;
        copy.set_name(copy.name());
        EXPECT_EQ(copy.name(), c.listed);
        EXPECT_EQ(copy.holds_name_text(), c.holds_text);
        EXPECT_EQ(node.name(), c.listed);
    }
}

// The folder's path is one holder the entries of a folder share; the entry's name, whether read
// from the path or kept, stays with the rarer texts kept beside it and apart from its copies'.
TEST(VaultSyncLocalNode, TheFoldersPathIsSharedAndAKeptNameStaysWithTheOtherTexts)
{
    const LocalFolderPath folder(QStringLiteral("/sync/root/docs"));
    LocalNode first;
    first.set_folder_path(folder);
    first.set_relative_path(QStringLiteral("docs/a.txt"));
    first.set_name(QStringLiteral("a.txt"));
    LocalNode second;
    second.set_folder_path(folder);
    second.set_relative_path(QStringLiteral("docs/xb.txt"));
    second.set_name(QStringLiteral("b.txt"));
    EXPECT_EQ(first.folder_path().constData(), second.folder_path().constData());
    EXPECT_EQ(first.absolute_path(), QStringLiteral("/sync/root/docs/a.txt"));
    EXPECT_EQ(second.absolute_path(), QStringLiteral("/sync/root/docs/b.txt"));
    EXPECT_TRUE(LocalNode().folder_path().isNull());
    EXPECT_TRUE(LocalNode().name().isNull());

    // Clearing the other texts keeps the name; setting them keeps it too.
    second.set_fingerprint(QStringLiteral("odd"));
    second.set_content_sha256(QString(64, QLatin1Char('a')));
    const LocalNode copy = second;
    second.set_fingerprint_from_numbers();
    second.set_content_sha256(QString());
    EXPECT_EQ(second.name(), QStringLiteral("b.txt"));
    EXPECT_TRUE(second.holds_name_text());
    // The name read from the path again: the copy keeps its own, and its other texts.
    second.set_relative_path(QStringLiteral("docs/b.txt"));
    EXPECT_FALSE(second.holds_name_text());
    EXPECT_EQ(second.name(), QStringLiteral("b.txt"));
    EXPECT_EQ(copy.name(), QStringLiteral("b.txt"));
    EXPECT_TRUE(copy.holds_name_text());
    EXPECT_EQ(copy.relative_path(), QStringLiteral("docs/xb.txt"));
    EXPECT_EQ(copy.fingerprint(), QStringLiteral("odd"));
    EXPECT_EQ(copy.content_sha256(), QString(64, QLatin1Char('a')));
}

using IdentityCase = vf::test_support::NativeIdentityCase;
const std::vector<IdentityCase> kIdentities = vf::test_support::native_identity_cases();

// The scan sets an entry's identity as numbers; a text set (a test's, a row's of another form)
// is kept only where the numbers would not give it back. Each reads back as the text with its
// nullness, compares with texts and rows as the text would, and reads back as its numbers.
TEST(VaultSyncLocalNode, ANativeIdentityReadsBackAsTheTextItWasSetAs)
{
    std::vector<DesktopVaultSyncItem> items;
    for (const IdentityCase &c : kIdentities) {
        DesktopVaultSyncItem item;
        item.relative_path = QString::fromUtf8(c.name);
        item.local_native_identity = c.text;
        items.push_back(item);
    }
    const VaultSyncTrackedTable rows(items);
    for (const IdentityCase &c : kIdentities) {
        SCOPED_TRACE(c.name);
        LocalNode node = entry(5, 2000);
        node.set_native_identity(c.text);
        EXPECT_EQ(node.native_identity(), c.text);
        EXPECT_EQ(node.native_identity().isNull(), c.text.isNull());
        EXPECT_EQ(node.holds_native_identity_text(), !c.from_numbers && !c.text.isNull());
        EXPECT_EQ(node.native_identity_numbers(), vault_sync_native_path_identity_from_string(c.text));
        // Set as numbers, where the text reads as numbers that give it back: kept as the numbers
        // but for a middle one.
        const auto numbers = vault_sync_native_path_identity_from_exact_string(c.text);
        if (numbers) {
            LocalNode scanned = entry(5, 2000);
            scanned.set_native_identity(*numbers);
            EXPECT_EQ(scanned.native_identity(), c.text);
            EXPECT_EQ(scanned.holds_native_identity_text(), !c.from_numbers);
            EXPECT_EQ(scanned.native_identity_numbers(), numbers);
        }
        for (qsizetype r = 0; r < rows.size(); ++r) {
            const IdentityCase &other = kIdentities[std::size_t(r)];
            SCOPED_TRACE(other.name);
            EXPECT_EQ(node.native_identity_equals(other.text), c.text == other.text);
            EXPECT_EQ(node.native_identity_equals(rows.at(r)), c.text == other.text);
            // Taken from the row: its text, with its nullness, kept as the row keeps it.
            LocalNode taken = node;
            taken.set_native_identity(rows.at(r));
            EXPECT_EQ(taken.native_identity(), other.text);
            EXPECT_EQ(taken.native_identity().isNull(), other.text.isNull());
            EXPECT_EQ(node.native_identity(), c.text);
        }
    }
    // Never set: no identity.
    EXPECT_TRUE(LocalNode().native_identity().isNull());
    EXPECT_FALSE(LocalNode().native_identity_numbers());
    EXPECT_TRUE(LocalNode().native_identity_equals(QString()));
}

// An identity kept as text shares the block of the entry's other rare texts: each set or cleared
// keeps the others, and a copy keeps what it had.
TEST(VaultSyncLocalNode, AnIdentityTextKeepsTheOtherSetTextsAndTheirs)
{
    const QString digest(64, QLatin1Char('b'));
    const QString odd = QStringLiteral("803:2f5c1");
    LocalNode node = entry(5, 2000);
    node.set_native_identity(odd);
    node.set_fingerprint(QStringLiteral("x"));
    node.set_content_sha256(digest);
    const LocalNode copy = node;
    node.set_fingerprint_from_numbers();
    node.set_content_sha256(QString());
    EXPECT_EQ(node.native_identity(), odd);
    EXPECT_TRUE(node.holds_native_identity_text());
    node.set_native_identity(VaultSyncNativePathIdentity{0x803, 0, 0x2f5c1});
    EXPECT_EQ(node.native_identity(), QStringLiteral("v1:803:0:2f5c1"));
    EXPECT_FALSE(node.holds_native_identity_text());
    node.set_content_sha256(digest);
    node.set_native_identity(QString());
    EXPECT_TRUE(node.native_identity().isNull());
    EXPECT_EQ(node.content_sha256(), digest);
    EXPECT_EQ(copy.native_identity(), odd);
    EXPECT_EQ(copy.fingerprint(), QStringLiteral("x"));
    EXPECT_EQ(copy.content_sha256(), digest);
}

} // namespace
} // namespace vorlen::desktop::vault_sync
