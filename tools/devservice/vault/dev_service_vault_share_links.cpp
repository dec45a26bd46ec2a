// The vault API's share links: the service stores what the client wrapped and sealed.
#include "devservice/vault/dev_service_vault.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/vault/dev_vault_checks.h"
#include "devservice/vault/dev_vault_routes.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QSet>

namespace vorlen::devservice {

using namespace vault;

namespace {

// The service's own copy of the domain label that a public locator is hashed under.
const QByteArray kShareLocatorLabel = QByteArrayLiteral("vorlenfile.vault.share-loc.v2");
// The length is pinned because the hash of a public locator depends on these exact bytes. sizeof
// counts the closing zero byte, hence the minus one. A label of another length stops the build,
// but one of equal length does not.
static_assert(sizeof("vorlenfile.vault.share-loc.v2") - 1 == 29);
constexpr std::int64_t kDay = 24 * 3600;
// Sealed public metadata: a 24-byte nonce, at least one byte of text and a 16-byte tag.
constexpr qsizetype kMinSealedBytes = 24 + 1 + 16;
// Both bounds apply to the decoded bytes, not to the base64 text, so the longest sealed metadata
// is 65536 bytes and its text in the request is about a third longer.
constexpr qsizetype kMaxSealedBytes = 64 * 1024;

// Judges sealed metadata by its form and size alone, since the service cannot open it: 40 decoded
// bytes are refused, 41 pass. A value that canonical_base64 does not accept counts as not sealed.
bool sealed_metadata(const QJsonValue &value)
{
    const auto bytes = canonical_base64(value);
    return bytes && bytes->size() >= kMinSealedBytes && bytes->size() <= kMaxSealedBytes;
}

// Zero stands for "has not happened" in the epoch fields. It becomes an empty text here, so that a
// link which was not revoked does not show a date in 1970.
QJsonValue links_text_or_empty(std::int64_t epoch)
{
    return epoch > 0 ? QJsonValue(time_label(epoch)) : QJsonValue(QString());
}

} // namespace

// Builds the owner's view of a link for both the listing and the reply to a creation. The state is
// worked out from `now` at each call; nothing in the link is changed when it expires or runs out.
QJsonObject DevService::VaultRoutes::share_link_json(
    const Record &vault, const Access &access, const Vault::ShareLink &link) const
{
    const bool revoked = link.revoked_at > 0;
    // The end is exclusive: with expires_at 1000 the link still works at 999 and is expired at
    // 1000. A revoked link is not reported as expired too, so is_expired stays false for it
    // whatever the time.
    const bool expired = !revoked && now >= link.expires_at;
    // A limit of 0 means no limit. With max_downloads 5 the link is exhausted once download_count
    // reaches 5.
    const bool exhausted = link.max_downloads > 0 && link.download_count >= link.max_downloads;
    const bool active = !revoked && !expired && !exhausted;
    const Object target = vault.objects.value(link.target_object_id);
    QJsonArray chain;
    for (const QString &id : ancestors(vault, target.parent_id)) {
        // Folders above a grantee's share are left out of the chain, so that their ids and
        // envelopes do not reach someone who was given just a folder below them.
        if (!in_scope(vault, access, id))
            continue;
        const Object &parent = vault.objects[id];
        chain.append(QJsonObject { { QStringLiteral("object_id"), parent.id },
            { QStringLiteral("parent_object_id"), parent.parent_id },
            { QStringLiteral("encrypted_metadata"), parent.envelope } });
    }
    // The first match decides, so a link that is both expired and exhausted reads "expired", while
    // is_active is false in either case.
    const QString status = revoked ? QStringLiteral("revoked")
        : expired                  ? QStringLiteral("expired")
        : exhausted                ? QStringLiteral("exhausted")
                                   : QStringLiteral("active");
    // target_name and target_path are empty because the service holds names only inside sealed
    // envelopes. The guest key wrap and the wraps of the items are stored with the link but not
    // returned here; of the items the reply gives the count.
    return { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("id"), link.id },
        { QStringLiteral("target_object_id"), link.target_object_id }, { QStringLiteral("target_name"), QString() },
        { QStringLiteral("target_type"), target.folder ? QStringLiteral("folder") : QStringLiteral("file") },
        { QStringLiteral("target_path"), QString() }, { QStringLiteral("status"), status },
        { QStringLiteral("created_at"), time_label(link.created_at) }, { QStringLiteral("expires_at"), time_label(link.expires_at) },
        { QStringLiteral("created_at_epoch"), static_cast<qint64>(link.created_at) },
        { QStringLiteral("expires_at_epoch"), static_cast<qint64>(link.expires_at) },
        { QStringLiteral("revoked_at_epoch"), static_cast<qint64>(link.revoked_at) },
        { QStringLiteral("revoked_at"), links_text_or_empty(link.revoked_at) },
        { QStringLiteral("object_count"), static_cast<int>(link.items.size()) },
        { QStringLiteral("download_count"), link.download_count }, { QStringLiteral("max_downloads"), link.max_downloads },
        { QStringLiteral("is_active"), active }, { QStringLiteral("is_revoked"), revoked },
        { QStringLiteral("is_expired"), expired }, { QStringLiteral("can_revoke"), !revoked },
        { QStringLiteral("share_protocol_version"), 2 },
        { QStringLiteral("public_locator_hash_b64"), QString::fromLatin1(link.public_locator_hash.toBase64()) },
        { QStringLiteral("management_locator_wrapped_b64"), link.management_locator_wrapped_b64 },
        { QStringLiteral("management_secret_wrapped_b64"), link.management_secret_wrapped_b64 },
        { QStringLiteral("public_base_url"), service.base_url_locked(region).toString(QUrl::StripTrailingSlash) },
        { QStringLiteral("public_metadata_wrapped_b64"), link.public_metadata_wrapped_b64 },
        { QStringLiteral("target_parent_object_id"), target.parent_id },
        { QStringLiteral("target_encrypted_metadata"), target.envelope }, { QStringLiteral("target_parent_chain"), chain } };
}

