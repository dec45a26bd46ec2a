/*
 * Exercises the controller's vault actions against a scripted agent server and real files in a
 * temporary folder. A test usually publishes a vault section, calls the controller, and then
 * compares the requests the server received, the error text and the signals. Answers marked as
 * held stay open until the test completes them, which lets it look at busy and preparing states
 * and deliver replies late or out of order. Folder uploads take two steps: a local walk builds a
 * preview, and a confirmation sends it. Asynchronous results must be awaited before they are
 * checked, and many request counts run on through a whole test.
 */
#include "desktop_app_controller_vault_fixture.h"

#include "desktop_app/controller/desktop_app_controller_detail.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace desktop_app_controller_vault_actions_test {

using namespace vault_test_support;
using vf::test_support::wait_until;
using Answer = ScriptedAgentServer::Answer;

// Real files under a canonical temporary folder.
class LocalTree
{
public:
    // Resolves links in the temporary path itself. The controller's paths are compared as plain
    // strings, so a linked temporary folder would otherwise make equal files look different.
    LocalTree() { root_ = QDir(dir_.path()).canonicalPath(); }
    // Names that are not UTF-8 are beyond QDir's removal.
    ~LocalTree()
    {
        // A destructor body runs before the members are destroyed, so these files are gone by the
        // time the temporary folder removes itself.
        for (const QByteArray &name : raw_)
            ::unlink(name.constData());
    }
    // A copy would unlink the same files a second time and would claim the same temporary folder.
    LocalTree(const LocalTree &) = delete;
    LocalTree &operator=(const LocalTree &) = delete;
    [[nodiscard]] QString path(const QString &relative = {}) const
    {
        // An empty argument gives the root without a trailing slash, which is the form the
        // requests are expected to carry for a folder.
        return relative.isEmpty() ? root_ : root_ + QLatin1Char('/') + relative;
    }
    [[nodiscard]] QUrl url(const QString &relative = {}) const
    {
        return QUrl::fromLocalFile(path(relative));
    }
    // Creates missing parent folders first, so file("P/a/c/f") is enough to make three folders and
    // one file. The size is the number of bytes written, and zero leaves an empty file.
    QString file(const QString &relative, qint64 size = 0)
    {
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        QFile f(path(relative));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'x'));
        return path(relative);
    }
    QString folder(const QString &relative)
    {
        EXPECT_TRUE(QDir().mkpath(path(relative)));
        return path(relative);
    }
    // The target is stored as given and need not exist, so dangling links can be made too.
    // Relative names apply to the link itself, not to its target.
    void link(const QString &relative, const QString &target)
    {
        EXPECT_EQ(::symlink(QFile::encodeName(target).constData(),
                      QFile::encodeName(path(relative)).constData()),
            0);
    }
    // Opening a pipe for a plain read blocks until a writer appears. Code that opens such an entry
    // without checking its type would hang here instead of failing.
    void fifo(const QString &relative)
    {
        EXPECT_EQ(::mkfifo(QFile::encodeName(path(relative)).constData(), 0600), 0);
    }
    // A bound socket file, held for the tree's life.
    void socket(const QString &relative)
    {
        auto server = std::make_unique<QLocalServer>();
        server->setSocketOptions(QLocalServer::UserAccessOption);
        EXPECT_TRUE(server->listen(path(relative)));
        // The server object must stay alive, since closing a QLocalServer removes its socket file
        // and the entry under test would vanish.
        sockets_.push_back(std::move(server));
    }
    // A name by its raw bytes, below the root.
    void raw_file(const QByteArray &name)
    {
        // The path is built from bytes because a QString cannot carry a byte such as 0xFF
        // unchanged. The parent folder must already exist, as open creates only the last part.
        const QByteArray full = QFile::encodeName(root_) + '/' + name;
        const int fd = ::open(full.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        ::close(fd);
        // A name that does not survive the trip through QString needs removal by its bytes. For
        // "bad\xff" the last byte becomes U+FFFD, which encodes to three other bytes, so the name
        // is remembered. Plain ASCII names come back equal and are left to the temporary folder.
        if (QString::fromUtf8(name).toUtf8() != name)
            raw_.push_back(full);
    }

private:
    // Declared first and therefore destroyed last: the sockets below are closed before the folder
    // that holds them is removed.
    QTemporaryDir dir_;
    QString root_;
    std::vector<std::unique_ptr<QLocalServer>> sockets_;
    std::vector<QByteArray> raw_;
};

// Counts this process's open descriptors through the Linux proc file system. The listing holds one
// descriptor itself, but it does so in every call, so comparing two results is still exact. The
// System filter keeps entries for sockets and pipes, whose links point to no real path.
int open_descriptors()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd"))
                                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                .size());
}

// Adds vault-specific shortcuts to the shared fixture: publishing a vault in a chosen state,
// filtering requests by method and altering entries.
class VaultActionsFixture : public VaultFixture
{
protected:
    // Publishes a writable vault opened at Photos unless told otherwise. With inPhotos false the
    // folder tree holds the root alone and the root is the current folder. Calling it again
    // replaces the previous state, which the tests use to switch permissions or folders.
    void open_vault(const QJsonArray &entries = {}, bool canWrite = true, bool inPhotos = true)
    {
        QJsonObject section = vault_section(entries,
            inPhotos ? QJsonArray { folder_json("root", ""), folder_json("photos", "Photos") }
                     : QJsonArray { folder_json("root", "") });
        // Qt's JSON containers are values, so each level read here is a copy. The changed
        // workspace has to be put back into the array and the array into the section, or the
        // permission would be lost.
        QJsonArray workspaces = section.value(QStringLiteral("workspaces")).toArray();
        QJsonObject first = workspaces.at(0).toObject();
        first.insert(QStringLiteral("can_write"), canWrite);
        workspaces.replace(0, first);
        section.insert(QStringLiteral("workspaces"), workspaces);
        section.insert(QStringLiteral("current_object_id"),
            inPhotos ? QStringLiteral("photos") : QStringLiteral("root"));
        // Only the Photos state is kept. A test can visit the root through this function and then
        // return by publishing the stored section.
        if (inPhotos)
            last_section_ = section;
        publish(section);
    }
    // Returns the matching requests in the order they arrived, so an index into the result is the
    // number of the call.
    QList<ScriptedAgentServer::Request> requests_of(const QString &method)
    {
        QList<ScriptedAgentServer::Request> out;
        for (const auto &request : vault_requests())
            if (request.method == method)
                out.append(request);
        return out;
    }
    // Takes the entry by value, so the caller's object is unchanged and the calls can be nested
    // inside a list of entries.
    static QJsonObject pending(QJsonObject entry)
    {
        entry.insert(QStringLiteral("is_pending_delete"), true);
        return entry;
    }
    static QJsonObject in_folder(QJsonObject entry, const char *parent)
    {
        entry.insert(QStringLiteral("parent_object_id"), text(parent));
        return entry;
    }

    // The last section published with Photos as the current folder. It is empty until open_vault
    // has run with inPhotos set.
    QJsonObject last_section_;
};

// Uploads.

