// The send selection's folder walk on real folders: what it accepts, what it leaves out and
// why, where it stops, and that it never follows a link, hangs or leaks a descriptor.

#include "native_relay/send/relay_directory_selection.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace relay_directory_selection_test {

using vorlen::native::relay_scan_directory_selection;
using vorlen::native::RelayDirectorySelection;

// Counts the entries of Linux's /proc/self/fd. The listing may include the descriptor it uses
// itself, so a count means something only when compared with another taken the same way.
int open_descriptors()
{
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

// Gives each test an empty real folder and compares the descriptor count at teardown with the one
// from the start, so a leak in the walk fails the test that caused it.
class RelayDirectorySelectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        // The walk refuses items below a linked ancestor, so a temporary path that runs through a
        // link would turn every chosen item into an omission. The expected paths are built from
        // this resolved form as well.
        root_ = QDir(dir_.path()).canonicalPath();
        descriptors_ = open_descriptors();
    }
    void TearDown() override { EXPECT_EQ(open_descriptors(), descriptors_); }

    QString path(const QString &relative) const { return root_ + QLatin1Char('/') + relative; }
    // A failed ASSERT returns from this helper only, not from the test that called it, so the test
    // would carry on without the folder.
    void folder(const QString &relative) const { ASSERT_TRUE(QDir().mkpath(path(relative))); }
    // The default content is one byte, which makes the file count as a stream; pass {} for an
    // empty file.
    void file(const QString &relative, const QByteArray &bytes = QByteArrayLiteral("x")) const
    {
        QFile f(path(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The hook receives the absolute path of an item after its inspection and before it is opened,
    // which lets a test swap the item in that gap. The {} passed on in between is the cancel
    // callback, left unset.
    RelayDirectorySelection scan(const QStringList &relative,
        const std::function<void(const QString &)> &hook = {}) const
    {
        QList<QString> paths;
        for (const QString &r : relative)
            paths.append(path(r));
        return relay_scan_directory_selection(paths, {}, hook);
    }
    // Builds the exact text of an omission: absolute path, colon, space, reason.
    QString omission(const QString &relative, const char *reason) const
    {
        return path(relative) + QStringLiteral(": ") + QString::fromUtf8(reason);
    }

    QTemporaryDir dir_;
    QString root_;
    int descriptors_ = 0;
};

// Keeps the manifest's order, so comparing the result with a list checks the order as well as the
// names.
QStringList file_names(const RelayDirectorySelection &result)
{
    QStringList names;
    for (const auto &f : result.manifest.files)
        names.append(f.file_name);
    return names;
}

TEST_F(RelayDirectorySelectionTest, WalksDepthFirstInCodeUnitOrder)
{
    folder(QStringLiteral("top/sub"));
    folder(QStringLiteral("top/empty"));
    file(QStringLiteral("top/a.txt"), "aa");
    file(QStringLiteral("top/B.txt"), "b");
    file(QStringLiteral("top/.hidden"));
    file(QStringLiteral("top/sub/inner"), "123");
    file(QStringLiteral("top/zero"), {});
    // The folder and a file inside it, and the folder twice: each is walked once.
    const auto result = scan({ QStringLiteral("top"), QStringLiteral("top/a.txt"),
        QStringLiteral("top/") });
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_TRUE(result.omissions.isEmpty());
    EXPECT_EQ(result.manifest.version, 2);
    // The repeated choices add nothing: top, empty and sub appear once each, with the parent ahead
    // of its children.
    ASSERT_EQ(result.manifest.directories.size(), 3);
    const auto &top = result.manifest.directories.at(0);
    EXPECT_EQ(top.name, QStringLiteral("top"));
    EXPECT_TRUE(top.parent_id.isEmpty());
    // 36 characters is the length of a UUID written with hyphens and without braces.
    EXPECT_EQ(top.directory_id.size(), 36);
    EXPECT_EQ(result.manifest.directories.at(1).name, QStringLiteral("empty"));
    EXPECT_EQ(result.manifest.directories.at(2).name, QStringLiteral("sub"));
    // Code units sort '.' (0x2E) before 'B' (0x42) before 'a' (0x61), regardless of letter case.
    // Folders and files share one order, and a folder is walked when it is reached, so inner, from
    // sub, comes before zero.
    EXPECT_EQ(file_names(result),
        (QStringList { QStringLiteral(".hidden"), QStringLiteral("B.txt"), QStringLiteral("a.txt"),
            QStringLiteral("inner"), QStringLiteral("zero") }));
    ASSERT_EQ(result.files.size(), 5);
    // The snapshots and the manifest's file entries run in parallel: the same index means the same
    // file, and source_id equals child_id.
    for (int i = 0; i < result.files.size(); ++i) {
        const auto &snapshot = result.files.at(i);
        const auto &entry = result.manifest.files.at(i);
        EXPECT_EQ(snapshot.source_id, entry.child_id);
        EXPECT_EQ(snapshot.display_name, entry.file_name);
        EXPECT_EQ(snapshot.size, entry.size);
        EXPECT_FALSE(snapshot.source_identity_json.isEmpty());
        EXPECT_EQ(entry.parent_id,
            entry.file_name == QLatin1String("inner") ? result.manifest.directories.at(2).directory_id
                                                      : top.directory_id);
    }
    EXPECT_EQ(result.files.at(3).local_path, path(QStringLiteral("top/sub/inner")));
    EXPECT_EQ(result.files.at(3).size, 3);
}

TEST_F(RelayDirectorySelectionTest, HostileEntriesAreOmittedOrStop)
{
    // build runs just before its scan. The omissions must match in full and in order, and an empty
    // error means that the scan is expected to succeed.
    struct Case
    {
        const char *name;
        std::function<void()> build;
        QStringList chosen;
        QStringList omissions;
        QString error;
    };
    const QString link = QStringLiteral("Links are not transferred.");
    const QString unsupported = QStringLiteral("This item type is not supported.");
    const QList<Case> cases {
        { "link to a file and to a folder inside",
            [&] {
                folder(QStringLiteral("c1/in"));
                file(QStringLiteral("c1/in/f"));
                ASSERT_TRUE(QFile::link(path(QStringLiteral("c1/in/f")), path(QStringLiteral("c1/in/lf"))));
                // This link points to a parent of the folder being walked, so following it would
                // lead back into c1/in again and again. It sorts before lf, which puts its
                // omission first.
                ASSERT_TRUE(QFile::link(path(QStringLiteral("c1")), path(QStringLiteral("c1/in/ld"))));
            },
            { QStringLiteral("c1/in") },
            { omission(QStringLiteral("c1/in/ld"), "Links are not transferred."),
                omission(QStringLiteral("c1/in/lf"), "Links are not transferred.") },
            {} },
        { "a chosen link and a chosen item below a linked ancestor",
            [&] {
                folder(QStringLiteral("c2/real"));
                file(QStringLiteral("c2/real/f"));
                file(QStringLiteral("c2/ok"));
                // A link that is chosen and an item reached through a link get different reasons.
                // c2/ok is accepted, so the two omissions do not fail the scan.
                ASSERT_TRUE(QFile::link(path(QStringLiteral("c2/real")), path(QStringLiteral("c2/alias"))));
            },
            { QStringLiteral("c2/alias"), QStringLiteral("c2/alias/f"), QStringLiteral("c2/ok") },
            { omission(QStringLiteral("c2/alias"), "Links are not transferred."),
                omission(QStringLiteral("c2/alias/f"),
                    "This item's source ancestors cannot be read safely.") },
            {} },
        { "FIFO and socket inside",
            [&] {
                folder(QStringLiteral("c3"));
                file(QStringLiteral("c3/f"));
                // Opening a FIFO for reading normally blocks until a writer appears, so a walk
                // that simply opened each entry could hang here.
                ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("c3/fifo"))).constData(), 0600), 0);
                const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address {};
                address.sun_family = AF_UNIX;
                const QByteArray socketPath = QFile::encodeName(path(QStringLiteral("c3/sock")));
                // sun_path is a small fixed array, and the copy below has no bound of its own.
                // Strictly less also leaves a zero byte at the end, since the address starts
                // zeroed.
                ASSERT_LT(socketPath.size(), static_cast<qsizetype>(sizeof(address.sun_path)));
                std::memcpy(address.sun_path, socketPath.constData(), socketPath.size());
                // bind creates the socket's entry in the folder, and the entry stays after the
                // descriptor is closed. The walk thus meets a socket while the descriptor count is
                // back where it was.
                ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
                ::close(s);
            },
            { QStringLiteral("c3") },
            { omission(QStringLiteral("c3/fifo"), "This item type is not supported."),
                omission(QStringLiteral("c3/sock"), "This item type is not supported.") },
            {} },
        { "a chosen path that is gone", [&] { file(QStringLiteral("c4")); },
            { QStringLiteral("c4"), QStringLiteral("c4-gone") },
            { omission(QStringLiteral("c4-gone"), "This item cannot be inspected.") }, {} },
        { "an empty folder alone is a bundle", [&] { folder(QStringLiteral("c5")); },
            { QStringLiteral("c5") }, {}, {} },
        { "nothing accepted",
            [&] {
                folder(QStringLiteral("c6"));
                // Only the link is chosen, not the folder it points to. The scan fails because
                // nothing is left to send, but still reports why the link was left out.
                ASSERT_TRUE(QFile::link(path(QStringLiteral("c6")), path(QStringLiteral("c6-link"))));
            },
            { QStringLiteral("c6-link") },
            { omission(QStringLiteral("c6-link"), "Links are not transferred.") },
            QStringLiteral("No transferable files or folders were selected.") },
        { "no paths at all", [] {}, {}, {},
            QStringLiteral("No transferable files or folders were selected.") },
    };
    Q_UNUSED(link);
    Q_UNUSED(unsupported);
    for (const Case &c : cases) {
        // The cases share one root and are told apart by their names, c1 to c6, so what one leaves
        // behind does not show up in another's scan.
        c.build();
        const auto result = scan(c.chosen);
        EXPECT_EQ(result.ok, c.error.isEmpty()) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(result.omissions, c.omissions) << c.name;
        // Checking after each case ties a leak to that case; the check at teardown could only say
        // that one happened somewhere.
        EXPECT_EQ(open_descriptors(), descriptors_) << c.name;
    }
}

