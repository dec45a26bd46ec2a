#pragma once

#include "desktop_client/transfers/desktop_transfer_queue_record.h"

#include <QSet>
#include <QString>

#include <cstdint>
#include <vector>

namespace vorlen::desktop {

struct DesktopTransferQueueDedupeResult
{
    std::vector<DesktopTransferQueueRecord> records; // survivors, in first-of-group order
    std::vector<DesktopTransferQueueRecord> removed_records; // to delete; queue ids unique
    bool changed = false;
};

// Collapses relay rows that describe one logical transfer (an older queue id beside the
// canonical one, two receives into one destination). Vault rows pass through untouched.
DesktopTransferQueueDedupeResult dedupe_desktop_relay_transfer_queue_records(
    const std::vector<DesktopTransferQueueRecord> &records);

// How many de-duplication passes ran since start; tests count work with it.
std::uint64_t desktop_relay_transfer_queue_dedupe_count();

// The keys of rows that a de-duplication leaves as they are, so rows added one at a time learn
// without a pass over them all whether the next one would change anything.
class DesktopRelayTransferQueueDedupeKeys
{
public:
    // False, and every later add refused, when `records` would themselves change.
    bool reset(const std::vector<DesktopTransferQueueRecord> &records);
    // Whether appending `record` leaves the rows as they are; if so its keys are taken.
    bool add(const DesktopTransferQueueRecord &record);

private:
    QSet<QString> logical_keys_;
    QSet<QString> output_keys_;
    bool valid_ = false;
};

// Whether a surviving relay row still uses the removed row's live transfer.
bool desktop_relay_transfer_queue_removed_record_has_surviving_runtime(
    const DesktopTransferQueueRecord &removed,
    const std::vector<DesktopTransferQueueRecord> &remaining);
// Whether a surviving row still holds the removed send's Dero Zaru reservation.
bool desktop_relay_transfer_queue_removed_record_has_surviving_dero_zaru_reservation(
    const DesktopTransferQueueRecord &removed,
    const std::vector<DesktopTransferQueueRecord> &remaining);

} // namespace vorlen::desktop