TEST_F(VaultActionsFixture, DroppedItemsQueueRegularFilesOnly)
{
    start();
    open_vault();
    LocalTree tree;
    tree.file(QStringLiteral("a.txt"), 3);
    tree.file(QStringLiteral("b.txt"));
    tree.file(QStringLiteral("c.txt"));
    tree.folder(QStringLiteral("dir"));
    tree.folder(QStringLiteral("dir2"));
    tree.socket(QStringLiteral("sock"));
    tree.fifo(QStringLiteral("pipe"));

    // One row is one drop. The queued number is checked three ways: against the signals, the
    // upload requests and all vault requests.
    struct Case
    {
        const char *name;
        QVariant value;
        bool result;
        QString error;
        int queued;
    };
    const QString skipped1 = QStringLiteral("Skipped 1 unsupported dropped item(s).");
    const QString oneFolder
        = QStringLiteral("Upload one folder at a time, or select regular files only.");
    // Unusable items are skipped and counted, and the drop succeeds if at least one file was
    // queued: three files and a socket return true together with a message about one skipped item.
    // A folder is different. As soon as it comes with anything else, even a path that does not
    // exist, the whole drop is refused.
    const QList<Case> cases {
        { "nothing", QVariantList {}, false, QStringLiteral("Drop or select local files."), 0 },
        { "blanks", QStringList { QStringLiteral("  "), QString() }, false,
            QStringLiteral("Drop or select local files."), 0 },
        { "three files and a socket",
            QVariantList { tree.url(QStringLiteral("a.txt")), tree.url(QStringLiteral("b.txt")),
                tree.url(QStringLiteral("c.txt")), tree.url(QStringLiteral("sock")) },
            true, skipped1, 3 },
        { "http, fifo and missing",
            QVariantList { QUrl(QStringLiteral("https://example.test/a")),
                tree.url(QStringLiteral("pipe")), tree.url(QStringLiteral("gone")) },
            false, QStringLiteral("Skipped 3 unsupported dropped item(s)."), 0 },
        { "two folders",
            QVariantList { tree.url(QStringLiteral("dir")), tree.url(QStringLiteral("dir2")) },
            false, oneFolder, 0 },
        { "a folder and a file",
            QVariantList { tree.url(QStringLiteral("dir")), tree.url(QStringLiteral("a.txt")) },
            false, oneFolder, 0 },
        { "a folder and a missing path",
            QVariantList { tree.url(QStringLiteral("dir")), tree.url(QStringLiteral("gone")) },
            false, oneFolder, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the server's record so that the exact counts below belong to this row alone.
        server_->forget_requests();
        QSignalSpy queued(controller_.get(), &DesktopAppController::vaultTransferQueued);
        EXPECT_EQ(controller_->vaultUploadFileUrls(c.value), c.result);
        EXPECT_EQ(controller_->vaultError(), c.error);
        EXPECT_EQ(queued.count(), c.queued);
        const auto sent = requests_of(QStringLiteral("vault.queueUploadFile"));
        ASSERT_EQ(sent.size(), c.queued);
        EXPECT_EQ(vault_requests().size(), c.queued) << "nothing else is sent";
        EXPECT_FALSE(controller_->vaultFolderUploadPreviewReady());
        // Only the row with three files has requests to look at. Files go out in drop order, and
        // the current folder, Photos, becomes the parent.
        if (c.queued == 3) {
            EXPECT_EQ(sent[0].params,
                (QJsonObject { { QStringLiteral("local_path"), tree.path(QStringLiteral("a.txt")) },
                    { QStringLiteral("parent_object_id"), QStringLiteral("photos") } }));
            EXPECT_EQ(sent[2].params.value(QStringLiteral("local_path")).toString(),
                tree.path(QStringLiteral("c.txt")));
        }
    }

    // One folder alone builds the preview the screen opens.
    EXPECT_TRUE(controller_->vaultUploadFileUrls(QVariantList { tree.url(QStringLiteral("dir")) }));
    // The walk ran inside the call, so the preview is ready at once. No upload of the folder has
    // been confirmed yet.
    EXPECT_TRUE(controller_->vaultFolderUploadPreviewReady());
}

// An upload that fails midway must not stop the drop, and its message must survive the success of
// the file that follows.
TEST_F(VaultActionsFixture, TheFirstFailedFileOfADropIsTheErrorLeft)
{
    start();
    open_vault();
    LocalTree tree;
    for (const char *name : { "1", "2", "3" })
        tree.file(QString::fromUtf8(name));
    // The second file disappears while the first is being queued.
    int seen = 0;
    // The signal is emitted and handled on the same thread, so this runs inside the upload call.
    // File 2 passes the first look at the drop and is gone when its own turn comes.
    QObject::connect(
        controller_.get(), &DesktopAppController::vaultTransferQueued, controller_.get(), [&] {
            if (++seen == 1)
                QFile::remove(tree.path(QStringLiteral("2")));
        });
    EXPECT_TRUE(controller_->vaultUploadFileUrls(QVariantList { tree.url(QStringLiteral("1")),
        tree.url(QStringLiteral("2")), tree.url(QStringLiteral("3")) }));
    // Files 1 and 3 were queued. The call returned true, yet the error still tells of file 2,
    // because queueing file 3 did not clear it.
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(controller_->vaultError(), "Select a regular local file.");
    EXPECT_EQ(requests_of(QStringLiteral("vault.queueUploadFile")).size(), 2);
}

// Walks through the refusals in the order of the checks: sign-in, write permission, a local URL,
// then the type of the file.
TEST_F(VaultActionsFixture, SingleFileUploadGuardsAndPaths)
{
    start();
    LocalTree tree;
    tree.file(QStringLiteral("f"), 1);
    tree.link(QStringLiteral("to-f"), tree.path(QStringLiteral("f")));
    tree.fifo(QStringLiteral("pipe"));

    access_->set_signed_in(false);
    EXPECT_FALSE(controller_->vaultUploadFile(tree.url(QStringLiteral("f"))));
    EXPECT_EQ(controller_->vaultError(), "Sign in to use Vault.");
    access_->set_signed_in(true);
    open_vault({}, false);
    EXPECT_FALSE(controller_->vaultUploadFile(tree.url(QStringLiteral("f"))));
    EXPECT_EQ(controller_->vaultError(), "This Vault workspace is read-only.");
    open_vault();
    EXPECT_FALSE(controller_->vaultUploadFile(QUrl(QStringLiteral("https://example.test/f"))));
    EXPECT_EQ(controller_->vaultError(), "Drop or select a local file.");
    EXPECT_FALSE(controller_->vaultUploadFile(tree.url(QStringLiteral("pipe"))));
    // The URL is local and the entry exists, so this refusal depends on the file type alone.
    EXPECT_EQ(controller_->vaultError(), "Select a regular local file.");
    // A link to a regular file is a regular file.
    EXPECT_TRUE(controller_->vaultUploadFile(tree.url(QStringLiteral("to-f"))));
    EXPECT_TRUE(controller_->vaultError().isEmpty());
    // The list holds one method, which shows that none of the refused calls above reached the
    // agent.
    EXPECT_EQ(vault_methods(), QStringList { QStringLiteral("vault.queueUploadFile") });
}

// The folder walk.

struct WalkCase
{
    // Describes one tree and everything the walk must derive from it. The name goes into the
    // trace, so a failure in the shared loop tells which tree caused it.
    const char *name;
    // Runs on an empty tree before the walk. A function is used because links, pipes and raw names
    // cannot be described by a list of paths.
    std::function<void(LocalTree &)> build;
    QString folder; // below the tree's root
    // The chosen folder is always d1, with an empty path and a dash for its missing parent, which
    // is why "d1  - L" has two blanks. Below it, "d5 a/c d3 c" reads as folder d5 at a/c, inside
    // d3, named c.
    QStringList directories; // "id relative_path parent_id name"
    QStringList files; // relative paths in walk order
    QStringList skipped; // "relative_path: reason"
    // Paths shown in the preview, starting with the chosen folder's name. The third tree has more
    // entries than are shown: the list ends after four.
    QStringList samples;
    // Empty when the counted files add up to zero bytes, whether the folder holds empty files or
    // no files at all.
    QString sizeText;
};

// Prepares a preview for each tree and compares the whole request it would send. One controller
// serves every row, so each preview must replace the one before it completely.
TEST_F(VaultActionsFixture, FolderWalkTable)
{
    start();
    open_vault();
    const QString link = QStringLiteral("Symbolic links are not uploaded.");
    const QString type = QStringLiteral("This item type is not supported.");
    const QString inspect = QStringLiteral("This item cannot be inspected.");
    const QString nfc = QString::fromUtf8("\xC3\xA9"); // é
    const QString nfd = QString::fromUtf8("e\xCC\x81"); // e + combining acute
    const QList<WalkCase> cases {
        { "only a link",
            [](LocalTree &t) {
                // The link points to an existing folder outside the tree. Its contents must not
                // appear; the link is listed as skipped under its own name.
                t.folder(QStringLiteral("L"));
                t.link(QStringLiteral("L/ln"), QStringLiteral("/etc"));
            },
            QStringLiteral("L"), { QStringLiteral("d1  - L") }, {},
            { QStringLiteral("ln: ") + link }, { QStringLiteral("L"), QStringLiteral("L/ln") },
            QString() },
        { "blank folder name", [](LocalTree &t) { t.file(QStringLiteral("   /x"), 1024); },
            QStringLiteral("   "), { QStringLiteral("d1  - Uploaded Folder") },
            { QStringLiteral("x") }, {},
            { QStringLiteral("Uploaded Folder"), QStringLiteral("Uploaded Folder/x") },
            QStringLiteral("1.00 KiB") },
        { "fewer slashes first, capitals first, empty files",
            [](LocalTree &t) {
                // Folder ids follow depth first and name second. A, a and b have no slash and
                // become d2, d3 and d4; a/c has one slash and becomes d5, although it lies inside
                // d3. A parent therefore gets its id before its children.
                t.file(QStringLiteral("P/a/c/f"));
                t.file(QStringLiteral("P/b/g"));
                // An empty folder is still sent. It also shows the order by character code, where
                // capitals come before small letters.
                t.folder(QStringLiteral("P/A"));
                t.file(QStringLiteral("P/.hidden"));
            },
            QStringLiteral("P"),
            { QStringLiteral("d1  - P"), QStringLiteral("d2 A d1 A"), QStringLiteral("d3 a d1 a"),
                QStringLiteral("d4 b d1 b"), QStringLiteral("d5 a/c d3 c") },
            { QStringLiteral(".hidden"), QStringLiteral("a/c/f"), QStringLiteral("b/g") }, {},
            { QStringLiteral("P"), QStringLiteral("P/.hidden"), QStringLiteral("P/A"),
                QStringLiteral("P/a") },
            QString() },
        { "a fifo and a socket",
            [](LocalTree &t) {
                t.folder(QStringLiteral("S"));
                // Neither entry is a regular file, so both are reported with the same reason and
                // neither counts towards the files.
                t.fifo(QStringLiteral("S/pipe"));
                t.socket(QStringLiteral("S/sock"));
            },
            QStringLiteral("S"), { QStringLiteral("d1  - S") }, {},
            { QStringLiteral("pipe: ") + type, QStringLiteral("sock: ") + type },
            { QStringLiteral("S"), QStringLiteral("S/pipe"), QStringLiteral("S/sock") },
            QString() },
        { "a name that is not UTF-8",
            [](LocalTree &t) {
                t.folder(QStringLiteral("U"));
                // The folder is made first, since a raw file does not create its parents. The
                // broken name cannot be sent as text, so it is shown with a replacement character
                // and skipped, while its neighbour is still uploaded.
                t.raw_file(QByteArray("U/bad\xff"));
                t.file(QStringLiteral("U/ok"), 2);
            },
            QStringLiteral("U"), { QStringLiteral("d1  - U") }, { QStringLiteral("ok") },
            { QStringLiteral("bad\uFFFD: ") + inspect },
            { QStringLiteral("U"), QStringLiteral("U/bad\uFFFD"), QStringLiteral("U/ok") },
            QStringLiteral("2 B") },
        { "two spellings of one name",
            [nfc, nfd](LocalTree &t) {
                // The two names look alike but differ in their bytes, so they are two files.
                // Neither may be normalised or merged. The decomposed one sorts first because it
                // begins with a plain e.
                t.file(QStringLiteral("N/") + nfc);
                t.file(QStringLiteral("N/") + nfd);
            },
            QStringLiteral("N"), { QStringLiteral("d1  - N") }, { nfd, nfc }, {},
            { QStringLiteral("N"), QStringLiteral("N/") + nfd, QStringLiteral("N/") + nfc },
            QString() },
    };
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.name);
        LocalTree tree;
        c.build(tree);
        // Taken after the tree was built, because the listening sockets of the tree hold
        // descriptors of their own.
        const int before = open_descriptors();
        ASSERT_TRUE(controller_->vaultPrepareFolderUploadPreview(tree.url(c.folder)))
            << controller_->vaultError().toStdString();
        EXPECT_EQ(open_descriptors(), before) << "every folder is closed again";
        // The request as it would be sent, read through the test access before any confirmation.
        const QJsonObject params = access_->folder_params();
        // The size is tallied during the walk rather than taken from the finished text. It must
        // match to the byte, since the decision whether the request fits depends on it.
        EXPECT_EQ(access_->folder_params_size(),
            QJsonDocument(params).toJson(QJsonDocument::Compact).size())
            << "the counted size is the encoded one";
        // Flattens each folder object into one string, so that a mismatch prints the id, path,
        // parent and name side by side.
        QStringList directories;
        for (const QJsonValue &d : params.value(QStringLiteral("directories")).toArray()) {
            const QJsonObject o = d.toObject();
            directories.append(
                QStringList { o.value(QStringLiteral("client_directory_id")).toString(),
                    o.value(QStringLiteral("relative_path")).toString(),
                    o.value(QStringLiteral("parent_client_directory_id")).toString().isEmpty()
                        ? QStringLiteral("-")
                        : o.value(QStringLiteral("parent_client_directory_id")).toString(),
                    o.value(QStringLiteral("name")).toString() }
                    .join(QLatin1Char(' ')));
        }
        // The chosen folder has an empty relative path and no parent.
        if (!directories.isEmpty())
            directories[0].replace(QStringLiteral("d1  - "), QStringLiteral("d1  - "));
        EXPECT_EQ(directories, c.directories);
        QStringList files;
        for (const QJsonValue &f : params.value(QStringLiteral("files")).toArray())
            files.append(f.toObject().value(QStringLiteral("relative_path")).toString());
        // Order is part of the contract here, not just content: the lists are compared element by
        // element.
        EXPECT_EQ(files, c.files);
        QStringList skipped;
        for (const QJsonValue &s : params.value(QStringLiteral("skipped_items")).toArray())
            skipped.append(s.toObject().value(QStringLiteral("relative_path")).toString()
                + QStringLiteral(": ") + s.toObject().value(QStringLiteral("reason")).toString());
        EXPECT_EQ(skipped, c.skipped);
        EXPECT_EQ(controller_->vaultFolderUploadPreviewSamplePaths(), c.samples);
        // The preview properties and the request come from the same walk, so their counts have to
        // agree. The directory count includes the chosen folder itself.
        EXPECT_EQ(controller_->vaultFolderUploadPreviewFileCount(), c.files.size());
        EXPECT_EQ(controller_->vaultFolderUploadPreviewSkippedCount(), c.skipped.size());
        EXPECT_EQ(controller_->vaultFolderUploadPreviewDirectoryCount(), c.directories.size());
        EXPECT_EQ(controller_->vaultFolderUploadPreviewTotalSizeText(), c.sizeText);
        // The number is sent in addition to the list of skipped items and must match its length.
        EXPECT_EQ(params.value(QStringLiteral("skipped_count")).toInt(), c.skipped.size());
    }
    EXPECT_TRUE(vault_requests().isEmpty()) << "a walk sends nothing";
}

