#include "desktop_client/relay/relay_bundle_identifiers.h"

#include <QRegularExpression>

namespace vorlen::desktop::relay {

bool relay_bundle_valid_id(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[89ABab][0-9A-Fa-f]{3}-[0-9A-Fa-f]{12}$"));
    // "$" would also match before a final line feed; the length check rules that out.
    return id.size() == 36 && pattern.match(id).hasMatch();
}

std::optional<qint64> relay_bundle_i64_from_json(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    bool ok = false;
    const qint64 parsed = text.toLongLong(&ok, 10);
    if (!ok || QString::number(parsed) != text)
        return std::nullopt;
    return parsed;
}

} // namespace vorlen::desktop::relay
