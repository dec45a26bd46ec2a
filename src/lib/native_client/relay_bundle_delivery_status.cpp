/*
 * Turns a JSON array of child delivery states into a typed list, all or nothing: the first
 * malformed or repeated entry discards the entire result. Entries keep the order of the array, and
 * an empty array gives an empty list rather than nothing.
 */
#include "native_client/relay_bundle_delivery_status.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

#include <cmath>

namespace vorlen::native {

namespace {

// Only the canonical form: lower case, no braces, not the nil UUID.
bool canonical_child_id(const QJsonValue &value)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    const QUuid uuid = QUuid::fromString(text);
    // Printing the parsed UUID and comparing it with the input refuses upper case, braces and
    // other spellings that QUuid would accept, so one id can't appear under two spellings.
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == text;
}

std::optional<qint32> whole_ordinal(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    // 3.0 passes as 3, while 3.5, -1 and 2147483648 are refused. The range is checked before the
    // cast because converting an out-of-range double is undefined.
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number || number < 0.0
        || number > 2147483647.0)
        return std::nullopt;
    return static_cast<qint32>(number);
}

bool known_status(const QString &status)
{
    return status == QLatin1String("pending") || status == QLatin1String("delivered")
        || status == QLatin1String("failed") || status == QLatin1String("cancelled");
}

} // namespace

std::optional<QList<desktop::relay::RelayBundleChildDeliveryState>>
parse_relay_bundle_delivery_statuses(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    // Checked before reserve(), so an oversized reply costs no allocation here.
    if (array.size() > kRelayBundleMaxDeliveryStatuses)
        return std::nullopt;
    QList<desktop::relay::RelayBundleChildDeliveryState> statuses;
    statuses.reserve(array.size());
    QSet<QString> seen_ids;
    QSet<qint32> seen_ordinals;
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            return std::nullopt;
        const QJsonObject object = element.toObject();
        const QJsonValue id = object.value(QLatin1String("child_transfer_id"));
        const auto ordinal = whole_ordinal(object.value(QLatin1String("ordinal")));
        const QJsonValue status = object.value(QLatin1String("status"));
        if (!canonical_child_id(id) || !ordinal || !status.isString()
            || !known_status(status.toString()))
            return std::nullopt;
        const QString child_id = id.toString();
        // Id and ordinal must each be unique on their own: two different ids that share ordinal 0
        // are refused. Ordinals need not be sorted or without gaps, so 5 followed by 2 passes.
        if (seen_ids.contains(child_id) || seen_ordinals.contains(*ordinal))
            return std::nullopt;
        seen_ids.insert(child_id);
        seen_ordinals.insert(*ordinal);
        statuses.append({child_id, *ordinal, status.toString()});
    }
    return statuses;
}

} // namespace vorlen::native
