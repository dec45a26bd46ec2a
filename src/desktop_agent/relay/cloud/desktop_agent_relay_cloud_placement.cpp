/*
 * Decides whether a downloaded file on disk is still the one its checkpoint describes. The path in
 * the queue row, a stat that does not follow links, the identity of the opened file and a digest
 * of its committed segments must agree with the checkpoint in turn, with the cheap tests ahead of
 * the full read. Identity and digest are taken from one open descriptor, so a path swapped after
 * the open does not change what is hashed. Both parent folders are synced last, and a failed step
 * returns false with a reason in the optional error string.
 */
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_placement.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_file_placement.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "native_relay/files/relay_file_sync.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace vorlen::desktop::agent_detail {

namespace {

bool fail(QString *error, const QString &given, const char *fallback)
{
    // A blank given text falls back to the fixed message, so a lower layer's reason wins when
    // there is one. The result is false so that callers can return the call itself.
    if (error)
        *error = given.trimmed().isEmpty() ? QString::fromLatin1(fallback) : given;
    return false;
}

bool fail(QString *error, const char *message)
{
    return fail(error, QString(), message);
}

// No-follow and non-blocking, so neither a link nor a FIFO swapped in can be opened or stall.
bool open_regular_file(const QString &path, QFile &file)
{
    // The last name is opened relative to the parent descriptor from the walk, so it is looked up
    // in that very folder even if the path to it is renamed meanwhile.
    const relay::detail::RelayParentWalk walk = relay::detail::relay_walk_to_parent(path, true);
    if (walk.name.isEmpty())
        return false;
    int fd = -1;
    do {
        fd = ::openat(walk.parent.get(), walk.name.constData(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    // Closes the descriptor on the early returns below. It is released only once QFile has taken
    // over with AutoCloseHandle, since two owners would close the same number twice.
    relay::Descriptor owned(fd);
    struct stat info {};
    // A non-blocking open of a FIFO succeeds, so the type is tested on the opened descriptor and
    // not on the path.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return false;
    (void)owned.release();
    return true;
}

} // namespace

int cloud_receipt_hash_workers(int usable_cpu_count)
{
    // For example 0 gives 1 worker, 6 gives 6 and 32 gives 8.
    return std::clamp(usable_cpu_count, 1, 8);
}

bool cloud_recipient_output_is_stably_placed(const DesktopTransferQueueRecord &child,
                                             const native::CloudCheckpoint &checkpoint,
                                             QString *error)
{
    const QString output = json_object_from_compact(child.payload_json)
                               .value(QStringLiteral("output_path"))
                               .toString()
                               .trimmed();
    struct stat info {};
    // lstat describes a link itself, so a link at the output path fails the regular-file test.
    // With a logical size of 1000, a file of 999 or 1001 bytes is refused here before anything is
    // read.
    if (output.isEmpty() || output != checkpoint.output_path
        || ::lstat(QFile::encodeName(output).constData(), &info) != 0 || !S_ISREG(info.st_mode)
        || qint64(info.st_size) != checkpoint.logical_size)
        return fail(error, "A cloud download output is missing or changed.");

    QFile file;
    if (!open_regular_file(output, file))
        return fail(error, "A cloud download output cannot be verified.");

    QString identity_error;
    const QString identity = desktop_open_file_stable_identity(file, &identity_error);
    // An empty identity means it could not be read and reports that cause; a readable but
    // different one reports the change.
    if (identity.isEmpty() || identity != checkpoint.recipient_destination_identity)
        return fail(error, identity.isEmpty() ? identity_error : QString(),
                    "A cloud download output changed.");

    if (checkpoint.next_committed_segment != 0) {
        QString digest_error;
        // The whole file is read again on the runtime thread while the parent waits to
        // complete: every file of the download has finished, so its segments are hashed on
        // every CPU we may use (Qt counts those of our affinity mask).
        const std::optional<QString> digest = native::cloud_checkpoint_prefix_digest_parallel(
            file, checkpoint.logical_size, checkpoint.frames_per_segment,
            checkpoint.next_committed_segment,
            cloud_receipt_hash_workers(QThread::idealThreadCount()), &digest_error);
        if (!digest || digest->isEmpty() || *digest != checkpoint.recipient_prefix_sha512)
            return fail(error, digest ? QString() : digest_error,
                        "A cloud download output integrity changed.");
    } else if (checkpoint.logical_size != 0 || !checkpoint.recipient_prefix_sha512.isEmpty()) {
        return fail(error, "A cloud download output checkpoint is incomplete.");
    }
    file.close();

    // A move from the partial path to the output touches an entry in each folder, so syncing only
    // one could lose half of it in a power cut.
    if (!relay::detail::relay_sync_parent_directory(checkpoint.partial_path)
        || !relay::detail::relay_sync_parent_directory(output))
        return fail(error, "A cloud download output placement cannot be made durable.");
    return true;
}

} // namespace vorlen::desktop::agent_detail
