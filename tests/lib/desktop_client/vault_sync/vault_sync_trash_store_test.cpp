// The sync trash on real folders (tmpfs and the build tree's file system): statistics, pruning,
// restores that never replace, emptying, and links that are never followed out of the root.
#include "desktop_client/vault_sync/vault_sync_trash_store.h"
#include "desktop_client/vault_sync/vault_sync_trash_store_testing.h"

#include "vault_sync_filesystem_test_support.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

namespace vault_sync_trash_store_test {

using namespace vorlen::desktop::vault_sync;
using vault_sync_filesystem_test::scratch_name;
using vault_sync_filesystem_test::VaultSyncFolderTest;

// Relative to the sync root and ending in a slash, so a batch name can be appended directly.
const QString kTrash = QStringLiteral(".vorlenfile-sync/trash/");

TEST(VaultSyncTrashBatchTime, NamesAreReadAsUtcStamps)
{
    struct Case
    {
        const char *name;
        // Seconds since 1970 in UTC; 0 stands for a name that holds no valid stamp.
        qint64 created_at;
    };
    // Only the first fifteen characters carry the time, so "-2" or a UUID after them changes
    // nothing. The refused rows go beyond the pattern: 29 February exists in 2024 but not in 2025,
    // and hour 24 with minute 60 is no time. "+2025031" has the right length of eight, but a
    // number parser that accepts signs would let it through, so the characters must all be digits.
    const Case cases[] = {
        { "20250301-101500", 1740824100 },
        { "20250301-101500-2", 1740824100 },
        { "20250301-101500-0f3c2a9e-6b1d-4e2f-9a7c-1d2e3f4a5b6c", 1740824100 },
        { "  20250301-101500  ", 1740824100 },
        { "19700101-000001", 1 },
        { "20240229-235959", 1709251199 },
        { "20250229-101500", 0 }, // no such day
        { "20250301-246000", 0 },
        { "20250301_101500", 0 },
        { "2025031-101500", 0 },
        { "+2025031-101500", 0 },
        { "old", 0 },
        { "", 0 },
    };
    // The stamp is UTC whatever the machine's zone, also inside that zone's clock change.
    const QByteArray zone = qgetenv("TZ");
    // The zones lie on both sides of UTC, one with a half-hour offset, so a stamp read as local
    // time would miss the expected second in at least one of them. The C library has to be told by
    // tzset after the variable changes.
    for (const char *tz : { "UTC", "Pacific/Kiritimati", "America/St_Johns", "Europe/Berlin" }) {
        qputenv("TZ", tz);
        ::tzset();
        for (const Case &c : cases)
            EXPECT_EQ(
                vault_sync_parse_trash_batch_created_at(QString::fromUtf8(c.name)), c.created_at)
                << c.name << " in " << tz;
        // 02:30 on 30 March 2025 does not exist on a clock in Berlin, which jumps from 02:00 to
        // 03:00 that night. Reading the name as local time would shift or reject it there, while
        // in UTC it is an ordinary time.
        EXPECT_EQ(
            vault_sync_parse_trash_batch_created_at(QStringLiteral("20250330-023000")), 1743301800)
            << tz;
    }
    // An unset variable is not the same as an empty one, so the two are put back differently. The
    // zone belongs to the whole process and would otherwise carry over into later tests.
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    ::tzset();
}

TEST(VaultSyncTrashBatchPath, ItemPathsNameTheirBatch)
{
    struct Case
    {
        const char *path;
        std::optional<QString> batch;
    };
    // An item path must begin at the root with the trash folder, then have a batch and at least
    // one name below it. Blanks around the path, a leading "./" and a doubled slash are tolerated.
    // Dot components after the trash folder are refused instead of resolved, so "b/../a.txt" never
    // names batch b. An absolute path or one with a folder in front is refused too, even though it
    // contains the right names.
    const Case cases[] = {
        { ".vorlenfile-sync/trash/20250301-101500/docs/a.txt", QStringLiteral("20250301-101500") },
        { "./.vorlenfile-sync//trash/20250301-101500/a.txt", QStringLiteral("20250301-101500") },
        { " .vorlenfile-sync/trash/old/a.txt ", QStringLiteral("old") },
        { ".vorlenfile-sync/trash/20250301-101500", std::nullopt }, // the batch, not an item
        { ".vorlenfile-sync/trash/20250301-101500/", std::nullopt },
        { ".vorlenfile-sync/trash/a.txt", std::nullopt },
        { ".vorlenfile-sync/trash/../trash/b/a.txt", std::nullopt },
        { ".vorlenfile-sync/trash/b/../a.txt", std::nullopt },
        { ".vorlenfile-sync/trash/./a.txt", std::nullopt },
        { ".vorlenfile-sync/conflicts/b/a.txt", std::nullopt },
        { "docs/.vorlenfile-sync/trash/b/a.txt", std::nullopt },
        { "/home/u/Sync/.vorlenfile-sync/trash/b/a.txt", std::nullopt },
        { "docs/a.txt", std::nullopt },
        { "", std::nullopt },
    };
    for (const Case &c : cases)
        EXPECT_EQ(vault_sync_trash_batch_of(QString::fromUtf8(c.path)), c.batch) << c.path;
    // Built with QChar(0) because the C strings in the table would end at the null character and
    // hide it.
    EXPECT_EQ(vault_sync_trash_batch_of(
                  QStringLiteral(".vorlenfile-sync/trash/b") + QChar(0) + QStringLiteral("/a")),
        std::nullopt);
}

// Adds to the shared folder fixture a folder outside the root with one file in it, the target for
// links that the trash code must not follow. It also resets the scripted change times, which are
// global state, after each test.
class VaultSyncTrashStoreTest : public VaultSyncFolderTest
{
protected:
    void SetUp() override
    {
        VaultSyncFolderTest::SetUp();
        // A skip or fatal failure in the base set-up only returns from that function, so it has to
        // be checked before the scratch paths are used.
        if (IsSkipped() || HasFatalFailure())
            return;
        outside_ = scratch_path_ + QStringLiteral("/outside");
        ASSERT_TRUE(QDir().mkpath(outside_ + QStringLiteral("/deep")));
        QFile secret(outside_ + QStringLiteral("/deep/secret.txt"));
        ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
        // Nine bytes, the full length of the text; expect_outside_untouched compares the same text
        // later.
        ASSERT_EQ(secret.write("not yours"), 9);
    }

    void TearDown() override
    {
        // Runs also when a test ends early on a failed assertion, so a script cannot leak into the
        // next test. Some scripts capture local variables by reference and must not outlive them.
        set_vault_sync_trash_change_time_script_for_tests({});
        VaultSyncFolderTest::TearDown();
    }

    // The prune reads every batch as last changed when its name says it was made, as if each
    // had been filled at once and left alone since.
    static void filled_when_named()
    {
        // The script receives each entry's path relative to the trash folder and its real change
        // time, and its answer is used in place of that time. Without it the files written a
        // moment ago would count as just filled, and pruning would keep them all.
        set_vault_sync_trash_change_time_script_for_tests(
            [](const QString &relative, qint64 changed_at) -> std::optional<qint64> {
                // The first component is the batch, so "20250301-101500/docs/a.txt" is dated by
                // "20250301-101500" and everything inside a batch gets the same time.
                const qint64 named = vault_sync_parse_trash_batch_created_at(
                    relative.section(QLatin1Char('/'), 0, 0));
                // A name without a stamp parses to 0, which would read as 1970, so the real time
                // is passed on for it.
                return named > 0 ? named : changed_at;
            });
    }

