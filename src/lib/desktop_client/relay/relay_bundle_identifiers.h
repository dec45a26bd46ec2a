#pragma once

#include <QJsonValue>
#include <QString>

#include <optional>

namespace vorlen::desktop::relay {

// Bundle, child and directory ids: hyphenated UUID text in either letter case whose variant
// digit is 8, 9, a or b; the version digit is not checked.
bool relay_bundle_valid_id(const QString &id);

// A JSON string holding a canonical base-10 int64: it parses, and the number's decimal text
// equals the string exactly (no "+", no leading zeros, no blanks). JSON numbers are refused.
std::optional<qint64> relay_bundle_i64_from_json(const QJsonValue &value);

} // namespace vorlen::desktop::relay
