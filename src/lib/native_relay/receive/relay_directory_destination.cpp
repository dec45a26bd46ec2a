/*
 * Creates a transfer's folder tree beneath a chosen root and keeps a JSON record of each folder's
 * path and identity (device and inode). Preparation picks names around the root's existing
 * entries, makes folders shallowest first through parents proven by identity, then verifies the
 * whole record. A failure midway hands the partial record to the cleanup, which walks it backwards
 * and removes folders that are empty and still match. Verification and cleanup trust a path only
 * as far as its recorded identity still holds, so the record has to be kept between calls; the
 * ownership functions store it in the local state.
 */
#include "native_relay/receive/relay_directory_destination.h"

#include "native_relay/cleanup/owned_directory_cleanup_posix.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cleanup/cloud_recipient_cleanup.h"

#include "desktop_client/relay/relay_bundle_destinations.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vorlen::native {
namespace {

const QString kChanged = QStringLiteral("The transfer destination changed. Its contents were preserved.");
const QString kOwnershipKey = QStringLiteral("directory_ownership");
// The set-up's own text for a manifest it cannot accept.
const QString kUnverifiedMetadata = QStringLiteral("Zazuv bundle metadata could not be verified.");
const QString kStopped = QStringLiteral("Preparing the transfer folders was stopped.");

// Sole owner of a descriptor, with -1 for none. A move leaves -1 in the source, so each descriptor
// is closed once.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        // Without this test a self-move would close the descriptor in reset() and then keep -1.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

private:
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// `name` is meant to be a single path component: O_NOFOLLOW refuses a link only in the last one. A
// failure gives an invalid Fd, which folder_identity() turns into an empty text.
Fd open_folder_at(int at, const QString &name)
{
    const QByteArray bytes = name.toUtf8();
    int fd = -1;
    do {
        fd = ::openat(at, bytes.constData(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

// The same text as a staging folder's identity.
QString folder_identity(const Fd &fd)
{
    // Read from the open descriptor, so it describes the folder actually opened, whatever its path
    // names by now. Device 2049 and inode 131 give "2049:131".
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return QString::number(static_cast<quint64>(st.st_dev)) + u':'
           + QString::number(static_cast<quint64>(st.st_ino));
}

// `relative`'s parent folder, reached from "/" without following a link: the root must still
// have `root_identity` and every folder below it the identity recorded when it was created.
Fd open_proven_parent(const QString &root, const QString &root_identity, const QString &relative,
                      const QHash<QString, QString> &proven)
{
    Fd current(::open("/", O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    for (const QString &part : root.split(u'/', Qt::SkipEmptyParts)) {
        if (!current.valid())
            return {};
        // The child is opened before the assignment closes its parent, so the walk holds one
        // descriptor between steps.
        current = open_folder_at(current.get(), part);
    }
    if (folder_identity(current) != root_identity)
        return {};
    const QStringList parts = relative.split(u'/');
    // Stops before the last part, which the caller is about to create. For "a/b/c" it opens "a"
    // and then "a/b", looking up each under its full relative path; a parent not yet in `proven`
    // fails the walk, hence the shallowest-first order of creation.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        current = open_folder_at(current.get(), parts.at(i));
        const auto expected = proven.constFind(parts.mid(0, i + 1).join(u'/'));
        if (expected == proven.cend() || folder_identity(current) != *expected)
            return {};
    }
    return current;
}

std::function<void(const QString &)> &create_hook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

void dest_set_error(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

bool inside(const QString &path, const QString &folder)
{
    // The added slash keeps "/r/ab" from counting as inside "/r/a", and a folder is not inside
    // itself. "/r/../x" would still pass as inside "/r", which is why recorded paths are also
    // compared with their canonical form.
    return path.startsWith(folder + u'/');
}

} // namespace

// With an empty `required_path` every recorded folder must still have its identity. Otherwise the
// path must lie inside the root, and identities are compared just for the root and the recorded
// folders above that path.
bool relay_verify_directory_destination(const QJsonObject &record, QString *error,
                                        const QString &required_path)
{
    const auto failed = [error] {
        dest_set_error(error, kChanged);
        return false;
    };
    const QString root = record.value(QStringLiteral("root_path")).toString();
    const QString root_identity = record.value(QStringLiteral("root_identity")).toString();
    QString ignored;
    if (root.isEmpty() || root_identity.isEmpty()
        || cloud_staging_directory_identity(root, &ignored) != root_identity
        || (!required_path.isEmpty() && !inside(required_path, root)))
        return failed();
    for (const QJsonValue &value : record.value(QStringLiteral("directories")).toArray()) {
        const QJsonObject entry = value.toObject();
        const QString path = entry.value(QStringLiteral("path")).toString();
        const QString identity = entry.value(QStringLiteral("identity")).toString();
        if (!inside(path, root) || cloud_checkpoint_canonical_path(path) != path
            || identity.isEmpty())
            return failed();
        // For "/r/a/x.bin" the folder "/r/a" is compared and "/r/b" is passed over, so a change in
        // an unrelated folder does not fail this file.
        if (!required_path.isEmpty() && !inside(required_path, path))
            continue;
        if (cloud_staging_directory_identity(path, &ignored) != identity)
            return failed();
    }
    return true;
}

// `ok` is set by the closing verification alone; every earlier return leaves it unset with a text
// in `error`. `stop` may be null and is polled before each folder.
RelayDirectoryDestination relay_prepare_directory_destination(
    const desktop::relay::RelayBundleManifest &manifest, const QString &chosen_folder,
    const std::atomic<bool> *stop)
{
    RelayDirectoryDestination result;
    if (manifest.directories.size() > kRelayDestinationMaxDirectories) {
        result.error = kUnverifiedMetadata;
        return result;
    }
    const QString root = cloud_checkpoint_canonical_path(chosen_folder);
    const QString root_identity = cloud_staging_directory_identity(root, &result.error);
    if (root_identity.isEmpty()) {
        result.error = QStringLiteral("Could not verify the selected destination folder.");
        return result;
    }
    // Hidden and System bring in dot files and dangling links, so names they occupy are known
    // before new ones are chosen.
    const QStringList existing = QDir(root).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    const auto paths = desktop::relay::relay_bundle_destination_paths(manifest, existing);
    if (!paths.ok) {
        result.error = paths.error;
        return result;
    }
    result.record = QJsonObject{{QStringLiteral("root_path"), root},
                                {QStringLiteral("root_identity"), root_identity},
                                {QStringLiteral("directories"), QJsonArray()}};
    for (const QString &relative : paths.file_paths)
        result.file_paths.append(root + u'/' + relative);

    QList<desktop::relay::RelayBundleManifestDirectory> ordered = manifest.directories;
    const auto depth = [&](const desktop::relay::RelayBundleManifestDirectory &directory) {
        return paths.directory_paths.value(directory.directory_id).count(u'/');
    };
    // Depth is the number of slashes: "a" has 0 and "a/b" has 1, so a parent is made and proven
    // before its children. Ties keep the manifest's order.
    std::stable_sort(ordered.begin(), ordered.end(), [&](const auto &a, const auto &b) {
        return depth(a) < depth(b);
    });

    // The folders that will hold a file; every other folder is meant to stay empty.
    QSet<QString> holding_files;
    // "a/b/x.bin" adds "a/b" and then "a". A file directly in the root has no slash and adds
    // nothing.
    for (const QString &file : paths.file_paths) {
        QString up = file;
        for (qsizetype cut = up.lastIndexOf(u'/'); cut > 0; cut = up.lastIndexOf(u'/')) {
            up.truncate(cut);
            if (holding_files.contains(up))
                break; // its own parents were added with it
            holding_files.insert(up);
        }
    }

    // Each folder is created in its parent as reached through the folders already proven, so
    // the checks before a creation cost its depth, not the number of folders made before it.
    QHash<QString, QString> proven; // relative path -> identity
    QJsonArray directories;
    for (const auto &directory : ordered) {
        if (stop != nullptr && stop->load()) {
            result.error = kStopped;
            break;
        }
        const QString relative = paths.directory_paths.value(directory.directory_id);
        const QString path = root + u'/' + relative;
        // The root is absolute, so its clean form is the canonical one without asking the cwd.
        if (!inside(path, root) || QDir::cleanPath(path) != path) {
            result.error = kChanged;
            break;
        }
        const Fd parent = open_proven_parent(root, root_identity, relative, proven);
        if (!parent.valid()) {
            result.error = kChanged;
            break;
        }
        // Runs between proving the parent and creating the folder. The open descriptor ties
        // mkdirat to the proven parent even if its path is renamed meanwhile.
        if (create_hook())
            create_hook()(path);
        const QString name = relative.section(u'/', -1);
        // mkdirat fails when the name exists, even as a link, so a folder made by someone else is
        // not adopted. Mode 0700 gives access to the owner alone.
        if (::mkdirat(parent.get(), name.toUtf8().constData(), 0700) != 0) {
            result.error = QStringLiteral(
                "Could not create a new transfer folder. Select the destination again.");
            break;
        }
        const QString identity = folder_identity(open_folder_at(parent.get(), name));
        if (identity.isEmpty()) {
            result.error = QStringLiteral("Could not verify cloud staging directory ownership.");
            break;
        }
        proven.insert(relative, identity);
        directories.append(QJsonObject{{QStringLiteral("directory_id"), directory.directory_id},
                                       {QStringLiteral("path"), path},
                                       {QStringLiteral("identity"), identity},
                                       {QStringLiteral("keep_empty"), !holding_files.contains(relative)}});
        // Syncing the parent makes the new entry itself durable. The folder is already in
        // `directories`, so a failed sync still leaves it to the cleanup below.
        int synced = -1;
        do {
            synced = ::fsync(parent.get());
        } while (synced != 0 && errno == EINTR);
        if (synced != 0) {
            result.error = QStringLiteral("Could not durably save the transfer folder.");
            break;
        }
    }
    result.record[QStringLiteral("directories")] = directories;
    if (directories.size() < manifest.directories.size() || !result.error.isEmpty()) {
        if (result.error.isEmpty())
            result.error = kChanged;
        // The cleanup writes to its own text so that the first error is the one reported. Passing
        // false also removes folders meant to stay empty, since the transfer will not use them.
        QString scratch;
        static_cast<void>(relay_cleanup_directory_destination(result.record, false, &scratch));
        return result;
    }
    result.ok = relay_verify_directory_destination(result.record, &result.error);
    return result;
}

// Missing folders and folders with contents are skipped without counting as failures. A changed
// folder or a failed removal makes the result false, but the remaining entries are still tried.
bool relay_cleanup_directory_destination(const QJsonObject &record, bool respect_keep_empty,
                                         QString *error)
{
    const QString root = record.value(QStringLiteral("root_path")).toString();
    QString ignored;
    if (root.isEmpty()
        || cloud_staging_directory_identity(root, &ignored)
               != record.value(QStringLiteral("root_identity")).toString()) {
        dest_set_error(error, kChanged);
        return false;
    }
    if (!cloud_recover_owned_directory_cleanup(root, error))
        return false;
    bool result = true;
    const QJsonArray directories = record.value(QStringLiteral("directories")).toArray();
    // Backwards through a shallowest-first record: "a/b" goes before "a", which may be empty only
    // once "a/b" is gone.
    for (qsizetype i = directories.size() - 1; i >= 0; --i) {
        const QJsonObject entry = directories.at(i).toObject();
        const QString path = entry.value(QStringLiteral("path")).toString();
        const QString identity = entry.value(QStringLiteral("identity")).toString();
        if (!inside(path, root) || cloud_checkpoint_canonical_path(path) != path)
            return false;
        struct stat st {};
        // A link, even a dangling one, is an entry: it is reported as changed, never skipped.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0
            && (errno == ENOENT || errno == ENOTDIR))
            continue;
        // Also reached when lstat failed for another reason, such as EACCES; the identity then
        // decides.
        if (cloud_staging_directory_identity(path, &ignored) != identity) {
            dest_set_error(error, QStringLiteral("A transfer folder changed. Its contents were preserved."));
            result = false;
            continue;
        }
        if (respect_keep_empty && entry.value(QStringLiteral("keep_empty")).toBool())
            continue;
        if (!QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                  | QDir::NoDotAndDotDot)
                 .isEmpty())
            continue;
        // The removal clears its error text on entry; keep an earlier folder's text unless this one fails.
        QString removal_error;
        if (!cloud_remove_empty_owned_staging_directory(path, identity, &removal_error, root)) {
            dest_set_error(error, removal_error);
            result = false;
        }
    }
    return result;
}

QJsonObject relay_directory_ownership(const QJsonObject &local_state)
{
    return local_state.value(kOwnershipKey).toObject();
}

// An empty record removes the key, and relay_directory_ownership() answers a missing key with an
// empty object, so both read back alike. `local_state` must not be null.
void relay_set_directory_ownership(QJsonObject *local_state, const QJsonObject &record)
{
    if (record.isEmpty())
        local_state->remove(kOwnershipKey);
    else
        local_state->insert(kOwnershipKey, record);
}

namespace detail {
void set_directory_destination_create_hook(std::function<void(const QString &path)> hook)
{
    // An empty function switches the hook off. Nothing locks it, so it must not be replaced while
    // another thread is preparing a destination.
    create_hook() = std::move(hook);
}
} // namespace detail

} // namespace vorlen::native