TEST_F(RelayDirectorySelectionTest, DepthLimit)
{
    QString chain = QStringLiteral("d");
    // The chain starts with one folder and the loop adds 127, which gives 128 nested folders, the
    // deepest tree accepted.
    for (int depth = 2; depth <= 128; ++depth)
        chain += QStringLiteral("/d");
    folder(chain);
    const auto accepted = scan({ QStringLiteral("d") });
    ASSERT_TRUE(accepted.ok) << accepted.error.toStdString();
    EXPECT_EQ(accepted.manifest.directories.size(), 128);
    // Only the 129th level is new. It fails the whole scan instead of being listed as an omission.
    folder(chain + QStringLiteral("/d"));
    const auto stopped = scan({ QStringLiteral("d") });
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.error, QStringLiteral("The selected tree exceeds the directory depth limit."));
}

TEST_F(RelayDirectorySelectionTest, FileStreamLimitCountsNonEmptyFilesOnly)
{
    QStringList chosen;
    // These 10000 one-byte files reach the limit exactly. The empty file brings the total to 10001
    // files and is still accepted, and the next non-empty one exceeds the limit.
    for (int i = 0; i < 10000; ++i) {
        const QString name = QString::number(i);
        file(name);
        chosen.append(name);
    }
    file(QStringLiteral("empty"), {});
    chosen.append(QStringLiteral("empty"));
    const auto accepted = scan(chosen);
    ASSERT_TRUE(accepted.ok) << accepted.error.toStdString();
    EXPECT_EQ(accepted.files.size(), 10001);
    file(QStringLiteral("one-more"));
    chosen.append(QStringLiteral("one-more"));
    const auto stopped = scan(chosen);
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.error, QStringLiteral("The selection exceeds the Zazuv file-stream limit."));
}

