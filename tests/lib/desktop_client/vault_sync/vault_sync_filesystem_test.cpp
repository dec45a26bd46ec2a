/*
 * Checks the file system layer of the sync against real files: identities of items, probes that
 * tell missing from unknown, folders opened and created without passing a link, and a rename that
 * never replaces anything. The rename test cases follow one path: inputs and identities are
 * checked, a boundary callback runs, the native rename is made through open folders, and the
 * result is proven or moved back. Races are played out by the tests themselves, either in that
 * callback or in a script hooked around the native rename call. The folder tests run once for each
 * of two scratch places, so that behaviour is seen on more than one file system where the machine
 * has them.
 */
#include "vault_sync_filesystem_test_support.h"

#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vault_sync_filesystem_test {

namespace {

// These texts are part of what is tested. Most refusals share the status Failed, so only the
// message shows which check stopped the rename.
const QString kUnsafe
    = QStringLiteral("The bound filesystem rename state is incomplete or unsafe.");
const QString kLinkedParent
    = QStringLiteral("A linked or replaced parent directory blocked the bound rename.");
const QString kIdentityChanged
    = QStringLiteral("The bound rename source, destination, or storage identity changed.");
// Differs from the text above by when the change is seen: this one is for a source that was right
// at first and changed while the boundary callback ran.
const QString kBoundaryChanged
    = QStringLiteral("The bound rename source changed at the final operation boundary.");
// For a move that was made, found wrong and taken back, with the source proven to be in its old
// place.
const QString kRestored
    = QStringLiteral("A bound filesystem path changed during the rename. The source was restored.");
// Also used when the item did go back but its old path cannot be proven any more, so it does not
// mean that the content is lost.
const QString kReversalFailed
    = QStringLiteral("A bound filesystem path changed during the rename and safe reversal failed.");

// Puts a NUL and one more character behind the text. As a C string it would end at the NUL and
// name the real item, so a call that forgot to check would wrongly succeed.
QString with_nul(const QString &text)
{
    return text + QChar(u'\0') + QStringLiteral("x");
}

// The description does not depend on the locale, so texts compare equal on any machine. The number
// must be a known errno value, because the function returns null for others and a std::string
// cannot be built from that.
std::string system_text(int error_number)
{
    return ::strerrordesc_np(error_number);
}

} // namespace

// ---- Identity text --------------------------------------------------------------------------

TEST(VaultSyncNativeIdentityText, WritesLowerCaseHexWithoutPadding)
{
    // The three numbers are volume, high and low half of the object id, in hex after "v1:". A zero
    // is written as a single 0 and 10 as "a".
    EXPECT_EQ(vault_sync_native_path_identity_string({ 0x1000012, 0, 0x2f5c1 }),
        QStringLiteral("v1:1000012:0:2f5c1"));
    EXPECT_EQ(vault_sync_native_path_identity_string({ 0, 0, 0 }), QStringLiteral("v1:0:0:0"));
    EXPECT_EQ(vault_sync_native_path_identity_string({ ~0ULL, 0xABCDEFULL, 10 }),
        QStringLiteral("v1:ffffffffffffffff:abcdef:a"));
}

// The comparison a scan makes instead of the text holds exactly where the text would be equal.
TEST(VaultSyncNativeIdentityText, ComparesAsItsText)
{
    // The values include zero and the largest 64-bit number, the ends of the range a written field
    // can have.
    const VaultSyncNativePathIdentity identities[] = {
        { 0x1000012, 0, 0x2f5c1 }, { 0, 0, 0 }, { ~0ULL, 0xABCDEFULL, 10 }, { ~0ULL, ~0ULL, ~0ULL }};
    // Several texts are near misses of the first identity: a capital V, a capital F, a doubled
    // zero, a colon at the end. Each names the same numbers to a lenient reader but is not the
    // same text.
    const QString texts[] = { QString(), QStringLiteral("v1:1000012:0:2f5c1"),
        QStringLiteral("V1:1000012:0:2f5c1"), QStringLiteral("v1:1000012:0:2F5C1"),
        QStringLiteral("v1:1000012:00:2f5c1"), QStringLiteral("v1:1000012:0:2f5c1:"),
        QStringLiteral("v1:0:0:0"), QStringLiteral("v1:0:0"), QStringLiteral("v1:ffffffffffffffff:abcdef:a"),
        QStringLiteral("v1:ffffffffffffffff:ffffffffffffffff:ffffffffffffffff") };
    for (const VaultSyncNativePathIdentity &identity : identities) {
        const QString made = vault_sync_native_path_identity_string(identity);
        // Each text is tried against each identity, and plain text equality is the yardstick, so a
        // shortcut in the comparison cannot be looser or stricter than the text.
        for (const QString &text : texts)
            EXPECT_EQ(vault_sync_native_path_identity_string_equals(text, identity), text == made)
                << made.toStdString() << " against " << text.toStdString();
        EXPECT_TRUE(vault_sync_native_path_identity_string_equals(made, identity));
    }
}

// Reading is a little wider than writing: white space around the whole text, capital hex digits
// and leading zeros are accepted. The field count, the lower-case "v1" and the digits themselves
// are not negotiable.
TEST(VaultSyncNativeIdentityText, ReadsOnlyTheExactForm)
{
    struct Case
    {
        const char *text;
        bool valid;
        VaultSyncNativePathIdentity identity;
    };
    // Length does not matter but value does: a 1 behind many zeros is read as 1, while a 1 with
    // sixteen zeros after it is one more than ffffffffffffffff and is refused. Signs, "0x" and
    // spaces inside a field are refused too, though common number parsers take them.
    const Case cases[] = {
        { "v1:1000012:0:2f5c1", true, { 0x1000012, 0, 0x2f5c1 } },
        { "  v1:1:2:3 \n", true, { 1, 2, 3 } },
        { "v1:ffffffffffffffff:0:FF", true, { ~0ULL, 0, 0xff } },
        { "v1:0000000000000000001:0:1", true, { 1, 0, 1 } },
        { "v1:10000000000000000:0:1", false, {} },
        { "V1:1:2:3", false, {} },
        { "v2:1:2:3", false, {} },
        { "v1:1:2", false, {} },
        { "v1:1:2:3:4", false, {} },
        { "v1::2:3", false, {} },
        { "v1:1:2:", false, {} },
        { "v1:0x1:2:3", false, {} },
        { "v1:-1:2:3", false, {} },
        { "v1:+1:2:3", false, {} },
        { "v1: 1:2:3", false, {} },
        { "v1:1g:2:3", false, {} },
        { "", false, {} },
        { "v1", false, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = vault_sync_native_path_identity_from_string(QString::fromUtf8(c.text));
        ASSERT_EQ(read.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*read, c.identity);
        }
    }
    // Built outside the table, since a const char * entry would end at the NUL. The trailing NUL
    // must not be trimmed away like a space.
    EXPECT_FALSE(
        vault_sync_native_path_identity_from_string(QStringLiteral("v1:1:2:3") + QChar(u'\0')));
}

