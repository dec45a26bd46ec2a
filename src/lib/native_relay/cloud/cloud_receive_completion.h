#pragma once

#include "native_relay/files/transfer_file_session.h"

#include <QString>

#include <functional>

namespace vorlen::native {

// What placing a finished download needs, captured when the close is asked for.
struct CloudReceivePlacement
{
    QString partial_path;
    QString output_path;
    QString opened_identity;
    qint64 logical_size = 0;
    // The open file is already the placed output: nothing to rename.
    bool output_complete = false;
    // Runs after the rename and both folder syncs, before the placed file is re-checked.
    std::function<void()> placed;
};

// True when `path` is a regular file, reached and opened without links, whose identity is
// `identity`.
[[nodiscard]] bool cloud_path_names_open_destination(const QString &path, const QString &identity);

// The close action of a finished download, run on the file session's lane with its open file:
// still the file we wrote, of the full length, closed, moved to the output without replacing
// anything, both folders synced, and the output proven to be that file. The partial file stays
// where it is on every failure before the rename.
[[nodiscard]] TransferFileSession::FinalOperation
cloud_receive_close_action(CloudReceivePlacement placement);

} // namespace vorlen::native