// Lists the links whose target passes the live and scope checks. Revoked, expired and exhausted
// links stay in the list, with their status telling them apart; skipped ones remain stored in the
// vault.
DevReply DevService::VaultRoutes::list_share_links(Record &vault, const Access &access)
{
    if (auto refusal = refuse_generation(vault, false))
        return *refusal;
    QJsonArray items;
    for (const Vault::ShareLink &link : std::as_const(vault.share_links)) {
        if (live(vault, link.target_object_id) && in_scope(vault, access, link.target_object_id))
            items.append(share_link_json(vault, access, link));
    }
    return json_reply(200, { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("items"), items } });
}

// Checks run from the shape of the body through the target and the items to the locator. The link
// is appended and the sequence number taken after the last refusal, so a refused request leaves
// the vault as it was.
DevReply DevService::VaultRoutes::create_share_link(Record &vault, const Access &access)
{
    if (auto refusal = refuse_generation(vault, true))
        return *refusal;
    const auto body = json_object_body(request);
    static const QStringList keys = { QStringLiteral("target_object_id"), QStringLiteral("share_protocol_version"),
        QStringLiteral("public_locator_b64"), QStringLiteral("management_locator_wrapped_b64"),
        QStringLiteral("management_secret_wrapped_b64"), QStringLiteral("guest_key_wrapped_b64"),
        QStringLiteral("public_metadata_wrapped_b64"), QStringLiteral("expires_in_days"), QStringLiteral("max_downloads"),
        QStringLiteral("items") };
    // Equal counts together with keys_within mean that each of the ten keys is present, because a
    // JSON object holds a key once. The lookups below therefore need no test for a missing key.
    if (!body || body->size() != keys.size() || !keys_within(*body, keys))
        return invalid(QStringLiteral("a share link takes exactly its ten keys"));
    const auto value = [&body](const char *key) { return body->value(QLatin1String(key)); };
    const auto locator = canonical_base64(value("public_locator_b64"));
    // Zero days is accepted and stands for the default lifetime, which is put in where expires_at
    // is set.
    const auto days = json_integer(value("expires_in_days"), 0, 365);
    const auto max_downloads = json_integer(value("max_downloads"), 0, 10000);
    const QString target_id = value("target_object_id").toString();
    if (!lower_uuid(target_id) || !json_integer(value("share_protocol_version"), 2, 2) || !locator || locator->size() != 32
        || !base64_of_size(value("management_locator_wrapped_b64"), kWrappedKeyBytes)
        || !base64_of_size(value("management_secret_wrapped_b64"), kWrappedKeyBytes)
        || !base64_of_size(value("guest_key_wrapped_b64"), kWrappedKeyBytes)
        || !sealed_metadata(value("public_metadata_wrapped_b64")) || !days || !max_downloads
        || !value("items").isArray() || value("items").toArray().isEmpty())
        return invalid(QStringLiteral("version 2, a 32-byte locator, 72-byte wraps, a lifetime, a limit and items"));
    // A target outside the caller's scope is answered like one that does not exist. The read-only
    // refusal comes after it, so it is given only for objects the caller may see.
    if (!live(vault, target_id) || !in_scope(vault, access, target_id))
        return refuse(404, QStringLiteral("vault_object_not_found"), QStringLiteral("no such object"));
    if (!can_write_at(vault, access, target_id))
        return refuse(403, QStringLiteral("vault_read_only"), QStringLiteral("read-only access"));
    QList<Vault::ShareItem> items;
    QSet<QString> seen;
    for (const QJsonValue &entry : value("items").toArray()) {
        const QJsonObject item = entry.toObject();
        const QString id = item.value(QStringLiteral("object_id")).toString();
        // The three fields checked here and the count of three shut out further keys. An entry
        // that is not an object turns into an empty one above and fails here. `seen` refuses a
        // file named twice.
        if (!entry.isObject() || item.size() != 3 || !lower_uuid(id) || seen.contains(id)
            || !base64_of_size(item.value(QStringLiteral("fek_wrapped_for_share_b64")), kWrappedKeyBytes)
            || !sealed_metadata(item.value(QStringLiteral("public_metadata_wrapped_b64"))))
            return invalid(QStringLiteral("each item names a file once, with its 72-byte key wrap and sealed metadata"));
        const auto object = vault.objects.constFind(id);
        // The file may be the target itself or lie below it. Its newest revision must be finalised
        // and have blocks; an empty file passes, because its plan has one block too.
        if (object == vault.objects.constEnd() || object->folder || object->pending_delete() || object->revisions.isEmpty()
            || !object->revisions.back().ready || object->revisions.back().blocks.isEmpty() || !at_or_below(vault, id, target_id))
            return refuse(404, QStringLiteral("vault_object_not_found"), QStringLiteral("an item is not a ready file of the target"));
        seen.insert(id);
        items.append({ id, item.value(QStringLiteral("fek_wrapped_for_share_b64")).toString(),
            item.value(QStringLiteral("public_metadata_wrapped_b64")).toString() });
    }
    // The hash covers the label, one zero byte and the 32 decoded bytes of the locator, 62 bytes
    // together. Hashing the base64 text instead would give another value, and so would leaving out
    // the zero byte.
    const QByteArray hash = QCryptographicHash::hash(kShareLocatorLabel + QByteArray(1, '\0') + *locator, QCryptographicHash::Sha256);
    // A locator must be unique across the vaults of the service, not just in this one. Revoked and
    // expired links are compared as well, so their locators stay taken while the links are stored.
    for (const Record &other : std::as_const(v.vaults)) {
        for (const Vault::ShareLink &link : other.share_links) {
            if (link.public_locator_hash == hash)
                return refuse(409, QStringLiteral("vault_share_locator_exists"), QStringLiteral("that locator is taken"));
        }
    }
    Vault::ShareLink link;
    link.id = new_uuid();
    link.target_object_id = target_id;
    link.public_locator_b64 = value("public_locator_b64").toString();
    link.public_locator_hash = hash;
    link.management_locator_wrapped_b64 = value("management_locator_wrapped_b64").toString();
    link.management_secret_wrapped_b64 = value("management_secret_wrapped_b64").toString();
    link.guest_key_wrapped_b64 = value("guest_key_wrapped_b64").toString();
    link.public_metadata_wrapped_b64 = value("public_metadata_wrapped_b64").toString();
    link.items = items;
    link.max_downloads = static_cast<int>(*max_downloads);
    link.seq = ++v.share_link_seq;
    link.created_at = now;
    // Times are in seconds: 7 days add 604800, and 0 is replaced by 30 days, which add 2592000.
    link.expires_at = now + (*days == 0 ? 30 : *days) * kDay;
    vault.share_links.append(link);
    return json_reply(201, share_link_json(vault, access, vault.share_links.back()));
}

