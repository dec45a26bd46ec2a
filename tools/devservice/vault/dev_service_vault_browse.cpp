// The vault API's reading routes: the browser, the private search and the activity.
#include "devservice/vault/dev_service_vault.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/vault/dev_vault_checks.h"
#include "devservice/vault/dev_vault_routes.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace vorlen::devservice {

using namespace vault;

namespace {

// Turns an unset time, an epoch of 0 or below, into an empty string without calling time_label.
// entry_json uses it for the two deletion labels, so those keys are present whether or not a
// deletion is pending, beside the raw epochs.
QJsonValue browse_text_or_empty(std::int64_t epoch)
{
    return epoch > 0 ? QJsonValue(time_label(epoch)) : QJsonValue(QString());
}

// Looks the event type up in a fixed table. A type with no row gets the general title at the end,
// so an event type added elsewhere still shows some text in the activity until it has a row here.
QString event_title(const QString &type)
{
    // Static, so the table is built once on the first call; C++ makes that first initialisation
    // safe between threads.
    static const QHash<QString, QString> titles = {
        { QStringLiteral("vault_created"), QStringLiteral("Vault created") },
        { QStringLiteral("folder_created"), QStringLiteral("Folder created") },
        { QStringLiteral("object_renamed"), QStringLiteral("Renamed") },
        { QStringLiteral("object_moved"), QStringLiteral("Moved") },
        { QStringLiteral("object_trashed"), QStringLiteral("Moved to trash") },
        { QStringLiteral("object_deleted"), QStringLiteral("Deleted") },
        { QStringLiteral("object_restored"), QStringLiteral("Restored from trash") },
        { QStringLiteral("vault_delete_scheduled"), QStringLiteral("Vault deletion scheduled") },
        { QStringLiteral("vault_restored"), QStringLiteral("Vault restored") },
    };
    return titles.value(type, QStringLiteral("Vault changed"));
}

// Folders first, then files, each in the order they were made.
void sort_objects(QList<const DevService::VaultRoutes::Object *> &objects)
{
    // The list holds pointers into the vault's object map, so sorting moves no object. The
    // pointers stay good as long as that map is not changed.
    std::sort(objects.begin(), objects.end(), [](const auto *a, const auto *b) {
        // When the kinds differ, a->folder is the answer: folder against file gives true, file
        // against folder gives false. That is the strict order std::sort requires.
        if (a->folder != b->folder)
            return a->folder;
        // The tie is broken by seq and not by creation time, because objects planted in one batch
        // share a creation time while each takes its own seq.
        return a->seq < b->seq;
    });
}

} // namespace

// Builds a path of object ids, not names, relative to top. The code counts on ancestors listing
// ids from the highest folder down to the object. With the chain root, a, b and top root, the
// result is /a/b; with top b it is a single slash.
QString DevService::VaultRoutes::id_path(const Record &vault, const QString &object_id, const QString &top)
{
    const QStringList chain = ancestors(vault, object_id);
    const qsizetype from = chain.indexOf(top);
    // Skipping from + 1 ids leaves top itself out of the path. If top is not in the chain, indexOf
    // gives -1 and the whole chain is joined.
    return QLatin1Char('/') + (from < 0 ? chain : chain.mid(from + 1)).join(QLatin1Char('/'));
}