// Stresses the size tally with names whose JSON form differs in length from the plain text. An
// error of one byte for any of them makes the final comparison fail.
TEST_F(VaultActionsFixture, TheCountedRequestSizeIsTheEncodedOne)
{
    start();
    open_vault();
    LocalTree tree;
    // Every kind of character the encoder treats apart, in files, folders and skipped items.
    for (const char *name : { "q\"uote", "back\\slash", "tab\there", "ctl\x01x", "del\x7f",
             "caf\xC3\xA9", "\xE4\xB8\xAD", "emoji\xF0\x9F\x99\x82", "slash/in" }) {
        // In UTF-8 the names reach from one to four bytes per character. Quotes, backslashes and
        // control characters grow by escaping instead.
        const QString text = QString::fromUtf8(name);
        // The last name contains a slash, so here it makes a folder "slash" with the file "in".
        // The folders and links below need a single name and get an underscore instead.
        tree.file(QStringLiteral("E/") + text, 7);
        tree.folder(
            QStringLiteral("E/dir ") + QString(text).replace(QLatin1Char('/'), QLatin1Char('_')));
        // The link target does not matter. Each link is skipped, which puts the same difficult
        // characters into the list of skipped items.
        tree.link(
            QStringLiteral("E/ln ") + QString(text).replace(QLatin1Char('/'), QLatin1Char('_')),
            QStringLiteral("/nowhere"));
    }
    ASSERT_TRUE(controller_->vaultPrepareFolderUploadPreview(tree.url(QStringLiteral("E"))));
    // One skipped link for each of the nine names. Without this check the sizes could agree while
    // that list was empty.
    EXPECT_EQ(controller_->vaultFolderUploadPreviewSkippedCount(), 9);
    EXPECT_EQ(access_->folder_params_size(),
        QJsonDocument(access_->folder_params()).toJson(QJsonDocument::Compact).size());
}

// Two ways a walk could leave the chosen folder or run forever. Neither can be staged reliably
// with plain files, so the walk's hooks are used to produce them.
TEST_F(VaultActionsFixture, FolderWalkNeverFollowsALoopOrASwappedFolder)
{
    start();
    open_vault();
    LocalTree tree;
    tree.file(QStringLiteral("R/loop/inner/f"));
    tree.file(QStringLiteral("R/swap/secret"));
    // Lies beside the chosen folder. If it turned up in the files, the swapped folder would have
    // been followed.
    tree.file(QStringLiteral("outside/elsewhere"));
    quint64 rootDevice = 0;
    quint64 rootInode = 0;
    const QString unreadable
        = QStringLiteral("This folder could not be fully read. Its contents are omitted.");
    DesktopAppController::VaultFolderWalkSeams seams;
    // "loop" reads as the chosen folder again, as a bind mount of it would.
    seams.identity = [&](const QString &relative, quint64 device, quint64 inode) {
        // The empty path is the chosen folder. The walk asks for it before its children, so its
        // identity is known when "loop" is asked about and can be returned for it.
        if (relative.isEmpty()) {
            rootDevice = device;
            rootInode = inode;
        }
        return relative == QLatin1String("loop") ? std::pair { rootDevice, rootInode }
                                                 : std::pair { device, inode };
    };
    // "swap" becomes a link to a folder outside once it was listed.
    seams.beforeOpenFolder = [&](const QString &relative) {
        // The hook is called for other folders too, and those must stay as they are.
        if (relative != QLatin1String("swap"))
            return;
        // The real folder is removed and a link of the same name put in its place. The walk has
        // already seen a folder there, so only the way it opens the entry can reveal the change.
        QDir(tree.path(QStringLiteral("R/swap"))).removeRecursively();
        tree.link(QStringLiteral("R/swap"), tree.path(QStringLiteral("outside")));
    };
    access_->set_walk_seams(seams);
    const int before = open_descriptors();
    ASSERT_TRUE(controller_->vaultPrepareFolderUploadPreview(tree.url(QStringLiteral("R"))));
    EXPECT_EQ(open_descriptors(), before);
    const QJsonObject params = access_->folder_params();
    // Every file in the tree lies behind one of the two folders, so an empty list shows that
    // neither was entered.
    EXPECT_TRUE(params.value(QStringLiteral("files")).toArray().isEmpty());
    QStringList skipped;
    for (const QJsonValue &s : params.value(QStringLiteral("skipped_items")).toArray())
        skipped.append(s.toObject().value(QStringLiteral("relative_path")).toString()
            + QStringLiteral(": ") + s.toObject().value(QStringLiteral("reason")).toString());
    // Both cases end with the same reason and do not fail the walk as a whole. The folder is
    // omitted and the preview still succeeds.
    EXPECT_EQ(skipped,
        (QStringList {
            QStringLiteral("loop: ") + unreadable, QStringLiteral("swap: ") + unreadable }));
}

// Covers refusals that discard an earlier preview and, at the end, the one that keeps it.
TEST_F(VaultActionsFixture, FolderWalkRefusals)
{
    start();
    LocalTree tree;
    tree.file(QStringLiteral("F/big1"));
    tree.file(QStringLiteral("F/big2"));
    tree.file(QStringLiteral("plain"));
    // A link to a folder is refused as the start of a walk, unlike a link to a regular file, which
    // a single upload accepts.
    tree.link(QStringLiteral("to-F"), tree.path(QStringLiteral("F")));
    open_vault();

    struct Case
    {
        const char *name;
        QUrl url;
        QString error;
    };
    const QList<Case> cases {
        { "a file", tree.url(QStringLiteral("plain")), QStringLiteral("Select a local folder.") },
        { "a link to a folder", tree.url(QStringLiteral("to-F")),
            QStringLiteral("Select a local folder.") },
        { "gone", tree.url(QStringLiteral("gone")), QStringLiteral("Select a local folder.") },
        { "another scheme", QUrl(QStringLiteral("https://example.test/F")),
            QStringLiteral("Select a local folder.") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row begins with a good preview. The check after the refusal then shows that it was
        // discarded and not merely absent from the start.
        ASSERT_TRUE(controller_->vaultPrepareFolderUploadPreview(tree.url(QStringLiteral("F"))));
        EXPECT_FALSE(controller_->vaultPrepareFolderUploadPreview(c.url));
        EXPECT_EQ(controller_->vaultError(), c.error);
        EXPECT_FALSE(controller_->vaultFolderUploadPreviewReady()) << "the old preview is gone";
    }

    // Sizes that pass the largest 64-bit total.
    DesktopAppController::VaultFolderWalkSeams seams;
    // Each file claims 2^62 bytes, which fits in a signed 64-bit number. The two files together
    // claim 2^63, one more than the largest value, so the sum must be checked before it is formed.
    seams.size = [](const QString &, qint64) { return std::numeric_limits<qint64>::max() / 2 + 1; };
    access_->set_walk_seams(seams);
    EXPECT_FALSE(controller_->vaultPrepareFolderUploadPreview(tree.url(QStringLiteral("F"))));
    EXPECT_EQ(controller_->vaultError(), "Selected folder is too large.");
    EXPECT_FALSE(controller_->vaultFolderUploadPreviewReady());
    // Takes the false sizes away again. The next preview has to succeed and would otherwise be
    // refused as too large.
    seams.size = {};
    access_->set_walk_seams(seams);

    // The guard runs first and leaves an existing preview alone.
    ASSERT_TRUE(controller_->vaultPrepareFolderUploadPreview(tree.url(QStringLiteral("F"))));
    // Only the permission changes between the preview and the next call, so the refusal comes from
    // the guard. The walk is not started, and the earlier preview stays usable.
    open_vault({}, false);
    EXPECT_FALSE(controller_->vaultUploadFolder(tree.url(QStringLiteral("F"))));
    EXPECT_EQ(controller_->vaultError(), "This Vault workspace is read-only.");
    EXPECT_TRUE(controller_->vaultFolderUploadPreviewReady());
    controller_->vaultCancelFolderUploadPreview();
    EXPECT_FALSE(controller_->vaultFolderUploadPreviewReady());
}

// The limit on one request has to be noticed while the preview is made, not when it is sent. There
// is then no preview left to confirm.
TEST_F(VaultActionsFixture, AFolderTooLargeForOneRequestIsRefused)
{
    start();
    open_vault();
    LocalTree tree;
    // Long names make the request larger than one IPC frame without writing much.
    const QString longName(200, QLatin1Char('n'));
    // These folders must exist before the next loop, which creates files without their parents.
    for (int i = 0; i < 16; ++i)
        tree.folder(QStringLiteral("Big/%1%2").arg(i).arg(longName));
    // This makes 16 times 1400, or 22400, empty files. Each relative path holds the long name
    // twice and has at least 403 characters, so the paths alone exceed nine million bytes. A
    // single name stays below 255 bytes, the usual limit of Linux file systems.
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 1400; ++j)
            tree.raw_file(QStringLiteral("Big/%1%2/%3%2").arg(i).arg(longName).arg(j).toUtf8());
    EXPECT_FALSE(controller_->vaultPrepareFolderUploadPreview(tree.url(QStringLiteral("Big"))));
    EXPECT_EQ(controller_->vaultError(), "Selected folder is too large.");
    EXPECT_FALSE(controller_->vaultFolderUploadPreviewReady());
}

