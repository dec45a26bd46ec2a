/*
 * Sorts transfer records into four summary counters and carries those counters as JSON. A record's
 * state picks its tile, unless the record is cleared, belongs to a vault sync batch or is history
 * only. The aggregate class gathers keys through add and answers shows from them, which lets a
 * caller drop child rows that appear through their aggregate. A whole list has to be added before
 * the first question, because a child may stand before its aggregate. The two JSON functions share
 * one key table indexed by tile value.
 */
#include "desktop_client/transfers/desktop_transfer_queue_tile.h"

#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QLatin1String>

#include <algorithm>

namespace vorlen::desktop {
namespace {

// Indexed by the tile's numeric value, so the order must match the enumeration: kTileKeys[2] is
// "done" and DesktopTransferQueueTile::done is 2. The value none is 4, one past the end, and must
// not be used as an index here or in the counters.
constexpr std::array<const char *, 4> kTileKeys{"active", "queued", "done", "errors"};

// A child names its aggregate by transfer id; the two share a direction and a workspace.
QString aggregate_key(DesktopTransferQueueDirection direction, const QString &workspace_id,
                      const QString &transfer_id)
{
    // The separators keep neighbouring fields apart: workspace "a" with transfer "bc" gives
    // another key than workspace "ab" with transfer "c".
    return desktop_transfer_queue_direction_to_string(direction) + QLatin1Char('\n') + workspace_id
           + QLatin1Char('\n') + transfer_id;
}

} // namespace

DesktopTransferQueueTile desktop_transfer_queue_state_tile(DesktopTransferQueueState state)
{
    switch (state) {
    case DesktopTransferQueueState::running:
    case DesktopTransferQueueState::retrying: return DesktopTransferQueueTile::active;
    case DesktopTransferQueueState::queued: return DesktopTransferQueueTile::queued;
    case DesktopTransferQueueState::completed: return DesktopTransferQueueTile::done;
    case DesktopTransferQueueState::failed: return DesktopTransferQueueTile::errors;
    case DesktopTransferQueueState::paused:
    case DesktopTransferQueueState::cancelled: break;
    }
    return DesktopTransferQueueTile::none;
}

DesktopTransferQueueTile desktop_transfer_queue_record_tile(const DesktopTransferQueueRecord &record)
{
    if (record.activity_cleared)
        return DesktopTransferQueueTile::none;
    // The batch id is examined for vault records alone; one that yields a sync root id marks the
    // row as a sync row.
    if (record.product == DesktopTransferQueueProduct::vault
        && vault_sync::sync_root_id_from_batch_id(record.batch_id))
        return DesktopTransferQueueTile::none;
    // Every delta of a long list asks this of each row: parse only payloads that name the key.
    if (record.payload_json.contains(QLatin1String("history_only"))
        && desktop_transfer_queue_payload_object(record.payload_json)
               .value(QStringLiteral("history_only"))
               .toBool())
        return DesktopTransferQueueTile::none;
    return desktop_transfer_queue_state_tile(record.state);
}

// The agent's records mark an aggregate by its draft or recipient parent; the window's, decoded
// from the safe form, by cloud_aggregate. Only payloads that name one of them are parsed.
void DesktopTransferQueueCloudAggregates::add(const DesktopTransferQueueRecord &record)
{
    if (record.product != DesktopTransferQueueProduct::relay || record.transfer_id.isEmpty()
        || !(record.payload_json.contains(QLatin1String("cloud_aggregate"))
             || record.payload_json.contains(QLatin1String("cloud_parent_draft"))
             || record.payload_json.contains(QLatin1String("cloud_recipient_parent"))))
        return;
    const QJsonObject payload = desktop_transfer_queue_payload_object(record.payload_json);
    if (payload.value(QStringLiteral("cloud_aggregate")).toBool()
        || payload.value(QStringLiteral("cloud_parent_draft")).toBool()
        || payload.value(QStringLiteral("cloud_recipient_parent")).toBool())
        keys_.insert(aggregate_key(record.direction, record.workspace_id, record.transfer_id));
}

bool DesktopTransferQueueCloudAggregates::shows(const DesktopTransferQueueRecord &child) const
{
    // With no aggregates collected the answer is known without looking at the payload.
    if (keys_.isEmpty() || !child.payload_json.contains(QLatin1String("cloud_parent_transfer_id")))
        return false;
    const QString parent = desktop_transfer_queue_payload_object(child.payload_json)
                               .value(QStringLiteral("cloud_parent_transfer_id"))
                               .toString();
    // A child whose aggregate was not added keeps its own row. Direction and workspace come from
    // the child, so an equal parent id in another workspace does not match.
    return !parent.isEmpty()
           && keys_.contains(aggregate_key(child.direction, child.workspace_id, parent));
}

QJsonObject desktop_transfer_queue_tile_counts_to_json(const DesktopTransferQueueTileCounts &counts)
{
    QJsonObject out;
    // Counters of 3, 0, 0 and 1 are written as active 3 and errors 1; the reader below turns the
    // absent keys back into zeros.
    for (std::size_t i = 0; i < kTileKeys.size(); ++i)
        if (counts[i] > 0)
            out.insert(QLatin1String(kTileKeys[i]), counts[i]);
    return out;
}

DesktopTransferQueueTileCounts desktop_transfer_queue_tile_counts_from_json(const QJsonObject &object)
{
    DesktopTransferQueueTileCounts counts{};
    for (std::size_t i = 0; i < kTileKeys.size(); ++i) {
        const QJsonValue value = object.value(QLatin1String(kTileKeys[i]));
        // The type test lets through JSON numbers alone. A number that is no whole 64-bit value,
        // such as 2.5, takes the default 0, and the lower bound turns -3 into 0.
        counts[i] = value.isDouble() ? std::max<qint64>(value.toInteger(0), 0) : 0;
    }
    return counts;
}

} // namespace vorlen::desktop