// Describes one object as a listing row, shared by browser and search. Name, note and MIME fields
// are sent blank; the stored envelope goes out unchanged as encrypted_metadata. The
// current-version flag is true here, and browser turns it to false afterwards when a planted fault
// asks for that.
QJsonObject DevService::VaultRoutes::entry_json(const Record &vault, const Object &object) const
{
    // The size comes from the last revision in the list. An object without revisions reports 0,
    // and without this test back() would be called on an empty list.
    const std::int64_t plain = object.revisions.isEmpty() ? 0 : object.revisions.back().plain_byte_size;
    QJsonObject entry { { QStringLiteral("id"), object.id }, { QStringLiteral("name"), QString() },
        { QStringLiteral("type"), object.folder ? QStringLiteral("folder") : QStringLiteral("file") },
        { QStringLiteral("type_label"), object.folder ? QStringLiteral("Folder") : QStringLiteral("File") },
        { QStringLiteral("size_label"), object.folder ? QString() : size_label(plain) },
        { QStringLiteral("plain_byte_size"), static_cast<qint64>(plain) },
        { QStringLiteral("version"), object.version },
        { QStringLiteral("version_label"), QStringLiteral("Version %1").arg(object.version) },
        { QStringLiteral("updated_at"), static_cast<qint64>(object.updated_at) },
        { QStringLiteral("updated_label"), display_time_label(object.updated_at) },
        { QStringLiteral("note"), QString() }, { QStringLiteral("mime_hint"), QString() },
        { QStringLiteral("mime_type"), QString() },
        { QStringLiteral("path"), id_path(vault, object.id, vault.root_object_id) },
        { QStringLiteral("parent_object_id"), object.parent_id },
        { QStringLiteral("delete_status"),
            object.pending_delete() ? QStringLiteral("pending_delete") : QStringLiteral("active") },
        { QStringLiteral("deleting_at"), browse_text_or_empty(object.deleting_at) },
        { QStringLiteral("fully_deleted_at"), browse_text_or_empty(object.fully_deleted_at) },
        { QStringLiteral("deleting_at_epoch"), static_cast<qint64>(object.deleting_at) },
        { QStringLiteral("fully_deleted_at_epoch"), static_cast<qint64>(object.fully_deleted_at) },
        { QStringLiteral("is_current_version"), true },
        { QStringLiteral("is_pending_delete"), object.pending_delete() },
        { QStringLiteral("is_vault_intake_upload"), object.vault_intake_upload },
        { QStringLiteral("encrypted_metadata"), object.envelope } };
    return entry;
}

// Describes one step of the folder tree. The caller decides which folder is active; browser marks
// the open one. The path is counted from the vault's root, even when the tree itself starts at a
// shared scope.
QJsonObject DevService::VaultRoutes::folder_json(const Record &vault, const Object &object, bool active) const
{
    return { { QStringLiteral("object_id"), object.id }, { QStringLiteral("parent_object_id"), object.parent_id },
        { QStringLiteral("label"), QString() },
        { QStringLiteral("path"), id_path(vault, object.id, vault.root_object_id) },
        { QStringLiteral("active"), active }, { QStringLiteral("encrypted_metadata"), object.envelope } };
}

