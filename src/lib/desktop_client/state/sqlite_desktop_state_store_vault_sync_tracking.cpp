/*
 * Stores pending Vault Sync mutation intents in SQLite and changes tracked items only after
 * checking that the database still holds what the caller last saw. A relocation re-reads its
 * intent, swaps the old item rows for new ones and deletes the intent in one transaction. A
 * tracking check first normalizes the caller's expected items and coverage targets in memory, then
 * opens a transaction, compares them with the stored root and item rows, and optionally deletes
 * the covered rows. A false return means that an operation failed, while a plain mismatch in a
 * tracking check returns true with the result flag left false.
 */
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"

#include <QDir>
#include <QHash>
#include <QSet>
#include <QSqlError>

namespace vorlen::desktop {

using namespace state_store;

namespace {

// Column order is shared by the select statements, the insert and the positional reads in
// vault_sync_mutation_intent_from_query, so a change here must be made there too. Saving splits
// this text on a comma plus one space and turns each name into a placeholder, so the separators
// must stay uniform and each name needs a matching bindValue.
const char *const kIntentColumns
    = "intent_id, sync_root_id, mutation_kind, mutation_state, object_id, "
      "source_relative_path, source_local_relative_path, destination_relative_path, "
      "destination_local_relative_path, destination_native_identity, "
      "source_replacement_native_identity, request_payload_version, request_payload_json, "
      "expected_parent_object_id, expected_object_version, expected_metadata_generation, "
      "authorization_generation, created_at, updated_at";

// Reads by position, so the query must select kIntentColumns unchanged and already stand on a
// valid row.
DesktopVaultSyncMutationIntent vault_sync_mutation_intent_from_query(const QSqlQuery &query)
{
    DesktopVaultSyncMutationIntent intent;
    // Pointers to the first eleven text fields, listed in column order: index 0 fills intent_id
    // and index 10 fills source_replacement_native_identity. The fixed indexes below carry on from
    // 11, so inserting a text column here shifts each of them.
    QString *texts[] = { &intent.intent_id, &intent.sync_root_id, &intent.mutation_kind,
        &intent.mutation_state, &intent.object_id, &intent.source_relative_path,
        &intent.source_local_relative_path, &intent.destination_relative_path,
        &intent.destination_local_relative_path, &intent.destination_native_identity,
        &intent.source_replacement_native_identity };
    int column = 0;
    for (QString *text : texts)
        *text = query.value(column++).toString();
    intent.request_payload_version = query.value(11).toInt();
    intent.request_payload_json = query.value(12).toString();
    intent.expected_parent_object_id = query.value(13).toString();
    intent.expected_object_version = query.value(14).toInt();
    intent.expected_metadata_generation = query.value(15).toInt();
    intent.authorization_generation = query.value(16).toString();
    intent.created_at = query.value(17).toLongLong();
    intent.updated_at = query.value(18).toLongLong();
    return intent;
}

// Decides whether a stored intent is still the one the caller holds. The two timestamps are left
// out because saving may replace them: a value below 1 becomes the current time, and an update
// keeps the first created_at, so an unchanged intent could otherwise look different.
bool vault_sync_mutation_intents_match(
    const DesktopVaultSyncMutationIntent &a, const DesktopVaultSyncMutationIntent &b)
{
    // Identifiers, kind and state are trimmed before they are stored, so a caller's copy with
    // outer spaces must still compare equal. Paths and the payload are compared exactly.
    auto same_trimmed = [](const QString &x, const QString &y) { return x.trimmed() == y.trimmed(); };
    return same_trimmed(a.intent_id, b.intent_id) && same_trimmed(a.sync_root_id, b.sync_root_id)
        && same_trimmed(a.mutation_kind, b.mutation_kind)
        && same_trimmed(a.mutation_state, b.mutation_state)
        && same_trimmed(a.object_id, b.object_id)
        && same_trimmed(a.expected_parent_object_id, b.expected_parent_object_id)
        && a.source_relative_path == b.source_relative_path
        && a.source_local_relative_path == b.source_local_relative_path
        && a.destination_relative_path == b.destination_relative_path
        && a.destination_local_relative_path == b.destination_local_relative_path
        && a.destination_native_identity == b.destination_native_identity
        && a.source_replacement_native_identity == b.source_replacement_native_identity
        && a.request_payload_json == b.request_payload_json
        && a.authorization_generation == b.authorization_generation
        && a.request_payload_version == b.request_payload_version
        && a.expected_object_version == b.expected_object_version
        && a.expected_metadata_generation == b.expected_metadata_generation;
}

// Gives one spelling per path so that plain string comparison works: " docs//a/../b.txt " becomes
// "docs/b.txt". Case is kept, and a path that reduces to the current directory stays ".".
QString normalize_vault_sync_binding_path(const QString &path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path.trimmed()));
}

