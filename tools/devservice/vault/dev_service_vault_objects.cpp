// The vault API's folder and object mutations.
#include "devservice/vault/dev_service_vault.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/vault/dev_vault_checks.h"
#include "devservice/vault/dev_vault_routes.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>

namespace vorlen::devservice {

using namespace vault;

namespace {

// Answers requests that create, rename, move, trash, delete and restore objects in a vault,
// changing the in-memory vault record and returning a JSON reply or a refusal. The folders handler
// takes the first three and picks one by the keys in the body, while deletion and restoring parse
// their own bodies. Each path runs its checks before the first write, so a refused request leaves
// the objects untouched. The order is body shape, then access and state per object, then
// expectations, generations or name clashes where they apply. Renames, moves and deletes may carry
// sync expectations, which turn a stale client's request into a 409. Handlers index the object map
// directly only after refuse_target has proved that the id exists.
const QStringList kSyncKeys = { QStringLiteral("sync_mutation_protocol_version"),
    QStringLiteral("expected_parent_object_id"), QStringLiteral("expected_object_version"),
    QStringLiteral("expected_metadata_generation") };

// The expectations of a sync mutation: present all together with version 2, or none at all.
// Nothing when the keys break that rule.
std::optional<bool> sync_mutation(const QJsonObject &body, const QStringList &extra_keys)
{
    // The extra keys join the all-or-none count. A delete passes one extra key, so five are
    // needed: sending only the four shared ones gives a count of 4 against 5 and the body is
    // refused.
    const QStringList keys = kSyncKeys + extra_keys;
    const auto present = std::count_if(keys.begin(), keys.end(), [&body](const QString &key) { return body.contains(key); });
    // False means a plain request, which is valid, while an empty optional means a malformed one.
    // Callers must test the optional itself before they read the flag inside it.
    if (present == 0)
        return false;
    // The indexes follow the order of kSyncKeys, so reordering that list would apply the wrong
    // check to each value. The range 2 to 2 pins the protocol version to exactly 2. Extra keys are
    // only counted here; their types are left to the caller.
    if (present != keys.size() || !json_integer(body.value(kSyncKeys.at(0)), 2, 2)
        || !lower_uuid(body.value(kSyncKeys.at(1)).toString())
        || !json_integer(body.value(kSyncKeys.at(2)), 1, 2147483647)
        || !json_integer(body.value(kSyncKeys.at(3)), 1, 2147483647))
        return std::nullopt;
    return true;
}

// Call this only when sync_mutation returned true. It has then bounded both numbers to 1 through
// 2147483647, so toInt reads them exactly; on a plain request the absent keys would read as 0 or
// as an empty string.
bool expectations_hold(const QJsonObject &body, const DevService::VaultRoutes::Object &object)
{
    return body.value(QStringLiteral("expected_parent_object_id")).toString() == object.parent_id
        && body.value(QStringLiteral("expected_object_version")).toInt() == object.version
        && body.value(QStringLiteral("expected_metadata_generation")).toInt() == object.metadata_generation();
}

// Unique lower-case ids, 1 to 1000 of them, the first equal to `object_id`.
std::optional<QStringList> object_ids_of(const QJsonObject &body)
{
    const QJsonValue value = body.value(QStringLiteral("object_ids"));
    // The upper limit also bounds the duplicate search below, which scans the list for each id:
    // 1000 ids cost at most 499,500 comparisons.
    if (!value.isArray() || value.toArray().isEmpty() || value.toArray().size() > 1000)
        return std::nullopt;
    QStringList ids;
    for (const QJsonValue &id : value.toArray()) {
        if (!id.isString() || !lower_uuid(id.toString()) || ids.contains(id.toString()))
            return std::nullopt;
        ids.append(id.toString());
    }
    // The comparison is between JSON values, so a missing or non-string object_id differs from the
    // first id and is refused too. The list is known not to be empty here, which front() needs.
    if (body.value(QStringLiteral("object_id")) != ids.front())
        return std::nullopt;
    return ids;
}

DevReply conflict(const QString &code, const QString &why)
{
    return DevService::VaultRoutes::refuse(409, code, why);
}

// One code and message cover every mismatch, so the reply doesn't tell the client which
// expectation failed.
DevReply precondition_failed()
{
    return conflict(QStringLiteral("sync_mutation_precondition_failed"),
        QStringLiteral("the object is not in the expected state"));
}

} // namespace

// The refusal, if any, of writing `id`: unknown 404, outside the scope or a scope's own root
// 403, read-only 403, pending 409 unless allowed.
static std::optional<DevReply> refuse_target(const DevService::VaultRoutes &routes,
    const DevService::VaultRoutes::Record &vault, const DevService::VaultRoutes::Access &access,
    const QString &id, bool folder_only, bool allow_pending)
{
    using R = DevService::VaultRoutes;
    // Works on an iterator rather than the index operator, which on a non-const hash would insert
    // a blank object for an unknown id.
    const auto it = vault.objects.constFind(id);
    // Existence comes first because the later checks read through the iterator. With folder_only
    // set, an object that isn't a folder gets the same 404 as a missing one, so a parent or
    // destination has to be a folder.
    if (it == vault.objects.constEnd() || (folder_only && !it->folder))
        return R::refuse(404, QStringLiteral("vault_object_not_found"), QStringLiteral("no such object"));
    if (!routes.in_scope(vault, access, id))
        return R::refuse(403, QStringLiteral("vault_scope_forbidden"), QStringLiteral("outside your scope"));
    if (!routes.can_write_at(vault, access, id))
        return R::refuse(403, QStringLiteral("vault_read_only"), QStringLiteral("read-only access"));
    // Restoring allows pending objects because it works on them, and so does an immediate delete,
    // which may purge something already in the trash.
    if (!allow_pending && it->pending_delete())
        return R::refuse(409, QStringLiteral("vault_object_pending_delete"), QStringLiteral("the object is in the trash"));
    return std::nullopt;
}

// A changed object must not be the vault's root nor the root of the caller's shared folder.
static bool movable(const DevService::VaultRoutes::Record &vault,
    const DevService::VaultRoutes::Access &access, const QString &id)
{
    if (id == vault.root_object_id)
        return false;
    // With no scopes the test is true for every id, so such a caller is held back only by the
    // vault root check above.
    return std::none_of(access.scopes.begin(), access.scopes.end(),
        [&id](const auto *grant) { return grant->scope_object_id == id; });
}

// Looks for another live object with the same token directly under the parent. Names are compared
// by lookup token alone, as nothing here reads a plain name. An object in the trash doesn't hold
// its name, which is why a restore has to check for clashes again. The scan covers the vault's
// whole object map, once per call.
static bool token_taken(const DevService::VaultRoutes::Record &vault, const QString &parent,
    const QString &token, const QSet<QString> &except)
{
    for (const auto &object : vault.objects) {
        if (object.parent_id == parent && !object.pending_delete() && !except.contains(object.id)
            && object.name_lookup_token_b64 == token)
            return true;
    }
    return false;
}

// The write refusal and the pending-vault check are made here for all three operations. The
// methods it calls don't repeat them, so a new caller of those methods would have to make both
// checks first.
DevReply DevService::VaultRoutes::folders(Record &vault, const Access &access)
{
    if (auto refusal = refuse_object_write(vault, access))
        return *refusal;
    const auto body = json_object_body(request);
    if (!body)
        return invalid(QStringLiteral("the body is not a JSON object"));
    if (vault.pending_delete())
        return conflict(QStringLiteral("vault_pending_delete"), QStringLiteral("the vault is being deleted"));
    // The order of these tests matters. A move carries object_id as well as object_ids, so testing
    // object_id first would send every move to the rename, which refuses object_ids as an unknown
    // key.
    if (body->contains(QStringLiteral("client_object_id")))
        return create_folder(vault, access, *body);
    if (body->contains(QStringLiteral("object_ids")))
        return move_objects(vault, access, *body);
    if (body->contains(QStringLiteral("object_id")))
        return rename_object(vault, access, *body);
    return invalid(QStringLiteral("neither a create, a rename nor a move"));
}

// Adds one folder under an existing live folder, using an id chosen by the client. It takes no
// sync expectations, since there is no stored object yet to compare with.
DevReply DevService::VaultRoutes::create_folder(Record &vault, const Access &access, const QJsonObject &body)
{
    static const QStringList keys = { QStringLiteral("parent_object_id"), QStringLiteral("client_object_id"),
        QStringLiteral("encrypted_metadata"), QStringLiteral("name_lookup_token_b64"),
        QStringLiteral("name_lookup_token_version"), QStringLiteral("search_index") };
    // Keys in a JSON object are unique, so six keys that all come from the list must be the whole
    // list. No separate search for a missing key is needed.
    if (body.size() != keys.size() || !keys_within(body, keys))
        return invalid(QStringLiteral("a create takes exactly its six keys"));
    const QString id = body.value(QStringLiteral("client_object_id")).toString();
    const QString parent = body.value(QStringLiteral("parent_object_id")).toString();
    if (!client_uuid(id) || !lower_uuid(parent))
        return invalid(QStringLiteral("ids are lower-case UUIDs, the new one version 4"));
    if (!valid_envelope(body.value(QStringLiteral("encrypted_metadata")))
        || body.value(QStringLiteral("encrypted_metadata")).toObject().value(QStringLiteral("metadata_generation")) != 1)
        return invalid(QStringLiteral("a new folder's envelope has generation 1"));
    if (!valid_name_token(body.value(QStringLiteral("name_lookup_token_b64")), body.value(QStringLiteral("name_lookup_token_version")))
        || !valid_search_index(body.value(QStringLiteral("search_index"))))
        return invalid(QStringLiteral("the name token or search index is not valid"));
    // The parent must be a folder, writable by the caller and not in the trash; otherwise a live
    // folder could end up below a trashed one.
    if (auto refusal = refuse_target(*this, vault, access, parent, true, false))
        return *refusal;
    bool used = false;
    // The id must be unused in every vault held here, not just in this one, and the ids in
    // tombstone_ids count as used. An id recorded there therefore can't come back as a different
    // object.
    for (const Record &other : std::as_const(v.vaults)) {
        used = used || other.objects.contains(id) || other.tombstone_ids.contains(id);
    }
    if (used)
        return conflict(QStringLiteral("vault_object_exists"), QStringLiteral("that id is taken"));
    const QString token = body.value(QStringLiteral("name_lookup_token_b64")).toString();
    if (token_taken(vault, parent, token, {}))
        return conflict(QStringLiteral("vault_name_conflict"), QStringLiteral("the name is taken in that folder"));
    Object folder;
    folder.id = id;
    folder.parent_id = parent;
    folder.envelope = body.value(QStringLiteral("encrypted_metadata")).toObject();
    folder.name_lookup_token_b64 = token;
    folder.search_index = body.value(QStringLiteral("search_index")).toObject();
    // The counter is raised before it is read, so if it stands at 7 the new folder gets 8.
    // Reaching this line means that the checks have passed, so refused requests use up no numbers.
    folder.seq = ++v.object_seq;
    folder.created_at = now;
    folder.updated_at = now;
    vault.objects.insert(id, folder);
    record(vault, QStringLiteral("folder_created"), &folder);
    return json_reply(201,
        { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("object_id"), id }, { QStringLiteral("created"), true } });
}