// Lists one folder. It first settles two ids: folder, the one to open, and top, the highest folder
// this caller may see in this reply. The tree, path and rows are then built from them, and a
// planted listing fault may alter the reply last. The stored vault is not changed here.
DevReply DevService::VaultRoutes::browser(Record &vault, const Access &access)
{
    if (auto refusal = refuse_generation(vault, false))
        return *refusal;
    const auto query = query_items(request,
        { QStringLiteral("parent_object_id"), QStringLiteral("scope_object_id"), QStringLiteral("selected_object_id") });
    if (!query)
        return invalid(QStringLiteral("unknown or repeated query keys"));
    const QString parent = query->value(QStringLiteral("parent_object_id"));
    const QString scope = query->value(QStringLiteral("scope_object_id"));
    const QString selected = query->value(QStringLiteral("selected_object_id"));
    // An id that is unknown and an id that belongs to a file give the same answer, so both end in
    // the 404 reply below.
    const auto is_folder = [&vault](const QString &id) {
        const auto it = vault.objects.constFind(id);
        return it != vault.objects.constEnd() && it->folder;
    };
    const DevReply not_found
        = refuse(404, QStringLiteral("vault_object_not_found"), QStringLiteral("no such folder"));
    const DevReply forbidden
        = refuse(403, QStringLiteral("vault_scope_forbidden"), QStringLiteral("outside your scope"));
    // The selection may be a file or a folder, so just its existence is tested here. Whether it
    // lies within the caller's reach can be told only once top is known, further down.
    if (!selected.isEmpty() && !vault.objects.contains(selected))
        return not_found;

    // Stays empty for a shared caller who named no scope; the matching grant is then looked up
    // after the folder is known. A named scope wins over full access, so an owner can also view
    // the vault as narrowed to one folder.
    QString top;
    if (!scope.isEmpty()) {
        if (!is_folder(scope))
            return not_found;
        if (!in_scope(vault, access, scope))
            return forbidden;
        top = scope;
    } else if (access.full) {
        top = vault.root_object_id;
    }
    // The folder is chosen in order: the parent asked for, the selection's parent, then top, or
    // the first grant's folder when top is still empty. A selection whose parent id is empty falls
    // through to that last step.
    QString folder = parent;
    if (folder.isEmpty() && !selected.isEmpty())
        folder = vault.objects.value(selected).parent_id; // the selection is shown in its folder
    if (folder.isEmpty())
        folder = top.isEmpty() ? access.scopes.front()->scope_object_id : top;
    if (!is_folder(folder))
        return not_found;
    // Reached without a top just by a shared caller who named no scope. The loop does not stop at
    // a match, so when nested grants both cover the folder, the later one in the list becomes top.
    if (top.isEmpty()) {
        for (const Vault::ScopeGrant *grant : access.scopes) {
            if (at_or_below(vault, folder, grant->scope_object_id))
                top = grant->scope_object_id;
        }
    }
    // An empty top here means that no grant covers the folder. The selection must also lie at or
    // below top, but it need not be a child of the opened folder when a parent was given as well.
    if (top.isEmpty() || !at_or_below(vault, folder, top) || (!selected.isEmpty() && !at_or_below(vault, selected, top)))
        return forbidden;

    // The window shows the tree as the path to the open folder, the scope's top first: the
    // folder's children are in `entries` only.
    QJsonArray tree;
    const QStringList chain = ancestors(vault, folder);
    // Starting at top hides the folders above a shared scope. For the chain root, a, b, c with top
    // b, the tree holds b and c, and c is the active one.
    for (qsizetype i = chain.indexOf(top); i >= 0 && i < chain.size(); ++i)
        tree.append(folder_json(vault, vault.objects.value(chain.at(i)), chain.at(i) == folder));
    // Children are found by scanning the whole object map for a matching parent id, so the sort
    // afterwards decides the order of the rows. Objects waiting for deletion are listed too, with
    // their delete status in the row.
    QList<const Object *> children;
    for (const Object &object : std::as_const(vault.objects)) {
        if (object.parent_id == folder)
            children.append(&object);
    }
    sort_objects(children);
    QJsonArray entries;
    for (const Object *child : std::as_const(children)) {
        entries.append(entry_json(vault, *child));
    }
    // The planted fault is looked up by the opened folder's id and stays armed after this reply,
    // until the listing-faults switch replaces or clears it.
    QString current = folder;
    if (const auto fault = v.listing_faults.constFind(folder); fault != v.listing_faults.constEnd()) {
        if (fault->what == QLatin1String("current_object_id")) {
            current = fault->object_id;
        } else if (fault->what == QLatin1String("duplicate_child") && !entries.isEmpty()) {
            // Because the rows are sorted, the one repeated is the oldest folder, or the oldest
            // file if there are no folders. An empty folder has nothing to repeat and is listed as
            // it is.
            entries.append(entries.first());
        } else if (fault->what == QLatin1String("foreign_parent") && !entries.isEmpty()) {
            // QJsonArray hands out values, so the row is copied, changed and put back at its
            // place; changing the copy alone would not reach the reply.
            QJsonObject first = entries.first().toObject();
            first.insert(QStringLiteral("parent_object_id"), fault->object_id);
            entries.replace(0, first);
        } else if (fault->what == QLatin1String("not_current")) {
            // A listing that still names an older version of that child.
            for (qsizetype i = 0; i < entries.size(); ++i) {
                QJsonObject entry = entries.at(i).toObject();
                if (entry.value(QStringLiteral("id")).toString() == fault->object_id) {
                    entry.insert(QStringLiteral("is_current_version"), false);
                    entries.replace(i, entry);
                }
            }
        } else if (fault->what == QLatin1String("inject") && vault.objects.contains(fault->object_id)) {
            // Listed here as if it lived in this folder: an ancestor so listed closes a cycle.
            QJsonObject extra = entry_json(vault, vault.objects.value(fault->object_id));
            // The extra row is added after sorting, so it stands last even when it is a folder,
            // and its parent id is overwritten to agree with the folder being listed.
            extra.insert(QStringLiteral("parent_object_id"), folder);
            entries.append(extra);
        }
    }
    const bool shared = !access.full;
    return json_reply(200,
        { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("path"), id_path(vault, folder, top) },
            { QStringLiteral("current_object_id"), current },
            { QStringLiteral("scope_object_id"), shared || !scope.isEmpty() ? top : QString() },
            { QStringLiteral("is_shared_scope"), shared }, { QStringLiteral("folder_tree"), tree },
            { QStringLiteral("entries"), entries } });
}