// Rows and scanned entries keep an identity as its numbers only where the text is the one they
// give back: from a text, or from its UTF-8 bytes as the store reads them, alike.
TEST(VaultSyncNativeIdentityText, OnlyTheTextTheNumbersGiveReadsBackExactly)
{
    // Capital digits, padding and outer spaces can be read by the wider reader but are not what
    // the numbers write, so here they must give nothing. The accented letter makes the byte form
    // longer than the text form.
    const char *const texts[] = { "v1:1000012:0:2f5c1", "v1:0:0:0",
        "v1:ffffffffffffffff:ffffffffffffffff:ffffffffffffffff", "v1:1000012:0:2F5C1",
        "v1:01000012:0:2f5c1", "v1:1000012:00:2f5c1", " v1:1000012:0:2f5c1", "v1:1000012:0:2f5c1 ",
        "v1:10000000000000000:0:1", "V1:1:2:3", "v1:1:2", "v1:1:2:3:4", "v1::2:3", "v1:1:2:",
        "v1:0x1:2:3", "v1:-1:2:3", "v1:1:2:3\xc3\xa9", "   ", "", "803:2f5c1" };
    for (const char *raw : texts) {
        SCOPED_TRACE(raw);
        const QString text = QString::fromUtf8(raw);
        const auto read = vault_sync_native_path_identity_from_string(text);
        // The definition of exact: reading and writing again gives the same text. The strict
        // readers are measured against this round trip and not against a list of answers.
        const bool exact = read && vault_sync_native_path_identity_string(*read) == text;
        const auto from_text = vault_sync_native_path_identity_from_exact_string(text);
        const auto from_bytes = vault_sync_native_path_identity_from_exact_string(QByteArrayView(raw));
        EXPECT_EQ(from_text.has_value(), exact);
        // Compares the optionals as a whole, so the two readers must agree on a refusal as well as
        // on the numbers.
        EXPECT_EQ(from_bytes, from_text);
        if (exact) {
            EXPECT_EQ(*from_text, *read);
            EXPECT_TRUE(vault_sync_native_path_identity_string_equals(QByteArrayView(raw), *read));
        }
    }
    // A null text and a null byte view hold no first character to look at, so both must be turned
    // away before any parsing.
    EXPECT_FALSE(vault_sync_native_path_identity_from_exact_string(QString()));
    EXPECT_FALSE(vault_sync_native_path_identity_from_exact_string(QByteArrayView()));
    EXPECT_FALSE(vault_sync_native_path_identity_from_exact_string(QStringLiteral("v1:1:2:3") + QChar(u'\0')));
}

// ---- Identity and probes on real items ------------------------------------------------------

TEST_P(VaultSyncFolderTest, IdentitiesComeFromTheItemItselfNeverALink)
{
    write(QStringLiteral("a/file.txt"), "x");
    // The link target is relative to the folder the link is in, so "file.txt" here means
    // a/file.txt.
    link(QStringLiteral("file.txt"), QStringLiteral("a/link"));
    link(path(QStringLiteral("a")), QStringLiteral("dirlink"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("a/fifo"))).constData(), 0600), 0);

    // The word struct is needed because a function named stat hides the type name; the braces
    // start the fields at zero.
    struct stat st
    {
    };
    ASSERT_EQ(::lstat(QFile::encodeName(path(QStringLiteral("a/file.txt"))).constData(), &st), 0);
    const auto file = identity(QStringLiteral("a/file.txt"));
    ASSERT_TRUE(file);
    // Volume is the device number and the low half is the inode number. The high half is 0, since
    // an inode number fits in 64 bits here.
    EXPECT_EQ(file->volume_id, static_cast<quint64>(st.st_dev));
    EXPECT_EQ(file->object_id_high, 0u);
    EXPECT_EQ(file->object_id_low, static_cast<quint64>(st.st_ino));
    // A path spelled with "." and ".." is cleaned before it is looked at.
    EXPECT_EQ(vault_sync_native_path_identity(root_ + QStringLiteral("/a/./../a//file.txt")), file);
    EXPECT_EQ(
        vault_sync_native_path_identity_from_string(vault_sync_native_path_identity_string(*file)),
        file);

    EXPECT_TRUE(identity(QStringLiteral("a")));
    EXPECT_FALSE(identity(QStringLiteral("a/link"))) << "a link to a file has no identity";
    EXPECT_FALSE(identity(QStringLiteral("dirlink")));
    // A fifo is neither a file nor a folder and gets no identity, just like a link or a missing
    // item.
    EXPECT_FALSE(identity(QStringLiteral("a/fifo")));
    EXPECT_FALSE(identity(QStringLiteral("a/missing")));
    EXPECT_FALSE(vault_sync_native_path_identity(with_nul(path(QStringLiteral("a/file.txt")))));
    EXPECT_FALSE(vault_sync_native_path_identity(QString()));

    // An expected identity that is not there never matches, not even for an item that exists, so a
    // lost identity cannot turn into permission.
    EXPECT_TRUE(vault_sync_native_path_identity_matches(path(QStringLiteral("a/file.txt")), file));
    EXPECT_FALSE(
        vault_sync_native_path_identity_matches(path(QStringLiteral("a/file.txt")), std::nullopt));
    EXPECT_FALSE(vault_sync_native_path_identity_matches(path(QStringLiteral("a")), file));

    // The descriptor pins the folder itself; the checks below name entries relative to it and not
    // through a path that could be swapped.
    const Descriptor dir(
        ::open(QFile::encodeName(path(QStringLiteral("a"))).constData(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir.valid());
    EXPECT_EQ(vault_sync_native_identity_from_fd(dir.get()), identity(QStringLiteral("a")));
    EXPECT_FALSE(vault_sync_native_identity_from_fd(-1));
    EXPECT_EQ(vault_sync_native_identity_at(dir.get(), "file.txt"), file);
    EXPECT_FALSE(vault_sync_native_identity_at(dir.get(), "link"));
    EXPECT_FALSE(vault_sync_native_identity_at(dir.get(), QByteArray()));
    // The name must be one plain entry. With ".." the lookup would leave the held folder.
    EXPECT_FALSE(vault_sync_native_identity_at(dir.get(), ".."));
    // The length 10 is given because the constructor would otherwise stop at the NUL: eight
    // letters, the NUL and the x.
    EXPECT_FALSE(vault_sync_native_identity_at(dir.get(), QByteArray("file.txt\0x", 10)));
    EXPECT_FALSE(vault_sync_native_identity_at(-1, "file.txt"));

    // Absent is claimed only when the lookup proves it. A bad descriptor, an empty name or a name
    // with a slash gives false, so a caller must not read false as "the entry is there".
    EXPECT_TRUE(vault_sync_bound_entry_absent_at(dir.get(), "missing"));
    EXPECT_FALSE(vault_sync_bound_entry_absent_at(dir.get(), "file.txt"));
    EXPECT_FALSE(vault_sync_bound_entry_absent_at(dir.get(), "link")) << "a link is an entry";
    EXPECT_FALSE(vault_sync_bound_entry_absent_at(dir.get(), "file.txt/below"))
        << "unknown is not absent";
    EXPECT_FALSE(vault_sync_bound_entry_absent_at(-1, "missing"));
    EXPECT_FALSE(vault_sync_bound_entry_absent_at(dir.get(), QByteArray()));
}

// A wrong Missing could make a sync take a file for deleted, so anything not proven must come back
// as Failed with its error number.
TEST_P(VaultSyncFolderTest, ProbesTellMissingFromUnknown)
{
    write(QStringLiteral("file.txt"), "x");
    link(QStringLiteral("nowhere"), QStringLiteral("dangling"));
    // A link to itself. Probing the link would find it, so the case below goes through it with
    // "loop/x" to make the system give up with ELOOP.
    link(QStringLiteral("loop"), QStringLiteral("loop"));
    struct Case
    {
        QString path;
        VaultSyncNativePathState state;
        int error_number;
    };
    // A dangling link is Present, because the entry exists even if its target does not. Below a
    // plain file nothing can exist, so ENOTDIR counts as Missing like ENOENT. An empty path must
    // be caught early, since the system would answer ENOENT and it would look Missing. The name of
    // 300 letters is over the 255 byte limit for one name.
    const Case cases[] = {
        { path(QStringLiteral("file.txt")), VaultSyncNativePathState::Present, 0 },
        { path(QStringLiteral("dangling")), VaultSyncNativePathState::Present, 0 },
        { path(QStringLiteral("missing")), VaultSyncNativePathState::Missing, ENOENT },
        { path(QStringLiteral("file.txt/below")), VaultSyncNativePathState::Missing, ENOTDIR },
        { with_nul(path(QStringLiteral("file.txt"))), VaultSyncNativePathState::Failed, EINVAL },
        { QString(), VaultSyncNativePathState::Failed, EINVAL },
        { path(QStringLiteral("loop/x")), VaultSyncNativePathState::Failed, ELOOP },
        { path(QString(300, QLatin1Char('n'))), VaultSyncNativePathState::Failed, ENAMETOOLONG },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const VaultSyncNativePathProbeResult probe = vault_sync_native_path_probe(c.path);
        EXPECT_EQ(probe.state, c.state);
        EXPECT_EQ(probe.error_number, c.error_number);
        // Missing carries the system text too; the message is empty only when the error number is
        // 0.
        EXPECT_EQ(probe.message.toStdString(),
            c.error_number ? system_text(c.error_number) : std::string());
    }
}

TEST_P(VaultSyncFolderTest, ProbeInAnUnreadableFolderIsFailedNotMissing)
{
    // Root is not held back by folder permissions, so the lookup would succeed and prove nothing.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder; this probe needs a plain user";
    mkdir(QStringLiteral("closed"));
    write(QStringLiteral("closed/inner"), "x");
    // Mode 0 takes away the search right, so looking up "inner" fails with EACCES though it
    // exists. The mode is put back right after the probe and before the expectations, so the
    // folder can be removed again even if one of them fails.
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("closed"))).constData(), 0), 0);
    const VaultSyncNativePathProbeResult probe
        = vault_sync_native_path_probe(path(QStringLiteral("closed/inner")));
    ::chmod(QFile::encodeName(path(QStringLiteral("closed"))).constData(), 0700);
    EXPECT_EQ(probe.state, VaultSyncNativePathState::Failed);
    EXPECT_EQ(probe.error_number, EACCES);
    EXPECT_EQ(probe.message.toStdString(), system_text(EACCES));
}

