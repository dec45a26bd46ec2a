/*
 * Turns the read-side requests for a vault (overview, folder listing, search, activity, intakes)
 * into typed results. A method builds the path with the vault id encoded as one segment, sends the
 * request, and lets a shared helper settle errors and pass out the reply's JSON object. If that
 * helper reports success, a reader copies the object into the result; otherwise the payload part
 * of the result keeps its defaults. The readers are free functions over JSON with no network
 * access, and the listing reader serves both folder browsing and search. Readers supply fallbacks
 * for absent keys, so the defaults chosen here decide how a sparse reply looks to callers.
 */
#include "desktop_client/vault/vault_client.h"

#include "core/desktop_url_rule.h"
#include "desktop_client/vault/vault_client_p.h"
#include "desktop_client/vault/vault_json_readers.h"

#include <QJsonValue>
#include <QUrlQuery>

namespace vorlen::desktop::vault {

namespace {

// Query values are encoded here, so no character of an id can start another query item.
void add_query_item(QUrlQuery &query, const QString &key, const QString &value)
{
    // Percent-encoding leaves ASCII bytes, so fromLatin1 loses nothing: `a&b` goes out as `a%26b`
    // and `+` as `%2B`. The key is added as it is, so callers must pass plain literals.
    query.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
}

// Writes to its outputs only when a non-empty envelope object exists. A missing key, a null or a
// non-object value becomes an empty object and leaves both as the caller initialised them, so
// `present` must start out false.
void browse_read_envelope(const QJsonObject &o, VaultEncryptedMetadata *metadata, bool *present)
{
    const QJsonObject envelope = o.value(QStringLiteral("encrypted_metadata")).toObject();
    if (envelope.isEmpty())
        return;
    *present = true;
    *metadata = encrypted_metadata_from_json(envelope);
}

VaultFolder folder_from_json(const QJsonObject &o)
{
    VaultFolder f;
    f.object_id = json_plain_string(o, QStringLiteral("object_id"));
    f.parent_object_id = json_plain_string(o, QStringLiteral("parent_object_id"));
    f.label = json_plain_string(o, QStringLiteral("label"));
    f.path = json_plain_string(o, QStringLiteral("path"));
    f.active = json_bool_or(o, QStringLiteral("active"), false);
    browse_read_envelope(o, &f.encrypted_metadata, &f.has_encrypted_metadata);
    return f;
}

// The order matters near the end: the pending-delete flag uses the deletion fields read before it,
// and the intake flag is adjusted only after the envelope has been read.
VaultEntry entry_from_json(const QJsonObject &o)
{
    VaultEntry e;
    e.object_id = json_plain_string(o, QStringLiteral("id"));
    e.name = json_plain_string(o, QStringLiteral("name"));
    e.type = json_plain_string(o, QStringLiteral("type"));
    e.type_label = json_plain_string(o, QStringLiteral("type_label")).trimmed();
    // A label of blanks counts as missing because it was trimmed first. The comparison is exact,
    // so type `folder` gives "Folder" while an empty or unknown type gives "File".
    if (e.type_label.isEmpty())
        e.type_label = e.type == QLatin1String("folder") ? QStringLiteral("Folder")
                                                         : QStringLiteral("File");
    e.size_label = json_plain_string(o, QStringLiteral("size_label"));
    e.plain_byte_size = json_int64_or(o, QStringLiteral("plain_byte_size"), 0);
    e.version = json_int_or(o, QStringLiteral("version"), 0);
    e.version_label = json_plain_string(o, QStringLiteral("version_label"));
    e.updated_at_epoch = json_int64_or(o, QStringLiteral("updated_at"), 0);
    e.updated_label = json_plain_string(o, QStringLiteral("updated_label"));
    e.note = json_plain_string(o, QStringLiteral("note"));
    e.mime_hint = json_plain_string(o, QStringLiteral("mime_hint"));
    e.mime_type = json_plain_string(o, QStringLiteral("mime_type"));
    e.path = json_plain_string(o, QStringLiteral("path"));
    e.parent_object_id = json_plain_string(o, QStringLiteral("parent_object_id"));
    e.delete_status = json_plain_string(o, QStringLiteral("delete_status"));
    e.deleting_at = json_plain_string(o, QStringLiteral("deleting_at"));
    e.fully_deleted_at = json_plain_string(o, QStringLiteral("fully_deleted_at"));
    e.deleting_at_epoch = json_generic_int64(o.value(QStringLiteral("deleting_at_epoch")));
    e.fully_deleted_at_epoch = json_int64_or(o, QStringLiteral("fully_deleted_at_epoch"), 0);
    // An entry that doesn't state this flag is treated as the current version, unlike the other
    // flags here, which fall back to false.
    e.is_current_version = json_bool_or(o, QStringLiteral("is_current_version"), true);
    // Any one of three signs marks the entry as pending. With the flag absent, an empty
    // `deleting_at` and a `deleting_at_epoch` of 5, the result is true; even an explicit false in
    // the flag can't overrule a date.
    e.is_pending_delete = o.value(QStringLiteral("is_pending_delete")).toBool(false)
        || !e.deleting_at.trimmed().isEmpty() || e.deleting_at_epoch > 0;
    e.is_vault_intake_upload = json_bool_or(o, QStringLiteral("is_vault_intake_upload"), false);
    browse_read_envelope(o, &e.encrypted_metadata, &e.has_encrypted_metadata);
    // The envelope can only switch the flag on. A false read just above is overridden when the key
    // source is 2, but a true is never cleared by another source.
    if (e.has_encrypted_metadata && e.encrypted_metadata.metadata_key_source == 2)
        e.is_vault_intake_upload = true;
    return e;
}

} // namespace

// ---- readers ----

VaultOverview overview_from_json(const QJsonObject &o)
{
    VaultOverview v;
    v.vault_id = json_plain_string(o, QStringLiteral("vault_id"));
    v.display_name = json_plain_string(o, QStringLiteral("display_name"));
    // The plain counts are only fallbacks for the `total_` ones: with `folder_count` 3 and
    // `total_folder_count` 10 the result is 10, and without the total it is 3.
    const int folders = json_int_or(o, QStringLiteral("folder_count"), 0);
    const int files = json_int_or(o, QStringLiteral("file_count"), 0);
    v.folder_count = json_int_or(o, QStringLiteral("total_folder_count"), folders);
    v.file_count = json_int_or(o, QStringLiteral("total_file_count"), files);
    // The sum of two 32-bit counts of the service may not fit; it is only a default.
    const qint64 sum = static_cast<qint64>(v.folder_count) + v.file_count;
    // Saturates instead of wrapping: 2,000,000,000 folders plus 2,000,000,000 files make
    // 4,000,000,000 in 64 bits, which becomes 2,147,483,647 here. Narrowing directly would give a
    // negative count.
    const int sum_default = sum > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
        : sum < std::numeric_limits<int>::min()                   ? std::numeric_limits<int>::min()
                                                                  : static_cast<int>(sum);
    // Preference runs from `total_item_count` to `object_count` to the computed sum, so the sum
    // matters only when the reply carries neither count.
    v.object_count = json_int_or(o, QStringLiteral("total_item_count"),
                                 json_int_or(o, QStringLiteral("object_count"), sum_default));
    v.is_vault_intake = json_bool_or(o, QStringLiteral("is_vault_intake"), false);
    v.is_pending_delete = json_bool_or(o, QStringLiteral("is_pending_delete"), false);
    v.deleting_at = json_plain_string(o, QStringLiteral("deleting_at"));
    // A missing or non-object `storage` becomes an empty object, so the reads below run on it
    // without a separate check and produce their fallbacks.
    const QJsonObject storage = o.value(QStringLiteral("storage")).toObject();
    v.storage_current_size_label = json_plain_string(storage, QStringLiteral("current_size_label"));
    v.storage_workspace_current_size_label
        = json_plain_string(storage, QStringLiteral("workspace_current_size_label"));
    v.storage_included_size_label
        = json_plain_string(storage, QStringLiteral("included_size_label"));
    v.storage_overage_size_label = json_plain_string(storage, QStringLiteral("overage_size_label"));
    v.storage_offering_label = json_plain_string(storage, QStringLiteral("offering_label"));
    // Two keys can carry this permission, the first taking precedence. When neither is present the
    // details stay hidden.
    v.storage_billing_details_visible
        = json_bool_or(storage, QStringLiteral("billing_details_visible"),
                       json_bool_or(storage, QStringLiteral("can_view_billing_details"), false));
    const QJsonArray cards = o.value(QStringLiteral("summary_cards")).toArray();
    // The array size is an upper bound, since items that aren't objects are skipped below.
    v.summary_cards.reserve(static_cast<std::size_t>(cards.size()));
    for (const QJsonValue &value : cards) {
        if (!value.isObject())
            continue;
        const QJsonObject card = value.toObject();
        v.summary_cards.push_back({json_plain_string(card, QStringLiteral("label")),
                                   json_plain_string(card, QStringLiteral("value")),
                                   json_plain_string(card, QStringLiteral("description"))});
    }
    return v;
}

// Takes the object by value because it removes the entries from it while reading. A caller that
// moves its object in gives up the last other reference, which lets a large listing shrink as it
// is converted; a caller that passes a copy gets the same result with a higher memory peak. Rows
// are appended, so `browser` should arrive empty.
void fill_browser_from_json(VaultBrowser &browser, QJsonObject o)
{
    browser.vault_id = json_plain_string(o, QStringLiteral("vault_id"));
    browser.path = json_plain_string(o, QStringLiteral("path"));
    browser.current_object_id = json_plain_string(o, QStringLiteral("current_object_id"));
    browser.scope_object_id = json_plain_string(o, QStringLiteral("scope_object_id"));
    browser.is_shared_scope = json_bool_or(o, QStringLiteral("is_shared_scope"), false);
    for (const QJsonValue &value : o.value(QStringLiteral("folder_tree")).toArray()) {
        if (value.isObject())
            browser.folder_tree.push_back(folder_from_json(value.toObject()));
    }
    // Taking the array out, rather than reading it with value(), stops `o` from holding a second
    // reference to it. With that reference left, the first replace() below would copy the array
    // instead of changing it in place.
    QJsonArray entries = o.take(QStringLiteral("entries")).toArray();
    browser.entries.reserve(static_cast<std::size_t>(entries.size()));
    // The texts that most entries of a folder share (its id, type and labels) are kept once.
    VaultEntry last;
    // QString buffers are reference counted, so assigning an equal string changes no text but
    // drops the duplicate buffer. Only the latest value is remembered: for types `file`, `file`,
    // `folder` the second reuses the first buffer and the third becomes the new candidate.
    // Alternating values therefore gain nothing, but are still correct.
    const auto share = [](QString &value, QString &previous) {
        if (value == previous)
            value = previous;
        else
            previous = value;
    };
    // Items are overwritten with null rather than removed, so the size and the later indexes stay
    // valid during the loop.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonValue value = entries.at(i);
        // When nothing else shares the array, this frees the item once `value` goes.
        entries.replace(i, QJsonValue());
        if (!value.isObject())
            continue;
        VaultEntry e = entry_from_json(value.toObject());
        // These members tend to repeat from row to row; ids, names and paths of the entries
        // themselves are left out. A new field belongs in this list only if neighbouring entries
        // often have the same text.
        for (QString VaultEntry::*field :
             {&VaultEntry::parent_object_id, &VaultEntry::type, &VaultEntry::type_label,
              &VaultEntry::size_label, &VaultEntry::version_label, &VaultEntry::updated_label,
              &VaultEntry::delete_status, &VaultEntry::mime_type})
            share(e.*field, last.*field);
        // Sharing has to happen before this move, which leaves `e` without usable contents. `last`
        // holds its own references, so it stays valid for the next round.
        browser.entries.push_back(std::move(e));
    }
}

