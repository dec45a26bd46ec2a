#pragma once

#include <QString>

namespace vorlen::native {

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

} // namespace vorlen::native
