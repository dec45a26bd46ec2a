#include "native_relay/files/relay_file_sync.h"

#include "desktop_client/relay/relay_file_placement.h"

#include <QFileDevice>
#include <QSaveFile>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vorlen::desktop::relay::detail {

namespace {

bool fsync_retrying(int fd)
{
    // On Linux fsync is the full flush to the device; there is no second call to make.
    int result = -1;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

} // namespace

bool relay_sync_file_data(QFileDevice *device)
{
    if (!device || !device->isOpen() || !device->isWritable() || device->handle() < 0)
        return false;
    if (!device->flush())
        return false;
    return fsync_retrying(device->handle());
}

bool relay_replace_private_file(const QString &path, const QByteArray &bytes, bool durable)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Committed with a mode the kernel refused, the record would be readable by others; the
    // unfinished temporary file goes with the QSaveFile.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    if (file.write(bytes) != bytes.size() || (durable && !relay_sync_file_data(&file))
        || !file.commit())
        return false;
    return !durable || relay_sync_parent_directory(path);
}

bool relay_sync_parent_directory(const QString &path)
{
    if (path.trimmed().isEmpty())
        return false;
    const QString clean = relay_absolute_clean_path(path);
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash <= 0 ? QStringLiteral("/") : clean.left(slash);
    // The folder sync follows links as opening the folder by its path would.
    const Descriptor walked = open_unix_directory(folder, false, true);
    if (!walked.valid())
        return false;
    // A search-only descriptor cannot be synced; reopen the folder itself for reading.
    int fd = -1;
    do {
        fd = ::openat(walked.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const Descriptor readable(fd);
    return readable.valid() && fsync_retrying(readable.get());
}

bool relay_start_range_writeback(int descriptor, std::int64_t offset, std::int64_t length)
{
    if (descriptor < 0 || offset < 0 || length <= 0)
        return false;
#if defined(__linux__)
    int result = -1;
    do {
        result = ::sync_file_range(descriptor, offset, length, SYNC_FILE_RANGE_WRITE);
    } while (result != 0 && errno == EINTR);
    return result == 0;
#else
    return false;
#endif
}

} // namespace vorlen::desktop::relay::detail