// Revoking sets a time on the link and keeps the link itself, so the listing goes on showing it as
// revoked and its locator cannot be used again.
DevReply DevService::VaultRoutes::revoke_share_link(Record &vault, const Access &access, const QString &link_id)
{
    if (auto refusal = refuse_generation(vault, true))
        return *refusal;
    const auto body = json_object_body(request);
    if (!body || !body->isEmpty())
        return invalid(QStringLiteral("the body is exactly {}"));
    for (Vault::ShareLink &link : vault.share_links) {
        // A link outside the caller's scope is passed over and ends in the same 404 as an unknown
        // id.
        if (link.id != link_id || !in_scope(vault, access, link.target_object_id))
            continue;
        if (!can_write_at(vault, access, link.target_object_id))
            return refuse(403, QStringLiteral("vault_read_only"), QStringLiteral("read-only access"));
        // A second revocation is refused rather than repeated, so revoked_at keeps the time of the
        // first.
        if (link.revoked_at > 0)
            return refuse(409, QStringLiteral("vault_share_link_revoked"), QStringLiteral("the link is revoked already"));
        link.revoked_at = now;
        return json_reply(200, { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("share_link_id"), link.id },
                                   { QStringLiteral("deleted"), true }, { QStringLiteral("status"), QStringLiteral("revoked") } });
    }
    return refuse(404, QStringLiteral("vault_share_link_not_found"), QStringLiteral("no such share link"));
}

} // namespace vorlen::devservice