// Replaces an object's envelope, name token and search index together, leaving its parent as it
// is. Despite the route it is reached by, it accepts files as well as folders.
DevReply DevService::VaultRoutes::rename_object(Record &vault, const Access &access, const QJsonObject &body)
{
    static const QStringList base = { QStringLiteral("object_id"), QStringLiteral("encrypted_metadata"),
        QStringLiteral("name_lookup_token_b64"), QStringLiteral("name_lookup_token_version"),
        QStringLiteral("search_index") };
    const QStringList extra = { QStringLiteral("allow_unchanged_name_lookup_token") };
    if (!keys_within(body, base + kSyncKeys + extra))
        return invalid(QStringLiteral("unknown rename keys"));
    // The sync keys are optional, so the body's size can't prove that it is complete. Unknown keys
    // are ruled out above and the required ones are looked for one by one here.
    for (const QString &key : base) {
        if (!body.contains(key))
            return invalid(QStringLiteral("a rename key is missing"));
    }
    // The allow_unchanged_name_lookup_token key belongs to the sync set. A plain rename that sends
    // it alone has one key present out of five and is refused, whatever the key's value.
    const auto sync = sync_mutation(body, extra);
    if (!sync || (*sync && !body.value(extra.front()).isBool()))
        return invalid(QStringLiteral("a sync rename carries every expectation with version 2"));
    const QString id = body.value(QStringLiteral("object_id")).toString();
    if (!lower_uuid(id) || !valid_envelope(body.value(QStringLiteral("encrypted_metadata")))
        || !valid_name_token(body.value(QStringLiteral("name_lookup_token_b64")), body.value(QStringLiteral("name_lookup_token_version")))
        || !valid_search_index(body.value(QStringLiteral("search_index"))))
        return invalid(QStringLiteral("the id, envelope, token or index is not valid"));
    if (auto refusal = refuse_target(*this, vault, access, id, false, false))
        return *refusal;
    if (!movable(vault, access, id))
        return refuse(403, QStringLiteral("vault_scope_forbidden"), QStringLiteral("a root is renamed with its vault"));
    // The index operator can't insert here, because refuse_target has found the id. The reference
    // is used for the checks and for the writes below.
    Object &object = vault.objects[id];
    if (*sync && !expectations_hold(body, object))
        return precondition_failed();
    const QJsonObject envelope = body.value(QStringLiteral("encrypted_metadata")).toObject();
    // One step at a time, as finalisation takes it: a client records the generation it sent
    // without reading it back, so a jump would leave its record behind the stored one.
    if (envelope.value(QStringLiteral("metadata_generation")).toInteger() != std::int64_t { object.metadata_generation() } + 1)
        return conflict(QStringLiteral("vault_metadata_generation_stale"), QStringLiteral("the metadata generation must rise by one"));
    const QString token = body.value(QStringLiteral("name_lookup_token_b64")).toString();
    // Only a sync rename is refused for sending the stored token again, and only when its flag is
    // false. A plain rename may keep the token and still replace the envelope and index.
    if (token == object.name_lookup_token_b64 && *sync && !body.value(extra.front()).toBool())
        return conflict(QStringLiteral("vault_name_conflict"), QStringLiteral("the name did not change"));
    // The object itself is excepted, since keeping its own token would otherwise count as a clash.
    if (token_taken(vault, object.parent_id, token, { id }))
        return conflict(QStringLiteral("vault_name_conflict"), QStringLiteral("the name is taken in that folder"));
    object.envelope = envelope;
    object.name_lookup_token_b64 = token;
    object.search_index = body.value(QStringLiteral("search_index")).toObject();
    object.updated_at = now;
    record(vault, QStringLiteral("object_renamed"), &object);
    return json_reply(200,
        { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("object_id"), id }, { QStringLiteral("name_changed"), true } });
}