void fill_private_search_from_json(VaultPrivateSearchResult &result, const QJsonObject &o)
{
    result.private_search = json_bool_or(o, QStringLiteral("private_search"), true);
    result.cursor = json_plain_string(o, QStringLiteral("cursor"));
    // The fallback counts raw array items, while the browser reader drops non-objects. Five items
    // with one null among them give a count of 5 but four entries, so this number must not be used
    // to index `browser.entries`. The min() keeps the cast to int in range.
    result.result_count = json_int_or(o, QStringLiteral("result_count"),
                                      static_cast<int>(std::min<qsizetype>(
                                          o.value(QStringLiteral("entries")).toArray().size(),
                                          std::numeric_limits<int>::max())));
    // Passing the const object makes a copy for the reader to take apart, so the caller's object
    // keeps its entries.
    fill_browser_from_json(result.browser, o);
}

// Keeps the page size between 1 and 25: 0 or a negative value becomes 1, and 100 becomes 25.
int vault_activity_limit(int limit)
{
    return std::clamp(limit, 1, 25);
}

VaultActivityItem activity_item_from_json(const QJsonObject &o)
{
    VaultActivityItem i;
    i.id = json_plain_string(o, QStringLiteral("id"));
    i.event_type = json_plain_string(o, QStringLiteral("event_type"));
    // `event_label` stands in when the reply has no usable `title`.
    i.title = json_string_or(o, QStringLiteral("title"),
                             json_plain_string(o, QStringLiteral("event_label")));
    i.body = json_plain_string(o, QStringLiteral("body"));
    i.when = json_plain_string(o, QStringLiteral("when"));
    i.user_email = json_plain_string(o, QStringLiteral("user_email"));
    i.target_object_id = json_plain_string(o, QStringLiteral("target_object_id"));
    i.target_parent_object_id = json_plain_string(o, QStringLiteral("target_parent_object_id"));
    i.target_kind = json_plain_string(o, QStringLiteral("target_kind"));
    i.object_kind = json_plain_string(o, QStringLiteral("object_kind"));
    i.transfer_kind = json_plain_string(o, QStringLiteral("transfer_kind"));
    i.event_at_epoch = json_int64_or(o, QStringLiteral("event_at_epoch"), 0);
    i.bytes_delta = json_int64_or(o, QStringLiteral("bytes_delta"), 0);
    i.bytes_before = json_int64_or(o, QStringLiteral("bytes_before"), 0);
    i.bytes_after = json_int64_or(o, QStringLiteral("bytes_after"), 0);
    i.is_transfer_activity = json_bool_or(o, QStringLiteral("is_transfer_activity"), false);
    browse_read_envelope(o, &i.encrypted_metadata, &i.has_encrypted_metadata);
    return i;
}