// The id is written in decimal as major, colon, minor. An item that is missing or has an unusable
// path gives an empty text and not a made-up id.
TEST_P(VaultSyncFolderTest, StorageDeviceIdIsTheItemsMajorAndMinor)
{
    write(QStringLiteral("a/file.txt"), "x");
    struct stat st
    {
    };
    ASSERT_EQ(::lstat(QFile::encodeName(root_).constData(), &st), 0);
    const QByteArray expected
        = QByteArray::number(major(st.st_dev)) + ':' + QByteArray::number(minor(st.st_dev));
    EXPECT_EQ(vault_sync_storage_device_id(root_), expected);
    EXPECT_TRUE(vault_sync_storage_device_id(path(QStringLiteral("missing"))).isEmpty());
    EXPECT_TRUE(vault_sync_storage_device_id(with_nul(root_)).isEmpty());

    // An empty expected id asks only that both paths are on one device. A given id must be that
    // device as well, which is why "0:1" fails for the same two paths.
    EXPECT_TRUE(vault_sync_paths_share_expected_storage_device(
        path(QStringLiteral("a/file.txt")), root_, {}));
    EXPECT_TRUE(vault_sync_paths_share_expected_storage_device(
        path(QStringLiteral("a/file.txt")), root_, expected));
    EXPECT_FALSE(vault_sync_paths_share_expected_storage_device(
        path(QStringLiteral("a/file.txt")), root_, "0:1"));
    // A path that cannot be looked up shares a device with nothing. The bound rename gives the
    // matching answer, CrossDevice, for a missing destination folder.
    EXPECT_FALSE(
        vault_sync_paths_share_expected_storage_device(path(QStringLiteral("missing")), root_, {}));

    // Picks the scratch place this run is not using. If both are on one device there is no second
    // file system to compare with, and the rest is skipped.
    const QString other = GetParam() == "shm" ? QStringLiteral(VF_VAULT_SYNC_FS_SCRATCH)
                                              : QStringLiteral("/dev/shm");
    if (device_of(other) == st.st_dev)
        GTEST_SKIP() << "one file system only";
    EXPECT_FALSE(vault_sync_paths_share_expected_storage_device(root_, other, {}));
}

// ---- Bound folders --------------------------------------------------------------------------