    // The newest status change of anything in the trash, as the system keeps it.
    qint64 newest_change_in_trash() const
    {
        // Stays 0 when the trash is missing or empty, which the caller has to rule out before it
        // relies on the result.
        qint64 newest = 0;
        // Hidden names and dangling links are included. Linked folders are listed but not entered,
        // because the iterator is not asked to follow links.
        QDirIterator walk(path(kTrash),
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            struct stat st
            {
            };
            // Uses lstat so that a link is dated itself and not by its target. The status change
            // time is taken because, unlike the modification time, a program cannot set it to a
            // chosen value. An entry that cannot be read is passed over.
            if (::lstat(QFile::encodeName(walk.next()).constData(), &st) == 0)
                newest = std::max<qint64>(newest, st.st_ctim.tv_sec);
        }
        return newest;
    }

    // Everything outside the root must stay exactly as it was.
    void expect_outside_untouched() const
    {
        QFile secret(outside_ + QStringLiteral("/deep/secret.txt"));
        ASSERT_TRUE(secret.open(QIODevice::ReadOnly));
        EXPECT_EQ(secret.readAll(), QByteArray("not yours"));
        // Both levels are listed as well as the file read, so something added beside the secret is
        // noticed and not only its loss or change.
        EXPECT_EQ(QDir(outside_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("deep") });
        EXPECT_EQ(QDir(outside_ + QStringLiteral("/deep"))
                      .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("secret.txt") });
    }

