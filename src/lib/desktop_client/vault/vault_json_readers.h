#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <vector>

namespace vorlen::desktop::vault {

// Readers of server JSON. Everything in a reply is untrusted: none of them fails on a wrong
// JSON type, they fall back to a default instead.

// The trimmed string under `key`, or `fallback` when that is empty or not a string.
QString json_string_or(const QJsonObject &object, const QString &key, const QString &fallback);
// A whole number within 32 bits, or a string holding a base-10 integer within 32 bits
// (surrounding blanks allowed); otherwise `fallback`.
int json_int_or(const QJsonObject &object, const QString &key, int fallback);
// A number as a 64-bit integer (fractions truncated), or a string holding a base-10 64-bit
// integer; otherwise `fallback`.
qint64 json_int64_or(const QJsonObject &object, const QString &key, qint64 fallback);
// True when `key` holds a string that equals its trimmed form and is non-empty unless
// `allow_empty`.
bool json_required_trimmed_string(const QJsonObject &object, const QString &key,
                                  bool allow_empty);
// True when `value` is a JSON number with a whole value in [minimum, maximum]; writes it
// to `out` only then.
bool json_integral_number_in_range(const QJsonValue &value, qint64 minimum, qint64 maximum,
                                   qint64 *out);
// Every element as a trimmed string; empty ones (non-strings included) are dropped.
std::vector<QString> string_vector_from_json(const QJsonArray &array);
// Every element as a whole 32-bit number, 0 for anything else; nothing is dropped.
std::vector<int> int_vector_from_json(const QJsonArray &array);

// The boolean under `key`, or `fallback` for anything that is not a JSON boolean.
bool json_bool_or(const QJsonObject &object, const QString &key, bool fallback);
// The unchanged (untrimmed) string of `key`, empty when it is not a JSON string.
QString json_plain_string(const QJsonObject &object, const QString &key);
// A whole JSON number within 32 bits, otherwise `fallback`; strings do not count.
int json_strict_int_or(const QJsonObject &object, const QString &key, int fallback);
// The generic integer conversion of 64-bit reply fields: a number gives its value
// (fractions truncated), a string holding a decimal integer that integer, true gives 1, and
// anything else 0.
qint64 json_generic_int64(const QJsonValue &value);

// 64-bit values travel to the window as decimal text, so JSON doubles never round them.
inline QString json_decimal_text(std::int64_t value)
{
    return QString::number(static_cast<qlonglong>(value));
}

} // namespace vorlen::desktop::vault
