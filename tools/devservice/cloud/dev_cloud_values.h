#pragma once

#include "devservice/core/dev_service.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>

// The strict value rules of the cloud routes: one spelling per value, so a client that drifts
// from the canonical form is refused instead of silently understood.
namespace vorlen::devservice::cloud_values {

inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991; // 2^53 - 1

// 8-4-4-4-12 lower-case hex.
bool canonical_uuid(const QString &text);
// The same in any letter case, lower-cased; empty when it is not one.
QString any_case_uuid(const QString &text);
bool lower_hex(const QString &text, qsizetype characters);
// The bytes of the one unpadded base64url spelling of min..max bytes.
std::optional<QByteArray> canonical_base64url(
    const QJsonValue &value, qsizetype min, qsizetype max);
// A canonical non-negative decimal text that fits 63 bits.
std::optional<std::int64_t> canonical_decimal(const QString &text);
// An integral JSON number of magnitude at most 2^53 - 1.
std::optional<std::int64_t> json_integer(const QJsonValue &value);
bool has_control_characters(const QString &text);
// Exactly the `required` keys and any of `optional`.
bool has_exactly(
    const QJsonObject &object, const QStringList &required, const QStringList &optional = {});
QString sha256_hex(const QByteArray &bytes);
// The session cookie's value, or nothing when no Cookie header names it.
bool carries_session_cookie(const DevRequest &request);
// The bearer token of a single "Authorization: Bearer <token>"; empty otherwise.
QString bearer_token(const DevRequest &request);
// The query's items, decoded; nothing for a repeated or undecodable item.
std::optional<QList<std::pair<QString, QString>>> query_items(const QString &query);

} // namespace vorlen::devservice::cloud_values
