#pragma once

#include "desktop_client/transfers/desktop_transfer_queue_record.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The relay runtime's readers and writers of a queue record's payload text. Pure functions,
// safe on any thread: the runtime thread and the worker pool both use them. None reports an
// error: unreadable input gives the neutral value (empty object or text, no key, no state).
namespace vorlen::desktop::agent_detail {

// Empty, blank, damaged or non-object text reads as an empty object.
[[nodiscard]] QJsonObject json_object_from_compact(QString text);
// An empty object is stored as an empty text, never as "{}".
[[nodiscard]] QString compact_json(const QJsonObject &object);

// The 43-character unpadded base64url text of a 32-byte key; empty for any other length.
[[nodiscard]] QString bundle_local_state_key_text(const QByteArray &key);
// Only the canonical 43-character text gives a key: no padding, blanks or "+" and "/".
[[nodiscard]] std::optional<QByteArray> bundle_local_state_key_from_text(const QString &text);

// Seals local_state under key into the payload's "bundle_local_state_ciphertext", bound to the
// bundle id and direction of its "bundle_safe_state". False leaves the record untouched.
[[nodiscard]] bool store_bundle_local_state(
    DesktopTransferQueueRecord *record, const QByteArray &key, const QJsonObject &local_state);
// Nothing for a wrong key, a changed ciphertext text or a safe state of another bundle or
// direction.
[[nodiscard]] std::optional<QJsonObject> bundle_local_state_from_record(
    const DesktopTransferQueueRecord &record, const QString &key_text);

// A live bundle send the service finished lets go of its local state: the record no longer
// names its key or holds what only that key opens. Answers the reference it named; empty for
// any other record, which stays untouched.
[[nodiscard]] QString release_finished_bundle_send_secret(DesktopTransferQueueRecord *record);

// The payload's reservation UUID, else the UUID after the queue id's last ":", in lower case
// without braces; empty when neither is a UUID.
[[nodiscard]] QString dero_zaru_reservation_id(const DesktopTransferQueueRecord &record);
// A trimmed run of decimal digits without a leading zero.
[[nodiscard]] bool is_decimal_dero_zaru_id(const QString &text);
// The error fallback the relay members use is runtime_support::fallback_error.

} // namespace vorlen::desktop::agent_detail