// Values the reply leaves out fall back to what was asked for. The limit must be the clamped one:
// a caller asking for 100 had 25 sent, so 25 is the page size to report.
void fill_activity_from_json(VaultActivityResult &result, const QJsonObject &o,
                             const QString &vault_id, int clamped_limit)
{
    result.vault_id = json_string_or(o, QStringLiteral("vault_id"), vault_id);
    result.page_size = json_strict_int_or(o, QStringLiteral("page_size"), clamped_limit);
    result.has_more = json_bool_or(o, QStringLiteral("has_more"), false);
    // The time and the guid below form one position. Both are needed to continue, since activity()
    // ignores a position with either half missing.
    result.next_before_event_at
        = json_generic_int64(o.value(QStringLiteral("next_before_event_at")));
    result.next_before_guid = json_plain_string(o, QStringLiteral("next_before_guid"));
    for (const QJsonValue &value : o.value(QStringLiteral("items")).toArray()) {
        if (value.isObject())
            result.items.push_back(activity_item_from_json(value.toObject()));
    }
}

// Also defines the settings of an intake whose reply has none: an empty object gives human
// verification on, the other switches off and 30 days. Changing a default here changes both the
// vault-wide settings and those of each listed intake.
VaultIntakeSettings vault_intake_settings_from_json(const QJsonObject &o)
{
    VaultIntakeSettings s;
    s.instructions = json_plain_string(o, QStringLiteral("instructions"));
    s.require_sender_note = json_bool_or(o, QStringLiteral("require_sender_note"), false);
    s.require_access_code = json_bool_or(o, QStringLiteral("require_access_code"), false);
    s.require_human_verification
        = json_bool_or(o, QStringLiteral("require_human_verification"), true);
    s.access_code_configured = json_bool_or(o, QStringLiteral("access_code_configured"), false);
    s.auto_expire = json_bool_or(o, QStringLiteral("auto_expire"), false);
    s.expire_after_days = json_int_or(o, QStringLiteral("expire_after_days"), 30);
    s.notify_on_upload = json_bool_or(o, QStringLiteral("notify_on_upload"), false);
    s.notify_targets = string_vector_from_json(o.value(QStringLiteral("notify_targets")).toArray());
    s.allow_directory_uploads = json_bool_or(o, QStringLiteral("allow_directory_uploads"), false);
    // Absent and null both leave the limit unset, which stays distinct from a stored 0. Without
    // this check the fallback of 0 would make the field look set.
    const QJsonValue limit = o.value(QStringLiteral("max_upload_size_bytes"));
    if (!limit.isUndefined() && !limit.isNull())
        s.max_upload_size_bytes = json_int64_or(o, QStringLiteral("max_upload_size_bytes"), 0);
    return s;
}