TEST(VaultSyncBoundRelativePath, SplitsOnlyPathsStrictlyInsideTheRoot)
{
    struct Case
    {
        const char *path;
        bool bound;
        QList<QString> parents;
        const char *leaf;
    };
    // Paths are cleaned before they are compared: "/r/a/../b" is b in the root, while "/r/a/.." is
    // the root itself and is refused. "/rx/a" starts with the letters of "/r" but not with the
    // folder, so the match has to end at a slash.
    const Case cases[] = {
        { "/r/a", true, {}, "a" },
        { "/r/a/b/c.txt", true, { QStringLiteral("a"), QStringLiteral("b") }, "c.txt" },
        { "/r//a/./b/", true, { QStringLiteral("a") }, "b" },
        { "/r/a/../b", true, {}, "b" },
        { "/r", false, {}, "" },
        { "/r/", false, {}, "" },
        { "/r/a/..", false, {}, "" },
        { "/r/../x", false, {}, "" },
        { "/rx/a", false, {}, "" },
        { "/other/a", false, {}, "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const auto bound
            = vault_sync_bound_relative_path(QStringLiteral("/r"), QString::fromUtf8(c.path));
        ASSERT_EQ(bound.has_value(), c.bound);
        // A refused case has no value to look into, and reading it would be undefined.
        if (!bound)
            continue;
        EXPECT_EQ(bound->parent_segments, c.parents);
        EXPECT_EQ(bound->leaf_name, QString::fromUtf8(c.leaf));
    }
    EXPECT_FALSE(
        vault_sync_bound_relative_path(QStringLiteral("/r"), with_nul(QStringLiteral("/r/a"))));
    // An empty root must not be treated as a prefix of every path.
    EXPECT_FALSE(vault_sync_bound_relative_path(QString(), QStringLiteral("/r/a")));
}

// Opening walks one segment at a time from a held descriptor. A link is refused even though it
// leads to a folder inside the same root.
TEST_P(VaultSyncFolderTest, BoundDirectoriesNeverPassALink)
{
    mkdir(QStringLiteral("a/b"));
    link(path(QStringLiteral("a")), QStringLiteral("linked"));
    const Descriptor root(::open(QFile::encodeName(root_).constData(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(root.valid());
    const Descriptor walked(
        vault_sync_open_bound_directory(root.get(), { QStringLiteral("a"), QStringLiteral("b") }));
    EXPECT_EQ(vault_sync_native_identity_from_fd(walked.get()), identity(QStringLiteral("a/b")));
    // No segments means the root itself, handed back as a new descriptor. Closing that one must
    // leave the caller's root descriptor open.
    const Descriptor same(vault_sync_open_bound_directory(root.get(), {}));
    EXPECT_EQ(
        vault_sync_native_identity_from_fd(same.get()), vault_sync_native_path_identity(root_));
    EXPECT_NE(same.get(), root.get()) << "the caller owns a duplicate";

    // Each segment has to be one plain name. "a/b" as a single segment is refused although a and b
    // are both real folders, because the system would then walk two levels in one step without a
    // check in between.
    const QList<QList<QString>> refused = {
        { QStringLiteral("linked"), QStringLiteral("b") },
        { QStringLiteral("a"), QStringLiteral("..") },
        { QStringLiteral(".") },
        { QStringLiteral("a/b") },
        { QString() },
        { QStringLiteral("missing") },
        { with_nul(QStringLiteral("a")) },
    };
    // Refusal is the value -1, so no descriptor is left for the caller to close.
    for (const auto &segments : refused) {
        SCOPED_TRACE(segments.join(QLatin1Char('|')).toStdString());
        EXPECT_EQ(vault_sync_open_bound_directory(root.get(), segments), -1);
    }
    EXPECT_EQ(vault_sync_open_bound_directory(-1, {}), -1);
}

TEST_P(VaultSyncFolderTest, DirectoryTreesAreCreatedOneRealFolderAtATime)
{
    // Starts with old text in it, to show that success clears the error and a caller may reuse the
    // string.
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(
        vault_sync_ensure_real_directory_tree(root_, path(QStringLiteral("x/y/z")), &error));
    EXPECT_TRUE(error.isEmpty());
    for (const char *folder : { "x", "x/y", "x/y/z" }) {
        SCOPED_TRACE(folder);
        const QFileInfo info(path(QString::fromUtf8(folder)));
        EXPECT_TRUE(info.isDir());
        struct stat st
        {
        };
        ASSERT_EQ(::lstat(QFile::encodeName(info.filePath()).constData(), &st), 0);
        // Each new level is open to its owner only, the ones in between included, not just the
        // last folder.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Folders that are already there are no error, and the error pointer may be null.
    EXPECT_TRUE(
        vault_sync_ensure_real_directory_tree(root_, path(QStringLiteral("x/y/z")), nullptr))
        << "again";
    // The root as its own target needs nothing made and succeeds, unlike in the path splitter,
    // which refuses the root.
    EXPECT_TRUE(vault_sync_ensure_real_directory_tree(root_, root_, &error));

    write(QStringLiteral("file"), "keep");
    // Lies beside the root, so a folder made through the link "linked" would show up here and
    // could be found.
    const QString outside = scratch_path_ + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    link(outside, QStringLiteral("linked"));
    // Points at the real folder x. Used as a root it must be refused, because the root itself may
    // not be a link.
    ASSERT_EQ(::symlink(QFile::encodeName(path(QStringLiteral("x"))).constData(),
                  QFile::encodeName(scratch_path_ + QStringLiteral("/rootlink")).constData()),
        0);
    // Taken after the setup, so the comparison at the end covers the refused calls alone.
    const auto before = ledger();
    struct Case
    {
        QString root;
        QString target;
        QString message;
    };
    // The paths fall into groups: something in the way, a target outside, a bad root, and a name
    // no folder can have. The sibling is the root's own name with an x added, which a bare prefix
    // test would take for inside. The name of 300 letters gets past the path checks and fails only
    // when the folder is to be made.
    const Case cases[] = {
        { root_, path(QStringLiteral("file/below")),
            QStringLiteral("A linked or non-folder item blocks the sync trash destination.") },
        { root_, path(QStringLiteral("file")),
            QStringLiteral("A linked or non-folder item blocks the sync trash destination.") },
        { root_, path(QStringLiteral("linked/new")),
            QStringLiteral("A linked or non-folder item blocks the sync trash destination.") },
        { root_, scratch_path_ + QStringLiteral("/elsewhere"),
            QStringLiteral("The sync trash destination is outside the local sync folder.") },
        { root_, root_ + QStringLiteral("x/sibling"),
            QStringLiteral("The sync trash destination is outside the local sync folder.") },
        { scratch_path_ + QStringLiteral("/rootlink"),
            scratch_path_ + QStringLiteral("/rootlink/new"),
            QStringLiteral("The local sync folder is not a safe directory.") },
        { scratch_path_ + QStringLiteral("/missing"),
            scratch_path_ + QStringLiteral("/missing/new"),
            QStringLiteral("The local sync folder is not a safe directory.") },
        { root_, with_nul(path(QStringLiteral("n"))),
            QStringLiteral("The sync trash destination is not valid.") },
        { root_, path(QString(300, QLatin1Char('n'))),
            QStringLiteral("Could not create the local sync trash folder.") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        error.clear();
        EXPECT_FALSE(vault_sync_ensure_real_directory_tree(c.root, c.target, &error));
        EXPECT_EQ(error, c.message);
        // The refusal must be the same without an error string; a null pointer may not be written
        // to.
        EXPECT_FALSE(vault_sync_ensure_real_directory_tree(c.root, c.target, nullptr));
    }
    EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral("/new")))
        << "nothing was made through the link";
    // The linked root leads to x, so a folder made through it would have appeared as x/new.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("x/new"))));
    EXPECT_EQ(ledger(), before);
}

// Prepares the place for a download: missing parent folders are made, the file is not. An existing
// regular file is accepted and its content left as it is.
TEST_P(VaultSyncFolderTest, DownloadTargetsAreRegularFilesInsideTheRoot)
{
    QString error;
    ASSERT_TRUE(vault_sync_prepare_safe_download_path(
        root_, path(QStringLiteral("new/deep/file.bin")), &error))
        << error.toStdString();
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("new/deep"))).isDir());
    EXPECT_FALSE(exists(QStringLiteral("new/deep/file.bin"))) << "only the folders are prepared";
    write(QStringLiteral("existing.bin"), "old");
    EXPECT_TRUE(
        vault_sync_prepare_safe_download_path(root_, path(QStringLiteral("existing.bin")), &error));
    EXPECT_EQ(read(QStringLiteral("existing.bin")), QByteArray("old"));

    mkdir(QStringLiteral("folder"));
    // The link leads to a regular file in the same root and is still refused as a target, since
    // writing to it would change another item.
    link(QStringLiteral("existing.bin"), QStringLiteral("link.bin"));
    write(QStringLiteral("plain"), "x");
    const auto before = ledger();
    const QString unsafe = QStringLiteral("Vault Sync refused an unsafe local download path.");
    const QString blocked
        = QStringLiteral("A linked or non-file item blocks the local Vault download.");
    struct Case
    {
        QString target;
        QString message;
    };
    // The sync's own folder is refused in any mix of case, so a download cannot land among its
    // files. For "plain/below.bin" the parent is a file, and the message is the same sync trash
    // text that making a folder tree gives.
    const Case cases[] = {
        { root_, unsafe },
        { scratch_path_ + QStringLiteral("/outside.bin"), unsafe },
        { path(QStringLiteral(".vorlenfile-sync/trash/x.bin")), unsafe },
        { path(QStringLiteral(".VorlenFile-Sync/x.bin")), unsafe },
        { with_nul(path(QStringLiteral("n.bin"))), unsafe },
        { path(QStringLiteral("folder")), blocked },
        { path(QStringLiteral("link.bin")), blocked },
        { path(QStringLiteral("plain/below.bin")),
            QStringLiteral("A linked or non-folder item blocks the sync trash destination.") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        error.clear();
        EXPECT_FALSE(vault_sync_prepare_safe_download_path(root_, c.target, &error));
        EXPECT_EQ(error, c.message);
    }
    // The refusal must come before folders are made; otherwise a rejected path would leave its
    // parents behind.
    EXPECT_FALSE(exists(QStringLiteral(".vorlenfile-sync")));
    EXPECT_FALSE(exists(QStringLiteral(".VorlenFile-Sync")));
    EXPECT_EQ(ledger(), before);
}

// ---- The bound rename -----------------------------------------------------------------------

TEST_P(VaultSyncFolderTest, BoundRenameMovesAndProvesTheItem)
{
    write(QStringLiteral("a/file.txt"), "content");
    mkdir(QStringLiteral("b"));
    const auto root_identity = vault_sync_native_path_identity(root_);
    const auto source_identity = identity(QStringLiteral("a/file.txt"));
    int boundary_calls = 0;
    const auto result = vault_sync_bound_atomic_no_replace_rename(root_,
        root_ + QStringLiteral("/a/./file.txt"), path(QStringLiteral("b/moved.txt")), root_identity,
        source_identity, vault_sync_storage_device_id(root_),
        [&](const QString &source, const QString &destination) {
            ++boundary_calls;
            EXPECT_EQ(source, path(QStringLiteral("a/file.txt")))
                << "the callback sees cleaned paths";
            EXPECT_EQ(destination, path(QStringLiteral("b/moved.txt")));
        });
    EXPECT_TRUE(result.ok()) << result.message.toStdString();
    EXPECT_EQ(result.status, VaultSyncNoReplaceRenameStatus::Succeeded);
    // A rename keeps the inode, so the item at the new name must have the identity the source had.
    // That is the proof of the move.
    EXPECT_EQ(result.destination_identity, source_identity);
    EXPECT_TRUE(result.message.isEmpty());
    EXPECT_EQ(boundary_calls, 1);
    EXPECT_FALSE(exists(QStringLiteral("a/file.txt")));
    EXPECT_EQ(read(QStringLiteral("b/moved.txt")), QByteArray("content"));

    // A folder moves whole, with what it holds; an empty callback is skipped.
    write(QStringLiteral("tree/inner/x"), "x");
    // Both the expected device and the callback are empty, which means no fixed device and nothing
    // to call.
    const auto tree = vault_sync_bound_atomic_no_replace_rename(root_, path(QStringLiteral("tree")),
        path(QStringLiteral("b/tree")), root_identity, identity(QStringLiteral("tree")), {}, {});
    EXPECT_TRUE(tree.ok()) << tree.message.toStdString();
    EXPECT_EQ(read(QStringLiteral("b/tree/inner/x")), QByteArray("x"));
}

// The cases share one tree and so depend on each refusal leaving it alone; the content is checked
// after each case and not only at the end.
TEST_P(VaultSyncFolderTest, BoundRenameRefusesBadInputAndTouchesNothing)
{
    write(QStringLiteral("a/file.txt"), "content");
    write(QStringLiteral("taken/file.txt"), "other");
    mkdir(QStringLiteral("b"));
    mkdir(QStringLiteral("real/inner"));
    write(QStringLiteral("real/inner/file.txt"), "deep");
    write(QStringLiteral("folder/held"), "held");
    mkdir(QStringLiteral("occupied/folder"));
    write(QStringLiteral("occupied/folder/kept"), "kept");
    link(path(QStringLiteral("real")), QStringLiteral("linked"));
    link(QStringLiteral("a/file.txt"), QStringLiteral("filelink"));
    const auto root_identity = vault_sync_native_path_identity(root_);
    const auto file_identity = identity(QStringLiteral("a/file.txt"));
    // The identity of the file behind the link. Passing the right one makes sure the case is
    // refused for the link on its path and not for a wrong identity.
    const auto deep_identity = identity(QStringLiteral("real/inner/file.txt"));
    // Likewise the identity the link would lead to, so a lookup that followed "filelink" would
    // match and wrongly go on.
    const auto link_target_identity = file_identity;

    struct Case
    {
        const char *name;
        QString source;
        QString destination;
        std::optional<VaultSyncNativePathIdentity> root_identity;
        std::optional<VaultSyncNativePathIdentity> source_identity;
        QByteArray device;
        VaultSyncNoReplaceRenameStatus status;
        QString message; // empty: the system text of error_number
        int error_number;
    };
    const auto failed = VaultSyncNoReplaceRenameStatus::Failed;
    const QString source = path(QStringLiteral("a/file.txt"));
    const QString destination = path(QStringLiteral("b/file.txt"));
    // The table runs from bad paths and missing identities through device and root to links, stale
    // identities and taken names. A missing destination folder is reported as CrossDevice, because
    // a path that cannot be looked up has no device to share. Passing the file's identity as the
    // root's is enough to make the root look changed.
    const Case cases[] = {
        { "source is the root", root_, destination, root_identity, root_identity, {}, failed,
            kUnsafe, 0 },
        { "destination is the root", source, root_, root_identity, file_identity, {}, failed,
            kUnsafe, 0 },
        { "source outside", scratch_path_ + QStringLiteral("/x"), destination, root_identity,
            file_identity, {}, failed, kUnsafe, 0 },
        { "destination outside", source, scratch_path_ + QStringLiteral("/x"), root_identity,
            file_identity, {}, failed, kUnsafe, 0 },
        { "dot-dot out of the root", source, root_ + QStringLiteral("/b/../../x"), root_identity,
            file_identity, {}, failed, kUnsafe, 0 },
        { "NUL in the source", with_nul(source), destination, root_identity, file_identity, {},
            failed, kUnsafe, 0 },
        { "NUL in the destination", source, with_nul(destination), root_identity, file_identity, {},
            failed, kUnsafe, 0 },
        { "no root identity", source, destination, std::nullopt, file_identity, {}, failed, kUnsafe,
            0 },
        { "no source identity", source, destination, root_identity, std::nullopt, {}, failed,
            kUnsafe, 0 },
        { "another expected device", source, destination, root_identity, file_identity, "0:4242",
            VaultSyncNoReplaceRenameStatus::CrossDevice,
            QStringLiteral("The bound filesystem rename crossed or changed storage devices."), 0 },
        { "missing destination parent", source, path(QStringLiteral("nowhere/file.txt")),
            root_identity, file_identity, {}, VaultSyncNoReplaceRenameStatus::CrossDevice,
            QStringLiteral("The bound filesystem rename crossed or changed storage devices."), 0 },
        { "another root identity", source, destination, file_identity, file_identity, {}, failed,
            QStringLiteral("The local sync root changed before the bound rename."), 0 },
        { "link above the source", path(QStringLiteral("linked/inner/file.txt")), destination,
            root_identity, deep_identity, {}, failed, kLinkedParent, 0 },
        { "link above the destination", source, path(QStringLiteral("linked/inner/new.txt")),
            root_identity, file_identity, {}, failed, kLinkedParent, 0 },
        { "link at the source name", path(QStringLiteral("filelink")), destination, root_identity,
            link_target_identity, {}, failed, kIdentityChanged, 0 },
        { "stale source identity", source, destination, root_identity, deep_identity, {}, failed,
            kIdentityChanged, 0 },
        { "existing destination file", source, path(QStringLiteral("taken/file.txt")),
            root_identity, file_identity, {}, VaultSyncNoReplaceRenameStatus::DestinationExists,
            QString(), EEXIST },
        { "existing destination folder", path(QStringLiteral("folder")),
            path(QStringLiteral("occupied/folder")), root_identity,
            identity(QStringLiteral("folder")), {},
            VaultSyncNoReplaceRenameStatus::DestinationExists, QString(), 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = ledger();
        int boundary_calls = 0;
        const auto result = vault_sync_bound_atomic_no_replace_rename(root_, c.source,
            c.destination, c.root_identity, c.source_identity, c.device,
            [&](const QString &, const QString &) { ++boundary_calls; });
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.status, c.status);
        // A refusal names no destination identity, so a caller cannot record a move that was not
        // made.
        EXPECT_FALSE(result.destination_identity);
        // Only here was the native rename tried, since it is the call that finds the name taken.
        // The callback has then already run once, while the earlier refusals never reach it.
        if (c.status == VaultSyncNoReplaceRenameStatus::DestinationExists) {
            // A folder onto a non-empty folder may answer EEXIST or ENOTEMPTY.
            EXPECT_TRUE(result.error_number == EEXIST || result.error_number == ENOTEMPTY)
                << result.error_number;
            EXPECT_EQ(result.message.toStdString(), system_text(result.error_number));
            EXPECT_EQ(result.native_error, result.message);
            EXPECT_EQ(boundary_calls, 1);
        } else {
            EXPECT_EQ(result.message, c.message);
            // These refusals come from the checks themselves and not from a system call, so there
            // is no error number to pass on.
            EXPECT_EQ(result.error_number, 0);
            EXPECT_EQ(boundary_calls, 0);
        }
        EXPECT_EQ(ledger(), before);
        EXPECT_EQ(read(QStringLiteral("a/file.txt")), QByteArray("content"));
        EXPECT_EQ(read(QStringLiteral("taken/file.txt")), QByteArray("other"));
        EXPECT_EQ(read(QStringLiteral("occupied/folder/kept")), QByteArray("kept"));
        EXPECT_EQ(read(QStringLiteral("folder/held")), QByteArray("held"));
        EXPECT_FALSE(exists(QStringLiteral("b/file.txt")));
    }
}

// The path and the folders stay valid and only the file behind the name changes, so the identity
// has to be checked again after the callback.
TEST_P(VaultSyncFolderTest, BoundRenameSeesASourceReplacedInsideTheBoundary)
{
    write(QStringLiteral("a/file.txt"), "original");
    mkdir(QStringLiteral("b"));
    // The original is moved here and not deleted. While it exists its inode number cannot be given
    // to the replacement, which could otherwise look like the same file.
    mkdir(QStringLiteral("aside"));
    const auto source_identity = identity(QStringLiteral("a/file.txt"));
    const auto result
        = vault_sync_bound_atomic_no_replace_rename(root_, path(QStringLiteral("a/file.txt")),
            path(QStringLiteral("b/file.txt")), vault_sync_native_path_identity(root_),
            source_identity, {}, [&](const QString &, const QString &) {
                // Another program swaps the file for a new one of the same name.
                move_behind_our_back(
                    path(QStringLiteral("a/file.txt")), path(QStringLiteral("aside/file.txt")));
                write(QStringLiteral("a/file.txt"), "replacement");
            });
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.message, kBoundaryChanged);
    // The replacement belongs to someone else and must stay where it is: the change is seen before
    // the move, so nothing has to be taken back.
    EXPECT_EQ(read(QStringLiteral("a/file.txt")), QByteArray("replacement"));
    EXPECT_EQ(read(QStringLiteral("aside/file.txt")), QByteArray("original"));
    EXPECT_FALSE(exists(QStringLiteral("b/file.txt")));
}

// The folders are already held open when the race runs, so the native rename still works on the
// old ones. The swap is noticed only when the paths are compared with what is held.
TEST_P(VaultSyncFolderTest, BoundRenameCatchesFoldersSwappedAtTheBoundary)
{
    const QString away = scratch_path_ + QStringLiteral("/root-away");
    struct Case
    {
        const char *name;
        // Runs inside the boundary callback. It returns nothing, which also lets a case use
        // ASSERT_TRUE.
        std::function<void()> race;
        QString item_after; // where the content is found afterwards
    };
    // In the second case the file is back at its old path, in the third it is in the root that was
    // moved away. The place follows the held folder and not the name it once had.
    const Case cases[] = {
        { "source folder swapped for a link",
            [&] {
                move_behind_our_back(path(QStringLiteral("a")), path(QStringLiteral("a-moved")));
                link(QStringLiteral("a-moved"), QStringLiteral("a"));
            },
            path(QStringLiteral("a-moved/file.txt")) },
        { "destination folder swapped for a new one",
            [&] {
                move_behind_our_back(path(QStringLiteral("b")), path(QStringLiteral("b-moved")));
                mkdir(QStringLiteral("b"));
            },
            path(QStringLiteral("a/file.txt")) },
        { "root swapped for a new folder",
            [&] {
                move_behind_our_back(root_, away);
                ASSERT_TRUE(QDir().mkpath(root_));
            },
            away + QStringLiteral("/a/file.txt") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each race leaves the tree in another shape, the last one outside the root, so the whole
        // scratch folder is removed and built again before each case.
        ASSERT_TRUE(QDir(scratch_path_).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(root_));
        write(QStringLiteral("a/file.txt"), "content");
        mkdir(QStringLiteral("b"));
        const auto before = ledger();
        const auto result = vault_sync_bound_atomic_no_replace_rename(root_,
            path(QStringLiteral("a/file.txt")), path(QStringLiteral("b/file.txt")),
            vault_sync_native_path_identity(root_), identity(QStringLiteral("a/file.txt")), {},
            [&](const QString &, const QString &) { c.race(); });
        EXPECT_FALSE(result.ok());
        // The item went back through the folders it was bound to; the new paths cannot prove it.
        EXPECT_EQ(result.message, kReversalFailed);
        // Opened by its full path, since the item may now be outside root_, where read() with a
        // relative path would not look.
        QFile item(c.item_after);
        ASSERT_TRUE(item.open(QIODevice::ReadOnly));
        EXPECT_EQ(item.readAll(), QByteArray("content"));
        EXPECT_EQ(ledger(), before);
    }
}

// Call 0 is the move and call 1 the reversal. The root is taken away after the first, so the proof
// of the move fails, and put back before the second, so the proof of the reversal can succeed.
TEST_P(VaultSyncFolderTest, BoundRenameReversesAMoveWhoseRootWasSwappedAndBack)
{
    write(QStringLiteral("a/file.txt"), "content");
    mkdir(QStringLiteral("b"));
    const QString away = scratch_path_ + QStringLiteral("/root-away");
    const auto before = ledger();
    std::vector<int> calls;
    VaultSyncNativeRenameScript script;
    script.after_rename = [&](const VaultSyncNativeRenameCall &call) {
        calls.push_back(call.index);
        // Done once the move has been made, too late for the checks before it to notice.
        if (call.index == 0)
            move_behind_our_back(root_, away);
    };
    script.before_rename = [&](const VaultSyncNativeRenameCall &call) {
        if (call.index == 1) {
            EXPECT_EQ(call.source_name, QByteArray("file.txt"));
            // Brings the root back before the item is returned; without this the outcome is the
            // failed reversal of the next test.
            move_behind_our_back(away, root_);
        }
        // Zero lets the real rename go ahead.
        return 0;
    };
    // Has to stay in scope until the rename has returned, since the hooks refer to local variables
    // of this test.
    const ScopedRenameScript scripted(script);
    const auto result = vault_sync_bound_atomic_no_replace_rename(root_,
        path(QStringLiteral("a/file.txt")), path(QStringLiteral("b/file.txt")),
        vault_sync_native_path_identity(root_), identity(QStringLiteral("a/file.txt")), {}, {});
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.status, VaultSyncNoReplaceRenameStatus::Failed);
    // Even a complete reversal is a failure to the caller, with no error number, because no system
    // call went wrong.
    EXPECT_EQ(result.message, kRestored);
    EXPECT_FALSE(result.destination_identity);
    EXPECT_EQ(result.error_number, 0);
    EXPECT_EQ(calls, (std::vector<int> { 0, 1 })) << "the move and its reversal";
    EXPECT_EQ(read(QStringLiteral("a/file.txt")), QByteArray("content"));
    EXPECT_FALSE(exists(QStringLiteral("b/file.txt")));
    EXPECT_EQ(ledger(), before);
}

// Same start as the test before, but the root stays away. The two tests together separate
// "restored" from "cannot tell".
TEST_P(VaultSyncFolderTest, BoundRenameSaysSoWhenTheReversalCannotBeProven)
{
    write(QStringLiteral("a/file.txt"), "content");
    mkdir(QStringLiteral("b"));
    const QString away = scratch_path_ + QStringLiteral("/root-away");
    const auto before = ledger();
    VaultSyncNativeRenameScript script;
    script.after_rename = [&](const VaultSyncNativeRenameCall &call) {
        if (call.index == 0)
            move_behind_our_back(root_, away);
    };
    const ScopedRenameScript scripted(script);
    const auto result = vault_sync_bound_atomic_no_replace_rename(root_,
        path(QStringLiteral("a/file.txt")), path(QStringLiteral("b/file.txt")),
        vault_sync_native_path_identity(root_), identity(QStringLiteral("a/file.txt")), {}, {});
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.message, kReversalFailed);
    // The held folders moved with the root: the item went back to its place inside them.
    QFile moved_back(away + QStringLiteral("/a/file.txt"));
    ASSERT_TRUE(moved_back.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved_back.readAll(), QByteArray("content"));
    EXPECT_FALSE(QFileInfo::exists(away + QStringLiteral("/b/file.txt")));
    EXPECT_EQ(ledger(), before);
}

