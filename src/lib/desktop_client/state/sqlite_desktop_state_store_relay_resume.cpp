/*
 * Stores relay resume records as rows of `relay_resume_transfers`, one per resume key, and
 * rebuilds records from them. Saving binds a record's fields by column name to a generated upsert,
 * while single and list reads share one generated select and one row decoder. Both statements are
 * built from the same column table, so a new column needs an entry there, a bind in the save and a
 * read in the decoder. Every operation takes the store's own connection, which is valid only on
 * its owning thread. Each call runs one statement and opens no transaction of its own.
 */
#include "desktop_client/transfers/relay_share_url_scrub.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vorlen::desktop {

using namespace state_store;
using relay::RelayTransferDirection;

namespace {

// Rows are keyed like the relay queue's resume keys: "send:" or "receive:" and the trimmed
// server transfer id (desktop_relay_transfer_queue_resume_key).

// Every column this version writes; archive_manifest_json is only ever read.
const char *const kColumns[] = {
    "resume_key",
    "transfer_id",
    "direction",
    "workspace_id",
    "history_file_name",
    "transfer_url",
    "relay_http_route",
    "share_url",
    "share_expires_at",
    "relay_session_token_ref",
    "relay_token_expires_at",
    "relay_vertical",
    "chunk_size",
    "staked_offset",
    "encrypted_staked_chunk_index",
    "resume_eligible",
    "last_error_category",
    "file_path",
    "file_display_name",
    "file_size",
    "file_last_modified_ms",
    "source_identity_json",
    "partial_path",
    "local_encryption_key_ref",
    "client_encryption_format",
    "encryption_profile",
    "encryption_attempt_id",
    "encrypted_next_frame_index",
    "checkpoint_tag",
    "profile_tag",
    "upload_init_accepted",
    "updated_at",
};

// Builds the three lists in one pass so that names and placeholders stay in step. For `chunk_size`
// it yields the name `chunk_size`, the placeholder `:chunk_size` and the update `chunk_size =
// excluded.chunk_size`. The save binds by these placeholder names, so the order of the table does
// not matter to it.
QString upsert_sql()
{
    QStringList names;
    QStringList values;
    QStringList updates;
    for (const char *column : kColumns) {
        const QString name = QLatin1String(column);
        names << name;
        values << QLatin1Char(':') + name;
        // The key is the conflict target and already equal on both sides, so it is left out of the
        // update.
        if (name != QLatin1String("resume_key"))
            updates << QStringLiteral("%1 = excluded.%1").arg(name);
    }
    // An update in place, unlike a replace, leaves columns outside the list as they were: a row
    // that already holds an `archive_manifest_json` keeps it through later saves.
    return QStringLiteral("insert into relay_resume_transfers(%1) values(%2) on "
                          "conflict(resume_key) do update set %3")
        .arg(names.join(QStringLiteral(", ")), values.join(QStringLiteral(", ")),
             updates.join(QStringLiteral(", ")));
}

// Ends without a filter or a semicolon; callers append their own clause, which must start with a
// space.
QString select_sql()
{
    QStringList names;
    for (const char *column : kColumns)
        names << QLatin1String(column);
    // Added by hand because the shared table holds only written columns. Putting it there would
    // make the upsert overwrite it.
    names << QStringLiteral("archive_manifest_json");
    return QStringLiteral("select %1 from relay_resume_transfers").arg(names.join(QStringLiteral(", ")));
}

// Applied on both save and load, so a blank id such as "  " is stored as "private", and a row with
// an empty or NULL workspace also reads as "private".
QString workspace_or_private(const QString &workspace_id)
{
    const QString trimmed = workspace_id.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("private") : trimmed;
}

// Only rows written by older versions carry a manifest; anything but an explicit false
// counts as switched on.
void read_legacy_relay_archive(DesktopRelayResumeRecord &record, const QString &manifest_json)
{
    const QString trimmed = manifest_json.trimmed();
    if (trimmed.isEmpty()) {
        record.legacy_archive_enabled = false;
        return;
    }
    // Text that does not parse, or is not an object, becomes an empty object. With no `enabled` to
    // find, it then counts as switched on, with an empty path.
    const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8());
    const QJsonObject manifest = document.isObject() ? document.object() : QJsonObject();
    // The default is returned for a missing value and for any that is not a JSON boolean:
    // `{"enabled": 0}` gives true, `{"enabled": false}` gives false.
    record.legacy_archive_enabled = manifest.value(QStringLiteral("enabled")).toBool(true);
    if (record.legacy_archive_enabled)
        record.legacy_archive_path = manifest.value(QStringLiteral("archive_path")).toString();
}

// Looks the column up by name, so the decoder does not depend on the select's column order. The
// query must already stand on a row.
QVariant value_of(const QSqlQuery &query, const char *column)
{
    return query.value(QLatin1String(column));
}

