// The vault API's routing, its shared checks and the vault-level routes.
#include "devservice/vault/dev_service_vault.h"
#include "devservice/account/dev_service_accounts.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/core/dev_service_state.h"
#include "devservice/vault/dev_vault_checks.h"
#include "devservice/vault/dev_vault_routes.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMultiHash>

#include <algorithm>
#include <atomic>
#include <limits>

namespace vorlen::devservice {

using namespace vault;

namespace {

// Answers the vault API. dispatch_vault makes a VaultRoutes for one request, route() checks
// method, session and client release, purges what has expired, works out the caller's access and
// then hands over to one handler. The handlers share a pattern: refuse on rights, generation, body
// and state first, and write afterwards, so a refused request leaves the vault as it was. The
// vaults, uploads, teams and key material live in the shared Vault state, reached as v, and
// outlast the request. Each vault's ObjectTable keeps lookup indexes that are brought up to date
// when next read.
const QString kGenerationHeader = QStringLiteral("X-VorlenFile-Vault-Authorization-Generation");

// Zero and negative times stand for "not set" and go out as an empty string rather than null or a
// 1970 date.
QJsonValue text_or_empty(std::int64_t epoch)
{
    return epoch > 0 ? QJsonValue(time_label(epoch)) : QJsonValue(QString());
}

} // namespace

// Returns nullopt when the path does not belong to the vault API, which leaves the request to the
// caller. An empty guid means there is no valid session; route() answers that with 401.
std::optional<DevReply> DevService::dispatch_vault(
    const QString &region, const DevRequest &request, const QString &guid)
{
    const QString &path = request.path;
    // The clock is read once here, so expiry checks and the times written by one request agree
    // with each other.
    VaultRoutes routes { *this, *vault_, request, region, guid, product_clock() };
    // Branding, intake and intake verification paths branch off before route(), whose session and
    // client release checks would turn an anonymous visitor away.
    if (path.startsWith(QLatin1String("/api/v1/vault-branding/")) || path.startsWith(QLatin1String("/api/v1/vault-intake/"))
        || path.startsWith(QLatin1String("/vault-intake-verify/")))
        return routes.route_public();
    if (!vault_api_path(path))
        return std::nullopt;
    return routes.route();
}

DevReply DevService::VaultRoutes::refuse(int status, const QString &code, const QString &why)
{
    return error_reply(status, code, QStringLiteral("devservice: %1").arg(why));
}

DevReply DevService::VaultRoutes::invalid(const QString &why)
{
    return refuse(400, QStringLiteral("invalid_request"), why);
}

// First settles which method the path takes, then checks in a fixed order: method (405), session
// (401), client release (400), purge, access to the vault, stray query. An unknown path gives
// nullopt rather than an error, and that is decided before the session is looked at.
std::optional<DevReply> DevService::VaultRoutes::route()
{
    const QString &path = request.path;
    const QByteArray &method = request.method;
    QByteArray wanted;
    QString vault_id;
    QString rest; // the route below /api/v1/vaults/{id}
    if (path == QLatin1String("/api/v1/vault/list")) {
        wanted = "GET";
    } else if (path == QLatin1String("/api/v1/vault/unlock") || path == QLatin1String("/api/v1/vaults")) {
        wanted = "POST";
    } else if (path.startsWith(QLatin1String("/api/v1/vaults/"))) {
        // 15 is the length of "/api/v1/vaults/". For /api/v1/vaults/X/objects/restore the parts
        // are X, objects and restore, so vault_id becomes X and rest becomes "objects/restore".
        const QStringList parts = path.mid(15).split(QLatin1Char('/'));
        vault_id = parts.front();
        rest = parts.mid(1).join(QLatin1Char('/'));
        // Keyed by rest; the empty key is the vault itself. Routes that take two methods, such as
        // settings, are matched before this table, so their entry here serves to turn a third
        // method into a 405: PATCH on settings finds GET as the wanted method and fails the
        // comparison below.
        static const QHash<QString, QByteArray> methods = {
            { QString(), "DELETE" },
            { QStringLiteral("restore"), "POST" },
            { QStringLiteral("unlock"), "POST" },
            { QStringLiteral("overview"), "GET" },
            { QStringLiteral("browser"), "GET" },
            { QStringLiteral("search"), "POST" },
            { QStringLiteral("activity"), "GET" },
            { QStringLiteral("folders"), "POST" },
            { QStringLiteral("objects"), "DELETE" },
            { QStringLiteral("objects/restore"), "POST" },
            { QStringLiteral("vault-intakes"), "GET" },
            { QStringLiteral("sync-snapshot"), "GET" },
            { QStringLiteral("prepare-upload"), "POST" },
            { QStringLiteral("refresh-upload"), "POST" },
            { QStringLiteral("complete-upload"), "POST" },
            { QStringLiteral("finalize-upload"), "POST" },
            { QStringLiteral("prepare-download"), "POST" },
            { QStringLiteral("settings"), "GET" },
            { QStringLiteral("branding"), "PUT" },
            { QStringLiteral("branding/logo"), "PUT" },
        };
        // These routes carry an id as their third part, so rest differs for each request and
        // cannot be a key of the table. They are matched by their number of parts and the fixed
        // words around the id.
        if (parts.size() == 4 && parts.at(1) == QLatin1String("scopes")
            && parts.at(3) == QLatin1String("unlock"))
            wanted = "POST";
        else if (parts.size() == 4 && parts.at(1) == QLatin1String("share-links")
            && parts.at(3) == QLatin1String("revoke"))
            wanted = "POST";
        else if (parts.size() == 4 && parts.at(1) == QLatin1String("objects")
            && parts.at(3) == QLatin1String("intake-sender-note"))
            wanted = "GET";
        else if ((rest == QLatin1String("settings") || rest == QLatin1String("share-links"))
            && (method == "GET" || method == "POST"))
            wanted = method;
        else if (rest == QLatin1String("branding/logo") && (method == "PUT" || method == "DELETE"))
            wanted = method;
        else if (methods.contains(rest))
            wanted = methods.value(rest);
        else
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (method != wanted)
        return refuse(405, QStringLiteral("method_not_allowed"), QStringLiteral("wrong method"));
    if (guid.isEmpty())
        return refuse(401, QStringLiteral("session_expired"), QStringLiteral("no valid session"));
    // The header must be there exactly once; a repeated one is refused even if both values are
    // good.
    const QList<QByteArray> release = request.header_values("X-VorlenFile-Client-Release");
    if (release.size() != 1 || !release.front().startsWith("desktop/"))
        return refuse(400, QStringLiteral("client_release_required"),
            QStringLiteral("a desktop client release is required"));
    // Comes before any vault is looked up. Handlers then never meet a vault or object whose
    // deletion time has passed, and no reference to a record is held while purge erases some.
    purge();

    if (path == QLatin1String("/api/v1/vault/list")) {
        if (!request.query.isEmpty())
            return invalid(QStringLiteral("the list takes no query"));
        return list();
    }
    if (path == QLatin1String("/api/v1/vault/unlock"))
        return unlock_user();
    if (path == QLatin1String("/api/v1/vaults"))
        return create_vault();

    Record *vault = nullptr;
    Access access;
    // On success vault points into v.vaults and access.scopes points at grants inside that record.
    // Both hold only while the record stays where it is, which matters to handlers that remove it.
    if (auto refusal = refuse_vault(vault_id, &vault, &access))
        return refusal;
    // Only the search and the listings read a query.
    if (!request.query.isEmpty() && rest != QLatin1String("browser") && rest != QLatin1String("activity")
        && rest != QLatin1String("sync-snapshot"))
        return invalid(QStringLiteral("this route takes no query"));
    if (rest.isEmpty())
        return delete_vault(*vault, access);
    if (rest == QLatin1String("restore"))
        return restore_vault(*vault, access);
    if (rest == QLatin1String("unlock"))
        return unlock_vault(*vault, access);
    // section(…, 1, 1) takes the second part: "scopes/S/unlock" yields S. The share link and
    // sender note routes get their id the same way.
    if (rest.startsWith(QLatin1String("scopes/")))
        return unlock_scope(*vault, access, rest.section(QLatin1Char('/'), 1, 1));
    if (rest == QLatin1String("overview"))
        return overview(*vault, access);
    if (rest == QLatin1String("browser"))
        return browser(*vault, access);
    if (rest == QLatin1String("search"))
        return search(*vault, access);
    if (rest == QLatin1String("activity"))
        return activity(*vault, access);
    if (rest == QLatin1String("vault-intakes"))
        return intakes(*vault, access);
    if (rest == QLatin1String("folders"))
        return folders(*vault, access);
    if (rest == QLatin1String("objects"))
        return delete_objects(*vault, access);
    if (rest == QLatin1String("sync-snapshot"))
        return sync_snapshot(*vault, access);
    if (rest == QLatin1String("prepare-upload"))
        return prepare_upload(*vault, access);
    if (rest == QLatin1String("refresh-upload"))
        return refresh_upload(*vault, access);
    if (rest == QLatin1String("complete-upload"))
        return complete_upload(*vault, access);
    if (rest == QLatin1String("finalize-upload"))
        return finalize_upload(*vault, access);
    if (rest == QLatin1String("prepare-download"))
        return prepare_download(*vault, access);
    // The method check above let through GET or POST here, so whatever is not GET is POST.
    if (rest == QLatin1String("settings"))
        return method == "GET" ? settings(*vault, access) : update_settings(*vault, access);
    if (rest == QLatin1String("share-links"))
        return method == "GET" ? list_share_links(*vault, access) : create_share_link(*vault, access);
    if (rest.startsWith(QLatin1String("share-links/")))
        return revoke_share_link(*vault, access, rest.section(QLatin1Char('/'), 1, 1));
    if (rest.startsWith(QLatin1String("objects/")) && rest.endsWith(QLatin1String("/intake-sender-note")))
        return intake_sender_note(*vault, access, rest.section(QLatin1Char('/'), 1, 1));
    if (rest == QLatin1String("branding"))
        return update_branding(*vault, access);
    if (rest == QLatin1String("branding/logo"))
        return method == "PUT" ? upload_logo(*vault, access) : delete_logo(*vault, access);
    // What is left is "objects/restore". A new entry in the methods table needs its own branch
    // above this line, or its requests would end up restoring objects.
    return restore_objects(*vault, access);
}

// Deletions whose time has come on the service clock: vaults go, objects leave tombstones.
void DevService::Vault::ObjectTable::touch()
{
    // One counter serves all tables in the process, so two tables never get the same stamp, and a
    // table's stamp changes with each touch. It is atomic so that this holds across threads as
    // well.
    static std::atomic<std::uint64_t> last { 0 };
    stamp_ = ++last;
}

// Brings the indexes in line with map_: names of live objects, deletion times and the byte total.
// Changes merely note what they touched, and the work is done by the next reader, so a bulk insert
// pays for one pass. Since const readers call this, reading a table can write to its indexes; two
// readers must not run at once.
void DevService::Vault::ObjectTable::settle() const
{
    // Works from the copy of the values saved when the object was indexed, not from the object
    // itself. After a move from folder A to B the stale entry still sits under A, and after a
    // removal there is no object left to ask.
    const auto unindex = [this](const QString &id) {
        const auto it = indexed_.constFind(id);
        if (it == indexed_.constEnd())
            return;
        if (it->live)
            live_by_name_.remove({ it->parent_id, it->name_token }, id);
        if (it->due > 0)
            due_.remove(it->due, id);
        stored_bytes_ -= it->stored_bytes;
        indexed_.erase(it);
    };
    const auto index = [this](const Object &object) {
        // due is 0 for an object that is not being deleted, so a pending one is raised to at least
        // 1. Without that, a pending object with fully_deleted_at 0 would never enter due_ and
        // purge would not find it.
        Indexed entry { object.parent_id, object.name_lookup_token_b64, !object.pending_delete(), object.stored_bytes(),
            object.pending_delete() ? std::max<std::int64_t>(object.fully_deleted_at, 1) : 0 };
        if (entry.live)
            live_by_name_.insert({ entry.parent_id, entry.name_token }, object.id);
        if (entry.due > 0)
            due_.insert(entry.due, object.id);
        stored_bytes_ += entry.stored_bytes;
        indexed_.insert(object.id, entry);
    };
    // When everything may have changed, the indexes are emptied and built anew. The total has to
    // go back to 0 as well, since index() adds to it. The single touches are covered by this pass
    // and can be cleared.
    if (all_touched_) {
        indexed_.clear();
        live_by_name_.clear();
        due_.clear();
        stored_bytes_ = 0;
        for (auto it = map_.constBegin(); it != map_.constEnd(); ++it)
            index(*it);
        all_touched_ = false;
        touched_.clear();
        return;
    }
    // A touched id is first taken out and then put back if the object still exists. This one loop
    // so covers inserts (nothing to take out), changes and removals (nothing to put back).
    for (const QString &id : std::as_const(touched_)) {
        unindex(id);
        const auto it = map_.constFind(id);
        if (it != map_.constEnd())
            index(*it);
    }
    touched_.clear();
}

// Finds an object by parent and name token without walking the table. Objects pending deletion are
// not in this index, so their names count as free. The result points into the table and must not
// be kept across a change to it.
const DevService::Vault::Object *DevService::Vault::ObjectTable::live_child(
    const QString &parent_id, const QString &name_token) const
{
    settle();
    const auto it = live_by_name_.constFind({ parent_id, name_token });
    if (it == live_by_name_.constEnd())
        return nullptr;
    const auto object = map_.constFind(*it);
    return object == map_.constEnd() ? nullptr : &*object;
}

// The total is kept up by settle, so asking for it does not add up the objects each time; it
// includes objects pending deletion until they are purged.
std::int64_t DevService::Vault::ObjectTable::stored_bytes() const
{
    settle();
    return stored_bytes_;
}

// With nothing pending this is the largest 64-bit value, so a caller can compare it with the clock
// without a special case for "none".
std::int64_t DevService::Vault::ObjectTable::next_deletion_due() const
{
    settle();
    return due_.isEmpty() ? std::numeric_limits<std::int64_t>::max() : due_.firstKey();
}

// due_ is ordered by time, so the walk ends at the first deletion still ahead; one due exactly now
// is included. The ids are returned as a list of their own, which lets purge take objects out
// while going through them.
QStringList DevService::Vault::ObjectTable::deletions_due(std::int64_t now) const
{
    settle();
    QStringList ids;
    for (auto it = due_.constBegin(); it != due_.constEnd() && it.key() <= now; ++it)
        ids.append(*it);
    return ids;
}

// Clears out, as of now, vaults and objects whose grace period is over, block URLs past their
// expiry and uploads whose session lapsed. It runs at the start of vault requests instead of on a
// timer, so expired data stays in memory until the next one.
void DevService::VaultRoutes::purge()
{
    // The loop has no step of its own: erase returns the next vault, and the other branch moves on
    // by hand.
    for (auto it = v.vaults.begin(); it != v.vaults.end();) {
        if (it->pending_delete() && it->fully_deleted_at <= now) {
            // Bodies and uploads are stored outside the record and are found through it, so they
            // go before the vault is erased.
            for (const Object &object : std::as_const(it->objects))
                drop_bodies(object);
            forget_uploads_of_vault(it->id);
            it = v.vaults.erase(it);
            continue;
        }
        Record &vault = *it;
        ++it;
        // Every request purges, so the pending deletions are looked up by when they come due.
        if (now < vault.objects.next_deletion_due())
            continue;
        for (const QString &id : vault.objects.deletions_due(now)) {
            // take() removes the object from the table and hands back a copy, which still supplies
            // the ids for its bodies and uploads and the fields of the tombstone.
            const Object object = vault.objects.take(id);
            drop_bodies(object);
            forget_finished_uploads(vault.id, object.id);
            add_tombstone(vault, { object.id, object.parent_id, object.folder, object.fully_deleted_at });
        }
    }
    // Block URLs go a day after they lapse, so they do not pile up with the uploads.
    while (!v.capability_expiry.isEmpty() && v.capability_expiry.firstKey() <= now) {
        const QString token = v.capability_expiry.take(v.capability_expiry.firstKey());
        const auto capability = v.capabilities.constFind(token);
        // A token can outlive its capability in the expiry list; the entry has been taken out by
        // now, so there is nothing more to do for it.
        if (capability == v.capabilities.constEnd())
            continue;
        // The per-object index goes first because it needs capability->object_id, which is gone
        // after the erase.
        v.capabilities_by_object.remove(capability->object_id, token);
        v.capabilities.erase(capability);
    }
    // An upload still unfinished when its session lapsed is given up, bodies and all.
    QStringList lapsed;
    // The ids are collected first and dropped in a second loop, so that v.uploads does not change
    // while it is being walked. An upload whose session no longer exists counts as lapsed too.
    for (const Vault::Upload &upload : std::as_const(v.uploads)) {
        const auto session = v.upload_sessions.constFind(upload.session_token);
        if (session == v.upload_sessions.constEnd() || session->expires_at <= now)
            lapsed.append(upload.object_id);
    }
    for (const QString &id : std::as_const(lapsed))
        drop_upload(id);
}

// The account that owns the vault and pays for its storage. For a team vault this is the team's
// owner, not the member who created it, although vault.owner records the creator. An unknown team
// gives an empty string.
QString DevService::VaultRoutes::team_owner(const Record &vault) const
{
    return vault.team_id.isEmpty() ? vault.owner : v.teams.value(vault.team_id).owner;
}

// Works out the caller's rights afresh from the current records. A personal vault is open in full
// to its owner. A team vault takes both membership and a sealed key for this account, so a member
// without a grant gets no further than folder shares, and a grant left behind by a former member
// opens nothing.
DevService::VaultRoutes::Access DevService::VaultRoutes::access_of(const Record &vault) const
{
    Access access;
    if (vault.team_id.isEmpty()) {
        access.full = vault.owner == guid;
    } else {
        const auto team = v.teams.constFind(vault.team_id);
        access.full = team != v.teams.constEnd() && team->members.contains(guid)
            && vault.team_grants.contains(guid);
    }
    // Ownership requires full access, so a team's owner who holds no grant for this vault is not
    // its owner here.
    access.owner = access.full && team_owner(vault) == guid;
    // Folder grants are gathered just for callers without full access; with full access the list
    // stays empty. Grants whose folder has left the table are skipped. The list holds pointers
    // into vault.scope_grants.
    if (!access.full) {
        for (const Vault::ScopeGrant &grant : vault.scope_grants) {
            if (grant.guid == guid && vault.objects.contains(grant.scope_object_id))
                access.scopes.append(&grant);
        }
    }
    access.any = access.full || !access.scopes.isEmpty();
    // Revocation is noted only for someone who would otherwise have access. A stranger therefore
    // gets the 404 of refuse_vault and not the 403.
    access.revoked = access.any && vault.revoked.contains(guid);
    return access;
}

// Fills *vault and returns nullopt when the caller may go on. A malformed id, an unknown vault and
// a vault without access all give the same 404, so the reply does not tell whether the vault
// exists.
std::optional<DevReply> DevService::VaultRoutes::refuse_vault(
    const QString &id, Record **vault, Access *access)
{
    const auto it = v.vaults.find(id);
    if (!lower_uuid(id) || it == v.vaults.end())
        return refuse(404, QStringLiteral("vault_not_found"), QStringLiteral("no such vault"));
    *access = access_of(*it);
    if (!access->any)
        return refuse(404, QStringLiteral("vault_not_found"), QStringLiteral("no such vault"));
    if (access->revoked)
        return refuse(403, QStringLiteral("vault_authorization_revoked"),
            QStringLiteral("access to this vault was revoked"));
    *vault = &*it;
    return std::nullopt;
}

// Makes sure the client acted on the current access rights. A read may leave the header out, a
// write may not; if sent, it must appear once and match exactly. With generation 3, "3" passes,
// while "2", "03" or two headers get 409.
std::optional<DevReply> DevService::VaultRoutes::refuse_generation(const Record &vault, bool write) const
{
    const QList<QByteArray> values = request.header_values(kGenerationHeader.toLatin1());
    if (values.isEmpty() && !write)
        return std::nullopt;
    if (values.size() == 1 && values.front() == QByteArray::number(static_cast<qint64>(vault.generation)))
        return std::nullopt;
    return refuse(409, QStringLiteral("vault_authorization_generation_stale"),
        QStringLiteral("the authorization generation is not current"));
}

bool DevService::VaultRoutes::live(const Record &vault, const QString &object_id)
{
    const auto it = vault.objects.constFind(object_id);
    return it != vault.objects.constEnd() && !it->pending_delete();
}

// Climbs from the object through its parents and counts the object itself as below top. A missing
// parent ends the climb with false. The limit of 10000 steps stops it if the parents ever form a
// ring.
bool DevService::VaultRoutes::at_or_below(const Record &vault, const QString &object_id, const QString &top)
{
    QString id = object_id;
    for (int depth = 0; depth < 10000 && !id.isEmpty(); ++depth) {
        if (id == top)
            return true;
        const auto it = vault.objects.constFind(id);
        if (it == vault.objects.constEnd())
            return false;
        id = it->parent_id;
    }
    return false;
}

// The path from the top down to the object, which is the last entry: for file F in folder A under
// root R it is R, A, F. If a parent is missing the path starts below the gap, and an unknown
// object gives an empty list.
QStringList DevService::VaultRoutes::ancestors(const Record &vault, const QString &object_id)
{
    QStringList chain;
    QString id = object_id;
    while (!id.isEmpty() && chain.size() < 10000) {
        const auto it = vault.objects.constFind(id);
        if (it == vault.objects.constEnd())
            break;
        chain.prepend(id);
        id = it->parent_id;
    }
    return chain;
}

QStringList DevService::VaultRoutes::subtree(const Record &vault, const QString &object_id)
{
    // One pass to index children, so a large bulk-inserted fixture stays linear.
    QMultiHash<QString, QString> children;
    for (const Object &object : vault.objects)
        children.insert(object.parent_id, object.id);
    // The starting id goes in without a lookup, so it heads the result even if the vault has no
    // such object. Objects pending deletion are included.
    QStringList out { object_id };
    // The list doubles as the queue: children are appended behind the parents still to be visited,
    // and the loop ends when it catches up. It goes by index because appending can move the
    // elements. Parents thus come before their children.
    for (qsizetype i = 0; i < out.size(); ++i)
        out.append(children.values(out.at(i)));
    return out;
}

// The read check for one object. An id that is not in this vault is refused even with full access,
// so callers can use it on ids straight from a request.
bool DevService::VaultRoutes::in_scope(const Record &vault, const Access &access, const QString &object_id) const
{
    if (!vault.objects.contains(object_id))
        return false;
    if (access.full)
        return true;
    for (const Vault::ScopeGrant *grant : access.scopes) {
        if (at_or_below(vault, object_id, grant->scope_object_id))
            return true;
    }
    return false;
}

// The first gate for changes to objects: some writable access must exist, and the generation
// header is compulsory. It does not say where the caller may write; can_write_at answers that for
// a given object.
std::optional<DevReply> DevService::VaultRoutes::refuse_object_write(
    const Record &vault, const Access &access) const
{
    const bool writable = access.full
        || std::any_of(access.scopes.begin(), access.scopes.end(), [](const auto *grant) { return grant->can_write; });
    if (!writable)
        return refuse(403, QStringLiteral("vault_read_only"), QStringLiteral("read-only access"));
    return refuse_generation(vault, true);
}

// Grants can overlap, so a read-only one does not settle the matter: the search goes on until a
// writable grant covers the object or none is left.
bool DevService::VaultRoutes::can_write_at(
    const Record &vault, const Access &access, const QString &object_id) const
{
    if (access.full)
        return vault.objects.contains(object_id);
    for (const Vault::ScopeGrant *grant : access.scopes) {
        if (grant->can_write && at_or_below(vault, object_id, grant->scope_object_id))
            return true;
    }
    return false;
}

// Sums over the vaults that the account owns, team vaults included, which is what the quota is
// measured against. A vault waiting for its deletion still counts until purge removes it.
std::int64_t DevService::VaultRoutes::stored_bytes_of(const QString &account) const
{
    std::int64_t total = 0;
    for (const Record &vault : v.vaults) {
        if (team_owner(vault) == account)
            total += vault.objects.stored_bytes();
    }
    return total;
}

// An empty string stands for an account that no longer exists, so old events and grants can still
// be listed.
QString DevService::VaultRoutes::email_of(const QString &account) const
{
    const auto it = service.accounts_->accounts.constFind(account);
    return it == service.accounts_->accounts.constEnd() ? QString() : it->data.email;
}

// Appends one event to the vault's activity. A null target means the vault itself. The envelope is
// copied into the event, so a later rename does not change what the event shows. Sequence numbers
// come from one counter for all vaults, so they rise within a vault but can have gaps.
void DevService::VaultRoutes::record(Record &vault, const QString &type, const Object *target,
    std::int64_t bytes_before, std::int64_t bytes_after)
{
    Vault::ActivityEvent event;
    event.id = new_uuid();
    event.seq = ++v.activity_seq;
    event.event_at = now;
    event.event_type = type;
    event.actor = guid;
    event.bytes_before = bytes_before;
    event.bytes_after = bytes_after;
    if (target) {
        event.target_object_id = target->id;
        event.target_parent_object_id = target->parent_id;
        // An object without a parent is the root, and the root stands for the vault, so events on
        // it are labelled as vault events.
        event.target_kind = target->parent_id.isEmpty() ? QStringLiteral("vault") : QStringLiteral("object");
        event.object_kind = target->folder ? QStringLiteral("folder") : QStringLiteral("file");
        event.envelope = target->envelope;
    } else {
        // Without a target the event borrows the root's id and envelope, since the vault's
        // encrypted name is kept there.
        event.target_object_id = vault.root_object_id;
        event.target_kind = QStringLiteral("vault");
        event.envelope = vault.objects.value(vault.root_object_id).envelope;
    }
    vault.activity.append(event);
}

// The quota belongs to the account, so the overage compares the sum over its vaults, not this
// vault's size. With a quota of 10 GB, a total of 12 GB shows 2 GB over and a total of 7 GB shows
// 0, not a negative size. owner decides just whether billing details are visible.
QJsonObject DevService::VaultRoutes::storage_json(const Record &vault, bool owner) const
{
    const std::int64_t bytes = vault.objects.stored_bytes();
    const QString account = team_owner(vault);
    const std::int64_t total = stored_bytes_of(account);
    const std::int64_t quota = v.quota_bytes.value(account, Vault::kDefaultQuotaBytes);
    return { { QStringLiteral("current_size_label"), size_label(bytes) },
        { QStringLiteral("workspace_current_size_label"), size_label(total) },
        { QStringLiteral("included_size_label"), size_label(quota) },
        { QStringLiteral("overage_size_label"), size_label(std::max<std::int64_t>(0, total - quota)) },
        { QStringLiteral("offering_label"), QStringLiteral("Vault storage") },
        { QStringLiteral("billing_details_visible"), owner } };
}

// Pending is read from deleting_at alone. (0, 0) therefore describes a restored item, and (0, now)
// one that is already gone for good.
QJsonObject DevService::VaultRoutes::deletion_json(std::int64_t deleting_at, std::int64_t fully_deleted_at)
{
    return { { QStringLiteral("is_pending_delete"), deleting_at > 0 },
        { QStringLiteral("deleting_at"), text_or_empty(deleting_at) },
        { QStringLiteral("deleting_at_epoch"), static_cast<qint64>(deleting_at) },
        { QStringLiteral("fully_deleted_at"), text_or_empty(fully_deleted_at) },
        { QStringLiteral("fully_deleted_at_epoch"), static_cast<qint64>(fully_deleted_at) } };
}

// Gives one entry per vault with full access, but one per grant where folders are shared, so a
// vault with two shared folders appears twice. Vaults whose access was revoked are left out.
// Vaults pending deletion stay in, so that they can be restored.
DevReply DevService::VaultRoutes::list()
{
    QJsonArray list;
    for (const Record &vault : std::as_const(v.vaults)) {
        const Access access = access_of(vault);
        if (!access.any || access.revoked)
            continue;
        QJsonObject entry { { QStringLiteral("id"), vault.id },
            { QStringLiteral("label"), QString() }, { QStringLiteral("secondary"), QString() },
            { QStringLiteral("team_id"), vault.team_id },
            { QStringLiteral("metadata_privacy_mode"), vault.metadata_privacy_mode },
            { QStringLiteral("root_object_id"), vault.root_object_id },
            { QStringLiteral("encrypted_names_enabled"), vault.encrypted_names_enabled },
            { QStringLiteral("is_vault_intake"), vault.is_vault_intake },
            { QStringLiteral("is_pending_delete"), vault.pending_delete() },
            { QStringLiteral("deleting_at"), text_or_empty(vault.deleting_at) },
            { QStringLiteral("authorization_generation"), QString::number(vault.generation) },
            { QStringLiteral("verification_export"),
                QJsonObject { { QStringLiteral("version"), 1 }, { QStringLiteral("available"), false } } },
            { QStringLiteral("storage"), storage_json(vault, access.owner) } };
        // The vault id doubles as workspace id here, while a shared folder uses its grant's id,
        // which keeps several folders of one vault apart. display_name is added in this branch
        // alone, so guests of a folder do not see the vault's name.
        if (access.full) {
            entry.insert(QStringLiteral("workspace_id"), vault.id);
            entry.insert(QStringLiteral("display_name"), vault.display_name);
            entry.insert(QStringLiteral("workspace_type"),
                vault.team_id.isEmpty() ? QStringLiteral("personal") : QStringLiteral("team"));
            entry.insert(QStringLiteral("kind_label"),
                vault.is_vault_intake ? QStringLiteral("Vault Intake")
                                      : (vault.team_id.isEmpty() ? QStringLiteral("Vault")
                                                                 : QStringLiteral("Team vault")));
            entry.insert(QStringLiteral("scope_label"),
                vault.team_id.isEmpty() ? QStringLiteral("Personal") : QStringLiteral("Team"));
            entry.insert(QStringLiteral("scope_object_id"), QString());
            entry.insert(QStringLiteral("search_scope_object_id"), vault.root_object_id);
            entry.insert(QStringLiteral("is_shared_scope"), false);
            entry.insert(QStringLiteral("can_write"), true);
            entry.insert(QStringLiteral("encrypted_metadata"),
                vault.objects.value(vault.root_object_id).envelope);
            list.append(entry);
            continue;
        }
        for (const Vault::ScopeGrant *grant : access.scopes) {
            // Each grant starts from a fresh copy of the common fields, so nothing set for one
            // folder carries over to the next.
            QJsonObject shared = entry;
            shared.insert(QStringLiteral("workspace_id"), grant->id);
            shared.insert(QStringLiteral("workspace_type"), QStringLiteral("shared_folder"));
            shared.insert(QStringLiteral("kind_label"), QStringLiteral("Shared folder"));
            shared.insert(QStringLiteral("scope_label"), QStringLiteral("Shared with you"));
            shared.insert(QStringLiteral("scope_object_id"), grant->scope_object_id);
            shared.insert(QStringLiteral("search_scope_object_id"), grant->scope_object_id);
            shared.insert(QStringLiteral("is_shared_scope"), true);
            shared.insert(QStringLiteral("can_write"), grant->can_write);
            shared.insert(QStringLiteral("encrypted_metadata"),
                vault.objects.value(grant->scope_object_id).envelope);
            list.append(shared);
        }
    }
    // The list is a bare JSON array, while json_reply is given an object. The reply is made with
    // an empty one for its status, and its body is then replaced.
    DevReply reply = json_reply(200, {});
    reply.body = QJsonDocument(list).toJson(QJsonDocument::Compact);
    return reply;
}

namespace {

// The one body the unlock routes take: {"wrap_type": "passphrase" or "recovery"}.
std::optional<QString> wrap_type_of(const DevRequest &request)
{
    const auto body = json_object_body(request);
    // The size test refuses additional keys; together with the value check it also catches a
    // single key of another name, which reads as an empty string.
    if (!body || body->size() != 1)
        return std::nullopt;
    const QString wrap = body->value(QStringLiteral("wrap_type")).toString();
    if (wrap != QLatin1String("passphrase") && wrap != QLatin1String("recovery"))
        return std::nullopt;
    return wrap;
}

} // namespace

// The part that both unlock routes share. Passphrase and recovery differ in one field:
// wrapped_umk_b64 carries the wrap that matches the chosen type. The vault fields start out as "no
// vault" and unlock_vault overwrites them.
QJsonObject DevService::VaultRoutes::unlock_json(
    const Vault::UserKeyMaterial &material, const QString &wrap_type) const
{
    const bool recovery = wrap_type == QLatin1String("recovery");
    return { { QStringLiteral("vault_id"), QString() }, { QStringLiteral("scope"), QStringLiteral("private") },
        { QStringLiteral("wrap_type"), wrap_type }, { QStringLiteral("key_version"), material.key_version },
        { QStringLiteral("wrap_version"), material.wrap_version },
        { QStringLiteral("umk_wrap_algorithm"), material.umk_wrap_algorithm },
        { QStringLiteral("access_key_algorithm"), material.access_key_algorithm },
        { QStringLiteral("umk_salt_b64"), material.umk_salt_b64 },
        { QStringLiteral("wrapped_umk_b64"),
            recovery ? material.wrapped_recovery_umk_b64 : material.wrapped_umk_b64 },
        { QStringLiteral("wrapped_access_private_key_b64"), material.wrapped_access_private_key_b64 },
        { QStringLiteral("access_public_key_b64"), material.access_public_key_b64 },
        { QStringLiteral("has_vault_context"), false }, { QStringLiteral("is_vault_intake"), false } };
}

// Unlocks the account's own keys without a vault. The 404 tells a client that the account has no
// key material yet; creating a first vault brings it in.
DevReply DevService::VaultRoutes::unlock_user()
{
    const auto wrap = wrap_type_of(request);
    if (!wrap)
        return invalid(QStringLiteral("the body is exactly a wrap_type"));
    const auto material = v.user_key_material.constFind(guid);
    if (material == v.user_key_material.constEnd())
        return refuse(404, QStringLiteral("vault_key_material_not_found"),
            QStringLiteral("the account has no key material"));
    return json_reply(200, unlock_json(*material, *wrap));
}

// Returns the caller's own key material plus the wraps of this vault. Nothing is decrypted here;
// the service passes on what clients stored.
DevReply DevService::VaultRoutes::unlock_vault(Record &vault, const Access &access)
{
    if (auto refusal = refuse_generation(vault, false))
        return *refusal;
    const auto wrap = wrap_type_of(request);
    if (!wrap)
        return invalid(QStringLiteral("the body is exactly a wrap_type"));
    const auto material = v.user_key_material.constFind(guid);
    if (material == v.user_key_material.constEnd())
        return refuse(404, QStringLiteral("vault_key_material_not_found"),
            QStringLiteral("the account has no key material"));
    QJsonObject reply = unlock_json(*material, *wrap);
    reply.insert(QStringLiteral("vault_id"), vault.id);
    if (!access.full)
        return json_reply(200, reply); // a shared folder's key comes from its scope
    reply.insert(QStringLiteral("has_vault_context"), true);
    reply.insert(QStringLiteral("root_dir_key_wrap_version"), vault.root_dir_key_wrap_version);
    reply.insert(QStringLiteral("wrapped_root_dir_key_b64"), vault.wrapped_root_dir_key_b64);
    if (!vault.team_id.isEmpty()) {
        // Full access to a team vault requires a grant for this account, so the lookup finds one.
        // The insert calls replace the "private" scope that unlock_json had set.
        const Vault::TeamGrant grant = vault.team_grants.value(guid);
        reply.insert(QStringLiteral("scope"), QStringLiteral("team"));
        reply.insert(QStringLiteral("tmk_version"), grant.tmk_version);
        reply.insert(QStringLiteral("tmk_wrap_algorithm"), grant.tmk_wrap_algorithm);
        reply.insert(QStringLiteral("sealed_tmk_b64"), grant.sealed_tmk_b64);
    }
    if (vault.is_vault_intake) {
        reply.insert(QStringLiteral("is_vault_intake"), true);
        reply.insert(QStringLiteral("vault_intake_public_key_b64"), vault.vault_intake_public_key_b64);
        reply.insert(QStringLiteral("wrapped_vault_intake_private_key_b64"),
            vault.wrapped_vault_intake_private_key_b64);
        reply.insert(QStringLiteral("vault_intake_key_algorithm"), vault.vault_intake_key_algorithm);
    }
    return json_reply(200, reply);
}

// Hands out the wrapped key of one shared folder. It searches the caller's own grants, so another
// account's grant on the same folder is not found. Callers with full access have no entries in
// access.scopes and get the 404; their keys come from unlock_vault.
DevReply DevService::VaultRoutes::unlock_scope(Record &vault, const Access &access, const QString &scope_id)
{
    if (auto refusal = refuse_generation(vault, false))
        return *refusal;
    // The wrap type has to be valid but does not affect the answer, as the folder key has a single
    // wrap.
    if (!wrap_type_of(request))
        return invalid(QStringLiteral("the body is exactly a wrap_type"));
    for (const Vault::ScopeGrant *grant : access.scopes) {
        if (grant->scope_object_id != scope_id)
            continue;
        return json_reply(200,
            { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("scope_object_id"), scope_id },
                { QStringLiteral("scope_key_wrap_mode"), grant->scope_key_wrap_mode },
                { QStringLiteral("scope_key_version"), grant->scope_key_version },
                { QStringLiteral("wrap_algorithm"), grant->wrap_algorithm },
                { QStringLiteral("wrapped_scope_key_b64"), grant->wrapped_scope_key_b64 } });
    }
    return refuse(404, QStringLiteral("vault_scope_grant_not_found"),
        QStringLiteral("no grant for that folder"));
}

// Works in three stages: the form of the body (400), what the account and team allow (403 or 409),
// and only then the writes. Keep new checks ahead of the first insert, or a refused request could
// leave key material without a vault.
DevReply DevService::VaultRoutes::create_vault()
{
    static const QStringList user_keys = { QStringLiteral("umk_wrap_algorithm"),
        QStringLiteral("umk_salt_b64"), QStringLiteral("wrapped_umk_b64"),
        QStringLiteral("wrapped_recovery_umk_b64"), QStringLiteral("wrapped_access_private_key_b64"),
        QStringLiteral("access_public_key_b64"), QStringLiteral("access_key_algorithm") };
    static const QStringList team_keys = { QStringLiteral("team_id"), QStringLiteral("sealed_tmk_b64"),
        QStringLiteral("tmk_version"), QStringLiteral("tmk_wrap_algorithm"),
        QStringLiteral("owner_sealed_tmk_b64") };
    static const QStringList intake_keys = { QStringLiteral("vault_intake_public_key_b64"),
        QStringLiteral("wrapped_vault_intake_private_key_b64"),
        QStringLiteral("vault_intake_key_algorithm"), QStringLiteral("vault_intake_settings") };
    static const QStringList base_keys = { QStringLiteral("name"), QStringLiteral("display_name"),
        QStringLiteral("is_vault_intake"), QStringLiteral("metadata_privacy_mode"),
        QStringLiteral("encrypted_names_enabled"), QStringLiteral("encrypted_metadata"),
        QStringLiteral("name_lookup_token_b64"), QStringLiteral("root_dir_key_wrap_version"),
        QStringLiteral("wrapped_root_dir_key_b64") };
    const auto parsed = json_object_body(request);
    if (!parsed)
        return invalid(QStringLiteral("the body is not a JSON object"));
    const QJsonObject &body = *parsed;
    // Keys outside the four groups are refused. Keys in the wrong combination, such as team keys
    // for a personal vault, are caught further down with a message of their own.
    if (!keys_within(body, base_keys + user_keys + team_keys + intake_keys))
        return invalid(QStringLiteral("an unknown key"));
    for (const QString &key : base_keys) {
        if (!body.contains(key))
            return invalid(QStringLiteral("a required key is missing"));
    }
    // Names with blanks at either end are refused, not trimmed, so the stored name is exactly what
    // the client sent.
    const auto name_ok = [&body](const QString &key) {
        const QString text = body.value(key).toString();
        return body.value(key).isString() && text.trimmed() == text && !text.isEmpty()
            && text.size() <= kMaxNameLength;
    };
    if (!name_ok(QStringLiteral("name")) || !name_ok(QStringLiteral("display_name")))
        return invalid(QStringLiteral("a name of 1 to 200 characters is required"));
    if (body.value(QStringLiteral("metadata_privacy_mode")) != QLatin1String("encrypted_names_v1")
        || body.value(QStringLiteral("encrypted_names_enabled")) != QJsonValue(true)
        || !body.value(QStringLiteral("is_vault_intake")).isBool())
        return invalid(QStringLiteral("names must be encrypted"));
    // A new root starts at metadata generation 1; an envelope with a higher one belongs to a later
    // change and is refused.
    if (!valid_envelope(body.value(QStringLiteral("encrypted_metadata")))
        || body.value(QStringLiteral("encrypted_metadata")).toObject().value(QStringLiteral("metadata_generation")) != 1)
        return invalid(QStringLiteral("the root envelope is not valid"));
    if (!base64_of_size(body.value(QStringLiteral("name_lookup_token_b64")), kTokenBytes))
        return invalid(QStringLiteral("the name lookup token is not 32 bytes"));
    if (!json_integer(body.value(QStringLiteral("root_dir_key_wrap_version")), 1, 1)
        || !base64_of_size(body.value(QStringLiteral("wrapped_root_dir_key_b64")), kWrappedKeyBytes))
        return invalid(QStringLiteral("the root directory key wrap is not valid"));

    // The wrapped private key may be in seed form or in full form, so two sizes are accepted and
    // nothing between them.
    const auto wrapped_private_key_ok = [](const QJsonValue &value) {
        const auto bytes = canonical_base64(value);
        return bytes && (bytes->size() == kWrappedSeedBytes || bytes->size() == kWrappedPrivateKeyBytes);
    };
    // The user keys come as a whole group or not at all. Even one of the seven makes the other six
    // compulsory, so half a set is never stored.
    const bool has_user_group = std::any_of(user_keys.begin(), user_keys.end(),
        [&body](const QString &key) { return body.contains(key); });
    if (has_user_group) {
        if (!std::all_of(user_keys.begin(), user_keys.end(), [&body](const QString &key) { return body.contains(key); })
            || !json_integer(body.value(QStringLiteral("umk_wrap_algorithm")), 1, 1)
            || !base64_of_size(body.value(QStringLiteral("umk_salt_b64")), kSaltBytes)
            || !base64_of_size(body.value(QStringLiteral("wrapped_umk_b64")), kWrappedKeyBytes)
            || !base64_of_size(body.value(QStringLiteral("wrapped_recovery_umk_b64")), kWrappedKeyBytes)
            || !wrapped_private_key_ok(body.value(QStringLiteral("wrapped_access_private_key_b64")))
            || !base64_of_size(body.value(QStringLiteral("access_public_key_b64")), kMlKemPublicKeyBytes)
            || !json_integer(body.value(QStringLiteral("access_key_algorithm")), 2, 2))
            return invalid(QStringLiteral("the user key material is not valid"));
    }
    // The presence of the key makes this a team vault, not its value: an empty team_id is refused
    // below instead of quietly creating a personal vault.
    const bool team = body.contains(QStringLiteral("team_id"));
    const QString team_id = body.value(QStringLiteral("team_id")).toString();
    if (!team) {
        for (const QString &key : team_keys) {
            if (body.contains(key))
                return invalid(QStringLiteral("team keys without a team"));
        }
    } else if (team_id.isEmpty() || !base64_of_size(body.value(QStringLiteral("sealed_tmk_b64")), kMlKemSealedKeyBytes)
        || !json_integer(body.value(QStringLiteral("tmk_version")), 1, 1)
        || !json_integer(body.value(QStringLiteral("tmk_wrap_algorithm")), 2, 2)
        || (body.contains(QStringLiteral("owner_sealed_tmk_b64"))
            && !base64_of_size(body.value(QStringLiteral("owner_sealed_tmk_b64")), kMlKemSealedKeyBytes))) {
        return invalid(QStringLiteral("the team keys are not valid"));
    }
    // A team vault never brings user keys along, so its creator must already have key material
    // from an earlier vault; otherwise the check further down answers 409.
    if (team && has_user_group)
        return invalid(QStringLiteral("a team vault carries no user key material"));
    const bool intake = body.value(QStringLiteral("is_vault_intake")).toBool();
    if (!intake) {
        for (const QString &key : intake_keys) {
            if (body.contains(key))
                return invalid(QStringLiteral("intake keys for a vault that is not an intake"));
        }
    } else {
        if (!base64_of_size(body.value(QStringLiteral("vault_intake_public_key_b64")), kMlKemPublicKeyBytes)
            || !wrapped_private_key_ok(body.value(QStringLiteral("wrapped_vault_intake_private_key_b64")))
            || !json_integer(body.value(QStringLiteral("vault_intake_key_algorithm")), 2, 2))
            return invalid(QStringLiteral("the intake keys are not valid"));
        if (body.contains(QStringLiteral("vault_intake_settings"))) {
            if (auto code = refuse_intake_settings(body.value(QStringLiteral("vault_intake_settings")), false))
                return refuse(400, *code, QStringLiteral("the intake settings are not valid"));
        }
    }

    // The request is well formed; now what the account and team allow.
    const bool has_material = v.user_key_material.contains(guid);
    if (has_user_group && has_material)
        return refuse(409, QStringLiteral("vault_key_material_exists"),
            QStringLiteral("the account already has key material"));
    if (!has_user_group && !has_material)
        return refuse(409, QStringLiteral("vault_key_material_required"),
            QStringLiteral("the account has no key material yet"));
    Vault::Team team_record;
    if (team) {
        const auto found = v.teams.constFind(team_id);
        if (found == v.teams.constEnd() || !found->members.contains(guid))
            return refuse(403, QStringLiteral("vault_team_forbidden"), QStringLiteral("not a member of that team"));
        team_record = *found;
        if (!team_record.vault_creators.contains(guid))
            return refuse(403, QStringLiteral("vault_team_permission_required"),
                QStringLiteral("the role does not create team vaults"));
        // The two booleans must differ. An owner who creates the vault already sends a sealed copy
        // as creator, so an extra one is refused (both true). Another member has to add one for
        // the owner, and leaving it out is refused as well (both false).
        const bool creator_owns = team_record.owner == guid;
        if (creator_owns == body.contains(QStringLiteral("owner_sealed_tmk_b64")))
            return invalid(QStringLiteral("the owner's copy is required exactly when another member creates"));
    }

    if (has_user_group) {
        Vault::UserKeyMaterial material;
        material.umk_salt_b64 = body.value(QStringLiteral("umk_salt_b64")).toString();
        material.wrapped_umk_b64 = body.value(QStringLiteral("wrapped_umk_b64")).toString();
        material.wrapped_recovery_umk_b64 = body.value(QStringLiteral("wrapped_recovery_umk_b64")).toString();
        material.wrapped_access_private_key_b64
            = body.value(QStringLiteral("wrapped_access_private_key_b64")).toString();
        material.access_public_key_b64 = body.value(QStringLiteral("access_public_key_b64")).toString();
        v.user_key_material.insert(guid, material);
    }
    Record vault;
    vault.id = new_uuid();
    vault.owner = guid;
    vault.team_id = team ? team_id : QString();
    vault.display_name = body.value(QStringLiteral("display_name")).toString();
    vault.metadata_privacy_mode = QStringLiteral("encrypted_names_v1");
    vault.is_vault_intake = intake;
    vault.created_at = now;
    vault.wrapped_root_dir_key_b64 = body.value(QStringLiteral("wrapped_root_dir_key_b64")).toString();
    if (team) {
        const int version = body.value(QStringLiteral("tmk_version")).toInt();
        const int algorithm = body.value(QStringLiteral("tmk_wrap_algorithm")).toInt();
        // Access to a team vault needs a grant, so the creator and the owner each get one, sealed
        // for them. Without the second, the owner could not open a vault that a member made. Other
        // members have no grant at this point.
        vault.team_grants.insert(
            guid, { body.value(QStringLiteral("sealed_tmk_b64")).toString(), version, algorithm });
        if (team_record.owner != guid)
            vault.team_grants.insert(team_record.owner,
                { body.value(QStringLiteral("owner_sealed_tmk_b64")).toString(), version, algorithm });
    }
    if (intake) {
        vault.vault_intake_public_key_b64 = body.value(QStringLiteral("vault_intake_public_key_b64")).toString();
        vault.wrapped_vault_intake_private_key_b64
            = body.value(QStringLiteral("wrapped_vault_intake_private_key_b64")).toString();
        vault.vault_intake_key_algorithm = 2;
        // The access code is kept as a salted SHA-256 hash. It has to leave the settings before
        // they are stored below, since intakes() sends those settings back to the client.
        QJsonObject settings = body.value(QStringLiteral("vault_intake_settings")).toObject();
        if (settings.contains(QStringLiteral("access_code"))) {
            vault.intake_settings.access_code_salt = random_bytes(16);
            vault.intake_settings.access_code_hash = QCryptographicHash::hash(
                vault.intake_settings.access_code_salt + settings.value(QStringLiteral("access_code")).toString().toUtf8(),
                QCryptographicHash::Sha256);
            settings.remove(QStringLiteral("access_code"));
        }
        vault.intake_settings.settings = settings;
        vault.intakes.append({ new_uuid(), random_token(32), QStringLiteral("active"), now });
    }
    Object root;
    root.id = new_uuid();
    root.envelope = body.value(QStringLiteral("encrypted_metadata")).toObject();
    root.name_lookup_token_b64 = body.value(QStringLiteral("name_lookup_token_b64")).toString();
    // The counter is shared by all vaults and rises before use, so no two objects get the same
    // number from it.
    root.seq = ++v.object_seq;
    root.created_at = now;
    root.updated_at = now;
    vault.root_object_id = root.id;
    vault.objects.insert(root.id, root);
    // Must come before the insert below: the map stores a copy of vault, and an event added to the
    // local record afterwards would be lost.
    record(vault, QStringLiteral("vault_created"), &root);
    const QString id = vault.id;
    v.vaults.insert(id, vault);
    return json_reply(201,
        { { QStringLiteral("id"), id }, { QStringLiteral("display_name"), vault.display_name },
            { QStringLiteral("root_object_id"), vault.root_object_id }, { QStringLiteral("team_id"), vault.team_id },
            { QStringLiteral("is_vault_intake"), intake }, { QStringLiteral("encrypted_names_enabled"), true } });
}

// Schedules the deletion or, with delete_now, carries it out at once. Checks run in the order
// owner, generation, body, state, second factor.
DevReply DevService::VaultRoutes::delete_vault(Record &vault, const Access &access)
{
    if (!access.owner)
        return refuse(403, QStringLiteral("vault_owner_required"), QStringLiteral("only the owner deletes"));
    if (auto refusal = refuse_generation(vault, true))
        return *refusal;
    const auto body = json_object_body(request);
    if (!body || !keys_within(*body, { QStringLiteral("delete_now"), QStringLiteral("code"), QStringLiteral("recovery_code") })
        || !body->value(QStringLiteral("delete_now")).isBool()
        || (body->contains(QStringLiteral("code")) && !body->value(QStringLiteral("code")).isString())
        || (body->contains(QStringLiteral("recovery_code")) && !body->value(QStringLiteral("recovery_code")).isString()))
        return invalid(QStringLiteral("the body takes delete_now and a code"));
    const bool delete_now = body->value(QStringLiteral("delete_now")).toBool();
    // A pending deletion cannot be scheduled again, but delete_now still passes, which lets the
    // owner cut the waiting time short.
    if (vault.pending_delete() && !delete_now)
        return refuse(409, QStringLiteral("vault_pending_delete"), QStringLiteral("the deletion is already pending"));

    // A second factor is checked last, so a refused request never uses up a code.
    auto account = service.accounts_->accounts.find(guid);
    // Accounts without a TOTP secret skip the second factor, and a code they send is ignored.
    if (account != service.accounts_->accounts.end() && !account->data.totp_secret.isEmpty()) {
        const QString code = body->value(QStringLiteral("code")).toString();
        const QString recovery = body->value(QStringLiteral("recovery_code")).toString();
        bool accepted = false;
        if (!code.isEmpty()) {
            // Codes last 30 seconds, and the steps before and after are accepted to allow for
            // clocks that differ. At now = 95 the step is 3, so codes for steps 2, 3 and 4 are
            // tried, computed at 60, 90 and 120 seconds.
            const std::int64_t step = now / 30;
            for (std::int64_t candidate = step - 1; candidate <= step + 1 && !accepted; ++candidate) {
                // A step at or before the last accepted one is skipped, so a code works once. If
                // step 4 was used early, the code for step 3 no longer works either.
                if (candidate > account->last_totp_step
                    && DevService::totp_code(account->data.totp_secret, candidate * 30) == code) {
                    account->last_totp_step = candidate;
                    accepted = true;
                }
            }
        }
        // removeOne both checks and spends the recovery code. It is tried only after the TOTP code
        // failed, so a good code does not cost a recovery code too.
        if (!accepted && !recovery.isEmpty())
            accepted = account->data.recovery_codes.removeOne(recovery);
        if (!accepted)
            return refuse(401, QStringLiteral("mfa_code_invalid"), QStringLiteral("a current second factor is required"));
    }
    QJsonObject reply { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("object_id"), vault.root_object_id },
        { QStringLiteral("deleted"), true }, { QStringLiteral("delete_now"), delete_now } };
    // Immediate deletion clears what lives outside the record first: search cursors, bodies and
    // uploads. The id is copied beforehand because the vault reference ends with the remove, and
    // the reply already has its ids.
    if (delete_now) {
        const QString id = vault.id;
        for (auto it = v.search_cursors.begin(); it != v.search_cursors.end();)
            it = it->vault_id == id ? v.search_cursors.erase(it) : std::next(it);
        for (const Object &object : std::as_const(vault.objects))
            drop_bodies(object);
        forget_uploads_of_vault(id);
        v.vaults.remove(id); // `vault` dangles from here
        // deleting_at is 0 as nothing is pending any more; fully_deleted_at is the present moment.
        const QJsonObject deletion = deletion_json(0, now);
        for (auto it = deletion.begin(); it != deletion.end(); ++it)
            reply.insert(it.key(), it.value());
        return json_reply(200, reply);
    }
    // Scheduling just sets the two times. The objects stay as they are, so restore_vault has
    // nothing to rebuild, and purge removes the vault once the grace period is over.
    vault.deleting_at = now;
    vault.fully_deleted_at = now + Vault::kDeleteGraceSeconds;
    record(vault, QStringLiteral("vault_delete_scheduled"), nullptr);
    const QJsonObject deletion = deletion_json(vault.deleting_at, vault.fully_deleted_at);
    for (auto it = deletion.begin(); it != deletion.end(); ++it)
        reply.insert(it.key(), it.value());
    return json_reply(200, reply);
}

