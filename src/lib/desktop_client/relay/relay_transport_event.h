/*
 * Describes what a transport reports to its transfer as one flat record: type names the kind of
 * event, and the other fields sit side by side with defaults, so a sender need set just those that
 * apply.
 */
#pragma once

#include "desktop_client/relay/relay_types.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace vorlen::desktop::relay {

// The numbers are written out, so adding a kind in the middle leaves the existing values
// unchanged.
enum class RelayTransportEventType : std::int32_t {
    awaiting_receiver = 0,
    session_created = 1,
    details_updated = 2,
    receiver_pending = 3,
    connecting = 4,
    transfer_started = 5,
    progress = 6,
    upload_stored = 7,
    upload_finished = 8,
    background_completed = 9,
    peer_disconnected = 10,
    resume_peer_pending = 11,
    retry_requested = 12,
    failed = 13,
    completed = 14,
    resume_metadata_updated = 15,
    activity_updated = 16,
    retry_noted = 17,
};

// The one input a transport sends to its transfer.
struct RelayTransportEvent
{
    RelayTransportEventType type = RelayTransportEventType::awaiting_receiver;
    qint64 bytes = 0;
    RelayErrorCategory error_category = RelayErrorCategory::none;
    QString error_message; // user-safe; empty: the category's safe message
    QUrl share_url;
    qint64 share_expires_at = 0;
    QUrl transfer_url;
    QString relay_vertical;
    QString local_file_display_name;
    QString local_path;
    qint64 bytes_total = 0;
    bool client_encrypted = false;
    QString plan_entitlement;
    QString server_transfer_id;
    QString peer_client_kind;
    bool peer_durable_restart_resume = false;
    // Empty means the event carries no metadata, which is distinct from carrying a
    // default-constructed RelayResumeMetadata.
    std::optional<RelayResumeMetadata> resume_metadata;
    RelayTransferActivity activity;
    bool background_upload = false;
};

} // namespace vorlen::desktop::relay