    QStringList trash_entries() const
    {
        // Sorted by name, so tests can compare the whole list without caring about the order on
        // disk.
        return QDir(path(kTrash))
            .entryList(
                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    // The one name in the folder that matches, or empty.
    QString only_match(const QString &folder, const QString &pattern) const
    {
        // Anchored, so the pattern has to cover the whole name; otherwise a longer name that
        // merely contains it would match.
        const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
        QStringList found;
        for (const QString &name :
            QDir(path(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (expression.match(name).hasMatch())
                found.append(name);
        }
        // Two or more matches also give an empty name. Callers that require a non-empty result
        // thereby prove that exactly one conflict copy was made.
        return found.size() == 1 ? found.front() : QString();
    }

    QString outside_;
};

// ---- Statistics -----------------------------------------------------------------------------

TEST_P(VaultSyncTrashStoreTest, RootWithoutControlFolderHasAnEmptyTrash)
{
    // Starts with old text to show that a successful call clears it.
    QString error = QStringLiteral("stale");
    const VaultSyncTrashStats stats = vault_sync_collect_trash_stats(root_, &error, {});
    EXPECT_TRUE(error.isEmpty());
    // The path is given although the folder does not exist; nothing has to be created to ask for
    // statistics. A blank root, checked at the end, gives no path at all.
    EXPECT_EQ(stats.trash_root, root_ + QStringLiteral("/.vorlenfile-sync/trash"));
    EXPECT_EQ(stats.bytes, 0);
    EXPECT_EQ(stats.files, 0);
    EXPECT_EQ(stats.batch_count, 0);
    EXPECT_EQ(stats.oldest_created_at, 0);
    EXPECT_TRUE(stats.batches.isEmpty());
    EXPECT_TRUE(
        vault_sync_collect_trash_stats(QStringLiteral("  "), &error, {}).trash_root.isEmpty());
}

TEST_P(VaultSyncTrashStoreTest, BatchesAreCountedNewestFirstWithoutFollowingLinks)
{
    // Three batches share one second and differ only in their suffix, so the order among them has
    // to come from the names.
    write(kTrash + QStringLiteral("20250301-101500/docs/a.txt"), "aaaa");
    write(kTrash + QStringLiteral("20250301-101500-2/b.txt"), "bb");
    write(kTrash + QStringLiteral("20250301-101500-0f3c2a9e-6b1d-4e2f-9a7c-1d2e3f4a5b6c/c"), "c");
    write(kTrash + QStringLiteral("20260101-000000/new.txt"), "123456");
    mkdir(kTrash + QStringLiteral("20260101-000000/empty"));
    // A link inside a batch is one file of its own size; its folder target is never walked.
    link(outside_, kTrash + QStringLiteral("20260101-000000/to-outside"));
    // Names without a stamp, a plain file and a link directly in the trash are listed as batches
    // too.
    write(kTrash + QStringLiteral("old/o.txt"), "o");
    write(kTrash + QStringLiteral("loose.txt"), "12345");
    link(outside_ + QStringLiteral("/deep/secret.txt"), kTrash + QStringLiteral("link"));

    QString error;
    const VaultSyncTrashStats stats = vault_sync_collect_trash_stats(root_, &error, {});
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    QStringList order;
    for (const VaultSyncTrashBatch &batch : stats.batches)
        order.append(batch.batch_id);
    // Newest stamp first, and within the same time by name in descending order: "-2" comes before
    // "-0f3c...", and the bare stamp, being their common beginning, comes last. The unstamped
    // entries all have time 0 and follow in the same way as "old", "loose.txt", "link".
    EXPECT_EQ(order,
        (QStringList { "20260101-000000", "20250301-101500-2",
            "20250301-101500-0f3c2a9e-6b1d-4e2f-9a7c-1d2e3f4a5b6c", "20250301-101500", "old",
            "loose.txt", "link" }));
    ASSERT_EQ(stats.batches.size(), 7);

    const VaultSyncTrashBatch &newest = stats.batches[0];
    EXPECT_EQ(newest.created_at, 1767225600);
    EXPECT_TRUE(newest.timestamped);
    // The file and the link make two; the empty folder adds neither a file nor a path.
    EXPECT_EQ(newest.files, 2);
    // Six bytes for new.txt plus the size of the link, which for a symbolic link is the length of
    // its target path in bytes.
    EXPECT_EQ(newest.bytes, 6 + outside_.toUtf8().size());
    EXPECT_EQ(newest.relative_paths, (QList<QString> { "new.txt", "to-outside" }));
    EXPECT_EQ(newest.path, path(kTrash + QStringLiteral("20260101-000000")));
    EXPECT_EQ(stats.batches[3].relative_paths, QList<QString> { "docs/a.txt" });
    EXPECT_EQ(stats.batches[3].created_at, 1740824100);

    const VaultSyncTrashBatch &old = stats.batches[4];
    EXPECT_EQ(old.created_at, 0);
    EXPECT_FALSE(old.timestamped);
    // An entry that is not a folder is its own single file, here with the five bytes of "12345".
    EXPECT_EQ(stats.batches[5].files, 1);
    EXPECT_EQ(stats.batches[5].bytes, 5);
    EXPECT_EQ(stats.batches[6].files, 1);
    EXPECT_EQ(
        stats.batches[6].bytes, (outside_ + QStringLiteral("/deep/secret.txt")).toUtf8().size());
    // There is nothing below a top-level link to list, although it counts as a file.
    EXPECT_TRUE(stats.batches[6].relative_paths.isEmpty());

    EXPECT_EQ(stats.batch_count, 7);
    // Written in the order of the batches above, eight in all.
    EXPECT_EQ(stats.files, 2 + 1 + 1 + 1 + 1 + 1 + 1);
    // The unstamped entries with time 0 are left out here; otherwise the oldest time would be 0
    // whenever such an entry exists.
    EXPECT_EQ(stats.oldest_created_at, 1740824100);
    qint64 total = 0;
    for (const VaultSyncTrashBatch &batch : stats.batches)
        total += batch.bytes;
    EXPECT_EQ(stats.bytes, total);
    expect_outside_untouched();
}

TEST_P(VaultSyncTrashStoreTest, LargeBatchListsTheFirst256PathsSorted)
{
    // Spread over seven folders, so files created one after another lie in different ones and
    // creation order is not sorted order. The list has to be sorted on purpose to pass.
    for (int i = 0; i < 300; ++i)
        write(kTrash + QStringLiteral("20250301-101500/d%1/f%2.txt").arg(i % 7).arg(i), "x");
    QString error;
    const VaultSyncTrashStats stats = vault_sync_collect_trash_stats(root_, &error, {});
    ASSERT_EQ(stats.batches.size(), 1);
    const VaultSyncTrashBatch &batch = stats.batches.front();
    EXPECT_EQ(batch.files, 300);
    EXPECT_EQ(batch.bytes, 300);
    // Only the list of paths is capped at 256. The file and byte counts above still cover all 300,
    // and the flag below tells the reader that paths are missing.
    EXPECT_EQ(batch.relative_paths.size(), 256);
    EXPECT_TRUE(batch.relative_paths_truncated);
    EXPECT_TRUE(std::is_sorted(batch.relative_paths.begin(), batch.relative_paths.end()));

    // A newer batch with one file comes first in the list and must not carry the truncated flag of
    // the large one.
    write(kTrash + QStringLiteral("20250302-101500/d/f.txt"), "x");
    const VaultSyncTrashStats small = vault_sync_collect_trash_stats(root_, &error, {});
    ASSERT_EQ(small.batches.size(), 2);
    EXPECT_FALSE(small.batches.front().relative_paths_truncated);
}

TEST_P(VaultSyncTrashStoreTest, LinkedTrashOrControlFolderGivesNoStatistics)
{
    const QString blocked
        = QStringLiteral("A linked or non-folder item blocks the local sync path.");
    // The link target holds a folder with a valid old stamp, the very thing a prune or an empty
    // that followed the link would delete.
    ASSERT_TRUE(QDir().mkpath(outside_ + QStringLiteral("/20250301-101500")));
    mkdir(QStringLiteral(".vorlenfile-sync"));
    link(outside_, QStringLiteral(".vorlenfile-sync/trash"));
    QString error;
    VaultSyncTrashStats stats = vault_sync_collect_trash_stats(root_, &error, {});
    EXPECT_EQ(error, blocked);
    EXPECT_EQ(stats.batch_count, 0);
    EXPECT_TRUE(stats.batches.isEmpty());
    // Retention is one day and the given time lies years after the stamp, so age alone cannot
    // explain why nothing is removed.
    EXPECT_EQ(vault_sync_prune_trash(root_, 1, 2000000000, &error, {}), 0);
    EXPECT_EQ(error, blocked);
    EXPECT_FALSE(vault_sync_empty_trash(root_, &error));
    EXPECT_EQ(error, blocked);
    EXPECT_TRUE(QFileInfo(outside_ + QStringLiteral("/20250301-101500")).isDir());

    // Removes the link itself, not its target, and then the real control folder, to make room for
    // the second arrangement.
    ASSERT_TRUE(QFile::remove(path(QStringLiteral(".vorlenfile-sync/trash"))));
    ASSERT_TRUE(QDir(path(QStringLiteral(".vorlenfile-sync"))).removeRecursively());
    const QString elsewhere = scratch_path_ + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere + QStringLiteral("/trash/20250301-101500")));
    // Now the link is one level higher: the trash folder behind it is a real one, so a check of
    // the last component alone would not notice. Each component on the way from the root has to be
    // looked at.
    link(elsewhere, QStringLiteral(".vorlenfile-sync"));
    stats = vault_sync_collect_trash_stats(root_, &error, {});
    EXPECT_EQ(error, blocked);
    EXPECT_TRUE(stats.batches.isEmpty());
    EXPECT_EQ(vault_sync_prune_trash(root_, 1, 2000000000, &error, {}), 0);
    EXPECT_EQ(error, blocked);
    EXPECT_FALSE(vault_sync_empty_trash(root_, &error));
    EXPECT_EQ(error, blocked);
    EXPECT_TRUE(QFileInfo(elsewhere + QStringLiteral("/trash/20250301-101500")).isDir());
}

TEST_P(VaultSyncTrashStoreTest, CancelledWalkStopsWithoutError)
{
    write(kTrash + QStringLiteral("20250301-101500/a"), "a");
    write(kTrash + QStringLiteral("20250302-101500/b"), "b");
    QString error;
    // Cancelled from the first question on, so not even one batch is reported.
    EXPECT_TRUE(
        vault_sync_collect_trash_stats(root_, &error, [] { return true; }).batches.isEmpty());
    // Lets two questions pass and cancels from the third, somewhere in the middle of the walk. The
    // partial result must hold fewer than the two files present, and a cancelled walk is not
    // reported as an error.
    int asked = 0;
    const VaultSyncTrashStats partial
        = vault_sync_collect_trash_stats(root_, &error, [&asked] { return ++asked > 2; });
    EXPECT_TRUE(error.isEmpty());
    EXPECT_LT(partial.files, 2);
    // Both batches are far past the retention, so only the cancelling keeps them.
    EXPECT_EQ(vault_sync_prune_trash(root_, 1, 2000000000, &error, [] { return true; }), 0);
    EXPECT_EQ(trash_entries().size(), 2);
}

// ---- Pruning --------------------------------------------------------------------------------

TEST_P(VaultSyncTrashStoreTest, PruningRemovesOnlyStampedBatchesOlderThanTheRetention)
{
    // Makes the age of a batch depend on its name alone, so the borders below can be set to the
    // second.
    filled_when_named();
    // One day is 86400 seconds, so this batch is one second past a retention of one day, while
    // 20250301-101501 is exactly at it and stays. Only an age greater than the retention is
    // pruned.
    const qint64 now = 1740824100 + 86401; // 20250301-101500 is 86401 s old
    write(kTrash + QStringLiteral("20250301-101500/docs/a.txt"), "gone");
    write(
        kTrash + QStringLiteral("20250301-101500-0f3c2a9e-6b1d-4e2f-9a7c-1d2e3f4a5b6c/b"), "gone");
    write(kTrash + QStringLiteral("20250301-101501/kept.txt"), "86400 s old");
    write(kTrash + QStringLiteral("old/o.txt"), "never");
    // This file and the link after it have very old stamps but are not folders. Pruning must leave
    // them, however old their names are.
    write(kTrash + QStringLiteral("20000101-000000"), "a top-level file");
    link(outside_, kTrash + QStringLiteral("20000101-000001"));
    // An old batch holding links out of the root: the links go, their targets stay.
    mkdir(kTrash + QStringLiteral("19990101-000000/docs"));
    link(outside_, kTrash + QStringLiteral("19990101-000000/to-folder"));
    link(outside_ + QStringLiteral("/deep/secret.txt"),
        kTrash + QStringLiteral("19990101-000000/docs/to-file"));

    QString error;
    // Zero and negative retention switch pruning off; read literally, they would make every
    // stamped batch too old.
    EXPECT_EQ(vault_sync_prune_trash(root_, 0, now, &error, {}), 0);
    EXPECT_EQ(vault_sync_prune_trash(root_, -1, now, &error, {}), 0);
    EXPECT_EQ(trash_entries().size(), 7);

    // The three are 20250301-101500, its UUID sibling and the 1999 batch that holds the links.
    EXPECT_EQ(vault_sync_prune_trash(root_, 1, now, &error, {}), 3);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(trash_entries(),
        (QStringList { "20000101-000000", "20000101-000001", "20250301-101501", "old" }));
    EXPECT_EQ(read(kTrash + QStringLiteral("20000101-000000")), QByteArray("a top-level file"));
    EXPECT_TRUE(QFileInfo(path(kTrash + QStringLiteral("20000101-000001"))).isSymLink());
    expect_outside_untouched();
    // A second run with the same time finds nothing more, so the first one went through all that
    // was due.
    EXPECT_EQ(vault_sync_prune_trash(root_, 1, now, &error, {}), 0);
}

// A local file set aside for a download that has not landed yet is the user's only copy.
TEST_P(VaultSyncTrashStoreTest, PruningKeepsTheBatchesItIsToldToKeep)
{
    filled_when_named();
    const QString uuid = QStringLiteral("0f3c2a9e-6b1d-4e2f-9a7c-1d2e3f4a5b6c");
    write(kTrash + QStringLiteral("20250301-101500/docs/set-aside.txt"), "kept");
    // Where the move went when the kept batch already held that name.
    write(
        kTrash + QStringLiteral("20250301-101500-") + uuid + QStringLiteral("/docs/set-aside.txt"),
        "kept too");
    // Shares the stamp of the kept batch, but "-2" is not a UUID, so it is a batch of its own and
    // is not covered. The suffix of z's after it has the layout of a UUID without being
    // hexadecimal and is not covered either.
    write(kTrash + QStringLiteral("20250301-101500-2/a.txt"), "gone");
    write(
        kTrash + QStringLiteral("20250301-101500-zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz/a"), "gone");
    write(kTrash + QStringLiteral("20250301-101501/b.txt"), "gone");
    // Holds a name that is not in the trash, which must do no harm, and an empty one, which must
    // not count as the beginning of every name and so protect everything.
    const QSet<QString> kept { QStringLiteral("20250301-101500"), QStringLiteral("20240101-000000"),
        QStringLiteral("") };
    QString error;
    // At this time 20250301-101501 is 86401 seconds old and the others one second more, so all
    // five batches are due and only the kept set makes a difference. Three go: the "-2" batch, the
    // one with z's and 20250301-101501.
    EXPECT_EQ(vault_sync_prune_trash(root_, 1, 1740824101 + 86401, &error, {}, kept), 3);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(trash_entries(),
        (QStringList {
            QStringLiteral("20250301-101500"), QStringLiteral("20250301-101500-") + uuid }));
    EXPECT_EQ(vault_sync_prune_trash(root_, 1, 1740824101 + 86401, &error, {}), 2)
        << "nothing kept once no one asks";
}

// A "Delete now" that waited past the retention moves the user's items into the batch its old
// name was given when it was asked for; they were the last copy and must not go at once.
TEST_P(VaultSyncTrashStoreTest, ABatchNamedLongAgoButFilledNowIsKeptForTheRetentionAfterItsFill)
{
    write(kTrash + QStringLiteral("20250301-101500/docs/a.txt"), "filled late");
    write(kTrash + QStringLiteral("20250301-101500/b.txt"), "filled late too");
    // No script is set in this test, so the prune sees the real change times and its clock can be
    // measured from them.
    const qint64 filled = newest_change_in_trash();
    // The name alone must already be past the 14 days, or the batch would be kept for its stamp
    // and the cases would prove nothing.
    ASSERT_GT(filled, 1740824100 + 14 * 86400);
    struct Case
    {
        const char *name;
        qint64 now;
        bool kept;
    };
    // The cases share one batch, which is written once above, so the one that removes it has to
    // stay last.
    const Case cases[] = {
        { "just filled", filled, true },
        { "the retention to the second after the fill", filled + 14 * 86400, true },
        { "a second past the retention after the fill", filled + 14 * 86400 + 1, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(vault_sync_prune_trash(root_, 14, c.now, &error, {}), c.kept ? 0 : 1);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        EXPECT_EQ(exists(kTrash + QStringLiteral("20250301-101500/docs/a.txt")), c.kept);
    }
}

// The batch counts from the last change anywhere in it: a retried move may land in a folder
// the batch already had, changing only that folder.
TEST_P(VaultSyncTrashStoreTest, PruningCountsABatchFromItsLastChangeAnywhereInIt)
{
    const qint64 now = 1773480413; // 2026-03-14 09:26:53 UTC
    // Produces the form that the parser reads, in UTC, so a name made here parses back to the same
    // second.
    const auto stamp = [](qint64 seconds) {
        return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc())
            .toString(QStringLiteral("yyyyMMdd-hhmmss"));
    };
    // Both names are past the retention of 14 days. The second batch always reports the time in
    // its name and serves as the control that goes in each case.
    const QString batch = stamp(now - 30 * 86400);
    const QString other = stamp(now - 31 * 86400);
    // Days before now each entry last changed; -1 cannot be read. Unlisted: when named.
    struct Case
    {
        const char *name;
        // Keys are what follows the batch name: an empty key is the batch folder itself, "/docs" a
        // folder in it and "/docs/late.txt" a file.
        QHash<QString, int> days;
        bool kept;
    };
    // With a retention of 14 days, a last change 15 days ago is too old and one 13 days ago is
    // not. The late rows mark one level at a time, so the walk cannot look only at the batch
    // folder or only at its direct entries. A time that cannot be read keeps the batch, since its
    // age is then unknown.
    const Case cases[] = {
        { "filled when named", {}, false },
        { "filled 15 days ago", { { "", 15 }, { "/docs", 15 }, { "/docs/a.txt", 15 } }, false },
        { "filled 13 days ago", { { "", 13 }, { "/docs", 13 }, { "/docs/a.txt", 13 } }, true },
        { "the batch folder filled late", { { "", 1 } }, true },
        { "an item moved into a folder it had", { { "/docs", 1 }, { "/docs/late.txt", 1 } }, true },
        { "only the moved item says so", { { "/docs/late.txt", 1 } }, true },
        { "a time that cannot be read", { { "/docs", -1 } }, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each case because the trash is deleted at the end of every round.
        write(kTrash + batch + QStringLiteral("/docs/a.txt"), "a");
        write(kTrash + batch + QStringLiteral("/docs/late.txt"), "late");
        write(kTrash + batch + QStringLiteral("/top.txt"), "top");
        write(kTrash + other + QStringLiteral("/o.txt"), "filled when named, always goes");
        const qint64 named = now - 30 * 86400;
        set_vault_sync_trash_change_time_script_for_tests(
            [&](const QString &relative, qint64) -> std::optional<qint64> {
                if (!relative.startsWith(batch))
                    return vault_sync_parse_trash_batch_created_at(
                        relative.section(QLatin1Char('/'), 0, 0));
                // Cuts off the batch name, so "20260212-092653/docs" is looked up as "/docs".
                const auto found = c.days.constFind(relative.mid(batch.size()));
                // Entries the case does not mention report the day in the name, 30 days back, and
                // so never keep the batch by themselves.
                if (found == c.days.constEnd())
                    return named;
                if (*found < 0)
                    return std::nullopt;
                // Widened to 64 bits before the multiplication, in step with the type of now.
                return now - qint64(*found) * 86400;
            });
        QString error;
        // One removal is the control batch alone, two means that the batch under test went as
        // well.
        EXPECT_EQ(vault_sync_prune_trash(root_, 14, now, &error, {}), c.kept ? 1 : 2);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        EXPECT_EQ(trash_entries(), c.kept ? QStringList { batch } : QStringList {});
        if (c.kept) {
            EXPECT_EQ(read(kTrash + batch + QStringLiteral("/docs/late.txt")), QByteArray("late"));
        }
        // The script holds references to variables of this round, so it is taken away before they
        // go out of scope.
        set_vault_sync_trash_change_time_script_for_tests({});
        ASSERT_TRUE(QDir(path(kTrash)).removeRecursively());
    }
}

TEST_P(VaultSyncTrashStoreTest, PruningOfAMissingTrashIsNothing)
{
    // A missing trash folder is a normal state and not an error, so the old text has to be
    // cleared. An empty root also gives 0.
    QString error = QStringLiteral("stale");
    EXPECT_EQ(vault_sync_prune_trash(root_, 30, 2000000000, &error, {}), 0);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(vault_sync_prune_trash(QString(), 30, 2000000000, &error, {}), 0);
}

// A tree too deep to walk safely stops the removal with its error; nothing else goes wrong.
TEST_P(VaultSyncTrashStoreTest, RemovalThatFailsStopsPruningAndEmptying)
{
    // Builds 520 folders inside one another below the batch, more than the removal is willing to
    // descend. The next test shows that 511 are still within its reach.
    QString deep = kTrash + QStringLiteral("19990101-000000");
    for (int i = 0; i < 520; ++i)
        deep += QStringLiteral("/d");
    mkdir(deep);
    write(kTrash + QStringLiteral("20250301-101500/kept.txt"), "kept");
    filled_when_named();
    QString error;
    // The given time is only 100 seconds after the second batch's stamp, so the deep one is the
    // only batch due. Its failed removal is not counted.
    EXPECT_EQ(vault_sync_prune_trash(root_, 1, 1740824100 + 100, &error, {}), 0);
    EXPECT_EQ(error, QStringLiteral("Could not remove a local sync trash batch."));
    // Here both batches are to go, yet the failure ends the run, and the file in the other batch
    // is still there afterwards.
    EXPECT_FALSE(vault_sync_empty_trash(root_, &error));
    EXPECT_EQ(error, QStringLiteral("Could not remove a local sync trash batch."));
    EXPECT_TRUE(exists(kTrash + QStringLiteral("20250301-101500/kept.txt")));
    // The failed attempt leaves the deep batch with its first folder in place instead of taking
    // away its upper part.
    EXPECT_TRUE(exists(kTrash + QStringLiteral("19990101-000000/d")));
}

// The walk that dates a batch reaches as deep as a removal would, so nothing a removal could
// take is left out of the batch's age.
TEST_P(VaultSyncTrashStoreTest, ALateItemAsDeepAsARemovalReachesKeepsItsBatch)
{
    const QString batch = QStringLiteral("19990101-000000");
    QString deepest = batch;
    // With 511 folders the file lies at the last depth that a removal still reaches; the second
    // half of the test proves that by removing it.
    for (int i = 0; i < 511; ++i)
        deepest += QStringLiteral("/d");
    write(kTrash + deepest + QStringLiteral("/late.txt"), "late");
    // Every entry reports the start of 1999 except the deepest file, which changed 100 seconds
    // before the prune. A walk that stopped one level short would see only old times and delete
    // that file with its batch.
    set_vault_sync_trash_change_time_script_for_tests(
        [&](const QString &relative, qint64) -> std::optional<qint64> {
            return relative == deepest + QStringLiteral("/late.txt") ? 1740824100 : 915148800;
        });
    QString error;
    EXPECT_EQ(vault_sync_prune_trash(root_, 1, 1740824100 + 100, &error, {}), 0);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(read(kTrash + deepest + QStringLiteral("/late.txt")), QByteArray("late"));

    // The deep file now reports 1999 as well, so the batch is due. Its removal shows that the file
    // was within reach and that only its late change kept it before.
    filled_when_named();
    EXPECT_EQ(vault_sync_prune_trash(root_, 1, 1740824100 + 100, &error, {}), 1);
    EXPECT_TRUE(trash_entries().isEmpty());
}

// ---- Emptying -------------------------------------------------------------------------------

TEST_P(VaultSyncTrashStoreTest, EmptyingRemovesFilesLinksAndBatchesButNothingOutside)
{
    QString error;
    // There is nothing to remove, so this is a success and not a failure to find the folder.
    EXPECT_TRUE(vault_sync_empty_trash(root_, &error)) << "no trash folder yet";
    write(kTrash + QStringLiteral("loose.txt"), "x");
    link(outside_ + QStringLiteral("/deep/secret.txt"), kTrash + QStringLiteral("link"));
    write(kTrash + QStringLiteral("20250301-101500/docs/a.txt"), "a");
    link(outside_, kTrash + QStringLiteral("20250301-101500/docs/to-outside"));
    // A hidden folder with an empty one inside, to show that dot names are not passed over and
    // that empty folders go too.
    mkdir(kTrash + QStringLiteral("20250302-101500/.hidden/empty"));
    link(outside_ + QStringLiteral("/deep"), kTrash + QStringLiteral("20250302-101500/deep"));
    write(QStringLiteral("kept.txt"), "the user's");

    // Unlike pruning, emptying looks at neither names nor ages: the loose file and the link
    // directly in the trash go along with the batches.
    EXPECT_TRUE(vault_sync_empty_trash(root_, &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(trash_entries().isEmpty());
    // The trash folder itself stays; only its contents are removed.
    EXPECT_TRUE(QFileInfo(path(kTrash)).isDir());
    EXPECT_EQ(read(QStringLiteral("kept.txt")), QByteArray("the user's"));
    expect_outside_untouched();
}

TEST_P(VaultSyncTrashStoreTest, EntryRemovalNeverFollowsALink)
{
    mkdir(kTrash + QStringLiteral("20250301-101500"));
    // One link lies directly in the trash and one inside a batch, as they are met in different
    // places: when the entry is classified and while its tree is walked. QFileInfo reports a link
    // to a folder as a folder, so that answer alone would lead into the target.
    link(outside_, kTrash + QStringLiteral("to-folder"));
    link(outside_, kTrash + QStringLiteral("20250301-101500/to-folder"));
    QString error = QStringLiteral("stale");
    EXPECT_TRUE(vault_sync_remove_trash_entry(
        QFileInfo(path(kTrash + QStringLiteral("to-folder"))), &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(vault_sync_remove_trash_entry(
        QFileInfo(path(kTrash + QStringLiteral("20250301-101500"))), &error));
    EXPECT_TRUE(trash_entries().isEmpty());
    expect_outside_untouched();
    // An entry that does not exist is a failure here, unlike emptying a trash that does not exist.
    EXPECT_FALSE(
        vault_sync_remove_trash_entry(QFileInfo(path(kTrash + QStringLiteral("gone"))), &error));
    EXPECT_EQ(error, QStringLiteral("Could not remove a local sync trash item."));

    // Nothing but a trash entry is ever removed, and never one behind a linked control folder.
    write(QStringLiteral("kept.txt"), "the user's");
    mkdir(kTrash + QStringLiteral("20250301-101500/inner"));
    const QString elsewhere = scratch_path_ + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere + QStringLiteral("/trash/batch")));
    // None of these is a direct child of this root's trash folder: the root itself, a folder one
    // level too deep, a folder outside, and a batch in some other folder that happens to be called
    // trash. Being folders, they get the message for a batch, while the plain file below gets the
    // one for an item.
    for (const QString &refused : { root_, path(kTrash + QStringLiteral("20250301-101500/inner")),
             outside_, elsewhere + QStringLiteral("/trash/batch") }) {
        EXPECT_FALSE(vault_sync_remove_trash_entry(QFileInfo(refused), &error))
            << refused.toStdString();
        EXPECT_EQ(error, QStringLiteral("Could not remove a local sync trash batch."));
    }
    EXPECT_FALSE(
        vault_sync_remove_trash_entry(QFileInfo(path(QStringLiteral("kept.txt"))), &error));
    EXPECT_EQ(error, QStringLiteral("Could not remove a local sync trash item."));
    EXPECT_EQ(read(QStringLiteral("kept.txt")), QByteArray("the user's"));
    EXPECT_TRUE(exists(kTrash + QStringLiteral("20250301-101500/inner")));
    ASSERT_TRUE(QDir(path(QStringLiteral(".vorlenfile-sync"))).removeRecursively());
    // The path now reads like a proper trash entry, but its control folder is a link, so the batch
    // really lies elsewhere. Comparing path text alone would accept it.
    link(elsewhere, QStringLiteral(".vorlenfile-sync"));
    EXPECT_FALSE(
        vault_sync_remove_trash_entry(QFileInfo(path(kTrash + QStringLiteral("batch"))), &error));
    EXPECT_TRUE(QFileInfo(elsewhere + QStringLiteral("/trash/batch")).isDir());
    expect_outside_untouched();
}

// ---- Restore --------------------------------------------------------------------------------

TEST_P(VaultSyncTrashStoreTest, SelectedRestoreTakesConflictNamesAndKeepsTheRest)
{
    // Of the three files, a.txt has a rival in the root, b.txt is left out of the first restore,
    // and c.txt needs a folder that the root does not have yet.
    write(kTrash + QStringLiteral("20250301-101500/docs/a.txt"), "trashed a");
    write(kTrash + QStringLiteral("20250301-101500/docs/b.txt"), "trashed b");
    write(kTrash + QStringLiteral("20250301-101500/new/c.txt"), "trashed c");
    write(QStringLiteral("docs/a.txt"), "current a");

    QString error;
    // The batch name and the second path are padded, and that path also begins with "./"; both
    // must still find their target.
    ASSERT_TRUE(vault_sync_restore_trash_batch(
        root_, QStringLiteral(" 20250301-101500 "), { "docs/a.txt", " ./new/c.txt " }, &error))
        << error.toStdString();
    EXPECT_EQ(read(QStringLiteral("docs/a.txt")), QByteArray("current a"));
    // The name carries the time of the restore, which the test cannot know, so it is matched by
    // its shape.
    const QString restored = only_match(
        QStringLiteral("docs"), QStringLiteral(R"(a \(VorlenFile restored \d{8}-\d{6}\)\.txt)"));
    ASSERT_FALSE(restored.isEmpty());
    EXPECT_EQ(read(QStringLiteral("docs/") + restored), QByteArray("trashed a"));
    EXPECT_EQ(read(QStringLiteral("new/c.txt")), QByteArray("trashed c"));
    // A partial restore keeps the batch with what is left in it.
    EXPECT_EQ(read(kTrash + QStringLiteral("20250301-101500/docs/b.txt")), QByteArray("trashed b"));
    // The folder was emptied by the restore and is removed from the batch, while docs stays
    // because b.txt is still in it.
    EXPECT_FALSE(exists(kTrash + QStringLiteral("20250301-101500/new")));

    ASSERT_TRUE(vault_sync_restore_trash_batch(
        root_, QStringLiteral("20250301-101500"), { "docs/b.txt" }, &error));
    EXPECT_EQ(read(QStringLiteral("docs/b.txt")), QByteArray("trashed b"));
    // The last file has left, so the empty folders and the batch itself are gone too.
    EXPECT_FALSE(exists(kTrash + QStringLiteral("20250301-101500")));
}

TEST_P(VaultSyncTrashStoreTest, WholeBatchMergesFoldersAndRenamesAroundFiles)
{
    // An empty list of paths, used further down, means the whole batch. It is then moved by
    // folders where possible, which also brings along what a list of files could not name, such as
    // the empty folder.
    const QString batch = kTrash + QStringLiteral("20250301-101500/");
    write(batch + QStringLiteral("docs/a.txt"), "trashed a");
    write(batch + QStringLiteral("docs/sub/b.txt"), "trashed b");
    write(batch + QStringLiteral("photos/p.jpg"), "trashed p");
    mkdir(batch + QStringLiteral("empty"));
    // A relative target is resolved from wherever the link lies. That is why the check below
    // expects it inside the renamed photos folder.
    link(QStringLiteral("dangling-target"), batch + QStringLiteral("photos/l"));
    write(QStringLiteral("docs/a.txt"), "current a"); // docs is a real folder: merged
    // A file holds the name of a trashed folder, so the two cannot be merged. The folder as a
    // whole takes a conflict name, and its contents keep theirs.
    write(QStringLiteral("photos"), "a file named photos"); // the folder goes beside it

    QString error;
    ASSERT_TRUE(
        vault_sync_restore_trash_batch(root_, QStringLiteral("20250301-101500"), {}, &error))
        << error.toStdString();
    EXPECT_EQ(read(QStringLiteral("docs/a.txt")), QByteArray("current a"));
    const QString conflict = only_match(
        QStringLiteral("docs"), QStringLiteral(R"(a \(VorlenFile restored \d{8}-\d{6}\)\.txt)"));
    ASSERT_FALSE(conflict.isEmpty());
    EXPECT_EQ(read(QStringLiteral("docs/") + conflict), QByteArray("trashed a"));
    EXPECT_EQ(read(QStringLiteral("docs/sub/b.txt")), QByteArray("trashed b"));
    EXPECT_EQ(read(QStringLiteral("photos")), QByteArray("a file named photos"));
    const QString photos
        = only_match(QString(), QStringLiteral(R"(photos \(VorlenFile restored \d{8}-\d{6}\))"));
    ASSERT_FALSE(photos.isEmpty());
    EXPECT_EQ(read(photos + QStringLiteral("/p.jpg")), QByteArray("trashed p"));
    // The link moves as itself.
    EXPECT_EQ(QFileInfo(path(photos + QStringLiteral("/l"))).symLinkTarget(),
        QFileInfo(path(photos + QStringLiteral("/dangling-target"))).absoluteFilePath());
    // An empty folder holds nothing to lose but is part of the batch and comes back with it.
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("empty"))).isDir());
    EXPECT_FALSE(exists(kTrash + QStringLiteral("20250301-101500")));
}

TEST_P(VaultSyncTrashStoreTest, SelectedRestoreRefusesBatchesWithLinks)
{
    const QString batch = kTrash + QStringLiteral("20250301-101500/");
    write(batch + QStringLiteral("a.txt"), "a");
    // A link without a target is listed like a file, and it makes a selected restore refuse the
    // batch even though the link was not selected.
    link(QStringLiteral("nowhere"), batch + QStringLiteral("dangling"));
    // Taken before the call and compared after it, to show that the refusal came before anything
    // was moved or created.
    const auto before = ledger();
    QString error;
    EXPECT_FALSE(vault_sync_restore_trash_batch(
        root_, QStringLiteral("20250301-101500"), { "a.txt" }, &error));
    EXPECT_EQ(error, QStringLiteral("Sync trash restore skipped a linked item."));
    EXPECT_EQ(ledger(), before);
    EXPECT_FALSE(exists(QStringLiteral("a.txt")));

    // A link to a folder is not listed, so the rest restores and the link stays.
    ASSERT_TRUE(QFile::remove(path(batch + QStringLiteral("dangling"))));
    link(outside_, batch + QStringLiteral("to-outside"));
    ASSERT_TRUE(vault_sync_restore_trash_batch(
        root_, QStringLiteral("20250301-101500"), { "a.txt" }, &error))
        << error.toStdString();
    EXPECT_EQ(read(QStringLiteral("a.txt")), QByteArray("a"));
    // The link stays behind, and so does its batch, although the only file in it has been
    // restored.
    EXPECT_TRUE(QFileInfo(path(batch + QStringLiteral("to-outside"))).isSymLink());
    expect_outside_untouched();
}

TEST_P(VaultSyncTrashStoreTest, BadRestoreInputMovesNothing)
{
    write(kTrash + QStringLiteral("20250301-101500/x"), "x");
    // Makes "a" a folder, so that selecting it by name can be tried below; a selection names
    // files.
    write(kTrash + QStringLiteral("20250301-101500/a/b"), "b");
    const auto before = ledger();
    struct Case
    {
        QString batch;
        QList<QString> paths;
        QString message;
    };
    const QString invalid_batch = QStringLiteral("Choose a valid sync trash batch.");
    const QString invalid_item = QStringLiteral("The selected sync trash item is not valid.");
    // The batch name is checked first, then the paths. The pair "x" and "a/./b" has a valid first
    // item that must not move, so all paths are checked before the first move. The control
    // folder's name is refused in other capitals too. The last two rows are well formed but match
    // nothing, and they get messages of their own.
    const QList<Case> cases = {
        { QString(), { "x" }, invalid_batch },
        { QStringLiteral("  "), {}, invalid_batch },
        { QStringLiteral(".."), { "x" }, invalid_batch },
        { QStringLiteral("."), {}, invalid_batch },
        { QStringLiteral("a/b"), { "x" }, invalid_batch },
        { QStringLiteral("a\\b"), { "x" }, invalid_batch },
        { QStringLiteral("20250301-101500"), { "../x" }, invalid_item },
        { QStringLiteral("20250301-101500"), { "x", "a/./b" }, invalid_item },
        { QStringLiteral("20250301-101500"), { ".VorlenFile-Sync/x" }, invalid_item },
        { QStringLiteral("20250301-101500"), { QStringLiteral("x") + QChar(0) + "y" },
            invalid_item },
        { QStringLiteral("20250301-101500"), { "/x" }, invalid_item },
        { QStringLiteral("20250301-101500"), { "a" }, "No selected sync trash items were found." },
        { QStringLiteral("20250302-000000"), { "x" },
            "The selected sync trash batch is not available." },
    };
    for (const Case &c : cases) {
        QString error;
        EXPECT_FALSE(vault_sync_restore_trash_batch(root_, c.batch, c.paths, &error))
            << c.batch.toStdString();
        EXPECT_EQ(error, c.message) << c.batch.toStdString();
        // The same folders serve every row, so this also guards the later rows against a change
        // made by an earlier one.
        EXPECT_EQ(ledger(), before);
    }
    // After all the refusals the batch can still be restored. A leading "./" is accepted although
    // a dot component further in was refused.
    QString error;
    ASSERT_TRUE(vault_sync_restore_trash_batch(
        root_, QStringLiteral("20250301-101500"), { " ./x " }, &error));
    EXPECT_EQ(read(QStringLiteral("x")), QByteArray("x"));
}

TEST_P(VaultSyncTrashStoreTest, BatchThatIsALinkOrAFileIsNotAvailable)
{
    // Both names exist in the trash but neither is a real folder, so the message differs from the
    // one for a batch that is missing.
    write(kTrash + QStringLiteral("file-batch"), "f");
    link(outside_, kTrash + QStringLiteral("20250301-101500"));
    QString error;
    EXPECT_FALSE(
        vault_sync_restore_trash_batch(root_, QStringLiteral("20250301-101500"), {}, &error));
    EXPECT_EQ(error, QStringLiteral("A linked or non-folder item blocks the local sync path."));
    EXPECT_FALSE(vault_sync_restore_trash_batch(root_, QStringLiteral("file-batch"), {}, &error));
    EXPECT_EQ(error, QStringLiteral("A linked or non-folder item blocks the local sync path."));
    expect_outside_untouched();
    // The name of the folder behind the link. Finding it in the root would mean that the link was
    // followed and its contents restored as if they were a batch.
    EXPECT_FALSE(exists(QStringLiteral("deep")));
}

TEST_P(VaultSyncTrashStoreTest, LinkedDestinationParentIsRefused)
{
    write(kTrash + QStringLiteral("20250301-101500/docs/a.txt"), "a");
    // The parent of the destination leads out of the root, so moving a.txt to docs/a.txt would put
    // it into the outside folder.
    link(outside_, QStringLiteral("docs"));
    QString error;
    EXPECT_FALSE(vault_sync_restore_trash_batch(
        root_, QStringLiteral("20250301-101500"), { "docs/a.txt" }, &error));
    EXPECT_EQ(
        error, QStringLiteral("A linked or non-folder item blocks the sync trash destination."));
    // The refusal must leave the file in its batch; the whole-batch restore below needs it there.
    EXPECT_EQ(read(kTrash + QStringLiteral("20250301-101500/docs/a.txt")), QByteArray("a"));
    expect_outside_untouched();
    // The whole batch treats the link like any item in the way: its folder goes beside it.
    ASSERT_TRUE(
        vault_sync_restore_trash_batch(root_, QStringLiteral("20250301-101500"), {}, &error))
        << error.toStdString();
    const QString docs
        = only_match(QString(), QStringLiteral(R"(docs \(VorlenFile restored \d{8}-\d{6}\))"));
    ASSERT_FALSE(docs.isEmpty());
    EXPECT_EQ(read(docs + QStringLiteral("/a.txt")), QByteArray("a"));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("docs"))).isSymLink());
    expect_outside_untouched();
}