// Not an exact inverse of the reader: texts are trimmed, blank targets dropped, and
// `access_code_configured` is not written.
QJsonObject vault_intake_settings_to_json(const VaultIntakeSettings &s, const QString &access_code)
{
    QJsonArray targets;
    // Targets `" ops "` and `"  "` come out as the single item `"ops"`. Order and duplicates are
    // kept.
    for (const QString &target : s.notify_targets) {
        const QString trimmed = target.trimmed();
        if (!trimmed.isEmpty())
            targets.append(trimmed);
    }
    // Two values depend on others. With `auto_expire` off, 30 days are written as 0, so the stored
    // number doesn't survive a round trip. An unset, zero or negative size limit is written as an
    // explicit null, not left out.
    QJsonObject o{
        {QStringLiteral("instructions"), s.instructions.trimmed()},
        {QStringLiteral("require_sender_note"), s.require_sender_note},
        {QStringLiteral("require_access_code"), s.require_access_code},
        {QStringLiteral("require_human_verification"), s.require_human_verification},
        {QStringLiteral("auto_expire"), s.auto_expire},
        {QStringLiteral("expire_after_days"), s.auto_expire ? s.expire_after_days : 0},
        {QStringLiteral("notify_on_upload"), s.notify_on_upload},
        {QStringLiteral("notify_targets"), targets},
        {QStringLiteral("allow_directory_uploads"), s.allow_directory_uploads},
        {QStringLiteral("max_upload_size_bytes"),
         s.max_upload_size_bytes && *s.max_upload_size_bytes > 0
             ? QJsonValue(static_cast<qint64>(*s.max_upload_size_bytes))
             : QJsonValue(QJsonValue::Null)},
    };
    // The code is kept out of the settings struct and added only when required and not blank.
    // Otherwise the key is absent altogether, rather than sent as an empty string.
    const QString code = access_code.trimmed();
    if (s.require_access_code && !code.isEmpty())
        o.insert(QStringLiteral("access_code"), code);
    return o;
}