// Variant for paths relative to the sync root. The root itself, "." after cleaning, becomes an
// empty string, which lets callers reject it with the same isEmpty test that catches blank input.
// Case folding is requested for local paths when they are compared, not when they are stored in
// the normalized copies.
QString normalize_vault_sync_tracking_path(const QString &path, bool case_fold)
{
    QString cleaned = normalize_vault_sync_binding_path(path);
    if (cleaned == QLatin1String("."))
        cleaned.clear();
    return case_fold ? cleaned.toCaseFolded() : cleaned;
}

bool vault_sync_tracking_path_is_same_or_descendant(
    const QString &path, const QString &ancestor, bool case_fold)
{
    const QString p = normalize_vault_sync_tracking_path(path, case_fold);
    const QString a = normalize_vault_sync_tracking_path(ancestor, case_fold);
    // A blank path, or one that names the root itself, matches nothing, so a folder target can't
    // cover the whole root through this function.
    if (p.isEmpty() || a.isEmpty())
        return false;
    // The added slash keeps the match on whole path segments: ancestor "docs" accepts "docs" and
    // "docs/a.txt" but not "docs2/a.txt".
    return p == a || p.startsWith(a + QLatin1Char('/'));
}

// Compares identity, paths, local file facts, versions, flags and updated_at, so even a rewrite
// that changed just the timestamp counts as a difference. Relative paths are case-sensitive here
// while local paths are case-folded: "Docs/A.txt" and "docs/a.txt" agree as local paths but differ
// as relative paths.
bool vault_sync_tracking_items_match(const DesktopVaultSyncItem &a, const DesktopVaultSyncItem &b)
{
    return a.sync_root_id.trimmed() == b.sync_root_id.trimmed()
        && a.object_id.trimmed() == b.object_id.trimmed()
        && a.parent_object_id.trimmed() == b.parent_object_id.trimmed()
        && normalize_vault_sync_tracking_path(a.relative_path, false)
        == normalize_vault_sync_tracking_path(b.relative_path, false)
        && normalize_vault_sync_tracking_path(a.local_relative_path, true)
        == normalize_vault_sync_tracking_path(b.local_relative_path, true)
        && a.object_kind.trimmed().toLower() == b.object_kind.trimmed().toLower()
        && a.local_fingerprint == b.local_fingerprint
        && a.local_native_identity == b.local_native_identity && a.local_size == b.local_size
        && a.local_last_modified_ms == b.local_last_modified_ms
        && a.local_missing_since_ms == b.local_missing_since_ms
        && a.local_change_stamp == b.local_change_stamp
        && a.object_version == b.object_version && a.metadata_generation == b.metadata_generation
        && a.deleted == b.deleted && a.conflict == b.conflict && a.updated_at == b.updated_at;
}