// Decodes the current row without moving the query. A NULL text column becomes an empty string and
// a NULL number becomes 0, so only columns tested with `isNull` keep the difference.
DesktopRelayResumeRecord record_from_row(const QSqlQuery &query)
{
    DesktopRelayResumeRecord record;
    relay::RelayResumeMetadata &metadata = record.metadata;
    const auto text = [&](const char *column) { return value_of(query, column).toString(); };
    const auto number = [&](const char *column) { return value_of(query, column).toLongLong(); };

    record.direction = relay::relay_transfer_direction_from_string(text("direction"));
    metadata.transfer_id = text("transfer_id");
    metadata.workspace_id = workspace_or_private(text("workspace_id"));
    metadata.history_file_name = text("history_file_name");
    metadata.transfer_url = url_from_column(value_of(query, "transfer_url"));
    metadata.relay_http_route = url_from_column(value_of(query, "relay_http_route"));
    metadata.share_url = url_from_column(value_of(query, "share_url"));
    metadata.share_expires_at = number("share_expires_at");
    metadata.relay_session_token_ref = text("relay_session_token_ref");
    metadata.relay_token_expires_at = number("relay_token_expires_at");
    metadata.relay_vertical = text("relay_vertical");
    metadata.chunk_size = number("chunk_size");
    metadata.staked_offset = number("staked_offset");
    metadata.encrypted_staked_chunk_index = number("encrypted_staked_chunk_index");
    metadata.resume_eligible = number("resume_eligible") != 0;
    // Saving writes the text of `relay_error_category_to_string`, so this parser has to understand
    // those spellings for a category to survive the round trip.
    metadata.last_error_category
        = relay::relay_error_category_from_server_code(text("last_error_category"));
    metadata.file.local_path = text("file_path");
    metadata.file.display_name = text("file_display_name");
    metadata.file.size = number("file_size");
    metadata.file.last_modified_ms = number("file_last_modified_ms");
    metadata.file.source_identity_json = text("source_identity_json");
    metadata.partial_path = text("partial_path");
    metadata.encryption_profile = text("encryption_profile");
    metadata.encryption_attempt_id = text("encryption_attempt_id");
    metadata.encrypted_next_frame_index = number("encrypted_next_frame_index");
    metadata.checkpoint_tag = text("checkpoint_tag");
    metadata.profile_tag = text("profile_tag");
    metadata.client_encryption_format = text("client_encryption_format");
    // Three states: NULL means the answer is not known, 0 a stored no, and any other number a yes.
    // Reading it through `number` would turn unknown into no.
    const QVariant accepted = value_of(query, "upload_init_accepted");
    if (accepted.isNull())
        metadata.upload_init_accepted.reset();
    else
        metadata.upload_init_accepted = accepted.toLongLong() != 0;
    record.local_encryption_key_ref = text("local_encryption_key_ref");
    record.updated_at = number("updated_at");
    read_legacy_relay_archive(record, text("archive_manifest_json"));
    return record;
}

} // namespace