// The native call is scripted to fail, so errors that are hard to bring about on a real disk can
// be tried. One failure ends the attempt: a fallback such as copy and delete could replace a file
// or lose one.
TEST_P(VaultSyncFolderTest, BoundRenameMapsEveryNativeErrorAndNeverTriesAgain)
{
    write(QStringLiteral("a/file.txt"), "content");
    mkdir(QStringLiteral("b"));
    // Several numbers share a status. EINVAL is counted as Unsupported, since the kernel gives it
    // when a file system does not know the no-replace flag. ENOTSUP and EOPNOTSUPP are one number
    // on Linux and are listed under both names.
    const struct
    {
        int error_number;
        VaultSyncNoReplaceRenameStatus status;
    } cases[] = {
        { EEXIST, VaultSyncNoReplaceRenameStatus::DestinationExists },
        { ENOTEMPTY, VaultSyncNoReplaceRenameStatus::DestinationExists },
        { EXDEV, VaultSyncNoReplaceRenameStatus::CrossDevice },
        { EINVAL, VaultSyncNoReplaceRenameStatus::Unsupported },
        { ENOTSUP, VaultSyncNoReplaceRenameStatus::Unsupported },
        { ENOSYS, VaultSyncNoReplaceRenameStatus::Unsupported },
        { EOPNOTSUPP, VaultSyncNoReplaceRenameStatus::Unsupported },
        { EACCES, VaultSyncNoReplaceRenameStatus::Failed },
        { EPERM, VaultSyncNoReplaceRenameStatus::Failed },
        { EIO, VaultSyncNoReplaceRenameStatus::Failed },
    };
    const auto before = ledger();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error_number);
        // Declared inside the loop and handed to the script, so each error starts counting from 0.
        int calls = 0;
        const ScopedRenameScript scripted(failing_renames(c.error_number, &calls));
        const auto result = vault_sync_bound_atomic_no_replace_rename(root_,
            path(QStringLiteral("a/file.txt")), path(QStringLiteral("b/file.txt")),
            vault_sync_native_path_identity(root_), identity(QStringLiteral("a/file.txt")), {}, {});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.error_number, c.error_number);
        EXPECT_EQ(result.native_error.toStdString(), system_text(c.error_number));
        EXPECT_EQ(result.message, result.native_error);
        EXPECT_FALSE(result.ok());
        // The count is 1 after the bound rename and 2 after the direct native call below, which
        // runs under the same script.
        EXPECT_EQ(calls, 1) << "no second way to rename";
        EXPECT_EQ(read(QStringLiteral("a/file.txt")), QByteArray("content"));
        EXPECT_FALSE(exists(QStringLiteral("b/file.txt")));
        EXPECT_EQ(ledger(), before);

        const Descriptor a(::open(
            QFile::encodeName(path(QStringLiteral("a"))).constData(), O_RDONLY | O_DIRECTORY));
        const Descriptor b(::open(
            QFile::encodeName(path(QStringLiteral("b"))).constData(), O_RDONLY | O_DIRECTORY));
        // The lower layer alone must map the error in the same way, so the bound rename passes its
        // answer on and does not translate it again.
        const auto native
            = vault_sync_bound_native_no_replace_rename(a.get(), "file.txt", b.get(), "file.txt");
        EXPECT_EQ(native.status, c.status);
        EXPECT_EQ(native.error_number, c.error_number);
        EXPECT_EQ(calls, 2);
    }
}

