// The receipts of completed uploads wait for the root's next pass: each must come back exactly
// as the upload gave it, a replaced or refused one never, and tens of thousands of them must
// stay a few megabytes.

#include "desktop_agent/vault_sync/pass/vault_sync_upload_receipts.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorlen::desktop::vault_sync {
namespace {

DesktopUploadSourceIdentity identity(quint64 file, std::int64_t stamp = 1700000000123456789)
{
    DesktopUploadSourceIdentity read;
    read.device_id = QStringLiteral("2049");
    read.file_id = QString::number(file);
    read.size = 4096;
    read.last_write_stamp = stamp;
    read.change_stamp = stamp + 7;
    return read;
}

QString digest(int n)
{
    return QStringLiteral("%1").arg(n, 64, 16, QLatin1Char('0'));
}

QString path(int n)
{
    return QStringLiteral("folder-%1/file-%2.bin").arg(n % 100).arg(n);
}

TEST(VaultSyncUploadReceiptsTest, AReceiptComesBackAsTheUploadGaveItAndAReplacedOneNever)
{
    VaultSyncUploadReceipts receipts;
    const QString upper = QStringLiteral("ABCDEF0123456789").repeated(4);
    ASSERT_TRUE(receipts.insert(
        QStringLiteral("Notizen/über.txt"), { QStringLiteral("object-9"), upper, identity(77) }));
    const std::optional<VaultSyncUploadReceipt> found
        = receipts.find(QStringLiteral("Notizen/über.txt"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->object_id, QStringLiteral("object-9"));
    EXPECT_EQ(found->sha256, upper.toLower());
    EXPECT_TRUE(desktop_upload_source_identity_matches(found->identity, identity(77)));
    EXPECT_EQ(found->identity.change_stamp, identity(77).change_stamp);
    EXPECT_FALSE(receipts.contains(QStringLiteral("Notizen/uber.txt")));

    // A new upload of the path replaces it; removed, or refused later, the path has none.
    ASSERT_TRUE(receipts.insert(QStringLiteral("Notizen/über.txt"),
        { QStringLiteral("object-10"), digest(1), identity(78) }));
    EXPECT_EQ(receipts.size(), 1);
    EXPECT_EQ(
        receipts.value(QStringLiteral("Notizen/über.txt")).object_id, QStringLiteral("object-10"));
    receipts.remove(QStringLiteral("Notizen/über.txt"));
    EXPECT_TRUE(receipts.isEmpty());
    EXPECT_FALSE(receipts.contains(QStringLiteral("Notizen/über.txt")));

    struct Refused
    {
        const char *name;
        VaultSyncUploadReceipt receipt;
    };
    DesktopUploadSourceIdentity journalled = identity(79);
    journalled.journal = DesktopUploadSourceJournal { 5, 6 };
    DesktopUploadSourceIdentity lettered = identity(80);
    lettered.file_id = QStringLiteral("file-80");
    const std::vector<Refused> refused {
        { "a digest one digit short",
            { QStringLiteral("object-1"), digest(1).left(63), identity(81) } },
        { "a digest that is not hex",
            { QStringLiteral("object-1"), digest(1).left(63) + u'g', identity(81) } },
        { "no object", { QString(), digest(1), identity(81) } },
        { "an identity with a journal", { QStringLiteral("object-1"), digest(1), journalled } },
        { "a file id that is not a number", { QStringLiteral("object-1"), digest(1), lettered } },
    };
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(receipts.insert(
            QStringLiteral("a.txt"), { QStringLiteral("object-0"), digest(0), identity(1) }));
        EXPECT_FALSE(receipts.insert(QStringLiteral("a.txt"), c.receipt));
        EXPECT_FALSE(receipts.contains(QStringLiteral("a.txt")));
        EXPECT_EQ(receipts.size(), 0);
    }
}

// A first sync of 100,000 files hands a pass 40,000 receipts and more; as a hash of texts each
// took some 670 bytes, which is why only 16,384 were kept and the pass read the rest again.
TEST(VaultSyncUploadReceiptsTest, FortyThousandReceiptsAreAllFoundInUnder192BytesEach)
{
    constexpr int count = 40000;
    VaultSyncUploadReceipts receipts;
    for (int n = 0; n < count; ++n)
        ASSERT_TRUE(receipts.insert(
            path(n), { QStringLiteral("object-%1").arg(n), digest(n), identity(n + 1) }));
    EXPECT_EQ(receipts.size(), count);
    for (int n = 0; n < count; n += 997) {
        const std::optional<VaultSyncUploadReceipt> found = receipts.find(path(n));
        ASSERT_TRUE(found) << n;
        EXPECT_EQ(found->object_id, QStringLiteral("object-%1").arg(n));
        EXPECT_EQ(found->sha256, digest(n));
        EXPECT_EQ(found->identity.file_id, QString::number(n + 1));
    }
    EXPECT_FALSE(receipts.contains(path(count)));
    EXPECT_LE(receipts.bytes_held(), 192 * count);
}

// The same files uploaded again and again between two passes (an editor's saves) each leave a
// replaced receipt behind: those are given back, so the room follows the receipts held.
TEST(VaultSyncUploadReceiptsTest, ReplacedReceiptsGiveTheirRoomBack)
{
    VaultSyncUploadReceipts receipts;
    for (int round = 0; round < 2000; ++round) {
        for (int n = 0; n < 50; ++n)
            ASSERT_TRUE(receipts.insert(path(n),
                { QStringLiteral("object-%1").arg(round), digest(round), identity(n + 1) }));
    }
    EXPECT_EQ(receipts.size(), 50);
    EXPECT_EQ(receipts.value(path(49)).object_id, QStringLiteral("object-1999"));
    EXPECT_LE(receipts.bytes_held(), 64 * 1024);
}

// A pass reads the receipts it takes and adds none: the room they kept for more, a fifth of
// their tables at a first sync's end, went with them into the pass's peak.
TEST(VaultSyncUploadReceiptsTest, ReceiptsAPassTakesKeepNoRoomForMore)
{
    constexpr int count = 40000;
    const auto object = [](int n, bool again) {
        return (again ? QStringLiteral("object-again-%1") : QStringLiteral("object-%1")).arg(n);
    };
    for (const bool replaced : { false, true }) {
        SCOPED_TRACE(replaced ? "a tenth uploaded twice" : "each uploaded once");
        VaultSyncUploadReceipts receipts;
        for (int n = 0; n < count; ++n)
            ASSERT_TRUE(receipts.insert(path(n), { object(n, false), digest(n), identity(n + 1) }));
        // Uploaded twice: the first receipts are replaced, not kept.
        for (int n = 0; replaced && n < count; n += 10)
            ASSERT_TRUE(receipts.insert(path(n), { object(n, true), digest(n + 1), identity(n + 2) }));
        const auto again = [replaced](int n) { return replaced && n % 10 == 0; };
        receipts.squeeze();
        EXPECT_EQ(receipts.size(), count);
        qsizetype texts = 0;
        for (int n = 0; n < count; ++n) {
            const std::optional<VaultSyncUploadReceipt> found = receipts.find(path(n));
            ASSERT_TRUE(found) << n;
            EXPECT_EQ(found->object_id, object(n, again(n)));
            EXPECT_EQ(found->sha256, digest(again(n) ? n + 1 : n));
            EXPECT_EQ(found->identity.file_id, QString::number(again(n) ? n + 2 : n + 1));
            texts += path(n).toUtf8().size() + object(n, again(n)).size();
        }
        EXPECT_FALSE(receipts.contains(path(count)));
        // Each receipt's entry and texts, and the slots at 40 % full.
        EXPECT_LE(receipts.bytes_held(), 80 * count + texts + 4 * 131072);

        // Squeezed, it still takes more.
        ASSERT_TRUE(receipts.insert(path(count), { QStringLiteral("object-late"), digest(7), identity(7) }));
        EXPECT_EQ(receipts.value(path(count)).object_id, QStringLiteral("object-late"));
        EXPECT_EQ(receipts.size(), count + 1);
    }
}

// A first sync's end hands its pass a hundred thousand receipts, which it reads only while it
// compares content: set aside in a file they answer as they did in memory, take only their
// slots from the heap, come back whole for a change, and stay in memory where no file can be made.
TEST(VaultSyncUploadReceiptsTest, ReceiptsSetAsideInAFileAnswerAsInMemory)
{
    constexpr int count = 20000;
    const auto object = [](int n) { return QStringLiteral("object-%1").arg(n); };
    VaultSyncUploadReceipts receipts;
    for (int n = 0; n < count; ++n)
        ASSERT_TRUE(receipts.insert(path(n), { object(n), digest(n), identity(n + 1) }));
    ASSERT_TRUE(receipts.insert(QStringLiteral("Notizen/über.txt"), { object(-1), digest(1), identity(1) }));
    receipts.remove(path(5));
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    VaultSyncUploadReceipts aside = receipts;
    ASSERT_TRUE(aside.set_aside(folder.path()));
    EXPECT_TRUE(aside.aside());
    // Unnamed: nothing of them shows in the folder, whatever ends the agent.
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_EQ(aside.size(), receipts.size());
    EXPECT_LE(aside.bytes_held(), 4 * 65536 + 1024);
    for (int n = 0; n <= count; ++n) {
        const std::optional<VaultSyncUploadReceipt> held = receipts.find(path(n));
        const std::optional<VaultSyncUploadReceipt> found = aside.find(path(n));
        ASSERT_EQ(found.has_value(), held.has_value()) << n;
        ASSERT_EQ(found.has_value(), n != 5 && n != count) << n;
        if (!found)
            continue;
        EXPECT_EQ(found->object_id, object(n));
        EXPECT_EQ(found->sha256, digest(n));
        EXPECT_TRUE(desktop_upload_source_identity_matches(found->identity, identity(n + 1)));
    }
    EXPECT_EQ(aside.value(QStringLiteral("Notizen/über.txt")).object_id, object(-1));
    EXPECT_FALSE(aside.contains(QStringLiteral("Notizen/uber.txt")));

    // A copy shares the file; a change brings them back first and leaves the copy as it was.
    const VaultSyncUploadReceipts copy = aside;
    ASSERT_TRUE(aside.insert(path(5), { QStringLiteral("object-late"), digest(5), identity(6) }));
    EXPECT_FALSE(aside.aside());
    EXPECT_EQ(aside.size(), receipts.size() + 1);
    EXPECT_EQ(aside.value(path(5)).object_id, QStringLiteral("object-late"));
    EXPECT_EQ(aside.value(path(count - 1)).object_id, object(count - 1));
    EXPECT_TRUE(copy.aside());
    EXPECT_FALSE(copy.contains(path(5)));
    EXPECT_EQ(copy.value(path(7)).object_id, object(7));

    // No folder to write in: they stay in memory and answer from there.
    VaultSyncUploadReceipts kept = receipts;
    EXPECT_FALSE(kept.set_aside(folder.filePath(QStringLiteral("missing"))));
    EXPECT_FALSE(kept.set_aside(QString()));
    EXPECT_FALSE(kept.aside());
    EXPECT_EQ(kept.value(path(9)).object_id, object(9));
    EXPECT_EQ(kept.size(), receipts.size());
}

} // namespace
} // namespace vorlen::desktop::vault_sync