// Inserts the record or overwrites the row with the same key. Unlike lookup and removal, which
// accept an empty key quietly, a save without one fails, since there would be no row to find
// again.
bool SqliteDesktopStateStore::save_relay_resume_record(const DesktopRelayResumeRecord &record,
                                                       QString *error)
{
    const relay::RelayResumeMetadata &metadata = record.metadata;
    const QString key = desktop_relay_transfer_queue_resume_key(record.direction, metadata.transfer_id);
    if (key.isEmpty()) {
        set_error(error, QStringLiteral("Transfer ID is required"));
        return false;
    }
    // The row gets this result rather than `metadata.share_url` itself, so a loaded record may
    // carry a different share URL from the one saved.
    const QString share_url = relay_share_url_without_key(metadata.share_url);

    QSqlQuery query(d->connection());
    query.prepare(upsert_sql());
    const auto bind = [&](const char *column, const QVariant &value) {
        query.bindValue(QLatin1Char(':') + QLatin1String(column), value);
    };
    // Taking `qint64` gives the variant one fixed 64-bit type whatever integer type the field has.
    // An `int` could not hold a 3 GiB file size, 3221225472, being limited to 2147483647.
    const auto bind64 = [&](const char *column, qint64 value) {
        bind(column, QVariant::fromValue(value));
    };
    bind("resume_key", key);
    // Stored as given, while the key is built from the trimmed id, so rows must be looked up by
    // `resume_key`, not by this column.
    bind("transfer_id", metadata.transfer_id);
    bind("direction", relay::relay_transfer_direction_to_string(record.direction));
    bind("workspace_id", workspace_or_private(metadata.workspace_id));
    bind("history_file_name", metadata.history_file_name);
    bind("transfer_url", url_or_null(metadata.transfer_url));
    bind("relay_http_route", url_or_null(metadata.relay_http_route));
    bind("share_url", share_url.isEmpty() ? null_text() : QVariant(share_url));
    bind64("share_expires_at", metadata.share_expires_at);
    bind("relay_session_token_ref", metadata.relay_session_token_ref);
    bind64("relay_token_expires_at", metadata.relay_token_expires_at);
    bind("relay_vertical", canonical_vertical_code(metadata.relay_vertical));
    bind64("chunk_size", metadata.chunk_size);
    bind64("staked_offset", metadata.staked_offset);
    bind64("encrypted_staked_chunk_index", metadata.encrypted_staked_chunk_index);
    bind("resume_eligible", metadata.resume_eligible ? 1 : 0);
    bind("last_error_category", relay::relay_error_category_to_string(metadata.last_error_category));
    bind("file_path", metadata.file.local_path);
    bind("file_display_name", metadata.file.display_name);
    bind64("file_size", metadata.file.size);
    bind64("file_last_modified_ms", metadata.file.last_modified_ms);
    bind("source_identity_json", metadata.file.source_identity_json);
    bind("partial_path", metadata.partial_path);
    bind("local_encryption_key_ref", record.local_encryption_key_ref);
    bind("client_encryption_format", metadata.client_encryption_format);
    bind("encryption_profile", metadata.encryption_profile);
    bind("encryption_attempt_id", metadata.encryption_attempt_id);
    bind64("encrypted_next_frame_index", metadata.encrypted_next_frame_index);
    bind("checkpoint_tag", metadata.checkpoint_tag);
    bind("profile_tag", metadata.profile_tag);
    // An unset optional binds a typed null, stored as NULL, which the decoder turns back into
    // unset.
    bind("upload_init_accepted", metadata.upload_init_accepted.has_value()
                                     ? QVariant(*metadata.upload_init_accepted ? 1 : 0)
                                     : QVariant(QMetaType::fromType<int>()));
    // A record without a time gets the current one, because the list is sorted by this column and
    // a 0 would put a fresh row last.
    bind64("updated_at", stamp_or_now(record.updated_at));
    return exec_query(query, error);
}

// No result can mean an empty key, an absent row or a failed query; only the last sets an error
// text, so a caller that must tell them apart has to look at `error`.
std::optional<DesktopRelayResumeRecord> SqliteDesktopStateStore::relay_resume_record(
    RelayTransferDirection direction, const QString &transfer_id, QString *error) const
{
    const QString key = desktop_relay_transfer_queue_resume_key(direction, transfer_id);
    if (key.isEmpty()) {
        clear_error(error);
        return std::nullopt;
    }
    QSqlQuery query(d->connection());
    query.prepare(select_sql() + QStringLiteral(" where resume_key = :resume_key"));
    query.bindValue(QStringLiteral(":resume_key"), key);
    if (!exec_query(query, error) || !query.next())
        return std::nullopt;
    return record_from_row(query);
}

// Returns the newest rows first; rows with the same `updated_at` come in no defined order. A query
// that fails to run gives an empty list, as an empty table does, but with `error` set.
std::vector<DesktopRelayResumeRecord>
SqliteDesktopStateStore::relay_resume_records_impl(bool eligible_only, QString *error) const
{
    std::vector<DesktopRelayResumeRecord> records;
    QSqlQuery query(d->connection());
    // Rows are decoded once, in order, so the query need not cache those already passed. This has
    // to be set before the query runs.
    query.setForwardOnly(true);
    query.prepare(select_sql()
                  + QStringLiteral(" where (:eligible_only = 0 or resume_eligible <> 0) order by "
                                   "updated_at desc"));
    // With 0 the first half of the filter is true for every row; with 1 only rows with a non-zero
    // `resume_eligible` pass. A NULL there fails the comparison, matching the decoder, which reads
    // it as not eligible.
    query.bindValue(QStringLiteral(":eligible_only"), eligible_only ? 1 : 0);
    if (!exec_query(query, error))
        return records;
    while (query.next())
        records.push_back(record_from_row(query));
    return records;
}

std::vector<DesktopRelayResumeRecord>
SqliteDesktopStateStore::all_relay_resume_records(QString *error) const
{
    return relay_resume_records_impl(false, error);
}

// Success means the row is not there afterwards, not that one was deleted: an unknown key deletes
// nothing and still returns true, so removal can be repeated.
bool SqliteDesktopStateStore::remove_relay_resume_record(RelayTransferDirection direction,
                                                         const QString &transfer_id,
                                                         QString *error)
{
    const QString key = desktop_relay_transfer_queue_resume_key(direction, transfer_id);
    if (key.isEmpty()) {
        clear_error(error);
        return true;
    }
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("delete from relay_resume_transfers where resume_key = :resume_key"));
    query.bindValue(QStringLiteral(":resume_key"), key);
    return exec_query(query, error);
}

} // namespace vorlen::desktop