// Works straight on two held folders, without the checks of the bound rename. What this layer must
// hold by itself is plain names and no replacing.
TEST_P(VaultSyncFolderTest, NativeRenameRefusesUnusableNamesAndNeverReplaces)
{
    write(QStringLiteral("a/file.txt"), "content");
    write(QStringLiteral("b/file.txt"), "other");
    const Descriptor a(
        ::open(QFile::encodeName(path(QStringLiteral("a"))).constData(), O_RDONLY | O_DIRECTORY));
    const Descriptor b(
        ::open(QFile::encodeName(path(QStringLiteral("b"))).constData(), O_RDONLY | O_DIRECTORY));
    const auto taken
        = vault_sync_bound_native_no_replace_rename(a.get(), "file.txt", b.get(), "file.txt");
    EXPECT_EQ(taken.status, VaultSyncNoReplaceRenameStatus::DestinationExists);
    EXPECT_EQ(taken.error_number, EEXIST);
    EXPECT_EQ(taken.message.toStdString(), system_text(EEXIST));
    // Each of these would name something other than one entry of the held folder, or, with the
    // NUL, a different entry from the one meant. Code of its own refuses them with EINVAL, the
    // number the system also uses for a missing flag, but here the status is Failed and not
    // Unsupported.
    for (const QByteArray &name :
        { QByteArray(), QByteArray(".."), QByteArray("x/y"), QByteArray("file.txt\0y", 10) }) {
        SCOPED_TRACE(name.toStdString());
        const auto refused
            = vault_sync_bound_native_no_replace_rename(a.get(), "file.txt", b.get(), name);
        EXPECT_EQ(refused.status, VaultSyncNoReplaceRenameStatus::Failed);
        EXPECT_EQ(refused.error_number, EINVAL);
    }
    EXPECT_EQ(vault_sync_bound_native_no_replace_rename(-1, "file.txt", b.get(), "new").status,
        VaultSyncNoReplaceRenameStatus::Failed);
    // The same source is moved last, which also shows that none of the refused calls had taken it
    // away.
    const auto moved
        = vault_sync_bound_native_no_replace_rename(a.get(), "file.txt", b.get(), "new.txt");
    EXPECT_EQ(moved.status, VaultSyncNoReplaceRenameStatus::Succeeded);
    EXPECT_EQ(moved.error_number, 0);
    EXPECT_TRUE(moved.message.isEmpty());
    EXPECT_EQ(read(QStringLiteral("b/file.txt")), QByteArray("other"));
    // The old file and the moved one now stand side by side in b, each with its own content.
    EXPECT_EQ(read(QStringLiteral("b/new.txt")), QByteArray("content"));
}

