#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

class QFileDevice;

namespace vorlen::desktop::relay::detail {

// Flushes Qt's buffer and then the file's data to stable storage (fsync, repeated when
// interrupted). False unless the device is open, writable and has a descriptor.
[[nodiscard]] bool relay_sync_file_data(QFileDevice *device);
// Makes the creations, renames and removals in the folder that holds `path` durable. The
// folder is reached through the descriptor walk, so paths beyond PATH_MAX work too.
[[nodiscard]] bool relay_sync_parent_directory(const QString &path);
// Asks the kernel to start writing a just-written range to disk without waiting for it, so
// the fsync that follows finds little left to do. A hint, never a sync: false when nothing
// was started (bad arguments, or a system without the call).
bool relay_start_range_writeback(int descriptor, std::int64_t offset, std::int64_t length);
// Replaces `path` as a whole with an owner-only file holding `bytes`, through a temporary file
// in its folder; `durable` syncs the data before the rename and the folder after it. False,
// with the old file untouched, when any step fails, the owner-only mode included.
[[nodiscard]] bool relay_replace_private_file(const QString &path, const QByteArray &bytes,
                                              bool durable);

} // namespace vorlen::desktop::relay::detail