TEST_F(RelayDirectorySelectionTest, MetadataLimitComesFirstInsideAFolder)
{
    // Each record carries a 36-character parent id and a 200-character name; empty files are
    // no streams, so only the metadata estimate can stop this walk.
    folder(QStringLiteral("m"));
    // With the five digits added below, each name has 195 characters, which fits the 255-byte name
    // limit usual on Linux. The 3700 names alone come to 721500 bytes, while the number of files
    // stays far below 10000.
    const QString padding(190, QLatin1Char('n'));
    for (int i = 0; i < 3700; ++i)
        file(QStringLiteral("m/%1%2").arg(padding).arg(i, 5, 10, QLatin1Char('0')), {});
    const auto result = scan({ QStringLiteral("m") });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("The selected tree exceeds the transfer metadata limit."));
}

TEST_F(RelayDirectorySelectionTest, NamesAreComposedButPathsKeepTheirBytes)
{
    folder(QStringLiteral("names"));
    // On disk the name has 8 UTF-16 units, because the first accented letter is written as two;
    // composed, it has 7. The second accented letter is composed already and must not change.
    const QString decomposed = QStringLiteral("e\u0301t\u00e9.txt"); // "e" + combining acute
    file(QStringLiteral("names/") + decomposed);
    // A name that is not UTF-8 could never be opened again by its text.
    const QByteArray invalid = QFile::encodeName(path(QStringLiteral("names/"))) + "bad\xff";
    {
        // The byte 0xFF never occurs in valid UTF-8, so the file is created through the system
        // call, which takes the name as raw bytes.
        const int fd = ::open(invalid.constData(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // The temporary folder's own removal goes by text and cannot reach it: this goes by its bytes.
    const struct Unlink
    {
        QByteArray path;
        // Runs when the test body ends, also after a failed ASSERT, and before the fixture's dir_
        // member is destroyed and its folder removed.
        ~Unlink() { ::unlink(path.constData()); }
    } unlink_invalid { invalid };
    const auto result = scan({ QStringLiteral("names") });
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    ASSERT_EQ(result.files.size(), 1);
    EXPECT_EQ(result.files.at(0).display_name, decomposed.normalized(QString::NormalizationForm_C));
    EXPECT_EQ(result.manifest.files.at(0).file_name, result.files.at(0).display_name);
    // The path must keep the decomposed spelling: Linux file systems usually compare names byte by
    // byte, so the composed spelling would not find this file.
    EXPECT_EQ(result.files.at(0).local_path, path(QStringLiteral("names/") + decomposed));
    ASSERT_EQ(result.omissions.size(), 1);
    // Only the reason is compared, since the name in front of it has no exact text form to expect.
    EXPECT_TRUE(result.omissions.at(0).endsWith(QStringLiteral(": This item cannot be inspected.")));
}

TEST_F(RelayDirectorySelectionTest, SwappedFilesStopWithoutHanging)
{
    const struct
    {
        const char *name;
        // The FIFO case covers a swap after inspection, when the walk already takes the entry for
        // a regular file; an open that waits for a writer would hang the test.
        bool fifo;
    } cases[] = { { "another inode", false }, { "a FIFO", true } };
    for (const auto &c : cases) {
        folder(QStringLiteral("s"));
        file(QStringLiteral("s/f"));
        const QString target = path(QStringLiteral("s/f"));
        const auto result = scan({ QStringLiteral("s") }, [&](const QString &item) {
            // The hook is called for other items too, so it acts on the one path that is to be
            // swapped.
            if (item != target)
                return;
            // Made beside it and renamed over it, so the old inode cannot be reused.
            const QString replacement = path(QStringLiteral("s-new"));
            if (c.fifo)
                ASSERT_EQ(::mkfifo(QFile::encodeName(replacement).constData(), 0600), 0);
            else
                file(QStringLiteral("s-new"), "other");
            // rename replaces the target in one step, so the path is never missing and the walk
            // cannot mistake the swap for a deletion.
            ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(),
                          QFile::encodeName(target).constData()),
                0);
        });
        // Fails only if the scan accepted another regular file in place of the inspected one. For
        // the FIFO both outcomes are allowed here and narrowed down below.
        EXPECT_FALSE(result.ok && !c.fifo) << c.name;
        if (c.fifo) {
            // The guard refuses what is not a regular file: left out, or the walk stops.
            EXPECT_TRUE(!result.ok || result.files.isEmpty()) << c.name;
        } else {
            EXPECT_EQ(result.error,
                QStringLiteral("A selected source changed. Select the files and folders again."));
        }
        EXPECT_EQ(open_descriptors(), descriptors_) << c.name;
        // The next case builds the same names again and needs the folder gone, or it would start
        // with the swapped entry.
        ASSERT_TRUE(QDir(path(QStringLiteral("s"))).removeRecursively());
    }
}

// A folder is proven once, as it is opened in its parent: one swapped for another folder after
// its inspection is never listed, and a file reached through replaced folders stops the walk.
TEST_F(RelayDirectorySelectionTest, SwappedFoldersAreNeverListed)
{
    folder(QStringLiteral("w/inner"));
    file(QStringLiteral("w/inner/ours"));
    const QString inner = path(QStringLiteral("w/inner"));
    auto result = scan({ QStringLiteral("w") }, [&](const QString &item) {
        if (item != inner)
            return;
        // The inspected folder is moved, not deleted, so its inode stays in use and the new folder
        // cannot be given the same one. It lands outside w, so the scan cannot reach it by another
        // way.
        ASSERT_TRUE(QDir().rename(inner, path(QStringLiteral("moved"))));
        folder(QStringLiteral("w/inner"));
        file(QStringLiteral("w/inner/theirs"));
    });
    // A swapped folder costs only its own contents: the scan succeeds with w alone, and neither
    // ours nor theirs is listed.
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.omissions,
        QStringList { omission(QStringLiteral("w/inner"), "This folder cannot be read. Its contents are omitted.") });
    EXPECT_TRUE(result.files.isEmpty());

    ASSERT_TRUE(QDir(path(QStringLiteral("w"))).removeRecursively());
    folder(QStringLiteral("w/inner"));
    file(QStringLiteral("w/inner/f"));
    const QString listed = path(QStringLiteral("w/inner/f"));
    // Here the swap happens later, once the walk is already inside the folder and has inspected
    // the file. That file is unaltered and now lies at w2/inner/f, but its recorded path leads to
    // a different one, so the whole scan stops.
    result = scan({ QStringLiteral("w") }, [&](const QString &item) {
        if (item != listed)
            return;
        // The folders above the file are replaced by others holding a file of that name.
        ASSERT_TRUE(QDir().rename(path(QStringLiteral("w")), path(QStringLiteral("w2"))));
        folder(QStringLiteral("w/inner"));
        file(QStringLiteral("w/inner/f"));
    });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("A selected source changed. Select the files and folders again."));
}

