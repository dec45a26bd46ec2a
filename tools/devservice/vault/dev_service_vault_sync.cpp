// The vault API's sync snapshot: the whole scope in one reply.
#include "devservice/vault/dev_service_vault.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/vault/dev_vault_checks.h"
#include "devservice/vault/dev_vault_routes.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <memory>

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

    // Written straight as bytes, in the order and form QJsonDocument's compact writer gives the
    // same members (keys sorted), so the reply is the one a document would make, without the
    // document. An object's entry is kept and written again only when the object changed.
    const auto append_item = [](QByteArray &out, const Object &object, bool root) {
        const std::int64_t plain_byte_size
            = object.revisions.isEmpty() ? 0 : object.revisions.back().plain_byte_size;
        const QString parent = root ? QString() : object.parent_id;
        auto &kept = object.snapshot_entry;
        // The kept entry shares its strings with the object while they are unchanged, so most
        // checks end at the pointer without reading the text.
        const auto same = [](const QString &a, const QString &b) {
            return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
        };
        if (!kept || !same(kept->id, object.id) || !same(kept->parent_id, parent)
            || kept->folder != object.folder || kept->version != object.version
            || kept->plain_byte_size != plain_byte_size || kept->deleting_at != object.deleting_at
            || kept->envelope != object.envelope) {
            auto entry = std::make_shared<Object::SnapshotEntry>();
            entry->id = object.id;
            entry->parent_id = parent;
            entry->folder = object.folder;
            entry->version = object.version;
            entry->plain_byte_size = plain_byte_size;
            entry->deleting_at = object.deleting_at;
            entry->envelope = object.envelope;
            const int schema
                = object.envelope.value(QStringLiteral("metadata_schema_version")).toInt(1);
            QByteArray &json = entry->json;
            json += "{\"deleting_at_epoch\":" + QByteArray::number(static_cast<qint64>(object.deleting_at));
            json += ",\"encrypted_metadata\":";
            append_compact_json(json, object.envelope);
            json += ",\"is_current_version\":true,\"is_pending_delete\":";
            json += object.pending_delete() ? "true" : "false";
            json += ",\"metadata_generation\":" + QByteArray::number(object.metadata_generation());
            json += ",\"metadata_schema_version\":" + QByteArray::number(schema);
            json += ",\"object_id\":";
            append_compact_json_string(json, object.id);
            json += ",\"object_kind\":";
            json += object.folder ? "\"folder\"" : "\"file\"";
            json += ",\"object_version\":" + QByteArray::number(object.version);
            json += ",\"parent_object_id\":";
            append_compact_json_string(json, parent);
            json += ",\"plain_byte_size\":" + QByteArray::number(static_cast<qint64>(plain_byte_size));
            json += '}';
            kept = std::move(entry);
        }
        out += kept->json;
    };
    // The items, the root's entry and the bytes before the items depend only on the objects and
    // the generation: they are written once per state of the objects and served from then on.
    Vault::SnapshotKept &kept = vault.snapshot_kept;
    if (kept.head_size == 0 || kept.stamp != vault.objects.stamp() || kept.scope != scope
        || kept.generation != vault.generation) {
        // Creation order, so two snapshots of one state list the same way. Siblings made
        // together follow each other, so the walk up from the last one's parent answers for
        // the next.
        const auto found = vault.objects.constFind(scope);
        const Object *const top = found == vault.objects.constEnd() ? nullptr : &*found;
        QList<const Object *> below;
        below.reserve(vault.objects.size());
        for (const Object &object : std::as_const(vault.objects)) {
            if (&object != top)
                below.append(&object);
        }
        std::sort(below.begin(), below.end(), [](const Object *a, const Object *b) { return a->seq < b->seq; });
        const QString *last_parent = nullptr;
        bool last_inside = false;
        qsizetype estimate = 0;
        qsizetype kept_count = 0;
        for (const Object *object : std::as_const(below)) {
            if (!last_parent || object->parent_id.constData() != last_parent->constData()
                || object->parent_id != *last_parent) {
                last_parent = &object->parent_id;
                last_inside = at_or_below(vault, object->id, scope);
            }
            if (!last_inside)
                continue;
            estimate += object->snapshot_entry ? object->snapshot_entry->json.size() + 1 : 1024;
            below[kept_count++] = object;
        }
        below.resize(kept_count);
        kept = Vault::SnapshotKept();
        kept.stamp = vault.objects.stamp();
        kept.scope = scope;
        kept.generation = vault.generation;
        kept.item_count = below.size();
        kept.item_ids.reserve(below.size());
        QByteArray &head = kept.head;
        head.reserve(estimate + 65536);
        head += "{\"authorization_generation\":";
        append_compact_json_string(head, QString::number(vault.generation));
        head += ",\"item_count\":" + QByteArray::number(static_cast<int>(below.size()));
        head += ",\"items\":[";
        for (qsizetype i = 0; i < below.size(); ++i) {
            if (i > 0)
                head += ',';
            append_item(head, *below.at(i), false);
            kept.item_ids.append(below.at(i)->id);
        }
        kept.head_size = head.size();
        append_item(kept.root_json, vault.objects.value(scope), true);
    }
    if (!vault.tombstones.isEmpty() && !kept.ids_ready) {
        kept.ids.reserve(kept.item_ids.size() + 1);
        kept.ids.insert(scope);
        for (const QString &id : std::as_const(kept.item_ids))
            kept.ids.insert(id);
        kept.ids_ready = true;
    }
    const QSet<QString> &in_snapshot = kept.ids;
    // Tombstones of the scope: their parent is in it, or is itself such a tombstone.
    QByteArray tombstones;
    qsizetype tombstone_count = 0;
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
            tombstones += tombstone_count++ == 0 ? "" : ",";
            tombstones += "{\"deleted_at_epoch\":" + QByteArray::number(static_cast<qint64>(tombstone.deleted_at));
            tombstones += ",\"object_id\":";
            append_compact_json_string(tombstones, tombstone.id);
            tombstones += ",\"object_kind\":";
            tombstones += tombstone.folder ? "\"folder\"" : "\"file\"";
            tombstones += ",\"parent_object_id\":";
            append_compact_json_string(tombstones, tombstone.parent_id);
            tombstones += '}';
        }
    }
    const bool read_only = !can_write_at(vault, access, scope);
    QByteArray tail;
    tail.reserve(kept.root_json.size() + tombstones.size() + 1024);
    tail += "],\"read_only\":";
    tail += read_only ? "true" : "false";
    tail += ",\"root\":";
    tail += kept.root_json;
    tail += ",\"root_object_id\":";
    append_compact_json_string(tail, scope);
    tail += ",\"scope_object_id\":";
    append_compact_json_string(tail, scope);
    tail += ",\"snapshot_at\":" + QByteArray::number(static_cast<qint64>(now));
    tail += ",\"snapshot_complete\":true,\"snapshot_id\":";
    append_compact_json_string(tail, new_uuid());
    tail += ",\"snapshot_protocol_version\":2,\"sync_mutation_protocol_version\":2";
    tail += ",\"tombstone_count\":" + QByteArray::number(static_cast<int>(tombstone_count));
    tail += ",\"tombstone_protocol_version\":1,\"tombstones\":[";
    tail += tombstones;
    tail += "],\"vault_id\":";
    append_compact_json_string(tail, vault.id);
    tail += '}';
    // The last reply's tail is written over in place once nothing holds that reply any more;
    // while something does, the items are copied once into a buffer of their own.
    QByteArray &out = kept.head;
    if (!out.isDetached()) {
        QByteArray own;
        own.reserve(kept.head_size + tail.size());
        own.append(out.constData(), kept.head_size);
        out = std::move(own);
    }
    out.resize(kept.head_size);
    out += tail;
    DevReply reply;
    reply.status = 200;
    reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    reply.body = out;
    // A rewrite armed through /__dev/vault/sync/next-snapshot (hostile replies for tests) works on
    // the document the bytes above make; the plain path never builds one. Counts follow the
    // rewritten arrays unless the rewrite sets them itself, so a test can make either lie.
    if (const auto rewrite = v.snapshot_rewrites.constFind(vault.id); rewrite != v.snapshot_rewrites.constEnd()) {
        QJsonObject body = QJsonDocument::fromJson(out).object();
        const QJsonArray items = body.value(QStringLiteral("items")).toArray();
        QJsonArray tombstones = body.value(QStringLiteral("tombstones")).toArray();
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
        reply.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    }
    reply.headers.append(std::pair<QByteArray, QByteArray>("Cache-Control", "no-store"));
    return reply;
}

} // namespace vorlen::devservice
