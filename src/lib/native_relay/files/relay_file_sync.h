#pragma once

#include <QString>

class QFileDevice;

namespace vorlen::desktop::relay::detail {

// Flushes Qt's buffer and then the file's data to stable storage (fsync, repeated when
// interrupted). False unless the device is open, writable and has a descriptor.
[[nodiscard]] bool relay_sync_file_data(QFileDevice *device);
// Makes the creations, renames and removals in the folder that holds `path` durable. The
// folder is reached through the descriptor walk, so paths beyond PATH_MAX work too.
[[nodiscard]] bool relay_sync_parent_directory(const QString &path);

} // namespace vorlen::desktop::relay::detail
