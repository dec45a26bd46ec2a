#pragma once

#include "native_relay/cloud/cloud_checkpoint.h"

#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <functional>

namespace vorlen::native {

enum class CloudOwnedFileRemoval : qint32 {
    // Removed, and the removal is durable.
    removed = 0,
    // Already gone (the file or the whole staging folder), durably.
    absent = 1,
    // Ownership could not be verified or something changed: nothing was removed.
    refused = 2,
    // A file-system operation failed; retry later.
    failed = 3,
};

// Removes a receiving checkpoint's partial file ("<file_id>.part" or ".partial" directly in
// the staging folder) only while the folder still has `staging_identity` and the file is still
// the one the checkpoint recorded. Every step works relative to the folder's descriptor.
[[nodiscard]] CloudOwnedFileRemoval cloud_remove_owned_partial(const CloudCheckpoint &checkpoint,
                                                               const QString &staging_directory,
                                                               const QString &staging_identity,
                                                               QString *error);

// The identity text ("device:inode") of an existing staging folder, reached without following
// links; empty, with the reason in `error`, when it cannot be had.
[[nodiscard]] QString cloud_staging_directory_identity(const QString &directory, QString *error);
// Removes the staging folder when it is empty and still the folder recorded as
// `expected_identity`, through the clean-up journal under `anchor` (its parent when empty).
[[nodiscard]] bool cloud_remove_empty_owned_staging_directory(const QString &directory,
                                                              const QString &expected_identity,
                                                              QString *error,
                                                              const QString &anchor = {});
// Completes or puts back the folder removals an earlier run left unfinished under `anchor`.
[[nodiscard]] bool cloud_recover_owned_directory_cleanup(const QString &anchor, QString *error);

namespace detail {

// Called with each step's name ("walked", "opened", "rechecked", "unlinking") of a partial file
// removal; the race tests change the tree there. Never set in the agent.
void set_cloud_owned_partial_step_hook(std::function<void(QByteArrayView step)> hook);

} // namespace detail

} // namespace vorlen::native
