#pragma once

#include "desktop_client/relay/relay_types.h"

#include <QList>
#include <QString>

namespace vorlen::desktop::relay {

// The last component of a path (backslashes count as separators), or "Selected file" when
// there is none. Only a file name ever comes out, never a directory.
QString relay_display_name_for_path(const QString &path);
// What a log or diagnostics record may show of a local path: its display name.
QString relay_redact_local_path(const QString &path);

// The sum of the positive sizes; saturates instead of overflowing on absurd sizes.
qint64 relay_total_size(const QList<RelayFileSnapshot> &files);

// The partial file of a download: a hidden file beside the destination, or a visible one in
// `directory` when that is given. The key keeps two downloads to one destination apart and
// lets a restarted download find its file again. Empty when the destination is blank.
QString relay_partial_download_path(
    const QString &destination, const QString &key, const QString &directory);

// Re-opens a staged send's source through the upload source guard and refreshes its path,
// size, time, display name and identity; false with a user text when the file is missing,
// empty (unless allowed) or no longer the recorded one.
bool validate_and_refresh_relay_file_metadata(
    RelayFileSnapshot *file, bool allow_empty, QString *error);

// The one-line status text of an activity; empty when nothing is worth showing.
QString relay_transfer_activity_text(const RelayTransferActivity &activity);
// The activity a bundle shows, chosen among its children's (in child order).
RelayTransferActivity relay_transfer_parent_activity(
    const QList<RelayTransferActivity> &children, qint64 progress_idle_ms);

} // namespace vorlen::desktop::relay
