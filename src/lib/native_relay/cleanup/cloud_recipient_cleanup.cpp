/*
 * Deletes the partial file of a receiving transfer once device and inode numbers show that both
 * the staging folder and the file are the recorded ones. cloud_remove_owned_partial holds the
 * folder by descriptor, looks at the entry, opens it, walks to the folder by name again and looks
 * at the entry once more before it unlinks. `removed` and `absent` are returned only after an
 * fsync of the folder, or of its parent when the folder is gone. The functions for whole staging
 * folders check their arguments and pass them on to the journal code in `detail`.
 */
#include "native_relay/cleanup/cloud_recipient_cleanup.h"

#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cleanup/owned_directory_cleanup_posix.h"

#include "desktop_client/relay/relay_file_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace vorlen::native {
namespace {

using desktop::relay::Descriptor;
using Removal = CloudOwnedFileRemoval;

// Besides the root, this turns away an embedded NUL, which would cut the path short in a system
// call, and each path that cloud_checkpoint_canonical_path would rewrite.
bool canonical_folder(const QString &path)
{
    return !path.isEmpty() && !path.contains(QChar(u'\0')) && path.startsWith(u'/')
           && path != QStringLiteral("/") && cloud_checkpoint_canonical_path(path) == path;
}

void cleanup_fail(QString *error, const char *message)
{
    if (error)
        *error = QString::fromLatin1(message);
}

Removal outcome(QString *error, Removal removal, const char *message)
{
    cleanup_fail(error, message);
    return removal;
}

// One hook for the whole process, read without a lock, so set it while no removal runs on another
// thread.
std::function<void(QByteArrayView)> &partial_step_hook()
{
    static std::function<void(QByteArrayView)> hook;
    return hook;
}

void partial_step(const char *name)
{
    if (partial_step_hook())
        partial_step_hook()(QByteArrayView(name));
}

// Repeats a call only when a signal interrupted it; other failures come back with errno as the
// call left it.
template<typename Call>
int retry_eintr(Call call)
{
    int result = -1;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// Device 2049 and inode 131 give "2049:131". posix_directory_identity must build the same text,
// because the caller's folder identity is compared with this one as a string.
QString identity_of(const struct stat &st)
{
    return QString::number(static_cast<quint64>(st.st_dev)) + u':'
           + QString::number(static_cast<quint64>(st.st_ino));
}

// "/a/b" gives "/a" and "/a" gives "/".
QString parent_of(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

Descriptor walk(const QString &path)
{
    // Cleared so that callers, which read errno after an invalid result, don't see one from an
    // earlier call.
    errno = 0;
    return desktop::relay::detail::open_unix_directory(path, false);
}

// A link loop or a component that is no folder means the layout changed under us.
Removal open_failure(int error_number, QString *error)
{
    if (error_number == ELOOP || error_number == ENOTDIR)
        return outcome(error, Removal::refused, "Cloud staging ownership could not be verified.");
    return outcome(error, Removal::failed, "Could not open cloud staging for cleanup.");
}

// The walk's descriptors are O_PATH, which cannot be synced; the folder is opened for reading.
bool sync_folder(int folder)
{
    // Opening "." relative to the descriptor reaches the held folder even if its name has been
    // changed meanwhile.
    const Descriptor readable(retry_eintr(
        [folder] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    return readable.valid() && retry_eintr([&] { return ::fsync(readable.get()); }) == 0;
}

// When the sync fails the result is `failed` although the entry may already be gone; a retry then
// finds it absent and syncs again.
Removal synced(int folder, Removal removal, QString *error)
{
    if (!sync_folder(folder))
        return outcome(error, Removal::failed, "Could not durably record cloud staging cleanup.");
    return removal;
}

// Walks to the staging folder by name again: nothing while it is still the folder we hold.
std::optional<Removal> recheck(const QString &path, const struct stat &held, QString *error)
{
    const Descriptor again = walk(path);
    if (!again.valid()) {
        const int error_number = errno;
        // The folder existed a moment ago, so ENOENT means a change here, while on the first walk
        // it means the work is already done.
        if (error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP)
            return outcome(error, Removal::refused,
                           "Cloud staging directory changed before cleanup.");
        return open_failure(error_number, error);
    }
    struct stat now {};
    if (::fstat(again.get(), &now) != 0)
        return outcome(error, Removal::failed, "Could not recheck cloud staging for cleanup.");
    if (!S_ISDIR(now.st_mode) || now.st_dev != held.st_dev || now.st_ino != held.st_ino)
        return outcome(error, Removal::refused, "Cloud staging directory changed before cleanup.");
    return std::nullopt;
}

// A missing entry counts as gone only while the held folder is still the one at `path`; otherwise
// it says nothing about the folder there now.
Removal absent(const QString &path, const struct stat &held, int folder, QString *error)
{
    if (const auto changed = recheck(path, held, error))
        return *changed;
    return synced(folder, Removal::absent, error);
}

} // namespace

QString cloud_staging_directory_identity(const QString &directory, QString *error)
{
    if (error)
        error->clear();
    if (!canonical_folder(directory)) {
        cleanup_fail(error, "Cloud staging directory is invalid.");
        return {};
    }
    const QString identity = detail::posix_directory_identity(directory);
    if (identity.isEmpty())
        cleanup_fail(error, "Could not verify cloud staging directory ownership.");
    return identity;
}

bool cloud_remove_empty_owned_staging_directory(const QString &directory,
                                                const QString &expected_identity, QString *error,
                                                const QString &anchor)
{
    if (error)
        error->clear();
    if (!canonical_folder(directory) || expected_identity.isEmpty()) {
        cleanup_fail(error, "Cloud staging directory ownership could not be verified.");
        return false;
    }
    return detail::posix_remove_owned_empty_directory(directory, expected_identity, anchor, error);
}

CloudOwnedFileRemoval cloud_remove_owned_partial(const CloudCheckpoint &checkpoint,
                                                 const QString &staging_directory,
                                                 const QString &staging_identity, QString *error)
{
    if (error)
        error->clear();
    const QString name = checkpoint.partial_path.mid(checkpoint.partial_path.lastIndexOf(u'/') + 1);
    // The file must lie directly in the staging folder and be named after its `file_id`, so a
    // checkpoint whose path points elsewhere is refused before the disk is touched.
    if (checkpoint.direction != CloudCheckpointDirection::receive
        || !cloud_checkpoint_is_valid(checkpoint, nullptr)
        || !cloud_checkpoint_canonical_uuid(checkpoint.file_id)
        || !canonical_folder(staging_directory) || staging_identity.isEmpty()
        || parent_of(checkpoint.partial_path) != staging_directory
        || (name != checkpoint.file_id + QStringLiteral(".part")
            && name != checkpoint.file_id + QStringLiteral(".partial")))
        return outcome(error, Removal::refused, "Cloud staging ownership could not be verified.");
    const QByteArray entry = name.toUtf8();
    const QString &owned = checkpoint.recipient_destination_identity;

    const Descriptor folder = walk(staging_directory);
    if (!folder.valid()) {
        const int error_number = errno;
        if (error_number != ENOENT)
            return open_failure(error_number, error);
        // The file went with its folder; syncing the parent makes the folder's absence durable.
        const Descriptor parent = walk(parent_of(staging_directory));
        if (!parent.valid())
            return outcome(error, Removal::failed,
                           "Could not open the cloud staging parent for cleanup.");
        return synced(parent.get(), Removal::absent, error);
    }
    partial_step("walked");
    struct stat held {};
    if (::fstat(folder.get(), &held) != 0)
        return outcome(error, Removal::failed, "Could not inspect cloud staging for cleanup.");
    if (!S_ISDIR(held.st_mode) || identity_of(held) != staging_identity)
        return outcome(error, Removal::refused, "Cloud staging directory ownership changed.");

    struct stat named {};
    // With AT_SYMLINK_NOFOLLOW a link is examined itself and then fails the regular file test.
    if (::fstatat(folder.get(), entry.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return absent(staging_directory, held, folder.get(), error);
        return outcome(error, Removal::failed,
                       "Could not inspect the cloud partial file for cleanup.");
    }
    // A checkpoint that never recorded which file it created can never remove anything.
    if (owned.isEmpty() || !S_ISREG(named.st_mode) || identity_of(named) != owned)
        return outcome(error, Removal::refused, "Cloud partial file ownership changed.");

    // O_NONBLOCK keeps the open from hanging should a FIFO have taken the name since the look
    // above. While the descriptor is open the inode number can't be given to a new file, which
    // makes the comparison below meaningful.
    const Descriptor file(retry_eintr([&] {
        return ::openat(folder.get(), entry.constData(),
                        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }));
    if (!file.valid()) {
        const int error_number = errno;
        if (error_number == ENOENT)
            return absent(staging_directory, held, folder.get(), error);
        return open_failure(error_number, error);
    }
    partial_step("opened");
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0)
        return outcome(error, Removal::failed,
                       "Could not verify the cloud partial file for cleanup.");
    if (!S_ISREG(opened.st_mode) || identity_of(opened) != owned)
        return outcome(error, Removal::refused, "Cloud partial file ownership changed.");

    if (const auto changed = recheck(staging_directory, held, error))
        return *changed;
    partial_step("rechecked");
    struct stat again {};
    if (::fstatat(folder.get(), entry.constData(), &again, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return absent(staging_directory, held, folder.get(), error);
        return outcome(error, Removal::failed,
                       "Could not recheck the cloud partial file for cleanup.");
    }
    // A file swapped in since the open has another inode number and is left alone.
    if (!S_ISREG(again.st_mode) || again.st_dev != opened.st_dev || again.st_ino != opened.st_ino)
        return outcome(error, Removal::refused, "Cloud partial file ownership changed.");

    partial_step("unlinking");
    // Without AT_REMOVEDIR this call can't remove a folder.
    if (::unlinkat(folder.get(), entry.constData(), 0) != 0) {
        if (errno == ENOENT)
            return absent(staging_directory, held, folder.get(), error);
        return outcome(error, Removal::failed, "Could not remove the owned cloud partial file.");
    }
    return synced(folder.get(), Removal::removed, error);
}

bool cloud_recover_owned_directory_cleanup(const QString &anchor, QString *error)
{
    if (error)
        error->clear();
    return detail::posix_recover_owned_directory_cleanup(anchor, error);
}

namespace detail {

// An empty function switches the hook off.
void set_cloud_owned_partial_step_hook(std::function<void(QByteArrayView)> hook)
{
    partial_step_hook() = std::move(hook);
}

} // namespace detail

} // namespace vorlen::native