// Moves up to 1000 objects to one destination, all or none, with new metadata for each. Every
// check runs over the whole list before the last loop starts writing.
DevReply DevService::VaultRoutes::move_objects(Record &vault, const Access &access, const QJsonObject &body)
{
    static const QStringList base = { QStringLiteral("object_id"), QStringLiteral("object_ids"),
        QStringLiteral("parent_object_id"), QStringLiteral("metadata_updates") };
    static const QStringList update_keys = { QStringLiteral("object_id"),
        QStringLiteral("expected_metadata_generation"), QStringLiteral("encrypted_metadata"),
        QStringLiteral("name_lookup_token_b64"), QStringLiteral("name_lookup_token_version"),
        QStringLiteral("search_index") };
    if (!keys_within(body, base + kSyncKeys))
        return invalid(QStringLiteral("unknown move keys"));
    for (const QString &key : base) {
        if (!body.contains(key))
            return invalid(QStringLiteral("a move key is missing"));
    }
    const auto sync = sync_mutation(body, {});
    const auto ids = object_ids_of(body);
    const QString destination = body.value(QStringLiteral("parent_object_id")).toString();
    if (!sync || !ids || !lower_uuid(destination) || !body.value(QStringLiteral("metadata_updates")).isArray())
        return invalid(QStringLiteral("the ids or expectations are not valid"));
    QHash<QString, QJsonObject> updates;
    for (const QJsonValue &value : body.value(QStringLiteral("metadata_updates")).toArray()) {
        const QJsonObject update = value.toObject();
        const QString id = update.value(QStringLiteral("object_id")).toString();
        // Each update must name a listed id, and no id twice. Together with the size comparison
        // after the loop this gives exactly one update per moved object, so the later lookups in
        // updates always find an entry.
        if (!value.isObject() || update.size() != update_keys.size() || !keys_within(update, update_keys)
            || !ids->contains(id) || updates.contains(id)
            || !json_integer(update.value(QStringLiteral("expected_metadata_generation")), 1, 2147483647)
            || !valid_envelope(update.value(QStringLiteral("encrypted_metadata")))
            || !valid_name_token(update.value(QStringLiteral("name_lookup_token_b64")), update.value(QStringLiteral("name_lookup_token_version")))
            || !valid_search_index(update.value(QStringLiteral("search_index"))))
            return invalid(QStringLiteral("a metadata update is not valid"));
        updates.insert(id, update);
    }
    if (updates.size() != ids->size())
        return invalid(QStringLiteral("one metadata update per moved object"));
    if (auto refusal = refuse_target(*this, vault, access, destination, true, false))
        return *refusal;
    for (const QString &id : *ids) {
        if (auto refusal = refuse_target(*this, vault, access, id, false, false))
            return *refusal;
        if (!movable(vault, access, id))
            return refuse(403, QStringLiteral("vault_scope_forbidden"), QStringLiteral("a root does not move"));
    }
    // The sync expectations describe only the first id. The others are covered by the expected
    // generation in their own updates, which the next loop checks for plain moves too.
    if (*sync && !expectations_hold(body, vault.objects.value(ids->front())))
        return precondition_failed();
    for (const QString &id : *ids) {
        const QJsonObject &update = updates[id];
        const std::int64_t stored = vault.objects.value(id).metadata_generation();
        // Two conditions must hold: the client's idea of the current generation is right, and its
        // new envelope is one above it. With 3 stored, the update must expect 3 and carry 4.
        if (update.value(QStringLiteral("expected_metadata_generation")).toInt() != stored
            || update.value(QStringLiteral("encrypted_metadata")).toObject().value(QStringLiteral("metadata_generation")).toInteger() != stored + 1)
            return conflict(QStringLiteral("vault_metadata_generation_stale"), QStringLiteral("the metadata generation is not current"));
    }
    for (const QString &id : *ids) {
        // Asks whether the destination is the moved object or lies below it. Moving A into its own
        // child B would leave the two as each other's ancestors, cut off from the root.
        if (at_or_below(vault, destination, id))
            return conflict(QStringLiteral("vault_move_cycle"), QStringLiteral("a folder cannot move into itself"));
    }
    // Moved objects are excepted from the clash scan because their stored tokens are about to be
    // replaced. If one already sits in the destination with token x and changes to y, another
    // moved object may take x. Clashes among the new tokens are caught by new_tokens instead.
    const QSet<QString> moving(ids->begin(), ids->end());
    QSet<QString> new_tokens;
    for (const QString &id : *ids) {
        const QString token = updates[id].value(QStringLiteral("name_lookup_token_b64")).toString();
        if (new_tokens.contains(token) || token_taken(vault, destination, token, moving))
            return conflict(QStringLiteral("vault_name_conflict"), QStringLiteral("a name is taken in the destination"));
        new_tokens.insert(token);
    }
    // Each listed object becomes a direct child of the destination. If a folder and its child are
    // both listed, the child ends up beside the folder rather than inside it; unlisted children
    // keep their parent and travel with it.
    for (const QString &id : *ids) {
        const QJsonObject &update = updates[id];
        Object &object = vault.objects[id];
        object.parent_id = destination;
        object.envelope = update.value(QStringLiteral("encrypted_metadata")).toObject();
        object.name_lookup_token_b64 = update.value(QStringLiteral("name_lookup_token_b64")).toString();
        object.search_index = update.value(QStringLiteral("search_index")).toObject();
        object.updated_at = now;
        record(vault, QStringLiteral("object_moved"), &object);
    }
    return json_reply(200,
        { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("object_id"), ids->front() },
            { QStringLiteral("moved"), true },
            { QStringLiteral("destination_path"), id_path(vault, destination, vault.root_object_id) } });
}