// Copies the caller's items into the form used as lookup keys later on. One bad item rejects the
// whole list and leaves out empty, so callers never work with a partial set.
bool normalize_expected_vault_sync_tracking_items(const QString &root_id,
    const std::vector<DesktopVaultSyncItem> &items, std::vector<DesktopVaultSyncItem> &out)
{
    out.clear();
    QSet<QString> seen;
    for (const DesktopVaultSyncItem &item : items) {
        DesktopVaultSyncItem copy = item;
        copy.sync_root_id = copy.sync_root_id.trimmed();
        copy.relative_path = normalize_vault_sync_tracking_path(copy.relative_path, false);
        // An item without a local path is taken to have the same path on both sides, so the
        // already normalized relative path stands in for it.
        copy.local_relative_path = normalize_vault_sync_tracking_path(
            item.local_relative_path.trimmed().isEmpty() ? copy.relative_path
                                                         : item.local_relative_path,
            false);
        // Uniqueness is tested after normalization, so "a/b" and "a//b" in one list are duplicates
        // and fail. Later steps key rows by relative path and would otherwise let one entry hide
        // another.
        if (copy.sync_root_id != root_id || copy.relative_path.isEmpty()
            || copy.local_relative_path.isEmpty() || seen.contains(copy.relative_path)) {
            out.clear();
            return false;
        }
        seen.insert(copy.relative_path);
        out.push_back(std::move(copy));
    }
    return true;
}

// Prepares the items that the caller says are covered, together with the targets meant to cover
// them. normalized_items must already have been through
// normalize_expected_vault_sync_tracking_items, because its relative paths are used as keys
// without further cleaning.
bool normalize_expected_vault_sync_tracking_coverage(const QString &root_id,
    const std::vector<DesktopVaultSyncItem> &normalized_items,
    const std::vector<DesktopVaultSyncItem> &coverage_items,
    const std::vector<DesktopVaultSyncItemCoverage> &coverage,
    std::vector<DesktopVaultSyncItem> &out_items,
    std::vector<DesktopVaultSyncItemCoverage> &out_coverage)
{
    if (!normalize_expected_vault_sync_tracking_items(root_id, coverage_items, out_items))
        return false;
    // Holds pointers into normalized_items, which is valid because that vector isn't changed while
    // the hash exists.
    QHash<QString, const DesktopVaultSyncItem *> by_path;
    for (const DesktopVaultSyncItem &item : normalized_items)
        by_path.insert(item.relative_path, &item);
    // Covered items must be a subset of the expected items and equal in each compared field. This
    // ties the list that may later be deleted to the list that is checked against the database.
    for (const DesktopVaultSyncItem &item : out_items) {
        const auto found = by_path.constFind(item.relative_path);
        if (found == by_path.constEnd() || !vault_sync_tracking_items_match(item, **found)) {
            out_items.clear();
            return false;
        }
    }
    out_coverage.clear();
    for (const DesktopVaultSyncItemCoverage &target : coverage) {
        DesktopVaultSyncItemCoverage copy = target;
        copy.object_id = copy.object_id.trimmed();
        copy.relative_path = normalize_vault_sync_tracking_path(target.relative_path, false);
        // Same fallback as for items: a blank local path takes the normalized relative one, so a
        // target always has a path to compare on both sides.
        copy.local_relative_path = normalize_vault_sync_tracking_path(
            target.local_relative_path.trimmed().isEmpty() ? copy.relative_path
                                                           : target.local_relative_path,
            false);
        // A target for the root itself normalizes to an empty path and is refused here, even if it
        // carries an object id.
        if (copy.relative_path.isEmpty() || copy.local_relative_path.isEmpty()) {
            out_coverage.clear();
            return false;
        }
        out_coverage.push_back(std::move(copy));
    }
    // Items without targets, or targets without items, make no sense as a pair. Both being empty
    // is accepted and means that no coverage is claimed.
    return out_items.empty() == out_coverage.empty();
}