// Follows a confirmed folder upload through each way it can end: a refusal by the agent, a success
// and a lost connection.
TEST_F(VaultActionsFixture, ConfirmSendsThePreviewAndShowsPreparingUntilTheAnswer)
{
    // Held answers keep the preparing state open for as long as the test needs to look at it.
    server_->script(QStringLiteral("vault.queueFolderUpload"), Answer::held());
    start();
    open_vault();
    LocalTree tree;
    tree.file(QStringLiteral("Photos/one"), 1024);
    tree.file(QStringLiteral("Photos/sub/two"));
    tree.file(QStringLiteral("Photos/sub/three"), 5);

    // There is no preview yet, so the call is refused before anything is sent.
    EXPECT_FALSE(controller_->vaultConfirmFolderUpload());
    EXPECT_EQ(controller_->vaultError(), "Choose a folder before confirming upload.");
    ASSERT_TRUE(controller_->vaultPrepareFolderUploadPreview(tree.url(QStringLiteral("Photos"))));
    EXPECT_EQ(controller_->vaultFolderUploadPreviewFolderName(), "Photos");
    EXPECT_EQ(
        controller_->vaultFolderUploadPreviewFolderPath(), tree.path(QStringLiteral("Photos")));

    // Another folder refuses the confirmation; coming back accepts the same preview.
    open_vault({}, true, false);
    // Makes sure the vault really shows another folder. Without that, the refusal below could have
    // a different cause.
    ASSERT_EQ(access_->current_object(), "root");
    EXPECT_FALSE(controller_->vaultConfirmFolderUpload());
    EXPECT_EQ(controller_->vaultError(),
        "Return to the original Vault folder before confirming this upload.");
    EXPECT_TRUE(controller_->vaultFolderUploadPreviewReady());
    // Returns to Photos with the stored section. The visit to the root did not overwrite it.
    publish(last_section_);
    QSignalSpy queued(controller_.get(), &DesktopAppController::vaultTransferQueued);
    ASSERT_TRUE(controller_->vaultConfirmFolderUpload());
    EXPECT_EQ(queued.count(), 1);
    // The preview is used up by the confirmation itself, not by the answer, so a second click
    // cannot send it again.
    EXPECT_FALSE(controller_->vaultFolderUploadPreviewReady());
    EXPECT_TRUE(controller_->vaultActionBusy());
    // Three files and two folders: the chosen folder is counted together with its subfolder.
    EXPECT_EQ(controller_->vaultFolderUploadPreparingText(),
        "Preparing 3 file(s) and 2 folder(s) from Photos for upload…");

    const auto sent = requests_of(QStringLiteral("vault.queueFolderUpload"));
    ASSERT_EQ(sent.size(), 1);
    const QJsonObject params = sent[0].params;
    // The batch id has the plain form of a UUID, in lower case and without the braces that Qt adds
    // by default.
    EXPECT_TRUE(QRegularExpression(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(params.value(QStringLiteral("batch_id")).toString())
                    .hasMatch());
    EXPECT_EQ(params.value(QStringLiteral("parent_object_id")).toString(), "photos");
    const QJsonArray files = params.value(QStringLiteral("files")).toArray();
    ASSERT_EQ(files.size(), 3);
    const QJsonObject one = files.at(0).toObject();
    // The size travels as text. A JSON number that is read as a double is no longer exact above
    // 2^53, and text avoids that.
    EXPECT_EQ(one.value(QStringLiteral("file_size")), QJsonValue(QStringLiteral("1024")));
    EXPECT_TRUE(one.value(QStringLiteral("last_modified_ms")).isString());
    EXPECT_EQ(one.value(QStringLiteral("local_path")).toString(),
        tree.path(QStringLiteral("Photos/one")));
    EXPECT_EQ(one.value(QStringLiteral("display_path")).toString(), "Photos/one");
    EXPECT_EQ(one.value(QStringLiteral("parent_client_directory_id")).toString(), "d1");
    // Files are sorted by path, so sub/three comes before sub/two although it was created later.
    // Its parent is given twice, by id and by path, and both must name the same folder.
    const QJsonObject three = files.at(1).toObject();
    EXPECT_EQ(three.value(QStringLiteral("relative_path")).toString(), "sub/three");
    EXPECT_EQ(three.value(QStringLiteral("parent_client_directory_id")).toString(), "d2");
    EXPECT_EQ(three.value(QStringLiteral("parent_relative_path")).toString(), "sub");
    // The chosen folder has an empty relative path, so a folder directly below it has an empty
    // parent path while its parent id is d1.
    EXPECT_EQ(params.value(QStringLiteral("directories")).toArray().at(1).toObject(),
        (QJsonObject { { QStringLiteral("client_directory_id"), QStringLiteral("d2") },
            { QStringLiteral("parent_client_directory_id"), QStringLiteral("d1") },
            { QStringLiteral("relative_path"), QStringLiteral("sub") },
            { QStringLiteral("parent_relative_path"), QString() },
            { QStringLiteral("name"), QStringLiteral("sub") } }));

    // The answer ends the preparing state; a second confirmation carries a new batch id.
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    // The refusal must end both the preparing and the busy state and show the agent's own
    // sentence.
    ASSERT_TRUE(server_->complete(server_->held_ids().first(),
        Answer::failure(QStringLiteral("refused"), QStringLiteral("Vault is busy."))));
    ASSERT_TRUE(wait_until([&] { return !controller_->vaultFolderUploadPreparing(); }));
    EXPECT_FALSE(controller_->vaultActionBusy());
    EXPECT_EQ(controller_->vaultError(), "Vault is busy.");
    // A new walk is needed, as the first confirmation used up the preview.
    ASSERT_TRUE(controller_->vaultPrepareFolderUploadPreview(tree.url(QStringLiteral("Photos"))));
    ASSERT_TRUE(controller_->vaultConfirmFolderUpload());
    const auto again = requests_of(QStringLiteral("vault.queueFolderUpload"));
    ASSERT_EQ(again.size(), 2);
    // A repeated upload of the same folder counts as a new batch, so the agent can tell the two
    // apart.
    EXPECT_NE(again[1].params.value(QStringLiteral("batch_id")),
        params.value(QStringLiteral("batch_id")));
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    ASSERT_TRUE(server_->complete(server_->held_ids().first(), Answer::success()));
    ASSERT_TRUE(wait_until([&] { return !controller_->vaultFolderUploadPreparing(); }));

    // A dropped link ends it too, with nothing left to send.
    ASSERT_TRUE(controller_->vaultPrepareFolderUploadPreview(tree.url(QStringLiteral("Photos"))));
    // The answer to this request is still held when the connection closes, so the preparing state
    // has to end without any reply.
    ASSERT_TRUE(controller_->vaultConfirmFolderUpload());
    server_->close();
    ASSERT_TRUE(wait_until([&] { return !controller_->vaultFolderUploadPreparing(); }));
    // The stored request must be empty as well, so that nothing of this upload is sent after a
    // reconnect.
    EXPECT_TRUE(access_->folder_upload_request().isEmpty());
}

// Downloads and verification export.

TEST_F(VaultActionsFixture, DownloadsAskForADestinationAndRememberIt)
{
    start();
    open_vault(entries({ entry_json("f1", "file", "a/b.txt"), entry_json("f2", "file", "two"),
        entry_json("dir", "folder", "Dir"), pending(entry_json("gone", "file", "gone")) }));
    LocalTree tree;
    tree.folder(QStringLiteral("saves"));

    QSignalSpy save(controller_.get(), &DesktopAppController::vaultDownloadSaveRequested);
    QSignalSpy folder(
        controller_.get(), &DesktopAppController::vaultSelectedDownloadDirectoryRequested);
    // A single download takes files only. The folder is refused here but accepted by the selected
    // download further down.
    EXPECT_FALSE(controller_->vaultRequestDownload(QStringLiteral("dir")));
    EXPECT_EQ(controller_->vaultError(), "Select a Vault file to download.");
    EXPECT_FALSE(controller_->vaultRequestDownload(QStringLiteral("gone")));
    EXPECT_EQ(controller_->vaultError(), "Restore this file before downloading it.");
    ASSERT_TRUE(controller_->vaultRequestDownload(QStringLiteral("f1")));
    ASSERT_EQ(save.count(), 1);
    EXPECT_EQ(save[0][0].toString(), "f1");
    // The entry is called "a/b.txt". A slash in the suggested name would point into another
    // folder, so it must not reach the save dialog.
    EXPECT_FALSE(save[0][3].toString().contains(QLatin1Char('/'))) << "a safe file name";
    // Asking for a download also selects the entry.
    EXPECT_EQ(controller_->vaultSelectedObjectId(), "f1");

    EXPECT_FALSE(
        controller_->vaultBeginDownload(QStringLiteral("f1"), QUrl(QStringLiteral("https://x/y"))));
    EXPECT_EQ(controller_->vaultError(), "Choose where to save the Vault download.");
    ASSERT_TRUE(controller_->vaultBeginDownload(
        QStringLiteral("f1"), tree.url(QStringLiteral("saves/b.txt"))));
    // Uses value(0), which yields an empty request if none was sent. The comparison then fails
    // instead of reading past the end of the list.
    EXPECT_EQ(requests_of(QStringLiteral("vault.queueDownloadFile")).value(0).params,
        (QJsonObject { { QStringLiteral("object_id"), QStringLiteral("f1") },
            { QStringLiteral("output_path"), tree.path(QStringLiteral("saves/b.txt")) } }));
    ASSERT_TRUE(controller_->vaultRequestDownload(QStringLiteral("f2")));
    // The chosen file was saves/b.txt, so the folder that contains it is remembered, not the file.
    EXPECT_EQ(save.last()[2].toUrl(), tree.url(QStringLiteral("saves")))
        << "starts in the last folder";

    // The folder alone goes to the folder dialog; two files checked in reverse go in row order.
    ASSERT_TRUE(controller_->vaultSelectEntry(QStringLiteral("dir")));
    ASSERT_TRUE(controller_->vaultRequestSelectedDownload());
    ASSERT_EQ(folder.count(), 1);
    // Removes the folder from the selection, so that the two files checked next are the whole of
    // it.
    controller_->vaultClearSelection();
    ASSERT_TRUE(controller_->vaultSetEntryChecked(QStringLiteral("f2"), true));
    ASSERT_TRUE(controller_->vaultSetEntryChecked(QStringLiteral("f1"), true));
    ASSERT_TRUE(controller_->vaultRequestSelectedDownload());
    ASSERT_EQ(folder.count(), 2);
    EXPECT_FALSE(controller_->vaultBeginSelectedDirectoryDownload(QUrl()));
    EXPECT_EQ(controller_->vaultError(), "Choose a folder for the Vault download.");
    ASSERT_TRUE(controller_->vaultBeginSelectedDirectoryDownload(tree.url()));
    // f2 was checked first, yet the request lists f1 first. The order comes from the rows on the
    // screen, not from the clicks.
    EXPECT_EQ(requests_of(QStringLiteral("vault.queueSelectedDownloadDirectory")).value(0).params,
        (QJsonObject { { QStringLiteral("object_ids"),
                           QJsonArray { QStringLiteral("f1"), QStringLiteral("f2") } },
            { QStringLiteral("destination_directory"), tree.path() } }));
    ASSERT_TRUE(controller_->vaultRequestSelectedDownload());
    // For a folder download the chosen folder itself is remembered, not its parent.
    EXPECT_EQ(folder.last()[0].toUrl(), tree.url());
    ASSERT_TRUE(controller_->vaultSetEntryChecked(QStringLiteral("gone"), true));
    // One item that is pending deletion blocks the whole selection. The two files are not
    // downloaded without it.
    EXPECT_FALSE(controller_->vaultRequestSelectedDownload());
    EXPECT_EQ(controller_->vaultError(), "Restore selected items before downloading them.");
}

// Switching the setting on or off changes the explanation, but not the outcome.
TEST_F(VaultActionsFixture, VerificationExportIsAlwaysUnavailable)
{
    start();
    open_vault(entries({ entry_json("f1") }));
    for (bool enabled : { false, true }) {
        SCOPED_TRACE(enabled);
        controller_->setVerificationExportsEnabled(enabled);
        const QString reason = enabled
            ? QStringLiteral("Verification exports are unavailable in this build.")
            : QStringLiteral("Enable verification exports in Settings > Advanced.");
        EXPECT_EQ(controller_->vaultVerificationExportUnavailableReason(), reason);
        EXPECT_FALSE(controller_->vaultCanExportForVerification());
        EXPECT_FALSE(controller_->vaultRequestVerificationExport());
        EXPECT_EQ(controller_->vaultError(), reason);
        // Beginning an export has its own message and does not repeat the reason given above,
        // whether the setting is on or off.
        EXPECT_FALSE(controller_->vaultBeginVerificationExport(
            QStringLiteral("f1"), 1, QUrl::fromLocalFile(QDir::tempPath())));
        EXPECT_EQ(controller_->vaultError(),
            "The selected export changed. Refresh the file and review the export warning again.");
    }
    controller_->vaultCancelVerificationExport();
    // The refused calls in both rounds sent nothing. Cancelling does reach the agent, even though
    // no export was started.
    EXPECT_EQ(vault_methods(), QStringList { QStringLiteral("vault.cancelVerificationExport") });
}

// Public Vault Intake.

TEST_F(VaultActionsFixture, PublicIntakeSendsWhatTheScreenPasses)
{
    start();
    LocalTree tree;
    tree.folder(QStringLiteral("up"));
    EXPECT_TRUE(controller_->vaultLoadPublicVaultIntake(QStringLiteral(" https://x.test/i#k ")));
    EXPECT_TRUE(controller_->vaultUploadPublicVaultIntakeFolder(
        tree.url(QStringLiteral("up")), QStringLiteral("  note  "), QStringLiteral(" code ")));
    // The web address and the empty URL drop out and the local path remains. The call still
    // returns true, and no message about the dropped items is expected here.
    EXPECT_TRUE(controller_->vaultUploadPublicVaultIntakeFileUrls(
        QVariantList { QUrl::fromLocalFile(QStringLiteral("/a/b")),
            QUrl(QStringLiteral("https://example.test/c")), QUrl() },
        QStringLiteral("n"), QString()));
    const auto sent = vault_requests();
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0].params.value(QStringLiteral("vault_intake_link")).toString(),
        " https://x.test/i#k ");
    // Both kinds of upload send the same set of keys. The part that does not apply is present but
    // empty, here the list of files.
    EXPECT_EQ(sent[1].params,
        (QJsonObject { { QStringLiteral("file_paths"), QJsonArray {} },
            { QStringLiteral("folder_path"), tree.path(QStringLiteral("up")) },
            { QStringLiteral("sender_note"), QStringLiteral("  note  ") },
            { QStringLiteral("access_code"), QStringLiteral(" code ") } }));
    EXPECT_EQ(sent[2].params,
        (QJsonObject { { QStringLiteral("file_paths"), QJsonArray { QStringLiteral("/a/b") } },
            { QStringLiteral("folder_path"), QString() },
            { QStringLiteral("sender_note"), QStringLiteral("n") },
            { QStringLiteral("access_code"), QString() } }));

    // Having sent a request to load a link does not by itself count as having one loaded.
    EXPECT_FALSE(controller_->vaultOpenPublicVaultIntake());
    EXPECT_EQ(controller_->vaultPublicVaultIntakeError(), "Load a Vault Intake link first.");
    access_->set_agent_ready(false);
    // Intake failures go to an error text of their own, separate from the general vault error.
    EXPECT_FALSE(controller_->vaultUploadPublicVaultIntakeFile(tree.url(), {}, {}));
    EXPECT_EQ(controller_->vaultPublicVaultIntakeError(), "Could not contact VorlenFile Agent.");
    EXPECT_FALSE(controller_->vaultReopenPublicVaultIntakeVerification());
    // A refused attempt must not leave the intake timer running.
    EXPECT_FALSE(access_->intake_timer_running());
}