// Matches opaque tokens against each object's stored search index, without reading names. The
// request is checked in full, the scopes are resolved, the cursor is turned into an offset, and
// the matches are collected anew and sorted before one page is cut. A cursor therefore counts in
// the vault as it is now, not as it was on the first page.
DevReply DevService::VaultRoutes::search(Record &vault, const Access &access)
{
    if (auto refusal = refuse_generation(vault, false))
        return *refusal;
    static const QStringList keys = { QStringLiteral("index_version"), QStringLiteral("normalization_version"),
        QStringLiteral("operator"), QStringLiteral("scope_object_ids"), QStringLiteral("tokens_b64"),
        QStringLiteral("page_size"), QStringLiteral("cursor") };
    const auto body = json_object_body(request);
    if (!body || !keys_within(*body, keys))
        return invalid(QStringLiteral("unknown search keys"));
    // The cursor is the one optional key: a first request leaves it out. An empty cursor string
    // counts as present and is looked up like any other.
    for (const QString &key : keys) {
        if (key != QLatin1String("cursor") && !body->contains(key))
            return invalid(QStringLiteral("a search key is missing"));
    }
    if (!json_integer(body->value(QStringLiteral("index_version")), 1, 1)
        || !json_integer(body->value(QStringLiteral("normalization_version")), 1, 1)
        || body->value(QStringLiteral("operator")) != QLatin1String("and")
        || !body->value(QStringLiteral("scope_object_ids")).isArray()
        || !body->value(QStringLiteral("tokens_b64")).isArray()
        || (body->contains(QStringLiteral("cursor")) && !body->value(QStringLiteral("cursor")).isString()))
        return invalid(QStringLiteral("versions 1 and 1 with the operator and"));
    const auto page_size = json_integer(body->value(QStringLiteral("page_size")), -2147483648LL, 2147483647LL);
    if (!page_size)
        return invalid(QStringLiteral("page_size is a whole number"));
    // Out-of-range sizes are pulled in, not refused: 0 and -5 become 1, and 500 becomes 100. Only
    // a value that is no whole number, or lies beyond the bounds above, is an error.
    const int size = static_cast<int>(std::clamp<std::int64_t>(*page_size, 1, 100));
    const QJsonArray tokens = body->value(QStringLiteral("tokens_b64")).toArray();
    if (tokens.isEmpty() || tokens.size() > 64)
        return invalid(QStringLiteral("1 to 64 tokens"));
    // A set, so a token sent twice counts once for matching; the limit of 64 above was applied to
    // the list as sent.
    QSet<QString> wanted;
    for (const QJsonValue &token : tokens) {
        if (!base64_of_size(token, kTokenBytes))
            return invalid(QStringLiteral("a token is not 32 bytes"));
        wanted.insert(token.toString());
    }
    QStringList scopes;
    const QJsonArray scope_values = body->value(QStringLiteral("scope_object_ids")).toArray();
    if (scope_values.size() > 64)
        return invalid(QStringLiteral("too many scopes"));
    for (const QJsonValue &scope : scope_values) {
        const QString id = scope.toString();
        if (!scope.isString() || !lower_uuid(id))
            return invalid(QStringLiteral("a scope id is not an object id"));
        // Each scope must exist, be a folder and be open to this caller. One bad scope refuses the
        // whole search; it is not dropped from the list.
        const auto it = vault.objects.constFind(id);
        if (it == vault.objects.constEnd() || !it->folder)
            return refuse(404, QStringLiteral("vault_object_not_found"), QStringLiteral("no such scope folder"));
        if (!in_scope(vault, access, id))
            return refuse(403, QStringLiteral("vault_scope_forbidden"), QStringLiteral("outside your scope"));
        scopes.append(id);
    }
    // With no scope named, full access searches from the root and each grant adds its own folder,
    // so a caller with two shared folders searches both at once.
    if (scopes.isEmpty()) {
        if (access.full)
            scopes.append(vault.root_object_id);
        for (const Vault::ScopeGrant *grant : access.scopes)
            scopes.append(grant->scope_object_id);
    }
    // A cursor belongs to one query of one caller: the same scopes, tokens and versions.
    QJsonObject digest_source = *body;
    // Page size and cursor are left out, so the next page may use another size with the same
    // cursor. QJsonObject keeps its keys sorted, so key order in the request does not matter, but
    // reordered tokens or scopes give another digest and the cursor is refused.
    digest_source.remove(QStringLiteral("cursor"));
    digest_source.remove(QStringLiteral("page_size"));
    const QByteArray digest = QCryptographicHash::hash(
        QJsonDocument(digest_source).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256);
    int offset = 0;
    if (body->contains(QStringLiteral("cursor"))) {
        const auto cursor = v.search_cursors.constFind(body->value(QStringLiteral("cursor")).toString());
        // All three ties must hold: vault, caller and query. The cursor is not removed on use, so
        // the same page can be asked for again.
        if (cursor == v.search_cursors.constEnd() || cursor->vault_id != vault.id || cursor->guid != guid
            || cursor->query_digest != digest)
            return refuse(400, QStringLiteral("vault_search_cursor_invalid"), QStringLiteral("not a cursor of this query"));
        offset = cursor->offset;
    }
    QList<const Object *> matches;
    for (const Object &object : std::as_const(vault.objects)) {
        // Passes over objects waiting for deletion, objects without an index, and the scope
        // folders themselves: a search returns what lies inside a scope, not the scope.
        if (object.pending_delete() || object.search_index.isEmpty() || scopes.contains(object.id))
            continue;
        const QJsonObject &index = object.search_index;
        if (index.value(QStringLiteral("index_version")) != 1 || index.value(QStringLiteral("normalization_version")) != 1)
            continue;
        if (!std::any_of(scopes.begin(), scopes.end(),
                [&](const QString &scope) { return at_or_below(vault, object.id, scope); }))
            continue;
        QSet<QString> held;
        for (const QJsonValue &token : index.value(QStringLiteral("tokens_b64")).toArray())
            held.insert(token.toString());
        // This is the "and" operator as a subset test. Wanted a and b is met by an object holding
        // a, b and c, but not by one holding just a.
        if (held.contains(wanted))
            matches.append(&object);
    }
    // Paging by offset needs the same order on each request, so the sort must come before the cut.
    sort_objects(matches);
    QJsonArray entries;
    for (int i = offset; i < matches.size() && i < offset + size; ++i)
        entries.append(entry_json(vault, *matches.at(i)));
    QString next;
    // With 120 matches and a size of 50, offsets 0 and 50 each give 50 rows and a cursor. Offset
    // 100 gives 20 rows and an empty cursor, since 150 is not below 120.
    if (offset + size < matches.size()) {
        next = random_token(24);
        v.search_cursors.insert(next, { vault.id, guid, digest, offset + size });
    }
    return json_reply(200,
        { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("path"), QStringLiteral("/") },
            { QStringLiteral("current_object_id"), QString() },
            { QStringLiteral("scope_object_id"), scopes.size() == 1 ? scopes.front() : QString() },
            { QStringLiteral("is_shared_scope"), !access.full }, { QStringLiteral("folder_tree"), QJsonArray() },
            { QStringLiteral("entries"), entries }, { QStringLiteral("private_search"), true },
            { QStringLiteral("cursor"), next }, { QStringLiteral("result_count"), static_cast<int>(matches.size()) } });
}

