#include "desktop_client/vault/vault_client.h"

#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkRequest>
#include <QUrlQuery>

#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace vorlen::desktop::vault {

namespace {

constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();
constexpr qint64 kInt32Max = std::numeric_limits<int>::max();

const QString kSnapshotFailure = QStringLiteral("Could not load Vault sync snapshot.");

struct QStringHash
{
    std::size_t operator()(const QString &text) const noexcept { return qHash(text); }
};

using IdSet = std::unordered_set<QString, QStringHash>;

bool whole_in(const QJsonObject &o, const QString &key, qint64 minimum, qint64 maximum)
{
    return json_integral_number_in_range(o.value(key), minimum, maximum, nullptr);
}

// A JSON number of exactly this value; 2.0 counts as 2, a string "2" does not.
bool number_equals(const QJsonValue &value, double expected)
{
    return value.isDouble() && value.toDouble() == expected;
}

bool clean_string(const QJsonValue &value)
{
    return value.isString() && value.toString() == value.toString().trimmed();
}

// Optional envelope keys are checked only when present; a present null fails.
bool optional_whole_in(const QJsonObject &o, const QString &key, qint64 minimum, qint64 maximum)
{
    return !o.contains(key) || whole_in(o, key, minimum, maximum);
}

bool valid_snapshot_envelope(const QJsonObject &e, const QJsonObject &item)
{
    if (!json_required_trimmed_string(e, QStringLiteral("ciphertext_b64"), false)
        || !json_required_trimmed_string(e, QStringLiteral("nonce_b64"), false))
        return false;
    qint64 generation = 0;
    qint64 schema = 0;
    if (!whole_in(e, QStringLiteral("metadata_key_version"), 1, kInt32Max)
        || !json_integral_number_in_range(e.value(QStringLiteral("metadata_generation")), 1,
                                          kInt32Max, &generation)
        || !json_integral_number_in_range(e.value(QStringLiteral("metadata_schema_version")), 1,
                                          kInt32Max, &schema)
        || !whole_in(e, QStringLiteral("metadata_aead_alg"), 1, 2))
        return false;
    qint64 item_generation = 0;
    qint64 item_schema = 0;
    (void)json_integral_number_in_range(item.value(QStringLiteral("metadata_generation")), 1,
                                        kInt32Max, &item_generation);
    (void)json_integral_number_in_range(item.value(QStringLiteral("metadata_schema_version")), 1,
                                        kInt32Max, &item_schema);
    if (generation != item_generation || schema != item_schema)
        return false;
    if (e.contains(QStringLiteral("metadata_wrapped_key_b64"))
        && !json_required_trimmed_string(e, QStringLiteral("metadata_wrapped_key_b64"), true))
        return false;
    return optional_whole_in(e, QStringLiteral("metadata_key_source"), 1, kInt32Max)
        && optional_whole_in(e, QStringLiteral("metadata_wrap_algorithm"), 0, kInt32Max)
        && optional_whole_in(e, QStringLiteral("metadata_recipient_key_version"), 0, kInt32Max);
}

void snapshot_read_envelope(const QJsonObject &o, VaultEncryptedMetadata *metadata, bool *present)
{
    const QJsonObject envelope = o.value(QStringLiteral("encrypted_metadata")).toObject();
    if (envelope.isEmpty())
        return;
    *present = true;
    *metadata = encrypted_metadata_from_json(envelope);
}

// The tombstone's own id: `object_id` when present, else `id`, and only a clean string counts.
QString tombstone_rule_id(const QJsonObject &o)
{
    const QJsonValue value = o.contains(QStringLiteral("object_id"))
        ? o.value(QStringLiteral("object_id"))
        : o.value(QStringLiteral("id"));
    return clean_string(value) ? value.toString() : QString();
}

VaultSyncTombstone sync_tombstone_from_json(const QJsonObject &o)
{
    VaultSyncTombstone t;
    t.object_id = json_string_or(o, QStringLiteral("object_id"),
                                 json_plain_string(o, QStringLiteral("id")));
    t.parent_object_id = json_plain_string(o, QStringLiteral("parent_object_id"));
    t.object_kind = json_string_or(o, QStringLiteral("object_kind"),
                                   json_plain_string(o, QStringLiteral("type")));
    t.deleted_at_epoch = json_int64_or(o, QStringLiteral("deleted_at_epoch"), 0);
    snapshot_read_envelope(o, &t.encrypted_metadata, &t.has_encrypted_metadata);
    return t;
}

} // namespace

