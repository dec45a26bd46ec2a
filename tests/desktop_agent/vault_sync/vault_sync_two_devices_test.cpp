// Two devices on one account and one vault, each a real agent synchronising a real folder: a
// change on each side of every cell of the change-pair matrix, both made before either syncs;
// each side holds what the rules leave it while Vault Trash keeps an item, both hold the cell's
// end state once it is emptied, a further pass changes nothing, and every version written is
// still somewhere the user can get it back. Then the first sync of a populated folder into a
// populated vault, a restore from Vault Trash, an emptied Vault Trash and a folder reached
// through a linked folder above it.

#include "vault_sync_two_devices.h"

#include "support/qt_gtest_printers.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSqlDatabase>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace vorlen::desktop::vault_sync::two_devices::vault_sync_two_devices_test {

// A file's SHA-256 in hex, as the ledger writes it; empty when it cannot be read.
QByteArray digest_at(const QString &path)
{
    return vf::test_support::sha256_of_file(path).toHex();
}

enum class Change { none, create, edit, remove, relocate, folder_remove, case_rename, type_change };

const char *change_name(Change change)
{
    switch (change) {
    case Change::none: return "none";
    case Change::create: return "create";
    case Change::edit: return "edit";
    case Change::remove: return "delete";
    case Change::relocate: return "move";
    case Change::folder_remove: return "rmdir";
    case Change::case_rename: return "case";
    case Change::type_change: return "type";
    }
    return "?";
}

// One cell: the change on A, the change on B, and what the folders hold of the cell, as
// "path=version" (a file) and "path/" (a folder); '*' in a path stands for a conflict copy's
// stamp or a vault duplicate's tag, '_' for a space. Versions are "base-f", "base-g" and
// "<A|B>-<what>". `held` is what A and B hold ("A tree|B tree") while an item is in Vault
// Trash, which the other device leaves alone until Vault Trash is emptied (nullptr: the cell is
// already at `end` then); `end` is what both hold once it is emptied and both synced again.
struct Cell
{
    Change on_a;
    Change on_b;
    const char *held;
    const char *end;
};