TEST_P(VaultSyncFolderTest, RenameBetweenTwoFileSystemsIsCrossDevice)
{
    // Takes the scratch place this run does not use; both have to be on different devices for the
    // system to answer EXDEV.
    const QString other_base = GetParam() == "shm" ? QStringLiteral(VF_VAULT_SYNC_FS_SCRATCH)
                                                   : QStringLiteral("/dev/shm");
    if (device_of(other_base) == device_of(root_))
        GTEST_SKIP() << "one file system only";
    // The Xs are replaced to make a name of its own, and the folder is removed when the object
    // goes out of scope.
    QTemporaryDir other(other_base + QStringLiteral("/vf-vault-sync-other-XXXXXX"));
    ASSERT_TRUE(other.isValid());
    write(QStringLiteral("a/file.txt"), "content");
    const Descriptor a(
        ::open(QFile::encodeName(path(QStringLiteral("a"))).constData(), O_RDONLY | O_DIRECTORY));
    const Descriptor b(::open(QFile::encodeName(other.path()).constData(), O_RDONLY | O_DIRECTORY));
    const auto native
        = vault_sync_bound_native_no_replace_rename(a.get(), "file.txt", b.get(), "file.txt");
    EXPECT_EQ(native.status, VaultSyncNoReplaceRenameStatus::CrossDevice);
    EXPECT_EQ(native.error_number, EXDEV);
    EXPECT_EQ(read(QStringLiteral("a/file.txt")), QByteArray("content"));
    // No copy may be left on the other side, so a move across devices was not carried out by
    // copying.
    EXPECT_FALSE(QFileInfo::exists(other.filePath(QStringLiteral("file.txt"))));

    // The root's own device named as expected by the other file system's id.
    mkdir(QStringLiteral("b"));
    // Source and destination are both in the root and share a device, so only the expected id is
    // wrong. The rename must hold to that id and not just compare the two paths with each other.
    const auto bound
        = vault_sync_bound_atomic_no_replace_rename(root_, path(QStringLiteral("a/file.txt")),
            path(QStringLiteral("b/file.txt")), vault_sync_native_path_identity(root_),
            identity(QStringLiteral("a/file.txt")), vault_sync_storage_device_id(other.path()), {});
    EXPECT_EQ(bound.status, VaultSyncNoReplaceRenameStatus::CrossDevice);
    EXPECT_EQ(bound.message,
        QStringLiteral("The bound filesystem rename crossed or changed storage devices."));
    EXPECT_EQ(read(QStringLiteral("a/file.txt")), QByteArray("content"));
}