void fill_intake_list_from_json(VaultIntakeListResult &result, const QJsonObject &o,
                                const QString &vault_id, bool allow_local_http)
{
    result.vault_id = json_string_or(o, QStringLiteral("vault_id"), vault_id);
    result.vault_intake_settings = vault_intake_settings_from_json(
        o.value(QStringLiteral("vault_intake_settings")).toObject());
    for (const QJsonValue &value : o.value(QStringLiteral("items")).toArray()) {
        if (!value.isObject())
            continue;
        const QJsonObject item = value.toObject();
        VaultIntakeSummary summary;
        summary.id = json_plain_string(item, QStringLiteral("id"));
        summary.name = json_plain_string(item, QStringLiteral("name"));
        summary.status = json_plain_string(item, QStringLiteral("status"));
        summary.route_label = json_plain_string(item, QStringLiteral("route_label"));
        summary.meta_label = json_plain_string(item, QStringLiteral("meta_label"));
        const QString link = json_plain_string(item, QStringLiteral("public_url"));
        // Strict parsing makes a malformed link an invalid URL instead of repairing it. A link
        // that fails the rule is left empty while its intake stays in the list, so users of
        // `public_url` must handle an empty value.
        if (desktop_url_is_allowed(QUrl(link, QUrl::StrictMode), allow_local_http))
            summary.public_url = link;
        summary.deleting_at = json_plain_string(item, QStringLiteral("deleting_at"));
        // An intake without its own settings gets the reader's defaults, not the vault-wide
        // settings read above.
        summary.settings = vault_intake_settings_from_json(
            item.value(QStringLiteral("vault_intake_settings")).toObject());
        result.items.push_back(std::move(summary));
    }
}

// ---- methods ----

VaultOverviewResult VaultClient::overview(const QString &vault_id)
{
    VaultOverviewResult result;
    const VaultReplyParts reply = direct_request(
        QStringLiteral("overview"), "GET",
        request_url(QStringLiteral("/api/v1/vaults/%1/overview").arg(vault_path_segment(vault_id))),
        nullptr);
    QJsonObject object;
    if (compose_direct_reply(result, reply, VaultReplyShape::object,
                             QStringLiteral("Could not load Vault overview."), &object, nullptr))
        result.overview = overview_from_json(object);
    return result;
}