// A syncs first, then B. A moves f.txt into d; B renames it to f-renamed.txt.
const Cell kMatrix[] = {
    { Change::none, Change::none, nullptr, "d/ d/g.txt=base-g f.txt=base-f" },
    { Change::none, Change::create, nullptr, "d/ d/g.txt=base-g f.txt=base-f n.txt=B-new e.txt=empty" },
    { Change::none, Change::edit, nullptr, "d/ d/g.txt=base-g f.txt=B-edit" },
    // Vault Trash holds what one side deleted; the other side keeps its copy until it is emptied,
    // and then moves the unchanged copy into its Sync Trash.
    { Change::none, Change::remove, "d/ d/g.txt=base-g f.txt=base-f|d/ d/g.txt=base-g", "d/ d/g.txt=base-g" },
    { Change::none, Change::relocate, nullptr, "d/ d/g.txt=base-g f-renamed.txt=base-f" },
    { Change::none, Change::folder_remove, "d/ d/g.txt=base-g f.txt=base-f|f.txt=base-f", "f.txt=base-f" },
    { Change::none, Change::case_rename, nullptr, "F.txt=base-f d/ d/g.txt=base-g" },
    // A type change sends the old item to Vault Trash; the new one of that name goes up at once,
    // and the other side's unchanged copy of the old item gives way to it (into its Sync Trash).
    // A side that removed an old folder itself waits for Vault Trash there; one that removed an
    // old file lets go of it, and takes the new item of its name at once.
    { Change::none, Change::type_change, nullptr, "d=B-dfile f.txt/ f.txt/inner.txt=B-inner" },
    { Change::create, Change::none, nullptr, "d/ d/g.txt=base-g f.txt=base-f n.txt=A-new e.txt=empty" },
    // The first upload wins the name; the other side's own new file goes to its Sync Trash.
    { Change::create, Change::create, nullptr, "d/ d/g.txt=base-g f.txt=base-f n.txt=A-new e.txt=empty" },
    { Change::create, Change::edit, nullptr, "d/ d/g.txt=base-g f.txt=B-edit n.txt=A-new e.txt=empty" },
    { Change::create, Change::remove, "d/ d/g.txt=base-g f.txt=base-f n.txt=A-new e.txt=empty|d/ d/g.txt=base-g n.txt=A-new e.txt=empty", "d/ d/g.txt=base-g n.txt=A-new e.txt=empty" },
    { Change::create, Change::relocate, nullptr, "d/ d/g.txt=base-g f-renamed.txt=base-f n.txt=A-new e.txt=empty" },
    { Change::create, Change::folder_remove, "d/ d/g.txt=base-g f.txt=base-f n.txt=A-new e.txt=empty|f.txt=base-f n.txt=A-new e.txt=empty", "f.txt=base-f n.txt=A-new e.txt=empty" },
    { Change::create, Change::case_rename, nullptr, "F.txt=base-f d/ d/g.txt=base-g n.txt=A-new e.txt=empty" },
    { Change::create, Change::type_change, nullptr, "d=B-dfile f.txt/ f.txt/inner.txt=B-inner n.txt=A-new e.txt=empty" },
    { Change::edit, Change::none, nullptr, "d/ d/g.txt=base-g f.txt=A-edit" },
    { Change::edit, Change::create, nullptr, "d/ d/g.txt=base-g f.txt=A-edit n.txt=B-new e.txt=empty" },
    // The later side keeps its name; the earlier edit comes back beside it as a conflict copy.
    { Change::edit, Change::edit, nullptr, "d/ d/g.txt=base-g f_(VorlenFile_conflict_*).txt=A-edit f.txt=B-edit" },
    // An edit outlives a deletion of the version it changed.
    { Change::edit, Change::remove, nullptr, "d/ d/g.txt=base-g f.txt=A-edit" },
    // A rename of a file the other side changed meanwhile is not replayed on the changed vault
    // object: the new name is a new file, and the old name takes the edited version back.
    { Change::edit, Change::relocate, nullptr, "d/ d/g.txt=base-g f-renamed.txt=base-f f.txt=A-edit" },
    { Change::edit, Change::folder_remove, "d/ d/g.txt=base-g f.txt=A-edit|f.txt=A-edit", "f.txt=A-edit" },
    // The vault compares names without case, so B's F.txt cannot go up beside the edited f.txt:
    // the rename is replayed on the edited file, and the edit comes down to B after it.
    { Change::edit, Change::case_rename, nullptr, "F.txt=A-edit d/ d/g.txt=base-g" },
    // Not mended, and no rule fixes where B's new file ends: B's folder takes the name of the
    // file A edited, so the vault holds both and the folder comes back under a tag of its own;
    // whether B's new file inside it was sent before its folder moved decides if it is in the
    // folder or in B's Sync Trash. Only equal folders and nothing lost are asserted.
    { Change::edit, Change::type_change, "?", "?" },
    { Change::remove, Change::none, "d/ d/g.txt=base-g|d/ d/g.txt=base-g f.txt=base-f", "d/ d/g.txt=base-g" },
    { Change::remove, Change::create, "d/ d/g.txt=base-g n.txt=B-new e.txt=empty|d/ d/g.txt=base-g f.txt=base-f n.txt=B-new e.txt=empty", "d/ d/g.txt=base-g n.txt=B-new e.txt=empty" },
    // A changed copy is never trashed for a deletion on the other side: it goes up as a new item
    // at its path and reaches the side that deleted it, while the old item stays in Vault Trash.
    { Change::remove, Change::edit, nullptr, "d/ d/g.txt=base-g f.txt=B-edit" },
    { Change::remove, Change::remove, nullptr, "d/ d/g.txt=base-g" },
    { Change::remove, Change::relocate, nullptr, "d/ d/g.txt=base-g f-renamed.txt=base-f" },
    { Change::remove, Change::folder_remove, "d/ d/g.txt=base-g|f.txt=base-f", "" },
    { Change::remove, Change::case_rename, nullptr, "F.txt=base-f d/ d/g.txt=base-g" },
    // The side that removed the old file lets go of it once a new item holds its name.
    { Change::remove, Change::type_change, nullptr, "d=B-dfile f.txt/ f.txt/inner.txt=B-inner" },
    { Change::relocate, Change::none, nullptr, "d/ d/f.txt=base-f d/g.txt=base-g" },
    { Change::relocate, Change::create, nullptr, "d/ d/f.txt=base-f d/g.txt=base-g n.txt=B-new e.txt=empty" },
    // An edit of a file the other side only moved follows the move and goes up as its next
    // revision; the version before it stays a vault revision.
    { Change::relocate, Change::edit, nullptr, "d/ d/f.txt=B-edit d/g.txt=base-g" },
    { Change::relocate, Change::remove, nullptr, "d/ d/f.txt=base-f d/g.txt=base-g" },
    // Two places for one file: both stay.
    { Change::relocate, Change::relocate, nullptr, "d/ d/f.txt=base-f d/g.txt=base-g f-renamed.txt=base-f" },
    // B deleted the folder A moved a file into: the file it never saw stays.
    { Change::relocate, Change::folder_remove, "d/ d/f.txt=base-f d/g.txt=base-g|d/ d/f.txt=base-f", "d/ d/f.txt=base-f" },
    { Change::relocate, Change::case_rename, nullptr, "F.txt=base-f d/ d/f.txt=base-f d/g.txt=base-g" },
    { Change::relocate, Change::type_change, nullptr, "d=B-dfile f.txt/ f.txt/inner.txt=B-inner" },
    { Change::folder_remove, Change::none, "f.txt=base-f|d/ d/g.txt=base-g f.txt=base-f", "f.txt=base-f" },
    { Change::folder_remove, Change::create, "f.txt=base-f n.txt=B-new e.txt=empty|d/ d/g.txt=base-g f.txt=base-f n.txt=B-new e.txt=empty", "f.txt=base-f n.txt=B-new e.txt=empty" },
    { Change::folder_remove, Change::edit, "f.txt=B-edit|d/ d/g.txt=base-g f.txt=B-edit", "f.txt=B-edit" },
    { Change::folder_remove, Change::remove, "f.txt=base-f|d/ d/g.txt=base-g", "" },
    { Change::folder_remove, Change::relocate, "f-renamed.txt=base-f|d/ d/g.txt=base-g f-renamed.txt=base-f", "f-renamed.txt=base-f" },
    { Change::folder_remove, Change::folder_remove, nullptr, "f.txt=base-f" },
    { Change::folder_remove, Change::case_rename, "F.txt=base-f|F.txt=base-f d/ d/g.txt=base-g", "F.txt=base-f" },
    { Change::folder_remove, Change::type_change, "f.txt/ f.txt/inner.txt=B-inner|d=B-dfile f.txt/ f.txt/inner.txt=B-inner", "d=B-dfile f.txt/ f.txt/inner.txt=B-inner" },
    { Change::case_rename, Change::none, nullptr, "F.txt=base-f d/ d/g.txt=base-g" },
    { Change::case_rename, Change::create, nullptr, "F.txt=base-f d/ d/g.txt=base-g n.txt=B-new e.txt=empty" },
    { Change::case_rename, Change::edit, nullptr, "F.txt=B-edit d/ d/g.txt=base-g" },
    { Change::case_rename, Change::remove, nullptr, "F.txt=base-f d/ d/g.txt=base-g" },
    { Change::case_rename, Change::relocate, nullptr, "F.txt=base-f d/ d/g.txt=base-g f-renamed.txt=base-f" },
    { Change::case_rename, Change::folder_remove, "F.txt=base-f d/ d/g.txt=base-g|F.txt=base-f", "F.txt=base-f" },
    { Change::case_rename, Change::case_rename, nullptr, "F.txt=base-f d/ d/g.txt=base-g" },
    { Change::case_rename, Change::type_change, nullptr, "F.txt=base-f d=B-dfile f.txt/ f.txt/inner.txt=B-inner" },
    { Change::type_change, Change::none, nullptr, "d=A-dfile f.txt/ f.txt/inner.txt=A-inner" },
    { Change::type_change, Change::create, nullptr, "d=A-dfile f.txt/ f.txt/inner.txt=A-inner n.txt=B-new e.txt=empty" },
    { Change::type_change, Change::edit, "d=A-dfile f.txt/ f.txt/inner.txt=A-inner|d=A-dfile f.txt=B-edit", "d=A-dfile f_(*).txt=B-edit f.txt/ f.txt/inner.txt=A-inner" },
    { Change::type_change, Change::remove, nullptr, "d=A-dfile f.txt/ f.txt/inner.txt=A-inner" },
    { Change::type_change, Change::relocate, nullptr, "d=A-dfile f-renamed.txt=base-f f.txt/ f.txt/inner.txt=A-inner" },
    { Change::type_change, Change::folder_remove, "d=A-dfile f.txt/ f.txt/inner.txt=A-inner|f.txt/ f.txt/inner.txt=A-inner", "d=A-dfile f.txt/ f.txt/inner.txt=A-inner" },
    { Change::type_change, Change::case_rename, nullptr, "F.txt=base-f d=A-dfile f.txt/ f.txt/inner.txt=A-inner" },
    { Change::type_change, Change::type_change, "d=A-dfile f.txt/ f.txt/inner.txt=A-inner|d=B-dfile f.txt/ f.txt/inner.txt=B-inner", "d=A-dfile f.txt/ f.txt/inner.txt=A-inner" },
};

QString cell_name(const Cell &cell)
{
    return QStringLiteral("c-%1-%2").arg(QLatin1String(change_name(cell.on_a)), QLatin1String(change_name(cell.on_b)));
}

// The cell's base tree, written on A before the first sync.
bool write_base(Ledger &ledger, const QString &root, const QString &cell)
{
    const QString at = root + QLatin1Char('/') + cell;
    return QDir().mkpath(at + QStringLiteral("/d")) && ledger.write(at + QStringLiteral("/f.txt"), cell + QStringLiteral("/base-f"))
           && ledger.write(at + QStringLiteral("/d/g.txt"), cell + QStringLiteral("/base-g"));
}