// A destination that appears between the check and the move is never replaced.
TEST_P(VaultSyncTrashStoreTest, DestinationCreatedAtTheBoundaryIsKept)
{
    // The order matters: the first round leaves the docs folder in the root, so the whole-batch
    // round merges into it and again ends at docs/a.txt as its destination.
    for (const bool whole : { false, true }) {
        SCOPED_TRACE(whole ? "whole batch" : "selected");
        write(kTrash + QStringLiteral("20250301-101500/docs/a.txt"), "trashed");
        // Called right before the move with the source and the destination. Opening with NewOnly
        // fails if the file exists, which proves that the destination was still free after the
        // check.
        const auto boundary = [](const QString &, const QString &destination) {
            QFile racer(destination);
            ASSERT_TRUE(racer.open(QIODevice::NewOnly | QIODevice::WriteOnly));
            racer.write("raced in");
        };
        QString error;
        const QList<QString> paths = whole ? QList<QString>() : QList<QString> { "docs/a.txt" };
        // The move has to refuse an existing name by itself, since the check that came before it
        // is already out of date. It fails instead of picking another name.
        EXPECT_FALSE(vault_sync_restore_trash_batch(
            root_, QStringLiteral("20250301-101500"), paths, &error, boundary));
        EXPECT_EQ(error, QStringLiteral("Could not restore a sync trash item."));
        EXPECT_EQ(read(QStringLiteral("docs/a.txt")), QByteArray("raced in"));
        EXPECT_EQ(
            read(kTrash + QStringLiteral("20250301-101500/docs/a.txt")), QByteArray("trashed"));
        // Frees the destination for the next round, where the racing file has to be new again.
        ASSERT_TRUE(QFile::remove(path(QStringLiteral("docs/a.txt"))));
    }
}

