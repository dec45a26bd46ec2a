#pragma once

// The rebuilds of a cloud parent's admission or preview from its stored record alone: pure
// functions of the record, its key and the files on disk, kept apart so a fuzzer can reach them.

#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "native_relay/cloud/cloud_transfer_coordinator.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace vorlen::desktop::agent_detail {

// Rebuilds the coordinator's admission of a cloud sender parent from its record and draft secret,
// checking owner, encryption, policy, origin and (with `verify_sources`) the local files.
[[nodiscard]] std::optional<native::CloudSenderAdmission> cloud_sender_admission_from_parent_draft(
    const DesktopTransferQueueRecord &record, const QString &draft_secret, const QString &owner_identity,
    QString *error, bool verify_sources);

// Rebuilds the recipient preview of a cloud download parent from its record and local-state key
// text, checking marker, direction, stream limit, link version, credentials and origins.
[[nodiscard]] std::optional<native::CloudRecipientPreview> cloud_recipient_preview_from_parent_draft(
    const DesktopTransferQueueRecord &record, const QString &key_text, QString *error);

// The refs of a download parent's staged rebind by file id. Empty when "refs" is no list, or when
// any entry lacks its file id or ref or names a file already listed: a plan damaged anywhere is
// not resumed in part.
[[nodiscard]] QHash<QString, QString> cloud_rebind_staged_refs(const QJsonObject &pending);

} // namespace vorlen::desktop::agent_detail
