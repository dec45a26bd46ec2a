#pragma once

#include "desktop_client/transfers/desktop_transfer_queue_record.h"

#include <QJsonObject>
#include <QSet>
#include <QString>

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

// The Cloud aggregates of one list. A child row whose aggregate is in the same list is shown
// through the aggregate's row, so it has no row or tile of its own.
class DesktopTransferQueueCloudAggregates
{
public:
    void add(const DesktopTransferQueueRecord &record);
    [[nodiscard]] bool shows(const DesktopTransferQueueRecord &child) const;

private:
    QSet<QString> keys_;
};

// The tiles of a whole list as the queue list counts them: every record by its own tile, but a
// child shown through its aggregate nowhere. `Records` is any range of records.
template <typename Records>
[[nodiscard]] DesktopTransferQueueTileCounts desktop_transfer_queue_list_tile_counts(
    const Records &records)
{
    DesktopTransferQueueCloudAggregates aggregates;
    for (const DesktopTransferQueueRecord &record : records)
        aggregates.add(record);
    DesktopTransferQueueTileCounts counts{};
    for (const DesktopTransferQueueRecord &record : records) {
        const DesktopTransferQueueTile tile = desktop_transfer_queue_record_tile(record);
        if (tile != DesktopTransferQueueTile::none && !aggregates.shows(record))
            ++counts[static_cast<std::size_t>(tile)];
    }
    return counts;
}

// {"active", "queued", "done", "errors"}; only non-zero counters are written.
[[nodiscard]] QJsonObject desktop_transfer_queue_tile_counts_to_json(
    const DesktopTransferQueueTileCounts &counts);
// Missing, negative or non-numeric counters read as zero.
[[nodiscard]] DesktopTransferQueueTileCounts desktop_transfer_queue_tile_counts_from_json(
    const QJsonObject &object);

} // namespace vorlen::desktop
