/*
 * Keeps the resume state of vault transfers in SQLite, one row per transfer, along with the upload
 * key bundles whose entries hold wrapped file keys. One column list shapes the upsert, the bound
 * parameters and the positional reads, so these change together. A full removal deletes the rows,
 * then the bundle entries they name, then a bundle with no entries left, and collects the secret
 * references involved. Callers get those references only after the commit or savepoint release
 * succeeds. Saves can write bundle, entries, resume rows and queue rows in one transaction, so a
 * failure undoes them together.
 */
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"
#include "desktop_client/vault/vault_download_auth.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QSqlError>

#include <cmath>
#include <functional>
#include <limits>

namespace vorlen::desktop {

using namespace state_store;

namespace {

// The order is a contract: the upsert binds these columns from 1 and the reader takes them from 0,
// so `updated_at` is parameter 45 and index 44. A new column needs its place here, in the enum, in
// the binding and in the reader. The separator must be a comma and one space, because the list is
// split on exactly that.
constexpr char kResumeColumns[]
    = "transfer_id, direction, workspace_id, vault_id, parent_object_id, "
      "search_scope_object_id, scope_object_id, object_id, object_version, metadata_generation, "
      "local_path, destination_root, output_commit_policy, display_name, batch_id, "
      "relative_path, local_relative_path, file_size, file_last_modified_ms, "
      "source_identity_json, expected_file_format_json, has_authenticated_format_expectation, "
      "require_output_path_absent, chunk_size, chunk_count, chunks_done, bytes_done, "
      "bytes_total, prepared, resume_eligible, auto_resume, upload_file_key_ref, "
      "public_vault_intake_upload, public_vault_intake_url, public_vault_intake_api_base_url, "
      "vault_intake_public_key_b64, upload_prepare_token_ref, sender_note_ref, access_code_ref, "
      "require_human_verification, upload_format_version, finalize_upload_request_json, "
      "authorization_generation, last_error, updated_at";

// The upsert's parameters: the columns of `kResumeColumns` by position, from 1.
namespace resume_column {
// Apart from the first, the values follow from position, so a name inserted in the middle shifts
// every later parameter by one. `end` stands one past the last column.
enum Parameter : int {
    transfer_id = 1, direction, workspace_id, vault_id, parent_object_id, search_scope_object_id,
    scope_object_id, object_id, object_version, metadata_generation, local_path, destination_root,
    output_commit_policy, display_name, batch_id, relative_path, local_relative_path, file_size,
    file_last_modified_ms, source_identity_json, expected_file_format_json,
    has_authenticated_format_expectation, require_output_path_absent, chunk_size, chunk_count,
    chunks_done, bytes_done, bytes_total, prepared, resume_eligible, auto_resume,
    upload_file_key_ref, public_vault_intake_upload, public_vault_intake_url,
    public_vault_intake_api_base_url, vault_intake_public_key_b64, upload_prepare_token_ref,
    sender_note_ref, access_code_ref, require_human_verification, upload_format_version,
    finalize_upload_request_json, authorization_generation, last_error, updated_at,
    end
};
} // namespace resume_column

// This catches a column added on one side only. It compares counts, not names, so two names
// swapped in just one of the lists still compile and would store values under the wrong columns.
static_assert(comma_separated_count(kResumeColumns) == resume_column::end - 1);

// Every file's admission saves its row, so the upsert runs through SQLite's own API, kept by the
// address of this one text.
QByteArray resume_upsert_sql()
{
    const QStringList columns = QString::fromLatin1(kResumeColumns).split(QStringLiteral(", "));
    QStringList placeholders;
    QStringList updates;
    for (qsizetype i = 0; i < columns.size(); ++i) {
        placeholders << QStringLiteral("?%1").arg(i + 1);
        // `transfer_id` is the conflict key and so stays as it is. Every other column is
        // overwritten from the row that was offered, for example `chunk_size =
        // excluded.chunk_size`; a save replaces the whole row and merges nothing.
        if (columns.at(i) != QLatin1String("transfer_id"))
            updates << columns.at(i) + QStringLiteral(" = excluded.") + columns.at(i);
    }
    return QStringLiteral("insert into vault_resume_transfers(%1) values(%2) on "
                          "conflict(transfer_id) do update set %3")
        .arg(columns.join(QStringLiteral(", ")), placeholders.join(QStringLiteral(", ")),
            updates.join(QStringLiteral(", ")))
        .toUtf8();
}

// Stores the five plain fields. The validity flag and the legacy nonce flag are not written; the
// parser below derives both from the JSON it finds.
QString format_to_json_text(const vault::VaultEncryptedFileFormat &format)
{
    QJsonObject object;
    object.insert(QStringLiteral("format_id"), format.format_id);
    object.insert(QStringLiteral("format_version"), format.format_version);
    object.insert(QStringLiteral("chunk_nonce_scheme"), format.chunk_nonce_scheme);
    object.insert(QStringLiteral("manifest_auth_algorithm"), format.manifest_auth_algorithm);
    object.insert(QStringLiteral("manifest_auth_tag_b64"), format.manifest_auth_tag_b64);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Never reports an error: text that is not a JSON object is treated as an empty object, which
// gives empty strings, version 0 and `format_version_valid` false.
vault::VaultEncryptedFileFormat vault_format_from_json_text(const QString &text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    const QJsonObject object = document.isObject() ? document.object() : QJsonObject();
    vault::VaultEncryptedFileFormat format;
    format.format_id = object.value(QStringLiteral("format_id")).toString();
    format.chunk_nonce_scheme = object.value(QStringLiteral("chunk_nonce_scheme")).toString();
    format.manifest_auth_algorithm
        = object.value(QStringLiteral("manifest_auth_algorithm")).toString();
    format.manifest_auth_tag_b64 = object.value(QStringLiteral("manifest_auth_tag_b64")).toString();
    const QJsonValue version = object.value(QStringLiteral("format_version"));
    const double number = version.toDouble();
    // JSON numbers arrive as doubles, and casting one outside the int range is undefined, so type,
    // wholeness and range are checked first. 1 passes; 1.5, the string "1", 3000000000 and a
    // missing key all end as version 0 marked invalid.
    if (version.isDouble() && std::isfinite(number) && std::floor(number) == number
        && number >= std::numeric_limits<std::int32_t>::min()
        && number <= std::numeric_limits<std::int32_t>::max()) {
        format.format_version = static_cast<int>(number);
        format.format_version_valid = true;
    } else {
        format.format_version = 0;
        format.format_version_valid = false;
    }
    const QJsonValue legacy = object.value(QStringLiteral("legacy_file_base_nonce_b64"));
    // A missing key means no legacy nonce, and so does an empty string. A value of another type,
    // JSON null included, counts as present, so odd data is not mistaken for a format without one.
    if (legacy.isUndefined())
        format.has_legacy_file_base_nonce = false;
    else if (legacy.isString())
        format.has_legacy_file_base_nonce = !legacy.toString().isEmpty();
    else
        format.has_legacy_file_base_nonce = true;
    return format;
}

// A null text binds NULL, so an unset text is stored as NULL and an empty one as empty text.
void bind_resume_record(KeptSqliteStatement &query, const DesktopVaultResumeRecord &record)
{
    namespace c = resume_column;
    auto flag = [](bool value) { return std::int64_t { value ? 1 : 0 }; };
    // Identifiers are trimmed on the way in because lookups and removals trim theirs and then
    // compare exactly. Paths and display names go in unchanged, since a space at either end can be
    // part of a file name.
    query.bind(c::transfer_id, record.transfer_id.trimmed());
    query.bind(c::direction, vault::vault_transfer_direction_to_string(record.direction));
    query.bind(c::workspace_id, record.workspace_id.trimmed());
    query.bind(c::vault_id, record.vault_id.trimmed());
    query.bind(c::parent_object_id, record.parent_object_id.trimmed());
    query.bind(c::search_scope_object_id, record.search_scope_object_id.trimmed());
    query.bind(c::scope_object_id, record.scope_object_id.trimmed());
    query.bind(c::object_id, record.object_id.trimmed());
    query.bind(c::object_version, record.object_version);
    query.bind(c::metadata_generation, record.metadata_generation);
    query.bind(c::local_path, record.local_path);
    query.bind(c::destination_root, record.destination_root);
    query.bind(c::output_commit_policy, record.output_commit_policy);
    query.bind(c::display_name, record.display_name);
    query.bind(c::batch_id, record.batch_id.trimmed());
    query.bind(c::relative_path, record.relative_path);
    // A blank local path falls back to `relative_path`, so the stored row normally has both. The
    // reader applies the same fallback to rows where the column is blank.
    query.bind(c::local_relative_path,
        record.local_relative_path.trimmed().isEmpty() ? record.relative_path
                                                       : record.local_relative_path);
    query.bind(c::file_size, record.file_size);
    query.bind(c::file_last_modified_ms, record.file_last_modified_ms);
    query.bind(c::source_identity_json, record.source_identity_json);
    query.bind(c::expected_file_format_json, format_to_json_text(record.expected_file_format));
    // The expectation is stored as true only if the format itself is recognised as vault v1. A
    // record that sets the flag with another format is saved with 0.
    query.bind(c::has_authenticated_format_expectation,
        flag(record.has_authenticated_format_expectation
            && vault::is_vault_v1_encrypted_file_format(record.expected_file_format)));
    query.bind(c::require_output_path_absent, flag(record.require_output_path_absent));
    query.bind(c::chunk_size, record.chunk_size);
    query.bind(c::chunk_count, record.chunk_count);
    query.bind(c::chunks_done, record.chunks_done);
    query.bind(c::bytes_done, record.bytes_done);
    query.bind(c::bytes_total, record.bytes_total);
    query.bind(c::prepared, flag(record.prepared));
    query.bind(c::resume_eligible, flag(record.resume_eligible));
    query.bind(c::auto_resume, flag(record.auto_resume));
    query.bind(c::upload_file_key_ref, record.upload_file_key_ref);
    query.bind(c::public_vault_intake_upload, flag(record.public_vault_intake_upload));
    query.bind(c::public_vault_intake_url, url_text_or_null(record.public_vault_intake_url));
    query.bind(c::public_vault_intake_api_base_url,
        url_text_or_null(record.public_vault_intake_api_base_url));
    query.bind(c::vault_intake_public_key_b64, record.vault_intake_public_key_b64);
    query.bind(c::upload_prepare_token_ref, record.upload_prepare_token_ref);
    query.bind(c::sender_note_ref, record.sender_note_ref);
    query.bind(c::access_code_ref, record.access_code_ref);
    query.bind(c::require_human_verification, flag(record.require_human_verification));
    query.bind(c::upload_format_version, record.upload_format_version);
    query.bind(c::finalize_upload_request_json, record.finalize_upload_request_json);
    query.bind(c::authorization_generation, record.authorization_generation);
    query.bind(c::last_error, record.last_error);
    query.bind(c::updated_at, stamp_or_now(record.updated_at));
}

// Reads by position, so the query must select exactly `kResumeColumns`, in that order. A NULL
// column reads as empty text, zero or false.
DesktopVaultResumeRecord resume_record_from_query(const QSqlQuery &query)
{
    auto text = [&query](int index) { return query.value(index).toString(); };
    auto i32 = [&query](int index) { return static_cast<std::int32_t>(query.value(index).toInt()); };
    auto i64 = [&query](int index) {
        return static_cast<std::int64_t>(query.value(index).toLongLong());
    };
    auto flag = [&query](int index) { return query.value(index).toLongLong() != 0; };
    DesktopVaultResumeRecord record;
    record.transfer_id = text(0);
    // Only "download", in any letter case and with outer spaces ignored, means download.
    // Everything else, an empty or unknown value included, reads as upload.
    record.direction = text(1).trimmed().compare(QLatin1String("download"), Qt::CaseInsensitive) == 0
        ? vault::VaultTransferDirection::download
        : vault::VaultTransferDirection::upload;
    record.workspace_id = text(2);
    record.vault_id = text(3);
    record.parent_object_id = text(4);
    record.search_scope_object_id = text(5);
    record.scope_object_id = text(6);
    record.object_id = text(7);
    record.object_version = i32(8);
    record.metadata_generation = i32(9);
    record.local_path = text(10);
    record.destination_root = text(11);
    // Only the values 0 and 1 leave this function: a stored 2, a negative number or NULL reads as
    // 0.
    record.output_commit_policy = i32(12) == 1 ? 1 : 0;
    record.display_name = text(13);
    record.batch_id = text(14);
    record.relative_path = text(15);
    record.local_relative_path = text(16);
    if (record.local_relative_path.trimmed().isEmpty())
        record.local_relative_path = record.relative_path;
    record.file_size = i64(17);
    record.file_last_modified_ms = i64(18);
    record.source_identity_json = text(19);
    record.expected_file_format = vault_format_from_json_text(text(20));
    record.has_authenticated_format_expectation = flag(21);
    record.require_output_path_absent = flag(22);
    record.chunk_size = i64(23);
    record.chunk_count = i32(24);
    record.chunks_done = i32(25);
    record.bytes_done = i64(26);
    record.bytes_total = i64(27);
    record.prepared = flag(28);
    record.resume_eligible = flag(29);
    record.auto_resume = flag(30);
    record.upload_file_key_ref = text(31);
    record.public_vault_intake_upload = flag(32);
    record.public_vault_intake_url = url_from_column(query.value(33));
    record.public_vault_intake_api_base_url = url_from_column(query.value(34));
    record.vault_intake_public_key_b64 = text(35);
    record.upload_prepare_token_ref = text(36);
    record.sender_note_ref = text(37);
    record.access_code_ref = text(38);
    record.require_human_verification = flag(39);
    record.upload_format_version = i32(40);
    record.finalize_upload_request_json = text(41);
    record.authorization_generation = text(42);
    record.last_error = text(43);
    record.updated_at = i64(44);
    return record;
}

// Empty unless a test sets it. A removal calls it once per distinct transfer, before its first
// delete.
std::function<void()> g_cleanup_hook;

// These transactions read before they write. Begun deferred, a write committed elsewhere after
// the first read makes the first write fail at once as "database is locked" (the busy timeout
// does not apply to a stale read snapshot); begun immediate they wait for the writer instead.
bool begin_resume_transaction(QSqlDatabase &database, QString *error)
{
    // The statement is sent as text because Qt's own `transaction()` issues a plain `begin`, which
    // SQLite treats as deferred.
    QSqlQuery begin(database);
    return exec_query(begin, QStringLiteral("begin immediate transaction"), error);
}

// Keeps the order in which references first appear, so two rows that share one secret list it
// once, at the place of the first row.
void append_unique_secure_ref(QStringList &list, const QString &ref)
{
    const QString trimmed = ref.trimmed();
    // A sealed value is in no store: it went with its row.
    if (!trimmed.isEmpty() && !list.contains(trimmed) && !desktop_is_sealed_transfer_secret(trimmed))
        list.append(trimmed);
}

} // namespace

namespace state_store {

// An empty function switches the hook off again. The hook is shared by the whole process, not tied
// to one store.
void set_vault_resume_cleanup_hook_for_testing(std::function<void()> hook)
{
    g_cleanup_hook = std::move(hook);
}

// The id is compared as given, so the caller has to trim it to match the stored form.
bool delete_vault_resume_rows(QSqlDatabase &database, const QString &transfer_id, QString *error)
{
    return delete_vault_resume_rows(database, QStringList{transfer_id}, error);
}

// Passing no records selects the plain delete, which returns no references.
bool delete_vault_resume_rows(QSqlDatabase &database, const QStringList &transfer_ids, QString *error)
{
    return delete_vault_resume_rows_reading_references(database, transfer_ids, nullptr, error);
}

// Needs a transaction held by the caller, since a failure in a later statement leaves the earlier
// deletes done. If `records` is given, it must match `transfer_ids` in length and order, because
// an id's index is used to reach its record. Only the four reference fields of a record are
// overwritten.
bool delete_vault_resume_rows_reading_references(QSqlDatabase &database, const QStringList &transfer_ids,
    std::vector<DesktopVaultResumeRecord> *records, QString *error)
{
    if (transfer_ids.isEmpty())
        return true;
    // The ids go in as one JSON array: one kept statement whatever their number, and no bound
    // variable per id to run past SQLite's limit.
    static const char *const kDeletes[] = {
        "delete from vault_download_resume_segments where transfer_id in (select value from json_each(?1))",
        "delete from vault_download_resume_checkpoints where transfer_id in (select value from json_each(?1))",
    };
    // The list is bound as one text value, and `json_each` turns it back into rows inside SQLite.
    const QString ids = sql_json_text_array(transfer_ids);
    for (const char *sql : kDeletes) {
        KeptSqliteStatement query(database, sql);
        query.bind(1, ids);
        if (!query.run(error))
            return false;
    }
    if (!records) {
        KeptSqliteStatement query(
            database, "delete from vault_resume_transfers where transfer_id in (select value from json_each(?1))");
        query.bind(1, ids);
        return query.run(error);
    }
    // The rows' own references come back from the delete that removes them: a read of them
    // first looked every row up a second time.
    QHash<QString, std::size_t> position;
    // Maps each id to its index: for ids a and b, a gives 0 and b gives 1. Were an id listed
    // twice, the later index would win, so the caller removes duplicates beforehand.
    position.reserve(transfer_ids.size());
    for (qsizetype i = 0; i < transfer_ids.size(); ++i)
        position.insert(transfer_ids.at(i), static_cast<std::size_t>(i));
    KeptSqliteStatement query(database,
        "delete from vault_resume_transfers where transfer_id in (select value from json_each(?1)) "
        "returning transfer_id, upload_file_key_ref, upload_prepare_token_ref, sender_note_ref, access_code_ref");
    query.bind(1, ids);
    // SQLite promises no order for the rows of `returning`, so each one is matched by its id and
    // not by counting along.
    while (query.next_row(error)) {
        const auto at = position.constFind(query.text(0));
        if (at == position.constEnd())
            continue;
        // An id with no stored row never gets here, so its record keeps the references the caller
        // supplied.
        DesktopVaultResumeRecord &record = (*records)[*at];
        record.upload_file_key_ref = query.text(1);
        record.upload_prepare_token_ref = query.text(2);
        record.sender_note_ref = query.text(3);
        record.access_code_ref = query.text(4);
    }
    // `next_row` returns false both at the end of the rows and on an error; only `failed` tells
    // the two apart.
    return !query.failed();
}

// An empty transfer id becomes an empty list, which the list form accepts as nothing to do. A list
// holding one empty string would run the statements instead.
bool remove_vault_upload_key_bundle_entry_in_transaction(QSqlDatabase &database,
    const QString &bundle_id, const QString &transfer_id, QString *removed_bundle_secret_ref,
    QString *error)
{
    return remove_vault_upload_key_bundle_entries_in_transaction(database, bundle_id,
        transfer_id.isEmpty() ? QStringList() : QStringList{transfer_id}, removed_bundle_secret_ref, error);
}

// `removed_bundle_secret_ref` is filled only when this call deletes the bundle row itself; in all
// other cases it ends up empty. The caller holds the transaction, so the test for remaining
// entries and the delete that follows see the same state.
bool remove_vault_upload_key_bundle_entries_in_transaction(QSqlDatabase &database,
    const QString &bundle_id, const QStringList &transfer_ids, QString *removed_bundle_secret_ref,
    QString *error)
{
    if (removed_bundle_secret_ref)
        removed_bundle_secret_ref->clear();
    if (bundle_id.isEmpty() || transfer_ids.isEmpty())
        return true;
    // The reference has to be read now, because the row holding it may be gone by the end. A
    // missing bundle row is no error: the reference stays empty and leftover entries are still
    // removed.
    KeptSqliteStatement select(database, "select secret_ref from vault_upload_key_bundles where bundle_id = ?1");
    select.bind(1, bundle_id);
    QString secret_ref;
    if (select.next_row(error))
        secret_ref = select.text(0).trimmed();
    else if (select.failed())
        return false;

    // Both ids must match, so an entry for the same transfer that now belongs to another bundle is
    // left alone.
    KeptSqliteStatement remove(database, "delete from vault_upload_key_bundle_entries where bundle_id = ?1 "
                                         "and transfer_id in (select value from json_each(?2))");
    remove.bind(1, bundle_id);
    remove.bind(2, sql_json_text_array(transfer_ids));
    if (!remove.run(error))
        return false;
    // Whether any entry is left, not how many: counting them on every removal made a batch's
    // clean-up quadratic in its size.
    KeptSqliteStatement left(database,
        "select exists(select 1 from vault_upload_key_bundle_entries where bundle_id = ?1)");
    left.bind(1, bundle_id);
    // `exists` yields one row whatever the table holds, so getting no row here can only be a
    // failure.
    if (!left.next_row(error))
        return false;
    const bool entries_left = left.integer(0) != 0;
    // With three entries and two removed, the bundle stays and no secret is reported, since the
    // last entry still needs it. Removing the third drops the bundle and reports its secret.
    if (entries_left)
        return true;
    KeptSqliteStatement drop(database, "delete from vault_upload_key_bundles where bundle_id = ?1");
    drop.bind(1, bundle_id);
    if (!drop.run(error))
        return false;
    if (removed_bundle_secret_ref)
        *removed_bundle_secret_ref = secret_ref;
    return true;
}

// Begins and ends no transaction, so the caller must roll back when it returns false. `removed`
// and `secure_refs` are appended to, not cleared, and are touched only in the last loop, after all
// SQL has succeeded.
bool remove_vault_resume_cleanup_in_transaction(const SqliteDesktopStateStore &store,
    QSqlDatabase &database, const std::vector<DesktopVaultResumeRecord> &records,
    std::vector<DesktopVaultResumeRecord> &removed, QStringList &secure_refs, QString *error,
    SqliteDesktopStateStore::ResumeReadBack read_back)
{
    // Ids are trimmed and taken once: " t1" and "t1" are one transfer, and the first record wins.
    // `ids` and `copies` grow together, so the same index means the same transfer in both, as the
    // delete requires.
    QSet<QString> handled;
    QStringList ids;
    std::vector<DesktopVaultResumeRecord> copies;
    for (const DesktopVaultResumeRecord &record : records) {
        const QString id = record.transfer_id.trimmed();
        if (id.isEmpty() || handled.contains(id))
            continue;
        handled.insert(id);
        ids.append(id);
        copies.push_back(record);
        copies.back().transfer_id = id;
    }
    if (ids.isEmpty())
        return true;
    // The database's references win over the caller's copy: they come back from the delete.
    const bool references = read_back == SqliteDesktopStateStore::ResumeReadBack::references;
    if (!references) {
        for (DesktopVaultResumeRecord &copy : copies) {
            QString read_error;
            std::optional<DesktopVaultResumeRecord> stored = store.vault_resume_record(copy.transfer_id, &read_error);
            // The lookup returns nothing both for an absent row and for a failed query, so the
            // error text decides. An absent row is accepted and the caller's copy stands in for
            // it.
            if (!read_error.isEmpty()) {
                set_error(error, read_error);
                return false;
            }
            if (stored)
                copy = *stored;
        }
    }
    if (g_cleanup_hook) {
        for (qsizetype i = 0; i < ids.size(); ++i)
            g_cleanup_hook();
    }
    // One statement per table for the whole set: a completion group removes hundreds of rows.
    if (!delete_vault_resume_rows_reading_references(database, ids, references ? &copies : nullptr, error))
        return false;
    // Each bundle's entries of these rows go in one statement; the bundle goes with its last.
    std::vector<std::pair<QString, QStringList>> by_bundle;
    // This has to follow the delete, because in reference mode `upload_file_key_ref` is only
    // brought up to date by it. Reading it earlier would use the caller's possibly outdated value.
    for (const DesktopVaultResumeRecord &copy : copies) {
        const auto bundle_ref = desktop_vault_upload_key_bundle_ref(copy.upload_file_key_ref);
        // A key reference that is not of the bundle form, or lacks one of its two ids, has no
        // bundle entry to remove.
        if (!bundle_ref || bundle_ref->bundle_id.isEmpty() || bundle_ref->transfer_id.isEmpty())
            continue;
        const auto same = std::find_if(by_bundle.begin(), by_bundle.end(),
            [&](const auto &entry) { return entry.first == bundle_ref->bundle_id; });
        // Transfers are appended in the order of `copies`, so the last one in a list belongs to
        // the bundle's last row. The lookup of the dropped key relies on that.
        if (same == by_bundle.end())
            by_bundle.emplace_back(bundle_ref->bundle_id, QStringList{bundle_ref->transfer_id});
        else
            same->second.append(bundle_ref->transfer_id);
    }
    // A dropped bundle's key is listed with the last of its rows, as a removal row by row lists it.
    QHash<QString, QString> bundle_secret_of_last_row;
    // If rows r1 and r2 hold the only entries of a bundle, both go in one call, the bundle goes
    // too, and its secret is noted under r2. If a third entry remains, nothing is noted.
    for (const auto &[bundle_id, transfers] : by_bundle) {
        QString bundle_secret;
        if (!remove_vault_upload_key_bundle_entries_in_transaction(database, bundle_id, transfers,
                &bundle_secret, error))
            return false;
        if (!bundle_secret.isEmpty())
            bundle_secret_of_last_row.insert(transfers.constLast(), bundle_secret);
    }
    for (const DesktopVaultResumeRecord &copy : copies) {
        // The lookup uses the transfer id inside the key reference, as the map was filled with
        // that one. A row with no noted secret gives an empty string, which the append skips.
        if (!bundle_secret_of_last_row.isEmpty()) {
            if (const auto bundle_ref = desktop_vault_upload_key_bundle_ref(copy.upload_file_key_ref))
                append_unique_secure_ref(secure_refs, bundle_secret_of_last_row.value(bundle_ref->transfer_id));
        }
        // Only names of the forms this client writes are items of this row's; other text is
        // damage, and the item it happens to name (the sealing key, say) is not this row's.
        for (const QString &ref : desktop_vault_resume_secret_items(copy).items)
            append_unique_secure_ref(secure_refs, ref);
        // Each distinct record is reported as removed, even one that had no row in the table.
        removed.push_back(copy);
    }
    return true;
}

} // namespace state_store

// Opens no transaction: alone it takes effect at once, and called from the combined save below it
// becomes part of that transaction.
bool SqliteDesktopStateStore::save_vault_resume_record(
    const DesktopVaultResumeRecord &record, QString *error)
{
    // The id is the conflict key, so records with blank ids would overwrite one another in a
    // single row.
    if (record.transfer_id.trimmed().isEmpty()) {
        set_error(error, QStringLiteral("Transfer ID is required"));
        return false;
    }
    // Static because the address of these bytes identifies the kept statement; text built on each
    // call would have a changing address and defeat the reuse.
    static const QByteArray sql = resume_upsert_sql();
    KeptSqliteStatement query(d.get(), sql.constData());
    bind_resume_record(query, record);
    return query.run(error);
}

// No result means either no such row or a failed query; a caller that must tell them apart has to
// look at `error`.
std::optional<DesktopVaultResumeRecord> SqliteDesktopStateStore::vault_resume_record(
    const QString &transfer_id, QString *error) const
{
    static const QString sql = QStringLiteral("select %1 from vault_resume_transfers where transfer_id = "
                                              ":transfer_id")
                                   .arg(QLatin1String(kResumeColumns));
    KeptStatement kept(d->connection(), sql);
    QSqlQuery &query = *kept;
    query.bindValue(QStringLiteral(":transfer_id"), transfer_id.trimmed());
    if (!exec_query(query, error))
        return std::nullopt;
    if (!query.next())
        return std::nullopt;
    return resume_record_from_query(query);
}

std::vector<DesktopVaultResumeRecord> SqliteDesktopStateStore::all_vault_resume_records(
    QString *error) const
{
    return vault_resume_records_impl(false, error);
}

std::vector<DesktopVaultResumeRecord> SqliteDesktopStateStore::vault_resume_records_impl(
    bool eligible_only, QString *error) const
{
    QSqlQuery query(d->connection());
    // One text serves both listings: with 0 the first condition holds for every row, and with 1
    // only rows whose `resume_eligible` is not zero pass. The newest rows come first.
    query.prepare(QStringLiteral("select %1 from vault_resume_transfers where (:eligible_only = 0 "
                                 "or resume_eligible <> 0) order by updated_at desc")
                      .arg(QLatin1String(kResumeColumns)));
    query.bindValue(QStringLiteral(":eligible_only"), eligible_only ? 1 : 0);
    // A failed query returns this empty list, just as an empty table does, so only `error` shows
    // the difference.
    std::vector<DesktopVaultResumeRecord> records;
    if (!exec_query(query, error))
        return records;
    while (query.next())
        records.push_back(resume_record_from_query(query));
    return records;
}

// Removes the row with its segments and checkpoints only. Key bundle entries stay, and no secret
// references are reported; the combined removal below deals with those. An unknown id succeeds.
bool SqliteDesktopStateStore::remove_vault_resume_record(
    const QString &transfer_id, QString *error)
{
    QSqlDatabase database = d->connection();
    if (!begin_resume_transaction(database, error))
        return false;
    if (!delete_vault_resume_rows(database, transfer_id.trimmed(), error)) {
        database.rollback();
        return false;
    }
    return commit_or_rollback(database, error);
}

// Both outputs are cleared first and filled only on success, so after a failure a caller never
// holds references to secrets that rows still use.
bool SqliteDesktopStateStore::remove_vault_resume_records_and_upload_key_bundle_entries(
    const std::vector<DesktopVaultResumeRecord> &records,
    std::vector<DesktopVaultResumeRecord> *removed, QStringList *secure_refs, QString *error,
    ResumeReadBack read_back)
{
    if (removed)
        removed->clear();
    if (secure_refs)
        secure_refs->clear();
    QSqlDatabase database = d->connection();
    // Inside a write group the removal is a savepoint of it: it fails alone, and the group's
    // commit makes it durable with the group's other writes.
    const bool grouped = d->write_group_open;
    QSqlQuery step(database);
    // Each branch yields true when the start failed. SQLite refuses a `begin` inside an open
    // transaction, which is why a write group needs the savepoint.
    if (grouped ? !exec_query(step, QStringLiteral("savepoint vault_resume_removal"), error)
                : !begin_resume_transaction(database, error))
        return false;
    std::vector<DesktopVaultResumeRecord> removed_records;
    QStringList refs;
    if (!remove_vault_resume_cleanup_in_transaction(
            *this, database, records, removed_records, refs, error, read_back)) {
        if (grouped) {
            // Rolling back to a savepoint undoes its changes but leaves it open, so it must be
            // released too. Both results are ignored, so the removal's own error is the one
            // reported.
            QSqlQuery undo(database);
            (void)undo.exec(QStringLiteral("rollback to vault_resume_removal"));
            (void)undo.exec(QStringLiteral("release vault_resume_removal"));
        } else {
            database.rollback();
        }
        return false;
    }
    // Releasing a savepoint inside a larger transaction does not commit it. A grouped caller can
    // therefore count on the removal only once the group itself has committed.
    if (grouped ? !exec_query(step, QStringLiteral("release vault_resume_removal"), error)
                : !commit_or_rollback(database, error))
        return false;
    if (removed)
        *removed = std::move(removed_records);
    if (secure_refs)
        *secure_refs = std::move(refs);
    clear_error(error);
    return true;
}

// With no entries the bundle part is skipped, so the empty bundle id and secret reference are
// never checked or stored.
bool SqliteDesktopStateStore::save_vault_resume_and_transfer_queue_records(
    const std::vector<DesktopVaultResumeRecord> &records, const TransferQueueRows &queue_records,
    QString *error)
{
    return save_vault_resume_transfer_queue_and_upload_key_bundle_records(
        records, queue_records, QString(), QString(), {}, error);
}

// Starts its own transaction, so it cannot run while one is already open on this connection. A
// failure at any step undoes the bundle, the entries and the rows written before it.
bool SqliteDesktopStateStore::save_vault_resume_transfer_queue_and_upload_key_bundle_records(
    const std::vector<DesktopVaultResumeRecord> &records, const TransferQueueRows &queue_records,
    const QString &bundle_id, const QString &bundle_secret_ref,
    const std::vector<DesktopVaultUploadKeyBundleEntry> &entries, QString *error)
{
    const QString bundle = bundle_id.trimmed();
    const QString secret_ref = bundle_secret_ref.trimmed();
    // With nothing to write it succeeds without taking the database's write lock.
    if (entries.empty() && records.empty() && queue_records.empty()) {
        clear_error(error);
        return true;
    }
    // The bundle's id and secret reference are required only when there are entries; otherwise
    // they are ignored.
    if (!entries.empty() && (bundle.isEmpty() || secret_ref.isEmpty())) {
        set_error(error, QStringLiteral("Vault upload key bundle metadata is required"));
        return false;
    }
    QSqlDatabase database = d->connection();
    if (!begin_resume_transaction(database, error))
        return false;
    // The caller builds the message before this runs, so the rollback cannot replace the error
    // that caused it. It returns false so that a failing step can leave in one statement.
    auto fail = [&database, error](const QString &text) {
        database.rollback();
        set_error(error, text);
        return false;
    };
    if (!entries.empty()) {
        const std::int64_t now = now_seconds();
        QSqlQuery upsert(database);
        // A bundle saved again gets the new secret reference and `updated_at`, while `created_at`
        // keeps the time of its first insert.
        upsert.prepare(QStringLiteral(
            "insert into vault_upload_key_bundles(bundle_id, secret_ref, created_at, updated_at) "
            "values(:bundle_id, :secret_ref, :now, :now) on conflict(bundle_id) do update set "
            "secret_ref = excluded.secret_ref, updated_at = excluded.updated_at"));
        upsert.bindValue(QStringLiteral(":bundle_id"), bundle);
        upsert.bindValue(QStringLiteral(":secret_ref"), secret_ref);
        upsert.bindValue(QStringLiteral(":now"), QVariant::fromValue<qint64>(now));
        if (!upsert.exec())
            return fail(sql_error_text(upsert));
        for (const DesktopVaultUploadKeyBundleEntry &entry : entries) {
            // An entry may leave its bundle id blank and then belongs to the bundle being saved.
            // One that names a different bundle, or lacks a transfer id or wrapped key, fails the
            // whole save.
            const QString entry_bundle
                = entry.bundle_id.trimmed().isEmpty() ? bundle : entry.bundle_id.trimmed();
            const QString transfer = entry.transfer_id.trimmed();
            const QString wrapped = entry.wrapped_file_key_b64.trimmed();
            if (entry_bundle != bundle || transfer.isEmpty() || wrapped.isEmpty())
                return fail(QStringLiteral("Vault upload key bundle entry is invalid"));
            // One per file: kept, where a statement prepared anew for each entry cost more than
            // its run.
            KeptSqliteStatement insert(d.get(),
                "insert into vault_upload_key_bundle_entries(bundle_id, transfer_id, "
                "wrapped_file_key_b64, updated_at) values(?1, ?2, ?3, ?4) on conflict(transfer_id) "
                "do update set bundle_id = excluded.bundle_id, wrapped_file_key_b64 = "
                "excluded.wrapped_file_key_b64, updated_at = excluded.updated_at");
            // The conflict is on `transfer_id` alone, so a transfer has one entry at most: saving
            // it under a new bundle moves it there and leaves no second entry.
            insert.bind(1, bundle);
            insert.bind(2, transfer);
            insert.bind(3, wrapped);
            // A stamp of 1 or more is kept. Zero or a negative value counts as unset and takes the
            // time read once for the whole batch.
            insert.bind(4, entry.updated_at >= 1 ? entry.updated_at : now);
            QString insert_error;
            if (!insert.run(&insert_error))
                return fail(insert_error);
        }
    }
    // One record that cannot be saved, such as one with a blank transfer id, discards the whole
    // batch, key bundle included.
    for (const DesktopVaultResumeRecord &record : records) {
        QString save_error;
        if (!save_vault_resume_record(record, &save_error))
            return fail(save_error);
    }
    for (const DesktopTransferQueueRecord &record : queue_records) {
        QString save_error;
        if (!save_transfer_queue_record(record, &save_error))
            return fail(save_error);
    }
    return commit_or_rollback(database, error);
}

// The removal is passed as a step to the compare-and-save, and its results gather in locals. They
// reach the caller only if the whole operation succeeds, so a rejected comparison or a failed step
// leaves both outputs empty.
bool SqliteDesktopStateStore::compare_and_save_transfer_queue_records_and_remove_vault_resume_records(
    const TransferQueueRows &expected, const TransferQueueRows &replacement,
    const std::vector<DesktopVaultResumeRecord> &vault_resume_records,
    std::vector<DesktopVaultResumeRecord> *removed, QString *error, QStringList *secure_refs)
{
    if (removed)
        removed->clear();
    if (secure_refs)
        secure_refs->clear();
    std::vector<DesktopVaultResumeRecord> removed_records;
    QStringList refs;
    // The step begins no transaction of its own and counts on being called within the one around
    // the queue rows. Its failure is passed back through `step_error`.
    auto remove_step = [&](QString *step_error) {
        QSqlDatabase database = d->connection();
        return remove_vault_resume_cleanup_in_transaction(
            *this, database, vault_resume_records, removed_records, refs, step_error);
    };
    if (!compare_and_save_transfer_queue_records_impl(expected, replacement, remove_step, error))
        return false;
    if (removed)
        *removed = std::move(removed_records);
    if (secure_refs)
        *secure_refs = std::move(refs);
    clear_error(error);
    return true;
}

// The secret reference comes from the bundle and is the same for all its entries, while the
// wrapped key belongs to this transfer. The inner join means an entry without its bundle row is
// not found.
std::optional<DesktopVaultUploadKeyBundleEntry> SqliteDesktopStateStore::vault_upload_key_bundle_entry(
    const QString &bundle_id, const QString &transfer_id, QString *error) const
{
    KeptSqliteStatement query(d.get(),
        "select e.bundle_id, e.transfer_id, b.secret_ref, e.wrapped_file_key_b64, e.updated_at "
        "from vault_upload_key_bundle_entries e join vault_upload_key_bundles b on b.bundle_id "
        "= e.bundle_id where e.bundle_id = ?1 and e.transfer_id = ?2");
    query.bind(1, bundle_id.trimmed());
    query.bind(2, transfer_id.trimmed());
    // Both a missing entry and a failed query end here, and `error` is what separates them.
    if (!query.next_row(error))
        return std::nullopt;
    DesktopVaultUploadKeyBundleEntry entry;
    entry.bundle_id = query.text(0);
    entry.transfer_id = query.text(1);
    entry.secret_ref = query.text(2);
    entry.wrapped_file_key_b64 = query.text(3);
    entry.updated_at = query.integer(4);
    return entry;
}

} // namespace vorlen::desktop
