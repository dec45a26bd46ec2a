#pragma once

#include "desktop_client/relay/relay_types.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace vorlen::desktop {

enum class DesktopTransferQueueProduct : std::int32_t {
    relay = 0,
    vault = 1,
};

enum class DesktopTransferQueueDirection : std::int32_t {
    send = 0,
    receive = 1,
    upload = 2,
    download = 3,
};

enum class DesktopTransferQueueState : std::int32_t {
    queued = 0,
    running = 1,
    paused = 2,
    retrying = 3,
    completed = 4,
    failed = 5,
    cancelled = 6,
};

// One row of the persisted transfer queue: a relay or vault transfer that the agent runs,
// restores, retries or keeps in the activity list.
struct DesktopTransferQueueRecord
{
    QString queue_id;
    DesktopTransferQueueProduct product = DesktopTransferQueueProduct::vault;
    DesktopTransferQueueDirection direction = DesktopTransferQueueDirection::upload;
    DesktopTransferQueueState state = DesktopTransferQueueState::queued;
    QString workspace_id;
    QString transfer_id; // the live transfer bound to the row
    QString resume_id; // durable id once the live transfer is gone
    QString display_name;
    QString batch_id;
    QString secret_ref; // secure-store item name; never published
    QString payload_json; // product details; never published as such
    bool user_paused = false; // paused by the user, or failed and waiting for a manual retry
    qint32 retry_count = 0;
    qint64 next_attempt_at = 0; // seconds since the epoch; 0: none scheduled
    QString safe_error_message;
    qint64 created_at = 0;
    qint64 updated_at = 0;
    qint64 completed_at = 0;
    bool activity_cleared = false;

    // Every field, so a cached conversion of an equal row is the row's own.
    bool operator==(const DesktopTransferQueueRecord &) const = default;
};

QString desktop_transfer_queue_product_to_string(DesktopTransferQueueProduct product);
// Trimmed "relay" in any case is relay; anything else is vault.
DesktopTransferQueueProduct desktop_transfer_queue_product_from_string(const QString &text);
// A value outside the enumeration gives "upload".
QString desktop_transfer_queue_direction_to_string(DesktopTransferQueueDirection direction);
DesktopTransferQueueDirection desktop_transfer_queue_direction_from_string(const QString &text);
// A value outside running..cancelled gives "queued".
QString desktop_transfer_queue_state_to_string(DesktopTransferQueueState state);
DesktopTransferQueueState desktop_transfer_queue_state_from_string(const QString &text);
bool desktop_transfer_queue_state_is_terminal(DesktopTransferQueueState state);

// The payload as an object: blank, unparsable or non-object text gives an empty object.
QJsonObject desktop_transfer_queue_payload_object(const QString &payload_json);
// How many non-blank payloads this process has parsed: tests count the parses a step costs.
std::uint64_t desktop_transfer_queue_payload_parse_count();
// A finished row's size stays in its payload ("finished_bytes"): once its transfer is gone, after
// a restart, the row still reads as what it moved. A size below 1 leaves the payload as it is.
QString desktop_transfer_queue_payload_with_finished_bytes(const QString &payload_json, qint64 bytes);
// The size a finished row kept, 0 when none.
qint64 desktop_transfer_queue_finished_bytes(const QJsonObject &payload);

// "send:ID" / "receive:ID" with the trimmed id; empty for a blank id.
QString desktop_relay_transfer_queue_resume_key(
    relay::RelayTransferDirection direction, const QString &id);
// "relay:" followed by the resume key; empty for a blank id.
QString desktop_relay_transfer_queue_id_for_resume(
    relay::RelayTransferDirection direction, const QString &id);
// "relay:" followed by a UUID without braces: the id a row is admitted under. Clients follow a
// row by the id its admission answered, so such an id is never moved.
bool desktop_relay_transfer_queue_id_is_admitted(const QString &queue_id);
// The id a relay row belongs under: its admitted id, else the id for its resume id, else its own.
QString desktop_relay_transfer_queue_canonical_id(const DesktopTransferQueueRecord &record);
QString desktop_relay_transfer_queue_receive_output_key(const DesktopTransferQueueRecord &record);
QString desktop_relay_transfer_queue_logical_key(const DesktopTransferQueueRecord &record);

// Every field equal except updated_at.
bool desktop_transfer_queue_record_semantically_equal(
    const DesktopTransferQueueRecord &a, const DesktopTransferQueueRecord &b);
bool desktop_transfer_queue_records_same_admission(
    const DesktopTransferQueueRecord &a, const DesktopTransferQueueRecord &b);
bool desktop_transfer_queue_is_vault_folder_admission_failure(
    const DesktopTransferQueueRecord &record);
bool desktop_vault_transfer_queue_has_pending_work(
    const std::vector<DesktopTransferQueueRecord> &records);

// What the window may see of a row: no secret reference, no raw payload, times as decimal
// strings, plus the few payload-derived values the window presents.
QJsonObject desktop_transfer_queue_record_to_safe_json(const DesktopTransferQueueRecord &record);
QJsonArray desktop_transfer_queue_records_to_safe_json(
    const std::vector<DesktopTransferQueueRecord> &records);

} // namespace vorlen::desktop