// Pages through the activity from the end of the list towards its start. The client repeats the
// time and id of the last event it received, and the next page begins just before that one.
DevReply DevService::VaultRoutes::activity(Record &vault, const Access &access)
{
    if (!access.owner)
        return refuse(403, QStringLiteral("vault_owner_required"), QStringLiteral("only the owner reads the activity"));
    if (auto refusal = refuse_generation(vault, false))
        return *refusal;
    const auto query = query_items(
        request, { QStringLiteral("limit"), QStringLiteral("before_event_at"), QStringLiteral("before_guid") });
    if (!query)
        return invalid(QStringLiteral("unknown or repeated query keys"));
    // At most 18 digits, so the text fits a 64-bit number, and signs, spaces and an empty value do
    // not match.
    static const QRegularExpression decimal(QStringLiteral("^[0-9]{1,18}$"));
    int limit = 25;
    if (query->contains(QStringLiteral("limit"))) {
        const QString text = query->value(QStringLiteral("limit"));
        // Text that is no number becomes 0, and so does one too big for toInt; the range check
        // then refuses both.
        limit = decimal.match(text).hasMatch() ? text.toInt() : 0;
        if (limit < 1 || limit > 25)
            return invalid(QStringLiteral("limit is 1 to 25"));
    }
    // A small cap lets a test page through a few events.
    if (v.activity_page_cap > 0)
        limit = std::min(limit, v.activity_page_cap);
    const bool has_at = query->contains(QStringLiteral("before_event_at"));
    const bool has_guid = query->contains(QStringLiteral("before_guid"));
    const DevReply bad_cursor = refuse(
        400, QStringLiteral("vault_activity_cursor_invalid"), QStringLiteral("the cursor names no event of this vault"));
    qsizetype start = vault.activity.size() - 1;
    // The two cursor parts count only as a pair; one without the other is refused.
    if (has_at != has_guid)
        return bad_cursor;
    if (has_at) {
        const QString at = query->value(QStringLiteral("before_event_at"));
        const QString id = query->value(QStringLiteral("before_guid"));
        qsizetype found = -1;
        for (qsizetype i = 0; i < vault.activity.size(); ++i) {
            // The time is compared as text, so 0100 does not match an event at 100. Both id and
            // time must belong to the same event.
            if (vault.activity.at(i).id == id && decimal.match(at).hasMatch()
                && QString::number(vault.activity.at(i).event_at) == at)
                found = i;
        }
        if (found < 0)
            return bad_cursor;
        // Starting one below the found event keeps it from being sent twice. If it was the first
        // in the list, start is -1 and the page is empty.
        start = found - 1;
    }
    QJsonArray items;
    // Declared outside the loop because its final value tells what is left. With seven events and
    // a limit of 3, the loop sends 6, 5 and 4 and leaves i at 3, so more is true and the event at
    // i + 1 = 4 is the next cursor.
    qsizetype i = start;
    for (; i >= 0 && items.size() < limit; --i) {
        const Vault::ActivityEvent &event = vault.activity.at(i);
        QJsonObject item { { QStringLiteral("id"), event.id }, { QStringLiteral("event_type"), event.event_type },
            { QStringLiteral("title"), event_title(event.event_type) }, { QStringLiteral("body"), QString() },
            { QStringLiteral("when"), display_time_label(event.event_at) },
            { QStringLiteral("user_email"), email_of(event.actor) },
            { QStringLiteral("target_object_id"), event.target_object_id },
            { QStringLiteral("target_parent_object_id"), event.target_parent_object_id },
            { QStringLiteral("target_kind"), event.target_kind }, { QStringLiteral("object_kind"), event.object_kind },
            { QStringLiteral("transfer_kind"), QString() },
            { QStringLiteral("event_at_epoch"), static_cast<qint64>(event.event_at) },
            { QStringLiteral("bytes_delta"), static_cast<qint64>(event.bytes_after - event.bytes_before) },
            { QStringLiteral("bytes_before"), static_cast<qint64>(event.bytes_before) },
            { QStringLiteral("bytes_after"), static_cast<qint64>(event.bytes_after) },
            { QStringLiteral("is_transfer_activity"), false } };
        // Unlike the other fields, this key is left out altogether when the event has no envelope.
        if (!event.envelope.isEmpty())
            item.insert(QStringLiteral("encrypted_metadata"), event.envelope);
        items.append(item);
    }
    const bool more = i >= 0;
    const Vault::ActivityEvent *last = items.isEmpty() ? nullptr : &vault.activity.at(i + 1);
    return json_reply(200,
        { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("page_size"), limit },
            { QStringLiteral("has_more"), more },
            { QStringLiteral("next_before_event_at"), more && last ? static_cast<qint64>(last->event_at) : 0 },
            { QStringLiteral("next_before_guid"), more && last ? last->id : QString() },
            { QStringLiteral("items"), items } });
}

} // namespace vorlen::devservice