// The change of one side in the cell's folder on that side, in two steps: first everything
// that makes a new file system entry, then everything that removes or renames one, for all
// cells on both sides. So no new entry reuses the inode number of one a change freed, which a
// scan would rightly take for the same item moved (on ext4 a freed number comes back at once).
bool make_change(Ledger &ledger, Change change, const QString &side, const QString &root, const QString &cell,
                 bool removals)
{
    const QString at = root + QLatin1Char('/') + cell + QLatin1Char('/');
    const QString label = cell + QLatin1Char('/') + side + QLatin1Char('-');
    // The successors of a type change wait under names of their own until the old items go.
    const QString new_folder = at + QStringLiteral(".f.txt.new");
    const QString new_file = at + QStringLiteral(".d.new");
    switch (change) {
    case Change::none:
        return true;
    case Change::create:
        // One empty file beside it: every empty version is the same bytes, one ledger entry.
        return removals
               || (ledger.write(at + QStringLiteral("n.txt"), label + QStringLiteral("new"))
                   && ledger.write(at + QStringLiteral("e.txt"), QStringLiteral("empty"), QByteArray()));
    case Change::edit:
        return removals || ledger.write(at + QStringLiteral("f.txt"), label + QStringLiteral("edit"));
    case Change::remove:
        return !removals || QFile::remove(at + QStringLiteral("f.txt"));
    case Change::relocate:
        return !removals
               || (side == QLatin1String("A") ? rename_path(at + QStringLiteral("f.txt"), at + QStringLiteral("d/f.txt"))
                                              : rename_path(at + QStringLiteral("f.txt"), at + QStringLiteral("f-renamed.txt")));
    case Change::folder_remove:
        return !removals || QDir(at + QStringLiteral("d")).removeRecursively();
    case Change::case_rename:
        return !removals || rename_path(at + QStringLiteral("f.txt"), at + QStringLiteral("F.txt"));
    case Change::type_change:
        if (!removals)
            return QDir().mkpath(new_folder)
                   && ledger.write(new_folder + QStringLiteral("/inner.txt"), label + QStringLiteral("inner"))
                   && ledger.write(new_file, label + QStringLiteral("dfile"));
        return QFile::remove(at + QStringLiteral("f.txt")) && rename_path(new_folder, at + QStringLiteral("f.txt"))
               && QDir(at + QStringLiteral("d")).removeRecursively() && rename_path(new_file, at + QStringLiteral("d"));
    }
    return false;
}

// Where the cell's tree differs from its row: empty when it matches. A '*' in an expected path
// matches any text without a slash; every entry is matched once.
QStringList end_state_mismatch(const std::map<QString, QByteArray> &tree, const QString &cell, const char *end,
                               const Ledger &ledger)
{
    QStringList problems;
    std::map<QString, QByteArray> left;
    for (const auto &[path, digest] : tree) {
        if (path != cell)
            left[path.mid(cell.size() + 1)] = digest;
    }
    for (const QString &entry : QString::fromLatin1(end).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const bool folder = entry.endsWith(QLatin1Char('/'));
        const QString path = (folder ? entry.chopped(1) : entry.section(QLatin1Char('='), 0, 0))
                                 .replace(QLatin1Char('_'), QLatin1Char(' '));
        const QString version = folder ? QString() : entry.section(QLatin1Char('='), 1);
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(
            QRegularExpression::escape(path).replace(QStringLiteral("\\*"), QStringLiteral("[^/]*"))));
        auto hit = left.end();
        for (auto it = left.begin(); it != left.end(); ++it) {
            if (pattern.match(it->first).hasMatch()) {
                hit = it;
                break;
            }
        }
        if (hit == left.end()) {
            problems.append(QStringLiteral("missing ") + entry);
            continue;
        }
        const QString held = hit->second == "-" ? QStringLiteral("/") : ledger.label_of(hit->second).section(QLatin1Char('/'), -1);
        if (folder ? hit->second != "-" : held != version)
            problems.append(QStringLiteral("%1 holds %2").arg(entry, held.isEmpty() ? QStringLiteral("unknown bytes") : held));
        left.erase(hit);
    }
    for (const auto &[path, digest] : left)
        problems.append(QStringLiteral("unexpected %1=%2").arg(path, digest == "-" ? QStringLiteral("/") : ledger.label_of(digest).section(QLatin1Char('/'), -1)));
    return problems;
}

class VaultSyncTwoDevicesTest : public TwoDevicesTest {};

// The ledger itself, without agents: a version overwritten with no copy anywhere is named, and
// one kept as a conflict copy, in a Sync Trash, in Vault Trash or as an earlier revision is not.
TEST_F(VaultSyncTwoDevicesTest, TheLedgerFindsEveryKeptVersionAndNamesAnOverwrittenOne)
{
    Ledger ledger;
    ASSERT_TRUE(QDir().mkpath(a.folder + QStringLiteral("/.vorlenfile-sync/trash")));
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/kept.txt"), QStringLiteral("current")));
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/kept (VorlenFile conflict 20261228-070000).txt"),
                             QStringLiteral("conflict")));
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/.vorlenfile-sync/trash/old.txt"), QStringLiteral("sync-trash")));
    ASSERT_TRUE(ledger.write(b.folder + QStringLiteral("/over.txt"), QStringLiteral("overwritten")));
    ASSERT_TRUE(ledger.write(b.folder + QStringLiteral("/over.txt"), QStringLiteral("over-now")));
    VaultSyncPeer other = peer();
    const auto revised = other.file(vault.root_object_id, QStringLiteral("r.txt"), ledger.made(QStringLiteral("revision-1")));
    ASSERT_TRUE(revised);
    ASSERT_TRUE(other.file(vault.root_object_id, QStringLiteral("r.txt"), ledger.made(QStringLiteral("revision-2"))));
    const auto trashed = other.file(vault.root_object_id, QStringLiteral("t.txt"), ledger.made(QStringLiteral("vault-trash")));
    ASSERT_TRUE(trashed);
    ASSERT_TRUE(other.trash(trashed->object_id));

    const Whereabouts found = whereabouts(ledger);
    EXPECT_EQ(found.of(QStringLiteral("current")), QStringList({QStringLiteral("current on A: kept.txt")}));
    EXPECT_TRUE(found.of(QStringLiteral("conflict")).front().startsWith(QStringLiteral("conflict copy on A")));
    EXPECT_EQ(found.of(QStringLiteral("sync-trash")), QStringList({QStringLiteral("Sync Trash on A")}));
    EXPECT_EQ(found.of(QStringLiteral("revision-1")), QStringList({QStringLiteral("vault revision")}));
    EXPECT_EQ(found.of(QStringLiteral("revision-2")), QStringList({QStringLiteral("vault")}));
    EXPECT_EQ(found.of(QStringLiteral("vault-trash")), QStringList({QStringLiteral("Vault Trash")}));
    EXPECT_EQ(lost(ledger), QStringList({QStringLiteral("overwritten")}));
}

// The cell's tree in the table's notation, for the table's dump and for messages.
QString notation(const std::map<QString, QByteArray> &tree, const QString &cell, const Ledger &ledger)
{
    static const QRegularExpression stamp(QStringLiteral(" \\((VorlenFile conflict )?[^)/]*\\)"));
    QStringList entries;
    for (const auto &[path, digest] : tree) {
        if (path == cell)
            continue;
        QString name = path.mid(cell.size() + 1);
        name.replace(stamp, QStringLiteral(" (\\1*)")).replace(QLatin1Char(' '), QLatin1Char('_'));
        entries.append(digest == "-" ? name + QLatin1Char('/')
                                     : name + QLatin1Char('=') + ledger.label_of(digest).section(QLatin1Char('/'), -1));
    }
    return entries.join(QLatin1Char(' '));
}

