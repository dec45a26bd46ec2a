#pragma once

#include "desktop_client/vault/vault_activity_item.h"
#include "desktop_client/vault/vault_result_header.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace vorlen::desktop::vault {

// One page of a vault's activity, read backwards in time from the cursor (event time and id of
// the last event of the previous page); no cursor starts at the newest event.
struct VaultActivityRequest
{
    int limit = 25; // sent kept within 1..25
    std::int64_t before_event_at = 0;
    QString before_guid;
};

struct VaultActivityResult : VaultResultHeader
{
    QString vault_id;
    int page_size = 25;
    bool has_more = false;
    std::int64_t next_before_event_at = 0;
    QString next_before_guid;
    std::vector<VaultActivityItem> items;
};

} // namespace vorlen::desktop::vault