// The parent is swapped for a link out of the root right before the move: nothing lands
// outside, and the item is back in its batch.
TEST_P(VaultSyncTrashStoreTest, ParentSwappedForALinkAtTheBoundaryWritesNothingOutside)
{
    for (const bool whole : { false, true }) {
        SCOPED_TRACE(whole ? "whole batch" : "selected");
        write(kTrash + QStringLiteral("20250301-101500/docs/a.txt"), "trashed");
        // A real folder at the time of the check, so the restore gets as far as the move.
        mkdir(QStringLiteral("docs"));
        // Renames the checked folder and puts a link to the outside folder under its old name. A
        // move that looked the path up again would land outside, and one that held on to the old
        // folder would land in moved-docs.
        const auto boundary = [this](const QString &, const QString &) {
            vault_sync_filesystem_test::move_behind_our_back(
                path(QStringLiteral("docs")), path(QStringLiteral("moved-docs")));
            link(outside_, QStringLiteral("docs"));
        };
        QString error;
        const QList<QString> paths = whole ? QList<QString>() : QList<QString> { "docs/a.txt" };
        EXPECT_FALSE(vault_sync_restore_trash_batch(
            root_, QStringLiteral("20250301-101500"), paths, &error, boundary));
        EXPECT_EQ(error, QStringLiteral("Could not restore a sync trash item."));
        expect_outside_untouched();
        // Three places are ruled out by the checks around this one, leaving the batch as the only
        // home of the file. A failed restore must not lose the item or strand it in the renamed
        // folder.
        EXPECT_EQ(
            read(kTrash + QStringLiteral("20250301-101500/docs/a.txt")), QByteArray("trashed"));
        EXPECT_FALSE(exists(QStringLiteral("moved-docs/a.txt")));
        // Removes the link first and then the renamed folder, so the next round can create docs
        // again.
        ASSERT_TRUE(QFile::remove(path(QStringLiteral("docs"))));
        ASSERT_TRUE(QDir(path(QStringLiteral("moved-docs"))).removeRecursively());
    }
}