// The metadata limit counts each record as the JSON writer would write it; counted without
// writing, every character must still cost what the writer makes of it.
TEST(RelaySelectionMetadataTest, TextIsCountedAsTheJsonWriterWritesIt)
{
    // Covers all 128 ASCII codes, since their cost varies: a letter takes one byte, a quote or a
    // newline two, and a control character without a short escape six.
    QString every_ascii;
    for (char16_t u = 0; u < 0x80; ++u)
        every_ascii.append(QChar(u));
    // The later texts sit on the edges of the UTF-8 lengths: U+07FF is the last character of two
    // bytes, U+0800 the first of three, U+FFFF the last of three, and the surrogate pairs take
    // four. Unpaired surrogates are included because the count must match whatever the writer puts
    // in their place.
    const QString texts[] = {
        QString(),
        every_ascii,
        QStringLiteral("plain name.txt"),
        QStringLiteral("\u00e9t\u00e9 \u0800\u07ff\uffff"),
        QStringLiteral("rocket \U0001F680 and \U0010FFFF"),
        QString(QChar(0xd800)) + QStringLiteral("lone high, lone low") + QChar(0xdc00),
        QString(QChar(0xdbff)),
    };
    for (const QString &text : texts) {
        const QByteArray written
            = QJsonDocument(QJsonObject { { QStringLiteral("k"), text } }).toJson(QJsonDocument::Compact);
        // {"k":"<text>"}
        EXPECT_EQ(vorlen::native::relay_selection_json_text_bytes(text), written.size() - 8)
            << written.toStdString();
    }
}