// Checks texts and flags that are computed from the loaded intake data, without any request.
TEST_F(VaultActionsFixture, PublicIntakeDerivedValues)
{
    start();
    // A reference to the controller's own data. Each change below is seen by the next property
    // call without a new snapshot.
    auto &manifest = access_->public_intake();
    manifest.status = QStringLiteral("  Open  ");
    manifest.settings.require_access_code = true;
    manifest.settings.require_human_verification = true;
    // This is 524288000 bytes and must be shown in binary units with one decimal, as 500.0 MiB.
    manifest.settings.max_upload_size_bytes = 500LL * 1024 * 1024;
    EXPECT_EQ(controller_->vaultPublicVaultIntakeDetail(), "Open - Access code - Verification");
    EXPECT_EQ(controller_->vaultPublicVaultIntakeMaxUploadSizeText(), "500.0 MiB");
    struct Case
    {
        const char *api;
        bool needs;
    };
    // Local addresses need no verification in the browser, whatever their scheme, port or letter
    // case. The last row has a host name that merely begins with 127, so testing the prefix alone
    // would give the wrong answer.
    for (const Case &c :
        { Case { "http://127.0.0.1:8080/api", false }, Case { "http://[::1]/", false },
            Case { "https://LOCALHOST/", false }, Case { "https://intake.example.test/", true },
            Case { "https://127.example.com/", true } }) {
        SCOPED_TRACE(c.api);
        access_->set_public_intake_urls({}, QUrl(QString::fromUtf8(c.api)));
        EXPECT_EQ(controller_->vaultPublicVaultIntakeNeedsBrowserVerification(), c.needs);
    }
    // Without a limit there is no text at all, rather than a size of zero.
    manifest.settings.max_upload_size_bytes.reset();
    EXPECT_TRUE(controller_->vaultPublicVaultIntakeMaxUploadSizeText().isEmpty());
}

// Create, rename, move, delete, restore.

TEST_F(VaultActionsFixture, ChangingActionsCheckTheWriteGuardFirst)
{
    start();
    access_->set_signed_in(false);
    const QList<std::pair<const char *, std::function<bool()>>> actions {
        { "create folder", [&] { return controller_->vaultCreateFolder(QStringLiteral("x")); } },
        { "rename",
            [&] { return controller_->vaultRenameEntry(QStringLiteral("gone"), QString()); } },
        { "move", [&] { return controller_->vaultBeginMove(QStringLiteral("gone")); } },
        { "move selected", [&] { return controller_->vaultBeginMoveSelected(); } },
        { "delete", [&] { return controller_->vaultDeleteEntry(QStringLiteral("gone"), false); } },
        { "delete selected", [&] { return controller_->vaultDeleteSelected(true); } },
        { "restore", [&] { return controller_->vaultRestoreEntry(QStringLiteral("gone")); } },
        { "restore selected", [&] { return controller_->vaultRestoreSelected(); } },
        { "share",
            [&] { return controller_->vaultCreateShareLink(QStringLiteral("gone"), 1, 1); } },
        { "revoke", [&] { return controller_->vaultRevokeShareLink(QStringLiteral("l")); } },
    };
    for (const auto &[name, action] : actions) {
        SCOPED_TRACE(name);
        // The previous row ended signed in, so the state is set anew at the start of each one.
        access_->set_signed_in(false);
        EXPECT_FALSE(action());
        EXPECT_EQ(controller_->vaultError(), "Sign in to use Vault.");
        access_->set_signed_in(true);
        // Signed in but without write permission, which reaches the second half of the guard.
        open_vault({}, false);
        EXPECT_FALSE(action());
        EXPECT_EQ(controller_->vaultError(), "This Vault workspace is read-only.");
    }
    EXPECT_TRUE(vault_requests().isEmpty());
}

// Here the vault is writable and the user signed in, so each refusal comes from the action's own
// checks.
TEST_F(VaultActionsFixture, EntryActionRefusalsAndParams)
{
    start();
    open_vault(entries({ entry_json("a", "file", "A"), entry_json("b", "folder", "B"),
        pending(entry_json("p", "file", "P")) }));
    struct Case
    {
        const char *name;
        std::function<bool()> action;
        QString error;
    };
    // Items pending deletion must be restored before they are renamed, moved or shared. Unknown
    // ids and empty selections have a sentence for each action, so a mix-up between two actions
    // shows up.
    const QList<Case> refusals {
        { "blank folder", [&] { return controller_->vaultCreateFolder(QStringLiteral("  ")); },
            QStringLiteral("Enter a folder name.") },
        { "rename unknown",
            [&] {
                return controller_->vaultRenameEntry(QStringLiteral("zz"), QStringLiteral("n"));
            },
            QStringLiteral("Select a Vault item to rename.") },
        { "rename pending",
            [&] { return controller_->vaultRenameEntry(QStringLiteral("p"), QStringLiteral("n")); },
            QStringLiteral("Restore this item before renaming it.") },
        { "rename blank",
            [&] { return controller_->vaultRenameEntry(QStringLiteral("a"), QStringLiteral(" ")); },
            QStringLiteral("Enter a new name.") },
        { "move pending", [&] { return controller_->vaultBeginMove(QStringLiteral("p")); },
            QStringLiteral("Restore this item before moving it.") },
        { "move nothing selected", [&] { return controller_->vaultBeginMoveSelected(); },
            QStringLiteral("Select Vault items to move.") },
        { "delete unknown",
            [&] { return controller_->vaultDeleteEntry(QStringLiteral("zz"), true); },
            QStringLiteral("Select a Vault item to delete.") },
        { "delete nothing", [&] { return controller_->vaultDeleteSelected(false); },
            QStringLiteral("Select Vault items to delete.") },
        { "restore unknown", [&] { return controller_->vaultRestoreEntry(QStringLiteral("zz")); },
            QStringLiteral("Select a Vault item to restore.") },
        { "restore nothing", [&] { return controller_->vaultRestoreSelected(); },
            QStringLiteral("Select Vault items to restore.") },
        { "share unknown",
            [&] { return controller_->vaultCreateShareLink(QStringLiteral("zz"), 1, 1); },
            QStringLiteral("Select a Vault file or folder to share.") },
        { "share pending",
            [&] { return controller_->vaultCreateShareLink(QStringLiteral("p"), 1, 1); },
            QStringLiteral("Restore this item before sharing it.") },
        { "commit without a move", [&] { return controller_->vaultCommitMoveDestination(); },
            QStringLiteral("Choose an item to move first.") },
    };
    for (const Case &c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.action());
        EXPECT_EQ(controller_->vaultError(), c.error);
    }
    // Refused moves are covered as well: no request to browse for a destination was sent for them.
    EXPECT_TRUE(vault_requests().isEmpty());
}