// Either trashes the objects with a grace period or removes them at once, as delete_now says. Both
// reach the whole subtree of each listed id, and a sync delete must describe that subtree exactly.
DevReply DevService::VaultRoutes::delete_objects(Record &vault, const Access &access)
{
    static const QStringList base = { QStringLiteral("object_id"), QStringLiteral("object_ids"), QStringLiteral("delete_now") };
    static const QStringList precondition_keys = { QStringLiteral("object_id"), QStringLiteral("expected_parent_object_id"),
        QStringLiteral("expected_object_version"), QStringLiteral("expected_metadata_generation"),
        QStringLiteral("expected_pending_delete") };
    const QStringList extra = { QStringLiteral("expected_subtree") };
    if (auto refusal = refuse_object_write(vault, access))
        return *refusal;
    const auto parsed = json_object_body(request);
    if (!parsed)
        return invalid(QStringLiteral("the body is not a JSON object"));
    const QJsonObject &body = *parsed;
    if (!keys_within(body, base + kSyncKeys + extra) || !body.value(QStringLiteral("delete_now")).isBool())
        return invalid(QStringLiteral("unknown delete keys"));
    const auto sync = sync_mutation(body, extra);
    const auto ids = object_ids_of(body);
    if (!sync || !ids || (*sync && !body.value(extra.front()).isArray()))
        return invalid(QStringLiteral("the ids or expectations are not valid"));
    // Answered as an invalid request before any lookup, so the vault root never gets as far as the
    // 403 that movable would cause below.
    if (ids->contains(vault.root_object_id))
        return invalid(QStringLiteral("the root is deleted with its vault"));
    if (vault.pending_delete())
        return conflict(QStringLiteral("vault_pending_delete"), QStringLiteral("the vault is being deleted"));
    const bool now_delete = body.value(QStringLiteral("delete_now")).toBool();
    QHash<QString, QJsonObject> expected;
    // Entries are only checked for form here and compared with the stored objects later, once the
    // affected set is known. A malformed entry is thus a bad request, while a well-formed but
    // outdated one is a failed precondition.
    if (*sync) {
        for (const QJsonValue &value : body.value(extra.front()).toArray()) {
            const QJsonObject item = value.toObject();
            const QString id = item.value(QStringLiteral("object_id")).toString();
            if (!value.isObject() || item.size() != precondition_keys.size() || !keys_within(item, precondition_keys)
                || !lower_uuid(id) || expected.contains(id)
                || !lower_uuid(item.value(QStringLiteral("expected_parent_object_id")).toString())
                || !json_integer(item.value(QStringLiteral("expected_object_version")), 1, 2147483647)
                || !json_integer(item.value(QStringLiteral("expected_metadata_generation")), 1, 2147483647)
                || !item.value(QStringLiteral("expected_pending_delete")).isBool())
                return invalid(QStringLiteral("an expected subtree entry is not valid"));
            expected.insert(id, item);
        }
        if (expected.isEmpty())
            return invalid(QStringLiteral("a sync delete names its subtree"));
    }
    for (const QString &id : *ids) {
        // Trashing refuses an object already in the trash, whereas an immediate delete accepts it.
        // This applies to the listed ids; objects below them may be pending in either case.
        if (auto refusal = refuse_target(*this, vault, access, id, false, now_delete))
            return *refusal;
        if (!movable(vault, access, id))
            return refuse(403, QStringLiteral("vault_scope_forbidden"), QStringLiteral("a shared folder's root stays"));
    }
    // Listed ids can overlap. For folder A and its child B, the subtree of A already brings in B,
    // and the second pass skips it. Without this, B would be taken from the map twice, and the
    // second take would yield a blank object and a blank tombstone.
    QStringList affected;
    QSet<QString> seen;
    for (const QString &id : *ids) {
        for (const QString &below : subtree(vault, id)) {
            if (!seen.contains(below)) {
                seen.insert(below);
                affected.append(below);
            }
        }
    }
    if (*sync) {
        // Equal sizes together with a match for every affected id mean that the two sets are the
        // same. If the client lists 2 objects and a third has since been added below the folder, 2
        // against 3 refuses the delete, so nothing vanishes that the client didn't know of.
        if (!expectations_hold(body, vault.objects.value(ids->front())) || expected.size() != affected.size())
            return precondition_failed();
        for (const QString &id : affected) {
            const Object &object = vault.objects[id];
            const auto item = expected.constFind(id);
            if (item == expected.constEnd()
                || item->value(QStringLiteral("expected_parent_object_id")).toString() != object.parent_id
                || item->value(QStringLiteral("expected_object_version")).toInt() != object.version
                || item->value(QStringLiteral("expected_metadata_generation")).toInt() != object.metadata_generation()
                || item->value(QStringLiteral("expected_pending_delete")).toBool() != object.pending_delete())
                return precondition_failed();
        }
    }
    QJsonObject reply;
    if (now_delete) {
        // The events must be recorded before the objects are taken out. Indexing the map
        // afterwards would insert blank objects under the deleted ids. Only the listed ids are
        // recorded, not what lies below them.
        for (const QString &id : *ids)
            record(vault, QStringLiteral("object_deleted"), &vault.objects[id]);
        for (const QString &id : affected) {
            // Takes the object out by value, so its fields remain usable for dropping the bodies,
            // forgetting the uploads and building the tombstone after its map entry is gone.
            const Object object = vault.objects.take(id);
            drop_bodies(object);
            forget_finished_uploads(vault.id, object.id);
            add_tombstone(vault, { object.id, object.parent_id, object.folder, now });
        }
        reply = deletion_json(0, now);
    } else {
        const std::int64_t until = now + Vault::kDeleteGraceSeconds;
        for (const QString &id : affected) {
            Object &object = vault.objects[id];
            // Something below that was trashed earlier keeps its own times. If a file was trashed
            // at 1000 and its folder at 5000, the file still expires at 1000 plus the grace
            // period. The reply's deadline is therefore that of the newly trashed objects.
            if (!object.pending_delete()) {
                object.deleting_at = now;
                object.fully_deleted_at = until;
            }
        }
        for (const QString &id : *ids)
            record(vault, QStringLiteral("object_trashed"), &vault.objects[id]);
        reply = deletion_json(now, until);
    }
    reply.insert(QStringLiteral("vault_id"), vault.id);
    reply.insert(QStringLiteral("object_id"), ids->front());
    reply.insert(QStringLiteral("deleted"), true);
    reply.insert(QStringLiteral("delete_now"), now_delete);
    return json_reply(200, reply);
}

