#pragma once

#include "devservice/core/dev_service.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>
#include <utility>

namespace vorlen::devservice {

// The reply shapes every route of the service shares.
QByteArray json_bytes(const QJsonObject &object);
// `value` appended as QJsonDocument's compact form spells it, byte for byte, without building a
// document: an object's keys in its own (sorted) order, integers exact, other numbers at their
// shortest, strings escaped as Qt escapes them.
void append_compact_json(QByteArray &out, const QJsonValue &value);
void append_compact_json_string(QByteArray &out, QStringView text);
DevReply json_reply(int status, const QJsonObject &object);
// {"error": error} with "message" when one is given.
DevReply error_reply(int status, const QString &error, const QString &message = QString());
// The reply with `patch` merged into its JSON object: nested objects merged, a null removing
// its key. A reply that is not a JSON object stays as it was.
DevReply patched_reply(const DevReply &reply, const QJsonObject &patch);
QJsonObject merged_object(QJsonObject target, const QJsonObject &patch);
// A fault as the control surface spells it (status, headers, body, filler_bytes, delay_ms,
// stall, drop, rotate_cookie, corrupt_body, truncate_body, hold_after_bytes, patch); nothing when a
// member is out of bounds.
std::optional<DevFault> fault_from_json(const QJsonObject &body);
// The members of a fault that differ from an empty one, spelled as fault_from_json reads them.
QJsonObject fault_to_json(const DevFault &fault);
// The request's Content-Type without parameters, lower-cased; empty when absent.
QString media_type(const DevRequest &request);
// `count` bytes from the system's random source, drawn in one call; none for a count below 1.
QByteArray random_bytes(int count);
// `bytes` random bytes as unpadded base64url.
QString random_token(int bytes);
// Strict RFC 3986 form decoding: "+" stays a plus sign, as the clients never write it for a
// space.
QList<std::pair<QString, QString>> parse_form(const QByteArray &body);
std::optional<QString> form_value(
    const QList<std::pair<QString, QString>> &form, const QString &name);

} // namespace vorlen::devservice
