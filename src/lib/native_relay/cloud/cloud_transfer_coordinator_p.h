#pragma once

// What the coordinator's sources share: strict readers of reply values and the admission's
// own checks.

#include "native_relay/cloud/cloud_transfer_coordinator.h"

#include <QJsonValue>

#include <optional>

namespace vorlen::native::coordinator_detail {

inline const QString kTransfersPath = QStringLiteral("/api/v1/cloud-transfers");

// A JSON number that is exactly an integer within the signed 64-bit range.
[[nodiscard]] std::optional<qint64> json_integer(const QJsonValue &value);
// A JSON string holding a non-negative decimal in its one canonical spelling.
[[nodiscard]] std::optional<qint64> decimal_text(const QJsonValue &value);
[[nodiscard]] bool valid_sender_admission(const CloudSenderAdmission &admission);
[[nodiscard]] bool background_sender(const CloudSenderAdmission &admission);
// The admission's sealed descriptor, opened under its own key and locator.
[[nodiscard]] std::optional<QJsonObject> open_admission_descriptor(
    const CloudSenderAdmission &admission);
[[nodiscard]] QString initial_commitment();
[[nodiscard]] QString base64url(const QByteArray &bytes);
// The bytes only when `text` is their one canonical unpadded base64url form: "=", "+", "/",
// white space and spare bits in the last character all give nothing.
[[nodiscard]] std::optional<QByteArray> from_base64url(const QString &text);
[[nodiscard]] bool same_recipient_descriptor(
    const CloudRecipientPreview &a, const CloudRecipientPreview &b);
[[nodiscard]] QJsonObject recipient_proof(
    const QString &hash, const CloudRecipientPreview &preview, const QString &password);
[[nodiscard]] QString send_secret_ref(const QString &transfer_id, const QString &file_id);

} // namespace vorlen::native::coordinator_detail
