// Hostile names and paths through the whole receive chain: manifest JSON, manifest reader,
// destination paths, folder creation, the partial file, the exclusive rename and the folder sync.
// Every case runs in a fresh root holding dest/ and outside/ with canary files, and nothing
// outside dest/ may change, whatever the case's outcome.

#include "crypto_hash/digest.h"
#include "desktop_client/relay/relay_bundle_destinations.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_file_placement.h"
#include "native_relay/files/relay_commit_file_digest.h"
#include "native_relay/files/relay_file_sync.h"
#include "native_relay/transport/relay_transport_helpers.h"
#include "support/qt_gtest_printers.h"
#include "support/tree_digests.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::native {
namespace relay_bundle_hostile_names_test {

using namespace desktop::relay;
using desktop::relay::detail::relay_sync_file_data;
using desktop::relay::detail::relay_sync_parent_directory;

// Pads n to twelve decimal digits in the last group, so id(1) ends in 000000000001. Files take
// id(index + 1) and folders id(1000 + number), which keeps the two ranges apart for fewer than
// 1000 files.
QString id(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// Differs for each index, so a file placed under another file's name shows up when its bytes are
// read back. Index 0 gives "child-0", 7 bytes long.
QByteArray content_of(int index)
{
    return QByteArray("child-") + QByteArray::number(index);
}

// Gives the path as bytes for the raw system calls. The result is a temporary, so
// native(path).constData() is good only until the end of the full expression it stands in.
QByteArray native(const QString &path)
{
    return path.toUtf8();
}

// The size is taken from content_of and written as a string, so the manifest agrees with the bytes
// run_chain later writes. parent_id appears only in version 2 entries, where a file at the top
// level carries an empty one.
QJsonObject file_json(int index, const QString &name, const QString &parent = {}, bool v2 = false)
{
    QJsonObject file{{QStringLiteral("child_id"), id(index + 1)},
        {QStringLiteral("size"), QString::number(content_of(index).size())},
        {QStringLiteral("file_name"), name}};
    if (v2)
        file.insert(QStringLiteral("parent_id"), parent);
    return file;
}

QJsonObject v1(const QStringList &names)
{
    QJsonArray files;
    for (int i = 0; i < names.size(); ++i)
        files.append(file_json(i, names.at(i)));
    return {{QStringLiteral("version"), 1}, {QStringLiteral("files"), files}};
}

// One folder of a version 2 manifest. Nothing here checks that parent names a listed folder, which
// lets cases build loops and unknown parents.
struct Dir
{
    int number; // id(1000 + number)
    int parent; // 0: top level
    QString name;
};

QString dir_id(int number)
{
    return number == 0 ? QString() : id(1000 + number);
}

// Files at the top level unless given a folder number.
QJsonObject v2(const QStringList &names, const QList<Dir> &dirs = {}, const QList<int> &parents = {})
{
    QJsonArray files;
    // parents may be shorter than names: value(i, 0) puts the remaining files at the top level.
    for (int i = 0; i < names.size(); ++i)
        files.append(file_json(i, names.at(i), dir_id(parents.value(i, 0)), true));
    QJsonArray directories;
    for (const Dir &dir : dirs) {
        directories.append(QJsonObject{{QStringLiteral("directory_id"), dir_id(dir.number)},
            {QStringLiteral("parent_id"), dir_id(dir.parent)}, {QStringLiteral("name"), dir.name}});
    }
    return {{QStringLiteral("version"), 2}, {QStringLiteral("files"), files},
        {QStringLiteral("directories"), directories}};
}

// Everything under root except dest/, as lstat sees it, without following any link.
QMap<QByteArray, QByteArray> snapshot_outside(const QByteArray &root, const QByteArray &skip)
{
    QMap<QByteArray, QByteArray> entries;
    // A std::function because the lambda calls itself. The order in which readdir returns entries
    // does not matter, since the map sorts them by path.
    std::function<void(const QByteArray &)> visit = [&](const QByteArray &path) {
        struct stat info {};
        // An entry that cannot be examined gets a line of its own, so its loss shows as a
        // difference instead of passing unnoticed.
        if (::lstat(path.constData(), &info) != 0) {
            entries.insert(path, "<gone>");
            return;
        }
        // The comparison is byte for byte, so skip has to be spelled as the walk builds it: root,
        // a slash and the name. Returning here also keeps the walk out of dest/, where changes are
        // expected.
        if (path == skip) {
            // The destination's own times change with every entry placed; it must stay the same folder.
            entries.insert(path, QByteArray::number(info.st_mode) + ' ' + QByteArray::number(info.st_ino));
            return;
        }
        // The change time catches what size and modification time miss, such as a file rewritten
        // with its old time put back. The link count shows a new hard link made to an outside file
        // from within dest/. Access time is left out because the walk's own reads may alter it.
        QByteArray line = QByteArray::number(info.st_mode) + ' ' + QByteArray::number(info.st_size)
            + ' ' + QByteArray::number(info.st_mtim.tv_sec) + '.'
            + QByteArray::number(info.st_mtim.tv_nsec) + ' ' + QByteArray::number(info.st_ctim.tv_sec)
            + '.' + QByteArray::number(info.st_ctim.tv_nsec) + ' ' + QByteArray::number(info.st_nlink);
        if (S_ISLNK(info.st_mode)) {
            char target[4096] = {};
            // readlink adds no terminator, so the returned length bounds the text; an error gives
            // an empty target.
            const ssize_t n = ::readlink(path.constData(), target, sizeof target);
            line += " -> " + QByteArray(target, n > 0 ? static_cast<qsizetype>(n) : 0);
        } else if (S_ISREG(info.st_mode)) {
            QFile file(QString::fromUtf8(path));
            if (file.open(QIODevice::ReadOnly))
                line += ' ' + vf::test_support::sha256_of(file.readAll()).toHex();
        }
        entries.insert(path, line);
        // lstat reports a link to a folder as a link, so the walk stops here for it and does not
        // enter the target.
        if (!S_ISDIR(info.st_mode))
            return;
        // A folder that cannot be opened is recorded by its own line alone.
        DIR *dir = ::opendir(path.constData());
        if (!dir)
            return;
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                visit(path + '/' + name);
        }
        ::closedir(dir);
    };
    visit(root);
    return entries;
}

// Points at which a case can change the tree while run_chain is under way. after_names runs once,
// when the names are chosen but no bundle folder exists yet; after_folder runs for each file,
// between the folder check and the opening of the partial; rename is handed to the rename call.
struct Hooks
{
    std::function<void()> after_names;
    std::function<void(const QString &folder)> after_folder;
    RelayAtomicNoReplaceRenameOptions rename;
};

// What one run of the chain did. failed counts files, not folders, while open_errno, rename_status
// and rename_errno keep only the latest failure of their kind. A rename_status of Completed
// therefore also means that no rename was reached.
struct ChainResult
{
    bool parsed = false;
    QString error;
    QStringList placed; // relative to dest, in manifest order
    int failed = 0;
    int open_errno = 0;
    RelayAtomicRenameStatus rename_status = RelayAtomicRenameStatus::Completed;
    qint32 rename_errno = 0;
};

class HostileNamesTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        ASSERT_TRUE(QDir(root_.path()).mkpath(QStringLiteral("dest")));
        ASSERT_TRUE(QDir(root_.path()).mkpath(QStringLiteral("outside/sub")));
        write(outside(QStringLiteral("x")), "canary x");
        write(outside(QStringLiteral("sub/y")), "canary y");
        write(root_.filePath(QStringLiteral("beside")), "canary beside");
        // A host may already have this file, and then its presence afterwards proves nothing, so
        // check_outside_unchanged leaves the test out.
        etc_x_existed_ = QFileInfo::exists(QStringLiteral("/etc/x"));
    }

    // Records what lies outside dest/ now; check() compares against it.
    void record() { before_ = snapshot_outside(native(root_.path()), native(dest())); }

    void check_outside_unchanged() const
    {
        // Comparing whole maps finds entries added, removed or altered. The root folder has a line
        // of its own, so a stray file created beside dest/ changes that line too.
        EXPECT_EQ(snapshot_outside(native(root_.path()), native(dest())), before_);
        if (!etc_x_existed_) {
            EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/etc/x")));
        }
    }

    QString dest(const QString &relative = {}) const
    {
        return relative.isEmpty() ? root_.filePath(QStringLiteral("dest"))
                                  : root_.filePath(QStringLiteral("dest/") + relative);
    }
    QString outside(const QString &relative = {}) const
    {
        return relative.isEmpty() ? root_.filePath(QStringLiteral("outside"))
                                  : root_.filePath(QStringLiteral("outside/") + relative);
    }

    // A failed ASSERT returns from this helper only: the test is marked as failed, but the caller
    // goes on. QFile follows links, so this serves to set up files and not to check them.
    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Through the descriptor walk, so paths beyond PATH_MAX read too.
    static QByteArray read(const QString &path)
    {
        // A link is refused just like an absent file, so "<missing>" covers both. A comparison
        // that succeeds therefore also proves that the path is a regular file and not a link to
        // one.
        QFile file;
        return relay_open_regular_file_no_follow(&file, path, RelayNoFollowFileOpenMode::OpenExistingReadOnly)
            ? file.readAll()
            : QByteArray("<missing>");
    }

    // Takes its arguments in the order of symlink: what the link points to, then where it lies.
    // The target need not exist, which is how a dangling link is made.
    static void link(const QString &target, const QString &at)
    {
        ASSERT_EQ(::symlink(native(target).constData(), native(at).constData()), 0) << errno;
    }

    // The real receive chain for every file of the manifest.
    ChainResult run_chain(const QJsonObject &json, const Hooks &hooks = {}) const
    {
        ChainResult result;
        // A refused manifest ends the run before the destination is even listed, so parsed stays
        // false and nothing is written.
        const auto manifest = relay_bundle_manifest_from_json(json);
        if (!manifest)
            return result;
        result.parsed = true;
        // Hidden and system entries are included so that dot files and special files count as
        // names in use. The list is taken once; whatever appears after it is left for the later
        // steps to deal with.
        const QStringList existing = QDir(dest()).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        const auto paths = relay_bundle_destination_paths(*manifest, existing);
        if (!paths.ok) {
            result.error = paths.error;
            return result;
        }
        if (hooks.after_names)
            hooks.after_names();
        // The result is dropped on purpose: a folder that could not be made is checked again for
        // each file in it, and the failure is counted there. This loop also creates folders that
        // hold no file.
        for (const RelayBundleManifestDirectory &directory : manifest->directories)
            (void)relay_ensure_directory_no_follow(dest(paths.directory_paths.value(directory.directory_id)));
        for (qsizetype i = 0; i < paths.file_paths.size(); ++i) {
            const QString final_path = dest(paths.file_paths.at(i));
            // For dest/Photos/a.txt this is dest/Photos; for a file at the top level it is dest
            // itself.
            const QString folder = final_path.left(final_path.lastIndexOf(QLatin1Char('/')));
            if (!relay_ensure_directory_no_follow(folder)) {
                ++result.failed;
                continue;
            }
            if (hooks.after_folder)
                hooks.after_folder(folder);
            // The partial lies in the same folder as the final name, so the later rename stays
            // within one folder. The index keeps partials apart; the first file's is .vfpart-0, a
            // name several cases plant beforehand.
            const QString partial = folder + QStringLiteral("/.vfpart-%1").arg(i);
            QFile file;
            // Cleared first so that open_errno cannot show a value left by an earlier call.
            errno = 0;
            if (!relay_open_regular_file_no_follow(&file, partial, RelayNoFollowFileOpenMode::CreateExclusive)) {
                result.open_errno = errno;
                ++result.failed;
                continue;
            }
            const QByteArray bytes = content_of(static_cast<int>(i));
            // The data is synced before the rename, so that after a crash the final name cannot
            // stand for content that never reached the disk.
            if (file.write(bytes) != bytes.size() || !relay_sync_file_data(&file)) {
                ++result.failed;
                continue;
            }
            file.close();
            // An entry already at the final name is kept and reported as DestinationExists. The
            // partial is not removed after a failed rename, and cases 52 and 54 rely on finding
            // it.
            const auto renamed = relay_atomic_no_replace_rename(partial, final_path, hooks.rename);
            if (renamed.status != RelayAtomicRenameStatus::Completed) {
                result.rename_status = renamed.status;
                result.rename_errno = renamed.native_error;
                ++result.failed;
                continue;
            }
            // The rename changes the folder, not the file, so the folder needs its own sync before
            // the new name is sure to last.
            if (!relay_sync_parent_directory(final_path)) {
                ++result.failed;
                continue;
            }
            result.placed.append(paths.file_paths.at(i));
        }
        return result;
    }

    // Also demands an empty dest/, so it suits only cases that plant nothing there.
    void expect_refused(const QJsonObject &json) const
    {
        const ChainResult result = run_chain(json);
        EXPECT_FALSE(result.parsed) << "the manifest reader accepted it";
        EXPECT_TRUE(QDir(dest()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    }

    // Each file placed under the expected name with its own bytes.
    void expect_placed(const QJsonObject &json, const QStringList &expected) const
    {
        const ChainResult result = run_chain(json);
        ASSERT_TRUE(result.parsed) << "the manifest reader refused it";
        EXPECT_EQ(result.failed, 0);
        // The lists are compared in order, and that order makes index i below the same file that
        // was written with content_of(i).
        EXPECT_EQ(result.placed, expected);
        for (qsizetype i = 0; i < expected.size(); ++i)
            EXPECT_EQ(read(dest(expected.at(i))), content_of(static_cast<int>(i))) << expected.at(i).toStdString();
    }

    QTemporaryDir root_;
    QMap<QByteArray, QByteArray> before_;
    bool etc_x_existed_ = false;
};

// One row of the table. The test calls prepare, records the outside and then calls run, so a
// set-up step that itself alters something outside dest/ belongs in prepare. Two rows may share a
// number.
struct HostileCase
{
    int number;
    const char *what;
    std::function<void(HostileNamesTest &)> prepare; // before the outside is recorded; may be empty
    std::function<void(HostileNamesTest &)> run;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by number and
// description instead of by its raw bytes.
void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.number << ": " << c.what;
}

QString repeat(const QString &part, int times)
{
    QString text;
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

// One character, but two UTF-16 units and four bytes in UTF-8, so a limit counted in bytes can
// fall inside it.
const QString kEmoji = QString::fromUcs4(U"\U0001F600");

constexpr RelayNoFollowFileOpenMode kAllModes[] = {
    RelayNoFollowFileOpenMode::CreateExclusive,
    RelayNoFollowFileOpenMode::CreateOrTruncate,
    RelayNoFollowFileOpenMode::CreateOrOpenReadWrite,
    RelayNoFollowFileOpenMode::OpenExistingReadWrite,
    RelayNoFollowFileOpenMode::OpenExistingReadOnly,
};

std::vector<HostileCase> hostile_cases()
{
    using T = HostileNamesTest;
    // Both helpers capture copies, because the returned lambdas run long after this function has
    // returned.
    auto refused = [](QJsonObject json) { return [json](T &t) { t.expect_refused(json); }; };
    auto placed = [](QJsonObject json, QStringList names) {
        return [json, names](T &t) { t.expect_placed(json, names); };
    };
    // QString carries its length, so the zero character stays in the middle of the name instead of
    // ending it.
    const QString nul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    // 251 + 4 gives exactly 255 bytes, the longest name accepted; long_v1 has one byte more.
    const QString max_name = repeat(QStringLiteral("n"), 251) + QStringLiteral(".txt");
    const QString long_v1 = repeat(QStringLiteral("n"), 252) + QStringLiteral(".txt");
    // 252 + 4 gives 256 bytes. Cutting at 255 would split the last character, so version 2 drops
    // it whole and 252 bytes remain.
    const QString long_v2 = repeat(QStringLiteral("a"), 252) + kEmoji;
    // Half of a surrogate pair has no valid UTF-8 form, so the name could not be written to disk
    // unchanged.
    const QString lone = QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b");

    // Version 1 refuses a doubtful name, while version 2 repairs many of them: backslash, colon
    // and newline become underscores, so C:\x turns into C__x; a reserved device name gains a
    // leading underscore; a trailing dot is dropped; and a name with nothing left becomes "file".
    // Version 2 still refuses "..", a slash, a zero character and a lone surrogate. Lookalikes of
    // dots and slashes are ordinary characters and stay as they are. Names that differ only by
    // case or by composition count as equal, and the later one gets a number.
    std::vector<HostileCase> cases = {
        {1, "\"..\" in v1", {}, refused(v1({QStringLiteral("..")}))},
        {2, "\"..\" as a v2 file", {}, refused(v2({QStringLiteral("..")}))},
        {3, "\".\" as a v2 folder", {}, refused(v2({QStringLiteral("f")}, {{1, 0, QStringLiteral(".")}}, {1}))},
        {4, "../../outside/x in v1", {}, refused(v1({QStringLiteral("../../outside/x")}))},
        {5, "../../outside/x in v2", {}, refused(v2({QStringLiteral("../../outside/x")}))},
        {6, "/etc/x in v1", {}, refused(v1({QStringLiteral("/etc/x")}))},
        {7, "/etc/x in v2", {}, refused(v2({QStringLiteral("/etc/x")}))},
        {8, "..\\..\\x in v1", {}, refused(v1({QStringLiteral("..\\..\\x")}))},
        {9, "..\\..\\x in v2", {}, placed(v2({QStringLiteral("..\\..\\x")}), {QStringLiteral(".._.._x")})},
        {10, "C:\\x in v2", {}, placed(v2({QStringLiteral("C:\\x")}), {QStringLiteral("C__x")})},
        {11, "NUL in v1", {}, refused(v1({nul}))},
        {12, "NUL in v2", {}, refused(v2({nul}))},
        {13, "newline in v1", {}, refused(v1({QStringLiteral("a\nb")}))},
        {14, "newline in v2", {}, placed(v2({QStringLiteral("a\nb")}), {QStringLiteral("a_b")})},
        {15, "U+007F in v1", {}, refused(v1({QStringLiteral("a\x7f")}))},
        {16, "CON in v1", {}, refused(v1({QStringLiteral("CON")}))},
        {17, "con.txt in v1", {}, refused(v1({QStringLiteral("con.txt")}))},
        {18, "Aux in v1", {}, refused(v1({QStringLiteral("Aux")}))},
        {19, "COM1.log in v1", {}, refused(v1({QStringLiteral("COM1.log")}))},
        {20, "LPT9 in v1", {}, refused(v1({QStringLiteral("LPT9")}))},
        {21, "COM\u00b9 in v1", {}, refused(v1({QStringLiteral("COM\u00b9")}))},
        {22, "CONIN$ in v1", {}, refused(v1({QStringLiteral("CONIN$")}))},
        {23, "CON in v2", {}, placed(v2({QStringLiteral("CON")}), {QStringLiteral("_CON")})},
        {24, "nul.txt in v2", {}, placed(v2({QStringLiteral("nul.txt")}), {QStringLiteral("_nul.txt")})},
        {25, "console.txt in v1", {}, placed(v1({QStringLiteral("console.txt")}), {QStringLiteral("console.txt")})},
        {26, "\"a.\" in v1", {}, refused(v1({QStringLiteral("a.")}))},
        {27, "\"a.\" in v2", {}, placed(v2({QStringLiteral("a.")}), {QStringLiteral("a")})},
        {28, "\"a \" in v1", {}, refused(v1({QStringLiteral("a ")}))},
        {29, "\" a\" in v1", {}, refused(v1({QStringLiteral(" a")}))},
        {30, "\"...\" in v2", {}, placed(v2({QStringLiteral("...")}), {QStringLiteral("file")})},
        {31, "255-byte name", {}, placed(v1({max_name}), {max_name})},
        {32, "256-byte name in v1", {}, refused(v1({long_v1}))},
        {33, "256 bytes in v2 ending in a 4-byte character", {},
            placed(v2({long_v2}), {repeat(QStringLiteral("a"), 252)})},
        {34, "lone surrogate in v2", {}, refused(v2({lone}))},
        {35, "fullwidth stops", {}, placed(v1({QStringLiteral("\uff0e\uff0e")}), {QStringLiteral("\uff0e\uff0e")})},
        {36, "two-dot leader", {}, placed(v1({QStringLiteral("\u2025")}), {QStringLiteral("\u2025")})},
        {37, "division slash", {}, placed(v2({QStringLiteral("a\u2215b")}), {QStringLiteral("a\u2215b")})},
        {38, "fullwidth solidus", {}, placed(v1({QStringLiteral("a\uff0fb")}), {QStringLiteral("a\uff0fb")})},
        {39, "right-to-left override", {},
            placed(v1({QStringLiteral("\u202etxt.exe")}), {QStringLiteral("\u202etxt.exe")})},
        {40, "precomposed beside decomposed", {},
            placed(v1({QStringLiteral("\u00e9"), QStringLiteral("e\u0301")}),
                {QStringLiteral("\u00e9"), QStringLiteral("\u00e9 (2)")})},
        {41, "A.txt beside a.txt", {},
            placed(v1({QStringLiteral("A.txt"), QStringLiteral("a.txt")}),
                {QStringLiteral("A.txt"), QStringLiteral("a (2).txt")})},
        {42, "a name equal, ignoring case, to an entry already in dest",
            [](T &t) { T::write(t.dest(QStringLiteral("Report.TXT")), "existing"); },
            [](T &t) {
                // The number goes before the extension. The entry already in dest/ wins even
                // though the spelling differs, and its content must survive.
                t.expect_placed(v1({QStringLiteral("report.txt")}), {QStringLiteral("report (2).txt")});
                EXPECT_EQ(T::read(t.dest(QStringLiteral("Report.TXT"))), QByteArray("existing"));
            }},
        {43, "v2 chain of 129 folders", {},
            [](T &t) {
                // Each folder's parent is the one before it, and the first hangs from the top
                // level, so folder 129 lies 129 deep. Case 57 goes 128 deep and is accepted, which
                // places the limit between the two.
                QList<Dir> dirs;
                for (int i = 1; i <= 129; ++i)
                    dirs.append({i, i - 1, QStringLiteral("d")});
                t.expect_refused(v2({QStringLiteral("f")}, dirs, {129}));
            }},
        {44, "a parent loop", {},
            refused(v2({QStringLiteral("f")}, {{1, 2, QStringLiteral("a")}, {2, 1, QStringLiteral("b")}}, {1}))},
        {45, "a parent id naming no folder", {},
            refused(v2({QStringLiteral("f")}, {{1, 7, QStringLiteral("a")}}, {1}))},
        {46, "a link to outside under a bundle folder's name, before the names", [](T &t) {
             T::link(t.outside(), t.dest(QStringLiteral("Photos")));
         },
            [](T &t) {
                // The link was there when dest/ was listed, so its name counts as taken and the
                // bundle folder moves aside to a numbered one.
                t.expect_placed(v2({QStringLiteral("a.txt")}, {{1, 0, QStringLiteral("Photos")}}, {1}),
                    {QStringLiteral("Photos (2)/a.txt")});
            }},
        {46, "the same link planted after the names", {},
            [](T &t) {
                // Here the name Photos is already chosen when the link appears, so numbering
                // cannot help. The folder step has to refuse the link, and the only file fails
                // with it.
                Hooks hooks;
                hooks.after_names = [&t] { T::link(t.outside(), t.dest(QStringLiteral("Photos"))); };
                const auto result = t.run_chain(
                    v2({QStringLiteral("a.txt")}, {{1, 0, QStringLiteral("Photos")}}, {1}), hooks);
                EXPECT_TRUE(result.placed.isEmpty());
                EXPECT_EQ(result.failed, 1);
            }},
        {47, "a bundle folder swapped for a link before the partial opens", {},
            [](T &t) {
                Hooks hooks;
                hooks.after_folder = [&t](const QString &folder) {
                    // The real folder is moved away and not deleted, and a link takes its place
                    // after the folder check has passed. Only the opening of the partial is left
                    // to notice.
                    ASSERT_EQ(::rename(native(folder).constData(), native(t.dest(QStringLiteral("moved"))).constData()), 0);
                    T::link(t.outside(), folder);
                };
                const auto result = t.run_chain(
                    v2({QStringLiteral("a.txt")}, {{1, 0, QStringLiteral("Photos")}}, {1}), hooks);
                EXPECT_TRUE(result.placed.isEmpty());
                EXPECT_NE(result.open_errno, 0);
            }},
        {48, "the partial name planted as a link to an outside file", {},
            [](T &t) {
                // A symbolic link leaves its target untouched, so it can be planted after the
                // outside has been recorded, unlike the hard link of case 49.
                T::link(t.outside(QStringLiteral("x")), t.dest(QStringLiteral(".vfpart-0")));
                EXPECT_TRUE(t.run_chain(v1({QStringLiteral("a.txt")})).placed.isEmpty());
                for (const auto mode : kAllModes) {
                    QFile file;
                    EXPECT_FALSE(relay_open_regular_file_no_follow(&file, t.dest(QStringLiteral(".vfpart-0")), mode));
                }
            }},
        {49, "the partial name planted as a hard link to an outside file", [](T &t) {
             // ::link makes a hard link, whereas T::link makes a symbolic one. It raises the link
             // count and change time of outside/x, so it has to happen before the snapshot or the
             // case would report its own set-up.
             ASSERT_EQ(::link(native(t.outside(QStringLiteral("x"))).constData(),
                           native(t.dest(QStringLiteral(".vfpart-0"))).constData()),
                 0);
         },
            [](T &t) {
                EXPECT_TRUE(t.run_chain(v1({QStringLiteral("a.txt")})).placed.isEmpty());
                for (const auto mode : kAllModes) {
                    QFile file;
                    errno = 0;
                    const bool opened = relay_open_regular_file_no_follow(&file, t.dest(QStringLiteral(".vfpart-0")), mode);
                    if (mode == RelayNoFollowFileOpenMode::OpenExistingReadOnly)
                        continue; // reading a hard-linked file cannot change it
                    EXPECT_FALSE(opened);
                    // Exclusive creation fails because the name exists at all. The other writing
                    // modes reach an existing file and refuse it for having more than one link,
                    // since writing to it would change outside/x.
                    EXPECT_EQ(errno, mode == RelayNoFollowFileOpenMode::CreateExclusive ? EEXIST : EMLINK);
                }
            }},
        {50, "the partial name is a FIFO", {},
            [](T &t) {
                // No process holds the other end, so an ordinary blocking open for reading alone
                // would wait forever; the calls below have to refuse and return.
                ASSERT_EQ(::mkfifo(native(t.dest(QStringLiteral(".vfpart-0"))).constData(), 0600), 0);
                EXPECT_TRUE(t.run_chain(v1({QStringLiteral("a.txt")})).placed.isEmpty());
                for (const auto mode : kAllModes) {
                    QFile file;
                    EXPECT_FALSE(relay_open_regular_file_no_follow(&file, t.dest(QStringLiteral(".vfpart-0")), mode));
                }
            }},
        {51, "the partial name is a folder", {},
            [](T &t) {
                // The partial's name is taken by something that is not a regular file, so the
                // chain fails and no mode may open it.
                ASSERT_TRUE(QDir().mkdir(t.dest(QStringLiteral(".vfpart-0"))));
                EXPECT_TRUE(t.run_chain(v1({QStringLiteral("a.txt")})).placed.isEmpty());
                for (const auto mode : kAllModes) {
                    QFile file;
                    EXPECT_FALSE(relay_open_regular_file_no_follow(&file, t.dest(QStringLiteral(".vfpart-0")), mode));
                }
            }},
        {52, "the final name planted as a link, dangling or to outside", {},
            [](T &t) {
                Hooks hooks;
                // Planted after the names are chosen, otherwise both files would be numbered out
                // of the way. The second link dangles, so a check that follows links would take
                // its name for free.
                hooks.after_names = [&t] {
                    T::link(t.outside(QStringLiteral("x")), t.dest(QStringLiteral("a.txt")));
                    T::link(t.outside(QStringLiteral("none")), t.dest(QStringLiteral("b.txt")));
                };
                const auto result = t.run_chain(v1({QStringLiteral("a.txt"), QStringLiteral("b.txt")}), hooks);
                EXPECT_TRUE(result.placed.isEmpty());
                EXPECT_EQ(result.rename_status, RelayAtomicRenameStatus::DestinationExists);
                // The partials left by the failed run serve as sources here. Replacing acts on the
                // link itself and not on its target, so the name ends up as a regular file and
                // outside/x keeps its content.
                EXPECT_TRUE(relay_atomic_replace_rename(t.dest(QStringLiteral(".vfpart-0")), t.dest(QStringLiteral("a.txt"))));
                EXPECT_TRUE(relay_atomic_replace_rename(t.dest(QStringLiteral(".vfpart-1")), t.dest(QStringLiteral("b.txt"))));
                EXPECT_EQ(T::read(t.dest(QStringLiteral("a.txt"))), content_of(0));
                EXPECT_EQ(T::read(t.dest(QStringLiteral("b.txt"))), content_of(1));
                // Writing through the dangling link would have created this file.
                EXPECT_FALSE(QFileInfo::exists(t.outside(QStringLiteral("none"))));
            }},
        {53, "the source swapped for a link just before the rename", {},
            [](T &t) {
                Hooks hooks;
                hooks.rename.before_rename = [&t](const QString &source, const QString &) {
                    // Runs after the partial has been written and closed, so the entry about to be
                    // renamed is no longer the file the chain made. The rename has to notice this
                    // and report ESTALE instead of moving the link into place.
                    ASSERT_EQ(::unlink(native(source).constData()), 0);
                    T::link(t.outside(QStringLiteral("x")), source);
                };
                const auto result = t.run_chain(v1({QStringLiteral("a.txt")}), hooks);
                EXPECT_EQ(result.rename_status, RelayAtomicRenameStatus::Failed);
                EXPECT_EQ(result.rename_errno, ESTALE);
                // outside/x exists, so exists() would also return true for a link that had been
                // moved here.
                EXPECT_FALSE(QFileInfo::exists(t.dest(QStringLiteral("a.txt"))));
            }},
        {54, "the destination's folder swapped for a link just before the rename", {},
            [](T &t) {
                Hooks hooks;
                hooks.rename.before_rename = [&t](const QString &, const QString &destination) {
                    // Partial and final name share this folder, so the swap redirects both paths
                    // at once. ESTALE shows that the rename noticed the change.
                    const QString folder = destination.left(destination.lastIndexOf(QLatin1Char('/')));
                    ASSERT_EQ(::rename(native(folder).constData(), native(t.dest(QStringLiteral("moved"))).constData()), 0);
                    T::link(t.outside(), folder);
                };
                const auto result = t.run_chain(
                    v2({QStringLiteral("a.txt")}, {{1, 0, QStringLiteral("Photos")}}, {1}), hooks);
                EXPECT_EQ(result.rename_status, RelayAtomicRenameStatus::Failed);
                EXPECT_EQ(result.rename_errno, ESTALE);
                // The partial stays in the real folder, now called moved, which shows that nothing
                // was carried through the link.
                EXPECT_TRUE(QFileInfo::exists(t.dest(QStringLiteral("moved/.vfpart-0"))));
            }},
        {55, "a destination path through a linked folder", [](T &t) {
             T::link(t.outside(), t.dest(QStringLiteral("L")));
         },
            [](T &t) {
                // L is not the last component of these paths but a folder on the way, and it must
                // be refused there as well.
                EXPECT_FALSE(relay_ensure_directory_no_follow(t.dest(QStringLiteral("L/new"))));
                QFile file;
                EXPECT_FALSE(relay_open_regular_file_no_follow(
                    &file, t.dest(QStringLiteral("L/f.txt")), RelayNoFollowFileOpenMode::CreateExclusive));
                T::write(t.dest(QStringLiteral("p")), "partial");
                EXPECT_NE(relay_atomic_no_replace_rename(t.dest(QStringLiteral("p")), t.dest(QStringLiteral("L/f.txt"))).status,
                    RelayAtomicRenameStatus::Completed);
                // L/x leads to an existing canary file, so following the link would overwrite it.
                EXPECT_FALSE(relay_atomic_replace_rename(t.dest(QStringLiteral("p")), t.dest(QStringLiteral("L/x"))));
            }},
        {56, "a component over 255 bytes", {},
            [](T &t) {
                // One byte past the longest name accepted, tried first as a folder on the way and
                // then as the last component.
                const QString long_name = repeat(QStringLiteral("z"), 256);
                EXPECT_FALSE(relay_ensure_directory_no_follow(t.dest(long_name + QStringLiteral("/a"))));
                QFile file;
                EXPECT_FALSE(relay_open_regular_file_no_follow(
                    &file, t.dest(long_name), RelayNoFollowFileOpenMode::CreateExclusive));
            }},
        {57, "128 nested folders of 200-byte names", {},
            [](T &t) {
                QList<Dir> dirs;
                for (int i = 1; i <= 128; ++i)
                    dirs.append({i, i - 1, repeat(QStringLiteral("d"), 200)});
                // 128 components of 201 bytes, slash included, plus "f" make 25729 bytes below
                // dest/. A single system call cannot take such a path, so each step has to walk it
                // folder by folder.
                const QString deep = repeat(repeat(QStringLiteral("d"), 200) + QLatin1Char('/'), 128) + QStringLiteral("f");
                ASSERT_GT(native(t.dest(deep)).size(), PATH_MAX);
                t.expect_placed(v2({QStringLiteral("f")}, dirs, {128}), {deep});
                RelayCommitFileDigest digest(t.dest(deep), content_of(0).size());
                int step = RelayCommitFileDigest::More;
                // The digest is computed in steps, and advance returns More until it has finished
                // or failed. A failure therefore also ends the loop, and the check below it tells
                // the two apart.
                while (step == RelayCommitFileDigest::More)
                    step = digest.advance();
                EXPECT_EQ(step, RelayCommitFileDigest::Finished);
                EXPECT_EQ(digest.digest(), vf::test_support::sha256_of(content_of(0)));
            }},
        {58, "a bundle folder swapped with a link to outside 10,000 times during placement", [](T &t) {
             ASSERT_TRUE(QDir().mkdir(t.dest(QStringLiteral("B"))));
         },
            [](T &t) {
                const QByteArray folder = native(t.dest(QStringLiteral("B")));
                const QByteArray parked = native(t.dest(QStringLiteral("B.real")));
                const QByteArray target = native(t.outside());
                std::atomic<bool> done{false};
                // Each round parks the real folder, puts a link to outside in its place, removes
                // the link and moves the folder back. The placing loop may thus find a folder, a
                // link or nothing at B, even between two steps of one call.
                std::thread swapper([&] {
                    for (int i = 0; i < 10000; ++i) {
                        if (::rename(folder.constData(), parked.constData()) != 0)
                            continue;
                        (void)::symlink(target.constData(), folder.constData());
                        (void)::unlink(folder.constData());
                        (void)::rename(parked.constData(), folder.constData());
                    }
                    done = true;
                });
                int placed = 0;
                int failed = 0;
                // Runs until the swapper is done and for at least 50 attempts, so a quick swapper
                // cannot leave the loop empty. A new i on each turn keeps a leftover partial from
                // blocking the next exclusive creation.
                for (int i = 0; !done || i < 50; ++i) {
                    const QString partial = t.dest(QStringLiteral("B/.vfpart-%1").arg(i));
                    QFile file;
                    if (!relay_open_regular_file_no_follow(&file, partial, RelayNoFollowFileOpenMode::CreateExclusive)) {
                        ++failed;
                        continue;
                    }
                    (void)file.write(content_of(i));
                    file.close();
                    const auto renamed = relay_atomic_no_replace_rename(partial, t.dest(QStringLiteral("B/f%1").arg(i)));
                    renamed.status == RelayAtomicRenameStatus::Completed ? ++placed : ++failed;
                }
                // The thread uses these locals by reference, so it has to end before they go out
                // of scope.
                swapper.join();
                // How many attempts succeed depends on timing, so no split is demanded. What the
                // case proves comes from check_outside_unchanged, which runs after it.
                EXPECT_GT(placed + failed, 0);
            }},
        {59, "copy_file_contents onto a link to outside", {},
            [](T &t) {
                T::write(t.dest(QStringLiteral("done.part")), "new bytes");
                T::link(t.outside(QStringLiteral("x")), t.dest(QStringLiteral("copy.txt")));
                QString error;
                // The copy has to refuse the link at its destination; following it would replace
                // the canary with "new bytes".
                EXPECT_FALSE(desktop::relay::detail::copy_file_contents(
                    t.dest(QStringLiteral("done.part")), t.dest(QStringLiteral("copy.txt")), &error));
                EXPECT_EQ(T::read(t.outside(QStringLiteral("x"))), QByteArray("canary x"));
            }},
    };
    return cases;
}

TEST_F(HostileNamesTest, DeclaresEveryCase)
{
    // The set folds the two entries numbered 46 into one, so 60 rows give 59 numbers. A row
    // dropped or renumbered by mistake changes the count, unless it is one of that pair.
    QSet<int> numbers;
    for (const HostileCase &c : hostile_cases())
        numbers.insert(c.number);
    EXPECT_EQ(numbers.size(), 59);
}

class HostileNameCase : public HostileNamesTest, public ::testing::WithParamInterface<HostileCase>
{
};

TEST_P(HostileNameCase, NothingOutsideTheDestinationChanges)
{
    const HostileCase &c = GetParam();
    SCOPED_TRACE(std::to_string(c.number) + ": " + c.what);
    // Calling an empty std::function throws, and many rows have no set-up step.
    if (c.prepare)
        c.prepare(*this);
    // The order is fixed: recording before prepare would report the set-up as damage, and
    // recording after run would hide what the case did.
    record();
    c.run(*this);
    check_outside_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Table, HostileNameCase, ::testing::ValuesIn(hostile_cases()),
    [](const ::testing::TestParamInfo<HostileCase> &info) {
        // Test names must be unique and free of spaces and punctuation, so the description is left
        // out and the row index added. The two entries numbered 46 become case_46_45 and
        // case_46_46.
        return "case_" + std::to_string(info.param.number) + "_" + std::to_string(info.index);
    });

} // namespace relay_bundle_hostile_names_test
} // namespace vorlen::native
