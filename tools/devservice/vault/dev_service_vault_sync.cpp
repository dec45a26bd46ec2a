// The vault API's sync snapshot: the whole scope in one reply.
#include "devservice/vault/dev_service_vault.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/vault/dev_vault_checks.h"
#include "devservice/vault/dev_vault_routes.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>

namespace vorlen::devservice {

using namespace vault;

DevReply DevService::VaultRoutes::sync_snapshot(Record &vault, const Access &access)
{
    if (auto refusal = refuse_generation(vault, false))
        return *refusal;
    const auto query = query_items(request,
        { QStringLiteral("snapshot_protocol_version"), QStringLiteral("tombstone_protocol_version"),
            QStringLiteral("sync_mutation_protocol_version"), QStringLiteral("scope_object_id") });
    if (!query || query->value(QStringLiteral("snapshot_protocol_version")) != QLatin1String("2")
        || query->value(QStringLiteral("tombstone_protocol_version")) != QLatin1String("1")
        || query->value(QStringLiteral("sync_mutation_protocol_version")) != QLatin1String("2"))
        return invalid(QStringLiteral("the snapshot takes protocol versions 2, 1 and 2"));
    QString scope = vault.root_object_id;
    if (query->contains(QStringLiteral("scope_object_id"))) {
        scope = query->value(QStringLiteral("scope_object_id"));
        const auto it = vault.objects.constFind(scope);
        if (!lower_uuid(scope) || it == vault.objects.constEnd() || !it->folder || it->pending_delete())
            return invalid(QStringLiteral("the scope is a live folder of the vault"));
    } else if (!access.full) {
        // A grantee without a named scope sees its first shared folder.
        scope = access.scopes.front()->scope_object_id;
    }
    if (!in_scope(vault, access, scope))
        return refuse(403, QStringLiteral("vault_scope_forbidden"), QStringLiteral("outside your scope"));

    const auto item_json = [](const Object &object, bool root) {
        const int schema = object.envelope.value(QStringLiteral("metadata_schema_version")).toInt(1);
        return QJsonObject { { QStringLiteral("object_id"), object.id },
            { QStringLiteral("parent_object_id"), root ? QString() : object.parent_id },
            { QStringLiteral("object_kind"), object.folder ? QStringLiteral("folder") : QStringLiteral("file") },
            { QStringLiteral("plain_byte_size"),
                static_cast<qint64>(object.revisions.isEmpty() ? 0 : object.revisions.back().plain_byte_size) },
            { QStringLiteral("object_version"), object.version },
            { QStringLiteral("metadata_generation"), object.metadata_generation() },
            { QStringLiteral("metadata_schema_version"), schema }, { QStringLiteral("is_current_version"), true },
            { QStringLiteral("is_pending_delete"), object.pending_delete() },
            { QStringLiteral("deleting_at_epoch"), static_cast<qint64>(object.deleting_at) },
            { QStringLiteral("encrypted_metadata"), object.envelope } };
    };
    // Creation order, so two snapshots of one state list the same way.
    QList<const Object *> below;
    for (const Object &object : std::as_const(vault.objects)) {
        if (object.id != scope && at_or_below(vault, object.id, scope))
            below.append(&object);
    }
    std::sort(below.begin(), below.end(), [](const Object *a, const Object *b) { return a->seq < b->seq; });
    QJsonArray items;
    QSet<QString> in_snapshot { scope };
    for (const Object *object : std::as_const(below)) {
        items.append(item_json(*object, false));
        in_snapshot.insert(object->id);
    }
    // Tombstones of the scope: their parent is in it, or is itself such a tombstone.
    QJsonArray tombstones;
    QSet<QString> taken;
    bool grew = true;
    while (grew) {
        grew = false;
        for (const Vault::Tombstone &tombstone : std::as_const(vault.tombstones)) {
            if (taken.contains(tombstone.id) || tombstone.deleted_at > now
                || (!in_snapshot.contains(tombstone.parent_id) && !taken.contains(tombstone.parent_id)))
                continue;
            taken.insert(tombstone.id);
            grew = true;
            tombstones.append(QJsonObject { { QStringLiteral("object_id"), tombstone.id },
                { QStringLiteral("parent_object_id"), tombstone.parent_id },
                { QStringLiteral("object_kind"), tombstone.folder ? QStringLiteral("folder") : QStringLiteral("file") },
                { QStringLiteral("deleted_at_epoch"), static_cast<qint64>(tombstone.deleted_at) } });
        }
    }
    const bool read_only = !can_write_at(vault, access, scope);
    QJsonObject body { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("root_object_id"), scope },
            { QStringLiteral("scope_object_id"), scope }, { QStringLiteral("read_only"), read_only },
            { QStringLiteral("snapshot_at"), static_cast<qint64>(now) },
            { QStringLiteral("snapshot_protocol_version"), 2 }, { QStringLiteral("snapshot_complete"), true },
            { QStringLiteral("snapshot_id"), new_uuid() }, { QStringLiteral("tombstone_protocol_version"), 1 },
            { QStringLiteral("sync_mutation_protocol_version"), 2 },
            { QStringLiteral("authorization_generation"), QString::number(vault.generation) },
            { QStringLiteral("root"), item_json(vault.objects.value(scope), true) }, { QStringLiteral("items"), items },
            { QStringLiteral("item_count"), static_cast<int>(items.size()) }, { QStringLiteral("tombstones"), tombstones },
            { QStringLiteral("tombstone_count"), static_cast<int>(tombstones.size()) } };
    // Counts follow the rewritten arrays unless the rewrite sets them itself, so a test can make
    // either the arrays or the counts lie.
    if (const auto rewrite = v.snapshot_rewrites.constFind(vault.id); rewrite != v.snapshot_rewrites.constEnd()) {
        QJsonArray kept;
        for (const QJsonValue &item : std::as_const(items)) {
            const QString id = item.toObject().value(QStringLiteral("object_id")).toString();
            if (rewrite->drop_items.contains(id))
                continue;
            kept.append(item);
            if (rewrite->duplicate_items.contains(id))
                kept.append(item);
        }
        for (const QJsonValue &tombstone : rewrite->add_tombstones)
            tombstones.append(tombstone);
        body.insert(QStringLiteral("items"), kept);
        body.insert(QStringLiteral("tombstones"), tombstones);
        for (auto it = rewrite->set.begin(); it != rewrite->set.end(); ++it)
            body.insert(it.key(), it.value());
        if (!rewrite->set.contains(QStringLiteral("item_count")))
            body.insert(QStringLiteral("item_count"),
                static_cast<int>(body.value(QStringLiteral("items")).toArray().size()));
        if (!rewrite->set.contains(QStringLiteral("tombstone_count")))
            body.insert(QStringLiteral("tombstone_count"),
                static_cast<int>(body.value(QStringLiteral("tombstones")).toArray().size()));
        v.snapshot_rewrites.erase(rewrite);
    }
    DevReply reply = json_reply(200, body);
    reply.headers.append(std::pair<QByteArray, QByteArray>("Cache-Control", "no-store"));
    return reply;
}

} // namespace vorlen::devservice
