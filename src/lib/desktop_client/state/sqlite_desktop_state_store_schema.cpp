/*
 * Builds the SQL text for the desktop state database: tables, indexes, column additions and
 * renames, the relay resume rebuild, and triggers that queue secret references for cleanup. It
 * runs nothing itself; a caller gets names and statements and executes them. Constant arrays hold
 * the definitions, and small helpers join them into SQL. One column array feeds the relay resume
 * create, migration and copy statements, which keeps the three in step. The triggers add rows to
 * secure_store_cleanup when an owner row drops a reference or a queue entry ends, and leave the
 * rest to whoever reads that table.
 */
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

#include <array>

namespace vorlen::desktop::state_schema {

namespace {

// The declaration is everything that follows the name in a create statement; the copy statement
// uses the name alone.
struct ColumnDefinition
{
    const char *name;
    const char *declaration;
};

// Kept apart from the other tables because the relay resume rebuild creates a copy of this
// table and names every column in its copy statement.
constexpr std::array<ColumnDefinition, 33> kRelayResumeColumns = { {
    { "resume_key", "text primary key" },
    { "transfer_id", "text not null" },
    { "direction", "text not null default 'send'" },
    { "workspace_id", "text not null default 'private'" },
    { "history_file_name", "text" },
    { "transfer_url", "text" },
    { "relay_http_route", "text" },
    { "share_url", "text" },
    { "share_expires_at", "integer" },
    { "relay_session_token_ref", "text" },
    { "relay_token_expires_at", "integer" },
    { "relay_vertical", "text" },
    { "chunk_size", "integer" },
    { "staked_offset", "integer" },
    { "encrypted_staked_chunk_index", "integer" },
    { "resume_eligible", "integer not null default 0" },
    { "last_error_category", "text" },
    { "file_path", "text" },
    { "file_display_name", "text" },
    { "file_size", "integer" },
    { "file_last_modified_ms", "integer" },
    { "source_identity_json", "text" },
    { "partial_path", "text" },
    { "archive_manifest_json", "text" },
    { "local_encryption_key_ref", "text" },
    { "client_encryption_format", "text" },
    { "encryption_profile", "text" },
    { "encryption_attempt_id", "text" },
    { "encrypted_next_frame_index", "integer" },
    { "checkpoint_tag", "text" },
    { "profile_tag", "text" },
    { "upload_init_accepted", "integer check(upload_init_accepted in (0, 1))" },
    { "updated_at", "integer not null" },
} };

// Yields "resume_key text primary key, transfer_id text not null, ..." without parentheses, since
// the table and migration statements add their own. Entry order sets the column order. The array's
// size must equal its entry count: too many entries do not compile, while too few leave null names
// that would end up here as blank columns.
QString relay_resume_column_list()
{
    QStringList columns;
    for (const ColumnDefinition &column : kRelayResumeColumns)
        columns << QStringLiteral("%1 %2").arg(
            QLatin1String(column.name), QLatin1String(column.declaration));
    return columns.join(QStringLiteral(", "));
}

// The body starts just after the opening parenthesis, which create_table_sql() supplies;
// table_body() adds the closing one where the body lacks it.
struct TableDefinition
{
    const char *name;
    const char *body; // null: built from kRelayResumeColumns
};

// These bodies give the shape of a fresh database. The create statement uses "if not exists", so a
// table that is already there keeps its old columns, and a column added here must also go into
// column_upgrades() to reach it. Tables named in a foreign key come before those that refer to
// them. The "on delete cascade" clauses act only on connections where SQLite's foreign_keys
// setting is on.
constexpr std::array<TableDefinition, 20> kTables = { {
    { "schema_migrations", "version integer primary key, applied_at integer not null" },
    { "settings", "key text primary key, value text not null, updated_at integer not null" },
    { "vertical_endpoints",
        "vertical_code text primary key, display_name text, app_base_url text, api_base_url text, "
        "relay_ws_url text, relay_http_route text, updated_at integer not null" },
    { "account_home_cache",
        "identifier_hash text primary key, global_account_guid text, home_vertical text not null, "
        "home_app_host text, home_vertical_display_name text, updated_at integer not null" },
    { "active_session",
        "session_id text primary key, home_vertical text, current_vertical text, app_base_url "
        "text, api_base_url text, secure_store_key text, global_account_guid text, auth_stale "
        "integer not null default 0, remembered integer not null default 1, session_expires_at "
        "integer not null default 0, last_validated_at integer not null default 0, updated_at "
        "integer not null" },
    { "workspace_contexts",
        "global_account_guid text not null, workspace_id text not null, kind text not null, "
        "display_name text, home_vertical text, home_app_host text, home_vertical_display_name "
        "text, current_vertical text, open_url text, remote_access integer not null default 0, "
        "access_ready integer not null default 1, updated_at integer not null, primary "
        "key(global_account_guid, workspace_id)" },
    { "active_workspace",
        "global_account_guid text primary key, workspace_id text not null, updated_at integer "
        "not null" },
    { "transfer_queue",
        "queue_id text primary key, product text not null, direction text not null, state text "
        "not null, workspace_id text, transfer_id text, resume_id text, display_name text, "
        "batch_id text, secret_ref text, payload_json text, user_paused integer not null default "
        "0, retry_count integer not null default 0, next_attempt_at integer not null default 0, "
        "safe_error_message text, created_at integer not null, updated_at integer not null, "
        "completed_at integer not null default 0, activity_cleared integer not null default 0" },
    { "relay_resume_transfers", nullptr },
    { "vault_resume_transfers",
        "transfer_id text primary key, direction text not null default 'upload', workspace_id "
        "text, vault_id text, parent_object_id text, search_scope_object_id text, scope_object_id "
        "text, object_id text, object_version integer not null default 1, metadata_generation "
        "integer not null default 1, local_path text, destination_root text, "
        "output_commit_policy integer not null default 0, display_name text, batch_id text, "
        "relative_path text, local_relative_path text, file_size integer, file_last_modified_ms "
        "integer, source_identity_json text, expected_file_format_json text, "
        "has_authenticated_format_expectation integer not null default 0, "
        "require_output_path_absent integer not null default 0, chunk_size integer, chunk_count "
        "integer, chunks_done integer, bytes_done integer, bytes_total integer, prepared integer "
        "not null default 0, resume_eligible integer not null default 1, auto_resume integer not "
        "null default 0, upload_file_key_ref text, public_vault_intake_upload integer not null "
        "default 0, public_vault_intake_url text, public_vault_intake_api_base_url text, "
        "vault_intake_public_key_b64 text, upload_prepare_token_ref text, sender_note_ref text, "
        "access_code_ref text, require_human_verification integer not null default 0, "
        "upload_format_version integer not null default 0, finalize_upload_request_json text, "
        "last_error text, updated_at integer not null, authorization_generation text" },
    { "vault_download_resume_checkpoints",
        "transfer_id text primary key, descriptor_json text not null, vault_id text not null, "
        "object_id text not null, object_version integer not null, plain_byte_size integer not "
        "null, block_size_bytes integer not null, block_count integer not null, "
        "layout_digest_b64 text not null, destination_root text, output_path text not null, "
        "partial_path text not null, output_commit_policy integer not null default 0, "
        "partial_identity_json text not null default '', partial_size integer not null default "
        "0, completed_block_count integer not null default 0, commit_phase integer not null "
        "default 0, updated_at integer not null" },
    { "vault_download_resume_segments",
        "transfer_id text not null, segment_index integer not null, completed_bits blob not "
        "null, authentication_tags blob not null default X'', primary key(transfer_id, "
        "segment_index)" },
    { "vault_upload_key_bundles",
        "bundle_id text primary key, secret_ref text not null, created_at integer not null, "
        "updated_at integer not null" },
    { "vault_upload_key_bundle_entries",
        "transfer_id text primary key, bundle_id text not null, wrapped_file_key_b64 text not "
        "null, updated_at integer not null" },
    { "vault_sync_roots",
        "sync_root_id text primary key, workspace_id text not null, vault_id text not null, "
        "scope_object_id text, local_path text not null, enabled integer not null default 1, "
        "paused integer not null default 0, read_only integer not null default 0, last_scan_at "
        "integer not null default 0, last_error text, updated_at integer not null" },
    { "vault_sync_items",
        "sync_root_id text not null, relative_path text not null, local_relative_path text, "
        "object_id text, parent_object_id text, object_kind text, local_fingerprint text, "
        "local_native_identity text, local_size integer not null default 0, "
        "local_last_modified_ms integer not null default 0, local_missing_since_ms integer not "
        "null default 0, object_version integer not null default 1, metadata_generation integer "
        "not null default 1, deleted integer not null default 0, conflict integer not null "
        "default 0, updated_at integer not null, local_change_stamp integer not null default 0, "
        "primary key(sync_root_id, relative_path), foreign key(sync_root_id) references "
        "vault_sync_roots(sync_root_id) on delete cascade" },
    { "vault_sync_mutation_intents",
        "intent_id text primary key, sync_root_id text not null, mutation_kind text not null, "
        "mutation_state text not null, object_id text not null, source_relative_path text, "
        "source_local_relative_path text, destination_relative_path text, "
        "destination_local_relative_path text, destination_native_identity text, "
        "source_replacement_native_identity text, request_payload_version integer not null "
        "default 0, request_payload_json text, expected_parent_object_id text, "
        "expected_object_version integer not null default 1, expected_metadata_generation "
        "integer not null default 1, authorization_generation text, created_at integer not null, "
        "updated_at integer not null, foreign key(sync_root_id) references "
        "vault_sync_roots(sync_root_id) on delete cascade" },
    { "vault_sync_conditions",
        "condition_id text primary key, sync_root_id text not null, workspace_id text, vault_id "
        "text, severity text not null, category text not null, reason text, relative_path text, "
        "local_relative_path text, local_path text, display_name text, message text, queue_id "
        "text, transfer_id text, object_fingerprint text, created_at integer not null, "
        "updated_at integer not null, resolved_at integer not null default 0, foreign "
        "key(sync_root_id) references vault_sync_roots(sync_root_id) on delete cascade" },
    { "cloud_upload_staging",
        "queue_id text not null references transfer_queue(queue_id) on delete cascade, "
        "segment_index integer not null check(segment_index >= -1), protected_value text not "
        "null check(length(protected_value) <= 32768), primary key(queue_id, segment_index)) "
        "without rowid" },
    { "secure_store_cleanup",
        "secret_ref text primary key, reason text not null, attempts integer not null default 0, "
        "next_attempt_at integer not null default 0, created_at integer not null" },
} };

// The columns text is pasted between the parentheses as written, so it may name several columns
// separated by commas.
struct IndexDefinition
{
    const char *name;
    const char *table;
    const char *columns;
};

// SQLite searches an index from its leftmost column, so column order matters. The conditions table
// has two: one starts with the sync root and narrows by resolved_at, the other starts with the
// transfer. The bundle index allows a search by bundle_id in a table whose key is transfer_id. A
// changed definition under an old name does not replace an index that already exists.
constexpr std::array<IndexDefinition, 6> kIndexes = { {
    { "idx_vault_upload_key_bundle_entries_bundle", "vault_upload_key_bundle_entries",
        "bundle_id" },
    { "idx_vault_sync_roots_workspace", "vault_sync_roots", "workspace_id" },
    { "idx_vault_sync_items_object", "vault_sync_items", "sync_root_id, object_id" },
    { "idx_vault_sync_mutation_intents_root", "vault_sync_mutation_intents",
        "sync_root_id, updated_at" },
    { "idx_vault_sync_conditions_root_active", "vault_sync_conditions",
        "sync_root_id, resolved_at, severity, updated_at" },
    { "idx_vault_sync_conditions_transfer", "vault_sync_conditions", "transfer_id, resolved_at" },
} };

// Returns the text after the opening parenthesis, with the closing one included. The body of
// cloud_upload_staging ends in "segment_index)) without rowid": the first parenthesis closes the
// primary key and the second the table, so one more would break the statement. The ending is
// matched exactly and with case, so a body with some other table option would get a stray
// parenthesis.
QString table_body(const TableDefinition &table)
{
    if (!table.body)
        return relay_resume_column_list() + QLatin1Char(')');
    const QString body = QLatin1String(table.body);
    // A body that closes its own parenthesis carries a table option after it.
    return body.endsWith(QLatin1String("without rowid")) ? body : body + QLatin1Char(')');
}

// Owner columns whose values are secure-store references.
struct OwnerColumn
{
    // Both names also become part of the trigger names. Changing either one creates a trigger
    // under a new name, and the old trigger stays in an existing database until it is dropped.
    const char *table;
    const char *column;
};

// Each entry gets a delete and an update trigger from secure_cleanup_trigger_sql(). A new column
// that holds a secure-store reference must be added here, or its old values will not be queued
// when the row goes away or the value changes. The single-link reference is handled separately
// because it sits inside payload_json and has no column of its own.
constexpr std::array<OwnerColumn, 8> kOwnerColumns = { {
    { "vault_upload_key_bundles", "secret_ref" },
    { "transfer_queue", "secret_ref" },
    { "vault_resume_transfers", "upload_file_key_ref" },
    { "vault_resume_transfers", "upload_prepare_token_ref" },
    { "vault_resume_transfers", "sender_note_ref" },
    { "vault_resume_transfers", "access_code_ref" },
    { "relay_resume_transfers", "relay_session_token_ref" },
    { "relay_resume_transfers", "local_encryption_key_ref" },
} };

// Each word serves both as the SQL event and as the ending of the trigger name.
constexpr const char *kEvents[] = { "delete", "update" };

// Doubles single quotes, so a'b becomes 'a''b'. The text has to be written into the statement
// because SQLite does not allow bound parameters inside a trigger.
QString sql_literal(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// "(substr(X, 1, n) = 'prefix' or ...)" over every transfer secret prefix.
QString prefix_test(const QString &value)
{
    // The length is taken from the prefix itself: "ab:" tested on old.secret_ref gives
    // substr(old.secret_ref, 1, 3) = 'ab:'. This compares exactly, whereas LIKE would read an
    // underscore as a wildcard and ignore ASCII case. A null value makes the tests null, which a
    // trigger condition treats as not true.
    QStringList tests;
    for (const QString &prefix : transfer_secret_prefixes())
        tests << QStringLiteral("substr(%1, 1, %2) = %3")
                     .arg(value)
                     .arg(prefix.size())
                     .arg(sql_literal(prefix));
    // The outer parentheses hold the "or" chain together when callers append "and" conditions,
    // which bind tighter. At least one prefix is needed, since an empty pair is not a valid
    // expression.
    return QLatin1Char('(') + tests.join(QStringLiteral(" or ")) + QLatin1Char(')');
}

// Reads the link reference from a trigger row, where row is "old" or "new". The json_valid() guard
// matters because json_extract() raises an error on malformed JSON, and an error inside a trigger
// fails the statement that fired it. A null or invalid payload is read as '{}', so a missing
// reference comes out as an empty string and can be compared without null handling.
QString single_link_ref(const QString &row)
{
    return QStringLiteral("coalesce(json_extract(case when json_valid(%1.payload_json) then "
                          "%1.payload_json else '{}' end, '$.single_link_secret_ref'), '')")
        .arg(row);
}

// The same guarded read for a path of the caller's choice. The absent argument is SQL source text,
// not a plain value: "''" is written for an empty string and "0" for the number zero. A JSON null
// gives it too, because json_extract() returns SQL null in that case.
QString payload_value(const QString &row, const char *path, const char *absent)
{
    return QStringLiteral("coalesce(json_extract(case when json_valid(%1.payload_json) then "
                          "%1.payload_json else '{}' end, '%2'), %3)")
        .arg(row, QLatin1String(path), QLatin1String(absent));
}

// The values and select lists in secure_cleanup_trigger_sql() depend on this column order:
// reference, reason, two zeros, then the time.
const QString kCleanupColumns = QStringLiteral(
    "insert into secure_store_cleanup(secret_ref, reason, attempts, next_attempt_at, "
    "created_at)");
// Unix time in seconds. strftime() returns text, hence the cast. The '%s' is left alone by
// QString::arg(), which replaces only numbered markers such as %1.
const QString kNow = QStringLiteral("cast(strftime('%s','now') as integer)");

} // namespace

// Columns that an existing table may lack. Each entry repeats the declaration from the table's
// create definition, so an upgraded table gets the same type, default and check as a fresh one.
// SQLite refuses to add a "not null" column without a non-null default; the entries here keep to
// that, and a new one must too.
const std::vector<ColumnUpgrade> &column_upgrades()
{
    // Built on the first call and kept, so the returned reference stays valid for later use.
    static const std::vector<ColumnUpgrade> upgrades = {
        { "active_session", "auth_stale", "integer not null default 0" },
        { "active_session", "remembered", "integer not null default 1" },
        { "active_session", "session_expires_at", "integer not null default 0" },
        { "active_session", "last_validated_at", "integer not null default 0" },
        { "transfer_queue", "activity_cleared", "integer not null default 0" },
        { "relay_resume_transfers", "direction", "text not null default 'send'" },
        { "relay_resume_transfers", "workspace_id", "text not null default 'private'" },
        { "relay_resume_transfers", "history_file_name", "text" },
        { "relay_resume_transfers", "relay_http_route", "text" },
        { "relay_resume_transfers", "share_url", "text" },
        { "relay_resume_transfers", "share_expires_at", "integer" },
        { "relay_resume_transfers", "partial_path", "text" },
        { "relay_resume_transfers", "archive_manifest_json", "text" },
        { "relay_resume_transfers", "source_identity_json", "text" },
        { "relay_resume_transfers", "client_encryption_format", "text" },
        { "relay_resume_transfers", "encryption_profile", "text" },
        { "relay_resume_transfers", "encryption_attempt_id", "text" },
        { "relay_resume_transfers", "encrypted_next_frame_index", "integer" },
        { "relay_resume_transfers", "checkpoint_tag", "text" },
        { "relay_resume_transfers", "profile_tag", "text" },
        { "relay_resume_transfers", "upload_init_accepted",
            "integer check(upload_init_accepted in (0, 1))" },
        { "vault_resume_transfers", "object_version", "integer not null default 1" },
        { "vault_resume_transfers", "metadata_generation", "integer not null default 1" },
        { "vault_resume_transfers", "destination_root", "text" },
        { "vault_resume_transfers", "output_commit_policy", "integer not null default 0" },
        { "vault_resume_transfers", "local_relative_path", "text" },
        { "vault_resume_transfers", "source_identity_json", "text" },
        { "vault_resume_transfers", "expected_file_format_json", "text" },
        { "vault_resume_transfers", "has_authenticated_format_expectation",
            "integer not null default 0" },
        { "vault_resume_transfers", "require_output_path_absent", "integer not null default 0" },
        { "vault_resume_transfers", "public_vault_intake_upload", "integer not null default 0" },
        { "vault_resume_transfers", "public_vault_intake_url", "text" },
        { "vault_resume_transfers", "public_vault_intake_api_base_url", "text" },
        { "vault_resume_transfers", "vault_intake_public_key_b64", "text" },
        { "vault_resume_transfers", "upload_prepare_token_ref", "text" },
        { "vault_resume_transfers", "authorization_generation", "text" },
        { "vault_resume_transfers", "sender_note_ref", "text" },
        { "vault_resume_transfers", "access_code_ref", "text" },
        { "vault_resume_transfers", "require_human_verification", "integer not null default 0" },
        { "vault_resume_transfers", "upload_format_version", "integer not null default 0" },
        { "vault_resume_transfers", "finalize_upload_request_json", "text" },
        { "vault_download_resume_segments", "authentication_tags", "blob not null default X''" },
        { "vault_sync_roots", "paused", "integer not null default 0" },
        { "vault_sync_items", "local_relative_path", "text" },
        { "vault_sync_items", "local_native_identity", "text" },
        { "vault_sync_items", "local_missing_since_ms", "integer not null default 0" },
        { "vault_sync_items", "local_change_stamp", "integer not null default 0" },
        { "vault_sync_mutation_intents", "source_replacement_native_identity", "text" },
        { "vault_sync_mutation_intents", "request_payload_version", "integer not null default 0" },
        { "vault_sync_mutation_intents", "request_payload_json", "text" },
        { "vault_sync_mutation_intents", "authorization_generation", "text" },
    };
    return upgrades;
}

// Pairs of old and new column names. The table is not part of an entry, but the new names all
// belong to vault_resume_transfers. They are listed in column_upgrades() as well, so on a table
// with the old names the renames have to come first: if public_vault_intake_url were added before,
// renaming public_secure_inbox_url to it would fail on a duplicate name and the values would stay
// in the old column.
const std::vector<ColumnRename> &k_column_renames()
{
    static const std::vector<ColumnRename> renames = {
        { "public_secure_inbox_upload", "public_vault_intake_upload" },
        { "public_secure_inbox_url", "public_vault_intake_url" },
        { "public_secure_inbox_api_base_url", "public_vault_intake_api_base_url" },
        { "secure_inbox_public_key_b64", "vault_intake_public_key_b64" },
    };
    return renames;
}

// Finds the table by exact name and returns an empty string for an unknown one, so only names from
// kTables reach the SQL text. Both values go in through a single arg() call, which does not search
// inserted text for further markers.
QString create_table_sql(const QString &table)
{
    for (const TableDefinition &definition : kTables) {
        if (table == QLatin1String(definition.name))
            return QStringLiteral("create table if not exists %1 (%2")
                .arg(table, table_body(definition));
    }
    return QString();
}

// Works like create_table_sql(), with an empty string for an unknown name. SQLite needs the table
// and the indexed columns to exist already, so tables and column additions come before indexes.
QString create_index_sql(const QString &index)
{
    for (const IndexDefinition &definition : kIndexes) {
        if (index == QLatin1String(definition.name))
            return QStringLiteral("create index if not exists %1 on %2(%3)")
                .arg(index, QLatin1String(definition.table), QLatin1String(definition.columns));
    }
    return QString();
}

// The names come in declaration order, and create_table_sql() knows each of them, so going through
// this list creates the whole set.
QStringList table_names()
{
    QStringList names;
    for (const TableDefinition &definition : kTables)
        names << QLatin1String(definition.name);
    return names;
}

QStringList index_names()
{
    QStringList names;
    for (const IndexDefinition &definition : kIndexes)
        names << QLatin1String(definition.name);
    return names;
}

// Has the same columns as the live table and is filled by relay_resume_copy_sql(). Without "if not
// exists" the statement fails if a table of that name is already there, so rows are not copied
// into a leftover one.
QString relay_resume_migration_table_sql()
{
    return QStringLiteral("create table relay_resume_transfers_migration (%1)")
        .arg(relay_resume_column_list());
}

// Copies the relay rows and tidies their key fields on the way. A row with transfer_id ' t1 ' and
// an empty direction becomes transfer_id 't1', direction 'send' and resume_key 'send:t1'. The
// source table needs all the columns in kRelayResumeColumns except resume_key, which is computed,
// so lacking ones must be added before this statement runs.
QString relay_resume_copy_sql()
{
    // nullif() turns an empty string into null, so coalesce() covers both cases. The same
    // expression fills the direction column and the start of resume_key, so the two cannot
    // disagree.
    const QString direction = QStringLiteral("lower(coalesce(nullif(direction, ''), 'send'))");
    QStringList columns;
    QStringList values;
    // Each pass appends one entry to both lists, which keeps the target columns and the selected
    // values lined up by position.
    for (const ColumnDefinition &column : kRelayResumeColumns) {
        const QString name = QLatin1String(column.name);
        columns << name;
        // The key joins direction and transfer_id, so two directions of the same transfer get
        // separate rows.
        if (name == QLatin1String("resume_key"))
            values << direction + QStringLiteral(" || ':' || trim(transfer_id)");
        else if (name == QLatin1String("transfer_id"))
            values << QStringLiteral("trim(transfer_id)");
        else if (name == QLatin1String("direction"))
            values << direction;
        else if (name == QLatin1String("workspace_id"))
            values << QStringLiteral("coalesce(nullif(workspace_id, ''), 'private')");
        else
            values << name;
    }
    // Source rows that reduce to one key, such as 'Send' and 'send' for the same transfer, leave a
    // single row, the one inserted last. "or replace" also puts the default 0 in place of a null
    // resume_eligible, while a null updated_at has no default and fails the statement. Rows whose
    // transfer_id is null, empty or only spaces are left out, since no key can be built from them.
    return QStringLiteral("insert or replace into relay_resume_transfers_migration (%1) select "
                          "%2 from relay_resume_transfers where transfer_id is not null and "
                          "trim(transfer_id) <> ''")
        .arg(columns.join(QStringLiteral(", ")), values.join(QStringLiteral(", ")));
}

// Returns 19 statements: two for each of the eight owner columns, two for the link reference in
// payload_json, and one for queue rows that reach an end state. They use "if not exists", so a
// trigger already present under the same name keeps its old body; a changed body takes effect only
// after the old trigger is dropped or under a new name.
std::vector<QString> secure_cleanup_trigger_sql()
{
    std::vector<QString> triggers;
    for (const OwnerColumn &owner : kOwnerColumns) {
        const QString table = QLatin1String(owner.table);
        const QString column = QLatin1String(owner.column);
        const QString old_value = QStringLiteral("old.") + column;
        for (const char *event : kEvents) {
            QString when = prefix_test(old_value);
            // The trigger fires on updates to any column, so a row that keeps its reference must
            // be filtered out, or a secret still in use would be queued. coalesce() covers a
            // reference set to null: comparing with null gives null, and the trigger would not
            // fire.
            if (QLatin1String(event) == QLatin1String("update"))
                when += QStringLiteral(" and %1 != coalesce(new.%2, '')").arg(old_value, column);
            // The old value is queued because it is the one the row no longer holds. If the
            // reference is already in the queue, the existing entry keeps its reason, attempts and
            // next_attempt_at.
            triggers.push_back(
                QStringLiteral("create trigger if not exists secure_cleanup_%1_%2_%3 after %3 on "
                               "%1 for each row when %4 begin %5 values(%6, 'owner-retired', 0, "
                               "0, %7) on conflict(secret_ref) do nothing; end")
                    .arg(table, column, QLatin1String(event), when, kCleanupColumns, old_value,
                        kNow));
        }
    }
    const QString old_link = single_link_ref(QStringLiteral("old"));
    const QString new_link = single_link_ref(QStringLiteral("new"));
    for (const char *event : kEvents) {
        // instr() returns 1 only when the text begins with the prefix. A missing link is an empty
        // string and gives 0, so it queues nothing.
        QString when = QStringLiteral("instr(%1, 'vf_relay_') = 1").arg(old_link);
        // Neither side can be null here, so removing the link from the payload counts as a change
        // as well.
        if (QLatin1String(event) == QLatin1String("update"))
            when += QStringLiteral(" and %1 != %2").arg(old_link, new_link);
        triggers.push_back(
            QStringLiteral("create trigger if not exists secure_cleanup_transfer_queue_short_link_"
                           "%1 after %1 on transfer_queue for each row when %2 begin %3 "
                           "values(%4, 'owner-retired', 0, 0, %5) on conflict(secret_ref) do "
                           "nothing; end")
                .arg(QLatin1String(event), when, kCleanupColumns, old_link, kNow));
    }
    // Holds only on the step into 'completed' or 'cancelled'; a later move between these two does
    // not fire again. Entries with transport_mode 'cloud_backed', or with cloud_recipient_parent
    // or cloud_parent_draft set, are left out. json_extract() returns 1 for JSON true, so "!= 1"
    // covers both true and 1, and an absent flag reads as 0.
    const QString terminal_when
        = QStringLiteral("old.state not in ('completed', 'cancelled') and new.state in "
                         "('completed', 'cancelled') and %1 != 'cloud_backed' and %2 != 1 and %3 "
                         "!= 1")
              .arg(payload_value(QStringLiteral("new"), "$.transport_mode", "''"),
                  payload_value(QStringLiteral("new"), "$.cloud_recipient_parent", "0"),
                  payload_value(QStringLiteral("new"), "$.cloud_parent_draft", "0"));
    // Two inserts in one trigger, both reading the new row, because a replaced old value is the
    // business of the update triggers above. The first takes secret_ref, but a completed row keeps
    // a reference that starts with 'vf_relay_bundle:', while a cancelled one has it queued if
    // prefix_test() accepts it. The 16 is the length of that prefix and must change with it. The
    // second takes the link reference in either end state.
    triggers.push_back(QStringLiteral(
        "create trigger if not exists secure_cleanup_transfer_queue_terminal_v2 after update "
        "of state on transfer_queue for each row when %1 begin %2 select new.secret_ref, "
        "'owner-terminal', 0, 0, %3 where %4 and not (new.state = 'completed' and "
        "substr(new.secret_ref, 1, 16) = 'vf_relay_bundle:') on conflict(secret_ref) do "
        "nothing; %2 select %5, 'owner-terminal', 0, 0, %3 where instr(%5, 'vf_relay_') = 1 "
        "on conflict(secret_ref) do nothing; end")
                           .arg(terminal_when, kCleanupColumns, kNow,
                               prefix_test(QStringLiteral("new.secret_ref")), new_link));
    return triggers;
}

// Repeats the name patterns of secure_cleanup_trigger_sql() in the same order, 16 + 2 + 1 = 19
// names. The patterns are written out in both places, so a trigger added, renamed or removed there
// must be changed here too, or a caller working from this list would miss it.
QStringList secure_cleanup_trigger_names()
{
    QStringList names;
    for (const OwnerColumn &owner : kOwnerColumns) {
        for (const char *event : kEvents)
            names << QStringLiteral("secure_cleanup_%1_%2_%3")
                         .arg(QLatin1String(owner.table), QLatin1String(owner.column),
                             QLatin1String(event));
    }
    for (const char *event : kEvents)
        names << QStringLiteral("secure_cleanup_transfer_queue_short_link_%1")
                     .arg(QLatin1String(event));
    names << QStringLiteral("secure_cleanup_transfer_queue_terminal_v2");
    return names;
}

} // namespace vorlen::desktop::state_schema