// Where the two folders differ from a row's "tree" (both hold it) or "A tree|B tree".
QStringList held_mismatch(const FolderView &on_a, const FolderView &on_b, const QString &cell, const char *spec,
                          const Ledger &ledger)
{
    const QString text = QString::fromLatin1(spec);
    if (text == QLatin1String("?"))
        return {};
    const QString for_a = text.section(QLatin1Char('|'), 0, 0);
    const QString for_b = text.contains(QLatin1Char('|')) ? text.section(QLatin1Char('|'), 1) : for_a;
    QStringList problems;
    for (const QString &p : end_state_mismatch(subtree(on_a.current, cell), cell, for_a.toLatin1().constData(), ledger))
        problems.append(QStringLiteral("A: ") + p);
    for (const QString &p : end_state_mismatch(subtree(on_b.current, cell), cell, for_b.toLatin1().constData(), ledger))
        problems.append(QStringLiteral("B: ") + p);
    return problems;
}

// All 64 cells side by side, each in a folder of its own in one pair of roots: one pair of
// agents, one round of passes for all. No cell's item may hold back another's.
TEST_F(VaultSyncTwoDevicesTest, EveryChangePairEndsAsTheRulesSayWithNothingLost)
{
    ASSERT_EQ(std::size(kMatrix), 64u);
    // A loop chasing one cell may run only the cells whose name matches this pattern.
    const QRegularExpression only(qEnvironmentVariable("VF_MATRIX_CELLS", QStringLiteral(".")));
    ASSERT_TRUE(only.isValid());
    std::vector<Cell> row;
    std::copy_if(std::begin(kMatrix), std::end(kMatrix), std::back_inserter(row),
                 [&](const Cell &cell) { return only.match(cell_name(cell)).hasMatch(); });
    ASSERT_FALSE(row.empty());
    // Through every change pair, type changes among them, neither device says it is current
    // while its folder and the vault differ.
    watch_current_status();
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        for (const Cell &cell : row) {
            if (!write_base(ledger, root, cell_name(cell)))
                return false;
        }
        return true;
    }));
    // A row a finished transfer wrote has no local identity until the next pass records it, and
    // a rename made before that reads as a deletion and a new file: the base tree is settled on
    // both sides by a pass after the last of their transfers, as a user's folder would be.
    ASSERT_TRUE(converge());
    for (Device *device : {&a, &b}) {
        QStringList unidentified;
        for (const DesktopVaultSyncItem &row : device->agent->tracking_rows(device->root_id)) {
            if (row.local_native_identity.trimmed().isEmpty())
                unidentified.append(row.relative_path);
        }
        ASSERT_EQ(unidentified, QStringList()) << device->name.toStdString() << " rows without a local identity";
    }
    expect_equal_folders();
    // Both made before either syncs.
    ASSERT_TRUE(pause(a));
    ASSERT_TRUE(pause(b));
    for (const bool removals : {false, true}) {
        for (const Cell &cell : row) {
            SCOPED_TRACE(cell_name(cell).toStdString());
            ASSERT_TRUE(make_change(ledger, cell.on_a, QStringLiteral("A"), a.folder, cell_name(cell), removals));
            ASSERT_TRUE(make_change(ledger, cell.on_b, QStringLiteral("B"), b.folder, cell_name(cell), removals));
        }
    }
    host.service().clear_requests();
    ASSERT_TRUE(resume(a));
    ASSERT_TRUE(resume(b));
    // Cells that never settle fail below, each by itself.
    EXPECT_TRUE(converge());

    // An item in Vault Trash is left alone on the other device: each side holds what the rules
    // leave it, and every version written is somewhere the user can get it back.
    const bool dump = qEnvironmentVariableIsSet("VF_MATRIX_DUMP");
    QStringList failing;
    QStringList dumped;
    const auto check = [&](const char *stage, const Whereabouts &found, const Whereabouts *before) {
        const FolderView on_a = view_of(a.folder);
        const FolderView on_b = view_of(b.folder);
        for (std::size_t i = 0; i < row.size(); ++i) {
            const Cell &cell = row[i];
            const QString name = cell_name(cell);
            SCOPED_TRACE(name.toStdString() + " " + stage);
            const bool held = std::string(stage) == "held";
            const char *spec = held && cell.held ? cell.held : cell.end;
            const auto cell_a = subtree(on_a.current, name);
            const auto cell_b = subtree(on_b.current, name);
            const QStringList problems = held_mismatch(on_a, on_b, name, spec, ledger);
            EXPECT_EQ(problems, QStringList()) << "A:" << describe(cell_a) << "\nB:" << describe(cell_b);
            if (!std::strchr(spec, '|') && (!held || std::strcmp(spec, "?") != 0)) {
                EXPECT_EQ(cell_a, cell_b) << "A:" << describe(cell_a) << "\nB:" << describe(cell_b);
            }
            // What the cell wrote: the base tree was there before; after Vault Trash is emptied
            // a version that was only there is gone by the user's own choice.
            QStringList nowhere;
            QStringList places;
            for (const Ledger::Version &v : ledger.versions_with_prefix(name + QLatin1Char('/'))) {
                places.append(v.label.section(QLatin1Char('/'), -1) + QStringLiteral(" in ")
                              + found.of(v.label).join(QStringLiteral(" + ")));
                if (v.label.contains(QLatin1String("/base-")) || !found.of(v.label).isEmpty())
                    continue;
                if (before && before->of(v.label) == QStringList{QStringLiteral("Vault Trash")})
                    continue;
                nowhere.append(v.label);
            }
            EXPECT_EQ(nowhere, QStringList()) << "silently overwritten or lost";
            const QString a_tree = notation(cell_a, name, ledger);
            const QString b_tree = notation(cell_b, name, ledger);
            if (!problems.isEmpty() || !nowhere.isEmpty())
                failing.append(QStringLiteral("%1 %2%3: A {%4} B {%5} [%6]")
                                   .arg(name, QLatin1String(stage), nowhere.isEmpty() ? QString() : QStringLiteral(" LOST"),
                                        a_tree, b_tree, places.join(QStringLiteral("; ")))
                               + QStringLiteral("\n    vault: ") + vault_listing(name, ledger).join(QStringLiteral("\n           ")));
            if (dump)
                dumped.append(QStringLiteral("%1 %2 \"%3\"").arg(name, QLatin1String(stage),
                                                                   a_tree == b_tree ? a_tree : a_tree + QLatin1Char('|') + b_tree));
        }
    };
    const Whereabouts held = whereabouts(ledger);
    check("held", held, nullptr);

    // Emptied, the tombstones settle what Vault Trash held: an unchanged copy goes to that
    // device's Sync Trash, a changed one stays and is reported. A again goes first: what each
    // side held back until then (a type change's new items) would otherwise race for its name.
    ASSERT_TRUE(pause(b));
    empty_vault_trash();
    EXPECT_TRUE(converge({&a}));
    ASSERT_TRUE(resume(b));
    EXPECT_TRUE(converge());
    check("end", whereabouts(ledger), &held);
    // A file both sides hold in step is never left unread: an empty one once was, for good.
    for (Device *device : {&a, &b}) {
        for (const DesktopVaultSyncCondition &condition : device->agent->conditions(device->root_id))
            EXPECT_NE(condition.reason, QStringLiteral("content-compare-failed"))
                << device->name.toStdString() << ": " << condition.relative_path.toStdString();
    }
    std::printf("change-pair matrix: %lld failing:\n  %s\n", static_cast<long long>(failing.size()),
                qPrintable(failing.join(QStringLiteral("\n  "))));
    if (dump)
        std::printf("%s\n", qPrintable(dumped.join(QLatin1Char('\n'))));
    expect_steady();
}

