/*
 * Walks a chosen local folder, keeps the result as a preview, and turns that preview into the JSON
 * parameters of an upload request. The walk uses an explicit stack and open directory handles
 * instead of full paths, so entries are inspected relative to the folder they were listed in.
 * Unusable entries below the root are recorded as skipped with a reason, while trouble with the
 * root itself or an excessive size fails the scan. The preview members link the steps: a scan
 * fills them, then measures the request they would produce, and the request builder reads them
 * later. The builder and the size counter must describe the same JSON, so they have to be changed
 * together.
 */
#include "desktop_app/controller/desktop_app_controller.h"
#include "desktop_app/controller/desktop_app_controller_detail.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

using namespace desktop_app_controller_detail;
using vorlen::desktop::vault::VaultWorkspace;

namespace {

// The IPC frame carries 16 MiB of JSON; the rest is the envelope's room.
constexpr qsizetype kMaxFolderUploadParamsBytes = 15 * 1024 * 1024;
constexpr int kMaxSamplePaths = 4;
// O_DIRECTORY makes the open fail on anything but a folder, and O_NOFOLLOW makes it fail on a
// link. The link check covers only the last path component, which is why subfolders are opened by
// bare name from their parent's handle.
constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An open folder whose entries are still being walked; closed with its last entry.
struct OpenFolder
{
    explicit OpenFolder(DIR *d)
        : dir(d)
    {
    }
    ~OpenFolder() { closedir(dir); }
    // A copy would hold the same DIR and close it twice, so sharing goes through shared_ptr.
    OpenFolder(const OpenFolder &) = delete;
    OpenFolder &operator=(const OpenFolder &) = delete;
    // The descriptor still belongs to the DIR and is only lent out; closing it separately would
    // break the later closedir.
    [[nodiscard]] int fd() const { return dirfd(dir); }
    DIR *dir;
};

// One entry waiting to be inspected. Its share in the parent keeps that folder's descriptor open
// for the relative calls, and when the last waiting sibling is gone the folder closes by itself.
struct WalkItem
{
    std::shared_ptr<OpenFolder> parent;
    // The raw bytes as the file system gave them, used for system calls; relativePath is the
    // decoded form used for display and in the request.
    QByteArray name;
    QString relativePath;
};

// Takes over `fd`; the folder and its entry names, or nothing when it cannot be listed whole.
std::shared_ptr<OpenFolder> list_folder(int fd, std::vector<QByteArray> *names)
{
    DIR *dir = fdopendir(fd);
    // On success fdopendir owns the descriptor. On failure it does not, so it is closed here, and
    // callers must not close it in either case.
    if (!dir) {
        close(fd);
        return {};
    }
    auto folder = std::make_shared<OpenFolder>(dir);
    names->clear();
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno untouched at the
        // end. Without this reset an old errno value would make a complete listing look failed.
        errno = 0;
        const dirent *entry = readdir(dir);
        if (!entry) {
            if (errno != 0)
                return {};
            break;
        }
        // Copied at once, because the next readdir may overwrite the entry.
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        names->push_back(name);
    }
    return folder;
}

QString parent_of(const QString &relativePath)
{
    // "a/b/c" gives "a/b", while a top-level "a" gives the empty string, which stands for the root
    // folder throughout the walk.
    const qsizetype slash = relativePath.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relativePath.left(slash);
}

QString join_relative(const QString &parent, const QString &name)
{
    return parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
}

// Bytes of a string in compact JSON as QJsonDocument writes it: quotes, the two-character and
// \u escapes, everything else as UTF-8.
qint64 json_string_size(const QString &text)
{
    // Starts with the two quotes. For the three characters a, " and é the count is 2 + 1 + 2 + 2 =
    // 7: the quote gains a backslash and é takes two UTF-8 bytes.
    qint64 bytes = 2;
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u == u'"' || u == u'\\' || u == u'\b' || u == u'\f' || u == u'\n' || u == u'\r'
            || u == u'\t')
            bytes += 2;
        else if (u < 0x20)
            bytes += 6;
        else if (u < 0x80)
            bytes += 1;
        else if (u < 0x800)
            bytes += 2;
        else if (ch.isSurrogate())
            bytes += 2; // a pair makes one four-byte sequence
        else
            bytes += 3;
    }
    return bytes;
}