VaultBrowserResult VaultClient::browser(const QString &vault_id, const QString &parent_object_id,
                                        const QString &scope_object_id,
                                        const QString &selected_object_id)
{
    VaultBrowserResult result;
    QUrl url
        = request_url(QStringLiteral("/api/v1/vaults/%1/browser").arg(vault_path_segment(vault_id)));
    QUrlQuery query;
    // Trimming comes before the emptiness test, so an id of blanks is omitted rather than sent as
    // an empty item. If all three are blank, the URL gets no query.
    const std::pair<QString, QString> items[] = {
        {QStringLiteral("parent_object_id"), parent_object_id.trimmed()},
        {QStringLiteral("scope_object_id"), scope_object_id.trimmed()},
        {QStringLiteral("selected_object_id"), selected_object_id.trimmed()},
    };
    for (const auto &[key, value] : items) {
        if (!value.isEmpty())
            add_query_item(query, key, value);
    }
    if (!query.isEmpty())
        url.setQuery(query);
    VaultDirectOptions options;
    // Folder listings use their own reply size limit; the other GET calls here pass no options.
    options.body_limit = kVaultListingReplyBodyLimit;
    VaultReplyParts reply = direct_request(QStringLiteral("browser"), "GET", url, nullptr, options);
    QJsonObject object;
    if (compose_direct_reply(result, reply, VaultReplyShape::object,
                             QStringLiteral("Could not browse Vault."), &object, nullptr)) {
        // The parsed document holds everything now; a large listing's text need not stay beside it.
        reply.body = QByteArray();
        // The move matters for memory: it leaves the reader as the holder of the parsed entries so
        // it can free them one by one. `object` must not be read afterwards.
        fill_browser_from_json(result.browser, std::move(object));
    }
    return result;
}

// Unlike the GET methods, this one sends its criteria as a JSON body, so search terms don't appear
// in the URL.
VaultPrivateSearchResult VaultClient::private_search(const QString &vault_id,
                                                     const VaultPrivateSearchRequest &request)
{
    VaultPrivateSearchResult result;
    QJsonObject object;
    if (send_for_object(result, QStringLiteral("private_search"),
                        QStringLiteral("/api/v1/vaults/%1/search").arg(vault_path_segment(vault_id)),
                        vault_private_search_request_to_json(request),
                        QStringLiteral("Could not search Vault."), &object))
        fill_private_search_from_json(result, object);
    return result;
}

VaultActivityResult VaultClient::activity(const QString &vault_id,
                                          const VaultActivityRequest &request)
{
    VaultActivityResult result;
    const int limit = vault_activity_limit(request.limit);
    QUrl url
        = request_url(QStringLiteral("/api/v1/vaults/%1/activity").arg(vault_path_segment(vault_id)));
    QUrlQuery query;
    add_query_item(query, QStringLiteral("limit"), QString::number(limit));
    const QString guid = request.before_guid.trimmed();
    // The position is sent whole or not at all. A time of 5 with a blank guid sends just the
    // limit, the same request as one with no position.
    if (request.before_event_at > 0 && !guid.isEmpty()) {
        add_query_item(query, QStringLiteral("before_event_at"),
                       QString::number(static_cast<qlonglong>(request.before_event_at)));
        add_query_item(query, QStringLiteral("before_guid"), guid);
    }
    url.setQuery(query);
    const VaultReplyParts reply = direct_request(QStringLiteral("activity"), "GET", url, nullptr);
    QJsonObject object;
    if (compose_direct_reply(result, reply, VaultReplyShape::object,
                             QStringLiteral("Could not load Vault activity."), &object, nullptr))
        fill_activity_from_json(result, object, vault_id, limit);
    return result;
}

VaultIntakeListResult VaultClient::list_vault_intakes(const QString &vault_id)
{
    VaultIntakeListResult result;
    const VaultReplyParts reply = direct_request(
        QStringLiteral("list_vault_intakes"), "GET",
        request_url(
            QStringLiteral("/api/v1/vaults/%1/vault-intakes").arg(vault_path_segment(vault_id))),
        nullptr);
    QJsonObject object;
    if (compose_direct_reply(result, reply, VaultReplyShape::object,
                             QStringLiteral("Could not load Vault Intake settings."), &object,
                             nullptr))
        fill_intake_list_from_json(result, object, vault_id, config_.allow_local_http);
    return result;
}

} // namespace vorlen::desktop::vault