TEST_F(VaultActionsFixture, CreateAndRenameSendTrimmedNames)
{
    start();
    open_vault(entries({ entry_json("a", "file", "A") }));
    ASSERT_TRUE(controller_->vaultCreateFolder(QStringLiteral("  New  ")));
    EXPECT_TRUE(controller_->vaultActionBusy());
    // Lets the first answer arrive, so that renaming starts from a state that is no longer busy.
    ASSERT_TRUE(settle());
    // The id is given with blanks around it as well. It is trimmed for the lookup and in the
    // request.
    ASSERT_TRUE(controller_->vaultRenameEntry(QStringLiteral(" a "), QStringLiteral(" B.txt ")));
    const auto sent = vault_requests();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(
        sent[0].params, (QJsonObject { { QStringLiteral("folder_name"), QStringLiteral("New") } }));
    EXPECT_EQ(sent[1].params,
        (QJsonObject { { QStringLiteral("object_id"), QStringLiteral("a") },
            { QStringLiteral("new_name"), QStringLiteral("B.txt") } }));
}

// Builds an agent reply for the destination picker. The tree holds the folders from the root down
// to the current one, and the entries are what lies inside it. The caller can pass an empty path
// or blank names to test the fallbacks.
QJsonObject destination_reply(
    const char *current, const char *path, QJsonArray entries, QJsonArray tree)
{
    return { { QStringLiteral("ok"), true },
        { QStringLiteral("move_destination_browser"),
            QJsonObject { { QStringLiteral("vault_id"), QStringLiteral("vault-w1") },
                { QStringLiteral("current_object_id"), QString::fromUtf8(current) },
                { QStringLiteral("path"), QString::fromUtf8(path) },
                { QStringLiteral("folder_tree"), tree },
                { QStringLiteral("entries"), entries } } } };
}

// Takes one entry through the picker from start to end, including a reply that arrives for an
// outdated request and a move the agent refuses.
TEST_F(VaultActionsFixture, MoveThroughTheDestinationPicker)
{
    server_->script(QStringLiteral("vault.browseMoveDestination"), Answer::held());
    server_->script(QStringLiteral("vault.moveEntries"), Answer::held());
    start();
    open_vault(entries({ in_folder(entry_json("a", "file", "A"), "photos"),
        in_folder(entry_json("sub", "folder", "Sub"), "photos") }));

    // Beginning a move also asks for the first destination folder. That answer is held, so the
    // picker is still loading in the checks that follow.
    ASSERT_TRUE(controller_->vaultBeginMove(QStringLiteral("a")));
    EXPECT_TRUE(controller_->vaultMoveMode());
    EXPECT_EQ(controller_->vaultMoveObjectName(), "A");
    EXPECT_TRUE(controller_->vaultMoveDestinationLoading());
    // Committing while the destination loads is refused on both texts.
    EXPECT_FALSE(controller_->vaultCommitMoveDestination());
    EXPECT_EQ(controller_->vaultError(), "Wait for the destination folder to finish loading.");
    EXPECT_EQ(controller_->vaultMoveDestinationError(),
        "Wait for the destination folder to finish loading.");

    // A quick second browse: only its reply fills the picker.
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    // The id of the first browse is kept so that it can be told apart from the second one and
    // answered on purpose.
    const QString first = server_->held_ids().first();
    ASSERT_TRUE(controller_->vaultBrowseMoveDestination(QStringLiteral("root")));
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 2; }));
    QString second;
    // Finds the second request by excluding the first, so nothing depends on the order in which
    // the server lists the held ids.
    for (const QString &id : server_->held_ids())
        if (id != first)
            second = id;
    const QJsonArray rootTree { folder_json("root", "") };
    // The outdated reply is delivered first and names Photos. If it were accepted, the path and
    // the breadcrumbs checked below would show Photos instead of the root.
    ASSERT_TRUE(server_->complete(first,
        Answer::success(
            destination_reply("photos", "Photos", entries({ entry_json("x", "folder") }),
                QJsonArray { folder_json("root", ""), folder_json("photos", "") }))));
    ASSERT_TRUE(server_->complete(second,
        Answer::success(destination_reply("root", "",
            entries({ entry_json("photos", "folder", "Photos"), entry_json("file", "file") }),
            rootTree))));
    ASSERT_TRUE(wait_until([&] { return !controller_->vaultMoveDestinationLoading(); }));
    ASSERT_TRUE(settle());
    // The reply carries an empty path for the root, which is shown as a slash.
    EXPECT_EQ(controller_->vaultMoveDestinationPath(), "/");
    // The model is reached through a generic object property, hence the cast. The reply held a
    // folder and a file, and only the folder may appear, because a file cannot be a destination.
    auto *folders = qobject_cast<QAbstractItemModel *>(controller_->vaultMoveDestinationFolders());
    ASSERT_EQ(folders->rowCount(), 1) << "folders only";
    EXPECT_EQ(folders->index(0, 0).data(Qt::UserRole + 1).toString(), "photos");
    EXPECT_EQ(controller_->vaultMoveDestinationBreadcrumbItems(),
        (QVariantList { QVariantMap { { QStringLiteral("objectId"), QStringLiteral("root") },
            { QStringLiteral("label"), QStringLiteral("Root") },
            { QStringLiteral("current"), true } } }));
    // At the root there is nowhere to go up to, and the action refuses just as the property says.
    EXPECT_FALSE(controller_->vaultMoveDestinationCanNavigateUp());
    EXPECT_FALSE(controller_->vaultMoveDestinationUp());

    // A failed move keeps the picker with the agent's sentence.
    ASSERT_TRUE(controller_->vaultCommitMoveHere());
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    EXPECT_EQ(requests_of(QStringLiteral("vault.moveEntries")).value(0).params,
        (QJsonObject { { QStringLiteral("object_ids"), QJsonArray { QStringLiteral("a") } },
            { QStringLiteral("parent_object_id"), QStringLiteral("root") } }));
    // The refusal arrives inside a snapshot, so the sentence is placed in the vault section, as
    // the agent would do it.
    QJsonObject refused
        = with(last_section_, QStringLiteral("error"), QStringLiteral("Target is gone."));
    // The call succeeds as a message but reports ok as false. Move mode must depend on that result
    // and not on the arrival of an answer.
    ASSERT_TRUE(server_->complete(server_->held_ids().first(),
        Answer::success({ { QStringLiteral("ok"), false }, { QStringLiteral("sequence"), 500 },
            { QStringLiteral("snapshot"),
                QJsonObject { { QStringLiteral("vault"), refused } } } })));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(controller_->vaultMoveMode());
    EXPECT_EQ(controller_->vaultMoveDestinationError(), "Target is gone.");

    // A successful one ends the move mode.
    ASSERT_TRUE(controller_->vaultCommitMoveDestination());
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    // The sequence number is higher than in the refused reply, so this snapshot counts as the
    // newer one.
    ASSERT_TRUE(server_->complete(server_->held_ids().first(),
        Answer::success({ { QStringLiteral("ok"), true }, { QStringLiteral("sequence"), 501 },
            { QStringLiteral("snapshot"),
                QJsonObject { { QStringLiteral("vault"), last_section_ } } } })));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(controller_->vaultMoveMode());
    EXPECT_TRUE(controller_->vaultMoveDestinationBreadcrumbItems().isEmpty());
}

// Covers destinations that would change nothing, a reply that belongs to another workspace and a
// start without an agent.
TEST_F(VaultActionsFixture, MoveRefusalsAndStaleReplies)
{
    server_->script(QStringLiteral("vault.browseMoveDestination"), Answer::held());
    start();
    open_vault(entries({ in_folder(entry_json("a", "file", "A"), "photos"),
        in_folder(entry_json("b", "file", "B"), "photos") }));

    // Onto its own folder: one entry, then two.
    ASSERT_TRUE(controller_->vaultBeginMove(QStringLiteral("a")));
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    // The destination is the folder in which the entry already lies. The tree also contains a
    // folder without an id and one without a name, which the breadcrumb checks use.
    ASSERT_TRUE(server_->complete(server_->held_ids().first(),
        Answer::success(destination_reply("photos", "Photos", {},
            QJsonArray {
                folder_json("root", ""), folder_json("", "gap"), folder_json("photos", "") }))));
    ASSERT_TRUE(wait_until([&] { return !controller_->vaultMoveDestinationLoading(); }));
    EXPECT_FALSE(controller_->vaultCommitMoveDestination());
    EXPECT_EQ(controller_->vaultError(), "That item is already in this folder.");
    // Three folders came in and two items remain. The nameless Photos folder is kept and gets a
    // general label, since its id is enough to navigate to it.
    ASSERT_EQ(controller_->vaultMoveDestinationBreadcrumbItems().size(), 2)
        << "a blank id gives no item";
    EXPECT_EQ(controller_->vaultMoveDestinationBreadcrumbItems().at(1).toMap().value(
                  QStringLiteral("label")),
        "Folder");
    EXPECT_TRUE(controller_->vaultMoveDestinationCanNavigateUp());
    // Leaves the first move before the second begins. The selection has to be built up separately.
    controller_->vaultCancelMove();
    ASSERT_TRUE(controller_->vaultSetEntryChecked(QStringLiteral("a"), true));
    ASSERT_TRUE(controller_->vaultSetEntryChecked(QStringLiteral("b"), true));
    ASSERT_TRUE(controller_->vaultBeginMoveSelected());
    // With several entries the count takes the place of the name.
    EXPECT_EQ(controller_->vaultMoveObjectName(), "2 items");
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    ASSERT_TRUE(server_->complete(server_->held_ids().first(),
        Answer::success(
            destination_reply("photos", "Photos", {}, QJsonArray { folder_json("photos", "") }))));
    ASSERT_TRUE(wait_until([&] { return !controller_->vaultMoveDestinationLoading(); }));
    // Both entries already lie in Photos. The sentence differs from the one for a single entry
    // because it speaks of a selection.
    EXPECT_FALSE(controller_->vaultCommitMoveDestination());
    EXPECT_EQ(
        controller_->vaultMoveDestinationError(), "One or more selected items cannot move here.");

    // A reply after a workspace switch is ignored.
    ASSERT_TRUE(controller_->vaultBrowseMoveDestination(QStringLiteral("root")));
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    // The request was made for the first workspace. After the switch its answer belongs to a vault
    // that is no longer shown.
    access_->set_active_vault_workspace(QStringLiteral("w2"));
    ASSERT_TRUE(server_->complete(server_->held_ids().first(),
        Answer::success(
            destination_reply("root", "", {}, QJsonArray { folder_json("root", "") }))));
    ASSERT_TRUE(settle());
    // The path is still the one from the earlier reply. An accepted answer would have changed it
    // to a slash.
    EXPECT_EQ(controller_->vaultMoveDestinationPath(), "Photos");
    // Goes back to the first workspace, so that cancelling and the last step work on the vault the
    // entries belong to.
    access_->set_active_vault_workspace(QStringLiteral("w1"));
    controller_->vaultCancelMove();

    // Beginning while the agent is gone leaves no move mode.
    server_->close();
    ASSERT_TRUE(wait_until([&] { return !controller_->agentConnected(); }));
    // Move mode would normally begin with this call. As the first browse cannot be sent, it must
    // be undone again, or an empty picker would stay open.
    EXPECT_FALSE(controller_->vaultBeginMove(QStringLiteral("a")));
    EXPECT_FALSE(controller_->vaultMoveMode());
    EXPECT_EQ(controller_->vaultError(), "Could not contact VorlenFile Agent.");
}

