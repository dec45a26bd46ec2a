#pragma once

#include <QString>

#include <cstdint>

namespace vorlen::desktop {

// One due row of the durable secure-store clean-up queue.
struct DesktopSecureStoreCleanupIntent
{
    QString secret_ref;
    QString reason;
    std::int32_t attempts = 0;
    std::int64_t next_attempt_at = 0;
};

} // namespace vorlen::desktop
