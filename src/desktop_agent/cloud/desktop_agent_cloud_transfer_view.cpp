/*
 * Rebuilds the service's replies from named keys, so a field the service adds later stays hidden
 * until it is listed here. cloud_transfer_reply_data tells a page from a single record and passes
 * each record through cloud_transfer_metadata.
 */
#include "desktop_agent/cloud/desktop_agent_cloud_transfer_view.h"

#include <QJsonArray>
#include <QJsonValue>

namespace vorlen::desktop::agent_detail {

QJsonObject cloud_transfer_metadata(const QJsonObject &record)
{
    static const char *const allowed[] = {
        "friendly_name",   "funding",          "logical_bytes", "retained_cipher_bytes",
        "accounted_bytes", "password_enabled", "upload_state",  "delivery_state",
        "cleanup_state",   "created_at",       "expires_at",    "upload_completed_at",
    };
    QJsonObject view;
    const QJsonValue id = record.value(QStringLiteral("transfer_id"));
    if (id.isString())
        view.insert(QStringLiteral("id"), id);
    // An absent key stays absent, while a key present with null is copied as null.
    for (const char *key : allowed) {
        const auto found = record.constFind(QLatin1String(key));
        if (found != record.constEnd())
            view.insert(QLatin1String(key), found.value());
    }
    return view;
}

QJsonObject cloud_transfer_reply_data(const QJsonObject &body)
{
    QJsonObject data;
    // The array alone decides that this is a page, so an empty one gives an empty "transfers".
    // Entries that are not objects are skipped: an object followed by 5 gives one transfer.
    const QJsonValue items = body.value(QStringLiteral("items"));
    if (items.isArray()) {
        QJsonArray transfers;
        for (const QJsonValue &item : items.toArray()) {
            if (item.isObject())
                transfers.append(cloud_transfer_metadata(item.toObject()));
        }
        data.insert(QStringLiteral("transfers"), transfers);
        if (body.contains(QStringLiteral("cursor")))
            data.insert(QStringLiteral("cursor"), body.value(QStringLiteral("cursor")));
        return data;
    }
    // The record may be nested under "transfer" or be the body itself.
    const QJsonValue transfer = body.value(QStringLiteral("transfer"));
    data.insert(QStringLiteral("transfer"),
                cloud_transfer_metadata(transfer.isObject() ? transfer.toObject() : body));
    return data;
}

} // namespace vorlen::desktop::agent_detail
