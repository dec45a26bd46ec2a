#pragma once

#include "desktop_client/transfers/desktop_transfer_queue_record.h"

#include <QList>
#include <QString>

// Which files the relay runtime may hand to the maintenance queue for removal. A path comes
// from a stored record or a folder scan and may name a user's own file, so only three kinds
// pass: the partial file derived for a single receive, a ".part" file below a managed
// "relay-downloads" folder, and a regular ".zip" directly in a managed "relay-archives" folder.
// Managed folders sit beside the state database and in the application-data location. Paths
// are compared exactly (case-sensitive) after trimming, making absolute and cleaning; nothing
// is resolved through a symbolic link.
namespace vorlen::desktop::agent_detail {

inline constexpr auto kRelayDownloadsFolder = "relay-downloads";
inline constexpr auto kRelayArchivesFolder = "relay-archives";

// Trimmed, made absolute against the current directory and cleaned; empty for a blank path.
[[nodiscard]] QString relay_clean_absolute_path(const QString &path);
// The folder inside the directory of the state database; empty for a blank state path.
[[nodiscard]] QString relay_profile_artifact_root(const QString &state_path, const QString &folder);
// The folder inside the writable application-data location; empty when that is unknown.
[[nodiscard]] QString relay_application_artifact_root(const QString &folder);

// The partial file of a single relay receive when its payload records exactly the derived
// one; empty otherwise (sends, bundles, or a "partial_path" pointing anywhere else).
[[nodiscard]] QString relay_queue_destination_partial(const DesktopTransferQueueRecord &record);
// A file below either root's folder whose name ends with suffix; it need not exist.
[[nodiscard]] bool relay_managed_artifact_path(
    const QString &path, const QString &state_path, const QString &folder, const QString &suffix);
// An existing regular file named "*.zip" (any case) directly in either "relay-archives".
[[nodiscard]] bool relay_managed_legacy_zip(const QString &path, const QString &state_path);

// Each appends the clean absolute form once, and does nothing for a null list.
void append_relay_managed_legacy_zip(QList<QString> *paths, const QString &state_path, const QString &path);
void append_relay_managed_artifact_path(QList<QString> *paths, const QString &state_path, const QString &path);
// The record's destination partial (as derived) and its payload's legacy archive.
void append_relay_queue_artifacts(
    QList<QString> *paths, const QString &state_path, const DesktopTransferQueueRecord &record);
void remove_relay_artifact_path(QList<QString> *paths, const QString &path);

} // namespace vorlen::desktop::agent_detail