// Deletion has two stages: an item is first marked as pending, then removed for good. A mixed
// selection shows which action accepts which stage.
TEST_F(VaultActionsFixture, DeleteAndRestoreTheSelection)
{
    server_->script(QStringLiteral("vault.deleteEntries"), Answer::held());
    start();
    open_vault(entries({ entry_json("a"), entry_json("b"), pending(entry_json("p")) }));
    ASSERT_TRUE(controller_->vaultSetEntryChecked(QStringLiteral("p"), true));
    ASSERT_TRUE(controller_->vaultSetEntryChecked(QStringLiteral("a"), true));
    // The selection holds a normal item and a pending one. Marking for deletion fails because of
    // the pending item, and restoring fails because of the normal one.
    EXPECT_FALSE(controller_->vaultDeleteSelected(false));
    EXPECT_EQ(controller_->vaultError(), "Restore selected items before deleting them again.");
    EXPECT_FALSE(controller_->vaultRestoreSelected());
    EXPECT_EQ(controller_->vaultError(), "Only pending-delete items can be restored.");
    // Deleting now takes pending-delete items for good; the selection goes before the answer.
    ASSERT_TRUE(controller_->vaultDeleteSelected(true));
    // The answer is still held, so the selection was cleared when the request was sent. It does
    // not come back when the request fails.
    EXPECT_EQ(controller_->vaultSelectedObjectCount(), 0);
    EXPECT_TRUE(controller_->vaultActionBusy());
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    // The ids follow the order of the rows, a before p, although p was checked first.
    EXPECT_EQ(requests_of(QStringLiteral("vault.deleteEntries")).value(0).params,
        (QJsonObject { { QStringLiteral("object_ids"),
                           QJsonArray { QStringLiteral("a"), QStringLiteral("p") } },
            { QStringLiteral("delete_now"), true } }));
    // The failure has an empty message, so the controller has to supply a general sentence.
    ASSERT_TRUE(server_->complete(
        server_->held_ids().first(), Answer::failure(QStringLiteral("x"), QString())));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(controller_->vaultActionBusy());
    EXPECT_EQ(controller_->vaultError(), "Could not update Vault.");

    // The selection has to be made again, since the deletion cleared it. With the pending item
    // alone, restoring is now allowed.
    ASSERT_TRUE(controller_->vaultSetEntryChecked(QStringLiteral("p"), true));
    ASSERT_TRUE(controller_->vaultRestoreSelected());
    ASSERT_TRUE(settle());
    ASSERT_TRUE(controller_->vaultDeleteEntry(QStringLiteral("b"), false));
    // The deletion of b is still unanswered at this point, and the call is accepted nevertheless.
    ASSERT_TRUE(controller_->vaultRestoreEntry(QStringLiteral("a")));
    QList<ScriptedAgentServer::Request> sent;
    // Keeps the delete and restore requests, whose methods share this ending, and drops any other
    // vault request.
    for (const auto &request : vault_requests())
        if (request.method.endsWith(QLatin1String("Entries")))
            sent.append(request);
    QStringList methods;
    for (const auto &request : sent)
        methods.append(request.method);
    // The four are a deletion and a restore of the selection, followed by one of each for a single
    // entry. The methods are printed on a mismatch to show which call is missing or extra.
    ASSERT_EQ(sent.size(), 4) << methods.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(sent[1].params,
        (QJsonObject { { QStringLiteral("object_ids"), QJsonArray { QStringLiteral("p") } } }));
    // A single entry is sent as a list of one, and the flag for immediate deletion is present even
    // when it is false.
    EXPECT_EQ(sent[2].params,
        (QJsonObject { { QStringLiteral("object_ids"), QJsonArray { QStringLiteral("b") } },
            { QStringLiteral("delete_now"), false } }));
}

// Share links and activity.

