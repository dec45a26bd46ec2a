/*
 * Builds the settings keys for a root's pending review and for the decision on it, and reads a
 * stored review back from JSON text. Small helpers read one field each and turn an absent or
 * wrongly typed value into an empty string or 0, so a bad field does not stop the parse by itself.
 * Whether the record counts at all is decided at the end, from its pending flag, root id and
 * fingerprint; the last two are also what the keys are made of.
 */
#include "desktop_client/vault_sync/vault_sync_safety_event.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace vorlen::desktop::vault_sync {

namespace {

// Outer blanks go, so an id made of spaces fails the empty checks further down just like an absent
// one.
QString trimmed_text(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString().trimmed() : QString();
}

// Kept exactly as stored, since blanks can matter here: a file name may end in a space.
QString stored_text(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// toInt gives the fallback for a number with a fraction or outside the int range, so 2.5 reads as
// 0, not 2. A negative whole number passes through.
std::int32_t count(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isDouble() ? value.toInt(0) : 0;
}

// Written as decimal text; a number or anything unparsable reads as 0.
std::int64_t created_at(const QJsonObject &object)
{
    const QJsonValue value = object.value(QStringLiteral("created_at"));
    if (!value.isString())
        return 0;
    bool ok = false;
    const qlonglong parsed = value.toString().trimmed().toLongLong(&ok, 10);
    return ok ? parsed : 0;
}

} // namespace

QString vault_sync_safety_pending_key(const QString &sync_root_id)
{
    const QString id = sync_root_id.trimmed();
    if (id.isEmpty())
        return {};
    // The root id "r1" gives "vault_sync.safety.pending.r1.v1", and " r1 " reaches the same entry.
    return QStringLiteral("vault_sync.safety.pending.%1.v1").arg(id);
}

QString vault_sync_safety_decision_key(const QString &sync_root_id, const QString &fingerprint)
{
    const QString id = sync_root_id.trimmed();
    const QString print = fingerprint.trimmed();
    // Without a fingerprint the key could not tell two reviews of the same root apart.
    if (id.isEmpty() || print.isEmpty())
        return {};
    // Both in one arg() call, so a "%1" inside the root id is never read as a placeholder.
    return QStringLiteral("vault_sync.safety.decision.%1.%2.v1").arg(id, print);
}

std::optional<DesktopVaultSyncSafetyEvent> vault_sync_safety_event_from_json(const QString &text)
{
    const QByteArray bytes = text.trimmed().toUtf8();
    if (bytes.isEmpty())
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();

    DesktopVaultSyncSafetyEvent event;
    const QJsonValue pending = object.value(QStringLiteral("pending"));
    // A record without the flag, or with one that is not a boolean, counts as pending; a stored
    // false makes the check below drop it.
    event.pending = pending.isBool() ? pending.toBool() : true;
    event.sync_root_id = trimmed_text(object, "sync_root_id");
    event.workspace_id = trimmed_text(object, "workspace_id");
    event.vault_id = trimmed_text(object, "vault_id");
    event.scope_object_id = trimmed_text(object, "scope_object_id");
    event.reason = trimmed_text(object, "reason");
    event.fingerprint = trimmed_text(object, "fingerprint");
    event.title = stored_text(object, "title");
    event.message = stored_text(object, "message");
    event.local_path = stored_text(object, "local_path");
    event.affected_count = count(object, "affected_count");
    event.planned_remote_deletions = count(object, "planned_remote_deletions");
    event.tracked_file_items = count(object, "tracked_file_items");
    event.local_files = count(object, "local_files");
    event.local_dirs = count(object, "local_dirs");
    event.remote_items = count(object, "remote_items");
    event.created_at = created_at(object);
    const QJsonValue paths = object.value(QStringLiteral("affected_paths"));
    if (paths.isArray()) {
        for (const QJsonValue &path : paths.toArray()) {
            // Blank and non-text entries are dropped, so the list can be shorter than the array;
            // affected_count comes from its own field and is not adjusted.
            const QString trimmed = path.isString() ? path.toString().trimmed() : QString();
            if (!trimmed.isEmpty())
                event.affected_paths.append(trimmed);
        }
    }

    if (!event.pending || event.sync_root_id.isEmpty() || event.fingerprint.isEmpty())
        return std::nullopt;
    // Trimmed for the test alone: a title with real text keeps its outer blanks.
    if (event.title.trimmed().isEmpty())
        event.title = QCoreApplication::translate("VaultSync", "Review Vault Sync");
    if (event.message.trimmed().isEmpty())
        event.message = QCoreApplication::translate(
            "VaultSync", "Review the pending Vault Sync action before continuing.");
    return event;
}

} // namespace vorlen::desktop::vault_sync