bool valid_sync_snapshot_item_json(const QJsonObject &o, bool is_root)
{
    if (!json_required_trimmed_string(o, QStringLiteral("object_id"), false)
        || !json_required_trimmed_string(o, QStringLiteral("parent_object_id"), is_root)
        || !json_required_trimmed_string(o, QStringLiteral("object_kind"), false))
        return false;
    const QString kind = o.value(QStringLiteral("object_kind")).toString();
    const bool folder = kind == QLatin1String("folder");
    if (!folder && kind != QLatin1String("file"))
        return false;
    if (!whole_in(o, QStringLiteral("plain_byte_size"), 0, kInt64Max)
        || !whole_in(o, QStringLiteral("object_version"), 1, kInt32Max)
        || !whole_in(o, QStringLiteral("metadata_generation"), 1, kInt32Max)
        || !whole_in(o, QStringLiteral("metadata_schema_version"), 1, kInt32Max))
        return false;
    const QJsonValue current = o.value(QStringLiteral("is_current_version"));
    const QJsonValue pending = o.value(QStringLiteral("is_pending_delete"));
    qint64 deleting_at = 0;
    if (!current.isBool() || !pending.isBool()
        || !json_integral_number_in_range(o.value(QStringLiteral("deleting_at_epoch")), 0,
                                          kInt64Max, &deleting_at)
        || !o.value(QStringLiteral("encrypted_metadata")).isObject())
        return false;
    if (pending.toBool() != (deleting_at > 0))
        return false;
    if (folder && !current.toBool())
        return false;
    if (is_root
        && (!folder || !o.value(QStringLiteral("parent_object_id")).toString().isEmpty()
            || pending.toBool()))
        return false;
    return valid_snapshot_envelope(o.value(QStringLiteral("encrypted_metadata")).toObject(), o);
}

VaultSyncItem sync_item_from_json(const QJsonObject &o)
{
    VaultSyncItem item;
    item.object_id = json_string_or(o, QStringLiteral("object_id"),
                                    json_plain_string(o, QStringLiteral("id")));
    item.parent_object_id = json_plain_string(o, QStringLiteral("parent_object_id"));
    item.object_kind = json_string_or(o, QStringLiteral("object_kind"),
                                      json_plain_string(o, QStringLiteral("type")));
    item.plain_byte_size = json_int64_or(o, QStringLiteral("plain_byte_size"), 0);
    item.object_version = json_int_or(o, QStringLiteral("object_version"),
                                      json_int_or(o, QStringLiteral("version"), 1));
    item.metadata_generation = json_int_or(o, QStringLiteral("metadata_generation"), 1);
    item.metadata_schema_version = json_int_or(o, QStringLiteral("metadata_schema_version"), 1);
    item.is_current_version = json_bool_or(o, QStringLiteral("is_current_version"), true);
    const QJsonValue deleting_at = o.value(QStringLiteral("deleting_at_epoch"));
    item.deleting_at_epoch = deleting_at.isDouble() ? json_generic_int64(deleting_at) : 0;
    item.is_pending_delete = item.deleting_at_epoch > 0
        || json_bool_or(o, QStringLiteral("is_pending_delete"), false);
    snapshot_read_envelope(o, &item.encrypted_metadata, &item.has_encrypted_metadata);
    return item;
}