// Brings listed objects back from the trash, again all or none: the first loop checks every id and
// the second clears the marks.
DevReply DevService::VaultRoutes::restore_objects(Record &vault, const Access &access)
{
    if (auto refusal = refuse_object_write(vault, access))
        return *refusal;
    const auto body = json_object_body(request);
    // Two keys, one of them object_id, leave room for one more. object_ids_of then demands an
    // object_ids array, so that must be the second.
    if (!body || body->size() != 2 || !body->contains(QStringLiteral("object_id")))
        return invalid(QStringLiteral("a restore takes exactly object_id and object_ids"));
    const auto ids = object_ids_of(*body);
    if (!ids)
        return invalid(QStringLiteral("the ids are not valid"));
    if (vault.pending_delete())
        return conflict(QStringLiteral("vault_pending_delete"), QStringLiteral("the vault is being deleted"));
    const QSet<QString> restoring(ids->begin(), ids->end());
    QHash<QString, QSet<QString>> tokens_by_parent;
    for (const QString &id : *ids) {
        if (auto refusal = refuse_target(*this, vault, access, id, false, true))
            return *refusal;
        const Object &object = vault.objects[id];
        if (!object.pending_delete())
            return conflict(QStringLiteral("vault_object_not_pending_delete"), QStringLiteral("the object is not in the trash"));
        // A trashed parent is accepted if it is restored in the same request. The set is built
        // beforehand, so a child may be listed before its folder.
        if (!live(vault, object.parent_id) && !restoring.contains(object.parent_id))
            return conflict(QStringLiteral("vault_parent_pending_delete"), QStringLiteral("restore its folder first"));
        // Tokens are grouped by parent because a name only has to be unique within its folder. Two
        // trashed objects can share a token there, for instance when a replacement was trashed as
        // well; restoring both at once clashes here, though neither clashes with a live object.
        QSet<QString> &taken = tokens_by_parent[object.parent_id];
        if (taken.contains(object.name_lookup_token_b64)
            || token_taken(vault, object.parent_id, object.name_lookup_token_b64, restoring))
            return conflict(QStringLiteral("vault_name_conflict"), QStringLiteral("the name is taken in its folder"));
        taken.insert(object.name_lookup_token_b64);
    }
    for (const QString &id : *ids) {
        // Trashing marks a whole subtree, so restoring has to clear one too. Resetting only the
        // listed object would leave a live folder whose contents still carried a deletion time.
        // Both fields go back to 0 together.
        for (const QString &below : subtree(vault, id)) {
            Object &object = vault.objects[below];
            object.deleting_at = 0;
            object.fully_deleted_at = 0;
        }
        record(vault, QStringLiteral("object_restored"), &vault.objects[id]);
    }
    return json_reply(200,
        { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("object_id"), ids->front() },
            { QStringLiteral("restored"), true } });
}

} // namespace vorlen::devservice