// The closing check counts the whole manifest the same way before it writes one out.
TEST_F(RelayDirectorySelectionTest, TheManifestIsCountedAsTheJsonWriterWritesIt)
{
    using vorlen::desktop::relay::RelayBundleManifest;
    RelayBundleManifest empty;
    // Even with no folders or files the manifest has a fixed frame, and this case checks the count
    // of that frame alone.
    empty.version = 2;
    RelayBundleManifest only_folder = empty;
    // The name has three characters but takes four bytes in JSON, because its quote is escaped.
    only_folder.directories.append({ QStringLiteral("d"), QString(), QStringLiteral("a\"b") });
    RelayBundleManifest version_one;
    // The manifest keeps its default version and gets -1 instead of a count, so a caller has to
    // test for it before comparing the result with a limit.
    EXPECT_EQ(vorlen::native::relay_selection_manifest_bytes(version_one), -1);

    folder(QStringLiteral("q/inner \\ \"quoted\""));
    file(QStringLiteral("q/inner \\ \"quoted\"/tab\there\u00e9"));
    // The size is part of the record as well: 123456 has six digits while the other files' sizes,
    // 1 and 0, have one, so a count that assumed a fixed width would be off.
    file(QStringLiteral("q/\U0001F680 big"), QByteArray(123456, 'b'));
    file(QStringLiteral("q/empty"), {});
    const auto walked = scan({ QStringLiteral("q") });
    ASSERT_TRUE(walked.ok) << walked.error.toStdString();
    for (const RelayBundleManifest &manifest : { empty, only_folder, walked.manifest }) {
        const qint64 written = QJsonDocument(vorlen::desktop::relay::relay_bundle_manifest_to_json(manifest))
                                   .toJson(QJsonDocument::Compact)
                                   .size();
        // The count must be exact, not just an upper bound, for the bare frame, a lone folder and
        // a real walk.
        EXPECT_EQ(vorlen::native::relay_selection_manifest_bytes(manifest), written);
    }
}

