/*
 * Derives a stable id for a sync condition by hashing its identifying fields, and turns conditions
 * into JSON. The two halves are independent: the JSON copies the `condition_id` it finds, so the
 * id has to be computed and stored in the condition beforehand. Nothing here keeps state or
 * touches the database.
 */
#include "desktop_client/state/desktop_vault_sync_condition.h"

#include "crypto_hash/digest.h"

#include <QStringList>

namespace vorlen::desktop {

QString desktop_vault_sync_condition_id(const DesktopVaultSyncCondition &condition)
{
    const QString root = condition.sync_root_id.trimmed();
    // Case is folded for the code words only: " Error " and "error" give one id, while the paths
    // "Docs/a" and "docs/a" give two.
    const QString severity = condition.severity.trimmed().toLower();
    const QString category = condition.category.trimmed().toLower();
    if (root.isEmpty() || severity.isEmpty() || category.isEmpty())
        return QString();
    // The order and number of parts are part of the id; changing either gives known problems new
    // ids. Message, display name, local path and timestamps stay out, so they can change without
    // making another condition.
    const QStringList parts { root, severity, category, condition.reason.trimmed().toLower(),
        condition.relative_path.trimmed(), condition.local_relative_path.trimmed(),
        condition.queue_id.trimmed(), condition.transfer_id.trimmed(),
        condition.object_fingerprint.trimmed() };
    // The separator keeps neighbouring fields apart: "ab", "c" and "a", "bc" hash differently. A
    // blank field still keeps its place.
    const QByteArray digest = crypto::sha256(parts.join(QLatin1Char('\n')).toUtf8());
    if (digest.isEmpty())
        return QString();
    return QString::fromLatin1(digest.toHex());
}

QJsonObject desktop_vault_sync_condition_to_safe_json(const DesktopVaultSyncCondition &condition)
{
    QJsonObject object;
    object.insert(QStringLiteral("condition_id"), condition.condition_id);
    object.insert(QStringLiteral("sync_root_id"), condition.sync_root_id);
    object.insert(QStringLiteral("workspace_id"), condition.workspace_id);
    object.insert(QStringLiteral("vault_id"), condition.vault_id);
    object.insert(QStringLiteral("severity"), condition.severity);
    object.insert(QStringLiteral("category"), condition.category);
    object.insert(QStringLiteral("reason"), condition.reason);
    object.insert(QStringLiteral("relative_path"), condition.relative_path);
    object.insert(QStringLiteral("local_relative_path"), condition.local_relative_path);
    object.insert(QStringLiteral("local_path"), condition.local_path);
    object.insert(QStringLiteral("display_name"), condition.display_name);
    object.insert(QStringLiteral("message"), condition.message);
    object.insert(QStringLiteral("queue_id"), condition.queue_id);
    object.insert(QStringLiteral("transfer_id"), condition.transfer_id);
    object.insert(QStringLiteral("object_fingerprint"), condition.object_fingerprint);
    // As text, a 64-bit value keeps every digit even for readers that hold JSON numbers as
    // doubles, exact only to 2^53. An open condition has `resolved_at` "0", not a missing key.
    object.insert(QStringLiteral("created_at"), QString::number(condition.created_at));
    object.insert(QStringLiteral("updated_at"), QString::number(condition.updated_at));
    object.insert(QStringLiteral("resolved_at"), QString::number(condition.resolved_at));
    return object;
}

QJsonArray desktop_vault_sync_conditions_to_safe_json(
    const std::vector<DesktopVaultSyncCondition> &conditions)
{
    QJsonArray array;
    // Keeps the input's order; no conditions give an empty array.
    for (const DesktopVaultSyncCondition &condition : conditions)
        array.append(desktop_vault_sync_condition_to_safe_json(condition));
    return array;
}

} // namespace vorlen::desktop
