#pragma once

#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "native_relay/cloud/cloud_checkpoint.h"

#include <QString>

namespace vorlen::desktop::agent_detail {

// Whether a received cloud file stands, unchanged and durably, where its checkpoint says: the
// same regular file (never through a link), its committed prefix intact, both folders synced.
// Reads the committed prefix; changes nothing on disk.
[[nodiscard]] bool cloud_recipient_output_is_stably_placed(const DesktopTransferQueueRecord &child,
                                                           const native::CloudCheckpoint &checkpoint,
                                                           QString *error);

// Threads hashing a placed file's committed prefix, given the CPUs this process may use: all
// of them, at least 1 and at most 8.
[[nodiscard]] int cloud_receipt_hash_workers(int usable_cpu_count);

} // namespace vorlen::desktop::agent_detail
