#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>

// Readers of the records the agent publishes to the window. None fails: a missing key or a
// value of another JSON type gives the caller's default.
namespace vorlen::desktop::agent_json {

[[nodiscard]] QString text(const QJsonObject &object, const QString &key);
[[nodiscard]] QString text_or(const QJsonObject &object, const QString &key,
                              const QString &fallback);
[[nodiscard]] QString trimmed(const QJsonObject &object, const QString &key);
[[nodiscard]] bool flag(const QJsonObject &object, const QString &key, bool fallback);
// A whole JSON number within 32 bits; numeric strings do not count.
[[nodiscard]] std::int32_t int32(const QJsonObject &object, const QString &key,
                                 std::int32_t fallback);
[[nodiscard]] double real(const QJsonObject &object, const QString &key, double fallback);

// The three 64-bit readers differ only in how a JSON number with a fraction is converted and
// how strictly a string is parsed; each record family keeps the rule its writer expects.
// Session, queue and condition records: fractions rounded, halves away from zero.
[[nodiscard]] std::int64_t i64_rounded(const QJsonValue &value, std::int64_t fallback);
// Relay records: fractions truncated toward zero.
[[nodiscard]] std::int64_t i64_relay_truncated(const QJsonValue &value, std::int64_t fallback);
// Vault records: strings only with a sign, digits and ASCII blanks around; fractions
// truncated toward zero.
[[nodiscard]] std::int64_t i64_vault_strict(const QJsonValue &value, std::int64_t fallback);

// 1 to 19 ASCII digits, no leading zero, at most 9223372036854775807; not trimmed.
[[nodiscard]] bool valid_authorization_generation(const QString &text);

} // namespace vorlen::desktop::agent_json