bool fill_sync_snapshot_from_json(VaultSyncSnapshotResult &result, const QJsonObject &o,
                                  const QString &vault_id, const QString &scope_object_id)
{
    // Everything is read into a copy first, so a failure leaves every field at its default.
    VaultSyncSnapshotResult s;
    for (const QString &key : {QStringLiteral("vault_id"), QStringLiteral("root_object_id"),
                               QStringLiteral("scope_object_id")}) {
        if (!json_required_trimmed_string(o, key, false))
            return false;
    }
    s.vault_id = o.value(QStringLiteral("vault_id")).toString();
    s.root_object_id = o.value(QStringLiteral("root_object_id")).toString();
    s.scope_object_id = o.value(QStringLiteral("scope_object_id")).toString();
    if (s.vault_id != vault_id.trimmed())
        return false;
    const QString scope = scope_object_id.trimmed();
    if (!scope.isEmpty() && (s.root_object_id != scope || s.scope_object_id != scope))
        return false;
    const QJsonValue read_only = o.value(QStringLiteral("read_only"));
    if (!read_only.isBool())
        return false;
    s.read_only = read_only.toBool();
    qint64 snapshot_at = 0;
    if (!json_integral_number_in_range(o.value(QStringLiteral("snapshot_at")), 1, kInt64Max,
                                       &snapshot_at))
        return false;
    s.snapshot_at = snapshot_at;
    if (!number_equals(o.value(QStringLiteral("snapshot_protocol_version")), 2.0))
        return false;
    s.snapshot_protocol_version = 2;
    if (o.value(QStringLiteral("snapshot_complete")) != QJsonValue(true))
        return false;
    s.snapshot_complete = true;
    const QJsonValue snapshot_id = o.value(QStringLiteral("snapshot_id"));
    if (!snapshot_id.isString() || snapshot_id.toString().trimmed().isEmpty())
        return false;
    s.snapshot_id = snapshot_id.toString().trimmed();
    qint64 tombstone_version = 0;
    if (!json_integral_number_in_range(o.value(QStringLiteral("tombstone_protocol_version")), 1,
                                       kInt32Max, &tombstone_version))
        return false;
    s.tombstone_protocol_version = static_cast<int>(tombstone_version);
    if (!number_equals(o.value(QStringLiteral("sync_mutation_protocol_version")), 2.0))
        return false;
    s.sync_mutation_protocol_version = 2;
    const QJsonValue generation = o.value(QStringLiteral("authorization_generation"));
    if (!generation.isString() || !valid_vault_authorization_generation(generation.toString()))
        return false;
    s.authorization_generation = generation.toString();
    const QJsonValue root = o.value(QStringLiteral("root"));
    if (!root.isObject() || !valid_sync_snapshot_item_json(root.toObject(), true))
        return false;
    s.root = sync_item_from_json(root.toObject());
    if (s.root.object_id != s.root_object_id)
        return false;
    const QJsonValue items = o.value(QStringLiteral("items"));
    const QJsonValue tombstones = o.value(QStringLiteral("tombstones"));
    if (!items.isArray() || !tombstones.isArray())
        return false;

    const QJsonArray item_array = items.toArray();
    IdSet taken;
    taken.reserve(static_cast<std::size_t>(item_array.size()) + 1);
    taken.insert(s.root.object_id);
    s.items.reserve(static_cast<std::size_t>(item_array.size()));
    for (const QJsonValue &value : item_array) {
        if (!value.isObject() || !valid_sync_snapshot_item_json(value.toObject(), false))
            return false;
        VaultSyncItem item = sync_item_from_json(value.toObject());
        if (!taken.insert(item.object_id).second)
            return false;
        s.items.push_back(std::move(item));
    }
    qint64 item_count = 0;
    if (!json_integral_number_in_range(o.value(QStringLiteral("item_count")), 0, kInt64Max,
                                       &item_count)
        || item_count != item_array.size())
        return false;

    // Every item hangs from the root through folders only, and no chain of parents loops.
    std::unordered_map<QString, const VaultSyncItem *, QStringHash> by_id;
    by_id.reserve(s.items.size() + 1);
    by_id.emplace(s.root.object_id, &s.root);
    for (const VaultSyncItem &item : s.items)
        by_id.emplace(item.object_id, &item);
    for (const VaultSyncItem &item : s.items) {
        const auto parent = by_id.find(item.parent_object_id);
        if (parent == by_id.end()
            || parent->second->object_kind.trimmed().compare(QLatin1String("folder"),
                                                             Qt::CaseInsensitive)
                != 0)
            return false;
        IdSet visited;
        QString current = item.parent_object_id;
        while (current != s.root.object_id) {
            if (!visited.insert(current).second)
                return false;
            const auto found = by_id.find(current);
            if (found == by_id.end())
                return false;
            current = found->second->parent_object_id;
            if (current.isEmpty())
                return false;
        }
    }

    const QJsonArray tombstone_array = tombstones.toArray();
    IdSet deleted;
    deleted.reserve(static_cast<std::size_t>(tombstone_array.size()));
    s.tombstones.reserve(static_cast<std::size_t>(tombstone_array.size()));
    for (const QJsonValue &value : tombstone_array) {
        if (!value.isObject())
            return false;
        const QJsonObject t = value.toObject();
        VaultSyncTombstone tombstone = sync_tombstone_from_json(t);
        const QString id = tombstone_rule_id(t);
        if (id.isEmpty() || id != tombstone.object_id)
            return false;
        if (t.contains(QStringLiteral("parent_object_id"))
            && !clean_string(t.value(QStringLiteral("parent_object_id"))))
            return false;
        const QString kind = tombstone.object_kind.trimmed().toLower();
        if (kind != QLatin1String("folder") && kind != QLatin1String("file"))
            return false;
        qint64 deleted_at = 0;
        if (!json_integral_number_in_range(t.value(QStringLiteral("deleted_at_epoch")), 1,
                                           s.snapshot_at, &deleted_at)
            || deleted_at != tombstone.deleted_at_epoch)
            return false;
        if (taken.contains(id) || !deleted.insert(id).second)
            return false;
        s.tombstones.push_back(std::move(tombstone));
    }
    qint64 tombstone_count = 0;
    if (!json_integral_number_in_range(o.value(QStringLiteral("tombstone_count")), 0, kInt64Max,
                                       &tombstone_count)
        || tombstone_count != tombstone_array.size())
        return false;

    static_cast<VaultResultHeader &>(s) = static_cast<const VaultResultHeader &>(result);
    result = std::move(s);
    return true;
}