// Loads the root's item rows and compares them with the expected ones. The caller must already
// hold the transaction, so that the rows returned in stored_items still describe the database when
// coverage is checked and rows are deleted. The return value reports whether the queries worked;
// state_matches carries the answer.
bool validate_vault_sync_tracking_state_in_transaction(QSqlDatabase &database,
    const DesktopVaultSyncRoot &root, const std::vector<DesktopVaultSyncItem> &normalized_items,
    std::vector<DesktopVaultSyncItem> *stored_items, bool *state_matches, QString *error)
{
    *state_matches = false;
    if (!stored_items) {
        set_error(error, QStringLiteral("Could not capture Vault Sync tracking state"));
        return false;
    }
    stored_items->clear();
    const QString root_id = root.sync_root_id.trimmed();
    QSqlQuery root_query(database);
    root_query.prepare(QStringLiteral("select enabled, workspace_id, vault_id, scope_object_id, "
                                      "local_path, sync_root_id from vault_sync_roots where "
                                      "sync_root_id = :id"));
    root_query.bindValue(QStringLiteral(":id"), root_id);
    if (!exec_query(root_query, error))
        return false;
    if (!root_query.next()) {
        // A root that no longer exists is a mismatch, not an error.
        clear_error(error);
        return true;
    }
    // The root must still be enabled and tied to the same workspace, vault, scope object and local
    // folder. Matching item rows alone wouldn't show that the root had been pointed elsewhere in
    // the meantime.
    const bool bound = root_query.value(0).toLongLong() != 0
        && root_query.value(5).toString().trimmed() == root_id
        && root_query.value(1).toString().trimmed() == root.workspace_id.trimmed()
        && root_query.value(2).toString().trimmed() == root.vault_id.trimmed()
        && root_query.value(3).toString().trimmed() == root.scope_object_id.trimmed()
        && normalize_vault_sync_binding_path(root_query.value(4).toString())
            == normalize_vault_sync_binding_path(root.local_path);
    // Ends the root query before the transaction goes on to other statements; its values have
    // already been read into bound.
    root_query.finish();
    if (!bound) {
        clear_error(error);
        return true;
    }
    QSqlQuery items(database);
    items.prepare(QStringLiteral("select %1 from vault_sync_items where sync_root_id = :id")
                      .arg(vault_sync_item_columns()));
    items.bindValue(QStringLiteral(":id"), root_id);
    if (!exec_query(items, error))
        return false;
    // Maps each normalized path to an index in stored_items. Indexes stay valid as the vector
    // grows, whereas pointers to its elements could dangle after a reallocation.
    QHash<QString, qsizetype> positions;
    while (items.next()) {
        DesktopVaultSyncItem item = vault_sync_item_from_query(items);
        const QString key = normalize_vault_sync_tracking_path(item.relative_path, false);
        // Two stored rows whose paths normalize to the same key can't be told apart by the lookup
        // below, so the state is reported as not matching and no row is handed back.
        if (key.isEmpty() || positions.contains(key)) {
            stored_items->clear();
            clear_error(error);
            return true;
        }
        positions.insert(key, static_cast<qsizetype>(stored_items->size()));
        stored_items->push_back(std::move(item));
    }
    // next() returns false both at the end of the rows and on a read failure; without this test a
    // read that broke off would pass for a complete list.
    if (items.lastError().isValid()) {
        set_error(error, sql_error_text(items));
        return false;
    }
    // The check runs one way: each expected item must be stored unchanged, but extra stored rows
    // don't fail it. Extra rows matter only if a target covers them, which the coverage check
    // finds out.
    for (const DesktopVaultSyncItem &expected : normalized_items) {
        const auto found = positions.constFind(expected.relative_path);
        if (found == positions.constEnd()
            || !vault_sync_tracking_items_match(
                (*stored_items)[static_cast<std::size_t>(*found)], expected)) {
            clear_error(error);
            return true;
        }
    }
    *state_matches = true;
    clear_error(error);
    return true;
}