// Undoes a scheduled deletion. route() purges before it gets here, so a vault whose grace period
// has ended is answered with 404 and cannot be brought back.
DevReply DevService::VaultRoutes::restore_vault(Record &vault, const Access &access)
{
    if (!access.owner)
        return refuse(403, QStringLiteral("vault_owner_required"), QStringLiteral("only the owner restores"));
    if (auto refusal = refuse_generation(vault, true))
        return *refusal;
    const auto body = json_object_body(request);
    if (!body || !body->isEmpty())
        return invalid(QStringLiteral("the body is exactly {}"));
    if (!vault.pending_delete())
        return refuse(409, QStringLiteral("vault_not_pending_delete"), QStringLiteral("nothing to restore"));
    vault.deleting_at = 0;
    vault.fully_deleted_at = 0;
    record(vault, QStringLiteral("vault_restored"), nullptr);
    QJsonObject reply = deletion_json(0, 0);
    reply.insert(QStringLiteral("vault_id"), vault.id);
    reply.insert(QStringLiteral("object_id"), vault.root_object_id);
    reply.insert(QStringLiteral("restored"), true);
    return json_reply(200, reply);
}

// Counts what the caller can reach: live objects within their access, without the vault's root.
// Someone with a shared folder gets the numbers for that folder, not for the whole vault.
DevReply DevService::VaultRoutes::overview(Record &vault, const Access &access)
{
    if (auto refusal = refuse_generation(vault, false))
        return *refusal;
    int folders = 0;
    int files = 0;
    for (const Object &object : std::as_const(vault.objects)) {
        if (object.pending_delete() || object.id == vault.root_object_id || !in_scope(vault, access, object.id))
            continue;
        // A shared folder is itself the workspace its guest opens, so it is left out of the count,
        // as the root is for full access. With full access there are no scopes and nothing is
        // skipped here.
        bool scope_root = false;
        for (const Vault::ScopeGrant *grant : access.scopes)
            scope_root = scope_root || grant->scope_object_id == object.id;
        if (scope_root)
            continue;
        ++(object.folder ? folders : files);
    }
    const QJsonObject storage = storage_json(vault, access.owner);
    const QJsonArray cards {
        QJsonObject { { QStringLiteral("label"), QStringLiteral("Folders") },
            { QStringLiteral("value"), QString::number(folders) },
            { QStringLiteral("description"), QStringLiteral("Folders you can open") } },
        QJsonObject { { QStringLiteral("label"), QStringLiteral("Files") },
            { QStringLiteral("value"), QString::number(files) },
            { QStringLiteral("description"), QStringLiteral("Files at their current version") } },
        QJsonObject { { QStringLiteral("label"), QStringLiteral("Storage") },
            { QStringLiteral("value"), storage.value(QStringLiteral("current_size_label")) },
            { QStringLiteral("description"), QStringLiteral("Encrypted bytes stored") } },
    };
    // The vault's name stays empty for guests of a shared folder, as the list also withholds it
    // from them.
    return json_reply(200,
        { { QStringLiteral("vault_id"), vault.id },
            { QStringLiteral("display_name"), access.full ? vault.display_name : QString() },
            { QStringLiteral("total_folder_count"), folders }, { QStringLiteral("total_file_count"), files },
            { QStringLiteral("total_item_count"), folders + files },
            { QStringLiteral("is_vault_intake"), vault.is_vault_intake },
            { QStringLiteral("is_pending_delete"), vault.pending_delete() },
            { QStringLiteral("deleting_at"), text_or_empty(vault.deleting_at) },
            { QStringLiteral("storage"), storage }, { QStringLiteral("summary_cards"), cards } });
}