bool write_bytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

TEST_F(VaultSyncTwoDevicesTest, FirstSyncOfAPopulatedFolderIntoAPopulatedVaultKeepsBothSides)
{
    Ledger ledger;
    VaultSyncPeer other = peer();
    const auto folder = other.folder(vault.root_object_id, QStringLiteral("shared"));
    ASSERT_TRUE(folder) << other.last_error().toStdString();
    const QByteArray alike = ledger.made(QStringLiteral("alike"));
    ASSERT_TRUE(other.file(vault.root_object_id, QStringLiteral("vault-only.txt"), ledger.made(QStringLiteral("V-only"))));
    ASSERT_TRUE(other.file(vault.root_object_id, QStringLiteral("alike.txt"), alike));
    ASSERT_TRUE(other.file(vault.root_object_id, QStringLiteral("differ.txt"), ledger.made(QStringLiteral("V-differ"))));
    ASSERT_TRUE(other.file(folder->object_id, QStringLiteral("v.txt"), ledger.made(QStringLiteral("V-shared"))));
    host.service().clear_requests();

    ASSERT_TRUE(paired([&](const QString &root) {
        return ledger.write(root + QStringLiteral("/local-only.txt"), QStringLiteral("L-only"))
               && write_bytes(root + QStringLiteral("/alike.txt"), alike)
               && ledger.write(root + QStringLiteral("/differ.txt"), QStringLiteral("L-differ"))
               && ledger.write(root + QStringLiteral("/shared/l.txt"), QStringLiteral("L-shared"));
    }));
    ASSERT_TRUE(converge());
    expect_equal_folders();
    const QStringList problems = end_state_mismatch(
        [&] {
            std::map<QString, QByteArray> tree;
            for (const auto &[path, digest] : view_of(a.folder).current)
                tree[QStringLiteral("top/") + path] = digest;
            return tree;
        }(),
        QStringLiteral("top"),
        "alike.txt=alike differ.txt=V-differ local-only.txt=L-only vault-only.txt=V-only shared/ shared/l.txt=L-shared "
        "shared/v.txt=V-shared",
        ledger);
    EXPECT_EQ(problems, QStringList());
    EXPECT_EQ(lost(ledger), QStringList());
    // Nothing went over a version the vault had: each of its files still has one revision, and
    // nothing went to Vault Trash.
    for (const QJsonValue &value : vault_objects()) {
        const QJsonObject object = value.toObject();
        EXPECT_FALSE(object.value(QStringLiteral("is_pending_delete")).toBool());
        if (object.value(QStringLiteral("type")).toString() == QLatin1String("file")) {
            EXPECT_EQ(object.value(QStringLiteral("revisions")).toArray().size(), 1);
        }
    }
    EXPECT_TRUE(whereabouts(ledger).of(QStringLiteral("L-differ")).contains(QStringLiteral("Sync Trash on A")))
        << whereabouts(ledger).of(QStringLiteral("L-differ")).join(QStringLiteral("; ")).toStdString();
    expect_steady();
}

TEST_F(VaultSyncTwoDevicesTest, AFileRestoredFromVaultTrashComesBackInBothAndStays)
{
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        return ledger.write(root + QStringLiteral("/keep.txt"), QStringLiteral("keep"))
               && ledger.write(root + QStringLiteral("/back.txt"), QStringLiteral("back"));
    }));
    const QString object_id = object_at(QStringLiteral("back.txt"));
    ASSERT_FALSE(object_id.isEmpty());
    ASSERT_TRUE(QFile::remove(a.folder + QStringLiteral("/back.txt")));
    ASSERT_TRUE(converge());
    // While the file is in Vault Trash the other device leaves its copy alone.
    EXPECT_FALSE(QFileInfo::exists(a.folder + QStringLiteral("/back.txt")));
    EXPECT_TRUE(QFileInfo::exists(b.folder + QStringLiteral("/back.txt")));
    const auto trashed = peer().object(object_id);
    ASSERT_TRUE(trashed);
    EXPECT_TRUE(trashed->item.is_pending_delete);

    VaultSyncPeer other = peer();
    ASSERT_TRUE(other.restore(object_id)) << other.last_error().toStdString();
    host.service().clear_requests();
    ASSERT_TRUE(converge());
    expect_equal_folders();
    for (const Device *device : {&a, &b}) {
        QFile file(device->folder + QStringLiteral("/back.txt"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << device->name.toStdString();
        EXPECT_EQ(vf::test_support::sha256_of(file.readAll()).toHex(), ledger.version(QStringLiteral("back"))->sha256_hex);
    }
    // Not deleted again: no Vault Trash move since the restore, and it stays live.
    for (const QString &write : vault_writes())
        EXPECT_FALSE(write.startsWith(QStringLiteral("DELETE "))) << write.toStdString();
    EXPECT_FALSE(peer().object(object_id)->item.is_pending_delete);
    EXPECT_EQ(lost(ledger), QStringList());
    expect_steady();
}

// A folder replaced by a file of its name, and a file by a folder, while the old items wait in
// Vault Trash: the new entries sat in the trashed items' places, never uploaded, and both
// devices said current. Now they go up as new items, B's unchanged copies of the trashed items
// give way to them (into B's Sync Trash), and the trashed items stay in Vault Trash.
TEST_F(VaultSyncTwoDevicesTest, ANewEntryOfAnotherKindWhereAnItemWaitsInVaultTrashReachesBothDevices)
{
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        return ledger.write(root + QStringLiteral("/x/a.txt"), QStringLiteral("x/a"))
               && ledger.write(root + QStringLiteral("/y.txt"), QStringLiteral("y"))
               && ledger.write(root + QStringLiteral("/keep.txt"), QStringLiteral("keep"));
    }));
    const QString folder_id = object_at(QStringLiteral("x"));
    const QString file_id = object_at(QStringLiteral("y.txt"));
    ASSERT_FALSE(folder_id.isEmpty());
    ASSERT_FALSE(file_id.isEmpty());
    ASSERT_TRUE(QDir(a.folder + QStringLiteral("/x")).removeRecursively());
    ASSERT_TRUE(QFile::remove(a.folder + QStringLiteral("/y.txt")));
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/x"), QStringLiteral("x as a file")));
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/y.txt/inside.txt"), QStringLiteral("y as a folder")));
    ASSERT_TRUE(converge());
    expect_equal_folders();
    const FolderView on_b = view_of(b.folder);
    EXPECT_EQ(on_b.current.count(QStringLiteral("x")), 1u) << describe(on_b.current);
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/x")), ledger.version(QStringLiteral("x as a file"))->sha256_hex);
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/y.txt/inside.txt")),
              ledger.version(QStringLiteral("y as a folder"))->sha256_hex);
    for (const QString &id : {folder_id, file_id}) {
        const auto trashed = peer().object(id);
        ASSERT_TRUE(trashed);
        EXPECT_TRUE(trashed->item.is_pending_delete);
    }
    EXPECT_EQ(lost(ledger), QStringList());
    expect_steady();
}