qint64 json_member_size(const char *key, qint64 valueBytes)
{
    // The 3 covers the key's two quotes and the colon: key name with the value "a" gives 4 + 3 + 3
    // = 10 bytes. The key is counted unescaped, so it must be plain ASCII without quotes,
    // backslashes or control characters.
    return qint64(qstrlen(key)) + 3 + valueBytes;
}

// Braces or brackets and the commas between `count` parts.
qint64 json_container_size(qint64 partsBytes, qint64 count)
{
    // Three parts of 30 bytes in total give 2 + 30 + 2 = 34. An empty container is just its two
    // brackets, so count 0 must not subtract a comma.
    return 2 + partsBytes + (count > 0 ? count - 1 : 0);
}

} // namespace

// Returns true only when a complete preview is stored. The change signal is emitted only on
// success and only if notify is set.
bool DesktopAppController::scanVaultFolderUpload(const QUrl &folderUrl, bool notify)
{
    if (!vaultWriteGuard())
        return false;
    // Dropped before the new folder is checked, so a scan that fails later cannot leave the
    // previous folder's preview behind.
    clearVaultFolderUploadPreview();

    const QString rawPath = local_path_from_url(folderUrl);
    const QString rootPath = rawPath.trimmed().isEmpty()
        ? QString()
        : QDir::cleanPath(QFileInfo(rawPath).absoluteFilePath());
    const QByteArray encodedRoot = QFile::encodeName(rootPath);
    struct stat rootStat
    {
    };
    // The order matters: rootStat is read only after lstat has succeeded and filled it. lstat
    // rather than stat is used so that a link to a folder is seen as a link and refused.
    if (rootPath.isEmpty() || lstat(encodedRoot.constData(), &rootStat) != 0
        || S_ISLNK(rootStat.st_mode) || !S_ISDIR(rootStat.st_mode)
        || access(encodedRoot.constData(), R_OK) != 0) {
        setVaultError(tr("Select a local folder."));
        return false;
    }
    const VaultWorkspace *workspace = m_vaultWorkspaces.workspaceById(m_vaultActiveWorkspaceId);
    if (!workspace) {
        setVaultError(tr("Unlock key material before uploading folders."));
        return false;
    }
    if (m_vaultCurrentObjectId.trimmed().isEmpty()) {
        setVaultError(tr("Open a Vault folder before uploading."));
        return false;
    }
    // The file system root has no last component, so "/" falls back to the generic folder name.
    const QString baseName = QFileInfo(rootPath).fileName();
    const QString folderName = baseName.trimmed().isEmpty() ? tr("Uploaded Folder") : baseName;
    const auto display = [&folderName](const QString &relative) {
        return folderName + QLatin1Char('/') + relative;
    };

    std::vector<PendingVaultFolderUploadDirectory> directories;
    std::vector<PendingVaultFolderUploadFile> files;
    std::vector<PendingVaultFolderUploadSkippedItem> skipped;
    QStringList samples;
    qint64 total = 0;
    // Keeps the first few paths in visiting order. Skipped items and folders take places here too,
    // not just files.
    const auto sample = [&samples](const QString &text) {
        if (samples.size() < kMaxSamplePaths)
            samples.append(text);
    };
    const auto skip = [&](const QString &relative, const QString &reason) {
        skipped.push_back({ relative, display(relative), reason });
        sample(display(relative));
    };
    // Folders are told apart by device and inode, so a bind mount of an ancestor ends there.
    std::set<std::pair<quint64, quint64>> seenFolders;
    // True only for a folder not met before; a failed fstat also counts as false. It never closes
    // the descriptor, so after a false result the caller has to.
    const auto firstVisit = [&](int fd, const QString &relative) {
        struct stat st
        {
        };
        if (fstat(fd, &st) != 0)
            return false;
        std::pair<quint64, quint64> identity { quint64(st.st_dev), quint64(st.st_ino) };
        if (m_vaultFolderWalkSeams.identity)
            identity = m_vaultFolderWalkSeams.identity(relative, identity.first, identity.second);
        return seenFolders.insert(identity).second;
    };

    // Used instead of recursion, so deep nesting grows this vector and not the call stack.
    std::vector<WalkItem> stack;
    // Records a listed folder and queues its entries, first name on top.
    const auto enter = [&](const std::shared_ptr<OpenFolder> &folder,
                           const std::vector<QByteArray> &names, const QString &relative) {
        const bool root = relative.isEmpty();
        // For "a/b" the name is "b". For a top-level "a" lastIndexOf gives -1, so mid(0) returns
        // the whole text. The two ids stay empty until the folders are sorted after the walk.
        directories.push_back({ relative, parent_of(relative),
            root ? folderName : relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1), {}, {} });
        sample(root ? folderName : display(relative));
        std::vector<std::pair<QString, QByteArray>> usable;
        for (const QByteArray &name : names) {
            // Invalid bytes decode to a replacement character, so encoding the text again gives
            // different bytes and reveals them.
            const QString text = QString::fromUtf8(name);
            // A name that is not UTF-8 cannot reach the agent intact.
            if (text.toUtf8() != name) {
                skip(join_relative(relative, text), tr("This item cannot be inspected."));
                continue;
            }
            usable.emplace_back(text, name);
        }
        // readdir promises no order. Sorting makes an unchanged folder give the same file list and
        // the same samples on every scan.
        std::sort(usable.begin(), usable.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
        // Pushed backwards because the stack pops from the end: for a, b, c the pushes are c, b,
        // a, and a is handled first, along with everything below it.
        for (auto it = usable.rbegin(); it != usable.rend(); ++it)
            stack.push_back({ folder, it->second, join_relative(relative, it->first) });
    };

    // Opened without following a link, so a root replaced by a link after the lstat above is
    // refused.
    const int rootFd = open(encodedRoot.constData(), kOpenFolderFlags);
    if (rootFd < 0) {
        // Saved at once, since later calls may change errno.
        const int error = errno;
        setVaultError(error == ENOENT || error == ENOTDIR || error == ELOOP
                ? tr("The selected folder changed or could not be read.")
                : tr("The selected folder could not be fully read."));
        return false;
    }
    // Besides checking the handle, this records the root's identity, so meeting the same folder
    // again further down is recognised.
    if (!firstVisit(rootFd, QString())) {
        close(rootFd);
        setVaultError(tr("The selected folder could not be fully read."));
        return false;
    }
    std::vector<QByteArray> names;
    // list_folder owns rootFd from here on, also when it fails, so the failure path below has no
    // close.
    std::shared_ptr<OpenFolder> rootFolder = list_folder(rootFd, &names);
    if (!rootFolder) {
        setVaultError(tr("The selected folder could not be fully read."));
        return false;
    }
    enter(rootFolder, names, QString());
    // Gives up the local share. Otherwise the root's descriptor would stay open for the whole walk
    // instead of only until its last entry is done.
    rootFolder.reset();

    const QString unreadable = tr("This folder could not be fully read. Its contents are omitted.");
    while (!stack.empty()) {
        // Moved out before the pop destroys the slot. The item now holds the share in its parent,
        // which keeps the descriptor valid below even when this was the last sibling.
        WalkItem item = std::move(stack.back());
        stack.pop_back();
        struct stat st
        {
        };
        // Inspects the entry itself and not a link's target, so links reach the check below
        // instead of passing as files or folders.
        if (fstatat(item.parent->fd(), item.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            skip(item.relativePath, tr("This item cannot be inspected."));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            skip(item.relativePath, tr("Symbolic links are not uploaded."));
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            qint64 size = qint64(st.st_size);
            if (m_vaultFolderWalkSeams.size)
                size = m_vaultFolderWalkSeams.size(item.relativePath, size);
            // Tested by subtraction because adding first could overflow a signed value. With total
            // at the maximum minus 10, a size of 10 still fits and 11 is refused. The negative
            // test comes first and keeps the subtraction itself in range.
            if (size < 0 || total > std::numeric_limits<qint64>::max() - size) {
                stack.clear();
                setVaultError(tr("Selected folder is too large."));
                return false;
            }
            // Whole milliseconds, with the rest cut off: 12 s and 345678901 ns give 12345.
            const qint64 modified
                = qint64(st.st_mtim.tv_sec) * 1000 + qint64(st.st_mtim.tv_nsec) / 1000000;
            files.push_back({ rootPath + QLatin1Char('/') + item.relativePath, item.relativePath,
                display(item.relativePath), parent_of(item.relativePath), size, modified });
            total += size;
            sample(display(item.relativePath));
            continue;
        }
        // What remains here are things such as sockets, pipes and devices, which have no plain
        // file content to upload.
        if (!S_ISDIR(st.st_mode)) {
            skip(item.relativePath, tr("This item type is not supported."));
            continue;
        }
        // Runs between the inspection and the open, so a hook can change the folder in exactly
        // that gap.
        if (m_vaultFolderWalkSeams.beforeOpenFolder)
            m_vaultFolderWalkSeams.beforeOpenFolder(item.relativePath);
        // Opened relative to its listed parent and never through a link: a folder swapped for
        // a link since the listing fails here.
        const int fd = openat(item.parent->fd(), item.name.constData(), kOpenFolderFlags);
        // Unlike the root, a subfolder that cannot be opened costs only its own branch; the walk
        // goes on with its siblings.
        if (fd < 0) {
            skip(item.relativePath, unreadable);
            continue;
        }
        // Checked before listing, which is what ends a cycle. The descriptor has no owner yet,
        // hence the explicit close.
        if (!firstVisit(fd, item.relativePath)) {
            close(fd);
            skip(item.relativePath, unreadable);
            continue;
        }
        std::shared_ptr<OpenFolder> folder = list_folder(fd, &names);
        if (!folder) {
            skip(item.relativePath, unreadable);
            continue;
        }
        // Reached only with a complete listing, so a folder is either recorded and walked or
        // skipped as one item. Every recorded file therefore has its parent among the recorded
        // folders.
        enter(folder, names, item.relativePath);
    }

    if (directories.empty()) {
        setVaultError(tr("The selected folder changed or could not be read."));
        return false;
    }
    // Puts the root first, then shallower folders before deeper ones, for example "", "a", "b",
    // "a/x". Each parent thus precedes its children, and the root is at index 0, which the id
    // steps below rely on.
    std::stable_sort(directories.begin(), directories.end(),
        [](const PendingVaultFolderUploadDirectory &a, const PendingVaultFolderUploadDirectory &b) {
            const auto depthA = a.relativePath.count(QLatin1Char('/'));
            const auto depthB = b.relativePath.count(QLatin1Char('/'));
            if (a.relativePath.isEmpty() != b.relativePath.isEmpty())
                return a.relativePath.isEmpty();
            return depthA != depthB ? depthA < depthB : a.relativePath < b.relativePath;
        });
    QHash<QString, QString> idsByPath;
    for (std::size_t i = 0; i < directories.size(); ++i) {
        // Numbered from 1 in sorted order, so the root is d1. In the example above "a/x" becomes
        // d4 with parent d2.
        directories[i].clientDirectoryId = QStringLiteral("d%1").arg(i + 1);
        idsByPath.insert(directories[i].relativePath, directories[i].clientDirectoryId);
    }
    // Needs the finished map. The root is left out because its parent path is empty, just like its
    // own path, so a lookup would make it its own parent.
    for (std::size_t i = 1; i < directories.size(); ++i)
        directories[i].parentClientDirectoryId = idsByPath.value(directories[i].parentRelativePath);

    // The preview is stored only after the walk has succeeded, and before the size check, because
    // that check measures these members. The workspace, vault and target object are captured too,
    // so the preview keeps the destination it was made for.
    m_vaultFolderUploadPreviewUrl = QUrl::fromLocalFile(rootPath);
    m_vaultFolderUploadPreviewWorkspaceId = workspace->workspace_id;
    m_vaultFolderUploadPreviewVaultId = workspace->vault_id;
    m_vaultFolderUploadPreviewParentObjectId = m_vaultCurrentObjectId.trimmed();
    m_vaultFolderUploadPreviewFolderName = folderName;
    m_vaultFolderUploadPreviewFolderPath = rootPath;
    m_vaultFolderUploadPreviewDestination
        = m_vaultBreadcrumbText.trimmed().isEmpty() ? QStringLiteral("/") : m_vaultBreadcrumbText;
    m_vaultFolderUploadPreviewTotalBytes = total;
    m_vaultFolderUploadPreviewFileCount = static_cast<int>(files.size());
    m_vaultFolderUploadPreviewSkippedCount = static_cast<int>(skipped.size());
    m_vaultFolderUploadPreviewSamplePaths = samples;
    m_vaultFolderUploadPreviewDirectories = std::move(directories);
    m_vaultFolderUploadPreviewFiles = std::move(files);
    m_vaultFolderUploadPreviewSkippedItems = std::move(skipped);

    // A request larger than one IPC frame would fail with the link's technical text.
    if (vaultFolderUploadParamsSize(QString(36, QLatin1Char('0'))) > kMaxFolderUploadParamsBytes) {
        // The members are already filled at this point, so they must be emptied again or a refused
        // folder would remain as a usable preview. The comparison is strict: a request of exactly
        // 15 MiB passes.
        clearVaultFolderUploadPreview();
        setVaultError(tr("Selected folder is too large."));
        return false;
    }
    setVaultError(QString());
    if (notify)
        emit vaultStateChanged();
    return true;
}

// Resets every preview member a scan fills. A new preview member has to be added here as well, or
// its value would outlive a failed scan.
void DesktopAppController::clearVaultFolderUploadPreview()
{
    m_vaultFolderUploadPreviewUrl.clear();
    m_vaultFolderUploadPreviewWorkspaceId.clear();
    m_vaultFolderUploadPreviewVaultId.clear();
    m_vaultFolderUploadPreviewParentObjectId.clear();
    m_vaultFolderUploadPreviewFolderName.clear();
    m_vaultFolderUploadPreviewFolderPath.clear();
    m_vaultFolderUploadPreviewDestination.clear();
    m_vaultFolderUploadPreviewTotalBytes = 0;
    m_vaultFolderUploadPreviewFileCount = 0;
    m_vaultFolderUploadPreviewSkippedCount = 0;
    m_vaultFolderUploadPreviewSamplePaths.clear();
    m_vaultFolderUploadPreviewDirectories.clear();
    m_vaultFolderUploadPreviewFiles.clear();
    m_vaultFolderUploadPreviewSkippedItems.clear();
}

// Builds the request purely from the stored preview, without touching the disk again, so it
// reflects the folder as it was when scanned.
QJsonObject DesktopAppController::vaultFolderUploadParams(const QString &batchId) const
{
    // Files store only their parent's path, so this map has to be complete before the file loop
    // turns paths into ids. The root's entry is under the empty path, which serves the files
    // directly inside it.
    QHash<QString, QString> idsByPath;
    QJsonArray directories;
    for (const PendingVaultFolderUploadDirectory &d : m_vaultFolderUploadPreviewDirectories) {
        idsByPath.insert(d.relativePath, d.clientDirectoryId);
        directories.append(
            QJsonObject { { QStringLiteral("client_directory_id"), d.clientDirectoryId },
                { QStringLiteral("parent_client_directory_id"), d.parentClientDirectoryId },
                { QStringLiteral("relative_path"), d.relativePath },
                { QStringLiteral("parent_relative_path"), d.parentRelativePath },
                { QStringLiteral("name"), d.name } });
    }
    QJsonArray files;
    // Size and time are sent as strings: a JSON reader that uses doubles is exact only up to 2^53,
    // and text keeps every digit of a 64-bit value.
    for (const PendingVaultFolderUploadFile &f : m_vaultFolderUploadPreviewFiles)
        files.append(QJsonObject { { QStringLiteral("local_path"), f.localPath },
            { QStringLiteral("relative_path"), f.relativePath },
            { QStringLiteral("display_path"), f.displayPath },
            { QStringLiteral("parent_client_directory_id"), idsByPath.value(f.parentRelativePath) },
            { QStringLiteral("parent_relative_path"), f.parentRelativePath },
            { QStringLiteral("file_size"), QString::number(f.size) },
            { QStringLiteral("last_modified_ms"), QString::number(f.lastModifiedMs) } });
    QJsonArray skipped;
    // A skipped folder counts as one item however much it holds, since its contents were not
    // recorded.
    for (const PendingVaultFolderUploadSkippedItem &s : m_vaultFolderUploadPreviewSkippedItems)
        skipped.append(QJsonObject { { QStringLiteral("relative_path"), s.relativePath },
            { QStringLiteral("display_path"), s.displayPath },
            { QStringLiteral("reason"), s.reason }, { QStringLiteral("item_count"), 1 } });
    return { { QStringLiteral("parent_object_id"), m_vaultFolderUploadPreviewParentObjectId },
        { QStringLiteral("batch_id"), batchId },
        { QStringLiteral("skipped_count"), m_vaultFolderUploadPreviewSkippedCount },
        { QStringLiteral("skipped_items"), skipped },
        { QStringLiteral("directories"), directories }, { QStringLiteral("files"), files } };
}

// Any key, value type or member added to the request must be mirrored here, including the member
// counts passed as the last argument, or the limit check works with a wrong size. Member order
// does not matter, because only sums are taken.
qint64 DesktopAppController::vaultFolderUploadParamsSize(const QString &batchId) const
{
    // Counted, not encoded: the bytes vaultFolderUploadParams encodes to, in a fraction of the
    // time.
    QHash<QString, QString> idsByPath;
    qint64 directories = 0;
    for (const PendingVaultFolderUploadDirectory &d : m_vaultFolderUploadPreviewDirectories) {
        idsByPath.insert(d.relativePath, d.clientDirectoryId);
        // The 5 is the number of members and adds their four commas. The commas between the folder
        // objects are added at the end, from the list's length.
        directories += json_container_size(
            json_member_size("client_directory_id", json_string_size(d.clientDirectoryId))
                + json_member_size(
                    "parent_client_directory_id", json_string_size(d.parentClientDirectoryId))
                + json_member_size("relative_path", json_string_size(d.relativePath))
                + json_member_size("parent_relative_path", json_string_size(d.parentRelativePath))
                + json_member_size("name", json_string_size(d.name)),
            5);
    }
    qint64 files = 0;
    // The two numbers travel as strings, so 2 is added for their quotes: a size of 1024 takes 6
    // bytes. Digits never need escaping, so their count is enough.
    for (const PendingVaultFolderUploadFile &f : m_vaultFolderUploadPreviewFiles)
        files += json_container_size(json_member_size("local_path", json_string_size(f.localPath))
                + json_member_size("relative_path", json_string_size(f.relativePath))
                + json_member_size("display_path", json_string_size(f.displayPath))
                + json_member_size("parent_client_directory_id",
                    json_string_size(idsByPath.value(f.parentRelativePath)))
                + json_member_size("parent_relative_path", json_string_size(f.parentRelativePath))
                + json_member_size("file_size", 2 + QString::number(f.size).size())
                + json_member_size(
                    "last_modified_ms", 2 + QString::number(f.lastModifiedMs).size()),
            7);
    qint64 skipped = 0;
    // item_count is the bare number 1, hence one byte without quotes.
    for (const PendingVaultFolderUploadSkippedItem &item : m_vaultFolderUploadPreviewSkippedItems)
        skipped += json_container_size(
            json_member_size("relative_path", json_string_size(item.relativePath))
                + json_member_size("display_path", json_string_size(item.displayPath))
                + json_member_size("reason", json_string_size(item.reason))
                + json_member_size("item_count", 1),
            4);
    const auto count = [](const auto &list) { return qint64(list.size()); };
    // The lists are wrapped here: each gets its brackets and separating commas before its key is
    // added, and an empty list counts as two bytes. The skipped count is a bare number, so only
    // its digits are counted.
    return json_container_size(json_member_size("parent_object_id",
                                   json_string_size(m_vaultFolderUploadPreviewParentObjectId))
            + json_member_size("batch_id", json_string_size(batchId))
            + json_member_size(
                "skipped_count", QString::number(m_vaultFolderUploadPreviewSkippedCount).size())
            + json_member_size("skipped_items",
                json_container_size(skipped, count(m_vaultFolderUploadPreviewSkippedItems)))
            + json_member_size("directories",
                json_container_size(directories, count(m_vaultFolderUploadPreviewDirectories)))
            + json_member_size(
                "files", json_container_size(files, count(m_vaultFolderUploadPreviewFiles))),
        6);
}