// Files are proven side by side, yet what the walk reports (files, omissions, the first stop)
// is in walk order, as one file after the other would give it.
TEST_F(RelayDirectorySelectionTest, FilesProvenSideBySideAreTakenInWalkOrder)
{
    folder(QStringLiteral("many/sub"));
    QStringList expected;
    for (int i = 0; i < 400; ++i) {
        // Padding to three digits makes code-unit order agree with numeric order; without it f100
        // would come before f20. The names start with f, so all of them precede the folder sub.
        const QString name = QStringLiteral("many/f%1").arg(i, 3, 10, QLatin1Char('0'));
        if (i == 100) {
            // The link and the FIFO sit in the middle of the run, so omissions must be kept in
            // order between files that are accepted.
            ASSERT_TRUE(QFile::link(path(QStringLiteral("many/f000")), path(name)));
        } else if (i == 200) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(path(name)).constData(), 0600), 0);
        } else {
            file(name);
            expected.append(path(name));
        }
    }
    for (int i = 0; i < 100; ++i) {
        const QString name = QStringLiteral("many/sub/g%1").arg(i, 3, 10, QLatin1Char('0'));
        file(name);
        expected.append(path(name));
    }
    const auto walked = scan({ QStringLiteral("many") });
    ASSERT_TRUE(walked.ok) << walked.error.toStdString();
    QStringList got;
    for (const auto &f : walked.files)
        got.append(f.local_path);
    // 400 - 2 = 398 files from many and 100 from sub, 498 in all, must arrive in exactly this
    // order.
    EXPECT_EQ(got, expected);
    EXPECT_EQ(walked.omissions,
        QStringList({ omission(QStringLiteral("many/f100"), "Links are not transferred."),
            omission(QStringLiteral("many/f200"), "This item type is not supported.") }));

    // A file swapped after its inspection stops the walk there, with what came before it.
    const QString target = path(QStringLiteral("many/f300"));
    const auto stopped = scan({ QStringLiteral("many") }, [&](const QString &item) {
        if (item != target)
            return;
        // Made beside it and renamed over it, so the old inode cannot be reused.
        file(QStringLiteral("many-new"), "other");
        ASSERT_EQ(::rename(QFile::encodeName(path(QStringLiteral("many-new"))).constData(),
                      QFile::encodeName(target).constData()),
            0);
    });
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.error, QStringLiteral("A selected source changed. Select the files and folders again."));
    // f000 to f299 are 300 entries, and without the link f100 and the FIFO f200 they leave 298
    // files. Both omissions come before the stop and are kept, while files after f300 must not
    // appear even if they were already proven.
    EXPECT_EQ(stopped.files.size(), 298);
    EXPECT_EQ(stopped.omissions.size(), 2);
}