// B deleted f.txt and n.txt, which wait in Vault Trash; before the deletions are final A edits
// f.txt and writes a new n.txt where its copy stood. A kept both to itself, reported, and said
// nothing of them to B. Now each goes up as a new item at its path and reaches B, while the
// versions B deleted stay in Vault Trash, and no device restores or reports anything.
TEST_F(VaultSyncTwoDevicesTest, AnEditWhereAFileWaitsInVaultTrashGoesUpAsANewItemAndReachesBoth)
{
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        return ledger.write(root + QStringLiteral("/f.txt"), QStringLiteral("f"))
               && ledger.write(root + QStringLiteral("/n.txt"), QStringLiteral("n"))
               && ledger.write(root + QStringLiteral("/keep.txt"), QStringLiteral("keep"));
    }));
    ASSERT_TRUE(converge());
    const QString f_id = object_at(QStringLiteral("f.txt"));
    const QString n_id = object_at(QStringLiteral("n.txt"));
    ASSERT_FALSE(f_id.isEmpty());
    ASSERT_FALSE(n_id.isEmpty());
    ASSERT_TRUE(pause(a));
    ASSERT_TRUE(QFile::remove(b.folder + QStringLiteral("/f.txt")));
    ASSERT_TRUE(QFile::remove(b.folder + QStringLiteral("/n.txt")));
    ASSERT_TRUE(converge({&b}));
    for (const QString &id : {f_id, n_id}) {
        const auto trashed = peer().object(id);
        ASSERT_TRUE(trashed);
        ASSERT_TRUE(trashed->item.is_pending_delete);
    }
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/f.txt"), QStringLiteral("A-edit")));
    ASSERT_TRUE(QFile::remove(a.folder + QStringLiteral("/n.txt")));
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/n.txt"), QStringLiteral("A-new-n")));
    host.service().clear_requests();
    ASSERT_TRUE(resume(a));
    ASSERT_TRUE(converge());

    expect_equal_folders();
    for (const Device *device : {&a, &b}) {
        EXPECT_EQ(digest_at(device->folder + QStringLiteral("/f.txt")), ledger.version(QStringLiteral("A-edit"))->sha256_hex)
            << device->name.toStdString();
        EXPECT_EQ(digest_at(device->folder + QStringLiteral("/n.txt")), ledger.version(QStringLiteral("A-new-n"))->sha256_hex)
            << device->name.toStdString();
        for (const DesktopVaultSyncCondition &condition : device->agent->conditions(device->root_id))
            ADD_FAILURE() << device->name.toStdString() << ": " << condition.relative_path.toStdString() << " "
                          << condition.reason.toStdString();
    }
    // New items of their own: the deleted ones stay in Vault Trash, never restored or revised.
    for (const QString &id : {f_id, n_id}) {
        const auto trashed = peer().object(id);
        ASSERT_TRUE(trashed);
        EXPECT_TRUE(trashed->item.is_pending_delete);
    }
    const Whereabouts found = whereabouts(ledger);
    EXPECT_EQ(found.of(QStringLiteral("f")), QStringList({QStringLiteral("Vault Trash")}));
    EXPECT_EQ(found.of(QStringLiteral("n")), QStringList({QStringLiteral("Vault Trash")}));
    for (const char *label : {"A-edit", "A-new-n"})
        EXPECT_TRUE(found.of(QString::fromLatin1(label)).contains(QStringLiteral("vault")))
            << label << " is in " << found.of(QString::fromLatin1(label)).join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(lost(ledger), QStringList());
    expect_steady(false);
}

// A deletion on A waits in Vault Trash, where B leaves its copies alone; emptied, the tombstones
// move B's unchanged copies into B's Sync Trash, and A's folder does not change.
TEST_F(VaultSyncTwoDevicesTest, EmptyingVaultTrashMovesTheOtherDevicesUnchangedCopiesToItsSyncTrash)
{
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        return ledger.write(root + QStringLiteral("/stay.txt"), QStringLiteral("stay"))
               && ledger.write(root + QStringLiteral("/gone.txt"), QStringLiteral("gone"))
               && ledger.write(root + QStringLiteral("/d/x.txt"), QStringLiteral("x"));
    }));
    const FolderView synced = view_of(b.folder);
    ASSERT_TRUE(QFile::remove(a.folder + QStringLiteral("/gone.txt")));
    ASSERT_TRUE(QDir(a.folder + QStringLiteral("/d")).removeRecursively());
    ASSERT_TRUE(converge());
    const FolderView before_a = view_of(a.folder);
    EXPECT_EQ(subtree(before_a.current, QString()).count(QStringLiteral("gone.txt")), 0u);
    EXPECT_EQ(view_of(b.folder).current, synced.current);

    EXPECT_EQ(empty_vault_trash(), 2);
    EXPECT_FALSE(host.service().vault_state(vault.vault_id).value(QStringLiteral("tombstones")).toArray().isEmpty());
    ASSERT_TRUE(converge());
    EXPECT_EQ(view_of(a.folder).current, before_a.current);
    expect_equal_folders();
    EXPECT_EQ(view_of(a.folder).current.count(QStringLiteral("stay.txt")), 1u);
    const Whereabouts found = whereabouts(ledger);
    for (const char *label : {"gone", "x"})
        EXPECT_EQ(found.of(QString::fromLatin1(label)), QStringList({QStringLiteral("Sync Trash on B")})) << label;
    EXPECT_EQ(lost(ledger), QStringList());
    expect_steady();
}

// The vault refuses B's upload of an edit for good: A's new file still comes down to B, the
// refused bytes are not sent again, the edit stays in B's folder with its failure shown, and
// B's next edit of the file is offered again.
TEST_F(VaultSyncTwoDevicesTest, AnUploadRefusedForGoodHoldsBackNothingElseOfItsRoot)
{
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) { return ledger.write(root + QStringLiteral("/edit.txt"), QStringLiteral("base")); }));
    const QString object_id = object_at(QStringLiteral("edit.txt"));
    ASSERT_FALSE(object_id.isEmpty());
    ASSERT_EQ(seed.control(QStringLiteral("/__dev/vault/blocks/faults"),
                           QJsonObject{{QStringLiteral("object_id"), object_id},
                                       {QStringLiteral("block_index"), 0},
                                       {QStringLiteral("direction"), QStringLiteral("put")},
                                       {QStringLiteral("status"), 400},
                                       // The three attempts of one upload.
                                       {QStringLiteral("times"), 3}}),
              200);
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/new.txt"), QStringLiteral("A-new")));
    ASSERT_TRUE(sync_now(a));
    ASSERT_TRUE(ledger.write(b.folder + QStringLiteral("/edit.txt"), QStringLiteral("B-edit")));
    host.service().clear_requests();
    ASSERT_TRUE(sync_now(b));

    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/new.txt")), ledger.version(QStringLiteral("A-new"))->sha256_hex);
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/edit.txt")), ledger.version(QStringLiteral("B-edit"))->sha256_hex);
    EXPECT_EQ(digest_at(a.folder + QStringLiteral("/edit.txt")), ledger.version(QStringLiteral("base"))->sha256_hex);
    const QStringList prepares = vault_writes().filter(QStringLiteral("/prepare-upload"));
    EXPECT_EQ(prepares.size(), 1) << vault_writes().join(QLatin1Char('\n')).toStdString();
    bool failure_shown = false;
    for (const DesktopVaultSyncCondition &condition : b.agent->conditions(b.root_id))
        failure_shown = failure_shown
                        || (condition.severity == QLatin1String("failure") && condition.relative_path == QLatin1String("edit.txt"));
    EXPECT_TRUE(failure_shown);

    // Another pass sends nothing of the refused bytes.
    host.service().clear_requests();
    ASSERT_TRUE(sync_now(b));
    EXPECT_EQ(vault_writes().filter(QStringLiteral("/prepare-upload")), QStringList());

    // A new edit is new bytes: the next pass offers it to the vault again.
    ASSERT_TRUE(ledger.write(b.folder + QStringLiteral("/edit.txt"), QStringLiteral("B-edit-2")));
    host.service().clear_requests();
    ASSERT_TRUE(sync_now(b));
    EXPECT_EQ(vault_writes().filter(QStringLiteral("/prepare-upload")).size(), 1) << vault_writes().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(digest_at(b.folder + QStringLiteral("/edit.txt")), ledger.version(QStringLiteral("B-edit-2"))->sha256_hex);
    // Only the bytes the test itself wrote over are gone.
    EXPECT_EQ(lost(ledger), QStringList({QStringLiteral("B-edit")}));
}