// Works out which stored rows the targets reach and requires exactly the expected set. It works on
// the rows already loaded, runs no SQL and returns true on each path, so only coverage_matches
// carries information.
bool validate_vault_sync_tracking_coverage_in_transaction(
    const std::vector<DesktopVaultSyncItem> &stored_items,
    const std::vector<DesktopVaultSyncItem> &normalized_coverage_items,
    const std::vector<DesktopVaultSyncItemCoverage> &normalized_coverage, bool *coverage_matches,
    QString *error)
{
    *coverage_matches = false;
    QSet<QString> expected;
    for (const DesktopVaultSyncItem &item : normalized_coverage_items)
        expected.insert(item.relative_path);
    // With no targets nothing can be covered, so the answer depends just on whether items were
    // expected.
    if (normalized_coverage.empty()) {
        *coverage_matches = expected.isEmpty();
        clear_error(error);
        return true;
    }
    QSet<QString> covered;
    qsizetype count = 0;
    for (const DesktopVaultSyncItem &item : stored_items) {
        bool is_covered = false;
        for (const DesktopVaultSyncItemCoverage &target : normalized_coverage) {
            // An equal object id covers the row whatever its path, so a renamed object is still
            // found. Blank ids are ignored, or rows without an id would match targets without one.
            // If the ids differ, the path rules below still apply.
            if (!target.object_id.trimmed().isEmpty()
                && target.object_id.trimmed() == item.object_id.trimmed()) {
                is_covered = true;
            } else if (target.folder) {
                // A folder target reaches itself and its descendants, through either the relative
                // path or the case-folded local path. One of the two is enough.
                is_covered = vault_sync_tracking_path_is_same_or_descendant(
                                 item.relative_path, target.relative_path, false)
                    || vault_sync_tracking_path_is_same_or_descendant(
                        item.local_relative_path, target.local_relative_path, true);
            } else {
                is_covered = normalize_vault_sync_tracking_path(item.relative_path, false)
                        == normalize_vault_sync_tracking_path(target.relative_path, false)
                    || normalize_vault_sync_tracking_path(item.local_relative_path, true)
                        == normalize_vault_sync_tracking_path(target.local_relative_path, true);
            }
            // Stopping at the first hit counts a row once even when targets overlap, and keeps a
            // later target that doesn't match from resetting is_covered to false.
            if (is_covered)
                break;
        }
        // Rows are counted as well as collected by path. If folder "docs" reaches the stored rows
        // "docs/a.txt" and "docs/b.txt" but the caller listed just "docs/a.txt", the count is 2
        // against 1 and the check fails, so a row unknown to the caller blocks a removal.
        if (is_covered) {
            covered.insert(normalize_vault_sync_tracking_path(item.relative_path, false));
            ++count;
        }
    }
    *coverage_matches = count == static_cast<qsizetype>(normalized_coverage_items.size())
        && covered == expected;
    clear_error(error);
    return true;
}

} // namespace

// Mutation intents.