TEST_F(RelayDirectorySelectionTest, CancelStopsTheWalk)
{
    folder(QStringLiteral("c/a"));
    file(QStringLiteral("c/a/f"));
    int asked = 0;
    // The callback answers false twice and true from the third call on, so the cancel arrives
    // after the walk has begun. It passes only if the walk asks at least three times for this
    // small tree.
    const auto result = relay_scan_directory_selection(
        { path(QStringLiteral("c")) }, [&asked] { return ++asked > 2; });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("Folder selection canceled."));
}

// Run as root the walk reads everything; the unreadable cases run in a child that drops to an
// unprivileged user first.
TEST_F(RelayDirectorySelectionTest, UnreadableFolderAndFile)
{
    // QTemporaryDir creates its folder for the owner alone, so without this the unprivileged child
    // could not reach u at all. The modes below are set explicitly too, so they do not depend on
    // the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(root_).constData(), 0755), 0);
    folder(QStringLiteral("u/closed"));
    file(QStringLiteral("u/closed/f"));
    file(QStringLiteral("u/secret"));
    file(QStringLiteral("u/open"));
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("u"))).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("u/closed"))).constData(), 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("u/secret"))).constData(), 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("u/open"))).constData(), 0644), 0);
    // The first entry is a complete omission text; the second is only a path, because the reason
    // given for the unreadable file is left open.
    const QStringList expected { omission(QStringLiteral("u/closed"),
                                     "This folder cannot be read. Its contents are omitted."),
        path(QStringLiteral("u/secret")) };

    // Reports through its return value, since a gtest failure recorded in the forked child would
    // not reach the parent: 2 means wrong counts, 3 wrong omissions, 0 success.
    const auto check = [&]() -> int {
        const auto result = scan({ QStringLiteral("u") });
        if (!result.ok || result.files.size() != 1 || result.omissions.size() != 2)
            return 2;
        // closed sorts before secret, which fixes the order of the two omissions; open lies
        // between them and is the one accepted file.
        if (result.omissions.at(0) != expected.at(0)
            || !result.omissions.at(1).startsWith(expected.at(1) + QStringLiteral(": ")))
            return 3;
        return 0;
    };
    // File modes already bind a user other than root, so the check can run directly in this
    // process.
    if (::geteuid() != 0) {
        EXPECT_EQ(check(), 0);
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on both ways out. Returning would run the fixture's cleanup
    // in the child and delete the temporary folder while the parent still uses it.
    if (child == 0) {
        // The group has to go first: once the user id is dropped, the process no longer has the
        // right to change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(4);
        ::_exit(check());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status is meaningful only if the child ended by itself, so a child killed by a
    // signal fails here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("u/closed"))).constData(), 0700), 0);
}

} // namespace relay_directory_selection_test