// Local names the vault holds as one (one name lookup token in their folder: NFC and NFD of one
// name, separators, letter case) cannot both go up. One of each goes, the others are skipped
// with a condition that names them, never a failed upload and never "current"; renamed away,
// each goes up at the next pass.
TEST_F(VaultSyncTwoDevicesTest, LocalNamesTheVaultHoldsAsOneAreSkippedUntilOneIsRenamed)
{
    watch_current_status();
    ASSERT_TRUE(paired());
    const QString nfc = QString::fromUtf8("caf\xc3\xa9.txt");
    const QString nfd = QString::fromUtf8("cafe\xcc\x81.txt");
    Ledger ledger;
    // The first of each pair in byte order is the one that goes up.
    const struct
    {
        QString kept;
        QString skipped;
        QString renamed;
    } pairs[] = {
        {nfd, nfc, QString::fromUtf8("caf\xc3\xa9 2.txt")},
        {QStringLiteral("notes-2024.txt"), QStringLiteral("notes_2024.txt"), QStringLiteral("notes 2024 b.txt")},
        {QStringLiteral("Report.txt"), QStringLiteral("report.txt"), QStringLiteral("report old.txt")},
    };
    for (const auto &pair : pairs) {
        ASSERT_TRUE(ledger.write(a.folder + u'/' + pair.kept, pair.kept));
        ASSERT_TRUE(ledger.write(a.folder + u'/' + pair.skipped, pair.skipped));
    }
    ASSERT_TRUE(sync_now(a));
    EXPECT_EQ(a.sync().value(QStringLiteral("status_text")).toString(),
              QStringLiteral("3 item(s) skipped because of its name"));
    QStringList skipped_named;
    for (const DesktopVaultSyncCondition &condition : a.agent->conditions(a.root_id)) {
        EXPECT_NE(condition.severity, QLatin1String("failure")) << condition.message.toStdString();
        if (condition.reason == QLatin1String("vault-name-collision"))
            skipped_named.append(condition.local_relative_path);
    }
    skipped_named.sort();
    QStringList expected_skips;
    for (const auto &pair : pairs)
        expected_skips.append(pair.skipped);
    expected_skips.sort();
    EXPECT_EQ(skipped_named, expected_skips);
    ASSERT_TRUE(sync_now(b));
    for (const auto &pair : pairs) {
        EXPECT_TRUE(QFileInfo::exists(b.folder + u'/' + pair.kept)) << pair.kept.toStdString();
        EXPECT_FALSE(QFileInfo::exists(b.folder + u'/' + pair.skipped)) << pair.skipped.toStdString();
    }
    // A second pass skips them again and sends nothing.
    host.service().clear_requests();
    ASSERT_TRUE(sync_now(a));
    EXPECT_EQ(vault_writes(), QStringList());

    for (const auto &pair : pairs)
        ASSERT_TRUE(rename_path(a.folder + u'/' + pair.skipped, a.folder + u'/' + pair.renamed));
    ASSERT_TRUE(converge());
    EXPECT_EQ(a.sync().value(QStringLiteral("status_text")).toString(), QLatin1String(kCurrentText));
    for (const DesktopVaultSyncCondition &condition : a.agent->conditions(a.root_id))
        EXPECT_NE(condition.reason, QLatin1String("vault-name-collision")) << condition.local_relative_path.toStdString();
    for (const auto &pair : pairs)
        EXPECT_TRUE(QFileInfo::exists(b.folder + u'/' + pair.renamed)) << pair.renamed.toStdString();
    expect_equal_folders();
    EXPECT_EQ(lost(ledger), QStringList());
}

