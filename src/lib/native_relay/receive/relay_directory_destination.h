#pragma once

#include "desktop_client/relay/relay_bundle_manifest.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace vorlen::native {

// The folder tree of a received directory transfer, created inside the chosen folder, and the
// record of what was created ("root_path", "root_identity", "directories").
struct RelayDirectoryDestination
{
    bool ok = false;
    QStringList file_paths; // absolute, in manifest file order
    QJsonObject record;
    QString error;
};

// A folder bundle declaring more folders than this is refused before anything is created.
inline constexpr qsizetype kRelayDestinationMaxDirectories = 100000;

// Creates every manifest folder (each after its parent), durably, and records its identity.
// Ends early once `stop` is set (the set-up's quit or cancel). On failure the folders created
// so far that are still empty are removed again.
[[nodiscard]] RelayDirectoryDestination relay_prepare_directory_destination(
    const desktop::relay::RelayBundleManifest &manifest, const QString &chosen_folder,
    const std::atomic<bool> *stop = nullptr);
// The root and the recorded folders (only those above `required_path` when it is given) are
// still the folders that were created.
[[nodiscard]] bool relay_verify_directory_destination(const QJsonObject &record, QString *error,
                                                      const QString &required_path = {});
// Removes, deepest first, the created folders that are still empty and unchanged; with
// `respect_keep_empty` the folders meant to stay empty are kept. The root is never removed.
[[nodiscard]] bool relay_cleanup_directory_destination(const QJsonObject &record,
                                                       bool respect_keep_empty, QString *error);

// The record as kept with a bundle receive's local state, under "directory_ownership"; empty when
// none is kept.
[[nodiscard]] QJsonObject relay_directory_ownership(const QJsonObject &local_state);
void relay_set_directory_ownership(QJsonObject *local_state, const QJsonObject &record);

namespace detail {
// Called with each folder's path just before it is created; tests use it to let another
// program take the name first. Empty in the agent.
void set_directory_destination_create_hook(std::function<void(const QString &path)> hook);
} // namespace detail

} // namespace vorlen::native