bool SqliteDesktopStateStore::save_vault_sync_mutation_intent(
    const DesktopVaultSyncMutationIntent &intent, QString *error)
{
    // Only these five fields are required. Paths, native identities and the payload may be empty
    // and are stored as given or trimmed.
    if (intent.intent_id.trimmed().isEmpty() || intent.sync_root_id.trimmed().isEmpty()
        || intent.mutation_kind.trimmed().isEmpty() || intent.mutation_state.trimmed().isEmpty()
        || intent.object_id.trimmed().isEmpty()) {
        set_error(error, QStringLiteral("Vault Sync mutation intent is incomplete"));
        return false;
    }
    const std::int64_t now = now_seconds();
    QStringList placeholders;
    QStringList updates;
    for (const QString &column : QString::fromLatin1(kIntentColumns).split(QStringLiteral(", "))) {
        placeholders << QLatin1Char(':') + column;
        // On a conflict the existing row is overwritten from the new values, except for its key
        // and created_at, so saving a new state keeps the time of the first save.
        if (column != QLatin1String("intent_id") && column != QLatin1String("created_at"))
            updates << column + QStringLiteral(" = excluded.") + column;
    }
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("insert into vault_sync_mutation_intents(%1) values(%2) on "
                                 "conflict(intent_id) do update set %3")
                      .arg(QLatin1String(kIntentColumns), placeholders.join(QStringLiteral(", ")),
                          updates.join(QStringLiteral(", "))));
    query.bindValue(QStringLiteral(":intent_id"), intent.intent_id.trimmed());
    query.bindValue(QStringLiteral(":sync_root_id"), intent.sync_root_id.trimmed());
    query.bindValue(QStringLiteral(":mutation_kind"), intent.mutation_kind.trimmed());
    query.bindValue(QStringLiteral(":mutation_state"), intent.mutation_state.trimmed());
    query.bindValue(QStringLiteral(":object_id"), intent.object_id.trimmed());
    // Paths are bound without trimming, because the match before a relocation commit compares them
    // character by character.
    query.bindValue(QStringLiteral(":source_relative_path"), intent.source_relative_path);
    query.bindValue(QStringLiteral(":source_local_relative_path"), intent.source_local_relative_path);
    query.bindValue(QStringLiteral(":destination_relative_path"), intent.destination_relative_path);
    query.bindValue(
        QStringLiteral(":destination_local_relative_path"), intent.destination_local_relative_path);
    query.bindValue(
        QStringLiteral(":destination_native_identity"), intent.destination_native_identity.trimmed());
    query.bindValue(QStringLiteral(":source_replacement_native_identity"),
        intent.source_replacement_native_identity.trimmed());
    query.bindValue(QStringLiteral(":request_payload_version"), intent.request_payload_version);
    query.bindValue(QStringLiteral(":request_payload_json"), intent.request_payload_json);
    query.bindValue(
        QStringLiteral(":expected_parent_object_id"), intent.expected_parent_object_id.trimmed());
    query.bindValue(QStringLiteral(":expected_object_version"), intent.expected_object_version);
    query.bindValue(
        QStringLiteral(":expected_metadata_generation"), intent.expected_metadata_generation);
    query.bindValue(QStringLiteral(":authorization_generation"), intent.authorization_generation);
    // A timestamp below 1 counts as unset and takes the current time. For an intent already
    // stored, this created_at value is bound but not used by the update.
    query.bindValue(QStringLiteral(":created_at"),
        QVariant::fromValue<qint64>(intent.created_at >= 1 ? intent.created_at : now));
    query.bindValue(QStringLiteral(":updated_at"),
        QVariant::fromValue<qint64>(intent.updated_at >= 1 ? intent.updated_at : now));
    return exec_query(query, error);
}

// Returns nullopt both when the query fails and when no row has this id. A caller that must tell
// the two apart has to look at the error text, as commit_vault_sync_relocation does.
std::optional<DesktopVaultSyncMutationIntent> SqliteDesktopStateStore::vault_sync_mutation_intent(
    const QString &intent_id, QString *error) const
{
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("select %1 from vault_sync_mutation_intents where intent_id = :id")
                      .arg(QLatin1String(kIntentColumns)));
    query.bindValue(QStringLiteral(":id"), intent_id.trimmed());
    if (!exec_query(query, error) || !query.next())
        return std::nullopt;
    return vault_sync_mutation_intent_from_query(query);
}

// Oldest update first, with intent_id breaking ties so that intents saved in the same second keep
// a stable order. A failed query gives an empty list, just as a root without intents does.
std::vector<DesktopVaultSyncMutationIntent> SqliteDesktopStateStore::vault_sync_mutation_intents(
    const QString &sync_root_id, QString *error) const
{
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("select %1 from vault_sync_mutation_intents where sync_root_id "
                                 "= :id order by updated_at, intent_id")
                      .arg(QLatin1String(kIntentColumns)));
    query.bindValue(QStringLiteral(":id"), sync_root_id.trimmed());
    std::vector<DesktopVaultSyncMutationIntent> intents;
    if (!exec_query(query, error))
        return intents;
    while (query.next())
        intents.push_back(vault_sync_mutation_intent_from_query(query));
    return intents;
}

// Removing an id that isn't stored is no failure, since a delete that hits no rows is still a
// successful statement.
bool SqliteDesktopStateStore::remove_vault_sync_mutation_intent(
    const QString &intent_id, QString *error)
{
    QSqlQuery query(d->connection());
    query.prepare(QStringLiteral("delete from vault_sync_mutation_intents where intent_id = :id"));
    query.bindValue(QStringLiteral(":id"), intent_id.trimmed());
    return exec_query(query, error);
}