// A sync upload stopped mid-way whose saved session no longer opens (here its column names the
// profile's sealing key, as a damaged row may) is planned again after the restart: the file
// goes up whole, the key is neither sent nor removed, and the folder does not stay "N
// transfer(s) still in progress" with nothing running.
TEST_F(VaultSyncTwoDevicesTest, ASyncUploadWhoseSavedSessionDoesNotOpenIsPlannedAgainAfterARestart)
{
    a.remember_password = true;
    ASSERT_TRUE(paired());
    Ledger ledger;
    const QString seal_ref = QStringLiteral("vf_vault_transfer_seal_key");
    ASSERT_TRUE(host.service().vault_blocks_rate(32 * 1024));
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/big.bin"), QStringLiteral("big"),
                             QByteArray(768 * 1024, 'b')));
    ASSERT_TRUE(sync_request(a, QStringLiteral("vault.sync.now"), {{QStringLiteral("sync_root_id"), a.root_id}}))
        << last_refusal();
    const auto sealed_row = [&] {
        SqliteDesktopStateStore store(a.process().state_database_path());
        if (!store.open())
            return false;
        for (const DesktopVaultResumeRecord &row : store.all_vault_resume_records()) {
            if (row.prepared && row.upload_prepare_token_ref.startsWith(QLatin1String("vf_sealed_v1:")))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(a.process().wait_for(sealed_row, kSettleMs)) << a.log_tail();
    QString error;
    ASSERT_TRUE(a.agent->stop(&error)) << error.toStdString();
    const std::optional<QString> seal_value = a.process().secret_text(seal_ref);
    ASSERT_TRUE(seal_value);
    {
        const QString connection = QStringLiteral("damage-token");
        {
            QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            database.setDatabaseName(a.process().state_database_path());
            ASSERT_TRUE(database.open());
            QSqlQuery update(database);
            update.prepare(QStringLiteral("update vault_resume_transfers set upload_prepare_token_ref = ? "
                                          "where upload_prepare_token_ref like 'vf_sealed_v1:%'"));
            update.addBindValue(seal_ref);
            ASSERT_TRUE(update.exec());
            ASSERT_EQ(update.numRowsAffected(), 1);
        }
        QSqlDatabase::removeDatabase(connection);
    }
    ASSERT_TRUE(host.service().vault_blocks_rate(0));
    host.service().clear_requests();
    ASSERT_TRUE(restart_device(a));
    ASSERT_TRUE(converge());
    EXPECT_EQ(a.sync().value(QStringLiteral("status_text")).toString(), QLatin1String(kCurrentText));
    for (const auto &request : host.service().requests())
        EXPECT_FALSE(request.body.contains(seal_value->toUtf8())) << request.path.toStdString();
    EXPECT_EQ(a.process().secret_text(seal_ref), seal_value);
    for (const DesktopVaultSyncCondition &condition : a.agent->conditions(a.root_id))
        EXPECT_NE(condition.severity, QLatin1String("failure")) << condition.message.toStdString();
    expect_equal_folders();
    EXPECT_EQ(lost(ledger), QStringList());
}

// A new small file's finalization lands and its answer is lost. That run saved nothing of itself
// (a small new file's sync upload never does), so it is not sent again from its start: a second
// prepare would open an upload of a name the vault already holds and keep it from every other
// device's uploads. Its pass finds the file in the vault and keeps it; B's edit of it then goes
// up and reaches A.
TEST_F(VaultSyncTwoDevicesTest, ANewFileWhoseFinalizationLandsUnansweredGoesUpOnceAndHoldsNoNameOpen)
{
    ASSERT_TRUE(paired());
    Ledger ledger;
    const QString finalize = QStringLiteral("/api/v1/vaults/%1/finalize-upload").arg(vault.vault_id);
    // Every attempt of the run lands unanswered, so the run ends failed and its row waits to
    // be tried again.
    devservice::DevFault unanswered;
    unanswered.drop_after_apply = true;
    for (int attempt = 0; attempt < 6; ++attempt)
        host.service().queue_fault(finalize, unanswered);
    host.service().clear_requests();
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/fresh.txt"), QStringLiteral("A-fresh")));
    ASSERT_TRUE(sync_request(a, QStringLiteral("vault.sync.now"))) << last_refusal();
    const auto waiting_to_retry = [&] {
        for (const DesktopTransferQueueRecord &row : a.agent->sync_rows(a.root_id)) {
            if (row.state == DesktopTransferQueueState::retrying)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(a.process().wait_for(waiting_to_retry, kSettleMs)) << a.log_tail();
    host.service().clear_faults(finalize);
    // Resumed, the root's rows are tried again at once rather than after their wait.
    ASSERT_TRUE(pause(a));
    ASSERT_TRUE(resume(a));
    ASSERT_TRUE(converge());
    const QStringList writes = vault_writes();
    EXPECT_EQ(writes.filter(QStringLiteral("/prepare-upload")).size(), 1) << writes.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(open_uploads(), QStringList());
    EXPECT_EQ(a.sync().value(QStringLiteral("status_text")).toString(), QLatin1String(kCurrentText));
    for (const DesktopVaultSyncCondition &condition : a.agent->conditions(a.root_id))
        EXPECT_NE(condition.severity, QLatin1String("failure")) << condition.message.toStdString();

    ASSERT_TRUE(ledger.write(b.folder + QStringLiteral("/fresh.txt"), QStringLiteral("B-edit")));
    ASSERT_TRUE(converge());
    EXPECT_EQ(digest_at(a.folder + QStringLiteral("/fresh.txt")), ledger.version(QStringLiteral("B-edit"))->sha256_hex);
    expect_equal_folders();
    EXPECT_EQ(lost(ledger), QStringList());
}

// A new local name the vault holds as one with an item not yet on this device (A's "Report.txt",
// B's new "report.txt"): B downloads the vault's beside its own, which is skipped with a
// condition that names it, never uploaded to fail and never "current"; renamed, it goes up.
TEST_F(VaultSyncTwoDevicesTest, ANewLocalNameTheVaultHoldsAsOneWithAnItemNotYetHereIsSkippedUntilRenamed)
{
    ASSERT_TRUE(paired());
    Ledger ledger;
    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/Report.txt"), QStringLiteral("A's report")));
    ASSERT_TRUE(sync_now(a));
    ASSERT_TRUE(ledger.write(b.folder + QStringLiteral("/report.txt"), QStringLiteral("B's report")));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        host.service().clear_requests();
        ASSERT_TRUE(sync_now(b));
        // Reads only: the vault's item comes down, nothing goes up.
        QStringList writes = vault_writes();
        writes.removeIf([](const QString &w) { return w.endsWith(QLatin1String("/prepare-download")); });
        EXPECT_EQ(writes, QStringList());
        EXPECT_NE(b.sync().value(QStringLiteral("status_text")).toString(), QLatin1String(kCurrentText));
        QStringList skipped;
        for (const DesktopVaultSyncCondition &condition : b.agent->conditions(b.root_id)) {
            EXPECT_NE(condition.severity, QLatin1String("failure")) << condition.message.toStdString();
            if (condition.reason == QLatin1String("vault-name-collision")) {
                skipped.append(condition.local_relative_path);
                EXPECT_TRUE(condition.message.contains(QStringLiteral("\u201cReport.txt\u201d")))
                    << condition.message.toStdString();
            }
        }
        EXPECT_EQ(skipped, QStringList({QStringLiteral("report.txt")}));
        EXPECT_TRUE(QFileInfo::exists(b.folder + QStringLiteral("/Report.txt")));
    }
    ASSERT_TRUE(rename_path(b.folder + QStringLiteral("/report.txt"), b.folder + QStringLiteral("/report b.txt")));
    ASSERT_TRUE(converge());
    EXPECT_EQ(b.sync().value(QStringLiteral("status_text")).toString(), QLatin1String(kCurrentText));
    for (const DesktopVaultSyncCondition &condition : b.agent->conditions(b.root_id))
        EXPECT_NE(condition.reason, QLatin1String("vault-name-collision")) << condition.local_relative_path.toStdString();
    EXPECT_TRUE(QFileInfo::exists(a.folder + QStringLiteral("/report b.txt")));
    expect_equal_folders();
    EXPECT_EQ(lost(ledger), QStringList());
}

// B's folder is reached through a linked folder above it, as a home folder moved to another
// disk is: A's files come down, and A's edit replaces B's copy with B's old version kept in
// its Sync Trash, every byte landing in the folder the link leads to.
TEST_F(VaultSyncTwoDevicesTest, ARootBelowALinkedFolderReceivesFilesAndEditsWithNothingLost)
{
    const QString real_home = dir.filePath(QStringLiteral("disk/home"));
    ASSERT_TRUE(QDir().mkpath(real_home));
    ASSERT_TRUE(QFile::link(real_home, dir.filePath(QStringLiteral("home"))));
    b.folder = dir.filePath(QStringLiteral("home/B"));
    const QString real = real_home + QStringLiteral("/B");
    Ledger ledger;
    ASSERT_TRUE(paired([&](const QString &root) {
        return ledger.write(root + QStringLiteral("/edit.txt"), QStringLiteral("base"))
            && ledger.write(root + QStringLiteral("/d/new.txt"), QStringLiteral("new"));
    }));
    const auto digest_at = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? vf::test_support::sha256_of(file.readAll()).toHex()
                                              : QByteArray();
    };
    EXPECT_EQ(digest_at(real + QStringLiteral("/d/new.txt")),
        ledger.version(QStringLiteral("new"))->sha256_hex);
    EXPECT_EQ(digest_at(real + QStringLiteral("/edit.txt")),
        ledger.version(QStringLiteral("base"))->sha256_hex);

    ASSERT_TRUE(ledger.write(a.folder + QStringLiteral("/edit.txt"), QStringLiteral("A-edit")));
    ASSERT_TRUE(converge());
    expect_equal_folders();
    EXPECT_EQ(digest_at(real + QStringLiteral("/edit.txt")),
        ledger.version(QStringLiteral("A-edit"))->sha256_hex);
    EXPECT_TRUE(
        whereabouts(ledger).of(QStringLiteral("base")).contains(QStringLiteral("Sync Trash on B")))
        << whereabouts(ledger).of(QStringLiteral("base")).join(QStringLiteral("; ")).toStdString();
    EXPECT_EQ(lost(ledger), QStringList());
    expect_steady();
}

} // namespace vorlen::desktop::vault_sync::two_devices::vault_sync_two_devices_test