VaultSyncSnapshotResult VaultClient::sync_snapshot(const QString &vault_id,
                                                   const QString &scope_object_id,
                                                   std::shared_ptr<std::atomic_bool> cancel)
{
    VaultSyncSnapshotResult result;
    QUrl url = request_url(
        QStringLiteral("/api/v1/vaults/%1/sync-snapshot").arg(vault_path_segment(vault_id)));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("snapshot_protocol_version"), QStringLiteral("2"));
    query.addQueryItem(QStringLiteral("tombstone_protocol_version"), QStringLiteral("1"));
    query.addQueryItem(QStringLiteral("sync_mutation_protocol_version"), QStringLiteral("2"));
    const QString scope = scope_object_id.trimmed();
    if (!scope.isEmpty())
        query.addQueryItem(QStringLiteral("scope_object_id"),
                           QString::fromLatin1(QUrl::toPercentEncoding(scope)));
    url.setQuery(query);

    VaultDirectOptions options;
    options.no_cache = true;
    options.cancel = std::move(cancel);
    options.body_limit = kVaultSyncSnapshotBodyLimit;
    VaultReplyParts reply
        = direct_request(QStringLiteral("sync_snapshot"), "GET", url, nullptr, options);
    QJsonObject object;
    if (!compose_direct_reply(result, reply, VaultReplyShape::object, kSnapshotFailure, &object,
                              nullptr))
        return result;
    // The reply may be up to 128 MiB: once parsed, its text is not kept beside the items.
    reply.body = QByteArray();
    if (!fill_sync_snapshot_from_json(result, object, vault_id, scope_object_id)) {
        result.ok = false;
        result.error = kSnapshotFailure;
    }
    return result;
}

} // namespace vorlen::desktop::vault
