#pragma once

#include "desktop_client/transfers/desktop_transfer_queue_record.h"

#include <QJsonObject>

#include <array>
#include <vector>

namespace vorlen::desktop {

// The Transfers screen's summary tiles. The agent counts the rows it leaves out of a snapshot
// by this same classification, so the window's tiles cover rows it never received.
enum class DesktopTransferQueueTile : int { active = 0, queued = 1, done = 2, errors = 3, none = 4 };

// Four counters, one per tile, in the enumeration's order.
using DesktopTransferQueueTileCounts = std::array<qint64, 4>;

// The tile a record's own row counts under; none for rows the queue list never shows as their
// own (Vault Sync rows, cleared or history-only rows) and for paused or cancelled ones.
[[nodiscard]] DesktopTransferQueueTile desktop_transfer_queue_record_tile(
    const DesktopTransferQueueRecord &record);
[[nodiscard]] DesktopTransferQueueTile desktop_transfer_queue_state_tile(
    DesktopTransferQueueState state);

// {"active", "queued", "done", "errors"}; only non-zero counters are written.
[[nodiscard]] QJsonObject desktop_transfer_queue_tile_counts_to_json(
    const DesktopTransferQueueTileCounts &counts);
// Missing, negative or non-numeric counters read as zero.
[[nodiscard]] DesktopTransferQueueTileCounts desktop_transfer_queue_tile_counts_from_json(
    const QJsonObject &object);

} // namespace vorlen::desktop