// Only the root and what is below it must be free of links. What lies above, such as a home folder
// that is itself a link, is left to the system to resolve.
TEST_P(VaultSyncFolderTest, RootsReachedThroughALinkedAncestorStillBind)
{
    const QString real = scratch_path_ + QStringLiteral("/real-home");
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/sync/a")));
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/sync/b")));
    ASSERT_EQ(::symlink(QFile::encodeName(real).constData(),
                  QFile::encodeName(scratch_path_ + QStringLiteral("/home")).constData()),
        0);
    // Here "home" is the link and "sync" a real folder, so the last part of the root path is not a
    // link.
    const QString linked_root = scratch_path_ + QStringLiteral("/home/sync");
    QFile file(linked_root + QStringLiteral("/a/file.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    // The identities are read through the same linked path the rename gets, as a caller would do
    // it.
    const auto result = vault_sync_bound_atomic_no_replace_rename(linked_root,
        linked_root + QStringLiteral("/a/file.txt"), linked_root + QStringLiteral("/b/file.txt"),
        vault_sync_native_path_identity(linked_root),
        vault_sync_native_path_identity(file.fileName()), {}, {});
    EXPECT_TRUE(result.ok()) << result.message.toStdString();
    EXPECT_TRUE(QFileInfo::exists(real + QStringLiteral("/sync/b/file.txt")));

    // The root itself must not be a link.
    const QString root_link = scratch_path_ + QStringLiteral("/rootlink");
    ASSERT_EQ(::symlink(QFile::encodeName(real + QStringLiteral("/sync")).constData(),
                  QFile::encodeName(root_link).constData()),
        0);
    // Moves the file back from b to a, as the first rename left it in b. The identities come from
    // the real paths and are right, so the refusal can only be due to the linked root.
    const auto refused = vault_sync_bound_atomic_no_replace_rename(root_link,
        root_link + QStringLiteral("/b/file.txt"), root_link + QStringLiteral("/a/file.txt"),
        vault_sync_native_path_identity(real + QStringLiteral("/sync")),
        vault_sync_native_path_identity(real + QStringLiteral("/sync/b/file.txt")), {}, {});
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(QFileInfo::exists(real + QStringLiteral("/sync/b/file.txt")));
}

// The tests compare GetParam() with "shm" to find the other scratch place. If that word were
// changed here, both runs would take /dev/shm as the other place.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, VaultSyncFolderTest, ::testing::Values("shm", "build"), scratch_name);

} // namespace vault_sync_filesystem_test
