#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/vault_sync_tracked_table.h"
#include "desktop_client/vault_sync/vault_sync_filesystem.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "lib/desktop_client/state/state_store_test_support.h"
#include "support/native_identity_cases.h"

#include <array>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

namespace vorlen::desktop {
namespace {

using testing::StateStoreTest;

auto fields(const DesktopVaultSyncItem &r)
{
    return std::tie(r.sync_root_id, r.relative_path, r.local_relative_path, r.object_id, r.parent_object_id,
        r.object_kind, r.local_fingerprint, r.local_native_identity, r.local_size, r.local_last_modified_ms,
        r.local_missing_since_ms, r.object_version, r.metadata_generation, r.deleted, r.conflict, r.updated_at,
        r.local_change_stamp);
}

// QString's == takes a null text for an empty one; the rows keep the two apart.
std::array<bool, 8> nullness(const DesktopVaultSyncItem &r)
{
    return { r.sync_root_id.isNull(), r.relative_path.isNull(), r.local_relative_path.isNull(),
        r.object_id.isNull(), r.parent_object_id.isNull(), r.object_kind.isNull(), r.local_fingerprint.isNull(),
        r.local_native_identity.isNull() };
}

void expect_same(const DesktopVaultSyncItem &got, const DesktopVaultSyncItem &want, const char *name)
{
    EXPECT_TRUE(fields(got) == fields(want)) << name << ": " << got.relative_path.toStdString() << " / "
                                             << got.local_relative_path.toStdString();
    EXPECT_EQ(nullness(got), nullness(want)) << name;
}

struct RowCase
{
    const char *name;
    DesktopVaultSyncItem row;
};

DesktopVaultSyncItem row(const QString &root, const QString &path, const QString &local, const QString &parent,
    const QString &kind)
{
    DesktopVaultSyncItem r;
    r.sync_root_id = root;
    r.relative_path = path;
    r.local_relative_path = local;
    r.object_id = QStringLiteral("id-") + path;
    r.parent_object_id = parent;
    r.object_kind = kind;
    r.local_fingerprint = QStringLiteral("12:1700000000123");
    r.local_native_identity = QStringLiteral("v1:803:0:1f");
    r.local_size = 12;
    r.local_last_modified_ms = 1700000000123;
    r.local_missing_since_ms = 7;
    r.local_change_stamp = 1700000000123456789;
    r.object_version = 3;
    r.metadata_generation = 4;
    r.conflict = true;
    r.updated_at = 60;
    return r;
}

// The rows that matter to a pass, in path order, all of root "r1" (the store reads one root).
std::vector<RowCase> cases()
{
    const QString r1 = QStringLiteral("r1");
    const QString file = QStringLiteral("file");
    const QString folder = QStringLiteral("folder");
    const QString composed = QStringLiteral("caf\u00e9");
    const QString decomposed = QStringLiteral("cafe\u0301");
    const QString long_path = QStringLiteral("deep/") + QString(3000, QLatin1Char('n')) + QStringLiteral(".txt");
    std::vector<RowCase> c;
    c.push_back({ "a folder at the top", row(r1, QStringLiteral("a"), QStringLiteral("a"), QString(), folder) });
    c.push_back({ "a blank local path", row(r1, QStringLiteral("a/blank.txt"), QString(), QStringLiteral("id-a"), file) });
    c.push_back({ "a local path of its own",
        row(r1, QStringLiteral("a/b:c.txt"), QStringLiteral("a/b_c.txt"), QStringLiteral("id-a"), file) });
    {
        DesktopVaultSyncItem empty = row(r1, QStringLiteral("a/empty"), QStringLiteral("a/empty"), QString(), QString());
        empty.local_fingerprint = QLatin1String("");
        empty.local_native_identity = QString();
        empty.object_kind = QLatin1String("");
        empty.parent_object_id = QLatin1String("");
        c.push_back({ "empty texts beside null ones", empty });
    }
    {
        // A fingerprint its numbers do not give (another form, or numbers changed since) is
        // kept as the text it is.
        DesktopVaultSyncItem other = row(r1, QStringLiteral("a/other"), QStringLiteral("a/other"), QStringLiteral("id-a"), file);
        other.local_fingerprint = QStringLiteral("12:1700000000124");
        c.push_back({ "a fingerprint of other numbers", other });
        DesktopVaultSyncItem dir = row(r1, QStringLiteral("a/sub"), QStringLiteral("a/sub"), QStringLiteral("id-a"), folder);
        dir.local_fingerprint = QStringLiteral("dir");
        dir.local_size = 0;
        c.push_back({ "a folder's fingerprint", dir });
    }
    c.push_back({ "the composed form", row(r1, composed, decomposed, composed, file) });
    c.push_back({ "the decomposed form", row(r1, decomposed, composed, decomposed, file) });
    c.push_back({ "a very long path", row(r1, long_path, long_path, QStringLiteral("id-deep"), file) });
    c.push_back({ "non-ASCII names", row(r1, QStringLiteral("\u00e9t\u00e9/\u65e5\u672c/\U0001F600.txt"),
        QStringLiteral("\u00e9t\u00e9/\u65e5\u672c/\U0001F600.txt"), QStringLiteral("p-\u00fc"), file) });
    c.push_back({ "equal texts in another row", row(r1, QStringLiteral("\u00e9t\u00e9/\u65e5\u672c/z.txt"),
        QStringLiteral("\u00e9t\u00e9/\u65e5\u672c/z.txt"), QStringLiteral("p-\u00fc"), file) });
    return c;
}

class VaultSyncTrackedTableTest : public StateStoreTest
{
protected:
    // The root "r1" the rows below belong to.
    static bool save_root(SqliteDesktopStateStore &store, QString *error)
    {
        DesktopVaultSyncRoot root;
        root.sync_root_id = QStringLiteral("r1");
        root.workspace_id = QStringLiteral("ws");
        root.vault_id = QStringLiteral("vault");
        root.local_path = QStringLiteral("/tmp/sync");
        return store.save_vault_sync_root(root, error);
    }
};

// The pass's table gives back exactly what the rows held, read from the store beside the whole
// items, and made from items directly (where a blank local path stays blank).
TEST_F(VaultSyncTrackedTableTest, CompactRowsGiveBackExactlyWhatTheRowsHeld)
{
    const std::vector<RowCase> rows = cases();
    auto store = open_store();
    QString error;
    ASSERT_TRUE(save_root(*store, &error)) << error.toStdString();
    std::vector<DesktopVaultSyncItem> items;
    for (const RowCase &c : rows)
        items.push_back(c.row);
    ASSERT_TRUE(store->save_vault_sync_items(items, &error)) << error.toStdString();

    const QList<DesktopVaultSyncItem> whole = store->vault_sync_item_list(QStringLiteral("r1"), &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    error = QStringLiteral("untouched");
    const VaultSyncTrackedTable read = store->vault_sync_tracked_table(QStringLiteral(" r1 "), &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    ASSERT_EQ(read.size(), whole.size());
    ASSERT_EQ(read.size(), qsizetype(rows.size()));
    for (qsizetype i = 0; i < read.size(); ++i) {
        const char *name = rows[std::size_t(i)].name;
        expect_same(read.at(i).item(), whole.at(i), name);
        // The fields a pass reads in place say the same.
        EXPECT_EQ(read.at(i).local_relative_path(), whole.at(i).local_relative_path) << name;
        EXPECT_EQ(read.at(i).parent_object_id(), whole.at(i).parent_object_id) << name;
        EXPECT_EQ(read.at(i).object_kind(), whole.at(i).object_kind) << name;
        // A fingerprint the row's numbers give is made from them, read from the store or made
        // from the item: no text of it is kept.
        const DesktopVaultSyncItem &want = whole.at(i);
        const bool from_numbers = !want.local_fingerprint.isEmpty()
            && want.local_fingerprint == vault_sync::local_fingerprint(want.local_size, want.local_last_modified_ms);
        EXPECT_EQ(read.at(i).local_fingerprint_from_numbers(), from_numbers) << name;
        EXPECT_EQ(read.at(i).local_fingerprint(), want.local_fingerprint) << name;
        EXPECT_TRUE(read.at(i).local_fingerprint_equals(want.local_fingerprint)) << name;
        EXPECT_FALSE(read.at(i).local_fingerprint_equals(QStringLiteral("12:1"))) << name;
    }
    for (const RowCase &c : rows) {
        const VaultSyncTrackedTable one{c.row};
        EXPECT_EQ(one.at(0).local_fingerprint_from_numbers(), c.row.local_fingerprint == QStringLiteral("12:1700000000123"))
            << c.name;
    }

    // Two roots and odd kinds in one table, as the planner's callers may build it.
    std::vector<DesktopVaultSyncItem> mixed = items;
    mixed.push_back(row(QStringLiteral("r2"), QStringLiteral("a"), QStringLiteral("a"), QString(), QStringLiteral(" File ")));
    mixed.push_back(row(QStringLiteral("r2 "), QStringLiteral("b"), QStringLiteral("b"), QString(), QStringLiteral("file")));
    const VaultSyncTrackedTable made(mixed);
    ASSERT_EQ(made.size(), qsizetype(mixed.size()));
    const QList<DesktopVaultSyncItem> back = made.items();
    for (std::size_t i = 0; i < mixed.size(); ++i)
        expect_same(back.at(qsizetype(i)), mixed[i], i < rows.size() ? rows[i].name : "another root");

    // A table that cannot be read gives no rows and says why.
    testing::RawConnection raw(path());
    ASSERT_EQ(raw.exec(QStringLiteral("alter table vault_sync_items rename to gone")), QString());
    EXPECT_TRUE(store->vault_sync_tracked_table(QStringLiteral("r1"), &error).isEmpty());
    EXPECT_TRUE(error.contains(QStringLiteral("vault_sync_items"))) << error.toStdString();
}

// A row keeps its shared texts in its table: copies of the table, rows taken into another table
// and a vault path changed through its setter all keep what the row held.
TEST_F(VaultSyncTrackedTableTest, RowsKeepTheirTextsAcrossCopiesTablesAndRenames)
{
    const std::vector<RowCase> rows = cases();
    VaultSyncTrackedTable copy;
    VaultSyncTrackedTable other;
    {
        auto source = std::make_unique<VaultSyncTrackedTable>();
        for (const RowCase &c : rows)
            source->append(c.row);
        copy = *source;
        for (const VaultSyncTrackedRow &r : std::as_const(*source))
            other.append(r);
        // A row of the table itself, appended while the list may move.
        source->append(source->at(0));
        EXPECT_EQ(source->back().item().relative_path, rows[0].row.relative_path);
    }
    ASSERT_EQ(copy.size(), qsizetype(rows.size()));
    ASSERT_EQ(other.size(), qsizetype(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        expect_same(copy.at(qsizetype(i)).item(), rows[i].row, rows[i].name);
        expect_same(other.at(qsizetype(i)).item(), rows[i].row, rows[i].name);
    }

    // Where the local path stood on the vault path's text, a rename through the setter leaves
    // it where it was; the other setters change only their own field.
    VaultSyncTrackedRow &first = copy[0];
    ASSERT_EQ(first.local_relative_path(), QStringLiteral("a"));
    first.set_relative_path(QStringLiteral("renamed"));
    first.set_object_kind(QStringLiteral("file"));
    EXPECT_EQ(first.relative_path, QStringLiteral("renamed"));
    EXPECT_EQ(first.local_relative_path(), QStringLiteral("a"));
    EXPECT_EQ(first.object_kind(), QStringLiteral("file"));
    EXPECT_EQ(first.sync_root_id(), QStringLiteral("r1"));
    first.set_sync_root_id(QStringLiteral("r9"));
    EXPECT_EQ(first.object_kind(), QStringLiteral("file"));
    EXPECT_EQ(first.sync_root_id(), QStringLiteral("r9"));
    // The other copies still hold the rows as read.
    expect_same(other.at(0).item(), rows[0].row, rows[0].name);

    // A fingerprint set again is the last one set, with its nullness; the one the numbers give
    // is made from them. The table's other rows keep theirs.
    const struct
    {
        const char *name;
        QString text;
        bool from_numbers;
    } fingerprints[] = {
        { "a folder's", QStringLiteral("dir"), false },
        { "a null one", QString(), false },
        { "an empty one", QLatin1String(""), false },
        { "another form", QStringLiteral("12:1700000000123.0"), false },
        { "the numbers' own", vault_sync::local_fingerprint(first.local_size, first.local_last_modified_ms), true },
    };
    for (const auto &f : fingerprints) {
        first.set_local_fingerprint(f.text);
        EXPECT_EQ(first.local_fingerprint(), f.text) << f.name;
        EXPECT_EQ(first.local_fingerprint().isNull(), f.text.isNull()) << f.name;
        EXPECT_EQ(first.item().local_fingerprint.isNull(), f.text.isNull()) << f.name;
        EXPECT_EQ(first.local_fingerprint_from_numbers(), f.from_numbers) << f.name;
        EXPECT_TRUE(first.local_fingerprint_equals(f.text)) << f.name;
    }
    for (std::size_t i = 1; i < rows.size(); ++i)
        expect_same(copy.at(qsizetype(i)).item(), rows[i].row, rows[i].name);
}

// A refreshed row that is its stored row with new numbers keeps those numbers alone, and so does
// one whose native identity is new but its numbers give it back exactly; any other text, a
// fingerprint its numbers do not give, a time or missing mark unlike the plan's other rows', or
// a row from no stored row keeps it whole. Each reads
// back as exactly the row given, and the stored rows are never copied.
TEST_F(VaultSyncTrackedTableTest, RefreshedRowsKeepTheirNumbersBesideTheStoredRow)
{
    const std::vector<RowCase> rows = cases();
    VaultSyncTrackedTable stored;
    for (const RowCase &c : rows)
        stored.append(c.row);
    const VaultSyncTrackedTable elsewhere{ rows[2].row };
    const auto numbers_changed = [](DesktopVaultSyncItem r) {
        r.object_version = 9;
        r.metadata_generation = 11;
        r.local_size = 40;
        r.local_last_modified_ms = 1700000000999;
        r.local_fingerprint = vault_sync::local_fingerprint(r.local_size, r.local_last_modified_ms);
        r.local_missing_since_ms = 0;
        r.local_change_stamp = 1700000000999000001;
        r.deleted = true;
        r.conflict = false;
        r.updated_at = 61;
        return r;
    };
    struct Refresh
    {
        const char *name;
        std::size_t from;
        std::function<void(DesktopVaultSyncItem &)> change;
        bool numbered;
        bool from_elsewhere = false;
    };
    const std::vector<Refresh> refreshes = {
        { "new numbers", 2, [](DesktopVaultSyncItem &) {}, true },
        { "a blank local path's row", 1, [](DesktopVaultSyncItem &) {}, true },
        { "a local path of its own", 2, [](DesktopVaultSyncItem &r) { r.local_relative_path = r.relative_path; }, false },
        { "another vault path", 2, [](DesktopVaultSyncItem &r) { r.relative_path += QStringLiteral("x"); }, false },
        { "another object", 2, [](DesktopVaultSyncItem &r) { r.object_id = QStringLiteral("id-other"); }, false },
        { "another parent", 2, [](DesktopVaultSyncItem &r) { r.parent_object_id = QStringLiteral("id-b"); }, false },
        { "another kind", 2, [](DesktopVaultSyncItem &r) { r.object_kind = QStringLiteral("folder"); }, false },
        { "another root", 2, [](DesktopVaultSyncItem &r) { r.sync_root_id = QStringLiteral("r2"); }, false },
        { "another identity", 2, [](DesktopVaultSyncItem &r) { r.local_native_identity = QStringLiteral("v1:803:0:20"); }, true },
        { "the scan's identity where the row had none", 3, [](DesktopVaultSyncItem &r) { r.local_native_identity = QStringLiteral("v1:fe00:0:e38a49"); }, true },
        { "the largest identity", 2, [](DesktopVaultSyncItem &r) { r.local_native_identity = QStringLiteral("v1:ffffffffffffffff:0:ffffffffffffffff"); }, true },
        { "an identity in capitals", 2, [](DesktopVaultSyncItem &r) { r.local_native_identity = QStringLiteral("v1:803:0:2F"); }, false },
        { "an identity with a leading zero", 2, [](DesktopVaultSyncItem &r) { r.local_native_identity = QStringLiteral("v1:0803:0:20"); }, false },
        { "an identity with a blank around it", 2, [](DesktopVaultSyncItem &r) { r.local_native_identity = QStringLiteral(" v1:803:0:20"); }, false },
        { "an identity of another form", 2, [](DesktopVaultSyncItem &r) { r.local_native_identity = QStringLiteral("803:32"); }, false },
        { "the identity gone", 2, [](DesktopVaultSyncItem &r) { r.local_native_identity = QString(); }, false },
        { "an empty identity for a set one", 2, [](DesktopVaultSyncItem &r) { r.local_native_identity = QLatin1String(""); }, false },
        { "another identity with another fingerprint", 2, [](DesktopVaultSyncItem &r) {
              r.local_native_identity = QStringLiteral("v1:803:0:21");
              r.local_fingerprint = QStringLiteral("1:2"); }, false },
        { "an empty parent for a null one", 0, [](DesktopVaultSyncItem &r) { r.parent_object_id = QLatin1String(""); }, false },
        { "a folder's fingerprint", 2, [](DesktopVaultSyncItem &r) { r.local_fingerprint = QStringLiteral("dir"); }, false },
        { "an empty fingerprint", 2, [](DesktopVaultSyncItem &r) { r.local_fingerprint = QLatin1String(""); }, false },
        { "a fingerprint of other numbers", 2, [](DesktopVaultSyncItem &r) { r.local_fingerprint = QStringLiteral("1:2"); }, false },
        { "a row of another table", 2, [](DesktopVaultSyncItem &) {}, false, true },
        { "no change time where the row had one", 2, [](DesktopVaultSyncItem &r) { r.local_change_stamp = 0; }, true },
        // The plan's time and no missing file are held once, as the first numbered row had them.
        { "a time of its own", 2, [](DesktopVaultSyncItem &r) { r.updated_at = 62; }, false },
        { "a missing file", 2, [](DesktopVaultSyncItem &r) { r.local_missing_since_ms = 1700000000500; }, false },
        { "the plan's numbers again", 1, [](DesktopVaultSyncItem &) {}, true },
    };
    VaultSyncRefreshedRows refreshed(stored);
    std::vector<DesktopVaultSyncItem> given;
    for (const Refresh &r : refreshes) {
        DesktopVaultSyncItem row = numbers_changed(rows[r.from].row);
        r.change(row);
        given.push_back(row);
        refreshed.append(row, r.from_elsewhere ? &elsewhere.at(0) : &stored.at(qsizetype(r.from)));
    }
    given.push_back(numbers_changed(rows[2].row));
    refreshed.append(given.back(), nullptr);
    ASSERT_EQ(refreshed.size(), qsizetype(given.size()));
    qsizetype numbered = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const char *name = i < refreshes.size() ? refreshes[i].name : "no stored row";
        numbered += i < refreshes.size() && refreshes[i].numbered ? 1 : 0;
        expect_same(refreshed.item(qsizetype(i)), given[i], name);
        EXPECT_EQ(refreshed.relative_path(qsizetype(i)), given[i].relative_path) << name;
        EXPECT_EQ(refreshed.object_id(qsizetype(i)), given[i].object_id) << name;
        EXPECT_EQ(refreshed.local_relative_path(qsizetype(i)).isEmpty(), given[i].local_relative_path.isEmpty()) << name;
    }
    EXPECT_EQ(refreshed.numbered_count(), numbered);
    EXPECT_TRUE(refreshed.stored().isSharedWith(stored));
    // Whole rows alone, as the tests build them.
    const VaultSyncRefreshedRows whole{ rows[0].row, rows[1].row };
    EXPECT_EQ(whole.numbered_count(), 0);
    expect_same(whole.item(1), rows[1].row, "whole");
}

using vf::test_support::native_identity_cases;
using IdentityCase = vf::test_support::NativeIdentityCase;

// A row keeps the identity as its numbers where they give the text back exactly, read from the
// store or made from an item, and any other text as it came: each reads back as the text with
// its nullness, compares as the text would, and reads back as the numbers the text reads as.
TEST_F(VaultSyncTrackedTableTest, NativeIdentitiesReadBackAsTheTextsTheRowsHeld)
{
    const std::vector<IdentityCase> cases = native_identity_cases();
    std::vector<DesktopVaultSyncItem> items;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        DesktopVaultSyncItem item = row(QStringLiteral("r1"), QStringLiteral("f%1").arg(i + 10), QString(),
            QStringLiteral("id-a"), QStringLiteral("file"));
        item.local_native_identity = cases[i].text;
        items.push_back(item);
    }
    auto store = open_store();
    QString error;
    ASSERT_TRUE(save_root(*store, &error)) << error.toStdString();
    ASSERT_TRUE(store->save_vault_sync_items(items, &error)) << error.toStdString();
    // The store keeps what it was given trimmed: its own list says what the table must give.
    const QList<DesktopVaultSyncItem> whole = store->vault_sync_item_list(QStringLiteral("r1"), &error);
    const VaultSyncTrackedTable read = store->vault_sync_tracked_table(QStringLiteral("r1"), &error);
    ASSERT_EQ(read.size(), qsizetype(cases.size()));
    ASSERT_EQ(whole.size(), qsizetype(cases.size()));
    const VaultSyncTrackedTable made(items);

    for (const VaultSyncTrackedTable *table : { &read, &made }) {
        for (qsizetype i = 0; i < table->size(); ++i) {
            const VaultSyncTrackedRow &r = table->at(i);
            const QString want = table == &read ? whole.at(i).local_native_identity : items[std::size_t(i)].local_native_identity;
            SCOPED_TRACE(std::string(table == &read ? "read: " : "made: ") + cases[std::size_t(i)].name);
            EXPECT_EQ(r.local_native_identity(), want);
            EXPECT_EQ(r.local_native_identity().isNull(), want.isNull());
            EXPECT_EQ(r.item().local_native_identity.isNull(), want.isNull());
            expect_same(r.item(), table == &read ? whole.at(i) : items[std::size_t(i)], cases[std::size_t(i)].name);
            // Kept as numbers where they give the text back, and have no middle one.
            const auto numbers = vault_sync::vault_sync_native_path_identity_from_string(want);
            const bool exact = numbers && numbers->object_id_high == 0
                && vault_sync::vault_sync_native_path_identity_string(*numbers) == want;
            EXPECT_EQ(r.local_native_identity_from_numbers(), exact);
            EXPECT_EQ(r.local_native_identity_numbers(), vault_sync::vault_sync_native_path_identity_from_string(want));
            // Against every other row's text, and the numbers each text reads as.
            for (const IdentityCase &other : cases) {
                SCOPED_TRACE(other.name);
                EXPECT_EQ(r.local_native_identity_equals(other.text), want == other.text);
                EXPECT_EQ(r.local_native_identity_same(other.text),
                    want == other.text && want.isNull() == other.text.isNull());
                if (const auto numbers = vault_sync::vault_sync_native_path_identity_from_string(other.text)) {
                    EXPECT_EQ(r.local_native_identity_equals(*numbers),
                        want == vault_sync::vault_sync_native_path_identity_string(*numbers));
                }
            }
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(made.at(qsizetype(i)).local_native_identity_from_numbers(), cases[i].from_numbers) << cases[i].name;

    // Set again, as text or as numbers, the last one set is the row's; the other rows keep theirs.
    VaultSyncTrackedTable table(items);
    VaultSyncTrackedRow &first = table[0];
    for (const IdentityCase &c : cases) {
        SCOPED_TRACE(c.name);
        first.set_local_native_identity(c.text);
        EXPECT_EQ(first.local_native_identity(), c.text);
        EXPECT_EQ(first.local_native_identity().isNull(), c.text.isNull());
        EXPECT_EQ(first.local_native_identity_from_numbers(), c.from_numbers);
    }
    first.set_local_native_identity(vault_sync::VaultSyncNativePathIdentity { 0x803, 0, 0x2f5c2 });
    EXPECT_EQ(first.local_native_identity(), QStringLiteral("v1:803:0:2f5c2"));
    EXPECT_TRUE(first.local_native_identity_from_numbers());
    // Numbers with a middle one are kept as their text, and still read and compare as they were.
    const vault_sync::VaultSyncNativePathIdentity middle { 0x803, 1, 0x2f5c2 };
    first.set_local_native_identity(middle);
    EXPECT_EQ(first.local_native_identity(), QStringLiteral("v1:803:1:2f5c2"));
    EXPECT_FALSE(first.local_native_identity_from_numbers());
    EXPECT_TRUE(first.local_native_identity_equals(middle));
    EXPECT_FALSE(first.local_native_identity_equals(vault_sync::VaultSyncNativePathIdentity { 0x803, 0, 0x2f5c2 }));
    EXPECT_EQ(first.local_native_identity_numbers(), middle);
    for (std::size_t i = 1; i < cases.size(); ++i)
        expect_same(table.at(qsizetype(i)).item(), items[i], cases[i].name);
}

} // namespace
} // namespace vorlen::desktop
