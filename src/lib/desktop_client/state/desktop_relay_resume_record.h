#pragma once

#include "desktop_client/relay/relay_types.h"

#include <QString>

namespace vorlen::desktop {

// What a relay transfer needs to continue after the agent restarts; one row per
// direction and server transfer id.
struct DesktopRelayResumeRecord
{
    relay::RelayTransferDirection direction = relay::RelayTransferDirection::send;
    relay::RelayResumeMetadata metadata;
    QString local_encryption_key_ref; // secure-store reference, never the key
    qint64 updated_at = 0; // below 1: the save time
    // Only rows written by older versions carry a switched-on archive manifest.
    bool legacy_archive_enabled = false;
    QString legacy_archive_path;
};

} // namespace vorlen::desktop