// Applies a prepared move: item rows under the old paths go, the rows in items are written, and
// the intent is dropped. Either all of this is committed or the rollback leaves the intent in
// place with the old rows.
bool SqliteDesktopStateStore::commit_vault_sync_relocation(
    const DesktopVaultSyncMutationIntent &intent, const QStringList &removed_relative_paths,
    const std::vector<DesktopVaultSyncItem> &items, QString *error)
{
    const QString intent_id = intent.intent_id.trimmed();
    const QString root_id = intent.sync_root_id.trimmed();
    if (intent_id.isEmpty() || root_id.isEmpty() || removed_relative_paths.isEmpty()
        || items.empty()) {
        set_error(error, QStringLiteral("Vault Sync relocation commit is incomplete"));
        return false;
    }
    QSqlDatabase database = d->connection();
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // change the intent or the items between the comparison and the writes.
    if (!exec_statement(database, QStringLiteral("begin immediate transaction"), error))
        return false;
    // Shared exit once the transaction is open. Returning without it would leave the transaction,
    // and its write lock, open on the connection.
    auto fail = [&database, error](const QString &text) {
        set_error(error, text);
        rollback_vault_sync_tracking_transaction(database);
        return false;
    };
    QString read_error;
    // This read and the item saves below go through the store's own methods, which fetch
    // d->connection() again. They belong to this transaction only as long as that yields the same
    // connection, and they must not begin a transaction of their own, as SQLite doesn't nest them.
    const auto stored = vault_sync_mutation_intent(intent_id, &read_error);
    if (!read_error.isEmpty())
        return fail(read_error);
    // The caller's copy may be stale: if, for example, mutation_state was saved with another value
    // since it was read, the move is refused before any row is touched.
    if (!stored || !vault_sync_mutation_intents_match(*stored, intent))
        return fail(QStringLiteral("Vault Sync relocation intent changed before commit"));
    QStringList paths;
    for (const QString &path : removed_relative_paths)
        if (!path.isEmpty() && !paths.contains(path))
            paths.append(path);
    // An item for another root would be written outside the scope of this intent, so the whole
    // commit is refused.
    for (const DesktopVaultSyncItem &item : items)
        if (item.sync_root_id.trimmed() != root_id || item.relative_path.isEmpty())
            return fail(
                QStringLiteral("Vault Sync relocation destination is outside the prepared root"));
    QString step_error;
    // Deleting must come before saving. If "a" and "b" are removed and a new item lands on "b",
    // the reverse order would delete the row just written.
    if (!delete_vault_sync_item_paths(database, root_id, paths, QStringLiteral(":path_%1"),
            QStringLiteral(", "), false, nullptr, &step_error))
        return fail(step_error);
    for (const DesktopVaultSyncItem &item : items)
        if (!save_vault_sync_item(item, &step_error))
            return fail(step_error);
    QSqlQuery remove(database);
    remove.prepare(QStringLiteral("delete from vault_sync_mutation_intents where intent_id = "
                                  ":intent_id"));
    remove.bindValue(QStringLiteral(":intent_id"), intent_id);
    if (!remove.exec())
        return fail(sql_error_text(remove));
    // Exactly one intent row has to go. Any other count undoes the item changes as well, so they
    // can't be committed without consuming their intent.
    if (remove.numRowsAffected() != 1)
        return fail(QStringLiteral("Vault Sync relocation intent disappeared before commit"));
    if (!exec_statement(database, QStringLiteral("commit"), error)) {
        // A failed commit can leave the transaction open, so it is rolled back explicitly; the
        // error from the commit was already passed on by the statement above.
        rollback_vault_sync_tracking_transaction(database);
        return false;
    }
    return true;
}

// Tracking validation.