TEST_F(VaultActionsFixture, ShareLinksCreateRevokeAndResolve)
{
    server_->script(QStringLiteral("vault.resolveShareLink"), Answer::held());
    start();
    QStringList copies;
    // Replaces the clipboard, so the test sees every copy and also notices when none was made.
    access_->set_clipboard_writer([&](const QString &text) {
        copies.append(text);
        return true;
    });
    QJsonObject section
        = with(vault_section(entries({ entry_json("a") })), QStringLiteral("share_links"),
            QJsonArray { QJsonObject { { QStringLiteral("id"), QStringLiteral("l1") },
                { QStringLiteral("is_active"), true } } });
    publish(section);

    // The lookup comes before sign-in; a blank revoke before the guard.
    access_->set_signed_in(false);
    // Signed out on purpose: the message about the link shows that the lookup comes before the
    // question of sign-in.
    EXPECT_FALSE(controller_->vaultCopyShareLink(QStringLiteral("nope")));
    EXPECT_EQ(controller_->vaultError(), "That share link is not available.");
    EXPECT_FALSE(controller_->vaultRevokeShareLink(QStringLiteral("  ")));
    EXPECT_EQ(controller_->vaultError(), "Select a share link to revoke.");
    access_->set_signed_in(true);

    // Negative limits are raised to zero before they are sent, as the parameters at the end of the
    // test show.
    ASSERT_TRUE(controller_->vaultCreateShareLink(QStringLiteral("a"), -3, -1));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(controller_->vaultRevokeShareLink(QStringLiteral(" l1 ")));
    ASSERT_TRUE(settle());

    // Busy: a copy changes nothing.
    access_->set_vault_busy(true);
    access_->set_vault_error(QStringLiteral("earlier"));
    // The earlier error stays readable. A refusal because of a running action leaves no message of
    // its own.
    EXPECT_FALSE(controller_->vaultCopyShareLink(QStringLiteral("l1")));
    EXPECT_EQ(controller_->vaultError(), "earlier");
    access_->set_vault_busy(false);

    struct Case
    {
        const char *name;
        QJsonObject result;
        QString error;
        QStringList copies;
    };
    // The agent's sentence is shown trimmed. A reply with no usable address gets the controller's
    // own sentence, and an address with a scheme like javascript is treated as if there were none.
    // In each failing row nothing may reach the clipboard.
    const QList<Case> cases {
        { "a URL",
            { { QStringLiteral("ok"), true },
                { QStringLiteral("share_url"),
                    QStringLiteral("https://web.example.test/s/l1#key") } },
            QString(), { QStringLiteral("https://web.example.test/s/l1#key") } },
        { "no URL", { { QStringLiteral("ok"), true }, { QStringLiteral("share_url"), QString() } },
            QStringLiteral("Could not recover the share link."), {} },
        { "a refused URL",
            { { QStringLiteral("ok"), true },
                { QStringLiteral("share_url"), QStringLiteral("javascript:alert(1)") } },
            QStringLiteral("Could not recover the share link."), {} },
        { "the agent's sentence",
            { { QStringLiteral("ok"), false },
                { QStringLiteral("error"), QStringLiteral(" Link revoked. ") } },
            QStringLiteral("Link revoked."), {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The list is shared by all rows, so the copies of the previous row must be removed first.
        copies.clear();
        ASSERT_TRUE(controller_->vaultCopyShareLink(QStringLiteral("l1")));
        ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
        ASSERT_TRUE(server_->complete(server_->held_ids().first(), Answer::success(c.result)));
        ASSERT_TRUE(settle());
        EXPECT_FALSE(controller_->vaultActionBusy());
        EXPECT_EQ(controller_->vaultError(), c.error);
        EXPECT_EQ(copies, c.copies);
    }

    // Locking between the copy and the reply copies nothing.
    copies.clear();
    ASSERT_TRUE(controller_->vaultCopyShareLink(QStringLiteral("l1")));
    ASSERT_TRUE(wait_until([&] { return server_->held_ids().size() == 1; }));
    // The id is kept before locking, because the answer is sent afterwards on purpose.
    const QString held = server_->held_ids().first();
    controller_->vaultLock();
    // Locking drops the waiting lookup at once, not only when its reply comes in.
    EXPECT_EQ(access_->share_link_resolutions(), qsizetype(0));
    // Uses the good reply from the first row. With any other one an empty clipboard would prove
    // nothing.
    ASSERT_TRUE(server_->complete(held, Answer::success(cases[0].result)));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(copies.isEmpty());

    const auto created = requests_of(QStringLiteral("vault.createShareLink"));
    ASSERT_EQ(created.size(), 1);
    // The limits of minus three days and minus one download have both become zero.
    EXPECT_EQ(created[0].params,
        (QJsonObject { { QStringLiteral("object_id"), QStringLiteral("a") },
            { QStringLiteral("expires_in_days"), 0 }, { QStringLiteral("max_downloads"), 0 } }));
    EXPECT_EQ(requests_of(QStringLiteral("vault.revokeShareLink")).value(0).params,
        (QJsonObject { { QStringLiteral("share_link_id"), QStringLiteral("l1") } }));
    EXPECT_EQ(requests_of(QStringLiteral("vault.resolveShareLink")).value(0).params,
        (QJsonObject { { QStringLiteral("share_link_id"), QStringLiteral("l1") } }));
}

// Activity and share links report a missing sign-in through two different error texts, so each has
// to be checked in its own place.
TEST_F(VaultActionsFixture, ActivityPages)
{
    start();
    access_->set_signed_in(false);
    EXPECT_FALSE(controller_->vaultRefreshActivity());
    EXPECT_EQ(controller_->vaultAdminError(), "Sign in to load Vault activity.");
    EXPECT_FALSE(controller_->vaultRefreshShareLinks());
    EXPECT_EQ(controller_->vaultError(), "Sign in to load Vault share links.");
    access_->set_signed_in(true);
    open_vault();
    EXPECT_EQ(controller_->vaultActivityPage(), 0);
    // With no page on either side both calls are refused locally, and the agent is not asked.
    access_->set_activity_pages(false, false);
    EXPECT_FALSE(controller_->vaultActivityNextPage());
    EXPECT_FALSE(controller_->vaultActivityPreviousPage());
    EXPECT_TRUE(vault_requests().isEmpty());
    access_->set_activity_pages(true, true);
    ASSERT_TRUE(controller_->vaultActivityNextPage());
    ASSERT_TRUE(controller_->vaultActivityPreviousPage());
    ASSERT_TRUE(controller_->vaultRefreshActivity());
    QStringList directions;
    for (const auto &request : requests_of(QStringLiteral("vault.refreshActivity")))
        directions.append(request.params.value(QStringLiteral("direction")).toString());
    // All three actions use the same method and differ only in the direction they send.
    EXPECT_EQ(directions,
        (QStringList {
            QStringLiteral("next"), QStringLiteral("previous"), QStringLiteral("refresh") }));
}

// Creation and the recovery phrase.

vorlen::desktop::teams::TeamWorkspace team(
    const char *id, const char *name, bool owner = false, bool canCreate = true, bool ready = true)
{
    vorlen::desktop::teams::TeamWorkspace w;
    w.workspace_id = QString::fromUtf8(id);
    w.name = QString::fromUtf8(name);
    w.is_owner = owner;
    w.can_create_team_vault = canCreate;
    w.access_ready = ready;
    return w;
}

// The targets offered for a new vault are the private workspace and the teams that allow creation.
TEST_F(VaultActionsFixture, CreateTargetsFollowTheTeamRows)
{
    start();
    QVariantList targets = controller_->vaultCreateTargets();
    // Without any team rows the private workspace is still offered.
    ASSERT_EQ(targets.size(), 1);
    EXPECT_EQ(targets[0].toMap().value(QStringLiteral("workspaceId")), "private_workspace");
    EXPECT_EQ(targets[0].toMap().value(QStringLiteral("searchText")), "private workspace personal");
    auto priv = team("p", "Mine");
    priv.private_workspace = true;
    access_->set_team_rows({ priv, team("t1", " Alpha %1 ", true), team("t2", "No", false, false),
        team("t3", "Wait", false, true, false), team("t4", "   ") });
    targets = controller_->vaultCreateTargets();
    // Five rows give three targets. The private row does not add a second private target, t2 may
    // not create a vault and t3 is not ready. The team with a blank name stays, under a general
    // name.
    ASSERT_EQ(targets.size(), 3);
    const QVariantMap alpha = targets[1].toMap();
    // The name contains a placeholder of QString::arg. It has to come through literally, which
    // would fail if the name were put into a text that is then filled in by a further arg call.
    EXPECT_EQ(alpha.value(QStringLiteral("name")), "Alpha %1");
    EXPECT_EQ(alpha.value(QStringLiteral("roleLabel")), "Owner");
    EXPECT_EQ(alpha.value(QStringLiteral("kind")), "team");
    EXPECT_EQ(alpha.value(QStringLiteral("requiresUnlockedKeyMaterial")), true);
    // The search text joins the name, role, description and kind in lower case, so a search can
    // match any of them.
    EXPECT_EQ(alpha.value(QStringLiteral("searchText")),
        "alpha %1 owner create a team vault for members with vault access grants. team");
    const QVariantMap blank = targets[2].toMap();
    EXPECT_EQ(blank.value(QStringLiteral("name")), "Team Workspace");
    EXPECT_EQ(blank.value(QStringLiteral("roleLabel")), "Member");
    EXPECT_TRUE(blank.value(QStringLiteral("searchText"))
                    .toString()
                    .startsWith(QStringLiteral("team workspace member")));
}

// The fields go to the agent untouched, blanks included. This matters most for the passphrase,
// where a trimmed blank would make it a different one.
TEST_F(VaultActionsFixture, CreateVaultSendsEverythingAsTyped)
{
    start();
    access_->set_vault_busy(true);
    access_->set_vault_error(QStringLiteral("kept"));
    EXPECT_FALSE(controller_->vaultCreateVault(QStringLiteral("V"), {}, {}, {}, {}, false, {},
        false, false, {}, false, false, 0, false, {}, false, {}));
    // While another action runs, the call is refused without replacing the error already shown. A
    // missing sign-in does set a message.
    EXPECT_EQ(controller_->vaultError(), "kept");
    access_->set_vault_busy(false);
    access_->set_signed_in(false);
    EXPECT_FALSE(controller_->vaultCreateVault(QStringLiteral("V"), {}, {}, {}, {}, false, {},
        false, false, {}, false, false, 0, false, {}, false, {}));
    EXPECT_EQ(controller_->vaultError(), "Sign in before creating a Vault.");
    access_->set_signed_in(true);
    ASSERT_TRUE(controller_->vaultCreateVault(QStringLiteral(" V "),
        QStringLiteral("private_workspace"), QStringLiteral("pw "), QStringLiteral("pw "),
        QStringLiteral("a b"), false, QStringLiteral(" i "), true, false, QStringLiteral("c"), true,
        false, 7, true, QStringLiteral("x@y"), false, QStringLiteral("500 MiB")));
    EXPECT_TRUE(controller_->vaultActionBusy());
    const auto sent = requests_of(QStringLiteral("vault.createVault"));
    ASSERT_EQ(sent.size(), 1);
    const QJsonObject p = sent[0].params;
    // One key for each of the 17 arguments. A field that was left out or sent twice under one name
    // would change the count.
    EXPECT_EQ(p.size(), 17);
    EXPECT_EQ(p.value(QStringLiteral("name")).toString(), " V ");
    EXPECT_EQ(p.value(QStringLiteral("passphrase")).toString(), "pw ");
    EXPECT_EQ(p.value(QStringLiteral("vault_intake_instructions")).toString(), " i ");
    EXPECT_EQ(p.value(QStringLiteral("expire_after_days")).toInt(), 7);
    // Compared as a JSON value, so a missing key fails the check. Reading it with toBool would
    // give false in that case too.
    EXPECT_EQ(p.value(QStringLiteral("vault_intake")), QJsonValue(false));
    EXPECT_EQ(p.value(QStringLiteral("max_upload_size_text")).toString(), "500 MiB");
    ASSERT_TRUE(settle());

    access_->set_vault_busy(false);
    server_->close();
    ASSERT_TRUE(wait_until([&] { return !controller_->agentConnected(); }));
    EXPECT_FALSE(controller_->vaultCreateVault(QStringLiteral("V"), {}, {}, {}, {}, false, {},
        false, false, {}, false, false, 0, false, {}, false, {}));
    // The request could not be sent, so the busy state must not remain. The message belongs to the
    // general vault error and leaves the unlock error empty.
    EXPECT_FALSE(controller_->vaultActionBusy());
    EXPECT_EQ(controller_->vaultError(), "Could not contact VorlenFile Agent.");
    EXPECT_TRUE(controller_->vaultUnlockError().isEmpty());
}

// Checks the generated phrases by their properties, since the words themselves are random, and
// then how a phrase is prepared for the clipboard.
TEST_F(VaultActionsFixture, RecoveryPhrasesAndTheirCopy)
{
    start();
    const auto &list = desktop_app_controller_detail::load_vault_recovery_word_list();
    ASSERT_TRUE(list.error.isEmpty()) << list.error.toStdString();
    // Maps each word to its place in the list, which tells in one lookup whether a word belongs
    // there and from which part it came.
    QHash<QString, qsizetype> position;
    for (qsizetype i = 0; i < list.words.size(); ++i)
        position.insert(list.words.at(i), i);
    access_->set_vault_error(QStringLiteral("old"));
    QSet<QString> phrases;
    // 8192 draws: a quarter of the list never drawn has odds of (3/4)^8192.
    constexpr int kPhrases = 1024;
    // Counts the drawn words by quarter of the list. It would reveal a generator that reaches only
    // the front of the list.
    int quarters[4] = {};
    for (int i = 0; i < kPhrases; ++i) {
        const QString phrase = controller_->vaultGenerateRecoveryPhrase();
        const QStringList parts = phrase.split(QLatin1Char(' '));
        ASSERT_EQ(parts.size(), 8) << phrase.toStdString();
        for (const QString &w : parts) {
            ASSERT_TRUE(position.contains(w)) << w.toStdString();
            // Multiplying before dividing gives a whole number from 0 to 3. In a list of 2048
            // words, place 511 gives 0, place 512 gives 1 and place 2047 gives 3.
            ++quarters[position.value(w) * 4 / list.words.size()];
        }
        phrases.insert(phrase);
    }
    // A set drops duplicates, so the full count means that no phrase came up twice.
    EXPECT_EQ(phrases.size(), kPhrases);
    for (int q = 0; q < 4; ++q)
        EXPECT_GT(quarters[q], 0) << "no word drawn from quarter " << q << " of the list";
    // The old message set before the loop was cleared by generating a phrase.
    EXPECT_TRUE(controller_->vaultError().isEmpty());

    QStringList copies;
    // Read by the writer below at the time of each copy, so the test can make the clipboard refuse
    // later on.
    bool accept = true;
    access_->set_clipboard_writer([&](const QString &text) {
        copies.append(text);
        return accept;
    });
    // Tabs, line breaks and repeated blanks all become single blanks, so a phrase that was wrapped
    // on the screen is copied as one line.
    EXPECT_TRUE(controller_->vaultCopyRecoveryPhrase(QStringLiteral(" \n one  two\t\nthree \r\n")));
    EXPECT_EQ(copies, QStringList { QStringLiteral("one two three") });
    // Nothing is left once the blanks are removed, and the call ends before the clipboard is used.
    // The message therefore asks for a phrase rather than reporting a failed copy.
    EXPECT_FALSE(controller_->vaultCopyRecoveryPhrase(QStringLiteral(" \n\t ")));
    EXPECT_EQ(controller_->vaultError(), "Generate a recovery phrase before copying it.");
    accept = false;
    // The phrase is valid this time and the clipboard refuses it, which has to be reported by a
    // different sentence.
    EXPECT_FALSE(controller_->vaultCopyRecoveryPhrase(QStringLiteral("one")));
    EXPECT_EQ(controller_->vaultError(), "Could not copy the recovery phrase.");
}

} // namespace desktop_app_controller_vault_actions_test