TEST_P(VaultSyncTrashStoreTest, ConflictNamesCountOnAfterTheStamp)
{
    // A fixed stamp makes the names predictable, unlike in the restores above, which use the
    // current time.
    const QString stamp = QStringLiteral("20250301-101500");
    write(QStringLiteral("report.final.pdf"), "r");
    // The addition goes before the first dot and not the last, so all endings stay together:
    // "report.final.pdf" keeps ".final.pdf" and "archive.tar.gz" keeps ".tar.gz".
    EXPECT_EQ(vault_sync_restore_conflict_path(path(QStringLiteral("report.final.pdf")), stamp),
        path(QStringLiteral("report (VorlenFile restored 20250301-101500).final.pdf")));
    write(QStringLiteral("report (VorlenFile restored 20250301-101500).final.pdf"), "r1");
    // The plain stamp is now taken, so counting starts at 2 and goes up until a name is free.
    EXPECT_EQ(vault_sync_restore_conflict_path(path(QStringLiteral("report.final.pdf")), stamp),
        path(QStringLiteral("report (VorlenFile restored 20250301-101500-2).final.pdf")));
    // A dangling link holds its name: the exclusive move could not land on it.
    link(QStringLiteral("nowhere"),
        QStringLiteral("report (VorlenFile restored 20250301-101500-2).final.pdf"));
    EXPECT_EQ(vault_sync_restore_conflict_path(path(QStringLiteral("report.final.pdf")), stamp),
        path(QStringLiteral("report (VorlenFile restored 20250301-101500-3).final.pdf")));
    EXPECT_EQ(vault_sync_restore_conflict_path(path(QStringLiteral("archive.tar.gz")), stamp),
        path(QStringLiteral("archive (VorlenFile restored 20250301-101500).tar.gz")));
    // Without a dot there is no ending to keep, and the addition goes at the end.
    EXPECT_EQ(vault_sync_restore_conflict_path(path(QStringLiteral("README")), stamp),
        path(QStringLiteral("README (VorlenFile restored 20250301-101500)")));
    mkdir(QStringLiteral("docs.old (VorlenFile restored 20250301-101500)"));
    // A folder name has no ending, so "docs.old" stays whole with the addition after it. The first
    // choice was taken by the folder made above, which gives "-2".
    EXPECT_EQ(vault_sync_restore_directory_conflict_path(path(QStringLiteral("docs.old")), stamp),
        path(QStringLiteral("docs.old (VorlenFile restored 20250301-101500-2)")));
    // This name is held by the dangling link. An ordinary existence check follows links and would
    // call it free.
    EXPECT_TRUE(vault_sync_path_occupied(
        path(QStringLiteral("report (VorlenFile restored 20250301-101500-2).final.pdf"))));
    EXPECT_FALSE(vault_sync_path_occupied(path(QStringLiteral("none"))));
}

// Every TEST_P above runs once per file system, because moves, links and change times are the file
// system's work. The last argument turns the parameter into the readable end of the test name.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, VaultSyncTrashStoreTest, ::testing::Values("shm", "build"), scratch_name);

} // namespace vault_sync_trash_store_test