// Lists the public upload links, for the owner alone. A vault that is not an intake is no error:
// it gets an empty items list.
DevReply DevService::VaultRoutes::intakes(Record &vault, const Access &access)
{
    if (!access.owner)
        return refuse(403, QStringLiteral("vault_owner_required"), QStringLiteral("only the owner lists intakes"));
    if (auto refusal = refuse_generation(vault, false))
        return *refusal;
    // This is a copy, so the added flag does not end up in the stored settings. It tells the
    // client that an access code is set without sending the hash or salt.
    QJsonObject settings = vault.intake_settings.settings;
    settings.insert(QStringLiteral("access_code_configured"), !vault.intake_settings.access_code_hash.isEmpty());
    QJsonArray items;
    if (vault.is_vault_intake) {
        // The trailing slash is stripped because the link pattern below brings its own; otherwise
        // the URL would contain two in a row.
        const QString origin = service.base_url_locked(region).toString(QUrl::StripTrailingSlash);
        for (const Vault::Intake &intake : std::as_const(vault.intakes)) {
            items.append(QJsonObject { { QStringLiteral("id"), intake.id },
                { QStringLiteral("name"), vault.display_name }, { QStringLiteral("status"), intake.status },
                { QStringLiteral("route_label"), QStringLiteral("Public upload link") },
                { QStringLiteral("meta_label"), QStringLiteral("Created %1").arg(display_time_label(intake.created_at)) },
                { QStringLiteral("public_url"), QStringLiteral("%1/vault-intake/%2").arg(origin, intake.token) },
                { QStringLiteral("deleting_at"), text_or_empty(vault.deleting_at) },
                { QStringLiteral("vault_intake_settings"), settings } });
        }
    }
    return json_reply(200,
        { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("vault_intake_settings"), settings },
            { QStringLiteral("items"), items } });
}

} // namespace vorlen::devservice