bool SqliteDesktopStateStore::vault_sync_tracking_check(const DesktopVaultSyncRoot &root,
    const std::vector<DesktopVaultSyncItem> &expected_items,
    const std::vector<DesktopVaultSyncItem> &expected_coverage_items,
    const std::vector<DesktopVaultSyncItemCoverage> &coverage, bool remove, bool *result,
    QString *error)
{
    // The flag starts as false and turns true only after a successful commit, so early exits need
    // not set it. Callers may pass null if they don't need the answer.
    if (result)
        *result = false;
    const QString root_id = root.sync_root_id.trimmed();
    if (root_id.isEmpty()) {
        set_error(error, QStringLiteral("Sync root metadata is incomplete"));
        return false;
    }
    std::vector<DesktopVaultSyncItem> items;
    std::vector<DesktopVaultSyncItem> coverage_items;
    std::vector<DesktopVaultSyncItemCoverage> targets;
    // Expectations that can't be normalized can't match any stored state, so the answer is "no
    // match" without taking the database lock.
    if (!normalize_expected_vault_sync_tracking_items(root_id, expected_items, items)
        || !normalize_expected_vault_sync_tracking_coverage(
            root_id, items, expected_coverage_items, coverage, coverage_items, targets)) {
        clear_error(error);
        return true;
    }
    QSqlDatabase database = d->connection();
    // The write lock is taken even for a pure check, so the root, the items and any deletion all
    // see the same state.
    if (!exec_statement(database, QStringLiteral("begin immediate transaction"), error))
        return false;
    // Ends the transaction for a mismatch. The error is cleared after the rollback so that a true
    // return doesn't carry a leftover message.
    auto no_match = [&database, error]() {
        rollback_vault_sync_tracking_transaction(database);
        clear_error(error);
        return true;
    };
    std::vector<DesktopVaultSyncItem> stored;
    bool matches = false;
    if (!validate_vault_sync_tracking_state_in_transaction(
            database, root, items, &stored, &matches, error)) {
        rollback_vault_sync_tracking_transaction(database);
        return false;
    }
    if (!matches)
        return no_match();
    // The return value can be ignored because this function has no failing path; matches is reset
    // inside before it is computed.
    validate_vault_sync_tracking_coverage_in_transaction(
        stored, coverage_items, targets, &matches, error);
    if (!matches)
        return no_match();
    if (remove) {
        QStringList paths;
        // Only the covered items are deleted, not the full expected list. The coverage check has
        // just shown that they are exactly the stored rows reached by the targets.
        for (const DesktopVaultSyncItem &item : coverage_items)
            paths.append(item.relative_path);
        bool all_deleted = true;
        if (!delete_vault_sync_item_paths(database, root_id, paths,
                QStringLiteral(":relative_path_%1"), QStringLiteral(","), true, &all_deleted,
                error)) {
            rollback_vault_sync_tracking_transaction(database);
            return false;
        }
        // If not all listed rows were deleted, the rollback in no_match restores those that were,
        // so a removal is complete or has no effect.
        if (!all_deleted)
            return no_match();
    }
    if (!exec_statement(database, QStringLiteral("commit"), error)) {
        rollback_vault_sync_tracking_transaction(database);
        return false;
    }
    if (result)
        *result = true;
    clear_error(error);
    return true;
}

// Answers for the moment of the transaction only. Once it returns, other writers can change the
// rows, so a caller that wants to delete on the strength of the answer needs the removing variant,
// which checks and deletes under one lock.
bool SqliteDesktopStateStore::validate_vault_sync_tracking_state_and_coverage(
    const DesktopVaultSyncRoot &root, const std::vector<DesktopVaultSyncItem> &expected_items,
    const std::vector<DesktopVaultSyncItem> &expected_coverage_items,
    const std::vector<DesktopVaultSyncItemCoverage> &coverage, bool *matches, QString *error)
{
    return vault_sync_tracking_check(
        root, expected_items, expected_coverage_items, coverage, false, matches, error);
}

// removed stays false on a mismatch while the call still returns true, so callers must read both
// values before treating the rows as gone.
bool SqliteDesktopStateStore::remove_vault_sync_items_if_tracking_state_matches(
    const DesktopVaultSyncRoot &root, const std::vector<DesktopVaultSyncItem> &expected_items,
    const std::vector<DesktopVaultSyncItem> &expected_coverage_items,
    const std::vector<DesktopVaultSyncItemCoverage> &coverage, bool *removed, QString *error)
{
    return vault_sync_tracking_check(
        root, expected_items, expected_coverage_items, coverage, true, removed, error);
}

} // namespace vorlen::desktop
